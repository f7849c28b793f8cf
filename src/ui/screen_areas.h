#pragma once
// The live screens as the pure geometry rules want them.
#include <QPoint>
#include <QRect>
#include <optional>
#include <vector>

#include "ui/ball_geometry.h"

namespace lumora::ui {

struct ScreenList {
    std::vector<geometry::ScreenArea> screens;
    int primary = -1;
};

ScreenList current_screens();

// Available area of the screen holding `global`, else of the primary screen, else none.
std::optional<QRect> available_area_at(QPoint global);

std::optional<QRect> primary_available_area();

}  // namespace lumora::ui
