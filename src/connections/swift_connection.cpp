// SwiftConnection: set-up, paged listings, the subtree search, folder
// markers, uploads, renames by server-side copy, deletes and downloads of the
// Swift backend (see swift_connection.h).
#include "connections/swift_connection.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "connections/cache_fd.h"
#include "core/logging.h"
#include "core/utils.h"
#include "platform/clock/clock.h"
#include "platform/defaults/defaults.h"

namespace {

constexpr int64_t kMode0755 = 0755;
// Written on the markers that mkdir and folder renames create and compared again in ro_from_json.
// A different value would make markers already stored list as plain files.
constexpr const char* kDirectoryType = "application/directory";
// A search marker names the last object read; "done" ends the search. The
// prefix keeps an object that is itself called "done" from ending it early.
constexpr const char* kSearchMarkerPrefix = ">";
// hubiC's service: the address tested in a sign-in URL, the default API root
// and the path of its OAuth token endpoint on that root.
constexpr const char* kHubicDomain = "hubic.com";
constexpr const char* kHubicDefaultApi = "https://api.hubic.com";
constexpr const char* kHubicTokenPath = "/oauth/token/";

int32_t now_seconds() {
    return static_cast<int32_t>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()));
}

// The text after the last "/" when that "/" stands at position 1 or later.
std::string last_component(const std::string& name) {
    // "a/b" gives "b" and "a/" gives an empty name, while "/a" comes back whole because its slash
    // stands at position 0.
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash == 0) return name;
    return name.substr(slash + 1);
}

// The next listing marker after an entry: its object name or pseudo-folder.
std::string entry_key(const nlohmann::json& entry) {
    // The key is returned exactly as the server sent it, with the trailing "/" of a pseudo-folder,
    // because it goes back to the server as a marker. An empty result makes list_all stop with an
    // error.
    if (entry.contains("subdir") && entry["subdir"].is_string()) return entry["subdir"].get<std::string>();
    if (entry.contains("name") && entry["name"].is_string()) return entry["name"].get<std::string>();
    return "";
}

bool is_not_found(const HTTPConnectionResponse& response) { return response.status == 404; }

ConnectionResult generic_error(const std::string& why) {
    ConnectionResult result;
    result.set_data(why);
    result.set_error_code(kResultGenericError);
    return result;
}

// The record of an object or folder just written at a drive path.
RepoObject written_record(const std::string& path, const std::string& name, int64_t size, bool isdir) {
    // Built from what the caller knows, without asking the server again. The id is the drive path
    // itself, and the time is the local clock's, so a later listing may show a slightly different
    // one.
    RepoObject ro;
    ro.name = name;
    ro.id = path;
    ro.path = path;
    ro.mtime = now_seconds();
    ro.size = size;
    ro.isdir = isdir ? 1 : 0;
    ro.permissions = kMode0755;
    return ro;
}

// A user-defaults string, or the fallback when the key is not set.
std::string setting(const char* key, const std::string& fallback) {
    std::optional<std::string> value = orbisk::defaults::Defaults::standard().string(key);
    // A key that is set to an empty string counts as not set and also gives the fallback.
    return value && !value->empty() ? *value : fallback;
}

} // namespace

// These values stand until finish_setup reads the drive's options. Tenant and region keep "blank"
// when the drive has no such option.
SwiftConnection::SwiftConnection() {
    auth_kind = AuthKind::swift_v2;
    swift_tenant = "blank";
    swift_region = "blank";
}

// Objects are addressed by path in this backend, and listdir, upload and unlink ignore the id they
// are given, so the root needs none.
std::string SwiftConnection::root_object_id() { return ""; }

// Looks for "1.0" in the path part of the URL alone, so a host name or a query that contains those
// characters does not select the v1 sign-in. The path "/auth/v1.0" matches, "/v2.0" does not, and
// a URL without a path never does.
bool SwiftConnection::names_v1_endpoint(const std::string& url) {
    // Skips the scheme's "://", whose slashes would otherwise be taken for the start of the path.
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const size_t path = url.find('/', start);
    if (path == std::string::npos) return false;
    const size_t end = url.find_first_of("?#", path);
    return url.substr(path, end == std::string::npos ? std::string::npos : end - path).find("1.0") != std::string::npos;
}

