// The login steps of HTTPConnection that talk to a service: the OAuth 2
// refresh and authorization-code grants (`ensure_authorization_oauth2`,
// `get_refresh_token`), the Swift version 1.0 sign-in
// (`ensure_authorization_swift1`), the Keystone v2 login with its Rackspace API-key form
// (`ensure_authorization_swift2`), the hubiC login (`ensure_authorization_hubic`)
// and the B2 account authorisation (`ensure_authorization_b2`).
//
// Every step runs under auth_mutex (taken by ensure_authorization, or here by
// get_refresh_token for its other callers), so a step is the only writer of
// the fields it rewrites: it reads them directly and writes them under
// credentials_mutex, which readers on other threads copy under. A step fails
// by throwing (a reply that is not JSON, a missing or mistyped member);
// ensure_authorization counts the attempt. Nothing here logs a secret.
#include <curl/curl.h>

#include <chrono>
#include <stdexcept>

#include "connections/http_connection.h"
#include "core/logging.h"
#include "platform/clock/clock.h"

namespace {

// Rackspace's cloud identity endpoints live under this domain; a Keystone
// URL that contains it takes the API-key form of the login.
constexpr const char* kRackspaceIdentityDomain = "rackspacecloud.com";
constexpr const char* kInvalid = "invalid";

int32_t now_seconds() {
    return static_cast<int32_t>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()));
}

// A form value: every byte but A-Z a-z 0-9 - . _ ~ percent-encoded, so "+",
// "&", "=" and "%" in secrets reach the token endpoint unchanged.
std::string form_value(CURL* curl, const std::string& value) {
    char* escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
    if (escaped == nullptr) throw std::runtime_error("cannot encode a form value");
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

class EasyHandle {
public:
    EasyHandle() : handle_(curl_easy_init()) {}
    ~EasyHandle() {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    CURL* get() const { return handle_; }

private:
    CURL* handle_;
};

class SlistHolder {
public:
    ~SlistHolder() {
        if (list_ != nullptr) curl_slist_free_all(list_);
    }
    void append(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

} // namespace

// --- OAuth 2 ---------------------------------------------------------------------

void HTTPConnection::report_oauth_failure() {
    tell_application("KESTRUNE_CONNECT_OAUTHFAILURE");
    set_option("authorizationCode", ""); // the bridge's answer is always empty
}

std::string HTTPConnection::get_refresh_token(std::string body) {
    std::lock_guard<std::recursive_mutex> login(auth_mutex);
    if (token_url.empty() && option("type") == "dropbox") token_url = code_exchange_url;
    EasyHandle curl;
    if (curl.get() == nullptr) return "";
    if (body.empty()) {
        body = "client_id=" + form_value(curl.get(), client_id);
        if (!client_secret.empty()) body += "&client_secret=" + form_value(curl.get(), client_secret);
        body += "&redirect_uri=" + form_value(curl.get(), redirect_uri);
        body += "&grant_type=authorization_code&code=" + form_value(curl.get(), option("authorizationCode"));
    }

    // A handle of its own, outside the transport's pool: a plain form POST.
    std::string reply;
    SlistHolder connect_to_list;
    for (const std::string& entry : connect_to()) connect_to_list.append(entry);
    curl_easy_setopt(curl.get(), CURLOPT_URL, token_url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteStringCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_DEBUGFUNCTION, http_log::curl_debug_callback);
    if (connect_to_list.get() != nullptr) curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, connect_to_list.get());
    {
        std::lock_guard<std::mutex> lock(connect_to_mutex);
        if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str()); // libcurl copies it
    }
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) {
        KVLOG("http") << "Token request to " << http_log::redacted_url(token_url)
                      << " failed with code: " << static_cast<int>(code);
        return "";
    }
    return reply;
}

