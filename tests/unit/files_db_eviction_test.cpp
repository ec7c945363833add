// Cache eviction in virtual time: the 20-second cadence, the comparison with
// the backend's limit, which rows are candidates, open items, the summation
// cache, and the thread stopping with its store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "fakes/fake_connection.h"
#include "cache/files_db.h"
#include "core/logging.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real store whose eviction thread follows a virtual clock. Each test fills rows with
// cached(), attaches the fake backend when it needs a limit, and steps time with tick(). The store
// is declared last because it works with the members above it, which must outlive it.
class FilesDBEviction : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        root = dir.str() + "/";
        // Keeps what construction prints out of the test's output. Both captures must end before a
        // test starts its own, since googletest allows one capture per stream at a time.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The backend is null here, so a test without set_connection() shows how eviction behaves
        // when there is no limit to ask for.
        db = std::make_unique<FilesDB>(dir.str(), std::wstring(), root, "", nullptr,
                                       std::map<std::string, std::string>());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override { db.reset(); }

    // A FILES row with a cache file of the given size on disk.
    void cached(const std::string& path, const std::string& cacheFile, int64_t bytes, int32_t offlineState = 0,
                int64_t dirty = 0) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a row names it. Its length equals cached_size below, which keeps the sums in the
        // tests exact.
        std::ofstream(root + cacheFile) << std::string(static_cast<size_t>(bytes), 'x');
        RepoObject r;
        r.id = "id" + path;
        r.parent_id = "0";
        r.size = bytes;
        r.cache_file = cacheFile;
        r.cached_size = bytes;
        r.offline_state = offlineState;
        r.dirty = dirty;
        ASSERT_EQ(db->put(path, r, true, "FILES"), 1);
    }

    // Moves virtual time to the next 20-second tick and waits (in real time,
    // bounded) until the eviction thread has handled it.
    void tick() {
        // Read before the clock moves: the thread may finish its pass at once, and a count taken
        // afterwards would leave the loop waiting for a tick that never comes.
        const uint64_t before = db->eviction_ticks();
        clock.advance(20s);
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (db->eviction_ticks() == before && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        // A failed ASSERT leaves tick() only; the calling test carries on with its next statement.
        ASSERT_GT(db->eviction_ticks(), before) << "the eviction thread did not follow the clock";
    }

    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped{clock};
    orbisk_test::TempDir dir;
    std::string root;
    orbisk_test::FakeConnection conn;
    std::unique_ptr<FilesDB> db;
};

TEST_F(FilesDBEviction, NothingHappensWithoutABackend) {
    cached("/a", "AAAAAAAAAA", 100);
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(conn.count("cache_max_size"), 0u);
    EXPECT_TRUE(fs::exists(root + "AAAAAAAAAA"));
    // No time passes on its own: without a tick the thread does nothing.
    std::this_thread::sleep_for(20ms);
    // The three ticks above account for the whole count, so 20 ms of real time added none.
    EXPECT_EQ(db->eviction_ticks(), 3u);
}

// The limit is inclusive: 40 + 40 + 10 + 10 + 10 + 10 = 120 meets a limit of 120. One pass then
// drops both clean files, although removing one would already bring the sum down to 80.
TEST_F(FilesDBEviction, SumReachingTheLimitDropsEveryCleanUnpinnedClosedItem) {
    cached("/clean1", "CLEAN00001", 40);
    cached("/clean2", "CLEAN00002", 40);
    cached("/offline", "OFFLINE001", 10, 2);
    cached("/requested", "REQUEST001", 10, 1);
    cached("/dirty", "DIRTY00001", 10, 0, 12345);
    cached("/open", "OPEN000001", 10);
    // The handle stays open through both ticks; it alone sets this row apart from the two clean
    // ones.
    ASSERT_GT(db->open_fd("/open", false, false, false), 0);
    conn.set_cache_max_size(120); // the sum is exactly 120

    db->set_connection(&conn);
    // Nothing is dropped yet although the sum already meets the limit: the comparison is made on
    // the following tick.
    tick(); // measures
    EXPECT_EQ(conn.count("cache_max_size"), 1u);
    EXPECT_TRUE(fs::exists(root + "CLEAN00001"));
    testing::internal::CaptureStdout();
    tick(); // compares and drops
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Dropping: CLEAN00001 size:40"), std::string::npos) << log;

    // Both lookups must show the cleared row, so that no reader is led to a cache file that is
    // gone.
    for (const char* path : {"/clean1", "/clean2"}) {
        auto row = db->get_single_entry(path, "FILES").second;
        EXPECT_EQ(row.cache_file, "") << path;
        EXPECT_EQ(row.cached_size, 0) << path;
        EXPECT_EQ(row.offline_state, 0) << path;
        EXPECT_EQ(db->get(path, "FILES").second.cache_file, "") << path;
    }
    EXPECT_FALSE(fs::exists(root + "CLEAN00001"));
    EXPECT_FALSE(fs::exists(root + "CLEAN00002"));
    for (const char* file : {"OFFLINE001", "REQUEST001", "DIRTY00001", "OPEN000001"}) {
        EXPECT_TRUE(fs::exists(root + file)) << file;
    }
    EXPECT_EQ(db->get_single_entry("/open", "FILES").second.cached_size, 10);
    db->release_data("/open");
    db->set_connection(nullptr);
}

