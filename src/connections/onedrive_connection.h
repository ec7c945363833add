// OneDriveConnection: the backend of "onedrive" (personal), "onedrivebusiness"
// and "sharepoint" drives on the OneDrive REST API. Items are addressed by
// "item id|drive id"; an id without "|" names the item on the account's
// default drive. The top of a personal or business drive ends with the
// virtual folder "Shared with Me"; a SharePoint drive shows one folder per
// chosen site (the option "region") and in each one folder per document
// library. Uploads go through upload sessions in 7.5 MiB ranges (an empty
// file is one empty PUT of the content); downloads fetch the item's
// pre-authenticated address and read it without the account's token.
// The delta feed (list_changes), which the engine does not call, follows
// the drive's own drive, or the SharePoint libraries listed so far.
//
// Locks: `mutex` (recursive) serialises searchBucket and root_object_id;
// `state_mutex` guards the default drive id, the root id written by the
// one-library rule, the option "region", the libraries listed and the
// roots the delta feed named, and is held only to copy or replace them,
// never across a request. Order: mutex before state_mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"

class OneDriveConnection : public HTTPConnection {
public:
    static constexpr const char* kPersonalApi = "https://api.onedrive.com/v1.0";
    static constexpr const char* kPersonalTokenUrl = "https://login.live.com/oauth20_token.srf";
    static constexpr const char* kAzureTokenUrl = "https://login.microsoftonline.com/common/oauth2/token";
    static constexpr const char* kGraphRoot = "https://graph.microsoft.com";
    // Session ranges: a multiple of 320 KiB, as the service requires.
    static constexpr int64_t kChunkSize = 7'864'320;
    // The longest pause a Retry-After may ask for between chunk attempts.
    static constexpr int kMaxRetryAfterSeconds = 120;

    struct OneDriveUploadHandle {
        std::string upload_url;
        uint64_t offset = 0;
        int64_t mtime = 0;
    };
    enum ResumableUploadStatus { kNone = 0, kMore = 1, kComplete = 2, kFailed = 3 };

    OneDriveConnection();

    ConnectionResult searchBucket(std::string path, std::string text, std::string& page_token,
                                  std::vector<RepoObject>& entries) override;
    // One page of the delta feed of each followed drive. `*page_token`
    // holds one piece per drive joined by "|" (a drive without a piece, or
    // the token "latest", starts with every item of the drive); each piece
    // becomes the drive's next or delta link. Children of a drive's root
    // get the parent id "root|" + drive id; deleted items carry the deleted
    // flag. A drive whose request fails keeps its piece; a link finds its
    // drive by the drive id it holds.
    ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* page_token) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
    ConnectionResult mkdir(std::string name, std::string parent_id, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string old_path, std::string id, std::string old_parent_id, std::string new_path,
                            std::string new_parent_id, bool is_folder) override;
    ConnectionResult unlink(std::string path, std::string id, bool is_folder) override;
    std::pair<uint64_t, uint64_t> usage() override;
    std::string root_object_id() override;
    void finish_setup() override;
    int64_t cache_max_filesize() override { return 10'000'000'000; }
    int64_t cache_max_size() override { return 10'000'000'000; }
    bool valid_rename_name(std::string name) override;
    std::string valid_upload_name(std::string name) override;
    std::string valid_mkdir_name(std::string name) override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;

    RepoObject ro_from_json(const nlohmann::json& item);
    RepoObject ro_from_drive_json(const nlohmann::json& drive);
    ConnectionResult listdir_sharepoint(const std::string& path, std::vector<RepoObject>& entries);
    ConnectionResult listdir_sharepoint_site(const std::string& path, const std::string& id,
                                             std::vector<RepoObject>& entries);
    ConnectionResult start_chunked_upload(const std::string& path, const std::string& id, const std::string& parent_id,
                                          OneDriveUploadHandle& handle);
    ResumableUploadStatus upload_chunk(OneDriveUploadHandle& handle, const std::shared_ptr<CacheFD>& file,
                                       bool* cancel, RepoObject& stored, int* retry_after);
    std::string get_content_url(const std::string& id);
    static std::string extract_id(const std::string& id);
    static std::string extract_drive(const std::string& id);
    // The search address's query text: "'" doubled (OData) and then
    // percent-encoded, so the text cannot end the literal or the path.
    static std::string search_literal(const std::string& text);

    std::string endpoint() const;
    std::string default_drive() const;
    int64_t chunk_size = kChunkSize; // tests shorten it (keeping 320 KiB multiples)

private:
    // "item|drive" with the default drive for an id without "|".
    std::string drive_of(const std::string& id) const;
    std::string item_path(const std::string& id) const; // "/drives/D/items/I"
    // The folder a parent id names: the drive's root for "", "0",
    // "root" and the File Provider's root container.
    std::string parent_folder(const std::string& parent_id);
    void learn_default_drive(const nlohmann::json& reply);
    ConnectionResult upload_empty(const std::string& name, const std::string& parent_id, int64_t mtime);
    // The drives the delta feed follows, in a stable order.
    std::vector<std::string> change_drives();

    std::recursive_mutex mutex;
    mutable std::mutex state_mutex;
    std::string api_endpoint;
    std::string default_drive_id = "_";
    std::vector<RepoObject> site_entries; // SharePoint libraries listed so far, in order
    std::map<std::string, std::string> delta_roots; // drive id → its root item's id, as the delta feed gave it
};
