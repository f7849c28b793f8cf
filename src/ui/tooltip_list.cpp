/*
 * Shows a hover preview of a list item's record. Mouse moves ask the record reader to turn the
 * item's UserRole data into a PreviewRecord. A hit fills a frameless popup, built on first use,
 * and places it by the geometry rules inside the screen area under the pointer. Leaving, hiding or
 * right-clicking the list hides the popup, and while the popup is visible the wheel scrolls the
 * preview instead of the list.
 */
#include "ui/tooltip_list.h"

#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "ui/ball_geometry.h"
#include "ui/screen_areas.h"

namespace lumora::ui {
namespace {

std::optional<PreviewRecord> default_reader(const QVariant& data) {
    if (data.userType() == qMetaTypeId<PreviewRecord>()) return data.value<PreviewRecord>();
    // A map without one of the keys gives an empty string for that field; any other data gives no
    // preview.
    if (data.type() == QVariant::Map) {
        const QVariantMap map = data.toMap();
        return PreviewRecord{map.value(QStringLiteral("title")).toString(),
                             map.value(QStringLiteral("tag")).toString(),
                             map.value(QStringLiteral("create_time")).toString(),
                             map.value(QStringLiteral("text")).toString()};
    }
    return std::nullopt;
}

}  // namespace

QString preview_html(const PreviewRecord& record) {
    return QStringLiteral("<b>标题:</b> ") + record.title.toHtmlEscaped() +
           QStringLiteral("<br><b>标签:</b> ") + record.tag.toHtmlEscaped() +
           QStringLiteral("<br><b>时间:</b> ") + record.create_time.toHtmlEscaped() +
           QStringLiteral("<br><hr style='color:#666;'>") +
           QStringLiteral("<span style='white-space:pre-wrap;'>") + record.text.toHtmlEscaped() +
           QStringLiteral("</span>");
}

ScrollableTooltipList::ScrollableTooltipList(QWidget* parent) : QListWidget(parent), _reader(default_reader) {
    // Tracking on the viewport delivers move events without a pressed button, which the hover
    // preview depends on.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

void ScrollableTooltipList::set_record_reader(RecordReader reader) {
    // A null reader brings back the default, so _reader is never empty.
    _reader = reader ? std::move(reader) : RecordReader(default_reader);
}

void ScrollableTooltipList::_ensure_popup() {
    if (_popup) return;
    // The popup is a child of the list and is destroyed with it, yet the ToolTip flag makes it a
    // separate top-level window.
    _popup = new QWidget(this, Qt::ToolTip | Qt::FramelessWindowHint);
    _popup->setAttribute(Qt::WA_TranslucentBackground);
    _popup->setFixedSize(geometry::PREVIEW_WIDTH, geometry::PREVIEW_HEIGHT);
    auto* layout = new QVBoxLayout(_popup);
    layout->setContentsMargins(4, 4, 4, 4);
    _scroll = new QScrollArea(_popup);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setStyleSheet(
        QStringLiteral("background:rgba(50,50,50,230);border:1px solid #888;border-radius:6px;"));
    _label = new QLabel(_scroll);
    _label->setWordWrap(true);
    _label->setTextFormat(Qt::RichText);
    _label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _label->setStyleSheet(QStringLiteral("color:#eee;padding:6px;font-size:13px;background:transparent;"));
    _scroll->setWidget(_label);
    layout->addWidget(_scroll);
}

void ScrollableTooltipList::_show_preview(const PreviewRecord& record, QPoint global_pos) {
    _ensure_popup();
    _label->setText(preview_html(record));
    // Each new preview starts scrolled to the top.
    _scroll->verticalScrollBar()->setValue(0);
    _popup->move(geometry::preview_position(global_pos, available_area_at(global_pos)));
    _popup->show();
}

void ScrollableTooltipList::_hide_preview() {
    if (_popup) _popup->hide();
}

void ScrollableTooltipList::mouseMoveEvent(QMouseEvent* event) {
    std::optional<PreviewRecord> record;
    // Moving onto empty space, or onto an item whose data the reader rejects, hides the popup.
    if (QListWidgetItem* item = itemAt(event->pos())) record = _reader(item->data(Qt::UserRole));
    if (record)
        _show_preview(*record, event->globalPos());
    else
        _hide_preview();
    QListWidget::mouseMoveEvent(event);
}

void ScrollableTooltipList::mousePressEvent(QMouseEvent* event) {
    // A right-click hides the preview and reports the item under the pointer, if there is one; the
    // base handler still runs, so selection changes as usual.
    if (event->button() == Qt::RightButton) {
        _hide_preview();
        if (QListWidgetItem* item = itemAt(event->pos())) emit itemRightClicked(item);
    }
    QListWidget::mousePressEvent(event);
}

void ScrollableTooltipList::leaveEvent(QEvent* event) {
    _hide_preview();
    QListWidget::leaveEvent(event);
}

void ScrollableTooltipList::hideEvent(QHideEvent* event) {
    _hide_preview();
    QListWidget::hideEvent(event);
}

void ScrollableTooltipList::wheelEvent(QWheelEvent* event) {
    if (_popup && _popup->isVisible()) {
        QScrollBar* bar = _scroll->verticalScrollBar();
        // angleDelta counts eighths of a degree, usually 120 per notch, and is used here directly
        // as pixels: one notch away from the user scrolls the preview up by 120 pixels. The event
        // is consumed so the list itself stays put.
        bar->setValue(bar->value() - event->angleDelta().y());
        event->accept();
        return;
    }
    QListWidget::wheelEvent(event);
}

}  // namespace lumora::ui
