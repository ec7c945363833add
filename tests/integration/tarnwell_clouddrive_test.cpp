// A cloud drive ("clouddrive") end to end in two processes: the `kvfs`
// program runs the drive's engine in the application's mode ("--mount <id>
// --foreground --tarnwell") against the cloud drive fake in this program,
// over TLS on the service's host names (the child reads the connect-to
// entries and the fake's CA from the transport test seam named by
// ORBISK_TEST_TRANSPORT). The refresh token is kept in a private Secret
// Service under (host, user name); this program is the client side:
// enumeration across pages, fetch, upload, rename, moves to and from the
// top, delete (to the trash), and a token revoked mid-run renewed.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "connections/http_test_seam.h"
#include "core/logging.h"
#include "engine/tarnwell.h"
#include "fakes/fake_clouddrive.h"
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

constexpr const char* kDrive = "cd-drive";
constexpr const char* kTop = "NSFileProviderRootContainerItemIdentifier";

// The fake, the engine's home and the engine process, for the whole program.
struct World {
    TempDir home;
    FakeCloudDrive fake;
    std::unique_ptr<kc::Store> store;
    std::unique_ptr<EngineProcess> engine;
};
World* world = nullptr;

class TarnwellCloudDrive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return;
        world = new World();
        const fs::path h = world->home.path();
        orbisk_test::use_private_home(h);
        fs::create_directories(h / "data/Orbisk");

        FakeCloudDrive& fake = world->fake;
        fake.set_page_size(3);
        fake.server.set_record_bodies(false);
        fake.add_file("", "hello.txt", "hello from the fake");
        const std::string many = fake.add_folder("", "many");
        for (int i = 0; i < 7; ++i) fake.add_file(many, "f" + std::to_string(i), std::string(i + 1, 'x'));
        fake.add_folder("", "dest");

        json record = {{"name", "Cloud Drive"}, {"id", kDrive}, {"enabled", "true"}};
        for (const auto& [k, v] : fake.options()) {
            if (k != "id" && k != "tarnwell") record[k] = v;
        }
        world->store = kc::make_secret_service_store();
        if (!world->store || world->store->add(record["host"], record["username"], fake.refresh_token()) != kc::kOk) {
            missing_peer() = "the private Secret Service did not take the drive's secret";
            return;
        }
        std::ofstream(h / "data/Orbisk/favorites.json") << json::array({record}).dump(2);
        const std::string seam_file = (h / "transport-seam").string();
        std::ofstream(seam_file) << format_transport_test_seam({fake.connect_to(), fake.ca_file()});
        setenv(kTransportTestSeamVariable, seam_file.c_str(), 1);
        world->engine = std::make_unique<EngineProcess>(kDrive, (h / "kvfs.log").string());
        unsetenv(kTransportTestSeamVariable);
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
        release_idle_curl_handles();
    }

    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        if (!missing_peer().empty()) GTEST_SKIP() << missing_peer();
        ASSERT_TRUE(world->engine && world->engine->started()) << "kvfs could not be started";
        kv = std::make_unique<ClientAnswers>("kvclient", kDrive);
        ui = std::make_unique<ClientAnswers>("kvuiclient", kDrive);
        ASSERT_TRUE(kv->ok() && ui->ok());
        server = wait_for_server_port(kDrive);
        ASSERT_TRUE(server) << "the engine's port did not appear; its output:\n" << output();
    }
    void TearDown() override {
        server.reset();
        kv.reset();
        ui.reset();
    }
    static std::string output() { return world->engine->output(); }
    FakeCloudDrive& fake() { return world->fake; }

    std::string answer(const json& request) {
        // Ids are never reused: a late message of an earlier test cannot pass for an answer.
        static std::atomic<int32_t> next_id{100};
        const int32_t id = next_id++;
        EXPECT_EQ(server->send(id, request.dump(), 5000ms), mp::SendResult::success);
        return kv->final_answer(id, 120s);
    }
    json reply(const json& request) { return json::parse(answer(request), nullptr, false); }
    json listing(const std::string& id) { return reply({{"command", "enumerateItemsJSON"}, {"identifier", id}}); }
    static std::string id_in(const json& list, const std::string& name) {
        if (list.is_array()) {
            for (const auto& e : list) {
                if (e.value("name", "") == name) return e.value("itemID", "");
            }
        }
        ADD_FAILURE() << "no " << name << " in " << list.dump() << "\n" << output();
        return "";
    }

    std::unique_ptr<ClientAnswers> kv;
    std::unique_ptr<ClientAnswers> ui;
    std::shared_ptr<mp::RemotePort> server;
};

