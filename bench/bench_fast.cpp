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
//   readers 4 and then 8 readers at once of different objects of the large
//           object's size through `kvfs --mount` (fresh cache each round),
//           against as many curl processes at once
//   mwrite  `cp` into `kvfs --mount` until the file is on the store (the
//           engine reports "Up to date"): 200 MiB on a just started engine,
//           200 MiB and the large size on a settled one, against `curl -T`;
//           the write-back queue's own waits (its pause at start, the settle
//           after the last change) are measured apart: from the close to the
//           hand-out of the file, and from the hand-out until it is stored
// Every figure carries the load average of the machine at its end.
// Usage: bench_fast [size in MiB, default 1024] [small files, default 1000] [rounds, default 2]
//                   [sections: "all" (default) or a comma-separated list of the above;
//                    with "moto" in the list, moto serves the bytes itself, without nginx]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_mount_engine.h"
#include "bench_mounts.h"
#include "bench_stack.h"
#include "platform/fileprovider/host.h"

namespace {

using namespace bench_stack;
namespace fp = orbisk::fileprovider;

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

// Reads `files` at once, one thread each; the seconds until the last is
// read, or -1 when one came short.
double read_at_once(const std::vector<fs::path>& files, size_t size) {
    std::vector<Read> reads(files.size());
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (size_t i = 0; i < files.size(); ++i) {
        threads.emplace_back([&, i] {
            // A buffer of its own: read_file's is shared.
            std::vector<char> buffer(kReadBlock);
            const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) reads[i].bytes += static_cast<size_t>(n);
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    const double t = seconds_since(start);
    for (const Read& r : reads) {
        if (r.bytes != size) return -1;
    }
    return t;
}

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
    if (!stack.prepare(size, 10, small, on_moto ? Peer::moto : Peer::nginx_moto)) return 1;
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
            HostMount mount(stack, false);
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
        Read best;
        for (int round = 0; round < rounds; ++round) {
            Read r;
            const double cpu_before = children_cpu();
            {
                MountedEngine engine(stack, "kvfs-mount.log");
                if (!engine.shows("big.bin", size))
                    return Stack::fail("the mounted mode did not show the object (see kvfs-mount.log)"), 1;
                r = read_file(engine.bucket() / "big.bin");
            }
            // The engine's whole run: its start, the listing and the read.
            std::printf("mount round %d: first byte %.3f s, all %.3f s (%zu bytes), engine CPU %.2f s (%s)\n",
                        round + 1, r.first_byte, r.total, r.bytes, children_cpu() - cpu_before, load().c_str());
            if (r.bytes == size && (best.total < 0 || r.total < best.total)) best = r;
        }
        std::printf("first read of %ld MiB through kvfs --mount: %.3f s (%.0f MiB/s), first byte after %.3f s; "
                    "ratio to curl (target >= 0.7): %.3f\n",
                    mib, best.total, m / best.total, best.first_byte, ratio(curl_best, best.total));
    }

    if (wanted(sections, "readers") && !stack.served().empty()) {
        constexpr int kMostReaders = 8;
        std::vector<std::string> keys;
        if (!copies_for_readers(stack, kMostReaders, keys)) return 1;
        for (const int readers : {4, kMostReaders}) {
            std::vector<double> ours, curls;
            for (int round = 0; round < rounds; ++round) {
                std::vector<std::vector<std::string>> gets;
                for (int i = 0; i < readers; ++i)
                    gets.push_back({"curl", "-s", "-f", "-o", "/dev/null", stack.url(keys[static_cast<size_t>(i)])});
                if (round % 2 == 0) curls.push_back(run_at_once(gets));
                {
                    MountedEngine engine(stack, "kvfs-readers.log");
                    std::vector<fs::path> files;
                    for (int i = 0; i < readers; ++i) {
                        if (!engine.shows(keys[static_cast<size_t>(i)], size))
                            return Stack::fail("the mounted mode did not show the copies (see kvfs-readers.log)"), 1;
                        files.push_back(engine.bucket() / keys[static_cast<size_t>(i)]);
                    }
                    ours.push_back(read_at_once(files, size));
                    // Every byte, once: the last file against the peer's.
                    if (round == 0 && !run({"cmp", files.back().string(), (stack.served() / kBucket / "big.bin").string()}))
                        std::printf("  readers: the bytes read differ from the peer's!\n");
                }
                if (round % 2 == 1) curls.push_back(run_at_once(gets));
                std::printf("readers round %d: %d readers, kvfs --mount %.3f s, curl %.3f s (%s)\n", round + 1, readers,
                            ours.back(), curls.back(), load().c_str());
            }
            const double a = median_of(ours), b = median_of(curls);
            std::printf("%d readers of different %ld MiB objects: kvfs --mount %.3f s, curl %.3f s; ratio to curl "
                        "%.3f (%s)\n",
                        readers, mib, a, b, ratio(b, a), load().c_str());
        }
    }

    if (wanted(sections, "mwrite")) {
        constexpr size_t kSmallWrite = 200u << 20;
        const fs::path source = stack.home / "mwrite.bin";
        {
            std::ofstream out(source, std::ios::binary);
            std::string chunk(8 * 1024 * 1024, 'w');
            for (size_t at = 0; at < size; at += chunk.size())
                out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - at)));
        }
        const fs::path small_source = stack.home / "mwrite-small.bin";
        fs::copy_file(source, small_source, fs::copy_options::overwrite_existing);
        fs::resize_file(small_source, kSmallWrite);
        const std::string stored = kDrive + ":KESTRUNE_STATUS:Up to date";
        const std::string handed = kDrive + ":KESTRUNE_STATUS:Uploading ";
        for (int round = 0; round < rounds; ++round) {
            MountedEngine engine(stack, "kvfs-mwrite.log");
            if (!engine.shows("big.bin", size))
                return Stack::fail("the mounted mode did not come up (see kvfs-mwrite.log)"), 1;
            const std::string tag = std::to_string(round);
            const auto write_one = [&](const char* what, const fs::path& from, size_t bytes, const std::string& name) {
                const auto start = Clock::now();
                if (!run({"cp", from.string(), (engine.bucket() / name).string()})) {
                    std::printf("  %s: cp failed\n", what);
                    return;
                }
                const double closed = seconds_since(start);
                const auto at = when_logged(engine.log(), {handed + name, stored}, start, 3600);
                const double curl = timed({"curl", "-s", "-f", "-T", from.string(), stack.url("curl-" + name)});
                std::printf("mwrite round %d, %s %zu MiB: stored after %.3f s (closed %.3f s, handed out %.3f s "
                            "after the close, upload %.3f s), curl -T %.3f s; waits taken out: %.3f s, ratio to "
                            "curl %.3f (%s)\n",
                            round + 1, what, bytes >> 20, at[1], closed, at[0] - closed, at[1] - at[0], curl,
                            at[1] - (at[0] - closed), ratio(curl, at[1] - (at[0] - closed)), load().c_str());
            };
            write_one("just started", small_source, kSmallWrite, "mw-started-" + tag + ".bin");
            write_one("settled", small_source, kSmallWrite, "mw-settled-" + tag + ".bin");
            write_one("settled", source, size, "mw-large-" + tag + ".bin");
        }
    }

    if (wanted(sections, "small") && small > 0) {
        // One curl process fetching every file over one connection.
        const fs::path list = stack.small_files_curl_config(small);
        const double curl = timed({"curl", "-s", "-f", "-K", list.string()});
        double ours = -1, second = -1;
        {
            HostMount mount(stack, false);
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
        HostMount mount(stack, true);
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
