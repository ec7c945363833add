// Content changes through the engine's own mounted mode (`kvfs --mount`),
// made by real programs (sh, cp, truncate, python3) so that the kernel's own
// paths are taken (an overwrite is an open with O_TRUNC, not a truncate):
// overwrites, appends, writes into the middle and truncations of files that
// were read before and of files whose bytes never came here. Every case is
// checked through the mount at once, on the store once the engine reports
// "Up to date", and through the mount again after the engine restarted. The
// stores are S3 (moto) and SFTP (sshd). A drive whose cache lives on a full
// disk must refuse the write and leave the stored object as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "integration/mount_stores.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::wait_until;
using namespace orbisk_test::mount_stores;

std::string fuse_unusable() {
    const std::string why = orbisk_test::fuse_unusable();
    if (!why.empty()) return why;
    return orbisk_test::which("python3").empty() ? "python3 is not installed" : "";
}

int shell(const std::string& script, const fs::path& file, const std::string& arg = "") {
    return orbisk_test::run_program({"/bin/sh", "-c", script, "sh", file.string(), arg});
}

int python(const std::string& program, const fs::path& file) {
    return orbisk_test::run_on_path({"python3", "-c", program, file.string()});
}

std::string with(std::string text, size_t at, const std::string& piece) {
    if (text.size() < at + piece.size()) text.resize(at + piece.size(), '\0');
    return text.replace(at, piece.size(), piece);
}

std::string resized(std::string text, size_t size) {
    text.resize(size, '\0');
    return text;
}

struct Case {
    std::string name; // also the file's name
    std::string before;
    bool cached;      // read through the mount before the change
    std::function<int(const fs::path& file)> change;
    std::string after;
};

