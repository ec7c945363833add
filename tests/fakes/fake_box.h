// FakeBox: the Box API 2.0 as its public documentation describes it, with
// Box's OAuth token endpoint, on one FakeHttpServer in TLS mode that answers
// for api.box.com, upload.box.com and dl.boxcloud.com through connect-to
// (each path only on its own host). It keeps folders and files with ids,
// etags, versions and permissions in memory and checks what Box checks: the
// Bearer token on the API and upload hosts (401 with Box's error body for an
// unknown, expired or revoked one), folder items paged by offset (refused
// above offset 9,999) or by marker (usemarker, next_marker), "fields",
// search with "path_collection", name conflicts (409 "item_name_in_use"),
// multipart/form-data uploads part by part (the boundary from the content
// type, the attributes part before the file part, well-formed part headers,
// the closing delimiter), new versions and deletes under "If-Match", PUT
// moves and renames, users/me, and /content answering 302 to an address on
// the download host, which serves the bytes with Range and refuses a request
// that carries a token. Refresh tokens are single-use and rotate on every
// refresh. It can answer 429 with Retry-After.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/box_connection.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/fake_tls.h"

namespace orbisk_test {

class FakeBox {
public:
    static constexpr const char* kRoot = "0";
    static constexpr int kMaxOffset = 9'999;

    FakeBox(); // TLS with the program's shared test CA
    std::vector<std::string> connect_to() const;
    std::map<std::string, std::string> options() const; // a drive record
    // The refresh token that the next refresh must present (each refresh
    // hands out a new one and retires the old).
    std::string refresh_token() const;

    void set_page_size(int items); // the most items a listing page holds, whatever "limit" asks
    void set_quota(int64_t amount, int64_t used = -1); // used < 0: the bytes stored
    void rate_limit(int count, int retry_after_seconds); // the next requests answer 429

    // The tree; parents are ids ("0" is the account's top). Return the new id.
    std::string add_folder(const std::string& parent, const std::string& name, bool can_upload = true);
    std::string add_file(const std::string& parent, const std::string& name, std::string bytes,
                         int64_t modified = 1'700'000'000, bool can_upload = true);
    // The id of the item at a path below the account's top ("a/b"; "" when none).
    std::string id_of(const std::string& path) const;
    std::optional<std::string> content(const std::string& id) const;
    nlohmann::json item(const std::string& id) const; // null when unknown or deleted
    int versions(const std::string& id) const;        // uploads of the file's content so far

    FakeHttpServer server;
    FakeOAuthService oauth;

private:
    struct Item {
        std::string id;
        bool folder = false;
        std::string name;
        std::string parent;
        std::string bytes;
        int64_t created = 1'700'000'000;
        int64_t modified = 1'700'000'000;
        int etag = 0;
        int versions = 1;
        bool can_upload = true;
        bool trashed = false;
    };
    bool handle(const RecordedRequest& request, FakeReply& reply);
    bool api(const RecordedRequest& request, FakeReply& reply);
    bool upload(const RecordedRequest& request, const std::string& id, FakeReply& reply);
    bool folder_items(const std::string& id, const std::map<std::string, std::string>& query, FakeReply& reply);
    bool search(const std::map<std::string, std::string>& query, FakeReply& reply);
    bool update(Item& item, const RecordedRequest& request, FakeReply& reply);
    nlohmann::json mini(const Item& item) const;
    nlohmann::json full(const Item& item) const;
    nlohmann::json with_fields(const Item& item, const std::string& fields) const;
    const Item* live(const std::string& id) const;
    Item* live(const std::string& id);
    const Item* child_named(const std::string& parent, const std::string& name) const;
    std::vector<const Item*> children(const std::string& parent) const;
    bool is_inside(const std::string& id, const std::string& folder) const;
    uint64_t used_bytes() const;
    std::string new_id();

    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    std::map<std::string, std::string> downloads_; // download address token → file id
    int next_ = 1;
    int page_size_ = 1000;
    int64_t amount_ = 10'737'418'240;
    int64_t used_ = -1;
    int rate_limited_ = 0;
    int retry_after_ = 1;
    std::string first_refresh_token_ = "box-refresh-0";
};

// A connected drive on the fake, the current refresh token in the keychain
// under (host, user).
std::unique_ptr<BoxConnection> make_box_drive(MemoryKeychain& keychain, FakeBox& fake,
                                              const std::map<std::string, std::string>& extra_options = {});

} // namespace orbisk_test
