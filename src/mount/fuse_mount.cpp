// The callback table of the mounted mode on libfuse3's high-level API and the
// FUSE session of one mounted drive. Each callback finds its drive in the
// session's private data (drive_of) and forwards to the drive's WorkingCopy;
// lookups of unknown paths and listings first pull their folder through the
// drive's hook. There are no lock entries: the kernel keeps advisory locks
// locally.
#include "mount/fuse_mount.h"

#include "mount/working_copy.h" // defines FUSE_USE_VERSION before fuse.h

#include <fuse3/fuse_lowlevel.h>

#include "core/logging.h"
#include "platform/pagecache/read_ahead.h"

#include <cstring>
#include <iostream>
#include <vector>

namespace {

using orbisk::mount::MountedDrive;

// Seconds the kernel keeps names and attributes it was given.
constexpr double kNameTimeout = 10.0;

// The drive of the request being served: the session's private data.
MountedDrive& drive_of() { return *static_cast<MountedDrive*>(fuse_get_context()->private_data); }

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return (slash == std::string::npos || slash == 0) ? std::string("/") : path.substr(0, slash);
}

bool is_trash(const char* path) { return std::strcmp(path, "/.Trashes") == 0; }

// The mode a new item is made with: the one asked for, less the creator's
// umask (the kernel may have applied it already; applying it again changes
// nothing).
mode_t creation_mode(mode_t mode) { return mode & ~fuse_get_context()->umask; }

int vq_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (is_trash(path)) return -ENOENT;
    if (fi != nullptr) return drive_of().files.fgetattr_(path, st, fi);
    MountedDrive& drive = drive_of();
    int rc = drive.files.getattr_(path, st);
    if (rc == -ENOENT && drive.pull_folder) {
        drive.pull_folder(parent_of(path).c_str());
        rc = drive.files.getattr_(path, st);
    }
    return rc;
}

int vq_readlink(const char* path, char* buffer, size_t size) { return drive_of().files.readlink_(path, buffer, size); }
int vq_mknod(const char* path, mode_t mode, dev_t device) {
    return drive_of().files.mknod_(path, creation_mode(mode), device);
}

int vq_mkdir(const char* path, mode_t mode) {
    if (is_trash(path) || std::strncmp(path, "/.TemporaryItems", 16) == 0) return -EPERM;
    return drive_of().files.mkdir_(path, creation_mode(mode));
}

int vq_unlink(const char* path) { return drive_of().files.unlink_(path); }
int vq_rmdir(const char* path) { return drive_of().files.rmdir_(path); }
int vq_symlink(const char* target, const char* link) { return drive_of().files.symlink_(target, link); }

int vq_rename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    if (flags & RENAME_NOREPLACE) {
        struct stat st {};
        if (drive_of().files.getattr_(to, &st) == 0) return -EEXIST;
    }
    if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) return -EINVAL;
    return drive_of().files.rename_(from, to);
}

int vq_link(const char* from, const char* to) { return drive_of().files.link_(from, to); }
int vq_chmod(const char* path, mode_t mode, struct fuse_file_info*) { return drive_of().files.chmod_(path, mode); }
int vq_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
    return drive_of().files.chown_(path, uid, gid);
}

int vq_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    return fi != nullptr ? drive_of().files.ftruncate_(path, size, fi) : drive_of().files.truncate_(path, size);
}

int vq_open(const char* path, struct fuse_file_info* fi) { return drive_of().files.open_(path, fi); }

int vq_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    return drive_of().files.read_(path, buffer, size, offset, fi);
}

int vq_read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t offset, struct fuse_file_info* fi) {
    return drive_of().files.read_buf_(path, bufp, size, offset, fi);
}

int vq_write(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* fi) {
    return drive_of().files.write_(path, data, size, offset, fi);
}

int vq_statfs(const char* path, struct statvfs* st) { return drive_of().files.statfs_(path, st); }
int vq_flush(const char* path, struct fuse_file_info* fi) { return drive_of().files.flush_(path, fi); }
int vq_release(const char* path, struct fuse_file_info* fi) { return drive_of().files.release_(path, fi); }
int vq_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    return drive_of().files.fsync_(path, datasync, fi);
}

int vq_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    return drive_of().files.setxattr_(path, name, value, size, flags);
}
int vq_getxattr(const char* path, const char* name, char* buffer, size_t size) {
    // `ls -l` asks every entry for "security.selinux" and
    // "system.posix_acl_access": names outside "user." are not kept, and
    // answer at once, before any lookup, that the namespace is not supported
    // (not that the entry lacks the name), so `ls` stops asking for the
    // other entries of the mount.
    if (std::strncmp(name, "user.", 5) != 0) return -EOPNOTSUPP;
    return drive_of().files.getxattr_(path, name, buffer, size);
}
int vq_listxattr(const char* path, char* buffer, size_t size) {
    return drive_of().files.listxattr_(path, buffer, size);
}
int vq_removexattr(const char* path, const char* name) { return drive_of().files.removexattr_(path, name); }
int vq_opendir(const char* path, struct fuse_file_info* fi) { return drive_of().files.opendir_(path, fi); }

int vq_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
               enum fuse_readdir_flags flags) {
    MountedDrive& drive = drive_of();
    if (offset == 0) {
        if (drive.authorize) drive.authorize();
        if (drive.pull_folder) {
            const int pulled = drive.pull_folder(path);
            // A folder never listed whose listing failed: its contents are
            // unknown, which an empty answer would hide.
            if (pulled == -EHOSTUNREACH || pulled == -EIO) return pulled;
            if (pulled != 0) std::cerr << "error pulling " << path << std::endl;
        }
    }
    return drive.files.readdir_(path, buffer, filler, offset, fi, flags);
}

