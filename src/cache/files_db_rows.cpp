// FilesDB row store: converting rows to records, choosing a table's map and
// lock, writing, looking up, listing, erasing and renaming rows, replacing
// temporary ids, reading the comparison views, settings and usage, explicit
// transactions, and NFC normalisation of names for display.
//
// Folder queries select a folder's rows by an exact byte range on the path
// (prefix <= path < prefix with its last byte raised), which the path index
// serves and which neither ignores letter case nor treats "%" or "_" as
// wildcards.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>

#include "cache/files_db.h"
#include "cache/files_db_sql.h"
#include "core/logging.h"
#include "platform/unicode/unicode.h"
#include "core/utils.h"

using files_db_detail::bind_prefix_range;
using files_db_detail::bind_row_columns;
using files_db_detail::known_view;
using files_db_detail::low32;
using files_db_detail::prefix_range_clause;
using files_db_detail::sql_for;
using files_db_detail::starts_with;

namespace {

// The columns the three item tables share, in the order bind_row_columns
// binds them after the path.
const std::string kSharedColumns =
    "PATH, SIZE, MTIME, ISDIR, DIRTY, ID, LAST_POLL, OPERATION, CACHED_SIZE, CACHE_FILE, PERMISSIONS, SYNC_STATE, "
    "SYMLINK, DELETED, PARENT_ID, ETAG";

const char* const kUpdateRow =
    "update FILES set SIZE = ?, MTIME = ?, ISDIR = ?, DIRTY = ?, ID = ?, LAST_POLL = ?, OPERATION = ?, CACHED_SIZE = "
    "?, CACHE_FILE = ?, PERMISSIONS = ?, SYNC_STATE = ?, SYMLINK = ?, DELETED = ?, PARENT_ID = ?, ETAG = ? where "
    "path = ?;";
const char* const kInsertRow =
    "insert into FILES (PATH, SIZE, MTIME, ISDIR, DIRTY, ID, LAST_POLL, OPERATION, CACHED_SIZE, CACHE_FILE, "
    "PERMISSIONS, SYNC_STATE, SYMLINK, DELETED, PARENT_ID, ETAG) VALUES(?, ?, ?, ?, ? , ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?);";

// FILES also keeps the offline state, a column the other two tables lack.
const char* const kUpdateFilesRow =
    "update FILES set SIZE = ?, MTIME = ?, ISDIR = ?, DIRTY = ?, ID = ?, LAST_POLL = ?, OPERATION = ?, CACHED_SIZE = "
    "?, CACHE_FILE = ?, PERMISSIONS = ?, SYNC_STATE = ?, SYMLINK = ?, DELETED = ?, PARENT_ID = ?, ETAG = ?, "
    "OFFLINE_STATE = ? where path = ?;";
// The same updates for a row whose id and parent id stay: an update that
// names ID or PARENT_ID rewrites both index entries even when their values
// do not change (two index pages more per table in the write-ahead log), so
// these name neither and match only a row that holds the same two values.
// The parameters are numbered as in the updates above.
const char* const kUpdateRowKeepingKeys =
    "update FILES set SIZE = ?1, MTIME = ?2, ISDIR = ?3, DIRTY = ?4, LAST_POLL = ?6, OPERATION = ?7, CACHED_SIZE = "
    "?8, CACHE_FILE = ?9, PERMISSIONS = ?10, SYNC_STATE = ?11, SYMLINK = ?12, DELETED = ?13, ETAG = ?15 where path = "
    "?16 and ID = ?5 and PARENT_ID = ?14;";
const char* const kUpdateFilesRowKeepingKeys =
    "update FILES set SIZE = ?1, MTIME = ?2, ISDIR = ?3, DIRTY = ?4, LAST_POLL = ?6, OPERATION = ?7, CACHED_SIZE = "
    "?8, CACHE_FILE = ?9, PERMISSIONS = ?10, SYNC_STATE = ?11, SYMLINK = ?12, DELETED = ?13, ETAG = ?15, "
    "OFFLINE_STATE = ?16 where path = ?17 and ID = ?5 and PARENT_ID = ?14;";
const char* const kInsertFilesRow =
    "insert into FILES (PATH, SIZE, MTIME, ISDIR, DIRTY, ID, LAST_POLL, OPERATION, CACHED_SIZE, CACHE_FILE, "
    "PERMISSIONS, SYNC_STATE, SYMLINK, DELETED, PARENT_ID, ETAG, OFFLINE_STATE) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?);";

bool is_ds_store(const std::string& path) {
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? path : path.substr(slash + 1)) == ".DS_Store";
}

std::string column_text(sqlite3_stmt* statement, int column) {
    if (column >= sqlite3_column_count(statement)) return "";
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// The two made-up entries that begin every folder listing.
RepoObject dot_entry(const char* name) {
    RepoObject entry;
    entry.name = name;
    entry.mtime = files_db_now_seconds();
    entry.size = 1;
    entry.isdir = 1;
    entry.permissions = 493;
    return entry;
}

void report_failure(const FilesDBStatement& statement) {
    std::fprintf(stderr, "Failed to execute statement: %s\n", statement.error().c_str());
}

} // namespace

