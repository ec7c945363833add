// FilesDB: one drive's cache database. It owns the SQLite file
// "kvfs_files.db" in the drive folder (tables FILES, LOCAL, REMOTE, SETTINGS,
// the comparison views and the indexes), the in-memory row maps of the three
// item tables, the registry of open cache-file handles (CacheFD), the registry
// of cancellable requests, the cache-eviction thread and the write-back
// queue's worker thread and the thread that checkpoints the write-ahead log.
//
// Lock order (outer first):
//   files_mutex -> local_mutex | remote_mutex (or both, taken together by
//                  one std::scoped_lock, while a listing's copies are written)
//   files_mutex -> cache_fds_mutex -> handles_mutex
//   files_mutex -> cache_fds_mutex -> cache_data_mutex
//   files_mutex -> cache_data_mutex (shared) -> a cache file's content lock
//   files_mutex -> in_progress_mutex
// No operation takes files_mutex while holding local_mutex or remote_mutex.
// stmt_cache_mutex, eviction_mutex, worker_mutex, checkpoint_mutex,
// content_locks_mutex and the content locks are leaves: nothing is locked
// under them.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cache/known_paths.h"
#include "cache/row_key.h"
#include "cache/stored_row.h"
#include "cache/twin_names.h"
#include "connections/cache_fd.h"
#include "connections/connection.h"
#include "connections/known_ids.h"
#include "connections/repo_object.h"
#include "platform/clock/clock.h"

#include <nlohmann/json_fwd.hpp>

class FilesDBStatement;

class FilesDB : public KnownIds {
public:
    // Rows in memory by path, in their compact form: keys share their
    // folder part and hold short names inside (see RowKey).
    using RowMap = std::map<RowKey, StoredRow, RowKey::Less>;

    // drive folder, its wide form (unused), cache root, mount path, backend (may
    // be null; see set_connection), the drive's options. A database that cannot
    // be opened is reported to the application for this drive (see is_open).
    FilesDB(std::string dbPath, std::wstring wideDbPath, std::string dataRoot, std::string mountPath,
            Connection* conn, std::map<std::string, std::string> opts);
    // Stops the worker and eviction threads and closes the database.
    ~FilesDB();
    FilesDB(const FilesDB&) = delete;
    FilesDB& operator=(const FilesDB&) = delete;

    // --- opening ---
    bool is_open() const { return db != nullptr; }
    const std::string& open_error() const { return open_error_text; }
    void load_map();
    bool empty();
    int32_t length();

