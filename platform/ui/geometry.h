// Saved geometry brought back into bounds: a window frame saved on a screen
// that is gone (or partly off every screen), and split-pane widths saved
// past their limits. Both hosts use these before applying what was saved.
#pragma once

#include <utility>
#include <vector>

namespace orbisk::ui {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// The saved frame if it lies within a screen; a frame that overlaps a screen
// is shrunk to fit and moved inside it; one that overlaps none is centred on
// the first screen. No screens: the frame as saved.
Rect clamp_frame(const Rect& saved, const std::vector<Rect>& screens);

// Each width brought within its [min, max]; missing widths take the minimum.
std::vector<int> clamp_widths(const std::vector<int>& saved, const std::vector<std::pair<int, int>>& limits);

} // namespace orbisk::ui
