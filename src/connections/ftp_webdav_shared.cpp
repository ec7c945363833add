// The helpers the WebDAV and FTP backends share (see ftp_webdav_shared.h).
#include "connections/ftp_webdav_shared.h"

#include <chrono>

#include "core/utils.h"
#include "platform/clock/clock.h"

namespace server_items {

// The FTP listing parsers drop entries whose names fail here; "a/b" or ".." would otherwise
// address something outside the listed folder.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

RepoObject made_record(const std::string& path, int64_t size, bool is_folder) {
    RepoObject ro;
    ro.name = basename_from_path(path);
    ro.id = path; // items are known by their paths
    ro.path = path;
    // Taken from the local clock, so a later listing may show a different time from the server.
    ro.mtime = static_cast<int32_t>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()));
    ro.size = size;
    ro.isdir = is_folder ? 1 : 0;
    ro.permissions = 0755;
    return ro;
}

std::shared_ptr<HTTPDownloadHandle> open_download(HTTPConnection& connection, const std::string& path,
                                                  HTTPConnectionRequest request, long long offset) {
    {
        // Held for the lookup only, not while the transfer starts; a handle found here is returned
        // as it is and offset is ignored.
        std::lock_guard<std::mutex> lock(connection.download_handles_mutex);
        auto it = connection.download_handles.find(path);
        if (it != connection.download_handles.end()) return it->second;
    }
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    handle->error = 0;
    // Must be attached before _perform, because FTPConnection::authorize_request reads the start
    // offset from request.download.
    request.download = handle;
    connection._perform(request, 1, 0);
    std::lock_guard<std::mutex> lock(connection.download_handles_mutex);
    connection.download_handles[path] = handle;
    return handle;
}

} // namespace server_items
