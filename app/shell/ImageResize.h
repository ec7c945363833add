// Redrawing an image at another size, for menu and list images drawn from
// the application's pictures. Qt only: built into the program, not into the
// Qt-free application core.
#pragma once

#include <optional>

#include <QImage>

namespace orbisk::app {

// The largest side, in pixels, an image is redrawn at.
inline constexpr int kMaxResizedSide = 16'384;

// `image` drawn whole into a new ARGB image of `width` x `height` pixels
// (each truncated to a whole number), replacing rather than blending. None
// for a size that is not finite, not positive after truncation, or larger
// than kMaxResizedSide, and when the bitmap cannot be made.
std::optional<QImage> resized(const QImage& image, double width, double height);

} // namespace orbisk::app
