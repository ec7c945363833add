// S3 addressing: how a drive path becomes bucket, key, region and URL, and
// the process-wide region cache (see s3_request.h).
#include "connections/s3_request.h"

namespace s3 {

// Accepts 1 to 64 characters. The range tests compare characters directly instead of using
// isalnum, so the answer does not depend on the locale.
bool is_valid_region(const std::string& region) {
    if (region.empty() || region.size() > 64) return false;
    for (char c : region) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The checks run in order and the first failure supplies the message, so later checks may rely on
// earlier ones. The length test comes first, which is why front() and back() further down never
// see an empty string.
std::string bucket_name_problem(const std::string& name) {
    if (name.size() < 3 || name.size() > 63) return "A bucket name has 3 to 63 characters.";
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return "A bucket name holds only lower-case letters, digits, dots and hyphens.";
    }
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(name.front()) || !alnum(name.back())) return "A bucket name begins and ends with a letter or a digit.";
    if (name.find("..") != std::string::npos) return "A bucket name has no two dots in a row.";
    int groups = 1;
    bool digitsAndDots = true;
    for (char c : name) {
        if (c == '.') ++groups;
        else if (c < '0' || c > '9') digitsAndDots = false;
    }
    if (digitsAndDots && groups == 4) return "A bucket name is not an IP address.";
    for (const char* prefix : {"xn--", "sthree-", "amzn-s3-demo-"})
        if (name.rfind(prefix, 0) == 0) return std::string("A bucket name does not begin with \"") + prefix + "\".";
    // The size comparison must stay ahead of the subtraction, which would wrap around for a name
    // shorter than the suffix.
    for (const std::string suffix : {"-s3alias", "--ol-s3", "--x-s3", ".mrap"})
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return "A bucket name does not end with \"" + suffix + "\".";
    return "";
}

bool is_amazon_endpoint(const std::string& endpoint) { return endpoint.find(kAmazonDomain) != std::string::npos; }

bool is_wasabi_endpoint(const std::string& endpoint) { return endpoint.find(kWasabiDomain) != std::string::npos; }

// A Wasabi endpoint yields false here, although the constructor gives it regional URLs just as it
// does Amazon.
bool uses_signature_v4(const std::string& endpoint) {
    return is_amazon_endpoint(endpoint) || endpoint.find(kOracleDomain) != std::string::npos ||
           endpoint.find(kBackblazeDomain) != std::string::npos;
}

} // namespace s3

std::mutex S3Request::container_regions_mutex;
std::map<std::pair<std::string, std::string>, std::string> S3Request::container_regions;

S3Request::S3Request(const std::string& endpoint_, const std::string& root, const std::string& path_in)
    : endpoint(endpoint_) {
    // A path equal to the root, or to the root without its final slash, means the drive's top
    // level. With root "/photos/", the path "/photos" becomes "/", so the mountpoint is not
    // prepended twice. The size test also ensures that root is not empty before back() is called.
    const bool is_root = path_in == root || (root.size() == path_in.size() + 1 && root.back() == '/' &&
                                             root.compare(0, path_in.size(), path_in) == 0);
    const std::string path = is_root ? std::string(1, '/') : path_in;
    // Must be set before prepend_mountpoint runs, because that method reads the member.
    mountpoint = root;
    url = endpoint;
    key = prepend_mountpoint(path);
    container = container_from_path(key);
    // The cut covers the leading slash and the bucket. Root "/photos" with path "/a/b.txt" gives
    // "/photos/a/b.txt", container "photos" and cut 7, leaving "/a/b.txt". For the bucket alone
    // nothing lies beyond the cut, so the key is empty.
    const size_t cut = container.size() + 1;
    key = key.size() > cut ? key.substr(cut) : std::string();
    amazon = s3::is_amazon_endpoint(endpoint) ? 1 : 0;
    const bool wasabi = s3::is_wasabi_endpoint(endpoint);
    // Other services keep the member's default region and never consult the cache.
    if (amazon || wasabi) region = region_from_container(container);

    if (amazon) {
        if (region == s3::kDefaultRegion) {
            url = std::string(s3::kAmazonServiceEndpoint) + container;
        } else {
            url = "https://s3." + region + "." + s3::kAmazonDomain + "/" + container;
        }
    } else if (wasabi) {
        if (region == s3::kDefaultRegion) {
            url = std::string(s3::kWasabiServiceEndpoint) + container;
        } else {
            url = "https://s3." + region + "." + s3::kWasabiDomain + "/" + container;
        }
    } else {
        // No separator is inserted, so the endpoint has to end with "/" for the bucket to become a
        // path component.
        url = endpoint + container;
    }
}

std::string S3Request::prepend_mountpoint(const std::string& path) const {
    if (mountpoint.empty()) return path;
    if (path == "/") return mountpoint;
    return mountpoint + path;
}

std::string S3Request::container_from_path(const std::string& path) {
    if (path.empty() || path == "/") return "";
    if (path.find('/') == std::string::npos) return path;
    const size_t next = path.find('/', 1);
    return path.substr(1, next == std::string::npos ? std::string::npos : next - 1);
}

std::string S3Request::region_from_container(const std::string& bucket) const {
    return cached_region(endpoint, bucket).value_or(s3::kDefaultRegion);
}

// Returns a copy made under the lock, so the caller's value stays valid if another thread then
// replaces or clears the entry.
std::optional<std::string> S3Request::cached_region(const std::string& endpoint, const std::string& bucket) {
    std::lock_guard<std::mutex> lock(container_regions_mutex);
    auto it = container_regions.find({endpoint, bucket});
    if (it == container_regions.end()) return std::nullopt;
    return it->second;
}

// A later call for the same endpoint and bucket overwrites the earlier region. Requests already
// built keep their old URL, since the constructor reads the cache once.
bool S3Request::remember_region(const std::string& endpoint, const std::string& bucket, const std::string& region) {
    if (!s3::is_valid_region(region)) return false;
    std::lock_guard<std::mutex> lock(container_regions_mutex);
    container_regions[{endpoint, bucket}] = region;
    return true;
}

void S3Request::forget_regions() {
    std::lock_guard<std::mutex> lock(container_regions_mutex);
    container_regions.clear();
}
