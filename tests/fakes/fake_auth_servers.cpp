// The login service fakes: OAuth 2 token endpoint with hubiC credentials,
// Keystone v2, and B2's account authorisation.
#include "fakes/fake_auth_servers.h"

#include <cctype>

#include "core/digests.h"

namespace orbisk_test {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

FakeReply json_reply(int status, const nlohmann::json& body) {
    FakeReply reply = FakeReply::with_status(status, body.dump());
    reply.content_type = "application/json";
    return reply;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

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
        start = end + 1;
    }
    return form;
}

std::string basic_authorization(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    return "Basic " + encode_base64(reinterpret_cast<const unsigned char*>(pair.data()),
                                    static_cast<unsigned int>(pair.size()));
}

// --- OAuth 2 -------------------------------------------------------------------------

FakeOAuthService::FakeOAuthService() {
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

FakeOAuthService::FakeOAuthService(const TestCertificateAuthority& tls) : server(tls) {
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

std::string FakeOAuthService::token_url() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server.url(config_.token_path);
}

void FakeOAuthService::revoke_access_tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    issued_.clear();
}

void FakeOAuthService::configure(Config config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(config);
}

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

std::string FakeOAuthService::last_refresh_token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_refresh_;
}

bool FakeOAuthService::handle(const RecordedRequest& request, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/resource" || request.path == "/1.0/account/credentials") {
        const std::string authorization = request.header("Authorization");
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

    ++grants_;
    const std::map<std::string, std::string> form = parse_form(request.body);
    forms_.push_back(form);
    auto field = [&](const char* name) {
        auto found = form.find(name);
        return found == form.end() ? std::string("\x01missing") : found->second;
    };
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
    const bool secret_ok = config_.client_secret.empty() ? form.count("client_secret") == 0
                                                         : field("client_secret") == config_.client_secret;
    if (field("client_id") != config_.client_id || !secret_ok) {
        reply = json_reply(401, {{"error", "invalid_client"}});
        return true;
    }
    const std::string grant = field("grant_type");
    if ((!config_.required_scope.empty() && field("scope") != config_.required_scope) ||
        (!config_.required_resource.empty() && field("resource") != config_.required_resource)) {
        // Microsoft's answer to a grant without the scope or resource it needs.
        reply = json_reply(400, {{"error", "invalid_request"},
                                 {"error_description", "AADSTS90014: The request body must contain scope or resource."}});
        return true;
    }
    bool granted = false;
    if (grant == "refresh_token") {
        const std::string expected = current_refresh_.empty() ? config_.refresh_token : current_refresh_;
        granted = field("refresh_token") == expected;
    } else if (grant == "authorization_code") {
        granted = field("code") == config_.code && field("redirect_uri") == config_.redirect_uri;
    }
    if (!granted) {
        reply = json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
        return true;
    }
    const std::string token = "access+" + std::to_string(grants_) + "&/%";
    issued_.insert(token);
    nlohmann::json body = {{"access_token", token}, {"token_type", "Bearer"}};
    if (!config_.expires_in.is_null()) body["expires_in"] = config_.expires_in;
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

int FakeKeystone::logins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
}

int FakeKeystone::refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

void FakeKeystone::expire_tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.clear();
}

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
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    bool ok = request.method == "POST" && starts_with(request.header("Content-Type"), "application/json") &&
              body.is_object() && body.contains("auth") && body["auth"].is_object();
    if (ok) {
        const nlohmann::json& auth = body["auth"];
        if (config_.api_key_form) {
            ok = auth.size() == 1 && auth.contains("RAX-KSKEY:apiKeyCredentials") &&
                 auth["RAX-KSKEY:apiKeyCredentials"] ==
                     nlohmann::json({{"username", config_.username}, {"apiKey", config_.password}});
        } else {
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
    std::string token = "ks-token-" + std::to_string(logins_);
    SwiftCredentials upstream;
    if (config_.swift_credentials) {
        upstream = config_.swift_credentials();
        token = upstream.token;
    }
    live_.insert(token);
    nlohmann::json endpoints = nlohmann::json::array();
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

void FakeB2::set_key(std::string key_id, std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_id_ = std::move(key_id);
    key_ = std::move(key);
}

int FakeB2::logins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
}

void FakeB2::expire_tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.clear();
}

bool FakeB2::handle(const RecordedRequest& request, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/b2api/v2/b2_authorize_account") {
        ++logins_;
        if (request.method != "GET" || request.header("Authorization") != basic_authorization(key_id_, key_)) {
            reply = json_reply(401, {{"status", 401}, {"code", "unauthorized"}, {"message", ""}});
            return true;
        }
        const std::string token = "4_b2token" + std::to_string(logins_);
        live_.insert(token);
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

} // namespace orbisk_test
