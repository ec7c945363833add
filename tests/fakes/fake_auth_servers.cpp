// The login service fakes: OAuth 2 token endpoint with hubiC credentials,
// Keystone v2, and B2's account authorisation.
#include "fakes/fake_auth_servers.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/digests.h"

namespace orbisk_test {

namespace {

// Gives -1 for a non-hex character, and form_decode tests for that before it combines two digits
// into a byte.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes form encoding in one pass. A percent sign counts as an escape only when two hex digits
// follow; otherwise it is kept as it stands, so "%2B+" gives "+ " and "100%" stays "100%".
std::string form_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits just used; the loop's own ++i then steps past the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Sets the content type after with_status so that the reply is labelled as JSON whatever the
// status.
FakeReply json_reply(int status, const nlohmann::json& body) {
    FakeReply reply = FakeReply::with_status(status, body.dump());
    reply.content_type = "application/json";
    return reply;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

// Splits on "&" and the first "=" before anything is decoded, so encoded separators stay data:
// "a=1%262&b" gives a = "1&2" and b = "". A repeated name keeps its last value. The providers'
// fake also uses it for URL queries.
std::map<std::string, std::string> parse_form(const std::string& body) {
    std::map<std::string, std::string> form;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) {
            form[form_decode(pair)] = "";
        } else {
            form[form_decode(pair.substr(0, equals))] = form_decode(pair.substr(equals + 1));
        }
        // After the last pair, end is body.size(), so start moves past the size and ends the loop.
        // A trailing "&" adds no empty pair, but "&&" in the middle adds an entry with an empty
        // name.
        start = end + 1;
    }
    return form;
}

// The B2 fake compares a login's header with this string as a whole, so scheme, spelling and
// padding must all match exactly.
std::string basic_authorization(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    return "Basic " + encode_base64(reinterpret_cast<const unsigned char*>(pair.data()),
                                    static_cast<unsigned int>(pair.size()));
}

// --- OAuth 2 -------------------------------------------------------------------------

FakeOAuthService::FakeOAuthService() {
    // The handler holds a bare this pointer, so the fake must stay at its address while the server
    // can call it. The mutex member already rules out copying and moving.
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

FakeOAuthService::FakeOAuthService(const TestCertificateAuthority& tls) : server(tls) {
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

// Takes the lock because configure can replace token_path at any time.
std::string FakeOAuthService::token_url() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server.url(config_.token_path);
}

// Refresh tokens stay good, so a client can get a new access token at once. grants_ is not reset,
// so later tokens never repeat a revoked name.
void FakeOAuthService::revoke_access_tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    issued_.clear();
}

// Replaces the whole configuration: a field the caller leaves alone goes back to its default.
// Issued tokens, the grant count and current_refresh_ survive, so once a refresh token has been
// issued here, a new refresh_token in the configuration has no effect.
void FakeOAuthService::configure(Config config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(config);
}

// Counts requests that reached the token endpoint, including those refused or answered with
// garbage, and not just successful grants.
int FakeOAuthService::grants() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return grants_;
}

std::vector<std::map<std::string, std::string>> FakeOAuthService::forms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forms_;
}

bool FakeOAuthService::issued(const std::string& access_token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_.count(access_token) != 0;
}

// Empty until the first rotation or authorization-code grant, since both set it.
std::string FakeOAuthService::last_refresh_token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_refresh_;
}

