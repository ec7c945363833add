// The view tree: what a view body returns, the builders of every construct
// and its modifiers, and the context a custom view's body runs in.
//
// A tree is plain data (Node). A custom view is any type with
// `Node body(Context&) const`, wrapped with view(). The renderer
// (renderer.h) expands custom views, keeps their State by position (and by
// id inside ForEach), and hands the expanded tree to a host (headless or Qt).
// Identity: a node's path is its parent's path plus its index among its
// siblings (or "#id" for a ForEach row) and its kind (and a custom view's
// type), so the same construct at the same place keeps its state and a
// different one starts afresh.
//
// Text that comes from outside (remote names, engine replies) is shown as
// plain text by every host; image names are resource keys, never paths.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <iterator>
#include <new>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ui/observable.h"

namespace orbisk::ui {

enum class Kind {
    empty, text, image, button, menu_button, text_field, secure_field, text_editor, toggle, picker,
    combo_box, progress, list, section, group_box, vstack, hstack, zstack, spacer, divider, scroll,
    group, component, panes, split, hosted,
};
const char* kind_name(Kind kind);

enum class ButtonStyle { push, plain, borderless, image };
enum class PickerStyle { radio, menu, popup, pulldown };
enum class Alignment { center, leading, trailing, top, bottom };
enum class FontWeight { regular, medium, semibold, bold };

struct Font {
    double size = 0;  // 0: the system size
    FontWeight weight = FontWeight::regular;
    bool headline = false;
    static Font system(double points, FontWeight w = FontWeight::regular) { return {points, w, false}; }
    static Font headline_font() { return {0, FontWeight::semibold, true}; }
};

struct Color {
    unsigned char r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Color&) const = default;
};

inline constexpr double kInfinity = 1e9;

struct Frame {
    std::optional<double> width, height, min_width, max_width, min_height, max_height;
    Alignment alignment = Alignment::center;
};

struct Style {
    std::optional<Frame> frame;
    double padding[4] = {0, 0, 0, 0};  // top, leading, bottom, trailing; may be negative
    std::optional<Font> font;
    std::optional<Color> foreground, background, border;
    double border_width = 0;
    double opacity = 1;
    int line_limit = 0;  // 0: no limit; 1: one line, truncated
};

struct MenuItem {
    std::string title;
    std::function<void()> action;
    std::string tag;
    std::string image;            // resource key, shown 16 pt
    std::string key_equivalent;   // e.g. "Ctrl+,"
    bool enabled = true;
    bool heading = false;         // a disabled heading line
    bool separator = false;
    static MenuItem make_separator() {
        MenuItem m;
        m.separator = true;
        return m;
    }
};

struct PickerItem {
    std::string title;
    std::optional<std::string> tag;  // none: shown but never selectable
    std::string image;
};

struct AlertButton {
    enum class Role { normal, cancel, destructive };
    std::string title;
    std::function<void()> action;
    Role role = Role::normal;
};

struct Alert {
    std::string title;
    std::string message;
    std::vector<AlertButton> buttons;  // none: a single "OK"
};

// A control that the host makes with a factory registered for `type` (see
// the hosts): made once per position, then updated on each render, with a
// coordinator object made once beside it that its callbacks write through.
struct HostedControl {
    std::string type;
    std::function<std::shared_ptr<void>()> make_coordinator;
    std::any parameters;  // what each update hands the control
};
struct Node;
class Context;
struct RowBlock;

// A watched value and what to do when it changes between renders.
struct ChangeWatch {
    std::any value;
    std::function<bool(const std::any& old_value, const std::any& new_value)> differs;
    std::function<void(const std::any& old_value, const std::any& new_value)> action;
};

struct EnvironmentEntry {
    std::type_index type;
    std::shared_ptr<ObservableObject> object;
};

