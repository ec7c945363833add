// The row store: writing and reading rows, folder listings with exact path
// prefixes, erasing and renaming subtrees, temporary ids, the comparison
// views, settings and usage, and NFC normalisation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cache/files_db.h"
#include "core/logging.h"
#include "support/record_checks.h"
#include "support/test_support.h"

namespace {

class FilesDBRows : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        open();
    }
    // Opens the drive's database, as an engine starting does.
    void open() {
        db.reset();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        db = std::make_unique<FilesDB>(dir.str(), std::wstring(), dir.str() + "/", "", nullptr,
                                       std::map<std::string, std::string>());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }

    // A second engine's connection to the same database.
    std::unique_ptr<FilesDB> another_connection() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto other = std::make_unique<FilesDB>(dir.str(), std::wstring(), dir.str() + "/", "", nullptr,
                                               std::map<std::string, std::string>());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return other;
    }

    RepoObject row(const std::string& id, const std::string& parent = "0", int isdir = 0) {
        RepoObject r;
        r.id = id;
        r.parent_id = parent;
        r.isdir = isdir;
        r.size = 10;
        r.mtime = 1000;
        r.permissions = 493;
        return r;
    }

    void add(const std::string& path, const std::string& which = "FILES", int isdir = 0) {
        RepoObject r = row("id" + path, "0", isdir);
        ASSERT_GE(db->put(path, r, true, which), 0);
    }

    std::set<std::string> table_paths(const std::string& table) {
        std::set<std::string> out;
        auto rows = db->get_operations(table, 100000, "asc");
        for (const auto& r : rows) out.insert(r.path);
        return out;
    }

    std::set<std::string> listed(const std::string& path, const std::string& which = "FILES") {
        std::set<std::string> names;
        for (const auto& r : db->get_dir(path, which).second) {
            if (r.name != "." && r.name != "..") names.insert(r.name);
        }
        return names;
    }

    orbisk_test::TempDir dir;
    std::unique_ptr<FilesDB> db;
};

TEST_F(FilesDBRows, PutInsertsThenUpdatesAndSkipsDsStore) {
    RepoObject r = row("a");
    EXPECT_EQ(db->put("/a", r, true, "FILES"), 1);
    r.size = 99;
    EXPECT_EQ(db->put("/a", r, true, "FILES"), 0);
    EXPECT_EQ(db->get("/a", "FILES").second.size, 99);
    EXPECT_EQ(db->get("/a", "FILES").second.in_store, 1);
    EXPECT_EQ(db->get_single_entry("/a", "FILES").second.size, 99);

    EXPECT_EQ(db->put("/a/.DS_Store", r, true, "FILES"), 0);
    EXPECT_FALSE(db->get("/a/.DS_Store", "FILES").first);
    EXPECT_FALSE(db->get_single_entry("/a/.DS_Store", "FILES").first);
}

// What the backends see of the rows (KnownIds): the FILES row's id by path,
// a new id for a recorded row (its other fields kept), and nothing made up
// for a path the drive has not recorded.
TEST_F(FilesDBRows, KnownIdsReadAndReplaceOnlyRecordedRows) {
    db->put("", row("root", "", 1), true, "FILES");
    db->put("/Team", row("team-1", "root", 1), true, "FILES");
    KnownIds& ids = *db;

    EXPECT_EQ(ids.known_id("/Team"), "team-1");
    EXPECT_EQ(ids.known_id(""), "root");
    EXPECT_EQ(ids.known_id("/Missing"), std::nullopt);

    ids.replace_known_id("", "0AB-drive-root");
    ids.replace_known_id("/Missing", "never");
    EXPECT_EQ(db->get("", "FILES").second.id, "0AB-drive-root");
    EXPECT_EQ(db->get("", "FILES").second.isdir, 1);
    EXPECT_FALSE(db->get("/Missing", "FILES").first);
}

// A new path is inserted at once; a path that the table holds without this
// connection knowing of it (another one stored it) is still updated, not
// refused, in every table.
TEST_F(FilesDBRows, PutUpdatesARowThatAnotherConnectionStored) {
    auto other = another_connection();
    for (const std::string table : {"FILES", "LOCAL", "REMOTE"}) {
        const std::string path = "/stored-elsewhere-" + table;
        RepoObject r = row("e" + table);
        ASSERT_EQ(other->put(path, r, true, table), 1) << table;
        r.size = 77;
        EXPECT_EQ(db->put(path, r, true, table), 0) << table;
        EXPECT_EQ(db->get_single_entry(path, table).second.size, 77) << table;
        EXPECT_EQ(db->put(path + "-new", r, true, table), 1) << table;
        EXPECT_EQ(db->get_single_entry(path + "-new", table).second.size, 77) << table;
    }
}

// Rows that FILES holds, written into LOCAL or REMOTE in one go, end up in
// both the table and memory as one put each leaves them: rows new to the
// table (more than one statement's worth), rows it holds already (known
// here or stored by another connection), rows it cannot keep as they are,
// and a name it never stores.
TEST_F(FilesDBRows, PutAsInFilesLeavesEachTableAsPutWould) {
    auto other = another_connection();
    for (const std::string table : {"LOCAL", "REMOTE"}) {
        SCOPED_TRACE(table);
        const std::string folder = "/" + table;
        std::vector<std::pair<std::string, RepoObject>> rows;
        auto named = [&](const std::string& name, const std::string& id) {
            RepoObject r = row(id, "parent-" + table);
            r.name = name;
            r.etag = "e-" + id;
            r.last_poll = 1700000000;
            rows.emplace_back(folder + "/" + name, r);
            return &rows.back().second;
        };
        for (int i = 0; i < 1200; ++i) {
            RepoObject* r = named("n" + std::to_string(i), table + std::to_string(i));
            // The last rows differ in the columns a listing's rows share.
            if (i >= 1100) {
                r->dirty = i % 2;
                r->operation = i % 3 == 0 ? "write" : "";
                r->cache_file = i % 5 == 0 ? "cache-" + std::to_string(i) : "";
                r->symlink = i % 7 == 0 ? 1 : 0;
                r->cached_size = i % 11;
            }
        }
        // Held here with other values, and stored by another connection.
        RepoObject old = row("old");
        old.name = "n7";
        ASSERT_EQ(db->put(folder + "/n7", old, true, table), 1);
        old.name = "n900";
        ASSERT_EQ(other->put(folder + "/n900", old, true, table), 1);
        named("twin", "t")->name = "twin (file)";  // a name other than the path's: held in memory
        named("far", "f")->download_url = "https://example.invalid/f";
        named(".DS_Store", "ds");
        for (const auto& [path, r] : rows) ASSERT_GE(db->put(path, r, true, "FILES"), 0) << path;

        db->put_as_in_files(rows, table);

        for (const auto& [path, r] : rows) {
            auto [found, read] = db->get(path, table);
            if (path == folder + "/.DS_Store") {
                EXPECT_FALSE(found);
                EXPECT_FALSE(db->get_single_entry(path, table).first);
                continue;
            }
            ASSERT_TRUE(found) << path;
            RepoObject expected = r;
            expected.path = path;
            expected.in_store = 1;
            orbisk_test::expect_same_record(read, expected);
            auto stored = db->get_single_entry(path, table);
            ASSERT_TRUE(stored.first) << path;
            EXPECT_EQ(stored.second.id, r.id) << path;
            EXPECT_EQ(stored.second.etag, r.etag) << path;
        }
        std::set<std::string> held;
        for (const auto& entry : db->map_which(table)) held.insert(folder + "/" + std::string(entry.first.name()));
        EXPECT_EQ(held, (std::set<std::string>{folder + "/twin", folder + "/far"}));
    }
}

