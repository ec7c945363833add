// The OneDrive / SharePoint backend against its fake over TLS on the real
// host names, with the Microsoft token endpoint beside it: paging, "Shared
// with Me", the top's names ("0", "", "root", the root container), upload
// sessions and their ranges, pauses on busy replies, the empty-file PUT,
// search escaping, downloads without the account's token, SharePoint sites
// and libraries, a revoked token renewed mid-run, and the delta feed.
#include <gtest/gtest.h>

#include <algorithm>

#include "connections/cache_fd.h"
#include "core/logging.h"
#include "fakes/fake_onedrive.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"

using orbisk_test::FakeMicrosoftAccount;
using orbisk_test::FakeOneDrive;
using orbisk_test::FakeReply;
using orbisk_test::LocalFile;
using orbisk_test::pattern_bytes;
using orbisk_test::RecordedRequest;

namespace {

class OneDriveTest : public ::testing::Test {
protected:
    void SetUp() override { kvlog::configure_logging(); }
    void TearDown() override {
        drive_.reset();
        orbisk_test::release_idle_curl_handles();
    }
    OneDriveConnection& drive(const std::map<std::string, std::string>& options = {}) {
        drive_ = orbisk_test::make_onedrive_drive(keychain, *account, options);
        return *drive_;
    }
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& contains) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : account->onedrive.server.requests()) {
            if (r.method == method && r.target.find(contains) != std::string::npos) out.push_back(r);
        }
        return out;
    }
    ConnectionResult upload(OneDriveConnection& d, const std::string& path, const std::string& parent,
                            const std::string& bytes, bool* cancel = nullptr) {
        LocalFile file(dir, "up" + std::to_string(++uploads), bytes);
        bool no = false;
        return d.upload(path, "x__vqtemp__1", parent, file.fd(), cancel != nullptr ? cancel : &no);
    }
    static std::vector<std::string> names(const std::vector<RepoObject>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string id(const std::string& path) const {
        return account->onedrive.id_of(path) + "|" + FakeOneDrive::kMeDrive;
    }

    orbisk::VirtualClock clock_;
    orbisk::ScopedClock scoped_{clock_};
    std::unique_ptr<FakeMicrosoftAccount> account =
        std::make_unique<FakeMicrosoftAccount>("onedrive", "onedrive.live.com", "user@example.com");
    orbisk_test::MemoryKeychain keychain;
    orbisk_test::TempDir dir;
    int uploads = 0;
    std::unique_ptr<OneDriveConnection> drive_;
};

TEST_F(OneDriveTest, EndpointAndGrantByType) {
    struct Case {
        std::string type;
        std::string host;
        std::string username;
        std::string endpoint;
        std::string token_url;
        std::string resource;
    };
    const Case cases[] = {
        {"onedrive", "onedrive.live.com", "user@example.com", "https://api.onedrive.com/v1.0",
         "https://login.live.com/oauth20_token.srf", ""},
        {"onedrivebusiness", "https://contoso-my.sharepoint.com/_api/v2.0/me", "https://contoso-my.sharepoint.com extra",
         "https://contoso-my.sharepoint.com/_api/v2.0", "https://login.microsoftonline.com/common/oauth2/token",
         "https://contoso-my.sharepoint.com"},
        {"sharepoint", "https://contoso.sharepoint.com", "https://contoso.sharepoint.com",
         "https://contoso.sharepoint.com/_api/v2.0", "https://login.microsoftonline.com/common/oauth2/token",
         "https://contoso.sharepoint.com"},
        {"sharepoint", "https://contoso.sharepoint.com/_api", "x", "https://contoso.sharepoint.com/_api/v2.0",
         "https://login.microsoftonline.com/common/oauth2/token", "x"},
    };
    for (const Case& c : cases) {
        OneDriveConnection connection;
        connection.set_options({{"type", c.type}, {"host", c.host}, {"username", c.username}});
        connection.finish_setup();
        EXPECT_EQ(connection.endpoint(), c.endpoint) << c.type;
        EXPECT_EQ(connection.token_url, c.token_url) << c.type;
        EXPECT_EQ(connection.resource, c.resource) << c.type;
        EXPECT_EQ(connection.is_mtime_preserved(), 0);
    }
}

