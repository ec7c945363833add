// The OneDrive / OneDrive for Business / SharePoint backend (see onedrive_connection.h).
#include "connections/onedrive_connection.h"
#include "connections/oauth_registrations.h"
#include "connections/cloud_reply.h"

#include <algorithm>
#include <chrono>
#include <curl/curl.h>

#include "connections/cache_fd.h"
#include "connections/http_upload_handle.h"
#include "core/logging.h"
#include "core/utils.h"
#include "platform/clock/clock.h"

using cloud_reply::now_seconds;
using cloud_reply::text_of;

namespace {

// Serves OneDrive and SharePoint drives over their REST interface: an operation builds a request,
// sends it through _perform and turns the JSON reply into RepoObjects. Ids travel as "item|drive",
// which item_path splits into an address; an id without a drive part belongs to the default drive,
// learnt from a reply that names it. finish_setup comes first, as it picks the endpoint and the
// sign-in values. state_mutex guards the endpoint, default drive, root and library list and is
// released before a request goes out, while the recursive `mutex` stays held across the requests
// of root_object_id and searchBucket.
nlohmann::json parse_reply(const std::string& body) { return cloud_reply::parse(body); }

// The app registrations of the three kinds (the sign-in uses the same ones).
constexpr const char* kPersonalClientId = "000000004C1F8A2B";
constexpr const char* kPersonalClientSecret = "kV9mQ2xR7tLp4WzN8bYc3HdF6gJs1AeU";
constexpr const char* kBusinessClientId = "6a2f4c1e-9b3d-4e8f-a7c5-2d1b0e9f8a34";
constexpr const char* kSharePointClientId = "c3e1b7a9-5f2d-4c6e-8b0a-9d4f2e1c7b65";
constexpr const char* kRootContainer = "NSFileProviderRootContainerItemIdentifier";

// Accepts the size as an integer or as digits in a string: 1024 and "1024" both give 1024. A
// missing size, another type, or text that is no number or does not fit gives 0.
int64_t size_of(const nlohmann::json& object) {
    if (!object.contains("size")) return 0;
    const nlohmann::json& size = object["size"];
    if (size.is_number_integer()) return size.get<int64_t>();
    if (size.is_string()) {
        try {
            return std::stoll(size.get<std::string>());
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name:
// "/a/b.txt" gives "b.txt", and so does "b.txt".
std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Seconds a Retry-After header asks for (a number of seconds), -1 without one.
int retry_after_seconds(const HTTPConnectionResponse& response) {
    auto found = response.headers.find("Retry-After");
    if (found == response.headers.end()) return -1;
    try {
        // A negative number is raised to 0, which keeps -1 free to mean "no usable header". The
        // date form of the header makes stoi throw and ends as -1 as well.
        return std::max(0, std::stoi(found->second));
    } catch (const std::exception&) {
        return -1;
    }
}

} // namespace

OneDriveConnection::OneDriveConnection() {
    // "root" is the service's alias for a drive's top folder. It holds until
    // listdir_sharepoint_site puts a single library in its place.
    root_id = "root";
    id_based = 1;
    auth_kind = AuthKind::oauth2;
}

std::string OneDriveConnection::endpoint() const {
    // Returns a copy made under the lock. state_mutex is not recursive, so code that already holds
    // it must not call this method or default_drive().
    std::lock_guard<std::mutex> lock(state_mutex);
    return api_endpoint;
}

std::string OneDriveConnection::default_drive() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return default_drive_id;
}

void OneDriveConnection::finish_setup() {
    mtime_preserved = 0;
    const std::string remote = option("remotePath");
    // The mountpoint gets a leading slash when it lacks one: "docs" becomes "/docs", and "" stays
    // "". searchBucket compares it with parent paths that start with a slash.
    if (has_option("remotePath")) mountpoint = remote.empty() || remote[0] == '/' ? remote : "/" + remote;
    const std::string type = option("type");
    const std::string host = option("host");
    std::string api;
    if (type == "onedrive") {
        api = kPersonalApi;
        token_url = kPersonalTokenUrl;
        client_id = kPersonalClientId;
        client_secret = kPersonalClientSecret;
        scope.clear();
        resource.clear();
    } else {
        // A SharePoint host that already holds "/_api" gets "/v2.0" added, another one
        // "/_api/v2.0". For the business kind the host's last three characters are cut off, and a
        // host shorter than three gives "".
        api = type == "sharepoint" ? host + (host.find("/_api") != std::string::npos ? "/v2.0" : "/_api/v2.0")
                                   : host.substr(0, host.size() >= 3 ? host.size() - 3 : 0);
        token_url = kAzureTokenUrl;
        client_id = type == "sharepoint" ? kSharePointClientId : kBusinessClientId;
        client_secret.clear();
        scope = kGraphRoot;
        const std::string user = option("username");
        // The part of the user name before its first blank; without a blank, find gives npos and
        // the whole name is taken.
        resource = user.substr(0, user.find(' '));
    }
    // The application's registration, when its settings name one (the
    // sign-in issued the token under it; the Azure AD ones have no secret).
    if (auto registration = oauth_registration(type)) {
        client_id = registration->client_id;
        client_secret = type == "onedrive" ? registration->client_secret : std::string();
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        api_endpoint = api;
    }
    if (option("username") != "oauth") update_endpoint(api);
}

std::string OneDriveConnection::extract_id(const std::string& id) {
    const size_t bar = id.find('|');
    // The part before the bar: "A1|d9" gives "A1", and a bare "A1" is returned unchanged.
    return bar == std::string::npos ? id : id.substr(0, bar);
}

std::string OneDriveConnection::extract_drive(const std::string& id) {
    const size_t bar = id.find('|');
    // "A1|d9" gives "d9". Without a bar the whole text comes back, so an id that may be a bare
    // item id goes through drive_of instead.
    return bar == std::string::npos ? id : id.substr(bar + 1);
}

std::string OneDriveConnection::drive_of(const std::string& id) const {
    // Tests for the bar first, because extract_drive would hand back a bare item id as if it were
    // a drive.
    return id.find('|') == std::string::npos ? default_drive() : extract_drive(id);
}

std::string OneDriveConnection::item_path(const std::string& id) const {
    // "A1|d9" becomes "/drives/d9/items/A1". A bare id uses the default drive, which reads "_"
    // until it is learnt, so root_object_id() or usage() should have had a successful reply before
    // then.
    return "/drives/" + drive_of(id) + "/items/" + extract_id(id);
}

std::string OneDriveConnection::parent_folder(const std::string& parent_id) {
    // The engine names the top "0" or "", the File Provider its root
    // container, and the root folder has the alias "root": all are the
    // drive's root (which a remote path or a single library may have moved).
    if (parent_id.empty() || parent_id == "0" || parent_id == "root" || parent_id == kRootContainer) {
        return root_object_id();
    }
    return parent_id;
}

void OneDriveConnection::learn_default_drive(const nlohmann::json& reply) {
    const std::string id = text_of(reply, "id");
    if (id.empty()) return;
    std::lock_guard<std::mutex> lock(state_mutex);
    // "_" marks a drive not learnt yet. The first id to arrive stays; later replies do not change
    // it, so bare ids keep pointing at the same drive.
    if (default_drive_id == "_") default_drive_id = id;
}

std::string OneDriveConnection::root_object_id() {
    // Held across the request, so that threads arriving together make one lookup: the second finds
    // the drive learnt. A failed lookup leaves "_" in place, and the next call tries again.
    std::lock_guard<std::recursive_mutex> serial(mutex);
    if (default_drive() == "_") {
        const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(endpoint() + "/me/drive"), 1, 0);
        learn_default_drive(parse_reply(response.body));
    }
    // Taken after the request, and needed because listdir_sharepoint_site may change root_id from
    // another thread.
    std::lock_guard<std::mutex> lock(state_mutex);
    return root_id;
}

std::pair<uint64_t, uint64_t> OneDriveConnection::usage() {
    // Both values carry this mark when the reply has no readable quota, which includes a failed
    // request whose body holds none.
    constexpr uint64_t kUnknown = ~0ULL;
    const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(endpoint() + "/drive"), 1, 0);
    const nlohmann::json reply = parse_reply(response.body);
    // The reply describes the user's drive, so it also serves to learn the default drive and can
    // spare root_object_id() its own request.
    learn_default_drive(reply);
    if (!reply.contains("quota") || !reply["quota"].is_object()) return {kUnknown, kUnknown};
    const nlohmann::json& quota = reply["quota"];
    if (!quota.contains("total") || !quota["total"].is_number() || !quota.contains("remaining") ||
        !quota["remaining"].is_number()) {
        return {kUnknown, kUnknown};
    }
    const uint64_t total = quota["total"].get<uint64_t>();
    const uint64_t remaining = quota["remaining"].get<uint64_t>();
    if (total == 0 || remaining == 0) return {10'000'000'000ULL, 10'000'000'000ULL};
    // Free space comes first, the total second.
    return {remaining, total};
}