void files_db_detail::bind_row_columns(FilesDBStatement& s, const RepoObject& row, int first) {
    s.bind_int64(first + 0, row.size);
    s.bind_int64(first + 1, row.mtime);
    s.bind_int(first + 2, row.isdir);
    s.bind_int(first + 3, low32(row.dirty));
    s.bind_text_held(first + 4, row.id);
    s.bind_int(first + 5, low32(row.last_poll));
    s.bind_text_held(first + 6, row.operation);
    s.bind_int64(first + 7, row.cached_size);
    s.bind_text_held(first + 8, row.cache_file);
    s.bind_int64(first + 9, row.permissions);
    s.bind_int(first + 10, row.sync_state);
    s.bind_int(first + 11, row.symlink);
    s.bind_int(first + 12, row.deleted);
    s.bind_text_held(first + 13, row.parent_id);
    s.bind_text_held(first + 14, row.etag);
}

FilesDB::RowMap& FilesDB::map_which(const std::string& which) {
    if (which == "LOCAL") return local_map;
    if (which == "REMOTE") return remote_map;
    return files_map;
}

KnownPaths* FilesDB::known_which(const std::string& which) {
    if (which == "LOCAL") return &local_known;
    if (which == "REMOTE") return &remote_known;
    return nullptr;
}

namespace {

// True when reading the row at path back from its table gives the record
// (apart from in_store, which get sets): the name is the path's last part,
// the two numbers the table keeps in 32 bits fit, and the fields that have
// no column are empty.
bool table_keeps(const std::string& path, const RepoObject& row) {
    if (path.empty()) return false; // the root row is read back under "/"
    const auto slash = path.rfind('/');
    const std::string_view whole(path);
    const std::string_view name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    return row.name == name && row.dirty == low32(row.dirty) && row.last_poll == low32(row.last_poll) &&
           row.atime == 0 && row.offline_state == 0 && row.download_url.empty() && row.src_path.empty() &&
           row.src_parent_id.empty();
}

} // namespace

StoredRow* FilesDB::hold_row(const std::string& which, const std::string& path, const RepoObject& row) {
    RowMap& map = map_which(which);
    KnownPaths* known = known_which(which);
    if (known == nullptr || !table_keeps(path, row)) {
        // A key is made only for a path the map does not hold yet, placed
        // where the one search found its place.
        auto at = map.lower_bound(RowKey::Path(path));
        const bool found = at != map.end() && !map.key_comp()(RowKey::Path(path), at->first);
        const bool wasPending = !found || at->second.dirty != 0;
        if (!found) at = map.emplace_hint(at, path, StoredRow());
        StoredRow& held = at->second;
        held.assign(row, at->first.name());
        if (&map != &files_map) return &held;
        // A row whose change just reached the store counts as seen by every
        // listing under way: one that began before the store held it must
        // not take it away when it ends.
        if (wasPending && row.dirty == 0) held.listing = std::max(held.listing, last_listing);
        return &held;
    }
    map.erase(path);
    known->insert(path);
    return nullptr;
}

std::recursive_mutex& FilesDB::mutex_which(const std::string& which) {
    if (which == "LOCAL") return local_mutex;
    if (which == "REMOTE") return remote_mutex;
    return files_mutex;
}

std::pair<std::string, RepoObject> FilesDB::ro_from_sqlite_row(sqlite3_stmt* statement) {
    RepoObject row;
    std::string path = column_text(statement, 0);
    row.path = path;
    const auto slash = path.rfind('/');
    row.name = slash == std::string::npos ? path : path.substr(slash + 1);
    row.size = sqlite3_column_int64(statement, 1);
    row.mtime = sqlite3_column_int64(statement, 2);
    row.isdir = sqlite3_column_int(statement, 3);
    row.dirty = sqlite3_column_int(statement, 4);
    row.id = column_text(statement, 5);
    row.last_poll = sqlite3_column_int(statement, 6);
    row.operation = column_text(statement, 7);
    row.cached_size = sqlite3_column_int64(statement, 8);
    row.cache_file = column_text(statement, 9);
    row.permissions = sqlite3_column_int64(statement, 10);
    row.sync_state = static_cast<int32_t>(sqlite3_column_int64(statement, 11));
    row.symlink = static_cast<int32_t>(sqlite3_column_int64(statement, 12));
    row.deleted = static_cast<int32_t>(sqlite3_column_int64(statement, 13));
    row.parent_id = column_text(statement, 14);
    row.etag = column_text(statement, 15);
    // Later columns by name: FILES rows carry offline_state, the rename views
    // src_path and src_parent_id.
    const int columns = sqlite3_column_count(statement);
    for (int column = 16; column < columns; ++column) {
        const char* name = sqlite3_column_name(statement, column);
        if (name == nullptr) continue;
        const std::string_view label(name);
        if (label == "offline_state") {
            row.offline_state = sqlite3_column_int(statement, column);
        } else if (label == "src_path") {
            row.src_path = column_text(statement, column);
        } else if (label == "src_parent_id") {
            row.src_parent_id = column_text(statement, column);
        }
    }
    return {std::move(path), std::move(row)};
}

