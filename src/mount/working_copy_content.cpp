// WorkingCopy operations on file content: create, open, read (downloading
// what the cache file lacks, through a filler thread per file that fetches
// ahead of sequential reads: the file's first piece by a ranged read where
// the store has them, stored as it arrives, the rest from the streamed
// download), write (into the cache file and, while a large
// file streams to the store, also into the upload's stream buffer), flush,
// fsync, release, truncate, and the volume statistics.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cache/files_db.h"
#include "cache/twin_names.h"
#include "connections/cache_fd.h"
#include "connections/connection.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "core/status_messages.h"
#include "core/status_sink.h"
#include "core/thread_pool.h"
#include "core/utils.h"
#include "mount/working_copy.h"
#include "platform/clock/clock.h"
#include "platform/unicode/unicode.h"

namespace {

// Where the item at key is on the store: a moved item whose move has not
// reached the store yet is still at its old path there, and a file shown
// under its marked name is its object.
std::string store_path_of(FilesDB& db, const std::string& key) {
    const RepoObject row = db.get(key, "FILES").second;
    const std::string source = db.move_source_path(row);
    if (source.empty()) return twin_names::store_path(key, row.permissions);
    return twin_names::store_path(source, db.get(source, "FILES").second.permissions);
}

constexpr const char* kObjectId = "com.kestrune.objectID";
constexpr const char* kFileIconId = "com.kestrune.fileIconID";
constexpr int64_t kWholeFileLimit = 29'999'999;
constexpr int kBackPressurePauses = 30;
constexpr int kStreamFullPauses = 31;
constexpr int32_t kStatfsCacheSeconds = 180;
// Fetching ahead: a read at most kFetchWindow bytes past the cached prefix
// has the file's filler download from the prefix on, in pieces that end on
// multiples of kFetchPiece (the transport's blocks, each written into the
// cache file as it comes while the transfer goes on), until the prefix is
// far enough past the furthest read (see lookahead_for); then the filler
// waits for the reads to move on, looking again every kFillerIdleLook. A
// waiting reader gives up after kFetchWaitLimit. A filler whose pieces keep
// turning out stale (the file changes under it) stops after
// kFetchStaleLimit.
constexpr int64_t kFetchWindow = 32 << 20;
constexpr int64_t kFetchPiece = 1 << 20;
// Files up to this size are fetched by the reader that waits for them, on
// its own thread (see fetch_ahead).
constexpr int64_t kSmallFill = 256 * 1024;
constexpr int64_t kFetchLookahead = 16 << 20;
constexpr int64_t kFetchLookaheadLimit = int64_t{1} << 30;
// Bytes of a fetched piece written into the cache file at once: a write of
// a whole 1 MiB piece into the page cache of the growing file was several
// times slower while the file's pages were read at the same time (large
// pages made for it); smaller ones cost more calls.
constexpr int64_t kFetchWrite = 256 * 1024;
// Piece buffers kept for the next filler runs.
constexpr size_t kSparePieceBuffers = 2;
constexpr std::chrono::minutes kFetchWaitLimit{5};
constexpr std::chrono::seconds kFillerIdleLook{30};
constexpr int kFetchStaleLimit = 8;
// The rest of an item fetched before a write is waited for in steps of this.
constexpr int64_t kRestStep = 64 << 20;
// A download failing for a passing reason is tried again; a store that does
// not answer within the transport's status wait is waited for this way too.
constexpr int kDownloadAttempts = 12;
constexpr std::chrono::milliseconds kDownloadRetryPause{250};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The suffix after the first ":" (not the first character); empty without one.
std::string attribute_suffix(const std::string& path) {
    const auto colon = path.find(':');
    return (colon == std::string::npos || colon == 0) ? std::string() : path.substr(colon + 1);
}

bool whole_file_type(const std::string& path) {
    for (const char* ext : {".pdf", ".docx", ".xlsx", ".xlsm", ".pptx", ".jpg", ".png", ".gif", ".jpeg", ".tiff",
                            ".psd", ".indd"}) {
        if (path.find(ext) != std::string::npos) return true;
    }
    return false;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A link document is a file whose extension is ".url" or ".webloc"; a name
// that only contains those texts ("my.urls.csv") is an ordinary file.
bool is_link_document_name(const std::string& path) { return ends_with(path, ".webloc") || ends_with(path, ".url"); }

// Whether `now` is the version of the item that `before` was read from, with
// the same bytes cached: downloaded bytes are stored only into that version.
bool same_version(const RepoObject& before, const RepoObject& now) {
    return now.cache_file == before.cache_file && now.size == before.size && now.mtime == before.mtime &&
           now.operation == before.operation && now.cached_size == before.cached_size;
}

// How far past a read that ends at `end` the filler brings the prefix: as
// far again as the reads have come (kFetchLookahead at least, at most
// kFetchLookaheadLimit). Held a fixed way ahead, the filler waits for the
// reads after each piece and the transfer waits with it: the download goes
// at the reads' pace, with a sleep and a wake-up of the filler, the transfer
// and the store per piece, which cost a first `cat` of 1 GiB about a fifth
// of its time on a busy machine, where waking a thread is slow. With the
// lead growing as the reads go on, a long read finds the download running at
// the wire's speed, and a short one of a large file still fetches little
// past it.
int64_t lookahead_for(int64_t end) { return std::clamp(end, kFetchLookahead, kFetchLookaheadLimit); }

std::string parent_key(const std::string& key) {
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

} // namespace

// ---------------------------------------------------------------- create and open

int WorkingCopy::create_(const char* path, mode_t mode, struct fuse_file_info* fi) {
    const std::string received = path;
    const std::string suffix = attribute_suffix(received);
    if ((suffix == kObjectId || starts_with(suffix, kFileIconId)) && !files_db->get(key_for(path), "FILES").first &&
        files_db->get(key_for(received.substr(0, received.find(':')).c_str()), "FILES").first) {
        fi->fh = kAttributeHandle;
        return 0;
    }
    // Stores would keep such a name changed (bytes replaced), or not at all.
    if (!orbisk::unicode::is_valid_utf8(received)) return -EILSEQ;
    if (basename_from_path(received).size() > NAME_MAX) return -ENAMETOOLONG;
    const std::string key = key_for(path);
    if (is_link_document_name(key)) return -EPERM;
    Connection* conn = connection.load();
    if (conn != nullptr && !conn->valid_rename_name(path)) return -EIO;
    RepoObject parent;
    if (!row_at(parent_key(key), &parent)) return -ENOENT;
    if (parent.isdir != 1) return -ENOTDIR;
    errno = 0;
    const int r = files_db->create_fd(key, 0);
    if (r < 0) return errno == EEXIST ? -EEXIST : -EPERM;
    set_creation_mode(key, mode);
    fi->fh = add_handle(key, files_db->cache_fd_from_path(key));
    RepoObject created;
    if (row_at(key, &created)) remember_opened_row(fi->fh, created);
    return 0;
}

int WorkingCopy::open_(const char* path, struct fuse_file_info* fi) {
    const std::string received = path;
    std::string key = key_for(path);
    const bool rowHolds = files_db->get(key, "FILES").first;
    const std::string suffix = attribute_suffix(received);
    if (!rowHolds && (suffix == kObjectId || starts_with(suffix, kFileIconId))) {
        fi->fh = kAttributeHandle;
        return 0;
    }
    if (!rowHolds) return -ENOENT;
    int d = files_db->open_fd(key, true, false, false);
    if (d < 0) {
        if (!is_link_document_name(key)) return -EPERM;
        fi->fh = kAttributeHandle;
        return 0;
    }
    fi->fh = add_handle(key, files_db->cache_fd_from_path(key));
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        RepoObject opened;
        if (row_at(key, &opened)) remember_opened_row(fi->fh, opened);
    }
    // The kernel leaves O_TRUNC to the open (atomic O_TRUNC): the file is
    // cut here, as a truncation to 0 would.
    if ((fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY) {
        const int rc = truncate_(key.empty() ? "/" : key.c_str(), 0);
        if (rc != 0) {
            release_(path, fi);
            return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- read

int WorkingCopy::read_(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    ReadSink sink;
    sink.buffer = [buffer] { return buffer; };
    return answer_read(path, size, offset, fi, sink);
}

int WorkingCopy::read_buf_(const char* path, struct fuse_bufvec** bufp, size_t size, off_t offset,
                           struct fuse_file_info* fi) {
    // Memory for answers that are not the cache file's bytes; the library
    // frees it with the vector.
    char* memory = nullptr;
    ReadSink sink;
    sink.by_descriptor = true;
    sink.buffer = [&memory, size] {
        if (memory == nullptr) memory = static_cast<char*>(std::malloc(std::max<size_t>(size, 1)));
        return memory;
    };
    const int n = answer_read(path, size, offset, fi, sink);
    auto* vector = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
    if (vector == nullptr || n < 0 || (sink.fd < 0 && memory == nullptr && n > 0)) {
        std::free(vector);
        std::free(memory);
        return n < 0 ? n : -EIO;
    }
    *vector = FUSE_BUFVEC_INIT(static_cast<size_t>(n));
    if (sink.fd >= 0) {
        std::free(memory);
        // The descriptor stays open until the library has read it: the
        // handle holds its file until release, and the kernel releases a
        // handle only after its reads were answered.
        vector->buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        vector->buf[0].fd = sink.fd;
        vector->buf[0].pos = offset;
    } else {
        vector->buf[0].mem = memory;
    }
    *bufp = vector;
    return 0;
}

int WorkingCopy::answer_read(const char* path, size_t size, off_t offset, struct fuse_file_info* fi, ReadSink& sink) {
    const std::string received = path;
    std::string key;
    std::shared_ptr<CacheFD> c = open_file(fi->fh, &key);
    if (key.empty() && !c) {
        key = key_for(path);
        // Attribute reads of the layer's own names.
        const std::string suffix = attribute_suffix(received);
        if (!files_db->get(key, "FILES").first && !suffix.empty()) {
            auto item = files_db->get_repo_object(key_for(received.substr(0, received.find(':')).c_str()));
            std::string text;
            if (item.first && starts_with(suffix, kObjectId)) text = item.second.id;
            if (item.first && starts_with(suffix, kFileIconId)) text = std::to_string(item.second.sync_state);
            if (text.empty() || offset != 0 || size < text.size()) return 0;
            char* buffer = sink.buffer();
            if (buffer == nullptr) return -ENOMEM;
            std::memcpy(buffer, text.data(), text.size());
            return static_cast<int>(text.size());
        }
    }
    // One look at the row per read: with an open file, together with its
    // valid prefix (not for a file under a streamed upload, whose size the
    // upload keeps).
    RepoObject row;
    bool found = false;
    const bool streaming = c && c->is_stream_buffer_open();
    if (c && !streaming) {
        cached_prefix(key, *c, &row, &found);
    } else {
        auto current = files_db->get(key, "FILES");
        found = current.first;
        row = std::move(current.second);
    }
    if (found && row.cache_file.size() > 20) { // a link document: its text is the content
        if (offset != 0) return -EIO;
        const size_t n = std::min(size, row.cache_file.size());
        char* buffer = sink.buffer();
        if (buffer == nullptr) return -ENOMEM;
        std::memcpy(buffer, row.cache_file.data(), n);
        return static_cast<int>(n);
    }
    if (!c) return -EIO;
    if (streaming) return -EPERM;

    const int64_t prefix = static_cast<int64_t>(c->size());
    const bool complete = prefix >= row.size;
    // Bytes inside the valid prefix are read from the cache file.
    const int64_t wanted = std::min<int64_t>(static_cast<int64_t>(size), std::max<int64_t>(0, row.size - offset));
    const bool inPrefix = static_cast<int64_t>(offset) + wanted <= prefix;
    Connection* conn = connection.load();
    if (!complete && conn != nullptr) {
        bool wholeFile = row.size < conn->cache_max_filesize() && row.size <= kWholeFileLimit && whole_file_type(key);
        const bool cacheable = !row.cache_file.empty() && row.size <= conn->cache_max_size();
        const bool fills = !wholeFile && cacheable;
        if (inPrefix) {
            // Near the end of the prefix: the filler goes on ahead of the reader.
            const int64_t end = static_cast<int64_t>(offset) + wanted;
            if (fills && end + lookahead_for(end) > prefix) keep_filling(key, row.cache_file, end);
        } else if (offset < row.size) {
            // A read that continues the prefix, also one that the kernel's
            // read-ahead sent a little out of order, waits for the filler.
            int fetched = 1;
            if (fills && offset <= prefix + kFetchWindow) {
                fetched = fetch_ahead(key, c, row.cache_file, static_cast<int64_t>(offset) + wanted);
                if (fetched < 0) return fetched;
            }
            if (fetched == 1) {
                char* buffer = sink.buffer();
                if (buffer == nullptr) return -ENOMEM;
                bool stored = false;
                const int rc = read_downloaded(key, c, row, *conn, wholeFile, cacheable, buffer, size, offset, &stored);
                if (!stored) return rc;
            }
        }
    } else if (!complete && !inPrefix && offset < row.size) {
        return -EIO;
    }
    // No data lock for reading: the prefix's bytes stay where they are while
    // the filler writes after it, and a read that overlaps a write or a
    // truncation of the same bytes may see either side of it.
    // The kernel keeps what it reads in pages of its own: the cache file's
    // pages far enough behind a sequential reader are given back.
    if (!row.cache_file.empty() && !c->is_link())
        page_dropper.read(row.cache_file, static_cast<int>(c->fd()), static_cast<int64_t>(offset),
                          static_cast<int64_t>(offset) + wanted);
    if (sink.by_descriptor && !c->is_link()) {
        // Read by the caller like pread(2): a count short of `size` at the
        // end of the cache file.
        sink.fd = static_cast<int>(c->fd());
        return static_cast<int>(size);
    }
    const ssize_t n = c->read_data(sink.buffer(), size, offset);
    if (n != static_cast<ssize_t>(size)) KVLOG("info") << "Attempted to read: " << size << " but only read: " << n;
    if (n < 0) {
        KVLOG("info") << "IO error";
        return -EIO;
    }
    return static_cast<int>(n);
}

int WorkingCopy::read_downloaded(const std::string& key, const std::shared_ptr<CacheFD>& c, const RepoObject& row,
                                 Connection& conn, bool wholeFile, bool cacheable, char* buffer, size_t size,
                                 off_t offset, bool* stored) {
    int64_t from = offset;
    int64_t length = static_cast<int64_t>(size);
    std::unique_ptr<char[]> download;
    if (wholeFile) {
        download.reset(new (std::nothrow) char[static_cast<size_t>(row.size) + 1]());
        if (download) {
            from = 0;
            length = row.size;
        } else {
            wholeFile = false;
        }
    }
    if (!download) {
        download.reset(new (std::nothrow) char[size + 1]());
        if (!download) return -EIO;
    }
    // Never ask for bytes past the end of the item.
    if (!wholeFile) length = std::min<int64_t>(length, row.size - from);
    int n = 0;
    const int rc = download_retrying(conn, key, row, download.get(), from, length, &n);
    if (rc < 0) return rc;
    if (wholeFile && n != row.size) return -EIO;
    const auto answer = [&] {
        const int64_t skip = offset - from;
        const int64_t available = std::max<int64_t>(0, n - skip);
        const size_t count = static_cast<size_t>(std::min<int64_t>(available, static_cast<int64_t>(size)));
        std::memcpy(buffer, download.get() + skip, count);
        return static_cast<int>(count);
    };
    // Not adjoining the cached prefix, or not cached at all: answer from the download.
    if (static_cast<int64_t>(c->size()) < from || !cacheable) return answer();
    std::lock_guard<std::recursive_mutex> lock(files_db->files_mutex);
    auto current = files_db->get(key, "FILES");
    // Written or cut during the download: its bytes answer this read, and
    // the newer bytes stay in the cache file.
    if (!current.first || !same_version(row, current.second)) return answer();
    {
        ContentGuard content(*files_db, row.cache_file);
        const int written = c->write_data(download.get(), static_cast<size_t>(n), from);
        // A full cache disk: the download answers the read all the same.
        if (written < static_cast<int>(n)) return answer();
    }
    if (!current.second.cache_file.empty()) {
        RepoObject updated = current.second;
        // The valid prefix only grows.
        updated.cached_size = std::max<int64_t>(updated.cached_size, from + n);
        files_db->put(key, updated, false, "FILES");
    }
    *stored = true; // now read from the cache file
    return 0;
}

int64_t WorkingCopy::cached_prefix(const std::string& key, CacheFD& c, RepoObject* row, bool* found) {
    std::lock_guard<std::recursive_mutex> lock(files_db->files_mutex);
    auto current = files_db->get(key, "FILES");
    if (current.first) *row = std::move(current.second);
    if (found != nullptr) *found = current.first;
    c.set_size(static_cast<size_t>(std::max<int64_t>(0, row->cached_size)));
    // A cache file shorter than the row says counts as empty; a longer one
    // is being filled (or was, when the engine stopped): its bytes past the
    // row's prefix are not valid yet.
    if (c.cache_file_size_local() < static_cast<size_t>(std::max<int64_t>(0, row->cached_size))) c.set_size(0);
    return static_cast<int64_t>(c.size());
}

// ---------------------------------------------------------------- fetching ahead

void WorkingCopy::make_piece_buffer() {
    std::vector<char> buffer(static_cast<size_t>(kFetchPiece)); // zeroed: its pages are touched now
    std::lock_guard<std::mutex> lock(piece_buffers_mutex);
    piece_buffers.push_back(std::move(buffer));
}

std::vector<char> WorkingCopy::take_piece_buffer() {
    std::lock_guard<std::mutex> lock(piece_buffers_mutex);
    if (piece_buffers.empty()) return {};
    std::vector<char> buffer = std::move(piece_buffers.back());
    piece_buffers.pop_back();
    return buffer;
}

void WorkingCopy::give_back_piece_buffer(std::vector<char> buffer) {
    // Only whole pieces' buffers: a small file's filler made a small one.
    if (buffer.size() != static_cast<size_t>(kFetchPiece)) return;
    std::lock_guard<std::mutex> lock(piece_buffers_mutex);
    if (piece_buffers.size() < kSparePieceBuffers) piece_buffers.push_back(std::move(buffer));
}

std::shared_ptr<WorkingCopy::Fetch> WorkingCopy::fetch_for(const std::string& cacheFile) {
    std::lock_guard<std::mutex> lock(fetches_mutex);
    if (fetches_stopped) return nullptr;
    std::shared_ptr<Fetch>& slot = fetches[cacheFile];
    if (!slot) slot = std::make_shared<Fetch>();
    return slot;
}

bool WorkingCopy::claim_filler(Fetch& fetch, int64_t end) {
    fetch.target = std::max(fetch.target, end + lookahead_for(end));
    // A filler waiting for the reads to move on looks again.
    ++fetch.wakeups;
    fetch.cv.notify_all();
    if (fetch.busy || fetch.stopped) return false;
    if (fetch.thread.joinable()) fetch.thread.join(); // it has ended: busy is off
    fetch.busy = true;
    fetch.cancel = false;
    return true;
}

void WorkingCopy::start_filler(const std::shared_ptr<Fetch>& fetch, const std::string& key,
                               const std::string& cacheFile, int64_t end) {
    if (claim_filler(*fetch, end)) fetch->thread = std::thread(&WorkingCopy::fill, this, key, cacheFile, fetch);
}

void WorkingCopy::keep_filling(const std::string& key, const std::string& cacheFile, int64_t end) {
    std::shared_ptr<Fetch> fetch = fetch_for(cacheFile);
    if (!fetch) return;
    std::lock_guard<std::mutex> lock(fetch->mutex);
    // After a failed filler only a reader that waits starts the next one.
    if (!fetch->busy && fetch->failure != 0) return;
    start_filler(fetch, key, cacheFile, end);
}

int WorkingCopy::fetch_ahead(const std::string& key, const std::shared_ptr<CacheFD>& c, const std::string& cacheFile,
                             int64_t end) {
    std::shared_ptr<Fetch> fetch = fetch_for(cacheFile);
    if (!fetch) return 1;
    const auto deadline = orbisk::clock().now() + kFetchWaitLimit;
    bool waited = false;
    uint64_t runsSeen = 0;
    for (;;) {
        RepoObject row;
        const int64_t prefix = cached_prefix(key, *c, &row);
        if (prefix >= end || prefix >= row.size) return 0;
        if (row.cache_file != cacheFile) return 1;
        std::unique_lock<std::mutex> lock(fetch->mutex);
        if (fetch->stopped) return 1;
        // The filler this reader waited for ended short of its bytes with a failure.
        if (!fetch->busy && waited && fetch->runs != runsSeen && fetch->failure != 0) return fetch->failure;
        // Counted as waiting before a filler it starts can hand bytes: the
        // filler stores what comes at once only for a waiting reader, and a
        // piece that came whole before the count would wait for the end of
        // its request.
        ++fetch->waiting;
        waited = true;
        runsSeen = fetch->runs;
        if (claim_filler(*fetch, end)) {
            if (row.size <= kSmallFill) {
                // A small file's one piece is fetched on this reader's
                // thread: a filler thread would make the same single
                // request, at the cost of a thread started and the bytes
                // handed over.
                lock.unlock();
                fill(key, cacheFile, fetch);
                lock.lock();
                --fetch->waiting;
                continue;
            }
            fetch->thread = std::thread(&WorkingCopy::fill, this, key, cacheFile, fetch);
        }
        const uint64_t seen = fetch->progress;
        const bool moved = orbisk::clock().wait_until(lock, fetch->cv, deadline, [&] { return fetch->progress != seen; });
        --fetch->waiting;
        if (!moved) return -EIO;
    }
}

void WorkingCopy::fill(std::string key, std::string cacheFile, std::shared_ptr<Fetch> fetch) {
    // A descriptor of its own: the handles' ones close with their last release.
    const std::string file = files_db->local_cache_path(cacheFile);
    const int fd = file.empty() ? -1 : ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    std::vector<char> buffer = take_piece_buffer();
    int failure = fd < 0 ? 1 : 0;
    int stale = 0;
    bool rangedFirst = true;
    while (failure == 0) {
        RepoObject row;
        int64_t prefix = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(files_db->files_mutex);
            auto current = files_db->get(key, "FILES");
            if (!current.first || current.second.cache_file != cacheFile) break;
            row = current.second;
            struct stat st {};
            // A cache file shorter than the row says counts as empty.
            if (::fstat(fd, &st) == 0 && st.st_size >= row.cached_size) prefix = row.cached_size;
        }
        {
            std::unique_lock<std::mutex> lock(fetch->mutex);
            if (fetch->cancel || fetch->stopped || prefix >= row.size) break;
            if (prefix >= fetch->target) {
                // Far enough ahead of the reads: the filler stays, for the
                // reads to move the target on or the file's last release.
                const uint64_t seen = fetch->wakeups;
                orbisk::clock().wait_until(lock, fetch->cv, orbisk::clock().now() + kFillerIdleLook, [&] {
                    return fetch->cancel || fetch->stopped || fetch->wakeups != seen;
                });
                continue;
            }
        }
        // Whole pieces, also past the target: a reader that moves the target
        // on by a little does not cut the download into small requests.
        const int64_t pieceEnd = (prefix / kFetchPiece + 1) * kFetchPiece;
        // The file's first piece comes by a ranged read where the store has
        // them, once per filler; the stream then starts at the next piece.
        Connection* conn = connection.load();
        const bool ranged = rangedFirst && prefix == 0 && conn != nullptr && conn->can_read_ranges();
        rangedFirst = false;
        const int rc = fetch_range(key, fd, row, prefix, pieceEnd, buffer, *fetch, ranged);
        if (rc == 2 && ++stale < kFetchStaleLimit) continue;
        if (rc != 0) {
            failure = rc == 2 ? 1 : rc;
            break;
        }
        stale = 0;
    }
    if (fd >= 0) ::close(fd);
    give_back_piece_buffer(std::move(buffer));
    {
        std::lock_guard<std::mutex> lock(fetch->mutex);
        fetch->busy = false;
        fetch->failure = failure;
        ++fetch->runs;
        ++fetch->progress;
    }
    fetch->cv.notify_all();
}

int WorkingCopy::fetch_range(const std::string& key, int fd, const RepoObject& row, int64_t from, int64_t end,
                             std::vector<char>& buffer, Fetch& fetch, bool ranged) {
    Connection* conn = connection.load();
    if (conn == nullptr) return -EIO;
    const int64_t length = std::min(row.size, end) - from;
    if (length <= 0) return 1;
    if (buffer.size() < static_cast<size_t>(length)) buffer.resize(static_cast<size_t>(length));

    // A write, a truncation or a remote change during the download makes
    // the downloaded bytes stale: they are dropped (2) and the prefix looked
    // at again. `expected` is the row as the last move of the prefix left it.
    RepoObject expected = row;
    const auto unchanged = [&](RepoObject* now) {
        auto current = files_db->get(key, "FILES");
        *now = current.second;
        return current.first && same_version(expected, *now);
    };
    // Stores the piece's bytes [done, upTo) right after the prefix (over
    // what a stopped filler left past it), in writes of kFetchWrite; 0, 1
    // (cannot be cached) or 2 (stale). The prefix moves on after the last
    // write, and in the file's first piece after any write while a reader
    // waits for it: the reader of the first bytes does not wait for the
    // whole piece. Later pieces move it once: a reader that keeps up with
    // the filler (a first `cat`) would otherwise cost a row update per write.
    int64_t done = 0;
    const auto store = [&](int64_t upTo) {
        while (done < upTo) {
            RepoObject now;
            std::unique_lock<std::recursive_mutex> files(files_db->files_mutex);
            if (!unchanged(&now)) return 2;
            struct stat st {};
            if (::fstat(fd, &st) != 0 || st.st_size < from + done) return 1;
            {
                // The file's content lock keeps a write of the same file from
                // landing first and being overwritten; the files lock goes for
                // the write itself, so that readers and the fillers of other
                // files go on.
                ContentGuard content(*files_db, row.cache_file);
                files.unlock();
                do {
                    const size_t piece = static_cast<size_t>(std::min<int64_t>(upTo - done, kFetchWrite));
                    size_t written = 0;
                    while (written < piece) {
                        const ssize_t w = ::pwrite(fd, buffer.data() + done + written, piece - written,
                                                   from + done + static_cast<int64_t>(written));
                        if (w < 0 && errno == EINTR) continue;
                        // The cache disk is full (or failing): the bytes cannot be
                        // cached, readers answer from downloads of their own.
                        if (w <= 0) return 1;
                        written += static_cast<size_t>(w);
                    }
                    done += static_cast<int64_t>(piece);
                } while (done < upTo && (from > 0 || fetch.waiting.load() == 0));
            }
            files.lock();
            // A write that came while the bytes were written went on top of
            // them, and changed the row: the prefix does not move.
            if (!unchanged(&now)) return 2;
            now.cached_size = std::max<int64_t>(now.cached_size, from + done);
            files_db->put(key, now, false, "FILES");
            expected = now;
            files.unlock();
            {
                std::lock_guard<std::mutex> lock(fetch.mutex);
                ++fetch.progress;
            }
            fetch.cv.notify_all();
        }
        return 0;
    };

    if (!ranged) {
        int n = 0;
        const int rc = download_retrying(*conn, key, row, buffer.data(), from, length, &n, &fetch.cancel);
        if (rc < 0) return rc;
        if (n <= 0) return 1;
        return store(n);
    }
    // A request of its own for the piece, whose bytes are stored as they
    // come: a reader waiting for the file's first bytes goes on once they
    // are in the cache file, not once the whole piece came. Bytes handed
    // again by a request made again are those already here.
    int64_t arrived = 0;
    int stored = 0;
    const Connection::RangeSink sink = [&](int64_t at, const char* data, size_t size) {
        const int64_t stop = at + static_cast<int64_t>(size);
        if (at > arrived || stop > length) return false;
        if (stop > arrived) {
            std::memcpy(buffer.data() + arrived, data + (arrived - at), static_cast<size_t>(stop - arrived));
            arrived = stop;
        }
        // The piece's last bytes are stored at once as well: a reader that
        // began to wait after the bytes before them came would otherwise
        // wait until the request ends, however long its answer takes to close.
        if (arrived - done >= kFetchWrite || (arrived > done && (arrived == length || fetch.waiting.load() > 0)))
            stored = store(arrived);
        return stored == 0;
    };
    const std::string id = row.download_url.empty() ? row.id : row.download_url;
    std::string version;
    int64_t received = 0;
    const ConnectionResult result =
        conn->read_range_to(store_path_of(*files_db, key), id, from, length, &fetch.cancel, &version, sink, &received);
    if (stored != 0) return stored;
    // An answer that contradicts itself is refused before any of its bytes
    // is stored, and asking again gets the same: the reader fails now and
    // the drive's status says why.
    if (result.malformed()) {
        KVLOG("http") << "Read of " << key << " failed: " << result.data();
        core::status_sink().send(options["id"], kestrune::message(kestrune::kStatus,
                                                                 kestrune::malformed_answer_status(
                                                                     key, conn->server_name(), result.data())));
        return -EIO;
    }
    // A failed read keeps what it stored; the filler goes on from there
    // with the streamed download, which also tells a missing item or a
    // refusal from a passing failure.
    if (!result.success()) return 0;
    if (arrived <= 0) return 1;
    return store(arrived);
}

void WorkingCopy::stop_fetches() {
    std::map<std::string, std::shared_ptr<Fetch>> all;
    {
        std::lock_guard<std::mutex> lock(fetches_mutex);
        fetches_stopped = true;
        all.swap(fetches);
    }
    for (auto& [name, fetch] : all) {
        std::thread filler = halt_filler(*fetch);
        if (filler.joinable()) filler.join();
    }
    page_dropper.stop();
}

std::thread WorkingCopy::halt_filler(Fetch& fetch) {
    std::thread filler;
    {
        std::lock_guard<std::mutex> lock(fetch.mutex);
        fetch.stopped = true;
        fetch.cancel = true;
        filler = std::move(fetch.thread);
    }
    fetch.cv.notify_all();
    return filler;
}

void WorkingCopy::end_fetch(const std::string& cacheFile, const std::string& key) {
    page_dropper.forget(cacheFile);
    std::shared_ptr<Fetch> fetch;
    {
        std::lock_guard<std::mutex> lock(fetches_mutex);
        auto it = fetches.find(cacheFile);
        if (it == fetches.end()) return;
        fetch = std::move(it->second);
        fetches.erase(it);
    }
    std::thread filler = halt_filler(*fetch);
    // The filler's download in progress ends with the transfer.
    if (Connection* conn = connection.load(); conn != nullptr && filler.joinable()) conn->close(key);
    if (filler.joinable()) filler.join();
}

int WorkingCopy::download_retrying(Connection& conn, const std::string& key, const RepoObject& row, char* buffer,
                                   int64_t from, int64_t length, int* received, const std::atomic<bool>* cancel) {
    const std::string id = row.download_url.empty() ? row.id : row.download_url;
    for (int attempt = 1;; ++attempt) {
        // A drive marked offline still tries once: any answer of the store
        // brings it back online.
        if (kvfs_online.load() == 0 && attempt > 1) return -EIO;
        if (cancel != nullptr && cancel->load()) return -EIO;
        *received = 0;
        const ConnectionResult result =
            conn.download(store_path_of(*files_db, key), id, buffer, from, length, row.size, received);
        if (result.error_code() == kResultForbidden) return -EPERM;
        if (result.success() && *received >= 0) {
            kvfs_online.store(1);
            return 0;
        }
        // An answer that contradicts itself comes again when asked again:
        // the read fails now and the drive's status says why.
        if (result.malformed()) {
            KVLOG("http") << "Read of " << key << " failed: " << result.data();
            core::status_sink().send(options["id"], kestrune::message(kestrune::kStatus,
                                                                     kestrune::malformed_answer_status(
                                                                         key, conn.server_name(), result.data())));
            return -EIO;
        }
        // A missing item stays missing; other failures (a store slow to
        // answer, a transfer ended by another reader's close) pass.
        if (result.error_code() == kResultNotFound || attempt >= kDownloadAttempts) return -EIO;
        if (cancel != nullptr && cancel->load()) return -EIO;
        KVLOG("http") << "Download of " << key << " at " << from << " failed, attempt " << attempt;
        // The first failure is mostly a store still preparing its answer
        // (the transfer stays registered and is waited for again): no pause.
        if (attempt > 1) orbisk::clock().sleep_for(kDownloadRetryPause);
    }
}

// ---------------------------------------------------------------- write

int WorkingCopy::write_(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* fi) {
    std::string key;
    std::shared_ptr<CacheFD> c = open_file(fi->fh, &key);
    if (!c) {
        const std::string received = path;
        const std::string suffix = attribute_suffix(received);
        if (fi->fh == kAttributeHandle && suffix == kObjectId) {
            const std::string item = key_for(received.substr(0, received.find(':')).c_str());
            const std::string file = files_db->cachefile_for_path(item);
            if (file.empty()) return -EIO;
            const int rc = setxattr_at_path(file.c_str(), kObjectId, std::string(data, size));
            return rc < 0 ? rc : static_cast<int>(size);
        }
        return -EIO;
    }
    const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(size);
    if (const int rc = prepare_write(fi->fh, key, c, static_cast<int64_t>(offset), end); rc != 0) return rc;
    Connection* conn = connection.load();

    // Back-pressure while the cache is over its limits and no upload of the
    // file has started.
    if (conn != nullptr && !c->is_uploading()) {
        for (int pause = 0; pause < kBackPressurePauses; ++pause) {
            auto current = files_db->get(key, "FILES");
            if (files_db->cache_used() <= static_cast<uint64_t>(conn->cache_max_size()) &&
                (!current.first || current.second.cached_size <= conn->cache_max_filesize()))
                break;
            if (pause == 10) KVLOG("http") << "Slow digesting a block";
            orbisk::clock().sleep_for(std::chrono::milliseconds(500));
            if (c->is_uploading()) break;
        }
    }

    std::unique_lock<std::recursive_mutex> files_lock(files_db->files_mutex);
    auto found = files_db->get(key, "FILES");
    if (!found.first) return -ENOENT;
    const std::string cacheFile = found.second.cache_file;
    const int64_t previousSize = found.second.size;
    // A write into the cache file alone goes on without the drive's files
    // lock (the file's content lock orders it), so that reads and writes of
    // other files do not wait for it. One feeding a streamed upload keeps
    // it, so that the stream takes the writes in the order of the row's size;
    // so does one into a file whose bytes are not all here, so that a
    // download that ends meanwhile sees the changed row before it stores
    // anything, instead of landing over these bytes before the row changes.
    const bool complete = found.second.cached_size >= found.second.size;
    if (!c->is_stream_buffer_open() && complete) files_lock.unlock();

    int n;
    {
        ContentGuard content(*files_db, cacheFile);
        if (c->is_stream_buffer_open()) {
            if (c->is_error()) {
                // The streamed upload failed: the cache file carries on alone.
            } else if (offset != previousSize) {
                // A write out of order cannot go into the stream: the upload
                // is abandoned and the file is sent again from its cache file.
                c->set_error(1);
            } else {
                for (int pause = 0; c->is_streaming_buffer_full(); ++pause) {
                    if (pause == kStreamFullPauses) {
                        KVLOG("http") << "Breaking on spin";
                        break;
                    }
                    content.unlock();
                    orbisk::clock().sleep_for(std::chrono::milliseconds(50));
                    content.lock();
                }
                const size_t put = c->streambuffer_putn(reinterpret_cast<unsigned char*>(const_cast<char*>(data)), size);
                if (put < size) KVLOG("http") << "Streambuffer failed?";
                c->set_size(static_cast<size_t>(std::max(previousSize, end)));
            }
        }
        errno = 0;
        n = c->write_data(data, size, offset);
    }
    const int error = errno;
    if (!files_lock.owns_lock()) files_lock.lock();
    // The row as it is now: the item may have been moved (its handle
    // follows it) or cut meanwhile.
    if (const std::string current = handle_path(fi->fh); !current.empty()) key = current;
    if (n < 0) return hold_back(fi->fh, key, error != 0 ? error : EIO);
    found = files_db->get(key, "FILES");
    // Removed meanwhile: the bytes went into the file it had, as into an
    // unlinked file. Given another cache file: they did not reach it.
    if (!found.first) return n;
    if (found.second.cache_file != cacheFile) return -EIO;
    RepoObject row = found.second;
    // Only bytes that reached the cache file count: a short write (the disk
    // filled up) is answered short, and the writer's next write fails.
    row.size = std::max<int64_t>(row.size, static_cast<int64_t>(offset) + n);
    row.mtime = files_db_now_seconds();
    if (conn != nullptr && conn->is_mtime_preserved()) row.last_poll = row.mtime;
    mark_changed(key, row);
    // The cache held the whole item before the write (prepare_write), so
    // the bytes up to the write's end are all valid.
    row.cached_size = std::max<int64_t>(row.cached_size, static_cast<int64_t>(offset) + n);
    files_db->put(key, row, false, "FILES");
    return n;
}

int WorkingCopy::prepare_write(uint64_t fh, const std::string& key, const std::shared_ptr<CacheFD>& c,
                               int64_t offset, int64_t end) {
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        Handle* handle = find_handle(fh);
        if (handle == nullptr) return -EBADF;
        if (handle->staging_error != 0) return -handle->staging_error;
        if (handle->whole) return 0;
    }
    if (c->is_stream_buffer_open()) return 0; // a new file streaming to the store: all of it is here
    RepoObject row;
    const int64_t prefix = cached_prefix(key, *c, &row);
    // A write that overwrites everything missing needs nothing fetched;
    // any other write into an item whose bytes are not all here first
    // brings the rest, so that the upload sends the whole item.
    if (prefix < row.size && !(offset <= prefix && end >= row.size)) {
        KVLOG("http") << "Fetching the rest of " << key << " from " << prefix << " before a write";
        const int rc = make_local(key, c, row.size);
        if (rc != 0) return rc == -EPERM ? -EACCES : -EIO;
    } else if (prefix >= row.size && offset > row.size && !c->is_link()) {
        // Bytes past the item's end left in the cache file (by a download
        // of an older, longer version) must read as the zeros of a hole.
        ContentGuard content(*files_db, row.cache_file);
        if (static_cast<int64_t>(c->cache_file_size_local()) > row.size &&
            ::ftruncate(static_cast<int>(c->fd()), row.size) != 0)
            return -EIO;
    }
    std::lock_guard<std::mutex> lock(handles_mutex);
    if (Handle* handle = find_handle(fh)) handle->whole = true;
    return 0;
}

int WorkingCopy::make_local(const std::string& key, const std::shared_ptr<CacheFD>& c, int64_t end) {
    RepoObject row;
    int64_t prefix = cached_prefix(key, *c, &row);
    if (prefix >= std::min(end, row.size)) return 0;
    if (row.cache_file.empty() || connection.load() == nullptr) return -EIO;
    // In steps, each with the filler's own wait limit: a large rest takes
    // as long as it takes while it moves.
    while (prefix < std::min(end, row.size)) {
        const int64_t step = std::min(end, prefix + kRestStep);
        const int rc = fetch_ahead(key, c, row.cache_file, step);
        if (rc != 0) return rc < 0 ? rc : -EIO;
        const int64_t now = cached_prefix(key, *c, &row);
        if (now <= prefix && now < std::min(end, row.size)) return -EIO;
        prefix = now;
    }
    return 0;
}

int WorkingCopy::hold_back(uint64_t fh, const std::string& key, int error) {
    RepoObject opened;
    bool hasOpened = false;
    std::string sourcePath;
    RepoObject source;
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        if (Handle* handle = find_handle(fh)) {
            handle->write_error = error;
            handle->staging_error = error;
            hasOpened = handle->has_opened_row;
            opened = handle->opened_row;
            sourcePath = handle->opened_source_path;
            source = handle->opened_source;
        }
    }
    KVLOG("http") << "A write to " << key << " could not be stored in the cache: " << std::strerror(error);
    std::lock_guard<std::recursive_mutex> files_lock(files_db->files_mutex);
    auto found = files_db->get(key, "FILES");
    if (!found.first) return -error;
    RepoObject row = found.second;
    std::shared_ptr<CacheFD> c = open_file(fh, nullptr);
    const bool asStored = opened.operation.empty() || (FilesDB::is_move(opened.operation) && !sourcePath.empty());
    if (hasOpened && asStored && !isTempID(opened.id) && opened.cache_file == row.cache_file &&
        opened.name == row.name) {
        // The item was as stored (or stored and moved, the move not done
        // yet) when the handle was opened: it goes back to that, a pending
        // move with its source, and the cache, which now holds part of the
        // failed writes, is dropped so that reads fetch the stored bytes.
        row = opened;
        row.cached_size = 0;
        if (!sourcePath.empty()) files_db->put(sourcePath, source, true, "FILES");
        if (c && !c->is_link()) {
            ContentGuard content(*files_db, row.cache_file);
            if (::ftruncate(static_cast<int>(c->fd()), 0) != 0) { /* the row says nothing is cached */ }
            c->set_size(0);
        }
    } else {
        // Local bytes that the store does not have: they stay here as they
        // are, but are not sent in this state (a later change of the file
        // makes it a pending write again).
        row.operation = "write_error";
        row.dirty = -1;
    }
    files_db->put(key, row, true, "FILES");
    return -error;
}

void WorkingCopy::remember_opened_row(uint64_t fh, const RepoObject& row) {
    std::pair<std::string, RepoObject> source;
    if (FilesDB::is_move(row.operation)) source = files_db->get_rename_src(row.id);
    std::lock_guard<std::mutex> lock(handles_mutex);
    if (Handle* handle = find_handle(fh)) {
        handle->has_opened_row = true;
        handle->opened_row = row;
        handle->opened_source_path = source.first;
        handle->opened_source = source.second;
    }
}

int WorkingCopy::flush_(const char* path, struct fuse_file_info* fi) {
    std::string key = handle_path(fi->fh);
    if (key.empty()) key = key_for(path);
    int failure = 0;
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        if (Handle* handle = find_handle(fi->fh)) {
            failure = handle->write_error;
            handle->write_error = 0;
        }
    }
    std::lock_guard<std::recursive_mutex> files_lock(files_db->files_mutex);
    auto found = files_db->get(key, "FILES");
    if (found.first) files_db->put(key, found.second, true, "FILES");
    return failure != 0 ? -failure : 0;
}

int WorkingCopy::fsync_(const char* path, int datasync, struct fuse_file_info* fi) {
    const int rc = flush_(path, fi);
    std::shared_ptr<CacheFD> c = open_file(fi->fh, nullptr);
    const int fd = c && !c->is_link() ? static_cast<int>(c->fd()) : -1;
    // fsync means "on the store": the file's pending change goes now, without
    // its settle time, and the call returns when the store has it or with
    // the failure (the change then stays queued, its bytes on the disk). A
    // close alone leaves it to the write-back queue.
    int stored = 0;
    if (rc == 0) {
        std::string key = handle_path(fi->fh);
        if (key.empty()) key = key_for(path);
        if (connection.load() == nullptr) {
            const auto row = files_db->get(key, "FILES");
            stored = row.first && row.second.dirty > 0 ? -EIO : 0;
        } else {
            stored = files_db->store_now(key);
        }
    }
    // Once the store has the bytes, the cache file is a copy like any
    // downloaded one and its pages reach the disk in their own time: the
    // upload never waits for them (starting their write-back first blocked
    // the call for as long as the disk took to queue them, 0.2 s for 200 MiB
    // here). When it has not, the disk holds the only copy: the call waits
    // for it, and the bytes are on the disk before the database that records
    // them.
    const bool only_copy_here = rc != 0 || stored != 0;
    if (fd >= 0 && only_copy_here && (datasync ? ::fdatasync(fd) : ::fsync(fd)) != 0) return -errno;
    files_db->sync_database();
    return rc != 0 ? rc : stored;
}

int WorkingCopy::release_(const char* path, struct fuse_file_info* fi) {
    if (fi->fh == kAttributeHandle) return 0;
    std::string key;
    std::shared_ptr<CacheFD> c;
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        auto it = handles.find(fi->fh);
        if (it == handles.end()) return -EBADF;
        key = it->second.path;
        c = it->second.file;
        handles.erase(it);
    }
    if (key.empty()) key = key_for(path);
    // The last handle of the file: its filler stops before the descriptor goes.
    if (c && c->refcount() <= 1) {
        const std::string cacheFile = files_db->get(key, "FILES").second.cache_file;
        if (!cacheFile.empty()) end_fetch(cacheFile, key);
    }
    if (c && c->is_stream_buffer_open() && (c->refcount() == 1 || c->refcount() == 2)) c->set_donewriting(1);
    for (int pause = 0; c && pause < 50 && c->is_uploading() && c->is_stream_buffer_open() && c->refcount() <= 2;
         ++pause) {
        orbisk::clock().sleep_for(std::chrono::seconds(1));
    }
    const int r = files_db->release_data(key);
    Connection* conn = connection.load();
    if (conn != nullptr && files_db->get(key, "FILES").first) conn->close(key);
    return r < 0 ? -EBADF : 0;
}

