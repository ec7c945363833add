// The resizable popover on the headless popover: drags clamped and rounded
// down, the width kept, the strip moved to the new bottom edge, the resize
// callback, and presses off the strip that leave nothing behind.
#include <gtest/gtest.h>

#include "app/window/ResizablePopover.h"
#include "platform/ui/headless_host.h"
#include "support/test_support.h"

using namespace orbisk;
using app::ResizablePopover;

namespace {

struct Fixture {
    VirtualClock clock;
    dispatch::ManualQueue main{clock};
    ui::HeadlessPopover* raw = nullptr;
    std::unique_ptr<ResizablePopover> popover;

    Fixture(ui::Size max, double screen = 900) {
        auto p = std::make_unique<ui::HeadlessPopover>(main, screen);
        raw = p.get();
        popover = std::make_unique<ResizablePopover>(std::move(p), ui::Size{400, 150}, max, 30);
    }
    void content(ui::Size size) { popover->setContent([] { return ui::Text("c"); }, size); }
    // Presses on the middle of the strip, drags by dy, releases.
    void dragBottom(double dy) {
        const ui::Rect s = *raw->strip();
        const double x = s.x + s.width / 2.0, y = s.y + 2;
        raw->move_pointer(x, y);
        raw->press();
        raw->drag_to(x + 33, y + dy);  // sideways movement changes no width
        raw->release();
    }
};

} // namespace

TEST(ResizablePopoverTest, DragsAreClampedAndRoundedDownAndKeepTheWidth) {
    struct Case {
        double max, dy, height;
    };
    const std::vector<Case> cases{
        {1400, 37.6, 537}, {1400, -400, 150}, {1400, 1000, 1400}, {799.5, 1000, 799}, {1400, 0, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dy);
        Fixture f({400, c.max});
        f.content({400, 500});
        f.dragBottom(c.dy);
        EXPECT_EQ(f.raw->content_size(), (ui::Size{400, c.height}));
        EXPECT_EQ(f.raw->cursor(), ui::Cursor::arrow);
        EXPECT_FALSE(f.popover->resizing());
    }
    // A maximum height of 0 is the first screen's height less 110.
    EXPECT_EQ(Fixture({400, 0}, 900).popover->maxSize().height, 790);
    EXPECT_EQ(Fixture({400, 600}, 900).popover->maxSize().height, 600);
}

TEST(ResizablePopoverTest, StripFollowsTheBottomEdgeAndTheCallbackHearsEachResize) {
    Fixture f({400, 1400});
    EXPECT_FALSE(f.raw->strip());  // no content, no strip
    f.content({400, 500});
    EXPECT_EQ(*f.raw->strip(), (ui::Rect{10, 498, 380, 4}));
    f.dragBottom(50);  // no callback: nothing to call
    std::vector<ui::Size> first, second;
    f.popover->resized([&](ui::Size s) { first.push_back(s); });
    f.popover->resized([&](ui::Size s) { second.push_back(s); });
    f.dragBottom(100);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, (std::vector<ui::Size>{{400, 650}}));
    EXPECT_EQ(*f.raw->strip(), (ui::Rect{10, 648, 380, 4}));
    // The old position is no strip any more.
    f.raw->move_pointer(200, 500);
    EXPECT_EQ(f.raw->cursor(), ui::Cursor::arrow);
    f.raw->move_pointer(200, 649);
    EXPECT_EQ(f.raw->cursor(), ui::Cursor::resize_up_down);
    f.raw->move_pointer(200, 100);
    EXPECT_EQ(f.raw->cursor(), ui::Cursor::arrow);
}

TEST(ResizablePopoverTest, APressOffTheStripLeavesNothingBehind) {
    Fixture f({400, 1400});
    f.content({400, 500});
    // Press and release in the content, then pass over the strip.
    f.raw->move_pointer(200, 100);
    f.raw->press();
    f.raw->release();
    EXPECT_FALSE(f.popover->resizing());
    f.raw->move_pointer(200, 499);
    EXPECT_EQ(f.raw->cursor(), ui::Cursor::resize_up_down);
    f.raw->move_pointer(200, 300);
    EXPECT_EQ(f.raw->cursor(), ui::Cursor::arrow);  // leaving resets: no press was recorded
    f.raw->press();
    f.raw->drag_to(200, 900);
    f.raw->release();
    EXPECT_EQ(f.raw->content_size(), (ui::Size{400, 500}));

    // A drag that leaves the strip keeps resizing until its release.
    f.raw->move_pointer(200, 499);
    f.raw->press();
    f.raw->move_pointer(200, 300);
    EXPECT_EQ(f.raw->cursor(), ui::Cursor::resize_up_down);
    f.raw->drag_to(200, 520);
    EXPECT_EQ(f.raw->content_size(), (ui::Size{400, 521}));
    f.raw->release();
    EXPECT_FALSE(f.popover->resizing());
    EXPECT_EQ(f.raw->cursor(), ui::Cursor::arrow);
}
