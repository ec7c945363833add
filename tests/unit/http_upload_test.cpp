// Tests of upload streaming: how the read callback frames a body (leading and
// trailing texts, byte limit, a file still being written, cancel), seek
// refusal, real uploads through the transport to the loopback fake server,
// and progress reports to the client port at most once per second.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "connections/cache_fd.h"
#include "connections/client_port.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "core/thread_pool.h"
#include "fakes/fake_http_server.h"
#include "platform/dispatch/dispatch.h"
#include "platform/xattr/xattr.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

using orbisk_test::FakeHttpServer;
using orbisk_test::PlainHTTPConnection;

namespace {

// Runs the read, seek and progress callbacks directly, and whole uploads through
// PlainHTTPConnection, and checks the exact bytes, positions and messages that come out. A typical
// test writes a temporary cache file through the fixture, puts its CacheFD into an
// HTTPUploadHandle with optional leading text, trailing text or byte limit, and then pulls the
// body. Handles hold the address of the fixture's cancel flag, so setting that one flag stops a
// transfer. Progress reports arrive on another thread, so the tests wait for them before they read
// the recording port. The bytes made here are the same on each run, so expected bodies can be
// compared by plain substrings.
std::string numbered(size_t n) {
    std::string bytes(n, '\0');
    // Because 7 and 26 share no factor, each block of 26 bytes holds every letter once, and i / 26
    // shifts the next block by one letter: byte 0 is 'a', byte 1 is 'h', byte 26 is 'b'. The
    // pattern repeats only after 676 bytes, so a part read from offset 0 instead of 1000 shows up
    // as a mismatch.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

// Stops the global queues' workers (progress reports run there) at the end
// of a scope, before a virtual clock they read goes away.
struct StopGlobalQueues {
    // Locals are destroyed in reverse order, so a test declares this after the clock and its
    // ScopedClock. Declared before them, it would stop the workers only after the clock was gone.
    ~StopGlobalQueues() { orbisk::dispatch::shutdown_global_queues(); }
};

// Keeps each message instead of delivering it. Reports come from a queue worker while the test
// thread reads, so both sides take the mutex.
class RecordingPort : public ClientPort {
public:
    int send(int32_t message_id, const std::string& data, std::chrono::milliseconds send_timeout) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.emplace_back(message_id, data, send_timeout);
        return 0;
    }
    // Returns a copy made under the lock, so the caller can index it while further reports arrive.
    std::vector<std::tuple<int32_t, std::string, std::chrono::milliseconds>> messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

private:
    std::mutex mutex;
    std::vector<std::tuple<int32_t, std::string, std::chrono::milliseconds>> sent;
};

class HttpUploadTest : public ::testing::Test {
protected:
    void SetUp() override { kvlog::configure_logging(); }
    void TearDown() override {
        // The test body's handles and CacheFD locals are gone by the time this runs, so no
        // descriptor is closed under a transfer that still reads it.
        for (int fd : fds) ::close(fd);
    }

    // A cache file with these bytes, opened for reading, its size recorded.
    std::shared_ptr<CacheFD> cache_file(const std::string& bytes, const std::string& name = "cache") {
        // The name must differ between files used together in one test: O_TRUNC would empty the
        // earlier file if the same name came again.
        const std::string path = dir.str() + "/" + name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        fds.push_back(fd);
        auto file = std::make_shared<CacheFD>();
        file->set_fd(static_cast<unsigned long long>(fd));
        file->set_cache_file(path);
        file->set_size(bytes.size());
        return file;
    }

    // Pulls the whole body as libcurl would, `ask` bytes per call.
    static std::string pull(HTTPUploadHandle& handle, size_t ask, std::vector<size_t>* pieces = nullptr) {
        // Bytes are collected until the callback returns 0 (end of body) or the abort code. A
        // cancelled pull therefore returns what came before the cancel, with no other sign of it.
        // If given, `pieces` receives the length of each call, which shows where the callback
        // split the body.
        std::string body;
        std::vector<char> buffer(ask);
        // The bound turns a callback that never ends its body into a failed comparison instead of
        // a hanging test.
        for (int calls = 0; calls < 100'000; ++calls) {
            const size_t n = ReadStreamCallback(buffer.data(), 1, ask, &handle);
            // The abort code is a marker and not a length, so it has to be caught before the
            // append, which would otherwise read far beyond the buffer.
            if (n == 0 || n == CURL_READFUNC_ABORT) break;
            if (pieces) pieces->push_back(n);
            body.append(buffer.data(), n);
        }
        return body;
    }