int FilesDB::put(const std::string& path, const RepoObject& row, bool toDb, std::string which) {
    if (is_ds_store(path)) return 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    RowMap& map = map_which(which);
    if (&map == &files_map && (row.dirty > 0 || row.offline_state == 1)) note_pending(row);
    if (!toDb) {
        auto at = map.find(path);
        if (at == map.end()) at = map.emplace(path, StoredRow()).first;
        at->second.assign(row, at->first.name());
        return 0;
    }
    const bool filesTable = files_db_detail::canonical_table(which) == std::optional<std::string>("FILES");
    auto insert_row = [&](FilesDBStatement& insert) {
        insert.bind_text(1, path);
        bind_row_columns(insert, row, 2);
        if (filesTable) insert.bind_int(17, row.offline_state);
        return insert.step();
    };
    // A path that neither the map nor the known paths hold has no row yet:
    // it is inserted at once, without an update that finds nothing first
    // (a write transaction of its own). An insert that meets a row after
    // all goes the usual way.
    const KnownPaths* known = known_which(which);
    if (map.count(RowKey::Path(path)) == 0 && (known == nullptr || !known->contains(path))) {
        FilesDBStatement insert(*this, filesTable ? std::string(kInsertFilesRow) : sql_for(kInsertRow, which));
        if (!insert.ok()) {
            report_failure(insert);
            return -1;
        }
        const int inserted = insert_row(insert);
        if (inserted == SQLITE_DONE) {
            hold_row(which, path, row);
            return 1;
        }
        if ((inserted & 0xff) != SQLITE_CONSTRAINT) {
            report_failure(insert);
            return -1;
        }
    }
    // Usually the row keeps its id and parent id: updated without touching
    // the indexes. Otherwise (or when there is no row) the full update runs.
    for (const bool keepingKeys : {true, false}) {
        const char* const sql = keepingKeys ? (filesTable ? kUpdateFilesRowKeepingKeys : kUpdateRowKeepingKeys)
                                            : (filesTable ? kUpdateFilesRow : kUpdateRow);
        FilesDBStatement update(*this, filesTable ? std::string(sql) : sql_for(sql, which));
        if (!update.ok()) {
            report_failure(update);
            return -1;
        }
        bind_row_columns(update, row, 1);
        if (filesTable) update.bind_int(16, row.offline_state);
        update.bind_text(filesTable ? 17 : 16, path);
        if (update.step() != SQLITE_DONE) {
            report_failure(update);
            return -1;
        }
        if (update.changes() != 0) {
            hold_row(which, path, row);
            return 0;
        }
    }
    FilesDBStatement insert(*this, filesTable ? std::string(kInsertFilesRow) : sql_for(kInsertRow, which));
    if (!insert.ok()) {
        report_failure(insert);
        return -1;
    }
    if (insert_row(insert) != SQLITE_DONE) {
        report_failure(insert);
        return -1;
    }
    hold_row(which, path, row);
    return 1;
}

namespace {
// How many of `remaining` rows one statement of a batch takes: the largest
// power of two up to `most`. The statements stay cached for the next
// batches, and their sizes stay few.
size_t rows_per_statement(size_t remaining, size_t most) {
    size_t count = 1;
    while (count * 2 <= std::min(remaining, most)) count *= 2;
    return count;
}

using RowEntry = std::pair<std::string, RepoObject>;

// Inserts the rows into `table` ("or ignore"), up to 32 to a statement, the
// values bound from the records (the path and FILES's offline state too;
// the bytes stay where they are until the statement has run). "Or ignore":
// a statement that cannot abort half-way needs no journal of its own, which
// would copy every page it touches. After each statement, `stored` is told
// of its rows and whether the table took all of them.
void insert_rows(FilesDB& db, const std::string& table, bool offlineState, const std::vector<const RowEntry*>& rows,
                 const std::function<void(const RowEntry&, bool)>& stored) {
    const int columns = offlineState ? 17 : 16;
    const std::string values = offlineState ? "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    const std::string head = "insert or ignore into " + table + " (" + kSharedColumns +
                             std::string(offlineState ? ", OFFLINE_STATE" : "") + ") VALUES ";
    for (size_t first = 0, count = 0; first < rows.size(); first += count) {
        count = rows_per_statement(rows.size() - first, 32);
        std::string sql = head + values;
        for (size_t i = 1; i < count; ++i) sql += "," + values;
        FilesDBStatement insert(db, sql);
        // Every bind takes the connection's mutex: held here once, each of
        // the statement's hundreds of binds re-enters it without waiting.
        sqlite3_mutex* connection = insert.ok() ? sqlite3_db_mutex(sqlite3_db_handle(insert.get())) : nullptr;
        sqlite3_mutex_enter(connection);
        for (size_t i = 0; i < count; ++i) {
            const auto& [path, row] = *rows[first + i];
            const int base = static_cast<int>(i) * columns + 1;
            insert.bind_text_held(base, path);
            bind_row_columns(insert, row, base + 1);
            if (offlineState) insert.bind_int(base + 16, row.offline_state);
        }
        const bool inserted = insert.step() == SQLITE_DONE && insert.changes() == static_cast<int>(count);
        sqlite3_mutex_leave(connection);
        for (size_t i = first; i < first + count; ++i) stored(*rows[i], inserted);
    }
}
} // namespace

size_t FilesDB::put_files_rows(const std::vector<std::pair<std::string, RepoObject>>& rows, uint32_t mark) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    size_t marked = 0;
    // A row stored through put is found again for its mark.
    auto put_marked = [&](const std::string& path, const RepoObject& row) {
        put(path, row, true, "FILES");
        if (mark != 0 && mark_listed(path, mark)) ++marked;
    };
    std::vector<const RowEntry*> fresh;
    fresh.reserve(rows.size());
    for (const auto& entry : rows) {
        if (is_ds_store(entry.first)) continue;
        auto held = files_map.find(RowKey::Path(entry.first));
        if (held == files_map.end()) {
            fresh.push_back(&entry);
        } else if (held->second.holds(entry.second, held->first.name())) {
            // The map mirrors the table: a row listed as it is stays unwritten.
            held->second.listing = std::max(held->second.listing, mark);
            if (mark != 0) ++marked;
        } else {
            put_marked(entry.first, entry.second);
        }
    }
    insert_rows(*this, "FILES", true, fresh, [&](const RowEntry& entry, bool inserted) {
        const auto& [path, row] = entry;
        if (!inserted) {
            // Some row of its statement was not stored: each goes the usual
            // way (a row stored already is written again with the same values).
            put_marked(path, row);
            return;
        }
        if (row.dirty > 0 || row.offline_state == 1) note_pending(row);
        StoredRow* held = hold_row("FILES", path, row);
        if (mark != 0 && held != nullptr) {
            held->listing = std::max(held->listing, mark);
            ++marked;
        }
    });
    return marked;
}

