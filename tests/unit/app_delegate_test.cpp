// The application delegate on the headless host, with a fake engine entry, a
// recording domain registry and the main queue in virtual time: the launch
// and its delayed blocks, engines per connection id, domains, engine reports
// and prompts, and quitting.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/shell/AppDelegate.h"
#include "app/shell/Autostart.h"
#include "app/window/SearchHits.h"
#include "app/connections/KeyChain.h"
#include "app/messaging/KvMessages.h"
#include "app/shell/Preferences.h"
#include "engine/kvfs_lib.h"
#include "engine/support_paths.h"
#include "platform/keychain/keychain.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace std::chrono_literals;
using nlohmann::json;
using orbisk::fileprovider::Domain;

namespace {

// Engines that run until asked to stop, counting starts and overlaps per id.
struct EngineLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> starts, running, most;
    void reset() {
        std::lock_guard lock(mutex);
        starts.clear();
        running.clear();
        most.clear();
    }
    int startsOf(const std::string& id) {
        std::lock_guard lock(mutex);
        return starts[id];
    }
    bool waitStarts(const std::string& id, int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return starts[id] >= n; });
    }
} engines;

int fakeEngine(int argc, char** argv, std::atomic<int>* quit) {
    const std::string id = argc > 2 ? argv[2] : "";
    {
        std::lock_guard lock(engines.mutex);
        ++engines.starts[id];
        engines.most[id] = std::max(engines.most[id], ++engines.running[id]);
    }
    engines.changed.notify_all();
    while (quit->load() == 0) std::this_thread::sleep_for(1ms);  // the engine's own stop poll
    {
        std::lock_guard lock(engines.mutex);
        --engines.running[id];
    }
    engines.changed.notify_all();
    return 0;
}

class RecordingRegistry final : public DomainRegistry {
public:
    std::vector<Domain> domains() override {
        std::lock_guard lock(mutex);
        return registered;
    }
    std::optional<orbisk::fileprovider::Error> addDomain(const Domain& d) override {
        std::lock_guard lock(mutex);
        calls.push_back("add " + d.identifier);
        registered.push_back(d);
        return std::nullopt;
    }
    std::optional<orbisk::fileprovider::Error> removeDomain(const std::string& id) override {
        std::lock_guard lock(mutex);
        calls.push_back("remove " + id);
        std::erase_if(registered, [&](const Domain& d) { return d.identifier == id; });
        return std::nullopt;
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex);
        auto out = calls;
        calls.clear();
        return out;
    }
    std::mutex mutex;
    std::vector<Domain> registered;
    std::vector<std::string> calls;
};

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

json record(const std::string& id, const std::string& name, const std::string& type = "s3",
            const std::string& enabled = "true") {
    return {{"id", id}, {"name", name}, {"type", type}, {"username", "u"}, {"host", "h"}, {"enabled", enabled}};
}

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        setEnv("HOME", home.str());
        setEnv("XDG_DATA_HOME", home.str() + "/data");
        setEnv("XDG_CONFIG_HOME", home.str() + "/config");
        engines.reset();
        kvfs_engines::set_engine_entry(&fakeEngine);
    }
    void TearDown() override {
        if (delegate) {
            EXPECT_TRUE(delegate->stopEngines());
        }
        delegate.reset();
        EXPECT_TRUE(kvfs_engines::wait_until_idle(20s));
        kvfs_engines::set_engine_entry(nullptr);
    }

    void writeConnections(const json& list) {
        std::filesystem::create_directories(home.path() / "data" / "Orbisk");
        std::ofstream(orbisk::paths::connections_file()) << list.dump();
    }

    void make(AppDelegate::Options extra = {}) {
        store = std::make_shared<Store>(orbisk::paths::connections_file(),
                                        orbisk::defaults::Defaults(home.path() / "defaults.json"));
        store->requests.getBuckets = [this](const std::string& domain, KvMessages::TextCompletion c) {
            listings.emplace_back(domain, std::move(c));
        };
        store->requests.searchBucket = [this](const std::string& bucket, const std::string& text,
                                              const std::string&, KvMessages::ReturningCompletion h) {
            searches.emplace_back(bucket + ":" + text, std::move(h));
        };
        store->trace = [this](const std::string& line) { said.push_back(line); };
        extra.store = store;
        extra.domains = registry;
        extra.domainQueue = domainQueue;
        extra.say = [this](const std::string& line) { said.push_back(line); };
        delegate = std::make_unique<AppDelegate>(std::move(extra));
    }
    void launch(AppDelegate::Options extra = {}) {
        make(std::move(extra));
        delegate->applicationDidFinishLaunching(shell);
        settle();
    }
    // Runs both queues until neither has work due now.
    void settle() {
        while (main.run_until_idle() + domainQueue->run_until_idle() > 0) {
        }
    }
    void advance(std::chrono::milliseconds ms) {
        main.advance(ms);
        settle();
    }
    void report(const std::string& text) {
        AppDelegate::engineReport(text.data(), text.size());
        settle();
    }
    // What Save does to a running connection: a copy with the same id takes
    // the first connection's place; then the editor adds it.
    void replaceFirstAndAdd(const std::string& id) {
        auto list = store->drives();
        list[0] = Drive::copyOf(*list[0]);
        list[0]->setId(id);
        store->setDrives(list);
        delegate->addDrive(id);
        settle();
    }
    DrivePtr drive(const std::string& id) {
        for (const auto& d : store->drives())
            if (d->id() == id) return d;
        return nullptr;
    }

    orbisk_test::TempDir home;
    orbisk_test::SavedEnvironment saved{"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    orbisk_test::DefaultKeychain keychain;
    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue main{clock};
    orbisk::dispatch::ScopedMainQueue scopedMain{main};
    std::shared_ptr<orbisk::dispatch::ManualQueue> domainQueue = std::make_shared<orbisk::dispatch::ManualQueue>(clock);
    std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
    HeadlessShell shell{main};
    std::shared_ptr<Store> store;
    std::unique_ptr<AppDelegate> delegate;
    std::vector<std::string> said;
    std::vector<std::pair<std::string, KvMessages::TextCompletion>> listings;
    std::vector<std::pair<std::string, KvMessages::ReturningCompletion>> searches;
};

} // namespace

TEST(AppNames, DomainIdentifiersAndTheirDriveIds) {
    struct Case {
        std::string name, remote, identifier;
    };
    const std::string id(32, 'a');
    const std::vector<Case> cases{{"Photos", "", "com.tarnwell.Photos." + id + ".ro"},
                                  {"Photos", "bucket/x", "com.tarnwell.Photos." + id + ".rw"},
                                  {"my.dotted.name", "", "com.tarnwell.my.dotted.name." + id + ".ro"}};
    for (const auto& c : cases) {
        Drive d(id, c.name, "s3", "", "", c.remote, json::object());
        EXPECT_EQ(domainIdentifier(d), c.identifier);
        EXPECT_EQ(driveIdOfDomain(c.identifier), id);
    }
    EXPECT_EQ(driveIdOfDomain("nodots"), "");
}