void HTTPConnection::take_oauth_reply(const std::string& text) {
    const nlohmann::json reply = nlohmann::json::parse(text);
    if (reply.contains("access_token")) {
        std::string token = reply["access_token"].get<std::string>();
        {
            std::lock_guard<std::mutex> lock(credentials_mutex);
            access_token = token;
            ++token_generation;
        }
        connected = 1;
        update_access_token(token);
    } else {
        report_oauth_failure();
        std::lock_guard<std::mutex> lock(credentials_mutex);
        access_token = kInvalid;
        refresh_token = kInvalid;
    }
    if (reply.contains("expires_in")) {
        const nlohmann::json& value = reply["expires_in"];
        int seconds = 0;
        if (value.is_number()) {
            seconds = value.get<int>();
        } else if (value.is_string()) {
            seconds = std::stoi(value.get<std::string>(), nullptr, 10); // throws on a text that is no number
        }
        std::lock_guard<std::mutex> lock(credentials_mutex);
        access_token_expiry = static_cast<int32_t>(static_cast<int64_t>(now_seconds()) + seconds - 120);
    }
    if (reply.contains("refresh_token")) {
        std::string token = reply["refresh_token"].get<std::string>();
        {
            std::lock_guard<std::mutex> lock(credentials_mutex);
            refresh_token = token;
        }
        update_refresh_token(token);
    }
}

void HTTPConnection::ensure_authorization_oauth2() {
    // 1-2. A token that needs no refresh, or one that is still fresh.
    if (!access_token.empty() && token_url.empty() && access_token != kInvalid) return;
    if (!access_token.empty() && now_seconds() < access_token_expiry) return;

    // 3. An authorization code waiting to be exchanged. A code is good for
    // one exchange: the reply's tokens are taken over and the code dropped.
    if (!option("authorizationCode").empty()) {
        const std::string reply = get_refresh_token("");
        if (!reply.empty()) {
            take_oauth_reply(reply);
            set_option("authorizationCode", "");
        }
        return;
    }

    // 4. The stored secret is the access token itself.
    if (token_url.empty()) {
        std::string token = get_password();
        if (token.empty() || token == kInvalid) token = kInvalid;
        {
            std::lock_guard<std::mutex> lock(credentials_mutex);
            access_token = token;
        }
        if (token == kInvalid) {
            update_access_token(kInvalid);
            report_oauth_failure();
            return;
        }
        update_access_token(token);
        connected = 1;
        return;
    }

    // 5-6. The refresh token is the stored secret.
    if (refresh_token.empty()) {
        std::string secret = get_password();
        {
            std::lock_guard<std::mutex> lock(credentials_mutex);
            refresh_token = secret;
        }
        if (access_token == kInvalid || refresh_token == kInvalid) {
            report_oauth_failure();
            return;
        }
    }
    if (!refresh_token.empty() && (access_token == kInvalid || refresh_token == kInvalid)) {
        std::string secret = get_password();
        {
            std::lock_guard<std::mutex> lock(credentials_mutex);
            refresh_token = secret;
        }
        if (access_token == kInvalid && refresh_token == kInvalid) {
            report_oauth_failure();
            return;
        }
    }

    // 7. The refresh grant.
    if (resource == "oauth") {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        resource = option("username");
    }
    std::string body;
    {
        EasyHandle curl;
        if (curl.get() == nullptr) throw std::runtime_error("cannot create a transfer handle");
        body = "client_id=" + form_value(curl.get(), client_id);
        if (!client_secret.empty()) body += "&client_secret=" + form_value(curl.get(), client_secret);
        body += "&refresh_token=" + form_value(curl.get(), refresh_token);
        if (!scope.empty()) body += "&scope=" + form_value(curl.get(), scope);
        if (!resource.empty()) body += "&resource=" + form_value(curl.get(), resource);
        body += "&grant_type=refresh_token";
    }
    const std::string reply = get_refresh_token(body);
    // 8. An empty reply changes nothing.
    if (reply.empty()) return;
    take_oauth_reply(reply);
}

// --- Swift version 1.0 sign-in -----------------------------------------------------

