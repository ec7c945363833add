// FakeGoogleDrive: the Google Drive API v3 and Google's OAuth token endpoint
// on www.googleapis.com, over TLS through connect-to. It keeps files with
// ids, parents, types and revisions in memory (several of one name in a
// folder, as Drive allows) and checks what Drive checks: the Bearer token
// (401 with Drive's error body), the "q" forms the backend sends with their
// string literals ("\'" and "\\" escapes; anything else is an invalid
// value), page tokens, multipart/related upload bodies part by part (the
// boundary from the content type, a JSON metadata part, the media part, the
// closing delimiter), alt=media with Range, revisions, shared drives, about,
// and the changes feed (every change to an item or a shared drive numbered
// in order; changes/startPageToken, pages of changes with nextPageToken and
// newStartPageToken, the latest change of an item only, "removed" for
// items gone for good). It can answer 403 "userRateLimitExceeded".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/gdrive_connection.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/fake_tls.h"

namespace orbisk_test {

class FakeGoogleDrive {
public:
    static constexpr const char* kRoot = "0AMyDriveRootFolder";

    FakeGoogleDrive(); // TLS with the program's shared test CA
    std::vector<std::string> connect_to() const;
    std::map<std::string, std::string> options() const; // a drive record
    const std::string& refresh_token() const { return refresh_token_; }

    void set_page_size(int files);
    void set_quota(int64_t limit, int64_t usage); // limit < 0: none
    void rate_limit(int count);                  // the next requests answer 403 userRateLimitExceeded
    void rotate_refresh_tokens();

    // The tree; parents are ids ("" = My Drive's top). Return the new id.
    std::string add_file(const std::string& parent, const std::string& name, std::string bytes,
                         int64_t modified = 1'700'000'000, const std::string& type = "application/octet-stream");
    std::string add_folder(const std::string& parent, const std::string& name);
    std::string add_team_drive(const std::string& name);
    void add_revision(const std::string& id, const std::string& original_name, std::string bytes,
                      const std::string& modified);
    void share_with_me(const std::string& name, std::string bytes);
    // Another client deletes the item for good (not to the trash).
    void delete_forever(const std::string& id);
    // The id of the item a listing shows at a path below My Drive's top ("" when none).
    std::string id_of(const std::string& path) const;
    std::optional<std::string> content(const std::string& id) const;
    nlohmann::json metadata(const std::string& id) const; // null when unknown

    FakeHttpServer server;
    FakeOAuthService oauth;

private:
    struct File {
        std::string id;
        std::string name;
        std::string type;
        std::vector<std::string> parents;
        std::string bytes;
        int64_t modified = 1'700'000'000;
        bool trashed = false;
        bool shared = false;
        std::string team_drive;
        std::vector<nlohmann::json> revisions;
        std::vector<std::string> revision_bytes;
    };
    bool handle(const RecordedRequest& request, FakeReply& reply);
    bool files_list(const std::map<std::string, std::string>& query, FakeReply& reply);
    bool multipart(const RecordedRequest& request, const std::string& id, FakeReply& reply);
    bool changes_list(const std::map<std::string, std::string>& query, FakeReply& reply);
    // Numbers a change of a file (or, with `drive`, of a shared drive).
    void record_change(const std::string& id, bool drive = false);
    nlohmann::json file_json(const File& file) const;
    std::string new_id();
    std::string resolve(const std::string& id) const;

    mutable std::mutex mutex_;
    std::map<std::string, File> files_;
    std::vector<std::string> order_; // creation order: listings keep it
    std::map<std::string, std::string> team_drives_;
    struct Change {
        std::string id;
        bool drive = false;
    };
    std::vector<Change> changes_; // change n is changes_[n - 1]
    int page_size_cap_ = 1000;
    int next_ = 1;
    int64_t limit_ = 15'000'000'000;
    int64_t usage_ = -1;
    int rate_limited_ = 0;
    std::string refresh_token_ = "1//0g-refresh-token";
    FakeOAuthService::Config config_;
};

// A connected drive on the fake, the refresh token in the keychain under (host, user).
std::unique_ptr<GDriveConnection> make_gdrive_drive(MemoryKeychain& keychain, FakeGoogleDrive& fake,
                                                    const std::map<std::string, std::string>& extra_options = {});

} // namespace orbisk_test