TEST_F(OneDriveTest, ListsAcrossPagesWithSharedWithMeAtTheTop) {
    account->onedrive.set_page_size(2);
    for (const char* name : {"a.txt", "b.txt", "c.txt", ".DS_Store"}) account->onedrive.put_file(name, "x");
    account->onedrive.make_folder("docs");
    account->onedrive.add_drive("other", "Other");
    account->onedrive.share_with_me(account->onedrive.put_file("shared.txt", "s", "other"));
    OneDriveConnection& d = drive();

    std::vector<RepoObject> top;
    ASSERT_TRUE(d.listdir("", "root", top).success());
    EXPECT_EQ(names(top), (std::vector<std::string>{"Shared with Me", "a.txt", "b.txt", "c.txt", "docs"}));
    EXPECT_EQ(top.back().id, "sharedWithMe");
    EXPECT_EQ(top.back().permissions, 0550);
    EXPECT_EQ(requests("GET", "/children").size(), 3u);
    std::vector<RepoObject> zero;
    ASSERT_TRUE(d.listdir("", "0", zero).success());
    EXPECT_EQ(names(zero), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "docs"}));

    std::vector<RepoObject> shared;
    ASSERT_TRUE(d.listdir("/Shared with Me", "sharedWithMe", shared).success());
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].name, "shared.txt");
    EXPECT_EQ(shared[0].id, account->onedrive.id_of("shared.txt", "other") + "|other");
    EXPECT_TRUE(shared[0].parent_id.empty());
}

TEST_F(OneDriveTest, TheTopsNamesAllMeanTheRootFolder) {
    OneDriveConnection& d = drive();
    int n = 0;
    for (const std::string parent : {"0", "", "root", "NSFileProviderRootContainerItemIdentifier"}) {
        SCOPED_TRACE(parent);
        const std::string name = "dir" + std::to_string(++n);
        ASSERT_TRUE(d.mkdir(name, parent, 0).success());
        EXPECT_TRUE(account->onedrive.exists(name));
        ASSERT_TRUE(upload(d, "/" + name + ".txt", parent, "up").success());
        EXPECT_EQ(account->onedrive.file(name + ".txt"), std::optional<std::string>("up"));
    }
    // Moves to the top by each name, from a folder.
    account->onedrive.make_folder("sub");
    n = 0;
    for (const std::string parent : {"0", "", "NSFileProviderRootContainerItemIdentifier"}) {
        SCOPED_TRACE(parent);
        const std::string name = "m" + std::to_string(++n) + ".txt";
        account->onedrive.put_file("sub/" + name, "m");
        ASSERT_TRUE(d.rename("/sub/" + name, id("sub/" + name), id("sub"), "/" + name, parent, false).success());
        EXPECT_TRUE(account->onedrive.exists(name));
    }
}

TEST_F(OneDriveTest, FolderNamesFollowTheServicesRules) {
    OneDriveConnection& d = drive();
    account->onedrive.make_folder("X");
    ASSERT_TRUE(d.mkdir("a:b?", id("X"), 0).success());
    const auto posts = requests("POST", "/children");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(nlohmann::json::parse(posts.back().body),
              (nlohmann::json{{"name", "a b"}, {"folder", nlohmann::json::object()}, {"@name.conflictBehavior", "replace"}}));
    EXPECT_TRUE(account->onedrive.exists("X/a b"));
    EXPECT_FALSE(d.valid_rename_name("50%"));
    EXPECT_FALSE(d.valid_rename_name("a\\b"));
    EXPECT_TRUE(d.valid_rename_name("a b"));
    EXPECT_EQ(d.valid_upload_name(" a|b*c "), "abc");
    EXPECT_EQ(d.valid_upload_name("x:y"), "x y");
}

TEST_F(OneDriveTest, SessionsSendRangesAndEmptyFilesOnePut) {
    OneDriveConnection& d = drive();
    d.chunk_size = 2 * 327'680;
    const std::string bytes = pattern_bytes(1'500'000);
    const ConnectionResult up = upload(d, "/big.bin", "root", bytes);
    ASSERT_TRUE(up.success());
    EXPECT_EQ(up.ro().parent_id, "root");
    EXPECT_EQ(account->onedrive.file("big.bin"), bytes);
    std::vector<std::string> ranges;
    for (const auto& r : requests("PUT", "/up/")) {
        ranges.push_back(r.header("Content-Range"));
        EXPECT_FALSE(r.has_header("Authorization"));
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-655359/1500000", "bytes 655360-1310719/1500000",
                                                "bytes 1310720-1499999/1500000"}));

    account->onedrive.server.clear_requests();
    ASSERT_TRUE(upload(d, "/empty.txt", "0", "").success());
    EXPECT_EQ(account->onedrive.file("empty.txt"), std::optional<std::string>(""));
    EXPECT_EQ(requests("PUT", ":/content").size(), 1u);
    EXPECT_TRUE(requests("POST", "createUploadSession").empty());
}

