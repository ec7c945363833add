// SwiftConnection: the backend of drives of type "swift", "hubic" and
// "cloudfiles" (OpenStack Swift object storage). It owns the drive's set-up
// (which login a drive uses: the version 1.0 sign-in, Keystone version 2 with
// its Rackspace form, or hubiC's OAuth account service), the mapping of drive
// paths to container and object URLs, paged listings, the subtree search,
// folder markers, uploads, renames by server-side copy, deletes and streamed
// downloads.
//
// Path model: the drive's root path is put in front of every path; the first
// component is the container and the rest the object name. Requests carry the
// login's token (X-Auth-Token) and go to the storage URL the login stored.
//
// Locks: none of its own; the transport's credentials_mutex is taken only to
// copy the storage URL (see get_swift_storage_url).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"

class SwiftConnection : public HTTPConnection {
public:
    // Objects from this size on are refused: there are no segmented uploads.
    static constexpr int64_t kMaxObjectSize = 5'000'000'000;
    // Entries asked for per listing request (the service's own maximum).
    static constexpr int kDefaultPageSize = 10'000;
    // The hubiC OAuth scope of the login.
    static constexpr const char* kHubicScope = "usage.r,account.r,getAllLinks.r,credentials.r,activate.w,links.drw";

    SwiftConnection();

    // ---- Connection slots ----
    ConnectionResult searchBucket(std::string container, std::string query, std::string& marker,
                                  std::vector<RepoObject>& results) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult mkdir(std::string name, std::string parent, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string from_path, std::string from_id, std::string from_parent_id,
                            std::string to_path, std::string to_parent_id, bool isdir) override;
    ConnectionResult unlink(std::string path, std::string id, bool isdir) override;
    std::string root_object_id() override;
    void finish_setup() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;

    // ---- listings (paths already carry the root path) ----
    ConnectionResult listbuckets(std::string path, std::vector<RepoObject>& out);
    ConnectionResult listfolder(std::string path, std::vector<RepoObject>& out);

    // The container of a full path: "" for "/", else its first component.
    static std::string container_from_path(const std::string& path);
    // The storage URL followed by the escaped path (container included).
    std::string full_uri_from_path(const std::string& path) const;
    // One listing entry as a record (container, pseudo-folder or object).
    // Throws nlohmann::json::exception when a member its kind needs is missing.
    static RepoObject ro_from_json(const nlohmann::json& entry);
    // Whether a sign-in address names a version 1.0 endpoint: "1.0" in the
    // URL's path (a host such as 10.1.0.5 does not count).
    static bool names_v1_endpoint(const std::string& url);

    // Entries per listing request; tests lower it to see paging at work.
    int page_size = kDefaultPageSize;

private:
    // Reads a listing page after page (marker and limit) until a short page.
    // `take` sees every entry in reply order; the next marker is the last
    // entry's name or subdir. Any failed or unreadable page fails the whole.
    ConnectionResult list_all(const std::string& url, std::map<std::string, std::string> query,
                              const std::function<void(const nlohmann::json&)>& take);
    // One listing page; false when the request failed or the body is no array.
    bool list_page(const std::string& url, const std::map<std::string, std::string>& query, nlohmann::json& entries);
    // Every object name below a prefix of a container (no delimiter).
    bool object_names_below(const std::string& container, const std::string& prefix, std::vector<std::string>& names);
    // Whether anything is stored below prefix in the container, other than
    // an object named exactly like prefix. Nullopt-like -1 when unknown.
    int holds_anything_below(const std::string& container, const std::string& prefix);
    // A server-side copy of one object (full paths); the transport's response.
    HTTPConnectionResponse copy_object(const std::string& source, const std::string& destination,
                                       bool directory_marker);
    // DELETE of a full path's object.
    HTTPConnectionResponse delete_object(const std::string& full_path);
    // A request that may be sent again, asked again (twice at most, pausing
    // on the clock) while the proxy answers 503: a busy store's proxy says
    // so when its object servers time out.
    HTTPConnectionResponse perform_idempotent(const HTTPConnectionRequest& request);
    ConnectionResult rename_folder(const std::string& source, const std::string& destination,
                                   const std::string& to_path);
    ConnectionResult unlink_folder(const std::string& full_path);
    // The drive path of a full path (the root path removed).
    std::string drive_path(const std::string& full_path) const;
    std::string container_url(const std::string& container) const;
};
