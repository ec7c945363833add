// Workspace: instance locks and the list of running applications, the
// application launcher, open and reveal, with tests/unit/workspace_peer.cpp
// standing in for the application, xdg-open and gdbus.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock/clock.h"
#include "platform/workspace/workspace.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
namespace workspace = orbisk::workspace;

namespace {

class WorkspaceTest : public ::testing::Test {
protected:
    // The application, xdg-open and gdbus all lead to the same binary, which tells its role from
    // its arguments. Started programs inherit these variables, so the log and stop paths must be
    // set before anything is launched.
    void SetUp() override {
        peer_ = std::string(ORBISK_BINARY_DIR) + "/tests/workspace_peer";
        log_ = dir_.str() + "/peer.log";
        stop_ = dir_.str() + "/stop";
        ::setenv("ORBISK_RUNTIME_DIR", (dir_.str() + "/rt").c_str(), 1);
        ::setenv("ORBISK_APPLICATION_PATH", peer_.c_str(), 1);
        ::setenv("ORBISK_XDG_OPEN", peer_.c_str(), 1);
        ::setenv("ORBISK_GDBUS", peer_.c_str(), 1);
        ::setenv("WORKSPACE_PEER_LOG", log_.c_str(), 1);
        ::setenv("WORKSPACE_PEER_STOP", stop_.c_str(), 1);
    }
    void TearDown() override {
        std::ofstream(stop_.c_str()) << "stop";
        // Let stand-ins that are still up see the stop file before the folder goes.
        for (int i = 0; i < 300 && workspace::is_running(workspace::kApplicationId); ++i) std::this_thread::sleep_for(10ms);
        // The two exit-status variables are cleared here too, so a test that leaves early on a
        // failed ASSERT cannot pass its status on to the next one.
        for (const char* v : {"ORBISK_RUNTIME_DIR", "ORBISK_APPLICATION_PATH", "ORBISK_XDG_OPEN", "ORBISK_GDBUS",
                              "WORKSPACE_PEER_LOG", "WORKSPACE_PEER_STOP", "WORKSPACE_PEER_GDBUS_EXIT",
                              "WORKSPACE_PEER_OPEN_EXIT"}) {
            ::unsetenv(v);
        }
    }

    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Waits (real time, bounded) until the log has `count` lines starting with `part`.
    std::vector<std::string> wait_for(const std::string& part, std::size_t count) {
        // Gives up after 500 rounds of 10 ms, about 5 seconds, and returns what it has. Callers
        // therefore check the size before they index. With a count of 0 the first read is enough
        // and nothing is waited for.
        std::vector<std::string> hits;
        for (int i = 0; i < 500; ++i) {
            // The whole log is read again in each round, so earlier hits would be counted twice
            // without this.
            hits.clear();
            for (auto& l : log_lines()) {
                // The added space makes the part name match whole: "app" must not pick up the
                // "app-nolock" lines.
                if (l.rfind(part + " ", 0) == 0) hits.push_back(l);
            }
            if (hits.size() >= count) break;
            std::this_thread::sleep_for(10ms);
        }
        return hits;
    }
    // Polls for up to about 5 seconds, since a started program needs time to take its lock and a
    // stopped one to let it go. False means the state was not reached in time.
    bool wait_running(bool running) {
        for (int i = 0; i < 500; ++i) {
            if (workspace::is_running(workspace::kApplicationId) == running) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    orbisk_test::TempDir dir_;
    std::string peer_, log_, stop_;
};

// Holds a lock in this process, puts decoy files beside it and checks that the listing reports the
// held lock alone.
TEST_F(WorkspaceTest, InstanceLocksListRunningProgramsAndStaleFilesGo) {
    auto lock = workspace::InstanceLock::acquire("com.example.tool");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->path(), dir_.str() + "/rt/instances/com.example.tool." + std::to_string(::getpid()) + ".lock");
    // A file left by a program that died, and files that are not lock files.
    const std::string instances = dir_.str() + "/rt/instances/";
    // One well-formed name that nobody has locked, one with another ending, one without a process
    // id and one that starts with a dot.
    for (const char* name : {"ghost.424242.lock", "notalock.txt", "nopid.lock", ".hidden.12.lock"}) {
        std::ofstream(instances + name) << "";
    }
    auto apps = workspace::running_applications();
    // Fatal on failure, because the next lines index the first entry.
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].program_id, "com.example.tool");
    EXPECT_EQ(apps[0].pid, ::getpid());
    EXPECT_FALSE(workspace::is_running("com.example.tool"));  // this process does not count
    // Listing also cleans up: the unheld lock file is gone afterwards, while the file that is no
    // lock file stays.
    EXPECT_NE(::access((instances + "ghost.424242.lock").c_str(), F_OK), 0);
    EXPECT_EQ(::access((instances + "notalock.txt").c_str(), F_OK), 0);

