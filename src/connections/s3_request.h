// S3Request: the addressing of one S3 request (bucket, key, region, URL
// prefix) built from the drive's endpoint, its root path and an item path,
// plus the process-wide cache of the regions learned from region redirects.
//
// The region cache is shared by every S3 drive of the process. It is keyed by
// (endpoint, bucket): two drives on different services may hold buckets of the
// same name in different regions. Every read and write of it goes through one
// process-wide mutex (`container_regions_mutex`), which is never held while
// anything else is locked or while a request runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace s3 {

// The providers' published host names and domain words.
inline constexpr const char* kAmazonDomain = "amazonaws.com";
inline constexpr const char* kAmazonServiceHost = "s3.amazonaws.com";
inline constexpr const char* kAmazonServiceEndpoint = "https://s3.amazonaws.com/";
inline constexpr const char* kWasabiDomain = "wasabisys.com";
inline constexpr const char* kWasabiServiceEndpoint = "https://s3.wasabisys.com/";
inline constexpr const char* kOracleDomain = "oraclecloud.com";
inline constexpr const char* kBackblazeDomain = "backblazeb2.com";
inline constexpr const char* kDefaultRegion = "us-east-1";

// A region text that may become part of a host name: one or more of
// [a-z0-9-]. Anything else (dots, slashes, upper case, blanks, empty) is
// refused so a reply cannot steer requests to another host.
bool is_valid_region(const std::string& region);

// Why `name` cannot name a new bucket ("" when it can): 3 to 63 of
// [a-z0-9.-], a letter or digit first and last, no "..", not an IPv4
// address, none of the service's reserved prefixes and suffixes. The name
// becomes part of a host name and of a request path, so "@", "/", "?" and
// the like never pass.
std::string bucket_name_problem(const std::string& name);

bool is_amazon_endpoint(const std::string& endpoint);
bool is_wasabi_endpoint(const std::string& endpoint);
// Endpoints signed with Signature Version 4 (Amazon, Oracle Cloud, Backblaze).
bool uses_signature_v4(const std::string& endpoint);

} // namespace s3

class S3Request {
public:
    S3Request(const std::string& endpoint, const std::string& root, const std::string& path);

    std::string region = s3::kDefaultRegion; // the bucket's region as used for addressing
    std::string container;                   // bucket name
    std::string url;                         // URL prefix up to and including the bucket
    std::string key;                         // object key with its leading "/", or empty
    std::string mountpoint;                  // the drive's root path
    int32_t amazon = 0;                      // 1 on an Amazon S3 endpoint
    std::string endpoint;                    // the endpoint the request was built for

    // path prefixed with the mountpoint ("/" gives the mountpoint itself).
    std::string prepend_mountpoint(const std::string& path) const;
    // The bucket part of a drive path: "" for "/", else the first component.
    static std::string container_from_path(const std::string& path);
    // The cached region of a bucket on this request's endpoint, or "us-east-1".
    std::string region_from_container(const std::string& bucket) const;
    // True when the region is not "us-east-1" and the caller must send the
    // header "x-amz-bucket-region".
    bool needs_region_header() const { return region != s3::kDefaultRegion; }

    // ---- the process-wide region cache ----
    static std::optional<std::string> cached_region(const std::string& endpoint, const std::string& bucket);
    // Stores a region learned from a redirect. Refuses (returns false, stores
    // nothing) a region that is not a valid host-name part.
    static bool remember_region(const std::string& endpoint, const std::string& bucket, const std::string& region);
    // Empties the cache (tests only).
    static void forget_regions();

private:
    static std::mutex container_regions_mutex;
    static std::map<std::pair<std::string, std::string>, std::string> container_regions;
};