// Serves the two bearer-checked resources first, then the token endpoint; false means the path
// belongs to neither. The lock is held throughout, including during the swift_credentials call, so
// that callback must not call this fake's locking methods: std::mutex is not recursive.
bool FakeOAuthService::handle(const RecordedRequest& request, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/resource" || request.path == "/1.0/account/credentials") {
        const std::string authorization = request.header("Authorization");
        // The prefix test must come first: substr(7) skips the seven characters of "Bearer " and
        // would throw on a shorter header.
        const bool live = starts_with(authorization, "Bearer ") && issued_.count(authorization.substr(7)) != 0;
        if (!live) {
            reply = json_reply(401, {{"error", "invalid_token"}});
        } else if (request.path == "/resource") {
            reply = FakeReply::with_status(200, "resource");
        } else if (config_.swift_credentials) {
            const SwiftCredentials swift = config_.swift_credentials();
            reply = json_reply(200, {{"token", swift.token},
                                     {"endpoint", swift.storage_url},
                                     {"expires", "2030-01-01T00:00:00+01:00"}});
        } else {
            reply = json_reply(200, {{"token", "hubic-swift-token"},
                                     {"endpoint", "https://storage.example/v1/AUTH_hubic"},
                                     {"expires", "2030-01-01T00:00:00+01:00"}});
        }
        return true;
    }
    // hubiC's token endpoint is the service root's /oauth/token/.
    if (request.path != config_.token_path && request.path != "/oauth/token/") return false;

    // Counted before any check, and the count names the tokens below: after one refused request,
    // the first token granted is "access+2&/%".
    ++grants_;
    const std::map<std::string, std::string> form = parse_form(request.body);
    // Recorded before validation, so a test can also inspect the forms of requests that were
    // refused.
    forms_.push_back(form);
    // An absent field reads as a marker, so that it differs from one sent empty. With redirect_uri
    // left at its default "", a form that omits the field is refused, while "redirect_uri="
    // matches.
    auto field = [&](const char* name) {
        auto found = form.find(name);
        return found == form.end() ? std::string("\x01missing") : found->second;
    };
    // Comes before every check, so even a malformed request uses up one garbage reply. No token is
    // issued.
    if (config_.garbage_replies > 0) {
        --config_.garbage_replies;
        reply = FakeReply::with_status(502, "<html>Bad gateway</html>");
        return true;
    }
    if (request.method != "POST" ||
        !starts_with(request.header("Content-Type"), "application/x-www-form-urlencoded")) {
        reply = json_reply(400, {{"error", "invalid_request"}});
        return true;
    }
    // For a public client the field must be absent altogether; even an empty client_secret is
    // refused.
    const bool secret_ok = config_.client_secret.empty() ? form.count("client_secret") == 0
                                                         : field("client_secret") == config_.client_secret;
    if (field("client_id") != config_.client_id || !secret_ok) {
        reply = json_reply(401, {{"error", "invalid_client"}});
        return true;
    }
    const std::string grant = field("grant_type");
    // Applies to both grant types, and only where the configuration names a scope or resource. An
    // absent field reads as the marker and so fails as well.
    if ((!config_.required_scope.empty() && field("scope") != config_.required_scope) ||
        (!config_.required_resource.empty() && field("resource") != config_.required_resource)) {
        // Microsoft's answer to a grant without the scope or resource it needs.
        reply = json_reply(400, {{"error", "invalid_request"},
                                 {"error_description", "AADSTS90014: The request body must contain scope or resource."}});
        return true;
    }
    bool granted = false;
    if (grant == "refresh_token") {
        // The configured token is accepted until the first one is issued here; from then on only
        // the latest is. With rotation on, each successful refresh therefore retires the token it
        // was made with.
        const std::string expected = current_refresh_.empty() ? config_.refresh_token : current_refresh_;
        granted = field("refresh_token") == expected;
    } else if (grant == "authorization_code") {
        // The code is compared but not used up, so the same code can be redeemed again.
        // FakeOAuthProviders, by contrast, takes each code once.
        granted = field("code") == config_.code && field("redirect_uri") == config_.redirect_uri;
    }
    // An unknown or missing grant_type also ends here, because granted is still false.
    if (!granted) {
        reply = json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
        return true;
    }
    // The "+", "&" and "%" catch a client that fails to encode or decode properly. The refresh
    // token below is stricter still: sent back unescaped, its "+" would decode to a blank and its
    // "&" would end the field.
    const std::string token = "access+" + std::to_string(grants_) + "&/%";
    issued_.insert(token);
    nlohmann::json body = {{"access_token", token}, {"token_type", "Bearer"}};
    // Passed on as whatever JSON value the test configured, so a string such as "3600" reaches the
    // client as a string.
    if (!config_.expires_in.is_null()) body["expires_in"] = config_.expires_in;
    // A code grant answers with a refresh token even when rotation is off, since the client has
    // none yet.
    if (config_.rotate_refresh_token || grant == "authorization_code") {
        current_refresh_ = "refresh-" + std::to_string(grants_) + "+&%";
        body["refresh_token"] = current_refresh_;
    }
    reply = json_reply(200, body);
    return true;
}

// --- Keystone --------------------------------------------------------------------------

FakeKeystone::FakeKeystone() {
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

void FakeKeystone::configure(Config config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(config);
}

// Counts requests to the token path, refused and garbage ones included.
int FakeKeystone::logins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
}

// Counts only storage requests turned away for want of a live token; refused logins are not
// included.
int FakeKeystone::refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

void FakeKeystone::expire_tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.clear();
}

