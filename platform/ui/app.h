// What surrounds the view trees: windows (title, subtitle, hiding instead of
// closing, a saved frame), toolbars made by a delegate, menus rebuilt on each
// open with the application menu, the status item, and the pasteboard. Both
// hosts take these descriptions; the headless one keeps them for tests to
// drive and read, the Qt one makes QMainWindow, QToolBar, QMenuBar and
// QSystemTrayIcon from them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/view.h"

namespace orbisk::ui {

struct ToolbarItem {
    enum class Kind { button, space, flexible_space, separator, search };
    std::string id;
    std::string label;
    std::string image;  // resource key
    Kind kind = Kind::button;
    std::function<void()> action;
    std::function<void(const std::string& text)> on_search_text;  // each keystroke
    std::function<void()> on_search_start, on_search_end;
    // A search item's text, when bound: each edit sets it (before
    // on_search_text), and after each render of its window the field shows
    // what it reads, so the application empties the field by emptying it.
    Binding<std::string> text;
    // A button with a menu: clicking it opens the menu (rebuilt on each open).
    std::function<std::vector<MenuItem>()> menu;
};

// A toolbar described by its delegate: which items it shows at first and
// allows, the factory that makes an item from its id, and a call before each
// item is added. A sidebar separator is shown as a plain separator.
struct Toolbar {
    std::vector<std::string> default_items;
    std::vector<std::string> allowed_items;
    std::function<std::optional<ToolbarItem>(const std::string& id)> make_item;
    std::function<void(const std::string& id)> will_add;
    bool customisable = false;
};

struct Menu {
    std::string title;
    std::function<std::vector<MenuItem>()> make_items;  // rebuilt on each open
};

// The application menu: Preferences (Ctrl+,) and Quit (Ctrl+Q).
Menu application_menu(const std::string& app_name, std::function<void()> preferences, std::function<void()> quit);

struct WindowSpec {
    std::string title;
    std::string subtitle;
    std::string autosave;           // the frame is saved in the user defaults under this name
    Rect frame{0, 0, 800, 600};     // the first frame; centred on the screen when none was saved
    bool hide_on_close = false;     // closing hides the window instead
    // Called after the user closed the window (or it hid instead).
    std::function<void()> on_close;
    std::optional<Toolbar> toolbar;
    std::vector<Menu> menus;
};

// "title — subtitle", or the title alone when the subtitle is blank.
std::string display_title(const std::string& title, const std::string& subtitle);

struct StatusItemSpec {
    std::string image;  // a template image's resource key
    std::string tooltip;
    std::function<void()> on_click;
};

// The system pasteboard's string. In memory unless a host installs the real
// one (the Qt host installs the clipboard).
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual void set_string(const std::string& text) = 0;
    virtual std::string string() const = 0;
};
Pasteboard& pasteboard();
void set_pasteboard(Pasteboard* board);  // null restores the in-memory one

// A popover: a small window of content that the application sizes, shows
// and closes; transient ones close when the user clicks elsewhere. It can
// carry one pointer strip (in content coordinates) that reports the pointer
// entering and leaving it, and presses, drags and releases that begin on it,
// with the pointer in screen coordinates (y grows downward). The cursor over
// the content is set by the application.
struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct PointerEvents {
    std::function<void()> entered, exited;
    std::function<void(double x, double y)> pressed, dragged, released;
};

enum class Cursor { arrow, resize_up_down };

class Popover {
public:
    virtual ~Popover() = default;
    // Shows `root` as the content; its size is `size`, else the content's own.
    virtual void set_content(std::function<Node()> root, std::optional<Size> size) = 0;
    virtual Size content_size() const = 0;
    virtual void set_content_size(Size size) = 0;
    virtual void set_transient(bool transient) = 0;
    virtual bool transient() const = 0;
    virtual void show() = 0;
    virtual void close() = 0;
    virtual bool shown() const = 0;
    // Replaces the strip (none removes it).
    virtual void set_strip(std::optional<Rect> strip, PointerEvents events) = 0;
    virtual std::optional<Rect> strip() const = 0;
    virtual void set_cursor(Cursor cursor) = 0;
    virtual Cursor cursor() const = 0;
    // The height of the first screen (0 when there is none).
    virtual double first_screen_height() const = 0;
};

// Where the user defaults keep a saved window frame and split widths.
std::string frame_key(const std::string& autosave);
std::string split_key(const std::string& autosave);
// "x y w h" and back; none for text that is not four integers.
std::string frame_text(const Rect& r);
std::optional<Rect> parse_frame(const std::string& text);

} // namespace orbisk::ui
