// FakeOneDrive: the OneDrive REST API (personal v1.0 on api.onedrive.com,
// business and SharePoint v2.0 under "<site>/_api/v2.0") as the service
// answers it, over TLS on the real host names through connect-to. It keeps
// drives of items in memory and checks what the service checks: the Bearer
// token (401 with the service's error body), JSON bodies, @odata.nextLink
// paging, view.sharedWithMe (remote items of another drive), search with
// OData literals (a lone "'" is a bad request), upload sessions (Content-Range
// against the bytes received, ranges in multiples of 320 KiB but the last,
// expiry, no Authorization on the session address), /content answering 302
// with a pre-authenticated download address whose host refuses a token,
// the document libraries of SharePoint sites, and the delta feed of a drive
// (root/oneDrive.delta: every change numbered in order, a full enumeration
// without a token, "latest", the changed items with their parent folders
// up to the root, "deleted" facets, @odata.nextLink pages and an
// @odata.deltaLink at the end). It can answer 429 with Retry-After.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/onedrive_connection.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/fake_tls.h"

namespace orbisk_test {

class FakeOneDrive {
public:
    static constexpr const char* kMeDrive = "d1f2a3b4c5d6e7f8";
    static constexpr const char* kSiteHost = "contoso.sharepoint.com";
    static constexpr const char* kDownloadHost = "download.files.1drv.com";

    FakeOneDrive(); // TLS with the program's shared test CA
    // The hosts: api.onedrive.com, the download host and the tenant's hosts.
    std::vector<std::string> connect_to() const;

    void set_token_check(std::function<bool(const std::string&)> check);
    void set_page_size(int items);
    void set_quota(uint64_t total, uint64_t remaining);
    // The next `count` session PUTs answer `status` with Retry-After.
    void busy_sessions(int count, int status, int retry_after_seconds);
    void expire_sessions();

    // The tree (paths on a drive, "" is the top). Returns the item id.
    std::string put_file(const std::string& path, std::string bytes, const std::string& drive = kMeDrive);
    std::string make_folder(const std::string& path, const std::string& drive = kMeDrive);
    bool exists(const std::string& path, const std::string& drive = kMeDrive) const;
    std::optional<std::string> file(const std::string& path, const std::string& drive = kMeDrive) const;
    std::string id_of(const std::string& path, const std::string& drive = kMeDrive) const; // "" when missing
    // A drive of its own (a SharePoint library, or another account's drive).
    void add_drive(const std::string& drive, const std::string& name);
    // A site ("/sites/Team") and the libraries it holds.
    void add_site(const std::string& site, std::vector<std::string> drives);
    // An item of another drive shown in the account's "Shared with Me".
    void share_with_me(const std::string& item_id);

    int download_requests_with_token() const;

    FakeHttpServer server;

private:
    struct Item {
        std::string id;
        std::string drive;
        std::string parent; // "" for a drive's root
        std::string name;
        bool folder = false;
        std::string bytes;
        int64_t mtime = 1'700'000'000;
    };
    struct Session {
        std::string drive;
        std::string parent;
        std::string name;
        std::string bytes;
        int64_t total = -1;
        int64_t mtime = 1'700'000'000;
        bool expired = false;
    };
    bool handle(const RecordedRequest& request, FakeReply& reply);
    bool route(const RecordedRequest& request, const std::string& base, const std::string& rest, FakeReply& reply);
    bool session_put(const RecordedRequest& request, const std::string& session, FakeReply& reply);
    bool delta(const RecordedRequest& request, const std::string& base, const std::string& drive, FakeReply& reply);
    void record_change(const std::string& id); // the item was made, changed or removed
    std::string root_of(const std::string& drive) const;
    std::string resolve(const std::string& drive, const std::string& item) const; // "" when unknown
    std::string child(const std::string& parent, const std::string& name) const;
    std::string path_item(const std::string& path, const std::string& drive, bool make_folders, bool folder);
    nlohmann::json item_json(const Item& item) const;
    void remove_tree(const std::string& id);
    std::string new_id();

    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    std::map<std::string, std::string> drives_; // drive id → name
    std::map<std::string, std::vector<std::string>> sites_;
    std::vector<std::string> shared_;
    std::map<std::string, Session> sessions_;
    std::vector<std::string> changes_;     // change n is changes_[n - 1]
    std::map<std::string, Item> removed_;  // removed items as they were last
    std::function<bool(const std::string&)> token_check_;
    int page_size_ = 200;
    int next_ = 1;
    uint64_t total_ = 5'000'000'000;
    uint64_t remaining_ = 4'000'000'000;
    int busy_ = 0;
    int busy_status_ = 503;
    int busy_retry_ = 1;
    int download_with_token_ = 0;
};

// A Microsoft account's services: the OneDrive fake and a token endpoint
// (TLS) on the sign-in hosts of the kind, issuing the tokens the OneDrive
// fake accepts, with the registration the backend of that kind uses.
class FakeMicrosoftAccount {
public:
    // type: "onedrive", "onedrivebusiness" or "sharepoint"; host and user
    // name as the connection record holds them.
    FakeMicrosoftAccount(std::string type, std::string host, std::string username);
    std::vector<std::string> connect_to() const;
    std::map<std::string, std::string> options() const; // the drive's record
    const std::string& refresh_token() const { return refresh_token_; }
    // Every refresh from now on answers a new refresh token (the old one is refused).
    void rotate_refresh_tokens();

    FakeOneDrive onedrive;
    FakeOAuthService oauth;

private:
    std::string type_;
    std::string host_;
    std::string username_;
    std::string refresh_token_ = "M.R3_BAY.refresh-token";
    FakeOAuthService::Config config_;
};

// A connected drive of the account, its refresh token in the keychain under
// (host, user name).
std::unique_ptr<OneDriveConnection> make_onedrive_drive(MemoryKeychain& keychain, FakeMicrosoftAccount& account,
                                                        const std::map<std::string, std::string>& extra_options = {});

} // namespace orbisk_test
