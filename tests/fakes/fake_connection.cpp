// FakeConnection: scripted results and a call log for tests of the code that
// drives a backend.
#include "fakes/fake_connection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "connections/cache_fd.h"

namespace orbisk_test {

// A fresh fake counts as connected without any authorization call; a test of the offline path has
// to call set_connected(false) first.
FakeConnection::FakeConnection() { connected = 1; }

// Results queue first in, first out, and each call that reaches next_result takes one. Two
// scripted failures followed by nothing mean two failing calls, then the default.
void FakeConnection::script(const std::string& operation, ConnectionResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_[operation].push_back(std::move(result));
}

// Unlike a scripted result, a default is not used up: it answers each call that finds the queue
// empty, until it is replaced.
void FakeConnection::set_default(const std::string& operation, ConnectionResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[operation] = std::move(result);
}

void FakeConnection::set_listing(const std::string& path, std::vector<RepoObject> items) {
    std::lock_guard<std::mutex> lock(mutex_);
    listings_[path] = std::move(items);
}

void FakeConnection::set_listing_pages(size_t size, int fail_after, bool restart) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_size_ = size;
    fail_after_pages_ = fail_after;
    restart_listing_ = restart;
}

// Contents are keyed by id while listings are keyed by path, so a test that lists an object and
// then reads it has to set both.
void FakeConnection::set_content(const std::string& id, std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    contents_[id] = std::move(bytes);
}

void FakeConnection::set_usage(std::pair<uint64_t, uint64_t> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    usage_ = value;
}

void FakeConnection::set_root_object_id(std::string id) {
    std::lock_guard<std::mutex> lock(mutex_);
    root_id_ = std::move(id);
}

void FakeConnection::set_cache_max_size(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_max_size_ = bytes;
}

void FakeConnection::set_cache_max_filesize(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_max_filesize_ = bytes;
}

// Returns a copy taken under the lock, so a test can walk it while other threads go on logging.
std::vector<std::string> FakeConnection::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

size_t FakeConnection::count(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& entry) {
        // The separator is part of the prefix, so counting "read_range" leaves out
        // "read_range_to|..." entries. The equality test catches operations logged without
        // arguments, such as "usage".
        return entry == operation || entry.rfind(operation + "|", 0) == 0;
    }));
}

void FakeConnection::clear_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Takes the mutex itself, and the mutex is not recursive, so callers must log before they lock.
void FakeConnection::log(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(entry));
}

// Stops only calls that reach pass_hold afterwards; one already past it runs on.
void FakeConnection::hold(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_[operation] = true;
}

void FakeConnection::release(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_[operation] = false;
    // One condition variable serves the held calls of all operations and wait_held as well, so
    // everyone is woken and checks their own condition.
    held_changed_.notify_all();
}

void FakeConnection::release_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : holding_) entry.second = false;
    held_changed_.notify_all();
}

void FakeConnection::throw_from(const std::string& operation, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    throwing_[operation] = what;
}

bool FakeConnection::wait_held(const std::string& operation, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting, so a call that was already held when the test gets
    // here is seen at once.
    return held_changed_.wait_for(lock, limit, [&] { return waiting_[operation] > 0; });
}

// Returns at once with true when the operation is not held, even if *cancel is already set; the
// flag counts only for a call that had to wait. The count in waiting_ goes up before the wait and
// down after it, which is what wait_held watches.
bool FakeConnection::pass_hold(const std::string& operation, const bool* cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!holding_[operation]) return true;
    ++waiting_[operation];
    held_changed_.notify_all();
    // A cancel flag is set without notice, as a transfer's is: look often.
    auto cancelled = [cancel] { return cancel != nullptr && *cancel; };
    // wait_for gives up the mutex while it sleeps, so release() can get in. Each 2 ms timeout
    // makes the predicate run again, which is how a cancel set without a notification is noticed.
    while (!held_changed_.wait_for(lock, std::chrono::milliseconds(2),
                                   [&] { return !holding_[operation] || cancelled(); })) {
    }
    --waiting_[operation];
    return !cancelled();
}

// Order of precedence: the hold, then a throw, then the oldest scripted result, then the default,
// then plain success. A throwing call leaves the queue as it was.
ConnectionResult FakeConnection::next_result(const std::string& operation) {
    // Must come before the lock below, since pass_hold locks the same mutex.
    pass_hold(operation);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!throwing_[operation].empty()) throw std::runtime_error(throwing_[operation]);
    auto& queue = scripted_[operation];
    if (!queue.empty()) {
        ConnectionResult result = queue.front();
        queue.pop_front();
        return result;
    }
    auto it = defaults_.find(operation);
    return it != defaults_.end() ? it->second : ConnectionResult(ConnectionResultSuccess());
}

void FakeConnection::ensure_authorization() { log("ensure_authorization"); }

