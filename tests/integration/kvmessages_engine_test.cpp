// The messaging client against the real engine: two `kvfs` processes in the
// application's mode ("--mount <id> --foreground --tarnwell"), one per drive,
// against moto_server, with the drives' secret in a private Secret Service;
// this program is the client, using `KvMessages` as the File Provider
// extension ("kvclient") for one drive's item requests and as the application
// ("kvuiclient") for the other drive's bucket requests (a reply port keeps
// the kind it was made with, and there is one per drive). Each completion is
// checked against the engine's answer, the store and the queue it runs on;
// then an engine is killed mid-session: the next request fails cleanly, and
// once the engine is back the port is looked up again.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engines' keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/messaging/KvMessages.h"
#include "connections/s3_connection.h"
#include "fakes/fake_s3_drive.h"
#include "core/logging.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "platform/oslog/oslog.h"
#include "support/test_support.h"
#include "core/utils.h"

// Sends requests through the messaging client and compares what comes back with what a second,
// direct connection to the same store reports. The suite set-up fills the store, saves the secret
// and the drive records and starts both engines, in that order, because the engines need all of
// it; the engines and their home are then shared by the tests through static members. A request is
// given a completion made by a Waiter, which records the text, error and thread on whatever thread
// the client uses, while the test thread blocks in final(). Trouble in the set-up is left as a
// reason text, and SetUp turns it into a skip before anything is dereferenced or asserted.
extern char** environ;

using namespace orbisk_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace dispatch = orbisk::dispatch;
namespace mp = orbisk::msgport;
namespace kc = orbisk::keychain;

