// The Qt Widgets host (see qt_host.h): its window (title, hiding, saved
// frame, toolbar, menus, Return), the commit of a render (gone positions
// first, then the widgets of qt_widgets.cpp placed in their layouts),
// sheets and alerts, dumps and snapshots.
#include "platform/ui/qt/qt_host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAccessible>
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
#include <QBoxLayout>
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

// ---- the window ----

// The main window: refuses to close when it hides instead, and saves its
// frame when it closes or hides.
class QtHost::HostWindow final : public QMainWindow {
public:
    bool hide_on_close = false;
    bool configured = false;  // a frame was placed: configuring again keeps it
    // Key under which the frame is stored. While it is empty, save_frame does nothing.
    std::string autosave;
    std::function<void()> on_return;  // Return that no widget took
    std::function<void()> on_close;   // the user closed (or hid) the window

    // Stores geometry(), the area without the window manager's borders, because place_frame hands
    // the numbers back to setGeometry. Storing the outer frame would shift the window by its title
    // bar on each restart.
    void save_frame() {
        if (autosave.empty()) return;
        QRect g = geometry();
        defaults::Defaults::standard().set(frame_key(autosave), frame_text(Rect{g.x(), g.y(), g.width(), g.height()}));
    }

protected:
    // Both outcomes save the frame first. When hiding, the event is ignored so that Qt does not go
    // on with the close, and hide() then saves once more through hideEvent. on_close runs either
    // way, so it cannot tell a hide from a real close.
    void closeEvent(QCloseEvent* event) override {
        save_frame();
        if (hide_on_close) {
            event->ignore();
            hide();
        } else {
            event->accept();
        }
        if (on_close) {
            // After the close has been handled: the callback may end the loop.
            auto closed = on_close;
            // The timer holds its own copy of the callback, so a configure() that replaces
            // on_close in the meantime does not affect this call. With the window as context, the
            // call is dropped if the window is destroyed first.
            QTimer::singleShot(0, this, [closed] { closed(); });
        }
    }
    // A field passes Return on after its own handling, as dialogs rely on.
    void keyPressEvent(QKeyEvent* event) override {
        // Qt::Key_Enter is the keypad's key. The event counts as handled once on_return is set,
        // even when press_return finds no button to press.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && on_return) {
            on_return();
            event->accept();
            return;
        }
        QMainWindow::keyPressEvent(event);
    }
    // Catches hiding that does not go through closeEvent, such as a plain hide() call, so the last
    // frame is stored there too.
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
    // focusWidget() may be null, and so may widget_at() for a position without a widget. The test
    // of focus in the loop keeps those two nulls from matching each other.
    QWidget* focus = QApplication::focusWidget();
    for (const auto& path : renderer_->order()) {
        if (focus && widget_at(path) == focus && renderer_->node_at(path)->on_commit) return;
    }
    // The first enabled default button in the renderer's order wins. Buttons inside sheets are
    // left out by their path, since a dialog handles its own Return. The method returns straight
    // after click(), whose action may change the tree that is being walked.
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

