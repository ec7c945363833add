// Opening a drive database: a new file's tables, views, indexes and root row,
// reopening, the upgrade of a file made by an older release, the dropping of
// unfinished streamed writes, an open failure that is reported to the
// application for that drive only, and the log's checkpoints on their own
// thread.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cache/files_db.h"
#include "core/logging.h"
#include "engine/ruredevi.h"
#include "support/test_support.h"

namespace {

std::unique_ptr<FilesDB> open_db(const std::string& folder, std::map<std::string, std::string> options = {}) {
    kvlog::configure_logging();
    return std::make_unique<FilesDB>(folder, std::wstring(), folder + "/", "", nullptr, std::move(options));
}

// open_db without the lines the opening prints.
std::unique_ptr<FilesDB> open_db_quietly(const std::string& folder) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto db = open_db(folder);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return db;
}

// Runs a query on the file with a separate connection and returns column 0 of every row.
std::vector<std::string> query(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            out.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

void exec(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

} // namespace

TEST(FilesDBSchema, NewFileHasTablesViewsIndexesAndOnlyTheRootRow) {
    orbisk_test::TempDir dir;
    const std::string folder = dir.str() + "/drive";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto db = open_db(folder);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db->is_open());
    EXPECT_EQ(db->db_path, folder + "/kvfs_files.db");

    // A new table has every column: no column step runs, nothing is said on
    // standard error; the two repairs succeed (in the log).
    EXPECT_EQ(err, "");
    for (const char* column : {"Permissions", "sync_state", "Symlink", "Deleted", "Parent", "ETag"})
        EXPECT_EQ(out.find(std::string(column) + " column added"), std::string::npos) << out;
    size_t repairs = 0;
    for (size_t at = out.find("outstanding ops updated successfully"); at != std::string::npos;
         at = out.find("outstanding ops updated successfully", at + 1)) {
        ++repairs;
    }
    EXPECT_EQ(repairs, 2u);

    const std::string file = db->db_path;
    db.reset();
    EXPECT_EQ(query(file, "select name from sqlite_master where type='table' order by name"),
              (std::vector<std::string>{"FILES", "LOCAL", "REMOTE", "SETTINGS"}));
    EXPECT_EQ(query(file, "select count(*) from sqlite_master where type='view'"), std::vector<std::string>{"15"});
    EXPECT_EQ(query(file, "select name from sqlite_master where type='index' and name not like 'sqlite_%' order by name"),
              (std::vector<std::string>{"FILES_index_id", "FILES_index_parent_id", "LOCAL_index_id",
                                        "LOCAL_index_parent_id", "REMOTE_index_id", "REMOTE_index_parent_id"}));
    EXPECT_EQ(query(file, "select path || '|' || id || '|' || parent_id || '|' || isdir || '|' || permissions from FILES"),
              std::vector<std::string>{"|0|0|1|493"});
    // Every view can be read (remote_delete was named before it existed).
    for (const char* view : {"local_delete", "local_update", "local_rename", "files_uncommitted",
                             "files_uncommitted_delete", "files_uncommitted_rename", "remote_add", "remote_delete",
                             "remote_rename", "remote_update", "remote_write", "local_add", "local_write",
                             "local_update2", "local_write2"}) {
        EXPECT_EQ(query(file, std::string("select count(*) from ") + view).size(), 1u) << view;
    }
}

TEST(FilesDBSchema, RootRowIsFoundUnderBothKeysAndOtherTablesStartEmptyInMemory) {
    orbisk_test::TempDir dir;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto db = open_db(dir.str());
    RepoObject row;
    row.id = "r1";
    row.parent_id = "0";
    ASSERT_EQ(db->put("/remote-item", row, true, "REMOTE"), 1);
    db.reset();
    db = open_db(dir.str());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    auto empty = db->get("", "FILES");
    auto slash = db->get("/", "FILES");
    ASSERT_TRUE(empty.first);
    ASSERT_TRUE(slash.first);
    EXPECT_EQ(empty.second.id, "0");
    EXPECT_EQ(slash.second.id, "0");
    EXPECT_EQ(slash.second.isdir, 1);
    // REMOTE holds the row, but the map of this run has not seen it yet.
    EXPECT_FALSE(db->get("/remote-item", "REMOTE").first);
    EXPECT_TRUE(db->get_single_entry("/remote-item", "REMOTE").first);
}

TEST(FilesDBSchema, ReopeningIsQuietAndDropsUnfinishedStreamedWrites) {
    orbisk_test::TempDir dir;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto db = open_db(dir.str());
    RepoObject streaming;
    streaming.id = "s";
    streaming.operation = "write_streaming";
    RepoObject pending;
    pending.id = "p";
    pending.operation = "write";
    db->put("/streaming", streaming, true, "FILES");
    db->put("/pending", pending, true, "FILES");
    RepoObject local;
    local.id = "l";
    local.dirty = 12345;
    db->put("/l", local, true, "LOCAL");
    db.reset();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    db = open_db(dir.str());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("already added"), std::string::npos) << err; // the columns are there: nothing to add
    EXPECT_NE(out.find("outstanding ops updated successfully"), std::string::npos);

    EXPECT_FALSE(db->get("/streaming", "FILES").first);
    EXPECT_FALSE(db->get_single_entry("/streaming", "FILES").first);
    EXPECT_TRUE(db->get("/pending", "FILES").first);
    // LOCAL rows start every run clean.
    EXPECT_EQ(db->get_single_entry("/l", "LOCAL").second.dirty, 0);
}

