// The builders of the view constructs and the names of their kinds.
#include "platform/ui/view.h"

#include <atomic>

namespace orbisk::ui {

// Turns arguments into Node values: each builder goes through make() or container(), which set the
// kind, the text and any children, and then fills in the fields its construct uses. Actions, menus
// and bindings are stored for later. Panes is the exception: it reads its binding and runs the
// chosen pane's content during the call. The other functions serve the kept rows of ForEach and
// the image builders: next_row_serial() and is_plain_row() are called as a row is added to its
// block, and is_resource_key() decides whether an image name is used or replaced.
const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::empty: return "empty";
    case Kind::text: return "text";
    case Kind::image: return "image";
    case Kind::button: return "button";
    case Kind::menu_button: return "menu-button";
    case Kind::text_field: return "text-field";
    case Kind::secure_field: return "secure-field";
    case Kind::text_editor: return "text-editor";
    case Kind::toggle: return "toggle";
    case Kind::picker: return "picker";
    case Kind::combo_box: return "combo-box";
    case Kind::progress: return "progress";
    case Kind::list: return "list";
    case Kind::section: return "section";
    case Kind::group_box: return "group-box";
    case Kind::vstack: return "vstack";
    case Kind::hstack: return "hstack";
    case Kind::zstack: return "zstack";
    case Kind::spacer: return "spacer";
    case Kind::divider: return "divider";
    case Kind::scroll: return "scroll";
    case Kind::group: return "group";
    case Kind::component: return "view";
    case Kind::panes: return "panes";
    case Kind::split: return "split";
    case Kind::hosted: return "hosted";
    }
    // Every enumerator has a case above, so only a value outside the enum gets here. Leaving out a
    // default label lets a compiler that checks enum switches report a new Kind without a name.
    return "unknown";
}

