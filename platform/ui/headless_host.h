// The headless host: shows a view tree to tests instead of a screen. It
// finds constructs (by label, placeholder, accessibility text or test id,
// optionally inside a subtree), drives them as a user would (press, type per
// keystroke, choose, toggle, hover, Return) and reads them back. Every
// action runs the ManualQueue until idle, so re-renders and focus steps run
// in virtual time. Qt-free.
//
// Fields keep their own text and caret between renders: a render that
// brings the same text changes nothing (the caret stays); other text
// replaces it with the caret at the end.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/ui/app.h"
#include "platform/ui/renderer.h"
#include "platform/ui/view.h"

namespace orbisk::ui {

struct Query {
    enum class By { any, label, placeholder, accessibility, test_id };
    By by = By::any;
    std::string value;
    std::string within;  // a path: only nodes inside it
    Query in(const std::string& path) const {
        Query q = *this;
        q.within = path;
        return q;
    }
};
inline Query by_label(std::string v) { return {Query::By::label, std::move(v), {}}; }
inline Query by_placeholder(std::string v) { return {Query::By::placeholder, std::move(v), {}}; }
inline Query by_accessibility(std::string v) { return {Query::By::accessibility, std::move(v), {}}; }
inline Query by_id(std::string v) { return {Query::By::test_id, std::move(v), {}}; }
inline Query by_any(std::string v) { return {Query::By::any, std::move(v), {}}; }

// What a construct shows now.
struct Reading {
    bool found = false;
    Kind kind = Kind::empty;
    std::string label;
    std::string value;   // text, field text, "on"/"off", chosen item's title, list selection, fraction
    bool enabled = true;
    bool focused = false;
    int cursor = 0;
};

// One line of a tree dump: what both hosts show for a construct.
std::string dump_line(Kind kind, const std::string& label, const std::string& value, bool enabled);
// The value a construct shows for `node`, given the text its field holds.
std::string shown_value(const Node& node, const std::string& field_text);
// True for kinds that appear in dumps (layout containers do not).
bool dumped(Kind kind);
// The label a construct shows (an image's accessibility text for images).
std::string shown_label(const Node& node);
// False when the node at `path` or any node above it is disabled.
bool enabled_at(const Renderer& renderer, const std::string& path);

// The first construct in tree order that `query` matches, or null.
const Node* find_node(const Renderer& renderer, const Query& query);

// An alert request with a completion (codes 1000, 1001, 1002 for the first,
// second and third button). With no window to attach to it is shown
// application-modal instead of being dropped.
struct AlertRequest {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;  // none: "OK"
    bool warning = false;
    std::function<void(int code)> completion;
};
inline constexpr int kFirstButton = 1000;

class HeadlessHost {
public:
    HeadlessHost(dispatch::ManualQueue& queue, std::function<Node()> root);
    ~HeadlessHost();

    void settle();  // runs the queue until idle
    Renderer& renderer() { return *renderer_; }

    const Node* find(const Query& query) const;
    bool press(const Query& query);
    bool type(const Query& query, const std::string& text);   // one keystroke per character
    bool set_cursor(const Query& query, int position);
    bool press_return();                                       // the default button, or the focused field's commit
    bool choose(const Query& query, const std::string& item);  // picker, combo, menu, list row, alert button
    bool toggle(const Query& query);
    // Drags the row showing `row` (its text or id) of a list to before row `to`.
    bool move_row(const Query& list, const std::string& row, int to);
    bool hover(const Query& query, bool inside);
    Reading read(const Query& query) const;
    std::vector<std::string> dump() const;

    // Alerts now shown: bound ones (their title) and requested ones.
    std::vector<std::string> alert_titles() const;
    bool choose_alert_button(const std::string& title);
    void present_alert(AlertRequest request, bool has_window);
    bool last_alert_application_modal() const { return last_alert_app_modal_; }

    // The coordinator of the hosted control `query` finds (made once per
    // position), and how often the control was updated.
    std::shared_ptr<void> coordinator(const Query& query) const;
    int hosted_updates(const Query& query) const;

    const std::string& focused_path() const { return focused_; }
    const std::string& last_error() const { return error_; }

