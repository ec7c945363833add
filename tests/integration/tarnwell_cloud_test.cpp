// Cloud drives end to end in two processes: the `kvfs` program runs a drive's
// engine in the application's mode ("--mount <id> --foreground --tarnwell")
// against a service fake in this test program, over TLS on the service's
// real host names (the child reads its connect-to entries and the fake's CA
// from the transport test seam named by ORBISK_TEST_TRANSPORT). The drive's
// token is kept in a private Secret Service under (host, user name); this
// program is the client side, speaking the wire format to the drive's server
// port: enumeration across pages, fetch, small and session uploads, rename,
// moves to and from the top, delete.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "connections/http_test_seam.h"
#include "core/logging.h"
#include "engine/tarnwell.h"
#include "fakes/fake_dropbox.h"
#include "fakes/fake_gdrive.h"
#include "fakes/fake_onedrive.h"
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

// Runs three cloud drives, one after another, as separate engine processes that talk to service
// fakes inside this program. A service's fixture fills its fake and builds a drive record; the
// shared base stores the secret, spawns the engine and later tears both down. For each test a
// fresh client waits for the engine's port, sends JSON requests and matches answers by id, and the
// tests then compare the fake's content with what was asked. The order is fixed: the secret, the
// seam file and the record must exist before the spawn, and the engine must end before its home
// and its fake are deleted.
std::string& missing_peer() {
    static std::string reason;
    return reason;
}

// Set during static initialisation, ahead of gtest's main. The address passed in belongs to a
// function-local static, which is built on its first call and so is ready here.
const bool reexec_done = orbisk_test::reexec_in_keyring_session(&missing_peer());

