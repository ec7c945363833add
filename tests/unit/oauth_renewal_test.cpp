// OAuth renewal in the transport: a token refused before its local expiry is
// refreshed once and the request repeated (an upload from where it started),
// concurrent refusals share one refresh, rotated refresh tokens are kept, and
// a connection without a token endpoint does not loop. The service runs in
// TLS mode on a real host name, reached through the connect-to and CA-file
// seams; the engine child's seam file is parsed and applied here too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "connections/cache_fd.h"
#include "connections/http_test_seam.h"
#include "connections/http_upload_handle.h"
#include "core/logging.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/fake_tls.h"
#include "platform/clock/clock.h"

using orbisk_test::FakeOAuthService;
using orbisk_test::FakeReply;
using orbisk_test::TestCertificateAuthority;

namespace {

constexpr const char* kHost = "oauth2.googleapis.com";

class OAuthRenewalTest : public ::testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        config.token_path = "/oauth2/v4/token";
        config.expires_in = 3600;
        service.configure(config);
        connection.auth_kind = AuthKind::oauth2;
        connection.token_url = std::string("https://") + kHost + config.token_path;
        connection.client_id = config.client_id;
        connection.client_secret = config.client_secret;
        connection.refresh_token = config.refresh_token;
        connection.set_connect_to({service.server.connect_to(kHost)});
        connection.set_ca_file(TestCertificateAuthority::shared().ca_file());
    }
    void TearDown() override { orbisk_test::release_idle_curl_handles(); }

    HTTPConnectionResponse get_resource() {
        return connection._perform(HTTPConnectionRequest(std::string("https://") + kHost + "/resource"), 1, 0);
    }

    orbisk::VirtualClock clock_;
    orbisk::ScopedClock scoped_{clock_};
    FakeOAuthService service{TestCertificateAuthority::shared()};
    FakeOAuthService::Config config;
    orbisk_test::PlainHTTPConnection connection{""};
};

TEST_F(OAuthRenewalTest, RefusedTokenIsRefreshedOnceAndTheRequestRepeated) {
    ASSERT_EQ(get_resource().status, 200);
    ASSERT_EQ(service.grants(), 1);

    // Revoked long before its local expiry: one refresh, one repeat.
    service.revoke_access_tokens();
    const HTTPConnectionResponse renewed = get_resource();
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(service.grants(), 2);
    EXPECT_EQ(service.forms().back().at("grant_type"), "refresh_token");

    // A refresh that is refused too ends in the 401, without a loop.
    service.revoke_access_tokens();
    config.refresh_token = "another";
    service.configure(config);
    EXPECT_EQ(get_resource().status, 401);
    EXPECT_EQ(service.grants(), 3);
}

TEST_F(OAuthRenewalTest, ConcurrentRefusalsShareOneRefresh) {
    ASSERT_EQ(get_resource().status, 200);
    service.revoke_access_tokens();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            if (get_resource().status == 200) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(service.grants(), 2);
}

TEST_F(OAuthRenewalTest, RotatedRefreshTokenIsUsedForTheNextRefresh) {
    config.rotate_refresh_token = true;
    service.configure(config);
    ASSERT_EQ(get_resource().status, 200);
    const std::string rotated = service.last_refresh_token();
    ASSERT_FALSE(rotated.empty());
    EXPECT_EQ(connection.refresh_token, rotated);
    service.revoke_access_tokens();
    EXPECT_EQ(get_resource().status, 200);
    EXPECT_EQ(service.forms().back().at("refresh_token"), rotated);
}