RepoObject OneDriveConnection::ro_from_json(const nlohmann::json& item) {
    RepoObject ro;
    ro.permissions = 0755;
    // An item shared from another drive: the name is the one it has here, while id, drive, size
    // and dates come from the remote part. With the owner's drive in the id, item_path sends later
    // requests to that drive. parent_id stays empty in this branch.
    if (item.contains("remoteItem") && item["remoteItem"].is_object()) {
        const nlohmann::json& remote = item["remoteItem"];
        ro.name = text_of(item, "name");
        ro.id = text_of(remote, "id");
        if (remote.contains("parentReference")) ro.id += "|" + text_of(remote["parentReference"], "driveId");
        ro.download_url = text_of(remote, "@content.downloadUrl");
        ro.isdir = remote.contains("folder") ? 1 : 0;
        // An item without a date gets the current time.
        ro.mtime = remote.contains("fileSystemInfo")
                       ? parseIso8601Time(text_of(remote["fileSystemInfo"], "lastModifiedDateTime").c_str())
                       : now_seconds();
        ro.size = size_of(remote);
        ro.deleted = remote.contains("deleted") ? 1 : 0;
        return ro;
    }
    ro.name = text_of(item, "name");
    ro.download_url = text_of(item, "@content.downloadUrl");
    ro.isdir = item.contains("folder") ? 1 : 0;
    ro.mtime = item.contains("lastModifiedDateTime") ? parseIso8601Time(text_of(item, "lastModifiedDateTime").c_str())
                                                     : now_seconds();
    ro.size = size_of(item);
    ro.id = text_of(item, "id");
    // Adds the drive to both ids: item "A1" in folder "F2" of drive "d9" gets the id "A1|d9" and
    // the parent "F2|d9". Without this reference the id stays bare and means the default drive.
    if (item.contains("parentReference") && item["parentReference"].is_object()) {
        const nlohmann::json& parent = item["parentReference"];
        const std::string drive = text_of(parent, "driveId");
        ro.id += "|" + drive;
        // A parent reference without an id leaves parent_id empty; list_changes relies on that to
        // tell the drive's root from an ordinary entry.
        if (parent.contains("id")) ro.parent_id = text_of(parent, "id") + "|" + drive;
    }
    // The mere presence of the member marks a deletion; its content is not read.
    ro.deleted = item.contains("deleted") ? 1 : 0;
    return ro;
}

