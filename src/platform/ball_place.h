#pragma once
// Where the floating ball was last left, as the ball records it after every move. Other
// processes of the program (the paint program) read it to keep their message boxes out from
// under the always-on-top ball.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>
#include <vector>

namespace lumora::ball_place {

// The ball's box: the part of its window the ball and its placement rules mean.
constexpr int kBoxSize = 140;

// Records the ball box's top-left on the named screen, which becomes the last one.
void record(const QString& screen, QPoint box_top_left);
// The recorded top-left on that screen, if any.
std::optional<QPoint> recorded(const QString& screen);
// The screen the ball was last recorded on (empty when never).
QString last_screen();
// The ball box where it was last recorded, in global coordinates, if that screen is present.
std::optional<QRect> last_box();

// Of the places a box of `box` size may go, the first that leaves `ball` uncovered, else the
// one that covers the least of it (the first of those); `fallback` when there is none.
QPoint least_covering(const std::vector<QPoint>& candidates, QSize box, const QRect& ball, QPoint fallback);

}  // namespace lumora::ball_place