// The comparison with the current title matters beyond saving work: without it, setting the same
// title again would make a screen reader announce it again.
void QtHost::set_title(const std::string& title, const std::string& subtitle) {
    const QString shown = q(display_title(title, subtitle));
    if (window_->windowTitle() == shown) return;
    window_->setWindowTitle(shown);
    // Qt tells assistive tools nothing of a new window title: the window's
    // name change is told here, so a screen reader hears the new state
    // ("Connected") that the title shows.
    QAccessibleEvent changed(window_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

// May be called again at any time: title, callbacks, toolbar and menus are replaced, while the
// frame is placed once. show_search_texts() has to follow make_toolbar(), because the search
// fields it fills are new and still empty.
void QtHost::configure(const WindowSpec& spec) {
    set_title(spec.title, spec.subtitle);
    window_->hide_on_close = spec.hide_on_close;
    window_->autosave = spec.autosave;
    window_->on_close = spec.on_close;
    place_frame(spec);
    make_toolbar(spec);
    show_search_texts();
    make_menus(spec);
}

// The first configuration places the window: its saved frame brought onto a
// screen, else the window description's own frame centred. Later ones
// leave it where it is.
void QtHost::place_frame(const WindowSpec& spec) {
    if (window_->configured) return;
    // Set whether or not a saved frame turns up, so a later configuration cannot move a window the
    // user has already placed.
    window_->configured = true;
    std::vector<Rect> screens;
    for (QScreen* screen : QGuiApplication::screens()) {
        // The available geometry leaves out panels and docks, so neither the clamping nor the
        // centring below counts on space they cover.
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
        // The screen's own origin is added because screens share one coordinate space. An 800 by
        // 600 frame on a 1920 by 1080 screen at 0,0 goes to 560,240; on the same screen at x 1920
        // it goes to 2480,240. Without any screen the description's frame is used unchanged.
        frame.x = screens.front().x + (screens.front().width - frame.width) / 2;
        frame.y = screens.front().y + (screens.front().height - frame.height) / 2;
    }
    window_->setGeometry(frame.x, frame.y, frame.width, frame.height);
}

// Rebuilds the toolbar from nothing. The old one is found by the object name given to the new one
// below, so that name must stay the same in both places, or bars would pile up with every
// configuration.
void QtHost::make_toolbar(const WindowSpec& spec) {
    for (QToolBar* old : window_->findChildren<QToolBar*>("windowToolbar")) delete old;
    // The recorded fields belonged to the toolbar just deleted; the loop below records the new
    // ones.
    search_fields_.clear();
    if (spec.toolbar && spec.toolbar->make_item) {
        auto* bar = new QToolBar(window_);
        bar->setObjectName("windowToolbar");
        bar->setMovable(spec.toolbar->customisable);
        bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);  // the items' icons with their labels
        window_->addToolBar(bar);
        for (const auto& id : spec.toolbar->default_items) {
            auto made = spec.toolbar->make_item(id);
            // An id for which make_item returns nothing is skipped before will_add hears of it.
            if (!made) continue;
            if (spec.toolbar->will_add) spec.toolbar->will_add(id);
            ToolbarItem item = std::move(*made);
            switch (item.kind) {
            case ToolbarItem::Kind::button: {
                QIcon icon = item.image.empty() ? QIcon() : icon_for(item.image);
                // An item with a menu never runs its own action: the click opens the menu, and
                // item.action is not connected.
                if (item.menu) {
                    // Clicking anywhere on the button opens its menu.
                    auto* button = new QToolButton(bar);
                    button->setObjectName(q(item.id));
                    button->setText(q(item.label));
                    button->setIcon(icon);
                    button->setToolButtonStyle(icon.isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
                    button->setPopupMode(QToolButton::InstantPopup);
                    button->setAccessibleName(q(item.label));
                    auto* menu = new QMenu(button);
                    // Copied because the item goes away at the end of this turn of the loop, while
                    // the menu asks for its entries much later. Until the first open the menu is
                    // empty.
                    auto make = item.menu;
                    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, make] {
                        menu->clear();  // rebuilt on each open
                        fill_menu(menu, make());
                    });
                    button->setMenu(menu);
                    bar->addWidget(button);
                    break;
                }
                QAction* a = bar->addAction(icon, q(item.label));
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
                // A flexible gap takes up the spare width and so pushes the items after it towards
                // the far end; a plain one is 16 pixels wide.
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
                field->setAccessibleName(q(item.label));
                field->setClearButtonEnabled(true);
                name_clear_button(field);
                // Shared by the two handlers below, it marks a search in progress. The first edit
                // by the user reports the start, and the end of editing (Return or loss of focus)
                // reports the end. Passing through the field without typing therefore reports
                // neither.
                auto searching = std::make_shared<bool>(false);
                // Every change of the text is the user's but the render's own
                // (show_search_texts): an assistive tool's text interface
                // sets it without a key press.
                QObject::connect(field, &QLineEdit::textChanged, field, [this, item, searching](const QString& text) {
                    // Two ways to recognise a text the user did not enter: updating_ covers a
                    // commit, and the comparison with the binding covers configure(), which fills
                    // the fields while updating_ is false. Without them, showing the bound text
                    // would start a search.
                    if (updating_ || (item.text && item.text.get() == text.toStdString())) return;
                    if (!*searching) {
                        *searching = true;
                        if (item.on_search_start) item.on_search_start();
                    }
                    // The binding is set before the callback runs, so a callback that reads the
                    // binding finds the new text.
                    if (item.text) item.text.set(text.toStdString());
                    if (item.on_search_text) item.on_search_text(text.toStdString());
                });
                QObject::connect(field, &QLineEdit::editingFinished, field, [item, searching] {
                    if (!*searching) return;
                    *searching = false;
                    if (item.on_search_end) item.on_search_end();
                });
                bar->addWidget(field);
                // A field without a binding is not recorded, so renders leave its text to the
                // user.
                if (item.text) search_fields_.push_back({field, item.text});
                break;
            }
            }
        }
    }

}

