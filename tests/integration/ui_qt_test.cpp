// The Qt Widgets host offscreen (QT_QPA_PLATFORM=offscreen): the gallery
// driven through QTest step by step beside the headless host, with equal
// dumps after each step; widgets made once per position; fields that keep
// their caret; plain-text labels and alerts; delayed focus; application-modal
// alerts; the main queue inside the Qt loop; gallery snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <csignal>
#include <filesystem>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDrag>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QMainWindow>
#include <QMouseEvent>
#include <QMenuBar>
#include <QPaintEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStandardItemModel>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "gallery.h"
#include "platform/defaults/defaults.h"
#include "platform/ui/app.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/qt/qt_host.h"
#include "platform/ui/qt/qt_internal.h"
#include "support/test_support.h"

namespace {

using namespace orbisk::ui;
using orbisk::VirtualClock;
using orbisk::dispatch::ManualQueue;
using orbisk::dispatch::Millis;

QApplication& app() {
    static int argc = 1;
    static char name[] = "ui_qt_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// A Qt host on a manual queue, driven through QTest.
class QtDriver {
public:
    QtDriver(std::function<Node()> root) : host_(queue_, std::move(root), "test") {
        host_.window()->resize(600, 800);
        host_.window()->show();
        settle();
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            queue_.run_until_idle();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
    QWidget* widget(const Query& q) {
        const Node* n = find_node(host_.renderer(), q);
        return n ? host_.widget_at(n->path) : nullptr;
    }
    bool press(const Query& q) {
        auto* b = qobject_cast<QAbstractButton*>(widget(q));
        if (!b) return false;
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
        return true;
    }
    bool type(const Query& q, const QString& text) {
        auto* edit = qobject_cast<QLineEdit*>(widget(q));
        if (!edit) return false;
        edit->setFocus();
        for (QChar c : text) {  // one keystroke at a time, each followed by its re-render
            QTest::keyClicks(edit, QString(c));
            settle();
        }
        return true;
    }
    bool toggle(const Query& q) {
        auto* box = qobject_cast<QCheckBox*>(widget(q));
        if (!box) return false;
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        settle();
        return true;
    }
    bool move_row(const Query& q, const QString& row, int to) {
        auto* list = qobject_cast<QListView*>(widget(q));
        if (!list) return false;
        auto found = list->model()->match(list->model()->index(0, 0), Qt::DisplayRole, row, 1, Qt::MatchExactly);
        if (found.isEmpty()) return false;
        // What a drag inside the list does to its model.
        bool moved = list->model()->moveRow(QModelIndex(), found.front().row(), QModelIndex(), to);
        settle();
        return moved;
    }
    bool choose(const Query& q, const QString& item) {
        QWidget* w = widget(q);
        if (!w) return false;
        if (auto* pulldown = qobject_cast<QToolButton*>(w); pulldown && pulldown->menu()) {
            for (QAction* a : pulldown->menu()->actions()) {
                if (a->text() != item) continue;
                a->trigger();
                settle();
                return true;
            }
            return false;
        }
        if (auto* list = qobject_cast<QListView*>(w)) {
            auto found = list->model()->match(list->model()->index(0, 0), Qt::DisplayRole, item, 1, Qt::MatchExactly);
            if (found.isEmpty()) return false;
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(found.front()).center());
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            int index = combo->findText(item);
            if (index < 0) return false;
            combo->setCurrentIndex(index);
            combo->activated(index);  // as a choice from its pop-up list
        } else {
            for (auto* radio : w->findChildren<QRadioButton*>()) {
                if (radio->text() != item) continue;
                QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(5, radio->height() / 2));
                settle();
                return true;
            }
            return false;
        }
        settle();
        return true;
    }

    QApplication& app_ = app();  // before any widget
    VirtualClock clock_;
    ManualQueue queue_{clock_};
    QtHost host_;
};

TEST(UiQt, GalleryDrivenThroughQTestReadsLikeTheHeadlessHost) {
    auto qt_model = std::make_shared<gallery::Model>();
    auto headless_model = std::make_shared<gallery::Model>();
    QtDriver qt([qt_model] { return gallery::root(qt_model); });
    VirtualClock clock;
    ManualQueue queue(clock);
    HeadlessHost headless(queue, [headless_model] { return gallery::root(headless_model); });

    struct Step {
        const char* name;
        std::function<bool(QtDriver&)> qt;
        std::function<bool(HeadlessHost&)> headless;
    };
    const Step steps[] = {
        {"as shown", [](QtDriver&) { return true; }, [](HeadlessHost&) { return true; }},
        {"press", [](QtDriver& d) { return d.press(by_label("Press")) && d.press(by_label("Press")); },
         [](HeadlessHost& h) { return h.press(by_label("Press")) && h.press(by_label("Press")); }},
        {"type", [](QtDriver& d) { return d.type(by_placeholder("Name"), " 2"); },
         [](HeadlessHost& h) { return h.type(by_placeholder("Name"), " 2"); }},
        {"type a secret", [](QtDriver& d) { return d.type(by_placeholder("Password"), "!x"); },
         [](HeadlessHost& h) { return h.type(by_placeholder("Password"), "!x"); }},
        {"toggle", [](QtDriver& d) { return d.toggle(by_label("Show hidden files")); },
         [](HeadlessHost& h) { return h.toggle(by_label("Show hidden files")); }},
        {"radio", [](QtDriver& d) { return d.choose(by_label("Storage class"), "Infrequent access"); },
         [](HeadlessHost& h) { return h.choose(by_label("Storage class"), "Infrequent access"); }},
        {"pop-up", [](QtDriver& d) { return d.choose(by_label("Region"), "Virginia"); },
         [](HeadlessHost& h) { return h.choose(by_label("Region"), "Virginia"); }},
        {"list row", [](QtDriver& d) { return d.choose(by_id("drives"), "Shared"); },
         [](HeadlessHost& h) { return h.choose(by_id("drives"), "Shared"); }},
        {"drag a row", [](QtDriver& d) { return d.move_row(by_id("drives"), "Photos", 3); },
         [](HeadlessHost& h) { return h.move_row(by_id("drives"), "Photos", 3); }},
        {"pull-down", [](QtDriver& d) { return d.choose(by_label("New"), "Bucket"); },
         [](HeadlessHost& h) { return h.choose(by_label("New"), "Bucket"); }},
        {"sheet", [](QtDriver& d) { return d.press(by_label("Open sheet")); },
         [](HeadlessHost& h) { return h.press(by_label("Open sheet")); }},
        {"in the sheet", [](QtDriver& d) { return d.type(by_placeholder("New name"), "!") && d.press(by_label("Rename")); },
         [](HeadlessHost& h) { return h.type(by_placeholder("New name"), "!") && h.press(by_label("Rename")); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.qt(qt));
        ASSERT_TRUE(step.headless(headless)) << headless.last_error();
        EXPECT_EQ(qt.host_.dump(), headless.dump());
    }
    EXPECT_EQ(qt_model->name.get(), "Documents 2!");
    EXPECT_EQ(qt_model->secret.get(), "hunter2!x");
    EXPECT_EQ(qt_model->drive.get(), "d3");
    EXPECT_EQ(qt_model->drive_order.get(), (std::vector<std::string>{"d2", "d3", "d1"}));
    EXPECT_EQ(qt_model->new_item.get(), "bucket");
    EXPECT_FALSE(qt_model->sheet.get());
}

struct Box : ObservableObject {
    Published<std::string> text{*this, ""};
    Published<std::vector<std::string>> rows{*this, {}};
    Published<bool> sheet{*this, false};
    Published<bool> alert{*this, false};
};

struct BoxView {
    std::function<Node(Box&)> make;
    Node body(Context& cx) const {
        auto box = cx.environmentObject<Box>();
        return box ? make(*box) : EmptyView();
    }
};

std::function<Node()> root_of(const std::shared_ptr<Box>& box, std::function<Node(Box&)> make) {
    return [box, make] { return view(BoxView{make}).environmentObject(box); };
}

// A choice that gains its value after the first render (a load that
// answers later) becomes choosable, and one that loses it is no longer:
// radio rows and pop-up rows alike.
TEST(UiQt, PickerRowsFollowWhetherTheyCarryAValue) {
    auto box = std::make_shared<Box>();
    auto items = [](Box& b) {
        const bool loaded = b.text.get() == "loaded";
        return std::vector<PickerItem>{{"None", "none", ""}, {"Key", loaded ? std::optional<std::string>("key") : std::nullopt, ""}};
    };
    auto chosen = std::make_shared<std::string>("none");
    Binding<std::string> choice([chosen] { return *chosen; }, [chosen](std::string v) { *chosen = std::move(v); });
    QtDriver d(root_of(box, [items, choice](Box& b) {
        return VStack({Picker("Radio", choice, items(b), PickerStyle::radio).accessibility_label("Radio"),
                       Picker("Popup", choice, items(b), PickerStyle::popup).accessibility_label("Popup")});
    }));
    auto keyEnabled = [&d] {
        std::pair<bool, bool> out{false, false};
        for (auto* radio : d.widget(by_label("Radio"))->findChildren<QRadioButton*>())
            if (radio->text() == "Key") out.first = radio->isEnabled();
        auto* combo = d.widget(by_label("Popup"))->findChild<QComboBox*>();
        if (!combo) combo = qobject_cast<QComboBox*>(d.widget(by_label("Popup")));
        if (auto* model = combo ? qobject_cast<QStandardItemModel*>(combo->model()) : nullptr) out.second = model->item(1)->isEnabled();
        return out;
    };
    EXPECT_EQ(keyEnabled(), std::make_pair(false, false));
    for (const char* text : {"loaded", "", "loaded"}) {
        box->text = std::string(text);
        d.settle();
        const bool loaded = std::string(text) == "loaded";
        EXPECT_EQ(keyEnabled(), std::make_pair(loaded, loaded)) << text;
    }
    ASSERT_TRUE(d.choose(by_label("Radio"), "Key"));
    EXPECT_EQ(*chosen, "key");
}

TEST(UiQt, TypingKeepsTheCaretAndWidgetsAreReusedByPosition) {
    auto box = std::make_shared<Box>();
    box->rows = {"a", "b", "c"};
    QtDriver d(root_of(box, [](Box& b) {
        return VStack({TextField("Field", b.text.binding()),
                       ForEach(b.rows.get(), [](const std::string& s) { return s; }, [](const std::string& s) { return Text("row " + s); })});
    }));
    auto* edit = qobject_cast<QLineEdit*>(d.widget(by_placeholder("Field")));
    ASSERT_TRUE(edit);
    ASSERT_TRUE(d.type(by_placeholder("Field"), "abc"));
    edit->setCursorPosition(1);
    ASSERT_TRUE(d.type(by_placeholder("Field"), "XY"));
    EXPECT_EQ(box->text.get(), "aXYbc");
    EXPECT_EQ(edit->cursorPosition(), 3) << "a render bringing the same text must not move the caret";

    std::size_t made = d.host_.widgets_made();
    QPointer<QWidget> row_b = d.widget(by_label("row b"));
    QPointer<QWidget> row_c = d.widget(by_label("row c"));
    box->rows = {"a", "c"};
    d.settle();
    EXPECT_EQ(d.host_.widgets_made(), made) << "nothing new for the rows that stayed";
    EXPECT_TRUE(row_b.isNull()) << "the row whose id is gone is removed";
    EXPECT_EQ(d.widget(by_label("row c")), row_c.data());
    EXPECT_EQ(d.widget(by_placeholder("Field")), edit);
}

TEST(UiQt, RemoteTextIsShownAsPlainText) {
    auto box = std::make_shared<Box>();
    box->text = "<b>bucket</b><img src=x>";
    QtDriver d(root_of(box, [](Box& b) {
        return Text(b.text.get()).alert_when(b.alert.binding(), Alert{b.text.get(), "reply: <i>denied</i>", {}});
    }));
    auto* label = qobject_cast<QLabel*>(d.widget(by_label("<b>bucket</b><img src=x>")));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    box->alert = true;
    d.settle();
    QMessageBox* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible()) shown = m;
    }
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    EXPECT_EQ(shown->text().toStdString(), "<b>bucket</b><img src=x>");
    QTest::mouseClick(shown->buttons().front(), Qt::LeftButton);
    d.settle();
    EXPECT_FALSE(box->alert.get());
}

