// The sync-mode window on the headless host with the main queue in virtual
// time, an in-memory keychain and recording application actions: what the
// column shows, selection and a new order of the connections, the search
// box, a connection's folder (found by the parsed id, opened only while
// mounted, else said), the add-account picker, the menus and the
// key-passphrase sheet.
#include <gtest/gtest.h>

#include <set>

#include "app/shell/AppDelegate.h"
#include "app/connections/Store.h"
#include "app/window/TarnwellContentView.h"
#include "platform/ui/headless_host.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace orbisk::ui;
using namespace std::chrono_literals;
using nlohmann::json;
using orbisk::fileprovider::Domain;

namespace {

// A complete saved connection. User and host are the same in all of them, so tests tell them apart
// by id and name only.
json record(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}, {"type", "s3"}, {"username", "u"}, {"host", "h"}};
}

// Holds the window with its surroundings replaced: actions are written to calls, the store's trace
// lines to said, and questions about domains and mounts are answered from registered and mounted,
// which a test fills in.
class SyncWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", dir.str().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.str() + "/config").c_str(), 1);
    }
    // The host goes first because its view reads members declared after it, such as entry, which
    // would otherwise be destroyed while the host still exists.
    void TearDown() override { host.reset(); }

    // May be called again within a test: store and host are replaced, but said, calls, registered
    // and mounted keep their contents, so a test clears what it is about to compare.
    void open(const json& records) {
        store = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
        store->trace = [this](const std::string& line) { said.push_back(line); };
        // Never calls its completion, so a search in these tests stays without an answer and needs
        // no network.
        store->requests.searchBucket = [](const std::string&, const std::string&, const std::string&,
                                          KvMessages::ReturningCompletion) {};
        SyncWindowActions actions;
        actions.addConnection = [this](int tag) { calls.push_back("add " + std::to_string(tag)); };
        actions.showPreferences = [this] { calls.push_back("preferences"); };
        actions.quit = [this] { calls.push_back("quit"); };
        // Answers at once, with what registered holds at the time of the call, so a test can set
        // it after the window is open.
        actions.domains = [this](std::function<void(std::vector<Domain>)> found) { found(registered); };
        actions.isMounted = [this](const std::string& folder) { return mounted.count(folder) > 0; };
        actions.reveal = [this](const std::string& folder) { calls.push_back("reveal " + folder); };
        actions.background = [](std::function<void()> work) { work(); };
        actions.prompt.entry = Binding<std::string>([this] { return entry; }, [this](std::string v) { entry = std::move(v); });
        // No passphrase means cancel. The sheet closes because this action clears showPrompt,
        // after announcing the change; without that the checks for a closed sheet would fail.
        actions.prompt.answer = [this](std::optional<std::string> passphrase, bool keep) {
            calls.push_back(passphrase ? "answer " + *passphrase + (keep ? " kept" : "") : "cancel");
            store->objectWillChange();
            store->showPrompt = false;
        };
        // The actions are copied since they are local to this method, while the store is read
        // through the fixture each time the view is built.
        host = std::make_unique<HeadlessHost>(time.main, [this, actions] {
            return Group({view(TarnwellContentView{actions})}).environmentObject(store);
        });
        host->settle();
    }
    std::vector<std::string> order() const {
        std::vector<std::string> ids;
        for (const auto& d : store->drives()) ids.push_back(d->id());
        return ids;
    }
    // The value of the list is the stable id of its highlighted row, or empty when no row is
    // highlighted.
    std::string highlighted() const { return host->read(by_id("connections")).value; }
    std::string stableIdOf(const std::string& id) const {
        for (const auto& d : store->drives())
            if (d->id() == id) return d->stableId();
        // Empty is also what highlighted() gives for no row, so an id that is not in the store
        // would compare equal to a missing highlight.
        return "";
    }
    // Needs calls to be empty beforehand, as it checks that the press alone records nothing. A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    void revealAndWait(const std::string& name) {
        ASSERT_TRUE(host->press(by_accessibility("Show " + name + " in File Manager")));
        EXPECT_TRUE(calls.empty()) << "nothing before the delay";
        // Moves virtual time by exactly the delay, so the reveal is due without any real waiting.
        time.clock.advance(std::chrono::milliseconds(TarnwellContentView::kRevealDelayMs));
        host->settle();
    }

    // Declared first and so destroyed last: the host is built on its main queue.
    orbisk_test::VirtualMain time;
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    orbisk_test::SavedEnvironment env{"HOME", "XDG_CONFIG_HOME"};
    std::shared_ptr<Store> store;
    std::unique_ptr<HeadlessHost> host;
    std::vector<std::string> said, calls;
    std::vector<Domain> registered;
    std::set<std::string> mounted;
    std::string entry;
};

