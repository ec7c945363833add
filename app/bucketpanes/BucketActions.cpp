// The settings pane tables.
#include "app/bucketpanes/BucketActions.h"

#include "app/bucketpanes/BucketAppPanes.h"
#include "app/bucketpanes/OverviewContentView.h"

namespace orbisk::app {

// Supplies the rows of bucket settings panes for each connection kind, pairing a title and row
// height with a ready-made view. Only the S3 table has entries; the other two are empty. Each
// function returns a reference to its own static vector, so the reference stays good while the
// program runs.
const std::vector<BucketAction>& S3Actions() {
    // Filling the list inside a lambda lets the finished table be const.
    static const std::vector<BucketAction> actions = [] {
        std::vector<BucketAction> list;
        list.emplace_back("Bucket Overview", 30.0, ui::view(OverviewContentView{}));
        list.emplace_back("Versioning", 30.0, ui::view(VersioningContentView{}));
        list.emplace_back("Encryption", 30.0, ui::view(EncryptionContentView{}));
        list.emplace_back("Storage Class", 30.0, ui::view(BucketStorageClassContentView{}));
        list.emplace_back("Permissions (ACL)", 30.0, ui::view(ACLContentView{}));
        list.emplace_back("Logging", 30.0, ui::view(LoggingContentView{}));
        list.emplace_back("Transfer Acceleration", 30.0, ui::view(AccelerationContentView{}));
        list.emplace_back("Bucket Policy", 30.0, ui::view(BucketPolicyContentView()));
        list.emplace_back("Replication", 30.0, ui::view(BucketReplicationContentView()));
        list.emplace_back("CORS", 30.0, ui::view(BucketCORSContentView()));
        list.emplace_back("Lifecycle", 30.0, ui::view(BucketLifecycleContentView()));
        return list;
    }();
    return actions;
}

const std::vector<BucketAction>& B2Actions() {
    // Being empty, this gives a loop over the panes nothing to show, with no special case for the
    // caller.
    static const std::vector<BucketAction> actions;
    return actions;
}

const std::vector<BucketAction>& GCloudActions() {
    static const std::vector<BucketAction> actions;
    return actions;
}

} // namespace orbisk::app
