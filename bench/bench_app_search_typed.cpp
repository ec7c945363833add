// The first hit of a query typed key by key against the same query pasted:
// the application's store searches a large bucket through the drive's engine
// (kvfs --mount --tarnwell on moto, through the messaging client, the main
// loop running as in the application). Typed, every key stroke starts a
// search of its own, a few milliseconds after the one before, as the search
// box does; pasted, one search starts. The only hit is the bucket's last key,
// so a search lists the whole bucket before it finds it. Prints the medians
// of both, taken in turns, and the ratio typed/pasted (target: at most 1.2).
//
// Runs inside a private Secret Service session (it re-runs itself there).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "integration/bucket_engine.h"

namespace {

using namespace orbisk;
using namespace bucket_engine;

constexpr int kRounds = 5;
constexpr int kOthers = 20'000;  // twenty listing pages before the hit
constexpr auto kKeyGap = std::chrono::milliseconds(30);
constexpr double kTarget = 1.2;
const std::string kBucket = "bench-typed";
const std::string kQuery = "zzneedle";

// Seconds from the search of the whole query to its first hit in the store,
// or a negative number when none came within 120 s. Typed: the searches of
// the query's first 1, 2, ... characters go first, kKeyGap apart.
double firstHit(const std::shared_ptr<app::Store>& store, bool typed) {
    dispatch::MainLoop& loop = dispatch::main_loop();
    bench::Steady::time_point start;
    double took = -1;
    // The store announces a change before it makes it: look once it is made.
    ui::ObservableObject::Token token = store->subscribe([&] {
        loop.async([&] {
            if (took < 0 && store->searchText() == kQuery && !store->searchResults().empty()) {
                took = bench::since(start);
                loop.quit();
            }
        });
    });
    const std::size_t first = typed ? 1 : kQuery.size();
    for (std::size_t n = first; n <= kQuery.size(); ++n)
        loop.after(kKeyGap * static_cast<int>(n - first), [&, n] {
            if (n == kQuery.size()) start = bench::Steady::now();
            store->setSearchText(kQuery.substr(0, n));
        });
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> guard = alive;
    loop.after(std::chrono::seconds(120), [guard, &loop] {
        if (!guard.expired()) loop.quit();
    });
    loop.run();
    store->unsubscribe(token);
    // The search ends, and the engine's last pages with it, before the next round.
    loop.async([&] { store->setSearchText(""); });
    loop.after(std::chrono::seconds(2), [&loop] { loop.quit(); });
    loop.run();
    return took;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) {
        std::printf("typed search: skipped (no private Secret Service: %s)\n", missingPeer().c_str());
        return 0;
    }
    Engine engine;
    engine.start();
    if (!engine.skip.empty()) {
        std::printf("typed search: skipped (%s)\n", engine.skip.c_str());
        return 0;
    }
    const auto made = bench::Steady::now();
    engine.boto("hidden", nlohmann::json{{"bucket", kBucket}, {"hits", 0}, {"others", kOthers},
                                         {"extra", {"zz/" + kQuery + ".txt"}}}
                              .dump());
    std::printf("typed search: %d keys put in %.1f s\n", kOthers + 1, bench::since(made));
    KvMessages::sharedInstance().setKvMessagesName("kvuiclient");
    auto store = std::make_shared<app::Store>(engine.favorites().string(),
                                              defaults::Defaults(engine.home->path() / "defaults.json"));
    store->setSelectedBucket(std::make_shared<app::Bucket>(kBucket, app::Date(std::chrono::seconds(1'700'000'000)),
                                                           kDrive, store->drives().at(0)));
    if (firstHit(store, false) < 0) {  // the first round opens the ports
        std::printf("typed search: the engine found nothing\n");
        return 1;
    }
    std::vector<double> typed, pasted;
    for (int i = 0; i < kRounds; ++i) {
        for (bool t : {i % 2 == 0, i % 2 != 0}) {
            const double took = firstHit(store, t);
            if (took < 0) {
                std::printf("typed search: no hit within 120 s (%s)\n", t ? "typed" : "pasted");
                return 1;
            }
            (t ? typed : pasted).push_back(took);
        }
    }
    std::printf("first hit of \"%s\" in %d keys: typed %.3f s, pasted %.3f s (medians of %d, in turns)\n",
                kQuery.c_str(), kOthers + 1, median(typed), median(pasted), kRounds);
    return bench::report("typed against pasted", median(typed), median(pasted), false, kTarget) ? 0 : 1;
}