struct Node {
    Kind kind = Kind::empty;
    std::string text;          // text; label of buttons, toggles, pickers, group boxes; field placeholder
    std::string key;           // row id inside ForEach
    std::string type;          // custom view type
    std::string test_id;
    std::string accessibility;
    std::string help;          // shown when the pointer rests on it (a tooltip)
    std::string image;         // resource key or symbol name
    bool disabled = false;
    bool is_default = false;   // Return presses it
    bool borderless = false;   // fields without a frame
    ButtonStyle button_style = ButtonStyle::push;
    PickerStyle picker_style = PickerStyle::menu;
    std::optional<double> progress;  // none: spinning
    double row_height = 0;
    std::optional<int> focus_after_ms;
    std::vector<std::pair<int, int>> limits;  // split: each pane's [min, max] width
    std::string autosave;                     // split: the name its widths are saved under
    std::string file_name;                    // file-type icon: the name whose type picks it
    double image_size = 16;                   // images: points
    double rotation = 0;                      // images: degrees clockwise
    std::function<void(int from, int to)> on_move;  // list rows dragged (to: the row it goes before)

    Binding<std::string> text_binding;
    Binding<bool> bool_binding;
    Binding<std::string> selection;  // pickers: the tag; lists: the row id ("" none)
    std::function<void()> action;
    std::function<void()> on_commit;
    std::function<std::vector<MenuItem>()> menu;  // built afresh on each open
    std::vector<PickerItem> items;
    std::vector<std::string> completions;  // combo box

    std::function<void(bool)> on_hover;
    std::vector<std::function<void()>> on_appear, on_disappear;
    std::vector<ChangeWatch> on_change;
    std::vector<EnvironmentEntry> environment;

    std::shared_ptr<Binding<bool>> sheet_shown;
    std::function<Node()> sheet_content;
    std::shared_ptr<Binding<bool>> alert_shown;
    std::shared_ptr<Alert> alert;

    std::shared_ptr<HostedControl> hosted;
    // A kept ForEach's rows (see ForEach(cx, ...)); in a list they are not
    // in `children`, elsewhere the renderer copies them there.
    std::shared_ptr<RowBlock> block;

    std::function<Node(Context&)> body;
    Style style;
    std::vector<Node> children;

    // Filled in by the renderer.
    std::string path;
    std::vector<Node> presented;  // the expanded sheet while it is shown

