// Local and remote message ports over Unix stream sockets, the runtime folder
// and port names, and the watcher that notices remote owners going away.
//
// Threads: each LocalPort has one I/O thread that accepts and reads its
// connections, holds their number to a bound, copes with running out of
// descriptors and drops frames that stall; frames go to the owner's queue,
// or straight to the callback on that thread (io_thread_queue()).
// One process-wide watcher thread polls every RemotePort's socket for hang-up.
// Locks: LocalPort::Impl::mutex, Conn::write_mutex and Conn::spare_mutex
// never nest (a reply is written without the port lock).
// RemotePort::Impl::io_mutex may be held while Watcher::mutex is taken
// (invalidate during a send); the watcher never takes io_mutex, and it calls
// no callback with its mutex held.
#include "platform/msgport/msgport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <nettle/sha2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef ORBISK_GROUP_PREFIX
#define ORBISK_GROUP_PREFIX "ORBISKTEAM"
#endif

namespace orbisk::msgport {

namespace {

// A stalled sender or reader is looked at again at least this often, so
// deadlines measured on the process clock are noticed.
constexpr Millis kPollSlice{50};
// How long the owner may take to write one reply before the connection is
// dropped; a client that stops reading must not hold the owner's queue.
constexpr Millis kReplyTimeout{10'000};
// Undelivered data after which a connection is no longer read, so a sender
// feels an owner that does not keep up.
constexpr std::size_t kMaxQueuedBytes = 4u * 1024u * 1024u;
constexpr std::size_t kMaxQueuedFrames = 256;
// Frames handed to the callback per queued block.
constexpr int kFramesPerBlock = 64;
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kReadBudget = 4 * 1024 * 1024;
// Frames read are handed to the owner's queue at least every this many bytes.
constexpr std::size_t kHandOverBytes = 1024 * 1024;
// Payload length from which the rest of a frame (whatever is missing once
// its header is in) is read straight into it: above this a copy costs more
// than the extra read per frame.
constexpr std::size_t kDirectRead = 32 * 1024;
// Socket buffer asked for on both ends, so large frames move in few steps.
constexpr int kSocketBuffer = 1024 * 1024;
// Connections one local port keeps at a time. Beyond it a new connection
// closes the one idle longest (no frame begun, none with the owner); with
// none idle the newcomer is closed. A flood of connections thus costs the
// owner at most this many descriptors, and a client that just connected is
// served.
constexpr std::size_t kMaxConnections = 128;
// A frame begun (some of its bytes in, not all) whose sender sends nothing
// more for this long is dropped with its connection and its buffer freed.
// Time the owner spends behind (the connection not read) does not count.
constexpr Millis kFrameDeadline{30'000};
// Connections accepted per turn of the I/O loop. Those accepted are read on
// the next turn, before a flood behind them could push them out as idle.
constexpr std::size_t kAcceptsPerTurn = 16;
// When a connection waits and no descriptor can be had for it, even by
// closing an idle connection or the spare descriptor, accepting rests this
// long instead of waking again at once.
constexpr Millis kAcceptPause{100};

// See io_thread_queue(): a port made with it runs its drain where the
// frames were read.
class IoThreadQueue final : public dispatch::Queue {
public:
    void async(dispatch::Block block) override { block(); }
    void after(Millis delay, dispatch::Block block) override {
        dispatch::global_queue(dispatch::Priority::default_).after(delay, std::move(block));
    }
};

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The spare descriptor a local port keeps for turning connections away when
// the process has no descriptor left.
int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool peer_is_same_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

// The SHA-256 of `text` in lowercase hex: the short, stable stand-in for a
// port name too long for a socket path. From Nettle rather than libcrypto,
// whose loading alone would cost every process of a port (the File Provider
// host among them) over a megabyte of resident memory.
std::string sha256_hex(const std::string& text) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (const uint8_t byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return out;
}

enum class WriteStatus { done, timed_out, peer_gone, failed };

// Writes one frame before `deadline` (process clock). *written counts the
// bytes that left, so a caller can tell a frame cut short from one not begun.
WriteStatus write_frame(int fd, const FrameHeader& header, std::string_view payload, Clock::steady_time deadline,
                        std::size_t& written) {
    const auto head = encode_header(header);
    const std::size_t total = kHeaderSize + payload.size();
    written = 0;
    for (;;) {
        struct iovec iov[2];
        int n_iov = 0;
        if (written < kHeaderSize) {
            iov[n_iov++] = {const_cast<std::uint8_t*>(head.data()) + written, kHeaderSize - written};
            if (!payload.empty()) iov[n_iov++] = {const_cast<char*>(payload.data()), payload.size()};
        } else {
            std::size_t off = written - kHeaderSize;
            iov[n_iov++] = {const_cast<char*>(payload.data()) + off, payload.size() - off};
        }
        struct msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(n_iov);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            if (written == total) return WriteStatus::done;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return (errno == EPIPE || errno == ECONNRESET) ? WriteStatus::peer_gone : WriteStatus::failed;
        }
        auto left = clock().remaining(deadline);
        if (left.count() <= 0) return WriteStatus::timed_out;
        struct pollfd p {fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
        if (rc < 0 && errno != EINTR) return WriteStatus::failed;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Names and the runtime folder

const char* group_prefix() { return ORBISK_GROUP_PREFIX; }

namespace {

// Where the runtime folder is, not looked at.
std::string runtime_dir_path() {
    std::string dir;
    if (const char* v = std::getenv("ORBISK_RUNTIME_DIR"); v && *v) {
        dir = v;
    } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        dir = std::string(x) + "/orbisk";
    } else {
        dir = "/tmp/orbisk-" + std::to_string(::geteuid());
    }
    // A trailing "/" would make lstat follow a symbolic link.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

} // namespace

std::optional<std::string> runtime_dir(std::string* error) {
    const std::string dir = runtime_dir_path();
    // Looked at first and made only when missing: every port opened asks
    // for the folder, and it is almost always there.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            set_error(error, errno_text("cannot create runtime folder " + dir));
            return std::nullopt;
        }
        if (::lstat(dir.c_str(), &st) != 0) {
            set_error(error, errno_text("cannot inspect runtime folder " + dir));
            return std::nullopt;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        set_error(error, "runtime folder " + dir + " is a symbolic link");
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        set_error(error, "runtime folder " + dir + " is not a folder");
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid()) {
        set_error(error, "runtime folder " + dir + " is owned by another user");
        return std::nullopt;
    }
    return dir;
}

std::string socket_path(const std::string& folder, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return {};
    }
    constexpr std::size_t room = sizeof(sockaddr_un::sun_path);  // includes the terminating NUL
    std::string full = folder + "/" + name;
    if (full.size() < room) return full;
    std::string hashed = folder + "/h-" + sha256_hex(name).substr(0, 40);
    if (hashed.size() < room) return hashed;
    return {};
}

const char* to_string(SendResult result) {
    switch (result) {
    case SendResult::success: return "success";
    case SendResult::send_timeout: return "send timeout";
    case SendResult::receive_timeout: return "receive timeout";
    case SendResult::is_invalid: return "invalid";
    case SendResult::transport_error: return "transport error";
    case SendResult::became_invalid: return "became invalid";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------
// LocalPort

namespace {

struct Conn {
    explicit Conn(int f) : fd(f) {}
    ~Conn() { ::close(fd); }
    const int fd;
    FrameReader reader;                      // I/O thread only
    std::atomic<std::size_t> queued_bytes{0};
    std::atomic<std::size_t> queued_frames{0};
    std::mutex write_mutex;                  // replies
    std::mutex spare_mutex;                  // payload buffers handed back by the owner's queue
    std::vector<std::string> spares;
    std::size_t spare_bytes = 0;             // capacity held in spares
    std::atomic<bool> has_spares{false};     // spares is not empty (a hint, checked without the lock)
    // Hands the buffers given back so far to the reader (I/O thread). The
    // most recently used come last and are reused first, while still in cache.
    void reuse_spares() {
        if (!has_spares.load(std::memory_order_relaxed)) return;
        std::vector<std::string> taken;
        {
            std::lock_guard<std::mutex> sl(spare_mutex);
            taken.swap(spares);
            spare_bytes = 0;
            has_spares.store(false, std::memory_order_relaxed);
        }
        for (auto& b : taken) reader.recycle(std::move(b));
    }
    bool throttled() const {
        return queued_bytes.load() >= kMaxQueuedBytes || queued_frames.load() >= kMaxQueuedFrames;
    }
    // Reading starts again once half the backlog is gone, not at every frame.
    bool below_half() const {
        return queued_bytes.load() < kMaxQueuedBytes / 2 && queued_frames.load() < kMaxQueuedFrames / 2;
    }

    // I/O thread only:
    Clock::steady_time last_active{};  // accepted, or bytes last read
    bool held_back = false;            // left unread because the owner is behind
    // No frame begun and none with the owner (so no reply owed): closing it
    // loses nothing.
    bool idle() const { return reader.buffered() == 0 && queued_frames.load() == 0; }
    // Hangs up and frees the buffers held for it; frames already with the
    // owner are still handled (their replies fail).
    void drop() {
        reader = FrameReader{};
        {
            std::lock_guard<std::mutex> sl(spare_mutex);
            std::vector<std::string>().swap(spares);
            spare_bytes = 0;
            has_spares.store(false, std::memory_order_relaxed);
        }
        ::shutdown(fd, SHUT_RDWR);
    }
};

struct Pending {
    std::shared_ptr<Conn> conn;
    Frame frame;
};

} // namespace

struct LocalPort::Impl : std::enable_shared_from_this<LocalPort::Impl> {
    std::string name;
    std::string path;
    int lock_fd = -1;
    int listen_fd = -1;
    int wake_fd = -1;
    // I/O thread only (until it is joined):
    int reserve_fd = -1;  // see open_reserve()
    bool accept_paused = false;
    Clock::steady_time accept_resume{};
    MessageCallback callback;
    dispatch::Queue* queue = nullptr;
    std::thread io;
    std::atomic<bool> stopping{false};
    // I/O thread only. Left unfilled: a page of it becomes resident only
    // once a read reaches it, and a port that only sees small frames keeps
    // one or two.
    std::unique_ptr<std::uint8_t[]> read_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);

    std::mutex mutex;  // guards the members below
    bool valid = true;
    std::deque<Pending> pending;
    bool draining = false;
    std::function<void()> on_invalid;

    ~Impl() {
        if (reserve_fd >= 0) ::close(reserve_fd);
        if (wake_fd >= 0) ::close(wake_fd);
        if (listen_fd >= 0) ::close(listen_fd);
        if (lock_fd >= 0) ::close(lock_fd);
    }

    void wake() {
        std::uint64_t one = 1;
        ssize_t rc = ::write(wake_fd, &one, sizeof one);
        (void)rc;
    }

    void io_loop();
    void accept_some(std::vector<std::shared_ptr<Conn>>& conns, Clock::steady_time now);
    enum class Room { retry, nobody_waiting, none };
    Room make_room(std::vector<std::shared_ptr<Conn>>& conns);
    // Reads what the connection has; false when the connection is done.
    bool read_conn(const std::shared_ptr<Conn>& conn, Clock::steady_time now, bool& got_frames);
    void schedule_drain();
    // Hands up to kFramesPerBlock frames to the callback; true when more wait.
    bool drain_some();
    void drain();
    void invalidate();
};

namespace {

// Closes the connection idle longest; false when none is idle.
bool shed_oldest_idle(std::vector<std::shared_ptr<Conn>>& conns) {
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        if ((*it)->idle() && (oldest == conns.end() || (*it)->last_active < (*oldest)->last_active)) oldest = it;
    }
    if (oldest == conns.end()) return false;
    (*oldest)->drop();
    conns.erase(oldest);
    return true;
}

} // namespace

void LocalPort::Impl::io_loop() {
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<struct pollfd> fds;
    while (!stopping.load()) {
        Clock::steady_time now = clock().now();
        std::optional<Clock::steady_time> wake_at;
        auto wake_by = [&](Clock::steady_time t) {
            if (!wake_at || t < *wake_at) wake_at = t;
        };
        if (reserve_fd < 0) reserve_fd = open_reserve();
        if (accept_paused && now >= accept_resume) accept_paused = false;
        if (accept_paused) wake_by(accept_resume);
        fds.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({accept_paused ? -1 : listen_fd, POLLIN, 0});
        std::erase_if(conns, [&](const std::shared_ptr<Conn>& c) {
            // A connection whose frames pile up is not read (and not polled,
            // or its hang-up would spin) until the owner catches up; its
            // sender is not stalled meanwhile, we are.
            const bool held = c->throttled();
            if (held) {
                c->held_back = true;
            } else if (c->held_back) {
                c->held_back = false;
                c->last_active = now;
            }
            if (!held && c->reader.buffered() > 0) {
                const auto deadline = c->last_active + kFrameDeadline;
                if (now >= deadline) {
                    c->drop();
                    return true;
                }
                wake_by(deadline);
            }
            fds.push_back({held ? -1 : c->fd, POLLIN, 0});
            return false;
        });
        // Deadlines are on the process clock: look at it at least every
        // slice, so a clock moved by hand is noticed too.
        int timeout = -1;
        if (wake_at) timeout = static_cast<int>(std::min(clock().remaining(*wake_at), kPollSlice).count());
        int rc = ::poll(fds.data(), fds.size(), timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            std::uint64_t v;
            ssize_t n = ::read(wake_fd, &v, sizeof v);
            (void)n;
        }
        if (stopping.load()) break;
        if (rc == 0) continue;
        now = clock().now();
        bool got_frames = false;
        std::size_t i = 2;
        std::erase_if(conns, [&](const std::shared_ptr<Conn>& c) {
            if (fds[i++].revents == 0 || read_conn(c, now, got_frames)) return false;
            c->drop();  // at end of stream or after a malformed frame
            return true;
        });
        if (got_frames) schedule_drain();
        if (fds[1].revents != 0) accept_some(conns, now);
    }
    // Every sender sees the port go away now, whoever still holds a
    // connection for a reply.
    for (auto& c : conns) c->drop();
}

LocalPort::Impl::Room LocalPort::Impl::make_room(std::vector<std::shared_ptr<Conn>>& conns) {
    // accept() fails for want of a descriptor before it looks for a
    // connection: act only when one is waiting.
    struct pollfd p {listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return Room::nobody_waiting;
    if (shed_oldest_idle(conns)) return Room::retry;
    // Every connection is busy: the spare descriptor takes the waiting
    // connection to close it, so it does not keep the socket readable.
    if (reserve_fd < 0) return Room::none;
    ::close(reserve_fd);
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    reserve_fd = open_reserve();
    return fd >= 0 ? Room::retry : Room::none;
}

void LocalPort::Impl::accept_some(std::vector<std::shared_ptr<Conn>>& conns, Clock::steady_time now) {
    for (std::size_t turn = 0; turn < kAcceptsPerTurn; ++turn) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EMFILE || errno == ENFILE) {
                Room room = make_room(conns);
                if (room == Room::retry) continue;
                if (room == Room::nobody_waiting) return;
            }
            // The error would come back at once: rest instead of spinning.
            accept_paused = true;
            accept_resume = now + kAcceptPause;
            return;
        }
        if (!peer_is_same_user(fd)) {
            ::close(fd);  // a peer of another user is closed at once
            continue;
        }
        if (conns.size() >= kMaxConnections && !shed_oldest_idle(conns)) {
            ::close(fd);  // every connection is busy: the newcomer is turned away
            continue;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        auto conn = std::make_shared<Conn>(fd);
        conn->last_active = now;
        conns.push_back(std::move(conn));
    }
}

bool LocalPort::Impl::read_conn(const std::shared_ptr<Conn>& conn, Clock::steady_time now, bool& got_frames) {
    // Take what the socket holds, up to a budget, so a fast sender costs few
    // wake-ups; other connections get their turn after the budget.
    std::size_t budget = kReadBudget;
    std::deque<Pending> fresh;
    std::size_t fresh_bytes = 0;
    auto hand_over = [&] {
        if (fresh.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& p : fresh) pending.push_back(std::move(p));
        }
        fresh.clear();
        fresh_bytes = 0;
        got_frames = true;
    };
    bool alive = true;
    while (budget > 0 && !conn->throttled()) {
        // Buffers the owner finished with meanwhile serve the next frames.
        conn->reuse_spares();
        // A large payload whose header is in goes straight from the socket
        // into its frame, followed by at most the next header; everything
        // else (headers, small frames, batches of them) goes through the read
        // buffer, so many small frames still cost one read.
        struct iovec iov[2];
        int n_iov = 0;
        std::size_t direct = 0;
        if (conn->reader.payload_length() >= kDirectRead && conn->reader.payload_missing() > 0) {
            char* at = conn->reader.payload_space(budget, direct);
            iov[n_iov++] = {at, direct};
            if (direct == conn->reader.payload_missing() && direct < budget) {
                iov[n_iov++] = {read_buffer.get(), std::min(kHeaderSize, budget - direct)};
            }
        } else {
            iov[n_iov++] = {read_buffer.get(), std::min(kReadChunk, budget)};
        }
        std::size_t asked = 0;
        for (int i = 0; i < n_iov; ++i) asked += iov[i].iov_len;
        ssize_t n = ::readv(conn->fd, iov, n_iov);
        if (n == 0) {
            alive = false;
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            alive = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        const std::size_t got = static_cast<std::size_t>(n);
        conn->last_active = now;
        budget -= std::min(budget, got);
        if (direct > 0) {
            conn->reader.payload_filled(std::min(got, direct));
            if (got > direct) conn->reader.feed(read_buffer.get(), got - direct);
        } else {
            conn->reader.feed(read_buffer.get(), got);
        }
        Frame frame;
        while (conn->reader.next(frame)) {
            conn->queued_bytes += frame.payload.size();
            conn->queued_frames += 1;
            fresh_bytes += kHeaderSize + frame.payload.size();
            fresh.push_back({conn, std::move(frame)});
            frame = Frame{};
        }
        // The owner starts on a long run of frames before it is all read,
        // and their buffers come back while still in cache.
        if (fresh_bytes >= kHandOverBytes) {
            hand_over();
            schedule_drain();
        }
        if (conn->reader.error() != FrameError::none) {
            alive = false;
            break;
        }
        // A short read with no partial frame left: the sender is done for now.
        if (got < asked && conn->reader.buffered() == 0) break;
    }
    hand_over();
    return alive;
}

void LocalPort::Impl::schedule_drain() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (draining || !valid || pending.empty()) return;
        draining = true;
    }
    auto self = shared_from_this();
    queue->async([self] { self->drain(); });
}

void LocalPort::Impl::drain() {
    // On the I/O thread every frame read is handed over before it reads on;
    // on another queue, more than one block's worth lets other blocks of the
    // queue run first.
    if (queue == &io_thread_queue()) {
        while (drain_some()) {
        }
        return;
    }
    if (!drain_some()) return;
    auto self = shared_from_this();
    queue->async([self] { self->drain(); });
}

bool LocalPort::Impl::drain_some() {
    for (int i = 0; i < kFramesPerBlock; ++i) {
        Pending item;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!valid || pending.empty()) {
                draining = false;
                return false;
            }
            item = std::move(pending.front());
            pending.pop_front();
        }
        const FrameHeader& h = item.frame.header;
        ReplyData reply = callback ? callback(h.msgid, item.frame.payload) : ReplyData{};
        if ((h.flags & kWantsReply) != 0) {
            FrameHeader rh;
            rh.msgid = h.msgid;
            rh.seq = h.seq;
            rh.flags = kIsReply;
            std::string_view body;
            if (reply) {
                body = *reply;
            } else {
                rh.flags |= kNoData;
            }
            // A reply too long for a frame cannot be sent; the requester
            // sees its connection close instead of waiting for nothing.
            bool ok = body.size() <= kMaxPayload;
            rh.length = static_cast<std::uint32_t>(ok ? body.size() : 0);
            if (ok) {
                std::lock_guard<std::mutex> wl(item.conn->write_mutex);
                std::size_t written = 0;
                ok = write_frame(item.conn->fd, rh, body, clock().now() + kReplyTimeout, written) ==
                     WriteStatus::done;
            }
            if (!ok) ::shutdown(item.conn->fd, SHUT_RDWR);
        }
        // The buffer waits for the connection's next read, which reuses it;
        // a large one (a whole listing) is freed now instead, since the
        // reader would keep no more than kMaxSpareBytes of them anyway.
        const std::size_t capacity = item.frame.payload.capacity();
        if (capacity >= 4096) {
            std::lock_guard<std::mutex> sl(item.conn->spare_mutex);
            if (item.conn->spares.size() < kMaxQueuedFrames &&
                item.conn->spare_bytes + capacity <= FrameReader::kMaxSpareBytes) {
                item.conn->spare_bytes += capacity;
                item.conn->spares.push_back(std::move(item.frame.payload));
                item.conn->has_spares.store(true, std::memory_order_relaxed);
            }
        }
        bool was_half = item.conn->below_half();
        item.conn->queued_bytes -= h.length;
        item.conn->queued_frames -= 1;
        if (!was_half && item.conn->below_half()) wake();
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!valid || pending.empty()) {
        draining = false;
        return false;
    }
    return true;
}

