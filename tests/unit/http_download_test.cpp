// Tests of streamed downloads against the loopback fake server: reads in
// 640,000-byte pieces across 1 MiB blocks, repositioning, error replies,
// rate limits, truncated and stalled bodies, offline, close and back-pressure;
// and the block cache and byte queue they are built on.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connections/http_connection.h"
#include "fakes/fake_http_server.h"
#include "core/logging.h"

using orbisk_test::FakeHttpServer;
using orbisk_test::FakeReply;
using orbisk_test::PlainHTTPConnection;

namespace {

constexpr int64_t kBlock = 1'048'576;
constexpr off_t kPiece = 640'000;

std::string pattern(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// Runs work on its own thread; a run that outlives its time limit fails the
// test, and `unblock` is called to let it end.
void within(std::chrono::seconds limit, const std::function<void()>& work, const std::function<void()>& unblock = {}) {
    std::atomic<bool> finished{false};
    std::thread runner([&] {
        work();
        finished = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!finished) {
        ADD_FAILURE() << "did not finish within " << limit.count() << " s";
        if (unblock) unblock();
    }
    runner.join();
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct ReadResult {
    ConnectionResultErrorCode code;
    int length;
    std::string bytes;
};

class HttpDownloadTest : public ::testing::Test {
protected:
    // Time runs at the real rate unless a test waits out back-offs or time limits
    // on purpose: a faster clock would turn the five-second wait for a reply into
    // half a second, which a loaded machine can miss.
    explicit HttpDownloadTest(int clock_factor = 1) : fast(clock_factor), scoped(fast) { kvlog::configure_logging(); }
    ~HttpDownloadTest() override {
        kvfs_online = 1;
        server.release_stalls();
        EXPECT_TRUE(connection.end_transfers()); // no transfer outlives the test's clock
    }

    ReadResult read(const std::string& path, off_t offset, off_t size, off_t file_size) {
        std::string buffer(static_cast<size_t>(size), '\0');
        int length = -1;
        ConnectionResult result;
        within(std::chrono::seconds(30),
               [&] { result = connection.download(path, "", buffer.data(), offset, size, file_size, &length); },
               [&] { server.release_stalls(); });
        buffer.resize(static_cast<size_t>(std::max(length, 0)));
        return {result.error_code(), length, buffer};
    }

    // Reads a whole file in the item fetch's pieces; stops at the first failure.
    ReadResult read_all(const std::string& path, off_t file_size) {
        ReadResult all{kResultSuccess, 0, ""};
        for (off_t offset = 0; offset < file_size; offset += kPiece) {
            ReadResult piece = read(path, offset, std::min(kPiece, file_size - offset), file_size);
            all.bytes += piece.bytes;
            all.length += std::max(piece.length, 0);
            if (piece.code != kResultSuccess) {
                all.code = piece.code;
                break;
            }
        }
        return all;
    }

    orbisk_test::FastClock fast;
    orbisk::ScopedClock scoped;
    FakeHttpServer server;
    PlainHTTPConnection connection{server.url()};
};

// For the tests that wait out back-offs and time limits on purpose.
class HttpDownloadFastTest : public HttpDownloadTest {
protected:
    HttpDownloadFastTest() : HttpDownloadTest(10) {}
};

} // namespace

TEST_F(HttpDownloadTest, SequentialPiecesReadOneTransferAcrossBlocks) {
    const std::string data = pattern(3'000'000, 1);
    server.put_object("/f", data);

    const ReadResult first = read("/f", 0, kPiece, 3'000'000);
    EXPECT_EQ(first.code, kResultSuccess);
    EXPECT_EQ(first.length, kPiece);
    EXPECT_EQ(first.bytes, data.substr(0, kPiece));
    // The second piece: the rest of block 0 (408,576 bytes) from the cache and
    // 231,424 bytes of block 1 cut from the same transfer.
    const ReadResult second = read("/f", kPiece, kPiece, 3'000'000);
    EXPECT_EQ(second.bytes, data.substr(kPiece, kPiece));

    const ReadResult rest = read_all("/f", 3'000'000);
    EXPECT_EQ(rest.code, kResultSuccess);
    EXPECT_EQ(rest.bytes, data);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(server.requests()[0].has_header("Range"));
    // Read to the end: the transfer is released.
    EXPECT_FALSE(connection.has_download_handle("/f"));
}

// Small reads (a mount's) go through cached blocks: more blocks than the
// cache keeps, so dropped blocks are refilled, while reads back into the
// blocks still kept see their own bytes.
TEST_F(HttpDownloadTest, SmallReadsThroughManyBlocksKeepEachBlocksBytes) {
    constexpr int64_t kSize = 9 * kBlock + 777;
    constexpr int64_t kSmall = 131'072;
    const std::string data = pattern(static_cast<size_t>(kSize), 4);
    server.put_object("/many", data);
    for (int64_t at = 0; at < kSize; at += kSmall) {
        const int64_t n = std::min(kSmall, kSize - at);
        const ReadResult r = read("/many", at, n, kSize);
        ASSERT_EQ(r.code, kResultSuccess) << at;
        ASSERT_TRUE(r.bytes == data.substr(static_cast<size_t>(at), static_cast<size_t>(n))) << at;
        if (at >= 2 * kBlock && at % kBlock == 0 && at + n < kSize) {
            // Back into the block before, still kept (a read to the end
            // releases the transfer and its blocks).
            const int64_t back = at - kBlock + 4'321;
            const ReadResult again = read("/many", back, 1000, kSize);
            ASSERT_TRUE(again.bytes == data.substr(static_cast<size_t>(back), 1000)) << back;
        }
    }
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpDownloadTest, ZeroBytesOpenNothing) {
    const ReadResult r = read("/f", 0, 0, 100);
    EXPECT_EQ(r.code, kResultSuccess);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpDownloadTest, ReadsElsewhereReposition) {
    const std::string data = pattern(6'000'000, 2);
    server.put_object("/big", data);

    const ReadResult far = read("/big", 5'000'000, kPiece, 6'000'000);
    EXPECT_EQ(far.code, kResultSuccess);
    EXPECT_EQ(far.bytes, data.substr(5'000'000, kPiece));
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Range"), "bytes=4194304-");

    const ReadResult back = read("/big", 100, 1000, 6'000'000);
    EXPECT_EQ(back.bytes, data.substr(100, 1000));
    EXPECT_FALSE(server.requests().back().has_header("Range"));

    // A block that is cached is served again without another request.
    const size_t before = server.request_count();
    const ReadResult again = read("/big", 0, 2000, 6'000'000);
    EXPECT_EQ(again.bytes, data.substr(0, 2000));
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(HttpDownloadTest, LastBlockIsShorterAndReadsPastTheDataFail) {
    const std::string data = pattern(3'000'000, 3);
    server.put_object("/f", data);
    // The last block holds 3,000,000 - 2 * 1 MiB = 902,848 bytes.
    const ReadResult tail = read("/f", 2 * kBlock, 902'848, 3'000'000);
    EXPECT_EQ(tail.code, kResultSuccess);
    EXPECT_EQ(tail.bytes, data.substr(2 * kBlock));
    // The caller believes the file is longer than it is.
    const ReadResult past = read("/f", 2'999'000, 5000, 3'100'000);
    EXPECT_EQ(past.code, kResultGenericError);
    EXPECT_EQ(past.length, 1000);
    EXPECT_EQ(past.bytes, data.substr(2'999'000));
}

TEST_F(HttpDownloadTest, AChangedRemoteFileIsReadAfresh) {
    server.put_object("/f", pattern(1'500'000, 4));
    ASSERT_EQ(read_all("/f", 1'500'000).code, kResultSuccess);
    const std::string changed = pattern(1'500'000, 5);
    server.put_object("/f", changed);
    const ReadResult again = read_all("/f", 1'500'000);
    EXPECT_EQ(again.code, kResultSuccess);
    EXPECT_EQ(again.bytes, changed);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpDownloadTest, ErrorRepliesGiveTheirCodesAndDoNotStick) {
    struct Case {
        FakeReply reply;
        ConnectionResultErrorCode code;
    };
    const std::vector<Case> cases = {
        {FakeReply::with_status(404, "missing"), kResultNotFound},
        {FakeReply::with_status(403, "denied"), kResultForbidden},
        {FakeReply::with_status(500, "broken"), kResultGenericError},
        {FakeReply::with_status(503, "later"), kResultGenericError},
        {FakeReply::with_status(409, "conflict"), kResultGenericError},
        {FakeReply::redirect(301, "/elsewhere"), kResultGenericError},
    };
    const std::string data = pattern(200'000, 6);
    server.put_object("/f", data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.status);
        FakeReply reply = c.reply;
        if (reply.body.empty()) reply.body = "moved";
        server.script("GET", "/f", reply);
        EXPECT_EQ(read("/f", 0, 1000, 200'000).code, c.code);
        EXPECT_FALSE(connection.has_download_handle("/f"));
        // The path is not stuck on the old answer.
        const ReadResult ok = read("/f", 0, 1000, 200'000);
        EXPECT_EQ(ok.code, kResultSuccess);
        EXPECT_EQ(ok.bytes, data.substr(0, 1000));
        connection.close("/f");
    }
}

TEST_F(HttpDownloadFastTest, RateLimitsBackOffAndSendAgain) {
    const std::string data = pattern(100'000, 7);
    server.put_object("/f", data);
    server.script("GET", "/f", FakeReply::with_status(429, "slow down"), 2);
    const ReadResult r = read("/f", 0, 100'000, 100'000);
    EXPECT_EQ(r.code, kResultSuccess);
    EXPECT_EQ(r.bytes, data);
    EXPECT_EQ(server.request_count(), 3u); // every attempt is a new request
    EXPECT_EQ(connection.current_sleep_ms(), 0); // back to the baseline after success
    EXPECT_EQ(connection.current_sleep_baseline_ms(), 0);
}

TEST_F(HttpDownloadFastTest, FiveRateLimitsGiveUpAndRaiseTheBaseline) {
    const std::string data = pattern(100'000, 8);
    server.put_object("/f", data);
    server.script("GET", "/f", FakeReply::with_status(429, "slow down"), 5);
    EXPECT_EQ(read("/f", 0, 1000, 100'000).code, kResultGenericError);
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_EQ(connection.current_sleep_baseline_ms(), 50);
    EXPECT_EQ(connection.current_sleep_ms(), 4000);
    // The next read gets through and the pause returns to the raised baseline.
    EXPECT_EQ(read("/f", 0, 1000, 100'000).code, kResultSuccess);
    EXPECT_EQ(connection.current_sleep_ms(), 50);
}

TEST_F(HttpDownloadTest, TruncatedBodyFailsWithoutHangingAndIsFetchedAgain) {
    const std::string data = pattern(3'000'000, 9);
    server.put_object("/f", data);
    FakeReply cut;
    cut.body = data;
    cut.stop_after = 1'500'000;
    server.script("GET", "/f", cut);
    const ReadResult r = read_all("/f", 3'000'000);
    EXPECT_EQ(r.code, kResultGenericError);
    EXPECT_EQ(r.bytes, data.substr(0, static_cast<size_t>(r.length)));
    EXPECT_LT(r.length, 1'500'000 + 1);
    EXPECT_FALSE(connection.has_download_handle("/f"));
    const ReadResult again = read_all("/f", 3'000'000);
    EXPECT_EQ(again.code, kResultSuccess);
    EXPECT_EQ(again.bytes, data);
}

TEST_F(HttpDownloadTest, WholeBlockReadsArriveWholeAndATruncatedBodyFailsThem) {
    // Reads covering whole blocks take the bytes straight from the transfer;
    // mixed with reads inside a block, every byte still comes in order from
    // one request.
    const std::string data = pattern(5'000'000, 12);
    server.put_object("/f", data);
    const ReadResult whole = read("/f", 0, 2 * kBlock, 5'000'000);
    EXPECT_EQ(whole.code, kResultSuccess);
    EXPECT_EQ(whole.bytes, data.substr(0, 2 * kBlock));
    const ReadResult inside = read("/f", 2 * kBlock, 1000, 5'000'000);
    EXPECT_EQ(inside.bytes, data.substr(2 * kBlock, 1000));
    // The rest of block 2 from the cache, then blocks 3 and 4 (the short last one).
    const ReadResult rest = read("/f", 2 * kBlock + 1000, 5'000'000 - 2 * kBlock - 1000, 5'000'000);
    EXPECT_EQ(rest.code, kResultSuccess);
    EXPECT_EQ(rest.bytes, data.substr(2 * kBlock + 1000));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(connection.has_download_handle("/f"));

    // A body cut in the middle of a block: the bytes before the cut are
    // handed over, the read fails, and nothing of the transfer is left.
    FakeReply cut;
    cut.body = data;
    cut.stop_after = 1'500'000;
    server.script("GET", "/f", cut);
    const ReadResult failed = read("/f", 0, 4 * kBlock, 5'000'000);
    EXPECT_EQ(failed.code, kResultGenericError);
    EXPECT_LE(failed.length, 1'500'000);
    EXPECT_EQ(failed.bytes, data.substr(0, static_cast<size_t>(std::max(failed.length, 0))));
    EXPECT_FALSE(connection.has_download_handle("/f"));
    const ReadResult again = read("/f", 0, 5'000'000, 5'000'000);
    EXPECT_EQ(again.code, kResultSuccess);
    EXPECT_EQ(again.bytes, data);
}

TEST_F(HttpDownloadTest, StalledAndDrippingBodiesArriveWhole) {
    const std::string data = pattern(2'500'000, 10);
    FakeReply stall;
    stall.body = data;
    stall.stall_after = 1'200'000;
    stall.stall_for = std::chrono::milliseconds(400);
    server.script("GET", "/stall", stall);
    const ReadResult a = read_all("/stall", 2'500'000);
    EXPECT_EQ(a.code, kResultSuccess);
    EXPECT_EQ(a.bytes, data);

    FakeReply drip;
    drip.body = data.substr(0, 300'000);
    drip.drip_bytes = 7'000;
    drip.drip_delay = std::chrono::milliseconds(1);
    server.script("GET", "/drip", drip);
    const ReadResult b = read_all("/drip", 300'000);
    EXPECT_EQ(b.code, kResultSuccess);
    EXPECT_EQ(b.bytes, data.substr(0, 300'000));
}

TEST_F(HttpDownloadFastTest, ABodyThatNeverStartsTimesOutAndItsTransferEnds) {
    FakeReply silent;
    silent.body = pattern(100'000, 11);
    silent.stall_after = 0; // headers, then nothing
    server.script("GET", "/silent", silent);
    std::shared_ptr<HTTPDownloadHandle> handle = connection.open("/silent", "", 0);
    EXPECT_EQ(read("/silent", 0, 1000, 100'000).code, kResultGenericError);
    EXPECT_FALSE(connection.has_download_handle("/silent"));
    // Closing ends the transfer even though no byte ever arrives.
    EXPECT_TRUE(eventually([&] { return handle->done.load() == 1; }));
    EXPECT_EQ(handle->error.load(), 2);

    FakeReply dropped;
    dropped.body = pattern(100'000, 12);
    dropped.stop_after = 0; // headers, then the connection drops
    server.script("GET", "/dropped", dropped);
    EXPECT_EQ(read("/dropped", 0, 1000, 100'000).code, kResultGenericError);
}

// A server that takes longer than the status wait to answer (a large object
// it must first load): the read fails, but its transfer stays registered, so
// the reader's next attempt goes on waiting for the same request.
TEST_F(HttpDownloadFastTest, ASlowFirstAnswerIsWaitedForByTheNextReadWithoutANewRequest) {
    const std::string data = pattern(300'000, 14);
    FakeReply slow;
    slow.body = data;
    slow.delay_headers = std::chrono::milliseconds(1500); // three status waits of this clock
    server.script("GET", "/slow", slow);
    ReadResult r{kResultGenericError, -1, ""};
    int attempts = 0;
    for (; attempts < 20 && r.code != kResultSuccess; ++attempts) {
        r = read("/slow", 0, 1000, 300'000);
        if (r.code != kResultSuccess) {
            EXPECT_TRUE(connection.has_download_handle("/slow"));
        }
    }
    EXPECT_GT(attempts, 1);
    EXPECT_EQ(r.code, kResultSuccess);
    EXPECT_EQ(r.bytes, data.substr(0, 1000));
    EXPECT_EQ(server.request_count(), 1u);
    connection.close("/slow");
}

TEST_F(HttpDownloadFastTest, GoingOfflineWhileWaitingFails) {
    FakeReply stall;
    stall.body = pattern(3'000'000, 13);
    stall.stall_after = 500'000;
    server.script("GET", "/f", stall);
    kvfs_online = 0;
    EXPECT_EQ(read("/f", 0, kPiece, 3'000'000).code, kResultGenericError);
    kvfs_online = 1;
    server.release_stalls();
}

TEST_F(HttpDownloadTest, CloseEndsTheTransferAndUnregistersIt) {
    FakeReply slow;
    slow.body = pattern(2'000'000, 14);
    slow.drip_bytes = 1000;
    slow.drip_delay = std::chrono::milliseconds(5);
    server.script("GET", "/f", slow);
    std::shared_ptr<HTTPDownloadHandle> handle = connection.open("/f", "", 0);
    ASSERT_TRUE(eventually([&] { return handle->status.load() != 0; }));
    connection.close("/f");
    connection.close("/never-opened"); // nothing to do
    EXPECT_TRUE(handle->closed.load());
    EXPECT_FALSE(connection.has_download_handle("/f"));
    EXPECT_TRUE(eventually([&] { return handle->done.load() == 1; }));
    EXPECT_EQ(handle->error.load(), 2);
    EXPECT_EQ(handle->stream.in_avail(), 0);
}

TEST_F(HttpDownloadFastTest, BackPressureBoundsTheQueueAndAnAbandonedTransferEnds) {
    orbisk_test::FastClock faster(2000); // the writer's give-up limit passes in well under a second
    orbisk::ScopedClock scoped_faster(faster);
    server.put_object("/big", std::string(40'000'000, 'b'));
    std::shared_ptr<HTTPDownloadHandle> handle = connection.open("/big", "", 0);
    ASSERT_TRUE(eventually([&] { return handle->stream.in_avail() > 30'000'000 || handle->done.load(); }));
    EXPECT_TRUE(eventually([&] { return handle->done.load() == 1; }));
    EXPECT_LE(handle->stream.in_avail(), 30'000'000 + 2 * CURL_MAX_WRITE_SIZE);
    EXPECT_EQ(handle->error.load(), 2);
    connection.close("/big");
}

TEST_F(HttpDownloadTest, ParallelReadersOfOnePathGetTheirOwnBytes) {
    // Readers of one path share its transfer: two fetches of the same item, or
    // a fetch and a read through the mount. Each reader walks its own range in
    // the fetch's pieces; every read must succeed with exactly its bytes.
    constexpr off_t kSize = 6 * kBlock;
    const std::string data = pattern(static_cast<size_t>(kSize), 15);
    server.put_object("/shared", data);
    struct Range {
        off_t from;
        off_t to;
    };
    const std::vector<Range> ranges = {
        {0, kSize},                  // two whole-file fetches side by side
        {0, kSize},
        {3 * kBlock + 1000, kSize},  // the second half, not block-aligned
        {kBlock / 2, 3 * kBlock},    // the middle
    };
    for (int round = 0; round < 10; ++round) {
        std::vector<std::string> wrong(ranges.size());
        std::vector<std::thread> readers;
        for (size_t r = 0; r < ranges.size(); ++r) {
            readers.emplace_back([&, r] {
                std::string buffer(static_cast<size_t>(kPiece), '\0');
                for (off_t offset = ranges[r].from; offset < ranges[r].to; offset += kPiece) {
                    const off_t size = std::min(kPiece, ranges[r].to - offset);
                    int length = -1;
                    const ConnectionResult result =
                        connection.download("/shared", "", buffer.data(), offset, size, kSize, &length);
                    if (!result.success() || length != size) {
                        wrong[r] = "read at " + std::to_string(offset) + " failed with length " +
                                   std::to_string(length);
                        return;
                    }
                    if (buffer.compare(0, static_cast<size_t>(size), data, static_cast<size_t>(offset),
                                       static_cast<size_t>(size)) != 0) {
                        wrong[r] = "wrong bytes at " + std::to_string(offset);
                        return;
                    }
                }
            });
        }
        within(std::chrono::seconds(120), [&] {
            for (std::thread& t : readers) t.join();
        });
        for (size_t r = 0; r < ranges.size(); ++r) EXPECT_EQ(wrong[r], "") << "round " << round << " reader " << r;
        if (HasFailure()) break;
    }
}

// --- the parts ---------------------------------------------------------------------

TEST(LRUCacheTest, DropsTheLeastRecentlyUsed) {
    LRUCache<long long, long> cache(6);
    for (long long k = 0; k <= 6; ++k) cache.put(k, static_cast<long>(k * 10));
    EXPECT_FALSE(cache.exists(0));
    EXPECT_EQ(cache.get(1), 10);
    cache.put(7, 70);
    EXPECT_TRUE(cache.exists(1));
    EXPECT_FALSE(cache.exists(2));
    cache.put(3, 33); // replacing keeps the count
    EXPECT_EQ(cache.size(), 6u);
    EXPECT_EQ(cache.get(3), 33);
    try {
        cache.get(99);
        FAIL() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "There is no such key in cache");
    }
}

TEST(DataStreamTest, TakesAcrossChunks) {
    DataStream stream;
    stream.sputn("abc", 3);
    stream.sputn("defg", 4);
    char out[8] = {};
    EXPECT_EQ(stream.sgetn(out, 5), 5u);
    EXPECT_EQ(std::string(out, 5), "abcde");
    EXPECT_EQ(stream.in_avail(), 2);
    EXPECT_EQ(stream.sgetn(out, 0), 0u);
    EXPECT_EQ(stream.sgetn(out, 8), 2u);
    EXPECT_EQ(std::string(out, 2), "fg");
    stream.sputn("xy", 2);
    stream.clear();
    EXPECT_EQ(stream.in_avail(), 0);
    // One chunk split by several takes, and a clear in the middle of a chunk:
    // the next chunk is read from its first byte.
    stream.sputn("0123456789", 10);
    EXPECT_EQ(stream.sgetn(out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "012");
    EXPECT_EQ(stream.sgetn(out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "3456");
    stream.clear();
    stream.sputn("klm", 3);
    stream.sputn("", 0);
    stream.sputn("n", 1);
    EXPECT_EQ(stream.sgetn(out, 8), 4u);
    EXPECT_EQ(std::string(out, 4), "klmn");
    EXPECT_EQ(stream.in_avail(), 0);
}

// Bytes cross page boundaries in pieces of every size and come out in order,
// while pages are emptied, kept and reused; the queue can drain to nothing
// and grow again.
TEST(DataStreamTest, KeepsTheOrderAcrossPagesThatAreReused) {
    DataStream stream;
    const std::size_t total = 3 * DataStream::kPageSize + 12'345;
    std::string in(total, '\0');
    for (std::size_t i = 0; i < total; ++i) in[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    std::string out;
    std::vector<char> piece(DataStream::kPageSize + 3);
    std::size_t put = 0;
    const std::size_t put_sizes[] = {1, 16'384, 700'000, DataStream::kPageSize + 1, 5, 300'001};
    const std::size_t take_sizes[] = {3, 1'048'576, 99'999, 16'384, 2 * DataStream::kPageSize};
    for (int round = 0; put < total || stream.in_avail() > 0; ++round) {
        const std::size_t n = std::min(put_sizes[round % 6], total - put);
        stream.sputn(in.data() + put, n);
        put += n;
        const std::size_t want = std::min(take_sizes[round % 5], piece.size());
        const std::size_t got = stream.sgetn(piece.data(), want);
        out.append(piece.data(), got);
        if (round == 3) {
            // Drain, then append again into the emptied queue.
            while (stream.in_avail() > 0) out.append(piece.data(), stream.sgetn(piece.data(), piece.size()));
        }
    }
    EXPECT_EQ(out.size(), total);
    EXPECT_TRUE(out == in);
    EXPECT_EQ(stream.in_avail(), 0);
}

// Full pages of a stream that is cleared or goes serve the next streams (a
// few are kept), and each page serves one stream at a time: two streams
// filled from kept pages keep their own bytes.
TEST(DataStreamTest, PagesOfStreamsThatWentServeTheNextOnesOneAtATime) {
    while (DataStreamPages::take()) {
    }
    DataStreamPages::make_ready();
    EXPECT_EQ(DataStreamPages::kept(), 1u);
    DataStreamPages::make_ready(); // one is there already
    EXPECT_EQ(DataStreamPages::kept(), 1u);
    while (DataStreamPages::take()) {
    }
    const std::string first = pattern(3 * DataStream::kPageSize, 21);
    {
        DataStream going;
        going.sputn(first.data(), first.size());
        std::vector<char> out(DataStream::kPageSize);
        ASSERT_EQ(going.sgetn(out.data(), out.size()), out.size()); // an emptied page becomes a spare
    }
    EXPECT_EQ(DataStreamPages::kept(), DataStreamPages::kKept);
    const std::string a = pattern(2 * DataStream::kPageSize, 22);
    const std::string b = pattern(2 * DataStream::kPageSize, 23);
    DataStream one;
    DataStream two;
    for (std::size_t at = 0; at < a.size(); at += 100'000) {
        const std::size_t n = std::min<std::size_t>(100'000, a.size() - at);
        one.sputn(a.data() + at, n);
        two.sputn(b.data() + at, n);
    }
    EXPECT_EQ(DataStreamPages::kept(), 0u);
    std::string got_a(a.size(), '\0');
    std::string got_b(b.size(), '\0');
    ASSERT_EQ(one.sgetn(got_a.data(), got_a.size()), a.size());
    ASSERT_EQ(two.sgetn(got_b.data(), got_b.size()), b.size());
    EXPECT_TRUE(got_a == a) << "bytes differ";
    EXPECT_TRUE(got_b == b) << "bytes differ";
    one.clear();
    EXPECT_EQ(DataStreamPages::kept(), DataStreamPages::kKept);
}

// A queue that empties and fills up again, as a transfer's does when its
// reader falls behind and catches up, refills from the pages it emptied:
// the second round touches no fresh memory (a page fault per 4 KiB, costly
// on a virtual machine), and the bytes still come out in order.
TEST(DataStreamTest, AQueueThatFillsAgainReusesThePagesItEmptied) {
    constexpr std::size_t kDepth = 12 * DataStream::kPageSize;
    const std::string in = pattern(kDepth, 31);
    std::string out(kDepth, '\0');
    DataStream stream;
    const auto round = [&] {
        for (std::size_t at = 0; at < in.size(); at += 512 * 1024) stream.sputn(in.data() + at, 512 * 1024);
        return stream.sgetn(out.data(), out.size());
    };
    ASSERT_EQ(round(), kDepth);
    const auto faults = [] {
        struct rusage usage {};
        ::getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    const long before = faults();
    ASSERT_EQ(round(), kDepth);
    // A 1 MiB page is 256 faults; a few stray ones (the test's own stack) pass.
    EXPECT_LT(faults() - before, 64);
    EXPECT_TRUE(out == in) << "bytes differ";
}

// A writer and a reader at once, as a transfer and its reader use the queue:
// both copy outside the queue's lock, so pages filled, emptied, restarted and
// reused under either side must never hand out a byte out of order or one
// that was overwritten. With clears from a third thread (a close) bytes are
// dropped, but what comes out still only moves forward: each append is one
// run of a value that never falls.
TEST(DataStreamTest, AWriterAndAReaderAtOnceKeepTheOrder) {
    struct Case {
        const char* name;
        bool clears;
    };
    const Case cases[] = {{"every byte in order", false}, {"with clears meanwhile", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataStream stream;
        const std::size_t put_sizes[] = {1, 7, 16'384, 16'385, 300'001, DataStream::kPageSize,
                                         DataStream::kPageSize + 9};
        const std::size_t take_sizes[] = {5, 16'384, DataStream::kPageSize, 99'999, 3 * DataStream::kPageSize};
        constexpr int kAppends = 400;
        std::atomic<bool> written{false};
        std::thread writer([&] {
            std::vector<char> run;
            std::size_t at = 0;
            for (int i = 0; i < kAppends; ++i) {
                const std::size_t n = put_sizes[i % 7];
                run.resize(n);
                for (std::size_t k = 0; k < n; ++k)
                    run[k] = c.clears ? static_cast<char>(i * 127 / kAppends) : static_cast<char>(((at + k) * 131) % 251);
                stream.sputn(run.data(), n);
                at += n;
                // Now and then the reader catches up and the queue runs dry.
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            written = true;
        });
        std::atomic<bool> reading{true};
        std::thread clearer([&] {
            while (c.clears && reading) {
                stream.clear();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        std::vector<char> piece(3 * DataStream::kPageSize);
        std::size_t got = 0;
        std::size_t wrong = 0;
        int last = 0;
        for (int i = 0;; ++i) {
            const bool done = written;
            const std::size_t n = stream.sgetn(piece.data(), take_sizes[i % 5]);
            for (std::size_t k = 0; k < n; ++k) {
                if (c.clears) {
                    if (piece[k] < last) ++wrong;
                    last = piece[k];
                } else if (piece[k] != static_cast<char>(((got + k) * 131) % 251)) {
                    ++wrong;
                }
            }
            got += n;
            if (n == 0 && done && stream.in_avail() == 0) break;
            if (n == 0) std::this_thread::yield();
        }
        reading = false;
        writer.join();
        clearer.join();
        EXPECT_EQ(wrong, 0u);
        if (!c.clears) {
            std::size_t total = 0;
            for (int i = 0; i < kAppends; ++i) total += put_sizes[i % 7];
            EXPECT_EQ(got, total);
        }
        EXPECT_EQ(stream.in_avail(), 0);
    }
}

TEST(LRUCacheTest, HandsBackTheEntryItDrops) {
    LRUCache<int, int> cache(2);
    int evicted = -1;
    cache.put(1, 10, &evicted);
    cache.put(2, 20, &evicted);
    EXPECT_EQ(evicted, -1); // nothing dropped yet
    cache.get(1);
    cache.put(3, 30, &evicted);
    EXPECT_EQ(evicted, 20); // the least recently used one
    cache.put(3, 33, &evicted); // a replacement drops nothing
    EXPECT_EQ(evicted, 20);
    EXPECT_FALSE(cache.exists(2));
}

TEST(WriteStreamCallbackTest, AClosedHandleRefusesBytes) {
    CURL* curl = curl_easy_init();
    HTTPDownloadHandle handle(0, curl);
    char bytes[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(WriteStreamCallback(bytes, 1, 4, &handle), 4u);
    EXPECT_EQ(handle.stream.in_avail(), 4);
    handle.closed = true;
    EXPECT_EQ(WriteStreamCallback(bytes, 1, 4, &handle), 0u);
    EXPECT_EQ(StreamAbortCallback(&handle, 0, 0, 0, 0), 1);
    curl_easy_cleanup(curl);
}

// The first body bytes carry the reply's status: a reader waiting for it
// (before it waits for a block) is woken then, not at its next look.
TEST(WriteStreamCallbackTest, TheReplysStatusWakesAWaitingReader) {
    FakeHttpServer server;
    server.put_object("/s", pattern(200'000, 4));
    CURL* curl = curl_easy_init();
    HTTPDownloadHandle handle(0, curl);
    struct Seen {
        HTTPDownloadHandle* handle;
        std::vector<std::pair<int, bool>> calls; // the status after each call, and whether it was news
    } seen{&handle, {}};
    const auto write = +[](char* data, size_t size, size_t count, void* target) -> size_t {
        auto* s = static_cast<Seen*>(target);
        const uint64_t before = s->handle->activity();
        const size_t n = WriteStreamCallback(data, size, count, s->handle);
        s->calls.emplace_back(s->handle->status.load(), s->handle->activity() != before);
        return n;
    };
    const std::string url = server.url("/s");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 16'384L);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    ASSERT_GE(seen.calls.size(), 2u);
    EXPECT_EQ(seen.calls[0], std::make_pair(200, true));
    // Later pieces with the same status are no news to a reader that does
    // not wait for bytes.
    EXPECT_EQ(seen.calls[1], std::make_pair(200, false));
    EXPECT_EQ(handle.stream.in_avail(), 200'000);
    curl_easy_cleanup(curl);
}

// The framing of a 206 reply against the range asked for: a reply that
// contradicts itself or the request is refused, whatever its bytes.
TEST(RangeReplyProblemTest, APartialReplyMustFrameTheRangeAskedFor) {
    struct Case {
        const char* name;
        std::optional<std::string> range;
        std::optional<std::string> length;
        int64_t first;
        int64_t last;
        const char* problem;  // a piece of the message, "" when none
    };
    const std::vector<Case> cases = {
        {"the range asked for", "bytes 100-199/1000", "100", 100, 199, ""},
        {"to the end, asked open", "bytes 100-999/1000", "900", 100, -1, ""},
        {"shorter at the object's end", "bytes 900-999/1000", "100", 900, 1999, ""},
        {"size unknown", "bytes 0-9/*", "10", 0, 9, ""},
        {"no Content-Length", "bytes 0-9/10", std::nullopt, 0, 9, ""},
        {"no Content-Range", std::nullopt, "100", 100, 199, "without a Content-Range"},
        {"unreadable", "bytes */1000", "0", 0, -1, "unreadable"},
        {"backwards", "bytes 20-10/1000", "0", 20, -1, "unreadable"},
        {"starts elsewhere", "bytes 0-999/1000", "1000", 100, -1, "where bytes 100- were asked for"},
        {"starts later", "bytes 200-299/1000", "100", 100, 299, "where bytes 100-299 were asked for"},
        {"ends past the range asked", "bytes 100-299/1000", "200", 100, 199, "were asked for"},
        {"passes the object's size", "bytes 100-1099/1000", "1000", 100, -1, "passes the object's size"},
        {"promises a byte more", "bytes 100-199/1000", "101", 100, 199, "Content-Length (101)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = range_reply_problem(c.range, c.length, c.first, c.last);
        if (std::string(c.problem).empty()) EXPECT_EQ(problem, "");
        else EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}