// ---------------------------------------------------------------- truncate

int WorkingCopy::ftruncate_(const char* path, off_t length, struct fuse_file_info* fi) {
    const std::string current = fi != nullptr ? handle_path(fi->fh) : std::string();
    return truncate_(current.empty() ? path : current.c_str(), length);
}

int WorkingCopy::truncate_(const char* path, off_t length) {
    if (length < 0) return -EINVAL;
    const std::string key = key_for(path);
    RepoObject row;
    {
        std::lock_guard<std::recursive_mutex> files_lock(files_db->files_mutex);
        auto found = files_db->get(key, "FILES");
        if (!found.first) {
            // The attribute paths of the layer's own names are not files.
            return attribute_suffix(path).empty() ? -ENOENT : 0;
        }
        row = found.second;
    }
    if (row.isdir == 1) return -EISDIR;
    Connection* conn = connection.load();
    if (conn != nullptr && length > conn->cache_max_filesize()) return -EIO;

    // As on a local disk, the bytes the file keeps are its bytes: those
    // never downloaded are fetched first, through an open file of the item.
    const int64_t kept = std::min<int64_t>(length, row.size);
    if (const int d = files_db->open_fd(key, true, false, false); d < 0) return -EIO;
    std::shared_ptr<CacheFD> c = files_db->cache_fd_from_path(key);
    int rc = c ? make_local(key, c, kept) : -EIO;
    if (rc == 0) rc = cut(key, length);
    const bool last = c && c->refcount() <= 1;
    const std::string cacheFile = files_db->get(key, "FILES").second.cache_file;
    files_db->release_data(key);
    // A filler of bytes past the new end, or of the file no one has open
    // any more, stops.
    if (!cacheFile.empty() && (last || length < row.size)) end_fetch(cacheFile, key);
    return rc == -EPERM ? -EACCES : rc;
}

