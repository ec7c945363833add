// Listing reconciliation and the older row operations: update_dir's merge
// rules (lock files, dirty rows, mtimes, cache fields, vanished rows, unsafe
// names), process_changes, unlink, subtree states, renames, dirty rows,
// folder names, the contents hash, and a crash in the middle of a large merge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_connection.h"
#include "cache/files_db.h"
#include "core/logging.h"
#include "core/utils.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

std::unique_ptr<FilesDB> open_quietly(const std::string& folder) {
    kvlog::configure_logging();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto db = std::make_unique<FilesDB>(folder, std::wstring(), folder + "/", "", nullptr,
                                        std::map<std::string, std::string>());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return db;
}

RepoObject item(const std::string& name, int64_t size = 10, int32_t mtime = 1000, int isdir = 0) {
    RepoObject r;
    r.name = name;
    r.id = "id-" + name;
    r.parent_id = "pid";
    r.size = size;
    r.mtime = mtime;
    r.isdir = isdir;
    return r;
}

class FilesDBReconcile : public testing::Test {
protected:
    void SetUp() override {
        db = open_quietly(dir.str());
        db->set_connection(&conn);
    }
    void TearDown() override { db.reset(); }

    std::set<std::string> names(const std::string& folder) {
        std::set<std::string> out;
        for (const auto& r : db->get_dir(folder, "FILES").second) {
            if (r.name != "." && r.name != "..") out.insert(r.name);
        }
        return out;
    }

    orbisk_test::TempDir dir;
    orbisk_test::FakeConnection conn;
    std::unique_ptr<FilesDB> db;
};

TEST_F(FilesDBReconcile, LockFileMarksItsItemAndTheMarkGoesWithIt) {
    db->update_dir("/docs", {item("Budget.xlsx"), item("~$dget.xlsx"), item("other.txt")});
    EXPECT_EQ(db->get("/docs/Budget.xlsx", "FILES").second.permissions, 365);
    EXPECT_EQ(db->get("/docs/~$dget.xlsx", "FILES").second.permissions, 365);
    EXPECT_EQ(db->get("/docs/other.txt", "FILES").second.permissions, 493);

    db->update_dir("/docs", {item("Budget.xlsx"), item("other.txt")});
    EXPECT_EQ(db->get("/docs/Budget.xlsx", "FILES").second.permissions, 493);
    EXPECT_EQ(db->get_single_entry("/docs/Budget.xlsx", "FILES").second.permissions, 493);
    EXPECT_FALSE(db->get("/docs/~$dget.xlsx", "FILES").first);
}

