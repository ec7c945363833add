// The program of the file-manager actions (see FileProviderUI.h): its
// arguments, the one process per user with its port, and its windows.
#include "fileprovider-ui/FileProviderUI.h"

#include <iostream>
#include <thread>

#include <QApplication>
#include <QClipboard>

#include "app/messaging/KvMessages.h"
#include "fileprovider-ui/ActionItems.h"
#include "fileprovider-ui/Installer.h"
#include "platform/dispatch/dispatch.h"
#include "platform/msgport/msgport.h"
#include "platform/ui/qt/qt_host.h"
#include "platform/workspace/workspace.h"

namespace fs = std::filesystem;

namespace orbisk::fpui {

// Reads the words from left to right and returns at the first error. The command starts as
// invalid, which in the loop means that neither install nor remove has been seen.
Arguments parseArguments(const std::vector<std::string>& arguments) {
    Arguments out;
    bool paths = false, sawAction = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // After "--" each word is a path, so a file named "-x.jpg" can be given.
        if (paths) {
            out.paths.push_back(a);
        } else if (a == "--") {
            paths = true;
        } else if (a == "--install-actions" || a == "--remove-actions") {
            out.command = a == "--install-actions" ? Arguments::Command::install : Arguments::Command::remove;
        } else if (a == "--action") {
            if (i + 1 >= arguments.size()) return Arguments{Arguments::Command::invalid, "", {}, "--action needs an identifier"};
            // Takes the next word whatever it looks like, even with a leading dash, and steps over
            // it.
            out.action = arguments[++i];
            sawAction = true;
        } else if (!a.empty() && a[0] == '-') {
            return Arguments{Arguments::Command::invalid, "", {}, "unknown option " + a};
        } else {
            out.paths.push_back(a);
        }
    }
    // Install and remove stand alone: an action or a path beside them is an error, wherever it
    // stood on the line.
    if (out.command != Arguments::Command::invalid) {
        if (sawAction || !out.paths.empty()) return Arguments{Arguments::Command::invalid, "", {}, "no item goes with " + std::string(out.command == Arguments::Command::install ? "--install-actions" : "--remove-actions")};
        return out;
    }
    // Paths are not required here; ActionWindows::open answers an empty list with a message
    // window.
    if (!sawAction) return Arguments{Arguments::Command::invalid, "", {}, "no --action given"};
    out.command = Arguments::Command::open;
    return out;
}

// What one id in windows_ owns. The host is declared after the state and so destroyed before it.
// closing is set by the first close and makes later ones do nothing.
struct ActionWindows::Window {
    std::shared_ptr<app::FPState> state;  // none for a message window
    std::unique_ptr<ui::QtHost> host;
    bool closing = false;
};

// Defined here, where Window is complete: the map's unique_ptrs could not delete it from the
// header.
ActionWindows::ActionWindows() = default;
ActionWindows::~ActionWindows() = default;

// The map keeps the hosts and is ordered by id, so they come in the order they were opened. A
// pointer is good until its window is deleted after closeNow.
std::vector<ui::QtHost*> ActionWindows::hosts() const {
    std::vector<ui::QtHost*> out;
    for (const auto& [id, w] : windows_) out.push_back(w->host.get());
    return out;
}

std::vector<std::shared_ptr<app::FPState>> ActionWindows::states() const {
    std::vector<std::shared_ptr<app::FPState>> out;
    for (const auto& [id, w] : windows_)
        if (w->state) out.push_back(w->state);
    return out;
}

int ActionWindows::open(const std::string& action, const std::vector<std::string>& paths,
                        const fs::path& workingFolder) {
    const app::ModalMode mode = modeForAction(action);
    std::vector<std::string> refusals;
    if (paths.empty()) refusals.push_back("No item was given.");
    std::size_t beyond = 0;
    for (const std::string& path : paths) {
        // Asked anew for each path, since every window added below raises the count; refused paths
        // use no place. With 8 windows open and 5 good paths, two open and three are counted as
        // beyond, sharing one line of the message.
        if (count() >= kMaxWindows) {
            ++beyond;
            continue;
        }
        const ItemLookup found = lookUpItem(path, workingFolder, mode);
        if (!found.item) {
            refusals.push_back(found.refusal);
            continue;
        }
        // Filled before the window is first drawn: the views send their
        // first requests for this item and drive.
        auto state = std::make_shared<app::FPState>(mode, found.item->identifierName, found.item->driveId);
        // The line break parts title from subtitle; add cuts at the first one, so a line break in
        // a file name stays in the subtitle.
        add(state, titleOf(mode) + "\n" + found.item->name,
            [state] { return ui::ScrollView({ui::view(app::DContentView{})}).environmentObject(state); });
    }
    if (beyond)
        refusals.push_back(std::to_string(beyond) + (beyond == 1 ? " item was" : " items were") +
                           " not opened: at most " + std::to_string(kMaxWindows) + " windows are open at once.");
    if (!refusals.empty()) {
        std::string message;
        for (const std::string& r : refusals) message += (message.empty() ? "" : "\n") + r;
        std::weak_ptr<int> alive = alive_;
        // The id add is about to give out. The button's closure needs it before the window exists,
        // so nothing may take an id between this line and the call. This window opens even when
        // the limit is reached, or the refusal would go unseen.
        const int at = next_;
        add(nullptr, titleOf(mode) + "\nNot available", [this, message, alive, at] {
            return ui::VStack({ui::Text(message).accessibility_label("Message").id("message"),
                               ui::Button("Close", [this, alive, at] {
                                   if (!alive.expired()) close(at);
                               }).frame(ui::Frame{{}, {}, {}, {}, {}, {}, ui::Alignment::trailing}).padding(10)})
                .padding(20);
        });
    }
    return static_cast<int>(refusals.size());
}

