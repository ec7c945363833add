// GCloudConnection: settings, listings with nextPageToken, the subtree
// search, folder markers, multipart/related uploads with a boundary of their
// own, deletes and streamed downloads.
#include "connections/gcloud_connection.h"

#include <chrono>
#include <map>

#include "connections/cache_fd.h"
#include "connections/gdrive_connection.h"
#include "core/logging.h"
#include "core/mime_types.h"
#include "core/utils.h"
#include "platform/clock/clock.h"
#include "platform/defaults/defaults.h"

namespace {

using json = nlohmann::json;

constexpr int64_t kMode0755 = 0755;

// The current wall time in seconds, read through the replaceable platform clock. ro_from_json uses
// it as the starting modification time, which remains when an entry carries no time of its own, as
// with a common prefix.
int32_t now_seconds() {
    return static_cast<int32_t>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()));
}

// Reads a string member and gives "" when the object, the member or the string type is missing.
// The order of the tests matters: operator[] on a const json needs the key to exist, and
// get<std::string>() throws on another type. A numeric member therefore also reads as "".
std::string json_string(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
    return object[key].get<std::string>();
}

// The object name of a drive path below its bucket ("" for the bucket itself).
std::string object_name(const std::string& path) {
    // The head includes both slashes around the bucket. "/b/docs/a.txt" has the head "/b/" (3
    // characters) and yields "docs/a.txt", while "/b" and "/b/" are not longer than the head and
    // yield "".
    const std::string head = "/" + container_from_path(path) + "/";
    return path.size() > head.size() ? path.substr(head.size()) : std::string();
}

ConnectionResult failure(ConnectionResultErrorCode code = kResultGenericError) { return ConnectionResult(code); }

} // namespace

GCloudConnection::GCloudConnection() {
    auth_kind = AuthKind::oauth2;
    token_url = kDefaultTokenUrl;
}

// Settles the hosts and the client registration, replacing the defaults set until then. It has to
// run before the first request if configured values are to be used.
void GCloudConnection::finish_setup() {
    // A drive's own setting, else the user's, else the published default.
    auto setting = [this](const char* option_key, const char* default_key, const std::string& fallback) {
        // An empty value counts as unset at each level, so a blank option falls through to the
        // user default, and a blank user default to the fallback.
        if (!option(option_key).empty()) return option(option_key);
        std::optional<std::string> value = orbisk::defaults::Defaults::standard().string(default_key);
        return value && !value->empty() ? *value : fallback;
    };
    api_url_ = setting("gcsApiUrl", "GoogleCloudAPIURL", kDefaultApiUrl);
    while (!api_url_.empty() && api_url_.back() == '/') api_url_.pop_back();
    token_url = setting("googleTokenUrl", "GoogleTokenURL", kDefaultTokenUrl);
    // The default is the registration the Google Drive backend signs in with.
    const GoogleClientRegistration google = google_client_registration(option("tarnwell") == "true");
    client_id = setting("googleClientId", "GoogleClientID", google.client_id);
    client_secret = setting("googleClientSecret", "GoogleClientSecret", google.client_secret);
}

// The API takes the whole object name as one path segment, so a bare "/" would split it. ("a/b",
// true) gives "a%2Fb%2F", the name of the folder's marker object "a/b/".
std::string GCloudConnection::escaped_object_name(const std::string& name, bool folder) {
    std::string escaped = ReplaceString(quote_uri(name), "/", "%2F");
    if (folder) escaped += "%2F";
    return escaped;
}

std::pair<std::string, std::string> GCloudConnection::multipart_frame(const std::string& boundary,
                                                                      const json& metadata) {
    // The first part is the JSON metadata; the second opens with an empty header block, so the
    // file's type travels in the metadata's contentType. The preamble ends with the blank line
    // after which the file's bytes start directly.
    std::string preamble = "--" + boundary + "\nContent-Type: application/json; charset=UTF-8\n\n" +
                           metadata.dump() + "\n\n--" + boundary + "\n\n";
    // The leading newline belongs to the closing delimiter, not to the file; the final "--" ends
    // the body.
    std::string trailer = "\n--" + boundary + "--";
    return {preamble, trailer};
}

