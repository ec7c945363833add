// The Qt Widgets host (see qt_host.h): widgets made once per position and
// updated, presentations as dialogs and message boxes, the main queue in the
// Qt loop, and snapshots on request.
#include "platform/ui/qt/qt_host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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
#include <QListWidget>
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
#include "platform/oslog/oslog.h"

namespace orbisk::ui {

namespace {

const char* kLabelProperty = "orbiskLabel";
const char* kImageProperty = "orbiskImage";
constexpr int kKeyRole = Qt::UserRole + 1;

QString q(const std::string& s) { return QString::fromStdString(s); }

bool transparent(Kind k) { return k == Kind::group || k == Kind::component || k == Kind::empty; }

bool is_container(Kind k) {
    return k == Kind::vstack || k == Kind::hstack || k == Kind::zstack || k == Kind::group_box || k == Kind::scroll ||
           k == Kind::panes || k == Kind::split;
}

// The widget whose layout holds a container's children.
QWidget* content_of(QWidget* w, Kind k) {
    if (k == Kind::scroll) return static_cast<QScrollArea*>(w)->widget();
    if (k == Kind::panes) return w->findChild<QWidget*>("paneContent", Qt::FindDirectChildrenOnly);
    return w;
}

void collect_rows(const Node& node, std::vector<const Node*>& rows) {
    for (const auto& child : node.children) {
        if (child.kind == Kind::group) collect_rows(child, rows);
        else rows.push_back(&child);
    }
}

void row_text(const Node& node, std::string& out) {
    if (node.kind == Kind::text) out += (out.empty() ? "" : " ") + node.text;
    for (const auto& child : node.children) row_text(child, out);
}

std::string fraction_text(double f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", f);
    return buf;
}

QColor to_qcolor(const Color& c) { return QColor(c.r, c.g, c.b, c.a); }

// Drawn where the icon theme has no image for a key: a framed square with
// the key's first letter, so the place and size of the image still show.
QPixmap stand_in_image(const std::string& key, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(90, 90, 90), 1));
    painter.setBrush(QColor(200, 200, 200));
    painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size / 5.0, size / 5.0);
    QFont font = painter.font();
    font.setPixelSize(std::max(6, size * 3 / 5));
    painter.setFont(font);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, key.empty() ? QString("?") : QString(QChar(key[0])).toUpper());
    return pixmap;
}

// Tells a view when the pointer enters and leaves its widget.
class HoverFilter final : public QObject {
public:
    HoverFilter(QObject* parent, std::function<void(bool)> hover) : QObject(parent), hover_(std::move(hover)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Enter) hover_(true);
        if (event->type() == QEvent::Leave) hover_(false);
        return false;
    }

private:
    std::function<void(bool)> hover_;
};

} // namespace

// ---- the main queue inside the Qt loop ----

void install_qt_main_queue() {
    static QObject* pump = nullptr;
    static QTimer* timer = nullptr;
    if (pump) return;
    pump = new QObject(qApp);
    timer = new QTimer(pump);
    timer->setSingleShot(true);
    auto run = [] {
        dispatch::Millis next = dispatch::main_loop().run_pending();
        if (next.count() >= 0) timer->start(static_cast<int>(next.count()));
    };
    QObject::connect(timer, &QTimer::timeout, pump, run);
    dispatch::main_loop().set_wakeup_hook([run] { QMetaObject::invokeMethod(pump, run, Qt::QueuedConnection); });
    QMetaObject::invokeMethod(pump, run, Qt::QueuedConnection);  // blocks queued before now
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

namespace {
std::map<std::string, QtHostedFactory>& hosted_factories() {
    static std::map<std::string, QtHostedFactory> factories;
    return factories;
}
const oslog::Logger& logger() {
    static const oslog::Logger log("orbisk", "ui");
    return log;
}
} // namespace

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
        if (!item.image.empty() && is_resource_key(item.image)) a->setIcon(QIcon::fromTheme(q(item.image)));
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

// ---- the window ----

// The main window: refuses to close when it hides instead, and saves its
// frame when it closes or hides.
class QtHost::HostWindow final : public QMainWindow {
public:
    bool hide_on_close = false;
    std::string autosave;
    std::function<void()> on_return;  // Return that no widget took

    void save_frame() {
        if (autosave.empty()) return;
        QRect g = geometry();
        defaults::Defaults::standard().set(frame_key(autosave), frame_text(Rect{g.x(), g.y(), g.width(), g.height()}));
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        save_frame();
        if (hide_on_close) {
            event->ignore();
            hide();
        } else {
            event->accept();
        }
    }
    // A field passes Return on after its own handling, as dialogs rely on.
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && on_return) {
            on_return();
            event->accept();
            return;
        }
        QMainWindow::keyPressEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        save_frame();
        QMainWindow::hideEvent(event);
    }
};

QWidget* QtHost::window() const { return window_; }

void QtHost::raise() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool QtHost::is_key() const { return window_->isActiveWindow(); }

// Return in the main window presses its default button (dialogs do so
// themselves) unless the focused field took it for its own commit.
void QtHost::press_return() {
    QWidget* focus = QApplication::focusWidget();
    for (const auto& path : renderer_->order()) {
        if (focus && widget_at(path) == focus && renderer_->node_at(path)->on_commit) return;
    }
    for (const auto& path : renderer_->order()) {
        if (path.find("/sheet:") != std::string::npos) continue;
        const Node* n = renderer_->node_at(path);
        QWidget* w = widget_at(path);
        if (n->kind == Kind::button && n->is_default && w && w->isEnabled()) {
            static_cast<QAbstractButton*>(w)->click();
            return;
        }
    }
}

void QtHost::set_title(const std::string& title, const std::string& subtitle) {
    window_->setWindowTitle(q(display_title(title, subtitle)));
}

