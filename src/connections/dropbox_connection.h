// DropboxConnection: the backend of "dropbox" drives on the Dropbox API v2.
// Items are addressed by path below the drive's root path (downloads by the
// item's Dropbox id); file requests go to the account's root namespace.
// Names beginning with "~$" (Office lock files, which Dropbox refuses) are
// stored as "~!" and shown as "~$" again. Uploads under 50,000,000 bytes go
// up in one request, larger ones in an upload session of 50,000,000-byte
// chunks streamed from the cache file. The change feed (list_changes), which
// the engine does not call, keeps the entries whose folder the drive has
// recorded (KnownIds).
//
// Locks: none of its own. The root namespace id is written once by
// finish_setup, before any other operation runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"
#include "connections/known_ids.h"

class DropboxConnection : public HTTPConnection {
public:
    // The service's hosts; tests reach fakes on these names through connect-to.
    static constexpr const char* kApiHost = "https://api.dropboxapi.com";
    static constexpr const char* kContentHost = "https://content.dropboxapi.com";
    static constexpr const char* kOAuthHost = "https://api.dropbox.com";
    // Files below this many bytes go up in one request; a session's chunks are this long.
    static constexpr int64_t kChunkSize = 50'000'000;

    struct DropboxUploadHandle {
        std::string path;
        std::string session_id;
        int64_t offset = 0;
        int64_t mtime = 0;
    };

    explicit DropboxConnection(KnownIds* known_ids);

    // The one-request limit and the session's chunk length (tests shorten it).
    int64_t chunk_size = kChunkSize;

    ConnectionResult searchBucket(std::string path, std::string text, std::string& page_token,
                                  std::vector<RepoObject>& entries) override;
    // The changes since `*page_token` (a cursor; "latest": from now on),
    // following the cursor while the service has more. An entry is kept
    // when the drive has recorded its folder (KnownIds), and gets that
    // folder's id as its parent id and its drive path; the token becomes the
    // last cursor received.
    ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* page_token) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
    ConnectionResult mkdir(std::string name, std::string parent_path, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string old_path, std::string id, std::string old_parent_id, std::string new_path,
                            std::string new_parent_id, bool is_folder) override;
    ConnectionResult unlink(std::string path, std::string id, bool is_folder) override;
    std::pair<uint64_t, uint64_t> usage() override;
    std::string root_object_id() override { return ""; }
    void finish_setup() override;
    // With a registration, the stored secret is first tried as a refresh
    // token; a secret the refresh grant refuses is an older record's
    // long-lived access token and is used as such from then on.
    void ensure_authorization() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;

    // A Dropbox metadata object as a record ("~!" shown as "~$").
    static RepoObject ro_from_json2(const nlohmann::json& metadata);
    std::string getStartPageToken();
    // One chunk of a session: 1 = more to send, 0 = all sent, -1 = failed.
    int upload_chunk(DropboxUploadHandle& state, const std::shared_ptr<CacheFD>& file, bool* cancel);
    ConnectionResult commit_chunked_upload(const std::string& path, DropboxUploadHandle& state);

    // The JSON text of a "Dropbox-API-Arg" header: compact, keys in byte
    // order, every character outside ASCII escaped as \uXXXX (the header
    // must be ASCII).
    static std::string api_arg(const nlohmann::json& value);
    // A drive path as sent to the service: "~$" at a name's start becomes "~!".
    static std::string service_name_path(const std::string& path);

    const std::string& root_namespace() const { return root_namespace_id; }
    const std::string& root_path() const { return mountpoint; }

private:
    // The full service path of a drive path ("" for the account's top).
    std::string full_path(const std::string& path) const;
    HTTPConnectionRequest rpc(const std::string& endpoint, const nlohmann::json& args, bool path_root = true);
    HTTPConnectionRequest content(const std::string& endpoint, const nlohmann::json& args);
    void add_path_root(HTTPConnectionRequest& request) const;

    KnownIds* known_ids; // borrowed; the engine owns it
    std::string root_namespace_id;
    bool secret_probed = false; // guarded by auth_mutex
};
