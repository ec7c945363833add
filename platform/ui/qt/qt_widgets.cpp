// The Qt host's widgets: one per construct, made once per position
// (realize), brought up to date on each render (update) and read back for
// dumps (read_value). Remote text is always plain text.
#include "platform/ui/qt/qt_host.h"

#include <algorithm>
#include <array>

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
#include "platform/ui/qt/qt_list.h"

namespace orbisk::ui {

using namespace qt_detail;

// Makes the widget for a node if its path has none yet, brings it up to date, then does the same
// for the children. A transparent node gets no widget: its children go straight into `parent` and
// the result is null, so a caller must expect null.
QWidget* QtHost::realize(const Node& node, QWidget* parent) {
    present(node);
    if (transparent(node.kind)) {
        for (const auto& child : node.children) realize(child, parent);
        return nullptr;
    }
    // Copied because the handlers below capture it and outlive `node`. They hold the path, not the
    // node, and look the node up when they fire, so they act on the current render's actions and
    // bindings; a lookup that finds nothing is ignored.
    const std::string path = node.path;
    // A widget found here is used as it is, and update casts it by the node's kind and picker
    // style. A path whose kind or picker style changes must therefore have lost its old entry
    // before it gets here.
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
            // Both classes are QAbstractButton, which is enough for the click below; update tells
            // them apart again with qobject_cast for what only a push button has.
            if (node.button_style == ButtonStyle::image) {
                auto* tool = new QToolButton(parent);
                if (node.menu) {
                    // A click runs the action and the arrow opens a menu made
                    // afresh; a button without an action opens the menu on click.
                    tool->setPopupMode(node.action ? QToolButton::MenuButtonPopup : QToolButton::InstantPopup);
                    auto* menu = new QMenu(tool);
                    // Filled just before it opens, so the entries are those of the node as it is
                    // then. Clearing first keeps the entries of the last opening from staying in
                    // front of the new ones.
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
                    // Called through a copy: the action may change state and bring a render that
                    // replaces the node, and with it the function that is still running.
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
                // The menu opens at the button's lower left corner: for a button 24 high, 24 below
                // its top. exec runs an event loop of its own until the menu closes, so `n` may be
                // stale afterwards and is not used again.
                menu.exec(b->mapToGlobal(QPoint(0, b->height())));
            });
            w = b;
            break;
        }
        case Kind::text_field:
        case Kind::secure_field: {
            auto* edit = new QLineEdit(parent);
            // read_value goes by this echo mode, not by the node's kind, when it decides to mask
            // the text.
            if (node.kind == Kind::secure_field) edit->setEchoMode(QLineEdit::Password);
            // textChanged, not textEdited: an assistive tool's text interface
            // (and any other setText) changes the field without a key press.
            // The render's own setText runs while updating_ and is not the
            // user's.
            QObject::connect(edit, &QLineEdit::textChanged, edit, [this, path](const QString& text) {
                follow_text(path, text);
            });
            // Return only commits. The text itself has already reached the binding through
            // textChanged, so on_commit finds it there. The function is copied before the call for
            // the same reason as a button's action.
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
                // The whole text is written to the binding on each change. The check of updating_
                // keeps update's own setPlainText from being written back as if the user had typed
                // it.
                if (n && !updating_) n->text_binding.set(edit->toPlainText().toStdString());
            });
            w = edit;
            break;
        }
        case Kind::toggle: {
            auto* box = new QCheckBox(parent);
            // toggled, not clicked: an assistive tool's toggle action and the
            // keyboard change the box without a click.
            QObject::connect(box, &QCheckBox::toggled, box, [this, path](bool on) {
                const Node* n = renderer_->node_at(path);
                // Besides the render's own setChecked, a value the binding already holds is left
                // out, so the binding is set only when the box and the state differ.
                if (n && !updating_ && n->bool_binding.get() != on) n->bool_binding.set(on);
            });
            w = box;
            break;
        }
        case Kind::picker: {
            if (node.picker_style == PickerStyle::pulldown) {
                auto* button = new QToolButton(parent);
                button->setPopupMode(QToolButton::InstantPopup);
                // The menu starts empty; update adds an action per item and keeps them while the
                // titles stay the same.
                button->setMenu(new QMenu(button));
                w = button;
            } else if (node.picker_style == PickerStyle::radio) {
                auto* box = new QWidget(parent);
                auto* layout = new QVBoxLayout(box);
                layout->setContentsMargins(0, 0, 0, 0);
                // The caption must stay the first item of the layout: update reaches it as
                // itemAt(0) and adds the radios after it.
                layout->addWidget(new QLabel(box));
                auto* group = new QButtonGroup(box);
                // update and read_value find the group by this name, and read_value also takes its
                // presence as the sign of a radio picker.
                group->setObjectName("radios");
                // idToggled, not idClicked: an assistive tool's toggle action
                // and the keyboard tick a radio without a click. The render's
                // own ticks run while updating_; a choice already made is not
                // set again.
                QObject::connect(group, &QButtonGroup::idToggled, box, [this, path](int id, bool on) {
                    const Node* n = renderer_->node_at(path);
                    // Moving the choice raises two signals, one for the radio switched off and one
                    // for the radio switched on; only the second sets the selection.
                    if (!n || !on || updating_) return;
                    // The id is the item's index, given when update adds the radio. It is checked
                    // against the current items, which may be fewer than when the radio was made,
                    // and an item without a tag sets nothing.
                    if (id >= 0 && static_cast<std::size_t>(id) < n->items.size() && n->items[id].tag &&
                        n->selection.get() != *n->items[id].tag) {
                        n->selection.set(*n->items[id].tag);
                    }
                });
                w = box;
            } else {
                auto* combo = new QComboBox(parent);
                combo->setProperty(kNamedChoiceProperty, true);  // before assistive tools first ask
                // activated comes from the user's choice and not from setCurrentIndex, so update
                // may set the index without this handler running; that is why it has no check of
                // updating_. It also comes when the same item is chosen again.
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
            // Must come before the calls below: a combo box has a line edit and a completer only
            // once it is editable, and both pointers are null until then.
            combo->setEditable(true);
            // Return would otherwise add the typed text to the items, which are to hold the node's
            // completions only.
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->completer()->setCompletionMode(QCompleter::InlineCompletion);
            combo->completer()->setCaseSensitivity(Qt::CaseInsensitive);
            QObject::connect(combo->lineEdit(), &QLineEdit::textChanged, combo, [this, path](const QString& text) {
                follow_text(path, text);
            });
            // Choosing an entry from the list sets the binding even when the edit already showed
            // the same text, a case in which textChanged stays silent.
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
            auto* list = new RowList(parent);
            QObject::connect(&list->rows(), &QAbstractItemModel::rowsMoved, list,
                             [this, path](const QModelIndex&, int start, int, const QModelIndex&, int row) {
                                 const Node* n = renderer_->node_at(path);
                                 if (n && n->on_move && !updating_) n->on_move(start, row);
                             });
            QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, list, [this, path, list] {
                const Node* n = renderer_->node_at(path);
                if (!n || updating_) return;
                const auto selected = list->selectionModel()->selectedIndexes();
                // The binding gets the key of the first selected row, or an empty string once
                // nothing is selected.
                n->selection.set(selected.isEmpty() ? "" : selected.front().data(kKeyRole).toString().toStdString());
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
                // A stacked layout shows one child at a time by default; StackAll keeps them all
                // visible on top of each other.
                stacked->setStackingMode(QStackedLayout::StackAll);
                layout = stacked;
            }
            layout->setContentsMargins(0, 0, 0, 0);
            break;
        }
        case Kind::hosted: {
            auto found = hosted_factories().find(node.type);
            // An unregistered type is logged and shown as a label in the control's place, so the
            // rest of the tree is still built.
            if (found == hosted_factories().end() || !found->second.make) {
                logger().log(oslog::Level::error, "no factory for hosted control %s", node.type);
                auto* label = new QLabel(QString("Unknown control %1").arg(q(node.type)), parent);
                label->setTextFormat(Qt::PlainText);
                w = label;
                break;
            }
            // The coordinator is kept by path and made before the control, because the factory
            // takes it; update passes the same one again on later renders. The reference writes it
            // into coordinators_. It stays null when the node offers no way to make one.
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
            // update and read_value look the bar up by this name among the widget's children.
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
                // The sizes are clamped to the node's limits before they are saved, so what is
                // stored under the autosave name fits them even if the drag went past. A split
                // without that name saves nothing.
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
            // Lets the inner widget grow with the viewport; without it the inner widget would keep
            // its own size however large the area is.
            area->setWidgetResizable(true);
            auto* inner = new QWidget;
            new QVBoxLayout(inner);
            // setWidget takes ownership, which is why `inner` is made without a parent, and it
            // needs the layout to be there already.
            area->setWidget(inner);
            w = area;
            break;
        }
        case Kind::spacer:
            // Grows along its stack only (fill() sets the axis), so a row
            // with a spacer does not take a column's spare height.
            w = new QWidget(parent);
            w->setProperty(kSpacerProperty, true);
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
        // Recorded before the children are made, so the next render finds this widget by its path
        // and does not make a second one.
        widgets_[path] = Entry{w, node.kind};
        if (node.on_hover) {
            w->setAttribute(Qt::WA_Hover);
            // Installed once, when the widget is made, and owned by it. The function to call is
            // looked up on each change, so a later render may replace it.
            w->installEventFilter(new HoverFilter(w, [this, path](bool inside) {
                const Node* n = renderer_->node_at(path);
                if (n && n->on_hover) n->on_hover(inside);
            }));
        }
        if (node.focus_after_ms) {
            // The delay is counted from the making of the widget, so later renders do not pull the
            // focus back. The widget may be deleted before the time is up; the QPointer is null
            // then and nothing happens.
            QPointer<QWidget> target = w;
            renderer_->after_if_present(path, *node.focus_after_ms, [target] {
                if (target) target->setFocus(Qt::OtherFocusReason);
            });
        }
    }
    // Runs for a new widget and for one found alike, so a new widget gets its first content from
    // the same code as each later change.
    update(node, w);
    if (is_container(node.kind)) {
        // Children go into the widget's content, which need not be the widget itself. arrange
        // comes last because it needs the children's widgets to exist.
        for (const auto& child : node.children) realize(child, content_of(w, node.kind));
        arrange(node, w);
    }
    return w;
}

