// The items of a file-manager action, looked up through a real mount: a
// registered domain in a private home, our host mounted at its folder over a
// fake extension (files, a folder, a bucket, a Glacier object), and the
// paths a file manager could hand over, from inside the drive and outside.
// Then the program's windows for such items, on the Qt host offscreen, with
// the engine's commands recorded.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <thread>

#include <fstream>

#include <QApplication>
#include <QClipboard>

#include "app/buckets/Bucket.h"
#include "fileprovider-ui/ActionItems.h"
#include "fileprovider-ui/FileProviderUI.h"
#include "platform/ui/qt/qt_host.h"
#include "fileprovider_fake.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/host.h"
#include "platform/msgport/msgport.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using orbisk::app::ModalMode;
using orbisk::fpui::lookUpItem;
using orbisk_test::FakeExtension;
using namespace std::chrono_literals;

// POSIX leaves this declaration to the program. It is handed to `posix_spawn`, so the variables
// set with `setenv` below reach the started programs.
extern char** environ;

namespace {

// The lookups are expected to take "drive42" out of this identifier as the drive's id.
const std::string kDomain = "com.tarnwell.Work.drive42.ro";

// Registers a domain and mounts a fake drive at the folder that belongs to it, so that
// `lookUpItem` meets the same surroundings as in real use: a registration file, a live mount and
// its attributes. The window tests further down build on it.
class ActionItemsTest : public ::testing::Test {
protected:
    orbisk_test::TempDir dir;
    std::shared_ptr<FakeExtension> fake;
    std::unique_ptr<fp::Host> host;
    fs::path drive;

