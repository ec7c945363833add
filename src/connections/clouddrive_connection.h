// CloudDriveConnection: the backend of "clouddrive" drives on the cloud drive
// API v1. Items are addressed by node id. The service names two base
// addresses per account, one for metadata and one for content; they are
// asked for once and every other request is built on them, and no request
// goes out while they are unknown. Deleting moves a node to the trash; the
// modification time of an uploaded file is kept in a node property under
// the backend's own owner key. Uploads are one streamed multipart request
// with a boundary drawn for each request.
//
// Locks: the endpoint and root-node requests run under the inherited login
// mutex `auth_mutex` (recursive), so one thread asks while the others wait
// for its answer, and a first login that runs inside such a request (it
// reads the root itself) may ask again on the same thread; `state_mutex`
// guards the two base addresses, the root node id and the inherited root
// id, held only to copy or replace them. Order: auth_mutex before
// state_mutex; state_mutex is held across no other lock and no request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"

class CloudDriveConnection : public HTTPConnection {
public:
    // The service's hosts; tests reach fakes on these names through connect-to.
    static constexpr const char* kApiHost = "https://drive.amazonaws.com";
    static constexpr const char* kTokenUrl = "https://api.amazon.com/auth/o2/token";
    // The owner key of the node properties this backend writes and reads.
    static constexpr const char* kOwnerKey = "Kestrune-NQ7W2LXE9RPJM";
    // A failing listing page is asked for at most this many times.
    static constexpr int kPageAttempts = 5;
    // The longest pause a Retry-After header is followed for.
    static constexpr std::chrono::seconds kMaxRetryAfter{120};

    CloudDriveConnection();

    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
    ConnectionResult searchBucket(std::string path, std::string text, std::string& page_token,
                                  std::vector<RepoObject>& entries) override;
    ConnectionResult mkdir(std::string name, std::string parent_id, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string old_path, std::string id, std::string old_parent_id, std::string new_path,
                            std::string new_parent_id, bool is_folder) override;
    ConnectionResult unlink(std::string path, std::string id, bool is_folder) override;
    std::pair<uint64_t, uint64_t> usage() override;
    std::string root_object_id() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;

    // Asks for the base addresses when they are unknown; success once both
    // are known, else the failed request's result (asked again next time).
    ConnectionResult ensure_metadata_endpoint();
    static RepoObject ro_from_json(const nlohmann::json& node);

    // The multipart form text around an upload's bytes.
    struct UploadFrame {
        std::string boundary;
        std::string preamble;
        std::string trailer;
    };
    // `mtime` whole seconds; `boundary` "" draws one.
    static UploadFrame upload_frame(const std::string& name, const std::string& parent_id, int64_t mtime,
                                    std::string boundary = "");
    // A name as it goes into the part header's quoted filename: '"', CR and
    // LF percent-encoded (they would end or rewrite the header).
    static std::string quoted_filename(const std::string& name);

    std::string metadata_url() const;
    std::string content_url() const;

private:
    // "", "0" and the File Provider's root container name the drive's top:
    // the root id ("" when it cannot be learnt).
    std::string top_id(const std::string& id);
    // The pause before asking for a failed page again, or -1 when the
    // failure is not a passing one.
    static std::chrono::milliseconds retry_pause(const HTTPConnectionResponse& response, int attempt);

    mutable std::mutex state_mutex;
    std::string metadata_url_; // guarded by state_mutex
    std::string content_url_;  // guarded by state_mutex
    std::string root_node_id;  // guarded by state_mutex
};
