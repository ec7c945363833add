// FilesDB write-back queue: the worker thread that carries the pending
// operations of FILES rows (uploads, folder creations, deletions, moves and
// offline downloads) to the remote store one at a time, the choice of the next
// ready row, and the remote operations themselves, which the file-operation
// layer also calls directly for its immediate modes.
//
// Lock order: files_mutex -> in_progress_mutex; files_mutex -> worker_mutex
// (a stored pending row wakes the idle worker); worker_mutex guards only the
// worker's stop flag and wake-up and is never held across work. No FilesDB lock is held
// while the backend is called, except files_mutex when create_fd runs
// op_process_mkdir for an immediate folder creation.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/files_db.h"
#include "cache/twin_names.h"
#include "core/logging.h"
#include "core/status_messages.h"
#include "core/status_sink.h"
#include "core/utils.h"
#include "platform/clock/clock.h"

namespace {

using namespace std::chrono_literals;

constexpr int kUnlinkAttempts = 10;
constexpr int kMkdirAttempts = 10;
constexpr int kRenameAttempts = 3;
constexpr int kOfflineListAttempts = 8;
constexpr int kOfflineBlockAttempts = 8;
// Bytes asked for in one download call, and the size of the buffer: a file of 1,500,000 bytes
// takes calls of 640,000, 640,000 and 220,000.
constexpr int64_t kOfflineBlock = 640'000;
// Seconds added to a move's dirty time when its attempts without a pause have run out.
constexpr int64_t kRenameRetryDelay = 30;
constexpr const char* kIdAttribute = "com.quorvane.attrs";
// First part of a move's operation text; a separator and the source path follow, as in
// "rename_from|/a/b".
constexpr const char* kMoveFrom = "rename_from";
// A row whose operation failed all its attempts waits this long before it is
// tried again, twice as long after each further failure, up to the cap.
constexpr int64_t kFirstBackoff = 30;
constexpr int64_t kLongestBackoff = 900;

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Items that the store should never see: system droppings and the scratch
// folders office programs create next to a document while saving it.
bool ignored_by_queue(const std::string& path, const RepoObject& row) {
    if (path == "/" || path.empty()) return true;
    const std::string name = name_of(path);
    if (name == "Thumbs.db" || name == ".DS_Store" || name == ".fseventsd" || name == "fseventsd-uuid") return true;
    if (name.find(".laccdb") != std::string::npos) return true;
    if (name.rfind(kHiddenPrefix, 0) == 0) return true;
    // Only folders that have not reached the store, seen by their temporary id, are skipped here.
    // A folder of such a name that the store already has goes through the queue like any other.
    if (row.isdir && isTempID(row.id)) {
        for (const char* scratch : {".xlsx.", ".docx.", ".pptx."}) {
            if (name.find(scratch) != std::string::npos) return true;
        }
    }
    return false;
}

// Operations that the worker must leave alone: no change at all, the source half of a move (it
// goes with the move), an upload that is streaming right now, and a write that the store refused.
bool never_handed_out(std::string_view operation) {
    return operation.empty() || operation == "rename_src" || operation == "write_streaming" ||
           operation == "write_error";
}


std::string verb_for(const RepoObject& row) {
    if (row.offline_state == 1) return "Downloading";
    if (row.operation == "unlink") return "Deleting";
    if (FilesDB::is_move(row.operation)) return "Renaming";
    return "Uploading";
}

// Failures that may pass without any change to the row, so trying again makes sense. Every other
// code counts as a refusal for the callers.
bool transient_failure(ConnectionResultErrorCode code) {
    return code == kResultNetworkFailure || code == kResultRateLimited || code == kResultDisconnected ||
           code == kResultServerError;
}

// attempt counts from zero, so the baseline is bumped at the third failure in a row. Nothing
// sleeps here: the wait comes at sleep_for_rate, which callers run before their next request.
void retry_pause(Connection& conn, int attempt) {
    conn.back_off(attempt);
    if (attempt == 2) conn.bump_sleep_baseline();
}

// A failure that never reached the store (refused, timed out, cut off):
// the transport's words, or "" for an answer of the store.
std::string unreachable_reason(const ConnectionResult& result) {
    // Being rate limited or getting a server error is still an answer of the store, so neither
    // counts as an outage although both are worth another try.
    const auto code = result.error_code();
    if (code != kResultNetworkFailure && code != kResultDisconnected) return "";
    return result.data().empty() ? std::string("no connection") : result.data();
}

} // namespace

// ---------------------------------------------------------------- messages

void FilesDB::tell_application(const std::string& message) {
    auto id = options.find("id");
    core::status_sink().tell(id == options.end() ? std::string() : id->second, message);
}

void FilesDB::send_progress(const std::string& command, const nlohmann::json& value) {
    core::status_sink().send_to_peer(command, value);
}

// The queue sends state 3 when a transfer begins and 1 when it has ended well.
void FilesDB::send_icon(const std::string& path, int state) {
    send_progress("setFileIcons", nlohmann::json{{mount_path + path, state}});
}

// ---------------------------------------------------------------- worker

void FilesDB::start() {
    // Immediate folder creations (syncMkdir) do not replace the queue: files
    // and deletions still travel through it.
    queue_enabled = true;
    {
        std::lock_guard<std::mutex> lock(worker_mutex);
        worker_wake = true;
        // Calling start again while the thread exists only wakes it. The stop flag is cleared just
        // when a new thread is made, so a stop that is under way is not undone.
        if (db != nullptr && !worker_thread.joinable()) {
            worker_stop = false;
            worker_thread = std::thread([this] { worker(); });
        }
    }
    worker_cv.notify_all();
}

// The flag goes up before the transfers are cancelled: when a cancelled upload returns,
// worker_stopping already answers true, and the row is not booked as failed.
void FilesDB::stop_worker() {
    {
        std::lock_guard<std::mutex> lock(worker_mutex);
        worker_stop = true;
    }
    worker_cv.notify_all();
    // An upload of a large file can take minutes (or repeat for ever against
    // a store that keeps failing): it ends now, and its row is sent again
    // after the next start.
    cancel_active_requests();
    std::thread finishing;
    {
        // The thread is moved out under the mutex and joined without it, because the worker needs
        // the mutex to see the flag. A second caller finds no thread to join.
        std::lock_guard<std::mutex> lock(worker_mutex);
        finishing = std::move(worker_thread);
    }
    if (finishing.joinable()) finishing.join();
}

bool FilesDB::worker_stopping() {
    std::lock_guard<std::mutex> lock(worker_mutex);
    return worker_stop;
}

// Returns true after the full time and false on a stop. A wake-up for a new row does not shorten
// it, since the condition looks only at worker_stop.
bool FilesDB::worker_pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(worker_mutex);
    const auto deadline = orbisk::clock().now() + duration;
    return !orbisk::clock().wait_until(lock, worker_cv, deadline, [this] { return worker_stop; });
}

// Looks at the switch once a second, as turning the queue on need not notify anyone; false means
// that the worker should end.
bool FilesDB::worker_wait_enabled() {
    while (!queue_enabled.load()) {
        if (!worker_pause(1000ms)) return false;
    }
    return true;
}

// Earliest second at which get_next_ready could hand out a row: 0 for at once, INT64_MAX for
// nothing pending. Its conditions must stay in step with get_next_ready: an earlier answer makes
// the worker spin, a later one lets a ready row lie.
int64_t FilesDB::next_due_seconds() {
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
    std::lock_guard<std::mutex> progress_lock(in_progress_mutex);
    Connection* conn = connection.load();
    const int64_t unlinkSettle = (conn != nullptr && conn->option("type") == "sftp") ? 1 : 2;
    // Without a connection no write counts as large, and all of them wait for their settling time.
    const uint64_t largeWrite = conn != nullptr ? static_cast<uint64_t>(conn->cache_max_size()) : UINT64_MAX;
    int64_t due = INT64_MAX;
    for (const auto& [path, row] : files_map) {
        // The rows' own fields first: most rows wait for nothing.
        if (row.offline_state != 1 && (row.dirty <= 0 || never_handed_out(row.operation()))) continue;
        // Rows being worked on do not count; the worker looks again after each row it finishes.
        if (path.empty() || in_progress.count(path) != 0) continue;
        if (row.offline_state == 1) return 0;
        const int64_t paused = backoff_until(path, row);
        if (row.operation() == "write" && static_cast<uint64_t>(row.cached_size()) >= largeWrite) {
            // A large write does not wait for dirty + 2: it is due now, or when its back-off ends.
            // For other rows a dirty time of 100 means due at 103, or at the end of the back-off
            // if that is later.
            if (paused == 0) return 0;
            due = std::min(due, paused);
            continue;
        }
        // Ready once the clock has passed dirty + settle.
        due = std::min(due, std::max(paused, row.dirty + (row.operation() == "unlink" ? unlinkSettle : 2) + 1));
    }
    return due;
}

