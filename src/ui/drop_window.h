#pragma once
// The indicator shown at the screen corner while files are dragged over the ball.
#include <QList>
#include <QStringList>
#include <QUrl>
#include <QWidget>

class QDropEvent;

namespace lumora::ui {

// Local file paths of the URLs, in order. URLs that name no local file are left out, so a
// link dragged from a browser never arrives as an empty path.
QStringList local_paths(const QList<QUrl>& urls);

class DropReceiveWindow : public QWidget {
    Q_OBJECT
  public:
    explicit DropReceiveWindow(QWidget* parent = nullptr);

    void show_at_corner();
    // The ball hands its own drop over: emits file_dropped and hides.
    void dropEvent(QDropEvent* event) override;

  signals:
    void file_dropped(const QStringList& paths);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace lumora::ui
