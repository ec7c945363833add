// The run of one mount of the engine's drive: the drive is handed to the
// mount layer's FUSE session with the engine's hooks (folder pulls through
// the Repo, the sign-in, the bridge's socket server, the engine's stop), and
// the guard keeps it until it is unmounted from outside, a stop signal
// arrives, or the parent is gone with nothing left to write. Also the
// helpers that clear or end a mount with fusermount3 (an argument vector,
// never a shell). The guard sleeps in poll on the loop's end, the stop
// signals and the parent's end, so an idle mount costs no wake-ups but its
// status tick.
#include "engine/mount_run.h"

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
#include <exception>
#include <optional>

#include "cache/files_db.h"
#include "connections/connection.h"
#include "core/logging.h"
#include "engine/kvfs.h"
#include "engine/repo.h"
#include "engine/ruredevi.h"
#include "mount/fuse_mount.h"
#include "platform/clock/clock.h"
#include "platform/workspace/workspace.h"

namespace {

using namespace std::chrono_literals;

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
    WorkingCopy* files = engine.get_working_copy();
    if (files == nullptr) {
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
    Repo* repo = engine.get_repo();
    orbisk::mount::MountedDrive drive{*files, {}, {}, {}, {}, {}};
    if (repo) drive.pull_folder = [repo](const char* folder) { return repo->pull(folder); };
    if (Connection* conn = engine.get_connection()) {
        drive.authorize = [conn] {
            try {
                conn->ensure_authorization();
            } catch (const std::exception&) {
            }
        };
    }
    // The socket server of the peer that shows file status icons.
    drive.serving = [] {
        if (Ruredevi* bridge = ruredevi.load()) bridge->start_ruredevi();
    };
    drive.ended = [&engine] { engine.stop_mounted(); };

    orbisk::mount::FuseSession session(drive);
    if (!session.mount({settings.mount_path, settings.fs_name, settings.read_only}, error)) return -1;
    if (repo) {
        repo->set_invalidator([&session](const std::string& path) { session.invalidate(path); });
        repo->start_threads();
    }
    if (settings.mounted) settings.mounted();

    session.serve([fd = loop_end.fd] {
        const uint64_t one = 1;
        if (::write(fd, &one, sizeof one) < 0) KVLOG("http") << "cannot tell the end of the loop";
    });
    guard(engine, settings, loop_end.fd);
    session.unmount(); // the kernel ends the connection; the loop returns
    if (settings.unmounted) settings.unmounted();
    session.close(); // calls the drive's `ended`, which stops the engine's threads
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