bool is_resource_key(const std::string& name) {
    // Symbol names are dotted ("person.crop.circle"); a name never starts
    // with a dot or holds two in a row, so it cannot be taken for a path.
    if (name.empty() || name.size() > 128 || name.front() == '.' || name.back() == '.') return false;
    if (name.find("..") != std::string::npos) return false;
    // Compares plain ASCII ranges, so the locale has no say and each byte of a multi-byte UTF-8
    // character is refused. "a/b" fails at the slash, while "a.b-1" passes.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The increment comes before the return, so the first serial is 1 and 0 is not handed out. The
// counter is shared by all blocks, and being atomic it gives two threads different numbers.
std::uint64_t next_row_serial() {
    static std::atomic<std::uint64_t> next{0};
    return ++next;
}

// The answer is stored when a row is built and reused while that row is kept. One row that is not
// plain makes kept_group() copy the whole block into children, so a Node field that adds behaviour
// has to be tested here too.
bool is_plain_row(const Node& row) {
    switch (row.kind) {
    case Kind::text: case Kind::image: case Kind::hstack: case Kind::vstack: case Kind::zstack: case Kind::spacer:
    case Kind::divider: case Kind::group: case Kind::empty:
        break;
    default:
        return false;
    }
    // The sheet content and the alert need no test of their own, because their modifiers set them
    // together with sheet_shown and alert_shown.
    if (row.body || row.action || row.on_commit || row.menu || row.on_move || row.on_hover || row.focus_after_ms ||
        !row.on_appear.empty() || !row.on_disappear.empty() || !row.on_change.empty() || !row.environment.empty() ||
        row.sheet_shown || row.alert_shown || row.hosted || row.block || row.text_binding || row.bool_binding || row.selection)
        return false;
    // A container is only as plain as what it holds: an hstack of two texts passes, an hstack with
    // a button inside a group does not.
    for (const auto& child : row.children) {
        if (!is_plain_row(child)) return false;
    }
    return true;
}

namespace {
Node make(Kind kind, std::string text = "") {
    Node n;
    n.kind = kind;
    n.text = std::move(text);
    return n;
}
Node container(Kind kind, std::vector<Node> children, std::string text = "") {
    Node n = make(kind, std::move(text));
    n.children = std::move(children);
    return n;
}
} // namespace

Node EmptyView() { return make(Kind::empty); }
Node Text(std::string text) { return make(Kind::text, std::move(text)); }

Node Image(std::string resource_key, std::string accessibility) {
    Node n = make(Kind::image);
    // The check finishes before the chosen branch moves the string, so it reads the name intact.
    // An empty name also ends up as the placeholder.
    n.image = is_resource_key(resource_key) ? std::move(resource_key) : "questionmark";
    n.accessibility = std::move(accessibility);
    return n;
}

Node FileIcon(std::string file_name, std::string accessibility) {
    Node n = make(Kind::image);
    n.image = "file-icon";
    // Kept apart from the image key and not checked as one, so a file name may hold spaces,
    // slashes or any other character.
    n.file_name = std::move(file_name);
    n.accessibility = std::move(accessibility);
    return n;
}

Node Button(std::string label, std::function<void()> action) {
    Node n = make(Kind::button, std::move(label));
    n.action = std::move(action);
    return n;
}

Node ImageButton(std::string resource_key, std::string accessibility, std::function<void()> action) {
    Node n = make(Kind::button);
    n.image = is_resource_key(resource_key) ? std::move(resource_key) : "questionmark";
    n.accessibility = std::move(accessibility);
    n.button_style = ButtonStyle::image;
    n.action = std::move(action);
    return n;
}

Node MenuButton(std::string label, std::function<std::vector<MenuItem>()> make_items) {
    Node n = make(Kind::menu_button, std::move(label));
    n.menu = std::move(make_items);
    return n;
}

Node TextField(std::string placeholder, Binding<std::string> text) {
    Node n = make(Kind::text_field, std::move(placeholder));
    n.text_binding = std::move(text);
    return n;
}

Node SecureField(std::string placeholder, Binding<std::string> text) {
    Node n = make(Kind::secure_field, std::move(placeholder));
    n.text_binding = std::move(text);
    return n;
}

Node TextEditor(Binding<std::string> text) {
    Node n = make(Kind::text_editor);
    n.text_binding = std::move(text);
    return n;
}

Node Toggle(std::string label, Binding<bool> on) {
    Node n = make(Kind::toggle, std::move(label));
    n.bool_binding = std::move(on);
    return n;
}

Node Picker(std::string label, Binding<std::string> selection, std::vector<PickerItem> items, PickerStyle style) {
    Node n = make(Kind::picker, std::move(label));
    n.selection = std::move(selection);
    n.items = std::move(items);
    n.picker_style = style;
    return n;
}

Node ComboBox(std::string placeholder, Binding<std::string> text, std::vector<std::string> completions) {
    Node n = make(Kind::combo_box, std::move(placeholder));
    n.text_binding = std::move(text);
    n.completions = std::move(completions);
    return n;
}

Node ProgressView(std::optional<double> fraction) {
    Node n = make(Kind::progress);
    n.progress = fraction;
    return n;
}

Node List(Binding<std::string> selection, std::vector<Node> rows) {
    Node n = container(Kind::list, std::move(rows));
    n.selection = std::move(selection);
    return n;
}

Node List(Binding<std::string> selection, Node rows) {
    std::vector<Node> one;
    // Moved in by hand, since the elements of a braced initializer list are const and would be
    // copied with all their children.
    one.push_back(std::move(rows));
    return List(std::move(selection), std::move(one));
}

Node Section(std::string header, std::vector<Node> rows) { return container(Kind::section, std::move(rows), std::move(header)); }
Node GroupBox(std::string label, std::vector<Node> content) { return container(Kind::group_box, std::move(content), std::move(label)); }
Node VStack(std::vector<Node> children) { return container(Kind::vstack, std::move(children)); }
Node HStack(std::vector<Node> children) { return container(Kind::hstack, std::move(children)); }
Node ZStack(std::vector<Node> children) { return container(Kind::zstack, std::move(children)); }
Node Spacer() { return make(Kind::spacer); }
Node Divider() { return make(Kind::divider); }
Node ScrollView(std::vector<Node> children) { return container(Kind::scroll, std::move(children)); }
Node Group(std::vector<Node> children) { return container(Kind::group, std::move(children)); }

Node Hosted(HostedControl control) {
    Node n = make(Kind::hosted);
    // Must come before the next line, which moves the control and its type string away.
    n.type = control.type;
    n.hosted = std::make_shared<HostedControl>(std::move(control));
    return n;
}

Node Panes(Binding<std::string> selected, std::vector<Pane> panes) {
    Node n = make(Kind::panes);
    // Copied rather than moved, because the binding is still read on the next line.
    n.selection = selected;
    std::string chosen = selected.get();
    // Starts at the first pane, so with panes a, b and c the choice "b" shows b and "x" shows a.
    // If two panes share the chosen id, the later one wins. With no panes the pointer stays null
    // and the node has neither items nor children.
    const Pane* shown = panes.empty() ? nullptr : &panes.front();
    for (const auto& pane : panes) {
        n.items.push_back(PickerItem{pane.title, pane.id, pane.image});
        if (pane.id == chosen) shown = &pane;
    }
    if (shown && shown->content) {
        Node content = shown->content();
        // Replaces any key the content set for itself.
        content.key = shown->id;  // each pane its own identity
        n.children.push_back(std::move(content));
    }
    return n;
}

Node Split(std::vector<Node> panes, std::vector<std::pair<int, int>> limits, std::string autosave) {
    Node n = container(Kind::split, std::move(panes));
    n.limits = std::move(limits);
    n.autosave = std::move(autosave);
    return n;
}

} // namespace orbisk::ui