// Logged before the hold, so a test sees the call while it is still waiting. Records are looked up
// by path alone and appended to out; a path without a listing succeeds and adds nothing.
ConnectionResult FakeConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    log("listdir|" + path + "|" + id);
    ConnectionResult result = next_result("listdir");
    if (result.success()) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = listings_.find(path);
        if (it != listings_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return result;
}

// Fetches the whole listing through listdir, so the log entry, hold, throw and scripted results
// are those of "listdir". A failure there returns before any page is handed out.
ConnectionResult FakeConnection::listdir_pages(const std::string& path, const std::string& id, const ListingPage& page) {
    std::vector<RepoObject> all;
    ConnectionResult result = listdir(path, id, all);
    if (!result.success()) return result;
    size_t size;
    int fail_after;
    bool restart;
    {
        // The settings are copied so that page() runs without the mutex and may call back into the
        // fake.
        std::lock_guard<std::mutex> lock(mutex_);
        // At least 1, so the size is never zero. An empty listing skips the loop and hands out no
        // page.
        size = page_size_ == 0 ? std::max<size_t>(all.size(), 1) : page_size_;
        fail_after = fail_after_pages_;
        restart = restart_listing_;
    }
    int handed = 0;
    for (size_t at = 0; at < all.size();) {
        // With fail_after 0 this fails before the first page; a negative value never equals the
        // count.
        if (handed == fail_after) return ConnectionResult(kResultNetworkFailure);
        std::vector<RepoObject> one(all.begin() + static_cast<std::ptrdiff_t>(at),
                                    all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + size)));
        page(one);
        ++handed;
        at += size;
        // Comes after the advance, so the reset to 0 sticks. Five records in pages of 2 arrive as
        // 0-1, 0-1 again, 2-3, 4: four pages, and the repeated one counts towards fail_after.
        if (restart && handed == 1) {
            restart = false;
            at = 0;
        }
    }
    // Catches a limit equal to the number of pages: four records in pages of 2 with fail_after 2
    // leave the loop with both pages handed out and still fail.
    if (handed == fail_after) return ConnectionResult(kResultNetworkFailure);
    return result;
}

// Copies what the content has from offset on, at most length bytes: with 10 bytes stored, offset 8
// and length 4 give 2. An offset at or past the end succeeds with 0 received. The size argument is
// only logged.
ConnectionResult FakeConnection::download(std::string path, std::string id, char* buffer, off_t offset, off_t length,
                                          off_t size, int* received) {
    log("download|" + path + "|" + id + "|" + std::to_string(offset) + "|" + std::to_string(length) + "|" +
        std::to_string(size));
    ConnectionResult result = next_result("download");
    if (received) *received = 0;
    if (result.success()) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string& bytes = contents_[id];
        if (offset < static_cast<off_t>(bytes.size())) {
            const size_t n = std::min(static_cast<size_t>(length), bytes.size() - static_cast<size_t>(offset));
            std::memcpy(buffer, bytes.data() + offset, n);
            if (received) *received = static_cast<int>(n);
        }
    }
    return result;
}

void FakeConnection::close(std::string path) { log("close|" + path); }

// Replaces the earlier answer; a read that has already copied the old one finishes with it.
void FakeConnection::set_ranged(RangeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    ranged_ = true;
    range_answer_ = std::move(answer);
}

namespace {
// One per thread, so ranged reads running in parallel each see their own object's id.
thread_local std::string answering;

// Names the object for answering_for() while a range's answer runs.
ConnectionResult answer_for(const std::string& id, const FakeConnection::RangeAnswer& answer, off_t offset,
                            off_t length, const std::atomic<bool>* cancel, std::string* version) {
    if (!answer) return ConnectionResultSuccess();
    answering = id;
    ConnectionResult result = answer(offset, length, cancel, version);
    answering.clear();
    return result;
}
} // namespace

std::string FakeConnection::answering_for() { return answering; }

bool FakeConnection::can_read_ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranged_;
}

// Does not go through next_result: holds, throws and scripted results have no effect here, and
// only the answer decides the outcome.
ConnectionResult FakeConnection::read_range(const std::string& path, const std::string& id, char* buffer,
                                            off_t offset, off_t length, const std::atomic<bool>* cancel,
                                            std::string* version, int* received) {
    log("read_range|" + path + "|" + id + "|" + std::to_string(offset) + "|" + std::to_string(length));
    *received = 0;
    RangeAnswer answer;
    int copied = 0;
    {
        // The answer is copied and called after the lock is gone, so it can block or use the fake
        // itself without stalling other threads.
        std::lock_guard<std::mutex> lock(mutex_);
        answer = range_answer_;
        const std::string& bytes = contents_[id];
        if (offset < static_cast<off_t>(bytes.size())) {
            const size_t n = std::min(static_cast<size_t>(length), bytes.size() - static_cast<size_t>(offset));
            std::memcpy(buffer, bytes.data() + offset, n);
            copied = static_cast<int>(n);
        }
    }
    *version = "v1";
    // The version is set beforehand, so the answer can overwrite it. On failure *received stays 0,
    // although the buffer may already have been written.
    ConnectionResult result = answer_for(id, answer, offset, length, cancel, version);
    if (result.success()) *received = copied;
    return result;
}

