// The messaging client against a stand-in engine server in another process
// (tests/unit/kvmessages_server_peer.cpp): every request's keys and value
// types as the server reads them, the queue each completion runs on, progress
// and paged answers, the port lookup with its retries and the application
// launch, a server that dies mid-request, and the answer parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/messaging/KvMessages.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/msgport/msgport.h"
#include "platform/oslog/oslog.h"
#include "platform/workspace/workspace.h"
#include "support/test_support.h"

extern char** environ;

using namespace std::chrono_literals;
namespace dispatch = orbisk::dispatch;
namespace msgport = orbisk::msgport;
namespace workspace = orbisk::workspace;
using nlohmann::json;
using orbisk_test::MainThread;

namespace {

const std::string kRoot = kRootContainerItemIdentifier;

std::string standInPath() { return std::string(ORBISK_BINARY_DIR) + "/tests/kvmessages_server_peer"; }

// A stand-in process with its standard output on a pipe; killed and reaped
// with the object.
class StandIn {
public:
    explicit StandIn(const std::vector<std::string>& args) {
        std::string path = standInPath();
        std::vector<std::string> copy = args;
        std::vector<char*> argv{path.data()};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~StandIn() {
        kill();
        if (out_ >= 0) ::close(out_);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // The first line the stand-in prints ("ready" or "busy"), "" after 10 s.
    std::string line() {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return text;
            text += c;
        }
        return text;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct Outcome {
    std::optional<std::string> text;
    KvMessages::Error error;
    std::thread::id thread;
};

// Collects completion calls and waits (real time, bounded) for them.
class Waiter {
public:
    KvMessages::TextCompletion text() {
        return [this](const std::string& t, const KvMessages::Error& e) { add({t, e, std::this_thread::get_id()}); };
    }
    // A completion that returns `results` in turn (then 0).
    std::function<int(const std::string&, const KvMessages::Error&)> returning(std::vector<int> results) {
        return [this, results](const std::string& t, const KvMessages::Error& e) {
            std::size_t n = add({t, e, std::this_thread::get_id()});
            return n <= results.size() ? results[n - 1] : 0;
        };
    }
    KvMessages::OptionalTextReturningCompletion optionalReturning(std::vector<int> results) {
        return [this, results](const std::optional<std::string>& t, const KvMessages::Error& e) {
            std::size_t n = add({t, e, std::this_thread::get_id()});
            return n <= results.size() ? results[n - 1] : 0;
        };
    }
    std::vector<Outcome> wait(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return got_.size() >= count; });
        return got_;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_.size();
    }

private:
    std::size_t add(Outcome o) {
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back(std::move(o));
        cv_.notify_all();
        return got_.size();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Outcome> got_;
};

std::size_t countMessages(const orbisk::oslog::CaptureSink& sink, const std::string& prefix) {
    auto all = sink.messages();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

class KvMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = dir_.str() + "/standin.log";
        stop_ = dir_.str() + "/stop";
        ::setenv("ORBISK_RUNTIME_DIR", (dir_.str() + "/rt").c_str(), 1);
        ::setenv("ORBISK_APPLICATION_PATH", standInPath().c_str(), 1);
        ::setenv("KVSTANDIN_LOG", log_.c_str(), 1);
        ::setenv("KVSTANDIN_STOP", stop_.c_str(), 1);
        // Make the instance now, dropping the launch request its creation
        // schedules, so each test sees only the launches it causes.
        orbisk::VirtualClock vc;
        dispatch::ManualQueue q(vc);
        dispatch::ScopedMainQueue scoped(q);
        KvMessages::sharedInstance();
        // Requests of earlier tests in this process that were never answered.
        pendingAtStart_ = KvMessages::sharedInstance().pendingRequests();
    }
    void TearDown() override {
        std::ofstream(stop_.c_str()) << "stop";
        for (int i = 0; i < 300 && workspace::is_running(workspace::kApplicationId); ++i) std::this_thread::sleep_for(10ms);
        dispatch::shutdown_global_queues();
        for (const char* v : {"ORBISK_RUNTIME_DIR", "ORBISK_APPLICATION_PATH", "KVSTANDIN_LOG", "KVSTANDIN_STOP",
                              "KVSTANDIN_DOMAIN", "KVSTANDIN_SERVE_AFTER_MS"}) {
            ::unsetenv(v);
        }
    }

    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<std::string> logLinesStarting(const std::string& prefix, std::size_t atLeast = 0) {
        std::vector<std::string> hits;
        for (int i = 0; i < 500; ++i) {
            hits.clear();
            for (auto& l : logLines()) {
                if (l.rfind(prefix, 0) == 0) hits.push_back(l);
            }
            if (hits.size() >= atLeast) break;
            std::this_thread::sleep_for(10ms);
        }
        return hits;
    }
    // The request text the stand-in logged under `msgid`.
    std::string requestLogged(std::int32_t msgid) {
        auto hits = logLinesStarting("req " + std::to_string(msgid) + " ", 1);
        return hits.empty() ? std::string() : hits[0].substr(std::string("req " + std::to_string(msgid) + " ").size());
    }
    void startServer(StandIn& s) { ASSERT_EQ(s.line(), "ready"); }

    orbisk_test::TempDir dir_;
    std::string log_, stop_;
    std::size_t pendingAtStart_ = 0;
};

KvMessages& kv() { return KvMessages::sharedInstance(); }

// A request is retired just after its completion returns, so the table is
// read again for a while before the count must be back where it started.
void expectPendingBackTo(size_t start) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (KvMessages::sharedInstance().pendingRequests() != start && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(KvMessages::sharedInstance().pendingRequests(), start);
}

// Virtual time for one test: the clock, a main queue run by hand on it, and
// the global queues stopped before the clock goes away (their idle workers
// wait on it).
struct VirtualTime {
    orbisk::VirtualClock vc;
    orbisk::ScopedClock clock{vc};
    dispatch::ManualQueue q{vc};
    dispatch::ScopedMainQueue main{q};
    ~VirtualTime() { dispatch::shutdown_global_queues(); }
};

// ---------------------------------------------------------------------------
// Round trips against the stand-in server

// What one request must send and where its completion must run.
struct Case {
    std::string name;
    std::function<void(KvMessages::TextCompletion)> call;
    json expected;
    bool onMain;
};

void runCases(const std::vector<Case>& cases, std::thread::id mainId) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Waiter w;
        c.call(w.text());
        auto got = w.wait(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].error.has_value());
        auto answer = parseAnswer(got[0].text.value_or(""));
        ASSERT_TRUE(answer.has_value()) << got[0].text.value_or("");
        EXPECT_EQ(*answer, c.expected);
        if (c.onMain) {
            EXPECT_EQ(got[0].thread, mainId);
        } else {
            EXPECT_NE(got[0].thread, mainId);
            EXPECT_NE(got[0].thread, std::this_thread::get_id());
        }
    }
}