void QtHost::configure(const WindowSpec& spec) {
    set_title(spec.title, spec.subtitle);
    window_->hide_on_close = spec.hide_on_close;
    window_->autosave = spec.autosave;
    std::vector<Rect> screens;
    for (QScreen* screen : QGuiApplication::screens()) {
        QRect g = screen->availableGeometry();
        screens.push_back({g.x(), g.y(), g.width(), g.height()});
    }
    std::optional<Rect> saved;
    if (!spec.autosave.empty()) {
        if (auto text = defaults::Defaults::standard().string(frame_key(spec.autosave))) saved = parse_frame(*text);
    }
    Rect frame = spec.frame;
    if (saved) {
        frame = clamp_frame(*saved, screens);  // a screen that is gone does not take the window with it
    } else if (!screens.empty()) {
        frame.x = screens.front().x + (screens.front().width - frame.width) / 2;
        frame.y = screens.front().y + (screens.front().height - frame.height) / 2;
    }
    window_->setGeometry(frame.x, frame.y, frame.width, frame.height);

    for (QToolBar* old : window_->findChildren<QToolBar*>("windowToolbar")) delete old;
    if (spec.toolbar && spec.toolbar->make_item) {
        auto* bar = new QToolBar(window_);
        bar->setObjectName("windowToolbar");
        bar->setMovable(spec.toolbar->customisable);
        window_->addToolBar(bar);
        for (const auto& id : spec.toolbar->default_items) {
            auto made = spec.toolbar->make_item(id);
            if (!made) continue;
            if (spec.toolbar->will_add) spec.toolbar->will_add(id);
            ToolbarItem item = std::move(*made);
            switch (item.kind) {
            case ToolbarItem::Kind::button: {
                QAction* a = bar->addAction(QIcon::fromTheme(q(item.image)), q(item.label));
                a->setObjectName(q(item.id));
                auto action = item.action;
                QObject::connect(a, &QAction::triggered, a, [action] {
                    if (action) action();
                });
                break;
            }
            case ToolbarItem::Kind::space:
            case ToolbarItem::Kind::flexible_space: {
                auto* gap = new QWidget(bar);
                if (item.kind == ToolbarItem::Kind::flexible_space) gap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
                else gap->setFixedWidth(16);
                bar->addWidget(gap);
                break;
            }
            case ToolbarItem::Kind::separator:
                bar->addSeparator();
                break;
            case ToolbarItem::Kind::search: {
                auto* field = new QLineEdit(bar);
                field->setObjectName(q(item.id));
                field->setPlaceholderText(q(item.label));
                field->setClearButtonEnabled(true);
                auto searching = std::make_shared<bool>(false);
                QObject::connect(field, &QLineEdit::textEdited, field, [item, searching](const QString& text) {
                    if (!*searching) {
                        *searching = true;
                        if (item.on_search_start) item.on_search_start();
                    }
                    if (item.on_search_text) item.on_search_text(text.toStdString());
                });
                QObject::connect(field, &QLineEdit::editingFinished, field, [item, searching] {
                    if (!*searching) return;
                    *searching = false;
                    if (item.on_search_end) item.on_search_end();
                });
                bar->addWidget(field);
                break;
            }
            }
        }
    }

    window_->menuBar()->clear();
    for (const auto& menu : spec.menus) {
        QMenu* m = window_->menuBar()->addMenu(q(menu.title));
        auto make = menu.make_items;
        if (make) fill_menu(m, make());  // now, so key equivalents work before the first open
        QObject::connect(m, &QMenu::aboutToShow, m, [m, make] {
            m->clear();  // rebuilt on each open
            if (make) fill_menu(m, make());
        });
    }
}

// ---- the status item ----

QtStatusItem::QtStatusItem(StatusItemSpec spec) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;  // no tray: no status item
    QIcon icon = QIcon::fromTheme(q(is_resource_key(spec.image) ? spec.image : "questionmark"));
    icon.setIsMask(true);  // a template image follows the panel's colours
    icon_ = new QSystemTrayIcon(icon);
    icon_->setToolTip(q(spec.tooltip));
    auto click = spec.on_click;
    QObject::connect(icon_, &QSystemTrayIcon::activated, icon_, [click](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && click) click();
    });
    icon_->show();
}

QtStatusItem::~QtStatusItem() { delete icon_; }

// ---- the popover ----

namespace {
// Reports the pointer over a popover's strip; presses, drags and releases
// carry the pointer's screen position.
class StripFilter final : public QObject {
public:
    StripFilter(QObject* parent, std::shared_ptr<PointerEvents> events) : QObject(parent), events_(std::move(events)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Enter:
            if (events_->entered) events_->entered();
            break;
        case QEvent::Leave:
            if (events_->exited) events_->exited();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            QPointF p = mouse->globalPosition();
            auto& report = event->type() == QEvent::MouseButtonPress  ? events_->pressed
                           : event->type() == QEvent::MouseMove       ? events_->dragged
                                                                      : events_->released;
            if (event->type() == QEvent::MouseMove && !(mouse->buttons() & Qt::LeftButton)) break;  // drags only
            if (report) report(p.x(), p.y());
            return true;
        }
        default:
            break;
        }
        return false;
    }

private:
    std::shared_ptr<PointerEvents> events_;
};
} // namespace

QtPopover::~QtPopover() = default;

void QtPopover::set_content(std::function<Node()> root, std::optional<Size> size) {
    host_ = std::make_unique<QtHost>(queue_, std::move(root));
    apply_flags();
    if (size) set_content_size(*size);
    else host_->window()->adjustSize();
    if (strip_) set_strip(strip_, *events_);
}

void QtPopover::apply_flags() {
    if (!host_) return;
    QWidget* w = host_->window();
    bool visible = w->isVisible();
    w->setWindowFlags(transient_ ? Qt::Popup : (Qt::Tool | Qt::FramelessWindowHint));
    if (visible) w->show();
}

Size QtPopover::content_size() const {
    if (!host_) return {};
    return {static_cast<double>(host_->window()->width()), static_cast<double>(host_->window()->height())};
}

void QtPopover::set_content_size(Size size) {
    if (host_) host_->window()->resize(static_cast<int>(size.width), static_cast<int>(size.height));
}

void QtPopover::set_transient(bool transient) {
    transient_ = transient;
    apply_flags();
}

void QtPopover::show() {
    if (host_) host_->window()->show();
}