TEST(AppNames, NewNamesGetAFreeNameAndAFreeFolder) {
    auto list = [](std::vector<std::string> names) {
        std::vector<DrivePtr> out;
        for (auto& n : names) out.push_back(std::make_shared<Drive>("", n, "s3", "", "", "", json::object()));
        return out;
    };
    std::vector<std::string> sixteen{"Amazon S3"};
    for (int i = 1; i <= 15; ++i) sixteen.push_back("Amazon S3 (" + std::to_string(i) + ")");
    struct Case {
        std::string base;
        std::vector<std::string> existing;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"Google Drive", {}, "Google Drive"},
        {"Google Drive", {"Google Drive", "Google Drive (1)"}, "Google Drive (2)"},
        {"MyCloud", {"My Cloud"}, "MyCloud (1)"},  // same folder Orbisk-MyCloud
        {"Amazon S3", sixteen, "Amazon S3 (16)"},
        {"", {""}, " (1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(uniqueConnectionName(c.base, list(c.existing)), c.expected) << c.base;
}

TEST(AppNames, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases{{"plain", "plain"},
                                  {"caf\xC3\xA9", "caf\xC3\xA9"},
                                  {"bad \xFF end", "bad \xEF\xBF\xBD end"},
                                  {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
                                  {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD"}};
    for (const auto& c : cases) EXPECT_EQ(decodeUtf8(c.in.data(), c.in.size()), c.out);
}

TEST_F(AppDelegateTest, LaunchOrderAndDelayedBlocks) {
    struct Case {
        std::string name;
        json connections;
        std::string feedQuery;
        std::string title;
    };
    const std::vector<Case> cases{
        {"none", json::array(), "", "Orbisk"},
        {"three", json::array({record("a", "A"), record("b", "B"), record("c", "C", "sftp")}), "s3,sftp",
         "connecting..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeConnections(c.connections);
        said.clear();
        std::vector<std::string> feeds;
        int checks = 0;
        AppDelegate::Options options;
        options.updateHost = "updates.example";
        options.setFeedURL = [&](const std::string& url) { feeds.push_back(url); };
        options.checkForUpdatesInBackground = [&] { ++checks; };
        KvMessages::sharedInstance().setKvMessagesName("kvclient");
        launch(std::move(options));

        EXPECT_EQ(said, std::vector<std::string>{"applicationDidFinishLaunching"});
        EXPECT_TRUE(std::filesystem::is_directory(orbisk::paths::support_folder()));
        ASSERT_NE(shell.host(), nullptr);
        EXPECT_FALSE(shell.windowShown());
        EXPECT_TRUE(shell.host()->has_status_item());
        EXPECT_TRUE(shell.host()->toolbar_items().empty());
        EXPECT_EQ(KvMessages::sharedInstance().kvMessagesName(), "kvuiclient");
        EXPECT_EQ(feeds, std::vector<std::string>{"https://updates.example/appcast/orbisk.xml?c=" + c.feedQuery});
        EXPECT_TRUE(delegate->runningEngines().empty());

        advance(899ms);
        EXPECT_TRUE(delegate->runningEngines().empty());
        EXPECT_FALSE(shell.windowShown());
        advance(1ms);
        EXPECT_EQ(delegate->runningEngines().size(), c.connections.size());
        for (const auto& d : store->drives()) {
            EXPECT_TRUE(d->started);
            EXPECT_EQ(d->statusMessage, "Connecting...");
            EXPECT_EQ(kvfs_engines::stop_flag(d->id()), 0);
        }
        EXPECT_TRUE(shell.windowShown());
        EXPECT_EQ(shell.host()->title(), orbisk::ui::display_title(c.title, " "));
        EXPECT_FALSE(shell.host()->toolbar_items().empty());

        advance(3099ms);
        EXPECT_EQ(checks, 0);
        advance(1ms);
        EXPECT_EQ(checks, 1);
        EXPECT_TRUE(delegate->stopEngines());
        delegate.reset();
    }
}

TEST_F(AppDelegateTest, ProviderLaunchKeepsTheWindowHiddenAndReportsDoNotShowIt) {
    writeConnections(json::array({record("a", "A")}));
    AppDelegate::Options options;
    options.providerLaunched = true;
    launch(std::move(options));
    advance(900ms);
    EXPECT_FALSE(shell.windowShown());
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_FALSE(shell.windowShown());  // activation raises a shown window only
    EXPECT_EQ(shell.raises(), 0);
}

// An engine's report activates the application; activation keeps the
// application's own windows in their order, so the window the user works in
// is not covered by the main window.
TEST_F(AppDelegateTest, ReportsBringTheApplicationForwardWithoutReorderingItsWindows) {
    writeConnections(json::array({record("a", "A")}));
    launch();
    advance(900ms);
    ASSERT_TRUE(shell.windowIsKey());
    ASSERT_TRUE(shell.host()->choose_menu("Orbisk", "Preferences…"));
    auto* prefs = shell.preferences();
    ASSERT_NE(prefs, nullptr);
    const int raised = shell.raises();

    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_TRUE(prefs->is_key()) << "the preferences stay in front";
    EXPECT_FALSE(shell.windowIsKey());
    EXPECT_EQ(shell.raises(), raised);

    // Another program in front: the preferences, used last, come forward.
    prefs->resign_key();
    report("a:KESTRUNE_UPDATE_ACCESS_TOKEN:x");
    EXPECT_TRUE(prefs->is_key());
    EXPECT_EQ(shell.raises(), raised);

    // The user went back to the main window, then to another program.
    prefs->resign_key();
    EXPECT_TRUE(shell.host()->click_status_item());
    settle();
    ASSERT_TRUE(shell.windowIsKey());
    shell.host()->resign_key();
    report("a:KESTRUNE_UPDATE_ACCESS_TOKEN:y");
    EXPECT_TRUE(shell.windowIsKey());
    EXPECT_FALSE(prefs->is_key());
}

TEST_F(AppDelegateTest, LaunchKeepsDomainsOfEnabledConnectionsAndAddsEachWhenItsOwnConnects) {
    writeConnections(json::array({record("a", "A"), record("b", "B", "s3", "false"), record("c", "C")}));
    registry->registered = {{"com.tarnwell.A.a.ro", "A"},        // the running host of A: kept
                            {"com.tarnwell.B.b.ro", "B"},        // B is disabled now: removed
                            {"com.tarnwell.Gone.zzz.ro", "Gone"}};  // no connection: removed
    launch();
    advance(900ms);
    EXPECT_EQ(delegate->runningEngines(), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(registry->takeCalls(),
              (std::vector<std::string>{"remove com.tarnwell.B.b.ro", "remove com.tarnwell.Gone.zzz.ro"}));
    EXPECT_EQ(delegate->waiters(), 2u);

    // Each domain is added as soon as its engine reports the connection,
    // not at the waiter's next poll; the polls still running add nothing more.
    report("c:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_EQ(registry->takeCalls(), std::vector<std::string>{"add com.tarnwell.C.c.ro"});
    report("b:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_TRUE(registry->takeCalls().empty());  // disabled: engine, no domain
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_EQ(registry->takeCalls(), std::vector<std::string>{"add com.tarnwell.A.a.ro"});
    EXPECT_EQ(delegate->waiters(), 0u);
    advance(1000ms);
    EXPECT_TRUE(registry->takeCalls().empty());
    EXPECT_EQ(std::count(said.begin(), said.end(), "added"), 2);
}

// A status set to "Connected" other than by an engine report is still seen
// by the waiter's poll, within 200 ms. A waiter ended by a report leaves its
// next poll queued: that poll adds nothing, and a new waiter of the same id
// (the drive added anew) waits on and adds its domain once.
TEST_F(AppDelegateTest, WaiterPollsAsAFallbackAndEachWaiterEndsOnce) {
    writeConnections(json::array({record("a", "A")}));
    launch();
    advance(900ms);
    ASSERT_EQ(delegate->waiters(), 1u);
    advance(100ms);
    drive("a")->statusMessage = "Connected";
    advance(99ms);
    EXPECT_TRUE(registry->takeCalls().empty());
    advance(1ms);
    EXPECT_EQ(registry->takeCalls(), std::vector<std::string>{"add com.tarnwell.A.a.ro"});
    EXPECT_EQ(delegate->waiters(), 0u);

    auto addAgain = [this] {
        report("a:KESTRUNE_CONNECT_PROGRESS:reconnecting");
        {
            std::lock_guard lock(registry->mutex);
            registry->registered.clear();
        }
        replaceFirstAndAdd("a");
    };
    addAgain();
    ASSERT_EQ(delegate->waiters(), 1u);
    advance(50ms);
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");  // its poll is still queued
    EXPECT_EQ(registry->takeCalls(), std::vector<std::string>{"add com.tarnwell.A.a.ro"});
    addAgain();
    advance(1000ms);
    EXPECT_TRUE(registry->takeCalls().empty());
    EXPECT_EQ(delegate->waiters(), 1u);
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_EQ(registry->takeCalls(), std::vector<std::string>{"add com.tarnwell.A.a.ro"});
    EXPECT_EQ(delegate->waiters(), 0u);
    advance(1000ms);
    EXPECT_TRUE(registry->takeCalls().empty());
}

TEST_F(AppDelegateTest, WaiterFollowsItsIdAcrossRemovals) {
    writeConnections(json::array({record("a", "A"), record("b", "B"), record("c", "C")}));
    launch();
    advance(900ms);
    ASSERT_EQ(delegate->waiters(), 3u);
    // The report for c is in flight while a goes: its status lands on c.
    AppDelegate::engineReport("c:KESTRUNE_CONNECT_FAILURE:x", 28);
    delegate->removeDrive("a");
    settle();
    EXPECT_EQ(drive("c")->statusMessage, "x");
    EXPECT_EQ(drive("b")->statusMessage, "Connecting...");
    registry->takeCalls();
    report("b:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    advance(200ms);
    EXPECT_EQ(registry->takeCalls(), std::vector<std::string>{"add com.tarnwell.B.b.ro"});
    EXPECT_EQ(delegate->waiters(), 1u);  // c still waits; a's waiter ended with a
    delegate->removeDrive("c");
    advance(200ms);
    EXPECT_EQ(delegate->waiters(), 0u);
    EXPECT_EQ(registry->takeCalls(), std::vector<std::string>{});
    EXPECT_EQ(kvfs_engines::stop_flag("a"), 1);
}

// The wait that follows a Save ends when the engine reports a failure or
// after ten minutes without an answer, and never adds the domain then.
TEST_F(AppDelegateTest, ASavedConnectionsWaitEndsOnFailureOrAfterTenMinutes) {
    writeConnections(json::array({record("a", "A"), record("b", "B")}));
    launch();
    advance(900ms);
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    report("b:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    advance(200ms);
    ASSERT_EQ(delegate->waiters(), 0u);
    registry->takeCalls();
    for (const std::string id : {"a", "b"}) {
        SCOPED_TRACE(id);
        drive(id)->setName("Renamed " + id);
        drive(id)->statusMessage = "Connecting...";
        auto list = store->drives();
        for (auto& d : list)
            if (d->id() == id) d = Drive::copyOf(*d), d->setId(id);
        store->setDrives(list);
        delegate->addDrive(id);
        settle();
        EXPECT_EQ(delegate->waiters(), 1u);
        if (id == "a") {
            report("a:KESTRUNE_CONNECT_FAILURE:Access Denied");
        } else {
            advance(std::chrono::minutes(9));
            EXPECT_EQ(delegate->waiters(), 1u);
            advance(std::chrono::minutes(1));
        }
        EXPECT_EQ(delegate->waiters(), 0u);
        report(id + ":KESTRUNE_CONNECT_PROGRESS:drive_connected");
        advance(200ms);
        EXPECT_EQ(registry->takeCalls(), std::vector<std::string>{});
    }
}

TEST_F(AppDelegateTest, OneEnginePerIdAndAddDriveRestartsARunningOne) {
    writeConnections(json::array({record("a", "A"), record("a", "A twin"), record("b", "B")}));
    launch();
    advance(900ms);
    ASSERT_TRUE(engines.waitStarts("a", 1));
    ASSERT_TRUE(engines.waitStarts("b", 1));
    EXPECT_EQ(delegate->runningEngines(), (std::set<std::string>{"a", "b"}));
    // Save replaced the connection object of "a": the new one is not started.
    replaceFirstAndAdd("a");
    ASSERT_TRUE(engines.waitStarts("a", 2));
    EXPECT_TRUE(store->drives()[0]->started);
    delegate->addDrive("a");  // started already: nothing
    delegate->addDrive("b");
    settle();
    EXPECT_TRUE(delegate->stopEngines());
    std::lock_guard lock(engines.mutex);
    EXPECT_EQ(engines.starts["a"], 2);
    EXPECT_EQ(engines.most["a"], 1);  // never two engines of one drive at once
    EXPECT_EQ(engines.starts["b"], 1);
}

TEST_F(AppDelegateTest, AddDriveRegistersAnEnabledConnectionUnderItsCurrentName) {
    writeConnections(json::array());
    launch();
    advance(900ms);
    registry->registered = {{"com.tarnwell.Old.k.ro", "Old"}};
    struct Case {
        json record;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{{record("n", "New"), {"add com.tarnwell.New.n.ro"}},
                                  // A domain of its id under an older name: replaced
                                  // (its host would keep serving the old folder).
                                  {record("k", "Renamed"), {"remove com.tarnwell.Old.k.ro", "add com.tarnwell.Renamed.k.ro"}},
                                  {record("d", "Off", "s3", "false"), {}}};
    for (const auto& c : cases) {
        auto list = store->drives();
        list.push_back(driveFromRecord(c.record));
        store->setDrives(list);
        const std::string id = c.record["id"];
        delegate->addDrive(id);
        settle();
        report(id + ":KESTRUNE_CONNECT_PROGRESS:drive_connected");
        advance(200ms);
        EXPECT_EQ(registry->takeCalls(), c.calls) << id;
        EXPECT_TRUE(engines.waitStarts(id, 1)) << id;
        EXPECT_EQ(engines.startsOf(id), 1) << id;
    }
}

TEST_F(AppDelegateTest, RemoveDriveStopsItsEngineSavesAndRemovesOnlyItsDomains) {
    writeConnections(json::array({record("a", "A"), record("b", "B")}));
    launch();
    advance(900ms);
    // A domain of "a" under its old name (added before a rename) goes too.
    registry->registered = {{"com.tarnwell.A.a.ro", "A"}, {"com.tarnwell.Renamed.a.rw", "Renamed"},
                            {"com.tarnwell.B.b.ro", "B"}};
    registry->takeCalls();
    delegate->removeDrive("a");
    settle();
    EXPECT_EQ(registry->takeCalls(),
              (std::vector<std::string>{"remove com.tarnwell.A.a.ro", "remove com.tarnwell.Renamed.a.rw"}));
    EXPECT_EQ(kvfs_engines::stop_flag("a"), 1);
    EXPECT_EQ(delegate->runningEngines(), std::set<std::string>{"b"});
    const json saved = json::parse(orbisk_test::read_file(orbisk::paths::connections_file()));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["id"], "b");
}

TEST_F(AppDelegateTest, ReportsBecomeStatusTexts) {
    writeConnections(json::array({record("a", "A")}));
    launch();
    advance(900ms);
    struct Case {
        std::string report;
        std::string status;
    };
    const std::vector<Case> cases{
        {"a:KESTRUNE_CONNECT_PROGRESS:drive_connected", "Connected"},
        {"a:KESTRUNE_CONNECT_FAILURE:Invalid credentials", "Invalid credentials"},
        {"a:KESTRUNE_CONNECT_FAILURE:Can't open database: disk I/O error", "Can't open database: disk I/O error"},
        {"a:KESTRUNE_CONNECT_PROGRESS", ""},
        {"a:KESTRUNE_CONNECT_PROGRESS:step:two", "step:two"},
        {"a:KESTRUNE_DATACACHE:/tmp/x", "step:two"},           // not acted on
        {"zz:KESTRUNE_CONNECT_FAILURE:other drive", "step:two"},  // no such connection
        {"a:KESTRUNE_CONNECT_FAILURE:bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"garbage", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        report(c.report);
        EXPECT_EQ(drive("a")->statusMessage, c.status) << c.report;
    }
    EXPECT_FALSE(store->showPrompt);
}

namespace {
// Asks the way an engine asks, on a thread of its own.
struct Question {
    explicit Question(std::string text)
        : thread([this, text] { answer = kvfs_prompt::ask(text, std::chrono::seconds(20)); }) {}
    void join() { thread.join(); }
    kvfs_prompt::Answer answer;
    std::thread thread;
};
} // namespace

TEST_F(AppDelegateTest, KeyPassphraseIsAnsweredFromTheKeychainOrAskedWithASheet) {
    writeConnections(json::array({record("a", "A")}));
    launch();
    advance(900ms);
    const std::string keyPath = "/home/u/.ssh/id:with:colons";
    const std::string question = "a:key_passphrase:" + keyPath;
    // Not in the keychain: the sheet; Cancel refuses.
    auto refused = [&] {
        Question q(question);
        orbisk_test::wait_until([&] { settle(); return store->showPrompt; }, 10s);
        EXPECT_TRUE(store->showPrompt);
        EXPECT_EQ(store->promptMessage, question);
        EXPECT_TRUE(shell.host()->press(orbisk::ui::by_label("Cancel")));
        q.join();
        return q.answer;
    }();
    EXPECT_EQ(refused.outcome, kvfs_prompt::Outcome::refused);
    EXPECT_FALSE(store->showPrompt);
    // The sheet names the whole key path and passes its answer on; the
    // answer is kept under that path only with "Save in Keychain", and only
    // once the engine connects with it.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        {
            Question q(question);
            orbisk_test::wait_until([&] { settle(); return store->showPrompt; }, 10s);
            ASSERT_TRUE(store->showPrompt);
            auto* host = shell.host();
            EXPECT_NE(host->find(orbisk::ui::by_label("Enter the key passphrase for \"" + keyPath + "\"")), nullptr);
            EXPECT_EQ(host->read(orbisk::ui::by_placeholder("passphrase")).value, "") << "nothing left from before";
            if (keep) {
                EXPECT_TRUE(host->toggle(orbisk::ui::by_label("Save in Keychain")));
            }
            EXPECT_TRUE(host->type(orbisk::ui::by_placeholder("passphrase"), "s3cret"));
            EXPECT_TRUE(host->press(orbisk::ui::by_label("Connect")));
            q.join();
            EXPECT_EQ(q.answer.outcome, kvfs_prompt::Outcome::answered);
            EXPECT_EQ(q.answer.text, "s3cret");
        }
        EXPECT_EQ(KeyChain::load(keyPath, "SSH"), std::nullopt) << "kept only once the engine connects with it";
        report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
        EXPECT_EQ(KeyChain::load(keyPath, "SSH"), keep ? std::optional<std::string>("s3cret") : std::nullopt);
    }
    // Now the keychain answers without a sheet.
    {
        Question q(question);
        orbisk_test::wait_until([&] { settle(); return false; }, 300ms);
        q.join();
        EXPECT_EQ(q.answer.text, "s3cret");
        EXPECT_FALSE(store->showPrompt);
    }
}

// A typo never locks a drive out: the typed passphrase is kept only once the
// engine connects with it, and a kept one that the engine refuses (it asks
// again for the same key) is removed and the user asked.
TEST_F(AppDelegateTest, OnlyAPassphraseTheEngineAcceptedIsKept) {
    writeConnections(json::array({record("a", "A", "sftp"), record("b", "B", "sftp")}));
    launch();
    advance(900ms);
    const std::string keyPath = "/home/u/.ssh/id_ed25519";
    auto ask = [&](const std::string& id, const std::function<void()>& whileAsked) {
        Question q(id + ":key_passphrase:" + keyPath);
        orbisk_test::wait_until([&] { settle(); return store->showPrompt; }, 10s);
        whileAsked();
        q.join();
        return q.answer;
    };
    auto typeAndOK = [&](const std::string& text) {
        return [this, text] {
            ASSERT_TRUE(store->showPrompt);
            auto* host = shell.host();
            if (host->read(orbisk::ui::by_label("Save in Keychain")).value == "off") {
                EXPECT_TRUE(host->toggle(orbisk::ui::by_label("Save in Keychain")));
            }
            EXPECT_TRUE(host->type(orbisk::ui::by_placeholder("passphrase"), text));
            EXPECT_TRUE(host->press(orbisk::ui::by_label("Connect")));
        };
    };
    // Wrong, refused (asked again), then right.
    EXPECT_EQ(ask("a", typeAndOK("typo")).text, "typo");
    EXPECT_EQ(KeyChain::load(keyPath, "SSH"), std::nullopt);
    EXPECT_EQ(ask("a", typeAndOK("right")).text, "right") << "asked again with the sheet, not from the keychain";
    EXPECT_EQ(KeyChain::load(keyPath, "SSH"), std::nullopt);
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_EQ(KeyChain::load(keyPath, "SSH"), "right");

    // A wrong one in the keychain (the key's passphrase changed): answered
    // once from it; the engine's second question removes it and shows the sheet.
    KeyChain::save(keyPath, "SSH", "stale");
    {
        Question q("b:key_passphrase:" + keyPath);
        orbisk_test::wait_until([&] { settle(); return false; }, 300ms);
        q.join();
        EXPECT_EQ(q.answer.text, "stale");
        EXPECT_FALSE(store->showPrompt);
    }
    EXPECT_EQ(ask("b", typeAndOK("fresh")).text, "fresh");
    EXPECT_EQ(KeyChain::load(keyPath, "SSH"), std::nullopt) << "the refused one is gone";
    // A failure ends the attempt: the passphrase given is not kept.
    report("b:KESTRUNE_CONNECT_FAILURE:Incorrect key password");
    report("b:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_EQ(KeyChain::load(keyPath, "SSH"), std::nullopt);
}

// The sync-mode window on the delegate: a connection's folder is asked of
// the registry on the domain queue and, not being mounted, is said rather
// than shown; the window's sheet answers the engine like the main window's.
TEST_F(AppDelegateTest, TheSyncWindowAsksTheRegistryAndAnswersPromptsThroughTheDelegate) {
    writeConnections(json::array({record("a", "A"), record("ab", "AB")}));
    std::vector<std::string> revealed;
    std::mutex revealedMutex;
    AppDelegate::Options options;
    options.reveal = [&](const std::string& folder) {
        std::lock_guard lock(revealedMutex);
        revealed.push_back(folder);
    };
    launch(std::move(options));
    advance(900ms);
    {
        std::lock_guard lock(registry->mutex);
        registry->registered = {{"com.tarnwell.AB.ab.ro", "AB"}, {"com.tarnwell.A.a.ro", "A"}};
    }
    std::filesystem::create_directories(home.path() / "CloudStorage" / "Orbisk-A");  // left behind, not mounted
    orbisk::ui::HeadlessHost window(main, [this] { return delegate->syncWindowView(); });
    window.settle();
    ASSERT_TRUE(window.press(orbisk::ui::by_accessibility("Show A in File Manager")));
    advance(200ms);
    orbisk_test::wait_until([&] { settle(); window.settle(); return !window.alert_titles().empty(); }, 10s);
    EXPECT_EQ(window.alert_titles(), std::vector<std::string>{"The folder of \u201cA\u201d is not available"});
    std::lock_guard lock(revealedMutex);
    EXPECT_TRUE(revealed.empty());

    Question q("a:key_passphrase:/k");
    orbisk_test::wait_until([&] { settle(); window.settle(); return store->showPrompt; }, 10s);
    ASSERT_TRUE(window.type(orbisk::ui::by_placeholder("passphrase"), "typed"));
    ASSERT_TRUE(window.press(orbisk::ui::by_label("Connect")));
    q.join();
    EXPECT_EQ(q.answer.text, "typed");
    EXPECT_FALSE(store->showPrompt);
}

TEST_F(AppDelegateTest, QuitStopsEveryEngineBeforeEndingTheLoop) {
    writeConnections(json::array({record("a", "A"), record("b", "B")}));
    launch();
    advance(900ms);
    ASSERT_TRUE(engines.waitStarts("a", 1));
    ASSERT_TRUE(engines.waitStarts("b", 1));
    delegate->quit();
    EXPECT_TRUE(shell.terminated());
    EXPECT_EQ(kvfs_engines::active_threads(), 0);
    EXPECT_EQ(kvfs_engines::stop_flag("a"), 1);
    std::lock_guard lock(engines.mutex);
    EXPECT_EQ(engines.running["a"] + engines.running["b"], 0);
}

TEST_F(AppDelegateTest, ADelegateGoneWithoutQuitLeavesNoEngineRunning) {
    writeConnections(json::array({record("a", "A"), record("b", "B")}));
    launch();
    advance(900ms);
    ASSERT_TRUE(engines.waitStarts("a", 1));
    ASSERT_TRUE(engines.waitStarts("b", 1));
    delegate.reset();
    EXPECT_EQ(kvfs_engines::active_threads(), 0);
    EXPECT_EQ(kvfs_engines::stop_flag("b"), 1);
    {
        std::lock_guard lock(engines.mutex);
        EXPECT_EQ(engines.running["a"] + engines.running["b"], 0);
    }
    // A failed run must not leave its engines to the next case.
    for (const char* id : {"a", "b"}) shutdownDrive(const_cast<char*>(id));
}

TEST_F(AppDelegateTest, AddConnectionBuildsAFreshlyNamedTemplateAndSignsInThroughTheBrowserForOAuthKinds) {
    writeConnections(json::array({record("a", "Google Drive"), record("b", "My Cloud"), record("c", "", "sftp")}));
    std::vector<std::string> opened;
    AppDelegate::Options options;
    options.openURL = [&](const std::string& url) { opened.push_back(url); };
    launch(std::move(options));
    delegate->signInPort = 0;  // any free port
    for (DriveType kind : orbisk::app::allDriveTypes())
        if (orbisk::app::OAuthModel::isOAuthKind(kind)) delegate->oauthModel().registrations[kind] = {"id", "secret"};
    struct Case {
        DriveType kind;
        std::string name;
        bool signsIn;
    };
    const std::vector<Case> cases{{DriveType::gdrive, "Google Drive (1)", true},
                                  {DriveType::s3, "Amazon S3", false},
                                  {DriveType::sftp, " (1)", false},
                                  {DriveType::nextcloud, "Nextcloud", false},
                                  {DriveType::dropbox, "Dropbox", true},
                                  {DriveType::onedrive, "OneDrive", true},
                                  {DriveType::sharepoint, "Sharepoint", true},
                                  {DriveType::box, "Box", true}};
    for (const auto& c : cases) {
        opened.clear();
        delegate->addConnection(driveTypeTag(c.kind));
        EXPECT_EQ(delegate->oauthModel().driveType, c.kind);
        EXPECT_TRUE(delegate->oauthModel().showOAuthSheet);
        EXPECT_TRUE(store->showOAuth);
        EXPECT_EQ(store->newDrive->name(), c.name);
        EXPECT_EQ(store->newDrive->type, typeName(c.kind));
        EXPECT_TRUE(store->newDrive->isNew);
        EXPECT_EQ(delegate->signInListener().running(), c.signsIn) << c.name;
        ASSERT_EQ(opened.size(), c.signsIn ? 1u : 0u) << c.name;
        if (c.signsIn) {
            // The browser gets the address once the listener is there to answer it.
            EXPECT_NE(opened[0].find("redirect_uri=http%3A%2F%2Flocalhost%3A" +
                                     std::to_string(delegate->signInListener().port()) + "%2Foauth"),
                      std::string::npos)
                << opened[0];
            EXPECT_NE(opened[0].find("state=" + delegate->oauthModel().state()), std::string::npos);
        }
    }
    delegate->addConnection(99);  // no kind: the last one stays
    EXPECT_EQ(delegate->oauthModel().driveType, DriveType::box);
}

TEST_F(AppDelegateTest, ASignInThatCannotListenOrHasNoRegistrationFailsInTheSheetAndOpensNothing) {
    std::vector<std::string> opened;
    AppDelegate::Options options;
    options.openURL = [&](const std::string& url) { opened.push_back(url); };
    launch(std::move(options));
    orbisk::app::SignInListener squatter;
    ASSERT_TRUE(squatter.start("other", [](const std::string&) {}, 0));
    delegate->signInPort = squatter.port();
    delegate->oauthModel().registrations[DriveType::gdrive] = {"id", "secret"};
    delegate->oauthModel().registrations[DriveType::dropbox] = {"id", "secret"};
    // Dropbox takes its registered port alone: the sign-in ends at once.
    delegate->addConnection(driveTypeTag(DriveType::dropbox));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(delegate->oauthModel().signInError,
              listenerProblem(orbisk::app::SignInListener::Failure::ipv4Taken, squatter.port()));
    EXPECT_NE(delegate->oauthModel().signInError.find("in use"), std::string::npos);
    EXPECT_FALSE(delegate->oauthModel().signingIn());
    // Google takes any loopback port: the sign-in moves to a free one, and
    // the address the browser gets names it.
    delegate->addConnection(driveTypeTag(DriveType::gdrive));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(delegate->signInListener().running());
    EXPECT_NE(delegate->signInListener().port(), squatter.port());
    EXPECT_NE(opened[0].find("localhost%3A" + std::to_string(delegate->signInListener().port()) + "%2Foauth"),
              std::string::npos);
    opened.clear();
    delegate->endSignIn();

    delegate->signInPort = 0;
    delegate->addConnection(driveTypeTag(DriveType::box));  // no registration for it
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(delegate->signInListener().running());
    EXPECT_NE(delegate->oauthModel().signInError.find("registration"), std::string::npos);

    delegate->addConnection(driveTypeTag(DriveType::gdrive));  // Retry: a new sign-in, the error gone
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(delegate->oauthModel().signInError.empty());
    // Ten minutes without an answer end it, listener and all.
    advance(orbisk::app::SignInListener::kLifetime - 1ms);
    EXPECT_TRUE(delegate->oauthModel().signingIn());
    advance(1ms);
    EXPECT_FALSE(delegate->oauthModel().signingIn());
    EXPECT_FALSE(delegate->signInListener().running());
    EXPECT_NE(delegate->oauthModel().signInError.find("10 minutes"), std::string::npos);
    delegate->addConnection(driveTypeTag(DriveType::gdrive));
    delegate->editorHost()->closeSheet();  // Cancel ends it
    EXPECT_FALSE(delegate->signInListener().running());
    EXPECT_FALSE(delegate->oauthModel().signingIn());
}

TEST_F(AppDelegateTest, AccountMenuSelectsAndRevealOpensTheSelectedDrivesFolder) {
    writeConnections(json::array({record("a", "First"), record("b", "My Second")}));
    std::mutex revealMutex;
    std::vector<std::string> revealed;
    std::vector<std::thread::id> revealThreads;
    std::size_t revealCount = 0;
    AppDelegate::Options options;
    options.reveal = [&](const std::string& path) {
        std::lock_guard lock(revealMutex);
        revealed.push_back(path);
        revealThreads.push_back(std::this_thread::get_id());
    };
    launch(std::move(options));
    advance(900ms);
    auto* host = shell.host();
    auto revealedNow = [&] {
        // The file manager is asked off the main queue.
        orbisk_test::wait_until([&] { std::lock_guard lock(revealMutex); return revealed.size() >= revealCount; }, 10s);
        std::lock_guard lock(revealMutex);
        return revealed;
    };
    ++revealCount;
    EXPECT_TRUE(host->choose_toolbar("Reveal"));
    revealedNow();
    host->move({40, 50, 610, 620});
    // The toolbar's account item opens the account menu.
    EXPECT_TRUE(host->choose_toolbar_menu("First", "My Second")) << host->last_error();
    EXPECT_EQ(store->selectedDriveIndex(), 1);
    EXPECT_EQ(host->title(), orbisk::ui::display_title("connecting...", " "));
    EXPECT_EQ(host->frame(), (orbisk::ui::Rect{40, 50, 610, 620})) << "choosing a connection keeps the window's frame";
    EXPECT_TRUE(shell.windowShown());
    EXPECT_TRUE(host->choose_menu("Account", "First"));
    EXPECT_TRUE(host->choose_toolbar_menu("First", "My Second"));
    ++revealCount;
    EXPECT_TRUE(host->choose_toolbar("Reveal"));
    // With a bucket selected, its folder.
    advance(200ms);
    ASSERT_FALSE(listings.empty());
    listings.back().second(R"([{"name":"photos","ctime":0}])", std::nullopt);
    settle();
    advance(10ms);
    ASSERT_EQ(store->selectedBucket()->name, "photos");
    ++revealCount;
    EXPECT_TRUE(host->choose_toolbar("Reveal"));
    EXPECT_EQ(revealedNow(), (std::vector<std::string>{home.str() + "/CloudStorage/Orbisk-First",
                                                       home.str() + "/CloudStorage/Orbisk-MySecond",
                                                       home.str() + "/CloudStorage/Orbisk-MySecond/photos"}));
    {
        std::lock_guard lock(revealMutex);
        for (const auto& thread : revealThreads) EXPECT_NE(thread, std::this_thread::get_id()) << "never on the main queue";
    }
    // The toolbar's account button names the selected connection.
    EXPECT_TRUE(host->choose_toolbar_menu("My Second", "My Second"));
    // With no connection left, nothing is revealed.
    store->setDrives({});
    EXPECT_TRUE(host->choose_toolbar("Reveal"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(revealedNow().size(), 3u);
}

// At launch the first bucket's settings are asked for once each, also when
// the engine answers each request before the next road to the same loads
// (the delegate, the list's choice of a bucket, the refresh) comes by.
TEST_F(AppDelegateTest, TheFirstBucketsSettingsLoadOnceEachAtLaunch) {
    std::vector<std::pair<BucketCommand, KvMessages::TextCompletion>> pending;
    std::map<std::string, int> asked;  // command -> times
    setBucketTransport([&](const BucketCommand& c, const std::string&, KvMessages::TextCompletion done) {
        ++asked[c.command];
        pending.push_back({c, std::move(done)});
    });
    struct Restore {
        ~Restore() { setBucketTransport(nullptr); }
    } restore;
    auto answerAll = [&] {
        auto now = std::move(pending);
        pending.clear();
        for (auto& [c, done] : now) done("", std::nullopt);
        settle();
    };
    writeConnections(json::array({record("a", "First")}));
    launch();
    for (int i = 0; i < 12; ++i) {
        advance(100ms);
        answerAll();
    }
    ASSERT_EQ(listings.size(), 1u);
    listings[0].second(R"([{"name":"alpha","ctime":0},{"name":"beta","ctime":1}])", std::nullopt);
    for (int i = 0; i < 50; ++i) {
        answerAll();
        advance(100ms);
    }
    int total = 0;
    for (const auto& [command, times] : asked) {
        EXPECT_EQ(times, 1) << command;
        total += times;
    }
    EXPECT_EQ(total, 10);
}

TEST_F(AppDelegateTest, RootViewListsBucketsAndSearchHitsWithTitlesOnTheMainWindow) {
    // The buckets' setting loads stay unanswered: the titles are the subject.
    setBucketTransport([](const BucketCommand&, const std::string&, KvMessages::TextCompletion) {});
    struct Restore {
        ~Restore() { setBucketTransport(nullptr); }
    } restore;
    writeConnections(json::array({record("a", "First"), record("b", "Second")}));
    launch();
    advance(900ms);
    auto* host = shell.host();
    // The root view appeared at launch and asked for the selected drive's buckets.
    advance(200ms);
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].first, "a");
    listings[0].second(R"([{"name":"alpha","ctime":0},{"name":"beta","ctime":1}])", std::nullopt);
    settle();
    EXPECT_NE(std::find(said.begin(), said.end(), "updated buckets"), said.end());
    advance(10ms);
    // The first bucket is chosen; the title is the main window's even when
    // it is not the key window.
    EXPECT_EQ(store->selectedBucket()->name, "alpha");
    EXPECT_EQ(host->read(orbisk::ui::by_id("buckets")).value, "alpha");
    EXPECT_EQ(host->title(), orbisk::ui::display_title("alpha", " "));
    EXPECT_TRUE(host->choose(orbisk::ui::by_id("buckets"), "beta"));
    EXPECT_EQ(store->selectedBucket()->name, "beta");
    shell.hideWindow();
    EXPECT_TRUE(host->search("search", "ca"));
    ASSERT_EQ(searches.size(), 2u);  // one search per keystroke
    EXPECT_EQ(searches[1].first, "beta:ca");
    EXPECT_EQ(searches[0].second(R"({"more":true,"items":[{"name":"old","mtime":0}]})", std::nullopt), 0);
    EXPECT_EQ(searches[1].second(R"({"more":false,"items":[{"name":"cat.png","mtime":0}]})", std::nullopt), 0);
    settle();
    EXPECT_EQ(host->title(), orbisk::ui::display_title("Searching \"beta\"", "Found 1 results"));
    // The list's rows as a host draws them: the newest search's hit alone.
    auto hits = std::static_pointer_cast<SearchHitsTable>(host->coordinator(orbisk::ui::by_id("search-list")));
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->rowCount(), 1u);
    EXPECT_EQ(hits->hit(0)->path, "cat.png");
    EXPECT_EQ(host->search_text("search"), "ca");
    store->setSelectedBucket(drive("a")->buckets.front());
    settle();
    EXPECT_EQ(host->search_text("search"), "") << "choosing another bucket ends the search and empties its field";
    EXPECT_TRUE(host->find(orbisk::ui::by_id("buckets")));
    // So does the pop-up's choice of a connection, through the same bound field.
    EXPECT_TRUE(host->search("search", "d"));
    EXPECT_EQ(host->search_text("search"), "d");
    store->setSelectedDrive(0);
    settle();
    EXPECT_EQ(host->search_text("search"), "");
    EXPECT_EQ(store->searchText(), "");

    // The account menu reloads the chosen connection's buckets; a reply for
    // the one chosen before goes to that one.
    listings.clear();
    EXPECT_TRUE(host->choose_menu("Account", "Second"));
    EXPECT_TRUE(host->choose_menu("Account", "First"));
    advance(200ms);
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_EQ(listings[0].first, "b");
    EXPECT_EQ(listings[1].first, "a");
    listings[0].second(R"([{"name":"second-only","ctime":0}])", std::nullopt);
    settle();
    advance(10ms);
    ASSERT_EQ(drive("b")->buckets.size(), 1u);
    EXPECT_EQ(drive("a")->buckets.size(), 2u);
    EXPECT_NE(store->selectedBucket()->name, "second-only");  // not selected: First is chosen now

    // The selected connection's list is reloaded when its engine connects.
    listings.clear();
    report("b:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    advance(200ms);
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].first, "a");
}

TEST_F(AppDelegateTest, PopoverExistsButTheStatusItemTogglesTheMainWindow) {
    writeConnections(json::array({record("a", "First")}));
    orbisk::ui::HeadlessPopover* raw = nullptr;
    AppDelegate::Options options;
    options.makePopover = [&] {
        auto p = std::make_unique<orbisk::ui::HeadlessPopover>(main);
        raw = p.get();
        return p;
    };
    launch(std::move(options));
    advance(900ms);
    ASSERT_NE(delegate->popover(), nullptr);
    EXPECT_FALSE(delegate->tarnwellMode());
    EXPECT_EQ(delegate->popover()->minSize(), (orbisk::ui::Size{400, 150}));
    EXPECT_EQ(delegate->popover()->maxSize(), (orbisk::ui::Size{400, 1400}));
    EXPECT_EQ(delegate->popover()->bottomHeight(), 30);
    EXPECT_TRUE(shell.windowShown());
    // Behind another window: brought forward, not hidden.
    shell.host()->resign_key();
    EXPECT_TRUE(shell.host()->click_status_item());
    settle();
    EXPECT_TRUE(shell.windowShown());
    EXPECT_TRUE(shell.windowIsKey());
    // In front: hidden.
    EXPECT_TRUE(shell.host()->click_status_item());
    settle();
    EXPECT_FALSE(shell.windowShown());
    EXPECT_TRUE(shell.host()->click_status_item());
    settle();
    EXPECT_TRUE(shell.windowShown());
    EXPECT_FALSE(raw->shown());  // nothing shows the popover outside its mode
    EXPECT_FALSE(raw->strip());
}

TEST_F(AppDelegateTest, PreferencesWindowIsMadeOnceWithAccountsAndUpdatesPanes) {
    writeConnections(json::array({record("a", "First"), record("b", "Second")}));
    int checks = 0;
    AppDelegate::Options options;
    options.updateHost = "updates.example";
    options.checkForUpdates = [&] { ++checks; };
    launch(std::move(options));
    advance(900ms);
    EXPECT_EQ(shell.preferences(), nullptr);
    // The application menu's item opens Accounts, with the connections.
    EXPECT_TRUE(shell.host()->choose_menu("Orbisk", "Preferences…"));
    auto* prefs = shell.preferences();
    ASSERT_NE(prefs, nullptr);
    EXPECT_TRUE(prefs->find(orbisk::ui::by_label("First")));
    EXPECT_TRUE(prefs->find(orbisk::ui::by_label("Second")));
    // The action keeps the pane chosen; the menu item goes back to Accounts.
    EXPECT_TRUE(prefs->choose(orbisk::ui::by_id("preferences"), "Updates")) << prefs->last_error();
    EXPECT_EQ(delegate->preferencesPane(), "updates");
    EXPECT_TRUE(shell.host()->choose_menu("Account", "Manage Accounts..."));
    EXPECT_EQ(delegate->preferencesPane(), "updates");
    EXPECT_EQ(shell.preferencesMade(), 1);
    EXPECT_EQ(prefs->read(orbisk::ui::by_id("current-version")).label, "Current Version: " + currentVersion());
    EXPECT_FALSE(currentVersion().empty());
    // Each click checks once, 200 ms later.
    EXPECT_TRUE(prefs->press(orbisk::ui::by_label("Check for update...")));
    EXPECT_TRUE(prefs->press(orbisk::ui::by_label("Check for update...")));
    advance(199ms);
    EXPECT_EQ(checks, 0);
    advance(1ms);
    EXPECT_EQ(checks, 2);
    // A new connection from the accounts pane's menu shows Accounts again.
    EXPECT_TRUE(shell.host()->choose_menu("Orbisk", "Preferences…"));
    EXPECT_EQ(delegate->preferencesPane(), "accounts");
    EXPECT_EQ(shell.preferencesMade(), 1);
    // The menu adds a connection of the chosen kind in the editor's sheet.
    EXPECT_TRUE(prefs->choose(orbisk::ui::by_id("add-connection"), "Backblaze B2...")) << prefs->last_error();
    EXPECT_EQ(store->newDrive->type, "b2");
    EXPECT_TRUE(delegate->oauthModel().showOAuthSheet);
    EXPECT_TRUE(prefs->find(orbisk::ui::by_placeholder("keyID")));
    // Saved from the sheet: the sheet closes and the panes still switch.
    EXPECT_TRUE(prefs->type(orbisk::ui::by_placeholder("keyID"), "KEYID"));
    EXPECT_TRUE(prefs->type(orbisk::ui::by_placeholder("applicationKey"), "K001secret"));
    EXPECT_TRUE(prefs->press(orbisk::ui::by_label("Save"))) << prefs->last_error();
    settle();
    EXPECT_FALSE(delegate->oauthModel().showOAuthSheet);
    EXPECT_EQ(store->drives().size(), 3u);
    EXPECT_TRUE(prefs->choose(orbisk::ui::by_id("preferences"), "Updates")) << prefs->last_error();
    settle();
    EXPECT_TRUE(prefs->find(orbisk::ui::by_label("Check for update...")));
    EXPECT_TRUE(prefs->choose(orbisk::ui::by_id("preferences"), "Accounts"));
    // URLs are recorded and change nothing else.
    EXPECT_FALSE(delegate->openedViaURL());
    delegate->openURLs({"orbisk://open"});
    EXPECT_TRUE(delegate->openedViaURL());
}

// "Open at login" is off until turned on; it writes the autostart entry
// under XDG_CONFIG_HOME (naming the program to run) and removes it again, and
// the pane reads the entry back, so an entry removed by hand shows as off.
TEST_F(AppDelegateTest, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
    writeConnections(json::array());
    launch();
    advance(900ms);
    const std::filesystem::path entry = home.path() / "config" / "autostart" / "orbisk.desktop";
    delegate->showPreferences();
    auto* prefs = shell.preferences();
    ASSERT_TRUE(prefs->choose(orbisk::ui::by_id("preferences"), "General")) << prefs->last_error();
    settle();
    EXPECT_EQ(prefs->read(orbisk::ui::by_label("Open at login")).value, "off");
    EXPECT_FALSE(std::filesystem::exists(entry));

    ASSERT_TRUE(prefs->toggle(orbisk::ui::by_label("Open at login"))) << prefs->last_error();
    settle();
    EXPECT_EQ(prefs->read(orbisk::ui::by_label("Open at login")).value, "on");
    const std::string text = orbisk_test::read_file(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/"), std::string::npos) << "an absolute program path:\n" << text;

    ASSERT_TRUE(prefs->toggle(orbisk::ui::by_label("Open at login")));
    settle();
    EXPECT_EQ(prefs->read(orbisk::ui::by_label("Open at login")).value, "off");
    EXPECT_FALSE(std::filesystem::exists(entry));

    // Turned on again, then removed by hand: the pane made anew shows it off.
    ASSERT_TRUE(prefs->toggle(orbisk::ui::by_label("Open at login")));
    settle();
    ASSERT_TRUE(std::filesystem::exists(entry));
    std::filesystem::remove(entry);
    ASSERT_TRUE(prefs->choose(orbisk::ui::by_id("preferences"), "Updates"));
    ASSERT_TRUE(prefs->choose(orbisk::ui::by_id("preferences"), "General"));
    settle();
    EXPECT_EQ(prefs->read(orbisk::ui::by_label("Open at login")).value, "off");
}

// A program path with blanks, quotes and dollars is one quoted Exec argument
// with those characters escaped as desktop entries want them.
TEST(AutostartEntry, QuotesTheProgramPath) {
    const struct {
        std::string program, exec;
    } cases[] = {
        {"/usr/bin/orbisk", "Exec=\"/usr/bin/orbisk\"\n"},
        {"/home/a b/orbisk", "Exec=\"/home/a b/orbisk\"\n"},
        {"/o\"$`/orbisk", "Exec=\"/o\\\\\"\\\\$\\\\`/orbisk\"\n"},
        {"/o\\/orbisk", "Exec=\"/o\\\\\\\\/orbisk\"\n"},
    };
    for (const auto& c : cases) {
        const std::string text = orbisk::app::autostart::entryText(c.program);
        EXPECT_NE(text.find(c.exec), std::string::npos) << c.program << "\n" << text;
    }
}

// A full disk leaves the login entry as it was, and says so.
TEST(AutostartEntry, AFullDiskLeavesTheEntryAsItWas) {
    orbisk_test::TempDir home;
    orbisk_test::SavedEnvironment saved{"HOME", "XDG_CONFIG_HOME"};
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    namespace autostart = orbisk::app::autostart;
    ASSERT_EQ(autostart::setEnabled(true, "/usr/bin/orbisk"), "");
    const std::filesystem::path entry = autostart::entryPath();
    const std::string before = orbisk_test::read_file(entry);
    ASSERT_NE(before.find("/usr/bin/orbisk"), std::string::npos);
    // The entry's temporary file leads to a device that is always full.
    std::filesystem::create_symlink("/dev/full", entry.string() + ".tmp");
    EXPECT_NE(autostart::setEnabled(true, "/opt/orbisk"), "");
    EXPECT_EQ(orbisk_test::read_file(entry), before);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry.string() + ".tmp")));
}

// The user's check reports its outcome in the pane: up to date, the newer
// release with its page, or why it failed; a build without an update host
// says so and offers no check.
TEST_F(AppDelegateTest, UpdatesPaneShowsTheOutcomeOfTheCheck) {
    writeConnections(json::array());
    orbisk::updater::Updater::Report reportHook;
    std::vector<std::string> opened;
    int checks = 0;
    AppDelegate::Options options;
    options.updateHost = "updates.example";
    options.checkForUpdates = [&] { ++checks; };
    options.setUpdateReport = [&](orbisk::updater::Updater::Report r) { reportHook = std::move(r); };
    options.openReleasePage = [&](const std::string& page) { opened.push_back(page); };
    launch(std::move(options));
    advance(900ms);
    ASSERT_TRUE(reportHook) << "the delegate installs the report hook";
    delegate->showPreferences();
    auto* prefs = shell.preferences();
    ASSERT_TRUE(prefs->choose(orbisk::ui::by_id("preferences"), "Updates"));
    using orbisk::updater::CheckOutcome;
    using orbisk::updater::Status;
    struct Case {
        CheckOutcome outcome;
        std::string shown;
        bool link;
    };
    const std::vector<Case> cases{
        {{Status::up_to_date, orbisk::updater::Release{currentVersion(), "", ""}, ""}, "Orbisk is up to date.", false},
        {{Status::newer, orbisk::updater::Release{"9.1", "Orbisk 9.1", "https://updates.example/9.1"}, ""},
         "Version 9.1 is available.", true},
        {{Status::failed, std::nullopt, "could not resolve updates.example"},
         "The check failed: could not resolve updates.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_TRUE(prefs->press(orbisk::ui::by_label("Check for update...")));
        EXPECT_EQ(prefs->read(orbisk::ui::by_id("update-outcome")).label, "Checking for updates...");
        advance(200ms);
        reportHook(c.outcome, true);
        settle();
        EXPECT_EQ(prefs->read(orbisk::ui::by_id("update-outcome")).label, c.shown);
        EXPECT_EQ(prefs->find(orbisk::ui::by_label("Open Release Page")) != nullptr, c.link);
    }
    EXPECT_EQ(checks, 3);
    reportHook({Status::newer, orbisk::updater::Release{"9.2", "", "https://updates.example/9.2"}, ""}, false);
    settle();
    EXPECT_EQ(prefs->read(orbisk::ui::by_id("update-outcome")).label, "Version 9.2 is available.");
    EXPECT_TRUE(prefs->press(orbisk::ui::by_label("Open Release Page")));
    EXPECT_EQ(opened, std::vector<std::string>{"https://updates.example/9.2"});
    delegate.reset();
    EXPECT_FALSE(reportHook) << "the hook goes with the delegate";

    // No update host: said, and the button is disabled.
    HeadlessShell other{main};
    make();
    delegate->applicationDidFinishLaunching(other);
    settle();
    delegate->showPreferences();
    ASSERT_TRUE(other.preferences()->choose(orbisk::ui::by_id("preferences"), "Updates"));
    EXPECT_FALSE(other.preferences()->read(orbisk::ui::by_label("Check for update...")).enabled);
    EXPECT_NE(other.preferences()->read(orbisk::ui::by_id("update-outcome")).label.find("no update server"),
              std::string::npos);
}

// Without a tray there is no status item until one appears; closing the
// last window then ends the application rather than leaving it invisible.
TEST_F(AppDelegateTest, WithoutATrayClosingTheLastWindowQuits) {
    writeConnections(json::array({record("a", "A")}));
    shell.setTrayAvailable(false);
    launch();
    advance(900ms);
    EXPECT_FALSE(shell.statusItemPresent());
    delegate->showPreferences();
    shell.host()->close();
    settle();
    EXPECT_FALSE(shell.terminated()) << "the preferences window is still open";
    shell.preferences()->close();
    settle();
    EXPECT_TRUE(shell.terminated());
    EXPECT_EQ(kvfs_engines::stop_flag("a"), 1) << "quit the way Quit does";

    // A tray that appears later gets the item; closing then only hides.
    HeadlessShell later{main};
    later.setTrayAvailable(false);
    make();
    delegate->applicationDidFinishLaunching(later);
    advance(900ms);
    later.setTrayAvailable(true);
    EXPECT_TRUE(later.statusItemPresent());
    later.host()->close();
    settle();
    EXPECT_FALSE(later.terminated());
    EXPECT_TRUE(later.host()->click_status_item());
    settle();
    EXPECT_TRUE(later.windowShown());
}

TEST_F(AppDelegateTest, AnUnreadableConnectionsFileIsKeptAndTheUserToldOnce) {
    std::filesystem::create_directories(home.path() / "data" / "Orbisk");
    std::ofstream(orbisk::paths::connections_file()) << "[{\"id\": ";
    launch();
    EXPECT_TRUE(shell.host()->alert_titles().empty()) << "told once the window shows";
    advance(900ms);
    const std::string kept = orbisk::paths::connections_file() + ".unreadable";
    EXPECT_TRUE(std::filesystem::exists(kept));
    const auto alerts = shell.host()->alert_titles();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find(kept), std::string::npos) << alerts[0];
    EXPECT_TRUE(shell.host()->choose_alert_button("OK"));
    advance(5000ms);
    EXPECT_TRUE(shell.host()->alert_titles().empty());
}

TEST_F(AppDelegateTest, FirstLaunchSaysHowToAddAConnectionAndTitlesFollowTheStates) {
    writeConnections(json::array());
    launch();
    advance(900ms);
    EXPECT_EQ(shell.host()->title(), "Orbisk") << "a blank subtitle adds nothing to the title";
    // The window opens the connection editor on the Amazon S3 template;
    // Cancel closes it, and the accounts pane says how to add one later.
    EXPECT_EQ(shell.host()->read(orbisk::ui::by_placeholder("Nickname")).value, "Amazon S3");
    EXPECT_TRUE(shell.host()->press(orbisk::ui::by_label("Cancel")));
    EXPECT_FALSE(shell.host()->find(orbisk::ui::by_placeholder("Nickname")));
    EXPECT_TRUE(store->drives().empty());
    delegate->preferencesMenuItemActionHandler();
    ASSERT_NE(shell.preferences(), nullptr);
    EXPECT_EQ(delegate->preferencesPane(), "accounts");
    EXPECT_TRUE(shell.preferences()->find(orbisk::ui::by_label("No connection yet. Add one with the + button below.")));
    delegate.reset();

    // "connecting..." stays until every connection answered.
    writeConnections(json::array({record("a", "First"), record("b", "Second")}));
    HeadlessShell other{main};
    make();
    delegate->applicationDidFinishLaunching(other);
    advance(900ms);
    EXPECT_EQ(other.host()->title(), "connecting...");
    report("b:KESTRUNE_CONNECT_FAILURE:Invalid credentials");
    EXPECT_EQ(other.host()->title(), "connecting...");
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_EQ(other.host()->title(), "First — Connected");

    // Later states replace the shown one: a failure, then the connection
    // that mends it; choosing another connection shows its own state.
    report("a:KESTRUNE_CONNECT_FAILURE:The host key of 127.0.0.1 is unknown");
    EXPECT_EQ(other.host()->title(), "First — The host key of 127.0.0.1 is unknown");
    report("a:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    EXPECT_EQ(other.host()->title(), "First — Connected");
    delegate->selectDrive(1);
    EXPECT_EQ(other.host()->title(), "Second — Invalid credentials");
    report("a:KESTRUNE_CONNECT_FAILURE:Invalid credentials");
    EXPECT_EQ(other.host()->title(), "Second — Invalid credentials") << "another connection's state stays out";
}

TEST(AppIds, UniqueIdsDifferAcrossAFork) {
    // A generator state copied into a child would hand both the same ids.
    const std::string before = createUniqueID();
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string id = createUniqueID();
        [[maybe_unused]] auto n = ::write(pipefd[1], id.data(), id.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    const std::string mine = createUniqueID();
    char buf[64] = {};
    const auto n = ::read(pipefd[0], buf, sizeof buf);
    ::close(pipefd[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(n, 36);
    EXPECT_NE(std::string(buf, 36), mine);
    EXPECT_NE(before, mine);
    EXPECT_EQ(mine.size(), 36u);
    EXPECT_EQ(mine[14], '4');
}

TEST_F(AppDelegateTest, RenamingOrRemovingAConnectionRemovesTheEmptyFolderItLeaves) {
    namespace fs = std::filesystem;
    writeConnections(json::array({record("f", "Full"), record("g", "Gone")}));
    launch();
    advance(900ms);
    const fs::path old = orbisk::fileprovider::driveFolder("Old"), full = orbisk::fileprovider::driveFolder("Full"),
                   gone = orbisk::fileprovider::driveFolder("Gone");
    for (const auto& folder : {old, full, gone}) fs::create_directories(folder);
    std::ofstream(full / "kept.txt") << "x";
    registry->registered = {{"com.tarnwell.Old.k.ro", "Old"}, {"com.tarnwell.Full.f.ro", "Full"},
                            {"com.tarnwell.Gone.g.ro", "Gone"}};
    // A rename: the old name's folder goes when the new name's domain comes.
    auto list = store->drives();
    list.push_back(driveFromRecord(record("k", "Renamed")));
    ASSERT_TRUE(store->setDrives(list));
    delegate->addDrive("k");
    settle();
    report("k:KESTRUNE_CONNECT_PROGRESS:drive_connected");
    advance(200ms);
    EXPECT_FALSE(fs::exists(old));
    // Removals: an empty folder goes, one holding a file stays with it.
    delegate->removeDrive("g");
    delegate->removeDrive("f");
    settle();
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(full / "kept.txt"));
    EXPECT_TRUE(fs::exists(orbisk::fileprovider::cloudStorageFolder()));
}

TEST_F(AppDelegateTest, TheConnectionBeingAddedHasOneEditorThatKeepsWhatWasTypedAcrossKinds) {
    using orbisk::ui::by_id;
    using orbisk::ui::by_label;
    using orbisk::ui::by_placeholder;
    launch();  // no connection yet: the main window's first-connection sheet
    advance(900ms);
    auto* window = shell.host();
    ASSERT_TRUE(store->firstConnectionSheet);
    ASSERT_TRUE(window->type(by_placeholder("Nickname"), " Work")) << window->last_error();
    ASSERT_TRUE(window->type(by_placeholder("Access Key ID"), "AKWORK"));
    ASSERT_TRUE(window->type(by_placeholder("Secret Key"), "s3cret"));
    ASSERT_TRUE(window->choose_menu("Orbisk", "Preferences…"));
    settle();
    auto* prefs = shell.preferences();
    ASSERT_NE(prefs, nullptr);
    // The same kind from the accounts pane: no second editor; the sheet
    // that has the connection comes forward with all that was typed.
    const int raises = shell.raises();
    ASSERT_TRUE(prefs->choose(by_id("add-connection"), "S3-compatible storage...")) << prefs->last_error();
    settle();
    EXPECT_FALSE(delegate->oauthModel().showOAuthSheet);
    EXPECT_FALSE(prefs->find(by_placeholder("Access Key ID")));
    EXPECT_GT(shell.raises(), raises);
    EXPECT_EQ(window->read(by_placeholder("Nickname")).value, "Amazon S3 Work");
    EXPECT_EQ(window->read(by_placeholder("Access Key ID")).value, "AKWORK");
    EXPECT_EQ(store->newDrive->password(), "s3cret");

    // Backblaze B2 has no row for a region: asked first, and Keep Editing
    // keeps the S3 connection as it is.
    ASSERT_TRUE(window->type(by_placeholder("Custom Region (optional)"), "eu-west-9"));
    ASSERT_TRUE(prefs->choose(by_id("add-connection"), "Backblaze B2..."));
    settle();
    ASSERT_EQ(window->alert_titles(), std::vector<std::string>{"Change the kind of this connection?"});
    EXPECT_NE(orbisk_test::shown_alert(*window).find("\"Custom Region\""), std::string::npos);
    ASSERT_TRUE(window->choose_alert_button("Keep Editing"));
    settle();
    EXPECT_EQ(store->newDrive->type, "s3");
    EXPECT_EQ(store->newDrive->region(), "eu-west-9");
    // Agreed: a B2 connection with the nickname, the key id and the key.
    ASSERT_TRUE(prefs->choose(by_id("add-connection"), "Backblaze B2..."));
    settle();
    ASSERT_TRUE(window->choose_alert_button("Change"));
    settle();
    EXPECT_EQ(store->newDrive->type, "b2");
    EXPECT_EQ(window->read(by_placeholder("Nickname")).value, "Amazon S3 Work");
    EXPECT_EQ(window->read(by_placeholder("keyID")).value, "AKWORK");
    EXPECT_EQ(store->newDrive->password(), "s3cret");
    EXPECT_EQ(store->newDrive->region(), "");
    EXPECT_FALSE(delegate->oauthModel().showOAuthSheet);

    // Saved once, from the one editor.
    ASSERT_TRUE(window->press(by_label("Save"))) << window->last_error();
    settle();
    EXPECT_FALSE(store->firstConnectionSheet);
    ASSERT_EQ(store->drives().size(), 1u);
    EXPECT_EQ(json::parse(orbisk_test::read_file(orbisk::paths::connections_file())).size(), 1u);
}
