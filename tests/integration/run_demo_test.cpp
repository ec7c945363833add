// The demo behind `make run` (scripts/run-demo) as a user leaves it: with a
// terminal (a pseudo-terminal here) by Enter, Ctrl-C, the terminal closing
// and SIGTERM, with a program still inside the mounted folder, and without a
// terminal. Whatever the way out, when the script has returned no process it
// started is left, nothing is mounted and its temporary folders are gone.
// Every process the demo starts inherits TMPDIR, which each run sets to a
// folder of its own: that is how its processes and folders are found. The
// demo needs no moto: its S3 peer is the project's own orbisk-demo-peer,
// which serves a folder of the demo's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using orbisk_test::run_program;
using orbisk_test::source_path;
using orbisk_test::which;

std::string missingForDemo() {
    if (!fs::exists("/dev/fuse")) return "/dev/fuse is missing";
    for (const char* tool : {"fusermount3", "dbus-run-session", "gnome-keyring-daemon", "secret-tool", "curl"})
        if (which(tool).empty()) return std::string(tool) + " is not on PATH";
    for (const char* program : {"kvfs", "orbisk-fileprovider", "orbisk-demo-peer"})
        if (::access(orbisk_test::program_path(program).c_str(), X_OK) != 0) return std::string(program) + " is not built";
    return {};
}

// The processes whose environment holds exactly `entry`.
std::vector<pid_t> processesWith(const std::string& entry) {
    std::vector<pid_t> found;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = 0;
        while (at < env.size()) {
            std::size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, entry) == 0) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

// Mount points below `folder`.
std::vector<std::string> mountsBelow(const fs::path& folder) {
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mounts");
    std::string device, point, rest;
    while (in >> device >> point && std::getline(in, rest))
        if (point.rfind(folder.string() + "/", 0) == 0) found.push_back(point);
    return found;
}

class RunDemo : public ::testing::Test {
protected:
    orbisk_test::TempDir tmp;  // the demo's TMPDIR
    pid_t demo = -1;
    int out = -1;  // the terminal's master side, or the read end of its output pipe
    std::string output;
    int busy = -1;  // a folder inside the mount held open

    void SetUp() override {
        if (auto why = missingForDemo(); !why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override {
        if (demo > 0) {
            ::kill(demo, SIGKILL);
            ::waitpid(demo, nullptr, 0);
        }
        // Whatever a failed run left: processes by id, then mounts, so that
        // removing the folder never reaches into a drive.
        for (pid_t pid : processesWith("TMPDIR=" + tmp.path().string())) ::kill(pid, SIGKILL);
        if (busy >= 0) ::close(busy);
        for (auto& point : mountsBelow(tmp.path())) run_program({which("fusermount3"), "-u", "-z", point});
        if (out >= 0) ::close(out);
    }

    // This process's environment without a display or a chosen road (the
    // demo then takes the road without the application), plus `extra`
    // (which replaces a variable of the same name).
    std::vector<std::string> environment(const std::vector<std::string>& extra) const {
        std::vector<std::string> env;
        std::vector<std::string> replaced{"TMPDIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "ORBISK_DEMO="};
        for (const auto& e : extra) replaced.push_back(e.substr(0, e.find('=') + 1));
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            bool drop = false;
            for (const auto& name : replaced)
                drop = drop || entry.rfind(name, 0) == 0;
            if (!drop) env.push_back(entry);
        }
        env.push_back("TMPDIR=" + tmp.path().string());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    void start(bool terminal, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{source_path("scripts/run-demo"), ORBISK_BINARY_DIR};
        auto env = environment(extra);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (terminal) {
            demo = ::forkpty(&out, nullptr, nullptr, nullptr);
            ASSERT_GE(demo, 0);
            if (demo == 0) {
                ::execve(args[0], args.data(), envp.data());
                ::_exit(127);
            }
            return;
        }
        int pipefd[2];
        ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
        demo = ::fork();
        ASSERT_GE(demo, 0);
        if (demo == 0) {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(pipefd[1], 1);
            ::dup2(pipefd[1], 2);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(pipefd[1]);
        out = pipefd[0];
    }

    // Reads what the demo writes for up to `limit`, until `marker` appears
    // (or the demo has ended, for an empty marker). False on time-out.
    bool readUntil(const std::string& marker, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!marker.empty() && output.find(marker) != std::string::npos) return true;
            struct pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = ::read(out, buf, sizeof buf);
                if (n > 0) output.append(buf, static_cast<std::size_t>(n));
                if (n <= 0 && marker.empty()) return true;  // every writer is gone
                if (n <= 0 && errno != EINTR && errno != EAGAIN) return false;
            }
        }
        return false;
    }

    // The demo's exit status once it has ended within `limit`; -1 otherwise.
    int waitForExit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = ::waitpid(demo, &status, WNOHANG);
            if (r == demo) {
                demo = -1;
                if (out >= 0) readUntil("", 2s);  // the rest of its output
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (out >= 0) {
                struct pollfd p{out, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) {
                    char buf[4096];
                    ssize_t n = ::read(out, buf, sizeof buf);
                    if (n > 0) output.append(buf, static_cast<std::size_t>(n));
                    if (n <= 0) {
                        ::close(out);
                        out = -1;
                    }
                }
            } else {
                struct pollfd none{};
                ::poll(&none, 0, 100);
            }
        }
        return -1;
    }

