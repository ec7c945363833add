// `make test` typed in a terminal: the Makefile's ctest line, run under a
// pseudo-terminal on a few tests that start engines, ends on its own with
// every test passed. So does ctest run straight on the terminal: each test
// that starts an engine gives it an input of its own, and none waits for
// someone to type.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Tests whose engines ask for a secret, name a drive, or start in process.
const char* const kSelection = "^(TempHome|KeyringHome)\\.";

struct TerminalRun {
    int status = -1; // -1: still running when the limit passed (it was ended)
    std::string output;
};

// Runs argv in `folder` with a pseudo-terminal as its terminal (standard
// input, output and error), typing nothing, for at most `limit`.
TerminalRun run_on_terminal(const std::vector<std::string>& argv, const std::string& folder,
                            std::chrono::seconds limit) {
    TerminalRun run;
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) return run;
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p {master, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) run.output.append(buf, static_cast<std::size_t>(n));
        }
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        // The session's processes, the tests included, share its group.
        ::kill(-child, SIGKILL);
        ::waitpid(child, &status, 0);
    } else {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(master);
    return run;
}

TEST(MakeTestInATerminal, NoTestReadsTheTerminal) {
    if (orbisk_test::which("make").empty() || orbisk_test::which("ctest").empty())
        GTEST_SKIP() << "make or ctest is not on PATH";
    if (::access((std::string(ORBISK_BINARY_DIR) + "/tests/engine_entry_test").c_str(), X_OK) != 0)
        GTEST_SKIP() << "engine_entry_test is not built";
    const std::string selection = std::string("-R '") + kSelection + "' --timeout 120";
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string folder;
    } cases[] = {
        // The `test` target's own line; -o build keeps make from building.
        {"the Makefile's ctest line",
         {"make", "--no-print-directory", "-s", "-o", "build", "test", "BUILD=" + std::string(ORBISK_BINARY_DIR),
          "JOBS=2", "CTEST_FLAGS=" + selection},
         ORBISK_SOURCE_DIR},
        {"ctest itself on the terminal", {"ctest", "-j", "2", "--timeout", "120", "-R", kSelection}, ORBISK_BINARY_DIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TerminalRun run = run_on_terminal(c.argv, c.folder, 300s);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("100% tests passed"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Timeout"), std::string::npos) << run.output;
    }
}

} // namespace
