// The Swift backend against the Swift peer: listings read past one page,
// the account's containers, folder renames that move everything below,
// folder deletes through the subtree search, and the hubiC and Rackspace
// logins, whose fakes hand out the peer's own token and storage URL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "connections/swift_connection.h"
#include "core/logging.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/swift_peer.h"
#include "platform/clock/clock.h"
#include "platform/defaults/defaults.h"
#include "support/test_support.h"

using namespace orbisk_test;

namespace {

// Each test works on the store from two sides: swift is the backend under test, while account
// talks to the peer directly to plant objects and to check what is really there. Because the drive
// is rooted in the test's container, its path "/many" is "/" + container + "/many" for account.
// The peer is shared by the suite; the container, the drive and the keychain belong to one test.
class SwiftPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        peer = new Peer("swift");
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the test body does not run, but TearDown still does,
        // with account and swift both null.
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        account = std::make_unique<SwiftAccount>(
            swift_sign_in(peer->setting("AUTH_URL"), peer->setting("ACCESS_KEY"), peer->setting("SECRET")));
        ASSERT_FALSE(account->credentials().token.empty());
        // The container is named after the running test, for example "t-ListingsReadEveryPage", so
        // tests of this fixture do not see each other's objects.
        container = "t-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(account->create_container(container));
        swift = make_swift_drive(keychain, peer->setting("AUTH_URL"), peer->setting("ACCESS_KEY"),
                                 peer->setting("SECRET"), {{"remotePath", container}});
        ASSERT_TRUE(swift->is_connected());
    }
    void TearDown() override {
        swift.reset();
        // account is null when SetUp skipped before signing in.
        if (account) account->remove_container(container);
    }

    static std::vector<std::string> names(const std::vector<RepoObject>& listing) {
        std::vector<std::string> out;
        for (const auto& r : listing) out.push_back(r.name);
        // Sorted, so that comparisons do not depend on the order in which a listing arrives.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The engine's folder delete: every search page's entries, then the folder.
    bool delete_folder(const std::string& path) {
        // The marker starts empty, is advanced by searchBucket and reads "done" after the last
        // page. The cap of 100 pages ends the loop even if "done" never comes.
        std::string marker;
        for (int page = 0; page < 100 && marker != "done"; ++page) {
            std::vector<RepoObject> items;
            if (!swift->searchBucket(path, "", marker, items).success()) return false;
            for (const auto& item : items) {
                // rfind with position 0 looks only at the start of the string, so a result of 0
                // means the path begins with the folder and a slash. The slash matters: for
                // "/trash" it rejects "/trashy.txt".
                EXPECT_EQ(item.path.rfind(path + "/", 0), 0u) << item.path;
                // The result is not checked here, since an object left behind makes the closing
                // unlink fail: a folder that still holds objects is not deleted.
                swift->unlink(item.path, item.id, item.isdir != 0);
            }
        }
        return swift->unlink(path, path, true).success();
    }

    static Peer* peer;
    // Declared before swift, which is made with it, so it is destroyed after the drive.
    orbisk::keychain::MemoryStore keychain;
    std::unique_ptr<SwiftAccount> account;
    std::unique_ptr<SwiftConnection> swift;
    std::string container;
};

Peer* SwiftPeer::peer = nullptr;

TEST_F(SwiftPeer, ListingsReadEveryPage) {
    // Counting from 1000 gives 250 names of equal width, f1000 to f1249.
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(account->put("/" + container + "/many/f" + std::to_string(1000 + i), "x"));
    ASSERT_TRUE(account->put("/" + container + "/many/sub/deep.txt", "y"));
    // With 100 entries to a page, the 251 entries take three pages: 100, 100 and 51.
    swift->page_size = 100;
    std::vector<RepoObject> listing;
    ASSERT_TRUE(swift->listdir("/many", "", listing).success());
    // The 250 files plus one entry for sub; deep.txt lies a level further down and is not counted.
    ASSERT_EQ(listing.size(), 251u);
    std::set<std::string> distinct;
    for (const auto& r : listing) distinct.insert(r.name);
    // The total alone could hide an entry repeated at a page boundary while another is lost; the
    // set shows that all 251 names differ.
    EXPECT_EQ(distinct.size(), 251u);
    EXPECT_TRUE(distinct.count("sub"));

    // The account's containers, through a drive without a root path.
    auto whole = make_swift_drive(keychain, peer->setting("AUTH_URL"), peer->setting("ACCESS_KEY"),
                                  peer->setting("SECRET"));
    std::vector<RepoObject> containers;
    ASSERT_TRUE(whole->listdir("/", "", containers).success());
    // The account may hold other containers, so the test looks for its own instead of comparing
    // the whole list.
    auto found = std::find_if(containers.begin(), containers.end(), [&](const RepoObject& r) { return r.name == container; });
    ASSERT_NE(found, containers.end());
    EXPECT_EQ(found->isdir, 1);
}

