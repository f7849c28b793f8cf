#pragma once
// The desktop portal's GlobalShortcuts interface (org.freedesktop.portal.GlobalShortcuts) on
// the session bus: a session created once, shortcuts bound in it, their presses reported. Each
// portal call answers through a Request object's Response signal, which we subscribe to on the
// predicted request path before calling, so an early answer is not missed.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QKeySequence>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace lumora::session {

// One shortcut as the portal takes and gives it: (id, properties).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcutList = QList<PortalShortcut>;

// Qt's portable text ("Ctrl+Alt+Space") in the XDG shortcuts form ("CTRL+ALT+space"); empty
// when the key has no such name.
QString portal_trigger(const QKeySequence& keys);

class PortalShortcuts : public QObject {
    Q_OBJECT
  public:
    explicit PortalShortcuts(QDBusConnection bus, QObject* parent = nullptr);

    // Whether the portal offers GlobalShortcuts (its `version` property answers).
    void available(std::function<void(bool)> done);
    void bind(const QString& id, const QString& description, const QString& preferred,
              std::function<void(bool ok, const QString& text)> done);

  signals:
    void activated(const QString& id);

  private slots:
    void on_activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                      const QVariantMap& options);

  private:
    using Response = std::function<void(uint code, const QVariantMap& results)>;
    // Calls `method` with `args` (the options map last, where the handle token goes) and hands
    // the Request's Response to `done`.
    void request(const QString& method, QList<QVariant> args, QVariantMap options, Response done);
    void ensure_session(std::function<void(bool ok, const QString& error)> done);

    QDBusConnection _bus;
    QString _session;  // the session's object path, once created
    int _tokens = 0;
};

}  // namespace lumora::session

Q_DECLARE_METATYPE(lumora::session::PortalShortcut)
Q_DECLARE_METATYPE(lumora::session::PortalShortcutList)

QDBusArgument& operator<<(QDBusArgument& arg, const lumora::session::PortalShortcut& s);
const QDBusArgument& operator>>(const QDBusArgument& arg, lumora::session::PortalShortcut& s);
