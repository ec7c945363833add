// The Qt Widgets host: shows a view tree in real windows.
//
// - Each construct becomes a widget (text: QLabel in plain text; buttons:
//   QPushButton or QToolButton; fields: QLineEdit; text editor:
//   QPlainTextEdit; toggle: QCheckBox; radio pickers: QRadioButtons in a
//   QButtonGroup; menu and pop-up pickers: QComboBox; combo box: an editable
//   QComboBox with completion; progress: QProgressBar; list: a QListView
//   laying out its rows itself (qt_list.h); group box: QGroupBox; stacks:
//   box layouts). A widget is made once per
//   position and then updated; positions that went away are removed before
//   anything is updated. A field whose text is already what the render
//   brings is left alone, so typing keeps its caret.
// - Sheets are window-modal dialogs; bound alerts and alert requests are
//   QMessageBoxes in plain text (application-modal when there is no window).
// - install_qt_main_queue() runs the process main queue inside the Qt event
//   loop through the loop's wake-up hook.
// - With ORBISK_UI_SNAPSHOT_DIR set, SIGUSR1 writes "<n>.png" and "<n>.txt"
//   (the tree dump, secure fields masked) per visible window, mode 0600.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "platform/dispatch/dispatch.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/renderer.h"

class QIcon;
class QLineEdit;
class QMessageBox;
class QDialog;
class QMainWindow;
class QMenu;
class QSystemTrayIcon;

namespace orbisk::ui {

// How the Qt host makes and updates a hosted control of one type.
struct QtHostedFactory {
    std::function<QWidget*(QWidget* parent, const std::shared_ptr<void>& coordinator)> make;
    std::function<void(QWidget* widget, const HostedControl& control, const std::shared_ptr<void>& coordinator)> update;
};
// Registers the factory of hosted controls of `type` (on the main thread,
// before the trees that use it render).
void register_hosted(const std::string& type, QtHostedFactory factory);

// Runs dispatch::main_loop() from the running QApplication's event loop.
void install_qt_main_queue();
// The application as a whole: every window hidden, or the hidden ones shown
// again in front; terminate_application() ends the Qt loop (exec returns
// `code`) once the blocks queued before it on the main queue ran.
void hide_application();
void activate_application();
void terminate_application(int code = 0);

// Makes pasteboard() the system clipboard.
void install_qt_pasteboard();
// The icon for an image name of the views (qt_icons.cpp): a themed
// freedesktop icon, our own SVG, or a drawn stand-in; never blank.
QIcon icon_for(const std::string& key);
// The image names the icon table maps, and what one resolves to: a
// freedesktop name the theme has, a resource path, or "" (the stand-in).
std::vector<std::string> mapped_icon_keys();
std::string themed_icon_name(const std::string& key);

// Fills `menu` with `items` (actions, separators, disabled headings, key
// equivalents, 16 pt images).
void fill_menu(QMenu* menu, const std::vector<MenuItem>& items);

class QtHost {
public:
    QtHost(dispatch::Queue& main, std::function<Node()> root, const std::string& title = "");
    ~QtHost();
    QtHost(const QtHost&) = delete;
    QtHost& operator=(const QtHost&) = delete;

    QWidget* window() const;
    // The window around the tree: title, hiding on close, saved frame
    // (brought back onto a screen), toolbar and menus.
    void configure(const WindowSpec& spec);
    void set_title(const std::string& title, const std::string& subtitle = "");
    // Shows the window in front and makes it the key window.
    void raise();
    bool is_key() const;
    Renderer& renderer() { return *renderer_; }
    // The widget made for the node at `path` (null when none).
    QWidget* widget_at(const std::string& path) const;
    // Each construct read back from its widget, in the format of the
    // headless host's dump.
    std::vector<std::string> dump() const;
    // Shows an alert request; without a window it is application-modal.
    QMessageBox* present_alert(AlertRequest request, QWidget* window);
    // Writes a PNG and a dump of each visible window (the host's window and
    // its sheets) into `folder` as "<n>.png" and "<n>.txt", n counting from
    // *next (0 without it) and left past the last file; false with *error
    // when a file cannot be written.
    bool snapshot(const std::string& folder, std::string* error = nullptr, int* next = nullptr) const;
    // Widgets made and reused so far (for tests and the benchmark).
    std::size_t widgets_made() const { return made_; }

private:
    struct Entry {
        QPointer<QWidget> widget;
        Kind kind = Kind::empty;
    };
    void commit(const Node& root, const std::vector<std::string>& gone);
    QWidget* realize(const Node& node, QWidget* parent);
    void update(const Node& node, QWidget* w);
    void arrange(const Node& node, QWidget* w);
    void place(const Node& top, QWidget* holder);
    void fill(QWidget* holder, const std::vector<const Node*>& nodes);
    void collect_children(const Node& node, std::vector<const Node*>& out) const;
    void present(const Node& node);
    std::string read_value(const Node& node, QWidget* w) const;

