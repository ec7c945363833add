// The text controls of TextControls.h on the view layer's fields: each one
// hands the host a field node with the binding of this render, so the host
// shows that binding's text and writes through it (never through a binding
// kept from an earlier render).
#include "app/window/TextControls.h"

#include "app/connections/Store.h"

namespace orbisk::app {

namespace {

constexpr double kSearchFontSize = 18;

// The connection the search box names: the selected one, else the first.
DrivePtr namedConnection(const Store& store) {
    if (store.drives().empty()) return nullptr;
    DrivePtr selected = store.selectedDrive();
    return selected ? selected : store.drives().front();
}

} // namespace

ui::Node CustomTextField::body(ui::Context&) const {
    ui::Node field = password ? ui::SecureField(placeholder, text) : ui::TextField(placeholder, text);
    if (!accessibility.empty()) field.accessibility = accessibility;
    if (isFirstResponder) field.focus_after_ms = kFocusDelayMs;
    return field;
}

ui::Node ProgressIndicator::body(ui::Context&) const {
    ui::Frame frame;
    if (style.get() == ProgressIndicatorStyle::spinning) {
        frame.width = 16;
        frame.height = 16;
    } else {
        frame.max_width = ui::kInfinity;
    }
    return ui::ProgressView().frame(frame).accessibility_label(accessibility);
}

ui::Node BorderlessTextField::body(ui::Context& cx) const {
    std::string shown = placeholder;
    if (auto store = cx.environmentObject<Store>()) {
        cx.observe(store);
        if (DrivePtr d = namedConnection(*store)) shown = "Search " + d->name() + "...";
    }
    return ui::TextField(shown, text)
        .without_border()
        .font(ui::Font::system(kSearchFontSize))
        .focus_after(kFocusDelayMs);
}

ui::Node BlankView::body(ui::Context& cx) const {
    using namespace ui;
    Frame wide;
    wide.max_width = kInfinity;
    auto store = cx.environmentObject<Store>();
    if (!store) return HStack({}).frame(wide);
    cx.observe(store);
    const auto count = static_cast<std::int64_t>(store->drives().size());
    if (count == 0 || store->selectedDriveIndex() >= count) return HStack({}).frame(wide);
    std::vector<Node> row;
    row.push_back(Image("edit-find", "Search").font(Font::system(kSearchFontSize)));
    row.push_back(view(BorderlessTextField{"", t}).frame(wide));
    if (!store->searchText().empty()) {
        std::weak_ptr<Store> weak = store;
        row.push_back(ImageButton("edit-clear", "Clear Search",
                                  [weak] {
                                      if (auto s = weak.lock()) s->setSearchText("");
                                  })
                          .style_as(ButtonStyle::plain));
    }
    return HStack(std::move(row)).frame(wide);
}

ui::Node MaterialTextField::body(ui::Context& cx) const {
    cx.state(false);  // focused: kept for the field's life, read by nothing yet
    ui::Frame frame;
    frame.max_height = 25;
    frame.alignment = ui::Alignment::leading;
    return ui::VStack({ui::view(BorderlessTextField{placeholder, text})}).frame(frame);
}

ui::Node CustomTextView::body(ui::Context&) const {
    ui::Node editor = ui::TextEditor(text);
    if (placeholderAttributedString) editor.accessibility = *placeholderAttributedString;
    return editor;
}

ui::Node FocusAwareTextField::body(ui::Context&) const { return ui::TextField(placeholder, text); }

} // namespace orbisk::app