    // --- row store ---
    int put(const std::string& path, const RepoObject& row, bool toDb, std::string which);
    std::pair<bool, RepoObject> get(const std::string& path, std::string which);
    // put of each (path, row) into FILES, as a listing stores its items:
    // rows new to the table go in up to 32 to a statement, instead of
    // one statement each; the others go through put, unless the map holds
    // them as given already. With a listing's mark
    // (see new_listing_mark), each row stored is marked as mark_listed
    // would; answers how many rows carry the mark (all of them unless one
    // was not stored).
    size_t put_files_rows(const std::vector<std::pair<std::string, RepoObject>>& rows, uint32_t mark = 0);
    // put of each (path, row) into LOCAL or REMOTE, for rows that FILES
    // holds at their paths just as given (the caller has just put them
    // there, as a listing puts a new item into all three tables alike).
    // Rows new to the table that it keeps as they are (see hold_row) go in
    // up to 32 to a statement, as in put_files_rows; the others go through
    // put, unless the table holds them as given already. With `held`, a
    // flag for each row: the caller read the row back from the table a
    // moment ago just as given (reads_as), and it is left as it is.
    void put_as_in_files(const std::vector<std::pair<std::string, RepoObject>>& rows, const std::string& which,
                         const std::vector<char>* held = nullptr);
    // Whether a row read back from LOCAL or REMOTE at `path` as `stored`
    // is `row` as put would store it there: writing it would change nothing
    // that a reader sees.
    static bool reads_as(const std::string& path, const RepoObject& stored, const RepoObject& row);
    // Whether the table `which` holds the row at `path` just as given (for
    // LOCAL and REMOTE, only a row written or read in this run is compared):
    // writing it again would change nothing.
    bool table_holds(const std::string& path, const RepoObject& row, const std::string& which);
    // Whether put_as_in_files would insert the row at `path` into both LOCAL
    // and REMOTE as new to them, FILES holding it just as given.
    bool new_to_copies(const std::string& path, const RepoObject& row);
    // put_as_in_files into REMOTE and LOCAL of the rows of the folder's
    // direct children that FILES holds with the listing mark `mark` and
    // REMOTE does not know: the rows a listing stored in FILES alone, as
    // new_to_copies found them, read back from the held rows.
    void copy_listed_children(const std::string& path, uint32_t mark);
    // A listing of the folder at `path` that committed its rows to FILES
    // before REMOTE and LOCAL had their copies notes so in SETTINGS, in the
    // same transaction, and forgets it once they have them. A note left by
    // a run that ended in between is acted on as the database opens: the
    // folder's children that FILES holds and REMOTE or LOCAL lacks are
    // copied there.
    void note_uncopied_listing(const std::string& path);
    void forget_uncopied_listing(const std::string& path);
    std::pair<std::string, RepoObject> get_by_id(const std::string& id, bool includeDeleted, std::string which);
    std::pair<bool, RepoObject> get_single_entry(const std::string& path, std::string which);
    std::pair<bool, std::vector<RepoObject>> get_dir(const std::string& path, std::string which);
    // The rows of get_dir handed one at a time to `visit` ("." and ".." first),
    // so that a caller keeping only a few fields of each never holds the whole
    // folder as records; true when the folder has a row that is not deleted.
    bool visit_dir(const std::string& path, std::string which, const std::function<void(RepoObject&&)>& visit);
    // The paths of the direct children of the folder `path` whose rows in
    // `which` are neither deleted nor changed here (dirty 0), each handed to
    // `visit`, until it answers false; reads two columns, builds no record
    // and leaves the held rows as they are. A listing uses it to find the
    // children it no longer holds.
    void visit_clean_children(const std::string& path, const std::string& which,
                              const std::function<bool(std::string&&)>& visit);
    // The FILES rows of the folder's direct children as this drive holds
    // them (the map, with the changes not yet in the table), in name order,
    // starting after the child named `after` (from the first child when it
    // is null), each handed to `visit` with its name until `visit` returns
    // false; rows deleted here are passed over. Builds no record and reads no
    // table: a mounted folder's listing walks its rows in place, a piece at a
    // time. Returns whether any row was handed out.
    bool visit_held_children(const std::string& path, const std::string* after,
                             const std::function<bool(std::string_view name, const StoredRow& row)>& visit);
    void erase(const std::string& path, std::string which);
    void erase_dir_contents(const std::string& path, std::string which, int64_t before);
    void rename_dir(const std::string& from, const std::string& to, std::string which);
    void update_temp_id(std::string oldId, std::string newId, RepoObject row, std::string which);
    std::vector<RepoObject> get_operations(std::string view, int limit, std::string order);
    std::pair<bool, RepoObject> get_repo_object(std::string path);
    // The backends' view of the rows (KnownIds): the FILES row's id at a path,
    // and a new id for the FILES row at a path that has one.
    std::optional<std::string> known_id(const std::string& path) override;
    void replace_known_id(const std::string& path, const std::string& id) override;
    void load_entries(std::string parentPath, std::string parentId, std::vector<RepoObject> items);
    void put_setting(std::string key, std::string value);
    std::string get_setting(std::string key);
    void update_usage(std::pair<uint64_t, uint64_t> values);
    std::pair<uint64_t, uint64_t> usage();
    void begin_transaction();
    void end_transaction();
    std::pair<std::string, RepoObject> ro_from_sqlite_row(sqlite3_stmt* statement);
    RowMap& map_which(const std::string& which);
    std::recursive_mutex& mutex_which(const std::string& which);
    // The rows of LOCAL or REMOTE that are held in the table only (null for
    // FILES, whose map mirrors the table): see local_known.
    KnownPaths* known_which(const std::string& which);

