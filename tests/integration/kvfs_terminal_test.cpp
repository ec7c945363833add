// The engine program as a user runs it from a terminal, through real mounts
// in a temporary home: a drive whose server cannot be reached still mounts,
// but says so (its status, a line on standard error, and a top level that
// cannot be listed rather than an empty one); and the background engine (no
// --foreground) on a pseudo-terminal against moto: the secret is typed with
// echo off, Ctrl-C before the mount ends both processes, and a mounted
// background engine ends on `kvfs --unmount` and on SIGTERM.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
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
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_s3_drive.h"
#include "integration/mounted_engine.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::wait_until;

const std::string kSecret = "typed-secret-4711";

std::string kvfs_path() { return orbisk_test::program_path("kvfs"); }

// Whether process `pid` still runs (a zombie counts as ended).
bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A port on loopback that nothing listens on: bound once, then let go.
int closed_port() {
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

// A temporary home whose connections file names one S3 drive.
class KvfsTerminal : public ::testing::Test {
protected:
    orbisk_test::TempDir home;
    std::string id = "termdrive";
    std::string name = "Term Drive";
    fs::path mnt = home.path() / "CloudStorage" / "Orbisk-TermDrive";

    void SetUp() override {
        if (const std::string why = orbisk_test::fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
        setenv("HOME", home.str().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        fs::create_directories(home.path() / "data" / "Orbisk");
    }
    void TearDown() override {
        if (const pid_t engine = engine_pid(); engine > 0 && alive(engine)) ::kill(engine, SIGKILL);
        // A mount left behind (stale ones included: the table still names them).
        if (mounted()) orbisk_test::run_on_path({"fusermount3", "-u", "-z", mnt.string()});
    }

    void write_drive(const std::string& server) {
        const nlohmann::json records = nlohmann::json::array(
            {{{"name", name}, {"id", id}, {"type", "s3"}, {"host", server}, {"username", "AKIDTERM"}}});
        std::ofstream(home.path() / "data" / "Orbisk" / "favorites.json") << records.dump();
    }
    bool mounted() const { return orbisk_test::fuse_mounted(mnt); }
    // The process id the drive's engine recorded (0 when none).
    pid_t engine_pid() const {
        std::ifstream in(home.path() / "data" / "Orbisk" / ("kvfs-" + id + ".pid"));
        long pid = 0;
        return in >> pid ? static_cast<pid_t>(pid) : 0;
    }
    // Runs `kvfs args...` to its end with no terminal; its exit status.
    int kvfs(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kvfs_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return orbisk_test::run_program(argv);
    }
};

TEST_F(KvfsTerminal, ADriveWhoseServerCannotBeReachedSaysSo) {
    const std::string server = "http://127.0.0.1:" + std::to_string(closed_port());
    write_drive(server);
    const fs::path out = home.path() / "out.txt", err = home.path() / "err.txt";
    orbisk_test::MountedEngine engine(home.path(), id, name, out.string(), err.string());
    ASSERT_EQ(engine.spawn(kSecret), "");

    // The mount comes up (signing in sends nothing), and the failed first
    // listing is the drive's status, on standard error too.
    ASSERT_TRUE(wait_until([&] { return mounted(); }, 30s)) << read_file(out) << read_file(err);
    const std::string status = id + ":KESTRUNE_STATUS:Cannot reach " + server + ": Couldn't connect to server";
    EXPECT_TRUE(wait_until([&] { return read_file(out).find(status) != std::string::npos; }, 10s)) << read_file(out);
    EXPECT_NE(read_file(err).find("Cannot reach " + server + ": Couldn't connect to server"), std::string::npos)
        << read_file(err);
    // The top level cannot be listed: unknown is not empty.
    for (int i = 0; i < 2; ++i) {
        int error = 0;
        EXPECT_TRUE(list_dir(mnt, &error).empty());
        EXPECT_TRUE(error == EHOSTUNREACH || error == EIO) << std::strerror(error);
    }
    // Reported once, not at every listing.
    const std::string text = read_file(out);
    EXPECT_EQ(text.find(status), text.rfind(status)) << text;

    engine.stop(SIGTERM);
    EXPECT_FALSE(mounted());
}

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
    std::unique_ptr<Terminal> start_asking() {
        auto terminal = std::make_unique<Terminal>(std::vector<std::string>{kvfs_path(), "--mount", id});
        if (!terminal->started()) return nullptr;
        if (!terminal->shows("(typing is not shown): ", 30s)) return terminal;
        wait_until([&] { return engine_pid() > 0; }, 10s);
        return terminal;
    }
    // Types the secret and waits until the first process has returned with the drive mounted.
    void mount_with(Terminal& terminal) {
        terminal.type(kSecret + "\r");
        EXPECT_EQ(terminal.ended(60s), 0) << terminal.output();
        EXPECT_TRUE(mounted());
        EXPECT_TRUE(wait_until([&] { return list_dir(mnt).count("termbucket") != 0; }, 30s));
        // Nothing the engine prints lands on the terminal once it is in the background.
        EXPECT_EQ(terminal.output().find(kSecret), std::string::npos) << "the secret was echoed:\n" << terminal.output();
    }
};

TEST_F(BackgroundEngine, CtrlCBeforeTheMountEndsBothProcesses) {
    auto terminal = start_asking();
    ASSERT_TRUE(terminal && terminal->started());
    ASSERT_NE(terminal->output().find("(typing is not shown): "), std::string::npos) << terminal->output();
    const pid_t engine = engine_pid();
    ASSERT_GT(engine, 0);
    EXPECT_TRUE(alive(engine));
    terminal->type("\x03"); // the terminal's interrupt key
    EXPECT_EQ(terminal->ended(30s), 1) << terminal->output();
    EXPECT_TRUE(wait_until([&] { return !alive(engine); }, 30s)) << "the background engine still runs";
    EXPECT_FALSE(mounted());
    EXPECT_NE(terminal->output().find("Stopped before the drive was mounted."), std::string::npos)
        << terminal->output();
}

TEST_F(BackgroundEngine, UnmountAndSigtermEndAMountedBackgroundEngine) {
    struct Case {
        const char* what;
        bool by_unmount;
    } cases[] = {{"kvfs --unmount", true}, {"SIGTERM", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto terminal = start_asking();
        ASSERT_TRUE(terminal && terminal->started());
        const pid_t engine = engine_pid();
        ASSERT_GT(engine, 0) << terminal->output();
        mount_with(*terminal);
        ASSERT_TRUE(alive(engine));
        if (c.by_unmount) {
            EXPECT_EQ(kvfs({"--unmount", id}), 0);
        } else {
            ASSERT_EQ(::kill(engine, SIGTERM), 0);
        }
        EXPECT_TRUE(wait_until([&] { return !alive(engine); }, 60s)) << "the background engine still runs";
        EXPECT_TRUE(wait_until([&] { return !mounted(); }, 10s));
    }
}

} // namespace
