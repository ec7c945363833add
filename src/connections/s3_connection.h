// S3Connection: the backend of drives of type "s3" (Amazon S3 and any
// S3-compatible service behind one endpoint URL). This header covers set-up,
// credentials and the connection test (s3_connection.cpp), listing and object
// operations (s3_objects.cpp), uploads (s3_upload.cpp), bucket administration
// (s3_bucket_admin.cpp) and object administration with the KMS key lists
// (s3_object_admin.cpp). Every request is addressed through S3Request.
//
// The credentials are the transport's S3 keys (s3_access_key_id,
// s3_secret_access_key, s3_session_token of HTTPConnection), and requests are
// signed by the transport's authorisation step for kinds 7 and 8.
//
// Locks: the transport's `credentials_mutex` guards the keys; it is held only
// to copy or replace them, never across a request. The region cache has its
// own process-wide lock (s3_request.h). Neither is held while the other is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connections/http_connection.h"
#include "connections/s3_request.h"
#include "connections/s3_xml.h"

class S3Connection : public HTTPConnection {
public:
    // Part size and single-request limit of uploads (decimal bytes).
    static constexpr int64_t kPartSize = 250'000'000;
    // Consecutive failed part attempts that are repeated; one more ends the upload.
    static constexpr int kMaxPartFailures = 5;
    // Parts of a complete file in flight at once.
    static constexpr int kPartConcurrency = 4;
    // Seconds the completion of a multipart upload may go without a reply byte.
    static constexpr long kCommitQuietSeconds = 600;
    // Repeats after region redirects before the operation fails.
    static constexpr int kMaxRedirects = 3;

    // The state of one multipart upload.
    struct S3UploadHandle {
        std::vector<std::string> etags;
        std::string upload_id;
        int32_t part_number = 1;
        uint64_t uploaded = 0;
    };

    S3Connection();

    // ---- Connection slots ----
    ConnectionResult searchBucket(std::string container, std::string query, std::string& marker,
                                  std::vector<RepoObject>& results) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    // A folder's records page by page, as the store sends them.
    ConnectionResult listdir_pages(const std::string& path, const std::string& id, const ListingPage& page) override;
    ConnectionResult mkdir(std::string name, std::string parent, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string from_path, std::string from_id, std::string from_parent_id,
                            std::string to_path, std::string to_parent_id, bool isdir) override;
    ConnectionResult unlink(std::string path, std::string id, bool isdir) override;
    std::string root_object_id() override;
    void finish_setup() override;
    bool can_rename_dir() override;
    int64_t cache_max_filesize() override;
    int64_t cache_max_size() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;
    bool can_read_ranges() override;
    ConnectionResult read_range(const std::string& path, const std::string& id, char* buffer, off_t offset,
                                off_t length, const std::atomic<bool>* cancel, std::string* version,
                                int* received) override;
    ConnectionResult read_range_to(const std::string& path, const std::string& id, off_t offset, off_t length,
                                   const std::atomic<bool>* cancel, std::string* version, const RangeSink& sink,
                                   int64_t* received) override;

    // ---- set-up and credentials ----
    // Loads the keys. A drive that requires MFA asks the application for
    // temporary credentials ("access key|secret key|session token") once per
    // connection; later calls keep what that answer gave. Otherwise the keys
    // are the option "username" and the keychain's secret (a stored
    // "access key|secret key" overrides the user name). A load that yields
    // no secret keeps the current keys.
    void get_credentials();
    // After a failed request: picks up a stored secret that has changed.
    // Never asks the user again and never clears the keys.
    void reload_credentials();
    std::string test_connection();
    const std::string& get_endpoint() const { return endpoint; }

    // ---- listings ----
    ConnectionResult listfolder(std::string path, std::string id, std::vector<RepoObject>& out);
    ConnectionResult listbuckets(std::string path, std::string id, std::vector<RepoObject>& out);
    ConnectionResult listRevisions(std::string path, std::vector<RepoObject>& out);

    // ---- multipart uploads ----
    int initiate_chunked_upload(const std::string& path, S3UploadHandle& handle);
    int upload_chunk(const std::string& path, S3UploadHandle& handle, const std::shared_ptr<CacheFD>& file,
                     bool* cancel);
    int commit_chunked_upload(const std::string& path, S3UploadHandle& handle);
    // Sends every part of a complete file, up to part_concurrency at a time,
    // each streamed from the file at its own offset; initiates first when
    // needed. The entity tags land in part order. False when a part failed
    // kMaxPartFailures + 1 times in a row (the parts still in flight are
    // stopped) or the upload was cancelled.
    bool upload_parts_side_by_side(const std::string& path, S3UploadHandle& handle,
                                   const std::shared_ptr<CacheFD>& file, bool* cancel);
    // Removes an abandoned multipart upload and its parts from the service.
    int abort_chunked_upload(const std::string& path, S3UploadHandle& handle);
    // Content type of an upload: the MIME type of the path's extension, or
    // "application/octet-stream".
    static std::string upload_content_type(const std::string& path);

