// Search results shown by the Qt host: a list that grows by pages of 1,000
// rows to 10,000, each page one re-render of the view tree, against a bare
// QListView on a QStringListModel given the same pages, offscreen, in the
// same run. Prints the milliseconds of both and the ratio host/bare.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QListView>
#include <QStringListModel>

#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/qt/qt_host.h"

namespace {

using namespace orbisk::ui;

// Ten pages of kPage make up kRows. Both loops step by kPage until they reach kRows, so kRows has
// to stay a multiple of kPage or the last page would run past it.
constexpr int kRows = 10'000;
constexpr int kPage = 1'000;
constexpr int kPasses = 3;  // best of, to damp noise

struct Result {
    std::string id, name;
};

// Rows are numbered from first, so page(2000) gives "key-2000" to "key-2999". No id comes twice
// across pages, and the host's list uses the id as its row key.
std::vector<Result> page(int first) {
    std::vector<Result> out;
    for (int i = first; i < first + kPage; ++i) out.push_back({"key-" + std::to_string(i), "photos/2024/IMG_" + std::to_string(i) + ".jpg"});
    return out;
}

template <typename F>
double best_ms(F&& run) {
    // Higher than a real time, so the first pass replaces it.
    double best = 1e30;
    for (int i = 0; i < kPasses; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

double host_ms() {
    return best_ms([] {
        // Everything is built anew in each pass, so every pass grows from an empty list. Building
        // and tearing down the window fall inside the measured time, here as in bare_ms.
        orbisk::VirtualClock clock;
        orbisk::dispatch::ManualQueue queue(clock);
        // Shared with the root closure below: rows appended here show up at the next render
        // without a new host.
        auto results = std::make_shared<std::vector<Result>>();
        auto selection = std::make_shared<std::string>();
        QtHost host(queue, [results, selection] {
            Binding<std::string> selected([selection] { return *selection; }, [selection](std::string v) { *selection = std::move(v); });
            return List(selected, {ForEach(*results, [](const Result& r) { return r.id; }, [](const Result& r) { return Text(r.name); })});
        });
        host.window()->resize(600, 800);
        host.window()->show();
        for (int first = 0; first < kRows; first += kPage) {
            auto more = page(first);
            results->insert(results->end(), more.begin(), more.end());
            host.renderer().render();
            // Lets Qt handle the events the render left pending, so their cost is measured too.
            QCoreApplication::processEvents();
        }
    });
}

double bare_ms() {
    return best_ms([] {
        QListView view;
        QStringListModel model;
        view.setModel(&model);
        view.resize(600, 800);
        view.show();
        // Kept across pages: the third page hands the model 3,000 rows, and the ten pages together
        // 55,000.
        QStringList rows;
        for (int first = 0; first < kRows; first += kPage) {
            for (const auto& r : page(first)) rows << QString::fromStdString(r.name);
            // Replaces the model's whole list and resets the view, the counterpart of the host's
            // full re-render.
            model.setStringList(rows);
            QCoreApplication::processEvents();
        }
    });
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt picks its platform while this object is built, so the variable has to be set before it,
    // and the widgets of both runs need it to exist.
    QApplication app(argc, argv);
    double bare = bare_ms();
    double host = host_ms();
    std::printf("ui list, %d rows in pages of %d: host %.1f ms, bare QListView %.1f ms, ratio host/bare %.2f (target <= 3)\n",
                kRows, kPage, host, bare, host / bare);
    return 0;
}
