// Which processes a starting application may signal: only those running
// this very program, and of those only the ones started before it.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/shell/Takeover.h"
#include "platform/workspace/workspace.h"
#include "support/test_support.h"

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

const char* const kInstanceId = "takeover-test";

// A forked copy of this program that holds the instance lock of kInstanceId
// and then runs `body` (its exit status) or, without one, waits to be ended.
// Returns once the lock is held (0 when the child could not be made).
pid_t instance(std::function<int()> body = {}) {
    int ready[2];
    if (::pipe(ready) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        auto lock = orbisk::workspace::InstanceLock::acquire(kInstanceId);
        const char held = lock ? 'y' : 'n';
        if (::write(ready[1], &held, 1) != 1 || !lock) ::_exit(2);
        ::close(ready[1]);
        if (!body) {
            for (;;) ::pause();
        }
        ::_exit(body());
    }
    ::close(ready[1]);
    char held = 'n';
    const bool ok = child > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
    return ok ? child : 0;
}

class TakeoverOrder : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("ORBISK_RUNTIME_DIR")) saved_ = old;
        ::setenv("ORBISK_RUNTIME_DIR", runtime_.str().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("ORBISK_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("ORBISK_RUNTIME_DIR");
    }
    orbisk_test::TempDir runtime_;
    std::optional<std::string> saved_;
};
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

TEST(Takeover, StartOrderOfTwoProcesses) {
    const pid_t child = spawnSleep();
    ASSERT_GT(child, 0);
    struct Case {
        pid_t pid, than;
        bool before;
    };
    const std::vector<Case> cases{{::getpid(), child, true},
                                  {child, ::getpid(), false},
                                  {::getpid(), ::getpid(), false},
                                  {-1, ::getpid(), false}};
    for (const auto& c : cases) EXPECT_EQ(orbisk::app::startedBefore(c.pid, c.than), c.before) << c.pid << " " << c.than;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(orbisk::app::startedBefore(child, ::getpid()));  // gone
}

// Instances hold their lock from their start: the newer one ends the older,
// and the older one, still starting, leaves the newer alone.
TEST_F(TakeoverOrder, AnInstanceEndsOnlyThoseStartedBeforeIt) {
    const pid_t older = instance();
    ASSERT_GT(older, 0);
    const pid_t newer = instance([older] {
        const auto result = orbisk::app::takeOverOlderInstances(kInstanceId, std::chrono::seconds(10));
        return result.terminated == std::vector<pid_t>{older} && result.killed.empty() ? 0 : 1;
    });
    ASSERT_GT(newer, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(newer, &status, 0), newer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(::waitpid(older, &status, 0), older);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    auto mine = orbisk::workspace::InstanceLock::acquire(kInstanceId);
    ASSERT_TRUE(mine);
    const pid_t later = instance();
    ASSERT_GT(later, 0);
    const auto result = orbisk::app::takeOverOlderInstances(kInstanceId, std::chrono::seconds(10));
    EXPECT_TRUE(result.terminated.empty());
    EXPECT_TRUE(result.killed.empty());
    EXPECT_FALSE(orbisk::app::processEnded(later));
    ::kill(later, SIGKILL);
    ::waitpid(later, nullptr, 0);
}

// An instance a File Provider host started stands in for a missing
// application only: beside any other instance, older or newer, it signals
// nobody and yields, so a host's launch that crosses the user's own start
// never ends the instance the user started.
TEST_F(TakeoverOrder, AnInstanceTheHostStartedYieldsToAnyOther) {
    for (const bool otherFirst : {true, false}) {
        SCOPED_TRACE(otherFirst ? "the other took its lock first" : "the other took its lock after");
        pid_t other = 0;
        std::unique_ptr<orbisk::workspace::InstanceLock> mine;
        if (otherFirst) {
            other = instance();
            mine = orbisk::workspace::InstanceLock::acquire(kInstanceId);
        } else {
            mine = orbisk::workspace::InstanceLock::acquire(kInstanceId);
            other = instance();
        }
        ASSERT_GT(other, 0);
        ASSERT_TRUE(mine);
        const auto result = orbisk::app::takeOverOlderInstances(kInstanceId, std::chrono::seconds(10), true);
        EXPECT_TRUE(result.yielded);
        EXPECT_TRUE(result.terminated.empty());
        EXPECT_TRUE(result.killed.empty());
        EXPECT_FALSE(orbisk::app::processEnded(other));
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    }
    // Alone, it is the application and yields to nobody.
    auto mine = orbisk::workspace::InstanceLock::acquire(kInstanceId);
    ASSERT_TRUE(mine);
    EXPECT_FALSE(orbisk::app::takeOverOlderInstances(kInstanceId, std::chrono::seconds(10), true).yielded);
}