TEST_F(KvMessagesTest, BucketAndObjectRequestsRoundTripAsTheApplication) {
    const std::string d = "ui-drive";
    StandIn server({d});
    startServer(server);
    MainThread main;
    orbisk::oslog::CaptureSink sink;
    kv().setKvMessagesName("kvuiclient");

    std::vector<Case> cases = {
        {"getACL", [&](auto c) { kv().getACL(kRoot, d, c); }, {{"command", "getACL"}, {"identifier", "0"}}, true},
        {"getBucketPolicy", [&](auto c) { kv().getBucketPolicy("/b", d, c); },
         {{"command", "getBucketPolicy"}, {"identifier", "/b"}}, true},
        {"setBucketPolicy", [&](auto c) { kv().setBucketPolicy(kRoot, "{}", d, c); },
         {{"command", "setBucketPolicy"}, {"identifier", "0"}, {"policy", "{}"}}, false},
        {"getBucketReplication", [&](auto c) { kv().getBucketReplication("/b", d, c); },
         {{"command", "getBucketReplication"}, {"identifier", "/b"}}, true},
        {"setBucketReplication", [&](auto c) { kv().setBucketReplication("/b", "<R/>", d, c); },
         {{"command", "setBucketReplication"}, {"identifier", "/b"}, {"replication", "<R/>"}}, false},
        {"getBucketCORS", [&](auto c) { kv().getBucketCORS("/b", d, c); },
         {{"command", "getBucketCORS"}, {"identifier", "/b"}}, true},
        {"setBucketCORS", [&](auto c) { kv().setBucketCORS("/b", "<C/>", d, c); },
         {{"command", "setBucketCORS"}, {"identifier", "/b"}, {"cors", "<C/>"}}, false},
        {"getBucketLifecycle", [&](auto c) { kv().getBucketLifecycle("/b", d, c); },
         {{"command", "getBucketLifecycle"}, {"identifier", "/b"}}, true},
        {"setBucketLifecycle", [&](auto c) { kv().setBucketLifecycle("/b", "<L/>", d, c); },
         {{"command", "setBucketLifecycle"}, {"identifier", "/b"}, {"lifecycle", "<L/>"}}, false},
        {"getBucketVersioning", [&](auto c) { kv().getBucketVersioning("/b", d, c); },
         {{"command", "getBucketVersioning"}, {"identifier", "/b"}}, true},
        {"getBucketAcceleration", [&](auto c) { kv().getBucketAcceleration("/b", d, c); },
         {{"command", "getBucketAcceleration"}, {"identifier", "/b"}}, true},
        {"setBucketAcceleration", [&](auto c) { kv().setBucketAcceleration("/b", false, d, c); },
         {{"command", "setBucketAcceleration"}, {"identifier", "/b"}, {"enable", false}}, false},
        {"getBucketEncryption", [&](auto c) { kv().getBucketEncryption("/b", d, c); },
         {{"command", "getBucketEncryption"}, {"identifier", "/b"}}, true},
        {"setBucketEncryption", [&](auto c) { kv().setBucketEncryption(kRoot, "AES256", "", d, c); },
         {{"command", "setBucketEncryption"}, {"identifier", "0"}, {"encryptionType", "AES256"}, {"encryptionKeyID", ""}},
         true},
        {"getBucketLogging", [&](auto c) { kv().getBucketLogging("/b", d, c); },
         {{"command", "getBucketLogging"}, {"identifier", "/b"}}, true},
        {"createBucket", [&](auto c) { kv().createBucket(kRoot, "eu-west-1", d, c); },
         {{"command", "createBucket"}, {"name", kRoot}, {"region", "eu-west-1"}}, false},
        {"setBucketVersioning", [&](auto c) { kv().setBucketVersioning("/b", true, d, c); },
         {{"command", "setBucketVersioning"}, {"identifier", "/b"}, {"enable", true}}, false},
        {"signURL", [&](auto c) { kv().signURL(kRoot, d, c); }, {{"command", "signURL"}, {"identifier", "0"}}, false},
        {"getObjectMetadata", [&](auto c) { kv().getObjectMetadata("/b/k", d, c); },
         {{"command", "getObjectMetadata"}, {"identifier", "/b/k"}}, true},
        {"setObjectEncryption", [&](auto c) { kv().setObjectEncryption(kRoot, "aws:kms", "", d, c); },
         {{"command", "setObjectEncryption"}, {"identifier", "0"}, {"encryptionType", "aws:kms"}, {"encryptionKeyID", ""}},
         false},
        {"setObjectStorageClass", [&](auto c) { kv().setObjectStorageClass("/b/k", "STANDARD_IA", d, c); },
         {{"command", "setObjectStorageClass"}, {"identifier", "/b/k"}, {"storageClass", "STANDARD_IA"}}, false},
        {"listKMS", [&](auto c) { kv().listKMS(kRoot, d, c); }, {{"command", "listKMS"}, {"identifier", kRoot}}, true},
        {"listKMSKeys", [&](auto c) { kv().listKMSKeys(kRoot, d, c); },
         {{"command", "listKMSKeys"}, {"identifier", kRoot}}, false},
        {"getBuckets", [&](auto c) { EXPECT_FALSE(kv().getBuckets(d, c).has_value()); },
         {{"command", "getBuckets"}}, true},
    };
    runCases(cases, main.id());

    // The server port was looked up once, with the reply port of this kind.
    EXPECT_EQ(countMessages(sink, "No kvserver port found"), 1u);
    EXPECT_EQ(countMessages(sink, "Created rPort in kvmessages: " + KvMessages::replyPortName("kvuiclient", d)), 1u);

    // Plain-text answers, on the background queue.
    for (auto [name, answer] : {std::pair{"status", "active"}, std::pair{"shutdown", "ok"}, std::pair{"status", "active"}}) {
        SCOPED_TRACE(name);
        Waiter w;
        if (std::string(name) == "status") {
            kv().status(d, w.text());
        } else {
            kv().shutdown(d, w.text());
        }
        auto got = w.wait(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, answer);
        EXPECT_FALSE(parseAnswer(*got[0].text).has_value());
        EXPECT_NE(got[0].thread, main.id());
    }

    // pathForIdentifier goes out from the main queue and completes on the background queue.
    Waiter w;
    kv().pathForIdentifier(kRoot, d, w.text());
    auto got = w.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(parseAnswer(*got[0].text), (json{{"command", "pathForIdentifier"}, {"identifier", "0"}}));
    EXPECT_NE(got[0].thread, main.id());
    expectPendingBackTo(pendingAtStart_);
}

