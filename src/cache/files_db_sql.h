// Internal helpers of FilesDB: prepared statements kept for reuse, the check
// that only known table and view names reach assembled SQL, exact path-prefix
// ranges, and the safety check of remote item names.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/files_db.h"

// Prepared statements by SQL text. A statement is taken out while in use and
// given back afterwards, so two threads never step the same statement.
class FilesDB::StatementCache {
public:
    explicit StatementCache(sqlite3* database) : db(database) {}
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    sqlite3_stmt* take(const std::string& sql);
    void give_back(const std::string& sql, sqlite3_stmt* statement);

private:
    sqlite3* db;
    std::mutex mutex; // leaf lock
    // The idle statements of each text; a text stays once seen, so taking
    // and giving back a statement allocates nothing.
    std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> idle;
};

// One statement run: prepared (or taken from the cache) on construction,
// reset and handed back on destruction. A statement that could not be prepared
// reports ok() false and error() the reason.
class FilesDBStatement {
public:
    FilesDBStatement(FilesDB& owner, std::string sql);
    ~FilesDBStatement();
    FilesDBStatement(const FilesDBStatement&) = delete;
    FilesDBStatement& operator=(const FilesDBStatement&) = delete;

    bool ok() const { return statement != nullptr; }
    sqlite3_stmt* get() const { return statement; }
    void bind_text(int index, const std::string& value);
    // Binds the bytes without a copy: they must stay as they are until the
    // statement is reset, run again or handed back.
    void bind_text_held(int index, std::string_view value);
    void bind_int(int index, int32_t value);
    void bind_int64(int index, int64_t value);
    // Steps under the connection's own mutex, so that the change count and the
    // error text read afterwards belong to this statement even though other
    // threads share the connection.
    int step();
    // Makes the statement ready to run again; bind every parameter anew
    // before the next step.
    void reset();
    int changes() const { return last_changes; }
    // SQLite's message for the last failure, or the reason the statement was refused.
    std::string error() const;

private:
    FilesDB& owner;
    std::string sql;
    sqlite3_stmt* statement = nullptr;
    std::string refused;
    std::string last_error;
    int last_changes = 0;
};

namespace files_db_detail {

// "FILES", "LOCAL" or "REMOTE" for a table name given in any letter case;
// nullopt for any other name, which never reaches SQL.
std::optional<std::string> canonical_table(const std::string& which);
// The statement text with the table word FILES replaced by the canonical name
// of which; empty when the name is not a known table.
std::string sql_for(const std::string& sqlTemplate, const std::string& which);
// The exact name of a known comparison view or table, or nullopt.
std::optional<std::string> known_view(const std::string& name);

// Paths that begin with prefix form the range [prefix, upper) in byte order;
// upper is nullopt when the range is open-ended (empty prefix).
std::optional<std::string> prefix_upper_bound(const std::string& prefix);
// "path >= ?N and path < ?N+1" (or only the first test when open-ended).
std::string prefix_range_clause(const std::string& prefix, int firstParameter);
// Binds the range of prefix_range_clause from firstParameter on; returns the
// next free parameter number.
int bind_prefix_range(FilesDBStatement& statement, const std::string& prefix, int firstParameter);
// True for paths with no "/" after their first (?N - 1) bytes, the prefix;
// bind ?N to the prefix's byte length + 1.
std::string direct_child_clause(int parameter);
bool starts_with(const std::string& text, const std::string& prefix);

// A remote name that may become one path component: not empty, not "." or
// "..", no "/" and no NUL.
bool is_safe_name(const std::string& name);

int32_t low32(int64_t value);
// Binds the fifteen value columns of a row (size .. etag) from parameter
// first on; the texts are not copied: the row stays as it is until the step.
void bind_row_columns(FilesDBStatement& statement, const RepoObject& row, int first);

} // namespace files_db_detail
