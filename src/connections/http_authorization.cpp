// The authorisation of HTTPConnection: `ensure_authorization` (the login step
// of the connection's kind, its retries and the root re-resolution after the
// first success), `authorize_request` (the credentials every request carries,
// by kind, including the S3 request signing), the copying credential getters
// and setters, and the renewal of an expired B2, Keystone or Swift version 1.0
// token or of an OAuth token the service refused. The login steps themselves
// are in http_auth_logins.cpp.
//
// Locks: auth_mutex (recursive, per connection) serialises logins and is held
// across their requests and retry pauses; credentials_mutex guards the fields
// that logins rewrite and is held only to copy or replace them. Order:
// auth_mutex before credentials_mutex. authorize_request takes only
// credentials_mutex, so requests on other threads never wait for a login.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "core/awssig.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "platform/clock/clock.h"

namespace {

// SHA-256 of the two characters "{}", the body of the KMS key-listing calls.
constexpr const char* kEmptyJsonObjectSha256 = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
// The regional AWS KMS endpoints begin with this.
constexpr const char* kKmsUrlPrefix = "https://kms.";
constexpr const char* kDefaultRegion = "us-east-1";

// The token a thread's last request of a renewable kind was sent with, by
// generation: a renewal after a refused request starts a new login only when
// nobody renewed since that request was authorised.
struct TokenStamp {
    const HTTPConnection* connection = nullptr;
    uint64_t generation = 0;
};
thread_local TokenStamp last_token_stamp;

} // namespace

// The kind a login step's own request is authorised with, on the login's
// thread only: the connection's kind stays what other threads see.
thread_local HTTPConnection::KindOverride HTTPConnection::login_request_kind;

namespace {

bool has_header(const std::map<std::string, std::string>& headers, const std::string& name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& entry) {
        return entry.first.size() == name.size() &&
               std::equal(entry.first.begin(), entry.first.end(), name.begin(), [](unsigned char a, unsigned char b) {
                   return std::tolower(a) == std::tolower(b);
               });
    });
}

// True when a reply says the token the request carried is no longer valid.
bool is_expired_token_answer(int kind, const HTTPConnectionResponse& response) {
    if (response.status != 401) return false;
    if (kind == AuthKind::swift_v1 || kind == AuthKind::swift_v2) return true;
    // B2 answers 401 with a JSON error whose "code" names the reason.
    const nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("code") || !reply["code"].is_string()) return false;
    const std::string code = reply["code"].get<std::string>();
    return code == "expired_auth_token" || code == "bad_auth_token";
}

} // namespace

// --- credentials ---------------------------------------------------------------

HTTPConnection::AwsKeys HTTPConnection::aws_keys() const {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    return AwsKeys{s3_access_key_id, s3_secret_access_key, s3_session_token};
}

std::string HTTPConnection::get_access_token() const {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    return access_token;
}

std::string HTTPConnection::get_swift_token() const {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    return swift_token;
}

std::string HTTPConnection::get_swift_storage_url() const {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    return swift_storage_url;
}

nlohmann::json HTTPConnection::get_b2_authorization() const {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    return b2_authorization;
}

void HTTPConnection::set_s3_credentials(std::string access_key_id, std::string secret_access_key,
                                        std::string session_token) {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    s3_access_key_id = std::move(access_key_id);
    s3_secret_access_key = std::move(secret_access_key);
    s3_session_token = std::move(session_token);
}

void HTTPConnection::set_s3_secret_access_key(std::string secret) {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    s3_secret_access_key = std::move(secret);
}

std::string HTTPConnection::last_authorization_error() const {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    return authorization_error;
}

// --- the login --------------------------------------------------------------------

void HTTPConnection::run_login_step() {
    switch (auth_kind.load()) {
    case AuthKind::oauth2:
        ensure_authorization_oauth2();
        return;
    case AuthKind::api_version:
        return;
    case AuthKind::swift_v1:
        ensure_authorization_swift1();
        return;
    case AuthKind::swift_v2:
        ensure_authorization_swift2();
        return;
    case AuthKind::hubic:
        ensure_authorization_hubic();
        return;
    case AuthKind::b2:
        ensure_authorization_b2();
        return;
    case AuthKind::aws_v2:
    case AuthKind::aws_v4:
        ensure_authorization_s3();
        return;
    case AuthKind::http_basic:
    case AuthKind::http_ntlm:
    case AuthKind::http_any:
    case AuthKind::http_negotiate:
        ensure_authorization_http_basic();
        return;
    case AuthKind::http_digest:
        ensure_authorization_http_digest();
        return;
    case AuthKind::ftp:
        ensure_authorization_ftp();
        return;
    default:
        throw std::runtime_error("unknown authorisation kind " + std::to_string(auth_kind.load()));
    }
}