void LocalPort::Impl::invalidate() {
    std::function<void()> callback_to_run;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!valid) return;
        valid = false;
        pending.clear();
        callback_to_run = std::move(on_invalid);
        on_invalid = nullptr;
    }
    stopping.store(true);
    wake();
    if (io.joinable()) io.join();
    // Remove the socket while the name is still ours, then release the name.
    ::unlink(path.c_str());
    ::close(listen_fd);
    listen_fd = -1;
    if (reserve_fd >= 0) ::close(reserve_fd);
    reserve_fd = -1;
    ::close(lock_fd);
    lock_fd = -1;
    if (!callback_to_run) return;
    if (queue == &io_thread_queue())
        dispatch::global_queue(dispatch::Priority::default_).async(std::move(callback_to_run));
    else
        queue->async(std::move(callback_to_run));
}

dispatch::Queue& io_thread_queue() {
    static IoThreadQueue queue;
    return queue;
}

LocalPort::LocalPort(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalPort::~LocalPort() { impl_->invalidate(); }

std::shared_ptr<LocalPort> LocalPort::create(const std::string& name, MessageCallback callback,
                                             dispatch::Queue& queue, std::string* error) {
    auto dir = runtime_dir(error);
    if (!dir) return nullptr;
    std::string path = socket_path(*dir, name);
    if (path.empty()) {
        set_error(error, "unusable port name");
        return nullptr;
    }
    auto impl = std::make_shared<Impl>();
    impl->name = name;
    impl->path = path;
    impl->callback = std::move(callback);
    impl->queue = &queue;
    std::string lock_path = path + ".lock";
    impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl->lock_fd < 0) {
        set_error(error, errno_text("cannot open " + lock_path));
        return nullptr;
    }
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        set_error(error, errno == EWOULDBLOCK ? "port " + name + " is already in use"
                                              : errno_text("cannot lock " + lock_path));
        return nullptr;
    }
    // The name is ours: whatever socket file is left belongs to a dead owner.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        set_error(error, errno_text("cannot remove stale " + path));
        return nullptr;
    }
    impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->listen_fd < 0) {
        set_error(error, errno_text("socket"));
        return nullptr;
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        set_error(error, errno_text("cannot bind " + path));
        return nullptr;
    }
    if (::listen(impl->listen_fd, 128) != 0) {
        set_error(error, errno_text("cannot listen on " + path));
        ::unlink(path.c_str());
        return nullptr;
    }
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) {
        ::unlink(path.c_str());
        set_error(error, errno_text("eventfd"));
        return nullptr;
    }
    impl->reserve_fd = open_reserve();  // taken again later when none is free now
    Impl* raw = impl.get();
    impl->io = std::thread([raw] { raw->io_loop(); });
    return std::shared_ptr<LocalPort>(new LocalPort(std::move(impl)));
}