TEST(UiQt, DelayedFocusDoesNothingAfterItsSheetClosed) {
    auto box = std::make_shared<Box>();
    QtDriver d(root_of(box, [](Box& b) {
        return Text("main").sheet(b.sheet.binding(), [&b] { return TextField("Sheet field", b.text.binding()).focus_after(300); });
    }));
    box->sheet = true;
    d.settle();
    QPointer<QWidget> field = d.widget(by_placeholder("Sheet field"));
    ASSERT_TRUE(field);
    d.queue_.advance(Millis(100));
    box->sheet = false;  // gone within the 300 ms
    d.settle();
    d.queue_.advance(Millis(400));
    d.settle();
    EXPECT_TRUE(field.isNull());

    box->sheet = true;
    d.settle();
    field = d.widget(by_placeholder("Sheet field"));
    ASSERT_TRUE(field);
    field->window()->activateWindow();
    d.queue_.advance(Millis(300));
    d.settle();
    EXPECT_TRUE(field->hasFocus());
}

// What Qt's accessibility cache can keep of a dialog destroyed while it was
// being read: an entry keyed by the dialog's address whose object is gone.
class Leftover final : public QAccessibleInterface {
public:
    explicit Leftover(QObject* address) : address_(address) {}
    void forget() { address_ = nullptr; }
    bool isValid() const override { return false; }
    QObject* object() const override { return address_; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text) const override { return {}; }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return {}; }
    QAccessible::Role role() const override { return QAccessible::NoRole; }
    QAccessible::State state() const override { return {}; }

private:
    QObject* address_;
};

