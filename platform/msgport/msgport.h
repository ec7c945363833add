// Local message ports: named Unix stream sockets in the user's runtime folder.
//
// A LocalPort claims a name (flock on "<socket>.lock"), listens on the socket
// and hands the frames it receives to its callback one at a time, in order,
// on the queue its owner chose; for a frame that wants a reply it writes the
// callback's answer back on the same connection. It keeps at most 128
// connections (a new one closes the one idle longest), copes with the process
// running out of descriptors without spinning, and drops a connection whose
// frame was begun and then stalled for 30 s. A RemotePort is one
// connection to such a port; its sends have deadlines and it is invalidated,
// with a callback, when the owner goes away. Both sides refuse a peer of
// another user (SO_PEERCRED).
//
// Frame: a 20-byte little-endian header (u32 magic "KVMP", u16 version 1,
// u16 flags, i32 message id, u32 sequence number, u32 payload length of at
// most 256 MiB) followed by the payload.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace orbisk::msgport {

using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Frames

inline constexpr std::uint32_t kMagic = 0x504D564B;  // "KVMP" in little-endian byte order
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kMaxPayload = 256u * 1024u * 1024u;

enum FrameFlags : std::uint16_t {
    kWantsReply = 1,
    kIsReply = 2,
    kNoData = 4,
};

struct FrameHeader {
    std::uint16_t flags = 0;
    std::int32_t msgid = 0;
    std::uint32_t seq = 0;
    std::uint32_t length = 0;
};

struct Frame {
    FrameHeader header;
    std::string payload;
};

// The 20 header bytes of a frame (magic and version filled in).
std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header);

enum class FrameError {
    none,
    bad_magic,
    bad_version,
    bad_flags,  // unknown bits, or "no data" with a payload
    too_long,   // payload length above kMaxPayload
};

// Checks and decodes 20 header bytes.
FrameError decode_header(const std::uint8_t* bytes, FrameHeader& out);

// Cuts a byte stream into frames. Bytes go in with feed(); next() hands out
// each complete frame, in order. Payload bytes are copied once, straight into
// their frame. A malformed header stops the reader for good (the connection
// it reads is closed): frames completed before it are still handed out, and
// nothing after it is read.
//
// Once a frame's header is in, the rest of its payload may also be read
// straight into the frame instead of through feed(): payload_space() gives
// room at the end of the frame's buffer and payload_filled() takes the bytes
// written there, so a large payload crosses memory only once.
class FrameReader {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    // Payload bytes the current frame still lacks; 0 between frames (its
    // header not complete yet) and after an error.
    std::size_t payload_missing() const;
    // The payload length of the frame being filled; 0 between frames.
    std::size_t payload_length() const { return in_payload_ ? partial_.header.length : 0; }
    // Room for up to `max` (> 0) of the missing payload bytes, written in
    // place; `room` says how many fit (at least one, at most `max`, never
    // more than are missing). The buffer grows with the bytes that arrived,
    // at most doubling once full (from 64 KiB), never with the length the
    // header declares. Only while payload_missing() > 0.
    char* payload_space(std::size_t max, std::size_t& room);
    // The first `size` bytes of the last payload_space() room hold data.
    void payload_filled(std::size_t size);
    // True and a frame, or false when more bytes are needed or on error.
    bool next(Frame& out);
    FrameError error() const { return error_; }
    // Bytes fed and not yet handed out by next().
    std::size_t buffered() const { return held_; }
    // Hands back the buffer of a payload that was used up, so the next
    // payloads reuse its memory instead of allocating afresh; at most
    // kMaxSpareBytes are kept, the rest is freed.
    void recycle(std::string&& buffer);
    static constexpr std::size_t kMaxSpareBytes = 4 * 1024 * 1024;

private:
    void start_frame(const FrameHeader& header);
    void finish_frame_if_complete();

    std::vector<std::string> spares_;
    std::size_t spare_bytes_ = 0;  // capacity held in spares_
    std::uint8_t head_[kHeaderSize] = {};
    std::size_t head_len_ = 0;
    bool in_payload_ = false;
    Frame partial_;
    // Payload bytes of partial_ received so far. partial_.payload may be
    // longer (room handed out, or a recycled buffer not yet overwritten),
    // never longer than the header's length.
    std::size_t filled_ = 0;
    std::deque<Frame> ready_;
    std::size_t held_ = 0;
    FrameError error_ = FrameError::none;
};

