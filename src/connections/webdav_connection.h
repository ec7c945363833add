// WebDAVConnection: the backend of drives of type "webdav" and "nextcloud".
// It speaks WebDAV (RFC 4918) through the HTTP transport with basic
// credentials on every request: PROPFIND of depth 1 to list a folder, MKCOL,
// PUT, MOVE and DELETE to change the store, GET to read, and the WebDAV
// SEARCH method (RFC 5323) in the form Nextcloud serves under
// /remote.php/dav. Items are addressed by their paths; it keeps no ids and no
// state besides its fixed settings, so its operations run concurrently on
// their own transfer handles.
//
// Multistatus replies are read by the parser below: element names are
// matched by their local name under whatever prefix the reply declares for
// the "DAV:" namespace (or none).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/http_connection.h"

namespace webdav {

// The body of a listing's PROPFIND: only the properties an entry needs, so
// the server computes no lock discovery and the reply stays small.
inline constexpr const char* kListingProperties =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
    "<D:getcontentlength/><D:getlastmodified/></D:prop></D:propfind>\n";

// One "response" of a multistatus reply.
struct DavResponse {
    std::string href;  // as received (percent-encoded, maybe a full URL)
    bool is_collection = false;
    int64_t size = 0;
    std::optional<int64_t> mtime; // getlastmodified, when present and readable
};

// The responses of a multistatus reply in order; nullopt when the text is
// not well-formed XML or its root is not a DAV "multistatus".
std::optional<std::vector<DavResponse>> parse_multistatus(const std::string& body);

// An HTTP date (RFC 7231 IMF-fixdate, "Tue, 02 Mar 2021 10:00:00 GMT") as
// seconds since 1970 UTC; nullopt when it does not read as one.
std::optional<int64_t> parse_http_date(const std::string& text);

// Text with the five XML special characters escaped.
std::string xml_escape(const std::string& text);

// The path of an address: a full URL loses its scheme and authority, a
// server-absolute path stays, anything after "?" or "#" goes.
std::string url_path(const std::string& href);

} // namespace webdav

class WebDAVConnection : public HTTPConnection {
public:
    WebDAVConnection();

    ConnectionResult searchBucket(std::string path, std::string text, std::string& pageToken,
                                  std::vector<RepoObject>& entries) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
    ConnectionResult mkdir(std::string name, std::string parentPath, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parentId, const std::shared_ptr<CacheFD> file,
                            bool* cancel) override;
    ConnectionResult rename(std::string oldPath, std::string id, std::string oldParentId, std::string newPath,
                            std::string newParentId, bool isFolder) override;
    ConnectionResult unlink(std::string path, std::string id, bool isFolder) override;
    std::pair<uint64_t, uint64_t> usage() override;
    std::string root_object_id() override;
    void finish_setup() override;
    int64_t cache_max_filesize() override;
    int64_t cache_max_size() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;

    // The address of a drive path on the server: the server address and the
    // path percent-encoded component by component ("/" kept), with doubled
    // slashes folded.
    std::string full_uri_from_path(std::string path);

private:
    // The drive path of a response's address, when it lies strictly below
    // the server address; nullopt otherwise (other folders, other accounts).
    std::optional<std::string> drive_path_of(const std::string& href);
    // The record of a response, or nullopt when its name is not a plain name.
    std::optional<RepoObject> record_of(const webdav::DavResponse& response);
};