void HTTPConnection::ensure_authorization() {
    std::lock_guard<std::recursive_mutex> login(auth_mutex);
    const bool was_connected = is_connected() != 0;
    // Two retries, after 1 s and 2 s; the third failure is reported.
    static constexpr std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(1000),
                                                           std::chrono::milliseconds(2000)};
    for (int attempt = 0;; ++attempt) {
        std::string failure;
        try {
            run_login_step();
        } catch (const nlohmann::json::exception& e) {
            // The exception text may quote the reply, which can hold tokens:
            // only its kind is kept.
            failure = "the login reply was not usable (JSON error " + std::to_string(e.id) + ")";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty()) break;
        KVLOG("http") << "Authorization attempt " << attempt + 1 << " failed: " << failure;
        if (attempt == 2) {
            std::lock_guard<std::mutex> lock(credentials_mutex);
            authorization_error = failure;
            return;
        }
        orbisk::clock().sleep_for(pauses[attempt]);
    }
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        authorization_error.clear();
    }
    const int kind = auth_kind.load();
    if (!was_connected && is_connected() && kind != AuthKind::aws_v2 && kind != AuthKind::aws_v4) {
        orbisk::clock().sleep_for(std::chrono::milliseconds(2000));
        do_set_root_id_path();
        (void)root_object_id();
        (void)usage();
    }
}

bool HTTPConnection::renew_authorization_after(const HTTPConnectionResponse& response) {
    const int kind = auth_kind.load();
    if (kind == AuthKind::oauth2) return renew_oauth_token_after(response);
    if (kind != AuthKind::swift_v1 && kind != AuthKind::swift_v2 && kind != AuthKind::b2) return false;
    if (!is_expired_token_answer(kind, response)) return false;
    const TokenStamp stamp = last_token_stamp;
    std::lock_guard<std::recursive_mutex> login(auth_mutex);
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        // Drop the refused token, unless another request renewed it since
        // this one was sent: then the request is repeated with the new one.
        if (stamp.connection != this || stamp.generation == token_generation) {
            if (kind == AuthKind::b2) {
                b2_authorization = nullptr;
            } else {
                swift_token.clear();
            }
            KVLOG("http") << "Token refused; logging in again";
        }
    }
    ensure_authorization();
    std::lock_guard<std::mutex> lock(credentials_mutex);
    return kind == AuthKind::b2 ? b2_authorization.is_object() && b2_authorization.size() > 1 : !swift_token.empty();
}

bool HTTPConnection::renew_oauth_token_after(const HTTPConnectionResponse& response) {
    // Only a refused token is renewed, and only where a token endpoint can
    // issue a new one; a stored access token cannot be renewed here.
    if (response.status != 401) return false;
    const TokenStamp stamp = last_token_stamp;
    std::lock_guard<std::recursive_mutex> login(auth_mutex);
    if (token_url.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        // The token this request carried is refused before its local expiry:
        // refresh now. When another refusal refreshed it since this request
        // was sent, the request is only repeated with the newer token.
        if (stamp.connection != this || stamp.generation == token_generation) {
            access_token_expiry = 0;
            KVLOG("http") << "Access token refused; refreshing it";
        }
    }
    ensure_authorization();
    std::lock_guard<std::mutex> lock(credentials_mutex);
    return !access_token.empty() && access_token != "invalid" &&
           (stamp.connection != this || stamp.generation != token_generation);
}

void HTTPConnection::ensure_authorization_s3() { connected = 1; }
void HTTPConnection::ensure_authorization_http_basic() { connected = 1; }
void HTTPConnection::ensure_authorization_http_digest() { connected = 1; }
void HTTPConnection::ensure_authorization_ftp() { connected = 1; }
void HTTPConnection::discover_authorization() {}

// --- per request ------------------------------------------------------------------