// Sleeps until the given second, a wake-up or a stop, and returns false only for the stop. It may
// return early, so the caller looks for a ready row again either way.
bool FilesDB::worker_idle_wait(int64_t dueSeconds) {
    // Nothing due: the worker sleeps until a change wakes it; the bound only
    // guards against a wall clock set back.
    constexpr std::chrono::milliseconds kLongest = 60s;
    std::chrono::milliseconds wait = kLongest;
    if (dueSeconds != INT64_MAX) {
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
            orbisk::clock().wall_now().time_since_epoch());
        const std::chrono::milliseconds until = std::chrono::seconds(dueSeconds) - wall;
        // A due time of 103 s seen at 101.5 s gives 1500 ms; one that has passed gives 0 and not a
        // negative wait.
        wait = std::clamp(until, 0ms, kLongest);
    }
    std::unique_lock<std::mutex> lock(worker_mutex);
    // Published so that note_pending can leave the worker asleep when a new row is due no earlier
    // than the one it already waits for.
    worker_wake_at = dueSeconds;
    // The due time is in wall-clock seconds while the wait runs on the steady clock, so only the
    // remaining span is carried over.
    const auto deadline = orbisk::clock().now() + wait;
    orbisk::clock().wait_until(lock, worker_cv, deadline, [this] { return worker_stop || worker_wake.load(); });
    // While the worker is awake the bound is at its highest, so a row stored now sets worker_wake,
    // and the next idle wait returns at once.
    worker_wake_at = INT64_MAX;
    return !worker_stop;
}

// Runs for a row that has just been stored, to decide whether the sleeping worker must be woken
// for it. Requested downloads and large writes are due at once, others at dirty + 3, the same
// second that next_due_seconds works out.
void FilesDB::note_pending(const RepoObject& row) {
    Connection* conn = connection.load();
    const bool now = row.offline_state == 1 || (row.operation == "write" && conn != nullptr &&
                                                 row.cached_size >= conn->cache_max_size());
    const int64_t due = now ? 0 : row.dirty + 3;
    // A flag that is up already means that the worker will look again anyway, so a burst of stored
    // rows causes one notification.
    if (due >= worker_wake_at.load() || worker_wake.exchange(true)) return;
    {
        // Taking and dropping the mutex closes the gap between the worker's check of the flag and
        // its falling asleep; a notification sent inside that gap would be lost.
        std::lock_guard<std::mutex> lock(worker_mutex); // the worker is waiting or about to look
    }
    worker_cv.notify_all();
}

// One pass takes one row, or sleeps until one is due. The loop ends only through a stop, which the
// pauses and waits report by returning false.
void FilesDB::worker() {
    if (!worker_pause(5000ms) || !worker_wait_enabled()) return;
    for (;;) {
        worker_pass_count.fetch_add(1);
        // Changes stored from here on wake the worker again.
        worker_wake = false;
        auto [path, row] = get_next_ready();
        if (path.empty()) {
            // "Up to date" means that every change reached the store: not
            // while a change settles, waits for its folder or backs off.
            std::vector<std::string> refused;
            // Goes out once, at the change from busy to done: process_ready_row sets worker_busy
            // and this clears it, so idle passes stay silent.
            if (worker_busy.load() != 0 && !pending_work(&refused)) {
                worker_busy = 0;
                tell_application("KESTRUNE_INACTIVE");
                for (const std::string& item : refused) {
                    tell_application("KESTRUNE_BACKGROUND_MESSAGE:" + kestrune::line_safe(item) + " - not stored");
                }
                tell_application("KESTRUNE_STATUS:Up to date");
                send_progress("progressItemsRemaining", nlohmann::json{{"itemsRemaining", 0}});
            }
            if (!worker_idle_wait(next_due_seconds())) return;
            continue;
        }
        process_ready_row(path, row, UploadMode());
        if (worker_stopping() || !worker_wait_enabled()) return;
    }
}

// Expects the path to be in in_progress already, put there by get_next_ready or store_one_now, and
// takes it out again with mark_processed. row is the copy made at that moment; the stored row may
// change meanwhile, so the operations read it again before they write.
int FilesDB::process_ready_row(const std::string& path, RepoObject row, const UploadMode& mode) {
    const std::string verb = verb_for(row);
    send_progress("progressProcessing", nlohmann::json{{"path", path}, {"operation", verb}});
    const bool plain = row.operation == "write" || row.operation == "unlink" || row.operation.empty();
    if (plain && row.offline_state != 1 && ignored_by_queue(path, row)) {
        // Remembered before the operation is cleared: an ignored deletion removes its row, any
        // other ignored item keeps a clean row, so it stays visible here and goes no further.
        const bool wasUnlink = row.operation == "unlink";
        row.dirty = 0;
        row.operation.clear();
        if (wasUnlink) {
            erase(path, "FILES");
        } else {
            put(path, row, true, "FILES");
        }
        mark_processed(path);
        return 0;
    }
    // The exchange makes the message go out only for the first row after an idle spell.
    if (worker_busy.exchange(1) == 0) tell_application("KESTRUNE_ACTIVE");
    const int remaining = get_next_ready_count();
    send_progress("progressItemsRemaining", nlohmann::json{{"itemsRemaining", remaining}});
    const std::string status = "KESTRUNE_STATUS:" + verb + " " + kestrune::line_safe(row.name) + " (" +
                               std::to_string(remaining) + " items remaining)";
    {
        // Kept so that end_outage can show the item's own line again after the outage message has
        // replaced it.
        std::lock_guard<std::mutex> lock(in_progress_mutex);
        item_status = status;
    }
    tell_application(status);
    int result = 0;
    // Only a row without a pending operation is downloaded. One that was also changed goes through
    // its upload first, and its download request stays for a later pass.
    if (row.offline_state == 1 && row.operation.empty()) {
        send_progress("progressItemsRemaining", nlohmann::json{{"itemsRemaining", remaining}});
        result = op_process_download_offline(row, path);
    } else if (row.deleted == 1 && row.operation == "unlink") {
        result = op_process_unlink(row, path);
    } else if (row.operation == "write" && row.isdir && row.size == 0) {
        result = op_process_mkdir(row, path);
    } else if (row.operation == "write") {
        result = upload_row(row, path, mode);
    } else if (FilesDB::is_move(row.operation)) {
        // The empty source path tells op_process_rename to find the source itself; the row passed
        // as the source's is replaced if a "rename_src" row is found.
        result = op_process_rename(row, path, row, "");
    } else {
        return 0; // stays in progress: never handed out again while the worker runs
    }
    // A stopping worker cancels its transfer: that is no failure of the row.
    note_outcome(path, row, result < 0 && !worker_stopping());
    mark_processed(path);
    return result;
}

