// User defaults: typed reads, writes and removal, the file's mode and place,
// two processes writing at once, a writer killed mid-write, and a damaged
// file kept aside (with tests/unit/defaults_peer.cpp as the other process).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/defaults/defaults.h"
#include "support/test_support.h"

// Tests the user defaults file: typed lookups, when the file is rewritten, what happens to damaged
// contents, and several processes writing to one path. DefaultsTest gives each test a temporary
// folder and a Defaults object bound to a file in it that does not exist yet. The last two tests
// start a peer program on that same file through spawn_peer(), which passes on this process's
// environment, then wait for it to exit or kill it before they check the contents.
extern char** environ;

namespace {

using orbisk::defaults::Defaults;
using orbisk::defaults::Value;

std::string peer_path() { return std::string(ORBISK_BINARY_DIR) + "/tests/defaults_peer"; }

// posix_spawn() takes a null-terminated array of writable char pointers, so the arguments are
// copied and argv points into program and copy. Neither may change once the pointers are taken.
// Returns -1 when the start fails; otherwise the caller has to wait for the child.
pid_t spawn_peer(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = peer_path();
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Gives the child's exit code, or -1 if waiting fails or a signal ended it, so a crashed peer
// cannot pass for one that returned 0.
int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The members are built in the order they are declared, and each one needs the one before it, so
// they must not be rearranged.
class DefaultsTest : public ::testing::Test {
protected:
    orbisk_test::TempDir dir_;
    // The folder and file names match those of Defaults::standard_path(), which lets a test reach
    // this same file by pointing XDG_CONFIG_HOME at dir_. The first set() has to create the Orbisk
    // folder.
    std::filesystem::path file_ = dir_.path() / "Orbisk" / "defaults.json";
    Defaults defaults_{file_};
};

TEST_F(DefaultsTest, TypedReadsGiveNoneWhenMissingOrOfAnotherType) {
    EXPECT_FALSE(defaults_.string("name"));  // no file at all
    ASSERT_TRUE(defaults_.set("name", std::string("drive one")));
    ASSERT_TRUE(defaults_.set("flag", true));
    ASSERT_TRUE(defaults_.set("count", std::int64_t{-42}));
    ASSERT_TRUE(defaults_.set("ratio", 0.5));
    ASSERT_TRUE(defaults_.set("list", std::vector<std::string>{"a", "b"}));

    struct Case {
        const char* key;
        // One flag per typed reader, telling whether it should return a value for the key.
        bool string, boolean, integer, real, strings;
    };
    // Only "count" answers to two readers: the integer -42 can also be read as the real -42.0,
    // while the real 0.5 is not offered as an integer.
    const Case cases[] = {
        {"name", true, false, false, false, false},  {"flag", false, true, false, false, false},
        {"count", false, false, true, true, false},  {"ratio", false, false, false, true, false},
        {"list", false, false, false, false, true},  {"absent", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(defaults_.string(c.key).has_value(), c.string);
        EXPECT_EQ(defaults_.boolean(c.key).has_value(), c.boolean);
        EXPECT_EQ(defaults_.integer(c.key).has_value(), c.integer);
        EXPECT_EQ(defaults_.real(c.key).has_value(), c.real);
        EXPECT_EQ(defaults_.strings(c.key).has_value(), c.strings);
    }
    EXPECT_EQ(*defaults_.string("name"), "drive one");
    EXPECT_EQ(*defaults_.integer("count"), -42);
    EXPECT_EQ(*defaults_.real("count"), -42.0);
    EXPECT_EQ(*defaults_.strings("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(std::get<bool>(*defaults_.value("flag")), true);

    ASSERT_TRUE(defaults_.set("name", std::int64_t{7}));  // a key changes type
    EXPECT_FALSE(defaults_.string("name"));
    ASSERT_TRUE(defaults_.remove("name"));
    ASSERT_TRUE(defaults_.remove("name"));  // removing twice is fine
    EXPECT_FALSE(defaults_.value("name"));
    EXPECT_TRUE(defaults_.boolean("flag"));
}

TEST_F(DefaultsTest, FileIsPrivateAndStandardPathFollowsXdgConfigHome) {
    ASSERT_TRUE(defaults_.set("k", std::string("v")));
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(file_.string() + ".tmp"));

    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv() may invalidate the pointer from getenv(). After this,
    // old only tells whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir_.str().c_str(), 1);
    EXPECT_EQ(Defaults::standard_path(), file_);
    EXPECT_EQ(*Defaults::standard().string("k"), "v");
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);  // not absolute: ~/.config
    // Going up twice strips defaults.json and its Orbisk folder, which leaves the configuration
    // folder.
    EXPECT_EQ(Defaults::standard_path().parent_path().parent_path().filename(), ".config");
    // The environment belongs to the whole process, so the variable is put back, or removed if it
    // was not set before.
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(DefaultsTest, SettingAValueItAlreadyHasLeavesTheFileAlone) {
    ASSERT_TRUE(defaults_.set("k", std::string("v")));
    ASSERT_TRUE(defaults_.set("n", std::int64_t{3}));
    struct stat first {};
    ASSERT_EQ(::stat(file_.c_str(), &first), 0);
    // Unchanged values and removing a key that is not there write nothing
    // (a write replaces the file, so its inode would change).
    EXPECT_TRUE(defaults_.set("k", std::string("v")));
    EXPECT_TRUE(defaults_.set("n", std::int64_t{3}));
    EXPECT_TRUE(defaults_.remove("absent"));
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, first.st_ino);
    // A changed value is written.
    EXPECT_TRUE(defaults_.set("n", std::int64_t{4}));
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, first.st_ino);
    EXPECT_EQ(*defaults_.integer("n"), 4);
}

TEST_F(DefaultsTest, UnwritableFolderIsAnErrorAndTheOldValueStays) {
    ASSERT_TRUE(defaults_.set("k", std::string("old")));
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ::chmod(file_.parent_path().c_str(), 0500);
    // Replacing the file needs write permission on its folder, which mode 0500 takes away. The
    // folder becomes writable again before the last check, which also allows the temporary tree to
    // be removed.
    std::string error;
    EXPECT_FALSE(defaults_.set("k", std::string("new"), &error));
    EXPECT_FALSE(error.empty());
    ::chmod(file_.parent_path().c_str(), 0700);
    EXPECT_EQ(*defaults_.string("k"), "old");
}

TEST_F(DefaultsTest, DamagedFileIsKeptAsideOnceThenReplaced) {
    std::filesystem::create_directories(file_.parent_path());
    // The second round starts with the .damaged copy of the first still in place, so it also shows
    // that a newer damaged file replaces the older copy.
    for (const char* damaged : {"{\"k\": tru", "[1, 2]"}) {  // not JSON; JSON but not an object
        SCOPED_TRACE(damaged);
        { std::ofstream(file_) << damaged; }
        // Reading damaged contents gives no value; the file is set aside by the write that
        // follows.
        EXPECT_FALSE(defaults_.string("k"));
        ASSERT_TRUE(defaults_.set("k", std::string("v")));
        EXPECT_EQ(orbisk_test::read_file(file_.string() + ".damaged"), damaged);
        EXPECT_EQ(*defaults_.string("k"), "v");
        ASSERT_TRUE(defaults_.set("other", true));  // a good file is not moved again
        EXPECT_EQ(orbisk_test::read_file(file_.string() + ".damaged"), damaged);
        EXPECT_EQ(*defaults_.string("k"), "v");
    }
}

TEST_F(DefaultsTest, TwoProcessesSettingKeysAtOnceLoseNothing) {
    constexpr int kKeys = 60;
    // Each writer uses its own prefix, so no key is set twice and a missing one can only mean that
    // one process overwrote another's update. All three together store 180 keys.
    pid_t a = spawn_peer({file_.string(), "keys", "a", std::to_string(kKeys)});
    pid_t b = spawn_peer({file_.string(), "keys", "b", std::to_string(kKeys)});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // This loop runs while the peers are writing, so waiting for them has to come after it.
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(defaults_.set("c" + std::to_string(i), std::int64_t{i}));
    // The peers must have finished before the keys are read, and an exit code of 0 also means that
    // none of their set() calls failed.
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    for (const char* prefix : {"a", "b", "c"}) {
        for (int i = 0; i < kKeys; ++i) {
            auto v = defaults_.integer(prefix + std::to_string(i));
            ASSERT_TRUE(v) << prefix << i;
            EXPECT_EQ(*v, i);
        }
    }
}

TEST_F(DefaultsTest, WriterKilledMidWriteLeavesAWholeFile) {
    ASSERT_TRUE(defaults_.set("keep", std::string("me")));
    // Repeating the kill gives it several chances to land at different points of a write.
    for (int round = 0; round < 5; ++round) {
        // The name changes with each round, because a leftover file from the round before would
        // end the wait too early.
        std::string ready = dir_.str() + "/ready" + std::to_string(round);
        pid_t pid = spawn_peer({file_.string(), "churn", ready});
        ASSERT_GT(pid, 0);
        // The peer creates this file only after it has stored "big" and "round" once. Killing it
        // sooner could leave those keys absent and fail the checks below.
        ASSERT_TRUE(orbisk_test::wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; },
                                            std::chrono::seconds(20)));
        ::kill(pid, SIGKILL);
        // Waiting makes sure the killed peer is gone before the file is read. Its status is not
        // checked, since death by signal is expected.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Whatever moment the kill hit, the file parses and holds every key.
        EXPECT_EQ(*defaults_.string("keep"), "me");
        auto big = defaults_.string("big");
        ASSERT_TRUE(big);
        // The full 262144 characters must be there, so a value that was cut short would show.
        EXPECT_EQ(big->size(), 256u * 1024);
        EXPECT_TRUE(defaults_.integer("round"));
        // A damaged file would have been moved aside by a later write, so the absence of this copy
        // also covers the earlier rounds.
        EXPECT_FALSE(std::filesystem::exists(file_.string() + ".damaged"));
    }
    // A temporary file left by the killed writer does not stop the next one.
    EXPECT_TRUE(defaults_.set("after", true));
    EXPECT_EQ(*defaults_.boolean("after"), true);
}

} // namespace