    // Dropping the lock object must be enough to leave the list, although this process is still
    // alive.
    lock.reset();
    EXPECT_TRUE(workspace::running_applications().empty());
    // The id becomes part of a file name, so an empty one, one with a slash and ones starting with
    // a dot are refused.
    for (const char* bad : {"", "a/b", "..", ".x"}) EXPECT_FALSE(workspace::InstanceLock::acquire(bad)) << bad;
}

// Two separate guards are checked: the grace period after a launch, and the instance lock once the
// application has taken it. The virtual clock lets the test step past the first without waiting.
TEST_F(WorkspaceTest, LauncherStartsTheApplicationOnceAndNeverWhileAnInstanceRuns) {
    orbisk::VirtualClock vclock;
    orbisk::ScopedClock scoped(vclock);
    std::string error;
    ASSERT_EQ(workspace::open_application({"--provider-launched"}, &error), workspace::LaunchResult::launched) << error;
    // Asked again before the new instance took its lock: still one launch.
    EXPECT_EQ(workspace::open_application({"--provider-launched"}), workspace::LaunchResult::already_running);
    auto started = wait_for("app", 1);
    ASSERT_EQ(started.size(), 1u);
    // The application must run in a session of its own with its three standard streams on
    // /dev/null, and get its argument unchanged.
    EXPECT_NE(started[0].find(" setsid=1 null=1 args=--provider-launched"), std::string::npos) << started[0];
    // The lock has to be held before the clock moves on; otherwise neither guard would cover the
    // next call.
    ASSERT_TRUE(wait_running(true));
    vclock.advance(60s);  // well past the start-up grace: the lock alone keeps it from launching
    EXPECT_EQ(workspace::open_application({"--provider-launched"}), workspace::LaunchResult::already_running);

    std::ofstream(stop_.c_str()) << "stop";
    ASSERT_TRUE(wait_running(false));
    ::unlink(stop_.c_str());
    // The stop file had to be removed first, or the new instance would see it and leave at once.
    EXPECT_EQ(workspace::open_application({"--provider-launched"}), workspace::LaunchResult::launched);
    EXPECT_EQ(wait_for("app", 2).size(), 2u);
    EXPECT_EQ(wait_for("app-nolock", 0).size(), 0u);
}

// The instance is forked by the test itself, so the launcher has no launch of its own to remember
// and must notice the lock.
TEST_F(WorkspaceTest, LauncherLeavesAnInstanceStartedElsewhereAlone) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(peer_.c_str(), peer_.c_str(), "--provider-launched", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(wait_running(true));
    EXPECT_EQ(workspace::open_application({"--provider-launched"}), workspace::LaunchResult::already_running);
    std::ofstream(stop_.c_str()) << "stop";
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A single line in the log shows that open_application() started nothing further.
    EXPECT_EQ(wait_for("app", 1).size(), 1u);
}

TEST_F(WorkspaceTest, LaunchOfAMissingProgramFails) {
    ::setenv("ORBISK_APPLICATION_PATH", (dir_.str() + "/no-such-program").c_str(), 1);
    std::string error;
    EXPECT_EQ(workspace::open_application({}, &error), workspace::LaunchResult::failed);
    EXPECT_NE(error.find("no-such-program"), std::string::npos) << error;
}

