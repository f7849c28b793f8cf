// The session module's entry: notifications and the portal's global shortcuts on the user's
// session bus, connected on first use.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <memory>

#include "app/session_bus.h"
#include "session/portal_shortcuts.h"

Q_LOGGING_CATEGORY(lcSessionBus, "session_bus")

namespace lumora::session {
namespace {

// Implements the app's SessionBus on the user's session bus; the PortalShortcuts object is made on
// first use and reused, while notifications send a fresh method call each time.
class Module : public app::SessionBus {
  public:
    void notify(const QString& title, const QString& body, int timeout_ms,
                std::function<void(bool)> done) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Without a bus the callback gets false at once; done may be empty, so every call to it is
        // guarded.
        if (!bus.isConnected()) {
            qCInfo(lcSessionBus).noquote() << QStringLiteral("没有会话总线，无法发送桌面通知");
            if (done) done(false);
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
        call << QStringLiteral("Lumora") << uint(0) << QStringLiteral("lumora") << title << body
             << QStringList() << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("lumora")}}
             << timeout_ms;
        // The watcher has no parent and frees itself in its finished handler; the 5000 ms time-out
        // turns a silent notification service into a reported failure.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, done] {
            watcher->deleteLater();
            const QDBusPendingReply<uint> reply = *watcher;
            if (reply.isError())
                qCInfo(lcSessionBus).noquote()
                    << QStringLiteral("桌面通知服务不可用: %1").arg(reply.error().message());
            if (done) done(!reply.isError());
        });
    }

    // available is called once on every path, with false when there is no bus.
    void shortcuts_available(std::function<void(bool)> available) override {
        if (!portal()) {
            available(false);
            return;
        }
        _portal->available(std::move(available));
    }

    void bind_shortcut(const QString& id, const QString& description, const QString& preferred,
                       std::function<void(bool, const QString&)> done) override {
        if (!portal()) {
            done(false, QStringLiteral("没有会话总线"));
            return;
        }
        _portal->bind(id, description, preferred, std::move(done));
    }

    void on_shortcut(std::function<void(const QString&)> activated) override {
        if (!portal()) return;
        // Each call adds another connection, so registering twice runs the callback twice per
        // press; using _portal as the context ends the connection when that object goes.
        QObject::connect(_portal.get(), &PortalShortcuts::activated, _portal.get(), std::move(activated));
    }

  private:
    // Returns null while the session bus cannot be reached and tries again on the next call; once
    // made, the object lives as long as the module.
    PortalShortcuts* portal() {
        if (!_portal) {
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (!bus.isConnected()) return nullptr;
            _portal = std::make_unique<PortalShortcuts>(bus);
        }
        return _portal.get();
    }
    std::unique_ptr<PortalShortcuts> _portal;
};

}  // namespace
}  // namespace lumora::session

// The exported entry point returns one Module, created on the first call and never deleted, so the
// pointer stays valid for the whole run.
extern "C" __attribute__((visibility("default"))) lumora::app::SessionBus* lumora_session_bus() {
    static auto* module = new lumora::session::Module;
    return module;
}