void FilesDB::put_as_in_files(const std::vector<std::pair<std::string, RepoObject>>& rows, const std::string& which,
                              const std::vector<char>* held) {
    KnownPaths* known = known_which(which);
    if (known == nullptr) {
        for (const auto& [path, row] : rows) put(path, row, true, which);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    const RowMap& map = map_which(which);
    std::vector<const RowEntry*> fresh;
    fresh.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& entry = rows[i];
        const auto& [path, row] = entry;
        if (is_ds_store(path) || (held != nullptr && (*held)[i] != 0)) continue;
        if (!table_keeps(path, row) || map.count(RowKey::Path(path)) != 0 || known->contains(path)) {
            if (!table_holds(path, row, which)) put(path, row, true, which);
        } else {
            fresh.push_back(&entry);
        }
    }
    // The columns the three tables share (FILES's offline state left out),
    // bound from the records: reading them back from FILES's rows by their
    // paths would cost more than binding them.
    insert_rows(*this, known == &local_known ? "LOCAL" : "REMOTE", false, fresh,
                [&](const RowEntry& entry, bool inserted) {
                    if (inserted) {
                        known->insert(entry.first);
                    } else {
                        // Some row of its statement was not stored: each goes
                        // the usual way (a row stored already is written again
                        // with the same values).
                        put(entry.first, entry.second, true, which);
                    }
                });
}

bool FilesDB::table_holds(const std::string& path, const RepoObject& row, const std::string& which) {
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    RowMap& map = map_which(which);
    if (auto held = map.find(RowKey::Path(path)); held != map.end()) return held->second.holds(row, held->first.name());
    const KnownPaths* known = known_which(which);
    // Only a row this run wrote or read is compared: one the table holds
    // from an earlier run is written again, as before.
    if (known == nullptr || !known->contains(path) || !table_keeps(path, row)) return false;
    // The row's columns compared with the values a write would bind.
    FilesDBStatement statement(
        *this, sql_for("select count(*) from FILES where PATH = ?1 and SIZE IS ?2 and MTIME IS ?3 and ISDIR IS ?4 and "
                       "DIRTY IS ?5 and ID IS ?6 and LAST_POLL IS ?7 and OPERATION IS ?8 and CACHED_SIZE IS ?9 and "
                       "CACHE_FILE IS ?10 and PERMISSIONS IS ?11 and SYNC_STATE IS ?12 and SYMLINK IS ?13 and "
                       "DELETED IS ?14 and PARENT_ID IS ?15 and ETAG IS ?16",
                       which));
    if (!statement.ok()) return false;
    statement.bind_text(1, path);
    bind_row_columns(statement, row, 2);
    return statement.step() == SQLITE_ROW && sqlite3_column_int(statement.get(), 0) == 1;
}

bool FilesDB::reads_as(const std::string& path, const RepoObject& stored, const RepoObject& row) {
    // The columns put binds, as the table gives them back.
    return table_keeps(path, row) && stored.size == row.size && stored.mtime == row.mtime &&
           stored.isdir == row.isdir && stored.dirty == row.dirty && stored.id == row.id &&
           stored.last_poll == row.last_poll && stored.operation == row.operation &&
           stored.cached_size == row.cached_size && stored.cache_file == row.cache_file &&
           stored.permissions == row.permissions && stored.sync_state == row.sync_state &&
           stored.symlink == row.symlink && stored.deleted == row.deleted && stored.parent_id == row.parent_id &&
           stored.etag == row.etag;
}

bool FilesDB::new_to_copies(const std::string& path, const RepoObject& row) {
    if (is_ds_store(path) || !table_keeps(path, row)) return false;
    for (const char* which : {"REMOTE", "LOCAL"}) {
        std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
        if (map_which(which).count(RowKey::Path(path)) != 0 || known_which(which)->contains(path)) return false;
    }
    return true;
}

void FilesDB::copy_listed_children(const std::string& path, uint32_t mark) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    std::scoped_lock copies(remote_mutex, local_mutex);
    const std::string prefix = path + "/";
    std::vector<std::pair<std::string, RepoObject>> rows;
    constexpr size_t kRowsAtOnce = 128;
    rows.reserve(kRowsAtOnce);
    auto write = [&] {
        put_as_in_files(rows, "REMOTE");
        put_as_in_files(rows, "LOCAL");
        rows.clear();
    };
    visit_held_children(prefix, nullptr, [&](std::string_view name, const StoredRow& row) {
        if (row.listing != mark) return true;
        std::string child = prefix;
        child.append(name);
        if (remote_map.count(RowKey::Path(child)) != 0 || remote_known.contains(child)) return true;
        RepoObject record = row.record(child);
        rows.emplace_back(std::move(child), std::move(record));
        if (rows.size() >= kRowsAtOnce) write();
        return true;
    });
    write();
}