    orbisk_test::TempDir dir;
    std::vector<int> fds;
    // Handles keep a pointer to this flag. Each test gets a new fixture object, so it starts out
    // false every time.
    bool cancel = false;
};

} // namespace

TEST_F(HttpUploadTest, LeadingTextGoesAloneBeforeTheFile) {
    HTTPUploadHandle handle("/f", &cancel);
    handle.preamble = std::string(100, 'P');
    handle.cache_fd = cache_file("FILE");
    std::vector<size_t> pieces;
    EXPECT_EQ(pull(handle, 64, &pieces), std::string(100, 'P') + "FILE");
    // The second call returns only the 36 bytes left of the leading text, although 28 more would
    // fit in the buffer. The file's bytes start with a call of their own.
    EXPECT_EQ(pieces, (std::vector<size_t>{64, 36, 4}));
}

TEST_F(HttpUploadTest, TextsOnlyWithoutAFile) {
    HTTPUploadHandle handle("/f", &cancel);
    handle.preamble = "--head--";
    handle.trailer = "--tail--";
    // Each text has 8 bytes and a call asks for 5, so the callback has to resume in the middle of
    // both texts.
    EXPECT_EQ(pull(handle, 5), "--head----tail--");
}

TEST_F(HttpUploadTest, ByteLimitSendsOnePart) {
    const std::string data = numbered(5000);
    HTTPUploadHandle handle("/f", &cancel);
    handle.cache_fd = cache_file(data);
    // The limit counts file bytes only. With 300 bytes per call the fourth read must be cut to
    // 100, and the trailing text still follows although the limit is used up.
    handle.byte_limit = 1000;
    handle.trailer = "END";
    EXPECT_EQ(pull(handle, 300), data.substr(0, 1000) + "END");
    EXPECT_EQ(handle.bytes_sent, 1000u);
    // The position and the uploading mark live in the CacheFD, not in the handle, so they outlast
    // this part and tell the next handle where to begin.
    EXPECT_EQ(handle.cache_fd->upload_position(), 1000u);
    EXPECT_EQ(handle.cache_fd->is_uploading(), 1);

    // The next part continues at the upload position.
    HTTPUploadHandle next("/f", &cancel);
    next.cache_fd = handle.cache_fd;
    next.byte_limit = 1000;
    // Asking for 4096 bytes makes the limit, not the buffer, end the part. The new handle counts
    // its own 1000 bytes from position 1000, so it yields bytes 1000 to 1999.
    EXPECT_EQ(pull(next, 4096), data.substr(1000, 1000));
}

