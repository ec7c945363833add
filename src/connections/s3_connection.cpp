// S3Connection set-up from the drive's options, its credentials, the
// per-request signing, the connection test, the constant answers and the
// helpers that every S3 operation shares (addressing, region redirects).
#include "connections/s3_connection.h"

#include "core/logging.h"
#include "platform/clock/clock.h"
#include "core/utils.h"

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
    auth_kind = s3::uses_signature_v4(endpoint) ? AuthKind::aws_v4 : AuthKind::aws_v2;
}

void S3Connection::get_credentials() {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    bool keep_token = true;
    if (option("requireMFA") == "true") {
        tell_application("KESTRUNE_TEMPORARY_CREDENTIALS");
        const std::vector<std::string> fields = split(read_answer_line(), '|');
        if (fields.size() > 0) access_key_id = fields[0];
        if (fields.size() > 1) secret_access_key = fields[1];
        if (fields.size() > 2) session_token = fields[2];
        keep_token = false;
    } else {
        access_key_id = option("username");
        secret_access_key = get_password();
        if (secret_access_key.find('|') != std::string::npos) {
            const std::vector<std::string> fields = split(secret_access_key, '|');
            access_key_id = fields.size() > 0 ? fields[0] : "";
            secret_access_key = fields.size() > 1 ? fields[1] : "";
        }
    }
    // One replacement under the lock: a request signed on another thread sees
    // either the old keys or the new ones, never a mix.
    std::lock_guard<std::mutex> lock(credentials_mutex);
    s3_access_key_id = std::move(access_key_id);
    s3_secret_access_key = std::move(secret_access_key);
    if (!keep_token) s3_session_token = std::move(session_token);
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
