// Redrawing an image at another size (see ImageResize.h).
#include "app/shell/ImageResize.h"

#include <cmath>

#include <QPainter>

namespace orbisk::app {

// Rejects sizes it cannot draw, then paints the whole source stretched over a new bitmap;
// proportions are the caller's concern, and 30.9 by 20.2 gives 30 by 20.
std::optional<QImage> resized(const QImage& image, double width, double height) {
    // NaN fails every ordering test, so without isfinite it would reach the integer casts, where
    // the result is undefined.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > kMaxResizedSide ||
        height > kMaxResizedSide)
        return std::nullopt;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    QImage out(w, h, QImage::Format_ARGB32);
    if (out.isNull()) return std::nullopt;
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, w, h), image);
    painter.end();
    return out;
}

} // namespace orbisk::app
