// The random file-system exerciser through the engine's own mounted mode
// (`kvfs --mount <id> --foreground`, its secret on standard input) on an S3
// drive on moto_server, on objects the mount never read: every read agrees
// with a local disk, the peer holds what a local disk would once the engine
// reports it is up to date, and so does the mount after the engine started
// again; killed at a random operation, the engine started again loses no
// file that was closed and fsynced and leaves nothing half-written.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_s3_drive.h"
#include "connections/repo_object.h"
#include "integration/mounted_engine.h"
#include "support/fs_exerciser.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::run_on_path;
using orbisk_test::wait_until;

const std::string kDrive = "fsxdrive";
const std::string kBucket = "fsxbucket";
const std::string kAccess = "AKIDFSXMOUNT";
const std::string kSecret = "secret-of-the-exercised-drive";

class MountExerciser : public ::testing::Test {
protected:
    std::unique_ptr<orbisk_test::Peer> peer;
    orbisk_test::TempDir home;
    std::string endpoint;
    orbisk_test::MountedEngine engine{home.path(), kDrive, "Exercised", (home.path() / "kvfs.log").string()};
    const fs::path mnt = engine.mount();

    void SetUp() override {
        if (const std::string why = orbisk_test::fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
        peer = std::make_unique<orbisk_test::Peer>("moto");
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        endpoint = peer->setting("ENDPOINT");
        ::setenv("HOME", home.str().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        ASSERT_EQ(orbisk_test::plain_request("PUT", endpoint + "/" + kBucket).status, 200);
        fs::create_directories(home.path() / "data" / "Orbisk");
        const nlohmann::json records = nlohmann::json::array(
            {{{"name", "Exercised"}, {"id", kDrive}, {"type", "s3"}, {"host", endpoint}, {"username", kAccess}}});
        std::ofstream(home.path() / "data" / "Orbisk" / "favorites.json") << records.dump();
    }

    // Starts the engine and waits until the bucket shows in the mount; why not, or "".
    std::string startEngine() { return engine.start(kSecret, mnt / kBucket); }

    // The object's bytes on the peer, or nothing.
    std::optional<std::string> onPeer(const std::string& key) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        if (!s3) return std::nullopt;
        return orbisk_test::fetch_object(*s3, kBucket, key);
    }
    bool putOnPeer(const std::string& key, const std::string& bytes) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        return s3 && orbisk_test::put_object(*s3, kBucket, key, bytes);
    }
    // The files of a folder on the peer and their bytes.
    std::map<std::string, std::string> peerFolder(const std::string& folder) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        std::vector<RepoObject> items;
        std::map<std::string, std::string> out;
        if (!s3 || !s3->listdir("/" + kBucket + "/" + folder, "", items).success()) return {{"<unlisted>", ""}};
        for (auto& item : items) {
            if (item.isdir) continue;
            std::string bytes;
            if (item.size > 0 && !orbisk_test::download_all(*s3, "/" + kBucket + "/" + folder + "/" + item.name,
                                                            item.size, bytes))
                bytes = "<unreadable>";
            out[item.name] = bytes;
        }
        return out;
    }

    // A folder of three objects the mount has not read, for one seed.
    orbisk_test::ExerciserOptions seeded(const std::string& folder, unsigned seed, unsigned kinds) {
        orbisk_test::ExerciserOptions o;
        o.folder = mnt / kBucket / folder;
        o.files = {{"a.bin", orbisk_test::pattern_bytes(80'000, seed)}, {"b.txt", "a short text"}, {"c.bin", ""}};
        for (auto& [name, bytes] : o.files) EXPECT_TRUE(putOnPeer(folder + "/" + name, bytes));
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

    // Runs the exerciser with `kinds` for each seed, then checks the peer
    // and, after the engine started again, the mount.
    void exercise(unsigned kinds, std::vector<unsigned> seeds) {
        std::map<std::string, std::string> expected;  // key -> bytes
        std::vector<orbisk_test::ExerciserOptions> runs;
        for (unsigned seed : orbisk_test::exerciser_seeds(seeds))
            runs.push_back(seeded("fsx" + std::to_string(seed) + "-" + std::to_string(kinds), seed, kinds));
        // Started after the objects were put: the mount has read none of them.
        ASSERT_EQ(startEngine(), "");
        for (auto& o : runs) {
            SCOPED_TRACE("seed " + std::to_string(o.seed) + ", " + orbisk_test::exerciser_kinds(kinds));
            ASSERT_TRUE(listed(o));
            const std::size_t before = engine.up_to_date_count();
            auto result = orbisk_test::run_exerciser(o);
            ASSERT_TRUE(result.ok) << result.failure;
            ASSERT_TRUE(engine.settled_after(before)) << "never up to date";
            const std::string folder = o.folder.filename().string();
            std::string differs;
            wait_until([&] { return (differs = orbisk_test::store_differences(result.expected, peerFolder(folder))).empty(); },
                       10s);
            EXPECT_EQ(differs, "") << "on the peer after seed " << o.seed << "; its last operations:\n"
                                   << orbisk_test::last_operations(result, 40);
            for (auto& [name, bytes] : result.expected) expected[folder + "/" + name] = bytes;
        }

        engine.stop(SIGTERM);
        ASSERT_EQ(startEngine(), "");
        for (auto& [key, bytes] : expected)
            EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(mnt / kBucket / key)), "")
                << key << " through the mount";
    }
};

// The operation kinds the mounted engine passes: all of them. A kind it
// fails would be left out here and run by ORBISK_FSX_FULL=1 in a test of
// its own.
const unsigned kPassing = orbisk_test::kFsxAll;

TEST_F(MountExerciser, ARandomExerciserKeepsEveryByteOnThePeerAndAfterARestart) {
    exercise(orbisk_test::exerciser_kinds_chosen(kPassing), {31});
}

// Skipped before the peer starts unless ORBISK_FSX_FULL=1.
class MountExerciserFull : public MountExerciser {
protected:
    void SetUp() override {
        if (auto why = orbisk_test::exerciser_full_skip("the mounted engine", kPassing); !why.empty())
            GTEST_SKIP() << why;
        MountExerciser::SetUp();
    }
};

TEST_F(MountExerciserFull, TheFullRandomExerciserKeepsEveryByteOnThePeerAndAfterARestart) {
    exercise(orbisk_test::kFsxAll, {31, 32});
}

// Killed with SIGKILL at a random operation and started again, the engine
// has stored every file that was closed and fsynced whole, keeps no name
// removed before a fsync of its folder, and stores nothing a file never held
// between two operations (a write cut in two).
TEST_F(MountExerciser, AKillAtARandomOperationLosesNoClosedAndFsyncedFile) {
    std::vector<orbisk_test::ExerciserOptions> runs;
    for (unsigned seed : orbisk_test::exerciser_seeds({41, 42}))
        runs.push_back(seeded("kill" + std::to_string(seed), seed, orbisk_test::exerciser_kinds_chosen(kPassing)));
    for (auto& o : runs) {
        SCOPED_TRACE("seed " + std::to_string(o.seed));
        ASSERT_EQ(startEngine(), "");
        ASSERT_TRUE(listed(o));
        o.killAt = static_cast<int>(std::mt19937(o.seed)() % static_cast<unsigned>(o.operations));
        o.kill = [&] {
            engine.stop(SIGKILL);
            run_on_path({"fusermount3", "-u", "-z", mnt.string()});
        };
        auto result = orbisk_test::run_exerciser(o);
        ASSERT_TRUE(result.ok) << result.failure;
        ASSERT_EQ(result.killedAt, o.killAt);

        const std::size_t before = engine.up_to_date_count();
        ASSERT_EQ(startEngine(), "");
        ASSERT_TRUE(engine.settled_after(before)) << "never up to date after the restart";
        const std::string folder = o.folder.filename().string();
        std::string found;
        // The engine reports up to date once its queue is drained.
        wait_until([&] { return (found = orbisk_test::check_after_kill(result, peerFolder(folder))).empty(); }, 10s);
        EXPECT_EQ(found, "") << "killed at operation " << result.killedAt << " of seed " << o.seed
                             << "; the operations before it:\n"
                             << orbisk_test::last_operations(result, 12);
        // The mount shows what the peer holds.
        for (auto& [name, bytes] : result.settled)
            EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(o.folder / name)), "") << name << " through the mount";
        engine.stop(SIGTERM);
    }
}

} // namespace

