// The main window's views on the headless host, in virtual time, with the
// engine's requests and the desktop's calls recorded: the unsaved-changes
// question of the sidebar and of the action list, the restore that leaves
// an edited bucket alone, "Add Bucket", the search results' orders and the
// hit's reveal and open, and the local paths they build.
#include <fstream>
#include <map>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/bucketpanes/BucketActions.h"
#include "app/shell/AppDelegate.h"
#include "app/bucketpanes/BucketSettingsView.h"
#include "app/window/ContentView.h"
#include "app/window/Sidebar.h"
#include "engine/support_paths.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace std::chrono_literals;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

// The title of the alert. Tests compare it with the whole list of open alerts, so a second alert
// on screen would fail them too.
const char* kSaveQuestion = "Do you want to save the changes you made?";

// One saved connection as the favorites file holds it. A non-empty remotePath ties the connection
// to that single bucket, which changes both its local paths and what the sidebar offers.
json record(const std::string& id, const std::string& name, const std::string& remotePath = "",
            const std::string& type = "s3") {
    return {{"id", id}, {"name", name}, {"type", type}, {"username", "u"}, {"host", "h"}, {"remotePath", remotePath}};
}

// The usual order in a test is makeStore, giveBuckets, show, then actions on the host, each
// followed by settle or advance. What the code asks of the engine and the desktop lands in the
// vectors at the end, and unanswered completions are kept there for the test to call.
class MainWindowTest : public ::testing::Test {
protected:
    // Home and the XDG folders point into the temporary directory before a store or a path is
    // built, so favorites and drive folders are created there and not in the real home.
    void SetUp() override {
        ::setenv("HOME", home.str().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
        // Setters are answered inside the send itself, with the value `setterAnswer` has at that
        // moment. A test therefore sets it before pressing the button that saves. rfind with
        // position 0 is a test for the prefix.
        setBucketTransport([this](const BucketCommand& c, const std::string&, KvMessages::TextCompletion done) {
            sent.push_back(c.command);
            // Loads stay unanswered; setters get the answer of the case.
            if (c.command.rfind("set", 0) == 0) done(setterAnswer, std::nullopt);
        });
        actions = std::make_shared<FileManagerActions>();
        // Background work runs inline on the test's thread, so its result is there without waiting
        // for a real thread.
        actions->background = [](std::function<void()> work) { work(); };
        // Reveal and open are logged in one list with a leading word, so a test can check their
        // kind and their order together. Returning true reports success.
        actions->revealPath = [this](const std::string& p, std::string*) {
            desktop.push_back("reveal " + p);
            return true;
        };
        actions->openPath = [this](const std::string& p, std::string*) {
            desktop.push_back("open " + p);
            return true;
        };
    }
    void TearDown() override {
        // The views go first, since they use the store, the queue and the transport that captures
        // this fixture.
        host.reset();
        setBucketTransport(nullptr);
        // A sort or a release of memory may still run on the global queue:
        // it ends before the virtual clock it reads goes with the fixture.
        orbisk::dispatch::shutdown_global_queues();
    }

    // Each call replaces the store and its request handlers, but not the recorded vectors, which
    // go on growing through a test. It must come before show(), because the views are given the
    // store when they are built.
    void makeStore(const json& records) {
        store = orbisk_test::store_of(home.path() / "data/Orbisk/favorites.json", records, home.path() / "defaults.json");
        store->trace = [this](const std::string& line) { said.push_back(line); };
        // The completion is kept with its domain, in the order asked. A test answers listings[n]
        // when it wants that listing to arrive.
        store->requests.getBuckets = [this](const std::string& domain, KvMessages::TextCompletion c) {
            listings.emplace_back(domain, std::move(c));
        };
        // Searches are swallowed by default. A test that needs results puts its own handler here
        // before it sets the search text.
        store->requests.searchBucket = [](const std::string&, const std::string&, const std::string&,
                                          KvMessages::ReturningCompletion) {};
        // The request is flattened to "name@region@domain" for comparison. Only the newest
        // completion is kept, so a test answers one creation before starting the next.
        store->requests.createBucket = [this](const std::string& name, const std::string& region, const std::string& domain,
                                              KvMessages::TextCompletion c) {
            created.push_back(name + "@" + region + "@" + domain);
            createReply = std::move(c);
        };
        store->requests.pathForIdentifier = [this](const std::string& id, const std::string&, KvMessages::TextCompletion c) {
            pathAsked.emplace_back(id, std::move(c));
        };
    }
    // Buckets of the selected connection, the first one selected with a snapshot.
    void giveBuckets(std::vector<std::string> names) {
        // Needs at least one name, because front() of an empty list is undefined. The first bucket
        // gets a copy of itself as its snapshot, which is what "Don't Save" goes back to.
        auto d = store->selectedDrive();
        d->buckets.clear();
        for (const auto& n : names) d->buckets.push_back(std::make_shared<Bucket>(n, Date{}, d->id(), d));
        d->buckets.front()->cleanBucket = d->buckets.front()->copy();
        store->setSelectedBucket(d->buckets.front());
    }
    // One drive with the bucket "photos", the results list shown and a
    // search for `text` started: `pages` takes the handler of its pages.
    void showSearch(const std::string& text, KvMessages::ReturningCompletion& pages) {
        // The search handler has to be in place before the text is set, since setting it starts
        // the search. `pages` is captured by reference and must outlive the search.
        makeStore(json::array({record("d", "Drive")}));
        giveBuckets({"photos"});
        store->requests.searchBucket = [&pages](const std::string&, const std::string&, const std::string&,
                                                KvMessages::ReturningCompletion h) { pages = std::move(h); };
        show([] { return ui::view(SearchResultsView{}); });
        store->setSearchText(text);
        settle();
    }
    void show(std::function<ui::Node()> root) {
        // The root reads the members each time it is built, so the environment objects are those
        // the fixture holds at that moment. That is why loops reset the host before they replace
        // the store.
        host = std::make_unique<ui::HeadlessHost>(vm.main, [this, root] {
            return ui::Group({root()}).environmentObject(store).environmentObject(actions).environmentObject(split);
        });
        settle();
    }
    void settle() {
        // Queued work runs before the host settles, so the redraw already sees its results.
        // Without a host this just empties the queue.
        vm.main.run_until_idle();
        if (host) host->settle();
    }
    void advance(std::chrono::milliseconds ms) {
        vm.main.advance(ms);
        settle();
    }
    // An edit of the selected bucket's versioning, not yet applied.
    void edit() {
        // The value is changed first and applyEditRule is called after it, as that call is what
        // makes the change an unsaved edit. The ASSERT stops a test from going on with a bucket
        // that nobody would ask about.
        auto b = store->selectedBucket();
        b->versioningEnabled = VersioningType::enabled;
        applyEditRule(*store, *b, BucketChanges::versioning);
        ASSERT_TRUE(*b->dirty);
        settle();
    }
    // The folder a drive is expected at. The name is passed as it appears on disk, so "Team Files"
    // is given as "TeamFiles".
    std::string drivePath(const std::string& name) { return home.str() + "/CloudStorage/Orbisk-" + name; }

    // Declared first and so destroyed last, after the store and the host whose files and paths lie
    // in it.
    orbisk_test::TempDir home;
    orbisk_test::DefaultKeychain keys;
    orbisk_test::VirtualMain vm;
    std::shared_ptr<Store> store;
    std::shared_ptr<FileManagerActions> actions;
    std::shared_ptr<SplitViewController> split = std::make_shared<SplitViewController>();
    std::unique_ptr<ui::HeadlessHost> host;
    // `sent` holds engine commands by name, `said` the store's trace lines, `desktop` the reveal
    // and open calls, and `created` the bucket creations.
    std::vector<std::string> sent, said, desktop, created;
    std::vector<std::pair<std::string, KvMessages::TextCompletion>> listings, pathAsked;
    KvMessages::TextCompletion createReply;
    // The default lets each save succeed. The tests about refused saves replace it.
    std::string setterAnswer = R"({"status":"success"})";
};

// ---- local paths ---------------------------------------------------------------

TEST_F(MainWindowTest, LocalPathsStayInsideTheDrivesFolder) {
    // Three kinds of drive: one whose name loses its space in the folder name, one tied to the
    // bucket "photos", and one whose name contains a slash and so gives no folder.
    makeStore(json::array({record("a", "Team Files"), record("b", "Tied", "photos"), record("c", "a/b")}));
    const auto& drives = store->drives();
    const std::string team = drivePath("TeamFiles"), tied = drivePath("Tied");
    // Empty segments are dropped, so "/lead//double" becomes lead/double. A "." or ".." segment
    // refuses the whole path instead of being resolved, even where the result would stay inside,
    // as in "a/./b". Names that merely start with a dot pass. The bucket must be a single,
    // non-empty segment.
    const struct {
        int drive;
        std::string bucket, relative;
        std::optional<std::string> path;
    } cases[] = {
        {0, "photos", "2020/a.jpg", team + "/photos/2020/a.jpg"},
        {0, "photos", "", team + "/photos"},
        {0, "photos", "dir/.hidden/.x", team + "/photos/dir/.hidden/.x"},
        {0, "photos", "dir/", team + "/photos/dir"},
        {0, "photos", "/lead//double", team + "/photos/lead/double"},
        {0, "photos", "../escape", std::nullopt},
        {0, "photos", "a/../../b", std::nullopt},
        {0, "photos", "a/./b", std::nullopt},
        {0, "..", "x", std::nullopt},
        {0, "", "x", std::nullopt},
        {0, "a/b", "x", std::nullopt},
        {1, "photos", "2020/a.jpg", tied + "/2020/a.jpg"},  // tied to its bucket: the folder is the bucket
        {1, "photos", "", std::nullopt},                    // the drive's folder itself is not inside it
        {2, "photos", "x", std::nullopt},                   // a name that gives no folder
    };
    for (const auto& c : cases)
        EXPECT_EQ(bucketItemPath(*drives[c.drive], c.bucket, c.relative), c.path) << c.bucket << " " << c.relative;
    // driveItemPath takes a path from the drive's root, with the bucket as its first segment. "/"
    // alone is the drive's folder and not an item inside it, so it gives no path.
    EXPECT_EQ(driveItemPath(*drives[0], "/photos/a.jpg"), team + "/photos/a.jpg");
    EXPECT_EQ(driveItemPath(*drives[0], "/../x"), std::nullopt);
    EXPECT_EQ(driveItemPath(*drives[0], "/"), std::nullopt);
}

TEST_F(MainWindowTest, RunnableFilesAreToldByContentAndName) {
    // Either sign is enough: a script behind a .pdf name is found by its content, and tool.sh by
    // its name alone. Suffixes ignore case, and the desktop entry is found behind a comment and a
    // blank line. The ELF literal is split because "\x7fE" would be read as one longer hex escape,
    // and its length of 6 is given explicitly.
    const struct {
        std::string name, content;
        bool runnable;
    } cases[] = {
        {"photo.jpg", "\xff\xd8\xff\xe0 jpeg", false},
        {"notes.txt", "just words", false},
        {"program", std::string("\x7f" "ELF\x02\x01", 6), true},
        {"notes.txt.pdf", "#!/bin/sh\nrm -rf ~\n", true},
        {"readme", "# comment\n\n[Desktop Entry]\nExec=sh -c x\n", true},
        {"setup.exe", "MZ\x90", true},
        {"tool.sh", "echo", true},
        {"launcher.DESKTOP", "anything", true},
        {"archive.jar", "PK", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const std::string path = home.str() + "/" + c.name;
        // Binary mode keeps the bytes as written. The stream is a temporary, so it is closed and
        // flushed at the end of the statement, before the file is read back.
        std::ofstream(path, std::ios::binary) << c.content;
        EXPECT_EQ(isRunnableFile(path), c.runnable) << c.name;
    }
    ::mkdir((home.str() + "/folder.sh").c_str(), 0755);
    EXPECT_FALSE(isRunnableFile(home.str() + "/folder.sh")) << "a folder is opened, whatever its name";
}

TEST_F(MainWindowTest, FormattingOfSizesOrdersAndDates) {
    // Units step by 1000. KB are whole numbers, MB have up to one decimal and GB up to two, with
    // trailing zeros dropped. Rounding can carry into the next unit: 999'499 stays "999 KB", while
    // 999'500 would round to 1000 KB and is shown as "1 MB".
    const std::pair<std::uint64_t, std::string> sizes[] = {
        {0, "Zero KB"},         {1, "1 byte"},          {999, "999 bytes"},      {1000, "1 KB"},
        {1499, "1 KB"},         {1500, "2 KB"},         {999'499, "999 KB"},     {999'500, "1 MB"},
        {1'500'000, "1.5 MB"},  {2'000'000, "2 MB"},    {1'234'567'890, "1.23 GB"}, {5'000'000'000'000, "5 TB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(byteSize(bytes), text) << bytes;
    // "Name" is looked for first, so "Name and Size" keeps the received order. Size comes next,
    // and whatever is left, the empty string included, sorts by date. Letter case counts: "name"
    // is not "Name".
    const std::pair<std::string, SearchOrder> orders[] = {
        {"Name", SearchOrder::received},        {"Sort by Name", SearchOrder::received},
        {"Sort by Size", SearchOrder::size},    {"Sort by Date", SearchOrder::date},
        {"Name and Size", SearchOrder::received}, {"", SearchOrder::date}, {"name", SearchOrder::date},
    };
    for (const auto& [text, order] : orders) EXPECT_EQ(searchOrderOf(text), order) << text;
    // Taken before the two variables are overwritten. The expected texts depend on both the time
    // zone and the locale.
    orbisk_test::SavedEnvironment env{"TZ", "LC_ALL"};
    ::setenv("TZ", "UTC", 1);
    ::setenv("LC_ALL", "C", 1);
    // 1'584'230'400 is midnight of that day, and the remaining 47'040 seconds are 13 hours and 4
    // minutes.
    const Date when = Date(std::chrono::seconds(1'584'277'440));  // 2020-03-15 13:04 UTC
    EXPECT_EQ(dateToString(when), "2020-03-15");
    // Text between single quotes in the pattern is copied literally, so the letters of "at" are
    // not taken as fields.
    EXPECT_EQ(dateToString(when, "dd.MM.yy 'at' HH:mm:ss"), "15.03.20 at 13:04:00");
    EXPECT_EQ(dateAndTimetoString(when), "Mar 15, 2020, 1:04 PM");
}

// ---- the question before leaving an edit ---------------------------------------------

// What each answer does, for the sidebar (leaving bucket "alpha" for
// "beta") and the action list (leaving "Bucket Overview" for "Versioning").
struct Answer {
    // Names the row in SCOPED_TRACE, as both tests loop over the same table.
    std::string name;
    std::string button;
    std::string setter;        // the answer the engine gives a setter
    bool nothingToSend;        // the edit is one that no command sends
    bool moves;                // the new choice is taken
    bool editKept;             // the edit is still there afterwards
    std::string shown;         // the alert shown afterwards ("" none)
};
// In each row editKept is the opposite of moves: the new choice is taken once the edit has been
// saved or dropped, and otherwise both the place and the edit stay. "save without engine" differs
// from "save refused" in that its reply is not JSON and carries no message to show.
const Answer kAnswers[] = {
    {"save accepted", "Save", R"({"status":"success"})", false, true, false, ""},
    {"save refused", "Save", R"({"code":"AccessDenied","message":"Access Denied","status":"error"})", false, false, true,
     "The changes could not be saved"},
    {"save without engine", "Save", "error", false, false, true, "The changes could not be saved"},
    {"nothing to send", "Save", "", true, true, false, ""},
    {"don't save", "Don't Save", "", false, true, false, ""},
    {"cancel", "Cancel", "", false, false, true, ""},
};

TEST_F(MainWindowTest, SidebarAsksBeforeLeavingAnEditedBucket) {
    for (const auto& a : kAnswers) {
        SCOPED_TRACE(a.name);
        makeStore(json::array({record("d", "Drive")}));
        giveBuckets({"alpha", "beta"});
        show([] { return ui::view(OrbiskSidebarContentView{}); });
        auto alpha = store->selectedBucket();
        if (a.nothingToSend) {
            // The edit is made by hand, because edit() would change the versioning, which does
            // have a command. A storage class change has none, so Save has nothing to send and
            // must still let the user go on.
            alpha->dirty = true;
            alpha->bucketChanges = {BucketChanges::storageClass};
        } else {
            edit();
        }
        setterAnswer = a.setter;
        // Drops the loads made while the view was built, so that only requests caused by the
        // answer are counted.
        sent.clear();
        // choose() succeeds because the list accepts the click. The store's selection waits for
        // the answer to the question.
        ASSERT_TRUE(host->choose(ui::by_id("buckets"), "beta"));
        EXPECT_EQ(host->alert_titles(), std::vector<std::string>{kSaveQuestion});
        EXPECT_EQ(store->selectedBucket(), alpha) << "the store keeps the bucket while the question is up";
        ASSERT_TRUE(host->choose_alert_button(a.button));
        // The save, its reply and the move that follows pass through the main queue, so time has
        // to run before the result is read.
        advance(50ms);
        EXPECT_EQ(store->selectedBucket()->name, a.moves ? "beta" : "alpha");
        EXPECT_EQ(host->read(ui::by_id("buckets")).value, store->selectedBucket()->name) << "the list shows the store's bucket";
        EXPECT_EQ(*alpha->dirty, a.editKept);
        // The new value survives if the edit was kept or was really saved. For "save accepted" the
        // second part is true; for "don't save" both are false, so the snapshot's value must be
        // back. In the nothing-to-send row the versioning was not touched at all.
        EXPECT_EQ(*alpha->versioningEnabled == VersioningType::enabled, a.editKept || (a.moves && a.button == "Save" && !a.nothingToSend));
        const bool setterSent = std::find(sent.begin(), sent.end(), "setBucketVersioning") != sent.end();
        EXPECT_EQ(setterSent, a.button == "Save" && !a.nothingToSend);
        // The whole list is compared, so the question must be gone, and after a failed save
        // exactly one alert must have taken its place.
        const auto alerts = host->alert_titles();
        EXPECT_EQ(alerts, a.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{a.shown});
        // Holds for the row "save refused" alone: the engine's message is shown with its code in
        // parentheses.
        if (a.setter.find("Access Denied") != std::string::npos) {
            EXPECT_NE(orbisk_test::shown_alert(*host).find("Access Denied (AccessDenied)"), std::string::npos);
        }
        // The views go before the next round replaces the store they are reading.
        host.reset();
    }
}

TEST_F(MainWindowTest, ActionListAsksBeforeLeavingAnEdit) {
    for (const auto& a : kAnswers) {
        SCOPED_TRACE(a.name);
        makeStore(json::array({record("d", "Drive")}));
        giveBuckets({"alpha"});
        show([] { return ui::view(PaneView{}); });
        // The test relies on the order of the list: the overview is at 0, where a new store
        // starts, and versioning is at 1.
        const auto& overview = S3Actions()[0];
        const auto& versioning = S3Actions()[1];
        EXPECT_EQ(store->selectedAction, overview);
        auto bucket = store->selectedBucket();
        if (a.nothingToSend) {
            // Logging plays the part here that the storage class has in the sidebar test: a change
            // for which no command is sent.
            bucket->dirty = true;
            bucket->bucketChanges = {BucketChanges::logging};
        } else {
            edit();
        }
        setterAnswer = a.setter;
        sent.clear();
        ASSERT_TRUE(host->choose(ui::by_id("bucket-actions"), "Versioning"));
        EXPECT_EQ(host->alert_titles(), std::vector<std::string>{kSaveQuestion});
        EXPECT_EQ(store->selectedAction, overview);
        ASSERT_TRUE(host->choose_alert_button(a.button));
        advance(50ms);
        EXPECT_EQ(store->selectedAction, a.moves ? versioning : overview);
        // Moving between actions must not swap the bucket. "Don't Save" therefore restores values
        // in the same object, and panes that hold it stay connected.
        EXPECT_EQ(store->selectedBucket(), bucket) << "the same bucket object stays selected";
        EXPECT_EQ(*bucket->dirty, a.editKept);
        const auto alerts = host->alert_titles();
        EXPECT_EQ(alerts, a.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{a.shown});
        host.reset();
    }
    // Don't Save of a bucket without a snapshot keeps it and reads its settings again.
    makeStore(json::array({record("d", "Drive")}));
    giveBuckets({"alpha"});
    show([] { return ui::view(PaneView{}); });
    auto bucket = store->selectedBucket();
    // giveBuckets made a snapshot, and this takes it away. With nothing to go back to, dropping
    // the edit has to clear the mark and ask the engine for the current settings.
    bucket->cleanBucket = nullptr;
    bucket->dirty = true;
    bucket->bucketChanges = {BucketChanges::cors};
    // Cleared just before the question, so the getBucketCORS found below can only come from the
    // choice and its answer.
    sent.clear();
    ASSERT_TRUE(host->choose(ui::by_id("bucket-actions"), "CORS"));
    ASSERT_TRUE(host->choose_alert_button("Don't Save"));
    advance(50ms);
    EXPECT_EQ(store->selectedBucket(), bucket);
    EXPECT_FALSE(*bucket->dirty);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "getBucketCORS"), sent.end()) << "settings read again";
}

TEST_F(MainWindowTest, ActionListFollowsTheConnectionKind) {
    // S3 alone has bucket actions, 11 of them. For the other kinds the list is empty, yet the
    // selected action stays on the overview, so the pane still has something valid to show.
    for (const auto& [type, rows] : {std::pair<std::string, std::size_t>{"s3", 11}, {"b2", 0}, {"gcloud", 0}, {"sftp", 0}}) {
        makeStore(json::array({record("d", "Drive", "", type)}));
        giveBuckets({"alpha"});
        show([] { return ui::view(PaneView{}); });
        EXPECT_EQ(bucketActionsFor(type).size(), rows) << type;
        EXPECT_EQ(host->find(ui::by_label("Versioning")) != nullptr, rows > 0) << type;
        EXPECT_EQ(store->selectedAction, S3Actions()[0]) << type;
        host.reset();
    }
}

// ---- the sidebar's list, restore and Add Bucket ------------------------------------------

TEST_F(MainWindowTest, SidebarListsInOrderAndTheRestoreLeavesAnEditedBucket) {
    // The second connection is tied to the bucket "one" and is used at the end of the test.
    makeStore(json::array({record("d", "Drive"), record("t", "Tied", "one")}));
    AppDelegate::Options options;
    options.store = store;
    options.say = [](const std::string&) {};
    AppDelegate delegate(std::move(options));
    // "alpha" was chosen last time.
    store->setSelectedBucket(std::make_shared<Bucket>("alpha", Date{}, "d", store->drives()[0]));
    show([&delegate] { return ui::view(OrbiskSidebarContentView{[&delegate] { delegate.refreshBuckets(); }}); });
    // The refresh is not immediate, so time must pass before its request can be seen.
    advance(200ms);
    ASSERT_EQ(listings.size(), 1u) << "the list appeared and asked for the buckets";
    // Neither alphabetical nor starting with "alpha". This way a sorted list and a fallback to the
    // first bucket would both be noticed.
    std::vector<std::string> order = {"zeta", "alpha", "mid"};
    json reply = json::array();
    for (const auto& n : order) reply.push_back({{"name", n}, {"ctime", 0}});
    listings[0].second(reply.dump(), std::nullopt);
    advance(10ms);
    const ui::Node* list = host->find(ui::by_id("buckets"));
    ASSERT_NE(list, nullptr);
    std::vector<std::string> shown;
    for (const auto& b : store->selectedDrive()->buckets) shown.push_back(b->name);
    EXPECT_EQ(shown, order);
    EXPECT_EQ(store->selectedBucket()->name, "alpha") << "the bucket chosen last, over the list's first";
    EXPECT_EQ(host->read(ui::by_id("buckets")).value, "alpha");
    EXPECT_TRUE(host->find(ui::by_label("Add Bucket")));
    // A bucket chosen while the list reloads stays chosen.
    delegate.refreshBuckets();
    // The choice is made while the refresh is under way. The reply that comes afterwards must not
    // put back the bucket that was selected when the refresh began.
    ASSERT_TRUE(host->choose(ui::by_id("buckets"), "mid"));
    advance(200ms);
    listings.back().second(reply.dump(), std::nullopt);
    advance(300ms);
    EXPECT_EQ(store->selectedBucket()->name, "mid");
    // The choice is stored by name. That is what lets a later listing, which builds new objects,
    // find the bucket again.
    EXPECT_EQ(store->storedBucketName(), "mid");

    // The window is shown again while "mid" has an edit: the restore keeps
    // the edited object and asks nothing.
    const BucketPtr edited = store->selectedBucket();
    edit();
    delegate.refreshBuckets();
    advance(200ms);
    ASSERT_EQ(listings.size(), 3u);
    listings[2].second(reply.dump(), std::nullopt);
    advance(300ms);
    // The comparison is by pointer. A new object with the same name would have lost the edit.
    EXPECT_EQ(store->selectedBucket(), edited);
    EXPECT_TRUE(*edited->dirty);
    EXPECT_TRUE(host->alert_titles().empty());
    // Clean again, a restore brings back the bucket chosen last.
    dropBucketEdits(*store, *edited);
    delegate.refreshBuckets();
    advance(200ms);
    // The fourth listing of this test: the first on appearing, one with "mid" chosen, one with the
    // edit, and this one.
    listings[3].second(reply.dump(), std::nullopt);
    advance(300ms);
    EXPECT_EQ(store->selectedBucket()->name, "mid");
    // With no edit to protect, the restore replaces the object, so code that holds a bucket
    // pointer across a refresh may hold an outdated one.
    EXPECT_NE(store->selectedBucket(), edited) << "the list's fresh object";

    // The connection's state, as its engine reports it.
    store->objectWillChange();
    store->selectedDrive()->statusMessage = "Authentication failed";
    settle();
    EXPECT_EQ(host->read(ui::by_id("drive-status")).label, "Authentication failed");

    // A connection tied to one bucket lists it and offers no creation.
    store->setSelectedDrive(1);
    delegate.refreshBuckets();
    advance(300ms);
    // No listing is answered for this drive. Its one bucket comes from the connection's
    // remotePath.
    EXPECT_EQ(host->read(ui::by_id("buckets")).value, "one");
    EXPECT_FALSE(host->find(ui::by_label("Add Bucket")));
}

TEST_F(MainWindowTest, AddBucketRefusesBadNamesAndShowsTheEnginesAnswer) {
    makeStore(json::array({record("d", "Drive")}));
    giveBuckets({"alpha"});
    // Starts each attempt with a new sheet, so a problem text left by the previous name cannot
    // pass for this one's. An ASSERT that fails in here leaves the lambda, not the test.
    auto openSheet = [this] {
        host.reset();
        show([] { return ui::view(OrbiskSidebarContentView{}); });
        ASSERT_TRUE(host->press(ui::by_label("Add Bucket")));
        ASSERT_TRUE(host->find(ui::by_placeholder("Bucket Name")));
    };
    // Names that would leave the bucket's place in the request, or that the
    // service refuses: said in the sheet, nothing sent, the name kept.
    for (const std::string name : {"x@127.0.0.1", "x?acl", "a/b", "Upper", "ab", "10.0.0.1", ""}) {
        openSheet();
        ASSERT_TRUE(host->type(ui::by_placeholder("Bucket Name"), name));
        ASSERT_TRUE(host->press(ui::by_label("Create")));
        // `created` is not cleared between the names, so it has to stay empty through the whole
        // loop.
        EXPECT_TRUE(created.empty()) << name;
        EXPECT_TRUE(host->find(ui::by_id("bucket-problem"))) << name;
        EXPECT_EQ(host->read(ui::by_placeholder("Bucket Name")).value, name);
    }
    openSheet();
    ASSERT_TRUE(host->choose(ui::by_id("bucket-region"), "Asia Pacific (Osaka-Local) - ap-northeast-3"));
    ASSERT_TRUE(host->type(ui::by_placeholder("Bucket Name"), "new-bucket"));
    ASSERT_TRUE(host->press(ui::by_label("Create")));
    // The region's code is sent, not the title shown in the menu, and the request goes to the
    // selected connection.
    ASSERT_EQ(created, std::vector<std::string>{"new-bucket@ap-northeast-3@d"});
    // The engine refuses: its words are shown, the sheet keeps its values.
    createReply(R"({"code":"BucketAlreadyExists","message":"The name is taken","status":"error"})", std::nullopt);
    settle();
    EXPECT_NE(host->read(ui::by_id("bucket-problem")).value.find("The name is taken (BucketAlreadyExists)"), std::string::npos);
    EXPECT_EQ(host->read(ui::by_placeholder("Bucket Name")).value, "new-bucket");
    EXPECT_EQ(host->read(ui::by_id("bucket-region")).value, "Asia Pacific (Osaka-Local) - ap-northeast-3");
    EXPECT_TRUE(listings.empty()) << "nothing was created: no reload";
    // No engine: said so too.
    ASSERT_TRUE(host->press(ui::by_label("Create")));
    createReply("", noPortError());
    settle();
    EXPECT_NE(host->read(ui::by_id("bucket-problem")).value.find("could not be reached"), std::string::npos);
    // Accepted: the sheet closes and the list is read again.
    ASSERT_TRUE(host->press(ui::by_label("Create")));
    createReply(R"({"status":"success"})", std::nullopt);
    settle();
    EXPECT_FALSE(host->find(ui::by_placeholder("Bucket Name")));
    advance(200ms);
    // One listing in the whole test: neither opening the sheets nor the two failed creations
    // caused one.
    EXPECT_EQ(listings.size(), 1u);
}

// ---- search results, reveal and open ------------------------------------------------------

// The search list's rows as a host draws them: its hosted table.
std::shared_ptr<SearchHitsTable> hitsTable(ui::HeadlessHost& host) {
    // The cast is unchecked and holds as long as "search-list" is backed by a SearchHitsTable. A
    // null coordinator stays null, which is why the helpers below test the pointer.
    return std::static_pointer_cast<SearchHitsTable>(host.coordinator(ui::by_id("search-list")));
}

// The paths of the list's rows, top to bottom.
std::vector<std::string> rowPaths(ui::HeadlessHost& host, const Store&) {
    // Without a table the result is empty. A row without a hit becomes "(none)" and is not
    // skipped, so positions in the result match the rows.
    std::vector<std::string> paths;
    auto table = hitsTable(host);
    for (std::size_t row = 0; table && row < table->rowCount(); ++row)
        paths.push_back(table->hit(row) ? table->hit(row)->path : "(none)");
    return paths;
}

// Chooses the row that shows `path`, as a click on it does.
bool chooseHit(ui::HeadlessHost& host, const std::string& path) {
    // Takes the first row with that path and settles the host, so the choice has reached the store
    // on return. False means that no row shows the path.
    auto table = hitsTable(host);
    for (std::size_t row = 0; table && row < table->rowCount(); ++row) {
        if (!table->hit(row) || table->hit(row)->path != path) continue;
        table->choose(row);
        host.settle();
        return true;
    }
    return false;
}

// The path of the row shown chosen ("" none).
std::string chosenPath(ui::HeadlessHost& host) {
    // Reads the selection from the table rather than from the store, so a test can check that the
    // two agree.
    auto table = hitsTable(host);
    const auto row = table ? table->selectedRow() : std::nullopt;
    return row && table->hit(*row) ? table->hit(*row)->path : std::string();
}

TEST_F(MainWindowTest, SearchResultsSortAsChosenAndKeepTheirPlacesAsPagesArrive) {
    KvMessages::ReturningCompletion pages;
    showSearch("a", pages);
    // Builds a reply as the engine sends it. `more` tells whether further pages follow for the
    // same search.
    auto page = [](std::vector<std::tuple<std::string, int, int>> hits, bool more) {
        json items = json::array();
        for (const auto& [name, size, mtime] : hits) items.push_back({{"name", name}, {"size", size}, {"mtime", mtime}});
        return json{{"more", more}, {"items", items}}.dump();
    };
    pages(page({{"b", 10, 300}, {"a", 30, 100}, {"c", 20, 200}}, true), std::nullopt);
    settle();
    // `order` holds before the second page and `afterPage` once d and e are in. By size, 30, 20,
    // 10 gives a, c, b; with 40 and 5 it becomes d, a, c, b, e. By date, 300, 250, 200, 100, 50
    // gives b, e, c, a, d.
    const struct {
        std::string choice;
        std::vector<std::string> order, afterPage;
    } cases[] = {
        {"Sort by Name", {"b", "a", "c"}, {"b", "a", "c", "d", "e"}},
        {"Sort by Size", {"a", "c", "b"}, {"d", "a", "c", "b", "e"}},
        {"Sort by Date", {"b", "c", "a"}, {"b", "e", "c", "a", "d"}},
    };
    // The received order first.
    EXPECT_EQ(rowPaths(*host, *store), (std::vector<std::string>{"b", "a", "c"}));
    bool appended = false;
    for (const auto& c : cases) {
        ASSERT_TRUE(host->choose(ui::by_id("search-sort"), c.choice));
        EXPECT_EQ(host->read(ui::by_id("search-sort")).value, c.choice);
        // The second page arrives in the middle of the size round, so the name round sees three
        // rows and the date round five.
        EXPECT_EQ(rowPaths(*host, *store), appended ? c.afterPage : c.order) << c.choice;
        if (!appended && c.choice == "Sort by Size") {
            // A page while sorted: its hits take their places at once.
            pages(page({{"d", 40, 50}, {"e", 5, 250}}, false), std::nullopt);
            settle();
            EXPECT_EQ(rowPaths(*host, *store), c.afterPage);
            appended = true;
        }
    }
    ASSERT_TRUE(host->choose(ui::by_id("search-sort"), "Sort by Name"));
    EXPECT_EQ(rowPaths(*host, *store), (std::vector<std::string>{"b", "a", "c", "d", "e"}));
    // Sorting rearranges the rows of the table. The store keeps the order received, and so "Sort
    // by Name" can return to it without a new search.
    EXPECT_EQ(store->searchResults().size(), 5u) << "the store's list itself is never reordered";
    EXPECT_EQ(store->searchResults().front().path, "b");
}

// Pages arriving while sorted: after each page the rows are in the order a
// full stable sort of every hit so far gives (ties in received order, across
// pages too), and the chosen hit stays chosen by its id.
TEST_F(MainWindowTest, SortedSearchResultsMatchAFullStableSortAfterEachPage) {
    makeStore(json::array({record("d", "Drive")}));
    giveBuckets({"photos"});
    KvMessages::ReturningCompletion pages;
    // Set once for all three rounds: each new search hands its handler to the same variable.
    store->requests.searchBucket = [&pages](const std::string&, const std::string&, const std::string&,
                                            KvMessages::ReturningCompletion h) { pages = std::move(h); };
    struct Hit {
        std::string name;
        int size, mtime;
    };
    // Few sizes and times: ties within and across pages; the first and last
    // hits of a page land anywhere among those shown.
    std::vector<std::vector<Hit>> received;
    // 4 pages of 9 hits. Sizes run from 0 to 4 and times from 0 to 3, so 36 hits must tie, within
    // a page and across pages. For n = 4 the size is 28 % 5 = 3 and the time 44 % 4 = 0.
    for (int p = 0; p < 4; ++p) {
        std::vector<Hit> hits;
        for (int i = 0; i < 9; ++i) {
            const int n = p * 9 + i;
            hits.push_back({"h" + std::to_string(n), (n * 7) % 5, (n * 11) % 4});
        }
        received.push_back(hits);
    }
    const struct {
        const char* choice;
        // For the received order the comparison is false throughout. All hits then count as equal,
        // and a stable sort leaves them where they are.
        std::function<bool(const Hit&, const Hit&)> before;
    } orders[] = {
        {"Sort by Name", [](const Hit&, const Hit&) { return false; }},  // the received order
        {"Sort by Size", [](const Hit& a, const Hit& b) { return a.size > b.size; }},
        {"Sort by Date", [](const Hit& a, const Hit& b) { return a.mtime > b.mtime; }},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.choice);
        show([] { return ui::view(SearchResultsView{}); });
        ASSERT_TRUE(host->choose(ui::by_id("search-sort"), order.choice));
        // The text differs in each round. An unchanged text would not start a search, and the hits
        // of the round before would remain.
        store->setSearchText(std::string("h") + order.choice);  // a new search each time
        settle();
        std::vector<Hit> all;
        std::string chosenId;
        for (const auto& hits : received) {
            json items = json::array();
            for (const Hit& h : hits) items.push_back({{"name", h.name}, {"size", h.size}, {"mtime", h.mtime}});
            // Compares addresses, which works because `hits` is a reference into `received`.
            // `more` is false for the last page alone.
            pages(json{{"more", &hits != &received.back()}, {"items", items}}.dump(), std::nullopt);
            settle();
            all.insert(all.end(), hits.begin(), hits.end());
            // `all` stays in the order received, and each round sorts a new copy of it. Sorting
            // the previous result again could hide a wrong order among ties.
            std::vector<Hit> sorted = all;
            std::stable_sort(sorted.begin(), sorted.end(), order.before);
            std::vector<std::string> wanted;
            for (const Hit& h : sorted) wanted.push_back(h.name);
            ASSERT_EQ(rowPaths(*host, *store), wanted);
            // Chosen once, from the first page, which contains h4. Later pages move its row, so a
            // selection kept by row number would end up on another hit.
            if (chosenId.empty()) {
                ASSERT_TRUE(chooseHit(*host, "h4"));
                chosenId = chosenPath(*host);
                ASSERT_EQ(chosenId, "h4");
            }
            EXPECT_EQ(chosenPath(*host), chosenId);
            EXPECT_EQ(store->searchSelection, "h4");
        }
    }
}

// Many hits: the rows cost the table 4 bytes a hit, a sort of them runs off
// the main queue (the rows keep the order they had until it lands), a page
// that arrives meanwhile is merged in after, the chosen hit stays chosen,
// and ending the search empties the rows.
TEST_F(MainWindowTest, ManyHitsAreSortedOffTheMainQueueAndEmptiedWhenTheSearchEnds) {
    KvMessages::ReturningCompletion pages;
    showSearch("IMG", pages);
    // Above the size up to which a sort runs directly on the main queue, so this one goes to a
    // background queue.
    const std::size_t many = SearchHitsTable::kSortOnMainQueue + 5'000;
    // 7919 shares no factor with 1000, so 1000 consecutive hits take each size from 0 to 999 once.
    // Each size therefore returns in every further thousand, and the ties must come out in the
    // order received.
    auto page = [](std::size_t from, std::size_t count, bool more) {
        json items = json::array();
        for (std::size_t n = from; n < from + count; ++n)
            items.push_back({{"name", "IMG_" + std::to_string(n)}, {"size", (n * 7919) % 1000}, {"mtime", 1'600'000'000 + n}});
        return json{{"more", more}, {"items", items}}.dump();
    };
    // Whole pages of 5'000 are sent. The exact row count below holds as long as the threshold is a
    // multiple of 5'000.
    for (std::size_t from = 0; from < many; from += 5'000) pages(page(from, 5'000, true), std::nullopt);
    settle();
    auto table = hitsTable(*host);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), many);
    ASSERT_TRUE(chooseHit(*host, "IMG_4242"));

    ASSERT_TRUE(host->choose(ui::by_id("search-sort"), "Sort by Size"));
    EXPECT_EQ(table->shownOrder(), SearchOrder::received) << "the sort runs off the main queue";
    EXPECT_EQ(rowPaths(*host, *store).front(), "IMG_0");
    pages(page(many, 1'000, false), std::nullopt);  // arrives while the sort runs
    settle();
    // The sort runs on a real thread, which virtual time does not move, so this loop sleeps for
    // real, up to 1'000 × 10 ms. settle() runs the main queue, where the finished order is taken
    // over.
    for (int i = 0; i < 1'000 && table->shownOrder() != SearchOrder::size; ++i) {
        std::this_thread::sleep_for(10ms);
        settle();
    }
    ASSERT_EQ(table->shownOrder(), SearchOrder::size);
    const auto shown = rowPaths(*host, *store);
    ASSERT_EQ(shown.size(), many + 1'000);
    std::vector<std::pair<std::uint64_t, std::size_t>> wanted;  // size, then the order received
    for (std::size_t n = 0; n < many + 1'000; ++n) wanted.push_back({(n * 7919) % 1000, n});
    // Compares the size alone. The pairs were added by number, so the stable sort keeps ties in
    // the order received.
    std::stable_sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t row = 0; row < shown.size(); ++row)
        ASSERT_EQ(shown[row], "IMG_" + std::to_string(wanted[row].second)) << "row " << row;
    EXPECT_EQ(chosenPath(*host), "IMG_4242");

    store->setSearchText("");
    settle();
    EXPECT_TRUE(store->searchResults().empty());
    // The table object is the one fetched before the sort. It must be emptied in place, and a row
    // past the end gives no hit.
    EXPECT_EQ(table->rowCount(), 0u);
    EXPECT_FALSE(table->hit(0));
}

TEST_F(MainWindowTest, RevealAndOpenUseTheHitAndTheBucketTheSearchRanOn) {
    // The second connection exists to be selected later, while the results still belong to the
    // first.
    makeStore(json::array({record("d", "Team Files"), record("e", "Other")}));
    giveBuckets({"photos"});
    KvMessages::ReturningCompletion pages;
    store->requests.searchBucket = [&pages](const std::string&, const std::string&, const std::string&,
                                            KvMessages::ReturningCompletion h) { pages = std::move(h); };
    show([] { return ui::HStack({ui::view(SearchResultsView{}), ui::view(DetailView{})}); });
    store->setSearchText("a");
    settle();
    pages(R"({"more":false,"items":[{"name":"2020/a.jpg","size":1,"mtime":0},{"name":"2020/run.sh","size":1,"mtime":0},)"
          R"({"name":"docs","size":0,"mtime":0}]})",
          std::nullopt);
    settle();
    const std::string folder = drivePath("TeamFiles") + "/photos";
    // Builds on disk what a mounted drive would show. Reveal and open look for the item first, so
    // without these files they would end in an alert.
    std::filesystem::create_directories(folder + "/2020");
    std::filesystem::create_directories(folder + "/docs");
    std::ofstream(folder + "/2020/a.jpg") << "\xff\xd8";
    std::ofstream(folder + "/2020/run.sh") << "#!/bin/sh\n";

    ASSERT_TRUE(chooseHit(*host, "2020/a.jpg"));
    EXPECT_EQ(store->searchSelection, "2020/a.jpg");
    EXPECT_EQ(host->read(ui::by_id("detail-selection")).label, "2020/a.jpg");
    // The selection and the selected connection change before the choice
    // runs: the row's hit in the searched bucket is still the one opened.
    store->searchSelection = "docs";
    store->setSelectedDriveIndex(1);
    ASSERT_TRUE(host->choose(ui::by_id("search-reveal"), "Open..."));
    // Time runs after each choice because the menu's action is carried out later, not within
    // choose().
    advance(200ms);
    // Reveal: S3 answers "" for the path, and a reply without "/" is never
    // glued onto the folder: the hit's place in its bucket.
    ASSERT_TRUE(host->choose(ui::by_id("search-reveal"), "Reveal in File Manager..."));
    // Reveal asks the engine for the path, while Open did not. The id asked for is that of the
    // hit, although the selection now says "docs".
    ASSERT_EQ(pathAsked.size(), 1u);
    EXPECT_EQ(pathAsked[0].first, "2020/a.jpg");
    pathAsked[0].second("", std::nullopt);
    advance(200ms);
    ASSERT_TRUE(host->choose(ui::by_id("search-reveal"), "Reveal in File Manager..."));
    pathAsked[1].second("photos/2020", std::nullopt);
    advance(200ms);
    // A reply from the drive's root is used, joined with "/".
    ASSERT_TRUE(host->choose(ui::by_id("search-reveal"), "Reveal in File Manager..."));
    pathAsked[2].second("/photos/docs", std::nullopt);
    advance(200ms);
    // A reply that leaves the drive's folder reveals nothing.
    ASSERT_TRUE(host->choose(ui::by_id("search-reveal"), "Reveal in File Manager..."));
    pathAsked[3].second("/../../etc", std::nullopt);
    advance(200ms);
    // No reply at all: the hit's place in its bucket after a while.
    ASSERT_TRUE(host->choose(ui::by_id("search-reveal"), "Reveal in File Manager..."));
    // Nobody answers this request. Five seconds is longer than the reveal waits before it falls
    // back.
    advance(5s);
    // A script is revealed, never opened.
    ASSERT_TRUE(chooseHit(*host, "2020/run.sh"));
    ASSERT_TRUE(host->choose(ui::by_id("search-reveal"), "Open..."));
    advance(200ms);
    // The detail pane's buttons: a folder is opened.
    store->setSelectedDriveIndex(0);
    // The detail pane works from the store's selection and connection, not from the table's row,
    // so both are set back first.
    store->searchSelection = "docs";
    settle();
    ASSERT_TRUE(host->press(ui::by_label("Open")));
    advance(200ms);
    // In order: the open, the reveals after the empty reply and after the one without a leading
    // "/", the reveal of /photos/docs, the one after the wait, the script, and the folder.
    // "/../../etc" has left no entry.
    EXPECT_EQ(desktop, (std::vector<std::string>{"open " + folder + "/2020/a.jpg", "reveal " + folder + "/2020/a.jpg",
                                                 "reveal " + folder + "/2020/a.jpg", "reveal " + folder + "/docs",
                                                 "reveal " + folder + "/2020/a.jpg", "reveal " + folder + "/2020/run.sh",
                                                 "open " + folder + "/docs"}));
}

TEST_F(MainWindowTest, ARevealOfAMissingItemSaysSo) {
    makeStore(json::array({record("d", "Team Files")}));
    giveBuckets({"photos"});
    AppDelegate::Options options;
    options.store = store;
    options.say = [](const std::string&) {};
    AppDelegate delegate(std::move(options));
    show([this] { return ui::view(OrbiskContentView{}); });
    store->setSearchText("a");
    // The result is put into the store directly, since this fixture's default search handler sends
    // no pages.
    store->appendSearchResults({SearchResult("2020/a.jpg", "2020/a.jpg", Date{}, 1)});
    store->searchSelection = "2020/a.jpg";
    settle();
    // The drive is not mounted: nothing at the path.
    for (const char* button : {"Reveal in File Manager", "Open"}) {
        ASSERT_TRUE(host->press(ui::by_label(button)));
        advance(200ms);
        // The desktop must not be called with a path that does not exist. The alert names the path
        // that was looked for and the likely cause.
        EXPECT_TRUE(desktop.empty());
        EXPECT_EQ(host->alert_titles(), std::vector<std::string>{"The item cannot be shown"}) << button;
        EXPECT_NE(orbisk_test::shown_alert(*host).find(drivePath("TeamFiles") + "/photos/2020/a.jpg"), std::string::npos);
        EXPECT_NE(orbisk_test::shown_alert(*host).find("not be mounted"), std::string::npos);
        // The alert is closed before the next button, because the check above expects exactly one
        // to be open.
        ASSERT_TRUE(host->choose_alert_button("OK"));
    }
    // A desktop call that fails is said too.
    std::filesystem::create_directories(drivePath("TeamFiles") + "/photos/2020");
    // The item exists from here on, so the check for its presence passes and the desktop call
    // itself is reached.
    std::ofstream(drivePath("TeamFiles") + "/photos/2020/a.jpg") << "x";
    // Replaces the handler that logs, so `desktop` stays empty here as well and the later checks
    // still hold.
    actions->openPath = [](const std::string&, std::string* error) {
        *error = "no handler";
        return false;
    };
    ASSERT_TRUE(host->press(ui::by_label("Open")));
    advance(200ms);
    EXPECT_NE(orbisk_test::shown_alert(*host).find("no handler"), std::string::npos);
    ASSERT_TRUE(host->choose_alert_button("OK"));

    // A hit that can have no local file says why rather than nothing.
    store->searchSelection = "../../a.jpg";
    // "../../a.jpg" leads out of the bucket, so no local path can be built for it and nothing on
    // disk is looked up.
    settle();
    for (const char* button : {"Reveal in File Manager", "Open"}) {
        ASSERT_TRUE(host->press(ui::by_label(button)));
        advance(200ms);
        EXPECT_TRUE(desktop.empty());
        EXPECT_NE(orbisk_test::shown_alert(*host).find("has no file on this computer"), std::string::npos) << button;
        ASSERT_TRUE(host->choose_alert_button("OK"));
    }
}

TEST_F(MainWindowTest, FirstConnectionSheetOpensOnlyWithoutConnections) {
    for (bool none : {true, false}) {
        // An empty list of connections is the condition for the sheet. One saved connection of any
        // kind is enough to keep it closed, as the second round shows.
        makeStore(none ? json::array() : json::array({record("d", "Drive")}));
        show([] { return ui::view(OrbiskContentView{}); });
        EXPECT_EQ(host->find(ui::by_placeholder("Nickname")) != nullptr, none);
        if (none) {
            EXPECT_EQ(host->read(ui::by_placeholder("Nickname")).value, "Amazon S3");
            ASSERT_TRUE(host->press(ui::by_label("Cancel")));
            EXPECT_FALSE(host->find(ui::by_placeholder("Nickname"))) << "Cancel closes it; it stays closed";
            // Cancelling leaves the list of connections empty, so the condition still holds.
            // Waiting a second shows that it is not acted on again.
            advance(1s);
            EXPECT_FALSE(host->find(ui::by_placeholder("Nickname")));
        }
        host.reset();
    }
}

TEST_F(MainWindowTest, SplitKeepsItsPanesWithinTheirWidthsAndHidesTheDetailInSearchMode) {
    makeStore(json::array({record("d", "Drive")}));
    giveBuckets({"alpha"});
    show([] { return ui::view(OrbiskContentView{}); });
    EXPECT_EQ(host->split_widths(ui::by_id("main-split")), (std::vector<int>{250, 200, 300}));
    // Each pane is held to its own limits: 100 is raised to 250, 1000 is cut to 600, and 50 is
    // raised to 300. The next drag lies within them and is taken as it is.
    ASSERT_TRUE(host->drag_split(ui::by_id("main-split"), {100, 1000, 50}));
    EXPECT_EQ(host->split_widths(ui::by_id("main-split")), (std::vector<int>{250, 600, 300}));
    ASSERT_TRUE(host->drag_split(ui::by_id("main-split"), {400, 300, 700}));
    EXPECT_EQ(host->split_widths(ui::by_id("main-split")), (std::vector<int>{400, 300, 700}));
    EXPECT_TRUE(host->find(ui::by_id("detail")));
    // The pane is taken out of the tree in search mode, not just made narrow, and comes back when
    // the mode ends.
    split->setSearchMode(true);
    settle();
    EXPECT_FALSE(host->find(ui::by_id("detail")));
    split->setSearchMode(false);
    settle();
    EXPECT_TRUE(host->find(ui::by_id("detail")));
}

TEST_F(MainWindowTest, MenuButtonsAndOutlineNodes) {
    std::vector<int> tags;
    int preferences = 0, quits = 0;
    makeStore(json::array());
    show([&] {
        return ui::HStack({AddConnectionButton([&tags](int tag) { tags.push_back(tag); }),
                           PreferencesButton([&] { ++preferences; }, [&] { ++quits; })});
    });
    EXPECT_FALSE(host->choose(ui::by_id("add-connection-menu"), "Add New Connection")) << "a heading";
    for (const char* item : {"Amazon S3...", "S3-compatible storage...", "Backblaze B2..."})
        ASSERT_TRUE(host->choose(ui::by_id("add-connection-menu"), item));
    // Both S3 entries give the same tag, so the handler cannot tell a compatible service from
    // Amazon's by the tag. The heading, which could not be chosen, added none.
    EXPECT_EQ(tags, (std::vector<int>{driveTypeTag(DriveType::s3), driveTypeTag(DriveType::s3), driveTypeTag(DriveType::b2)}));
    ASSERT_TRUE(host->choose(ui::by_id("preferences-menu"), "Preferences"));
    ASSERT_TRUE(host->choose(ui::by_id("preferences-menu"), "Quit"));
    EXPECT_EQ(preferences, 1);
    EXPECT_EQ(quits, 1);

    // Two nodes have the title "b", one inside the group and one after it, so the search order
    // decides which is found.
    const std::vector<orbisk::app::Node> tree{
        orbisk::app::Node::group(1, "Group", {orbisk::app::Node(2, "a"), orbisk::app::Node(3, "b", "star")}),
        orbisk::app::Node(4, "b")};
    // A node's children are visited before its next sibling: 1, 2, 3 and then 4. The first match
    // is therefore 3.
    EXPECT_EQ(firstNode(tree, [](const orbisk::app::Node& n) { return n.title == "b"; })->id, 3) << "pre-order";
    EXPECT_EQ(firstNode(tree, [](const orbisk::app::Node& n) { return n.title == "z"; }), nullptr);
    EXPECT_EQ(tree[0].cellIdentifier(), "GroupCell");
    EXPECT_EQ(tree[1].cellIdentifier(), "DataCell");
    // An exception from the predicate must pass through the search unchanged. It is thrown at node
    // 2, a child, so it also has to leave the nested level.
    EXPECT_THROW(firstNode(tree, [](const orbisk::app::Node& n) -> bool {
                     if (n.id == 2) throw std::runtime_error("stop");
                     return false;
                 }),
                 std::runtime_error);
}

} // namespace