std::vector<Case> content_cases(const fs::path& scratch) {
    const std::string ten = orbisk_test::pattern_bytes(10'000, 21);
    const std::string thousand = orbisk_test::pattern_bytes(1'000, 22);
    const std::string large = orbisk_test::pattern_bytes(500'000, 23);
    const std::string hundred = orbisk_test::pattern_bytes(100, 24);
    const std::string copied = "copied in over a longer file";
    std::ofstream(scratch / "small") << copied;
    const std::string longer = orbisk_test::pattern_bytes(30'000, 25);
    std::ofstream(scratch / "longer", std::ios::binary) << longer;
    const std::string block(3'000, 'W');

    const auto printf_short = [](const fs::path& f) { return shell("printf short > \"$1\"", f); };
    const auto cp_small = [scratch](const fs::path& f) { return shell("cp \"$2\" \"$1\"", f, (scratch / "small").string()); };
    const auto py_wb_longer = [scratch](const fs::path& f) {
        return python("import sys\ndata = open('" + (scratch / "longer").string() +
                          "', 'rb').read()\nwith open(sys.argv[1], 'wb') as out: out.write(data)",
                      f);
    };
    const auto py_wb_short = [](const fs::path& f) {
        return python("import sys\nwith open(sys.argv[1], 'wb') as out: out.write(b'python')", f);
    };
    const auto append = [](const fs::path& f) { return shell("echo x >> \"$1\"", f); };
    const auto seek_write = [](const fs::path& f) {
        return python("import sys\nwith open(sys.argv[1], 'r+b') as f:\n f.seek(100000)\n f.write(b'W' * 3000)", f);
    };
    const auto pwrite50 = [](const fs::path& f) {
        return python("import os, sys\nfd = os.open(sys.argv[1], os.O_WRONLY)\nos.pwrite(fd, b'PW', 50)\nos.close(fd)",
                      f);
    };
    const auto truncate_to = [](off_t n) {
        return [n](const fs::path& f) { return shell("truncate -s \"$2\" \"$1\"", f, std::to_string(n)); };
    };

    std::vector<Case> cases;
    for (bool cached : {false, true}) {
        const std::string how = cached ? "-cached" : "-uncached";
        cases.push_back({"printf-shorter" + how, ten, cached, printf_short, "short"});
        cases.push_back({"cp-shorter" + how, ten, cached, cp_small, copied});
        cases.push_back({"python-wb-shorter" + how, ten, cached, py_wb_short, "python"});
        cases.push_back({"python-wb-longer" + how, ten, cached, py_wb_longer, longer});
        cases.push_back({"append" + how, thousand, cached, append, thousand + "x\n"});
        cases.push_back({"seek-write" + how, large, cached, seek_write, with(large, 100'000, block)});
        cases.push_back({"pwrite" + how, hundred, cached, pwrite50, with(hundred, 50, "PW")});
        cases.push_back({"truncate-smaller" + how, thousand, cached, truncate_to(300), thousand.substr(0, 300)});
        cases.push_back({"truncate-larger" + how, thousand, cached, truncate_to(1'500), resized(thousand, 1'500)});
        cases.push_back({"truncate-zero" + how, thousand, cached, truncate_to(0), ""});
    }
    return cases;
}

off_t size_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
}

class MountData : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const std::string why = fuse_unusable();
        if (!why.empty()) GTEST_SKIP() << why;
        if (GetParam() == "moto") {
            store_ = std::make_unique<MotoStore>("databucket");
        } else {
            store_ = std::make_unique<SftpStore>();
        }
        if (!store_->skip().empty()) GTEST_SKIP() << store_->skip();
    }

    std::unique_ptr<Store> store_;
};

TEST_P(MountData, ContentChangesReachTheStoreAndSurviveARestart) {
    orbisk_test::TempDir scratch;
    const std::vector<Case> cases = content_cases(scratch.path());
    for (const Case& c : cases) ASSERT_TRUE(store_->seed(c.name, c.before)) << c.name;

    auto mounted = new_drive(*store_, "data-" + GetParam(), "Data " + GetParam());
    MountedEngine& engine = *mounted;
    ASSERT_EQ(engine.start(), "");
    const fs::path folder = engine.folder();
    for (const Case& c : cases) {
        ASSERT_TRUE(wait_until([&] { return list_dir(folder).count(c.name) != 0; }, 30s)) << c.name;
        if (c.cached) {
            ASSERT_TRUE(read_file(folder / c.name) == c.before) << c.name;
        }
    }

    const size_t before = engine.up_to_date_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / c.name;
        EXPECT_EQ(c.change(file), 0);
        EXPECT_EQ(size_of(file), static_cast<off_t>(c.after.size()));
        EXPECT_TRUE(read_file(file) == c.after) << "through the mount: " << read_file(file).size() << " bytes";
    }
    ASSERT_TRUE(engine.settled_after(before)) << engine.log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(wait_until([&] { return store_->fetch(c.name) == c.after; }, 30s))
            << "on the store: " << store_->fetch(c.name).value_or("(none)").size() << " bytes, expected "
            << c.after.size();
        // The mount still answers the written file once it was stored.
        const fs::path file = folder / c.name;
        EXPECT_EQ(size_of(file), static_cast<off_t>(c.after.size()));
        EXPECT_TRUE(read_file(file) == c.after) << "after the upload: " << read_file(file).size() << " bytes";
    }

    engine.stop(SIGTERM);
    ASSERT_EQ(engine.start(), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / c.name;
        EXPECT_EQ(size_of(file), static_cast<off_t>(c.after.size()));
        EXPECT_TRUE(read_file(file) == c.after) << "after a restart: " << read_file(file).size() << " bytes";
    }
}

// `rsync -a` into the mount and back: the modes and times it set stay, also
// once listings of the store have come in and after a restart (the store
// keeps no modes and, on S3, times of its own only: the drive's database
// keeps what was set here). A time set with `touch -d` on an object that was
// never written here stays the same way.
TEST_P(MountData, RsyncKeepsTheModesAndTimesItSet) {
    if (orbisk_test::which("rsync").empty()) GTEST_SKIP() << "rsync is not installed";
    orbisk_test::TempDir scratch;
    const fs::path tree = scratch.path() / "tree";
    fs::create_directories(tree / "sub");
    struct Item {
        const char* path;
        mode_t mode;
        std::string bytes;
        time_t mtime;
    };
    const Item items[] = {{"private.txt", 0600, "kept to myself", 1'000'000'000},
                          {"run.sh", 0751, "#!/bin/sh\necho hi\n", 1'200'000'000},
                          {"sub/shared.txt", 0644, orbisk_test::pattern_bytes(70'000, 41), 1'300'000'000}};
    for (const Item& item : items) {
        std::ofstream(tree / item.path, std::ios::binary) << item.bytes;
        ::chmod((tree / item.path).c_str(), item.mode);
        const struct timespec times[2] = {{item.mtime, 0}, {item.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tree / item.path).c_str(), times, 0), 0);
    }
    constexpr time_t kTouched = 1'100'000'000;
    ASSERT_TRUE(store_->seed("tree/touched.txt", "stored elsewhere"));
    auto mounted = new_drive(*store_, "rsync-" + GetParam(), "Rsync " + GetParam());
    MountedEngine& engine = *mounted;
    ASSERT_EQ(engine.start(), "");
    const fs::path target = engine.folder() / "tree";
    ASSERT_TRUE(wait_until([&] { return list_dir(target).count("touched.txt") != 0; }, 30s));
    const size_t before = engine.up_to_date_count();
    ASSERT_EQ(orbisk_test::run_on_path({"rsync", "-a", tree.string() + "/", target.string() + "/"}), 0);
    ASSERT_EQ(orbisk_test::run_on_path({"touch", "-d", "@" + std::to_string(kTouched), (target / "touched.txt").string()}),
              0);
    ASSERT_TRUE(engine.settled_after(before)) << engine.log();
    const auto mtime_of = [](const fs::path& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
    };
    const auto check = [&](const std::string& when) {
        for (const Item& item : items) {
            SCOPED_TRACE(when + ": " + item.path);
            struct stat st {};
            ASSERT_EQ(::stat((target / item.path).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, item.mode);
            EXPECT_EQ(st.st_mtim.tv_sec, item.mtime);
            EXPECT_TRUE(read_file(target / item.path) == item.bytes);
        }
        EXPECT_EQ(mtime_of(target / "touched.txt"), kTouched) << when;
    };
    check("after the copy");
    for (const Item& item : items) {
        EXPECT_TRUE(wait_until([&] { return store_->fetch(std::string("tree/") + item.path) == item.bytes; }, 30s))
            << item.path;
    }
    // Objects another client adds come with the next listing of each
    // folder: once they show, the stored objects were listed again too.
    const auto listed_again = [&](const std::string& marker) {
        EXPECT_TRUE(store_->seed("tree/" + marker, "m"));
        EXPECT_TRUE(store_->seed("tree/sub/" + marker, "m"));
        EXPECT_TRUE(wait_until([&] { return list_dir(target).count(marker) != 0; }, 30s)) << marker;
        EXPECT_TRUE(wait_until([&] { return list_dir(target / "sub").count(marker) != 0; }, 30s)) << marker;
    };
    listed_again("marker-1");
    check("after a listing");
    engine.stop(SIGTERM);
    ASSERT_EQ(engine.start(), "");
    listed_again("marker-2");
    check("after a restart");
    // And back out: the copy has the modes and times again.
    const fs::path back = scratch.path() / "back";
    ASSERT_EQ(orbisk_test::run_on_path({"rsync", "-a", target.string() + "/", back.string() + "/"}), 0);
    for (const Item& item : items) {
        struct stat st {};
        ASSERT_EQ(::stat((back / item.path).c_str(), &st), 0) << item.path;
        EXPECT_EQ(st.st_mode & 07777, item.mode) << item.path;
        EXPECT_EQ(st.st_mtim.tv_sec, item.mtime) << item.path;
        EXPECT_TRUE(read_file(back / item.path) == item.bytes) << item.path;
    }
    // Another client's new object under a name with a kept time brings the
    // store's time back.
    ASSERT_TRUE(store_->seed("tree/private.txt", "replaced by another client"));
    EXPECT_TRUE(wait_until([&] { return !list_dir(target).empty() && mtime_of(target / "private.txt") != 1'000'000'000; },
                           30s));
    EXPECT_EQ(read_file(target / "private.txt"), "replaced by another client");
}

// A new file fsynced at once under the name an item just moved away from
// reaches the store after that move: the moved item keeps its own bytes.
// And a stored file never read here, removed while open, keeps every byte
// for its descriptor: it is read whole before its name goes.
TEST_P(MountData, AnFsyncedNewFileAtAMovedItemsOldNameLeavesTheMovedBytesAlone) {
    ASSERT_TRUE(store_->seed("moved.txt", "the moved item's bytes"));
    ASSERT_TRUE(store_->seed("unlinked.bin", std::string(300'000, 'u')));
    auto mounted = new_drive(*store_, "order-" + GetParam(), "Order " + GetParam());
    MountedEngine& engine = *mounted;
    ASSERT_EQ(engine.start(), "");
    const fs::path folder = engine.folder();
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count("unlinked.bin") != 0; }, 30s));

    const size_t before = engine.up_to_date_count();
    ASSERT_EQ(::rename((folder / "moved.txt").c_str(), (folder / "target.txt").c_str()), 0) << std::strerror(errno);
    const int fd = ::open((folder / "moved.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string fresh = "a new file under the old name";
    EXPECT_EQ(::write(fd, fresh.data(), fresh.size()), static_cast<ssize_t>(fresh.size()));
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    ::close(fd);

    const int open = ::open((folder / "unlinked.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(open, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink((folder / "unlinked.bin").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(open, "W", 1, 1000), 1) << std::strerror(errno);
    std::string back(300'000, '\0');
    EXPECT_EQ(::pread(open, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    std::string expected(300'000, 'u');
    expected[1000] = 'W';
    EXPECT_TRUE(back == expected) << "the removed file's descriptor reads what it wrote over the stored bytes";
    ::close(open);
    EXPECT_EQ(list_dir(folder).count("unlinked.bin"), 0u);

    ASSERT_TRUE(engine.settled_after(before)) << engine.log();
    EXPECT_TRUE(wait_until([&] { return store_->fetch("target.txt") == "the moved item's bytes"; }, 30s))
        << store_->fetch("target.txt").value_or("(none)");
    EXPECT_TRUE(wait_until([&] { return store_->fetch("moved.txt") == fresh; }, 30s));
    EXPECT_FALSE(store_->fetch("unlinked.bin").has_value());
    for (const std::string& name : store_->names()) EXPECT_NE(name.rfind(".fuse_hidden", 0), 0u) << name;
}

// Items moved on, replaced or removed before their change reached the
// store: the store ends as a local disk would, with no old object left
// behind under a name that is gone and none of the kept ones lost. Each
// case runs its steps at once, within the time a change settles.
TEST_P(MountData, ChangesUndoneBeforeTheyReachTheStoreLeaveNothingBehind) {
    struct Case {
        std::string what;
        std::map<std::string, std::string> seeded;
        std::function<void(const fs::path&)> steps;
        std::map<std::string, std::string> after; // every name of the case on the store
    };
    auto mv = [](const fs::path& d, const std::string& a, const std::string& b) {
        EXPECT_EQ(::rename((d / a).c_str(), (d / b).c_str()), 0) << a << " -> " << b << ": " << std::strerror(errno);
    };
    auto rm = [](const fs::path& d, const std::string& a) {
        EXPECT_EQ(::unlink((d / a).c_str()), 0) << a << ": " << std::strerror(errno);
    };
    auto put = [](const fs::path& d, const std::string& a, const std::string& bytes) {
        std::ofstream(d / a, std::ios::binary) << bytes;
    };
    const std::vector<Case> cases = {
        {"a new file moved over a removed name, then removed",
         {{"r1", "R"}},
         [&](const fs::path& d) {
             rm(d, "r1");
             put(d, "r1new", "N");
             mv(d, "r1new", "r1");
             rm(d, "r1");
         },
         {}},
        {"a file moved over a stored one, then moved on",
         {{"m2a", "A"}, {"m2b", "B"}},
         [&](const fs::path& d) {
             mv(d, "m2a", "m2b");
             mv(d, "m2b", "m2c");
         },
         {{"m2c", "A"}}},
        {"a moved file removed after a new file took its old name and moved away",
         {{"p3a", "A"}},
         [&](const fs::path& d) {
             mv(d, "p3a", "p3b");
             put(d, "p3a", "new");
             mv(d, "p3a", "p3z");
             rm(d, "p3b");
         },
         {{"p3z", "new"}}},
        {"a moved file replaced where it went by a new file",
         {{"q4a", "A"}, {"q4x", "X"}},
         [&](const fs::path& d) {
             mv(d, "q4a", "q4x");
             put(d, "q4y", "Y");
             mv(d, "q4y", "q4x");
         },
         {{"q4x", "Y"}}},
        {"a new file moved over a stored one and removed while open",
         {{"o5", "O"}},
         [&](const fs::path& d) {
             put(d, "o5new", "N");
             const int fd = ::open((d / "o5new").c_str(), O_RDWR | O_CLOEXEC);
             EXPECT_GE(fd, 0) << std::strerror(errno);
             mv(d, "o5new", "o5");
             rm(d, "o5");
             EXPECT_EQ(::pwrite(fd, "W", 1, 1), 1) << std::strerror(errno);
             ::close(fd);
         },
         {}},
    };
    for (const Case& c : cases)
        for (auto& [name, bytes] : c.seeded) ASSERT_TRUE(store_->seed(name, bytes)) << name;
    auto mounted = new_drive(*store_, "undone-" + GetParam(), "Undone " + GetParam());
    MountedEngine& engine = *mounted;
    ASSERT_EQ(engine.start(), "");
    const fs::path folder = engine.folder();
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count("q4x") != 0; }, 30s));

    const size_t before = engine.up_to_date_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.steps(folder);
    }
    ASSERT_TRUE(engine.settled_after(before)) << engine.log();
    auto caseNames = [](const Case& c, const std::set<std::string>& all) {
        std::set<std::string> mine;
        const std::string prefix = c.after.empty() ? c.seeded.begin()->first.substr(0, 2)
                                                   : c.after.begin()->first.substr(0, 2);
        for (const std::string& name : all)
            if (name.rfind(prefix, 0) == 0) mine.insert(name);
        return mine;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> want;
        for (auto& [name, bytes] : c.after) want.insert(name);
        std::set<std::string> onStore;
        wait_until([&] { return (onStore = caseNames(c, store_->names())) == want; }, 10s);
        EXPECT_EQ(onStore, want) << "on the store";
        for (auto& [name, bytes] : c.after) EXPECT_EQ(store_->fetch(name).value_or("(none)"), bytes) << name;
        EXPECT_EQ(caseNames(c, list_dir(folder)), want) << "through the mount";
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, MountData, ::testing::Values("moto", "sftp"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The drive's cache on a 20 MiB disk of its own; copies of 50 MiB over a
// stored object and to a new name cannot be staged: cp fails, and neither
// the stored object nor the store's listing changes.
TEST(MountDataFullCache, AWriteThatCannotBeStagedFailsAndNothingIsUploaded) {
    const std::string why = fuse_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "a small disk for the cache can only be mounted as root";
    MotoStore store("fullbucket");
    if (!store.skip().empty()) GTEST_SKIP() << store.skip();
    // The drive's folder (its database and cache files) is the small disk.
    const fs::path disk = test_home().path() / "data" / "Orbisk" / "s3-full-cache";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=20m") != 0) {
        GTEST_SKIP() << "no tmpfs for the cache: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};

    const std::string old = orbisk_test::pattern_bytes(1'000'000, 31);
    ASSERT_TRUE(store.seed("existing.bin", old));
    orbisk_test::TempDir scratch;
    const fs::path big = scratch.path() / "big.bin";
    std::ofstream(big, std::ios::binary) << orbisk_test::pattern_bytes(50u << 20, 32);

    auto mounted = new_drive(store, "full-cache", "Full Cache");
    MountedEngine& engine = *mounted;
    ASSERT_EQ(engine.start(), "");
    const fs::path folder = engine.folder();
    ASSERT_TRUE(wait_until([&] { return list_dir(folder).count("existing.bin") != 0; }, 30s));

    const size_t before = engine.up_to_date_count();
    for (const char* target : {"existing.bin", "new.bin"}) {
        SCOPED_TRACE(target);
        EXPECT_NE(orbisk_test::run_program({"/bin/cp", big.string(), (folder / target).string()}), 0)
            << "the copy did not fail";
    }
    // The file over which the copy failed reads as stored.
    EXPECT_EQ(size_of(folder / "existing.bin"), static_cast<off_t>(old.size()));
    EXPECT_TRUE(read_file(folder / "existing.bin") == old) << "the mount shows what the failed copy left";
    // The user removes what the failed copy left; a later change lets the
    // queue run; the failed copies stay off the store.
    std::error_code ec;
    fs::remove(folder / "new.bin", ec);
    std::ofstream(folder / "after.txt") << "written after the failed copies";
    ASSERT_TRUE(engine.settled_after(before)) << engine.log();
    EXPECT_TRUE(wait_until([&] { return store.fetch("after.txt").has_value(); }, 30s)) << engine.log();
    EXPECT_TRUE(store.fetch("existing.bin") == old) << "the stored object was replaced";
    EXPECT_FALSE(store.fetch("new.bin").has_value()) << "the failed copy reached the store";
}

} // namespace

// What an overwrite cut off on the SFTP server leaves ("<name>.<random>.orig",
// the old bytes kept aside) is never listed as the user's: a kept-aside file
// whose name is gone is put back under it; one beside its name stays on the
// server, unlisted, until that name is next stored whole.
TEST(MountSftpLeftovers, AnInterruptedOverwriteIsPutBackOrClearedNeverListed) {
    const std::string why = fuse_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    SftpStore store("mount-leftovers");
    if (!store.skip().empty()) GTEST_SKIP() << store.skip();
    ASSERT_TRUE(store.seed("gone.txt.0A1B2C3D4E.orig", "the only copy"));
    ASSERT_TRUE(store.seed("half.txt", "half writ"));
    ASSERT_TRUE(store.seed("half.txt.99887766AA.orig", "the old whole bytes"));
    ASSERT_TRUE(store.seed("notes.orig", "a user's own file"));
    auto mounted = new_drive(store, "leftovers", "Leftovers");
    MountedEngine& engine = *mounted;
    ASSERT_EQ(engine.start(), "");
    const fs::path folder = engine.folder();
    const std::set<std::string> shown{"gone.txt", "half.txt", "notes.orig"};
    ASSERT_TRUE(wait_until([&] { return list_dir(folder) == shown; }, 30s)) << "listed: " << list_dir(folder).size();
    EXPECT_EQ(read_file(folder / "gone.txt"), "the only copy");
    EXPECT_EQ(store.fetch("gone.txt"), "the only copy");
    EXPECT_EQ(store.fetch("half.txt.99887766AA.orig"), "the old whole bytes");

    const size_t before = engine.up_to_date_count();
    std::ofstream(folder / "half.txt", std::ios::binary | std::ios::trunc) << "written whole";
    ASSERT_TRUE(engine.settled_after(before)) << engine.log();
    EXPECT_TRUE(wait_until([&] { return store.fetch("half.txt") == "written whole"; }, 30s));
    EXPECT_EQ(store.names(), shown);
    engine.stop(SIGTERM);
    ASSERT_EQ(engine.start(), "");
    EXPECT_EQ(list_dir(folder), shown);
}
