// Streamed downloads: HTTPConnection::download cuts the body of a streamed
// GET into 1 MiB blocks and copies the wanted bytes; close ends a transfer;
// the write callback feeds a handle's stream with back-pressure.
//
// A handle is released (closed and unregistered) as soon as its transfer has
// been read to the end or has failed, so a later fetch of the same path sends
// a new request and reads the current remote bytes. A read that reaches past
// the bytes the transfer delivered hands over what is there and fails; the
// stream always begins at the transfer's start offset, also when the server
// ignores the Range.
//
// Readers of one path take turns (one `download` call at a time per path):
// the transfer's position, its byte queue and its cached blocks are a single
// reading state, and two readers cutting blocks from one queue at once would
// each label the other's bytes as their own. A reader elsewhere in the file
// repositions the transfer in its turn; the blocks kept serve readers close
// to each other without a new request.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "connections/http_connection.h"
#include "core/logging.h"
#include "platform/clock/clock.h"

namespace {

constexpr int64_t kBlock = DownloadBlock::kSize;
constexpr int kStatusPolls = 999;                      // 5 ms apart
constexpr int kMaxOpenAttempts = 5;                    // open steps, 429s included
constexpr int kBackPressureBytes = 30'000'000;         // more queued than this: the writer waits
constexpr std::chrono::seconds kBackPressureLimit{120}; // a reader gone for this long ends the transfer
constexpr int kAppendTries = 301;

void pause_ms(int ms) { orbisk::clock().sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

uint64_t HTTPDownloadHandle::activity() {
    std::lock_guard<std::mutex> lock(activity_mutex);
    return activity_count;
}

void HTTPDownloadHandle::signal() {
    {
        std::lock_guard<std::mutex> lock(activity_mutex);
        ++activity_count;
    }
    activity_cv.notify_all();
}

void HTTPDownloadHandle::wait_for_activity(uint64_t seen, std::chrono::milliseconds longest) {
    if (dynamic_cast<orbisk::SystemClock*>(&orbisk::clock()) == nullptr) {
        orbisk::clock().sleep_for(longest);
        return;
    }
    std::unique_lock<std::mutex> lock(activity_mutex);
    activity_cv.wait_for(lock, longest, [&] { return activity_count != seen; });
}

void HTTPConnection::close(std::string path) {
    std::shared_ptr<HTTPDownloadHandle> handle;
    {
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto found = download_handles.find(path);
        if (found == download_handles.end()) return;
        handle = std::move(found->second);
        download_handles.erase(found);
    }
    handle->closed = true;
    handle->stream.clear();
    handle->signal();
}

void HTTPConnection::close_all_downloads() {
    std::map<std::string, std::shared_ptr<HTTPDownloadHandle>> handles;
    {
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        handles.swap(download_handles);
    }
    for (auto& [path, handle] : handles) {
        handle->closed = true;
        handle->stream.clear();
        handle->signal();
    }
}

ConnectionResult HTTPConnection::download(std::string path, std::string id, char* buf, off_t offset, off_t size,
                                          off_t file_size, int* out_len) {
    if (size == 0) {
        *out_len = 0;
        return ConnectionResultSuccess();
    }
    std::shared_ptr<ReaderTurn> readers;
    {
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        std::shared_ptr<ReaderTurn>& slot = download_readers[path];
        if (!slot) slot = std::make_shared<ReaderTurn>();
        ++slot->users;
        readers = slot;
    }
    // Leaves the turn's entry when the last reader of the path is done, also
    // when the read throws.
    struct Leave {
        HTTPConnection& connection;
        const std::string& path;
        ReaderTurn& readers;
        ~Leave() {
            std::lock_guard<std::mutex> lock(connection.download_handles_mutex);
            if (--readers.users == 0) connection.download_readers.erase(path);
        }
    } leave{*this, path, *readers};
    std::lock_guard<std::mutex> turn(readers->turn);
    return download_in_turn(path, id, buf, offset, size, file_size, out_len);
}

ConnectionResult HTTPConnection::download_in_turn(const std::string& path, const std::string& id, char* buf,
                                                  off_t offset, off_t size, off_t file_size, int* out_len) {
    if (size == 0) {
        *out_len = 0;
        return ConnectionResultSuccess();
    }

    std::shared_ptr<HTTPDownloadHandle> handle;
    // Every failure releases the path's transfer, so the next read starts
    // afresh. A transfer that refused its reply's framing fails as a
    // malformed answer: asking again would get the same.
    auto fail = [&](ConnectionResultErrorCode code) -> ConnectionResult {
        close(path);
        if (handle && handle->malformed) return ConnectionResult::malformed_answer(handle->malformed_why);
        return ConnectionResultError(code);
    };
    // Whether open() will hand back a registered transfer rather than send a request.
    auto has_transfer = [&] {
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        return download_handles.count(path) != 0;
    };
    off_t delivered = 0;
    while (delivered < size) {
        const int64_t block_number = offset / kBlock;
        const int64_t block_start = block_number * kBlock;
        int attempt = 0;

        // Open step. The rate pause paces requests: a step that finds the
        // path's transfer registered sends none and does not pause, so that
        // waiting for a block, or going on to the next one, stays prompt while
        // the connection is backing off.
        for (;;) {
            if (!has_transfer()) sleep_for_rate();
            bool failed_attempt = false;
            try {
                handle = open(path, id, block_start);
            } catch (const std::bad_alloc& e) {
                KVLOG("http") << "Allocation failed: " << e.what();
            } catch (const std::exception&) {
                failed_attempt = true;
            }
            if (!failed_attempt && handle) {
                int polls = 0;
                for (;;) {
                    const uint64_t seen = handle->activity();
                    // A transfer that ended without a status will not get one;
                    // a closed one is given up.
                    if (handle->status != 0 || handle->done || handle->closed || polls >= kStatusPolls) break;
                    handle->wait_for_activity(seen, std::chrono::milliseconds(5));
                    ++polls;
                }
                const int status = handle->status;
                // A transfer still running whose server has not begun to
                // answer (a server can take seconds before it replies for a
                // large object) stays registered: the caller's next read goes
                // on waiting for the same request instead of sending it again.
                // Its low-speed limit or a close ends it.
                if (status == 0 && !handle->done && !handle->answered) {
                    return ConnectionResultError(kResultGenericError);
                }
                if (status == 0 || handle->malformed) return fail(kResultGenericError);
                if (status == 404) return fail(kResultNotFound);
                if (status == 403) return fail(kResultForbidden);
                if (status == 429) {
                    back_off(attempt + 1);
                    if (attempt == 4) bump_sleep_baseline();
                    close(path); // the next attempt sends a new request
                    failed_attempt = true;
                } else if (status >= 351) {
                    pause_ms((attempt + 1) * 1000);
                }
            }
            if (!failed_attempt) break;
            if (++attempt >= kMaxOpenAttempts) return fail(kResultGenericError);
        }

        // Cached block.
        std::shared_ptr<DownloadBlock> block;
        bool cached = handle && handle->blocks->try_get(block_number, block);
        if (!cached) {
            // Repositioning: the transfer stands in another block.
            if (!handle || handle->tell() / kBlock != block_number) {
                close(path);
                attempt = 0;
                for (;;) {
                    try {
                        handle = open(path, id, block_start);
                        break;
                    } catch (const std::exception&) {
                        if (attempt == 3) return fail(kResultGenericError);
                        ++attempt;
                        pause_ms(attempt * 1000);
                    }
                }
                if (!handle || handle->error != 0) return fail(kResultGenericError);
                handle->position = block_start;
            }

            // Status check.
            if (handle->status >= 251) {
                *out_len = 0;
                return fail(kResultGenericError);
            }

            // Filling a block.
            int64_t wanted = kBlock;
            if (handle->position + kBlock > file_size) wanted = std::max<int64_t>(0, file_size - handle->position);
            int64_t cut = -1;
            const uint64_t seen = handle->activity();
            if (handle->stream.in_avail() >= wanted) {
                cut = wanted;
            } else if (handle->error == 2) {
                return fail(kResultGenericError);
            } else if (handle->done) {
                cut = handle->stream.in_avail();
            } else if (kvfs_online) {
                handle->reader_wants = std::max<int64_t>(wanted, 1);
                // The writer looks at reader_wants after each append: bytes
                // appended between the look at the queue above and this line
                // woke nobody, and the reader would sleep until the next
                // append (the whole wait when they were the last).
                if (handle->stream.in_avail() < wanted && !handle->done && !handle->closed)
                    handle->wait_for_activity(seen, std::chrono::milliseconds(100));
                handle->reader_wants = 0;
                // Closed meanwhile (the file's last handle went): the read
                // ends instead of sending a new request.
                if (handle->closed) {
                    *out_len = static_cast<int>(delivered);
                    return ConnectionResultError(kResultGenericError);
                }
                continue; // the open step finds the registered handle
            } else {
                return fail(kResultGenericError);
            }
            // A read that wants the whole block takes its bytes straight
            // into the caller's buffer: no block is made or kept for it.
            if (offset == block_start && size - delivered >= cut && cut > 0) {
                const int64_t taken =
                    static_cast<int64_t>(handle->stream.sgetn(buf, static_cast<size_t>(cut)));
                handle->position += taken;
                handle->signal(); // room for the writer
                offset += taken;
                buf += taken;
                delivered += taken;
                if (taken < wanted) {
                    // The transfer ended short of the block.
                    close(path);
                    *out_len = static_cast<int>(delivered);
                    return ConnectionResultError(kResultGenericError);
                }
                continue;
            }
            // The block dropped from the cache last time is refilled when
            // nobody holds it any more: no new 1 MiB per block read.
            if (!handle->spare_block || handle->spare_block.use_count() != 1)
                handle->spare_block = std::make_shared<DownloadBlock>();
            block = std::move(handle->spare_block);
            block->length = static_cast<int64_t>(handle->stream.sgetn(block->data.get(), static_cast<size_t>(cut)));
            block->index = block_number;
            handle->blocks->put(block_number, block, &handle->spare_block);
            handle->position += block->length;
            handle->signal(); // room for the writer
        }

        // Copying.
        const int64_t in_block = offset - block_start;
        const int64_t n = std::min<int64_t>(size - delivered, block->length - in_block);
        if (n <= 0) {
            close(path);
            *out_len = static_cast<int>(delivered);
            return ConnectionResultError(kResultGenericError);
        }
        std::memcpy(buf, block->data.get() + in_block, static_cast<size_t>(n));
        offset += n;
        buf += n;
        delivered += n;
    }
    *out_len = static_cast<int>(delivered);

    // Read to the end: of the file as the caller knows it, or of everything the
    // finished transfer delivered.
    if (handle && (offset >= file_size || (handle->done && handle->error != 2 && handle->stream.in_avail() == 0 &&
                                           offset >= handle->tell()))) {
        close(path);
    }
    reset_sleep(); // a success returns the pause to its baseline
    return ConnectionResultSuccess();
}

namespace {

// Appends n bytes to the stream once there is room for them; false when the
// transfer is to end instead (the handle was closed, or nobody reads).
bool append_to_stream(HTTPDownloadHandle* handle, const char* data, size_t n) {
    // The common case, room in the queue, costs one look at its count.
    std::optional<orbisk::Clock::steady_time> waiting_since;
    while (handle->stream.in_avail() > kBackPressureBytes) {
        if (!waiting_since) waiting_since = orbisk::clock().now();
        const uint64_t seen = handle->activity();
        if (handle->stream.in_avail() <= kBackPressureBytes) break;
        handle->wait_for_activity(seen, std::chrono::milliseconds(100));
        if (handle->closed) return false;
        if (orbisk::clock().now() - *waiting_since > kBackPressureLimit) {
            KVLOG("http") << "Ending a download nobody reads";
            return false;
        }
    }
    for (int tries = 0; tries < kAppendTries; ++tries) {
        if (handle->stream.sputn(data, n) != 0 || n == 0) {
            // A close that raced with the append may have emptied the queue
            // before these bytes landed: nothing is left behind for it.
            if (handle->closed) {
                handle->stream.clear();
                return false;
            }
            const int64_t wants = handle->reader_wants;
            if (wants > 0 && handle->stream.in_avail() >= wants) handle->signal();
            return true;
        }
        pause_ms(30);
        if (handle->closed) return false;
    }
    return false;
}

} // namespace

size_t WriteStreamCallback(char* data, size_t size, size_t count, void* h) {
    auto* handle = static_cast<HTTPDownloadHandle*>(h);
    if (handle->closed) return 0;
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(handle->curl, CURLINFO_RESPONSE_CODE, &status);
    // A partial reply whose framing contradicts the range asked for is
    // refused before its status is published, so that a reader that sees
    // the status sees the refusal too.
    if (!handle->skip_decided && status == 206) {
        std::string why = range_reply_problem(handle->content_range, handle->content_length, handle->start_offset, -1);
        if (!why.empty()) {
            KVLOG("http") << "Malformed answer to a streamed read: " << why;
            handle->malformed_why = std::move(why);
            handle->malformed = true;
            handle->error = 2;
            handle->status = static_cast<int>(status);
            handle->signal();
            return 0; // ends the transfer
        }
    }
    // A reader waiting for the reply's status goes on at once, not at its
    // next look.
    if (handle->status.exchange(static_cast<int>(status)) != static_cast<int>(status)) handle->signal();
    if (status > 250) {
        handle->error = 2;
        return n;
    }
    // A server without range support answers the Range with 200 and the body
    // from its first byte: the bytes before the start offset are dropped, so
    // that the stream always begins at the start offset.
    if (!handle->skip_decided) {
        handle->skip_decided = true;
        if (status == 200 && handle->start_offset > 0) handle->skip_left = handle->start_offset;
    }
    size_t skipped = 0;
    if (handle->skip_left > 0) {
        skipped = static_cast<size_t>(std::min<int64_t>(handle->skip_left, static_cast<int64_t>(n)));
        handle->skip_left -= static_cast<int64_t>(skipped);
        if (skipped == n) return n;
    }
    return append_to_stream(handle, data + skipped, n - skipped) ? n : 0;
}

size_t StreamHeaderCallback(char* data, size_t size, size_t count, void* h) {
    auto* handle = static_cast<HTTPDownloadHandle*>(h);
    handle->answered = true;
    const size_t n = size * count;
    const std::string line(data, n);
    // Each reply (a redirect's, a 100 Continue's) starts with its status line.
    if (line.rfind("HTTP/", 0) == 0) {
        handle->content_range.reset();
        handle->content_length.reset();
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    if (name == "content-range") handle->content_range = value;
    else if (name == "content-length") handle->content_length = value;
    return n;
}

std::string range_reply_problem(const std::optional<std::string>& content_range,
                                const std::optional<std::string>& content_length, int64_t first, int64_t last) {
    if (!content_range) return "a partial answer without a Content-Range";
    long long from = 0;
    long long to = 0;
    int end = 0;
    if (std::sscanf(content_range->c_str(), "bytes %lld-%lld%n", &from, &to, &end) != 2 || from < 0 || to < from)
        return "a partial answer whose Content-Range is unreadable: " + *content_range;
    if (from != first || (last >= 0 && to > last)) {
        return "a partial answer for " + *content_range + " where bytes " + std::to_string(first) + "-" +
               (last >= 0 ? std::to_string(last) : std::string()) + " were asked for";
    }
    // The object's size after the slash, unless it is unknown ("*").
    long long total = 0;
    if (std::sscanf(content_range->c_str() + end, " /%lld", &total) == 1 && to >= total) {
        return "a partial answer whose range passes the object's size (" + *content_range + ")";
    }
    if (content_length && *content_length != std::to_string(to - from + 1)) {
        return "a partial answer whose Content-Length (" + *content_length + ") is not the length of its range (" +
               *content_range + ")";
    }
    return "";
}

int StreamAbortCallback(void* h, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HTTPDownloadHandle*>(h)->closed ? 1 : 0;
}