// One engine process for one drive record, with the transport seam and the
// secret in place; ended with SIGTERM.
class EngineChild {
public:
    // Everything the child needs at startup is written before the spawn: the seam file, the
    // variable that names it and the record file. The temporary streams close at the end of their
    // statements, so the files are complete by then.
    EngineChild(const fs::path& home, const json& record, const TransportTestSeam& seam) {
        const std::string seam_file = (home / "transport-seam").string();
        std::ofstream(seam_file) << format_transport_test_seam(seam);
        // A child process inherits the environment as it is at the spawn, so the variable has to
        // be set before that call.
        setenv(kTransportTestSeamVariable, seam_file.c_str(), 1);
        fs::create_directories(home / "data/Orbisk");
        // The file is written as an array of one record, so an engine started here finds no other
        // drive in it.
        std::ofstream(home / "data/Orbisk/favorites.json") << json::array({record}).dump(2);
        // The drive id is part of the log's name, and output() reads this file back for failure
        // messages.
        log_path_ = (home / ("kvfs-" + record.at("id").get<std::string>() + ".log")).string();
        pid_ = spawn_logged({program_path("kvfs"), "--mount", record.at("id"), "--foreground",
                             "--tarnwell"},
                            log_path_);
        // The running child keeps its own copy of the environment; removing the variable here
        // affects this program and later children.
        unsetenv(kTransportTestSeamVariable);
    }
    // Ends the engine and returns after it has exited, so an owner may delete the engine's files
    // right after this.
    ~EngineChild() {
        // A failed spawn must not reach kill(): a pid of 0 or -1 would signal a group of processes
        // instead of one child.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    std::string output() const { return read_file(log_path_); }

private:
    pid_t pid_ = -1;
    std::string log_path_;
};

// The client side of one drive: its three client ports and the server port.
class Client {
public:
    // The two answer ports are opened here, before connect() looks for the engine; whether that
    // worked is reported by connect().
    explicit Client(const std::string& drive) : drive_(drive), kv_("kvclient", drive), ui_("kvuiclient", drive) {}
    // Polls for the engine's port, as the process may still be starting: 600 tries at 50 ms are
    // about 30 seconds. Returns false when the port never appears or when one of the client's own
    // ports failed. It must succeed before answer() is called, which uses server_ without a check.
    bool connect() {
        for (int i = 0; i < 600 && !server_; ++i) {
            server_ = mp::RemotePort::open(Tarnwell::port_name("kvserver", drive_));
            if (!server_) std::this_thread::sleep_for(50ms);
        }
        return server_ != nullptr && kv_.ok() && ui_.ok();
    }
    std::string answer(const json& request) {
        // Ids are never reused across tests: a late message of an earlier
        // test cannot pass for an answer.
        static std::atomic<int32_t> next_id{100};
        const int32_t id = next_id++;
        // A failed send is recorded and the wait still follows, since a function that returns a
        // value cannot use the fatal ASSERT form.
        EXPECT_EQ(server_->send(id, request.dump(), 5000ms), mp::SendResult::success);
        // Sending has 5 seconds, but the answer has 120, because it comes after the work is done,
        // and that can be an upload of 50 MB.
        return kv_.final_answer(id, 120s);
    }
    json listing(const std::string& id) {
        // An answer that is not JSON gives a discarded value instead of an exception. The tests
        // check is_array() on it, so that they can print the engine's output.
        return json::parse(answer({{"command", "enumerateItemsJSON"}, {"identifier", id}}), nullptr, false);
    }
    // Looks up the first entry with this name. When there is none it adds a failure and returns
    // "", and the test goes on unless it checks the result.
    static std::string id_in(const json& list, const std::string& name) {
        if (list.is_array()) {
            for (const auto& e : list) {
                if (e.value("name", "") == name) return e.at("itemID");
            }
        }
        ADD_FAILURE() << "no " << name << " in " << list.dump();
        return "";
    }

private:
    std::string drive_;
    ClientAnswers kv_;
    // Used here just for its ok() state; the answers are read from kv_.
    ClientAnswers ui_;
    std::shared_ptr<mp::RemotePort> server_;
};

// The engine process of one drive and its client, shared by the services'
// fixtures: a throw-away home, the drive's secret in the private Secret
// Service, the engine started with the service fake's transport seam.
template <typename Service>
class TwoProcessDrive : public ::testing::Test {
protected:
    // Makes the home and opens the Secret Service; false when the tests skip.
    static bool begin() {
        kvlog::configure_logging();
        // Returns before anything is allocated, so the pointers stay null and end() has nothing to
        // undo.
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return false;
        home = new TempDir();
        orbisk_test::use_private_home(home->path());
        // Ownership moves to the raw static pointer, which end() deletes. A null store is not
        // reported here but in launch(), so begin() returns true in that case too.
        store = kc::make_secret_service_store().release();
        return true;
    }
    // Stores the secret and starts the engine for the drive record.
    static void launch(const json& record, const std::string& secret, const TransportTestSeam& seam) {
        // The host and user name come from the record itself, so the secret is filed under the
        // same pair that the engine's record names.
        if (store == nullptr || store->add(record.at("host"), record.at("username"), secret) != kc::kOk) {
            // The reason belongs to the whole program and is not cleared between suites, so the
            // tests of later services skip as well. The engine stays null, which SetUp does not
            // reach because it skips first.
            missing_peer() = "the private Secret Service did not take the drive's secret";
            return;
        }
        engine = new EngineChild(home->path(), record, seam);
    }
    // The engine goes first: its destructor waits for the process, which may still be using the
    // home directory. Deleting null pointers is harmless, so this also serves a suite whose
    // begin() returned false.
    static void end() {
        delete engine;
        engine = nullptr;
        delete store;
        store = nullptr;
        delete home;
        home = nullptr;
        release_idle_curl_handles();
    }
    // Gives "" both when there is no store and when the secret is not found. A comparison with an
    // expected token then fails, provided that the expected one is not empty.
    static std::string stored_secret(const std::string& host, const std::string& user) {
        std::string secret;
        if (store == nullptr || store->find(host, user, &secret) != kc::kOk) return "";
        return secret;
    }
    // The skips come before the assertions, because a missing session or a refused secret leaves
    // the engine null and would otherwise count as a failure.
    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        if (!missing_peer().empty()) GTEST_SKIP() << missing_peer();
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->started()) << "kvfs could not be started";
        client = std::make_unique<Client>(Service::kDrive);
        ASSERT_TRUE(client->connect()) << "the engine's port did not appear; its output:\n" << engine->output();
    }
    // Drops the client's ports after each test, while the engine keeps running for the next test
    // of the suite.
    void TearDown() override { client.reset(); }

    // Static members of a template exist once per argument. As each service's fixture passes
    // itself as Service, the three suites have separate homes, engines and stores.
    static inline TempDir* home = nullptr;
    static inline EngineChild* engine = nullptr;
    static inline kc::Store* store = nullptr;
    std::unique_ptr<Client> client;
};

