// The application state's bucket list and bucket search, with the engine
// requests recorded and the main queue in virtual time: both roads of the
// bucket list, replies landing in the connection asked for, the settings
// loads acting on the bucket they were started for, and numbered searches
// of which only the newest appends.
#include <thread>

#include <gtest/gtest.h>

#include "app/bucketpanes/BucketActions.h"
#include "app/connections/Store.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Search {
    std::string bucket, text, domain;
    KvMessages::ReturningCompletion handler;
};
struct Listing {
    std::string domain;
    KvMessages::TextCompletion completion;
};

class BucketsTest : public ::testing::Test, protected orbisk_test::VirtualMain {
protected:
    void TearDown() override { setBucketTransport({}); }

    std::shared_ptr<Store> make(const json& records) {
        auto s = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
        s->requests.getBuckets = [this](const std::string& domain, KvMessages::TextCompletion c) {
            listings.push_back({domain, std::move(c)});
        };
        s->requests.searchBucket = [this](const std::string& b, const std::string& t, const std::string& d,
                                          KvMessages::ReturningCompletion h) { searches.push_back({b, t, d, std::move(h)}); };
        s->requests.cancelSearch = [this](const std::string& domain) { cancels.push_back(domain); };
        s->window.setTitle = [this](const std::string& t) { title = t; };
        s->window.setSubtitle = [this](const std::string& t) { subtitle = t; };
        s->trace = [this](const std::string& line) { traced.push_back(line); };
        return s;
    }
    static json record(const std::string& id, const std::string& name, const std::string& remote = "",
                       const std::string& type = "s3") {
        return {{"id", id}, {"name", name}, {"type", type}, {"username", "u"}, {"host", "h"}, {"remotePath", remote}};
    }
    static std::vector<std::string> names(const std::vector<BucketPtr>& list) {
        std::vector<std::string> out;
        for (const auto& b : list) out.push_back(b->name);
        return out;
    }
    static std::vector<std::string> paths(const std::vector<SearchResult>& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r.path);
        return out;
    }
    static std::string page(std::vector<std::string> items, bool more) {
        json list = json::array();
        for (auto& i : items) list.push_back({{"name", i}, {"mtime", 5}, {"size", 1}});
        return json{{"status", "ok"}, {"more", more}, {"items", list}}.dump();
    }
    void advance(std::chrono::milliseconds ms) {
        main.advance(ms);
        main.run_until_idle();
    }

    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    std::vector<Search> searches;
    std::vector<std::string> cancels;  // the domains told to stop their search
    std::vector<Listing> listings;
    std::string title = "untouched", subtitle = "untouched";
    std::vector<std::string> traced;
};

} // namespace

