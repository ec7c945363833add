// Single instance: a starting `orbisk` ends an older one before it starts
// any drive, so two engines never share a drive's port and database. Only a
// process whose instance lock is held and whose executable is this program
// is signalled.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orbisk::app {

// True when /proc/<pid>/exe names the same file as this process's executable.
bool runsThisProgram(pid_t pid);

// True when the process is gone or a zombie (its files and ports closed).
bool processEnded(pid_t pid);

// True when `pid` was started before `than` (by start time, then by pid);
// false when either is gone.
bool startedBefore(pid_t pid, pid_t than);

struct TakeoverResult {
    std::vector<pid_t> terminated;  // ended by SIGTERM within the limit
    std::vector<pid_t> killed;      // still there after it: SIGKILL
    bool yielded = false;           // another instance runs: this one should end
};

// SIGTERMs every other running instance of `programId` that runs this
// program and was started before this process (instances hold their lock
// from their start, so two starting at once never end each other), waits
// (polling on the process clock) until their locks are free
// and the processes have ended, and SIGKILLs those still there after `limit`.
// An instance a File Provider host started (`launchedByProvider`) only stands
// in for a missing application: when any other instance runs, however recent,
// it signals nobody and reports `yielded`. The host's launch may cross a
// user's own start, and must never end the instance the user started.
TakeoverResult takeOverOlderInstances(const std::string& programId, std::chrono::milliseconds limit,
                                      bool launchedByProvider = false);

} // namespace orbisk::app