TEST_F(SwiftPeer, FolderRenameMovesEverythingBelow) {
    ASSERT_TRUE(swift->mkdir("album", "/", 0755).success());
    ASSERT_TRUE(account->put("/" + container + "/album/a.jpg", "A"));
    ASSERT_TRUE(account->put("/" + container + "/album/2020/b.jpg", "BB"));
    ASSERT_TRUE(account->put("/" + container + "/album x/keep.txt", "K")); // a neighbour with the same start

    ConnectionResult moved = swift->rename("/album", "/album", "/", "/photos", "/", true);
    ASSERT_TRUE(moved.success()) << moved.data();
    EXPECT_EQ(moved.ro().name, "photos");
    EXPECT_EQ(account->get("/" + container + "/photos/a.jpg"), std::optional<std::string>("A"));
    EXPECT_EQ(account->get("/" + container + "/photos/2020/b.jpg"), std::optional<std::string>("BB"));
    // The trailing slash keeps "album x/keep.txt", which must survive the rename, out of this
    // check.
    EXPECT_TRUE(account->names(container, "album/").empty());
    EXPECT_EQ(account->get("/" + container + "/album x/keep.txt"), std::optional<std::string>("K"));

    std::vector<RepoObject> top;
    ASSERT_TRUE(swift->listdir("/", "", top).success());
    // "photos" has both a marker object and objects below it, yet must appear as a single entry.
    EXPECT_EQ(names(top), (std::vector<std::string>{"album x", "photos"}));
    EXPECT_EQ(std::count_if(top.begin(), top.end(), [](const RepoObject& r) { return r.isdir == 1; }), 2);

    // A folder that exists only through the objects below it.
    ConnectionResult bare = swift->rename("/album x", "", "/", "/kept", "/", true);
    ASSERT_TRUE(bare.success()) << bare.data();
    EXPECT_EQ(account->get("/" + container + "/kept/keep.txt"), std::optional<std::string>("K"));
    // No trailing slash here, so an object named "album x" itself would be caught as well.
    EXPECT_TRUE(account->names(container, "album x").empty());

    // Copies that cannot be made (no such container) fail the rename and
    // leave the folder where it was, with nothing half-moved.
    auto whole = make_swift_drive(keychain, peer->setting("AUTH_URL"), peer->setting("ACCESS_KEY"),
                                  peer->setting("SECRET"));
    // This drive has no root path, so the first part of each path is the container, and the target
    // names one that does not exist.
    ConnectionResult refused = whole->rename("/" + container + "/photos", "", "/", "/no-such-container/photos", "/", true);
    EXPECT_EQ(refused.error_code(), kResultGenericError);
    // The two are a.jpg and 2020/b.jpg; the folder's own marker is checked separately below.
    EXPECT_EQ(account->names(container, "photos/").size(), 2u);
    EXPECT_TRUE(account->get("/" + container + "/photos").has_value());
}

TEST_F(SwiftPeer, FolderDeleteRemovesTheWholeSubtree) {
    ASSERT_TRUE(swift->mkdir("trash", "/", 0755).success());
    ASSERT_TRUE(swift->mkdir("inner", "/trash", 0755).success());
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(account->put("/" + container + "/trash/inner/f" + std::to_string(i), "z"));
    }
    ASSERT_TRUE(account->put("/" + container + "/trash/top.txt", "t"));
    ASSERT_TRUE(account->put("/" + container + "/trashy.txt", "stays"));

    // A folder that still holds objects is not deleted, and keeps its marker.
    EXPECT_FALSE(swift->unlink("/trash", "/trash", true).success());
    EXPECT_TRUE(account->get("/" + container + "/trash").has_value());

    // Below "/trash" lie 32 objects: the inner marker, its 30 files and top.txt. At 7 to a page
    // that is five pages, and each is deleted before the next is requested, so the search must
    // carry on past names that are already gone.
    swift->page_size = 7; // the search pages too
    ASSERT_TRUE(delete_folder("/trash"));
    EXPECT_TRUE(account->names(container, "trash/").empty());
    EXPECT_FALSE(account->get("/" + container + "/trash").has_value());
    EXPECT_EQ(account->get("/" + container + "/trashy.txt"), std::optional<std::string>("stays"));
}

