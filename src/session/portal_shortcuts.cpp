/*
 * Talks asynchronously to the desktop portal's GlobalShortcuts interface over D-Bus and hands
 * every result to a callback. bind() first makes sure a portal session exists, created once and
 * then kept in _session, and then sends BindShortcuts. Both calls go through request(), which
 * predicts the Request object path from the connection's unique name and a fresh token, and
 * subscribes to its Response signal before calling. The Activated signal is connected once in the
 * constructor and filtered down to our session. The stream operators let QtDBus marshal a
 * PortalShortcut as an (s a{sv}) structure.
 */
#include "session/portal_shortcuts.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QHash>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringList>
#include <memory>

Q_LOGGING_CATEGORY(lcPortal, "portal_shortcuts")

QDBusArgument& operator<<(QDBusArgument& arg, const lumora::session::PortalShortcut& s) {
    // Writes the id followed by the property map, the order of the portal's (sa{sv}) element;
    // operator>> reads them back in the same order.
    arg.beginStructure();
    arg << s.id << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, lumora::session::PortalShortcut& s) {
    arg.beginStructure();
    arg >> s.id >> s.properties;
    arg.endStructure();
    return arg;
}

namespace lumora::session {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
// Bounds only the method call itself; the Response signal that carries the real answer has no
// time-out here.
constexpr int kCallTimeoutMs = 5000;

// Keeps the Response slot alive until the answer (or the bus) comes.
class ResponseReceiver : public QObject {
    Q_OBJECT
  public:
    // Called at most once: response() clears it after the first call, so a second signal cannot
    // report twice.
    std::function<void(uint, const QVariantMap&)> done;
  public slots:
    // The receiver deletes itself after its first answer; request() also parents it to
    // PortalShortcuts, so a receiver that is never answered goes away with that object.
    void response(uint code, const QVariantMap& results) {
        if (done) done(code, results);
        done = nullptr;
        deleteLater();
    }
};

}  // namespace

// Only the first key combination of the sequence is used. Example: Ctrl+Alt+Space gives CTRL and
// ALT in this fixed order, then Key_Space maps to "space", so the result is "CTRL+ALT+space".
QString portal_trigger(const QKeySequence& keys) {
    if (keys.isEmpty()) return QString();
    const int combination = keys[0];
    // Clearing the modifier bits leaves the bare key code, which the branches below name.
    const int key = combination & ~int(Qt::KeyboardModifierMask);
    QStringList parts;
    if (combination & Qt::ControlModifier) parts << QStringLiteral("CTRL");
    if (combination & Qt::AltModifier) parts << QStringLiteral("ALT");
    if (combination & Qt::ShiftModifier) parts << QStringLiteral("SHIFT");
    if (combination & Qt::MetaModifier) parts << QStringLiteral("LOGO");
    QString name;
    // Letters become lower case by their offset from Key_A (Key_C gives "c"); digits keep their
    // own character because Qt's codes for 0-9 equal their ASCII codes; function keys count from
    // Key_F1 (Key_F5 gives "F5").
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        name = QChar(char16_t('a' + (key - Qt::Key_A)));
    else if (key >= Qt::Key_0 && key <= Qt::Key_9)
        name = QChar(char16_t(key));
    else if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        name = QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
    else {
        static const QHash<int, QString> named = {
            {Qt::Key_Space, QStringLiteral("space")},
            {Qt::Key_Return, QStringLiteral("Return")},
            {Qt::Key_Tab, QStringLiteral("Tab")},
            {Qt::Key_Escape, QStringLiteral("Escape")},
            {Qt::Key_Home, QStringLiteral("Home")},
            {Qt::Key_End, QStringLiteral("End")},
            {Qt::Key_Left, QStringLiteral("Left")},
            {Qt::Key_Right, QStringLiteral("Right")},
            {Qt::Key_Up, QStringLiteral("Up")},
            {Qt::Key_Down, QStringLiteral("Down")},
            {Qt::Key_PageUp, QStringLiteral("Page_Up")},
            {Qt::Key_PageDown, QStringLiteral("Page_Down")},
            {Qt::Key_Insert, QStringLiteral("Insert")},
            {Qt::Key_Delete, QStringLiteral("Delete")},
            {Qt::Key_Backspace, QStringLiteral("BackSpace")},
            {Qt::Key_Print, QStringLiteral("Print")},
        };
        name = named.value(key);
    }
    // A key with no name makes the whole trigger empty even when modifiers were found, so bind()
    // then sends no preferred trigger.
    if (name.isEmpty()) return QString();
    parts << name;
    return parts.join(QLatin1Char('+'));
}

// The metatypes are registered before any call so QtDBus can marshal the shortcut list in
// BindShortcuts and read it back from the reply; the Activated match has no session filter, which
// on_activated applies instead.
PortalShortcuts::PortalShortcuts(QDBusConnection bus, QObject* parent) : QObject(parent), _bus(bus) {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcutList>();
    _bus.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this,
                 SLOT(on_activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
}

void PortalShortcuts::on_activated(const QDBusObjectPath& session, const QString& id, qulonglong,
                                   const QVariantMap&) {
    // Presses from other sessions are dropped, and so are any that arrive before our session
    // exists, while _session is still empty.
    if (session.path() == _session) emit activated(id);
}

// Asks for the interface's version through org.freedesktop.DBus.Properties.Get; any error, a
// missing interface or a time-out included, counts as unavailable.
void PortalShortcuts::available(std::function<void(bool)> done) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kInterface << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(get, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done] {
        // Deletion is deferred because the watcher is still emitting finished while this runs.
        watcher->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (reply.isError())
            qCInfo(lcPortal).noquote()
                << QStringLiteral("桌面门户不提供全局快捷键: %1").arg(reply.error().message());
        done(!reply.isError());
    });
}