void HTTPConnection::ensure_authorization_swift1() {
    if (!swift_token.empty()) return;
    HTTPConnectionRequest request(swift_auth_url);
    request.headers["X-Auth-User"] = swift_username;
    request.headers["X-Auth-Key"] = swift_password;
    const HTTPConnectionResponse response = _perform(request, 0, 0);
    // A refused sign-in leaves the connection unconnected, like Keystone's.
    if (!response.success) return;
    auto token = response.headers.find("X-Auth-Token");
    auto storage_url = response.headers.find("X-Storage-Url");
    if (token == response.headers.end() || storage_url == response.headers.end() || token->second.empty() ||
        storage_url->second.empty()) {
        throw std::runtime_error("the sign-in reply carries no token or no storage URL");
    }
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        swift_token = token->second;
        swift_storage_url = storage_url->second;
        ++token_generation;
    }
    connected = 1;
}

// --- Keystone v2 and Rackspace ---------------------------------------------------

void HTTPConnection::ensure_authorization_swift2() {
    if (!swift_token.empty()) return;
    nlohmann::json body;
    if (swift_auth_url.find(kRackspaceIdentityDomain) == std::string::npos) {
        body["auth"]["passwordCredentials"] = {{"username", swift_username}, {"password", swift_password}};
        body["auth"]["tenantName"] = swift_tenant;
    } else {
        body["auth"]["RAX-KSKEY:apiKeyCredentials"] = {{"username", swift_username}, {"apiKey", swift_password}};
    }
    HTTPConnectionRequest request(swift_auth_url);
    request.method = "POST";
    request.json = std::move(body);
    const HTTPConnectionResponse response = _perform(request, 0, 0);

    // The reply is read before its outcome: an empty body fails the step.
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    if (!response.success || !reply.contains("access")) return;
    const nlohmann::json& access = reply["access"];
    const std::string token = access.at("token").at("id").get<std::string>();
    std::string storage_url;
    bool found = false;
    if (access.contains("serviceCatalog")) {
        for (const nlohmann::json& service : access["serviceCatalog"]) {
            if (!service.is_object() || !service.contains("type") || service["type"] != "object-store" ||
                !service.contains("endpoints")) {
                continue;
            }
            for (const nlohmann::json& endpoint : service["endpoints"]) {
                if (endpoint.is_object() && endpoint.contains("region") && endpoint["region"] == swift_region) {
                    storage_url = endpoint.at("publicURL").get<std::string>(); // the last match wins
                    found = true;
                }
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        swift_token = token;
        ++token_generation;
        if (found) swift_storage_url = storage_url;
    }
    if (found) connected = 1;
}

// --- hubiC --------------------------------------------------------------------------

void HTTPConnection::ensure_authorization_hubic() {
    if (!swift_token.empty() || !access_token.empty()) return;
    auth_kind = AuthKind::oauth2;
    ensure_authorization_oauth2();
    // Kind 0 makes the request carry the bearer token.
    const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(hubic_api_url + "/1.0/account/credentials"), 0, 0);
    if (!response.success) return;
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    if (!reply.contains("token")) return;
    std::string token = reply["token"].get<std::string>();
    std::string endpoint = reply.at("endpoint").get<std::string>();
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        swift_token = std::move(token);
        swift_storage_url = std::move(endpoint);
        ++token_generation;
    }
    auth_kind = AuthKind::hubic;
    connected = 1;
}

// --- B2 -------------------------------------------------------------------------------

void HTTPConnection::ensure_authorization_b2() {
    if (b2_authorization.is_object() && b2_authorization.size() > 1) return;
    HTTPConnectionRequest request(b2_api_url + "/b2api/v2/b2_authorize_account");
    const std::string key_id = option("port");
    if (key_id.size() > 5) {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        http_username = key_id;
    }
    // The account authorisation takes HTTP Basic with the key id and key.
    // Only this request is sent so: other threads' requests of the connection
    // keep carrying the account token meanwhile.
    HTTPConnectionResponse response;
    {
        struct Restore {
            KindOverride saved = login_request_kind;
            ~Restore() { login_request_kind = saved; }
        } restore;
        login_request_kind = KindOverride{this, AuthKind::http_basic};
        response = _perform(request, 0, 0);
    }
    auth_kind = AuthKind::b2;
    if (!response.success) return;
    nlohmann::json reply = nlohmann::json::parse(response.body);
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        b2_authorization = std::move(reply);
        ++token_generation;
    }
    connected = 1;
}