int WorkingCopy::cut(const std::string& key, int64_t length) {
    std::lock_guard<std::recursive_mutex> files_lock(files_db->files_mutex);
    auto found = files_db->get(key, "FILES");
    if (!found.first) return -ENOENT;
    RepoObject row = found.second;
    const std::string file = files_db->cachefile_for_path(key);
    if (file.empty()) return -EIO;
    struct stat st {};
    const int64_t local = ::lstat(file.c_str(), &st) == 0 ? st.st_size : 0;
    const int64_t valid = local >= row.cached_size ? row.cached_size : 0;
    // The kept bytes were made local before; a change meanwhile (the item
    // changed on the store, its cache was dropped) fails the truncation.
    if (valid < std::min<int64_t>(length, row.size)) return -EIO;
    if (length == row.size && length == local) return 0; // nothing changes
    int rc;
    {
        ContentGuard content(*files_db, row.cache_file);
        rc = ::truncate(file.c_str(), length);
    }
    const int error = errno;
    if (rc != 0) return -error;
    row.size = length;
    row.cached_size = length;
    row.mtime = files_db_now_seconds();
    mark_changed(key, row);
    files_db->put(key, row, true, "FILES");
    files_db->cancel_active_request(row.cache_file);
    if (auto c = files_db->cache_fd_from_path(key)) c->set_size(static_cast<size_t>(length));
    return 0;
}

