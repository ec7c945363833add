// The headless host (see headless_host.h): finding, driving and reading the
// constructs of a rendered tree, fields with their own text and caret, and
// alerts.
#include "platform/ui/headless_host.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/defaults/defaults.h"

namespace orbisk::ui {

namespace {

// Runs a view tree without a display, so that code can find constructs, drive them and read back
// what they show. The Renderer reports its renders to commit, which keeps what the nodes
// themselves do not hold, keyed by path: field text and caret, split widths and hosted
// coordinators. Calls such as press, type and choose look a node up by Query, use its action or
// binding, then settle the queue so that the caller sees the outcome. A call that cannot be done
// leaves its reason in error_ and returns false. The popover at the end wraps a host of its own
// and adds pointer handling.
bool inside(const std::string& path, const std::string& within) {
    if (within.empty()) return true;
    // The character after the prefix must be a slash, so "a/1" holds "a/1/0" but not "a/10".
    return path == within || (path.size() > within.size() && path.compare(0, within.size(), within) == 0 &&
                              path[within.size()] == '/');
}

// The kinds for which commit keeps a text and a caret.
bool is_field(Kind k) {
    return k == Kind::text_field || k == Kind::secure_field || k == Kind::text_editor || k == Kind::combo_box;
}

// For these kinds the node's text counts as a label in a query. A field's text is matched as its
// placeholder instead.
bool has_label(Kind k) {
    switch (k) {
    case Kind::text: case Kind::button: case Kind::menu_button: case Kind::toggle: case Kind::picker:
    case Kind::group_box: case Kind::section:
        return true;
    default:
        return false;
    }
}

std::string lower(std::string s) {
    // Goes through unsigned char because std::tolower is undefined for negative values other than
    // EOF, which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The rows of a list: its children, through sections and ForEach groups,
// kept rows included.
void collect_rows(const Node& node, std::vector<const Node*>& rows) {
    for (const auto& child : node.children) {
        if (child.kind == Kind::section || child.kind == Kind::group) collect_rows(child, rows);
        else rows.push_back(&child);
    }
    // Block rows come after the node's own children. A row's position in this list is the index
    // that move_row passes to on_move, so the order matters.
    if (node.block) {
        for (const auto& row : node.block->rows) rows.push_back(&row);
    }
}

// Compares whole strings, not parts of them, and goes down through the children, so a row can be
// found by a text nested inside it.
bool contains_text(const Node& node, const std::string& text) {
    if ((node.kind == Kind::text && node.text == text) || node.accessibility == text) return true;
    for (const auto& child : node.children) {
        if (contains_text(child, text)) return true;
    }
    return false;
}

std::string format_fraction(double f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", f);
    return buf;
}

} // namespace

// Walks from the node up to the root by cutting the last path segment: "a/b/c", "a/b", "a". One
// disabled ancestor is enough to disable everything below it, and a path without a node is passed
// over.
bool enabled_at(const Renderer& renderer, const std::string& path) {
    for (std::string p = path;;) {
        const Node* at = renderer.node_at(p);
        if (at && at->disabled) return false;
        auto slash = p.rfind('/');
        if (slash == std::string::npos) return true;
        p.resize(slash);
    }
}

// Images and image-style buttons show no text, so their accessibility text stands in as the label.
std::string shown_label(const Node& node) {
    return node.kind == Kind::image || node.button_style == ButtonStyle::image ? node.accessibility : node.text;
}

// Chooses the kinds that get a line in the dump. Layout kinds such as split get none, but their
// children are still visited because dump goes through all paths.
bool dumped(Kind kind) {
    switch (kind) {
    case Kind::text: case Kind::image: case Kind::button: case Kind::menu_button: case Kind::text_field:
    case Kind::secure_field: case Kind::text_editor: case Kind::toggle: case Kind::picker: case Kind::combo_box:
    case Kind::progress: case Kind::list: case Kind::group_box: case Kind::panes:
        return true;
    default:
        return false;
    }
}

// The caller passes field_text from the host's own record; for kinds that are not fields it has no
// effect.
std::string shown_value(const Node& node, const std::string& field_text) {
    switch (node.kind) {
    case Kind::text: return node.text;
    case Kind::image: return node.image;
    // Only the length shows: "abc" gives "***".
    case Kind::secure_field: return std::string(field_text.size(), '*');  // never the secret itself
    case Kind::text_field: case Kind::text_editor: case Kind::combo_box: return field_text;
    case Kind::toggle: return node.bool_binding.get() ? "on" : "off";
    case Kind::picker:
    case Kind::panes: {
        // Looks for the item whose tag equals the selected value and shows its title. Items
        // without a tag cannot match.
        std::string tag = node.selection.get();
        for (const auto& item : node.items) {
            if (item.tag && *item.tag == tag) return item.title;
        }
        if (node.kind == Kind::panes && !node.items.empty()) return node.items.front().title;  // the first is shown
        return "";  // an unknown value marks no item
    }
    case Kind::progress: return node.progress ? format_fraction(*node.progress) : "spinning";
    case Kind::list: return node.selection.get();
    default: return "";
    }
}

// Leaves out the parts that say nothing: an empty value drops the equals sign too, and only the
// disabled state is spelled out. After the kind, a line may read "Show" = "on" disabled.
std::string dump_line(Kind kind, const std::string& label, const std::string& value, bool enabled) {
    std::string line = std::string(kind_name(kind)) + " \"" + label + "\"";
    if (!value.empty()) line += " = \"" + value + "\"";
    if (!enabled) line += " disabled";
    return line;
}

HeadlessHost::HeadlessHost(dispatch::ManualQueue& queue, std::function<Node()> root) : queue_(queue) {
    renderer_ = std::make_unique<Renderer>(queue, std::move(root),
                                           [this](const Node& r, const std::vector<std::string>& gone) { commit(r, gone); });
    // Rendering is a step of its own because commit reads renderer_, which has to be assigned
    // before the first tree arrives.
    renderer_->render();
    settle();
}

HeadlessHost::~HeadlessHost() = default;

// Runs the queued work, and what that work queues in turn, until none is left. Without it a caller
// would read the tree as it was before its own action.
void HeadlessHost::settle() { queue_.run_until_idle(); }

void HeadlessHost::commit(const Node&, const std::vector<std::string>& gone) {
    show_search_texts();
    // Paths that have gone are cleared before the new tree is read, so a construct that later
    // appears at the same path starts afresh instead of taking over an old caret or width.
    for (const auto& path : gone) {
        fields_.erase(path);
        split_widths_.erase(path);
        hosted_.erase(path);
        if (focused_ == path) focused_.clear();
    }
    for (const auto& path : renderer_->order()) {
        const Node* node = renderer_->node_at(path);
        // Widths are loaded only when the split has none yet, so later renders keep what
        // drag_split has set.
        if (node->kind == Kind::split && !split_widths_.count(path)) {
            std::vector<int> saved;
            if (!node->autosave.empty()) {
                if (auto list = defaults::Defaults::standard().strings(split_key(node->autosave))) {
                    // Text that is not a number reads as 0, which clamp_widths then brings within
                    // the limits: with 140 to 400 it becomes 140.
                    for (const auto& w : *list) saved.push_back(std::atoi(w.c_str()));
                }
            }
            split_widths_[path] = clamp_widths(saved, node->limits);
        }
        if (node->kind == Kind::hosted && node->hosted) {
            Hosted& h = hosted_[path];
            // The coordinator is made once and kept while the path lives, but the update count
            // rises with every commit that has the node.
            if (!h.coordinator && node->hosted->make_coordinator) h.coordinator = node->hosted->make_coordinator();
            ++h.updates;
        }
        if (!is_field(node->kind)) continue;
        std::string text = node->text_binding.get();
        auto it = fields_.find(path);
        // A field seen for the first time starts with its caret at the end. The delayed focus is
        // asked for only here, so a later render does not pull the focus back.
        if (it == fields_.end()) {
            fields_[path] = Field{text, static_cast<int>(text.size())};
            if (node->focus_after_ms) {
                renderer_->after_if_present(path, *node->focus_after_ms, [this, path] { focused_ = path; });
            }
        } else if (it->second.text != text) {  // the same text changes nothing, so the caret stays
            // Reached when the bound text differs from the host's record, as when the model sets
            // it or a binding alters what was typed; the old caret may not fit, so it goes to the
            // end.
            it->second = Field{text, static_cast<int>(text.size())};
        }
    }
}

// Returns false so that callers can fail in one statement. A later success does not clear the
// reason, so it means something only after a failed call.
bool HeadlessHost::fail(std::string why) {
    error_ = std::move(why);
    return false;
}

// The first match in render order wins, so duplicates are told apart by narrowing q.within. Empty
// accessibility texts and test ids are skipped, so an empty query value does not match through
// them.
const Node* find_node(const Renderer& renderer, const Query& q) {
    for (const auto& path : renderer.order()) {
        if (!inside(path, q.within)) continue;
        const Node* n = renderer.node_at(path);
        bool by_label = has_label(n->kind) && n->text == q.value;
        bool by_placeholder = is_field(n->kind) && n->text == q.value;
        bool by_access = !n->accessibility.empty() && n->accessibility == q.value;
        bool by_id = !n->test_id.empty() && n->test_id == q.value;
        switch (q.by) {
        case Query::By::label: if (by_label) return n; break;
        case Query::By::placeholder: if (by_placeholder) return n; break;
        case Query::By::accessibility: if (by_access) return n; break;
        case Query::By::test_id: if (by_id) return n; break;
        case Query::By::any: if (by_label || by_placeholder || by_access || by_id) return n; break;
        }
    }
    return nullptr;
}

const Node* HeadlessHost::find(const Query& q) const { return find_node(*renderer_, q); }

// Finds a node of one of up to three kinds that is also enabled. A null result means that the
// reason has been set.
const Node* HeadlessHost::require(const Query& q, Kind a, Kind b, Kind c) {
    const Node* n = find(q);
    if (!n) {
        fail("nothing matches \"" + q.value + "\"");
        return nullptr;
    }
    // A test id may sit on a wrapper; use the first construct of a wanted kind inside it.
    if (n->kind != a && n->kind != b && n->kind != c) {
        for (const auto& path : renderer_->order()) {
            if (!inside(path, n->path)) continue;
            const Node* inner = renderer_->node_at(path);
            if (inner->kind == a || inner->kind == b || inner->kind == c) {
                n = inner;
                break;
            }
        }
    }
    if (n->kind != a && n->kind != b && n->kind != c) {
        fail("\"" + q.value + "\" is a " + kind_name(n->kind));
        return nullptr;
    }
    // Checks the construct that was settled on, not the wrapper, so a disabled node between the
    // two counts as well.
    if (!enabled_at(*renderer_, n->path)) {
        fail("\"" + q.value + "\" is disabled");
        return nullptr;
    }
    return n;
}

bool HeadlessHost::press(const Query& q) {
    const Node* n = require(q, Kind::button);
    if (!n) return false;
    // Held as a copy, so the call does not depend on the node, which a new render may replace
    // while the action runs.
    auto action = n->action;
    if (action) action();
    settle();
    return true;
}

// Types one character at a time and settles after each, so the program sees every step: "ab" sets
// "a" and then "ab" in an empty field. The text goes in at the caret and replaces nothing.
bool HeadlessHost::type(const Query& q, const std::string& text) {
    const Node* n = require(q, Kind::text_field, Kind::secure_field, Kind::text_editor);
    // Four kinds can be typed into but require takes three, hence the second try. If both fail,
    // the reason is the one from this try.
    if (!n) n = require(q, Kind::combo_box);
    if (!n) return false;
    std::string path = n->path;
    focused_ = path;
    for (char c : text) {
        // Looked up again for each character, because settling may have rendered a new tree and
        // left the earlier pointer stale.
        const Node* now = renderer_->node_at(path);
        if (!now) return fail("the field closed while typing");
        Field& f = fields_[path];
        f.text.insert(static_cast<std::size_t>(f.cursor), 1, c);
        // Text and caret are both updated before the binding is set. Commit then finds the text it
        // already has and leaves the caret alone: "b" typed at 1 in "ac" gives "abc" with the
        // caret at 2.
        ++f.cursor;
        auto binding = now->text_binding;
        binding.set(f.text);
        settle();
    }
    return true;
}

// Uses find and not require, so a disabled field is accepted, but the query has to match the field
// itself and not a wrapper. Positions are clamped: 99 in "abc" becomes 3.
bool HeadlessHost::set_cursor(const Query& q, int position) {
    const Node* n = find(q);
    if (!n || !fields_.count(n->path)) return fail("no field \"" + q.value + "\"");
    Field& f = fields_[n->path];
    f.cursor = std::clamp(position, 0, static_cast<int>(f.text.size()));
    return true;
}

bool HeadlessHost::press_return() {
    // The frontmost layer: the last shown sheet, else the whole tree.
    std::string layer;
    // The last match in render order is kept. With no sheet the layer stays empty, which inside
    // takes to mean the whole tree.
    for (const auto& path : renderer_->order()) {
        const Node* n = renderer_->node_at(path);
        if (!n->presented.empty()) layer = n->presented.back().path;
    }
    // The focused field comes first: a combo box completes its text, then a commit callback runs,
    // and only if neither applies does Return reach the default button.
    if (!focused_.empty()) {
        const Node* field = renderer_->node_at(focused_);
        if (field && field->kind == Kind::combo_box) {
            std::string typed = lower(fields_[focused_].text);
            for (const auto& item : field->completions) {
                // A prefix test that ignores case: "US" takes "us-east-1" if it is listed before
                // "us-west-2". Empty text is ruled out because it would match the first
                // completion.
                if (!typed.empty() && lower(item).rfind(typed, 0) == 0) {
                    field->text_binding.set(item);
                    settle();
                    return true;
                }
            }
        }
        if (field && field->on_commit) {
            auto commit = field->on_commit;
            commit();
            settle();
            return true;
        }
    }
    for (const auto& path : renderer_->order()) {
        const Node* n = renderer_->node_at(path);
        // Only buttons in the front layer count, so a default button behind a sheet stays out of
        // reach. The first one found decides, even when it is disabled.
        if (n->kind == Kind::button && n->is_default && inside(path, layer)) {
            if (!enabled_at(*renderer_, path)) return fail("the default button is disabled");
            auto action = n->action;
            if (action) action();
            settle();
            return true;
        }
    }
    settle();
    return fail("nothing takes Return");
}

// Picks an item by its title in whatever kind of chooser the query finds. A query that matches no
// node is tried as the title of a shown alert.
bool HeadlessHost::choose(const Query& q, const std::string& item) {
    const Node* n = find(q);
    if (!n) {
        // An alert is chosen by its title.
        for (const auto& title : alert_titles()) {
            if (title == q.value) return choose_alert_button(item);
        }
        return fail("nothing matches \"" + q.value + "\"");
    }
    // The construct found itself, when it is one that chooses (a pane bar
    // holding a list is chosen in, not its list).
    if (n->kind != Kind::combo_box && n->kind != Kind::panes && n->kind != Kind::button) {
        n = require(q, Kind::picker, Kind::menu_button, Kind::list);
        // A second try for the kinds that did not fit into the first call, since require takes
        // three; its reason replaces the first one.
        if (!n) n = require(q, Kind::combo_box, Kind::panes, Kind::button);
    }
    if (!n) return false;
    switch (n->kind) {
    case Kind::picker:
    case Kind::panes:
        for (const auto& it : n->items) {
            if (it.title != item) continue;
            // An item without a tag is displayed but has no value to set, so choosing it fails and
            // the selection stays as it was.
            if (!it.tag) return fail("\"" + item + "\" has no value");
            n->selection.set(*it.tag);
            settle();
            return true;
        }
        return fail("no item \"" + item + "\"");
    case Kind::combo_box:
        // Only listed completions can be chosen here; free text goes in through type.
        if (std::find(n->completions.begin(), n->completions.end(), item) == n->completions.end()) {
            return fail("no item \"" + item + "\"");
        }
        n->text_binding.set(item);
        settle();
        return true;
    case Kind::button:
        if (!n->menu) return fail("\"" + q.value + "\" has no menu");
        [[fallthrough]];
    case Kind::menu_button: {
        auto items = n->menu ? n->menu() : std::vector<MenuItem>{};  // made afresh on each open
        for (const auto& it : items) {
            // Separators are skipped even if the title matches. The first other match decides, so
            // a disabled item fails the call and a later one with the same title is not tried.
            if (it.title != item || it.separator) continue;
            if (!it.enabled || it.heading) return fail("\"" + item + "\" is disabled");
            if (it.action) it.action();
            settle();
            return true;
        }
        return fail("no menu item \"" + item + "\"");
    }
    case Kind::list: {
        std::vector<const Node*> rows;
        collect_rows(*n, rows);
        for (const Node* row : rows) {
            // A row with key "d1" that holds the text "Photos" is found by either, but it is the
            // key that is written to the selection.
            if (row->key == item || contains_text(*row, item)) {
                n->selection.set(row->key);
                settle();
                return true;
            }
        }
        return fail("no row \"" + item + "\"");
    }
    default:
        return false;
    }
}

// The target is a gap counted before the move, so with three rows 0 to 3 are valid and 3 means the
// end. The list itself is not changed here; on_move has to change the data behind it.
bool HeadlessHost::move_row(const Query& q, const std::string& row, int to) {
    const Node* n = require(q, Kind::list);
    if (!n) return false;
    if (!n->on_move) return fail("the rows of \"" + q.value + "\" do not move");
    std::vector<const Node*> rows;
    collect_rows(*n, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->key != row && !contains_text(*rows[i], row)) continue;
        if (to < 0 || static_cast<std::size_t>(to) > rows.size()) return fail("no place " + std::to_string(to));
        auto move = n->on_move;
        move(static_cast<int>(i), to);
        settle();
        return true;
    }
    return fail("no row \"" + row + "\"");
}

bool HeadlessHost::toggle(const Query& q) {
    const Node* n = require(q, Kind::toggle);
    if (!n) return false;
    n->bool_binding.set(!n->bool_binding.get());
    settle();
    return true;
}

// Needs no enabled construct, so a disabled one can still be told that the pointer entered or
// left.
bool HeadlessHost::hover(const Query& q, bool is_inside) {
    const Node* n = find(q);
    if (!n) return fail("nothing matches \"" + q.value + "\"");
    if (!n->on_hover) return fail("\"" + q.value + "\" does not follow the pointer");
    n->on_hover(is_inside);
    settle();
    return true;
}

// When nothing matches, the result keeps its defaults and found is not set; error_ is left alone,
// since reading is const.
Reading HeadlessHost::read(const Query& q) const {
    Reading r;
    const Node* n = find(q);
    if (!n) return r;
    r.found = true;
    r.kind = n->kind;
    r.label = shown_label(*n);
    auto f = fields_.find(n->path);
    r.value = shown_value(*n, f == fields_.end() ? "" : f->second.text);
    if (f != fields_.end()) {
        r.cursor = f->second.cursor;
        // A secure field keeps the stars from shown_value, so the secret does not get into a
        // reading.
        if (n->kind != Kind::secure_field) r.value = f->second.text;
    }
    r.enabled = enabled_at(*renderer_, n->path);
    r.focused = focused_ == n->path;
    return r;
}

// Lines follow render order, and the alerts come last because they have no place of their own in
// the tree.
std::vector<std::string> HeadlessHost::dump() const {
    std::vector<std::string> lines;
    for (const auto& path : renderer_->order()) {
        const Node* n = renderer_->node_at(path);
        if (!dumped(n->kind)) continue;
        auto f = fields_.find(path);
        lines.push_back(dump_line(n->kind, shown_label(*n), shown_value(*n, f == fields_.end() ? "" : f->second.text),
                                  enabled_at(*renderer_, path)));
    }
    for (const auto& title : alert_titles()) lines.push_back("alert \"" + title + "\"");
    return lines;
}

// Gathers alerts from two sources: those in the tree whose flag is set, then those from
// present_alert in order of arrival.
std::vector<std::string> HeadlessHost::alert_titles() const {
    std::vector<std::string> titles;
    for (const auto& path : renderer_->order()) {
        const Node* n = renderer_->node_at(path);
        if (n->alert_shown && n->alert && n->alert_shown->get()) titles.push_back(n->alert->title);
    }
    for (const auto& request : requested_) titles.push_back(request.message);
    return titles;
}

// Takes only a button title, so with several alerts showing, the first one that has such a button
// is answered. Alerts in the tree are tried before requested ones.
bool HeadlessHost::choose_alert_button(const std::string& title) {
    for (const auto& path : renderer_->order()) {
        const Node* n = renderer_->node_at(path);
        if (!(n->alert_shown && n->alert && n->alert_shown->get())) continue;
        auto shown = n->alert_shown;
        auto alert = n->alert;
        // An alert that lists no buttons is answered with "OK", as is a request without buttons
        // below.
        if (alert->buttons.empty() && title == "OK") {
            shown->set(false);
            settle();
            return true;
        }
        for (const auto& button : alert->buttons) {
            if (button.title != title) continue;
            // Cleared before the action runs, so an action that raises the same alert again is not
            // undone afterwards.
            shown->set(false);
            if (button.action) button.action();
            settle();
            return true;
        }
    }
    for (std::size_t i = 0; i < requested_.size(); ++i) {
        auto buttons = requested_[i].buttons;
        if (buttons.empty()) buttons.push_back("OK");
        for (std::size_t b = 0; b < buttons.size(); ++b) {
            if (buttons[b] != title) continue;
            AlertRequest request = std::move(requested_[i]);
            // The request leaves the list before its completion runs, so a completion may call
            // present_alert and the answered alert is already gone.
            requested_.erase(requested_.begin() + static_cast<long>(i));
            // The answer is the button's position counted from kFirstButton, so the second button
            // gives kFirstButton + 1.
            if (request.completion) request.completion(kFirstButton + static_cast<int>(b));
            settle();
            return true;
        }
    }
    return fail("no alert button \"" + title + "\"");
}

void HeadlessHost::present_alert(AlertRequest request, bool has_window) {
    last_alert_app_modal_ = !has_window;  // no window to attach to: application-modal, never dropped
    requested_.push_back(std::move(request));
}

// The frame comes from the current one if the window was configured before, else from the saved
// one, else from the spec. The first two are clamped to the screens; the last keeps its size and
// is centred.
void HeadlessHost::configure(WindowSpec spec, std::vector<Rect> screens) {
    spec_ = std::move(spec);
    visible_ = true;
    std::optional<Rect> saved;
    if (configured_) saved = frame_;  // configured again: the frame stays
    else if (!spec_.autosave.empty()) {
        if (auto text = defaults::Defaults::standard().string(frame_key(spec_.autosave))) saved = parse_frame(*text);
    }
    if (saved) {
        frame_ = clamp_frame(*saved, screens);
    } else {
        frame_ = spec_.frame;
        if (!screens.empty()) {  // centred
            // For a 640 by 700 frame on a 1280 by 800 screen at 0, 0 this gives x 320 and y 50.
            frame_.x = screens.front().x + (screens.front().width - frame_.width) / 2;
            frame_.y = screens.front().y + (screens.front().height - frame_.height) / 2;
        }
    }
    configured_ = true;
    toolbar_.clear();
    if (spec_.toolbar && spec_.toolbar->make_item) {
        for (const auto& id : spec_.toolbar->default_items) {
            auto item = spec_.toolbar->make_item(id);
            // An id for which no item is made is left out, and will_add is not told about it.
            if (!item) continue;
            if (spec_.toolbar->will_add) spec_.toolbar->will_add(id);
            toolbar_.push_back(std::move(*item));
        }
    }
    // Called here as well as from commit, so a new toolbar shows its bound texts without waiting
    // for a render.
    show_search_texts();
}

// Bound search fields show what their bindings read.
void HeadlessHost::show_search_texts() {
    for (const auto& item : toolbar_) {
        // A search item without a binding is passed over and keeps the text that search stored.
        if (item.kind == ToolbarItem::Kind::search && item.text) search_texts_[item.id] = item.text.get();
    }
}

std::string HeadlessHost::search_text(const std::string& id) const {
    auto it = search_texts_.find(id);
    return it == search_texts_.end() ? std::string() : it->second;
}

void HeadlessHost::set_title(std::string title, std::string subtitle) {
    spec_.title = std::move(title);
    spec_.subtitle = std::move(subtitle);
}

void HeadlessHost::hide() {
    visible_ = key_ = false;
    if (!spec_.autosave.empty()) defaults::Defaults::standard().set(frame_key(spec_.autosave), frame_text(frame_));
}

// The window is hidden and its frame saved before on_close runs. The result is read last, so if
// the callback configures the window again, the new spec's hide_on_close decides.
bool HeadlessHost::close() {
    hide();
    if (spec_.on_close) {
        auto closed = spec_.on_close;  // it may configure the window again
        closed();
        settle();
    }
    return !spec_.hide_on_close;
}

// Stores the frame as given; it is clamped when configure next takes it up.
void HeadlessHost::move(const Rect& frame) {
    frame_ = frame;
    if (!spec_.autosave.empty()) defaults::Defaults::standard().set(frame_key(spec_.autosave), frame_text(frame_));
}

std::vector<std::string> HeadlessHost::toolbar_items() const {
    std::vector<std::string> ids;
    for (const auto& item : toolbar_) ids.push_back(item.id);
    return ids;
}

// Matches the label or the id, and only items of the button kind. An item without an action still
// counts as chosen.
bool HeadlessHost::choose_toolbar(const std::string& label) {
    for (const auto& item : toolbar_) {
        if (item.kind != ToolbarItem::Kind::button || (item.label != label && item.id != label)) continue;
        if (item.action) item.action();
        settle();
        return true;
    }
    return fail("no toolbar item \"" + label + "\"");
}

bool HeadlessHost::choose_toolbar_menu(const std::string& label, const std::string& title) {
    for (const auto& item : toolbar_) {
        if (item.kind != ToolbarItem::Kind::button || (item.label != label && item.id != label)) continue;
        if (!item.menu) return fail("toolbar item \"" + label + "\" has no menu");
        // The menu is built for this call, so its entries reflect the state at this moment.
        for (const auto& entry : item.menu()) {
            if (entry.title != title || entry.separator) continue;
            if (!entry.enabled || entry.heading) return fail("\"" + title + "\" is disabled");
            if (entry.action) entry.action();
            settle();
            return true;
        }
        return fail("no item \"" + title + "\" in the menu of \"" + label + "\"");
    }
    return fail("no toolbar item \"" + label + "\"");
}

bool HeadlessHost::search(const std::string& id, const std::string& text) {
    for (const auto& item : toolbar_) {
        if (item.kind != ToolbarItem::Kind::search || item.id != id) continue;
        if (item.on_search_start) item.on_search_start();
        // Starts empty, so the new text replaces the old instead of adding to it: "ab" reports "a"
        // and then "ab".
        std::string typed;
        for (char c : text) {
            typed += c;
            // Stored before the binding and callback run, so that they and the settling after them
            // find the new text in place.
            search_texts_[id] = typed;
            if (item.text) item.text.set(typed);
            if (item.on_search_text) item.on_search_text(typed);
            settle();
        }
        if (item.on_search_end) item.on_search_end();
        settle();
        return true;
    }
    return fail("no search item \"" + id + "\"");
}

// If a menu with this title lacks the item, the search goes on to further menus of the same title
// before it fails.
bool HeadlessHost::choose_menu(const std::string& menu, const std::string& title) {
    for (const auto& m : spec_.menus) {
        if (m.title != menu || !m.make_items) continue;
        for (const auto& item : m.make_items()) {  // rebuilt on each open
            if (item.title != title || item.separator) continue;
            if (!item.enabled || item.heading) return fail("\"" + title + "\" is disabled");
            if (item.action) item.action();
            settle();
            return true;
        }
    }
    return fail("no menu item \"" + menu + " > " + title + "\"");
}

// Without a tray an earlier item is dropped too, so click_status_item fails afterwards.
void HeadlessHost::set_status_item(StatusItemSpec spec, bool tray_available) {
    if (tray_available) status_item_ = std::move(spec);
    else status_item_.reset();
}

bool HeadlessHost::click_status_item() {
    if (!status_item_) return fail("no status item");
    if (status_item_->on_click) status_item_->on_click();
    settle();
    return true;
}

// An empty list stands for both no match and a node that is not a split.
std::vector<int> HeadlessHost::split_widths(const Query& q) const {
    const Node* n = find(q);
    if (!n) return {};
    auto it = split_widths_.find(n->path);
    return it == split_widths_.end() ? std::vector<int>{} : it->second;
}

bool HeadlessHost::drag_split(const Query& q, std::vector<int> widths) {
    const Node* n = require(q, Kind::split);
    if (!n) return false;
    // Short input is filled up with minimums: {100} with limits 140 to 400 and 160 to 10000
    // becomes {140, 160}. The saved strings are in the form that commit reads back.
    auto clamped = clamp_widths(widths, n->limits);
    split_widths_[n->path] = clamped;
    if (!n->autosave.empty()) {
        std::vector<std::string> saved;
        for (int w : clamped) saved.push_back(std::to_string(w));
        defaults::Defaults::standard().set(split_key(n->autosave), saved);
    }
    return true;
}

std::shared_ptr<void> HeadlessHost::coordinator(const Query& q) const {
    const Node* n = find(q);
    auto it = n ? hosted_.find(n->path) : hosted_.end();
    return it == hosted_.end() ? nullptr : it->second.coordinator;
}

// Counts the commits since the node appeared; 0 also covers no match and nodes that host nothing.
int HeadlessHost::hosted_updates(const Query& q) const {
    const Node* n = find(q);
    auto it = n ? hosted_.find(n->path) : hosted_.end();
    return it == hosted_.end() ? 0 : it->second.updates;
}

void HeadlessPopover::set_content(std::function<Node()> root, std::optional<Size> size) {
    // A whole new host is made, so carets, focus and widths of the former content are gone.
    host_ = std::make_unique<HeadlessHost>(queue_, std::move(root));
    size_ = size.value_or(Size{400, 300});  // a headless content has no size of its own
}

void HeadlessPopover::set_strip(std::optional<Rect> strip, PointerEvents events) {
    strip_ = strip;
    events_ = std::move(events);
    // Starts as outside, so a pointer already over the new strip is reported as entered on its
    // next move.
    inside_ = false;
}

bool HeadlessPopover::on_strip(double x, double y) const {
    // The left and top edges belong to the strip, the right and bottom ones do not: x 10 with
    // width 5 covers 10 up to, but not including, 15.
    return strip_ && x >= strip_->x && x < strip_->x + strip_->width && y >= strip_->y && y < strip_->y + strip_->height;
}

void HeadlessPopover::move_pointer(double x, double y) {
    x_ = x;
    y_ = y;
    bool now = on_strip(x, y);
    // Only crossings are reported; moves that stay on one side give no event.
    if (now == inside_) return;
    inside_ = now;
    auto& report = now ? events_.entered : events_.exited;
    if (report) report();
}

void HeadlessPopover::press() {
    // Where the press began decides for the whole gesture, so drag_to and release report even
    // after the pointer has left the strip.
    pressed_on_strip_ = on_strip(x_, y_);
    if (pressed_on_strip_ && events_.pressed) events_.pressed(x_, y_);
}

void HeadlessPopover::drag_to(double x, double y) {
    x_ = x;
    y_ = y;
    if (pressed_on_strip_ && events_.dragged) events_.dragged(x, y);
}

void HeadlessPopover::release() {
    if (pressed_on_strip_ && events_.released) events_.released(x_, y_);
    // Cleared even when nothing was reported, so a later drag without a press stays silent.
    pressed_on_strip_ = false;
}

void HeadlessPopover::click_outside() {
    // A popover that is not transient stays open until it is closed in another way.
    if (transient_) shown_ = false;
}

} // namespace orbisk::ui
