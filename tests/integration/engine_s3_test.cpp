// The engine's C entry points against real S3 peers: on moto_server, the
// connection test of an S3 record (a record of another type fails) and of an
// unreachable server, and drives
// started, stopped and restarted in process through startup, shutdownDrive and
// restartDrive, each reporting to the registered callback; on Swift's S3 API,
// which checks Version 2 signatures strictly, the connection test with a good
// and a wrong secret.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fakes/fake_s3_drive.h"
#include "engine/kvfs_lib.h"
#include "core/logging.h"
#include "platform/keychain/keychain.h"
#include "engine/ruredevi.h"
#include "support/test_support.h"
#include "engine/support_paths.h"

using namespace orbisk_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::mutex seen_mutex;
std::condition_variable seen_changed;
std::vector<std::string> seen;

void collect(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.emplace_back(text, length);
    seen_changed.notify_all();
}

bool wait_for_message(const std::string& line, std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> lock(seen_mutex);
    return seen_changed.wait_for(lock, limit, [&] { return std::count(seen.begin(), seen.end(), line) > 0; });
}

int count_of(const std::string& line) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return static_cast<int>(std::count(seen.begin(), seen.end(), line));
}

std::string call_test_connection(const std::string& record, const std::string& secret) {
    char* text = test_connection(record.c_str(), secret.c_str());
    std::string out = text ? text : "<null>";
    kvfs_free_string(text);
    return out;
}

