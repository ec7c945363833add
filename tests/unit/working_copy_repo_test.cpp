// The folder refresher over a scripted backend in virtual time: the pull
// throttle per folder and for the root, failures, folders made locally,
// deferred refreshes of folders listed before, which end with the kernel told
// to re-read the folder, the background threads stopping, and a folder never
// listed whose listing fails: unknown, not empty, and the drive's status.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include "cache/files_db.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "engine/repo.h"
#include "engine/ruredevi.h"
#include "fakes/fake_connection.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using orbisk_test::FakeConnection;

// What the engine tells the application.
std::mutex g_messages_mutex;
std::vector<std::string> g_messages;
void capture(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(g_messages_mutex);
    g_messages.emplace_back(text, static_cast<size_t>(length));
}

RepoObject item(const std::string& name, int isdir = 0) {
    RepoObject r;
    r.name = name;
    r.id = name;
    r.size = isdir ? 0 : 4;
    r.mtime = 1000;
    r.isdir = isdir;
    return r;
}

class RepoTest : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        db = std::make_unique<FilesDB>(dir.str(), std::wstring(), dir.str() + "/", "/mnt", &conn,
                                       std::map<std::string, std::string>{{"id", "r1"}});
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        repo = std::make_unique<Repo>(dir.str(), std::wstring(), "/mnt", db.get());
        repo->set_connection(&conn);
        conn.set_listing("/", {item("docs", 1)});
        conn.set_listing("/docs", {item("a.txt")});
    }
    void TearDown() override {
        repo.reset();
        db.reset();
    }
    size_t listings(const std::string& path) { return conn.count("listdir|" + path); }
    // The folders the kernel is told to re-read, kept in `reloaded`.
    void capture_reloads() {
        repo->set_invalidator([this](const std::string& path) {
            std::lock_guard<std::mutex> lock(reload_mutex);
            reloaded.push_back(path);
        });
    }
    size_t reloads() {
        std::lock_guard<std::mutex> lock(reload_mutex);
        return reloaded.size();
    }

    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped{clock};
    orbisk_test::TempDir dir;
    FakeConnection conn;
    std::unique_ptr<FilesDB> db;
    std::unique_ptr<Repo> repo;
    std::mutex reload_mutex;
    std::vector<std::string> reloaded;
};

TEST_F(RepoTest, PullsAreThrottledPerFolderAndTheRootLonger) {
    struct Step {
        std::chrono::seconds after; // virtual time since the previous step
        const char* path;
        size_t rootListings;
        size_t docsListings;
    };
    // The folders are new, so the first pull lists at once; later pulls of a
    // listed folder are deferred to the refresh thread (not running here).
    ASSERT_EQ(repo->pull("/"), 0);
    EXPECT_EQ(listings("/"), 1u);
    EXPECT_TRUE(db->get("/docs", "FILES").first);
    ASSERT_EQ(repo->pull("/docs"), 0);
    EXPECT_EQ(listings("/docs"), 1u);
    EXPECT_TRUE(db->get("/docs/a.txt", "FILES").first);

    const Step steps[] = {
        {1s, "/docs", 1, 1},  // within 5 s: nothing
        {5s, "/docs", 1, 1},  // listed before: deferred
        {5s, "/", 1, 1},      // root 11 s after its listing: nothing
    };
    for (const Step& s : steps) {
        clock.advance(s.after);
        EXPECT_EQ(repo->pull(s.path), 0) << s.path;
        EXPECT_EQ(listings("/"), s.rootListings) << s.path;
        EXPECT_EQ(listings("/docs"), s.docsListings) << s.path;
    }
    EXPECT_EQ(repo->last_pulled(), "/docs");
    clock.advance(5s); // 16 s after the root's listing
    EXPECT_EQ(repo->pull("/"), 0);
    EXPECT_EQ(listings("/"), 1u);
    EXPECT_EQ(repo->last_pulled(), "/"); // the root, listed before, is deferred now
}

