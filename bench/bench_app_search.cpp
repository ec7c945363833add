// Search pages into the application state, rendered: 50 pages of 1,000 hits
// handed to the store's page handler (parsed, appended on the main queue)
// with the main window's result list rendered by the Qt host offscreen after
// each page, against parsing the same 50 pages alone, in the same run.
// Both are run several times, taking turns, and the medians are compared:
// noise from the machine then falls on both alike. Prints the milliseconds
// of both and the ratio rendered/parsing.
//
// Then the main window's result list itself (SearchResultsView, rows with
// icon, name, size, path and date): 10 pages of 1,000 hits, rendered after
// each page, in the order received, by size and by date, each against
// parsing the same 10 pages alone; and the cost of the last page against
// the first, which stays flat when a page costs its own rows only.
//
// Last, a search of 100,000 hits in the main window's list: the memory it
// holds above the idle application (target: at most 100 MB), the main
// thread's time for "Sort by Size" (target: at most 0.5 s) and what is
// still held once the search ends.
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
#include <QMenu>
#include <QTableView>
#include <QToolButton>

#include <malloc.h>
#include <thread>
#include <unistd.h>

#include "app/window/ContentView.h"
#include "app/window/SearchHitsQt.h"
#include "app/connections/Store.h"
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

// ---- the main window's result list ----

constexpr int kViewPages = 10;
constexpr int kViewHits = 1'000;

std::vector<std::string> view_pages() {
    std::vector<std::string> out;
    for (int p = 0; p < kViewPages; ++p) {
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < kViewHits; ++i) {
            const int n = p * kViewHits + i;
            // Sizes and times scattered, so the sorted orders interleave the pages.
            items.push_back({{"name", "trips/" + std::to_string(n % 37) + "/IMG_" + std::to_string(n) + ".jpg"},
                             {"mtime", 1'600'000'000 + (n * 7919) % 100'000},
                             {"size", 1'000 + (n * 104'729) % 9'000'000}});
        }
        out.push_back(nlohmann::json{{"status", "ok"}, {"more", p + 1 < kViewPages}, {"items", items}}.dump());
    }
    return out;
}

double view_parsing_ms(const std::vector<std::string>& texts) {
    return time_ms([&] {
        std::size_t hits = 0;
        for (const auto& t : texts) hits += app::parseSearchPage(t).items.size();
        if (hits != static_cast<std::size_t>(kViewPages * kViewHits)) std::abort();
    });
}

// The main window's result list on the Qt host offscreen, its store fed by
// the page handler a search hands the engine, searching "IMG" in "photos".
struct ResultList {
    VirtualClock clock;
    dispatch::ManualQueue queue{clock};
    dispatch::ScopedMainQueue scoped{queue};
    std::shared_ptr<app::Store> store;
    KvMessages::ReturningCompletion handler;
    std::shared_ptr<app::FileManagerActions> actions = std::make_shared<app::FileManagerActions>();
    std::unique_ptr<ui::QtHost> host;

    ResultList(const std::string& folder, const std::string& order) {
        std::ofstream(folder + "/favorites.json") << R"([{"id":"d","name":"Bench","type":"s3","username":"u","host":"h"}])";
        store = std::make_shared<app::Store>(folder + "/favorites.json", defaults::Defaults(folder + "/defaults.json"));
        store->requests.searchBucket = [this](const std::string&, const std::string&, const std::string&,
                                              KvMessages::ReturningCompletion h) { handler = std::move(h); };
        store->setSelectedBucket(std::make_shared<app::Bucket>("photos", app::Date{}, "d", store->drives()[0]));
        host = std::make_unique<ui::QtHost>(queue, [s = store, a = actions, order] {
            return ui::Group({ui::view(app::SearchResultsView{order})}).environmentObject(s).environmentObject(a);
        });
        host->window()->resize(600, 800);
        host->window()->show();
        store->setSearchText("IMG");
        queue.run_until_idle();
    }
    // Runs what is queued, renders and draws.
    void settle() {
        queue.run_until_idle();
        host->renderer().render();
        QCoreApplication::processEvents();
    }
};

struct ViewRun {
    double total = 0, first = 0, last = 0;  // ms: all pages, the first page, the last page
};

ViewRun view_rendered(const std::vector<std::string>& texts, const std::string& folder, const std::string& order) {
    ResultList list(folder, order);
    ViewRun run;
    for (std::size_t p = 0; p < texts.size(); ++p) {
        const double ms = time_ms([&] {
            list.handler(texts[p], std::nullopt);
            list.settle();
        });
        run.total += ms;
        if (p == 0) run.first = ms;
        if (p + 1 == texts.size()) run.last = ms;
    }
    if (list.store->searchResults().size() != static_cast<std::size_t>(kViewPages * kViewHits)) std::abort();
    return run;
}

