// Which processes a starting application may signal: only those running
// this very program.
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/Takeover.h"

extern char** environ;

namespace {
// A child that sleeps for 30 s (0 when it could not be started).
pid_t spawnSleep() {
    pid_t child = 0;
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    return ::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) == 0 ? child : 0;
}
} // namespace

TEST(Takeover, OnlyAProcessOfThisProgramCounts) {
    EXPECT_TRUE(orbisk::app::runsThisProgram(::getpid()));
    const pid_t child = spawnSleep();
    ASSERT_GT(child, 0);
    EXPECT_FALSE(orbisk::app::runsThisProgram(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(orbisk::app::runsThisProgram(child));  // gone
    EXPECT_FALSE(orbisk::app::runsThisProgram(-1));
}

// An instance counts as gone once it ended, also while its parent has not
// reaped it yet; a running process has not.
TEST(Takeover, AProcessHasEndedOnceGoneOrAZombie) {
    const pid_t child = spawnSleep();
    ASSERT_GT(child, 0);
    EXPECT_FALSE(orbisk::app::processEnded(child));
    ::kill(child, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    EXPECT_TRUE(orbisk::app::processEnded(child));
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(orbisk::app::processEnded(child));
    EXPECT_FALSE(orbisk::app::processEnded(::getpid()));
}