// Plays two services on one server: the object store under /v1/, which needs a token in live_, and
// the identity endpoint, which puts tokens there. The lock is also held while swift_credentials
// runs, so that callback must not call back into this fake's locking methods.
bool FakeKeystone::handle(const RecordedRequest& request, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (starts_with(request.path, "/v1/")) {
        if (live_.count(request.header("X-Auth-Token")) == 0) {
            ++refused_;
            reply = FakeReply::with_status(401, "<html><h1>Unauthorized</h1></html>");
        } else {
            reply = FakeReply::with_status(200, "listing");
        }
        return true;
    }
    if (request.path != "/v2.0/tokens") return false;
    ++logins_;
    if (config_.garbage_replies > 0) {
        --config_.garbage_replies;
        reply = FakeReply::with_status(503, "");
        return true;
    }
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, so it
    // fails the checks below instead of throwing.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    // The order matters: body is const, and reading a missing key of a const JSON object is
    // undefined, so contains must be tested before body["auth"].
    bool ok = request.method == "POST" && starts_with(request.header("Content-Type"), "application/json") &&
              body.is_object() && body.contains("auth") && body["auth"].is_object();
    if (ok) {
        const nlohmann::json& auth = body["auth"];
        if (config_.api_key_form) {
            // The size test refuses a request that mixes in fields of the other form. The
            // comparison takes in the whole object: key order is irrelevant, but an extra, missing
            // or misspelt key fails the login.
            ok = auth.size() == 1 && auth.contains("RAX-KSKEY:apiKeyCredentials") &&
                 auth["RAX-KSKEY:apiKeyCredentials"] ==
                     nlohmann::json({{"username", config_.username}, {"apiKey", config_.password}});
        } else {
            // Here "auth" must hold exactly the credentials and the tenant name, so a login
            // without the tenant is refused.
            ok = auth.size() == 2 && auth.contains("passwordCredentials") && auth.contains("tenantName") &&
                 auth["tenantName"] == config_.tenant &&
                 auth["passwordCredentials"] ==
                     nlohmann::json({{"username", config_.username}, {"password", config_.password}});
        }
    }
    if (!ok) {
        reply = json_reply(401, {{"unauthorized", {{"code", 401}, {"message", "The request you have made requires authentication."}}}});
        return true;
    }
    // Numbered by login attempts, so numbers can skip: if the first login is refused, the second
    // gets "ks-token-2".
    std::string token = "ks-token-" + std::to_string(logins_);
    SwiftCredentials upstream;
    // The upstream token replaces the generated one before it enters live_, so this fake's own
    // /v1/ paths accept it too.
    if (config_.swift_credentials) {
        upstream = config_.swift_credentials();
        token = upstream.token;
    }
    live_.insert(token);
    nlohmann::json endpoints = nlohmann::json::array();
    // Keeps the configured order, so a test decides which region comes first. With upstream
    // credentials each region names the same storage URL, and the configured paths go unused.
    for (const auto& [region, path] : config_.endpoints) {
        const std::string public_url = config_.swift_credentials ? upstream.storage_url : server.url(path);
        endpoints.push_back({{"region", region}, {"publicURL", public_url}, {"internalURL", "http://internal"}});
    }
    nlohmann::json catalog = nlohmann::json::array();
    // A service of another type in the same region comes first: it must not be taken.
    catalog.push_back({{"type", "compute"},
                       {"name", "nova"},
                       {"endpoints", {{{"region", "RegionOne"}, {"publicURL", "http://compute.example/"}}}}});
    catalog.push_back({{"type", "object-store"}, {"name", "swift"}, {"endpoints", endpoints}});
    reply = json_reply(200, {{"access",
                              {{"token", {{"id", token}, {"expires", "2030-01-01T00:00:00Z"}}},
                               {"serviceCatalog", catalog},
                               {"user", {{"name", config_.username}}}}}});
    return true;
}

// --- B2 --------------------------------------------------------------------------------------

FakeB2::FakeB2() {
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

// Affects later logins only; tokens issued under the old key stay live until expire_tokens.
void FakeB2::set_key(std::string key_id, std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_id_ = std::move(key_id);
    key_ = std::move(key);
}

// Counts each authorisation request, including those with wrong credentials.
int FakeB2::logins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
}

void FakeB2::expire_tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.clear();
}