namespace {
const char* const kUncopiedListing = "uncopied listing:";
} // namespace

void FilesDB::note_uncopied_listing(const std::string& path) { put_setting(kUncopiedListing + path, "1"); }

void FilesDB::forget_uncopied_listing(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    FilesDBStatement statement(*this, "delete from SETTINGS where key = ?;");
    statement.bind_text(1, kUncopiedListing + path);
    statement.step();
}

void FilesDB::copy_uncopied_listings() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    std::vector<std::string> folders;
    {
        FilesDBStatement notes(*this, "select key from SETTINGS where key >= ?1 and key < ?2;");
        const std::string first = kUncopiedListing;
        std::string last = first;
        last.back() = static_cast<char>(last.back() + 1);
        notes.bind_text(1, first);
        notes.bind_text(2, last);
        while (notes.step() == SQLITE_ROW) folders.push_back(column_text(notes.get(), 0).substr(first.size()));
    }
    if (folders.empty()) return;
    exec("BEGIN TRANSACTION");
    for (const std::string& folder : folders) {
        // The folder's children: below "folder/" and above "folder0" ('0'
        // follows '/'), with no further '/'.
        for (const char* table : {"REMOTE", "LOCAL"}) {
            FilesDBStatement copy(*this, "insert or ignore into " + std::string(table) +
                                             " (" + kSharedColumns + ") select " + kSharedColumns +
                                             " from FILES where path > ?1 and path < ?2 and "
                                             "instr(substr(path, length(?1) + 1), '/') = 0;");
            copy.bind_text(1, folder + "/");
            copy.bind_text(2, folder + "0");
            copy.step();
        }
        forget_uncopied_listing(folder);
        KVLOG("info") << "copied a listing's rows that the last run left in FILES only";
    }
    exec("END TRANSACTION");
}

std::pair<bool, RepoObject> FilesDB::get(const std::string& path, std::string which) {
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    RowMap& map = map_which(which);
    auto it = map.find(RowKey::Path(path));
    if (it != map.end()) {
        RepoObject copy = it->second.record(path);
        copy.in_store = 1;
        return {true, std::move(copy)};
    }
    const KnownPaths* known = known_which(which);
    if (known == nullptr || !known->contains(path)) return {false, RepoObject()};
    FilesDBStatement statement(*this, sql_for("select * from FILES where PATH = ?", which));
    statement.bind_text(1, path);
    if (statement.step() != SQLITE_ROW) return {false, RepoObject()};
    RepoObject stored = ro_from_sqlite_row(statement.get()).second;
    stored.in_store = 1;
    return {true, std::move(stored)};
}

std::pair<std::string, RepoObject> FilesDB::get_by_id(const std::string& id, bool includeDeleted, std::string which) {
    std::pair<std::string, RepoObject> result{"_", RepoObject()};
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    FilesDBStatement statement(*this, sql_for("select * from FILES where id = ? limit 1", which));
    statement.bind_text(1, id);
    if (statement.step() == SQLITE_ROW) {
        auto [path, row] = ro_from_sqlite_row(statement.get());
        if (row.deleted != 1 || includeDeleted) result = {path.empty() ? "/" : path, std::move(row)};
    }
    return result;
}

std::pair<bool, RepoObject> FilesDB::get_single_entry(const std::string& path, std::string which) {
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    FilesDBStatement statement(*this, sql_for("select * from FILES where PATH = ?", which));
    statement.bind_text(1, path);
    if (statement.step() == SQLITE_ROW) return {true, ro_from_sqlite_row(statement.get()).second};
    return {false, RepoObject()};
}

std::pair<bool, std::vector<RepoObject>> FilesDB::get_dir(const std::string& path, std::string which) {
    std::vector<RepoObject> listing;
    const bool found =
        visit_dir(path, std::move(which), [&listing](RepoObject&& row) { listing.push_back(std::move(row)); });
    return {found, std::move(listing)};
}

