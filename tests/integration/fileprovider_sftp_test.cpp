// The File Provider host over an SFTP drive on sshd, end to end: the engine
// (`kvfs --mount <id> --foreground --tarnwell`) serves the drive, a domain
// added through the domain manager has its host (`orbisk-fileprovider`)
// mount it, and the random exerciser runs on the mount on files the mount
// never read: every read agrees with a local disk, the server's disk then
// holds what a local disk would, and so does the mount once the host and the
// engine started again; the host killed at a random operation loses no file
// that was closed and fsynced and leaves nothing half-written. The table of
// real programs (tests/support/program_rows.h) runs on the same mount.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "integration/mount_stores.h"
#include "platform/fileprovider/domain_manager.h"
#include "platform/fileprovider/host.h"
#include "platform/fileprovider/host_program.h"
#include "platform/workspace/workspace.h"
#include "support/fs_exerciser.h"
#include "support/program_rows.h"
#include "support/serving_engine.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using namespace std::chrono_literals;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::run_on_path;
using orbisk_test::wait_until;

const std::string kDrive = "fpsftp";

class FileProviderSftp : public ::testing::Test {
protected:
    static inline std::string skip;
    static inline orbisk_test::mount_stores::SftpStore* store = nullptr;
    static inline pid_t engine = -1;
    static inline std::unique_ptr<fp::DomainManager> manager;
    static inline fs::path mnt;
    // This process plays the application: the host launches none.
    static inline std::unique_ptr<orbisk::workspace::InstanceLock> appLock;

    // An SFTP drive has no buckets: its top folder takes files and folders.
    static fp::Domain domain() { return fp::Domain{"com.tarnwell.FP Sftp." + kDrive + ".rw", "FP Sftp"}; }
    static fs::path home() { return orbisk_test::mount_stores::test_home().path(); }

    static std::string startEngine() {
        return orbisk_test::start_serving_engine(kDrive, (home() / "kvfs.log").string(), &engine);
    }
    static void stopEngine() { orbisk_test::stop_serving_engine(&engine, SIGTERM); }
    // Adds the domain and waits for its host to mount it; why not, or "".
    static std::string mount() {
        if (auto err = manager->addDomain(domain())) return "the domain was not added: " + err->message;
        if (wait_until([] { return fp::isMountPoint(mnt); }, 90s)) return {};
        return "the drive was not mounted; host log:\n" + read_file(fp::domainFolder(domain().identifier) / "host.log") +
               "\nengine log:\n" + read_file(home() / "kvfs.log");
    }
    // The host and the engine start again with nothing in memory.
    static void remount() {
        manager->removeAllDomains();
        ASSERT_TRUE(wait_until([] { return !fp::isMountPoint(mnt); }, 30s));
        stopEngine();
        ASSERT_EQ(startEngine(), "");
        ASSERT_EQ(mount(), "");
    }