const std::string& LocalPort::name() const { return impl_->name; }

bool LocalPort::is_valid() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->valid;
}

void LocalPort::set_invalidation_callback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->valid) impl_->on_invalid = std::move(callback);
}

void LocalPort::invalidate() { impl_->invalidate(); }

// ---------------------------------------------------------------------------
// RemotePort and the watcher

struct RemotePort::Impl {
    std::string name;
    int fd = -1;
    std::uint64_t watch_id = 0;

    std::mutex io_mutex;  // one frame (and its reply) at a time on the connection
    std::uint32_t next_seq = 1;
    FrameReader replies;

    std::atomic<bool> valid{true};
    std::mutex cb_mutex;
    std::function<void()> on_invalid;
    bool fired = false;

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
    // Marks the port invalid and runs the callback once.
    void mark_invalid();
};

namespace {

class Watcher {
public:
    ~Watcher() { stop(); }

    std::uint64_t add(int fd, std::weak_ptr<RemotePort::Impl> port) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t id = ++counter_;
        ports_[id] = {fd, std::move(port)};
        if (!thread_.joinable()) {
            if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            stopping_ = false;
            thread_ = std::thread([this] { loop(); });
        }
        wake_locked();
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ports_.erase(id) != 0) wake_locked();
    }

    void stop() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            wake_locked();
            t = std::move(thread_);
        }
        if (t.joinable()) t.join();
    }

