// FilesDB listing reconciliation (update_dir, process_changes) and the older
// per-row operations of the local-first file layer: insert, update, unlink,
// poll stamps, subtree states, pending renames, dirty rows, folder names,
// the full table; and RepoObject::description.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <functional>

#include "cache/files_db.h"
#include "cache/files_db_sql.h"
#include "core/logging.h"
#include "core/utils.h"

using files_db_detail::bind_prefix_range;
using files_db_detail::bind_row_columns;
using files_db_detail::is_safe_name;
using files_db_detail::low32;
using files_db_detail::prefix_range_clause;
using files_db_detail::sql_for;
using files_db_detail::starts_with;

namespace {

constexpr int64_t kReadOnly = 292;   // 0444
constexpr int64_t kLockedBy = 365;   // 0555: another item of the folder is a lock file on it
constexpr int64_t kDefaultMode = 493; // 0755

// Works for a bare name too: without a slash rfind gives npos, npos + 1 wraps to 0, and the whole
// string is compared.
bool is_ds_store(const std::string& path) { return path.substr(path.rfind('/') + 1) == ".DS_Store"; }

// A bare "~$" passes as well; its remainder is empty, so lock_marks then matches nothing but an
// item with an empty name.
bool is_lock_name(const std::string& name) { return name.size() >= 2 && name.compare(0, 2, "~$") == 0; }

// Whether lock file "~$<s>" marks the item named name.
bool lock_marks(const std::string& lockName, const std::string& name) {
    // The remainder may be the full name or the name short of its first two characters:
    // "~$report.docx" and "~$port.docx" both mark "report.docx". By the second test a lock file
    // also marks itself. lockName needs at least two characters, or substr throws, so callers
    // check is_lock_name first.
    const std::string s = lockName.substr(2);
    return name == s || (name.size() >= 3 && name.substr(2) == s);
}

// Whether writing row over stored would change any column of the table.
bool same_columns(const RepoObject& a, const StoredRow& b) {
    // dirty and last_poll are compared by their low 32 bits because that is how they are bound to
    // the table. Fields without a column, such as download_url, are left out, so a row that
    // differs there alone still counts as the same.
    return a.size == b.size && a.mtime == b.mtime && a.isdir == b.isdir && low32(a.dirty) == low32(b.dirty) &&
           b.id_is(a.id) && low32(a.last_poll) == low32(b.last_poll()) && a.operation == b.operation() &&
           a.cached_size == b.cached_size() && a.cache_file == b.cache_file() && a.permissions == b.permissions() &&
           a.sync_state == b.sync_state && a.symlink == b.symlink && a.deleted == b.deleted &&
           a.parent_id == b.parent_id() && b.etag_is(a.etag) && a.offline_state == b.offline_state;
}

// A new row of a listing (insert_new_row).
constexpr const char* kInsertNewRow =
    "insert into FILES (PATH, SIZE, MTIME, ISDIR, DIRTY, ID, LAST_POLL, OPERATION, CACHED_SIZE, CACHE_FILE, "
    "PERMISSIONS, SYNC_STATE, SYMLINK, DELETED, PARENT_ID, ETAG, OFFLINE_STATE) VALUES(?, ?, ?, ?, ? , ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

void report_failure(const FilesDBStatement& statement) {
    std::fprintf(stderr, "Failed to execute statement: %s\n", statement.error().c_str());
}

// The closing slash keeps siblings out of a prefix search: "/a/" matches "/a/b" but not "/ab". An
// empty path gives "/".
std::string folder_prefix(const std::string& path) { return (!path.empty() && path.back() == '/') ? path : path + "/"; }

} // namespace

// Decides whether a listed item is still the object whose time was set locally. If so, the item
// takes over the stored time and the mark and the result is true; if not, it loses the mark and
// keeps the listed time. A row without the mark leaves the item untouched.
bool FilesDB::keep_time_set_here(RepoObject& item, int64_t storedPermissions, int64_t storedSize,
                                 int64_t storedMtime, const std::string& storedEtag, bool mtimePreserved) {
    if ((storedPermissions & kTimeSetHere) == 0) return false;
    // The store's own time noted when the time was set, else the entity
    // tags; without either the size tells, and on a store that keeps client
    // times (the upload sent the one set here) the listed time.
    bool same = item.size == storedSize;
    if (item.isdir != 0) {
        // A folder stays the same folder: its listed time, size and tag move
        // as entries come and go, so a time set on it stays until set again.
        same = true;
    } else if (same && starts_with(storedEtag, kStoreTimeTag)) {
        // A store that keeps no client times lists its own, which the row
        // may show up to 30 s off (the same rule as for rows in add).
        const int64_t noted = std::strtoll(storedEtag.c_str() + std::strlen(kStoreTimeTag), nullptr, 10);
        // With a noted time of 1000, a store that lists its own times may show up to 1030 and
        // still pass; 1031 means the object was replaced. Where client times are kept, nothing but
        // 1000 passes.
        same = mtimePreserved ? item.mtime == noted : item.mtime <= noted + 30;
    } else if (same && !item.etag.empty() && !storedEtag.empty()) {
        same = item.etag == storedEtag;
    } else if (same && mtimePreserved) {
        same = item.mtime == storedMtime;
    }
    if (!same) {
        // The listed object is a different one, so its own time must show; leaving the mark on
        // would make the next listing defend a time that belonged to the old object.
        item.permissions &= ~kTimeSetHere;
        return false;
    }
    item.permissions |= kTimeSetHere;
    item.mtime = storedMtime;
    // The stored tag may hold the noted store time. A listing without tags would wipe it when the
    // row is written, and the next comparison would fall back to weaker evidence. A listed tag
    // replaces it, and later comparisons go by that tag.
    if (item.etag.empty()) item.etag = storedEtag;
    return true;
}

