// The view layer through the headless host: every construct driven and read
// (one table), state by position and by row id, the order of appear, change
// and disappear, re-rendering after announcements, environment objects,
// fields that keep their caret, delayed focus, alerts, saved geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/oslog/oslog.h"
#include "support/test_support.h"
#include "platform/defaults/defaults.h"
#include "platform/ui/app.h"
#include "platform/ui/geometry.h"
#include "platform/ui/headless_host.h"

namespace {

using namespace orbisk::ui;
using orbisk::VirtualClock;
using orbisk::dispatch::Millis;
using orbisk::dispatch::ManualQueue;

// Each Published field is tied to this object by `*this`, so writing one announces a change of the
// whole model. The starting values matter to the cases below: choice begins as "a", the flags as
// false and the texts as empty.
struct Model : ObservableObject {
    Published<std::string> name{*this, ""};
    Published<std::string> secret{*this, ""};
    Published<std::string> notes{*this, ""};
    Published<bool> flag{*this, false};
    Published<std::string> choice{*this, "a"};
    Published<std::string> region{*this, ""};
    Published<std::string> row{*this, ""};
    Published<bool> sheet{*this, false};
    Published<bool> alert{*this, false};
    // The last three members are plain. Actions write their traces here, and such a write
    // announces nothing, so it does not itself ask for a render.
    int presses = 0;
    int menu_builds = 0;
    std::vector<std::string> log;
};

class UiHeadless : public ::testing::Test {
protected:
    // The queue is built on the clock, so the clock must be declared before it. Time moves when a
    // test advances the queue, which lets delays be checked to the millisecond without waiting.
    VirtualClock clock_;
    ManualQueue queue_{clock_};
    std::shared_ptr<Model> model_ = std::make_shared<Model>();

