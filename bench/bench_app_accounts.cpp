// The accounts pane with 1,000 connections on the Qt host, offscreen: the
// pane shown, then every tenth connection put into its editor (one
// re-render each), against a bare QListView of the same names beside a form
// of line edits filled from the chosen connection, in the same run. Prints
// the milliseconds of both and the ratio pane/bare (target at most 3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QStringListModel>
#include <QVBoxLayout>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "app/shell/AppDelegate.h"
#include "app/window/EditingDriveView.h"
#include "app/shell/Preferences.h"
#include "app/connections/Store.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/ui/qt/qt_host.h"

namespace {

namespace fs = std::filesystem;
using namespace orbisk::app;

constexpr int kConnections = 1'000;
// Both sides step through rows 0, 10, 20 and so on up to 990, so every pass makes 100 edits, and a
// change here alters the two workloads alike.
constexpr int kStep = 10;
constexpr int kPasses = 3;

// Returns the shortest of kPasses runs, since noise from the machine only ever adds time. Whatever
// the callable declares inside itself is destroyed before the clock is read again, so setup and
// teardown count too.
template <typename F>
double best_ms(F&& run) {
    double best = 1e30;
    for (int i = 0; i < kPasses; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

std::string name(int i) { return "Connection " + std::to_string(i); }

double pane_ms(const std::string& file, const fs::path& folder) {
    return best_ms([&] {
        orbisk::VirtualClock clock;
        orbisk::dispatch::ManualQueue queue(clock);
        // Declared after the clock and the queue and therefore destroyed before them; keep this
        // order, because the queue holds on to the clock and this scope to the queue.
        orbisk::dispatch::ScopedMainQueue main(queue);
        auto store = std::make_shared<Store>(file, orbisk::defaults::Defaults(folder / "defaults.json"));
        auto oauth = std::make_shared<OAuthModel>();
        auto host = std::make_shared<EditorHost>();
        orbisk::ui::QtHost qt(queue, [store, oauth, host] {
            return orbisk::ui::Group({AccountsPane(nullptr, host)}).environmentObject(store).environmentObject(oauth);
        });
        qt.window()->resize(700, 460);
        qt.window()->show();
        queue.run_until_idle();
        QCoreApplication::processEvents();
        for (int i = 0; i < kConnections; i += kStep) {
            store->objectWillChange();
            // The index reaches 990, so the file must already hold all kConnections records when
            // the store opens it. The field is set before the queue is drained, so the render that
            // follows sees the new connection.
            store->editingDrive = store->drives()[static_cast<std::size_t>(i)];
            queue.run_until_idle();
            QCoreApplication::processEvents();
        }
    });
}

double bare_ms() {
    return best_ms([] {
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* list = new QListView(&window);
        // The widgets made with new belong to the window, which deletes them when the pass ends.
        // The model sits on the stack and goes first, which a Qt view copes with by dropping its
        // destroyed model.
        QStringListModel model;
        list->setModel(&model);
        layout->addWidget(list);
        auto* form = new QWidget(&window);
        auto* rows = new QVBoxLayout(form);
        std::vector<QLineEdit*> fields;
        for (int f = 0; f < 6; ++f) {
            fields.push_back(new QLineEdit(form));
            rows->addWidget(fields.back());
        }
        layout->addWidget(form);
        window.resize(700, 460);
        window.show();
        QStringList names;
        for (int i = 0; i < kConnections; ++i) names << QString::fromStdString(name(i));
        // The names arrive after the window is shown, so filling the list is part of the measured
        // time.
        model.setStringList(names);
        QCoreApplication::processEvents();
        for (int i = 0; i < kConnections; i += kStep) {
            list->setCurrentIndex(model.index(i));
            fields[0]->setText(QString::fromStdString(name(i)));
            fields[1]->setText("http://s3.test");
            fields[2]->setText(QString::fromStdString("AKID" + std::to_string(i)));
            fields[3]->setText("secret");
            fields[4]->setText("");
            fields[5]->setText("");
            QCoreApplication::processEvents();
        }
    });
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    orbisk::keychain::MemoryStore keys;
    // Only a pointer is handed over, so keys has to outlive its use; the default is set back to
    // null before main returns.
    orbisk::keychain::set_default_store(&keys);
    const fs::path folder = fs::temp_directory_path() / ("bench_app_accounts." + std::to_string(::getpid()));
    fs::create_directories(folder);
    nlohmann::json records = nlohmann::json::array();
    for (int i = 0; i < kConnections; ++i)
        records.push_back({{"id", "id-" + std::to_string(i)}, {"name", name(i)}, {"type", "s3"},
                           {"username", "AKID" + std::to_string(i)}, {"host", "http://s3.test"}});
    const std::string file = (folder / "favorites.json").string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before pane_ms reads it.
    std::ofstream(file) << records.dump();
    const double bare = bare_ms();
    const double pane = pane_ms(file, folder);
    std::printf("accounts pane, %d connections, every %dth edited: pane %.1f ms, bare QListView and form %.1f ms, "
                "ratio pane/bare %.2f (target <= 3)\n",
                kConnections, kStep, pane, bare, pane / bare);
    std::error_code ec;
    // With an error code given, a failed removal does not throw, and the exit status still tells
    // only about the ratio.
    fs::remove_all(folder, ec);
    orbisk::keychain::set_default_store(nullptr);
    // The exit status carries the verdict: 20 ms bare and 50 ms for the pane give 2.5 and exit 0,
    // while 70 ms gives 3.5 and exit 1.
    return pane / bare <= 3 ? 0 : 1;
}
