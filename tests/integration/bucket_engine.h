// The bucket tests' engine: one drive of the moto peer served by a real
// `kvfs --mount <id> --foreground --tarnwell` in a temporary home, its secret
// in a private Secret Service, this program talking to it through
// `KvMessages` as the application ("kvuiclient"); boto3 (bucket_boto.py)
// sets buckets up and reads them back. The main queue is a ManualQueue that
// the tests pump in real time (pump), so the headless host can run on it.
//
// A program including this re-runs itself in the keyring session.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/messaging/KvMessages.h"
#include "app/connections/Store.h"
#include "core/logging.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "platform/ui/headless_host.h"
#include "support/test_support.h"

extern char** environ;

namespace bucket_engine {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string& missingPeer() {
    static std::string reason;
    return reason;
}
inline const bool kReexecDone = orbisk_test::reexec_in_keyring_session(&missingPeer());

inline const std::string kDrive = "bkt-engine";
inline const std::string kUser = "AKIDBUCKETS";
inline const std::string kSecret = "secret-of-the-bucket-drive";

// Documents the tests apply: a CORS rule for https://example.org, a
// lifecycle rule "expire-tmp" and a replication rule "r1" to `destination`.
inline const std::string kCors =
    "<CORSConfiguration><CORSRule><AllowedOrigin>https://example.org</AllowedOrigin><AllowedMethod>GET</AllowedMethod>"
    "</CORSRule></CORSConfiguration>";
inline const std::string kLifecycle =
    "<LifecycleConfiguration><Rule><ID>expire-tmp</ID><Filter><Prefix>tmp/</Prefix></Filter><Status>Enabled</Status>"
    "<Expiration><Days>7</Days></Expiration></Rule></LifecycleConfiguration>";
inline std::string replicationTo(const std::string& destination) {
    return "<ReplicationConfiguration><Role>arn:aws:iam::123456789012:role/replication</Role><Rule><ID>r1</ID>"
           "<Status>Enabled</Status><Prefix></Prefix><Destination><Bucket>arn:aws:s3:::" +
           destination + "</Bucket></Destination></Rule></ReplicationConfiguration>";
}
// A policy that lets everyone read the objects of `bucket`.
inline nlohmann::json policyFor(const std::string& bucket) {
    return {{"Version", "2012-10-17"},
            {"Statement", nlohmann::json::array({{{"Sid", "read"}, {"Effect", "Allow"}, {"Principal", "*"},
                                                  {"Action", "s3:GetObject"},
                                                  {"Resource", "arn:aws:s3:::" + bucket + "/*"}}})}};
}

// The peer, the home and the engine, shared by a program's tests.
struct Engine {
    std::unique_ptr<orbisk_test::Peer> peer;
    std::unique_ptr<orbisk_test::TempDir> home;
    std::string endpoint;
    pid_t pid = -1;
    std::string skip;  // why the tests cannot run ("" when they can)

    fs::path favorites() const { return home->path() / "data/Orbisk/favorites.json"; }
    std::string log() const { return (home->path() / "kvfs.log").string(); }

    void start() {
        kvlog::configure_logging();
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) {
            skip = "no private Secret Service: " + missingPeer();
            return;
        }
        if (orbisk_test::run_program({"/usr/bin/env", "python3", "-c", "import boto3"}) != 0) {
            skip = "boto3 is not installed";
            return;
        }
        peer = std::make_unique<orbisk_test::Peer>("moto");
        if (!peer->available()) {
            skip = peer->skip_reason();
            return;
        }
        home = std::make_unique<orbisk_test::TempDir>();
        orbisk_test::use_private_home(home->path());
        setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);  // the launch test asks for nothing real
        endpoint = peer->setting("ENDPOINT");
        auto store = orbisk::keychain::make_secret_service_store();
        if (!store || store->add(endpoint, kUser, kSecret) != orbisk::keychain::kOk) {
            skip = "the private Secret Service did not take the drive's secret";
            return;
        }
        nlohmann::json records = nlohmann::json::array(
            {{{"name", "Bucket Drive"}, {"id", kDrive}, {"type", "s3"}, {"host", endpoint}, {"username", kUser},
              {"enabled", "true"}}});
        fs::create_directories(favorites().parent_path());
        std::ofstream(favorites()) << records.dump(2);
        launch();
    }
    void launch() {
        const std::string kvfs = orbisk_test::program_path("kvfs");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args = {kvfs, "--mount", kDrive, "--foreground", "--tarnwell"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, kvfs.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid <= 0) {
            skip = "kvfs could not be started";
            return;
        }
        for (int i = 0; i < 600; ++i) {
            if (orbisk::msgport::RemotePort::open(KvMessages::serverPortName(kDrive))) return;
            std::this_thread::sleep_for(50ms);
        }
        skip = "the engine did not serve its port:\n" + orbisk_test::read_file(log());
    }
    void stop(int signal = SIGTERM) {
        if (pid <= 0) return;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Engine() { stop(); }

    // Stops the engine and returns once every one of its threads is stopped:
    // kill() returns before the stop reaches all threads, and a thread still
    // running could serve one more request.
    void pause() const {
        ::kill(pid, SIGSTOP);
        const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
        auto allStopped = [&tasks] {
            std::error_code ec;
            for (const auto& task : fs::directory_iterator(tasks, ec)) {
                const std::string stat = orbisk_test::read_file(task.path() / "stat");
                const auto close = stat.rfind(')');  // the name may hold spaces
                if (close == std::string::npos || close + 2 >= stat.size()) return false;
                const char state = stat[close + 2];
                if (state != 'T' && state != 't') return false;
            }
            return !ec;
        };
        for (int i = 0; i < 2000 && !allStopped(); ++i) std::this_thread::sleep_for(5ms);
    }
    void resume() const { ::kill(pid, SIGCONT); }

    // Runs bucket_boto.py; its standard output, or "" with a test failure.
    std::string boto(const std::string& command, const std::string& argument) const {
        const auto out = orbisk_test::run_capturing(
            {"python3", orbisk_test::source_path("tests/integration/bucket_boto.py"), endpoint, command, argument});
        EXPECT_EQ(out.exit_code, 0) << "bucket_boto.py " << command << " " << argument;
        return out.out;
    }
    // The settings boto3 reads of `bucket`.
    nlohmann::json read(const std::string& bucket) const {
        auto parsed = nlohmann::json::parse(boto("read", bucket), nullptr, false);
        return parsed.is_discarded() ? nlohmann::json::object() : parsed;
    }
};