TEST_F(KvMessagesTest, ObjectRequestsOfTheUiExtensionRoundTrip) {
    const std::string d = "action-drive";
    StandIn server({d});
    startServer(server);
    MainThread main;
    kv().setKvMessagesName("kvactionclient");
    std::vector<Case> cases = {
        {"getObjectURL", [&](auto c) { kv().getObjectURL(kRoot, "0", d, c); },
         {{"command", "getObjectURL"}, {"identifier", "0"}, {"expiration", "0"}}, true},
        {"initiateGlacierRestore", [&](auto c) { kv().initiateGlacierRestore("/b/k", "bulk", "5", d, c); },
         {{"command", "initiateGlacierRestore"}, {"identifier", "/b/k"}, {"tier", "bulk"}, {"days", "5"}}, true},
    };
    runCases(cases, main.id());
}

TEST_F(KvMessagesTest, ItemRequestsRoundTripAsTheFileProviderExtension) {
    const std::string d = "item-drive";
    StandIn server({d});
    startServer(server);
    MainThread main;
    orbisk::oslog::CaptureSink sink;
    kv().setKvMessagesName("kvclient");

    std::vector<Case> cases = {
        {"itemJSON root", [&](auto c) { kv().itemJSON(kRoot, d, c); },
         {{"command", "itemForIdentifier"}, {"identifier", "0"}}, false},
        {"itemJSON prefix of root", [&](auto c) { kv().itemJSON(kRoot + "x", d, c); },
         {{"command", "itemForIdentifier"}, {"identifier", kRoot + "x"}}, false},
        {"itemJSON empty", [&](auto c) { kv().itemJSON("", d, c); },
         {{"command", "itemForIdentifier"}, {"identifier", ""}}, false},
        {"enumerateItemsJSON", [&](auto c) { kv().enumerateItemsJSON(kRoot, "", d, c); },
         {{"command", "enumerateItemsJSON"}, {"identifier", "0"}, {"from", ""}}, false},
        {"enumerateChanges", [&](auto c) { kv().enumerateChanges("any anchor", kRoot, d, c); },
         {{"command", "enumerateDeletedJSON"}, {"identifier", "0"}}, false},
    };
    runCases(cases, main.id());
    EXPECT_EQ(countMessages(sink, "nil"), 1u);
    EXPECT_EQ(countMessages(sink, "enumerateItemsJSON completion block " + kRoot), 1u);
    EXPECT_EQ(countMessages(sink, "enumerateChanges starting " + kRoot), 1u);

    {
        SCOPED_TRACE("fetchItem: three progress answers then the item, all under one id");
        Waiter w;
        kv().fetchItem(kRoot, "/tmp/target", d, w.returning({1, 1, 1, 0}));
        auto got = w.wait(4);
        ASSERT_EQ(got.size(), 4u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].text, "{\"status\": \"progress\", \"progressPercentage\" : " + std::to_string((i + 1) * 25) + "}");
        }
        EXPECT_EQ(parseAnswer(*got[3].text), (json{{"command", "fetchItem"}, {"identifier", "0"}, {"toFolder", "/tmp/target"}}));
        for (auto& o : got) EXPECT_NE(o.thread, main.id());
    }
    using Date = KvMessages::Date;
    struct Upload {
        std::optional<Date> mtime;
        std::string sent;
    };
    for (const auto& u : std::vector<Upload>{{std::nullopt, "0"},
                                             {Date(1900ms), "1"},
                                             {Date(-1500ms), "-1"}}) {
        SCOPED_TRACE("uploadItem mtime " + u.sent);
        Waiter w;
        kv().uploadItem("/tmp/file", kRoot, "name.txt", u.mtime, d, w.optionalReturning({1, 1, 0}));
        auto got = w.wait(3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(parseAnswer(got[2].text.value_or("")),
                  (json{{"command", "uploadItemAtPath"}, {"path", "/tmp/file"}, {"parentID", kRoot},
                        {"name", "name.txt"}, {"mtime", u.sent}}));
    }
    {
        SCOPED_TRACE("updateItem sends mtime as a number and maps nothing");
        Waiter w;
        kv().updateItem(kRoot, kRoot, "new", Date(1900ms), d, w.optionalReturning({0}));
        auto got = w.wait(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(parseAnswer(got[0].text.value_or("")),
                  (json{{"command", "updateItem"}, {"identifier", kRoot}, {"parentID", kRoot}, {"name", "new"},
                        {"mtime", 1}}));
        EXPECT_NE(got[0].thread, main.id());
    }
    {
        SCOPED_TRACE("deleteItem completes once with the engine's outcome");
        std::int32_t firstId = kv().nextMessageIdentifier();
        struct Del {
            std::string identifier;
            bool recursive;
            bool fails;
        };
        for (const auto& del : std::vector<Del>{{kRoot, false, false}, {"fail-me", true, true}}) {
            std::mutex m;
            std::condition_variable cv;
            std::vector<KvMessages::Error> errors;
            kv().deleteItem(del.identifier, del.recursive, d, [&](const KvMessages::Error& e) {
                std::lock_guard<std::mutex> lock(m);
                errors.push_back(e);
                cv.notify_all();
                return 0;
            });
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, 10s, [&] { return !errors.empty(); });
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].has_value(), del.fails);
        }
        EXPECT_EQ(parseAnswer(requestLogged(firstId)),
                  (json{{"command", "deleteItem"}, {"identifier", kRoot}, {"recursive", "false"}}));
        EXPECT_EQ(parseAnswer(requestLogged(firstId + 1)),
                  (json{{"command", "deleteItem"}, {"identifier", "fail-me"}, {"recursive", "true"}}));
        expectPendingBackTo(pendingAtStart_);
    }
    {
        SCOPED_TRACE("deletedItemIDs sends its plain text");
        std::int32_t id = kv().nextMessageIdentifier();
        kv().deletedItemIDs("abc", d, [](const std::optional<std::string>&, const KvMessages::Error&) {});
        std::string sent = requestLogged(id);
        EXPECT_EQ(sent, "deletedItemIDs:abc");
        EXPECT_EQ(sent.size(), 18u);
        EXPECT_EQ(kv().nextMessageIdentifier(), id + 1);
    }
}