    // Marks a row's permissions as holding a modification time set through a
    // mount (touch -d, rsync -a, make): the row's mtime is then the user's,
    // not the store's, and listings keep it for as long as they list the same
    // object (same size and entity tag), and for a folder always (its
    // store time moves with every entry written in it). Another writer's
    // object clears the mark and brings the store's time back.
    static constexpr int64_t kTimeSetHere = 0200000;
    // A listed item over its stored row: when the row keeps a time set here,
    // the item takes that time and the mark if it is the same object, and
    // loses the mark otherwise; true when the time was kept.
    // `mtimePreserved`: the store keeps the times a client sets.
    static bool keep_time_set_here(RepoObject& item, int64_t storedPermissions, int64_t storedSize,
                                   int64_t storedMtime, const std::string& storedEtag, bool mtimePreserved);
    // Sets a time on a row and marks it kTimeSetHere (the layer's own
    // permission marks 0444, 0555 and 0700 stay as they are). A row without
    // an entity tag and without a pending write notes the store's time as
    // its tag (kStoreTimeTag): listings then tell the same object by it.
    static void set_time_here(RepoObject& row, int64_t mtime);
    static constexpr const char* kStoreTimeTag = "mtime:";

    // The entity tag of a FILES row whose pending write waits on a store
    // object that another client replaced meanwhile (a listing showed a new
    // tag): before the upload, the store's version moves aside under a
    // conflicted-copy name, so neither version is lost.
    static constexpr const char* kConflictMark = "CONFLICT";
    // "report.pdf (conflicted copy 2021-06-04).pdf" for /d/report.pdf on that
    // day; attempt n > 0 adds " (n)" inside the brackets; no extension:
    // "README (conflicted copy 2021-06-04)".
    static std::string conflicted_copy_path(const std::string& path, const std::string& day, int attempt);

    // --- listing reconciliation and the older row operations ---
    // A folder listing merged into FILES page by page as it arrives, so that
    // the whole listing is never held: each page is merged at once, its rows
    // marked as seen; finish, after the last page, removes the folder's rows
    // that no page held, except rows with local changes, deleted rows and
    // rows that a listing started later saw. A listing dropped without
    // finish, one that failed half-way, removes nothing. Local changes win
    // over listed values.
    // Threads: the first page is merged in add itself; later pages on a
    // thread of the merge's own, while the caller fetches the next page (at
    // most one page waits). finish and the destructor wait until every page
    // handed over is merged and end the thread. The caller holds no lock of
    // the database while it hands a page over.
    class ListingMerge {
    public:
        ListingMerge(FilesDB& db, std::string path);
        ListingMerge(const ListingMerge&) = delete;
        ListingMerge& operator=(const ListingMerge&) = delete;
        ~ListingMerge();
        // Hands one page over to be merged (in the order given); its records
        // are changed and may be moved from.
        void add(std::vector<RepoObject>& items);
        void finish();
        // The records merged so far; after finish, all the listing's.
        size_t listed() const { return count_; }

    private:
        // The pages being merged on the merge's thread.
        struct Pipeline {
            std::mutex mutex;
            std::condition_variable cv;
            std::vector<RepoObject> waiting; // a page handed over, not yet taken
            bool has_waiting = false;
            bool busy = false;              // the thread merges a page
            bool ending = false;
            std::vector<RepoObject> spare;  // a merged page's records, cleared (kept for their room)
            std::exception_ptr failure;     // what a merge on the thread threw, for the caller
            std::thread thread;
        };
        void merge(std::vector<RepoObject>& items);
        void merge_pages();
        // Waits until every page handed over is merged and ends the thread;
        // rethrows what a merge on it threw.
        void drain();
        std::unique_ptr<Pipeline> pipeline_;

        struct Lock {
            std::string name; // a lock file's name, "~$..."
            bool applies;     // it marks the items it locks (its own row is not read-only)
        };
        bool marked(const std::string& name, bool applyingOnly) const;
        // Notes that this listing saw the row. Marks only grow: a row that
        // a later listing saw keeps that listing's mark.
        void mark(StoredRow& row) const;
        // A file merged on an earlier page whose name a folder of this page
        // holds moves to its marked name.
        void set_twin_aside(const std::string& full);

