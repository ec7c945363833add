// Fetching: materialises one item of the drive (link, folder, empty file or
// downloaded file) under the client's "toFolder", moves a diverging local copy
// aside as a conflicted copy, reports progress and records the result.
//
// Everything is written below "toFolder" through descriptors: each path
// component of the item must be a plain name, folders are opened without
// following links, and a file is downloaded into a hidden partial file that
// replaces the item's name only once it is complete, so a failed download
// never leaves a partial file under the item's name. The partial file only
// grows from its first byte, also when a large file is read over several
// ranged requests at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connections/connection.h"
#include "connections/msgport_client_port.h"
#include "cache/files_db.h"
#include "cache/twin_names.h"
#include "core/logging.h"
#include "platform/clock/clock.h"
#include "platform/xattr/xattr.h"
#include "engine/ruredevi.h"
#include "engine/tarnwell.h"
#include "engine/tarnwell_internal.h"
#include "core/utils.h"

using json = nlohmann::json;
using tarnwell_detail::is_plain_name;

namespace {

constexpr const char* kAttrs = "com.quorvane.attrs";
constexpr mode_t kPrivateMode = 0700;
// Bytes asked of the connection at once while downloading a file: a whole
// number of the streamed transfer's 1 MiB blocks, so that every block is
// handed over straight into the buffer, and few calls per file.
constexpr int64_t kReadSize = 2 * 1'048'576;
// Pieces of kReadSize held by one download: one being filled, the others
// waiting for or in the writer.
constexpr int kPiecesHeld = 4;
// The first read is one block: the extension hears of the first bytes (and
// a reader of them can go on) without waiting for a whole read.
constexpr int64_t kFirstReadSize = 1'048'576;
// Objects of at least this size are read over several ranged requests at
// once where the backend has them (each a transfer of its own), smaller ones
// over one streamed transfer.
constexpr int64_t kRangedFrom = 8 * 1'048'576;
// Ranged requests running at once for one object, and the bytes each asks
// for (but the first piece's). The pieces' buffers are new memory for every
// download, and the first touch of new pages costs far more than the bytes
// (on virtual machines several times more): 4 MiB pieces held the first 32
// MiB back about twice as long as 1 MiB ones, with no gain later on.
constexpr int kRangeStreams = 3;
constexpr int64_t kRangeSize = 1'048'576;
// Ranged requests at once for an object read while another one is: with
// several objects coming at once the processors, not the wire, set the
// pace, and a third request per object only adds threads and requests. Two
// keep a request under way while the other's piece is handed over.
constexpr int kRangeStreamsShared = 2;
// Ranged reads of large objects under way in this process.
std::atomic<int> ranged_reads_running{0};
// Counts a ranged read for as long as it lasts; streams() is how many
// requests it runs at once.
class RangedReadCounted {
public:
    RangedReadCounted() : others_(ranged_reads_running.fetch_add(1)) {}
    ~RangedReadCounted() { ranged_reads_running.fetch_sub(1); }
    RangedReadCounted(const RangedReadCounted&) = delete;
    RangedReadCounted& operator=(const RangedReadCounted&) = delete;
    int streams() const { return others_ == 0 ? kRangeStreams : kRangeStreamsShared; }

private:
    const int others_;
};
// The first piece of a ranged read: the bytes after which the extension hears
// of the download (the first progress report), and no more, so that a reader
// of the first bytes waits for as few as can be.
constexpr int64_t kFirstRangeSize = Tarnwell::kPieceSize;
// The range after the first piece, written as it arrives by the thread that
// read the first piece, while the other requests start: the first request
// of each (a new connection and new buffers) takes many times longer than a
// later one, and the file goes on growing meanwhile.
constexpr int64_t kLeadRangeSize = 4 * 1'048'576;
// Pieces held beyond the ones being read: arrived ahead of a lower one, or
// waiting for or in the writer.
constexpr int kRangesWaiting = 3;
// Bytes written at once: much larger writes into the page cache of a new file
// were several times slower (large pages made for them), smaller ones cost
// more calls.
constexpr int64_t kWriteSize = 512 * 1024;

// A piece's bytes; empty when there is none.
using PieceBuffer = std::unique_ptr<char[]>;

// Writes a download's pieces into its file, in order, on a thread of its
// own: the next pieces are taken from the connection while one is copied into
// the page cache, so the two copies overlap instead of taking turns. A
// download of one piece has nothing to overlap: its piece is written by the
// thread that hands it, and no thread is started. The buffers and the thread
// are made when first needed, not before the first bytes: a download whose
// first bytes go straight into the file (write_now) makes them after those.
// The file grows from its first byte only, so its size is always how much
// has arrived. `written` is called on the writing thread with the end of the
// file after each write, so that a reader waiting for the bytes hears of
// them soon.
// Lock order: the FilesDB content guard is taken inside no lock of this
// class.
class PieceWriter {
public:
    // Holds up to `pieces` buffers of `piece` bytes; `own_thread` false
    // writes each piece as it is handed.
    PieceWriter(FilesDB& db, std::string file_name, int fd, size_t piece, int pieces,
                std::function<void(int64_t)> written, bool own_thread = true)
        : db_(db), name_(std::move(file_name)), fd_(fd), piece_(piece), own_thread_(own_thread),
          written_(std::move(written)), to_make_(pieces) {}
    ~PieceWriter() { stop(); }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // A buffer for the next piece, once one is free; empty when a write
    // failed or the writer was cancelled (nothing more is written).
    PieceBuffer take() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return failed_ || stopping_ || !free_.empty() || to_make_ > 0; });
        if (failed_ || stopping_) return {};
        if (free_.empty()) {
            --to_make_;
            lock.unlock();
            // Not cleared: every byte written was read into it first.
            return PieceBuffer(new char[piece_]);
        }
        PieceBuffer buffer = std::move(free_.front());
        free_.pop_front();
        return buffer;
    }
    // Starts the writing thread, unless it runs already or the writer was
    // stopped; handing a piece starts it too.
    void start() {
        std::lock_guard<std::mutex> lock(mutex_);
        start_locked();
    }
    // Queues the first `length` bytes of `buffer` for the file at `offset`,
    // right after the piece queued before.
    void hand(PieceBuffer buffer, int64_t offset, int64_t length) {
        if (!own_thread_) return write_here(Piece{std::move(buffer), offset, length});
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.push_back(Piece{std::move(buffer), offset, length});
        start_locked();
        cv_.notify_all();
    }
    // Writes bytes at `offset` on the calling thread, before any piece is
    // handed: the first bytes of the file, taken straight from the
    // connection as they arrive. False when the write failed or the writer
    // was cancelled (nothing more is written).
    bool write_now(const char* data, int64_t offset, int64_t length) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed_ || stopping_) return false;
        }
        if (write(data, offset, length)) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        cv_.notify_all();
        return false;
    }
    // Waits until every piece handed is written; false when a write failed
    // or the writer was cancelled.
    bool finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return failed_ || stopping_ || (queued_.empty() && !writing_); });
        return !failed_ && !stopping_;
    }
    // Writes nothing more and wakes every waiter; any thread may call it.
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        cv_.notify_all();
    }
    // Ends the thread; pieces not yet written are dropped.
    void stop() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
            thread = std::move(thread_);
        }
        if (thread.joinable()) thread.join();
    }

