#pragma once
// Font Awesome 4.7 icons from the system font package, drawn in a given colour.
#include <QColor>
#include <QIcon>
#include <QString>

namespace lumora::ui::icons {

// Code points of the glyphs the windows use (Font Awesome 4.7 names).
namespace fa {
constexpr char32_t bullseye = 0xf140;
constexpr char32_t flag = 0xf024;
constexpr char32_t clock_o = 0xf017;
constexpr char32_t check_circle = 0xf058;
constexpr char32_t trash = 0xf1f8;
constexpr char32_t folder = 0xf07b;
constexpr char32_t folder_open = 0xf07c;
constexpr char32_t check = 0xf00c;
constexpr char32_t hourglass_half = 0xf252;
constexpr char32_t arrows_alt = 0xf0b2;
constexpr char32_t undo = 0xf0e2;
constexpr char32_t history = 0xf1da;
constexpr char32_t eraser = 0xf12d;
constexpr char32_t share_square_o = 0xf045;
constexpr char32_t times = 0xf00d;
constexpr char32_t tasks = 0xf0ae;
constexpr char32_t plus = 0xf067;
}  // namespace fa

// The font family once the font file is loaded, or "" when it cannot be loaded.
QString font_family();

// The glyph as an icon in `color`; a null icon when the font is missing, so a window
// without the font still works, just without pictures.
QIcon icon(char32_t glyph, const QColor& color, int size = 32);

}  // namespace lumora::ui::icons
