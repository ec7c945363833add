// WebDAVConnection's operations (see webdav_connection.h). Every request is
// authorised with basic credentials; every failure is a generic error (code
// 0), but for a removal of a name the server does not hold (404), which is
// "not found". Listing and search replies that are not a readable multistatus are
// failures too, so a broken reply never reads as an empty folder. Names
// from the server are data: a response whose address is not strictly below
// the drive's address, or whose name is empty, ".", "..", or holds "/" or
// NUL once decoded, gives no entry.
#include "connections/webdav_connection.h"

#include <chrono>

#include "connections/cache_fd.h"
#include "connections/ftp_webdav_shared.h"
#include "core/logging.h"
#include "core/utils.h"
#include "platform/clock/clock.h"

namespace {

constexpr int64_t kCacheMax = 10'000'000'000;
constexpr const char* kNextcloudDav = "/remote.php/dav";

using server_items::is_plain_name;
using server_items::made_record;

int32_t now_seconds() {
    return static_cast<int32_t>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()));
}

// The components of a path between slashes; empty components (doubled or
// trailing slashes) are dropped.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The components of an address's path, each percent-decoded.
std::vector<std::string> decoded_components(const std::string& path) {
    std::vector<std::string> out = components(path);
    for (std::string& component : out) component = unquote_uri(component);
    return out;
}

// A drive path in its usual form: "" for the top folder, else "/a/b".
std::string normal_drive_path(const std::string& path) {
    std::string out;
    for (const std::string& component : components(path)) out += "/" + component;
    return out;
}

// The SEARCH body in three pieces around the scope and the search text.
const char* const kSearchHead = R"(<?xml version="1.0" encoding="UTF-8"?>
<d:searchrequest xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">
  <d:basicsearch>
    <d:select>
      <d:prop>
        <oc:fileid/>
        <d:displayname/>
        <d:getcontenttype/>
        <d:getetag/>
        <d:getcontentlength/>
        <d:getlastmodified/>
        <d:resourcetype/>
        <oc:size/>
      </d:prop>
    </d:select>
    <d:from>
      <d:scope>
        <d:href>)";
const char* const kSearchMiddle = R"(</d:href>
        <d:depth>infinity</d:depth>
      </d:scope>
    </d:from>
    <d:where>
      <d:like>
        <d:prop>
          <d:displayname/>
        </d:prop>
        <d:literal>%)";
const char* const kSearchTail = R"(%</d:literal>
      </d:like>
    </d:where>
    <d:orderby/>
  </d:basicsearch>
</d:searchrequest>
)";

} // namespace

WebDAVConnection::WebDAVConnection() { auth_kind = AuthKind::http_basic; }

void WebDAVConnection::finish_setup() {
    std::string address = option("host");
    if (address.find("://") == std::string::npos) address = "https://" + address;
    // The remote path is a drive path (plain text): encode it like one.
    if (has_option("remotePath")) address += quote_uri(option("remotePath"));
    if (!address.empty() && address.back() == '/') address.pop_back();
    const std::string password = get_password();
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        http_username = option("username");
        http_password = password;
    }
    base_url = address;
}

std::string WebDAVConnection::full_uri_from_path(std::string path) {
    path = prepend_mountpoint(path);
    std::string address = base_url;
    if (path != "/") address += quote_uri(path);
    // Fold doubled slashes after the scheme's own.
    const size_t scheme = address.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    std::string folded = address.substr(0, from);
    for (size_t i = from; i < address.size(); ++i) {
        if (address[i] == '/' && !folded.empty() && folded.back() == '/' && folded.size() > from) continue;
        folded += address[i];
    }
    return folded;
}