TEST_F(SyncWindowTest, TheColumnShowsTheSearchTheConnectionsOrTheAccountPicker) {
    struct Case {
        json records;
        std::string search;
        bool box, list, results, picker;
    };
    // The box needs a connection, the list a connection and no search text, the results only a
    // search text, and the picker neither of the two.
    const std::vector<Case> cases{
        {json::array(), "", false, false, false, true},
        {json::array(), "cat", false, false, true, false},
        {json::array({record("d1", "One")}), "", true, true, false, false},
        {json::array({record("d1", "One")}), "cat", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records.dump() + " / " + c.search);
        open(c.records);
        if (!c.search.empty()) store->setSearchText(c.search);
        host->settle();
        // The placeholder carries the name of the selected connection, so this also shows that the
        // first one is selected on opening.
        EXPECT_EQ(host->find(by_placeholder("Search One...")) != nullptr, c.box);
        EXPECT_EQ(host->find(by_id("connections")) != nullptr, c.list);
        EXPECT_EQ(host->find(by_id("search-results")) != nullptr, c.results);
        EXPECT_EQ(host->find(by_any("Add your cloud storage account")) != nullptr, c.picker);
        EXPECT_EQ(host->find(by_label("Continue")) != nullptr, c.picker);
        // The foot is always there, every control named.
        EXPECT_NE(host->find(by_accessibility("Add connection")), nullptr);
        EXPECT_NE(host->find(by_accessibility("Preferences and Quit")), nullptr);
    }
}