RepoObject OneDriveConnection::ro_from_drive_json(const nlohmann::json& drive) {
    RepoObject ro;
    ro.name = text_of(drive, "name");
    // While root_id is "root", library "b7" gets the id "root|b7", which item_path turns into
    // "/drives/b7/items/root". A library can so be listed like a folder.
    ro.id = root_object_id() + "|" + text_of(drive, "id");
    ro.isdir = 1;
    ro.permissions = 0700;
    ro.mtime = now_seconds();
    return ro;
}

ConnectionResult OneDriveConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& entries) {
    const bool sharepoint = option("type") == "sharepoint";
    // Matches the rows made by listdir_sharepoint for several sites. "sites@", the form for a lone
    // site, does not match, since its fifth character is "s".
    if (sharepoint && id.rfind("site@", 0) == 0) return listdir_sharepoint_site(path, id, entries);
    // The top of a SharePoint drive shows sites or libraries instead of files. An id with "!" is
    // taken as lying inside a library and goes on to the item listing, even when it equals the
    // root.
    if (sharepoint && id.find('!') == std::string::npos &&
        ((path.empty() && root_object_id() == "root") || id == root_object_id())) {
        return listdir_sharepoint(path, entries);
    }
    if (id.empty()) id = root_object_id();
    std::string url;
    if (id == "sharedWithMe") {
        url = endpoint() + "/drive/view.sharedWithMe";
    } else {
        // An id without a drive part, such as "0", lists the root.
        const std::string folder = id.find('|') != std::string::npos ? id : root_object_id();
        url = endpoint() + item_path(folder) + "/children";
    }
    ConnectionResult result;
    // One round per page: the reply's next link is the following address, and a reply without one
    // ends the loop.
    while (!url.empty()) {
        const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(url), 1, 1);
        // Entries of earlier pages are already in `entries` at this point, so a caller must look
        // at the result before it takes them for the full folder.
        if (!response.success) return ConnectionResult(response.status);
        result = ConnectionResultSuccess();
        const nlohmann::json reply = parse_reply(response.body);
        if (reply.contains("value") && reply["value"].is_array()) {
            for (const nlohmann::json& item : reply["value"]) {
                RepoObject ro = ro_from_json(item);
                if (ro.name != ".DS_Store") entries.push_back(std::move(ro));
            }
        }
        url = text_of(reply, "@odata.nextLink");
    }
    const std::string type = option("type");
    // Added to an unmoved top of the personal and business kinds, when it was asked for as "" or
    // "root". The row's id leads back to the sharedWithMe address above.
    if (id == root_object_id() && (type == "onedrive" || type == "onedrivebusiness") && root_object_id() == "root") {
        RepoObject shared;
        shared.name = "Shared with Me";
        shared.id = "sharedWithMe";
        shared.isdir = 1;
        shared.permissions = 0550;
        shared.mtime = now_seconds();
        entries.push_back(shared);
    }
    return result;
}