// ---------------------------------------------------------------------------
// Names and the runtime folder

// The folder of the ports: $ORBISK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/orbisk,
// else /tmp/orbisk-<uid>. Created with mode 0700 when missing; refused (empty
// result, reason in *error) when it is a symbolic link, not a folder, or not
// owned by this user.
std::optional<std::string> runtime_dir(std::string* error = nullptr);

// The socket path of port `name` in `folder`: "<folder>/<name>", or
// "<folder>/h-" + the first 40 hex digits of SHA-256(name) when that would
// not fit in sun_path. Empty when the name is not usable ("", ".", "..", a
// "/" or NUL in it) or even the short form does not fit.
std::string socket_path(const std::string& folder, const std::string& name);

// The group prefix of the port names, fixed at build time.
const char* group_prefix();

// ---------------------------------------------------------------------------
// Ports

// Results of a send; the values below zero are failures.
enum class SendResult : int {
    success = 0,
    send_timeout = -1,
    receive_timeout = -2,
    is_invalid = -3,
    transport_error = -4,
    became_invalid = -5,
};
const char* to_string(SendResult result);

// The answer to a request: data, or "no data" (distinct from empty data).
using ReplyData = std::optional<std::string>;

// Called on the owner's queue for each frame: the message id and the data;
// returns the reply, used when the frame wants one. A callback that keeps
// the data moves it out (a listing's answer can be megabytes); a buffer
// left in place is reused for a later read.
using MessageCallback = std::function<ReplyData(std::int32_t msgid, std::string& data)>;

// The queue that stands for a local port's own I/O thread: a port made with
// it hands each frame to its callback as soon as the frame is read, with no
// hand-off to another thread. Only for a callback that returns at once and
// never waits (the port reads nothing while it runs); such a callback must
// not invalidate its own port. The port's invalidation callback then runs
// on the global default-priority queue. Not a queue to run blocks on.
dispatch::Queue& io_thread_queue();

class LocalPort {
public:
    // Claims `name` and starts listening. Null when the name is held by a
    // running port or the folder or socket cannot be made; *error says why.
    // `queue` must outlive the port.
    static std::shared_ptr<LocalPort> create(const std::string& name, MessageCallback callback,
                                             dispatch::Queue& queue, std::string* error = nullptr);
    ~LocalPort();
    LocalPort(const LocalPort&) = delete;
    LocalPort& operator=(const LocalPort&) = delete;

    const std::string& name() const;
    bool is_valid() const;
    // Runs once on the port's queue when the port is invalidated.
    void set_invalidation_callback(std::function<void()> callback);
    // Stops listening, closes every connection (their senders see the port
    // invalidated), removes the socket and releases the name. Frames not yet
    // handed to the callback are dropped. Safe to call from the callback.
    void invalidate();

    struct Impl;

private:
    explicit LocalPort(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

class RemotePort {
public:
    // Connects to port `name`. Null when the port does not exist (no socket,
    // connection refused) or its owner is another user; *error says why.
    static std::shared_ptr<RemotePort> open(const std::string& name, std::string* error = nullptr);
    ~RemotePort();
    RemotePort(const RemotePort&) = delete;
    RemotePort& operator=(const RemotePort&) = delete;

    const std::string& name() const;
    bool is_valid() const;
    // Runs once, on the global default-priority queue, when the port becomes
    // invalid: its owner went away, a send failed for good, or invalidate().
    // Set on an already invalid port, it runs at once on that queue.
    void set_invalidation_callback(std::function<void()> callback);
    void invalidate();

    // One-way send: done when the whole frame is in the socket before the
    // send deadline. A frame cut short by its deadline invalidates the port.
    SendResult send(std::int32_t msgid, std::string_view data, Millis send_timeout);
    // Sends a frame that wants a reply and waits for the reply with the same
    // sequence number until the receive deadline.
    SendResult send_request(std::int32_t msgid, std::string_view data, Millis send_timeout,
                            Millis receive_timeout, ReplyData& reply);

    struct Impl;

private:
    explicit RemotePort(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Stops the thread that watches remote ports for their owners going away
// (it starts again on next use). Tests call it.
void shutdown_watcher();

} // namespace orbisk::msgport
