// A Box drive end to end in two processes: the `kvfs` program runs the
// drive's engine in the application's mode ("--mount <id> --foreground
// --tarnwell") against the Box fake in this test program, over TLS on Box's
// host names (the child reads the connect-to entries and the fake's CA from
// the transport test seam named by ORBISK_TEST_TRANSPORT). The refresh token
// is kept in a private Secret Service under (host, user name); Box hands out
// a new one with every refresh and takes each only once. This program is the
// client side: enumeration across pages, fetch, upload, rename, moves to and
// from the top, delete, a token revoked mid-run, and a restarted engine that
// connects with the refresh token the first one wrote back.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "connections/http_test_seam.h"
#include "core/logging.h"
#include "fakes/fake_box.h"
#include "fakes/tarnwell_client.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "support/test_support.h"

using namespace orbisk_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace mp = orbisk::msgport;
namespace kc = orbisk::keychain;

namespace {

std::string& missing_peer() {
    static std::string reason;
    return reason;
}

const bool reexec_done = orbisk_test::reexec_in_keyring_session(&missing_peer());

constexpr const char* kDrive = "box-drive";

class BoxTwoProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return;
        home = new TempDir();
        const fs::path h = home->path();
        orbisk_test::use_private_home(h);
        fs::create_directories(h / "data/Orbisk");

        fake = new FakeBox();
        fake->set_page_size(3);
        fake->server.set_record_bodies(false);
        fake->add_file("0", "hello.txt", "hello from the fake");
        const std::string many = fake->add_folder("0", "many");
        for (int i = 0; i < 7; ++i) fake->add_file(many, "f" + std::to_string(i), std::string(i + 1, 'x'));
        fake->add_folder("0", "dest");

        const auto options = fake->options();
        host = new std::string(options.at("host"));
        user = new std::string(options.at("username"));
        store = kc::make_secret_service_store().release();
        if (store == nullptr || store->add(*host, *user, fake->refresh_token()) != kc::kOk) {
            missing_peer() = "the private Secret Service did not take the drive's secret";
            return;
        }
        const json record = {{"name", "Box Drive"}, {"id", kDrive},      {"type", "box"},
                             {"host", *host},       {"username", *user}, {"enabled", "true"}};
        std::ofstream(h / "data/Orbisk/favorites.json") << json::array({record}).dump(2);
        const std::string seam = (h / "transport-seam").string();
        std::ofstream(seam) << format_transport_test_seam({fake->connect_to(), TestCertificateAuthority::shared().ca_file()});
        setenv(kTransportTestSeamVariable, seam.c_str(), 1);
        start_engine();
    }
    static void TearDownTestSuite() {
        delete engine;
        engine = nullptr;
        unsetenv(kTransportTestSeamVariable);
        delete store;
        store = nullptr;
        delete fake;
        fake = nullptr;
        delete host;
        delete user;
        delete home;
        home = nullptr;
        release_idle_curl_handles();
    }
    static void start_engine() {
        static int starts = 0;
        engine = new EngineProcess(kDrive, (home->path() / ("kvfs-" + std::to_string(++starts) + ".log")).string());
    }
    static std::string stored_token() {
        std::string secret;
        if (store == nullptr || store->find(*host, *user, &secret) != kc::kOk) return "";
        return secret;
    }

    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        if (!missing_peer().empty()) GTEST_SKIP() << missing_peer();
        connect();
    }
    void connect() {
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->started()) << "kvfs could not be started";
        kv = std::make_unique<ClientAnswers>("kvclient", kDrive);
        ui = std::make_unique<ClientAnswers>("kvuiclient", kDrive);
        ASSERT_TRUE(kv->ok() && ui->ok());
        server = wait_for_server_port(kDrive, 60s);
        ASSERT_TRUE(server) << "the engine's port did not appear; its output:\n" << engine->output();
    }
    void TearDown() override {
        server.reset();
        kv.reset();
        ui.reset();
    }

    std::string answer(const json& request) {
        // Ids are never reused: a late message of an earlier test cannot pass for an answer.
        static std::atomic<int32_t> next_id{100};
        const int32_t id = next_id++;
        EXPECT_EQ(server->send(id, request.dump(), 5000ms), mp::SendResult::success);
        return kv->final_answer(id, 120s);
    }
    json listing(const std::string& id) {
        return json::parse(answer({{"command", "enumerateItemsJSON"}, {"identifier", id}}), nullptr, false);
    }
    std::string id_in(const json& list, const std::string& name) {
        if (list.is_array()) {
            for (const auto& e : list) {
                if (e.value("name", "") == name) return e.value("itemID", "");
            }
        }
        ADD_FAILURE() << "no " << name << " in " << list.dump() << "\n" << engine->output();
        return "";
    }
    json update(const std::string& id, const std::string& parent, const std::string& name) {
        return json::parse(answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", parent},
                                   {"name", name}, {"mtime", 0}}),
                           nullptr, false);
    }

    static inline TempDir* home = nullptr;
    static inline FakeBox* fake = nullptr;
    static inline kc::Store* store = nullptr;
    static inline EngineProcess* engine = nullptr;
    static inline std::string* host = nullptr;
    static inline std::string* user = nullptr;
    std::unique_ptr<ClientAnswers> kv;
    std::unique_ptr<ClientAnswers> ui;
    std::shared_ptr<mp::RemotePort> server;
};

