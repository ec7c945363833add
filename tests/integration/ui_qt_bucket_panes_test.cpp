// Each bucket settings pane on the Qt host offscreen, for a bucket whose
// settings have loaded: its snapshot is a picture, not a blank window, and
// its tree dump reads as the headless host's does for the same store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <filesystem>
#include <fstream>

#include "app/BucketAppPanes.h"
#include "app/Store.h"
#include "platform/keychain/keychain.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/qt/qt_host.h"
#include "support/test_support.h"

using namespace orbisk::app;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "ui_qt_bucket_panes_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

bool varied(const QImage& image) {
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            if (image.pixel(x, y) != first) return true;
    return false;
}

TEST(UiQtBucketPanes, EachPaneSnapshotIsNotBlankAndReadsLikeTheHeadlessHost) {
    app();
    orbisk::keychain::MemoryStore keys;
    orbisk::keychain::set_default_store(&keys);
    orbisk_test::TempDir dir;
    json records = json::array({{{"id", "d1"}, {"name", "Drive"}, {"type", "s3"}, {"username", "u"}, {"host", "h"},
                                 {"bucketStorageClasses", {{"photos", "GLACIER"}}}}});
    std::ofstream((dir.path() / "favorites.json").string()) << records.dump();
    auto store = std::make_shared<Store>((dir.path() / "favorites.json").string(),
                                         orbisk::defaults::Defaults(dir.path() / "defaults.json"));
    auto bucket = std::make_shared<Bucket>("photos", Date(std::chrono::seconds(1'700'000'000)), "d1", store->drives()[0]);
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
    bucket->takeReply(BucketLoad::replication, "<Error><Code>ReplicationConfigurationNotFoundError</Code></Error>");
    bucket->takeReply(BucketLoad::lifecycle, "<LifecycleConfiguration/>");
    bucket->takeReply(BucketLoad::acl,
                      "<AccessControlPolicy><Owner><ID>O</ID><DisplayName>webfile</DisplayName></Owner><AccessControlList>"
                      "<Grant><Grantee><ID>O</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>"
                      "</AccessControlList></AccessControlPolicy>");
    store->setSelectedBucket(bucket);

    const std::string out = dir.str() + "/shots";
    for (const BucketAction& action : S3Actions()) {
        SCOPED_TRACE(action.name);
        const ui::Node pane = action.view;
        auto root = [store, pane] { return ui::Node(pane).environmentObject(store); };
        orbisk::VirtualClock clock;
        orbisk::dispatch::ManualQueue queue(clock);
        orbisk::dispatch::ScopedMainQueue scoped(queue);
        ui::HeadlessHost headless(queue, root);
        headless.settle();
        ui::QtHost qt(queue, root, action.name);
        qt.raise();
        queue.run_until_idle();
        QApplication::processEvents();
        EXPECT_EQ(qt.dump(), headless.dump());
        EXPECT_FALSE(headless.dump().empty());

        const std::string folder = out + "/" + std::to_string(&action - S3Actions().data());
        std::filesystem::create_directories(folder);
        std::string error;
        ASSERT_TRUE(qt.snapshot(folder, &error)) << error;
        QImage image(QString::fromStdString(folder + "/0.png"));
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(varied(image)) << "a blank snapshot";
    }
    EXPECT_FALSE(*bucket->dirty);  // showing the panes changed nothing
    orbisk::keychain::set_default_store(nullptr);
}

} // namespace
