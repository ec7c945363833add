// PageDropper: which reads give parts back, and that a sequential reader's
// passed parts leave the page cache (written, their bytes kept) while the
// part just behind it stays.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pagecache/page_dropper.h"
#include "support/test_support.h"

namespace {

using orbisk::pagecache::PageDropper;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kRead = 128 * 1024;  // the kernel's FUSE reads

// Reads of [from, to) in kRead pieces, in order or backwards.
std::vector<std::pair<int64_t, int64_t>> reads(int64_t from, int64_t to, bool backwards = false) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int64_t at = from; at < to; at += kRead) out.emplace_back(at, at + kRead);
    if (backwards) std::reverse(out.begin(), out.end());
    return out;
}

TEST(PageDropperTest, OnlySequentialReadersGiveBackPartsBehindThem) {
    orbisk_test::TempDir dir;
    const int fd = ::open((dir.str() + "/f").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<std::pair<int64_t, int64_t>>>> files;
        uint64_t parts;
    };
    const Case cases[] = {
        // Steps crossed at 8, 16, ..., 64 MiB: the part a step and a lag
        // behind each from 16 MiB on.
        {"from the start", {{"a", reads(0, 64 * kMiB)}}, 7},
        {"within the first steps", {{"a", reads(0, 16 * kMiB - kRead)}}, 0},
        // The first step crossed (40 MiB) only starts the sequence.
        {"from the middle", {{"a", reads(32 * kMiB, 64 * kMiB)}}, 3},
        {"backwards", {{"a", reads(0, 64 * kMiB, true)}}, 0},
        {"two files", {{"a", reads(0, 64 * kMiB)}, {"b", reads(0, 32 * kMiB)}}, 7 + 3},
        // A read past several steps gives back the part behind the last.
        {"reads larger than a step", {{"a", {{0, 12 * kMiB}, {12 * kMiB, 24 * kMiB}, {24 * kMiB, 33 * kMiB}}}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageDropper dropper;
        for (const auto& [name, list] : c.files) {
            for (const auto& [from, end] : list) dropper.read(name, fd, from, end);
        }
        EXPECT_EQ(dropper.queued(), c.parts);
    }
    PageDropper dropper;
    for (const auto& [from, end] : reads(0, 64 * kMiB)) dropper.read("a", -1, from, end);
    EXPECT_EQ(dropper.queued(), 0u);
    ::close(fd);
}

// Pages of [from, to) of `map` that are in memory.
size_t resident(const unsigned char* map, int64_t from, int64_t to) {
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in(static_cast<size_t>((to - from) / page));
    if (::mincore(const_cast<unsigned char*>(map) + from, static_cast<size_t>(to - from), in.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char v : in) n += v & 1;
    return n;
}

TEST(PageDropperTest, PassedPartsLeaveThePageCacheWithTheirBytesKept) {
    orbisk_test::TempDir dir;
    struct statfs fs {};
    ASSERT_EQ(::statfs(dir.str().c_str(), &fs), 0);
    // A file in memory only has no page cache to give back.
    if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the temporary folder is a tmpfs";
    const std::string file = dir.str() + "/f";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Freshly written: every page dirty, as a filler leaves them.
    const int64_t size = 40 * kMiB;
    std::vector<char> piece(static_cast<size_t>(kMiB));
    for (int64_t at = 0; at < size; at += kMiB) {
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((at / kMiB + i) % 251);
        ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), at), static_cast<ssize_t>(piece.size()));
    }
    auto* map = static_cast<unsigned char*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(resident(map, 0, size), static_cast<size_t>(size / ::sysconf(_SC_PAGESIZE)));

    PageDropper dropper;
    for (const auto& [from, end] : reads(0, size)) dropper.read("f", fd, from, end);
    // Steps 16, 24, 32 and 40 MiB crossed: [0, 32 MiB) goes, the last
    // part behind the reader stays.
    EXPECT_EQ(dropper.queued(), 4u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (resident(map, 0, 32 * kMiB) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(resident(map, 0, 32 * kMiB), 0u);
    EXPECT_EQ(resident(map, 32 * kMiB, size), static_cast<size_t>(8 * kMiB / ::sysconf(_SC_PAGESIZE)));
    ::munmap(map, size);

    for (int64_t at = 0; at < size; at += kMiB) {
        ASSERT_EQ(::pread(fd, piece.data(), piece.size(), at), static_cast<ssize_t>(piece.size()));
        bool same = true;
        for (size_t i = 0; i < piece.size(); ++i) same = same && piece[i] == static_cast<char>((at / kMiB + i) % 251);
        EXPECT_TRUE(same) << "at " << at;
    }
    ::close(fd);
}

} // namespace