// --- Dropbox ------------------------------------------------------------------------

class DropboxTwoProcess : public TwoProcessDrive<DropboxTwoProcess> {
public:
    // Public because the base class reads it as Service::kDrive. It is also the record's id, so
    // the client's port names and the engine's --mount argument agree.
    static constexpr const char* kDrive = "dbx-drive";

protected:
    static void SetUpTestSuite() {
        if (!begin()) return;
        fake = new FakeDropbox();
        fake->accept_token("sl.two-process");
        // With pages of 3, the seven files in "many" need three pages (3, 3 and 1), and the four
        // entries at the top need two. An engine that stops after the first page is noticed.
        fake->set_page_size(3);
        // Keeps the server from recording request bodies, which would include the 50 MB upload
        // below.
        fake->server.set_record_bodies(false);
        fake->put_file("/hello.txt", "hello from the fake");
        // Stored with "~!" at the front; the listing test expects the engine to show it as
        // "~$lock.docx".
        fake->put_file("/~!lock.docx", "lock");
        for (int i = 0; i < 7; ++i) fake->put_file("/many/f" + std::to_string(i), std::string(i + 1, 'x'));
        fake->make_folder("/dest");
        const json record = {{"name", "Dropbox Drive"},  {"id", kDrive},
                             {"type", "dropbox"},        {"host", "www.dropbox.com"},
                             {"username", "user@example.com"}, {"enabled", "true"}};
        // The secret is the very token that the fake was told to accept, so this drive works
        // without a refresh.
        launch(record, "sl.two-process", {fake->connect_to(), TestCertificateAuthority::shared().ca_file()});
    }
    static void TearDownTestSuite() {
        // Stops the engine while the fake still exists, so the process does not lose its service
        // in mid-request.
        end();
        delete fake;
        fake = nullptr;
    }

    static inline FakeDropbox* fake = nullptr;
};

TEST_F(DropboxTwoProcess, EnumeratesAcrossPagesAndFetches) {
    const json top = client->listing("0");
    ASSERT_TRUE(top.is_array()) << top.dump() << "\n" << engine->output();
    // The service holds "~!lock.docx". The engine has to translate the name, and id_in adds a
    // failure of its own if the listing shows another one.
    EXPECT_FALSE(Client::id_in(top, "~$lock.docx").empty());
    const json many = client->listing(Client::id_in(top, "many"));
    ASSERT_TRUE(many.is_array());
    EXPECT_EQ(many.size(), 7u) << many.dump();

    // The test does not create this folder, so a successful fetch includes making it.
    const fs::path to = home->path() / "fetch";
    // This parse throws on an answer that is not JSON; gtest reports the exception as a failure of
    // this test.
    const json fetched = json::parse(client->answer({{"command", "fetchItem"},
                                                     {"identifier", Client::id_in(top, "hello.txt")},
                                                     {"toFolder", to.string()}}));
    EXPECT_EQ(fetched.value("status", ""), "success") << fetched.dump();
    EXPECT_EQ(read_file(to / "hello.txt"), "hello from the fake");
}

