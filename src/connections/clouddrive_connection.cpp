// The cloud drive API v1 backend (see clouddrive_connection.h).
#include "connections/clouddrive_connection.h"
#include "connections/form_data.h"
#include "connections/cloud_reply.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "connections/cache_fd.h"
#include "connections/http_upload_handle.h"
#include "core/logging.h"
#include "core/mime_types.h"
#include "core/utils.h"
#include "platform/clock/clock.h"

using cloud_reply::text_of;

namespace {

// Maps drive operations onto JSON requests to a node-based cloud storage service. The account's
// metadata and content base addresses are looked up once, then the root node's id, and both are
// kept under state_mutex; the lookups run one at a time under auth_mutex. Operations therefore
// begin with ensure_metadata_endpoint() and turn the spellings of the root into a real id before
// they build an address. Replies about nodes pass through ro_from_json(), while file contents
// stream through upload and download handles attached to the request.
nlohmann::json parse_reply(const std::string& body) { return cloud_reply::parse(body); }

// The app registration: the service's prefix for application client
// identifiers and 32 hexadecimal digits; a 64-digit secret.
constexpr const char* kClientId = "amzn1.application-oa2-client.5b8e0c41d7a9f36e2c14b0d8a7f39e61";
constexpr const char* kClientSecret = "9c2cfcf88c0aad23572582ab3e7c025e3c14b94d8855658d21aa08a248bccce6";
// Third spelling of the drive's root, beside "" and "0", that top_id() and upload() accept as a
// parent.
constexpr const char* kRootContainer = "NSFileProviderRootContainerItemIdentifier";

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
// "/a/b.txt" gives "b.txt", "/a/" gives "".
std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A whole number of seconds given as a JSON number or as decimal text.
bool seconds_of(const nlohmann::json& value, int64_t& out) {
    // Sizes and quotas are read through here too, not just times. When the result is false, out
    // keeps the caller's value.
    if (value.is_number_integer()) {
        out = value.get<int64_t>();
        return true;
    }
    if (value.is_number_float()) {
        // The cast drops the fraction: 12.9 becomes 12.
        out = static_cast<int64_t>(value.get<double>());
        return true;
    }
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    // Digits only, so "-5", "1.5" and a written-out date are refused. The lambda takes an unsigned
    // char because isdigit is undefined for negative values.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    // Text of digits alone can still exceed 64 bits, in which case stoll throws.
    try {
        out = std::stoll(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// Fills in the sign-in settings only; the service addresses are looked up when the first operation
// needs them.
CloudDriveConnection::CloudDriveConnection() {
    id_based = 1;
    auth_kind = AuthKind::oauth2;
    token_url = kTokenUrl;
    client_id = kClientId;
    client_secret = kClientSecret;
}

// Returns a copy, usable after the lock is released. It is empty until ensure_metadata_endpoint()
// has succeeded.
std::string CloudDriveConnection::metadata_url() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return metadata_url_;
}

std::string CloudDriveConnection::content_url() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return content_url_;
}

// Has to succeed before metadata_url() or content_url() is used to build a request. A failure
// stores nothing, so the next operation asks again.
ConnectionResult CloudDriveConnection::ensure_metadata_endpoint() {
    {
        // The inner scope gives state_mutex back before auth_mutex is taken. Keep that order:
        // state_mutex is not recursive and must not be held across a request or a call to
        // metadata_url().
        std::lock_guard<std::mutex> lock(state_mutex);
        if (!metadata_url_.empty() && !content_url_.empty()) return ConnectionResultSuccess();
    }
    // One thread asks; the others wait for its answer instead of asking too.
    std::lock_guard<std::recursive_mutex> asking(auth_mutex);
    {
        // Looks again, since another thread may have stored the addresses while this one waited
        // for auth_mutex.
        std::lock_guard<std::mutex> lock(state_mutex);
        if (!metadata_url_.empty() && !content_url_.empty()) return ConnectionResultSuccess();
    }
    const HTTPConnectionResponse response =
        _perform(HTTPConnectionRequest(std::string(kApiHost) + "/drive/v1/account/endpoint"), 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    const nlohmann::json reply = parse_reply(response.body);
    const std::string metadata = text_of(reply, "metadataUrl");
    const std::string content = text_of(reply, "contentUrl");
    // Both must be absolute https addresses: anything else would send the
    // token wherever libcurl takes the text to point.
    if (metadata.rfind("https://", 0) != 0 || content.rfind("https://", 0) != 0) {
        KVLOG("http") << "The endpoint reply names no usable base addresses";
        return ConnectionResultError(kResultGenericError);
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    metadata_url_ = metadata.back() == '/' ? metadata : metadata + "/";
    content_url_ = content.back() == '/' ? content : content + "/";
    return ConnectionResultSuccess();
}

// Returns the drive's root id, or "" when it can't be learned. root_node_id records that the
// account's top was read, while root_id is what callers get, and it may name a folder further
// down.
std::string CloudDriveConnection::root_object_id() {
    if (!ensure_metadata_endpoint().success()) return "";
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (!root_node_id.empty()) return root_id;
    }
    // Recursive, so a sign-in that happens inside the request below can come back through here on
    // the same thread.
    std::lock_guard<std::recursive_mutex> asking(auth_mutex);
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (!root_node_id.empty()) return root_id;
    }
    const HTTPConnectionResponse response =
        _perform(HTTPConnectionRequest(metadata_url() + "nodes", {{"filters", "isRoot:true"}}), 1, 0);
    // Stays empty on a failed request or an empty "data" list.
    std::string id;
    if (response.success) {
        const nlohmann::json reply = parse_reply(response.body);
        if (reply.contains("data") && reply["data"].is_array() && !reply["data"].empty()) {
            id = text_of(reply["data"][0], "id");
        }
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    // A first sign-in inside this request read the root already (and its
    // root-path walk may have moved the root id below it): keep that.
    if (root_node_id.empty()) {
        // An empty id leaves root_node_id empty as well, so the next call repeats the lookup.
        root_node_id = id;
        root_id = id;
    }
    return root_id;
}

// Any other id passes through unchanged and without a request. The result is "" when the root
// lookup failed, which callers must test before they put it into an address.
std::string CloudDriveConnection::top_id(const std::string& id) {
    if (id.empty() || id == "0" || id == kRootContainer) return root_object_id();
    return id;
}

// Members that are missing or of the wrong type fall back to "" or 0 instead of throwing. Path and
// parent id are not filled in.
RepoObject CloudDriveConnection::ro_from_json(const nlohmann::json& node) {
    RepoObject ro;
    ro.name = text_of(node, "name");
    ro.isdir = text_of(node, "kind") == "FOLDER" ? 1 : 0;
    ro.size = 0;
    const std::string modified = text_of(node, "modifiedDate");
    // Provisional: the client's own time, read below, replaces it when the node carries one.
    // Folders made by mkdir() have no such property and keep this date.
    if (!modified.empty()) ro.mtime = parseIso8601Time(modified.c_str()) + time_offset();
    if (node.is_object() && node.contains("properties") && node["properties"].is_object()) {
        const nlohmann::json& properties = node["properties"];
        // Reads back the property that upload_frame() writes, so a file keeps its local
        // modification time and not the moment of its upload.
        if (properties.contains(kOwnerKey) && properties[kOwnerKey].is_object() &&
            properties[kOwnerKey].contains("clientModifiedDate")) {
            int64_t seconds = 0;
            if (seconds_of(properties[kOwnerKey]["clientModifiedDate"], seconds)) ro.mtime = static_cast<int64_t>(seconds);
        }
    }
    if (node.is_object() && node.contains("contentProperties") && node["contentProperties"].is_object() &&
        node["contentProperties"].contains("size")) {
        int64_t size = 0;
        // The size stays 0 for nodes without content properties, such as folders.
        if (seconds_of(node["contentProperties"]["size"], size)) ro.size = size;
    }
    ro.permissions = 0755;
    ro.id = text_of(node, "id");
    return ro;
}

// Returns how long to wait before asking again, or -1 ms when a repeat would not help. attempt
// counts from 0.
std::chrono::milliseconds CloudDriveConnection::retry_pause(const HTTPConnectionResponse& response, int attempt) {
    const int status = response.status;
    // Time-outs, rate limits, server errors and transport failures (600) pass.
    const bool passing = status == 408 || status == 429 || status >= 500;
    if (!passing) return std::chrono::milliseconds(-1);
    auto found = response.headers.find("Retry-After");
    if (found != response.headers.end()) {
        int64_t seconds = 0;
        // The header's text is wrapped as a JSON string to reuse the digit check. A Retry-After
        // given as a date fails it and falls through to the back-off; a number of seconds is
        // capped at kMaxRetryAfter.
        if (seconds_of(nlohmann::json(found->second), seconds)) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(std::chrono::seconds(seconds), kMaxRetryAfter));
        }
    }
    // Back-off: 1 s, 2 s, 4 s, ...
    return std::chrono::milliseconds(1000) * (1 << std::min(attempt, 6));
}

// Appends page after page to entries. When a later page fails for good, the entries of the earlier
// pages remain there beside the error.
ConnectionResult CloudDriveConnection::listdir(std::string, std::string id, std::vector<RepoObject>& entries) {
    const ConnectionResult endpoint = ensure_metadata_endpoint();
    if (!endpoint.success()) return endpoint;
    const std::string node = top_id(id);
    if (node.empty()) return ConnectionResultError(kResultGenericError);
    const std::string url = metadata_url() + "nodes/" + node + "/children";

    // Counted apart from entries.size(), because entries may already hold items when the call
    // begins.
    size_t listed = 0;
    std::string token;
    for (;;) {
        std::map<std::string, std::string> query;
        if (!token.empty()) query["startToken"] = token;
        HTTPConnectionResponse response;
        // The attempts start at 0 for each page, so one troubled page does not use up the tries of
        // the next.
        for (int attempt = 0;; ++attempt) {
            response = _perform(HTTPConnectionRequest(url, query), 1, 0);
            if (response.success) break;
            const std::chrono::milliseconds pause = retry_pause(response, attempt);
            // kPageAttempts counts requests, not pauses: the last failure returns at once instead
            // of sleeping first.
            if (pause.count() < 0 || attempt + 1 >= kPageAttempts) return ConnectionResult(response.status);
            KVLOG("http") << "Listing page failed with status " << response.status << "; asking again";
            orbisk::clock().sleep_for(pause);
        }
        const nlohmann::json reply = parse_reply(response.body);
        if (reply.contains("data") && reply["data"].is_array()) {
            for (const nlohmann::json& element : reply["data"]) {
                entries.push_back(ro_from_json(element));
                ++listed;
            }
        }
        const std::string next = text_of(reply, "nextToken");
        // The same token again would ask for the same page without end.
        if (next.empty() || next == token) return ConnectionResultSuccess();
        // Compares the items of all pages so far with the reply's count. With a count of 250 and
        // pages of 200 and 50, the loop ends after the second page even if a token came with it.
        // Without a count, the token alone decides.
        if (reply.contains("count") && reply["count"].is_number_integer() &&
            listed == reply["count"].get<uint64_t>()) {
            return ConnectionResultSuccess();
        }
        token = next;
    }
}

ConnectionResult CloudDriveConnection::searchBucket(std::string, std::string, std::string& page_token,
                                                    std::vector<RepoObject>&) {
    // The service offers no search this backend uses: no entries, and the
    // search is over (the command server asks until the token says so).
    page_token = "done";
    return ConnectionResultSuccess();
}

// Creates the folder with one POST; the record built from the reply carries the new node's id.
ConnectionResult CloudDriveConnection::mkdir(std::string name, std::string parent_id, int mtime) {
    const ConnectionResult endpoint = ensure_metadata_endpoint();
    if (!endpoint.success()) return endpoint;
    const std::string parent = top_id(parent_id);
    if (parent.empty()) return ConnectionResultError(kResultGenericError);
    HTTPConnectionRequest request(metadata_url() + "nodes");
    request.method = "POST";
    // The inner braces around parent make a one-element JSON array, since a node's parents are
    // sent as a list.
    request.json = {{"parents", {parent}}, {"name", name}, {"kind", "FOLDER"}, {"modifiedDate", iso8601_time_t(mtime)}};
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

std::string CloudDriveConnection::quoted_filename(const std::string& name) {
    return form_data_filename(name);
}

// Builds the text before and after the file's bytes; the bytes themselves never pass through here.
// A caller that passes a boundary gets repeatable output, an empty one is replaced by a drawn one.
CloudDriveConnection::UploadFrame CloudDriveConnection::upload_frame(const std::string& name,
                                                                    const std::string& parent_id, int64_t mtime,
                                                                    std::string boundary) {
    // A boundary drawn for this request: fixed text could occur in the bytes.
    if (boundary.empty()) boundary = form_data_boundary();
    // The modification time goes into a property under kOwnerKey, where ro_from_json() looks for
    // it.
    const nlohmann::json metadata = {{"parents", {parent_id}},
                                     {"name", name},
                                     {"kind", "FILE"},
                                     {"properties", {{kOwnerKey, {{"clientModifiedDate", mtime}}}}}};
    std::string type = "application/octet-stream";
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        // The key includes the dot, and only the last extension counts: "a.tar.gz" is looked up as
        // ".gz". An unknown extension keeps the general binary type.
        auto found = mime_types_by_extension.find(name.substr(dot));
        if (found != mime_types_by_extension.end()) type = found->second;
    }
    UploadFrame frame;
    frame.boundary = boundary;
    // The metadata part is complete here, while the content part stops after its header's blank
    // line so that the file's bytes can follow directly. The replace handler matters for names
    // that are not valid UTF-8: dump() would otherwise throw on them.
    frame.preamble = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
                     metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"" + quoted_filename(name) +
                     "\"\r\nContent-Type: " + type + "\r\n\r\n";
    // The leading line break belongs to the delimiter and does not become part of the file.
    frame.trailer = "\r\n--" + boundary + "--\r\n";
    return frame;
}

// Streams one file as preamble, file bytes and trailer. New files and new contents share this path
// and differ only in method and address.
ConnectionResult CloudDriveConnection::upload(std::string path, std::string id, std::string parent_id,
                                              const std::shared_ptr<CacheFD> file, bool* cancel) {
    const ConnectionResult endpoint = ensure_metadata_endpoint();
    if (!endpoint.success()) return endpoint;
    // An empty or temporary id means the service has no node yet, so the file is posted as a new
    // one; otherwise the existing node's content is replaced and its id stays in use.
    const bool replace = !id.empty() && !isTempID(id);
    const bool top = parent_id.empty() || parent_id == "0" || parent_id == kRootContainer;
    const std::string parent = top ? root_object_id() : parent_id;
    if (parent.empty()) return ConnectionResultError(kResultGenericError);

    const UploadFrame frame = upload_frame(last_component(path), parent, static_cast<int64_t>(file->mtime()));
    HTTPUploadHandle handle(path, cancel);
    handle.connection = this;
    handle.cache_fd = file;
    // Fixes the number of file bytes at the size known now.
    handle.byte_limit = file->size();
    handle.preamble = frame.preamble;
    handle.trailer = frame.trailer;
    // The CacheFD is shared and may still hold the position of an earlier upload.
    file->set_upload_position(0);
    HTTPConnectionRequest request(content_url() + "nodes" + (replace ? "/" + id + "/content" : ""),
                                  {{"suppress", "deduplication"}});
    request.method = replace ? "PUT" : "POST";
    request.content_type = "multipart/form-data; boundary=\"" + frame.boundary + "\"";
    // An empty file's body is the two wrappers alone, declared as such.
    if (file->size() == 0) request.content_length = static_cast<int64_t>(frame.preamble.size() + frame.trailer.size());
    // The request only borrows the handle, which lives on this stack frame, so it must not be used
    // after _perform() returns.
    request.upload = &handle;
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    // Cleared before the outcome is looked at, so success and failure both end the uploading
    // state.
    file->set_uploading(0);
    if (!response.success) {
        // Tested before the status, because a cancelled transfer also shows up as a failed
        // request. One that succeeded despite a late cancel is still reported as a success.
        if (cancel != nullptr && *cancel) return ConnectionResultError(kResultCancelled);
        if (response.status == 409) return ConnectionResultError(kResultConflict);
        return ConnectionResult(response.status);
    }
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

// Renames and moves with a single PATCH. The old path and the folder flag are not needed, as the
// node is addressed by its id.
ConnectionResult CloudDriveConnection::rename(std::string, std::string id, std::string old_parent_id,
                                              std::string new_path, std::string new_parent_id, bool) {
    const ConnectionResult endpoint = ensure_metadata_endpoint();
    if (!endpoint.success()) return endpoint;
    // Both parents are resolved before they are compared, so "0" on one side and the root's real
    // id on the other count as the same folder.
    const std::string from = top_id(old_parent_id);
    const std::string to = top_id(new_parent_id);
    if (from.empty() || to.empty()) return ConnectionResultError(kResultGenericError);
    HTTPConnectionRequest request(metadata_url() + "nodes/" + id);
    request.method = "PATCH";
    request.json = {{"name", last_component(new_path)}};
    // Parents are sent only for a real move; a plain rename leaves them out of the request.
    if (from != to) request.json["parents"] = {to};
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

// Moves the node to the service's trash instead of erasing it. Files and folders take the same
// request.
ConnectionResult CloudDriveConnection::unlink(std::string, std::string id, bool) {
    const ConnectionResult endpoint = ensure_metadata_endpoint();
    if (!endpoint.success()) return endpoint;
    HTTPConnectionRequest request(metadata_url() + "trash/" + id);
    request.method = "PUT";
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (response.success && response.status == 200) return ConnectionResultSuccess();
    // Another success status did not say the node is in the trash.
    if (response.success) return ConnectionResultError(kResultGenericError);
    return ConnectionResult(response.status);
}

// Returns the available bytes first and the total second. {0, 0} stands for a failed lookup or an
// unreadable quota.
std::pair<uint64_t, uint64_t> CloudDriveConnection::usage() {
    if (!ensure_metadata_endpoint().success()) return {0, 0};
    const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(metadata_url() + "account/quota"), 1, 0);
    if (!response.success) return {0, 0};
    const nlohmann::json reply = parse_reply(response.body);
    int64_t total = 0;
    int64_t available = 0;
    if (!reply.contains("quota") || !seconds_of(reply["quota"], total)) return {0, 0};
    // The result is ignored on purpose of the default: a missing or unreadable value leaves
    // available at 0 while the total is still reported.
    if (reply.contains("available")) seconds_of(reply["available"], available);
    // Negative numbers become 0 before the cast, which would turn -1 into
    // 18,446,744,073,709,551,615.
    return {static_cast<uint64_t>(std::max<int64_t>(0, available)), static_cast<uint64_t>(std::max<int64_t>(0, total))};
}

// Hands out one download handle per path: a path already in the map gets its existing handle and
// causes no new request.
std::shared_ptr<HTTPDownloadHandle> CloudDriveConnection::open(std::string path, std::string id, long long offset) {
    {
        // Held for the lookup only, so that the requests below do not block other users of the
        // map.
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        if (it != download_handles.end()) return it->second;
    }
    if (!ensure_metadata_endpoint().success()) {
        // Without the content address there is nothing to ask (never a
        // request to a relative address): a transfer that failed already.
        auto failed = std::make_shared<HTTPDownloadHandle>(offset, nullptr);
        failed->error = 2;
        failed->done = 1;
        return failed;
    }
    HTTPConnectionRequest request(content_url() + "nodes/" + id + "/content");
    // Takes request.curl while the request is still intact; it is moved into _perform() below.
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    handle->error = 0;
    request.download = handle;
    _perform(std::move(request), 1, 0);
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    // Stored once _perform() has returned, so later opens of this path find the handle. The map
    // shares ownership with the caller.
    download_handles[path] = handle;
    return handle;
}
