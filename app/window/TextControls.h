// Text controls of the application's windows: the one-line field of the
// connection editors and the passphrase sheet (CustomTextField), the busy
// indicator of the waiting sheets (ProgressIndicator), the bucket search box
// of the sync-mode window (BlankView) with its borderless field, and three
// small variants nothing uses yet (MaterialTextField, CustomTextView,
// FocusAwareTextField).
//
// Every field is the view layer's own field, so it shows the text its
// binding holds at each render (a change made elsewhere shows at once),
// writes every keystroke's whole text through the binding of the newest
// render (a field re-used for another connection edits that one), and keeps
// its caret while the text is its own. Fields are named for assistive
// technology by their placeholder unless given a name.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/observable.h"
#include "platform/ui/view.h"

namespace orbisk::app {

// A one-line field, secure (masked) when `password`. With
// `isFirstResponder` it takes the keyboard focus once, 200 ms after it is
// first shown; each new showing (a sheet presented again) is a new field.
struct CustomTextField {
    static constexpr int kFocusDelayMs = 200;
    ui::Binding<std::string> text;
    std::string placeholder;
    bool password = false;
    bool isFirstResponder = true;
    std::string accessibility;  // "" : the placeholder names it
    ui::Node body(ui::Context& cx) const;
};

// An indeterminate, animated indicator whose look follows `style` at each
// render: a small spinner, or a bar across the width it is given.
enum class ProgressIndicatorStyle { bar, spinning };
struct ProgressIndicator {
    ui::Binding<ProgressIndicatorStyle> style;
    std::string accessibility = "Working";
    ui::Node body(ui::Context& cx) const;
};

// The search box's field: no frame, 18 pt text, focus taken once 300 ms
// after it is shown. While the Store (from the environment) has connections
// its placeholder is "Search <selected connection>..." (the first one when
// the selected index is past the end); otherwise `placeholder`.
struct BorderlessTextField {
    static constexpr int kFocusDelayMs = 300;
    std::string placeholder;
    ui::Binding<std::string> text;
    ui::Node body(ui::Context& cx) const;
};

// The bucket search box: a search symbol, the borderless field bound to `t`
// and, while the Store's search text is set, a button that clears it. Empty
// while there is no connection or the selected index is past the end.
struct BlankView {
    ui::Binding<std::string> t;
    ui::Node body(ui::Context& cx) const;
};

// A borderless field in a column at most 25 pt high.
struct MaterialTextField {
    std::string placeholder;
    ui::Binding<std::string> text;
    ui::Node body(ui::Context& cx) const;
};

// A multi-line editor with an optional placeholder, which names it.
struct CustomTextView {
    ui::Binding<std::string> text;
    std::optional<std::string> placeholderAttributedString;
    ui::Node body(ui::Context& cx) const;
};

// A one-line field that never draws a focus ring: asking for one changes
// nothing.
enum class FocusRingType { standard, none };
struct FocusAwareTextField {
    std::string placeholder;
    ui::Binding<std::string> text;
    FocusRingType focusRingType() const { return FocusRingType::none; }
    void setFocusRingType(FocusRingType) {}
    ui::Node body(ui::Context& cx) const;
};

} // namespace orbisk::app