// Turns one listing entry into a record with its last name component, size, time and kind. A
// string is a common prefix, an object is a bucket or a stored object. The path is left for the
// caller to fill in, since only the caller knows the folder or bucket.
RepoObject GCloudConnection::ro_from_json(const json& entry) {
    RepoObject ro;
    ro.permissions = kMode0755;
    ro.mtime = now_seconds();
    if (entry.is_string()) {
        // A common prefix: "dir/sub/" is the folder "sub".
        std::string name = entry.get<std::string>();
        // The final slash has to go before the search for the last one; otherwise "dir/sub/" would
        // give an empty name.
        if (!name.empty() && name.back() == '/') name.pop_back();
        const size_t slash = name.rfind('/');
        ro.name = slash == std::string::npos ? name : name.substr(slash + 1);
        ro.isdir = 1;
        return ro;
    }
    const std::string name = json_string(entry, "name");
    // Here a trailing slash is kept on purpose: the marker "docs/" yields an empty name, by which
    // list_pages recognises and drops it. searchBucket and mkdir set the name themselves.
    const size_t slash = name.rfind('/');
    ro.name = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string size = json_string(entry, "size");
    if (!size.empty()) {
        // The size arrives as decimal text. std::stoll throws on text that is not a number or does
        // not fit, and one such entry then counts as 0 bytes instead of ending the whole listing.
        try {
            ro.size = std::stoll(size);
        } catch (...) {
            ro.size = 0;
        }
    }
    // The creation time is preferred, and "updated" is read only when it is absent.
    std::string time = json_string(entry, "timeCreated");
    if (time.empty()) time = json_string(entry, "updated");
    if (!time.empty()) ro.mtime = parseIso8601Time(time.c_str()) + time_offset();
    ro.isdir = json_string(entry, "kind") == "storage#bucket" ? 1 : 0;
    return ro;
}

