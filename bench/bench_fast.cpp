// Benchmark of the whole system on a fast peer: nginx serves the objects'
// bytes from a folder (ranges included) at the speed of the machine, and
// moto behind it answers listings and writes, so the client is what is
// measured, not the peer. References measured in the same run on the same
// peer: curl, and s3fs-fuse mounting the same bucket when it is installed.
//   fetch   the engine's fetchItem of the large object against curl
//           (target: throughput ratio >= 0.8)
//   cat     first read of the large object through the mount (new host),
//           with the time to its first byte, against curl (target >= 0.7)
//   small   the small files read one after another through the mount against
//           s3fs-fuse and against one curl process fetching them all
//   upload  the large object copied into the mount, and the slowest `ls -l`
//           of the bucket's top folder while it uploads
//   mount   first read of the large object through the engine's own mounted
//           mode (`kvfs --mount`), a fresh cache each round, against curl
//           (target >= 0.7)
// Usage: bench_fast [size in MiB, default 1024] [small files, default 1000] [rounds, default 2]
//                   [sections: "all" (default) or a comma-separated list of the above;
//                    with "moto" in the list, moto serves the bytes itself, without nginx]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_mount_engine.h"
#include "bench_stack.h"
#include "platform/fileprovider/host.h"

namespace {

using namespace bench_stack;
namespace fp = orbisk::fileprovider;

constexpr size_t kReadBlock = 1 << 20;

struct Read {
    double first_byte = -1;  // open and the first read
    double total = -1;       // through the last byte
    size_t bytes = 0;
};

// Reads a file to its end with plain read(2).
Read read_file(const fs::path& path) {
    Read r;
    static std::vector<char> buffer(kReadBlock);
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return r;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        if (r.first_byte < 0) r.first_byte = seconds_since(start);
        r.bytes += static_cast<size_t>(n);
    }
    ::close(fd);
    if (n == 0) r.total = seconds_since(start);
    return r;
}

// The small files read one after another; seconds, or -1 when one failed.
double read_all(const fs::path& folder, int count) {
    const auto start = Clock::now();
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "file-%04d", i);
        if (read_file(folder / name).bytes != 4096) return -1;
    }
    return seconds_since(start);
}

// The drive mounted by a new File Provider host; unmounted when it goes.
class Mount {
public:
    Mount(Stack& stack, bool writable) : folder_(stack.home / "CloudStorage" / "Orbisk-BenchDrive") {
        const std::string domain = "com.tarnwell." + kDriveName + "." + kDrive + (writable ? ".rw" : ".ro");
        host_.pid = spawn({(build_dir() / "bin/orbisk-fileprovider").string(), "--domain", domain, "--mount",
                           folder_.string()},
                          (stack.home / "host.log").string());
        for (int i = 0; i < 600 && !fp::isMountPoint(folder_); ++i) std::this_thread::sleep_for(50ms);
    }
    ~Mount() {
        host_.stop();
        if (fp::isMountPoint(folder_)) run({"fusermount3", "-u", "-z", folder_.string()});
    }
    bool ok() const { return fp::isMountPoint(folder_); }
    fs::path bucket() const { return folder_ / kBucket; }

private:
    fs::path folder_;
    Child host_{-1, SIGTERM};
};

// s3fs-fuse mounting the bucket from the same peer, when it is installed.
class S3fs {
public:
    S3fs(const Stack& stack) : folder_(stack.home / "s3fs") {
        if (!fs::exists("/usr/bin/s3fs")) return;
        fs::create_directories(folder_);
        const fs::path secrets = stack.home / "s3fs.passwd";
        std::ofstream(secrets) << kAccessKey << ":" << kSecret << "\n";
        fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        run({"s3fs", kBucket, folder_.string(), "-o", "url=" + stack.endpoint, "-o", "use_path_request_style", "-o",
             "passwd_file=" + secrets.string(), "-o", "endpoint=us-east-1"});
        for (int i = 0; i < 200 && !fp::isMountPoint(folder_); ++i) std::this_thread::sleep_for(50ms);
    }
    ~S3fs() {
        if (fp::isMountPoint(folder_)) run({"fusermount3", "-u", "-z", folder_.string()});
    }
    bool ok() const { return fp::isMountPoint(folder_); }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
};

