#include "ui/drop_window.h"

#include <QDropEvent>
#include <QMimeData>
#include <QPainter>

#include "ui/ball_geometry.h"
#include "ui/screen_areas.h"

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
    hide();
}

void DropReceiveWindow::show_at_corner() {
    if (const auto area = primary_available_area()) move(geometry::drop_indicator_position(*area));
    show();
}

void DropReceiveWindow::dropEvent(QDropEvent* event) {
    const QStringList paths = local_paths(event->mimeData()->urls());
    event->acceptProposedAction();
    emit file_dropped(paths);
    hide();
}

void DropReceiveWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen border(Qt::white, 2, Qt::DashLine);
    painter.setPen(border);
    painter.setBrush(QColor(100, 149, 237, 80));
    painter.drawRoundedRect(rect().adjusted(2, 2, -2, -2), 8, 8);
    QFont font(QStringLiteral("Microsoft YaHei"), 12);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("支持csv/txt/codefile/img"));
}

}  // namespace lumora::ui