TEST_F(HttpUploadTest, FollowsAFileStillBeingWritten) {
    orbisk_test::FastClock fast(10);
    orbisk::ScopedClock scoped(fast);
    HTTPUploadHandle handle("/f", &cancel);
    handle.cache_fd = cache_file("start:");
    // From here on, reaching the end of the stored bytes no longer means the end of the body; the
    // callback has to wait until the writer reports that it is done.
    handle.cache_fd->initiate_streaming();
    handle.trailer = ":end";
    // The lambda holds its own shared_ptr, so the CacheFD lives as long as the writer thread needs
    // it.
    std::thread writer([file = handle.cache_fd] {
        for (int batch = 0; batch < 5; ++batch) {
            // This is a real pause, which gives the reader time to catch up with the file and wait
            // between batches.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string bytes = "batch" + std::to_string(batch) + ";";
            file->streambuffer_putn(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
        }
        // Must come after the last batch: a reader that saw the mark earlier could send the
        // trailing text before all bytes were in the file.
        file->set_donewriting(1);
    });
    const std::string body = pull(handle, 4096);
    writer.join();
    EXPECT_EQ(body, "start:batch0;batch1;batch2;batch3;batch4;:end");
    // Only file bytes move the position: 6 for "start:" plus 5 batches of 7 make 41, without the 4
    // bytes of ":end".
    EXPECT_EQ(handle.cache_fd->upload_position(), std::string("start:batch0;batch1;batch2;batch3;batch4;").size());
}

TEST_F(HttpUploadTest, CancelAbortsBeforeTouchingTheFile) {
    HTTPUploadHandle handle("/f", &cancel);
    handle.cache_fd = cache_file("data");
    cancel = true;
    char buffer[16];
    EXPECT_EQ(ReadStreamCallback(buffer, 1, sizeof buffer, &handle), static_cast<size_t>(CURL_READFUNC_ABORT));
    // An unchanged position shows that the flag is looked at before a read, so an aborted call
    // consumes nothing.
    EXPECT_EQ(handle.cache_fd->upload_position(), 0u);
}

TEST_F(HttpUploadTest, CancelWhileWaitingForTheWriter) {
    orbisk_test::FastClock fast(10);
    orbisk::ScopedClock scoped(fast);
    HTTPUploadHandle handle("/f", &cancel);
    handle.cache_fd = cache_file("x");
    handle.cache_fd->initiate_streaming();
    char buffer[16];
    // The call hands over the single byte there is instead of waiting until all 16 can be filled.
    EXPECT_EQ(ReadStreamCallback(buffer, 1, sizeof buffer, &handle), 1u);
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        cancel = true;
    });
    // Nothing is left to read and no writer will ever finish the file, so only the cancel flag can
    // end this call.
    EXPECT_EQ(ReadStreamCallback(buffer, 1, sizeof buffer, &handle), static_cast<size_t>(CURL_READFUNC_ABORT));
    canceller.join();
}

TEST_F(HttpUploadTest, SeekingIsRefused) {
    HTTPUploadHandle handle("/f", &cancel);
    for (int origin : {SEEK_SET, SEEK_CUR, SEEK_END}) {
        // Even offset 0 is refused, from every origin. CANTSEEK tells libcurl that the position
        // did not change, without failing the transfer by itself.
        EXPECT_EQ(ReadStreamSeekCallback(&handle, 0, origin), CURL_SEEKFUNC_CANTSEEK);
    }
}

TEST_F(HttpUploadTest, RealUploadsThroughTheTransport) {
    FakeHttpServer server;
    PlainHTTPConnection connection(server.url());
    // Three million bytes do not fit into one libcurl upload buffer, so the body has to be put
    // together from many callback calls.
    const std::string data = numbered(3'000'000);

    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "sized");
        HTTPUploadHandle handle("/obj", &cancel);
        handle.cache_fd = cache_file(data, chunked ? "c1" : "c2");
        handle.preamble = "<<";
        handle.trailer = ">>";
        HTTPConnectionRequest request(server.url("/obj"));
        request.method = "PUT";
        request.content_type = "application/octet-stream";
        // -1 stands for an unknown length and selects chunked encoding. A known length must cover
        // the whole body, so the 2 + 2 bytes of the surrounding texts are added: 3,000,004.
        request.content_length = chunked ? -1 : static_cast<int64_t>(data.size() + 4);
        request.upload = &handle;
        const HTTPConnectionResponse response = connection._perform(request, 1, 0);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.success, 1);
        EXPECT_EQ(server.object("/obj"), "<<" + data + ">>");
        // The uploader clears the mark when done; until then the position stays.
        EXPECT_EQ(handle.cache_fd->upload_position(), data.size());
    }

    // A file that is not marked as uploading starts again at 0 after a transfer.
    HTTPUploadHandle texts("/t", &cancel);
    texts.cache_fd = cache_file("", "empty");
    // The leftover position is not 0 on purpose; otherwise the reset checked below could not be
    // seen.
    texts.cache_fd->set_upload_position(77);
    texts.preamble = "only text";
    HTTPConnectionRequest request(server.url("/t"));
    request.method = "PUT";
    request.content_length = 9;
    request.upload = &texts;
    connection._perform(request, 1, 0);
    EXPECT_EQ(server.object("/t"), "only text");
    EXPECT_EQ(texts.cache_fd->upload_position(), 0u);

    // A cancelled upload fails as a transport failure.
    cancel = true;
    HTTPUploadHandle cancelled("/x", &cancel);
    cancelled.cache_fd = cache_file(data, "c3");
    HTTPConnectionRequest cancelled_request(server.url("/x"));
    cancelled_request.method = "PUT";
    cancelled_request.upload = &cancelled;
    cancelled_request.content_length = static_cast<int64_t>(data.size());
    const HTTPConnectionResponse refused = connection._perform(cancelled_request, 1, 0);
    // 600 lies outside the range of HTTP status codes, so it cannot be mistaken for an answer of
    // the server.
    EXPECT_EQ(refused.status, 600);
    EXPECT_EQ(refused.success, 0);
    EXPECT_FALSE(server.has_object("/x"));
}

