// FilesDB construction: the database file, its tables, views and indexes, the
// upgrade of files made by older releases, the root row and the loading of
// the FILES map; also the statement helpers every FilesDB source uses.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "cache/files_db.h"
#include "cache/files_db_sql.h"
#include "core/logging.h"
#include "core/status_sink.h"
#include "core/utils.h"

namespace {

// Serves as a template: open_database swaps FILES for LOCAL and REMOTE, so the word must not turn
// up in a column name. offline_state is absent here and comes from the last upgrade step, which
// alters FILES alone.
const char* const kCreateItemTable =
    "pragma encoding=utf8; CREATE TABLE FILES(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime INTEGER,isdir "
    "INTEGER,dirty INTEGER,id TEXT NOT NULL, last_poll INTEGER default 0, operation TEXT, cached_size INTEGER "
    "default 0, cache_file TEXT,permissions INTEGER,sync_state INTEGER default 0,symlink INTEGER default 0,deleted "
    "INTEGER default 0, parent_id TEXT NOT NULL, etag TEXT);";

const char* const kCreateSettings = "pragma encoding=utf8; CREATE TABLE SETTINGS(key TEXT PRIMARY KEY NOT NULL,value INTEGER);";

// The views and indexes, one script, in this order, without separators.
const char* const kViewsAndIndexes =
    "CREATE VIEW local_delete as select * from files where id in (select id from files except select id from local);"
    "CREATE VIEW local_update as select local.* from files, local where files.id = local.id and (files.mtime != "
    "local.mtime or files.size != local.size);"
    "CREATE VIEW local_rename as select local.*, files.path as src_path, files.parent_id as src_parent_id from files, "
    "local where files.id = local.id and files.path != local.path;"
    "CREATE VIEW files_uncommitted as select local.* from local, remote where local.id = remote.id and local.size = "
    "remote.size and local.id not in (select id from files);"
    "CREATE VIEW files_uncommitted_delete as select * from local_delete INTERSECT select * from remote_delete;"
    "CREATE VIEW files_uncommitted_rename as select local.*  from local, remote where local.id = remote.id and "
    "local.path = remote.path and local.id in (select id from files where files.id = local.id and files.path != "
    "local.path);"
    "CREATE VIEW remote_add as select * from remote where remote.path in (select remote.path from remote except "
    "select files.path from files);"
    "CREATE VIEW remote_delete as select * from files where path in (select path from files except select path from "
    "remote) order by path desc;"
    "CREATE VIEW remote_rename as select remote.*, files.path as src_path, files.parent_id as src_parent_id from "
    "files, remote where files.id = remote.id and files.path != remote.path and (files.mtime != remote.mtime and "
    "files.isdir == 0 ) order by remote.path;"
    "CREATE VIEW remote_update as select remote.* from files, remote where files.id = remote.id and (files.mtime != "
    "remote.mtime or files.size != remote.size);"
    "CREATE VIEW remote_write as select * from remote_add union select * from remote_update;"
    "CREATE INDEX \"FILES_index_id\" ON \"FILES\" (\"id\");"
    "CREATE INDEX \"FILES_index_parent_id\" ON \"FILES\" (\"parent_id\");"
    "CREATE INDEX \"LOCAL_index_id\" ON \"LOCAL\" (\"id\");"
    "CREATE INDEX \"LOCAL_index_parent_id\" ON \"LOCAL\" (\"parent_id\");"
    "CREATE INDEX \"REMOTE_index_id\" ON \"REMOTE\" (\"id\");"
    "CREATE INDEX \"REMOTE_index_parent_id\" ON \"REMOTE\" (\"parent_id\");"
    "CREATE VIEW local_add as select * from local where parent_id not like \"%__vqtemp%\" and id like "
    "\"%__vqtemp%\";"
    "CREATE VIEW local_write as select * from local_add union select * from local_update;"
    "CREATE VIEW local_update2 as select local.* from files, local where files.id = local.id and (files.mtime != "
    "local.mtime or files.size != local.size) and local.parent_id in (select local.id from files, local where "
    "local.isdir = 1 and files.id = local.id and (files.operation != local.operation));"
    "CREATE VIEW local_write2 as select * from local_add union select * from local_update2;";

// failure must hold exactly one %s, because it goes to fprintf as the format with the SQLite error
// as its argument. success must end in a newline, since open_database cuts off its last character
// before logging.
struct UpgradeStep {
    const char* sql;
    const char* failure; // printf format with one %s, standard error
    const char* success; // the log
    const char* column = nullptr; // the column a step adds to FILES: skipped when it is there
};

// Order matters: the update that sets deleted must follow the step that adds that column. The two
// updates name no column, so they run at every open and have to give the same result when
// repeated. Once the first has filled an id, for instance, its condition no longer matches that
// row.
const UpgradeStep kUpgradeSteps[] = {
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN permissions INTEGER;", "Permissions column already added: %s\n",
     "Permissions column added successfully\n", "permissions"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN sync_state INTEGER default 0;",
     "sync_state column already added: %s\n", "sync_state column added successfully\n", "sync_state"},
    {"pragma encoding=utf8; update files set id = \"__vqtemp__\" || cache_file where (id = \"\" or id is null) and "
     "operation = \"write\";",
     "couldn't update outstanding ops: %s\n", "outstanding ops updated successfully\n"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN symlink INTEGER default 0;", "Symlink column already added: %s\n",
     "Symlink column added successfully\n", "symlink"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN deleted INTEGER default 0;", "Deleted column already added: %s\n",
     "Deleted column added successfully\n", "deleted"},
    {"pragma encoding=utf8; update files set deleted = true where size == -1;", "couldn't update outstanding ops: %s\n",
     "outstanding ops updated successfully\n"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN parent_id TEXT;", "Parent column already added: %s\n",
     "Parent column added successfully\n", "parent_id"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN etag TEXT;", "ETag column already added: %s\n",
     "ETag column added successfully\n", "etag"},
    // The offline request has a column of its own: sync_state holds the
    // storage class that listings report.
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN offline_state INTEGER default 0;",
     "offline_state column already added: %s\n", "offline_state column added successfully\n", "offline_state"},
};