TEST_F(BoxTwoProcess, EnumeratesAcrossPagesAndFetchesWithoutSendingTheToken) {
    const json top = listing("0");
    ASSERT_TRUE(top.is_array()) << top.dump() << "\n" << engine->output();
    const json many = listing(id_in(top, "many"));
    ASSERT_TRUE(many.is_array());
    EXPECT_EQ(many.size(), 7u) << many.dump();
    // The refresh answered a new refresh token, which replaced the old one.
    EXPECT_NE(stored_token(), "box-refresh-0");
    EXPECT_EQ(stored_token(), fake->refresh_token());

    const fs::path to = home->path() / "fetch";
    const json fetched = json::parse(answer({{"command", "fetchItem"},
                                             {"identifier", id_in(top, "hello.txt")},
                                             {"toFolder", to.string()}}),
                                     nullptr, false);
    EXPECT_EQ(fetched.value("status", ""), "success") << fetched.dump() << "\n" << engine->output();
    EXPECT_EQ(read_file(to / "hello.txt"), "hello from the fake");
    int downloads = 0;
    for (const auto& r : fake->server.requests()) {
        if (r.header("Host") != "dl.boxcloud.com") continue;
        ++downloads;
        EXPECT_FALSE(r.has_header("Authorization")) << "the token went to the download host";
    }
    EXPECT_GT(downloads, 0);
}

TEST_F(BoxTwoProcess, UploadsRenamesMovesDeletesAndRenewsARevokedToken) {
    const json top = listing("0");
    ASSERT_TRUE(top.is_array()) << engine->output();
    const std::string dest = id_in(top, "dest");
    const fs::path src = home->path() / "upload";
    fs::create_directories(src);
    std::ofstream(src / "small.txt") << "small upload";
    const json up = json::parse(answer({{"command", "uploadItemAtPath"}, {"path", (src / "small.txt").string()},
                                        {"parentID", "0"}, {"name", "small.txt"}, {"mtime", "1600000000"}}),
                                nullptr, false);
    ASSERT_TRUE(up.contains("itemID")) << up.dump() << "\n" << engine->output();
    EXPECT_EQ(fake->content(fake->id_of("small.txt")), std::optional<std::string>("small upload"));

    // A token revoked mid-run is refreshed with the rotated refresh token,
    // and the upload is sent again from its start.
    const int grants = fake->oauth.grants();
    fake->oauth.revoke_access_tokens();
    const std::string big = pattern_bytes(5'000'000, 5);
    std::ofstream(src / "big.bin", std::ios::binary) << big;
    const json large = json::parse(answer({{"command", "uploadItemAtPath"}, {"path", (src / "big.bin").string()},
                                           {"parentID", dest}, {"name", "big.bin"}, {"mtime", "0"}}),
                                   nullptr, false);
    ASSERT_TRUE(large.contains("itemID")) << large.dump() << "\n" << engine->output();
    EXPECT_GT(fake->oauth.grants(), grants);
    EXPECT_EQ(stored_token(), fake->refresh_token());
    const std::optional<std::string> stored = fake->content(fake->id_of("dest/big.bin"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == big);

    // Rename at the top, move into a folder and back to the top, delete.
    const std::string id = up.at("itemID");
    const json renamed = update(id, "0", "renamed.txt");
    EXPECT_FALSE(fake->id_of("renamed.txt").empty()) << renamed.dump() << "\n" << engine->output();
    const json moved = update(renamed.value("itemID", id), dest, "renamed.txt");
    EXPECT_FALSE(fake->id_of("dest/renamed.txt").empty()) << moved.dump();
    const json back = update(moved.value("itemID", id), "0", "renamed.txt");
    EXPECT_FALSE(fake->id_of("renamed.txt").empty()) << back.dump() << "\n" << engine->output();
    EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", back.value("itemID", id)}, {"recursive", "false"}}), "ok");
    EXPECT_TRUE(fake->id_of("renamed.txt").empty());
}

TEST_F(BoxTwoProcess, ARestartedEngineConnectsWithTheRefreshTokenWrittenBack) {
    ASSERT_TRUE(listing("0").is_array()) << engine->output();
    const std::string written_back = stored_token();
    ASSERT_EQ(written_back, fake->refresh_token());
    server.reset();
    kv.reset();
    ui.reset();
    delete engine;
    engine = nullptr;

    // Every refresh token before the last one is spent: only the one in the
    // Secret Service can start the new engine.
    const int grants = fake->oauth.grants();
    start_engine();
    connect();
    const json top = listing("0");
    ASSERT_TRUE(top.is_array()) << top.dump() << "\n" << engine->output();
    EXPECT_FALSE(id_in(top, "hello.txt").empty());
    EXPECT_GT(fake->oauth.grants(), grants);
    const auto forms = fake->oauth.forms();
    ASSERT_FALSE(forms.empty());
    EXPECT_EQ(forms[static_cast<size_t>(grants)].at("refresh_token"), written_back);
    EXPECT_EQ(stored_token(), fake->refresh_token());
    EXPECT_NE(stored_token(), written_back);
}

} // namespace