void view_bench(const std::string& folder) {
    const auto texts = view_pages();
    std::printf("\nthe result list: %d pages x %d hits, median of %d runs each\n", kViewPages, kViewHits, kPasses);
    for (const char* order : {"Sort by Name", "Sort by Size", "Sort by Date"}) {
        std::vector<double> parse_runs, totals, firsts, lasts;
        for (int i = 0; i < kPasses; ++i) {
            parse_runs.push_back(view_parsing_ms(texts));
            const ViewRun r = view_rendered(texts, folder, order);
            totals.push_back(r.total);
            firsts.push_back(r.first);
            lasts.push_back(r.last);
        }
        const double parse = median(parse_runs), total = median(totals), first = median(firsts), last = median(lasts);
        std::printf("%-13s parsing %7.1f ms, into the store and rendered %7.1f ms: ratio %.2f (target <= 3); "
                    "last page %.1f ms / first page %.1f ms = %.2f (target <= 2)\n",
                    order, parse, total, total / parse, last, first, last / first);
    }
}

// ---- 100,000 hits ----

constexpr int kManyHits = 100'000;

// Resident memory of the process, in MB, once freed room went back.
double resident_mb() {
    ::malloc_trim(0);
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void many_hits_bench(const std::string& folder) {
    std::vector<std::string> texts;
    for (int p = 0; p < kManyHits / kHits; ++p) {
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < kHits; ++i) {
            const int n = p * kHits + i;
            items.push_back({{"name", "photos/2024/summer/IMG_" + std::to_string(n) + ".jpg"},
                             {"mtime", 1'600'000'000 + (n * 7919) % 100'000},
                             {"size", 1'000 + (n * 104'729) % 9'000'000}});
        }
        texts.push_back(nlohmann::json{{"status", "ok"}, {"more", p + 1 < kManyHits / kHits}, {"items", items}}.dump());
    }
    ResultList list(folder, "Name");
    auto& store = list.store;
    auto& host = *list.host;
    auto settle = [&list] { list.settle(); };
    settle();
    const double idle = resident_mb();
    for (const auto& t : texts) {
        list.handler(t, std::nullopt);
        settle();
    }
    if (store->searchResults().size() != static_cast<std::size_t>(kManyHits)) std::abort();
    const double held = resident_mb() - idle;

    // "Sort by Size" from the pull-down, then the sort's landing: only the
    // main thread's part is counted, not the waits between.
    QAction* bySize = nullptr;
    for (auto* button : host.window()->findChildren<QToolButton*>())
        if (button->menu())
            for (QAction* a : button->menu()->actions())
                if (a->text() == "Sort by Size") bySize = a;
    auto* table = host.window()->findChild<QTableView*>();
    if (!bySize || !table) std::abort();
    std::uint64_t largest = 0;
    for (const auto& r : store->searchResults()) largest = std::max(largest, r.size);
    const QString largestText = QString::fromStdString(app::byteSize(largest));
    double mainMs = time_ms([&] {
        bySize->trigger();
        settle();
    });
    const auto start = std::chrono::steady_clock::now();
    while (table->model()->index(0, 1).data().toString() != largestText) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        mainMs += time_ms(settle);
    }
    const double sortedIn = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double heldSorted = resident_mb() - idle;
    store->setSearchText("");
    settle();
    const double after = resident_mb() - idle;
    std::printf("\n%d hits in the main window's list\n", kManyHits);
    std::printf("held above the idle application: %6.1f MB (target <= 100); sorted by size %6.1f MB\n", held, heldSorted);
    std::printf("Sort by Size: %.1f ms of main-thread time (target <= 500), landed after %.1f ms\n", mainMs, sortedIn);
    std::printf("held once the search ended: %6.1f MB\n", after);
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication qapp(argc, argv);
    keychain::MemoryStore keys;
    keychain::set_default_store(&keys);
    app::registerSearchHitsList();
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
    std::printf("search pages: %d x %d hits, median of %d runs each\n", kPages, kHits, kPasses);
    std::printf("parsing alone:               %8.1f ms\n", parse);
    std::printf("into Store.searchResults, rendered: %8.1f ms\n", rendered);
    std::printf("ratio rendered/parsing: %.2f (target <= 3)\n", rendered / parse);
    view_bench(folder);
    many_hits_bench(folder);
    std::filesystem::remove_all(folder);
    keychain::set_default_store(nullptr);
    return 0;
}
