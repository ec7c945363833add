// The command server end to end: the `kvfs` program runs one S3 drive's
// engine in the application's mode ("--mount <id> --foreground --tarnwell")
// as its own process against moto_server, with its secret in a private
// Secret Service; this test program is the client side, owning the three
// client ports and speaking the wire format to the drive's server port. Every
// command of the table is sent and its answers checked, including progress
// messages, search paging, hostile requests and "toFolder" escapes.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "app/objects/FPUIViews.h"
#include "app/messaging/KvMessages.h"
#include "connections/s3_connection.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/tarnwell_client.h"
#include "core/logging.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "platform/ui/app.h"
#include "platform/ui/headless_host.h"
#include "support/test_support.h"
#include "engine/tarnwell.h"
#include "core/utils.h"

// Starts one engine process for a whole suite and talks to it as its clients would. The suite
// set-up fills the store, saves the drive's secret and record, and spawns the program; each test
// then opens its reply ports, waits for the server port and sends JSON requests under fresh
// message ids. Answers arrive either as the synchronous reply or on a Recorder under the same id.
// Many expected values come from a second drive object that calls the same store directly, past
// the engine. Store and engine outlive a single test, so what one test changes is there for the
// next.
extern char** environ;

using namespace orbisk_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace mp = orbisk::msgport;
namespace kc = orbisk::keychain;

namespace {

// Holds the reason why the tests can't run; empty means nothing is missing. The function-local
// static is built on first use, so the initializer of reexec_done can already write to it before
// main starts. The suite set-up adds its own failures here, and SetUp turns a non-empty text into
// a skip.
std::string& missing_peer() {
    static std::string reason;
    return reason;
}

// Runs the tests inside a private Secret Service session.
const bool reexec_done = orbisk_test::reexec_in_keyring_session(&missing_peer());

// The id has to be the same in three places: the "--mount" argument, the "id" of the favorites
// record and the port names that both sides build from it.
const std::string kDrive = "tw-drive";
// The lookup test takes the first entry of the bucket list and expects this name, so a bucket made
// by any test has to sort after it, as "twmade" and "twsettings" do.
const std::string kBucket = "twbucket";
// The bucket whose settings the administration commands change; it sorts
// after kBucket, and without its first letter it names no bucket.
const std::string kSettingsBucket = "twsettings";

// A client's reply port of the drive: records every message; answers search
// pages with the configured reply.
class Recorder : public ClientAnswers {
public:
    explicit Recorder(const std::string& kind) : ClientAnswers(kind, kDrive) {}
    std::string wait_final(int32_t msgid, std::chrono::seconds limit = 60s) { return final_answer(msgid, limit); }
};

// The peer, the home folder and the engine are static and live for the suite; the ports are
// members and live for one test. The order of the tests counts where one uses up sample data: the
// lookup test needs the folder "tree", which the upload test deletes later.
class TarnwellProcess : public ::testing::Test {
protected:
    // Each early return leaves engine_pid at -1 and the later pointers null; SetUp then reports
    // why. The order matters: the home is made private before the secret, the record and the
    // engine exist, and the record and the secret are in place before the engine starts and looks
    // for them.
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return;
        peer = new Peer("moto");
        if (!peer->available()) return;
        home = new TempDir();
        const fs::path h = home->path();
        orbisk_test::use_private_home(h);
        endpoint = new std::string(peer->setting("ENDPOINT"));

        // Sample data, made directly on the peer.
        plain_request("PUT", *endpoint + "/" + kBucket);
        plain_request("PUT", *endpoint + "/" + kBucket + "/hello.txt", "hello from the command server");
        plain_request("PUT", *endpoint + "/" + kBucket + "/hello.txt", "hello from the command server");
        for (const char* key : {"tree/a.txt", "tree/b.txt", "tree/deep/c.txt", "treeish.txt"}) {
            plain_request("PUT", *endpoint + "/" + kBucket + "/" + key, key);
        }
        // The search test counts exactly these five keys, many/f0 to many/f4, so another key with
        // "many/" in its name would change its result.
        for (int i = 0; i < 5; ++i) plain_request("PUT", *endpoint + "/" + kBucket + "/many/f" + std::to_string(i), "x");
        // Kept in memory for the suite, because the fetch test compares the file it receives with
        // these bytes. The length gives two full pieces of 640,000 and a rest of 220,000, which
        // fixes the progress values expected there.
        big = new std::string(pattern_bytes(1'500'000, 7));
        {
            // Larger bodies go through the backend's own upload.
            MemoryKeychain keychain;
            // The same key id and secret are used three times: here, in the Secret Service entry
            // and, for the key id, in the drive's record. The direct drives of the tests repeat
            // them too, so they have to be changed together.
            auto s3 = make_s3_drive(keychain, *endpoint, "AKIDTARNWELL", "secret-of-the-drive");
            TempDir scratch;
            LocalFile file(scratch, "big.bin", *big);
            bool cancel = false;
            // A failed upload only records a reason and the set-up goes on; SetUp then skips the
            // tests because missing_peer() is no longer empty.
            if (!s3->upload("/" + kBucket + "/big.bin", "", "", file.fd(), &cancel).success()) {
                missing_peer() = "the sample object could not be uploaded";
            }
        }
        for (const char* key : {"tree/a.txt", "tree/b.txt", "tree/deep/c.txt", "treeish.txt"}) {
            plain_request("PUT", *endpoint + "/" + kBucket + "/" + key, key);
        }
        for (int i = 0; i < 5; ++i) {
            plain_request("PUT", *endpoint + "/" + kBucket + "/many/f" + std::to_string(i), "x");
        }
        // The "-dst" bucket is the destination that the replication rules of the administration
        // test name, so it has to exist beside the settings bucket.
        for (const std::string& b : {kSettingsBucket, kSettingsBucket + "-dst"}) {
            plain_request("PUT", *endpoint + "/" + b);
        }
        plain_request("PUT", *endpoint + "/" + kSettingsBucket + "/obj.txt", "obj");

        auto store = kc::make_secret_service_store();
        // The secret is stored under the endpoint and the key id, the same two values that the
        // record below gives as "host" and "username". The record itself holds no secret, so a
        // difference between the two places would leave the engine without one.
        if (!store || store->add(*endpoint, "AKIDTARNWELL", "secret-of-the-drive") != kc::kOk) {
            missing_peer() = "the private Secret Service did not take the drive's secret";
            return;
        }
        // The "enabled" value is the text "true", not a JSON boolean.
        const json records = json::array({{{"name", "Tarnwell Drive"},
                                           {"id", kDrive},
                                           {"type", "s3"},
                                           {"host", *endpoint},
                                           {"username", "AKIDTARNWELL"},
                                           {"enabled", "true"}}});
        fs::create_directories(h / "data/Orbisk");
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // file is therefore complete before the engine is spawned; a named stream would stay open,
        // perhaps unwritten, until the end of the function.
        std::ofstream(h / "data/Orbisk/favorites.json") << records.dump(2);

