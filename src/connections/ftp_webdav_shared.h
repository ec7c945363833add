// What the path-addressed server backends (WebDAV / Nextcloud and FTP)
// share: the test for remote names that may become entries, the record of an
// item they just made, and the streamed download of one path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connections/http_connection.h"

namespace server_items {

// A name that can be a drive path component: not empty, ".", "..", and
// without "/" or NUL.
bool is_plain_name(const std::string& name);

// The record of an item made at `path` just now (known by its path).
RepoObject made_record(const std::string& path, int64_t size, bool is_folder);

// The open streamed download of `path`, or `request` (its address set)
// started at `offset` and registered under `path`.
std::shared_ptr<HTTPDownloadHandle> open_download(HTTPConnection& connection, const std::string& path,
                                                  HTTPConnectionRequest request, long long offset);

} // namespace server_items