// Books the result of one turn. Success forgets the row's back-off; failure sets the time before
// which get_next_ready skips it, and tells the user.
void FilesDB::note_outcome(const std::string& path, const RepoObject& row, bool failed) {
    int64_t pause = 0;
    bool unreachable = false;
    {
        std::lock_guard<std::mutex> lock(in_progress_mutex);
        if (!failed) {
            backoffs.erase(path);
            return;
        }
        Backoff& entry = backoffs[path];
        // Failures are counted for one state of the row: a new dirty time means a new change, and
        // the count starts over.
        if (entry.dirty != row.dirty) entry.failures = 0;
        entry.dirty = row.dirty;
        ++entry.failures;
        // Gives 30, 60, 120, 240 and 480 seconds for the first five failures; the sixth would be
        // 960 and is cut to 900. Limiting the shift to 5 keeps the value from overflowing however
        // long the failures go on.
        pause = kFirstBackoff << std::min(entry.failures - 1, 5);
        pause = std::min(pause, kLongestBackoff);
        entry.until = files_db_now_seconds() + pause;
        // Marks a wait that is due to an outage, so that end_outage can drop it as soon as the
        // store answers.
        entry.unreachable = unreachable = !outage_reason.empty();
    }
    KVLOG("http") << "Could not store " << path << ", trying again in " << pause << " s";
    tell_application("KESTRUNE_BACKGROUND_MESSAGE:" + kestrune::line_safe(path) + " - not stored, trying again in " +
                     std::to_string(pause) + " s");
    // While the store is out of reach, the status names the outage rather
    // than the item.
    const std::string outage = unreachable ? outage_status(pause) : std::string();
    tell_application(!outage.empty() ? outage
                                     : "KESTRUNE_STATUS:Could not store " + kestrune::line_safe(row.name) +
                                           ", trying again in " + std::to_string(pause) + " s");
}

// Returns "" when no outage is noted or there is no connection; note_outcome then shows its
// message about the item instead.
std::string FilesDB::outage_status(int64_t pauseSeconds) {
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(in_progress_mutex);
        reason = outage_reason;
    }
    Connection* conn = connection.load();
    if (reason.empty() || conn == nullptr) return "";
    const std::string server = conn->server_name();
    return "KESTRUNE_STATUS:Cannot reach " + kestrune::line_safe(server.empty() ? "the store" : server) + ": " +
           kestrune::line_safe(reason) + ", trying again in " + std::to_string(pauseSeconds) + " s";
}

// Records the outage and returns true only if the store was not reached; an earlier reason is
// replaced by the latest one.
bool FilesDB::note_unreachable(const ConnectionResult& result) {
    const std::string reason = unreachable_reason(result);
    if (reason.empty()) return false;
    std::lock_guard<std::mutex> lock(in_progress_mutex);
    outage_reason = reason;
    return true;
}

// Called between the attempts of an operation. The back-off is raised first, so that the pause
// named in the status is the one the next attempt will sleep: 1500 ms is shown as 2 s, and 0 as 1
// s.
void FilesDB::pause_after_failure(Connection& conn, const ConnectionResult& result, int attempt) {
    retry_pause(conn, attempt);
    if (!note_unreachable(result)) {
        end_outage(); // an answer, though not the one hoped for
        return;
    }
    const std::string reason = unreachable_reason(result);
    // The pause the next attempt sleeps, in whole seconds, rounded up.
    const int64_t pause = (std::max<int64_t>(conn.current_sleep_ms(), 1) + 999) / 1000;
    KVLOG("http") << "Cannot reach the store: " << reason << ", trying again in " << pause << " s";
    tell_application(outage_status(pause));
}

void FilesDB::note_store_answered(Connection& conn) {
    conn.reset_sleep();
    end_outage();
}

// Runs after every answer of the store, so it returns at once when no outage is noted. Otherwise
// it restores the item's status line and lets the waiting rows go.
void FilesDB::end_outage() {
    std::string status;
    {
        std::lock_guard<std::mutex> lock(in_progress_mutex);
        if (outage_reason.empty()) return;
        outage_reason.clear();
        status = item_status;
        // Rows that waited for the store to come back go now.
        for (auto it = backoffs.begin(); it != backoffs.end();) {
            // Rows that failed for another reason keep their wait, since the store's return does
            // not help them.
            it = it->second.unreachable ? backoffs.erase(it) : std::next(it);
        }
    }
    KVLOG("http") << "The store answers again";
    if (!status.empty()) tell_application(status);
    // The flag has to be up before the mutex is taken and the worker notified, or the worker could
    // look, find nothing and sleep on.
    worker_wake = true;
    {
        std::lock_guard<std::mutex> lock(worker_mutex); // the worker is waiting or about to look
    }
    worker_cv.notify_all();
}

// Reads backoffs without locking, so the caller must hold in_progress_mutex. Returns 0 for a row
// that is not held back.
int64_t FilesDB::backoff_until(const std::string& path, const StoredRow& row) const {
    auto it = backoffs.find(path);
    // A new change of the row is tried at once.
    if (it == backoffs.end() || it->second.dirty != row.dirty) return 0;
    return it->second.until;
}

// Tells whether any change still has to reach the store, including rows that settle or back off.
// The two optional lists receive the refused and the waiting paths.
bool FilesDB::pending_work(std::vector<std::string>* refused, std::vector<std::string>* waiting) {
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
    std::lock_guard<std::mutex> progress_lock(in_progress_mutex);
    bool pending = !in_progress.empty();
    if (waiting != nullptr) {
        for (const auto& entry : in_progress) {
            if (!entry.first.empty()) waiting->push_back(entry.first);
        }
    }
    for (const auto& [path, row] : files_map) {
        if (path.empty()) continue;
        // A refused write is no pending work: nothing sends it again until its row changes, and
        // counting it would keep the state from ever becoming "Up to date".
        if (row.operation() == "write_error") {
            if (refused != nullptr) refused->push_back(path);
            continue;
        }
        // A "rename_src" row goes with its move, which is counted itself.
        const bool waits = row.offline_state == 1 ||
                           (row.dirty > 0 && !row.operation().empty() && row.operation() != "rename_src");
        // Rows in progress were listed above, so they are left out here to appear once.
        if (waits && waiting != nullptr && !in_progress.count(path)) waiting->push_back(path);
        pending = pending || waits;
        // Stops at the first hit only if no list was asked for; a list needs the whole walk.
        if (pending && refused == nullptr && waiting == nullptr) return true;
    }
    return pending;
}