// Gives a row a locally chosen time and leaves behind what keep_time_set_here needs to recognise
// the object in later listings.
void FilesDB::set_time_here(RepoObject& row, int64_t mtime) {
    // Rows with exactly these permissions get the new time without the mark. Such values are
    // compared whole, as merge does with 0444 and 0555, and an extra bit would make those
    // comparisons fail.
    const int64_t marks[] = {0444, 0555, 0700};
    if (std::find(std::begin(marks), std::end(marks), row.permissions) != std::end(marks)) {
        row.mtime = mtime;
        return;
    }
    // The store's time can be noted just once, while row.mtime still holds it. Changing 1000 to
    // 500 stores the tag followed by "1000"; a second change to 700 finds the mark set and leaves
    // that note alone. An existing etag or a waiting operation also prevents the note.
    if ((row.permissions & kTimeSetHere) == 0 && row.etag.empty() && row.operation.empty()) {
        row.etag = kStoreTimeTag + std::to_string(row.mtime);
    }
    row.mtime = mtime;
    row.permissions |= kTimeSetHere;
}

// Returns 1 when the row is in both table and map, 0 for a skipped .DS_Store and -1 when the
// statement fails. The caller owns the statement and reuses it for many rows, which is why it is
// reset before binding.
int FilesDB::insert_new_row(FilesDBStatement& insert, const std::string& path, RepoObject& row) {
    if (is_ds_store(path)) return 0;
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    if (!insert.ok()) return -1;
    insert.reset();
    insert.bind_text_held(1, path);
    // Parameter 1 is the path and 17 the offline state; the shared binder fills 2 to 16, so the
    // column order of kInsertNewRow has to stay in step with it.
    bind_row_columns(insert, row, 2);
    insert.bind_int(17, row.offline_state);
    if (insert.step() != SQLITE_DONE) return -1;
    // The map is touched after the table accepted the row, so a failed insert leaves no entry that
    // FILES lacks. emplace keeps an entry already there, and assign then overwrites its contents.
    auto at = files_map.emplace(path, StoredRow()).first;
    at->second.assign(row, at->first.name());
    return 1;
}

// Starts a listing of one folder. The path carries no closing slash, and the root is the empty
// string, which makes the prefix "/". The generation drawn here is stamped on the rows that pages
// touch, and finish removes clean rows with a lower stamp.
FilesDB::ListingMerge::ListingMerge(FilesDB& db, std::string path)
    : db_(db), path_(std::move(path)), prefix_(path_ + "/"), children_(path_) {
    std::lock_guard<std::recursive_mutex> lock(db_.files_mutex);
    generation_ = ++db_.last_listing;
}

// max keeps a higher stamp from a newer listing of the same folder; lowering it would let that
// listing's finish erase a row it had seen.
void FilesDB::ListingMerge::mark(StoredRow& row) const { row.listing = std::max(row.listing, generation_); }

// Draws from the same counter as ListingMerge, so these marks and the generations of listings can
// be compared with each other.
uint32_t FilesDB::new_listing_mark() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    return ++last_listing;
}

// Returns false when the path has no row, since there is nothing to stamp; no row is created for
// it.
bool FilesDB::mark_listed(const std::string& path, uint32_t mark) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto it = files_map.find(RowKey::Path(path));
    if (it == files_map.end()) return false;
    it->second.listing = std::max(it->second.listing, mark);
    return true;
}

// True for a stamp from this mark or a later one. A missing row counts as not listed.
bool FilesDB::listed_with(const std::string& path, uint32_t mark) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto it = files_map.find(RowKey::Path(path));
    return it != files_map.end() && it->second.listing >= mark;
}

// Checks the stamp and copies the row under one lock, so no listing can slip in between. The pair
// is {false, empty} both for a missing row and for one already listed; the listed flag tells the
// two apart.
std::pair<bool, RepoObject> FilesDB::get_unless_listed(const std::string& path, uint32_t mark, bool& listed) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto it = files_map.find(RowKey::Path(path));
    listed = it != files_map.end() && it->second.listing >= mark;
    if (it == files_map.end() || listed) return {false, RepoObject()};
    RepoObject copy = it->second.record(path);
    copy.in_store = 1;
    return {true, std::move(copy)};
}

// With applyingOnly, lock files whose own row is read-only are passed over. merge asks without it
// when deciding whether a row may lose its locked mode, finish asks with it before locking rows.
bool FilesDB::ListingMerge::marked(const std::string& name, bool applyingOnly) const {
    for (const Lock& lock : locks_) {
        if ((lock.applies || !applyingOnly) && lock_marks(lock.name, name)) return true;
    }
    return false;
}

// The worker has to be joined here, as destroying a joinable std::thread ends the program, and no
// exception may leave a destructor. finish is not called, so a listing given up halfway keeps its
// merged pages and removes no vanished rows.
FilesDB::ListingMerge::~ListingMerge() {
    try {
        drain();
    } catch (...) {
        // A merge that threw on the thread: what went before it stays merged.
    }
}

