#include "ui/drop_window.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QMimeData>
#include <QPainter>

#include "platform/desktop/x11.h"
#include "ui/ball_geometry.h"
#include "ui/screen_areas.h"
#include "ui/shaped_window.h"

namespace lumora::ui {

QStringList local_paths(const QList<QUrl>& urls) {
    QStringList paths;
    for (const QUrl& url : urls) {
        const QString path = url.toLocalFile();
        if (!path.isEmpty()) paths << path;
    }
    return paths;
}

DropReceiveWindow::DropReceiveWindow(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(geometry::DROP_WIDTH, geometry::DROP_HEIGHT);
    setAcceptDrops(true);
    hide();
}

void DropReceiveWindow::show_at_corner() {
    if (const auto area = primary_available_area()) move(geometry::drop_indicator_position(*area));
    show();
    raise();
}

void DropReceiveWindow::show_beside(const QRect& ball) {
    if (const auto area = available_area_at(ball.center()))
        move(geometry::drop_indicator_position(*area, ball));
    show();
    // The chat window beside the ball stays on top as well; the indicator goes above it (and
    // above anything raised since it was last shown).
    raise();
}

void DropReceiveWindow::dropEvent(QDropEvent* event) {
    _drag_over = false;
    const QStringList paths = local_paths(event->mimeData()->urls());
    event->acceptProposedAction();
    emit file_dropped(paths);
    hide();
}

void DropReceiveWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    _drag_over = true;
    event->acceptProposedAction();
}

void DropReceiveWindow::dragLeaveEvent(QDragLeaveEvent*) {
    _drag_over = false;
    hide();
}

QString DropReceiveWindow::label_text() {
    return QStringLiteral("支持csv/txt/codefile/img");
}

int DropReceiveWindow::fitting_point_size(const QString& text, QFont font, int wanted, int width) {
    int size = wanted;
    for (; size > 6; --size) {
        font.setPointSize(size);
        if (QFontMetrics(font).horizontalAdvance(text) <= width) break;
    }
    return size;
}

void DropReceiveWindow::showEvent(QShowEvent* event) {
    // Asked at each show, as a compositor can come and go; without one the window is cut to
    // its rounded box, as the ball is cut to its disc.
    _shaped = x11::compositor_for_windows() == false;
    if (_shaped) {
        setMask(shaped::covered(_content_image()));
    } else if (!mask().isEmpty()) {
        clearMask();
    }
    QWidget::showEvent(event);
}

QImage DropReceiveWindow::_content_image() const {
    QImage img(size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    _paint_content(painter);
    return img;
}

void DropReceiveWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (_shaped) {
        painter.drawImage(0, 0, shaped::opaque(_content_image()));
    } else {
        _paint_content(painter);
    }
}

void DropReceiveWindow::_paint_content(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    QPen border(Qt::white, 2, Qt::DashLine);
    painter.setPen(border);
    // Nothing blends a shaped window with the desktop: its box is the fill's own colour.
    QColor fill(100, 149, 237, 80);
    if (_shaped) fill.setAlpha(255);
    painter.setBrush(fill);
    painter.drawRoundedRect(rect().adjusted(2, 2, -2, -2), 8, 8);
    QFont font(QStringLiteral("Microsoft YaHei"), 12);
    font.setBold(true);
    // 12 pt bold is wider than the box in most fonts here: the text shrinks until it fits.
    const QRect text_box = rect().adjusted(10, 0, -10, 0);
    font.setPointSize(fitting_point_size(label_text(), font, 12, text_box.width()));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(text_box, Qt::AlignCenter, label_text());
}

}  // namespace lumora::ui
