// The items of a file-manager action, looked up through a real mount: a
// registered domain in a private home, our host mounted at its folder over a
// fake extension (files, a folder, a bucket, a Glacier object), and the
// paths a file manager could hand over, from inside the drive and outside.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "fileprovider-ui/ActionItems.h"
#include "fileprovider_fake.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/host.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using orbisk::app::ModalMode;
using orbisk::fpui::lookUpItem;
using orbisk_test::FakeExtension;

namespace {

const std::string kDomain = "com.tarnwell.Work.drive42.ro";

class ActionItemsTest : public ::testing::Test {
protected:
    orbisk_test::TempDir dir;
    std::shared_ptr<FakeExtension> fake;
    std::unique_ptr<fp::Host> host;
    fs::path drive;

    void SetUp() override {
        if (!fs::exists("/dev/fuse") || orbisk_test::which("fusermount3").empty())
            GTEST_SKIP() << "FUSE is not available here";
        orbisk_test::use_private_home(dir.path());
        fs::create_directories(fp::supportFolder());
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
        o.fsName = "orbisk-" + fp::safeFolderName(kDomain);
        o.domainIdentifier = kDomain;
        host = std::make_unique<fp::Host>(fake, o);
        if (auto err = host->mount()) GTEST_SKIP() << "cannot mount: " << err->message;
    }
    void TearDown() override {
        if (host) host->unmount();
    }
};

TEST_F(ActionItemsTest, OnlyFilesOfOurMountAreItems) {
    // Files outside the drive, one carrying our attributes as if it were an
    // item (an unpacked archive, a tmpfs), and a link out of the drive.
    const fs::path outside = dir.path() / "outside.jpg";
    std::ofstream(outside) << "x";
    ::setxattr(outside.c_str(), "user.orbisk.domain", kDomain.data(), kDomain.size(), 0);
    fs::create_symlink(outside, dir.path() / "link.jpg");
    fs::create_symlink(drive / "photos/c.jpg", dir.path() / "into-drive.jpg");
    fs::path shm = "/dev/shm/orbisk-forged-" + std::to_string(::getpid());
    std::ofstream(shm) << "x";
    ::setxattr(shm.c_str(), "user.orbisk.domain", kDomain.data(), kDomain.size(), 0);

    struct Case {
        std::string path;
        fs::path cwd;
        ModalMode mode;
        std::string identifier;  // "" refused
        std::string refusal;     // a part of the refusal
    };
    const Case cases[] = {
        {(drive / "photos/a b.jpg").string(), "/", ModalMode::objectURL, "/photos/a b.jpg", ""},
        {"c.jpg", drive / "photos", ModalMode::objectACL, "/photos/c.jpg", ""},
        {"photos/2021/../2021/d.jpg", drive, ModalMode::objectStorageClass, "/photos/2021/d.jpg", ""},
        {"photos/old.tar", drive, ModalMode::objectGlacierRestore, "/photos/old.tar", ""},
        {"photos/c.jpg", drive, ModalMode::objectGlacierRestore, "", "not archived"},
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
            EXPECT_NE(found.refusal.find(c.refusal), std::string::npos) << found.refusal;
        } else {
            ASSERT_TRUE(found.item) << found.refusal;
            EXPECT_EQ(found.item->identifierName, c.identifier);
            EXPECT_EQ(found.item->driveId, "drive42");
        }
    }
    fs::remove(shm);
}

TEST_F(ActionItemsTest, AFolderOfTheSameNameThatIsNotOurMountIsRefused) {
    host->unmount();
    host.reset();
    fs::create_directories(drive / "photos");
    std::ofstream(drive / "photos/c.jpg") << "x";
    ::setxattr((drive / "photos/c.jpg").c_str(), "user.orbisk.domain", kDomain.data(), kDomain.size(), 0);
    const auto found = lookUpItem((drive / "photos/c.jpg").string(), "/", ModalMode::objectURL);
    EXPECT_FALSE(found.item);
    EXPECT_NE(found.refusal.find("not on a mounted drive"), std::string::npos) << found.refusal;
}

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
