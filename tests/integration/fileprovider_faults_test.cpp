// End to end through the File Provider host: the engine in the
// application's mode (`kvfs --mount <id> --foreground --tarnwell`) serving an
// S3 drive on moto through the fault proxy (tests/peers/fault-proxy), and the
// host process mounting the drive's folder. A peer whose range answers are
// malformed fails each read at once, with the answer named in the drive's
// status, and nothing of it is kept.
//
// The program re-runs itself through tests/peers/keyring/run-in-session, so
// the engine's keychain is a throw-away gnome-keyring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/messaging/KvMessages.h"
#include "fakes/fake_s3_drive.h"
#include "integration/fault_proxy.h"
#include "integration/mounted_engine.h"
#include "platform/fileprovider/domain_manager.h"
#include "platform/fileprovider/host.h"
#include "platform/fileprovider/host_program.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "platform/workspace/workspace.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using namespace std::chrono_literals;
using orbisk_test::read_file;
using orbisk_test::wait_until;

std::string& missing_peer() {
    static std::string reason;
    return reason;
}

// Runs the tests inside a private Secret Service session.
const bool reexec_done = orbisk_test::reexec_in_keyring_session(&missing_peer());

const std::string kDrive = "fpfaults";
const std::string kBucket = "fpfaultbucket";
const std::string kAccess = "AKIDFPFAULTS";
const std::string kSecret = "secret-of-the-fp-fault-drive";

class HostFaults : public ::testing::Test {
protected:
    static inline orbisk_test::Peer* moto = nullptr;
    static inline orbisk_test::FaultProxy* proxy = nullptr;
    static inline orbisk_test::TempDir* home = nullptr;
    static inline pid_t engine = -1;
    static inline std::unique_ptr<fp::DomainManager> manager;
    static inline std::unique_ptr<orbisk::workspace::InstanceLock> app_lock;
    static inline fs::path mnt;
    static inline fs::path log;

    static fp::Domain domain() { return fp::Domain{"com.tarnwell.FP Faults." + kDrive + ".ro", "FP Faults"}; }