TEST_F(BucketsTest, SearchPageItemsAndMore) {
    struct Case {
        std::string name, text;
        std::vector<std::string> paths;
        bool more;
    };
    const std::vector<Case> cases{
        {"three, last page", page({"a", "b", "c"}, false), {"a", "b", "c"}, false},
        {"more", page({"x"}, true), {"x"}, true},
        {"not JSON", "error", {}, false},
        {"empty text of an error", "", {}, false},
        {"no items but more", R"({"more":true})", {}, true},
        {"item without name", R"({"items":[{"mtime":1}]})", {""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SearchPage p = parseSearchPage(c.text);
        EXPECT_EQ(paths(p.items), c.paths);
        EXPECT_EQ(p.more, c.more);
    }
    const SearchPage p = parseSearchPage(R"({"items":[{"name":"n","mtime":0},{"name":"m","mtime":4294967297,"size":9}]})");
    ASSERT_EQ(p.items.size(), 2u);
    EXPECT_EQ(p.items[0].mtime, Date{});       // 1970-01-01 00:00:00 UTC
    EXPECT_EQ(p.items[0].size, 0u);            // no size
    EXPECT_EQ(p.items[1].mtime, Date(1s));     // taken as an unsigned 32-bit number
    EXPECT_EQ(p.items[0].identifier, "n");
    // Equal by path alone.
    EXPECT_EQ(SearchResult("p", "p", Date{}, 1), SearchResult("p", "x", Date(9s), 2));
    EXPECT_NE(SearchResult("p", "p", Date{}, 1).id, SearchResult("p", "p", Date{}, 1).id);
}

TEST_F(BucketsTest, OnlyTheNewestSearchAppendsAndKeepsItsRequestOpen) {
    auto store = make(json::array({record("d1", "One")}));
    store->setSelectedBucket(std::make_shared<Bucket>("photos", Date{}, "d1", store->drives()[0]));
    store->setSearchText("cat");
    EXPECT_EQ(title, "Searching \"photos\"");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].bucket, "photos");
    EXPECT_EQ(searches[0].domain, "d1");
    main.run_until_idle();
    EXPECT_EQ(subtitle, "Found 0 results");

    EXPECT_EQ(searches[0].handler(page({"a", "b"}, true), std::nullopt), 1);
    main.run_until_idle();
    EXPECT_EQ(paths(store->searchResults()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(subtitle, "Found 2 results");
    // Pages only append: the list keeps its stamp, so the shown rows stay
    // without being compared; a new search renews it.
    const std::uint64_t stamp = store->searchResultList().stamp();
    EXPECT_EQ(searches[0].handler(page({"b2"}, true), std::nullopt), 1);
    main.run_until_idle();
    EXPECT_EQ(paths(store->searchResults()), (std::vector<std::string>{"a", "b", "b2"}));
    EXPECT_EQ(store->searchResultList().stamp(), stamp);

    // The same text again is a new search: the first one's later pages end it
    // and append nothing, also when their block was queued before.
    EXPECT_EQ(searches[0].handler(page({"late"}, true), std::nullopt), 1);
    store->setSearchText("cat");
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0].handler(page({"stale"}, true), std::nullopt), 0);
    EXPECT_EQ(searches[1].handler(page({"c"}, false), std::nullopt), 0);
    EXPECT_TRUE(cancels.empty());  // the engine stops a search when the next one starts
    main.run_until_idle();
    EXPECT_EQ(paths(store->searchResults()), (std::vector<std::string>{"c"}));
    EXPECT_NE(store->searchResultList().stamp(), stamp);
    EXPECT_EQ(subtitle, "Found 1 results");

    // The empty text: no request, the bucket's name as title, results and
    // selection emptied, and the count gone with them: the bucket's region
    // is the subtitle again.
    store->searchSelection = "c";
    store->selectedBucket()->region = "eu-west-1";
    store->setSearchText("");
    EXPECT_EQ(searches.size(), 2u);
    EXPECT_EQ(title, "photos");
    EXPECT_TRUE(store->searchResults().empty());
    EXPECT_EQ(store->searchSelection, "");
    EXPECT_EQ(subtitle, "Europe (Ireland) - eu-west-1");
    EXPECT_EQ(searches[1].handler(page({"after"}, true), std::nullopt), 0);
    // With no newer search in its place, the engine is told to stop listing.
    EXPECT_EQ(cancels, std::vector<std::string>{"d1"});
    store->setSearchText("");
    EXPECT_EQ(cancels.size(), 1u);  // nothing was running

    // Choosing a bucket ends a running search.
    store->setSearchText("dog");
    store->setSelectedBucket(store->selectedBucket());
    EXPECT_EQ(store->searchText(), "");
    EXPECT_EQ(title, "photos");
    EXPECT_EQ(cancels, (std::vector<std::string>{"d1", "d1"}));
}

