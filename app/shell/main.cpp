// orbisk: the application program. Takes over from an older instance, holds
// the instance lock, shows the main window and the status item on the Qt
// host, runs the application delegate, and stops the engines before it ends
// on Quit, SIGTERM or SIGINT.
//
// Start-up work is kept off the launch's path where nothing waits for it: the
// keychain connection is made on a thread of its own from the start, the
// application state is read on another while Qt starts, and the main
// window's widgets are built and libcurl is loaded (LazyCurl.h) once the
// launch has scheduled the drives' start.
//   orbisk [--provider-launched] [URL...]
//
// This folder, app/shell/, holds the program and its surroundings: this
// entry point, the application delegate (AppDelegate.h) and its host
// (AppShell.h), the preferences window, single instance, autostart, the
// lazily loaded libcurl, image redraws, the domains tool and the launcher
// entry. It may call every other app folder; nothing in app/ calls it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include "app/shell/AppDelegate.h"
#include "app/messaging/KvMessages.h"
#include "app/shell/LazyCurl.h"
#include "app/window/SearchHitsQt.h"
#include "app/shell/Takeover.h"
#include "platform/keychain/keychain.h"
#include "platform/ui/qt/qt_host.h"
#include "platform/updater/updater.h"
#include "platform/workspace/workspace.h"

namespace {

using namespace orbisk;

// The main window and status item on the Qt host.
//
// The main window is made hidden, so its widgets (styles, fonts, layout) are
// built on the main queue's next turn rather than inside the launch handler;
// every call that touches the window builds it first, in the order made.
class QtShell final : public app::Shell {
public:
    // Follows the window of ours the user was in last. The connection ends
    // with `tracking_`, the first member to go.
    QtShell() {
        QObject::connect(qApp, &QApplication::focusChanged, &tracking_, [this](QWidget*, QWidget* now) {
            if (now && now->window()->windowType() != Qt::Popup) usedLast_ = now->window();
        });
    }

    void createWindow(std::function<ui::Node()> root, const ui::WindowSpec& spec) override {
        pending_ = Pending{std::move(root), spec};
        std::weak_ptr<int> alive = alive_;
        dispatch::main_queue().async([this, alive] {
            if (!alive.expired()) buildWindow();
        });
    }
    void configureWindow(const ui::WindowSpec& spec) override {
        buildWindow();
        if (host_) host_->configure(spec);
    }
    void setTitle(const std::string& title, const std::string& subtitle) override {
        buildWindow();
        if (host_) host_->set_title(title, subtitle);
    }
    void raiseWindow() override {
        buildWindow();
        if (!host_) return;
        host_->raise();
        usedLast_ = host_->window();
    }
    void activateApplication() override {
        if (QApplication::activeWindow()) return;  // one of ours is in front already
        if (usedLast_ && usedLast_->isVisible()) {
            usedLast_->raise();
            usedLast_->activateWindow();
        } else if (windowShown()) {
            raiseWindow();
        }
    }
    void hideWindow() override {
        buildWindow();
        if (host_) host_->window()->hide();
    }
    // A window not built yet has not been shown.
    bool windowShown() const override { return host_ && host_->window()->isVisible(); }
    bool windowIsKey() const override { return windowShown() && host_->is_key(); }
    // Where the desktop has no tray yet, the item appears with one.
    void createStatusItem(const ui::StatusItemSpec& spec) override { status_ = std::make_unique<ui::QtStatusItem>(spec); }
    bool statusItemPresent() const override { return status_ && status_->present(); }
    bool preferencesShown() const override { return preferences_ && preferences_->window()->isVisible(); }
    void presentAlert(ui::AlertRequest request) override {
        buildWindow();
        if (host_) host_->present_alert(std::move(request), host_->window()->isVisible() ? host_->window() : nullptr);
    }
    void showPreferencesWindow(std::function<ui::Node()> root, const ui::WindowSpec& spec) override {
        if (!preferences_) {
            preferences_ = std::make_unique<ui::QtHost>(dispatch::main_queue(), std::move(root), spec.title);
            preferences_->configure(spec);
        }
        preferences_->raise();
        usedLast_ = preferences_->window();
    }
    void terminate() override { ui::terminate_application(0); }

private:
    struct Pending {
        std::function<ui::Node()> root;
        ui::WindowSpec spec;
    };

