// A B2 drive and a Google Cloud Storage drive end to end: each runs as its
// own `kvfs --mount <id> --foreground --tarnwell` process, with its secret in
// a private Secret Service and its service hosts (and the OAuth client) in
// the user defaults, aimed at the fakes this test program runs. The test is
// the client side: it enumerates, fetches, uploads, renames (refused on
// GCS), deletes a file and a folder with everything below it, and checks
// each step on the fake.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engines' keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/logging.h"
#include "engine/tarnwell.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_b2.h"
#include "fakes/fake_gcs.h"
#include "fakes/fake_s3_drive.h"
#include "platform/defaults/defaults.h"
#include "fakes/tarnwell_client.h"
#include "platform/dispatch/dispatch.h"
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

// Runs one client scenario against two engine processes, one per bucket service, and compares the
// answers with what the service fakes hold. The suite setup fills the fakes, writes settings,
// secrets and drive records, and then spawns both engines, which read that state, so the order
// matters. A test then opens client ports for its own drive, sends JSON requests and waits for the
// answer that carries the same id. A reason string shared by the whole program turns a failed
// preparation into skipped tests instead of failures. Teardown stops the engines before the fakes
// and the home directory go.
std::string& missing_peer() {
    static std::string reason;
    return reason;
}

// Initialised before main, so the re-run happens before gtest starts a test. The reason string is
// a function-local static, built on first call, and so can already be written to at this point.
const bool reexec_done = orbisk_test::reexec_in_keyring_session(&missing_peer());

const std::string kB2Drive = "tw-b2";
const std::string kGcsDrive = "tw-gcs";
const std::string kBucket = "twbucket";
const std::string kProject = "tw-project";

// The fakes and the two engine processes, for the whole program.
struct World {
    TempDir home;
    FakeB2Service b2;
    FakeOAuthService oauth;
    // The token check reads oauth through the captured this pointer. That needs oauth to be
    // declared before gcs, so that it is destroyed after it, and the World to stay at one address,
    // which the single heap object gives.
    FakeGcsService gcs{[this](const std::string& token) { return oauth.issued(token); }};
    // Keyed by drive id. A drive that was not spawned reads as 0 through operator[], which SetUp
    // and the teardown both treat as not running.
    std::map<std::string, pid_t> engines;
    std::map<std::string, std::string> logs;
};
// Stays null when there is no keyring session, so SetUp has to check for the session before it
// touches this pointer.
World* world = nullptr;

// What each drive's store holds, read on its fake: nullopt when missing.
std::optional<std::string> stored(const std::string& drive, const std::string& name) {
    if (drive == kB2Drive) return world->b2.current_bytes(kBucket, name);
    return world->gcs.object(kBucket, name);
}

