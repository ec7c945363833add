// Benchmark of the engine's own mounted mode (`kvfs --mount <id> --foreground`,
// libfuse3 high-level API) against moto_server, side by side with plain
// transfers from the same peer:
//   1. `cat` of a large object through the mount, first read, against curl
//      fetching the same object before and after it (target: throughput
//      ratio >= 0.7); again in each listing round below on its fresh cache,
//      the two taking turns at going first; medians of the rounds.
//   2. Writing a file of the same size into the mount until it is on the
//      peer (the engine reports "Up to date"), against `curl -T` of the file
//      (target >= 0.5) and the backend's own upload of it (target >= 0.8);
//      the close time is printed too.
//   3. `ls -l` of a folder of 10,000 objects through the mount, first and
//      second time, against the backend's bare listdir (target: first <= 1.5);
//      five rounds, each on a fresh cache, the listdir before the mount's
//      listing in every other round, and their medians.
// Then the same three through the File Provider host (`orbisk-fileprovider`
// over the engine in its tarnwell mode), printed side by side.
// Usage: bench_mount_kvfs [size in MiB, default 1024] [objects, default 10000] [no-write]
// ("no-write" leaves the writes out on both sides; their figures print as -1)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "bench_mount_engine.h"
#include "bench_stack.h"
#include "connections/cache_fd.h"
#include "connections/s3_connection.h"
#include "core/logging.h"
#include "platform/fileprovider/host.h"