std::optional<std::string> WebDAVConnection::drive_path_of(const std::string& href) {
    const std::vector<std::string> base = decoded_components(webdav::url_path(base_url));
    const std::vector<std::string> item = decoded_components(webdav::url_path(href));
    if (item.size() < base.size()) return std::nullopt;
    std::string path;
    for (size_t i = 0; i < item.size(); ++i) {
        if (i < base.size()) {
            if (item[i] != base[i]) return std::nullopt;
            continue;
        }
        if (!is_plain_name(item[i])) return std::nullopt;
        path += "/" + item[i];
    }
    return path;
}

std::optional<RepoObject> WebDAVConnection::record_of(const webdav::DavResponse& response) {
    if (response.href.size() <= 1) return std::nullopt;
    const std::optional<std::string> path = drive_path_of(response.href);
    if (!path || path->empty()) return std::nullopt;
    RepoObject ro;
    ro.name = basename_from_path(*path);
    ro.path = *path;
    ro.isdir = response.is_collection ? 1 : 0;
    ro.size = response.size;
    ro.mtime = response.mtime ? static_cast<int64_t>(*response.mtime) : now_seconds();
    ro.permissions = 0755;
    return ro;
}

ConnectionResult WebDAVConnection::listdir(std::string path, std::string, std::vector<RepoObject>& entries) {
    const std::string folder = full_uri_from_path(path) + "/";
    KVLOG("http") << "listdir for " << http_log::redacted_url(folder) << " with path: " << path;
    HTTPConnectionRequest request(folder);
    request.method = "PROPFIND";
    request.headers["Depth"] = "1";
    request.content_type = "application/xml";
    request.body = webdav::kListingProperties;
    HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResultError();
    const std::optional<std::vector<webdav::DavResponse>> replies = webdav::parse_multistatus(response.body);
    if (!replies) {
        KVLOG("http") << "listdir of " << path << ": the reply is no multistatus";
        return ConnectionResultError();
    }
    const std::string asked = normal_drive_path(path);
    for (size_t k = 0; k < replies->size(); ++k) {
        if (k == 0) continue; // the folder itself
        std::optional<RepoObject> ro = record_of((*replies)[k]);
        // Only the folder's own children: not the folder, nothing deeper or elsewhere.
        if (!ro || ro->path.substr(0, ro->path.rfind('/')) != asked) continue;
        ro->path.clear(); // the command server sets it
        entries.push_back(std::move(*ro));
    }
    return ConnectionResultSuccess();
}

ConnectionResult WebDAVConnection::searchBucket(std::string path, std::string text, std::string& pageToken,
                                                std::vector<RepoObject>& entries) {
    const std::string folder = full_uri_from_path(path);
    std::string search_address;
    std::string scope;
    const size_t dav = folder.find(kNextcloudDav);
    const size_t after_dav = dav + std::char_traits<char>::length(kNextcloudDav);
    if (dav != std::string::npos && (after_dav == folder.size() || folder[after_dav] == '/')) {
        // Nextcloud: SEARCH at /remote.php/dav/, the scope below it
        // ("/files/<user>/<folder>").
        search_address = folder.substr(0, after_dav) + "/";
        scope = unquote_uri(webdav::url_path(folder).substr(webdav::url_path(folder.substr(0, after_dav)).size()));
    } else {
        search_address = base_url + "/";
        scope = unquote_uri(webdav::url_path(folder));
    }
    if (scope.empty()) scope = "/";
    KVLOG("http") << "search for " << http_log::redacted_url(search_address) << " with path: " << path;

    HTTPConnectionRequest request(search_address);
    request.method = "SEARCH";
    request.content_type = "text/xml";
    request.body = std::string(kSearchHead) + webdav::xml_escape(scope) + kSearchMiddle + webdav::xml_escape(text) +
                   kSearchTail;
    HTTPConnectionResponse response = _perform(request, 1, 0);
    if (response.status == 404) {
        // Nothing lies below a folder that is not there.
        pageToken = "done";
        return ConnectionResultSuccess();
    }
    if (!response.success) return ConnectionResultError();
    const std::optional<std::vector<webdav::DavResponse>> replies = webdav::parse_multistatus(response.body);
    if (!replies) return ConnectionResultError();

    const std::string asked = normal_drive_path(path);
    for (const webdav::DavResponse& reply : *replies) {
        std::optional<RepoObject> ro = record_of(reply);
        // Only what lies below the folder asked (the server may answer more).
        if (!ro || ro->path.compare(0, asked.size() + 1, asked + "/") != 0) continue;
        ro->id = ro->path;
        entries.push_back(std::move(*ro));
    }
    pageToken = "done";
    return ConnectionResultSuccess();
}

