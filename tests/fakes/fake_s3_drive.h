// Helpers of the S3 backend tests: an S3 drive connection whose secret comes
// from an in-memory keychain, local cache files wrapped in CacheFD, and a
// plain HTTP exchange with libcurl (no signing) to check what a peer serves.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/cache_fd.h"
#include "connections/s3_connection.h"
#include "platform/keychain/keychain.h"
#include "support/test_support.h"

namespace orbisk_test {

// Installs an in-memory keychain for the life of the object.
class MemoryKeychain {
public:
    MemoryKeychain();
    ~MemoryKeychain();
    MemoryKeychain(const MemoryKeychain&) = delete;
    MemoryKeychain& operator=(const MemoryKeychain&) = delete;
    orbisk::keychain::MemoryStore& store() { return store_; }

private:
    orbisk::keychain::MemoryStore store_;
};

// An S3 drive on `endpoint` (option "server"), with the access key as user
// name and the secret stored in the keychain under (endpoint, access key).
std::unique_ptr<S3Connection> make_s3_drive(MemoryKeychain& keychain, const std::string& endpoint,
                                            const std::string& access_key, const std::string& secret,
                                            const std::map<std::string, std::string>& extra_options = {});

// A local file with the given bytes, opened and wrapped in a CacheFD.
class LocalFile {
public:
    LocalFile(const TempDir& dir, const std::string& name, const std::string& bytes);
    ~LocalFile();
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    std::shared_ptr<CacheFD> fd() const { return fd_; }
    // Appends bytes as a writer of the cache file does (the recorded size grows).
    void append(const std::string& bytes);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int descriptor_ = -1;
    std::shared_ptr<CacheFD> fd_;
};

// `count` bytes of a repeatable pattern that differs from offset to offset.
std::string pattern_bytes(size_t count, unsigned seed = 1);

struct PlainReply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case
};
// One unsigned request with libcurl; TLS peers are not verified (loopback
// test peers with generated certificates). connect_to: libcurl CONNECT_TO entries.
PlainReply plain_request(const std::string& method, const std::string& url, const std::string& body = "",
                         const std::vector<std::string>& headers = {},
                         const std::vector<std::string>& connect_to = {});

// Frees the transport's idle libcurl handles (the engine keeps them for the
// life of the process); test programs call it once at their end so the leak
// checker sees only real leaks.
void release_idle_curl_handles();

// Reads a whole object through the backend's streamed download (open + download).
// Returns false when the download fails.
bool download_all(S3Connection& s3, const std::string& path, int64_t size, std::string& out);

// The bytes of the object at `key` ("a/b.txt") in `bucket`, found by listing
// its folder and read with download_all; nothing when it is not there.
std::optional<std::string> fetch_object(S3Connection& s3, const std::string& bucket, const std::string& key);
// Stores `bytes` as the object at `key` in `bucket` through the backend's upload.
bool put_object(S3Connection& s3, const std::string& bucket, const std::string& key, const std::string& bytes);

} // namespace orbisk_test
