// The gallery's model and view tree: every construct of the view layer once,
// shared by the gallery program and the Qt host's tests; the window around it
// (toolbar and menus) and the popover's content.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/app.h"
#include "platform/ui/view.h"

namespace orbisk::ui::gallery {

struct Model : ObservableObject {
    Published<std::string> name{*this, "Documents"};
    Published<std::string> secret{*this, "hunter2"};
    Published<std::string> notes{*this, "first line\nsecond line"};
    Published<bool> hidden_files{*this, true};
    Published<std::string> storage_class{*this, "standard"};
    Published<std::string> region{*this, "eu-west-1"};
    Published<std::string> drive{*this, "d2"};
    Published<std::vector<std::string>> drive_order{*this, {"d1", "d2", "d3"}};
    Published<std::string> new_item{*this, ""};
    Published<bool> sheet{*this, false};
    Published<bool> alert{*this, false};
    Published<int> presses{*this, 0};
    Published<std::string> search{*this, ""};
    Published<std::string> account{*this, "Work"};
    Published<std::string> recent{*this, ""};
};

Node root(const std::shared_ptr<Model>& model);
// The window's title, toolbar (a button with icon and text, a separator, a
// search field, a button with a menu, a flexible space, the popover's
// button) and menus; `popover` shows or hides the popover, `quit` ends the
// program.
WindowSpec window_spec(const std::shared_ptr<Model>& model, std::function<void()> popover, std::function<void()> quit);
// What the popover shows.
Node popover_root(const std::shared_ptr<Model>& model);

} // namespace orbisk::ui::gallery
