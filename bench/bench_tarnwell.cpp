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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_stack.h"
#include "connections/s3_connection.h"
#include "core/logging.h"

namespace {

using namespace bench_stack;

int bench(long mib, int objects) {
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    Stack stack("bench_tarnwell");
    if (!stack.prepare(size, objects)) return 1;
    fs::create_directories(stack.home / "fetch");
    const std::string& endpoint = stack.endpoint;

    // The in-process backend, its secret in memory.
    kc::MemoryStore memory;
    kc::set_default_store(&memory);
    memory.add(endpoint, kAccessKey, kSecret);
    auto s3 = std::make_unique<S3Connection>();
    s3->set_options({{"type", "s3"}, {"id", "direct"}, {"host", endpoint}, {"server", endpoint}, {"username", kAccessKey}});
    s3->finish_setup();
    s3->ensure_authorization();

    Recorder kv("kvclient");
    Recorder ui("kvuiclient");
    if (!kv.ok() || !ui.ok()) {
        std::fprintf(stderr, "could not own the client ports\n");
        return 1;
    }
    auto server = stack.start_engine();
    if (!server) return 1;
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
    // One unmeasured fetch first: the side measured first would otherwise
    // meet the peer still settling the sample's writes.
    if (!run({"curl", "-s", "-f", "-o", "/dev/null", endpoint + "/" + kBucket + "/big.bin"})) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    auto start = Clock::now();
    const json done = json::parse(client.answer({{"command", "fetchItem"}, {"identifier", big}, {"toFolder", (stack.home / "fetch").string()}}),
                                  nullptr, false);
    const double engine_fetch = seconds_since(start);
    const fs::path fetched = stack.home / "fetch" / kBucket / "big.bin";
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
    reexec_in_keyring_session(argc, argv);
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const int objects = argc > 2 ? std::atoi(argv[2]) : 10'000;
    kvlog::configure_logging();
    return bench(mib, objects);
}
