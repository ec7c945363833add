// End to end: `kvfs --mount <id> --foreground` (the engine's own mounted
// mode, no --tarnwell) serving an S3 drive on moto_server in a temporary
// home, with its secret on standard input. Real system calls on the mount;
// every change is checked on the peer once the engine reports
// "KESTRUNE_STATUS:Up to date". Then crash tests: the engine killed before a
// new file settled, and in the middle of an upload; after a restart the
// object equals the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "integration/moto_mount.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::wait_until;
using namespace orbisk_test::moto_mount;

class MountOnMoto : public orbisk_test::moto_mount::MotoMount {
protected:
    // What a failed wait reports: how much the engine logged, and how much of
    // copied.bin the peer holds.
    static std::string progress() {
        const std::optional<std::string> copied = on_peer("copied.bin");
        return std::to_string(read_file(log).size()) + " peer:" + (copied ? std::to_string(copied->size()) : "none");
    }
};

TEST_F(MountOnMoto, EverydayCommandsReachThePeer) {
    ASSERT_TRUE(put_on_peer("seed.txt", "seeded bytes"));
    ASSERT_TRUE(put_on_peer("old.txt", "to be replaced"));
    // A new remote object shows once the folder is listed again.
    ASSERT_TRUE(wait_until([] { return list_dir(mnt / kBucket).count("seed.txt") != 0; }, 30s))
        << progress();
    struct stat st {};
    ASSERT_EQ(::stat(in_bucket("seed.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(in_bucket("seed.txt")), "seeded bytes"); // cat

    size_t before = up_to_date_count();
    const std::string payload = orbisk_test::pattern_bytes(300'000);
    write_file(in_bucket("copied.bin"), payload); // cp in
    fs::copy_file(in_bucket("seed.txt"), home->path() / "out.txt"); // cp out
    EXPECT_EQ(read_file(home->path() / "out.txt"), "seeded bytes");
    ASSERT_TRUE(settled_after(before)) << progress();
    ASSERT_TRUE(wait_until([&] { return on_peer("copied.bin") == payload; }, 10s)) << read_file(log);

    before = up_to_date_count();
    fs::rename(in_bucket("copied.bin"), in_bucket("moved.bin")); // mv
    fs::rename(in_bucket("seed.txt"), in_bucket("old.txt"));     // mv onto an existing file
    ASSERT_TRUE(settled_after(before)) << progress();
    EXPECT_TRUE(wait_until([&] { return on_peer("moved.bin") == payload && !on_peer("copied.bin"); }, 10s));
    EXPECT_TRUE(wait_until([&] { return on_peer("old.txt") == "seeded bytes" && !on_peer("seed.txt"); }, 10s));

    before = up_to_date_count();
    fs::remove(in_bucket("moved.bin")); // rm
    ASSERT_TRUE(fs::create_directory(in_bucket("dir"))); // mkdir
    write_file(in_bucket("dir") / "inner.txt", "inside");
    { std::ofstream touch(in_bucket("touched")); }      // touch
    write_file(in_bucket("cut.txt"), "0123456789");
    ASSERT_TRUE(settled_after(before)) << progress();
    EXPECT_TRUE(wait_until([&] { return !on_peer("moved.bin"); }, 10s));
    EXPECT_TRUE(wait_until([&] { return on_peer("dir/inner.txt") == "inside"; }, 10s));
    EXPECT_TRUE(wait_until([&] { return on_peer("touched") == ""; }, 10s));

    before = up_to_date_count();
    fs::resize_file(in_bucket("cut.txt"), 4); // truncate
    fs::permissions(in_bucket("cut.txt"), fs::perms::owner_read | fs::perms::owner_write); // chmod
    fs::remove(in_bucket("dir") / "inner.txt");
    ASSERT_TRUE(settled_after(before)) << progress();
    EXPECT_TRUE(wait_until([&] { return on_peer("cut.txt") == "0123"; }, 10s));
    EXPECT_TRUE(wait_until([&] { return !on_peer("dir/inner.txt"); }, 10s));
    EXPECT_TRUE(fs::remove(in_bucket("dir"))); // rmdir
    EXPECT_FALSE(fs::exists(in_bucket("dir")));

    // getfattr: the item's id under the user namespace.
    char value[256] = {};
    const ssize_t n = ::getxattr(in_bucket("cut.txt").c_str(), "user.com.kestrune.objectID", value, sizeof value);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(value, static_cast<size_t>(n)), "/" + kBucket + "/cut.txt");
    // Other namespaces are not supported (so `ls -l` stops asking for each
    // entry's label and ACL); a user name that is not there is absent.
    for (const char* foreign : {"security.capability", "security.selinux", "system.posix_acl_access"}) {
        EXPECT_EQ(::getxattr(in_bucket("cut.txt").c_str(), foreign, value, sizeof value), -1) << foreign;
        EXPECT_EQ(errno, EOPNOTSUPP) << foreign;
    }
    EXPECT_EQ(::getxattr(in_bucket("cut.txt").c_str(), "user.absent", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(MountOnMoto, NamesWithSpecialCharactersRoundTrip) {
    const std::vector<std::string> names = {"a:b.txt", "50%.txt", "a_b.txt", "Case.txt", "case.txt",
                                            "caf\xc3\xa9.txt"};
    size_t before = up_to_date_count();
    for (const std::string& name : names) write_file(in_bucket(name), "bytes of " + name);
    ASSERT_TRUE(settled_after(before)) << progress();
    for (const std::string& name : names) {
        EXPECT_TRUE(wait_until([&] { return on_peer(name) == "bytes of " + name; }, 10s)) << name;
    }
    // A name is its bytes: the NFD spelling of a stored NFC name is no item.
    EXPECT_FALSE(fs::exists(in_bucket("cafe\xcc\x81.txt")));
    // A remote name in NFD is listed as stored and can be read.
    ASSERT_TRUE(put_on_peer("nfd-e\xcc\x81.txt", "decomposed"));
    ASSERT_TRUE(wait_until([] { return list_dir(mnt / kBucket).count("nfd-e\xcc\x81.txt") != 0; }, 30s));
    EXPECT_EQ(read_file(in_bucket("nfd-e\xcc\x81.txt")), "decomposed");
    // Links into the host's file system are refused.
    EXPECT_NE(::symlink("x", in_bucket("l").c_str()), 0);
    EXPECT_EQ(errno, EPERM);
}

// Reading a large object through the mount: two readers at once, each from
// its own open, then a copy right after a full read, then a read from the
// middle; every byte as on the peer.
TEST_F(MountOnMoto, ConcurrentAndRepeatedReadsGiveTheObjectsBytes) {
    const std::string payload = orbisk_test::pattern_bytes(40u << 20, 11);
    ASSERT_TRUE(put_on_peer("read-twice.bin", payload));
    ASSERT_TRUE(wait_until([] { return list_dir(mnt / kBucket).count("read-twice.bin") != 0; }, 30s));
    const fs::path file = in_bucket("read-twice.bin");
    std::string first;
    std::string second;
    std::thread other([&] { second = read_file(file); });
    first = read_file(file);
    other.join();
    EXPECT_TRUE(first == payload) << "first reader: " << first.size() << " bytes";
    EXPECT_TRUE(second == payload) << "second reader: " << second.size() << " bytes";

    const fs::path copy = home->path() / "read-twice.copy";
    std::error_code ec;
    ASSERT_TRUE(fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec)) << ec.message();
    EXPECT_TRUE(read_file(copy) == payload);
    fs::remove(copy);

    std::ifstream in(file, std::ios::binary);
    in.seekg(25 << 20);
    std::string middle(1 << 20, '\0');
    in.read(middle.data(), static_cast<std::streamsize>(middle.size()));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(middle.size()));
    EXPECT_TRUE(middle == payload.substr(25u << 20, middle.size()));
}

// A fresh object read from its middle first (far past anything cached), then
// whole: the uncached middle read and the cache that follows agree.
TEST_F(MountOnMoto, AReadFromTheMiddleThenAWholeReadAgree) {
    const std::string payload = orbisk_test::pattern_bytes(48u << 20, 12);
    ASSERT_TRUE(put_on_peer("middle-first.bin", payload));
    ASSERT_TRUE(wait_until([] { return list_dir(mnt / kBucket).count("middle-first.bin") != 0; }, 30s));
    const fs::path file = in_bucket("middle-first.bin");
    {
        std::ifstream in(file, std::ios::binary);
        in.seekg(40 << 20);
        std::string middle(1 << 20, '\0');
        in.read(middle.data(), static_cast<std::streamsize>(middle.size()));
        EXPECT_TRUE(middle == payload.substr(40u << 20, middle.size()));
    }
    EXPECT_TRUE(read_file(file) == payload);
}

// Reads that bypass the kernel's page cache (O_DIRECT), so that each one
// reaches the engine: at the edges of the cached bytes (across a fetched
// piece's end, across and past the end of the object) and of a file written
// here that has not settled yet. The cached bytes go to the kernel by
// descriptor, and a short count at the end of the cache file must stay short.
TEST_F(MountOnMoto, ReadsAtTheEdgesOfTheCachedBytes) {
    const size_t size = (5u << 20) + 777;
    const std::string payload = orbisk_test::pattern_bytes(size, 13);
    ASSERT_TRUE(put_on_peer("edges.bin", payload));
    ASSERT_TRUE(wait_until([] { return list_dir(mnt / kBucket).count("edges.bin") != 0; }, 30s));
    const std::string local = "written locally, not yet settled";
    {
        std::ofstream out(in_bucket("edges-local.txt"), std::ios::binary);
        out << local;
    }
    struct Case {
        const char* name;
        const char* file;
        off_t offset;
        size_t length;
        std::string expect;
    };
    const Case cases[] = {
        {"start", "edges.bin", 0, 4096, payload.substr(0, 4096)},
        {"across a piece's end", "edges.bin", (4 << 20) - 100, 300, payload.substr((4u << 20) - 100, 300)},
        {"across the end", "edges.bin", static_cast<off_t>(size) - 500, 4096, payload.substr(size - 500)},
        {"past the end", "edges.bin", static_cast<off_t>(size) + 10, 4096, ""},
        {"inside again", "edges.bin", 12345, 70'000, payload.substr(12345, 70'000)},
        {"written here", "edges-local.txt", 8, 4096, local.substr(8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open(in_bucket(c.file).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string got(c.length, '\0');
        const ssize_t n = ::pread(fd, got.data(), got.size(), c.offset);
        ::close(fd);
        ASSERT_GE(n, 0) << std::strerror(errno);
        got.resize(static_cast<size_t>(n));
        EXPECT_TRUE(got == c.expect) << n << " bytes, expected " << c.expect.size();
    }
}

// `ls -l` while a program writes a file it keeps open: the listing must not
// take the file back to what was last stored (an empty file), neither for
// the writer's next appends nor for what is sent once it closes.
TEST_F(MountOnMoto, AListingWhileAFileIsWrittenKeepsWhatWasWritten) {
    const std::string first = orbisk_test::pattern_bytes(200'000);
    const std::string second = "appended after the listing";
    const size_t before = up_to_date_count();
    const int fd = ::open(in_bucket("growing.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    const auto names = list_dir(mnt / kBucket); // ls -l
    EXPECT_EQ(names.count("growing.log"), 1u);
    for (const std::string& name : names) {
        struct stat st {};
        ::lstat((mnt / kBucket / name).c_str(), &st);
    }
    struct stat listed {};
    ASSERT_EQ(::stat(in_bucket("growing.log").c_str(), &listed), 0);
    EXPECT_EQ(listed.st_size, static_cast<off_t>(first.size()));
    ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(read_file(in_bucket("growing.log")), first + second);
    ASSERT_TRUE(settled_after(before)) << read_file(log).size();
    EXPECT_TRUE(wait_until([&] { return on_peer("growing.log") == first + second; }, 10s))
        << "on the peer: " << on_peer("growing.log").value_or("(none)").size() << " bytes";
}

TEST_F(MountOnMoto, AKilledEngineFinishesItsWritesAfterARestart) {
    struct Case {
        const char* name;
        size_t bytes;
        bool midUpload; // killed once the upload has begun, else before the file settled
    };
    for (const Case& c : {Case{"before the settle", 4096, false}, Case{"in the middle of an upload", 64u << 20, true}}) {
        const std::string key = std::string("crash-") + (c.midUpload ? "upload" : "settle") + ".bin";
        const std::string payload = orbisk_test::pattern_bytes(c.bytes, c.midUpload ? 7 : 3);
        write_file(in_bucket(key), payload);
        if (c.midUpload) {
            ASSERT_TRUE(wait_until(
                [&] { return read_file(log).find("KESTRUNE_STATUS:Uploading " + key) != std::string::npos; }, 30s))
                << c.name;
        }
        stop_engine(SIGKILL);
        EXPECT_FALSE(on_peer(key) == payload) << c.name << ": the object was complete before the kill";
        const size_t before = up_to_date_count();
        ASSERT_EQ(start_engine(), "") << c.name;
        ASSERT_TRUE(settled_after(before)) << c.name << progress();
        EXPECT_TRUE(wait_until([&] { return on_peer(key) == payload; }, 30s)) << c.name;
        EXPECT_EQ(read_file(in_bucket(key)), payload) << c.name;
    }
}

// An engine left alone sleeps until something happens: each stop signal,
// and an unmount from outside, still ends it cleanly and at once (status 0,
// nothing left mounted), and it mounts again afterwards.
TEST_F(MountOnMoto, AnIdleEngineEndsOnEachStopSignalAndOnAnUnmountFromOutside) {
    struct Case {
        const char* name;
        int signal; // 0: unmounted with fusermount3 -u
    };
    for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"SIGHUP", SIGHUP},
                          Case{"fusermount3 -u", 0}}) {
        ASSERT_TRUE(engine->mounted()) << c.name;
        if (c.signal != 0) {
            engine->signal(c.signal);
        } else {
            ASSERT_EQ(orbisk_test::run_on_path({"fusermount3", "-u", mnt.string()}), 0) << c.name;
        }
        const std::optional<int> status = engine->ended(30s);
        ASSERT_TRUE(status.has_value()) << c.name << ": the engine did not end; log:\n" << read_file(log);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.name << ": status " << *status;
        EXPECT_FALSE(engine->mounted()) << c.name;
        ASSERT_EQ(start_engine(), "") << c.name;
    }
}

} // namespace

// S3 cannot rename a folder as a whole: rename(2) of one answers EXDEV at
// once, so `mv` copies and deletes, for a folder made through the mount and
// for one that is only the prefix of its keys (no marker object). Nothing
// vanishes from view and nothing is left for the queue to try for ever.
TEST_F(MountOnMoto, AFolderRenameIsRefusedAsAcrossDevicesAndMvCopiesIt) {
    ASSERT_TRUE(put_on_peer("flatdir/a.txt", "flat a"));
    ASSERT_TRUE(put_on_peer("flatdir/deeper/b.txt", "flat b"));
    ASSERT_TRUE(wait_until([] { return list_dir(mnt / kBucket).count("flatdir") != 0; }, 30s));
    size_t before = up_to_date_count();
    ASSERT_TRUE(fs::create_directory(in_bucket("made")));
    write_file(in_bucket("made") / "c.txt", "made c");
    ASSERT_TRUE(settled_after(before)) << read_file(log);
    ASSERT_TRUE(wait_until([] { return on_peer("made/c.txt") == "made c"; }, 10s));

    for (const char* folder : {"made", "flatdir"}) {
        SCOPED_TRACE(folder);
        errno = 0;
        EXPECT_EQ(::rename(in_bucket(folder).c_str(), in_bucket(std::string(folder) + "-renamed").c_str()), -1);
        EXPECT_EQ(errno, EXDEV);
        EXPECT_TRUE(fs::exists(in_bucket(folder)));
    }
    // An empty folder that never reached the store moves as a name only.
    ASSERT_TRUE(fs::create_directory(in_bucket("fresh")));
    EXPECT_EQ(::rename(in_bucket("fresh").c_str(), in_bucket("fresh2").c_str()), 0) << std::strerror(errno);

    before = up_to_date_count();
    ASSERT_EQ(orbisk_test::run_on_path({"mv", in_bucket("flatdir").string(), in_bucket("f2").string()}), 0);
    ASSERT_EQ(orbisk_test::run_on_path({"mv", in_bucket("made").string(), in_bucket("made2").string()}), 0);
    EXPECT_EQ(read_file(in_bucket("f2") / "a.txt"), "flat a");
    EXPECT_EQ(read_file(in_bucket("f2") / "deeper" / "b.txt"), "flat b");
    EXPECT_EQ(read_file(in_bucket("made2") / "c.txt"), "made c");
    EXPECT_FALSE(fs::exists(in_bucket("flatdir")));
    ASSERT_TRUE(settled_after(before)) << read_file(log);
    EXPECT_TRUE(wait_until([] { return on_peer("f2/a.txt") == "flat a" && on_peer("f2/deeper/b.txt") == "flat b"; },
                           10s));
    EXPECT_TRUE(wait_until([] { return on_peer("made2/c.txt") == "made c"; }, 10s));
    EXPECT_TRUE(wait_until([] { return !on_peer("flatdir/a.txt") && !on_peer("made/c.txt"); }, 10s));
    EXPECT_EQ(read_file(log).find("Could not store"), std::string::npos);
}

// Another client replaces an object while a local change of it is still
// settling: the local change is stored under the name, the other client's
// version beside it under a conflicted-copy name, and the status says so.
TEST_F(MountOnMoto, AnObjectReplacedElsewhereWhileALocalChangeWaitsIsKeptAsAConflictedCopy) {
    ASSERT_TRUE(put_on_peer("clash/report.txt", "first version"));
    const fs::path folder = in_bucket("clash");
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count("report.txt") != 0; }, 30s));
    const size_t before = up_to_date_count();
    const int fd = ::open((folder / "report.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string local = "the local version";
    // Writing again keeps the change settling until the other client's
    // version was listed (a new object of the folder shows with it).
    const auto keep_writing = [&] { return ::pwrite(fd, local.data(), local.size(), 0) == ssize_t(local.size()); };
    ASSERT_TRUE(keep_writing());
    ASSERT_TRUE(put_on_peer("clash/report.txt", "another client's version"));
    ASSERT_TRUE(put_on_peer("clash/marker.txt", "m"));
    ASSERT_TRUE(wait_until([&] { return keep_writing() && list_dir(folder).count("marker.txt") != 0; }, 30s));
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(settled_after(before)) << read_file(log);

    char day[16] = {};
    const std::time_t now = std::time(nullptr);
    struct tm today {};
    ::localtime_r(&now, &today);
    std::strftime(day, sizeof day, "%Y-%m-%d", &today);
    const std::string aside = std::string("report.txt (conflicted copy ") + day + ").txt";
    EXPECT_TRUE(wait_until([&] { return on_peer("clash/report.txt") == local; }, 10s));
    EXPECT_TRUE(wait_until([&] { return on_peer("clash/" + aside) == "another client's version"; }, 10s));
    EXPECT_TRUE(wait_until([&] { return list_dir(folder).count(aside) != 0; }, 30s));
    EXPECT_EQ(read_file(folder / aside), "another client's version");
    EXPECT_EQ(read_file(folder / "report.txt"), local);
    EXPECT_NE(read_file(log).find("KESTRUNE_BACKGROUND_MESSAGE:/" + kBucket + "/clash/report.txt - changed on the store "
                                  "too, its version kept as " + aside),
              std::string::npos)
        << read_file(log);
}
