// FakeB2Service: the B2 native API on a FakeHttpServer, under both
// /b2api/v1/ and /b2api/v2/, as its public documentation describes it:
// account authorisation (HTTP Basic with key id and key), bucket lists,
// b2_list_file_names and b2_list_file_versions paging with prefix,
// delimiter and start names, upload URLs and uploads (upload token, SHA-1
// and file-name rules checked), hide markers, deleting one version (fileId
// and fileName must match), server-side copy (whole files up to the
// single-upload limit, larger ones in parts with b2_copy_part), downloads
// by id and by name
// with Range, and large files (start, part URLs, parts with their SHA-1,
// finish with the SHA-1 list, cancel) with settable part limits. Errors are
// the service's JSON errors ({"status", "code", "message"}); tokens can be
// expired on demand, after which every call answers 401 expired_auth_token.
//
// All state is guarded by one mutex; the server's handler is the only
// other thread that touches it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/b2_connection.h"
#include "fakes/fake_http_server.h"
#include "platform/keychain/keychain.h"

namespace orbisk_test {

class FakeB2Service {
public:
    // The service's limits; tests lower the part sizes.
    struct Limits {
        int64_t absolute_minimum_part_size = 5'000'000;
        int64_t recommended_part_size = 100'000'000;
        int64_t maximum_part_size = 5'000'000'000;
        int64_t maximum_single_upload = 5'000'000'000; // also the most one b2_copy_file copies
        int minimum_parts = 2; // a large file is finished with at least this many parts
        int maximum_parts = 10'000;
        int default_file_count = 100; // maxFileCount when a listing names none
    };

    // One version of a file, as b2_list_file_versions reports it.
    struct Version {
        std::string file_id;
        std::string file_name;
        std::string bucket_id;
        std::string action; // "upload", "hide" or "start" (an unfinished large file)
        std::string content_type;
        std::string content_sha1;
        nlohmann::json file_info = nlohmann::json::object();
        std::string bytes;
        int64_t upload_timestamp = 0;
    };

    FakeB2Service();

    // The account root: "http://127.0.0.1:<port>" (the login goes to
    // <root>/b2api/v2/b2_authorize_account).
    std::string api_root() const { return server.url(); }
    // Adds an account; its id is returned. The first account exists already
    // with key id kKeyId and key kKey.
    std::string add_account(const std::string& key_id, const std::string& key);
    static constexpr const char* kKeyId = "0012345abcdef0000000001";
    static constexpr const char* kKey = "K001+secret/application=key";

    // Buckets: created for an account ("" = the first); the id is returned.
    std::string create_bucket(const std::string& name, const std::string& account_id = "");
    std::string bucket_id(const std::string& name) const;

    // Direct access for seeding and checks (the current version by name).
    std::string put_file(const std::string& bucket, const std::string& name, const std::string& bytes,
                         const nlohmann::json& file_info = nlohmann::json::object());
    std::optional<std::string> current_bytes(const std::string& bucket, const std::string& name) const;
    std::optional<Version> current_version(const std::string& bucket, const std::string& name) const;
    std::vector<Version> versions(const std::string& bucket, const std::string& name) const;
    // Names whose current version is an upload (what b2_list_file_names shows).
    std::vector<std::string> visible_names(const std::string& bucket) const;
    // Large files started and not yet finished or cancelled.
    int unfinished_large_files() const;

    void set_limits(Limits limits);
    // Every token issued so far is refused from now on.
    void expire_tokens();
    // Calls of one API operation so far (e.g. "b2_list_file_names"), any version.
    int calls(const std::string& operation) const;
    // The next `count` uploads to an upload URL fail with 503 service_unavailable.
    void fail_next_uploads(int count);
    // The next `count` part uploads fail with 503 service_unavailable.
    void fail_next_parts(int count);

private:
    struct Account {
        std::string key_id;
        std::string key;
        std::string account_id;
    };
    struct Bucket {
        std::string id;
        std::string name;
        std::string account_id;
    };
    struct LargeFile {
        Version start;
        std::map<int, std::pair<std::string, std::string>> parts; // number → (bytes, sha1)
    };

    bool handle(const RecordedRequest& request, FakeReply& reply);
    FakeReply api_call(const std::string& version, const std::string& operation, const RecordedRequest& request);
    FakeReply upload(const RecordedRequest& request, const std::string& bucket_id);
    FakeReply upload_part(const RecordedRequest& request, const std::string& file_id);
    FakeReply download(const RecordedRequest& request, const Version& version);

    // The account of a live account token, or nullptr.
    const Account* account_of_token(const std::string& token) const;
    const Bucket* bucket_by_id(const std::string& id) const;
    const Bucket* bucket_by_name(const std::string& name) const;
    Version* find_version(const std::string& file_id);
    // The newest version of a name in a bucket, or nullptr.
    const Version* newest(const std::string& bucket_id, const std::string& name) const;
    nlohmann::json file_json(const std::string& api, const Version& v, bool listing) const;
    Version& store(Version v);
    std::string new_file_id(const std::string& bucket_id);
    int64_t now_millis();

    mutable std::mutex mutex_;
    Limits limits_;
    std::vector<Account> accounts_;
    std::map<std::string, Bucket> buckets_; // by name
    // Versions of each (bucket id, file name), newest first.
    std::map<std::pair<std::string, std::string>, std::vector<Version>> files_;
    std::map<std::string, LargeFile> large_;          // by file id
    std::map<std::string, std::string> tokens_;       // live account token → account id
    std::map<std::string, std::string> upload_tokens_; // live upload token → bucket id or large file id
    std::map<std::string, int> calls_;
    int fail_uploads_ = 0;
    int fail_parts_ = 0;
    uint64_t counter_ = 0;
    int64_t clock_millis_ = 1'700'000'000'000;

public:
    // Last: it stops (and its handler, which reads the members above, ends) first.
    FakeHttpServer server;
};

// A B2 drive of the fake's account (key id, key), signed in: the key goes
// into `keychain` (which the caller has installed) under the host "b2.fake";
// extra options are added to the drive's.
std::unique_ptr<B2Connection> make_b2_drive(FakeB2Service& fake, orbisk::keychain::Store& keychain,
                                            const std::map<std::string, std::string>& extra = {},
                                            const std::string& key_id = FakeB2Service::kKeyId,
                                            const std::string& key = FakeB2Service::kKey);

} // namespace orbisk_test