        FilesDB& db_;
        std::string path_;
        std::string prefix_;
        RowKey::Folder children_; // the keys of the folder's rows
        uint32_t generation_;
        std::vector<Lock> locks_; // the lock files of the pages so far
        bool late_lock_ = false;  // a lock file came after the first page
        std::vector<std::string> unset_; // new files without a mode merged while no lock file applied
        twin_names::Listing twins_;       // the folders' names so far: a file of one of them is a twin
        size_t pages_ = 0;
        size_t count_ = 0;
    };
    // The marks a listing leaves on the FILES rows it saw, so that it needs
    // no set of its own: new_listing_mark gives a mark above every earlier
    // one; mark_listed sets it on the row at path (false when FILES holds no
    // row there); listed_with tells whether the row at path carries it (or a
    // later one). The caller holds files_mutex from the mark's start to its
    // last use.
    uint32_t new_listing_mark();
    bool mark_listed(const std::string& path, uint32_t mark);
    bool listed_with(const std::string& path, uint32_t mark);
    // listed_with and get(path, "FILES") in one lookup: `listed` tells
    // whether the row carries the mark; the row is returned only when it
    // does not.
    std::pair<bool, RepoObject> get_unless_listed(const std::string& path, uint32_t mark, bool& listed);
    // Merges a whole folder listing at once: the table then holds the folder
    // as it was or as listed, never a mix.
    void update_dir(const std::string& path, std::vector<RepoObject> items);
    std::vector<std::string> process_changes(std::vector<RepoObject> changes);
    int insert(const std::string& path, RepoObject& row, std::string which);
    int update(const std::string& path, RepoObject& row, std::string which);
    int unlink(const std::string& path, const RepoObject& row);
    void update_last_poll(const std::string& path);
    void setDirUnlinkState(const std::string& path);
    // Requests (true) or withdraws offline use of an item and, for a folder,
    // of everything below it; the same as set_offline_state(path, 1 or 0).
    void setSyncState(const std::string& path, bool state);
    // The offline state of an item and of everything below a folder:
    // 0 normal, 1 requested (the write-back queue downloads it), 2 available.
    void set_offline_state(const std::string& path, int32_t state);
    // The offline state of the row at path; -1 when there is no row.
    int32_t offline_state(const std::string& path);
    std::pair<std::string, RepoObject> get_rename(const std::string& id);
    std::pair<bool, std::vector<RepoObject>> load_dirty_map();
    std::vector<RepoObject> get_dirty_operations(std::string sql, int64_t value);
    std::set<std::string> get_dir_names(const std::string& path, std::string which);
    void load_directories(std::string which);
    std::vector<RepoObject> get_full();
    std::string hashstring_from_sqlite_row(sqlite3_stmt* statement);
    std::string database_contents_hash(std::string which);

    // --- cache files and open handles ---
    int open_fd(std::string path, bool create, bool readOnly, bool localPath);
    int create_fd(std::string path, int isdir);
    int open_data(const char* path, bool create, bool readOnly);
    std::string cachefile_for_path(std::string path);
    std::shared_ptr<CacheFD> cache_fd_from_fh(uint64_t fh);
    std::shared_ptr<CacheFD> cache_fd_from_path(std::string path);
    int release_data(std::string path);
    void unlink_data(const char* path);
    void insert_active_request(std::string key, bool* cancel);
    void remove_active_request(std::string key);
    int is_active_request(std::string key);
    bool cancel_active_request(std::string key);
    // Sets the cancel flag of every request in flight (a stopping worker).
    void cancel_active_requests();
    void set_connection(Connection* conn);
    // Open handles registered under from (or below it) move to to.
    void rename_open_handles(const std::string& from, const std::string& to);
    // Makes the committed rows durable (a full checkpoint of the log).
    void sync_database();
    // The local file of a cache_file value: data_root + name, or the name
    // itself when absolute; empty when the result would leave data_root.
    std::string local_cache_path(const std::string& cacheFile) const;

