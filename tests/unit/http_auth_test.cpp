// Tests of the authorisation of HTTPConnection against the login fakes: the
// credentials of every kind on the wire, the S3 kinds' signatures, the OAuth 2
// refresh and code grants, Keystone v2 and its Rackspace form, hubiC, B2's
// account authorisation, the retries in virtual time, the renewal of refused
// B2 and Keystone tokens, concurrent refreshes, and log hygiene.
#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/awssig.h"
#include "connections/http_connection.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "core/logging.h"
#include "platform/clock/clock.h"
#include "engine/ruredevi.h"

using namespace std::chrono_literals;
using orbisk_test::FakeB2;
using orbisk_test::FakeHttpServer;
using orbisk_test::FakeKeystone;
using orbisk_test::FakeOAuthService;
using orbisk_test::FakeReply;
using orbisk_test::RecordedRequest;

namespace {

constexpr std::time_t kStart = 1'700'000'000; // the VirtualClock's start: 2023-11-14T22:13:20Z

// A connection with nothing but the transport and the authorisation; it
// records the root re-resolution calls.
class AuthConnection : public HTTPConnection {
public:
    AuthConnection() { set_option("id", "drive-auth"); }
    std::shared_ptr<HTTPDownloadHandle> open(std::string, std::string, long long) override { return nullptr; }
    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override { return {}; }
    ConnectionResult mkdir(std::string, std::string, int) override { return {}; }
    ConnectionResult upload(std::string, std::string, std::string, const std::shared_ptr<CacheFD>, bool*) override {
        return {};
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return {};
    }
    ConnectionResult unlink(std::string, std::string, bool) override { return {}; }
    void do_set_root_id_path() override { calls.push_back("do_set_root_id_path"); }
    std::string root_object_id() override {
        calls.push_back("root_object_id");
        return "";
    }
    std::pair<uint64_t, uint64_t> usage() override {
        calls.push_back("usage");
        return {0, 0};
    }
    std::vector<std::string> calls; // written only under the login
};

std::mutex messages_mutex;
std::vector<std::string> messages;

void capture_message(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(messages_mutex);
    messages.emplace_back(text, length);
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        previous_bridge_ = ruredevi.exchange(&bridge_);
        tellUICallback.store(capture_message);
        {
            std::lock_guard<std::mutex> lock(messages_mutex);
            messages.clear();
        }
        // Password prompts read standard input: give them a scripted one.
        previous_cin_ = std::cin.rdbuf(stdin_.rdbuf());
    }
    void TearDown() override {
        std::cin.rdbuf(previous_cin_);
        std::cin.clear();
        tellUICallback.store(nullptr);
        ruredevi.store(previous_bridge_);
    }
    void answer_prompts(const std::string& lines) {
        stdin_.clear();
        stdin_.str(lines);
    }
    static std::vector<std::string> sent_messages() {
        std::lock_guard<std::mutex> lock(messages_mutex);
        return messages;
    }
    static bool was_sent(const std::string& message) {
        for (const std::string& m : sent_messages()) {
            if (m == message) return true;
        }
        return false;
    }

    orbisk::VirtualClock clock_;
    orbisk::ScopedClock scoped_{clock_};
    Ruredevi bridge_;
    Ruredevi* previous_bridge_ = nullptr;
    std::istringstream stdin_;
    std::streambuf* previous_cin_ = nullptr;
};

RecordedRequest last_request(const FakeHttpServer& server) {
    auto all = server.requests();
    return all.empty() ? RecordedRequest() : all.back();
}

} // namespace

// --- credentials on the wire, by kind -------------------------------------------------

