// End to end: `orbisk` offscreen in a temporary home with one S3 drive on
// moto_server. A second instance takes over from one whose drive runs and
// keeps the drive mounted; a lone host's listing launches
// `orbisk --provider-launched`, which answers it. In the first case: Its in-process engine connects, the drive's domain is added
// and its host mounts the bucket list at the drive's folder, the window
// lists the bucket ("updated buckets"; a SIGUSR1 snapshot shows "Connected"
// and the bucket), and SIGTERM ends it cleanly.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/fileprovider/domain_manager.h"
#include "platform/fileprovider/host.h"
#include "platform/keychain/keychain.h"
#include "fakes/fake_s3_drive.h"
#include "support/test_support.h"

extern char** environ;

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using namespace std::chrono_literals;
using nlohmann::json;
using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::wait_until;

namespace {

std::string& missingPeer() {
    static std::string reason;
    return reason;
}

const bool reexecDone = orbisk_test::reexec_in_keyring_session(&missingPeer());

const std::string kBucket = "appbucket";
const std::string kAccess = "AKIDAPPE2E";
const std::string kSecret = "secret-of-the-app-drive";

int ended(pid_t pid, std::chrono::milliseconds limit) {
    int status = -1;
    return wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit) ? status : -1;
}

// A file of /proc/<pid> (its NUL-separated arguments or environment), ""
// once the process is gone.
std::string procFile(const std::string& pid, const char* name) {
    std::string text;
    const int fd = ::open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

std::string cmdlineOf(const std::string& pid) { return procFile(pid, "cmdline"); }

// Processes running `program` with `argument`, by /proc.
std::vector<pid_t> processesOf(const std::string& program, const std::string& argument) {
    std::vector<pid_t> found;
    for (const auto& name : list_dir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = cmdlineOf(name);
        if (cmdline.rfind(program + '\0', 0) == 0 && cmdline.find('\0' + argument + '\0') != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Applications launched by a host (`--provider-launched`) in the runtime
// folder `runtime` that are not in `before`: another test of the same build
// may have one of its own running.
std::vector<pid_t> launchedSince(const std::string& program, const fs::path& runtime,
                                 const std::vector<pid_t>& before = {}) {
    const std::string mine = std::string("ORBISK_RUNTIME_DIR=") + runtime.c_str() + '\0';
    std::vector<pid_t> now;
    for (pid_t pid : processesOf(program, "--provider-launched")) {
        if (std::find(before.begin(), before.end(), pid) != before.end()) continue;
        if (('\0' + procFile(std::to_string(pid), "environ")).find('\0' + mine) != std::string::npos) now.push_back(pid);
    }
    return now;
}

class OrbiskEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missingPeer();
        if (!fs::exists(program)) GTEST_SKIP() << "orbisk was not built (no Qt)";
        if (!fs::exists(host)) GTEST_SKIP() << "orbisk-fileprovider was not built";
        if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
        if (orbisk_test::which("fusermount3").empty()) GTEST_SKIP() << "fusermount3 is not on PATH";
        peer = std::make_unique<orbisk_test::Peer>("moto");
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();

        orbisk_test::use_private_home(h);
        fs::create_directories(h / "data/Orbisk");
        fs::create_directories(h / "snap");
        // The application and the host find each other as siblings in the
        // build's bin folder, as installed: no path is handed down.
        ::unsetenv("ORBISK_FILEPROVIDER_PATH");
        ::unsetenv("ORBISK_APPLICATION_PATH");
        ::setenv("ORBISK_UI_SNAPSHOT_DIR", (h / "snap").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

        endpoint = peer->setting("ENDPOINT");
        orbisk_test::plain_request("PUT", endpoint + "/" + kBucket);
        auto store = orbisk::keychain::make_secret_service_store();
        ASSERT_TRUE(store && store->add(endpoint, kAccess, kSecret) == orbisk::keychain::kOk);
        const json records = json::array({{{"name", "App Drive"},
                                           {"id", id},
                                           {"type", "s3"},
                                           {"host", endpoint},
                                           {"username", kAccess},
                                           {"enabled", "true"}}});
        std::ofstream(h / "data/Orbisk/favorites.json") << records.dump(2);
    }
    void TearDown() override {
        if (!peer || !peer->available()) return;
        // An application that a host launched for this test ends with it.
        for (pid_t pid : processesOf(program, "--provider-launched")) {
            ::kill(pid, SIGTERM);
            wait_until([&] { return cmdlineOf(std::to_string(pid)).empty(); }, 30s);
        }
        fp::DomainManager manager(host);
        manager.removeAllDomains();
        if (fp::isMountPoint(mnt)) orbisk_test::run_on_path({"fusermount3", "-u", "-z", mnt.string()});
    }
    bool said(const std::string& out, const std::string& line, std::chrono::milliseconds limit) {
        return wait_until([&] { return read_file(out).find(line) != std::string::npos; }, limit);
    }
    std::string hostLog() { return read_file(fp::domainFolder(domain) / "host.log"); }

    const std::string program = orbisk_test::program_path("orbisk");
    const std::string host = orbisk_test::program_path("orbisk-fileprovider");
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string domain = "com.tarnwell.App Drive." + id + ".ro";
    std::unique_ptr<orbisk_test::Peer> peer;
    orbisk_test::TempDir home;
    const fs::path h = home.path();
    const fs::path mnt = h / "CloudStorage" / "Orbisk-AppDrive";
    std::string endpoint;
};

} // namespace

TEST_F(OrbiskEndToEnd, ConnectsMountsAndEndsCleanly) {
    const std::string out = (h / "orbisk.txt").string();
    const pid_t app = orbisk_test::spawn_logged({program}, out);
    ASSERT_GT(app, 0);
    const bool added = said(out, "added", 90s);
    EXPECT_TRUE(added) << read_file(out);
    const bool mounted = added && wait_until([&] { return list_dir(mnt).count(kBucket) > 0; }, 60s);
    EXPECT_TRUE(mounted) << hostLog();

    // The root view lists the connected drive's buckets.
    EXPECT_TRUE(said(out, "updated buckets", 30s)) << read_file(out);
    ::kill(app, SIGUSR1);
    const bool snapped = wait_until(
        [&] {
            for (const auto& name : list_dir(h / "snap")) {
                if (!name.ends_with(".txt")) continue;
                const std::string dump = read_file(h / "snap" / name);
                if (dump.find("Connected") != std::string::npos && dump.find(kBucket) != std::string::npos) return true;
            }
            return false;
        },
        20s);
    EXPECT_TRUE(snapped);

    ::kill(app, SIGTERM);
    const int status = ended(app, 30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(out);
}

TEST_F(OrbiskEndToEnd, SecondInstanceTakesOverARunningDrive) {
    const std::string out1 = (h / "first.txt").string(), out2 = (h / "second.txt").string();
    const pid_t first = orbisk_test::spawn_logged({program}, out1);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(said(out1, "added", 90s)) << read_file(out1);
    ASSERT_TRUE(wait_until([&] { return list_dir(mnt).count(kBucket) > 0; }, 60s)) << hostLog();

    const pid_t second = orbisk_test::spawn_logged({program}, out2);
    ASSERT_GT(second, 0);
    // The first ends on its own (stopping its engine) before the second
    // starts the drive; it is never killed.
    const int status = ended(first, 30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(out1);
    // The second's own engine connects and lists the buckets. The host,
    // which lost the first's engine, finds the second running all along and
    // launches no other instance (which would end the second or run the
    // drive beside it).
    EXPECT_TRUE(said(out2, "added", 90s)) << read_file(out2);
    EXPECT_TRUE(said(out2, "updated buckets", 30s)) << read_file(out2);
    EXPECT_EQ(launchedSince(program, h / "run"), std::vector<pid_t>{}) << hostLog();
    EXPECT_EQ(read_file(out2).find("killed"), std::string::npos) << read_file(out2);
    // The domain stayed registered: the host kept serving the folder.
    EXPECT_EQ(read_file(out2).find("removed"), std::string::npos) << read_file(out2);
    EXPECT_TRUE(wait_until([&] { return list_dir(mnt).count(kBucket) > 0; }, 30s)) << hostLog();

    ::kill(second, SIGTERM);
    const int status2 = ended(second, 30s);
    EXPECT_TRUE(WIFEXITED(status2) && WEXITSTATUS(status2) == 0) << status2 << "\n" << read_file(out2);
}

TEST_F(OrbiskEndToEnd, LoneHostsListingLaunchesTheApplication) {
    // Another test of the same build may have a launched application of its
    // own running meanwhile: only one that appears now counts.
    const std::vector<pid_t> before = processesOf(program, "--provider-launched");
    const auto launchedNow = [&] { return launchedSince(program, h / "run", before); };
    fp::DomainManager manager(host);
    ASSERT_FALSE(manager.addDomain({domain, "App Drive"}).has_value());
    // The host waits for the drive's engine, which only the application
    // runs (its port lookups give up after about a minute), and launches
    // the application, kept in the background, once its loop runs.
    std::vector<pid_t> launched;
    EXPECT_TRUE(wait_until([&] { return !(launched = launchedNow()).empty(); }, 150s))
        << hostLog();
    EXPECT_TRUE(wait_until([&] { return list_dir(mnt).count(kBucket) > 0; }, 90s)) << hostLog();
    for (pid_t pid : launched) {
        ::kill(pid, SIGTERM);
        EXPECT_TRUE(wait_until([&] { return cmdlineOf(std::to_string(pid)).empty(); }, 30s));
    }
}
