// Running applications, opening the application, and handing URLs and files
// to the desktop.
//
// - A running program holds "<runtime folder>/instances/<program id>.<pid>.lock"
//   with flock for its whole life (InstanceLock); running_applications()
//   lists the files whose lock is held, and removes those left by programs
//   that died.
// - open_application() starts the application with posix_spawn (an argument
//   vector, never a shell) in a session of its own with its standard streams
//   on /dev/null, unless an instance of it runs. $ORBISK_APPLICATION_PATH
//   overrides the program's path (tests use a stand-in).
// - open() hands a URL or file to xdg-open; reveal() asks the file manager
//   (org.freedesktop.FileManager1.ShowItems over D-Bus, through gdbus) and
//   falls back to xdg-open of the parent folder. $ORBISK_XDG_OPEN and
//   $ORBISK_GDBUS override those programs' paths.
#pragma once

#include <memory>
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orbisk::workspace {

// The program id of the application.
inline constexpr const char* kApplicationId = "orbisk";

struct RunningApplication {
    std::string program_id;
    pid_t pid = 0;
};

// This process's entry in the list of running applications.
class InstanceLock {
public:
    // Null when the lock cannot be made (bad id, folder refused); *error says why.
    static std::unique_ptr<InstanceLock> acquire(const std::string& program_id, std::string* error = nullptr);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    const std::string& path() const { return path_; }

private:
    InstanceLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_;
};

std::vector<RunningApplication> running_applications();
// True when a process other than this one runs `program_id`.
bool is_running(const std::string& program_id);

enum class LaunchResult { launched, already_running, failed };

// The application's program: $ORBISK_APPLICATION_PATH, else "orbisk" next to
// this process's executable, else "orbisk" looked up on PATH.
std::string application_path();
// Starts the application with `arguments` (after argv[0]) unless it runs
// already or a launch of it from this process is still starting up.
LaunchResult open_application(const std::vector<std::string>& arguments, std::string* error = nullptr);

// Opens a URL or a file with the desktop's handler (xdg-open).
bool open(const std::string& url_or_path, std::string* error = nullptr);
// As open(), and waits up to `limit` for xdg-open's status: false, with a
// sentence in *error, when it ended with a failure (no program for the
// file's kind could start). Still running at the limit counts as opened.
// For a caller off the main thread.
bool open_and_check(const std::string& url_or_path, std::string* error, std::chrono::milliseconds limit);
// Collects the programs launched here that have ended, so none stays a
// zombie until the next launch (a program that waits for SIGCHLD calls it).
void reap_finished();
// Shows a file or folder in the file manager.
bool reveal(const std::string& path, std::string* error = nullptr);

// Runs a program with an argument vector (never a shell), writes `input` to
// its standard input and closes it, collects its standard output into
// *output (when given; standard error goes to /dev/null) and waits at most
// `limit` on the process clock, after which the program is ended. Its exit
// status, or -1 when it could not start or was ended.
int run_and_wait(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                 std::chrono::milliseconds limit);

// Percent-encodes an absolute path as a file:// URL.
std::string file_url(const std::string& absolute_path);

} // namespace orbisk::workspace
