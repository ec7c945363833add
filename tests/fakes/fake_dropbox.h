// FakeDropbox: the Dropbox API v2 as the service answers it, on a
// FakeHttpServer (in TLS mode on api.dropboxapi.com and
// content.dropboxapi.com through connect-to). It keeps a tree of files and
// folders in memory and checks what Dropbox checks: the Bearer token (401
// with the service's error body for an unknown or revoked one), the content
// type of RPC calls (JSON or none, never a form), the "Dropbox-API-Arg"
// header decoded as Dropbox does (JSON, ASCII only: raw bytes above 0x7F are
// refused), the root namespace of "Dropbox-API-Path-Root", list_folder
// cursors with has_more (and "reset" once cursors are invalidated), 409
// replies with an "error_summary", upload session offsets, and Range on
// downloads, and the change feed (list_folder/get_latest_cursor, then
// list_folder/continue with the latest state of each changed item below
// the cursor's folder, deleted ones as "deleted" entries). It can answer
// 429 with Retry-After. Paths may also be given as "id:<id>" or
// "id:<id>/rest".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/dropbox_connection.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/fake_tls.h"

namespace orbisk_test {

class FakeDropbox {
public:
    // Always TLS: the connection reaches it on the service's https host
    // names (the program's shared test CA by default).
    FakeDropbox();
    explicit FakeDropbox(const TestCertificateAuthority& tls);

    // The connect-to entries that send both Dropbox hosts here.
    std::vector<std::string> connect_to() const;

    // Tokens: a static one (the drive's stored password) or a check of
    // tokens another service issued (an OAuth fake).
    void accept_token(const std::string& token);
    void revoke_token(const std::string& token);
    void set_token_check(std::function<bool(const std::string&)> check);

    void set_page_size(int entries);
    void set_root_namespace(std::string id);
    void set_quota(uint64_t allocated, int64_t used_override = -1); // -1: the bytes stored
    // Every cursor handed out so far answers "reset" from now on.
    void reset_cursors();
    // The next `count` requests answer 429 with Retry-After.
    void rate_limit(int count, int retry_after_seconds);

    // Direct access to the tree (service paths, "" is the top).
    bool put_file(const std::string& path, std::string bytes, int64_t client_modified = 1'700'000'000);
    bool make_folder(const std::string& path);
    bool exists(const std::string& path) const;
    std::optional<std::string> file(const std::string& path) const;
    std::string id_of(const std::string& path) const;
    int64_t modified(const std::string& path) const; // client_modified of a file, -1 when missing

    FakeHttpServer server;

private:
    struct Item {
        std::string path_display;
        std::string id;
        bool folder = false;
        std::string bytes;
        int64_t client_modified = 0;
        int rev = 0;
    };
    struct Session {
        std::string bytes;
        bool closed = false;
    };
    bool handle(const RecordedRequest& request, FakeReply& reply);
    bool route(const RecordedRequest& request, const nlohmann::json& args, FakeReply& reply);
    // The lower-case key of a path or "id:" form; "" = the top; false when unknown.
    bool resolve(const std::string& path, std::string& key) const;
    bool add_item(const std::string& path, Item item);
    // Numbers a change of the item at `path` (made, changed or removed).
    void record_change(const std::string& path);
    nlohmann::json change_page(const std::string& cursor);
    nlohmann::json metadata(const Item& item) const;
    nlohmann::json list_page(const std::string& folder_key, size_t from);
    std::vector<std::string> children(const std::string& folder_key) const;
    uint64_t used_bytes() const;

    mutable std::mutex mutex_;
    std::map<std::string, Item> items_; // by lower-case path ("/a/b.txt")
    std::set<std::string> tokens_;
    std::function<bool(const std::string&)> token_check_;
    std::map<std::string, std::pair<std::string, size_t>> cursors_; // cursor → (folder key, next index)
    struct ChangeCursor {
        std::string folder; // lower-case key, "" = the top
        bool recursive = false;
        size_t next = 0; // the first change not yet listed
        bool reset = false;
    };
    std::map<std::string, ChangeCursor> change_cursors_;
    std::vector<std::string> changes_; // path_display of change n at changes_[n]
    std::map<std::string, Session> sessions_;
    std::string root_namespace_ = "3235641";
    int page_size_ = 500;
    int next_id_ = 1;
    uint64_t allocated_ = 2'000'000'000;
    int64_t used_override_ = -1;
    int rate_limited_ = 0;
    int retry_after_ = 1;
};

// A connected Dropbox drive on the fake: the token is the stored secret in
// the keychain under ("www.dropbox.com", "user@example.com"); the hosts
// reach the fake through connect-to, and its CA is trusted.
// `known_ids` is the drive record the backend is given (may be null).
std::unique_ptr<DropboxConnection> make_dropbox_drive(MemoryKeychain& keychain, FakeDropbox& fake,
                                                      const std::string& token,
                                                      const std::map<std::string, std::string>& extra_options = {},
                                                      KnownIds* known_ids = nullptr);

} // namespace orbisk_test
