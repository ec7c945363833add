// The connection editor's Test Connection against moto_server on loopback
// (the test peer, started here and stopped at the end): the engine's
// test_connection of an S3 record (backend built, signed in, root listed)
// set against curl's own signed listing of the same account (--aws-sigv4),
// best times taken in turns. Target: at most 1.5 times curl's time.
#include <cstdio>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_process.h"
#include "bench_ratio.h"
#include "engine/kvfs_lib.h"

namespace {

constexpr const char* kAccessKey = "AKIDBENCHTEST";
constexpr const char* kSecret = "bench-secret";

} // namespace

using namespace bench_process;

int main() {
    MotoPeer moto(fs::temp_directory_path() / ("bench_connection_test-moto." + std::to_string(::getpid())));
    if (!moto.running()) {
        std::fprintf(stderr, "moto_server did not start (is it on PATH?)\n");
        return 2;
    }
    if (!run({"curl", "-s", "-X", "PUT", moto.endpoint() + "/bench-bucket"})) {
        std::fprintf(stderr, "curl could not make the bucket\n");
        return 2;
    }
    const std::string record =
        nlohmann::json{{"type", "s3"}, {"host", moto.endpoint()}, {"username", kAccessKey}, {"name", "bench"}}.dump(2);
    bool failed = false;
    auto ours = [&] {
        char* answer = test_connection(record.c_str(), kSecret);
        failed = failed || !answer || std::string(answer) != "success";
        kvfs_free_string(answer);
    };
    auto reference = [&] {
        run({"curl", "-s", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
             std::string(kAccessKey) + ":" + kSecret, moto.endpoint() + "/"});
    };
    ours();  // warm: libcurl's set-up, the first connection
    reference();
    const auto [mine, theirs] = bench::best_in_turns(15, ours, reference);
    if (failed) {
        std::fprintf(stderr, "a connection test did not answer \"success\"\n");
        return 1;
    }
    return bench::report("test_connection (moto)", mine, theirs, false, 1.5) ? 0 : 1;
}
