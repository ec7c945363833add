// ui-gallery: every construct of the view layer in one window, with a
// toolbar, menus and a popover (its toolbar button shows and hides it).
//   ui-gallery                 shows the window
//   ui-gallery --snapshot DIR  renders once (no display needed with
//                              QT_QPA_PLATFORM=offscreen), writes a PNG and a
//                              dump per window (main window, sheet, popover)
//                              into DIR and exits
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <QApplication>

#include "gallery.h"
#include "platform/ui/qt/qt_host.h"

int main(int argc, char** argv) {
    std::string snapshot_dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--snapshot") == 0 && i + 1 < argc) snapshot_dir = argv[++i];
    }
    QApplication app(argc, argv);
    orbisk::ui::install_qt_main_queue();
    auto model = std::make_shared<orbisk::ui::gallery::Model>();
    orbisk::ui::QtHost host(orbisk::dispatch::main_queue(), [model] { return orbisk::ui::gallery::root(model); }, "UI Gallery");
    orbisk::ui::QtPopover popover(orbisk::dispatch::main_queue());
    popover.set_content([model] { return orbisk::ui::gallery::popover_root(model); }, orbisk::ui::Size{260, 200});
    popover.set_transient(true);
    host.configure(orbisk::ui::gallery::window_spec(
        model, [&popover] { popover.shown() ? popover.close() : popover.show(); }, [] { QApplication::quit(); }));
    host.window()->show();
    orbisk::ui::install_snapshot_signal(&host);
    if (snapshot_dir.empty()) return app.exec();

    ::mkdir(snapshot_dir.c_str(), 0700);
    model->sheet = true;  // the sheet too
    popover.set_transient(false);  // shown beside the window, not as a popup that a sheet would close
    popover.show();
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        orbisk::dispatch::main_loop().run_pending();
    }
    // The window and its sheet, then the popover: one pair of files each.
    std::string error;
    int next = 0;
    for (const orbisk::ui::QtHost* shown : orbisk::ui::live_hosts()) {
        if (!shown->snapshot(snapshot_dir, &error, &next)) {
            std::fprintf(stderr, "ui-gallery: %s\n", error.c_str());
            return 1;
        }
    }
    std::printf("ui-gallery: snapshots in %s\n", snapshot_dir.c_str());
    return 0;
}