// Turns the drive's options into sign-in data and the mountpoint. The order matters: the version
// test needs the host as the user entered it, and the hubiC branch comes last because it replaces
// the auth kind and the mountpoint chosen before it.
void SwiftConnection::finish_setup() {
    swift_username = option("username");
    if (has_option("tenant")) swift_tenant = option("tenant");
    if (has_option("region")) swift_region = option("region");

    swift_auth_url = option("host");
    if (names_v1_endpoint(swift_auth_url)) {
        auth_kind = AuthKind::swift_v1;
    } else {
        // A v1 address is used as entered; any other host gets this suffix, so the option must
        // hold the address without it.
        swift_auth_url += "/tokens";
    }
    // Modification times are not carried over: mkdir drops the one it is given, upload sends none,
    // and listings report the server's own.
    mtime_preserved = 0;

    mountpoint = option("remotePath");
    // Methods join the mountpoint and a drive path by plain concatenation, so it has to start with
    // "/": "photos/2020" becomes "/photos/2020". When it is empty, the first component of a drive
    // path is the container.
    if (!mountpoint.empty() && mountpoint[0] != '/') mountpoint = "/" + mountpoint;

    if (option("type") == "hubic" || swift_auth_url.find(kHubicDomain) != std::string::npos) {
        auth_kind = AuthKind::hubic;
        // The service root, the app registration and its secret are user
        // settings: nothing of the registration is kept in the program.
        hubic_api_url = setting("hubicApiURL", kHubicDefaultApi);
        // The token path brings its own leading slash, so hubicApiURL is expected without a
        // trailing one.
        token_url = hubic_api_url + kHubicTokenPath;
        client_id = setting("hubicClientID", "");
        client_secret = setting("hubicClientSecret", "");
        scope = kHubicScope;
        // Replaces whatever "remotePath" gave above.
        mountpoint = "/default";
        // Set-up continues with an empty client id; the log line is the only sign of it here.
        if (client_id.empty()) KVLOG("http") << "No hubiC client registration is set (hubicClientID)";
    } else {
        // The stored password is asked for outside the hubiC case only, since that sign-in uses
        // the client registration.
        swift_password = get_password();
    }
}

