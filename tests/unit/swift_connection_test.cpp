// The Swift backend without a Swift server: the choice of login from the
// drive's options, the hubiC login from the user's settings, records from
// listing entries, the version 1.0 sign-in and its renewal, listing pages and
// the escaping of container names, and the upload size limit. A small
// handler on FakeHttpServer plays the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connections/swift_connection.h"
#include "core/logging.h"
#include "core/utils.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"
#include "platform/defaults/defaults.h"
#include "support/test_support.h"

using namespace orbisk_test;

namespace {

// A version 1.0 sign-in and one container's listing, with the service's
// paging rules (limit, marker) and token checks.
class FakeSwiftV1 {
public:
    // The handler captures this, so the object must stay at its address while the server runs.
    FakeSwiftV1() {
        server.set_handler([this](const RecordedRequest& r, FakeReply& reply) { return handle(r, reply); });
    }
    std::string auth_url() const { return server.url("/auth/v1.0"); }
    // Forgets the tokens but not the login count, so the next listing gets a 401 and the next
    // sign-in gets a token with a new number.
    void expire_tokens() {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.clear();
    }
    int logins() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return logins_;
    }
    // The container comes into being with its first name, so an empty list adds none.
    void add_names(const std::string& container, std::vector<std::string> names) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& name : names) containers_[container].insert(std::move(name));
    }

    FakeHttpServer server;

private:
    // Returns true once it has filled the reply and false for a path it does not serve. The lock
    // is held for the whole request, so tokens and names cannot change halfway through an answer.
    bool handle(const RecordedRequest& r, FakeReply& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (r.path == "/auth/v1.0") {
            // Counted before the credentials are checked, so refused sign-ins count too.
            ++logins_;
            if (r.header("X-Auth-User") != "test:tester" || r.header("X-Auth-Key") != "s3cr+t") {
                reply = FakeReply::with_status(401, "Unauthorized");
                return true;
            }
            // The count makes each token unique: after expire_tokens, a second login yields
            // AUTH_tk2 and AUTH_tk1 stays refused.
            const std::string token = "AUTH_tk" + std::to_string(logins_);
            live_.insert(token);
            reply = FakeReply::with_status(200);
            // The storage address leads back to this server, so the listings that follow a sign-in
            // arrive at the branch below.
            reply.headers = {{"X-Auth-Token", token}, {"X-Storage-Url", server.url("/v1/AUTH_test")}};
            return true;
        }
        if (r.path.rfind("/v1/AUTH_test/", 0) != 0) return false;
        // The token is checked before the container is looked up, so a stale token gets 401 even
        // for a container that does not exist.
        if (live_.count(r.header("X-Auth-Token")) == 0) {
            reply = FakeReply::with_status(401, "<html><h1>Unauthorized</h1></html>");
            return true;
        }
        // Containers are stored under their plain names, so my%20box in the path must be unescaped
        // to find "my box". All of the rest of the path is taken as the container name.
        const std::string container = unquote_uri(r.path.substr(std::string("/v1/AUTH_test/").size()));
        auto found = containers_.find(container);
        if (found == containers_.end()) {
            reply = FakeReply::with_status(404, "Not Found");
            return true;
        }
        const std::map<std::string, std::string> query = parse_query(r.query);
        size_t limit = 10000;
        if (query.count("limit")) limit = std::stoul(query.at("limit"));
        nlohmann::json page = nlohmann::json::array();
        // upper_bound starts strictly after the marker, so the last name of one page is not
        // repeated on the next. With limit 10 and marker f109 the page holds f110 to f119.
        for (auto it = query.count("marker") ? found->second.upper_bound(query.at("marker")) : found->second.begin();
             it != found->second.end() && page.size() < limit; ++it) {
            page.push_back({{"name", *it},
                            {"bytes", 1},
                            {"hash", "0"},
                            {"content_type", "text/plain"},
                            {"last_modified", "2026-01-02T03:04:05.678900"}});
        }
        reply = FakeReply::with_status(200, page.dump());
        reply.content_type = "application/json";
        return true;
    }
    // Splits each pair at its first equals sign and drops pairs without one. Values stay escaped,
    // so a marker matches only if its name needs no escaping, as with f109.
    static std::map<std::string, std::string> parse_query(const std::string& query) {
        std::map<std::string, std::string> out;
        for (const std::string& pair : Connection::split(query, '&')) {
            const size_t eq = pair.find('=');
            if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        return out;
    }

    mutable std::mutex mutex_;
    int logins_ = 0;
    std::set<std::string> live_;
    // The set keeps names sorted and unique, which paging by marker relies on.
    std::map<std::string, std::set<std::string>> containers_;
};