// A listing stores its rows in FILES, notes that REMOTE and LOCAL lack this
// folder's copies, commits and answers, then writes the copies. A run that
// ended in between must not leave the rows in FILES alone, where they would
// count as gone from the store: the next opening copies that folder's
// children, and nothing of other folders.
TEST(FilesDBSchema, AListingLeftInFilesOnlyIsCopiedToRemoteAndLocalAtTheNextOpening) {
    orbisk_test::TempDir dir;
    auto db = open_db_quietly(dir.str());
    auto row = [](const std::string& id, int isdir) {
        RepoObject r;
        r.id = id;
        r.parent_id = "F";
        r.isdir = isdir;
        r.size = 7;
        return r;
    };
    for (const char* path : {"/f", "/f/a", "/f/b", "/f/sub", "/f/sub/c", "/f-other", "/g/x"})
        db->put(path, row(std::string("id") + path, std::string(path) == "/f/sub"), true, "FILES");
    db->put("/g/y", row("idy", 0), true, "REMOTE");
    db->note_uncopied_listing("/f");
    db->note_uncopied_listing(""); // the root folder: "/f" and "/f-other" are its children
    db.reset();

    db = open_db_quietly(dir.str());
    const std::string file = dir.str() + "/kvfs_files.db";
    for (const char* table : {"REMOTE", "LOCAL"}) {
        const std::vector<std::string> expected = {"/f", "/f-other", "/f/a", "/f/b", "/f/sub"};
        std::vector<std::string> rows = query(file, std::string("select path from ") + table + " order by path");
        rows.erase(std::remove(rows.begin(), rows.end(), "/g/y"), rows.end());
        EXPECT_EQ(rows, expected) << table;
        EXPECT_EQ(query(file, std::string("select id || ' ' || size from ") + table + " where path = '/f/a'"),
                  std::vector<std::string>{"id/f/a 7"})
            << table;
    }
    EXPECT_TRUE(query(file, "select key from SETTINGS where key like 'uncopied%'").empty());
    // Only what no listing holds any more counts as gone from the store (the
    // root row aside, which no listing holds).
    std::vector<std::string> gone;
    for (const RepoObject& r : db->get_operations("remote_delete", 100, "desc")) {
        if (!r.path.empty()) gone.push_back(r.path);
    }
    EXPECT_EQ(gone, (std::vector<std::string>{"/g/x", "/f/sub/c"}));
}

TEST(FilesDBSchema, OlderReleaseFileIsUpgraded) {
    orbisk_test::TempDir dir;
    const std::string file = dir.str() + "/kvfs_files.db";
    // A FILES table with the first ten columns only, as an older release made it.
    exec(file,
         "CREATE TABLE FILES(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime INTEGER,isdir INTEGER,dirty INTEGER,"
         "id TEXT NOT NULL, last_poll INTEGER default 0, operation TEXT, cached_size INTEGER default 0, cache_file TEXT);"
         "INSERT INTO FILES VALUES('/pending', 10, 100, 0, 5, '', 0, 'write', 10, 'ABCDEF0123');"
         "INSERT INTO FILES VALUES('/gone', -1, 100, 0, 0, 'g1', 0, '', 0, '');"
         "INSERT INTO FILES VALUES('/kept', 7, 100, 0, 0, 'k1', 0, '', 0, '');");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto db = open_db(dir.str());
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db->is_open());
    for (const char* message : {"Permissions column added successfully", "sync_state column added successfully",
                                "Symlink column added successfully", "Deleted column added successfully",
                                "Parent column added successfully", "ETag column added successfully",
                                "offline_state column added successfully"}) {
        EXPECT_NE(out.find(message), std::string::npos) << message;
    }

    auto pending = db->get("/pending", "FILES");
    ASSERT_TRUE(pending.first);
    EXPECT_EQ(pending.second.id, "__vqtemp__ABCDEF0123");
    EXPECT_EQ(pending.second.parent_id, ""); // NULL reads as empty
    auto gone = db->get("/gone", "FILES");
    ASSERT_TRUE(gone.first);
    EXPECT_EQ(gone.second.deleted, 1);
    EXPECT_EQ(db->get("/kept", "FILES").second.deleted, 0);
    EXPECT_EQ(db->get("/kept", "FILES").second.sync_state, 0);

    // The upgraded file works as a normal one: the root row, writes, a view.
    EXPECT_EQ(db->get("/", "FILES").second.id, "0");
    RepoObject row;
    row.id = "n1";
    row.parent_id = "0";
    row.etag = "e";
    EXPECT_EQ(db->put("/new", row, true, "FILES"), 1);
    EXPECT_EQ(db->get_single_entry("/new", "FILES").second.etag, "e");
    db.reset();
    EXPECT_EQ(query(file, "select count(*) from pragma_table_info('FILES')"), std::vector<std::string>{"17"});
}

