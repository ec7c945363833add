// The sync-mode window on the Qt host offscreen: with connections, without
// (the account picker), and with the key-passphrase sheet over it. Each
// snapshot is a picture, not a blank window, and each tree dump reads as the
// headless host's does for the same store. The pictures stay in
// build/ui-snapshots/sync-window/<case> to look at.
#include <gtest/gtest.h>

#include <string>

#include "app/connections/Store.h"
#include "app/window/TarnwellContentView.h"
#include "integration/qt_offscreen.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

TEST(UiQtSyncWindow, SnapshotsArePicturesAndReadLikeTheHeadlessHost) {
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    struct Case {
        std::string name;
        json records;
        std::string prompt;  // "": no sheet
    };
    const json two = json::array({{{"id", "d1"}, {"name", "Photos"}, {"type", "s3"}, {"username", "u"}, {"host", "h"}},
                                  {{"id", "d2"}, {"name", "Server"}, {"type", "sftp"}, {"username", "u"}, {"host", "h"}}});
    const std::vector<Case> cases{
        {"connections", two, ""},
        {"add-account", json::array(), ""},
        {"passphrase", two, "d2:key_passphrase:/home/u/.ssh/id_ed25519"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = orbisk_test::store_of(dir.path() / c.name / "favorites.json", c.records, dir.path() / c.name / "defaults.json");
        store->trace = [](const std::string&) {};
        for (const auto& d : store->drives()) d->statusMessage = "Connected";
        store->promptMessage = c.prompt;
        store->showPrompt = !c.prompt.empty();
        auto entry = std::make_shared<std::string>("secret");
        SyncWindowActions actions;
        actions.prompt.entry = ui::Binding<std::string>([entry] { return *entry; }, [entry](std::string v) { *entry = v; });
        orbisk_test::SideBySide hosts(
            [store, actions] { return ui::Group({ui::view(TarnwellContentView{actions})}).environmentObject(store); },
            "Orbisk");
        EXPECT_EQ(hosts.qt().dump(), hosts.headless().dump());
        EXPECT_FALSE(hosts.headless().dump().empty());
        for (const auto& line : hosts.qt().dump()) EXPECT_EQ(line.find("secret\""), std::string::npos) << line;
        const std::string folder = std::string(ORBISK_BINARY_DIR) + "/ui-snapshots/sync-window/" + c.name;
        std::filesystem::remove_all(folder);
        EXPECT_EQ(orbisk_test::snapshot_problem(hosts.qt(), folder), "");
        EXPECT_EQ(std::filesystem::exists(folder + "/1.png"), !c.prompt.empty()) << "the sheet has a picture of its own";
    }
}

} // namespace
