// ui-gallery: every construct of the view layer in one window.
//   ui-gallery                 shows the window
//   ui-gallery --snapshot DIR  renders once (no display needed with
//                              QT_QPA_PLATFORM=offscreen), writes a PNG and a
//                              dump per window into DIR and exits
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
    host.window()->resize(640, 720);
    host.window()->show();
    orbisk::ui::install_snapshot_signal(&host);
    if (snapshot_dir.empty()) return app.exec();

    ::mkdir(snapshot_dir.c_str(), 0700);
    model->sheet = true;  // the sheet too
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        orbisk::dispatch::main_loop().run_pending();
    }
    std::string error;
    if (!host.snapshot(snapshot_dir, &error)) {
        std::fprintf(stderr, "ui-gallery: %s\n", error.c_str());
        return 1;
    }
    std::printf("ui-gallery: snapshots in %s\n", snapshot_dir.c_str());
    return 0;
}