private:
    void start_locked() {
        if (own_thread_ && !stopping_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
    }

    struct Piece {
        PieceBuffer data;
        int64_t offset;
        int64_t length;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
            if (stopping_) return;
            Piece piece = std::move(queued_.front());
            queued_.pop_front();
            writing_ = true;
            lock.unlock();
            const bool ok = write(piece.data.get(), piece.offset, piece.length);
            lock.lock();
            writing_ = false;
            free_.push_back(std::move(piece.data));
            if (!ok) failed_ = true;
            cv_.notify_all();
            if (failed_) return;
        }
    }

    // Writes a piece on the calling thread (no writer thread).
    void write_here(Piece piece) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed_ || stopping_) return;
        }
        const bool ok = write(piece.data.get(), piece.offset, piece.length);
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(piece.data));
        if (!ok) failed_ = true;
        cv_.notify_all();
    }

    bool write(const char* data, int64_t offset, int64_t length) {
        for (int64_t done = 0; done < length;) {
            const int64_t n = std::min<int64_t>(kWriteSize, length - done);
            {
                ContentGuard guard(db_, name_);
                if (CacheFD::_pwrite(fd_, data + done, static_cast<size_t>(n), offset + done) != n) return false;
            }
            done += n;
            written_(offset + done);
        }
        return true;
    }

    FilesDB& db_;
    const std::string name_;
    const int fd_;
    const size_t piece_;
    const bool own_thread_;
    const std::function<void(int64_t)> written_;
    std::mutex mutex_;  // guards the members below
    std::condition_variable cv_;
    int to_make_;  // buffers that may still be made
    std::deque<PieceBuffer> free_;
    std::deque<Piece> queued_;
    bool writing_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started once the members above are made
};

// The start of the failure of a read that met an answer contradicting itself.
const std::string kMalformedAnswer = "the store's answer is malformed: ";

// Why a read of an object's bytes ended without them all.
struct ReadFailure {
    ConnectionResultErrorCode code = kResultGenericError;
    std::string why;
};