// A dialog made where a closed one lived is read as itself, among the
// application's windows, even when the cache kept the closed one's entry.
TEST(UiQt, ADialogMadeWhereAClosedOneLivedIsReadAsItself) {
    app();
    auto* dialog = new QDialog;
    auto* leftover = new Leftover(dialog);
    QAccessible::registerAccessibleInterface(leftover);
    leftover->forget();
    ASSERT_NE(QAccessible::queryAccessibleInterface(dialog)->object(), dialog) << "the leftover answers for the dialog";

    orbisk::ui::qt_detail::own_accessible_dialog(dialog);
    dialog->show();
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(dialog);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->object(), dialog);
    EXPECT_EQ(read->role(), QAccessible::Dialog);
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    bool listed = false;
    for (int i = 0; i < application->childCount(); ++i) listed = listed || application->child(i)->object() == dialog;
    EXPECT_TRUE(listed) << "the dialog is among the application's windows";
    delete dialog;
}

TEST(UiQt, AlertWithoutAWindowIsApplicationModal) {
    app();
    int code = 0;
    VirtualClock clock;
    ManualQueue queue(clock);
    QtHost host(queue, [] { return Text("x"); });
    QMessageBox* box = host.present_alert({"Could not connect", "no route", {"Retry", "Cancel"}, true, [&](int c) { code = c; }}, nullptr);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    QPointer<QMessageBox> alive = box;
    QTest::mouseClick(box->buttons().at(1), Qt::LeftButton);
    EXPECT_EQ(code, kFirstButton + 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
}

TEST(UiQt, MainQueueRunsInsideTheQtLoop) {
    app();
    install_qt_main_queue();
    int ran = 0;
    orbisk::dispatch::main_loop().async([&] { ++ran; });
    orbisk::dispatch::main_loop().after(Millis(20), [&] { ++ran; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran == 2; }, 5000));
}

// The user defaults in a folder of their own for one test.
class ScopedConfigHome {
public:
    ScopedConfigHome() {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        had_ = old != nullptr;
        saved_ = old ? old : "";
        ::setenv("XDG_CONFIG_HOME", dir_.str().c_str(), 1);
    }
    ~ScopedConfigHome() {
        if (had_) ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }

private:
    orbisk_test::TempDir dir_;
    std::string saved_;
    bool had_ = false;
};

TEST(UiQt, WindowTitleHidingAndSavedGeometryComeBackWithinBounds) {
    ScopedConfigHome home;
    app();
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    orbisk::defaults::Defaults::standard().set(frame_key("main"), frame_text({screen.right() + 5000, 40, 300, 200}));
    orbisk::defaults::Defaults::standard().set(split_key("panes"), std::vector<std::string>{"10", "9000"});
    QtDriver d([] { return Split({Text("left"), Text("right")}, {{100, 200}, {150, 400}}, "panes").id("split"); });
    WindowSpec spec;
    spec.title = "Orbisk";
    spec.subtitle = "bucket";
    spec.autosave = "main";
    spec.hide_on_close = true;
    d.host_.configure(spec);
    d.settle();
    QWidget* w = d.host_.window();
    EXPECT_EQ(w->windowTitle().toStdString(), "Orbisk — bucket");
    EXPECT_TRUE(screen.contains(w->geometry())) << "a frame saved off every screen comes back on one";

    auto* splitter = qobject_cast<QSplitter*>(d.widget(by_id("split")));
    ASSERT_TRUE(splitter);
    EXPECT_FALSE(splitter->isCollapsible(0));
    EXPECT_EQ(splitter->widget(0)->minimumWidth(), 100);
    EXPECT_EQ(splitter->widget(1)->maximumWidth(), 400);

    EXPECT_FALSE(w->close()) << "closing is refused: the window hides";
    EXPECT_FALSE(w->isVisible());
    auto saved = orbisk::defaults::Defaults::standard().string(frame_key("main"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(parse_frame(*saved));
}

TEST(UiQt, ToolbarSearchMenusPanesStatusItemAndPasteboard) {
    app();
    std::vector<std::string> log;
    std::string typed;  // what the search field is bound to
    struct Prefs {
        Node body(Context& cx) const {
            auto pane = cx.state(std::string("general"));
            return Panes(pane.binding(), {{"general", "General", "", [] { return Text("General settings"); }},
                                          {"updates", "Updates", "", [] { return Text("Current Version: 1.0"); }}})
                .id("prefs");
        }
    };
    QtDriver d([] { return view(Prefs{}); });
    WindowSpec spec;
    spec.title = "Preferences";
    spec.toolbar = Toolbar{{"add", "search"}, {"add", "search"},
                           [&log, &typed](const std::string& id) -> std::optional<ToolbarItem> {
                               if (id == "add") return ToolbarItem{"add", "Add", "", ToolbarItem::Kind::button, [&log] { log.push_back("add"); }, {}, {}, {}, {}, {}};
                               return ToolbarItem{"search", "Search", "", ToolbarItem::Kind::search, {},
                                                  [&log](const std::string& t) { log.push_back("search " + t); },
                                                  [&log] { log.push_back("start"); }, [&log] { log.push_back("end"); },
                                                  Binding<std::string>([&typed] { return typed; }, [&typed](std::string t) { typed = std::move(t); }), {}};
                           },
                           {}};
    int builds = 0;
    spec.menus.push_back(application_menu("Orbisk", [&log] { log.push_back("prefs"); }, [&log] { log.push_back("quit"); }));
    spec.menus.push_back(Menu{"Drives", [&builds] {
                                  ++builds;
                                  return std::vector<MenuItem>{{"Drive " + std::to_string(builds), {}, "", "", "", true, false, false}};
                              }});
    d.host_.configure(spec);
    auto* window = static_cast<QMainWindow*>(d.host_.window());
    auto* bar = window->findChild<QToolBar*>("windowToolbar");
    ASSERT_TRUE(bar);
    bar->actions().front()->trigger();
    auto* search = bar->findChild<QLineEdit*>("search");
    ASSERT_TRUE(search);
    search->setFocus();
    QTest::keyClicks(search, "ab");
    QTest::keyClick(search, Qt::Key_Return);
    EXPECT_EQ(log, (std::vector<std::string>{"add", "start", "search a", "search ab", "end"}));
    EXPECT_EQ(typed, "ab");
    // The field's clear button, shown with a text, is named for assistive tools.
    std::vector<std::string> buttons;
    for (auto* button : search->findChildren<QToolButton*>())
        buttons.push_back(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name).toStdString());
    EXPECT_EQ(buttons, std::vector<std::string>{"Clear"});
    typed.clear();  // the application ends the search: the field follows at the next render
    d.host_.renderer().render();
    EXPECT_EQ(search->text().toStdString(), "");

    auto menus = window->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    QMenu* app_menu = menus[0]->menu();
    EXPECT_EQ(app_menu->actions().front()->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_EQ(app_menu->actions().back()->shortcut(), QKeySequence("Ctrl+Q"));
    app_menu->actions().front()->trigger();
    EXPECT_EQ(log.back(), "prefs");
    QMenu* drives = menus[1]->menu();
    drives->aboutToShow();
    drives->aboutToShow();
    EXPECT_EQ(drives->actions().front()->text().toStdString(), "Drive 3") << "rebuilt on each open";

    auto* panes_bar = d.widget(by_id("prefs"))->findChild<QToolBar*>("paneBar");
    ASSERT_TRUE(panes_bar);
    panes_bar->actions().at(1)->trigger();
    d.settle();
    EXPECT_TRUE(find_node(d.host_.renderer(), by_label("Current Version: 1.0")));
    auto dump = d.host_.dump();
    EXPECT_NE(std::find(dump.begin(), dump.end(), "panes \"\" = \"Updates\""), dump.end());

    QtStatusItem status({"IconTemplate", "Orbisk", [] {}});
    EXPECT_EQ(status.present(), QSystemTrayIcon::isSystemTrayAvailable()) << "no tray, no status item";

    install_qt_pasteboard();
    pasteboard().set_string("https://example.org/share");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "https://example.org/share");
    set_pasteboard(nullptr);
}

TEST(UiQt, PopoverStripReportsThePointerInScreenCoordinates) {
    app();
    VirtualClock clock;
    ManualQueue queue(clock);
    QtPopover popover(queue);
    popover.set_content([] { return Text("content"); }, Size{400, 500});
    EXPECT_EQ(popover.content_size(), (Size{400, 500}));
    std::vector<std::string> log;
    auto record = [&log](const char* what) { return [&log, what](double, double y) { log.push_back(std::string(what) + " " + std::to_string(int(y))); }; };
    popover.set_strip(Rect{10, 498, 380, 4}, {[&log] { log.push_back("enter"); }, [&log] { log.push_back("exit"); }, record("press"), record("drag"), record("release")});
    popover.show();
    QWidget* strip = popover.strip_widget();
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->geometry(), QRect(10, 498, 380, 4));
    int top = strip->mapToGlobal(QPoint(0, 0)).y();
    QEnterEvent enter(QPointF(5, 1), QPointF(5, 1), strip->mapToGlobal(QPointF(5, 1)));
    QCoreApplication::sendEvent(strip, &enter);
    auto mouse = [&](QEvent::Type type, int y, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(5, y), strip->mapToGlobal(QPointF(5, y)), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(strip, &e);
    };
    mouse(QEvent::MouseButtonPress, 1, Qt::LeftButton);
    mouse(QEvent::MouseMove, 40, Qt::LeftButton);
    mouse(QEvent::MouseMove, 60, Qt::NoButton);  // a move without a button is no drag
    mouse(QEvent::MouseButtonRelease, 41, Qt::NoButton);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(strip, &leave);
    EXPECT_EQ(log, (std::vector<std::string>{"enter", "press " + std::to_string(top + 1), "drag " + std::to_string(top + 40),
                                              "release " + std::to_string(top + 41), "exit"}));
    popover.set_content_size({400, 537});
    EXPECT_EQ(popover.content_size(), (Size{400, 537}));
    popover.set_cursor(Cursor::resize_up_down);
    EXPECT_EQ(popover.window()->cursor().shape(), Qt::SizeVerCursor);
    EXPECT_GT(popover.first_screen_height(), 0);
    popover.set_transient(true);
    EXPECT_TRUE(popover.window()->windowFlags().testFlag(Qt::Popup));
    EXPECT_TRUE(popover.shown());
    popover.close();
    EXPECT_FALSE(popover.shown());
}

