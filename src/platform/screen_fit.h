#pragma once
// Windows that fit the screen. Several windows ask for sizes taken from a large desktop (the
// plotter 1200 × 800, the record editor 1000 × 700, the paint window 1100 × 800); on a
// smaller screen they must still open whole, title bar and bottom edge included.
#include <QMargins>
#include <QPoint>
#include <QRect>

namespace lumora::screen_fit {

// What the window manager's frame adds around a window's contents, taken before the frame is
// known (the first show): a title bar and thin borders.
inline const QMargins kFrameAllowance(4, 32, 4, 4);

// Where a window whose contents want `wanted` (global coordinates) goes so that it and its
// `frame` lie inside `available`: the wanted size where it fits, else as much of it as fits;
// moved no further than needed. An empty `available` leaves `wanted` as it is.
QRect fit(const QRect& wanted, const QRect& available, const QMargins& frame = kFrameAllowance);

// The available area (without task bars) of the screen holding `point`, else of the primary
// screen; empty when there is no screen.
QRect available_at(QPoint point);

}  // namespace lumora::screen_fit