void QtHost::make_menus(const WindowSpec& spec) {
    window_->menuBar()->clear();
    for (const auto& menu : spec.menus) {
        QMenu* m = window_->menuBar()->addMenu(q(menu.title));
        auto make = menu.make_items;
        if (make) fill_menu(m, make());  // now, so key equivalents work before the first open
        // The entries are made anew on each open to show the state of that moment. Between opens
        // the menu keeps the entries, and with them the key equivalents, of its last filling.
        QObject::connect(m, &QMenu::aboutToShow, m, [m, make] {
            m->clear();  // rebuilt on each open
            if (make) fill_menu(m, make());
        });
    }
}

// ---- the host ----

QtHost::QtHost(dispatch::Queue& main, std::function<Node()> root, const std::string& title) {
    install_accessible_choices();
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
    live_hosts().push_back(this);
}

// The list is made on first use. Hosts add themselves at the end of their constructor and leave at
// the start of their destructor, so a walk over it meets fully built hosts.
std::vector<const QtHost*>& live_hosts() {
    static std::vector<const QtHost*> hosts;
    return hosts;
}

// The renderer goes before the widgets, because its callback commits into this object. The alerts
// and sheets are held by QPointer: one that Qt has already destroyed reads as null, and deleting
// null does nothing. The window goes last and takes its child widgets with it.
QtHost::~QtHost() {
    std::erase(live_hosts(), this);
    renderer_.reset();
    for (auto& [path, box] : alerts_) delete box.data();
    for (auto& [path, dialog] : sheets_) delete dialog.data();
    delete window_;
}

// Null means either that no widget was made for the path or that Qt has since destroyed it, so
// callers have to check the result.
QWidget* QtHost::widget_at(const std::string& path) const {
    auto it = widgets_.find(path);
    return it == widgets_.end() ? nullptr : it->second.widget.data();
}

// Brings the widgets in line with a finished render. updating_ stays set for the whole of it, so
// that signals caused by setting texts and values are not taken for the user's input and written
// back to the bindings.
void QtHost::commit(const Node& root, const std::vector<std::string>& gone) {
    updating_ = true;
    // Gone positions leave first, before any widget is updated.
    for (const auto& path : gone) {
        coordinators_.erase(path);
        auto it = widgets_.find(path);
        if (it != widgets_.end()) {
            if (it->second.widget) {
                // Hidden at once but deleted later: the render may have been started by a signal
                // of this very widget, such as a button's click, and deleting it here would pull
                // it away under its own handler.
                it->second.widget->hide();
                it->second.widget->deleteLater();
            }
            widgets_.erase(it);
        }
        auto sheet = sheets_.find(path);
        if (sheet != sheets_.end()) {
            if (sheet->second) {
                // Disconnected before it is hidden, so that nothing the dialog still signals
                // reaches the finished handler of present(), which would treat it as a close by
                // the user.
                sheet->second->disconnect();
                sheet->second->hide();
                sheet->second->deleteLater();
            }
            sheets_.erase(sheet);
        }
    }
    place(root, central_);
    show_search_texts();
    updating_ = false;
}

