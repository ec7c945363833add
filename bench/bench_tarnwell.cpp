// Benchmark of the command server end to end: a real `kvfs --mount <id>
// --foreground --tarnwell` process serving one S3 drive on moto_server
// (started with tests/peers/moto/start), this program being the client that
// owns the reply ports and speaks the wire format to the drive's server port.
//   1. "fetchItem" of one large object through the engine against curl
//      fetching the same object from the same peer (target: throughput ratio
//      at least 0.8).
//   2. "enumerateItemsJSON" of a folder of 10,000 objects, first and second
//      time, against the backend's bare listdir of the same folder in process.
// The engine's secret lives in a private Secret Service: the program re-runs
// itself through tests/peers/keyring/run-in-session.
// Usage: bench_tarnwell [size in MiB, default 256] [objects, default 10000]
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

#include "connections/s3_connection.h"
#include "logging.h"
#include <nlohmann/json.hpp>
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "tarnwell.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace mp = orbisk::msgport;
namespace kc = orbisk::keychain;

const std::string kDrive = "bench-drive";
const std::string kBucket = "twbench";
const std::string kAccessKey = "AKIDTWBENCH";
const std::string kSecret = "secret-of-the-bench-drive";

// Seeds `count` empty objects "<prefix>object-NNNNN" with 16 threads.
constexpr const char* kSeed = R"PY(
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

fs::path source_dir() { return fs::path(__FILE__).parent_path().parent_path(); }