// Reads an object over one streamed transfer, piece after piece, into the
// writer; false (and why) when it ended short.
bool read_streamed(Connection& connection, const std::string& path, const std::string& id, int64_t size,
                   PieceWriter& writer, ReadFailure* failure) {
    auto fail = [&](ConnectionResultErrorCode code, const std::string& why) {
        *failure = ReadFailure{code, why};
        return false;
    };
    int64_t offset = 0;
    int failures = 0;
    PieceBuffer buffer;
    while (offset < size) {
        if (!buffer) buffer = writer.take();
        if (!buffer) return fail(kResultGenericError, "the file cannot be written");
        const int64_t length = std::min<int64_t>(offset == 0 ? kFirstReadSize : kReadSize, size - offset);
        int received = 0;
        ConnectionResult result = connection.download(path, id, buffer.get(), offset, length, size, &received);
        if (result.success()) {
            connection.reset_sleep();
            failures = 0;
            if (received < 0) return fail(kResultGenericError, "the download failed");
            // Nothing more while bytes are still missing: the object
            // shrank since it was listed.
            if (received == 0) return fail(kResultConflict, "the object is shorter than its listing");
            const int64_t got = std::min<int64_t>(received, length);
            writer.hand(std::move(buffer), offset, got);
            offset += got;
            continue;
        }
        if (result.error_code() == kResultNotFound) return fail(kResultNotFound, "the object no longer exists");
        // Asking again gets the same answer: the read fails now.
        if (result.malformed()) return fail(kResultGenericError, kMalformedAnswer + result.data());
        if (++failures >= Tarnwell::kPieceAttempts) return fail(kResultGenericError, "the download failed");
        connection.back_off(0);
        connection.sleep_for_rate();
    }
    return true;
}

// One ranged request for the bytes of a range from `got` on (those before
// it came already): its result, the version it read and how many bytes came.
using RangeRequest = std::function<ConnectionResult(int64_t got, std::string* version, int64_t* received)>;

// Reads the `length` bytes of a range with `request`; a read that came short
// goes on from where it ended. `same_version` says whether a read's entity
// tag is the object's. True when every byte came; false with *failure set, or
// left unset when `stop` ended the read.
bool read_retrying(Connection& connection, int64_t length, const std::atomic<bool>* stop,
                   const std::function<bool(const std::string&)>& same_version, std::optional<ReadFailure>* failure,
                   const RangeRequest& request) {
    auto fail = [&](ConnectionResultErrorCode code, const std::string& why) {
        *failure = ReadFailure{code, why};
        return false;
    };
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    int failures = 0;
    for (int64_t got = 0; got < length;) {
        if (stopped()) return false;
        int64_t received = 0;
        std::string version;
        const ConnectionResult result = request(got, &version, &received);
        if (stopped()) return false;
        if (result.success()) {
            connection.reset_sleep();
            failures = 0;
            if (!same_version(version)) return fail(kResultConflict, "the object changed while it was downloaded");
            // Nothing more while bytes are still missing: the object
            // shrank since it was listed.
            if (received <= 0) return fail(kResultConflict, "the object is shorter than its listing");
            got += std::min<int64_t>(received, length - got);
            continue;
        }
        if (result.error_code() == kResultNotFound) return fail(kResultNotFound, "the object no longer exists");
        // Asking again gets the same answer: the read fails now.
        if (result.malformed()) return fail(kResultGenericError, kMalformedAnswer + result.data());
        if (++failures >= Tarnwell::kPieceAttempts) return fail(kResultGenericError, "the download failed");
        connection.back_off(0);
        connection.sleep_for_rate();
    }
    return true;
}

// Fills data with the object's bytes [offset, offset + length) over the
// connection's ranged reads (see read_retrying).
bool read_range_retrying(Connection& connection, const std::string& path, const std::string& id, char* data,
                         int64_t offset, int64_t length, const std::atomic<bool>* stop,
                         const std::function<bool(const std::string&)>& same_version,
                         std::optional<ReadFailure>* failure) {
    return read_retrying(connection, length, stop, same_version, failure,
                         [&](int64_t got, std::string* version, int64_t* received) {
                             int n = 0;
                             const ConnectionResult result = connection.read_range(
                                 path, id, data + got, offset + got, length - got, stop, version, &n);
                             *received = n;
                             return result;
                         });
}