void ActionWindows::add(std::shared_ptr<app::FPState> state, const std::string& title, std::function<ui::Node()> root) {
    const int id = next_++;
    // Closures can run after this object is gone, from the queue or from a window. They hold
    // alive_ weakly and test it before touching this; it expires with the object.
    std::weak_ptr<int> alive = alive_;
    if (state)
        state->extensionContext = std::make_shared<app::ActionContext>([this, alive, id] {
            if (!alive.expired()) close(id);
        });
    auto w = std::make_unique<Window>();
    w->state = std::move(state);
    // "Object URL\na.jpg" gives the title "Object URL" and the subtitle "a.jpg".
    const std::size_t cut = title.find('\n');
    ui::WindowSpec spec;
    spec.title = title.substr(0, cut);
    spec.subtitle = cut == std::string::npos ? "" : title.substr(cut + 1);
    spec.frame = ui::Rect{0, 0, 500, 500};
    spec.on_close = [this, alive, id] {
        if (!alive.expired()) close(id);
    };
    w->host = std::make_unique<ui::QtHost>(dispatch::main_queue(), std::move(root), ui::display_title(spec.title, spec.subtitle));
    w->host->configure(spec);
    w->host->raise();
    windows_.emplace(id, std::move(w));
}

// The entry for every wish to close: the views, the Close button and the window's own close. It
// marks the window and leaves the removal to closeNow on a later turn.
void ActionWindows::close(int id) {
    auto it = windows_.find(id);
    if (it == windows_.end() || it->second->closing) return;
    Window& w = *it->second;
    w.closing = true;
    std::weak_ptr<int> alive = alive_;
    // When another program already holds the clipboard there is nothing left to serve, and the
    // window goes the ordinary way.
    if (w.state && w.state->copiedToClipboard && QApplication::clipboard()->ownsClipboard()) {
        // The clipboard's text lives in this process: keep serving it,
        // without a window, until another program takes the clipboard.
        w.host->window()->hide();
        // The signal also comes when this process itself changes the clipboard, so ownership is
        // tested again. With the window as context, Qt drops the connection when the window is
        // deleted.
        QObject::connect(QApplication::clipboard(), &QClipboard::dataChanged, w.host->window(), [this, alive, id] {
            if (!alive.expired() && !QApplication::clipboard()->ownsClipboard()) closeNow(id);
        });
        // The upper limit of the wait. Whichever comes second, this or the signal, finds no such
        // id in closeNow and does nothing; ids only count up, so a late call cannot hit a newer
        // window.
        dispatch::main_queue().after(kClipboardWait, [this, alive, id] {
            if (!alive.expired()) closeNow(id);
        });
        return;
    }
    // Not inside the window's own button or close handling.
    dispatch::main_queue().async([this, alive, id] {
        if (!alive.expired()) closeNow(id);
    });
}

void ActionWindows::closeNow(int id) {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    // Taken out of the map before the erase, so the window lives on for the lines below while
    // count() already leaves it out.
    std::unique_ptr<Window> gone = std::move(it->second);
    windows_.erase(it);
    gone->host->window()->hide();
    // Deleted on a later turn: a signal of the window may be on the stack.
    dispatch::main_queue().async([gone = std::shared_ptr<Window>(std::move(gone))] {});
    // Last, because onEmpty ends the program in fileProviderUIMain.
    if (windows_.empty() && onEmpty) onEmpty();
}

