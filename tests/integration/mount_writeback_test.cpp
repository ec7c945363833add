// End to end through `kvfs --mount` on moto: what the write-back queue makes
// of moves and trees. A backup made by rename within the settle time, names
// swapped between files never read here, a tree copied in and the engine
// stopped right after "Up to date", and a second engine for the same drive.
// Every case checks the objects on the peer and, after a restart, through
// the mount.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "integration/moto_mount.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orbisk_test::moto_mount;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::wait_until;

class MountWriteback : public MotoMount {
protected:
    // The engine stopped as a user stops it, then started again.
    static void restart() {
        stop_engine(SIGTERM);
        ASSERT_EQ(start_engine(), "");
    }
    // Objects put on the peer, shown in the mount.
    static void seed(const std::map<std::string, std::string>& objects) {
        for (const auto& [key, bytes] : objects) ASSERT_TRUE(put_on_peer(key, bytes)) << key;
        for (const auto& [key, bytes] : objects) {
            ASSERT_TRUE(wait_until([&] { return fs::exists(in_bucket(key)); }, 30s)) << key;
        }
    }
};

// Moves of files whose bytes were never read here, and the files written
// where they were, all within the settle time: every object ends where the
// user put it, on the peer and through the mount after a restart.
TEST_F(MountWriteback, MovesWithinTheSettleTimeKeepEveryObject) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;                // on the peer
        std::vector<std::pair<std::string, std::string>> moves;  // mv from to
        std::map<std::string, std::string> written;               // written after the moves
        std::map<std::string, std::string> after;                 // expected on the peer
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {"backup by rename, then the file written again",
         {{"backup.txt", "version one"}},
         {{"backup.txt", "backup.txt~"}},
         {{"backup.txt", "version two"}},
         {{"backup.txt~", "version one"}, {"backup.txt", "version two"}},
         {}},
        {"a name taken by another moved file",
         {{"x.dat", "bytes of x"}, {"y.dat", "bytes of y"}},
         {{"x.dat", "x.dat.bak"}, {"y.dat", "x.dat"}},
         {},
         {{"x.dat.bak", "bytes of x"}, {"x.dat", "bytes of y"}},
         {"y.dat"}},
        {"names swapped through a third name",
         {{"s1.txt", "first"}, {"s2.txt", "second"}},
         {{"s1.txt", "swap.tmp"}, {"s2.txt", "s1.txt"}, {"swap.tmp", "s2.txt"}},
         {},
         {{"s1.txt", "second"}, {"s2.txt", "first"}},
         {"swap.tmp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.before);
        const size_t before = up_to_date_count();
        for (const auto& [from, to] : c.moves) fs::rename(in_bucket(from), in_bucket(to));
        for (const auto& [key, bytes] : c.written) write_file(in_bucket(key), bytes);
        // Readable at once, before any of it reached the store.
        for (const auto& [key, bytes] : c.after) EXPECT_EQ(read_file(in_bucket(key)), bytes) << key << " at once";
        ASSERT_TRUE(settled_after(before)) << read_file(log).size();
        for (const auto& [key, bytes] : c.after) EXPECT_EQ(on_peer(key).value_or("(none)"), bytes) << key;
        for (const std::string& key : c.gone) EXPECT_FALSE(on_peer(key)) << key;
        restart();
        for (const auto& [key, bytes] : c.after) EXPECT_EQ(read_file(in_bucket(key)), bytes) << key;
    }
}

// A tree copied in (cp -r) and its files written again one by one, then
// "Up to date", then SIGTERM at once: every file is on the peer by then.
// Then rm -rf of the tree.
TEST_F(MountWriteback, ATreeCopiedInIsStoredWhenUpToDateIsReported) {
    const fs::path source = home->path() / "tree";
    const std::map<std::string, std::string> files = {
        {"tree/a.txt", "alpha"},          {"tree/b.txt", "beta"},
        {"tree/sub/c.txt", "gamma"},      {"tree/sub/d.txt", "delta"},
        {"tree/sub/deeper/e.txt", "eps"}, {"tree/sub/deeper/f.txt", "phi"},
    };
    for (const auto& [key, bytes] : files) {
        fs::create_directories((home->path() / key).parent_path());
        write_file(home->path() / key, bytes);
    }
    size_t before = up_to_date_count();
    fs::copy(source, in_bucket("tree"), fs::copy_options::recursive);
    // A copy that takes a while (many or large files): the later files are
    // still settling when the first ones have been stored.
    for (const auto& [key, bytes] : files) {
        std::this_thread::sleep_for(700ms);
        write_file(in_bucket(key), bytes + " copied again");
    }
    ASSERT_TRUE(settled_after(before)) << read_file(log).size();
    // No waiting here: the line promises that the store has them.
    for (const auto& [key, bytes] : files) EXPECT_EQ(on_peer(key).value_or("(none)"), bytes + " copied again") << key;
    stop_engine(SIGTERM);
    for (const auto& [key, bytes] : files) EXPECT_EQ(on_peer(key).value_or("(none)"), bytes + " copied again") << key;
    ASSERT_EQ(start_engine(), "");
    for (const auto& [key, bytes] : files) EXPECT_EQ(read_file(in_bucket(key)), bytes + " copied again") << key;

    before = up_to_date_count();
    fs::remove_all(in_bucket("tree"));
    ASSERT_TRUE(settled_after(before)) << read_file(log).size();
    for (const auto& [key, bytes] : files) EXPECT_FALSE(on_peer(key)) << key;
}

// A second engine for a drive that is mounted stops with a message, mounts
// no second folder and leaves the first one serving.
TEST_F(MountWriteback, ASecondEngineForTheSameDriveIsRefused) {
    const size_t logged = read_file(log).size();
    orbisk_test::MountedEngine second(home->path(), kDrive, kName, log.string());
    ASSERT_EQ(second.spawn(kSecret), "");
    const std::optional<int> status = second.ended(30s);
    if (!status) second.stop(SIGKILL);
    const std::string second_folder = mnt.string() + " 1";
    if (::access(second_folder.c_str(), F_OK) != 0 && errno == ENOTCONN) { // left by a killed second engine
        orbisk_test::run_on_path({"fusermount3", "-u", "-z", second_folder});
    }
    ASSERT_TRUE(status) << "the second engine kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(read_file(log).substr(logged).find("already mounted"), std::string::npos);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(second_folder, ec));
    // The first engine still serves the drive.
    const size_t before = up_to_date_count();
    write_file(in_bucket("after-second.txt"), "still here");
    ASSERT_TRUE(settled_after(before));
    EXPECT_EQ(on_peer("after-second.txt").value_or("(none)"), "still here");
}

// A file whose name the store refuses (a newline in an S3 key) does not
// hold back the files after it: they are stored, the refused one is named,
// and "Up to date" waits, since that change did not reach the store.
TEST_F(MountWriteback, AFileTheStoreRefusesDoesNotHoldBackTheOthers) {
    const std::string refused = "a-refused\nname.txt";
    write_file(in_bucket(refused), "refused bytes");
    write_file(in_bucket("b-after.txt"), "passes");
    EXPECT_TRUE(wait_until([] { return on_peer("b-after.txt") == "passes"; }, 120s)) << read_file(log).size();
    EXPECT_TRUE(wait_until([] { return read_file(log).find("Could not store a-refused") != std::string::npos; }, 10s));
    // Removed, the refused file no longer holds "Up to date" back.
    const size_t before = up_to_date_count();
    fs::remove(in_bucket(refused));
    EXPECT_TRUE(settled_after(before));
}

} // namespace
