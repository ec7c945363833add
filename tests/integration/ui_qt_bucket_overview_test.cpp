// The bucket overview on the Qt host offscreen: its snapshot is a picture,
// not a blank window, and its tree dump reads as the headless host's does
// for the same store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/bucketpanes/OverviewContentView.h"
#include "app/connections/Store.h"
#include "integration/qt_offscreen.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

// One root closure mounts the overview in both hosts over the same store, whose selected bucket is
// filled in by hand with no engine reply taking part. The two dumps are compared line for line,
// two texts are then looked up in the headless one, and the Qt window is pictured last.
TEST(UiQtBucketOverview, SnapshotIsNotBlankAndReadsLikeTheHeadlessHost) {
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    ::setenv("TZ", "UTC", 1);
    json records = json::array({{{"id", "d1"}, {"name", "Drive"}, {"type", "s3"}, {"username", "u"}, {"host", "h"}}});
    auto store = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
    auto bucket = std::make_shared<Bucket>("photos", Date(std::chrono::seconds(1'700'000'000)), "d1", store->drives()[0]);
    bucket->region = "eu-west-1";
    bucket->versioningEnabled = VersioningType::enabled;
    bucket->encryptionEnabled = EncryptionType::s3;
    bucket->accelerationEnabled = AccelerationType::disabled;
    store->setSelectedBucket(bucket);
    orbisk_test::SideBySide hosts([store] { return ui::view(OverviewContentView{}).environmentObject(store); },
                                  "Overview");

    EXPECT_EQ(hosts.qt().dump(), hosts.headless().dump());
    const auto lines = hosts.headless().dump();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    // Neither text is set above as it stands: the ARN is built from the bucket's name, and the
    // region shows its place name in front of eu-west-1. Equal dumps would also pass if both hosts
    // left them out.
    EXPECT_NE(all.find("arn:aws:s3:::photos"), std::string::npos) << all;
    EXPECT_NE(all.find("Europe (Ireland) - eu-west-1"), std::string::npos) << all;

    // An empty answer is the pass, so a failure prints the problem's own text.
    EXPECT_EQ(orbisk_test::snapshot_problem(hosts.qt(), dir.str() + "/shots"), "");
}

} // namespace