// Keep this in step with the CREATE VIEW statements above: a view missing here cannot be reached
// through known_view. The three tables are listed too, in upper case, as the match is exact.
const char* const kKnownViews[] = {
    "local_delete",  "local_update",      "local_rename",     "files_uncommitted", "files_uncommitted_delete",
    "files_uncommitted_rename", "remote_add", "remote_delete", "remote_rename",     "remote_update",
    "remote_write",  "local_add",         "local_write",      "local_update2",     "local_write2",
    "FILES",         "LOCAL",             "REMOTE",
};

// The names of a table's columns.
std::set<std::string> table_columns(sqlite3* db, const std::string& table) {
    // An empty set also stands for a failed prepare. open_database then tries every ALTER, and
    // those whose column exists fail with a message and change nothing.
    std::set<std::string> names;
    sqlite3_stmt* statement = nullptr;
    // A table name cannot be a bound parameter, so it is joined into the text; pass fixed names.
    const std::string sql = "PRAGMA table_info(" + table + ");";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return names;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // table_info returns one row per column of the table, with the name in result column 1,
        // after the column's number.
        const unsigned char* name = sqlite3_column_text(statement, 1);
        if (name) names.insert(reinterpret_cast<const char*>(name));
    }
    sqlite3_finalize(statement);
    return names;
}

std::string ascii_upper(std::string text) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char holding a UTF-8 byte can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

// ---------------------------------------------------------------- helpers