namespace {

using namespace bench_stack;
namespace fp = orbisk::fileprovider;

struct Figures {
    double cat = -1, written = -1, closed = -1, ls_first = -1, ls_second = -1;
};

// Waits until the peer lists `name` in the bucket with `size` bytes; false
// after `limit`.
bool on_peer_with_size(S3Connection& s3, const std::string& name, size_t size, std::chrono::seconds limit) {
    const auto start = Clock::now();
    while (seconds_since(start) < static_cast<double>(limit.count())) {
        std::vector<RepoObject> items;
        if (s3.listdir("/" + kBucket, "", items).success()) {
            for (const RepoObject& item : items) {
                if (item.name == name && static_cast<size_t>(item.size) == size) return true;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The same three through the File Provider host over the engine in its
// tarnwell mode; -1 for a figure that could not be taken.
Figures through_fileprovider(Stack& stack, S3Connection& s3, const fs::path& local, size_t size, bool write) {
    Figures f;
    if (!stack.start_engine()) return f;
    setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1); // no application runs here
    const fs::path folder = stack.home / "CloudStorage" / "Orbisk-BenchDrive";
    const std::string domain = "com.tarnwell." + kDriveName + "." + kDrive + ".rw";
    Child host{spawn({(build_dir() / "bin/orbisk-fileprovider").string(), "--domain", domain, "--mount",
                      folder.string()},
                     (stack.home / "host.log").string()),
               SIGTERM};
    for (int i = 0; i < 600 && !fp::isMountPoint(folder); ++i) std::this_thread::sleep_for(50ms);
    if (!fp::isMountPoint(folder)) {
        std::fprintf(stderr, "the File Provider host did not mount (see %s)\n", (stack.home / "host.log").c_str());
        return f;
    }
    const fs::path big = folder / kBucket / "big.bin";
    struct stat st {};
    for (int i = 0; i < 600 && (::stat(big.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    f.cat = timed({"cat", big.string()});
    const auto start = Clock::now();
    if (write && run({"cp", local.string(), (folder / kBucket / "fp-written.bin").string()})) {
        f.closed = seconds_since(start);
        if (on_peer_with_size(s3, "fp-written.bin", size, std::chrono::seconds(3600))) f.written = seconds_since(start);
    }
    f.ls_first = timed({"ls", "-l", (folder / kBucket / "many").string()});
    f.ls_second = timed({"ls", "-l", (folder / kBucket / "many").string()});
    host.stop();
    if (fp::isMountPoint(folder)) run({"fusermount3", "-u", "-z", folder.string()});
    return f;
}

constexpr int kListingRounds = 5;

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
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

int bench(long mib, int objects, bool write) {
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

    // curl before and after the first read, so that neither side alone pays
    // for the peer's first answer of the object.
    const double curl_before = timed({"curl", "-s", "-f", "-o", "/dev/null", stack.url("big.bin")});
    const double first_cat = timed({"cat", big.string()});
    const double curl_after = timed({"curl", "-s", "-f", "-o", "/dev/null", stack.url("big.bin")});
    std::vector<double> cats{first_cat}, curls{(curl_before + curl_after) / 2};

    // The file to write: the bytes just read, kept locally.
    const fs::path local = stack.home / "local.bin";
    auto s3 = backend(stack.endpoint);
    double closed = -1, written = -1, curl_put = -1, backend_upload = -1;
    auto start = Clock::now();
    if (write) {
        if (!run({"cp", big.string(), local.string()}))
            return Stack::fail("could not read the object through the mount"), 1;
        const std::string up_to_date = kDrive + ":KESTRUNE_STATUS:Up to date";
        const size_t reports = count_in(log, up_to_date);
        start = Clock::now();
        if (!run({"cp", local.string(), (folder / kBucket / "written.bin").string()}))
            return Stack::fail("could not write into the mount"), 1;
        closed = seconds_since(start);
        while (count_in(log, up_to_date) == reports && seconds_since(start) < 3600) std::this_thread::sleep_for(20ms);
        written = seconds_since(start);
        curl_put = timed({"curl", "-s", "-f", "-T", local.string(), stack.url("curl-put.bin")});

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

    engine.stop();
    if (secret >= 0) ::close(secret);

    // The listing, kListingRounds times, each with a fresh cache (a new
    // engine), so that every first `ls -l` is a first one, with the bare
    // listdir; medians of the rounds.
    std::vector<double> firsts, seconds, listdirs, ratios;
    size_t listed = 0;
    for (int round = 0; round < kListingRounds; ++round) {
        std::error_code ec;
        fs::remove_all(stack.home / "data" / "Orbisk" / ("s3-" + kDrive), ec);
        int pipe = -1;
        Child lister{start_mounted_engine(stack.home / "kvfs-listing.log", &pipe), SIGTERM};
        if (lister.pid <= 0 || !wait_for_size(big, size)) {
            std::fprintf(stderr, "the mounted mode did not come up for the listing (see kvfs-listing.log)\n");
            break;
        }
        // The mount's listing and the bare listdir take turns at going
        // first, so that neither alone meets the peer's first answer of the
        // folder; the listdir that goes second waits for the engine to stop,
        // so that the engine's refresh of the folder does not load the peer.
        const auto bare_listdir = [&] {
            std::vector<RepoObject> items;
            const auto from = Clock::now();
            s3->listdir("/" + kBucket + "/many", "", items);
            listdirs.push_back(seconds_since(from));
            listed = items.size();
        };
        if (round % 2 == 1) bare_listdir();
        firsts.push_back(timed({"ls", "-l", many.string()}));
        seconds.push_back(timed({"ls", "-l", many.string()}));
        lister.stop();
        if (round % 2 == 0) bare_listdir();
        ratios.push_back(firsts.back() / listdirs.back());
        std::printf("listing round %d: ls -l first %.3f s, second %.3f s, bare listdir %.3f s (ratio %.3f)\n",
                    round + 1, firsts.back(), seconds.back(), listdirs.back(), ratios.back());
        if (pipe >= 0) ::close(pipe);
        if (fp::isMountPoint(folder)) run({"fusermount3", "-u", "-z", folder.string()});

        // The first read, on an engine and a cache of its own: after a
        // listing the engine's refresh of the folder keeps the peer busy, and
        // before one the gigabyte still being written back to the disk slows
        // the database's commits. It takes turns with curl at going first.
        fs::remove_all(stack.home / "data" / "Orbisk" / ("s3-" + kDrive), ec);
        pipe = -1;
        Child reader{start_mounted_engine(stack.home / "kvfs-listing.log", &pipe), SIGTERM};
        if (reader.pid <= 0 || !wait_for_size(big, size)) {
            std::fprintf(stderr, "the mounted mode did not come up for the read (see kvfs-listing.log)\n");
            break;
        }
        const auto curl_once = [&] {
            curls.push_back(timed({"curl", "-s", "-f", "-o", "/dev/null", stack.url("big.bin")}));
        };
        if (round % 2 == 0) curl_once();
        cats.push_back(timed({"cat", big.string()}));
        if (round % 2 == 1) curl_once();
        std::printf("cat round %d: cat %.3f s, curl %.3f s (ratio %.3f)\n", round + 2, cats.back(), curls.back(),
                    curls.back() / cats.back());
        reader.stop();
        if (pipe >= 0) ::close(pipe);
        if (fp::isMountPoint(folder)) run({"fusermount3", "-u", "-z", folder.string()});
    }
    const double cat = median(cats);
    const double curl = median(curls);
    std::vector<double> cat_ratios;
    for (size_t i = 0; i < cats.size() && i < curls.size(); ++i) cat_ratios.push_back(curls[i] / cats[i]);
    const double ls_first = median(firsts);
    const double ls_second = median(seconds);
    const double listdir = median(listdirs);
    const Figures host = through_fileprovider(stack, *s3, local, size, write);

    const double m = static_cast<double>(size) / 1048576.0;
    std::printf("cat of %ld MiB through the mount, first read, medians of %zu rounds:\n", mib, cats.size());
    std::printf("  cat   %8.3f s  %8.1f MiB/s\n  curl  %8.3f s  %8.1f MiB/s (first round: %.3f s before and %.3f s after)\n",
                cat, m / cat, curl, m / curl, curl_before, curl_after);
    std::printf("  throughput ratio mount/curl (target >= 0.7): %.3f (median of the rounds' ratios %.3f)\n", curl / cat,
                median(cat_ratios));
    std::printf("write of %ld MiB until it is on the peer:\n", mib);
    std::printf("  mount  %8.3f s (close after %.3f s)\n  curl -T %7.3f s\n  upload %8.3f s\n", written, closed,
                curl_put, backend_upload);
    std::printf("  throughput ratio mount/curl -T (target >= 0.5): %.3f\n", curl_put / written);
    std::printf("  throughput ratio mount/backend upload (target >= 0.8): %.3f\n", backend_upload / written);
    std::printf("ls -l of a folder of %d objects (listdir listed %zu), medians of %zu rounds:\n", objects, listed,
                firsts.size());
    std::printf("  first %8.3f s, second %8.3f s, bare listdir %8.3f s\n", ls_first, ls_second, listdir);
    std::printf("  time ratio first/listdir (target <= 1.5): %.3f (median of the rounds' ratios %.3f); "
                "second/listdir: %.3f\n",
                ls_first / listdir, median(ratios), ls_second / listdir);
    std::printf("side by side (seconds)            kvfs --mount   orbisk-fileprovider\n");
    std::printf("  cat, first read                 %12.3f   %12.3f\n", cat, host.cat);
    std::printf("  write until on the peer         %12.3f   %12.3f\n", written, host.written);
    std::printf("    of which until close          %12.3f   %12.3f\n", closed, host.closed);
    std::printf("  ls -l first                     %12.3f   %12.3f\n", ls_first, host.ls_first);
    std::printf("  ls -l second                    %12.3f   %12.3f\n", ls_second, host.ls_second);
    std::printf("  ratios: cat curl/x %.3f / %.3f; write curl -T/x %.3f / %.3f; ls first listdir/x %.3f / %.3f\n",
                curl / cat, curl / host.cat, curl_put / written, curl_put / host.written, listdir / ls_first,
                listdir / host.ls_first);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    reexec_in_keyring_session(argc, argv);
    kvlog::configure_logging();  // the backend's upload logs through it
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int objects = argc > 2 ? std::atoi(argv[2]) : 10'000;
    const bool write = !(argc > 3 && std::string(argv[3]) == "no-write");
    return bench(mib, objects, write);
}