// The first page is merged on the calling thread, so a one-page listing starts no thread. From the
// second page on a worker merges while the caller fetches the next one. The order of pages is
// kept, since there is one slot and one worker.
void FilesDB::ListingMerge::add(std::vector<RepoObject>& items) {
    if (!pipeline_ && pages_ == 0) {
        merge(items);
        return;
    }
    if (!pipeline_) {
        pipeline_ = std::make_unique<Pipeline>();
        pipeline_->thread = std::thread([this] { merge_pages(); });
    }
    Pipeline& p = *pipeline_;
    std::unique_lock<std::mutex> lock(p.mutex);
    // One page may wait while another is merged. With page 2 in work and page 3 in the slot,
    // adding page 4 blocks until the worker takes page 3. A failure also ends the wait, because
    // the slot would then not be served again.
    p.cv.wait(lock, [&p] { return !p.has_waiting || p.failure; });
    if (p.failure) std::rethrow_exception(p.failure);
    // Swapping hands over the items without copying, and the caller gets back the vector of an
    // earlier page, emptied but with its capacity. On the first-page path above, items instead
    // comes back as merge left it.
    p.waiting.swap(items);
    items.swap(p.spare);
    items.clear();
    p.has_waiting = true;
    p.cv.notify_all();
}

// Body of the worker thread. The pipeline mutex guards the slot and the flags and is released
// while a page is merged, so add can fill the slot meanwhile.
void FilesDB::ListingMerge::merge_pages() {
    Pipeline& p = *pipeline_;
    std::unique_lock<std::mutex> lock(p.mutex);
    std::vector<RepoObject> page;
    for (;;) {
        p.cv.wait(lock, [&p] { return p.has_waiting || p.ending; });
        // The wait ended with an empty slot, so ending must be set. A page that is still waiting
        // is merged before the thread stops.
        if (!p.has_waiting) return;
        page.swap(p.waiting);
        p.has_waiting = false;
        // Set in the same locked stretch that empties the slot. Otherwise drain could see no
        // waiting page and no busy worker while a page is about to be merged, and end too early.
        p.busy = true;
        p.cv.notify_all();
        lock.unlock();
        // An exception leaving a thread function would terminate the program, so it is kept and
        // thrown again on the caller's thread by the next add or by drain.
        std::exception_ptr failure;
        try {
            merge(page);
        } catch (...) {
            failure = std::current_exception();
        }
        page.clear();
        lock.lock();
        p.spare.swap(page);
        p.busy = false;
        if (failure) {
            p.failure = failure;
            // The caller may have filled the slot during the failed merge. Clearing it also lets
            // the wait in drain come to an end.
            p.has_waiting = false; // a page after a failed one is not merged
            p.waiting.clear();
        }
        p.cv.notify_all();
    }
}

// Waits until the slot is empty and the worker idle, then stops and joins it. Without a pipeline
// it returns at once, so calling it from finish and again from the destructor does no harm.
void FilesDB::ListingMerge::drain() {
    if (!pipeline_) return;
    Pipeline& p = *pipeline_;
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        p.cv.wait(lock, [&p] { return !p.has_waiting && !p.busy; });
        p.ending = true;
        p.cv.notify_all();
    }
    p.thread.join();
    // The failure is copied out before the pipeline that holds it goes away, and the pipeline is
    // gone before the throw, so the destructor's own drain finds nothing left to do.
    const std::exception_ptr failure = p.failure;
    pipeline_.reset();
    if (failure) std::rethrow_exception(failure);
}