namespace {

// A static inside the function, so the text exists as soon as it is first asked for, which already
// happens while this file's globals are initialised. An empty text means nothing is known to be
// missing; the suite set-up writes its own reasons here later.
std::string& missing_peer() {
    static std::string reason;
    return reason;
}

// Runs the tests inside a private Secret Service session.
const bool reexec_done = orbisk_test::reexec_in_keyring_session(&missing_peer());

const std::string kItemDrive = "kvm-items";
const std::string kBucketDrive = "kvm-buckets";
const std::string kBucket = "kvmbucket";
const std::string kHello = "hello from the engine, through the messaging client";
const std::string kRoot = kRootContainerItemIdentifier;

// One completion call as it arrived. No text means the completion carried none, which differs from
// an empty text; the thread id is what lets a test tell on which queue the client completed.
struct Outcome {
    std::optional<std::string> text;
    KvMessages::Error error;
    std::thread::id thread;
};

// Collects completion calls and waits (real time, bounded) for them.
class Waiter {
public:
    // The completions hold a plain pointer to this Waiter, so it has to live until the last call
    // has been made.
    KvMessages::TextCompletion text() {
        return [this](const std::string& t, const KvMessages::Error& e) { add({t, e, std::this_thread::get_id()}); };
    }
    // Keeps listening while the engine reports progress, as the extension does.
    KvMessages::ReturningCompletion returning() {
        // Returns 1 to go on listening after a progress report and 0 to end the request on
        // anything else. The outcome is recorded first, so progress reports stay visible in all().
        return [this](const std::string& t, const KvMessages::Error& e) {
            add({t, e, std::this_thread::get_id()});
            return progress(t) ? 1 : 0;
        };
    }
    KvMessages::OptionalTextReturningCompletion optionalReturning() {
        return [this](const std::optional<std::string>& t, const KvMessages::Error& e) {
            add({t, e, std::this_thread::get_id()});
            // A missing text ends the listening just like a final answer; the check for it comes
            // first because progress() needs a string.
            return t && progress(*t) ? 1 : 0;
        };
    }
    KvMessages::ErrorReturningCompletion error() {
        return [this](const KvMessages::Error& e) {
            // Recorded without a text, so final() can never take it for a progress report and
            // accepts the first call.
            add({std::nullopt, e, std::this_thread::get_id()});
            return 0;
        };
    }
    // The first outcome that is not a progress report (nothing after the limit).
    std::optional<Outcome> final(std::chrono::seconds limit = 60s) {
        // Scans everything recorded so far, oldest first, each time it is woken. The condition is
        // also tested before the first wait, so an answer that arrived before this call is found
        // at once. The lock is held while scanning, because add() can grow the vector from another
        // thread.
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Outcome> found;
        cv_.wait_for(lock, limit, [&] {
            for (const auto& o : got_) {
                if (o.text && progress(*o.text)) continue;
                found = o;
                return true;
            }
            return false;
        });
        return found;
    }
    std::vector<Outcome> all() {
        // Returns a copy taken under the lock, so the caller can look through it while further
        // completions arrive.
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    static bool progress(const std::string& text) {
        // A text that does not parse, is no object or has no status counts as final. For example
        // {"status":"progress"} is skipped, while {"status":"success"}, a JSON array and plain
        // "active" each end the wait.
        auto parsed = parseAnswer(text);
        return parsed && parsed->is_object() && parsed->value("status", "") == "progress";
    }
    void add(Outcome o) {
        // Notifies while still holding the mutex: the waiting test cannot wake, return and destroy
        // the condition variable before notify_all has finished with it.
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back(std::move(o));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Outcome> got_;
};

// Counts messages that start with the prefix; rfind with position 0 can match nowhere else, so the
// same words later in a line do not count. The sink is read as it is now, so callers that expect
// something soon have to poll.
std::size_t countMessages(const orbisk::oslog::CaptureSink& sink, const std::string& prefix) {
    auto all = sink.messages();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

// One object for the whole process: the name a test sets and the ports the client has opened carry
// over into the next test, so each test sets its name before its first request.
KvMessages& kv() { return KvMessages::sharedInstance(); }

class KvMessagesEngine : public ::testing::Test {
protected:
    // Runs once for all tests. An early return leaves both engine pids at -1 and possibly the peer
    // null; SetUp and TearDownTestSuite are written to cope with exactly that.
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return;
        peer = new Peer("moto");
        if (!peer->available()) return;
        home = new TempDir();
        const fs::path h = home->path();
        orbisk_test::use_private_home(h);
        // The lookup asks for the application while it waits: a program that
        // does nothing stands in for it.
        setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);
        // Asked for after the availability check and used below as the drives' host, as the key of
        // the stored secret and for the direct connections, which must all agree.
        endpoint = new std::string(peer->setting("ENDPOINT"));

        // The bucket has to exist before the objects that are put into it.
        plain_request("PUT", *endpoint + "/" + kBucket);
        {
            // A plain form-encoded PUT leaves the peer's object empty: the
            // object whose bytes are compared goes through the backend's upload.
            MemoryKeychain keychain;
            // Same user and secret as the drives use, but from a keychain in memory, so this step
            // does not depend on the Secret Service.
            auto s3 = make_s3_drive(keychain, *endpoint, "AKIDKVMSG", "secret-of-the-drive");
            TempDir scratch;
            LocalFile file(scratch, "hello.txt", kHello);
            bool cancel = false;
            if (!s3->upload("/" + kBucket + "/hello.txt", "", "", file.fd(), &cancel).success()) {
                missing_peer() = "the sample object could not be uploaded";
            }
        }
        // No folder is created as such: the common prefix of these two keys is what the item test
        // later expects to see listed as "tree".
        for (const char* key : {"tree/a.txt", "tree/b.txt"}) plain_request("PUT", *endpoint + "/" + kBucket + "/" + key, key);

        // The secret must be stored before the engines start. Returning here leaves them
        // unstarted, and SetUp skips on the reason text before it would complain about their pids.
        auto store = kc::make_secret_service_store();
        if (!store || store->add(*endpoint, "AKIDKVMSG", "secret-of-the-drive") != kc::kOk) {
            missing_peer() = "the private Secret Service did not take the drive's secret";
            return;
        }
        // Both records name the same host and user, so the single secret stored above serves both
        // drives.
        json records = json::array();
        for (const std::string& id : {kItemDrive, kBucketDrive}) {
            records.push_back({{"name", "Drive " + id},
                               {"id", id},
                               {"type", "s3"},
                               {"host", *endpoint},
                               {"username", "AKIDKVMSG"},
                               {"enabled", "true"}});
        }
        fs::create_directories(h / "data/Orbisk");
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before an engine can read it.
        std::ofstream(h / "data/Orbisk/favorites.json") << records.dump(2);
        item_engine = start_engine(kItemDrive);
        bucket_engine = start_engine(kBucketDrive);
    }
    static void TearDownTestSuite() {
        // Walks over pointers so that stop_engine resets the members themselves. The engines end
        // before the server they talk to and the home that holds their logs are removed; a pid of
        // -1 is passed over.
        for (pid_t* pid : {&item_engine, &bucket_engine}) stop_engine(*pid, SIGTERM);
        delete peer;
        peer = nullptr;
        delete home;
        home = nullptr;
        release_idle_curl_handles();
    }

    // Starts one engine with both output streams in the drive's log and returns its pid, or -1 if
    // it could not be spawned. It does not wait for the port; that is left to engine_up. The child
    // gets this process's environment, so the variables must be set before the call.
    static pid_t start_engine(const std::string& drive) {
        const std::string kvfs = program_path("kvfs");
        const std::string log = log_path(drive);
        posix_spawn_file_actions_t actions;
        // Has to come before the add calls, which need an initialised object; nothing else here
        // initialises it.
        orbisk_test::no_terminal_input(actions);
        // Appends, so an engine that is started again for the same drive keeps the output of the
        // one before it.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args = {kvfs, "--mount", drive, "--foreground", "--tarnwell"};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must be complete before this loop
        // and stay untouched until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns an error number instead of setting the pid reliably, hence the
        // explicit -1.
        if (posix_spawn(&pid, kvfs.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    static void stop_engine(pid_t& pid, int signal) {
        // More than a shortcut: kill() with 0 would signal this program's own process group, and
        // with -1 every process it may signal.
        if (pid <= 0) return;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The process has been reaped by now and its pid may be reused, so a second call must find
        // nothing to signal.
        pid = -1;
    }
    static std::string log_path(const std::string& drive) { return (home->path() / ("kvfs-" + drive + ".log")).string(); }
    static std::string engine_output(const std::string& drive) {
        // Meant for failure messages: a log that does not exist yet gives an empty string.
        std::ifstream in(log_path(drive));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Waits until the engine serves its drive's port.
    static bool engine_up(const std::string& drive) {
        // 600 tries with 50 ms between them, so about 30 s plus the time the tries take. Opening
        // the port is the test itself; once the engine is up, later calls return on the first try.
        for (int i = 0; i < 600; ++i) {
            if (mp::RemotePort::open(KvMessages::serverPortName(drive))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void SetUp() override {
        // The order matters: without the session the suite set-up returned before creating the
        // peer, so the next line would follow a null pointer. The reason text is checked before
        // the pids, since a failed set-up also leaves those at -1.
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        if (!missing_peer().empty()) GTEST_SKIP() << missing_peer();
        ASSERT_GT(item_engine, 0) << "kvfs could not be started";
        ASSERT_GT(bucket_engine, 0) << "kvfs could not be started";
        ASSERT_TRUE(engine_up(kItemDrive)) << engine_output(kItemDrive);
        ASSERT_TRUE(engine_up(kBucketDrive)) << engine_output(kBucketDrive);
    }

    // One text request's outcome: answered without error, off the calling thread.
    Outcome text_request(const std::function<void(KvMessages::TextCompletion)>& call) {
        // Failures here are recorded without ending the test, and a request that never completed
        // gives an empty Outcome; callers therefore read the text with value_or.
        Waiter w;
        call(w.text());
        auto got = w.final();
        EXPECT_TRUE(got.has_value());
        if (!got) return {};
        EXPECT_FALSE(got->error.has_value());
        EXPECT_NE(got->thread, std::this_thread::get_id());
        return *got;
    }
    // Returns an empty array when the answer is not a list, after recording the failure, so id_in
    // can still search it and name what is missing.
    json listing(const std::string& id, std::thread::id main) {
        const Outcome o = text_request([&](auto c) { kv().enumerateItemsJSON(id, "", kItemDrive, c); });
        EXPECT_NE(o.thread, main);
        auto parsed = parseAnswer(o.text.value_or(""));
        EXPECT_TRUE(parsed && parsed->is_array()) << o.text.value_or("<none>");
        return parsed && parsed->is_array() ? *parsed : json::array();
    }
    // Gives the id of the first entry with that name, or records a failure and returns an empty
    // string; callers that build further requests on the id should check it.
    static std::string id_in(const json& list, const std::string& name) {
        for (const auto& e : list) {
            if (e.value("name", "") == name) return e.value("itemID", "");
        }
        ADD_FAILURE() << "no " << name << " in " << list.dump();
        return "";
    }

    static Peer* peer;
    static TempDir* home;
    static std::string* endpoint;
    static pid_t item_engine;
    static pid_t bucket_engine;
};
Peer* KvMessagesEngine::peer = nullptr;
TempDir* KvMessagesEngine::home = nullptr;
std::string* KvMessagesEngine::endpoint = nullptr;
pid_t KvMessagesEngine::item_engine = -1;
pid_t KvMessagesEngine::bucket_engine = -1;

// Follows ids from one request to the next: the root listing yields the bucket's id, the bucket's
// listing yields the file's, and the upload's answer yields the id that is renamed and then
// deleted. Completions are expected neither on the main queue's thread nor on the test's own.
TEST_F(KvMessagesEngine, ItemRequestsOfTheFileProviderExtension) {
    MainThread main;
    kv().setKvMessagesName("kvclient");
    MemoryKeychain keychain;
    // Reads the store without going through the engine, so a wrong or early answer from the engine
    // cannot confirm itself.
    auto direct = make_s3_drive(keychain, *endpoint, "AKIDKVMSG", "secret-of-the-drive");
    // Lists the parent folder and looks for the last path part: "up.txt" becomes
    // "/kvmbucket/up.txt" and is searched for in the bucket. Gives -1 for a missing object, which
    // keeps it apart from an empty one with size 0.
    auto stored_size = [&](const std::string& key) -> int64_t {
        const std::string full = "/" + kBucket + "/" + key;
        std::vector<RepoObject> items;
        direct->listdir(dirname_from_path(full), "", items);
        for (const RepoObject& ro : items) {
            if (ro.name == basename_from_path(full)) return ro.size;
        }
        return -1;
    };

    // Enumeration and lookup.
    const std::string bucket = id_in(listing(kRoot, main.id()), kBucket);
    ASSERT_FALSE(bucket.empty());
    const json items = listing(bucket, main.id());
    const std::string hello = id_in(items, "hello.txt");
    EXPECT_FALSE(id_in(items, "tree").empty());
    {
        const Outcome o = text_request([&](auto c) { kv().itemJSON(hello, kItemDrive, c); });
        EXPECT_NE(o.thread, main.id());
        auto record = parseAnswer(o.text.value_or(""));
        ASSERT_TRUE(record && record->is_object()) << o.text.value_or("<none>");
        EXPECT_EQ(record->value("path", ""), "/" + kBucket + "/hello.txt");
        EXPECT_EQ(record->value("size", -1), static_cast<int>(kHello.size()));
        EXPECT_EQ(record->value("itemID", ""), hello);
    }
    {
        // An unknown id still has to complete without an error; what is refused is a record that
        // claims to be that id.
        const Outcome o = text_request([&](auto c) { kv().itemJSON("no-such-id", kItemDrive, c); });
        EXPECT_NE(parseAnswer(o.text.value_or("")).value_or(json()).value("itemID", ""), "no-such-id");
    }

    // Fetch into a folder of this test: the bytes arrive whole.
    {
        const fs::path to = home->path() / "fetch";
        fs::create_directories(to);
        Waiter w;
        kv().fetchItem(hello, to.string(), kItemDrive, w.returning());
        auto got = w.final();
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->error.has_value());
        EXPECT_NE(got->thread, main.id());
        auto done = parseAnswer(got->text.value_or(""));
        ASSERT_TRUE(done && done->is_object()) << got->text.value_or("<none>");
        EXPECT_EQ(done->value("status", ""), "success");
        EXPECT_EQ(done->at("item").value("itemID", ""), hello);
        // The fetched file keeps its path on the drive below the target folder, so the bucket's
        // name is part of the local path.
        std::ifstream in(to / kBucket / "hello.txt", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, kHello);
    }

    // Upload, rename through updateItem, delete.
    const fs::path src = home->path() / "upload";
    fs::create_directories(src);
    const std::string content = "uploaded by the messaging client";
    // Written through a temporary stream, so the file is closed and complete before the upload
    // request names it.
    std::ofstream(src / "up.txt") << content;
    std::string up_id;
    {
        Waiter w;
        kv().uploadItem((src / "up.txt").string(), bucket, "up.txt", KvMessages::Date(1600000000s), kItemDrive,
                        w.optionalReturning());
        auto got = w.final();
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->error.has_value());
        EXPECT_NE(got->thread, main.id());
        auto up = parseAnswer(got->text.value_or(""));
        ASSERT_TRUE(up && up->contains("path")) << got->text.value_or("<none>") << "\n" << engine_output(kItemDrive);
        EXPECT_EQ(up->at("path"), "/" + kBucket + "/up.txt");
        up_id = up->value("itemID", "");
        // Checked right after the completion, without polling: the object must already be in the
        // store when the engine answers. The content is 32 bytes long.
        EXPECT_EQ(stored_size("up.txt"), static_cast<int64_t>(content.size()));
    }
    {
        Waiter w;
        // Uses the id from the upload with a new name in the same folder. The old key must be gone
        // afterwards, so a copy left behind would fail the check for -1 below.
        kv().updateItem(up_id, bucket, "renamed.txt", KvMessages::Date(), kItemDrive, w.optionalReturning());
        auto got = w.final();
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->error.has_value());
        EXPECT_NE(got->thread, main.id());
        auto renamed = parseAnswer(got->text.value_or(""));
        ASSERT_TRUE(renamed && renamed->is_object()) << got->text.value_or("<none>");
        EXPECT_EQ(renamed->value("path", ""), "/" + kBucket + "/renamed.txt");
        EXPECT_EQ(stored_size("renamed.txt"), static_cast<int64_t>(content.size()));
        EXPECT_EQ(stored_size("up.txt"), -1);
    }
    {
        Waiter w;
        // The same id again, although the item has been renamed since: an id has to stay valid
        // across a rename.
        kv().deleteItem(up_id, false, kItemDrive, w.error());
        auto got = w.final();
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->error.has_value());
        EXPECT_NE(got->thread, main.id());
        EXPECT_EQ(stored_size("renamed.txt"), -1);
    }
    EXPECT_EQ(stored_size("hello.txt"), static_cast<int64_t>(kHello.size()));
}

TEST_F(KvMessagesEngine, BucketRequestsOfTheApplication) {
    MainThread main;
    // Created before the first request, because the message about the new reply port is counted
    // further down.
    orbisk::oslog::CaptureSink sink;
    kv().setKvMessagesName("kvuiclient");
    MemoryKeychain keychain;
    auto direct = make_s3_drive(keychain, *endpoint, "AKIDKVMSG", "secret-of-the-drive");
    const std::string b = "/" + kBucket;

    {
        Waiter w;
        // The call itself returns nothing when the request went out; the list arrives through the
        // completion.
        EXPECT_FALSE(kv().getBuckets(kBucketDrive, w.text()).has_value());
        auto got = w.final();
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->error.has_value());
        EXPECT_EQ(got->thread, main.id());
        auto buckets = parseAnswer(got->text.value_or(""));
        ASSERT_TRUE(buckets && buckets->is_array()) << got->text.value_or("<none>");
        ASSERT_FALSE(buckets->empty());
        EXPECT_EQ(buckets->at(0).value("name", ""), kBucket);
        EXPECT_TRUE(buckets->at(0).at("ctime").is_number_integer());
    }
    EXPECT_EQ(countMessages(sink, "Created rPort in kvmessages: " + KvMessages::replyPortName("kvuiclient", kBucketDrive)),
              1u);

    // Setters complete off the main queue, getters on it; the texts are the
    // backend's own.
    struct Row {
        // The expected text is a function and not a string, because it must be computed after the
        // engine has answered. A getter then compares two readings of the same state, and a setter
        // repeats the same setting directly, which changes nothing further.
        std::string name;
        std::function<void(KvMessages::TextCompletion)> call;
        std::function<std::string()> expected;
        bool onMain;
    };
    // The order counts: each setting is made before it is read. The status row completes off the
    // main queue although it changes nothing.
    const std::vector<Row> rows = {
        {"setBucketVersioning", [&](auto c) { kv().setBucketVersioning(b, true, kBucketDrive, c); },
         [&] { return direct->setBucketVersioning(b, true); }, false},
        {"getBucketVersioning", [&](auto c) { kv().getBucketVersioning(b, kBucketDrive, c); },
         [&] { return direct->getBucketVersioning(b); }, true},
        {"setBucketAcceleration", [&](auto c) { kv().setBucketAcceleration(b, false, kBucketDrive, c); },
         [&] { return direct->setBucketAcceleration(b, false); }, false},
        {"getBucketAcceleration", [&](auto c) { kv().getBucketAcceleration(b, kBucketDrive, c); },
         [&] { return direct->getBucketAcceleration(b); }, true},
        {"status", [&](auto c) { kv().status(kBucketDrive, c); }, [] { return std::string("active"); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = text_request(row.call);
        EXPECT_EQ(o.text.value_or("<none>"), row.expected());
        if (row.onMain) {
            // text_request has already required a thread other than the test's own, so the main
            // queue runs on a separate thread here.
            EXPECT_EQ(o.thread, main.id());
        } else {
            EXPECT_NE(o.thread, main.id());
        }
    }
    // Guards against both sides agreeing on the same useless text, such as an error: the
    // versioning set in the first row must really show.
    const std::string versioning = direct->getBucketVersioning(b);
    EXPECT_NE(versioning.find("Enabled"), std::string::npos) << versioning;
}

TEST_F(KvMessagesEngine, EngineKilledThenRestartedIsLookedUpAgain) {
    MainThread main;
    orbisk::oslog::CaptureSink sink;
    kv().setKvMessagesName("kvclient");
    // Makes sure the client holds a working port to this engine before the engine is killed.
    ASSERT_FALSE(listing(kRoot, main.id()).empty());
    // A baseline: the check at the end asks for one more, whether or not the listing above had to
    // look the port up.
    const std::size_t lookups = countMessages(sink, "created create kvserver port found for");

    // SIGKILL gives the engine no chance to say goodbye. The call returns once the process is
    // gone, so no later request can reach it.
    stop_engine(item_engine, SIGKILL);
    // Waits up to 5 s (500 times 10 ms) for the client to notice the loss by itself; no request is
    // sent meanwhile.
    for (int i = 0; i < 500 && countMessages(sink, "INVALIDATE PORT") == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(countMessages(sink, "INVALIDATE PORT"), 1u);

    // With no engine the lookup gives up after its attempts and the request
    // completes with the error of an unreachable engine, off the main queue.
    {
        Waiter w;
        kv().itemJSON(kRoot, kItemDrive, w.text());
        // Twice the usual limit, to leave room for the lookup's repeated attempts.
        auto got = w.final(120s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->error, noPortError());
        EXPECT_EQ(got->text.value_or("<none>"), "");
        EXPECT_NE(got->thread, main.id());
        // Exactly one completion: giving up must not report the same request twice.
        EXPECT_EQ(w.all().size(), 1u);
    }

    // Stored in the shared member, so the suite's tear-down stops the new engine and later tests
    // find it.
    item_engine = start_engine(kItemDrive);
    ASSERT_GT(item_engine, 0);
    ASSERT_TRUE(engine_up(kItemDrive)) << engine_output(kItemDrive);
    const json items = listing(kRoot, main.id());
    EXPECT_FALSE(id_in(items, kBucket).empty());
    // The failed lookup in between must not count, and the one listing since the restart accounts
    // for the single addition.
    EXPECT_EQ(countMessages(sink, "created create kvserver port found for"), lookups + 1);
    // The reply port is taken up again under its old name instead of being created a second time.
    EXPECT_EQ(countMessages(sink, "Found rPort in kvmessages: " + KvMessages::replyPortName("kvclient", kItemDrive)), 1u);
}

} // namespace
