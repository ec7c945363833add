// B2Connection: the backend of drives of type "b2", through the B2 native
// API (authorisation kind 6). The drive root lists the account's buckets;
// below it the first path component is the bucket and the rest the file
// name. Folders are the listing's folder entries and ".bzEmpty" marker files
// that mkdir writes. The drive's root path ("remotePath") applies to every
// operation alike: drive paths go in and out, store paths go to the service.
//
// Files are addressed by name: downloads read the current version by name,
// deletes find the current version by name, so an id kept by the engine
// across overwrites never serves or removes a stale version. Large files go
// up with the native large-file calls (a failed one is cancelled), renames
// are server-side copies followed by a delete. The account service's address
// is the drive's option "b2ApiUrl", else the user default "B2APIURL", else
// the published one.
//
// Locks: the bucket ids of every drive of the process live in one map keyed
// by (account id, bucket name) under `bucket_ids_mutex`, a leaf lock held
// only to read or replace entries, never across a request; the same holds
// for `last_opened_mutex_`. Neither is taken while the other is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"

class B2Connection : public HTTPConnection {
public:
    // Service limits (decimal bytes): one upload request takes at most
    // 5 GB; a large file's parts are 5 MB to 5 GB, at most 10,000 of them.
    static constexpr int64_t kMaxSingleUpload = 5'000'000'000;
    static constexpr int64_t kMinPartSize = 5'000'000;
    static constexpr int64_t kMaxPartSize = 5'000'000'000;
    static constexpr int kMaxParts = 10'000;
    // The part size the service recommends.
    static constexpr int64_t kPartSize = 100'000'000;
    // Names per listing page.
    static constexpr int kPageSize = 1000;

    // The state of one large-file upload.
    struct B2UploadHandle {
        std::string file_id; // empty until the large file is started
        std::vector<std::string> part_sha1s;
        int32_t part_number = 1;
        uint64_t uploaded = 0;
        int64_t part_size = 0; // chosen when the upload starts
        std::string upload_url;
        std::string upload_token;
    };

    B2Connection();

    // ---- Connection slots ----
    ConnectionResult searchBucket(std::string path, std::string query, std::string& marker,
                                  std::vector<RepoObject>& out) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult mkdir(std::string name, std::string parent, int mode) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string from_path, std::string from_id, std::string from_parent_id,
                            std::string to_path, std::string to_parent_id, bool isdir) override;
    ConnectionResult unlink(std::string path, std::string id, bool isdir) override;
    std::string root_object_id() override { return "0"; }
    void finish_setup() override;
    bool can_rename() override { return false; }
    // A folder would have to be copied object by object: refused.
    bool can_rename_dir() override { return false; }
    int64_t cache_max_filesize() override { return 10'000'000'000; }
    int64_t cache_max_size() override { return 10'000'000'000; }
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;
    // A read refused for an expired account token is repeated once after a new sign-in.
    ConnectionResult download(std::string path, std::string id, char* buf, off_t offset, off_t size, off_t file_size,
                              int* out_len) override;

    // ---- listings (store paths: the root path already applied) ----
    ConnectionResult listbuckets(std::string path, std::vector<RepoObject>& out);
    ConnectionResult listfolder(std::string path, std::vector<RepoObject>& out);

    static RepoObject ro_from_json(const nlohmann::json& entry);
    static RepoObject ro_from_bucket(const nlohmann::json& entry);

    // ---- large files (store paths) ----
    // Starts the large file; the part size is chosen from the file's size.
    int initiate_chunked_upload(const std::string& path, B2UploadHandle& handle, int64_t size, int64_t mtime_millis);
    // 1 while bytes remain, 0 after the last part, -1 on failure.
    int upload_chunk(const std::string& path, B2UploadHandle& handle, const std::shared_ptr<CacheFD>& file,
                     bool* cancel);
    int commit_chunked_upload(const std::string& path, B2UploadHandle& handle);
    int cancel_chunked_upload(B2UploadHandle& handle);

    // The bucket id of a bucket of this drive's account ("" when the account
    // has no such bucket, after one bucket listing to make sure).
    std::string bucket_id(const std::string& bucket);
    // Forgets every bucket id of every account (tests start clean with it).
    static void forget_bucket_ids();

    // Part size and single-request limit of uploads: files above the part
    // size go up in parts. Tests lower it; it stays within the limits above.
    int64_t part_size = kPartSize;
    // The most one b2_copy_file copies; larger files are copied in parts of
    // a large file. Tests lower it.
    int64_t copy_limit = kMaxSingleUpload;

private:
    struct Found {
        bool ok = false;      // the lookup itself succeeded
        bool exists = false;  // the name has a current, visible version
        std::string file_id;  // of the current version
        bool older = false;   // other versions of the name remain
        int64_t size = 0;
    };
    std::string api_url() const;
    std::string account_id() const;
    std::string download_url() const;
    HTTPConnectionResponse call(const std::string& operation, nlohmann::json body);
    // One page of b2_list_file_names; success only with a "files" array in reply.
    ConnectionResult list_page(const nlohmann::json& body, nlohmann::json& reply);
    // The store path of a drive path, and the drive path of a store path.
    std::string store_path(const std::string& path);
    std::string drive_path(const std::string& store);
    // The current version of a file name in a bucket.
    Found find_current(const std::string& bucket_id, const std::string& name);
    ConnectionResult unlink_name(const std::string& bucket_id, const std::string& name);
    // b2_get_upload_url for a bucket: (url, token), empty on failure.
    std::pair<std::string, std::string> upload_url(const std::string& bucket_id);
    // One POST to an upload URL, with a fresh URL and one retry after the
    // answers the service asks to retry (401, 408, 5xx).
    HTTPConnectionResponse post_upload(const std::string& bucket_id, HTTPConnectionRequest request,
                                       const std::shared_ptr<CacheFD>& file, HTTPUploadHandle* stream);
    ConnectionResult upload_large(const std::string& store, const std::shared_ptr<CacheFD>& file, bool* cancel);
    // A server-side copy of a file of `size` bytes to a name; the new file id, "" on failure.
    std::string copy_file(const std::string& source_id, int64_t size, const std::string& bucket_id,
                          const std::string& name, bool other_bucket);


    // The transfer open() started last for each path, to tell a refused token
    // after a failed read (the read closes it); download takes the entry out
    // again. Guarded by last_opened_mutex_ (a leaf lock).
    std::mutex last_opened_mutex_;
    std::map<std::string, std::shared_ptr<HTTPDownloadHandle>> last_opened_;

    static std::mutex bucket_ids_mutex;
    static std::map<std::pair<std::string, std::string>, std::string> bucket_ids; // (account, bucket) → id
};