// Brings one page into the table and the map: filters names, applies lock files, then reconciles
// each remaining item with its stored row. It changes the items in place and may run on the
// worker, so it takes files_mutex itself.
void FilesDB::ListingMerge::merge(std::vector<RepoObject>& items) {
    // Remote names become path components: only safe ones are merged.
    const auto unusable = std::remove_if(items.begin(), items.end(), [this](const RepoObject& item) {
        // An empty name is accepted when the root is listed, where it stands for the root itself.
        return !(is_safe_name(item.name) || (path_.empty() && item.name.empty()));
    });
    if (unusable != items.end()) {
        KVLOG("http") << "Ignoring " << (items.end() - unusable) << " listed items with unusable names in " << path_;
        items.erase(unusable, items.end());
    }

    // A file whose name a folder of the listing holds shows under its
    // marked name; one that cannot is left out.
    twins_.note(items);
    // The names of the whole page are noted before the first one is resolved, so the order within
    // a page does not matter. A folder that comes on a later page than its file is dealt with by
    // set_twin_aside.
    const auto hidden = std::remove_if(items.begin(), items.end(),
                                       [this](RepoObject& item) { return !twins_.resolve(item, path_); });
    items.erase(hidden, items.end());

    std::lock_guard<std::recursive_mutex> lock(db_.files_mutex);
    // 1. Lock files ("~$name") mark the items they lock as read-only, unless
    // the lock file's own row is read-only.
    for (const RepoObject& item : items) {
        if (!is_lock_name(item.name)) continue;
        auto stored = db_.get(prefix_ + item.name, "FILES");
        locks_.push_back({item.name, !(stored.first && stored.second.permissions == kReadOnly)});
        // Earlier pages were merged without knowing this lock file; the flag makes finish go over
        // their rows again.
        if (pages_ > 0) late_lock_ = true;
    }
    const bool applying = std::any_of(locks_.begin(), locks_.end(), [](const Lock& l) { return l.applies; });
    // locks_ holds the lock files of earlier pages too, so one from page 1 still marks an item on
    // page 3.
    for (const Lock& lockFile : locks_) {
        if (!lockFile.applies) continue;
        for (RepoObject& item : items) {
            // The order of the two tests lets several lock files work together: an item given the
            // default mode by one can still be locked by the next, while a locked one has a mode
            // other than 0 and is not reset.
            if (lock_marks(lockFile.name, item.name)) {
                item.permissions = kLockedBy;
            } else if (item.isdir == 0 && item.permissions == 0) {
                item.permissions = kDefaultMode;
            }
        }
    }

    Connection* conn = db_.connection.load();
    // Without a connection the store is taken to keep client times, which means listed times are
    // compared exactly.
    const bool mtimePreserved = conn == nullptr || conn->is_mtime_preserved() != 0;
    RowMap& files = db_.files_map;
    // A page is one savepoint: a crash keeps it whole or leaves it out.
    db_.exec("SAVEPOINT listing_page");
    std::optional<FilesDBStatement> insert;
    for (RepoObject& item : items) {
        // The root's own row lives under the empty key, not under "/", which the prefix would
        // give.
        const std::string full = (path_.empty() && item.name.empty()) ? std::string() : prefix_ + item.name;
        // Has to come before the lookup below: it may erase a file's row under this very path, and
        // the folder is then inserted as new instead of being merged into the file's row.
        if (item.isdir != 0) set_twin_aside(full);
        // Read now because the stored permissions may replace the item's further down; the bit is
        // put back from here.
        const int64_t twin = item.permissions & twin_names::kTwinMark;
        // The folder's rows are found by their names (see RowKey::Folder).
        const auto find = [&] { return full.empty() ? files.find(full) : files.find(children_.child(item.name)); };
        auto storedAt = find();
        const bool found = storedAt != files.end();
        if (found) {
            StoredRow& stored = storedAt->second;
            // Stamped before the early exits below, so that rows skipped as dirty or unchanged
            // also count as listed and finish does not erase them.
            mark(stored);
            // A listing does not know when the row was last polled. Keeping the stored stamp also
            // stops it from making an otherwise equal row look changed.
            item.last_poll = stored.last_poll();
            if (stored.dirty != 0) {
                // Local changes win until written back; a store object that
                // another client replaced meanwhile is kept aside first.
                const std::string base = stored.etag();
                // A conflict needs a waiting write with a real id and two known tags that differ.
                // A noted store time is no tag and proves nothing, and a row already carrying the
                // conflict mark is not marked twice.
                if (stored.operation() == "write" && item.isdir == 0 && !isTempID(stored.id()) &&
                    !base.empty() && base != kConflictMark && !starts_with(std::string(base), kStoreTimeTag) &&
                    !item.etag.empty() && item.etag != base) {
                    RepoObject marked = db_.get(full, "FILES").second;
                    marked.etag = kConflictMark;
                    db_.put(full, marked, true, "FILES");
                    KVLOG("http") << "Changed on the store while a local change waits: " << full;
                }
                continue;
            }
            // When the lock file is gone from the listing, a file stored as 0555 returns to 0755.
            // If some lock file still marks the name, the mode set above stands; folders are not
            // reset. Should the lock file follow on a later page, finish locks the row again.
            if (stored.permissions() == kLockedBy || item.permissions == kLockedBy) {
                if (!marked(item.name, false) && item.isdir == 0) item.permissions = kDefaultMode;
            } else {
                // The mode held locally wins over the listed one, so a listing does not undo a
                // mode set here.
                item.permissions = stored.permissions();
            }
            // Whether the row is a twin is the listing's to say.
            item.permissions = (item.permissions & ~twin_names::kTwinMark) | twin;
            // The stored tag is made only for a row whose time was set here.
            const int64_t storedPermissions = stored.permissions();
            const bool keptTime = (storedPermissions & kTimeSetHere) != 0 &&
                                  keep_time_set_here(item, storedPermissions, stored.size, stored.mtime, stored.etag(),
                                                     mtimePreserved);
            // With a stored time of 1000, a listed 1020 is pulled back to 1000 and counts as
            // unchanged, while 1031 stays and counts as a new version. This has to precede the
            // comparison below, or the small difference would throw away the cached bytes.
            if (!keptTime && !mtimePreserved && item.mtime <= static_cast<int64_t>(stored.mtime) + 30) {
                item.mtime = stored.mtime;
            }
            // Equal size and time mean the cached bytes still belong to the object, so its cache
            // file is carried over; otherwise the reference is dropped. Taking the larger offline
            // state means a listing can raise it but not lower it.
            if (item.size == stored.size && item.mtime == stored.mtime) {
                item.download_url = stored.download_url();
                item.offline_state = std::max<int32_t>(item.offline_state, stored.offline_state);
                item.cache_file = stored.cache_file();
                item.cached_size = stored.cached_size();
            } else {
                item.cache_file.clear();
                item.cached_size = 0;
            }
            // A row listed as it is held (most rows of a folder listed
            // again) is neither written nor packed anew.
            if (stored.holds(item, storedAt->first.name())) continue;
            // This is reached when the map record differs but no column does, for example with a
            // new download_url. Writing to the table would cost time and change nothing.
            if (same_columns(item, stored)) {
                // The table already holds these values; only the map record changes.
                if (!is_ds_store(full)) stored.assign(item, storedAt->first.name());
                continue;
            }
            db_.put(full, item, true, "FILES");
        } else {
            // A new file without a mode gets the default one should a
            // later page hold a lock file.
            if (!applying && item.isdir == 0 && item.permissions == 0) unset_.push_back(full);
            // files_map mirrors FILES, so a path it lacks is new: it is
            // inserted at once (put, which tries an update first, covers a
            // row the map missed).
            // One statement serves the page's new rows.
            if (!insert) insert.emplace(db_, kInsertNewRow);
            if (db_.insert_new_row(*insert, full, item) != 1) db_.put(full, item, true, "FILES");
        }
        // Looked up again because the write may have created the entry. Without the stamp, finish
        // would take a row just inserted for one that has vanished.
        auto merged = find();
        if (merged != files.end()) mark(merged->second);
    }
    insert.reset(); // handed back before the savepoint ends
    db_.exec("RELEASE listing_page");
    // Counted after the page is complete: add uses it to choose between merging in place and the
    // worker, and the lock scan uses it to recognise late lock files.
    ++pages_;
    count_ += items.size();
}

