// Streamed downloads of objects that hold fewer bytes than the caller
// believes: the object shrank since it was listed, the server stops short of
// its Content-Length, answers 416 to a range beyond the end, or ignores the
// range. Every read must come back promptly with the bytes that exist and the
// short count or an error, never wait for bytes that will not come.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connections/http_connection.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "core/logging.h"

using orbisk_test::FakeHttpServer;
using orbisk_test::FakeReply;
using orbisk_test::PlainHTTPConnection;

namespace {

constexpr int64_t kBlock = 1'048'576;
constexpr off_t kPiece = 640'000;
// A read that takes longer than this waits for bytes that will never come.
// The slowest answer below is a one-second pause after an error status.
constexpr std::chrono::seconds kPrompt{8};

struct ReadResult {
    ConnectionResultErrorCode code = kResultSuccess;
    int length = -1;
    std::string bytes;
    bool prompt = true;
};

// Runs under the system clock (the reader and the transfer wake each other)
// and under a test clock (the reader polls).
class HttpDownloadShortTest : public ::testing::TestWithParam<bool> {
protected:
    HttpDownloadShortTest() {
        kvlog::configure_logging();
        // The first login pauses before it resolves the drive's root; it runs
        // here in virtual time so that every read below starts logged in.
        orbisk::VirtualClock login_clock;
        orbisk::set_clock(&login_clock);
        connection.ensure_authorization();
        orbisk::set_clock(GetParam() ? nullptr : &fast);
    }
    ~HttpDownloadShortTest() override {
        kvfs_online = 1;
        server.release_stalls();
        EXPECT_TRUE(connection.end_transfers());
        orbisk::set_clock(nullptr);
    }

    // One download call on its own thread. A call that is still running after
    // kPrompt fails the test; the server's stalls are then released and the
    // path closed so that the call can end.
    ReadResult read(const std::string& path, off_t offset, off_t size, off_t file_size) {
        ReadResult r;
        std::string buffer(static_cast<size_t>(size), '\0');
        std::atomic<bool> finished{false};
        ConnectionResult result;
        std::thread runner([&] {
            result = connection.download(path, "", buffer.data(), offset, size, file_size, &r.length);
            finished = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + kPrompt;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!finished) {
            r.prompt = false;
            ADD_FAILURE() << "download(" << path << ", " << offset << ", " << size << ", " << file_size
                          << ") still waiting after " << kPrompt.count() << " s";
            kvfs_online = 0; // lets a reader that waits for a block give up
            server.release_stalls();
            connection.close(path);
        }
        runner.join();
        kvfs_online = 1;
        r.code = result.error_code();
        buffer.resize(static_cast<size_t>(std::clamp(r.length, 0, static_cast<int>(size))));
        r.bytes = buffer;
        return r;
    }

    // Reads like the item fetch: pieces of 640,000 bytes from 0 up to the size
    // the caller believes, stopping at the first failure or at a short count.
    ReadResult read_all(const std::string& path, off_t file_size) {
        ReadResult all;
        all.length = 0;
        for (off_t offset = 0; offset < file_size; offset += kPiece) {
            const off_t size = std::min(kPiece, file_size - offset);
            ReadResult piece = read(path, offset, size, file_size);
            all.bytes += piece.bytes;
            all.length += std::max(piece.length, 0);
            all.prompt = all.prompt && piece.prompt;
            if (piece.code != kResultSuccess || piece.length < size) {
                all.code = piece.code;
                break;
            }
        }
        return all;
    }

    // Real time: the reply waits of the reader must be met by a real server.
    orbisk_test::FastClock fast{1}; // real time: the reader's waits must be met by a real server
    FakeHttpServer server;
    PlainHTTPConnection connection{server.url()};
};

// Compares byte strings without printing them: they run to megabytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were wanted; the first difference is at " << at;
}

// A read that reaches past the bytes that exist fails (code 0) and hands
// over exactly the bytes that exist from its offset on; a read that gets no
// byte may leave the count unwritten.
void expect_short(const ReadResult& r, const std::string& data, int64_t offset, int64_t size) {
    const int64_t exists = std::clamp<int64_t>(static_cast<int64_t>(data.size()) - offset, 0, size);
    EXPECT_EQ(r.code, kResultGenericError);
    if (exists == 0 && r.length == -1) return;
    EXPECT_EQ(r.length, exists);
    if (exists > 0) {
        EXPECT_TRUE(same_bytes(r.bytes, data.substr(static_cast<size_t>(offset), static_cast<size_t>(exists))));
    }
}

} // namespace

