// Each bucket settings pane on the Qt host offscreen, for a bucket whose
// settings have loaded: its snapshot is a picture, not a blank window, and
// its tree dump reads as the headless host's does for the same store.
#include <gtest/gtest.h>

#include <string>

#include "app/bucketpanes/BucketActions.h"
#include "app/bucketpanes/BucketAppPanes.h"
#include "app/bucketpanes/BucketPanes.h"
#include "app/connections/Store.h"
#include "integration/qt_offscreen.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

// The first test feeds one bucket a raw reply for each setting, then mounts the view of each S3
// action in both hosts over the same store, comparing the dumps and picturing the Qt side. It ends
// by checking that the shared bucket is still not dirty. The second test mounts the permissions
// pane alone, with an owner known by a long id, and checks how the Qt widgets lay out that text.
// In both, the replies are taken before the hosts are built, so the panes open on loaded settings.
TEST(UiQtBucketPanes, EachPaneSnapshotIsNotBlankAndReadsLikeTheHeadlessHost) {
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    json records = json::array({{{"id", "d1"}, {"name", "Drive"}, {"type", "s3"}, {"username", "u"}, {"host", "h"},
                                 {"bucketStorageClasses", {{"photos", "GLACIER"}}}}});
    auto store = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
    auto bucket = std::make_shared<Bucket>("photos", Date(std::chrono::seconds(1'700'000'000)), "d1", store->drives()[0]);
    // The clean copy is taken before the replies arrive, yet the bucket must not be dirty at the
    // end. Taking a reply must therefore not count as an edit.
    bucket->cleanBucket = bucket->copy();
    // Loaded settings, as the engine's answers leave them.
    bucket->takeReply(BucketLoad::region, R"({"x-amz-bucket-region":"eu-west-1"})");
    bucket->takeReply(BucketLoad::versioning, "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>");
    bucket->takeReply(BucketLoad::encryption,
                      "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>"
                      "aws:kms</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>");
    bucket->takeReply(BucketLoad::logging,
                      "<BucketLoggingStatus><LoggingEnabled><TargetBucket>logs</TargetBucket><TargetPrefix>app/"
                      "</TargetPrefix></LoggingEnabled></BucketLoggingStatus>");
    bucket->takeReply(BucketLoad::acceleration, "<AccelerateConfiguration><Status>Enabled</Status></AccelerateConfiguration>");
    bucket->takeReply(BucketLoad::policy, R"({"Version":"2012-10-17","Statement":[]})");
    bucket->takeReply(BucketLoad::cors, "<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>");
    // S3 answers with this error when a bucket has no replication rules, so the pane is shown for
    // a setting that is absent. The lifecycle reply below is the other form of nothing set: a
    // valid but empty configuration.
    bucket->takeReply(BucketLoad::replication, "<Error><Code>ReplicationConfigurationNotFoundError</Code></Error>");
    bucket->takeReply(BucketLoad::lifecycle, "<LifecycleConfiguration/>");
    // The grantee's id equals the owner's, so the single grant is the owner's own.
    bucket->takeReply(BucketLoad::acl,
                      "<AccessControlPolicy><Owner><ID>O</ID><DisplayName>webfile</DisplayName></Owner><AccessControlList>"
                      "<Grant><Grantee><ID>O</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>"
                      "</AccessControlList></AccessControlPolicy>");
    store->setSelectedBucket(bucket);

    const std::string out = dir.str() + "/shots";
    // The element must be bound by reference, since the folder number below is worked out from its
    // address. With a copy, that subtraction would be meaningless.
    for (const BucketAction& action : S3Actions()) {
        SCOPED_TRACE(action.name);
        const ui::Node pane = action.view;
        // The captured pane is const inside the lambda, so each call copies it before attaching
        // the store and the kept node stays as it was.
        orbisk_test::SideBySide hosts([store, pane] { return ui::Node(pane).environmentObject(store); }, action.name);
        EXPECT_EQ(hosts.qt().dump(), hosts.headless().dump());
        // Two empty dumps would compare equal, so the match above proves something only together
        // with this.
        EXPECT_FALSE(hosts.headless().dump().empty());

        // The folder is the action's index, so the third action goes to shots/2, and no character
        // of an action's name gets into the path.
        const std::string folder = out + "/" + std::to_string(&action - S3Actions().data());
        EXPECT_EQ(orbisk_test::snapshot_problem(hosts.qt(), folder), "");
    }
    EXPECT_FALSE(*bucket->dirty);  // showing the panes changed nothing
}

TEST(UiQtBucketPanes, TheGrantRowsTellACanonicalIdWholeWithoutScrollBars) {
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    json records = json::array({{{"id", "d1"}, {"name", "Drive"}, {"type", "s3"}, {"username", "u"}, {"host", "h"}}});
    auto store = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
    auto bucket = std::make_shared<Bucket>("photos", Date(std::chrono::seconds(1'700'000'000)), "d1", store->drives()[0]);
    // An owner without a display name: its grant row is named by its id.
    const std::string owner = "79a59df900b949e55d96a1e698fbacedfd6e09d98eacf8f8d5218e7cd47ef2be";
    bucket->takeReply(BucketLoad::acl,
                      "<AccessControlPolicy><Owner><ID>" + owner + "</ID></Owner><AccessControlList>"
                      "<Grant><Grantee><ID>" + owner + "</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>"
                      "</AccessControlList></AccessControlPolicy>");
    store->setSelectedBucket(bucket);
    const ui::Node pane = ui::view(ACLContentView{});
    orbisk_test::SideBySide hosts([store, pane] { return ui::Node(pane).environmentObject(store); }, "Permissions");
    EXPECT_EQ(hosts.qt().dump(), hosts.headless().dump());
    // The helper answers with text, and an empty string means it found nothing that scrolls.
    EXPECT_EQ(orbisk_test::scrolling(hosts.qt().window()), "");
    // The row's text is the 64-character id plus " (owner)", 72 characters in all, and it must be
    // shown without being cut. The suffix appears because the grantee's id matches the owner's.
    EXPECT_EQ(orbisk_test::shortened_text_problem(hosts.qt().window(), owner + " (owner)"), "");
}

} // namespace
