// A Swift drive end to end: the `kvfs` program serves one drive of type
// "swift" in the application's mode ("--mount <id> --foreground --tarnwell")
// as its own process against the Swift peer, signed in with the peer's
// version 1.0 sign-in and its secret in a private Secret Service. This test
// program is the client: it enumerates, fetches, uploads, renames, moves and
// deletes through the drive's server port and checks each outcome on the
// peer with requests of its own.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/logging.h"
#include "engine/tarnwell.h"
#include "fakes/swift_peer.h"
#include "fakes/tarnwell_client.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "support/test_support.h"

using namespace orbisk_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace mp = orbisk::msgport;

namespace {

// A local static, so the string exists by the time the initializer of reexec_done writes to it,
// whatever the order of globals. SetUpTestSuite later stores its own reasons here, and SetUp turns
// a non-empty text into a skip.
std::string& missing_peer() {
    static std::string reason;
    return reason;
}

// Runs the tests inside a private Secret Service session.
const bool reexec_done = orbisk_test::reexec_in_keyring_session(&missing_peer());

// The container is the only thing the tests look for at the top of the drive, so item paths start
// with its name, as in "/twbox/up.txt".
const std::string kDrive = "tw-swift";
const std::string kContainer = "twbox";

// One engine process and one signed-in account serve all tests of the suite, while the message
// ports are made anew for each test. The account talks to the peer without the engine and serves
// both to store the samples and to check outcomes.
class TarnwellSwift : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        // Outside the private session nothing is created and even peer stays null.
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return;
        peer = new Peer("swift");
        if (!peer->available()) return;
        home = new TempDir();
        const fs::path h = home->path();
        orbisk_test::use_private_home(h);

        const std::string auth_url = peer->setting("AUTH_URL");
        account = new SwiftAccount(swift_sign_in(auth_url, peer->setting("ACCESS_KEY"), peer->setting("SECRET")));
        big = new std::string(pattern_bytes(1'500'000, 7));
        // The chain stops at the first failure, and the loop below keeps that result, so one flag
        // covers the container and every sample.
        bool seeded = account->create_container(kContainer) &&
                      account->put("/" + kContainer + "/hello.txt", "hello from the command server") &&
                      account->put("/" + kContainer + "/big.bin", *big);
        // Each object holds its own key as content, so a renamed object still tells where it came
        // from. No object is stored for "tree", "deep" or "album" themselves: they exist only as
        // prefixes of these keys.
        for (const char* key : {"tree/a.txt", "tree/b.txt", "tree/deep/c.txt", "treeish.txt", "album/one.jpg",
                                "album/2020/two.jpg"}) {
            seeded = seeded && account->put("/" + kContainer + "/" + key, key);
        }
        if (!seeded) {
            // Recorded instead of failed, since a peer that cannot take the samples is a matter of
            // the surroundings. The engine stays null, and SetUp skips before it looks at it.
            missing_peer() = "the sample objects could not be stored on the Swift peer";
            return;
        }

        auto store = orbisk::keychain::make_secret_service_store();
        // Stored under the same host and user name as the record below carries. The record itself
        // holds no secret, so these pairs must stay equal for the drive to sign in.
        if (!store || store->add(auth_url, peer->setting("ACCESS_KEY"), peer->setting("SECRET")) !=
                          orbisk::keychain::kOk) {
            missing_peer() = "the private Secret Service did not take the drive's secret";
            return;
        }
        const json records = json::array({{{"name", "Swift Drive"},
                                           {"id", kDrive},
                                           {"type", "swift"},
                                           {"host", auth_url},
                                           {"username", peer->setting("ACCESS_KEY")},
                                           {"enabled", "true"}}});
        fs::create_directories(h / "data/Orbisk");
        std::ofstream(h / "data/Orbisk/favorites.json") << records.dump(2);

