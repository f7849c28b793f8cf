#pragma once
// Pure geometry of the ball and its shell widgets. Screen areas are passed in, so every rule
// can be checked against a table of cases without a window or a real screen.
#include <QColor>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <optional>
#include <utility>
#include <vector>

namespace lumora::ui::geometry {

constexpr int BASE_SIZE = 60;
// The ball's box: what placement, dragging and the saved position reason about.
constexpr int BALL_BOX_SIZE = BASE_SIZE + 80;
// The ring reaches past the box (outer radius plus border is more than half of it), so the
// window adds a transparent margin on every side. Only painting and hit testing (both
// relative to the centre) see the window; placement and dragging see the box.
constexpr int WINDOW_MARGIN = 8;
constexpr int WINDOW_SIZE = BALL_BOX_SIZE + 2 * WINDOW_MARGIN;
// Both coordinates of the centre in window coordinates (also the centre of the box).
constexpr int BALL_CENTER = WINDOW_SIZE / 2;
constexpr int BALL_RADIUS = BASE_SIZE / 2;
constexpr int FAN_INNER_RADIUS = BALL_RADIUS + 10;
constexpr int FAN_OUTER_RADIUS = FAN_INNER_RADIUS + 35;
constexpr int FAN_BORDER_WIDTH = 2;
static_assert(FAN_OUTER_RADIUS + FAN_BORDER_WIDTH / 2 < BALL_CENTER, "the ring's rim fits the window");

// The ball box, in global coordinates, of a window whose top-left is `window_top_left`.
QRect ball_box_at(QPoint window_top_left);
// The window top-left that puts the ball box's top-left at `box_top_left`.
QPoint window_top_left_for_box(QPoint box_top_left);

// A press within this straight-line distance of the centre may start a drag.
constexpr double PRESS_RADIUS = 1.2 * BALL_RADIUS;
constexpr int DRAG_THRESHOLD = 3;  // Manhattan distance that turns a press into a drag
constexpr int CLICK_LIMIT = 5;     // Manhattan distance below which press + release is a click

// Python's floor division for ints (rounds towards negative infinity).
int floor_div(int a, int b);

// Clock angle of a window point: 0 straight up, positive clockwise, in (-180, 180].
double clock_angle(QPointF point, QPointF centre = QPointF(BALL_CENTER, BALL_CENTER));

// Index of the first segment whose range (5-degree margins) holds `angle`, or -1.
int segment_for_angle(double angle, const std::vector<std::pair<int, int>>& ranges);

// Index of the segment under a window point (ring 35..80 px from the centre), or -1.
int segment_at(QPointF point, const std::vector<std::pair<int, int>>& ranges);

bool in_press_zone(QPoint window_point);
bool in_center_diamond(QPoint window_point);

struct ReleaseTarget {
    enum Kind { Nothing, Center, Segment } kind = Nothing;
    int segment = -1;
};

// What a left release (not ending a drag) triggers. `press_global` is the recorded press,
// if any; `release_global` and `release_local` are the release point on screen and in the
// window; `fans_shown` says whether the segments are visible.
ReleaseTarget release_target(const std::optional<QPoint>& press_global, QPoint release_global,
                             QPoint release_local, bool fans_shown,
                             const std::vector<std::pair<int, int>>& ranges);

// What of the ball's window is drawn on: the disc at `scale` and, while shown, the ring of
// segments. Where no compositor blends translucent windows, the window is cut to this shape,
// which also lets clicks in the margin and the gap through to what lies below.
QRegion ball_shape(double scale, bool fans_shown);

struct ScreenArea {
    QRect geometry;   // the whole screen
    QRect available;  // without task bars
};

// Available area of the screen whose geometry holds `point`, else of the primary screen
// (index `primary`), else nothing.
std::optional<QRect> area_for_point(QPoint point, const std::vector<ScreenArea>& screens, int primary);

// New top-left of a dragged window, kept inside `area` (right/bottom are the last pixels inside).
QPoint clamp_to_area(QPoint top_left, QSize window, const QRect& area);

// Top-left of a dialog shown beside the ball: right of it, else left, inside the area.
// Without an area the screen is taken as 1920 x 1080 at the origin.
QPoint safe_dialog_position(const QRect& ball, QSize dialog, const std::optional<QRect>& area);

// Top-left of a dialog (its on-screen size, frame included) opened from the ball or its
// windows: where the rule above puts it, unless that covers the ball (a dialog too wide for
// either side); then below the ball, else above it, kept inside the area. When nothing
// clears the ball, the candidate covering the least of it.
QPoint clear_dialog_position(const QRect& ball, QSize dialog, const std::optional<QRect>& area);

// Where the record preview goes for a pointer at `pointer` (global).
QPoint preview_position(QPoint pointer, const std::optional<QRect>& area);
constexpr int PREVIEW_WIDTH = 300;
constexpr int PREVIEW_HEIGHT = 200;

// Top-left of the drop indicator near the top right corner of the primary screen's area.
QPoint drop_indicator_position(const QRect& primary_area);
// Top-left of the drop indicator beside the ball box, where the eye already is while
// dragging: on the side facing the screen's middle (left of a ball in the right half, else
// right), vertically centred on the ball, inside `area` (the ball's screen). It never covers
// the ball, since the drop must land there: when the preferred side has no room, the other
// side, then below, then above.
QPoint drop_indicator_position(const QRect& area, const QRect& ball);
constexpr int DROP_GAP = 20;  // between the indicator and the ball box
static_assert(DROP_GAP > WINDOW_MARGIN, "the indicator clears the ball's whole window");
constexpr int DROP_WIDTH = 220;
constexpr int DROP_HEIGHT = 160;

// The willingness slider's rules.
namespace slider {
constexpr int HANDLE_SIZE = 24;
constexpr int TRACK_HEIGHT = 10;
constexpr int PADDING = HANDLE_SIZE / 2 + 2;
const std::vector<QColor>& gradient();
int value_at(int x, int width, int minimum, int maximum);
double ratio(int value, int minimum, int maximum);
QColor handle_color(double ratio);
}  // namespace slider

}  // namespace lumora::ui::geometry