// Picks one row and marks it as in progress under both locks, so no one else can take it. Ripe
// deletions come first, then downloads, large writes and settled changes; a row that depends on a
// move yields to that move. An empty path means that nothing is ready.
std::pair<std::string, RepoObject> FilesDB::get_next_ready() {
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
    std::lock_guard<std::mutex> progress_lock(in_progress_mutex);
    const int64_t now = files_db_now_seconds();
    Connection* conn = connection.load();
    const int64_t unlinkSettle = (conn != nullptr && conn->option("type") == "sftp") ? 1 : 2;
    const uint64_t largeWrite = conn != nullptr ? static_cast<uint64_t>(conn->cache_max_size()) : UINT64_MAX;
    const std::map<std::string, std::string> moves = moves_by_source();

    // The entry made here keeps the row from being handed out again until mark_processed removes
    // it.
    auto handOut = [this](const std::string& path, const RepoObject& row) -> std::pair<std::string, RepoObject> {
        RepoObject copy = row;
        in_progress[path] = copy;
        return {path, std::move(copy)};
    };
    auto available = [&](const std::string& path, const StoredRow& row) {
        return !path.empty() && in_progress.count(path) == 0 && now >= backoff_until(path, row);
    };
    // A cycle of moves (names swapped through a third name): the item at
    // source first moves to a temporary name, a hidden row that the move
    // into its final place then takes as its source.
    auto park = [&](const std::string& source, const std::string& movePath) {
        // Both rows are based on the mover: the hidden one takes the item from source to the
        // parked name, and the mover then goes from the parked name to its own path.
        RepoObject mover = files_map[movePath].unplaced(movePath);
        const std::string parked = source + ".orbisk-moving-" + random_string(6);
        RepoObject hidden = mover;
        hidden.name = name_of(parked);
        hidden.operation = move_from(source);
        hidden.deleted = 1;
        // The local file stays with the mover's row alone; two rows naming one cache file could
        // each lead to its removal.
        hidden.cache_file.clear();
        hidden.cached_size = 0;
        put(parked, hidden, true, "FILES");
        mover.operation = move_from(parked);
        put(movePath, mover, true, "FILES");
        KVLOG("http") << "Moves in a cycle: " << source << " goes to " << parked << " first";
        return parked;
    };
    // Whatever changes a path goes to the store after the move of the item
    // that left it (a backup made by rename, a name taken by another moved
    // item): the move is handed out first. nullopt: the row can go; an empty
    // path: it waits; otherwise the path of the row to hand out instead.
    auto moveFirst = [&](const std::string& path) -> std::optional<std::string> {
        // Follows the chain of moves to its end. With "/a" going to "/b" and "/b" to "/c", a new
        // file at "/a" yields "/c": that move frees "/b", the next frees "/a", and only then can
        // the file go.
        std::string at = path;
        std::set<std::string> seen{path};
        for (;;) {
            auto move = moves.find(at);
            if (move == moves.end()) break;
            const std::string destination = move->second;
            auto row = files_map.find(destination);
            if (row == files_map.end()) break;
            // The move ahead is running or backing off. The row must wait for it, or it would
            // overwrite the object which that move still has to read.
            if (!available(destination, row->second)) return std::string();
            // A destination met twice closes a circle. For "/a" and "/b" swapped, the walk from
            // "/a" goes to "/b" and back to "/a"; parking the item at "/a" under a temporary name
            // breaks it.
            if (!seen.insert(destination).second) {
                at = park(path, moves.at(path));
                break;
            }
            at = destination;
            // A parked item's temporary name holds nothing on the store yet.
            if (row->second.deleted == 1) break;
        }
        if (at == path) return std::nullopt;
        return at;
    };
    // Hands out the row itself, the move it depends on, or nothing when that move cannot go now;
    // the scans below then try their next row.
    auto pick = [&](const std::string& path, const StoredRow& row) -> std::optional<std::pair<std::string, RepoObject>> {
        const auto first = moveFirst(path);
        if (!first) return handOut(path, row.unplaced(path));
        if (first->empty()) return std::nullopt;
        return handOut(*first, files_map[*first].unplaced(*first));
    };
    // Deletions are walked backwards: "/a/b" comes after "/a" in path order, so the contents of a
    // folder go before the folder.
    for (auto it = files_map.rbegin(); it != files_map.rend(); ++it) {
        const StoredRow& row = it->second;
        // With dirty 100 a deletion is ready at 103, or at 102 on sftp, where the settling time is
        // one second shorter.
        if (!(row.dirty > 0 && now > row.dirty + unlinkSettle && row.operation() == "unlink")) continue;
        const std::string path = it->first;
        if (!available(path, row)) continue;
        if (auto chosen = pick(path, row)) return *chosen;
    }
    // Forwards here, so that a new folder comes before what is in it; an item whose folder still
    // has a temporary id is postponed by its operation.
    for (const auto& [key, row] : files_map) {
        const bool offline = row.offline_state == 1;
        // A write whose cached bytes reach the connection's cache limit goes out without settling.
        const bool large =
            row.dirty > 0 && row.operation() == "write" && static_cast<uint64_t>(row.cached_size()) >= largeWrite;
        const bool settled = row.dirty > 0 && now > row.dirty + 2 && !never_handed_out(row.operation());
        if (!offline && !large && !settled) continue;
        const std::string path = key;
        if (!available(path, row)) continue;
        if (auto chosen = pick(path, row)) return *chosen;
    }
    return {"", RepoObject()};
}

// Maps the source of each pending move to its destination, for the question "who still has to
// leave this path?". Walks files_map without locking, so the caller holds files_mutex.
std::map<std::string, std::string> FilesDB::moves_by_source() {
    std::map<std::string, std::string> moves;
    for (const auto& [path, row] : files_map) {
        if (path.empty() || row.dirty <= 0 || !FilesDB::is_move(row.operation())) continue;
        const std::string source = move_source_path(row.unplaced(path.str()));
        if (!source.empty()) moves[source] = path;
    }
    return moves;
}

// Writes the rows with unsent changes through put once more, refused ones included, since their
// dirty time of -1 is not 0.
void FilesDB::write_pending_rows() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    // The rows are copied out first because put changes files_map, which must not happen while it
    // is being walked.
    std::vector<std::pair<std::string, RepoObject>> rows;
    for (const auto& [path, row] : files_map) {
        if (row.dirty != 0 && path != "/") rows.emplace_back(path, row.unplaced(path.str()));
    }
    // The savepoint makes one transaction of all the writes instead of a commit for each row.
    exec("SAVEPOINT pending_rows");
    for (const auto& [path, row] : rows) put(path, row, true, "FILES");
    exec("RELEASE pending_rows");
}

// Serves the "items remaining" messages. It looks neither at back-offs nor at rows in progress, so
// it can be higher than the number of rows ready to be handed out.
int FilesDB::get_next_ready_count() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    const int64_t now = files_db_now_seconds();
    int count = 0;
    for (const auto& [path, row] : files_map) {
        if (path.empty()) continue;
        if (row.offline_state == 1 || (row.dirty > 0 && now > row.dirty + 2)) ++count;
    }
    return count;
}

// Counts every row with a change or a download request, settled or not, and refused writes too.
int FilesDB::queue_depth() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    int count = 0;
    for (const auto& [path, row] : files_map) {
        if (path.empty()) continue;
        if (row.offline_state == 1 || row.dirty != 0) ++count;
    }
    return count;
}

// Idle means that nothing is being sent and nothing will be: settling rows still count as work,
// while refused writes and the source rows of moves do not.
bool FilesDB::queue_idle() {
    {
        std::lock_guard<std::mutex> lock(in_progress_mutex);
        if (!in_progress.empty()) return false;
    }
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    for (const auto& [path, row] : files_map) {
        if (path.empty()) continue;
        if (row.offline_state == 1 || (row.dirty > 0 && !never_handed_out(row.operation()))) return false;
    }
    return true;
}

// Does nothing for a path that is not in progress, so a second call is harmless. The notification
// wakes store_one_now, which waits for the worker's turn with a row to end.
void FilesDB::mark_processed(const std::string& path) {
    std::lock_guard<std::mutex> lock(in_progress_mutex);
    auto it = in_progress.find(path);
    if (it == in_progress.end()) return;
    if (!path.empty()) send_progress("progressProcessed", nlohmann::json{{"path", path}});
    in_progress.erase(it);
    processed_cv.notify_all();
}

std::pair<std::string, RepoObject> FilesDB::get_rename_src(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    for (const auto& [path, row] : files_map) {
        if (!path.empty() && row.id_is(id) && row.operation() == "rename_src") {
            const std::string at = path;
            return {at, row.unplaced(at)};
        }
    }
    return {"", RepoObject()};
}

std::string FilesDB::move_from(const std::string& srcPath) { return std::string(kMoveFrom) + "|" + srcPath; }

// A move names its source in one of two ways: "rename_from|/a" carries it after the prefix of 12
// characters, and a plain "rename" is matched by id with its "rename_src" row. "" means that no
// source is known.
std::string FilesDB::move_source_path(const RepoObject& row) {
    const size_t prefix = std::char_traits<char>::length(kMoveFrom) + 1; // and one separator
    if (row.operation.rfind(kMoveFrom, 0) == 0 && row.operation.size() > prefix) return row.operation.substr(prefix);
    if (row.operation == "rename") return get_rename_src(row.id).first;
    return "";
}

// Stricter than move_source_path: the source counts only while its "rename_src" row still stands
// there, not when a new item has taken the path.
std::pair<std::string, RepoObject> FilesDB::move_source(const RepoObject& row) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    const std::string source = move_source_path(row);
    if (source.empty()) return {"", RepoObject()};
    auto stored = get(source, "FILES");
    if (!stored.first || stored.second.operation != "rename_src") return {"", RepoObject()};
    return {source, stored.second};
}

// Called when a new item is about to replace the "rename_src" row at path. Moves that find their
// source by the id in that row get the path written into their operation, which no longer depends
// on the row.
void FilesDB::pin_moves_from(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto stored = get(path, "FILES");
    if (!stored.first || stored.second.operation != "rename_src") return;
    std::vector<std::pair<std::string, RepoObject>> pinned;
    for (const auto& [at, row] : files_map) {
        if (row.operation() == "rename" && row.id_is(stored.second.id)) pinned.emplace_back(at.str(), row.unplaced(at.str()));
    }
    for (auto& [at, row] : pinned) {
        row.operation = move_from(path);
        put(at, row, true, "FILES");
    }
}