// The object holds `real` bytes; the caller believes `believed`. Each case
// reads one piece on a fresh path: there is no transfer of the path yet.
TEST_P(HttpDownloadShortTest, AFirstReadAtOrPastTheRealEndComesBackWithWhatExists) {
    struct Case {
        const char* name;
        int64_t real;
        int64_t believed;
        off_t offset;
        off_t size;
    };
    const std::vector<Case> cases = {
        {"crosses the end inside the first block", 700'000, 3'000'000, 640'000, kPiece},
        {"crosses the end inside a later block", 1'500'000, 3'000'000, 1'400'000, kPiece},
        {"crosses the end and the block boundary", 1'100'000, 3'000'000, 1'000'000, kPiece},
        {"starts at the end, same block", 1'500'000, 3'000'000, 1'500'000, kPiece},
        {"starts past the end, same block", 1'500'000, 3'000'000, 1'600'000, kPiece},
        {"starts in a block past the end", 1'500'000, 3'000'000, 2 * kBlock + 10, kPiece},
        {"starts at an end on a block boundary", 2 * kBlock, 3'000'000, 2 * kBlock, kPiece},
        {"an empty object", 0, 1'000'000, 0, kPiece},
        {"an empty object, later block", 0, 3'000'000, 2 * kBlock, kPiece},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/shrunk" + std::to_string(n);
        const std::string data = orbisk_test::pattern_bytes(static_cast<size_t>(c.real), static_cast<unsigned>(100 + n++));
        server.put_object(path, data);
        const ReadResult r = read(path, c.offset, c.size, c.believed);
        ASSERT_TRUE(r.prompt);
        expect_short(r, data, c.offset, c.size);
        EXPECT_FALSE(connection.has_download_handle(path));
    }
}