    // --- cache eviction ---
    void scan_cache();
    uint64_t cache_used();
    void free_cache();
    std::vector<std::pair<std::string, RepoObject>> clean_cache_entries();
    // Completed 20-second eviction cycles; lets callers (tests) follow the thread.
    uint64_t eviction_ticks() const { return eviction_tick_count.load(); }

    // --- write-back queue ---
    // Enables the queue and starts its worker thread (once); stop_worker, or
    // the destructor, ends the thread: a transfer in flight is cancelled and
    // its row stays pending for the next start.
    void start();
    void stop_worker();
    bool worker_stopping();
    // The worker loop; returns once stop_worker was called.
    void worker();
    std::pair<std::string, RepoObject> get_next_ready();
    int get_next_ready_count();
    int queue_depth();
    // True when no row waits for the worker and none is being processed
    // (rows the queue never hands out do not count).
    bool queue_idle();
    void mark_processed(const std::string& path);
    std::pair<std::string, RepoObject> get_rename_src(const std::string& id);
    // The operation of a pending move that carries its source path, so the
    // move stays findable when a new item takes the source path.
    static std::string move_from(const std::string& srcPath);
    // The source path of a pending move at path ("" when the row is no move
    // or its source is unknown).
    std::string move_source_path(const RepoObject& row);
    // The "rename_src" row a pending move left at its source path; an empty
    // path when the source path holds something else (or nothing).
    std::pair<std::string, RepoObject> move_source(const RepoObject& row);
    // Pending moves that find their source by id through the "rename_src"
    // row at path get that path written into their operation (the row is
    // about to be replaced by a new item).
    void pin_moves_from(const std::string& path);
    // Marks the row of a pending move whose destination held a stored object
    // that the move replaces (on a store whose ids are its paths). Should the
    // move leave that path before it reaches the store, give_up_move deletes
    // the object there rather than leave it behind. A bit of the row's
    // permissions above the mode bits, kTimeSetHere, WorkingCopy::kModeSetHere
    // and twin_names::kTwinMark.
    static constexpr int64_t kReplacesStored = 01000000;
    // True for the operation of a pending move ("rename", "rename_from|...").
    static bool is_move(std::string_view operation);
    // Takes a pending move's row away from path before the move reached the
    // store; a stored object it was to replace there becomes a pending
    // deletion.
    void give_up_move(const std::string& path, const RepoObject& row);
    // A pending move given up (its item removed, changed, or replaced where
    // it went): the item is deleted where it still is on the store, its
    // move's source path. When a new item took that path since, the new
    // item takes over the object there, to overwrite it or, should it go
    // too, to delete it.
    void give_up_move_source(const RepoObject& move);
    // A pending move's row that becomes a new upload of its bytes: a new
    // item, or one that takes the place of the object the move was to
    // replace (kReplacesStored), so that its removal deletes that object.
    static void upload_in_place_of_move(const std::string& path, RepoObject& row);
    // The id of the object the store holds at path under its row there, if
    // any: a stored item, with or without a change or deletion waiting, or
    // the object a marked pending move there replaces. A new item taking
    // the path takes this id, so that its own removal deletes that object.
    static std::optional<std::string> stored_id_under(const std::string& path, const RepoObject& row);
    // True while any change waits for the store: a row changed and not yet
    // settled, ready, backing off after failures, or being processed (rows
    // the store refused, "write_error", do not count). Their paths go to
    // refused when given; the paths of the changes that wait go to waiting.
    bool pending_work(std::vector<std::string>* refused = nullptr, std::vector<std::string>* waiting = nullptr);
    int op_process_download_offline(RepoObject row, std::string path);
    // 0 done; -1 failed, the row stays pending.
    int op_process_unlink(RepoObject row, std::string path);
    // 0 done or postponed; -13 forbidden; -EIO when the folder could not be made.
    int op_process_mkdir(RepoObject row, std::string path);
    int op_process_upload(RepoObject row, std::string path);
    // Sends the pending change of path (a written file, a new folder, a
    // move) now, without waiting for it to settle, after the new folders
    // above it, and returns once it is on the store: 0, nothing pending
    // included; -EIO when the store refused it or could not be reached (the
    // change stays pending for the queue). A change the worker is sending
    // is waited for. Called with no FilesDB lock held (fsync). `depth`
    // counts the moves stored first (see store_one_now).
    int store_now(const std::string& path, int depth = 0);
    int op_process_rename(RepoObject row, std::string path, RepoObject srcRow, std::string srcPath);
    // Writes the rows that carry pending changes from memory to the table.
    void write_pending_rows();
    // Rounds of the worker loop so far; lets callers (tests) follow the thread.
    uint64_t worker_passes() const { return worker_pass_count.load(); }
    // Checkpoints of the log run by its thread so far; lets callers (tests)
    // follow the thread.
    uint64_t log_checkpoints() const { return checkpoint_count.load(); }