namespace files_db_detail {

// Accepts any letter case, so "local" gives "LOCAL". What comes back is one of three fixed words,
// which lets callers place it in SQL text.
std::optional<std::string> canonical_table(const std::string& which) {
    const std::string upper = ascii_upper(which);
    if (upper == "FILES" || upper == "LOCAL" || upper == "REMOTE") return upper;
    return std::nullopt;
}

// Turns "select * from FILES" with which = "local" into "select * from LOCAL". An unknown table
// gives an empty string, which the FilesDBStatement constructor refuses with an error of its own,
// so callers need no separate check.
std::string sql_for(const std::string& sqlTemplate, const std::string& which) {
    const auto table = canonical_table(which);
    if (!table) return "";
    return ReplaceString(sqlTemplate, "FILES", *table);
}

// Unlike canonical_table this is case-sensitive: "LOCAL_ADD" is not found. The result is a copy of
// the list's entry.
std::optional<std::string> known_view(const std::string& name) {
    for (const char* view : kKnownViews) {
        if (name == view) return std::string(view);
    }
    return std::nullopt;
}

// Finds the smallest string that sorts after everything beginning with prefix, in byte order. For
// "/a/" it is "/a0", since '/' is 0x2F and '0' is 0x30. Paths compare the same way in SQLite, as
// the path column declares no collation, so the range can use the primary key's index.
std::optional<std::string> prefix_upper_bound(const std::string& prefix) {
    // Trailing 0xFF bytes cannot be raised, so they are dropped and the byte before them is raised
    // instead: "a" followed by 0xFF gives "b".
    std::string upper = prefix;
    while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
    // An empty prefix, or one made up of 0xFF bytes, has no upper bound; the range is then open at
    // the top.
    if (upper.empty()) return std::nullopt;
    // The last byte is at most 0xFE here, so adding one cannot wrap to zero.
    upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
    return upper;
}

// For "/a/" and firstParameter 1 this gives "path >= ?1 and path < ?2"; without an upper bound the
// second half is left out. Bind with bind_prefix_range and the same arguments, as both ask
// prefix_upper_bound whether the second parameter exists.
std::string prefix_range_clause(const std::string& prefix, int firstParameter) {
    std::string clause = "path >= ?" + std::to_string(firstParameter);
    if (prefix_upper_bound(prefix)) clause += " and path < ?" + std::to_string(firstParameter + 1);
    return clause;
}

// Returns the next free parameter number, so further conditions can be numbered after the range: 3
// when starting at 1 with an upper bound, 2 without one.
int bind_prefix_range(FilesDBStatement& statement, const std::string& prefix, int firstParameter) {
    statement.bind_text(firstParameter, prefix);
    if (auto upper = prefix_upper_bound(prefix)) {
        statement.bind_text(firstParameter + 1, *upper);
        return firstParameter + 2;
    }
    return firstParameter + 1;
}

// The parameter is the 1-based byte position where the child's name starts, to be used beside a
// prefix range. With "/a/" it is 4: "/a/b" leaves "b", which has no slash and matches, while
// "/a/b/c" leaves "b/c" and does not. The cast to BLOB makes substr count bytes, so a
// std::string's size plus one is right for non-ASCII paths too.
std::string direct_child_clause(int parameter) {
    // substr of an empty blob is NULL, hence the coalesce.
    return "coalesce(instr(substr(CAST(path AS BLOB), ?" + std::to_string(parameter) + "), X'2F'), 0) = 0";
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Accepts a single path component. A slash would add a level, "." and ".." would point at another
// directory, and a NUL would cut the name short in C calls.
bool is_safe_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Keeps the low 32 bits and drops the rest, so 4294967297 becomes 1 and 2147483648 becomes
// -2147483648. The unsigned steps make the reduction modulo 2^32 explicit.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

} // namespace files_db_detail

// Finalizes idle statements only. One still lent out is not in the map, so it must have been given
// back before this runs.
FilesDB::StatementCache::~StatementCache() {
    for (auto& entry : idle)
        for (sqlite3_stmt* statement : entry.second) sqlite3_finalize(statement);
}

// Hands out a statement for one user at a time: it leaves the idle list until give_back, so two
// threads running the same SQL get two statements. Returns null when the text does not compile,
// and the reason is then on the connection.
sqlite3_stmt* FilesDB::StatementCache::take(const std::string& sql) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = idle.find(sql);
        if (it != idle.end() && !it->second.empty()) {
            sqlite3_stmt* statement = it->second.back();
            it->second.pop_back();
            return statement;
        }
    }
    // Prepared after the lock is released, so compiling one statement does not hold up threads
    // that want an idle one.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