void HTTPConnection::authorize_request(HTTPConnectionRequest& request) {
    const int kind = login_request_kind.connection == this ? login_request_kind.kind : auth_kind.load();
    switch (kind) {
    case AuthKind::oauth2: {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        last_token_stamp = TokenStamp{this, token_generation};
        // A request to a pre-authenticated address carries no token at all.
        if (request.headers.count("Authorization") != 0 && request.headers["Authorization"].empty()) return;
        if (!access_token.empty()) request.headers["Authorization"] = "Bearer " + access_token;
        return;
    }
    case AuthKind::api_version:
        request.headers["X-Api-Version"] = "1";
        return;
    case AuthKind::swift_v1:
    case AuthKind::swift_v2:
    case AuthKind::hubic: {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        request.headers["X-Auth-Token"] = swift_token;
        last_token_stamp = TokenStamp{this, token_generation};
        return;
    }
    case AuthKind::b2: {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        last_token_stamp = TokenStamp{this, token_generation};
        // A caller's own Authorization (an upload token) stays; before the
        // first login there is no token to send.
        if (has_header(request.headers, "Authorization")) return;
        if (b2_authorization.is_object() && b2_authorization.contains("authorizationToken") &&
            b2_authorization["authorizationToken"].is_string()) {
            request.headers["Authorization"] = b2_authorization["authorizationToken"].get<std::string>();
        }
        return;
    }
    case AuthKind::aws_v2:
        sign_aws_v2(request);
        return;
    case AuthKind::aws_v4:
        sign_aws_v4(request);
        return;
    case AuthKind::http_basic:
    case AuthKind::http_digest:
    case AuthKind::http_ntlm:
    case AuthKind::http_any:
    case AuthKind::http_negotiate:
    case AuthKind::ftp: {
        std::string user;
        std::string password;
        {
            std::lock_guard<std::mutex> lock(credentials_mutex);
            user = http_username;
            password = http_password;
        }
        unsigned long scheme = CURLAUTH_NONE;
        switch (kind) {
        case AuthKind::http_basic: scheme = CURLAUTH_BASIC; break;
        case AuthKind::http_digest: scheme = CURLAUTH_DIGEST; break;
        case AuthKind::http_ntlm: scheme = CURLAUTH_NTLM; break;
        case AuthKind::http_any: scheme = CURLAUTH_ANY; break; // every scheme but the IE-style Digest
        case AuthKind::http_negotiate:
            scheme = CURLAUTH_NEGOTIATE;
            curl_easy_setopt(request.curl, CURLOPT_VERBOSE, 1L); // through the redacting logger
            KVLOG("http") << "doing negotiate";
            break;
        default: break;
        }
        curl_easy_setopt(request.curl, CURLOPT_HTTPAUTH, scheme);
        curl_easy_setopt(request.curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(request.curl, CURLOPT_PASSWORD, password.c_str());
        return;
    }
    default:
        // An unknown kind must not send the request: an empty URL makes
        // libcurl refuse it before any connection, so it fails with status 600.
        KVLOG("http") << "Unknown authorization kind " << kind << "; request not sent";
        curl_easy_setopt(request.curl, CURLOPT_URL, "");
        return;
    }
}

void HTTPConnection::sign_aws_v2(HTTPConnectionRequest& request) {
    const AwsKeys keys = aws_keys();
    const AWSSIG::url parsed(request.url);
    request.headers["host"] = parsed.host;
    request.headers["Accept"] = "*/*";
    AWSSIG::sign_complete_request_v2(request, keys.access_key_id, keys.secret_access_key);
    // libcurl sends both itself, with the same values.
    request.headers.erase("host");
    request.headers.erase("Accept");
}

void HTTPConnection::sign_aws_v4(HTTPConnectionRequest& request) {
    const AwsKeys keys = aws_keys();
    const AWSSIG::url parsed(request.url);
    std::string region = option("region");
    if (region.empty()) region = kDefaultRegion;

    if (request.url.rfind(kKmsUrlPrefix, 0) != 0) {
        // S3: a bucket's learned region wins over the drive's, and is sent.
        auto bucket_region = request.headers.find("x-amz-bucket-region");
        if (bucket_region != request.headers.end()) region = bucket_region->second;
        request.headers["host"] = parsed.host;
        request.headers["Accept"] = "*/*";
        request.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
        if (!keys.session_token.empty()) request.headers["x-amz-security-token"] = keys.session_token;
        AWSSIG::sign_complete_request_v4(request, keys.access_key_id, keys.secret_access_key, "s3", region);
        request.headers.erase("host");
        request.headers.erase("Accept");
        return;
    }

    // KMS key listing (body "{}").
    curl_easy_setopt(request.curl, CURLOPT_VERBOSE, 1L); // through the redacting logger
    request.headers["host"] = parsed.host;
    request.headers.erase("Accept");
    request.headers.erase("Expect");
    auto bucket_region = request.headers.find("x-amz-bucket-region");
    if (bucket_region != request.headers.end()) {
        region = bucket_region->second;
        request.headers.erase(bucket_region);
    }
    request.headers["x-amz-content-sha256"] = kEmptyJsonObjectSha256;
    if (!keys.session_token.empty()) request.headers["x-amz-security-token"] = keys.session_token;
    AWSSIG::sign_complete_request_v4(request, keys.access_key_id, keys.secret_access_key, "kms", region);
    request.headers.erase("host");
    request.headers["Accept"] = ""; // a blank header: no Accept goes out
}

std::string HTTPConnection::root_object_id() { return root_id; }

int64_t HTTPConnection::cache_max_filesize() { return 5'000'000'000; }

int64_t HTTPConnection::cache_max_size() { return 10'000'000'000; }
