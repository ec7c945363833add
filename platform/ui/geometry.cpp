// Saved window frames and pane widths clamped to what the screens and the
// panes allow (see geometry.h).
#include "platform/ui/geometry.h"

#include <algorithm>

namespace orbisk::ui {

namespace {
// Fits saved window frames to the present screens and saved pane widths to their limits. A frame
// goes to the screen it shares the largest area with, which the overlap helper measures; it is
// then shrunk and moved inside. With no shared area it is centred on the first screen.
long overlap(const Rect& a, const Rect& b) {
    long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}
} // namespace

Rect clamp_frame(const Rect& saved, const std::vector<Rect>& screens) {
    if (screens.empty()) return saved;
    const Rect* best = nullptr;
    long best_overlap = 0;
    for (const auto& s : screens) {
        long o = overlap(saved, s);
        // Strictly greater, so the earlier screen wins a tie and a frame that touches no screen
        // leaves best null.
        if (o > best_overlap) {
            best_overlap = o;
            best = &s;
        }
    }
    Rect out = saved;
    const Rect& screen = best ? *best : screens.front();
    out.width = std::clamp(saved.width, 1, std::max(1, screen.width));
    out.height = std::clamp(saved.height, 1, std::max(1, screen.height));
    if (!best) {
        out.x = screen.x + (screen.width - out.width) / 2;
        out.y = screen.y + (screen.height - out.height) / 2;
        return out;
    }
    // The size was cut first, so the upper bound leaves room for the whole frame: x 900, width 300
    // on a 1000 wide screen at 0 gives 700.
    out.x = std::clamp(saved.x, screen.x, screen.x + screen.width - out.width);
    out.y = std::clamp(saved.y, screen.y, screen.y + screen.height - out.height);
    return out;
}

std::vector<int> clamp_widths(const std::vector<int>& saved, const std::vector<std::pair<int, int>>& limits) {
    std::vector<int> out;
    for (std::size_t i = 0; i < limits.size(); ++i) {
        auto [lo, hi] = limits[i];
        // Reversed limits collapse to the minimum, since std::clamp needs lo not above hi.
        if (hi < lo) hi = lo;
        out.push_back(i < saved.size() ? std::clamp(saved[i], lo, hi) : lo);
    }
    return out;
}

} // namespace orbisk::ui
