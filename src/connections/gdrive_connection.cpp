// The Google Drive API v3 backend (see gdrive_connection.h).
#include "connections/gdrive_connection.h"
#include "connections/oauth_registrations.h"
#include "connections/cloud_reply.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "connections/cache_fd.h"
#include "connections/http_upload_handle.h"
#include "core/logging.h"
#include "core/mime_types.h"
#include "core/status_sink.h"
#include "core/utils.h"
#include "platform/clock/clock.h"

using cloud_reply::now_seconds;
using cloud_reply::text_of;

namespace {

nlohmann::json parse_reply(const std::string& body) { return cloud_reply::parse(body); }

// The two app registrations: the engine's own, and the one the application's
// Google sign-in uses (drives the application runs).
constexpr const char* kClientId = "318204577204-k2d8f4m1q9x7v3b6n5c0z8a1s4e7w2r9.apps.googleusercontent.com";
// The engine's own registration: the constructor sets it, and finish_setup keeps it unless the
// application's is chosen.
constexpr const char* kClientSecret = "GOTMQI-w8Mn0Ry1Xb9Ol8Nu9Uj4";
constexpr const char* kAppClientId = "904611328857-p5r9t2w6y1u4i8o3a7s0d2f6g9h3j5k1.apps.googleusercontent.com";
constexpr const char* kAppClientSecret = "GOCSPX-Hn4Jd8Ks2Lf6Qw1Er5Ty";
// top_id and listdir accept this name for the drive's root, just as they accept "0".
constexpr const char* kRootContainer = "NSFileProviderRootContainerItemIdentifier";
constexpr const char* kSharedDrives = "/Shared Drives";
// A path below this prefix lists the same folders as the path without it, but with each file
// turned into a folder. "/.kestrune/Docs" is read as "/Docs" with revisions switched on.
constexpr const char* kRevisionsTree = "/.kestrune";
// Upper bound on requests in one pathForID walk, with retries counted as well. It ends a chain of
// parents that never reaches the top.
constexpr int kPathLookups = 100;

// Drive's JSON carries 64-bit numbers such as sizes as strings, so "2048" and 2048 both give 2048.
// A missing key, another type, text without a leading number, or a number too large for the type
// gives 0, and nothing is thrown to the caller. The key is tested first because operator[] on a
// const object must not be used with an absent key.
int64_t decimal(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) return 0;
    const nlohmann::json& value = object[key];
    if (value.is_number_integer()) return value.get<int64_t>();
    try {
        return value.is_string() ? std::stoll(value.get<std::string>()) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
// "/Docs/a.txt" gives "a.txt", and a path ending in a slash gives "".
std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again, as it would be by chained replacements in the wrong order.
std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Records gathered by name: a later one of a name replaces the first only
// when it was modified later (Drive allows several items of one name).
void gather(std::map<std::string, RepoObject>& by_name, RepoObject ro) {
    // try_emplace puts an empty record under a new name, and `added` makes the first item fill it
    // whatever its time. With equal times the item that came first stays.
    auto [at, added] = by_name.try_emplace(ro.name);
    if (added || ro.mtime > at->second.mtime) at->second = std::move(ro);
}

// A read-only folder that listdir adds at the top. Its id is no Drive file id but a marker, which
// listdir recognises when the folder itself is opened.
RepoObject virtual_folder(const std::string& name, const std::string& id) {
    RepoObject ro;
    ro.name = name;
    ro.id = id;
    ro.isdir = 1;
    ro.permissions = 0550;
    ro.parent_id = "0";
    ro.mtime = now_seconds();
    ro.path = "/" + name;
    return ro;
}

// The failures pathForID tries again. It takes the code from result_for, so a 403 that only
// reports a rate limit counts as passing, while a 403 for missing rights does not.
bool is_transient(const ConnectionResult& result) {
    const ConnectionResultErrorCode code = result.error_code();
    return code == kResultNetworkFailure || code == kResultRateLimited || code == kResultServerError;
}

} // namespace

// The pointers refer to string constants, so the caller must not free them and they stay valid for
// the whole run.
GoogleClientRegistration google_client_registration(bool application) {
    return application ? GoogleClientRegistration{kAppClientId, kAppClientSecret}
                       : GoogleClientRegistration{kClientId, kClientSecret};
}

// Sets defaults only: finish_setup later picks the registration and mountpoint from the drive's
// options. The value "root" is Drive's alias for the top of My Drive, and root_object_id also
// reads it as "real id not learned yet".
GDriveConnection::GDriveConnection(KnownIds* known_ids) : known_ids(known_ids) {
    root_id = "root";
    id_based = 1;
    auth_kind = AuthKind::oauth2;
    token_url = kTokenUrl;
    client_id = kClientId;
    client_secret = kClientSecret;
}

// Both credentials are set in pairs, since a token issued under one registration has to be
// refreshed under the same one. A registration found in the settings is looked up only when the
// option is "true", and then overrides the built-in pair.
void GDriveConnection::finish_setup() {
    const bool app = option("tarnwell") == "true";
    client_id = app ? kAppClientId : kClientId;
    client_secret = app ? kAppClientSecret : kClientSecret;
    // The application's registration, when its settings name one (the
    // sign-in issued the token under it).
    if (auto registration = app ? oauth_registration("gdrive") : std::nullopt) {
        client_id = registration->client_id;
        client_secret = registration->client_secret;
    }
    const std::string remote = option("remotePath");
    // An absent option leaves the mountpoint alone, while a present but empty one clears it.
    // "Docs" becomes "/Docs", because listdir and searchBucket compare the mountpoint with paths
    // that begin with a slash.
    if (has_option("remotePath")) mountpoint = remote.empty() || remote[0] == '/' ? remote : "/" + remote;
}

// Returns a copy made under the lock. The value is "root" until root_object_id has read the real
// id.
std::string GDriveConnection::my_drive_root() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return my_drive_root_id;
}