void QtPopover::close() {
    if (host_) host_->window()->hide();
}

bool QtPopover::shown() const { return host_ && host_->window()->isVisible(); }

void QtPopover::set_strip(std::optional<Rect> strip, PointerEvents events) {
    strip_ = strip;
    *events_ = std::move(events);
    delete strip_widget_.data();
    if (!strip || !host_) return;
    auto* widget = new QWidget(host_->window());
    widget->setObjectName("popoverStrip");
    widget->setGeometry(strip->x, strip->y, strip->width, strip->height);
    widget->setAttribute(Qt::WA_Hover);
    widget->installEventFilter(new StripFilter(widget, events_));
    widget->show();
    widget->raise();
    strip_widget_ = widget;
}

void QtPopover::set_cursor(Cursor cursor) {
    cursor_ = cursor;
    if (host_) host_->window()->setCursor(cursor == Cursor::resize_up_down ? Qt::SizeVerCursor : Qt::ArrowCursor);
}

double QtPopover::first_screen_height() const {
    auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? 0 : screens.front()->geometry().height();
}

// ---- the host ----

QtHost::QtHost(dispatch::Queue& main, std::function<Node()> root, const std::string& title) {
    window_ = new HostWindow;
    window_->setWindowTitle(q(title));
    central_ = new QWidget(window_);
    window_->setCentralWidget(central_);
    window_->on_return = [this] { press_return(); };
    auto* layout = new QVBoxLayout(central_);
    layout->setContentsMargins(0, 0, 0, 0);
    renderer_ = std::make_unique<Renderer>(main, std::move(root),
                                           [this](const Node& r, const std::vector<std::string>& gone) { commit(r, gone); });
    renderer_->render();
}

QtHost::~QtHost() {
    renderer_.reset();
    for (auto& [path, box] : alerts_) delete box.data();
    for (auto& [path, dialog] : sheets_) delete dialog.data();
    delete window_;
}

QWidget* QtHost::widget_at(const std::string& path) const {
    auto it = widgets_.find(path);
    return it == widgets_.end() ? nullptr : it->second.widget.data();
}

void QtHost::commit(const Node& root, const std::vector<std::string>& gone) {
    updating_ = true;
    // Gone positions leave first, before any widget is updated.
    for (const auto& path : gone) {
        coordinators_.erase(path);
        auto it = widgets_.find(path);
        if (it != widgets_.end()) {
            if (it->second.widget) {
                it->second.widget->hide();
                it->second.widget->deleteLater();
            }
            widgets_.erase(it);
        }
        auto sheet = sheets_.find(path);
        if (sheet != sheets_.end()) {
            if (sheet->second) {
                sheet->second->disconnect();
                sheet->second->hide();
                sheet->second->deleteLater();
            }
            sheets_.erase(sheet);
        }
    }
    place(root, central_);
    updating_ = false;
}

void QtHost::place(const Node& top, QWidget* holder) {
    realize(top, holder);
    std::vector<const Node*> tops;
    if (transparent(top.kind)) collect_children(top, tops);
    else tops.push_back(&top);
    fill(holder, tops);
}

void QtHost::collect_children(const Node& node, std::vector<const Node*>& out) const {
    for (const auto& child : node.children) {
        if (transparent(child.kind)) collect_children(child, out);
        else out.push_back(&child);
    }
}