TEST(UiQt, HostedControlsReturnAndImageButtonMenus) {
    app();
    int made = 0;
    register_hosted("echo", {[&made](QWidget* parent, const std::shared_ptr<void>&) {
                                 ++made;
                                 return new QLabel(parent);
                             },
                             [](QWidget* w, const HostedControl& control, const std::shared_ptr<void>& coordinator) {
                                 ++*std::static_pointer_cast<int>(coordinator);
                                 static_cast<QLabel*>(w)->setText(QString::fromStdString(std::any_cast<std::string>(control.parameters)));
                             }});
    auto box = std::make_shared<Box>();
    box->text = "one";
    std::vector<std::string> log;
    QtDriver d(root_of(box, [&log](Box& b) {
        return VStack({Hosted({"echo", [] { return std::make_shared<int>(0); }, b.text.get()}).id("hosted"),
                       Hosted({"no-such-control", {}, {}}).id("unknown"),
                       ImageButton("cloud", "Connections", [&log] { log.push_back("click"); }).with_menu([&log] {
                           return std::vector<MenuItem>{{"Add connection", [&log] { log.push_back("add"); }, "", "", "", true, false, false}};
                       }),
                       Button("Save", [&log] { log.push_back("save"); }).default_action()});
    }));
    auto* label = qobject_cast<QLabel*>(d.widget(by_id("hosted")));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "one");
    box->text = "two";
    d.settle();
    EXPECT_EQ(label->text(), "two");
    EXPECT_EQ(made, 1) << "made once per position, then updated";
    EXPECT_EQ(qobject_cast<QLabel*>(d.widget(by_id("unknown")))->text(), "Unknown control no-such-control");

    auto* tool = qobject_cast<QToolButton*>(d.widget(by_accessibility("Connections")));
    ASSERT_TRUE(tool);
    ASSERT_TRUE(tool->menu());
    tool->menu()->aboutToShow();
    tool->menu()->actions().front()->trigger();
    QTest::mouseClick(tool, Qt::LeftButton, {}, QPoint(4, tool->height() / 2));
    d.host_.raise();
    QTest::keyClick(d.host_.window(), Qt::Key_Return);
    d.settle();
    EXPECT_EQ(log, (std::vector<std::string>{"add", "click", "save"}));
}

TEST(UiQt, ApplicationHidesActivatesAndTerminates) {
    app();
    install_qt_main_queue();
    QtDriver d([] { return Text("window"); });
    ASSERT_TRUE(d.host_.window()->isVisible());
    hide_application();
    EXPECT_FALSE(d.host_.window()->isVisible());
    activate_application();
    EXPECT_TRUE(d.host_.window()->isVisible());
    bool earlier = false;
    orbisk::dispatch::main_loop().async([&] { earlier = true; });
    terminate_application(7);
    EXPECT_EQ(QCoreApplication::exec(), 7);
    EXPECT_TRUE(earlier) << "blocks queued before the end still run";
}

TEST(UiQt, HoverReachesTheView) {
    bool hovered = false;
    QtDriver d([&] { return Text("row").onHover([&](bool in) { hovered = in; }); });
    QWidget* w = d.widget(by_label("row"));
    ASSERT_TRUE(w);
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(w, &enter);
    EXPECT_TRUE(hovered);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(w, &leave);
    EXPECT_FALSE(hovered);
}

