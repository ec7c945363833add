// An SFTP drive's command server end to end. The `kvfs` program serves the
// drive in the application's mode ("--mount <id> --foreground --tarnwell") as
// its own process against the sshd peer, and this program is the client:
// enumerate, fetch, upload, rename and delete, each checked on the server's
// disk. A second drive whose key has a passphrase runs in this process, as
// the application hosts drives, and gets its passphrase through promptReply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "conformance/sftp_peer.h"
#include "core/logging.h"
#include "engine/kvfs_lib.h"
#include "engine/tarnwell.h"
#include "fakes/fake_s3_drive.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "support/test_support.h"

extern char** environ;

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace mp = orbisk::msgport;

namespace {

const std::string kDrive = "tw-sftp";
const std::string kPassDrive = "tw-sftp-pass";

// A client's reply port of one drive: records every message.
class Recorder {
public:
    Recorder(const std::string& kind, const std::string& drive) {
        port_ = mp::LocalPort::create(
            Tarnwell::port_name(kind, drive),
            [this](int32_t msgid, const std::string& data) -> mp::ReplyData {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_[msgid].push_back(data);
                changed_.notify_all();
                return std::nullopt;
            },
            orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_));
    }
    ~Recorder() {
        if (port_) port_->invalidate();
    }
    bool ok() const { return port_ != nullptr; }
    std::vector<std::string> wait(int32_t msgid, size_t count, std::chrono::seconds limit = 60s) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return messages_[msgid].size() >= count; });
        return messages_[msgid];
    }
    // The first message of msgid that is not a progress report ("" after the limit).
    std::string wait_final(int32_t msgid, std::chrono::seconds limit = 60s) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        changed_.wait_for(lock, limit, [&] {
            for (const std::string& m : messages_[msgid]) {
                const json parsed = json::parse(m, nullptr, false);
                if (parsed.is_object() && parsed.value("status", "") == "progress") continue;
                found = m;
                return true;
            }
            return false;
        });
        return found;
    }
    std::vector<std::string> now(int32_t msgid) {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_[msgid];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int32_t, std::vector<std::string>> messages_;
    std::shared_ptr<mp::LocalPort> port_;
};

// The client side of one drive's command server.
class Client {
public:
    explicit Client(const std::string& drive) : kv_("kvclient", drive), ui_("kvuiclient", drive) {
        for (int i = 0; i < 600 && !server_; ++i) {
            server_ = mp::RemotePort::open(Tarnwell::port_name("kvserver", drive));
            if (!server_) std::this_thread::sleep_for(50ms);
        }
    }
    bool ok() const { return server_ && kv_.ok() && ui_.ok(); }
    int32_t send(const json& request) {
        const int32_t id = next_id_++;
        EXPECT_EQ(server_->send(id, request.dump(), 5000ms), mp::SendResult::success);
        return id;
    }
    std::string answer(const json& request) { return kv_.wait_final(send(request)); }
    json listing(const std::string& id) {
        return json::parse(answer({{"command", "enumerateItemsJSON"}, {"identifier", id}}), nullptr, false);
    }
    Recorder& kv() { return kv_; }

private:
    Recorder kv_;
    Recorder ui_;
    std::shared_ptr<mp::RemotePort> server_;
    int32_t next_id_ = 100;
};

std::string id_in(const json& list, const std::string& name) {
    if (list.is_array()) {
        for (const auto& e : list) {
            if (e.value("name", "") == name) return e.at("itemID");
        }
    }
    ADD_FAILURE() << "no " << name << " in " << list.dump();
    return "";
}

std::mutex asked_mutex;
std::vector<std::string> asked;
std::string passphrase;

// The application's side of the prompt road: answers a key-passphrase
// request at once through promptReply.
void answer_passphrase(const char* text, unsigned long length) {
    const std::string line(text, length);
    {
        std::lock_guard<std::mutex> lock(asked_mutex);
        asked.push_back(line);
    }
    if (line.find(":key_passphrase:") != std::string::npos) promptReply(passphrase.c_str());
}

