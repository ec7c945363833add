// The random file-system exerciser through the engine's own mounted mode
// (`kvfs --mount <id> --foreground`, its secret on standard input) on an S3
// drive on moto_server, on objects the mount never read: every read agrees
// with a local disk, the peer holds what a local disk would once the engine
// reports it is up to date, and so does the mount after the engine started
// again.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_s3_drive.h"
#include "integration/mounted_engine.h"
#include "support/fs_exerciser.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::list_dir;
using orbisk_test::read_file;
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
};

TEST_F(MountExerciser, ARandomExerciserKeepsEveryByteOnThePeerAndAfterARestart) {
    const fs::path bucket = mnt / kBucket;
    std::map<std::string, std::string> expected;  // key -> bytes
    std::vector<std::pair<unsigned, orbisk_test::ExerciserOptions>> runs;
    for (unsigned seed : orbisk_test::exerciser_seeds({31})) {
        const std::string folder = "fsx" + std::to_string(seed);
        orbisk_test::ExerciserOptions o;
        o.folder = bucket / folder;
        o.files = {{"a.bin", orbisk_test::pattern_bytes(80'000, seed)}, {"b.txt", "a short text"}, {"c.bin", ""}};
        for (auto& [name, bytes] : o.files) ASSERT_TRUE(putOnPeer(folder + "/" + name, bytes));
        o.seed = seed;
        o.operations = orbisk_test::exerciser_operations(300);
        runs.emplace_back(seed, o);
    }
    // Started after the objects were put: the mount has read none of them.
    ASSERT_EQ(startEngine(), "");
    for (auto& [seed, o] : runs) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::set<std::string> names;
        for (auto& [name, bytes] : o.files) names.insert(name);
        ASSERT_TRUE(wait_until([&] { return list_dir(o.folder) == names; }, 30s));
        const std::size_t before = engine.up_to_date_count();
        auto result = orbisk_test::run_exerciser(o);
        ASSERT_TRUE(result.ok) << result.failure;
        ASSERT_TRUE(engine.settled_after(before)) << "never up to date";
        for (auto& [name, bytes] : result.expected) {
            const std::string key = o.folder.filename().string() + "/" + name;
            std::optional<std::string> stored;
            wait_until([&] { return (stored = onPeer(key)) == bytes; }, 10s);
            ASSERT_TRUE(stored) << key << " is not on the peer";
            EXPECT_EQ(orbisk_test::first_difference(bytes, *stored), "") << key << " on the peer";
            expected[key] = bytes;
        }
    }

    engine.stop(SIGTERM);
    ASSERT_EQ(startEngine(), "");
    for (auto& [key, bytes] : expected)
        EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(bucket / key)), "") << key << " through the mount";
}

} // namespace