// A row read back from LOCAL or REMOTE reads as what was put there, and as
// nothing that differs in one of the columns a put writes; put_as_in_files
// leaves the rows flagged as read back alone and writes the others.
TEST_F(FilesDBRows, ARowReadBackReadsAsWhatWasPutAndNotAsAChangedOne) {
    for (const std::string table : {"LOCAL", "REMOTE"}) {
        SCOPED_TRACE(table);
        const std::string path = "/" + table + "/x";
        RepoObject put = row("id-x", "parent-x");
        put.name = "x";
        put.etag = "etag-x";
        put.last_poll = 1700000000;
        put.operation = "write";
        put.cache_file = "cache-x";
        put.cached_size = 7;
        put.dirty = 1;
        put.sync_state = 2;
        ASSERT_EQ(db->put(path, put, true, table), 1);
        const RepoObject stored = db->get(path, table).second;
        EXPECT_TRUE(FilesDB::reads_as(path, stored, put));

        const std::vector<std::pair<const char*, std::function<void(RepoObject&)>>> changes = {
            {"size", [](RepoObject& r) { r.size += 1; }},
            {"mtime", [](RepoObject& r) { r.mtime += 1; }},
            {"isdir", [](RepoObject& r) { r.isdir = 1; }},
            {"dirty", [](RepoObject& r) { r.dirty = 0; }},
            {"id", [](RepoObject& r) { r.id = "id-y"; }},
            {"last_poll", [](RepoObject& r) { r.last_poll += 1; }},
            {"operation", [](RepoObject& r) { r.operation.clear(); }},
            {"cached_size", [](RepoObject& r) { r.cached_size = 0; }},
            {"cache_file", [](RepoObject& r) { r.cache_file.clear(); }},
            {"permissions", [](RepoObject& r) { r.permissions = 0600; }},
            {"sync_state", [](RepoObject& r) { r.sync_state = 0; }},
            {"symlink", [](RepoObject& r) { r.symlink = 1; }},
            {"deleted", [](RepoObject& r) { r.deleted = 1; }},
            {"parent_id", [](RepoObject& r) { r.parent_id = "parent-y"; }},
            {"etag", [](RepoObject& r) { r.etag = "etag-y"; }},
            {"a name not the path's", [](RepoObject& r) { r.name = "x (file)"; }},
        };
        for (const auto& [what, change] : changes) {
            RepoObject changed = put;
            change(changed);
            EXPECT_FALSE(FilesDB::reads_as(path, stored, changed)) << what;
        }

        // Two changed rows: the one flagged as read back is left alone.
        const std::string other = "/" + table + "/y";
        ASSERT_EQ(db->put(other, row("id-y", "parent-x"), true, table), 1);
        std::vector<std::pair<std::string, RepoObject>> rows{{path, put}, {other, row("id-y", "parent-x")}};
        rows[0].second.size = 99;
        rows[1].second.size = 99;
        rows[1].second.name = "y";
        const std::vector<char> held{1, 0};
        db->put_as_in_files(rows, table, &held);
        EXPECT_EQ(db->get(path, table).second.size, put.size);
        EXPECT_EQ(db->get(other, table).second.size, 99);
    }
}

// Rows a listing stores into FILES in one go end up as one put each leaves
// them: rows new to the table (more than one statement's worth, alike in the
// columns a listing's rows share or not), a row it holds already, one stored
// by another connection, and a name it never stores.
TEST_F(FilesDBRows, PutFilesRowsLeavesTheTableAsPutWould) {
    auto other = another_connection();
    std::vector<std::pair<std::string, RepoObject>> rows;
    for (int i = 0; i < 250; ++i) {
        RepoObject r = row("f" + std::to_string(i), "parent");
        r.name = "n" + std::to_string(i);
        r.etag = "e" + std::to_string(i);
        r.last_poll = 1700000000;
        if (i >= 100) {
            r.offline_state = i % 3 == 0 ? 2 : 0;
            r.deleted = i % 4 == 0 ? 1 : 0;
            r.parent_id = i % 5 == 0 ? "other-parent" : "parent";
        }
        rows.emplace_back("/F/" + r.name, r);
    }
    RepoObject old = row("old");
    ASSERT_EQ(db->put("/F/n7", old, true, "FILES"), 1);
    ASSERT_EQ(other->put("/F/n180", old, true, "FILES"), 1);
    rows.emplace_back("/F/.DS_Store", row("ds"));

    db->put_files_rows(rows);

    for (const auto& [path, r] : rows) {
        SCOPED_TRACE(path);
        auto [found, read] = db->get(path, "FILES");
        auto stored = db->get_single_entry(path, "FILES");
        if (path == "/F/.DS_Store") {
            EXPECT_FALSE(found || stored.first);
            continue;
        }
        ASSERT_TRUE(found && stored.first);
        EXPECT_EQ(read.id, r.id);
        EXPECT_EQ(read.etag, r.etag);
        EXPECT_EQ(read.offline_state, r.offline_state);
        RepoObject expected = r;
        expected.path = path;
        orbisk_test::expect_same_record(stored.second, expected);
    }
}

TEST_F(FilesDBRows, PutWithoutDatabaseChangesOnlyTheMap) {
    RepoObject r = row("x");
    EXPECT_EQ(db->put("/x", r, false, "REMOTE"), 0);
    EXPECT_TRUE(db->get("/x", "REMOTE").first);
    EXPECT_FALSE(db->get_single_entry("/x", "REMOTE").first);
    EXPECT_FALSE(db->get("/x", "FILES").first);
}