ConnectionResult OneDriveConnection::listdir_sharepoint(const std::string&, std::vector<RepoObject>& entries) {
    std::string region;
    {
        // Filling in the default and reading it back happen under one lock, so two listings do not
        // mix their steps. "/" stands for "no site chosen" and gives an empty top.
        std::lock_guard<std::mutex> lock(state_mutex);
        if (option("region").empty()) set_option("region", "/");
        region = option("region");
    }
    // Sites are separated by "|" and written as address^name: "A^Team|B^Lab" gives the rows Team
    // and Lab with the ids "site@A^Team" and "site@B^Lab". A piece without "^" serves as its own
    // name.
    const std::vector<std::string> pieces = split(region, '|');
    // The prefix "sites@" tells listdir_sharepoint_site that this is the drive's one site, whose
    // single library may then become the root.
    if (pieces.size() == 1) return listdir_sharepoint_site("/", "sites@" + pieces[0], entries);
    std::vector<RepoObject> sites;
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        const size_t caret = piece.find('^');
        RepoObject site;
        site.name = caret == std::string::npos ? piece : piece.substr(caret + 1);
        site.id = "site@" + piece;
        site.parent_id = "0";
        site.isdir = 1;
        site.permissions = 0550;
        site.mtime = now_seconds();
        site.path = "/" + site.name;
        sites.push_back(site);
    }
    entries.insert(entries.end(), sites.begin(), sites.end());
    return ConnectionResultSuccess();
}

ConnectionResult OneDriveConnection::listdir_sharepoint_site(const std::string&, const std::string& id,
                                                             std::vector<RepoObject>& entries) {
    const std::vector<std::string> parts = split(id, '@');
    const std::string entry = parts.size() > 1 ? parts[1] : "";
    // Takes the address back out of the id: "site@A^Team" splits at "@" into "A^Team", and the
    // part before "^" is "A".
    const std::string address = entry.substr(0, entry.find('^'));
    if (address.empty() || address == "/") return ConnectionResultSuccess(); // no site chosen: an empty top
    const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(address + "/_api/v2.0/drives"), 1, 1);
    // A site whose libraries cannot be listed is a failure, not an empty
    // site (its rows would be pruned).
    if (!response.success) return ConnectionResult(response.status);
    const nlohmann::json reply = parse_reply(response.body);
    // A reply without the list is a failure too, for the same reason as a failed request.
    if (!reply.contains("value") || !reply["value"].is_array()) return ConnectionResultError(kResultGenericError);
    std::vector<RepoObject> libraries;
    for (const nlohmann::json& drive : reply["value"]) libraries.push_back(ro_from_drive_json(drive));
    {
        // The delta feed follows every library shown; new ones go last so
        // the pieces of a change token keep their places.
        std::lock_guard<std::mutex> lock(state_mutex);
        for (const RepoObject& library : libraries) {
            const std::string drive = extract_drive(library.id);
            // Compared by drive id, so listing a site again does not add its libraries a second
            // time.
            const bool known = std::any_of(site_entries.begin(), site_entries.end(),
                                           [&](const RepoObject& e) { return extract_drive(e.id) == drive; });
            if (!known) site_entries.push_back(library);
        }
    }
    // One library stands in for its site only when the site is the drive's
    // only one: with several sites the others must stay reachable.
    if (libraries.size() == 1 && id.rfind("sites@", 0) == 0) {
        const std::string library = libraries[0].id;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            // The lock ends with this block because listdir takes state_mutex again through
            // endpoint() and root_object_id().
            root_id = library;
        }
        // The library is now the root as well, so it is the "!" test in listdir that sends its id
        // to the item listing and not back to the site listing.
        return listdir("", library, entries);
    }
    entries.insert(entries.end(), libraries.begin(), libraries.end());
    return ConnectionResultSuccess();
}

