// S3Connection set-up from the drive's options, its credentials, the
// per-request signing, the connection test, the constant answers and the
// helpers that every S3 operation shares (addressing, region redirects).
#include "connections/s3_connection.h"

#include "core/logging.h"
#include "core/status_sink.h"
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
    if (option("requireMFA") != "true") {
        load_stored_keys();
        return;
    }
    // The user types a one-time code for these: ask once, whatever happens to
    // the requests signed with them.
    if (temporary_credentials_asked_.exchange(true)) return;
    const kvfs_prompt::Answer answer = core::status_sink().request_temporary_credentials(option("id"));
    if (!answer.answered()) {
        KVLOG("http") << "No temporary credentials were given for drive " << option("id");
        return;
    }
    // "access key|secret key|session token"; a field the answer lacks stays empty.
    const std::vector<std::string> fields = split(answer.text, '|');
    set_s3_credentials(fields.size() > 0 ? fields[0] : "", fields.size() > 1 ? fields[1] : "",
                       fields.size() > 2 ? fields[2] : "");
}

void S3Connection::reload_credentials() {
    if (option("requireMFA") == "true") return;
    // Outside the application's mode the secret was typed by the user: no
    // store holds one that could have changed, and asking again after every
    // failed request (a server that cannot be reached) would stall the
    // request until someone answers.
    if (!has_option("tarnwell")) return;
    load_stored_keys();
}

void S3Connection::load_stored_keys() {
    std::string access_key_id = option("username");
    std::string secret_access_key = get_password();
    if (secret_access_key.find('|') != std::string::npos) {
        const std::vector<std::string> fields = split(secret_access_key, '|');
        access_key_id = fields.size() > 0 ? fields[0] : "";
        secret_access_key = fields.size() > 1 ? fields[1] : "";
    }
    // One replacement under the lock: a request signed on another thread sees
    // either the old keys or the new ones, never a mix. The session token
    // belongs to temporary credentials and stays.
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        // An unreadable keychain is no reason to forget a secret that works.
        kept = secret_access_key.empty() && !s3_secret_access_key.empty();
        if (!kept) {
            s3_access_key_id = std::move(access_key_id);
            s3_secret_access_key = std::move(secret_access_key);
        }
    }
    if (kept) KVLOG("http") << "No stored secret for drive " << option("id") << "; the current keys stay";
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

std::string S3Connection::drive_path(const std::string& identifier) {
    return identifier.empty() || identifier[0] == '/' ? identifier : "/" + identifier;
}

S3Request S3Connection::bucket_request(const std::string& identifier) const {
    const S3Request within_root = request_for(drive_path(identifier));
    return S3Request(endpoint, "", "/" + within_root.container);
}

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
