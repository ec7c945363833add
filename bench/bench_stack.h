// The whole running system for the end-to-end benchmarks: a private home,
// an S3 peer holding one bucket with a large object of pseudo-random bytes,
// a folder of many empty objects and optionally a folder of small files (the
// peer: moto_server (tests/peers/moto/start), moto with nginx in front
// serving the objects' bytes, or the benchmarks' own fast peer), the drive's
// secret in a private Secret Service and its record in favorites.json, the
// engine program (`kvfs --mount <id> --foreground --tarnwell`) serving it,
// and a client speaking the wire format to the engine's command port.
//
// Programs using it re-run themselves through
// tests/peers/keyring/run-in-session (reexec_in_keyring_session).
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_process.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fileprovider/host.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "engine/tarnwell.h"

namespace bench_stack {

using namespace bench_process;
using namespace std::chrono_literals;
using json = nlohmann::json;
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

// Seeds `count` objects "<prefix>file-NNNN" of `size` bytes on the peer and
// writes the same bytes below `mirror` (the fast peer's folder) when given.
inline constexpr const char* kSeedSmall = R"PY(
import os, sys, concurrent.futures
import boto3
endpoint, bucket, prefix, count, size, mirror = sys.argv[1:7]
count, size = int(count), int(size)
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                  aws_access_key_id="AKIDTWBENCH", aws_secret_access_key="seed")
def put(i):
    key = "%sfile-%04d" % (prefix, i)
    body = (("%08d" % i) * (size // 8 + 1))[:size].encode()
    s3.put_object(Bucket=bucket, Key=key, Body=body)
    if mirror:
        path = os.path.join(mirror, bucket, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    list(pool.map(put, range(count)))
)PY";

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

// Which S3 peer the stack runs.
enum class Peer {
    moto,       // moto_server alone
    nginx_moto, // nginx serving the objects' bytes, moto the rest
    fast,       // orbisk-demo-peer: every request at the speed of the machine
};

// The private home, the peer with its sample data, the secret and the
// connections file; then the engine.
class Stack {
public:
    explicit Stack(const std::string& name)
        : home(fs::temp_directory_path() / (name + "." + std::to_string(::getpid()))) {}
    ~Stack() {
        engine.stop();
        front.reset();
        moto.reset();
        own.reset();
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
    bool prepare(size_t big_bytes, int objects, int small_files = 0, Peer peer = Peer::moto) {
        for (const char* sub : {"data/Orbisk", "config", "run"}) fs::create_directories(home / sub);
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("ORBISK_RUNTIME_DIR", (home / "run").c_str(), 1);
        if (peer == Peer::fast) {
            own.emplace(home / "peer");
            if (!own->running()) return fail("orbisk-demo-peer did not start (build the target orbisk-demo-peer)");
            endpoint = own->endpoint();
        } else {
            moto.emplace(home / "moto");
            if (!moto->running()) return fail("moto_server did not start (is it on PATH?)");
            endpoint = moto->endpoint();
        }
        store_endpoint = endpoint;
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
        std::string mirror;
        if (peer == Peer::nginx_moto) {
            const std::string moto_port = endpoint.substr(endpoint.rfind(':') + 1);
            front.emplace((home / "nginx").string(), std::atoi(moto_port.c_str()));
            if (!front->running()) return fail("nginx did not start in front of moto (is it installed?)");
            fs::create_directories(front->www() / kBucket);
            fs::rename(payload, front->www() / kBucket / "big.bin");
            mirror = front->www().string();
        }
        // The large object's bytes stay here for the checks of what is read.
        big_source_ = front ? front->www() / kBucket / "big.bin" : payload;
        if (!uploaded) return fail("uploading the large object failed");
        if (!seed_empty("many/", objects)) return fail("seeding the folder failed (python3 with boto3 is needed)");
        if (small_files > 0 &&
            !run({"python3", "-c", kSeedSmall, endpoint, kBucket, "small/", std::to_string(small_files), "4096", mirror}))
            return fail("seeding the small files failed");
        if (front) endpoint = front->url("");

        auto store = kc::make_secret_service_store();
        if (!store || store->add(endpoint, kAccessKey, kSecret) != kc::kOk)
            return fail("the private Secret Service did not take the drive's secret");
        write_drives(0);
        return true;
    }

    // The connections file: the bench drive and `extra` more drives of the
    // same bucket ("bench-drive-<i>", named "Bench Drive <i>").
    void write_drives(int extra) const {
        json records = json::array();
        const auto record = [&](const std::string& id, const std::string& name) {
            records.push_back({{"name", name},
                               {"id", id},
                               {"type", "s3"},
                               {"host", endpoint},
                               {"username", kAccessKey},
                               {"enabled", "true"}});
        };
        record(kDrive, kDriveName);
        for (int i = 0; i < extra; ++i) record(extra_drive(i), kDriveName + " " + std::to_string(i));
        std::ofstream(home / "data/Orbisk/favorites.json") << records.dump(2);
    }
    // The id of extra drive `i`, and the folder the mounts show it in.
    static std::string extra_drive(int i) { return kDrive + "-" + std::to_string(i); }
    fs::path extra_folder(int i) const {
        return home / "CloudStorage" / ("Orbisk-BenchDrive" + std::to_string(i));
    }

    // Starts the engine and waits for its command port; with `extra` >= 0,
    // the engine of that extra drive (write_drives) into `*into`.
    std::shared_ptr<mp::RemotePort> start_engine(int extra = -1, Child* into = nullptr) {
        const std::string drive = extra < 0 ? kDrive : extra_drive(extra);
        Child& process = into != nullptr ? *into : engine;
        process.pid = spawn({(build_dir() / "bin/kvfs").string(), "--mount", drive, "--foreground", "--tarnwell"},
                            (home / (extra < 0 ? std::string("kvfs.log") : "kvfs-" + drive + ".log")).string());
        if (process.pid <= 0) return fail("could not start the engine"), nullptr;
        std::shared_ptr<mp::RemotePort> server;
        for (int i = 0; i < 600 && !server; ++i) {
            server = mp::RemotePort::open(Tarnwell::port_name("kvserver", drive));
            if (!server) std::this_thread::sleep_for(50ms);
        }
        if (!server) fail("the engine's port did not appear (see its log)");
        return server;
    }

    std::string url(const std::string& key) const { return endpoint + "/" + kBucket + "/" + key; }

    // Seeds `count` empty objects "<prefix>object-NNNNN". On the fast peer,
    // which checks no signature, curl puts them 16 at a time (boto3's own
    // work would take minutes at 100,000); on moto boto3 does.
    bool seed_empty(const std::string& prefix, int count) const {
        if (count <= 0) return true; // curl refuses a configuration without a request
        if (!own) return run({"python3", "-c", kSeed, endpoint, kBucket, prefix, std::to_string(count)});
        const fs::path config = home / "seed.curl", empty = home / "empty";
        std::ofstream{empty};
        {
            std::ofstream out(config);
            char name[32];
            for (int i = 0; i < count; ++i) {
                std::snprintf(name, sizeof name, "object-%05d", i);
                out << "url = \"" << url(prefix + name) << "\"\nupload-file = \"" << empty.string()
                    << "\"\noutput = \"/dev/null\"\n";
            }
        }
        const bool ok = run({"curl", "-s", "-f", "--parallel", "--parallel-max", "16", "-K", config.string()});
        fs::remove(config);
        return ok;
    }

    // A curl configuration that fetches the first `count` small files over
    // one connection (`curl -K <file>`), their bodies thrown away.
    fs::path small_files_curl_config(int count) const {
        const fs::path file = home / "small.curl";
        std::ofstream out(file);
        char name[32];
        for (int i = 0; i < count; ++i) {
            std::snprintf(name, sizeof name, "file-%04d", i);
            out << "url = \"" << url(std::string("small/") + name) << "\"\noutput = \"/dev/null\"\n";
        }
        return file;
    }

    static bool fail(const char* why) {
        std::fprintf(stderr, "%s\n", why);
        return false;
    }

    const fs::path home;
    std::string endpoint;
    // moto itself, also with nginx in front: what was written is read back here.
    std::string store_endpoint;
    Child engine{-1, SIGTERM};

    // The folder nginx serves the objects' bytes from; empty without nginx.
    fs::path served() const { return front ? front->www() : fs::path(); }
    // A file holding the large object's bytes.
    const fs::path& big_source() const { return big_source_; }
    // The fast peer's process, -1 without it.
    pid_t own_peer() const { return own ? own->pid() : -1; }

private:
    std::optional<MotoPeer> moto;
    std::optional<Nginx> front;
    std::optional<FastPeer> own;
    fs::path big_source_;
};

} // namespace bench_stack