// The hubiC and Rackspace logins, their fakes handing out the peer's token.
TEST_F(SwiftPeer, HubicAndRackspaceLoginsReachTheStore) {
    // The hubiC drive below is given no remotePath, yet its root listing shows "photos", so it
    // works inside this container.
    ASSERT_TRUE(account->create_container("default"));
    ASSERT_TRUE(account->put("/default/photos/a.jpg", "A"));
    // Signs in to the peer anew on each call. It captures the fixture, so it must not be called
    // after the test ends.
    const SwiftCredentialSource peer_credentials = [this] {
        return swift_sign_in(peer->setting("AUTH_URL"), peer->setting("ACCESS_KEY"), peer->setting("SECRET"));
    };

    // hubiC: the refresh token is the stored secret; the service root and
    // the OAuth client come from the user's settings.
    TempDir config_home;
    const char* previous_config = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards the pointer only
    // tells whether the variable was set at all, which an empty string could not.
    const std::string saved_config = previous_config ? previous_config : "";
    ::setenv("XDG_CONFIG_HOME", config_home.str().c_str(), 1);
    FakeOAuthService oauth;
    FakeOAuthService::Config oauth_config;
    oauth_config.swift_credentials = peer_credentials;
    oauth.configure(oauth_config);
    // Opened once XDG_CONFIG_HOME points at the temporary directory, and filled before the drive
    // is made, since the hubiC login needs these values.
    orbisk::defaults::Defaults settings = orbisk::defaults::Defaults::standard();
    ASSERT_TRUE(settings.set("hubicApiURL", oauth.server.url()));
    ASSERT_TRUE(settings.set("hubicClientID", oauth_config.client_id));
    ASSERT_TRUE(settings.set("hubicClientSecret", oauth_config.client_secret));
    auto hubic = make_swift_drive(keychain, "https://api.hubic.com", "hubic-user", oauth_config.refresh_token,
                                  {{"type", "hubic"}});
    // Restored before the next ASSERT, which on failure would return from the test with the
    // variable still changed.
    if (previous_config) {
        ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ASSERT_TRUE(hubic->is_connected()) << hubic->last_authorization_error();
    EXPECT_EQ(hubic->auth_kind.load(), AuthKind::hubic);
    // Connecting must cost exactly one token grant.
    EXPECT_EQ(oauth.grants(), 1);
    std::vector<RepoObject> listing;
    ASSERT_TRUE(hubic->listdir("", "", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"photos"});
    listing.clear();
    ASSERT_TRUE(hubic->listdir("/photos", "", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"a.jpg"});

    // Cloud Files: the API-key form, chosen by the identity service's domain.
    FakeKeystone keystone;
    FakeKeystone::Config keystone_config;
    keystone_config.api_key_form = true;
    keystone_config.swift_credentials = peer_credentials;
    keystone.configure(keystone_config);
    const std::string identity_host = "identity.api.rackspacecloud.com";
    // The last argument sends connections for the identity host and port to the same port on the
    // loopback address. The URL thus keeps the domain that selects the login form, while the
    // requests reach the fake.
    auto cloudfiles = make_swift_drive(
        keychain, "http://" + identity_host + ":" + std::to_string(keystone.server.port()) + "/v2.0",
        keystone_config.username, keystone_config.password,
        {{"type", "cloudfiles"}, {"region", "RegionOne"}, {"remotePath", "default"}},
        {identity_host + ":" + std::to_string(keystone.server.port()) + ":127.0.0.1:" +
         std::to_string(keystone.server.port())});
    ASSERT_TRUE(cloudfiles->is_connected()) << cloudfiles->last_authorization_error();
    EXPECT_EQ(keystone.logins(), 1);
    // The buffer starts as a zero byte, so comparing equal to "A" proves that the download wrote
    // into it.
    std::string bytes(1, '\0');
    int received = 0;
    ASSERT_TRUE(cloudfiles->download("/photos/a.jpg", "", bytes.data(), 0, 1, 1, &received).success());
    cloudfiles->close("/photos/a.jpg");
    EXPECT_EQ(bytes, "A");
    // TearDown removes only the fixture's own container, so this one is removed here.
    account->remove_container("default");
}

} // namespace
