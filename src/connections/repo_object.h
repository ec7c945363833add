// RepoObject: the record of one object (file, folder or link) of a remote store
// or of the drive cache. Shared by the backends, the drive database and the
// command server.
#pragma once

#include <cstdint>
#include <string>

// Storage-class codes carried in RepoObject::sync_state by S3 listings.
enum StorageClassCode : int32_t {
    kStorageStandard = 0,
    kStorageStandardIA = 1,
    kStorageIntelligentTiering = 2,
    kStorageOneZoneIA = 3,
    kStorageGlacier = 4,
    kStorageDeepArchive = 5,
};

struct RepoObject {
    std::string name;          // last path component
    std::string id;            // store identifier (the path for path-based stores)
    std::string parent_id;     // identifier of the containing folder
    std::string download_url;  // direct download address, when the store gives one
    std::string etag;          // entity tag / version text; "CONFLICT" marks a conflicting upload
    int64_t mtime = 0;         // seconds since 1970-01-01 UTC
    int64_t atime = 0;
    int64_t size = 0;
    int32_t isdir = 0;
    int32_t symlink = 0;
    int32_t deleted = 0;
    int32_t sync_state = 0;    // storage-class code of S3 objects
    int32_t offline_state = 0; // drive cache: 0 normal, 1 requested for offline use, 2 available offline
    int64_t permissions = 0;   // POSIX mode bits
    std::string operation;     // pending local operation ("write", "unlink", ...)
    std::string src_parent_id; // parent id before a rename
    std::string src_path;      // path before a rename
    int64_t dirty = 0;         // time the local copy became dirty; 0 = clean
    int64_t last_poll = 0;     // time of the last listing of this folder
    std::string cache_file;    // local cache file name
    int64_t cached_size = 0;   // bytes held in the cache file
    int32_t in_store = 0;      // 1 when the record came from the drive database
    std::string path;          // full drive path, beginning with "/"

    // The two virtual top-level folders of the Google Drive root listing.
    bool virtualDirectory() const { return id == "teamDrives" || id == "sharedWithMe"; }
    // A one-line text of the record for diagnostics.
    std::string description() const;
};

// Copies the value of a map entry; used with std::transform to turn a
// path-keyed map of records into a vector in key order.
template <typename Entry>
struct second_t {
    typename Entry::second_type operator()(const Entry& entry) const { return entry.second; }
};