    // Modifiers.
    Node&& padding(double all) && { for (double& p : style.padding) p = all; return std::move(*this); }
    Node&& padding(double top, double leading, double bottom, double trailing) && {
        style.padding[0] = top; style.padding[1] = leading; style.padding[2] = bottom; style.padding[3] = trailing;
        return std::move(*this);
    }
    Node&& frame(Frame f) && { style.frame = f; return std::move(*this); }
    Node&& font(Font f) && { style.font = f; return std::move(*this); }
    Node&& foreground(Color c) && { style.foreground = c; return std::move(*this); }
    Node&& background(Color c) && { style.background = c; return std::move(*this); }
    Node&& border(Color c, double width = 1) && { style.border = c; style.border_width = width; return std::move(*this); }
    Node&& opacity(double o) && { style.opacity = o; return std::move(*this); }
    Node&& line_limit(int lines) && { style.line_limit = lines; return std::move(*this); }
    Node&& ignores_safe_area() && { return std::move(*this); }  // nothing to do on a desktop
    Node&& disable(bool d) && { disabled = d; return std::move(*this); }
    Node&& default_action() && { is_default = true; return std::move(*this); }
    Node&& without_border() && { borderless = true; return std::move(*this); }
    Node&& style_as(ButtonStyle s) && { button_style = s; return std::move(*this); }
    Node&& style_as(PickerStyle s) && { picker_style = s; return std::move(*this); }
    Node&& id(std::string test) && { test_id = std::move(test); return std::move(*this); }
    Node&& accessibility_label(std::string a) && { accessibility = std::move(a); return std::move(*this); }
    Node&& help_text(std::string h) && { help = std::move(h); return std::move(*this); }
    Node&& focus_after(int ms) && { focus_after_ms = ms; return std::move(*this); }
    Node&& row_height_of(double h) && { row_height = h; return std::move(*this); }
    Node&& resizable(double points) && { image_size = points; return std::move(*this); }
    Node&& rotated(double degrees) && { rotation = degrees; return std::move(*this); }
    // Rows of a list (without sections) can be dragged to a new place.
    Node&& onMove(std::function<void(int from, int to)> f) && { on_move = std::move(f); return std::move(*this); }
    Node&& on_commit_do(std::function<void()> f) && { on_commit = std::move(f); return std::move(*this); }
    Node&& onAppear(std::function<void()> f) && { on_appear.push_back(std::move(f)); return std::move(*this); }
    Node&& onDisappear(std::function<void()> f) && { on_disappear.push_back(std::move(f)); return std::move(*this); }
    Node&& onHover(std::function<void(bool)> f) && { on_hover = std::move(f); return std::move(*this); }
    // An image button that also pops a menu, made afresh on each open (a
    // one-segment control with an image and a menu).
    Node&& with_menu(std::function<std::vector<MenuItem>()> make_items) && { menu = std::move(make_items); return std::move(*this); }
    template <typename T>
    Node&& onChange(T value, std::function<void(const T& old_value, const T& new_value)> f) && {
        ChangeWatch w;
        w.value = std::move(value);
        w.differs = [](const std::any& a, const std::any& b) { return !(std::any_cast<const T&>(a) == std::any_cast<const T&>(b)); };
        w.action = [f = std::move(f)](const std::any& a, const std::any& b) { f(std::any_cast<const T&>(a), std::any_cast<const T&>(b)); };
        on_change.push_back(std::move(w));
        return std::move(*this);
    }
    template <typename T>
    Node&& environmentObject(std::shared_ptr<T> object) && {
        environment.push_back({std::type_index(typeid(T)), std::static_pointer_cast<ObservableObject>(std::move(object))});
        return std::move(*this);
    }
    // A window-modal sheet while `shown` is true; closing it sets it false.
    Node&& sheet(Binding<bool> shown, std::function<Node()> content) && {
        sheet_shown = std::make_shared<Binding<bool>>(std::move(shown));
        sheet_content = std::move(content);
        return std::move(*this);
    }
    // An alert while `shown` is true; any of its buttons sets it false.
    Node&& alert_when(Binding<bool> shown, Alert a) && {
        alert_shown = std::make_shared<Binding<bool>>(std::move(shown));
        alert = std::make_shared<Alert>(std::move(a));
        return std::move(*this);
    }
};

// Builders.
Node EmptyView();
Node Text(std::string text);
// A bundled image by resource key ("IconTemplate", a drive type); a name
// that is not a plain key shows the placeholder image instead.
Node Image(std::string resource_key, std::string accessibility = "");
// The icon of a file's type, chosen by its name (the name is never opened).
Node FileIcon(std::string file_name, std::string accessibility = "");
Node Button(std::string label, std::function<void()> action);
Node ImageButton(std::string resource_key, std::string accessibility, std::function<void()> action);
Node MenuButton(std::string label, std::function<std::vector<MenuItem>()> make_items);
Node TextField(std::string placeholder, Binding<std::string> text);
Node SecureField(std::string placeholder, Binding<std::string> text);
Node TextEditor(Binding<std::string> text);
Node Toggle(std::string label, Binding<bool> on);
Node Picker(std::string label, Binding<std::string> selection, std::vector<PickerItem> items, PickerStyle style = PickerStyle::menu);
Node ComboBox(std::string placeholder, Binding<std::string> text, std::vector<std::string> completions);
Node ProgressView(std::optional<double> fraction = std::nullopt);
Node List(Binding<std::string> selection, std::vector<Node> rows);
// The same with one node (often a ForEach group), taken without a copy of
// its rows: List(selection, {ForEach(...)}) picks this one.
Node List(Binding<std::string> selection, Node rows);
Node Section(std::string header, std::vector<Node> rows);
Node GroupBox(std::string label, std::vector<Node> content);
Node VStack(std::vector<Node> children);
Node HStack(std::vector<Node> children);
Node ZStack(std::vector<Node> children);
Node Spacer();
Node Divider();
Node ScrollView(std::vector<Node> children);
Node Group(std::vector<Node> children);