TEST_F(OAuthRenewalTest, RefusedUploadIsSentAgainFromWhereItStarted) {
    ASSERT_EQ(get_resource().status, 200);
    orbisk_test::TempDir dir;
    const std::string bytes = orbisk_test::pattern_bytes(300'000);
    orbisk_test::LocalFile file(dir, "chunk", bytes);
    file.fd()->set_upload_position(100'000); // the chunk starts here

    // The first send is refused as a revoked token is; the repeat is stored.
    service.server.script("PUT", "/upload", FakeReply::with_status(401, "{\"error\":\"invalid_token\"}"));
    service.revoke_access_tokens();
    HTTPUploadHandle handle("/chunk", nullptr);
    handle.cache_fd = file.fd();
    handle.byte_limit = 150'000;
    handle.preamble = "head|";
    HTTPConnectionRequest request(std::string("https://") + kHost + "/upload");
    request.method = "PUT";
    request.upload = &handle;
    request.content_type = "application/octet-stream";
    request.content_length = 5 + 150'000;
    const HTTPConnectionResponse response = connection._perform(request, 1, 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(service.grants(), 2);
    EXPECT_EQ(service.server.object("/upload"), "head|" + bytes.substr(100'000, 150'000));
}

TEST_F(OAuthRenewalTest, WithoutATokenEndpointARefusalIsReturned) {
    ASSERT_EQ(get_resource().status, 200);
    // The stored token is the access token itself: nothing can renew it.
    connection.token_url.clear();
    service.revoke_access_tokens();
    service.server.clear_requests();
    const HTTPConnectionResponse response = get_resource();
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(service.grants(), 1);
    EXPECT_EQ(service.server.request_count(), 1u);
}

TEST_F(OAuthRenewalTest, MicrosoftGrantsCarryTheirScopeOrResource) {
    struct Case {
        std::string scope;
        std::string resource;
        bool refused_without;
    };
    for (const Case& c : {Case{"offline_access Files.ReadWrite.All", "", true},
                          Case{"", "https://contoso-my.sharepoint.com/", true}}) {
        SCOPED_TRACE(c.scope + c.resource);
        FakeOAuthService::Config ms = config;
        ms.token_path = "/common/oauth2/v2.0/token";
        ms.required_scope = c.scope;
        ms.required_resource = c.resource;
        service.configure(ms);
        connection.token_url = "https://login.microsoftonline.com" + ms.token_path;
        connection.set_connect_to({service.server.connect_to("login.microsoftonline.com"),
                                   service.server.connect_to(kHost)});
        connection.scope.clear();
        connection.resource.clear();
        connection.access_token.clear();
        connection.ensure_authorization();
        EXPECT_TRUE(connection.get_access_token().empty() || connection.get_access_token() == "invalid");
        connection.scope = c.scope;
        connection.resource = c.resource;
        connection.access_token.clear();
        connection.refresh_token = ms.refresh_token;
        connection.ensure_authorization();
        EXPECT_TRUE(service.issued(connection.get_access_token()));
    }
}

TEST(TransportTestSeam, SeamFilesParseOrAreRefused) {
    struct Case {
        std::string text;
        bool ok;
        size_t mappings;
        std::string ca;
    };
    const Case cases[] = {
        {"", true, 0, ""},
        {"# comment\n\nconnect-to a.example:443:127.0.0.1:9\nconnect-to b:443:127.0.0.1:9\r\nca-file /x/ca.pem\n",
         true, 2, "/x/ca.pem"},
        {"connect-to\n", false, 0, ""},
        {"proxy http://evil\n", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TransportTestSeam seam;
        std::string error;
        EXPECT_EQ(parse_transport_test_seam(c.text, seam, error), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(seam.connect_to.size(), c.mappings);
        EXPECT_EQ(seam.ca_file, c.ca);
        TransportTestSeam again;
        ASSERT_TRUE(parse_transport_test_seam(format_transport_test_seam(seam), again, error));
        EXPECT_EQ(again.connect_to, seam.connect_to);
    }
}

TEST(TransportTestSeam, TheEnvironmentNamesTheFileTheConnectionTakes) {
    kvlog::configure_logging();
    orbisk_test::TempDir dir;
    const std::string file = dir.str() + "/seam";
    std::ofstream(file) << format_transport_test_seam({{"api.dropboxapi.com:443:127.0.0.1:1"}, "/tmp/ca.pem"});
    orbisk_test::PlainHTTPConnection plain("");
    unsetenv(kTransportTestSeamVariable);
    apply_transport_test_seam(plain);
    EXPECT_TRUE(plain.connect_to().empty());
    setenv(kTransportTestSeamVariable, file.c_str(), 1);
    apply_transport_test_seam(plain);
    unsetenv(kTransportTestSeamVariable);
    EXPECT_EQ(plain.connect_to(), std::vector<std::string>{"api.dropboxapi.com:443:127.0.0.1:1"});
}

} // namespace