    // Makes a host on the fixture's queue. The host calls the root function again on later
    // renders, so whatever a root captures by reference must outlive the host. Tests therefore
    // declare such variables before it and change them between renders.
    std::unique_ptr<HeadlessHost> host(std::function<Node()> root) {
        return std::make_unique<HeadlessHost>(queue_, std::move(root));
    }
};

// A view that reads the model from its environment, so announcements re-render it.
struct ModelView {
    // Receives the model found in the environment. Actions built here may keep a reference to it,
    // because the caller's shared pointer holds the model for as long as its host is in use.
    std::function<Node(Model&)> make;
    Node body(Context& cx) const {
        auto model = cx.environmentObject<Model>();
        // A missing model gives an empty view, so make is never called without one.
        if (!model) return EmptyView();
        return make(*model);
    }
};

// One row of the table. A fresh host is built from view, then drive acts on it and returns true if
// every step went as expected, refusals included. After that, check compares the model and the
// host's readings.
struct ConstructCase {
    const char* name;
    std::function<Node(Model&)> view;
    std::function<bool(HeadlessHost&)> drive;
    std::function<void(Model&, HeadlessHost&)> check;
};

TEST_F(UiHeadless, EveryConstructIsDrivenAndRead) {
    const ConstructCase cases[] = {
        {"text shows its words as they are",
         [](Model&) { return Text("<b>Bucket</b> & co"); },
         [](HeadlessHost&) { return true; },
         [](Model&, HeadlessHost& h) { EXPECT_EQ(h.read(by_label("<b>Bucket</b> & co")).value, "<b>Bucket</b> & co"); }},
        {"button runs its action",
         [](Model& m) { return Button("Add", [&m] { ++m.presses; }); },
         [](HeadlessHost& h) { return h.press(by_label("Add")) && h.press(by_label("Add")); },
         [](Model& m, HeadlessHost&) { EXPECT_EQ(m.presses, 2); }},
        {"disabled subtree refuses presses",
         [](Model& m) { return VStack({Button("Add", [&m] { ++m.presses; })}).disable(true); },
         [](HeadlessHost& h) { return !h.press(by_label("Add")); },
         [](Model& m, HeadlessHost& h) {
             // The drive step returned true because the press was refused. The zero here shows
             // that the refusal also kept the action from running.
             EXPECT_EQ(m.presses, 0);
             EXPECT_FALSE(h.read(by_label("Add")).enabled);
         }},
        {"image button found by its accessibility text; a path is no image name",
         [](Model& m) { return HStack({ImageButton("gear", "Settings", [&m] { ++m.presses; }), Image("../../etc/passwd", "Drive")}); },
         [](HeadlessHost& h) { return h.press(by_accessibility("Settings")); },
         [](Model& m, HeadlessHost& h) {
             EXPECT_EQ(m.presses, 1);
             EXPECT_EQ(h.read(by_accessibility("Drive")).value, "questionmark");
         }},
        {"text field writes each keystroke",
         [](Model& m) { return TextField("Name", m.name.binding()).onChange<std::string>(m.name.get(), [&m](const std::string&, const std::string& n) { m.log.push_back(n); }); },
         [](HeadlessHost& h) { return h.type(by_placeholder("Name"), "abc"); },
         [](Model& m, HeadlessHost& h) {
             EXPECT_EQ(m.name.get(), "abc");
             // Typing "abc" writes the binding three times, and a change is seen after each write.
             // A field that wrote once at the end would log just "abc".
             EXPECT_EQ(m.log, (std::vector<std::string>{"a", "ab", "abc"}));
             EXPECT_TRUE(h.read(by_placeholder("Name")).focused);
         }},
        {"secure field is masked in readings and dumps",
         [](Model& m) { return SecureField("Password", m.secret.binding()); },
         [](HeadlessHost& h) { return h.type(by_placeholder("Password"), "hunter2"); },
         [](Model& m, HeadlessHost& h) {
             EXPECT_EQ(m.secret.get(), "hunter2");
             // Seven asterisks, one for each character of "hunter2". The binding itself holds the
             // real text, as the line before checks.
             EXPECT_EQ(h.read(by_placeholder("Password")).value, "*******");
             for (const auto& line : h.dump()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
         }},
        {"text editor takes several lines",
         [](Model& m) { return TextEditor(m.notes.binding()).id("notes"); },
         [](HeadlessHost& h) { return h.type(by_id("notes"), "a\nb"); },
         [](Model& m, HeadlessHost&) { EXPECT_EQ(m.notes.get(), "a\nb"); }},
        {"toggle flips its binding",
         [](Model& m) { return Toggle("Hidden files", m.flag.binding()); },
         [](HeadlessHost& h) { return h.toggle(by_label("Hidden files")); },
         [](Model& m, HeadlessHost& h) {
             EXPECT_TRUE(m.flag.get());
             EXPECT_EQ(h.read(by_label("Hidden files")).value, "on");
         }},
        {"radio picker chooses by title; an item without value cannot be chosen",
         [](Model& m) {
             // Each entry is a title followed by the value written to the binding. "Other" has no
             // value, so choosing it must fail and leave the earlier choice "b" in place. The
             // reading gives the title, "Beta", not the value.
             return Picker("Class", m.choice.binding(), {{"Alpha", "a", ""}, {"Beta", "b", ""}, {"Other", std::nullopt, ""}}, PickerStyle::radio);
         },
         [](HeadlessHost& h) { return h.choose(by_label("Class"), "Beta") && !h.choose(by_label("Class"), "Other"); },
         [](Model& m, HeadlessHost& h) {
             EXPECT_EQ(m.choice.get(), "b");
             EXPECT_EQ(h.read(by_label("Class")).value, "Beta");
         }},
        {"picker marks nothing for an unknown value",
         [](Model& m) { return Picker("Class", m.choice.binding(), {{"Beta", "b", ""}}, PickerStyle::popup); },
         [](HeadlessHost&) { return true; },
         [](Model&, HeadlessHost& h) { EXPECT_EQ(h.read(by_label("Class")).value, ""); }},
        {"menu is built afresh on each open; headings cannot be chosen",
         [](Model& m) {
             return MenuButton("Actions", [&m] {
                 ++m.menu_builds;
                 // The heading carries no action and has other flags than the "Copy link" item
                 // below. That is why choosing "Share" is refused although its title is in the
                 // menu.
                 MenuItem heading{"Share", {}, "", "", "", false, true, false};
                 return std::vector<MenuItem>{heading, {"Copy link", [&m] { m.log.push_back("copy"); }, "1", "", "", true, false, false},
                                              MenuItem::make_separator()};
             });
         },
         [](HeadlessHost& h) { return h.choose(by_label("Actions"), "Copy link") && !h.choose(by_label("Actions"), "Share"); },
         [](Model& m, HeadlessHost&) {
             // Each choose call opens the menu and so builds it once. The refused choice of
             // "Share" counts too, which makes two.
             EXPECT_EQ(m.menu_builds, 2);
             EXPECT_EQ(m.log, std::vector<std::string>{"copy"});
         }},
        {"list selects a row by its text, through sections",
         [](Model& m) {
             std::vector<std::string> ids{"r1", "r2"};
             return List(m.row.binding(), {Section("Drives", {ForEach(ids, [](const std::string& s) { return s; },
                                                                       [](const std::string& s) { return Text("Row " + s); })})})
                 .id("drives");
         },
         [](HeadlessHost& h) { return h.choose(by_id("drives"), "Row r2"); },
         [](Model& m, HeadlessHost& h) {
             EXPECT_EQ(m.row.get(), "r2");
             // Rows are chosen by the text they show, "Row r2", but what is stored and read back
             // is the row's id, "r2".
             EXPECT_EQ(h.read(by_id("drives")).value, "r2");
         }},
        {"list rows dragged to a new place; a list without onMove refuses",
         [](Model& m) {
             std::vector<std::string> ids{"r1", "r2", "r3"};
             return VStack({List(m.row.binding(), {ForEach(ids, [](const std::string& s) { return s; }, [](const std::string& s) { return Text(s); })})
                                .onMove([&m](int from, int to) { m.log.push_back(std::to_string(from) + "->" + std::to_string(to)); })
                                .id("movable"),
                            List(m.row.binding(), {Text("fixed")}).id("fixed")});
         },
         [](HeadlessHost& h) {
             // The target is a place between rows, so with three rows 0 to 3 are valid and 3 means
             // after the last. Place 4 is refused, and so is a list that has no move handler. The
             // log then holds the single entry "0->3", so neither refusal called the handler.
             return h.move_row(by_id("movable"), "r1", 3) && !h.move_row(by_id("fixed"), "fixed", 0) &&
                    !h.move_row(by_id("movable"), "r1", 4);
         },
         [](Model& m, HeadlessHost&) { EXPECT_EQ(m.log, std::vector<std::string>{"0->3"}); }},
        {"pull-down picker and file-type icon",
         [](Model& m) {
             return HStack({Picker("New", m.choice.binding(), {{"Folder", "f", ""}, {"Bucket", "b", ""}}, PickerStyle::pulldown),
                            FileIcon("../report.pdf", "PDF")});
         },
         [](HeadlessHost& h) { return h.choose(by_label("New"), "Bucket"); },
         [](Model& m, HeadlessHost& h) {
             EXPECT_EQ(m.choice.get(), "b");
             EXPECT_EQ(h.read(by_accessibility("PDF")).value, "file-icon");
         }},
        {"image button with a menu: a press runs the action, a choice the item",
         [](Model& m) {
             // The action and the menu are separate paths on one control. One press and one choice
             // must leave presses at 1 and a single "add" in the log.
             return ImageButton("cloud", "Connections", [&m] { ++m.presses; }).with_menu([&m] {
                 return std::vector<MenuItem>{{"Add connection", [&m] { m.log.push_back("add"); }, "", "", "", true, false, false}};
             });
         },
         [](HeadlessHost& h) { return h.press(by_accessibility("Connections")) && h.choose(by_accessibility("Connections"), "Add connection"); },
         [](Model& m, HeadlessHost&) {
             EXPECT_EQ(m.presses, 1);
             EXPECT_EQ(m.log, std::vector<std::string>{"add"});
         }},
        {"hosted control: one coordinator per position, an update per render",
         [](Model& m) {
             return Hosted({"key-chooser", [] { return std::make_shared<int>(7); }, m.name.get()}).id("hosted");
         },
         [](HeadlessHost& h) {
             // The pointer from the first render is kept and compared after a second one. The same
             // address means the factory's object was reused and not made again.
             auto first = h.coordinator(by_id("hosted"));
             h.renderer().render();
             return first && first == h.coordinator(by_id("hosted"));
         },
         [](Model&, HeadlessHost& h) {
             // The cast has to name the type the factory made, an int here, because
             // static_pointer_cast does no check at run time.
             EXPECT_EQ(*std::static_pointer_cast<int>(h.coordinator(by_id("hosted"))), 7);
             // The host's first render counts as one update and the explicit render in the drive
             // step as the second, even though the hosted value did not change.
             EXPECT_EQ(h.hosted_updates(by_id("hosted")), 2);
         }},
        {"combo box completes a typed prefix on Return, or takes a chosen item",
         [](Model& m) { return ComboBox("Key", m.region.binding(), {"eu-west-1", "us-east-1"}); },
         [](HeadlessHost& h) { return h.type(by_placeholder("Key"), "EU") && h.press_return(); },
         [](Model& m, HeadlessHost& h) {
             // "EU" matched "eu-west-1", so the prefix is compared without regard to case and the
             // item's own spelling is stored.
             EXPECT_EQ(m.region.get(), "eu-west-1");
             EXPECT_TRUE(h.choose(by_placeholder("Key"), "us-east-1"));
             EXPECT_EQ(m.region.get(), "us-east-1");
         }},
        {"progress shows its fraction or spins",
         [](Model&) { return VStack({ProgressView(0.5).id("bar"), ProgressView().id("spin")}); },
         [](HeadlessHost&) { return true; },
         [](Model&, HeadlessHost& h) {
             // The fraction is read with two decimals, so 0.5 becomes "0.50".
             EXPECT_EQ(h.read(by_id("bar")).value, "0.50");
             EXPECT_EQ(h.read(by_id("spin")).value, "spinning");
         }},
        {"group box is found by its label and searched within",
         [](Model&) { return VStack({Text("Size"), GroupBox("Versioning", {Text("Size")}).id("box")}); },
         [](HeadlessHost&) { return true; },
         [](Model&, HeadlessHost& h) {
             const Node* box = h.find(by_label("Versioning"));
             // ASSERT leaves just this lambda, not the whole test. It is needed because the next
             // line uses the pointer.
             ASSERT_TRUE(box);
             // Searching under the box's path skips the "Size" text beside it. A search without a
             // path finds a different node, so the two results must differ.
             const Node* inner = h.find(by_label("Size").in(box->path));
             ASSERT_TRUE(inner);
             EXPECT_NE(inner, h.find(by_label("Size")));
         }},
        {"sheet opens from a binding; Return presses its default button and closes it",
         [](Model& m) {
             // The content function runs for the sheet while the binding is true. Its Save action
             // logs and then clears the same binding, and that is what closes the sheet.
             return Button("Open", [&m] { m.sheet = true; }).sheet(m.sheet.binding(), [&m] {
                 return VStack({Text("Rename"), Button("Save", [&m] { m.log.push_back("saved"); m.sheet = false; }).default_action()});
             });
         },
         [](HeadlessHost& h) { return !h.find(by_label("Rename")) && h.press(by_label("Open")) && h.find(by_label("Rename")) && h.press_return(); },
         [](Model& m, HeadlessHost& h) {
             EXPECT_EQ(m.log, std::vector<std::string>{"saved"});
             EXPECT_FALSE(m.sheet.get());
             EXPECT_FALSE(h.find(by_label("Rename")));
         }},
        {"alert shows while bound; its button runs and hides it",
         [](Model& m) {
             // The Cancel button has no action of its own. Delete logs its word without touching
             // the binding, so the hiding checked below is done by the alert.
             return Text("Body").alert_when(m.alert.binding(), Alert{"Delete?", "It cannot be undone", {{"Delete", [&m] { m.log.push_back("deleted"); }, AlertButton::Role::destructive}, {"Cancel", {}, AlertButton::Role::cancel}}});
         },
         [](HeadlessHost& h) { return h.alert_titles().empty(); },
         [](Model& m, HeadlessHost& h) {
             m.alert = true;
             // Setting the value from outside only queues a render. Without settle the alert would
             // not be up yet when its title is read.
             h.settle();
             EXPECT_EQ(h.alert_titles(), std::vector<std::string>{"Delete?"});
             EXPECT_TRUE(h.choose(by_label("Delete?"), "Delete"));
             EXPECT_EQ(m.log, std::vector<std::string>{"deleted"});
             EXPECT_FALSE(m.alert.get());
             EXPECT_TRUE(h.alert_titles().empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case keeps values, counts and logs of one case out of the next.
        model_ = std::make_shared<Model>();
        auto model = model_;
        auto make = c.view;
        // The root captures the shared pointer and the view function by value, so both stay valid
        // for each later render. ModelView then finds the model through the environment and not
        // through the capture.
        auto h = host([model, make] { return view(ModelView{make}).environmentObject(model); });
        // EXPECT lets check and the remaining cases run after a failed drive. The host's last
        // error is added to the failure to tell which step was refused.
        EXPECT_TRUE(c.drive(*h)) << h->last_error();
        c.check(*model, *h);
    }
}

TEST_F(UiHeadless, DumpListsConstructsWithTheirValues) {
    auto model = model_;
    // Set before the host exists, so its first render already shows "drive".
    model->name = "drive";
    auto h = host([model] {
        return VStack({Text("Title"), TextField("Name", model->name.binding()), Toggle("On", model->flag.binding()),
                       HStack({Spacer(), Divider(), Button("Go", [] {}).disable(true)})});
    });
    // Stacks, the spacer and the divider leave no line in the dump. The other constructs appear in
    // tree order, and a disabled button is marked as such.
    EXPECT_EQ(h->dump(), (std::vector<std::string>{"text \"Title\" = \"Title\"", "text-field \"Name\" = \"drive\"",
                                                   "toggle \"On\" = \"off\"", "button \"Go\" disabled"}));
}

// A view with one integer of state. For the label "a" it shows the text "a 0" and a button "+a",
// and both names are used to find it.
struct Counter {
    std::string label;
    Node body(Context& cx) const {
        auto count = cx.state(0);
        // The action captures the state handle by value, so it still works after body has
        // returned. It reads the present count at each press, so two presses give 2.
        return HStack({Text(label + " " + std::to_string(count.get())), Button("+" + label, [count] { count.set(count.get() + 1); })});
    }
};

struct OtherCounter {
    std::string label;
    Node body(Context& cx) const {
        // Starts at 100 and not 0, so state wrongly taken over from a Counter at the same place
        // would show up as another number.
        auto count = cx.state(100);
        return Text(label + " " + std::to_string(count.get()));
    }
};

TEST_F(UiHeadless, StateIsKeptByPositionAndDroppedOnRemoval) {
    bool show = true;
    bool other = false;
    // The flags are captured by reference. Changing one does not render by itself, so each change
    // below is followed by an explicit render.
    auto h = host([&] {
        std::vector<Node> children;
        // When the view is hidden, an EmptyView takes its place in the child list. The second
        // counter therefore stays at the same position and keeps its count of 1.
        if (show) children.push_back(other ? view(OtherCounter{"a"}) : view(Counter{"a"}));
        else children.push_back(EmptyView());
        children.push_back(view(Counter{"b"}));
        return VStack(std::move(children));
    });
    ASSERT_TRUE(h->press(by_label("+a")));
    ASSERT_TRUE(h->press(by_label("+a")));
    ASSERT_TRUE(h->press(by_label("+b")));
    EXPECT_TRUE(h->find(by_label("a 2")));
    h->renderer().render();  // a render with nothing changed keeps everything
    EXPECT_TRUE(h->find(by_label("a 2")));

    // The view has to be absent for one whole render for its state to be dropped. Setting the flag
    // back before rendering would leave the host nothing to notice.
    show = false;
    h->renderer().render();
    show = true;
    h->renderer().render();
    EXPECT_TRUE(h->find(by_label("a 0"))) << "state of a removed view comes back fresh";
    EXPECT_TRUE(h->find(by_label("b 1"))) << "its sibling keeps its own";

    other = true;  // another view type at the same position starts afresh
    h->renderer().render();
    EXPECT_TRUE(h->find(by_label("a 100")));
}

TEST_F(UiHeadless, RowsKeepStateByIdWhenTheListChanges) {
    std::vector<std::string> ids{"x", "y", "z"};
    auto h = host([&] {
        // Each string is its own id, so a row's state is tied to the string and not to its place.
        // The list is read anew at each render.
        return VStack({ForEach(ids, [](const std::string& s) { return s; }, [](const std::string& s) { return view(Counter{s}); })});
    });
    ASSERT_TRUE(h->press(by_label("+y")));
    ids = {"z", "y"};  // x gone, order changed
    h->renderer().render();
    EXPECT_TRUE(h->find(by_label("y 1")));
    EXPECT_TRUE(h->find(by_label("z 0")));
    EXPECT_FALSE(h->find(by_label("+x")));
    // x comes back and starts at 0, z leaves, and y has been there through all three renders and
    // still shows 1.
    ids = {"x", "y"};
    h->renderer().render();
    EXPECT_TRUE(h->find(by_label("x 0")));
    EXPECT_TRUE(h->find(by_label("y 1")));
}

// Rows of ForEach(cx, ...): counted where they are built (a row function
// captures nothing).
int g_kept_builds = 0;
using Hit = std::pair<std::string, std::string>;  // id, text

// Holds a pointer to the item vector, not a copy, so the vector must outlive the host and a change
// to it is seen at the next render. The two flags choose whether the rows sit in a list and
// whether they contain views with state.
struct KeptRows {
    const std::vector<Hit>* hits;
    Binding<std::string> chosen;
    bool in_list = true;
    bool with_views = false;
    Node body(Context& cx) const {
        // The two branches differ in their row functions, which have different types, so each
        // needs its own ForEach call. Both count into the global and both end up as a Node.
        Node rows = with_views ? ForEach(cx, *hits, [](const Hit& h) { return h.first; },
                                         [](const Hit& h) {
                                             ++g_kept_builds;
                                             return view(Counter{h.second});
                                         })
                               : ForEach(cx, *hits, [](const Hit& h) { return h.first; }, [](const Hit& h) {
                                     ++g_kept_builds;
                                     return Text(h.second);
                                 });
        // Outside a list the same row group becomes an ordinary child of a stack. This is the form
        // in which rows are expanded on each render.
        if (!in_list) return VStack({std::move(rows)});
        return List(chosen, std::move(rows)).id("hits");
    }
};

// Makes count items starting at number first, each with its number as id. For example, hits(3, 2)
// gives {"3", "hit 3"} and {"4", "hit 4"}.
std::vector<Hit> hits(int first, int count) {
    std::vector<Hit> out;
    for (int i = first; i < first + count; ++i) out.push_back({std::to_string(i), "hit " + std::to_string(i)});
    return out;
}

// A page appended builds the page's rows only; a changed item builds its
// own row again, rows that only moved are kept; every row is still found,
// read and chosen as before.
TEST_F(UiHeadless, KeptRowsAreBuiltOnlyForNewOrChangedItems) {
    std::vector<Hit> items = hits(0, 1000);
    auto h = host([&] { return view(KeptRows{&items, model_->row.binding()}); });
    // The host has already rendered once when it was made, which built the first 1000 rows.
    // Clearing the counter here leaves just the later renders to be counted.
    g_kept_builds = 0;
    h->renderer().render();
    EXPECT_EQ(g_kept_builds, 0) << "a render with nothing changed built rows";

    auto more = hits(1000, 1000);
    // The insert may move the elements in memory. That does no harm, as the view points to the
    // vector itself and not to its elements.
    items.insert(items.end(), more.begin(), more.end());
    h->renderer().render();
    EXPECT_EQ(g_kept_builds, 1000);
    EXPECT_TRUE(h->find(by_label("hit 3")));
    EXPECT_TRUE(h->find(by_label("hit 1999")));

    items[10].second = "changed";
    // The changed item has id "10" and stood at index 10. After the first item is erased it stands
    // at index 9, so one render has to cope with both a changed item and a shift of all rows.
    items.erase(items.begin());  // every later row moves up one place
    g_kept_builds = 0;
    h->renderer().render();
    EXPECT_EQ(g_kept_builds, 1) << "only the changed item's row is built";
    EXPECT_FALSE(h->find(by_label("hit 0")));
    EXPECT_FALSE(h->find(by_label("hit 10")));
    const Node* changed = h->find(by_label("changed"));
    ASSERT_TRUE(changed);
    // The key is the item's id, "10", although the row now stands at place 9.
    EXPECT_EQ(changed->key, "10");
    // The path must be up to date after the move. If kept rows held their old paths, the lookup
    // would land on a neighbouring row.
    EXPECT_EQ(h->renderer().node_at(changed->path), changed);

    ASSERT_TRUE(h->choose(by_id("hits"), "hit 20")) << h->last_error();
    // The row is chosen by its text, and the id of the item behind it is stored.
    EXPECT_EQ(model_->row.get(), "20");
    auto dump = h->dump();
    EXPECT_EQ(std::count(dump.begin(), dump.end(), "text \"hit 1999\" = \"hit 1999\""), 1);
    // 2000 items less the erased one leave 1999 rows, and the list has a line of its own.
    EXPECT_EQ(dump.size(), 1u + 1999u);  // the list and its rows
}

// Rows merged among kept rows (a sorted list taking a page), moved,
// dropped or reversed: only rows of new items are built, the rows come in
// the items' order, and each row is found at its path after the move.
TEST_F(UiHeadless, KeptRowsFollowItemsMergedMovedOrDropped) {
    // Makes items like hits() does, but from any numbers in any order, so a case can be written as
    // two short lists of ids.
    auto of = [](std::vector<int> ids) {
        std::vector<Hit> out;
        for (int i : ids) out.push_back({std::to_string(i), "hit " + std::to_string(i)});
        return out;
    };
    const struct {
        const char* name;
        std::vector<int> before, after;
        // The number of ids in after that are not in before. In the first case 0, 2, 6 and 10 are
        // new, so 4 rows are built. In the reversed case only 8 is new, and dropping 2 costs
        // nothing.
        int built;
    } cases[] = {
        {"a page merged in", {1, 3, 5, 7, 9}, {0, 1, 2, 3, 5, 6, 7, 9, 10}, 4},
        {"merged after an unchanged start", {1, 3, 5}, {1, 2, 3, 4, 5}, 2},
        {"rows moved", {1, 2, 3, 4, 5}, {5, 1, 4, 2, 3}, 0},
        {"reversed, one dropped, one new", {1, 2, 3, 4}, {8, 4, 3, 1}, 1},
        {"all replaced", {1, 2}, {3, 4, 5}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Hit> items = of(c.before);
        auto h = host([&] { return view(KeptRows{&items, model_->row.binding()}); });
        // All items are replaced by newly made ones at the same vector. Rows can thus be kept only
        // by matching id and equal content, not by the address of an item.
        items = of(c.after);
        g_kept_builds = 0;
        h->renderer().render();
        EXPECT_EQ(g_kept_builds, c.built);
        const Node* list = h->find(by_id("hits"));
        ASSERT_TRUE(list);
        std::vector<std::string> shown;
        // A std::function, because the lambda has to call itself to go down the tree.
        std::function<void(const Node&)> walk = [&](const Node& n) {
            // Kept rows are stored in the node's block and not among its children. A walk through
            // the children alone would find no rows, so both are visited.
            if (n.block)
                for (const Node& row : n.block->rows) {
                    shown.push_back(row.key);
                    // Compares addresses, so the path must lead to this very row and not to
                    // another one with the same text.
                    EXPECT_EQ(h->renderer().node_at(row.path), &row) << row.key;
                    const Node* found = h->find(by_label("hit " + row.key));
                    EXPECT_TRUE(found && found->key == row.key) << row.key;
                }
            for (const Node& child : n.children) walk(child);
        };
        walk(*list);
        std::vector<std::string> wanted;
        for (const Hit& hit : items) wanted.push_back(hit.first);
        EXPECT_EQ(shown, wanted);
        // Guards the back() calls below, which are undefined for an empty vector.
        if (!c.after.empty()) {
            const std::string last = "hit " + std::to_string(c.after.back());
            ASSERT_TRUE(h->choose(by_id("hits"), last)) << h->last_error();
            // Choosing the last row shows that a moved row stores its own item's id. In the "rows
            // moved" case the last row is 3, which had stood third before.
            EXPECT_EQ(model_->row.get(), std::to_string(c.after.back()));
        }
    }
}

// Kept rows outside a list, or rows with views of their own, are expanded
// on each render like any others: found, and their views keep state by id.
TEST_F(UiHeadless, KeptRowsOutsideAListOrWithViewsAreExpandedAsUsual) {
    std::vector<Hit> items = hits(0, 3);
    bool in_list = false, with_views = false;
    // Both flags are read at each render, so one host can switch from plain rows in a stack to
    // counters in a list.
    auto h = host([&] { return view(KeptRows{&items, model_->row.binding(), in_list, with_views}); });
    EXPECT_TRUE(h->find(by_label("hit 2")));
    in_list = with_views = true;
    h->renderer().render();
    // The rows now hold counters labelled "hit 1" and so on. The button is therefore "+hit 1" and
    // the text after one press is "hit 1 1".
    ASSERT_TRUE(h->press(by_label("+hit 1"))) << h->last_error();
    EXPECT_TRUE(h->find(by_label("hit 1 1")));
    items.erase(items.begin());
    g_kept_builds = 0;
    h->renderer().render();
    // The row function is not called for the rows that stay, although they have moved up one
    // place. The count of 1 checked next lives in the counter's state, which follows the id.
    EXPECT_EQ(g_kept_builds, 0);
    EXPECT_TRUE(h->find(by_label("hit 1 1")));
    EXPECT_FALSE(h->find(by_label("+hit 0")));
}

// An item that counts its comparisons: a kept row list that compares the
// items shown before each page costs the whole list per page.
int g_item_compares = 0;
struct CountedHit {
    std::string text;
    // Every comparison of two items goes through here, so the global shows exactly how many were
    // made. Comparing plain strings elsewhere adds nothing to it.
    bool operator==(const CountedHit& other) const {
        ++g_item_compares;
        return text == other.text;
    }
};

struct GrowingRows {
    const GrowingList<CountedHit>* hits;
    Node body(Context& cx) const {
        // The selection is a constant binding, as these rows are looked at and never chosen. The
        // id function is given the item's place as well, and uses it as the id.
        return List(Binding<std::string>::constant(""),
                    ForEach(cx, *hits, [](const CountedHit&, std::size_t at) { return std::to_string(at); },
                            [](const CountedHit& h) {
                                ++g_kept_builds;
                                return Text(h.text);
                            }))
            .id("hits");
    }
};

// Makes items numbered from first. For example, counted(7, 2) gives "hit 7" and "hit 8".
std::vector<CountedHit> counted(int first, int count) {
    std::vector<CountedHit> out;
    for (int i = first; i < first + count; ++i) out.push_back({"hit " + std::to_string(i)});
    return out;
}

// Rows of a growing list: a page appended builds that page's rows and reads
// no item shown before, however long the list; anything else than appending
// (assigned, cleared, another list) builds every row again, so no row of the
// old items stays. The per-position ids are those of the items' places.
TEST_F(UiHeadless, GrowingListRowsCostOnlyTheNewPage) {
    GrowingList<CountedHit> list(counted(0, 1000));
    auto h = host([&] { return view(GrowingRows{&list}); });
    ASSERT_TRUE(h->find(by_label("hit 999")));
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        // Both counters are cleared before the page is added, so a comparison made by the append
        // itself would be counted as well.
        g_kept_builds = 0;
        g_item_compares = 0;
        list.append(counted(page * 1000, 1000));
        h->renderer().render();
        // The list grows from 1000 to 4000 items over the three rounds, while the number of rows
        // built stays at 1000 a round.
        EXPECT_EQ(g_kept_builds, 1000);
        EXPECT_EQ(g_item_compares, 0) << "items shown before were read again";
    }
    const Node* last = h->find(by_label("hit 3999"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->key, "3999");
    g_kept_builds = 0;
    h->renderer().render();
    EXPECT_EQ(g_kept_builds, 0) << "a render with nothing new built rows";

    struct Case {
        const char* name;
        std::function<void()> change;
        // The number of rows expected, which is also the number of builds expected, since each
        // change makes all rows anew.
        std::size_t rows;
    };
    // The changes run one after another on the same list and host, so each starts from the last
    // one's result. The first keeps the length at 4000, so length alone cannot reveal the change.
    // The last copies the two items left by the second, adds one and moves the copy back. All 3
    // rows are built, although two items are equal to those shown.
    const Case cases[] = {
        {"assigned the same length", [&] { list.assign(counted(10, 4000)); }, 4000},
        {"cleared, then one page", [&] { list.clear(); list.append(counted(7, 2)); }, 2},
        {"a copy that grew apart", [&] {
             GrowingList<CountedHit> other = list;
             other.append(counted(100, 1));
             list = std::move(other);
         }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        g_kept_builds = 0;
        h->renderer().render();
        EXPECT_EQ(static_cast<std::size_t>(g_kept_builds), c.rows);
        EXPECT_EQ(h->dump().size(), 1u + c.rows);
        // The last row must come from the new items: "hit 4009", then "hit 8", then "hit 100".
        EXPECT_TRUE(h->find(by_label(list.items().back().text)));
    }
    // Checked after the last case because the first one, numbered 10 to 4009, still contains this
    // text.
    EXPECT_FALSE(h->find(by_label("hit 3999")));
}

// The same page appended to a plain vector of items compares every item
// shown before (the list cannot know they stayed): the cost the growing
// list saves.
TEST_F(UiHeadless, KeptRowsOfAVectorCompareTheItemsShownBefore) {
    std::vector<CountedHit> items = counted(0, 1000);
    struct VectorRows {
        const std::vector<CountedHit>* hits;
        Node body(Context& cx) const {
            // Here the item's text is its id. Ids are compared as strings and so do not add to the
            // item count.
            return List(Binding<std::string>::constant(""),
                        ForEach(cx, *hits, [](const CountedHit& h) { return h.text; }, [](const CountedHit& h) { return Text(h.text); }));
        }
    };
    auto h = host([&] { return view(VectorRows{&items}); });
    g_item_compares = 0;
    auto more = counted(1000, 1000);
    items.insert(items.end(), more.begin(), more.end());
    h->renderer().render();
    // One comparison for each of the 1000 items shown before. The 1000 new ones have nothing to be
    // compared with.
    EXPECT_EQ(g_item_compares, 1000);
    EXPECT_TRUE(h->find(by_label("hit 1999")));
}

TEST_F(UiHeadless, GoneRowsLeaveBeforeAnyUpdateAndAppearChangeRunInOrder) {
    std::vector<std::string> log;
    std::vector<std::string> ids{"1", "2", "3"};
    int generation = 0;
    auto h = host([&] {
        std::vector<std::string> rows = ids;
        // The head text has no change handler and never leaves, so it shows up in the log just
        // once, at the first render.
        return VStack({Text("head").onAppear([&] { log.push_back("appear head"); }),
                       ForEach(rows, [](const std::string& s) { return s; },
                               [&, rows](const std::string& s) {
                                   return Text("row " + s)
                                       .onAppear([&log, s] { log.push_back("appear " + s); })
                                       .onDisappear([&log, s] { log.push_back("disappear " + s); })
                                       .onChange<int>(generation, [&log, s](const int& o, const int& n) {
                                           log.push_back("change " + s + " " + std::to_string(o) + "->" + std::to_string(n));
                                       });
                               })})
            .onAppear([&] { log.push_back("appear stack"); });
    });
    // The parent appears before its children, and these in tree order. No change is logged, since
    // a first value has nothing to differ from.
    EXPECT_EQ(log, (std::vector<std::string>{"appear stack", "appear head", "appear 1", "appear 2", "appear 3"}));
    log.clear();
    ids = {"1", "4"};
    ++generation;
    h->renderer().render();
    // Rows 2 and 3 leave first, then row 4 appears, and the change of row 1 comes last although
    // that row stands first. Row 4 logs no change, because 1 is the first generation it sees.
    EXPECT_EQ(log, (std::vector<std::string>{"disappear 2", "disappear 3", "appear 4", "change 1 0->1"}));
    log.clear();
    h->renderer().render();  // nothing changed: nothing runs
    EXPECT_TRUE(log.empty());
}

TEST_F(UiHeadless, AnnouncementsReRenderOnceOnTheMainQueueAfterTheValueIsStored) {
    auto model = model_;
    std::vector<std::string> seen_at_announcement;
    // The callback runs while the old value is still stored, so it records what a listener can
    // read at that moment.
    auto token = model->subscribe([&] { seen_at_announcement.push_back(model->name.get()); });
    auto h = host([model] { return view(ModelView{[](Model& m) { return Text("name:" + m.name.get()); }}).environmentObject(model); });
    // Taken after the host's first render, so the counts below measure just what the announcements
    // cause.
    auto renders = h->renderer().render_count();
    model->name = "one";
    model->name = "two";
    // An announcement without a new value. It is the third one, finds "two" already stored, and
    // still leads to no render of its own.
    model->objectWillChange();
    EXPECT_EQ(seen_at_announcement, (std::vector<std::string>{"", "one", "two"})) << "announce first, then store";
    EXPECT_EQ(h->renderer().render_count(), renders) << "nothing renders outside the main queue";
    h->settle();
    // Three announcements are gathered into one render, which then shows the latest value.
    EXPECT_EQ(h->renderer().render_count(), renders + 1);
    EXPECT_TRUE(h->find(by_label("name:two")));
    // The callback refers to a local vector, while the model belongs to the fixture and lives
    // longer. It has to be removed before the vector is gone.
    model->unsubscribe(token);
}

struct NeedsModel {
    Node body(Context& cx) const {
        auto model = cx.environmentObject<Model>();
        return Text(model ? "has model" : "no model");
    }
};

TEST_F(UiHeadless, EnvironmentObjectsAreFoundByTypeInTheirSubtreeOnly) {
    // The sink has to exist before the host, because the message is written during the host's
    // first render.
    orbisk::oslog::CaptureSink sink;
    auto model = model_;
    // The two views are siblings, and the object is attached to the first alone. Finding it in the
    // second would mean it had leaked out of its subtree.
    auto h = host([model] { return VStack({view(NeedsModel{}).environmentObject(model), view(NeedsModel{})}); });
    EXPECT_TRUE(h->find(by_label("has model")));
    // The placeholder comes from the host and not from the view, whose own text for this case is
    // "no model".
    const Node* placeholder = h->find(by_id("missing-environment-object"));
    ASSERT_TRUE(placeholder) << "a missing environment object shows a placeholder";
    EXPECT_NE(placeholder->text.find("Missing environment object"), std::string::npos);
    bool logged = false;
    // Other messages may be captured too, so it is enough that one of them contains the words.
    for (const auto& m : sink.messages()) logged |= m.find("no environment object") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(UiHeadless, SameTextFromARenderKeepsTheCaret) {
    auto model = model_;
    auto h = host([model] { return view(ModelView{[](Model& m) { return TextField("Name", m.name.binding()); }}).environmentObject(model); });
    ASSERT_TRUE(h->type(by_placeholder("Name"), "abc"));
    // Puts the caret between "a" and "b", so that a caret thrown to the end by a render would show
    // in the text.
    ASSERT_TRUE(h->set_cursor(by_placeholder("Name"), 1));
    ASSERT_TRUE(h->type(by_placeholder("Name"), "XY"));  // each keystroke re-renders with the same text
    EXPECT_EQ(model->name.get(), "aXYbc");
    // The caret was at 1 and two characters were typed, which gives 3. Had it jumped to the end
    // after the first key, the text would be "aXbcY".
    EXPECT_EQ(h->read(by_placeholder("Name")).cursor, 3);
    model->name = "other";  // a different text from the model puts the caret at the end
    h->settle();
    EXPECT_EQ(h->read(by_placeholder("Name")).value, "other");
    // "other" has five characters, so 5 is the place after the last one.
    EXPECT_EQ(h->read(by_placeholder("Name")).cursor, 5);
}

TEST_F(UiHeadless, DelayedFocusLandsOnlyWhileItsFieldIsShown) {
    auto model = model_;
    auto h = host([model] {
        return view(ModelView{[](Model& m) {
            return Text("main").sheet(m.sheet.binding(), [&m] { return TextField("New name", m.name.binding()).focus_after(200); });
        }}).environmentObject(model);
    });
    model->sheet = true;
    h->settle();
    // Stops one millisecond short of the 200. The next step reaches it exactly, so both sides of
    // the limit are checked.
    queue_.advance(Millis(199));
    EXPECT_FALSE(h->read(by_placeholder("New name")).focused);
    queue_.advance(Millis(1));
    EXPECT_TRUE(h->read(by_placeholder("New name")).focused);

    model->sheet = false;
    h->settle();
    model->sheet = true;
    h->settle();
    // Half of the delay passes before the sheet is closed again, so a focus step is still waiting
    // when its field goes away.
    queue_.advance(Millis(100));
    model->sheet = false;  // closed within the 200 ms
    h->settle();
    queue_.advance(Millis(500));
    // The time for the step has long passed, and nothing has the focus, neither the removed field
    // nor another node.
    EXPECT_EQ(h->focused_path(), "");
    model->sheet = true;  // shown anew: the old step does not reach the new field
    h->settle();
    // 150 ms is short of the new field's own 200. A focus seen now could only come from the
    // earlier showing.
    queue_.advance(Millis(150));
    EXPECT_FALSE(h->read(by_placeholder("New name")).focused);
}

TEST_F(UiHeadless, AlertWithoutAWindowIsShownApplicationModalWithCodes) {
    auto h = host([] { return Text("x"); });
    int code = 0;
    // The false passed last says there is no window to attach to, so the alert is shown for the
    // whole application. The code starts at 0 and is set by the callback once a button is chosen.
    h->present_alert({"Could not save", "The server said <i>no</i>", {"Retry", "Cancel"}, true, [&](int c) { code = c; }}, false);
    EXPECT_TRUE(h->last_alert_application_modal());
    EXPECT_EQ(h->alert_titles(), std::vector<std::string>{"Could not save"});
    EXPECT_TRUE(h->choose_alert_button("Cancel"));
    // Codes count up from kFirstButton in the order of the buttons, and "Cancel" is the second
    // one.
    EXPECT_EQ(code, kFirstButton + 1);
    EXPECT_TRUE(h->alert_titles().empty());
}

TEST_F(UiHeadless, HoverReachesTheView) {
    bool hovered = false;
    // One handler serves both directions: it is given true when the pointer enters and false when
    // it leaves.
    auto h = host([&] { return Text("row").onHover([&](bool in) { hovered = in; }); });
    EXPECT_TRUE(h->hover(by_label("row"), true));
    EXPECT_TRUE(hovered);
    EXPECT_TRUE(h->hover(by_label("row"), false));
    EXPECT_FALSE(hovered);
}

// Preference panes whose choice is the view's own state.
struct PreferencesView {
    std::vector<std::string>* log;
    Node body(Context& cx) const {
        // The std::string makes the state a string and not a pointer to characters, as the pane
        // ids are strings. A choice written through the binding lands in this state and is kept
        // from render to render.
        auto pane = cx.state(std::string("general"));
        // The inner functions capture this copy of the pointer. Naming the member in them would
        // capture the view itself, which need not exist any more when the button is pressed.
        auto* l = log;
        return Panes(pane.binding(), {{"general", "General", "gear", [] { return Text("General settings"); }},
                                      {"updates", "Updates", "arrow", [l] { return Button("Check for update...", [l] { l->push_back("check"); }); }}})
            .id("prefs");
    }
};

// Runs with the user defaults in a folder of its own.
class UiWindows : public UiHeadless {
protected:
    void SetUp() override {
        // The text getenv returns may become invalid once the environment is changed, so it is
        // copied before setenv. had_ tells a variable that was unset from one that was set but
        // empty.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        saved_ = old ? old : "";
        had_ = old != nullptr;
        ::setenv("XDG_CONFIG_HOME", config_.str().c_str(), 1);
    }
    // The environment belongs to the whole process, so it is put back for the tests that follow.
    // Hosts are local to the test bodies and are gone by now.
    void TearDown() override {
        if (had_) ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }
    orbisk_test::TempDir config_;
    std::string saved_;
    bool had_ = false;
};

TEST_F(UiWindows, WindowTitleHidingAndASavedFrameOffEveryScreen) {
    auto h = host([] { return Text("x"); });
    WindowSpec spec;
    spec.title = "Orbisk";
    spec.autosave = "main";
    spec.hide_on_close = true;
    // The size is used at the first showing, but the origin is not: the window is centred. On a
    // screen of 1920 by 1080 that gives (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240.
    spec.frame = {0, 0, 800, 600};
    h->configure(spec);
    EXPECT_EQ(h->frame(), (Rect{560, 240, 800, 600})) << "first showing: centred";
    h->set_title("Orbisk", "my-bucket");
    EXPECT_EQ(h->title(), "Orbisk — my-bucket");
    h->raise();
    EXPECT_TRUE(h->is_key());
    h->move({3000, 2000, 800, 600});  // onto a screen that is later gone
    // With hide_on_close set, close() returns false and the window is merely hidden, so show() can
    // bring it back.
    EXPECT_FALSE(h->close()) << "refused: hidden instead";
    EXPECT_FALSE(h->visible());
    h->show();
    EXPECT_TRUE(h->visible());

    // A second host with the same autosave name stands for the next start. It has one smaller
    // screen, where the centre is (1280 - 800) / 2 = 240 and (800 - 600) / 2 = 100.
    auto again = host([] { return Text("x"); });
    again->configure(spec, {{0, 0, 1280, 800}});
    EXPECT_EQ(again->frame(), (Rect{240, 100, 800, 600})) << "a saved frame off every screen comes back on one";
    // Overwrites the stored frame with text that is no frame. Configuring again must fall back to
    // the centred position and not fail.
    orbisk::defaults::Defaults::standard().set(frame_key("main"), std::string("garbage"));
    again->configure(spec, {{0, 0, 1280, 800}});
    EXPECT_EQ(again->frame(), (Rect{240, 100, 800, 600})) << "an unreadable saved frame is ignored";
}

TEST_F(UiWindows, SplitWidthsAreClampedWhenSavedAndWhenRead) {
    // Stored widths are strings. With the limits below, 20 is raised to 150, 5000 is cut to 2000
    // and 300 stays.
    orbisk::defaults::Defaults::standard().set(split_key("main"), std::vector<std::string>{"20", "5000", "300"});
    auto split = [] {
        return Split({Text("sidebar"), Text("content"), Text("inspector")}, {{150, 300}, {400, 2000}, {200, 350}}, "main").id("split");
    };
    // The same function is the root of both hosts, so the split has the same name and limits in
    // each and they share one saved entry.
    auto h = host(split);
    EXPECT_EQ(h->split_widths(by_id("split")), (std::vector<int>{150, 2000, 300}));
    // The drag goes past the limits on both sides: 310 is cut to 300 and 100 raised to 200. The
    // second host then reads back the clamped widths.
    ASSERT_TRUE(h->drag_split(by_id("split"), {310, 500, 100}));
    EXPECT_EQ(h->split_widths(by_id("split")), (std::vector<int>{300, 500, 200}));
    auto again = host(split);
    EXPECT_EQ(again->split_widths(by_id("split")), (std::vector<int>{300, 500, 200}));
}

TEST_F(UiWindows, ToolbarMenusPanesStatusItemAndPasteboard) {
    std::vector<std::string> log;
    auto h = host([&log] { return view(PreferencesView{&log}); });
    WindowSpec spec;
    spec.title = "Preferences";
    // The first list names "missing", for which the factory returns nothing. Such an id gets no
    // item and no "will add" call, as the log below shows.
    spec.toolbar = Toolbar{{"add", "space", "search", "missing"},
                           {"add", "space", "search"},
                           [this, &log](const std::string& id) -> std::optional<ToolbarItem> {
                               if (id == "add") return ToolbarItem{"add", "Add", "plus", ToolbarItem::Kind::button, [&log] { log.push_back("add"); }, {}, {}, {}, {}, {}};
                               if (id == "space") return ToolbarItem{"space", "", "", ToolbarItem::Kind::flexible_space, {}, {}, {}, {}, {}, {}};
                               if (id == "search") {
                                   // The search item has a callback for each edit, one for the
                                   // start and one for the end, and a binding to the model's name.
                                   // Typing "ab" therefore logs "start", "search a", "search ab"
                                   // and "end".
                                   return ToolbarItem{"search", "Search", "", ToolbarItem::Kind::search, {},
                                                      [&log](const std::string& t) { log.push_back("search " + t); },
                                                      [&log] { log.push_back("start"); }, [&log] { log.push_back("end"); },
                                                      model_->name.binding(), {}};
                               }
                               return std::nullopt;
                           },
                           [&log](const std::string& id) { log.push_back("will add " + id); }};
    int builds = 0;
    spec.menus.push_back(application_menu("Orbisk", [&log] { log.push_back("prefs"); }, [&log] { log.push_back("quit"); }));
    // The item's title contains the number of the build. "Drive 2" can thus be chosen only if the
    // menu was built a second time.
    spec.menus.push_back(Menu{"Drives", [&builds] {
                                  ++builds;
                                  return std::vector<MenuItem>{{"Drive " + std::to_string(builds), {}, "", "", "", true, false, false}};
                              }});
    h->configure(spec);
    EXPECT_EQ(h->toolbar_items(), (std::vector<std::string>{"add", "space", "search"})) << "an item the factory cannot make is left out";
    EXPECT_TRUE(h->choose_toolbar("Add"));
    EXPECT_TRUE(h->search("search", "ab"));
    EXPECT_TRUE(h->choose_menu("Orbisk", "Preferences…"));
    EXPECT_TRUE(h->choose_menu("Drives", "Drive 1"));
    EXPECT_TRUE(h->choose_menu("Drives", "Drive 2")) << "menus are rebuilt on each open";
    EXPECT_EQ(log, (std::vector<std::string>{"will add add", "will add space", "will add search", "add", "start", "search a",
                                              "search ab", "end", "prefs"}));
    // The bound field: each edit sets the binding; emptying what it reads
    // empties the field at the next render.
    EXPECT_EQ(model_->name.get(), "ab");
    EXPECT_EQ(h->search_text("search"), "ab");
    // The write changes the model at once, but the field goes on showing "ab" until a render reads
    // the binding again.
    model_->name = "";
    EXPECT_EQ(h->search_text("search"), "ab");
    h->renderer().render();
    EXPECT_EQ(h->search_text("search"), "");
    // The menu can be built without a window, and its actions may be empty because none is run
    // here.
    MenuItem prefs = application_menu("Orbisk", {}, {}).make_items().front();
    EXPECT_EQ(prefs.key_equivalent, "Ctrl+,");

    EXPECT_EQ(h->read(by_id("prefs")).value, "General");
    EXPECT_TRUE(h->find(by_label("General settings")));
    // The pane is chosen by its title, while its id "updates" goes into the view's state. The old
    // pane's content must then be gone from the tree, not just covered.
    ASSERT_TRUE(h->choose(by_id("prefs"), "Updates"));
    EXPECT_FALSE(h->find(by_label("General settings")));
    EXPECT_TRUE(h->press(by_label("Check for update...")));
    EXPECT_EQ(log.back(), "check");

    // The last argument says whether there is a tray. Without one the item is not kept, and a
    // click on it returns false.
    h->set_status_item({"IconTemplate", "Orbisk", [&log] { log.push_back("status"); }}, false);
    EXPECT_FALSE(h->has_status_item()) << "no tray, no status item";
    EXPECT_FALSE(h->click_status_item());
    h->set_status_item({"IconTemplate", "Orbisk", [&log] { log.push_back("status"); }}, true);
    EXPECT_TRUE(h->click_status_item());
    EXPECT_EQ(log.back(), "status");

    pasteboard().set_string("s3://bucket/key");
    EXPECT_EQ(pasteboard().string(), "s3://bucket/key");
}

TEST_F(UiHeadless, PopoverStripReportsThePointerAndTransientOnesCloseOnAClickElsewhere) {
    // The second argument is the height of the first screen, which is read back further down.
    HeadlessPopover popover(queue_, 900);
    popover.set_content([] { return Text("content"); }, Size{400, 500});
    EXPECT_EQ(popover.content_size(), (Size{400, 500}));
    EXPECT_TRUE(popover.content()->find(by_label("content")));
    std::vector<std::string> log;
    // Makes a callback that logs its word with the pointer's position, cut to whole numbers. The
    // word is a string literal, so keeping the bare pointer is fine.
    auto record = [&log](const char* what) { return [&log, what](double x, double y) { log.push_back(std::string(what) + " " + std::to_string(int(x)) + "," + std::to_string(int(y))); }; };
    // The strip covers x from 10 to 390 and y from 498 to 502.
    popover.set_strip(Rect{10, 498, 380, 4}, {[&log] { log.push_back("enter"); }, [&log] { log.push_back("exit"); }, record("press"), record("drag"), record("release")});
    // x = 5 lies left of the strip, so neither this move nor the press and release after it are
    // logged.
    popover.move_pointer(5, 499);  // beside the strip
    popover.press();
    popover.release();
    popover.move_pointer(200, 499);
    popover.press();
    // y = 540 is below the strip, but the press began inside it, so the drag is still reported.
    popover.drag_to(200, 540);
    popover.move_pointer(200, 600);  // leaving while dragging is still reported
    popover.release();
    // The exit comes with the pointer move and not with the drag. The release at 600 is still
    // delivered after it, because the strip keeps the pointer until the button is let go.
    EXPECT_EQ(log, (std::vector<std::string>{"enter", "press 200,499", "drag 200,540", "exit", "release 200,600"}));
    popover.set_cursor(Cursor::resize_up_down);
    EXPECT_EQ(popover.cursor(), Cursor::resize_up_down);
    EXPECT_EQ(popover.first_screen_height(), 900);

    popover.show();
    popover.click_outside();
    EXPECT_TRUE(popover.shown()) << "not transient: stays";
    // The same click closes the popover once it is transient, and transience may be set while it
    // is already shown.
    popover.set_transient(true);
    popover.click_outside();
    EXPECT_FALSE(popover.shown());
}

TEST(UiGeometry, SavedFramesAndWidthsComeBackWithinBounds) {
    // Two screens side by side. The second begins at x = 1920 and is 56 lower in height, so the
    // limits depend on which screen is picked.
    const std::vector<Rect> screens{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* name;
        // In the half-off case x is kept, as 1000 + 800 fits in 1920, while y becomes 1080 - 600 =
        // 480. Across two screens, the first is covered by 220 x 180 = 39600 and the second by 580
        // x 124 = 71920. The second wins, so x moves to 1920 and y to 1024 - 600 = 424.
        Rect saved, expected;
    } cases[] = {
        {"on a screen: as saved", {100, 100, 800, 600}, {100, 100, 800, 600}},
        {"on the second screen", {2000, 50, 800, 600}, {2000, 50, 800, 600}},
        {"off every screen: centred on the first", {5000, 5000, 800, 600}, {560, 240, 800, 600}},
        {"half off: moved inside", {1000, 900, 800, 600}, {1000, 480, 800, 600}},
        {"across two screens: onto the one it covers most", {1700, 900, 800, 600}, {1920, 424, 800, 600}},
        {"larger than the screen: shrunk", {-50, -50, 4000, 3000}, {0, 0, 1920, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clamp_frame(c.saved, screens), c.expected);
    }
    // With no screens there is nothing to fit into, so the frame comes back as it was.
    EXPECT_EQ(clamp_frame({1, 2, 3, 4}, {}), (Rect{1, 2, 3, 4}));
    EXPECT_EQ(clamp_widths({50, 2000, 300}, {{150, 300}, {400, 900}, {200, 400}}), (std::vector<int>{150, 900, 300}));
    // No saved widths: each pane without one gets its lower limit.
    EXPECT_EQ(clamp_widths({}, {{150, 300}}), std::vector<int>{150});
}

} // namespace

namespace {

// Counts the copies of the callable it sits in: a row node copied copies it.
struct CopyCounter {
    // Shared by all copies, so a copy made deep inside a container still adds to the number the
    // test reads.
    std::shared_ptr<int> copies = std::make_shared<int>(0);
    CopyCounter() = default;
    // Takes over the shared count and then adds one. The source must not have been moved from,
    // since its pointer would be null.
    CopyCounter(const CopyCounter& other) : copies(other.copies) { ++*copies; }
    // Moving hands the pointer on without counting, so the number shows real copies alone.
    CopyCounter(CopyCounter&&) noexcept = default;
    // Without assignment, construction is the one way to duplicate a counter, and no copy escapes
    // the count.
    CopyCounter& operator=(const CopyCounter&) = delete;
    CopyCounter& operator=(CopyCounter&&) = delete;
    // Does nothing, but must be callable so that it can be stored as a row's action.
    void operator()() const {}
};

} // namespace

// A long list is built from its items without copying any row node: neither
// while the row group grows nor when the group is handed to List in braces.
TEST(UiRows, AListOfManyRowsIsBuiltWithoutCopyingARow) {
    CopyCounter counter;
    std::vector<int> items(5'000);
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
    Node list = List(Binding<std::string>::constant(""),
                     {ForEach(items, [](int i) { return std::to_string(i); },
                              [&counter](int i) {
                                  Node row = Text("row " + std::to_string(i));
                                  // Copies the counter once on purpose and moves that copy into
                                  // the action. From here on, copying the row would copy its
                                  // action and raise the count above one per row.
                                  row.action = std::function<void()>(std::move(CopyCounter(counter)));
                                  return row;
                              })});
    // The counter itself was copied once into each row's action.
    EXPECT_EQ(*counter.copies, static_cast<int>(items.size()));
    // The braces hold one node, the row group, so the list has a single child and the 5000 rows
    // are children of that group.
    ASSERT_EQ(list.children.size(), 1u);
    EXPECT_EQ(list.children[0].children.size(), items.size());
    EXPECT_EQ(list.children[0].children.back().key, "4999");
    // One row in braces is still one row.
    Node single = List(Binding<std::string>::constant(""), {Text("only")});
    // With a plain text in the braces, the child is the text itself and is not wrapped in a group.
    ASSERT_EQ(single.children.size(), 1u);
    EXPECT_EQ(single.children[0].text, "only");
}
