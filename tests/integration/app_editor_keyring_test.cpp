// The connection editor's Save and Delete against a real Secret Service
// (gnome-keyring in the private session of tests/peers/keyring/run-in-session,
// which this program re-runs itself in): Save writes favorites.json (its
// exact text, mode 0600) and the secret under (server, user); a second
// process loads both back; Delete removes both.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/window/EditingDriveView.h"
#include "app/connections/KeyChain.h"
#include "app/connections/Store.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/headless_host.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace orbisk::ui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChildFile = "ORBISK_EDITOR_CHILD_FILE";
constexpr const char* kServer = "http://s3.keyring.test";
constexpr const char* kUser = "AKIDKEYRING";
constexpr const char* kSecret = "keyring-secret-1";

std::string& missing_peer() {
    static std::string reason;
    return reason;
}

const bool reexec_done = orbisk_test::enter_keyring_session({"secret-tool"}, &missing_peer());

// The secret as another program reads it from the Secret Service ("" none).
std::string lookedUp() {
    const auto out = orbisk_test::run_capturing({"secret-tool", "lookup", "service", kServer, "account", kUser});
    return out.exit_code == 0 ? out.out : "";
}

} // namespace

// Run by the test below as a second process: the saved connection and its
// secret load back.
TEST(EditorKeyring, ChildLoadsTheSavedConnection) {
    const char* file = std::getenv(kChildFile);
    if (file == nullptr) GTEST_SKIP() << "run by SaveLoadsBackInAnotherProcessAndDeleteRemovesBoth";
    Store store(file, orbisk::defaults::Defaults(fs::path(file).parent_path() / "child-defaults.json"));
    ASSERT_EQ(store.drives().size(), 1u);
    EXPECT_EQ(store.drives()[0]->username(), kUser);
    EXPECT_EQ(store.drives()[0]->password(), kSecret);
}

TEST(EditorKeyring, SaveLoadsBackInAnotherProcessAndDeleteRemovesBoth) {
    if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
    if (std::getenv(kChildFile) != nullptr) GTEST_SKIP() << "the child process";
    orbisk_test::TempDir home;
    orbisk_test::use_private_home(home.path());
    const std::string file = (home.path() / "favorites.json").string();
    auto store = std::make_shared<Store>(file, orbisk::defaults::Defaults(home.path() / "defaults.json"));
    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue main(clock);
    orbisk::dispatch::ScopedMainQueue scoped(main);
    auto host = std::make_shared<EditorHost>();
    host->removeDrive = [store](const std::string& id) {
        auto list = store->drives();
        std::erase_if(list, [&](const DrivePtr& d) { return d->id() == id; });
        store->setDrives(list);
        store->saveFavorites();
    };
    DrivePtr editing = std::make_shared<Drive>("", "Keyring S3", "s3", "", kServer, "", nlohmann::json::object());
    bool isNew = true;
    HeadlessHost view(main, [&] {
        Binding<DrivePtr> bound([&] { return editing; }, [&](DrivePtr d) { editing = std::move(d); });
        return Group({EditingDriveView(bound, isNew, host)}).environmentObject(store);
    });
    view.settle();
    ASSERT_TRUE(view.type(by_placeholder("Access Key ID"), kUser));
    ASSERT_TRUE(view.type(by_placeholder("Secret Key"), kSecret));
    ASSERT_TRUE(view.press(by_label("Save")));
    ASSERT_EQ(store->drives().size(), 1u);

    EXPECT_EQ(orbisk_test::read_file(file), "[" + store->drives()[0]->driveJSON.dump(2) + "]");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(orbisk_test::read_file(file).find(kSecret), std::string::npos);
    EXPECT_EQ(lookedUp(), kSecret);

    ::setenv(kChildFile, file.c_str(), 1);
    const auto child = orbisk_test::run_capturing(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=EditorKeyring.ChildLoadsTheSavedConnection"});
    ::unsetenv(kChildFile);
    EXPECT_EQ(child.exit_code, 0) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;

    // Delete: the connection and its secret go.
    editing = store->drives()[0];
    isNew = false;
    store->objectWillChange();
    view.settle();
    ASSERT_TRUE(view.press(by_label("Delete Connection")));
    ASSERT_TRUE(view.choose_alert_button("Delete"));
    EXPECT_EQ(orbisk_test::read_file(file), "[]");
    EXPECT_EQ(lookedUp(), "");
}
