/*
 * Reads the live Qt screens into the geometry rules' ScreenArea list, with both full and available
 * geometry, and uses it to pick the available area for a global point.
 */
#include "ui/screen_areas.h"

#include <QGuiApplication>
#include <QScreen>

namespace lumora::ui {

ScreenList current_screens() {
    ScreenList list;
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    for (int i = 0; i < screens.size(); ++i) {
        list.screens.push_back({screens[i]->geometry(), screens[i]->availableGeometry()});
        // primary stays -1 when no listed screen matches Qt's primary screen.
        if (screens[i] == primary) list.primary = i;
    }
    return list;
}

std::optional<QRect> available_area_at(QPoint global) {
    const ScreenList list = current_screens();
    // The screens are read fresh on every call.
    return geometry::area_for_point(global, list.screens, list.primary);
}

std::optional<QRect> primary_available_area() {
    if (QScreen* s = QGuiApplication::primaryScreen()) return s->availableGeometry();
    return std::nullopt;
}

}  // namespace lumora::ui
