// Names, times, modes and volume figures through the engine's own mounted
// mode (`kvfs --mount`) on S3 (moto) and SFTP (sshd): a name is its bytes
// (two Unicode spellings of one name are two items, on the store too), the
// link-document rule looks at a name's extension only, dates past 2038 keep
// their value, a name that is not UTF-8 is refused rather than changed, a
// name with a line break does not break the engine's status lines, listings
// carry "." and "..", new items take the creator's umask, the volume figures
// are the cache disk's, and the names the FUSE library gives to removed
// files that are still open never reach the store.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/mount_stores.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orbisk_test::mount_stores;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::wait_until;

// Writes `bytes` to `path` with open(2) and `mode`; 0 or the errno.
int create_file(const fs::path& path, const std::string& bytes, mode_t mode = 0666) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int error = n == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
    ::close(fd);
    return error;
}

// Every name readdir(3) answers for `folder`, "." and ".." included.
std::set<std::string> read_dir(const fs::path& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
    ::closedir(dir);
    return names;
}

class MountNames : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const std::string why = orbisk_test::fuse_unusable();
        if (!why.empty()) GTEST_SKIP() << why;
        if (GetParam() == "moto") {
            store_ = std::make_unique<MotoStore>("namesbucket");
        } else {
            store_ = std::make_unique<SftpStore>("mount-names");
        }
        if (!store_->skip().empty()) GTEST_SKIP() << store_->skip();
    }

    // The drive of this test, started; its folder in the mount.
    fs::path start(const std::string& what) {
        engine_ = new_drive(*store_, what + "-" + GetParam(), what + " " + GetParam());
        const std::string why = engine_->start();
        EXPECT_EQ(why, "");
        return engine_->folder();
    }

    std::unique_ptr<Store> store_;
    std::unique_ptr<MountedEngine> engine_;
};

