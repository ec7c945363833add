// The engine program as a user runs it, for the tests of its commands: a
// temporary home whose connections file names one S3 drive, the program run
// to its end with its output kept, a pseudo-terminal to type into, and a
// moto peer for the tests that mount.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_s3_drive.h"
#include "integration/mounted_engine.h"
#include "support/test_support.h"

extern char** environ;

namespace kvfs_terminal {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::wait_until;

inline const std::string kSecret = "typed-secret-4711";

inline std::string kvfs_path() { return orbisk_test::program_path("kvfs"); }

// Whether process `pid` still runs (a zombie counts as ended).
inline bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A port on loopback that nothing listens on: bound once, then let go.
inline int closed_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 9;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// How a program run to its end ended and what it wrote.
struct Ran {
    int status = -1;
    std::string out, err;
};

// A temporary home whose connections file names one S3 drive.
class KvfsTerminal : public ::testing::Test {
protected:
    orbisk_test::TempDir home;
    std::string id = "termdrive";
    std::string name = "Term Drive";
    fs::path mnt = home.path() / "CloudStorage" / "Orbisk-TermDrive";
    fs::path support = home.path() / "data" / "Orbisk";

    void SetUp() override {
        if (const std::string why = orbisk_test::fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
        setenv("HOME", home.str().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("ORBISK_SECRET_FILE");
        fs::create_directories(support);
    }
    void TearDown() override {
        unsetenv("ORBISK_SECRET_FILE");
        if (const pid_t engine = engine_pid(); engine > 0 && alive(engine)) ::kill(engine, SIGKILL);
        // A mount left behind (stale ones included: the table still names them).
        if (mounted()) orbisk_test::run_on_path({"fusermount3", "-u", "-z", mnt.string()});
    }

    void write_drive(const std::string& server) {
        const nlohmann::json records = nlohmann::json::array(
            {{{"name", name}, {"id", id}, {"type", "s3"}, {"host", server}, {"username", "AKIDTERM"}}});
        std::ofstream(support / "favorites.json") << records.dump();
    }
    // The drive's secret in a file that ORBISK_SECRET_FILE names.
    void secret_in_file() {
        const fs::path file = home.path() / "secret.txt";
        std::ofstream(file) << kSecret << "\n";
        setenv("ORBISK_SECRET_FILE", file.c_str(), 1);
    }
    bool mounted() const { return orbisk_test::fuse_mounted(mnt); }
    // The process id the drive's engine recorded (0 when none).
    pid_t engine_pid() const {
        std::ifstream in(support / ("kvfs-" + id + ".pid"));
        long pid = 0;
        return in >> pid ? static_cast<pid_t>(pid) : 0;
    }
    // Runs `kvfs args...` to its end with no terminal; its exit status.
    int kvfs(const std::vector<std::string>& args) { return run(args).status; }
    // The same, keeping what it wrote; standard input from `input` (/dev/null when empty).
    Ran run(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{kvfs_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        const fs::path in = home.path() / "run.in", out = home.path() / "run.out", err = home.path() / "run.err";
        std::ofstream(in) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Ran result;
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return result;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = read_file(out);
        result.err = read_file(err);
        return result;
    }
};

// A program on a pseudo-terminal: its output so far, and keys typed into it.
class Terminal {
public:
    explicit Terminal(const std::vector<std::string>& argv) {
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    bool started() const { return pid_ > 0; }
    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
    // Reads what is there; true when `text` has been shown within `limit`.
    bool shows(const std::string& text, std::chrono::milliseconds limit) {
        return wait_until([&] { drain(); return output_.find(text) != std::string::npos; }, limit);
    }
    // Waits for the program to end within `limit`; its exit status or -1.
    int ended(std::chrono::milliseconds limit) {
        wait_until([&] {
            drain();
            int s = 0;
            if (status_ < 0 && ::waitpid(pid_, &s, WNOHANG) == pid_)
                status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            return status_ >= 0;
        }, limit);
        return status_;
    }
    const std::string& output() {
        drain();
        return output_;
    }

private:
    void drain() {
        for (;;) {
            struct pollfd p {master_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string output_;
};

// The drive on a moto peer shared by the suite, with one bucket.
class BackgroundEngine : public KvfsTerminal {
protected:
    static inline orbisk_test::Peer* peer = nullptr;
    static inline std::string endpoint;
    static inline std::string skip;

    static void SetUpTestSuite() {
        peer = new orbisk_test::Peer("moto");
        if (!peer->available()) {
            skip = peer->skip_reason();
            return;
        }
        endpoint = peer->setting("ENDPOINT");
        const auto made = orbisk_test::plain_request("PUT", endpoint + "/termbucket");
        if (made.status != 200) skip = "the bucket could not be made: " + std::to_string(made.status);
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        KvfsTerminal::SetUp();
        if (IsSkipped()) return;
        if (!skip.empty()) GTEST_SKIP() << skip;
        write_drive(endpoint);
    }

    // Starts `kvfs --mount` in the background on a terminal and waits for its
    // question; the engine has recorded its process id by then.
    std::unique_ptr<Terminal> start_asking(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{kvfs_path(), "--mount", id};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto terminal = std::make_unique<Terminal>(argv);
        if (!terminal->started()) return nullptr;
        if (!terminal->shows("(typing is not shown): ", 30s)) return terminal;
        wait_until([&] { return engine_pid() > 0; }, 10s);
        return terminal;
    }
    // Types the secret and waits until the first process has returned with the drive mounted.
    void mount_with(Terminal& terminal) {
        terminal.type(kSecret + "\r");
        // Where a Secret Service runs, the engine offers to keep the secret.
        const std::string offer = "Keep the secret in the keyring for the next mount? [y/N] ";
        wait_until([&] { return terminal.ended(0ms) >= 0 || terminal.output().find(offer) != std::string::npos; }, 60s);
        if (terminal.output().find(offer) != std::string::npos) terminal.type("n\r");
        EXPECT_EQ(terminal.ended(60s), 0) << terminal.output();
        EXPECT_TRUE(mounted());
        EXPECT_TRUE(wait_until([&] { return list_dir(mnt).count("termbucket") != 0; }, 30s));
        // Nothing the engine prints lands on the terminal once it is in the background.
        EXPECT_EQ(terminal.output().find(kSecret), std::string::npos) << "the secret was echoed:\n" << terminal.output();
    }
    // Mounts in the background with the secret from a file, no terminal.
    void mount_from_file() {
        secret_in_file();
        const Ran r = run({"--mount", id});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(mounted());
        ASSERT_TRUE(wait_until([&] { return list_dir(mnt).count("termbucket") != 0; }, 30s));
    }
    // The object's size in the peer's listing (-1 when it is not there).
    long stored_size(const std::string& key) const {
        const auto reply = orbisk_test::plain_request("GET", endpoint + "/termbucket?list-type=2&prefix=" + key);
        const std::string entry = "<Key>" + key + "</Key>";
        const auto at = reply.body.find(entry);
        if (reply.status != 200 || at == std::string::npos) return -1;
        const auto size = reply.body.find("<Size>", at);
        return size == std::string::npos ? -1 : std::stol(reply.body.substr(size + 6));
    }
};

} // namespace kvfs_terminal