TEST_F(KvMessagesTest, MessageIdsAdvanceOncePerRequestAndEachRequestHasItsOwnSlot) {
    const std::string d = "id-drive";
    StandIn server({d});
    startServer(server);
    orbisk::VirtualClock vc;
    dispatch::ManualQueue q(vc);
    dispatch::ScopedMainQueue scoped(q);
    kv().setKvMessagesName("kvclient");
    // Look the port up first (the lookup itself is not under test here).
    ASSERT_NE(kv().port(d), nullptr);

    Waiter a, b, c;
    std::int32_t first = kv().nextMessageIdentifier();
    kv().updateItem("x", "p", "n1", KvMessages::Date(), d, a.optionalReturning({0}));
    kv().updateItem("y", "p", "n2", KvMessages::Date(), d, b.optionalReturning({0}));
    kv().fetchItem("z", "/t", d, c.returning({1, 1, 1, 0}));
    // Main-queue operations send when the main queue runs.
    EXPECT_EQ(kv().nextMessageIdentifier(), first);
    // The three sends run; an answer that comes back at once may be handed
    // over within the same run.
    EXPECT_GE(q.run_until_idle(), 3u);
    EXPECT_EQ(kv().nextMessageIdentifier(), first + 3);
    EXPECT_EQ(parseAnswer(requestLogged(first))->at("name"), "n1");
    EXPECT_EQ(parseAnswer(requestLogged(first + 1))->at("name"), "n2");
    EXPECT_EQ(parseAnswer(requestLogged(first + 2))->at("identifier"), "z");

    // Answers reach the main queue (here run by hand), then their own slots.
    for (int i = 0; i < 500 && (a.count() < 1 || b.count() < 1 || c.count() < 4); ++i) {
        q.run_until_idle();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(parseAnswer(a.wait(1)[0].text.value_or(""))->at("name"), "n1");
    EXPECT_EQ(parseAnswer(b.wait(1)[0].text.value_or(""))->at("name"), "n2");
    EXPECT_EQ(c.wait(4).size(), 4u);
    expectPendingBackTo(pendingAtStart_);
}

TEST_F(KvMessagesTest, AnswerAfterTheRequestIsDoneIsCanceled) {
    const std::string d = "twice-drive";
    StandIn server({d});
    startServer(server);
    MainThread main;
    kv().setKvMessagesName("kvuiclient");
    Waiter w;
    kv().getACL("twice", d, w.text());
    auto lines = logLinesStarting("second reply=", 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "second reply=canceled");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(w.count(), 1u);
}

TEST_F(KvMessagesTest, SearchPagesStopWithCanceledOnceTheCompletionIsDone) {
    const std::string d = "search-drive";
    StandIn server({d});
    startServer(server);
    MainThread main;
    kv().setKvMessagesName("kvuiclient");
    Waiter w;
    // More pages wanted after the first, none after the second.
    kv().searchBucket("bucket", kRoot, d, w.returning({1, 0}));
    auto lines = logLinesStarting("search ", 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "search pages=3 canceled=1");
    auto got = w.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(parseAnswer(*got[0].text)->at("page"), 1);
    EXPECT_EQ(parseAnswer(*got[1].text)->at("page"), 2);
    EXPECT_EQ(w.count(), 2u);
}

TEST_F(KvMessagesTest, TextThatIsNotUtf8IsNotSentAndTheCompletionSaysSo) {
    const std::string d = "utf8-drive";
    StandIn server({d});
    startServer(server);
    MainThread main;
    kv().setKvMessagesName("kvuiclient");
    ASSERT_NE(kv().port(d), nullptr);
    std::int32_t id = kv().nextMessageIdentifier();
    Waiter w;
    kv().getACL(std::string("/b/\xff\xfe"), d, w.text());
    auto got = w.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, (KvError{kKvMessagesErrorDomain, kRequestNotSerialisableCode}));
    EXPECT_EQ(got[0].thread, main.id());
    EXPECT_EQ(kv().nextMessageIdentifier(), id);
}

