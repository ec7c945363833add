// The main window on the Qt host offscreen: with a connection's buckets,
// with search results, and with the "Add Bucket" sheet. Each reads as the
// headless host's tree does for the same store, and its pictures (kept in
// <build>/gallery/main-window/<case>) are not blank.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QHeaderView>
#include <QTableView>
#include <QTest>

#include <chrono>
#include <cmath>
#include <thread>

#include "app/window/ContentView.h"
#include "app/shell/ImageResize.h"
#include "app/window/SearchHitsQt.h"
#include "app/connections/Store.h"
#include "integration/qt_offscreen.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

// The store of one S3 connection, "Team Files", in the home `dir`, whose
// engine requests go nowhere; the Qt results list registered.
std::shared_ptr<Store> teamStore(const orbisk_test::TempDir& dir) {
    ::setenv("HOME", dir.str().c_str(), 1);
    registerSearchHitsList();
    json records = json::array({{{"id", "d1"}, {"name", "Team Files"}, {"type", "s3"}, {"username", "u"}, {"host", "h"}}});
    auto store = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
    // The stubs drop their completions uncalled, so the buckets and hits on show are those the
    // tests put in by hand, and no late answer can change them between the two dumps.
    store->requests.getBuckets = [](const std::string&, KvMessages::TextCompletion) {};
    store->requests.searchBucket = [](const std::string&, const std::string&, const std::string&,
                                      KvMessages::ReturningCompletion) {};
    return store;
}

