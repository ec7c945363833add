// Helpers shared by the tests: temporary folders, a main-queue thread,
// programs, files and folders, waiting, and source-tree paths.
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/pagecache/read_ahead.h"

namespace orbisk_test {

// The thread hands its id back through the promise before it enters the main loop, and the
// constructor waits for it at id.get(), so id_ is set before anyone can use the object. The loop
// itself may not be running yet when the constructor returns.
MainThread::MainThread() {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_ = std::thread([&started] {
        started.set_value(std::this_thread::get_id());
        orbisk::dispatch::main_loop().run();
    });
    id_ = id.get();
}

// The order matters: join returns only once run() has, so quit comes first, and clear waits until
// the thread no longer runs the loop.
MainThread::~MainThread() {
    orbisk::dispatch::main_loop().quit();
    thread_.join();
    orbisk::dispatch::main_loop().clear();
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable string of our own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbisk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // ORBISK_TEST_KEEP=1 keeps every temporary folder (logs, databases) to
    // look at after a failure.
    if (std::getenv("ORBISK_TEST_KEEP") != nullptr) {
        std::fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    // The error_code form keeps a failed removal from throwing out of a destructor; what could not
    // be removed stays behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Initialises `actions`, so the caller adds its own actions after this call and destroys them
// after the spawn. A program that reads its input gets end of file at once instead of waiting for
// a keyboard.
void no_terminal_input(posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
}

// Waits for the program and returns its exit status: 3 for exit(3), but -1 when it was ended by a
// signal, could not be started or `argv` is empty. argv[0] must be a path, as PATH is not searched
// here; run_on_path does that first.
int run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    no_terminal_input(actions);
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramOutput run_capturing(const std::vector<std::string>& argv) {
    ProgramOutput result;
    if (argv.empty()) return result;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 puts on
    // its standard output. Standard error is not captured and goes where the test's own goes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    no_terminal_input(actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return result;
    }
    // Tells a program that never ran from one that ran and failed.
    result.started = true;
    char buffer[4096];
    // The pipe is drained to its end before waitpid: a child that writes more than the pipe holds
    // would otherwise block for ever while we wait for it to exit. The end comes only when every
    // write end is closed, hence the close of ours above.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.out.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The first executable match in PATH order, or "" when there is none. Empty PATH entries, which a
// shell takes as the current folder, are passed over.
std::string which(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// `argv` is taken by value because its first entry is replaced by the full path found.
int run_on_path(std::vector<std::string> argv) {
    if (argv.empty()) return -1;
    argv[0] = which(argv[0]);
    return argv[0].empty() ? -1 : run_program(argv);
}

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// When `err` is given it is set on every return: 0 after a full listing, else the errno of the
// open or read that failed. Names read before a failure are still returned.
std::set<std::string> list_dir(const std::filesystem::path& path, int* err) {
    std::set<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        if (err) *err = errno;
        return out;
    }
    // A folder that opens but cannot be read is a failure too, not an empty folder.
    int failure = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            failure = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") out.insert(name);
    }
    ::closedir(dir);
    if (err) *err = failure;
    return out;
}

// Asks every 20 ms, and once more after the limit, so a condition that came true during the last
// sleep still counts and a limit of zero still checks once.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// The start script gets the state folder as its first argument and must have written `settings`
// there by the time it exits. On a non-zero status available_ is not set here and reason_ says
// why.
Peer::Peer(const std::string& name, const std::vector<std::string>& extra_args) : name_(name) {
    std::vector<std::string> argv = {source_path("tests/peers/" + name + "/start"), state_.str()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    const int status = run_program(argv);
    if (status != 0) {
        reason_ = "peer '" + name + "' could not be started (status " + std::to_string(status) + ")";
        return;
    }
    std::ifstream in(state_.path() / "settings");
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits, so "url=a=b" gives "a=b" for "url". Lines without one are
        // ignored, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) settings_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    available_ = true;
}

Peer::~Peer() {
    // The state folder still exists here, since members are destroyed after this body. A peer that
    // failed to start is not stopped.
    if (available_) run_program({source_path("tests/peers/" + name_ + "/stop"), state_.str()});
}

std::string Peer::setting(const std::string& key) const {
    auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
}

// Changes the environment of the whole process, and programs spawned later inherit it, so call it
// before anything looks these folders up.
void use_private_home(const std::filesystem::path& home) {
    for (const char* sub : {"data", "config", "run"}) std::filesystem::create_directories(home / sub);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("ORBISK_RUNTIME_DIR", (home / "run").c_str(), 1);
}

// True means the process is already in the session. Otherwise this returns only on failure or when
// tests are merely listed, because a successful exec replaces the process; work done before the
// call is lost with it.
bool enter_keyring_session(const std::vector<std::string>& extra_tools, std::string* why) {
    if (std::getenv("ORBISK_KEYRING_SESSION") != nullptr) return true;
    std::vector<std::string> tools{"dbus-run-session", "dbus-send", "gnome-keyring-daemon"};
    tools.insert(tools.end(), extra_tools.begin(), extra_tools.end());
    for (const std::string& tool : tools) {
        if (which(tool).empty()) {
            *why = tool + " is not installed";
            return false;
        }
    }
    return reexec_in_keyring_session(why);
}

bool reexec_in_keyring_session(std::string* why) {
    if (std::getenv("ORBISK_KEYRING_SESSION") != nullptr) return true;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // Arguments are separated by NUL bytes, and empty ones are kept: "a\0\0b\0" gives "a", "" and
    // "b".
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& a : args) {
        // Listing tests needs no keyring; `why` is left untouched in this case.
        if (a.rfind("--gtest_list_tests", 0) == 0) return false;
    }
    char exe[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || args.empty()) {
        *why = "cannot find this program's own path";
        return false;
    }
    exe[n] = '\0';
    const std::string wrapper = source_path("tests/peers/keyring/run-in-session");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(wrapper.c_str()));
    argv.push_back(exe);
    // Starts at 1 because the resolved path in `exe` stands in for args[0].
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    ::execv(wrapper.c_str(), argv.data());
    *why = "cannot run " + wrapper;
    return false;
}

std::string source_path(const std::string& relative) {
    return std::string(ORBISK_SOURCE_DIR) + "/" + relative;
}

std::string program_path(const std::string& name) { return std::string(ORBISK_BINARY_DIR) + "/bin/" + name; }

// Returns without waiting, so the caller must end and reap the process; -1 means it did not start.
// The log is appended to, so a second start with the same file keeps the earlier output.
pid_t spawn_logged(const std::vector<std::string>& args, const std::string& out) {
    posix_spawn_file_actions_t actions;
    no_terminal_input(actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open above, so that standard error joins the log rather than the old
    // standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string read_ahead_fault(const std::filesystem::path& folder) {
    // The window is set as the mount starts answering: a stat waits for that.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return folder.string() + " does not answer: " + std::strerror(errno);
    const std::string setting = orbisk::pagecache::readAheadSetting(folder.string());
    if (setting.empty()) return "nothing is mounted at " + folder.string();
    // A setting this process may not write is not counted as a fault.
    if (::access(setting.c_str(), W_OK) != 0) return "";
    const std::string got = read_file(setting);
    // The setting is compared in KiB with its trailing newline: a window of 131072 bytes would
    // have to read "128\n".
    return got == std::to_string(orbisk::pagecache::kReadAhead >> 10) + "\n" ? "" : setting + " says " + got;
}

} // namespace orbisk_test