// A temporary home with its own support folder and an in-memory keychain.
class EngineHome : public ::testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("HOME", home_.str().c_str(), 1);
        setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
        orbisk::keychain::set_default_store(&keychain_);
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
        }
        setPromptCallback(&collect);
    }
    void TearDown() override {
        EXPECT_TRUE(kvfs_engines::wait_until_idle(30s));
        setPromptCallback(nullptr);
        orbisk::keychain::set_default_store(nullptr);
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    void write_connections(const nlohmann::json& records) {
        fs::create_directories(fs::path(orbisk::paths::connections_file()).parent_path());
        std::ofstream(orbisk::paths::connections_file()) << records.dump(2);
    }
    static bool wait_flag(const std::string& id, int value) {
        for (int i = 0; i < 3000; ++i) {
            if (kvfs_engines::stop_flag(id) == value) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempDir home_;
    orbisk::keychain::MemoryStore keychain_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class EngineOnMoto : public EngineHome {
protected:
    static void SetUpTestSuite() { peer = new Peer("moto"); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        EngineHome::SetUp();
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        endpoint = peer->setting("ENDPOINT");
        PlainReply made = plain_request("PUT", endpoint + "/engine-sample");
        ASSERT_TRUE(made.status == 200 || made.status == 409) << made.status << " " << made.body;
        plain_request("PUT", endpoint + "/engine-sample/hello.txt", "hello from the engine test");
    }
    nlohmann::json s3_record(const std::string& name, const std::string& id) {
        return {{"name", name}, {"id", id}, {"type", "s3"}, {"host", endpoint}, {"username", "AKIDENGINE"},
                {"enabled", "true"}};
    }
    static Peer* peer;
    std::string endpoint;
};
Peer* EngineOnMoto::peer = nullptr;

} // namespace

TEST_F(EngineOnMoto, ConnectionTestListsTheRootOfAnS3Record) {
    const nlohmann::json record = {{"host", endpoint},
                                   {"username", "AKIDENGINE"},
                                   {"type", "s3"},
                                   {"bucketStorageClasses", {{"engine-sample", "GLACIER"}}}};
    EXPECT_EQ(call_test_connection(record.dump(), "any-secret"), "success");
    // A record of another kind is tested with its own backend, which does
    // not speak to an S3 server.
    nlohmann::json dav = record;
    dav["type"] = "webdav";
    EXPECT_NE(call_test_connection(dav.dump(), "any-secret"), "success");
    // The test starts no engine and tells the application nothing.
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_TRUE(seen.empty());
}

TEST_F(EngineOnMoto, ConnectionTestOfAnUnreachableServerGivesTheErrorText) {
    const nlohmann::json record = {{"host", "http://127.0.0.1:1"}, {"username", "AKIDENGINE"}, {"type", "s3"}};
    const std::string result = call_test_connection(record.dump(), "x");
    EXPECT_EQ(result, "Couldn't connect to server");
}

TEST_F(EngineOnMoto, ADriveStartsConnectsStopsAndRestarts) {
    keychain_.add(endpoint, "AKIDENGINE", "secret-of-the-drive");
    write_connections(nlohmann::json::array({s3_record("Sample Drive", "drive-s3-1")}));
    std::string id = "drive-s3-1";
    const std::string connected = id + ":KESTRUNE_CONNECT_PROGRESS:drive_connected";

    startup(id.c_str());
    ASSERT_TRUE(wait_for_message(connected));
    EXPECT_EQ(kvfs_engines::stop_flag(id), 0);

    const auto before = std::chrono::steady_clock::now();
    shutdownDrive(id.data());
    ASSERT_TRUE(wait_flag(id, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);

    restartDrive(id.data()); // the old engine has finished: the new one starts at once
    for (int i = 0; i < 3000 && count_of(connected) < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count_of(connected), 2);
    restartDrive(id.data()); // the running engine stops first, then a new one connects
    for (int i = 0; i < 3000 && count_of(connected) < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count_of(connected), 3);
    shutdownDrive(id.data());
    ASSERT_TRUE(wait_flag(id, 2));

    // The drive's cache database lives in its private cache folder.
    EXPECT_TRUE(fs::exists(orbisk::paths::support_folder() + "/s3-drive-s3-1/kvfs_files.db"));
    // The secret never reached the messages.
    std::lock_guard<std::mutex> lock(seen_mutex);
    for (const std::string& line : seen) EXPECT_EQ(line.find("secret-of-the-drive"), std::string::npos) << line;
}

TEST_F(EngineOnMoto, AFailingDriveLeavesTheOtherDrivesRunning) {
    keychain_.add(endpoint, "AKIDENGINE", "s");
    nlohmann::json records = nlohmann::json::array();
    records.push_back(s3_record("Good", "good-1"));
    records.push_back({{"name", "Odd"}, {"id", "odd-1"}, {"type", "S3"}, {"username", "u"}});
    records.push_back({{"name", "Box"}, {"id", "box-1"}, {"type", "nosuchtype"}, {"username", "u"}});
    write_connections(records);
    startup("odd-1");
    startup("good-1");
    startup("box-1");
    ASSERT_TRUE(wait_for_message("good-1:KESTRUNE_CONNECT_PROGRESS:drive_connected"));
    ASSERT_TRUE(wait_for_message("odd-1:KESTRUNE_CONNECT_FAILURE:Unknown connection type \"S3\""));
    ASSERT_TRUE(wait_for_message("box-1:KESTRUNE_CONNECT_FAILURE:Unknown connection type \"nosuchtype\""));
    EXPECT_EQ(kvfs_engines::stop_flag("good-1"), 0); // still serving
    std::string good = "good-1";
    shutdownDrive(good.data());
    ASSERT_TRUE(wait_flag(good, 2));
}

namespace {

// An S3 peer that checks every signature strictly, Version 2 included: the S3
// API of a one-node Swift (tests/peers/swift). Requests to a loopback
// endpoint are signed with Version 2.
class EngineOnSigningSwift : public EngineHome {
protected:
    static void SetUpTestSuite() { peer = new Peer("swift"); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        EngineHome::SetUp();
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
    }
    static Peer* peer;
};
Peer* EngineOnSigningSwift::peer = nullptr;

} // namespace

TEST_F(EngineOnSigningSwift, GoodSecretSucceedsAndAWrongOneGivesTheServicesErrorText) {
    const std::string secret = peer->setting("SECRET");
    const nlohmann::json record = {{"host", peer->setting("ENDPOINT")}, {"username", peer->setting("ACCESS_KEY")},
                                   {"name", "n"}, {"type", "s3"}};
    const std::string wrong = call_test_connection(record.dump(), secret + "x");
    EXPECT_NE(wrong.find("SignatureDoesNotMatch"), std::string::npos) << wrong;
    EXPECT_EQ(wrong.find(secret + "x"), std::string::npos); // the secret is not echoed back
    // A loaded all-in-one Swift may answer 503 while its servers catch up:
    // that is the peer's state, not an answer to the signature.
    std::string right;
    for (int attempt = 0; attempt < 5; ++attempt) {
        right = call_test_connection(record.dump(), secret);
        if (right.find("ServiceUnavailable") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(right, "success");
    // A key the peer does not know is refused as well.
    const nlohmann::json stranger = {{"host", peer->setting("ENDPOINT")}, {"username", "nobody:here"}};
    EXPECT_NE(call_test_connection(stranger.dump(), secret), "success");
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_TRUE(seen.empty()); // the test tells the application nothing
}
