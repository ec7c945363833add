// Repo: folder pulls with their throttle, the refresh of folders listed
// before, and the reload of refreshed folders in the kernel.
#include "engine/repo.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iostream>
#include <vector>

#include "cache/files_db.h"
#include "connections/connection.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "engine/ruredevi.h"
#include "mount/working_copy.h"
#include "platform/clock/clock.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPullTimesCapacity = 2000;
constexpr long kPullInterval = 5;
constexpr long kRootExtra = 10;
constexpr int kPullAttempts = 4;
// Listings at least this long hand the heap's free pages back to the system.
constexpr std::size_t kTrimAfterEntries = 1000;

long now_seconds() { return static_cast<long>(files_db_now_seconds()); }

// Why a listing of the folder at `key` failed, in a user's words, naming the
// server: the transport's words when the store could not be reached.
std::string failure_text(const std::string& server, const std::string& key, const ConnectionResult& r) {
    const std::string where = server.empty() ? std::string("the store") : server;
    if (r.error_code() == kResultNetworkFailure)
        return "Cannot reach " + where + ": " + (r.data().empty() ? std::string("no connection") : r.data());
    std::string why;
    switch (r.error_code()) {
    case kResultForbidden: why = "access denied"; break;
    case kResultNotFound: why = "not found"; break;
    case kResultRateLimited: why = "too many requests"; break;
    case kResultServerError: why = "the server failed"; break;
    default: {
        // A reason of our own (an unreadable answer, an exception) is shown;
        // a document the server sent is not.
        const std::string data = r.data();
        const bool plain = !data.empty() && data.size() < 200 && data.find('<') == std::string::npos;
        why = plain ? data : "the listing failed";
    }
    }
    return "Cannot list " + (key.empty() ? std::string("the top level") : key) + " on " + where + ": " + why;
}

} // namespace

Repo::Repo(std::string cacheDir, std::wstring, std::string mountPath, FilesDB* filesDb)
    : files_db(filesDb), cache_dir(std::move(cacheDir)), mount_path(std::move(mountPath)),
      pull_times(std::make_unique<LRUCache<std::string, long>>(kPullTimesCapacity)) {}

Repo::~Repo() { stop_threads(); }

void Repo::set_drive(std::string driveId, std::string serverName) {
    std::lock_guard<std::mutex> lock(status_mutex);
    drive_id = std::move(driveId);
    server = std::move(serverName);
}

void Repo::set_invalidator(std::function<void(const std::string&)> invalidate) {
    std::lock_guard<std::mutex> lock(reload_mutex);
    invalidator = std::move(invalidate);
}

std::string Repo::last_pulled() {
    std::lock_guard<std::mutex> lock(last_pulled_mutex);
    return last_pulled_key;
}

std::string Repo::failure_report() {
    std::lock_guard<std::mutex> lock(status_mutex);
    return last_report;
}

bool Repo::store_unreachable() {
    std::lock_guard<std::mutex> lock(status_mutex);
    return last_failure == kResultNetworkFailure;
}

int Repo::pull(const char* path) {
    // The folder's key is its path's bytes, as the kernel gave them.
    std::string key = path;
    if (key == "/") key.clear();
    auto row = files_db->get(key, "FILES");
    Connection* conn = connection.load();
    if (conn == nullptr || !conn->is_connected()) return -1;
    const long now = now_seconds();
    {
        std::lock_guard<std::mutex> lock(pull_mutex);
        long last = 0;
        if (pull_times->try_get(key, last)) {
            if (last == -1) {
                pull_times->put(key, now);
                return 0;
            }
            if (now < last + kPullInterval) return 0;
        }
        pull_times->put(key, now);
    }
    if (row.first && row.second.dirty != 0 && row.second.last_poll == 0) return 0; // made here, never listed
    if (!row.first || row.second.last_poll == 0) {
        // Never listed: its contents are unknown until a listing works.
        if (pull_task(key, true, true) != 0) {
            std::lock_guard<std::mutex> lock(status_mutex);
            return last_failure == kResultNetworkFailure ? -EHOSTUNREACH : -EIO;
        }
        files_db->update_last_poll(key);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(last_pulled_mutex);
        last_pulled_key = key.empty() ? "/" : key;
        last_pulled_time = now;
    }
    wake(&Repo::pull_noted);
    return 0;
}

int Repo::pull_task(const std::string& key, bool force, bool deduplicate) {
    pull_times->put(key, -1);
    const int r = real_pull(key, force);
    pull_times->put(key, r != 0 ? 0 : (key.empty() ? now_seconds() + kRootExtra : now_seconds()));
    if (force || key.find('.') != std::string::npos) return r;
    {
        std::lock_guard<std::mutex> lock(reload_mutex);
        if (deduplicate) {
            if (!reload_set.insert(key).second) return r;
        }
        reload_queue.push_back(key);
    }
    wake(&Repo::reload_noted);
    return r;
}