TEST_F(AuthTest, EveryKindPutsItsCredentialsOnTheRequest) {
    FakeHttpServer server;
    struct Case {
        const char* name;
        int kind;
        std::function<void(AuthConnection&)> setup;
        std::map<std::string, std::string> preset; // headers the caller set
        std::string header;                        // the header to look at
        const char* expected;                      // nullptr: absent
    };
    const nlohmann::json b2_reply = {{"authorizationToken", "4_b2tok"}, {"apiUrl", "http://x"}};
    const std::vector<Case> cases = {
        {"oauth without token", AuthKind::oauth2, [](AuthConnection&) {}, {}, "Authorization", nullptr},
        {"oauth invalid", AuthKind::oauth2, [](AuthConnection& c) { c.access_token = "invalid"; }, {},
         "Authorization", "Bearer invalid"},
        {"oauth replaces", AuthKind::oauth2, [](AuthConnection& c) { c.access_token = "tok"; },
         {{"Authorization", "Basic old"}}, "Authorization", "Bearer tok"},
        {"api version", AuthKind::api_version, [](AuthConnection&) {}, {}, "X-Api-Version", "1"},
        {"swift v1", AuthKind::swift_v1, [](AuthConnection& c) { c.swift_token = "st1"; }, {}, "X-Auth-Token", "st1"},
        {"keystone", AuthKind::swift_v2, [](AuthConnection& c) { c.swift_token = "st2"; }, {}, "X-Auth-Token", "st2"},
        {"hubic", AuthKind::hubic, [](AuthConnection& c) { c.swift_token = "st5"; }, {}, "X-Auth-Token", "st5"},
        {"b2", AuthKind::b2, [&](AuthConnection& c) { c.b2_authorization = b2_reply; }, {}, "Authorization",
         "4_b2tok"},
        {"b2 keeps upload token", AuthKind::b2, [&](AuthConnection& c) { c.b2_authorization = b2_reply; },
         {{"authorization", "upload-tok"}}, "Authorization", "upload-tok"},
        {"b2 before login", AuthKind::b2, [](AuthConnection&) {}, {}, "Authorization", nullptr},
        {"basic", AuthKind::http_basic,
         [](AuthConnection& c) {
             c.http_username = "user";
             c.http_password = "pa:ss";
         },
         {}, "Authorization", "Basic dXNlcjpwYTpzcw=="},
        {"ftp kind sends no http auth", AuthKind::ftp, [](AuthConnection& c) { c.http_username = "user"; }, {},
         "Authorization", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthConnection connection;
        connection.auth_kind = c.kind;
        c.setup(connection);
        HTTPConnectionRequest request(server.url("/x"));
        for (const auto& [name, value] : c.preset) request.headers[name] = value;
        const HTTPConnectionResponse response = connection._perform(request, 0, 0);
        EXPECT_EQ(response.status, 404); // the fake has no object there: the request went out
        const RecordedRequest sent = last_request(server);
        if (c.expected == nullptr) {
            EXPECT_FALSE(sent.has_header(c.header)) << sent.header(c.header);
        } else {
            EXPECT_EQ(sent.header(c.header), c.expected);
        }
    }
}

TEST_F(AuthTest, UnknownKindsSendNothingAndFailTheLoginAfterThreeAttempts) {
    FakeHttpServer server;
    for (int kind : {2, 15, -1}) {
        SCOPED_TRACE(kind);
        AuthConnection connection;
        connection.auth_kind = kind;
        const HTTPConnectionResponse response = connection._perform(HTTPConnectionRequest(server.url("/x")), 0, 0);
        EXPECT_EQ(response.status, 600);
        EXPECT_EQ(response.success, 0);
        EXPECT_EQ(server.request_count(), 0u);

        const auto before = clock_.slept();
        connection.ensure_authorization();
        EXPECT_EQ(clock_.slept() - before, 3000ms); // 1 s and 2 s between the three attempts
        EXPECT_FALSE(connection.is_connected());
        EXPECT_NE(connection.last_authorization_error().find("kind"), std::string::npos);
        // A request that logs in first is answered 401 without going out.
        EXPECT_EQ(connection._perform(HTTPConnectionRequest(server.url("/x")), 1, 0).status, 401);
        EXPECT_EQ(server.request_count(), 0u);
    }
}

TEST_F(AuthTest, KindsWithoutLoginNeverConnect) {
    FakeHttpServer server;
    for (int kind : {AuthKind::api_version}) {
        AuthConnection connection;
        connection.auth_kind = kind;
        connection.ensure_authorization();
        EXPECT_FALSE(connection.is_connected());
        EXPECT_EQ(connection._perform(HTTPConnectionRequest(server.url("/x")), 1, 0).status, 401);
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(clock_.slept(), 0ms);
}

TEST_F(AuthTest, FirstLoginResolvesTheRootExceptOnS3) {
    struct Case {
        int kind;
        bool resolves;
    };
    for (const Case c : {Case{AuthKind::http_basic, true}, Case{AuthKind::http_digest, true},
                         Case{AuthKind::http_any, true}, Case{AuthKind::ftp, true}, Case{AuthKind::aws_v2, false},
                         Case{AuthKind::aws_v4, false}}) {
        SCOPED_TRACE(c.kind);
        AuthConnection connection;
        connection.auth_kind = c.kind;
        const auto before = clock_.slept();
        connection.ensure_authorization();
        EXPECT_TRUE(connection.is_connected());
        if (c.resolves) {
            EXPECT_EQ(clock_.slept() - before, 2000ms);
            EXPECT_EQ(connection.calls,
                      (std::vector<std::string>{"do_set_root_id_path", "root_object_id", "usage"}));
        } else {
            EXPECT_EQ(clock_.slept() - before, 0ms);
            EXPECT_TRUE(connection.calls.empty());
        }
        // Later logins of a connected connection do not resolve again.
        const size_t calls = connection.calls.size();
        connection.ensure_authorization();
        EXPECT_EQ(connection.calls.size(), calls);
    }
}

// --- S3 signing -----------------------------------------------------------------------------

namespace {

// The Authorization the published scheme gives for the request as signed:
// the headers the signing step put in and took out again are put back.
std::string expected_v4(HTTPConnectionRequest signed_request, const std::string& region, const std::string& service,
                        bool host_and_accept) {
    signed_request.headers.erase("Authorization");
    if (host_and_accept) {
        signed_request.headers["host"] = AWSSIG::url(signed_request.url).host;
        signed_request.headers["Accept"] = "*/*";
    } else {
        signed_request.headers.erase("Accept");
        signed_request.headers["host"] = AWSSIG::url(signed_request.url).host;
    }
    return AWSSIG::calculate_authorization_header_v4(AWSSIG::view(signed_request), kStart, "AKIDEXAMPLE",
                                                     "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", region, service);
}

} // namespace

TEST_F(AuthTest, SignatureVersion4SignsForTheBucketRegion) {
    struct Case {
        const char* name;
        std::string option_region;
        std::string bucket_region; // "" = no header
        std::string session_token;
        std::string region;
    };
    for (const Case& c : {Case{"bucket region wins", "us-west-2", "eu-west-1", "", "eu-west-1"},
                          Case{"option region", "ap-south-1", "", "", "ap-south-1"},
                          Case{"default", "", "", "", "us-east-1"},
                          Case{"session token", "", "eu-west-1", "SESSION+TOKEN/=", "eu-west-1"}}) {
        SCOPED_TRACE(c.name);
        AuthConnection connection;
        connection.auth_kind = AuthKind::aws_v4;
        connection.set_s3_credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.session_token);
        if (!c.option_region.empty()) connection.set_option("region", c.option_region);
        HTTPConnectionRequest request("https://bucket.s3.amazonaws.com/photos/a%20b.jpg");
        request.query["versionId"] = "v1";
        if (!c.bucket_region.empty()) request.headers["x-amz-bucket-region"] = c.bucket_region;
        connection.authorize_request(request);

        const std::string authorization = request.headers["Authorization"];
        EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/" + c.region + "/s3/aws4_request, ", 0), 0u)
            << authorization;
        EXPECT_EQ(authorization, expected_v4(request, c.region, "s3", true));
        EXPECT_EQ(request.headers.count("host"), 0u);
        EXPECT_EQ(request.headers.count("Accept"), 0u);
        EXPECT_EQ(request.headers["x-amz-content-sha256"], "UNSIGNED-PAYLOAD");
        EXPECT_EQ(request.headers["x-amz-date"], "20231114T221320Z");
        EXPECT_EQ(request.headers.count("x-amz-bucket-region"), c.bucket_region.empty() ? 0u : 1u);
        if (c.session_token.empty()) {
            EXPECT_EQ(request.headers.count("x-amz-security-token"), 0u);
        } else {
            EXPECT_EQ(request.headers["x-amz-security-token"], c.session_token);
            EXPECT_NE(authorization.find("x-amz-security-token"), std::string::npos);
        }
    }
}

TEST_F(AuthTest, SignatureVersion4RequestsCarryTheSignedHeadersOnTheWire) {
    FakeHttpServer server;
    AuthConnection connection;
    connection.auth_kind = AuthKind::aws_v4;
    connection.set_s3_credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "");
    HTTPConnectionRequest request(server.url("/bucket/key"));
    request.headers["x-amz-bucket-region"] = "eu-west-1";
    connection._perform(request, 1, 0);
    const RecordedRequest sent = last_request(server);
    EXPECT_EQ(sent.header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/eu-west-1/s3/"
                                                 "aws4_request, SignedHeaders=accept;host;x-amz-bucket-region;"
                                                 "x-amz-content-sha256;x-amz-date, Signature=",
                                                 0),
              0u)
        << sent.header("Authorization");
    EXPECT_EQ(sent.header("x-amz-bucket-region"), "eu-west-1");
    EXPECT_EQ(sent.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(sent.header("Accept"), "*/*");
}