void QtHost::follow_text(const std::string& path, const QString& text) {
    // Text set by update comes back here through textChanged and must not be taken for the user's.
    if (updating_) return;
    const Node* n = renderer_->node_at(path);
    if (!n) return;
    std::string value = text.toStdString();
    // Skips a value the binding already holds, so the binding is set only for a real difference.
    if (n->text_binding.get() != value) n->text_binding.set(std::move(value));
}

// Brings a widget in line with its node. Setting a text, a check mark or a selection raises the
// same signals as the user does, and the handlers made in realize tell the two apart by updating_
// alone, so it has to be set while this runs. Many setters are called only on a difference, to
// spare a redraw or keep the caret.
void QtHost::update(const Node& node, QWidget* w) {
    if (!node.test_id.empty()) w->setObjectName(q(node.test_id));
    // Screen readers (and the AT-SPI tests) find a control by the name a
    // person sees: its own description, else its label or placeholder.
    QString name = q(accessible_name(node));
    if (node.kind == Kind::text) {
        // A text is read by what it shows (a status line's "Copied.", a
        // refusal); its label ("Status") tells what it is, and names it
        // while it shows nothing. Setting the name announces a new text.
        const QString description = node.text.empty() ? QString() : name;
        if (!node.text.empty()) name = q(node.text);
        if (w->accessibleDescription() != description) w->setAccessibleDescription(description);
        if (w->accessibleName() != name) w->setAccessibleName(name);
    } else if (!name.isEmpty() && w->accessibleName() != name) {
        w->setAccessibleName(name);
    }
    w->setEnabled(!node.disabled);
    if (w->toolTip() != q(node.help)) w->setToolTip(q(node.help));
    switch (node.kind) {
    case Kind::text: {
        auto* label = static_cast<QLabel*>(w);
        if (label->text() != q(node.text)) label->setText(q(node.text));
        // Only a limit of exactly one line turns wrapping off; with any other value the text may
        // take several lines.
        const bool wrap = node.style.line_limit != 1;
        if (label->wordWrap() != wrap) label->setWordWrap(wrap);  // setting it draws the label again
        // A text framed to the trailing edge stands at that edge of its frame
        // (a form's labels); others keep QLabel's default.
        const bool trailing = node.style.frame && node.style.frame->alignment == Alignment::trailing;
        const Qt::Alignment align = (trailing ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
        if (label->alignment() != align) label->setAlignment(align);
        break;
    }
    case Kind::image: {
        auto* label = static_cast<QLabel*>(w);
        // What the picture depends on, joined into one string and kept on the label. While it is
        // unchanged, the icon lookup, the scaling and the rotation are all skipped. Anything new
        // that affects the picture has to be added here, or a change of it would not show.
        QString wanted = q(node.image + "|" + node.file_name + "|" + std::to_string(node.image_size) + "|" + std::to_string(node.rotation));
        if (label->property("orbiskImageState").toString() != wanted) {
            label->setProperty("orbiskImageState", wanted);
            label->setProperty(kImageProperty, q(node.image));
            QIcon icon;
            if (!node.file_name.empty()) {
                // The type is told by the name alone; the file is never opened.
                QMimeType type = QMimeDatabase().mimeTypeForFile(q(node.file_name), QMimeDatabase::MatchExtension);
                // The icon of the exact type is tried first, then the one of its general class,
                // such as any image or any text. A theme may have neither, and the pixmap below is
                // null then.
                icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
            } else {
                // Only a resource key reaches here; the icon table resolves it, never a path.
                icon = icon_for(node.image);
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
            // A button just made has no such property, and reading it gives an empty string.
            // Without isValid a node with an empty image name would look already done and never
            // get its icon.
            if (!b->property(kImageProperty).isValid() || b->property(kImageProperty).toString() != q(node.image)) {  // a new icon draws the button again
                b->setIcon(icon_for(node.image));
                b->setProperty(kImageProperty, q(node.image));
            }
        } else {
            b->setText(q(node.text));
        }
        // Only push buttons have a default and a flat state; for a tool button the cast gives
        // null.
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
        if (edit->hasFrame() == node.borderless) edit->setFrame(!node.borderless);  // setting it draws the field again
        QString text = q(node.text_binding.get());
        if (edit->text() != text) edit->setText(text);  // the same text changes nothing: the caret stays
        break;
    }
    case Kind::text_editor: {
        auto* edit = static_cast<QPlainTextEdit*>(w);
        QString text = q(node.text_binding.get());
        // setPlainText moves the caret to the start and drops the undo history, so it must not run
        // when the text is what the user has just typed.
        if (edit->toPlainText() != text) edit->setPlainText(text);
        break;
    }
    case Kind::toggle: {
        auto* box = static_cast<QCheckBox*>(w);
        box->setText(q(node.text));
        // Raises toggled only if the state changes, and the handler ignores it while updating_.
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
            // Set again on each update, because a click flips a checkable action by itself
            // whatever the selection becomes. Actions stand in the order of the items, so the
            // index serves both, and an item without a tag is never marked.
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                menu->actions()[static_cast<int>(i)]->setChecked(node.items[i].tag && *node.items[i].tag == tag);
            }
        } else if (node.picker_style == PickerStyle::radio) {
            auto* group = w->findChild<QButtonGroup*>("radios");
            static_cast<QLabel*>(w->layout()->itemAt(0)->widget())->setText(q(node.text));
            auto buttons = group->buttons();
            // The radios are kept while number and titles match, so a render that changes only the
            // choice does not remake them or take the keyboard focus from one.
            bool same = static_cast<std::size_t>(buttons.size()) == node.items.size();
            for (std::size_t i = 0; same && i < node.items.size(); ++i) same = buttons[static_cast<int>(i)]->text() == q(node.items[i].title);
            if (!same) {
                for (auto* b : buttons) {
                    // Taken out of the group first, so that the new radios can have the same ids
                    // from 0 on.
                    group->removeButton(b);
                    delete b;
                }
                for (std::size_t i = 0; i < node.items.size(); ++i) {
                    auto* radio = new QRadioButton(q(node.items[i].title), w);  // a title may hold several lines
                    if (!node.items[i].image.empty()) radio->setIcon(icon_for(node.items[i].image));
                    // The item's index as id is what the toggle handler and the loop below rely on
                    // to find the item for a radio and back.
                    group->addButton(radio, static_cast<int>(i));
                    w->layout()->addWidget(radio);
                }
            }
            // An exclusive group refuses to uncheck its checked radio. With it switched off each
            // radio can simply be set, so a selection that matches no item leaves all of them
            // unchecked.
            group->setExclusive(false);
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                auto* radio = group->button(static_cast<int>(i));
                radio->setChecked(node.items[i].tag && *node.items[i].tag == tag);
                // An item without value cannot be chosen; a row may gain or lose its
                // value between renders.
                radio->setEnabled(node.items[i].tag.has_value());
            }
            // Back on for the user's clicks; switching it on checks nothing, so an empty choice
            // stays empty.
            group->setExclusive(true);
        } else {
            auto* combo = static_cast<QComboBox*>(w);
            // The items are refilled only when number or titles differ, since clearing them also
            // loses the current choice.
            bool same = static_cast<std::size_t>(combo->count()) == node.items.size();
            for (std::size_t i = 0; same && i < node.items.size(); ++i) same = combo->itemText(static_cast<int>(i)) == q(node.items[i].title);
            if (!same) {
                combo->clear();
                for (const auto& item : node.items) combo->addItem(q(item.title));
            }
            // Only a standard item model lets single items be disabled, and that is the one a
            // combo box has by default. Items without a tag stay visible but cannot be picked.
            if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) {
                for (std::size_t i = 0; i < node.items.size(); ++i) {
                    auto* item = model->item(static_cast<int>(i));
                    if (item->isEnabled() != node.items[i].tag.has_value()) item->setEnabled(node.items[i].tag.has_value());
                }
            }
            // After a refill the combo box has chosen its first item by itself, so the index is
            // worked out anew each time. With the tags "a", none and "b", a selection of "b" gives
            // 2 and "z" gives -1. If two items share a tag, the last one wins.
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
        // The items are compared as a whole, order included, and refilled only on a difference.
        for (int i = 0; i < combo->count(); ++i) current << combo->itemText(i);
        if (current != items) {
            combo->clear();
            combo->addItems(items);
        }
        combo->lineEdit()->setPlaceholderText(q(node.text));
        // Comes after the refill, which can empty the edit or put the first completion into it;
        // the bound text then replaces that. With the text already equal nothing is set and the
        // caret stays.
        QString text = q(node.text_binding.get());
        if (combo->currentText() != text) combo->setEditText(text);
        break;
    }
    case Kind::progress: {
        auto* bar = static_cast<QProgressBar*>(w);
        if (node.progress) {
            bar->setRange(0, 1000);
            // The fraction is kept in thousandths, rounded to the nearest: 0.3337 becomes 334,
            // which read_value turns back into 0.334. QProgressBar ignores a value outside its
            // range, so a fraction above 1 leaves the bar where it was.
            bar->setValue(static_cast<int>(*node.progress * 1000 + 0.5));
        } else {
            // A range of 0 to 0 is how Qt shows a bar without a known end, and read_value
            // recognises it by the maximum of 0.
            bar->setRange(0, 0);  // spinning
        }
        break;
    }
    case Kind::list: {
        auto* list = static_cast<RowList*>(w);
        RowModel& model = list->rows();
        std::vector<ListRow>& rows = list->scratch;
        // Clearing keeps the room for the next render. The entries point into this render's nodes,
        // so they are good only until this update ends.
        rows.clear();
        // Flattens the children into one run of rows: a section gives a header row and then its
        // own rows, a group gives its rows without a header, and anything else is one row.
        for (const auto& child : node.children) {
            if (child.kind == Kind::section) {
                rows.push_back({&child, true});
                collect_rows(child, rows);
            } else if (child.kind == Kind::group) {
                collect_rows(child, rows);
            } else {
                rows.push_back({&child});
            }
        }
        // Rows that still match stay; from the first difference on, the
        // rest is replaced (a page appended adds its rows only). Kept rows
        // match by their serials, without reading their texts.
        const std::size_t before = model.size();
        // The number of rows at the start that are the same as before. It never exceeds `before`,
        // so the subtraction below cannot wrap around.
        std::size_t keep = 0;
        for (const ListRow& r : rows) {
            if (r.block) {
                const auto& serials = r.block->serials;
                // With 50 rows shown and a block of 100 that starts with the same 50, `n` and
                // `same` are both 50: keep becomes 50 and the loop ends, as 50 rows of the block
                // are still to come. A block that matches to its end lets the next entry go on
                // from there.
                const std::size_t n = std::min(serials.size(), before - keep);
                std::size_t same = 0;
                while (same < n && model.row(keep + same).serial == serials[same]) ++same;
                keep += same;
                if (same < serials.size()) break;
                continue;
            }
            if (keep >= before) break;
            const RowModel::Row& shown = model.row(keep);
            std::string text;
            row_text(*r.node, text);
            // A row outside a block matches only a shown row that has no serial either, with the
            // same text and key. A header is compared with an empty key, as `add` stores it.
            if (shown.serial != 0 || shown.text != q(r.header ? r.node->text : text) ||
                shown.key != q(r.header ? std::string() : r.node->key))
                break;
            ++keep;
        }
        std::vector<RowModel::Row>& fresh = list->fresh;
        fresh.clear();
        // Makes one row at the end of `fresh`. A row height of 0 or less in the node means that
        // each row is measured from its text; otherwise all get that height and a width of 0, and
        // no text is measured. The size is taken before the text is moved away.
        auto add = [&node, list, &fresh](const Node& row, std::uint64_t serial, bool header) {
            QString text;
            if (header) {
                text = q(row.text);
            } else {
                std::string t;
                row_text(row, t);
                text = q(t);
            }
            const bool measured = node.row_height <= 0;
            const QSize size = measured ? list->measure(text) : QSize(0, static_cast<int>(node.row_height));
            fresh.push_back({std::move(text), header ? QString() : q(row.key), size, serial, measured});
        };
        // After the unchanged start, a kept row already shown (its serial)
        // is moved to its new place as it is; only the others are made, so
        // rows merged among those shown cost themselves alone.
        // Rows still in the order shown are met walking both in step; the
        // others are looked up by serial (serials are unique: a row is shown
        // once).
        std::vector<std::pair<std::uint64_t, std::size_t>> by_serial;
        // Holds the shown rows after the unchanged start that have a serial, each with its place.
        // Rows with serial 0 cannot be told apart and are left out.
        for (std::size_t i = keep; i < before; ++i)
            if (model.row(i).serial != 0) by_serial.emplace_back(model.row(i).serial, i);
        std::sort(by_serial.begin(), by_serial.end());
        // One mark for each shown row from `keep` on, so places are shifted by `keep`. It ensures
        // that a shown row is moved to one new place at most.
        std::vector<unsigned char> taken(before > keep ? before - keep : 0, 0);
        std::size_t next_shown = keep;
        // Gives the place where a row with this serial is shown now and marks it as used, or
        // kFresh if there is none. With 11, 12, 13 shown from place 0 and 12, 11, 13 wanted, 12 is
        // looked up and gives 1, 11 is the next in step and gives 0, and 13 gives 2 once the used
        // places are passed over.
        auto shown_place = [&](std::uint64_t serial) -> std::size_t {
            while (next_shown < before && taken[next_shown - keep]) ++next_shown;
            std::size_t at = RowModel::kFresh;
            if (next_shown < before && model.row(next_shown).serial == serial) {
                at = next_shown;
            } else {
                // Paired with place 0, the serial sorts before or at its own entry, so lower_bound
                // lands on that entry if it exists.
                const auto found = std::lower_bound(by_serial.begin(), by_serial.end(), std::make_pair(serial, std::size_t{0}));
                if (found != by_serial.end() && found->first == serial && !taken[found->second - keep]) at = found->second;
            }
            if (at != RowModel::kFresh) taken[at - keep] = 1;
            return at;
        };
        std::vector<std::size_t> from;
        bool moves = false;
        std::size_t total = 0;
        // Walks the new rows once more, with `total` counting those passed, and describes each row
        // from `keep` on in `from`. With 11, 12 shown and 11, 20, 12 wanted, keep is 1 and `from`
        // becomes kFresh, 1: one row is made and one moved.
        for (const ListRow& r : rows) {
            if (r.block) {
                const RowBlock& b = *r.block;
                if (keep < total + b.rows.size()) from.reserve(from.size() + b.rows.size() - (keep > total ? keep - total : 0));
                // Starts inside the block if the unchanged start ends there: with keep 50 and
                // total 0 the first 50 rows are passed over.
                for (std::size_t i = keep > total ? keep - total : 0; i < b.rows.size(); ++i) {
                    const std::size_t at = shown_place(b.serials[i]);
                    if (at != RowModel::kFresh) {
                        from.push_back(at);
                        moves = true;
                    } else {
                        // Each kFresh goes with exactly one `add`, in the same order;
                        // rearrange_from takes the next row of `fresh` for each of them.
                        from.push_back(RowModel::kFresh);
                        add(b.rows[i], b.serials[i], false);
                    }
                }
                total += b.rows.size();
            } else {
                // Rows outside a block have no serial to be found by, so past the unchanged start
                // they are made again even if the same row is shown.
                if (total >= keep) {
                    from.push_back(RowModel::kFresh);
                    add(*r.node, 0, r.header);
                }
                ++total;
            }
        }
        // Without a moved row, `from` holds nothing but kFresh and the simpler replacement does.
        // It covers a page added at the end and also rows gone from there: with 3 rows shown and
        // the first 2 left, `fresh` is empty and the third is removed. If nothing differs, the
        // model is not touched.
        if (moves) model.rearrange_from(keep, from, fresh);
        else if (keep < total || keep < before) model.replace_from(keep, fresh);
        list->setDragDropMode(node.on_move ? QAbstractItemView::InternalMove : QAbstractItemView::NoDragDrop);
        // The selection follows the binding: the rows with the selected id.
        QItemSelectionModel* selections = list->selectionModel();
        const std::string selected = node.selection.get();
        const QModelIndexList now = selections->selectedIndexes();
        // This break and the next leave the switch, not the method, so the style below is still
        // applied.
        if (selected.empty() && now.isEmpty()) break;  // nothing chosen, nothing to clear
        const QString wanted = q(selected);
        if (now.size() == 1 && model.row(static_cast<std::size_t>(now.front().row())).key == wanted) break;  // already so
        QItemSelection selection;
        // Each row with the wanted key is selected. Headers have an empty key, so an empty
        // selection must not be searched for; it skips the loop, and the empty result then clears
        // what was selected. A key that no row has clears it as well.
        for (std::size_t i = 0; !selected.empty() && i < model.size(); ++i) {
            if (model.row(i).key != wanted) continue;
            const QModelIndex index = model.index(static_cast<int>(i));
            selection.select(index, index);
        }
        selections->select(selection, QItemSelectionModel::ClearAndSelect);
        break;
    }
    case Kind::group_box:
        static_cast<QGroupBox*>(w)->setTitle(q(node.text));
        break;
    case Kind::hosted: {
        auto found = hosted_factories().find(node.type);
        if (found != hosted_factories().end() && found->second.update && node.hosted) {
            // Gets the coordinator that was kept when the control was made, so state held there
            // lasts from one render to the next.
            found->second.update(w, *node.hosted, coordinators_[node.path]);
        }
        break;
    }
    case Kind::panes: {
        auto* bar = w->findChild<QToolBar*>("paneBar");
        auto actions = bar->actions();
        // The buttons of the bar are kept while number and titles match.
        bool same = static_cast<std::size_t>(actions.size()) == node.items.size();
        for (std::size_t i = 0; same && i < node.items.size(); ++i) same = actions[static_cast<int>(i)]->text() == q(node.items[i].title);
        if (!same) {
            bar->clear();
            // The group allows one checked action at a time, so a click on one pane's button
            // releases the other.
            auto* group = new QActionGroup(bar);
            for (const auto& item : node.items) {
                QAction* a = bar->addAction(icon_for(item.image), q(item.title));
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
        // Matched by title, which is also what read_value reports for the checked button.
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
        // A fixed width sets both minimum and maximum, so it comes first and a minimum or maximum
        // given as well then overrides its side. Fractions are cut off: 120.8 becomes 120.
        if (f.width) w->setFixedWidth(static_cast<int>(*f.width));
        if (f.height) w->setFixedHeight(static_cast<int>(*f.height));
        if (f.min_width) w->setMinimumWidth(static_cast<int>(*f.min_width));
        if (f.min_height) w->setMinimumHeight(static_cast<int>(*f.min_height));
        if (f.max_width) {
            // An endless maximum means that the widget takes whatever room there is, which is a
            // matter of its size policy and not of a limit. The policy of the other direction is
            // kept.
            if (*f.max_width >= kInfinity) w->setSizePolicy(QSizePolicy::Expanding, w->sizePolicy().verticalPolicy());
            else w->setMaximumWidth(static_cast<int>(*f.max_width));
        }
        if (f.max_height) {
            if (*f.max_height >= kInfinity) w->setSizePolicy(w->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
            else w->setMaximumHeight(static_cast<int>(*f.max_height));
        }
    }
    // The padding is stored as top, left, bottom, right, while QMargins takes left, top, right,
    // bottom. Padding of 4, 8, 2, 6 thus gives 8 left, 4 top, 6 right and 2 bottom.
    QMargins margins(static_cast<int>(s.padding[1]), static_cast<int>(s.padding[0]), static_cast<int>(s.padding[3]),
                     static_cast<int>(s.padding[2]));
    // Set only when they change: setting a widget's margins, even to the
    // same ones, draws the whole widget again. What was set is kept on the
    // widget (a frame's margins read back with its frame added).
    const QVariant padding = QVariant::fromValue(QRect(margins.left(), margins.top(), margins.right(), margins.bottom()));
    // A new widget has no such property, which differs from any padding, so the margins are set at
    // least once even if they are all 0; a layout would otherwise keep the margins of the
    // platform's style. The QRect only carries the four numbers for this comparison.
    if (w->property(kPaddingProperty) != padding) {
        w->setProperty(kPaddingProperty, padding);
        // With a layout the margins are its own, so they hold the children off the edge; a widget
        // without one, such as a label, takes them itself.
        if (w->layout()) w->layout()->setContentsMargins(margins);
        else w->setContentsMargins(margins);
    }
    if (s.font) {
        // Starts from the font the widget has, so a size of 0 or less and a regular weight change
        // nothing. The weight comes after the headline's bold and replaces it: a semibold headline
        // is semibold, a regular one stays bold.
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
            // Labels draw with WindowText and fields with Text, so both are set and the colour
            // works for either.
            palette.setColor(QPalette::WindowText, to_qcolor(*s.foreground));
            palette.setColor(QPalette::Text, to_qcolor(*s.foreground));
        }
        if (s.background) {
            palette.setColor(QPalette::Window, to_qcolor(*s.background));
            // A child widget does not paint its window colour by itself; without this the
            // background would stay that of its parent.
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

// Reads what the widget shows, not what the node asks for, so a dump tells what a person would
// see. It leaves the widget unchanged.
std::string QtHost::read_value(const Node& node, QWidget* w) const {
    switch (node.kind) {
    case Kind::text: return static_cast<QLabel*>(w)->text().toStdString();
    case Kind::image: return w->property(kImageProperty).toString().toStdString();
    case Kind::text_field:
    case Kind::secure_field: {
        auto* edit = static_cast<QLineEdit*>(w);
        // One star per byte of the text in UTF-8, not per character: "abé" is four bytes and gives
        // four stars.
        if (edit->echoMode() == QLineEdit::Password) return std::string(static_cast<std::size_t>(edit->text().toUtf8().size()), '*');
        return edit->text().toStdString();
    }
    case Kind::text_editor: return static_cast<QPlainTextEdit*>(w)->toPlainText().toStdString();
    case Kind::toggle: return static_cast<QCheckBox*>(w)->isChecked() ? "on" : "off";
    case Kind::picker: {
        // The three kinds of picker are told apart by their widgets: a tool button is a pulldown,
        // a group named "radios" inside means radios, and what is left is a combo box. An empty
        // string means that no item is chosen.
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
        // The maximum is 0 only while update has found no progress on the node; otherwise the
        // thousandths are turned back into a fraction.
        return bar->maximum() == 0 ? "spinning" : fraction_text(bar->value() / 1000.0);
    }
    case Kind::list: {
        const auto selected = static_cast<QAbstractItemView*>(w)->selectionModel()->selectedIndexes();
        // The key of the first selected row, the same value that the selection handler gives to
        // the binding.
        return selected.isEmpty() ? "" : selected.front().data(kKeyRole).toString().toStdString();
    }
    // Other kinds, such as buttons, stacks and dividers, have no value to report.
    default: return "";
    }
}

} // namespace orbisk::ui