TEST_F(HttpUploadTest, ProgressIsReportedOncePerSecondWithTheRequestsMessageId) {
    // This clock moves only when the test advances it, so the edge of the one-second interval can
    // be hit exactly.
    orbisk::VirtualClock virtual_clock;
    orbisk::ScopedClock scoped(virtual_clock);
    StopGlobalQueues reports_done; // its workers read the clock: they stop before it goes
    // No request is made on this connection; it only gives the callback a client port.
    PlainHTTPConnection connection("http://127.0.0.1:9");
    auto port = std::make_shared<RecordingPort>();
    connection.setClientPort(port);

    auto file = cache_file(numbered(2048));
    // The report's message id is read from this attribute of the cache file: the text "42" arrives
    // as the number 42. The call returns a negative errno, which lets a file system without user
    // attributes skip the test instead of failing it.
    const int set = orbisk::xattr::set(file->cache_file(), "com.quorvane.completionid", "42");
    if (set == -ENOTSUP || set == -EPERM) GTEST_SKIP() << "the temporary folder's file system has no user attributes";
    ASSERT_EQ(set, 0);

    HTTPUploadHandle handle("/f", &cancel);
    handle.connection = &connection;
    handle.cache_fd = file;
    file->set_upload_position(512);
    EXPECT_EQ(ProgressCallback(&handle, 0, 0, 2048, 512), 0);
    EXPECT_EQ(ProgressCallback(&handle, 0, 0, 2048, 600), 0); // same second: no report
    virtual_clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(ProgressCallback(&handle, 0, 0, 2048, 600), 0); // still the same second
    // The report is sent by a queue worker, so it has to finish before the messages are counted.
    handle.wait_for_progress_reports();
    ASSERT_EQ(port->messages().size(), 1u);
    EXPECT_EQ(std::get<0>(port->messages()[0]), 42);
    // 512 of 2048 bytes are 25 percent.
    EXPECT_EQ(std::get<1>(port->messages()[0]), "{\"status\": \"progress\", \"progressPercentage\" : 25}");
    EXPECT_EQ(std::get<2>(port->messages()[0]), std::chrono::milliseconds(1000));

    // 999 ms and this 1 ms make exactly one second since the first report, which is when the next
    // one is due.
    virtual_clock.advance(std::chrono::milliseconds(1));
    file->set_upload_position(2048);
    ProgressCallback(&handle, 0, 0, 2048, 2048);
    handle.wait_for_progress_reports();
    ASSERT_EQ(port->messages().size(), 2u);
    EXPECT_EQ(std::get<1>(port->messages()[1]), "{\"status\": \"progress\", \"progressPercentage\" : 100}");
}