TEST_F(AuthTest, SignatureVersion4ForKmsHashesTheEmptyObjectAndSendsNoAccept) {
    FakeHttpServer server;
    AuthConnection connection;
    connection.auth_kind = AuthKind::aws_v4;
    connection.set_s3_credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "");
    connection.set_option("region", "us-west-2");
    HTTPConnectionRequest request("https://kms.eu-central-1.amazonaws.com/");
    request.method = "POST";
    request.body = "{}";
    request.headers["x-amz-bucket-region"] = "eu-central-1";
    request.headers["X-Amz-Target"] = "TrentService.ListKeys";
    request.headers["Accept"] = "application/json";
    connection.authorize_request(request);
    EXPECT_EQ(request.headers["x-amz-content-sha256"],
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_EQ(request.headers.count("x-amz-bucket-region"), 0u);
    EXPECT_EQ(request.headers.count("host"), 0u);
    EXPECT_EQ(request.headers["Accept"], ""); // a blank header removes libcurl's own
    const std::string authorization = request.headers["Authorization"];
    EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/eu-central-1/kms/aws4_request, "
                                  "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-target, ",
                                  0),
              0u)
        << authorization;
    // The region header chose the region and was removed before signing.
    EXPECT_EQ(authorization, expected_v4(request, "eu-central-1", "kms", false));
}