class TarnwellSftp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        peer = new sftp_test::SftpPeer();
        if (!peer->available()) return;
        home = new orbisk_test::TempDir();
        const fs::path h = home->path();
        for (const char* sub : {"data", "config", "run"}) fs::create_directories(h / sub);
        fs::permissions(h / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", h.c_str(), 1);
        setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
        setenv("ORBISK_RUNTIME_DIR", (h / "run").c_str(), 1);
        peer->install_known_hosts(h);

        area = new std::string(peer->make_area("tarnwell"));
        big = new std::string(orbisk_test::pattern_bytes(1'500'000, 7));
        peer->seed(*area + "/hello.txt", "hello over sftp");
        peer->seed(*area + "/big.bin", *big);
        peer->seed(*area + "/tree/a.txt", "a");

        auto record = [&](const std::string& id, const std::string& key) {
            return json{{"name", "SFTP " + id}, {"id", id},          {"type", "sftp"},
                        {"host", peer->setting("HOST")}, {"port", peer->setting("PORT")},
                        {"username", peer->setting("USER")}, {"remotePath", *area},
                        {"authMethods", "publickey"}, {"private_key_file", key}, {"enabled", "true"}};
        };
        const json records = json::array({record(kDrive, peer->setting("KEY_NOPASS")),
                                          record(kPassDrive, peer->setting("KEY_PASS"))});
        fs::create_directories(h / "data/Orbisk");
        std::ofstream(h / "data/Orbisk/favorites.json") << records.dump(2);

        const std::string kvfs = std::string(ORBISK_BINARY_DIR) + "/src/kvfs";
        log_path = new std::string((h / "kvfs.log").string());
        engine_pid = orbisk_test::spawn_logged({kvfs, "--mount", kDrive, "--foreground", "--tarnwell"}, *log_path);
    }
    static void TearDownTestSuite() {
        if (engine_pid > 0) {
            ::kill(engine_pid, SIGTERM);
            int status = 0;
            ::waitpid(engine_pid, &status, 0);
            engine_pid = -1;
        }
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        ASSERT_GT(engine_pid, 0) << "kvfs could not be started";
    }
    static std::string engine_output() { return orbisk_test::read_file(*log_path); }
    static std::optional<std::string> on_server(const std::string& path) { return peer->fetch(*area + path); }

    static sftp_test::SftpPeer* peer;
    static orbisk_test::TempDir* home;
    static std::string* area;
    static std::string* big;
    static std::string* log_path;
    static pid_t engine_pid;
};
sftp_test::SftpPeer* TarnwellSftp::peer = nullptr;
orbisk_test::TempDir* TarnwellSftp::home = nullptr;
std::string* TarnwellSftp::area = nullptr;
std::string* TarnwellSftp::big = nullptr;
std::string* TarnwellSftp::log_path = nullptr;
pid_t TarnwellSftp::engine_pid = -1;

TEST_F(TarnwellSftp, EnumeratesAndFetchesWithProgress) {
    Client client(kDrive);
    ASSERT_TRUE(client.ok()) << "the engine's port did not appear; its output:\n" << engine_output();
    const json root = client.listing("0");
    ASSERT_TRUE(root.is_array()) << root.dump() << "\n" << engine_output();
    std::vector<std::string> names;
    for (const auto& e : root) names.push_back(e.at("name"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "hello.txt", "tree"}));

    const std::string big_id = id_in(root, "big.bin");
    const fs::path to = home->path() / "fetch";
    const int32_t id = client.send({{"command", "fetchItem"}, {"identifier", big_id}, {"toFolder", to.string()}});
    // 1,500,000 bytes in pieces of 640,000: progress after the first two.
    const auto messages = client.kv().wait(id, 3);
    ASSERT_EQ(messages.size(), 3u) << engine_output();
    EXPECT_EQ(messages[0], R"({"status": "progress", "progressPercentage" : 42})");
    EXPECT_EQ(messages[1], R"({"status": "progress", "progressPercentage" : 85})");
    const json done = json::parse(messages[2]);
    EXPECT_EQ(done.at("status"), "success");
    EXPECT_TRUE(orbisk_test::read_file(to / "big.bin") == *big);
}