    void buildWindow() {
        if (!pending_) return;
        Pending made = std::move(*pending_);
        pending_.reset();
        host_ = std::make_unique<ui::QtHost>(dispatch::main_queue(), std::move(made.root), made.spec.title);
        host_->configure(made.spec);
        ui::install_snapshot_signal(host_.get());
    }

    std::optional<Pending> pending_;  // the main window while it is not built
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<ui::QtHost> host_;
    std::unique_ptr<ui::QtStatusItem> status_;
    std::unique_ptr<ui::QtHost> preferences_;
    QPointer<QWidget> usedLast_;
    QObject tracking_;  // last: disconnected before the windows go
};

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

int main(int argc, char** argv) {
    // The Secret Service connection is made while Qt starts; the store's
    // first item read (building the connections) then finds it ready.
    keychain::prepare_default_store();

    bool providerLaunched = false;
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--provider-launched") == 0) providerLaunched = true;
        else if (argv[i][0] != '-') urls.push_back(argv[i]);  // opens the application and changes nothing else
    }

    // This instance counts as running from the start: while the older one
    // stops, a File Provider host that lost the older one's engine finds an
    // application running and waits for its engine, instead of launching
    // yet another instance that would end this one or run the drive beside it.
    std::string error;
    auto lock = workspace::InstanceLock::acquire(workspace::kApplicationId, &error);
    if (!lock) std::fprintf(stderr, "orbisk: no instance lock: %s\n", error.c_str());
    // The older instance goes before this one starts any drive.
    const auto takeover =
        app::takeOverOlderInstances(workspace::kApplicationId, std::chrono::seconds(15), providerLaunched);
    if (takeover.yielded) {
        std::fprintf(stderr, "orbisk: another instance is running; this one, started by a File Provider host, ends\n");
        return 0;
    }
    for (pid_t pid : takeover.killed) std::fprintf(stderr, "orbisk: instance %d did not end; killed\n", static_cast<int>(pid));

    // The application state (the connections file, the connections' secrets,
    // the user defaults) is read while Qt starts, after the older instance
    // went; the delegate takes it. Nothing else sees the store before then,
    // and from then on only the main thread uses it.
    auto storeMade = std::async(std::launch::async, [] { return std::make_shared<app::Store>(); });

    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);  // closing hides the window
    // The desktop matches the windows to the launcher and its icon.
    QGuiApplication::setDesktopFileName("orbisk");
    QApplication::setWindowIcon(ui::icon_for("AppIcon"));
    ui::install_qt_main_queue();
    app::registerSearchHitsList();
    ui::install_qt_pasteboard();

    app::AppDelegate::Options options;
    options.store = storeMade.get();
    options.providerLaunched = providerLaunched;
    options.makePopover = [] { return std::make_unique<ui::QtPopover>(dispatch::main_queue()); };
    if (auto* updater = updater::Updater::shared()) {
        options.updateHost = updater::Updater::update_host();
        options.setFeedURL = [updater](const std::string& url) { updater->setFeedURL(url); };
        options.checkForUpdatesInBackground = [updater] { updater->checkForUpdatesInBackground(); };
        options.checkForUpdates = [updater] { updater->checkForUpdates(); };
        options.setUpdateReport = [updater](updater::Updater::Report report) { updater->set_report(std::move(report)); };
        options.openReleasePage = [updater](const std::string& page) { updater->openReleasePage({"", "", page}); };
    }
    app::AppDelegate delegate(std::move(options));
    delegate.openURLs(urls);
    QtShell shell;

    // SIGTERM and SIGINT end the application the way Quit does.
    std::unique_ptr<QSocketNotifier> notifier;
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&delegate] {
            char buf[16];
            while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
            }
            delegate.quit();
        });
    }

    dispatch::main_queue().async([&delegate, &shell] { delegate.applicationDidFinishLaunching(shell); });
    // libcurl loads while the launch waits to start the drives.
    dispatch::main_queue().async([] { app::preloadCurl(); });
    const int code = qapp.exec();
    // Ended by the window system rather than by Quit: the engines still stop
    // first, and no request waits for them any more.
    KvMessages::sharedInstance().setLookupWaitsCancelled(true);
    delegate.stopEngines();
    return code;
}