// The parameter is the drive id. The engines live for the whole suite, while the ports below are
// opened anew for each test.
class TarnwellB2Gcs : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        // Nothing has been allocated yet: the tests skip in SetUp and the teardown finds a null
        // world.
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return;
        world = new World();
        const fs::path h = world->home.path();
        orbisk_test::use_private_home(h);
        fs::create_directories(h / "data/Orbisk");

        // Sample data, made directly on the fakes.
        world->b2.create_bucket(kBucket);
        world->gcs.create_bucket(kProject, kBucket);
        // The content names both the service and the object, for example "b2 hello.txt" against
        // "gcs hello.txt", so bytes from the wrong store or the wrong object fail the comparison.
        // "treeish.txt" begins like the folder "tree" without being inside it.
        for (const char* name : {"hello.txt", "tree/a.txt", "tree/deep/c.txt", "treeish.txt"}) {
            world->b2.put_file(kBucket, name, std::string("b2 ") + name);
            world->gcs.put_object(kBucket, name, std::string("gcs ") + name);
        }
        // An empty object that stands for the folder itself, made on GCS alone. On B2 the folder
        // exists just through the names below it, so the recursive delete is tried on both
        // layouts.
        world->gcs.put_object(kBucket, "tree/", "");

        // The service hosts and the OAuth client are settings.
        orbisk::defaults::Defaults defaults = orbisk::defaults::Defaults::standard();
        const std::map<std::string, std::string> settings = {
            {"B2APIURL", world->b2.api_root()},
            {"GoogleCloudAPIURL", world->gcs.api_root()},
            {"GoogleTokenURL", world->oauth.token_url()},
            {"GoogleClientID", "client"},
            {"GoogleClientSecret", "secret"},
        };
        for (const auto& [key, value] : settings) {
            // A failed write does not stop the setup, but the non-empty reason makes SetUp skip
            // the tests.
            if (!defaults.set(key, value)) missing_peer() = "the user defaults could not be written";
        }

        auto store = kc::make_secret_service_store();
        // Secrets are filed under (host, user name). The pairs used here must match the "host" and
        // "username" of the records below, or an engine would look under a different key.
        if (!store || store->add("b2host", FakeB2Service::kKeyId, FakeB2Service::kKey) != kc::kOk ||
            store->add(kProject, kGoogleUser, "refresh") != kc::kOk) {
            missing_peer() = "the private Secret Service did not take the drives' secrets";
            // Leaves the engines map empty. The tests skip because of the reason, and the teardown
            // still frees the world.
            return;
        }
        const json records = json::array({{{"name", "B2 Drive"},
                                           {"id", kB2Drive},
                                           {"type", "b2"},
                                           {"host", "b2host"},
                                           {"username", FakeB2Service::kKeyId},
                                           {"enabled", "true"}},
                                          {{"name", "GCS Drive"},
                                           {"id", kGcsDrive},
                                           {"type", "gcloud"},
                                           {"host", kProject},
                                           {"username", kGoogleUser},
                                           {"enabled", "true"}}});
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before an engine is spawned.
        std::ofstream(h / "data/Orbisk/favorites.json") << records.dump(2);

        const std::string kvfs = program_path("kvfs");
        for (const std::string& drive : {kB2Drive, kGcsDrive}) {
            world->logs[drive] = (h / (drive + ".log")).string();
            world->engines[drive] =
                spawn_logged({kvfs, "--mount", drive, "--foreground", "--tarnwell"}, world->logs[drive]);
        }
    }
    static void TearDownTestSuite() {
        if (world) {
            for (auto& [drive, pid] : world->engines) {
                // The guard matters: kill() with 0 signals the caller's whole process group, and
                // with -1 every process it may signal.
                if (pid <= 0) continue;
                ::kill(pid, SIGTERM);
                // Waiting for the exit reaps the child and makes sure the engine is gone before
                // its home and its service are deleted below.
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        }
        delete world;
        world = nullptr;
        release_idle_curl_handles();
    }

    void SetUp() override {
        // This check comes first because world is null without a session. GTEST_SKIP returns from
        // SetUp, so the later lines do not run.
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        if (!missing_peer().empty()) GTEST_SKIP() << missing_peer();
        drive = GetParam();
        ASSERT_GT(world->engines[drive], 0) << "kvfs could not be started";
        // The answer ports exist before the first request is sent, so an answer has somewhere to
        // arrive.
        kv = std::make_unique<ClientAnswers>("kvclient", drive);
        ui = std::make_unique<ClientAnswers>("kvuiclient", drive);
        ASSERT_TRUE(kv->ok() && ui->ok());
        // The engine opens its port some time after the spawn, so this polls: 600 tries with 50 ms
        // between them give it about 30 seconds.
        for (int i = 0; i < 600 && !server; ++i) {
            server = mp::RemotePort::open(Tarnwell::port_name("kvserver", drive));
            if (!server) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(server) << "the engine's port did not appear; its output:\n" << engine_output();
    }
    // Also runs after a skipped SetUp, when the pointers are still null; reset() accepts that.
    void TearDown() override {
        server.reset();
        kv.reset();
        ui.reset();
    }
    std::string engine_output() const { return read_file(world->logs[drive]); }

    std::string answer(ClientAnswers& r, const json& request) {
        const int32_t id = next_id++;
        // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that
        // returns a value.
        EXPECT_EQ(server->send(id, request.dump(), 5000ms), mp::SendResult::success);
        return r.final_answer(id);
    }
    json listing(const std::string& id) {
        // With exceptions turned off, an answer that is not JSON becomes a discarded value. It is
        // not an array, so id_in reports it together with the engine's log.
        return json::parse(answer(*kv, {{"command", "enumerateItemsJSON"}, {"identifier", id}}), nullptr, false);
    }
    // Returns the id of the first entry with this name. A missing name is recorded as a failure
    // and gives "", so a caller that cannot go on must check for that.
    std::string id_in(const json& list, const std::string& name) {
        if (list.is_array()) {
            for (const auto& e : list) {
                if (e.value("name", "") == name) return e.value("itemID", "");
            }
        }
        ADD_FAILURE() << "no " << name << " in " << list.dump() << "\n" << engine_output();
        return "";
    }

    std::string drive;
    std::unique_ptr<ClientAnswers> kv;
    std::unique_ptr<ClientAnswers> ui;
    std::shared_ptr<mp::RemotePort> server;
    // Static because gtest makes a new fixture object for each test: the ids go on counting from
    // 100 over both drives, and a late answer to the first cannot match a request of the second.
    static int32_t next_id;
};
int32_t TarnwellB2Gcs::next_id = 100;

TEST_P(TarnwellB2Gcs, EnumeratesFetchesUploadsRenamesAndDeletes) {
    const bool b2 = drive == kB2Drive;
    const std::string prefix = b2 ? "b2 " : "gcs ";

    // Enumerate: the bucket at the root, its objects below it.
    const std::string bucket = id_in(listing("0"), kBucket);
    ASSERT_FALSE(bucket.empty());
    const json items = listing(bucket);
    const std::string hello = id_in(items, "hello.txt");
    const std::string tree = id_in(items, "tree");
    ASSERT_FALSE(hello.empty());

    // Fetch.
    const fs::path to = world->home.path() / ("fetch-" + drive);
    const json fetched = json::parse(
        answer(*kv, {{"command", "fetchItem"}, {"identifier", hello}, {"toFolder", to.string()}}), nullptr, false);
    ASSERT_TRUE(fetched.is_object()) << engine_output();
    EXPECT_EQ(fetched.value("status", ""), "success") << fetched.dump();
    // The fetched file lands below a folder named after the bucket, not directly in the target
    // folder.
    EXPECT_EQ(read_file(to / kBucket / "hello.txt"), prefix + "hello.txt");

    // Upload.
    const fs::path src = world->home.path() / ("upload-" + drive);
    fs::create_directories(src);
    std::ofstream(src / "up.txt") << "uploaded through the engine";
    const json up = json::parse(answer(*kv, {{"command", "uploadItemAtPath"}, {"path", (src / "up.txt").string()},
                                             {"parentID", bucket}, {"name", "up.txt"}, {"mtime", "1600000000"}}),
                                nullptr, false);
    ASSERT_TRUE(up.is_object() && up.contains("path")) << up.dump() << "\n" << engine_output();
    EXPECT_EQ(up.at("path"), "/" + kBucket + "/up.txt");
    EXPECT_EQ(stored(drive, "up.txt"), std::optional<std::string>("uploaded through the engine"));
    const std::string up_id = up.at("itemID");

    // Rename: by copy on B2; refused on GCS, where the item keeps its name.
    const json renamed = json::parse(answer(*kv, {{"command", "updateItem"}, {"identifier", up_id},
                                                  {"parentID", bucket}, {"name", "renamed.txt"}, {"mtime", 0}}),
                                     nullptr, false);
    // The name the object should now have in the store; the delete below is checked against it.
    std::string current = "up.txt";
    if (b2) {
        EXPECT_EQ(renamed.value("path", ""), "/" + kBucket + "/renamed.txt") << renamed.dump();
        EXPECT_EQ(stored(drive, "renamed.txt"), std::optional<std::string>("uploaded through the engine"));
        EXPECT_EQ(stored(drive, "up.txt"), std::nullopt);
        current = "renamed.txt";
    } else {
        // The refusal is answered with the item under its old path, not with an error text, so the
        // store has to be checked as well.
        EXPECT_EQ(renamed.value("path", ""), "/" + kBucket + "/up.txt") << renamed.dump();
        EXPECT_EQ(stored(drive, "up.txt"), std::optional<std::string>("uploaded through the engine"));
        EXPECT_EQ(stored(drive, "renamed.txt"), std::nullopt);
    }

    // Delete a file, then a folder with everything below it; "treeish.txt"
    // shares the folder's prefix and stays.
    EXPECT_EQ(answer(*kv, {{"command", "deleteItem"}, {"identifier", up_id}, {"recursive", "false"}}), "ok");
    // The delete was sent with the id from the upload. On B2 that id must therefore still reach
    // the object after its rename.
    EXPECT_EQ(stored(drive, current), std::nullopt);
    // The answer is not used; the engine is made to enumerate the folder before it is asked to
    // delete it.
    listing(tree);
    EXPECT_EQ(answer(*kv, {{"command", "deleteItem"}, {"identifier", tree}, {"recursive", "true"}}), "ok");
    // "tree/" tests something on GCS alone, where the setup put that object; on B2 it was never
    // there.
    for (const char* name : {"tree/a.txt", "tree/deep/c.txt", "tree/"}) EXPECT_EQ(stored(drive, name), std::nullopt) << name;
    EXPECT_EQ(stored(drive, "treeish.txt"), std::optional<std::string>(prefix + "treeish.txt"));
    const json after = listing(bucket);
    for (const auto& e : after) EXPECT_NE(e.value("name", ""), "tree") << after.dump();
}

// The name function is needed because gtest allows just letters, digits and underscores in test
// names, and the drive ids contain a hyphen.
INSTANTIATE_TEST_SUITE_P(Drives, TarnwellB2Gcs, ::testing::Values(kB2Drive, kGcsDrive),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == kB2Drive ? std::string("B2") : std::string("Gcs");
                         });

} // namespace
