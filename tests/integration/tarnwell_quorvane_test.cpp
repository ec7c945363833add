// A hosted storage service drive end to end in two processes: the `kvfs`
// program runs the drive's engine in the application's mode ("--mount <id>
// --foreground --tarnwell") against the service fake in this test program,
// over TLS on the service's real host name (the child reads the connect-to
// entry and the fake's CA from the transport test seam named by
// ORBISK_TEST_TRANSPORT). The refresh token is kept in a private Secret
// Service under (host, user name). The drive is rooted below the account's
// top ("remotePath" "base") beside items of the same names above its root,
// which must stay untouched: enumeration of nested folders, fetch, upload
// of a file and a folder, rename, moves to and from the top, delete, and a
// token revoked mid-run.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "connections/http_test_seam.h"
#include "core/logging.h"
#include "fakes/fake_quorvane.h"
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

constexpr const char* kDrive = "qv-drive";

class QuorvaneTwoProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return;
        home = new TempDir();
        const fs::path h = home->path();
        orbisk_test::use_private_home(h);
        fs::create_directories(h / "data/Orbisk");

        fake = new FakeQuorvane();
        fake->server.set_record_bodies(false);
        // Above the drive's root: the same names, other bytes.
        fake->put_file("/hello.txt", "outside the drive");
        fake->put_file("/renamed.txt", "outside the drive");
        fake->put_file("/base/hello.txt", "hello from the drive");
        fake->put_file("/base/report.docx", "report");
        fake->put_file("/base/~$report.docx", "lock");
        for (int i = 0; i < 7; ++i) fake->put_file("/base/many/deep/f" + std::to_string(i), std::string(i + 1, 'x'));
        fake->make_folder("/base/dest");

        const json record = {{"name", "Hosted Drive"},        {"id", kDrive},
                             {"type", "quorvane"},            {"host", FakeQuorvane::kServer},
                             {"username", "user@example.com"}, {"remotePath", "base"},
                             {"enabled", "true"}};
        store = kc::make_secret_service_store().release();
        if (store == nullptr || store->add(record.at("host"), record.at("username"), fake->refresh_token()) != kc::kOk) {
            missing_peer() = "the private Secret Service did not take the drive's secret";
            return;
        }
        std::ofstream(h / "data/Orbisk/favorites.json") << json::array({record}).dump(2);
        const std::string seam_file = (h / "transport-seam").string();
        std::ofstream(seam_file) << format_transport_test_seam({fake->connect_to(), TestCertificateAuthority::shared().ca_file()});
        setenv(kTransportTestSeamVariable, seam_file.c_str(), 1);
        engine = new EngineProcess(kDrive, (h / "kvfs.log").string());
        unsetenv(kTransportTestSeamVariable);
    }
    static void TearDownTestSuite() {
        delete engine;
        engine = nullptr;
        delete store;
        store = nullptr;
        delete fake;
        fake = nullptr;
        delete home;
        home = nullptr;
        release_idle_curl_handles();
    }

    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        if (!missing_peer().empty()) GTEST_SKIP() << missing_peer();
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->started()) << "kvfs could not be started";
        kv = std::make_unique<ClientAnswers>("kvclient", kDrive);
        ui = std::make_unique<ClientAnswers>("kvuiclient", kDrive);
        server = wait_for_server_port(kDrive, 30s);
        ASSERT_TRUE(server && kv->ok() && ui->ok()) << "the engine's port did not appear; its output:\n" << engine->output();
    }
    void TearDown() override {
        server.reset();
        kv.reset();
        ui.reset();
    }

    std::string answer(const json& request) {
        // Ids are never reused across tests: a late message of an earlier
        // test cannot pass for an answer.
        static int32_t next_id = 100;
        const int32_t id = next_id++;
        EXPECT_EQ(server->send(id, request.dump(), 5000ms), mp::SendResult::success);
        return kv->final_answer(id, 120s);
    }
    json answer_json(const json& request) { return json::parse(answer(request), nullptr, false); }
    json listing(const std::string& id) { return answer_json({{"command", "enumerateItemsJSON"}, {"identifier", id}}); }
    static json entry(const json& list, const std::string& name) {
        if (list.is_array()) {
            for (const auto& e : list) {
                if (e.value("name", "") == name) return e;
            }
        }
        ADD_FAILURE() << "no " << name << " in " << list.dump();
        return json::object();
    }
    static std::string id_in(const json& list, const std::string& name) { return entry(list, name).value("itemID", ""); }

    static inline TempDir* home = nullptr;
    static inline FakeQuorvane* fake = nullptr;
    static inline kc::Store* store = nullptr;
    static inline EngineProcess* engine = nullptr;
    std::unique_ptr<ClientAnswers> kv;
    std::unique_ptr<ClientAnswers> ui;
    std::shared_ptr<mp::RemotePort> server;
};