// The main queue in virtual time and its clock, made once for the program:
// an answer that comes between two tests is handed over on it and runs at the
// next pump. (Handed to a queue that is gone or never run, it would hold the
// reply port's hand-over for good, and no later answer would come through.)
struct MainQueue {
    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue queue{clock};
    MainQueue() { orbisk::dispatch::set_main_queue(&queue); }
};
inline MainQueue& mainQueue() {
    static MainQueue* const made = new MainQueue;  // in use until the process ends
    return *made;
}

// The main queue pumped in real time while the engine answers; a store over
// the engine's connections file.
class Session {
public:
    explicit Session(const Engine& engine) {
        KvMessages::sharedInstance().setKvMessagesName("kvuiclient");
        store = std::make_shared<orbisk::app::Store>(engine.favorites().string(),
                                                     orbisk::defaults::Defaults(engine.home->path() / "defaults.json"));
        // The first request makes the reply port and introduces it to the
        // engine: wait for its answer before the tests' requests. (Under a
        // loaded machine the first loads sent at once were seen to go
        // unanswered now and then.)
        for (int attempt = 0; attempt < 3 && !warm; ++attempt) {
            auto answered = std::make_shared<bool>(false);
            (void)KvMessages::sharedInstance().getBuckets(kDrive, [answered](const std::string&, const KvMessages::Error&) {
                *answered = true;
            });
            warm = pump([answered] { return *answered; }, 20s);
        }
    }
    bool warm = false;  // the engine answered the first request
    // Runs the main queue (10 ms of virtual time per round) and the host
    // until `done` or `limit` of real time has passed; `done`'s last answer.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            main.advance(10ms);
            if (host) host->settle();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
    }
    // Selects `name` of the drive with a clean copy, as the bucket list does,
    // and loads its ten settings; true once all ten have answered.
    orbisk::app::BucketPtr selectAndLoad(const std::string& name) {
        auto bucket = std::make_shared<orbisk::app::Bucket>(name, orbisk::app::Date(std::chrono::seconds(1'700'000'000)),
                                                            kDrive, store->drives().at(0));
        bucket->cleanBucket = bucket->copy();
        store->setSelectedBucket(bucket);
        loadSelected();
        return bucket;
    }
    bool loadSelected() {
        int answered = 0;
        auto token = store->subscribe([&answered] { ++answered; });
        store->loadBucketSettings();
        const bool all = pump([&answered] { return answered >= 10; });
        store->unsubscribe(token);
        EXPECT_TRUE(all) << "not every load answered";
        return all;
    }
    void show(std::function<orbisk::ui::Node()> root) {
        host = std::make_unique<orbisk::ui::HeadlessHost>(main, std::move(root));
        host->settle();
    }

    // Presses the shown apply button and waits for its answer.
    bool apply() {
        if (!host->press(orbisk::ui::by_label("Apply Changes"))) return false;
        return pump([this] { return !host->find(orbisk::ui::by_label("Applying Changes...")); }, 120s);
    }
    // The message of the alert shown, or "<no alert>".
    std::string alertMessage() const {
        for (const auto& path : host->renderer().order()) {
            const orbisk::ui::Node* n = host->renderer().node_at(path);
            if (n->alert_shown && n->alert && n->alert_shown->get()) return n->alert->message;
        }
        return "<no alert>";
    }

    orbisk::VirtualClock& clock = mainQueue().clock;
    orbisk::dispatch::ManualQueue& main = mainQueue().queue;
    std::shared_ptr<orbisk::app::Store> store;
    std::unique_ptr<orbisk::ui::HeadlessHost> host;
};

} // namespace bucket_engine
