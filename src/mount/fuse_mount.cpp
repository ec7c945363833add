// The callback table of the mounted mode on libfuse3's high-level API and the
// run of one mount. Each callback forwards to the drive's WorkingCopy; lookups
// of unknown paths and listings pull their folder through the Repo first.
// There are no lock entries: the kernel keeps advisory locks locally. The
// mount's guard sleeps in poll on the loop's end, the stop signals and the
// parent's end, so an idle mount costs no wake-ups but its status tick.
#include "engine/mount_run.h"

#include "mount/working_copy.h" // defines FUSE_USE_VERSION before fuse.h

#include <fuse3/fuse_lowlevel.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "cache/files_db.h"
#include "connections/connection.h"
#include "core/logging.h"
#include "engine/kvfs.h"
#include "engine/repo.h"
#include "engine/ruredevi.h"
#include "platform/clock/clock.h"
#include "platform/workspace/workspace.h"

namespace {

using namespace std::chrono_literals;

// Seconds the kernel keeps names and attributes it was given.
constexpr double kNameTimeout = 10.0;

KvFS* engine_of() { return static_cast<KvFS*>(fuse_get_context()->private_data); }
WorkingCopy& wc() { return *engine_of()->get_working_copy(); }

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
    if (fi != nullptr) return wc().fgetattr_(path, st, fi);
    int rc = wc().getattr_(path, st);
    if (rc == -ENOENT) {
        if (Repo* repo = engine_of()->get_repo()) {
            repo->pull(parent_of(path).c_str());
            rc = wc().getattr_(path, st);
        }
    }
    return rc;
}

int vq_readlink(const char* path, char* buffer, size_t size) { return wc().readlink_(path, buffer, size); }
int vq_mknod(const char* path, mode_t mode, dev_t device) { return wc().mknod_(path, creation_mode(mode), device); }

int vq_mkdir(const char* path, mode_t mode) {
    if (is_trash(path) || std::strncmp(path, "/.TemporaryItems", 16) == 0) return -EPERM;
    return wc().mkdir_(path, creation_mode(mode));
}

int vq_unlink(const char* path) { return wc().unlink_(path); }
int vq_rmdir(const char* path) { return wc().rmdir_(path); }
int vq_symlink(const char* target, const char* link) { return wc().symlink_(target, link); }

int vq_rename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    if (flags & RENAME_NOREPLACE) {
        struct stat st {};
        if (wc().getattr_(to, &st) == 0) return -EEXIST;
    }
    if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) return -EINVAL;
    return wc().rename_(from, to);
}

int vq_link(const char* from, const char* to) { return wc().link_(from, to); }
int vq_chmod(const char* path, mode_t mode, struct fuse_file_info*) { return wc().chmod_(path, mode); }
int vq_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) { return wc().chown_(path, uid, gid); }

int vq_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    return fi != nullptr ? wc().ftruncate_(path, size, fi) : wc().truncate_(path, size);
}

int vq_open(const char* path, struct fuse_file_info* fi) { return wc().open_(path, fi); }

int vq_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    return wc().read_(path, buffer, size, offset, fi);
}

int vq_read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t offset, struct fuse_file_info* fi) {
    return wc().read_buf_(path, bufp, size, offset, fi);
}

int vq_write(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* fi) {
    return wc().write_(path, data, size, offset, fi);
}

int vq_statfs(const char* path, struct statvfs* st) { return wc().statfs_(path, st); }
int vq_flush(const char* path, struct fuse_file_info* fi) { return wc().flush_(path, fi); }
int vq_release(const char* path, struct fuse_file_info* fi) { return wc().release_(path, fi); }
int vq_fsync(const char* path, int datasync, struct fuse_file_info* fi) { return wc().fsync_(path, datasync, fi); }