TEST_F(QuorvaneTwoProcess, EnumeratesTheDrivesRootAndFetches) {
    const json top = listing("0");
    ASSERT_TRUE(top.is_array()) << top.dump() << "\n" << engine->output();
    std::set<std::string> names;
    for (const auto& e : top) names.insert(e.value("name", ""));
    EXPECT_EQ(names, (std::set<std::string>{"dest", "hello.txt", "many", "report.docx", "~$report.docx"}));
    const json many = listing(id_in(top, "many"));
    ASSERT_TRUE(many.is_array()) << many.dump();
    const json deep = listing(id_in(many, "deep"));
    ASSERT_TRUE(deep.is_array()) << deep.dump();
    EXPECT_EQ(deep.size(), 7u) << deep.dump();

    const fs::path to = home->path() / "fetch";
    const json fetched = answer_json({{"command", "fetchItem"}, {"identifier", id_in(top, "hello.txt")}, {"toFolder", to.string()}});
    EXPECT_EQ(fetched.value("status", ""), "success") << fetched.dump() << "\n" << engine->output();
    EXPECT_EQ(read_file(to / "hello.txt"), "hello from the drive");
}

TEST_F(QuorvaneTwoProcess, UploadsRenamesMovesDeletesAndRenewsARevokedToken) {
    const json top = listing("0");
    ASSERT_TRUE(top.is_array()) << engine->output();
    const std::string dest = id_in(top, "dest");
    const fs::path src = home->path() / "upload";
    fs::create_directories(src / "newdir");
    std::ofstream(src / "small.txt") << "small upload";
    const json up = answer_json({{"command", "uploadItemAtPath"}, {"path", (src / "small.txt").string()},
                                 {"parentID", "0"}, {"name", "small.txt"}, {"mtime", "1600000000"}});
    ASSERT_TRUE(up.contains("itemID")) << up.dump() << "\n" << engine->output();
    EXPECT_EQ(fake->file("/base/small.txt"), std::optional<std::string>("small upload"));
    EXPECT_EQ(fake->mtime_of("/base/small.txt"), 1'600'000'000);
    const json folder = answer_json({{"command", "uploadItemAtPath"}, {"path", (src / "newdir").string()},
                                     {"parentID", "NSFileProviderRootContainerItemIdentifier"}, {"name", "newdir"},
                                     {"mtime", "0"}});
    EXPECT_TRUE(folder.contains("itemID")) << folder.dump() << "\n" << engine->output();
    EXPECT_TRUE(fake->exists("/base/newdir"));

    // A token revoked mid-run is refreshed, and the upload goes through whole.
    const int grants = fake->oauth.grants();
    fake->oauth.revoke_access_tokens();
    const std::string big = pattern_bytes(9'000'000, 5);
    std::ofstream(src / "big.bin", std::ios::binary) << big;
    const json large = answer_json({{"command", "uploadItemAtPath"}, {"path", (src / "big.bin").string()},
                                    {"parentID", dest}, {"name", "big.bin"}, {"mtime", "0"}});
    ASSERT_TRUE(large.contains("itemID")) << large.dump() << "\n" << engine->output();
    EXPECT_GT(fake->oauth.grants(), grants);
    const std::optional<std::string> stored = fake->file("/base/dest/big.bin");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == big);

    // Rename at the top, move into a folder and back to the top, delete.
    const std::string id = up.at("itemID");
    answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", "0"}, {"name", "renamed.txt"}, {"mtime", 0}});
    EXPECT_TRUE(fake->exists("/base/renamed.txt")) << engine->output();
    answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", dest}, {"name", "renamed.txt"}, {"mtime", 0}});
    EXPECT_TRUE(fake->exists("/base/dest/renamed.txt")) << engine->output();
    EXPECT_FALSE(fake->exists("/base/renamed.txt"));
    answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", "NSFileProviderRootContainerItemIdentifier"},
            {"name", "renamed.txt"}, {"mtime", 0}});
    EXPECT_TRUE(fake->exists("/base/renamed.txt")) << engine->output();
    EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", id}, {"recursive", "false"}}), "ok");
    EXPECT_FALSE(fake->exists("/base/renamed.txt"));
    EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", folder.value("itemID", "")}, {"recursive", "true"}}), "ok");
    EXPECT_FALSE(fake->exists("/base/newdir"));

    // Nothing above the drive's root was touched.
    EXPECT_EQ(fake->file("/renamed.txt"), std::optional<std::string>("outside the drive"));
    EXPECT_EQ(fake->file("/hello.txt"), std::optional<std::string>("outside the drive"));
}

} // namespace