class SwiftUnit : public ::testing::Test {
protected:
    void SetUp() override { kvlog::configure_logging(); }

    // A drive set up from its record, its secret in the keychain.
    std::unique_ptr<SwiftConnection> drive(const std::map<std::string, std::string>& extra) {
        std::map<std::string, std::string> options = {
            {"type", "swift"}, {"id", "swift-unit"}, {"username", "test:tester"}, {"tarnwell", "1"}};
        // Applied after the defaults, so a test can replace the type or user name as well as add a
        // host.
        for (const auto& [key, value] : extra) options[key] = value;
        // Stored under the final host and user name, and before finish_setup, which looks the
        // password up. A drive for test:other therefore has the right key and is refused for its
        // name alone.
        keychain_.store().add(options["host"], options["username"], "s3cr+t");
        auto swift = std::make_unique<SwiftConnection>();
        swift->set_options(options);
        swift->finish_setup();
        return swift;
    }

    // Declared before scoped_, which refers to it, so the clock is built first and destroyed last.
    // Waits made through it add to slept() and take no real time.
    orbisk::VirtualClock clock_;
    orbisk::ScopedClock scoped_{clock_};
    MemoryKeychain keychain_;
};

TEST_F(SwiftUnit, SetupChoosesTheLoginFromTheAddressPath) {
    struct Case {
        const char* host;
        int kind;
        const char* auth_url;
    } cases[] = {
        {"http://127.0.0.1:8080/auth/v1.0", AuthKind::swift_v1, "http://127.0.0.1:8080/auth/v1.0"},
        {"https://storage.example/auth/v1.0?x=1", AuthKind::swift_v1, "https://storage.example/auth/v1.0?x=1"},
        // "1.0" in the host name or address is no version.
        {"http://10.1.0.5:5000/v2.0", AuthKind::swift_v2, "http://10.1.0.5:5000/v2.0/tokens"},
        {"https://identity.example:5000/v2.0", AuthKind::swift_v2, "https://identity.example:5000/v2.0/tokens"},
        {"http://10.1.0.5", AuthKind::swift_v2, "http://10.1.0.5/tokens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto swift = drive({{"host", c.host}, {"remotePath", "photos"}});
        EXPECT_EQ(swift->auth_kind.load(), c.kind);
        EXPECT_EQ(swift->swift_auth_url, c.auth_url);
        EXPECT_EQ(swift->mountpoint, "/photos");
        EXPECT_EQ(swift->swift_password, "s3cr+t");
        EXPECT_EQ(swift->is_mtime_preserved(), 0);
        EXPECT_EQ(swift->root_object_id(), "");
    }
    // hubiC: the OAuth login, the fixed container and no stored password.
    auto hubic = drive({{"type", "hubic"}, {"host", "https://api.hubic.com"}, {"remotePath", "ignored"}});
    EXPECT_EQ(hubic->auth_kind.load(), AuthKind::hubic);
    EXPECT_EQ(hubic->mountpoint, "/default");
    EXPECT_EQ(hubic->scope, SwiftConnection::kHubicScope);
    EXPECT_EQ(hubic->token_url, hubic->hubic_api_url + "/oauth/token/");
    // Empty even though drive() put a secret in the keychain for this host and user.
    EXPECT_TRUE(hubic->swift_password.empty());
}

TEST_F(SwiftUnit, HubicTakesItsServiceAndClientFromTheSettings) {
    FakeOAuthService oauth;
    TempDir config_home;
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    // Copied now because the setenv below may invalidate the pointer; previous itself is later
    // used only to tell set from unset.
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_CONFIG_HOME", config_home.str().c_str(), 1);
    // Opened after XDG_CONFIG_HOME points at the temporary folder, so the values written below
    // stay out of the user's own settings.
    orbisk::defaults::Defaults settings = orbisk::defaults::Defaults::standard();
    const FakeOAuthService::Config client;
    ASSERT_TRUE(settings.set("hubicApiURL", oauth.server.url()));
    ASSERT_TRUE(settings.set("hubicClientID", client.client_id));
    ASSERT_TRUE(settings.set("hubicClientSecret", client.client_secret));
    // For hubiC the keychain secret is the OAuth refresh token, not a password.
    keychain_.store().add("https://api.hubic.com", "me@example.com", client.refresh_token);
    auto hubic = std::make_unique<SwiftConnection>();
    hubic->set_options({{"type", "hubic"}, {"id", "hubic-unit"}, {"host", "https://api.hubic.com"},
                        {"username", "me@example.com"}, {"tarnwell", "1"}});
    // Must run while XDG_CONFIG_HOME still names the temporary folder, since setup reads the
    // service address and client from the settings. The sign-in further down works from what the
    // drive then holds.
    hubic->finish_setup();
    if (previous) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(hubic->token_url, oauth.server.url("/oauth/token/"));
    hubic->ensure_authorization();
    ASSERT_TRUE(hubic->is_connected()) << hubic->last_authorization_error();
    // One form means the refresh token was exchanged exactly once.
    ASSERT_EQ(oauth.forms().size(), 1u);
    EXPECT_EQ(oauth.forms()[0].at("scope"), SwiftConnection::kHubicScope);
    EXPECT_EQ(hubic->get_swift_token(), "hubic-swift-token");
    EXPECT_EQ(hubic->get_swift_storage_url(), "https://storage.example/v1/AUTH_hubic");
}

TEST_F(SwiftUnit, RecordsFromListingEntries) {
    // A container entry carries a count and no content type, and becomes a folder whose size is
    // its total bytes.
    const RepoObject container = SwiftConnection::ro_from_json({{"name", "my box"}, {"count", 3}, {"bytes", 42}});
    EXPECT_EQ(container.name, "my box");
    EXPECT_EQ(container.size, 42);
    EXPECT_EQ(container.isdir, 1);

    // The closing slash is dropped before the last part is taken, so photos/2020/ gives 2020 and
    // not an empty name.
    const RepoObject subdir = SwiftConnection::ro_from_json({{"subdir", "photos/2020/"}});
    EXPECT_EQ(subdir.name, "2020");
    EXPECT_EQ(subdir.isdir, 1);

    const RepoObject object = SwiftConnection::ro_from_json(
        {{"name", "photos/a.jpg"}, {"bytes", 7}, {"content_type", "image/jpeg"}, {"last_modified", "2020-01-02T03:04:05.123456"}});
    EXPECT_EQ(object.name, "a.jpg");
    EXPECT_EQ(object.size, 7);
    EXPECT_EQ(object.isdir, 0);
    // 2020-01-02 03:04:05 read as UTC; the fraction is dropped. Midnight that day is 1577923200,
    // and 3:04:05 adds 11045 seconds.
    EXPECT_EQ(object.mtime, 1577934245);

    // The content type alone makes this a folder, as the entry otherwise has the fields of an
    // object.
    const RepoObject marker = SwiftConnection::ro_from_json(
        {{"name", "/top"}, {"bytes", 0}, {"content_type", "application/directory"}, {"last_modified", "2020-01-02T03:04:05"}});
    EXPECT_EQ(marker.name, "/top") << "a slash at position 0 keeps the name whole";
    EXPECT_EQ(marker.isdir, 1);

    // An entry with only a name is neither container, subdir nor full object, and throws instead
    // of becoming an empty file.
    EXPECT_THROW(SwiftConnection::ro_from_json({{"name", "x"}}), nlohmann::json::exception);
}

TEST_F(SwiftUnit, VersionOneSignInKeepsTheTokenAndRenewsItOnceWhenRefused) {
    FakeSwiftV1 service;
    service.add_names("box", {"a.txt"});
    auto swift = drive({{"host", service.auth_url()}});
    swift->ensure_authorization();
    ASSERT_TRUE(swift->is_connected());
    EXPECT_EQ(swift->get_swift_storage_url(), service.server.url("/v1/AUTH_test"));
    EXPECT_EQ(service.logins(), 1);

    std::vector<RepoObject> out;
    ASSERT_TRUE(swift->listdir("/box", "", out).success());
    // Still one login: the listing reused the token from the first sign-in.
    EXPECT_EQ(service.logins(), 1);

    // The drive still holds AUTH_tk1, which now gets a 401. It must sign in again, receive
    // AUTH_tk2 and repeat the listing within the same call, taking the count from 1 to 2.
    service.expire_tokens();
    out.clear();
    ASSERT_TRUE(swift->listdir("/box", "", out).success());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(service.logins(), 2);

    // A refused sign-in leaves the drive unconnected; nothing is sent unsigned.
    auto wrong = drive({{"host", service.auth_url()}, {"username", "test:other"}});
    wrong->ensure_authorization();
    EXPECT_FALSE(wrong->is_connected());
    EXPECT_FALSE(wrong->listdir("/box", "", out).success());
}

TEST_F(SwiftUnit, ListingsReadEveryPageAndEscapeTheContainer) {
    FakeSwiftV1 service;
    std::vector<std::string> names;
    // Counting from 100 gives every name three digits, so the service's text order is also the
    // numeric order the checks expect.
    for (int i = 0; i < 25; ++i) names.push_back("f" + std::to_string(100 + i));
    service.add_names("my box", names);
    auto swift = drive({{"host", service.auth_url()}});
    swift->ensure_authorization();
    ASSERT_TRUE(swift->is_connected());
    // With 10 names a page, 25 names come as 10, 10 and 5. The short third page ends the listing,
    // hence three requests and not four.
    swift->page_size = 10;

    // Drops the sign-in from the record, so only listing requests are counted.
    service.server.clear_requests();
    std::vector<RepoObject> out;
    ASSERT_TRUE(swift->listdir("/my box", "", out).success());
    ASSERT_EQ(out.size(), 25u);
    EXPECT_EQ(out.front().name, "f100");
    EXPECT_EQ(out.back().name, "f124");
    const std::vector<RecordedRequest> requests = service.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const RecordedRequest& r : requests) EXPECT_EQ(r.path, "/v1/AUTH_test/my%20box");
    // The second request continues from the last name of the first page, f100 to f109.
    EXPECT_NE(requests[1].query.find("marker=f109"), std::string::npos) << requests[1].query;

    // A failed page or one that is not a listing fails the listing and adds nothing.
    for (FakeReply bad : {FakeReply::with_status(500), FakeReply::with_status(200, "<html>")}) {
        // Scripted for one request only. A repeat would reach the normal handler and succeed, so
        // the failure also shows that neither reply is asked for again.
        service.server.script("GET", "/v1/AUTH_test/my%20box", bad, 1);
        out.clear();
        EXPECT_FALSE(swift->listdir("/my box", "", out).success());
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(SwiftUnit, UploadsFromTheSizeLimitOnAreRefusedWithoutARequest) {
    FakeSwiftV1 service;
    auto swift = drive({{"host", service.auth_url()}});
    swift->ensure_authorization();
    TempDir dir;
    LocalFile file(dir, "big", "x");
    // The size is set to exactly the limit, which shows that the limit itself is already refused,
    // not just sizes above it.
    file.fd()->set_size(SwiftConnection::kMaxObjectSize);
    // The sign-in made requests of its own; clearing them lets the count of 0 speak for the upload
    // alone.
    service.server.clear_requests();
    bool cancel = false;
    const ConnectionResult refused = swift->upload("/box/big.bin", "", "", file.fd(), &cancel);
    EXPECT_EQ(refused.error_code(), kResultGenericError);
    EXPECT_EQ(service.server.request_count(), 0u);
}

} // namespace

TEST_F(SwiftUnit, ABusyProxysFolderWritesAreAskedAgainTwiceAtMost) {
    FakeSwiftV1 service;
    service.add_names("box", {});
    auto swift = drive({{"host", service.auth_url()}});
    swift->ensure_authorization();
    ASSERT_TRUE(swift->is_connected());
    const std::string path = "/v1/AUTH_test/box/dir";
    // Both rounds send three requests. With two 503s the third gets the 201 and mkdir succeeds;
    // with three the attempts run out before the 201 is reached.
    for (int busy : {2, 3}) {
        service.server.clear_requests();
        service.server.script("PUT", path, FakeReply::with_status(503), busy);
        service.server.script("PUT", path, FakeReply::with_status(201), 1);
        // The clock keeps adding up across rounds and earlier waits, so each round measures the
        // difference: 750 ms over the two pauses between three attempts.
        const std::chrono::milliseconds slept = clock_.slept();
        EXPECT_EQ(swift->mkdir("dir", "/box", 0).success(), busy == 2) << busy;
        EXPECT_EQ(service.server.requests().size(), 3u) << busy;
        EXPECT_EQ(clock_.slept() - slept, std::chrono::milliseconds(750)) << busy;
        // After three 503s the 201 is left unused; clearing it keeps it out of any later round,
        // whatever the order.
        service.server.clear_scripts();
    }
}