int vq_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    return wc().setxattr_(path, name, value, size, flags);
}
int vq_getxattr(const char* path, const char* name, char* buffer, size_t size) {
    // `ls -l` asks every entry for "security.selinux" and
    // "system.posix_acl_access": names outside "user." are not kept, and
    // answer at once, before any lookup, that the namespace is not supported
    // (not that the entry lacks the name), so `ls` stops asking for the
    // other entries of the mount.
    if (std::strncmp(name, "user.", 5) != 0) return -EOPNOTSUPP;
    return wc().getxattr_(path, name, buffer, size);
}
int vq_listxattr(const char* path, char* buffer, size_t size) { return wc().listxattr_(path, buffer, size); }
int vq_removexattr(const char* path, const char* name) { return wc().removexattr_(path, name); }
int vq_opendir(const char* path, struct fuse_file_info* fi) { return wc().opendir_(path, fi); }

int vq_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
               enum fuse_readdir_flags flags) {
    if (offset == 0) {
        KvFS* engine = engine_of();
        if (Connection* conn = engine->get_connection()) {
            try {
                conn->ensure_authorization();
            } catch (const std::exception&) {
            }
        }
        if (Repo* repo = engine->get_repo()) {
            const int pulled = repo->pull(path);
            // A folder never listed whose listing failed: its contents are
            // unknown, which an empty answer would hide.
            if (pulled == -EHOSTUNREACH || pulled == -EIO) return pulled;
            if (pulled != 0) std::cerr << "error pulling " << path << std::endl;
        }
    }
    return wc().readdir_(path, buffer, filler, offset, fi, flags);
}

int vq_releasedir(const char* path, struct fuse_file_info* fi) { return wc().releasedir_(path, fi); }

void* vq_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // Cached bytes go from the cache file's pages to the kernel by splice,
    // without a copy through our memory, where the kernel and library offer it.
    // Requests are not received by splice: with no write_buf operation the
    // library would copy each write's bytes out of the pipe into memory anyway,
    // at two more system calls per request (a `cp` into the mount sends one
    // request per 128 KiB).
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_READ);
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
    // The socket server of the peer that shows file status icons.
    if (Ruredevi* bridge = ruredevi.load()) bridge->start_ruredevi();
    return fuse_get_context()->private_data;
}

void vq_destroy(void* data) {
    // The end of the mount: threads stop and changed rows are written; the
    // process carries on.
    if (auto* engine = static_cast<KvFS*>(data)) engine->stop_mounted();
}

int vq_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return wc().create_(path, creation_mode(mode), fi);
}

int vq_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    if (fi != nullptr) {
        const std::string current = wc().handle_path(fi->fh);
        if (!current.empty()) return wc().utimens_(current.empty() ? "/" : current.c_str(), tv);
    }
    return wc().utimens_(path, tv);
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

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// A descriptor closed when it goes out of scope.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// How long poll may sleep until `due` (-1: for ever), in whole milliseconds
// rounded up so that a wake never comes early.
int millis_until(const std::optional<orbisk::Clock::steady_time>& due) {
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(orbisk::clock().remaining(*due)).count();
    return static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000LL));
}

