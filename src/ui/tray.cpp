/*
 * Provides the tray icon with its show and quit menu and a replaceable notifier behind
 * showMessage. The default notifier uses the tray balloon when a system tray exists. Otherwise it
 * uses the session bus's desktop notification, and if that module is unavailable it only logs.
 * tray_pixmap draws the 32×32 icon from the cached picture, with a blue disc as fallback.
 */
#include "ui/tray.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QPainter>

#include "app/session_bus.h"
#include "ui/assets.h"
#include "ui/ball_log.h"
#include "ui/picture_cache.h"

namespace lumora::ui {
namespace {

class SystemTrayNotifier : public TrayNotifier {
  public:
    // The icon belongs to BallTray, which also owns this notifier.
    explicit SystemTrayNotifier(QSystemTrayIcon* icon) : _icon(icon) {}
    void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                     int msecs) override {
        // The check runs on every message, so the choice between tray and bus follows the current
        // state.
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            _icon->showMessage(title, text, icon, msecs);
            return;
        }
        // No tray (GNOME without extensions, a bare Wayland session): the desktop's notification
        // service, if it has one. Without either the tip is only logged; a reminder's popup
        // shows regardless.
        try {
            // The callback receives whether the notification was shown, and title and text are
            // copied into it so it does not depend on this call's arguments.
            app::session_bus().notify(title, text, msecs, [title, text](bool shown) {
                if (!shown)
                    qCInfo(lcBallBase).noquote()
                        << QStringLiteral("无托盘也无通知服务，提示未显示: %1 %2").arg(title, text);
            });
        } catch (const app::ModuleUnavailable& e) {
            // A missing bus module is logged and not passed on to the caller.
            qCInfo(lcBallBase).noquote() << QString::fromUtf8(e.what());
        }
    }

  private:
    QSystemTrayIcon* _icon;
};

}  // namespace

QPixmap tray_pixmap(const QString& svg_path) {
    QPixmap pixmap(32, 32);
    // The transparent fill keeps the pixels outside the picture or disc clear.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    const QImage picture = cached_picture(svg_path, QSize(32, 32));
    // When the cache gives no picture, a 28-pixel disc inset by 2 pixels is drawn instead.
    if (!picture.isNull()) {
        painter.drawImage(QPoint(0, 0), picture);
    } else {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(30, 100, 180));
        painter.drawEllipse(2, 2, 28, 28);
    }
    return pixmap;
}

BallTray::BallTray(QObject* parent) : QObject(parent) {
    _icon = new QSystemTrayIcon(this);
    _icon->setIcon(QIcon(tray_pixmap(asset_path(QStringLiteral("lumora.svg")))));
    _icon->setToolTip(QStringLiteral("Lumora"));

    _menu = std::make_unique<QMenu>();
    _show_action = _menu->addAction(QStringLiteral("显示悬浮球"));
    _quit_action = _menu->addAction(QStringLiteral("退出"));
    connect(_show_action, &QAction::triggered, this, &BallTray::show_requested);
    // The connection is queued, so quit runs after the menu's trigger handling has returned.
    connect(_quit_action, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    _icon->setContextMenu(_menu.get());

    // This default shares the icon; set_notifier can replace it.
    _notifier = std::make_unique<SystemTrayNotifier>(_icon);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qCInfo(lcBallBase).noquote() << QStringLiteral("系统托盘不可用，托盘图标不会显示");
    _icon->show();
}

BallTray::~BallTray() {
    // The menu is a member, destroyed before the QObject base deletes the child icon, so the
    // icon's pointer to the menu is cleared first.
    _icon->setContextMenu(nullptr);
}

void BallTray::showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                           int msecs) {
    _notifier->showMessage(title, text, icon, msecs);
}

void BallTray::set_notifier(std::unique_ptr<TrayNotifier> notifier) {
    // Passing null restores the default tray-or-bus notifier.
    _notifier = notifier ? std::move(notifier) : std::make_unique<SystemTrayNotifier>(_icon);
}

}  // namespace lumora::ui