std::vector<std::string> OneDriveConnection::change_drives() {
    // The other kinds follow one drive, the one that holds the root.
    if (option("type") != "sharepoint") return {drive_of(root_object_id())};
    std::vector<std::string> drives;
    std::lock_guard<std::mutex> lock(state_mutex);
    // In the order the libraries were learnt, which list_changes uses to place bare tokens. The
    // list is empty until a site has been listed.
    for (const RepoObject& library : site_entries) drives.push_back(extract_drive(library.id));
    return drives;
}

ConnectionResult OneDriveConnection::list_changes(std::vector<RepoObject>& entries, std::string* page_token) {
    if (page_token == nullptr) return ConnectionResultError(kResultGenericError);
    const std::vector<std::string> drives = change_drives();
    // The token holds one piece per drive, joined by "|". "latest" gives no pieces, so the drives
    // start from a delta address without a token.
    const std::vector<std::string> old = *page_token == "latest" ? std::vector<std::string>() : split(*page_token, '|');
    // A link names its drive, so a drive finds its own piece even when the
    // drives are learnt in another order (a new process); a bare token
    // keeps its place. Links of drives not followed now are kept as well.
    auto is_link = [](const std::string& piece) { return piece.rfind("https://", 0) == 0; };
    // Marks pieces already given to a drive, so that none is handed out twice and the links left
    // over can be found at the end.
    std::vector<bool> used(old.size(), false);
    std::vector<std::string> pieces(drives.size());
    for (size_t i = 0; i < drives.size(); ++i) {
        for (size_t j = 0; j < old.size(); ++j) {
            // With drives d1 and d2 and a token whose first link names d2 and second d1, d1 takes
            // the second piece and d2 the first. The slashes around the id keep d1 from matching
            // d10.
            if (!used[j] && is_link(old[j]) && old[j].find("/drives/" + drives[i] + "/") != std::string::npos) {
                pieces[i] = old[j];
                used[j] = true;
                break;
            }
        }
        // A bare token names no drive, so its position decides: the first one goes to the first
        // drive.
        if (pieces[i].empty() && i < old.size() && !used[i] && !is_link(old[i])) {
            pieces[i] = old[i];
            used[i] = true;
        }
    }
    ConnectionResult result = ConnectionResultSuccess();
    for (size_t i = 0; i < drives.size(); ++i) {
        const std::string& drive = drives[i];
        std::string url = pieces[i];
        if (url.rfind("https://", 0) != 0) {
            // A bare token "abc" becomes "?token=abc" on the drive's delta address; an empty piece
            // asks without a token.
            url = endpoint() + "/drives/" + drive + "/root/oneDrive.delta" + (url.empty() ? "" : "?token=" + url);
        }
        const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(url), 1, 0);
        if (!response.success) {
            // The first failure is the one reported. The drive keeps its old piece, so its changes
            // are asked for again next time, and the loop goes on to the other drives.
            if (result.success()) result = ConnectionResult(response.status);
            continue;
        }
        CLOG(DEBUG, "http") << ReplaceString(response.body, "\"", "\\\"");
        const nlohmann::json reply = parse_reply(response.body);
        // One page is read per drive and call. The next link leads to the rest of this round; the
        // delta link, given on the last page, leads to later changes.
        std::string next = text_of(reply, "@odata.nextLink");
        if (next.empty()) next = text_of(reply, "@odata.deltaLink");
        // Without a link the drive cannot go on: its piece stays.
        if (next.empty()) {
            if (result.success()) result = ConnectionResultError(kResultGenericError);
            continue;
        }
        // The root item is no entry; it names the parent of the top's
        // children, which may come on a later page than the root itself.
        std::string root_item;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            // Kept between calls by drive, because the page with the root may have been read in an
            // earlier call.
            root_item = delta_roots[drive];
        }
        if (reply.contains("value") && reply["value"].is_array()) {
            for (const nlohmann::json& item : reply["value"]) {
                RepoObject ro = ro_from_json(item);
                // Recognised by its "root" member, or by the name "root" together with a missing
                // parent.
                if (item.contains("root") || (ro.name == "root" && ro.parent_id.empty())) {
                    root_item = ro.id;
                    std::lock_guard<std::mutex> lock(state_mutex);
                    delta_roots[drive] = root_item;
                    continue;
                }
                // Without a parent the entry cannot be placed in the tree, so it is passed over.
                if (ro.parent_id.empty()) continue;
                // Puts the alias in place of the real id: with the root "R|d1", a child of "R|d1"
                // gets the parent "root|d1", the form ro_from_drive_json gives to a library.
                if (!root_item.empty() && ro.parent_id == root_item) ro.parent_id = "root|" + drive;
                entries.push_back(std::move(ro));
            }
        }
        // Moved forward after the page's entries were added, so the new link stands for changes
        // the caller has received.
        pieces[i] = next;
    }
    for (size_t j = 0; j < old.size(); ++j) {
        // For example a library not listed yet in this process: its link goes behind the followed
        // drives' pieces and is found again by its drive id later.
        if (!used[j] && is_link(old[j])) pieces.push_back(old[j]);
    }
    std::string token;
    for (size_t i = 0; i < pieces.size(); ++i) token += (i ? "|" : "") + pieces[i];
    *page_token = token;
    // Even with a failure here, the token has moved on for the drives that answered. Their entries
    // are in `entries`, so a caller that stores the token must take these too.
    return result;
}

