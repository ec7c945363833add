// End to end through `kvfs --mount` on moto, with the fault proxy
// (tests/peers/fault-proxy) between the engine and the peer: an outage of
// the peer (connections refused, or requests never answered) is named in the
// drive's status while it lasts and what waited is stored once it is over;
// a malformed answer to a ranged or streamed read fails the reader at once
// and is named, and nothing of it stays in the cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_s3_drive.h"
#include "integration/fault_proxy.h"
#include "integration/mounted_engine.h"
#include "support/fs_exerciser.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::read_file;
using orbisk_test::wait_until;

const std::string kDrive = "faultdrive";
const std::string kName = "Fault Test";
const std::string kBucket = "faultbucket";
const std::string kAccess = "AKIDFAULTS";
const std::string kSecret = "secret-of-the-fault-drive";

class MountFaults : public ::testing::Test {
protected:
    static inline orbisk_test::Peer* moto = nullptr;
    static inline orbisk_test::FaultProxy* proxy = nullptr;
    static inline orbisk_test::TempDir* home = nullptr;
    static inline orbisk_test::MountedEngine* engine = nullptr;
    static inline std::string skip;
    static inline fs::path log;

    static void SetUpTestSuite() {
        skip = orbisk_test::fuse_unusable();
        if (!skip.empty()) return;
        moto = new orbisk_test::Peer("moto");
        if (!moto->available()) {
            skip = moto->skip_reason();
            return;
        }
        proxy = new orbisk_test::FaultProxy(*moto);
        if (!proxy->available()) {
            skip = proxy->skip_reason();
            return;
        }
        home = new orbisk_test::TempDir();
        orbisk_test::use_private_home(home->path());
        unsetenv("XDG_RUNTIME_DIR");
        const auto made = orbisk_test::plain_request("PUT", moto->setting("ENDPOINT") + "/" + kBucket);
        if (made.status != 200) {
            skip = "the bucket could not be made: " + std::to_string(made.status);
            return;
        }
        fs::create_directories(home->path() / "data" / "Orbisk");
        const nlohmann::json records = nlohmann::json::array({{{"name", kName},
                                                                {"id", kDrive},
                                                                {"type", "s3"},
                                                                {"host", proxy->endpoint()},
                                                                {"username", kAccess}}});
        std::ofstream(home->path() / "data" / "Orbisk" / "favorites.json") << records.dump();
        log = home->path() / "kvfs.log";
        engine = new orbisk_test::MountedEngine(home->path(), kDrive, kName, log.string());
        skip = engine->start(kSecret, engine->mount() / kBucket);
    }

    static void TearDownTestSuite() {
        delete engine;
        engine = nullptr;
        delete proxy;
        proxy = nullptr;
        delete moto;
        moto = nullptr;
        delete home;
        home = nullptr;
    }

    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_TRUE(set_mode("pass"));
    }
    void TearDown() override {
        if (skip.empty()) set_mode("pass");
    }

    static bool set_mode(const std::string& mode) { return proxy->set_mode(mode); }
    static fs::path in_bucket(const std::string& name) { return engine->mount() / kBucket / name; }
    static std::unique_ptr<S3Connection> s3(orbisk_test::MemoryKeychain& keychain) {
        return orbisk_test::make_s3_drive(keychain, moto->setting("ENDPOINT"), kAccess, kSecret);
    }
    static std::optional<std::string> on_peer(const std::string& key) {
        orbisk_test::MemoryKeychain keychain;
        return orbisk_test::fetch_object(*s3(keychain), kBucket, key);
    }
    static bool put_on_peer(const std::string& key, const std::string& bytes) {
        orbisk_test::MemoryKeychain keychain;
        return orbisk_test::put_object(*s3(keychain), kBucket, key, bytes);
    }
    // The engine's log from `from` on.
    static std::string log_since(size_t from) {
        const std::string text = read_file(log);
        return from < text.size() ? text.substr(from) : std::string();
    }
    // `kvfs --status` of the drive.
    static std::string status_command() {
        return orbisk_test::run_capturing({orbisk_test::program_path("kvfs"), "--status", kDrive}).out;
    }
    // The last status line of the drive in a piece of the log ("" for none).
    static std::string last_status(const std::string& text) {
        const std::string key = kDrive + ":KESTRUNE_STATUS:";
        const size_t at = text.rfind(key);
        if (at == std::string::npos) return "";
        const size_t end = text.find('\n', at);
        return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    }
};