// The idle list has no limit and is keyed by the full text. Bind values instead of writing them
// into the SQL, or each new value leaves another statement behind.
void FilesDB::StatementCache::give_back(const std::string& sql, sqlite3_stmt* statement) {
    // The reset ends the statement's read, which would otherwise stay open while it sits idle and
    // keep a checkpoint from finishing. Its return code merely repeats the last step's error.
    sqlite3_reset(statement);
    // Also drops pointers set by bind_text_held, whose memory may be gone by the next use.
    sqlite3_clear_bindings(statement);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = idle.find(sql);
    if (it == idle.end()) it = idle.emplace(sql, std::vector<sqlite3_stmt*>()).first;
    it->second.push_back(statement);
}

// Does not throw on failure: the reason goes into refused, the binds become no-ops and step
// returns SQLITE_MISUSE. Callers can therefore bind first and check the step alone.
FilesDBStatement::FilesDBStatement(FilesDB& db, std::string text) : owner(db), sql(std::move(text)) {
    if (owner.db == nullptr || !owner.statements) {
        refused = "database is not open";
    } else if (sql.empty()) {
        refused = "unknown table or view name";
    } else {
        statement = owner.statements->take(sql);
        if (statement == nullptr) refused = sqlite3_errmsg(owner.db);
    }
}

FilesDBStatement::~FilesDBStatement() {
    // Goes through the owner's cache, so a FilesDBStatement must not outlive its FilesDB.
    if (statement != nullptr) owner.statements->give_back(sql, statement);
}

void FilesDBStatement::bind_text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may be a temporary. Indexes start at
    // 1.
    if (statement) sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}
void FilesDBStatement::bind_text_held(int index, std::string_view value) {
    // SQLITE_STATIC makes no copy: the bytes must stay valid and unchanged until the parameter is
    // bound again or this object is destroyed. A default-constructed view has a null pointer,
    // which SQLite binds as NULL, not as empty text.
    if (statement) sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
}
void FilesDBStatement::reset() {
    // Needed before binding again after a step; SQLite refuses binds on a running statement. Bound
    // values survive the reset, so a loop need rebind only what changes.
    if (statement) sqlite3_reset(statement);
}
void FilesDBStatement::bind_int(int index, int32_t value) {
    if (statement) sqlite3_bind_int(statement, index, value);
}
void FilesDBStatement::bind_int64(int index, int64_t value) {
    if (statement) sqlite3_bind_int64(statement, index, value);
}
int FilesDBStatement::step() {
    if (statement == nullptr) return SQLITE_MISUSE;
    sqlite3_mutex* connection_mutex = sqlite3_db_mutex(owner.db);
    // The change count and error text belong to the connection, not the statement. Holding its
    // mutex across the step and the reads keeps another thread's statement from replacing them in
    // between; the mutex is recursive, so sqlite3_step can enter it again.
    sqlite3_mutex_enter(connection_mutex);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) {
        // Meaningful for INSERT, UPDATE and DELETE. After a SELECT, sqlite3_changes still reports
        // the latest write on the connection.
        last_changes = sqlite3_changes(owner.db);
    } else if (rc != SQLITE_ROW) {
        last_error = sqlite3_errmsg(owner.db);
    }
    sqlite3_mutex_leave(connection_mutex);
    return rc;
}

// Looks for a refusal at construction first, then the text saved by a failed step, and last the
// connection's current message, which other statements may have changed.
std::string FilesDBStatement::error() const {
    if (!refused.empty()) return refused;
    if (!last_error.empty()) return last_error;
    return owner.db ? sqlite3_errmsg(owner.db) : "database is not open";
}