TEST(UiQt, SigusrWritesSnapshotsOnlyWhenAsked) {
    orbisk_test::TempDir dir;
    std::string program = orbisk_test::program_path("ui-gallery");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("ORBISK_UI_SNAPSHOT_DIR", dir.str().c_str(), 1);
    // Ignored from the fork on (and across exec), a signal that comes before
    // the program installs its handler does nothing.
    auto previous = ::signal(SIGUSR1, SIG_IGN);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::signal(SIGUSR1, previous);
    ::unsetenv("ORBISK_UI_SNAPSHOT_DIR");
    ASSERT_GT(pid, 0);
    // The handler is installed once the window shows; ask until the files
    // come and the text is written whole (the program may be writing it).
    bool written = orbisk_test::wait_until(
        [&] {
            ::kill(pid, SIGUSR1);
            return std::filesystem::exists(dir.path() / "0.png") &&
                   orbisk_test::read_file(dir.path() / "0.txt").find("text \"Gallery\"") != std::string::npos;
        },
        std::chrono::seconds(20));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(written) << "status " << status;
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "0.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string dump = orbisk_test::read_file(dir.path() / "0.txt");
    EXPECT_NE(dump.find("text \"Gallery\""), std::string::npos);
    EXPECT_EQ(dump.find("hunter2"), std::string::npos) << "secure fields are masked";
}

TEST(UiQt, GallerySnapshotsAreWrittenPrivateAndNotBlank) {
    orbisk_test::TempDir dir;
    std::string out = dir.str() + "/shots";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string program = orbisk_test::program_path("ui-gallery");
    ASSERT_EQ(orbisk_test::run_program({program, "--snapshot", out}), 0);
    // The window, its sheet and the popover.
    for (const char* name : {"0.png", "1.png", "2.png"}) {
        SCOPED_TRACE(name);
        std::string path = out + "/" + name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        QImage image(QString::fromStdString(path));
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 100);
        EXPECT_GE(image.height(), 50);
        QRgb first = image.pixel(0, 0);
        bool varied = false;
        for (int y = 0; y < image.height() && !varied; y += 3) {
            for (int x = 0; x < image.width() && !varied; x += 3) varied = image.pixel(x, y) != first;
        }
        EXPECT_TRUE(varied) << "a blank snapshot";
    }
    std::string dump = orbisk_test::read_file(out + "/0.txt");
    EXPECT_NE(dump.find("window \"UI Gallery — every construct\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("secure-field \"Password\" = \"*******\""), std::string::npos);
    EXPECT_EQ(dump.find("hunter2"), std::string::npos);
    EXPECT_NE(dump.find("text \"Chosen: d2\""), std::string::npos) << "the split view's detail pane";
    EXPECT_NE(orbisk_test::read_file(out + "/2.txt").find("text \"Recent\""), std::string::npos) << "the popover";
    EXPECT_FALSE(std::filesystem::exists(out + "/3.png")) << "one pair of files per window";
}

} // namespace

namespace {

// What a list's model told its views.
struct ModelLog {
    int inserted = 0, removed = 0, changed = 0, reset = 0;
    explicit ModelLog(QAbstractItemModel* model) {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, model, [this](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, model, [this](const QModelIndex&, int first, int last) { removed += last - first + 1; });
        QObject::connect(model, &QAbstractItemModel::dataChanged, model,
                         [this](const QModelIndex& first, const QModelIndex& last) { changed += last.row() - first.row() + 1; });
        QObject::connect(model, &QAbstractItemModel::modelReset, model, [this] { ++reset; });
    }
};

std::string row_text_at(QListView* list, int row) {
    return list->model()->index(row, 0).data().toString().toStdString();
}

struct KeptNames {
    std::shared_ptr<std::vector<std::string>> names;
    Node body(Context& cx) const {
        return List(Binding<std::string>::constant(""),
                    {ForEach(cx, *names, [](const std::string& n) { return n; }, [](const std::string& n) { return Text(n); })});
    }
};

// Collects the areas the viewport is asked to draw.
class PaintLog final : public QObject {
public:
    explicit PaintLog(QWidget* viewport) : QObject(viewport) { viewport->installEventFilter(this); }
    QRegion painted;
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            painted += static_cast<QPaintEvent*>(event)->region();
        }
        return false;
    }
};

} // namespace

