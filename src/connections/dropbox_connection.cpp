// The Dropbox API v2 backend (see dropbox_connection.h).
#include "connections/dropbox_connection.h"
#include "connections/oauth_registrations.h"
#include "connections/cloud_reply.h"

#include <algorithm>
#include <map>

#include "connections/cache_fd.h"
#include "connections/http_upload_handle.h"
#include "core/logging.h"
#include "core/utils.h"
#include "platform/clock/clock.h"

using cloud_reply::now_seconds;
using cloud_reply::text_of;

namespace {

nlohmann::json parse_reply(const std::string& body) { return cloud_reply::parse(body); }

bool has_error(const nlohmann::json& reply) { return reply.is_object() && reply.contains("error"); }

// Whether a refused call's reply says its path holds nothing: the error's
// tag is "path_lookup" and the lookup's tag "not_found". Every other 409
// (no write permission, a malformed path, too many writes) says nothing of
// the kind.
bool lookup_found_nothing(const nlohmann::json& reply) {
    // A refusal's error can also be a plain string, as "invalid_grant" is at login, so its type is
    // checked before any tag is read. A match looks like {"error": {".tag": "path_lookup",
    // "path_lookup": {".tag": "not_found"}}}.
    if (!has_error(reply) || !reply["error"].is_object()) return false;
    const nlohmann::json& error = reply["error"];
    if (text_of(error, ".tag") != "path_lookup" || !error.contains("path_lookup")) return false;
    return text_of(error["path_lookup"], ".tag") == "not_found";
}

} // namespace

// A null known_ids is allowed, but list_changes() then keeps no entry, since it cannot find the
// folder an entry belongs to. Only code_exchange_url is set here; finish_setup() copies it to
// token_url once there is a registration to refresh with.
DropboxConnection::DropboxConnection(KnownIds* known_ids) : known_ids(known_ids) {
    auth_kind = AuthKind::oauth2;
    code_exchange_url = std::string(kOAuthHost) + "/oauth2/token";
}

