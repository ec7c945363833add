// The engine's shared helpers: random values, paths, quoting, times, folders
// and the worker pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "support/test_support.h"
#include "core/thread_pool.h"
#include "core/utils.h"

namespace {

TEST(Random, StringsAndIntsStayInRange) {
    EXPECT_EQ(random_string(0), "");
    const std::string s = random_string(10);
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The upper bound is inclusive, so a bound of 0 leaves 0 as the one possible value.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(random_int(0), 0);
    bool saw_top = false;
    // With even draws, 20000 tries miss one value out of 1001 with a chance of about two in a
    // billion, so a failure means the top is excluded.
    for (int i = 0; i < 20000 && !saw_top; ++i) {
        const int v = random_int(1000);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 1000);
        saw_top = v == 1000;
    }
    EXPECT_TRUE(saw_top) << "random_int(1000) never reached 1000";
}

// Sixteen hex digits carry 64 bits, so a repeat among 4000 names is practically impossible by
// chance. A smaller set would point to threads repeating each other's random sequence.
TEST(Random, DrawsFromManyThreadsAreDistinct) {
    std::vector<std::future<std::vector<std::string>>> futures;
    for (int t = 0; t < 8; ++t) {
        futures.push_back(std::async(std::launch::async, [] {
            std::vector<std::string> names;
            for (int i = 0; i < 500; ++i) names.push_back(random_string(16));
            return names;
        }));
    }
    std::set<std::string> all;
    for (auto& f : futures)
        for (auto& name : f.get()) all.insert(name);
    EXPECT_EQ(all.size(), 8u * 500u);
}

// The container runs from the second character to the next slash: "/bucket/key/x" gives "bucket",
// and "file" gives "ile" because the first character is dropped whatever it is. A path with no
// slash is its own dirname.
TEST(Paths, Components) {
    const struct { const char* in; const char* base; const char* dir; const char* container; } cases[] = {
        {"file", "file", "file", "ile"},
        {"/a", "a", "/", "a"},
        {"/a/b", "b", "/a", "a"},
        {"/bucket/key/x", "x", "/bucket/key", "bucket"},
        {"/bucket", "bucket", "/", "bucket"},
        {"/", "", "/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(basename_from_path(c.in), c.base) << c.in;
        EXPECT_EQ(dirname_from_path(c.in), c.dir) << c.in;
        EXPECT_EQ(container_from_path(c.in), c.container) << c.in;
    }
}

TEST(Text, ReplaceTrimTempIds) {
    // Inserted text is not searched again; otherwise replacing "a" with "aa" would never end.
    EXPECT_EQ(ReplaceString("aa", "a", "aa"), "aaaa");
    EXPECT_EQ(ReplaceString("a+b+c", "+", "%2B"), "a%2Bb%2Bc");
    EXPECT_EQ(ReplaceString("abc", "", "x"), "abc");
    EXPECT_EQ(trim_copy(" \t\r\n x y \v\f"), "x y");
    std::string s = "  x  ";
    ltrim(s);
    EXPECT_EQ(s, "x  ");
    rtrim(s);
    EXPECT_EQ(s, "x");
    EXPECT_FALSE(isTempID(""));
    EXPECT_FALSE(isTempID("ABCDEF"));
    EXPECT_TRUE(isTempID("__vqtemp__0123456789"));
}

// Quoting works on bytes and leaves slashes alone, while unquoting copies incomplete or non-hex
// escapes through unchanged.
TEST(Text, QuoteAndUnquote) {
    EXPECT_EQ(quote_uri("/a dir/b+c&d"), "/a%20dir/b%2Bc%26d");
    EXPECT_EQ(quote_uri("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(quote_uri("%2F"), "%252F"); // a literal escape is not mistaken for a slash
    EXPECT_EQ(quote_uri("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(unquote_uri("%2Fa%20b%C3%A9"), "/a b\xc3\xa9");
    EXPECT_EQ(unquote_uri("100%"), "100%");
    EXPECT_EQ(unquote_uri("%zz%4"), "%zz%4");
    const std::string hostile = "a/../b?c#d e\x01";
    EXPECT_EQ(unquote_uri(quote_uri(hostile)), hostile);
}

// An offset is subtracted to reach UTC, so 05:06:07+02:00 is 03:06:07Z. For -00:30 the sign must
// be kept apart from the hour, because minus zero is just zero as an integer. Fractions are cut
// off, and unreadable or null text gives 0, the same value as the epoch itself.
TEST(Times, FormatAndParse) {
    EXPECT_EQ(iso8601_time_t(0), "1970-01-01T00:00:00.00Z");
    EXPECT_EQ(iso8601_time_t_no_milliseconds(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601_time_t_no_milliseconds(1614834367), "2021-03-04T05:06:07Z");
    const struct { const char* text; int32_t expected; } cases[] = {
        {"2021-03-04T05:06:07.890Z", 1614834367},
        {"2021-03-04T05:06:07Z", 1614834367},
        {"2021-03-04T05:06:07+02:00", 1614834367 - 2 * 3600},
        {"2021-03-04T05:06:07+05:30", 1614834367 - 5 * 3600 - 30 * 60},
        {"2021-03-04T05:06:07-05:30", 1614834367 + 5 * 3600 + 30 * 60},
        {"2021-03-04T05:06:07-00:30", 1614834367 + 30 * 60},
        {"garbage", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIso8601Time(c.text), c.expected) << c.text;
    EXPECT_EQ(parseIso8601Time(nullptr), 0);
    EXPECT_EQ(time_offset(), 0);
}

TEST(Folders, MkdirPCreatesParentsOfAnyLength) {
    orbisk_test::TempDir tmp;
    const std::string with_slash = tmp.str() + "/a/b/c/";
    mkdir_p(with_slash.c_str());
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "a/b/c"));

    std::string deep = tmp.str();
    while (deep.size() < 600) deep += "/segment_of_some_length";
    mkdir_p(deep.c_str());
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // The mask compares the whole permission set, so the folder must be open to its owner and
    // closed to group and others.
    EXPECT_EQ(std::filesystem::status(deep).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    mkdir_p(deep.c_str()); // existing folders are fine
}

// Two blockers occupy both workers, so the third task can only wait in the queue until the gate
// opens.
TEST(ThreadPoolTest, RunsTasksAndQueuesBehindBusyWorkers) {
    ThreadPool pool(2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    auto blocker = [&] {
        ++started;
        gate.wait();
        return 1;
    };
    auto a = pool.enqueue(blocker);
    auto b = pool.enqueue(blocker);
    // Both blockers must be running before the timeout check; otherwise a free worker could finish
    // the multiplication early.
    auto queued = pool.enqueue([](int x, int y) { return x * y; }, 6, 7);
    while (started.load() < 2) std::this_thread::yield();
    EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // One set_value frees both blockers, as they wait on the same shared future.
    release.set_value();
    EXPECT_EQ(queued.get(), 42);
    // Collecting both results also ensures the blockers are done with the gate and counter they
    // hold by reference, which are destroyed before the pool.
    EXPECT_EQ(a.get() + b.get(), 2);

    // The exception travels through the future and is rethrown by get(), instead of ending the
    // worker thread and the process.
    auto failing = pool.enqueue([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadPoolTest, ProcessPoolHasTenWorkers) {
    EXPECT_EQ(process_pool().size(), 10u);
    // The size check above has already called process_pool(), so tpool is read after a first call
    // whichever argument is evaluated first.
    EXPECT_EQ(&process_pool(), tpool.load());
}

} // namespace