TEST_F(RepoTest, FailuresOfflineAndLocalFolders) {
    conn.set_connected(false);
    EXPECT_EQ(repo->pull("/"), -1);
    EXPECT_EQ(listings("/"), 0u);
    conn.set_connected(true);

    // Four failed attempts (a WebDAV drive retries without pausing): the
    // next pull lists again at once.
    conn.set_option("type", "webdav");
    for (int i = 0; i < 4; ++i) conn.script("listdir", ConnectionResult(kResultServerError));
    EXPECT_EQ(repo->real_pull("", true), -1);
    EXPECT_EQ(listings("/"), 4u);
    conn.clear_calls();
    EXPECT_EQ(repo->pull("/"), 0);
    EXPECT_EQ(listings("/"), 1u);

    // Rate limited without force: one attempt, no error.
    conn.clear_calls();
    conn.script("listdir", ConnectionResult(kResultRateLimited));
    EXPECT_EQ(repo->real_pull("/docs", false), 0);
    EXPECT_EQ(listings("/docs"), 1u);

    // A folder made here and never listed is not asked for.
    ASSERT_GE(db->create_fd("/docs/new", 1), 0);
    db->release_data("/docs/new");
    conn.clear_calls();
    EXPECT_EQ(repo->pull("/docs/new"), 0);
    EXPECT_EQ(listings("/docs/new"), 0u);
}

// A listing of many pages is merged page by page: every record arrives, a
// listing started again by the store adds nothing twice, and a failure part
// way (or an exception of the backend) ends the pull as failed with the rows
// listed before kept.
TEST_F(RepoTest, AListingOfManyPagesArrivesWholeOrFailsKeepingTheRowsBefore) {
    conn.set_option("type", "webdav"); // attempts without the pause between them
    std::vector<RepoObject> items;
    for (int i = 0; i < 50; ++i) items.push_back(item("f" + std::to_string(100 + i)));
    struct Case {
        const char* name;
        int fail_after;
        bool restart;
        const char* throws;
        int result;
    };
    const Case cases[] = {
        {"whole", -1, false, "", 0},
        {"started again", -1, true, "", 0},
        {"failing after three pages", 3, false, "", -1},
        {"a backend that throws", -1, false, "listing broke", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Listed before: kept unless a whole listing leaves it out.
        conn.set_listing("/many", {item("old")});
        ASSERT_EQ(repo->real_pull("/many", true), 0);
        ASSERT_TRUE(db->get("/many/old", "FILES").first);
        conn.set_listing("/many", items);
        conn.set_listing_pages(7, c.fail_after, c.restart);
        conn.throw_from("listdir", c.throws);
        EXPECT_EQ(repo->real_pull("/many", true), c.result);
        conn.throw_from("listdir", "");
        conn.set_listing_pages(0);
        EXPECT_EQ(db->get("/many/old", "FILES").first, c.result != 0);
        if (c.result == 0) {
            for (const RepoObject& listed : items) EXPECT_TRUE(db->get("/many/" + listed.name, "FILES").first);
            size_t children = 0;
            db->visit_dir("/many", "FILES",
                          [&](RepoObject&& row) { children += row.name != "." && row.name != ".."; });
            EXPECT_EQ(children, items.size());
        }
    }
}

// One failed connection marks the drive offline; a refresh still asks the
// store, and its answer brings the drive back online.
TEST_F(RepoTest, ARefreshOfADriveMarkedOfflineStillLists) {
    kvfs_online.store(0);
    EXPECT_EQ(repo->real_pull("/docs", true), 0);
    EXPECT_EQ(listings("/docs"), 1u);
    EXPECT_EQ(kvfs_online.load(), 1);
    kvfs_online.store(1);
}

TEST_F(RepoTest, DeferredRefreshesRunInTheBackgroundAndReloadTheFolder) {
    capture_reloads();
    ASSERT_EQ(repo->pull("/"), 0);
    ASSERT_EQ(repo->pull("/docs"), 0);
    clock.advance(6s);
    conn.set_listing("/docs", {item("a.txt"), item("b.txt")});
    ASSERT_EQ(repo->pull("/docs"), 0); // deferred
    repo->start_threads();
    const bool done = orbisk_test::wait_until(
        [&] {
            clock.advance(100ms);
            return reloads() > 0;
        },
        10s);
    ASSERT_TRUE(done);
    {
        std::lock_guard<std::mutex> lock(reload_mutex);
        EXPECT_EQ(reloaded.front(), "/docs");
    }
    EXPECT_TRUE(db->get("/docs/b.txt", "FILES").first);
    repo->stop_threads(); // returns: both threads have ended
}

// The threads sleep until a pull gives them work: started on an idle drive,
// each deferred refresh wakes them, runs once its second has passed, and
// reloads the folder; one after another, nothing is lost.
TEST_F(RepoTest, SleepingThreadsWakeForEachDeferredRefresh) {
    capture_reloads();
    ASSERT_EQ(repo->pull("/"), 0);
    ASSERT_EQ(repo->pull("/docs"), 0);
    repo->start_threads();
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        clock.advance(6s);
        const std::string name = "new" + std::to_string(round) + ".txt";
        conn.set_listing("/docs", {item("a.txt"), item(name)});
        ASSERT_EQ(repo->pull("/docs"), 0); // deferred: the sleeping refresh thread is woken
        // Not due within the pull's own second.
        EXPECT_EQ(reloads(), round - 1);
        ASSERT_TRUE(orbisk_test::wait_until(
            [&] {
                clock.advance(100ms);
                return reloads() == round;
            },
            10s));
        EXPECT_TRUE(db->get("/docs/" + name, "FILES").first);
    }
    EXPECT_EQ(listings("/docs"), 3u);
    repo->stop_threads();
}