// A page appended to a long list is one insert of the page's rows: no row
// shown before is removed or changed, whether the rows are built on each
// render or kept (ForEach(cx, ...)); every row carries its measured size;
// a row that changed is shown with its new text.
TEST(UiQt, AppendedPageInsertsItsRowsOnly) {
    app();
    struct Case {
        const char* name;
        std::function<Node(std::shared_ptr<std::vector<std::string>>)> root;
    };
    const Case cases[] = {
        {"rows built on each render",
         [](std::shared_ptr<std::vector<std::string>> names) {
             return List(Binding<std::string>::constant(""),
                         {ForEach(*names, [](const std::string& n) { return n; }, [](const std::string& n) { return Text(n); })});
         }},
        {"kept rows", [](std::shared_ptr<std::vector<std::string>> names) { return view(KeptNames{names}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        ManualQueue queue(clock);
        auto names = std::make_shared<std::vector<std::string>>();
        auto page = [&names](int first) {
            for (int i = first; i < first + 500; ++i) names->push_back("photos/IMG_" + std::to_string(i) + ".jpg");
        };
        page(0);
        auto root = c.root;
        QtHost host(queue, [names, root] { return root(names); });
        auto* list = host.window()->findChild<QListView*>();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->model()->rowCount(), 500);
        ModelLog log(list->model());
        page(500);
        host.renderer().render();
        host.renderer().render();  // nothing new: nothing done
        EXPECT_EQ(log.inserted, 500);
        EXPECT_EQ(log.removed + log.changed + log.reset, 0);
        ASSERT_EQ(list->model()->rowCount(), 1000);
        EXPECT_EQ(row_text_at(list, 999), "photos/IMG_999.jpg");
        for (int i = 0; i < 1000; ++i) {
            QSize kept = list->model()->index(i, 0).data(Qt::SizeHintRole).toSize();
            ASSERT_TRUE(kept.isValid() && kept.height() > 0) << "row " << i << " has no kept size";
        }

        (*names)[998] = "renamed.jpg";
        host.renderer().render();
        EXPECT_EQ(row_text_at(list, 998), "renamed.jpg");
        EXPECT_EQ(row_text_at(list, 999), "photos/IMG_999.jpg");
        EXPECT_EQ(list->model()->rowCount(), 1000);
        names->resize(10);
        host.renderer().render();
        EXPECT_EQ(list->model()->rowCount(), 10);
        EXPECT_EQ(row_text_at(list, 9), "photos/IMG_9.jpg");
    }
}

struct KeptChosenNames {
    std::shared_ptr<std::vector<std::string>> names;
    std::shared_ptr<std::string> chosen;
    Node body(Context& cx) const {
        auto at = chosen;
        Binding<std::string> selection([at] { return *at; }, [at](std::string v) { *at = std::move(v); });
        return List(selection, {ForEach(cx, *names, [](const std::string& n) { return n; }, [](const std::string& n) { return Text(n); })});
    }
};

// Kept rows merged among those shown (a sorted list taking a page), moved
// or dropped: the list shows the new order at once, laid out row after row,
// without a reset and without telling its views that rows shown before
// changed; the selected row stays selected by its id wherever it goes.
TEST(UiQt, KeptRowsMergedInMoveTheRowsShownAndKeepTheSelection) {
    app();
    auto named = [](std::vector<int> ids) {
        std::vector<std::string> out;
        for (int i : ids) out.push_back("IMG_" + std::to_string(i) + ".jpg");
        return out;
    };
    std::vector<int> spread, merged;
    for (int i = 0; i < 400; i += 2) spread.push_back(i);
    for (int i = 0; i < 400; ++i) merged.push_back(i);
    const struct {
        const char* name;
        std::vector<int> before, after;
        int chosen;
    } cases[] = {
        {"a page merged among the rows", spread, merged, 200},
        {"rows moved and one dropped", {1, 2, 3, 4, 5}, {5, 3, 1, 4}, 3},
        {"the chosen row dropped", {1, 2, 3}, {3, 1, 4}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        ManualQueue queue(clock);
        auto names = std::make_shared<std::vector<std::string>>(named(c.before));
        auto chosen = std::make_shared<std::string>("IMG_" + std::to_string(c.chosen) + ".jpg");
        QtHost host(queue, [names, chosen] { return view(KeptChosenNames{names, chosen}); });
        host.window()->resize(300, 400);
        host.window()->show();
        auto* list = host.window()->findChild<QListView*>();
        ASSERT_TRUE(list);
        ModelLog log(list->model());
        *names = named(c.after);
        host.renderer().render();
        QAbstractItemModel* model = list->model();
        ASSERT_EQ(model->rowCount(), static_cast<int>(names->size()));
        int y = list->visualRect(model->index(0, 0)).top();
        for (int r = 0; r < model->rowCount(); ++r) {
            ASSERT_EQ(row_text_at(list, r), (*names)[static_cast<std::size_t>(r)]) << "row " << r;
            const QRect rect = list->visualRect(model->index(r, 0));
            ASSERT_EQ(rect.top(), y) << "row " << r;
            ASSERT_EQ(rect.height(), model->index(r, 0).data(Qt::SizeHintRole).toSize().height()) << "row " << r;
            y = rect.bottom() + 1;
        }
        EXPECT_EQ(log.reset + log.changed, 0);
        const auto still = std::find(names->begin(), names->end(), *chosen);
        const QModelIndexList selected = list->selectionModel()->selectedIndexes();
        if (still == names->end()) {
            EXPECT_TRUE(selected.isEmpty());
        } else {
            ASSERT_EQ(selected.size(), 1);
            EXPECT_EQ(selected.front().row(), static_cast<int>(still - names->begin()));
        }
    }
}

// Rows are laid out from their own heights (headers, fixed-height rows,
// rows of several lines alike), found by position after scrolling, and a
// click selects the row under the pointer; the binding and the selection
// follow each other; End and scrollTo bring the last row into view, a page
// up and down move by what the view holds.
TEST(UiQt, ListRowsArePlacedFoundAndSelectedByPosition) {
    auto chosen = std::make_shared<std::string>();
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < 300; ++i) names->push_back("row " + std::to_string(i));
    QtDriver d([chosen, names] {
        Binding<std::string> selection([chosen] { return *chosen; }, [chosen](std::string v) { *chosen = std::move(v); });
        return List(selection, {Section("Header", {ForEach(std::vector<std::string>{"two\nlines"}, [](const std::string&) { return std::string("x"); },
                                                           [](const std::string& n) { return Text(n); })}),
                                ForEach(*names, [](const std::string& n) { return n; }, [](const std::string& n) { return Text(n); })})
            .id("rows");
    });
    auto* list = qobject_cast<QListView*>(d.widget(by_id("rows")));
    ASSERT_TRUE(list);
    QAbstractItemModel* model = list->model();
    ASSERT_EQ(model->rowCount(), 302);
    // Each row starts where the one before ends, at the height it was measured.
    int y = list->visualRect(model->index(0, 0)).top();
    for (int r = 0; r < model->rowCount(); ++r) {
        QRect rect = list->visualRect(model->index(r, 0));
        ASSERT_EQ(rect.top(), y) << "row " << r;
        EXPECT_EQ(rect.height(), model->index(r, 0).data(Qt::SizeHintRole).toSize().height()) << "row " << r;
        y = rect.bottom() + 1;
    }
    EXPECT_GT(list->visualRect(model->index(1, 0)).height(), list->visualRect(model->index(2, 0)).height())
        << "a row of two lines is higher than a row of one";
    EXPECT_FALSE(model->flags(model->index(0, 0)) & Qt::ItemIsSelectable) << "a header is not chosen";

    list->scrollTo(model->index(301, 0));
    d.settle();
    QRect last = list->visualRect(model->index(301, 0));
    EXPECT_TRUE(list->viewport()->rect().contains(last)) << "scrolled to the last row";
    EXPECT_EQ(list->indexAt(last.center()).row(), 301);
    QModelIndex middle = list->indexAt(list->viewport()->rect().center());
    ASSERT_TRUE(middle.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(middle).center());
    d.settle();
    EXPECT_EQ(*chosen, middle.data().toString().toStdString());

    *chosen = "row 3";  // the binding moves the selection
    d.host_.renderer().render();
    auto selected = list->selectionModel()->selectedIndexes();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front().row(), 5);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Home);
    d.settle();
    EXPECT_EQ(*chosen, "") << "Home rests on the header, which is not chosen";
    QTest::keyClick(list, Qt::Key_Down);
    d.settle();
    EXPECT_EQ(*chosen, "x");
    QTest::keyClick(list, Qt::Key_End);
    d.settle();
    EXPECT_EQ(*chosen, "row 299");
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(model->index(301, 0))));
    QTest::keyClick(list, Qt::Key_PageUp);  // a page up: the farthest row still in view with the last one
    d.settle();
    const int up = list->currentIndex().row();
    const int span = list->visualRect(model->index(301, 0)).bottom() - list->visualRect(model->index(up, 0)).top() + 1;
    EXPECT_LE(span, list->viewport()->height());
    EXPECT_GT(span + list->visualRect(model->index(up - 1, 0)).height(), list->viewport()->height());
    QTest::keyClick(list, Qt::Key_PageDown);
    d.settle();
    EXPECT_EQ(list->currentIndex().row(), 301);
}

// A page appended below the rows in view draws nothing of the list again,
// nor its scroll bar once the handle is at its least length; rows appended
// into view draw only where they come, not the rows above them.
TEST(UiQt, AppendedRowsDrawOnlyWhereTheyShow) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < 3; ++i) names->push_back("IMG_" + std::to_string(i));
    QtDriver d([names] { return view(KeptNames{names}); });
    auto* list = d.host_.window()->findChild<QListView*>();
    ASSERT_TRUE(list);
    PaintLog log(list->viewport());
    const int bottom_of_three = list->visualRect(list->model()->index(2, 0)).bottom();
    names->push_back("IMG_3");
    d.host_.renderer().render();
    d.settle();
    EXPECT_GT(log.paints, 0) << "the new row shows";
    EXPECT_GT(log.painted.boundingRect().top(), bottom_of_three) << "the rows above the new one are not drawn again";

    QScrollBar* bar = list->verticalScrollBar();
    PaintLog bar_log(bar);
    for (int i = 4; i < 1000; ++i) names->push_back("IMG_" + std::to_string(i));
    d.host_.renderer().render();
    d.settle();
    EXPECT_GT(bar_log.paints, 0) << "the bar shows, its handle shorter";
    for (int i = 1000; i < 5000; ++i) names->push_back("IMG_" + std::to_string(i));
    d.host_.renderer().render();
    d.settle();
    const int range = bar->maximum();
    log.paints = bar_log.paints = 0;
    for (int i = 5000; i < 6000; ++i) names->push_back("IMG_" + std::to_string(i));
    d.host_.renderer().render();
    d.settle();
    EXPECT_EQ(log.paints, 0) << "rows out of view draw nothing";
    EXPECT_EQ(bar_log.paints, 0) << "a bar that looks the same is not drawn again";
    EXPECT_GT(bar->maximum(), range) << "the list scrolls further";
    EXPECT_EQ(list->indexAt(QPoint(5, 5)).row(), 0);

    bar->setValue(bar->maximum());  // the bar still scrolls the rows, and is drawn when it moves
    d.settle();
    EXPECT_GT(bar_log.paints, 0);
    EXPECT_GT(log.paints, 0);
    QRect last = list->visualRect(list->model()->index(5999, 0));
    EXPECT_TRUE(list->viewport()->rect().contains(last));
    EXPECT_EQ(list->indexAt(last.center()).row(), 5999);
}