int Repo::real_pull(std::string key, bool force) {
    Connection* conn = connection.load();
    if (conn == nullptr) return -1;
    const auto row = files_db->get_repo_object(key);
    ConnectionResult failure(kResultGenericError);
    for (int attempt = 1; attempt <= kPullAttempts; ++attempt) {
        try {
            conn->sleep_for_rate();
            std::string id = row.second.id;
            if (key.empty() || id.empty()) id = "0";
            std::string folder = key;
            if (folder.empty()) folder = "/";
            // Each page is merged as it arrives; the folder's vanished rows
            // go only once the last page was merged.
            FilesDB::ListingMerge merge(*files_db, key);
            const ConnectionResult r = conn->listdir_pages(folder, id, [&](std::vector<RepoObject>& page) {
                if (key.empty()) {
                    for (RepoObject& item : page) item.parent_id = "0";
                }
                merge.add(page);
            });
            if (r.success()) {
                conn->reset_sleep();
                kvfs_online.store(1);
                merge.finish();
                // The pages and records of a large listing are freed by now, on
                // whichever thread's heap they grew: give those pages back.
                if (merge.listed() >= kTrimAfterEntries) ::malloc_trim(0);
                note_listing(key, nullptr);
                return 0;
            }
            if (r.error_code() == kResultRateLimited && !force) {
                KVLOG("http") << "return out";
                return 0;
            }
            failure = r;
            // A store known to be unreachable gets one attempt, not four:
            // it costs little, and it is how the drive finds the store back.
            if (kvfs_online.load() == 0) break;
            if (r.error_code() == kResultRateLimited) {
                conn->back_off(attempt);
            } else if (conn->option("type") != "webdav") {
                if (!pause(500ms)) return -1;
            }
        } catch (const std::exception& e) {
            KVLOG("http") << "real_pull exception: " << e.what();
            failure = ConnectionResult(kResultGenericError);
            failure.set_data(e.what());
            failure.set_error_code(kResultGenericError);
        }
    }
    note_listing(key, &failure);
    return -1;
}

void Repo::note_listing(const std::string& key, const ConnectionResult* failure) {
    std::string report;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(status_mutex);
        id = drive_id;
        if (failure == nullptr) {
            last_failure = kResultSuccess;
            last_report.clear();
            if (!failing) return;
            failing = false;
            KVLOG("http") << "listings work again on " << server;
        } else {
            last_failure = failure->error_code();
            last_report = failure_text(server, key, *failure);
            if (failing) return;
            failing = true;
            report = last_report;
        }
    }
    // Back again: the write-back queue reports its own progress while it works.
    if (failure == nullptr) {
        if (!files_db->queue_idle()) return;
        report = kestrune::kUpToDate;
    }
    if (!id.empty()) Ruredevi::send(id, kestrune::message(kestrune::kStatus, report));
}

void Repo::trigger_reload(std::string path) {
    KVLOG("http") << "reload path: " << mount_path << path;
    if (invalidator) invalidator(path.empty() ? "/" : path);
}

void Repo::process_reload_queue() {
    std::lock_guard<std::mutex> lock(reload_mutex);
    while (!reload_queue.empty()) {
        const std::string path = reload_queue.front();
        reload_queue.pop_front();
        reload_set.erase(path);
        trigger_reload(path);
    }
}

bool Repo::pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(stop_mutex);
    const auto deadline = orbisk::clock().now() + duration;
    return !orbisk::clock().wait_until(lock, stop_cv, deadline, [this] { return stopping; });
}

void Repo::wake(bool Repo::*noted) {
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        this->*noted = true;
    }
    stop_cv.notify_all();
}

bool Repo::wait_for(bool Repo::*noted, std::chrono::milliseconds longest) {
    std::unique_lock<std::mutex> lock(stop_mutex);
    orbisk::clock().wait_until(lock, stop_cv, orbisk::clock().now() + longest,
                               [this, noted] { return stopping || this->*noted; });
    this->*noted = false;
    return !stopping;
}

// Both threads sleep until there is work: an idle drive wakes neither (the
// bound only guards a wake-up that went astray).
constexpr std::chrono::milliseconds kLongestSleep = 60s;

void Repo::background_thread() {
    while (wait_for(&Repo::reload_noted, kLongestSleep)) process_reload_queue();
}

void Repo::background_thread2() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(stop_mutex);
            if (stopping) return;
        }
        std::string key;
        bool due = false;
        std::chrono::milliseconds wait = kLongestSleep;
        {
            std::lock_guard<std::mutex> lock(last_pulled_mutex);
            if (!last_pulled_key.empty()) {
                if (now_seconds() > last_pulled_time + 1) {
                    key = last_pulled_key == "/" ? std::string() : last_pulled_key;
                    last_pulled_key.clear();
                    due = true;
                } else {
                    // Due once the clock's second passes last_pulled_time + 1.
                    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        orbisk::clock().wall_now().time_since_epoch());
                    wait = std::clamp(std::chrono::milliseconds(std::chrono::seconds(last_pulled_time + 2)) - wall,
                                      std::chrono::milliseconds(1), kLongestSleep);
                }
            }
        }
        if (due) {
            // Refreshes run one after another on this thread, so stopping it
            // stops them too.
            pull_task(key, false, false);
            continue;
        }
        if (!wait_for(&Repo::pull_noted, wait)) return;
    }
}

void Repo::start_threads() {
    std::lock_guard<std::mutex> lock(stop_mutex);
    if (reload_thread.joinable() || stopping) return;
    reload_thread = std::thread([this] { background_thread(); });
    refresh_thread = std::thread([this] { background_thread2(); });
}

void Repo::stop_threads() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stopping = true;
    }
    stop_cv.notify_all();
    if (reload_thread.joinable()) reload_thread.join();
    if (refresh_thread.joinable()) refresh_thread.join();
}
