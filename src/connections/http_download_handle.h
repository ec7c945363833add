// HTTPDownloadHandle and DownloadBlock: one streamed GET transfer and the
// 1 MiB blocks cut from it. The transfer runs on the worker pool and pours the
// body into `stream`; HTTPConnection::download cuts the stream into blocks and
// keeps the last six of them in `blocks`.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connections/data_stream.h"
#include "connections/lru_cache.h"

class DownloadBlock {
public:
    static constexpr int64_t kSize = 1'048'576;

    DownloadBlock() : data(new char[kSize]) {} // not cleared: every byte used is written first
    std::unique_ptr<char[]> data;
    int64_t length = 0; // valid bytes
    int64_t index = 0;  // stream offset / kSize
};

class HTTPDownloadHandle {
public:
    // Blocks kept per handle, the least recently used dropped first.
    static constexpr std::size_t kCachedBlocks = 6;

    HTTPDownloadHandle(long long start_offset, void* curl)
        : start_offset(start_offset), curl(static_cast<CURL*>(curl)),
          blocks(std::make_unique<LRUCache<long long, std::shared_ptr<DownloadBlock>>>(kCachedBlocks)) {}
    HTTPDownloadHandle(const HTTPDownloadHandle&) = delete;
    HTTPDownloadHandle& operator=(const HTTPDownloadHandle&) = delete;

    int64_t tell() const { return position; }

    // Activity between the transfer and its reader: bytes appended or taken,
    // the transfer ended, the handle closed. A waiter reads the count before
    // it looks at the state, then waits for the count to move.
    uint64_t activity();
    void signal();
    // Waits at most `longest`; with the system clock the wait ends early on
    // activity after `seen`, under a test clock it is the clock's own sleep.
    void wait_for_activity(uint64_t seen, std::chrono::milliseconds longest);

    // The reader's side: stream offset of the next byte not yet cut into a block.
    int64_t position = 0;
    int64_t start_offset;
    DataStream stream;
    CURL* curl; // the transfer's easy handle, read by the write callback for the status
    // Shared between the transfer and its readers.
    std::atomic<int> status{0}; // HTTP status; 600 when libcurl failed
    std::atomic<int> error{1};  // 0 once started, 2 when the transfer failed
    std::atomic<bool> closed{false};
    std::atomic<int> done{0};
    // The server has begun its reply (a status or header line came in),
    // whether or not a body byte has arrived yet.
    std::atomic<bool> answered{false};
    std::unique_ptr<LRUCache<long long, std::shared_ptr<DownloadBlock>>> blocks;
    // The reader's side: the block last dropped from `blocks`, refilled next.
    std::shared_ptr<DownloadBlock> spare_block;
    // Bytes the reader waits for (0: not waiting); the writer wakes it only
    // once they are there, not for every piece.
    std::atomic<int64_t> reader_wants{0};
    // The writer's side: whether the reply's first bytes were looked at, and
    // how many bytes before the start offset are still to be dropped (a 200
    // reply to a Range carries the body from its first byte).
    bool skip_decided = false;
    int64_t skip_left = 0;
    // The writer's side: the framing headers of the reply, kept by the
    // header callback for the look at its first bytes.
    std::optional<std::string> content_range;
    std::optional<std::string> content_length;
    // A 206 reply whose framing contradicts the range asked for is refused
    // before any of its bytes is queued: what was wrong, written by the
    // writer before it sets `malformed` (and before the reply's status).
    std::string malformed_why;
    std::atomic<bool> malformed{false};

private:
    std::mutex activity_mutex;
    std::condition_variable activity_cv;
    uint64_t activity_count = 0;
};

// What is wrong with the framing of a 206 reply to a request for the bytes
// [first, last] (last -1: to the object's end), "" when nothing: its
// Content-Range must be there and readable, start at `first`, end no later
// than `last` and before the object's size it names, and its Content-Length
// must be the length of that range. Bytes of a reply that contradicts itself
// or the request cannot be placed in the object.
std::string range_reply_problem(const std::optional<std::string>& content_range,
                                const std::optional<std::string>& content_length, int64_t first, int64_t last);

// libcurl write callback of streamed transfers (data: the HTTPDownloadHandle).
size_t WriteStreamCallback(char* data, size_t size, size_t count, void* handle);
// libcurl header callback of streamed transfers: notes that the server
// answered and keeps the reply's framing headers.
size_t StreamHeaderCallback(char* data, size_t size, size_t count, void* handle);
// libcurl transfer-information callback of streamed transfers: ends the
// transfer soon after its handle is closed, even while no bytes arrive.
int StreamAbortCallback(void* handle, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
