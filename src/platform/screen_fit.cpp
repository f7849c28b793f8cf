/*
 * Shrinks and moves a wanted window rectangle so that it and its frame allowance lie inside a
 * screen's available area, and finds that area for a point.
 */
#include "platform/screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

namespace lumora::screen_fit {

QRect fit(const QRect& wanted, const QRect& available, const QMargins& frame) {
    if (available.isEmpty()) return wanted;
    const QRect room = available.marginsRemoved(frame);
    const int w = std::max(1, std::min(wanted.width(), room.width()));
    const int h = std::max(1, std::min(wanted.height(), room.height()));
    // right() + 1 is the edge just past the room; with room 4..1019 and wanted width 1100, w is
    // 1016 and x clamps to 4. The outer max keeps clamp's bounds ordered when the room is narrower
    // than one pixel.
    const int x = std::clamp(wanted.x(), room.left(), std::max(room.left(), room.right() + 1 - w));
    const int y = std::clamp(wanted.y(), room.top(), std::max(room.top(), room.bottom() + 1 - h));
    return QRect(x, y, w, h);
}

QRect available_at(QPoint point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

}  // namespace lumora::screen_fit
