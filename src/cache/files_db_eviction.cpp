// FilesDB cache eviction: the per-drive thread that sums the cached bytes of
// the FILES rows every 20 seconds and, once the sum reaches the backend's
// cache limit, drops the cache files of every clean, unpinned, unopened item.
// The thread waits on the process clock and stops when its FilesDB is
// destroyed.
//
// Lock order of a pass: files_mutex -> cache_fds_mutex -> cache_data_mutex
// (held alone: no cache file's content changes during the pass).
// eviction_mutex guards only the stop flag and is never held across work.
#include <unistd.h>

#include <optional>

#include "cache/files_db.h"
#include "cache/files_db_sql.h"
#include "core/logging.h"
#include "platform/clock/clock.h"

namespace {
constexpr std::chrono::seconds kEvictionCycle{20};
constexpr int64_t kSumMaxAgeMs = 500;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(orbisk::clock().wall_now().time_since_epoch()).count();
}
} // namespace

void FilesDB::start_eviction() {
    eviction_start = orbisk::clock().now();
    eviction_thread = std::thread([this] { scan_cache(); });
}

void FilesDB::stop_eviction() {
    {
        std::lock_guard<std::mutex> lock(eviction_mutex);
        eviction_stop = true;
    }
    eviction_cv.notify_all();
    if (eviction_thread.joinable()) eviction_thread.join();
}

bool FilesDB::eviction_wait(orbisk::Clock::steady_time deadline) {
    std::unique_lock<std::mutex> lock(eviction_mutex);
    return !orbisk::clock().wait_until(lock, eviction_cv, deadline, [this] { return eviction_stop; });
}

void FilesDB::scan_cache() {
    // Cycles follow a fixed 20-second schedule from the start of the thread;
    // a cycle whose work overran its slot starts the schedule afresh.
    orbisk::Clock::steady_time deadline = eviction_start;
    struct Measure {
        uint64_t used;
        uint64_t limit;
    };
    std::optional<Measure> pending;
    for (;;) {
        deadline += kEvictionCycle;
        const auto now = orbisk::clock().now();
        if (deadline < now) deadline = now + kEvictionCycle;
        if (!eviction_wait(deadline)) return;

        // The sum taken one cycle ago is compared with the limit now.
        if (pending) {
            if (pending->used >= pending->limit) free_cache();
            pending.reset();
        }
        if (Connection* conn = connection.load()) {
            const uint64_t used = cache_used();
            pending = Measure{used, static_cast<uint64_t>(conn->cache_max_size())};
        }
        eviction_tick_count.fetch_add(1);
    }
}

uint64_t FilesDB::cache_used() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    const int64_t now = now_ms();
    if (now < cache_used_checked + kSumMaxAgeMs) return static_cast<uint64_t>(cache_used_bytes);
    cache_used_checked = now;
    FilesDBStatement statement(*this, "select sum(cached_size) from files");
    if (statement.step() != SQLITE_ROW) return 0;
    cache_used_bytes = sqlite3_column_int64(statement.get(), 0);
    return static_cast<uint64_t>(cache_used_bytes);
}

std::vector<std::pair<std::string, RepoObject>> FilesDB::clean_cache_entries() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    std::vector<std::pair<std::string, RepoObject>> candidates;
    FilesDBStatement statement(*this, "select * from files where offline_state = 0 and dirty = 0 and cache_file <> \"\"");
    while (statement.step() == SQLITE_ROW) candidates.push_back(ro_from_sqlite_row(statement.get()));
    return candidates;
}

void FilesDB::free_cache() {
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
    auto candidates = clean_cache_entries();
    if (candidates.empty()) return;
    std::lock_guard<std::mutex> fds_lock(cache_fds_mutex);
    std::lock_guard<std::shared_mutex> data_lock(cache_data_mutex);
    for (auto& [path, row] : candidates) {
        if (cache_fds.count(path) != 0) continue; // open: keep it
        CLOG(INFO, "info") << "Dropping: " << row.cache_file << " size:" << row.cached_size;
        // An absolute cache_file is a copy the command server keeps outside the
        // cache naming; eviction never removes it, so its row stays as it is.
        const std::string file = row.cache_file[0] == '/' ? std::string() : local_cache_path(row.cache_file);
        row.cache_file.clear();
        row.cached_size = 0;
        if (!file.empty() && ::unlink(file.c_str()) == 0) put(path, row, true, "FILES");
    }
}
