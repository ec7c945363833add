// Benchmark of the S3 backend against boto3, both talking to the same
// moto_server on loopback (started here on a free port, stopped at the end):
//   listing a folder of 10,000 objects through listdir against boto3 paging
//   the same folder with ListObjects (target: time ratio at most 1.2), and
//   uploading and downloading one object through the backend against boto3's
//   managed transfers of the same file (target: at least 0.9 of boto3's
//   throughput). Rounds alternate between the two sides; the best round of
//   each side is compared, and every round is printed.
// Usage: bench_s3 [size in MiB, default 256] [rounds, default 3] [objects, default 10000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache_fd.h"
#include "connections/s3_connection.h"
#include "logging.h"
#include "platform/keychain/keychain.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAccessKey = "AKIDBENCH";
constexpr const char* kSecret = "benchsecretkey";
constexpr const char* kBucket = "bench";

// The boto3 side, run as `python3 -c <this> <mode> <endpoint> ...`. Each mode
// prints the seconds of its timed operation on standard output; client set-up
// and one warm-up call are outside the timing.
constexpr const char* kBoto3 = R"PY(
import sys, time, concurrent.futures
import boto3
from boto3.s3.transfer import TransferConfig
mode, endpoint = sys.argv[1], sys.argv[2]
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                  aws_access_key_id="AKIDBENCH", aws_secret_access_key="benchsecretkey")
if mode == "seed":
    bucket, prefix, count = sys.argv[3], sys.argv[4], int(sys.argv[5])
    def put(i):
        s3.put_object(Bucket=bucket, Key="%sobject-%05d" % (prefix, i), Body=b"")
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(put, range(count)))
    print(0)
elif mode == "list":
    bucket, prefix = sys.argv[3], sys.argv[4]
    def listing():
        keys = []
        for page in s3.get_paginator("list_objects").paginate(Bucket=bucket, Prefix=prefix, Delimiter="/"):
            keys.extend(c["Key"] for c in page.get("Contents", []))
            keys.extend(p["Prefix"] for p in page.get("CommonPrefixes", []))
        return keys
    listing()
    start = time.perf_counter()
    keys = listing()
    took = time.perf_counter() - start
    sys.stderr.write("boto3 listed %d entries\n" % len(keys))
    print(took)
elif mode == "upload":
    bucket, key, path = sys.argv[3], sys.argv[4], sys.argv[5]
    s3.head_bucket(Bucket=bucket)
    start = time.perf_counter()
    s3.upload_file(path, bucket, key, Config=TransferConfig())
    print(time.perf_counter() - start)
elif mode == "download":
    bucket, key = sys.argv[3], sys.argv[4]
    class Sink:
        def __init__(self): self.n = 0
        def write(self, data): self.n += len(data)
    s3.head_object(Bucket=bucket, Key=key)
    sink = Sink()
    start = time.perf_counter()
    s3.download_fileobj(bucket, key, sink, Config=TransferConfig())
    took = time.perf_counter() - start
    sys.stderr.write("boto3 downloaded %d bytes\n" % sink.n)
    print(took)
)PY";

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Runs argv (no shell); returns its standard output, or "" when it failed.
std::string run(const std::vector<std::string>& argv, bool* ok) {
    *ok = false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0) return "";
    int status = 0;
    ::waitpid(pid, &status, 0);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

// Seconds printed by one boto3 run, or a negative value when it failed.
double boto3(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"python3", "-c", kBoto3};
    argv.insert(argv.end(), args.begin(), args.end());
    bool ok = false;
    const std::string out = run(argv, &ok);
    if (!ok) return -1;
    return std::strtod(out.c_str(), nullptr);
}