namespace {
std::vector<std::string>* told = nullptr;
void capture_tell(const char* text, unsigned long length) { told->emplace_back(text, static_cast<size_t>(length)); }
} // namespace

TEST(FilesDBSchema, DatabaseThatCannotBeOpenedIsReportedAndTheProcessGoesOn) {
    orbisk_test::TempDir dir;
    // The drive folder is a file, so neither the folder nor the database can be made.
    const std::string folder = dir.str() + "/not-a-folder";
    std::ofstream(folder) << "x";

    std::vector<std::string> messages;
    told = &messages;
    Ruredevi bridge;
    Ruredevi* previousBridge = ruredevi.exchange(&bridge);
    TellUICallback previousCallback = tellUICallback.exchange(&capture_tell);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto db = open_db(folder, {{"id", "drive7"}});
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    tellUICallback.store(previousCallback);
    ruredevi.store(previousBridge);
    told = nullptr;

    EXPECT_FALSE(db->is_open());
    EXPECT_NE(err.find("Can't open database: "), std::string::npos);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("drive7:KESTRUNE_CONNECT_FAILURE:Can't open database: ", 0), 0u) << messages[0];

    // Every operation fails cleanly instead of crashing.
    RepoObject row;
    EXPECT_EQ(db->put("/a", row, true, "FILES"), -1);
    EXPECT_FALSE(db->get_single_entry("/a", "FILES").first);
    EXPECT_EQ(db->get_dir("/", "FILES").second.size(), 2u);
    EXPECT_EQ(db->open_fd("/a", true, false, false), -1);
    EXPECT_EQ(db->cache_used(), 0u);
    db.reset(); // destroying a failed store is fine too
}

// Commits leave the log's checkpoints to its thread: once the log passes its
// limit the pages reach the database file without a commit copying them,
// and the log starts over from its beginning instead of growing with every
// write.
TEST(FilesDBSchema, TheLogIsCheckpointedByItsOwnThreadAndStartsOver) {
    orbisk_test::TempDir dir;
    auto db = open_db_quietly(dir.str());
    ASSERT_TRUE(db->is_open());
    const std::string file = db->db_path;
    auto size_of = [](const std::string& path) -> int64_t {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    };
    // A page stands in the log with a header of 24 bytes.
    auto log_pages = [&] { return size_of(file + "-wal") / (4096 + 24); };
    int next = 0;
    auto write_row = [&] {
        RepoObject row;
        row.id = "id-" + std::to_string(next);
        row.parent_id = "parent-" + std::to_string(next % 7);
        row.size = next;
        ASSERT_EQ(db->put("/row-" + std::to_string(next), row, true, "FILES"), 1);
        ++next;
    };

    // Past the limit, far below the size at which a commit copies pages
    // itself: only the thread can make the database file grow.
    const int64_t before = size_of(file);
    while (log_pages() < 1100) write_row();
    ASSERT_LT(log_pages(), 2000);
    EXPECT_TRUE(orbisk_test::wait_until([&] { return size_of(file) > before && db->log_checkpoints() > 0; },
                                        std::chrono::seconds(20)));

    // Many times the limit written, one commit after another: the log
    // started over on the way.
    int64_t largest = 0;
    for (int i = 0; i < 2000; ++i) {
        write_row();
        largest = std::max(largest, log_pages());
    }
    EXPECT_LT(largest, 12000);

    // Every row is there after the database is opened again.
    db.reset();
    EXPECT_EQ(query(file, "select count(*) from FILES"), std::vector<std::string>{std::to_string(next + 1)});
}

// One transaction that takes the log past the size at which a commit copies
// pages itself (a folder of many items stored at once) does not copy them in
// its commit: the thread does, and the rows are all there.
TEST(FilesDBSchema, ALargeCommitLeavesItsCheckpointToTheThread) {
    orbisk_test::TempDir dir;
    auto db = open_db_quietly(dir.str());
    ASSERT_TRUE(db->is_open());
    const std::string file = db->db_path;
    const uint64_t before = db->log_checkpoints();
    // About a page a row: far past the four thousand pages of a commit's own checkpoint.
    constexpr int kRows = 6000;
    db->begin_transaction();
    for (int i = 0; i < kRows; ++i) {
        RepoObject row;
        row.id = "id-" + std::to_string(i);
        row.parent_id = "0";
        row.cache_file = std::string(3500, 'c');
        ASSERT_EQ(db->put("/large-" + std::to_string(i), row, true, "FILES"), 1);
    }
    db->end_transaction();
    EXPECT_TRUE(orbisk_test::wait_until([&] { return db->log_checkpoints() > before; }, std::chrono::seconds(20)));
    db.reset();
    EXPECT_EQ(query(file, "select count(*) from FILES"), std::vector<std::string>{std::to_string(kRows + 1)});
}
