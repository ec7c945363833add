// The folder refresher over a scripted backend in virtual time: the pull
// throttle per folder and for the root, failures, folders made locally,
// deferred refreshes of folders listed before, which end with the kernel told
// to re-read the folder, and the background threads stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/files_db.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "engine/repo.h"
#include "fakes/fake_connection.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using orbisk_test::FakeConnection;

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

    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped{clock};
    orbisk_test::TempDir dir;
    FakeConnection conn;
    std::unique_ptr<FilesDB> db;
    std::unique_ptr<Repo> repo;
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
    std::mutex mutex;
    std::vector<std::string> reloaded;
    repo->set_invalidator([&](const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        reloaded.push_back(path);
    });
    ASSERT_EQ(repo->pull("/"), 0);
    ASSERT_EQ(repo->pull("/docs"), 0);
    clock.advance(6s);
    conn.set_listing("/docs", {item("a.txt"), item("b.txt")});
    ASSERT_EQ(repo->pull("/docs"), 0); // deferred
    repo->start_threads();
    const bool done = orbisk_test::wait_until(
        [&] {
            clock.advance(100ms);
            std::lock_guard<std::mutex> lock(mutex);
            return !reloaded.empty();
        },
        10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(reloaded.front(), "/docs");
    EXPECT_TRUE(db->get("/docs/b.txt", "FILES").first);
    repo->stop_threads(); // returns: both threads have ended
}

} // namespace
