// The run of one mount of the engine's drive: the drive is mounted through
// the mount layer's FUSE session and served until it is unmounted, stopped by
// a signal or orphaned; and the helpers that clear or end a mount with
// fusermount3 (an argument vector, never a shell). The stop signals and the
// parent guard are the process's: one run per process.
#pragma once

#include <functional>
#include <string>

class KvFS;

namespace kvfs_mount {

struct MountSettings {
    std::string mount_path;
    std::string fs_name;
    // The process that started us; once it no longer exists (and the
    // write-back queue is idle) the guard unmounts. 0 turns the guard off.
    int parent_pid = 0;
    // Called once the volume is mounted (before requests are served).
    std::function<void()> mounted;
    // Mounted read-only (a drive shown from its cache alone).
    bool read_only = false;
    // Called about once a second while the volume is mounted.
    std::function<void()> tick;
    // Called once the volume is unmounted, before the engine's threads stop:
    // the write-back queue still works here.
    std::function<void()> unmounted;
};

// Blocks the stop signals (SIGTERM, SIGINT, SIGHUP) in the calling thread,
// so that threads started afterwards leave them to run_mount. Call before
// the engine starts its threads.
void block_stop_signals();

// Mounts the engine's drive and serves it until the volume is unmounted from
// outside, a stop signal arrives, or the guard sees the parent gone and the
// queue idle; then unmounts, stops the engine's threads and returns 0. A
// mount that cannot be made returns -1 with the reason in *error.
int run_mount(KvFS& engine, const MountSettings& settings, std::string* error);

// A mount of ours left by a killed process answers ENOTCONN: it is lazily
// unmounted. True when the path is usable afterwards (or was fine).
bool clear_stale_mount(const std::string& path);

// Unmounts a mounted folder (fusermount3 -u). 0, or the program's status.
int unmount_folder(const std::string& path);

} // namespace kvfs_mount