    // --- fields ---
    std::map<std::string, std::string> options;
    std::mutex active_requests_mutex;
    std::map<std::string, bool*> active_requests;
    RowMap files_map;
    // LOCAL and REMOTE rows written or listed in this run are found by get.
    // A row that the table holds as it was given is not kept in memory: its
    // path goes into local_known or remote_known and get reads the table.
    // The maps hold the rows the table cannot (written to memory only, or
    // with values the columns do not keep); a map entry wins over the table.
    RowMap local_map;
    RowMap remote_map;
    KnownPaths local_known;  // under local_mutex
    KnownPaths remote_known; // under remote_mutex
    std::map<std::string, RepoObject> in_progress;
    std::mutex in_progress_mutex;
    sqlite3* db = nullptr;
    std::string db_path;
    std::string data_root;
    std::string mount_path;
    std::mutex cache_fds_mutex;
    std::map<std::string, std::shared_ptr<CacheFD>> cache_fds;
    std::mutex handles_mutex;
    std::map<uint64_t, std::shared_ptr<CacheFD>> handles;
    std::thread eviction_thread;
    int64_t cache_used_checked = 0;
    int64_t cache_used_bytes = 0;
    std::atomic<Connection*> connection{nullptr};
    std::recursive_mutex files_mutex;
    std::recursive_mutex local_mutex;
    std::recursive_mutex remote_mutex;
    // Content changes of cache files (writes, truncations, removals) hold
    // it shared, each under its file's content lock as well (ContentGuard),
    // so that changes of different files go on side by side; an eviction
    // pass holds it alone, so that no content lands while it drops files.
    std::shared_mutex cache_data_mutex;
    // The lock that orders the content changes of one cache file, by the
    // file's name (the row's cache_file, or a path for files outside the
    // cache naming): the same mutex for a name while anyone holds it.
    std::shared_ptr<std::mutex> content_lock(const std::string& file);
    std::atomic<bool> queue_enabled{false};
    std::atomic<int32_t> worker_busy{0};

private:
    // Views that answered nothing, each with the database's state when it
    // was asked (see database_state): until the database changes, the view
    // answers nothing again without a query. The change enumerations ask
    // for "remote_delete" every few seconds, and its query scans FILES and
    // REMOTE whole. A leaf lock.
    std::mutex empty_views_mutex;
    std::map<std::string, std::pair<int64_t, int64_t>> empty_views; // under empty_views_mutex
    // This connection's count of changed rows and the data version other
    // connections' commits move: equal pairs mean equal contents.
    std::optional<std::pair<int64_t, int64_t>> database_state();

    std::mutex content_locks_mutex;
    std::map<std::string, std::weak_ptr<std::mutex>> content_locks; // under content_locks_mutex
    size_t content_locks_prune_at = 64;                              // under content_locks_mutex

    class StatementCache;
    friend class FilesDBStatement;

