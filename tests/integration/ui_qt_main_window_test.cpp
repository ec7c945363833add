// The main window on the Qt host offscreen: with a connection's buckets,
// with search results, and with the "Add Bucket" sheet. Each reads as the
// headless host's tree does for the same store, and its pictures (kept in
// <build>/gallery/main-window/<case>) are not blank.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QColor>

#include <cmath>

#include "app/ContentView.h"
#include "app/ImageResize.h"
#include "app/Store.h"
#include "integration/qt_offscreen.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

TEST(UiQtMainWindow, BucketsResultsAndAddBucketReadLikeTheHeadlessHostAndArePictures) {
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    ::setenv("HOME", dir.str().c_str(), 1);
    json records = json::array({{{"id", "d1"}, {"name", "Team Files"}, {"type", "s3"}, {"username", "u"}, {"host", "h"}}});
    auto store = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
    store->requests.getBuckets = [](const std::string&, KvMessages::TextCompletion) {};
    store->requests.searchBucket = [](const std::string&, const std::string&, const std::string&,
                                      KvMessages::ReturningCompletion) {};
    setBucketTransport([](const BucketCommand&, const std::string&, KvMessages::TextCompletion) {});
    auto drive = store->drives()[0];
    for (const char* name : {"photos", "backups", "website-assets"})
        drive->buckets.push_back(std::make_shared<Bucket>(name, Date(std::chrono::seconds(1'700'000'000)), "d1", drive));
    drive->buckets[0]->cleanBucket = drive->buckets[0]->copy();
    store->setSelectedBucket(drive->buckets[0]);
    auto actions = std::make_shared<FileManagerActions>();
    auto split = std::make_shared<SplitViewController>();
    auto root = [store, actions, split] {
        return ui::Group({ui::view(OrbiskContentView{})})
            .environmentObject(store)
            .environmentObject(actions)
            .environmentObject(split);
    };
    const std::string gallery = std::string(ORBISK_BINARY_DIR) + "/gallery/main-window/";

    const struct {
        std::string name;
        std::function<void()> before;
        bool addBucket;
    } cases[] = {
        {"buckets", [] {}, false},
        {"search-results",
         [store] {
             store->setSearchText("IMG");
             std::vector<SearchResult> hits;
             for (int i = 0; i < 40; ++i)
                 hits.emplace_back("2024/trip/IMG_" + std::to_string(1000 + i) + ".jpg", "", Date(std::chrono::seconds(1'700'000'000 + i * 3600)),
                                   static_cast<std::uint64_t>(250'000 * (i + 1)));
             store->appendSearchResults(std::move(hits));
             store->searchSelection = "2024/trip/IMG_1003.jpg";
         },
         false},
        {"add-bucket", [store] { store->setSearchText(""); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        orbisk_test::SideBySide hosts(root, "Orbisk");
        hosts.qt().window()->resize(1000, 600);
        if (c.addBucket) {
            ASSERT_TRUE(hosts.headless().press(ui::by_label("Add Bucket")));
            auto* button = hosts.qt().window()->findChild<QAbstractButton*>("add-bucket");
            ASSERT_NE(button, nullptr);
            button->click();
            for (int i = 0; i < 3; ++i) {
                dynamic_cast<orbisk::dispatch::ManualQueue&>(orbisk::dispatch::main_queue()).run_until_idle();
                QApplication::processEvents();
            }
            EXPECT_TRUE(hosts.headless().find(ui::by_placeholder("Bucket Name")));
        }
        QApplication::processEvents();
        EXPECT_EQ(hosts.qt().dump(), hosts.headless().dump());
        EXPECT_EQ(orbisk_test::snapshot_problem(hosts.qt(), gallery + c.name), "");
    }
    setBucketTransport(nullptr);
}

TEST(UiQtMainWindow, ImagesAreRedrawnWholeAtWholePixelSizesWithinBounds) {
    orbisk_test::offscreen_app();
    QImage source(4, 2, QImage::Format_ARGB32);
    source.fill(QColor(200, 10, 10, 128));
    const auto made = resized(source, 32.7, 16.2);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), QSize(32, 16));
    // Copied, not blended over the transparent start: the source's own alpha.
    EXPECT_EQ(qAlpha(made->pixel(31, 15)), 128);
    EXPECT_EQ(qRed(made->pixel(0, 0)), qRed(source.pixel(0, 0)));
    const std::pair<double, double> refused[] = {{0.5, 10}, {-3, 10}, {10, std::nan("")}, {10, INFINITY},
                                                 {16'385, 1}, {1, 1e12}};
    for (const auto& [w, h] : refused) EXPECT_FALSE(resized(source, w, h)) << w << " x " << h;
    EXPECT_TRUE(resized(source, kMaxResizedSide, 1));
}

} // namespace
