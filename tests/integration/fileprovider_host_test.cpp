// The FUSE host against a scriptable fake extension, through a real mount
// and real system calls and programs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_s3_drive.h"
#include "fileprovider_fake.h"
#include "platform/clock/clock.h"
#include "platform/fileprovider/host.h"
#include "support/fs_exerciser.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using orbisk_test::FakeExtension;

namespace {

using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::run_on_path;
using orbisk_test::wait_until;
using orbisk_test::which;

std::string fuseMissing() {
    if (!fs::exists("/dev/fuse")) return "/dev/fuse is missing";
    if (which("fusermount3").empty()) return "fusermount3 is not on PATH";
    return {};
}

std::size_t filesBelow(const fs::path& p) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) ++n;
    return n;
}

// The kernel releases a closed file after close() has returned: waits up to
// two seconds for the host to have removed what it no longer needs.
bool emptiedSoon(const fs::path& p) {
    for (int i = 0; i < 200; ++i) {
        if (filesBelow(p) == 0) return true;
        ::usleep(10'000);
    }
    return false;
}

// Reads a whole file as cat(1) does: told sequential (the kernel then reads
// ahead twice as far, in more than one request at once), 128 KiB at a time.
std::string readAsCatDoes(const fs::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::string buffer(128 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Unmounts the host when it goes: declared after a test's own clock, it
// stops the threads that wait on that clock before the clock is gone.
struct UnmountFirst {
    std::unique_ptr<fp::Host>& host;
    ~UnmountFirst() {
        if (host) host->unmount();
    }
};

// A test's own clock for a host that the test mounts again (mountWith): the
// fixture's host is unmounted before the clock becomes the process clock,
// and the test's host before the clock goes.
struct OnVirtualClock {
    struct Unmounted {
        explicit Unmounted(std::unique_ptr<fp::Host>& host) { host->unmount(); }
    };
    explicit OnVirtualClock(std::unique_ptr<fp::Host>& host) : unmounted(host), unmountFirst{host} {}
    Unmounted unmounted;
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped{clock};
    UnmountFirst unmountFirst;
};

// Mounts a host over a fake; unmounts with the host and, should that fail,
// with fusermount3, also when a test fails half-way.
class HostTest : public ::testing::Test {
protected:
    orbisk_test::TempDir dir;
    fs::path mnt = dir.path() / "mnt", temp = dir.path() / "tmp", staging = dir.path() / "stage";
    std::shared_ptr<FakeExtension> fake;
    std::unique_ptr<fp::Host> host;
    fp::ItemIdentifier bucket, docs, hello;

    void SetUp() override {
        if (auto why = fuseMissing(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(mnt);
        freshFake();
        hello = fake->add(docs, "hello.txt", false, "hello, world\n");
        mountWith(std::chrono::milliseconds(5000));
    }

    // Unmounts, and makes a new fake that holds only the bucket and its
    // "docs" folder: a test then adds its own items and mounts again.
    void freshFake() {
        if (host) host->unmount();
        fake = std::make_shared<FakeExtension>(temp);
        bucket = fake->add(fp::kRootContainerItemIdentifier, "bucket", true);
        docs = fake->add(bucket, "docs", true);
    }

    void mountWith(std::chrono::milliseconds timeout, double cacheSeconds = 0.0,
                   std::chrono::milliseconds changeInterval = std::chrono::milliseconds(2000)) {
        fp::HostOptions o;
        o.mountPoint = mnt;
        o.stagingFolder = staging;
        o.fetchFolder = temp;
        o.requestTimeout = timeout;
        o.cacheSeconds = cacheSeconds;  // 0: every test sees the fake as it is now
        o.changeInterval = changeInterval;
        o.domainIdentifier = "com.tarnwell.Work.d1.rw";
        host = std::make_unique<fp::Host>(fake, o);
        if (auto err = host->mount()) GTEST_SKIP() << "cannot mount: " << err->message;
    }

    void TearDown() override {
        if (host) host->unmount();
        host.reset();
        if (fp::isMountPoint(mnt)) run_on_path({"fusermount3", "-u", "-z", mnt.string()});
        orbisk::dispatch::shutdown_global_queues();
    }
};

TEST_F(HostTest, ListsStatsAndReadsThroughTheMount) {
    EXPECT_TRUE(fp::isMountPoint(mnt));
    EXPECT_EQ(list_dir(mnt), (std::set<std::string>{"bucket"}));
    EXPECT_EQ(list_dir(mnt / "bucket" / "docs"), (std::set<std::string>{"hello.txt"}));

    struct stat st{};
    ASSERT_EQ(::stat((mnt / "bucket/docs/hello.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 13);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    ASSERT_EQ(::stat(mnt.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0555u) << "the read-only root shows no write bits";
    EXPECT_EQ(orbisk_test::read_ahead_fault(mnt), "");

    EXPECT_EQ(read_file(mnt / "bucket/docs/hello.txt"), "hello, world\n");
    // Real programs too.
    EXPECT_EQ(run_on_path({"ls", "-l", (mnt / "bucket").string()}), 0);
    EXPECT_EQ(run_on_path({"cat", (mnt / "bucket/docs/hello.txt").string()}), 0);
    EXPECT_EQ(run_on_path({"stat", (mnt / "bucket/docs/hello.txt").string()}), 0);
    // Every fetched file is gone once it was opened; nothing staged is left.
    EXPECT_TRUE(emptiedSoon(temp));
    EXPECT_TRUE(emptiedSoon(staging));
    EXPECT_EQ(::access((mnt / "bucket/nope").c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostTest, ItemsWithoutADateShowTheMountTime) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->nodes[fp::kRootContainerItemIdentifier].undated = true;
        fake->nodes[docs].undated = true;
    }
    host->unmount();
    auto before = std::chrono::system_clock::now();
    mountWith(std::chrono::milliseconds(5000));
    auto after = std::chrono::system_clock::now();
    auto seconds = [](auto t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); };
    for (const fs::path& p : {mnt, mnt / "bucket" / "docs"}) {
        SCOPED_TRACE(p.string());
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_GE(st.st_mtim.tv_sec, seconds(before));
        EXPECT_LE(st.st_mtim.tv_sec, seconds(after));
    }
    struct stat st{};
    ASSERT_EQ(::stat((mnt / "bucket").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000) << "a dated item keeps its own date";
    // The read-only top still refuses new files.
    int fd = ::open((mnt / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    if (fd >= 0) ::close(fd);
}

TEST_F(HostTest, ListsEveryPageOfALargeFolder) {
    auto big = fake->add(bucket, "big", true);
    for (int i = 0; i < 450; ++i) fake->add(big, "f" + std::to_string(i), false, "x");
    auto names = list_dir(mnt / "bucket" / "big");
    EXPECT_EQ(names.size(), 450u);
    EXPECT_TRUE(names.count("f0") && names.count("f449"));
}

TEST_F(HostTest, HostileNamesNeverAppear) {
    auto box = fake->add(bucket, "box", true);
    fake->add(box, "fine", false, "ok");
    fake->add(box, "fine", false, "second of the same name");
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        for (std::string bad : {std::string(".."), std::string("."), std::string("a/b"), std::string("x\0y", 3),
                                std::string(""), std::string(300, 'n')}) {
            orbisk_test::FakeNode n;
            n.parent = box;
            n.name = bad;
            fake->extra[box].emplace_back("bad" + std::to_string(fake->next++), n);
        }
        orbisk_test::FakeNode loop;  // a child that claims to be the root
        loop.parent = box;
        loop.name = "loop";
        loop.folder = true;
        fake->extra[box].emplace_back(fp::kRootContainerItemIdentifier, loop);
    }
    EXPECT_EQ(list_dir(mnt / "bucket/box"), (std::set<std::string>{"fine"}));
    EXPECT_EQ(read_file(mnt / "bucket/box/fine"), "ok") << "the first of two equal names wins";
    EXPECT_NE(::access((mnt / "bucket/box/a").c_str(), F_OK), 0);
    EXPECT_NE(::access((mnt / "bucket/box/loop").c_str(), F_OK), 0);
}

TEST_F(HostTest, WritesAreUploadedOnClose) {
    // cp of a new file: the object appears with its bytes.
    auto src = dir.path() / "src.bin";
    std::string payload(300'000, 'q');
    std::ofstream(src, std::ios::binary) << payload;
    ASSERT_EQ(run_on_path({"cp", src.string(), (mnt / "bucket/docs/copy.bin").string()}), 0);
    auto copy = fake->find(docs, "copy.bin");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->second.data, payload);
    EXPECT_EQ(read_file(mnt / "bucket/docs/copy.bin"), payload);

    // Overwrite an existing file in place.
    {
        std::ofstream out(mnt / "bucket/docs/hello.txt", std::ios::binary | std::ios::trunc);
        out << "changed";
    }
    EXPECT_EQ(fake->find(docs, "hello.txt")->second.data, "changed");
    // Append keeps what was there.
    {
        std::ofstream out(mnt / "bucket/docs/hello.txt", std::ios::binary | std::ios::app);
        out << "+more";
    }
    EXPECT_EQ(fake->find(docs, "hello.txt")->second.data, "changed+more");
    // truncate(2) without an open file.
    ASSERT_EQ(::truncate((mnt / "bucket/docs/hello.txt").c_str(), 3), 0);
    EXPECT_EQ(fake->find(docs, "hello.txt")->second.data, "cha");
    EXPECT_TRUE(emptiedSoon(staging));
    EXPECT_TRUE(emptiedSoon(temp));
}

// Every descriptor of one file sees and stores one file, as on a local disk:
// a cut made through one and an append through another both reach the
// store, whichever closes last, and fstat follows each change at once.
TEST_F(HostTest, DescriptorsOfOneFileShareItsBytesAndSize) {
    const std::string old(80'000, 'o');
    fake->add(docs, "cut.bin", false, old);
    fake->add(docs, "trunc.bin", false, old);
    const fs::path cut = mnt / "bucket/docs/cut.bin", trunc = mnt / "bucket/docs/trunc.bin";
    auto sizeOf = [](int fd) {
        struct stat st{};
        return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };

    int fd1 = ::open(cut.c_str(), O_RDWR);
    ASSERT_GE(fd1, 0);
    ASSERT_EQ(::ftruncate(fd1, 1000), 0);
    EXPECT_EQ(sizeOf(fd1), 1000);
    int fd2 = ::open(cut.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(sizeOf(fd2), 1000);
    ASSERT_EQ(::write(fd2, "tail", 4), 4);
    ASSERT_EQ(::close(fd2), 0);
    EXPECT_EQ(sizeOf(fd1), 1004);
    std::string seen(2000, '\0');
    ssize_t n = ::pread(fd1, seen.data(), seen.size(), 0);
    seen.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_TRUE(seen == old.substr(0, 1000) + "tail")
        << "the first descriptor does not see the append: " << seen.size() << " bytes";
    ASSERT_EQ(::close(fd1), 0);
    const std::string stored = fake->find(docs, "cut.bin")->second.data;
    EXPECT_TRUE(stored == old.substr(0, 1000) + "tail") << "the store holds " << stored.size() << " bytes";

    // O_TRUNC through one descriptor; a reader opened meanwhile sees the new bytes.
    int w = ::open(trunc.c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(w, 0);
    EXPECT_EQ(sizeOf(w), 0);
    ASSERT_EQ(::write(w, "0123456789", 10), 10);
    EXPECT_EQ(sizeOf(w), 10);
    int r = ::open(trunc.c_str(), O_RDONLY);
    ASSERT_GE(r, 0);
    EXPECT_EQ(sizeOf(r), 10);
    char buf[64];
    EXPECT_EQ(::read(r, buf, sizeof buf), 10);
    ASSERT_EQ(::close(r), 0);
    ASSERT_EQ(::close(w), 0);
    EXPECT_EQ(fake->find(docs, "trunc.bin")->second.data, "0123456789");
    struct stat st{};
    ASSERT_EQ(::stat(trunc.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_TRUE(emptiedSoon(staging));
    EXPECT_TRUE(emptiedSoon(temp));
}

// Readers that opened one after another, then a writer: every descriptor
// reads what the writer wrote, before and after its close, as on a local
// disk (each reader's open fetches the store's bytes anew; the earlier
// descriptors move to the newest copy).
TEST_F(HostTest, EveryDescriptorOfAFileReadsWhatAnyOfThemWrote) {
    fake->add(docs, "shared.txt", false, "0123456789");
    const fs::path path = mnt / "bucket/docs/shared.txt";
    const int first = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(first, 0) << std::strerror(errno);
    char buf[32] = {};
    ASSERT_EQ(::pread(first, buf, sizeof buf, 0), 10);
    const int second = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(second, 0) << std::strerror(errno);
    ASSERT_EQ(::pread(second, buf, sizeof buf, 0), 10);
    const int writer = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(writer, "abc", 3, 2), 3);
    for (int fd : {first, second}) {
        std::memset(buf, 0, sizeof buf);
        EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 10);
        EXPECT_EQ(std::string(buf), "01abc56789") << (fd == first ? "the first reader" : "the second reader");
    }
    ASSERT_EQ(::close(writer), 0);
    ASSERT_EQ(::close(second), 0);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(::pread(first, buf, sizeof buf, 0), 10);
    EXPECT_EQ(std::string(buf), "01abc56789") << "the first reader, alone";
    ASSERT_EQ(::close(first), 0);
    EXPECT_EQ(fake->find(docs, "shared.txt")->second.data, "01abc56789");
}

// The operation kinds the host passes over the fake extension. Not yet:
// modes and times of stored items are not kept.
constexpr unsigned kHostFakePasses =
    orbisk_test::kFsxRename | orbisk_test::kFsxUnlinkOpen | orbisk_test::kFsxMmap | orbisk_test::kFsxLongNames;

// Random writes, appends, cuts and reopens over several descriptors of
// files never read before, every read checked; then the extension holds
// what a local disk would.
TEST_F(HostTest, ARandomExerciserFindsWhatALocalDiskWouldHold) {
    for (unsigned seed : orbisk_test::exerciser_seeds({11, 12})) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const fp::ItemIdentifier folder = fake->add(bucket, "fsx" + std::to_string(seed), true);
        orbisk_test::ExerciserOptions o;
        o.folder = mnt / "bucket" / ("fsx" + std::to_string(seed));
        o.files = {{"a.bin", orbisk_test::pattern_bytes(80'000, seed)}, {"b.txt", "short"}, {"c", ""}};
        for (auto& [name, bytes] : o.files) fake->add(folder, name, false, bytes);
        o.seed = seed;
        o.operations = orbisk_test::exerciser_operations(300);
        o.kinds = orbisk_test::exerciser_kinds_chosen(kHostFakePasses);
        auto result = orbisk_test::run_exerciser(o);
        ASSERT_TRUE(result.ok) << result.failure;
        for (auto& [name, bytes] : result.expected) {
            auto stored = fake->find(folder, name);
            ASSERT_TRUE(stored) << name;
            EXPECT_EQ(orbisk_test::first_difference(bytes, stored->second.data), "") << name;
        }
    }
    EXPECT_TRUE(emptiedSoon(staging));
}

TEST_F(HostTest, AnItemFollowsItsNewIdentifier) {
    fake->renumberAfterCreate = true;
    {
        std::ofstream out(mnt / "bucket/docs/fresh.txt", std::ios::binary);
        out << "new bytes";
        out.close();
        EXPECT_TRUE(out.good()) << "the close uploads the bytes";
    }
    EXPECT_EQ(fake->find(docs, "fresh.txt")->second.data, "new bytes");
    struct stat st{};
    ASSERT_EQ(::stat((mnt / "bucket/docs/fresh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9);
}

// Items whose identifiers the extension replaced behind the host's back are
// found again where the host last saw them, each in its own folder (files of
// one name in two folders, looked up in turn), and keep their inodes.
TEST_F(HostTest, ItemsWhoseIdentifiersChangedAreFoundWhereTheyWere) {
    auto other = fake->add(bucket, "other", true);
    struct Case {
        fp::ItemIdentifier folder;
        fs::path path;
        std::string data;
    };
    const std::vector<Case> cases = {
        {docs, mnt / "bucket/docs/same.txt", "in docs"},
        {other, mnt / "bucket/other/same.txt", "in the other folder"},
        {docs, mnt / "bucket/docs/b.txt", "b"},
        {other, mnt / "bucket/other/c.txt", "ccc"},
    };
    std::vector<fp::ItemIdentifier> ids;
    for (auto& c : cases) ids.push_back(fake->add(c.folder, c.path.filename().string(), false, c.data));
    std::vector<int> fds;
    for (auto& c : cases) {
        int fd = ::open(c.path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
        fds.push_back(fd);
    }
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        for (auto& id : ids) {
            auto node = fake->nodes.extract(id);
            node.key() = "new-" + id;
            fake->nodes.insert(std::move(node));
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        struct stat held{}, byPath{};
        EXPECT_EQ(::fstat(fds[i], &held), 0) << std::strerror(errno);
        EXPECT_EQ(held.st_size, static_cast<off_t>(cases[i].data.size()));
        EXPECT_EQ(::stat(cases[i].path.c_str(), &byPath), 0) << std::strerror(errno);
        EXPECT_EQ(byPath.st_ino, held.st_ino) << "the name leads to the inode that followed the item";
        EXPECT_EQ(read_file(cases[i].path), cases[i].data);
        ::close(fds[i]);
    }
}

// An item made through the mount may get its lasting identifier from the
// extension later (once the store has it): its name keeps leading to the
// inode it was made with, as `cp` compares a file's inode before and after
// it opens it.
TEST_F(HostTest, AnItemMadeHereKeepsItsInodeWhenItsIdentifierChangesLater) {
    const std::vector<fs::path> made = {mnt / "bucket/docs/new.txt", mnt / "bucket/docs/newdir"};
    { std::ofstream(made[0], std::ios::binary) << "fresh"; }
    ASSERT_EQ(::mkdir(made[1].c_str(), 0755), 0) << std::strerror(errno);
    std::vector<ino_t> before;
    for (const auto& path : made) {
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
        before.push_back(st.st_ino);
    }
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        for (const char* name : {"new.txt", "newdir"}) {
            auto id = std::find_if(fake->nodes.begin(), fake->nodes.end(), [&](const auto& n) {
                          return n.second.parent == docs && n.second.name == name;
                      })->first;
            auto node = fake->nodes.extract(id);
            node.key() = "lasting-" + id;
            fake->nodes.insert(std::move(node));
        }
    }
    EXPECT_TRUE(list_dir(mnt / "bucket/docs").count("new.txt"));
    for (std::size_t i = 0; i < made.size(); ++i) {
        struct stat st{};
        ASSERT_EQ(::stat(made[i].c_str(), &st), 0) << made[i] << ": " << std::strerror(errno);
        EXPECT_EQ(st.st_ino, before[i]) << made[i];
    }
    EXPECT_EQ(read_file(made[0]), "fresh");
}

// The number stat shows belongs to the item: after the kernel forgot the
// inode (caches dropped) and looks the name up again under a new inode, `cp`
// and other tools that compare it before and after opening see one file.
TEST_F(HostTest, AnItemShowsTheSameNumberAfterTheKernelForgotIt) {
    const fs::path path = mnt / "bucket/docs/kept.txt";
    { std::ofstream(path, std::ios::binary) << "kept"; }
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0) << std::strerror(errno);
    const std::size_t nodes = host->nodeCount();
    {
        std::ofstream drop("/proc/sys/vm/drop_caches");
        if (!(drop << "2" << std::flush)) GTEST_SKIP() << "the kernel's caches cannot be dropped here (needs root)";
    }
    EXPECT_TRUE(wait_until([&] { return host->nodeCount() < nodes; }, std::chrono::seconds(10))) << "the kernel forgot nothing";
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << std::strerror(errno);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(path), "kept");
}

// Changed bytes the store does not take fail the close, and are not lost:
// the file keeps them on the mount, the upload is tried again until the
// store has them, and a host that stops first keeps them aside.
TEST_F(HostTest, AFailedUploadFailsTheCloseAndKeepsTheBytesUntilStored) {
    OnVirtualClock virtualTime(host);
    orbisk::VirtualClock& clock = virtualTime.clock;
    mountWith(std::chrono::milliseconds(5000));
    const fs::path path = mnt / "bucket/docs/hello.txt";
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "lost?", 5), 5);
    fake->failUploads = true;
    errno = 0;
    EXPECT_EQ(::close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fake->find(docs, "hello.txt")->second.data, "hello, world\n");
    EXPECT_EQ(read_file(path), "lost?") << "the file keeps what was written";
    // An append as a shell makes it, whose close nobody checks.
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << " no";
    }
    EXPECT_EQ(read_file(path), "lost? no");
    EXPECT_EQ(fake->find(docs, "hello.txt")->second.data, "hello, world\n");
    // Meanwhile the bytes have a name beside the staging folder, which a
    // host that ends without stopping leaves for the next start.
    const fs::path waiting = staging.parent_path() / "Waiting to be stored";
    std::vector<std::string> waitingNow;
    for (const auto& e : fs::directory_iterator(waiting)) waitingNow.push_back(read_file(e.path()));
    EXPECT_EQ(waitingNow, std::vector<std::string>{"lost? no"});

    fake->failUploads = false;
    auto stored = [&] { return fake->find(docs, "hello.txt")->second.data == "lost? no"; };
    for (int i = 0; i < 4 && !stored(); ++i) {
        clock.advance(std::chrono::milliseconds(30'000));
        wait_until(stored, std::chrono::seconds(2));
    }
    EXPECT_TRUE(stored()) << "the upload was not tried again";
    EXPECT_EQ(read_file(path), "lost? no");
    EXPECT_TRUE(emptiedSoon(staging));
    EXPECT_TRUE(fs::is_empty(waiting));

    // Not stored when the host stops: kept aside under the file's name.
    fake->failUploads = true;
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << ", kept";
    }
    host->unmount();
    EXPECT_EQ(read_file(staging.parent_path() / "Not stored" / "hello.txt"), "lost? no, kept");
    EXPECT_TRUE(fs::is_empty(waiting));
}

// A host that ended without stopping (killed, or the machine went down)
// while bytes waited for the store: the next start keeps them aside under
// their names, beside what a stopping host kept.
TEST_F(HostTest, BytesLeftWaitingByAHostThatDiedAreKeptAtTheNextStart) {
    host->unmount();
    const fs::path waiting = staging.parent_path() / "Waiting to be stored";
    const fs::path kept = staging.parent_path() / "Not stored";
    fs::create_directories(waiting);
    fs::create_directories(kept);
    { std::ofstream(waiting / "17-notes.txt") << "written offline"; }
    { std::ofstream(waiting / "18-notes.txt") << "a second notes.txt"; }
    { std::ofstream(kept / "notes.txt") << "kept before"; }
    mountWith(std::chrono::milliseconds(5000));
    EXPECT_TRUE(fs::is_empty(waiting));
    std::set<std::string> keptNow;
    for (const auto& e : fs::directory_iterator(kept)) {
        keptNow.insert(e.path().filename().string() + ": " + read_file(e.path()));
    }
    EXPECT_EQ(keptNow, (std::set<std::string>{"notes.txt: kept before", "notes.txt (2): written offline",
                                              "notes.txt (3): a second notes.txt"}));
}

TEST_F(HostTest, MkdirMoveRemoveAndTouch) {
    ASSERT_EQ(run_on_path({"mkdir", (mnt / "bucket/new").string()}), 0);
    auto made = fake->find(bucket, "new");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->second.folder);

    // Rename within a folder, then move to another.
    ASSERT_EQ(run_on_path({"mv", (mnt / "bucket/docs/hello.txt").string(),
                                        (mnt / "bucket/docs/renamed.txt").string()}), 0);
    EXPECT_FALSE(fake->find(docs, "hello.txt"));
    EXPECT_TRUE(fake->find(docs, "renamed.txt"));
    ASSERT_EQ(::rename((mnt / "bucket/docs/renamed.txt").c_str(), (mnt / "bucket/new/moved.txt").c_str()), 0);
    auto moved = fake->find(made->first, "moved.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->first, hello) << "a move keeps the item";

    // touch: a new empty file, then new times on an existing one.
    ASSERT_EQ(run_on_path({"touch", (mnt / "bucket/new/empty").string()}), 0);
    EXPECT_TRUE(fake->find(made->first, "empty"));
    ASSERT_EQ(run_on_path({"touch", "-d", "@1700000000", (mnt / "bucket/new/moved.txt").string()}), 0);
    EXPECT_EQ(fake->find(made->first, "moved.txt")->second.mtime, fp::Date(std::chrono::seconds(1'700'000'000)));

    // rmdir of a non-empty folder is refused; rm and rmdir work.
    EXPECT_EQ(::rmdir((mnt / "bucket/new").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(run_on_path({"rm", (mnt / "bucket/new/moved.txt").string(),
                                        (mnt / "bucket/new/empty").string()}), 0);
    EXPECT_EQ(::rmdir((mnt / "bucket/new").c_str()), 0);
    EXPECT_FALSE(fake->find(bucket, "new"));
    EXPECT_EQ(::unlink((mnt / "bucket/docs").c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
}

// chmod hands the whole permission bits to the extension, which keeps them,
// and stat shows them as set: on a stored file, on a folder and on a new
// file not yet stored (its first store carries them). A time or mode the
// extension answers without is refused (EPERM), never taken as done.
TEST_F(HostTest, ModesAndTimesSetThroughTheMountAreKeptWholeOrRefused) {
    const auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const fs::path file = mnt / "bucket/docs/hello.txt", folder = mnt / "bucket/docs";
    struct Case {
        fs::path path;
        mode_t set;
    } cases[] = {{file, 0741}, {file, 0604}, {folder, 0750}, {file, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + std::to_string(c.set));
        ASSERT_EQ(::chmod(c.path.c_str(), c.set), 0) << std::strerror(errno);
        EXPECT_EQ(mode(c.path), c.set);
        const auto node = c.path == folder ? fake->find(bucket, "docs") : fake->find(docs, "hello.txt");
        ASSERT_TRUE(node);
        EXPECT_EQ(node->second.mode, std::optional<std::uint32_t>(c.set));
    }

    // A new file given its mode while still open: stored with it.
    const fs::path fresh = mnt / "bucket/docs/fresh.sh";
    const int fd = ::open(fresh.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
    ASSERT_EQ(::fchmod(fd, 0710), 0) << std::strerror(errno);
    EXPECT_EQ(mode(fresh), 0710u);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    std::optional<std::pair<fp::ItemIdentifier, orbisk_test::FakeNode>> stored;
    ASSERT_TRUE(orbisk_test::wait_until([&] { return (stored = fake->find(docs, "fresh.sh")).has_value(); },
                                       std::chrono::seconds(10)));
    EXPECT_EQ(stored->second.mode, std::optional<std::uint32_t>(0710));
    EXPECT_EQ(mode(fresh), 0710u) << "once stored";

    // An extension that drops the change: the program hears EPERM.
    fake->dropTimesAndModes = true;
    errno = 0;
    EXPECT_EQ(::chmod(file.c_str(), 0700), -1);
    EXPECT_EQ(errno, EPERM);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
    for (const fs::path& p : {file, folder}) {
        errno = 0;
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), -1) << p;
        EXPECT_EQ(errno, EPERM) << p;
    }
    EXPECT_EQ(mode(file), 0644u);
}

TEST_F(HostTest, ReadOnlyRootRefusesWrites) {
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    std::vector<Case> cases = {
        {"create", [&] { return ::open((mnt / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644); }},
        {"mkdir", [&] { return ::mkdir((mnt / "newdir").c_str(), 0755); }},
        {"rmdir", [&] { return ::rmdir((mnt / "bucket").c_str()); }},
        {"rename", [&] { return ::rename((mnt / "bucket").c_str(), (mnt / "other").c_str()); }},
        {"move out", [&] { return ::rename((mnt / "bucket/docs").c_str(), (mnt / "docs").c_str()); }},
    };
    for (auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, EACCES) << c.what;
    }
    EXPECT_TRUE(fake->find(fp::kRootContainerItemIdentifier, "bucket"));
}

TEST_F(HostTest, ExtendedAttributesCarryDecorationsUserInfoAndCapabilities) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        auto& n = fake->nodes[hello];
        n.decorations = std::vector<std::string>{"com.kestrune.kvfs.KestruneFileProvider.glacier"};
        n.userInfo["storageClass"] = std::string("GLACIER");
    }
    auto get = [&](const fs::path& p, const char* name) -> std::optional<std::string> {
        char buf[1024];
        ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    };
    auto file = mnt / "bucket/docs/hello.txt";
    EXPECT_EQ(get(file, "user.orbisk.decorations"), "[\"com.kestrune.kvfs.KestruneFileProvider.glacier\"]");
    EXPECT_EQ(get(file, "user.orbisk.userinfo"), "{\"storageClass\":\"GLACIER\"}");
    EXPECT_EQ(get(file, "user.orbisk.capabilities"), "127");
    EXPECT_EQ(get(mnt, "user.orbisk.capabilities"), "1");
    // Which item of which domain: what an action on the item asks for.
    EXPECT_EQ(get(file, "user.orbisk.identifier"), hello);
    EXPECT_EQ(get(file, "user.orbisk.domain"), "com.tarnwell.Work.d1.rw");
    EXPECT_FALSE(get(mnt / "bucket/docs", "user.orbisk.decorations"));
    EXPECT_EQ(errno, ENODATA);
    char names[512];
    ssize_t n = ::listxattr(file.c_str(), names, sizeof names);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(names, static_cast<size_t>(n)).find("user.orbisk.decorations"), std::string::npos);
}

// Names outside the "user." namespace (ACLs, security labels) are not
// supported at all, so "ls -l" asks for them once per mount instead of once
// per entry; other "user." names are merely absent.
TEST_F(HostTest, ForeignAttributeNamespacesAreNotSupported) {
    struct Case {
        const char* name;
        int err;
    };
    const Case cases[] = {
        {"security.selinux", EOPNOTSUPP},
        {"system.posix_acl_access", EOPNOTSUPP},
        {"trusted.anything", EOPNOTSUPP},
        {"user.other", ENODATA},
        {"user.orbisk.decorations", ENODATA},
    };
    char buf[256];
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(::getxattr((mnt / "bucket/docs/hello.txt").c_str(), c.name, buf, sizeof buf), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    EXPECT_GT(::getxattr((mnt / "bucket/docs/hello.txt").c_str(), "user.orbisk.identifier", buf, sizeof buf), 0);
    EXPECT_EQ(run_on_path({"ls", "-l", (mnt / "bucket/docs").string()}), 0);
}

// Entries of a folder whose listing expired are looked up together (as by
// programs walking a large folder): they share one listing of it rather than
// each asking the extension for the whole folder again, and each still gets
// its own item.
TEST_F(HostTest, LookupsInAnExpiredFolderShareOneListing) {
    constexpr int kFiles = 32;
    auto wide = fake->add(bucket, "wide", true);
    for (int i = 0; i < kFiles; ++i) fake->add(wide, "f" + std::to_string(i), false, std::string(i, 'x'));
    host->unmount();
    mountWith(std::chrono::milliseconds(5000), 0.05);
    struct stat st{};
    ASSERT_EQ(::stat((mnt / "bucket/wide").c_str(), &st), 0);
    // Every listing takes longer than the cache lasts.
    fake->enumerateDelayMs = 300;
    ::usleep(100'000);
    const int before = fake->enumerateCalls.load();
    std::vector<std::thread> lookers;
    std::vector<int> sizes(kFiles, -1);
    for (int i = 0; i < kFiles; ++i)
        lookers.emplace_back([&, i] {
            struct stat s{};
            if (::stat((mnt / "bucket/wide" / ("f" + std::to_string(i))).c_str(), &s) == 0)
                sizes[static_cast<size_t>(i)] = static_cast<int>(s.st_size);
        });
    for (auto& t : lookers) t.join();
    const int listings = fake->enumerateCalls.load() - before;
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(sizes[static_cast<size_t>(i)], i) << "f" << i;
    // The walk lists the root, "bucket" and "wide" at most a few times each;
    // one listing per lookup would be at least kFiles.
    EXPECT_LT(listings, kFiles / 2) << listings << " listings for " << kFiles << " lookups";
}

TEST_F(HostTest, FailedEnumerationIsAnErrorNotAnEmptyFolder) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->failEnumeration.insert(docs);
    }
    int err = 0;
    list_dir(mnt / "bucket/docs", &err);
    EXPECT_EQ(err, EIO);
}

TEST_F(HostTest, RequestsThatNeverCompleteTimeOut) {
    host->unmount();
    mountWith(std::chrono::milliseconds(300));
    for (std::string op : {"item", "fetch", "modify"}) {
        {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->hang = {op};
        }
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        int result = 0;
        if (op == "item") {
            struct stat st{};
            result = ::stat((mnt / "bucket").c_str(), &st);
        } else if (op == "fetch") {
            result = ::open((mnt / "bucket/docs/hello.txt").c_str(), O_RDONLY);
        } else {
            result = ::rename((mnt / "bucket/docs/hello.txt").c_str(), (mnt / "bucket/docs/x").c_str());
        }
        EXPECT_EQ(result, -1) << op;
        EXPECT_EQ(errno, ETIMEDOUT) << op;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << op;
    }
}

// A listing is never cut short by the host's time limit: the store may take
// minutes for a large folder. Here each listing is answered 600 ms after
// it was asked, against a limit of 300 ms, and "ls -l" and "stat" still work.
TEST_F(HostTest, ASlowListingWaitsAndLists) {
    host->unmount();
    mountWith(std::chrono::milliseconds(300));
    fake->enumerateDelayMs = 600;
    EXPECT_EQ(run_on_path({"ls", "-l", (mnt / "bucket/docs").string()}), 0);
    EXPECT_EQ(run_on_path({"stat", (mnt / "bucket/docs/hello.txt").string()}), 0);
    int err = 0;
    EXPECT_EQ(list_dir(mnt / "bucket/docs", &err), (std::set<std::string>{"hello.txt"}));
    EXPECT_EQ(err, 0) << std::strerror(err);
}

// A listing that never comes keeps the program waiting, not the host: its
// request ends when the host is unmounted.
TEST_F(HostTest, AListingThatNeverComesEndsWithTheMount) {
    host->unmount();
    mountWith(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->hang = {"enumerate"};
    }
    std::atomic<bool> finished{false};
    int err = 0;
    std::thread lister([&] {
        list_dir(mnt / "bucket", &err);
        finished = true;
    });
    ASSERT_TRUE(wait_until([&] { return fake->enumerateCalls.load() > 0; }, std::chrono::seconds(10)));
    ::usleep(1'000'000);  // more than three times the limit
    EXPECT_FALSE(finished) << "the listing failed after the time limit; errno " << err;
    host->unmount();
    lister.join();
    EXPECT_NE(err, 0);
    EXPECT_FALSE(fp::isMountPoint(mnt));
}

// A file is read while its contents arrive: the first bytes before the rest
// is there; a read past what arrived waits for it, and gets it, or EIO when
// the fetch fails. Either way nothing is uploaded and the item keeps its
// bytes, and a later open fetches anew.
TEST_F(HostTest, ReadsStartWhileTheContentsArrive) {
    std::string data(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const fp::ItemIdentifier big = fake->add(docs, "big.bin", false, data);
    const fs::path path = mnt / "bucket/docs/big.bin";
    struct Case {
        const char* name;
        bool fail;
    };
    for (const Case& c : {Case{"the rest arrives", false}, Case{"the fetch fails", true}}) {
        SCOPED_TRACE(c.name);
        freshFake();
        fake->add(docs, "big.bin", false, data);
        mountWith(std::chrono::milliseconds(60'000));
        fake->streamHead = 1024 * 1024;
        fake->failAtGate = c.fail;

        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string head(4096, '\0');
        ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), 4096) << "the first bytes wait for the whole file";
        EXPECT_EQ(head, data.substr(0, 4096));

        std::atomic<bool> finished{false};
        ssize_t got = 0;
        int readErr = 0;
        std::string tail(65536, '\0');
        std::thread reader([&] {
            got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(data.size() - tail.size()));
            readErr = got < 0 ? errno : 0;
            finished = true;
        });
        ::usleep(300'000);
        EXPECT_FALSE(finished) << "a read past the arrived bytes did not wait for them";
        fake->openGate();
        reader.join();
        if (c.fail) {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(readErr, EIO);
        } else {
            ASSERT_EQ(got, static_cast<ssize_t>(tail.size())) << std::strerror(readErr);
            EXPECT_EQ(tail, data.substr(data.size() - tail.size()));
        }
        ::close(fd);
        EXPECT_EQ(fake->uploadCalls.load(), 0);
        auto node = fake->find(docs, "big.bin");
        ASSERT_TRUE(node);
        EXPECT_EQ(node->second.data, data) << "the item lost its bytes";
        EXPECT_TRUE(emptiedSoon(temp)) << "a fetched or arriving file was left behind";

        // Fetched anew, whole, by the next open.
        fake->streamHead = -1;
        EXPECT_EQ(read_file(path), data);
    }
}

// Each open reads the item's bytes as they are now, whether they went into
// the kernel's cache with the open (a small file's first open, which keeps
// that cache) or not: bytes the kernel cached at an earlier open never show,
// also where the kernel still holds the earlier size (larger or smaller),
// and while an earlier reader is still open (as it is for the host between a
// close and the kernel's release of it, which close() does not wait for).
TEST_F(HostTest, EachOpenReadsTheBytesOfItsOwnFetch) {
    struct Case {
        const char* name;
        double cacheSeconds;
        std::string first, second;
    };
    const Case cases[] = {
        {"same size", 0.0, "first version\n", "other version\n"},
        {"same size, attributes kept by the kernel", 60.0, "first version\n", "other version\n"},
        {"shorter", 0.0, "a longer first version\n", "short\n"},
        {"shorter, attributes kept by the kernel", 60.0, "a longer first version\n", "short\n"},
        {"longer", 0.0, "short\n", "a longer second version\n"},
        {"longer, attributes kept by the kernel", 60.0, "short\n", "a longer second version\n"},
        {"too large to go with the open", 0.0, std::string(100 * 1024, 'a'), std::string(100 * 1024, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshFake();
        const fp::ItemIdentifier note = fake->add(docs, "note.txt", false, c.first);
        mountWith(std::chrono::milliseconds(5000), c.cacheSeconds);
        const fs::path path = mnt / "bucket/docs/note.txt";
        EXPECT_EQ(read_file(path), c.first);
        EXPECT_EQ(read_file(path), c.first) << "a second open of unchanged bytes";
        const int earlier = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(earlier, 0) << std::strerror(errno);
        {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->nodes[note].data = c.second;
        }
        EXPECT_EQ(read_file(path), c.second) << "beside an earlier reader";
        ::close(earlier);
        EXPECT_EQ(read_file(path), c.second);
    }
}

// A copy whose size differs from the item's listing (the object changed on
// the store since it was listed) is read whole, at its first open, also
// while the kernel keeps the listed size.
TEST_F(HostTest, ACopyOfAnotherSizeThanItsListingIsReadWhole) {
    struct Case {
        const char* name;
        std::int64_t listed;
        std::string data;
    };
    const Case cases[] = {
        {"grew.txt", 6, "a longer second version\n"},
        {"shrank.txt", 40, "short\n"},
    };
    host->unmount();
    for (const Case& c : cases) {
        const fp::ItemIdentifier id = fake->add(docs, c.name, false, c.data);
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->nodes[id].listedSize = c.listed;
    }
    mountWith(std::chrono::milliseconds(5000), 60.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = mnt / "bucket/docs" / c.name;
        EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(c.listed)) << "the kernel holds the listed size";
        EXPECT_EQ(read_file(path), c.data);
    }
}

// A file read while it arrives, whose listed bytes have all come, is not
// ended at the listed size: the read of its end waits for the whole, which
// may be longer (the object grew since it was listed).
TEST_F(HostTest, AnArrivingFileIsNotEndedAtItsListedSize) {
    std::string data(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const std::int64_t listed = 2 * 1024 * 1024;
    host->unmount();
    const fp::ItemIdentifier id = fake->add(docs, "grown.bin", false, data);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->nodes[id].listedSize = listed;
    }
    mountWith(std::chrono::milliseconds(5000), 60.0);
    fake->streamHead = listed;  // what came of the listed size before the rest
    std::string got;
    std::atomic<bool> finished{false};
    std::thread reader([&] {
        got = read_file(mnt / "bucket/docs/grown.bin");
        finished = true;
    });
    ::usleep(200'000);
    EXPECT_FALSE(finished) << "the read ended at the listed size before the fetch was complete";
    fake->openGate();
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes differ";
}

// A file read while it arrives that comes shorter than listed ends at its
// real end, while the kernel holds the listed size: the kernel reads ahead
// past that end in more than one request, which wait for the completion
// together, and takes the first short answer it meets as the size. Each
// round reads a fresh fetch.
TEST_F(HostTest, AnArrivingFileShorterThanListedEndsAtItsRealEnd) {
    std::string data(6 * 1024 * 1024 + 1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 3 + i / 4096) % 26);
    host->unmount();
    const fp::ItemIdentifier id = fake->add(docs, "shrunk.bin", false, data);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->nodes[id].listedSize = 20 * 1024 * 1024;
    }
    mountWith(std::chrono::milliseconds(5000), 60.0);
    // Every byte arrives at once; the completion, which tells the size,
    // waits at the gate, and so do the reads that reach the real end.
    fake->streamHead = static_cast<long>(data.size());
    const fs::path path = mnt / "bucket/docs/shrunk.bin";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        fake->closeGate();
        std::string got;
        std::thread reader([&] { got = readAsCatDoes(path); });
        ::usleep(100'000);
        fake->openGate();
        reader.join();
        ASSERT_EQ(got.size(), data.size());
        ASSERT_TRUE(got == data) << "the bytes differ";
    }
}

// Opens of one file that come while its bytes are being fetched share that
// fetch: they join what it opened, or fail as it did, and ask for no second
// fetch (which the engine would run only after the whole of the first).
TEST_F(HostTest, OpensDuringAFetchShareIt) {
    struct Case {
        const char* name;
        bool hang;
    };
    for (const Case& c : {Case{"the fetch completes", false}, Case{"the fetch never completes", true}}) {
        SCOPED_TRACE(c.name);
        freshFake();
        fake->add(docs, "slow.txt", false, "fetched slowly\n");
        mountWith(std::chrono::milliseconds(c.hang ? 3000 : 5000));
        // Long enough for every reader's thread to start and open meanwhile
        // on a busy machine (the request time limit of the case that hangs
        // too: a reader that opened after it would start a fetch of its own).
        fake->fetchDelayMs = 1500;
        if (c.hang) {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->hang = {"fetch"};
        }
        const fs::path path = mnt / "bucket/docs/slow.txt";
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        constexpr int kReaders = 4;
        std::string got[kReaders];
        int err[kReaders] = {};
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i) {
            readers.emplace_back([&, i] {
                const int fd = ::open(path.c_str(), O_RDONLY);
                if (fd < 0) {
                    err[i] = errno;
                    return;
                }
                char buffer[64];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) got[i].assign(buffer, static_cast<std::size_t>(n));
                ::close(fd);
            });
        }
        for (auto& t : readers) t.join();
        EXPECT_EQ(fake->fetchCalls.load(), 1) << "each open fetched the file";
        for (int i = 0; i < kReaders; ++i) {
            if (c.hang) {
                EXPECT_EQ(err[i], ETIMEDOUT) << i;
            } else {
                EXPECT_EQ(err[i], 0) << i << ": " << std::strerror(err[i]);
                EXPECT_EQ(got[i], "fetched slowly\n") << i;
            }
        }
    }
}

// A read waiting for bytes that have not arrived goes on as soon as the fetch
// reports progress, not only at its next look at the arriving file: on a
// clock that does not move, only the report can end its wait.
TEST_F(HostTest, AReadWaitingForArrivingBytesGoesOnWhenTheFetchReports) {
    std::string data(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 5 + i / 4096) % 26);
    fake->add(docs, "arriving.bin", false, data);
    // A clock that does not move.
    OnVirtualClock virtualTime(host);
    mountWith(std::chrono::milliseconds(60'000));
    fake->streamHead = 1024 * 1024;

    const fs::path path = mnt / "bucket/docs/arriving.bin";
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::atomic<bool> finished{false};
    ssize_t got = 0;
    // Short of the end, which waits for the whole (see below).
    std::string late(65536, '\0');
    const std::size_t at = data.size() - late.size() - 4096;
    std::thread reader([&] {
        got = ::pread(fd, late.data(), late.size(), static_cast<off_t>(at));
        finished = true;
    });
    ::usleep(100'000);
    EXPECT_FALSE(finished) << "a read past the arrived bytes did not wait for them";
    fake->deliverRestBeforeGate();
    EXPECT_TRUE(orbisk_test::wait_until([&] { return finished.load(); }, std::chrono::seconds(10)))
        << "the waiting read slept through the fetch's report";
    fake->openGate();
    reader.join();
    ASSERT_EQ(got, static_cast<ssize_t>(late.size()));
    EXPECT_EQ(late, data.substr(at, late.size()));
    ::close(fd);
}

// A file opened for writing while it is being read as it arrives starts from
// the whole contents, never from the part that has arrived: what close()
// uploads is the whole file with the write.
TEST_F(HostTest, AWriterOfAnArrivingFileStartsFromTheWholeContents) {
    std::string data(2 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < data.size(); i += 997) data[i] = 'y';
    fake->add(docs, "big.bin", false, data);
    const fs::path path = mnt / "bucket/docs/big.bin";
    fake->streamHead = 4096;
    int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    char first = 0;
    ASSERT_EQ(::pread(reader, &first, 1, 0), 1);
    int writer = -1;
    std::thread opener([&] {
        writer = ::open(path.c_str(), O_WRONLY);
        if (writer >= 0) ::pwrite(writer, "W", 1, 10);
    });
    ::usleep(200'000);
    fake->openGate();
    opener.join();
    ASSERT_GE(writer, 0) << std::strerror(errno);
    EXPECT_EQ(::close(writer), 0);
    ::close(reader);
    std::string expected = data;
    expected[10] = 'W';
    auto node = fake->find(docs, "big.bin");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->second.data.size(), expected.size());
    EXPECT_TRUE(node->second.data == expected) << "the upload did not carry the whole file";
}

TEST_F(HostTest, AFetchThatCompletesAfterTheHostGaveUpLeavesNoFile) {
    host->unmount();
    mountWith(std::chrono::milliseconds(300));
    fake->fetchDelayMs = 1000;
    EXPECT_EQ(::open((mnt / "bucket/docs/hello.txt").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(filesBelow(temp), 1u) << "the fetched file waits for its late completion";
    // The completion comes about 0.7 s later; its file is nobody's.
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = filesBelow(temp) == 0;
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone) << "the late fetched file was left in the temporary folder";
}

// The kernel keeps entries and attributes for a minute here: only the
// host's invalidations can show it what changed in the fake meanwhile.
TEST_F(HostTest, ChangesElsewhereReachTheKernelWithinTheInterval) {
    host->unmount();
    mountWith(std::chrono::milliseconds(5000), 60.0, std::chrono::milliseconds(200));
    auto gone = fake->add(docs, "gone.txt", false, "soon gone");
    const fs::path hello_path = mnt / "bucket/docs/hello.txt";
    // Read first: a read leaves the access time to be asked again.
    EXPECT_EQ(read_file(hello_path), "hello, world\n");
    struct stat st{};
    ASSERT_EQ(::stat(hello_path.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 13);
    ASSERT_EQ(::stat((mnt / "bucket/docs/gone.txt").c_str(), &st), 0);
    // The poller has seen the folder as it is.
    const int seen = fake->changeCalls.load();
    ASSERT_TRUE(wait_until([&] { return fake->changeCalls.load() >= seen + 2; }, std::chrono::seconds(5)));

    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->nodes[hello].data = "changed elsewhere";
        fake->nodes[hello].mtime += std::chrono::seconds(60);
        fake->nodes.erase(gone);
    }
    fake->add(docs, "new.txt", false, "new");
    // Well past the interval, but short of the minute the kernel would keep
    // the attributes without the poller; room for a busy machine.
    const auto bound = std::chrono::seconds(10);
    EXPECT_TRUE(wait_until([&] { return ::stat(hello_path.c_str(), &st) == 0 && st.st_size == 17; }, bound))
        << "the kernel still has the old size " << st.st_size;
    EXPECT_TRUE(wait_until([&] { return ::stat((mnt / "bucket/docs/gone.txt").c_str(), &st) == -1 && errno == ENOENT; },
                           bound))
        << "the deleted file is still there";
    EXPECT_EQ(::stat((mnt / "bucket/docs/new.txt").c_str(), &st), 0);
    EXPECT_EQ(list_dir(mnt / "bucket/docs"), (std::set<std::string>{"hello.txt", "new.txt"}));
    EXPECT_EQ(read_file(hello_path), "changed elsewhere");
}

// A change seen elsewhere while the folder is being listed is not undone by
// that listing: begun before the change, it may still show the item, so it
// must not answer lookups for the cache time (a minute here) afterwards.
TEST_F(HostTest, AListingUnderWayWhenAChangeIsSeenLeavesNoSnapshot) {
    host->unmount();
    mountWith(std::chrono::milliseconds(5000), 60.0, std::chrono::milliseconds(100));
    auto gone = fake->add(docs, "gone.txt", false, "soon gone");
    const fs::path gone_path = mnt / "bucket/docs/gone.txt";
    struct stat st{};
    ASSERT_EQ(::stat(gone_path.c_str(), &st), 0);
    int seen = fake->changeCalls.load();
    ASSERT_TRUE(wait_until([&] { return fake->changeCalls.load() >= seen + 2; }, std::chrono::seconds(5)));
    // A new item elsewhere ends the folder's snapshot; looking it up lists
    // the folder again, slowly.
    fake->add(docs, "first.txt", false, "first");
    seen = fake->changeCalls.load();
    ASSERT_TRUE(wait_until([&] { return fake->changeCalls.load() >= seen + 2; }, std::chrono::seconds(5)));
    fake->enumerateDelayMs = 800;
    int first = -1;
    std::thread looker([&] { first = ::stat((mnt / "bucket/docs/first.txt").c_str(), &st); });
    ::usleep(200'000);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->nodes.erase(gone);
    }
    looker.join();
    EXPECT_EQ(first, 0);
    fake->enumerateDelayMs = 0;
    EXPECT_TRUE(wait_until([&] { return ::stat(gone_path.c_str(), &st) == -1 && errno == ENOENT; },
                           std::chrono::seconds(3)))
        << "the item deleted elsewhere is still shown";
}

// Idle folders cost nothing: a folder counts as in use for a minute after a
// program listed it (or looked a name up in it), and is asked for changes (a
// listing on the store) meanwhile, every interval at first and less often
// while nothing happens (up to four intervals apart); then nothing until a
// program uses it again. Two idle minutes on the virtual clock: "bucket" and
// "bucket/docs" are listed once; a program lists "other" every 20 s, which
// brings the rounds back to every interval.
TEST_F(HostTest, AFolderIdleForAMinuteIsAskedNothingMore) {
    OnVirtualClock virtualTime(host);
    orbisk::VirtualClock& clock = virtualTime.clock;
    mountWith(std::chrono::milliseconds(5000), 0.0, std::chrono::milliseconds(2000));
    const fp::ItemIdentifier other = fake->add(fp::kRootContainerItemIdentifier, "other", true);
    fake->add(other, "note.txt", false, "busy");
    auto asked = [&](const fp::ItemIdentifier& folder) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        auto it = fake->changesAsked.find(folder);
        return it == fake->changesAsked.end() ? 0 : it->second;
    };
    ASSERT_EQ(list_dir(mnt / "bucket/docs"), (std::set<std::string>{"hello.txt"}));
    ASSERT_EQ(list_dir(mnt / "bucket"), (std::set<std::string>{"docs"}));
    ASSERT_EQ(list_dir(mnt / "other"), (std::set<std::string>{"note.txt"}));
    // The seconds of the rounds: 2 s after a listing, then 2, 4 and 8 apart.
    const std::set<int> rounds{2, 4, 8, 16, 22, 24, 28, 36, 42, 44, 48, 56, 62, 64, 68, 76, 82, 84, 88, 96, 102, 104, 108, 116};
    for (int t = 2; t <= 120; t += 2) {
        SCOPED_TRACE(t);
        const int inOther = asked(other), inBucket = asked(bucket), inDocs = asked(docs);
        clock.advance(std::chrono::milliseconds(2000));
        const bool idleInUse = t <= 60;
        if (rounds.count(t)) {
            ASSERT_TRUE(orbisk_test::wait_until(
                [&] {
                    return asked(other) > inOther && (!idleInUse || (asked(bucket) > inBucket && asked(docs) > inDocs));
                },
                std::chrono::seconds(10)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(asked(other), inOther) << "asked between rounds";
        }
        if (t % 20 == 0) {
            ASSERT_FALSE(list_dir(mnt / "other").empty());
        }
    }
    // The rounds of the first minute, then never.
    EXPECT_EQ(asked(bucket), 12);
    EXPECT_EQ(asked(docs), 12);
    EXPECT_EQ(asked(other), 24);

    // A program uses it again, while the rounds are 8 s apart: it is asked
    // again an interval later.
    ASSERT_EQ(list_dir(mnt / "bucket"), (std::set<std::string>{"docs"}));
    clock.advance(std::chrono::milliseconds(2000));
    EXPECT_TRUE(orbisk_test::wait_until([&] { return asked(bucket) == 13; }, std::chrono::seconds(10)));
    EXPECT_EQ(asked(docs), 12);
}

// A folder whose listing took long (many thousands of entries on a slow
// store) is read again from the host's own snapshot for three times as long
// as the listing took, and is not asked for changes (another such listing)
// for ten times as long; a folder listed quickly is asked every interval as
// before.
// Listings here take 3 s on the virtual clock, longer than the cache time
// and the interval.
TEST_F(HostTest, ACostlyListingIsReadAgainFromItsSnapshotAndNotAskedForChangesMeanwhile) {
    OnVirtualClock virtualTime(host);
    orbisk::VirtualClock& clock = virtualTime.clock;
    mountWith(std::chrono::milliseconds(60'000), 1.0, std::chrono::milliseconds(2000));
    const fp::ItemIdentifier other = fake->add(fp::kRootContainerItemIdentifier, "other", true);
    fake->add(other, "note.txt", false, "quick");
    auto count = [&](const std::map<fp::ItemIdentifier, int>& asked, const fp::ItemIdentifier& folder) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        auto it = asked.find(folder);
        return it == asked.end() ? 0 : it->second;
    };
    auto asked = [&](const fp::ItemIdentifier& folder) { return count(fake->changesAsked, folder); };
    auto pages = [&](const fp::ItemIdentifier& folder) { return count(fake->pagesAsked, folder); };
    // Lists `folder` while the clock runs on in steps of 500 ms, until the
    // extension has answered (not until the listing returns, which on a busy
    // machine may let the clock run on well past the listing's end).
    auto listWhileTimePasses = [&](const fs::path& folder, const fp::ItemIdentifier& id) {
        std::atomic<bool> done{false};
        std::set<std::string> names;
        const int answered = count(fake->pagesAnswered, id);
        std::thread lister([&] {
            names = list_dir(folder);
            done = true;
        });
        for (int step = 0; step < 400 && !done; ++step) {
            if (count(fake->pagesAnswered, id) != answered) {
                ::usleep(20'000);
                continue;
            }
            ::usleep(20'000);
            clock.advance(std::chrono::milliseconds(500));
        }
        lister.join();
        return names;
    };
    fake->enumerateDelayMs = 3000;
    ASSERT_EQ(listWhileTimePasses(mnt / "bucket/docs", docs), (std::set<std::string>{"hello.txt"}));
    fake->enumerateDelayMs = 0;
    ASSERT_EQ(list_dir(mnt / "other"), (std::set<std::string>{"note.txt"}));

    // Read again within the time the listing took: no new listing.
    const int listed = pages(docs);
    ASSERT_GT(listed, 0);
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(list_dir(mnt / "bucket/docs"), (std::set<std::string>{"hello.txt"}));
    EXPECT_EQ(pages(docs), listed) << "the costly folder was listed again";

    // Twenty seconds of rounds: the quick folder is asked again and again,
    // the costly one never, and is read from its snapshot for three times
    // as long as its listing took. The clock moves on once a round due at a
    // step has asked, or after 100 ms, so that a poller held up on a busy
    // machine still runs its rounds one by one.
    const int docsAsked = asked(docs), otherAsked = asked(other);
    for (int step = 0; step < 40; ++step) {
        const int before = asked(other);
        clock.advance(std::chrono::milliseconds(500));
        wait_until([&] { return asked(other) != before; }, std::chrono::milliseconds(100));
        if (step == 11) {  // 8 s after the listing
            EXPECT_EQ(list_dir(mnt / "bucket/docs"), (std::set<std::string>{"hello.txt"}));
            EXPECT_EQ(pages(docs), listed) << "the costly folder was listed again within three times its listing";
        }
    }
    // A poller held up longer than that on a busy machine shifts its rounds
    // later: a few more steps (still well within the costly folder's quiet
    // 30 s) let it catch up.
    auto caughtUp = [&] { return asked(other) >= otherAsked + 3; };
    for (int step = 0; step < 6 && !wait_until(caughtUp, std::chrono::milliseconds(500)); ++step)
        clock.advance(std::chrono::milliseconds(500));
    EXPECT_GE(asked(other), otherAsked + 3);
    EXPECT_EQ(asked(docs), docsAsked);

    // Once the snapshot ran out, the folder is listed again.
    EXPECT_EQ(list_dir(mnt / "bucket/docs"), (std::set<std::string>{"hello.txt"}));
    EXPECT_GT(pages(docs), listed);
}

// A snapshot that was to last three times a costly listing answers no more
// once a request finds the engine unreachable (it ended): the folder is
// asked again, and its failure reaches the program at once, rather than
// the gone engine's folder being shown for many seconds more. The change
// poller's rounds count as such requests.
TEST_F(HostTest, AnUnreachableEngineEndsEveryLongLivedSnapshot) {
    OnVirtualClock virtualTime(host);
    orbisk::VirtualClock& clock = virtualTime.clock;
    mountWith(std::chrono::milliseconds(60'000), 1.0, std::chrono::milliseconds(2000));
    const fp::ItemIdentifier other = fake->add(fp::kRootContainerItemIdentifier, "other", true);
    auto count = [&](const std::map<fp::ItemIdentifier, int>& asked, const fp::ItemIdentifier& folder) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        auto it = asked.find(folder);
        return it == asked.end() ? 0 : it->second;
    };
    auto failing = [&](std::set<fp::ItemIdentifier> folders) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->failEnumeration = std::move(folders);
    };
    for (const bool byPoller : {false, true}) {
        SCOPED_TRACE(byPoller ? "found by the change poller" : "found by a listing");
        failing({});
        ASSERT_EQ(list_dir(mnt / "other"), std::set<std::string>{});
        // "bucket" is listed now, so that only "docs" takes long below: the
        // virtual clock stands still meanwhile.
        ASSERT_EQ(list_dir(mnt / "bucket"), (std::set<std::string>{"docs"}));
        // A listing of 3 s on the virtual clock: its snapshot is to last 9 s.
        fake->enumerateDelayMs = 3000;
        const int asked = count(fake->pagesAsked, docs);
        std::set<std::string> names;
        std::thread lister([&] { names = list_dir(mnt / "bucket/docs"); });
        const bool began = wait_until([&] { return count(fake->pagesAsked, docs) > asked; }, std::chrono::seconds(10));
        clock.advance(std::chrono::milliseconds(3000));
        lister.join();
        ASSERT_TRUE(began);
        fake->enumerateDelayMs = 0;
        ASSERT_EQ(names, (std::set<std::string>{"hello.txt"}));
        const int listed = count(fake->pagesAsked, docs);
        ASSERT_EQ(list_dir(mnt / "bucket/docs"), (std::set<std::string>{"hello.txt"}));
        ASSERT_EQ(count(fake->pagesAsked, docs), listed) << "the snapshot was not used";

        failing({docs, other});
        int err = 0;
        if (byPoller) {
            // "other", listed quickly, is asked for its changes each round.
            const int before = count(fake->changesAsked, other);
            clock.advance(std::chrono::seconds(2));
            ASSERT_TRUE(
                wait_until([&] { return count(fake->changesAsked, other) > before; }, std::chrono::seconds(10)));
            // Its answer reaches the poller a moment later; the virtual
            // clock stands well within the snapshot's 9 s meanwhile.
            EXPECT_TRUE(wait_until(
                [&] {
                    err = 0;
                    list_dir(mnt / "bucket/docs", &err);
                    return err == EIO;
                },
                std::chrono::seconds(10)))
                << "the folder was read from its snapshot with the engine gone";
        } else {
            list_dir(mnt / "other", &err);
            ASSERT_EQ(err, EIO);
            err = 0;
            list_dir(mnt / "bucket/docs", &err);
            EXPECT_EQ(err, EIO) << "the folder was read from its snapshot with the engine gone";
        }
        EXPECT_GT(count(fake->pagesAsked, docs), listed);
    }
}

// A folder whose listing outlasts the cache time answers its own attributes
// from what its parent's snapshot showed as the listing began, while that
// listing is fresh: the extension is not asked for the folder's item. A
// change to the parent's entries ends that.
TEST_F(HostTest, AFolderListedLongerThanTheCacheLastsIsItsOwnAttributesMeanwhile) {
    OnVirtualClock virtualTime(host);
    mountWith(std::chrono::milliseconds(60'000), 1.0, std::chrono::milliseconds(60'000));
    const int fd = ::open((mnt / "bucket/docs").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto statNow = [&](struct statx& sx) {
        return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx);
    };
    fake->enumerateDelayMs = 3000;
    const int asked = fake->enumerateCalls.load();
    std::set<std::string> names;
    std::thread lister([&] { names = list_dir(mnt / "bucket/docs"); });
    ASSERT_TRUE(wait_until([&] { return fake->enumerateCalls.load() > asked; }, std::chrono::seconds(10)));
    virtualTime.clock.advance(std::chrono::milliseconds(3000));
    lister.join();
    fake->enumerateDelayMs = 0;
    EXPECT_EQ(names, (std::set<std::string>{"hello.txt"}));

    const int items = fake->itemCalls.load();
    struct statx sx{};
    ASSERT_EQ(statNow(sx), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(sx.stx_mode));
    EXPECT_EQ(fake->itemCalls.load(), items) << "the folder's item was asked for";

    ASSERT_EQ(::chmod((mnt / "bucket/docs").c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(statNow(sx), 0) << std::strerror(errno);
    EXPECT_EQ(sx.stx_mode & 07777, 0700);
    ::close(fd);
}

TEST_F(HostTest, UnmountStopsThePollerPromptlyWhileAFolderIsAskedForChanges) {
    host->unmount();
    mountWith(std::chrono::milliseconds(60'000), 0.0, std::chrono::milliseconds(50));
    EXPECT_EQ(list_dir(mnt / "bucket"), (std::set<std::string>{"docs"}));
    {
        // Change enumerations now never finish.
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->hang = {"changes"};
    }
    const int before = fake->changeCalls.load();
    ASSERT_TRUE(wait_until([&] { return fake->changeCalls.load() > before; }, std::chrono::seconds(5)));
    auto start = std::chrono::steady_clock::now();
    host->unmount();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(fp::isMountPoint(mnt));
}

// A move onto an existing file never removes the file before the moved one
// is in its place: with an extension that replaces on a move and with one
// that refuses taken names (the target then steps aside and comes back when
// the move fails). A move the extension answers with the item unchanged
// fails. An editor's save (a temporary file renamed over the original) works
// again and again, the kernel forgetting the replaced inodes meanwhile.
TEST_F(HostTest, AMoveOntoAFileKeepsItUntilTheMoveWorked) {
    for (bool collisions : {false, true}) {
        SCOPED_TRACE(collisions ? "the extension refuses taken names" : "the extension replaces");
        fake->refuseCollisions = collisions;
        const std::string name = collisions ? "refusing" : "replacing";
        auto box = fake->add(bucket, name, true);
        fake->add(box, "doc.txt", false, "original");
        auto other = fake->add(box, "other.txt", false, "other");
        const fs::path b = mnt / "bucket" / name;

        {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->refuseRenamesOf = {other};
        }
        errno = 0;
        EXPECT_EQ(::rename((b / "other.txt").c_str(), (b / "doc.txt").c_str()), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(::rename((b / "other.txt").c_str(), (b / "new.txt").c_str()), -1) << "a refused plain rename";
        EXPECT_EQ(errno, EIO);
        {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->refuseRenamesOf.clear();
        }
        EXPECT_EQ(list_dir(b), (std::set<std::string>{"doc.txt", "other.txt"}));
        EXPECT_EQ(read_file(b / "doc.txt"), "original");
        EXPECT_EQ(fake->find(box, "doc.txt")->second.data, "original");

        for (int round = 0; round < 3; ++round) {
            const std::string text = "version " + std::to_string(round);
            { std::ofstream(b / ".doc.txt.tmp", std::ios::binary) << text; }
            struct stat before{};
            ASSERT_EQ(::stat((b / "doc.txt").c_str(), &before), 0);
            ASSERT_EQ(::rename((b / ".doc.txt.tmp").c_str(), (b / "doc.txt").c_str()), 0) << std::strerror(errno);
            struct stat st{};
            ASSERT_EQ(::stat((b / "doc.txt").c_str(), &st), 0) << std::strerror(errno);
            EXPECT_EQ(st.st_size, static_cast<off_t>(text.size()));
            EXPECT_NE(st.st_ino, before.st_ino) << "the name shows the moved file";
            EXPECT_EQ(read_file(b / "doc.txt"), text);
            EXPECT_EQ(list_dir(b), (std::set<std::string>{"doc.txt", "other.txt"}));
        }
        EXPECT_EQ(fake->find(box, "doc.txt")->second.data, "version 2");
    }
}

// A close hands a new file to the extension without waiting for the store:
// a store that fails leaves the file on the mount, readable, stores nothing
// in its place, and is tried again (here on the virtual clock) until the
// store takes it; fsync waits for the store and reports the failure.
TEST_F(HostTest, ANewFileWhoseFirstUploadFailsStaysAndIsTriedAgain) {
    OnVirtualClock virtualTime(host);
    orbisk::VirtualClock& clock = virtualTime.clock;
    mountWith(std::chrono::milliseconds(5000));
    const fs::path path = mnt / "bucket/docs/new.txt";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(fake->find(docs, "new.txt")) << "nothing is stored before the contents are whole";
    EXPECT_TRUE(list_dir(mnt / "bucket/docs").count("new.txt")) << "the file shows while it is written";
    ASSERT_EQ(::write(fd, "stored late", 11), 11);
    fake->failUploads = true;
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(fake->uploadCalls.load(), 1);
    EXPECT_FALSE(fake->find(docs, "new.txt")) << "no empty object stands for the file";
    EXPECT_EQ(read_file(path), "stored late") << "the file stays on the mount";
    EXPECT_TRUE(list_dir(mnt / "bucket/docs").count("new.txt"));

    fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(::fsync(fd), -1) << "fsync waits for the store";
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_FALSE(fake->find(docs, "new.txt"));

    fake->failUploads = false;
    auto stored = [&] {
        auto n = fake->find(docs, "new.txt");
        return n && n->second.data == "stored late";
    };
    for (int i = 0; i < 4 && !stored(); ++i) {
        clock.advance(std::chrono::milliseconds(30'000));
        wait_until(stored, std::chrono::seconds(2));
    }
    EXPECT_TRUE(stored()) << "the store was not tried again";
    EXPECT_EQ(read_file(path), "stored late");

    // A new file without contents (touch) is stored, empty.
    ASSERT_EQ(run_on_path({"touch", (mnt / "bucket/docs/empty").string()}), 0);
    ASSERT_TRUE(fake->find(docs, "empty"));
    EXPECT_EQ(fake->find(docs, "empty")->second.data, "");
}

// A new file's bytes handed over at its close may be taken by a link (as
// the extension takes them): writes and a truncating open before the store
// answered go to a copy of the file's own, so the store gets the bytes of
// the close and the next close hands over the new ones.
TEST_F(HostTest, ChangesWhileAHandedOverFileIsStoredLeaveTheHandedBytesAlone) {
    struct Case {
        std::string what;
        int flags;  // of the second open
        std::string write;
        std::string after;
    } cases[] = {
        {"a write", O_RDWR, "FIRST", "FIRST version"},
        {"a truncating open", O_RDWR | O_TRUNC, "cut", "cut"},
    };
    fake->linkCreates = true;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "lent-" + std::to_string(&c - cases) + ".txt";
        const fs::path path = mnt / "bucket/docs" / name;
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, "first version", 13), 13);
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        fd = ::open(path.c_str(), c.flags);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd, c.write.data(), c.write.size(), 0), static_cast<ssize_t>(c.write.size()));
        EXPECT_EQ(read_file(path), c.after) << "the mount shows the change at once";
        fake->answerCreates();
        auto stored = [&](const std::string& data) {
            return [&, data] {
                auto n = fake->find(docs, name);
                return n && n->second.data == data;
            };
        };
        EXPECT_TRUE(wait_until(stored("first version"), std::chrono::seconds(5)))
            << "the store got the bytes of the close";
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        EXPECT_TRUE(wait_until(stored(c.after), std::chrono::seconds(5))) << "the next close stores the change";
        EXPECT_EQ(read_file(path), c.after);
    }
}

// A new file's store is answered on another thread while programs go on
// with the file: a lookup or open that found it before the answer and ends
// after it must lead to the stored item, and a descriptor opened then
// keeps working once the name is removed. Several writers at once, each
// over its own name, so that answers land inside other requests.
TEST_F(HostTest, NewFilesStayReachableWhileTheirStoresAreAnswered) {
    constexpr int kWriters = 6, kRounds = 150;
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const fs::path path = mnt / "bucket/docs" / ("racer-" + std::to_string(w));
            auto fail = [&](int round, const char* what) {
                failures[w] = "round " + std::to_string(round) + ": " + what + ": " + std::strerror(errno);
            };
            for (int round = 0; round < kRounds && failures[w].empty(); ++round) {
                int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                if (fd < 0) return fail(round, "create");
                if (::write(fd, "stored", 6) != 6 || ::close(fd) != 0) return fail(round, "first close");
                fd = ::open(path.c_str(), O_RDWR);  // while the store is answered
                if (fd < 0) return fail(round, "open after the close");
                if (::unlink(path.c_str()) != 0) return fail(round, "unlink");
                struct stat st{};
                if (::pwrite(fd, "!", 1, 6) != 1) return fail(round, "write to the removed file");
                if (::fstat(fd, &st) != 0) return fail(round, "fstat of the removed file");
                if (st.st_size != 7) {
                    errno = 0;
                    return fail(round, "size of the removed file");
                }
                if (::close(fd) != 0) return fail(round, "close of the removed file");
            }
        });
    }
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
    for (int w = 0; w < kWriters; ++w)
        EXPECT_FALSE(fake->find(docs, "racer-" + std::to_string(w)).has_value()) << "writer " << w << "'s file stayed";
    EXPECT_TRUE(emptiedSoon(staging));
}

// A folder read while a new file's store is answered lists the file as it
// was when the listing was taken (not yet stored); the entries handed to the
// kernel afterwards must not take the stored file's inode back to that
// earlier state: its mode, times and opens keep working on the stored item.
// The same holds for a name replaced since the listing (a rename over it).
TEST_F(HostTest, AFolderReadAcrossAChangeLeavesEveryNameItsItem) {
    fake->linkCreates = true;
    const fs::path folder = mnt / "bucket/docs";
    const fs::path path = folder / "racing.txt";
    auto identifier = [](const fs::path& p) {
        char buf[256];
        const ssize_t n = ::getxattr(p.c_str(), "user.orbisk.identifier", buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    { std::ofstream(path, std::ios::binary) << "bytes"; }
    { std::ofstream(folder / "old.txt", std::ios::binary) << "old"; }
    { std::ofstream(folder / "over.txt", std::ios::binary) << "over"; }
    DIR* dir = ::opendir(folder.c_str());  // the listing holds the files as not yet stored
    ASSERT_NE(dir, nullptr) << std::strerror(errno);
    fake->answerCreates();
    std::string stored;
    ASSERT_TRUE(wait_until([&] {
        auto n = fake->find(docs, "racing.txt");
        return n && !(stored = n->first).empty() && identifier(path) == stored;
    }, std::chrono::seconds(5))) << "the host took the store's answer";
    ASSERT_TRUE(wait_until([&] { return fake->find(docs, "over.txt").has_value(); }, std::chrono::seconds(5)));
    ASSERT_EQ(::rename((folder / "over.txt").c_str(), (folder / "old.txt").c_str()), 0) << std::strerror(errno);
    while (::readdir(dir) != nullptr) {}
    ::closedir(dir);
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"racing.txt", "bytes"}, {"old.txt", "over"}}) {
        SCOPED_TRACE(name);
        const fs::path p = folder / name;
        auto n = fake->find(docs, name);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(identifier(p), n->first);
        EXPECT_EQ(::chmod(p.c_str(), 0755), 0) << std::strerror(errno);
        EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(bytes.size())), 0) << std::strerror(errno);
        int fd = ::open(p.c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(read_file(p), bytes);
    }
}

// A new file whose store still fails when the host stops keeps its bytes:
// they move to the kept folder under the file's name.
TEST_F(HostTest, ANewFileNotStoredWhenTheHostStopsKeepsItsBytes) {
    const fs::path path = mnt / "bucket/docs/unsent.txt";
    fake->failUploads = true;
    {
        std::ofstream out(path, std::ios::binary);
        out << "kept while the store fails";
    }
    EXPECT_GE(fake->uploadCalls.load(), 1);
    EXPECT_FALSE(fake->find(docs, "unsent.txt"));
    host->unmount();
    EXPECT_EQ(read_file(staging.parent_path() / "Not stored" / "unsent.txt"), "kept while the store fails");
}

// Runs a program without this process's file-size limit (which holds only
// for the host's own writes to its staging folder); its exit status.
int runWithoutSizeLimit(std::vector<std::string> argv) {
    std::string path = which(argv[0]);
    if (path.empty()) return -1;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    struct rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::execv(path.c_str(), args.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes to the staging folder that fail (here: past a file-size limit of
// the host's process, as a full disk would) keep the file from being
// uploaded: the old contents stay, and a new file goes again.
TEST_F(HostTest, AFileWhoseStagingFailedIsNeverUploaded) {
    auto src = dir.path() / "big.bin";
    const std::string payload(3 << 20, 'z');
    { std::ofstream(src, std::ios::binary) << payload; }
    struct sigaction ignore{}, oldAction{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const int overExisting = runWithoutSizeLimit({"cp", src.string(), (mnt / "bucket/docs/hello.txt").string()});
    const int asNew = runWithoutSizeLimit({"cp", src.string(), (mnt / "bucket/docs/new.bin").string()});
    const int grown = runWithoutSizeLimit({"truncate", "-s", "2M", (mnt / "bucket/docs/hello.txt").string()});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &oldAction, nullptr);

    EXPECT_NE(overExisting, 0);
    EXPECT_NE(asNew, 0);
    EXPECT_NE(grown, 0);
    const std::string kept = fake->find(docs, "hello.txt")->second.data;
    EXPECT_TRUE(kept == "hello, world\n") << "a cut copy of " << kept.size() << " bytes replaced the file";
    EXPECT_FALSE(fake->find(docs, "new.bin"));
    EXPECT_EQ(read_file(mnt / "bucket/docs/hello.txt"), "hello, world\n");
    EXPECT_TRUE(emptiedSoon(staging));
}

// Every entry the kernel was handed counts; its forget drops the node.
TEST_F(HostTest, NodesAreDroppedWhenTheKernelForgetsThem) {
    ASSERT_EQ(read_file(mnt / "bucket/docs/hello.txt"), "hello, world\n");
    const std::size_t before = host->nodeCount();
    const int n = 40;
    for (int i = 0; i < n; ++i) std::ofstream(mnt / "bucket/docs" / ("n" + std::to_string(i))) << i;
    ASSERT_EQ(run_on_path({"ls", "-l", (mnt / "bucket/docs").string()}), 0);
    EXPECT_GE(host->nodeCount(), before + n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(::unlink((mnt / "bucket/docs" / ("n" + std::to_string(i))).c_str()), 0);
    EXPECT_TRUE(wait_until([&] { return host->nodeCount() <= before; }, std::chrono::seconds(10)))
        << host->nodeCount() << " nodes, " << before << " before";
    EXPECT_EQ(read_file(mnt / "bucket/docs/hello.txt"), "hello, world\n") << "a node still looked up stays";
}

} // namespace
