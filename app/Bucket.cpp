// The placeholder bucket model, the search hit and the settings pane table.
#include "app/Bucket.h"

#include "app/Drive.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

// Shared body of the setting loads. An empty completion is dropped before anything is queued,
// because calling an empty std::function on the main queue later would throw
// std::bad_function_call.
void completeLater(Bucket::Completion completion) {
    if (!completion) return;
    // The completion is moved into the queued lambda, which then owns it, so the caller's own copy
    // may be gone by the time it runs.
    dispatch::main_queue().after(std::chrono::milliseconds(10), [completion = std::move(completion)] { completion(""); });
}

} // namespace

// The id is new for each result while equality compares paths, so two hits for one path are equal
// yet carry different ids.
SearchResult::SearchResult(std::string path_, std::string identifier_, Date mtime_, std::uint64_t size_)
    : id(createUniqueID()), path(std::move(path_)), identifier(std::move(identifier_)), mtime(mtime_), size(size_) {}

// The drive is held weakly because Drive keeps its buckets by shared_ptr; a strong pointer back
// would form a cycle that frees neither.
Bucket::Bucket(std::string name_, Date ctime, std::string domain, std::weak_ptr<Drive> drive_)
    : name(std::move(name_)), creationDate(ctime), bucketDomain(std::move(domain)), drive(std::move(drive_)) {}

std::shared_ptr<Bucket> Bucket::copy() const {
    // Goes through the constructor, so the copy gets its own ObservableObject base. A field the
    // constructor does not take must be assigned below, or the snapshot keeps its default.
    // cleanBucket stays null in the copy, so snapshots do not chain.
    auto c = std::make_shared<Bucket>(name, creationDate, bucketDomain, drive);
    c->versioningEnabled = versioningEnabled;
    c->region = region;
    return c;
}

void Bucket::loadRegion(Completion c) { completeLater(std::move(c)); }
void Bucket::loadVersioning(Completion c) { completeLater(std::move(c)); }
void Bucket::loadEncryption(Completion c) { completeLater(std::move(c)); }
void Bucket::loadLogging(Completion c) { completeLater(std::move(c)); }
void Bucket::loadBucketPolicy(Completion c) { completeLater(std::move(c)); }
void Bucket::loadBucketCORS(Completion c) { completeLater(std::move(c)); }
void Bucket::loadBucketLifecycle(Completion c) { completeLater(std::move(c)); }
void Bucket::loadACL(Completion c) { completeLater(std::move(c)); }
void Bucket::loadBucketReplication(Completion c) { completeLater(std::move(c)); }
void Bucket::loadAcceleration(Completion c) { completeLater(std::move(c)); }

BucketAction::BucketAction(std::string name_, double height_)
    : id(createUniqueID()), name(std::move(name_)), height(height_) {}

const std::vector<BucketAction>& S3Actions() {
    // Built on the first call and kept until the program ends. Equality goes by id and each
    // construction makes a new id, so rebuilding the list would make its panes unequal to ones
    // held earlier.
    static const std::vector<BucketAction> actions = [] {
        std::vector<BucketAction> list;
        for (const char* name : {"Bucket Overview", "Versioning", "Encryption", "Storage Class", "Permissions (ACL)",
                                 "Logging", "Transfer Acceleration", "Bucket Policy", "Replication", "CORS",
                                 "Lifecycle"})
            list.emplace_back(name, 30.0);
        return list;
    }();
    return actions;
}

} // namespace orbisk::app