// A login puts a token into live_, and the bucket listing demands one from there. A path other
// than these two returns false.
bool FakeB2::handle(const RecordedRequest& request, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/b2api/v2/b2_authorize_account") {
        ++logins_;
        if (request.method != "GET" || request.header("Authorization") != basic_authorization(key_id_, key_)) {
            reply = json_reply(401, {{"status", 401}, {"code", "unauthorized"}, {"message", ""}});
            return true;
        }
        // Numbered by attempts, as in the Keystone fake, so a token issued after expire_tokens
        // never equals an expired one.
        const std::string token = "4_b2token" + std::to_string(logins_);
        live_.insert(token);
        // apiUrl and downloadUrl point back at this server, so a client that follows the reply
        // sends its next calls here too.
        reply = json_reply(200, {{"accountId", "acct123"},
                                 {"authorizationToken", token},
                                 {"apiUrl", server.url()},
                                 {"downloadUrl", server.url("/dl")},
                                 {"recommendedPartSize", 100000000},
                                 {"absoluteMinimumPartSize", 5000000},
                                 {"allowed", {{"capabilities", {"listBuckets"}}, {"bucketId", nullptr}}}});
        return true;
    }
    if (request.path == "/b2api/v2/b2_list_buckets") {
        // The header must be the bare token: one with a "Bearer " prefix is not found in live_ and
        // gets the expired-token answer.
        if (live_.count(request.header("Authorization")) == 0) {
            reply = json_reply(401, {{"status", 401},
                                     {"code", "expired_auth_token"},
                                     {"message", "Authorization token has expired"}});
        } else {
            reply = json_reply(200, {{"buckets", nlohmann::json::array()}});
        }
        return true;
    }
    return false;
}

// --- The OAuth providers' sign-in ------------------------------------------------------

namespace {

// The S256 transform of PKCE: Base64url without padding over the raw SHA-256 digest, not over its
// hex form. The 32 bytes give 44 Base64 characters, the last of them "=", so the result has 43.
std::string pkce_challenge(const std::string& verifier) {
    SHA256 hasher;
    unsigned char digest[SHA256::HashBytes];
    hasher.add(verifier.data(), verifier.size());
    hasher.getHash(digest);
    std::string b64 = encode_base64(digest, sizeof digest);
    // Swaps the two Base64 characters that have a meaning of their own in URLs and forms for their
    // URL alphabet counterparts.
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

// Reading bytes as unsigned keeps c >> 4 within 0 to 15 for bytes above 127 as well, so the digit
// lookup stays in range. "+" becomes "%2B" and a blank "%20", which parse_form turns back into the
// same text.
std::string form_encode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

bool loopback_redirect(const std::string& uri) {
    for (const char* host : {"http://localhost:", "http://127.0.0.1:"}) {
        const std::string prefix = host;
        if (uri.rfind(prefix, 0) != 0) continue;
        const std::string rest = uri.substr(prefix.size());
        const auto slash = rest.find('/');
        // A slash at position 0 means an empty port, which all_of would accept, being true for an
        // empty range.
        if (slash == 0 || slash == std::string::npos || rest.substr(slash) != "/oauth") return false;
        return std::all_of(rest.begin(), rest.begin() + static_cast<long>(slash), [](unsigned char c) { return std::isdigit(c); });
    }
    return false;
}

// Ties an authorize path and its token paths to the registrations that may use them; handle finds
// the entry from the request's path and, where needed, its host.
struct ProviderPaths {
    // Compared only for the last entry in tokens; the earlier token path and the authorize path
    // match on any host.
    std::string host;  // the token endpoints' host where a path is shared ("" any)
    const char* authorize;
    std::vector<std::string> tokens;  // the sign-in's token path, then the one refreshes use
    std::vector<std::string> kinds;   // the registrations this provider knows
};

// Order matters, as handle takes the first match. Box and Dropbox share /oauth2/token: Box is
// listed first and claims it only on its own host, so other hosts fall through to Dropbox, which
// accepts any. The list is static, so pointers into it stay valid.
const std::vector<ProviderPaths>& provider_paths() {
    static const std::vector<ProviderPaths> paths{
        {"", "/o/oauth2/v2/auth", {"/o/oauth2/token", "/oauth2/v4/token"}, {"gdrive"}},
        {"api.box.com", "/api/oauth2/authorize", {"/api/oauth2/token", "/oauth2/token"}, {"box"}},
        {"", "/oauth2/authorize", {"/oauth2/token"}, {"dropbox"}},
        {"", "/oauth20_authorize.srf", {"/oauth20_token.srf"}, {"onedrive"}},
        {"", "/common/oauth2/authorize", {"/common/oauth2/token"}, {"onedrivebusiness", "sharepoint"}},
    };
    return paths;
}

} // namespace

// server is declared after tls_ and the maps, so it is built once tls_ is ready and destroyed
// before the state that its handler uses.
FakeOAuthProviders::FakeOAuthProviders() : tls_(TestCertificateAuthority::shared()), server(tls_) {
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

// Builds a new map on each call, so a caller may change its copy freely. The two kinds with an
// empty secret are public clients, and their token requests must not carry a client_secret.
std::map<std::string, FakeOAuthProviders::Client> FakeOAuthProviders::clients() const {
    return {{"gdrive", {"12345678901-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com", "GOCSPXfakegooglesecret01"}},
            {"dropbox", {"fakedropboxkey1", "fakedropboxsec1"}},
            {"onedrive", {"00000000ABCDEF12", "fakeMicrosoftAccountSecret000001"}},
            {"onedrivebusiness", {"1b2c3d4e-0000-4000-8000-00000000b051", ""}},
            {"sharepoint", {"5e6f7a8b-0000-4000-8000-000000005e0a", ""}},
            {"box", {"fakeboxclientid00000000000000001", "fakeboxclientsecret0000000000001"}}};
}

// Answers "" for an unknown id, which the callers treat as an unknown client. It takes no lock
// because handle calls it with mutex_ already held.
std::string FakeOAuthProviders::kindOfClient(const std::string& id) const {
    for (const auto& [kind, client] : clients())
        if (client.id == id) return kind;
    return {};
}

// Returns the first match in the map's text order, which need not be the newest:
// "rt-10+sharepoint" sorts before "rt-2+sharepoint". The token stays valid, and the answer is ""
// before a SharePoint sign-in has been completed.
std::string FakeOAuthProviders::sharepointRefreshToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [token, kind] : refresh_)
        if (kind == "sharepoint") return token;
    return {};
}