// A listing that fails (no pauses between attempts: a WebDAV drive) leaves
// a folder never listed unknown: pull says why, the next pull lists again,
// and the failure is the drive's status once, until a listing works again.
TEST_F(RepoTest, AFolderNeverListedWhoseListingFailsIsUnknownNotEmpty) {
    struct Case {
        const char* folder;
        const char* child; // in the folder once it is listed
        ConnectionResult failure;
        int error;
        const char* report;
    } cases[] = {
        {"/", "/docs", ConnectionResult(600, std::string("Couldn't connect to server")), -EHOSTUNREACH,
         "Cannot reach http://s3.test: Couldn't connect to server"},
        {"/docs", "/docs/a.txt", ConnectionResult(403, std::string("<Error><Code>AccessDenied</Code></Error>")),
         -EIO, "Cannot list /docs on http://s3.test: access denied"},
    };
    conn.set_option("type", "webdav");
    repo->set_drive("r1", "http://s3.test");
    tellUICallback.store(capture);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        {
            std::lock_guard<std::mutex> lock(g_messages_mutex);
            g_messages.clear();
        }
        conn.clear_calls();
        conn.set_default("listdir", c.failure);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(repo->pull(c.folder), c.error);
        EXPECT_EQ(listings(c.folder), 4u);
        EXPECT_EQ(repo->pull(c.folder), c.error); // due again at once, and not reported twice
        EXPECT_EQ(listings(c.folder), 8u);
        testing::internal::GetCapturedStdout();
        // Said once, as the drive's status line (below), not besides on standard error.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(db->get(c.child, "FILES").first);

        conn.set_default("listdir", ConnectionResultSuccess());
        testing::internal::CaptureStdout();
        EXPECT_EQ(repo->pull(c.folder), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(db->get(c.child, "FILES").first);
        std::lock_guard<std::mutex> lock(g_messages_mutex);
        EXPECT_EQ(g_messages, (std::vector<std::string>{std::string("r1:KESTRUNE_STATUS:") + c.report,
                                                        "r1:KESTRUNE_STATUS:Up to date"}));
    }
    tellUICallback.store(nullptr);
}

// While the transport knows the store to be unreachable, a pull still makes
// one attempt (not four, not none): that is how the drive finds it back.
TEST_F(RepoTest, AnUnreachableStoreGetsOneAttemptPerPull) {
    testing::internal::CaptureStderr();
    kvfs_online.store(0);
    conn.script("listdir", ConnectionResult(600, std::string("Couldn't connect to server")));
    EXPECT_EQ(repo->pull("/"), -EHOSTUNREACH);
    EXPECT_EQ(listings("/"), 1u);
    // The store is back (here nothing sets the flag: the fake has no transport).
    EXPECT_EQ(repo->pull("/"), 0);
    EXPECT_EQ(listings("/"), 2u);
    EXPECT_TRUE(db->get("/docs", "FILES").first);
    kvfs_online.store(1);
    testing::internal::GetCapturedStderr();
}

} // namespace
