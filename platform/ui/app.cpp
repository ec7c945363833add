// The window, menu and pasteboard helpers shared by both hosts (see app.h).
#include "platform/ui/app.h"

#include <mutex>
#include <sstream>

namespace orbisk::ui {

Menu application_menu(const std::string& app_name, std::function<void()> preferences, std::function<void()> quit) {
    // The callbacks are captured by copy, so the menu can outlive this call, and each opening
    // builds fresh items from them.
    return Menu{app_name, [preferences, quit] {
                    MenuItem prefs{"Preferences…", preferences, "preferences", "", "Ctrl+,", true, false, false};
                    MenuItem quit_item{"Quit", quit, "quit", "", "Ctrl+Q", true, false, false};
                    return std::vector<MenuItem>{prefs, MenuItem::make_separator(), quit_item};
                }};
}

std::string display_title(const std::string& title, const std::string& subtitle) {
    // Only spaces and tabs count as blank. An empty subtitle also gives npos, so no dangling dash
    // is shown.
    const bool blank = subtitle.find_first_not_of(" \t") == std::string::npos;
    return blank ? title : title + " — " + subtitle;
}

namespace {
class MemoryPasteboard final : public Pasteboard {
public:
    void set_string(const std::string& text) override {
        std::lock_guard lock(mutex_);
        text_ = text;
    }
    std::string string() const override {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

MemoryPasteboard& memory_pasteboard() {
    // Built on first use and kept until the process ends, so references to it stay valid after a
    // host installs its own board.
    static MemoryPasteboard board;
    return board;
}
// Not owned: the board must live until it is replaced or reset with null.
Pasteboard* installed = nullptr;
} // namespace

Pasteboard& pasteboard() { return installed ? *installed : memory_pasteboard(); }
void set_pasteboard(Pasteboard* board) { installed = board; }

std::string frame_key(const std::string& autosave) { return "window.frame." + autosave; }
std::string split_key(const std::string& autosave) { return "split.widths." + autosave; }

// parse_frame reads the numbers back in this same order.
std::string frame_text(const Rect& r) {
    return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " + std::to_string(r.height);
}

std::optional<Rect> parse_frame(const std::string& text) {
    std::istringstream in(text);
    Rect r;
    if (!(in >> r.x >> r.y >> r.width >> r.height)) return std::nullopt;
    std::string rest;
    // Anything after the fourth number rejects the text, though trailing white space passes: "10
    // 20 800 600 " is accepted, "10 20 800 600 x" is not.
    if (in >> rest) return std::nullopt;
    // An empty size is refused, while a negative x or y is kept.
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    return r;
}

} // namespace orbisk::ui