        // Comes last, after the secret, the samples and favorites.json.
        engine = new EngineProcess(kDrive, (h / "kvfs.log").string());
    }
    static void TearDownTestSuite() {
        // The engine ends before the container is removed, so it cannot write into it meanwhile.
        delete engine;
        engine = nullptr;
        // The account is null when the suite was skipped early. Deleting null is harmless, but
        // this call needs an object.
        if (account) account->remove_container(kContainer);
        delete account;
        account = nullptr;
        delete peer;
        peer = nullptr;
        delete home;
        home = nullptr;
        release_idle_curl_handles();
    }

    void SetUp() override {
        // The order matters: without the session peer is null, so the environment is checked
        // before peer is used. A recorded reason comes next, and only then is a missing engine a
        // failure and not a skip.
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        if (!missing_peer().empty()) GTEST_SKIP() << missing_peer();
        ASSERT_TRUE(engine && engine->started()) << "kvfs could not be started";
        // The ports that receive answers are open before a request can be sent. The tests read
        // answers from kv only, and ui just has to open.
        kv = std::make_unique<ClientAnswers>("kvclient", kDrive);
        ui = std::make_unique<ClientAnswers>("kvuiclient", kDrive);
        ASSERT_TRUE(kv->ok() && ui->ok());
        server = wait_for_server_port(kDrive);
        ASSERT_TRUE(server) << "the engine's port did not appear; its output:\n" << engine->output();
    }
    void TearDown() override {
        server.reset();
        kv.reset();
        ui.reset();
    }
    int32_t send(const json& request) {
        // The counter is static and runs on across tests, so a late answer to an earlier test's
        // request cannot match a new id.
        const int32_t id = next_id++;
        EXPECT_EQ(server->send(id, request.dump(), 5000ms), mp::SendResult::success);
        return id;
    }
    // Progress reports under the same id are passed over, and only the closing message is
    // returned.
    std::string answer(const json& request) { return kv->final_answer(send(request)); }
    json listing(const std::string& id) {
        return json::parse(answer({{"command", "enumerateItemsJSON"}, {"identifier", id}}));
    }
    // A missing name is recorded as a failure and gives an empty id, so the test runs on and later
    // steps may fail as a consequence.
    std::string id_in(const json& list, const std::string& name) {
        for (const auto& e : list) {
            if (e.at("name") == name) return e.at("itemID");
        }
        ADD_FAILURE() << "no " << name << " in " << list.dump();
        return "";
    }
    // Containers are the items of the drive's top level, so the tests list "0" first and work
    // below the id found there.
    std::string container_id() { return id_in(listing("0"), kContainer); }
    static std::optional<std::string> stored(const std::string& key) { return account->get("/" + kContainer + "/" + key); }

    static Peer* peer;
    static TempDir* home;
    static SwiftAccount* account;
    static std::string* big;
    static EngineProcess* engine;
    static int32_t next_id;
    std::unique_ptr<ClientAnswers> kv;
    std::unique_ptr<ClientAnswers> ui;
    std::shared_ptr<mp::RemotePort> server;
};
Peer* TarnwellSwift::peer = nullptr;
TempDir* TarnwellSwift::home = nullptr;
SwiftAccount* TarnwellSwift::account = nullptr;
std::string* TarnwellSwift::big = nullptr;
EngineProcess* TarnwellSwift::engine = nullptr;
int32_t TarnwellSwift::next_id = 100;

