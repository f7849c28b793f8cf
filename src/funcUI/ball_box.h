#pragma once
// Where the ball is, for the windows placed beside it. The ball's window is larger than the
// ball (a transparent margin lets its ring show whole), so the ball publishes its box as the
// property "ball_box"; a widget that stands in for the ball without one is its own box.
#include <QMetaType>
#include <QRect>
#include <QVariant>
#include <QWidget>

namespace lumora::ui {

// The ball's box in global coordinates.
inline QRect ball_box_of(const QWidget* ball) {
    const QVariant box = ball->property("ball_box");
    if (box.userType() == QMetaType::QRect) return box.toRect();
    return ball->frameGeometry();
}

}  // namespace lumora::ui