TEST_F(TarnwellCloudDrive, EnumeratesAcrossPagesAndFetches) {
    const json top = listing("0");
    ASSERT_TRUE(top.is_array()) << top.dump() << "\n" << output();
    const std::string many_id = id_in(top, "many");
    fake().server.clear_requests();
    const json many = listing(many_id);
    ASSERT_TRUE(many.is_array());
    EXPECT_EQ(many.size(), 7u) << many.dump();
    size_t pages = 0;
    for (const auto& r : fake().server.requests()) {
        if (r.path == "/drive/v1/nodes/" + many_id + "/children") ++pages;
    }
    EXPECT_EQ(pages, 3u); // three of the fake's pages of three

    const fs::path to = world->home.path() / "fetch";
    const json fetched = reply({{"command", "fetchItem"}, {"identifier", id_in(top, "hello.txt")}, {"toFolder", to.string()}});
    EXPECT_EQ(fetched.value("status", ""), "success") << fetched.dump();
    EXPECT_EQ(read_file(to / "hello.txt"), "hello from the fake");
}

TEST_F(TarnwellCloudDrive, UploadsRenamesMovesDeletesAndRenewsARevokedToken) {
    const json top = listing("0");
    ASSERT_TRUE(top.is_array()) << output();
    const std::string dest = id_in(top, "dest");
    const fs::path src = world->home.path() / "upload";
    fs::create_directories(src);
    std::ofstream(src / "small.txt") << "small upload";
    const json up = reply({{"command", "uploadItemAtPath"}, {"path", (src / "small.txt").string()},
                           {"parentID", kTop}, {"name", "small.txt"}, {"mtime", "1600000000"}});
    ASSERT_TRUE(up.contains("itemID")) << up.dump() << "\n" << output();
    const std::string id = up.at("itemID");
    EXPECT_EQ(fake().content(fake().id_of("small.txt")), std::optional<std::string>("small upload"));
    EXPECT_EQ(fake().id_of("small.txt"), id);

    // A token revoked mid-run is refreshed, and the upload goes through.
    const int grants = fake().oauth.grants();
    fake().oauth.revoke_access_tokens();
    const std::string big = pattern_bytes(3'000'000, 7);
    std::ofstream(src / "big.bin", std::ios::binary) << big;
    const json large = reply({{"command", "uploadItemAtPath"}, {"path", (src / "big.bin").string()},
                              {"parentID", dest}, {"name", "big.bin"}, {"mtime", "0"}});
    ASSERT_TRUE(large.contains("itemID")) << large.dump() << "\n" << output();
    EXPECT_GT(fake().oauth.grants(), grants);
    const std::optional<std::string> stored = fake().content(fake().id_of("dest/big.bin"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == big);

    // Rename at the top, move into a folder and back to the top, delete.
    answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", kTop}, {"name", "renamed.txt"}, {"mtime", 0}});
    EXPECT_EQ(fake().id_of("renamed.txt"), id) << output();
    answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", dest}, {"name", "renamed.txt"}, {"mtime", 0}});
    EXPECT_EQ(fake().id_of("dest/renamed.txt"), id) << output();
    answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", "0"}, {"name", "renamed.txt"}, {"mtime", 0}});
    EXPECT_EQ(fake().id_of("renamed.txt"), id) << output();
    EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", id}, {"recursive", "false"}}), "ok");
    EXPECT_EQ(fake().id_of("renamed.txt"), "");
    EXPECT_EQ(fake().node(id)["status"], "TRASH");
}

} // namespace