    static void SetUpTestSuite() {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) return;
        const std::string kvfs = orbisk_test::program_path("kvfs");
        const std::string host = orbisk_test::program_path("orbisk-fileprovider");
        if (const std::string why = orbisk_test::fuse_unusable(); !why.empty()) return void(missing_peer() = why);
        if (!fs::exists(host)) return void(missing_peer() = "orbisk-fileprovider was not built");
        moto = new orbisk_test::Peer("moto");
        if (!moto->available()) return void(missing_peer() = moto->skip_reason());
        proxy = new orbisk_test::FaultProxy(*moto);
        if (!proxy->available()) return void(missing_peer() = proxy->skip_reason());
        home = new orbisk_test::TempDir();
        orbisk_test::use_private_home(home->path());
        // The messaging client would start the application; there is none here.
        ::setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);
        app_lock = orbisk::workspace::InstanceLock::acquire(orbisk::workspace::kApplicationId);
        if (!app_lock) return void(missing_peer() = "the application's instance lock cannot be taken");
        if (orbisk_test::plain_request("PUT", moto->setting("ENDPOINT") + "/" + kBucket).status != 200)
            return void(missing_peer() = "the bucket could not be made");
        const std::string endpoint = proxy->endpoint();
        auto store = orbisk::keychain::make_secret_service_store();
        if (!store || store->add(endpoint, kAccess, kSecret) != orbisk::keychain::kOk)
            return void(missing_peer() = "the private Secret Service did not take the drive's secret");
        const nlohmann::json records = nlohmann::json::array({{{"name", "FP Faults"},
                                                               {"id", kDrive},
                                                               {"type", "s3"},
                                                               {"host", endpoint},
                                                               {"username", kAccess},
                                                               {"enabled", "true"}}});
        fs::create_directories(home->path() / "data/Orbisk");
        std::ofstream(home->path() / "data/Orbisk/favorites.json") << records.dump(2);
        log = home->path() / "kvfs.log";
        engine = orbisk_test::spawn_logged({kvfs, "--mount", kDrive, "--foreground", "--tarnwell"}, log.string());
        if (engine <= 0) return void(missing_peer() = "kvfs could not be started");
        if (!wait_until([] { return orbisk::msgport::RemotePort::open(KvMessages::serverPortName(kDrive)) != nullptr; },
                        30s))
            return void(missing_peer() = "the engine serves no command port; its output:\n" + read_file(log));
        manager = std::make_unique<fp::DomainManager>(host);
        mnt = home->path() / "CloudStorage" / "Orbisk-FPFaults";
        if (auto err = manager->addDomain(domain()))
            return void(missing_peer() = "the domain was not added: " + err->message);
        if (!wait_until([] { return fp::isMountPoint(mnt); }, 90s))
            missing_peer() = "the drive was not mounted; engine log:\n" + read_file(log);
    }

    static void TearDownTestSuite() {
        if (manager) manager->removeAllDomains();
        manager.reset();
        if (!mnt.empty() && fp::isMountPoint(mnt)) orbisk_test::run_on_path({"fusermount3", "-u", "-z", mnt.string()});
        if (engine > 0) {
            ::kill(engine, SIGTERM);
            ::waitpid(engine, nullptr, 0);
            engine = -1;
        }
        app_lock.reset();
        delete proxy;
        proxy = nullptr;
        delete moto;
        moto = nullptr;
        delete home;
        home = nullptr;
        orbisk_test::release_idle_curl_handles();
    }

    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr)
            GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        if (!missing_peer().empty()) GTEST_SKIP() << missing_peer();
        ASSERT_TRUE(set_mode("pass"));
    }
    void TearDown() override {
        if (proxy != nullptr && proxy->available()) set_mode("pass");
    }

    static bool set_mode(const std::string& mode) { return proxy->set_mode(mode); }
    static bool put_on_peer(const std::string& key, const std::string& bytes) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = orbisk_test::make_s3_drive(keychain, moto->setting("ENDPOINT"), kAccess, kSecret);
        return orbisk_test::put_object(*s3, kBucket, key, bytes);
    }
};

// Each small file read while the peer's range answers promise a byte more
// than they carry fails at the first answer (no asking again with pauses
// between), the drive's status names the malformed answer, and once the
// peer answers well each file reads whole.
TEST_F(HostFaults, AMalformedRangeAnswerFailsTheReadAtOnceAndIsNotKept) {
    constexpr int kFiles = 10;
    auto name = [](int i) { return "fp-malformed-" + std::to_string(i) + ".txt"; };
    auto bytes = [](int i) { return "file " + std::to_string(i) + " through the host\n"; };
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(put_on_peer(name(i), bytes(i)));
    const fs::path bucket = mnt / kBucket;
    ASSERT_TRUE(wait_until([&] { return fs::exists(bucket / name(kFiles - 1)); }, 60s));
    ASSERT_TRUE(set_mode("overlong"));
    const int before = proxy->count("overlong");
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(name(i));
        // The host fetches a file when it is opened: the open or the read fails.
        errno = 0;
        const int fd = ::open((bucket / name(i)).c_str(), O_RDONLY);
        char buffer[256];
        const ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : -1;
        const int error = errno;
        if (fd >= 0) ::close(fd);
        EXPECT_LT(n, 0);
        EXPECT_EQ(error, EIO) << std::strerror(error);
    }
    // Without asking each file's answer again and again, with pauses between.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_LE(proxy->count("overlong") - before, kFiles * 3);
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(log).find(":KESTRUNE_STATUS:Cannot read /" + kBucket + "/" + name(0) + " from " +
                                       proxy->endpoint() + ": its answer is malformed") != std::string::npos;
        },
        5s));

    ASSERT_TRUE(set_mode("pass"));
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(bucket / name(i)), bytes(i)) << name(i);
}

} // namespace