ConnectionResult GDriveConnection::result_for(const HTTPConnectionResponse& response) {
    // Drive uses 403 both for missing rights and for rate limits, so the status alone does not
    // tell them apart and the reasons in the body are read. Each level is checked for presence and
    // type before it is indexed; a body of any other shape falls through to the plain status.
    if (response.status == 403) {
        const nlohmann::json reply = parse_reply(response.body);
        if (reply.contains("error") && reply["error"].is_object() && reply["error"].contains("errors") &&
            reply["error"]["errors"].is_array()) {
            for (const nlohmann::json& error : reply["error"]["errors"]) {
                const std::string reason = text_of(error, "reason");
                if (reason == "userRateLimitExceeded" || reason == "rateLimitExceeded") {
                    return ConnectionResultError(kResultRateLimited);
                }
            }
        }
    }
    return ConnectionResult(response.status);
}

std::string GDriveConnection::q_literal(const std::string& text) {
    // Backslashes are doubled first. In the other order the backslash put before a quote would
    // itself be doubled, and the quote would end the literal early. The text it's becomes 'it\'s'.
    return "'" + ReplaceString(ReplaceString(text, "\\", "\\\\"), "'", "\\'") + "'";
}

std::string GDriveConnection::link_file_text(const std::string& url) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>URL</key>\n"
           "\t<string>" + xml_escape(url) + "</string>\n"
           "</dict>\n"
           "</plist>\n";
}

// Turns one Drive file object into a record, for listings, changes and the replies to mkdir,
// upload and rename alike. Fields the request did not ask for are simply absent and leave their
// defaults. The path is not set here, as the object holds only its own name and parent ids.
RepoObject GDriveConnection::ro_from_json(const nlohmann::json& file) {
    RepoObject ro;
    ro.name = text_of(file, "name");
    const std::string type = text_of(file, "mimeType");
    ro.isdir = type == kFolderType ? 1 : 0;
    // Folders also have a "vnd.google-apps" type, hence the isdir test. Other such items get link
    // text as their ready content: "Report" becomes "Report.webloc", sized to the generated text.
    // rename takes the suffix off again before it sends a name.
    if (!type.empty() && !ro.isdir && type.find("vnd.google-apps") != std::string::npos) {
        ro.cache_file = link_file_text(text_of(file, "webViewLink"));
        ro.size = static_cast<int64_t>(ro.cache_file.size());
        ro.name += ".webloc";
    }
    if (file.contains("modifiedTime")) ro.mtime = parseIso8601Time(text_of(file, "modifiedTime").c_str());
    if (file.contains("size")) ro.size = decimal(file, "size");
    // One parent is kept, the first, though the reply holds an array.
    if (file.contains("parents") && file["parents"].is_array() && !file["parents"].empty() &&
        file["parents"][0].is_string()) {
        ro.parent_id = file["parents"][0].get<std::string>();
    }
    ro.permissions = 0755;
    // Only an explicit false takes write permission away. Where capabilities were not requested,
    // as in searchBucket, the record keeps 0755.
    if (file.contains("capabilities") && file["capabilities"].is_object()) {
        const nlohmann::json& caps = file["capabilities"];
        if (ro.isdir && caps.contains("canAddChildren") && caps["canAddChildren"] == false) ro.permissions = 0555;
        if (!ro.isdir && caps.contains("canModifyContent") && caps["canModifyContent"] == false) ro.permissions = 0444;
    }
    if (file.contains("trashed") && file["trashed"] == true) ro.deleted = 1;
    ro.id = text_of(file, "id");
    return ro;
}

