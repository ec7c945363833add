// FakeQuorvane: the hosted storage service's REST interface under "/api/v2"
// and its OAuth token endpoint "/oauth/token", on app.quorvane.com over TLS
// through connect-to. It keeps a tree of files and folders in memory,
// addressed by account path, each with a number (or, on request, a text) id,
// and checks what the service checks: the Bearer token (401 with an error
// body for an unknown, expired or revoked one), listings ("verb" "ls"),
// folder batches ("mkdir_batch": a JSON array, the parent by path or id,
// 409 for a name in use), multipart/form-data uploads parsed part by part
// with the boundary of the content type (the file part's quoted filename,
// which must name the addressed file, and the "attributes" JSON part), moves
// ("op" "move", "srcpath"), deletes, reads with Range ("alt" "media") and
// the activity feed. It can answer 429 with Retry-After.
//
// Locks: `mutex_` guards the tree, the tokens and the feed; the OAuth fake
// has its own lock and is asked outside `mutex_`.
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

#include "connections/quorvane_connection.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/fake_tls.h"

namespace orbisk_test {

class FakeQuorvane {
public:
    static constexpr const char* kHost = "app.quorvane.com";
    static constexpr const char* kServer = "https://app.quorvane.com";

    FakeQuorvane(); // TLS with the program's shared test CA
    std::vector<std::string> connect_to() const;
    std::map<std::string, std::string> options() const; // a drive record
    const std::string& refresh_token() const { return refresh_token_; }

    // A token accepted besides those the token endpoint issued.
    void accept_token(const std::string& token);
    // The next `count` API requests answer 429 with Retry-After.
    void rate_limit(int count, int retry_after_seconds);
    // Ids are written as texts ("f42") instead of numbers.
    void set_text_ids(bool on);

    // The tree, by account path ("/a/b.txt"; "" is the top). Parents are
    // made as needed.
    bool put_file(const std::string& path, std::string bytes, int64_t mtime = 1'700'000'000);
    bool make_folder(const std::string& path);
    bool exists(const std::string& path) const;
    std::optional<std::string> file(const std::string& path) const;
    std::string id_of(const std::string& path) const; // "" when missing
    int64_t mtime_of(const std::string& path) const;  // -1 when missing
    // The multipart uploads that arrived with a declared length (the
    // service takes both; the backend streams without one).
    int uploads_with_length() const;

    FakeHttpServer server;
    FakeOAuthService oauth;

private:
    struct Item {
        uint64_t id = 0;
        bool folder = false;
        std::string bytes;
        int64_t mtime = 0;
        int rev = 1;
    };
    bool handle(const RecordedRequest& request, FakeReply& reply);
    void route(const RecordedRequest& request, FakeReply& reply);
    void list(const std::string& path, FakeReply& reply);
    void read(const RecordedRequest& request, const std::string& path, FakeReply& reply);
    void store(const RecordedRequest& request, const std::string& path, FakeReply& reply);
    void mkdir_batch(const RecordedRequest& request, FakeReply& reply);
    void move(const std::string& to, const std::string& from, FakeReply& reply);
    void remove(const std::string& path, FakeReply& reply);
    void activity(const std::string& cursor, FakeReply& reply);

    bool add(const std::string& path, Item item); // makes the parents; false when one is a file
    nlohmann::json id_json(uint64_t id) const;
    nlohmann::json file_json(const std::string& path) const;
    std::string path_of_id(const std::string& id) const; // "\x01" when unknown
    void record(const char* operation, const std::string& path);

    mutable std::mutex mutex_;
    std::map<std::string, Item> items_; // by account path; "" is the top
    std::set<std::string> tokens_;
    std::vector<nlohmann::json> feed_; // oldest first
    uint64_t next_id_ = 100;
    bool text_ids_ = false;
    int rate_limited_ = 0;
    int retry_after_ = 1;
    int uploads_with_length_ = 0;
    std::string refresh_token_ = "qv-refresh/token+1";
};

// A connected drive on the fake: the refresh token in the keychain under
// (host, user), the host reached through connect-to, the fake's CA trusted.
std::unique_ptr<QuorvaneConnection> make_quorvane_drive(MemoryKeychain& keychain, FakeQuorvane& fake,
                                                        const std::map<std::string, std::string>& extra_options = {});

} // namespace orbisk_test