        const std::string kvfs = program_path("kvfs");
        log_path = new std::string((h / "kvfs.log").string());
        posix_spawn_file_actions_t actions;
        orbisk_test::no_terminal_input(actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added, so standard error becomes a copy of the
        // log opened one line above. In the other order it would go to the test program's own
        // output. Sharing one open file also gives both streams one write position, so neither
        // overwrites the other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args = {kvfs, "--mount", kDrive, "--foreground", "--tarnwell"};
        std::vector<char*> argv;
        // The pointers lead into the strings held by args, so args must stay unchanged and alive
        // until the spawn call has returned. The array needs the closing null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number and leaves the pid unspecified on failure, hence the
        // explicit -1. SetUp's assertion and the check before the kill both depend on that value.
        if (posix_spawn(&engine_pid, kvfs.c_str(), &actions, nullptr, argv.data(), environ) != 0) engine_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // The engine is ended first, since it still uses the store of the peer and files below the
    // home folder. Deleting a null pointer does nothing, which covers the early returns of the
    // set-up.
    static void TearDownTestSuite() {
        if (engine_pid > 0) {
            ::kill(engine_pid, SIGTERM);
            // Waiting reaps the child, so no zombie stays behind, and makes sure it is gone before
            // its folder is removed.
            int status = 0;
            ::waitpid(engine_pid, &status, 0);
            // Without the reset, a repeated run of the suite whose set-up stops early would signal
            // a pid that may by then belong to another process.
            engine_pid = -1;
        }
        delete peer;
        peer = nullptr;
        delete home;
        home = nullptr;
        release_idle_curl_handles();
    }

    void SetUp() override {
        // This check has to come first: without the session the set-up returned before making the
        // peer, and the next line would follow a null pointer.
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        if (!missing_peer().empty()) GTEST_SKIP() << missing_peer();
        // A failure rather than a skip: by now everything the engine needs is there, so a program
        // that did not start is an error.
        ASSERT_GT(engine_pid, 0) << "kvfs could not be started";
        // The client ports are opened before the server port is looked up, so they exist before
        // the first request is sent. The third port, "kvactionclient", is left to the tests that
        // need it, because the engine answers differently while it is absent.
        kv = std::make_unique<Recorder>("kvclient");
        ui = std::make_unique<Recorder>("kvuiclient");
        ASSERT_TRUE(kv->ok() && ui->ok());
        // Up to 600 tries with 50 ms between them, about 30 seconds. The first test pays for the
        // engine's start; later ones normally find the port at the first try.
        for (int i = 0; i < 600 && !server; ++i) {
            server = mp::RemotePort::open(Tarnwell::port_name("kvserver", kDrive));
            if (!server) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(server) << "the engine's port did not appear; its output:\n" << engine_output();
    }
    // Gives up the port names so that the next test can own them again. Resetting an empty pointer
    // is harmless, so this also suits a skipped test and one that has closed a port itself.
    void TearDown() override {
        server.reset();
        kv.reset();
        ui.reset();
    }
    // Returns the log as written so far, standard output and error together. It follows log_path
    // without a check, so it may be called only once the set-up has got as far as choosing the log
    // file. The extra parentheses keep the line from being read as a function declaration.
    static std::string engine_output() {
        std::ifstream in(*log_path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Sends one-way, as the clients do; returns the message id.
    int32_t send(const json& request) { return send_text(request.dump()); }
    // Takes raw text so that input which is not JSON can be sent as well. A failed send marks the
    // test as failed but still returns the id, and a later wait for that id then finds no answer.
    int32_t send_text(const std::string& text) {
        const int32_t id = next_id++;
        EXPECT_EQ(server->send(id, text, 5000ms), mp::SendResult::success);
        return id;
    }
    // Sends and waits for the synchronous reply.
    std::string request_reply(const std::string& text) {
        // The id is used up but not returned, so a caller of this method sees the synchronous
        // reply and not what may arrive on a client port.
        mp::ReplyData reply;
        EXPECT_EQ(server->send_request(next_id++, text, 5000ms, 60000ms, reply), mp::SendResult::success);
        // A reply without data becomes a text of its own, so that it can't be taken for an empty
        // reply.
        return reply.value_or("<no data>");
    }
    // The answer to a request; upload progress reports under the same id come first.
    std::string answer(Recorder& r, const json& request) { return r.wait_final(send(request)); }
    // The identifier "0" lists the buckets; otherwise it is the itemID of a bucket or folder. An
    // answer that isn't JSON makes the parser throw, which fails the test. Several tests also call
    // this just so that the engine gets to know the items.
    json listing(const std::string& id) { return json::parse(answer(*kv, {{"command", "enumerateItemsJSON"}, {"identifier", id}})); }
    // Returns the itemID of the first entry with exactly this name. If there is none, the failure
    // is recorded and an empty id returned, so the calling test goes on and may report further
    // failures that follow from it.
    std::string id_in(const json& list, const std::string& name) {
        for (const auto& e : list) {
            if (e.at("name") == name) return e.at("itemID");
        }
        ADD_FAILURE() << "no " << name << " in " << list.dump();
        return "";
    }
    std::string bucket_id() { return id_in(listing("0"), kBucket); }

    static Peer* peer;
    static TempDir* home;
    static std::string* endpoint;
    static std::string* big;
    static std::string* log_path;
    static pid_t engine_pid;
    // Static, so ids keep rising across the tests: an answer that arrives late from one test can't
    // match a request of the next.
    static int32_t next_id;
    std::unique_ptr<Recorder> kv;
    std::unique_ptr<Recorder> ui;
    std::shared_ptr<mp::RemotePort> server;
};
Peer* TarnwellProcess::peer = nullptr;
TempDir* TarnwellProcess::home = nullptr;
std::string* TarnwellProcess::endpoint = nullptr;
std::string* TarnwellProcess::big = nullptr;
std::string* TarnwellProcess::log_path = nullptr;
pid_t TarnwellProcess::engine_pid = -1;
int32_t TarnwellProcess::next_id = 100;

TEST_F(TarnwellProcess, StatusShutdownAndHostileRequests) {
    EXPECT_EQ(answer(*ui, {{"command", "status"}}), "active");
    // In this mode the command is acknowledged without ending the process, as the status request
    // after it proves. The later tests need that, because they use the same engine.
    EXPECT_EQ(answer(*ui, {{"command", "shutdown"}}), "ok");
    EXPECT_EQ(answer(*ui, {{"command", "status"}}), "active");  // still serving
    EXPECT_EQ(request_reply("this is not json"), "no obvious command");
    EXPECT_EQ(request_reply(R"({"command":"frobnicate"})"), "no obvious command");
    EXPECT_EQ(request_reply(R"({"command":"fetchItem","identifier":["x"],"toFolder":"/tmp"})"),
              "invalid request: \"identifier\" must be a text");
    // A command that answers on a client port still gives a waiting caller this fixed text. The
    // real answer, "active", goes to the UI client's port, as the first check of this test shows.
    EXPECT_EQ(request_reply(R"({"command":"status"})"), Tarnwell::reply_from());
    EXPECT_EQ(request_reply(R"({"command":"currentSyncAnchorWithCompletionHandler"})"), Tarnwell::reply_from());
    // Commands for the UI extension's port while it has none.
    EXPECT_EQ(request_reply(R"({"command":"getObjectURL","identifier":"/x","expiration":"60"})"),
              "no obvious command");
}

// Follows items from the bucket list down to single records and checks that a listing and a single
// lookup describe the same item alike.
TEST_F(TarnwellProcess, LookupEnumerationAndBuckets) {
    const json buckets = json::parse(answer(*ui, {{"command", "getBuckets"}}));
    ASSERT_TRUE(buckets.is_array());
    EXPECT_EQ(buckets.at(0).at("name"), kBucket);
    EXPECT_TRUE(buckets.at(0).at("ctime").is_number_integer());

    // Compared as text, so the order of the keys counts; they stand in alphabetical order. For the
    // root "folder" is a boolean, whereas the records of ordinary items carry 0 or 1.
    EXPECT_EQ(answer(*kv, {{"command", "itemForIdentifier"}, {"identifier", "NSFileProviderRootContainerItemIdentifier"}}),
              R"({"folder":true,"itemID":"root","mtime":0,"name":"tarnwell",)"
              R"("parentID":"NSFileProviderRootContainerItemIdentifier","size":0})");
    const std::string bucket = bucket_id();
    const json items = listing(bucket);
    const std::string hello = id_in(items, "hello.txt");
    const json record = json::parse(answer(*kv, {{"command", "itemForIdentifier"}, {"identifier", hello}}));
    EXPECT_EQ(record.at("path"), "/" + kBucket + "/hello.txt");
    // The listing and the lookup must agree on the size of the same id. The loop can't pass by
    // finding nothing, since id_in has just found that id in this list.
    for (const auto& e : items) {
        if (e.at("itemID") == hello) {
            EXPECT_EQ(record.at("size"), e.at("size"));
        }
    }
    EXPECT_EQ(record.at("folder"), 0);
    EXPECT_EQ(id_in(items, "tree").empty(), false);
    EXPECT_EQ(answer(*kv, {{"command", "deletedItemIDs"}, {"identifier", "x"}}), "[]");
    // The answer is empty even for an item that the engine has just listed.
    EXPECT_EQ(answer(*ui, {{"command", "pathForIdentifier"}, {"identifier", hello}}), "");
    // Here the synchronous reply carries the data itself, unlike the fixed text that other
    // commands give back, so no Recorder is asked. The check below is a lower bound because other
    // tests add objects to this bucket.
    const json changes = json::parse(request_reply(
        json{{"command", "enumeratorForContainerItemIdentifier"}, {"identifier", bucket}}.dump()));
    EXPECT_GE(changes.size(), 3u);
}

TEST_F(TarnwellProcess, FetchSendsProgressThenTheItemAndStaysInsideToFolder) {
    const std::string big_id = id_in(listing(bucket_id()), "big.bin");
    const fs::path to = home->path() / "fetch";
    const int32_t id = send({{"command", "fetchItem"}, {"identifier", big_id}, {"toFolder", to.string()}});
    // 1,500,000 bytes in pieces of 640,000: progress after the first two.
    const auto messages = kv->wait(id, 3);
    // Fatal, because the lines below index the messages: two progress reports and the final
    // record.
    ASSERT_EQ(messages.size(), 3u);
    // The percentages are cut, not rounded: 640,000 of 1,500,000 is 42.67 and gives 42; 1,280,000
    // is 85.33 and gives 85. The texts are compared exactly, including the blank before the second
    // colon.
    EXPECT_EQ(messages[0], R"({"status": "progress", "progressPercentage" : 42})");
    EXPECT_EQ(messages[1], R"({"status": "progress", "progressPercentage" : 85})");
    const json done = json::parse(messages[2]);
    EXPECT_EQ(done.at("status"), "success");
    EXPECT_EQ(done.at("item").at("itemID"), big_id);
    // The file lands under the bucket's name and its key inside "toFolder", here
    // fetch/twbucket/big.bin. The test doesn't make these folders; the engine does.
    std::ifstream in(to / kBucket / "big.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE so that a difference doesn't print one and a half million bytes
    // twice.
    EXPECT_TRUE(bytes == *big);

    // A relative "toFolder", and a link planted where the bucket's folder goes.
    const fs::path outside = home->path() / "outside";
    fs::create_directories(outside);
    const fs::path trap = home->path() / "trap";
    fs::create_directories(trap);
    // The engine would write to trap/twbucket/big.bin. If it followed this link, the file would
    // appear in "outside", which has to be empty at the end.
    fs::create_symlink(outside, trap / kBucket);
    for (const std::string& folder : {std::string("relative/folder"), trap.string()}) {
        const json failed = json::parse(answer(*kv, {{"command", "fetchItem"}, {"identifier", big_id}, {"toFolder", folder}}));
        EXPECT_EQ(failed.at("status"), "error") << folder;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    // An unknown id is answered with an empty object, not with the "error" status of a refused
    // folder.
    EXPECT_EQ(answer(*kv, {{"command", "fetchItem"}, {"identifier", "no-such-id"}, {"toFolder", to.string()}}), "{}");
}

TEST_F(TarnwellProcess, UploadRenameMoveAndDelete) {
    // What the store holds, read through a backend of its own: -1 when the key is missing.
    MemoryKeychain keychain;
    // The checks ask the store itself, so an engine that merely reported a change without making
    // it would be noticed.
    auto direct = make_s3_drive(keychain, *endpoint, "AKIDTARNWELL", "secret-of-the-drive");
    // Lists the folder part of the key and looks for its last part: for "newdir/renamed.txt" it
    // reads the folder /twbucket/newdir and searches for "renamed.txt". An empty object has size
    // 0, so "present" is tested as 0 or more and "missing" as -1.
    auto stored_size = [&](const std::string& key) -> int64_t {
        const std::string full = "/" + kBucket + "/" + key;
        std::vector<RepoObject> items;
        direct->listdir(dirname_from_path(full), "", items);
        for (const RepoObject& ro : items) {
            if (ro.name == basename_from_path(full)) return ro.size;
        }
        return -1;
    };
    const std::string bucket = bucket_id();
    const fs::path src = home->path() / "upload";
    fs::create_directories(src / "newdir");
    std::ofstream(src / "up.txt") << "uploaded through the engine";
    // The time is sent as text here and as a number in the updateItem requests below; the engine
    // has to take both.
    const json up = json::parse(answer(*kv, {{"command", "uploadItemAtPath"}, {"path", (src / "up.txt").string()},
                                             {"parentID", bucket}, {"name", "up.txt"}, {"mtime", "1600000000"}}));
    // Fatal, since the record's path and itemID are needed from here on; the engine's log is
    // printed as it may tell why the upload was refused.
    ASSERT_TRUE(up.contains("path")) << up.dump() << "\n" << engine_output();
    EXPECT_EQ(up.at("path"), "/" + kBucket + "/up.txt");
    EXPECT_EQ(stored_size("up.txt"), static_cast<int64_t>(std::string("uploaded through the engine").size()));
    // The same command makes a folder when the local path is a directory; the record then has
    // "folder" 1.
    const json dir = json::parse(answer(*kv, {{"command", "uploadItemAtPath"}, {"path", (src / "newdir").string()},
                                              {"parentID", bucket}, {"name", "newdir"}, {"mtime", "0"}}));
    EXPECT_EQ(dir.at("path"), "/" + kBucket + "/newdir");
    EXPECT_EQ(dir.at("folder"), 1);

    // Rename in place, then move into the new folder; the synchronous reply
    // and the extension's answer are the same record.
    const std::string up_id = up.at("itemID");
    // The same parent with another name is a rename. The id from the upload stays in use for the
    // rename, the move and the delete, so it has to follow the item although its key changes each
    // time.
    const json renamed = json::parse(answer(*kv, {{"command", "updateItem"}, {"identifier", up_id},
                                                  {"parentID", bucket}, {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_EQ(renamed.at("path"), "/" + kBucket + "/renamed.txt");
    EXPECT_GE(stored_size("renamed.txt"), 0);
    // Object stores have no rename, so the old key must be looked for as well: a copy left behind
    // would show here.
    EXPECT_EQ(stored_size("up.txt"), -1);
    // The same name with another parent is a move; the new parent is given by the itemID from the
    // folder's record, not by a path.
    const json moved = json::parse(answer(*kv, {{"command", "updateItem"}, {"identifier", up_id},
                                                {"parentID", dir.at("itemID")}, {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_EQ(moved.at("path"), "/" + kBucket + "/newdir/renamed.txt");
    EXPECT_GE(stored_size("newdir/renamed.txt"), 0);

    // Delete a file, then a folder with everything below it; "treeish.txt"
    // shares the folder's prefix and stays.
    EXPECT_EQ(answer(*kv, {{"command", "deleteItem"}, {"identifier", up_id}, {"recursive", "false"}}), "ok");
    EXPECT_EQ(stored_size("newdir/renamed.txt"), -1);
    const std::string tree = id_in(listing(bucket), "tree");
    // Asked for its effect on the engine; the result is dropped. It covers the folder's direct
    // entries, a.txt, b.txt and deep, while the content of deep is never listed. The recursive
    // delete must remove tree/deep/c.txt all the same.
    listing(tree);
    EXPECT_EQ(answer(*kv, {{"command", "deleteItem"}, {"identifier", tree}, {"recursive", "true"}}), "ok");
    for (const char* key : {"tree/a.txt", "tree/b.txt", "tree/deep/c.txt"}) {
        EXPECT_EQ(stored_size(key), -1) << key;
    }
    EXPECT_GE(stored_size("treeish.txt"), 0);
    // An unknown id changes nothing and is no failure.
    EXPECT_EQ(answer(*kv, {{"command", "deleteItem"}, {"identifier", "no-such-id"}}), "ok");
}

TEST_F(TarnwellProcess, SearchPagesUntilDoneOrCanceled) {
    // Moto pages listings by 1000 keys: one page with "more" false.
    ui->set_reply("");
    // The bucket is given by its bare name, without a slash in front, and the search text is
    // matched against keys that include their folder.
    const auto pages = ui->wait(send({{"command", "searchBucket"}, {"identifier", kBucket}, {"searchString", "many/"}}));
    ASSERT_EQ(pages.size(), 1u);
    const json page = json::parse(pages[0]);
    EXPECT_EQ(page.at("status"), "success");
    EXPECT_EQ(page.at("more"), false);
    EXPECT_EQ(page.at("items").size(), 5u);
    const auto none = ui->wait(send({{"command", "searchBucket"}, {"identifier", kBucket}, {"searchString", "zzz-nothing"}}));
    // A search without a hit is a success, and its "items" is null rather than an empty list.
    EXPECT_EQ(none.at(0), R"({"items":null,"more":false,"status":"success"})");
}

TEST_F(TarnwellProcess, S3AdministrationRelaysTheBackendsText) {
    // The same calls made directly give the texts the engine must relay.
    MemoryKeychain keychain;
    auto direct = make_s3_drive(keychain, *endpoint, "AKIDTARNWELL", "secret-of-the-drive");
    const std::string b = "/" + kBucket;
    EXPECT_EQ(answer(*ui, {{"command", "createBucket"}, {"name", "twmade"}, {"region", "eu-west-1"}}),
              R"({"status":"success"})");
    // Versioning stays on in this bucket for the tests that follow. Making the same change a
    // second time directly leaves the state as it is, so the two replies can be compared.
    EXPECT_EQ(answer(*ui, {{"command", "setBucketVersioning"}, {"identifier", b}, {"enable", true}}),
              direct->setBucketVersioning(b, true));
    // One request and the way to get its expected text. The function runs after the engine has
    // answered, so it meets the state that the engine's command left. The text "*" stands for a
    // reply whose wording isn't compared.
    struct Row {
        json request;
        std::function<std::string()> expected;
    };
    const std::string cors = R"(<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>)";
    const std::string policy =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::twbucket/*"}]})";
    // The order of the rows is part of the test: policy, CORS and encryption are set before they
    // are read, so those getters have something to return. Replication and lifecycle are not set
    // in this bucket, so for them the engine must relay the store's own reply to that.
    const std::vector<Row> rows = {
        {{{"command", "getACL"}, {"identifier", b}}, [&] { return direct->getACL(b); }},
        {{{"command", "setBucketPolicy"}, {"identifier", b}, {"policy", policy}}, [&] { return direct->setBucketPolicy(b, policy); }},
        {{{"command", "getBucketPolicy"}, {"identifier", b}}, [&] { return direct->getBucketPolicy(b); }},
        {{{"command", "setBucketCORS"}, {"identifier", b}, {"cors", cors}}, [&] { return direct->setBucketCORS(b, cors); }},
        {{{"command", "getBucketCORS"}, {"identifier", b}}, [&] { return direct->getBucketCORS(b); }},
        {{{"command", "getBucketReplication"}, {"identifier", b}}, [&] { return direct->getBucketReplication(b); }},
        {{{"command", "getBucketLifecycle"}, {"identifier", b}}, [&] { return direct->getBucketLifecycle(b); }},
        {{{"command", "getBucketVersioning"}, {"identifier", b}}, [&] { return direct->getBucketVersioning(b); }},
        {{{"command", "setBucketAcceleration"}, {"identifier", b}, {"enable", false}}, [&] { return direct->setBucketAcceleration(b, false); }},
        {{{"command", "getBucketAcceleration"}, {"identifier", b}}, [&] { return direct->getBucketAcceleration(b); }},
        {{{"command", "setBucketEncryption"}, {"identifier", b}, {"encryptionType", "AES256"}, {"encryptionKeyID", ""}},
         [&] { return direct->setBucketEncryption(b, "AES256", ""); }},
        {{{"command", "getBucketEncryption"}, {"identifier", b}}, [&] { return direct->getBucketEncryption(b); }},
        {{{"command", "getBucketLogging"}, {"identifier", b}}, [&] { return direct->getBucketLogging(b); }},
        {{{"command", "signURL"}, {"identifier", b + "/hello.txt"}, {"expiration", "0"}}, [&] { return direct->signURL(b + "/hello.txt", "0"); }},
        {{{"command", "setObjectEncryption"}, {"identifier", b + "/hello.txt"}, {"encryptionType", "AES256"}, {"encryptionKeyID", ""}},
         [&] { return std::string("*"); }},
        {{{"command", "setObjectStorageClass"}, {"identifier", b + "/hello.txt"}, {"storageClass", "STANDARD_IA"}},
         [&] { return std::string("*"); }},
        {{{"command", "listKMS"}, {"identifier", b}}, [&] { return direct->listKMS(b); }},
        {{{"command", "listKMSKeys"}, {"identifier", b}}, [&] { return direct->listKMSKeys(b); }},
    };
    // Error replies differ only in their request ids.
    const std::regex request_id("<RequestId>[^<]*</RequestId>");
    for (const auto& row : rows) {
        // The request ids are cut from both sides, since two calls never share one. The marker "*"
        // passes through this unchanged.
        const std::string got = std::regex_replace(answer(*ui, row.request), request_id, "");
        const std::string want = std::regex_replace(row.expected(), request_id, "");
        if (want == "*") EXPECT_NE(got, "error") << row.request.dump();
        else EXPECT_EQ(got, want) << row.request.dump();
    }
    // Depends on the setObjectStorageClass row above having run. The header's name is tried in
    // lower case first, then capitalised, and a missing header gives an empty text that fails the
    // comparison.
    const json metadata = json::parse(answer(*ui, {{"command", "getObjectMetadata"}, {"identifier", b + "/hello.txt"}}));
    EXPECT_EQ(metadata.value("x-amz-storage-class", metadata.value("X-Amz-Storage-Class", "")), "STANDARD_IA");

    // With the UI extension's port: copies to it, and its two object commands.
    Recorder action("kvactionclient");
    // From here on the third client port exists. The first test shows the other side: without it,
    // getObjectURL is answered with "no obvious command".
    ASSERT_TRUE(action.ok());
    const std::string hello = id_in(listing(bucket_id()), "hello.txt");
    // Here the identifier is an itemID, while most rows above use a path; the engine has to
    // resolve both to the same object.
    const int32_t acl = send({{"command", "getACL"}, {"identifier", hello}});
    EXPECT_EQ(ui->wait(acl).at(0), direct->getACL(b + "/hello.txt"));
    // The UI client's answer was awaited one line above, so it can be read without waiting again.
    // Both ports must get the same text under the same id.
    EXPECT_EQ(action.wait(acl).at(0), ui->now(acl).at(0));
    const int32_t url = send({{"command", "getObjectURL"}, {"identifier", b + "/hello.txt"}, {"expiration", "0"}});
    const std::string signed_url = json{{"url", direct->signURL(b + "/hello.txt", "0")}}.dump();
    EXPECT_EQ(action.wait(url).at(0), signed_url);
    // A path that names no object gives an empty JSON object, whereas a restore of an unknown id
    // gives an empty text.
    const int32_t unknown = send({{"command", "getObjectURL"}, {"identifier", b + "/nothing"}, {"expiration", "60"}});
    EXPECT_EQ(action.wait(unknown).at(0), "{}");
    const int32_t restore = send({{"command", "initiateGlacierRestore"}, {"identifier", "no-such-id"}, {"tier", "bulk"}, {"days", "1"}});
    EXPECT_EQ(action.wait(restore).at(0), "");
    const int32_t kms = send({{"command", "listKMS"}, {"identifier", b}});
    EXPECT_EQ(action.wait(kms).at(0), ui->wait(kms).at(0));
}

// The UI extension's object actions with only its own port open: each is
// answered there; changing the class or the encryption (a copy of the object
// onto itself) keeps the object's other settings and its ACL; an ACL
// written keeps the owner; a restore names the item by its path.
TEST_F(TarnwellProcess, ObjectActionsOfTheUIExtensionKeepWhatTheyDoNotChange) {
    MemoryKeychain keychain;
    auto direct = make_s3_drive(keychain, *endpoint, "AKIDTARNWELL", "secret-of-the-drive");
    const std::string b = "/" + kBucket;
    const std::string keep = b + "/keep.txt", cold = b + "/cold.bin";
    const std::string all_users = "http://acs.amazonaws.com/groups/global/AllUsers";
    // The canned ACL, the metadata and the content type are what the later steps must not lose;
    // each of them is looked at again after a change.
    ASSERT_EQ(plain_request("PUT", *endpoint + keep, "kept bytes", {"Content-Type: text/plain", "x-amz-acl: public-read", "x-amz-meta-origin: test"}).status, 200);
    ASSERT_EQ(plain_request("PUT", *endpoint + cold, "cold bytes", {"Content-Type: text/plain"}).status, 200);
    // Encrypted beforehand so that the change of storage class has an encryption to keep. The
    // other object is moved to an archive class, since a restore applies only to archived objects.
    ASSERT_NE(direct->setObjectEncryption(keep, "AES256", ""), "error");
    ASSERT_NE(direct->setObjectStorageClass(cold, "GLACIER"), "error");
    listing(bucket_id());  // the engine learns the items
    // Closes the UI client's port, leaving the extension's as the one that can receive these
    // answers. The member is null for the rest of this test, so nothing below may use it.
    ui.reset();
    Recorder action("kvactionclient");
    ASSERT_TRUE(action.ok());
    // Takes the first message under the id. If none comes, at(0) throws and the test fails instead
    // of comparing nothing.
    auto ask = [&](const json& request) { return action.wait(send(request)).at(0); };
    auto head = [&](const std::string& path) {
        return json::parse(ask({{"command", "getObjectMetadata"}, {"identifier", path}}), nullptr, false);
    };
    // Turns the ACL's XML into one text per grant, "grantee permission", in the order of the
    // document; an ID and a group's URI are treated alike. The lazy matches stop at the nearest
    // tag, so a grantee is paired with the permission of its own grant.
    auto grants_of = [&](const std::string& path) {
        const std::string acl = ask({{"command", "getACL"}, {"identifier", path}});
        std::vector<std::string> out;
        const std::regex grant("<Grant>.*?(<ID>|<URI>)([^<]*)</(ID|URI)>.*?<Permission>([^<]*)</Permission>");
        // The iterator keeps references to the text and the pattern, so both have to be named
        // variables that outlive the loop.
        for (std::sregex_iterator it(acl.begin(), acl.end(), grant), end; it != end; ++it)
            out.push_back((*it)[2].str() + " " + (*it)[4].str());
        return out;
    };
    // Two uses: the list that must still hold after each change, and the source of the owner's ID,
    // which is cut from the first entry up to its first blank. The owner's grant therefore has to
    // come first.
    const auto before = grants_of(keep);
    ASSERT_NE(std::find(before.begin(), before.end(), all_users + " READ"), before.end()) << ::testing::PrintToString(before);

    EXPECT_NE(ask({{"command", "setObjectStorageClass"}, {"identifier", keep}, {"storageClass", "STANDARD_IA"}}), "error");
    json m = head(keep);
    EXPECT_EQ(m.value("x-amz-storage-class", ""), "STANDARD_IA");
    EXPECT_EQ(m.value("x-amz-server-side-encryption", ""), "AES256");
    EXPECT_EQ(m.value("x-amz-meta-origin", ""), "test");
    EXPECT_EQ(m.value("Content-Type", m.value("content-type", "")), "text/plain");
    // S3 doesn't carry an ACL over when an object is copied, even onto itself. This holds only if
    // the engine sets the grants again after or with the copy.
    EXPECT_EQ(grants_of(keep), before);

    EXPECT_NE(ask({{"command", "setObjectEncryption"}, {"identifier", keep}, {"encryptionType", "None"}, {"encryptionKeyID", ""}}),
              "error");
    m = head(keep);
    EXPECT_EQ(m.value("x-amz-storage-class", ""), "STANDARD_IA");
    EXPECT_EQ(grants_of(keep), before);
    // This request is unsigned, so it succeeds through the grant to all users; it shows that the
    // grant works and that the copies kept the bytes.
    const auto got = plain_request("GET", *endpoint + keep);
    EXPECT_EQ(got.body, "kept bytes") << got.status << " " << ::testing::PrintToString(got.headers);

    // The ACL: the owner's grant and an added group's, read back as sent.
    const std::string owner = before.front().substr(0, before.front().find(' '));
    EXPECT_EQ(ask({{"command", "setObjectACL"},
                   {"identifier", keep},
                   {"owner", {{"ID", owner}}},
                   {"grants", json::array({{{"type", "CanonicalUser"}, {"grantee", owner}, {"permission", "FULL_CONTROL"}},
                                           {{"type", "Group"}, {"grantee", all_users}, {"permission", "WRITE_ACP"}}})}}),
              "");
    // The list sent replaces the old one as a whole: the READ grant for all users from the upload
    // is gone, and only the two grants sent remain.
    EXPECT_EQ(grants_of(keep), (std::vector<std::string>{owner + " FULL_CONTROL", all_users + " WRITE_ACP"}));
    EXPECT_NE(ask({{"command", "setObjectACL"}, {"identifier", keep}, {"owner", {{"ID", owner}}},
                   {"grants", json::array({{{"type", "Group"}, {"grantee", all_users}, {"permission", "NONE"}}})}})
                  .find(R"("status":"error")"),
              std::string::npos);  // no such permission: a refusal with its reason, nothing is sent

    EXPECT_EQ(ask({{"command", "initiateGlacierRestore"}, {"identifier", cold}, {"tier", "bulk"}, {"days", "5"}}), "initiated");
    // The answer "initiated" alone would not prove much, so the store must also report a restore
    // header for the object.
    EXPECT_NE(head(cold).value("x-amz-restore", ""), "");
    EXPECT_EQ(ask({{"command", "initiateGlacierRestore"}, {"identifier", b + "/nothing"}, {"tier", "bulk"}, {"days", "5"}}), "");
    // KMS keys are asked of Amazon only, never with a drive of another service's keys.
    EXPECT_EQ(json::parse(ask({{"command", "listKMS"}, {"identifier", b}}), nullptr, false).is_discarded(), true);
}

// The object action views as a person uses them, through the messaging
// client of the UI extension's kind and the engine to moto: each step's
// outcome read back on the peer.
TEST_F(TarnwellProcess, ObjectViewsThroughTheMessagingClientChangeTheObjectOnThePeer) {
    namespace ui = orbisk::ui;
    using orbisk::app::FPState;
    using orbisk::app::ModalMode;
    MemoryKeychain keychain;
    auto direct = make_s3_drive(keychain, *endpoint, "AKIDTARNWELL", "secret-of-the-drive");
    const std::string item = "/" + kBucket + "/view.txt", cold = "/" + kBucket + "/frozen.bin";
    ASSERT_EQ(plain_request("PUT", *endpoint + item, "seen through the views", {"Content-Type: text/plain"}).status, 200);
    ASSERT_EQ(plain_request("PUT", *endpoint + cold, "frozen", {"Content-Type: text/plain"}).status, 200);
    ASSERT_NE(direct->setObjectStorageClass(cold, "GLACIER"), "error");
    // Both objects were put into the store behind the engine's back; this listing makes the engine
    // learn them.
    listing(bucket_id());
    // The views send through this shared client, so its kind is set before the host builds the
    // first view.
    KvMessages::sharedInstance().setKvMessagesName("kvactionclient");

    orbisk::VirtualClock queueClock;  // the queue's own; requests run in real time
    // The order of these declarations matters, as they are destroyed in reverse: the host goes
    // before the scope that installs the queue, and the queue before its clock.
    orbisk::dispatch::ManualQueue queue(queueClock);
    orbisk::dispatch::ScopedMainQueue scoped(queue);
    // The test moves from one view to the next by writing to this state's mode. The host's builder
    // holds a shared pointer of its own, so the state lives at least as long as the builder.
    auto state = std::make_shared<FPState>(ModalMode::objectURL, item, kDrive);
    ui::HeadlessHost host(queue, [state] { return ui::view(orbisk::app::DContentView{}).environmentObject(state); });
    auto until = [&](const std::function<bool()>& done) {
        // At most 1500 rounds of 20 ms, about 30 seconds. The queue doesn't run by itself, so each
        // round settles the host and then sleeps for real, which gives the engine time to answer.
        // The condition is checked once more after a last settling.
        for (int i = 0; i < 1500 && !done(); ++i) {
            host.settle();
            std::this_thread::sleep_for(20ms);
        }
        host.settle();
        return done();
    };
    auto shown = [&](const ui::Query& q) { return host.read(q).value; };
    // Signed, as the object is private until the ACL step.
    auto head = [&](const std::string& path) {
        // The names are put in lower case, so the checks need not know how the store writes them.
        // An answer that isn't a JSON object gives an empty map, and looking up a missing header
        // gives an empty text.
        std::map<std::string, std::string> out;
        const json m = json::parse(direct->getObjectMetadata(path), nullptr, false);
        if (m.is_object())
            for (const auto& [name, value] : m.items()) {
                std::string n = name;
                // The parameter is an unsigned char because tolower is undefined for negative
                // values, which a plain char can hold.
                std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
                // A text is taken as it is, since dump would put quotes around it.
                out[n] = value.is_string() ? value.get<std::string>() : value.dump();
            }
        return out;
    };

    // A signed URL for an hour, fetched as anyone would.
    ASSERT_TRUE(host.choose(ui::by_accessibility("URL lifetime"), "Signed URL - 1 hour"));
    // One hour has to arrive in the signed URL as 3600 seconds. The URL comes from the engine, so
    // the view shows it only after some rounds.
    ASSERT_TRUE(until([&] { return shown(ui::by_accessibility("URL")).find("X-Amz-Expires=3600") != std::string::npos; }))
        << shown(ui::by_id("status"));
    // The object is still private here, so an unsigned request succeeds through the signature in
    // the URL alone.
    EXPECT_EQ(plain_request("GET", shown(ui::by_accessibility("URL"))).body, "seen through the views");

    // Storage class.
    state->mode = ModalMode::objectStorageClass;
    // Waiting for the present class makes sure that it has been loaded; a choice made earlier
    // could be overwritten when that answer arrives.
    ASSERT_TRUE(until([&] { return shown(ui::by_accessibility("Storage class")) == "Standard"; }));
    ASSERT_TRUE(host.choose(ui::by_accessibility("Storage class"), "Standard-IA"));
    ASSERT_TRUE(host.press(ui::by_label("Apply Changes")));
    ASSERT_TRUE(until([&] { return shown(ui::by_id("status")) == "The storage class was changed."; }))
        << shown(ui::by_id("status"));
    EXPECT_EQ(head(item)["x-amz-storage-class"], "STANDARD_IA");

    // All Users may read.
    state->mode = ModalMode::objectACL;
    // The row for this group is looked for until it appears, so that the permissions read from the
    // store are in place before one of them is changed.
    ASSERT_TRUE(until([&] { return host.find(ui::by_accessibility("Permission of All Users")) != nullptr; }));
    ASSERT_TRUE(host.choose(ui::by_accessibility("Permission of All Users"), "Read"));
    ASSERT_TRUE(host.press(ui::by_label("Apply Changes")));
    ASSERT_TRUE(until([&] { return shown(ui::by_id("status")) == "The permissions were changed."; }))
        << shown(ui::by_id("status"));
    const std::string acl = direct->getACL(item);
    // The text searched for runs from the group's name to the permission, so a READ that belongs
    // to another grantee doesn't count.
    EXPECT_NE(acl.find("AllUsers</URI></Grantee><Permission>READ"), std::string::npos) << acl;

    // SSE-S3; the class and the grant stay.
    state->mode = ModalMode::objectEncryption;
    ASSERT_TRUE(until([&] { return shown(ui::by_accessibility("Encryption")) == "None"; }));
    ASSERT_TRUE(host.choose(ui::by_accessibility("Encryption"), "Amazon S3 Key (SSE-S3)"));
    ASSERT_TRUE(host.press(ui::by_label("Apply Changes")));
    ASSERT_TRUE(until([&] { return shown(ui::by_id("status")) == "The encryption was changed."; }))
        << shown(ui::by_id("status"));
    auto headers = head(item);
    EXPECT_EQ(headers["x-amz-server-side-encryption"], "AES256");
    EXPECT_EQ(headers["x-amz-storage-class"], "STANDARD_IA");
    // The whole document is compared, not just the new grant, so the copy made for the encryption
    // must also leave the owner's grant and the order alone.
    EXPECT_EQ(direct->getACL(item), acl);

    // A bulk restore of the archived object.
    state->identifierName = cold;
    state->mode = ModalMode::objectGlacierRestore;
    host.settle();
    // The class comes from the store before the restore is offered.
    ASSERT_TRUE(until([&] { return host.read(ui::by_accessibility("Initiate Restore")).enabled; }))
        << shown(ui::by_id("status"));
    ASSERT_TRUE(host.choose(ui::by_accessibility("Retrieval tier"), "Bulk retrieval (5-12 hours)"));
    ASSERT_TRUE(host.press(ui::by_accessibility("Initiate Restore")));
    ASSERT_TRUE(until([&] { return host.read(ui::by_accessibility("Initiate Restore")).label == "Restore in progress..."; }))
        << shown(ui::by_id("status"));
    EXPECT_FALSE(head(cold)["x-amz-restore"].empty());
}

// The bucket settings pane sends the bare bucket name, the other clients a
// drive path: every administration command acts on the same bucket for
// "name", "/name" and "/name/key". Setters must change that bucket (each form
// leaves a value of its own), getters must read it, and object commands act
// on the object or the bucket that the identifier names.
TEST_F(TarnwellProcess, AdministrationTakesTheBucketFromEveryIdentifierForm) {
    MemoryKeychain keychain;
    auto direct = make_s3_drive(keychain, *endpoint, "AKIDTARNWELL", "secret-of-the-drive");
    const std::string b = "/" + kSettingsBucket;
    // Replication needs versioning on both buckets.
    ASSERT_EQ(direct->setBucketVersioning(b, true), "");
    ASSERT_EQ(direct->setBucketVersioning(b + "-dst", true), "");
    // getObjectURL answers only for items the engine has seen.
    Recorder action("kvactionclient");
    ASSERT_TRUE(action.ok());
    listing(id_in(listing("0"), kSettingsBucket));

    // Parts of a reply that differ from one request to the next.
    const std::regex varying("<RequestId>[^<]*</RequestId>|<LastModified>[^<]*</LastModified>|"
                             "X-Amz-Date=[0-9TZ]+|X-Amz-Signature=[0-9a-f]+");
    // Makes two replies to the same question comparable. In a JSON object, entries that change
    // from call to call are dropped by name, compared in lower case; in all text the pattern above
    // is cut out. A URL signed a second later differs in date and signature, but its path and
    // lifetime are still compared.
    auto stable = [&](const std::string& text) {
        json parsed = json::parse(text, nullptr, false);
        if (parsed.is_object()) {
            // Erasing makes the current iterator invalid, so the loop goes on from the one that
            // erase returns.
            for (auto it = parsed.begin(); it != parsed.end();) {
                std::string name = it.key();
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                const bool varies = name == "date" || name.find("request") != std::string::npos || name == "x-amz-id-2";
                it = varies ? parsed.erase(it) : std::next(it);
            }
            return std::regex_replace(parsed.dump(), varying, "");
        }
        return std::regex_replace(text, varying, "");
    };
    // Gives the path that a direct call needs: "twsettings" becomes "/twsettings", and a form that
    // already starts with a slash stays as it is.
    auto path_of = [](const std::string& form) { return form[0] == '/' ? form : "/" + form; };

    // One command that is run once for each identifier form. The three functions get the number of
    // the form, so request, expected reply and effect speak of the same value.
    struct Row {
        const char* command;
        // The request's other keys for form number i.
        std::function<json(int i)> keys;
        // The reply the engine must give for form number i (path: the form as a
        // drive path); a setter's is that of the same change made directly.
        std::function<std::string(const std::string& path, int i)> expected;
        // What the bucket must show afterwards; empty for the getters.
        std::function<void(int i)> effect;
    };
    auto form_text = [](const char* what, int i) { return std::string(what) + std::to_string(i); };
    auto contains = [&](const std::string& text, const std::string& part) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;
    };
    const std::string dst_arn = "arn:aws:s3:::" + kSettingsBucket + "-dst";
    // Ignores the form's path and always asks for the bucket: even "/twsettings/obj.txt" must give
    // the bucket's own setting. The member pointer is captured by value because the parameter is
    // gone when the function runs.
    auto bucket_getter = [&](std::string (S3Connection::*get)(std::string)) {
        return [&, get](const std::string&, int) { return ((*direct).*get)(b); };
    };
    // The number of the form goes into the document: form 2 writes "form2". A setter that did
    // nothing would leave "form1" behind and be noticed.
    auto policy = [&](int i) {
        return R"({"Version":"2012-10-17","Statement":[{"Sid":")" + form_text("form", i) +
               R"(","Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::)" +
               kSettingsBucket + R"(/*"}]})";
    };
    auto cors = [&](int i) {
        return "<CORSConfiguration><CORSRule><AllowedOrigin>https://" + form_text("form", i) +
               ".example</AllowedOrigin><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>";
    };
    auto lifecycle = [&](int i) {
        return "<LifecycleConfiguration><Rule><ID>" + form_text("form", i) +
               "</ID><Filter><Prefix>logs/</Prefix></Filter><Status>Enabled</Status>"
               "<Expiration><Days>30</Days></Expiration></Rule></LifecycleConfiguration>";
    };
    auto replication = [&](int i) {
        return "<ReplicationConfiguration><Role>arn:aws:iam::123456789012:role/r</Role><Rule><ID>" +
               form_text("form", i) + "</ID><Status>Enabled</Status><Prefix></Prefix><Destination><Bucket>" + dst_arn +
               "</Bucket></Destination></Rule></ReplicationConfiguration>";
    };
    // Gives AES256, NONE, AES256 for the three forms, so each form has to change what the one
    // before it left.
    auto encryption = [](int i) { return std::string(i == 1 ? "NONE" : "AES256"); };
    auto no_keys = [](int) { return json::object(); };
    auto has_id = [&](std::string (S3Connection::*get)(std::string)) {
        return [&, get](int i) { contains(((*direct).*get)(b), "<ID>" + form_text("form", i) + "</ID>"); };
    };
    // The setters stand before the getters, so in each round the getters read what was just
    // written with the same form. The functions capture by reference and must not outlive this
    // test.
    const std::vector<Row> rows = {
        {"setBucketPolicy", [&](int i) { return json{{"policy", policy(i)}}; },
         [&](const std::string&, int i) { return direct->setBucketPolicy(b, policy(i)); },
         [&](int i) { contains(direct->getBucketPolicy(b), form_text("form", i)); }},
        {"setBucketCORS", [&](int i) { return json{{"cors", cors(i)}}; },
         [&](const std::string&, int i) { return direct->setBucketCORS(b, cors(i)); },
         [&](int i) { contains(direct->getBucketCORS(b), form_text("https://form", i) + ".example"); }},
        {"setBucketLifecycle", [&](int i) { return json{{"lifecycle", lifecycle(i)}}; },
         [&](const std::string&, int i) { return direct->setBucketLifecycle(b, lifecycle(i)); },
         has_id(&S3Connection::getBucketLifecycle)},
        {"setBucketReplication", [&](int i) { return json{{"replication", replication(i)}}; },
         [&](const std::string&, int i) { return direct->setBucketReplication(b, replication(i)); },
         has_id(&S3Connection::getBucketReplication)},
        {"setBucketVersioning", [](int) { return json{{"enable", true}}; },
         [&](const std::string&, int) { return direct->setBucketVersioning(b, true); },
         [&](int) { contains(direct->getBucketVersioning(b), "<Status>Enabled</Status>"); }},
        {"setBucketAcceleration", [](int i) { return json{{"enable", i != 1}}; },
         [&](const std::string&, int i) { return direct->setBucketAcceleration(b, i != 1); },
         [&](int i) {
             // The forms switch on, off and on again. S3 can't remove the acceleration setting
             // once it is made, so "off" reads as Suspended.
             contains(direct->getBucketAcceleration(b),
                      i != 1 ? "<Status>Enabled</Status>" : "<Status>Suspended</Status>");
         }},
        {"setBucketEncryption",
         [&](int i) { return json{{"encryptionType", encryption(i)}, {"encryptionKeyID", ""}}; },
         [&](const std::string&, int i) { return direct->setBucketEncryption(b, encryption(i), ""); },
         [&](int i) {
             // With NONE the bucket has no encryption setting left, and the getter relays the
             // store's error that names this.
             contains(direct->getBucketEncryption(b), i == 1 ? "ServerSideEncryptionConfigurationNotFoundError"
                                                             : "<SSEAlgorithm>AES256</SSEAlgorithm>");
         }},
        {"getBucketPolicy", no_keys, bucket_getter(&S3Connection::getBucketPolicy), nullptr},
        {"getBucketCORS", no_keys, bucket_getter(&S3Connection::getBucketCORS), nullptr},
        {"getBucketReplication", no_keys, bucket_getter(&S3Connection::getBucketReplication), nullptr},
        {"getBucketLifecycle", no_keys, bucket_getter(&S3Connection::getBucketLifecycle), nullptr},
        {"getBucketVersioning", no_keys, bucket_getter(&S3Connection::getBucketVersioning), nullptr},
        {"getBucketAcceleration", no_keys, bucket_getter(&S3Connection::getBucketAcceleration), nullptr},
        {"getBucketEncryption", no_keys, bucket_getter(&S3Connection::getBucketEncryption), nullptr},
        {"getBucketLogging", no_keys, bucket_getter(&S3Connection::getBucketLogging), nullptr},
        {"listKMS", no_keys, bucket_getter(&S3Connection::listKMS), nullptr},
        {"listKMSKeys", no_keys, bucket_getter(&S3Connection::listKMSKeys), nullptr},
        // Object commands: the object a key names, else the bucket itself.
        {"getACL", no_keys, [&](const std::string& p, int) { return direct->getACL(p); }, nullptr},
        {"getObjectMetadata", no_keys, [&](const std::string& p, int) { return direct->getObjectMetadata(p); },
         nullptr},
        {"signURL", [](int) { return json{{"expiration", "0"}}; },
         [&](const std::string& p, int) { return direct->signURL(p, "0"); }, nullptr},
        {"signURL", [](int) { return json{{"expiration", "3600"}}; },
         [&](const std::string& p, int) { return direct->signURL(p, "3600"); }, nullptr},
        {"getObjectURL", [](int) { return json{{"expiration", "0"}}; },
         [&](const std::string& p, int) { return json{{"url", direct->signURL(p, "0")}}.dump(); }, nullptr},
        {"setObjectStorageClass", [](int) { return json{{"storageClass", "STANDARD"}}; },
         [&](const std::string& p, int) { return direct->setObjectStorageClass(p, "STANDARD"); }, nullptr},
        {"setObjectEncryption", [](int) { return json{{"encryptionType", "AES256"}, {"encryptionKeyID", ""}}; },
         [&](const std::string& p, int) { return direct->setObjectEncryption(p, "AES256", ""); }, nullptr},
    };
    // The position in this list is the number that the rows receive; several rows treat form 1
    // differently, so a change of order or an added form has to be matched there.
    const std::vector<std::string> forms = {kSettingsBucket, b, b + "/obj.txt"};
    for (int i = 0; i < static_cast<int>(forms.size()); ++i) {
        for (const Row& row : rows) {
            json request = row.keys(i);
            request["command"] = row.command;
            request["identifier"] = forms[i];
            SCOPED_TRACE(request.dump());
            const std::string got = stable(answer(*ui, request));
            // The effect must be checked before the expected reply is asked for: for a setter,
            // that makes the same change directly and would hide an engine that changed nothing or
            // the wrong bucket.
            if (row.effect) row.effect(i);
            EXPECT_EQ(got, stable(row.expected(path_of(forms[i]), i)));
        }
    }

    // A new bucket is named the same ways.
    for (const std::string form : {"twmade-bare", "/twmade-slash", "/twmade-key/k"}) {
        EXPECT_EQ(answer(*ui, {{"command", "createBucket"}, {"name", form}, {"region", "us-east-1"}}),
                  R"({"status":"success"})") << form;
        // The key is dropped from the name: "/twmade-key/k" has to create the bucket "twmade-key".
        // The store is then asked for that bucket itself, as the engine's "success" is the same
        // text for each form.
        const std::string bucket = S3Request::container_from_path(path_of(form));
        EXPECT_EQ(plain_request("HEAD", *endpoint + "/" + bucket).status, 200) << bucket;
    }
}

// An object and a folder of one name ("dup" and "dup/..."): the listing
// gives the folder the name and the file its marked name, and the object
// commands on the marked file act on the object "dup".
TEST_F(TarnwellProcess, AFileAndAFolderOfOneNameAreListedApartAndTheFileIsItsObject) {
    MemoryKeychain keychain;
    auto direct = make_s3_drive(keychain, *endpoint, "AKIDTARNWELL", "secret-of-the-drive");
    const std::string b = "/" + kBucket;
    const std::string octets = "Content-Type: application/octet-stream";
    ASSERT_EQ(plain_request("PUT", *endpoint + b + "/twins/dup", "the object", {octets}).status, 200);
    ASSERT_EQ(plain_request("PUT", *endpoint + b + "/twins/dup/in.txt", "in", {octets}).status, 200);
    // The ids are taken level by level, from the bucket to "twins" and into it, as a client
    // browsing the drive would do.
    const json list = listing(id_in(listing(bucket_id()), "twins"));
    std::map<std::string, int> kinds;
    for (const auto& e : list) kinds[e.at("name")] = e.at("folder");
    // The whole map is compared, so a further entry fails the test as well as a wrong kind.
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"dup", 1}, {"dup (file)", 0}})) << list.dump();
    // The first is the name that the listing shows, the second the key that the store really
    // holds.
    const std::string marked = b + "/twins/dup (file)", object = b + "/twins/dup";

    // The marked file is addressed by its itemID here and by its path in the next request; both
    // must reach the object "dup".
    EXPECT_EQ(answer(*ui, {{"command", "getACL"}, {"identifier", id_in(list, "dup (file)")}}), direct->getACL(object));
    EXPECT_EQ(answer(*ui, {{"command", "signURL"}, {"identifier", marked}, {"expiration", "0"}}),
              direct->signURL(object, "0"));
    EXPECT_NE(answer(*ui, {{"command", "setObjectStorageClass"}, {"identifier", marked}, {"storageClass", "STANDARD_IA"}}),
              "error");
    const json m = json::parse(direct->getObjectMetadata(object), nullptr, false);
    EXPECT_EQ(m.value("x-amz-storage-class", m.value("X-Amz-Storage-Class", "")), "STANDARD_IA");
    EXPECT_EQ(orbisk_test::fetch_object(*direct, kBucket, "twins/dup"), "the object");
    EXPECT_EQ(orbisk_test::fetch_object(*direct, kBucket, "twins/dup/in.txt"), "in");
    // The change of class copies the object onto itself. If the engine used the marked name as the
    // key, an object of that name would now exist.
    EXPECT_FALSE(orbisk_test::fetch_object(*direct, kBucket, "twins/dup (file)").has_value());
}

} // namespace
