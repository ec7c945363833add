// Fakes of the login services, each on its own FakeHttpServer: an OAuth 2
// token endpoint (refresh and authorization-code grants, with a bearer-checked
// resource and the hubiC credentials resource), a Keystone v2 identity
// service (password and Rackspace API-key forms, with a token-checked
// object store), and B2's account authorisation (HTTP Basic, with a
// token-checked API call). They check what the real services check: form
// fields and their encoding, Basic credentials, JSON bodies, and tokens.
// Tokens they issue can be expired on demand.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.h"
#include "fakes/fake_tls.h"

namespace orbisk_test {

// An application/x-www-form-urlencoded body as a map ("+" is a blank, %XX a byte).
std::map<std::string, std::string> parse_form(const std::string& body);
// A Swift token and the storage URL it is good for, as a real Swift service
// issued them (the fakes below hand them out in place of their own).
struct SwiftCredentials {
    std::string token;
    std::string storage_url;
};
using SwiftCredentialSource = std::function<SwiftCredentials()>;

// "Basic " + Base64 of user ":" password.
std::string basic_authorization(const std::string& user, const std::string& password);

class FakeOAuthService {
public:
    struct Config {
        std::string client_id = "client";
        std::string client_secret = "secret"; // "" = a public client: no secret expected
        std::string refresh_token = "refresh";
        std::string code = "the-code";
        std::string redirect_uri;
        nlohmann::json expires_in = 3600; // null: the reply has no "expires_in"
        bool rotate_refresh_token = false; // each refresh answers a new "refresh_token"
        int garbage_replies = 0;           // this many grants answer a body that is not JSON
        // When set, the hubiC credentials resource answers these (a real
        // Swift's token and storage URL) in place of its fixed ones.
        SwiftCredentialSource swift_credentials;
        // The token endpoint's path ("/token"; Google's "/oauth2/v4/token",
        // Microsoft's "/common/oauth2/v2.0/token", Dropbox's "/oauth2/token").
        std::string token_path = "/token";
        // Microsoft's v2.0 endpoint wants the scope, its v1 endpoint the
        // resource; a refresh grant without the expected one is refused.
        std::string required_scope;
        std::string required_resource;
    };

    FakeOAuthService();
    // TLS mode: reached on the real host names through connect-to.
    explicit FakeOAuthService(const TestCertificateAuthority& tls);
    // Every access token issued so far is refused from now on (revoked),
    // as resource servers answer a revoked token: 401.
    void revoke_access_tokens();
    void configure(Config config);
    std::string token_url() const;
    // GET /resource answers 200 only with "Authorization: Bearer <issued token>".
    std::string resource_url() const { return server.url("/resource"); }

    int grants() const;
    std::vector<std::map<std::string, std::string>> forms() const; // every token request's form
    bool issued(const std::string& access_token) const;
    std::string last_refresh_token() const; // the one the last rotation issued
    // Answers a request as this service does, for a fake that serves the
    // token endpoint on its own host (Google's APIs host); false when the
    // request is not for it.
    bool answer(const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); }

    FakeHttpServer server;

private:
    bool handle(const RecordedRequest& request, FakeReply& reply);
    mutable std::mutex mutex_;
    Config config_;
    int grants_ = 0;
    std::vector<std::map<std::string, std::string>> forms_;
    std::set<std::string> issued_;
    std::string current_refresh_;
};

class FakeKeystone {
public:
    struct Config {
        std::string username = "swiftuser";
        std::string password = "swiftpass"; // the API key in the Rackspace form
        std::string tenant = "tenant";
        bool api_key_form = false;
        // object-store endpoints in catalogue order: region → storage path on this server
        std::vector<std::pair<std::string, std::string>> endpoints = {{"RegionOne", "/v1/AUTH_one"},
                                                                      {"RegionTwo", "/v1/AUTH_two"}};
        int garbage_replies = 0;
        // When set, each login answers a token and storage URL from this
        // source (a real Swift's), named by every object-store endpoint.
        SwiftCredentialSource swift_credentials;
    };

    FakeKeystone();
    void configure(Config config);
    std::string auth_url() const { return server.url("/v2.0/tokens"); }
    int logins() const;
    // Every token issued so far is refused from now on.
    void expire_tokens();
    // Storage requests (under /v1/) answer 401 unless they carry a live token.
    int refused() const;

    FakeHttpServer server;

private:
    bool handle(const RecordedRequest& request, FakeReply& reply);
    mutable std::mutex mutex_;
    Config config_;
    int logins_ = 0;
    int refused_ = 0;
    std::set<std::string> live_;
};

class FakeB2 {
public:
    FakeB2();
    void set_key(std::string key_id, std::string key);
    std::string api_root() const { return server.url(); }
    int logins() const;
    void expire_tokens();
    // POST /b2api/v2/b2_list_buckets answers 401 expired_auth_token unless
    // the Authorization header is a live token.
    std::string list_buckets_url() const { return server.url("/b2api/v2/b2_list_buckets"); }

    FakeHttpServer server;

private:
    bool handle(const RecordedRequest& request, FakeReply& reply);
    mutable std::mutex mutex_;
    std::string key_id_ = "0012345abcdef";
    std::string key_ = "K001+secret/key=";
    int logins_ = 0;
    std::set<std::string> live_;
};

} // namespace orbisk_test