    void SetUp() override {
        if (!fs::exists("/dev/fuse") || orbisk_test::which("fusermount3").empty())
            GTEST_SKIP() << "FUSE is not available here";
        // Has to come before `supportFolder()` and `driveFolder()` are asked for, so that the
        // registration and the mount point belong to the private home.
        orbisk_test::use_private_home(dir.path());
        fs::create_directories(fp::supportFolder());
        // Registers the domain under the display name that also gives the drive folder below. The
        // temporary stream closes the file at the end of the statement, before anything looks for
        // it.
        std::ofstream(fp::supportFolder() / "FileProviderDomains.json")
            << nlohmann::json{{"domains", {{{"identifier", kDomain}, {"displayName", "Work"}}}}}.dump();
        drive = fp::driveFolder("Work");
        fs::create_directories(drive);
        fake = std::make_shared<FakeExtension>(dir.path() / "tmp");
        const auto bucket = fake->add(fp::kRootContainerItemIdentifier, "photos", true);
        fake->add(bucket, "a b.jpg", false, "jpeg");
        fake->add(bucket, "c.jpg", false, "jpeg");
        const auto folder = fake->add(bucket, "2021", true);
        fake->add(folder, "d.jpg", false, "jpeg");
        const auto cold = fake->add(bucket, "old.tar", false, "tar");
        {
            // The marks that tell a bucket, a folder and an archived object apart are set before
            // the mount exists, so no lookup can see the items without them.
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->nodes[bucket].userInfo["isBucket"] = 1LL;
            fake->nodes[folder].userInfo["isFolder"] = 1LL;
            fake->nodes[cold].userInfo["storageClass"] = std::string("GLACIER");
        }
        fp::HostOptions o;
        o.mountPoint = drive;
        o.stagingFolder = dir.path() / "stage";
        o.fetchFolder = dir.path() / "tmp";
        o.cacheSeconds = 0;
        // The mount's name and its domain identifier both come from `kDomain`, which ties this
        // mount to the registration written above.
        o.fsName = "orbisk-" + fp::safeFolderName(kDomain);
        o.domainIdentifier = kDomain;
        host = std::make_unique<fp::Host>(fake, o);
        if (auto err = host->mount()) GTEST_SKIP() << "cannot mount: " << err->message;
    }
    void TearDown() override {
        // `host` is null when SetUp skipped early or when a test has already taken the mount down.
        if (host) host->unmount();
    }
};

TEST_F(ActionItemsTest, OnlyFilesOfOurMountAreItems) {
    // Files outside the drive, one carrying our attributes as if it were an
    // item (an unpacked archive, a tmpfs), and a link out of the drive.
    const fs::path outside = dir.path() / "outside.jpg";
    std::ofstream(outside) << "x";
    ::setxattr(outside.c_str(), "user.orbisk.domain", kDomain.data(), kDomain.size(), 0);
    // Links in both directions: the first leads out of the drive and the second into it. What
    // counts is where a link ends, so the cases below refuse the first and accept the second.
    fs::create_symlink(outside, dir.path() / "link.jpg");
    fs::create_symlink(drive / "photos/c.jpg", dir.path() / "into-drive.jpg");
    // The process id keeps test runs that happen at the same time from using the same file.
    fs::path shm = "/dev/shm/orbisk-forged-" + std::to_string(::getpid());
    std::ofstream(shm) << "x";
    ::setxattr(shm.c_str(), "user.orbisk.domain", kDomain.data(), kDomain.size(), 0);

    // One path as a file manager could pass it. `cwd` is the folder a relative path starts from;
    // an absolute path goes with "/".
    struct Case {
        std::string path;
        fs::path cwd;
        ModalMode mode;
        std::string identifier;  // "" refused
        std::string refusal;     // a part of the refusal
    };
    // An accepted path comes out as the item's path within the drive, with dots resolved:
    // "photos/2021/../2021/d.jpg" from the drive's folder becomes "/photos/2021/d.jpg". The action
    // matters too, as the folder 2021 is refused for encryption but accepted for the advanced
    // window. The drive's own folder is no item.
    const Case cases[] = {
        {(drive / "photos/a b.jpg").string(), "/", ModalMode::objectURL, "/photos/a b.jpg", ""},
        {"c.jpg", drive / "photos", ModalMode::objectACL, "/photos/c.jpg", ""},
        {"photos/2021/../2021/d.jpg", drive, ModalMode::objectStorageClass, "/photos/2021/d.jpg", ""},
        {"photos/old.tar", drive, ModalMode::objectGlacierRestore, "/photos/old.tar", ""},
        // The mount's copy of the class is not trusted: the window reads it.
        {"photos/c.jpg", drive, ModalMode::objectGlacierRestore, "/photos/c.jpg", ""},
        {"photos", drive, ModalMode::objectURL, "", "is a bucket"},
        {"photos/2021", drive, ModalMode::objectEncryption, "", "is a folder"},
        {"photos/2021", drive, ModalMode::advanced, "/photos/2021", ""},
        {"../outside.jpg", dir.path() / "data", ModalMode::objectURL, "", "not inside a drive"},
        {(drive / "photos/../../../outside.jpg").string(), "/", ModalMode::objectURL, "", "not inside a drive"},
        {(dir.path() / "link.jpg").string(), "/", ModalMode::objectURL, "", "not inside a drive"},
        {(dir.path() / "into-drive.jpg").string(), "/", ModalMode::objectURL, "/photos/c.jpg", ""},
        {outside.string(), "/", ModalMode::objectURL, "", "not inside a drive"},
        {shm.string(), "/", ModalMode::objectURL, "", "not inside a drive"},
        {drive.string(), "/", ModalMode::objectURL, "", "not inside a drive"},
        {(drive / "photos/none.jpg").string(), "/", ModalMode::objectURL, "", "could not be found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto found = lookUpItem(c.path, c.cwd, c.mode);
        if (c.identifier.empty()) {
            EXPECT_FALSE(found.item);
            // Only a part of the text is compared, so the wording around it can change; the full
            // refusal is printed on failure.
            EXPECT_NE(found.refusal.find(c.refusal), std::string::npos) << found.refusal;
        } else {
            ASSERT_TRUE(found.item) << found.refusal;
            EXPECT_EQ(found.item->identifierName, c.identifier);
            EXPECT_EQ(found.item->driveId, "drive42");
        }
    }
    // This file lies outside the test's temporary folder, so it has to be removed by hand.
    fs::remove(shm);
}

TEST_F(ActionItemsTest, AFolderOfTheSameNameThatIsNotOurMountIsRefused) {
    // The domain stays registered and only the mount goes away. A plain folder then takes its
    // place at the same path, with the same file name and the same attribute, so only the missing
    // mount can give it away.
    host->unmount();
    host.reset();
    fs::create_directories(drive / "photos");
    std::ofstream(drive / "photos/c.jpg") << "x";
    ::setxattr((drive / "photos/c.jpg").c_str(), "user.orbisk.domain", kDomain.data(), kDomain.size(), 0);
    const auto found = lookUpItem((drive / "photos/c.jpg").string(), "/", ModalMode::objectURL);
    EXPECT_FALSE(found.item);
    // A different refusal from "not inside a drive": the path is the right one, but nothing is
    // mounted there.
    EXPECT_NE(found.refusal.find("not on a mounted drive"), std::string::npos) << found.refusal;
}

// Qt allows one application object per process, so the tests share this one and it is never
// deleted. The arguments are static because QApplication keeps referring to them for as long as it
// lives.
QApplication& app() {
    static int argc = 1;
    static char name[] = "fileprovider_ui_items_test";
    static char* argv[] = {name, nullptr};
    // The variable is set inside the initializer because Qt picks its platform while the
    // application is being constructed; setting it later would have no effect.
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// Adds the program's windows to the mounted drive. Requests to the engine are written down instead
// of sent, and main queue work runs only when a test calls `settle()`, under a clock the test
// moves itself.
class ActionWindowsTest : public ActionItemsTest {
protected:
    void SetUp() override {
        ActionItemsTest::SetUp();
        // A skip in the base class returns from that function only, so it has to be asked for here
        // before going on.
        if (::testing::Test::IsSkipped()) return;
        app();
        // Records the command, the item and the drive, and drops the completion. No request is
        // ever answered, so the windows stay as they are before a reply.
        orbisk::app::setBucketTransport(
            [this](const orbisk::app::BucketCommand& c, const std::string& domain, KvMessages::TextCompletion) {
                sent.push_back(c.command + " " + c.identifier + " @" + domain);
            });
    }
    void TearDown() override {
        // The recording function holds `this`, so it must be gone before the fixture is.
        orbisk::app::setBucketTransport({});
        ActionItemsTest::TearDown();
        // The pool's workers took this test's virtual clock; they go with it.
        orbisk::dispatch::shutdown_global_queues();
    }
    // Queue work can cause Qt events and the events can queue more work, so the two are run in
    // turn for several rounds.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            queue.run_until_idle();
            QApplication::processEvents();
        }
    }
    // Titles come in the order of `hosts()`, which the first test expects to be the order of the
    // paths passed in.
    std::vector<std::string> titles(const orbisk::fpui::ActionWindows& w) const {
        std::vector<std::string> out;
        for (auto* h : w.hosts()) out.push_back(h->window()->windowTitle().toStdString());
        return out;
    }
    // The order of these members matters: the queue and the scoped clock refer to `clock`, and
    // `scopedMain` to `queue`. Each is built after what it refers to and destroyed before it.
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scopedClock{clock};
    orbisk::dispatch::ManualQueue queue{clock};
    orbisk::dispatch::ScopedMainQueue scopedMain{queue};
    std::vector<std::string> sent;
};

TEST_F(ActionWindowsTest, AWindowPerItemAskingForItsOwnPathFromTheFirstRequest) {
    orbisk::fpui::ActionWindows windows;
    int emptied = 0;
    windows.onEmpty = [&emptied] { ++emptied; };
    // Gives 1 because one of the three paths, a folder, is refused for this action. The paths are
    // relative and start from the drive's folder.
    EXPECT_EQ(windows.open("com.kestrune.orbisk.OrbiskFileProviderUI.StorageClass",
                           {"photos/c.jpg", "photos/a b.jpg", "photos/2021"}, drive),
              1);
    settle();
    // A refused path gets a window as well, in its own place in the order, so the user is told
    // about it.
    EXPECT_EQ(titles(windows), (std::vector<std::string>{"Storage Class — c.jpg", "Storage Class — a b.jpg",
                                                         "Storage Class — Not available"}));
    // Only requests for the real items, from the first one on.
    EXPECT_EQ(sent, (std::vector<std::string>{"getObjectMetadata /photos/c.jpg @drive42",
                                              "getObjectMetadata /photos/a b.jpg @drive42"}));
    bool said = false;
    for (const auto& line : windows.hosts()[2]->dump()) said = said || line.find("is a folder") != std::string::npos;
    EXPECT_TRUE(said);

    // Close ends each window; the last one gone ends the program.
    for (const auto& state : windows.states()) state->extensionContext->completeRequest();
    settle();
    // The window left over is the one for the refused folder. It has no entry in `states()`, so
    // the loop did not reach it and it is closed through its host.
    EXPECT_EQ(windows.count(), 1u);
    // `onEmpty` must wait for the very last window, and the check at the end expects it exactly
    // once.
    EXPECT_EQ(emptied, 0);
    windows.hosts()[0]->window()->close();
    settle();
    EXPECT_EQ(windows.count(), 0u);
    EXPECT_EQ(emptied, 1);
}

TEST_F(ActionWindowsTest, AtMostTenWindowsTheRestSaidSo) {
    orbisk::fpui::ActionWindows windows;
    // The same path twelve times: repeats are not merged, and each counts towards the limit.
    std::vector<std::string> many(12, "photos/c.jpg");
    // One again, although two items were left out, so the result says that something was not
    // opened and not how many.
    EXPECT_EQ(windows.open("com.kestrune.orbisk.OrbiskFileProviderUI.GenerateURL", many, drive), 1);
    settle();
    EXPECT_EQ(windows.states().size(), orbisk::fpui::kMaxWindows);
    // Ten windows for items and one more, the last in `hosts()`, which tells of the remaining two.
    // That one has no state of its own.
    EXPECT_EQ(windows.count(), orbisk::fpui::kMaxWindows + 1);
    bool said = false;
    for (const auto& line : windows.hosts().back()->dump())
        said = said || line.find("2 items were not opened") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(ActionWindowsTest, ACopiedURLOutlivesItsWindowUntilTheClipboardIsTaken) {
    orbisk::fpui::ActionWindows windows;
    // Nothing is refused here, so the result is 0.
    ASSERT_EQ(windows.open("com.kestrune.orbisk.OrbiskFileProviderUI.GenerateURL", {"photos/c.jpg"}, drive), 0);
    settle();
    QApplication::clipboard()->setText("https://example/photos/c.jpg");
    // Outliving the window makes sense only where the program itself serves the copied text to
    // others, so a platform that does not report ownership is skipped.
    if (!QApplication::clipboard()->ownsClipboard()) GTEST_SKIP() << "this platform's clipboard has no owner";
    // The test put the text on the clipboard itself, so it also sets the mark that makes closing
    // wait.
    windows.states()[0]->copiedToClipboard = true;
    windows.states()[0]->extensionContext->completeRequest();
    settle();
    // Closed for the user but still counted: the window is hidden, and the program must not end
    // while it holds the clipboard.
    EXPECT_EQ(windows.count(), 1u);
    EXPECT_FALSE(windows.hosts()[0]->window()->isVisible());
    // Moves the virtual clock over the whole waiting time at once, so the test does not wait in
    // real time. Nobody took the clipboard, so the time limit is what ends the window.
    clock.advance(orbisk::fpui::kClipboardWait);
    settle();
    EXPECT_EQ(windows.count(), 0u);
}

// The real program: a second start hands its items to the running one and
// ends; the running one shows them (here refusals, as no drive is mounted),
// as its SIGUSR1 snapshot of every window tells.
TEST(FileProviderUIProgram, ASecondStartHandsItsItemsToTheRunningOne) {
    orbisk_test::TempDir dir;
    orbisk_test::use_private_home(dir.path());
    const fs::path shots = dir.path() / "shots";
    fs::create_directories(shots);
    ::setenv("ORBISK_UI_SNAPSHOT_DIR", shots.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string program = orbisk_test::program_path("orbisk-fileprovider-ui");
    // Starts the program with one item and returns its process id without waiting for it. The "--"
    // keeps a path from being read as an option.
    auto spawn = [&](const std::string& path) {
        std::vector<std::string> args = {program, "--action", "com.kestrune.orbisk.OrbiskFileProviderUI.Encryption",
                                         "--", path};
        std::vector<char*> argv;
        // These pointers lead into the strings of `args`, which must not change from here until
        // the program is started. The array has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    };
    const pid_t first = spawn("/nowhere/first.jpg");
    // Must hold before `Reap` is built, because `kill` with a process id of -1 would signal every
    // process this user may reach.
    ASSERT_GT(first, 0);
    // Ended however the test ends.
    struct Reap {
        pid_t pid;
        // Runs as well when an ASSERT leaves the test early. Waiting after the signal collects the
        // process, so none is left over for later tests.
        ~Reap() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{first};
    const std::string port = std::string(orbisk::msgport::group_prefix()) + ".orbisk-fileprovider-ui";
    bool up = false;
    // Being able to open the port shows that the first start is ready to take items. Asks up to
    // 200 times, 50 ms apart, so for about ten seconds.
    for (int i = 0; i < 200 && !up; ++i) {
        up = orbisk::msgport::RemotePort::open(port) != nullptr;
        if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "the first start opened no port";
    // Started only after the port is up, as otherwise there would be no running program to hand
    // the item to.
    const pid_t second = spawn("/nowhere/second.jpg");
    int status = -1;
    // The second start has to end on its own with status 0; it gets no signal.
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string dumps;
    for (int i = 0; i < 100; ++i) {
        // A snapshot shows only what is there when it is taken, so a new one is asked for every 20
        // rounds, about once a second, within the five seconds the loop lasts.
        if (i % 20 == 0) ::kill(first, SIGUSR1);
        std::this_thread::sleep_for(50ms);
        // Read from scratch in each round, so text from an earlier or half-written snapshot is not
        // carried along.
        dumps.clear();
        for (auto& e : fs::directory_iterator(shots))
            if (e.path().extension() == ".txt") {
                std::ifstream in(e.path());
                dumps += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            }
        if (dumps.find("second.jpg") != std::string::npos && dumps.find("first.jpg") != std::string::npos) break;
    }
    // Both paths must appear in the snapshots of the first process: its own item and the one
    // handed over by the second.
    EXPECT_NE(dumps.find("/nowhere/first.jpg"), std::string::npos) << dumps;
    EXPECT_NE(dumps.find("/nowhere/second.jpg"), std::string::npos) << dumps;
    ::unsetenv("ORBISK_UI_SNAPSHOT_DIR");
}

// Five of the identifiers have a mode of their own. GenerateURL shares its mode with any unknown
// text, so a mistyped identifier leads to the URL window instead of an error.
TEST(ActionKinds, TheSixIdentifiersAndAnyOtherAsURL) {
    using orbisk::fpui::modeForAction;
    EXPECT_EQ(modeForAction("com.kestrune.orbisk.OrbiskFileProviderUI.StorageClass"), ModalMode::objectStorageClass);
    EXPECT_EQ(modeForAction("com.kestrune.orbisk.OrbiskFileProviderUI.Permissions"), ModalMode::objectACL);
    EXPECT_EQ(modeForAction("com.kestrune.orbisk.OrbiskFileProviderUI.Encryption"), ModalMode::objectEncryption);
    EXPECT_EQ(modeForAction("com.kestrune.orbisk.OrbiskFileProviderUI.GlacierRestore"), ModalMode::objectGlacierRestore);
    EXPECT_EQ(modeForAction("com.kestrune.orbisk.OrbiskFileProviderUI.Advanced"), ModalMode::advanced);
    EXPECT_EQ(modeForAction("com.kestrune.orbisk.OrbiskFileProviderUI.GenerateURL"), ModalMode::objectURL);
    EXPECT_EQ(modeForAction("something.else"), ModalMode::objectURL);
}

} // namespace