std::vector<std::string> FakeOAuthProviders::connect_to() const {
    std::vector<std::string> entries;
    // Names that start with "*" are patterns and not hosts one can connect to, so they get no
    // entry.
    for (const std::string& host : cloud_host_names())
        if (host[0] != '*') entries.push_back(server.connect_to(host));
    return entries;
}

int FakeOAuthProviders::codesIssued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codesIssued_;
}

// Counts successful token requests, not tokens: a code grant hands out an access and a refresh
// token but adds one.
int FakeOAuthProviders::tokensIssued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokensIssued_;
}

std::vector<std::string> FakeOAuthProviders::refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

// First finds the provider by path, then serves in turn the authorize page, the consent form, the
// token endpoint and the profile resources. State moves from pending_ to codes_ to access_ and
// refresh_, each step bound to what the one before recorded. The lock is held for the whole
// request, so each step is atomic.
bool FakeOAuthProviders::handle(const RecordedRequest& request, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::map<std::string, std::string> query = parse_form(request.query);
    // Logs the reason for refused() and answers true, meaning handled, so a check can simply
    // return its result.
    auto refuse = [&](int status, const std::string& why, const std::string& error = "invalid_request") {
        refused_.push_back(request.path + ": " + why);
        reply = json_reply(status, {{"error", error}, {"error_description", why}});
        return true;
    };
    // An absent field reads as "". Where absent and empty must differ, as for client_secret and
    // code_verifier, the code uses count instead.
    auto item = [](const std::map<std::string, std::string>& m, const char* name) {
        auto it = m.find(name);
        return it == m.end() ? std::string() : it->second;
    };
    const ProviderPaths* provider = nullptr;
    bool authorize = false;
    // Drops a port, so "api.box.com:443" compares as "api.box.com". Without a colon, find gives
    // npos and the whole header is kept.
    const std::string host = request.header("Host").substr(0, request.header("Host").find(':'));
    for (const auto& p : provider_paths()) {
        if (provider) break;
        if (request.path == p.authorize) provider = &p, authorize = true;
        const bool token = std::find(p.tokens.begin(), p.tokens.end(), request.path) != p.tokens.end();
        // Only the last path of an entry with a host is tied to that host. A POST to /oauth2/token
        // on another host skips Box and goes on to match Dropbox.
        if (token && (p.host.empty() || p.host == host || request.path != p.tokens.back())) provider = &p;
    }

    if (provider && authorize) {
        if (request.method != "GET") return refuse(405, "authorize is a GET");
        const std::string kind = kindOfClient(item(query, "client_id"));
        // A known client is not enough; it must belong to this provider, so Dropbox's id at
        // Google's authorize path is refused.
        if (kind.empty() || std::find(provider->kinds.begin(), provider->kinds.end(), kind) == provider->kinds.end())
            return refuse(400, "unknown client", "unauthorized_client");
        if (item(query, "response_type") != "code") return refuse(400, "response_type must be code");
        // Checked before either kind of redirect can be built, so a code is only ever sent to a
        // loopback address.
        if (!loopback_redirect(item(query, "redirect_uri"))) return refuse(400, "redirect_uri is not registered");
        if (query.count("client_secret")) return refuse(400, "a client secret has no place in a browser address");
        // Measured after decoding, so 32 characters of state are needed however they were escaped.
        if (item(query, "state").size() < 32) return refuse(400, "no state");
        const std::string challenge = item(query, "code_challenge");
        // With requirePKCE off, a request may leave out the challenge, but one that is sent must
        // still be S256.
        if (challenge.empty() && requirePKCE) return refuse(400, "no code_challenge");
        if (!challenge.empty() && item(query, "code_challenge_method") != "S256")
            return refuse(400, "only S256 challenges");
        if (kind == "dropbox" && item(query, "token_access_type") != "offline")
            return refuse(400, "an online grant expires within hours");
        // Stands in for a user who has consented before: the code is issued here with the same
        // bindings as after Allow, and nothing enters pending_.
        if (consentAtOnce) {
            // counter_ is shared by codes, consent requests and tokens, so no number is used
            // twice. The "/", "+" and "=" need escaping: "4/0A1+code/=" travels as
            // "4%2F0A1%2Bcode%2F%3D", and a client that forgets to decode it fails to redeem it.
            const std::string code = "4/0A" + std::to_string(++counter_) + "+code/=";
            codes_[code] = {kind, item(query, "client_id"), item(query, "redirect_uri"), challenge};
            ++codesIssued_;
            reply = FakeReply::redirect(302, item(query, "redirect_uri") + "?code=" + form_encode(code) +
                                                 "&state=" + form_encode(item(query, "state")));
            return true;
        }
        const std::string id = "req" + std::to_string(++counter_);
        // The page carries only this id. Client, redirect, state and challenge stay here, so the
        // consent form cannot alter them.
        pending_[id] = {kind, item(query, "client_id"), item(query, "redirect_uri"), item(query, "state"), challenge};
        // consent() looks for the text name="request" value=" in this page, so the hidden field's
        // attribute order and quoting must change in both places together.
        reply = FakeReply::with_status(
            200, "<!DOCTYPE html><html><body><h1>Allow access?</h1><form method=\"POST\" action=\"/consent\">"
                 "<input type=\"hidden\" name=\"request\" value=\"" + id + "\">"
                 "<button id=\"allow\" name=\"decision\" value=\"allow\">Allow</button>"
                 "<button id=\"deny\" name=\"decision\" value=\"deny\">Deny</button></form></body></html>");
        reply.content_type = "text/html; charset=utf-8";
        return true;
    }

    if (request.path == "/consent" && request.method == "POST") {
        const auto form = parse_form(request.body);
        auto found = pending_.find(item(form, "request"));
        if (found == pending_.end()) return refuse(400, "no such consent request");
        // Copied because the erase below destroys the entry. Erasing it makes each consent page
        // good for one answer, and a second submit is refused.
        const Pending p = found->second;
        pending_.erase(found);
        std::string location = p.redirect + "?";
        // Anything other than "allow", including a missing decision, counts as a denial.
        if (item(form, "decision") == "allow") {
            const std::string code = "4/0A" + std::to_string(++counter_) + "+code/=";
            codes_[code] = {p.kind, p.clientId, p.redirect, p.challenge};
            ++codesIssued_;
            location += "code=" + form_encode(code);
        } else {
            location += "error=access_denied&error_description=" + form_encode("The user denied access");
        }
        // The state goes back after a denial too, so the client can match either outcome to its
        // sign-in.
        location += "&state=" + form_encode(p.state);
        reply = FakeReply::redirect(302, location);
        return true;
    }

    // The authorize branch has returned by now, so a provider found here was matched by a token
    // path.
    if (provider) {  // a token endpoint
        if (request.method != "POST" ||
            !starts_with(request.header("Content-Type"), "application/x-www-form-urlencoded"))
            return refuse(400, "a form POST is expected");
        const auto form = parse_form(request.body);
        const std::string kind = kindOfClient(item(form, "client_id"));
        if (kind.empty() || std::find(provider->kinds.begin(), provider->kinds.end(), kind) == provider->kinds.end())
            return refuse(401, "unknown client", "invalid_client");
        // kind is known to be registered, so the lookup finds an entry rather than inserting an
        // empty one. The copy outlives the temporary map.
        const Client client = clients()[kind];
        if (client.secret.empty() ? form.count("client_secret") != 0 : item(form, "client_secret") != client.secret)
            return refuse(401, "wrong client secret", "invalid_client");
        const std::string grant = item(form, "grant_type");
        std::string tokenKind;
        if (grant == "authorization_code") {
            // Converting to std::string compares the text; two char pointers would compare
            // addresses. For the code grant the resource is read from the URL's query, for a
            // refresh from the form. This check comes before the code is looked up, so a refusal
            // here leaves the code usable.
            if (provider->authorize == std::string("/common/oauth2/authorize") &&
                item(query, "resource") != "https://graph.microsoft.com")
                return refuse(400, "AADSTS90014: resource missing");
            auto code = codes_.find(item(form, "code"));
            if (code == codes_.end()) return refuse(400, "unknown or used code", "invalid_grant");
            const Code c = code->second;
            // Erased before the checks below, so a failed attempt also uses the code up: after a
            // wrong verifier, a retry with the right one gets "unknown or used code". The copy
            // above keeps the data for those checks.
            codes_.erase(code);  // one use
            if (c.clientId != item(form, "client_id")) return refuse(400, "code of another client", "invalid_grant");
            if (c.redirect != item(form, "redirect_uri")) return refuse(400, "redirect_uri differs", "invalid_grant");
            // The verifier must hash to the challenge given at sign-in. If none was given, a
            // code_verifier field must be absent altogether.
            if (c.challenge.empty() ? form.count("code_verifier") != 0
                                    : pkce_challenge(item(form, "code_verifier")) != c.challenge)
                return refuse(400, "code_verifier does not match", "invalid_grant");
            tokenKind = c.kind;
        } else if (grant == "refresh_token") {
            auto found = refresh_.find(item(form, "refresh_token"));
            // A refresh token works only for the kind it was issued to. It is not erased, so it
            // can be used again, and a refresh answers no new one.
            if (found == refresh_.end() || found->second != kind) return refuse(400, "refresh token", "invalid_grant");
            if (provider->authorize == std::string("/common/oauth2/authorize") && item(form, "resource").empty())
                return refuse(400, "AADSTS90014: resource");
            tokenKind = kind;
        } else {
            return refuse(400, "unsupported grant", "unsupported_grant_type");
        }
        ++tokensIssued_;
        // Continues the shared count: if the code was number 1, a Google sign-in gets
        // "at-2/gdrive" and then "rt-3+gdrive". The "+" in the refresh token is lost unless the
        // client escapes it.
        const std::string access = "at-" + std::to_string(++counter_) + "/" + tokenKind;
        access_[access] = tokenKind;
        nlohmann::json body = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}};
        if (grant == "authorization_code") {
            const std::string refresh = "rt-" + std::to_string(++counter_) + "+" + tokenKind;
            refresh_[refresh] = tokenKind;
            body["refresh_token"] = refresh;
        }
        // The same id that /2/users/get_account demands in its body below, so a client must carry
        // it over from this reply.
        if (tokenKind == "dropbox") body["account_id"] = "dbid:AAH4f99";
        reply = json_reply(200, body);
        return true;
    }

    // Profile and Graph resources: a live access token of the right kind.
    struct Resource {
        const char* method;
        const char* path;
        std::vector<std::string> kinds;
    };
    // The kinds decide which tokens each resource takes. A onedrivebusiness token may read the
    // site URL but is refused by the /v1.0/sites search, which needs a sharepoint one.
    static const std::vector<Resource> resources{
        {"GET", "/oauth2/v1/userinfo", {"gdrive"}},
        {"POST", "/2/users/get_account", {"dropbox"}},
        {"GET", "/v1.0/drive", {"onedrive"}},
        {"GET", "/v1.0/sites/root/sharepointIds/siteUrl", {"onedrivebusiness", "sharepoint"}},
        {"GET", "/2.0/users/me", {"box"}},
        {"GET", "/v1.0/sites", {"sharepoint"}},
    };
    for (const auto& r : resources) {
        if (request.path != r.path) continue;
        if (request.method != r.method) return refuse(405, "method");
        const std::string authorization = request.header("Authorization");
        // A missing "Bearer " prefix and an unknown token both end as access_.end(), so one test
        // below covers the two. The prefix test also keeps substr(7) within the header.
        auto token = starts_with(authorization, "Bearer ") ? access_.find(authorization.substr(7)) : access_.end();
        if (token == access_.end() || std::find(r.kinds.begin(), r.kinds.end(), token->second) == r.kinds.end())
            return refuse(401, "no live token", "invalid_token");
        const std::string path = r.path;
        if (path == "/oauth2/v1/userinfo") {
            reply = json_reply(200, {{"email", email}, {"name", "Ann"}});
        } else if (path == "/2/users/get_account") {
            // Parsed without exceptions; is_object must be tested before value(), which throws on
            // anything that is not an object.
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            if (request.header("Content-Type") != "application/json" || !body.is_object() ||
                body.value("account_id", "") != "dbid:AAH4f99")
                return refuse(400, "account_id");
            reply = json_reply(200, {{"account_id", "dbid:AAH4f99"}, {"email", email}});
        } else if (path == "/v1.0/drive") {
            reply = json_reply(200, {{"id", "4f2a"}, {"owner", {{"user", {{"displayName", "Ann"}}}}}});
        } else if (path == "/v1.0/sites/root/sharepointIds/siteUrl") {
            reply = json_reply(200, {{"value", siteUrl}});
        } else if (path == "/2.0/users/me") {
            reply = json_reply(200, {{"type", "user"}, {"login", email}});
        } else {
            if (item(query, "search") != "*") return refuse(400, "search");
            // The skip token is simply the index of the first site to list. Without one, atoll
            // reads "" as 0, which gives the first page.
            const std::size_t skip = static_cast<std::size_t>(std::atoll(item(query, "$skiptoken").c_str()));
            nlohmann::json value = nlohmann::json::array();
            for (std::size_t i = skip; i < sites.size() && i < skip + sitesPerPage; ++i)
                value.push_back({{"id", sites[i].id},
                                 {"name", sites[i].name},
                                 {"displayName", sites[i].displayName},
                                 {"webUrl", sites[i].webUrl},
                                 {"createdDateTime", "2024-01-01T00:00:00Z"}});
            nlohmann::json body = {{"value", value}};
            // A link is added only while sites remain. With 250 sites and 100 a page, the replies
            // start at 0, 100 and 200, and the last has no link; with exactly 200, the second page
            // is already the last.
            if (skip + sitesPerPage < sites.size())
                body["@odata.nextLink"] =
                    "https://graph.microsoft.com/v1.0/sites?search=*&$skiptoken=" + std::to_string(skip + sitesPerPage);
            reply = json_reply(200, body);
        }
        return true;
    }
    return false;
}