    // The window around the tree. A saved frame (autosave) comes back within
    // `screens`; without one the first frame is centred on the first screen.
    // Configuring again keeps the window's frame where it is.
    void configure(WindowSpec spec, std::vector<Rect> screens = {{0, 0, 1920, 1080}});
    void set_title(std::string title, std::string subtitle = "");
    std::string title() const { return display_title(spec_.title, spec_.subtitle); }
    void show() { visible_ = true; }
    void raise() { visible_ = key_ = true; }
    bool is_key() const { return key_; }
    // Another window (of this or another program) comes to the front.
    void resign_key() { key_ = false; }
    // The user's close: false when the window hides instead of closing.
    bool close();
    // Hidden by the program (no close from the user).
    void hide();
    bool visible() const { return visible_; }
    Rect frame() const { return frame_; }
    void move(const Rect& frame);  // as the user would; saved when autosaved

    // The toolbar's items by id, in order, as its delegate made them.
    std::vector<std::string> toolbar_items() const;
    bool choose_toolbar(const std::string& label);
    // Clicks a toolbar button with a menu, then chooses `item` in the menu.
    bool choose_toolbar_menu(const std::string& label, const std::string& item);
    // Types into a search item one keystroke at a time, then ends the search.
    bool search(const std::string& id, const std::string& text);
    // What the search item's field shows ("" before anything was typed).
    std::string search_text(const std::string& id) const;
    bool choose_menu(const std::string& menu, const std::string& item);

    // The status item exists only where there is a tray to show it.
    void set_status_item(StatusItemSpec spec, bool tray_available);
    bool has_status_item() const { return status_item_.has_value(); }
    bool click_status_item();

    // A split's pane widths: saved ones within the limits, else the minimums.
    std::vector<int> split_widths(const Query& query) const;
    bool drag_split(const Query& query, std::vector<int> widths);

private:
    struct Field {
        std::string text;
        int cursor = 0;
    };
    void commit(const Node& root, const std::vector<std::string>& gone);
    bool fail(std::string why);
    const Node* require(const Query& query, Kind a, Kind b = Kind::empty, Kind c = Kind::empty);

    dispatch::ManualQueue& queue_;
    std::unique_ptr<Renderer> renderer_;
    std::map<std::string, Field> fields_;
    std::string focused_;
    std::string error_;
    std::vector<AlertRequest> requested_;
    bool last_alert_app_modal_ = false;
    WindowSpec spec_;
    bool visible_ = true;
    bool key_ = false;
    struct Hosted {
        std::shared_ptr<void> coordinator;
        int updates = 0;
    };
    std::map<std::string, Hosted> hosted_;
    Rect frame_;
    bool configured_ = false;
    std::vector<ToolbarItem> toolbar_;
    std::map<std::string, std::string> search_texts_;  // search item id -> the field's text
    void show_search_texts();
    std::optional<StatusItemSpec> status_item_;
    std::map<std::string, std::vector<int>> split_widths_;
};

// A popover for tests: the content in a headless host, the pointer moved by
// hand. A transient one closes on a click elsewhere.
class HeadlessPopover final : public Popover {
public:
    HeadlessPopover(dispatch::ManualQueue& queue, double screen_height = 900) : queue_(queue), screen_height_(screen_height) {}
    void set_content(std::function<Node()> root, std::optional<Size> size) override;
    Size content_size() const override { return size_; }
    void set_content_size(Size size) override { size_ = size; }
    void set_transient(bool transient) override { transient_ = transient; }
    bool transient() const override { return transient_; }
    void show() override { shown_ = true; }
    void close() override { shown_ = false; }
    bool shown() const override { return shown_; }
    void set_strip(std::optional<Rect> strip, PointerEvents events) override;
    std::optional<Rect> strip() const override { return strip_; }
    void set_cursor(Cursor cursor) override { cursor_ = cursor; }
    Cursor cursor() const override { return cursor_; }
    double first_screen_height() const override { return screen_height_; }

    HeadlessHost* content() { return host_.get(); }
    // The pointer at (x, y) in content coordinates (the popover's content
    // sits at the screen's origin): entering or leaving the strip is reported.
    void move_pointer(double x, double y);
    void press();
    void drag_to(double x, double y);
    void release();
    void click_outside();

private:
    bool on_strip(double x, double y) const;

    dispatch::ManualQueue& queue_;
    std::unique_ptr<HeadlessHost> host_;
    Size size_;
    bool transient_ = false, shown_ = false;
    std::optional<Rect> strip_;
    PointerEvents events_;
    Cursor cursor_ = Cursor::arrow;
    double screen_height_;
    double x_ = -1, y_ = -1;
    bool inside_ = false, pressed_on_strip_ = false;
};

} // namespace orbisk::ui