QWidget* QtHost::realize(const Node& node, QWidget* parent) {
    present(node);
    if (transparent(node.kind)) {
        for (const auto& child : node.children) realize(child, parent);
        return nullptr;
    }
    const std::string path = node.path;
    QWidget* w = widget_at(path);
    if (!w) {
        ++made_;
        switch (node.kind) {
        case Kind::text: {
            auto* label = new QLabel(parent);
            label->setTextFormat(Qt::PlainText);  // remote names and replies are never markup
            w = label;
            break;
        }
        case Kind::image: {
            auto* label = new QLabel(parent);
            label->setTextFormat(Qt::PlainText);
            w = label;
            break;
        }
        case Kind::button: {
            QAbstractButton* b;
            if (node.button_style == ButtonStyle::image) {
                auto* tool = new QToolButton(parent);
                if (node.menu) {
                    // A click runs the action; the arrow opens a menu made afresh.
                    tool->setPopupMode(QToolButton::MenuButtonPopup);
                    auto* menu = new QMenu(tool);
                    QObject::connect(menu, &QMenu::aboutToShow, menu, [this, path, menu] {
                        menu->clear();
                        const Node* n = renderer_->node_at(path);
                        if (n && n->menu) fill_menu(menu, n->menu());
                    });
                    tool->setMenu(menu);
                }
                b = tool;
            } else {
                b = new QPushButton(parent);
            }
            QObject::connect(b, &QAbstractButton::clicked, b, [this, path] {
                const Node* n = renderer_->node_at(path);
                if (n && n->action) {
                    auto action = n->action;
                    action();
                }
            });
            w = b;
            break;
        }
        case Kind::menu_button: {
            auto* b = new QToolButton(parent);
            QObject::connect(b, &QToolButton::clicked, b, [this, path, b] {
                const Node* n = renderer_->node_at(path);
                if (!n || !n->menu) return;
                QMenu menu;  // made afresh on each open
                fill_menu(&menu, n->menu());
                menu.exec(b->mapToGlobal(QPoint(0, b->height())));
            });
            w = b;
            break;
        }
        case Kind::text_field:
        case Kind::secure_field: {
            auto* edit = new QLineEdit(parent);
            if (node.kind == Kind::secure_field) edit->setEchoMode(QLineEdit::Password);
            QObject::connect(edit, &QLineEdit::textEdited, edit, [this, path](const QString& text) {
                const Node* n = renderer_->node_at(path);
                if (n && !updating_) n->text_binding.set(text.toStdString());
            });
            QObject::connect(edit, &QLineEdit::returnPressed, edit, [this, path] {
                const Node* n = renderer_->node_at(path);
                if (n && n->on_commit) {
                    auto commit = n->on_commit;
                    commit();
                }
            });
            w = edit;
            break;
        }
        case Kind::text_editor: {
            auto* edit = new QPlainTextEdit(parent);
            QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [this, path, edit] {
                const Node* n = renderer_->node_at(path);
                if (n && !updating_) n->text_binding.set(edit->toPlainText().toStdString());
            });
            w = edit;
            break;
        }
        case Kind::toggle: {
            auto* box = new QCheckBox(parent);
            QObject::connect(box, &QCheckBox::clicked, box, [this, path](bool on) {
                const Node* n = renderer_->node_at(path);
                if (n) n->bool_binding.set(on);
            });
            w = box;
            break;
        }
        case Kind::picker: {
            if (node.picker_style == PickerStyle::pulldown) {
                auto* button = new QToolButton(parent);
                button->setPopupMode(QToolButton::InstantPopup);
                button->setMenu(new QMenu(button));
                w = button;
            } else if (node.picker_style == PickerStyle::radio) {
                auto* box = new QWidget(parent);
                auto* layout = new QVBoxLayout(box);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->addWidget(new QLabel(box));
                auto* group = new QButtonGroup(box);
                group->setObjectName("radios");
                QObject::connect(group, &QButtonGroup::idClicked, box, [this, path](int id) {
                    const Node* n = renderer_->node_at(path);
                    if (n && id >= 0 && static_cast<std::size_t>(id) < n->items.size() && n->items[id].tag) {
                        n->selection.set(*n->items[id].tag);
                    }
                });
                w = box;
            } else {
                auto* combo = new QComboBox(parent);
                QObject::connect(combo, QOverload<int>::of(&QComboBox::activated), combo, [this, path](int index) {
                    const Node* n = renderer_->node_at(path);
                    if (n && index >= 0 && static_cast<std::size_t>(index) < n->items.size() && n->items[index].tag) {
                        n->selection.set(*n->items[index].tag);
                    }
                });
                w = combo;
            }
            break;
        }
        case Kind::combo_box: {
            auto* combo = new QComboBox(parent);
            combo->setEditable(true);
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->completer()->setCompletionMode(QCompleter::InlineCompletion);
            combo->completer()->setCaseSensitivity(Qt::CaseInsensitive);
            QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, combo, [this, path](const QString& text) {
                const Node* n = renderer_->node_at(path);
                if (n && !updating_) n->text_binding.set(text.toStdString());
            });
            QObject::connect(combo, &QComboBox::textActivated, combo, [this, path](const QString& text) {
                const Node* n = renderer_->node_at(path);
                if (n && !updating_) n->text_binding.set(text.toStdString());
            });
            w = combo;
            break;
        }
        case Kind::progress:
            w = new QProgressBar(parent);
            break;
        case Kind::list: {
            auto* list = new QListWidget(parent);
            QObject::connect(list->model(), &QAbstractItemModel::rowsMoved, list,
                             [this, path](const QModelIndex&, int start, int, const QModelIndex&, int row) {
                                 const Node* n = renderer_->node_at(path);
                                 if (n && n->on_move && !updating_) n->on_move(start, row);
                             });
            QObject::connect(list, &QListWidget::itemSelectionChanged, list, [this, path, list] {
                const Node* n = renderer_->node_at(path);
                if (!n || updating_) return;
                auto selected = list->selectedItems();
                n->selection.set(selected.isEmpty() ? "" : selected.front()->data(kKeyRole).toString().toStdString());
            });
            w = list;
            break;
        }
        case Kind::group_box: {
            auto* box = new QGroupBox(parent);
            new QVBoxLayout(box);
            w = box;
            break;
        }
        case Kind::vstack:
        case Kind::zstack:
        case Kind::hstack: {
            w = new QWidget(parent);
            QLayout* layout;
            if (node.kind == Kind::hstack) layout = new QHBoxLayout(w);
            else if (node.kind == Kind::vstack) layout = new QVBoxLayout(w);
            else {
                auto* stacked = new QStackedLayout(w);
                stacked->setStackingMode(QStackedLayout::StackAll);
                layout = stacked;
            }
            layout->setContentsMargins(0, 0, 0, 0);
            break;
        }
        case Kind::hosted: {
            auto found = hosted_factories().find(node.type);
            if (found == hosted_factories().end() || !found->second.make) {
                logger().log(oslog::Level::error, "no factory for hosted control %s", node.type);
                auto* label = new QLabel(QString("Unknown control %1").arg(q(node.type)), parent);
                label->setTextFormat(Qt::PlainText);
                w = label;
                break;
            }
            std::shared_ptr<void>& coordinator = coordinators_[path];
            if (!coordinator && node.hosted && node.hosted->make_coordinator) coordinator = node.hosted->make_coordinator();
            w = found->second.make(parent, coordinator);
            break;
        }
        case Kind::panes: {
            w = new QWidget(parent);
            auto* layout = new QVBoxLayout(w);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* bar = new QToolBar(w);
            bar->setObjectName("paneBar");
            bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            layout->addWidget(bar);
            auto* content = new QWidget(w);
            content->setObjectName("paneContent");
            new QVBoxLayout(content);
            layout->addWidget(content);
            break;
        }
        case Kind::split: {
            auto* splitter = new QSplitter(Qt::Horizontal, parent);
            QObject::connect(splitter, &QSplitter::splitterMoved, splitter, [this, path, splitter] {
                const Node* n = renderer_->node_at(path);
                if (!n || n->autosave.empty()) return;
                std::vector<int> sizes;
                for (int size : splitter->sizes()) sizes.push_back(size);
                std::vector<std::string> saved;
                for (int size : clamp_widths(sizes, n->limits)) saved.push_back(std::to_string(size));
                defaults::Defaults::standard().set(split_key(n->autosave), saved);
            });
            w = splitter;
            break;
        }
        case Kind::scroll: {
            auto* area = new QScrollArea(parent);
            area->setWidgetResizable(true);
            auto* inner = new QWidget;
            new QVBoxLayout(inner);
            area->setWidget(inner);
            w = area;
            break;
        }
        case Kind::spacer:
            w = new QWidget(parent);
            w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            break;
        case Kind::divider: {
            auto* line = new QFrame(parent);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            w = line;
            break;
        }
        default:
            w = new QWidget(parent);
            break;
        }
        widgets_[path] = Entry{w, node.kind};
        if (node.on_hover) {
            w->setAttribute(Qt::WA_Hover);
            w->installEventFilter(new HoverFilter(w, [this, path](bool inside) {
                const Node* n = renderer_->node_at(path);
                if (n && n->on_hover) n->on_hover(inside);
            }));
        }
        if (node.focus_after_ms) {
            QPointer<QWidget> target = w;
            renderer_->after_if_present(path, *node.focus_after_ms, [target] {
                if (target) target->setFocus(Qt::OtherFocusReason);
            });
        }
    }
    update(node, w);
    if (is_container(node.kind)) {
        for (const auto& child : node.children) realize(child, content_of(w, node.kind));
        arrange(node, w);
    }
    return w;
}

