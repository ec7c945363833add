// The state a mounted drive's engine leaves for `kvfs --status` and
// `kvfs --unmount`: the file written and read back whole, the lines shown
// per drive, and the search for the processes that hold a folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/mount_status.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

namespace {

using kvfs_status::DriveStatus;

DriveStatus mounted_at(const std::string& folder) {
    DriveStatus status;
    status.pid = 42;
    status.mounted = true;
    status.mount_path = folder;
    return status;
}

// A home of its own with the support folder the status files go in.
struct PrivateSupportFolder {
    orbisk_test::TempDir home;
    orbisk_test::SavedEnvironment saved{"HOME", "XDG_DATA_HOME"};
    PrivateSupportFolder() {
        ::setenv("HOME", home.str().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        std::filesystem::create_directories(home.path() / "data" / "Orbisk");
    }
};

TEST(MountStatus, TheLinesSayWhatAPersonNeeds) {
    DriveStatus few = mounted_at("/m");
    few.waiting = 2;
    few.names = {"/b/one.txt", "/b/two.txt"};
    DriveStatus many = mounted_at("/m");
    many.waiting = 9;
    many.names = {"/1", "/2", "/3", "/4", "/5"};
    DriveStatus failing = mounted_at("/m");
    failing.refused = {"/b/x"};
    failing.failure = "Cannot reach http://h: Couldn't connect to server";
    DriveStatus read_only = mounted_at("/m");
    read_only.read_only = true;
    DriveStatus left;
    left.waiting = 1;
    const struct {
        const char* what;
        std::optional<DriveStatus> status;
        bool running;
        std::string lines;
    } cases[] = {
        {"no file", std::nullopt, false, "W (w): not mounted\n"},
        {"up to date", mounted_at("/m"), true, "W (w): mounted at /m\n  Up to date\n"},
        {"a few waiting, named", few, true,
         "W (w): mounted at /m\n  2 changes wait for the store: /b/one.txt, /b/two.txt\n"},
        {"many waiting, counted", many, true, "W (w): mounted at /m\n  9 changes wait for the store\n"},
        {"refused and failing", failing, true,
         "W (w): mounted at /m\n  /b/x - not stored\n  Last failure: Cannot reach http://h: Couldn't connect to "
         "server\n"},
        {"read-only", read_only, true, "W (w): mounted at /m (read-only, from the cache)\n  Up to date\n"},
        {"an engine that was killed", mounted_at("/m"), false, "W (w): not mounted\n"},
        {"left for the next mount", left, false, "W (w): not mounted\n  1 change waits for the next mount\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvfs_status::describe("W", "w", c.status, c.running), c.lines) << c.what;
    }
    EXPECT_EQ(kvfs_status::summary(mounted_at("/m")), "Up to date");
    EXPECT_EQ(kvfs_status::summary(failing), "1 change was not stored; " + failing.failure);
}

TEST(MountStatus, TheFileIsReadBackWholeAndABrokenOneIsNone) {
    const PrivateSupportFolder home;

    EXPECT_FALSE(kvfs_status::read("w").has_value());
    DriveStatus written = mounted_at("/m 1");
    written.storing = true;
    written.waiting = 3;
    written.names = {"/a", "/b\nc"};
    written.refused = {"/r"};
    written.failure = "Cannot list /x on h: access denied";
    ASSERT_TRUE(kvfs_status::write("w", written));
    const auto back = kvfs_status::read("w");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->pid, 42);
    EXPECT_TRUE(back->mounted);
    EXPECT_TRUE(back->storing);
    EXPECT_EQ(back->mount_path, "/m 1");
    EXPECT_EQ(back->waiting, 3);
    EXPECT_EQ(back->names, written.names);
    EXPECT_EQ(back->refused, written.refused);
    EXPECT_EQ(back->failure, written.failure);

    for (const char* broken : {"", "{", "[1]", R"({"waiting": "three"})"}) {
        std::ofstream(kvfs_status::status_file("w"), std::ios::trunc) << broken;
        EXPECT_FALSE(kvfs_status::read("w").has_value()) << broken;
    }
}

// A writer that keeps what it wrote replaces the file only when the state
// changed or the file went: an idle drive does not rewrite it every second.
TEST(MountStatus, AnUnchangedStateLeavesTheFileAlone) {
    const PrivateSupportFolder home;
    const std::string file = kvfs_status::status_file("w");
    // Each write replaces the file by a rename: a new inode.
    const auto inode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };

    std::string last;
    DriveStatus status = mounted_at("/m");
    ASSERT_TRUE(kvfs_status::write("w", status, &last));
    const ino_t first = inode();
    ASSERT_NE(first, ino_t{0});
    ASSERT_TRUE(kvfs_status::write("w", status, &last));
    EXPECT_EQ(inode(), first) << "the same state was written again";

    status.waiting = 1;
    ASSERT_TRUE(kvfs_status::write("w", status, &last));
    const ino_t changed = inode();
    EXPECT_NE(changed, first);
    ASSERT_TRUE(kvfs_status::read("w").has_value());
    EXPECT_EQ(kvfs_status::read("w")->waiting, 1);

    std::filesystem::remove(file);
    ASSERT_TRUE(kvfs_status::write("w", status, &last));
    ASSERT_TRUE(kvfs_status::read("w").has_value()) << "a removed file is written again";
    EXPECT_EQ(kvfs_status::read("w")->waiting, 1);
}

// A full disk leaves the last status that was written whole: the drive still
// reads as mounted, and the new state is written once there is room.
TEST(MountStatus, AFullDiskLeavesTheLastWholeStatus) {
    const PrivateSupportFolder home;
    const std::string file = kvfs_status::status_file("w");
    std::string last;
    DriveStatus status = mounted_at("/m");
    ASSERT_TRUE(kvfs_status::write("w", status, &last));
    // The temporary file the writer fills leads to a device that is always full.
    std::filesystem::create_symlink("/dev/full", file + ".tmp");
    status.waiting = 2;
    EXPECT_FALSE(kvfs_status::write("w", status, &last));
    ASSERT_TRUE(kvfs_status::read("w").has_value());
    EXPECT_TRUE(kvfs_status::read("w")->mounted);
    EXPECT_EQ(kvfs_status::read("w")->waiting, 0);
    EXPECT_FALSE(std::filesystem::is_symlink(file)) << "the failed file took the status file's place";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file + ".tmp")));
    // Room again: the same state is written now.
    ASSERT_TRUE(kvfs_status::write("w", status, &last));
    EXPECT_EQ(kvfs_status::read("w")->waiting, 2);
}

TEST(MountStatus, HoldersAreTheProcessesInsideTheFolderOnly) {
    orbisk_test::TempDir dir;
    const std::filesystem::path inside = dir.path() / "folder";
    std::filesystem::create_directories(inside / "sub");
    std::filesystem::create_directories(dir.path() / "folder-other");
    // One child works in a subfolder, one beside the folder under a
    // similar name; only the first holds it.
    auto start_in = [](const std::filesystem::path& where) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::chdir(where.c_str()) != 0) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        return child;
    };
    const pid_t holder = start_in(inside / "sub");
    const pid_t beside = start_in(dir.path() / "folder-other");
    ASSERT_GT(holder, 0);
    ASSERT_GT(beside, 0);
    std::vector<kvfs_status::Holder> found;
    EXPECT_TRUE(orbisk_test::wait_until(
        [&] {
            found = kvfs_status::holders(inside.string());
            return found.size() == 1 && found[0].pid == holder;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(kvfs_status::holders((dir.path() / "nothing").string()).size(), 0u);
    for (pid_t child : {holder, beside}) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

} // namespace