// Here 99 stays below 100. A drop would come on the second tick, so the third shows that waiting
// longer changes nothing; the backend is asked for its limit once a tick.
TEST_F(FilesDBEviction, OneByteUnderTheLimitKeepsEverything) {
    cached("/a", "AAAAAAAAAA", 99);
    conn.set_cache_max_size(100);
    db->set_connection(&conn);
    tick();
    tick();
    tick();
    EXPECT_TRUE(fs::exists(root + "AAAAAAAAAA"));
    EXPECT_EQ(db->get_single_entry("/a", "FILES").second.cached_size, 99);
    EXPECT_EQ(conn.count("cache_max_size"), 3u);
    db->set_connection(nullptr);
}

// The row claims 500 bytes against a limit of 1, but its file was never created. The drop is
// therefore attempted and logged, the removal fails, and the row must keep its file name.
TEST_F(FilesDBEviction, FileThatCannotBeRemovedKeepsItsRow) {
    RepoObject r;
    r.id = "gone";
    r.parent_id = "0";
    r.cache_file = "NOSUCHFILE";
    r.cached_size = 500;
    db->put("/gone", r, true, "FILES");
    conn.set_cache_max_size(1);
    db->set_connection(&conn);
    testing::internal::CaptureStdout();
    tick();
    tick();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Dropping: NOSUCHFILE size:500"), std::string::npos);
    EXPECT_EQ(db->get_single_entry("/gone", "FILES").second.cache_file, "NOSUCHFILE");
    db->set_connection(nullptr);
}

TEST_F(FilesDBEviction, SumIsRecomputedAtMostEveryHalfSecond) {
    cached("/a", "AAAAAAAAAA", 10);
    // Puts more than half a second between this call and a sum taken during set-up.
    clock.advance(1s);
    EXPECT_EQ(db->cache_used(), 10u);
    cached("/b", "BBBBBBBBBB", 5);
    clock.advance(499ms);
    EXPECT_EQ(db->cache_used(), 10u);
    // 499 ms + 1 ms makes exactly 500 ms since the sum of 10 was taken, which is enough for a new
    // one: 10 + 5 = 15.
    clock.advance(1ms);
    EXPECT_EQ(db->cache_used(), 15u);
}

// Content changes of different cache files go on side by side; those of one
// file take turns; a pass waits for the changes under way and none starts
// while it drops files.
TEST_F(FilesDBEviction, ContentLocksArePerFileAndAPassWaitsForThem) {
    const auto within = [](std::future<void>& done) {
        return done.wait_for(10s) == std::future_status::ready;
    };
    // A slow thread start also counts as waiting, so a busy machine can't make this check fail
    // wrongly.
    const auto still_waiting = [](std::future<void>& done) {
        return done.wait_for(50ms) == std::future_status::timeout;
    };
    {
        ContentGuard a(*db, "AAAAAAAAAA");
        auto other = std::async(std::launch::async, [&] { ContentGuard b(*db, "BBBBBBBBBB"); });
        EXPECT_TRUE(within(other)) << "a change of another file waited for this one";
        auto same = std::async(std::launch::async, [&] { ContentGuard again(*db, "AAAAAAAAAA"); });
        EXPECT_TRUE(still_waiting(same)) << "two changes of one file ran at once";
        a.unlock();
        EXPECT_TRUE(within(same));
        // Taken again after the other holder has left, which shows that a guard can be reused
        // after unlock().
        a.lock();
    }

    cached("/clean", "CLEAN00001", 40);
    conn.set_cache_max_size(40);
    db->set_connection(&conn);
    tick(); // measures
    {
        ContentGuard writing(*db, "OTHER00001");
        // Moves the clock directly because tick() would wait for a pass that can't finish while
        // the guard is held, and would fail after its 10 seconds.
        clock.advance(20s); // compares: the pass waits for the change under way
        std::this_thread::sleep_for(100ms);
        EXPECT_LT(db->eviction_ticks(), 2u) << "the pass ran while a content change was under way";
        EXPECT_TRUE(fs::exists(root + "CLEAN00001"));
    }
    // The guard has ended with its block, so the waiting pass can go on without another clock
    // step.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(root + "CLEAN00001") && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(fs::exists(root + "CLEAN00001")) << "the pass did not go on after the change";
    db->set_connection(nullptr);
}

TEST(FilesDBEvictionThread, StopsWhenItsStoreIsDestroyed) {
    // With the system clock the thread sleeps 20 s; destruction must not wait for it.
    orbisk_test::TempDir dir;
    kvlog::configure_logging();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    {
        FilesDB db(dir.str(), std::wstring(), dir.str() + "/", "", nullptr, std::map<std::string, std::string>());
        // Gives the thread time to fall asleep, so that destruction has a sleeper to wake. The
        // 5-second bound below is well under the 20-second sleep.
        std::this_thread::sleep_for(10ms);
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace
