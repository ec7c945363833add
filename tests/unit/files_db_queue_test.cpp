// The write-back queue over a scripted backend in virtual time: when rows
// become ready and in which order, what each remote operation does with the
// row for each answer of the store, the worker thread end to end, streamed
// writes after a crash, and the offline state kept apart from the storage class.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cache/files_db.h"
#include "core/logging.h"
#include "core/utils.h"
#include "engine/ruredevi.h"
#include "fakes/fake_connection.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::FakeConnection;

std::mutex messages_mutex;
std::vector<std::string> messages;

void record_message(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(messages_mutex);
    messages.emplace_back(text, length);
}

bool told(const std::string& text) {
    std::lock_guard<std::mutex> lock(messages_mutex);
    for (const std::string& m : messages) {
        if (m == "q1:" + text) return true;
    }
    return false;
}

ConnectionResult with_id(const std::string& id) {
    RepoObject ro;
    ro.id = id;
    return ConnectionResult(ro);
}

class FilesDBQueue : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        if (ruredevi.load() == nullptr) install_bridge(std::make_unique<Ruredevi>());
        tellUICallback.store(record_message);
        {
            std::lock_guard<std::mutex> lock(messages_mutex);
            messages.clear();
        }
        open();
    }
    void TearDown() override {
        db.reset();
        tellUICallback.store(nullptr);
    }

    void open(std::map<std::string, std::string> extra = {}) {
        db.reset();
        root = dir.str() + "/";
        std::map<std::string, std::string> options{{"id", "q1"}};
        for (auto& [k, v] : extra) options[k] = v;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        db = std::make_unique<FilesDB>(dir.str(), std::wstring(), root, "/mnt", &conn, options);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }

    // A row with a pending operation changed at `dirty`, with a cache file
    // holding `content`.
    RepoObject pending(const std::string& path, const std::string& operation, int64_t dirty,
                       const std::string& content = "", const std::string& id = "") {
        RepoObject r;
        r.name = path.substr(path.rfind('/') + 1);
        r.id = id.empty() ? std::string("__vqtemp__") + hex_for(path) : id;
        r.parent_id = "0";
        r.operation = operation;
        r.dirty = dirty;
        r.deleted = operation == "unlink" ? 1 : 0;
        r.size = static_cast<int64_t>(content.size());
        r.cached_size = r.size;
        r.cache_file = hex_for(path);
        std::ofstream(root + r.cache_file, std::ios::binary) << content;
        db->put(path, r, true, "FILES");
        return r;
    }
    static std::string hex_for(const std::string& path) {
        std::string h = std::to_string(std::hash<std::string>{}(path) % 10000000000ULL);
        return std::string(10 - std::min<size_t>(10, h.size()), '0') + h;
    }
    RepoObject folder(const std::string& path, const std::string& id) {
        RepoObject r;
        r.name = path.substr(path.rfind('/') + 1);
        r.id = id;
        r.parent_id = "0";
        r.isdir = 1;
        db->put(path, r, true, "FILES");
        return r;
    }
    int64_t now() const { return files_db_now_seconds(); }
    RepoObject row(const std::string& path) { return db->get(path, "FILES").second; }
    bool has(const std::string& path) { return db->get(path, "FILES").first; }

    // Moves virtual time in small steps until cond holds (bounded in real time).
    template <typename Cond>
    bool run_until(Cond cond, std::chrono::seconds virtualLimit = 120s) {
        const auto realLimit = std::chrono::steady_clock::now() + 20s;
        auto spent = 0ms;
        while (!cond()) {
            if (spent > virtualLimit || std::chrono::steady_clock::now() > realLimit) return false;
            const uint64_t passes = db->worker_passes();
            clock.advance(250ms);
            spent += 250ms;
            // Let the worker see the new time before moving on.
            const auto wait = std::chrono::steady_clock::now() + 50ms;
            while (db->worker_passes() == passes && std::chrono::steady_clock::now() < wait) {
                std::this_thread::sleep_for(1ms);
            }
        }
        return true;
    }

    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped{clock};
    orbisk_test::TempDir dir;
    std::string root;
    FakeConnection conn;
    std::unique_ptr<FilesDB> db;
};

// ---------------------------------------------------------------- readiness

TEST_F(FilesDBQueue, RowsBecomeReadyThreeSecondsAfterTheirChange) {
    struct Case {
        const char* name;
        std::string operation;
        int64_t age;          // seconds since the change
        int32_t offline;      // offline state
        int64_t cachedSize;   // bytes to upload
        const char* type;     // backend type
        bool ready;
    };
    const Case cases[] = {
        {"write at t+2", "write", 2, 0, 1, "s3", false},
        {"write at t+3", "write", 3, 0, 1, "s3", true},
        {"unlink at t+2", "unlink", 2, 0, 0, "s3", false},
        {"unlink at t+3", "unlink", 3, 0, 0, "s3", true},
        {"sftp unlink at t+2", "unlink", 2, 0, 0, "sftp", true},
        {"sftp unlink at t+1", "unlink", 1, 0, 0, "sftp", false},
        {"rename at t+3", "rename", 3, 0, 0, "s3", true},
        {"rename_src", "rename_src", 100, 0, 0, "s3", false},
        {"write_streaming", "write_streaming", 100, 0, 0, "s3", false},
        {"write_error", "write_error", 100, 0, 0, "s3", false},
        {"offline request at once", "", -1, 1, 0, "s3", true},
        {"large write at once", "write", 0, 0, 1000, "s3", true},
        {"clean row", "", -1, 0, 0, "s3", false},
    };
    conn.set_cache_max_size(1000);
    for (const Case& c : cases) {
        conn.set_option("type", c.type);
        RepoObject r = pending("/item", c.operation, c.age < 0 ? 0 : now() - c.age);
        r.offline_state = c.offline;
        r.cached_size = c.cachedSize;
        db->put("/item", r, true, "FILES");
        auto [path, handed] = db->get_next_ready();
        EXPECT_EQ(path == "/item", c.ready) << c.name;
        db->mark_processed(path);
        db->erase("/item", "FILES");
    }
}

