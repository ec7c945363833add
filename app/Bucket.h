// The bucket model as far as the bucket list, the search and the settings
// loading of the application state need it, and one search hit.
//
// Placeholders: Bucket keeps the name, creation time, connection and clean
// snapshot that the list and the settings loading use; its ten setting loads
// are stubs that apply nothing and complete on the main queue 10 ms after
// the call. BucketAction and S3Actions name the settings panes without their
// views. The bucket settings subsystem replaces all three.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/observable.h"

namespace orbisk::app {

class Drive;

using Date = std::chrono::system_clock::time_point;

// One hit of a bucket search. Equal when the paths are equal.
struct SearchResult {
    SearchResult(std::string path, std::string identifier, Date mtime, std::uint64_t size);
    std::string id;  // a new UUID text for every result made
    std::string path;
    std::string identifier;
    Date mtime;
    std::uint64_t size = 0;
    bool operator==(const SearchResult& other) const { return path == other.path; }
};

class Bucket : public ui::ObservableObject {
public:
    // Placeholder: region empty, no snapshot, every setting not yet loaded.
    Bucket(std::string name, Date ctime, std::string domain, std::weak_ptr<Drive> drive);

    // A new bucket with every field copied (the clean snapshot).
    std::shared_ptr<Bucket> copy() const;

    std::string name;
    Date creationDate;
    std::string bucketDomain;  // the connection id
    std::weak_ptr<Drive> drive;
    std::shared_ptr<Bucket> cleanBucket;
    bool versioningEnabled = false;
    std::string region;
    // "loading" while the region is empty, else the region code.
    std::string friendlyRegion() const { return region.empty() ? "loading" : region; }

    // The ten setting loads. Placeholder: each completes with the empty text
    // on the main queue 10 ms after the call and changes nothing.
    using Completion = std::function<void(const std::string& text)>;
    void loadRegion(Completion completion);
    void loadVersioning(Completion completion);
    void loadEncryption(Completion completion);
    void loadLogging(Completion completion);
    void loadBucketPolicy(Completion completion);
    void loadBucketCORS(Completion completion);
    void loadBucketLifecycle(Completion completion);
    void loadACL(Completion completion);
    void loadBucketReplication(Completion completion);
    void loadAcceleration(Completion completion);
};

using BucketPtr = std::shared_ptr<Bucket>;

// Placeholder: one bucket settings pane, named, without its view. Equal when
// the ids are equal.
struct BucketAction {
    BucketAction(std::string name, double height);
    std::string id;
    std::string name;
    double height = 30;
    bool dirty = false;
    bool operator==(const BucketAction& other) const { return id == other.id; }
};

// Placeholder: the S3 settings panes, made once; "Bucket Overview" first.
const std::vector<BucketAction>& S3Actions();

} // namespace orbisk::app
