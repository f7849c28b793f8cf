#pragma once
// A list of staging records that previews the record under the pointer in a scrollable
// popup. Items carry their record in Qt::UserRole.
#include <QListWidget>
#include <QMetaType>
#include <QString>
#include <functional>
#include <optional>

class QLabel;
class QScrollArea;

namespace lumora::ui {

// What the preview shows of a record.
struct PreviewRecord {
    QString title;
    QString tag;
    QString create_time;
    QString text;
};

// The preview's rich text. Every field is escaped and the record text keeps its line breaks
// and indentation, so code such as "#include <vector>" shows as typed.
QString preview_html(const PreviewRecord& record);

class ScrollableTooltipList : public QListWidget {
    Q_OBJECT
  public:
    // Turns an item's Qt::UserRole data into what the preview shows; none for no preview.
    using RecordReader = std::function<std::optional<PreviewRecord>(const QVariant&)>;

    explicit ScrollableTooltipList(QWidget* parent = nullptr);

    // The default reader takes a PreviewRecord, or a QVariantMap with the keys "title",
    // "tag", "create_time" and "text"; a store's record type plugs in its own.
    void set_record_reader(RecordReader reader);

    // The popup, made on first use (nullptr before).
    QWidget* preview_popup() const { return _popup; }
    QLabel* preview_label() const { return _label; }
    QScrollArea* preview_scroll_area() const { return _scroll; }

  signals:
    void itemRightClicked(QListWidgetItem* item);

  protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void _ensure_popup();
    void _show_preview(const PreviewRecord& record, QPoint global_pos);
    void _hide_preview();

    RecordReader _reader;
    QWidget* _popup = nullptr;
    QScrollArea* _scroll = nullptr;
    QLabel* _label = nullptr;
};

}  // namespace lumora::ui

Q_DECLARE_METATYPE(lumora::ui::PreviewRecord)