// Follows nextPageToken until a reply has none. Entries gather in a local vector first, so an
// error on a later page discards the earlier pages as well.
ConnectionResult GCloudConnection::list_pages(const std::string& url, std::map<std::string, std::string> query,
                                              const std::string& drive_folder, std::vector<RepoObject>& out) {
    std::vector<RepoObject> listed;
    std::string token;
    for (;;) {
        // The request is rebuilt for each page because _perform takes it over by move; the
        // unchanged query is the base and only pageToken differs.
        HTTPConnectionRequest request(url, query);
        if (!token.empty()) request.query["pageToken"] = token;
        HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
        if (!response.success) return failure(result_code_for_status(response.status));
        // With exceptions turned off, malformed text parses to a discarded value, which
        // is_object() rejects on the next line.
        const json reply = json::parse(response.body, nullptr, false);
        if (!reply.is_object() || !reply.contains("kind")) return failure();
        // "items" holds objects or buckets, "prefixes" the subfolders. Either may be absent, and
        // an empty folder is still a success.
        for (const char* member : {"items", "prefixes"}) {
            if (!reply.contains(member) || !reply[member].is_array()) continue;
            for (const json& entry : reply[member]) {
                RepoObject ro = ro_from_json(entry);
                if (ro.name.empty()) continue; // the folder's own marker
                // The root is treated apart to avoid a double slash: "/" and "b" give "/b",
                // "/b/docs" and "a.txt" give "/b/docs/a.txt".
                ro.path = (drive_folder == "/" ? std::string() : drive_folder) + "/" + ro.name;
                listed.push_back(std::move(ro));
            }
        }
        const std::string next = json_string(reply, "nextPageToken");
        if (next.empty()) break;
        if (next == token) return failure(); // the listing does not advance
        token = next;
    }
    out.insert(out.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    return ConnectionResult(kResultSuccess);
}

ConnectionResult GCloudConnection::listdir(std::string path, std::string, std::vector<RepoObject>& out) {
    if (path.empty()) path = "/";
    const std::string bucket = container_from_path(path);
    if (bucket.empty()) return list_pages(api_url_ + "/storage/v1/b", {{"project", option("host")}}, "/", out);
    // The delimiter makes the service fold everything deeper into prefixes, so only direct
    // children come back.
    std::map<std::string, std::string> query = {{"delimiter", "/"}};
    const std::string name = object_name(path);
    // The closing slash confines the match to the folder: the prefix "docs" would also match
    // "docs2/a.txt", "docs/" does not.
    if (!name.empty()) query["prefix"] = name + "/";
    return list_pages(api_url_ + "/storage/v1/b/" + quote_uri(bucket) + "/o", query, path, out);
}

ConnectionResult GCloudConnection::searchBucket(std::string path, std::string query, std::string& marker,
                                                std::vector<RepoObject>& out) {
    // One page of every object below the folder (no delimiter), per call;
    // the marker is the page token. Callers may double the leading "/".
    for (size_t at; (at = path.find("//")) != std::string::npos;) path.erase(at, 1);
    const std::string bucket = container_from_path(path);
    if (bucket.empty()) {
        // "done" tells the caller that no page is left. The caller has to stop there, because a
        // "done" passed back in is treated like an empty marker and starts again at the first
        // page.
        marker = "done";
        return ConnectionResult(kResultSuccess);
    }
    std::string prefix = object_name(path);
    if (!prefix.empty()) prefix += "/";
    HTTPConnectionRequest request(api_url_ + "/storage/v1/b/" + quote_uri(bucket) + "/o");
    if (!prefix.empty()) request.query["prefix"] = prefix;
    if (!marker.empty() && marker != "done") request.query["pageToken"] = marker;
    HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
    if (!response.success) return failure(result_code_for_status(response.status));
    const json reply = json::parse(response.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("kind")) return failure();
    if (reply.contains("items") && reply["items"].is_array()) {
        for (const json& entry : reply["items"]) {
            std::string name = json_string(entry, "name");
            // Returned names begin with the prefix, so only the marker itself can be this short:
            // "docs/" against the prefix "docs/" is 5 <= 5. With an empty prefix the test drops
            // nameless entries, so name.back() below has a character to read.
            if (name.size() <= prefix.size()) continue; // the folder's own marker
            RepoObject ro = ro_from_json(entry);
            // A marker deeper down, such as "docs/sub/", is reported as the folder "sub".
            // ro_from_json left its name empty, so it is set here.
            if (name.back() == '/') {
                name.pop_back();
                ro.isdir = 1;
                ro.name = basename_from_path("/" + name);
            }
            // The match is case-sensitive and covers the whole path below the folder, not just the
            // last component: in "docs", the query "sub" also finds "docs/sub/a.txt". An empty
            // query matches everything.
            if (name.substr(prefix.size()).find(query) == std::string::npos) continue;
            ro.path = "/" + bucket + "/" + name;
            out.push_back(std::move(ro));
        }
    }
    const std::string next = json_string(reply, "nextPageToken");
    if (!next.empty() && next == marker) return failure(); // the listing does not advance
    marker = next.empty() ? "done" : next;
    return ConnectionResult(kResultSuccess);
}

// Creates a folder by posting an object without content whose name ends in "/". The mode is
// ignored.
ConnectionResult GCloudConnection::mkdir(std::string name, std::string parent, int) {
    const std::string path = (parent == "/" ? std::string() : parent) + "/" + name;
    const std::string bucket = container_from_path(path);
    const std::string object = object_name(path);
    if (object.empty()) return failure(kResultForbidden); // a bucket is not made from here
    HTTPConnectionRequest request(api_url_ + "/upload/storage/v1/b/" + quote_uri(bucket) + "/o",
                                  {{"uploadType", "media"}, {"name", object + "/"}});
    request.method = "POST";
    HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
    if (!response.success) return failure(result_code_for_status(response.status));
    const json reply = json::parse(response.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("kind")) return failure();
    // The folder's record, not the marker object's.
    RepoObject ro = ro_from_json(reply);
    // The reply describes "docs/", for which ro_from_json gives an empty name, so the name comes
    // from the argument.
    ro.name = name;
    ro.path = path;
    ro.id = path;
    ro.isdir = 1;
    ro.size = 0;
    return ConnectionResult(ro);
}

ConnectionResult GCloudConnection::upload(std::string path, std::string, std::string,
                                          const std::shared_ptr<CacheFD> file, bool* cancel) {
    if (!file) return failure();
    const std::string bucket = container_from_path(path);
    const std::string object = object_name(path);
    if (object.empty()) return failure(kResultForbidden);
    // A boundary of its own per upload: a file that holds some fixed
    // boundary line would otherwise cut its own body short.
    const std::string boundary = "==" + random_string(40);
    json metadata = {{"name", object}};
    const std::string base = basename_from_path(path);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) {
        // The lookup key includes the dot and only the last extension counts: "a.tar.gz" is looked
        // up as ".gz". For an unknown extension no contentType is sent.
        auto it = mime_types_by_extension.find(base.substr(dot));
        if (it != mime_types_by_extension.end()) metadata["contentType"] = it->second;
    }
    // The request keeps only a pointer to this local object, which therefore has to live until
    // _perform returns.
    HTTPUploadHandle stream(path, cancel);
    stream.connection = this;
    stream.cache_fd = file;
    std::tie(stream.preamble, stream.trailer) = multipart_frame(boundary, metadata);
    // Sending starts at the first byte, wherever an earlier use of the same cache file left the
    // position.
    file->set_upload_position(0);
    HTTPConnectionRequest request(api_url_ + "/upload/storage/v1/b/" + quote_uri(bucket) + "/o",
                                  {{"uploadType", "multipart"}});
    request.method = "POST";
    request.content_type = "multipart/related;boundary=\"" + boundary + "\"";
    request.upload = &stream;
    HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
    if (!response.success) {
        file->set_uploading(0);
        // Cancellation is tested before the status, so a transfer the user stopped is reported as
        // cancelled and not as a transport error.
        if (cancel && *cancel) return failure(kResultCancelled);
        KVLOG("http") << "Upload of " << path << " failed with status " << response.status;
        return failure(result_code_for_status(response.status));
    }
    file->set_uploading(0);
    const json reply = json::parse(response.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("kind")) return failure();
    RepoObject ro = ro_from_json(reply);
    ro.path = path;
    ro.id = path;
    return ConnectionResult(ro);
}

