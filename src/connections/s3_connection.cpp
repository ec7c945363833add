// S3Connection set-up from the drive's options, its credentials, the
// per-request signing, the connection test, the constant answers and the
// helpers that every S3 operation shares (addressing, region redirects).
#include "connections/s3_connection.h"

#include "logging.h"
#include "platform/clock/clock.h"
#include "utils.h"

S3Connection::S3Connection() : endpoint(s3::kAmazonServiceEndpoint) {
    created = std::chrono::system_clock::to_time_t(orbisk::clock().wall_now());
}

void S3Connection::finish_setup() {
    get_credentials();
    mtime_preserved = 0;
    if (!option("host").empty()) endpoint = option("host");
    if (!option("server").empty()) endpoint = option("server");
    if (endpoint.find("http://") == std::string::npos && endpoint.find("https://") == std::string::npos) {
        endpoint = "https://" + endpoint;
    }
    if (endpoint.empty() || endpoint.back() != '/') endpoint += "/";
    if (has_option("remotePath")) {
        mountpoint = option("remotePath");
        if (!mountpoint.empty() && mountpoint[0] != '/') mountpoint = "/" + mountpoint;
    }
    auth_kind = s3::uses_signature_v4(endpoint) ? s3::kAuthKindV4 : s3::kAuthKindV2;
}

void S3Connection::get_credentials() {
    S3Credentials fresh;
    bool keep_token = true;
    if (option("requireMFA") == "true") {
        tell_application("KESTRUNE_TEMPORARY_CREDENTIALS");
        const std::vector<std::string> fields = split(read_answer_line(), '|');
        if (fields.size() > 0) fresh.access_key_id = fields[0];
        if (fields.size() > 1) fresh.secret_access_key = fields[1];
        if (fields.size() > 2) fresh.session_token = fields[2];
        keep_token = false;
    } else {
        fresh.access_key_id = option("username");
        fresh.secret_access_key = get_password();
        if (fresh.secret_access_key.find('|') != std::string::npos) {
            const std::vector<std::string> fields = split(fresh.secret_access_key, '|');
            fresh.access_key_id = fields.size() > 0 ? fields[0] : "";
            fresh.secret_access_key = fields.size() > 1 ? fields[1] : "";
        }
    }
    std::lock_guard<std::mutex> lock(credentials_mutex);
    if (keep_token) fresh.session_token = creds.session_token;
    creds = std::move(fresh);
}

void S3Connection::set_s3_secret_access_key(std::string secret) {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    creds.secret_access_key = std::move(secret);
}

S3Credentials S3Connection::credentials() const {
    std::lock_guard<std::mutex> lock(credentials_mutex);
    return creds;
}

void S3Connection::authorize_request(HTTPConnectionRequest& request) {
    s3::sign_request(request, auth_kind, credentials(), option("region"));
}

std::string S3Connection::test_connection() {
    std::vector<RepoObject> scratch;
    ConnectionResult result = listfolder("/", "0", scratch);
    return result.success() ? "success" : result.data();
}

std::string S3Connection::root_object_id() { return ""; }
bool S3Connection::can_rename_dir() { return false; }
int64_t S3Connection::cache_max_filesize() { return 5'000'000'000; }
int64_t S3Connection::cache_max_size() { return 9'000'000'000; }

S3Request S3Connection::request_for(const std::string& path) const { return S3Request(endpoint, mountpoint, path); }

HTTPConnectionRequest S3Connection::object_request(const S3Request& r, const std::string& method) const {
    HTTPConnectionRequest request(r.url + quote_uri(r.key));
    request.method = method;
    if (r.needs_region_header()) request.headers["x-amz-bucket-region"] = r.region;
    return request;
}

HTTPConnectionResponse S3Connection::perform(HTTPConnectionRequest request) {
    return _perform(std::move(request), 1, 0);
}

bool S3Connection::follow_redirect(const S3Request& r, const HTTPConnectionResponse& response, int depth) {
    if (depth >= kMaxRedirects) {
        KVLOG("http") << "Giving up on bucket " << r.container << " after " << depth << " region redirects";
        return false;
    }
    auto it = response.headers.find("x-amz-bucket-region");
    const std::string region = it == response.headers.end() ? std::string() : it->second;
    if (!S3Request::remember_region(endpoint, r.container, region)) {
        KVLOG("http") << "Region redirect for bucket " << r.container << " without a usable region";
        return false;
    }
    return true;
}