private:
    struct Entry {
        int fd;
        std::weak_ptr<RemotePort::Impl> port;
    };

    void wake_locked() {
        if (wake_fd_ < 0) return;
        std::uint64_t one = 1;
        ssize_t rc = ::write(wake_fd_, &one, sizeof one);
        (void)rc;
    }

    void loop() {
        std::vector<struct pollfd> fds;
        std::vector<std::uint64_t> ids;
        for (;;) {
            fds.clear();
            ids.clear();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
                fds.push_back({wake_fd_, POLLIN, 0});
                ids.push_back(0);
                for (auto& [id, e] : ports_) {
                    fds.push_back({e.fd, POLLRDHUP, 0});
                    ids.push_back(id);
                }
            }
            int rc = ::poll(fds.data(), fds.size(), -1);
            if (rc < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) {
                std::uint64_t v;
                ssize_t n = ::read(wake_fd_, &v, sizeof v);
                (void)n;
            }
            std::vector<std::shared_ptr<RemotePort::Impl>> gone;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
                    // Entries removed meanwhile (their descriptor may be reused) are skipped.
                    auto it = ports_.find(ids[i]);
                    if (it == ports_.end()) continue;
                    if (auto p = it->second.port.lock()) gone.push_back(std::move(p));
                    ports_.erase(it);
                }
            }
            for (auto& p : gone) p->mark_invalid();
        }
    }

    std::mutex mutex_;
    std::map<std::uint64_t, Entry> ports_;
    std::uint64_t counter_ = 0;
    int wake_fd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

