/*
 * Turns a drawing into what a window without a compositor can show. covered() gathers the pixels
 * with alpha of at least 128 as one-pixel-high horizontal runs, which become the window's region.
 * opaque() uses the same threshold, so the opaque pixels and the shape match exactly.
 */
#include "ui/shaped_window.h"

#include <QRect>
#include <vector>

namespace lumora::ui::shaped {

QRegion covered(const QImage& drawing) {
    const QImage img = drawing.convertToFormat(QImage::Format_ARGB32);
    std::vector<QRect> runs;
    for (int y = 0; y < img.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        int start = -1;
        // x runs one past the last column so that a run touching the right edge is closed too; for
        // example, alphas 0, 200, 255 on a 3-wide row give the rect (1, y, 2, 1).
        for (int x = 0; x <= img.width(); ++x) {
            const bool in = x < img.width() && qAlpha(line[x]) >= 128;
            if (in && start < 0) start = x;
            if (!in && start >= 0) {
                runs.emplace_back(start, y, x - start, 1);
                start = -1;
            }
        }
    }
    QRegion region;
    region.setRects(runs.data(), static_cast<int>(runs.size()));
    return region;
}

QImage opaque(const QImage& drawing) {
    // Format_ARGB32 holds colours un-premultiplied: an edge pixel keeps its hue at full strength.
    QImage img = drawing.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        // A pixel with alpha 128 becomes alpha 255 with its colour bits kept; one with alpha 127
        // becomes transparent black.
        for (int x = 0; x < img.width(); ++x) line[x] = qAlpha(line[x]) >= 128 ? (line[x] | 0xff000000u) : 0u;
    }
    return img;
}

}  // namespace lumora::ui::shaped