TEST_F(SyncWindowTest, ChoosingARowSelectsItsConnectionAndANewOrderKeepsThatSelection) {
    open(json::array({record("a", "A"), record("b", "B"), record("c", "C")}));
    // On appear the first connection is highlighted and selected.
    EXPECT_EQ(highlighted(), stableIdOf("a"));
    EXPECT_EQ(store->selectedDriveIndex(), 0);
    // The number of trace lines tells how often the selection was written: once on appear.
    EXPECT_EQ(said, (std::vector<std::string>{"update selected index"}));
    said.clear();
    ASSERT_TRUE(host->choose(by_id("connections"), "C"));
    EXPECT_EQ(store->selectedDriveIndex(), 2);
    EXPECT_EQ(said, (std::vector<std::string>{"update selected index"}));
    ASSERT_TRUE(host->choose(by_id("connections"), "C"));  // the highlighted row again
    // Choosing the highlighted row again succeeds but writes no second line.
    EXPECT_EQ(said.size(), 1u);

    // C dragged to the top: the same row stays highlighted and the
    // application's selection stays on C, at its new index.
    ASSERT_TRUE(host->move_row(by_id("connections"), "C", 0));
    EXPECT_EQ(order(), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(highlighted(), stableIdOf("c"));
    EXPECT_EQ(store->selectedDrive()->id(), "c");
    EXPECT_EQ(store->selectedDriveIndex(), 0);
    // The file holds the new order; the next launch selects C again.
    Store reread(store->connectionsFile(), orbisk::defaults::Defaults(dir.path() / "defaults.json"));
    std::vector<std::string> saved;
    for (const auto& d : reread.drives()) saved.push_back(d->id());
    EXPECT_EQ(saved, order());
    EXPECT_EQ(reread.selectedDrive()->id(), "c");

    // A downward drag: A goes before the end.
    ASSERT_TRUE(host->move_row(by_id("connections"), "A", 3));
    EXPECT_EQ(order(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(store->selectedDrive()->id(), "c");
}

TEST_F(SyncWindowTest, TypingASearchClearsTheHighlightAndShowsTheResults) {
    open(json::array({record("a", "A"), record("b", "B")}));
    ASSERT_TRUE(host->choose(by_id("connections"), "B"));
    said.clear();
    ASSERT_TRUE(host->type(by_placeholder("Search B..."), "ca"));
    // The trace gets the whole text after each character, hence "c" and then "ca".
    EXPECT_EQ(said, (std::vector<std::string>{"c", "ca"}));
    EXPECT_EQ(host->find(by_id("connections")), nullptr);
    EXPECT_NE(host->find(by_id("search-results")), nullptr);
    ASSERT_TRUE(host->press(by_accessibility("Clear Search")));
    EXPECT_EQ(highlighted(), "") << "the list comes back with no row highlighted";
    EXPECT_EQ(store->selectedDriveIndex(), 1) << "the selection keeps its last value";
}

// Each case is run twice, through the button of the row and through the one below the list, and
// both must lead to the same calls and alerts.
TEST_F(SyncWindowTest, AConnectionsFolderOpensOnlyForItsOwnMountedDomainsElseTheWindowSaysWhy) {
    // Folder names below are "Orbisk-" and the domain's name without its spaces: "One Two" gives
    // "Orbisk-OneTwo".
    const std::string home = dir.str() + "/CloudStorage/";
    struct Case {
        std::string name;
        std::vector<Domain> domains;
        std::set<std::string> mounted;
        std::vector<std::string> calls;
        std::string alert;
    };
    // The connection id is the last piece but one of the identifier. "com.tarnwell.One.Two.d1.rw"
    // is therefore d1's although the name takes two pieces, while "com.tarnwell.d1x.d2.ro" is d2's
    // although it contains "d1". A name such as "../x" would lead out of the CloudStorage folder
    // and is treated as having no folder.
    const std::vector<Case> cases{
        {"one mounted domain", {{"com.tarnwell.One.d1.ro", "One"}}, {home + "Orbisk-One"}, {"reveal " + home + "Orbisk-One"}, ""},
        // The other connection's id holds this one's: not its folder.
        {"another id containing it",
         {{"com.tarnwell.Twelve.d12.ro", "Twelve"}, {"com.tarnwell.d1x.d2.ro", "d1x"}},
         {home + "Orbisk-Twelve", home + "Orbisk-d1x"},
         {},
         "\u201cOne\u201d has no folder yet"},
        {"two domains of it",
         {{"com.tarnwell.One.d1.ro", "One"}, {"com.tarnwell.One.Two.d1.rw", "One Two"}},
         {home + "Orbisk-One", home + "Orbisk-OneTwo"},
         {"reveal " + home + "Orbisk-One", "reveal " + home + "Orbisk-OneTwo"},
         ""},
        {"registered, not mounted", {{"com.tarnwell.One.d1.ro", "One"}}, {}, {}, "The folder of \u201cOne\u201d is not available"},
        {"a name that makes no folder", {{"com.tarnwell.x.d1.ro", "../x"}}, {}, {}, "\u201cOne\u201d has no folder yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(json::array({record("d1", "One"), record("d12", "Twelve")}));
        registered = c.domains;
        mounted = c.mounted;
        // Opening does not clear the calls of the previous case, and the helper expects none
        // before the delay.
        calls.clear();
        revealAndWait("One");
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(host->alert_titles(), c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert});
        if (!c.alert.empty()) {
            // Closed here so that the count after the second press is that of the new alert alone.
            ASSERT_TRUE(host->choose_alert_button("OK"));
            EXPECT_TRUE(host->alert_titles().empty());
        }
        // The same through the button below the list, for the highlighted row.
        calls.clear();
        // The button below acts on the highlighted row, so the row has to be chosen first.
        ASSERT_TRUE(host->choose(by_id("connections"), "One"));
        ASSERT_TRUE(host->press(by_accessibility("Show Selected Connection in File Manager")));
        time.clock.advance(std::chrono::milliseconds(TarnwellContentView::kRevealDelayMs));
        host->settle();
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(host->alert_titles().size(), c.alert.empty() ? 0u : 1u);
    }
}

TEST_F(SyncWindowTest, AFolderLeftBehindByAStoppedDriveIsNotAMountedDrive) {
    const std::string folder = dir.str() + "/CloudStorage/Orbisk-One";
    // Asks the real function, not the fixture's set: first for a path that does not exist, then
    // for a plain directory, where existing alone must not count as mounted.
    EXPECT_FALSE(folderIsMounted(folder));
    std::filesystem::create_directories(folder);
    EXPECT_FALSE(folderIsMounted(folder));
    EXPECT_FALSE(folderIsMounted(""));
    // Relies on a Linux system where /proc is mounted, which gives a mount point without the test
    // having to make one.
    EXPECT_TRUE(folderIsMounted("/proc")) << "a file system of its own";
}

TEST_F(SyncWindowTest, ThePickerAndTheMenusStartWhatTheyName) {
    open(json::array());
    // Pressed before any kind is chosen: the picker starts on gdrive, the first call in the list
    // below.
    ASSERT_TRUE(host->press(by_label("Continue")));
    ASSERT_TRUE(host->choose(by_accessibility("Account Kind"), "Dropbox"));
    ASSERT_TRUE(host->press(by_label("Continue")));
    ASSERT_TRUE(host->choose(by_accessibility("Add connection"), "S3-compatible storage..."));
    ASSERT_TRUE(host->choose(by_accessibility("Add connection"), "Backblaze B2..."));
    // The heading shares the menu with the entries but cannot be chosen, and it adds no call to
    // the list below.
    EXPECT_FALSE(host->choose(by_accessibility("Add connection"), "Add New Connection")) << "a heading";
    ASSERT_TRUE(host->choose(by_accessibility("Preferences and Quit"), "Preferences"));
    ASSERT_TRUE(host->choose(by_accessibility("Preferences and Quit"), "Quit"));
    auto tag = [](DriveType k) { return "add " + std::to_string(driveTypeTag(k)); };
    // Compared as a whole, so a control that started two things, or started them out of order,
    // would fail here.
    EXPECT_EQ(calls, (std::vector<std::string>{tag(DriveType::gdrive), tag(DriveType::dropbox), tag(DriveType::s3),
                                               tag(DriveType::b2), "preferences", "quit"}));
}

TEST_F(SyncWindowTest, ThePassphraseSheetNamesTheKeyAnswersOnceAndNeverShowsTheSecret) {
    open(json::array({record("d1", "One")}));
    // A request without text: the sheet is shown empty.
    store->objectWillChange();
    store->showPrompt = true;
    host->settle();
    // With no message there is no key to name, so the sheet offers no Connect button even though
    // showPrompt is true.
    EXPECT_EQ(host->find(by_label("Connect")), nullptr);
    EXPECT_NE(host->find(by_label("Connections")), nullptr) << "the window stays";

    struct Case {
        std::string message, heading, typed;
        bool keep, connect;
        std::string call;
    };
    // The colons in the second path belong to the file name, and the space in its passphrase must
    // arrive unchanged. The typed texts are unusual enough not to turn up elsewhere in the window
    // by chance.
    const std::vector<Case> cases{
        {"d1:key_passphrase:/keys/id_rsa", "Enter the key passphrase for \"/keys/id_rsa\"", "Zq9-pw", false, true, "answer Zq9-pw"},
        {"d1:key_passphrase:/k:with:colons", "Enter the key passphrase for \"/k:with:colons\"", "Wk 7 secret", true, true,
         "answer Wk 7 secret kept"},
        {"d1:key_passphrase:/keys/id_rsa", "Enter the key passphrase for \"/keys/id_rsa\"", "Jv8-typed", false, false, "cancel"},
    };
    // Remembers where the switch was left, because toggle flips it and cannot set it. The cases
    // want off, on, off: no flip for the first, one for each of the others.
    bool keepShown = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        calls.clear();
        entry.clear();  // the delegate's part: a new request starts empty
        store->objectWillChange();
        // Message and flag are both set before the window settles, so the sheet is checked with
        // its heading in place.
        store->promptMessage = c.message;
        store->showPrompt = true;
        host->settle();
        EXPECT_NE(host->find(by_label(c.heading)), nullptr);
        if (c.keep != keepShown) {
            ASSERT_TRUE(host->toggle(by_label("Save in Keychain")));
            keepShown = c.keep;
        }
        ASSERT_TRUE(host->type(by_placeholder("passphrase"), c.typed));
        // Searched while the secret is still in the field, before the button closes the sheet; no
        // line of the dump may contain it.
        for (const auto& line : host->dump()) EXPECT_EQ(line.find(c.typed), std::string::npos) << line;
        ASSERT_TRUE(host->press(by_label(c.connect ? "Connect" : "Cancel")));
        // The whole list is compared, so a second answer from the same press would fail.
        EXPECT_EQ(calls, (std::vector<std::string>{c.call}));
        EXPECT_EQ(host->find(by_label("Connect")), nullptr) << "closed";
    }
}

TEST(KeyFileOfPrompt, IsAllAfterTheKindOfAKeyPassphraseRequest) {
    // The kind is what stands between the first and the second colon, and the key is everything
    // after the second. In "d1:other:x:key_passphrase:/k" the kind is "other", so the later match
    // does not count. An empty result can mean another kind or a request without a path.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"d1:key_passphrase:/keys/id_rsa", "/keys/id_rsa"},
        {"d1:key_passphrase:/k:with:colons", "/k:with:colons"},
        {"d1:key_passphrase:", ""},
        {"d1:other:x:key_passphrase:/k", ""},
        {"no colon", ""},
    };
    for (const auto& [message, key] : cases) EXPECT_EQ(keyFileOfPrompt(message), key) << message;
}

} // namespace