// ---------------------------------------------------------------------------
// Port lookup

TEST_F(KvMessagesTest, NoServerRetries240TimesAsksForTheApplicationAndFailsWithoutHoldingTheCaller) {
    VirtualTime vt;
    auto& vc = vt.vc;
    auto& q = vt.q;
    orbisk::oslog::CaptureSink sink;
    std::int32_t id = kv().nextMessageIdentifier();

    Waiter w;
    kv().status("nowhere", w.text());
    auto got = w.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "");
    EXPECT_EQ(got[0].error, noPortError());
    EXPECT_EQ(got[0].error->domain, "NSFileProviderErrorDomain");
    EXPECT_EQ(got[0].error->code, -1004);
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(vc.slept(), 60s);
    EXPECT_EQ(countMessages(sink, "No kvserver port found for " + KvMessages::serverPortName("nowhere")), 240u);
    EXPECT_EQ(countMessages(sink, "failed to create kvserver port found for"), 240u);
    EXPECT_EQ(countMessages(sink, "Returning nil port"), 24u);
    EXPECT_EQ(kv().nextMessageIdentifier(), id);
    expectPendingBackTo(pendingAtStart_);

    // 24 launch requests wait on the main queue, each 1 s after its test.
    EXPECT_EQ(q.pending(), 24u);
    EXPECT_TRUE(logLinesStarting("launched").empty());
    q.advance(1s);
    EXPECT_EQ(q.pending(), 0u);
    auto launched = logLinesStarting("launched", 1);
    ASSERT_EQ(launched.size(), 1u);  // one start; the rest find it starting or running
    EXPECT_EQ(launched[0], "launched args=--provider-launched");
}

// Virtual time whose sleeps wait until the test opens the gate.
class GatedClock final : public orbisk::Clock {
public:
    steady_time now() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return steady_time() + elapsed_;
    }
    wall_time wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleepers_;
        cv_.wait(lock, [this] { return open_; });
        --sleepers_;
        elapsed_ += d;
    }
    // Threads held at the gate right now.
    int sleepers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleepers_;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    std::chrono::milliseconds elapsed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return elapsed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int sleepers_ = 0;
    std::chrono::milliseconds elapsed_{0};
};

TEST_F(KvMessagesTest, RequestsWaitingForTheSamePortShareOneLookupAndEachGetsTheNoPortError) {
    GatedClock gc;
    orbisk::ScopedClock clock(gc);
    orbisk::VirtualClock vc;
    dispatch::ManualQueue q(vc);
    dispatch::ScopedMainQueue scoped(q);
    struct StopQueues {
        ~StopQueues() { dispatch::shutdown_global_queues(); }
    } stopQueues;
    orbisk::oslog::CaptureSink sink;
    const std::string d = "nobody-home";
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    std::optional<std::string> uploadText = "unset";
    KvMessages::Error uploadError, deleteError, fetchError;
    std::string fetchText = "unset";
    auto finish = [&] {
        std::lock_guard<std::mutex> lock(m);
        ++done;
        cv.notify_all();
    };
    kv().uploadItem("/tmp/f", "p", "n", std::nullopt, d, [&](const std::optional<std::string>& t, const KvMessages::Error& e) {
        uploadText = t;
        uploadError = e;
        finish();
        return 0;
    });
    kv().deleteItem("x", false, d, [&](const KvMessages::Error& e) {
        deleteError = e;
        finish();
        return 0;
    });
    kv().fetchItem("x", "/t", d, [&](const std::string& t, const KvMessages::Error& e) {
        fetchText = t;
        fetchError = e;
        finish();
        return 0;
    });
    gc.open();  // all three wait for the one lookup now
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 3; }));
    EXPECT_FALSE(uploadText.has_value());  // no text at all for an upload
    EXPECT_EQ(uploadError, noPortError());
    EXPECT_EQ(deleteError, noPortError());
    EXPECT_EQ(fetchText, "");
    EXPECT_EQ(fetchError, noPortError());
    EXPECT_EQ(countMessages(sink, "No kvserver port found"), 240u);
    EXPECT_EQ(gc.elapsed(), 60s);
}

TEST_F(KvMessagesTest, AStoppingProcessEndsAPortWaitWhoseLookupItsQueuesDropped) {
    // A request running on a global queue asks for a port while the process
    // stops: the queues take no new block (the lookup never runs), and the
    // stop joins the thread that waits for it.
    dispatch::Semaphore started, go;
    std::atomic<bool> answered{false};
    dispatch::global_queue(dispatch::Priority::default_).async([&] {
        started.signal();
        go.wait();
        EXPECT_EQ(kv().port("dropped-lookup"), nullptr);
        answered = true;
    });
    started.wait();
    kv().setLookupWaitsCancelled(true);
    std::thread stopper([] { dispatch::shutdown_global_queues(); });
    // The stop has begun (its queues are closed) before the request asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    go.signal();
    stopper.join();
    kv().setLookupWaitsCancelled(false);
    EXPECT_TRUE(answered);
}

