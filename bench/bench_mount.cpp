// Benchmark of a drive as a folder, the whole system running: moto_server,
// the engine (`kvfs ... --tarnwell`) and the File Provider host
// (`orbisk-fileprovider`) mounting the drive with FUSE.
//   1. `cat` of a large object through the mount, first read (so it is
//      fetched from the peer through the engine), against curl fetching the
//      same object from the same peer (target: throughput ratio >= 0.7).
//   2. `ls -l` of a folder of 10,000 objects through the mount, first and
//      second time, against the engine's own enumeration of the folder
//      ("enumerateItemsJSON" on its command port).
// Each round starts a new host, so its fetched files and listing caches are
// gone; the best round counts.
// Usage: bench_mount [size in MiB, default 1024] [objects, default 10000] [rounds, default 2]
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_stack.h"
#include "platform/fileprovider/host.h"

namespace {

using namespace bench_stack;
namespace fp = orbisk::fileprovider;

struct Round {
    double cat = -1, curl = -1, ls_first = -1, ls_second = -1, enum_first = -1, enum_second = -1;
};

double best(const std::vector<Round>& rounds, double Round::*field) {
    double out = -1;
    for (const Round& r : rounds)
        if (r.*field > 0 && (out < 0 || r.*field < out)) out = r.*field;
    return out;
}

int bench(long mib, int objects, int rounds) {
    if (!fs::exists("/dev/fuse")) {
        std::puts("skipped: /dev/fuse is missing");
        return 0;
    }
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    Stack stack("bench_mount");
    if (!stack.prepare(size, objects)) return 1;
    auto server = stack.start_engine();
    if (!server) return 1;
    setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);  // no application runs here

    const std::string domain = "com.tarnwell." + kDriveName + "." + kDrive + ".ro";
    const fs::path folder = stack.home / "CloudStorage" / "Orbisk-BenchDrive";
    const fs::path big = folder / kBucket / "big.bin";
    const fs::path many = folder / kBucket / "many";
    const std::string host_program = (build_dir() / "bin/orbisk-fileprovider").string();

    std::vector<Round> results;
    for (int round = 0; round < rounds; ++round) {
        Round r;
        {
            Child host{spawn({host_program, "--domain", domain, "--mount", folder.string()},
                             (stack.home / "host.log").string()),
                       SIGTERM};
            for (int i = 0; i < 600 && !fp::isMountPoint(folder); ++i) std::this_thread::sleep_for(50ms);
            if (!fp::isMountPoint(folder)) {
                std::fprintf(stderr, "the drive was not mounted (see %s)\n", (stack.home / "host.log").c_str());
                return 1;
            }
            struct stat st {};
            if (::stat(big.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) {
                std::fprintf(stderr, "the large object is not in the mounted folder\n");
                return 1;
            }
            r.cat = timed({"cat", big.string()});
            r.ls_first = timed({"ls", "-l", many.string()});
            r.ls_second = timed({"ls", "-l", many.string()});
        }  // the host stops and unmounts here, freeing the client port
        if (fp::isMountPoint(folder)) run({"fusermount3", "-u", "-z", folder.string()});
        r.curl = timed({"curl", "-s", "-f", "-o", "/dev/null", stack.url("big.bin")});

        Recorder kv("kvclient");
        if (!kv.ok()) {
            std::fprintf(stderr, "could not own the client port\n");
            return 1;
        }
        Client client(server, kv);
        const std::string bucket = Client::id_in(client.listing("0"), kBucket);
        const std::string many_id = Client::id_in(client.listing(bucket), "many");
        auto start = Clock::now();
        const size_t first_count = client.listing(many_id).size();
        r.enum_first = seconds_since(start);
        start = Clock::now();
        client.listing(many_id);
        r.enum_second = seconds_since(start);
        if (first_count != static_cast<size_t>(objects)) {
            std::fprintf(stderr, "the engine listed %zu objects, not %d\n", first_count, objects);
            return 1;
        }
        std::printf("round %d: cat %.3f s, curl %.3f s; ls -l %.3f s then %.3f s; engine enumeration %.3f s then %.3f s\n",
                    round + 1, r.cat, r.curl, r.ls_first, r.ls_second, r.enum_first, r.enum_second);
        std::fflush(stdout);
        results.push_back(r);
    }

    // The fetch ratio of the best round: cat and curl ran side by side.
    const Round* fastest = &results.front();
    for (const Round& r : results)
        if (r.cat > 0 && r.curl > 0 && (fastest->cat <= 0 || r.curl / r.cat > fastest->curl / fastest->cat)) fastest = &r;
    const double m = static_cast<double>(size) / (1024.0 * 1024.0);
    const double engine = best(results, &Round::enum_first);
    std::printf("cat of %ld MiB through the mount (first read, fetched), best round:\n", mib);
    std::printf("  cat   %8.3f s  %8.1f MiB/s\n", fastest->cat, m / fastest->cat);
    std::printf("  curl  %8.3f s  %8.1f MiB/s\n", fastest->curl, m / fastest->curl);
    std::printf("  throughput ratio mount/curl (target >= 0.7): %.3f\n", fastest->curl / fastest->cat);
    std::printf("ls -l of a folder of %d objects:\n", objects);
    std::printf("  first   %8.3f s\n", best(results, &Round::ls_first));
    std::printf("  second  %8.3f s\n", best(results, &Round::ls_second));
    std::printf("  engine enumerateItemsJSON %8.3f s (then %.3f s)\n", engine, best(results, &Round::enum_second));
    std::printf("  time ratio first/engine:  %.3f\n", best(results, &Round::ls_first) / engine);
    std::printf("  time ratio second/engine: %.3f\n", best(results, &Round::ls_second) / engine);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    reexec_in_keyring_session(argc, argv);
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int objects = argc > 2 ? std::atoi(argv[2]) : 10'000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    return bench(mib, objects, rounds);
}
