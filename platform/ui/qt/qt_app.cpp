// The Qt host's process-wide parts: the main queue in the Qt loop, hiding,
// activating and ending the application, the hosted-control factories,
// menus, the clipboard as pasteboard, the status item and snapshots on
// SIGUSR1.
#include "platform/ui/qt/qt_host.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QStackedLayout>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>


#include "platform/defaults/defaults.h"
#include "platform/ui/app.h"
#include "platform/ui/qt/qt_internal.h"

namespace orbisk::ui {

using namespace qt_detail;

// ---- the main queue inside the Qt loop ----

void install_qt_main_queue() {
    // The pump lives as long as the QApplication. Threads may still queue
    // blocks while it goes (a request failing during exit): the wakeup then
    // posts nothing, under a lock that the pump's end also takes, so no post
    // ever reaches a deleted object.
    struct Pump {
        std::mutex mutex;
        QObject* object = nullptr;
        QTimer* timer = nullptr;
    };
    static Pump pump;
    {
        std::lock_guard lock(pump.mutex);
        if (pump.object) return;
        pump.object = new QObject(qApp);
        pump.timer = new QTimer(pump.object);
    }
    pump.timer->setSingleShot(true);
    // Blocks run when they are due: a coarse timer may run a block asked
    // for in 900 ms up to 45 ms late.
    pump.timer->setTimerType(Qt::PreciseTimer);
    auto run = [] {
        dispatch::Millis next = dispatch::main_loop().run_pending();
        if (next.count() >= 0 && pump.timer) pump.timer->start(static_cast<int>(next.count()));
    };
    QObject::connect(pump.timer, &QTimer::timeout, pump.object, run);
    QObject::connect(pump.object, &QObject::destroyed, [] {
        dispatch::main_loop().set_wakeup_hook(nullptr);
        std::lock_guard lock(pump.mutex);
        pump.object = nullptr;
        pump.timer = nullptr;
    });
    dispatch::main_loop().set_wakeup_hook([run] {
        std::lock_guard lock(pump.mutex);
        if (pump.object) QMetaObject::invokeMethod(pump.object, run, Qt::QueuedConnection);
    });
    QMetaObject::invokeMethod(pump.object, run, Qt::QueuedConnection);  // blocks queued before now
}

// ---- the application ----

namespace {
// Windows hidden by hide_application(), to be shown again on activation.
std::vector<QPointer<QWidget>>& hidden_windows() {
    static std::vector<QPointer<QWidget>> windows;
    return windows;
}
} // namespace

void hide_application() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        hidden_windows().push_back(w);
        w->hide();
    }
}

void activate_application() {
    for (auto& w : hidden_windows()) {
        if (w) w->show();
    }
    hidden_windows().clear();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        w->raise();
        w->activateWindow();
    }
}

void terminate_application(int code) {
    dispatch::main_queue().async([code] { QCoreApplication::exit(code); });
}

// ---- hosted controls ----

namespace qt_detail {
std::map<std::string, QtHostedFactory>& hosted_factories() {
    static std::map<std::string, QtHostedFactory> factories;
    return factories;
}
const oslog::Logger& logger() {
    static const oslog::Logger log("orbisk", "ui");
    return log;
}
} // namespace qt_detail

void register_hosted(const std::string& type, QtHostedFactory factory) { hosted_factories()[type] = std::move(factory); }

// ---- menus, pasteboard ----

void fill_menu(QMenu* menu, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* a = menu->addAction(q(item.title));
        a->setEnabled(item.enabled && !item.heading);
        if (!item.image.empty() && is_resource_key(item.image)) a->setIcon(icon_for(item.image));
        if (!item.key_equivalent.empty()) a->setShortcut(QKeySequence(q(item.key_equivalent)));
        auto action = item.action;
        QObject::connect(a, &QAction::triggered, a, [action] {
            if (action) action();
        });
    }
}

namespace {
class QtPasteboard final : public Pasteboard {
public:
    void set_string(const std::string& text) override { QGuiApplication::clipboard()->setText(q(text)); }
    std::string string() const override { return QGuiApplication::clipboard()->text().toStdString(); }
};
} // namespace

void install_qt_pasteboard() {
    static QtPasteboard board;
    set_pasteboard(&board);
}

// ---- the status item ----

QtStatusItem::QtStatusItem(StatusItemSpec spec, std::function<bool()> tray_available, int poll_ms)
    : spec_(std::move(spec)), tray_available_(std::move(tray_available)) {
    if (!tray_available_) tray_available_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (make()) return;
    // Qt tells of no tray appearing: ask again now and then until one does.
    poll_ = new QTimer;
    poll_->setInterval(poll_ms);
    QObject::connect(poll_, &QTimer::timeout, poll_, [this] {
        if (!make()) return;
        poll_->stop();
        poll_->deleteLater();
        poll_ = nullptr;
    });
    poll_->start();
}

bool QtStatusItem::make() {
    if (icon_) return true;
    if (!tray_available_()) return false;
    QIcon icon = icon_for(is_resource_key(spec_.image) ? spec_.image : "questionmark");
    icon.setIsMask(true);  // a template image follows the panel's colours
    icon_ = new QSystemTrayIcon(icon);
    icon_->setToolTip(q(spec_.tooltip));
    auto click = spec_.on_click;
    QObject::connect(icon_, &QSystemTrayIcon::activated, icon_, [click](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && click) click();
    });
    icon_->show();
    return true;
}

QtStatusItem::~QtStatusItem() {
    delete poll_;
    delete icon_;
}

// ---- snapshots on SIGUSR1 ----

namespace {
int snapshot_pipe[2] = {-1, -1};
void on_sigusr1(int) {
    char byte = 1;
    ssize_t n = ::write(snapshot_pipe[1], &byte, 1);  // async-signal-safe; the Qt loop does the work
    (void)n;
}
} // namespace

void install_snapshot_signal(const QtHost* host) {
    const char* dir = std::getenv("ORBISK_UI_SNAPSHOT_DIR");
    if (!dir || !*dir || snapshot_pipe[0] >= 0) return;  // only when asked
    if (::pipe2(snapshot_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    std::string folder = dir;
    auto* notifier = new QSocketNotifier(snapshot_pipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [host, folder] {
        char buf[64];
        while (::read(snapshot_pipe[0], buf, sizeof buf) > 0) {
        }
        // Numbered on from the last signal's files: each window of each
        // signal keeps its own pair.
        static int n = 0;
        // The first host may be gone (or none given): only live ones.
        std::vector<const QtHost*> hosts;
        if (std::find(live_hosts().begin(), live_hosts().end(), host) != live_hosts().end()) hosts.push_back(host);
        for (const QtHost* other : live_hosts())
            if (other != host) hosts.push_back(other);
        for (const QtHost* h : hosts) h->snapshot(folder, nullptr, &n);
        // Windows no host dumps (alerts, menus): their picture and title.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            bool hosted = false;
            for (const QtHost* h : hosts) {
                if (h->window() == w || (w->parentWidget() && w->parentWidget()->window() == h->window() && qobject_cast<QDialog*>(w) && !qobject_cast<QMessageBox*>(w)))
                    hosted = true;
            }
            if (!hosted) write_window_snapshot(w, folder + "/" + std::to_string(n++), "", nullptr);
        }
    });
    struct sigaction sa {};
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &sa, nullptr);
}

} // namespace orbisk::ui