Watcher& watcher() {
    static Watcher instance;
    return instance;
}

} // namespace

void shutdown_watcher() { watcher().stop(); }

void RemotePort::Impl::mark_invalid() {
    valid.store(false);
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(cb_mutex);
        if (fired) return;
        fired = true;
        cb = std::move(on_invalid);
        on_invalid = nullptr;
    }
    watcher().remove(watch_id);
    if (cb) dispatch::global_queue(dispatch::Priority::default_).async(std::move(cb));
}

RemotePort::RemotePort(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RemotePort::~RemotePort() { watcher().remove(impl_->watch_id); }

std::shared_ptr<RemotePort> RemotePort::open(const std::string& name, std::string* error) {
    const std::string path = socket_path(runtime_dir_path(), name);
    if (path.empty()) {
        set_error(error, "unusable port name");
        return nullptr;
    }
    // A port nobody holds has no socket file: that is told by one look,
    // before the runtime folder is checked or a socket made (an engine asks
    // for the ports of clients that do not run at every message it gets).
    // The folder is checked before anything is sent to a socket in it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        set_error(error, errno_text("no port " + name));
        return nullptr;
    }
    if (!runtime_dir(error)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        set_error(error, errno_text("socket"));
        return nullptr;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        set_error(error, errno_text("no port " + name));
        ::close(fd);
        return nullptr;
    }
    if (!peer_is_same_user(fd)) {
        set_error(error, "port " + name + " belongs to another user");
        ::close(fd);
        return nullptr;
    }
    auto impl = std::make_shared<Impl>();
    impl->name = name;
    impl->fd = fd;
    impl->watch_id = watcher().add(fd, impl);
    return std::shared_ptr<RemotePort>(new RemotePort(std::move(impl)));
}