// Preference panes: a bar with one item per pane and the chosen pane below
// it; only the chosen pane is in the tree (an unknown choice shows the first).
struct Pane {
    std::string id;
    std::string title;
    std::string image;
    std::function<Node()> content;
};
Node Panes(Binding<std::string> selected, std::vector<Pane> panes);
// Side-by-side panes with their own widths, each kept within [min, max] and
// never collapsed; with `autosave`, the widths are saved in the user
// defaults and brought back within the limits.
Node Split(std::vector<Node> panes, std::vector<std::pair<int, int>> limits, std::string autosave = "");

// One row per element, each identified by its id (the row keeps its state
// while its id stays, wherever it moves).
template <typename Item, typename IdOf, typename Row>
Node ForEach(const std::vector<Item>& items, IdOf id_of, Row row) {
    Node group;
    group.kind = Kind::group;
    group.children.reserve(items.size());  // a node is large: no copies while growing
    for (const auto& item : items) {
        group.children.push_back(row(item));
        group.children.back().key = id_of(item);
    }
    return group;
}

// The rows a kept ForEach holds, in chunks of 64: a row stays where it is
// in memory while more are added or the rows are reordered (a render's tree
// points into them), and a page of rows costs a few allocations rather than
// one per row (a node is large). The order is an index of the rows' places,
// so rows taken out and put back in another order are not moved.
class RowStore {
    struct alignas(Node) Slot {
        unsigned char bytes[sizeof(Node)];
    };

public:
    static constexpr std::size_t kChunk = 64;

    template <bool Const>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const Node*, Node*>;
        using reference = std::conditional_t<Const, const Node&, Node&>;
        Iterator() = default;
        Iterator(const RowStore* store, std::size_t at) : store_(store), at_(at) {}
        reference operator*() const { return *store_->at(at_); }
        pointer operator->() const { return store_->at(at_); }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const Iterator& other) const { return store_ == other.store_ && at_ == other.at_; }

    private:
        const RowStore* store_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    RowStore() = default;
    ~RowStore() { clear(); }
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    Node& operator[](std::size_t i) { return *at(i); }
    const Node& operator[](std::size_t i) const { return *at(i); }
    void push_back(Node&& row) {
        emplace_back([&row] { return std::move(row); });
    }
    // Adds the row `make()` returns, made in its place (a node is large:
    // neither moved nor destroyed on the way).
    template <typename Make>
    Node& emplace_back(Make&& make) {
        if (free_.empty()) {
            chunks_.emplace_back(new Slot[kChunk]);  // left uninitialised
            for (std::size_t i = kChunk; i-- > 0;) free_.push_back(&chunks_.back()[i]);
        }
        Slot* slot = free_.back();
        Node* made = ::new (static_cast<void*>(slot->bytes)) Node(make());
        free_.pop_back();
        order_.push_back(made);
        return *made;
    }
    // Keeps the first `count` rows.
    void truncate(std::size_t count) {
        while (order_.size() > count) {
            release(order_.back());
            order_.pop_back();
        }
    }
    // Takes the rows from `count` on out of the order, in order, without
    // moving them: each goes back with put_back or away with release.
    std::vector<Node*> take_from(std::size_t count) {
        count = std::min(count, order_.size());
        std::vector<Node*> taken(order_.begin() + static_cast<std::ptrdiff_t>(count), order_.end());
        order_.resize(count);
        return taken;
    }
    // Puts a row take_from took out back, at the end.
    void put_back(Node* row) { order_.push_back(row); }
    // Destroys a row take_from took out.
    void release(Node* row) {
        std::destroy_at(row);
        free_.push_back(reinterpret_cast<Slot*>(row));
    }
    void clear() {
        truncate(0);
        free_.clear();
        chunks_.clear();
    }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size()}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    Node* at(std::size_t i) const { return order_[i]; }
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::vector<Slot*> free_;  // slots holding no row
    std::vector<Node*> order_;
};

