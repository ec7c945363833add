// Running applications (instance lock files), launching the application, and
// handing URLs and files to the desktop through spawned programs.
//
// Locks: launch_mutex guards the list of children this process started; it
// is never held while another lock is taken.
#include "platform/workspace/workspace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock/clock.h"
#include "platform/msgport/msgport.h"

// Records running programs as locked files and starts other programs with posix_spawn.
// InstanceLock::acquire keeps a file locked, and running_applications tests each such file by
// trying to lock it; is_running filters that list, and open_application consults it before
// starting anything. Children nobody waits for go into the shared launched list, which reap_locked
// clears of ended ones at the next launch or on reap_finished. open_and_check, reveal and
// run_and_wait wait for their own child instead and keep it off that list while they do.
extern char** environ;

namespace orbisk::workspace {

namespace {

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// The id becomes part of a file name: a slash would lead out of the folder, and a NUL would cut
// the path short at c_str(). Dots after the first character are fine, since parse_lock_name splits
// at the last one.
bool valid_program_id(const std::string& id) {
    return !id.empty() && id[0] != '.' && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

std::optional<std::string> instances_dir(std::string* error) {
    auto runtime = msgport::runtime_dir(error);
    if (!runtime) return std::nullopt;
    std::string dir = *runtime + "/instances";
    // An existing entry is no failure here; the lstat below decides whether it is usable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        set_error(error, "cannot create " + dir + ": " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name fails S_ISDIR even when it
    // points to a folder.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        set_error(error, dir + " is not a folder of this user");
        return std::nullopt;
    }
    return dir;
}

// Splits "<program id>.<pid>.lock"; false for any other name.
bool parse_lock_name(const std::string& name, RunningApplication& out) {
    const std::string suffix = ".lock";
    // The size test comes first so the subtraction cannot wrap; it also refuses a name that is
    // just ".lock".
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::string stem = name.substr(0, name.size() - suffix.size());
    // The last dot separates the pid, so an id may hold dots itself: "org.tool.42.lock" gives the
    // id "org.tool" and pid 42.
    auto dot = stem.rfind('.');
    // Refuses an empty id, an empty pid and more than nine digits. The largest pid read is thus
    // 999999999, which fits a 32-bit pid_t without overflow.
    if (dot == std::string::npos || dot == 0 || dot + 1 == stem.size() || dot + 1 + 9 < stem.size()) return false;
    long pid = 0;
    for (std::size_t i = dot + 1; i < stem.size(); ++i) {
        if (stem[i] < '0' || stem[i] > '9') return false;
        pid = pid * 10 + (stem[i] - '0');
    }
    if (pid <= 0) return false;
    out.program_id = stem.substr(0, dot);
    out.pid = static_cast<pid_t>(pid);
    // `out` is already filled when this check fails, so callers may use it only after true.
    return valid_program_id(out.program_id);
}

// Children this process started, reaped as they end.
struct Launched {
    // The entry goes once waitpid has collected the child, so a pid the system hands out again is
    // not mistaken for it.
    pid_t pid;
    Clock::steady_time started;
    // Set only by open_application; helpers such as xdg-open must not hold back a launch.
    bool application;
};
std::mutex launch_mutex;
std::vector<Launched> launched;

// A launched application that has not yet taken its lock counts as running
// for this long, so launches in quick succession start it once.
constexpr std::chrono::milliseconds kStartGrace{10'000};

// The caller holds launch_mutex.
void reap_locked() {
    for (auto it = launched.begin(); it != launched.end();) {
        int status = 0;
        // Asks for each listed pid rather than for any child (-1), which would take the exit
        // status away from the functions that wait for their own child.
        pid_t r = ::waitpid(it->pid, &status, WNOHANG);
        // ECHILD means there is no such child left to collect; without this case the entry would
        // stay in the list for good.
        if (r == it->pid || (r < 0 && errno == ECHILD)) {
            it = launched.erase(it);
        } else {
            ++it;
        }
    }
}

// A variable set to an empty string counts as unset.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : fallback;
}

// Starts argv[0] with `argv` in a session of its own, standard streams on
// /dev/null. Programs without "/" are looked up on PATH.
pid_t spawn(const std::vector<std::string>& argv, std::string* error) {
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, which must stay unchanged until the spawn call
    // returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    // A blocked signal stays blocked across exec, so the child gets an empty mask whatever the
    // calling thread has blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals also stay ignored across exec; these two go back to their default action in
    // the child.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set take effect only with their flags given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = argv[0].find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ)
                 : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
        set_error(error, "cannot start " + argv[0] + ": " + std::strerror(rc));
        return -1;
    }
    return pid;
}

// Starts a helper program and leaves it to finish on its own (reaped later).
bool spawn_detached(const std::vector<std::string>& argv, std::string* error) {
    std::lock_guard<std::mutex> lock(launch_mutex);
    reap_locked();
    pid_t pid = spawn(argv, error);
    if (pid < 0) return false;
    launched.push_back({pid, clock().now(), false});
    return true;
}

// An argument that starts with "-" would be read as an option.
std::string not_an_option(const std::string& arg) { return (!arg.empty() && arg[0] == '-') ? "./" + arg : arg; }

} // namespace

