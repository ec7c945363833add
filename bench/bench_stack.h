// The whole running system for the end-to-end benchmarks: a private home,
// moto_server (tests/peers/moto/start) holding one bucket with a large object
// of pseudo-random bytes and a folder of many empty objects, the drive's
// secret in a private Secret Service and its record in favorites.json, the
// engine program (`kvfs --mount <id> --foreground --tarnwell`) serving it,
// and a client speaking the wire format to the engine's command port.
//
// Programs using it re-run themselves through
// tests/peers/keyring/run-in-session (reexec_in_keyring_session).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/dispatch.h"
#include "platform/fileprovider/host.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "tarnwell.h"

extern char** environ;

namespace bench_stack {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace mp = orbisk::msgport;
namespace kc = orbisk::keychain;

inline const std::string kDrive = "bench-drive";
inline const std::string kDriveName = "Bench Drive";
inline const std::string kBucket = "twbench";
inline const std::string kAccessKey = "AKIDTWBENCH";
inline const std::string kSecret = "secret-of-the-bench-drive";

// Seeds `count` empty objects "<prefix>object-NNNNN" with 16 threads.
inline constexpr const char* kSeed = R"PY(
import sys, concurrent.futures
import boto3
endpoint, bucket, prefix, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                  aws_access_key_id="AKIDTWBENCH", aws_secret_access_key="seed")
def put(i):
    s3.put_object(Bucket=bucket, Key="%sobject-%05d" % (prefix, i), Body=b"")
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    list(pool.map(put, range(count)))
)PY";

inline fs::path source_dir() { return fs::path(__FILE__).parent_path().parent_path(); }

inline fs::path own_exe() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    return exe;
}