// A listing merged page by page: rows go only after the last page, and only
// those that no page of it held, whatever happens between the pages.
// A file and a folder of one name in one listing (an object store's "dup"
// and "dup/"): the folder keeps the name and the file takes its marked name,
// whichever page each comes on; the file's row leads back to its object.
TEST_F(FilesDBReconcile, AFileAndAFolderOfOneNameBothStayWhateverTheirPages) {
    using Merge = FilesDB::ListingMerge;
    const RepoObject file = item("dup", 8);
    const RepoObject folder = item("dup", 0, 1000, 1);
    const RepoObject other = item("other.txt");
    struct Case {
        const char* what;
        std::vector<std::vector<RepoObject>> pages;
    };
    const Case cases[] = {
        {"one page", {{file, other, folder}}},
        {"the file a page before its folder", {{file, other}, {folder}}},
        {"the folder a page before its file", {{folder}, {other, file}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string at = "/b" + std::to_string(++n);
        // Listed twice: the second listing finds the rows of the first.
        for (int round = 0; round < 2; ++round) {
            Merge merge(*db, at);
            for (auto page : c.pages) merge.add(page);
            merge.finish();
        }
        EXPECT_EQ(names(at), (std::set<std::string>{"dup", "dup (file)", "other.txt"}));
        EXPECT_EQ(db->get(at + "/dup", "FILES").second.isdir, 1);
        const RepoObject twin = db->get(at + "/dup (file)", "FILES").second;
        EXPECT_EQ(twin.isdir, 0);
        EXPECT_EQ(twin.size, 8);
        EXPECT_EQ(twin_names::store_path(at + "/dup (file)", twin.permissions), at + "/dup");
        EXPECT_EQ(db->get_single_entry(at + "/dup (file)", "FILES").second.permissions, twin.permissions);
    }

    // The folder gone from the store: the file has its name back. Both
    // again, then the object gone: the marked name goes.
    db->update_dir("/b1", {file, other});
    EXPECT_EQ(names("/b1"), (std::set<std::string>{"dup", "other.txt"}));
    EXPECT_EQ(db->get("/b1/dup", "FILES").second.isdir, 0);
    db->update_dir("/b1", {file, folder});
    db->update_dir("/b1", {folder});
    EXPECT_EQ(names("/b1"), (std::set<std::string>{"dup"}));
    EXPECT_EQ(db->get("/b1/dup", "FILES").second.isdir, 1);
}

// A file whose marked name cannot be shown (too long, or a listed item's
// name) stays out of the folder; an item a user named like a marked name is
// an item of that name.
TEST_F(FilesDBReconcile, AMarkedNameThatCannotBeShownLeavesTheFileOut) {
    const std::string longest(248, 'x'); // marked: 255 bytes
    const std::string tooLong(249, 'y');
    RepoObject real = item("dup (file)", 3);
    db->update_dir("/b", {item(longest), item(longest, 0, 1000, 1), item(tooLong), item(tooLong, 0, 1000, 1),
                          item("dup", 8), real, item("dup", 0, 1000, 1)});
    EXPECT_EQ(names("/b"), (std::set<std::string>{longest, longest + " (file)", tooLong, "dup", "dup (file)"}));
    EXPECT_EQ(db->get("/b/" + tooLong, "FILES").second.isdir, 1);
    const RepoObject named = db->get("/b/dup (file)", "FILES").second;
    EXPECT_EQ(named.size, 3);
    EXPECT_EQ(twin_names::store_path("/b/dup (file)", named.permissions), "/b/dup (file)");
}

TEST(TwinNames, TheMarkedNameLeadsBackToTheObjectOnlyFromARowThatCarriesTheMark) {
    constexpr int64_t twin = twin_names::kTwinMark | 0755;
    struct Case {
        const char* path;
        int64_t permissions;
        const char* store;
    };
    const Case cases[] = {
        {"/b/dup (file)", twin, "/b/dup"},
        {"/b/dup (file)", 0755, "/b/dup (file)"},       // a name of its own
        {"/b/dup", twin, "/b/dup"},                      // no mark in the name
        {"/b/ (file)", twin, "/b/ (file)"},              // nothing before the mark
        {"/b/a (file) (file)", twin, "/b/a (file)"},
    };
    for (const Case& c : cases) EXPECT_EQ(twin_names::store_path(c.path, c.permissions), c.store) << c.path;
    EXPECT_EQ(twin_names::marked_name(std::string(248, 'a')).value_or("").size(), 255u);
    EXPECT_FALSE(twin_names::marked_name(std::string(249, 'a')).has_value());
    EXPECT_FALSE(twin_names::marked_name("").has_value());
}

TEST_F(FilesDBReconcile, ListingMergedPageByPageRemovesOnlyAfterItsLastPage) {
    using Merge = FilesDB::ListingMerge;
    struct Case {
        const char* what;
        // Runs the listing(s) against a folder that held a, b, c, d, with d
        // changed locally.
        std::function<void(FilesDB&)> run;
        std::set<std::string> left;
    };
    auto pages = [](Merge& merge, const std::vector<std::vector<std::string>>& listing) {
        for (const auto& names : listing) {
            std::vector<RepoObject> page;
            for (const auto& name : names) page.push_back(item(name));
            merge.add(page);
        }
    };
    const std::vector<Case> cases = {
        {"every page merged, then finished",
         [&](FilesDB& store) {
             Merge merge(store, "/d");
             pages(merge, {{"a"}, {"c", "e"}});
             merge.finish();
         },
         {"a", "c", "d", "e"}},
        {"the last page failed: no finish",
         [&](FilesDB& store) {
             Merge merge(store, "/d");
             pages(merge, {{"a"}, {"e"}});
         },
         {"a", "b", "c", "d", "e"}},
        {"the folder read between two pages",
         [&](FilesDB& store) {
             Merge merge(store, "/d");
             pages(merge, {{"a", "b"}});
             store.get_dir("/d", "FILES");
             store.put("/d/a", store.get("/d/a", "FILES").second, true, "FILES");
             pages(merge, {{"c"}});
             merge.finish();
         },
         {"a", "b", "c", "d"}},
        {"two listings under way at once",
         [&](FilesDB& store) {
             Merge older(store, "/d");
             Merge newer(store, "/d");
             pages(older, {{"a"}});
             pages(newer, {{"a", "b", "e"}});
             older.finish(); // keeps b and e, which the listing started later saw
             newer.finish();
         },
         {"a", "b", "d", "e"}},
        {"two listings under way, the older one's page merged last",
         [&](FilesDB& store) {
             Merge older(store, "/d");
             Merge newer(store, "/d");
             pages(newer, {{"a", "b", "e"}});
             pages(older, {{"a"}});
             older.finish();
             newer.finish(); // a stays: this listing saw it too
         },
         {"a", "b", "d", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->update_dir("/d", {item("a"), item("b"), item("c"), item("d")});
        auto d = db->get("/d/d", "FILES").second;
        d.dirty = 555;
        db->put("/d/d", d, true, "FILES");

        c.run(*db);
        EXPECT_EQ(names("/d"), c.left);
        for (const std::string name : {"a", "b", "c", "d", "e"}) {
            EXPECT_EQ(db->get("/d/" + name, "FILES").first, c.left.count(name) != 0) << name;
        }
        db->update_dir("/d", {}); // all but the changed row go
        auto changed = db->get("/d/d", "FILES").second;
        changed.dirty = 0;
        db->put("/d/d", changed, true, "FILES");
        db->update_dir("/d", {});
        ASSERT_TRUE(names("/d").empty());
    }
}

// A new file whose upload ends while a listing of its folder is under way
// (the listing began before the store held it) stays: only a listing that
// begins after it may take it away.
TEST_F(FilesDBReconcile, AFileStoredDuringAListingStaysUntilALaterListing) {
    db->update_dir("/d", {item("a")});
    RepoObject fresh = item("new");
    fresh.dirty = 555;
    fresh.operation = "write";
    db->put("/d/new", fresh, true, "FILES");
    FilesDB::ListingMerge merge(*db, "/d");
    std::vector<RepoObject> page{item("a")};
    merge.add(page);
    fresh.dirty = 0; // stored
    fresh.operation.clear();
    db->put("/d/new", fresh, true, "FILES");
    merge.finish();
    EXPECT_EQ(names("/d"), (std::set<std::string>{"a", "new"}));
    db->update_dir("/d", {item("a")}); // gone from the store since
    EXPECT_EQ(names("/d"), (std::set<std::string>{"a"}));
}

// A file removed while open lives on under a hidden name of this drive
// only: no listing of the store holds it, and none takes it from its open
// descriptors.
TEST_F(FilesDBReconcile, AListingKeepsAFileRemovedWhileOpen) {
    db->update_dir("/d", {item("a")});
    RepoObject hidden = item(std::string(kHiddenPrefix) + "0000001a00000012");
    hidden.id = std::string(kTempIdMarker) + "hidden";
    db->put("/d/" + hidden.name, hidden, true, "FILES");
    db->update_dir("/d", {item("b")});
    EXPECT_EQ(names("/d"), (std::set<std::string>{"b", hidden.name}));
}

// A lock file on a later page marks its item merged on an earlier one.
TEST_F(FilesDBReconcile, LockFileOnALaterPageMarksItsItem) {
    FilesDB::ListingMerge merge(*db, "/docs");
    std::vector<RepoObject> first{item("Budget.xlsx"), item("other.txt")};
    std::vector<RepoObject> second{item("~$dget.xlsx")};
    merge.add(first);
    merge.add(second);
    merge.finish();
    EXPECT_EQ(db->get("/docs/Budget.xlsx", "FILES").second.permissions, 365);
    EXPECT_EQ(db->get_single_entry("/docs/Budget.xlsx", "FILES").second.permissions, 365);
    EXPECT_EQ(db->get("/docs/~$dget.xlsx", "FILES").second.permissions, 365);
    EXPECT_EQ(db->get("/docs/other.txt", "FILES").second.permissions, 493);
}

TEST_F(FilesDBReconcile, DirtyRowsAreNeverOverwrittenNorRemoved) {
    db->update_dir("/d", {item("a"), item("b"), item("c")});
    auto a = db->get("/d/a", "FILES").second;
    a.dirty = 555;
    a.size = 77;
    db->put("/d/a", a, true, "FILES");
    auto b = db->get("/d/b", "FILES").second;
    b.dirty = 556;
    db->put("/d/b", b, true, "FILES");

    db->update_dir("/d", {item("a", 10)}); // b and c are gone remotely
    EXPECT_EQ(db->get("/d/a", "FILES").second.size, 77);
    EXPECT_TRUE(db->get("/d/b", "FILES").first);
    EXPECT_FALSE(db->get("/d/c", "FILES").first);
    EXPECT_FALSE(db->get_single_entry("/d/c", "FILES").first);
}

TEST_F(FilesDBReconcile, ModificationTimesOfStoresThatDoNotKeepThem) {
    conn.set_mtime_preserved(false);
    auto stored = item("f", 10, 1000);
    stored.cache_file = "ABCDEF0123";
    stored.cached_size = 10;
    db->update_dir("/m", {stored});
    // update_dir drops a new item's cache fields only when size or mtime differ;
    // give the row its cache file as the cache layer would.
    auto row = db->get("/m/f", "FILES").second;
    row.cache_file = "ABCDEF0123";
    row.cached_size = 10;
    db->put("/m/f", row, true, "FILES");

    struct Case {
        int32_t listed;
        int32_t expected;
        bool keepsCache;
    } cases[] = {{900, 1000, true}, {1030, 1000, true}, {1031, 1031, false}};
    for (const Case& c : cases) {
        row.mtime = 1000;
        row.cache_file = "ABCDEF0123";
        row.cached_size = 10;
        db->put("/m/f", row, true, "FILES");
        db->update_dir("/m", {item("f", 10, c.listed)});
        auto now = db->get_single_entry("/m/f", "FILES").second;
        EXPECT_EQ(now.mtime, c.expected) << c.listed;
        EXPECT_EQ(now.cache_file, c.keepsCache ? "ABCDEF0123" : "") << c.listed;
        EXPECT_EQ(now.cached_size, c.keepsCache ? 10 : 0) << c.listed;
    }
}

// A time set through the mount stays over listings of the same object and
// goes with the first listing of another one (new size or entity tag; on a
// store that keeps client times and lists no tags, a new time).
TEST_F(FilesDBReconcile, ATimeSetHereStaysWhileTheListedObjectIsTheSame) {
    struct Case {
        const char* what;
        bool preserved;
        const char* storedTag;
        int64_t listedSize;
        const char* listedTag;
        int32_t listedTime;
        bool kept;
    } cases[] = {
        {"same tag, later store time", false, "\"a\"", 10, "\"a\"", 5000, true},
        {"no tag kept yet, same size", false, "", 10, "\"a\"", 5000, true},
        {"new tag", false, "\"a\"", 10, "\"b\"", 5000, false},
        {"new size", false, "\"a\"", 11, "\"a\"", 5000, false},
        {"client times, same time", true, "", 10, "", 1000, true},
        {"client times, new time", true, "", 10, "", 1200, false},
        {"store time noted, same", true, "mtime:900", 10, "", 900, true},
        {"store time noted, new", true, "mtime:900", 10, "", 1000, false},
        {"own store time noted, listed 20 s later", false, "mtime:1040", 10, "\"a\"", 1060, true},
        {"own store time noted, listed a second earlier", false, "mtime:1040", 10, "\"a\"", 1039, true},
        {"own store time noted, listed a minute later", false, "mtime:1040", 10, "\"a\"", 1100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        conn.set_mtime_preserved(c.preserved);
        auto row = item("t", 10, 1000);
        row.etag = c.storedTag;
        row.permissions = 0644 | FilesDB::kTimeSetHere;
        db->put("/m/t", row, true, "FILES");
        auto listed = item("t", c.listedSize, c.listedTime);
        listed.etag = c.listedTag;
        listed.permissions = 0755;
        db->update_dir("/m", {listed});
        const auto now = db->get_single_entry("/m/t", "FILES").second;
        EXPECT_EQ(now.mtime, c.kept ? 1000 : c.listedTime);
        EXPECT_EQ((now.permissions & FilesDB::kTimeSetHere) != 0, c.kept);
        EXPECT_EQ(now.permissions & 07777, 0644);  // the mode stays either way
        const std::string listedTag = c.listedTag;
        EXPECT_EQ(now.etag, c.kept && listedTag.empty() ? std::string(c.storedTag) : listedTag);
    }
}

// A folder's time on the store moves whenever entries are written in it
// (and its size and tag with it on some stores): a time set here on a
// folder outlasts every later listing, on stores with and without client
// times, until it is set again.
TEST_F(FilesDBReconcile, AFolderKeepsATimeSetHereOverEveryLaterListing) {
    for (const bool preserved : {false, true}) {
        SCOPED_TRACE(preserved ? "a store that keeps client times" : "a store that keeps none");
        conn.set_mtime_preserved(preserved);
        const std::string folder = preserved ? "/kept" : "/own";
        db->update_dir(folder, {item("d", 4096, 5000, 1)});
        auto row = db->get_single_entry(folder + "/d", "FILES").second;
        FilesDB::set_time_here(row, 1000);
        db->put(folder + "/d", row, true, "FILES");
        struct Listing {
            int64_t size;
            int32_t time;
            const char* tag;
        } listings[] = {
            {4096, 5000, ""}, {4096, 5060, ""}, {8192, 9000, ""}, {0, 9100, "\"t1\""}, {0, 9200, "\"t2\""},
        };
        for (const Listing& l : listings) {
            auto listed = item("d", l.size, l.time, 1);
            listed.etag = l.tag;
            db->update_dir(folder, {listed});
            const auto now = db->get_single_entry(folder + "/d", "FILES").second;
            EXPECT_EQ(now.mtime, 1000) << "listed at " << l.time;
            EXPECT_NE(now.permissions & FilesDB::kTimeSetHere, 0) << "listed at " << l.time;
        }
        // The database opened anew (the drive restarted) keeps it too.
        db.reset();
        db = open_quietly(dir.str());
        db->set_connection(&conn);
        db->update_dir(folder, {item("d", 4096, 9500, 1)});
        EXPECT_EQ(db->get_single_entry(folder + "/d", "FILES").second.mtime, 1000) << "after a restart";
        // Set again: the new time stays in its place.
        row = db->get_single_entry(folder + "/d", "FILES").second;
        FilesDB::set_time_here(row, 2000);
        db->put(folder + "/d", row, true, "FILES");
        db->update_dir(folder, {item("d", 4096, 9999, 1)});
        EXPECT_EQ(db->get_single_entry(folder + "/d", "FILES").second.mtime, 2000);
    }
}

TEST_F(FilesDBReconcile, ChangedItemsLoseTheirCacheFieldsUnchangedOnesKeepThem) {
    db->update_dir("/c", {item("same"), item("grown")});
    for (const char* name : {"/c/same", "/c/grown"}) {
        auto row = db->get(name, "FILES").second;
        row.cache_file = "CACHE00001";
        row.cached_size = 10;
        row.offline_state = 2;
        db->put(name, row, true, "FILES");
    }
    db->update_dir("/c", {item("same"), item("grown", 11)});
    auto same = db->get_single_entry("/c/same", "FILES").second;
    auto grown = db->get_single_entry("/c/grown", "FILES").second;
    EXPECT_EQ(same.cache_file, "CACHE00001");
    EXPECT_EQ(same.offline_state, 2);
    EXPECT_EQ(grown.cache_file, "");
    EXPECT_EQ(grown.cached_size, 0);
    EXPECT_EQ(grown.size, 11);
}

TEST_F(FilesDBReconcile, ListingOnePrefixLeavesLookalikeFoldersAlone) {
    db->update_dir("/photos", {item("keep-lower")});
    db->update_dir("/Photos", {item("upper")});
    db->update_dir("/a_b", {item("x")});
    db->update_dir("/axb", {item("y")});
    EXPECT_EQ(names("/photos"), std::set<std::string>{"keep-lower"});
    EXPECT_EQ(names("/Photos"), std::set<std::string>{"upper"});
    EXPECT_EQ(names("/axb"), std::set<std::string>{"y"});
}

TEST_F(FilesDBReconcile, UnsafeRemoteNamesAreNotMerged) {
    db->update_dir("/u", {item("ok"), item("a/b"), item(".."), item("."), item(std::string("n\0ul", 4)), item("")});
    EXPECT_EQ(names("/u"), std::set<std::string>{"ok"});
    EXPECT_FALSE(db->get("/u/a/b", "FILES").first);
    EXPECT_FALSE(db->get("/u/..", "FILES").first);
}

TEST_F(FilesDBReconcile, UpdateDirOfTheRootKeepsTheRootRow) {
    db->update_dir("", {item("top")});
    EXPECT_EQ(names("/"), std::set<std::string>{"top"});
    EXPECT_TRUE(db->get("", "FILES").first);
    EXPECT_TRUE(db->get_single_entry("", "FILES").first);
    db->update_dir("", {});
    EXPECT_TRUE(names("/").empty());
    EXPECT_TRUE(db->get_single_entry("", "FILES").first);
}

TEST_F(FilesDBReconcile, ProcessChangesAppliesDeletesMovesAndNewItems) {
    RepoObject folder = item("F", 0, 1, 1);
    folder.id = "F";
    folder.parent_id = "0";
    db->put("/F", folder, true, "FILES");
    RepoObject inner = item("in");
    inner.id = "IN";
    inner.parent_id = "F";
    db->put("/F/in", inner, true, "FILES");
    RepoObject file = item("x");
    file.id = "X";
    file.parent_id = "0";
    db->put("/x", file, true, "FILES");

    RepoObject moveX = item("y");
    moveX.id = "X";
    moveX.parent_id = "F";
    RepoObject deleteF;
    deleteF.id = "F";
    deleteF.deleted = 1;
    RepoObject orphan = item("o");
    orphan.id = "O";
    orphan.parent_id = "nowhere";
    RepoObject fresh = item("new");
    fresh.id = "N";
    fresh.parent_id = "0";

    auto parents = db->process_changes({moveX, orphan, fresh});
    EXPECT_EQ(parents, (std::vector<std::string>{"/F", ""}));
    EXPECT_FALSE(db->get("/x", "FILES").first);
    EXPECT_TRUE(db->get("/F/y", "FILES").first);
    EXPECT_TRUE(db->get("/new", "FILES").first);

    parents = db->process_changes({deleteF});
    EXPECT_EQ(parents, std::vector<std::string>{""});
    EXPECT_FALSE(db->get("/F", "FILES").first);
    EXPECT_FALSE(db->get("/F/in", "FILES").first);
    EXPECT_FALSE(db->get_single_entry("/F/y", "FILES").first);
}

TEST_F(FilesDBReconcile, UnlinkMarksTheRowDeletedAndPending) {
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    db->update_dir("/u", {item("f")});
    RepoObject r = db->get("/u/f", "FILES").second;
    EXPECT_EQ(db->unlink("/u/f", r), 0);
    auto row = db->get_single_entry("/u/f", "FILES").second;
    EXPECT_EQ(row.deleted, 1);
    EXPECT_EQ(row.operation, "unlink");
    EXPECT_EQ(row.dirty, files_db_now_seconds());
    auto mapped = db->get("/u/f", "FILES").second;
    EXPECT_EQ(mapped.operation, "unlink");
    EXPECT_EQ(mapped.last_poll, files_db_now_seconds());
    RepoObject reload;
    reload.name = ". ";
    EXPECT_EQ(db->unlink("/u/f", reload), 0);
    db.reset();  // its threads read the clock, which ends with this test
}

TEST_F(FilesDBReconcile, SubtreeStatesFollowTheExactPrefix) {
    db->update_dir("", {item("a_b", 0, 1, 1), item("axb", 0, 1, 1), item("A_B", 0, 1, 1)});
    db->update_dir("/a_b", {item("in")});
    db->update_dir("/axb", {item("in")});
    db->update_dir("/A_B", {item("in")});

    db->setSyncState("/a_b", true);
    EXPECT_EQ(db->get_single_entry("/a_b/in", "FILES").second.offline_state, 1);
    EXPECT_EQ(db->get("/a_b/in", "FILES").second.offline_state, 1);
    EXPECT_EQ(db->get_single_entry("/a_b", "FILES").second.offline_state, 1);
    EXPECT_EQ(db->get_single_entry("/axb/in", "FILES").second.offline_state, 0);
    EXPECT_EQ(db->get_single_entry("/A_B/in", "FILES").second.offline_state, 0);

    db->setDirUnlinkState("/a_b");
    EXPECT_EQ(db->get_single_entry("/a_b/in", "FILES").second.operation, "unlink");
    EXPECT_EQ(db->get_single_entry("/a_b", "FILES").second.deleted, 1);
    EXPECT_EQ(db->get_single_entry("/axb/in", "FILES").second.deleted, 0);
    EXPECT_EQ(db->get_single_entry("/A_B/in", "FILES").second.deleted, 0);
}

TEST_F(FilesDBReconcile, RenamesDirtyRowsNamesAndTheFullTable) {
    RepoObject renamed = item("r");
    renamed.operation = "rename";
    renamed.id = "R";
    RepoObject source = item("s");
    source.operation = "rename_src";
    source.id = "R";
    source.dirty = 5;
    db->put("/s", source, true, "FILES");
    db->put("/t", renamed, true, "FILES");
    EXPECT_EQ(db->get_rename("R").first, "/t");
    EXPECT_EQ(db->get_rename("nope").first, "");

    RepoObject gone = item("g");
    gone.dirty = 9;
    gone.deleted = 1;
    db->put("/g", gone, true, "FILES");
    auto [found, dirty] = db->load_dirty_map();
    EXPECT_TRUE(found);
    ASSERT_EQ(dirty.size(), 1u);
    EXPECT_EQ(dirty[0].path, "/s");

    auto rows = db->get_dirty_operations("select * from FILES where dirty > ?", 6);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, "/g");

    EXPECT_EQ(db->get_dir_names("", "FILES"), (std::set<std::string>{"g", "s", "t"}));
    EXPECT_EQ(db->get_full().size(), 3u);

    RepoObject legacy = item("legacy");
    EXPECT_EQ(db->insert("/legacy", legacy, "FILES"), 1);
    legacy.size = 1234;
    legacy.etag = "ignored";
    EXPECT_EQ(db->update("/legacy", legacy, "FILES"), 1);
    EXPECT_EQ(db->get_single_entry("/legacy", "FILES").second.size, 1234);
    EXPECT_EQ(db->get_single_entry("/legacy", "FILES").second.etag, "");
    EXPECT_EQ(db->get("/legacy", "FILES").second.size, 10); // update leaves the map alone
}

TEST(FilesDBHash, DependsOnPathsSizesTimesAndFlagsOnly) {
    orbisk_test::TempDir first;
    orbisk_test::TempDir second;
    auto a = open_quietly(first.str());
    auto b = open_quietly(second.str());
    EXPECT_EQ(a->database_contents_hash("FILES"), b->database_contents_hash("FILES"));

    RepoObject x = item("x");
    RepoObject y = item("x");
    y.id = "another-id";
    y.cache_file = "CACHE";
    y.last_poll = 99;
    a->put("/x", x, true, "FILES");
    b->put("/x", y, true, "FILES");
    EXPECT_EQ(a->database_contents_hash("FILES"), b->database_contents_hash("FILES"));
    EXPECT_EQ(a->database_contents_hash("FILES").size(), 64u);

    y.size = 11;
    b->put("/x", y, true, "FILES");
    EXPECT_NE(a->database_contents_hash("FILES"), b->database_contents_hash("FILES"));

    // Empty table: the digest of no input.
    EXPECT_EQ(a->database_contents_hash("LOCAL"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A child process merges a large listing and is killed with SIGKILL in the
// middle; the file then holds the folder as it was or as listed, never a mix.
TEST(FilesDBCrash, KilledInTheMiddleOfUpdateDirLeavesOldOrNewListing) {
    orbisk_test::TempDir dir;
    const std::string folder = dir.str();
    constexpr int kItems = 5000;
    auto listing = [](int generation) {
        std::vector<RepoObject> items;
        for (int i = 0; i < kItems; ++i) items.push_back(item("g" + std::to_string(generation) + "-" + std::to_string(i)));
        return items;
    };
    {
        auto db = open_quietly(folder);
        db->update_dir("/big", listing(0));
    }

    // The first child runs to the end and gives the length of a whole merge;
    // the later ones are killed at points spread over that length.
    std::chrono::steady_clock::duration whole{};
    const double fractions[] = {-1.0, 0.1, 0.3, 0.5, 0.7, 0.9};
    int generation = 0;
    for (double fraction : fractions) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            auto db = std::make_unique<FilesDB>(folder, std::wstring(), folder + "/", "", nullptr,
                                                std::map<std::string, std::string>());
            auto next = listing(generation + 1);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) _exit(2);
            db->update_dir("/big", next);
            _exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        const auto started = std::chrono::steady_clock::now();
        if (fraction < 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
            whole = std::chrono::steady_clock::now() - started;
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            ++generation;
            continue;
        }
        std::this_thread::sleep_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    whole * fraction));
        const int delay = static_cast<int>(fraction * 100);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        auto db = open_quietly(folder);
        std::set<std::string> prefixes;
        size_t count = 0;
        for (const auto& r : db->get_dir("/big", "FILES").second) {
            if (r.name == "." || r.name == "..") continue;
            prefixes.insert(r.name.substr(0, r.name.find('-')));
            ++count;
        }
        ASSERT_EQ(prefixes.size(), 1u) << "a mix of listings after a kill " << delay << "% into the merge";
        EXPECT_EQ(count, static_cast<size_t>(kItems));
        const std::string survivor = *prefixes.begin();
        EXPECT_TRUE(survivor == "g" + std::to_string(generation) || survivor == "g" + std::to_string(generation + 1))
            << survivor;
        generation = std::stoi(survivor.substr(1));
    }
}

} // namespace
