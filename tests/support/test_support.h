// Helpers shared by the tests: temporary folders, programs, files and
// folders, waiting, and real peers.
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orbisk_test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The process main queue run by a thread of its own while the object lives,
// as a program's main thread runs it (reply ports and main-queue work are
// served there); the queue is emptied when it stops.
class MainThread {
public:
    MainThread();
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;
    std::thread::id id() const { return id_; }

private:
    std::thread thread_;
    std::thread::id id_;
};

// Starts a spawn's file actions with standard input from /dev/null: no
// program a test starts reads the terminal the tests run in. The programs
// started below all get it.
void no_terminal_input(posix_spawn_file_actions_t& actions);

// Runs a program with an argument vector (no shell) and waits for it.
// Returns its exit status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

// What a program wrote to its standard output, and how it ended.
struct ProgramOutput {
    bool started = false;  // false: it could not be started
    int exit_code = -1;    // -1 unless it exited
    std::string out;
};
// Runs a program (found on PATH, no shell) and collects its standard output.
ProgramOutput run_capturing(const std::vector<std::string>& argv);

// The full path of a program on PATH ("" when there is none).
std::string which(const std::string& program);
// Runs a program found on PATH (argv[0] is its name); -1 when there is none.
int run_on_path(std::vector<std::string> argv);
// Starts a program (a path, or a name found on PATH; no shell) with its
// standard output and error appended to `out`; its process id, or -1.
pid_t spawn_logged(const std::vector<std::string>& args, const std::string& out = "/dev/null");

// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// The names in a folder without "." and ".."; *err is the errno of a folder
// that cannot be opened (an empty set then) or read to its end, else 0.
std::set<std::string> list_dir(const std::filesystem::path& path, int* err = nullptr);

// Asks `ready` every 20 ms of real time until it is true or `limit` passed;
// its last answer.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// A real server on loopback, started by tests/peers/<name>/start into a state
// folder of its own and stopped again with the object. When the start script
// fails (the server is not installed, say), available() is false and
// skip_reason() says why, so the test can skip.
class Peer {
public:
    explicit Peer(const std::string& name, const std::vector<std::string>& extra_args = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool available() const { return available_; }
    const std::string& skip_reason() const { return reason_; }
    // A KEY=VALUE setting the start script wrote ("" when missing).
    std::string setting(const std::string& key) const;

private:
    std::string name_;
    TempDir state_;
    bool available_ = false;
    std::string reason_;
    std::map<std::string, std::string> settings_;
};

// Replaces this process by tests/peers/keyring/run-in-session running this
// same program, unless it already runs inside that private Secret Service
// session or only lists its tests. Returns true inside the session; otherwise
// false, with the reason in *why when the re-run could not happen.
bool reexec_in_keyring_session(std::string* why);
// The same, after checking that the session's programs and `extra_tools`
// are installed; a missing one is named in *why.
bool enter_keyring_session(const std::vector<std::string>& extra_tools, std::string* why);

// Makes `home` this process's home for the programs and libraries it runs:
// HOME, XDG_DATA_HOME (home/data), XDG_CONFIG_HOME (home/config) and the
// message ports' ORBISK_RUNTIME_DIR (home/run, 0700), each folder made.
void use_private_home(const std::filesystem::path& home);

// Path of a file in the source tree, e.g. source_path("tests/peers/moto/start").
std::string source_path(const std::string& relative);
// Path of a built program, e.g. program_path("kvfs"): every program lands in
// the build's bin folder, side by side.
std::string program_path(const std::string& name);

// Empty when the FUSE mount at `folder` reads ahead in the window our mounts
// ask for, or when this process may not set that window (the kernel's then
// stays); else what is wrong.
std::string read_ahead_fault(const std::filesystem::path& folder);

} // namespace orbisk_test
