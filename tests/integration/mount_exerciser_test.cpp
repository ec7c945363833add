// The random file-system exerciser through the engine's own mounted mode
// (`kvfs --mount <id> --foreground`, its secret on standard input) on an S3
// drive on moto_server and on an SFTP drive on sshd, on objects the mount
// never read: every read agrees with a local disk, the store holds what a
// local disk would once the engine reports it is up to date, and so does the
// mount after the engine started again; killed at a random operation, the
// engine started again loses no file that was closed and fsynced and leaves
// nothing half-written.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "integration/mount_stores.h"
#include "support/fs_exerciser.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orbisk_test::mount_stores;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::run_on_path;
using orbisk_test::wait_until;

// The operation kinds the mounted engine passes, on both stores: all of
// them. A kind it failed would be left out here and run by
// ORBISK_FSX_FULL=1 in a test of its own.
const unsigned kPassing = orbisk_test::kFsxAll;

class MountExerciser : public ::testing::TestWithParam<std::string> {
protected:
    std::unique_ptr<Store> store;
    std::unique_ptr<MountedEngine> engine;
    fs::path folder;  // the mount's folder of the store's objects

    void SetUp() override {
        if (const std::string why = orbisk_test::fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
        if (GetParam() == "moto") store = std::make_unique<MotoStore>("fsxbucket");
        else store = std::make_unique<SftpStore>("mount-fsx");
        if (!store->skip().empty()) GTEST_SKIP() << store->skip();
        // A drive of its own per test: the records of one program's tests
        // share one home.
        static int drives = 0;
        const std::string n = std::to_string(++drives);
        engine = new_drive(*store, "fsx" + n + "-" + GetParam(), "Exercised " + n + " " + GetParam());
        folder = engine->folder();
    }

    // A folder of three objects the mount has not read, for one seed.
    orbisk_test::ExerciserOptions seeded(const std::string& name, unsigned seed, unsigned kinds) {
        orbisk_test::ExerciserOptions o;
        o.folder = folder / name;
        o.files = {{"a.bin", orbisk_test::pattern_bytes(80'000, seed)}, {"b.txt", "a short text"}, {"c.bin", ""}};
        for (auto& [file, bytes] : o.files) EXPECT_TRUE(store->seed(name + "/" + file, bytes));
        o.seed = seed;
        o.operations = orbisk_test::exerciser_operations(300);
        o.kinds = kinds;
        return o;
    }
    bool listed(const orbisk_test::ExerciserOptions& o) {
        std::set<std::string> names;
        for (auto& [name, bytes] : o.files) names.insert(name);
        return wait_until([&] { return list_dir(o.folder) == names; }, 30s);
    }
    // The files of one exerciser's folder on the store.
    std::map<std::string, std::string> onStore(const orbisk_test::ExerciserOptions& o) {
        return store->tree(o.folder.filename().string());
    }

    // Runs the exerciser with `kinds` for each seed, then checks the store
    // and, after the engine started again, the mount.
    void exercise(unsigned kinds, std::vector<unsigned> seeds) {
        std::map<std::string, std::string> expected;  // path below the folder -> bytes
        std::vector<orbisk_test::ExerciserOptions> runs;
        for (unsigned seed : orbisk_test::exerciser_seeds(seeds))
            runs.push_back(seeded("fsx" + std::to_string(seed) + "-" + std::to_string(kinds), seed, kinds));
        // Started after the objects were put: the mount has read none of them.
        ASSERT_EQ(engine->start(), "");
        for (auto& o : runs) {
            SCOPED_TRACE("seed " + std::to_string(o.seed) + ", " + orbisk_test::exerciser_kinds(kinds));
            ASSERT_TRUE(listed(o));
            const std::size_t before = engine->up_to_date_count();
            auto result = orbisk_test::run_exerciser(o);
            ASSERT_TRUE(result.ok) << result.failure;
            ASSERT_TRUE(engine->settled_after(before)) << "never up to date";
            std::string differs;
            wait_until([&] { return (differs = orbisk_test::store_differences(result.expected, onStore(o))).empty(); },
                       10s);
            EXPECT_EQ(differs, "") << "on the store after seed " << o.seed << "; its last operations:\n"
                                   << orbisk_test::last_operations(result, 40);
            for (auto& [name, bytes] : result.expected) expected[o.folder.filename().string() + "/" + name] = bytes;
        }

        engine->stop(SIGTERM);
        ASSERT_EQ(engine->start(), "");
        for (auto& [path, bytes] : expected)
            EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(folder / path)), "") << path << " through the mount";
    }
};

TEST_P(MountExerciser, ARandomExerciserKeepsEveryByteOnTheStoreAndAfterARestart) {
    exercise(orbisk_test::exerciser_kinds_chosen(kPassing), {31});
}

// Skipped before the store is made unless ORBISK_FSX_FULL=1.
class MountExerciserFull : public MountExerciser {
protected:
    void SetUp() override {
        if (auto why = orbisk_test::exerciser_full_skip("the mounted engine on " + GetParam(), kPassing);
            !why.empty())
            GTEST_SKIP() << why;
        MountExerciser::SetUp();
    }
};

TEST_P(MountExerciserFull, TheFullRandomExerciserKeepsEveryByteOnTheStoreAndAfterARestart) {
    exercise(orbisk_test::kFsxAll, {31, 32});
}

// Killed with SIGKILL at a random operation and started again, the engine
// has stored every file that was closed and fsynced whole, keeps no name
// removed before a fsync of its folder, and stores nothing a file never held
// between two operations (a write cut in two).
TEST_P(MountExerciser, AKillAtARandomOperationLosesNoClosedAndFsyncedFile) {
    std::vector<orbisk_test::ExerciserOptions> runs;
    for (unsigned seed : orbisk_test::exerciser_seeds({41, 42}))
        runs.push_back(seeded("kill" + std::to_string(seed), seed,
                              orbisk_test::exerciser_kinds_chosen(kPassing)));
    for (auto& o : runs) {
        SCOPED_TRACE("seed " + std::to_string(o.seed));
        ASSERT_EQ(engine->start(), "");
        ASSERT_TRUE(listed(o));
        o.killAt = static_cast<int>(std::mt19937(o.seed)() % static_cast<unsigned>(o.operations));
        o.kill = [&] {
            engine->stop(SIGKILL);
            run_on_path({"fusermount3", "-u", "-z", engine->mount().string()});
        };
        auto result = orbisk_test::run_exerciser(o);
        ASSERT_TRUE(result.ok) << result.failure;
        ASSERT_EQ(result.killedAt, o.killAt);

        const std::size_t before = engine->up_to_date_count();
        ASSERT_EQ(engine->start(), "");
        ASSERT_TRUE(engine->settled_after(before)) << "never up to date after the restart";
        std::string found;
        // The engine reports up to date once its queue is drained.
        wait_until([&] { return (found = orbisk_test::check_after_kill(result, onStore(o))).empty(); }, 10s);
        EXPECT_EQ(found, "") << "killed at operation " << result.killedAt << " of seed " << o.seed
                             << "; the operations before it:\n"
                             << orbisk_test::last_operations(result, 12);
        // The mount shows what the store holds.
        for (auto& [name, bytes] : result.settled)
            EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(o.folder / name)), "") << name << " through the mount";
        engine->stop(SIGTERM);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, MountExerciser, ::testing::Values("moto", "sftp"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Stores, MountExerciserFull, ::testing::Values("moto", "sftp"),
                         [](const auto& info) { return info.param; });

} // namespace