    // The rest of the line after `tag` in the output; empty without one.
    std::string shown(const std::string& tag) const {
        auto at = output.find(tag);
        if (at == std::string::npos) return {};
        auto end = output.find_first_of("\r\n", at);
        return output.substr(at + tag.size(), end - at - tag.size());
    }
    std::string mountedFolder() const { return shown("The drive is mounted at: "); }

    void holdFolderOpen() {
        auto folder = mountedFolder();
        ASSERT_FALSE(folder.empty()) << output;
        busy = ::open((folder + "/orbisk-demo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(busy, 0) << folder;
    }

    // Nothing the demo started is left once it has returned.
    void expectNothingLeft() {
        EXPECT_EQ(processesWith("TMPDIR=" + tmp.path().string()), std::vector<pid_t>{}) << output;
        EXPECT_EQ(mountsBelow(tmp.path()), std::vector<std::string>{});
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{}) << "temporary folders left behind";
    }
};

const auto kReady = 180s;  // a first start on a busy machine
const auto kStop = 60s;

TEST_F(RunDemo, EveryWayOutOfATerminalStopsEverything) {
    enum class Way { enter, ctrlC, hangUp, term };
    struct Case {
        const char* what;
        Way way;
        bool busyFolder;
        int status;  // -1: any (the hang-up and the end of input race)
    } cases[] = {
        {"Enter", Way::enter, false, 0},
        {"Ctrl-C with the folder in use", Way::ctrlC, true, 130},
        {"terminal closed with the folder in use", Way::hangUp, true, -1},
        {"SIGTERM", Way::term, false, 143},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        output.clear();
        start(true);
        ASSERT_TRUE(readUntil("Press Enter", kReady)) << output;
        if (c.busyFolder) holdFolderOpen();
        switch (c.way) {
        case Way::enter: ASSERT_EQ(::write(out, "\n", 1), 1); break;
        case Way::ctrlC: ASSERT_EQ(::write(out, "\x03", 1), 1); break;  // the terminal sends SIGINT
        case Way::hangUp:
            ::close(out);  // the terminal sends SIGHUP
            out = -1;
            break;
        case Way::term: ASSERT_EQ(::kill(demo, SIGTERM), 0); break;
        }
        int status = waitForExit(kStop);
        EXPECT_NE(status, -1) << "still running:\n" << output;
        if (c.status != -1) {
            EXPECT_EQ(status, c.status) << output;
        }
        if (out >= 0) {
            EXPECT_NE(output.find("Stopped: the engine, the host"), std::string::npos) << output;
            if (c.busyFolder) {
                EXPECT_NE(output.find("detached lazily"), std::string::npos) << output;
            }
        }
        expectNothingLeft();
        if (busy >= 0) {
            ::close(busy);
            busy = -1;
        }
        if (out >= 0) {
            ::close(out);
            out = -1;
        }
    }
}

TEST_F(RunDemo, WithoutATerminalItShowsTheDriveAndStops) {
    start(false);
    EXPECT_EQ(waitForExit(kReady + kStop), 0) << output;
    EXPECT_NE(output.find("holds the account's buckets"), std::string::npos) << output;
    EXPECT_NE(output.find("README.md"), std::string::npos) << output;
    EXPECT_EQ(output.find(" 1970 "), std::string::npos) << "no date of 1970 in the listings:\n" << output;
    EXPECT_NE(output.find("Stopped: the engine, the host"), std::string::npos) << output;
    expectNothingLeft();
}

// The whole contents of a file; empty when it cannot be read.
std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A machine without moto (no moto_server, none of the Python tool folders on
// PATH): the drive lists, reads a sample and takes a new file, whose bytes
// land in the folder the demo's peer serves.
TEST_F(RunDemo, WithoutMotoTheDriveListsReadsAndWrites) {
    std::string path, folder;
    std::istringstream all(std::getenv("PATH") ? std::getenv("PATH") : "");
    while (std::getline(all, folder, ':')) {
        if (folder.empty() || folder.find("pyenv") != std::string::npos || fs::exists(fs::path(folder) / "moto_server"))
            continue;
        path += (path.empty() ? "" : ":") + folder;
    }
    start(true, {"PATH=" + path});
    ASSERT_TRUE(readUntil("Press Enter", kReady)) << output;
    const fs::path drive = mountedFolder(), served = shown(" serves the folder ");
    ASSERT_FALSE(drive.empty()) << output;
    ASSERT_FALSE(served.empty()) << output;

    std::vector<std::string> listed;
    for (auto& e : fs::directory_iterator(drive / "orbisk-demo" / "samples")) listed.push_back(e.path().filename());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Makefile", "README.md", "install-deps"}));
    EXPECT_EQ(contentsOf(drive / "orbisk-demo" / "samples" / "Makefile"), contentsOf(source_path("Makefile")));

    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>((i * 7919) % 251);
    {
        std::ofstream out(drive / "orbisk-demo" / "written.bin", std::ios::binary);
        out << bytes;
        ASSERT_TRUE(out.good());
    }
    // Written back in the background a few seconds after the last change.
    const fs::path landed = served / "orbisk-demo" / "written.bin";
    const auto deadline = std::chrono::steady_clock::now() + kStop;
    while (contentsOf(landed) != bytes && std::chrono::steady_clock::now() < deadline) readUntil("\x01", 200ms);
    EXPECT_EQ(contentsOf(landed).size(), bytes.size()) << output;
    EXPECT_TRUE(contentsOf(landed) == bytes) << "the bytes in the served folder differ";

    ASSERT_EQ(::write(out, "\n", 1), 1);
    EXPECT_EQ(waitForExit(kStop), 0) << output;
    expectNothingLeft();
}

TEST_F(RunDemo, BothRoadsShowTheDriveAndStopWithoutATerminal) {
    struct Case {
        std::string name;
        std::vector<std::string> env;
        std::string road;  // a line only that road writes
    };
    const std::vector<Case> cases{
        {"forced headless despite a display", {"ORBISK_DEMO=headless", "DISPLAY=:99"}, "== kvfs --list"},
        {"a display: the application", {"DISPLAY=:99", "QT_QPA_PLATFORM=offscreen"}, "== orbisk:"},
        {"forced application", {"ORBISK_DEMO=app", "QT_QPA_PLATFORM=offscreen"}, "== orbisk:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool app = c.road == "== orbisk:";
        if (app && (::access(orbisk_test::program_path("orbisk").c_str(), X_OK) != 0 ||
                    ::access(orbisk_test::program_path("orbisk-domains").c_str(), X_OK) != 0)) {
            GTEST_SKIP() << "orbisk or orbisk-domains is not built (no Qt)";
        }
        output.clear();
        start(false, c.env);
        EXPECT_EQ(waitForExit(kReady + kStop), 0) << output;
        EXPECT_NE(output.find(c.road), std::string::npos) << output;
        EXPECT_NE(output.find("README.md"), std::string::npos) << output;
        EXPECT_NE(output.find("Stopped: the engine, the host"), std::string::npos) << output;
        if (app) {
            EXPECT_NE(output.find("removed 1 domain"), std::string::npos) << output;
        }
        expectNothingLeft();
    }
    output.clear();
    start(false, {"ORBISK_DEMO=window"});
    EXPECT_EQ(waitForExit(kStop), 2) << output;
    EXPECT_NE(output.find("ORBISK_DEMO is"), std::string::npos) << output;
}

} // namespace