// While the peer refuses connections, or takes requests and never answers,
// the status names the outage ("Cannot reach <server>: <reason>, trying again
// in <n> s") in the log's status lines and in `kvfs --status`; a fsync in
// a refused outage fails instead of hanging on; once the peer is back every
// file and folder made meanwhile is stored and the status is back to its
// usual lines.
TEST_F(MountFaults, AnOutageIsNamedWhileItLastsAndWhatWaitedIsStoredAfterIt) {
    struct Case {
        const char* mode;
        std::chrono::seconds named_within; // settle, plus the transport's limit for a silent peer
    };
    const Case cases[] = {{"refuse", 20s}, {"hang", 50s}};
    const std::string server = "Cannot reach " + proxy->endpoint() + ": ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string prefix = std::string("outage-") + c.mode;
        const size_t mark = read_file(log).size();
        ASSERT_TRUE(set_mode(c.mode));
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            std::ofstream(in_bucket(prefix + "-" + std::to_string(i) + ".txt")) << "bytes " << i;
        }
        fs::create_directories(in_bucket(prefix + "-folder"));
        std::ofstream(in_bucket(prefix + "-folder/inner.txt")) << "inner";
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string status = last_status(log_since(mark));
                return status.rfind(server, 0) == 0 && status.find(", trying again in ") != std::string::npos;
            },
            c.named_within))
            << "last status: " << last_status(log_since(mark));
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.named_within);
        // `kvfs --status` reads the file the engine writes once a second.
        EXPECT_TRUE(wait_until([&] { return status_command().find("Last failure: " + server) != std::string::npos; },
                               5s))
            << status_command();
        if (std::string(c.mode) == "refuse") {
            // A fsync while the peer refuses fails after a few attempts.
            const auto synced = std::chrono::steady_clock::now();
            const int fd = ::open(in_bucket(prefix + "-synced.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "synced", 6), 6);
            EXPECT_NE(::fsync(fd), 0);
            ::close(fd);
            EXPECT_LT(std::chrono::steady_clock::now() - synced, 30s);
        }

        ASSERT_TRUE(set_mode("pass"));
        EXPECT_TRUE(wait_until(
            [&] {
                for (int i = 0; i < 3; ++i) {
                    if (on_peer(prefix + "-" + std::to_string(i) + ".txt") != "bytes " + std::to_string(i))
                        return false;
                }
                return on_peer(prefix + "-folder/inner.txt") == "inner";
            },
            60s));
        if (std::string(c.mode) == "refuse") {
            EXPECT_TRUE(wait_until([&] { return on_peer(prefix + "-synced.txt") == "synced"; }, 60s));
        }
        // Back to the usual lines, up to "Up to date".
        EXPECT_TRUE(wait_until([&] { return last_status(log_since(mark)) == "Up to date"; }, 60s))
            << last_status(log_since(mark));
        EXPECT_TRUE(wait_until([&] { return status_command().find("Up to date") != std::string::npos; }, 10s))
            << status_command();
    }
}