void PortalShortcuts::request(const QString& method, QList<QVariant> args, QVariantMap options,
                              Response done) {
    // The portal names the Request after our unique name and the token we pass.
    const QString token =
        QStringLiteral("lumora%1_%2").arg(++_tokens).arg(QRandomGenerator::global()->generate());
    // The unique name looks like ":1.42"; dropping the colon and turning dots into underscores
    // gives "1_42", the form used in the request path. The counter keeps tokens from one object
    // distinct and the random part separates them from other runs.
    QString sender = _bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // The receiver is connected before the call goes out, because Response may arrive before the
    // method reply does.
    auto* receiver = new ResponseReceiver;
    receiver->setParent(this);
    // The slot is disconnected on the first answer so the match does not linger; done then gets
    // the portal's response code (0 success, 1 cancelled by the user, 2 other) and its results.
    receiver->done = [this, path, receiver, done](uint code, const QVariantMap& results) {
        _bus.disconnect(kService, path, kRequest, QStringLiteral("Response"), receiver,
                        SLOT(response(uint, QVariantMap)));
        done(code, results);
    };
    _bus.connect(kService, path, kRequest, QStringLiteral("Response"), receiver,
                 SLOT(response(uint, QVariantMap)));
    // The token goes into options, which is appended as the last argument, so the request path the
    // portal builds matches the one subscribed above.
    options.insert(QStringLiteral("handle_token"), token);
    args << options;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call.setArguments(args);
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, kCallTimeoutMs), this);
    // guard turns null once the receiver has answered and deleted itself, so a call that fails
    // after a Response does not report twice.
    QPointer<ResponseReceiver> guard(receiver);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, guard, method] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        // A successful method reply only returns the request handle; the real answer still comes
        // through Response, so nothing is done here.
        if (!reply.isError() || !guard) return;
        qCWarning(lcPortal).noquote()
            << QStringLiteral("门户调用 %1 失败: %2").arg(method, reply.error().message());
        // A failed call never produces a Response, so one is built with code 2 and the bus error
        // text under "error", which the callers use as their message.
        guard->response(2, QVariantMap{{QStringLiteral("error"), reply.error().message()}});
    });
}

void PortalShortcuts::ensure_session(std::function<void(bool, const QString&)> done) {
    // Once a session exists, no further CreateSession is sent; calls made while the first one is
    // still pending each send their own.
    if (!_session.isEmpty()) {
        done(true, QString());
        return;
    }
    // session_handle_token shapes the session's object path the way handle_token shapes the
    // request's.
    QVariantMap options{{QStringLiteral("session_handle_token"), QStringLiteral("lumora")}};
    request(QStringLiteral("CreateSession"), {}, options,
            [this, done](uint code, const QVariantMap& results) {
                const QVariant handle = results.value(QStringLiteral("session_handle"));
                QString session = handle.toString();
                // The handle may come as an object path or as a string; either way it becomes a
                // path string, and an empty one counts as failure even with code 0.
                if (handle.canConvert<QDBusObjectPath>()) session = handle.value<QDBusObjectPath>().path();
                if (code != 0 || session.isEmpty()) {
                    done(false, results.value(QStringLiteral("error"), QStringLiteral("桌面拒绝了全局快捷键"))
                                    .toString());
                    return;
                }
                // Stored only on success, so after a refusal the next bind tries again.
                _session = session;
                done(true, QString());
            });
}

void PortalShortcuts::bind(const QString& id, const QString& description, const QString& preferred,
                           std::function<void(bool, const QString&)> done) {
    ensure_session([this, id, description, preferred, done](bool ok, const QString& error) {
        if (!ok) {
            done(false, error);
            return;
        }
        PortalShortcut shortcut{id, {{QStringLiteral("description"), description}}};
        // preferred is read as Qt portable text; when it has no portal form, the request carries
        // no preferred_trigger.
        const QString trigger = portal_trigger(QKeySequence(preferred, QKeySequence::PortableText));
        if (!trigger.isEmpty()) shortcut.properties.insert(QStringLiteral("preferred_trigger"), trigger);
        // BindShortcuts takes the session path, the shortcut list and a parent window identifier,
        // empty here, before the options map that request() appends.
        const QList<QVariant> args = {QVariant::fromValue(QDBusObjectPath(_session)),
                                      QVariant::fromValue(PortalShortcutList{shortcut}), QString()};
        // Code 1 means the user cancelled; any other non-zero code carries the error text that
        // request() put in results, or a fixed refusal message.
        request(QStringLiteral("BindShortcuts"), args, {}, [id, done](uint code, const QVariantMap& results) {
            if (code != 0) {
                done(false,
                     code == 1
                         ? QStringLiteral("已取消")
                         : results.value(QStringLiteral("error"), QStringLiteral("桌面拒绝了全局快捷键"))
                               .toString());
                return;
            }
            PortalShortcutList bound;
            const QVariant list = results.value(QStringLiteral("shortcuts"));
            // The shortcuts result arrives as an undecoded QDBusArgument and is read with the
            // operators at the top of this file.
            if (list.canConvert<QDBusArgument>()) list.value<QDBusArgument>() >> bound;
            for (const PortalShortcut& s : bound)
                if (s.id == id) {
                    // Success reports the trigger_description the portal gave for our id, which
                    // may be empty; a reply that does not list our id counts as failure.
                    done(true, s.properties.value(QStringLiteral("trigger_description")).toString());
                    return;
                }
            done(false, QStringLiteral("桌面没有绑定这个快捷键"));
        });
    });
}

}  // namespace lumora::session

#include "portal_shortcuts.moc"