// The cases share one store and run in order: the second sets a search text and adds hits, and the
// third clears the text again before opening its sheet. Hosts are built anew for each case, so a
// sheet or layout does not carry over, but the store's state does.
TEST(UiQtMainWindow, BucketsResultsAndAddBucketReadLikeTheHeadlessHostAndArePictures) {
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    auto store = teamStore(dir);
    // The transport is set through a free function and not on the store, so it would outlast this
    // test; the last line takes it away again.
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
        // Runs before the hosts are built, so both draw the prepared state from the start.
        std::function<void()> before;
        bool addBucket;
    } cases[] = {
        {"buckets", [] {}, false},
        {"search-results",
         [store] {
             store->setSearchText("IMG");
             std::vector<SearchResult> hits;
             // Each hit is an hour later and 250,000 bytes larger than the one before. The hit
             // selected below, IMG_1003, is i = 3, with 1,000,000 bytes.
             for (int i = 0; i < 40; ++i)
                 hits.emplace_back("2024/trip/IMG_" + std::to_string(1000 + i) + ".jpg", "", Date(std::chrono::seconds(1'700'000'000 + i * 3600)),
                                   static_cast<std::uint64_t>(250'000 * (i + 1)));
             store->appendSearchResults(std::move(hits));
             // The selection is the hit's whole path, not its file name, so it must match the text
             // built in the loop.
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
            // The sheet has to be opened in each host separately: by label in the headless one, by
            // object name in the Qt one. Opening it in one alone would make the dumps differ.
            ASSERT_TRUE(hosts.headless().press(ui::by_label("Add Bucket")));
            auto* button = hosts.qt().window()->findChild<QAbstractButton*>("add-bucket");
            ASSERT_NE(button, nullptr);
            button->click();
            // A click can queue work on the main queue, and that work can in turn post Qt events,
            // so the two are drained in turn for a few rounds. The cast is to a reference and
            // throws if the main queue is not the manual one.
            for (int i = 0; i < 3; ++i) {
                dynamic_cast<orbisk::dispatch::ManualQueue&>(orbisk::dispatch::main_queue()).run_until_idle();
                QApplication::processEvents();
            }
            // This shows that the sheet is open in the headless tree; the dump comparison below
            // then carries it over to the Qt one.
            EXPECT_TRUE(hosts.headless().find(ui::by_placeholder("Bucket Name")));
        }
        QApplication::processEvents();
        EXPECT_EQ(hosts.qt().dump(), hosts.headless().dump());
        EXPECT_EQ(orbisk_test::snapshot_problem(hosts.qt(), gallery + c.name), "");
    }
    setBucketTransport(nullptr);
}

// A search of 100,000 hits in a narrow pane: the list is a table of rows of
// one height in three columns that fit the pane (no sideways scrolling, the
// size and date whole), a click on a row chooses its hit, and "Sort by Size"
// lands from off the main thread with the largest hit first.
TEST(UiQtMainWindow, ManyHitsShowInColumnsThatFitAndSortBySize) {
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    auto store = teamStore(dir);
    auto drive = store->drives()[0];
    drive->buckets.push_back(std::make_shared<Bucket>("photos", Date{}, "d1", drive));
    store->setSelectedBucket(drive->buckets[0]);
    store->setSearchText("IMG");
    constexpr int kHits = 100'000;
    // Ten batches of 10,000 make up the total. The total must stay a multiple of the batch, since
    // the inner loop runs a full batch each time.
    for (int from = 0; from < kHits; from += 10'000) {
        std::vector<SearchResult> hits;
        // 7919 shares no factor with 100,000, so the remainders are a shuffle of 0 to 99,999:
        // sizes do not repeat and do not follow the order of adding. The greatest product, 99,999
        // * 7919 = 791,892,081, still fits a 32-bit int.
        for (int i = from; i < from + 10'000; ++i)
            hits.emplace_back("trips/2024/a-rather-long-folder-name/IMG_" + std::to_string(i) + ".jpg", "",
                              Date(std::chrono::seconds(1'700'000'000 + i)), static_cast<std::uint64_t>((i * 7919) % 100'000) * 1'000);
        store->appendSearchResults(std::move(hits));
    }
    // The largest hit (the first of those of that size).
    int largest = 0;
    // The strict comparison keeps the earliest index on a tie. The winner is 82,321: times 7919 it
    // gives 651,899,999, remainder 99,999, so IMG_82321.jpg must lead with 99,999,000 bytes.
    for (int i = 0; i < kHits; ++i)
        if ((i * 7919) % 100'000 > (largest * 7919) % 100'000) largest = i;
    const QString largestName = QString::fromStdString("IMG_" + std::to_string(largest) + ".jpg");
    auto actions = std::make_shared<FileManagerActions>();
    for (const char* order : {"Name", "Sort by Size"}) {
        SCOPED_TRACE(order);
        auto root = [store, actions, order] {
            return ui::Group({ui::view(SearchResultsView{order})}).environmentObject(store).environmentObject(actions);
        };
        orbisk_test::SideBySide hosts(root, "Orbisk");
        hosts.qt().window()->resize(380, 500);
        QApplication::processEvents();
        auto* table = hosts.qt().window()->findChild<QTableView*>();
        ASSERT_NE(table, nullptr);
        // Runs what other threads have handed to the main queue, then lets Qt act on it. Without
        // this the sorted rows would not reach the table while the test waits.
        auto pump = [] {
            dynamic_cast<orbisk::dispatch::ManualQueue&>(orbisk::dispatch::main_queue()).run_until_idle();
            QApplication::processEvents();
        };
        const bool bySize = std::string(order) != "Name";
        // Waits up to 1,000 rounds of 10 ms, at least ten seconds, for the sorted rows. Running
        // out of time does not fail here but at the first-row check below. For "Name" the loop
        // does not run at all.
        for (int i = 0; bySize && i < 1'000 && table->model()->index(0, 0).data().toString() != largestName; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pump();
        }
        // These two stop the test on a mismatch, because the cells read below need the rows and
        // all three columns to exist.
        ASSERT_EQ(table->model()->rowCount(), kHits);
        ASSERT_EQ(table->model()->columnCount(), 3);
        // IMG_0.jpg is first both by adding and by name, as no other number here starts with 0.
        EXPECT_EQ(table->model()->index(0, 0).data().toString(), bySize ? largestName : QString("IMG_0.jpg"));
        EXPECT_EQ(table->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed) << "rows of one height";
        // The columns fit the pane, and the size and date of a row fit theirs.
        const QHeaderView* header = table->horizontalHeader();
        // One pixel of slack is allowed between the columns' total and the pane's width.
        EXPECT_LE(header->length(), table->viewport()->width() + 1);
        const QFontMetrics metrics(table->font());
        // Called again after each resize, as it reads the header's sizes afresh. The name column
        // is held only to the width of a short sample name, so a longer name may still be cut,
        // while the size and date must fit in full unless their column is hidden.
        auto fits = [&] {
            EXPECT_LE(header->length(), table->viewport()->width() + 1);
            EXPECT_GE(header->sectionSize(0), metrics.horizontalAdvance("IMG_0000.jpg")) << "the name keeps its room";
            for (int column : {1, 2}) {
                if (table->isColumnHidden(column)) continue;
                const QString text = table->model()->index(0, column).data().toString();
                EXPECT_LE(metrics.horizontalAdvance(text), header->sectionSize(column)) << text.toStdString();
            }
        };
        fits();
        // Narrower: the date leaves its column for the tool tip, the rest still fits.
        hosts.qt().window()->resize(260, 500);
        QApplication::processEvents();
        EXPECT_TRUE(table->isColumnHidden(2));
        fits();
        // The name cell holds the file name alone, so the tool tip is where the folder can be
        // read.
        const QString tip = table->model()->index(0, 0).data(Qt::ToolTipRole).toString();
        EXPECT_TRUE(tip.startsWith("trips/")) << tip.toStdString();
        // Hiding a column changes the view and not the model, so the date's text can still be
        // asked for here.
        EXPECT_TRUE(tip.contains(table->model()->index(0, 2).data().toString())) << "the date is in the tool tip";
        hosts.qt().window()->resize(600, 500);
        QApplication::processEvents();
        // The hiding must undo itself once there is room again.
        EXPECT_FALSE(table->isColumnHidden(2));
        fits();
        // A click chooses the row's hit.
        const QModelIndex third = table->model()->index(2, 0);
        // The row's rectangle is in the viewport's coordinates, so the click goes there; sent to
        // the table itself it would be off by the header's height.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(third).center());
        pump();
        // The store keeps the whole path while the cell shows the file name, so the folder is put
        // back in front before comparing.
        EXPECT_EQ(store->searchSelection, "trips/2024/a-rather-long-folder-name/" + third.data().toString().toStdString());
        EXPECT_EQ(orbisk_test::snapshot_problem(hosts.qt(), std::string(ORBISK_BINARY_DIR) + "/gallery/main-window/many-hits-" +
                                                                 (bySize ? "size" : "name")),
                  "");
    }
}

TEST(UiQtMainWindow, ImagesAreRedrawnWholeAtWholePixelSizesWithinBounds) {
    // The application object comes first, before images are drawn.
    orbisk_test::offscreen_app();
    QImage source(4, 2, QImage::Format_ARGB32);
    source.fill(QColor(200, 10, 10, 128));
    // The fractions are cut off, not rounded: 32.7 by 16.2 gives 32 by 16, where rounding would
    // give 33.
    const auto made = resized(source, 32.7, 16.2);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), QSize(32, 16));
    // Copied, not blended over the transparent start: the source's own alpha.
    EXPECT_EQ(qAlpha(made->pixel(31, 15)), 128);
    EXPECT_EQ(qRed(made->pixel(0, 0)), qRed(source.pixel(0, 0)));
    // In turn: no whole pixel left, a negative side, not a number, infinite, and too large in
    // either direction. Since 1e12 does not fit an int, the bounds have to be judged on the
    // double, before it is converted.
    const std::pair<double, double> refused[] = {{0.5, 10}, {-3, 10}, {10, std::nan("")}, {10, INFINITY},
                                                 {16'385, 1}, {1, 1e12}};
    for (const auto& [w, h] : refused) EXPECT_FALSE(resized(source, w, h)) << w << " x " << h;
    // The limit itself is still accepted, and as 16,385 is refused above, it must lie below that.
    EXPECT_TRUE(resized(source, kMaxResizedSide, 1));
}

} // namespace