int64_t files_db_now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(orbisk::clock().wall_now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- opening

FilesDB::FilesDB(std::string dbPath, std::wstring /*wideDbPath*/, std::string dataRoot, std::string mountPath,
                 Connection* conn, std::map<std::string, std::string> opts)
    : options(std::move(opts)), db_path(std::move(dbPath)), data_root(std::move(dataRoot)),
      mount_path(std::move(mountPath)), connection(conn) {
    // The mutex is recursive because load_map locks it again on this thread.
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    ::mkdir(db_path.c_str(), 0755);
    cache_used_checked =
        std::chrono::duration_cast<std::chrono::milliseconds>(orbisk::clock().wall_now().time_since_epoch()).count();
    cache_used_bytes = 0;
    open_database();
    // With no database the object still exists, but the map stays empty and neither the
    // checkpointer nor eviction is started. The reason stays in open_error_text.
    if (db == nullptr) return;
    write_root_row();
    copy_uncopied_listings();
    // Comes after the root row is written, so the map is read from tables that already hold it,
    // and before the two background starts.
    load_map();
    start_checkpointer();
    start_eviction();
}

FilesDB::~FilesDB() {
    // The workers are stopped before files_mutex is taken: a thread waiting for that mutex could
    // not finish while the destructor held it.
    stop_worker();
    stop_eviction();
    stop_checkpointer();
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    // Cached statements must be finalized first, because sqlite3_close refuses with SQLITE_BUSY
    // and leaves the connection open while any remain.
    statements.reset();
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
}

// Returns nothing on success and the error text on failure. SQL may hold several statements; they
// run in order up to the first that fails, and the earlier ones keep their effect unless the
// script opened a transaction. Result rows are discarded.
std::optional<std::string> FilesDB::exec(const std::string& sql) {
    if (db == nullptr) return std::string("database is not open");
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::optional<std::string> result;
    if (rc != SQLITE_OK) result = error != nullptr ? std::string(error) : std::string(sqlite3_errstr(rc));
    sqlite3_free(error);
    return result;
}

void FilesDB::open_database() {
    // Up to here db_path is the directory; from here on it is the file. Calling this twice would
    // append the name twice.
    db_path += "/kvfs_files.db";
    sqlite3* handle = nullptr;
    if (sqlite3_open(db_path.c_str(), &handle) != SQLITE_OK) {
        open_error_text = handle != nullptr ? sqlite3_errmsg(handle) : "out of memory";
        std::fprintf(stderr, "Can't open database: %s\n", open_error_text.c_str());
        // SQLite usually hands back a handle even when opening fails, and it has to be closed. The
        // message is copied before that, as its memory belongs to the handle; closing null does
        // nothing.
        sqlite3_close(handle);
        // Only this drive fails: the application hears of it, the process goes on.
        auto id = options.find("id");
        core::status_sink().tell(id == options.end() ? std::string() : id->second,
                                 "KESTRUNE_CONNECT_FAILURE:Can't open database: " + open_error_text);
        return;
    }
    db = handle;
    // The log's checkpoint thread has a connection of its own: a statement
    // that meets its lock waits for it rather than failing ("database is
    // locked"), which would drop the write.
    sqlite3_busy_timeout(db, 5000);
    statements = std::make_unique<StatementCache>(db);
    // The database is a cache of the remote tree and of local state that the
    // engine writes on every fetch and listing. A write-ahead log with normal
    // syncing makes a commit an append without fsync; the database stays
    // consistent after a crash of the process or of the machine, and only a
    // power loss can take back the last commits.
    exec("PRAGMA journal_mode=WAL;");
    // The journal mode is remembered in the file, but this setting belongs to the connection and
    // has to be made at every open.
    exec("PRAGMA synchronous=NORMAL;");

    // On an existing database these fail because the tables are there, and the result is ignored
    // on purpose of reuse: the old rows stay.
    for (const char* table : {"FILES", "LOCAL", "REMOTE"}) exec(ReplaceString(kCreateItemTable, "FILES", table));
    // A new database has every column already: only an older one is upgraded.
    const std::set<std::string> columns = table_columns(db, "FILES");
    for (const UpgradeStep& step : kUpgradeSteps) {
        if (step.column && columns.count(step.column)) continue;
        // A failed step is reported and the loop goes on, so one error does not hold back later
        // columns.
        if (auto error = exec(step.sql)) {
            std::fprintf(stderr, step.failure, error->c_str());
        } else {
            KVLOG("info") << std::string(step.success, std::strlen(step.success) - 1);
        }
    }
    exec(kCreateSettings);
    // Runs after the upgrades, since the index on parent_id needs a column that an older FILES may
    // lack. The script stops at its first error, so where local_delete already exists nothing
    // after it runs; a view added to the script reaches new databases only.
    exec(kViewsAndIndexes);
    exec("update local set dirty = 0;");
}

// The root is stored under the empty path, and load_map gives it the key "/". An existing row is
// kept with its times and permissions.
void FilesDB::write_root_row() {
    const std::string root;
    if (get(root, "FILES").first) return;
    RepoObject row;
    row.mtime = files_db_now_seconds();
    row.atime = row.mtime;
    row.isdir = 1;
    row.permissions = 493;
    row.id = "0";
    // The root is its own parent, so a lookup of rows whose parent_id is "0" returns the root
    // along with its children.
    row.parent_id = "0";
    put(root, row, true, "FILES");
}

void FilesDB::load_map() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    // A streamed upload that the last run did not finish is sent again from
    // its cache file, which holds every byte written; a row without one is dropped.
    {
        // Must run before the delete below, which removes whatever is still marked
        // write_streaming. A NULL cache_file makes the comparison NULL, so such a row is not
        // changed here and is deleted.
        FilesDBStatement resend(*this, "update FILES set operation = \"write\", dirty = ?1 where operation = "
                                       "\"write_streaming\" and cache_file <> \"\"");
        resend.bind_int64(1, files_db_now_seconds());
        resend.step();
    }
    exec("delete from FILES where operation = \"write_streaming\";");
    // Files hidden while open (see kHiddenPrefix) lived here only, and
    // their last handle is gone with the last run: they and their cache
    // files go.
    {
        // In GLOB a star also matches slashes, so the first pattern alone would accept files below
        // a directory with such a name. The second rules out paths with a slash after the prefix,
        // leaving the last component to carry it. kHiddenPrefix must hold no quote or GLOB
        // wildcard.
        const std::string hidden = "path GLOB '*/" + std::string(kHiddenPrefix) + "*' and path NOT GLOB '*/" +
                                   std::string(kHiddenPrefix) + "*/*' and isdir = 0";
        FilesDBStatement files(*this, "select cache_file from FILES where " + hidden);
        // Cache files go before the rows, since the rows hold their names. If the process ends in
        // between, the rows are still there and the next start repeats the work.
        while (files.step() == SQLITE_ROW) {
            const unsigned char* name = sqlite3_column_text(files.get(), 0);
            if (name != nullptr && *name != '\0') {
                unlink_data(local_cache_path(reinterpret_cast<const char*>(name)).c_str());
            }
        }
        exec("delete from FILES where " + hidden + ";");
    }
    FilesDBStatement statement(*this, "select * from FILES");
    while (statement.step() == SQLITE_ROW) {
        auto [path, row] = ro_from_sqlite_row(statement.get());
        // The entry is made first and filled second, because assign takes the name from the key
        // inside the map.
        auto at = files_map.emplace(path.empty() ? "/" : path, StoredRow()).first;
        at->second.assign(row, at->first.name());
    }
}

void FilesDB::sync_database() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    // FULL waits for writers and older readers, up to the busy timeout, then copies the whole log
    // into the database file and syncs it. The outcome is not passed on to the caller.
    exec("PRAGMA wal_checkpoint(FULL);");
}

bool FilesDB::empty() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    return files_map.empty();
}

// Counts map entries, not table rows; the root's entry under "/" is included.
int32_t FilesDB::length() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    return static_cast<int32_t>(files_map.size());
}