TEST_F(BucketsTest, PageHandlersOffTheMainQueueNeverReadTheStore) {
    auto store = make(json::array({record("d1", "One")}));
    store->setSelectedBucket(std::make_shared<Bucket>("b", Date{}, "d1", store->drives()[0]));
    store->setSearchText("x");
    ASSERT_EQ(searches.size(), 1u);
    // Pages handled on another thread while the main thread types on.
    // The handler is taken first: the typing below adds searches, and the
    // list of them may move while the other thread runs.
    std::atomic<int> kept{0};
    const auto handler = searches[0].handler;
    std::thread pages([&] {
        for (int i = 0; i < 200; ++i) kept += handler(page({"p"}, true), std::nullopt);
    });
    for (int i = 0; i < 50; ++i) store->setSearchText("x" + std::to_string(i));
    pages.join();
    main.run_until_idle();
    EXPECT_TRUE(store->searchResults().empty());  // the first search is no longer the newest
    EXPECT_EQ(searches[0].handler(page({"p"}, true), std::nullopt), 0);
}

TEST_F(BucketsTest, AccountRoadRepliesGiveTheBucketList) {
    struct Case {
        std::string name, reply;
        std::vector<std::string> buckets;
    };
    const std::vector<Case> cases{
        {"two", R"([{"name":"a","ctime":0},{"name":"b","ctime":60}])", {"a", "b"}},
        {"empty array", "[]", {}},
        {"null", "null", {}},
        {"failed listing", "", {}},
        {"not JSON", "error", {}},
        {"odd elements skipped", R"([1,{"ctime":3},{"name":"c"}])", {"c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listings.clear();
        traced.clear();
        auto store = make(json::array({record("d1", "One")}));
        store->drives()[0]->buckets = {std::make_shared<Bucket>("old", Date{}, "d1", store->drives()[0])};
        const BucketPtr selected = store->selectedBucket();
        int completions = 0;
        store->fetchBuckets([&] { ++completions; });
        advance(199ms);
        EXPECT_TRUE(listings.empty());
        advance(1ms);
        ASSERT_EQ(listings.size(), 1u);
        EXPECT_EQ(listings[0].domain, "d1");
        listings[0].completion(c.reply, std::nullopt);
        EXPECT_EQ(names(store->drives()[0]->buckets), c.buckets);
        EXPECT_EQ(traced, std::vector<std::string>{"updated buckets"});
        advance(9ms);
        EXPECT_EQ(completions, 0);
        advance(1ms);
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(store->selectedBucket(), selected);  // the caller selects
    }
    listings.clear();
    auto store = make(json::array({record("d1", "One")}));
    store->fetchBuckets([] {});
    advance(200ms);
    ASSERT_EQ(listings.size(), 1u);
    listings[0].completion(R"([{"name":"a","ctime":0},{"name":"b","ctime":60}])", std::nullopt);
    ASSERT_EQ(store->drives()[0]->buckets.size(), 2u);
    EXPECT_EQ(store->drives()[0]->buckets[0]->ctime, Date{});
    EXPECT_EQ(store->drives()[0]->buckets[1]->ctime, Date(60s));
    EXPECT_EQ(store->drives()[0]->buckets[1]->bucketDomain, "d1");
}

TEST_F(BucketsTest, NoConnectionsOrNoEngineNeverComplete) {
    int completions = 0;
    auto empty = make(json::array());
    empty->fetchBuckets([&] { ++completions; });
    advance(1s);
    EXPECT_TRUE(listings.empty());

    auto store = make(json::array({record("d1", "One")}));
    store->drives()[0]->buckets = {std::make_shared<Bucket>("old", Date{}, "d1", store->drives()[0])};
    store->fetchBuckets([&] { ++completions; });
    advance(200ms);
    ASSERT_EQ(listings.size(), 1u);
    listings[0].completion("", noPortError());
    advance(1s);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(names(store->drives()[0]->buckets), std::vector<std::string>{"old"});
}

TEST_F(BucketsTest, TheReplyLandsInTheConnectionAskedFor) {
    auto store = make(json::array({record("d1", "One"), record("d2", "Two")}));
    store->setSelectedDriveIndex(0);
    store->fetchBuckets([] {});
    advance(200ms);
    store->setSelectedDriveIndex(1);  // chosen while the reply is on its way
    ASSERT_EQ(listings.size(), 1u);
    listings[0].completion(R"([{"name":"a","ctime":0}])", std::nullopt);
    EXPECT_EQ(names(store->drives()[0]->buckets), std::vector<std::string>{"a"});
    EXPECT_TRUE(store->drives()[1]->buckets.empty());
}

TEST_F(BucketsTest, SingleBucketRoadSelectsThatBucketWithItsSnapshot) {
    auto store = make(json::array({record("d1", "One", "photos"), record("d2", "Two", "docs")}));
    store->setSelectedDriveIndex(0);
    int completions = 0;
    store->fetchBuckets([&] { ++completions; });
    advance(200ms);
    EXPECT_TRUE(listings.empty());
    EXPECT_EQ(names(store->drives()[0]->buckets), std::vector<std::string>{"photos"});
    advance(9ms);
    EXPECT_EQ(completions, 0);
    advance(1ms);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(store->selectedBucket()->name, "photos");
    ASSERT_TRUE(store->selectedBucket()->cleanBucket);
    EXPECT_EQ(store->selectedBucket()->cleanBucket->name, "photos");
    EXPECT_EQ(title, "photos");
    EXPECT_EQ(store->storedBucketName(), "photos");

    // Another connection chosen before the selection step: its bucket stays.
    store->fetchBuckets(store->drives()[1], [&] { ++completions; });
    advance(200ms);
    store->setSelectedDriveIndex(0);
    advance(10ms);
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(store->selectedBucket()->name, "photos");
    EXPECT_EQ(names(store->drives()[1]->buckets), std::vector<std::string>{"docs"});
}

TEST_F(BucketsTest, SettingLoadsCompleteOnTheBucketTheyWereStartedFor) {
    // The engine: versioning on, the bucket's headers without a region, and
    // "error" to everything else; answers on the main queue.
    setBucketTransport([](const BucketCommand& c, const std::string&, KvMessages::TextCompletion done) {
        const std::string reply = c.command == "getBucketVersioning"
                                      ? "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"
                                  : c.command == "getObjectMetadata" ? "{}"
                                                                     : "error";
        orbisk::dispatch::main_queue().async([done, reply] { done(reply, std::nullopt); });
    });
    auto store = make(json::array({record("d1", "One"), record("d2", "Two", "", "b2")}));
    auto a = std::make_shared<Bucket>("a", Date{}, "d1", store->drives()[0]);
    auto b = std::make_shared<Bucket>("b", Date{}, "d1", store->drives()[0]);
    a->cleanBucket = a->copy();
    b->cleanBucket = b->copy();
    store->setSelectedBucket(a);
    store->loadBucketSettings();
    store->setSelectedBucket(b);  // chosen before the loads complete
    b->versioningEnabled = VersioningType::disabled;  // an edit of b, not yet saved
    subtitle = "untouched";
    advance(10ms);
    EXPECT_EQ(*a->cleanBucket->versioningEnabled, VersioningType::enabled);
    EXPECT_EQ(*b->cleanBucket->versioningEnabled, VersioningType::loading);  // b's edit stays an edit
    EXPECT_EQ(subtitle, "untouched");                                      // a's region is not shown over b

    store->loadBucketSettings();
    advance(10ms);
    EXPECT_EQ(subtitle, "US East (N. Virginia) - us-east-1");  // headers without a region: the default one

    // Other kinds load nothing.
    store->setSelectedDriveIndex(1);
    subtitle = "untouched";
    store->loadBucketSettings();
    advance(10ms);
    EXPECT_EQ(subtitle, "untouched");
}

TEST_F(BucketsTest, PopUpActionSelectsAndEndsTheSearch) {
    auto store = make(json::array({record("d1", "One"), record("d2", "Two")}));
    store->setSearchText("x");
    store->setSelectedDrive(1);
    EXPECT_EQ(store->selectedDriveIndex(), 1);
    EXPECT_EQ(store->searchText(), "");
    EXPECT_EQ(traced, std::vector<std::string>{"Set selected drive"});
    EXPECT_EQ(S3Actions().front().name, "Bucket Overview");
    EXPECT_EQ(S3Actions().size(), 11u);
    EXPECT_EQ(store->selectedAction, S3Actions().front());
}
