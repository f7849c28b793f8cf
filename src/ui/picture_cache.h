#pragma once
// The shell's pictures (the ball's and the tray's SVG files) drawn from PNG copies, rendered once
// per picture, size and file version into coreball/picture_cache/. Start-up then reads a PNG (built
// into Qt Gui) instead of loading the SVG renderer; the renderer (Qt's SVG image plugin) is
// loaded only when a copy has to be made.
#include <QImage>
#include <QSize>
#include <QString>

namespace lumora::ui {

// The picture at `svg_path` rendered at `pixels`; a null image when the file is missing or
// cannot be rendered (`*invalid` is then true for a file that exists but is no picture).
QImage cached_picture(const QString& svg_path, QSize pixels, bool* invalid = nullptr);

}  // namespace lumora::ui