// ---------------------------------------------------------------------------
// Instances

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& program_id, std::string* error) {
    if (!valid_program_id(program_id)) {
        set_error(error, "unusable program id");
        return nullptr;
    }
    auto dir = instances_dir(error);
    if (!dir) return nullptr;
    // With the pid in the name, several instances of one program each have a file of their own.
    std::string path = *dir + "/" + program_id + "." + std::to_string(::getpid()) + ".lock";
    // A lister may remove the file as stale between our open and flock; then
    // the lock we hold is on a file nobody sees, and we make a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Without O_CLOEXEC a program started from here would inherit the descriptor and keep the
        // lock held after this process ended.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            set_error(error, "cannot open " + path + ": " + std::strerror(errno));
            return nullptr;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved because close may change errno.
            const int failure = errno;
            ::close(fd);
            // The file is named for this process: only a lister testing it
            // holds it, for a moment, and then removes it as stale.
            if (failure == EWOULDBLOCK) {
                // Five refusals in a row cost about 50 ms and end in the "cannot keep" error. A
                // second acquire of the same id in this process ends so too, as flock treats each
                // open of the file separately.
                clock().sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            set_error(error, "cannot lock " + path + ": " + std::strerror(failure));
            return nullptr;
        }
        struct stat held {}, named {};
        // Compares the file we locked with the one the path names now. Inode numbers are unique
        // only within one device, so both fields must match.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            // The descriptor now belongs to the InstanceLock; the lock lasts as long as it stays
            // open.
            return std::unique_ptr<InstanceLock>(new InstanceLock(path, fd));
        }
        ::close(fd);
    }
    set_error(error, "cannot keep " + path);
    return nullptr;
}

// The file is removed while still locked; closing first would leave an unlocked file that looks
// like one from a dead program.
InstanceLock::~InstanceLock() {
    ::unlink(path_.c_str());
    ::close(fd_);
}

// The result is empty when the folder cannot be used or read, with no error told. This process's
// own locks are listed too.
std::vector<RunningApplication> running_applications() {
    std::vector<RunningApplication> out;
    auto dir = instances_dir(nullptr);
    if (!dir) return out;
    DIR* d = ::opendir(dir->c_str());
    if (!d) return out;
    // Names are collected first and tested after closedir, so no file is removed while the folder
    // is being read.
    std::vector<std::pair<std::string, RunningApplication>> candidates;
    while (struct dirent* e = ::readdir(d)) {
        RunningApplication app;
        if (parse_lock_name(e->d_name, app)) candidates.emplace_back(e->d_name, app);
    }
    ::closedir(d);
    for (auto& [name, app] : candidates) {
        std::string path = *dir + "/" + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // The file may have gone since it was read from the folder, as when its program ended
        // normally.
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Only a refused lock proves a living holder. After another error the file is neither
            // listed nor removed.
            if (errno == EWOULDBLOCK) out.push_back(app);
        } else {
            ::unlink(path.c_str());  // its program is gone; we hold the lock while removing it
        }
        ::close(fd);
    }
    return out;
}