// moto_server on a free loopback port, without any AWS keys of the caller.
class Moto {
public:
    Moto() : port_(free_port()) {
        const std::vector<std::string> argv = {"env",
                                               "-u",
                                               "AWS_ACCESS_KEY_ID",
                                               "-u",
                                               "AWS_SECRET_ACCESS_KEY",
                                               "MOTO_ALLOW_NONEXISTENT_REGION=true",
                                               "moto_server",
                                               "-H",
                                               "127.0.0.1",
                                               "-p",
                                               std::to_string(port_)};
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 3000 && pid_ > 0 && !answers(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Moto() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0 && answers(port_); }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    pid_t pid_ = -1;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void print_rounds(const char* what, const std::vector<double>& v) {
    std::printf("  %-26s", what);
    for (double s : v) std::printf(" %8.3f", s);
    std::printf("  s\n");
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int objects = argc > 3 ? std::atoi(argv[3]) : 10'000;
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    kvlog::configure_logging();

    Moto moto;
    if (!moto.running()) {
        std::fprintf(stderr, "moto_server did not start (is it on PATH?)\n");
        return 1;
    }
    if (boto3({"seed", moto.endpoint(), "nonexistent-probe", "x/", "0"}) < 0) {
        std::fprintf(stderr, "python3 with boto3 is needed\n");
        return 1;
    }

    orbisk::keychain::MemoryStore keychain;
    orbisk::keychain::set_default_store(&keychain);
    keychain.add(moto.endpoint(), kAccessKey, kSecret);
    auto s3 = std::make_unique<S3Connection>();
    s3->set_options({{"type", "s3"},
                     {"id", "bench"},
                     {"host", moto.endpoint()},
                     {"server", moto.endpoint()},
                     {"username", kAccessKey}});
    s3->finish_setup();
    s3->ensure_authorization();
    if (s3->createBucket(kBucket, "us-east-1") != R"({"status":"success"})") {
        std::fprintf(stderr, "could not create the bucket\n");
        return 1;
    }

    // ---- listing ----
    std::printf("seeding %d objects ...\n", objects);
    std::fflush(stdout);
    if (boto3({"seed", moto.endpoint(), kBucket, "big/", std::to_string(objects)}) < 0) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    std::vector<double> ours_list, boto_list;
    size_t listed = 0;
    {
        std::vector<RepoObject> warm;
        s3->listdir(std::string("/") + kBucket + "/big", "", warm);
    }
    for (int r = 0; r < rounds; ++r) {
        std::vector<RepoObject> out;
        const auto start = Clock::now();
        const bool ok = s3->listdir(std::string("/") + kBucket + "/big", "", out).success();
        ours_list.push_back(seconds_since(start));
        listed = out.size();
        if (!ok) {
            std::fprintf(stderr, "listdir failed\n");
            return 1;
        }
        boto_list.push_back(boto3({"list", moto.endpoint(), kBucket, "big/"}));
    }

    // ---- upload and download ----
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("bench_s3." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "payload.bin").string();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto cache = std::make_shared<CacheFD>();
    cache->set_fd(static_cast<unsigned long long>(fd));
    cache->set_cache_file(file);
    cache->set_size(0);
    {
        std::string chunk(8 * 1024 * 1024, '\0');
        uint32_t x = 12345;
        for (size_t at = 0; at < size; at += chunk.size()) {
            for (auto& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
            cache->write_data(chunk.data(), std::min(chunk.size(), size - at), static_cast<long long>(at));
        }
    }

    std::vector<double> ours_up, boto_up, ours_down, boto_down;
    std::vector<char> buffer(640'000);
    const std::string ours_key = std::string("/") + kBucket + "/ours.bin";
    for (int r = 0; r < rounds; ++r) {
        bool cancel = false;
        auto start = Clock::now();
        const ConnectionResult up = s3->upload(ours_key, "", "", cache, &cancel);
        if (!up.success()) {
            std::fprintf(stderr, "upload failed (code %d): %s\n", static_cast<int>(up.error_code()),
                         up.data().substr(0, 500).c_str());
            return 1;
        }
        ours_up.push_back(seconds_since(start));
        boto_up.push_back(boto3({"upload", moto.endpoint(), kBucket, "boto.bin", file}));

        start = Clock::now();
        const off_t total = static_cast<off_t>(size);
        for (off_t offset = 0; offset < total; offset += static_cast<off_t>(buffer.size())) {
            const off_t want = std::min<off_t>(static_cast<off_t>(buffer.size()), total - offset);
            int received = 0;
            if (!s3->download(ours_key, "", buffer.data(), offset, want, total, &received).success() ||
                received != want) {
                std::fprintf(stderr, "download failed at %lld\n", static_cast<long long>(offset));
                return 1;
            }
        }
        s3->close(ours_key);
        ours_down.push_back(seconds_since(start));
        boto_down.push_back(boto3({"download", moto.endpoint(), kBucket, "boto.bin"}));
    }
    ::close(fd);
    std::filesystem::remove_all(folder);

    for (const auto* v : {&boto_list, &boto_up, &boto_down}) {
        if (std::any_of(v->begin(), v->end(), [](double s) { return s < 0; })) {
            std::fprintf(stderr, "a boto3 run failed\n");
            return 1;
        }
    }
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("listing a folder of %d objects (%zu entries), %d rounds:\n", objects, listed, rounds);
    print_rounds("listdir", ours_list);
    print_rounds("boto3 list_objects pages", boto_list);
    std::printf("  time ratio (best/best, target <= 1.2): %.3f\n", best(ours_list) / best(boto_list));
    std::printf("transfer of %ld MiB, %d rounds:\n", mib, rounds);
    print_rounds("upload", ours_up);
    print_rounds("boto3 upload_file", boto_up);
    std::printf("  upload   %8.1f MB/s vs %8.1f MB/s: throughput ratio %.3f (target >= 0.9)\n", mb / best(ours_up),
                mb / best(boto_up), best(boto_up) / best(ours_up));
    print_rounds("download", ours_down);
    print_rounds("boto3 download_fileobj", boto_down);
    std::printf("  download %8.1f MB/s vs %8.1f MB/s: throughput ratio %.3f (target >= 0.9)\n", mb / best(ours_down),
                mb / best(boto_down), best(boto_down) / best(ours_down));
    s3.reset();
    orbisk::keychain::set_default_store(nullptr);
    return 0;
}