// The rows a kept ForEach built, held at its view's position between
// renders, with the items and ids they were built from. Each row built gets
// a serial number of its own (never reused in the process), so a host tells
// the rows it already shows from new ones without reading them.
struct RowBlock {
    virtual ~RowBlock() = default;
    RowStore rows;
    std::vector<std::string> ids;
    std::vector<std::uint64_t> serials;
    std::vector<unsigned char> plain;  // per row: see is_plain_row()
    std::size_t unplain = 0;           // rows that are not plain
    std::size_t built = 0;             // rows built so far
    std::size_t compared = 0;          // items compared with the ones their rows were built from, so far
    // Filled by the renderer: the path the rows' paths are made under, and
    // how many rows have theirs.
    std::string base;
    std::size_t pathed = 0;
};
template <typename Item, typename Row>
struct RowBlockOf final : RowBlock {
    std::vector<Item> items;
};
// What a view's state slot holds for a kept ForEach: another ForEach at the
// same slot (other items or row function) starts a block of its own.
struct RowSlot {
    std::shared_ptr<RowBlock> block;
};
// The rows of a GrowingList: built for the items of `stamp`.
template <typename Item, typename Row>
struct GrowingRowBlockOf final : RowBlock {
    std::uint64_t stamp = 0;
};

// A new row serial (main queue).
std::uint64_t next_row_serial();
// True for a row shown as it was built: only texts, images, stacks,
// spacers, dividers and groups, without a custom view, binding, action,
// menu, sheet, alert, focus or appear, disappear, change or hover action.
bool is_plain_row(const Node& row);

// A view's own state: kept by the renderer at the view's position.
template <typename T>
struct StateBox {
    T value;
};

class Invalidator;

template <typename T>
class State {
public:
    State(std::shared_ptr<StateBox<T>> box, std::shared_ptr<Invalidator> invalidator)
        : box_(std::move(box)), invalidator_(std::move(invalidator)) {}
    const T& get() const { return box_->value; }
    const T& operator*() const { return box_->value; }
    void set(T value) const;
    Binding<T> binding() const {
        State copy = *this;
        return Binding<T>([copy] { return copy.get(); }, [copy](T v) { copy.set(std::move(v)); });
    }

private:
    std::shared_ptr<StateBox<T>> box_;
    std::shared_ptr<Invalidator> invalidator_;
};

// Schedules one re-render on the main queue, however often it is asked
// before that render runs; asks nothing once its renderer is gone.
class Invalidator {
public:
    virtual ~Invalidator() = default;
    virtual void invalidate() = 0;
};

template <typename T>
void State<T>::set(T value) const {
    box_->value = std::move(value);
    invalidator_->invalidate();
}

// What a custom view's body sees: its state, its environment objects.
class Context {
public:
    virtual ~Context() = default;
    template <typename T>
    State<T> state(T initial) {
        std::shared_ptr<void>& slot = next_slot();
        if (!slot) slot = std::make_shared<StateBox<T>>(StateBox<T>{std::move(initial)});
        return State<T>(std::static_pointer_cast<StateBox<T>>(slot), invalidator());
    }
    // The nearest environment object of type T above this view, or null; a
    // view that finds none is shown as a placeholder (and logged).
    template <typename T>
    std::shared_ptr<T> environmentObject() {
        auto found = lookup(std::type_index(typeid(T)), typeid(T).name());
        return std::static_pointer_cast<T>(found);
    }
    // Re-render when `object` announces a change.
    virtual void observe(const std::shared_ptr<ObservableObject>& object) = 0;
    virtual const std::string& path() const = 0;

protected:
    virtual std::shared_ptr<void>& next_slot() = 0;
    virtual std::shared_ptr<Invalidator> invalidator() = 0;
    virtual std::shared_ptr<ObservableObject> lookup(std::type_index type, const char* name) = 0;
};