namespace {

// Counts the widgets of one window that are drawn.
class WindowPaints final : public QObject {
public:
    explicit WindowPaints(QWidget* window) : window_(window) { QCoreApplication::instance()->installEventFilter(this); }
    ~WindowPaints() override { QCoreApplication::instance()->removeEventFilter(this); }
    std::vector<QWidget*> drawn;
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(object);
        if (event->type() == QEvent::Paint && widget && widget->window() == window_) drawn.push_back(widget);
        return false;
    }

private:
    QWidget* window_;
};

} // namespace

// A render that changes nothing draws nothing: padding, word wrap, frames,
// icons and the rest are set on a widget only when they change (setting
// some of them draws the widget again even when they stay the same).
TEST(UiQt, ARenderThatChangesNothingDrawsNothing) {
    auto box = std::make_shared<Box>();
    box->text = "4";
    box->rows = {"a", "b"};
    QtDriver d(root_of(box, [](Box& b) {
        return VStack({Text("label").padding(std::stod(b.text.get())),
                       Button("Press", [] {}),
                       List(Binding<std::string>::constant(""),
                            {ForEach(b.rows.get(), [](const std::string& s) { return s; }, [](const std::string& s) { return Text(s); })})});
    }));
    auto drawn_by_a_render = [](QtDriver& driver) {
        driver.settle();
        WindowPaints paints(driver.host_.window());
        driver.host_.renderer().render();
        driver.settle();
        std::string drawn;
        for (QWidget* w : paints.drawn) drawn += std::string(" ") + w->metaObject()->className();
        return drawn;
    };
    EXPECT_EQ(drawn_by_a_render(d), "");
    auto model = std::make_shared<gallery::Model>();
    QtDriver every_kind([model] { return gallery::root(model); });
    EXPECT_EQ(drawn_by_a_render(every_kind), "") << "the gallery: a widget of every kind";
    box->text = "8";
    d.settle();
    EXPECT_EQ(d.widget(by_label("label"))->contentsMargins(), QMargins(8, 8, 8, 8)) << "a changed padding is set";
}

// Pressing a row of a list whose rows move and dragging the pointer starts a
// drag of that row, with a picture of it (the list lays its rows out itself,
// so Qt's own picture of them would be empty); the offscreen platform ends
// the drag at once: the row is chosen and the list stays as it was.
TEST(UiQt, DraggingARowStartsADragAndLeavesTheListWhole) {
    auto model = std::make_shared<gallery::Model>();
    QtDriver d([model] { return gallery::root(model); });
    auto* list = qobject_cast<QListView*>(d.widget(by_id("drives")));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->dragDropMode(), QAbstractItemView::InternalMove);
    const auto order = model->drive_order.get();
    const QPoint from = list->visualRect(list->model()->index(0, 0)).center();
    const QPoint to = from + QPoint(0, 3 * QApplication::startDragDistance());
    auto send = [list](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(list->viewport(), &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, from + QPoint(0, 1), Qt::LeftButton);  // the view begins dragging
    send(QEvent::MouseMove, to, Qt::LeftButton);                    // far enough: the drag starts
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
    auto* drag = list->findChild<QDrag*>();  // ended, not yet deleted
    ASSERT_TRUE(drag) << "no drag started";
    EXPECT_FALSE(drag->pixmap().isNull()) << "the dragged row is shown under the pointer";
    d.settle();
    EXPECT_EQ(model->drive.get(), order.front());
    EXPECT_EQ(model->drive_order.get(), order);
    EXPECT_EQ(list->model()->rowCount(), static_cast<int>(order.size()));
}

// Configuring a window again (a new toolbar, new menus) keeps it where the
// user put it; only the first configuration places it.
TEST(UiQt, ConfiguringAgainKeepsTheWindowsFrame) {
    ScopedConfigHome home;
    app();
    QtDriver d([] { return Text("x"); });
    WindowSpec spec;
    spec.title = "Orbisk";
    spec.autosave = "main";
    spec.frame = {0, 0, 550, 550};
    d.host_.configure(spec);
    QWidget* w = d.host_.window();
    w->setGeometry(30, 40, 610, 620);
    d.settle();
    const QRect moved = w->geometry();
    spec.toolbar = Toolbar{{"reveal"}, {"reveal"}, [](const std::string& id) -> std::optional<ToolbarItem> {
                               ToolbarItem item;
                               item.id = id;
                               item.label = "Reveal";
                               item.image = "folder";
                               return item;
                           }, {}};
    d.host_.configure(spec);
    d.settle();
    EXPECT_EQ(w->geometry(), moved);
}

// Every image name of the icon table draws something at menu, toolbar and
// tray sizes; the standard ones come from the icon theme (not the stand-in)
// and our own from the built-in SVGs.
TEST(UiQt, EveryMappedImageNameDrawsPixels) {
    app();
    const auto keys = mapped_icon_keys();
    ASSERT_FALSE(keys.empty());
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        const std::string name = themed_icon_name(key);
        EXPECT_FALSE(name.empty()) << "no themed icon or resource: the stand-in would be drawn";
        for (int size : {16, 22, 32}) {
            QImage image = icon_for(key).pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
            ASSERT_FALSE(image.isNull());
            int drawn = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) drawn += qAlpha(image.pixel(x, y)) > 32;
            EXPECT_GT(drawn, size * size / 20) << "blank at " << size << " px";
        }
    }
    // The connection families look different from one another.
    EXPECT_NE(themed_icon_name("s3"), themed_icon_name("sftp"));
    EXPECT_NE(themed_icon_name("sftp"), themed_icon_name("gdrive"));
    EXPECT_NE(themed_icon_name("s3"), themed_icon_name("gdrive"));
    // A name nothing provides is drawn as a stand-in, never blank.
    EXPECT_EQ(themed_icon_name("no-such-image-name"), "");
    EXPECT_FALSE(icon_for("no-such-image-name").pixmap(16, 16).isNull());
}