    void open_database();
    // Notes a row that the table `which` now holds at path: FILES rows and
    // rows the table cannot give back as they are go into the map, the
    // others only into the table's known paths. The table's lock is held.
    // Answers the row held in the map, or null when only its path is kept.
    StoredRow* hold_row(const std::string& which, const std::string& path, const RepoObject& row);
    // The paths (column 0) that sql selects from the table `which`, its
    // first parameters bound to the range of prefix and then to before when
    // that is above 0.
    std::vector<std::string> table_paths(const std::string& sql, const std::string& which, const std::string& prefix,
                                         int64_t before);
    // Inserts a row into FILES through `insert` (a listing's insert
    // statement, run again for each of its new rows) and moves it into
    // files_map; -1 (row left as it was) when the insert fails, for example
    // because the table holds the path.
    int insert_new_row(FilesDBStatement& insert, const std::string& path, RepoObject& row);
    void write_root_row();
    void copy_uncopied_listings();
    void start_eviction();
    void stop_eviction();
    // The log's checkpoints run on a thread of their own (see
    // files_db_checkpoint.cpp); started once the database is open.
    void start_checkpointer();
    void stop_checkpointer();
    void checkpointer_run(sqlite3* own);
    // Called after each commit with the pages the log holds.
    void note_log_pages(int pages);
    static int log_hook(void* self, sqlite3* db, const char* schema, int pages);
    bool eviction_wait(orbisk::Clock::steady_time deadline);
    // Runs one statement script; returns SQLite's error text or nullopt on success.
    std::optional<std::string> exec(const std::string& sql);

    struct ParentRef {
        std::string path;
        std::string id;
        bool found = false;
    };
    void tell_application(const std::string& message);
    void send_progress(const std::string& command, const nlohmann::json& value);
    void send_icon(const std::string& path, int state);
    // How an upload runs: for the queue, ten attempts and a file still being
    // written streamed; for a caller that waits on it (fsync), a few
    // attempts, no streaming (the writer waits), and a refusal ends it.
    struct UploadMode {
        int attempts = 10;
        bool may_stream = true;
        bool stop_on_refusal = false;
    };
    // Runs the operation of a handed-out row; the operation's result (< 0
    // failed, the row stays pending).
    int process_ready_row(const std::string& path, RepoObject row, const UploadMode& mode);
    int upload_row(RepoObject row, const std::string& path, const UploadMode& mode);
    // One row of store_now: the folders above it are on the store. A move
    // away from `path` still waiting goes first (kMoveChainLimit deep at most,
    // so that a cycle of moves is left to the worker, which breaks it).
    static constexpr int kMoveChainLimit = 8;
    int store_one_now(const std::string& path, int depth);
    // Waits on the process clock; false when the worker is being stopped.
    bool worker_pause(std::chrono::milliseconds duration);
    bool worker_wait_enabled();
    // The wall-clock second at which the next row becomes ready (0: one is
    // ready now); INT64_MAX when none waits.
    int64_t next_due_seconds();
    // Waits until that second, a stop, or a wake from note_pending; false
    // when the worker is being stopped.
    bool worker_idle_wait(int64_t dueSeconds);
    // Wakes the worker when a stored row becomes ready before the second it
    // planned to wake at (called by put for FILES rows with pending work).
    void note_pending(const RepoObject& row);
    ParentRef parent_ref(const std::string& path);
    int postpone(const std::string& path);
    void write_id_attribute(const RepoObject& row, const std::string& id);
    void recreate_parent(const ParentRef& parent);
    bool adopt_existing(RepoObject& row, const ParentRef& parent);
    // Moves the store's version of a row marked kConflictMark to a free
    // conflicted-copy name and tells the application; false when the store
    // refused (the upload then waits, so the store's version is never lost).
    bool keep_conflicted_copy(const std::string& path, const RepoObject& row, const ParentRef& parent);
    // Applies change to the row at path when it is a pending write, and stores it.
    void change_pending_write(const std::string& path, const std::function<void(RepoObject&)>& change);
    void mark_write_error(const std::string& path);
    // After an operation on a handed-out row: a failure pauses that row on
    // the clock (longer after each failure in a row) so the others pass; a
    // success forgets its failures.
    void note_outcome(const std::string& path, const RepoObject& row, bool failed);
    // A remote call that failed: the connection's pause before the next
    // attempt, and, when the store could not be reached, the drive's status
    // names the outage ("Cannot reach <server>: <reason>, trying again in
    // <n> s").
    void pause_after_failure(Connection& conn, const ConnectionResult& result, int attempt);
    // Notes an outage when the result is a failure to reach the store; true then.
    bool note_unreachable(const ConnectionResult& result);
    // A remote call that succeeded: the connection's pause returns to its
    // baseline and, after an outage, the status goes back to the line of
    // the item at hand, and rows paused by the outage go at once.
    void note_store_answered(Connection& conn);
    // The store answered: after an outage, the item's status line again and
    // the rows it paused go now.
    void end_outage();
    // The status line naming an outage, with its pause; "" when none is on.
    std::string outage_status(int64_t pauseSeconds);
    // The second from which a row in back-off may be handed out again (0 when
    // it is not backing off); called under in_progress_mutex.
    int64_t backoff_until(const std::string& path, const StoredRow& row) const;
    // Pending moves by source path (source -> destination); files_mutex held.
    std::map<std::string, std::string> moves_by_source();