// Reads a small object with requests made on this thread (the connection's
// own ranged reads) into one piece: no transfer is handed to another thread
// and back, which for a small object costs more than its bytes. A read that
// came short goes on from where it ended, from the same version only. One
// byte past `size` is asked for along with the object: a byte there means it
// grew since it was listed, which fails the read as a change. The writer's
// buffers hold `size` + 1 bytes.
bool read_here(Connection& connection, const std::string& path, const std::string& id, int64_t size,
               PieceWriter& writer, ReadFailure* failure) {
    PieceBuffer buffer = writer.take();
    if (!buffer) {
        *failure = ReadFailure{kResultGenericError, "the file cannot be written"};
        return false;
    }
    std::optional<std::string> first_version;
    const auto same_version = [&](const std::string& version) {
        if (!first_version) first_version = version;
        return *first_version == version;
    };
    bool grew = false;
    std::optional<ReadFailure> failed;
    const bool read = read_retrying(connection, size, nullptr, same_version, &failed,
                                    [&](int64_t got, std::string* version, int64_t* received) {
                                        int n = 0;
                                        const ConnectionResult result = connection.read_range(
                                            path, id, buffer.get() + got, got, size + 1 - got, nullptr, version, &n);
                                        if (result.success() && got + n > size) grew = true;
                                        *received = n;
                                        return result;
                                    });
    if (!read) {
        *failure = failed.value_or(ReadFailure{});
        return false;
    }
    if (grew) {
        *failure = ReadFailure{kResultConflict, "the object is longer than its listing"};
        return false;
    }
    writer.hand(std::move(buffer), 0, size);
    return true;
}

// True when the object at `path` has a byte at `size`: it grew since it was
// listed. Asked of backends with ranged reads once the listed bytes of an
// object larger than one piece all came (a byte more costs one small
// request).
bool longer_than(Connection& connection, const std::string& path, const std::string& id, int64_t size) {
    char byte = 0;
    int n = 0;
    std::string version;
    const ConnectionResult result = connection.read_range(path, id, &byte, size, 1, nullptr, &version, &n);
    return result.success() && n > 0;
}

// Reads an object over several ranged requests at once, each on a thread of
// its own, and hands the pieces to the writer in order. The first piece is
// read and written before the other requests start, by the thread that reads
// it and as its bytes arrive: it shares neither the wire nor the processors
// with them, and a reader waiting for the first bytes hears of them soonest;
// the others then follow it. That thread goes on with the lead range after
// it the same way, while the other threads start and read the ranges past
// the lead into buffers; then it reads ranges as they do. A thread takes a
// buffer before it claims the next piece, and pieces are claimed in order, so
// the lowest piece not yet handed is always being read: the pieces that
// arrive ahead of it wait in buffers of the writer (so their number is
// bounded) and none of them holds up its reading. The first failure stops
// every thread: requests under way are cancelled and nothing more is asked.
// Every range must come from the same version of the object: a range of
// another one fails the read rather than mix two objects in one file.
// Lock order: mutex_ before the writer's own lock.
class RangedRead {
public:
    RangedRead(Connection& connection, std::string path, std::string id, int64_t size, PieceWriter& writer)
        : connection_(connection), path_(std::move(path)), id_(std::move(id)), size_(size), writer_(writer) {}
    RangedRead(const RangedRead&) = delete;
    RangedRead& operator=(const RangedRead&) = delete;

    // Reads the first piece, then the lead range while the other threads
    // start, and the rest with `streams` requests at once (this thread one of
    // them), until every piece is in the file or handed to the writer, or one
    // failed; every thread has ended when it returns.
    bool run(int streams, ReadFailure* failure) {
        if (read_first()) {
            writer_.start();
            // Claimed before the other threads start, which begin past it.
            const Claim lead = claim(kLeadRangeSize);
            std::vector<std::thread> threads;
            for (int i = 1; i < streams; ++i) threads.emplace_back([this] { work(); });
            if (lead.length > 0 && stream(lead.offset, lead.length)) streamed(lead.index);
            work();
            for (std::thread& thread : threads) thread.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_) *failure = *failure_;
        return !failure_;
    }

private:
    struct Piece {
        PieceBuffer data;
        int64_t offset;
        int64_t length;
    };

    // A piece claimed by a thread: its number, and the bytes it covers
    // (none when every byte is claimed or the read stopped).
    struct Claim {
        int64_t index = 0;
        int64_t offset = 0;
        int64_t length = 0;
    };

    // Reads the first piece into the file as its bytes arrive (see stream);
    // false (the failure set) when the piece is not in the file.
    bool read_first() {
        const int64_t length = std::min<int64_t>(kFirstRangeSize, size_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pieces_ = 1;
            handed_ = 1;
            claimed_ = length;
        }
        return stream(0, length);
    }

