// Which processes a starting application may signal: only those running
// this very program.
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/Takeover.h"

extern char** environ;

TEST(Takeover, OnlyAProcessOfThisProgramCounts) {
    EXPECT_TRUE(orbisk::app::runsThisProgram(::getpid()));
    pid_t child = 0;
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    EXPECT_FALSE(orbisk::app::runsThisProgram(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(orbisk::app::runsThisProgram(child));  // gone
    EXPECT_FALSE(orbisk::app::runsThisProgram(-1));
}
