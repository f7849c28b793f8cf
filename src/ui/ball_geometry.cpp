/*
 * Geometry for the ball and the windows around it: converting between the window and its ball box,
 * turning a pointer into a clock angle and a fan segment, deciding what a release hits, building
 * the mask used without a compositor, clamping to screen areas, and placing dialogs, previews and
 * the drop indicator. The slider helpers map pixels to values and values to gradient colours. Each
 * function works only on its arguments; screen areas come in as parameters.
 */
#include "ui/ball_geometry.h"

#include <algorithm>
#include <cmath>

#include "platform/ball_place.h"

namespace lumora::ui::geometry {

// Rounds toward negative infinity, not toward zero: floor_div(-7, 2) gives q = -3 with remainder
// -1, and the signs differ, so the result is -4. Centring a box taller than the ball therefore
// rounds upward on screen.
int floor_div(int a, int b) {
    int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

double clock_angle(QPointF point, QPointF centre) {
    const double dx = point.x() - centre.x();
    const double dy = point.y() - centre.y();
    // atan2 on screen coordinates gives 0 at 3 o'clock, growing clockwise; adding 90 puts 0 at 12
    // o'clock.
    double a = std::atan2(dy, dx) * 180.0 / M_PI + 90.0;
    // Python's % takes the sign of the divisor: the result lies in [0, 360).
    a = std::fmod(a, 360.0);
    if (a < 0) a += 360.0;
    if (a >= 360.0) a -= 360.0;
    // The result is folded into (-180, 180]: a point straight left gives atan2 180, then 270, then
    // -90.
    if (a > 180.0) a -= 360.0;
    return a;
}

int segment_for_angle(double angle, const std::vector<std::pair<int, int>>& ranges) {
    for (size_t i = 0; i < ranges.size(); ++i) {
        int start = ranges[i].first;
        int end = ranges[i].second;
        // Ends above 180 are shifted into the same range as clock_angle. For (135, 225) this gives
        // 135 to -135, a wrapped range that matches angles of at least 130 or at most -130, such
        // as -170.
        if (start > 180) start -= 360;
        if (end > 180) end -= 360;
        const bool hit = start <= end ? (start - 5 <= angle && angle <= end + 5)
                                      : (angle >= start - 5 || angle <= end + 5);
        // Each range has 5 degrees of slack on both sides, and the first match wins, so at a
        // shared border the earlier segment takes the hit; no match gives -1.
        if (hit) return int(i);
    }
    return -1;
}

QRect ball_box_at(QPoint window_top_left) {
    return {window_top_left + QPoint(WINDOW_MARGIN, WINDOW_MARGIN), QSize(BALL_BOX_SIZE, BALL_BOX_SIZE)};
}

QPoint window_top_left_for_box(QPoint box_top_left) {
    return box_top_left - QPoint(WINDOW_MARGIN, WINDOW_MARGIN);
}

int segment_at(QPointF point, const std::vector<std::pair<int, int>>& ranges) {
    const double dx = point.x() - BALL_CENTER;
    const double dy = point.y() - BALL_CENTER;
    const double distance = std::hypot(dx, dy);
    // The exact centre has no angle and is never a segment.
    if (distance == 0.0) return -1;
    // Only the ring band counts, with 5 pixels of slack inside and outside it.
    if (distance < FAN_INNER_RADIUS - 5 || distance > FAN_OUTER_RADIUS + 5) return -1;
    return segment_for_angle(clock_angle(point), ranges);
}

bool in_press_zone(QPoint p) {
    return std::hypot(double(p.x() - BALL_CENTER), double(p.y() - BALL_CENTER)) <= PRESS_RADIUS;
}

bool in_center_diamond(QPoint p) {
    // A diamond: the Manhattan distance from the centre must stay below BALL_RADIUS.
    return std::abs(p.x() - BALL_CENTER) + std::abs(p.y() - BALL_CENTER) < BALL_RADIUS;
}

ReleaseTarget release_target(const std::optional<QPoint>& press_global, QPoint release_global,
                             QPoint release_local, bool fans_shown,
                             const std::vector<std::pair<int, int>>& ranges) {
    // A click needs a recorded press and less than CLICK_LIMIT of Manhattan movement; only a click
    // can hit the centre.
    const bool click = press_global && (release_global - *press_global).manhattanLength() < CLICK_LIMIT;
    if (click && in_center_diamond(release_local)) return {ReleaseTarget::Center, -1};
    if (!fans_shown) return {};
    const int index = segment_at(release_local, ranges);
    if (index < 0) return {};
    return {ReleaseTarget::Segment, index};
}

QRegion ball_shape(double scale, bool fans_shown) {
    auto disc = [](int radius) {
        return QRegion(QRect(BALL_CENTER - radius, BALL_CENTER - radius, 2 * radius, 2 * radius),
                       QRegion::Ellipse);
    };
    // The painted disc has radius 25 before scaling; one pixel more keeps its smoothed edge.
    QRegion shape = disc(int(std::ceil(25.0 * std::max(scale, 0.0))) + 1);
    if (fans_shown)
        shape += disc(FAN_OUTER_RADIUS + FAN_BORDER_WIDTH) - disc(FAN_INNER_RADIUS - FAN_BORDER_WIDTH);
    return shape.intersected(QRect(0, 0, WINDOW_SIZE, WINDOW_SIZE));
}

std::optional<QRect> area_for_point(QPoint point, const std::vector<ScreenArea>& screens, int primary) {
    // The first screen whose full geometry holds the point gives its available area; otherwise the
    // primary screen's does, and there is no area when the primary index is out of range.
    for (const ScreenArea& s : screens) {
        if (s.geometry.contains(point)) return s.available;
    }
    if (primary >= 0 && primary < int(screens.size())) return screens[size_t(primary)].available;
    return std::nullopt;
}

QPoint clamp_to_area(QPoint top_left, QSize window, const QRect& area) {
    // QRect::right() is left + width - 1. In a 0..1920 area a 60-pixel box stops at x = 1859, so
    // it ends at 1918. A box wider than the area lands on the left edge.
    const int x = std::max(area.left(), std::min(top_left.x(), area.right() - window.width()));
    const int y = std::max(area.top(), std::min(top_left.y(), area.bottom() - window.height()));
    return {x, y};
}

QPoint safe_dialog_position(const QRect& ball, QSize dialog, const std::optional<QRect>& area) {
    // Without an area, a 1920 x 1080 area at the origin is assumed.
    int min_x = 0, min_y = 0, max_x = 1920, max_y = 1080;
    if (area) {
        min_x = area->left();
        min_y = area->top();
        max_x = area->left() + area->width();
        max_y = area->top() + area->height();
    }
    const int w = dialog.width();
    const int h = dialog.height();
    int x = ball.x() + ball.width() + 20;
    int y = ball.y() + floor_div(ball.height() - h, 2);
    // The dialog goes 20 px to the right and vertically centred, and flips to the left when that
    // would pass the right edge. Ball (1800, 500, 60 x 60), dialog 300 x 200: x 2180 > 1920 gives
    // x = 1480, and y = 500 + floor_div(-140, 2) = 430.
    if (x + w > max_x) x = ball.x() - w - 20;
    if (x < min_x) x = min_x + 10;
    if (y + h > max_y) y = max_y - h - 10;
    if (y < min_y) y = min_y + 10;
    return {x, y};
}

QPoint clear_dialog_position(const QRect& ball, QSize dialog, const std::optional<QRect>& area) {
    const QPoint ruled = safe_dialog_position(ball, dialog, area);
    // Edge clamping can push the dialog back over the ball; only then are below, above and the
    // ruled spot offered to ball_place::least_covering.
    if (!QRect(ruled, dialog).intersects(ball)) return ruled;
    const QRect bounds = area.value_or(QRect(0, 0, 1920, 1080));
    auto inside = [&](int x, int y) {
        // Kept 10 px from the edges like the rule, when the dialog is small enough for that.
        const int max_x = bounds.left() + bounds.width() - dialog.width() - 10;
        const int max_y = bounds.top() + bounds.height() - dialog.height() - 10;
        // A dialog too big to keep the 10 px margins is pinned at the left or top margin, because
        // max wins.
        return QPoint(std::max(bounds.left() + 10, std::min(x, max_x)),
                      std::max(bounds.top() + 10, std::min(y, max_y)));
    };
    const int centred_x = ball.x() + floor_div(ball.width() - dialog.width(), 2);
    const std::vector<QPoint> candidates = {
        inside(centred_x, ball.y() + ball.height() + 20),
        inside(centred_x, ball.y() - dialog.height() - 20),
        ruled,
    };
    return ball_place::least_covering(candidates, dialog, ball, ruled);
}

QPoint preview_position(QPoint pointer, const std::optional<QRect>& area) {
    int x = pointer.x() + 15;
    int y = pointer.y() + 10;
    if (area) {
        // The preview goes 15 px right and 10 px below the pointer, flips to the left past the
        // right edge, and moves up to stay 10 px above the bottom. Without an area it is left as
        // is.
        if (x + PREVIEW_WIDTH + 10 > area->right()) x = pointer.x() - PREVIEW_WIDTH - 15;
        if (y + PREVIEW_HEIGHT + 10 > area->bottom()) y = area->bottom() - PREVIEW_HEIGHT - 10;
    }
    return {x, y};
}

QPoint drop_indicator_position(const QRect& primary_area) {
    return {primary_area.right() - DROP_WIDTH - 20, primary_area.top() + 20};
}

QPoint drop_indicator_position(const QRect& area, const QRect& ball) {
    const QSize size(DROP_WIDTH, DROP_HEIGHT);
    auto inside = [&](int x, int y) {
        // Uses right() + 1, the exclusive edge, so the indicator may touch the area's edge.
        return QPoint(std::max(area.left(), std::min(x, area.right() + 1 - DROP_WIDTH)),
                      std::max(area.top(), std::min(y, area.bottom() + 1 - DROP_HEIGHT)));
    };
    const int beside_y = ball.y() + floor_div(ball.height() - DROP_HEIGHT, 2);
    const int centred_x = ball.x() + floor_div(ball.width() - DROP_WIDTH, 2);
    const QPoint left = inside(ball.left() - DROP_GAP - DROP_WIDTH, beside_y);
    const QPoint right = inside(ball.right() + 1 + DROP_GAP, beside_y);
    // On the right half of the screen the left side is tried first, and the other way round. The
    // first candidate clear of the ball wins; if all overlap, the first is used.
    const bool right_half = ball.center().x() > area.center().x();
    const QPoint candidates[] = {
        right_half ? left : right,
        right_half ? right : left,
        inside(centred_x, ball.bottom() + 1 + DROP_GAP),
        inside(centred_x, ball.top() - DROP_GAP - DROP_HEIGHT),
    };
    for (const QPoint& at : candidates) {
        if (!QRect(at, size).intersects(ball)) return at;
    }
    return candidates[0];
}

namespace slider {

const std::vector<QColor>& gradient() {
    static const std::vector<QColor> colours = {
        QColor(QStringLiteral("#e74c3c")), QColor(QStringLiteral("#e67e22")),
        QColor(QStringLiteral("#f1c40f")), QColor(QStringLiteral("#2ecc71")),
        QColor(QStringLiteral("#27ae60")), QColor(QStringLiteral("#1abc9c")),
    };
    return colours;
}

int value_at(int x, int width, int minimum, int maximum) {
    const int track = width - 2 * PADDING;
    if (track <= 0) return minimum;
    // The position is clamped to the track. With a track of 100 px, 50 px past PADDING and a range
    // of 0 to 5, the value is 2.5, which nearbyint rounds to 2.
    const double r = std::clamp(double(x - PADDING) / track, 0.0, 1.0);
    // nearbyint rounds halves to even under the default rounding mode, as Python's round does.
    return int(std::nearbyint(minimum + r * (maximum - minimum)));
}

double ratio(int value, int minimum, int maximum) {
    // Equal bounds give 0 rather than a division by zero; the ratio is not clamped.
    if (maximum == minimum) return 0.0;
    return double(value - minimum) / double(maximum - minimum);
}

QColor handle_color(double r) {
    // Index floor(r * 5), capped at 4 and raised to at least 0: r = 1.0 gives 5, then 4, and a
    // negative ratio gives 0.
    const int index = std::min(int(std::floor(r * 5)), 4);
    return gradient()[size_t(std::max(index, 0))];
}

}  // namespace slider

}  // namespace lumora::ui::geometry