// Called for each listed folder, in case an earlier page stored a file under the same path. That
// file moves to its marked name and the path becomes free for the folder.
void FilesDB::ListingMerge::set_twin_aside(const std::string& full) {
    auto storedAt = db_.files_map.find(full);
    if (storedAt == db_.files_map.end()) return;
    const StoredRow& stored = storedAt->second;
    // Folders, tombstones, rows with local changes and rows this listing has not seen stay where
    // they are.
    if (stored.isdir != 0 || stored.deleted == 1 || stored.dirty != 0 || stored.listing < generation_) return;
    // A copy is needed since the erase below ends the life of the row that stored refers to.
    RepoObject file = db_.get(full, "FILES").second;
    file.name = full.substr(prefix_.size());
    file.path.clear();
    db_.erase(full, "FILES");
    // False means no marked name could be given. The file is then left out of the folder, its row
    // already being gone.
    if (!twins_.mark(file, path_)) return;
    const std::string aside = prefix_ + file.name;
    // The row the twin had under its marked name keeps its cached bytes
    // when the object is the same.
    auto [had, was] = db_.get(aside, "FILES");
    // Local changes waiting under the marked name outrank the listed file, so that row is left as
    // it is.
    if (had && was.dirty != 0) return;
    if (had && was.size == file.size && was.mtime == file.mtime) {
        file.cache_file = was.cache_file;
        file.cached_size = was.cached_size;
    } else {
        file.cache_file.clear();
        file.cached_size = 0;
    }
    db_.put(aside, file, true, "FILES");
    // The row sits under a new key and needs the stamp of this listing, or finish would erase it
    // as vanished.
    auto merged = db_.files_map.find(aside);
    if (merged != db_.files_map.end()) mark(merged->second);
}

// Completes the listing once the last page was added: locks what late lock files mark, then erases
// rows that were not seen. It must be called for a full listing only, since rows from pages that
// were not added would count as vanished.
void FilesDB::ListingMerge::finish() {
    // Comes before the lock is taken: the worker needs files_mutex to merge its last page, and
    // holding it here would make both threads wait for each other. A failed page throws from here,
    // before a row is erased.
    drain();
    std::lock_guard<std::recursive_mutex> lock(db_.files_mutex);
    RowMap& files = db_.files_map;
    db_.exec("SAVEPOINT listing_end");
    // The direct children: keys whose folder part is this folder.
    auto children = [&](const std::function<void(const RowKey&, const StoredRow&)>& visit) {
        for (auto it = files.lower_bound(prefix_); it != files.end() && it->first.starts_with(prefix_); ++it) {
            const RowKey& child = it->first;
            // Deeper keys share the prefix and are skipped by length. For "/a/", the key "/a/b"
            // has 4 characters, 3 plus 1 for its name, and passes; "/a/b/c" has 6 against 3 + 1
            // and does not.
            if (child.size() != prefix_.size() + child.name().size() || child.name().empty()) continue;
            visit(child, it->second);
        }
    };
    // Items merged on a page before the lock file that marks them.
    if (late_lock_) {
        // Paths are collected first and written afterwards, because put changes the map that
        // children is walking.
        std::vector<std::string> locked;
        children([&](const RowKey& child, const StoredRow& row) {
            if (row.listing >= generation_ && row.dirty == 0 && row.permissions() != kLockedBy &&
                marked(std::string(row.name(child.name())), true)) {
                locked.push_back(child);
            }
        });
        for (const std::string& child : locked) {
            auto row = db_.get(child, "FILES").second;
            row.permissions = kLockedBy;
            db_.put(child, row, true, "FILES");
        }
        // New files without a mode from the pages before the first lock file.
        const bool applying = std::any_of(locks_.begin(), locks_.end(), [](const Lock& l) { return l.applies; });
        // Without a lock file that applies, the empty list leaves modeless files as they are, just
        // as merge does.
        for (const std::string& child : applying ? unset_ : std::vector<std::string>()) {
            auto [found, row] = db_.get(child, "FILES");
            // The row may have been erased, changed locally or given a mode since its page was
            // merged; the default is then not wanted.
            if (!found || row.dirty != 0 || row.permissions != 0) continue;
            row.permissions = kDefaultMode;
            db_.put(child, row, true, "FILES");
        }
    }
    // Rows of the folder that the listing no longer holds go, unless they
    // carry local changes or a later listing saw them. files_map mirrors
    // FILES, so its entries under the prefix are the folder's rows; deleted
    // rows stay as tombstones, and so do files removed while open, which
    // were never the store's.
    std::vector<std::string> vanished;
    children([&](const RowKey& child, const StoredRow& row) {
        // A stamp equal to the generation comes from this listing, a higher one from a later one;
        // both keep the row.
        if (row.deleted == 1 || row.dirty != 0 || child == "/" || row.listing >= generation_) return;
        if (starts_with(std::string(row.name(child.name())), kHiddenPrefix)) return;
        vanished.push_back(child);
    });
    for (const std::string& child : vanished) db_.erase(child, "FILES");
    db_.exec("RELEASE listing_end");
}