TEST_F(FilesDBRows, AllColumnsRoundTripWithTheirWidths) {
    RepoObject r = row("full", "parent");
    r.size = 5'000'000'000LL;
    r.mtime = -5;
    r.dirty = 0x1'0000'0007LL; // stored as its low 32 bits
    r.last_poll = 77;
    r.operation = "write";
    r.cached_size = 4'000'000'000LL;
    r.cache_file = "0123456789";
    r.permissions = 0444;
    r.sync_state = 4;
    r.symlink = 1;
    r.deleted = 0;
    r.etag = "tag";
    db->put("/dir/full", r, true, "LOCAL");
    auto read = db->get_single_entry("/dir/full", "LOCAL").second;
    EXPECT_EQ(read.path, "/dir/full");
    EXPECT_EQ(read.name, "full");
    EXPECT_EQ(read.size, r.size);
    EXPECT_EQ(read.mtime, -5);
    EXPECT_EQ(read.dirty, 7);
    EXPECT_EQ(read.id, "full");
    EXPECT_EQ(read.last_poll, 77);
    EXPECT_EQ(read.operation, "write");
    EXPECT_EQ(read.cached_size, r.cached_size);
    EXPECT_EQ(read.cache_file, "0123456789");
    EXPECT_EQ(read.permissions, 0444);
    EXPECT_EQ(read.sync_state, 4);
    EXPECT_EQ(read.symlink, 1);
    EXPECT_EQ(read.parent_id, "parent");
    EXPECT_EQ(read.etag, "tag");
}


