// The domain manager with real host processes (the host program over the
// fake extension) mounting real FUSE folders inside a temporary home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/fileprovider/domain_manager.h"
#include "platform/fileprovider/host.h"
#include "platform/fileprovider/host_program.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;

namespace {

using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::run_on_path;
using orbisk_test::wait_until;
using orbisk_test::which;

// Each test gets its own home folder. The fixture points HOME there before it builds the manager,
// so the registry and the mounts land under `home` and the user's own are left alone.
class DomainManagerTest : public ::testing::Test {
protected:
    orbisk_test::TempDir home;
    std::string savedHome, savedData;
    // Tells an unset XDG_DATA_HOME from one set to an empty string, which savedData alone cannot
    // do.
    bool hadData = false;
    std::unique_ptr<fp::DomainManager> manager;
    fs::path peer = fs::path(ORBISK_BINARY_DIR) / "tests" / "fileprovider_host_peer";

    void SetUp() override {
        if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
        if (!fs::exists(peer)) GTEST_SKIP() << "the host peer program was not built";
        savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        hadData = std::getenv("XDG_DATA_HOME") != nullptr;
        if (hadData) savedData = std::getenv("XDG_DATA_HOME");
        ::setenv("HOME", home.str().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        manager = std::make_unique<fp::DomainManager>(peer);
    }
    void TearDown() override {
        // The manager is null when SetUp skipped. Otherwise it takes its domains down first, and
        // the loop below only handles mounts that are still there.
        if (manager) manager->removeAllDomains();
        for (auto name : {"Orbisk-MyDrive", "Orbisk-Other"}) {
            auto mnt = home.path() / "CloudStorage" / name;
            // A lazy unmount (-z) detaches the folder even while something holds it open, so that
            // no live mount is left inside `home` when the temporary folder is deleted.
            if (fp::isMountPoint(mnt)) orbisk_test::run_program({"/usr/bin/fusermount3", "-u", "-z", mnt.string()});
        }
        ::setenv("HOME", savedHome.c_str(), 1);
        if (hadData) ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    }
};

TEST_F(DomainManagerTest, AddsListsAndRemovesDomainsWithTheirHosts) {
    fp::Domain drive{"com.tarnwell.My Drive.abc.rw", "My Drive"};
    // addDomain returns an error or nothing, so a false result means success.
    ASSERT_FALSE(manager->addDomain(drive));
    auto mnt = home.path() / "CloudStorage" / "Orbisk-MyDrive";
    // The host is a separate process and may mount after addDomain has returned, hence the wait.
    // Its log is printed if the mount never appears.
    ASSERT_TRUE(wait_until([&] { return fp::isMountPoint(mnt); }, std::chrono::seconds(10))) << read_file(fp::domainFolder(drive.identifier) / "host.log");
    EXPECT_EQ(read_file(mnt / "bucket" / "hello.txt"), "hello from the peer\n");
    pid_t host = fp::runningHost(drive.identifier);
    EXPECT_GT(host, 0);
    EXPECT_EQ(manager->domains(), (std::vector<fp::Domain>{drive}));
    EXPECT_TRUE(fs::exists(home.path() / ".local/share/Orbisk/FileProviderDomains.json"));

    // Adding it again starts no second host; a second host refuses to run.
    ASSERT_FALSE(manager->addDomain(drive));
    // An unchanged process id shows that the first host was kept, not replaced.
    EXPECT_EQ(fp::runningHost(drive.identifier), host);
    EXPECT_EQ(orbisk_test::run_program({peer.string(), "--domain", drive.identifier, "--mount", mnt.string()}), 1);

    fp::Domain other{"com.tarnwell.Other.def.ro", "Other"};
    ASSERT_FALSE(manager->addDomain(other));
    auto mnt2 = home.path() / "CloudStorage" / "Orbisk-Other";
    ASSERT_TRUE(wait_until([&] { return fp::isMountPoint(mnt2); }, std::chrono::seconds(10)));
    EXPECT_EQ(manager->domains().size(), 2u);

    ASSERT_FALSE(manager->removeDomain(drive.identifier));
    // There is no wait here, unlike after adding: removeDomain has to return only once the folder
    // is unmounted and the host is gone.
    EXPECT_FALSE(fp::isMountPoint(mnt));
    EXPECT_EQ(fp::runningHost(drive.identifier), 0);
    EXPECT_EQ(manager->domains(), (std::vector<fp::Domain>{other}));

    ASSERT_FALSE(manager->removeAllDomains());
    EXPECT_FALSE(fp::isMountPoint(mnt2));
    EXPECT_TRUE(manager->domains().empty());
}

TEST_F(DomainManagerTest, RegistryIsReadWithoutTrustingIt) {
    fs::create_directories(home.path() / ".local/share/Orbisk");
    std::ofstream(manager->registryPath()) << "not json at all";
    EXPECT_TRUE(manager->domains().empty());
    // The first entry has a number as its identifier and no display name, so it is dropped by
    // itself. The valid entry after it must still be read.
    std::ofstream(manager->registryPath()) << R"({"domains":[{"identifier":7},{"identifier":"a.b.rw","displayName":"A"}]})";
    EXPECT_EQ(manager->domains(), (std::vector<fp::Domain>{{"a.b.rw", "A"}}));
    EXPECT_TRUE(manager->addDomain(fp::Domain{"x.y.rw", "a/b"})) << "a name that makes no folder is refused";
}

TEST_F(DomainManagerTest, ADomainWhoseFolderIsTakenIsRefused) {
    fs::create_directories(home.path() / ".local/share/Orbisk");
    // "My Cloud" loses its space in the folder name, so it and "MyCloud" both come to
    // Orbisk-MyCloud. The entry is written straight to the registry with no host running, so the
    // clash has to be found without a live mount.
    const std::string registry = R"({"domains":[{"identifier":"com.tarnwell.My Cloud.a.ro","displayName":"My Cloud"}]})";
    std::ofstream(manager->registryPath()) << registry;
    auto err = manager->addDomain(fp::Domain{"com.tarnwell.MyCloud.b.ro", "MyCloud"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, EEXIST);
    EXPECT_EQ(read_file(manager->registryPath()), registry);
    EXPECT_EQ(manager->domains().size(), 1u);
}

// A full disk leaves the registry as it was: a domain that cannot be kept is
// refused, and those registered before stay.
TEST_F(DomainManagerTest, AFullDiskLeavesTheRegistryWhole) {
    fs::create_directories(home.path() / ".local/share/Orbisk");
    const std::string registry = R"({"domains":[{"identifier":"com.tarnwell.Kept.a.ro","displayName":"Kept"}]})";
    std::ofstream(manager->registryPath()) << registry;
    // The registry's temporary file leads to a device that is always full.
    fs::path tmp = manager->registryPath();
    tmp += ".tmp";
    // Opening /dev/full succeeds but writing to it fails with ENOSPC, so the failure comes while
    // the new registry is being written, before it can replace the old one.
    fs::create_symlink("/dev/full", tmp);
    auto err = manager->addDomain(fp::Domain{"com.tarnwell.Other.b.ro", "Other"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, EIO);
    EXPECT_EQ(read_file(manager->registryPath()), registry);
    // symlink_status looks at the link itself. A plain exists(tmp) would follow it to /dev/full
    // and be true even without a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_FALSE(fp::isMountPoint(home.path() / "CloudStorage" / "Orbisk-Other"));
}

TEST(HostArguments, AreParsedStrictly) {
    // The strings are taken by value because argv needs writable char pointers, and they outlive
    // the call. No null pointer ends argv, so the parser must go by the count.
    auto parse = [](std::vector<std::string> a) {
        std::vector<char*> argv;
        for (auto& s : a) argv.push_back(s.data());
        std::string error;
        return fp::parseHostArguments(static_cast<int>(argv.size()), argv.data(), &error);
    };
    auto ok = parse({"p", "--domain", "d.x.rw", "--mount", "/m"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->domain, "d.x.rw");
    EXPECT_EQ(ok->mount, "/m");
    // The refused cases are a missing mount, a missing domain, an unknown option after a complete
    // pair, and an option without its value.
    EXPECT_FALSE(parse({"p", "--domain", "d"}));
    EXPECT_FALSE(parse({"p", "--mount", "/m"}));
    EXPECT_FALSE(parse({"p", "--domain", "d", "--mount", "/m", "--other"}));
    EXPECT_FALSE(parse({"p", "--domain"}));
}

} // namespace