bool FilesDB::visit_dir(const std::string& path, std::string which, const std::function<void(RepoObject&&)>& visit) {
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    const std::string prefix = (path.empty() || path.back() == '/') ? path : path + "/";
    visit(dot_entry("."));
    visit(dot_entry(".."));
    bool found = false;

    // Direct children only: nothing after the prefix holds another "/".
    std::string sql = "select * from FILES where " + prefix_range_clause(prefix, 1);
    const int childParameter = files_db_detail::prefix_upper_bound(prefix) ? 3 : 2;
    sql += " and " + files_db_detail::direct_child_clause(childParameter);
    FilesDBStatement statement(*this, sql_for(sql, which));
    const int next = bind_prefix_range(statement, prefix, 1);
    statement.bind_int64(next, static_cast<int64_t>(prefix.size()) + 1);

    RowMap& map = map_which(which);
    KnownPaths* known = known_which(which);
    const bool filesMap = &map == &files_map;
    // The folder's rows are found by their names (see RowKey::Folder).
    const RowKey::Folder children(std::string_view(prefix).substr(0, prefix.empty() ? 0 : prefix.size() - 1));
    while (statement.step() == SQLITE_ROW) {
        auto [rowPath, row] = ro_from_sqlite_row(statement.get());
        if (known != nullptr && !rowPath.empty()) {
            // The table holds the row as read: get reads it there.
            map.erase(rowPath);
            known->insert(rowPath);
            if (row.deleted != 1) {
                visit(std::move(row));
                found = true;
            }
            continue;
        }
        const bool child = !prefix.empty() && rowPath.size() > prefix.size() && rowPath.starts_with(prefix) &&
                           rowPath.find('/', prefix.size()) == std::string::npos;
        auto at = child ? map.find(children.child(std::string_view(rowPath).substr(prefix.size())))
                        : map.find(rowPath.empty() ? "/" : rowPath);
        if (at == map.end()) at = map.emplace(rowPath.empty() ? "/" : rowPath, StoredRow()).first;
        StoredRow& held = at->second;
        // A file being written keeps its changes in memory until it is
        // flushed: they win over the table's older copy, as in a refresh,
        // or a listing during a write would take the file back to what was
        // last stored and that is what would be flushed and sent.
        if (filesMap && held.dirty != 0) {
            std::string name = std::move(row.name);
            row = held.record(rowPath);
            row.name = std::move(name); // as the table names it, whatever the caller's copy holds
        } else if (!held.holds(row, at->first.name())) {
            held.assign(row, at->first.name());
        }
        if (row.deleted != 1) {
            visit(std::move(row));
            found = true;
        }
    }
    return found;
}

bool FilesDB::visit_held_children(const std::string& path, const std::string* after,
                                  const std::function<bool(std::string_view name, const StoredRow& row)>& visit) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    const std::string prefix = (path.empty() || path.back() == '/') ? path : path + "/";
    // The folder's rows are found by their names (see RowKey::Folder).
    const RowKey::Folder children(std::string_view(prefix).substr(0, prefix.empty() ? 0 : prefix.size() - 1));
    auto it = after != nullptr ? files_map.upper_bound(children.child(*after)) : files_map.lower_bound(prefix);
    bool visited = false;
    while (it != files_map.end() && it->first.starts_with(prefix)) {
        const RowKey& key = it->first;
        const std::string_view name = key.name();
        if (key.size() != prefix.size() + name.size()) {
            // A row further down: its whole subfolder is passed over, up to
            // the first path after "<prefix><child>/" ('0' follows '/').
            const std::string below = key.str();
            const auto slash = below.find('/', prefix.size());
            it = files_map.lower_bound(below.substr(0, slash) + '0');
            continue;
        }
        if (!name.empty() && it->second.deleted != 1) {
            visited = true;
            if (!visit(name, it->second)) break;
        }
        ++it;
    }
    return visited;
}

void FilesDB::erase(const std::string& path, std::string which) {
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    {
        FilesDBStatement statement(*this, sql_for("delete from FILES where path = ?", which));
        if (!statement.ok()) {
            report_failure(statement);
        } else {
            statement.bind_text(1, path);
            const int rc = statement.step();
            if (rc != SQLITE_DONE) std::fprintf(stderr, "Step-error #%i for: %s", rc, statement.error().c_str());
        }
    }
    map_which(which).erase(path);
    if (KnownPaths* known = known_which(which)) known->erase(path);
}

void FilesDB::erase_dir_contents(const std::string& path, std::string which, int64_t before) {
    // The table's own lock is taken too, so its map is never changed unguarded.
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
    std::lock_guard<std::recursive_mutex> table_lock(mutex_which(which));
    const std::string prefix = (path.empty() || path.back() == '/') ? path : path + "/";

    std::string where = prefix_range_clause(prefix, 1);
    const int beforeParameter = files_db_detail::prefix_upper_bound(prefix) ? 3 : 2;
    if (before > 0) where += " and last_poll < ?" + std::to_string(beforeParameter) + " and last_poll > 0";
    if (KnownPaths* known = known_which(which); known != nullptr && known->size() > 0) {
        // The rows about to go leave the known paths too.
        for (const auto& gone : table_paths("select path from FILES where " + where, which, prefix, before)) {
            known->erase(gone);
        }
    }
    {
        FilesDBStatement statement(*this, sql_for("delete from FILES where " + where, which));
        if (!statement.ok()) {
            report_failure(statement);
        } else {
            const int next = bind_prefix_range(statement, prefix, 1);
            if (before > 0) statement.bind_int64(next, before);
            const int rc = statement.step();
            if (rc != SQLITE_DONE) std::fprintf(stderr, "Step-error #%i for: %s", rc, statement.error().c_str());
        }
    }
    RowMap& map = map_which(which);
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);) {
        const StoredRow& row = it->second;
        if (before > 0 && !(row.last_poll() > 0 && row.last_poll() < before)) {
            ++it;
        } else {
            it = map.erase(it);
        }
    }
}