// Acts as the browser over real HTTPS against this same server, whose handler locks mutex_ for
// each request. It must therefore not be called with that mutex held, and it takes no lock itself.
std::string FakeOAuthProviders::consent(const std::string& authorizeURL, bool allow, std::string* page) {
    // Makes one request: a GET when post is empty, otherwise a form POST. libcurl does not follow
    // redirects unless told to, so the loopback address is reported and not fetched.
    auto curl_get = [&](const std::string& url, const std::string& post, long* status, std::string* body,
                        std::string* location) {
        CURL* curl = curl_easy_init();
        curl_slist* connect = nullptr;
        for (const auto& entry : connect_to()) connect = curl_slist_append(connect, entry.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file().c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        // The COPY variant makes libcurl keep its own copy of the body, and it also turns the
        // request into a POST with the form content type that handle's siblings expect by default.
        if (!post.empty()) curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, post.c_str());
        // The unary plus turns the lambda into a plain function pointer, which a variadic call
        // such as curl_easy_setopt needs. Returning fewer bytes than were received would abort the
        // transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
        const CURLcode code = curl_easy_perform(curl);
        *status = 0;
        if (code == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
            char* redirect = nullptr;
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
            // The string belongs to the curl handle, so it is copied before the cleanup below
            // frees it.
            if (redirect) *location = redirect;
        }
        // libcurl does not copy the list, so it may only be freed once the transfer is over.
        curl_slist_free_all(connect);
        curl_easy_cleanup(curl);
    };
    long status = 0;
    std::string body, location;
    curl_get(authorizeURL, "", &status, &body, &location);
    if (page) *page = std::to_string(status) + " " + body;
    // No choice is offered in this case, so allow has no effect.
    if (status == 302) return location;  // consented before: no page
    const std::string marker = "name=\"request\" value=\"";
    const auto at = body.find(marker);
    if (status != 200 || at == std::string::npos) return {};
    // Takes the text between the marker and the next quote, such as "req1".
    const std::string id = body.substr(at + marker.size(), body.find('"', at + marker.size()) - at - marker.size());
    const std::string consentURL = authorizeURL.substr(0, authorizeURL.find('/', 8)) + "/consent";
    // The write callback appends, so the first page must be cleared or it would run into the
    // second reply.
    body.clear();
    curl_get(consentURL, "request=" + id + "&decision=" + (allow ? "allow" : "deny"), &status, &body, &location);
    if (page) *page = std::to_string(status) + " " + body;
    return status == 302 ? location : std::string();
}

} // namespace orbisk_test
