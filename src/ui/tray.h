#pragma once
// The tray icon of the ball and the seam through which balloon messages leave the program.
// Offscreen platforms (tests) have no system tray, so messages go to a TrayNotifier that
// can be swapped for one that records them.
#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

namespace lumora::ui {

class TrayNotifier {
  public:
    virtual ~TrayNotifier() = default;
    virtual void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                             int msecs) = 0;
};

// The 32 x 32 tray picture: the SVG at `svg_path`, or a blue disc when the file is missing.
QPixmap tray_pixmap(const QString& svg_path);

class BallTray : public QObject, public TrayNotifier {
    Q_OBJECT
  public:
    explicit BallTray(QObject* parent = nullptr);
    ~BallTray() override;

    // Balloon message; goes to the installed notifier (the system tray icon by default).
    void showMessage(const QString& title, const QString& text,
                     QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information,
                     int msecs = 10000) override;

    // Replaces where balloon messages go; nullptr restores the system tray icon.
    void set_notifier(std::unique_ptr<TrayNotifier> notifier);

    QSystemTrayIcon* icon() const { return _icon; }
    QMenu* contextMenu() const { return _menu.get(); }
    QAction* show_action() const { return _show_action; }
    QAction* quit_action() const { return _quit_action; }

  signals:
    // "显示悬浮球" was chosen.
    void show_requested();

  private:
    QSystemTrayIcon* _icon = nullptr;
    std::unique_ptr<QMenu> _menu;  // a QMenu cannot take a QObject parent
    QAction* _show_action = nullptr;
    QAction* _quit_action = nullptr;
    std::unique_ptr<TrayNotifier> _notifier;
};

}  // namespace lumora::ui
