// Benchmark of the engine's own mounted mode (`kvfs --mount <id> --foreground`,
// libfuse3 high-level API) against moto_server, side by side with plain
// transfers from the same peer:
//   1. `cat` of a large object through the mount, first read, against curl
//      fetching the same object (target: throughput ratio >= 0.7).
//   2. Writing a file of the same size into the mount until it is on the
//      peer (the engine reports "Up to date"), against `curl -T` of the file
//      (target >= 0.5) and the backend's own upload of it (target >= 0.8);
//      the close time is printed too.
//   3. `ls -l` of a folder of 10,000 objects through the mount, first and
//      second time, against the backend's bare listdir (target: first <= 1.5).
// Usage: bench_mount_kvfs [size in MiB, default 1024] [objects, default 10000]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "bench_stack.h"
#include "cache/cache_fd.h"
#include "connections/s3_connection.h"
#include "platform/fileprovider/host.h"

namespace {

using namespace bench_stack;

// The engine in its mounted mode, its secret on standard input.
pid_t start_mounted_engine(const fs::path& log, int* secret_pipe) {
    int in[2];
    if (::pipe(in) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv{(build_dir() / "src/kvfs").string(), "--mount", kDrive, "--foreground"};
    std::vector<char*> args = c_args(argv);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        return -1;
    }
    const std::string line = kSecret + "\n";
    if (::write(in[1], line.data(), line.size()) < 0) std::perror("secret");
    *secret_pipe = in[1];
    return pid;
}

size_t count_in(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    const std::string s = all.str();
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
}

std::unique_ptr<S3Connection> backend(const std::string& endpoint) {
    auto s3 = std::make_unique<S3Connection>();
    s3->set_options({{"type", "s3"}, {"id", "bench"}, {"host", endpoint}, {"server", endpoint},
                     {"username", kAccessKey}, {"tarnwell", "s3"}});
    s3->finish_setup();
    s3->ensure_authorization();
    return s3;
}

int bench(long mib, int objects) {
    if (!fs::exists("/dev/fuse")) {
        std::puts("skipped: /dev/fuse is missing");
        return 0;
    }
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    Stack stack("bench_mount_kvfs");
    if (!stack.prepare(size, objects)) return 1;
    const fs::path log = stack.home / "kvfs.log";
    int secret = -1;
    Child engine{start_mounted_engine(log, &secret), SIGTERM};
    if (engine.pid <= 0) return Stack::fail("could not start the engine"), 1;
    const fs::path folder = stack.home / "CloudStorage" / "Orbisk-BenchDrive";
    const fs::path big = folder / kBucket / "big.bin";
    const fs::path many = folder / kBucket / "many";
    struct stat st {};
    for (int i = 0; i < 600 && ::stat(big.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(50ms);
    if (static_cast<size_t>(st.st_size) != size) {
        std::fprintf(stderr, "the large object is not in the mounted folder (see %s)\n", log.c_str());
        return 1;
    }

    const double cat = timed({"cat", big.string()});
    const double curl = timed({"curl", "-s", "-f", "-o", "/dev/null", stack.url("big.bin")});

    // The file to write: the bytes just read, kept locally.
    const fs::path local = stack.home / "local.bin";
    if (!run({"cp", big.string(), local.string()})) return Stack::fail("could not read the object through the mount"), 1;
    const std::string up_to_date = kDrive + ":KESTRUNE_STATUS:Up to date";
    const size_t reports = count_in(log, up_to_date);
    auto start = Clock::now();
    if (!run({"cp", local.string(), (folder / kBucket / "written.bin").string()}))
        return Stack::fail("could not write into the mount"), 1;
    const double closed = seconds_since(start);
    while (count_in(log, up_to_date) == reports && seconds_since(start) < 3600) std::this_thread::sleep_for(20ms);
    const double written = seconds_since(start);
    const double curl_put = timed({"curl", "-s", "-f", "-T", local.string(), stack.url("curl-put.bin")});

    auto s3 = backend(stack.endpoint);
    double backend_upload = -1;
    {
        const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
        auto file = std::make_shared<CacheFD>();
        file->set_fd(static_cast<unsigned long long>(fd));
        file->set_cache_file(local.string());
        file->set_size(size);
        bool cancel = false;
        start = Clock::now();
        if (s3->upload("/" + kBucket + "/backend.bin", "", "", file, &cancel).success()) {
            backend_upload = seconds_since(start);
        }
        ::close(fd);
    }

    const double ls_first = timed({"ls", "-l", many.string()});
    const double ls_second = timed({"ls", "-l", many.string()});
    std::vector<RepoObject> items;
    start = Clock::now();
    s3->listdir("/" + kBucket + "/many", "", items);
    const double listdir = seconds_since(start);
    engine.stop();
    if (secret >= 0) ::close(secret);

    const double m = static_cast<double>(size) / 1048576.0;
    std::printf("cat of %ld MiB through the mount, first read:\n", mib);
    std::printf("  cat   %8.3f s  %8.1f MiB/s\n  curl  %8.3f s  %8.1f MiB/s\n", cat, m / cat, curl, m / curl);
    std::printf("  throughput ratio mount/curl (target >= 0.7): %.3f\n", curl / cat);
    std::printf("write of %ld MiB until it is on the peer:\n", mib);
    std::printf("  mount  %8.3f s (close after %.3f s)\n  curl -T %7.3f s\n  upload %8.3f s\n", written, closed,
                curl_put, backend_upload);
    std::printf("  throughput ratio mount/curl -T (target >= 0.5): %.3f\n", curl_put / written);
    std::printf("  throughput ratio mount/backend upload (target >= 0.8): %.3f\n", backend_upload / written);
    std::printf("ls -l of a folder of %d objects (listdir listed %zu):\n", objects, items.size());
    std::printf("  first %8.3f s, second %8.3f s, bare listdir %8.3f s\n", ls_first, ls_second, listdir);
    std::printf("  time ratio first/listdir (target <= 1.5): %.3f; second/listdir: %.3f\n", ls_first / listdir,
                ls_second / listdir);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    reexec_in_keyring_session(argc, argv);
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int objects = argc > 2 ? std::atoi(argv[2]) : 10'000;
    return bench(mib, objects);
}