// Merges a complete listing handed over in one piece. Clean rows missing from items are removed,
// so an empty vector empties the folder except for tombstones, hidden files and local changes.
void FilesDB::update_dir(const std::string& path, std::vector<RepoObject> items) {
    // Holding the lock throughout works because a single add merges on this thread. A second add
    // would start the worker, which would wait for files_mutex while finish waits for the worker.
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    // Encloses the savepoints of merge and finish, so the new rows and the removals take effect
    // together.
    exec("SAVEPOINT update_dir");
    ListingMerge merge(*this, path);
    merge.add(items);
    merge.finish();
    exec("RELEASE update_dir");
}

// Applies a feed of single changes in order and returns the parent path of each one applied,
// duplicates included. Because each change is stored before the next is looked up, a folder
// created early in the batch can be the parent of a later item.
std::vector<std::string> FilesDB::process_changes(std::vector<RepoObject> changes) {
    std::vector<std::string> parents;
    // A key that begins with a slash is looked up as a path, others as an id. The path "_" in the
    // result means not found, in the manner of get_by_id.
    auto lookup = [this](const std::string& key) -> std::pair<std::string, RepoObject> {
        if (!key.empty() && key[0] == '/') {
            auto found = get(key, "FILES");
            if (found.first) return {key, found.second};
            return {"_", RepoObject()};
        }
        return get_by_id(key, false, "FILES");
    };

    for (RepoObject& change : changes) {
        auto current = lookup(change.id);
        const bool currentFound = current.first != "_";
        std::string parentKey = currentFound ? current.second.parent_id : "";
        // The parent named by the change wins over the stored one, which is how a move shows; a
        // change without a parent stays in its present folder.
        if (!change.parent_id.empty()) parentKey = change.parent_id;
        auto parent = lookup(parentKey);
        if (parent.first == "_") {
            KVLOG("http") << "Got a change with a parent that doesn't exist (" << change.parent_id << ")";
            continue;
        }
        // The root turns into the empty string, so joining gives "/name" rather than "//name". The
        // returned list names the root in the same way.
        const std::string parentPath = parent.first == "/" ? "" : parent.first;

        // Removal goes by the stored path, so it comes before the name check: a deletion may
        // arrive without a usable name.
        if (change.deleted == 1 && currentFound) {
            erase(current.first, "FILES");
            if (current.second.isdir) erase_dir_contents(current.first, "FILES", 0);
            parents.push_back(parentPath);
            continue;
        }
        if (!is_safe_name(change.name)) {
            KVLOG("http") << "Ignoring a change with an unusable name under " << parentPath;
            continue;
        }
        const std::string newPath = parentPath + "/" + change.name;
        if (newPath == "/") continue;
        // A different path means a rename or a move. For a folder, rename_dir deals with the old
        // path before the folder's own row there is erased; the row at the new path is then
        // written by the put below.
        if (currentFound && current.first != newPath) {
            if (change.isdir == 0) {
                erase(current.first, "FILES");
            } else {
                rename_dir(current.first, newPath, "FILES");
                erase(current.first, "FILES");
            }
        }
        put(newPath, change, true, "FILES");
        parents.push_back(parentPath);
    }
    return parents;
}

// Adds a row to the table chosen by which, under that table's mutex, and then to its map. The
// result is 0 both for a skipped .DS_Store and for a failure. OFFLINE_STATE is not among the
// columns, so a new row gets the table's default for it.
int FilesDB::insert(const std::string& path, RepoObject& row, std::string which) {
    if (is_ds_store(path)) return 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    FilesDBStatement statement(
        *this, sql_for("insert into FILES (PATH, SIZE, MTIME, ISDIR, DIRTY, ID, LAST_POLL, OPERATION, CACHED_SIZE, "
                       "CACHE_FILE, PERMISSIONS, SYNC_STATE, SYMLINK, DELETED, PARENT_ID, ETAG) VALUES(?, ?, ?, ?, ? , "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
                       which));
    statement.bind_text(1, path);
    statement.bind_int64(2, row.size);
    statement.bind_int64(3, row.mtime);
    statement.bind_int(4, row.isdir);
    statement.bind_int(5, low32(row.dirty));
    statement.bind_text(6, row.id);
    statement.bind_int(7, low32(row.last_poll));
    statement.bind_text(8, row.operation);
    statement.bind_int64(9, row.cached_size);
    statement.bind_text(10, row.cache_file);
    statement.bind_int64(11, row.permissions);
    statement.bind_int(12, row.sync_state);
    statement.bind_int(13, row.symlink);
    statement.bind_int(14, row.deleted);
    statement.bind_text(15, row.parent_id);
    statement.bind_text(16, row.etag);
    if (!statement.ok() || statement.step() != SQLITE_DONE) {
        report_failure(statement);
        return 0;
    }
    // Comes after the successful step, so a row the table refused does not appear in memory.
    hold_row(which, path, row);
    return statement.changes();
}