    // The next piece of at most `most` bytes, in order.
    Claim claim(int64_t most) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || claimed_ >= size_) return {};
        Claim piece{pieces_++, claimed_, std::min<int64_t>(most, size_ - claimed_)};
        claimed_ += piece.length;
        return piece;
    }

    // Reads the object's bytes [offset, offset + length) into the file as
    // they arrive, on this thread, while every piece before them is in the
    // file and none after them handed: they go from the connection's own
    // buffer straight into the file, through no piece buffer (new memory,
    // whose first use costs more than the bytes) and no other thread. False
    // (the failure set) when they are not in the file.
    bool stream(int64_t offset, int64_t length) {
        std::optional<ReadFailure> failed;
        const bool read = read_retrying(
            connection_, length, &stop_, [this](const std::string& version) { return same_version(version); },
            &failed, [&](int64_t got, std::string* version, int64_t* received) {
                return connection_.read_range_to(
                    path_, id_, offset + got, length - got, &stop_, version,
                    [&](int64_t at, const char* data, size_t n) {
                        if (writer_.write_now(data, offset + got + at, static_cast<int64_t>(n))) return true;
                        fail(kResultGenericError, "the file cannot be written");
                        return false;
                    },
                    received);
            });
        if (read) return true;
        if (failed) fail(failed->code, failed->why);
        return false;
    }

    void work() {
        for (;;) {
            PieceBuffer buffer = writer_.take();
            if (!buffer) return fail(kResultGenericError, "the file cannot be written");
            const Claim piece = claim(kRangeSize);
            if (piece.length == 0) return;
            if (!read_piece(buffer.get(), piece.offset, piece.length)) return;
            deliver(piece.index, Piece{std::move(buffer), piece.offset, piece.length});
        }
    }

    // Fills data with the object's bytes [offset, offset + length); a failure
    // stops the other threads.
    bool read_piece(char* data, int64_t offset, int64_t length) {
        std::optional<ReadFailure> failed;
        if (read_range_retrying(connection_, path_, id_, data, offset, length, &stop_,
                                [this](const std::string& version) { return same_version(version); }, &failed))
            return true;
        if (failed) fail(failed->code, failed->why);
        return false;
    }

    // Whether a range's version is the one of the ranges before it.
    bool same_version(const std::string& version) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!version_) version_ = version;
        return *version_ == version;
    }

    // Hands the piece, and those that arrived ahead of it and follow it, to
    // the writer; a piece ahead of a lower one waits for it.
    void deliver(int64_t index, Piece piece) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        waiting_.emplace(index, std::move(piece));
        hand_waiting();
    }

    // The piece `index`, the next one to hand, went into the file as it
    // arrived (stream): those that arrived ahead of it and follow it go to
    // the writer.
    void streamed(int64_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || index != handed_) return;
        ++handed_;
        hand_waiting();
    }

    // Hands the waiting pieces that follow the last one handed; called with
    // mutex_ held.
    void hand_waiting() {
        for (auto next = waiting_.begin(); next != waiting_.end() && next->first == handed_;
             next = waiting_.erase(next), ++handed_) {
            writer_.hand(std::move(next->second.data), next->second.offset, next->second.length);
        }
    }

    // Stops every thread; the first failure is the one reported.
    void fail(ConnectionResultErrorCode code, const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            stop_ = true;
            failure_ = ReadFailure{code, why};
            waiting_.clear();
        }
        writer_.cancel(); // wakes the threads waiting for a buffer
    }

    Connection& connection_;
    const std::string path_;
    const std::string id_;
    const int64_t size_;
    PieceWriter& writer_;
    // Set once, on the first failure; read by requests under way.
    std::atomic<bool> stop_{false};
    std::mutex mutex_; // guards the members below
    int64_t claimed_ = 0; // bytes claimed by the threads
    int64_t pieces_ = 0;  // pieces claimed
    int64_t handed_ = 0;  // pieces handed to the writer
    std::map<int64_t, Piece> waiting_; // read pieces ahead of the next one to hand, by number
    std::optional<std::string> version_;
    std::optional<ReadFailure> failure_;
};

// An open descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The components of an item path ("/a/b/c"), or false when one of them could
// leave the folder it is written into (empty, ".", "..", or with NUL).
bool split_item_path(const std::string& path, std::vector<std::string>& parts) {
    if (path.empty() || path[0] != '/') return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!is_plain_name(part)) return false;
        parts.push_back(std::move(part));
        start = end + 1;
    }
    return !parts.empty();
}

// Opens (creating when missing) the folder `name` inside `parent` without
// following a link.
Fd open_subfolder(int parent, const std::string& name) {
    // Usually the folder is there from an earlier fetch: opened in one call.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd folder(::openat(parent, name.c_str(), kFlags));
    if (folder || errno != ENOENT) return folder;
    if (::mkdirat(parent, name.c_str(), kPrivateMode) != 0 && errno != EEXIST) return Fd();
    return Fd(::openat(parent, name.c_str(), kFlags));
}

void set_fd_attr(int fd, const std::string& value) {
    const std::string name = orbisk::xattr::linux_name(kAttrs);
    ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
}

void set_fd_mtime(int fd, int64_t mtime) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::futimens(fd, times);
}

std::string conflict_stamp(int attempt) {
    const std::time_t now = std::chrono::system_clock::to_time_t(orbisk::clock().wall_now());
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::string stamp = std::string("conflicted copy ") + date;
    if (attempt != 0) stamp += " (" + std::to_string(attempt) + ")";
    return stamp;
}

} // namespace

