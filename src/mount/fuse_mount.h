// The mounted mode's binding to libfuse3's high-level (path-based) API: the
// callback table that forwards each request to a drive's file-operation
// layer, and the FUSE session of one mounted drive (made, mounted, served on
// a thread of its own, unmounted, ended). Each session's private data is its
// own MountedDrive, so one process can mount several drives; the callbacks
// know the drive only through it, never the engine that runs it.
#pragma once

#include <functional>
#include <string>
#include <thread>

class WorkingCopy;
struct fuse;

namespace orbisk::mount {

// What the callbacks of one mounted drive reach: its file-operation layer and
// the hooks of whoever runs the drive. An empty hook is skipped.
struct MountedDrive {
    WorkingCopy& files;
    // Brings a folder's listing from the store into the drive's rows: before
    // a lookup of a name the rows do not hold (in its parent) and before a
    // listing. 0; -EHOSTUNREACH or -EIO when a folder never listed could not
    // be listed now (its contents are unknown); another value on other
    // failures.
    std::function<int(const char* folder)> pull_folder;
    // Renews the store's sign-in where needed, before a listing pulls its folder.
    std::function<void()> authorize;
    // Called once the kernel's connection is set up, before requests are served.
    std::function<void()> serving;
    // Called when the file system ends (after the unmount): the drive's
    // threads stop and its changed rows are written.
    std::function<void()> ended;
    // The folder the drive is mounted at: set by FuseSession::mount.
    std::string mount_path;
};

struct MountOptions {
    std::string path;
    std::string fs_name;
    bool read_only = false;
};

// One drive mounted through libfuse3. The drive must outlive the session.
class FuseSession {
public:
    explicit FuseSession(MountedDrive& drive) : drive_(drive) {}
    // Unmounts (when still mounted) and ends the file system.
    ~FuseSession();
    FuseSession(const FuseSession&) = delete;
    FuseSession& operator=(const FuseSession&) = delete;

    // Makes the file system and mounts it at options.path; false, with the
    // reason in *error, when it cannot.
    bool mount(const MountOptions& options, std::string* error);
    // Serves requests on a thread of its own until the volume is unmounted,
    // from outside or by unmount(); loop_ended is then called on that thread.
    void serve(std::function<void()> loop_ended);
    // Tells the kernel to forget what it keeps of path (names and attributes).
    void invalidate(const std::string& path);
    // Ends serving: unmounts and waits for the loop to return.
    void unmount();
    // Ends the file system, which calls the drive's `ended` hook; unmounts first.
    void close();

private:
    MountedDrive& drive_;
    struct fuse* fs_ = nullptr;
    bool mounted_ = false;
    std::thread loop_;
};

} // namespace orbisk::mount
