// The random file-system exerciser through the engine's own mounted mode
// (`kvfs --mount <id> --foreground`, its secret on standard input) on an S3
// drive on moto_server, on objects the mount never read: every read agrees
// with a local disk, the peer holds what a local disk would once the engine
// reports it is up to date, and so does the mount after the engine started
// again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fakes/fake_s3_drive.h"
#include "support/fs_exerciser.h"
#include "support/test_support.h"

extern char** environ;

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
    pid_t engine = -1;
    int engineStdin = -1;
    const fs::path mnt = home.path() / "CloudStorage" / "Orbisk-Exercised";
    const fs::path log = home.path() / "kvfs.log";

    void SetUp() override {
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
        ::close(fd);
        if (orbisk_test::which("fusermount3").empty()) GTEST_SKIP() << "fusermount3 is not installed";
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

    void TearDown() override {
        stopEngine();
        struct stat st{};
        if (::stat(mnt.c_str(), &st) != 0 && errno == ENOTCONN)
            orbisk_test::run_on_path({"fusermount3", "-u", "-z", mnt.string()});
    }

    // Starts the engine with its secret on standard input; why not, or "".
    std::string startEngine() {
        int in[2];
        if (::pipe(in) != 0) return "no pipe";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args{orbisk_test::program_path("kvfs"), "--mount", kDrive, "--foreground"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&engine, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (rc != 0) {
            ::close(in[1]);
            engine = -1;
            return "kvfs could not be started";
        }
        engineStdin = in[1];
        const std::string line = kSecret + "\n";
        if (::write(engineStdin, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "no secret sent";
        if (!wait_until([&] { return list_dir(mnt).count(kBucket) != 0; }, 30s))
            return "the drive was not mounted; log:\n" + read_file(log);
        return "";
    }

    void stopEngine() {
        if (engine > 0) {
            ::kill(engine, SIGTERM);
            ::waitpid(engine, nullptr, 0);
            engine = -1;
        }
        if (engineStdin >= 0) ::close(engineStdin);
        engineStdin = -1;
    }

    std::size_t upToDateReports() {
        const std::string text = read_file(log), line = kDrive + ":KESTRUNE_STATUS:Up to date";
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    // The object's bytes on the peer, or nothing.
    std::optional<std::string> onPeer(const std::string& key) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        const auto slash = key.rfind('/');
        const std::string folder = "/" + kBucket + "/" + key.substr(0, slash), name = key.substr(slash + 1);
        std::vector<RepoObject> items;
        if (!s3 || !s3->listdir(folder, "", items).success()) return std::nullopt;
        for (const RepoObject& item : items) {
            if (item.name != name || item.isdir) continue;
            std::string out;
            if (item.size == 0) return out;
            if (!orbisk_test::download_all(*s3, folder + "/" + name, item.size, out)) return std::nullopt;
            return out;
        }
        return std::nullopt;
    }
    bool putOnPeer(const std::string& key, const std::string& bytes) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
        orbisk_test::TempDir dir;
        orbisk_test::LocalFile file(dir, "object", bytes);
        bool cancel = false;
        return s3 && s3->upload("/" + kBucket + "/" + key, "", "", file.fd(), &cancel).success();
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
        const std::size_t before = upToDateReports();
        auto result = orbisk_test::run_exerciser(o);
        ASSERT_TRUE(result.ok) << result.failure;
        ASSERT_TRUE(wait_until([&] { return upToDateReports() > before; }, 60s)) << "never up to date";
        for (auto& [name, bytes] : result.expected) {
            const std::string key = o.folder.filename().string() + "/" + name;
            std::optional<std::string> stored;
            wait_until([&] { return (stored = onPeer(key)) == bytes; }, 10s);
            ASSERT_TRUE(stored) << key << " is not on the peer";
            EXPECT_EQ(orbisk_test::first_difference(bytes, *stored), "") << key << " on the peer";
            expected[key] = bytes;
        }
    }

    stopEngine();
    ASSERT_EQ(startEngine(), "");
    for (auto& [key, bytes] : expected)
        EXPECT_EQ(orbisk_test::first_difference(bytes, read_file(bucket / key)), "") << key << " through the mount";
}

} // namespace