// The guard of a mount: returns on a stop signal, at the end of the FUSE
// loop (an unmount from outside, told by `loop_end`), or once the parent is
// gone with nothing left to write. It sleeps in poll between events: the
// only timed wakes are the status tick and, while the parent is gone but
// changes still wait, the check of the write-back queue.
void guard(KvFS& engine, const kvfs_mount::MountSettings& settings, int loop_end) {
    const sigset_t set = stop_signals();
    const OwnedFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signals.fd < 0) KVLOG("http") << "cannot watch for stop signals: " << std::strerror(errno);
    // The parent's pidfd becomes readable when it ends, even when a
    // subreaper adopted us; without one the parent is asked every 2 s.
    const OwnedFd parent(settings.parent_pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, settings.parent_pid, 0))
                                                 : -1);
    bool parent_gone = settings.parent_pid > 0 && parent.fd < 0 && errno == ESRCH;
    const bool ask_parent = settings.parent_pid > 0 && parent.fd < 0 && !parent_gone;
    std::optional<orbisk::Clock::steady_time> next_tick;
    if (settings.tick) next_tick = orbisk::clock().now();
    std::optional<orbisk::Clock::steady_time> next_guard;
    if (parent_gone || ask_parent) next_guard = orbisk::clock().now();
    for (;;) {
        const auto now = orbisk::clock().now();
        if (next_tick && now >= *next_tick) {
            next_tick = now + 1s;
            settings.tick();
        }
        if (next_guard && now >= *next_guard) {
            next_guard = now + 2s;
            if (ask_parent) parent_gone = ::kill(settings.parent_pid, 0) != 0 && errno == ESRCH;
            if (parent_gone && engine.get_filesdb()->queue_idle()) {
                KVLOG("http") << "parent gone, unmounting";
                return;
            }
        }
        const auto due = !next_guard || (next_tick && *next_tick < *next_guard) ? next_tick : next_guard;
        struct pollfd fds[3] = {{loop_end, POLLIN, 0}, {signals.fd, POLLIN, 0}, {parent.fd, POLLIN, 0}};
        if (::poll(fds, 3, millis_until(due)) < 0 && errno != EINTR) {
            KVLOG("http") << "the mount's guard cannot wait: " << std::strerror(errno);
            return;
        }
        if (fds[0].revents != 0) return; // the loop ended: unmounted from outside
        if (fds[1].revents != 0) {
            struct signalfd_siginfo info {};
            if (::read(signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                KVLOG("http") << "stopping on signal " << info.ssi_signo;
                return;
            }
        }
        if (fds[2].revents != 0 && !parent_gone) {
            // From now on the queue decides, checked every 2 s.
            parent_gone = true;
            next_guard = orbisk::clock().now();
        }
    }
}

} // namespace

namespace kvfs_mount {

void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_mount(KvFS& engine, const MountSettings& settings, std::string* error) {
    if (engine.get_working_copy() == nullptr) {
        if (error) *error = "the drive has no file-operation layer";
        return -1;
    }
    // The end of the FUSE loop (an unmount from outside) reaches the guard
    // through this eventfd.
    const OwnedFd loop_end(::eventfd(0, EFD_CLOEXEC));
    if (loop_end.fd < 0) {
        if (error) *error = std::string("cannot watch the mount: ") + std::strerror(errno);
        return -1;
    }
    static const struct fuse_operations ops = make_operations();
    std::vector<std::string> argv_s{"kvfs", "-ofsname=" + settings.fs_name, "-osubtype=orbisk"};
    if (settings.read_only) argv_s.push_back("-oro");
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    struct fuse* fs = fuse_new(&args, &ops, sizeof(ops), &engine);
    if (fs == nullptr) {
        if (error) *error = "cannot create the FUSE file system";
        return -1;
    }
    if (fuse_mount(fs, settings.mount_path.c_str()) != 0) {
        fuse_destroy(fs);
        if (error) *error = "cannot mount at " + settings.mount_path;
        return -1;
    }
    if (Repo* repo = engine.get_repo()) {
        repo->set_invalidator([fs](const std::string& path) { fuse_invalidate_path(fs, path.c_str()); });
        repo->start_threads();
    }
    if (settings.mounted) settings.mounted();

    std::thread loop([fs, loop_end = loop_end.fd] {
        struct fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_mt(fs, cfg);
        fuse_loop_cfg_destroy(cfg);
        const uint64_t one = 1;
        if (::write(loop_end, &one, sizeof one) < 0) KVLOG("http") << "cannot tell the end of the loop";
    });
    guard(engine, settings, loop_end.fd);
    fuse_session_exit(fuse_get_session(fs));
    fuse_unmount(fs); // the kernel ends the connection; the loop returns
    loop.join();
    if (settings.unmounted) settings.unmounted();
    fuse_destroy(fs); // calls destroy, which stops the engine's threads
    engine.stop_mounted();
    return 0;
}

bool clear_stale_mount(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOTCONN) return true;
    KVLOG("http") << "clearing a stale mount at " << path;
    orbisk::workspace::run_and_wait({"fusermount3", "-u", "-z", path}, "", nullptr, 10s);
    return ::stat(path.c_str(), &st) == 0 || errno != ENOTCONN;
}

int unmount_folder(const std::string& path) {
    return orbisk::workspace::run_and_wait({"fusermount3", "-u", path}, "", nullptr, 30s);
}

} // namespace kvfs_mount