    // ---- bucket administration (reply texts are relayed to the application) ----
    std::string getACL(std::string identifier);
    std::string createBucket(std::string name, std::string region);
    std::string getBucketPolicy(std::string identifier);
    std::string setBucketPolicy(std::string identifier, std::string policy);
    std::string getBucketCORS(std::string identifier);
    std::string setBucketCORS(std::string identifier, std::string cors);
    std::string getBucketReplication(std::string identifier);
    std::string setBucketReplication(std::string identifier, std::string replication);
    std::string getBucketLifecycle(std::string identifier);
    std::string setBucketLifecycle(std::string identifier, std::string lifecycle);
    std::string getBucketVersioning(std::string identifier);
    std::string setBucketVersioning(std::string identifier, bool enable);
    std::string getBucketAcceleration(std::string identifier);
    std::string setBucketAcceleration(std::string identifier, bool enable);
    std::string getBucketEncryption(std::string identifier);
    std::string setBucketEncryption(std::string identifier, std::string type, std::string key_id);
    std::string getBucketLogging(std::string identifier);
    std::string getBucketLocation(std::string identifier);

    // ---- object administration and KMS ----
    std::string signURL(std::string identifier, std::string expiration);
    std::string initiate_glacier_restore(std::string identifier, std::string tier, std::string days);
    std::string getObjectMetadata(std::string identifier);
    std::string setObjectEncryption(std::string identifier, std::string type, std::string key_id);
    std::string setObjectStorageClass(std::string identifier, std::string storage_class);
    // Replaces the object's access control list with `grants`; the owner
    // stays. "error" for grants S3 would not take, or none.
    std::string setObjectACL(std::string identifier, const std::vector<s3xml::AclGrant>& grants);
    std::string listKMS(std::string identifier);
    std::string listKMSKeys(std::string identifier);

    time_t created = 0;
    std::string endpoint;
    // Part size and single-request limit of uploads; tests lower it.
    int64_t part_size = kPartSize;
    // Parts in flight at once for a complete file (1: one after another).
    int part_concurrency = kPartConcurrency;

private:
    // Set once the temporary credentials have been asked for.
    std::atomic<bool> temporary_credentials_asked_{false};
    void load_stored_keys();

    // An identifier as a drive path: the bucket settings send the bare bucket
    // name, the other clients "/bucket" or "/bucket/key".
    static std::string drive_path(const std::string& identifier);
    // The request for the bucket that an identifier names or lies in.
    S3Request bucket_request(const std::string& identifier) const;

    // The bucket's region code, or nothing when it cannot be read.
    std::optional<std::string> bucket_location_(std::string identifier);
    // One bucket or object settings call: how it is addressed and answered.
    struct AdminCall {
        const char* subresource;
        const char* method;
        bool target_bucket;   // address the identifier's bucket, not the identifier
        bool reload_on_fail;  // run reload_credentials after a failure
        int failure_reply;    // kReplyBody, kReplyError or kReplyErrorObject
        bool content_md5;
    };
    static constexpr int kReplyBody = 0;
    static constexpr int kReplyError = 1;
    static constexpr int kReplyErrorObject = 2;

    S3Request request_for(const std::string& path) const;
    HTTPConnectionRequest object_request(const S3Request& r, const std::string& method) const;
    HTTPConnectionResponse perform(HTTPConnectionRequest request);
    // The result of a failed object request: a network failure with the
    // transport's words when the store was not reached (the queue names the
    // outage and tries again), a generic error for an answer of the store.
    static ConnectionResult request_failure(const HTTPConnectionResponse& response);
    // Records the region of a redirect reply. False when the redirect cannot
    // be followed: the bound is reached, or the region is missing or invalid.
    bool follow_redirect(const S3Request& r, const HTTPConnectionResponse& response, int depth);
    // The ranged GET of read_range and read_range_to: the reply's body goes
    // where `into` says.
    ConnectionResult read_range_into(const std::string& path, off_t offset, off_t length,
                                     HTTPConnectionRequest::ReplyBuffer& into, std::string* version);

    ConnectionResult listdir_(const std::string& path, const std::string& id, const ListingPage& page, int depth);
    ConnectionResult listfolder_(const std::string& path, const std::string& id, const ListingPage& page, int depth);
    ConnectionResult searchBucket_(const std::string& container, const std::string& query, std::string& marker,
                                   std::vector<RepoObject>& results, int depth);
    ConnectionResult mkdir_(const std::string& name, const std::string& parent, int depth);
    ConnectionResult rename_(const std::string& from_path, const std::string& from_id, const std::string& to_path,
                             bool isdir, int depth);
    ConnectionResult unlink_(const std::string& path, bool isdir, int depth);
    // One part PUT of `length` file bytes: from the file's shared upload
    // position (offset < 0) or from `offset`. The part's entity tag, or
    // nothing when the part failed.
    std::optional<std::string> put_part(const std::string& path, const std::string& upload_id, int32_t part_number,
                                        int64_t offset, int64_t length, const std::shared_ptr<CacheFD>& file,
                                        bool* cancel, const std::atomic<bool>* abandoned);

    std::string admin(const AdminCall& call, const std::string& identifier, const std::string& body, int depth);
    std::string setBucketEncryption_(const std::string& identifier, const std::string& type, int depth);
    std::string getBucketEncryption_(const std::string& identifier, int depth);
    std::string restore_(const std::string& identifier, const std::string& tier, int depth);
    std::string metadata_(const std::string& identifier, int depth);
    // Copies the object onto itself with `change` (header name to value; ""
    // removes it), keeping its metadata, other settings and ACL.
    std::string copy_in_place_(const std::string& identifier, const std::map<std::string, std::string>& change,
                               int depth);
    std::string list_kms_(const std::string& identifier, const char* target);
    std::string acl_put_(const S3Request& r, const std::map<std::string, std::string>& headers, int depth);
};