fs::path own_exe() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    return exe;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs argv (no shell) with standard output to `out_path` (or /dev/null);
// true when it exits with 0.
bool run(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// KEY=VALUE lines of the peer's settings file.
std::map<std::string, std::string> read_settings(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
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

class Client {
public:
    Client(std::shared_ptr<mp::RemotePort> server, Recorder& kv) : server_(std::move(server)), kv_(kv) {}
    std::string answer(const json& request, std::chrono::seconds limit = 600s) {
        const int32_t id = next_id_++;
        if (server_->send(id, request.dump(), 5000ms) != mp::SendResult::success) return "";
        return kv_.wait_final(id, limit);
    }
    json listing(const std::string& id) {
        const json parsed = json::parse(answer({{"command", "enumerateItemsJSON"}, {"identifier", id}}), nullptr, false);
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

struct Engine {
    pid_t pid = -1;
    ~Engine() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

struct MotoPeer {
    fs::path state;
    bool started = false;
    ~MotoPeer() {
        if (started) run({(source_dir() / "tests/peers/moto/stop").string(), state.string()});
    }
};

int bench(long mib, int objects) {
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    const fs::path home = fs::temp_directory_path() / ("bench_tarnwell." + std::to_string(::getpid()));
    for (const char* sub : {"data/Orbisk", "config", "run", "moto", "fetch"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{home};
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("ORBISK_RUNTIME_DIR", (home / "run").c_str(), 1);

    MotoPeer moto{home / "moto"};
    if (!run({(source_dir() / "tests/peers/moto/start").string(), moto.state.string()})) {
        std::fprintf(stderr, "moto_server did not start (is it on PATH?)\n");
        return 1;
    }
    moto.started = true;
    const std::string endpoint = read_settings(moto.state / "settings")["ENDPOINT"];

    // The in-process backend, its secret in memory.
    kc::MemoryStore memory;
    kc::set_default_store(&memory);
    memory.add(endpoint, kAccessKey, kSecret);
    auto s3 = std::make_unique<S3Connection>();
    s3->set_options({{"type", "s3"}, {"id", "direct"}, {"host", endpoint}, {"server", endpoint}, {"username", kAccessKey}});
    s3->finish_setup();
    s3->ensure_authorization();
    if (s3->createBucket(kBucket, "us-east-1") != R"({"status":"success"})") {
        std::fprintf(stderr, "could not create the bucket\n");
        return 1;
    }

    // The large object, uploaded with curl from a file of pseudo-random bytes;
    // readable without a signature so that curl can fetch it as plainly.
    std::printf("preparing %ld MiB object and %d small objects ...\n", mib, objects);
    std::fflush(stdout);
    {
        const fs::path payload = home / "payload.bin";
        std::ofstream out(payload, std::ios::binary);
        std::string chunk(8 * 1024 * 1024, '\0');
        uint32_t x = 12345;
        for (size_t at = 0; at < size; at += chunk.size()) {
            for (auto& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
            out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - at)));
        }
        out.close();
        if (!run({"curl", "-s", "-f", "-H", "x-amz-acl: public-read", "-T", payload.string(), endpoint + "/" + kBucket + "/big.bin"})) {
            std::fprintf(stderr, "uploading the large object failed\n");
            return 1;
        }
        fs::remove(payload);
    }
    if (!run({"python3", "-c", kSeed, endpoint, kBucket, "many/", std::to_string(objects)})) {
        std::fprintf(stderr, "seeding the folder failed (python3 with boto3 is needed)\n");
        return 1;
    }

    // The drive's secret in the private Secret Service, its record in favorites.json.
    auto store = kc::make_secret_service_store();
    if (!store || store->add(endpoint, kAccessKey, kSecret) != kc::kOk) {
        std::fprintf(stderr, "the private Secret Service did not take the drive's secret\n");
        return 1;
    }
    const json records = json::array({{{"name", "Bench Drive"},
                                       {"id", kDrive},
                                       {"type", "s3"},
                                       {"host", endpoint},
                                       {"username", kAccessKey},
                                       {"enabled", "true"}}});
    std::ofstream(home / "data/Orbisk/favorites.json") << records.dump(2);

    Recorder kv("kvclient");
    Recorder ui("kvuiclient");
    if (!kv.ok() || !ui.ok()) {
        std::fprintf(stderr, "could not own the client ports\n");
        return 1;
    }
    Engine engine;
    {
        const std::string kvfs = (own_exe().parent_path().parent_path() / "src/kvfs").string();
        const std::string log = (home / "kvfs.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args = {kvfs, "--mount", kDrive, "--foreground", "--tarnwell"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&engine.pid, kvfs.c_str(), &actions, nullptr, argv.data(), environ) != 0) engine.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (engine.pid <= 0) {
            std::fprintf(stderr, "could not start %s\n", kvfs.c_str());
            return 1;
        }
    }
    std::shared_ptr<mp::RemotePort> server;
    for (int i = 0; i < 600 && !server; ++i) {
        server = mp::RemotePort::open(Tarnwell::port_name("kvserver", kDrive));
        if (!server) std::this_thread::sleep_for(50ms);
    }
    if (!server) {
        std::fprintf(stderr, "the engine's port did not appear (see its log)\n");
        return 1;
    }
    Client client(server, kv);
    const std::string bucket = Client::id_in(client.listing("0"), kBucket);
    const json bucket_items = client.listing(bucket);
    const std::string big = Client::id_in(bucket_items, "big.bin");
    const std::string many = Client::id_in(bucket_items, "many");
    if (bucket.empty() || big.empty() || many.empty()) {
        std::fprintf(stderr, "the engine's listing lacks the sample objects\n");
        return 1;
    }

    // ---- fetch ----
    auto start = Clock::now();
    const json done = json::parse(client.answer({{"command", "fetchItem"}, {"identifier", big}, {"toFolder", (home / "fetch").string()}}),
                                  nullptr, false);
    const double engine_fetch = seconds_since(start);
    const fs::path fetched = home / "fetch" / kBucket / "big.bin";
    std::error_code ec;
    const auto fetched_size = fs::file_size(fetched, ec);
    if (!done.is_object() || done.value("status", "") != "success" || ec || fetched_size != size) {
        std::fprintf(stderr, "fetchItem failed: %s\n", done.dump().substr(0, 300).c_str());
        return 1;
    }
    fs::remove(fetched);
    start = Clock::now();
    if (!run({"curl", "-s", "-f", "-o", "/dev/null", endpoint + "/" + kBucket + "/big.bin"})) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    const double curl_fetch = seconds_since(start);

    // ---- enumeration ----
    start = Clock::now();
    const size_t first_count = client.listing(many).size();
    const double enum_first = seconds_since(start);
    start = Clock::now();
    const size_t second_count = client.listing(many).size();
    const double enum_second = seconds_since(start);
    std::vector<RepoObject> direct;
    start = Clock::now();
    const bool listed = s3->listdir("/" + kBucket + "/many", "", direct).success();
    const double bare = seconds_since(start);
    if (!listed) {
        std::fprintf(stderr, "listdir failed\n");
        return 1;
    }

    const double m = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("fetch of %ld MiB:\n", mib);
    std::printf("  engine fetchItem %8.3f s  %8.1f MiB/s\n", engine_fetch, m / engine_fetch);
    std::printf("  curl             %8.3f s  %8.1f MiB/s\n", curl_fetch, m / curl_fetch);
    std::printf("  throughput ratio engine/curl (target >= 0.8): %.3f\n", curl_fetch / engine_fetch);
    std::printf("enumeration of a folder of %d objects:\n", objects);
    std::printf("  enumerateItemsJSON first   %8.3f s  (%zu items)\n", enum_first, first_count);
    std::printf("  enumerateItemsJSON second  %8.3f s  (%zu items)\n", enum_second, second_count);
    std::printf("  bare listdir               %8.3f s  (%zu items)\n", bare, direct.size());
    std::printf("  time ratio first/listdir:  %.3f\n", enum_first / bare);
    std::printf("  time ratio second/listdir: %.3f\n", enum_second / bare);
    s3.reset();
    kc::set_default_store(nullptr);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Unless already inside the private session, re-run through the wrapper.
    if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) {
        const std::string wrapper = (source_dir() / "tests/peers/keyring/run-in-session").string();
        const std::string exe = own_exe().string();
        std::vector<char*> args = {const_cast<char*>(wrapper.c_str()), const_cast<char*>(exe.c_str())};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(wrapper.c_str(), args.data());
        std::fprintf(stderr, "cannot run %s\n", wrapper.c_str());
        return 1;
    }
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const int objects = argc > 2 ? std::atoi(argv[2]) : 10'000;
    kvlog::configure_logging();
    return bench(mib, objects);
}