TEST_F(KvMessagesTest, ApplicationAlreadyRunningIsNotLaunched) {
    StandIn app({"--provider-launched"});
    ASSERT_EQ(logLinesStarting("launched", 1).size(), 1u);
    for (int i = 0; i < 500 && !workspace::is_running(workspace::kApplicationId); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(workspace::is_running(workspace::kApplicationId));

    VirtualTime vt;
    auto& q = vt.q;
    Waiter w;
    kv().getBucketLogging("/b", "nowhere-else", w.text());
    // The completion runs on the main queue: it waits there.
    for (int i = 0; i < 1000 && q.pending() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(w.count(), 0u);
    EXPECT_EQ(q.pending(), 1u);  // the completion, and no launch request
    q.run_until_idle();
    auto got = w.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, noPortError());
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());  // this thread runs the main queue here
    q.advance(2s);
    EXPECT_EQ(logLinesStarting("launched").size(), 1u);
}

// A clock whose sleeps take a fifth of their time, so a lookup can wait for
// a real process to start without taking a minute: its 60 s of attempts
// last 12 s, room for a launch under a sanitizer on a busy machine.
class PacedClock final : public orbisk::Clock {
public:
    steady_time now() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return start_ + elapsed_;
    }
    wall_time wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override {
        std::this_thread::sleep_for(d / 5);
        std::lock_guard<std::mutex> lock(mutex_);
        elapsed_ += d;
    }

private:
    mutable std::mutex mutex_;
    steady_time start_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed_{0};
};

TEST_F(KvMessagesTest, LaunchedApplicationStartsTheServerAndTheWaitingRequestGoesThrough) {
    const std::string d = "launch-drive";
    ::setenv("KVSTANDIN_DOMAIN", d.c_str(), 1);
    PacedClock pc;
    orbisk::ScopedClock clock(pc);
    struct StopQueues {
        ~StopQueues() { dispatch::shutdown_global_queues(); }
    } stopQueues;
    MainThread main;
    orbisk::oslog::CaptureSink sink;
    kv().setKvMessagesName("kvuiclient");

    Waiter w;
    kv().getBucketVersioning("/b", d, w.text());
    // The call came back before the wait: the application is only asked for
    // a second after the first failed attempt.
    EXPECT_EQ(w.count(), 0u);
    EXPECT_TRUE(logLines().empty());

    auto got = w.wait(1, 30s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].error.has_value());
    EXPECT_EQ(parseAnswer(*got[0].text), (json{{"command", "getBucketVersioning"}, {"identifier", "/b"}}));
    EXPECT_EQ(got[0].thread, main.id());
    EXPECT_EQ(logLinesStarting("launched").size(), 1u);
    EXPECT_GE(countMessages(sink, "No kvserver port found"), 5u);
    EXPECT_EQ(countMessages(sink, "created create kvserver port found for"), 1u);
}

TEST_F(KvMessagesTest, ServerKilledMidRequestIsLookedUpAgainByTheNextRequest) {
    const std::string d = "kill-drive";
    auto server = std::make_unique<StandIn>(std::vector<std::string>{d});
    startServer(*server);
    MainThread main;
    orbisk::oslog::CaptureSink sink;
    kv().setKvMessagesName("kvuiclient");

    Waiter first;
    kv().status(d, first.text());
    ASSERT_EQ(first.wait(1).size(), 1u);

    Waiter hung;
    kv().getACL("hang", d, hung.text());
    ASSERT_EQ(logLinesStarting("req ", 2).size(), 2u);  // the server has it
    server->kill();
    for (int i = 0; i < 500 && countMessages(sink, "INVALIDATE PORT") == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(countMessages(sink, "INVALIDATE PORT"), 1u);

    server = std::make_unique<StandIn>(std::vector<std::string>{d});
    startServer(*server);
    Waiter next;
    kv().status(d, next.text());
    auto got = next.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "active");
    EXPECT_EQ(countMessages(sink, "created create kvserver port found for"), 2u);
    EXPECT_EQ(countMessages(sink, "Found rPort in kvmessages: " + KvMessages::replyPortName("kvuiclient", d)), 1u);
    // The request the dead server held ended with the port, on the main queue.
    auto ended = hung.wait(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].text, "");
    EXPECT_EQ(ended[0].error, noPortError());
    EXPECT_EQ(ended[0].thread, main.id());
    expectPendingBackTo(pendingAtStart_);
}

// A request that finds the drive's server port must find this process's
// reply port open too: the engine answers on it and drops an answer it cannot
// deliver. Requests of other threads, made while the first lookup finds the
// server, check the reply socket the moment they are handed the port without
// waiting (on their own thread, from the table).
TEST_F(KvMessagesTest, ThreadsThatTakeTheFreshlyFoundPortFindTheReplyPortOpen) {
    const std::string d = "race-drive";
    StandIn server({d});
    startServer(server);
    MainThread main;
    kv().setKvMessagesName("kvactionclient");
    const auto folder = msgport::runtime_dir();
    ASSERT_TRUE(folder.has_value());
    const std::string replySocket = msgport::socket_path(*folder, KvMessages::replyPortName("kvactionclient", d));

    std::atomic<int> fromTable{0}, withoutReplyPort{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Until each thread has been handed the port from the table a few
            // times; calls made while the lookup runs join it, and their
            // callbacks, run on the lookup's thread after it, touch nothing.
            const auto self = std::this_thread::get_id();
            for (int hits = 0; hits < 20;) {
                kv().port(d, [&, self](KvMessages::RemotePortPtr port) {
                    if (std::this_thread::get_id() != self) return;
                    ASSERT_TRUE(port);
                    ++hits;
                    ++fromTable;
                    if (::access(replySocket.c_str(), F_OK) != 0) ++withoutReplyPort;
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fromTable.load(), 80);
    EXPECT_EQ(withoutReplyPort.load(), 0);

    // And a request sent now is answered on that port.
    Waiter w;
    kv().getObjectURL("/b/k", "3600", d, w.text());
    auto got = w.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].error.has_value());
}

// The system clock, except that sleeps take no time and are counted.
class CountingClock final : public orbisk::Clock {
public:
    steady_time now() const override { return std::chrono::steady_clock::now(); }
    wall_time wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::milliseconds) override { ++sleeps_; }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, steady_time deadline,
                    const std::function<bool()>& ready) override {
        return system_.wait_until(lock, cv, deadline, ready);
    }
    int sleeps() const { return sleeps_; }