TEST_F(DropboxTwoProcess, UploadsRenamesMovesAndDeletes) {
    const json top = client->listing("0");
    ASSERT_TRUE(top.is_array()) << engine->output();
    const std::string dest = Client::id_in(top, "dest");
    const fs::path src = home->path() / "upload";
    fs::create_directories(src);
    // The accented letter takes the name outside ASCII, so it has to survive the local path, the
    // JSON request and the service call unchanged.
    std::ofstream(src / "Café.txt") << "small upload";
    const json up = json::parse(client->answer({{"command", "uploadItemAtPath"}, {"path", (src / "Café.txt").string()},
                                                {"parentID", "0"}, {"name", "Café.txt"}, {"mtime", "1600000000"}}));
    ASSERT_TRUE(up.contains("itemID")) << up.dump() << "\n" << engine->output();
    EXPECT_EQ(fake->file("/Café.txt"), std::optional<std::string>("small upload"));

    // Session-sized: one 50,000,000-byte chunk and a short one.
    const std::string big = pattern_bytes(50'000'123, 3);
    std::ofstream(src / "big.bin", std::ios::binary) << big;
    const json large = json::parse(client->answer({{"command", "uploadItemAtPath"}, {"path", (src / "big.bin").string()},
                                                   {"parentID", dest}, {"name", "big.bin"}, {"mtime", "0"}}));
    ASSERT_TRUE(large.contains("itemID")) << large.dump() << "\n" << engine->output();
    const std::optional<std::string> stored = fake->file("/dest/big.bin");
    // Fatal, because reading *stored from an empty optional below would be undefined.
    ASSERT_TRUE(stored.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 50 MB, as
    // EXPECT_EQ would.
    EXPECT_TRUE(*stored == big);

    // Rename at the top, move into a folder and back to the top, delete.
    const std::string id = up.at("itemID");
    const json renamed = json::parse(client->answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", "0"},
                                                     {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_TRUE(fake->exists("/renamed.txt")) << renamed.dump() << "\n" << engine->output();
    // Each step uses the id from the answer before it, as a rename or move may give the item a new
    // one. When the answer has no id, the first one is used again.
    const json moved = json::parse(client->answer({{"command", "updateItem"}, {"identifier", renamed.value("itemID", id)},
                                                   {"parentID", dest}, {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_TRUE(fake->exists("/dest/renamed.txt")) << moved.dump();
    const json back = json::parse(client->answer({{"command", "updateItem"}, {"identifier", moved.value("itemID", id)},
                                                  {"parentID", "0"}, {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_TRUE(fake->exists("/renamed.txt")) << back.dump();
    // With "recursive" set to "false" the request is for a single item, and the answer is the
    // plain text "ok", not JSON.
    EXPECT_EQ(client->answer({{"command", "deleteItem"}, {"identifier", back.value("itemID", id)}, {"recursive", "false"}}), "ok");
    EXPECT_FALSE(fake->exists("/renamed.txt"));
}

// --- OneDrive ------------------------------------------------------------------------

class OneDriveTwoProcess : public TwoProcessDrive<OneDriveTwoProcess> {
public:
    static constexpr const char* kDrive = "od-drive";

protected:
    static void SetUpTestSuite() {
        if (!begin()) return;
        // The host and user name given here are repeated in stored_token(); the two places must
        // stay the same for the lookup to find the secret.
        account = new FakeMicrosoftAccount("onedrive", "onedrive.live.com", "user@example.com");
        // With rotation a refresh hands out a new refresh token, which lets the tests see whether
        // the engine writes it back.
        account->rotate_refresh_tokens();
        account->onedrive.set_page_size(3);
        account->onedrive.server.set_record_bodies(false);
        account->onedrive.put_file("hello.txt", "hello from the fake");
        for (int i = 0; i < 7; ++i) account->onedrive.put_file("many/f" + std::to_string(i), std::string(i + 1, 'x'));
        account->onedrive.make_folder("dest");
        json record = {{"name", "OneDrive Drive"}, {"id", kDrive}, {"enabled", "true"}};
        for (const auto& [k, v] : account->options()) {
            // The account's options fill in the rest of the record. "id" is left out because it
            // would overwrite kDrive, the name under which the engine is mounted and the client
            // looks for it.
            if (k != "id" && k != "tarnwell") record[k] = v;
        }
        // The stored secret is a refresh token, so the engine has to obtain an access token before
        // it can list anything.
        launch(record, account->refresh_token(), {account->connect_to(), TestCertificateAuthority::shared().ca_file()});
    }
    static void TearDownTestSuite() {
        end();
        delete account;
        account = nullptr;
    }
    static std::string stored_token() { return stored_secret("onedrive.live.com", "user@example.com"); }

    static inline FakeMicrosoftAccount* account = nullptr;
};

TEST_F(OneDriveTwoProcess, EnumeratesFetchesAndKeepsTheRotatedToken) {
    const json top = client->listing("0");
    ASSERT_TRUE(top.is_array()) << top.dump() << "\n" << engine->output();
    const json many = client->listing(Client::id_in(top, "many"));
    ASSERT_TRUE(many.is_array());
    EXPECT_EQ(many.size(), 7u) << many.dump();
    // The refresh answered a new refresh token: it replaced the old one.
    EXPECT_NE(account->oauth.last_refresh_token(), "");
    // The check before this one, that the fake's last token is not empty, gives this one its
    // meaning: stored_token() returns "" on failure, and two empty strings would be equal.
    EXPECT_EQ(stored_token(), account->oauth.last_refresh_token());

    const fs::path to = home->path() / "fetch";
    const json fetched = json::parse(client->answer({{"command", "fetchItem"},
                                                     {"identifier", Client::id_in(top, "hello.txt")},
                                                     {"toFolder", to.string()}}));
    EXPECT_EQ(fetched.value("status", ""), "success") << fetched.dump();
    EXPECT_EQ(read_file(to / "hello.txt"), "hello from the fake");
}

TEST_F(OneDriveTwoProcess, UploadsRenamesMovesDeletesAndRenewsARevokedToken) {
    const json top = client->listing("0");
    ASSERT_TRUE(top.is_array()) << engine->output();
    const std::string dest = Client::id_in(top, "dest");
    const fs::path src = home->path() / "upload";
    fs::create_directories(src);
    std::ofstream(src / "small.txt") << "small upload";
    const json up = json::parse(client->answer({{"command", "uploadItemAtPath"}, {"path", (src / "small.txt").string()},
                                                {"parentID", "0"}, {"name", "small.txt"}, {"mtime", "1600000000"}}));
    ASSERT_TRUE(up.contains("itemID")) << up.dump() << "\n" << engine->output();
    EXPECT_EQ(account->onedrive.file("small.txt"), std::optional<std::string>("small upload"));

    // A token revoked mid-run is refreshed, and the upload goes on: two
    // ranges of a session.
    const int grants = account->oauth.grants();
    account->oauth.revoke_access_tokens();
    const std::string big = pattern_bytes(9'000'000, 5);
    std::ofstream(src / "big.bin", std::ios::binary) << big;
    const json large = json::parse(client->answer({{"command", "uploadItemAtPath"}, {"path", (src / "big.bin").string()},
                                                   {"parentID", dest}, {"name", "big.bin"}, {"mtime", "0"}}));
    ASSERT_TRUE(large.contains("itemID")) << large.dump() << "\n" << engine->output();
    // Greater rather than exactly one more, so the test does not depend on how many refreshes the
    // engine needs.
    EXPECT_GT(account->oauth.grants(), grants);
    // The refresh during the upload rotated the token again, and the new one must have reached the
    // Secret Service too.
    EXPECT_EQ(stored_token(), account->oauth.last_refresh_token());
    const std::optional<std::string> stored = account->onedrive.file("dest/big.bin");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == big);

    const std::string id = up.at("itemID");
    // Rename at the top, move into "dest", move back, delete. The fake is asked for the expected
    // path after each request, so a wrong step shows where it happens.
    const json renamed = json::parse(client->answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", "0"},
                                                     {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_TRUE(account->onedrive.exists("renamed.txt")) << renamed.dump() << "\n" << engine->output();
    const json moved = json::parse(client->answer({{"command", "updateItem"}, {"identifier", renamed.value("itemID", id)},
                                                   {"parentID", dest}, {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_TRUE(account->onedrive.exists("dest/renamed.txt")) << moved.dump();
    // Going back to the top is tested apart from the move into a folder, because the parent is
    // then the special id "0" and not one taken from a listing.
    const json back = json::parse(client->answer({{"command", "updateItem"}, {"identifier", moved.value("itemID", id)},
                                                  {"parentID", "0"}, {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_TRUE(account->onedrive.exists("renamed.txt")) << back.dump() << "\n" << engine->output();
    EXPECT_EQ(client->answer({{"command", "deleteItem"}, {"identifier", back.value("itemID", id)}, {"recursive", "false"}}), "ok");
    EXPECT_FALSE(account->onedrive.exists("renamed.txt"));
}

// --- Google Drive --------------------------------------------------------------------

class GDriveTwoProcess : public TwoProcessDrive<GDriveTwoProcess> {
public:
    static constexpr const char* kDrive = "gd-drive";

protected:
    static void SetUpTestSuite() {
        if (!begin()) return;
        fake = new FakeGoogleDrive();
        fake->rotate_refresh_tokens();
        fake->set_page_size(3);
        fake->server.set_record_bodies(false);
        fake->add_file("", "hello.txt", "hello from the fake");
        // A Google document has no bytes of its own to download. Its id is kept because the link
        // file fetched in the test must contain it.
        doc = new std::string(fake->add_file("", "Plan", "", 1'700'000'000, "application/vnd.google-apps.document"));
        const std::string many = fake->add_folder("", "many");
        for (int i = 0; i < 7; ++i) fake->add_file(many, "f" + std::to_string(i), std::string(i + 1, 'x'));
        fake->add_folder("", "dest");
        json record = {{"name", "Google Drive"}, {"id", kDrive}, {"enabled", "true"}};
        for (const auto& [k, v] : fake->options()) {
            // "id" is skipped so that the record keeps kDrive.
            if (k != "id" && k != "tarnwell") record[k] = v;
        }
        launch(record, fake->refresh_token(), {fake->connect_to(), TestCertificateAuthority::shared().ca_file()});
    }
    static void TearDownTestSuite() {
        // end() has to run before the fake is deleted, as the engine may still be calling it.
        end();
        delete fake;
        fake = nullptr;
        delete doc;
        doc = nullptr;
    }
    static std::string stored_token() {
        // Host and user name are read from the same options that filled the record, so the lookup
        // matches what launch() stored. The fake must exist when this is called.
        const auto options = fake->options();
        return stored_secret(options.at("host"), options.at("username"));
    }

    static inline FakeGoogleDrive* fake = nullptr;
    static inline std::string* doc = nullptr;
};

TEST_F(GDriveTwoProcess, EnumeratesAndFetchesFilesAndLinkFiles) {
    const json top = client->listing("0");
    ASSERT_TRUE(top.is_array()) << top.dump() << "\n" << engine->output();
    const json many = client->listing(Client::id_in(top, "many"));
    ASSERT_TRUE(many.is_array());
    EXPECT_EQ(many.size(), 7u) << many.dump();
    EXPECT_EQ(stored_token(), fake->oauth.last_refresh_token());

    const fs::path to = home->path() / "fetch";
    // One ordinary file and one document. The document was added as "Plan", but the engine lists
    // and fetches it with the ending ".webloc".
    for (const std::string name : {"hello.txt", "Plan.webloc"}) {
        const json fetched = json::parse(client->answer({{"command", "fetchItem"},
                                                         {"identifier", Client::id_in(top, name)},
                                                         {"toFolder", to.string()}}));
        EXPECT_EQ(fetched.value("status", ""), "success") << name << ": " << fetched.dump();
    }
    EXPECT_EQ(read_file(to / "hello.txt"), "hello from the fake");
    // Looks for the document's address with its id anywhere in the file, so the format around the
    // link is not fixed by this test.
    EXPECT_NE(read_file(to / "Plan.webloc").find("https://docs.google.com/document/d/" + *doc), std::string::npos);
}

TEST_F(GDriveTwoProcess, UploadsRenamesMovesDeletesAndRenewsARevokedToken) {
    // The top's real id is My Drive's root, which the engine learnt: the
    // extension names the top by its root container.
    const char* kTop = "NSFileProviderRootContainerItemIdentifier";
    const json top = client->listing("0");
    ASSERT_TRUE(top.is_array()) << engine->output();
    const std::string dest = Client::id_in(top, "dest");
    const fs::path src = home->path() / "upload";
    fs::create_directories(src);
    std::ofstream(src / "small.txt") << "small upload";
    // The raw text is kept apart from the parsed value, because a discarded value could not show
    // what the engine really answered.
    const std::string up_text = client->answer({{"command", "uploadItemAtPath"}, {"path", (src / "small.txt").string()},
                                                {"parentID", kTop}, {"name", "small.txt"}, {"mtime", "1600000000"}});
    const json up = json::parse(up_text, nullptr, false);
    ASSERT_TRUE(up.contains("itemID")) << up_text << "\n" << engine->output();
    EXPECT_EQ(fake->content(fake->id_of("small.txt")), std::optional<std::string>("small upload"));

    // Taken before the revocation, so the check after the upload can tell that a new grant was
    // made.
    const int grants = fake->oauth.grants();
    fake->oauth.revoke_access_tokens();
    const std::string big = pattern_bytes(9'000'000, 9);
    std::ofstream(src / "big.bin", std::ios::binary) << big;
    const std::string large_text = client->answer({{"command", "uploadItemAtPath"}, {"path", (src / "big.bin").string()},
                                                   {"parentID", dest}, {"name", "big.bin"}, {"mtime", "0"}});
    const json large = json::parse(large_text, nullptr, false);
    // Tells an answer that is not JSON apart from a JSON answer without an id; the first case
    // prints the raw text.
    ASSERT_FALSE(large.is_discarded()) << large_text << "\n" << engine->output();
    ASSERT_TRUE(large.contains("itemID")) << large.dump() << "\n" << engine->output();
    EXPECT_GT(fake->oauth.grants(), grants);
    EXPECT_EQ(stored_token(), fake->oauth.last_refresh_token());
    const std::optional<std::string> stored = fake->content(fake->id_of("dest/big.bin"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == big);

    const std::string id = up.at("itemID");
    // The answers are not used and the same id serves all the steps, since a Google Drive id
    // belongs to the file and stays with it through renames and moves.
    client->answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", kTop}, {"name", "renamed.txt"}, {"mtime", 0}});
    EXPECT_FALSE(fake->id_of("renamed.txt").empty()) << engine->output();
    client->answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", dest}, {"name", "renamed.txt"}, {"mtime", 0}});
    EXPECT_FALSE(fake->id_of("dest/renamed.txt").empty());
    client->answer({{"command", "updateItem"}, {"identifier", id}, {"parentID", kTop}, {"name", "renamed.txt"}, {"mtime", 0}});
    // The same question as after the rename. It shows the return to the top because the check in
    // between found the file in "dest".
    EXPECT_FALSE(fake->id_of("renamed.txt").empty()) << engine->output();
    EXPECT_EQ(client->answer({{"command", "deleteItem"}, {"identifier", id}, {"recursive", "false"}}), "ok");
    // id_of() gives an empty string for a path that does not exist, so this confirms the delete on
    // the service and not just in the engine's answer.
    EXPECT_TRUE(fake->id_of("renamed.txt").empty());
}

} // namespace