// Ends a move that cannot be carried out and has no local bytes to send instead. Normally the row
// just goes; if the move was to replace an object of the store, that object is still there under
// the destination and has to be deleted.
void FilesDB::give_up_move(const std::string& path, const RepoObject& row) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    if ((row.permissions & kReplacesStored) == 0 || row.isdir == 1) {
        erase(path, "FILES");
        return;
    }
    RepoObject gone = row;
    // The row's own id belongs to the moved item, so the path stands in as the id of the replaced
    // object.
    gone.id = path;
    gone.etag.clear();
    gone.operation.clear();
    gone.permissions &= ~kReplacesStored;
    gone.cache_file.clear(); // the bytes went with the move
    gone.cached_size = 0;
    put(path, gone, true, "FILES");
    unlink(path, gone);
}

// Accepts both spellings of a move. "rename_src" is not one of them: it marks the place that a
// move leaves.
bool FilesDB::is_move(std::string_view operation) {
    return operation == "rename" || operation.rfind(kMoveFrom, 0) == 0;
}

// Used when a moved item is to disappear while the store still has it at its old path. What
// happens depends on what stands at that path now: the source row, nothing, a new file, or another
// move's destination.
void FilesDB::give_up_move_source(const RepoObject& move) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    const std::string origin = move_source_path(move);
    if (origin.empty()) return;
    auto at = get(origin, "FILES");
    if (at.first && at.second.operation == "rename_src") {
        unlink(origin, at.second);
        return;
    }
    if (move.isdir == 1) return;
    // A row is made up from the move's data, with its id but without local bytes, so that unlink
    // has something to queue the deletion on.
    if (!at.first) { // a new item took the path and went again
        RepoObject gone = move;
        gone.name = name_of(origin);
        gone.operation.clear();
        gone.permissions &= ~kReplacesStored;
        gone.cache_file.clear();
        gone.cached_size = 0;
        gone.etag.clear();
        put(origin, gone, true, "FILES");
        unlink(origin, gone);
        return;
    }
    RepoObject row = at.second;
    Connection* conn = connection.load();
    // A new file waits to be sent to the old path. With the moved item's id its upload replaces
    // the old object, so no separate deletion is needed.
    if (row.operation == "write" && isTempID(row.id)) {
        row.id = move.id;
        row.etag.clear();
        put(origin, row, true, "FILES");
    } else if (is_move(row.operation) && conn != nullptr && !conn->is_id_based()) {
        // The pending move into this path will overwrite the old object; the flag records this in
        // case that move is given up later.
        row.permissions |= kReplacesStored;
        put(origin, row, true, "FILES");
    }
}

// Changes only the caller's row, which the caller then stores. With the flag, the upload goes over
// the object at this path, addressed by the path; without it, a temporary id makes it a new item.
void FilesDB::upload_in_place_of_move(const std::string& path, RepoObject& row) {
    if ((row.permissions & kReplacesStored) != 0) {
        row.id = path;
        row.etag.clear(); // the replaced object's tag is not known
    } else {
        row.id = std::string(kTempIdMarker) + random_string(10);
    }
    row.permissions &= ~kReplacesStored;
}

// Tells which object of the store lies under a path, or nullopt if there is none to care about. A
// move's own id names the object at its source, so only a replaced object counts for it, by path.
std::optional<std::string> FilesDB::stored_id_under(const std::string& path, const RepoObject& row) {
    if (row.isdir == 1 || row.operation == "rename_src") return std::nullopt; // its own move takes it away
    if (FilesDB::is_move(row.operation)) {
        if ((row.permissions & kReplacesStored) == 0) return std::nullopt;
        return path;
    }
    if (isTempID(row.id)) return std::nullopt;
    return row.id;
}

// ---------------------------------------------------------------- helpers

FilesDB::ParentRef FilesDB::parent_ref(const std::string& path) {
    // A missing folder row and the root both end up with the root's id; found is what tells them
    // apart.
    ParentRef parent;
    parent.path = dirname_from_path(path);
    auto stored = get(parent.path, "FILES");
    parent.found = stored.first;
    parent.id = stored.first ? stored.second.id : std::string();
    Connection* conn = connection.load();
    if (parent.id.empty() && conn != nullptr) parent.id = conn->root_object_id();
    return parent;
}

// Applies a change to the row as it is now, not to the worker's copy, and only while it is still a
// pending write. If the item was deleted, moved or finished in the meantime, the change is
// dropped.
void FilesDB::change_pending_write(const std::string& path, const std::function<void(RepoObject&)>& change) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto current = get(path, "FILES");
    if (!current.first || current.second.operation != "write") return;
    RepoObject row = current.second;
    change(row);
    put(path, row, true, "FILES");
}

// Used while the parent folder has no id from the store yet. At second 200 dirty becomes 201, so
// the row is ready again at 204; the 0 returned keeps note_outcome from treating it as a failure.
int FilesDB::postpone(const std::string& path) {
    change_pending_write(path, [](RepoObject& row) { row.dirty = files_db_now_seconds() + 1; });
    return 0;
}

void FilesDB::write_id_attribute(const RepoObject& row, const std::string& id) {
    const std::string file = local_cache_path(row.cache_file);
    if (!file.empty()) setxattr_at_path(file.c_str(), kIdAttribute, id);
}

// The store no longer knows the folder. A folder that has a row is queued as new under a temporary
// id, and later turns of its contents are postponed until it is made.
void FilesDB::recreate_parent(const ParentRef& parent) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto stored = get(parent.path, "FILES");
    if (stored.first) {
        RepoObject row = stored.second;
        row.id = std::string(kTempIdMarker) + random_string(10);
        row.operation = "write";
        row.dirty = files_db_now_seconds();
        put(parent.path, row, true, "FILES");
        return;
    }
    // No row is left either, so create_fd makes the folder anew; the reference it returns is not
    // needed and is given back at once.
    if (create_fd(parent.path, 1) >= 0) release_data(parent.path);
}

// The store already has an item of this name: its id is taken over, both in the database and in
// the caller's row. An upload that tries again then addresses that item instead of making a second
// one.
bool FilesDB::adopt_existing(RepoObject& row, const ParentRef& parent) {
    Connection* conn = connection.load();
    if (conn == nullptr) return false;
    std::vector<RepoObject> listing;
    if (!conn->listdir(parent.path, parent.id, listing).success()) return false;
    for (const RepoObject& entry : listing) {
        if (entry.name != row.name) continue;
        // Has to come before row.id is changed, because the old id tells which entries to update.
        update_temp_id(row.id, entry.id, row, "FILES");
        row.id = entry.id;
        write_id_attribute(row, entry.id);
        return true;
    }
    return false;
}

