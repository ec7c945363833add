// What the tests of the Qt host share: one QApplication on the offscreen
// platform for the whole program, a root drawn by the headless host and by
// the Qt host side by side on one queue in virtual time, and the check that
// the Qt host's snapshot is a picture rather than a blank window, and the
// checks of a text too long for its column.
#pragma once

#include <errno.h>

#include <QApplication>
#include <QAbstractScrollArea>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QString>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/qt/qt_host.h"

namespace orbisk_test {

// The program's QApplication, made on first use on the offscreen platform.
inline QApplication& offscreen_app() {
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// `root` drawn by the headless host, settled, and then by the Qt host (its
// window titled `title` and raised) on the same queue in virtual time, which
// is the main queue while the object lives.
class SideBySide {
public:
    SideBySide(const std::function<orbisk::ui::Node()>& root, const std::string& title) : headless_(queue_, root) {
        headless_.settle();
        offscreen_app();
        qt_ = std::make_unique<orbisk::ui::QtHost>(queue_, root, title);
        qt_->raise();
        queue_.run_until_idle();
        QApplication::processEvents();
    }

    orbisk::ui::HeadlessHost& headless() { return headless_; }
    orbisk::ui::QtHost& qt() { return *qt_; }

private:
    orbisk::VirtualClock clock_;
    orbisk::dispatch::ManualQueue queue_{clock_};
    orbisk::dispatch::ScopedMainQueue main_{queue_};
    orbisk::ui::HeadlessHost headless_;
    std::unique_ptr<orbisk::ui::QtHost> qt_;
};

// Writes the snapshot of `qt` into `folder` (made when missing) and looks at
// its first picture, "<folder>/0.png": what is wrong with it, or "" when it
// is not all one colour.
inline std::string snapshot_problem(const orbisk::ui::QtHost& qt, const std::string& folder) {
    std::filesystem::create_directories(folder);
    std::string error;
    if (!qt.snapshot(folder, &error)) return "no snapshot: " + error;
    const QImage image(QString::fromStdString(folder + "/0.png"));
    if (image.isNull()) return "no picture in " + folder + "/0.png";
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            if (image.pixel(x, y) != first) return "";
        }
    }
    return "a blank snapshot";
}

// The scroll areas of `window` that show a scroll bar, "" when none does.
inline std::string scrolling(QWidget* window) {
    std::string found;
    for (auto* area : window->findChildren<QAbstractScrollArea*>())
        for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
            if (bar->isVisible() && bar->maximum() > 0) found += area->metaObject()->className() + std::string(" ");
    return found;
}

// What is wrong with how `window` shows the text `whole` in a column too
// narrow for it, or "": one label tells `whole` in its tooltip and to screen
// readers, shows its start and its end, and fits its text and itself inside
// the window.
inline std::string shortened_text_problem(QWidget* window, const std::string& whole) {
    const QString text = QString::fromStdString(whole);
    QLabel* label = nullptr;
    for (auto* l : window->findChildren<QLabel*>())
        if (l->toolTip() == text) label = l;
    if (!label) return "no label has the whole text as its tooltip";
    if (label->accessibleDescription() != text && label->accessibleName() != text)
        return "a screen reader is not told the whole text";
    const QString shown = label->text();
    if (!shown.startsWith(text.left(8)) || !shown.endsWith(text.right(8)))
        return "the shown text \"" + shown.toStdString() + "\" lacks the start or the end";
    if (label->fontMetrics().horizontalAdvance(shown) > label->width())
        return "the shown text is cut: " + std::to_string(label->fontMetrics().horizontalAdvance(shown)) + " > " +
               std::to_string(label->width());
    if (label->mapTo(window, QPoint(label->width(), 0)).x() > window->width()) return "the label ends outside the window";
    return "";
}

} // namespace orbisk_test