TEST_F(AuthTest, SignatureVersion2SignsWithDateAndLeavesNoHostOrAccept) {
    AuthConnection connection;
    connection.auth_kind = AuthKind::aws_v2;
    connection.set_s3_credentials("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "");
    HTTPConnectionRequest request("https://storage.example.com/bucket/photos/puppy.jpg");
    request.headers["x-amz-meta-a"] = "b";
    connection.authorize_request(request);
    EXPECT_EQ(request.headers["Date"], "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(request.headers.count("host"), 0u);
    EXPECT_EQ(request.headers.count("Accept"), 0u);
    HTTPConnectionRequest copy = request;
    copy.headers.erase("Authorization");
    EXPECT_EQ(request.headers["Authorization"],
              AWSSIG::calculate_authorization_header_v2(AWSSIG::view(copy), "AKIAIOSFODNN7EXAMPLE",
                                                        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"));
    EXPECT_EQ(request.headers["Authorization"].rfind("AWS AKIAIOSFODNN7EXAMPLE:", 0), 0u);
}

// --- OAuth 2 ----------------------------------------------------------------------------------

namespace {

void oauth_setup(AuthConnection& connection, const FakeOAuthService& service, const FakeOAuthService::Config& c) {
    connection.auth_kind = AuthKind::oauth2;
    connection.token_url = service.token_url();
    connection.client_id = c.client_id;
    connection.client_secret = c.client_secret;
    connection.refresh_token = c.refresh_token;
}

FakeOAuthService::Config awkward_secrets() {
    FakeOAuthService::Config c;
    c.client_id = "client id+1";
    c.client_secret = "s+cr&t%20=x";
    c.refresh_token = "1//r+f&r%25=/x y";
    return c;
}

} // namespace

TEST_F(AuthTest, RefreshGrantSendsEncodedFormAndTakesTheToken) {
    FakeOAuthService service;
    const FakeOAuthService::Config config = awkward_secrets();
    service.configure(config);
    AuthConnection connection;
    oauth_setup(connection, service, config);
    connection.scope = "files.read offline_access";

    connection.ensure_authorization();
    ASSERT_TRUE(connection.is_connected()) << connection.last_authorization_error();
    ASSERT_EQ(service.grants(), 1);
    const auto form = service.forms()[0];
    EXPECT_EQ(form, (std::map<std::string, std::string>{{"client_id", config.client_id},
                                                        {"client_secret", config.client_secret},
                                                        {"refresh_token", config.refresh_token},
                                                        {"scope", "files.read offline_access"},
                                                        {"grant_type", "refresh_token"}}));
    const RecordedRequest sent = service.server.requests()[0];
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.body.find('+'), std::string::npos); // every "+" travels encoded
    EXPECT_FALSE(sent.has_header("Authorization"));

    const std::string token = connection.get_access_token();
    EXPECT_TRUE(service.issued(token));
    EXPECT_EQ(connection.access_token_expiry, kStart + 3600 - 120);
    EXPECT_TRUE(was_sent("drive-auth:KESTRUNE_UPDATE_ACCESS_TOKEN:" + token));
    EXPECT_EQ(connection.refresh_token, config.refresh_token); // no rotation: kept
    EXPECT_EQ(connection.calls.size(), 3u);                   // first login: the root is resolved

    // The token opens the resource; before its expiry no new grant is made.
    EXPECT_EQ(connection._perform(HTTPConnectionRequest(service.resource_url()), 1, 0).status, 200);
    EXPECT_EQ(service.grants(), 1);
    // At the expiry the token is refreshed.
    clock_.advance(std::chrono::seconds(3600 - 120));
    EXPECT_EQ(connection._perform(HTTPConnectionRequest(service.resource_url()), 1, 0).status, 200);
    EXPECT_EQ(service.grants(), 2);
    EXPECT_NE(connection.get_access_token(), token);
}

TEST_F(AuthTest, ExpiresInForms) {
    enum Outcome { kLifetime, kNoLifetime, kFails };
    struct Case {
        const char* name;
        nlohmann::json expires_in;
        Outcome outcome;
        int offset; // expiry - login time, for kLifetime
    };
    for (const Case& c : {Case{"number", 3600, kLifetime, 3480}, Case{"string", "3600", kLifetime, 3480},
                          Case{"fraction", 3600.7, kLifetime, 3480}, Case{"missing", nullptr, kNoLifetime, 0},
                          Case{"other type counts as 0", nlohmann::json::array(), kLifetime, -120},
                          Case{"not a number", "soon", kFails, 0}}) {
        SCOPED_TRACE(c.name);
        FakeOAuthService service;
        FakeOAuthService::Config config;
        config.expires_in = c.expires_in;
        service.configure(config);
        AuthConnection connection;
        oauth_setup(connection, service, config);
        const auto now = static_cast<int32_t>(std::chrono::system_clock::to_time_t(clock_.wall_now()));
        connection.ensure_authorization();
        if (c.outcome == kFails) {
            EXPECT_EQ(service.grants(), 3);
            EXPECT_FALSE(connection.last_authorization_error().empty());
            continue;
        }
        EXPECT_EQ(connection.access_token_expiry, c.outcome == kLifetime ? now + c.offset : 0);
        EXPECT_EQ(service.grants(), 1);
        connection.ensure_authorization();
        // A token without a known lifetime (or a spent one) is refreshed at every login.
        EXPECT_EQ(service.grants(), c.offset > 0 ? 1 : 2);
    }
}

TEST_F(AuthTest, RotatedRefreshTokenIsStoredAndReported) {
    FakeOAuthService service;
    FakeOAuthService::Config config = awkward_secrets();
    config.rotate_refresh_token = true;
    config.expires_in = 120; // expires at once: every login refreshes
    service.configure(config);
    AuthConnection connection;
    oauth_setup(connection, service, config);
    connection.ensure_authorization();
    connection.ensure_authorization(); // must present the rotated token
    EXPECT_EQ(service.grants(), 2);
    EXPECT_TRUE(connection.is_connected());
    EXPECT_EQ(connection.refresh_token, service.last_refresh_token());
    EXPECT_TRUE(was_sent("drive-auth:KESTRUNE_UPDATE_REFRESH_TOKEN:" + service.last_refresh_token()));
}

TEST_F(AuthTest, RefusedRefreshMarksTokensInvalidAndTheNextLoginAsksForTheSecret) {
    FakeOAuthService service;
    FakeOAuthService::Config config;
    service.configure(config);
    AuthConnection connection;
    oauth_setup(connection, service, config);
    connection.refresh_token = "revoked";
    connection.set_option("authorizationCode", "");

    connection.ensure_authorization();
    EXPECT_FALSE(connection.is_connected());
    EXPECT_TRUE(was_sent("drive-auth:KESTRUNE_CONNECT_OAUTHFAILURE"));
    EXPECT_EQ(connection.get_access_token(), "invalid");
    EXPECT_EQ(connection.refresh_token, "invalid");
    EXPECT_TRUE(connection.has_option("authorizationCode"));
    EXPECT_EQ(connection.option("authorizationCode"), "");
    EXPECT_EQ(clock_.slept(), 0ms); // a refusal is not a failure to retry

    // The next login fetches the stored secret again and refreshes with it.
    answer_prompts(config.refresh_token + "\n");
    connection.ensure_authorization();
    EXPECT_TRUE(connection.is_connected());
    EXPECT_TRUE(service.issued(connection.get_access_token()));
    EXPECT_TRUE(was_sent("drive-auth:KESTRUNE_AUTH_PASSWORD:"));
}

TEST_F(AuthTest, ResourceOauthBecomesTheUserName) {
    FakeOAuthService service;
    FakeOAuthService::Config config;
    config.expires_in = 120;
    service.configure(config);
    AuthConnection connection;
    oauth_setup(connection, service, config);
    connection.resource = "oauth";
    connection.set_option("username", "https://tenant.example/");
    connection.ensure_authorization();
    connection.set_option("username", "changed");
    connection.ensure_authorization();
    ASSERT_EQ(service.grants(), 2);
    for (const auto& form : service.forms()) EXPECT_EQ(form.at("resource"), "https://tenant.example/");
    EXPECT_EQ(connection.resource, "https://tenant.example/");
}

TEST_F(AuthTest, AuthorizationCodeGrantTakesTheTokensAndDropsTheCode) {
    FakeOAuthService service;
    FakeOAuthService::Config config;
    config.code = "4/0A&b+c%d";
    config.redirect_uri = "http://127.0.0.1:28080/oauth";
    service.configure(config);
    AuthConnection connection;
    oauth_setup(connection, service, config);
    connection.refresh_token.clear();
    connection.set_option("authorizationCode", config.code);

    connection.ensure_authorization();
    ASSERT_EQ(service.grants(), 1);
    EXPECT_EQ(service.forms()[0], (std::map<std::string, std::string>{{"client_id", "client"},
                                                                      {"client_secret", "secret"},
                                                                      {"redirect_uri", config.redirect_uri},
                                                                      {"grant_type", "authorization_code"},
                                                                      {"code", config.code}}));
    EXPECT_TRUE(connection.is_connected());
    EXPECT_TRUE(service.issued(connection.get_access_token()));
    EXPECT_EQ(connection.refresh_token, service.last_refresh_token());
    EXPECT_EQ(connection.option("authorizationCode"), "");
}

TEST_F(AuthTest, DropboxCodeExchangeUsesTheExchangeEndpoint) {
    FakeOAuthService service;
    FakeOAuthService::Config config;
    config.client_secret = "";
    config.redirect_uri = "http://127.0.0.1:28080/oauth";
    service.configure(config);
    AuthConnection connection;
    connection.set_option("type", "dropbox");
    connection.set_option("authorizationCode", config.code);
    connection.client_id = config.client_id;
    connection.code_exchange_url = service.token_url();
    const std::string reply = connection.get_refresh_token("");
    EXPECT_NE(reply.find("access_token"), std::string::npos) << reply;
    EXPECT_EQ(connection.token_url, service.token_url());
    EXPECT_EQ(service.forms()[0].count("client_secret"), 0u);
}

TEST_F(AuthTest, StoredAccessTokenWithoutRefresh) {
    FakeOAuthService service;
    {
        AuthConnection connection;
        connection.auth_kind = AuthKind::oauth2;
        answer_prompts("static-token\n");
        connection.ensure_authorization();
        EXPECT_TRUE(connection.is_connected());
        EXPECT_EQ(connection.get_access_token(), "static-token");
        EXPECT_TRUE(was_sent("drive-auth:KESTRUNE_UPDATE_ACCESS_TOKEN:static-token"));
        connection.ensure_authorization(); // needs no refresh: no second prompt
        EXPECT_EQ(connection.get_access_token(), "static-token");
    }
    {
        AuthConnection connection;
        connection.auth_kind = AuthKind::oauth2;
        answer_prompts("");
        connection.ensure_authorization();
        EXPECT_FALSE(connection.is_connected());
        EXPECT_EQ(connection.get_access_token(), "invalid");
        EXPECT_TRUE(was_sent("drive-auth:KESTRUNE_UPDATE_ACCESS_TOKEN:invalid"));
        EXPECT_TRUE(was_sent("drive-auth:KESTRUNE_CONNECT_OAUTHFAILURE"));
    }
    EXPECT_EQ(service.grants(), 0);
}

TEST_F(AuthTest, FailedLoginStepsAreRetriedAfterOneAndTwoSeconds) {
    struct Case {
        int garbage;
        bool connected;
        std::chrono::milliseconds slept; // retry pauses, plus 2 s before the root calls on success
    };
    for (const Case c : {Case{0, true, 2000ms}, Case{1, true, 1000ms + 2000ms}, Case{2, true, 3000ms + 2000ms},
                         Case{3, false, 3000ms}}) {
        SCOPED_TRACE(c.garbage);
        FakeOAuthService service;
        FakeOAuthService::Config config;
        config.garbage_replies = c.garbage;
        service.configure(config);
        AuthConnection connection;
        oauth_setup(connection, service, config);
        const auto before = clock_.slept();
        connection.ensure_authorization();
        EXPECT_EQ(clock_.slept() - before, c.slept);
        EXPECT_EQ(connection.is_connected() != 0, c.connected);
        EXPECT_EQ(service.grants(), std::min(c.garbage + 1, 3));
        EXPECT_EQ(connection.last_authorization_error().empty(), c.connected);
    }
}

TEST_F(AuthTest, EmptyTokenReplyEndsTheLoginWithoutRetry) {
    AuthConnection connection;
    connection.auth_kind = AuthKind::oauth2;
    connection.token_url = "http://127.0.0.1:1/token"; // nothing listens: no reply
    connection.refresh_token = "r";
    connection.ensure_authorization();
    EXPECT_FALSE(connection.is_connected());
    EXPECT_EQ(clock_.slept(), 0ms);
    EXPECT_TRUE(connection.last_authorization_error().empty());
}

// --- Keystone and Rackspace -----------------------------------------------------------------------

TEST_F(AuthTest, KeystoneLoginTakesTokenAndRegionEndpoint) {
    FakeKeystone keystone;
    FakeKeystone::Config config;
    config.endpoints = {{"RegionOne", "/v1/AUTH_one"}, {"RegionTwo", "/v1/AUTH_two"}, {"RegionTwo", "/v1/AUTH_last"}};
    keystone.configure(config);
    AuthConnection connection;
    connection.auth_kind = AuthKind::swift_v2;
    connection.swift_auth_url = keystone.auth_url();
    connection.swift_username = config.username;
    connection.swift_password = config.password;
    connection.swift_tenant = config.tenant;
    connection.swift_region = "RegionTwo";
    connection.ensure_authorization();
    ASSERT_TRUE(connection.is_connected()) << connection.last_authorization_error();
    EXPECT_EQ(connection.get_swift_token(), "ks-token-1");
    EXPECT_EQ(connection.get_swift_storage_url(), keystone.server.url("/v1/AUTH_last")); // the last match wins
    const HTTPConnectionResponse listing =
        connection._perform(HTTPConnectionRequest(connection.get_swift_storage_url() + "/c"), 1, 0);
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(keystone.logins(), 1);
}

TEST_F(AuthTest, KeystoneWithoutMatchingRegionKeepsTheTokenUnconnected) {
    FakeKeystone keystone;
    AuthConnection connection;
    connection.auth_kind = AuthKind::swift_v2;
    connection.swift_auth_url = keystone.auth_url();
    connection.swift_username = "swiftuser";
    connection.swift_password = "swiftpass";
    connection.swift_tenant = "tenant";
    connection.swift_region = "Nowhere";
    connection.ensure_authorization();
    connection.ensure_authorization();
    EXPECT_FALSE(connection.is_connected());
    EXPECT_EQ(connection.get_swift_token(), "ks-token-1");
    EXPECT_EQ(keystone.logins(), 1);
}

TEST_F(AuthTest, KeystoneRefusalAndEmptyReplies) {
    FakeKeystone keystone;
    {
        // Wrong password: a JSON refusal leaves the connection unconnected, no retry.
        AuthConnection connection;
        connection.auth_kind = AuthKind::swift_v2;
        connection.swift_auth_url = keystone.auth_url();
        connection.swift_username = "swiftuser";
        connection.swift_password = "wrong";
        connection.swift_tenant = "tenant";
        connection.swift_region = "RegionOne";
        connection.ensure_authorization();
        EXPECT_FALSE(connection.is_connected());
        EXPECT_EQ(keystone.logins(), 1);
        EXPECT_EQ(clock_.slept(), 0ms);
    }
    {
        // An empty body is a failure of the step: retried after 1 s.
        FakeKeystone::Config config;
        config.garbage_replies = 1;
        keystone.configure(config);
        AuthConnection connection;
        connection.auth_kind = AuthKind::swift_v2;
        connection.swift_auth_url = keystone.auth_url();
        connection.swift_username = config.username;
        connection.swift_password = config.password;
        connection.swift_tenant = config.tenant;
        connection.swift_region = "RegionOne";
        connection.ensure_authorization();
        EXPECT_TRUE(connection.is_connected());
        EXPECT_EQ(keystone.logins(), 3);
        EXPECT_EQ(clock_.slept(), 1000ms + 2000ms);
    }
}

TEST_F(AuthTest, RackspaceIdentitySendsTheApiKeyForm) {
    FakeKeystone keystone;
    FakeKeystone::Config config;
    config.api_key_form = true;
    config.password = "0123456789abcdef";
    keystone.configure(config);
    AuthConnection connection;
    connection.set_connect_to({"identity.api.rackspacecloud.com:80:127.0.0.1:" + std::to_string(keystone.server.port())});
    connection.auth_kind = AuthKind::swift_v2;
    connection.swift_auth_url = "http://identity.api.rackspacecloud.com/v2.0/tokens";
    connection.swift_username = config.username;
    connection.swift_password = config.password;
    connection.swift_tenant = "ignored";
    connection.swift_region = "RegionOne";
    connection.ensure_authorization();
    EXPECT_TRUE(connection.is_connected());
    const nlohmann::json body = nlohmann::json::parse(keystone.server.requests()[0].body);
    EXPECT_EQ(body, nlohmann::json::parse(R"({"auth":{"RAX-KSKEY:apiKeyCredentials":{"username":"swiftuser","apiKey":"0123456789abcdef"}}})"));
}

TEST_F(AuthTest, ExpiredKeystoneTokenIsRenewedOnceAndTheRequestRepeated) {
    FakeKeystone keystone;
    AuthConnection connection;
    connection.auth_kind = AuthKind::swift_v2;
    connection.swift_auth_url = keystone.auth_url();
    connection.swift_username = "swiftuser";
    connection.swift_password = "swiftpass";
    connection.swift_tenant = "tenant";
    connection.swift_region = "RegionOne";
    connection.ensure_authorization();
    const std::string container = connection.get_swift_storage_url() + "/c";
    ASSERT_EQ(connection._perform(HTTPConnectionRequest(container), 1, 0).status, 200);

    keystone.expire_tokens();
    const HTTPConnectionResponse renewed = connection._perform(HTTPConnectionRequest(container), 1, 0);
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(keystone.logins(), 2);
    EXPECT_EQ(connection.get_swift_token(), "ks-token-2");

    // A store that keeps refusing: one renewal, then the refusal is the answer.
    keystone.server.script("GET", "/v1/AUTH_one/d", FakeReply::with_status(401, "no"), -1);
    const HTTPConnectionResponse refused =
        connection._perform(HTTPConnectionRequest(connection.get_swift_storage_url() + "/d"), 1, 0);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(keystone.logins(), 3);
    // Other failures do not renew.
    keystone.server.script("GET", "/v1/AUTH_one/e", FakeReply::with_status(403, "no"), -1);
    EXPECT_EQ(connection._perform(HTTPConnectionRequest(connection.get_swift_storage_url() + "/e"), 1, 0).status, 403);
    EXPECT_EQ(keystone.logins(), 3);
}

// --- hubiC ---------------------------------------------------------------------------------------------

TEST_F(AuthTest, HubicLoginsThroughOAuthThenFetchesSwiftCredentials) {
    FakeOAuthService service;
    FakeOAuthService::Config config;
    service.configure(config);
    {
        AuthConnection connection;
        oauth_setup(connection, service, config);
        connection.auth_kind = AuthKind::hubic;
        connection.hubic_api_url = service.server.url();
        connection.ensure_authorization();
        EXPECT_TRUE(connection.is_connected());
        EXPECT_EQ(connection.auth_kind.load(), AuthKind::hubic);
        EXPECT_EQ(connection.get_swift_token(), "hubic-swift-token");
        EXPECT_EQ(connection.get_swift_storage_url(), "https://storage.example/v1/AUTH_hubic");
        const RecordedRequest credentials = last_request(service.server);
        EXPECT_EQ(credentials.path, "/1.0/account/credentials");
        EXPECT_EQ(credentials.header("Authorization"), "Bearer " + connection.get_access_token());
    }
    {
        // The refresh is refused: the credentials call fails and the kind stays OAuth.
        AuthConnection connection;
        oauth_setup(connection, service, config);
        connection.refresh_token = "revoked";
        connection.auth_kind = AuthKind::hubic;
        connection.hubic_api_url = service.server.url();
        connection.ensure_authorization();
        EXPECT_EQ(connection.auth_kind.load(), AuthKind::oauth2);
        EXPECT_TRUE(connection.get_swift_token().empty());
        EXPECT_EQ(last_request(service.server).header("Authorization"), "Bearer invalid");
    }
}

// --- B2 ----------------------------------------------------------------------------------------------------

TEST_F(AuthTest, B2AuthorizeUsesBasicAuthAndKeepsTheReply) {
    struct Case {
        const char* name;
        std::string port_option;
        std::string username;
        bool connected;
    };
    const std::string key_id = "0012345abcdef";
    for (const Case& c : {Case{"key id field", "", key_id, true}, Case{"port replaces key id", key_id, "wrong", true},
                          Case{"short port ignored", "443", key_id, true},
                          Case{"short port, wrong id", "44312", "wrong", false}}) {
        SCOPED_TRACE(c.name);
        FakeB2 b2;
        b2.set_key(key_id, "K001+secret/key=");
        AuthConnection connection;
        connection.auth_kind = AuthKind::b2;
        connection.b2_api_url = b2.api_root();
        connection.http_username = c.username;
        connection.http_password = "K001+secret/key=";
        if (!c.port_option.empty()) connection.set_option("port", c.port_option);
        const auto before = clock_.slept();
        connection.ensure_authorization();
        EXPECT_EQ(connection.auth_kind.load(), AuthKind::b2);
        EXPECT_EQ(connection.is_connected() != 0, c.connected);
        EXPECT_EQ(b2.logins(), 1);
        const RecordedRequest sent = b2.server.requests()[0];
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.path, "/b2api/v2/b2_authorize_account");
        if (!c.connected) {
            EXPECT_TRUE(connection.get_b2_authorization().is_null());
            EXPECT_EQ(clock_.slept() - before, 0ms);
            continue;
        }
        const nlohmann::json reply = connection.get_b2_authorization();
        EXPECT_EQ(reply["authorizationToken"], "4_b2token1");
        EXPECT_EQ(reply["apiUrl"], b2.api_root());
        EXPECT_EQ(reply["downloadUrl"], b2.server.url("/dl"));
        EXPECT_EQ(reply["accountId"], "acct123");
        // Requests now carry the account token.
        HTTPConnectionRequest list(b2.list_buckets_url());
        list.json = {{"accountId", "acct123"}};
        EXPECT_EQ(connection._perform(list, 1, 0).status, 200);
        EXPECT_EQ(last_request(b2.server).header("Authorization"), "4_b2token1");
        EXPECT_EQ(b2.logins(), 1);
    }
}

TEST_F(AuthTest, ExpiredB2TokenIsRenewedOnceAndTheRequestRepeated) {
    FakeB2 b2;
    AuthConnection connection;
    connection.auth_kind = AuthKind::b2;
    connection.b2_api_url = b2.api_root();
    connection.http_username = "0012345abcdef";
    connection.http_password = "K001+secret/key=";
    connection.ensure_authorization();
    ASSERT_TRUE(connection.is_connected());
    b2.expire_tokens();
    HTTPConnectionRequest list(b2.list_buckets_url());
    list.json = {{"accountId", "acct123"}};
    const HTTPConnectionResponse response = connection._perform(list, 1, 0);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(b2.logins(), 2);
    EXPECT_EQ(last_request(b2.server).header("Authorization"), "4_b2token2");
    EXPECT_EQ(connection.auth_kind.load(), AuthKind::b2);

    // A refusal that is not about the token does not log in again.
    b2.server.script("POST", "/b2api/v2/b2_list_buckets",
                     FakeReply::with_status(401, R"({"status":401,"code":"unauthorized","message":""})"), -1);
    EXPECT_EQ(connection._perform(list, 1, 0).status, 401);
    EXPECT_EQ(b2.logins(), 2);
}

// --- concurrency ---------------------------------------------------------------------------------------------

TEST_F(AuthTest, ConcurrentRefreshesNeverSendATornToken) {
    FakeOAuthService service;
    FakeOAuthService::Config config = awkward_secrets();
    config.expires_in = 120; // every login refreshes while other threads send
    config.rotate_refresh_token = true;
    service.configure(config);
    AuthConnection connection;
    oauth_setup(connection, service, config);
    connection.ensure_authorization();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Half the threads log in first (and so refresh), half only read the token.
                const HTTPConnectionResponse r =
                    connection._perform(HTTPConnectionRequest(service.resource_url()), t % 2, 0);
                if (r.status != 200) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(service.grants(), 10);
    for (const RecordedRequest& r : service.server.requests()) {
        if (r.path != "/resource") continue;
        const std::string authorization = r.header("Authorization");
        ASSERT_EQ(authorization.rfind("Bearer ", 0), 0u);
        EXPECT_TRUE(service.issued(authorization.substr(7))) << authorization;
    }
}

TEST_F(AuthTest, ConcurrentRefusalsRenewTheB2TokenOnce) {
    FakeB2 b2;
    AuthConnection connection;
    connection.auth_kind = AuthKind::b2;
    connection.b2_api_url = b2.api_root();
    connection.http_username = "0012345abcdef";
    connection.http_password = "K001+secret/key=";
    connection.ensure_authorization();
    ASSERT_TRUE(connection.is_connected());
    b2.expire_tokens();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            HTTPConnectionRequest list(b2.list_buckets_url());
            list.json = {{"accountId", "acct123"}};
            if (connection._perform(list, 1, 0).status != 200) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Requests refused with the old token share one new login.
    EXPECT_EQ(b2.logins(), 2);
}

// --- log hygiene -----------------------------------------------------------------------------------------------

namespace {

std::mutex log_mutex;
std::vector<std::string> log_lines;

class CaptureLog : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        std::lock_guard<std::mutex> lock(log_mutex);
        log_lines.push_back(data->logMessage()->message());
    }
};

} // namespace