void Tarnwell::progressCallback(int32_t msgid, int percent) {
    // Sent from a block of its own, so a client that stops reading never
    // holds the download up; one message per fetch is on its way at a time,
    // so such a client holds one block, and every percentage arrives, in order.
    std::shared_ptr<ProgressSlot> slot;
    {
        std::lock_guard<std::mutex> lock(progress_mutex);
        auto& entry = progress[msgid];
        if (!entry) entry = std::make_shared<ProgressSlot>();
        slot = entry;
        if (slot->ended) return;
        if (!slot->waiting.empty() && slot->waiting.back() >= percent) return;
        slot->waiting.push_back(percent);
        if (slot->sending) return;
        slot->sending = true;
    }
    // The block clears the mark in the same hold of the lock in which it
    // finds nothing left to send: a percentage queued in between would
    // otherwise find the mark still set and never be sent. When the queue
    // drops the block instead, the last copy of `sent` clears it.
    auto released = std::make_shared<bool>(false);  // guarded by progress_mutex
    std::shared_ptr<void> sent(slot.get(), [this, slot, released](void*) {
        std::lock_guard<std::mutex> lock(progress_mutex);
        if (*released) return;
        slot->sending = false;
        progress_sent.notify_all();
    });
    run_block([this, slot, msgid, sent, released] {
        for (;;) {
            int next = -1;
            {
                std::lock_guard<std::mutex> lock(progress_mutex);
                if (slot->ended || slot->waiting.empty()) {
                    slot->sending = false;
                    *released = true;
                    progress_sent.notify_all();
                    return;
                }
                next = slot->waiting.front();
                slot->waiting.pop_front();
            }
            const std::string text =
                "{\"status\": \"progress\", \"progressPercentage\" : " + std::to_string(next) + "}";
            send_to(Client::kv, msgid, text, 40000);
        }
    });
}

void Tarnwell::end_progress(int32_t msgid) {
    std::unique_lock<std::mutex> lock(progress_mutex);
    auto it = progress.find(msgid);
    if (it == progress.end()) return;
    std::shared_ptr<ProgressSlot> slot = it->second;
    // The report on its way, also one whose block has not started yet, goes
    // out before the final answer; nothing is reported after it.
    progress_sent.wait(lock, [&] { return !slot->sending; });
    slot->ended = true;
    progress.erase(msgid);
}

std::string Tarnwell::fetchItem(const std::string& identifier, const std::string& toFolder, int32_t msgid,
                                std::optional<RepoObject>* rows) {
    if (!database) return "{}";
    auto found = database->get_by_id(identifier, false, "FILES");
    if (found.first == "_") return "{}";
    const RepoObject row = found.second;
    std::string content;
    if (row.path.find(".webloc") != std::string::npos && !row.cache_file.empty()) content = row.cache_file;

    std::string error;
    bool changed = false;
    // The row just read is the committed row the download compares with.
    int result = download_entry(row, toFolder, msgid, content, &error, &found, &changed, rows);
    // A read that failed, or found another size or other bytes than the
    // row says, may be of an object that changed since it was listed: it is
    // looked for in a new listing of its folder and, when that shows it
    // changed, fetched once more as it is now. The file never holds a part
    // of it, and its rows take the new record.
    if (result != 0 && changed && content.empty()) {
        KVLOG("http") << "fetch: " << error << ", listing its folder again";
        if (auto now = listed_now(found.first); now && (now->size != row.size || now->mtime != row.mtime)) {
            RepoObject current = row;
            current.size = now->size;
            current.mtime = now->mtime;
            {
                std::lock_guard<std::recursive_mutex> lock(database->files_mutex);
                auto remote = database->get(found.first, "REMOTE");
                if (remote.first) {
                    remote.second.size = now->size;
                    remote.second.mtime = now->mtime;
                    database->put(found.first, remote.second, true, "REMOTE");
                }
            }
            result = download_entry(current, toFolder, msgid, content, &error, &found, nullptr, rows);
            if (result == 0) found.second = current;
        }
    }
    if (result != 0) {
        KVLOG("http") << "fetch failed: " << error;
        // The drive's status names a store that answers what cannot be read.
        if (error.rfind(kMalformedAnswer, 0) == 0) {
            Ruredevi::send(drive, kestrune::message(kestrune::kStatus,
                                                    kestrune::malformed_answer_status(
                                                        row.path, connection->server_name(),
                                                        error.substr(kMalformedAnswer.size()))));
        }
        return dump(json{{"status", "error"}, {"message", error}});
    }
    return dump(json{{"status", "success"}, {"item", jsonFromRO(found.second)}});
}