// A desktop without a tray at start (a panel that starts later) gets the
// status item once the tray appears.
TEST(UiQt, StatusItemAppearsWhenATrayDoes) {
    app();
    bool tray = false;
    QtStatusItem status({"IconTemplate", "Orbisk", [] {}}, [&tray] { return tray; }, 20);
    EXPECT_FALSE(status.present());
    QTest::qWait(60);
    EXPECT_FALSE(status.present());
    tray = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return status.present(); }, 2000));
    ASSERT_TRUE(status.icon());
    EXPECT_FALSE(status.icon()->icon().pixmap(22, 22).isNull());
}

struct Assisted : ObservableObject {
    Published<std::string> text{*this, "old"};
    Published<std::string> choice{*this, "a"};
    Published<std::string> status{*this, ""};
    int choices_set = 0;  // what the view's choice binding was given
};

struct AssistedView {
    Node body(Context& cx) const {
        auto m = cx.environmentObject<Assisted>();
        if (!m) return EmptyView();
        cx.observe(m);
        std::weak_ptr<Assisted> weak = m;
        Binding<std::string> choice([weak] { return weak.lock() ? weak.lock()->choice.get() : std::string(); },
                                    [weak](std::string v) {
                                        if (auto a = weak.lock()) {
                                            ++a->choices_set;
                                            a->choice = std::move(v);
                                        }
                                    });
        std::vector<PickerItem> items = {{"A", "a", ""}, {"B", "b", ""}, {"C", "c", ""}};
        return VStack({TextField("Endpoint", m->text.binding()).id("field"),
                       Picker("", choice, items, PickerStyle::radio).accessibility_label("Versioning").id("radios"),
                       Picker("", choice, items, PickerStyle::popup).accessibility_label("Permission of alice").id("popup"),
                       Text(m->status.get()).accessibility_label("Status").id("status")});
    }
};

// Assistive tools act through Qt's accessibility interfaces, not through
// clicks and key presses: a field's text replaced through its editable
// text, a radio ticked by its toggle action. Both reach the model; the
// model's own choice ticks the radio without coming back as a user's
// choice. A status line is read by what it shows; a pop-up picker by its
// own name, its value apart.
TEST(UiQt, AssistiveToolsReachTheModelAndReadWhatIsShown) {
    app();
    auto model = std::make_shared<Assisted>();
    QtDriver d([model] { return view(AssistedView{}).environmentObject(model); });
    auto accessible = [&d](const char* id) { return QAccessible::queryAccessibleInterface(d.widget(by_id(id))); };

    QAccessibleInterface* field = accessible("field");
    ASSERT_TRUE(field && field->editableTextInterface());
    field->editableTextInterface()->replaceText(0, field->textInterface()->characterCount(), "http://127.0.0.1:9");
    d.settle();
    EXPECT_EQ(model->text.get(), "http://127.0.0.1:9") << "the text set reaches the binding";
    EXPECT_EQ(qobject_cast<QLineEdit*>(d.widget(by_id("field")))->text(), "http://127.0.0.1:9")
        << "and stays after the next render";

    QRadioButton* b = nullptr;
    for (auto* radio : d.widget(by_id("radios"))->findChildren<QRadioButton*>())
        if (radio->text() == "B") b = radio;
    ASSERT_TRUE(b);
    QAccessibleInterface* radio = QAccessible::queryAccessibleInterface(b);
    ASSERT_TRUE(radio && radio->actionInterface());
    radio->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    d.settle();
    EXPECT_EQ(model->choice.get(), "b");
    EXPECT_EQ(model->choices_set, 1);
    model->choice = "c";  // the model's own choice: shown, not set again
    d.settle();
    for (auto* r : d.widget(by_id("radios"))->findChildren<QRadioButton*>()) EXPECT_EQ(r->isChecked(), r->text() == "C");
    EXPECT_EQ(model->choices_set, 1);

    QAccessibleInterface* status = accessible("status");
    EXPECT_EQ(status->text(QAccessible::Name).toStdString(), "Status") << "named by its label while empty";
    model->status = "Copied.";
    d.settle();
    EXPECT_EQ(status->text(QAccessible::Name).toStdString(), "Copied.");
    EXPECT_EQ(status->text(QAccessible::Description).toStdString(), "Status");

    QAccessibleInterface* popup = accessible("popup");
    EXPECT_EQ(popup->role(), QAccessible::ComboBox);
    EXPECT_EQ(popup->text(QAccessible::Name).toStdString(), "Permission of alice");
    EXPECT_EQ(popup->text(QAccessible::Value).toStdString(), "C");
    EXPECT_EQ(popup->childCount(), 1) << "its items stay reachable";
}

// Screen readers and the AT-SPI tests find controls by the name a person
// sees: the description, else the label, else the placeholder (a list: its
// first section's header); a toolbar item with a menu opens it when clicked.
TEST(UiQt, ControlsCarryAccessibleNamesAndToolbarMenusOpen) {
    app();
    struct Form {
        Node body(Context& cx) const {
            auto name = cx.state(std::string());
            auto on = cx.state(false);
            return VStack({GroupBox("Server", {TextField("Host name", name.binding()).id("host")}),
                           SecureField("Password", name.binding()).id("password"), Button("Save", [] {}).id("save"),
                           Toggle("Enabled", on.binding()).id("enabled"),
                           ImageButton("plus", "Add connection", [] {}).id("add"), Image("s3", "Amazon S3").id("type"),
                           List(name.binding(), {Section("Buckets", {Text("photos")})}).id("list")});
        }
    };
    QtDriver d([] { return view(Form{}); });
    struct Case {
        const char* id;
        const char* name;
    };
    for (const auto& c : std::vector<Case>{{"host", "Host name"},
                                           {"password", "Password"},
                                           {"save", "Save"},
                                           {"enabled", "Enabled"},
                                           {"add", "Add connection"},
                                           {"type", "Amazon S3"},
                                           {"list", "Buckets"}}) {
        QWidget* w = d.widget(by_id(c.id));
        ASSERT_TRUE(w) << c.id;
        EXPECT_EQ(w->accessibleName().toStdString(), c.name) << c.id;
    }

    std::vector<std::string> chosen;
    WindowSpec spec;
    spec.title = "Orbisk";
    spec.toolbar = Toolbar{{"account"}, {"account"}, [&chosen](const std::string& id) -> std::optional<ToolbarItem> {
                               ToolbarItem item;
                               item.id = id;
                               item.label = "First";
                               item.image = "s3";
                               item.menu = [&chosen] {
                                   return std::vector<MenuItem>{{"Second", [&chosen] { chosen.push_back("Second"); }, "", "", "", true, false, false}};
                               };
                               return item;
                           }, {}};
    d.host_.configure(spec);
    auto* button = d.host_.window()->findChild<QToolButton*>("account");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(button->accessibleName().toStdString(), "First");
    EXPECT_FALSE(button->icon().isNull());
    ASSERT_TRUE(button->menu());
    Q_EMIT button->menu()->aboutToShow();
    ASSERT_EQ(button->menu()->actions().size(), 1);
    button->menu()->actions().front()->trigger();
    EXPECT_EQ(chosen, std::vector<std::string>{"Second"});
}