// Bound search fields show what their bindings read; the same text changes
// nothing, so typing keeps its caret.
void QtHost::show_search_texts() {
    for (auto& [field, text] : search_fields_) {
        if (!field) continue;
        QString wanted = q(text.get());
        if (field->text() != wanted) field->setText(wanted);
    }
}

// Shared by the main window and the sheets. realize() runs first because fill() looks the widgets
// up by path. A transparent top node has no place of its own in the layout, so its children stand
// in for it. `holder` must already have a layout.
void QtHost::place(const Node& top, QWidget* holder) {
    realize(top, holder);
    std::vector<const Node*> tops;
    if (transparent(top.kind)) collect_children(top, tops);
    else tops.push_back(&top);
    fill(holder, tops);
}

// Flattens transparent nodes at any depth while keeping the order: children A, (B, C), D with a
// transparent pair in the middle give A, B, C, D. The pointers lead into `node` and are good only
// as long as that tree is.
void QtHost::collect_children(const Node& node, std::vector<const Node*>& out) const {
    for (const auto& child : node.children) {
        if (transparent(child.kind)) collect_children(child, out);
        else out.push_back(&child);
    }
}

// The split is restored after fill(), since its limits and widths are applied by index to panes
// that must already be in the splitter.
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
    // Limits are pairs of minimum and maximum width. The loop stops at the shorter of the two
    // lists, so a pane without limits keeps its own.
    for (int i = 0; i < splitter->count() && static_cast<std::size_t>(i) < node.limits.size(); ++i) {
        splitter->widget(i)->setMinimumWidth(node.limits[static_cast<std::size_t>(i)].first);
        splitter->widget(i)->setMaximumWidth(node.limits[static_cast<std::size_t>(i)].second);
    }
    // The limits above are applied on every pass, the saved widths once per splitter; otherwise
    // each render would undo the user's dragging. The mark sits on the widget, so a splitter made
    // anew restores again.
    if (splitter->property("restored").toBool()) return;
    splitter->setProperty("restored", true);
    std::vector<int> saved;
    if (!node.autosave.empty()) {
        if (auto list = defaults::Defaults::standard().strings(split_key(node.autosave))) {
            // An entry that does not begin with a number reads as 0 and is left to clamp_widths.
            for (const auto& width : *list) saved.push_back(std::atoi(width.c_str()));
        }
    }
    QList<int> sizes;
    for (int width : clamp_widths(saved, node.limits)) sizes << width;
    // With no sizes to apply, the splitter divides the room itself.
    if (!sizes.isEmpty()) splitter->setSizes(sizes);
}

