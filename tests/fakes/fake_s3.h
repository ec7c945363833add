// FakeS3: the parts of the S3 REST API that the local S3 peer does not serve
// faithfully, on top of FakeHttpServer (path-style addressing on
// http://127.0.0.1:<port>/<bucket>): ListObjects version 1 paging with
// delimiter, prefix, marker and max-keys, exactly as S3 pages (common prefixes
// count toward the page and are never repeated; NextMarker is the last key or
// prefix of a truncated page), optionally without NextMarker, and region
// redirects (301 with x-amz-bucket-region) for chosen buckets. Anything else
// falls through to the server's scripts and stored objects.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "fakes/fake_http_server.h"

namespace orbisk_test {

class FakeS3 {
public:
    FakeS3();

    FakeHttpServer& server() { return server_; }
    // "http://127.0.0.1:<port>/"
    std::string endpoint() const;

    void add_key(const std::string& bucket, const std::string& key, int64_t size = 0,
                 const std::string& storage_class = "");
    // Keys per page (S3: 1000).
    void set_page_size(int keys);
    // When false, truncated pages carry no NextMarker (as some services do).
    void set_next_marker(bool send);
    // Requests for the bucket get 301 with the header x-amz-bucket-region set
    // to region ("" sends no header) for the next `times` requests (-1: all).
    void redirect_bucket(const std::string& bucket, const std::string& region, int times);

    // Listing requests served so far (their raw query texts).
    std::vector<std::string> list_queries() const;
    // Called with each listing request's raw query before its page is made,
    // on the server's thread and without the fake's lock: a test may hold a
    // listing there (requests run on several threads, so others go on).
    void set_list_hook(std::function<void(const std::string& query)> hook);

private:
    bool handle(const RecordedRequest& request, FakeReply& reply);
    std::string list(const std::string& bucket, const std::map<std::string, std::string>& query);

    struct Entry {
        int64_t size;
        std::string storage_class;
    };
    struct Redirect {
        std::string region;
        int remaining;
    };
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, Entry>> buckets_;
    std::map<std::string, Redirect> redirects_;
    std::vector<std::string> list_queries_;
    std::function<void(const std::string&)> list_hook_;
    int page_size_ = 1000;
    bool next_marker_ = true;
    FakeHttpServer server_; // last: its handler reads the members above
};

} // namespace orbisk_test