private:
    orbisk::SystemClock system_;
    std::atomic<int> sleeps_{0};
};

// While it lives, this process does not wait for a lost engine to come
// back, as the extension's host does not.
struct NoWaitAfterLoss {
    NoWaitAfterLoss() { kv().setWaitAfterPortLoss(false); }
    ~NoWaitAfterLoss() { kv().setWaitAfterPortLoss(true); }
};

TEST_F(KvMessagesTest, WithoutWaitingAfterALossAGoneServerFailsTheNextRequestsAtOnceUntilItIsBack) {
    // The application runs (it stops and starts engines itself): without it
    // a lookup for a lost engine launches it and waits instead. A process of
    // its own holds its instance lock, as the running application would.
    // The file is locked before it gets its name: a lister that met it
    // unlocked would remove it as stale.
    pid_t app = -1;
    const char* holder[] = {"/bin/sh", "-c",
                            "dir=\"$ORBISK_RUNTIME_DIR/instances\" && mkdir -p \"$dir\" && "
                            "exec 9>\"$dir/.holder.$$\" && flock 9 && mv \"$dir/.holder.$$\" \"$dir/orbisk.$$.lock\" && "
                            "exec sleep 600",
                            nullptr};
    ASSERT_EQ(::posix_spawn(&app, "/bin/sh", nullptr, nullptr, const_cast<char**>(holder), environ), 0);
    struct StopApp {
        pid_t pid;
        ~StopApp() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } stopApp{app};
    ASSERT_TRUE(orbisk_test::wait_until([] { return orbisk::workspace::is_running(orbisk::workspace::kApplicationId); },
                                        std::chrono::seconds(10)));
    const std::string d = "lost-drive";
    auto server = std::make_unique<StandIn>(std::vector<std::string>{d});
    startServer(*server);
    MainThread main;
    orbisk::oslog::CaptureSink sink;
    kv().setKvMessagesName("kvclient");
    NoWaitAfterLoss noWait;

    Waiter first;
    kv().itemJSON("first", d, first.text());
    ASSERT_EQ(first.wait(1).size(), 1u);
    // In flight when the server goes: a fetch (direct completion) and a
    // listing (sent from the main queue).
    Waiter fetch, listing;
    kv().fetchItem("hang", "/nowhere", d, fetch.returning({}));
    kv().enumerateItemsJSON("hang", "", d, listing.text());
    ASSERT_EQ(logLinesStarting("req ", 3).size(), 3u);
    server->kill();
    for (const auto* w : {&fetch, &listing}) {
        auto got = const_cast<Waiter*>(w)->wait(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, "");
        EXPECT_EQ(got[0].error, noPortError());
    }

    {
        CountingClock cc;
        orbisk::ScopedClock clock(cc);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            auto before = countMessages(sink, "No kvserver port found");
            Waiter next;
            kv().itemJSON("next", d, next.text());
            auto got = next.wait(1, 5s);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].error, noPortError());
            EXPECT_EQ(countMessages(sink, "No kvserver port found") - before, 1u);  // one attempt
        }
        EXPECT_EQ(cc.sleeps(), 0);
        dispatch::shutdown_global_queues();
    }

    server = std::make_unique<StandIn>(std::vector<std::string>{d});
    startServer(*server);
    Waiter back;
    kv().itemJSON("back", d, back.text());
    auto got = back.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(parseAnswer(*got[0].text), (json{{"command", "itemForIdentifier"}, {"identifier", "back"}}));
    EXPECT_FALSE(got[0].error.has_value());
    expectPendingBackTo(pendingAtStart_);
}

// After a loss, a lookup that found the application away waits for the
// engine of the application launched meanwhile, also when that engine comes
// a while after the application holds its instance lock: the starting
// application is not taken for one that stopped its engine on purpose.
TEST_F(KvMessagesTest, AfterALossALookupWaitsForTheEngineOfTheApplicationLaunchedForIt) {
    const std::string d = "relaunch-drive";
    PacedClock pc;
    orbisk::ScopedClock clock(pc);
    struct StopQueues {
        ~StopQueues() { dispatch::shutdown_global_queues(); }
    } stopQueues;
    auto server = std::make_unique<StandIn>(std::vector<std::string>{d});
    startServer(*server);
    MainThread main;
    orbisk::oslog::CaptureSink sink;
    kv().setKvMessagesName("kvclient");
    NoWaitAfterLoss noWait;

    Waiter first;
    kv().itemJSON("first", d, first.text());
    ASSERT_EQ(first.wait(1).size(), 1u);
    Waiter hung;
    kv().getACL("hang", d, hung.text());
    ASSERT_EQ(logLinesStarting("req ", 2).size(), 2u);
    server->kill();
    ASSERT_EQ(hung.wait(1).size(), 1u);  // ended with the port

    ::setenv("KVSTANDIN_DOMAIN", d.c_str(), 1);
    ::setenv("KVSTANDIN_SERVE_AFTER_MS", "1000", 1);
    Waiter next;
    kv().itemJSON("next", d, next.text());
    auto got = next.wait(1, 30s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].error.has_value()) << "the lookup gave up on the application launched for it";
    EXPECT_EQ(parseAnswer(got[0].text.value_or("")), (json{{"command", "itemForIdentifier"}, {"identifier", "next"}}));
    // Launched at least once: a launch test that ran while the first was still
    // starting may have launched another (its grace passes quickly on this
    // clock), which then finds the port taken.
    EXPECT_GE(logLinesStarting("launched").size(), 1u);
}

