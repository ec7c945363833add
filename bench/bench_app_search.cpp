// Search pages into the application state, rendered: 50 pages of 1,000 hits
// handed to the store's page handler (parsed, appended on the main queue)
// with the main window's result list rendered by the Qt host offscreen after
// each page, against parsing the same 50 pages alone, in the same run.
// Both are run several times, taking turns, and the medians are compared:
// noise from the machine then falls on both alike. Prints the milliseconds
// of both and the ratio rendered/parsing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>

#include "app/Store.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/ui/qt/qt_host.h"

namespace {

using namespace orbisk;

constexpr int kPages = 50;
constexpr int kHits = 1'000;
constexpr int kPasses = 7;  // median of, taking turns

std::vector<std::string> pages() {
    std::vector<std::string> out;
    for (int p = 0; p < kPages; ++p) {
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < kHits; ++i)
            items.push_back({{"name", "photos/2024/IMG_" + std::to_string(p * kHits + i) + ".jpg"},
                             {"itemID", std::to_string(p * kHits + i)},
                             {"mtime", 1'700'000'000 + i},
                             {"size", 4096 + i}});
        out.push_back(nlohmann::json{{"status", "ok"}, {"more", p + 1 < kPages}, {"items", items}}.dump());
    }
    return out;
}

template <typename F>
double time_ms(F&& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double parsing_ms(const std::vector<std::string>& texts) {
    return time_ms([&] {
        std::size_t hits = 0;
        for (const auto& t : texts) hits += app::parseSearchPage(t).items.size();
        if (hits != static_cast<std::size_t>(kPages * kHits)) std::abort();
    });
}

// The hits as the main window lists them: a row per hit, by position.
struct Results {
    std::shared_ptr<app::Store> store;
    ui::Node body(ui::Context& cx) const {
        using namespace ui;
        return List(Binding<std::string>::constant(""),
                    {ForEach(cx, store->searchResultList(), [](const app::SearchResult&, std::size_t at) { return std::to_string(at); },
                             [](const app::SearchResult& r) { return Text(r.path); })});
    }
};

double rendered_ms(const std::vector<std::string>& texts, const std::string& folder) {
    return time_ms([&] {
        VirtualClock clock;
        dispatch::ManualQueue queue(clock);
        dispatch::ScopedMainQueue scoped(queue);
        std::ofstream(folder + "/favorites.json")
            << R"([{"id":"d","name":"Bench","type":"s3","username":"u","host":"h"}])";
        auto store = std::make_shared<app::Store>(folder + "/favorites.json", defaults::Defaults(folder + "/defaults.json"));
        KvMessages::ReturningCompletion handler;
        store->requests.searchBucket = [&](const std::string&, const std::string&, const std::string&,
                                           KvMessages::ReturningCompletion h) { handler = std::move(h); };
        store->setSelectedBucket(std::make_shared<app::Bucket>("photos", app::Date{}, "d", store->drives()[0]));
        ui::QtHost host(queue, [store] { return ui::view(Results{store}); });
        host.window()->resize(600, 800);
        host.window()->show();
        store->setSearchText("IMG");
        queue.run_until_idle();
        for (const auto& t : texts) {
            handler(t, std::nullopt);
            queue.run_until_idle();
            host.renderer().render();
            QCoreApplication::processEvents();
        }
        if (store->searchResults().size() != static_cast<std::size_t>(kPages * kHits)) std::abort();
    });
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication qapp(argc, argv);
    keychain::MemoryStore keys;
    keychain::set_default_store(&keys);
    char folder[] = "/tmp/bench-app-search-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const auto texts = pages();
    std::vector<double> parse_runs, rendered_runs;
    for (int i = 0; i < kPasses; ++i) {
        parse_runs.push_back(parsing_ms(texts));
        rendered_runs.push_back(rendered_ms(texts, folder));
    }
    const double parse = median(parse_runs);
    const double rendered = median(rendered_runs);
    std::filesystem::remove_all(folder);
    std::printf("search pages: %d x %d hits, median of %d runs each\n", kPages, kHits, kPasses);
    std::printf("parsing alone:               %8.1f ms\n", parse);
    std::printf("into Store.searchResults, rendered: %8.1f ms\n", rendered);
    std::printf("ratio rendered/parsing: %.2f (target <= 3)\n", rendered / parse);
    keychain::set_default_store(nullptr);
    return 0;
}
