// FakeConnection: a Connection whose results are scripted by the test and
// which records every call it receives. Results are queued per operation name
// ("listdir", "download", "mkdir", "upload", "rename", "unlink", ...); when a
// queue is empty the operation's default result is returned (a success unless
// set otherwise). An operation can be held: its calls wait until the test
// releases it. Safe to call from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connections/connection.h"

namespace orbisk_test {

class FakeConnection : public Connection {
public:
    FakeConnection();

    // --- scripting ---
    void script(const std::string& operation, ConnectionResult result);
    void set_default(const std::string& operation, ConnectionResult result);
    void set_listing(const std::string& path, std::vector<RepoObject> items);
    // Listings through listdir_pages come in pages of `size` records (0, the
    // default: one page). After `fail_after` pages (negative: never) the
    // listing fails with a network failure; with `restart`, it starts again
    // once after its first page, handing that page again.
    void set_listing_pages(size_t size, int fail_after = -1, bool restart = false);
    void set_content(const std::string& id, std::string bytes);
    void set_usage(std::pair<uint64_t, uint64_t> value);
    void set_root_object_id(std::string id);
    void set_cache_max_size(int64_t bytes);
    void set_cache_max_filesize(int64_t bytes);
    void set_mtime_preserved(bool preserved) { mtime_preserved = preserved ? 1 : 0; }
    void set_id_based(bool idBased) { id_based = idBased ? 1 : 0; }
    void set_connected(bool value) { connected = value ? 1 : 0; }
    void set_can_rename_dir(bool value) { can_rename_dir_ = value; }
    // Every upload of path fails with code (a key the store refuses).
    void refuse_upload(const std::string& path, ConnectionResultErrorCode code);
    // Turns on ranged reads (can_read_ranges answers true). Each read copies
    // its bytes of the content and names them version "v1"; then `answer`,
    // when given, is called on the reading thread with the read's offset,
    // length, cancel flag and version, and its result is the read's (a
    // failure gives no bytes). A read into a sink ("read_range_to") hands
    // its bytes to the sink first, in runs of at most 64 KiB, as a transfer
    // does as they arrive, so a failure comes after them.
    using RangeAnswer = std::function<ConnectionResult(off_t offset, off_t length, const std::atomic<bool>* cancel,
                                                       std::string* version)>;
    void set_ranged(RangeAnswer answer = {});
    // The identifier of the object whose ranged read calls the answer on
    // this thread ("" outside an answer).
    static std::string answering_for();

    // Calls of `operation` (after they are logged) wait until release().
    void hold(const std::string& operation);
    void release(const std::string& operation);
    void release_all();
    // Calls of `operation` throw std::runtime_error(what) until set again with "".
    void throw_from(const std::string& operation, const std::string& what);
    // Waits until a call of `operation` is held; false when `limit` passed first.
    bool wait_held(const std::string& operation, std::chrono::milliseconds limit);

    // --- call log: one entry per call, "operation" followed by its arguments
    // joined with "|", e.g. "unlink|/a/b|id7|0" ---
    std::vector<std::string> calls() const;
    size_t count(const std::string& operation) const;
    void clear_calls();
    // The bytes of the last successful upload of path ("" when none).
    std::string uploaded(const std::string& path) const;

    // --- Connection ---
    void ensure_authorization() override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id, const ListingPage& page) override;
    ConnectionResult download(std::string path, std::string id, char* buffer, off_t offset, off_t length, off_t size,
                              int* received) override;
    void close(std::string path) override;
    bool can_read_ranges() override;
    ConnectionResult read_range(const std::string& path, const std::string& id, char* buffer, off_t offset,
                                off_t length, const std::atomic<bool>* cancel, std::string* version,
                                int* received) override;
    ConnectionResult read_range_to(const std::string& path, const std::string& id, off_t offset, off_t length,
                                   const std::atomic<bool>* cancel, std::string* version, const RangeSink& sink,
                                   int64_t* received) override;
    ConnectionResult mkdir(std::string name, std::string parent, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id, const std::shared_ptr<CacheFD> file,
                            bool* cancel) override;
    ConnectionResult rename(std::string from_path, std::string from_id, std::string from_parent_id, std::string to_path,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult unlink(std::string path, std::string id, bool isdir) override;
    bool can_rename_dir() override { return can_rename_dir_; }
    std::pair<uint64_t, uint64_t> usage() override;
    std::string root_object_id() override;
    int64_t cache_max_size() override;
    int64_t cache_max_filesize() override;

private:
    ConnectionResult next_result(const std::string& operation);
    // Waits while `operation` is held; false when *cancel was set meanwhile.
    bool pass_hold(const std::string& operation, const bool* cancel = nullptr);
    void log(std::string entry);

    mutable std::mutex mutex_;
    std::condition_variable held_changed_;
    std::map<std::string, bool> holding_;   // operation -> held
    std::map<std::string, int> waiting_;    // operation -> calls waiting
    std::map<std::string, std::string> throwing_; // operation -> what it throws
    std::vector<std::string> calls_;
    std::map<std::string, std::deque<ConnectionResult>> scripted_;
    std::map<std::string, ConnectionResult> defaults_;
    std::map<std::string, std::vector<RepoObject>> listings_;
    size_t page_size_ = 0;
    int fail_after_pages_ = -1;
    bool restart_listing_ = false;
    std::map<std::string, std::string> contents_;
    std::map<std::string, std::string> uploads_;
    std::map<std::string, ConnectionResultErrorCode> refused_uploads_;
    std::pair<uint64_t, uint64_t> usage_{0, 0};
    std::string root_id_ = "0";
    int64_t cache_max_size_ = 100'000'000;
    int64_t cache_max_filesize_ = 100'000'000;
    bool can_rename_dir_ = true;
    bool ranged_ = false;
    RangeAnswer range_answer_;
};

} // namespace orbisk_test
