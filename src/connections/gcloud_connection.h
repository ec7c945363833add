// GCloudConnection: the backend of drives of type "gcloud", through the
// Google Cloud Storage JSON API v1 with OAuth 2 (authorisation kind 0). The
// drive root lists the buckets of one project (option "host"); below it the
// first path component is the bucket and the rest the object name. Folders
// are common prefixes of listings and zero-length objects whose names end in
// "/" (what mkdir writes). Everything is addressed by path.
//
// The service hosts and the OAuth client registration are settings: the
// drive's options "gcsApiUrl", "googleTokenUrl", "googleClientId" and
// "googleClientSecret", else the user defaults "GoogleCloudAPIURL",
// "GoogleTokenURL", "GoogleClientID" and "GoogleClientSecret", else the
// provider's published hosts (no client registration is built in).
//
// Locks: only the transport's (download_handles_mutex, auth_mutex); the
// backend keeps no shared state of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"

class GCloudConnection : public HTTPConnection {
public:
    static constexpr const char* kDefaultApiUrl = "https://storage.googleapis.com";
    static constexpr const char* kDefaultTokenUrl = "https://www.googleapis.com/oauth2/v4/token";

    GCloudConnection();

    // ---- Connection slots ----
    ConnectionResult searchBucket(std::string path, std::string query, std::string& marker,
                                  std::vector<RepoObject>& out) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult mkdir(std::string name, std::string parent, int mode) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    // Objects cannot be renamed: always code 0, nothing sent.
    ConnectionResult rename(std::string from_path, std::string from_id, std::string from_parent_id,
                            std::string to_path, std::string to_parent_id, bool isdir) override;
    ConnectionResult unlink(std::string path, std::string id, bool isdir) override;
    std::string root_object_id() override { return "0"; }
    void finish_setup() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;

    static RepoObject ro_from_json(const nlohmann::json& entry);
    // quote_uri of the object name with every "/" as "%2F"; a folder gets a final "%2F".
    static std::string escaped_object_name(const std::string& name, bool folder);
    // The multipart/related body around the file: (preamble, trailer).
    static std::pair<std::string, std::string> multipart_frame(const std::string& boundary,
                                                               const nlohmann::json& metadata);

    const std::string& api_url() const { return api_url_; }

private:
    // One listing, page by page, into out (untouched on failure).
    ConnectionResult list_pages(const std::string& url, std::map<std::string, std::string> query,
                                const std::string& drive_folder, std::vector<RepoObject>& out);

    std::string api_url_ = kDefaultApiUrl;
};
