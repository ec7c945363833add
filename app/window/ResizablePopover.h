// A popover whose content the user makes taller or shorter by dragging its
// bottom edge, within a minimum and a maximum size: one pointer strip
// straddles the bottom edge (2 points in, 2 out, 10 points short of each
// side), a vertical-resize cursor shows over it, and a callback hears the
// size when a resize ends. The width never changes.
//
// Only a press on the strip starts a resize, and every release ends it and
// clears the recorded press, so no press left behind turns a later pointer
// movement into a resize. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/ui/app.h"

namespace orbisk::app {

class ResizablePopover {
public:
    static constexpr double kBottomHit = 4;
    static constexpr double kCornerHit = 10;

    // A maximum height of 0 becomes the first screen's height less 110
    // (the minimum height when there is no screen).
    ResizablePopover(std::unique_ptr<ui::Popover> popover, ui::Size min, ui::Size max, double heightFromBottom = 0);
    ~ResizablePopover();
    ResizablePopover(const ResizablePopover&) = delete;
    ResizablePopover& operator=(const ResizablePopover&) = delete;

    // Installs the content at `initialSize` (else its own size) and the strip.
    void setContent(std::function<ui::Node()> root, std::optional<ui::Size> initialSize = std::nullopt);
    // Replaces the callback that hears the content size after each resize.
    void resized(std::function<void(ui::Size)> callback);

    ui::Popover& popover() { return *popover_; }
    ui::Size minSize() const { return min_; }
    ui::Size maxSize() const { return max_; }
    double bottomHeight() const { return bottomHeight_; }
    bool resizing() const { return down_.has_value(); }

private:
    enum class Region { none, bottom };
    void setTrackers();
    void setCursor();
    void entered();
    void exited();
    void pressed(double x, double y);
    void dragged(double x, double y);
    void released();

    std::unique_ptr<ui::Popover> popover_;
    ui::Size min_, max_;
    double bottomHeight_;
    Region region_ = Region::none;
    struct Point {
        double x = 0, y = 0;
    };
    std::optional<Point> down_;  // where the press on the strip was, in screen coordinates
    std::optional<ui::Size> size_;
    std::function<void(ui::Size)> sizeChanged_;
    bool hasContent_ = false;
};

} // namespace orbisk::app