// Puts the widgets of `nodes` into `holder`'s layout in that order, touching
// the layout only when the order differs.
void QtHost::fill(QWidget* holder, const std::vector<const Node*>& nodes) {
    // Nodes without a widget are dropped, so positions in `wanted` can differ from those in
    // `nodes`.
    std::vector<QWidget*> wanted;
    for (const Node* n : nodes) {
        if (QWidget* cw = widget_at(n->path)) wanted.push_back(cw);
    }
    if (auto* splitter = qobject_cast<QSplitter*>(holder)) {
        // A splitter takes its panes directly, and insertWidget moves a pane it already holds.
        // Going from the left, places 0 to i are right after step i: from A, B to B, A the first
        // step moves B to the front and the second finds A in place. A pane still waiting for its
        // deletion ends up behind the wanted ones.
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (splitter->widget(static_cast<int>(i)) != wanted[i]) splitter->insertWidget(static_cast<int>(i), wanted[i]);
            splitter->setCollapsible(static_cast<int>(i), false);
            wanted[i]->show();
        }
        return;
    }
    QLayout* layout = holder->layout();
    // Spacers grow along their stack's axis alone.
    auto* box = qobject_cast<QBoxLayout*>(layout);
    for (QWidget* cw : wanted) {
        if (!box || !cw->property(kSpacerProperty).toBool()) continue;
        // In a row a spacer expands in width and asks for its minimum height; in a column it is
        // the other way round. This comes before the comparison of the order, so that a policy is
        // corrected even when no widget moves.
        const bool across = box->direction() == QBoxLayout::LeftToRight || box->direction() == QBoxLayout::RightToLeft;
        const QSizePolicy policy = across ? QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum)
                                          : QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
        if (cw->sizePolicy() != policy) cw->setSizePolicy(policy);
    }
    // The count is compared first, which also keeps itemAt() within range. A removed widget whose
    // deletion is still pending counts as well: three items against two wanted ones lead to a
    // rebuild that drops its item.
    bool same = static_cast<std::size_t>(layout->count()) == wanted.size();
    for (std::size_t i = 0; same && i < wanted.size(); ++i) same = layout->itemAt(static_cast<int>(i))->widget() == wanted[i];
    if (same) return;
    while (layout->count() > 0) delete layout->takeAt(0);
    // The loop above deleted the layout's items, not the widgets, so the same widgets go back in
    // with their text, focus and state.
    for (QWidget* cw : wanted) {
        if (cw->parentWidget() != holder) cw->setParent(holder);
        layout->addWidget(cw);
        // setParent() hides the widget it moves, so it has to be shown again.
        cw->show();
    }
}

// Shows the sheets and the bound alert of one node. Both are remembered by path, so a repeated
// render finds the open dialog instead of making a second one.
void QtHost::present(const Node& node) {
    for (const auto& sheet : node.presented) {
        QPointer<QDialog>& dialog = sheets_[sheet.path];
        if (!dialog) {
            dialog = new QDialog(window_);
            own_accessible_dialog(dialog);
            dialog->setWindowModality(Qt::WindowModal);
            new QVBoxLayout(dialog);
            auto shown = node.sheet_shown;
            // The binding is written only while it still reads true, so a sheet closed by changing
            // the state does not set it a second time.
            QObject::connect(dialog.data(), &QDialog::finished, dialog.data(), [shown] {
                if (shown && shown->get()) shown->set(false);  // closed by the user
            });
        }
        // A sheet is filled before it opens, so it is sized for its contents, and filled again on
        // each later pass. open() returns at once; nothing here waits for the user.
        place(sheet, dialog);
        if (!dialog->isVisible()) dialog->open();
    }
    if (node.alert_shown && node.alert) {
        QPointer<QMessageBox>& box = alerts_[node.path];
        bool shown = node.alert_shown->get();
        // The box is made when the binding is true and no box exists, and removed when the binding
        // is false and one does. While both hold, the box is left alone, so a changed title or
        // message does not reach an alert already made.
        if (shown && !box) {
            box = new QMessageBox(window_);
            own_accessible_dialog(box, QAccessible::AlertMessage);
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
                    // The binding is lowered before the action runs, so an action that raises the
                    // alert again is not undone by this handler.
                    binding->set(false);
                    if (action) action();
                });
            }
            // Covers the ways out that have no handler above: Escape, the window's close button,
            // and the Ok button added when the alert names none.
            QObject::connect(box.data(), &QMessageBox::finished, box.data(), [binding] {
                if (binding->get()) binding->set(false);
            });
            box->open();
        } else if (!shown && box) {
            // Disconnected first, so that taking the box away does not write to the binding.
            // Erasing the entry lets a later true make a fresh box.
            box->disconnect();
            box->hide();
            box->deleteLater();
            alerts_.erase(node.path);
        }
    }
}