// Times are 64-bit in the tables and the map: past 2038, past 2106 and
// before 1970 they come back as put, also after the database is opened again.
TEST_F(FilesDBRows, TimesKeepTheirSixtyFourBitValueAcrossAReopen) {
    const int64_t times[] = {int64_t{1} << 31, 2'524'608'000, int64_t{1} << 32, 7'258'118'400, -86'400};
    for (const char* table : {"FILES", "LOCAL", "REMOTE"}) {
        for (const int64_t t : times) {
            RepoObject r = row("id" + std::to_string(t));
            r.mtime = t;
            r.atime = t;
            ASSERT_GE(db->put("/t" + std::to_string(t), r, true, table), 0);
        }
    }
    open();
    for (const char* table : {"FILES", "LOCAL", "REMOTE"}) {
        for (const int64_t t : times) {
            const auto read = db->get_single_entry("/t" + std::to_string(t), table);
            ASSERT_TRUE(read.first) << table << " " << t;
            EXPECT_EQ(read.second.mtime, t) << table;
        }
    }
    for (const int64_t t : times) EXPECT_EQ(db->get("/t" + std::to_string(t), "FILES").second.mtime, t);
}

// Files the FUSE library hid while they were open live in the drive only:
// a new start drops them (folders of such a name and what lies below them
// stay).
TEST_F(FilesDBRows, FilesHiddenWhileOpenAreDroppedWhenTheDatabaseOpens) {
    for (const char* path : {"/.fuse_hidden0000000a00000001", "/d/.fuse_hidden0000000b00000002", "/d/kept.txt",
                             "/d/x.fuse_hidden", "/.fuse_hiddenfolder/child"}) {
        add(path);
    }
    add("/d", "FILES", 1);
    add("/.fuse_hiddenfolder", "FILES", 1);
    open();
    for (const char* gone : {"/.fuse_hidden0000000a00000001", "/d/.fuse_hidden0000000b00000002"}) {
        EXPECT_FALSE(db->get(gone, "FILES").first) << gone;
    }
    for (const char* kept : {"/d", "/d/kept.txt", "/d/x.fuse_hidden", "/.fuse_hiddenfolder", "/.fuse_hiddenfolder/child"}) {
        EXPECT_TRUE(db->get(kept, "FILES").first) << kept;
    }
}

// The map keeps rows in a compact form: every field, texts empty or not,
// short or long, comes back as it was put, and the path is the key's.
TEST_F(FilesDBRows, MapRowsKeepEveryFieldInTheirCompactForm) {
    const std::string longText(300, 'L'); // its length takes two bytes
    struct Case {
        const char* what;
        std::function<void(RepoObject&)> fill;
    };
    const std::vector<Case> cases = {
        {"no texts", [](RepoObject&) {}},
        {"a short name only", [](RepoObject& r) { r.name = "a"; }},
        {"a name of 15 bytes", [](RepoObject& r) { r.name = "file-000012.bin"; }},
        {"a name of 16 bytes", [](RepoObject& r) { r.name = "file-0000012.bin"; }},
        {"only the last text", [](RepoObject& r) { r.src_parent_id = "p"; }},
        {"a long text between empty ones", [&](RepoObject& r) { r.etag = longText; }},
        {"a text holding a zero byte", [](RepoObject& r) { r.id = std::string("a\0b", 3); }},
        {"a number and no texts", [](RepoObject& r) { r.cached_size = 1; }},
        {"a quoted digest tag", [](RepoObject& r) { r.etag = "\"00ff1089abcdef0123456789abcdef9a\""; }},
        {"a digest tag without quotes", [](RepoObject& r) { r.etag = "ffffffffffffffffffffffffffffffff"; }},
        {"a digest tag in upper case", [](RepoObject& r) { r.etag = "\"0123456789ABCDEF0123456789ABCDEF\""; }},
        {"a tag of a part upload", [](RepoObject& r) { r.etag = "\"0123456789abcdef0123456789abcdef-3\""; }},
        {"a tag quoted on one side", [](RepoObject& r) { r.etag = "\"0123456789abcdef0123456789abcdef0"; }},
        {"an id drawn at random", [](RepoObject& r) { r.id = "0123456789ABCDEF0123456789ABCDEF"; }},
        {"an id of lower-case hex digits", [](RepoObject& r) { r.id = "0123456789abcdef0123456789abcdef"; }},
        {"an id of hex digits in both cases", [](RepoObject& r) { r.id = "0123456789abcdef0123456789ABCDEF"; }},
        {"an id of digits only, quoted", [](RepoObject& r) { r.id = "\"01234567890123456789012345678901\""; }},
        {"a poll time and an access time only",
         [](RepoObject& r) {
             r.last_poll = 1'700'000'000;
             r.atime = -2;
         }},
        {"the extreme numbers",
         [](RepoObject& r) {
             r.permissions = -1;
             r.cached_size = std::numeric_limits<int64_t>::min();
             r.size = std::numeric_limits<int64_t>::max();
         }},
        {"every field",
         [&](RepoObject& r) {
             r.name = "n";
             r.id = "identifier";
             r.parent_id = "parent";
             r.download_url = "https://example.invalid/" + longText;
             r.etag = "\"0123456789abcdef0123456789abcdef\"";
             r.operation = "write";
             r.src_parent_id = "old-parent";
             r.src_path = "/old/path";
             r.cache_file = "cachefile";
             r.mtime = -7;
             r.atime = 12;
             r.size = 5'000'000'000LL;
             r.isdir = 1;
             r.symlink = 1;
             r.deleted = 1;
             r.sync_state = 4;
             r.offline_state = 2;
             r.permissions = 0755;
             r.dirty = 0x1'0000'0007LL;
             r.last_poll = 99;
             r.cached_size = 4'000'000'000LL;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RepoObject r;
        c.fill(r);
        r.path = "/some/where";
        db->put("/some/where", r, false, "REMOTE");
        auto [found, read] = db->get("/some/where", "REMOTE");
        ASSERT_TRUE(found);
        r.in_store = 1;
        orbisk_test::expect_same_record(read, r, false);

        // A changed id, parent id or number leaves the other fields as they were.
        // Kept under its path, a row whose name is the path's last part
        // leaves the name to the key; another name it holds itself.
        StoredRow keyed;
        keyed.assign(r, "where");
        orbisk_test::expect_same_record(keyed.record(r.path), r, false);
        RepoObject named = r;
        named.name = "where";
        keyed.assign(named, "where");
        orbisk_test::expect_same_record(keyed.record(r.path), named, false);
        EXPECT_EQ(keyed.name("where"), "where");

        // A row holds a record when assigning it would change nothing: every
        // field counts, and so do the form of its tag and id and where its
        // name is kept.
        EXPECT_TRUE(keyed.holds(named, "where"));
        EXPECT_EQ(keyed.holds(r, "where"), r.name == "where");
        StoredRow own;
        own.assign(r, "elsewhere");
        EXPECT_TRUE(own.holds(r, "elsewhere"));
        EXPECT_FALSE(own.holds(r, r.name)); // the same name, kept by the key instead
        const auto recased = [](std::string text, int (*to)(int)) {
            for (char& c : text) c = static_cast<char>(to(static_cast<unsigned char>(c)));
            return text;
        };
        // The first seven change the tag or the id, perhaps only its form.
        std::vector<std::function<void(RepoObject&)>> changes = {
            [](RepoObject& o) { o.etag += "0"; },
            [&](RepoObject& o) { o.etag = recased(o.etag, ::toupper); },
            [&](RepoObject& o) { o.etag = recased(o.etag, ::tolower); },
            [](RepoObject& o) { o.etag = o.etag.size() == 34 ? o.etag.substr(1, 32) : "\"" + o.etag + "\""; },
            [](RepoObject& o) { o.id += "0"; },
            [&](RepoObject& o) { o.id = recased(o.id, ::toupper); },
            [&](RepoObject& o) { o.id = recased(o.id, ::tolower); },
        };
        for (auto text : {&RepoObject::name, &RepoObject::parent_id, &RepoObject::operation, &RepoObject::cache_file,
                          &RepoObject::download_url, &RepoObject::src_path, &RepoObject::src_parent_id}) {
            changes.push_back([text](RepoObject& o) { o.*text += "x"; });
        }
        for (auto number : {&RepoObject::size, &RepoObject::mtime, &RepoObject::atime, &RepoObject::dirty,
                            &RepoObject::permissions, &RepoObject::cached_size, &RepoObject::last_poll}) {
            changes.push_back([number](RepoObject& o) { o.*number ^= 1; });
        }
        for (auto flag : {&RepoObject::isdir, &RepoObject::symlink, &RepoObject::deleted, &RepoObject::sync_state,
                          &RepoObject::offline_state, &RepoObject::in_store}) {
            changes.push_back([flag](RepoObject& o) { o.*flag ^= 1; });
        }
        for (size_t i = 0; i < changes.size(); ++i) {
            RepoObject changed = r;
            changes[i](changed);
            // Changing the case of a text without letters changes nothing.
            const bool same = i < 7 && changed.etag == r.etag && changed.id == r.id;
            EXPECT_EQ(own.holds(changed, "elsewhere"), same) << "change " << i;
        }

        StoredRow stored(r);
        // The tag compares as its text, whatever form it is held in.
        EXPECT_TRUE(stored.etag_is(r.etag));
        EXPECT_FALSE(stored.etag_is(r.etag + "0"));
        if (r.etag.size() == 34) {
            EXPECT_FALSE(stored.etag_is(r.etag.substr(1, 32)));
        }
        EXPECT_TRUE(stored.id_is(r.id));
        EXPECT_FALSE(stored.id_is(r.id + "0"));
        // An id set later is held in its own form.
        StoredRow reidentified = stored;
        reidentified.set_id("FEDCBA9876543210FEDCBA9876543210");
        EXPECT_EQ(reidentified.id(), "FEDCBA9876543210FEDCBA9876543210");
        EXPECT_EQ(reidentified.etag(), r.etag);
        stored.set_id("new-id");
        stored.set_parent_id("");
        stored.set_cached_size(-300);
        stored.set_permissions(0);
        stored.set_last_poll(5);
        r.id = "new-id";
        r.parent_id.clear();
        r.cached_size = -300;
        r.permissions = 0;
        r.last_poll = 5;
        orbisk_test::expect_same_record(stored.record(r.path), r, false);
    }
}

// Copies and moves of a compact row own their texts: changing one leaves
// the other as it was, and a row assigned to itself keeps its texts.
TEST(StoredRowCopies, OwnTheirTexts) {
    RepoObject r;
    r.name = "name";
    r.id = std::string(40, 'i');
    r.parent_id = "parent";
    StoredRow original(r);
    StoredRow copy = original;
    copy.set_id("other");
    EXPECT_EQ(original.id(), r.id);
    EXPECT_EQ(copy.id(), "other");
    EXPECT_EQ(copy.record("/elsewhere").name, "name");

    StoredRow assigned;
    assigned = copy;
    copy.set_parent_id("changed");
    EXPECT_EQ(assigned.parent_id(), "parent");
    const StoredRow& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.id(), "other");

    StoredRow moved = std::move(copy);
    EXPECT_EQ(moved.parent_id(), "changed");
    StoredRow empty;
    moved = std::move(empty);
    EXPECT_EQ(moved.record("/elsewhere").name, "");
    EXPECT_EQ(moved.id(), "");
}

// The children of one folder hold their parent id once between them: the
// text stays while any row (or copy, or moved-to row) holds it, goes with
// the last, and a row given a new parent id lets go of the old one.
TEST(StoredRowParents, AreHeldOnceAndGoWithTheLastRow) {
    const size_t before = SharedTexts::held();
    RepoObject r;
    r.name = "a";
    r.parent_id = std::string(32, 'p');
    auto first = std::make_unique<StoredRow>(r);
    r.name = "b";
    StoredRow second(r);
    EXPECT_EQ(SharedTexts::held(), before + 1);

    StoredRow copy = second;
    StoredRow moved = std::move(copy);
    first.reset();
    second.set_parent_id("elsewhere");
    EXPECT_EQ(SharedTexts::held(), before + 2);
    EXPECT_EQ(moved.parent_id(), r.parent_id);
    EXPECT_EQ(second.parent_id(), "elsewhere");
    EXPECT_EQ(moved.record("/b").parent_id, r.parent_id);

    moved = StoredRow();
    EXPECT_EQ(moved.parent_id(), "");
    EXPECT_EQ(SharedTexts::held(), before + 1);
    second = RepoObject();
    EXPECT_EQ(SharedTexts::held(), before);

    // A text that went can come again, under a handle used before.
    StoredRow again(r);
    EXPECT_EQ(again.parent_id(), r.parent_id);
    EXPECT_EQ(again.record("/elsewhere").name, "b");
}

// A listing finds the children it no longer holds among the clean direct
// children of its folder: the same paths a folder query gives of rows that
// are not deleted and carry no change, without reading the rows.
TEST_F(FilesDBRows, CleanChildrenAreTheDirectChildrenWithoutChangesOrDeletion) {
    for (const char* which : {"REMOTE", "FILES"}) {
        SCOPED_TRACE(which);
        for (const char* path : {"/b", "/b/a", "/b/c", "/b/c/deep", "/b/dirty", "/b/gone", "/b-sibling", "/bx/y", "/top"})
            add(path, which);
        RepoObject changed = row("changed");
        changed.dirty = 5;
        ASSERT_GE(db->put("/b/dirty", changed, true, which), 0);
        RepoObject deleted = row("deleted");
        deleted.deleted = 1;
        ASSERT_GE(db->put("/b/gone", deleted, true, which), 0);
        struct Case {
            std::string folder;
            std::set<std::string> clean;
        };
        const Case cases[] = {
            {"/b/", {"/b/a", "/b/c"}},
            {"/b", {"/b/a", "/b/c"}},
            {"/b/c/", {"/b/c/deep"}},
            {"/", {"/b", "/b-sibling", "/top"}},
            {"/none/", {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.folder);
            std::set<std::string> got;
            db->visit_clean_children(c.folder, which, [&](std::string&& at) {
                got.insert(std::move(at));
                return true;
            });
            // A visit that answers false is the last.
            size_t visits = 0;
            db->visit_clean_children(c.folder, which, [&](std::string&&) { return ++visits == 0; });
            EXPECT_EQ(visits, c.clean.empty() ? 0u : 1u);
            got.erase("/");  // the root's own row, when the folder is the root
            EXPECT_EQ(got, c.clean);
            // The folder query agrees, row by row.
            std::set<std::string> rows;
            db->visit_dir(c.folder, which, [&](RepoObject&& r) {
                if (r.name != "." && r.name != ".." && r.dirty == 0) rows.insert(r.path);
            });
            rows.erase("/");
            EXPECT_EQ(rows, c.clean);
        }
    }
}

// A mounted folder's listing walks the held rows of its direct children in
// name order, a piece at a time: it passes over rows further down (whole
// subfolders at once) and deleted ones, goes on after a given name, and sees
// changes held in memory only.
TEST_F(FilesDBRows, HeldChildrenAreTheDirectChildrenInNameOrderFromAName) {
    for (const char* path : {"/b", "/b/a", "/b/c", "/b/c/deep", "/b/c/deep/er", "/b/d", "/b/gone", "/b-sibling",
                             "/bx/y", "/top"})
        add(path, "FILES");
    RepoObject deleted = row("deleted");
    deleted.deleted = 1;
    ASSERT_GE(db->put("/b/gone", deleted, true, "FILES"), 0);
    RepoObject grown = db->get("/b/d", "FILES").second;
    grown.size = 77;
    ASSERT_EQ(db->put("/b/d", grown, false, "FILES"), 0); // in memory only
    struct Case {
        std::string folder;
        std::optional<std::string> after;
        size_t most; // names taken before the visit says stop
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"/b", std::nullopt, 99, {"a", "c", "d"}},
        {"/b/", std::nullopt, 99, {"a", "c", "d"}},
        {"/b", "a", 99, {"c", "d"}},
        {"/b", "b", 99, {"c", "d"}}, // a name no child has
        {"/b", "d", 99, {}},
        {"/b", std::nullopt, 2, {"a", "c"}},
        {"/b/c", std::nullopt, 99, {"deep"}},
        {"/", std::nullopt, 99, {"b", "b-sibling", "top"}}, // not the root's own row, nor "/bx" (no row)
        {"/none", std::nullopt, 99, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " after " + c.after.value_or("-"));
        std::vector<std::string> names;
        const bool any = db->visit_held_children(c.folder, c.after ? &*c.after : nullptr,
                                                 [&](std::string_view name, const StoredRow& held) {
                                                     names.emplace_back(name);
                                                     if (name == "d") {
                                                         EXPECT_EQ(held.size, 77);
                                                     }
                                                     return names.size() < c.most;
                                                 });
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(any, !c.names.empty());
    }
}

TEST_F(FilesDBRows, GetByIdSkipsDeletedRowsUnlessAskedAndNamesTheRootSlash) {
    RepoObject r = row("del");
    r.deleted = 1;
    db->put("/del", r, true, "FILES");
    EXPECT_EQ(db->get_by_id("del", false, "FILES").first, "_");
    EXPECT_EQ(db->get_by_id("del", true, "FILES").first, "/del");
    EXPECT_EQ(db->get_by_id("0", false, "FILES").first, "/");
    EXPECT_EQ(db->get_by_id("missing", true, "FILES").first, "_");
    // A lower-case table name reads the table (under the FILES lock).
    RepoObject remote = row("rid");
    db->put("/r", remote, true, "REMOTE");
    EXPECT_EQ(db->get_by_id("rid", false, "remote").first, "/r");
}

TEST_F(FilesDBRows, GetDirListsDirectChildrenWithDotEntriesFirst) {
    add("/A", "FILES", 1);
    add("/A/x");
    add("/A/y", "FILES", 1);
    add("/A/y/z");
    add("/AB");
    add("/AB/x");
    RepoObject gone = row("gone");
    gone.deleted = 1;
    db->put("/A/gone", gone, true, "FILES");

    auto listing = db->get_dir("/A", "FILES");
    EXPECT_TRUE(listing.first);
    ASSERT_GE(listing.second.size(), 2u);
    EXPECT_EQ(listing.second[0].name, ".");
    EXPECT_EQ(listing.second[1].name, "..");
    EXPECT_EQ(listing.second[0].isdir, 1);
    EXPECT_EQ(listing.second[0].permissions, 493);
    EXPECT_EQ(listed("/A"), (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(listed("/A/"), (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(listed("/"), (std::set<std::string>{"A", "AB"}));
    // The empty path lists only the root row itself.
    auto root = db->get_dir("", "FILES");
    ASSERT_EQ(root.second.size(), 3u);
    EXPECT_EQ(root.second[2].id, "0");

    auto empty = db->get_dir("/A/y/z", "FILES");
    EXPECT_FALSE(empty.first);
    EXPECT_EQ(empty.second.size(), 2u);
}

TEST_F(FilesDBRows, GetDirMatchesThePrefixExactly) {
    // Letter case, "%" and "_" in folder names are plain characters.
    add("/photos", "FILES", 1);
    add("/photos/low.jpg");
    add("/Photos", "FILES", 1);
    add("/Photos/UP.jpg");
    add("/a_b", "FILES", 1);
    add("/a_b/in-a_b");
    add("/axb", "FILES", 1);
    add("/axb/in-axb");
    add("/100%", "FILES", 1);
    add("/100%/p");
    add("/1000/q");
    EXPECT_EQ(listed("/Photos"), std::set<std::string>{"UP.jpg"});
    EXPECT_EQ(listed("/photos"), std::set<std::string>{"low.jpg"});
    EXPECT_EQ(listed("/a_b"), std::set<std::string>{"in-a_b"});
    EXPECT_EQ(listed("/100%"), std::set<std::string>{"p"});
    EXPECT_EQ(db->get_dir_names("/a_b", "FILES"), std::set<std::string>{"in-a_b"});
}

TEST_F(FilesDBRows, GetDirPutsEveryListedRowIntoTheMapDeletedOnesToo) {
    RepoObject live = row("l");
    RepoObject gone = row("g");
    gone.deleted = 1;
    db->put("/d/live", live, true, "REMOTE");
    db->put("/d/gone", gone, true, "REMOTE");
    open();
    EXPECT_FALSE(db->get("/d/live", "REMOTE").first);
    EXPECT_EQ(listed("/d", "REMOTE"), std::set<std::string>{"live"});
    EXPECT_TRUE(db->get("/d/live", "REMOTE").first);
    EXPECT_TRUE(db->get("/d/gone", "REMOTE").first);
}

// LOCAL and REMOTE rows that the table keeps as written are read back from
// it: get finds them, with every value, exactly while the table holds them
// at that path and they were written or listed since the database was opened.
TEST_F(FilesDBRows, LocalAndRemoteRowsReadBackFromTheTableFollowEveryChange) {
    auto named = [this](const std::string& path, const std::string& id) {
        RepoObject r = row(id, "parent-of-" + id);
        r.name = path.substr(path.rfind('/') + 1);
        r.path = path;
        r.last_poll = 1700000000;
        r.sync_state = 2;
        r.etag = "e-" + id;
        r.cache_file = "cf-" + id;
        r.cached_size = 6;
        r.operation = "write";
        r.dirty = 12;
        return r;
    };
    struct Case {
        const char* what;
        std::function<void(const std::string& table)> change;
        std::vector<std::string> found;   // paths get finds afterwards
        std::vector<std::string> missing; // paths it does not
        bool reopens = false;
    };
    const Case cases[] = {
        {"written", [](const std::string&) {}, {"/A/x", "/A/sub/y", "/B"}, {"/Z/x"}},
        {"erased", [this](const std::string& t) { db->erase("/A/x", t); }, {"/A/sub/y", "/B"}, {"/A/x"}},
        {"folder emptied", [this](const std::string& t) { db->erase_dir_contents("/A", t, 0); }, {"/B"},
         {"/A/x", "/A/sub/y"}},
        {"folder renamed", [this](const std::string& t) { db->rename_dir("/A", "/Z", t); }, {"/Z/x", "/Z/sub/y", "/B"},
         {"/A/x", "/A/sub/y"}},
        {"opened again", [this](const std::string&) { open(); }, {}, {"/A/x", "/A/sub/y", "/B"}, true},
        {"opened again and the folder listed",
         [this](const std::string& t) {
             open();
             db->get_dir("/A", t);
         },
         {"/A/x"}, {"/A/sub/y", "/B"}, true},
    };
    for (const char* table : {"LOCAL", "REMOTE"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(table) + ": " + c.what);
            open();
            for (const char* p : {"/A/x", "/A/sub/y", "/B", "/Z/x"}) db->erase(p, table);
            std::map<std::string, RepoObject> written;
            for (const char* p : {"/A/x", "/A/sub/y", "/B"}) {
                written[p] = named(p, std::string("id") + p);
                ASSERT_EQ(db->put(p, written[p], true, table), 1);
            }
            EXPECT_TRUE(db->map_which(table).empty()) << "the rows are held in memory as well";
            c.change(table);
            for (const auto& p : c.found) {
                auto [found, read] = db->get(p, table);
                ASSERT_TRUE(found) << p;
                RepoObject expected = written.count(p) ? written[p] : written["/A" + p.substr(2)];
                expected.path = p;
                expected.in_store = 1;
                // Opening the database marks every LOCAL row clean.
                if (c.reopens && std::string(table) == "LOCAL") expected.dirty = 0;
                orbisk_test::expect_same_record(read, expected, false);
            }
            for (const auto& p : c.missing) EXPECT_FALSE(db->get(p, table).first) << p;
        }
    }
}

// Values the table has no column for stay in memory; a row written to
// memory only wins over the table's until the folder is read again.
TEST_F(FilesDBRows, LocalAndRemoteRowsKeepWhatTheTableCannotHold) {
    RepoObject r = row("u", "p");
    r.name = "u";
    r.download_url = "https://example.invalid/u";
    r.dirty = 0x1'0000'0007LL;
    r.atime = 5;
    for (const char* table : {"LOCAL", "REMOTE"}) {
        SCOPED_TRACE(table);
        ASSERT_GE(db->put("/d/u", r, true, table), 0);
        auto read = db->get("/d/u", table).second;
        EXPECT_EQ(read.download_url, r.download_url);
        EXPECT_EQ(read.dirty, r.dirty);
        EXPECT_EQ(read.atime, 5);

        RepoObject plain = row("v", "p");
        plain.name = "v";
        ASSERT_EQ(db->put("/d/v", plain, true, table), 1);
        plain.size = 77;
        db->put("/d/v", plain, false, table);
        EXPECT_EQ(db->get("/d/v", table).second.size, 77);
        db->get_dir("/d", table);
        EXPECT_EQ(db->get("/d/v", table).second.size, 10);
        EXPECT_EQ(db->get("/d/u", table).second.download_url, "");
    }
}

TEST_F(FilesDBRows, GetDirKeepsChangesNotYetStoredOverTheTablesCopy) {
    add("/d/written");
    add("/d/clean");
    // A write in progress: its row changed in memory only.
    RepoObject writing = db->get("/d/written", "FILES").second;
    writing.size = 200000;
    writing.cached_size = 200000;
    writing.dirty = 5;
    db->put("/d/written", writing, false, "FILES");
    // A clean row changed only in memory takes the table's copy again.
    RepoObject clean = db->get("/d/clean", "FILES").second;
    clean.size = 7;
    db->put("/d/clean", clean, false, "FILES");

    int64_t listedSize = -1;
    for (const auto& r : db->get_dir("/d", "FILES").second)
        if (r.name == "written" && r.path == "/d/written") listedSize = r.size;
    EXPECT_EQ(listedSize, 200000);
    EXPECT_EQ(db->get("/d/written", "FILES").second.size, 200000);
    EXPECT_EQ(db->get("/d/written", "FILES").second.cached_size, 200000);
    EXPECT_EQ(db->get("/d/clean", "FILES").second.size, 10);
}

TEST_F(FilesDBRows, GetDirUsesThePathIndex) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db->db,
                                 "EXPLAIN QUERY PLAN select * from FILES where path >= ?1 and path < ?2 and "
                                 "coalesce(instr(substr(CAST(path AS BLOB), ?3), X'2F'), 0) = 0",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    std::string plan;
    while (sqlite3_step(statement) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    sqlite3_finalize(statement);
    EXPECT_NE(plan.find("USING INDEX sqlite_autoindex_FILES_1 (path>? AND path<?)"), std::string::npos) << plan;
}

TEST_F(FilesDBRows, EraseDirContentsRemovesOnlyTheSubtree) {
    for (const char* p : {"/A", "/A/x", "/A/y/z", "/AB/x", "/a/x"}) add(p);
    db->erase_dir_contents("/A", "FILES", 0);
    EXPECT_EQ(table_paths("FILES"), (std::set<std::string>{"", "/A", "/AB/x", "/a/x"}));
    EXPECT_FALSE(db->get("/A/x", "FILES").first);
    EXPECT_FALSE(db->get("/A/y/z", "FILES").first);
    EXPECT_TRUE(db->get("/A", "FILES").first);
    EXPECT_TRUE(db->get("/AB/x", "FILES").first);
    EXPECT_TRUE(db->get("/a/x", "FILES").first);
}

TEST_F(FilesDBRows, EraseDirContentsWithBeforeRemovesOnlyOlderPolledRows) {
    RepoObject old = row("old");
    old.last_poll = 50;
    RepoObject recent = row("recent");
    recent.last_poll = 150;
    RepoObject never = row("never");
    never.last_poll = 0;
    db->put("/L/old", old, true, "LOCAL");
    db->put("/L/recent", recent, true, "LOCAL");
    db->put("/L/never", never, true, "LOCAL");
    db->erase_dir_contents("/L", "LOCAL", 100);
    EXPECT_EQ(table_paths("LOCAL"), (std::set<std::string>{"/L/never", "/L/recent"}));
    EXPECT_FALSE(db->get("/L/old", "LOCAL").first);
    EXPECT_TRUE(db->get("/L/never", "LOCAL").first);
}

TEST_F(FilesDBRows, RenameDirRewritesOnlyThePrefixAndKeepsMovedRowsInTheMap) {
    for (const char* p : {"/A", "/A/x", "/A/sub/deep", "/C/A/x", "/AB/x", "/x/a/y", "/B/old"}) add(p);
    RepoObject pending = row("pend");
    pending.operation = "write";
    pending.dirty = 42;
    pending.path = "/A/pending";
    db->put("/A/pending", pending, true, "FILES");

    db->rename_dir("/A", "/B", "FILES");
    EXPECT_EQ(table_paths("FILES"), (std::set<std::string>{"", "/A", "/B/x", "/B/sub/deep", "/B/pending", "/C/A/x",
                                                           "/AB/x", "/x/a/y"}));
    // Moved rows are found under their new paths with their pending state.
    auto moved = db->get("/B/pending", "FILES");
    ASSERT_TRUE(moved.first);
    EXPECT_EQ(moved.second.operation, "write");
    EXPECT_EQ(moved.second.dirty, 42);
    EXPECT_EQ(moved.second.path, "/B/pending");
    EXPECT_TRUE(db->get("/B/sub/deep", "FILES").first);
    EXPECT_FALSE(db->get("/A/x", "FILES").first);
    EXPECT_FALSE(db->get("/B/old", "FILES").first);
    EXPECT_TRUE(db->get("/x/a/y", "FILES").first);
    EXPECT_EQ(db->get_by_id("id/A/x", false, "FILES").first, "/B/x");
}

TEST_F(FilesDBRows, RenameDirIsCaseExactAndOntoItselfChangesNothing) {
    for (const char* p : {"/b/keep", "/a/one"}) add(p);
    db->rename_dir("/a", "/B", "FILES");
    EXPECT_EQ(table_paths("FILES"), (std::set<std::string>{"", "/b/keep", "/B/one"}));
    db->rename_dir("/B", "/B", "FILES");
    EXPECT_EQ(table_paths("FILES"), (std::set<std::string>{"", "/b/keep", "/B/one"}));
    EXPECT_TRUE(db->get("/B/one", "FILES").first);
}

TEST_F(FilesDBRows, RenameDirInLocalMovesLocalRows) {
    add("/A/x", "LOCAL");
    add("/A/x", "FILES");
    db->rename_dir("/A", "/Z", "LOCAL");
    EXPECT_EQ(table_paths("LOCAL"), std::set<std::string>{"/Z/x"});
    EXPECT_TRUE(db->get("/Z/x", "LOCAL").first);
    EXPECT_TRUE(db->get("/A/x", "FILES").first);
}

// An update of a row that keeps its id and parent id touches neither index
// (at most one page into the write-ahead log, not three); one that changes either
// of them still reaches the row, and the indexes find it by its new values
// only.
TEST_F(FilesDBRows, PutUpdatesIndexesOnlyWhenTheIdOrParentChanges) {
    // Frames in the write-ahead log: after a full checkpoint the next write
    // starts it anew, so the count after one put is that put's pages.
    auto frames = [this] {
        int logged = -1;
        int done = -1;
        sqlite3_wal_checkpoint_v2(db->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &done);
        return logged;
    };
    auto paths_with = [this](const std::string& table, const std::string& column, const std::string& value) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "select path from " + table + " where " + column + " = ?";
        EXPECT_EQ(sqlite3_prepare_v2(db->db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        sqlite3_bind_text(statement, 1, value.c_str(), -1, SQLITE_TRANSIENT);
        std::set<std::string> out;
        while (sqlite3_step(statement) == SQLITE_ROW)
            out.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        return out;
    };
    struct Case {
        const char* what;
        std::function<void(RepoObject&)> change;
        bool keeps_keys;
    };
    const Case cases[] = {
        {"size, cache file and state", [](RepoObject& r) {
             r.cached_size = 10;
             r.cache_file = "/tmp/fetched/d/f";
             r.sync_state = 0;
         }, true},
        {"nothing", [](RepoObject&) {}, true},
        {"id", [](RepoObject& r) { r.id = "new-id"; }, false},
        {"parent id", [](RepoObject& r) { r.parent_id = "new-parent"; }, false},
        {"id and parent id", [](RepoObject& r) {
             r.id = "new-id";
             r.parent_id = "new-parent";
             r.size = 3;
         }, false},
    };
    for (const char* table : {"FILES", "LOCAL", "REMOTE"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(table) + ": " + c.what);
            open();
            db->erase("/d/f", table);
            RepoObject before = row("old-id", "old-parent");
            before.name = "f";
            before.sync_state = 2;
            ASSERT_EQ(db->put("/d/f", before, true, table), 1);
            RepoObject after = before;
            c.change(after);
            ASSERT_EQ(sqlite3_wal_checkpoint_v2(db->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(db->put("/d/f", after, true, table), 0);
            if (c.keeps_keys) {
                EXPECT_LE(frames(), 1);
            } else {
                EXPECT_GE(frames(), 2);
            }

            RepoObject read = db->get_single_entry("/d/f", table).second;
            EXPECT_EQ(read.id, after.id);
            EXPECT_EQ(read.parent_id, after.parent_id);
            EXPECT_EQ(read.size, after.size);
            EXPECT_EQ(read.cached_size, after.cached_size);
            EXPECT_EQ(read.cache_file, after.cache_file);
            EXPECT_EQ(read.sync_state, after.sync_state);
            EXPECT_EQ(paths_with(table, "id", after.id), std::set<std::string>{"/d/f"});
            EXPECT_EQ(paths_with(table, "parent_id", after.parent_id), std::set<std::string>{"/d/f"});
            if (after.id != before.id) {
                EXPECT_TRUE(paths_with(table, "id", before.id).empty());
            }
            if (after.parent_id != before.parent_id) {
                EXPECT_TRUE(paths_with(table, "parent_id", before.parent_id).empty());
            }
        }
    }
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db->db, "pragma integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
}

TEST_F(FilesDBRows, UpdateTempIdRewritesIdsAndParentIdsInTableAndMap) {
    RepoObject folder = row("__vqtemp__0123456789", "0", 1);
    RepoObject child = row("c1", "__vqtemp__0123456789");
    db->put("/f", folder, true, "FILES");
    db->put("/f/c", child, true, "FILES");
    db->update_temp_id("__vqtemp__0123456789", "real", folder, "FILES");
    EXPECT_EQ(db->get("/f", "FILES").second.id, "real");
    EXPECT_EQ(db->get("/f/c", "FILES").second.parent_id, "real");
    EXPECT_EQ(db->get_single_entry("/f", "FILES").second.id, "real");
    EXPECT_EQ(db->get_single_entry("/f/c", "FILES").second.parent_id, "real");
}

TEST_F(FilesDBRows, GetOperationsReadsKnownViewsAndRefusesAnythingElse) {
    add("/only-in-files");
    add("/both");
    add("/both", "REMOTE");
    RepoObject tempChild = row("t", "__vqtemp__AAAAAAAAAA");
    db->put("/temp-child", tempChild, true, "FILES");
    auto deletes = db->get_operations("remote_delete", 10000, "desc");
    std::vector<std::string> paths;
    for (const auto& r : deletes) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/only-in-files", ""}));
    EXPECT_EQ(deletes[0].name, "only-in-files");
    EXPECT_EQ(db->get_operations("remote_delete", 1, "desc").size(), 1u);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(db->get_operations("FILES; DROP TABLE FILES; --", 10, "desc").empty());
    EXPECT_TRUE(db->get_operations("remote_delete", 10, "desc; DROP TABLE FILES").empty());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db->get_single_entry("/both", "FILES").first);
}

// A view that answered nothing answers again as soon as the database
// changes, through this connection or another one.
TEST_F(FilesDBRows, GetOperationsSeesEveryChangeAfterAnEmptyAnswer) {
    auto root = db->get("", "FILES");
    ASSERT_TRUE(root.first);
    ASSERT_GE(db->put("", root.second, true, "REMOTE"), 0);
    add("/kept");
    add("/kept", "REMOTE");
    auto deleted = [&] {
        std::vector<std::string> paths;
        for (const auto& r : db->get_operations("remote_delete", 10000, "desc")) paths.push_back(r.path);
        return paths;
    };
    const std::vector<std::string> none, kept{"/kept"};
    ASSERT_EQ(deleted(), none);
    EXPECT_EQ(deleted(), none);
    db->erase("/kept", "REMOTE");
    EXPECT_EQ(deleted(), kept);
    add("/kept", "REMOTE");
    EXPECT_EQ(deleted(), none);
    add("/new");
    EXPECT_EQ(deleted(), (std::vector<std::string>{"/new"}));
    db->erase("/new", "FILES");
    EXPECT_EQ(deleted(), none);
    auto other = another_connection();
    other->erase("/kept", "REMOTE");
    EXPECT_EQ(deleted(), kept);
}

TEST_F(FilesDBRows, UnknownTableNamesNeverReachTheDatabase) {
    RepoObject r = row("x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(db->put("/x", r, true, "FILES;DROP TABLE LOCAL"), -1);
    testing::internal::GetCapturedStderr();
    add("/x", "LOCAL");
    EXPECT_TRUE(db->get_single_entry("/x", "LOCAL").first);
}

TEST_F(FilesDBRows, GetRepoObjectTakesTheParentsId) {
    RepoObject folder = row("fid", "0", 1);
    RepoObject file = row("xid", "ignored");
    file.download_url = "https://example.invalid/x";
    file.etag = "\"tag of the stored object\"";
    db->put("/f", folder, true, "FILES");
    db->put("/f/x", file, true, "FILES");
    auto [found, record] = db->get_repo_object("/f/x");
    ASSERT_TRUE(found);
    EXPECT_EQ(record.id, "xid");
    EXPECT_EQ(record.parent_id, "fid");
    EXPECT_EQ(record.name, "x");
    EXPECT_EQ(record.atime, record.mtime);
    EXPECT_EQ(record.download_url, "https://example.invalid/x");
    // Kept: a local change written back from this record still knows which
    // object of the store it started from.
    EXPECT_EQ(record.etag, "\"tag of the stored object\"");
    EXPECT_EQ(db->get_repo_object("/top").first, false);
    add("/top");
    EXPECT_EQ(db->get_repo_object("/top").second.parent_id, "0"); // the root row's id
}

TEST_F(FilesDBRows, SettingsAndUsage) {
    auto none = db->usage();
    EXPECT_EQ(none.first, ~uint64_t{0});
    EXPECT_EQ(none.second, ~uint64_t{0});
    db->update_usage({300, 1000});
    EXPECT_EQ(db->usage(), (std::pair<uint64_t, uint64_t>{300, 1000}));
    EXPECT_EQ(db->get_setting("quota"), "1000");
    EXPECT_EQ(db->get_setting("missing"), "");
    db->put_setting("k", "42");
    EXPECT_EQ(db->get_setting("k"), "42");
}

TEST_F(FilesDBRows, TransactionsBracketWrites) {
    db->begin_transaction();
    add("/t1");
    add("/t2");
    db->end_transaction();
    EXPECT_TRUE(db->get_single_entry("/t2", "FILES").first);
    testing::internal::CaptureStderr();
    db->end_transaction(); // none open
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SQL error: "), std::string::npos);
}

TEST(FilesDBNormalize, ComposesToNfc) {
    EXPECT_EQ(normalized_string("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(normalized_string("/Caf\x65\xCC\x81/x"), "/Caf\xC3\xA9/x");
    EXPECT_EQ(normalized_string("plain"), "plain");
    const std::string invalid = "bad\xFF";
    EXPECT_EQ(normalized_string(invalid), invalid);
}

} // namespace
