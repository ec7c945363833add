// End to end: `orbisk` offscreen in a temporary home with one S3 drive on
// moto_server. Its in-process engine connects, the drive's domain is added
// and its host mounts the bucket list at the drive's folder, a SIGUSR1
// snapshot of the window shows "Connected", and SIGTERM ends it cleanly.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace

TEST(OrbiskEndToEnd, ConnectsMountsAndEndsCleanly) {
    if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missingPeer();
    const std::string program = std::string(ORBISK_BINARY_DIR) + "/app/orbisk";
    const std::string host = std::string(ORBISK_BINARY_DIR) + "/fileprovider/orbisk-fileprovider";
    if (!fs::exists(program)) GTEST_SKIP() << "orbisk was not built (no Qt)";
    if (!fs::exists(host)) GTEST_SKIP() << "orbisk-fileprovider was not built";
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    if (orbisk_test::which("fusermount3").empty()) GTEST_SKIP() << "fusermount3 is not on PATH";
    orbisk_test::Peer peer("moto");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();

    orbisk_test::TempDir home;
    const fs::path h = home.path();
    for (const char* sub : {"data/Orbisk", "config", "run", "snap"}) fs::create_directories(h / sub);
    fs::permissions(h / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
    ::setenv("ORBISK_RUNTIME_DIR", (h / "run").c_str(), 1);
    ::setenv("ORBISK_FILEPROVIDER_PATH", host.c_str(), 1);
    ::setenv("ORBISK_UI_SNAPSHOT_DIR", (h / "snap").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    const std::string endpoint = peer.setting("ENDPOINT");
    orbisk_test::plain_request("PUT", endpoint + "/" + kBucket);
    auto store = orbisk::keychain::make_secret_service_store();
    ASSERT_TRUE(store && store->add(endpoint, kAccess, kSecret) == orbisk::keychain::kOk);
    const std::string id = "0123456789abcdef0123456789abcdef";
    const json records = json::array(
        {{{"name", "App Drive"}, {"id", id}, {"type", "s3"}, {"host", endpoint}, {"username", kAccess}, {"enabled", "true"}}});
    std::ofstream(h / "data/Orbisk/favorites.json") << records.dump(2);

    const std::string out = (h / "orbisk.txt").string();
    const pid_t app = orbisk_test::spawn_logged({program}, out);
    ASSERT_GT(app, 0);
    const fs::path mnt = h / "CloudStorage" / "Orbisk-AppDrive";
    const bool added = wait_until([&] { return read_file(out).find("added") != std::string::npos; }, 90s);
    EXPECT_TRUE(added) << read_file(out);
    const bool mounted = added && wait_until([&] { return list_dir(mnt).count(kBucket) > 0; }, 60s);
    EXPECT_TRUE(mounted) << read_file(fp::domainFolder("com.tarnwell.App Drive." + id + ".ro") / "host.log");

    ::kill(app, SIGUSR1);
    const bool snapped = wait_until(
        [&] {
            for (const auto& name : list_dir(h / "snap"))
                if (name.ends_with(".txt") && read_file(h / "snap" / name).find("Connected") != std::string::npos)
                    return true;
            return false;
        },
        20s);
    EXPECT_TRUE(snapped);

    ::kill(app, SIGTERM);
    const int status = ended(app, 30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(out);

    fp::DomainManager manager(host);
    manager.removeAllDomains();
    if (fp::isMountPoint(mnt)) orbisk_test::run_on_path({"fusermount3", "-u", "-z", mnt.string()});
}