TEST_F(TarnwellSftp, UploadsRenamesMovesAndDeletesOnTheServer) {
    Client client(kDrive);
    ASSERT_TRUE(client.ok()) << engine_output();
    client.listing("0");
    const fs::path src = home->path() / "upload";
    fs::create_directories(src / "newdir");
    std::ofstream(src / "up.txt") << "uploaded through the engine";
    const int32_t upload_id = client.send({{"command", "uploadItemAtPath"}, {"path", (src / "up.txt").string()},
                                           {"parentID", "0"}, {"name", "up.txt"}, {"mtime", "1600000000"}});
    const json up = json::parse(client.kv().wait_final(upload_id), nullptr, false);
    ASSERT_TRUE(up.is_object() && up.contains("path")) << up.dump() << "\n" << engine_output();
    EXPECT_EQ(up.at("path"), "/up.txt");
    EXPECT_EQ(on_server("/up.txt"), std::optional<std::string>("uploaded through the engine"));
    // One chunk: one progress report before the answer.
    const auto reports = client.kv().now(upload_id);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], R"({"status": "progress", "progressPercentage" : 100})");

    const json dir = json::parse(client.answer({{"command", "uploadItemAtPath"}, {"path", (src / "newdir").string()},
                                                {"parentID", "0"}, {"name", "newdir"}, {"mtime", "0"}}));
    EXPECT_EQ(dir.at("path"), "/newdir");
    EXPECT_TRUE(fs::is_directory(*area + "/newdir"));

    const std::string up_id = up.at("itemID");
    const json renamed = json::parse(client.answer(
        {{"command", "updateItem"}, {"identifier", up_id}, {"parentID", "0"}, {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_EQ(renamed.at("path"), "/renamed.txt");
    EXPECT_EQ(on_server("/renamed.txt"), std::optional<std::string>("uploaded through the engine"));
    EXPECT_EQ(on_server("/up.txt"), std::nullopt);
    const json moved = json::parse(client.answer({{"command", "updateItem"}, {"identifier", up_id},
                                                  {"parentID", dir.at("itemID")}, {"name", "renamed.txt"},
                                                  {"mtime", 0}}));
    EXPECT_EQ(moved.at("path"), "/newdir/renamed.txt");
    EXPECT_EQ(on_server("/newdir/renamed.txt"), std::optional<std::string>("uploaded through the engine"));

    EXPECT_EQ(client.answer({{"command", "deleteItem"}, {"identifier", up_id}, {"recursive", "false"}}), "ok");
    EXPECT_EQ(on_server("/newdir/renamed.txt"), std::nullopt);
    EXPECT_EQ(client.answer({{"command", "deleteItem"}, {"identifier", dir.at("itemID")}, {"recursive", "true"}}),
              "ok");
    EXPECT_FALSE(fs::exists(*area + "/newdir"));
    EXPECT_EQ(on_server("/hello.txt"), std::optional<std::string>("hello over sftp"));
}

TEST_F(TarnwellSftp, AKeyPassphraseComesFromTheApplicationThroughPromptReply) {
    orbisk::keychain::MemoryStore keychain; // nothing stored: the application is asked
    orbisk::keychain::set_default_store(&keychain);
    passphrase = peer->setting("KEY_PASSPHRASE");
    {
        std::lock_guard<std::mutex> lock(asked_mutex);
        asked.clear();
    }
    setPromptCallback(&answer_passphrase);
    startup(kPassDrive.c_str());
    const std::string connected = kPassDrive + ":KESTRUNE_CONNECT_PROGRESS:drive_connected";
    const bool up = orbisk_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(asked_mutex);
            return std::count(asked.begin(), asked.end(), connected) > 0;
        },
        60s);
    EXPECT_TRUE(up);
    if (up) {
        Client client(kPassDrive);
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(id_in(client.listing("0"), "hello.txt").empty(), false);
    }
    std::string id = kPassDrive;
    shutdownDrive(id.data());
    EXPECT_TRUE(kvfs_engines::wait_until_idle(60s));
    setPromptCallback(nullptr);
    orbisk::keychain::set_default_store(nullptr);
    std::lock_guard<std::mutex> lock(asked_mutex);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kPassDrive + ":key_passphrase:" + peer->setting("KEY_PASS")), 1)
        << ::testing::PrintToString(asked);
}

} // namespace
