// The connection editor of each kind on the Qt host offscreen: its snapshot
// is a picture, not a blank window, its tree dump reads as the headless
// host's and lists the kind's rows, and the secret never shows (masked in
// the dump). The pictures stay in <build>/editor-snapshots/<kind>.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/window/EditingDriveView.h"
#include "app/connections/Store.h"
#include "integration/qt_offscreen.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

// For each kind, a secret goes into the keychain, a one-drive store is built from a record naming
// the same server and user, and the editor is mounted in both hosts on that drive. The dumps must
// agree, list the kind's labels and leave the secret out, and so must the text file saved with the
// picture. The keychain lasts through the whole test, while the store and its directory are made
// anew for each kind.
TEST(UiQtConnectionEditor, EachKindsEditorIsDrawnWithItsRowsAndTheSecretMasked) {
    orbisk_test::DefaultKeychain keychain;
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
        // The same value goes into the keychain entry and the record's host, so the password is
        // looked up under the server it was saved for, even when that is empty as for b2.
        const std::string server = c.type == "b2" ? "" : "server.example";
        // The kinds other than b2 share one server and user, so each secret has to replace the one
        // before. Putting the type in it, as in s3cr3t-sftp, lets the password check below catch a
        // leftover.
        keychain.keys.add(server, "user", secret);
        json records = json::array({{{"id", "d-" + c.type}, {"name", "My " + c.type}, {"type", c.type},
                                     {"username", "user"}, {"host", server}}});
        auto store = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
        ASSERT_EQ(store->drives().size(), 1u);
        // The drive must really hold the secret, or not finding it in the dump would prove
        // nothing. A failed assertion here ends the whole test, later kinds included.
        ASSERT_EQ(store->drives()[0]->password(), secret);
        auto host = std::make_shared<EditorHost>();
        DrivePtr editing = store->drives()[0];
        auto root = [store, host, editing] {
            // The setter drops what it is given, so the binding keeps naming the same drive in
            // both hosts.
            ui::Binding<DrivePtr> bound([editing] { return editing; }, [](DrivePtr) {});
            return ui::Group({EditingDriveView(bound, false, host)}).environmentObject(store);
        };
        orbisk_test::SideBySide hosts(root, "Connection");

        EXPECT_EQ(hosts.qt().dump(), hosts.headless().dump());
        std::string all;
        for (const auto& line : hosts.qt().dump()) all += line + "\n";
        // The quotes are part of the search, so a label has to match whole: "Bucket" is not found
        // inside a longer label.
        for (const auto& row : c.rows) EXPECT_NE(all.find("\"" + row + "\""), std::string::npos) << row << "\n" << all;
        EXPECT_EQ(all.find(secret), std::string::npos) << all;
        // Both signs, the field's kind and its stars, must be present for a kind with a secret.
        // For the others it is enough that one is missing.
        EXPECT_EQ(all.find("secure-field") != std::string::npos && all.find("*****") != std::string::npos, c.secure)
            << all;

        const std::string out = shots + "/" + c.type;
        // The folder outlives the run, so it is emptied first; otherwise an old 0.txt could be the
        // one read below.
        std::filesystem::remove_all(out);
        EXPECT_EQ(orbisk_test::snapshot_problem(hosts.qt(), out), "");
        EXPECT_EQ(orbisk_test::read_file(out + "/0.txt").find(secret), std::string::npos);
    }
}

} // namespace