void FilesDB::rename_dir(const std::string& from, const std::string& to, std::string which) {
    if (from == to) return; // renaming onto itself changes nothing
    const std::string fromPrefix = from + "/";
    const std::string toPrefix = to + "/";
    erase_dir_contents(toPrefix, "FILES", 0);

    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    KVLOG("http") << "Doing rename dir from: " << from << " to: " << to << " which: " << which;

    // The known rows that move, to be known under their new paths.
    std::vector<std::string> movedKnown;
    KnownPaths* known = known_which(which);
    if (known != nullptr && known->size() > 0) {
        const std::string select = "select path from FILES where " + prefix_range_clause(fromPrefix, 1);
        for (auto& moving : table_paths(select, which, fromPrefix, 0)) {
            if (known->contains(moving)) movedKnown.push_back(std::move(moving));
        }
    }

    // Only the leading fromPrefix of each path is replaced (byte-wise).
    const std::string sql = "update FILES set path = ?1 || CAST(substr(CAST(path AS BLOB), ?2) AS TEXT) where " +
                            prefix_range_clause(fromPrefix, 3);
    FilesDBStatement statement(*this, sql_for(sql, which));
    if (!statement.ok()) {
        report_failure(statement);
        return;
    }
    statement.bind_text(1, toPrefix);
    statement.bind_int64(2, static_cast<int64_t>(fromPrefix.size()) + 1);
    bind_prefix_range(statement, fromPrefix, 3);
    if (statement.step() != SQLITE_DONE) {
        report_failure(statement);
        return;
    }

    // The moved rows stay in the map, under their new paths.
    RowMap& map = map_which(which);
    std::vector<std::pair<std::string, StoredRow>> moved;
    for (auto it = map.lower_bound(fromPrefix); it != map.end() && it->first.starts_with(fromPrefix);) {
        moved.emplace_back(toPrefix + it->first.str().substr(fromPrefix.size()), std::move(it->second));
        it = map.erase(it);
    }
    for (auto& [newPath, row] : moved) map[newPath] = std::move(row);
    for (const auto& oldPath : movedKnown) known->erase(oldPath);
    for (const auto& oldPath : movedKnown) known->insert(toPrefix + oldPath.substr(fromPrefix.size()));
}

void FilesDB::visit_clean_children(const std::string& path, const std::string& which,
                                   const std::function<bool(std::string&&)>& visit) {
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    const std::string prefix = (path.empty() || path.back() == '/') ? path : path + "/";
    std::string sql = "select path from FILES where " + prefix_range_clause(prefix, 1);
    const int childParameter = files_db_detail::prefix_upper_bound(prefix) ? 3 : 2;
    sql += " and " + files_db_detail::direct_child_clause(childParameter) +
           " and coalesce(dirty, 0) = 0 and coalesce(deleted, 0) != 1";
    FilesDBStatement statement(*this, sql_for(sql, which));
    const int next = bind_prefix_range(statement, prefix, 1);
    statement.bind_int64(next, static_cast<int64_t>(prefix.size()) + 1);
    while (statement.step() == SQLITE_ROW)
        if (!visit(column_text(statement.get(), 0))) return;
}

std::vector<std::string> FilesDB::table_paths(const std::string& sql, const std::string& which,
                                              const std::string& prefix, int64_t before) {
    std::vector<std::string> paths;
    FilesDBStatement statement(*this, sql_for(sql, which));
    const int next = bind_prefix_range(statement, prefix, 1);
    if (before > 0) statement.bind_int64(next, before);
    while (statement.step() == SQLITE_ROW) paths.push_back(column_text(statement.get(), 0));
    return paths;
}

void FilesDB::update_temp_id(std::string oldId, std::string newId, RepoObject /*row*/, std::string which) {
    // Only the rows that carry the old id change: an empty id is no id (it
    // would match every row listed without one).
    if (oldId.empty() || oldId == newId) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_which(which));
    int changed = 0;
    for (const char* text : {"update FILES set id = ? where id = ?; ", "update FILES set parent_id = ? where parent_id = ?; "}) {
        FilesDBStatement statement(*this, sql_for(text, which));
        statement.bind_text(1, newId);
        statement.bind_text(2, oldId);
        if (!statement.ok() || statement.step() != SQLITE_DONE) {
            report_failure(statement);
            return;
        }
        changed = statement.changes();
    }
    KVLOG("http") << "Update " << oldId << " to " << newId << " rows changed: " << changed;
    for (auto& entry : map_which(which)) {
        if (entry.second.id_is(oldId)) entry.second.set_id(newId);
        if (entry.second.parent_id() == oldId) entry.second.set_parent_id(newId);
    }
}

std::vector<RepoObject> FilesDB::get_operations(std::string view, int limit, std::string order) {
    // The views compare the tables: under the rows' lock, so that no listing
    // is seen with its rows stored in FILES and not yet in REMOTE and LOCAL
    // (they would look gone from the store).
    std::lock_guard<std::recursive_mutex> rows_lock(files_mutex);
    std::vector<RepoObject> rows;
    // Only the known view and table names and the two sort directions reach the SQL text.
    const auto name = known_view(view);
    std::string direction;
    for (char c : order) direction += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name || (direction != "asc" && direction != "desc" && !direction.empty())) {
        std::fprintf(stderr, "Failed to execute statement: %s\n", "unknown view name or sort order");
        return rows;
    }
    // The state is read before the query: a change made meanwhile moves it
    // past what is kept, so the next call asks again.
    const auto state = database_state();
    const std::string key = *name + " " + std::to_string(limit);
    if (state) {
        std::lock_guard<std::mutex> lock(empty_views_mutex);
        auto it = empty_views.find(key);
        if (it != empty_views.end() && it->second == *state) return rows;
    }
    // remote_delete (the FILES rows whose path REMOTE lacks) is asked in a
    // form SQLite answers in one pass over FILES with a probe of REMOTE's
    // key each, where the view's EXCEPT reads both tables whole and sorts
    // them. The rows and their order are the view's.
    const std::string source =
        *name == "remote_delete" ? "FILES where path not in (select path from REMOTE) and" : *name + " where";
    const std::string sql = "select * from " + source + " parent_id not like \"%__vqtemp%\" order by path " +
                            direction + " limit " + std::to_string(limit);
    FilesDBStatement statement(*this, sql);
    int result;
    while ((result = statement.step()) == SQLITE_ROW) rows.push_back(ro_from_sqlite_row(statement.get()).second);
    std::lock_guard<std::mutex> lock(empty_views_mutex);
    if (state && rows.empty() && result == SQLITE_DONE)
        empty_views[key] = *state;
    else
        empty_views.erase(key);
    return rows;
}

