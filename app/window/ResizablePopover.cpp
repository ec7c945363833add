// The bottom-edge resize of the popover.
#include "app/window/ResizablePopover.h"

#include <cmath>

namespace orbisk::app {

ResizablePopover::ResizablePopover(std::unique_ptr<ui::Popover> popover, ui::Size min, ui::Size max,
                                   double heightFromBottom)
    : popover_(std::move(popover)), min_(min), max_(max), bottomHeight_(heightFromBottom) {
    if (max_.height == 0) {
        const double screen = popover_->first_screen_height();
        max_.height = screen > 0 ? screen - 110 : min_.height;
    }
}

ResizablePopover::~ResizablePopover() { popover_->set_strip(std::nullopt, {}); }

void ResizablePopover::setContent(std::function<ui::Node()> root, std::optional<ui::Size> initialSize) {
    popover_->set_content(std::move(root), initialSize);
    hasContent_ = true;
    setTrackers();
}

void ResizablePopover::resized(std::function<void(ui::Size)> callback) { sizeChanged_ = std::move(callback); }

void ResizablePopover::setTrackers() {
    // Replacing the strip removes the one before: there is never more than one.
    if (!hasContent_) return;
    const ui::Size size = popover_->content_size();
    ui::Rect strip{static_cast<int>(kCornerHit), static_cast<int>(std::floor(size.height - kBottomHit / 2)),
                   static_cast<int>(size.width - 2 * kCornerHit), static_cast<int>(kBottomHit)};
    ui::PointerEvents events;
    events.entered = [this] { entered(); };
    events.exited = [this] { exited(); };
    events.pressed = [this](double x, double y) { pressed(x, y); };
    events.dragged = [this](double x, double y) { dragged(x, y); };
    events.released = [this](double, double) { released(); };
    popover_->set_strip(strip, std::move(events));
}

void ResizablePopover::setCursor() {
    popover_->set_cursor(region_ == Region::bottom ? ui::Cursor::resize_up_down : ui::Cursor::arrow);
}

void ResizablePopover::entered() {
    if (region_ != Region::none) return;
    region_ = Region::bottom;
    setCursor();
}

void ResizablePopover::exited() {
    if (down_) return;  // a drag that leaves the strip keeps its region and cursor
    region_ = Region::none;
    setCursor();
}

void ResizablePopover::pressed(double x, double y) {
    if (region_ == Region::none) return;  // only a press on the strip is recorded
    size_ = popover_->content_size();
    down_ = Point{x, y};
}

void ResizablePopover::dragged(double, double y) {
    if (region_ == Region::none || !size_ || !down_) return;
    // Screen y grows downward: moving the pointer down by n points makes the
    // content n points taller than at the press.
    double h = size_->height + (y - down_->y);
    if (h < min_.height) h = min_.height;
    else if (h > max_.height) h = max_.height;
    h = std::floor(h);
    popover_->set_content_size({popover_->content_size().width, h});
    setCursor();
}

void ResizablePopover::released() {
    // Every release clears the press; one that ends a resize also moves the
    // strip to the new bottom edge and reports the size.
    down_.reset();
    if (region_ == Region::none) return;
    region_ = Region::none;
    setCursor();
    setTrackers();
    if (sizeChanged_) sizeChanged_(popover_->content_size());
}

} // namespace orbisk::app