    uint32_t last_listing = 0; // the mark of the latest ListingMerge; under files_mutex
    std::unique_ptr<StatementCache> statements;
    std::string open_error_text;
    std::mutex eviction_mutex;
    std::condition_variable eviction_cv;
    bool eviction_stop = false;
    orbisk::Clock::steady_time eviction_start{};
    std::atomic<uint64_t> eviction_tick_count{0};
    std::mutex worker_mutex; // leaf: guards worker_stop and worker_thread
    std::condition_variable worker_cv;
    bool worker_stop = false;
    std::atomic<bool> worker_wake{false};
    // The second the idle worker plans to wake at; INT64_MAX while it works
    // (every new pending row then raises worker_wake).
    std::atomic<int64_t> worker_wake_at{INT64_MAX};
    std::thread worker_thread;
    std::atomic<uint64_t> worker_pass_count{0};
    std::mutex checkpoint_mutex; // leaf: guards the three members below
    std::condition_variable checkpoint_cv;
    bool checkpoint_due = false;
    bool checkpoint_stop = false;
    std::thread checkpoint_thread;
    std::atomic<uint64_t> checkpoint_count{0};
    std::atomic<int> checkpoint_copied{0}; // log pages copied by the thread's last checkpoint
    // A commit found the log past kCommitCheckpointPages and left the copy
    // to the thread; cleared once a commit finds the log below it again.
    std::atomic<bool> log_handed_over{false};
    struct Backoff {
        int failures = 0;
        int64_t dirty = 0; // the row's change the failures were about
        int64_t until = 0; // seconds since the epoch
        bool unreachable = false; // the last failure was the store out of reach
    };
    std::map<std::string, Backoff> backoffs; // guarded by in_progress_mutex
    // The outage the queue met: the transport's words while the store is out
    // of reach ("" once it answers), and the status line of the item at hand,
    // sent again once it answers. Guarded by in_progress_mutex.
    std::string outage_reason;
    std::string item_status;
    // Notified (with in_progress_mutex) when a row leaves in_progress.
    std::condition_variable processed_cv;
};

// The name prefix under which the FUSE library hides a file that is removed
// or replaced while still open, until its last handle closes. Such a file
// lives in the drive only: the queue never sends it, and it is dropped when
// the drive opens again.
inline constexpr const char* kHiddenPrefix = ".fuse_hidden";

// The text in Unicode Normalization Form C (invalid UTF-8 is returned unchanged),
// for display only: keys of rows and stores are names as their bytes stand.
std::string normalized_string(std::string text);

// Writes one extended attribute on a local file without following links; a
// name without a namespace gets the "user." prefix. 0, or minus errno.
int setxattr_at_path(const char* path, std::string name, std::string value);

// Seconds since the epoch on the process clock.
int64_t files_db_now_seconds();

// The right to change one cache file's content: FilesDB::cache_data_mutex
// shared, then the file's content lock. unlock() and lock() let both go and
// take them again (in the same order).
class ContentGuard {
public:
    ContentGuard(FilesDB& db, const std::string& file)
        : data_(db.cache_data_mutex), file_(db.content_lock(file)), own_(*file_) {}
    void unlock() {
        own_.unlock();
        data_.unlock();
    }
    void lock() {
        data_.lock();
        own_.lock();
    }

private:
    std::shared_lock<std::shared_mutex> data_;
    std::shared_ptr<std::mutex> file_;
    std::unique_lock<std::mutex> own_;
};