void QtHost::update(const Node& node, QWidget* w) {
    if (!node.test_id.empty()) w->setObjectName(q(node.test_id));
    if (!node.accessibility.empty()) w->setAccessibleName(q(node.accessibility));
    w->setEnabled(!node.disabled);
    switch (node.kind) {
    case Kind::text: {
        auto* label = static_cast<QLabel*>(w);
        if (label->text() != q(node.text)) label->setText(q(node.text));
        label->setWordWrap(node.style.line_limit != 1);
        break;
    }
    case Kind::image: {
        auto* label = static_cast<QLabel*>(w);
        QString wanted = q(node.image + "|" + node.file_name + "|" + std::to_string(node.image_size) + "|" + std::to_string(node.rotation));
        if (label->property("orbiskImageState").toString() != wanted) {
            label->setProperty("orbiskImageState", wanted);
            label->setProperty(kImageProperty, q(node.image));
            QIcon icon;
            if (!node.file_name.empty()) {
                // The type is told by the name alone; the file is never opened.
                QMimeType type = QMimeDatabase().mimeTypeForFile(q(node.file_name), QMimeDatabase::MatchExtension);
                icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
            } else {
                // Only a resource key reaches here; the theme resolves it, never a path.
                icon = QIcon::fromTheme(q(node.image));
            }
            int size = static_cast<int>(node.image_size);
            QPixmap pixmap = icon.pixmap(size, size);
            if (pixmap.isNull()) pixmap = stand_in_image(node.file_name.empty() ? node.image : node.file_name, size);
            if (node.rotation != 0 && !pixmap.isNull()) pixmap = pixmap.transformed(QTransform().rotate(node.rotation));
            label->setPixmap(pixmap);
        }
        break;
    }
    case Kind::button: {
        auto* b = static_cast<QAbstractButton*>(w);
        if (node.button_style == ButtonStyle::image) {
            b->setIcon(QIcon::fromTheme(q(node.image)));
            b->setProperty(kImageProperty, q(node.image));
        } else {
            b->setText(q(node.text));
        }
        if (auto* push = qobject_cast<QPushButton*>(b)) {
            push->setDefault(node.is_default);
            push->setFlat(node.button_style == ButtonStyle::plain || node.button_style == ButtonStyle::borderless);
        }
        break;
    }
    case Kind::menu_button:
        static_cast<QToolButton*>(w)->setText(q(node.text));
        break;
    case Kind::text_field:
    case Kind::secure_field: {
        auto* edit = static_cast<QLineEdit*>(w);
        edit->setPlaceholderText(q(node.text));
        edit->setFrame(!node.borderless);
        QString text = q(node.text_binding.get());
        if (edit->text() != text) edit->setText(text);  // the same text changes nothing: the caret stays
        break;
    }
    case Kind::text_editor: {
        auto* edit = static_cast<QPlainTextEdit*>(w);
        QString text = q(node.text_binding.get());
        if (edit->toPlainText() != text) edit->setPlainText(text);
        break;
    }
    case Kind::toggle: {
        auto* box = static_cast<QCheckBox*>(w);
        box->setText(q(node.text));
        box->setChecked(node.bool_binding.get());
        break;
    }
    case Kind::picker: {
        w->setProperty(kLabelProperty, q(node.text));
        std::string tag = node.selection.get();
        if (node.picker_style == PickerStyle::pulldown) {
            auto* button = static_cast<QToolButton*>(w);
            button->setText(q(node.text));
            QMenu* menu = button->menu();
            auto actions = menu->actions();
            bool same = static_cast<std::size_t>(actions.size()) == node.items.size();
            for (std::size_t i = 0; same && i < node.items.size(); ++i) same = actions[static_cast<int>(i)]->text() == q(node.items[i].title);
            if (!same) {
                menu->clear();
                for (const auto& item : node.items) {
                    QAction* a = menu->addAction(q(item.title));
                    a->setCheckable(true);
                    a->setEnabled(item.tag.has_value());
                    std::string path = node.path;
                    std::string value = item.tag.value_or("");
                    QObject::connect(a, &QAction::triggered, a, [this, path, value] {
                        const Node* n = renderer_->node_at(path);
                        if (n) n->selection.set(value);
                    });
                }
            }
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                menu->actions()[static_cast<int>(i)]->setChecked(node.items[i].tag && *node.items[i].tag == tag);
            }
        } else if (node.picker_style == PickerStyle::radio) {
            auto* group = w->findChild<QButtonGroup*>("radios");
            static_cast<QLabel*>(w->layout()->itemAt(0)->widget())->setText(q(node.text));
            auto buttons = group->buttons();
            bool same = static_cast<std::size_t>(buttons.size()) == node.items.size();
            for (std::size_t i = 0; same && i < node.items.size(); ++i) same = buttons[static_cast<int>(i)]->text() == q(node.items[i].title);
            if (!same) {
                for (auto* b : buttons) {
                    group->removeButton(b);
                    delete b;
                }
                for (std::size_t i = 0; i < node.items.size(); ++i) {
                    auto* radio = new QRadioButton(q(node.items[i].title), w);  // a title may hold several lines
                    if (!node.items[i].image.empty()) radio->setIcon(QIcon::fromTheme(q(node.items[i].image)));
                    radio->setEnabled(node.items[i].tag.has_value());  // an item without value cannot be chosen
                    group->addButton(radio, static_cast<int>(i));
                    w->layout()->addWidget(radio);
                }
            }
            group->setExclusive(false);
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                group->button(static_cast<int>(i))->setChecked(node.items[i].tag && *node.items[i].tag == tag);
            }
            group->setExclusive(true);
        } else {
            auto* combo = static_cast<QComboBox*>(w);
            bool same = static_cast<std::size_t>(combo->count()) == node.items.size();
            for (std::size_t i = 0; same && i < node.items.size(); ++i) same = combo->itemText(static_cast<int>(i)) == q(node.items[i].title);
            if (!same) {
                combo->clear();
                for (const auto& item : node.items) combo->addItem(q(item.title));
                if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) {
                    for (std::size_t i = 0; i < node.items.size(); ++i) {
                        if (!node.items[i].tag) model->item(static_cast<int>(i))->setEnabled(false);
                    }
                }
            }
            int index = -1;  // an unknown value marks no item
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                if (node.items[i].tag && *node.items[i].tag == tag) index = static_cast<int>(i);
            }
            if (combo->currentIndex() != index) combo->setCurrentIndex(index);
        }
        break;
    }
    case Kind::combo_box: {
        auto* combo = static_cast<QComboBox*>(w);
        QStringList items;
        for (const auto& c : node.completions) items << q(c);
        QStringList current;
        for (int i = 0; i < combo->count(); ++i) current << combo->itemText(i);
        if (current != items) {
            combo->clear();
            combo->addItems(items);
        }
        combo->lineEdit()->setPlaceholderText(q(node.text));
        QString text = q(node.text_binding.get());
        if (combo->currentText() != text) combo->setEditText(text);
        break;
    }
    case Kind::progress: {
        auto* bar = static_cast<QProgressBar*>(w);
        if (node.progress) {
            bar->setRange(0, 1000);
            bar->setValue(static_cast<int>(*node.progress * 1000 + 0.5));
        } else {
            bar->setRange(0, 0);  // spinning
        }
        break;
    }
    case Kind::list: {
        auto* list = static_cast<QListWidget*>(w);
        std::vector<std::pair<std::string, std::string>> rows;  // text, key ("" for a section header)
        std::vector<const Node*> flat;
        for (const auto& child : node.children) {
            if (child.kind == Kind::section) {
                rows.push_back({child.text, ""});
                std::vector<const Node*> in;
                collect_rows(child, in);
                for (const Node* r : in) {
                    std::string t;
                    row_text(*r, t);
                    rows.push_back({t, r->key});
                }
            } else {
                std::vector<const Node*> in;
                if (child.kind == Kind::group) collect_rows(child, in);
                else in.push_back(&child);
                for (const Node* r : in) {
                    std::string t;
                    row_text(*r, t);
                    rows.push_back({t, r->key});
                }
            }
        }
        // Items that still match stay; from the first difference on, the
        // rest is replaced (a page appended adds its rows only).
        std::size_t keep = 0;
        while (keep < rows.size() && keep < static_cast<std::size_t>(list->count())) {
            auto* item = list->item(static_cast<int>(keep));
            if (item->text() != q(rows[keep].first) || item->data(kKeyRole).toString() != q(rows[keep].second)) break;
            ++keep;
        }
        while (static_cast<std::size_t>(list->count()) > keep) delete list->takeItem(list->count() - 1);
        for (std::size_t i = keep; i < rows.size(); ++i) {
            const auto& [text, key] = rows[i];
            auto* item = new QListWidgetItem(q(text), list);
            item->setData(kKeyRole, q(key));
            if (key.empty()) item->setFlags(Qt::ItemIsEnabled);  // a header, not selectable
            if (node.row_height > 0) item->setSizeHint(QSize(0, static_cast<int>(node.row_height)));
        }
        list->setDragDropMode(node.on_move ? QAbstractItemView::InternalMove : QAbstractItemView::NoDragDrop);
        std::string selected = node.selection.get();
        for (int i = 0; i < list->count(); ++i) {
            auto* item = list->item(i);
            bool want = !selected.empty() && item->data(kKeyRole).toString() == q(selected);
            if (item->isSelected() != want) item->setSelected(want);
        }
        break;
    }
    case Kind::group_box:
        static_cast<QGroupBox*>(w)->setTitle(q(node.text));
        break;
    case Kind::hosted: {
        auto found = hosted_factories().find(node.type);
        if (found != hosted_factories().end() && found->second.update && node.hosted) {
            found->second.update(w, *node.hosted, coordinators_[node.path]);
        }
        break;
    }
    case Kind::panes: {
        auto* bar = w->findChild<QToolBar*>("paneBar");
        auto actions = bar->actions();
        bool same = static_cast<std::size_t>(actions.size()) == node.items.size();
        for (std::size_t i = 0; same && i < node.items.size(); ++i) same = actions[static_cast<int>(i)]->text() == q(node.items[i].title);
        if (!same) {
            bar->clear();
            auto* group = new QActionGroup(bar);
            for (const auto& item : node.items) {
                QAction* a = bar->addAction(QIcon::fromTheme(q(item.image)), q(item.title));
                a->setCheckable(true);
                group->addAction(a);
                std::string id = item.tag.value_or("");
                std::string path = node.path;
                QObject::connect(a, &QAction::triggered, a, [this, path, id] {
                    const Node* n = renderer_->node_at(path);
                    if (n) n->selection.set(id);
                });
            }
        }
        std::string shown = shown_value(node, "");
        for (QAction* a : bar->actions()) a->setChecked(a->text() == q(shown));
        break;
    }
    default:
        break;
    }

    // Layout and appearance.
    const Style& s = node.style;
    if (s.frame) {
        const Frame& f = *s.frame;
        if (f.width) w->setFixedWidth(static_cast<int>(*f.width));
        if (f.height) w->setFixedHeight(static_cast<int>(*f.height));
        if (f.min_width) w->setMinimumWidth(static_cast<int>(*f.min_width));
        if (f.min_height) w->setMinimumHeight(static_cast<int>(*f.min_height));
        if (f.max_width) {
            if (*f.max_width >= kInfinity) w->setSizePolicy(QSizePolicy::Expanding, w->sizePolicy().verticalPolicy());
            else w->setMaximumWidth(static_cast<int>(*f.max_width));
        }
        if (f.max_height) {
            if (*f.max_height >= kInfinity) w->setSizePolicy(w->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
            else w->setMaximumHeight(static_cast<int>(*f.max_height));
        }
    }
    QMargins margins(static_cast<int>(s.padding[1]), static_cast<int>(s.padding[0]), static_cast<int>(s.padding[3]),
                     static_cast<int>(s.padding[2]));
    if (w->layout()) w->layout()->setContentsMargins(margins);
    else w->setContentsMargins(margins);
    if (s.font) {
        QFont font = w->font();
        if (s.font->size > 0) font.setPointSizeF(s.font->size);
        if (s.font->headline) font.setBold(true);
        switch (s.font->weight) {
        case FontWeight::regular: break;
        case FontWeight::medium: font.setWeight(QFont::Medium); break;
        case FontWeight::semibold: font.setWeight(QFont::DemiBold); break;
        case FontWeight::bold: font.setWeight(QFont::Bold); break;
        }
        w->setFont(font);
    }
    if (s.foreground || s.background) {
        QPalette palette = w->palette();
        if (s.foreground) {
            palette.setColor(QPalette::WindowText, to_qcolor(*s.foreground));
            palette.setColor(QPalette::Text, to_qcolor(*s.foreground));
        }
        if (s.background) {
            palette.setColor(QPalette::Window, to_qcolor(*s.background));
            w->setAutoFillBackground(true);
        }
        w->setPalette(palette);
    }
    if (s.opacity < 1) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(w);
            w->setGraphicsEffect(effect);
        }
        effect->setOpacity(s.opacity);
    }
}

