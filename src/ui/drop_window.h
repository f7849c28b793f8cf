#pragma once
// The indicator shown beside the ball while files are dragged over it.
#include <QImage>
#include <QList>
#include <QStringList>
#include <QUrl>
#include <QWidget>

class QDragEnterEvent;
class QDragLeaveEvent;
class QDropEvent;
class QFont;
class QPainter;

namespace lumora::ui {

// Local file paths of the URLs, in order. URLs that name no local file are left out, so a
// link dragged from a browser never arrives as an empty path.
QStringList local_paths(const QList<QUrl>& urls);

class DropReceiveWindow : public QWidget {
    Q_OBJECT
  public:
    explicit DropReceiveWindow(QWidget* parent = nullptr);

    void show_at_corner();
    // Shows the indicator beside the ball box `ball` (global), on the ball's screen.
    void show_beside(const QRect& ball);
    // The ball hands its own drop over: emits file_dropped and hides.
    void dropEvent(QDropEvent* event) override;

    // True while a drag is over the indicator itself.
    bool drag_over() const { return _drag_over; }
    // The largest point size (at most `wanted`) at which `text` fits `width` in one line.
    static int fitting_point_size(const QString& text, QFont font, int wanted, int width);
    static QString label_text();

  signals:
    void file_dropped(const QStringList& paths);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // The indicator also takes drops of its own, so a drop that ends on it is not lost.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;

  private:
    void _paint_content(QPainter& painter) const;
    QImage _content_image() const;

    bool _drag_over = false;
    bool _shaped = false;  // no compositor: cut to the rounded box and drawn opaque
};

}  // namespace lumora::ui