    static void SetUpTestSuite() {
        if (skip = orbisk_test::fuse_unusable(); !skip.empty()) return;
        const std::string host = orbisk_test::program_path("orbisk-fileprovider");
        if (!fs::exists(orbisk_test::program_path("kvfs"))) return void(skip = "the engine program kvfs was not built");
        if (!fs::exists(host)) return void(skip = "orbisk-fileprovider was not built");
        store = new orbisk_test::mount_stores::SftpStore("fileprovider-fsx");
        if (skip = store->skip(); !skip.empty()) return;
        // The messaging client would start the application; there is none here.
        ::setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);
        appLock = orbisk::workspace::InstanceLock::acquire(orbisk::workspace::kApplicationId);
        if (!appLock) return void(skip = "the application's instance lock cannot be taken");
        nlohmann::json record = store->record();
        record["id"] = kDrive;
        record["name"] = "FP Sftp";
        record["enabled"] = "true";
        // The drive alone: a suite set up again in the same process has a
        // server of its own.
        std::ofstream(home() / "data" / "Orbisk" / "favorites.json") << nlohmann::json::array({record}).dump(2);
        if (skip = startEngine(); !skip.empty()) return;
        manager = std::make_unique<fp::DomainManager>(host);
        mnt = home() / "CloudStorage" / "Orbisk-FPSftp";
        skip = mount();
    }

    static void TearDownTestSuite() {
        if (manager) manager->removeAllDomains();
        manager.reset();
        if (!mnt.empty() && fp::isMountPoint(mnt)) run_on_path({"fusermount3", "-u", "-z", mnt.string()});
        stopEngine();
        appLock.reset();
        delete store;
        store = nullptr;
    }

    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    // Three files the mount never read in `folder`, listed in the mount,
    // for a run of `seed` with `kinds`.
    static orbisk_test::ExerciserOptions seeded(const std::string& folder, unsigned seed, unsigned kinds) {
        orbisk_test::ExerciserOptions o;
        o.folder = mnt / folder;
        o.files = {{"a.bin", orbisk_test::pattern_bytes(80'000, seed)}, {"b.txt", "a short text"}, {"c.bin", ""}};
        std::set<std::string> names;
        for (auto& [name, bytes] : o.files) {
            EXPECT_TRUE(store->seed(folder + "/" + name, bytes));
            names.insert(name);
        }
        EXPECT_TRUE(wait_until([&] { return list_dir(o.folder) == names; }, 30s));
        o.seed = seed;
        o.operations = orbisk_test::exerciser_operations(300);
        o.kinds = kinds;
        return o;
    }
};

// The host passes every operation kind of the exerciser on sshd too.
const unsigned kHostPasses = orbisk_test::kFsxAll;

TEST_F(FileProviderSftp, ARandomExerciserKeepsEveryByteOnTheServerAndAfterARestart) {
    const unsigned kinds = orbisk_test::exerciser_kinds_chosen(kHostPasses);
    std::map<std::string, std::string> expected;  // path -> bytes
    for (unsigned seed : orbisk_test::exerciser_seeds({23})) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + orbisk_test::exerciser_kinds(kinds));
        const std::string folder = "fsx" + std::to_string(seed) + "-" + std::to_string(kinds);
        auto o = seeded(folder, seed, kinds);
        auto result = orbisk_test::run_exerciser(o);
        ASSERT_TRUE(result.ok) << result.failure << "\nthe operations before it:\n"
                               << orbisk_test::last_operations(result, 12);
        std::string differs;
        wait_until([&] { return (differs = orbisk_test::store_differences(result.expected, store->tree(folder))).empty(); },
                   30s);
        EXPECT_EQ(differs, "") << "on the server after seed " << seed << "; its last operations:\n"
                               << orbisk_test::last_operations(result, 40);
        for (auto& [name, bytes] : result.expected) expected[folder + "/" + name] = bytes;
    }
    ASSERT_NO_FATAL_FAILURE(remount());
    for (auto& [path, bytes] : expected)
        EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(mnt / path)), "") << path << " through the mount";
}

// Killed with SIGKILL at a random operation and mounted again, the host has
// passed on every file that was closed and fsynced whole, keeps no name
// removed before a fsync of its folder, and stores nothing a file never held
// between two operations.
TEST_F(FileProviderSftp, AKillOfTheHostAtARandomOperationLosesNoClosedAndFsyncedFile) {
    for (unsigned seed : orbisk_test::exerciser_seeds({53})) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string folder = "kill" + std::to_string(seed);
        auto o = seeded(folder, seed, orbisk_test::exerciser_kinds_chosen(kHostPasses));
        o.killAt = static_cast<int>(std::mt19937(seed)() % static_cast<unsigned>(o.operations));
        o.kill = [] {
            const int pid = std::atoi(read_file(fp::hostLockPath(domain().identifier)).c_str());
            if (pid > 0) ::kill(pid, SIGKILL);
            wait_until([] { return ::access(mnt.c_str(), F_OK) != 0 || !fp::isMountPoint(mnt); }, 1s);
            run_on_path({"fusermount3", "-u", "-z", mnt.string()});
        };
        auto result = orbisk_test::run_exerciser(o);
        ASSERT_TRUE(result.ok) << result.failure;
        ASSERT_EQ(result.killedAt, o.killAt);
        manager->removeAllDomains();
        ASSERT_EQ(mount(), "");
        std::string found;
        wait_until([&] { return (found = orbisk_test::check_after_kill(result, store->tree(folder))).empty(); }, 30s);
        EXPECT_EQ(found, "") << "killed at operation " << result.killedAt << "; the operations before it:\n"
                             << orbisk_test::last_operations(result, 12);
        for (auto& [name, bytes] : result.settled)
            EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(o.folder / name)), "") << name << " through the mount";
    }
}

using orbisk_test::program_rows::Row;

class FileProviderSftpPrograms : public FileProviderSftp, public ::testing::WithParamInterface<Row> {};

// Each row checks the mount at once, the server's disk once the host has
// passed the files on, and the mount again after the host and the engine
// started anew.
TEST_P(FileProviderSftpPrograms, ARealProgramKeepsEveryFileOnTheServerAndAfterARestart) {
    if (const std::string why = orbisk_test::program_rows::row_skip(GetParam(), "host-sftp"); !why.empty())
        GTEST_SKIP() << why;
    orbisk_test::program_rows::ProgramMount mount;
    mount.folder = mnt;
    mount.tree = [](const std::string& prefix) { return store->tree(prefix); };
    mount.restart = [] { remount(); };
    orbisk_test::program_rows::run_program_row(GetParam(), mount);
}

INSTANTIATE_TEST_SUITE_P(Programs, FileProviderSftpPrograms, ::testing::ValuesIn(orbisk_test::program_rows::rows()),
                         [](const auto& info) { return info.param.name; });

} // namespace