TEST_F(KvMessagesTest, CancellingLookupWaitsEndsAWaitingLookupAfterItsCurrentAttempt) {
    GatedClock gc;
    orbisk::ScopedClock clock(gc);
    orbisk::VirtualClock vc;
    dispatch::ManualQueue q(vc);
    dispatch::ScopedMainQueue scoped(q);
    struct StopQueues {
        ~StopQueues() {
            kv().setLookupWaitsCancelled(false);
            dispatch::shutdown_global_queues();
        }
    } stopQueues;
    orbisk::oslog::CaptureSink sink;

    Waiter w;
    kv().status("never-started", w.text());
    // The lookup is in its first pause (held at the gate, not just past its log line).
    for (int i = 0; i < 1000 && gc.sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(gc.sleepers(), 1);
    kv().setLookupWaitsCancelled(true);
    gc.open();
    auto got = w.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, noPortError());
    EXPECT_EQ(countMessages(sink, "No kvserver port found"), 2u);
    EXPECT_EQ(gc.elapsed(), 250ms);

    // Later lookups try once and do not wait.
    Waiter again;
    kv().status("never-started", again.text());
    ASSERT_EQ(again.wait(1).size(), 1u);
    EXPECT_EQ(countMessages(sink, "No kvserver port found"), 3u);
    EXPECT_EQ(gc.elapsed(), 250ms);
}

TEST_F(KvMessagesTest, GetBucketsWithoutServerWaitsOffTheCallerAndCompletesWithTheNoPortError) {
    VirtualTime vt;
    auto& vc = vt.vc;
    auto& q = vt.q;
    orbisk::oslog::CaptureSink sink;
    std::int32_t id = kv().nextMessageIdentifier();
    Waiter w;
    EXPECT_FALSE(kv().getBuckets("no-buckets", w.text()).has_value());
    for (int i = 0; i < 1000 && countMessages(sink, "getBuckets no port") == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(countMessages(sink, "getBuckets no port no-buckets"), 1u);
    EXPECT_EQ(countMessages(sink, "No kvserver port found"), 5u * 240u);
    EXPECT_EQ(vc.slept(), 5 * 60s + 5s);
    // Like the other bucket requests, the completion runs on the main queue.
    for (int i = 0; i < 1000 && w.count() == 0; ++i) {
        q.run_until_idle();
        std::this_thread::sleep_for(2ms);
    }
    auto got = w.wait(1, 0ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "");
    EXPECT_EQ(got[0].error, noPortError());
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());  // this thread runs the main queue here
    EXPECT_EQ(kv().nextMessageIdentifier(), id);
}

TEST_F(KvMessagesTest, GetBucketsOfAStoppingProcessAsksOnceAndDoesNotPause) {
    VirtualTime vt;
    struct Resume {
        ~Resume() { kv().setLookupWaitsCancelled(false); }
    } resume;
    orbisk::oslog::CaptureSink sink;
    kv().setLookupWaitsCancelled(true);
    Waiter w;
    EXPECT_FALSE(kv().getBuckets("stopping-buckets", w.text()).has_value());
    for (int i = 0; i < 1000 && w.count() == 0; ++i) {
        vt.q.run_until_idle();
        std::this_thread::sleep_for(2ms);
    }
    auto got = w.wait(1, 0ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, noPortError());
    EXPECT_EQ(countMessages(sink, "No kvserver port found"), 1u);
    EXPECT_EQ(vt.vc.slept(), 0s);
}

// ---------------------------------------------------------------------------
// Helpers of the module

TEST(KvMessagesParse, AnswersThatAreNotJsonGiveNoValue) {
    for (const char* text : {"ok", "error", "active", "", "canceled", "{error: \"couldn't get bucket location\"}",
                             "{status: \"error\"}", "<Error/>"}) {
        EXPECT_FALSE(parseAnswer(text).has_value()) << text;
    }
    EXPECT_EQ(parseAnswer("null"), json(nullptr));
    EXPECT_EQ(parseAnswer("{}"), json::object());
    EXPECT_EQ(parseAnswer("[{\"name\":\"b\",\"ctime\":5}]")->at(0).at("ctime"), 5);
}

TEST(KvMessagesTrunc, CutsLongTextsByCharacters) {
    EXPECT_EQ(trunc("abc", 3), "abc");
    EXPECT_EQ(trunc("abcd", 3), "abc\u2026");
    EXPECT_EQ(trunc("abcd", 2, "..."), "ab...");
    EXPECT_EQ(trunc("\u00e4\u00f6\u00fc\u00df", 2), "\u00e4\u00f6\u2026");
    EXPECT_EQ(trunc("", 0), "");
}

TEST(KvMessagesNames, PortNamesCarryThePrefixKindAndDomain) {
    std::string prefix = msgport::group_prefix();
    EXPECT_EQ(KvMessages::serverPortName("d1"), prefix + ".com.kestrune.kvserver.d1");
    EXPECT_EQ(KvMessages::replyPortName("kvuiclient", "d1"), prefix + ".com.kestrune.kvuiclient.d1");
    EXPECT_EQ(KvMessages::sharedInstance().kvMessagesName().empty(), false);
}

} // namespace
