// End to end through `kvfs --mount` on moto: fsync of a file (fsync(2), and
// the `sync FILE` program after a plain `cp`) returns once the store holds
// the file's bytes, with no settle time, or fails with EIO when the store
// refuses them; a plain close leaves the file to the write-back queue.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "integration/moto_mount.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orbisk_test::moto_mount;
using orbisk_test::read_file;
using orbisk_test::wait_until;

class MountFsync : public MotoMount {
protected:
    // Writes bytes into a file of the mount and fsyncs it before the close;
    // what fsync returned (0, or errno).
    static int write_and_fsync(const fs::path& path, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return errno;
        int result = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
        if (result == 0 && ::fsync(fd) != 0) result = errno;
        ::close(fd);
        return result;
    }
};

// After fsync returns the peer has the bytes, checked at once (the settle
// alone would take three seconds): new files, a file written over a stored
// object, a file in new folders, and `cp` followed by `sync FILE`.
TEST_F(MountFsync, FsyncReturnsOnceTheStoreHasTheBytes) {
    ASSERT_TRUE(put_on_peer("fsync-over.txt", "the stored version"));
    ASSERT_TRUE(wait_until([] { return fs::exists(in_bucket("fsync-over.txt")); }, 30s));
    const fs::path source = home->path() / "fsync-source.bin";
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
    write_file(source, large);

    struct Case {
        const char* name;
        std::string key;
        std::string bytes;
        std::function<int(const fs::path&, const std::string&)> write;
    };
    const auto copyThenSync = [&](const fs::path& path, const std::string&) {
        if (orbisk_test::run_on_path({"cp", source.string(), path.string()}) != 0) return EIO;
        return orbisk_test::run_on_path({"sync", path.string()}) == 0 ? 0 : EIO;
    };
    const Case cases[] = {
        {"a new file", "fsync-new.txt", "written and synced", write_and_fsync},
        {"a file over a stored object", "fsync-over.txt", "the new version", write_and_fsync},
        {"a file in two new folders", "fsync-dir/sub/deep.txt", "deep bytes", write_and_fsync},
        {"an empty file", "fsync-empty.txt", "", write_and_fsync},
        {"cp, then sync FILE", "fsync-copied.bin", large, copyThenSync},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(in_bucket(c.key).parent_path());
        ASSERT_EQ(c.write(in_bucket(c.key), c.bytes), 0);
        // Compared without printing megabytes of bytes on a failure.
        const auto stored = on_peer(c.key);
        EXPECT_TRUE(stored && *stored == c.bytes)
            << (stored ? std::to_string(stored->size()) + " other bytes on the peer" : "not on the peer");
        EXPECT_TRUE(read_file(in_bucket(c.key)) == c.bytes);
    }

    // A plain close keeps the settle: the queue sends the file later.
    write_file(in_bucket("fsync-closed.txt"), "closed only");
    EXPECT_FALSE(on_peer("fsync-closed.txt"));
    EXPECT_TRUE(wait_until([] { return on_peer("fsync-closed.txt") == "closed only"; }, 60s));
}

// A file whose name the store refuses (moto takes no newline in a key):
// fsync fails with EIO instead of reporting bytes stored that are not.
TEST_F(MountFsync, FsyncFailsWhenTheStoreRefusesTheFile) {
    const std::string refused = "fsync-refused\nname.txt";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(write_and_fsync(in_bucket(refused), "refused bytes"), EIO);
    // A refusal ends the call; it does not wait through the queue's retries.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(on_peer(refused));
    // The change stays local and readable; removed, it holds nothing back.
    EXPECT_EQ(read_file(in_bucket(refused)), "refused bytes");
    const size_t before = up_to_date_count();
    fs::remove(in_bucket(refused));
    EXPECT_TRUE(settled_after(before));
}

} // namespace