double ratio(double reference, double ours) { return ours > 0 && reference > 0 ? reference / ours : -1; }

bool wanted(const std::string& sections, const char* name) {
    return sections == "all" || ("," + sections + ",").find("," + std::string(name) + ",") != std::string::npos;
}

int bench(long mib, int small, int rounds, const std::string& sections) {
    if (!fs::exists("/dev/fuse")) {
        std::puts("skipped: /dev/fuse is missing");
        return 0;
    }
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    const double m = static_cast<double>(size) / 1048576.0;
    Stack stack("bench_fast");
    const bool on_moto = ("," + sections + ",").find(",moto,") != std::string::npos;
    if (!stack.prepare(size, 10, small, !on_moto)) return 1;
    auto server = stack.start_engine();
    if (!server) return 1;
    setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);  // no application runs here
    const std::string big_url = stack.url("big.bin");

    double curl_best = -1;
    for (int round = 0; round < rounds; ++round) {
        const double t = timed({"curl", "-s", "-f", "-o", "/dev/null", big_url});
        if (t > 0 && (curl_best < 0 || t < curl_best)) curl_best = t;
    }
    std::printf("curl of %ld MiB from the peer: %.3f s (%.0f MiB/s)\n", mib, curl_best, m / curl_best);

    if (wanted(sections, "fetch")) {
        Recorder kv("kvclient");
        if (!kv.ok()) return Stack::fail("could not own the client port"), 1;
        Client client(server, kv);
        const std::string bucket = Client::id_in(client.listing("0"), kBucket);
        const std::string big_id = Client::id_in(client.listing(bucket), "big.bin");
        double best = -1;
        for (int round = 0; round < rounds; ++round) {
            const fs::path to = stack.home / ("fetched-" + std::to_string(round));
            const auto start = Clock::now();
            const std::string answer =
                client.answer({{"command", "fetchItem"}, {"identifier", big_id}, {"toFolder", to.string()}});
            const double t = seconds_since(start);
            const bool ok = answer.find("\"success\"") != std::string::npos;
            std::printf("fetch round %d: %.3f s%s\n", round + 1, t, ok ? "" : " (failed)");
            if (ok && (best < 0 || t < best)) best = t;
            std::error_code ec;
            fs::remove_all(to, ec);
        }
        std::printf("fetchItem of %ld MiB: %.3f s (%.0f MiB/s); ratio to curl (target >= 0.8): %.3f\n", mib, best,
                    m / best, ratio(curl_best, best));
    }

    if (wanted(sections, "cat")) {
        Read best;
        for (int round = 0; round < rounds; ++round) {
            Mount mount(stack, false);
            if (!mount.ok()) return Stack::fail("the drive was not mounted (see host.log)"), 1;
            const Read r = read_file(mount.bucket() / "big.bin");
            std::printf("cat round %d: first byte %.3f s, all %.3f s (%zu bytes)\n", round + 1, r.first_byte, r.total,
                        r.bytes);
            if (r.bytes == size && (best.total < 0 || r.total < best.total)) best = r;
        }
        std::printf("first read of %ld MiB through the mount: %.3f s (%.0f MiB/s), first byte after %.3f s; "
                    "ratio to curl (target >= 0.7): %.3f\n",
                    mib, best.total, m / best.total, best.first_byte, ratio(curl_best, best.total));
        S3fs s3fs(stack);
        if (s3fs.ok()) {
            const Read r = read_file(s3fs.folder() / "big.bin");
            std::printf("  s3fs-fuse: %.3f s, first byte after %.3f s; ratio to curl: %.3f\n", r.total, r.first_byte,
                        ratio(curl_best, r.total));
        } else {
            std::puts("  s3fs-fuse: not installed or not mounted, no comparison");
        }
    }

    if (wanted(sections, "mount")) {
        const fs::path folder = stack.home / "CloudStorage" / "Orbisk-BenchDrive";
        const fs::path big = folder / kBucket / "big.bin";
        Read best;
        for (int round = 0; round < rounds; ++round) {
            // A fresh cache: the drive's cache files and database go with the engine.
            std::error_code ec;
            fs::remove_all(stack.home / "data" / "Orbisk" / ("s3-" + kDrive), ec);
            int secret = -1;
            Child engine{start_mounted_engine(stack.home / "kvfs-mount.log", &secret), SIGTERM};
            if (engine.pid <= 0 || !wait_for_size(big, size))
                return Stack::fail("the mounted mode did not show the object (see kvfs-mount.log)"), 1;
            const Read r = read_file(big);
            std::printf("mount round %d: first byte %.3f s, all %.3f s (%zu bytes)\n", round + 1, r.first_byte,
                        r.total, r.bytes);
            if (r.bytes == size && (best.total < 0 || r.total < best.total)) best = r;
            engine.stop();
            if (secret >= 0) ::close(secret);
            if (fp::isMountPoint(folder)) run({"fusermount3", "-u", "-z", folder.string()});
        }
        std::printf("first read of %ld MiB through kvfs --mount: %.3f s (%.0f MiB/s), first byte after %.3f s; "
                    "ratio to curl (target >= 0.7): %.3f\n",
                    mib, best.total, m / best.total, best.first_byte, ratio(curl_best, best.total));
    }

    if (wanted(sections, "small") && small > 0) {
        // One curl process fetching every file over one connection.
        const fs::path list = stack.home / "small.curl";
        {
            std::ofstream out(list);
            char name[32];
            for (int i = 0; i < small; ++i) {
                std::snprintf(name, sizeof name, "file-%04d", i);
                out << "url = \"" << stack.url(std::string("small/") + name) << "\"\noutput = \"/dev/null\"\n";
            }
        }
        const double curl = timed({"curl", "-s", "-f", "-K", list.string()});
        double ours = -1, second = -1;
        {
            Mount mount(stack, false);
            if (!mount.ok()) return Stack::fail("the drive was not mounted (see host.log)"), 1;
            ours = read_all(mount.bucket() / "small", small);
            second = read_all(mount.bucket() / "small", small);
        }
        double theirs = -1;
        {
            S3fs s3fs(stack);
            if (s3fs.ok()) theirs = read_all(s3fs.folder() / "small", small);
        }
        std::printf("%d files of 4 KiB read one after another: mount %.3f s (%.2f ms each; again %.3f s), "
                    "curl %.3f s, s3fs-fuse %.3f s\n",
                    small, ours, ours * 1000.0 / small, second, curl, theirs);
        std::printf("  time ratio mount/s3fs-fuse (target <= 1): %.3f; mount/curl: %.3f\n",
                    theirs > 0 ? ours / theirs : -1.0, ours / curl);
    }

    if (wanted(sections, "upload")) {
        const fs::path source = stack.home / "upload.bin";
        {
            std::ofstream out(source, std::ios::binary);
            std::string chunk(8 * 1024 * 1024, 'u');
            for (size_t at = 0; at < size; at += chunk.size())
                out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - at)));
        }
        Mount mount(stack, true);
        if (!mount.ok()) return Stack::fail("the drive was not mounted (see host.log)"), 1;
        std::atomic<bool> done{false};
        double slowest_ls = 0;
        int listings = 0;
        std::thread lister([&] {
            while (!done) {
                const double t = timed({"ls", "-l", mount.bucket().string()});
                slowest_ls = std::max(slowest_ls, t);
                ++listings;
                std::this_thread::sleep_for(200ms);
            }
        });
        const double cp = timed({"cp", source.string(), (mount.bucket() / "uploaded.bin").string()});
        done = true;
        lister.join();
        std::printf("cp of %ld MiB into the mount: %.3f s (%.0f MiB/s); slowest of %d `ls -l` meanwhile: %.3f s\n",
                    mib, cp, m / cp, listings, slowest_ls);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    reexec_in_keyring_session(argc, argv);
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int small = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const std::string sections = argc > 4 ? argv[4] : "all";
    return bench(mib, small, rounds, sections);
}