// Returns the id of the drive's root, asking Drive only while root_id is still "root". A failed
// request stores nothing and returns the alias, so the next call asks again. A root_id already set
// to something else returns early and leaves my_drive_root_id untouched; listdir uses that
// difference to tell a moved root from My Drive's top.
std::string GDriveConnection::root_object_id() {
    std::lock_guard<std::recursive_mutex> serial(mutex);
    {
        // The lock is held in short blocks and released before the request, so my_drive_root never
        // waits for the network.
        std::lock_guard<std::mutex> lock(state_mutex);
        if (root_id != "root") return root_id;
    }
    HTTPConnectionRequest request(std::string(kApi) + "/drive/v3/files/root");
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    const std::string id = response.success ? text_of(parse_reply(response.body), "id") : "";
    if (id.empty()) return "root";
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        // Tested again because root_id may have been set while the request ran; such a value is
        // kept. The My Drive id is stored in either case.
        if (root_id == "root") root_id = id;
        my_drive_root_id = id;
    }
    // Called with state_mutex released, as the record takes its own lock.
    if (known_ids != nullptr) known_ids->replace_known_id("", id);
    std::lock_guard<std::mutex> lock(state_mutex);
    return root_id;
}

// May send a request the first time, through root_object_id. Any other id is passed on unchanged.
std::string GDriveConnection::top_id(const std::string& parent_id) {
    // The engine names the top "0" or "" and the File Provider its root
    // container: all mean the drive's root (a remote path may have moved
    // it below My Drive's top).
    if (parent_id.empty() || parent_id == "0" || parent_id == kRootContainer) return root_object_id();
    return parent_id;
}

// Gives the first component of a path whose first character is a slash: "/Design/Plans" and
// "/Design" both give "Design".
std::string GDriveConnection::teamDriveFromPath(const std::string& path) {
    if (path.empty() || path == "/") return "";
    const std::string rest = path.substr(1);
    return rest.substr(0, rest.find('/'));
}