ConnectionResult FakeConnection::read_range_to(const std::string& path, const std::string& id, off_t offset,
                                               off_t length, const std::atomic<bool>* cancel, std::string* version,
                                               const RangeSink& sink, int64_t* received) {
    log("read_range_to|" + path + "|" + id + "|" + std::to_string(offset) + "|" + std::to_string(length));
    *received = 0;
    RangeAnswer answer;
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = range_answer_;
        const std::string& content = contents_[id];
        if (offset < static_cast<off_t>(content.size()))
            bytes = content.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    }
    constexpr size_t kRun = 64 * 1024;
    // Positions given to the sink count from the start of the range, not of the object. 150000
    // bytes go out as runs of 65536, 65536 and 18928.
    for (size_t at = 0; at < bytes.size(); at += kRun) {
        // A sink that returns false ends the read: the answer is not called, and version and the
        // zero in *received stay untouched.
        if (!sink(static_cast<int64_t>(at), bytes.data() + at, std::min(kRun, bytes.size() - at)))
            return ConnectionResultError(kResultGenericError);
    }
    *version = "v1";
    ConnectionResult result = answer_for(id, answer, offset, length, cancel, version);
    if (result.success()) *received = static_cast<int64_t>(bytes.size());
    return result;
}

// Like rename and unlink, only logs and returns a result; listings and contents stay as the test
// set them.
ConnectionResult FakeConnection::mkdir(std::string name, std::string parent, int mtime) {
    log("mkdir|" + name + "|" + parent + "|" + std::to_string(mtime));
    return next_result("mkdir");
}

ConnectionResult FakeConnection::upload(std::string path, std::string id, std::string parent_id,
                                        const std::shared_ptr<CacheFD> file, bool* cancel) {
    log("upload|" + path + "|" + id + "|" + parent_id);
    // A cancelled transfer fails as a backend's aborted one does.
    if (!pass_hold("upload", cancel)) return ConnectionResultError(kResultGenericError);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked after the hold and before next_result, so a refused upload does not use up a
        // scripted result.
        auto refused = refused_uploads_.find(path);
        if (refused != refused_uploads_.end()) return ConnectionResultError(refused->second);
    }
    ConnectionResult result = next_result("upload");
    // A successful upload without a file, or of a link, records nothing, and bytes kept earlier
    // for the path remain.
    if (result.success() && file && !file->is_link()) {
        // The bytes the backend would have sent: the handle's size from the start.
        std::string bytes(file->size(), '\0');
        const ssize_t got = bytes.empty() ? 0 : file->read_data(bytes.data(), bytes.size(), 0);
        // Trims to what was really read; a failed read is recorded as an empty string.
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        std::lock_guard<std::mutex> lock(mutex_);
        uploads_[path] = std::move(bytes);
    }
    return result;
}

ConnectionResult FakeConnection::rename(std::string from_path, std::string from_id, std::string from_parent_id,
                                        std::string to_path, std::string to_parent_id, bool isdir) {
    log("rename|" + from_path + "|" + from_id + "|" + from_parent_id + "|" + to_path + "|" + to_parent_id + "|" +
        (isdir ? "1" : "0"));
    return next_result("rename");
}

ConnectionResult FakeConnection::unlink(std::string path, std::string id, bool isdir) {
    log("unlink|" + path + "|" + id + "|" + (isdir ? "1" : "0"));
    return next_result("unlink");
}

void FakeConnection::refuse_upload(const std::string& path, ConnectionResultErrorCode code) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_uploads_[path] = code;
}

// An empty string can also mean that an empty file was uploaded; count("upload") tells whether
// there was a call.
std::string FakeConnection::uploaded(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(path);
    return it == uploads_.end() ? std::string() : it->second;
}

// This and the getters below return the set value directly, so holds and scripted results do not
// apply to them.
std::pair<uint64_t, uint64_t> FakeConnection::usage() {
    log("usage");
    std::lock_guard<std::mutex> lock(mutex_);
    return usage_;
}

std::string FakeConnection::root_object_id() {
    log("root_object_id");
    std::lock_guard<std::mutex> lock(mutex_);
    return root_id_;
}

int64_t FakeConnection::cache_max_size() {
    log("cache_max_size");
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_max_size_;
}

int64_t FakeConnection::cache_max_filesize() {
    log("cache_max_filesize");
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_max_filesize_;
}

} // namespace orbisk_test
