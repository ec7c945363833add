// The orbisk program offscreen in a temporary home: a second instance takes
// over (the first ends cleanly on its SIGTERM), and SIGTERM ends an instance
// with exit status 0.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/workspace/workspace.h"
#include "support/test_support.h"

// Drives real child processes from a single test and judges them by three things: their wait
// status, the workspace's list of running applications and their captured standard output. The
// test sets the home, runtime folder and Qt platform in its own environment, which each spawned
// child inherits, so those settings must come before the first start. Each wait is bounded, so a
// hung child fails the test instead of blocking it.
extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::string kProgram = orbisk_test::program_path("orbisk");

// Returns the child's pid, or 0 when the spawn fails, which callers catch with ASSERT_GT. Standard
// output goes to a file the test searches later; standard error is dropped.
pid_t start(const std::string& out) {
    posix_spawn_file_actions_t actions;
    orbisk_test::no_terminal_input(actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = kProgram;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool listed(pid_t pid) {
    for (const auto& app : orbisk::workspace::running_applications())
        if (app.pid == pid && app.program_id == "orbisk") return true;
    return false;
}

// Waits (bounded) for the process to end; its wait status, or -1.
int ended(pid_t pid, std::chrono::milliseconds limit) {
    // A timeout leaves -1, whose low seven bits are 0x7f and not 0, so WIFEXITED is false and the
    // caller's check fails. Success reaps the child, so call this once per pid.
    int status = -1;
    bool done = orbisk_test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    return done ? status : -1;
}

} // namespace

TEST(OrbiskProgram, SecondInstanceTakesOverAndSigtermEndsCleanly) {
    if (::access(kProgram.c_str(), X_OK) != 0) GTEST_SKIP() << "orbisk was not built (no Qt)";
    orbisk_test::TempDir home;
    const std::string runtime = home.str() + "/run";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("ORBISK_RUNTIME_DIR", (runtime + "/orbisk").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    const pid_t first = start(home.str() + "/first.txt");
    ASSERT_GT(first, 0);
    // The second instance starts only once the first is listed, so there is a running instance to
    // take over from.
    ASSERT_TRUE(orbisk_test::wait_until([&] { return listed(first); }, 20s));
    const pid_t second = start(home.str() + "/second.txt");
    ASSERT_GT(second, 0);
    const int firstStatus = ended(first, 30s);
    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
    ASSERT_TRUE(orbisk_test::wait_until([&] { return listed(second); }, 20s));
    // Being listed does not prove that launching has finished, so SIGTERM waits for this line in
    // the output.
    ASSERT_TRUE(orbisk_test::wait_until(
        [&] { return orbisk_test::read_file(home.path() / "second.txt").find("applicationDidFinishLaunching") != std::string::npos; },
        20s));
    ::kill(second, SIGTERM);
    const int secondStatus = ended(second, 30s);
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
    EXPECT_NE(orbisk_test::read_file(home.path() / "first.txt").find("applicationDidFinishLaunching"), std::string::npos);
    EXPECT_FALSE(listed(second));
}