TEST_F(AuthTest, NoSecretReachesTheLog) {
    el::Helpers::installLogDispatchCallback<CaptureLog>("auth-capture");
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        log_lines.clear();
    }
    FakeOAuthService service;
    FakeOAuthService::Config config = awkward_secrets();
    config.garbage_replies = 1;
    config.rotate_refresh_token = true;
    service.configure(config);
    AuthConnection oauth;
    oauth_setup(oauth, service, config);
    oauth.ensure_authorization();
    oauth._perform(HTTPConnectionRequest(service.resource_url()), 1, 0);

    FakeB2 b2;
    AuthConnection b2c;
    b2c.auth_kind = AuthKind::b2;
    b2c.b2_api_url = b2.api_root();
    b2c.http_username = "0012345abcdef";
    b2c.http_password = "K001+secret/key=";
    b2c.ensure_authorization();
    b2.expire_tokens();
    b2c._perform(HTTPConnectionRequest(b2.list_buckets_url()), 1, 0);

    FakeKeystone keystone;
    AuthConnection swift;
    swift.auth_kind = AuthKind::swift_v2;
    swift.swift_auth_url = keystone.auth_url();
    swift.swift_username = "swiftuser";
    swift.swift_password = "swiftpass";
    swift.swift_tenant = "tenant";
    swift.swift_region = "RegionOne";
    swift.ensure_authorization();

    AuthConnection s3;
    s3.auth_kind = AuthKind::aws_v4;
    s3.set_s3_credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "SESSIONTOKEN");
    HTTPConnectionRequest kms(service.server.url("/kms"));
    s3._perform(kms, 1, 0);
    el::Helpers::uninstallLogDispatchCallback<CaptureLog>("auth-capture");

    ASSERT_TRUE(oauth.is_connected());
    const std::vector<std::string> secrets = {config.client_secret,  config.refresh_token,
                                              oauth.get_access_token(), service.last_refresh_token(),
                                              "K001+secret",         "4_b2token",
                                              "swiftpass",           "ks-token",
                                              "wJalrXUtnFEMI",       "SESSIONTOKEN"};
    std::lock_guard<std::mutex> lock(log_mutex);
    EXPECT_FALSE(log_lines.empty());
    for (const std::string& line : log_lines) {
        for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}