// Needs "tree" and "album" as they were stored, while the test below deletes the one and renames
// the other. It therefore has to run first, and a new test that uses these samples belongs above
// that one too.
TEST_F(TarnwellSwift, EnumeratesAndFetches) {
    const std::string box = container_id();
    const json items = listing(box);
    for (const char* name : {"hello.txt", "big.bin", "tree", "treeish.txt", "album"}) EXPECT_FALSE(id_in(items, name).empty());
    for (const auto& e : items) {
        if (e.at("name") == "tree") {
            EXPECT_EQ(e.at("folder"), 1);
        }
        if (e.at("name") == "big.bin") {
            EXPECT_EQ(e.at("size"), 1'500'000);
        }
    }
    // Only "tree/deep/c.txt" is stored, so "deep" must be derived from the key to appear as an
    // item.
    EXPECT_FALSE(id_in(listing(id_in(items, "tree")), "deep").empty());

    const fs::path to = home->path() / "fetch";
    const json done = json::parse(
        answer({{"command", "fetchItem"}, {"identifier", id_in(items, "big.bin")}, {"toFolder", to.string()}}));
    EXPECT_EQ(done.at("status"), "success") << done.dump();
    // The fetched file lies below the container's name, because the item's path in the drive is
    // kept under the target folder.
    std::ifstream in(to / kContainer / "big.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == *big) << "fetched " << bytes.size() << " bytes";
}

// The id returned by the upload is used for the rename, the move and the delete, although the
// object's key changes in between. Each result is read back from the peer under the new key.
TEST_F(TarnwellSwift, UploadsRenamesMovesAndDeletes) {
    const std::string box = container_id();
    const fs::path src = home->path() / "upload";
    fs::create_directories(src / "newdir");
    std::ofstream(src / "up.txt") << "uploaded through the engine";
    const json up = json::parse(answer({{"command", "uploadItemAtPath"}, {"path", (src / "up.txt").string()},
                                        {"parentID", box}, {"name", "up.txt"}, {"mtime", "1600000000"}}));
    ASSERT_TRUE(up.contains("path")) << up.dump() << "\n" << engine->output();
    EXPECT_EQ(up.at("path"), "/" + kContainer + "/up.txt");
    EXPECT_EQ(stored("up.txt"), std::optional<std::string>("uploaded through the engine"));
    const json dir = json::parse(answer({{"command", "uploadItemAtPath"}, {"path", (src / "newdir").string()},
                                         {"parentID", box}, {"name", "newdir"}, {"mtime", "0"}}));
    ASSERT_TRUE(dir.contains("path")) << dir.dump();
    EXPECT_EQ(dir.at("path"), "/" + kContainer + "/newdir");
    EXPECT_EQ(dir.at("folder"), 1);

    const std::string up_id = up.at("itemID");
    const json renamed = json::parse(answer({{"command", "updateItem"}, {"identifier", up_id}, {"parentID", box},
                                             {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_EQ(renamed.at("path"), "/" + kContainer + "/renamed.txt");
    EXPECT_TRUE(stored("renamed.txt").has_value());
    // Swift has no rename of its own: an object gets a new key by a copy and a delete. Checking
    // the old key proves the second half.
    EXPECT_FALSE(stored("up.txt").has_value());
    const json moved = json::parse(answer({{"command", "updateItem"}, {"identifier", up_id},
                                           {"parentID", dir.at("itemID")}, {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_EQ(moved.at("path"), "/" + kContainer + "/newdir/renamed.txt");
    EXPECT_TRUE(stored("newdir/renamed.txt").has_value());

    // A folder rename takes everything below along.
    const std::string album = id_in(listing(box), "album");
    const json photos = json::parse(answer({{"command", "updateItem"}, {"identifier", album}, {"parentID", box},
                                            {"name", "photos"}, {"mtime", 0}}));
    EXPECT_EQ(photos.at("path"), "/" + kContainer + "/photos") << photos.dump();
    // The content is still the old key, which shows that the object was carried over. The second
    // check does the same one level deeper.
    EXPECT_EQ(stored("photos/one.jpg"), std::optional<std::string>("album/one.jpg"));
    EXPECT_EQ(stored("photos/2020/two.jpg"), std::optional<std::string>("album/2020/two.jpg"));
    EXPECT_TRUE(account->names(kContainer, "album/").empty());

    // A file, then a folder with everything below it; "treeish.txt" shares
    // the folder's prefix and stays.
    EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", up_id}, {"recursive", "false"}}), "ok");
    EXPECT_FALSE(stored("newdir/renamed.txt").has_value());
    const std::string tree = id_in(listing(box), "tree");
    // Lists only the first level: no request in these tests lists "deep", yet the recursive delete
    // has to reach "c.txt" in it.
    listing(tree);
    EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", tree}, {"recursive", "true"}}), "ok");
    // The slash in the prefix matters, as "tree" alone would also match "treeish.txt".
    EXPECT_TRUE(account->names(kContainer, "tree/").empty());
    EXPECT_TRUE(stored("treeish.txt").has_value());
}

} // namespace
