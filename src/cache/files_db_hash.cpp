// FilesDB contents digest: SHA-256 over the paths, sizes, times and flags of
// a table's rows, for comparing two databases' item state.
#include "core/digests.h"
#include "cache/files_db.h"
#include "cache/files_db_sql.h"

std::string FilesDB::hashstring_from_sqlite_row(sqlite3_stmt* statement) {
    auto [path, row] = ro_from_sqlite_row(statement);
    return path + std::to_string(row.size) + std::to_string(row.mtime) + std::to_string(row.isdir) +
           std::to_string(row.symlink) + std::to_string(row.deleted);
}

std::string FilesDB::database_contents_hash(std::string which) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    SHA256 digest;
    FilesDBStatement statement(*this,
                               files_db_detail::sql_for("select * from FILES where path != '' order by path desc", which));
    while (statement.step() == SQLITE_ROW) {
        const std::string text = hashstring_from_sqlite_row(statement.get());
        digest.add(text.data(), text.size());
    }
    return digest.getHash();
}