// The fetch's sequential reads through an object that shrank: every byte that
// exists arrives, the read that reaches the real end reports the bytes it
// found and fails, and nothing waits. Reading again starts afresh.
TEST_P(HttpDownloadShortTest, SequentialReadsOfAShrunkObjectEndPromptly) {
    const std::vector<int64_t> reals = {1'500'000, 2 * kBlock, 2 * kBlock - 1, 2 * kBlock + 1, 640'000, 1'280'000, 1};
    int n = 0;
    for (int64_t real : reals) {
        SCOPED_TRACE(real);
        const std::string path = "/seq" + std::to_string(n);
        const std::string data = orbisk_test::pattern_bytes(static_cast<size_t>(real), static_cast<unsigned>(200 + n++));
        server.put_object(path, data);
        for (int round = 0; round < 2; ++round) {
            const ReadResult r = read_all(path, 3'000'000);
            ASSERT_TRUE(r.prompt);
            EXPECT_EQ(r.code, kResultGenericError);
            EXPECT_TRUE(same_bytes(r.bytes, data));
            EXPECT_FALSE(connection.has_download_handle(path));
        }
    }
}

// After reading part of the object, reads at and beyond its real end on the
// same path (the transfer has ended, its last block is cut) give up at once.
TEST_P(HttpDownloadShortTest, AReadPastTheEndAfterTheTransferEndedDoesNotWait) {
    const std::string data = orbisk_test::pattern_bytes(1'500'000, 300);
    server.put_object("/f", data);
    struct Case {
        off_t offset;
        off_t size;
    };
    for (const Case& c : std::vector<Case>{{1'490'000, 20'000}, {1'500'000, 10}, {1'600'000, 10}, {2 * kBlock, 10},
                                           {5'000'000, 10}}) {
        SCOPED_TRACE(c.offset);
        const ReadResult head = read("/f", 0, 1'000'000, 3'000'000);
        ASSERT_EQ(head.code, kResultSuccess);
        EXPECT_TRUE(same_bytes(head.bytes, data.substr(0, 1'000'000)));
        const ReadResult r = read("/f", c.offset, c.size, 3'000'000);
        ASSERT_TRUE(r.prompt);
        expect_short(r, data, c.offset, c.size);
        connection.close("/f");
    }
}

// The server promises the believed length and drops the connection early;
// `stop_after` counts the bytes of each reply (a reply to a Range starts at
// the range).
TEST_P(HttpDownloadShortTest, ABodyThatStopsShortFailsPromptly) {
    struct Case {
        const char* name;
        int64_t stop_after;
        off_t offset; // -1: sequential pieces from 0
    };
    const std::vector<Case> cases = {
        {"in the first block, read at 0", 500'000, 0},
        {"in the first block, read across the stop", 500'000, 400'000},
        {"in a later block, read in it", 300'000, 2 * kBlock},
        {"in a later block, read sequentially", 2'500'000, -1},
        {"on a block boundary, read sequentially", 2 * kBlock, -1},
        {"before any byte", 0, 0},
        {"before any byte of a later block", 0, 2 * kBlock},
    };
    const std::string data = orbisk_test::pattern_bytes(3'000'000, 400);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/cut" + std::to_string(n++);
        FakeReply cut;
        cut.body = data;
        cut.stop_after = c.stop_after;
        server.script("GET", path, cut, -1);
        const ReadResult r = c.offset < 0 ? read_all(path, 3'000'000) : read(path, c.offset, kPiece, 3'000'000);
        ASSERT_TRUE(r.prompt);
        EXPECT_EQ(r.code, kResultGenericError);
        const size_t from = c.offset < 0 ? 0 : static_cast<size_t>(c.offset);
        EXPECT_TRUE(same_bytes(r.bytes, data.substr(from, r.bytes.size())));
        EXPECT_FALSE(connection.has_download_handle(path));
    }
}

// A server that answers 416 to a range that starts at or past the end.
TEST_P(HttpDownloadShortTest, ARangeBeyondTheEndAnswered416FailsPromptly) {
    server.put_object("/f", orbisk_test::pattern_bytes(1'000'000, 500));
    server.script("GET", "/f", FakeReply::with_status(416, "range not satisfiable"), -1);
    const ReadResult r = read("/f", 2 * kBlock, kPiece, 3'000'000);
    ASSERT_TRUE(r.prompt);
    EXPECT_EQ(r.code, kResultGenericError);
    EXPECT_LE(r.length, 0);
    EXPECT_FALSE(connection.has_download_handle("/f"));
    ASSERT_GE(server.request_count(), 1u);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=2097152-");
}

// A server without range support answers a Range with 200 and the whole body
// from its first byte. The bytes the caller gets must be the ones at its
// offset, never the object's first bytes in their place.
TEST_P(HttpDownloadShortTest, AWholeBodyAnsweringARangeIsNotTakenForTheRange) {
    const std::string data = orbisk_test::pattern_bytes(3'000'000, 600);
    FakeReply whole;
    whole.body = data;
    whole.ignore_range = true;
    server.script("GET", "/f", whole, -1);
    struct Case {
        off_t offset;
        off_t size;
        int64_t believed;
    };
    for (const Case& c : std::vector<Case>{{2 * kBlock + 5, 1000, 3'000'000},
                                           {kBlock, kPiece, 3'000'000},
                                           {2'999'000, 5000, 3'100'000},
                                           {3 * kBlock, 10, 4'000'000}}) {
        SCOPED_TRACE(c.offset);
        const ReadResult r = read("/f", c.offset, c.size, c.believed);
        ASSERT_TRUE(r.prompt);
        if (c.offset + c.size <= static_cast<off_t>(data.size())) {
            if (r.code == kResultSuccess) {
                EXPECT_TRUE(same_bytes(r.bytes, data.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.size))));
            } else {
                EXPECT_LE(r.length, 0); // refused, but nothing wrong handed over
            }
        } else {
            expect_short(r, data, c.offset, c.size);
        }
        connection.close("/f");
    }
    EXPECT_EQ(server.requests().front().header("Range").substr(0, 6), "bytes=");
}

// Transfers that have ended as the reader finds them: whatever the stream
// holds is all there will be.
TEST_P(HttpDownloadShortTest, AReaderOfAnEndedTransferTakesWhatIsThere) {
    struct Case {
        const char* name;
        int status;
        int error;
        std::string queued;
        int64_t expect_length; // -1: any count of no bytes
    };
    const std::vector<Case> cases = {
        {"ended with a few bytes", 200, 0, "0123456789", 10},
        {"ended with none", 200, 0, "", 0},
        {"ended without a reply status", 0, 0, "", -1},
        {"failed", 600, 2, "0123", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = std::make_shared<HTTPDownloadHandle>(0, nullptr);
        handle->error = c.error;
        handle->status = c.status;
        if (!c.queued.empty()) handle->stream.sputn(c.queued.data(), c.queued.size());
        handle->done = 1;
        {
            std::lock_guard<std::mutex> lock(connection.download_handles_mutex);
            connection.download_handles["/ended"] = handle;
        }
        const auto started = std::chrono::steady_clock::now();
        const ReadResult r = read("/ended", 0, 100, 1000);
        ASSERT_TRUE(r.prompt);
        EXPECT_EQ(r.code, kResultGenericError);
        if (c.expect_length >= 0) {
            EXPECT_EQ(r.length, c.expect_length);
            EXPECT_TRUE(same_bytes(r.bytes, c.queued));
        } else {
            EXPECT_LE(r.length, 0);
        }
        // No wait for a status or for bytes; an error status costs its pause.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(c.status > 350 ? 2500 : 500));
        EXPECT_FALSE(connection.has_download_handle("/ended"));
        EXPECT_EQ(server.request_count(), 0u);
    }
}

// While the connection backs off (after a failed read), the pause precedes
// each new request only: a read that waits for its blocks on the transfer it
// already has, and goes on to the next block, does not pause at every step.
TEST_P(HttpDownloadShortTest, WaitingOnARegisteredTransferDoesNotPayTheRatePause) {
    const std::string data = orbisk_test::pattern_bytes(2'500'000, 700);
    FakeReply drip;
    drip.body = data;
    drip.drip_bytes = 65'536;
    drip.drip_delay = std::chrono::milliseconds(3);
    server.script("GET", "/f", drip);
    connection.open("/f", "", 0);
    connection.back_off(2); // a four-second pause
    const auto started = std::chrono::steady_clock::now();
    const ReadResult r = read("/f", 0, 2'000'000, 2'500'000);
    ASSERT_TRUE(r.prompt);
    EXPECT_EQ(r.code, kResultSuccess);
    EXPECT_TRUE(same_bytes(r.bytes, data.substr(0, 2'000'000)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(server.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, HttpDownloadShortTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("SystemClock") : std::string("TestClock");
                         });

