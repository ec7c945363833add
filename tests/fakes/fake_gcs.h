// FakeGcsService: the Google Cloud Storage JSON API v1 on a FakeHttpServer,
// as its public documentation describes it: buckets of a project
// (GET /storage/v1/b?project=), object listings with prefix, delimiter,
// maxResults and pageToken (objects and prefixes share the page), object
// metadata and alt=media downloads with Range, DELETE, and uploads with
// uploadType=media (name in the query) and uploadType=multipart
// (multipart/related with exactly two parts: JSON metadata, then the
// bytes; the boundary taken from the Content-Type). Every request needs
// "Authorization: Bearer <token>" with a token that the checker accepts
// (tests hand it FakeOAuthService::issued). Errors are the API's JSON
// errors ({"error": {"code", "message", "errors"}}).
//
// All state is guarded by one mutex; the server's handler is the only
// other thread that touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/gcloud_connection.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "platform/keychain/keychain.h"

namespace orbisk_test {

class FakeGcsService {
public:
    using TokenCheck = std::function<bool(const std::string& token)>;

    explicit FakeGcsService(TokenCheck check);

    // "http://127.0.0.1:<port>"
    std::string api_root() const { return server.url(); }

    void create_bucket(const std::string& project, const std::string& name);
    void put_object(const std::string& bucket, const std::string& name, const std::string& bytes,
                    const std::string& content_type = "application/octet-stream");
    std::optional<std::string> object(const std::string& bucket, const std::string& name) const;
    std::string content_type(const std::string& bucket, const std::string& name) const;
    std::vector<std::string> names(const std::string& bucket) const;
    // Most entries per listing page (the service's default is 1000).
    void set_page_size(int entries);
    // Listing requests served so far.
    int listings() const;

private:
    struct Object {
        std::string bytes;
        std::string content_type;
        int64_t generation = 0;
        std::string created;
    };
    struct Bucket {
        std::string project;
        std::string created;
        std::map<std::string, Object> objects;
    };

    bool handle(const RecordedRequest& request, FakeReply& reply);
    FakeReply list_buckets(const std::map<std::string, std::string>& query);
    FakeReply list_objects(const std::string& bucket, const std::map<std::string, std::string>& query);
    FakeReply insert(const std::string& bucket, const RecordedRequest& request,
                     const std::map<std::string, std::string>& query);
    nlohmann::json resource(const std::string& bucket, const std::string& name, const Object& o) const;
    int page_limit(const std::map<std::string, std::string>& query) const;

    TokenCheck check_;
    mutable std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;
    int page_size_ = 1000;
    int listings_ = 0;
    int64_t generation_ = 1'700'000'000'000'000;

public:
    // Last: it stops (and its handler, which reads the members above, ends) first.
    FakeHttpServer server;
};

// A GCS drive of the project on the fake, signed in through the OAuth fake
// with its default client and refresh token: the refresh token goes into
// `keychain` (which the caller has installed) under (project, kGoogleUser);
// extra options are added to the drive's.
inline constexpr const char* kGoogleUser = "user@example.com";
std::unique_ptr<GCloudConnection> make_gcs_drive(FakeGcsService& fake, FakeOAuthService& oauth,
                                                 orbisk::keychain::Store& keychain, const std::string& project,
                                                 const std::map<std::string, std::string>& extra = {});

} // namespace orbisk_test
