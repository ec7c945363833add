// An engine of the mounted mode as the mount tests run it: `kvfs --mount
// <drive> --foreground` started with the drive's secret on its standard
// input and its output appended to a log of its own (standard error too,
// unless it is given a file of its own), the drive folder it mounts below
// <home>/CloudStorage, and the "Up to date" reports that the tests wait for.
// A mount a killed engine leaves behind is cleared when the object goes.
// ORBISK_TEST_VERBOSE=1 has the engine log every request (--verbose).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace orbisk_test {

// Why a mount cannot be tested here, or "".
inline std::string fuse_unusable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse cannot be opened: " + std::string(std::strerror(errno));
    ::close(fd);
    if (which("fusermount3").empty()) return "fusermount3 is not installed";
    return "";
}

// Whether a FUSE file system is mounted at `folder` (a stale mount, whose
// engine is gone, still counts).
inline bool fuse_mounted(const std::filesystem::path& folder) {
    return read_file("/proc/self/mounts").find(" " + folder.string() + " fuse") != std::string::npos;
}

class MountedEngine {
public:
    // `name` is the drive's name: its folder is Orbisk-<name without blanks>.
    // Standard error goes to `errors` when given, else to `log` as well.
    MountedEngine(const std::filesystem::path& home, std::string drive, const std::string& name, std::string log,
                  std::string errors = "")
        : drive_(std::move(drive)), log_(std::move(log)), errors_(std::move(errors)) {
        std::string component;
        for (char c : name) {
            if (c != ' ') component += c;
        }
        mount_ = home / "CloudStorage" / ("Orbisk-" + component);
    }
    MountedEngine(const MountedEngine&) = delete;
    MountedEngine& operator=(const MountedEngine&) = delete;
    ~MountedEngine() {
        stop(SIGTERM);
        struct stat st {};
        if (::stat(mount_.c_str(), &st) != 0 && errno == ENOTCONN) {
            run_on_path({"fusermount3", "-u", "-z", mount_.string()});
        }
    }

    // Starts the engine and answers its question for the drive's secret
    // with `secret`, without waiting for the mount; why not, or "".
    std::string spawn(const std::string& secret) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return "no pipe";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (errors_.empty()) {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        }
        const std::string kvfs = program_path("kvfs");
        std::vector<std::string> args{kvfs, "--mount", drive_, "--foreground"};
        if (std::getenv("ORBISK_TEST_VERBOSE")) args.push_back("--verbose");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, kvfs.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (rc != 0) {
            ::close(in[1]);
            pid_ = -1;
            return "kvfs could not be started";
        }
        stdin_ = in[1];
        const std::string line = secret + "\n";
        if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "no secret sent";
        return "";
    }

    // Starts the engine as spawn() does and waits until `ready` (a folder in
    // the mount) can be listed; why not, or "".
    std::string start(const std::string& secret, const std::filesystem::path& ready) {
        using namespace std::chrono_literals;
        if (std::string why = spawn(secret); !why.empty()) return why;
        const bool shown = wait_until(
            [&] {
                int err = 0;
                list_dir(ready, &err);
                return err == 0 && mounted();
            },
            30s);
        return shown ? "" : "the drive was not mounted; log:\n" + read_file(log_);
    }

    // Waits up to `limit` for the engine to end on its own; its wait status,
    // or nothing while it still runs.
    std::optional<int> ended(std::chrono::milliseconds limit) {
        int status = 0;
        if (pid_ <= 0 || !wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
            return std::nullopt;
        }
        pid_ = -1;
        stop(SIGTERM); // only closes its standard input now
        return status;
    }

    // Sends `sig` to a running engine without waiting (ended() tells its end).
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Sends `sig` to a running engine, waits for its end and closes its
    // standard input.
    void stop(int sig) {
        if (pid_ > 0) {
            ::kill(pid_, sig);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    size_t up_to_date_count() const {
        const std::string text = read_file(log_);
        const std::string line = drive_ + ":KESTRUNE_STATUS:Up to date";
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }
    // Waits for the queue to report it drained after `before` reports.
    bool settled_after(size_t before) const {
        using namespace std::chrono_literals;
        return wait_until([&] { return up_to_date_count() > before; }, 60s);
    }

    const std::filesystem::path& mount() const { return mount_; }
    bool mounted() const { return fuse_mounted(mount_); }
    std::string log() const { return read_file(log_); }

private:
    std::string drive_;
    std::string log_;
    std::string errors_;
    std::filesystem::path mount_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

} // namespace orbisk_test