void QtHost::arrange(const Node& node, QWidget* w) {
    std::vector<const Node*> children;
    collect_children(node, children);
    fill(content_of(w, node.kind), children);
    if (node.kind == Kind::split) restore_split(node, w);
}

// Each pane's limits on its widget; on the first showing, the saved widths
// brought within those limits (a divider saved past them does not stay).
void QtHost::restore_split(const Node& node, QWidget* w) {
    auto* splitter = static_cast<QSplitter*>(w);
    for (int i = 0; i < splitter->count() && static_cast<std::size_t>(i) < node.limits.size(); ++i) {
        splitter->widget(i)->setMinimumWidth(node.limits[static_cast<std::size_t>(i)].first);
        splitter->widget(i)->setMaximumWidth(node.limits[static_cast<std::size_t>(i)].second);
    }
    if (splitter->property("restored").toBool()) return;
    splitter->setProperty("restored", true);
    std::vector<int> saved;
    if (!node.autosave.empty()) {
        if (auto list = defaults::Defaults::standard().strings(split_key(node.autosave))) {
            for (const auto& width : *list) saved.push_back(std::atoi(width.c_str()));
        }
    }
    QList<int> sizes;
    for (int width : clamp_widths(saved, node.limits)) sizes << width;
    if (!sizes.isEmpty()) splitter->setSizes(sizes);
}