// Returns the number of rows changed, so 0 means that no row has this path, and -1 means failure.
// ETAG and OFFLINE_STATE are not in the statement and keep their stored values, and the map record
// is not touched here.
int FilesDB::update(const std::string& path, RepoObject& row, std::string which) {
    if (is_ds_store(path)) return 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    FilesDBStatement statement(
        *this, sql_for("update FILES set SIZE = ?, MTIME = ?, ISDIR = ?, DIRTY = ?, ID = ?, LAST_POLL = ?, OPERATION = "
                       "?, CACHED_SIZE = ?, CACHE_FILE = ?, PERMISSIONS = ?, SYNC_STATE = ?, SYMLINK = ?, DELETED = ?, "
                       "PARENT_ID = ? where path = ?;",
                       which));
    statement.bind_int64(1, row.size);
    statement.bind_int64(2, row.mtime);
    statement.bind_int(3, row.isdir);
    statement.bind_int(4, low32(row.dirty));
    statement.bind_text(5, row.id);
    statement.bind_int(6, low32(row.last_poll));
    statement.bind_text(7, row.operation);
    statement.bind_int64(8, row.cached_size);
    statement.bind_text(9, row.cache_file);
    statement.bind_int64(10, row.permissions);
    statement.bind_int(11, row.sync_state);
    statement.bind_int(12, row.symlink);
    statement.bind_int(13, row.deleted);
    statement.bind_text(14, row.parent_id);
    statement.bind_text(15, path);
    if (!statement.ok() || statement.step() != SQLITE_DONE) {
        report_failure(statement);
        return -1;
    }
    return statement.changes();
}

// Without the syncUnlink option the row stays as a tombstone with deleted = 1 and a dirty stamp,
// so the removal can be carried out on the store later. The result on that path is 0, whether or
// not a row was found.
int FilesDB::unlink(const std::string& path, const RepoObject& row) {
    if (row.name == ". ") return 0;
    if (options.count("syncUnlink") != 0 && options.at("syncUnlink") == "true") {
        KVLOG("http") << "sync unlink";
        return op_process_unlink(row, path);
    }
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    const int64_t now = files_db_now_seconds();
    FilesDBStatement statement(*this, "UPDATE FILES set dirty = ?, deleted = 1, operation = \"unlink\" where path = ?");
    if (!statement.ok()) {
        report_failure(statement);
        return 0;
    }
    statement.bind_int(1, low32(now));
    statement.bind_text(2, path);
    statement.step();
    auto stored = get(path, "FILES");
    if (stored.first) {
        RepoObject updated = stored.second;
        updated.in_store = 0;
        updated.dirty = now;
        updated.last_poll = now;
        updated.deleted = 1;
        updated.operation = "unlink";
        // Written straight to the map, since the statement above has already changed the table.
        files_map[path] = updated;
        note_pending(updated); // the deletion settles like any other change
    }
    return 0;
}

void FilesDB::update_last_poll(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    const int64_t now = files_db_now_seconds();
    FilesDBStatement statement(*this, "UPDATE FILES set last_poll = ? where path = ?");
    if (!statement.ok()) {
        report_failure(statement);
        return;
    }
    statement.bind_int(1, low32(now));
    statement.bind_text(2, path);
    statement.step();
    auto stored = get(path, "FILES");
    // The check matters because operator[] would create an empty record for an unknown path.
    if (stored.first) files_map[path].set_last_poll(now);
}

// Turns a row, and for a folder everything below it, into tombstones with one shared dirty stamp.
// An unknown path does nothing.
void FilesDB::setDirUnlinkState(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto [found, row] = get(path, "FILES");
    if (!found) return;
    const int64_t now = files_db_now_seconds();
    if (row.isdir) {
        const std::string prefix = folder_prefix(path);
        FilesDBStatement statement(*this, "update FILES set dirty = ?1, deleted = 1, OPERATION = \"unlink\", "
                                          "SYNC_STATE = 0 where " +
                                              prefix_range_clause(prefix, 2));
        statement.bind_int(1, low32(now));
        bind_prefix_range(statement, prefix, 2);
        // The map follows the table only if the statement succeeded. Both use the same prefix, so
        // they reach the same rows.
        if (statement.step() == SQLITE_DONE) {
            for (auto it = files_map.lower_bound(prefix); it != files_map.end() && it->first.starts_with(prefix); ++it) {
                it->second.dirty = now;
                it->second.deleted = 1;
                it->second.set_operation("unlink");
            }
        }
    }
    // The row itself lies outside the range, its key having no closing slash, and is therefore
    // written separately.
    row.dirty = now;
    row.deleted = 1;
    row.operation = "unlink";
    put(path, row, true, "FILES");
}

// Despite its name this leaves SYNC_STATE alone and sets the offline state to 1 or 0.
void FilesDB::setSyncState(const std::string& path, bool state) { set_offline_state(path, state ? 1 : 0); }