bool is_running(const std::string& program_id) {
    for (const auto& app : running_applications()) {
        if (app.program_id == program_id && app.pid != ::getpid()) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Launching

std::string application_path() {
    if (const char* v = std::getenv("ORBISK_APPLICATION_PATH"); v && *v) return v;
    std::error_code ec;
    // The link names the running executable itself, so the result depends on neither argv[0] nor
    // the current folder.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto sibling = self.parent_path() / kApplicationId;
        if (::access(sibling.c_str(), X_OK) == 0) return sibling.string();
    }
    // A bare name without a slash makes spawn search PATH.
    return kApplicationId;
}

LaunchResult open_application(const std::vector<std::string>& arguments, std::string* error) {
    // Held from the checks until the new child is listed, so two threads cannot both find nothing
    // running and start it twice.
    std::lock_guard<std::mutex> lock(launch_mutex);
    reap_locked();
    if (is_running(kApplicationId)) return LaunchResult::already_running;
    for (const auto& l : launched) {
        // Covers the time before the child takes its lock: a second call after 3 s answers
        // already_running, one after 12 s with still no lock starts it again. A child that ended
        // early was dropped by reap_locked, so it does not block a new launch.
        if (l.application && clock().now() - l.started < kStartGrace) return LaunchResult::already_running;
    }
    std::vector<std::string> argv{application_path()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = spawn(argv, error);
    if (pid < 0) return LaunchResult::failed;
    launched.push_back({pid, clock().now(), true});
    return LaunchResult::launched;
}

bool open(const std::string& url_or_path, std::string* error) {
    if (url_or_path.empty()) {
        set_error(error, "nothing to open");
        return false;
    }
    // True means only that the helper started; its exit status is not looked at.
    return spawn_detached({env_or("ORBISK_XDG_OPEN", "xdg-open"), not_an_option(url_or_path)}, error);
}

bool open_and_check(const std::string& url_or_path, std::string* error, std::chrono::milliseconds limit) {
    if (url_or_path.empty()) {
        set_error(error, "nothing to open");
        return false;
    }
    // The child is not in `launched` yet, so a reap on another thread cannot collect its status
    // before the loop below does.
    const pid_t pid = spawn({env_or("ORBISK_XDG_OPEN", "xdg-open"), not_an_option(url_or_path)}, error);
    if (pid < 0) return false;
    // xdg-open ends once the handler started (or could not); a handler it
    // runs in the foreground keeps it going, which counts as opened.
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // The pauses double from 5 ms up to 200 ms: 5, 10, 20, 40, 80, 160, 200, 200. A quick failure
    // is noticed soon and a slow start costs few wakeups.
    for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // The status can no longer be learned, which is not reported as a failure.
        if (r < 0 && errno != EINTR) return true;
        if (std::chrono::steady_clock::now() >= end) {
            std::lock_guard<std::mutex> lock(launch_mutex);
            launched.push_back({pid, clock().now(), false});  // reaped later
            return true;
        }
        std::this_thread::sleep_for(pause);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    set_error(error, WIFEXITED(status)
                         ? "no program could open it (xdg-open ended with status " +
                               std::to_string(WEXITSTATUS(status)) + "); choose one for this kind of file in the "
                               "desktop's settings"
                         : "the program that opens it ended at once");
    return false;
}

void reap_finished() {
    std::lock_guard<std::mutex> lock(launch_mutex);
    reap_locked();
}

std::string file_url(const std::string& absolute_path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // Works on bytes, so each byte of a multi-byte UTF-8 character is encoded by itself. The
    // unsigned type keeps the index into `hex` from going negative for bytes above 127.
    for (unsigned char c : absolute_path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool reveal(const std::string& path, std::string* error) {
    if (path.empty()) {
        set_error(error, "nothing to reveal");
        return false;
    }
    std::error_code ec;
    // Resolves "." and ".." in the text alone, without looking at links on disk.
    std::filesystem::path abs = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) {
        set_error(error, "cannot resolve " + path);
        return false;
    }
    std::string target = abs.string();
    // With the slash kept, the parent of "/a/b/" would come out as "/a/b" instead of "/a". The
    // size test leaves the root "/" whole.
    if (target.size() > 1 && target.back() == '/') target.pop_back();

    // The URL is percent-encoded, so the GVariant text needs no escaping.
    std::vector<std::string> call{env_or("ORBISK_GDBUS", "gdbus"),
                                  "call",
                                  "--session",
                                  "--timeout",
                                  "5",
                                  "--dest",
                                  "org.freedesktop.FileManager1",
                                  "--object-path",
                                  "/org/freedesktop/FileManager1",
                                  "--method",
                                  "org.freedesktop.FileManager1.ShowItems",
                                  "['" + file_url(target) + "']",
                                  "''"};
    // No error is passed on, since a failure here leads to the fallback below.
    pid_t pid = spawn(call, nullptr);
    if (pid > 0) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, 0);  // gdbus gives up after its --timeout
        } while (r < 0 && errno == EINTR);
        if (r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    }
    std::filesystem::path shown(target);
    std::string parent = shown.has_parent_path() ? shown.parent_path().string() : "/";
    return spawn_detached({env_or("ORBISK_XDG_OPEN", "xdg-open"), not_an_option(parent)}, error);
}

} // namespace orbisk::workspace