// Puts the widgets of `nodes` into `holder`'s layout in that order, touching
// the layout only when the order differs.
void QtHost::fill(QWidget* holder, const std::vector<const Node*>& nodes) {
    std::vector<QWidget*> wanted;
    for (const Node* n : nodes) {
        if (QWidget* cw = widget_at(n->path)) wanted.push_back(cw);
    }
    if (auto* splitter = qobject_cast<QSplitter*>(holder)) {
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (splitter->widget(static_cast<int>(i)) != wanted[i]) splitter->insertWidget(static_cast<int>(i), wanted[i]);
            splitter->setCollapsible(static_cast<int>(i), false);
            wanted[i]->show();
        }
        return;
    }
    QLayout* layout = holder->layout();
    bool same = static_cast<std::size_t>(layout->count()) == wanted.size();
    for (std::size_t i = 0; same && i < wanted.size(); ++i) same = layout->itemAt(static_cast<int>(i))->widget() == wanted[i];
    if (same) return;
    while (layout->count() > 0) delete layout->takeAt(0);
    for (QWidget* cw : wanted) {
        if (cw->parentWidget() != holder) cw->setParent(holder);
        layout->addWidget(cw);
        cw->show();
    }
}

void QtHost::present(const Node& node) {
    for (const auto& sheet : node.presented) {
        QPointer<QDialog>& dialog = sheets_[sheet.path];
        if (!dialog) {
            dialog = new QDialog(window_);
            dialog->setWindowModality(Qt::WindowModal);
            new QVBoxLayout(dialog);
            auto shown = node.sheet_shown;
            QObject::connect(dialog.data(), &QDialog::finished, dialog.data(), [shown] {
                if (shown && shown->get()) shown->set(false);  // closed by the user
            });
        }
        place(sheet, dialog);
        if (!dialog->isVisible()) dialog->open();
    }
    if (node.alert_shown && node.alert) {
        QPointer<QMessageBox>& box = alerts_[node.path];
        bool shown = node.alert_shown->get();
        if (shown && !box) {
            box = new QMessageBox(window_);
            box->setTextFormat(Qt::PlainText);  // engine replies are never markup
            box->setText(q(node.alert->title));
            box->setInformativeText(q(node.alert->message));
            auto alert = node.alert;
            auto binding = node.alert_shown;
            if (alert->buttons.empty()) box->addButton(QMessageBox::Ok);
            for (const auto& button : alert->buttons) {
                auto role = button.role == AlertButton::Role::cancel        ? QMessageBox::RejectRole
                            : button.role == AlertButton::Role::destructive ? QMessageBox::DestructiveRole
                                                                            : QMessageBox::AcceptRole;
                QPushButton* b = box->addButton(q(button.title), role);
                auto action = button.action;
                QObject::connect(b, &QPushButton::clicked, b, [binding, action] {
                    binding->set(false);
                    if (action) action();
                });
            }
            QObject::connect(box.data(), &QMessageBox::finished, box.data(), [binding] {
                if (binding->get()) binding->set(false);
            });
            box->open();
        } else if (!shown && box) {
            box->disconnect();
            box->hide();
            box->deleteLater();
            alerts_.erase(node.path);
        }
    }
}