TEST_F(OneDriveTest, BusyChunksWaitAsToldAndGiveUpAfterFive) {
    OneDriveConnection& d = drive();
    d.chunk_size = 327'680;
    account->onedrive.busy_sessions(2, 429, 7);
    const auto before = clock_.slept();
    ASSERT_TRUE(upload(d, "/a.bin", "0", pattern_bytes(700'000)).success());
    EXPECT_GE(clock_.slept() - before, std::chrono::seconds(14));
    EXPECT_EQ(account->onedrive.file("a.bin"), pattern_bytes(700'000));

    // A pause asked for beyond the bound waits only the bound.
    account->onedrive.busy_sessions(5, 503, 100'000);
    const auto start = clock_.slept();
    const ConnectionResult failed = upload(d, "/b.bin", "0", pattern_bytes(700'000));
    EXPECT_EQ(failed.error_code(), kResultGenericError);
    EXPECT_LE(clock_.slept() - start, std::chrono::seconds(4 * OneDriveConnection::kMaxRetryAfterSeconds + 10));
    EXPECT_FALSE(account->onedrive.exists("b.bin"));
}

TEST_F(OneDriveTest, ASessionWithoutAnAddressDeletesNothing) {
    OneDriveConnection& d = drive();
    account->onedrive.put_file("~temp_c.txt", "not ours");
    account->onedrive.server.script("POST", "", FakeReply::with_status(200, "{}"));
    EXPECT_FALSE(upload(d, "/c.txt", "0", "data").success());
    EXPECT_TRUE(requests("DELETE", "").empty());
    EXPECT_TRUE(account->onedrive.exists("~temp_c.txt"));
}

TEST_F(OneDriveTest, RenameSendsTheParentOnlyWhenItChanges) {
    OneDriveConnection& d = drive();
    account->onedrive.make_folder("A");
    account->onedrive.make_folder("B");
    account->onedrive.put_file("A/f.txt", "f");
    ASSERT_TRUE(d.rename("/A/f.txt", id("A/f.txt"), id("A"), "/A/g.txt", id("A"), false).success());
    EXPECT_EQ(nlohmann::json::parse(requests("PATCH", "/items/").back().body), (nlohmann::json{{"name", "g.txt"}}));
    ASSERT_TRUE(d.rename("/A/g.txt", id("A/g.txt"), id("A"), "/B/g.txt", id("B"), false).success());
    EXPECT_EQ(nlohmann::json::parse(requests("PATCH", "/items/").back().body),
              (nlohmann::json{{"name", "g.txt"}, {"parentReference", {{"id", account->onedrive.id_of("B")}}}}));
    EXPECT_TRUE(account->onedrive.exists("B/g.txt"));
}

TEST_F(OneDriveTest, SearchTextIsEscapedInTheAddress) {
    account->onedrive.put_file("it's 50% done')x.txt", "q");
    account->onedrive.put_file("plain.txt", "p");
    OneDriveConnection& d = drive();
    for (const std::string text : {"it's 50% done')x", "plain"}) {
        std::string token;
        std::vector<RepoObject> found;
        ASSERT_TRUE(d.searchBucket("/", text, token, found).success()) << text;
        EXPECT_EQ(token, "done");
        ASSERT_EQ(found.size(), 1u) << text;
    }
}

TEST_F(OneDriveTest, UsageTable) {
    OneDriveConnection& d = drive();
    struct Case {
        uint64_t total;
        uint64_t remaining;
        std::pair<uint64_t, uint64_t> expected;
    };
    for (const Case& c : {Case{100, 40, {40, 100}}, Case{100, 0, {10'000'000'000, 10'000'000'000}}}) {
        account->onedrive.set_quota(c.total, c.remaining);
        EXPECT_EQ(d.usage(), c.expected);
    }
}

TEST_F(OneDriveTest, DownloadsGoToTheAddressWithoutTheAccountsToken) {
    const std::string bytes = pattern_bytes(2'000'000);
    account->onedrive.put_file("d.bin", bytes);
    OneDriveConnection& d = drive();
    orbisk::set_clock(nullptr); // the streamed download waits in real time
    std::string out(5000, '\0');
    int received = 0;
    ASSERT_TRUE(d.download("/d.bin", id("d.bin"), out.data(), 1'500'000, 5000, 2'000'000, &received).success());
    EXPECT_EQ(out.substr(0, static_cast<size_t>(received)), bytes.substr(1'500'000, 5000));
    EXPECT_EQ(account->onedrive.download_requests_with_token(), 0);
    d.close("/d.bin");
}

TEST_F(OneDriveTest, ARevokedTokenIsRefreshedMidRun) {
    OneDriveConnection& d = drive();
    const int grants = account->oauth.grants();
    account->oauth.revoke_access_tokens();
    std::vector<RepoObject> top;
    EXPECT_TRUE(d.listdir("", "0", top).success());
    EXPECT_EQ(account->oauth.grants(), grants + 1);
}

// The records of a change feed by name (the last change of a name wins).
std::map<std::string, RepoObject> by_name(const std::vector<RepoObject>& entries) {
    std::map<std::string, RepoObject> out;
    for (const RepoObject& ro : entries) out[ro.name] = ro;
    return out;
}

TEST_F(OneDriveTest, TheDeltaFeedEnumeratesThenFollowsChangesWithDeletedFacets) {
    account->onedrive.put_file("a.txt", "a");
    account->onedrive.put_file("docs/b.txt", "b");
    account->onedrive.set_page_size(3);
    OneDriveConnection& d = drive();
    EXPECT_FALSE(d.is_list_changes_supported()); // the engine does not follow it
    const std::string root_parent = std::string("root|") + FakeOneDrive::kMeDrive;

    // "latest" starts with every item: the root, a.txt and docs, then b.txt.
    std::string token = "latest";
    std::vector<RepoObject> first;
    ASSERT_TRUE(d.list_changes(first, &token).success());
    EXPECT_EQ(names(first), (std::vector<std::string>{"a.txt", "docs"}));
    EXPECT_EQ(first[0].parent_id, root_parent);
    EXPECT_NE(token.find("$skiptoken="), std::string::npos); // the next link, taken whole
    std::vector<RepoObject> second;
    ASSERT_TRUE(d.list_changes(second, &token).success());
    ASSERT_EQ(names(second), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(second[0].parent_id, id("docs"));
    EXPECT_NE(token.find("token="), std::string::npos); // the delta link
    std::vector<RepoObject> none;
    ASSERT_TRUE(d.list_changes(none, &token).success());
    EXPECT_TRUE(none.empty());

    // Changes made through the backend come back, deletions with the facet.
    ASSERT_TRUE(d.unlink("/docs/b.txt", id("docs/b.txt"), false).success());
    ASSERT_TRUE(d.rename("/a.txt", id("a.txt"), "0", "/a2.txt", "0", false).success());
    ASSERT_TRUE(upload(d, "/docs/c.txt", id("docs"), "c").success());
    std::vector<RepoObject> changes;
    for (int call = 0; call < 4; ++call) {
        const std::string before = token;
        ASSERT_TRUE(d.list_changes(changes, &token).success());
        if (token == before) break;
    }
    const auto changed = by_name(changes);
    ASSERT_EQ(changed.count("b.txt"), 1u);
    EXPECT_EQ(changed.at("b.txt").deleted, 1);
    EXPECT_EQ(changed.at("b.txt").parent_id, id("docs"));
    EXPECT_EQ(changed.at("a2.txt").deleted, 0);
    EXPECT_EQ(changed.at("a2.txt").parent_id, root_parent);
    EXPECT_EQ(changed.at("c.txt").parent_id, id("docs"));
    EXPECT_EQ(changed.count("a.txt"), 0u);
    EXPECT_EQ(changed.count("root"), 0u);

    // A link the service refuses keeps the token as it was.
    std::string stale = std::string(OneDriveConnection::kPersonalApi) + "/drives/" + FakeOneDrive::kMeDrive +
                        "/root/oneDrive.delta?token=9999";
    std::vector<RepoObject> refused;
    EXPECT_FALSE(d.list_changes(refused, &stale).success());
    EXPECT_NE(stale.find("token=9999"), std::string::npos);
}

class SharePointTest : public OneDriveTest {
protected:
    void SetUp() override {
        OneDriveTest::SetUp();
        account = std::make_unique<FakeMicrosoftAccount>("sharepoint", "https://contoso.sharepoint.com",
                                                         "https://contoso.sharepoint.com");
        for (const char* library : {"b!one", "b!two", "b!three"}) account->onedrive.add_drive(library, library);
        account->onedrive.add_site("/sites/A", {"b!one"});
        account->onedrive.add_site("/sites/B", {"b!two", "b!three"});
        account->onedrive.put_file("in-one.txt", "1", "b!one");
    }
};

TEST_F(SharePointTest, OneSiteWithOneLibraryShowsTheLibraryAtTheTop) {
    OneDriveConnection& d = drive({{"region", "https://contoso.sharepoint.com/sites/A^Team A"}});
    std::vector<RepoObject> top;
    ASSERT_TRUE(d.listdir("", "0", top).success());
    EXPECT_EQ(names(top), std::vector<std::string>{"in-one.txt"});
    EXPECT_EQ(d.root_object_id(), "root|b!one");
}

TEST_F(SharePointTest, ADeltaTokenOutlivesTheConnectionThatMadeIt) {
    // A new connection, which lists the sites' libraries in the given order
    // and then reads the changes since `token`.
    auto changes_since = [&](std::string& token, const std::vector<std::string>& order) {
        OneDriveConnection& d = drive(
            {{"region", "https://contoso.sharepoint.com/sites/A^Team A|https://contoso.sharepoint.com/sites/B^Team B"}});
        std::vector<RepoObject> top, libraries, changes;
        EXPECT_TRUE(d.listdir("", "0", top).success());
        for (const std::string& name : order) {
            for (const RepoObject& site : top) {
                if (site.name == name) {
                    EXPECT_TRUE(d.listdir("/" + name, site.id, libraries).success());
                }
            }
        }
        EXPECT_TRUE(d.list_changes(changes, &token).success());
        return changes;
    };
    std::string token = "latest";
    changes_since(token, {"Team A", "Team B"});
    account->onedrive.put_file("late.txt", "3", "b!three");
    // The libraries are learnt in another order: each finds its own link.
    const std::vector<RepoObject> changes = changes_since(token, {"Team B", "Team A"});
    ASSERT_EQ(names(changes), std::vector<std::string>{"late.txt"});
    EXPECT_EQ(changes[0].parent_id, "root|b!three");
    EXPECT_EQ(Connection::split(token, '|').size(), 3u);
}

TEST_F(SharePointTest, SeveralSitesStayFoldersAndFailedLibraryListsFail) {
    OneDriveConnection& d =
        drive({{"region", "https://contoso.sharepoint.com/sites/A^Team A|https://contoso.sharepoint.com/sites/B^Team B"}});
    std::vector<RepoObject> top;
    ASSERT_TRUE(d.listdir("", "0", top).success());
    EXPECT_EQ(names(top), (std::vector<std::string>{"Team A", "Team B"}));
    const std::string site_a = top[0].name == "Team A" ? top[0].id : top[1].id;
    std::vector<RepoObject> libraries;
    ASSERT_TRUE(d.listdir("/Team A", site_a, libraries).success());
    ASSERT_EQ(libraries.size(), 1u);
    EXPECT_EQ(libraries[0].id, "root|b!one");
    // The other site is still there.
    EXPECT_EQ(d.root_object_id(), "root");
    top.clear();
    ASSERT_TRUE(d.listdir("", "0", top).success());
    EXPECT_EQ(top.size(), 2u);

    // The delta feed follows the libraries listed so far, one piece each.
    libraries.clear();
    const std::string site_b0 = top[0].name == "Team B" ? top[0].id : top[1].id;
    ASSERT_TRUE(d.listdir("/Team B", site_b0, libraries).success());
    account->onedrive.put_file("in-two.txt", "2", "b!two");
    std::string token = "latest";
    std::vector<RepoObject> changes;
    ASSERT_TRUE(d.list_changes(changes, &token).success());
    EXPECT_EQ(names(changes), (std::vector<std::string>{"in-one.txt", "in-two.txt"}));
    const std::vector<std::string> pieces = Connection::split(token, '|');
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_NE(pieces[0].find("/drives/b!one/root/oneDrive.delta"), std::string::npos);
    EXPECT_NE(pieces[1].find("/drives/b!two/"), std::string::npos);
    EXPECT_NE(pieces[2].find("/drives/b!three/"), std::string::npos);

    account->onedrive.server.script("GET", "/sites/B/_api/v2.0/drives", FakeReply::with_status(503, "{}"));
    const std::string site_b = top[0].name == "Team B" ? top[0].id : top[1].id;
    libraries.clear();
    EXPECT_EQ(d.listdir("/Team B", site_b, libraries).error_code(), kResultServerError);
}

} // namespace