namespace orbisk::workspace {

int run_and_wait(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                 std::chrono::milliseconds limit) {
    if (argv.empty()) return -1;
    int in[2];
    int out[2];
    // Close-on-exec keeps this process's pipe ends out of the child; holding a copy of in[1], it
    // would never see the end of its input.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so the child keeps them as its standard
    // streams.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Only the signal mask is set: unlike a child of spawn(), this one stays in the caller's
    // session.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = argv[0].find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ)
                       : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // The child's two ends are closed by now, so only our own remain to be closed.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    // The input is small (a password line): one write, then end of file.
    if (!input.empty()) {
        const ssize_t ignored = ::write(in[1], input.data(), input.size());
        (void)ignored;
    }
    ::close(in[1]);
    const auto deadline = clock().now() + limit;
    int status = 0;
    bool ended = false;
    bool outputOpen = true;
    // Output is read while waiting, as a child that fills the pipe would otherwise block and never
    // end.
    while (!ended) {
        if (outputOpen) {
            struct pollfd p {out[0], POLLIN, 0};
            // Waits at most 20 ms, so the child's exit and the deadline are looked at regularly
            // even when nothing is written.
            if (::poll(&p, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0 && output != nullptr) output->append(buffer, static_cast<size_t>(n));
                // End of output is not the end of the program, which may close its output and run
                // on.
                if (n <= 0) outputOpen = false;
            }
        } else {
            // Polling a closed pipe returns at once and would spin, so a sleep keeps the same
            // pace.
            clock().sleep_for(std::chrono::milliseconds(20));
        }
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) ended = true;
        // Tested after waitpid, so a program that has just ended keeps its status even at the
        // limit.
        if (!ended && clock().now() >= deadline) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &status, 0);
            ::close(out[0]);
            return -1;
        }
    }
    // What the program wrote before it ended; a helper it left running may
    // hold the pipe open, so nothing here waits for the end of the output.
    while (outputOpen) {
        // Data in a pipe outlives its writer: if the loop read 4096 of 6000 bytes before it saw
        // the exit, the other 1904 are read here.
        struct pollfd p {out[0], POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        if (output != nullptr) output->append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for one; a program ended by
    // a signal gives -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace orbisk::workspace