// ---------------------------------------------------------------- statfs

int WorkingCopy::statfs_(const char*, struct statvfs* st) {
    std::lock_guard<std::mutex> lock(statvfs_mutex);
    const int64_t now = files_db_now_seconds();
    if (now > statvfs_time + kStatfsCacheSeconds || statvfs_time == 0) {
        // The disk that holds the drive's cache: a file written here must
        // fit there before it reaches the store. Where the store tells the
        // account's quota, its size and free space are the quota's.
        if (::statvfs(data_dir.c_str(), &statvfs_cache) != 0) {
            std::memset(&statvfs_cache, 0, sizeof(statvfs_cache));
            statvfs_cache.f_bsize = statvfs_cache.f_frsize = 4096;
            statvfs_cache.f_namemax = 255;
        }
        Connection* conn = connection.load();
        if (conn != nullptr && conn->is_connected()) {
            try {
                auto [avail, total] = files_db->usage();
                if (avail == ~uint64_t{0}) {
                    std::tie(avail, total) = conn->usage();
                    files_db->update_usage({avail, total});
                } else {
                    FilesDB* db = files_db;
                    process_pool().enqueue([db, conn] { db->update_usage(conn->usage()); });
                }
                if (total != Connection::kUsageUnknown && total != 0 && avail <= total) {
                    const uint64_t unit = statvfs_cache.f_frsize != 0 ? statvfs_cache.f_frsize : 4096;
                    statvfs_cache.f_blocks = total / unit;
                    statvfs_cache.f_bfree = statvfs_cache.f_bavail = avail / unit;
                }
            } catch (const std::exception&) {
            }
        }
        statvfs_time = now;
    }
    *st = statvfs_cache;
    return 0;
}