int vq_releasedir(const char* path, struct fuse_file_info* fi) { return drive_of().files.releasedir_(path, fi); }

void* vq_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // Cached bytes go from the cache file's pages to the kernel by splice,
    // without a copy through our memory, where the kernel and library offer it.
    // Requests are not received by splice: with no write_buf operation the
    // library would copy each write's bytes out of the pipe into memory anyway,
    // at two more system calls per request (a `cp` into the mount sends one
    // request per 128 KiB).
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_READ);
    // Larger reads ahead where this process may set them; without, the
    // kernel's window stays, which is also right.
    if (const std::string why = orbisk::pagecache::askWideReadAhead(*conn, drive_of().mount_path); !why.empty())
        KVLOG("info") << "the kernel's read-ahead window stays: " << why;
    // Paths in every callback; the kernel's own inode numbers.
    cfg->use_ino = 0;
    cfg->hard_remove = 0;
    cfg->nullpath_ok = 0;
    // Names and attributes that a listing handed to the kernel stay valid
    // for a while: `ls -l` of a large folder then takes its entries' stat
    // from the listing even when the machine is slow, instead of one request
    // per entry once the library's default second has passed. Changes made
    // here go through the kernel; a refresh that finds remote changes
    // invalidates the folder.
    cfg->entry_timeout = kNameTimeout;
    cfg->attr_timeout = kNameTimeout;
    if (const MountedDrive& drive = drive_of(); drive.serving) drive.serving();
    return fuse_get_context()->private_data;
}

void vq_destroy(void* data) {
    // The end of the mount: the drive's threads stop and its changed rows
    // are written; the process carries on.
    if (const auto* drive = static_cast<MountedDrive*>(data); drive != nullptr && drive->ended) drive->ended();
}

int vq_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return drive_of().files.create_(path, creation_mode(mode), fi);
}

int vq_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    if (fi != nullptr) {
        const std::string current = drive_of().files.handle_path(fi->fh);
        if (!current.empty()) return drive_of().files.utimens_(current.empty() ? "/" : current.c_str(), tv);
    }
    return drive_of().files.utimens_(path, tv);
}

struct fuse_operations make_operations() {
    struct fuse_operations ops {};
    ops.getattr = vq_getattr;
    ops.readlink = vq_readlink;
    ops.mknod = vq_mknod;
    ops.mkdir = vq_mkdir;
    ops.unlink = vq_unlink;
    ops.rmdir = vq_rmdir;
    ops.symlink = vq_symlink;
    ops.rename = vq_rename;
    ops.link = vq_link;
    ops.chmod = vq_chmod;
    ops.chown = vq_chown;
    ops.truncate = vq_truncate;
    ops.open = vq_open;
    ops.read = vq_read;
    ops.read_buf = vq_read_buf; // used in place of read
    ops.write = vq_write;
    ops.statfs = vq_statfs;
    ops.flush = vq_flush;
    ops.release = vq_release;
    ops.fsync = vq_fsync;
    ops.setxattr = vq_setxattr;
    ops.getxattr = vq_getxattr;
    ops.listxattr = vq_listxattr;
    ops.removexattr = vq_removexattr;
    ops.opendir = vq_opendir;
    ops.readdir = vq_readdir;
    ops.releasedir = vq_releasedir;
    ops.init = vq_init;
    ops.destroy = vq_destroy;
    ops.create = vq_create;
    ops.utimens = vq_utimens;
    return ops;
}

} // namespace

namespace orbisk::mount {

FuseSession::~FuseSession() { close(); }

bool FuseSession::mount(const MountOptions& options, std::string* error) {
    static const struct fuse_operations ops = make_operations();
    std::vector<std::string> argv_s{"kvfs", "-ofsname=" + options.fs_name, "-osubtype=orbisk",
                                    orbisk::pagecache::maxReadOption()};
    if (options.read_only) argv_s.push_back("-oro");
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fs_ = fuse_new(&args, &ops, sizeof(ops), &drive_);
    if (fs_ == nullptr) {
        if (error) *error = "cannot create the FUSE file system";
        return false;
    }
    if (fuse_mount(fs_, options.path.c_str()) != 0) {
        fuse_destroy(fs_);
        fs_ = nullptr;
        if (error) *error = "cannot mount at " + options.path;
        return false;
    }
    drive_.mount_path = options.path;
    mounted_ = true;
    return true;
}

void FuseSession::serve(std::function<void()> loop_ended) {
    if (fs_ == nullptr || loop_.joinable()) return;
    loop_ = std::thread([fs = fs_, loop_ended = std::move(loop_ended)] {
        struct fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_mt(fs, cfg);
        fuse_loop_cfg_destroy(cfg);
        if (loop_ended) loop_ended();
    });
}

void FuseSession::invalidate(const std::string& path) {
    if (fs_ != nullptr) fuse_invalidate_path(fs_, path.c_str());
}

void FuseSession::unmount() {
    if (mounted_) {
        fuse_session_exit(fuse_get_session(fs_));
        fuse_unmount(fs_); // the kernel ends the connection; the loop returns
        mounted_ = false;
    }
    if (loop_.joinable()) loop_.join();
}

void FuseSession::close() {
    unmount();
    if (fs_ != nullptr) {
        fuse_destroy(fs_); // calls destroy: the drive's `ended` hook
        fs_ = nullptr;
    }
}

} // namespace orbisk::mount