// Stands apart from the bound alerts: the box is not entered in alerts_, so renders do not touch
// it and dump() does not list it. The call returns at once and the answer comes through the
// completion. The box deletes itself when it closes, so the returned pointer must not be used
// after that.
QMessageBox* QtHost::present_alert(AlertRequest request, QWidget* window) {
    auto* box = new QMessageBox(window);
    own_accessible_dialog(box, QAccessible::AlertMessage);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(request.warning ? QMessageBox::Warning : QMessageBox::Information);
    box->setText(q(request.message));
    box->setInformativeText(q(request.informative));
    // Without a window to attach to, the alert is shown application-modal
    // rather than dropped.
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    if (request.buttons.empty()) request.buttons.push_back("OK");
    // The handlers of the buttons share one completion, which was moved out of the request.
    auto completion = std::make_shared<std::function<void(int)>>(std::move(request.completion));
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
        QPushButton* b = box->addButton(q(request.buttons[i]), QMessageBox::AcceptRole);
        // The answer is the button's place, not its title: the first gives kFirstButton, the
        // second kFirstButton + 1.
        int code = kFirstButton + static_cast<int>(i);
        QObject::connect(b, &QPushButton::clicked, b, [completion, code] {
            if (*completion) (*completion)(code);
        });
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    return box;
}

// Reads labels and values back from the widgets rather than from the nodes, so the dump shows what
// is really on screen. The casts below rely on the widget type that belongs to each kind.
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
            // A button that shows just an image has no text, so its accessible name serves as the
            // label, as it does for images.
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
    // Bound alerts follow the tree, sorted by path because alerts_ is a map.
    for (const auto& [path, box] : alerts_) {
        if (box && box->isVisible()) lines.push_back("alert \"" + box->text().toStdString() + "\"");
    }
    return lines;
}

// With *next at 3, a visible main window and one open sheet become files 3 and 4, and *next ends
// at 5. A hidden window uses up no number, but one whose writing fails does.
bool QtHost::snapshot(const std::string& folder, std::string* error, int* next) const {
    int first = 0;
    int& n = next ? *next : first;
    std::vector<QWidget*> windows{window_};
    for (const auto& [path, dialog] : sheets_) {
        if (dialog && dialog->isVisible()) windows.push_back(dialog);
    }
    std::string text;
    // Taken once and written beside every picture: each text file holds the dump of the whole
    // host, not just of its own window.
    for (const auto& line : dump()) text += line + "\n";
    for (QWidget* w : windows) {
        if (!w->isVisible()) continue;
        if (!write_window_snapshot(w, folder + "/" + std::to_string(n++), text, error)) return false;
    }
    return true;
}

// The picture is written first, so a failure on the text file leaves the finished PNG behind.
// `error` may be null.
bool write_window_snapshot(QWidget* w, const std::string& base, const std::string& text, std::string* error) {
    QFile png(q(base + ".png"));
    QFile dump_file(q(base + ".txt"));
    // Private before anything is written into them.
    if (!png.open(QIODevice::WriteOnly | QIODevice::Truncate) || !png.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        !w->grab().save(&png, "PNG")) {
        if (error) *error = "cannot write " + base + ".png";
        return false;
    }
    // The length is counted in bytes of UTF-8, and a write that stores fewer than these counts as
    // a failure.
    const std::string written = "window \"" + w->windowTitle().toStdString() + "\"\n" + text;
    if (!dump_file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        !dump_file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        dump_file.write(written.data(), static_cast<qint64>(written.size())) != static_cast<qint64>(written.size())) {
        if (error) *error = "cannot write " + base + ".txt";
        return false;
    }
    return true;
}

} // namespace orbisk::ui