TEST_F(FilesDBQueue, DeletionsComeFirstDeepestPathFirstThenOthersInPathOrder) {
    const int64_t old = now() - 10;
    pending("/b", "write", old);
    pending("/a", "write", old);
    pending("/d", "unlink", old, "", "d");
    pending("/d/x", "unlink", old, "", "dx");
    std::vector<std::string> order;
    for (;;) {
        auto [path, row] = db->get_next_ready();
        if (path.empty()) break;
        order.push_back(path);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/d/x", "/d", "/a", "/b"}));
    // Rows in progress are not handed out again until marked processed.
    EXPECT_TRUE(db->get_next_ready().first.empty());
    db->mark_processed("/a");
    EXPECT_EQ(db->get_next_ready().first, "/a");
}

TEST_F(FilesDBQueue, StorageClassIsNotAnOfflineRequest) {
    // An infrequent-access object as a listing reports it.
    RepoObject item;
    item.name = "cold";
    item.id = "cold";
    item.size = 5;
    item.mtime = 1000;
    item.sync_state = kStorageStandardIA;
    db->update_dir("", {item});
    EXPECT_EQ(row("/cold").sync_state, kStorageStandardIA);
    EXPECT_EQ(row("/cold").offline_state, 0);
    EXPECT_TRUE(db->get_next_ready().first.empty());
    EXPECT_EQ(db->get_next_ready_count(), 0);

    // The offline request has its own column; the storage class is kept.
    db->setSyncState("/cold", true);
    EXPECT_EQ(db->offline_state("/cold"), 1);
    EXPECT_EQ(db->get_single_entry("/cold", "FILES").second.offline_state, 1);
    EXPECT_EQ(db->get_single_entry("/cold", "FILES").second.sync_state, kStorageStandardIA);
    EXPECT_EQ(db->get_next_ready().first, "/cold");
    EXPECT_EQ(db->offline_state("/missing"), -1);
}

// ---------------------------------------------------------------- unlink

TEST_F(FilesDBQueue, UnlinkErasesTheRowOnlyWhenTheItemIsGone) {
    struct Case {
        const char* name;
        std::vector<ConnectionResultErrorCode> answers;
        int result;
        bool erased;
        size_t calls;
    };
    const Case cases[] = {
        {"success", {kResultSuccess}, 0, true, 1},
        {"already gone", {kResultNotFound}, 0, true, 1},
        {"forbidden", {kResultForbidden}, -1, false, 1},
        {"conflict", {kResultConflict}, -1, false, 1},
        {"locked", {kResultLocked}, -1, false, 1},
        {"generic failure", {kResultGenericError}, -1, false, 1},
        {"network twice, then success", {kResultNetworkFailure, kResultNetworkFailure, kResultSuccess}, 0, true, 3},
        {"network every time", std::vector<ConnectionResultErrorCode>(10, kResultNetworkFailure), -1, false, 10},
    };
    for (const Case& c : cases) {
        conn.clear_calls();
        for (auto code : c.answers) conn.script("unlink", ConnectionResult(code));
        RepoObject r = pending("/gone", "unlink", now() - 5, "", "remote-id");
        EXPECT_EQ(db->op_process_unlink(r, "/gone"), c.result) << c.name;
        EXPECT_EQ(!has("/gone"), c.erased) << c.name;
        EXPECT_EQ(conn.count("unlink"), c.calls) << c.name;
        db->erase("/gone", "FILES");
    }
    // An item that never reached the store is dropped without a remote call.
    conn.clear_calls();
    RepoObject local = pending("/local", "unlink", now() - 5);
    EXPECT_EQ(db->op_process_unlink(local, "/local"), 0);
    EXPECT_FALSE(has("/local"));
    EXPECT_EQ(conn.count("unlink"), 0u);
}

TEST_F(FilesDBQueue, SyncUnlinkDeletesOnTheStoreAtOnce) {
    open({{"syncUnlink", "true"}});
    RepoObject r = pending("/now", "", 0, "x", "remote-now");
    conn.script("unlink", ConnectionResult(kResultForbidden));
    EXPECT_EQ(db->unlink("/now", r), -1);
    EXPECT_TRUE(has("/now"));
    EXPECT_EQ(db->unlink("/now", r), 0);
    EXPECT_FALSE(has("/now"));
    EXPECT_EQ(conn.count("unlink|/now|remote-now|0"), 2u);
}

// ---------------------------------------------------------------- mkdir

TEST_F(FilesDBQueue, MkdirTakesTheNewIdIntoTheFolderAndItsContents) {
    RepoObject dir = pending("/dir", "write", now() - 5);
    dir.isdir = 1;
    db->put("/dir", dir, true, "FILES");
    RepoObject inner = pending("/dir/f", "write", now() - 5, "abc");
    inner.parent_id = dir.id;
    db->put("/dir/f", inner, true, "FILES");

    conn.script("mkdir", with_id("remote-dir"));
    EXPECT_EQ(db->op_process_mkdir(dir, "/dir"), 0);
    EXPECT_EQ(row("/dir").id, "remote-dir");
    EXPECT_EQ(row("/dir").dirty, 0);
    EXPECT_EQ(row("/dir").operation, "");
    EXPECT_EQ(row("/dir/f").parent_id, "remote-dir");
    EXPECT_EQ(db->get_single_entry("/dir/f", "FILES").second.parent_id, "remote-dir");
}

TEST_F(FilesDBQueue, MkdirFailuresByAnswer) {
    struct Case {
        const char* name;
        ConnectionResultErrorCode answer;
        int result;
        const char* operation; // afterwards
    };
    const Case cases[] = {
        {"forbidden", kResultForbidden, -13, "write"},
        {"network every time", kResultNetworkFailure, -EIO, "write"},
        {"conflict without a folder of that name", kResultConflict, -EIO, "write_error"},
    };
    for (const Case& c : cases) {
        conn.set_default("mkdir", ConnectionResult(c.answer));
        RepoObject dir = pending("/m", "write", now() - 5);
        dir.isdir = 1;
        db->put("/m", dir, true, "FILES");
        EXPECT_EQ(db->op_process_mkdir(dir, "/m"), c.result) << c.name;
        EXPECT_EQ(row("/m").operation, c.operation) << c.name;
        db->erase("/m", "FILES");
    }
}

// A failure that never reached the store names the outage in the status,
// with the pause before the next attempt; an answer of the store brings
// back the item's own status line. Other failures are no outage.
TEST_F(FilesDBQueue, AnOutageIsNamedUntilTheStoreAnswers) {
    conn.set_option("host", "https://store.example");
    RepoObject dir = pending("/o", "write", now() - 5);
    dir.isdir = 1;
    db->put("/o", dir, true, "FILES");
    ConnectionResult refused(600, "Couldn't connect to server");
    conn.script("mkdir", refused);
    conn.script("mkdir", refused);
    conn.script("mkdir", ConnectionResult(kResultServerError));
    conn.script("mkdir", with_id("made"));
    db->start();
    // Until the folder is made and the worker said so (its last line comes
    // after the row is done).
    ASSERT_TRUE(run_until([&] {
        if (!row("/o").operation.empty()) return false;
        std::lock_guard<std::mutex> lock(messages_mutex);
        return std::find(messages.begin(), messages.end(), "q1:KESTRUNE_STATUS:Up to date") != messages.end();
    }));
    std::vector<std::string> statuses;
    {
        std::lock_guard<std::mutex> lock(messages_mutex);
        for (const std::string& m : messages) {
            if (m.rfind("q1:KESTRUNE_STATUS:", 0) != 0) continue;
            // The pause is the connection's back-off, which varies a little.
            statuses.push_back(std::regex_replace(m.substr(19), std::regex("again in [0-9]+ s"), "again in N s"));
        }
    }
    const std::vector<std::string> expected{
        "Uploading o (1 items remaining)",
        "Cannot reach https://store.example: Couldn't connect to server, trying again in N s",
        "Cannot reach https://store.example: Couldn't connect to server, trying again in N s",
        // A server error is an answer: the outage is over.
        "Uploading o (1 items remaining)",
        "Up to date",
    };
    EXPECT_EQ(statuses, expected);
}

TEST_F(FilesDBQueue, MkdirUnderAFolderNotYetCreatedWaits) {
    RepoObject parent = pending("/p", "write", now() - 5);
    parent.isdir = 1;
    db->put("/p", parent, true, "FILES");
    RepoObject child = pending("/p/c", "write", now() - 5);
    child.isdir = 1;
    db->put("/p/c", child, true, "FILES");
    EXPECT_EQ(db->op_process_mkdir(child, "/p/c"), 0);
    EXPECT_EQ(conn.count("mkdir"), 0u);
    EXPECT_EQ(row("/p/c").dirty, now() + 1);
}

TEST_F(FilesDBQueue, SyncMkdirReportsAFolderThatCouldNotBeMade) {
    open({{"syncMkdir", "true"}});
    conn.set_default("mkdir", ConnectionResult(kResultNetworkFailure));
    EXPECT_EQ(db->create_fd("/failed", 1), -EIO);
    EXPECT_FALSE(has("/failed"));
    EXPECT_EQ(conn.count("mkdir"), 10u);

    conn.set_default("mkdir", with_id("made"));
    const int fd = db->create_fd("/made", 1);
    ASSERT_GE(fd, 0);
    db->release_data("/made");
    EXPECT_EQ(row("/made").id, "made");
    EXPECT_EQ(row("/made").operation, "");
    // The queue still runs for the other changes.
    db->start();
    EXPECT_TRUE(db->queue_enabled.load());
}

// ---------------------------------------------------------------- upload

TEST_F(FilesDBQueue, UploadSendsTheCacheFileAndCleansTheRow) {
    RepoObject f = pending("/f.txt", "write", now() - 5, "hello");
    conn.script("upload", with_id("remote-f"));
    EXPECT_EQ(db->op_process_upload(f, "/f.txt"), 0);
    EXPECT_EQ(conn.uploaded("/f.txt"), "hello");
    EXPECT_EQ(row("/f.txt").id, "remote-f");
    EXPECT_EQ(row("/f.txt").operation, "");
    EXPECT_EQ(row("/f.txt").dirty, 0);
}

TEST_F(FilesDBQueue, UploadRefusalsMarkTheRowAndTellTheApplication) {
    struct Case {
        ConnectionResultErrorCode answer;
        const char* message;
    };
    for (const Case& c : {Case{kResultLocked, "KESTRUNE_BACKGROUND_MESSAGE:/r - locked"},
                          Case{kResultForbidden, "KESTRUNE_BACKGROUND_MESSAGE:/r"}}) {
        conn.script("upload", ConnectionResult(c.answer));
        RepoObject f = pending("/r", "write", now() - 5, "x");
        EXPECT_EQ(db->op_process_upload(f, "/r"), 0);
        EXPECT_EQ(row("/r").operation, "write_error");
        EXPECT_EQ(row("/r").dirty, -1);
        EXPECT_TRUE(told(c.message)) << c.message;
        db->erase("/r", "FILES");
    }
}

TEST_F(FilesDBQueue, AChangeDuringTheUploadKeepsTheRowPending) {
    RepoObject f = pending("/busy", "write", now() - 5, "one");
    conn.hold("upload");
    std::thread uploader([&] { db->op_process_upload(f, "/busy"); });
    ASSERT_TRUE(conn.wait_held("upload", 10s));
    RepoObject changed = row("/busy");
    changed.dirty = now();
    db->put("/busy", changed, true, "FILES");
    conn.release("upload");
    uploader.join();
    EXPECT_EQ(row("/busy").operation, "write");
    EXPECT_EQ(row("/busy").dirty, changed.dirty);
}

// ---------------------------------------------------------------- rename

TEST_F(FilesDBQueue, RenameByAnswer) {
    struct Case {
        const char* name;
        const char* type;
        std::vector<ConnectionResultErrorCode> answers;
        int result;
        bool atDestination; // the row stays under the new path
        bool sourceRowLeft;
        int64_t dirtyShift;
    };
    const Case cases[] = {
        {"success", "s3", {kResultSuccess}, 0, true, false, 0},
        {"source missing: the move is undone", "s3", {kResultNotFound}, 0, false, false, 0},
        {"s3 fails three times: retried 30 s later", "s3", std::vector(3, kResultServerError), -1, true, true, 30},
    };
    for (const Case& c : cases) {
        conn.set_option("type", c.type);
        for (auto code : c.answers) conn.script("rename", ConnectionResult(code));
        RepoObject src = pending("/old", "rename_src", now() - 5, "", "obj");
        RepoObject dst = pending("/new", "rename", now() - 5, "", "obj");
        EXPECT_EQ(db->op_process_rename(dst, "/new", dst, ""), c.result) << c.name;
        EXPECT_EQ(has("/new"), c.atDestination) << c.name;
        EXPECT_EQ(has("/old"), c.sourceRowLeft || !c.atDestination) << c.name;
        if (c.atDestination && c.result == 0) {
            EXPECT_EQ(row("/new").operation, "") << c.name;
        }
        if (c.dirtyShift) {
            EXPECT_EQ(row("/new").dirty, dst.dirty + c.dirtyShift) << c.name;
        }
        if (!c.atDestination) {
            EXPECT_EQ(row("/old").operation, "") << c.name;
        }
        db->erase("/old", "FILES");
        db->erase("/new", "FILES");
    }
    EXPECT_EQ(conn.count("rename|/old|obj|0|/new|0|0"), 5u);
}

// ---------------------------------------------------------------- ids and moves

// An upload of an item without an id (a path-based store lists objects so)
// changes that row only, never every row listed without an id.
TEST_F(FilesDBQueue, AnUploadChangesOnlyTheRowsThatCarryItsOldId) {
    RepoObject bare = pending("/listed", "", 0, "", "x");
    bare.id.clear();
    bare.parent_id.clear();
    db->put("/listed", bare, true, "FILES");
    db->put("/other", bare, true, "FILES");
    RepoObject f = pending("/f", "write", now() - 5, "bytes", "x");
    f.id.clear();
    f.parent_id.clear();
    db->put("/f", f, true, "FILES");
    conn.script("upload", with_id("/bucket/f"));
    EXPECT_EQ(db->op_process_upload(f, "/f"), 0);
    EXPECT_EQ(row("/f").id, "/bucket/f");
    for (const char* path : {"/listed", "/other"}) {
        EXPECT_EQ(row(path).id, "") << path;
        EXPECT_EQ(row(path).parent_id, "") << path;
        EXPECT_EQ(db->get_single_entry(path, "FILES").second.id, "") << path;
        EXPECT_EQ(db->get_single_entry(path, "FILES").second.parent_id, "") << path;
    }
    // An empty old id changes nothing, also when asked directly.
    db->update_temp_id("", "new", RepoObject(), "FILES");
    EXPECT_EQ(db->get_single_entry("/listed", "FILES").second.id, "");
}

// A new file at the place a pending move left: it gets an id of its own and
// the move keeps its source, whether the move carries its source path or
// finds it by id.
TEST_F(FilesDBQueue, ANewItemAtAMovesSourceLeavesTheMoveItsSource) {
    for (const std::string& operation : {std::string("rename"), FilesDB::move_from("/old")}) {
        SCOPED_TRACE(operation);
        pending("/old", "rename_src", now() - 5, "", "obj");
        pending("/new", operation, now() - 5, "", "obj");
        const int fd = db->create_fd("/old", 0);
        ASSERT_GE(fd, 0);
        db->release_data("/old");
        EXPECT_TRUE(isTempID(row("/old").id));
        EXPECT_EQ(row("/old").operation, "write");
        EXPECT_EQ(row("/new").operation, FilesDB::move_from("/old"));
        conn.clear_calls();
        EXPECT_EQ(db->op_process_rename(row("/new"), "/new", row("/new"), ""), 0);
        EXPECT_EQ(conn.count("rename|/old|obj|0|/new|0|0"), 1u);
        EXPECT_EQ(row("/new").operation, "");
        // The new item stays, to be uploaded.
        EXPECT_EQ(row("/old").operation, "write");
        db->erase("/old", "FILES");
        db->erase("/new", "FILES");
    }
}

// Whatever changes a path waits for the move of the item that left it: the
// old object must be moved away before the new bytes or another moved item
// take its key.
TEST_F(FilesDBQueue, AMoveOutOfAPathGoesBeforeChangesAtThatPath) {
    const int64_t old = now() - 10;
    pending("/a", "rename_src", old, "", "/a");
    pending("/a~", FilesDB::move_from("/a"), old, "", "/a");
    pending("/a", "write", old, "new bytes"); // a new file where /a was
    pending("/b", "rename_src", old, "", "/b");
    pending("/0", FilesDB::move_from("/b"), old, "", "/b");
    pending("/b", "unlink", old, "", "/b-new");
    std::vector<std::string> order;
    for (;;) {
        auto [path, row] = db->get_next_ready();
        if (path.empty()) break;
        order.push_back(path);
        db->mark_processed(path);
        db->erase(path, "FILES");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/0", "/b", "/a~", "/a"}));
}

// ---------------------------------------------------------------- worker reports

// "Up to date" means that every change reached the store: not while another
// row still settles; a row the store refused does not hold it back but is named.
TEST_F(FilesDBQueue, UpToDateOnlyOnceEveryChangeReachedTheStore) {
    conn.set_default("upload", with_id("stored"));
    pending("/first", "write", now() - 5, "one");
    pending("/later", "write", now() + 20, "two");
    RepoObject refused = pending("/refused", "write_error", -1, "three");
    (void)refused;
    db->start();
    ASSERT_TRUE(run_until([&] { return row("/first").operation.empty(); }));
    std::this_thread::sleep_for(100ms); // the worker looks for the next row
    EXPECT_FALSE(told("KESTRUNE_STATUS:Up to date"));
    ASSERT_TRUE(run_until([&] { return told("KESTRUNE_STATUS:Up to date"); }));
    EXPECT_EQ(conn.uploaded("/later"), "two");
    EXPECT_TRUE(told("KESTRUNE_BACKGROUND_MESSAGE:/refused - not stored"));
    db->stop_worker();
}

// A deletion settles like a write: the idle worker is woken for it.
TEST_F(FilesDBQueue, ADeletionWakesTheIdleWorker) {
    RepoObject gone = pending("/gone", "", 0, "", "gone-id");
    db->start();
    ASSERT_TRUE(run_until([&] { return db->worker_passes() > 0; }));
    const int64_t changed = now();
    EXPECT_EQ(db->unlink("/gone", gone), 0);
    ASSERT_TRUE(run_until([&] { return conn.count("unlink|/gone|gone-id|0") > 0; }));
    EXPECT_LE(now(), changed + 5);
    db->stop_worker();
}

// An upload that keeps failing (a key the store refuses) pauses that row
// only: later rows pass, the row is named, and it is tried again later.
TEST_F(FilesDBQueue, ARowThatKeepsFailingBacksOffAndLetsTheOthersPass) {
    conn.refuse_upload("/a-refused", kResultGenericError);
    conn.set_default("upload", with_id("stored"));
    pending("/a-refused", "write", now() - 5, "never");
    pending("/b-fine", "write", now() - 5, "fine");
    db->start();
    ASSERT_TRUE(run_until([&] { return conn.uploaded("/b-fine") == "fine"; }, 600s));
    EXPECT_TRUE(told("KESTRUNE_STATUS:Could not store a-refused, trying again in 30 s"));
    const size_t attempts = conn.count("upload|/a-refused");
    EXPECT_EQ(attempts, 10u);
    EXPECT_FALSE(told("KESTRUNE_STATUS:Up to date"));
    // Tried again after its pause.
    ASSERT_TRUE(run_until([&] { return conn.count("upload|/a-refused") > attempts; }, 120s));
    db->stop_worker();
}

// ---------------------------------------------------------------- offline

TEST_F(FilesDBQueue, OfflineDownloadFillsTheCacheFile) {
    const std::string bytes(1'500'000, 'z');
    conn.set_content("big", bytes);
    RepoObject big;
    big.name = "big";
    big.id = "big";
    big.size = static_cast<int64_t>(bytes.size());
    big.offline_state = 1;
    db->put("/big", big, true, "FILES");
    EXPECT_EQ(db->op_process_download_offline(big, "/big"), 0);
    EXPECT_EQ(row("/big").offline_state, 2);
    EXPECT_EQ(row("/big").cached_size, big.size);
    EXPECT_EQ(conn.count("download"), 3u); // 640,000-byte blocks
    std::ifstream in(root + row("/big").cache_file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

    RepoObject empty = big;
    empty.name = "empty";
    empty.size = 0;
    db->put("/empty", empty, true, "FILES");
    conn.clear_calls();
    EXPECT_EQ(db->op_process_download_offline(empty, "/empty"), 0);
    EXPECT_EQ(row("/empty").offline_state, 2);
    EXPECT_EQ(conn.count("download"), 0u);

    conn.script("download", ConnectionResult(kResultNotFound));
    RepoObject gone = big;
    db->put("/gone", gone, true, "FILES");
    EXPECT_EQ(db->op_process_download_offline(gone, "/gone"), 0);
    EXPECT_EQ(row("/gone").offline_state, 0);
}

// ---------------------------------------------------------------- streamed writes

TEST_F(FilesDBQueue, AnUnfinishedStreamedUploadIsSentAgainFromItsCacheFile) {
    RepoObject s = pending("/streamed", "write_streaming", now(), "all bytes");
    pending("/nofile", "write_streaming", now());
    RepoObject bare = row("/nofile");
    bare.cache_file.clear();
    db->put("/nofile", bare, true, "FILES");
    open(); // as after a crash
    EXPECT_EQ(row("/streamed").operation, "write");
    EXPECT_GT(row("/streamed").dirty, 0);
    EXPECT_FALSE(has("/nofile"));
    conn.script("upload", with_id("streamed"));
    EXPECT_EQ(db->op_process_upload(row("/streamed"), "/streamed"), 0);
    EXPECT_EQ(conn.uploaded("/streamed"), "all bytes");
    (void)s;
}

// ---------------------------------------------------------------- worker

TEST_F(FilesDBQueue, WorkerCarriesChangesOutAndReportsUpToDate) {
    pending("/w.txt", "write", now(), "payload");
    pending("/Thumbs.db", "write", now(), "thumbs");
    RepoObject gone = pending("/old-thumbs/Thumbs.db", "unlink", now(), "", "t-id");
    (void)gone;
    conn.set_default("upload", with_id("w-remote"));
    db->start();
    ASSERT_TRUE(run_until([&] { return told("KESTRUNE_STATUS:Up to date"); }));
    EXPECT_TRUE(told("KESTRUNE_ACTIVE"));
    EXPECT_TRUE(told("KESTRUNE_INACTIVE"));
    EXPECT_EQ(conn.uploaded("/w.txt"), "payload");
    EXPECT_EQ(row("/w.txt").operation, "");
    // Scratch files never reach the store.
    EXPECT_EQ(conn.count("upload|/Thumbs.db"), 0u);
    EXPECT_EQ(row("/Thumbs.db").operation, "");
    EXPECT_EQ(conn.count("unlink"), 0u);
    EXPECT_FALSE(has("/old-thumbs/Thumbs.db"));
    EXPECT_TRUE(db->queue_idle());
    // Destroying the store stops the worker.
    db.reset();
}

// Stopping the worker (unmount, SIGTERM) does not wait for an upload that
// may take minutes or never succeed: the transfer is cancelled, not tried
// again, and its row stays pending for the next start.
TEST_F(FilesDBQueue, StoppingTheWorkerCancelsAnUploadInFlightAndKeepsItsRow) {
    pending("/big.bin", "write", now() - 10, "many bytes");
    conn.hold("upload");
    db->start();
    ASSERT_TRUE(run_until([&] { return conn.count("upload") > 0; }));
    ASSERT_TRUE(conn.wait_held("upload", 10s));
    auto stopped = std::async(std::launch::async, [&] { db->stop_worker(); });
    const bool ended = stopped.wait_for(10s) == std::future_status::ready;
    conn.release_all();  // lets a worker that ignored the stop end the test
    stopped.wait();
    EXPECT_TRUE(ended);
    EXPECT_EQ(conn.count("upload"), 1u);
    EXPECT_EQ(row("/big.bin").operation, "write");
    EXPECT_GT(row("/big.bin").dirty, 0);
}

TEST_F(FilesDBQueue, WorkerWaitsForTheSettleTime) {
    db->start();
    ASSERT_TRUE(run_until([&] { return db->worker_passes() > 0; }));
    pending("/late.txt", "write", now(), "x");
    const int64_t changed = now();
    ASSERT_TRUE(run_until([&] { return conn.count("upload") > 0; }));
    EXPECT_GE(now(), changed + 3);
    EXPECT_LE(now(), changed + 5);
    db->stop_worker();
}

// The idle worker sleeps until it is due: a row that is ready at once (an
// offline request, a write as large as the cache) starts without the clock
// moving, and a settling row starts when the clock reaches its settle time,
// not at a later poll.
TEST_F(FilesDBQueue, TheIdleWorkerIsWokenWhenARowIsDue) {
    conn.set_cache_max_size(1000);
    db->start();
    ASSERT_TRUE(run_until([&] { return db->worker_passes() > 0; }));
    const auto real_wait = [](const std::function<bool()>& cond) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!cond() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        return cond();
    };
    // Ready at once: no clock step needed.
    RepoObject large = pending("/large.bin", "write", now(), std::string(1000, 'l'));
    (void)large;
    EXPECT_TRUE(real_wait([&] { return conn.count("upload|/large.bin") > 0; }));

    // Settling: exactly the settle time wakes it.
    const uint64_t passes = db->worker_passes();
    ASSERT_TRUE(real_wait([&] { return db->queue_idle(); }));
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
    if (wall % 1000ms != 0ms) clock.advance(1000ms - wall % 1000ms); // at a whole second
    pending("/small.txt", "write", now(), "s");
    clock.advance(2999ms);
    std::this_thread::sleep_for(20ms); // the worker must not start early
    EXPECT_EQ(conn.count("upload|/small.txt"), 0u);
    clock.advance(1ms);
    EXPECT_TRUE(real_wait([&] { return conn.count("upload|/small.txt") > 0; }));
    EXPECT_GT(db->worker_passes(), passes);
    db->stop_worker();
}

} // namespace
