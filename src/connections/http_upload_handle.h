// HTTPUploadHandle: the source of a streamed upload body. libcurl pulls the
// body through ReadStreamCallback (an optional leading text, the cache file
// from its upload position, the bytes still being written into the file's
// stream buffer, an optional trailing text); ProgressCallback reports the
// upload's progress at most once per second to the drive's client port.
//
// Lock order: `mutex` (read and seek callbacks) is taken before the CacheFD's
// own lock; ProgressReports::mutex is a leaf.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CacheFD;
class HTTPConnection;

class HTTPUploadHandle {
public:
    HTTPUploadHandle(std::string path, bool* cancel) : cancel(cancel), path(std::move(path)) {}
    HTTPUploadHandle(const HTTPUploadHandle&) = delete;
    HTTPUploadHandle& operator=(const HTTPUploadHandle&) = delete;

    HTTPConnection* connection = nullptr; // null: progress goes to the engine's bridge
    int64_t last_progress_second = 0;
    std::string preamble; // sent before the file, consumed as it goes
    std::string trailer;  // sent after the file, consumed as it goes
    std::shared_ptr<CacheFD> cache_fd;
    uint64_t byte_limit = 0; // most file bytes to send; 0 = no limit
    uint64_t bytes_sent = 0;
    // One of several parts of a file sent side by side: file bytes come from
    // file_offset + bytes_sent and the file's shared upload position is left
    // to the uploader. -1: the file is read from its shared upload position.
    int64_t file_offset = -1;
    bool* cancel; // the requester's cancel flag (may be null)
    // Set by an uploader that gives up on the whole file: ends this transfer
    // like the cancel flag (may be null).
    const std::atomic<bool>* abandoned = nullptr;
    bool file_done = false;
    std::string path;
    std::mutex mutex;

    // Waits until every progress report scheduled so far has run.
    void wait_for_progress_reports();

    // The report on its way to the client port, shared with the block that
    // sends it (which may outlive the handle).
    struct ProgressReports {
        std::mutex mutex;
        std::condition_variable sent;
        bool on_its_way = false;
    };
    std::shared_ptr<ProgressReports> progress_reports = std::make_shared<ProgressReports>();
};

size_t ReadStreamCallback(char* buffer, size_t size, size_t count, void* handle);
int ReadStreamSeekCallback(void* handle, curl_off_t offset, int origin);
int ProgressCallback(void* handle, curl_off_t download_total, curl_off_t download_now, curl_off_t upload_total,
                     curl_off_t upload_now);

// The value of the extended attribute `name` of `path` (links not followed);
// "" when missing, longer than 4,096 bytes, or unreadable. A name without a
// Linux namespace is looked up in the user namespace.
std::string xattr_at_path(const char* path, std::string name);

// The progress text of an upload at `position` of a file of `size` bytes
// (an empty file is complete: 100).
std::string upload_progress_text(unsigned long long position, unsigned long long size);
