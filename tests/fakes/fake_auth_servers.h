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

// The sign-in side of the OAuth providers an application signs its users in
// with (Google, Dropbox, Microsoft account, Azure AD, Box), on one TLS
// server reached on the real host names: each provider's authorize
// endpoint checks the client id, the loopback redirect and the state and
// shows a consent page; Allow redirects with a one-time code bound to the
// client, the redirect and the PKCE challenge; the token endpoint takes the
// provider's form (verifier included where a challenge was given) and
// answers the provider's content type; the profile endpoints answer the
// account for its access token; Graph lists sites in pages linked by
// "@odata.nextLink", after a refresh grant at the common token endpoint.
class FakeOAuthProviders {
public:
    struct Client {
        std::string id, secret;  // secret "": a public client
    };
    struct Site {
        std::string id, name, displayName, webUrl;
    };
    FakeOAuthProviders();
    // Registrations by kind name ("gdrive", "dropbox", "onedrive",
    // "onedrivebusiness", "sharepoint", "box").
    std::map<std::string, Client> clients() const;
    // The account every provider reports.
    std::string email = "ann@example.com";
    std::string siteUrl = "https://contoso.sharepoint.com/";
    std::vector<Site> sites;  // Graph's site search
    std::size_t sitesPerPage = 100;
    // The user consented before: the authorize endpoint redirects with a
    // code at once, without a consent page.
    bool consentAtOnce = false;
    // The authorize endpoints refuse a request without an S256 challenge (a
    // code that only its own sign-in can redeem).
    bool requirePKCE = true;
    // Grants a refresh of the SharePoint token (the site picker's refresh).
    std::string sharepointRefreshToken() const;

    // What a browser does with an authorisation address: GET it, then, on
    // the consent page (if one is shown), Allow (true) or Deny. Answers the redirect's
    // Location ("" when the provider answered anything else, then `page`
    // holds its status and body).
    std::string consent(const std::string& authorizeURL, bool allow, std::string* page = nullptr);
    // The connect-to entries and CA file a client needs to reach it.
    std::vector<std::string> connect_to() const;
    const std::string& ca_file() const { return tls_.ca_file(); }

    int codesIssued() const;
    int tokensIssued() const;
    std::vector<std::string> refused() const;  // why each refused request was refused

private:
    bool handle(const RecordedRequest& request, FakeReply& reply);
    std::string kindOfClient(const std::string& id) const;
    struct Pending {
        std::string kind, clientId, redirect, state, challenge;
    };
    struct Code {
        std::string kind, clientId, redirect, challenge;
    };
    const TestCertificateAuthority& tls_;
    mutable std::mutex mutex_;
    std::map<std::string, Pending> pending_;       // consent pages shown, by request id
    std::map<std::string, Code> codes_;            // unused codes
    std::map<std::string, std::string> access_;    // access token -> kind
    std::map<std::string, std::string> refresh_;   // refresh token -> kind
    std::vector<std::string> refused_;
    int counter_ = 0, codesIssued_ = 0, tokensIssued_ = 0;

public:
    FakeHttpServer server;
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
