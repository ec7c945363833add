// FakeCloudDrive: the cloud drive API v1 and its OAuth token endpoint, over
// TLS on the service's host names through connect-to (a throw-away CA of its
// own that names them). One server answers for four hosts and checks that
// each request reached the right one: the account endpoint on the API host
// (naming the metadata and the content host), nodes, children paging
// ("count", "nextToken", "startToken"), the isRoot filter, folder creation,
// PATCH, trash and quota on the metadata host, multipart/form-data uploads
// (the server refuses a malformed body; a metadata part and one content part
// with a filename, no other part; 409 on a name taken in the folder, 409 on
// duplicate content unless "suppress=deduplication"), content PUT and
// content reads with Range on the
// content host, and the refresh grant on the token host. Every API request
// needs a Bearer token the OAuth fake issued (401 with the service's error
// body otherwise), and the next requests can be answered 429 with
// Retry-After on demand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/clouddrive_connection.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/fake_tls.h"

namespace orbisk_test {

// The test CA of the cloud drive fakes (the API, metadata, content and
// token hosts); made on first use, valid for the program's life.
const TestCertificateAuthority& clouddrive_authority();

class FakeCloudDrive {
public:
    static constexpr const char* kRoot = "rootNodeQ7mVb2Xc9LkP4wZ";
    static constexpr const char* kMetadataHost = "cdws.us-east-1.amazonaws.com";
    static constexpr const char* kContentHost = "content-na.drive.amazonaws.com";

    FakeCloudDrive();
    std::vector<std::string> connect_to() const;
    std::map<std::string, std::string> options() const; // a drive record
    const std::string& refresh_token() const { return refresh_token_; }
    const std::string& ca_file() const { return clouddrive_authority().ca_file(); }

    void set_page_size(int nodes);
    void set_quota(int64_t total, int64_t available);
    // The next `count` API requests answer 429 with Retry-After.
    void rate_limit(int count, int retry_after_seconds);
    // The next `count` token grants answer 502 with a body that is not JSON.
    void fail_token_grants(int count);

    // The tree; parents are ids ("" = the root). Return the new id.
    std::string add_file(const std::string& parent, const std::string& name, std::string bytes,
                         int64_t modified = 1'700'000'000);
    std::string add_folder(const std::string& parent, const std::string& name);
    // The id of the node at a path below the root ("" when none; trashed nodes are not seen).
    std::string id_of(const std::string& path) const;
    std::optional<std::string> content(const std::string& id) const;
    nlohmann::json node(const std::string& id) const; // null when unknown
    // Forgets a node and its bytes (benchmarks free their large uploads).
    void remove_node(const std::string& id);

    FakeHttpServer server;
    FakeOAuthService oauth;

private:
    struct Node {
        std::string id;
        std::string name;
        bool folder = false;
        std::vector<std::string> parents;
        std::string bytes;
        std::string content_type;
        int64_t modified = 1'700'000'000;
        bool trashed = false;
        int version = 1;
        nlohmann::json properties = nlohmann::json::object();
    };
    bool handle(const RecordedRequest& request, FakeReply& reply);
    bool metadata_call(const RecordedRequest& request, const std::string& path, FakeReply& reply);
    bool content_call(const RecordedRequest& request, const std::string& path, FakeReply& reply);
    bool multipart_upload(const RecordedRequest& request, const std::string& id, FakeReply& reply);
    nlohmann::json node_json(const Node& node) const;
    bool name_taken(const std::string& parent, const std::string& name, const std::string& except) const;
    std::string new_id();

    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    std::vector<std::string> order_; // creation order: listings keep it
    int page_size_ = 200;
    int next_ = 1;
    int64_t total_ = 5'000'000'000;
    int64_t available_ = -1; // -1: the total less the bytes stored
    int rate_limited_ = 0;
    int retry_after_ = 1;
    std::string refresh_token_ = "Atzr|IwEBIcloud-refresh";
    FakeOAuthService::Config config_;
};

// A connected drive on the fake, the refresh token in the keychain under (host, user).
std::unique_ptr<CloudDriveConnection> make_clouddrive_drive(MemoryKeychain& keychain, FakeCloudDrive& fake,
                                                            const std::map<std::string, std::string>& extra_options = {});

} // namespace orbisk_test