void Tarnwell::record_fetched(const RepoObject& row) {
    // The two rows go into the database in one transaction: one commit
    // instead of two.
    std::lock_guard<std::recursive_mutex> lock(database->files_mutex);
    database->begin_transaction();
    database->put(row.path, row, true, "LOCAL");
    database->put(row.path, row, true, "FILES");
    database->end_transaction();
}

std::optional<RepoObject> Tarnwell::listed_now(const std::string& path) {
    const std::string folder = dirname_from_path(path);
    std::string name = basename_from_path(path);
    // A file shown under its marked name is listed under its object's name,
    // beside the folder of that name.
    const auto committed = database->get(path, "FILES");
    const bool twin = committed.first && twin_names::is_twin(committed.second.permissions);
    if (twin) name = basename_from_path(twin_names::store_path(path, committed.second.permissions));
    const std::string key = folder == "/" ? std::string() : folder;
    auto folder_row = database->get(key, "FILES");
    const std::string folder_id = folder_row.first && !key.empty() ? folder_row.second.id : std::string("0");
    std::optional<RepoObject> found;
    const ConnectionResult result =
        connection->listdir_pages(key.empty() ? "/" : key, folder_id, [&](std::vector<RepoObject>& page) {
            for (RepoObject& item : page) {
                if (item.name == name && item.deleted != 1 && !(twin && item.isdir != 0)) found = std::move(item);
            }
        });
    if (!result.success()) return std::nullopt;
    return found;
}