std::optional<std::pair<int64_t, int64_t>> FilesDB::database_state() {
    if (!db) return std::nullopt;
    FilesDBStatement version(*this, "PRAGMA data_version");
    if (!version.ok() || version.step() != SQLITE_ROW) return std::nullopt;
    return std::pair<int64_t, int64_t>{sqlite3_total_changes64(db), sqlite3_column_int64(version.get(), 0)};
}

std::optional<std::string> FilesDB::known_id(const std::string& path) {
    auto [found, row] = get(path, "FILES");
    if (!found) return std::nullopt;
    return row.id;
}

void FilesDB::replace_known_id(const std::string& path, const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto [found, row] = get(path, "FILES");
    if (!found) return;
    row.id = id;
    put(path, row, true, "FILES");
}

std::pair<bool, RepoObject> FilesDB::get_repo_object(std::string path) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto [found, row] = get(path, "FILES");
    if (!found) return {false, RepoObject()};
    const auto slash = path.rfind('/');
    const std::string parentPath = slash == std::string::npos ? path : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto parent = get(parentPath, "FILES");

    RepoObject record;
    record.id = row.id;
    record.parent_id = parent.first ? parent.second.id : "";
    record.name = name;
    record.mtime = row.mtime;
    record.atime = row.mtime;
    record.size = row.size;
    record.isdir = row.isdir;
    record.sync_state = row.sync_state;
    record.offline_state = row.offline_state;
    record.permissions = row.permissions;
    record.dirty = row.dirty;
    record.last_poll = row.last_poll;
    record.cached_size = row.cached_size;
    record.operation = row.operation;
    record.cache_file = row.cache_file;
    record.download_url = row.download_url;
    // The tag of the store's object a local change started from: the
    // write-back tells from it whether another client replaced the object.
    record.etag = row.etag;
    return {true, std::move(record)};
}

namespace {
void load_entries_below(FilesDB& db, const std::string& parentPath, const std::string& parentId,
                        const std::vector<RepoObject>& items, std::set<std::string>& visiting) {
    // A folder whose id is already being walked is not entered again, so ids
    // that form a cycle cannot recurse without end.
    if (!visiting.insert(parentId).second) return;
    for (const RepoObject& item : items) {
        if (item.parent_id != parentId) continue;
        std::string path = parentPath + "/" + item.name;
        RepoObject copy = item;
        db.put(path, copy, true, "FILES");
        if (item.isdir) load_entries_below(db, path, item.id, items, visiting);
    }
    visiting.erase(parentId);
}
} // namespace

void FilesDB::load_entries(std::string parentPath, std::string parentId, std::vector<RepoObject> items) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    exec("BEGIN TRANSACTION");
    std::set<std::string> visiting;
    load_entries_below(*this, parentPath, parentId, items, visiting);
    exec("END TRANSACTION");
}

void FilesDB::put_setting(std::string key, std::string value) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    FilesDBStatement statement(*this, "replace into SETTINGS(KEY, VALUE) VALUES(?, ?);");
    statement.bind_text(1, key);
    statement.bind_text(2, value);
    statement.step();
}

std::string FilesDB::get_setting(std::string key) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    FilesDBStatement statement(*this, "select * from settings where key = ?;");
    statement.bind_text(1, key);
    if (statement.step() == SQLITE_ROW) return column_text(statement.get(), 1);
    return "";
}

void FilesDB::update_usage(std::pair<uint64_t, uint64_t> values) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    {
        FilesDBStatement quota(*this, "replace into SETTINGS(KEY, VALUE) VALUES('quota', ?);");
        quota.bind_int64(1, static_cast<int64_t>(values.second));
        quota.step();
    }
    FilesDBStatement avail(*this, "replace into SETTINGS(KEY, VALUE) VALUES('quota_avail', ?);");
    avail.bind_int64(1, static_cast<int64_t>(values.first));
    avail.step();
}

std::pair<uint64_t, uint64_t> FilesDB::usage() {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto read = [this](const char* sql) -> uint64_t {
        FilesDBStatement statement(*this, sql);
        if (statement.step() == SQLITE_ROW) return static_cast<uint64_t>(sqlite3_column_int64(statement.get(), 1));
        return ~uint64_t{0};
    };
    const uint64_t quota = read("select * from settings where key = 'quota';");
    const uint64_t avail = read("select * from settings where key = 'quota_avail';");
    return {avail, quota};
}

void FilesDB::begin_transaction() {
    if (auto error = exec("BEGIN TRANSACTION")) std::fprintf(stderr, "SQL error: %s\n", error->c_str());
}

void FilesDB::end_transaction() {
    if (auto error = exec("END TRANSACTION")) std::fprintf(stderr, "SQL error: %s\n", error->c_str());
}

std::string normalized_string(std::string text) { return orbisk::unicode::to_nfc(std::move(text)); }