// Accepts a path with or without the leading slash: "/photos/a/b" and "photos" both give "photos".
// An empty result means the account itself, which callers have to treat separately.
std::string SwiftConnection::container_from_path(const std::string& path) {
    if (path == "/" || path.empty()) return "";
    const size_t start = path[0] == '/' ? 1 : 0;
    const size_t end = path.find('/', start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Expects a path that starts with the container, so a drive path needs the mountpoint put in front
// of it first.
std::string SwiftConnection::full_uri_from_path(const std::string& path) const {
    return get_swift_storage_url() + quote_uri(path);
}

std::string SwiftConnection::container_url(const std::string& container) const {
    return get_swift_storage_url() + "/" + quote_uri(container);
}

// Undoes the joining of mountpoint and drive path. With the mountpoint "/photos", "/photos/a"
// becomes "/a" and "/photos" becomes "/". The test for a slash right after the mountpoint keeps
// "/photos2/a" from being cut; such a path is returned unchanged.
std::string SwiftConnection::drive_path(const std::string& full_path) const {
    if (mountpoint.empty()) return full_path;
    if (full_path.size() > mountpoint.size() && full_path.compare(0, mountpoint.size(), mountpoint) == 0 &&
        full_path[mountpoint.size()] == '/') {
        return full_path.substr(mountpoint.size());
    }
    return full_path == mountpoint ? "/" : full_path;
}

// Tells three kinds of entry apart by their keys: containers have "count", pseudo-folders have
// "subdir", the rest are objects. A missing or mistyped field throws a JSON exception, so calls
// must stay inside the try blocks of list_all and searchBucket. Path and id are left for the
// caller to fill.
RepoObject SwiftConnection::ro_from_json(const nlohmann::json& entry) {
    RepoObject ro;
    ro.permissions = kMode0755;
    if (entry.contains("count")) {
        ro.name = entry.at("name").get<std::string>();
        ro.size = entry.at("bytes").get<int64_t>();
        ro.mtime = now_seconds();
        ro.isdir = 1;
    } else if (entry.contains("subdir")) {
        std::string subdir = entry.at("subdir").get<std::string>();
        // The name ends in the delimiter: "a/b/" has to become "a/b" before last_component can
        // give "b" instead of an empty string.
        if (!subdir.empty()) subdir.pop_back();
        ro.name = last_component(subdir);
        // This entry supplies no time that is read here, so the folder shows the moment of the
        // listing.
        ro.mtime = now_seconds();
        ro.isdir = 1;
    } else {
        ro.name = last_component(entry.at("name").get<std::string>());
        ro.size = entry.at("bytes").get<int64_t>();
        ro.mtime = parseIso8601Time(entry.at("last_modified").get<std::string>().c_str());
        ro.isdir = entry.contains("content_type") && entry["content_type"] == kDirectoryType ? 1 : 0;
    }
    return ro;
}

// --- listings ---------------------------------------------------------------------

bool SwiftConnection::list_page(const std::string& url, const std::map<std::string, std::string>& query,
                                nlohmann::json& entries) {
    HTTPConnectionRequest request(url, query);
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) {
        KVLOG("http") << "Listing of " << http_log::redacted_url(url) << " failed with status " << response.status;
        return false;
    }
    // An empty container may answer 204 without a body.
    entries = response.body.empty() ? nlohmann::json::array() : nlohmann::json::parse(response.body, nullptr, false);
    // Parsing runs with exceptions off, so malformed JSON yields a discarded value, which is not
    // an array. A broken body is therefore reported as a failure and not as an empty folder.
    return entries.is_array();
}

// Fetches page after page and passes each entry to take as it arrives. A later page can still fail
// after earlier entries were delivered, so callers gather into a list of their own and use it only
// on success.
ConnectionResult SwiftConnection::list_all(const std::string& url, std::map<std::string, std::string> query,
                                           const std::function<void(const nlohmann::json&)>& take) {
    // With a limit of 0 the short-page test below could never hold, and back() would be called on
    // an empty array.
    const int limit = std::max(1, page_size);
    query["format"] = "json";
    query["limit"] = std::to_string(limit);
    std::string marker;
    for (;;) {
        if (!marker.empty()) query["marker"] = marker;
        nlohmann::json entries;
        if (!list_page(url, query, entries)) return generic_error("listing failed or could not be read");
        try {
            for (const nlohmann::json& entry : entries) take(entry);
        } catch (const nlohmann::json::exception& e) {
            return generic_error("listing entry could not be read (JSON error " + std::to_string(e.id) + ")");
        }
        // A page with fewer entries than asked for is the last. With a limit of 10, 25 entries
        // come as 10, 10 and 5, and 20 entries as 10, 10 and 0. page_size must not exceed what the
        // server returns at once, or a capped page would be taken for the last.
        if (entries.size() < static_cast<size_t>(limit)) return ConnectionResultSuccess();
        const std::string next = entry_key(entries.back());
        // Without a new marker the same page would be requested for ever.
        if (next.empty() || next == marker) return generic_error("listing does not advance past \"" + marker + "\"");
        marker = next;
    }
}

ConnectionResult SwiftConnection::listdir(std::string path, std::string, std::vector<RepoObject>& out) {
    // An empty mountpoint with "/" leaves one character and lists the containers. The mountpoint
    // "/photos" with "/" gives "/photos/", which lists the top of that container.
    std::string whole = mountpoint + path;
    if (whole.empty()) whole = "/";
    if (whole.size() < 2) return listbuckets(whole, out);
    return listfolder(whole, out);
}

ConnectionResult SwiftConnection::listbuckets(std::string path, std::vector<RepoObject>& out) {
    // Entries are gathered here first, so a listing that fails halfway adds nothing to out.
    std::vector<RepoObject> listed;
    ConnectionResult result = list_all(full_uri_from_path(path), {}, [&](const nlohmann::json& entry) {
        RepoObject ro = ro_from_json(entry);
        if (!ro.name.empty()) listed.push_back(std::move(ro));
    });
    if (!result.success()) return result;
    out.insert(out.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    return ConnectionResultSuccess();
}

// Splits the path into container and object prefix: "/photos/2020/may" gives "photos" and
// "2020/may/". "/photos" and "/photos/" give no prefix and list the container's top level. A
// deeper path must come without a trailing slash, which would be doubled in the prefix.
ConnectionResult SwiftConnection::listfolder(std::string path, std::vector<RepoObject>& out) {
    const std::string container = container_from_path(path);
    const std::string rest = path.substr(std::min(path.size(), container.size() + 1));
    // The delimiter makes the server fold everything deeper into one "subdir" entry per folder, so
    // only direct children come back.
    std::map<std::string, std::string> query{{"delimiter", "/"}};
    std::string prefix;
    if (rest.size() > 1) prefix = rest.substr(1) + "/";
    if (!prefix.empty()) query["prefix"] = prefix;

    // A folder can be both a marker object and a pseudo-folder of the objects
    // below it: it is listed once.
    std::vector<RepoObject> listed;
    std::set<std::string> folders;
    ConnectionResult result = list_all(container_url(container), query, [&](const nlohmann::json& entry) {
        if (entry.contains("name") && entry["name"] == prefix) return; // the folder's own marker
        RepoObject ro = ro_from_json(entry);
        if (ro.name.empty()) return;
        // Only folders are checked for repeats. The first entry wins, and since "a" sorts before
        // "a/", that is the marker object, whose record carries a real modification time.
        if (ro.isdir && !folders.insert(ro.name).second) return;
        listed.push_back(std::move(ro));
    });
    if (!result.success()) return result;
    out.insert(out.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    return ConnectionResultSuccess();
}

// Handles one page per call. The caller starts with an empty marker and passes the returned one
// back until it reads "done". A page that cannot be fetched or parsed adds no results and leaves
// the marker alone, so the same call can be repeated.
ConnectionResult SwiftConnection::searchBucket(std::string folder, std::string query, std::string& marker,
                                               std::vector<RepoObject>& results) {
    if (marker == "done") return ConnectionResultSuccess();
    const std::string whole = prepend_mountpoint(folder);
    const std::string container = container_from_path(whole);
    if (container.empty()) return generic_error("the account cannot be searched, only a container");
    // The prefix ends in "/", so a search in "2020" does not return objects below "2020-old", nor
    // a marker named plain "2020".
    const std::string rest = whole.substr(std::min(whole.size(), container.size() + 1));
    const std::string prefix = rest.size() > 1 ? rest.substr(1) + "/" : std::string();

    // Descending order puts every folder's marker after everything below
    // it, so a caller that deletes entries as they come empties a folder
    // before it reaches the folder's marker.
    std::map<std::string, std::string> request_query{
        {"format", "json"}, {"limit", std::to_string(std::max(1, page_size))}, {"reverse", "true"}};
    if (!prefix.empty()) request_query["prefix"] = prefix;
    // rfind at position 0 is a starts-with test, and substr(1) relies on the prefix being one
    // character long. A marker without the prefix starts the search from the beginning.
    if (marker.rfind(kSearchMarkerPrefix, 0) == 0) request_query["marker"] = marker.substr(1);
    nlohmann::json entries;
    if (!list_page(container_url(container), request_query, entries)) {
        return generic_error("search listing failed or could not be read");
    }

    std::vector<RepoObject> page;
    std::string last;
    try {
        for (const nlohmann::json& entry : entries) {
            const std::string key = entry.at("name").get<std::string>();
            // Recorded before entries are skipped or filtered, so the next page continues after
            // the last object read even if nothing on this page matched.
            last = key;
            // Also guarantees that the name cut out below has at least one character, which back()
            // needs.
            if (key.size() <= prefix.size()) continue; // the folder's own marker
            RepoObject ro = ro_from_json(entry);
            std::string name = key.substr(prefix.size());
            // A key ending in "/" is a folder marker in its other spelling, whatever its content
            // type says.
            if (name.back() == '/') {
                name.pop_back();
                ro.isdir = 1;
            }
            std::string full = "/" + container + "/" + key;
            if (full.back() == '/') full.pop_back();
            // The name is relative to the searched folder, not just the last component: in
            // "/photos/2020" the key "2020/may/x.jpg" is named "may/x.jpg", and its full path is
            // "/photos/2020/may/x.jpg" before the mountpoint is taken off.
            ro.name = name;
            ro.path = drive_path(full);
            // The query is compared with the whole key, case included, so "may" also finds
            // "2020/may/x.jpg" through its folder.
            if (query.empty() || key.find(query) != std::string::npos) page.push_back(std::move(ro));
        }
    } catch (const nlohmann::json::exception& e) {
        return generic_error("search entry could not be read (JSON error " + std::to_string(e.id) + ")");
    }
    results.insert(results.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    // Counts the entries received, not the matches kept: a full page without a match must not end
    // the search.
    if (entries.size() < static_cast<size_t>(std::max(1, page_size))) {
        marker = "done";
    } else {
        const std::string next = kSearchMarkerPrefix + last;
        if (last.empty() || next == marker) return generic_error("search listing does not advance");
        marker = next;
    }
    return ConnectionResultSuccess();
}

// Sends no delimiter, so names from every depth come back, relative to the container. When it
// returns false, names may hold part of the listing and must not be used.
bool SwiftConnection::object_names_below(const std::string& container, const std::string& prefix,
                                         std::vector<std::string>& names) {
    std::map<std::string, std::string> query;
    if (!prefix.empty()) query["prefix"] = prefix;
    return list_all(container_url(container), query, [&](const nlohmann::json& entry) {
               names.push_back(entry.at("name").get<std::string>());
           }).success();
}

// Returns 1 when something lies below the prefix, 0 when nothing does and -1 when the listing
// failed, so callers must not treat the result as a plain yes or no. Two entries suffice: one may
// be the folder's own marker "a/", and a second one then proves there is content.
int SwiftConnection::holds_anything_below(const std::string& container, const std::string& prefix) {
    nlohmann::json entries;
    if (!list_page(container_url(container), {{"format", "json"}, {"limit", "2"}, {"prefix", prefix}}, entries)) {
        return -1;
    }
    for (const nlohmann::json& entry : entries) {
        if (entry_key(entry) != prefix) return 1;
    }
    return 0;
}

// --- objects --------------------------------------------------------------------------

ConnectionResult SwiftConnection::mkdir(std::string name, std::string parent, int) {
    // Avoids a doubled slash for the root: "/" and "a" give "/a", "/a" and "b" give "/a/b".
    std::string folder = parent;
    if (folder.empty() || folder.back() != '/') folder += "/";
    folder += name;
    // Without a mountpoint, a folder made in the root has a path of one component, which names a
    // container, so the same PUT creates a container there.
    HTTPConnectionRequest request(full_uri_from_path(mountpoint + folder));
    request.method = "PUT";
    request.headers["Accept"] = "application/json";
    request.content_type = kDirectoryType;
    request.content_length = 0;
    if (!perform_idempotent(request).success) return ConnectionResultError(kResultGenericError);
    return ConnectionResult(written_record(folder, last_component(name), 0, true));
}

ConnectionResult SwiftConnection::upload(std::string path, std::string, std::string,
                                         const std::shared_ptr<CacheFD> file, bool* cancel) {
    KVLOG("info") << "Uploading";
    if (!file) return ConnectionResultError(kResultGenericError);
    const int64_t size = static_cast<int64_t>(file->size());
    // The limit itself is already too large. The check comes before the request, so no data is
    // sent for a file that would be refused.
    if (size >= cache_max_filesize()) {
        return generic_error("objects of " + std::to_string(cache_max_filesize()) + " bytes or more cannot be stored");
    }
    // The request holds a plain pointer to this local handle, so it must not outlive this
    // function.
    HTTPUploadHandle handle(path, cancel);
    handle.connection = this;
    handle.cache_fd = file;
    // The position belongs to the shared cache file and may stand elsewhere after an earlier
    // attempt; the upload has to begin at the first byte.
    file->set_upload_position(0);
    HTTPConnectionRequest request(full_uri_from_path(mountpoint + path));
    request.method = "PUT";
    request.upload = &handle;
    request.content_length = size;
    // Does not go through perform_idempotent: a repeat would have to set the upload position back
    // to 0 first.
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResultError(kResultGenericError);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path becomes the
    // name.
    return ConnectionResult(written_record(path, path.substr(path.rfind('/') + 1), size, false));
}

// Lets the server copy the object, so its bytes do not pass through this machine. Both paths
// include the container. With directory_marker the folder type is sent, so that the copy is listed
// as a folder.
HTTPConnectionResponse SwiftConnection::copy_object(const std::string& source, const std::string& destination,
                                                    bool directory_marker) {
    HTTPConnectionRequest request(full_uri_from_path(destination));
    request.method = "PUT";
    request.headers["Accept"] = "application/json";
    request.headers["X-Copy-From"] = quote_uri(source);
    if (directory_marker) request.content_type = kDirectoryType;
    request.content_length = 0;
    return perform_idempotent(request);
}

// Repeats a request while the server answers 503, at most three attempts with waits of 250 and 500
// ms between them. Other failures return at once. It suits requests without a body that leave the
// same state when run twice, such as markers and copies.
HTTPConnectionResponse SwiftConnection::perform_idempotent(const HTTPConnectionRequest& request) {
    for (int attempt = 0;; ++attempt) {
        HTTPConnectionResponse response = _perform(request, 1, 0);
        if (response.status != 503 || attempt == 2) return response;
        orbisk::clock().sleep_for(std::chrono::milliseconds(250 << attempt));
    }
}

// Takes a path that includes the container and returns the raw response, because callers differ in
// how they treat a 404.
HTTPConnectionResponse SwiftConnection::delete_object(const std::string& full_path) {
    HTTPConnectionRequest request(full_uri_from_path(full_path));
    request.method = "DELETE";
    return _perform(request, 1, 0);
}

ConnectionResult SwiftConnection::rename(std::string from_path, std::string from_id, std::string, std::string to_path,
                                         std::string, bool isdir) {
    const std::string source = mountpoint + from_path;
    const std::string destination = mountpoint + to_path;
    if (isdir) return rename_folder(source, destination, to_path);
    // The old object is removed only after its copy succeeded, so a failed copy leaves the file
    // where it was.
    if (!copy_object(source, destination, false).success) return ConnectionResultError(kResultGenericError);
    unlink(from_path, from_id, false);
    return ConnectionResult(written_record(to_path, to_path.substr(to_path.rfind('/') + 1), 0, false));
}

// Objects have no real folders, so each object below the old name is copied to the new one and
// then deleted. The order is list, copy contents, write the marker, delete the contents, delete
// the old marker.
ConnectionResult SwiftConnection::rename_folder(const std::string& source, const std::string& destination,
                                                const std::string& to_path) {
    const std::string container = container_from_path(source);
    // The 2 stands for the slashes before and after the container: "/photos/2020" is cut at 8 and
    // gives "2020". For "/photos" the minimum caps the cut at the length, giving an empty object
    // name, which is refused below.
    const std::string source_object = source.substr(std::min(source.size(), container.size() + 2));
    const std::string target_container = container_from_path(destination);
    if (source_object.empty() || destination.size() <= target_container.size() + 2) {
        return generic_error("containers cannot be renamed");
    }
    std::vector<std::string> names;
    // The added slash keeps neighbours such as "2020-old/x" out of a rename of "2020".
    if (!object_names_below(container, source_object + "/", names)) {
        return generic_error("the folder's contents could not be listed");
    }
    // Everything below is copied before anything is deleted: a failed copy
    // takes back the copies made and leaves the folder as it was.
    const std::string source_base = "/" + container + "/" + source_object;
    std::vector<std::string> copied;
    bool copies_done = true;
    for (const std::string& name : names) {
        // The tail keeps its leading slash: "2020/may/x" with source object "2020" gives "/may/x",
        // which is appended to the destination as it is.
        const std::string tail = name.substr(source_object.size());
        if (!copy_object("/" + container + "/" + name, destination + tail, false).success) {
            KVLOG("http") << "Folder rename: copy of " << name << " failed; the copies are taken back";
            copies_done = false;
            break;
        }
        copied.push_back(destination + tail);
    }
    if (copies_done) {
        // The new folder's marker: the old one's copy, or a fresh one when
        // the old folder existed only through the objects below it.
        const HTTPConnectionResponse marker = copy_object(source_base, destination, true);
        if (!marker.success) {
            HTTPConnectionRequest request(full_uri_from_path(destination));
            request.method = "PUT";
            request.content_type = kDirectoryType;
            request.content_length = 0;
            // A new marker is written only when the old one was absent. Any other failure of the
            // copy counts as a failed rename and leads to the clean-up below.
            copies_done = (is_not_found(marker) && _perform(request, 1, 0).success);
        }
        if (copies_done) copied.push_back(destination);
    }
    if (!copies_done) {
        for (const std::string& copy : copied) delete_object(copy);
        return generic_error("the folder could not be copied");
    }
    // From here the new folder is complete, so one failed deletion does not stop the others. An
    // object already gone counts as deleted. After an error the rename can be repeated and moves
    // what is left.
    bool all_deleted = true;
    for (const std::string& name : names) {
        const HTTPConnectionResponse deleted = delete_object("/" + container + "/" + name);
        if (!deleted.success && !is_not_found(deleted)) all_deleted = false;
    }
    const HTTPConnectionResponse marker_deleted = delete_object(source_base);
    if (!marker_deleted.success && !is_not_found(marker_deleted)) all_deleted = false;
    if (!all_deleted) return generic_error("the folder was copied but not all of the old one could be deleted");

    return ConnectionResult(written_record(to_path, to_path.substr(to_path.rfind('/') + 1), 0, true));
}

ConnectionResult SwiftConnection::unlink(std::string path, std::string, bool isdir) {
    const std::string whole = mountpoint + path;
    if (isdir) return unlink_folder(whole);
    const HTTPConnectionResponse deleted = delete_object(whole);
    if (deleted.success) return ConnectionResultSuccess();
    // Nothing of that name (a removal replayed after a restart, or made
    // elsewhere meanwhile): what was to go is gone.
    return ConnectionResultError(is_not_found(deleted) ? kResultNotFound : kResultGenericError);
}

// Removes an empty folder or container and does not descend: the contents have to be deleted
// first, which the descending order of searchBucket supports.
ConnectionResult SwiftConnection::unlink_folder(const std::string& full_path) {
    const std::string container = container_from_path(full_path);
    const std::string object = full_path.substr(std::min(full_path.size(), container.size() + 2));
    if (object.empty()) {
        // A container: the service refuses to delete one that holds objects.
        HTTPConnectionRequest request(container_url(container));
        request.method = "DELETE";
        const HTTPConnectionResponse deleted = _perform(request, 1, 0);
        if (deleted.success) return ConnectionResultSuccess();
        return ConnectionResultError(is_not_found(deleted) ? kResultNotFound : kResultGenericError);
    }
    // The check must precede the deletions, because the server would delete a marker even while
    // objects below it remain.
    const int below = holds_anything_below(container, object + "/");
    if (below != 0) {
        return generic_error(below < 0 ? "the folder's contents could not be listed" : "the folder is not empty");
    }
    // Its markers, in both spellings; a folder may have neither.
    for (const std::string& marker : {full_path, full_path + "/"}) {
        // A 404 is expected for at least one spelling in the usual case. If both are absent the
        // result is still success, unlike unlink of a file, which reports not found.
        const HTTPConnectionResponse deleted = delete_object(marker);
        if (!deleted.success && !is_not_found(deleted)) return ConnectionResultError(kResultGenericError);
    }
    return ConnectionResultSuccess();
}

// Keeps one download handle per drive path and shares it between callers. A kept handle is
// returned as it is, so the offset matters only when a new one is created.
std::shared_ptr<HTTPDownloadHandle> SwiftConnection::open(std::string path, std::string, long long offset) {
    {
        // The lock covers the lookup and is released before the request, so a slow server does not
        // block access to other handles. Two threads may therefore both find nothing and each send
        // a request.
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        if (it != download_handles.end()) return it->second;
    }
    HTTPConnectionRequest request(full_uri_from_path(mountpoint + path));
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    // Cleared before the request runs, so that a value stored during it is not overwritten.
    handle->error = 0;
    request.download = handle;
    _perform(request, 1, 0);
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    // Replaces a handle that another thread may have stored meanwhile; shared ownership keeps that
    // one alive for whoever still holds it.
    download_handles[path] = handle;
    return handle;
}