// `kvfs --status` of a drive that has been up to date for a while (whose
// engine then no longer looks through its rows every second) names a new
// change at its next tick, twice over, and is up to date again once the
// change is stored.
TEST_F(MountFaults, AChangeOnAnIdleDriveShowsInItsStatusAtOnce) {
    const auto up_to_date = [] { return status_command().find("Up to date") != std::string::npos; };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(wait_until(up_to_date, 60s)) << status_command();
        std::this_thread::sleep_for(2s);  // a few quiet ticks
        // The store refuses for now: the change keeps waiting.
        ASSERT_TRUE(set_mode("refuse"));
        const std::string name = "idle-change-" + std::to_string(i) + ".txt";
        std::ofstream(in_bucket(name)) << "changed";
        EXPECT_TRUE(wait_until([&] { return status_command().find("waits for the store") != std::string::npos; },
                               3s))
            << status_command();
        ASSERT_TRUE(set_mode("pass"));
        EXPECT_TRUE(wait_until([&] { return on_peer(name) == "changed"; }, 60s));
    }
    EXPECT_TRUE(wait_until(up_to_date, 60s)) << status_command();
}

// A peer whose range answers promise one byte more than they carry (a 206
// whose Content-Length is not its Content-Range's length): each read fails
// with EIO at once, without asking again, the status names the malformed
// answer, and nothing of it is kept: once the peer answers well the files
// read whole.
TEST_F(MountFaults, AMalformedRangeAnswerFailsTheReadAtOnceAndIsNotKept) {
    constexpr int kFiles = 20;
    auto name = [](int i) { return "malformed-" + std::to_string(i) + ".txt"; };
    auto bytes = [](int i) { return "the bytes of file " + std::to_string(i) + "\n"; };
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(put_on_peer(name(i), bytes(i)));
    ASSERT_TRUE(wait_until([&] { return fs::exists(in_bucket(name(kFiles - 1))); }, 30s));
    const size_t mark = read_file(log).size();
    ASSERT_TRUE(set_mode("overlong"));
    const int before = proxy->count("overlong");
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(name(i));
        const int fd = ::open(in_bucket(name(i)).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char buffer[256];
        errno = 0;
        EXPECT_LT(::read(fd, buffer, sizeof buffer), 0);
        EXPECT_EQ(errno, EIO);
        ::close(fd);
    }
    // One answer per read at most, and no waiting between them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_LE(proxy->count("overlong") - before, kFiles * 2);
    EXPECT_TRUE(wait_until(
        [&] {
            return log_since(mark).find(":KESTRUNE_STATUS:Cannot read /" + kBucket + "/" + name(0) + " from " +
                                        proxy->endpoint() + ": its answer is malformed") !=
                   std::string::npos;
        },
        5s))
        << log_since(mark);

    ASSERT_TRUE(set_mode("pass"));
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(in_bucket(name(i))), bytes(i)) << name(i);
}

// A peer that answers a read from past an object's first byte with the
// whole object, framed as what it is (a 206 for bytes 0-<n-1> where bytes
// from 1 MiB on were asked for): the streamed read fails with EIO at once
// instead of putting those bytes in the wrong place, the status names the
// malformed answer, and once the peer answers well the file reads whole.
TEST_F(MountFaults, AStreamedReadAnsweredWithOtherBytesThanAskedFailsAtOnce) {
    const std::string name = "misplaced.bin";
    const std::string bytes = orbisk_test::pattern_bytes(3 * 1'048'576 + 1000, 77);
    ASSERT_TRUE(put_on_peer(name, bytes));
    ASSERT_TRUE(wait_until([&] { return fs::exists(in_bucket(name)); }, 30s));
    const size_t mark = read_file(log).size();
    ASSERT_TRUE(set_mode("misplaced"));
    const int before = proxy->count("misplaced");
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::open(in_bucket(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buffer[4096];
    errno = 0;
    EXPECT_LT(::pread(fd, buffer, sizeof buffer, 2 * 1'048'576), 0);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    // Not asked again and again: a transfer's retries would take longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_GE(proxy->count("misplaced") - before, 1);
    EXPECT_TRUE(wait_until(
        [&] {
            return log_since(mark).find(":KESTRUNE_STATUS:Cannot read /" + kBucket + "/" + name + " from " +
                                        proxy->endpoint() + ": its answer is malformed") != std::string::npos;
        },
        5s))
        << log_since(mark);

    ASSERT_TRUE(set_mode("pass"));
    EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(in_bucket(name))), "");
}

} // namespace