std::string OneDriveConnection::search_literal(const std::string& text) {
    // A single quote inside the quoted search text is written twice: "it's" becomes "it''s", and
    // after escaping "it%27%27s".
    const std::string quoted = ReplaceString(text, "'", "''");
    // Every byte but the unreserved ones percent-encoded, "/" included.
    char* escaped = curl_easy_escape(nullptr, quoted.c_str(), static_cast<int>(quoted.size()));
    if (escaped == nullptr) return "";
    std::string out(escaped);
    // The text belongs to libcurl and is released with its own function, after the copy was made.
    curl_free(escaped);
    return out;
}

ConnectionResult OneDriveConnection::searchBucket(std::string path, std::string text, std::string& page_token,
                                                  std::vector<RepoObject>& entries) {
    std::lock_guard<std::recursive_mutex> serial(mutex);
    // Set before the request, so a failed search leaves the same end mark as a finished one.
    page_token = "done";
    const HTTPConnectionResponse response =
        _perform(HTTPConnectionRequest(endpoint() + "/me/drive/search(q='" + search_literal(text) + "')"), 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    const nlohmann::json reply = parse_reply(response.body);
    // The search covers the whole drive; matches are kept below the searched
    // folder, by the parent path each match carries ("/drive/root:/a/b").
    const std::string folder = mountpoint + (path == "/" ? "" : path);
    if (reply.contains("value") && reply["value"].is_array()) {
        for (const nlohmann::json& item : reply["value"]) {
            RepoObject ro = ro_from_json(item);
            std::string parent;
            if (item.contains("parentReference")) {
                parent = text_of(item["parentReference"], "path");
                const size_t colon = parent.find(':');
                // "/drive/root:/docs/a" becomes "/docs/a"; an item at the top has nothing after
                // the colon and gives "".
                parent = colon == std::string::npos ? "" : parent.substr(colon + 1);
            }
            const std::string full = parent + "/" + ro.name;
            // The added slash keeps "/docs/ab/x" out of a search in "/docs/a".
            if (!folder.empty() && full.rfind(folder + "/", 0) != 0) continue;
            // Cuts the mountpoint off again, so "/docs/a/f.txt" is reported as "/a/f.txt". The
            // test above ensures that the text is at least that long.
            ro.path = full.substr(mountpoint.size());
            entries.push_back(ro);
        }
    }
    return ConnectionResultSuccess();
}

bool OneDriveConnection::valid_rename_name(std::string name) {
    // A new name with one of these characters is refused, not changed; valid_upload_name below
    // repairs names instead.
    return name.find_first_of("|\\:*?\"<>%") == std::string::npos;
}

std::string OneDriveConnection::valid_upload_name(std::string name) {
    std::string out;
    for (char c : name) {
        if (c == '|' || c == '*' || c == '<' || c == '>' || c == '?') continue;
        // A colon turns into a blank and the characters tested above are dropped, so "a:b?.txt" is
        // stored as "a b.txt". Trimming comes last, as a colon at either end leaves a blank there.
        out += c == ':' ? ' ' : c;
    }
    return trim_copy(out);
}

std::string OneDriveConnection::valid_mkdir_name(std::string name) { return valid_upload_name(name); }

ConnectionResult OneDriveConnection::mkdir(std::string name, std::string parent_id, int) {
    const std::string clean = valid_mkdir_name(name);
    HTTPConnectionRequest request(endpoint() + item_path(parent_folder(parent_id)) + "/children");
    request.method = "POST";
    request.json = {{"name", clean}, {"folder", nlohmann::json::object()}, {"@name.conflictBehavior", "replace"}};
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    // The row is built from the reply, so it carries the name and id the service gave the folder,
    // not the ones asked for.
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

ConnectionResult OneDriveConnection::start_chunked_upload(const std::string& path, const std::string& id,
                                                          const std::string& parent_id, OneDriveUploadHandle& handle) {
    const std::string name = valid_upload_name(last_component(path));
    // The target is addressed by parent folder and file name, not by the item's own id.
    HTTPConnectionRequest request(endpoint() + item_path(parent_folder(parent_id)) + ":/" + quote_uri(name) +
                                  ":/createUploadSession");
    request.method = "POST";
    // An item without a real id yet is new: the session is told to replace a file of the same name
    // and to record the local modification time.
    if (isTempID(id) || id.empty()) {
        request.json = {{"item",
                         {{"@name.conflictBehavior", "replace"},
                          {"fileSystemInfo", {{"lastModifiedDateTime", iso8601_time_t(static_cast<long>(handle.mtime))}}}}}};
    }
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    const std::string url = text_of(parse_reply(response.body), "uploadUrl");
    // Without a session there is nothing to send to and nothing to clean up.
    if (url.empty()) return ConnectionResultError(kResultGenericError);
    handle.upload_url = url;
    return ConnectionResultSuccess();
}

OneDriveConnection::ResumableUploadStatus OneDriveConnection::upload_chunk(OneDriveUploadHandle& handle,
                                                                           const std::shared_ptr<CacheFD>& file,
                                                                           bool* cancel, RepoObject& stored,
                                                                           int* retry_after) {
    *retry_after = -1;
    const uint64_t size = file->size();
    // The last piece is the shorter one: 25 bytes in pieces of 10 give 10, 10 and 5. The offset
    // must lie below the size, since a length of 0 would mean "no limit" to the read callback;
    // upload() sends empty files another way.
    const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(chunk_size), size - handle.offset);
    // Set for each attempt, because ReadStreamCallback moves the position as it reads. A repeated
    // piece so starts again at its first byte.
    file->set_upload_position(handle.offset);
    HTTPUploadHandle body(handle.upload_url, cancel);
    body.connection = this;
    body.cache_fd = file;
    // Stops the read callback at the end of this piece; the file itself goes on.
    body.byte_limit = length;
    HTTPConnectionRequest request(handle.upload_url);
    request.method = "PUT";
    request.upload = &body;
    request.content_length = static_cast<int64_t>(length);
    request.content_type = "application/octet-stream";
    // Both ends are inclusive: 10 bytes from offset 10 of a 25-byte file give "bytes 10-19/25".
    request.headers["Content-Range"] = "bytes " + std::to_string(handle.offset) + "-" +
                                       std::to_string(handle.offset + length - 1) + "/" + std::to_string(size);
    request.headers["Authorization"] = ""; // the session address is pre-authenticated
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    // A reply that reports success also fails here when fewer bytes left than were announced. The
    // offset stays, so the same piece can be sent again.
    if (!response.success || body.bytes_sent != length) {
        // A busy service gets at least one second, also when its header is missing (-1) or asks
        // for 0. For other failures the value stays -1, and the caller does not wait.
        if (response.status == 429 || response.status == 503) *retry_after = std::max(1, retry_after_seconds(response));
        return kFailed;
    }
    const nlohmann::json reply = parse_reply(response.body);
    // The reply to the last piece is the stored item itself, known by its name and id; it ends the
    // upload.
    if (reply.contains("name") && reply.contains("id")) {
        handle.offset += body.bytes_sent;
        file->set_uploading(0);
        stored = ro_from_json(reply);
        return kComplete;
    }
    // The session is still open and waits for more, so the offset moves on to the next piece.
    if (reply.contains("expirationDateTime") || reply.contains("nextExpectedRanges")) {
        handle.offset += body.bytes_sent;
        return kMore;
    }
    return kFailed;
}

// An upload session works with byte ranges, and an empty file has none to name, so it is created
// by one plain PUT without a body.
ConnectionResult OneDriveConnection::upload_empty(const std::string& name, const std::string& parent_id, int64_t mtime) {
    (void)mtime;
    HTTPConnectionRequest request(endpoint() + item_path(parent_folder(parent_id)) + ":/" + quote_uri(name) +
                                  ":/content");
    request.method = "PUT";
    request.content_type = "application/octet-stream";
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

ConnectionResult OneDriveConnection::upload(std::string path, std::string id, std::string parent_id,
                                            const std::shared_ptr<CacheFD> file, bool* cancel) {
    OneDriveUploadHandle handle;
    handle.mtime = file->mtime();
    ConnectionResult result;
    // Keeps upload_chunk from a file of size 0, for which its range arithmetic would run below
    // zero.
    if (file->size() == 0) {
        result = upload_empty(valid_upload_name(last_component(path)), parent_id, handle.mtime);
    } else {
        const ConnectionResult started = start_chunked_upload(path, id, parent_id, handle);
        if (!started.success()) return started;
        file->set_uploading(1);
        // Counts failures in a row: a piece that gets through sets it back to 0, so a long upload
        // may fail more than five times in total.
        int failures = 0;
        for (;;) {
            RepoObject stored;
            int retry_after = -1;
            const ResumableUploadStatus status = upload_chunk(handle, file, cancel, stored, &retry_after);
            if (status == kMore) {
                failures = 0;
                continue;
            }
            if (status == kComplete) {
                result = ConnectionResult(stored);
                break;
            }
            // Looked at after a failed piece, because a set flag makes the read callback abort the
            // transfer and so shows up as a failure. Tested before the retry count, so a cancelled
            // upload is reported as cancelled.
            if (cancel != nullptr && *cancel) {
                file->set_uploading(0);
                return ConnectionResultError(kResultCancelled);
            }
            // A piece is sent at most five times; the fifth failure in a row gives up without a
            // further pause.
            if (++failures >= 5) {
                KVLOG("http") << "Retries of a chunk exhausted";
                file->set_uploading(0);
                return ConnectionResultError(kResultGenericError);
            }
            // The service asks for a pause when it is busy: wait as long as
            // it says (bounded), else try again at once.
            if (retry_after > 0) {
                orbisk::clock().sleep_for(std::chrono::seconds(std::min(retry_after, kMaxRetryAfterSeconds)));
            }
        }
    }
    if (!result.success()) return result;
    // The reply names the top folder by its real id. The caller's alias is put back, so the new
    // row hangs under the parent the caller knows.
    if (parent_id.rfind("root", 0) == 0) {
        RepoObject ro = result.ro();
        ro.parent_id = parent_id;
        result.set_ro(ro);
    }
    return result;
}

ConnectionResult OneDriveConnection::rename(std::string, std::string id, std::string old_parent_id,
                                            std::string new_path, std::string new_parent_id, bool) {
    nlohmann::json body = {{"name", last_component(new_path)}};
    // Both parents go through parent_folder first, so "0" and "root" compare as the same folder
    // and a plain rename sends no parent.
    const std::string old_parent = extract_id(parent_folder(old_parent_id));
    const std::string new_parent = extract_id(parent_folder(new_parent_id));
    if (old_parent != new_parent) {
        // "root" is an alias the service takes only in addresses: a move to
        // the top names the root folder's real id.
        std::string target = new_parent;
        if (target == "root") {
            const HTTPConnectionResponse root =
                _perform(HTTPConnectionRequest(endpoint() + "/drives/" + drive_of(id) + "/root"), 1, 0);
            if (!root.success) return ConnectionResult(root.status);
            target = text_of(parse_reply(root.body), "id");
        }
        body["parentReference"] = {{"id", target}};
    }
    HTTPConnectionRequest request(endpoint() + item_path(id));
    request.method = "PATCH";
    request.json = body;
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

ConnectionResult OneDriveConnection::unlink(std::string, std::string id, bool) {
    HTTPConnectionRequest request(endpoint() + item_path(id));
    request.method = "DELETE";
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    // A successful delete has no item to hand back, so the reply's body is not read.
    return ConnectionResultSuccess();
}

std::string OneDriveConnection::get_content_url(const std::string& id) {
    const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(endpoint() + item_path(id) + "/content"), 1, 1);
    // The content address answers with a redirect, and its target is the download address. A
    // status outside 301 to 307, or a reply without the header, gives "".
    if (response.status < 301 || response.status > 307) return "";
    auto found = response.headers.find("Location");
    return found == response.headers.end() ? "" : found->second;
}

std::shared_ptr<HTTPDownloadHandle> OneDriveConnection::open(std::string path, std::string id, long long offset) {
    {
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        // A handle already open for the path is returned as it is; `id` and `offset` play no part
        // then.
        if (it != download_handles.end()) return it->second;
    }
    // The id may already be a download address, which saves the request for one.
    const std::string url = id.rfind("https://", 0) == 0 ? id : get_content_url(id);
    HTTPConnectionRequest request(url);
    // The download address is pre-authenticated: the account's token is not
    // sent to its host.
    request.headers["Authorization"] = "";
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    // The handle starts with 1, "not started"; it is cleared before the transfer begins, so that a
    // failure noted during it is not overwritten here.
    handle->error = 0;
    request.download = handle;
    // The request is moved away here, so its curl handle had to be passed to the download handle
    // before.
    _perform(std::move(request), 1, 1);
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    // Entered under the path, where the next open of the same path finds it.
    download_handles[path] = handle;
    return handle;
}