TEST_F(WorkspaceTest, OpenHandsTheTargetToXdgOpenAsOneArgument) {
    // A shell would split this at the space and run the part in $(); the log must show it as one
    // untouched argument.
    ASSERT_TRUE(workspace::open("https://example.com/a b?c=$(id)&d='e'"));
    ASSERT_TRUE(workspace::open("-rf"));  // not taken for an option
    auto calls = wait_for("xdg-open", 2);
    ASSERT_EQ(calls.size(), 2u);
    // Their order in the log is open, and the process id comes first in a line, so the comparison
    // starts at the arguments. "./-rf" sorts before "https:" because '.' is the smaller byte.
    std::sort(calls.begin(), calls.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find(" args=")) < b.substr(b.find(" args="));
    });  // the two run side by side
    EXPECT_NE(calls[0].find(" args=./-rf"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find(" args=https://example.com/a b?c=$(id)&d='e'"), std::string::npos) << calls[1];
    EXPECT_FALSE(workspace::open(""));
}

// Open that waits for the opener's status: a failure is a sentence, not
// silence; success and a handler still running count as opened.
TEST_F(WorkspaceTest, OpenAndCheckReportsAnOpenerThatFailed) {
    const struct {
        const char* exit;
        bool opened;
    } cases[] = {{"0", true}, {"4", false}, {"3", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit);
        ::setenv("WORKSPACE_PEER_OPEN_EXIT", c.exit, 1);
        std::string error;
        EXPECT_EQ(workspace::open_and_check(dir_.str() + "/notes.txt", &error, 30s), c.opened);
        if (c.opened) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(std::string("status ") + c.exit), std::string::npos) << error;
            EXPECT_NE(error.find("no program could open it"), std::string::npos) << error;
        }
    }
    ::unsetenv("WORKSPACE_PEER_OPEN_EXIT");
    std::string error;
    EXPECT_FALSE(workspace::open_and_check("", &error, 1s));
}

TEST_F(WorkspaceTest, RevealAsksTheFileManagerAndFallsBackToTheParentFolder) {
    // The apostrophe and the spaces matter: the URL is passed inside ['...'], where a bare
    // apostrophe would end the string early. Encoded as %27 it cannot.
    const std::string target = dir_.str() + "/it's a file.txt";
    ASSERT_TRUE(workspace::reveal(target));
    auto calls = wait_for("gdbus", 1);
    ASSERT_EQ(calls.size(), 1u);
    const std::string url = workspace::file_url(target);
    EXPECT_EQ(url, "file://" + dir_.str() + "/it%27s%20a%20file.txt");
    EXPECT_NE(calls[0].find(" args=call|--session|--timeout|5|--dest|org.freedesktop.FileManager1|--object-path|"
                            "/org/freedesktop/FileManager1|--method|org.freedesktop.FileManager1.ShowItems|['" +
                            url + "']|''"),
              std::string::npos)
        << calls[0];
    EXPECT_TRUE(wait_for("xdg-open", 0).empty());

    // The file manager does not answer: the parent folder opens instead.
    ::setenv("WORKSPACE_PEER_GDBUS_EXIT", "1", 1);
    ASSERT_TRUE(workspace::reveal(target));
    auto fallback = wait_for("xdg-open", 1);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_NE(fallback[0].find(" args=" + dir_.str()), std::string::npos) << fallback[0];
    // No gdbus at all: the same.
    ::setenv("ORBISK_GDBUS", (dir_.str() + "/no-gdbus").c_str(), 1);
    ASSERT_TRUE(workspace::reveal(dir_.str() + "/sub/"));
    // The log still holds the line of the first fallback, which was waited for before this call,
    // so the new one is the second entry.
    auto second = wait_for("xdg-open", 2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[1].find(" args=" + dir_.str()), std::string::npos) << second[1];
}

} // namespace