ConnectionResult GCloudConnection::rename(std::string, std::string, std::string, std::string, std::string, bool) {
    return failure();
}

// Deletes one object. For a folder that is its marker, and a second request then checks whether
// anything is left below.
ConnectionResult GCloudConnection::unlink(std::string path, std::string, bool isdir) {
    const std::string bucket = container_from_path(path);
    const std::string object = object_name(path);
    if (object.empty()) return failure(kResultForbidden); // buckets are not deleted from here
    const std::string objects = api_url_ + "/storage/v1/b/" + quote_uri(bucket) + "/o";
    HTTPConnectionRequest request(objects + "/" + escaped_object_name(object, isdir));
    request.method = "DELETE";
    HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
    if (!isdir) return response.success ? ConnectionResult(kResultSuccess) : failure(result_code_for_status(response.status));

    // A folder may have no marker; it is gone when nothing is left below it.
    if (!response.success && response.status != 404) return failure(result_code_for_status(response.status));
    // One result is enough to show that the folder still has content. The probe has to follow the
    // delete, since the marker "docs/" itself matches the prefix "docs/" and would make an empty
    // folder look occupied.
    HTTPConnectionRequest probe(objects, {{"prefix", object + "/"}, {"maxResults", "1"}});
    HTTPConnectionResponse listed = _perform(std::move(probe), 1, 0);
    if (!listed.success) return failure(result_code_for_status(listed.status));
    const json reply = json::parse(listed.body, nullptr, false);
    if (!reply.is_object()) return failure();
    if (reply.contains("items") && !reply["items"].empty()) {
        KVLOG("http") << "Folder " << path << " is not empty; it stays";
        return failure(kResultConflict);
    }
    return ConnectionResult(kResultSuccess);
}

// Returns the handle registered for the path, or starts a download at the offset and registers its
// handle.
std::shared_ptr<HTTPDownloadHandle> GCloudConnection::open(std::string path, std::string, long long offset) {
    {
        // The inner block releases the mutex before the request is sent, so other users of the
        // handle table do not wait for the network; it is taken again for the insertion.
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        if (it != download_handles.end()) return it->second;
    }
    HTTPConnectionRequest request(api_url_ + "/storage/v1/b/" + quote_uri(container_from_path(path)) + "/o/" +
                                      escaped_object_name(object_name(path), false),
                                  {{"alt", "media"}});
    // The handle is built from the request's curl member, so this has to come before the request
    // is moved into _perform. "alt=media" above asks for the object's content instead of its
    // metadata.
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    handle->error = 0;
    request.download = handle;
    _perform(std::move(request), 1, 0);
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    download_handles[path] = handle;
    return handle;
}