namespace {

std::string portName() { return std::string(msgport::group_prefix()) + "." + kProgramId; }

// The link /proc/self/exe gives the absolute path of the running program, which the installed
// files then call. What was written, removed or kept is printed even when the report ends in an
// error.
int runInstaller(const Arguments& args) {
    const InstallReport report = args.command == Arguments::Command::install
                                     ? installActions(fs::read_symlink("/proc/self/exe"))
                                     : removeActions();
    for (const auto& p : report.written) std::cout << "written " << p << "\n";
    for (const auto& p : report.removed) std::cout << "removed " << p << "\n";
    for (const auto& p : report.kept) std::cout << "kept (not ours) " << p << "\n";
    if (!report.ok) std::cerr << "orbisk-fileprovider-ui: " << report.error << "\n";
    return report.ok ? 0 : 1;
}

} // namespace

int fileProviderUIMain(int argc, char** argv) {
    // Skips the program's name; with an argc of 0 both ends are argv and the list is empty.
    const Arguments args = parseArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (args.command == Arguments::Command::invalid) {
        std::cerr << "orbisk-fileprovider-ui: " << args.error
                  << "\nusage: orbisk-fileprovider-ui --action <identifier> [--] <path>...\n"
                     "       orbisk-fileprovider-ui --install-actions | --remove-actions\n";
        return 2;
    }
    // Done before any port or Qt object is made, so installing needs no display.
    if (args.command != Arguments::Command::open) return runInstaller(args);

    // Every answer of a drive's engine to this process comes to this kind's port.
    KvMessages::sharedInstance().setKvMessagesName("kvactionclient");
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    std::vector<std::string> absolute;
    // Resolved here because the running instance has a different working folder: "a.jpg" given in
    // /home/u is sent as "/home/u/a.jpg".
    for (const std::string& p : args.paths) absolute.push_back(fs::path(p).is_absolute() ? p : (cwd / p).string());
    // File names may hold bytes that are not UTF-8, on which dump throws by default; replace puts
    // a substitute character in their place.
    const std::string forwarded = nlohmann::json{{"action", args.action}, {"paths", absolute}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);

    // The port's name is held by one process at a time: the one that claims
    // it serves every action; any other start hands its items over to it.
    // Frames that come before the windows exist wait on the main queue.
    std::function<void(const std::string& action, const std::vector<std::string>& paths)> take;
    // Holds take by reference, since it is filled further down, once the windows exist. A frame
    // that is not the expected object is dropped, as are entries of paths that are not strings. No
    // frame gets an answer.
    auto onFrame = [&take](std::int32_t, const std::string& data) -> msgport::ReplyData {
        auto request = nlohmann::json::parse(data, nullptr, false);
        if (!take || !request.is_object() || !request.contains("action") || !request["action"].is_string() ||
            !request.contains("paths") || !request["paths"].is_array())
            return std::nullopt;
        std::vector<std::string> paths;
        for (const auto& p : request["paths"])
            if (p.is_string()) paths.push_back(p.get<std::string>());
        take(request["action"].get<std::string>(), paths);
        return std::nullopt;
    };
    std::shared_ptr<msgport::LocalPort> port;
    // Each round first tries to become the instance and then to hand over. The pauses add up to 5
    // s over 50 rounds, and a send that is not taken can add up to 2 s to its round.
    for (int attempt = 0; attempt < 50 && !port; ++attempt) {
        port = msgport::LocalPort::create(portName(), onFrame, dispatch::main_queue());
        if (port) break;
        // The holder may have gone since the claim failed; then there is nothing to open, and the
        // next round can claim the name.
        if (auto running = msgport::RemotePort::open(portName()))
            if (running->send(0, forwarded, std::chrono::seconds(2)) == msgport::SendResult::success) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the running one is ending: try again
    }
    if (!port) {
        std::cerr << "orbisk-fileprovider-ui: the running instance does not take the items\n";
        return 1;
    }
    // Listed among the running programs.
    const auto lock = workspace::InstanceLock::acquire(kProgramId);

    // Reached by the instance alone: a start that handed its items over has returned before Qt is
    // set up.
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);  // the process ends with its last window, clipboard included
    QApplication::setWindowIcon(ui::icon_for("AppIcon"));
    ui::install_qt_main_queue();
    ui::install_qt_pasteboard();
    ui::install_snapshot_signal(nullptr);

    int status = 0;
    ActionWindows windows;
    // Set before the first window opens. It holds status by reference, so it ends the program with
    // the value found below.
    windows.onEmpty = [&port, &status] {
        port->invalidate();  // a later start becomes the instance
        ui::terminate_application(status);
    };
    // From here on frames open windows. The folder "/" has no effect on the absolute paths other
    // starts send.
    take = [&windows](const std::string& action, const std::vector<std::string>& paths) {
        windows.open(action, paths, "/");
    };

    // Refusals of this start's own items count for the exit status; items handed over later do not
    // change it.
    if (windows.open(args.action, absolute, cwd) > 0) status = 1;
    // With no window onEmpty would not be called, and the event loop would have nothing to end it.
    if (windows.count() == 0) return status;
    return qapp.exec();
}

} // namespace orbisk::fpui