// The build folder (the benchmark programs live in <build>/bench).
inline fs::path build_dir() { return own_exe().parent_path().parent_path(); }

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts argv (no shell) with standard output and error to `out_path`;
// the process id, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs argv (no shell) with its output to `out_path` (or /dev/null); true
// when it exits with 0.
inline bool run(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
    const pid_t pid = spawn(argv, out_path);
    if (pid < 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds that argv takes, or a negative number when it fails.
inline double timed(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    return run(argv) ? seconds_since(start) : -1.0;
}

// KEY=VALUE lines of the peer's settings file.
inline std::map<std::string, std::string> read_settings(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Unless already inside the private Secret Service session, re-runs this
// program through the wrapper (does not return then).
inline void reexec_in_keyring_session(int argc, char** argv) {
    if (std::getenv("ORBISK_KEYRING_SESSION") != nullptr) return;
    const std::string wrapper = (source_dir() / "tests/peers/keyring/run-in-session").string();
    const std::string exe = own_exe().string();
    std::vector<char*> args = {const_cast<char*>(wrapper.c_str()), const_cast<char*>(exe.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(wrapper.c_str(), args.data());
    std::fprintf(stderr, "cannot run %s\n", wrapper.c_str());
    std::exit(1);
}

// A client's reply port: records every message by message id.
class Recorder {
public:
    explicit Recorder(const std::string& kind) {
        port_ = mp::LocalPort::create(
            Tarnwell::port_name(kind, kDrive),
            [this](int32_t msgid, const std::string& data) -> mp::ReplyData {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_[msgid].push_back(data);
                changed_.notify_all();
                return std::string();
            },
            orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_));
    }
    ~Recorder() {
        if (port_) port_->invalidate();
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    bool ok() const { return port_ != nullptr; }
    // The first message of msgid that is not a progress report ("" after the limit).
    std::string wait_final(int32_t msgid, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        size_t seen = 0;
        changed_.wait_for(lock, limit, [&] {
            auto& list = messages_[msgid];
            for (; seen < list.size(); ++seen) {
                const std::string& m = list[seen];
                if (m.rfind(R"({"status": "progress")", 0) == 0) continue;
                found = m;
                return true;
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int32_t, std::vector<std::string>> messages_;
    std::shared_ptr<mp::LocalPort> port_;
};

// Requests to the engine's command port, answered on the recorder's port.
class Client {
public:
    Client(std::shared_ptr<mp::RemotePort> server, Recorder& kv) : server_(std::move(server)), kv_(kv) {}
    std::string answer(const json& request, std::chrono::seconds limit = 600s) {
        const int32_t id = next_id_++;
        if (server_->send(id, request.dump(), 5000ms) != mp::SendResult::success) return "";
        return kv_.wait_final(id, limit);
    }
    json listing(const std::string& id) {
        const json parsed =
            json::parse(answer({{"command", "enumerateItemsJSON"}, {"identifier", id}}), nullptr, false);
        return parsed.is_array() ? parsed : json::array();
    }
    static std::string id_in(const json& list, const std::string& name) {
        for (const auto& e : list) {
            if (e.value("name", "") == name) return e.value("itemID", "");
        }
        return "";
    }

private:
    std::shared_ptr<mp::RemotePort> server_;
    Recorder& kv_;
    int32_t next_id_ = 100;
};

// A child process stopped with `signal` and waited for when it goes.
struct Child {
    pid_t pid = -1;
    int signal = SIGTERM;
    ~Child() { stop(); }
    void stop() {
        if (pid > 0) {
            ::kill(pid, signal);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

// The private home, the peer with its sample data, the secret and the
// connections file; then the engine.
class Stack {
public:
    explicit Stack(const std::string& name)
        : home(fs::temp_directory_path() / (name + "." + std::to_string(::getpid()))) {}
    ~Stack() {
        engine.stop();
        if (moto_started) run({(source_dir() / "tests/peers/moto/stop").string(), (home / "moto").string()});
        // Never remove through a folder that is still mounted.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home / "CloudStorage", ec)) {
            if (orbisk::fileprovider::isMountPoint(entry.path())) {
                std::fprintf(stderr, "left %s behind: %s is still mounted\n", home.c_str(), entry.path().c_str());
                return;
            }
        }
        fs::remove_all(home, ec);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Peer, sample data, secret and connections file. False (with a line on
    // standard error) when a part of it could not be made.
    bool prepare(size_t big_bytes, int objects) {
        for (const char* sub : {"data/Orbisk", "config", "run", "moto"}) fs::create_directories(home / sub);
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("ORBISK_RUNTIME_DIR", (home / "run").c_str(), 1);
        if (!run({(source_dir() / "tests/peers/moto/start").string(), (home / "moto").string()}))
            return fail("moto_server did not start (is it on PATH?)");
        moto_started = true;
        endpoint = read_settings(home / "moto/settings")["ENDPOINT"];
        if (!run({"curl", "-s", "-f", "-X", "PUT", endpoint + "/" + kBucket})) return fail("could not create the bucket");

        // The large object, uploaded with curl from a file of pseudo-random
        // bytes; readable without a signature so that curl fetches it as plainly.
        std::printf("preparing %.0f MiB object and %d small objects ...\n", static_cast<double>(big_bytes) / 1048576.0,
                    objects);
        std::fflush(stdout);
        const fs::path payload = home / "payload.bin";
        {
            std::ofstream out(payload, std::ios::binary);
            std::string chunk(8 * 1024 * 1024, '\0');
            uint32_t x = 12345;
            for (size_t at = 0; at < big_bytes; at += chunk.size()) {
                for (auto& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
                out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), big_bytes - at)));
            }
        }
        const bool uploaded = run({"curl", "-s", "-f", "-H", "x-amz-acl: public-read", "-T", payload.string(),
                                   endpoint + "/" + kBucket + "/big.bin"});
        fs::remove(payload);
        if (!uploaded) return fail("uploading the large object failed");
        if (!run({"python3", "-c", kSeed, endpoint, kBucket, "many/", std::to_string(objects)}))
            return fail("seeding the folder failed (python3 with boto3 is needed)");

        auto store = kc::make_secret_service_store();
        if (!store || store->add(endpoint, kAccessKey, kSecret) != kc::kOk)
            return fail("the private Secret Service did not take the drive's secret");
        const json records = json::array({{{"name", kDriveName},
                                           {"id", kDrive},
                                           {"type", "s3"},
                                           {"host", endpoint},
                                           {"username", kAccessKey},
                                           {"enabled", "true"}}});
        std::ofstream(home / "data/Orbisk/favorites.json") << records.dump(2);
        return true;
    }

    // Starts the engine and waits for its command port.
    std::shared_ptr<mp::RemotePort> start_engine() {
        engine.pid = spawn({(build_dir() / "src/kvfs").string(), "--mount", kDrive, "--foreground", "--tarnwell"},
                           (home / "kvfs.log").string());
        if (engine.pid <= 0) return fail("could not start the engine"), nullptr;
        std::shared_ptr<mp::RemotePort> server;
        for (int i = 0; i < 600 && !server; ++i) {
            server = mp::RemotePort::open(Tarnwell::port_name("kvserver", kDrive));
            if (!server) std::this_thread::sleep_for(50ms);
        }
        if (!server) fail("the engine's port did not appear (see its log)");
        return server;
    }

    std::string url(const std::string& key) const { return endpoint + "/" + kBucket + "/" + key; }

    static bool fail(const char* why) {
        std::fprintf(stderr, "%s\n", why);
        return false;
    }

    const fs::path home;
    std::string endpoint;
    Child engine{-1, SIGTERM};

private:
    bool moto_started = false;
};

} // namespace bench_stack
