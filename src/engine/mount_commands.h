// The commands a person runs beside a mounted drive: `kvfs --unmount` (which
// stops the drive's engine once it has stored the changes that wait, or
// leaves them with --now, refuses a busy folder unless --lazy, and says what
// happens on the way) and `kvfs --status`. Both find the engine through the
// process id it records and read the status file it keeps.
#pragma once

#include <string>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace kvfs_commands {

// Where a mounted drive's engine records its process id.
std::string engine_pid_file(const std::string& drive_id);
// The engine named in that file when the process still runs this program; 0 otherwise.
pid_t running_engine(const std::string& drive_id);
// Whether a file system is mounted at the path (the mount table says so).
bool is_mount_point(const std::string& path);

struct UnmountChoice {
    bool now = false;  // leave the changes that wait for the next mount
    bool lazy = false; // detach the folder even while programs use it
};

// `kvfs --unmount`: 0 once the drive is unmounted (or, with --lazy, detached);
// 1 with a sentence on standard error otherwise.
int unmount_drive(const std::string& name, const std::string& drive_id, const std::string& folder,
                  UnmountChoice choice);

// `kvfs --status [drive]`: the lines of every drive of the records, or of the
// one named; 1 when that one is not found.
int show_status(const nlohmann::json& records, const std::string& drive, const std::string& favorites);

} // namespace kvfs_commands