// With the day D and attempt 1, "/a/r.txt" becomes "/a/r.txt (conflicted copy D (1)).txt"; the
// extension is repeated at the end so that programs still know the type of the copy.
std::string FilesDB::conflicted_copy_path(const std::string& path, const std::string& day, int attempt) {
    std::string stamp = "conflicted copy " + day;
    if (attempt > 0) stamp += " (" + std::to_string(attempt) + ")";
    const std::string name = name_of(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return path + " (" + stamp + ")";
    return path + " (" + stamp + ")." + name.substr(dot + 1);
}

// Moves the store's version to a free name before the upload would write over it. Returns false if
// that did not work, and the upload must then not go ahead.
bool FilesDB::keep_conflicted_copy(const std::string& path, const RepoObject& row, const ParentRef& parent) {
    Connection* conn = connection.load();
    if (conn == nullptr) return false;
    char day[16] = {};
    const std::time_t now = std::chrono::system_clock::to_time_t(orbisk::clock().wall_now());
    struct tm local {};
    ::localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    std::string aside;
    {
        std::lock_guard<std::recursive_mutex> lock(files_mutex);
        // Checks names only against the rows known here, up to 50 of them, with a count in the
        // name from the second on.
        for (int attempt = 0; attempt < 50 && aside.empty(); ++attempt) {
            const std::string candidate = conflicted_copy_path(path, day, attempt);
            if (files_map.count(candidate) == 0) aside = candidate;
        }
    }
    if (aside.empty()) return false;
    conn->sleep_for_rate();
    const ConnectionResult moved = conn->rename(path, row.id, parent.id, aside, parent.id, false);
    // Gone already (deleted or moved by that client): nothing to keep.
    if (!moved.success() && moved.error_code() != kResultNotFound) {
        KVLOG("http") << "Could not keep the store's version of " << path << " as " << aside;
        return false;
    }
    if (moved.success()) {
        KVLOG("http") << "Kept the store's version of " << path << " as " << aside;
        tell_application("KESTRUNE_BACKGROUND_MESSAGE:" + kestrune::line_safe(path) +
                         " - changed on the store too, its version kept as " + kestrune::line_safe(name_of(aside)));
    }
    // Without the mark the next attempt at this upload does not set a second copy aside. It is
    // cleared only if it is still there, so an etag that was stored meanwhile stays.
    change_pending_write(path, [](RepoObject& pending) {
        if (pending.etag == kConflictMark) pending.etag.clear();
    });
    return true;
}

// A dirty time of -1 takes the row out of every check for dirty > 0, so the worker leaves it
// alone, while it still differs from 0 and stays recognisable as unsent.
void FilesDB::mark_write_error(const std::string& path) {
    change_pending_write(path, [](RepoObject& row) {
        row.dirty = -1;
        row.operation = "write_error";
    });
}

// ---------------------------------------------------------------- operations

int FilesDB::op_process_unlink(RepoObject row, std::string path) {
    Connection* conn = connection.load();
    if (conn == nullptr) return -1;
    // Such a store finds an object by its id alone, so without one there is nothing to ask for.
    if (row.id.empty() && conn->is_id_based()) return -1;
    if (isTempID(row.id)) { // never reached the store
        conn->reset_sleep();
        erase(path, "FILES");
        return 0;
    }
    for (int attempt = 0; attempt < kUnlinkAttempts; ++attempt) {
        conn->sleep_for_rate();
        const ConnectionResult result =
            conn->unlink(twin_names::store_path(path, row.permissions), row.id, row.isdir != 0);
        // Gone from the store, now or earlier: the deletion is done.
        if (result.success() || result.error_code() == kResultNotFound) {
            note_store_answered(*conn);
            erase(path, "FILES");
            return 0;
        }
        // Only a failure that a later attempt may cure is tried again; the
        // row stays pending for every other answer.
        if (!transient_failure(result.error_code())) return -1;
        pause_after_failure(*conn, result, attempt);
    }
    return -1;
}

// Returns 0 when the folder is made, adopted or postponed, and a negative code otherwise, which
// create_fd passes on to its caller for an immediate creation.
int FilesDB::op_process_mkdir(RepoObject row, std::string path) {
    Connection* conn = connection.load();
    if (conn == nullptr) return -EIO;
    const ParentRef parent = parent_ref(path);
    if (isTempID(parent.id)) return postpone(path);
    for (int attempt = 0; attempt < kMkdirAttempts; ++attempt) {
        conn->sleep_for_rate();
        bool cancel = false;
        // The flag lives for one attempt only and is unregistered right after the call, before it
        // goes out of scope.
        insert_active_request(row.cache_file, &cancel);
        const ConnectionResult result =
            conn->mkdir(row.name, conn->is_id_based() ? parent.id : parent.path, row.mtime);
        remove_active_request(row.cache_file);
        if (result.success()) {
            note_store_answered(*conn);
            const std::string newId = result.ro().id;
            // Held over all the updates, so that nobody sees the new id in one place and the old
            // one in another; the functions called here lock it again, which a recursive mutex
            // allows.
            std::lock_guard<std::recursive_mutex> lock(files_mutex);
            update_temp_id(row.id, newId, row, "FILES");
            write_id_attribute(row, newId);
            change_pending_write(path, [&](RepoObject& stored) {
                if (stored.id == row.id) stored.id = newId;
                stored.dirty = 0;
                stored.operation.clear();
            });
            return 0;
        }
        const auto code = result.error_code();
        // A folder of that name exists already, which is what was wanted: with its id taken over,
        // the row is as good as created.
        if (code == kResultConflict && adopt_existing(row, parent)) {
            change_pending_write(path, [](RepoObject& stored) {
                stored.dirty = 0;
                stored.operation.clear();
            });
            return 0;
        }
        if (code == kResultNotFound) {
            recreate_parent(parent);
        } else if (code == kResultForbidden) {
            return -13;
        } else if (result.should_retry()) {
            pause_after_failure(*conn, result, attempt);
        } else {
            mark_write_error(path);
        }
        KVLOG("http") << "mkdir erro error" << path;
    }
    // The folder could not be made: the caller hears of it.
    return -EIO;
}

int FilesDB::op_process_upload(RepoObject row, std::string path) { return upload_row(row, path, UploadMode()); }

// A result of 0 does not mean stored: postponed, cancelled, refused and broken-off streams return
// it too, because their rows have been dealt with. -1 means that the row stays pending and should
// back off.
int FilesDB::upload_row(RepoObject row, const std::string& path, const UploadMode& mode) {
    Connection* conn = connection.load();
    if (conn == nullptr) return -1;
    const ParentRef parent = parent_ref(path);
    if (isTempID(parent.id)) return postpone(path);
    // The listing found that the store's version had changed as well. That version is set aside
    // first, and if this fails nothing is sent, so it is not overwritten.
    if (row.etag == kConflictMark && !isTempID(row.id) && !conn->is_id_based() &&
        !keep_conflicted_copy(path, row, parent)) {
        return -1;
    }
    send_icon(path, 3);
    for (int attempt = 0; attempt < mode.attempts; ++attempt) {
        conn->sleep_for_rate();
        bool cancel = false;
        insert_active_request(row.cache_file, &cancel);
        const int d = open_fd(path, false, false, false);
        // A symbolic link opens with 0 and is not registered by descriptor, so its handle is
        // looked up by path.
        std::shared_ptr<CacheFD> handle = d > 0 ? cache_fd_from_fh(static_cast<uint64_t>(d)) : cache_fd_from_path(path);
        if (!handle || d < 0) {
            KVLOG("http") << "file doesn't exist for upload";
            remove_active_request(row.cache_file);
            return -1;
        }
        // A file that its writer still has open and that outgrew the cache
        // streams the rest of its bytes as they are written.
        bool streaming = false;
        // The upload holds one reference itself, so a count above 1 means that someone else has
        // the file open.
        if (mode.may_stream &&
            static_cast<uint64_t>(row.cached_size) > static_cast<uint64_t>(conn->cache_max_filesize()) &&
            handle->refcount() > 1) {
            handle->initiate_streaming();
            streaming = true;
            std::lock_guard<std::recursive_mutex> lock(files_mutex);
            auto current = get(path, "FILES");
            if (current.first) {
                // The new operation keeps the worker from taking the row for a second upload while
                // the stream runs.
                RepoObject stored = current.second;
                stored.operation = "write_streaming";
                put(path, stored, true, "FILES");
            }
        }
        handle->set_size(static_cast<size_t>(row.cached_size));
        handle->set_mtime(row.mtime);
        handle->set_uploading(0);
        handle->set_upload_position(0);
        const ConnectionResult result =
            conn->upload(twin_names::store_path(path, row.permissions), row.id, parent.id, handle, &cancel);
        // Read after the upload to see whether the row changed while it was being sent.
        const auto afterRow = get_repo_object(path);
        release_data(path);
        remove_active_request(row.cache_file);

        if (result.success()) {
            note_store_answered(*conn);
            // A store that returns no id keeps the one the row had.
            const std::string newId = result.ro().id.empty() ? row.id : result.ro().id;
            const std::string oldId = row.id;
            std::lock_guard<std::recursive_mutex> lock(files_mutex);
            update_temp_id(oldId, newId, row, "FILES");
            row.id = newId;
            write_id_attribute(row, newId);
            // The row is read again: if it was deleted or moved meanwhile, only the ids are
            // updated and the new operation stays.
            auto current = get(path, "FILES");
            if (current.first &&
                (current.second.operation == "write" || current.second.operation == "write_streaming")) {
                RepoObject stored = current.second;
                if (stored.id == oldId) stored.id = newId;
                // The store now holds these bytes: its tag for them, or none
                // until the next listing tells it.
                stored.etag = result.ro().etag;
                // The same dirty time as at the start means that the sent bytes are current. If
                // the copy was sent with 101 and the row now has 105, it stays a pending write.
                if (afterRow.first && afterRow.second.dirty == row.dirty && !handle->is_error()) {
                    stored.dirty = 0;
                    stored.operation.clear();
                } else {
                    // Changed during the upload, or the stream fell back: send it again.
                    stored.operation = "write";
                    if (stored.dirty <= 0) stored.dirty = files_db_now_seconds();
                }
                put(path, stored, true, "FILES");
            }
            send_icon(path, 1);
            return 0;
        }
        // Not every failure is retried here. A stream falls back to a plain write, a refusal for
        // good becomes a write error, a missing parent or a name conflict is repaired, and the
        // rest pause before the next attempt.
        const auto code = result.error_code();
        if (streaming) {
            // The cache file holds the bytes: a pending write sends them again.
            std::lock_guard<std::recursive_mutex> lock(files_mutex);
            auto current = get(path, "FILES");
            if (current.first) {
                RepoObject stored = current.second;
                stored.operation = "write";
                stored.dirty = files_db_now_seconds();
                put(path, stored, true, "FILES");
            }
            return 0;
        }
        // Cancelled, or ended by a stopping worker: the row stays pending.
        if (code == kResultCancelled || worker_stopping()) return 0;
        if (code == kResultForbidden || code == kResultLocked) {
            // Trying again would get the same answer, so the row leaves the queue until it
            // changes, and the user is told.
            mark_write_error(path);
            tell_application("KESTRUNE_BACKGROUND_MESSAGE:" + kestrune::line_safe(path) +
                             (code == kResultLocked ? " - locked" : ""));
            return 0;
        }
        if (code == kResultConflict) {
            // On success row.id is now that of the existing item, and the next attempt uploads
            // over it.
            adopt_existing(row, parent);
        } else if (code == kResultNotFound) {
            recreate_parent(parent);
        } else if (mode.stop_on_refusal && !transient_failure(code)) {
            KVLOG("http") << "Uploading error" << path << ": refused";
            return -1;
        } else {
            pause_after_failure(*conn, result, attempt);
        }
        KVLOG("http") << "Uploading error" << path;
    }
    return -1;
}

// Sends one item while the caller waits. For "/a/b/c.txt" the list becomes "/a/b", "/a"; walked
// backwards it sends "/a", then "/a/b", and the file last. The first failure ends it.
int FilesDB::store_now(const std::string& path, int depth) {
    // A file reaches the store after the folders it is in: new folders above
    // it first, the top one first.
    std::vector<std::string> folders;
    for (std::string at = path;;) {
        // The root has nothing to create; the comparison with at ends the walk for a path that is
        // its own parent.
        std::string up = dirname_from_path(at);
        if (up == at || up == "/" || up.empty()) break;
        folders.push_back(up);
        at = std::move(up);
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (const int rc = store_one_now(*it, depth); rc != 0) return rc;
    }
    return store_one_now(path, depth);
}

int FilesDB::store_one_now(const std::string& path, int depth) {
    // Whatever takes the place of an item moved away goes to the store after
    // that move, as the worker orders them: the move's copy must read the
    // old object, not the new one.
    if (depth < kMoveChainLimit) {
        std::string destination;
        {
            std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
            const auto moves = moves_by_source();
            if (auto move = moves.find(path); move != moves.end()) destination = move->second;
        }
        // Called without files_mutex, since it talks to the store. The depth grows with every move
        // followed, so moves that form a circle end at kMoveChainLimit instead of recursing for
        // ever.
        if (!destination.empty() && destination != path) {
            if (const int rc = store_now(destination, depth + 1); rc != 0) return rc;
        }
    }
    // A change made while the row was being sent leaves it pending again:
    // it goes once more, a few times at most.
    constexpr int kRounds = 4;
    const UploadMode waited{3, false, true};
    // round goes up only when the row has been claimed, so waiting for the worker does not use up
    // a round.
    for (int round = 0; round < kRounds;) {
        {
            // The worker's turn with the row ends first.
            std::unique_lock<std::mutex> lock(in_progress_mutex);
            // The wait is cut into seconds so that a stop is noticed even if the worker's turn
            // with the row does not end.
            orbisk::clock().wait_until(lock, processed_cv, orbisk::clock().now() + 1s,
                                       [&] { return in_progress.count(path) == 0; });
        }
        if (worker_stopping()) return -EIO;
        RepoObject row;
        {
            std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
            std::lock_guard<std::mutex> progress_lock(in_progress_mutex);
            // Checked again under both locks, because the worker may have taken the row between
            // the wait and this point.
            if (in_progress.count(path) != 0) continue;
            auto stored = files_map.find(path);
            if (stored == files_map.end()) return 0;
            const std::string operation(stored->second.operation());
            if (operation == "write_error") return -EIO;
            // A removal or a move's source: nothing of it is to be stored.
            if (stored->second.dirty <= 0 || never_handed_out(operation) || operation == "unlink") return 0;
            row = stored->second.unplaced(path);
            // The same mark that get_next_ready sets: the worker now skips the row, and
            // process_ready_row removes the mark.
            in_progress[path] = row;
        }
        ++round;
        if (process_ready_row(path, row, waited) < 0) return -EIO;
    }
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
    auto stored = files_map.find(path);
    // After the last round the row may be dirty again from a newer change; the caller is told of a
    // failure, as the current content is not stored.
    return stored == files_map.end() || stored->second.dirty <= 0 ? 0 : -EIO;
}

// offline_state goes from 1 (requested) to 2 (complete), or to 0 if the store no longer has the
// file. Every path returns 0: a download that broke off keeps state 1 and is handed out again
// without a back-off.
int FilesDB::op_process_download_offline(RepoObject row, std::string path) {
    Connection* conn = connection.load();
    if (conn == nullptr) return 0;
    // A file shown under its marked name reads its object.
    const std::string remotePath = twin_names::store_path(path, row.permissions);
    if (row.isdir) {
        for (int attempt = 0; attempt < kOfflineListAttempts; ++attempt) {
            conn->sleep_for_rate();
            send_icon(path, 3);
            std::vector<RepoObject> items;
            const ConnectionResult result = conn->listdir(remotePath, row.id, items);
            if (result.success()) {
                note_store_answered(*conn);
                // The items become requests of their own, so a whole tree is fetched through the
                // queue, one level at a time.
                for (RepoObject& item : items) item.offline_state = 1;
                // The items are stored before the folder is marked complete; if the work ends in
                // between, the folder is still requested and gets listed again.
                update_dir(path, std::move(items));
                std::lock_guard<std::recursive_mutex> lock(files_mutex);
                auto current = get(path, "FILES");
                RepoObject stored = current.first ? current.second : row;
                stored.offline_state = 2;
                put(path, stored, true, "FILES");
                send_icon(path, 1);
                return 0;
            }
            pause_after_failure(*conn, result, attempt);
        }
        return 0;
    }
    // Nothing to fetch, so the row is completed without a cache file being made.
    if (row.size == 0) {
        std::lock_guard<std::recursive_mutex> lock(files_mutex);
        auto current = get(path, "FILES");
        RepoObject stored = current.first ? current.second : row;
        stored.cached_size = 0;
        stored.offline_state = 2;
        send_icon(path, 1);
        put(path, stored, true, "FILES");
        return 0;
    }
    // May give the row a cache file name and store it, which is why the row is read again below.
    const int d = open_fd(path, true, false, false);
    auto current = get(path, "FILES");
    if (!current.first) {
        if (d >= 0) release_data(path);
        return 0;
    }
    row = current.second;
    std::shared_ptr<CacheFD> handle = d > 0 ? cache_fd_from_fh(static_cast<uint64_t>(d)) : nullptr;
    if (!handle) {
        if (d >= 0) release_data(path);
        return 0;
    }
    // Completes the row in its latest state and gives back the reference taken by open_fd; -1
    // leaves the cached size as it is.
    auto finish = [&](int64_t cachedSize) {
        std::lock_guard<std::recursive_mutex> lock(files_mutex);
        auto latest = get(path, "FILES");
        RepoObject stored = latest.first ? latest.second : row;
        if (cachedSize >= 0) stored.cached_size = cachedSize;
        stored.offline_state = 2;
        send_icon(path, 1);
        put(path, stored, true, "FILES");
        release_data(path);
        return 0;
    };
    send_icon(path, 3);
    if (row.cache_file.size() > 20) return finish(-1); // a local file, already complete
    std::vector<char> buffer(static_cast<size_t>(kOfflineBlock));
    int64_t offset = 0;
    int failures = 0;
    while (offset < row.size) {
        const int64_t n = std::min<int64_t>(kOfflineBlock, row.size - offset);
        int received = 0;
        conn->sleep_for_rate();
        const ConnectionResult result = conn->download(remotePath, row.id, buffer.data(), offset, n, row.size, &received);
        if (result.success()) {
            note_store_answered(*conn);
            // Only failures in a row count; one good block clears them.
            failures = 0;
            if (received < 0) {
                release_data(path);
                return 0;
            }
            {
                // Held for the write alone and not for the download, so others who use the file do
                // not wait for the network.
                ContentGuard content(*this, handle->cache_file());
                handle->write_data(buffer.data(), static_cast<size_t>(received), offset);
            }
            offset += received;
            if (received == 0) break; // the store has no more bytes to give
            continue;
        }
        if (result.error_code() == kResultNotFound) {
            std::lock_guard<std::recursive_mutex> lock(files_mutex);
            auto latest = get(path, "FILES");
            if (latest.first) {
                RepoObject stored = latest.second;
                // The file is gone from the store, so the request is withdrawn; left at 1 it would
                // be handed out again and again.
                stored.offline_state = 0;
                put(path, stored, true, "FILES");
            }
            release_data(path);
            return 0;
        }
        // The first eight failures in a row each lead to a pause, the ninth ends the turn.
        if (failures >= kOfflineBlockAttempts) break; // stays requested
        pause_after_failure(*conn, result, failures);
        ++failures;
    }
    // Only the full length counts as complete. After an early end of the data the row stays
    // requested.
    if (offset == row.size) return finish(row.size);
    release_data(path);
    return 0;
}

// Carries a move to the store and then settles both rows, the one at the new path and what is left
// at the old one. Called by the worker with an empty srcPath, or with the source given for an
// immediate move.
int FilesDB::op_process_rename(RepoObject row, std::string path, RepoObject srcRow, std::string srcPath) {
    Connection* conn = connection.load();
    if (conn == nullptr) return -1;
    const std::string destinationFolder = dirname_from_path(path);
    std::string destinationParent;
    {
        auto folder = get(destinationFolder, "FILES");
        if (folder.first) destinationParent = folder.second.id.empty() ? conn->root_object_id() : folder.second.id;
    }
    // The source: given by the caller (an immediate move), carried in the
    // operation, or found through the "rename_src" row of the item's id.
    if (srcPath.empty()) {
        srcPath = move_source_path(row);
        auto left = get(srcPath, "FILES");
        // The source row has the item's permissions from before the move, which decide under which
        // name the store has it.
        if (!srcPath.empty() && left.first && left.second.operation == "rename_src") srcRow = left.second;
    }
    // Without a known source there is nothing to move, so the row simply becomes clean.
    if (srcPath.empty()) {
        row.dirty = 0;
        row.operation.clear();
        row.permissions &= ~kReplacesStored;
        put(path, row, true, "FILES");
        return 0;
    }
    // The "rename_src" row still standing at the source path, if any (a new
    // item may have taken that path since).
    auto leftAtSource = [&]() -> std::pair<bool, RepoObject> {
        auto left = get(srcPath, "FILES");
        if (left.first && left.second.operation == "rename_src") return left;
        return {false, RepoObject()};
    };
    std::string sourceParent;
    {
        auto folder = get(dirname_from_path(srcPath), "FILES");
        sourceParent = (folder.first && !folder.second.id.empty()) ? folder.second.id : conn->root_object_id();
    }
    const std::string type = conn->option("type");
    const bool immediate = options["syncRename"] == "true";
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        conn->sleep_for_rate();
        const ConnectionResult result =
            conn->rename(twin_names::store_path(srcPath, srcRow.permissions), srcRow.id, sourceParent,
                         twin_names::store_path(path, row.permissions), destinationParent, row.isdir != 0);
        const auto code = result.error_code();
        std::lock_guard<std::recursive_mutex> lock(files_mutex);
        if (result.success()) {
            note_store_answered(*conn);
            // The content still waits for its upload when it was changed
            // before or during the move.
            auto current = get(path, "FILES");
            // A write pending at the destination must survive the move, so its dirty time and
            // operation are left for the upload that follows.
            const bool pendingWrite = current.first && current.second.dirty > 0 && current.second.operation == "write";
            row = current.first ? current.second : row;
            if (row.deleted == 1) {
                // An item parked under a temporary name: its row now stands
                // for the source of the move into its final place.
                row.operation = "rename_src";
                row.dirty = files_db_now_seconds();
            } else if (!pendingWrite) {
                row.dirty = 0;
                row.operation.clear();
            }
            row.permissions &= ~kReplacesStored; // the object it replaced is overwritten
            // An immediate move (syncRename) left the source row as it was.
            if (immediate || leftAtSource().first) erase(srcPath, "FILES");
            put(path, row, true, "FILES");
            return 0;
        }
        if (code == kResultNotFound || code == kResultConflict) {
            auto left = leftAtSource();
            if (left.first) { // the move is undone here; what it was to replace stays
                row.dirty = 0;
                row.operation.clear();
                row.deleted = 0;
                row.permissions &= ~kReplacesStored;
                // For a move from "/a" to "/b", the row at "/b" is erased and goes back to "/a"
                // under its old name, clean, so that both sides agree again.
                row.name = name_of(srcPath);
                erase(path, "FILES");
                put(srcPath, row, true, "FILES");
                return 0;
            }
            if (code == kResultNotFound && !immediate) {
                // The item is gone from the source and a new item took its
                // old path here: what is kept locally is sent as a new file,
                // and without local bytes nothing is left to move.
                auto current = get(path, "FILES");
                RepoObject stored = current.first ? current.second : row;
                const std::string file = local_cache_path(stored.cache_file);
                struct stat st {};
                // Local bytes may replace the lost object only if they are all there, so the
                // cached size and the file on disk are both held against the item's size.
                const bool complete = !file.empty() && ::stat(file.c_str(), &st) == 0 && stored.isdir == 0 &&
                                      stored.cached_size >= stored.size && st.st_size >= stored.size;
                KVLOG("http") << "Move source " << srcPath << " is gone; " << (complete ? "uploading " : "dropping ")
                              << path;
                if (complete) {
                    stored.operation = "write";
                    // The row's id named the object that is gone, so it is replaced before the
                    // write is queued.
                    upload_in_place_of_move(path, stored);
                    stored.dirty = files_db_now_seconds();
                    put(path, stored, true, "FILES");
                } else {
                    give_up_move(path, stored);
                }
                return 0;
            }
        }
        if (type != "s3" && type != "sftp") {
            pause_after_failure(*conn, result, attempt);
        } else {
            // No pause between these attempts: an outage is named when the
            // move is put off.
            note_unreachable(result);
            // The last of the three attempts moves dirty from, say, 101 to 131, so the move is
            // ready again at 134. The back-off that note_outcome records is for 101 and no longer
            // matches, so this delay is the one that counts.
            if (attempt == 2) {
                auto current = get(path, "FILES");
                RepoObject stored = current.first ? current.second : row;
                stored.dirty += kRenameRetryDelay;
                put(path, stored, true, "FILES");
            }
        }
    }
    // The row keeps its move operation, so the worker tries it again later.
    return -1;
}