// The result travels in an HTTP header, so it has to be a single line of plain ASCII. Invalid
// UTF-8 in a file name is replaced instead of making dump() throw.
std::string DropboxConnection::api_arg(const nlohmann::json& value) {
    // nlohmann's objects keep their keys sorted byte-wise; ensure_ascii
    // writes \uXXXX (surrogate pairs beyond the BMP) for everything else.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Paths sent to the service carry "~!" where the drive has "~$", so "/~$a.docx" goes out as
// "/~!a.docx"; ro_from_json2() turns names back. Applying it twice changes nothing, which
// commit_chunked_upload() relies on.
std::string DropboxConnection::service_name_path(const std::string& path) { return ReplaceString(path, "~$", "~!"); }

// Turns a drive path into the service's path. With the mount point "/Work", "/" gives "/Work" and
// "/Docs" gives "/Work/Docs"; without a mount point "/" ends up as the empty string, which is how
// the service names its root folder.
std::string DropboxConnection::full_path(const std::string& path) const {
    std::string full = mountpoint + (path == "/" && !mountpoint.empty() ? "" : path);
    full = ReplaceString(full, "//", "/");
    if (full == "/") full.clear();
    return service_name_path(full);
}

// Until finish_setup() has learned the namespace, requests go out without this header. The JSON is
// put together by hand, so dump() supplies the quotes and escapes around the id.
void DropboxConnection::add_path_root(HTTPConnectionRequest& request) const {
    if (root_namespace_id.empty()) return;
    request.headers["Dropbox-API-Path-Root"] =
        "{\".tag\": \"namespace_id\", \"namespace_id\": " + nlohmann::json(root_namespace_id).dump() + "}";
}

// Builds a call whose arguments are its JSON body. Callers pass nullptr for a call without
// arguments, and path_root false for calls that are about the account and not a path in the
// drive's namespace.
HTTPConnectionRequest DropboxConnection::rpc(const std::string& endpoint, const nlohmann::json& args,
                                             bool path_root) {
    HTTPConnectionRequest request(std::string(kApiHost) + endpoint);
    request.method = "POST";
    if (args.is_null()) {
        // A call without arguments has no body and no content type (libcurl
        // would otherwise declare a form, which the service refuses).
        request.content_type = " ";
    } else {
        request.json = args;
    }
    if (path_root) add_path_root(request);
    return request;
}

// Here the body is reserved for file bytes, so the arguments go in a header. Null arguments leave
// that header out, as the start of an upload session does.
HTTPConnectionRequest DropboxConnection::content(const std::string& endpoint, const nlohmann::json& args) {
    HTTPConnectionRequest request(std::string(kContentHost) + endpoint);
    request.method = "POST";
    request.content_type = "application/octet-stream";
    if (!args.is_null()) request.headers["Dropbox-API-Arg"] = api_arg(args);
    add_path_root(request);
    return request;
}

void DropboxConnection::finish_setup() {
    // Access tokens of the offline grant expire within hours: with the
    // application's registration the stored refresh token renews them.
    if (auto registration = oauth_registration("dropbox")) {
        // Setting token_url is what switches on the refresh attempt in ensure_authorization();
        // without a registration it stays as it was.
        client_id = registration->client_id;
        client_secret = registration->client_secret;
        token_url = code_exchange_url;
    }
    const std::string remote = option("remotePath");
    // A missing option leaves the mount point alone. "Work" becomes "/Work", because full_path()
    // and list_changes() both count on a leading slash; an empty value stays empty and means the
    // whole account.
    if (has_option("remotePath")) mountpoint = remote.empty() || remote[0] == '/' ? remote : "/" + remote;
    // Sent without the path root because this very reply supplies it. If the call fails,
    // root_namespace_id stays as it is and setup ends without reporting an error.
    const HTTPConnectionResponse response = _perform(rpc("/2/users/get_current_account", nullptr, false), 1, 0);
    if (!response.success) return;
    const nlohmann::json reply = parse_reply(response.body);
    if (reply.contains("root_info") && reply["root_info"].is_object()) {
        root_namespace_id = text_of(reply["root_info"], "root_namespace_id");
    }
}

// The stored secret may be a refresh token or an access token, and only the service can tell
// which. It is tried once as a refresh token: a new access token confirms it, "invalid_grant"
// marks it as an access token, and any other failure decides nothing. The base class's login steps
// run in every case.
void DropboxConnection::ensure_authorization() {
    {
        std::lock_guard<std::recursive_mutex> login(auth_mutex);
        if (!secret_probed && !token_url.empty()) {
            // Set before the request, so a probe that fails is not repeated by the next call.
            secret_probed = true;
            const std::string secret = get_password();
            if (!secret.empty()) {
                // Each value is escaped, since an "&" or "=" inside a secret would otherwise split
                // the form field.
                const std::string body = "client_id=" + URLEscapeString(nullptr, client_id) +
                                         "&client_secret=" + URLEscapeString(nullptr, client_secret) +
                                         "&refresh_token=" + URLEscapeString(nullptr, secret) +
                                         "&grant_type=refresh_token";
                const std::string text = get_refresh_token(body);
                const nlohmann::json reply = parse_reply(text);
                if (reply.is_object() && reply.contains("access_token") && reply["access_token"].is_string()) {
                    {
                        std::lock_guard<std::mutex> lock(credentials_mutex);
                        // Stored before the reply is taken in, so the refresh token remains for
                        // the later login steps even when take_oauth_reply() throws.
                        refresh_token = secret;
                    }
                    try {
                        take_oauth_reply(text);
                    } catch (const std::exception&) {
                        // An unusable expiry: the login steps below refresh again.
                    }
                } else if (text_of(reply, "error") == "invalid_grant") {
                    token_url.clear();  // the secret is the access token (login step 4)
                }
            }
        }
    }
    HTTPConnection::ensure_authorization();
}

// Converts one metadata object of a listing, search, change feed or finished operation. Fields
// that are absent select a default instead of failing, so callers can pass a reply on without
// checking it field by field.
RepoObject DropboxConnection::ro_from_json2(const nlohmann::json& metadata) {
    RepoObject ro;
    ro.name = ReplaceString(text_of(metadata, "name"), "~!", "~$");
    if (metadata.contains("id")) ro.id = text_of(metadata, "id");
    if (metadata.contains("size") && metadata["size"].is_number()) {
        ro.size = metadata["size"].get<int64_t>();
    } else {
        // Folders are recognised by their lack of a numeric size. An empty file has the size 0 and
        // is still a file.
        ro.isdir = 1;
    }
    if (text_of(metadata, ".tag") == "deleted") {
        ro.deleted = 1;
        // A removed item is identified by its path, kept in the service's own spelling, and this
        // replaces an id read above.
        ro.id = text_of(metadata, "path_display");
    }
    ro.permissions = 0755;
    if (metadata.contains("client_modified")) {
        // The client's time comes first because it is the one upload() sends from the cached file,
        // so a file keeps its modification time across a round trip. An entry with neither time
        // gets the current one.
        ro.mtime = parseIso8601Time(text_of(metadata, "client_modified").c_str());
    } else if (metadata.contains("server_modified")) {
        ro.mtime = parseIso8601Time(text_of(metadata, "server_modified").c_str());
    } else {
        ro.mtime = now_seconds();
    }
    return ro;
}

// Follows the cursor until the service reports the end, appending each page to entries. A failure
// on a later page leaves the entries of the earlier ones in the vector, so only a successful
// result means a full listing.
ConnectionResult DropboxConnection::listdir(std::string path, std::string, std::vector<RepoObject>& entries) {
    HTTPConnectionRequest request = rpc("/2/files/list_folder", {{"path", full_path(path)}, {"recursive", false}});
    for (;;) {
        const HTTPConnectionResponse response = _perform(request, 1, 0);
        const nlohmann::json reply = parse_reply(response.body);
        if (!response.success || has_error(reply)) return ConnectionResult(response.status);
        if (reply.contains("entries") && reply["entries"].is_array()) {
            for (const nlohmann::json& entry : reply["entries"]) entries.push_back(ro_from_json2(entry));
        }
        // A reply without has_more counts as unfinished. If it has no cursor either, the call ends
        // as an error instead of passing off a partial listing as complete.
        const bool more = !reply.contains("has_more") || reply["has_more"] != false;
        if (!more) return ConnectionResultSuccess();
        const std::string cursor = text_of(reply, "cursor");
        if (cursor.empty()) return ConnectionResultError(kResultGenericError); // no way to go on
        request = rpc("/2/files/list_folder/continue", {{"cursor", cursor}});
    }
}

// The query covers more than the folder, so matches are filtered here by path. Results are
// collected by name in a map: of several files with one name only the newest is returned, and the
// output is sorted by name.
ConnectionResult DropboxConnection::searchBucket(std::string path, std::string text, std::string& page_token,
                                                 std::vector<RepoObject>& entries) {
    const HTTPConnectionResponse response = _perform(rpc("/2/files/search_v2", {{"query", text}}), 1, 0);
    const nlohmann::json reply = parse_reply(response.body);
    if (!response.success || has_error(reply)) return ConnectionResult(response.status);
    // Matches are kept below the searched folder only.
    std::string folder = full_path(path);
    std::transform(folder.begin(), folder.end(), folder.begin(), [](unsigned char c) { return std::tolower(c); });
    std::map<std::string, RepoObject> by_name;
    if (reply.contains("matches") && reply["matches"].is_array()) {
        for (const nlohmann::json& match : reply["matches"]) {
            if (!match.contains("metadata") || !match["metadata"].contains("metadata")) continue;
            const nlohmann::json& metadata = match["metadata"]["metadata"];
            if (!metadata.contains("path_display")) continue;
            std::string lower = text_of(metadata, "path_lower");
            if (lower.empty()) lower = text_of(metadata, "path_display");
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            // The added slash keeps "/workshop/a.txt" out of a search in "/work". For the root,
            // folder is empty and the prefix "/" lets every absolute path through.
            if (lower.rfind(folder + "/", 0) != 0) continue;
            RepoObject ro = ro_from_json2(metadata);
            ro.path = ReplaceString(text_of(metadata, "path_display"), "~!", "~$");
            auto found = by_name.find(ro.name);
            // With "/work/a/x.txt" and "/work/b/x.txt" the later mtime wins; on a tie the first
            // match stays.
            if (found == by_name.end() || ro.mtime > found->second.mtime) by_name[ro.name] = ro;
        }
    }
    page_token = "done";
    for (auto& [name, ro] : by_name) entries.push_back(std::move(ro));
    return ConnectionResultSuccess();
}

ConnectionResult DropboxConnection::mkdir(std::string name, std::string parent_path, int) {
    // With the mount point "/Work", the parent "/" and the name "New", the pieces join to
    // "/Work//New", which the replacement reduces to "/Work/New".
    std::string path = ReplaceString(mountpoint + parent_path + "/" + name, "//", "/");
    const HTTPConnectionResponse response =
        _perform(rpc("/2/files/create_folder", {{"path", service_name_path(path)}}), 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResult(ro_from_json2(parse_reply(response.body)));
}

// A file smaller than chunk_size goes up in one request; one of exactly that size or more goes
// through an upload session, whose chunks become the file only at the final commit.
ConnectionResult DropboxConnection::upload(std::string path, std::string, std::string,
                                           const std::shared_ptr<CacheFD> file, bool* cancel) {
    const std::string target = full_path(path);
    const int64_t size = static_cast<int64_t>(file->size());
    if (size < chunk_size) {
        HTTPUploadHandle handle(path, cancel);
        handle.connection = this;
        handle.cache_fd = file;
        handle.byte_limit = static_cast<uint64_t>(size);
        file->set_upload_position(0);
        HTTPConnectionRequest request = content(
            "/2/files/upload", {{"path", target},
                                {"mode", "overwrite"},
                                {"client_modified", iso8601_time_t_no_milliseconds(file->mtime())}});
        // The request holds a plain pointer, so the handle has to stay alive until _perform()
        // returns.
        request.upload = &handle;
        request.content_length = size;
        const HTTPConnectionResponse response = _perform(request, 1, 0);
        // A success status is not enough: the handle must also have sent the full size read at the
        // start. The cancel flag is looked at first, so that a stopped transfer is reported as
        // cancelled and not as a generic failure.
        if (!response.success || handle.bytes_sent != static_cast<uint64_t>(size)) {
            if (cancel != nullptr && *cancel) return ConnectionResultError(kResultCancelled);
            return ConnectionResultError(kResultGenericError);
        }
        file->set_uploading(0);
        return ConnectionResult(ro_from_json2(parse_reply(response.body)));
    }

    DropboxUploadHandle state;
    state.path = target;
    file->set_uploading(1);
    // The position is reset only once, before the first chunk. upload_chunk() reads on from
    // wherever it stands and puts it back only when a chunk fails.
    file->set_upload_position(0);
    for (;;) {
        const int step = upload_chunk(state, file, cancel);
        // Checked before the step's result, because a cancelled chunk also comes back as -1 and
        // would otherwise be reported as a generic error.
        if (cancel != nullptr && *cancel) {
            file->set_uploading(0);
            return ConnectionResultError(kResultCancelled);
        }
        if (step == 1) continue;
        if (step == -1) {
            // Finishing now would store the bytes sent so far over the
            // item: the session is abandoned and the upload fails.
            file->set_uploading(0);
            return ConnectionResultError(kResultGenericError);
        }
        break;
    }
    // Read after the last chunk, so the commit carries the time the file has at that point.
    state.mtime = static_cast<int64_t>(file->mtime());
    ConnectionResult result = commit_chunked_upload(target, state);
    file->set_uploading(0);
    return result;
}

// Sends the next piece, starting the session with the first one. Returns 1 when bytes remain, 0
// when all are sent and -1 on failure. The state's offset moves only after a piece was accepted,
// so it counts the bytes the session holds.
int DropboxConnection::upload_chunk(DropboxUploadHandle& state, const std::shared_ptr<CacheFD>& file, bool* cancel) {
    const bool start = state.session_id.empty();
    HTTPConnectionRequest request =
        start ? content("/2/files/upload_session/start", nullptr)
              : content("/2/files/upload_session/append", {{"offset", state.offset}, {"session_id", state.session_id}});
    // Asked again for each chunk, so a file that grows meanwhile gets further chunks. One that
    // shrinks to the offset or below gives a length of zero or less and fails below.
    const int64_t size = static_cast<int64_t>(file->size());
    // With a chunk_size of 4 and a size of 10, the lengths are 4, 4 and 2, and the calls return 1,
    // 1 and 0.
    const int64_t length = std::min<int64_t>(chunk_size, size - state.offset);
    const unsigned long long position = file->upload_position();
    HTTPUploadHandle handle(state.path, cancel);
    handle.connection = this;
    handle.cache_fd = file;
    handle.byte_limit = static_cast<uint64_t>(length);
    request.upload = &handle;
    request.content_length = length;
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    // A chunk that sent nothing of a file with bytes left cannot make progress.
    if (!response.success || handle.bytes_sent != static_cast<uint64_t>(length) || length <= 0) {
        file->set_upload_position(position);
        return -1;
    }
    const nlohmann::json reply = parse_reply(response.body);
    const std::string session = text_of(reply, "session_id");
    if (!session.empty()) {
        // An append reply need not name the session, and the known id is then kept. Only a start
        // without an id fails, as nothing could be appended or committed to it.
        state.session_id = session;
    } else if (state.session_id.empty()) {
        return -1;
    }
    state.offset += static_cast<int64_t>(handle.bytes_sent);
    return state.offset == size ? 0 : 1;
}

// Turns the session's bytes into the file at path, replacing what is there. The cursor's offset
// has to equal the number of bytes sent, which is why this runs only after upload_chunk() returned
// 0.
ConnectionResult DropboxConnection::commit_chunked_upload(const std::string& path, DropboxUploadHandle& state) {
    const std::string target = service_name_path(ReplaceString(path, "//", "/"));
    HTTPConnectionRequest request =
        content("/2/files/upload_session/finish",
                {{"cursor", {{"session_id", state.session_id}, {"offset", state.offset}}},
                 {"commit",
                  {{"path", target}, {"mode", "overwrite"}, {"client_modified", iso8601_time_t_no_milliseconds(state.mtime)}}}});
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResultError(kResultGenericError);
    return ConnectionResult(ro_from_json2(parse_reply(response.body)));
}

// Both paths are complete, so a new name and a new folder are handled by the same single call; the
// other arguments are not used.
ConnectionResult DropboxConnection::rename(std::string old_path, std::string, std::string, std::string new_path,
                                           std::string, bool) {
    const HTTPConnectionResponse response = _perform(
        rpc("/2/files/move", {{"from_path", full_path(old_path)}, {"to_path", full_path(new_path)}}), 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResult(ro_from_json2(parse_reply(response.body)));
}

ConnectionResult DropboxConnection::unlink(std::string path, std::string, bool) {
    const HTTPConnectionResponse response = _perform(rpc("/2/files/delete", {{"path", full_path(path)}}), 1, 0);
    // Nothing of that name (a removal replayed after a restart, or made
    // elsewhere meanwhile): what was to go is gone.
    if (response.status == 409 && lookup_found_nothing(parse_reply(response.body))) {
        return ConnectionResultError(kResultNotFound);
    }
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResultSuccess();
}

// Returns the available bytes and the total; {0, 0} stands for a failed call or a reply without a
// used figure. With 100 allocated, 30 used gives {70, 100} and 120 used gives {0, 100}.
std::pair<uint64_t, uint64_t> DropboxConnection::usage() {
    const HTTPConnectionResponse response = _perform(rpc("/2/users/get_space_usage", nullptr, false), 1, 0);
    if (!response.success) return {0, 0};
    const nlohmann::json reply = parse_reply(response.body);
    if (!reply.contains("used") || !reply["used"].is_number()) return {0, 0};
    uint64_t total = 0;
    if (reply.contains("allocation") && reply["allocation"].contains("allocated") &&
        reply["allocation"]["allocated"].is_number()) {
        total = reply["allocation"]["allocated"].get<uint64_t>();
    }
    const uint64_t used = reply["used"].get<uint64_t>();
    // Over quota there is nothing left (the difference would wrap around).
    if (used > total) return {0, total};
    uint64_t available = total - used;
    if (available == 0) available = total;
    return {available, total};
}

// Keeps one handle per path in download_handles and returns it to later opens. The lock is
// released during the request, so a slow download does not hold up opens of other paths.
std::shared_ptr<HTTPDownloadHandle> DropboxConnection::open(std::string path, std::string id, long long offset) {
    {
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        if (it != download_handles.end()) return it->second;
    }
    HTTPConnectionRequest request = content("/2/files/download", {{"path", id}});
    // A download request has no body, so the content type set by content() is blanked, as rpc()
    // does for calls without arguments.
    request.content_type = " ";
    // Built before the request is moved into _perform(), because it needs the request's curl
    // handle. The request, the map and the caller then share its ownership.
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    handle->error = 0;
    request.download = handle;
    _perform(std::move(request), 1, 0);
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    download_handles[path] = handle;
    return handle;
}

// Fetches a cursor for the present state of the whole account, so a feed started from it reports
// only later changes. An empty string means the call failed.
std::string DropboxConnection::getStartPageToken() {
    const HTTPConnectionResponse response =
        _perform(rpc("/2/files/list_folder/get_latest_cursor", {{"path", ""}, {"recursive", true}}, false), 1, 0);
    if (!response.success) return "";
    return text_of(parse_reply(response.body), "cursor");
}

// Reads the change feed from *page_token to its end, starting at the present when the token is
// "latest". The token is moved on after each page, so after a failure the next call resumes behind
// the last page whose entries were delivered.
ConnectionResult DropboxConnection::list_changes(std::vector<RepoObject>& entries, std::string* page_token) {
    if (page_token == nullptr) return ConnectionResultError(kResultGenericError);
    if (*page_token == "latest") {
        const std::string start = getStartPageToken();
        if (start.empty()) return ConnectionResultError(kResultGenericError); // still "latest"
        *page_token = start;
    }
    std::string root = mountpoint;
    std::transform(root.begin(), root.end(), root.begin(), [](unsigned char c) { return std::tolower(c); });
    // A root of "/" would make the prefix below "//", which no path starts with.
    if (root == "/") root.clear();
    for (;;) {
        const HTTPConnectionResponse response =
            _perform(rpc("/2/files/list_folder/continue", {{"cursor", *page_token}}, false), 1, 0);
        const nlohmann::json reply = parse_reply(response.body);
        if (!response.success || has_error(reply)) return ConnectionResult(response.status);
        if (reply.contains("entries") && reply["entries"].is_array()) {
            for (const nlohmann::json& entry : reply["entries"]) {
                // The feed covers the account: an entry is kept only below
                // the drive's root path, in a folder the drive has a row for.
                const std::string display = ReplaceString(text_of(entry, "path_display"), "~!", "~$");
                std::string lower = text_of(entry, "path_lower");
                if (lower.empty()) lower = display;
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
                if (known_ids == nullptr || display.empty() || lower.rfind(root + "/", 0) != 0) continue;
                // Lower-casing byte by byte keeps the length, so root's size also fits the display
                // path. With the root "/work", "/Work/Docs/a.txt" becomes "/Docs/a.txt" and its
                // folder is looked up as "/Docs"; for "/a.txt" the folder is the empty string.
                const std::string path = display.substr(root.size());
                const std::optional<std::string> folder_id = known_ids->known_id(path.substr(0, path.rfind('/')));
                if (!folder_id) continue;
                RepoObject ro = ro_from_json2(entry);
                ro.parent_id = *folder_id;
                ro.path = path;
                entries.push_back(ro);
            }
        }
        const std::string cursor = text_of(reply, "cursor");
        // Stored only after the page's entries were added; moving it earlier could lose changes if
        // the handling of an entry threw.
        if (!cursor.empty()) *page_token = cursor;
        // Unlike in listdir(), a missing has_more ends the loop here; the caller holds the newest
        // cursor and can go on from it later.
        if (!reply.contains("has_more") || reply["has_more"] == false) return ConnectionResultSuccess();
        if (cursor.empty()) return ConnectionResultError(kResultGenericError); // no way to go on
    }
}