// The two Unicode spellings of "café" (composed and decomposed) are two
// names: written through the mount they are two objects with their own
// bytes, and objects stored under both spellings read as themselves.
TEST_P(MountNames, TwoSpellingsOfANameAreTwoItems) {
    const std::string nfc = "caf\xc3\xa9.txt";
    const std::string nfd = "cafe\xcc\x81.txt";
    const std::string seededNfc = "seed-\xc3\xa9.txt";
    const std::string seededNfd = "seed-e\xcc\x81.txt";
    ASSERT_TRUE(store_->seed(seededNfc, "seeded composed"));
    ASSERT_TRUE(store_->seed(seededNfd, "seeded decomposed"));
    const fs::path folder = start("spellings");
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count(seededNfd) != 0; }, 30s)) << engine_->log();
    EXPECT_EQ(list_dir(folder).count(seededNfc), 1u);
    EXPECT_EQ(read_file(folder / seededNfc), "seeded composed");
    EXPECT_EQ(read_file(folder / seededNfd), "seeded decomposed");

    const size_t before = engine_->up_to_date_count();
    ASSERT_EQ(create_file(folder / nfc, "composed"), 0);
    ASSERT_EQ(create_file(folder / nfd, "decomposed"), 0);
    ASSERT_EQ(::mkdir((folder / ("dir-e\xcc\x81")).c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(create_file(folder / ("dir-e\xcc\x81") / "inner.txt", "inner"), 0);
    const std::set<std::string> listed = list_dir(folder);
    EXPECT_EQ(listed.count(nfc), 1u);
    EXPECT_EQ(listed.count(nfd), 1u);
    EXPECT_EQ(read_file(folder / nfc), "composed");
    EXPECT_EQ(read_file(folder / nfd), "decomposed");
    ASSERT_TRUE(engine_->settled_after(before)) << engine_->log();
    EXPECT_TRUE(wait_until([&] { return store_->fetch(nfc) == "composed"; }, 30s));
    EXPECT_TRUE(wait_until([&] { return store_->fetch(nfd) == "decomposed"; }, 30s));
    EXPECT_TRUE(wait_until([&] { return store_->fetch("dir-e\xcc\x81/inner.txt") == "inner"; }, 30s));
    EXPECT_FALSE(store_->fetch("dir-\xc3\xa9/inner.txt").has_value());
    EXPECT_EQ(store_->fetch(seededNfc), "seeded composed");
    EXPECT_EQ(store_->fetch(seededNfd), "seeded decomposed");
}

// Only a name that ends in ".url" or ".webloc" is a link document; names
// that merely contain those texts are ordinary files.
TEST_P(MountNames, TheLinkDocumentRuleLooksAtTheExtensionOnly) {
    struct Case {
        const char* name;
        int error; // of the creation
    };
    const Case cases[] = {{"my.urls.csv", 0},    {"x.url.txt", 0},  {"a.webloc.bak", 0},
                          {".url-notes.txt", 0}, {"page.url", EPERM}, {"place.webloc", EPERM}};
    const fs::path folder = start("links");
    const size_t before = engine_->up_to_date_count();
    for (const Case& c : cases) {
        EXPECT_EQ(create_file(folder / c.name, std::string("bytes of ") + c.name), c.error) << c.name;
    }
    ASSERT_TRUE(engine_->settled_after(before)) << engine_->log();
    for (const Case& c : cases) {
        if (c.error != 0) continue;
        EXPECT_TRUE(wait_until([&] { return store_->fetch(c.name) == std::string("bytes of ") + c.name; }, 30s))
            << c.name;
    }
}

// Modification times set through the mount keep their 64-bit value; SFTP
// (protocol version 3) keeps 32-bit unsigned times, so the store gets the
// nearest time it can hold, and that is what the mount shows after a restart.
TEST_P(MountNames, TimesPast2038KeepTheirValue) {
    struct Case {
        const char* name;
        int64_t set;
        int64_t onSftp; // what an SFTP server keeps
    };
    constexpr int64_t u32max = std::numeric_limits<uint32_t>::max();
    const Case cases[] = {
        {"t-2038-plus-one.txt", int64_t{1} << 31, int64_t{1} << 31},   // 2038-01-19 03:14:08
        {"t-2050.txt", 2'524'608'000, 2'524'608'000},                   // 2050-01-01
        {"t-2105.txt", 4'291'747'200, 4'291'747'200},                   // 2106-01-01
        {"t-2200.txt", 7'258'118'400, u32max},                          // 2200-01-01
        {"t-1969.txt", -86'400, 0},                                     // 1969-12-31
    };
    const fs::path folder = start("times");
    const size_t before = engine_->up_to_date_count();
    for (const Case& c : cases) {
        ASSERT_EQ(create_file(folder / c.name, c.name), 0) << c.name;
        const struct timespec times[2] = {{c.set, 0}, {c.set, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (folder / c.name).c_str(), times, 0), 0) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat((folder / c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec), c.set) << c.name;
    }
    ASSERT_TRUE(engine_->settled_after(before)) << engine_->log();
    if (GetParam() != "sftp") return; // S3 objects keep the time of their upload
    for (const Case& c : cases) {
        EXPECT_TRUE(wait_until([&] { return store_->stored_mtime(c.name) == c.onSftp; }, 30s))
            << c.name << ": " << store_->stored_mtime(c.name).value_or(-1);
    }
    engine_->stop(SIGTERM);
    ASSERT_EQ(engine_->start(), "");
    for (const Case& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat((folder / c.name).c_str(), &st), 0) << c.name;
        // The drive keeps the time as set; a listing of the store may
        // replace it with the store's own.
        const int64_t shown = st.st_mtim.tv_sec;
        EXPECT_TRUE(shown == c.set || shown == c.onSftp) << c.name << ": " << shown;
    }
}

// A name that is not UTF-8 is refused at every place a name comes in, and
// nothing reaches the store under a changed name; a name with a line break
// is stored, and the engine's status lines stay one line each.
TEST_P(MountNames, NamesThatAreNotUtf8AreRefusedAndLineBreaksDoNotSplitStatusLines) {
    const fs::path folder = start("bytes");
    const size_t before = engine_->up_to_date_count();
    const std::string bad = "bad\xff\xfe.bin";
    ASSERT_EQ(create_file(folder / "good.bin", "good"), 0);
    EXPECT_EQ(create_file(folder / bad, "bad"), EILSEQ);
    EXPECT_NE(::mkdir((folder / ("bad-dir\xc3")).c_str(), 0755), 0);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_NE(::rename((folder / "good.bin").c_str(), (folder / ("good\xed\xa0\x80.bin")).c_str()), 0);
    EXPECT_EQ(errno, EILSEQ);
    const std::string broken = "two\nlines.txt";
    ASSERT_EQ(create_file(folder / broken, "two lines"), 0);
    // The status line names the file whole, escaped.
    EXPECT_TRUE(wait_until(
        [&] { return engine_->log().find("KESTRUNE_STATUS:Uploading two\\nlines.txt (") != std::string::npos; }, 30s))
        << engine_->log();
    if (GetParam() == "moto") {
        // moto_server's router answers 404 to any key with a line break
        // (S3 itself takes one): the file is removed again so that the
        // queue can drain.
        ASSERT_EQ(::unlink((folder / broken).c_str()), 0);
    }
    ASSERT_TRUE(engine_->settled_after(before)) << engine_->log();
    EXPECT_TRUE(wait_until([&] { return store_->fetch("good.bin") == "good"; }, 30s));
    if (GetParam() != "moto") {
        EXPECT_TRUE(wait_until([&] { return store_->fetch(broken) == "two lines"; }, 30s));
    }
    for (const std::string& name : store_->names()) {
        EXPECT_EQ(name.rfind("bad", 0), std::string::npos) << name;
        EXPECT_EQ(name.find("\xef\xbf\xbd"), std::string::npos) << name; // U+FFFD
    }
    // No status line is cut in two.
    std::istringstream lines(engine_->log());
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("lines.txt (", 0), 0u) << line;
}

// `ls -la`, new files and folders under two umasks, and `df`.
TEST_P(MountNames, ListingsModesAndVolumeFigures) {
    const fs::path folder = start("modes");
    const std::set<std::string> names = read_dir(folder);
    EXPECT_EQ(names.count("."), 1u);
    EXPECT_EQ(names.count(".."), 1u);

    struct Case {
        const char* name;
        bool folder;
        mode_t umask;
        mode_t asked;
        mode_t expect;
    };
    const Case cases[] = {
        {"u022.txt", false, 022, 0666, 0644}, {"u077.txt", false, 077, 0666, 0600},
        {"x022.sh", false, 022, 0777, 0755},  {"d022", true, 022, 0777, 0755},
        {"d077", true, 077, 0777, 0700},
    };
    for (const Case& c : cases) {
        const mode_t previous = ::umask(c.umask);
        const int rc = c.folder ? ::mkdir((folder / c.name).c_str(), c.asked)
                                : create_file(folder / c.name, c.name, c.asked);
        ::umask(previous);
        ASSERT_EQ(rc, 0) << c.name << ": " << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::stat((folder / c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.expect) << c.name;
    }
    // A folder made with mode 0700 stays an ordinary folder: it can be
    // renamed and removed.
    ASSERT_EQ(::rename((folder / "d077").c_str(), (folder / "d077-moved").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::rmdir((folder / "d077-moved").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(read_dir(folder / "d022").count(".."), 1u);

    // df: the free space of the disk that holds the drive's cache.
    struct statvfs mounted {};
    struct statvfs cache {};
    ASSERT_EQ(::statvfs(folder.c_str(), &mounted), 0);
    ASSERT_EQ(::statvfs(test_home().path().c_str(), &cache), 0);
    const auto bytes = [](const struct statvfs& v, fsblkcnt_t blocks) {
        return static_cast<long double>(blocks) * static_cast<long double>(v.f_frsize);
    };
    EXPECT_EQ(bytes(mounted, mounted.f_blocks), bytes(cache, cache.f_blocks));
    EXPECT_NEAR(static_cast<double>(bytes(mounted, mounted.f_bavail)),
                static_cast<double>(bytes(cache, cache.f_bavail)), 512.0 * 1024 * 1024);
    EXPECT_LE(mounted.f_ffree, mounted.f_files);
    EXPECT_EQ(mounted.f_files, cache.f_files);
}

// A file removed or replaced while a program holds it open: the program
// still reads and writes it, and the store never sees the name the FUSE
// library hides it under until it is closed; the store ends with the file
// removed, or with the replacement.
TEST_P(MountNames, RemovedFilesThatAreStillOpenStayOffTheStore) {
    const fs::path folder = start("hidden");
    size_t before = engine_->up_to_date_count();
    ASSERT_EQ(create_file(folder / "open-then-removed.txt", "first"), 0);
    ASSERT_EQ(create_file(folder / "open-then-replaced.txt", "old bytes"), 0);
    ASSERT_EQ(create_file(folder / "replacement.txt", "new bytes"), 0);
    ASSERT_TRUE(engine_->settled_after(before)) << engine_->log();

    before = engine_->up_to_date_count();
    const int removed = ::open((folder / "open-then-removed.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(removed, 0) << std::strerror(errno);
    const int replaced = ::open((folder / "open-then-replaced.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(replaced, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink((folder / "open-then-removed.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rename((folder / "replacement.txt").c_str(), (folder / "open-then-replaced.txt").c_str()), 0);
    EXPECT_EQ(::pwrite(removed, "FIRST", 5, 0), 5);
    char buffer[16] = {};
    EXPECT_EQ(::pread(removed, buffer, sizeof buffer, 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "FIRST");
    EXPECT_EQ(::pread(replaced, buffer, sizeof buffer, 0), 9);
    EXPECT_EQ(std::string(buffer, 9), "old bytes");
    ::close(removed);
    ::close(replaced);
    ASSERT_TRUE(engine_->settled_after(before)) << engine_->log();
    EXPECT_TRUE(wait_until([&] { return !store_->fetch("open-then-removed.txt").has_value(); }, 30s));
    EXPECT_TRUE(wait_until([&] { return store_->fetch("open-then-replaced.txt") == "new bytes"; }, 30s));
    for (const std::string& name : store_->names()) EXPECT_NE(name.rfind(".fuse_hidden", 0), 0u) << name;
    EXPECT_FALSE(store_->fetch("replacement.txt").has_value());
}

// An object store can hold an object "dup" beside objects under "dup/": the
// folder keeps the name, the file shows as "dup (file)" and stays the object
// "dup" for reads, writes and removal.
class MountTwinsOnMoto : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = orbisk_test::fuse_unusable();
        if (!why.empty()) GTEST_SKIP() << why;
        store_ = std::make_unique<MotoStore>(bucket());
        if (!store_->skip().empty()) GTEST_SKIP() << store_->skip();
    }
    // A bucket of each test's own (each runs in a program of its own).
    static std::string bucket() {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return test.find("Follows") != std::string::npos ? "twins-follow" : "twins-mount";
    }
    fs::path start(const std::string& what) {
        engine_ = new_drive(*store_, what, what);
        EXPECT_EQ(engine_->start(), "");
        return engine_->folder();
    }
    static bool is_dir(const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static bool is_file(const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    std::unique_ptr<MotoStore> store_;
    std::unique_ptr<MountedEngine> engine_;
};

TEST_F(MountTwinsOnMoto, TheFolderKeepsTheNameAndTheFileIsItsObjectUnderItsMarkedName) {
    const std::string tooLong(250, 'l'); // its marked name would pass 255 bytes
    ASSERT_TRUE(store_->seed("dup", "the file"));
    ASSERT_TRUE(store_->seed("dup/inner.txt", "inner"));
    ASSERT_TRUE(store_->seed(tooLong, "long file"));
    ASSERT_TRUE(store_->seed(tooLong + "/in.txt", "in"));
    const fs::path folder = start("twins-mount");
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count("dup (file)") != 0; }, 30s)) << engine_->log();
    EXPECT_TRUE(is_dir(folder / "dup"));
    EXPECT_TRUE(is_file(folder / "dup (file)"));
    EXPECT_EQ(read_file(folder / "dup (file)"), "the file");
    EXPECT_EQ(read_file(folder / "dup" / "inner.txt"), "inner");
    // The long name's folder shows; its file stays on the store, unshown.
    EXPECT_TRUE(is_dir(folder / tooLong));
    EXPECT_EQ(read_file(folder / tooLong / "in.txt"), "in");
    for (const std::string& name : list_dir(folder)) EXPECT_FALSE(name.size() > 250 && name.rfind(tooLong, 0) == 0);
    EXPECT_NE(read_file(test_home().path() / "data" / "Orbisk" / "kvfs.log").find("Not shown"), std::string::npos);

    // New bytes for the marked file reach the object "dup", nothing else;
    // a file a user names like a marked name is an object of that name.
    size_t before = engine_->up_to_date_count();
    ASSERT_EQ(create_file(folder / "dup (file)", "new bytes"), 0);
    ASSERT_EQ(create_file(folder / "lit (file)", "literal"), 0);
    ASSERT_TRUE(engine_->settled_after(before)) << engine_->log();
    EXPECT_TRUE(wait_until([&] { return store_->fetch("dup") == "new bytes"; }, 30s));
    EXPECT_TRUE(wait_until([&] { return store_->fetch("lit (file)") == "literal"; }, 30s));
    EXPECT_EQ(store_->fetch("dup/inner.txt"), "inner");
    EXPECT_FALSE(store_->fetch("dup (file)").has_value());
    EXPECT_FALSE(store_->fetch("lit").has_value());
    EXPECT_EQ(store_->fetch(tooLong), "long file");

    // After a restart: the same two items, and writes still reach "dup".
    engine_->stop(SIGTERM);
    ASSERT_EQ(engine_->start(), "");
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count("dup (file)") != 0; }, 30s)) << engine_->log();
    EXPECT_EQ(read_file(folder / "dup (file)"), "new bytes");
    EXPECT_EQ(read_file(folder / "dup" / "inner.txt"), "inner");
    EXPECT_EQ(read_file(folder / "lit (file)"), "literal");
    before = engine_->up_to_date_count();
    ASSERT_EQ(create_file(folder / "dup (file)", "after restart"), 0);
    ASSERT_TRUE(engine_->settled_after(before)) << engine_->log();
    EXPECT_TRUE(wait_until([&] { return store_->fetch("dup") == "after restart"; }, 30s));

    // Removing the marked file removes the object "dup" only.
    before = engine_->up_to_date_count();
    ASSERT_EQ(::unlink((folder / "dup (file)").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(engine_->settled_after(before)) << engine_->log();
    EXPECT_TRUE(wait_until([&] { return !store_->fetch("dup").has_value(); }, 30s));
    EXPECT_EQ(store_->fetch("dup/inner.txt"), "inner");
    EXPECT_EQ(list_dir(folder).count("dup (file)"), 0u);
    EXPECT_TRUE(is_dir(folder / "dup"));
    EXPECT_EQ(read_file(folder / "dup" / "inner.txt"), "inner");
}

// The marked name lasts while the store holds both: once the folder goes,
// the file has its name back; once the object goes, the marked name goes.
TEST_F(MountTwinsOnMoto, TheMarkedNameFollowsTheStore) {
    ASSERT_TRUE(store_->seed("twin", "the file"));
    ASSERT_TRUE(store_->seed("twin/a.txt", "a"));
    const fs::path folder = start("twins-follow");
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count("twin (file)") != 0; }, 30s)) << engine_->log();

    ASSERT_TRUE(store_->remove("twin/a.txt"));
    EXPECT_TRUE(wait_until([&] { return list_dir(folder).count("twin (file)") == 0 && is_file(folder / "twin"); }, 30s))
        << engine_->log();
    EXPECT_EQ(read_file(folder / "twin"), "the file");

    ASSERT_TRUE(store_->seed("twin/b.txt", "b"));
    EXPECT_TRUE(wait_until([&] { return list_dir(folder).count("twin (file)") != 0 && is_dir(folder / "twin"); }, 30s))
        << engine_->log();
    EXPECT_EQ(read_file(folder / "twin (file)"), "the file");
    EXPECT_EQ(read_file(folder / "twin" / "b.txt"), "b");

    ASSERT_TRUE(store_->remove("twin"));
    EXPECT_TRUE(wait_until([&] { return list_dir(folder).count("twin (file)") == 0; }, 30s)) << engine_->log();
    // What the kernel holds of the name may lag the listing by a few seconds.
    EXPECT_TRUE(wait_until([&] { return is_dir(folder / "twin"); }, 15s)) << engine_->log();
    EXPECT_EQ(store_->fetch("twin/b.txt"), "b");
}

INSTANTIATE_TEST_SUITE_P(Stores, MountNames, ::testing::Values("moto", "sftp"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