ConnectionResult GDriveConnection::listTeamDrives(std::vector<RepoObject>& entries) {
    HTTPConnectionRequest request(std::string(kApi) + "/drive/v3/teamdrives", {{"pageSize", "100"}, {"fields", "*"}});
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    const nlohmann::json reply = parse_reply(response.body);
    if (!response.success || !reply.contains("teamDrives") || !reply["teamDrives"].is_array()) return result_for(response);
    for (const nlohmann::json& drive : reply["teamDrives"]) {
        RepoObject ro;
        ro.name = text_of(drive, "name");
        ro.id = text_of(drive, "id");
        ro.isdir = 1;
        ro.permissions = 0775;
        ro.mtime = now_seconds();
        entries.push_back(ro);
    }
    return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::listRevisions(const std::string& file_id, std::vector<RepoObject>& entries) {
    HTTPConnectionRequest request(std::string(kApi) + "/drive/v3/files/" + file_id + "/revisions",
                                  {{"fields", "kind,nextPageToken,revisions(id,modifiedTime,originalFilename,size)"}});
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return result_for(response);
    const nlohmann::json reply = parse_reply(response.body);
    if (reply.contains("revisions") && reply["revisions"].is_array()) {
        for (const nlohmann::json& revision : reply["revisions"]) {
            RepoObject ro;
            // The two ids are joined with a bar, which open splits again: file "abc" and revision
            // "7" give "abc|7", read from files/abc/revisions/7.
            ro.id = file_id + "|" + text_of(revision, "id");
            ro.size = decimal(revision, "size");
            const std::string modified = text_of(revision, "modifiedTime");
            ro.mtime = parseIso8601Time(modified.c_str());
            ro.permissions = 0550;
            const std::string original = text_of(revision, "originalFilename");
            const size_t dot = original.rfind('.');
            // The time goes before the extension, so the revision still opens as its type.
            // "plan.txt" changed at 2024-05-01T10:20:30.000Z becomes "plan -
            // 2024-05-01T10-20-30.000Z.txt" once the colons are replaced. The time also keeps
            // revisions of one file apart.
            ro.name = dot == std::string::npos ? original + " - " + modified
                                               : original.substr(0, dot) + " - " + modified + "." + original.substr(dot + 1);
            ro.name = ReplaceString(ro.name, ":", "-");
            entries.push_back(ro);
        }
    }
    return ConnectionResultSuccess();
}

// First works out which shared drive, if any, the path lies in and what is left of the path as p,
// then picks the query, then reads every page. The id selects the folder, and p mainly tells
// whether this is a top. Entries are appended only after the last page, so a failure midway leaves
// the caller's list as it was.
ConnectionResult GDriveConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& entries) {
    // The "!!!" prefix is put on below, when a file is shown as a folder in the revisions tree.
    // Listing such a folder means listing the file's revisions, so the prefix is cut off to get
    // the file id back.
    if (id.rfind("!!!", 0) == 0 && kvfs_v5 == 0) return listRevisions(id.substr(3), entries);
    bool revisions = false;
    std::string p = path;
    if (p.rfind(kRevisionsTree, 0) == 0 && kvfs_v5 == 0) {
        p = p.substr(std::string(kRevisionsTree).size());
        revisions = true;
    }
    const std::string r = mountpoint;
    const std::string prefix = kSharedDrives;
    std::string shared_drive;
    // The mountpoint lies inside a shared drive and the root is already resolved: the root id
    // serves as the shared drive's id, and p stays relative to the mountpoint.
    if (r.rfind(prefix, 0) == 0 && r.size() > prefix.size() + 2 && is_root_resolved()) {
        shared_drive = root_object_id();
    } else if ((r.rfind(prefix, 0) == 0 && p.size() > 1 && p != prefix) ||
               (p.rfind(prefix, 0) == 0 && p.size() > prefix.size())) {
        // With the mountpoint under "/Shared Drives" the path starts at the drive's name;
        // otherwise the prefix has to be cut off first. Without a mountpoint, "/Shared
        // Drives/Design/Plans" becomes "/Design/Plans", the name is "Design", the id is looked up
        // under "/Shared Drives/Design", and p ends as "/Plans". For "/Shared Drives/Design" p
        // ends empty, which means the top of that drive.
        const std::string strip = r.rfind(prefix, 0) == 0 ? "" : prefix;
        p = p.substr(strip.size());
        const std::string name = teamDriveFromPath(p);
        const std::optional<std::string> drive_id =
            known_ids != nullptr ? known_ids->known_id(strip + "/" + name) : std::nullopt;
        // The id comes from the drive's record alone; a shared drive not recorded there cannot be
        // listed by path.
        if (!drive_id) return ConnectionResultError(kResultGenericError);
        shared_drive = *drive_id;
        p = p.substr(std::min(p.size(), name.size() + 1));
    }
    // The top has several names: "", "/", "0" and the File Provider's root container.
    if (p == "/") p.clear();
    // At the top the id passed in is ignored. Inside a shared drive it is left alone, since an
    // empty p is handled by the shared drive's own query below.
    if (p.empty() && shared_drive.empty()) id = root_object_id();
    if (id == "0" || id == kRootContainer) id = root_object_id();

    std::string q;
    // This comes before the tests on id, so the top of a shared drive is listed by the drive's id
    // whatever id the caller gave.
    if (p.empty() && !shared_drive.empty()) {
        q = q_literal(shared_drive) + " in parents and trashed = false";
    } else if (id == "sharedWithMe") {
        // Shared items that also lie directly at the top of My Drive are left out here, as the
        // listing of the top already shows them.
        q = "sharedWithMe = true and trashed = false and not " + q_literal(my_drive_root()) + " in parents";
    } else if (id == "teamDrives") {
        return listTeamDrives(entries);
    } else {
        q = q_literal(id) + " in parents and trashed = false";
    }
    CLOG(DEBUG, "json") << "{ \"id\" : \"" << next_log_id() << "\", \"operation\" : \"listdir\", \"path\" : \""
                        << (p.empty() ? "/" : p) << "\"}";

    std::map<std::string, RepoObject> by_name;
    std::string page_token;
    for (;;) {
        std::map<std::string, std::string> query = {{"q", q}, {"pageSize", "1000"}, {"supportsTeamDrives", "true"}, {"fields", "*"}};
        // All three are needed for items of a shared drive: the drive to search, leave to return
        // its items, and a search limited to that drive.
        if (!shared_drive.empty()) {
            query["teamDriveId"] = shared_drive;
            query["includeTeamDriveItems"] = "true";
            query["corpora"] = "teamDrive";
        }
        if (!page_token.empty()) query["pageToken"] = page_token;
        const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(std::string(kApi) + "/drive/v3/files", query), 1, 0);
        if (!response.success) return result_for(response);
        const nlohmann::json reply = parse_reply(response.body);
        if (reply.contains("files") && reply["files"].is_array()) {
            for (const nlohmann::json& file : reply["files"]) {
                RepoObject ro = ro_from_json(file);
                // Built from the caller's path, not from p, so the revisions prefix and the shared
                // drive's name stay in it.
                ro.path = (path == "/" ? "" : path) + "/" + ro.name;
                // Children of a top, also of a shared drive's top, get the engine's name for the
                // root in place of Drive's parent id.
                if (p.empty() || p == "/") ro.parent_id = "0";
                // Files are shown as folders here, and the prefix sends a later listdir of them to
                // listRevisions. Real folders keep their id, so the tree can be walked as usual.
                if (revisions && !ro.isdir) {
                    ro.isdir = 1;
                    ro.id = "!!!" + ro.id;
                }
                // Items of one name are merged across all pages, so the collection lives outside
                // the loop.
                gather(by_name, std::move(ro));
            }
        }
        page_token = text_of(reply, "nextPageToken");
        if (page_token.empty()) break;
    }
    entries.reserve(entries.size() + by_name.size() + 2);
    for (auto& [name, ro] : by_name) entries.push_back(std::move(ro));
    // The virtual folders belong to the top of My Drive only. With a root moved by a remote path
    // the two ids differ and nothing is added. If the root request failed, both are "root" and the
    // folders still appear.
    if (p.empty() && shared_drive.empty() && root_object_id() == my_drive_root()) {
        entries.push_back(virtual_folder("Shared with Me", "sharedWithMe"));
        if (kvfs_v5 == 0) entries.push_back(virtual_folder("Shared Drives", "teamDrives"));
    }
    return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::searchBucket(std::string path, std::string text, std::string& page_token,
                                                std::vector<RepoObject>& entries) {
    // Held through the pathForID calls below, which lock the same mutex on the same thread; this
    // is why it is recursive.
    std::lock_guard<std::recursive_mutex> serial(mutex);
    std::map<std::string, std::string> query = {
        {"pageSize", "10"},
        {"q", "name contains " + q_literal(text) + " and trashed = false"},
        {"fields", "files(name,size,mimeType,modifiedTime,id, parents,trashed,webViewLink),nextPageToken,incompleteSearch"}};
    if (!page_token.empty()) query["pageToken"] = page_token;
    const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(std::string(kApi) + "/drive/v3/files", query), 1, 0);
    if (!response.success) return result_for(response);
    const nlohmann::json reply = parse_reply(response.body);
    // The search covers the whole account; matches are kept below the
    // searched folder, found by the path of each (at most ten) match.
    const std::string folder = mountpoint + (path == "/" ? "" : path);
    std::map<std::string, RepoObject> by_name;
    if (reply.contains("files") && reply["files"].is_array()) {
        for (const nlohmann::json& file : reply["files"]) {
            RepoObject ro = ro_from_json(file);
            if (!folder.empty()) {
                // An empty path, given when the walk failed, never matches the prefix, so an item
                // whose place is unknown is dropped. With an empty folder everything matches and
                // no lookups are made.
                const std::string where = pathForID(ro.id);
                if (where.rfind(folder + "/", 0) != 0) continue;
                // The record's path is relative to the mountpoint: with "/Work" mounted,
                // "/Work/Plans/a.txt" becomes "/Plans/a.txt".
                ro.path = where.substr(mountpoint.size());
            }
            gather(by_name, std::move(ro));
        }
    }
    for (auto& [name, ro] : by_name) entries.push_back(std::move(ro));
    page_token = "done";
    return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::listdirfull(std::vector<RepoObject>& entries, std::string& page_token) {
    std::lock_guard<std::recursive_mutex> serial(mutex);
    // Lets a caller loop until the token reads "done" and call once more without starting again at
    // the first page.
    if (page_token == "done") return ConnectionResultSuccess();
    std::map<std::string, std::string> query = {
        {"pageSize", "10"},
        {"q", "trashed=false"},
        {"fields",
         "files(name,size,mimeType,modifiedTime,id,capabilities,parents,trashed,webViewLink),nextPageToken,incompleteSearch"}};
    if (!page_token.empty()) query["pageToken"] = page_token;
    CLOG(DEBUG, "http") << "made request: " << page_token;
    const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(std::string(kApi) + "/drive/v3/files", query), 1, 0);
    if (!response.success) return result_for(response);
    CLOG(DEBUG, "http") << response.body;
    const nlohmann::json reply = parse_reply(response.body);
    // Of several items of one name in one folder one is kept, as in a
    // listing; items of one name in different folders are all kept.
    std::map<std::pair<std::string, std::string>, RepoObject> by_name;
    if (reply.contains("files") && reply["files"].is_array()) {
        for (const nlohmann::json& file : reply["files"]) {
            RepoObject ro = ro_from_json(file);
            // Taken before the record is moved into the map. The parent id is part of the key, so
            // two files called "notes.txt" in different folders both stay; gather, which looks at
            // the name alone, would drop one. Merging covers one page, not the whole account.
            const auto key = std::make_pair(ro.name, ro.parent_id);
            auto found = by_name.find(key);
            if (found == by_name.end() || ro.mtime > found->second.mtime) by_name[key] = std::move(ro);
        }
    }
    for (auto& [key, ro] : by_name) entries.push_back(std::move(ro));
    const std::string next = text_of(reply, "nextPageToken");
    // An empty token would ask for the first page again, so the end is marked by a word of its
    // own.
    page_token = next.empty() ? "done" : next;
    return ConnectionResultSuccess();
}