namespace kept_rows {
// The block of type Block at the next state slot of `cx` (a new one when the
// slot held none or another kind).
template <typename Block>
std::shared_ptr<Block> kept_block(Context& cx) {
    const std::shared_ptr<RowSlot> slot = cx.state(std::make_shared<RowSlot>()).get();
    auto block = std::dynamic_pointer_cast<Block>(slot->block);
    if (!block) {
        block = std::make_shared<Block>();
        slot->block = block;
    }
    return block;
}
// The id `id_of` gives (a reference when it returns one: copied into a
// kept string, whose room is then reused).
template <typename IdOf, typename Item>
decltype(auto) row_id(IdOf& id_of, const Item& item, std::size_t index) {
    if constexpr (std::is_invocable_v<IdOf&, const Item&, std::size_t>) return id_of(item, index);
    else return id_of(item);
}
// The places of a list of ids, found by id: open addressing in one array,
// so ten thousand ids cost no allocation each. Each place is handed out
// once (take), so a repeated id finds its next place.
class IdPlaces {
public:
    explicit IdPlaces(const std::vector<std::string>& ids) : ids_(ids), taken_(ids.size(), 0) {
        std::size_t size = 16;
        while (size < ids.size() * 2) size *= 2;
        slots_.assign(size, 0);
        for (std::size_t j = 0; j < ids.size(); ++j) {
            std::size_t at = std::hash<std::string_view>{}(ids[j]) & (size - 1);
            while (slots_[at] != 0) at = (at + 1) & (size - 1);
            slots_[at] = j + 1;
        }
    }
    // The first place of `id` not taken yet, taken now; npos when none.
    std::size_t take(std::string_view id) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(id) & mask; slots_[at] != 0; at = (at + 1) & mask) {
            const std::size_t j = slots_[at] - 1;
            if (!taken_[j] && ids_[j] == id) return taken_[j] = 1, j;
        }
        return npos;
    }
    // Takes place `j` if it holds `id` and is not taken yet.
    bool take_at(std::size_t j, std::string_view id) {
        if (j >= ids_.size() || taken_[j] || ids_[j] != id) return false;
        taken_[j] = 1;
        return true;
    }
    bool taken(std::size_t j) const { return taken_[j] != 0; }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    const std::vector<std::string>& ids_;
    std::vector<unsigned char> taken_;
    std::vector<std::size_t> slots_;  // place + 1; 0 empty
};
// Adds the row `make()` builds at the end of the block, with a serial of
// its own.
template <typename Make>
void add_row(RowBlock& b, Make&& make, const std::string& id) {
    Node& made = b.rows.emplace_back(make);
    made.key = id;
    ++b.built;
    b.plain.push_back(is_plain_row(made) ? 1 : 0);
    b.unplain += b.plain.back() ? 0 : 1;
    b.serials.push_back(next_row_serial());
}
// The group a kept ForEach returns: the block itself when every row is plain.
inline Node kept_group(std::shared_ptr<RowBlock> block) {
    Node group;
    group.kind = Kind::group;
    if (block->unplain == 0) group.block = std::move(block);
    else group.children.assign(block->rows.begin(), block->rows.end());  // rows with views or actions of their own are expanded on each render
    return group;
}
} // namespace kept_rows