const std::string& RemotePort::name() const { return impl_->name; }

bool RemotePort::is_valid() const { return impl_->valid.load(); }

void RemotePort::set_invalidation_callback(std::function<void()> callback) {
    bool run_now = false;
    {
        std::lock_guard<std::mutex> lock(impl_->cb_mutex);
        if (impl_->fired) {
            run_now = true;
        } else {
            impl_->on_invalid = callback;
        }
    }
    if (run_now && callback) dispatch::global_queue(dispatch::Priority::default_).async(std::move(callback));
}

void RemotePort::invalidate() {
    ::shutdown(impl_->fd, SHUT_RDWR);
    impl_->mark_invalid();
}

SendResult RemotePort::send(std::int32_t msgid, std::string_view data, Millis send_timeout) {
    ReplyData unused;
    return send_request(msgid, data, send_timeout, Millis(-1), unused);
}

SendResult RemotePort::send_request(std::int32_t msgid, std::string_view data, Millis send_timeout,
                                    Millis receive_timeout, ReplyData& reply) {
    const bool wants_reply = receive_timeout.count() >= 0;
    std::lock_guard<std::mutex> lock(impl_->io_mutex);
    if (!impl_->valid.load()) return SendResult::is_invalid;
    if (data.size() > kMaxPayload) return SendResult::transport_error;

    FrameHeader h;
    h.flags = wants_reply ? kWantsReply : 0;
    h.msgid = msgid;
    h.seq = impl_->next_seq++;
    if (impl_->next_seq == 0) impl_->next_seq = 1;
    h.length = static_cast<std::uint32_t>(data.size());
    std::size_t written = 0;
    switch (write_frame(impl_->fd, h, data, clock().now() + std::max(send_timeout, Millis(0)), written)) {
    case WriteStatus::done: break;
    case WriteStatus::timed_out:
        // A frame cut short leaves the stream unusable.
        if (written > 0) invalidate();
        return SendResult::send_timeout;
    case WriteStatus::peer_gone: invalidate(); return SendResult::became_invalid;
    case WriteStatus::failed: invalidate(); return SendResult::transport_error;
    }
    if (!wants_reply) return SendResult::success;

    // Replies come back in order; one left over from a request that timed
    // out earlier carries an older sequence number and is skipped.
    const auto deadline = clock().now() + receive_timeout;
    std::uint8_t buf[16 * 1024];
    bool readable = false;  // the reply cannot be there yet: wait before the first read
    for (;;) {
        Frame frame;
        while (impl_->replies.next(frame)) {
            if ((frame.header.flags & kIsReply) != 0 && frame.header.seq == h.seq) {
                if ((frame.header.flags & kNoData) != 0) {
                    reply.reset();
                } else {
                    reply = std::move(frame.payload);
                }
                return SendResult::success;
            }
        }
        if (impl_->replies.error() != FrameError::none) {
            invalidate();
            return SendResult::transport_error;
        }
        if (!readable) {
            auto left = clock().remaining(deadline);
            struct pollfd p {impl_->fd, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
            readable = rc > 0;
            if (!readable) {
                if (clock().remaining(deadline).count() <= 0) return SendResult::receive_timeout;
                continue;
            }
        }
        ssize_t n = ::read(impl_->fd, buf, sizeof buf);
        readable = false;
        if (n > 0) {
            impl_->replies.feed(buf, static_cast<std::size_t>(n));
            readable = static_cast<std::size_t>(n) == sizeof buf;  // more may be waiting
            continue;
        }
        if (n == 0) {
            invalidate();
            return SendResult::became_invalid;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        invalidate();
        return errno == ECONNRESET ? SendResult::became_invalid : SendResult::transport_error;
    }
}

} // namespace orbisk::msgport