QMessageBox* QtHost::present_alert(AlertRequest request, QWidget* window) {
    auto* box = new QMessageBox(window);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(request.warning ? QMessageBox::Warning : QMessageBox::Information);
    box->setText(q(request.message));
    box->setInformativeText(q(request.informative));
    // Without a window to attach to, the alert is shown application-modal
    // rather than dropped.
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    if (request.buttons.empty()) request.buttons.push_back("OK");
    auto completion = std::make_shared<std::function<void(int)>>(std::move(request.completion));
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
        QPushButton* b = box->addButton(q(request.buttons[i]), QMessageBox::AcceptRole);
        int code = kFirstButton + static_cast<int>(i);
        QObject::connect(b, &QPushButton::clicked, b, [completion, code] {
            if (*completion) (*completion)(code);
        });
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    return box;
}

std::string QtHost::read_value(const Node& node, QWidget* w) const {
    switch (node.kind) {
    case Kind::text: return static_cast<QLabel*>(w)->text().toStdString();
    case Kind::image: return w->property(kImageProperty).toString().toStdString();
    case Kind::text_field:
    case Kind::secure_field: {
        auto* edit = static_cast<QLineEdit*>(w);
        if (edit->echoMode() == QLineEdit::Password) return std::string(static_cast<std::size_t>(edit->text().toUtf8().size()), '*');
        return edit->text().toStdString();
    }
    case Kind::text_editor: return static_cast<QPlainTextEdit*>(w)->toPlainText().toStdString();
    case Kind::toggle: return static_cast<QCheckBox*>(w)->isChecked() ? "on" : "off";
    case Kind::picker: {
        if (auto* button = qobject_cast<QToolButton*>(w)) {
            for (QAction* a : button->menu()->actions()) {
                if (a->isChecked()) return a->text().toStdString();
            }
            return "";
        }
        if (auto* group = w->findChild<QButtonGroup*>("radios")) {
            return group->checkedButton() ? group->checkedButton()->text().toStdString() : "";
        }
        auto* combo = static_cast<QComboBox*>(w);
        return combo->currentIndex() < 0 ? "" : combo->currentText().toStdString();
    }
    case Kind::combo_box: return static_cast<QComboBox*>(w)->currentText().toStdString();
    case Kind::panes: {
        for (QAction* a : w->findChild<QToolBar*>("paneBar")->actions()) {
            if (a->isChecked()) return a->text().toStdString();
        }
        return "";
    }
    case Kind::progress: {
        auto* bar = static_cast<QProgressBar*>(w);
        return bar->maximum() == 0 ? "spinning" : fraction_text(bar->value() / 1000.0);
    }
    case Kind::list: {
        auto selected = static_cast<QListWidget*>(w)->selectedItems();
        return selected.isEmpty() ? "" : selected.front()->data(kKeyRole).toString().toStdString();
    }
    default: return "";
    }
}

std::vector<std::string> QtHost::dump() const {
    std::vector<std::string> lines;
    for (const auto& path : renderer_->order()) {
        const Node* n = renderer_->node_at(path);
        if (!dumped(n->kind)) continue;
        QWidget* w = widget_at(path);
        if (!w) {  // list rows are items of their list, not widgets
            lines.push_back(dump_line(n->kind, shown_label(*n), shown_value(*n, ""), enabled_at(*renderer_, path)));
            continue;
        }
        std::string label;
        switch (n->kind) {
        case Kind::text: label = static_cast<QLabel*>(w)->text().toStdString(); break;
        case Kind::image: label = w->accessibleName().toStdString(); break;
        case Kind::button:
            label = n->button_style == ButtonStyle::image ? w->accessibleName().toStdString()
                                                          : static_cast<QAbstractButton*>(w)->text().toStdString();
            break;
        case Kind::menu_button: label = static_cast<QToolButton*>(w)->text().toStdString(); break;
        case Kind::text_field:
        case Kind::secure_field: label = static_cast<QLineEdit*>(w)->placeholderText().toStdString(); break;
        case Kind::combo_box: label = static_cast<QComboBox*>(w)->lineEdit()->placeholderText().toStdString(); break;
        case Kind::toggle: label = static_cast<QCheckBox*>(w)->text().toStdString(); break;
        case Kind::picker: label = w->property(kLabelProperty).toString().toStdString(); break;
        case Kind::group_box: label = static_cast<QGroupBox*>(w)->title().toStdString(); break;
        default: break;
        }
        lines.push_back(dump_line(n->kind, label, read_value(*n, w), w->isEnabled()));
    }
    for (const auto& [path, box] : alerts_) {
        if (box && box->isVisible()) lines.push_back("alert \"" + box->text().toStdString() + "\"");
    }
    return lines;
}

bool QtHost::snapshot(const std::string& folder, std::string* error) const {
    int n = 0;
    std::vector<QWidget*> windows{window_};
    for (const auto& [path, dialog] : sheets_) {
        if (dialog && dialog->isVisible()) windows.push_back(dialog);
    }
    std::string text;
    for (const auto& line : dump()) text += line + "\n";
    for (QWidget* w : windows) {
        if (!w->isVisible()) continue;
        std::string base = folder + "/" + std::to_string(n++);
        QFile png(q(base + ".png"));
        QFile dump_file(q(base + ".txt"));
        // Private before anything is written into them.
        if (!png.open(QIODevice::WriteOnly | QIODevice::Truncate) || !png.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
            !w->grab().save(&png, "PNG")) {
            if (error) *error = "cannot write " + base + ".png";
            return false;
        }
        if (!dump_file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            !dump_file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
            dump_file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
            if (error) *error = "cannot write " + base + ".txt";
            return false;
        }
    }
    return true;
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
        host->snapshot(folder);
    });
    struct sigaction sa {};
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &sa, nullptr);
}

} // namespace orbisk::ui