TEST_F(HttpUploadTest, ProgressOfAnEmptyFileIsCompleteAndAMissingIdIsZero) {
    orbisk::VirtualClock virtual_clock;
    orbisk::ScopedClock scoped(virtual_clock);
    StopGlobalQueues reports_done; // its workers read the clock: they stop before it goes
    PlainHTTPConnection connection("http://127.0.0.1:9");
    auto port = std::make_shared<RecordingPort>();
    connection.setClientPort(port);
    HTTPUploadHandle handle("/empty", &cancel);
    handle.connection = &connection;
    handle.cache_fd = cache_file("");
    // With a size of 0 there is nothing to divide by; such a file counts as 100 percent. It was
    // never given the id attribute, hence message id 0.
    ProgressCallback(&handle, 0, 0, 0, 0);
    handle.wait_for_progress_reports();
    ASSERT_EQ(port->messages().size(), 1u);
    EXPECT_EQ(std::get<0>(port->messages()[0]), 0);
    EXPECT_EQ(std::get<1>(port->messages()[0]), "{\"status\": \"progress\", \"progressPercentage\" : 100}");

    // Without a client port nothing is sent and the transfer goes on.
    HTTPUploadHandle portless("/p", &cancel);
    portless.cache_fd = handle.cache_fd;
    // A full second passes first, so the missing report can only come from the missing connection
    // and not from the rate limit.
    virtual_clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(ProgressCallback(&portless, 0, 0, 0, 0), 0);
    portless.wait_for_progress_reports();
    EXPECT_EQ(port->messages().size(), 1u);
}

TEST_F(HttpUploadTest, ProgressIsSentWhileEveryTransferWorkerIsBusy) {
    // Streamed downloads occupy the transfer pool; a report must not wait
    // for one of its workers (nor take one from them).
    PlainHTTPConnection connection("http://127.0.0.1:9");
    auto port = std::make_shared<RecordingPort>();
    connection.setClientPort(port);
    HTTPUploadHandle handle("/busy", &cancel);
    handle.connection = &connection;
    handle.cache_fd = cache_file(numbered(100));

    // One blocked task per worker: whatever else the pool is doing, none of
    // its workers is free until they are released.
    struct Blocker {
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        std::vector<std::future<void>> tasks;
        // Frees the workers and waits for their tasks before the members go away, since the tasks
        // use the mutex, the condition and the flag by reference. It also runs when the wait in
        // the test timed out, so the pool is usable again afterwards.
        ~Blocker() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                release = true;
            }
            changed.notify_all();
            for (auto& task : tasks) task.wait();
        }
    };
    bool sent = false;
    {
        Blocker blocker;
        ThreadPool& pool = process_pool();
        for (size_t i = 0; i < pool.size(); ++i) {
            blocker.tasks.push_back(pool.enqueue([&blocker] {
                std::unique_lock<std::mutex> lock(blocker.mutex);
                blocker.changed.wait(lock, [&] { return blocker.release; });
            }));
        }
        ProgressCallback(&handle, 0, 0, 100, 0);
        // The result is taken while the workers are still blocked and checked after their release,
        // so a late report cannot count as a success.
        sent = orbisk_test::wait_until([&] { return port->messages().size() == 1; }, 5000ms);
    }
    EXPECT_TRUE(sent) << "the report waited for a transfer worker";
    // Even a late report can finish now that the workers are free; waiting for it keeps the handle
    // alive until then.
    handle.wait_for_progress_reports();
}

// xattr_at_path gives the value's full text, so "17 trailing" is not cut down to its number, and a
// missing attribute reads as empty. Values up to 4096 bytes come back whole; one byte more reads
// as empty.
TEST_F(HttpUploadTest, AttributeReads) {
    auto file = cache_file("x");
    const std::string path = file->cache_file();
    EXPECT_EQ(xattr_at_path(path.c_str(), "com.quorvane.completionid"), "");
    const int set = orbisk::xattr::set(path, "com.quorvane.completionid", "17 trailing");
    if (set == -ENOTSUP || set == -EPERM) GTEST_SKIP() << "the temporary folder's file system has no user attributes";
    EXPECT_EQ(xattr_at_path(path.c_str(), "com.quorvane.completionid"), "17 trailing");
    // Some file systems refuse values this large, so each size is checked only if it could be
    // stored.
    if (orbisk::xattr::set(path, "com.quorvane.long", std::string(4097, 'v')) == 0) {
        EXPECT_EQ(xattr_at_path(path.c_str(), "com.quorvane.long"), "");
    }
    if (orbisk::xattr::set(path, "com.quorvane.full", std::string(4096, 'v')) == 0) {
        EXPECT_EQ(xattr_at_path(path.c_str(), "com.quorvane.full"), std::string(4096, 'v'));
    }
}
