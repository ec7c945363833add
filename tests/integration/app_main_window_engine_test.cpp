// The main window against the real engine on moto, its drive mounted at
// the drive's folder by the File Provider host: the sidebar lists the peer's buckets in order and
// restores the one chosen last, "Add Bucket" creates one (read back with
// curl) and shows the engine's refusal, a search finds exactly the keys
// hidden in nested folders over several pages in each order, and reveal
// and open hand the hit's path through the mount to recording stand-ins of
// the file manager (gdbus) and the desktop (xdg-open).
#include "bucket_engine.h"
#include "mounted_engine.h"

#include <sys/stat.h>

#include <map>

#include "app/shell/AppDelegate.h"
#include "app/window/ContentView.h"
#include "platform/fileprovider/domain_manager.h"
#include "platform/fileprovider/host.h"
#include "platform/workspace/workspace.h"

using namespace orbisk::app;
using namespace bucket_engine;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

constexpr int kHits = 2'500;

// The i-th hidden key (as bucket_boto.py's hidden_key makes it) and its size.
std::pair<std::string, std::uint64_t> hiddenKey(int i) {
    char key[96];
    std::snprintf(key, sizeof key, "d%d/%ssub%d/needle-%04d.txt", i % 7, i % 3 == 0 ? "." : "", i % 11, i);
    return {key, static_cast<std::uint64_t>(i % 97)};
}

class MainWindowEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine = new Engine();
        engine->start();
        if (!engine->skip.empty()) return;
        if (const std::string why = orbisk_test::fuse_unusable(); !why.empty()) return void(engine->skip = why);
        const std::string host = orbisk_test::program_path("orbisk-fileprovider");
        if (!fs::exists(host)) return void(engine->skip = "orbisk-fileprovider was not built");
        // The host's requests must not start an application: this test is it.
        appLock = orbisk::workspace::InstanceLock::acquire(orbisk::workspace::kApplicationId);
        if (!appLock) return void(engine->skip = "the application's instance lock cannot be taken");
        manager = std::make_unique<orbisk::fileprovider::DomainManager>(host);
        const orbisk::fileprovider::Domain domain{"com.tarnwell.BucketDrive." + kDrive + ".ro", "Bucket Drive"};
        if (auto err = manager->addDomain(domain)) return void(engine->skip = "the domain was not added: " + err->message);
        if (!orbisk_test::wait_until([] { return orbisk::fileprovider::isMountPoint(folder()); }, 90s))
            engine->skip = "the drive was not mounted; host log:\n" +
                           orbisk_test::read_file(orbisk::fileprovider::domainFolder(domain.identifier) / "host.log");
    }
    static void TearDownTestSuite() {
        const fs::path mount = folder();
        if (manager) manager->removeAllDomains();
        manager.reset();
        if (!mount.empty()) fusermount(mount);
        delete engine;
        engine = nullptr;
        appLock.reset();
    }
    static void fusermount(const fs::path& mount) {
        if (orbisk_test::fuse_mounted(mount)) orbisk_test::run_program({"fusermount3", "-u", "-z", mount.string()});
    }
    static fs::path folder() { return engine && engine->home ? engine->home->path() / "CloudStorage/Orbisk-BucketDrive" : fs::path(); }

    void SetUp() override {
        if (!engine->skip.empty()) GTEST_SKIP() << engine->skip;
        // Recording stand-ins for the file manager and the desktop.
        log = (engine->home->path() / "desktop.log").string();
        for (const char* program : {"gdbus", "xdg-open"}) {
            const std::string path = (engine->home->path() / program).string();
            std::ofstream(path) << "#!/bin/sh\nprintf '%s %s\\n' \"" << program << "\" \"$*\" >> '" << log << "'\n";
            fs::permissions(path, fs::perms::owner_all);
        }
        ::setenv("ORBISK_GDBUS", (engine->home->path() / "gdbus").c_str(), 1);
        ::setenv("ORBISK_XDG_OPEN", (engine->home->path() / "xdg-open").c_str(), 1);
        session = std::make_unique<Session>(*engine);
        ASSERT_TRUE(session->warm) << "the engine did not answer";
        store = session->store;
        AppDelegate::Options options;
        options.store = store;
        options.say = [](const std::string&) {};
        delegate = std::make_unique<AppDelegate>(std::move(options));
        actions = std::make_shared<FileManagerActions>();
        split = std::make_shared<SplitViewController>();
    }
    void TearDown() override {
        if (session) session->host.reset();
        delegate.reset();
        ::unsetenv("ORBISK_GDBUS");
        ::unsetenv("ORBISK_XDG_OPEN");
    }
    void show() {
        MainWindowHooks hooks;
        hooks.refreshBuckets = [this] { delegate->refreshBuckets(); };
        session->show([this, hooks] {
            return ui::Group({ui::view(OrbiskContentView{hooks})})
                .environmentObject(store)
                .environmentObject(actions)
                .environmentObject(split);
        });
    }
    ui::HeadlessHost& host() { return *session->host; }
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
        return session->pump(done, limit);
    }
    std::vector<std::string> bucketNames() {
        std::vector<std::string> names;
        if (auto d = store->selectedDrive())
            for (const auto& b : d->buckets) names.push_back(b->name);
        return names;
    }
    std::vector<std::string> desktopLines() {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int httpStatus(const std::string& bucket) {
        auto out = orbisk_test::run_capturing(
            {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-I", engine->endpoint + "/" + bucket});
        return std::atoi(out.out.c_str());
    }

    static Engine* engine;
    static inline std::unique_ptr<orbisk::fileprovider::DomainManager> manager;
    static inline std::unique_ptr<orbisk::workspace::InstanceLock> appLock;
    std::unique_ptr<Session> session;
    std::shared_ptr<Store> store;
    std::unique_ptr<AppDelegate> delegate;
    std::shared_ptr<FileManagerActions> actions;
    std::shared_ptr<SplitViewController> split;
    std::string log;
};
Engine* MainWindowEngine::engine = nullptr;

TEST_F(MainWindowEngine, SidebarListsRestoresAndAddsBuckets) {
    engine->boto("setup", json::array({{{"name", "mw-zeta"}}, {{"name", "mw-alpha"}}, {{"name", "mw-mid"}}}).dump());
    // "mw-mid" was chosen last time.
    store->setSelectedBucket(std::make_shared<Bucket>("mw-mid", Date{}, kDrive, store->drives().at(0)));
    show();
    ASSERT_TRUE(pump([this] { return store->selectedBucket()->name == "mw-mid" && !bucketNames().empty(); }));
    pump([] { return false; }, 1500ms);  // the list's own choice and the restore have both run
    EXPECT_EQ(store->selectedBucket()->name, "mw-mid");
    EXPECT_EQ(host().read(ui::by_id("buckets")).value, "mw-mid");
    // The peer's own list, in its order.
    std::vector<std::string> peerOrder;
    const std::string listing = orbisk_test::run_capturing({"curl", "-s", engine->endpoint + "/"}).out;
    for (std::size_t at = listing.find("<Name>"); at != std::string::npos; at = listing.find("<Name>", at + 1))
        peerOrder.push_back(listing.substr(at + 6, listing.find("</Name>", at) - at - 6));
    EXPECT_EQ(bucketNames(), peerOrder);
    for (const char* n : {"mw-alpha", "mw-mid", "mw-zeta"})
        EXPECT_NE(std::find(peerOrder.begin(), peerOrder.end(), n), peerOrder.end());

    // Add Bucket: created on the peer, then listed.
    ASSERT_TRUE(host().press(ui::by_label("Add Bucket")));
    ASSERT_TRUE(host().type(ui::by_placeholder("Bucket Name"), "mw-created"));
    ASSERT_TRUE(host().press(ui::by_label("Create")));
    ASSERT_TRUE(pump([this] { return !host().find(ui::by_placeholder("Bucket Name")); })) << "the sheet closes";
    EXPECT_EQ(httpStatus("mw-created"), 200);
    ASSERT_TRUE(pump([this] {
        auto n = bucketNames();
        return std::find(n.begin(), n.end(), "mw-created") != n.end();
    }));
    // A request the engine refuses (the connection's custom region is no
    // region code): its words stay in the sheet with what was typed.
    store->selectedDrive()->setRegion("eu-west-1.example.org");
    ASSERT_TRUE(host().press(ui::by_label("Add Bucket")));
    EXPECT_EQ(host().read(ui::by_id("bucket-region")).label, "eu-west-1.example.org");
    // The sheet keeps the name last entered; this one follows it.
    EXPECT_EQ(host().read(ui::by_placeholder("Bucket Name")).value, "mw-created");
    ASSERT_TRUE(host().type(ui::by_placeholder("Bucket Name"), "-refused"));
    ASSERT_TRUE(host().press(ui::by_label("Create")));
    ASSERT_TRUE(pump([this] { return host().find(ui::by_id("bucket-problem")) != nullptr; }));
    EXPECT_NE(host().read(ui::by_id("bucket-problem")).value.find("not a region code"), std::string::npos)
        << host().read(ui::by_id("bucket-problem")).value;
    EXPECT_EQ(host().read(ui::by_placeholder("Bucket Name")).value, "mw-created-refused");
    EXPECT_EQ(httpStatus("mw-created-refused"), 404);
    ASSERT_TRUE(host().press(ui::by_label("Cancel")));
    // The engine itself refuses a name that would leave the bucket's path,
    // whoever asks.
    std::string answer;
    bool answered = false;
    store->requests.createBucket("x@127.0.0.1", "us-east-1", kDrive, [&](const std::string& text, const KvMessages::Error&) {
        answer = text;
        answered = true;
    });
    ASSERT_TRUE(pump([&] { return answered; }));
    EXPECT_EQ(json::parse(answer, nullptr, false).value("status", ""), "error") << answer;
    EXPECT_EQ(httpStatus("x"), 404);
}

TEST_F(MainWindowEngine, SearchFindsTheHiddenKeysInEveryOrderAndRevealsThemThroughTheMount) {
    engine->boto("hidden", json{{"bucket", "mw-hidden"}, {"hits", kHits}, {"others", 300}}.dump());
    int pages = 0;
    auto search = store->requests.searchBucket;
    store->requests.searchBucket = [search, &pages](const std::string& b, const std::string& t, const std::string& d,
                                                   KvMessages::ReturningCompletion handler) {
        search(b, t, d, [handler, &pages](const std::string& page, const KvMessages::Error& e) {
            ++pages;  // off the main queue; read after the search ends
            return handler(page, e);
        });
    };
    show();
    ASSERT_TRUE(pump([this] { return !bucketNames().empty(); }));
    ASSERT_TRUE(host().choose(ui::by_id("buckets"), "mw-hidden"));
    ASSERT_EQ(store->selectedBucket()->name, "mw-hidden");
    store->setSearchText("needle");
    ASSERT_TRUE(pump([this] { return store->searchResults().size() >= kHits; }, 120s))
        << store->searchResults().size() << " hits";
    pump([] { return false; }, 2s);  // nothing more arrives
    EXPECT_EQ(store->searchResults().size(), static_cast<std::size_t>(kHits));
    EXPECT_GT(pages, 2) << "several pages";
    std::map<std::string, std::uint64_t> expected;
    for (int i = 0; i < kHits; ++i) expected.insert(hiddenKey(i));
    std::map<std::string, std::uint64_t> found;
    for (const auto& r : store->searchResults()) found[r.path] = r.size;
    EXPECT_EQ(found, expected);

    // Each order: the rows' order, read from the list's table as a host draws it.
    auto table = std::static_pointer_cast<SearchHitsTable>(host().coordinator(ui::by_id("search-list")));
    ASSERT_NE(table, nullptr);
    auto rows = [table] {
        std::vector<const SearchResult*> out;
        for (std::size_t row = 0; row < table->rowCount(); ++row) out.push_back(table->hit(row));
        return out;
    };
    const struct {
        std::string choice;
        std::function<bool(const SearchResult&, const SearchResult&)> inOrder;  // a row and the next
    } orders[] = {
        {"Sort by Size", [](const SearchResult& a, const SearchResult& b) { return a.size >= b.size; }},
        {"Sort by Date", [](const SearchResult& a, const SearchResult& b) { return a.mtime >= b.mtime; }},
        {"Sort by Name", nullptr},
    };
    for (const auto& o : orders) {
        ASSERT_TRUE(host().choose(ui::by_id("search-sort"), o.choice));
        const auto shown = rows();
        ASSERT_EQ(shown.size(), static_cast<std::size_t>(kHits)) << o.choice;
        for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
            ASSERT_NE(shown[i], nullptr);
            if (o.inOrder) ASSERT_TRUE(o.inOrder(*shown[i], *shown[i + 1])) << o.choice << " row " << i;
            else ASSERT_EQ(shown[i], &store->searchResults()[i]) << "the order received, row " << i;
        }
    }

    // Reveal and open of a hit in a dot-folder, through the mount.
    const std::string key = hiddenKey(3).first;  // d3/.sub3/needle-0003.txt
    const std::string path = folder().string() + "/mw-hidden/" + key;
    bool chosen = false;
    for (std::size_t row = 0; row < table->rowCount() && !chosen; ++row)
        if (table->hit(row) && table->hit(row)->path == key) {
            table->choose(row);
            chosen = true;
        }
    ASSERT_TRUE(chosen);
    host().settle();
    EXPECT_EQ(store->searchSelection, key);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << " through the mount";
    // Another selection is recorded before the choices run: the row's own hit is used.
    store->searchSelection = hiddenKey(4).first;
    ASSERT_TRUE(host().choose(ui::by_id("search-reveal"), "Reveal in File Manager..."));
    ASSERT_TRUE(pump([this] { return desktopLines().size() >= 1; }, 30s)) << actions->problem();
    ASSERT_TRUE(host().choose(ui::by_id("search-reveal"), "Open..."));
    ASSERT_TRUE(pump([this] { return desktopLines().size() >= 2; }, 30s)) << actions->problem();
    const auto lines = desktopLines();
    EXPECT_NE(lines[0].find("gdbus call"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(orbisk::workspace::file_url(path)), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "xdg-open " + path);
    EXPECT_EQ(actions->problem(), "");
}

} // namespace