ConnectionResult WebDAVConnection::mkdir(std::string name, std::string parentPath, int) {
    const std::string path = parentPath + "/" + name;
    HTTPConnectionRequest request(full_uri_from_path(path));
    request.method = "MKCOL";
    if (!_perform(request, 1, 0).success) return ConnectionResultError();
    return ConnectionResult(made_record(path, 0, true));
}

ConnectionResult WebDAVConnection::upload(std::string path, std::string, std::string,
                                          const std::shared_ptr<CacheFD> file, bool* cancel) {
    if (!file) return ConnectionResultError();
    const int64_t size = static_cast<int64_t>(file->size());
    HTTPUploadHandle handle(path, cancel);
    handle.connection = this;
    handle.cache_fd = file;
    file->set_upload_position(0);
    HTTPConnectionRequest request(full_uri_from_path(path));
    request.method = "PUT";
    request.content_type = "application/octet-stream";
    request.upload = &handle;
    request.content_length = size;
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    file->set_uploading(0);
    if (!response.success) return ConnectionResultError();
    return ConnectionResult(made_record(path, size, false));
}

ConnectionResult WebDAVConnection::rename(std::string oldPath, std::string, std::string, std::string newPath,
                                          std::string, bool isFolder) {
    const std::string source = full_uri_from_path(oldPath);
    const std::string destination = full_uri_from_path(newPath);
    KVLOG("http") << "requesting " << http_log::redacted_url(source) << " rename to "
                  << http_log::redacted_url(destination);
    HTTPConnectionRequest request(source);
    request.method = "MOVE";
    request.headers["Destination"] = destination;
    request.headers["Overwrite"] = "F";
    HTTPConnectionResponse response = _perform(request, 1, 0);
    // 412: the destination exists (Overwrite F); asking again cannot help.
    if (!response.success && response.status != 412) {
        // Some servers (and proxies in front of them) take the destination
        // only as a server-absolute path: the same place, in that form.
        KVLOG("http") << "trying once again with a server-absolute destination";
        HTTPConnectionRequest again(source);
        again.method = "MOVE";
        again.headers["Destination"] = webdav::url_path(destination);
        again.headers["Overwrite"] = "F";
        response = _perform(again, 1, 0);
        if (!response.success) KVLOG("http") << "failed once again";
    }
    if (!response.success) return ConnectionResultError();
    return ConnectionResult(made_record(newPath, 0, isFolder));
}

ConnectionResult WebDAVConnection::unlink(std::string path, std::string, bool) {
    HTTPConnectionRequest request(full_uri_from_path(path));
    request.method = "DELETE";
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (response.success) return ConnectionResultSuccess();
    // 404: nothing of that name (a removal replayed after a restart, or made
    // elsewhere meanwhile); what was to go is gone.
    return ConnectionResultError(response.status == 404 ? kResultNotFound : kResultGenericError);
}

std::pair<uint64_t, uint64_t> WebDAVConnection::usage() { return HTTPConnection::usage(); }

std::string WebDAVConnection::root_object_id() { return "0"; }

int64_t WebDAVConnection::cache_max_filesize() { return kCacheMax; }

int64_t WebDAVConnection::cache_max_size() { return kCacheMax; }

std::shared_ptr<HTTPDownloadHandle> WebDAVConnection::open(std::string path, std::string, long long offset) {
    return server_items::open_download(*this, path, HTTPConnectionRequest(full_uri_from_path(path)), offset);
}
