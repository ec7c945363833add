// Ending older instances of the application at start.
#include "app/shell/Takeover.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock/clock.h"
#include "platform/workspace/workspace.h"

namespace orbisk::app {

namespace {

bool holdsLock(const std::string& programId, pid_t pid) {
    for (const auto& app : workspace::running_applications())
        if (app.program_id == programId && app.pid == pid) return true;
    return false;
}

} // namespace

bool processEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return true;
    // "<pid> (<name>) <state> ...": the name may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';  // a zombie has closed its files already
}

namespace {

// The process's start time in clock ticks after boot (field 22 of its stat
// line), or nothing when it is gone.
std::optional<unsigned long long> startTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // The state is field 3; the start time is 19 fields after it.
    for (int i = 3; i < 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

} // namespace

bool startedBefore(pid_t pid, pid_t than) {
    const auto mine = startTicks(pid), theirs = startTicks(than);
    if (!mine || !theirs) return false;
    return *mine != *theirs ? *mine < *theirs : pid < than;
}

bool runsThisProgram(pid_t pid) {
    struct stat mine{}, theirs{};
    if (::stat("/proc/self/exe", &mine) != 0) return false;
    const std::string path = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(path.c_str(), &theirs) != 0) return false;
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

TakeoverResult takeOverOlderInstances(const std::string& programId, std::chrono::milliseconds limit,
                                      bool launchedByProvider) {
    TakeoverResult result;
    std::vector<pid_t> older;
    for (const auto& app : workspace::running_applications()) {
        if (app.program_id != programId || app.pid == ::getpid() || app.pid <= 0) continue;
        if (!runsThisProgram(app.pid)) continue;
        if (launchedByProvider) {
            result.yielded = true;
            return result;
        }
        if (startedBefore(app.pid, ::getpid())) older.push_back(app.pid);
    }
    std::vector<pid_t> signalled;
    for (pid_t pid : older)
        if (::kill(pid, SIGTERM) == 0) signalled.push_back(pid);
    const auto deadline = clock().now() + limit;
    std::vector<pid_t> left = signalled;
    while (!left.empty()) {
        // The lock goes before the process has closed its message ports:
        // an engine started meanwhile would answer the older instance.
        std::erase_if(left, [&](pid_t pid) { return !holdsLock(programId, pid) && processEnded(pid); });
        if (left.empty() || clock().now() >= deadline) break;
        clock().sleep_for(std::chrono::milliseconds(100));
    }
    for (pid_t pid : left) {
        // Still the same program (the pid was not reused), locked or ending.
        if (runsThisProgram(pid) && ::kill(pid, SIGKILL) == 0) result.killed.push_back(pid);
    }
    for (pid_t pid : signalled)
        if (std::find(left.begin(), left.end(), pid) == left.end()) result.terminated.push_back(pid);
    return result;
}

} // namespace orbisk::app
