// A bucket's settings, from selection to all ten loads answered: the
// application's store asks the drive's engine (kvfs --mount --tarnwell on
// moto, through the messaging client, the main loop running as in the
// application) against boto3 making the same ten requests to the same moto
// in one process of its own. The best of several rounds each; prints both
// and the ratio ours/boto3 against its target.
//
// Runs inside a private Secret Service session (it re-runs itself there).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_ratio.h"
#include "integration/bucket_engine.h"

namespace {

using namespace orbisk;
using namespace bucket_engine;

constexpr int kRounds = 7;
constexpr double kTarget = 1.5;
const std::string kBucket = "bench-settings";

// Seconds from selecting a new bucket object to the tenth load's answer, or
// a negative number when they did not all answer within 60 s.
double loadOnce(const std::shared_ptr<app::Store>& store, int round) {
    auto bucket = std::make_shared<app::Bucket>(kBucket, app::Date(std::chrono::seconds(1'700'000'000)), kDrive,
                                                store->drives().at(0));
    bucket->cleanBucket = bucket->copy();
    dispatch::MainLoop& loop = dispatch::main_loop();
    int answered = 0;
    bool timedOut = false;
    ui::ObservableObject::Token token{};
    const auto start = bench::Steady::now();
    loop.async([&] {
        store->setSelectedBucket(bucket);
        token = store->subscribe([&] {
            if (++answered == 10) loop.quit();
        });
        store->loadBucketSettings();
    });
    auto alive = std::make_shared<int>(round);
    std::weak_ptr<int> guard = alive;
    loop.after(std::chrono::seconds(60), [guard, &timedOut, &loop] {
        if (guard.expired()) return;  // a round that ended long ago
        timedOut = true;
        loop.quit();
    });
    loop.run();
    const double took = bench::since(start);
    store->unsubscribe(token);
    return timedOut ? -1 : took;
}

} // namespace

int main() {
    if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) {
        std::printf("bucket settings: skipped (no private Secret Service: %s)\n", missingPeer().c_str());
        return 0;
    }
    Engine engine;
    engine.start();
    if (!engine.skip.empty()) {
        std::printf("bucket settings: skipped (%s)\n", engine.skip.c_str());
        return 0;
    }
    engine.boto("setup", nlohmann::json::array({{{"name", kBucket},
                                                 {"versioning", "Enabled"},
                                                 {"encryption", "AES256"},
                                                 {"acceleration", "Enabled"},
                                                 {"acl", "public-read"}}})
                             .dump());
    KvMessages::sharedInstance().setKvMessagesName("kvuiclient");
    auto store = std::make_shared<app::Store>(engine.favorites().string(),
                                              defaults::Defaults(engine.home->path() / "defaults.json"));

    if (loadOnce(store, -1) < 0) {  // the first round opens the ports
        std::printf("bucket settings: the engine did not answer\n");
        return 1;
    }
    double ours = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const double took = loadOnce(store, i);
        if (took < 0) {
            std::printf("bucket settings: the engine did not answer\n");
            return 1;
        }
        ours = std::min(ours, took);
    }
    const std::string out = engine.boto("bench", kBucket);
    const double boto = std::atof(out.c_str());
    if (boto <= 0) {
        std::printf("bucket settings: boto3 gave no time (%s)\n", out.c_str());
        return 1;
    }
    std::printf("selected bucket to ten loads answered: engine %.1f ms, boto3 %.1f ms (best of %d)\n", ours * 1000,
                boto * 1000, kRounds);
    return bench::report("bucket settings loads", ours, boto, false, kTarget) ? 0 : 1;
}