// One row per element like ForEach(items, id_of, row), for long lists that
// grow: the rows are kept at this view's position (a state slot of `cx`, so
// it is called in the same order on each render, like state()), and a row is
// built only when its item is new or differs (==) from the one it was built
// from, or its id changed. `row` captures nothing, so a row depends on its
// item alone. `id_of` takes the item, or the item and its position. In a
// list, plain rows (is_plain_row) are handed to the host as the kept block,
// and a host redraws only rows it has not shown; other rows are expanded on
// each render as usual.
template <typename Item, typename IdOf, typename Row>
Node ForEach(Context& cx, const std::vector<Item>& items, IdOf id_of, Row row) {
    static_assert(std::is_empty_v<Row>, "a kept row is built from its item alone: the row function captures nothing");
    using Block = RowBlockOf<Item, Row>;
    auto block = kept_rows::kept_block<Block>(cx);
    Block& b = *block;
    const std::size_t n = items.size();
    // The unchanged start.
    std::size_t keep = 0;
    std::string id;
    for (; keep < n; ++keep) {
        id = kept_rows::row_id(id_of, items[keep], keep);
        if (keep >= b.rows.size()) break;
        ++b.compared;
        if (b.ids[keep] != id || !(b.items[keep] == items[keep])) break;
    }
    if (keep < n || n != b.rows.size()) {
        // From the first difference on: rows whose id and item stay are
        // moved to their new place, the others built.
        // Rows taken out stay where they are in memory: one kept goes back
        // as a pointer, so a page merged into long sorted rows moves none.
        Block old;
        auto tail = [keep](auto& v) {
            std::remove_reference_t<decltype(v)> rest(std::make_move_iterator(v.begin() + static_cast<std::ptrdiff_t>(keep)),
                                                      std::make_move_iterator(v.end()));
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(keep), v.end());
            return rest;
        };
        std::vector<Node*> oldRows = b.rows.take_from(keep);
        old.ids = tail(b.ids);
        old.serials = tail(b.serials);
        old.plain = tail(b.plain);
        old.items = tail(b.items);
        for (unsigned char p : old.plain) b.unplain -= p ? 0 : 1;
        // Rows in the same relative order as before (a sorted list taking a
        // page) are found by walking both in step; others by their id.
        kept_rows::IdPlaces old_at(old.ids);
        std::size_t next_old = 0;
        b.pathed = std::min(b.pathed, keep);
        b.ids.reserve(n);
        b.items.reserve(n);
        for (std::size_t i = keep; i < n; ++i) {
            if (i > keep) id = kept_rows::row_id(id_of, items[i], i);
            while (next_old < old.ids.size() && old_at.taken(next_old)) ++next_old;
            std::size_t j = old_at.take_at(next_old, id) ? next_old : old_at.take(id);
            if (j != kept_rows::IdPlaces::npos && (++b.compared, old.items[j] == items[i])) {
                b.rows.put_back(std::exchange(oldRows[j], nullptr));
                b.serials.push_back(old.serials[j]);
                b.plain.push_back(old.plain[j]);
                b.unplain += b.plain.back() ? 0 : 1;
                b.items.push_back(std::move(old.items[j]));  // equal to items[i]
                b.ids.push_back(std::move(old.ids[j]));      // equal to id, whose room stays for the next
            } else {
                kept_rows::add_row(b, [&] { return row(items[i]); }, id);
                b.items.push_back(items[i]);
                b.ids.push_back(id);
            }
        }
        for (Node* gone : oldRows)
            if (gone) b.rows.release(gone);
    }
    return kept_rows::kept_group(std::move(block));
}

// The same for a list that grows at its end: while its stamp stays, the rows
// of the items shown before are kept without reading those items, so a page
// appended costs its own rows only. Another stamp (the list assigned or
// cleared, or another list) builds every row again. The block keeps no copy
// of the items.
template <typename Item, typename IdOf, typename Row>
Node ForEach(Context& cx, const GrowingList<Item>& list, IdOf id_of, Row row) {
    static_assert(std::is_empty_v<Row>, "a kept row is built from its item alone: the row function captures nothing");
    using Block = GrowingRowBlockOf<Item, Row>;
    auto block = kept_rows::kept_block<Block>(cx);
    Block& b = *block;
    const std::vector<Item>& items = list.items();
    if (b.stamp != list.stamp() || items.size() < b.rows.size()) {
        b.rows.clear();
        b.serials.clear();
        b.plain.clear();
        b.unplain = 0;
        b.pathed = 0;
        b.stamp = list.stamp();
    }
    for (std::size_t i = b.rows.size(); i < items.size(); ++i)
        kept_rows::add_row(b, [&] { return row(items[i]); }, kept_rows::row_id(id_of, items[i], i));
    return kept_rows::kept_group(std::move(block));
}

template <typename V>
Node view(V v) {
    Node n;
    n.kind = Kind::component;
    n.type = typeid(V).name();
    n.body = [v = std::move(v)](Context& cx) { return v.body(cx); };
    return n;
}

Node Hosted(HostedControl control);

// True for a name that may select a bundled image: letters, digits, '-', '_'.
bool is_resource_key(const std::string& name);

} // namespace orbisk::ui