// Gives a row and, for a folder, its whole subtree the same value, overwriting values set on
// single items below. Later listings carry it on, as merge takes the larger of the listed and
// stored states.
void FilesDB::set_offline_state(const std::string& path, int32_t value) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto [found, row] = get(path, "FILES");
    if (!found) return;
    if (row.isdir) {
        const std::string prefix = folder_prefix(path);
        FilesDBStatement statement(*this,
                                   "update FILES set OFFLINE_STATE = ?1 where " + prefix_range_clause(prefix, 2));
        statement.bind_int(1, value);
        bind_prefix_range(statement, prefix, 2);
        if (statement.step() == SQLITE_DONE) {
            for (auto it = files_map.lower_bound(prefix); it != files_map.end() && it->first.starts_with(prefix); ++it) {
                it->second.offline_state = value;
            }
        }
    }
    row.offline_state = value;
    put(path, row, true, "FILES");
}

// Answers from the map without a query; -1 stands for a path that has no row.
int32_t FilesDB::offline_state(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto it = files_map.find(path);
    return it == files_map.end() ? -1 : it->second.offline_state;
}

// Goes through the whole map, as it is keyed by path and not by id, so the cost grows with the
// number of rows. The first match wins, and an empty path means there is none.
std::pair<std::string, RepoObject> FilesDB::get_rename(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    for (const auto& [key, row] : files_map) {
        if (row.id_is(id) && row.operation() == "rename") return {key, row.record(key)};
    }
    return {"", RepoObject()};
}

// Refreshes the map from the table for rows with local changes. Tombstones are loaded into the map
// but left out of the list, and the flag is true exactly when the list is not empty.
std::pair<bool, std::vector<RepoObject>> FilesDB::load_dirty_map() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    std::pair<bool, std::vector<RepoObject>> result{false, {}};
    FilesDBStatement statement(*this, "select * from FILES where dirty > 0");
    while (statement.step() == SQLITE_ROW) {
        auto [path, row] = ro_from_sqlite_row(statement.get());
        // The map gets its copy before the row is moved into the result below.
        files_map[path] = row;
        if (row.deleted != 1) {
            result.second.push_back(std::move(row));
            result.first = true;
        }
    }
    return result;
}

// The caller's statement needs one placeholder, bound to value, and the column layout that
// ro_from_sqlite_row reads, as "select *" on FILES gives. An error on the first step is reported;
// one later on ends the loop with the rows read so far.
std::vector<RepoObject> FilesDB::get_dirty_operations(std::string sql, int64_t value) {
    std::vector<RepoObject> rows;
    FilesDBStatement statement(*this, sql);
    statement.bind_int64(1, value);
    int rc = statement.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        report_failure(statement);
        return rows;
    }
    while (rc == SQLITE_ROW) {
        rows.push_back(ro_from_sqlite_row(statement.get()).second);
        rc = statement.step();
    }
    return rows;
}

std::set<std::string> FilesDB::get_dir_names(const std::string& path, std::string which) {
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    std::string prefix = (path.empty() || path.back() == '/') ? path : path + "/";
    if (prefix.empty()) prefix = "/";
    // The range takes two parameters when the prefix has an upper bound and one when it has none,
    // so the parameter of the child clause is number 3 or 2.
    const int childParameter = files_db_detail::prefix_upper_bound(prefix) ? 3 : 2;
    const std::string sql = "select path from FILES where " + prefix_range_clause(prefix, 1) + " and " +
                            files_db_detail::direct_child_clause(childParameter);
    FilesDBStatement statement(*this, sql_for(sql, which));
    const int next = bind_prefix_range(statement, prefix, 1);
    statement.bind_int64(next, static_cast<int64_t>(prefix.size()) + 1);
    std::set<std::string> names;
    while (statement.step() == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        if (text == nullptr) continue;
        // The length comes from SQLite instead of a search for the terminator;
        // sqlite3_column_bytes is called after sqlite3_column_text so that it measures the
        // converted text.
        const std::string full(reinterpret_cast<const char*>(text),
                               static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0)));
        names.insert(full.substr(full.rfind('/') + 1));
    }
    return names;
}

void FilesDB::load_directories(std::string which) {
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    FilesDBStatement statement(*this, sql_for("select * from FILES where isdir = 1", which));
    while (statement.step() == SQLITE_ROW) ro_from_sqlite_row(statement.get());
}

// Reads from the table, not the map. The range covers keys that start with a slash, so the root's
// own row, which merge keeps under the empty key, is not returned.
std::vector<RepoObject> FilesDB::get_full() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    std::vector<RepoObject> rows;
    FilesDBStatement statement(*this, "select * from FILES where " + prefix_range_clause("/", 1));
    bind_prefix_range(statement, "/", 1);
    while (statement.step() == SQLITE_ROW) rows.push_back(ro_from_sqlite_row(statement.get()).second);
    return rows;
}

// One-line text for people to read. Permissions, etag, deleted and offline state are not in it, so
// two rows with equal text may still differ.
std::string RepoObject::description() const {
    return name + "(op: " + operation + ", isdir: " + std::to_string(isdir) + " size: " + std::to_string(size) +
           ", mtime: " + std::to_string(mtime) + ", last_poll:" + std::to_string(last_poll) + ", id:" + id +
           ", parent_id:" + parent_id + ", dirty_time" + std::to_string(dirty) + ", cached_size " +
           std::to_string(cached_size) + ", " + ", cache_file" + cache_file + ")";
}
