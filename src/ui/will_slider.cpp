/*
 * Draws and drives the willingness slider. A left press or drag turns the pointer x into a value
 * through geometry::slider::value_at. paintEvent redraws, from that value alone, the gradient
 * track, a dimmed right part, a glowing handle and the number. The _dragging flag is set by a left
 * press and cleared by a left release, and it decides whether moves change the value; every other
 * button goes to QSlider's own handling.
 */
#include "ui/will_slider.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "ui/ball_geometry.h"

namespace lumora::ui {

namespace sl = geometry::slider;

WillSlider::WillSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setMinimumHeight(50);
    setTickPosition(QSlider::NoTicks);
}

int WillSlider::value_at(int x) const {
    return sl::value_at(x, width(), minimum(), maximum());
}

QColor WillSlider::handle_color() const {
    return sl::handle_color(sl::ratio(value(), minimum(), maximum()));
}

void WillSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QSlider::mousePressEvent(event);
        return;
    }
    _dragging = true;
    // The value jumps straight to the pressed position instead of stepping by a page as QSlider
    // would.
    setValue(value_at(event->pos().x()));
    event->accept();
}

void WillSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!(_dragging && (event->buttons() & Qt::LeftButton))) {
        QSlider::mouseMoveEvent(event);
        return;
    }
    setValue(value_at(event->pos().x()));
    event->accept();
}

void WillSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QSlider::mouseReleaseEvent(event);
        return;
    }
    _dragging = false;
    // Emitted here because QSlider's own release handling, which would emit it, is bypassed for
    // the left button.
    emit sliderReleased();
    event->accept();
}

void WillSlider::enterEvent(QEvent* event) {
    setCursor(Qt::PointingHandCursor);
    QSlider::enterEvent(event);
}

void WillSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int pad = sl::PADDING;
    const int track_w = width() - 2 * pad;
    const int track_y = geometry::floor_div(height() - sl::TRACK_HEIGHT, 2);
    const double r = sl::ratio(value(), minimum(), maximum());

    painter.setPen(Qt::NoPen);
    QLinearGradient gradient(pad, 0, width() - pad, 0);
    const auto& stops = sl::gradient();
    // Stop i is placed at i / 5, so positions step by 0.2 from the left end and a stop at index 5
    // lands on the right end.
    for (size_t i = 0; i < stops.size(); ++i) gradient.setColorAt(double(i) / 5.0, stops[i]);
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(pad, track_y, track_w, sl::TRACK_HEIGHT), 5, 5);

    // Darken the part of the track right of the handle.
    const int filled = int(std::floor(track_w * r));
    painter.setBrush(QColor(0, 0, 0, 100));
    // With track_w 180 and r 0.5, filled is 90: the dark overlay covers the right 90 pixels, and
    // the handle is centred where it begins.
    painter.drawRoundedRect(QRectF(pad + filled, track_y, track_w - filled, sl::TRACK_HEIGHT), 5, 5);

    const QColor colour = sl::handle_color(r);
    const QPointF centre(pad + filled, geometry::floor_div(height(), 2));
    const double radius = sl::HANDLE_SIZE / 2.0;
    // Outer rings are drawn first and faintest: i = 4 gives alpha 45 at radius + 12, and i = 1
    // gives alpha 90 at radius + 3.
    for (int i = 4; i >= 1; --i) {
        QColor glow = colour;
        glow.setAlpha(30 + (5 - i) * 15);
        painter.setBrush(glow);
        painter.drawEllipse(centre, radius + 3 * i, radius + 3 * i);
    }
    painter.setPen(QPen(QColor(255, 255, 255, 180), 2));
    painter.setBrush(colour);
    painter.drawEllipse(centre, radius, radius);

    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(13);
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#fff")));
    painter.drawText(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius),
                     Qt::AlignCenter, QString::number(value()));
}

}  // namespace lumora::ui