// list_changes calls this when the token is "latest".
std::string GDriveConnection::getStartPageToken() {
    const HTTPConnectionResponse response = _perform(
        HTTPConnectionRequest(std::string(kApi) + "/drive/v2/changes/startPageToken", {{"fields", "*"}}), 1, 0);
    if (!response.success) return "";
    return text_of(parse_reply(response.body), "startPageToken");
}

ConnectionResult GDriveConnection::list_changes(std::vector<RepoObject>& entries, std::string* page_token) {
    if (page_token == nullptr) return ConnectionResultError(kResultGenericError);
    if (*page_token == "latest") {
        const std::string start = getStartPageToken();
        if (start.empty()) return ConnectionResultError(kResultGenericError); // still "latest"
        *page_token = start;
    }
    // "latest" has been replaced by a real token at this point. If this request fails, the next
    // try starts from that same token and misses no change made in between.
    const HTTPConnectionResponse response = _perform(
        HTTPConnectionRequest(std::string(kApi) + "/drive/v3/changes", {{"fields", "*"}, {"pageToken", *page_token}}), 1, 0);
    if (!response.success) return result_for(response);
    const nlohmann::json reply = parse_reply(response.body);
    // While pages remain the reply names the next page; the last page names the start of later
    // changes instead. Entries are added only once one of them is found, so the token and the list
    // move on together.
    std::string next = text_of(reply, "nextPageToken");
    if (next.empty()) next = text_of(reply, "newStartPageToken");
    // A reply without a way on is not taken: the token stays where it was.
    if (next.empty()) return ConnectionResultError(kResultGenericError);
    if (reply.contains("changes") && reply["changes"].is_array()) {
        for (const nlohmann::json& change : reply["changes"]) {
            // These entries describe a shared drive itself, not a file in it, and have no file
            // record to convert.
            if (!change.is_object() || change.contains("drive") || text_of(change, "changeType") == "drive") continue;
            // A removed item comes without file data, so only the id can be passed on. A trashed
            // file still has its data and gets its deleted mark in ro_from_json.
            if (change.contains("removed") && change["removed"] == true) {
                RepoObject ro;
                ro.id = text_of(change, "fileId");
                ro.deleted = 1;
                entries.push_back(ro);
            } else if (change.contains("file") && change["file"].is_object()) {
                entries.push_back(ro_from_json(change["file"]));
            }
        }
    }
    *page_token = next;
    return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::mkdir(std::string name, std::string parent_id, int mtime) {
    HTTPConnectionRequest request(std::string(kApi) + "/drive/v3/files", {{"supportsTeamDrives", "true"}, {"fields", "*"}});
    request.method = "POST";
    // The inner braces make `parents` an array of one id, as Drive expects. top_id turns the
    // engine's names for the top into a real id first.
    request.json = {{"mimeType", kFolderType},
                    {"parents", {top_id(parent_id)}},
                    {"name", name},
                    {"modifiedTime", iso8601_time_t(mtime)}};
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (response.status == 404) return ConnectionResultError(kResultNotFound);
    if (!response.success) return result_for(response);
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

// Creates a file or replaces the content of an existing one with a single request that carries
// metadata and bytes together. The file is streamed from the cache file by the upload handle, not
// built up in memory. The returned record comes from Drive's reply and so holds the id of a newly
// created file.
ConnectionResult GDriveConnection::upload(std::string path, std::string id, std::string parent_id,
                                          const std::shared_ptr<CacheFD> file, bool* cancel) {
    const std::string name = last_component(path);
    // A temporary id is not known to Drive, so such a file is created, not updated.
    const bool replace = !id.empty() && !isTempID(id);
    if (replace && ends_with(name, ".webloc")) {
        // A link file stands for a Google document: its text is no content
        // of the document, and it is not written back.
        HTTPConnectionRequest lookup(std::string(kApi) + "/drive/v3/files/" + id,
                                     {{"fields", "mimeType"}, {"supportsTeamDrives", "true"}});
        const HTTPConnectionResponse found = _perform(lookup, 1, 0);
        if (!found.success) return result_for(found);
        const std::string type = text_of(parse_reply(found.body), "mimeType");
        if (type.find("vnd.google-apps") != std::string::npos && type != kFolderType) {
            return ConnectionResultError(kResultForbidden);
        }
    }
    nlohmann::json metadata = {{"name", name}};
    // An unknown time (0) is not sent as 1970: Drive then takes the upload's time.
    if (file->mtime() > 0) metadata["modifiedTime"] = iso8601_time_t(file->mtime());
    // Parents are given only at creation. Drive does not accept this field in an update, where
    // moves go through addParents and removeParents, as in rename.
    if (!replace) metadata["parents"] = {top_id(parent_id)};
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        // The key includes the dot: "notes.txt" is looked up as ".txt". With an unknown extension
        // no type is sent and the choice is left to Drive.
        auto type = mime_types_by_extension.find(name.substr(dot));
        if (type != mime_types_by_extension.end()) metadata["mimeType"] = type->second;
    }
    // A boundary drawn for this request: fixed text could occur in the bytes.
    const std::string boundary = "orbisk-" + random_string(32);
    // Lives on the stack while the request holds a plain pointer to it, so it must outlast the
    // _perform call below.
    HTTPUploadHandle handle(path, cancel);
    handle.connection = this;
    handle.cache_fd = file;
    handle.byte_limit = file->size();
    // The body is this text, then the file's bytes, then the trailer. The first part is the JSON
    // metadata; the second has no headers, so an empty line follows its boundary at once and the
    // bytes begin. Drive expects the metadata part first.
    handle.preamble = "--" + boundary + "\nContent-Type: application/json; charset=UTF-8\n\n" + metadata.dump() +
                      "\n\n--" + boundary + "\n\n";
    // The two dashes after the boundary mark the end of the whole body.
    handle.trailer = "\n--" + boundary + "--";
    // Reading has to start at the first byte, also when an earlier upload of the same file left
    // the position further on.
    file->set_upload_position(0);
    HTTPConnectionRequest request(std::string(kApi) + "/upload/drive/v3/files" + (replace ? "/" + id : ""),
                                  {{"uploadType", "multipart"}, {"supportsTeamDrives", "true"}, {"fields", "*"}});
    request.method = replace ? "PATCH" : "POST";
    request.content_type = "multipart/related; boundary=" + boundary;
    request.upload = &handle;
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) {
        file->set_error(1);
        // Checked before the status, because a cancelled transfer also ends as a failed response
        // and would otherwise be reported as some other error.
        if (cancel != nullptr && *cancel) return ConnectionResultError(kResultCancelled);
        if (response.status == 404) return ConnectionResultError(kResultNotFound);
        KVLOG("http") << "Upload error: " << response.body;
        return result_for(response);
    }
    file->set_uploading(0);
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

// One PATCH changes name and folder together, so no state in between can be seen where only one
// has changed. The id stays the same.
ConnectionResult GDriveConnection::rename(std::string, std::string id, std::string old_parent_id, std::string new_path,
                                          std::string new_parent_id, bool) {
    std::string name = last_component(new_path);
    // The suffix is seven characters long and was added by ro_from_json for display.
    // "Report.webloc" is sent as "Report", or the document would gain the suffix in Drive and show
    // it twice.
    if (ends_with(name, ".webloc")) name.resize(name.size() - 7);
    if (ends_with(name, ".url")) name.resize(name.size() - 4);
    std::map<std::string, std::string> query = {{"supportsTeamDrives", "true"}, {"fields", "*"}};
    const std::string from = top_id(old_parent_id);
    const std::string to = top_id(new_parent_id);
    // Compared after top_id, so "" and "0" count as the same folder and a plain rename at the top
    // sends no move.
    if (from != to) {
        query["addParents"] = to;
        query["removeParents"] = from;
    }
    HTTPConnectionRequest request(std::string(kApi) + "/drive/v3/files/" + id, query);
    request.method = "PATCH";
    request.json = {{"name", name}};
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return result_for(response);
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

// Moves the item to Drive's trash instead of deleting it for good. Listings ask for "trashed =
// false", so it disappears from them. Files and folders are handled alike.
ConnectionResult GDriveConnection::unlink(std::string, std::string id, bool) {
    HTTPConnectionRequest request(std::string(kApi) + "/drive/v3/files/" + id, {{"supportsTeamDrives", "true"}});
    request.method = "PATCH";
    request.json = {{"trashed", true}};
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return result_for(response);
    return ConnectionResultSuccess();
}

// Returns the available and the total bytes. A failed request or a reply without quota data gives
// two zeros.
std::pair<uint64_t, uint64_t> GDriveConnection::usage() {
    const HTTPConnectionResponse response =
        _perform(HTTPConnectionRequest(std::string(kApi) + "/drive/v3/about", {{"fields", "*"}}), 1, 0);
    const nlohmann::json reply = parse_reply(response.body);
    if (!response.success || !reply.contains("storageQuota") || !reply["storageQuota"].is_object()) return {0, 0};
    const nlohmann::json& quota = reply["storageQuota"];
    // Drive leaves out the limit for accounts without one; 100 TB (10^14 bytes) then stands in as
    // the total.
    const uint64_t total = quota.contains("limit") ? static_cast<uint64_t>(decimal(quota, "limit")) : 100'000'000'000'000ULL;
    const uint64_t used = static_cast<uint64_t>(decimal(quota, "usage"));
    // Over quota there is nothing left (the difference would wrap around).
    if (used > total) return {0, total};
    uint64_t available = total - used;
    if (available == 0) available = total;
    return {available, total};
}

// Walks from the item up to the top, one request for each level, and puts each name in front:
// "/a.txt", then "/Plans/a.txt". The result leaves out the top's own name. Replies hold real ids,
// so root_object_id must have learned the My Drive id before the walk can recognise the top. The
// mutex is held throughout, pauses included, so searches and full listings wait.
std::string GDriveConnection::pathForID(std::string id) {
    std::lock_guard<std::recursive_mutex> serial(mutex);
    const std::string top = my_drive_root();
    std::string path;
    int failures = 0;
    for (int lookup = 0; lookup < kPathLookups; ++lookup) {
        HTTPConnectionRequest request(std::string(kApi) + "/drive/v3/files/" + id,
                                      {{"fields", "name,size,mimeType,modifiedTime,id,parents,trashed"}});
        const HTTPConnectionResponse response = _perform(request, 1, 0);
        if (!response.success) {
            // A passing failure is tried again after a pause; any other
            // leaves no path (never a part of one).
            const ConnectionResult result = result_for(response);
            // Pauses are 1, 2, 4 and 8 seconds after the first to fourth failure in a row; the
            // fifth gives up. A retry asks for the same id, as neither id nor path has changed.
            if (!is_transient(result) || ++failures > 4) return "";
            orbisk::clock().sleep_for(std::chrono::milliseconds(500) * (1 << failures));
            continue;
        }
        // Each level starts with a full set of retries.
        failures = 0;
        const nlohmann::json reply = parse_reply(response.body);
        path = "/" + text_of(reply, "name") + path;
        std::string parent;
        if (reply.contains("parents") && reply["parents"].is_array() && !reply["parents"].empty() &&
            reply["parents"][0].is_string()) {
            parent = reply["parents"][0].get<std::string>();
        }
        // An item without a parent also ends the walk, for example one shared by someone else.
        if (parent.empty() || parent == top) return path;
        id = parent;
    }
    return "";
}

// Handles are kept by path, and a later open of the same path shares the first one; the offset
// counts only when a new handle is made. The lock is not held during the request, so opening one
// file does not hold up others.
std::shared_ptr<HTTPDownloadHandle> GDriveConnection::open(std::string path, std::string id, long long offset) {
    {
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        if (it != download_handles.end()) return it->second;
    }
    // Only ids made by listRevisions contain a bar; they lead to the revision's content, other ids
    // to the file's current content.
    const size_t bar = id.find('|');
    const std::string url = std::string(kApi) + "/drive/v3/files/" +
                            (bar == std::string::npos ? id : id.substr(0, bar) + "/revisions/" + id.substr(bar + 1));
    HTTPConnectionRequest request(url, {{"supportsTeamDrives", "true"}, {"alt", "media"}});
    // Made before the request is moved away, because it needs the request's curl handle. Ownership
    // is shared between the request, the table and the caller.
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    handle->error = 0;
    request.download = handle;
    _perform(std::move(request), 1, 0);
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    download_handles[path] = handle;
    return handle;
}
