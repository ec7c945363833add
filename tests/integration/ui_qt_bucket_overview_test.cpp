// The bucket overview on the Qt host offscreen: its snapshot is a picture,
// not a blank window, and its tree dump reads as the headless host's does
// for the same store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <filesystem>
#include <fstream>

#include "app/OverviewContentView.h"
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
    static char name[] = "ui_qt_bucket_overview_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

TEST(UiQtBucketOverview, SnapshotIsNotBlankAndReadsLikeTheHeadlessHost) {
    app();
    orbisk::keychain::MemoryStore keys;
    orbisk::keychain::set_default_store(&keys);
    orbisk_test::TempDir dir;
    ::setenv("TZ", "UTC", 1);
    json records = json::array({{{"id", "d1"}, {"name", "Drive"}, {"type", "s3"}, {"username", "u"}, {"host", "h"}}});
    std::ofstream((dir.path() / "favorites.json").string()) << records.dump();
    auto store = std::make_shared<Store>((dir.path() / "favorites.json").string(),
                                         orbisk::defaults::Defaults(dir.path() / "defaults.json"));
    auto bucket = std::make_shared<Bucket>("photos", Date(std::chrono::seconds(1'700'000'000)), "d1", store->drives()[0]);
    bucket->region = "eu-west-1";
    bucket->versioningEnabled = VersioningType::enabled;
    bucket->encryptionEnabled = EncryptionType::s3;
    bucket->accelerationEnabled = AccelerationType::disabled;
    store->setSelectedBucket(bucket);
    auto root = [store] { return ui::view(OverviewContentView{}).environmentObject(store); };

    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue queue(clock);
    ui::HeadlessHost headless(queue, root);
    headless.settle();
    ui::QtHost qt(queue, root, "Overview");
    qt.raise();
    queue.run_until_idle();
    QApplication::processEvents();

    EXPECT_EQ(qt.dump(), headless.dump());
    const auto lines = headless.dump();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find("arn:aws:s3:::photos"), std::string::npos) << all;
    EXPECT_NE(all.find("Europe (Ireland) - eu-west-1"), std::string::npos) << all;

    const std::string out = dir.str() + "/shots";
    std::filesystem::create_directories(out);
    std::string error;
    ASSERT_TRUE(qt.snapshot(out, &error)) << error;
    QImage image(QString::fromStdString(out + "/0.png"));
    ASSERT_FALSE(image.isNull());
    const QRgb first = image.pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < image.height() && !varied; y += 2)
        for (int x = 0; x < image.width() && !varied; x += 2) varied = image.pixel(x, y) != first;
    EXPECT_TRUE(varied) << "a blank snapshot";
    orbisk::keychain::set_default_store(nullptr);
}

} // namespace