int Tarnwell::download_entry(RepoObject row, const std::string& root, int32_t msgid, const std::string& content,
                             std::string* error, const std::pair<std::string, RepoObject>* committed_row,
                             bool* changed, std::optional<RepoObject>* rows) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return -1;
    };
    const auto committed = committed_row ? *committed_row : database->get_by_id(row.id, false, "FILES");
    std::vector<std::string> parts;
    if (root.empty() || root[0] != '/') return fail("\"toFolder\" must be an absolute path");
    if (!split_item_path(row.path, parts)) return fail("the item's path cannot be written inside \"toFolder\"");

    const std::string local = root + row.path;
    row.cache_file = local;
    // Names are bytes on the store: two spellings of one word are two objects.
    const std::string remote_path = twin_names::store_path(row.path, row.permissions);
    connection->sleep_for_rate();

    // The folders down to the item's parent, none of them a link.
    // "toFolder" is made only when it is missing (usually it is there).
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir && errno == ENOENT) {
        mkdir_p(root.c_str());
        dir = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!dir) return fail("\"toFolder\" cannot be opened: " + std::string(std::strerror(errno)));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next = open_subfolder(dir.get(), parts[i]);
        if (!next) return fail("folder \"" + parts[i] + "\" cannot be made inside \"toFolder\"");
        dir = std::move(next);
    }
    const std::string& name = parts.back();

    auto commit = [&] {
        if (rows) *rows = row;
        else record_fetched(row);
    };

    if (row.symlink) {
        std::string target = content;
        if (target.empty()) {
            std::vector<char> buffer(kPieceSize + 1, 0);
            int received = 0;
            connection->download(remote_path, row.id, buffer.data(), 0, kPieceSize, row.size, &received);
            target = std::string(buffer.data());
        }
        if (target.empty()) return fail("the link has no target");
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            ::unlinkat(dir.get(), name.c_str(), 0);
        }
        if (::symlinkat(target.c_str(), dir.get(), name.c_str()) != 0) {
            return fail("the link cannot be made: " + std::string(std::strerror(errno)));
        }
        setxattr_at_path(local.c_str(), kAttrs, row.id);
        struct timespec times[2];
        times[0].tv_sec = row.mtime;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ::utimensat(dir.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        row.sync_state = 0;
        commit();
        return 0;
    }

    if (row.isdir) {
        row.sync_state = 0;
        Fd folder = open_subfolder(dir.get(), name);
        if (!folder) return fail("the folder cannot be made inside \"toFolder\"");
        set_fd_attr(folder.get(), row.id);
        set_fd_mtime(folder.get(), row.mtime);
        commit();
        return 0;
    }

    // A local copy that differs from what the extension was told is kept as
    // a conflicted copy next to it; without a free name the fetch fails
    // rather than overwrite it.
    struct stat st {};
    if (committed.first != "_" && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (st.st_mtime != committed.second.mtime || st.st_size != committed.second.size)) {
        bool moved = false;
        for (int attempt = 0; attempt < kConflictAttempts && !moved; ++attempt) {
            if (attempt >= 2) orbisk::clock().sleep_for(std::chrono::seconds(1));
            const std::string stamp = conflict_stamp(attempt);
            std::string candidate;
            const size_t dot = name.rfind('.');
            if (dot != std::string::npos) candidate = name + " (" + stamp + ")." + name.substr(dot + 1);
            else candidate = name + " (" + stamp + ")";
            struct stat taken {};
            if (::fstatat(dir.get(), candidate.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
            if (::renameat(dir.get(), name.c_str(), dir.get(), candidate.c_str()) != 0) continue;
            moved = true;
            setxattr_at_path((dirname_from_path(local) + "/" + candidate).c_str(), kAttrs, "");
            database->erase(committed.second.path, "LOCAL");
        }
        if (!moved) return fail("the local copy could not be moved aside as a conflicted copy");
    }

    if (row.size == 0 && content.empty()) {
        Fd file(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
        if (!file) return fail("the file cannot be made: " + std::string(std::strerror(errno)));
        set_fd_attr(file.get(), row.id);
        set_fd_mtime(file.get(), row.mtime);
        row.sync_state = 0;
        commit();
        return 0;
    }

    // The partial file sits beside the item under a name of its own; a name
    // near the longest a folder takes leaves no room for the suffix.
    std::string partial = "." + name + ".partial-" + random_string(8);
    if (partial.size() > NAME_MAX) partial = ".partial-" + random_string(16);
    Fd file(::openat(dir.get(), partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
    if (!file) return fail("the file cannot be made: " + std::string(std::strerror(errno)));
    auto abandon = [&](const std::string& why) {
        file.reset();
        ::unlinkat(dir.get(), partial.c_str(), 0);
        return fail(why);
    };

    int64_t size = row.size;
    if (!content.empty()) {
        ContentGuard guard(*database, partial);
        if (CacheFD::_pwrite(file.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
            return abandon("the file cannot be written");
        }
        size = static_cast<int64_t>(content.size());
    } else {
        // Read in large pieces, written by the writer while the next ones
        // arrive, but report progress at each 640,000-byte mark written, as
        // the pieces the extension counts in. A large object is read over
        // several ranged requests at once where the backend has them.
        const bool ranged = size >= kRangedFrom && connection->can_read_ranges();
        std::optional<RangedReadCounted> counted;
        if (ranged) counted.emplace();
        // An object read in one piece is written as it arrives, by this thread.
        const bool one_piece = !ranged && size <= kFirstReadSize;
        int64_t reported = 0;
        // An object read in one piece asks for a byte more (see read_here).
        PieceWriter writer(
            *database, partial, file.get(),
            static_cast<size_t>(std::min<int64_t>(ranged ? kRangeSize : kReadSize, size) + (one_piece ? 1 : 0)),
            one_piece ? 1 : ranged ? kRangeStreams + kRangesWaiting : kPiecesHeld,
            [&](int64_t written) {
                for (int64_t mark = reported + kPieceSize; mark <= written && mark < size; mark += kPieceSize) {
                    progressCallback(msgid, static_cast<int>(static_cast<double>(mark) / size * 100.0));
                    reported = mark;
                }
            },
            !one_piece);
        ReadFailure failure;
        bool read = ranged ? RangedRead(*connection, remote_path, row.id, size, writer).run(counted->streams(), &failure)
                    : one_piece && connection->can_read_ranges()
                        ? read_here(*connection, remote_path, row.id, size, writer, &failure)
                        : read_streamed(*connection, remote_path, row.id, size, writer, &failure);
        if (read && !writer.finish()) {
            read = false;
            failure = ReadFailure{kResultGenericError, "the file cannot be written"};
        }
        writer.stop();
        if (read && !one_piece && connection->can_read_ranges() &&
            longer_than(*connection, remote_path, row.id, size)) {
            read = false;
            failure = ReadFailure{kResultConflict, "the object is longer than its listing"};
        }
        if (!read) {
            // Other bytes or another size than listed, or a transfer that
            // broke off (as one of an object that shrank does): the object
            // may have changed since it was listed.
            if (changed && failure.code != kResultNotFound) *changed = true;
            if (failure.code == kResultNotFound) {
                auto current = database->get_repo_object(row.path);
                if (current.first) {
                    KVLOG("http") << "setting SS 0-330 " << row.path;
                    current.second.sync_state = 0;
                    database->put(row.path, current.second, true, "FILES");
                }
            }
            return abandon(failure.why);
        }
    }

    // The new file holds exactly the bytes written, which are the whole
    // object once the read succeeded: it is cut to the size only when it is
    // not that long (a cut changes the inode even when the size stays).
    struct stat written {};
    if (::fstat(file.get(), &written) != 0 || written.st_size != size) {
        if (::ftruncate(file.get(), size) != 0) return abandon("the file cannot be written");
    }
    set_fd_attr(file.get(), row.id);
    set_fd_mtime(file.get(), row.mtime);
    if (::renameat(dir.get(), partial.c_str(), dir.get(), name.c_str()) != 0) {
        return abandon("the file cannot be put in place: " + std::string(std::strerror(errno)));
    }
    row.cached_size = size;
    row.sync_state = 0;
    commit();
    return 0;
}
