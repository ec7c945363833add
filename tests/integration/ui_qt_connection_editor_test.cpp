// The connection editor of each kind on the Qt host offscreen: its snapshot
// is a picture, not a blank window, its tree dump reads as the headless
// host's and lists the kind's rows, and the secret never shows (masked in
// the dump). The pictures stay in <build>/editor-snapshots/<kind>.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <filesystem>
#include <fstream>

#include "app/EditingDriveView.h"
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
    static char name[] = "ui_qt_connection_editor_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

bool notBlank(const std::string& png) {
    QImage image(QString::fromStdString(png));
    if (image.isNull()) return false;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            if (image.pixel(x, y) != first) return true;
    return false;
}

TEST(UiQtConnectionEditor, EachKindsEditorIsDrawnWithItsRowsAndTheSecretMasked) {
    app();
    orbisk::keychain::MemoryStore keys;
    orbisk::keychain::set_default_store(&keys);
    struct Case {
        std::string type;
        std::vector<std::string> rows;  // labels the dump must list
        bool secure;                    // a masked secret field is shown
    };
    const std::vector<Case> cases{
        {"onedrive", {"Nickname", "Account"}, false},
        {"onedrivebusiness", {"Nickname", "Account"}, false},
        {"sharepoint", {"Nickname", "Account", "Site List", "Loading sites..."}, false},
        {"gdrive", {"Nickname", "Account"}, false},
        {"gcloud", {"Nickname"}, false},
        {"box", {"Nickname", "Account"}, false},
        {"s3", {"Endpoint", "Access Key ID", "Secret Key", "Custom Region", "Bucket"}, true},
        {"b2", {"keyID", "applicationKey", "Bucket"}, true},
        {"dropbox", {"Nickname", "Account"}, false},
        {"sftp", {"Address", "User Name", "Authentication", "Password", "Port", "Remote Path"}, true},
        {"webdav", {"Address", "User Name", "Password"}, true},
        {"nextcloud", {"Address", "User Name", "Password"}, true},
    };
    const std::string shots = std::string(ORBISK_BINARY_DIR) + "/editor-snapshots";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        orbisk_test::TempDir dir;
        const std::string secret = "s3cr3t-" + c.type;
        const std::string server = c.type == "b2" ? "" : "server.example";
        keys.add(server, "user", secret);
        json records = json::array({{{"id", "d-" + c.type}, {"name", "My " + c.type}, {"type", c.type},
                                     {"username", "user"}, {"host", server}}});
        std::ofstream((dir.path() / "favorites.json").string()) << records.dump();
        auto store = std::make_shared<Store>((dir.path() / "favorites.json").string(),
                                             orbisk::defaults::Defaults(dir.path() / "defaults.json"));
        ASSERT_EQ(store->drives().size(), 1u);
        ASSERT_EQ(store->drives()[0]->password(), secret);
        auto host = std::make_shared<EditorHost>();
        DrivePtr editing = store->drives()[0];
        auto root = [store, host, editing] {
            ui::Binding<DrivePtr> bound([editing] { return editing; }, [](DrivePtr) {});
            return ui::Group({EditingDriveView(bound, false, host)}).environmentObject(store);
        };
        orbisk::VirtualClock clock;
        orbisk::dispatch::ManualQueue queue(clock);
        orbisk::dispatch::ScopedMainQueue main(queue);
        ui::HeadlessHost headless(queue, root);
        headless.settle();
        ui::QtHost qt(queue, root, "Connection");
        qt.raise();
        queue.run_until_idle();
        QApplication::processEvents();

        EXPECT_EQ(qt.dump(), headless.dump());
        std::string all;
        for (const auto& line : qt.dump()) all += line + "\n";
        for (const auto& row : c.rows) EXPECT_NE(all.find("\"" + row + "\""), std::string::npos) << row << "\n" << all;
        EXPECT_EQ(all.find(secret), std::string::npos) << all;
        EXPECT_EQ(all.find("secure-field") != std::string::npos && all.find("*****") != std::string::npos, c.secure)
            << all;

        const std::string out = shots + "/" + c.type;
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        std::string error;
        ASSERT_TRUE(qt.snapshot(out, &error)) << error;
        EXPECT_TRUE(notBlank(out + "/0.png")) << "a blank snapshot";
        EXPECT_EQ(orbisk_test::read_file(out + "/0.txt").find(secret), std::string::npos);
    }
    orbisk::keychain::set_default_store(nullptr);
}

} // namespace
