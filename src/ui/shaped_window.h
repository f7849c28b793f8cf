#pragma once
// Translucent windows on a desktop without a compositor. There nothing blends a window with
// what lies below it: every pixel that is not fully opaque shows black, so a translucent
// square shows as a black box and a smoothed edge as a dark fringe. Such a window is cut to
// the pixels its drawing covers at least half and shows them at their own colour, opaque.
#include <QImage>
#include <QRegion>

namespace lumora::ui::shaped {

// The pixels of `drawing` with alpha of at least 128: the window's shape.
QRegion covered(const QImage& drawing);

// `drawing` as a shaped window shows it: each covered pixel at its own colour (a smoothed
// edge pixel of an orange disc is orange, not darker), fully opaque; the rest transparent.
QImage opaque(const QImage& drawing);

}  // namespace lumora::ui::shaped