    void place_frame(const WindowSpec& spec);
    void make_toolbar(const WindowSpec& spec);
    void make_menus(const WindowSpec& spec);
    void restore_split(const Node& node, QWidget* w);
    void show_search_texts();
    // A bound field's text changed, whoever changed it: its binding follows,
    // unless the render is setting it or the binding holds that text already.
    void follow_text(const std::string& path, const QString& text);
    void press_return();

    std::unique_ptr<Renderer> renderer_;
    class HostWindow;
    HostWindow* window_ = nullptr;
    QWidget* central_ = nullptr;
    std::map<std::string, Entry> widgets_;
    std::map<std::string, QPointer<QDialog>> sheets_;
    std::map<std::string, QPointer<QMessageBox>> alerts_;
    std::map<std::string, std::shared_ptr<void>> coordinators_;
    std::vector<std::pair<QPointer<QLineEdit>, Binding<std::string>>> search_fields_;  // bound toolbar search fields
    std::size_t made_ = 0;
    bool updating_ = false;  // widget signals during an update are not the user's
};

// The status item: a tray icon with a template image that reports clicks.
// Where the desktop has no tray yet (a panel that starts later, a desktop
// that needs an extension for it), the item is made once one appears.
class QtStatusItem {
public:
    // `tray_available` (tests) replaces the question to the desktop.
    explicit QtStatusItem(StatusItemSpec spec, std::function<bool()> tray_available = {}, int poll_ms = 2000);
    ~QtStatusItem();
    QtStatusItem(const QtStatusItem&) = delete;
    QtStatusItem& operator=(const QtStatusItem&) = delete;
    bool present() const { return icon_ != nullptr; }
    QSystemTrayIcon* icon() const { return icon_; }

private:
    bool make();

    StatusItemSpec spec_;
    std::function<bool()> tray_available_;
    QSystemTrayIcon* icon_ = nullptr;
    class QTimer* poll_ = nullptr;
};

// A popover as a frameless window of its own; a transient one is a Qt popup
// (it closes on a click elsewhere). The strip is a child widget on top of the
// content that reports the pointer with its screen position.
class QtPopover final : public Popover {
public:
    explicit QtPopover(dispatch::Queue& main) : queue_(main) {}
    ~QtPopover() override;
    void set_content(std::function<Node()> root, std::optional<Size> size) override;
    Size content_size() const override;
    void set_content_size(Size size) override;
    void set_transient(bool transient) override;
    bool transient() const override { return transient_; }
    void show() override;
    void close() override;
    bool shown() const override;
    void set_strip(std::optional<Rect> strip, PointerEvents events) override;
    std::optional<Rect> strip() const override { return strip_; }
    void set_cursor(Cursor cursor) override;
    Cursor cursor() const override { return cursor_; }
    double first_screen_height() const override;

    QWidget* window() const { return host_ ? host_->window() : nullptr; }
    QWidget* strip_widget() const { return strip_widget_; }

private:
    void apply_flags();

    dispatch::Queue& queue_;
    std::unique_ptr<QtHost> host_;
    bool transient_ = false;
    std::optional<Rect> strip_;
    QPointer<QWidget> strip_widget_;
    std::shared_ptr<PointerEvents> events_ = std::make_shared<PointerEvents>();
    Cursor cursor_ = Cursor::arrow;
};

// Every host alive, in the order made (for snapshots of every window).
std::vector<const QtHost*>& live_hosts();
// Writes "<base>.png" and "<base>.txt" ("window \"<title>\"" then `text`),
// mode 0600.
bool write_window_snapshot(QWidget* window, const std::string& base, const std::string& text, std::string* error);

// Writes snapshots on SIGUSR1 when ORBISK_UI_SNAPSHOT_DIR is set: every
// visible window of every host (main window, preferences, sheets,
// popovers), then any other visible window (alerts), each to its own pair
// of files "<n>.png"/"<n>.txt", n counting on across signals. Call once after the QApplication exists;
// `host` (may be null) is snapshotted first while it lives.
void install_snapshot_signal(const QtHost* host);

} // namespace orbisk::ui
