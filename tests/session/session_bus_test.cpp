// The session module against fakes of the desktop's services on a private session bus
// (ctest runs this program under dbus-run-session): notifications, the tray's fallback to them,
// and the portal's global shortcuts.
#include "app/session_bus.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QTimer>

#include "session/portal_shortcuts.h"
#include "support/test_support.h"
#include "ui/tray.h"

using namespace lumora;
using session::PortalShortcut;
using session::PortalShortcutList;

namespace {

// True only when this process has a session bus connection; every test that talks over the bus
// skips without one, while the trigger-form test needs no bus and always runs.
bool have_bus() {
    return QDBusConnection::sessionBus().isConnected();
}

// A second connection of this process plays the desktop.
QDBusConnection desktop() {
    // Created once on first use and then reused, this connection has its own unique name. Fakes
    // served through it therefore answer and emit signals from a different peer than the module
    // under test, which uses sessionBus().
    static QDBusConnection c =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("desktop"));
    return c;
}

// Stands in for the notifications service by keeping every Notify call in notes. The returned id
// is notes.size(), so the first call answers 1.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    struct Note {
        QString app, summary, body;
        QVariantMap hints;
        int timeout;
    };
    std::vector<Note> notes;
  public slots:
    // Arguments follow the Notify call's order: app name, replaced id, icon, summary, body,
    // actions, hints, timeout. Only the ones the tests check are named.
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int timeout) {
        notes.push_back({app, summary, body, hints, timeout});
        return static_cast<uint>(notes.size());
    }
};

// Stands in for the portal. QDBusContext supplies message(), which respond uses to learn the
// caller's unique name. create_response is the Response code CreateSession will send (0 means
// success), and bound keeps the last list BindShortcuts received.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
  public:
    uint version() const { return 1; }
    uint create_response = 0;
    QString trigger_description = QStringLiteral("Ctrl+Alt+Space");
    PortalShortcutList bound;
    QString session_path = QStringLiteral("/org/freedesktop/portal/desktop/session/1_1/lumora");

    // Emits Activated from the desktop connection with a session path, the shortcut id, timestamp
    // 1 and empty options. The session path is a parameter so a test can send a press for a
    // session that is not the module's.
    void press(const QString& id, const QString& session) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), QStringLiteral("Activated"));
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1) << QVariantMap();
        desktop().send(signal);
    }

  public slots:
    QDBusObjectPath CreateSession(const QVariantMap& options) {
        QVariantMap results;
        // A session_handle is returned only on success; a refused session gets a nonzero code and
        // empty results.
        if (create_response == 0) results.insert(QStringLiteral("session_handle"), session_path);
        return respond(options, create_response, results);
    }
    QDBusObjectPath BindShortcuts(const QDBusObjectPath&,
                                  const lumora::session::PortalShortcutList& shortcuts, const QString&,
                                  const QVariantMap& options) {
        bound = shortcuts;
        PortalShortcutList answer;
        // Each shortcut is echoed back with a trigger_description added, which is the text the
        // module must report to bind's callback.
        for (PortalShortcut s : shortcuts) {
            s.properties.insert(QStringLiteral("trigger_description"), trigger_description);
            answer << s;
        }
        return respond(options, 0, {{QStringLiteral("shortcuts"), QVariant::fromValue(answer)}});
    }

  private:
    // The Request's path from the caller's name and token; the Response comes after the reply.
    QDBusObjectPath respond(const QVariantMap& options, uint code, const QVariantMap& results) {
        // Example: the unique name ":1.42" loses its colon to give "1.42", and its dots become
        // underscores to give "1_42". The caller's handle_token is then appended to form the
        // request path.
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                 .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        // The 10 ms delay lets the method reply, which carries the path, go out first, so a caller
        // that subscribes only after reading the reply still receives the Response.
        QTimer::singleShot(10, this, [path, code, results] {
            QDBusMessage signal = QDBusMessage::createSignal(
                path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            signal << code << results;
            desktop().send(signal);
        });
        return QDBusObjectPath(path);
    }
};

struct Served {
    QString service, path;
    Served(const QString& s, const QString& p, QObject* object) : service(s), path(p) {
        // Before the object is exported: its slots take these types.
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<PortalShortcutList>();
        // The object is exported before the name is taken, so a caller that sees the service name
        // already finds the object at its path. The destructor undoes both, so the service is
        // absent again for the next test.
        desktop().registerObject(path, object,
                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
        desktop().registerService(service);
    }
    ~Served() {
        desktop().unregisterObject(path);
        desktop().unregisterService(service);
    }
};

app::SessionBus& module() {
    // Every test calls this before using the module, so the implementation is installed whatever
    // order the tests run in.
    app::install_session_bus(&lumora_session_bus);
    return app::session_bus();
}

}  // namespace

TEST(SessionBus, NotificationsReachTheDesktopServiceAndItsAbsenceIsTold) {
    if (!have_bus()) GTEST_SKIP() << "no session bus (ctest runs this under dbus-run-session)";
    int answers = 0;
    bool shown = true;
    // shown starts true, so a false value afterwards can only come from the callback reporting
    // failure.
    module().notify("提醒", "该喝水了", 8000, [&](bool ok) {
        shown = ok;
        ++answers;
    });
    ASSERT_TRUE(test::spin_until([&] { return answers == 1; }));
    EXPECT_FALSE(shown);  // nobody serves notifications yet

    FakeNotifications fake;
    Served served(QStringLiteral("org.freedesktop.Notifications"),
                  QStringLiteral("/org/freedesktop/Notifications"), &fake);
    module().notify("提醒", "该喝水了", 8000, [&](bool ok) {
        shown = ok;
        ++answers;
    });
    ASSERT_TRUE(test::spin_until([&] { return answers == 2; }));
    EXPECT_TRUE(shown);
    ASSERT_EQ(fake.notes.size(), 1u);
    // The app name and the desktop-entry hint come from the module itself, not from notify's
    // arguments.
    EXPECT_EQ(fake.notes[0].app, "Lumora");
    EXPECT_EQ(fake.notes[0].summary, "提醒");
    EXPECT_EQ(fake.notes[0].body, "该喝水了");
    EXPECT_EQ(fake.notes[0].timeout, 8000);
    EXPECT_EQ(fake.notes[0].hints.value("desktop-entry").toString(), "lumora");
}

TEST(SessionBus, WithoutATrayTheBallsTipsBecomeDesktopNotifications) {
    if (!have_bus()) GTEST_SKIP() << "no session bus";
    // The offscreen platform has no tray, so showMessage can only reach the user through the
    // notifications service served here; module() is called first so the session bus is installed
    // before the tray exists.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // offscreen
    FakeNotifications fake;
    Served served(QStringLiteral("org.freedesktop.Notifications"),
                  QStringLiteral("/org/freedesktop/Notifications"), &fake);
    module();
    ui::BallTray tray;
    tray.showMessage("B站订阅", "UP 主发布了新视频", QSystemTrayIcon::Information, 5000);
    ASSERT_TRUE(test::spin_until([&] { return fake.notes.size() == 1; }));
    EXPECT_EQ(fake.notes[0].summary, "B站订阅");
    EXPECT_EQ(fake.notes[0].body, "UP 主发布了新视频");
}

TEST(SessionBus, PortalTriggersInTheShortcutsForm) {
    // Expected portal forms: modifiers are upper-case, Meta becomes LOGO and is placed after
    // SHIFT, letter keys are lower-case, and PgDown becomes Page_Down. F35 maps to the empty
    // string.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Ctrl+Alt+Space", "CTRL+ALT+space"},
        {"Meta+Shift+K", "SHIFT+LOGO+k"},
        {"Ctrl+F12", "CTRL+F12"},
        {"Alt+PgDown", "ALT+Page_Down"},
        {"Ctrl+7", "CTRL+7"},
        {"Ctrl+Alt+F35", ""},
    };
    for (const auto& [qt, xdg] : cases)
        EXPECT_EQ(session::portal_trigger(QKeySequence(QString::fromLatin1(qt), QKeySequence::PortableText)),
                  xdg)
            << qt;
}

TEST(SessionBus, PortalShortcutIsBoundAndItsPressesReported) {
    if (!have_bus()) GTEST_SKIP() << "no session bus";
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcutList>();
    // Created before any portal is served, this instance must answer false from available().
    session::PortalShortcuts absent(QDBusConnection::sessionBus());
    int answers = 0;
    bool offered = true;
    absent.available([&](bool ok) {
        offered = ok;
        ++answers;
    });
    ASSERT_TRUE(test::spin_until([&] { return answers == 1; }));
    EXPECT_FALSE(offered);  // a desktop without the portal

    FakePortal fake;
    Served served(QStringLiteral("org.freedesktop.portal.Desktop"),
                  QStringLiteral("/org/freedesktop/portal/desktop"), &fake);
    // A new instance is needed once the fake is served; the first one is kept only for its earlier
    // answer.
    session::PortalShortcuts portal(QDBusConnection::sessionBus());
    portal.available([&](bool ok) {
        offered = ok;
        ++answers;
    });
    ASSERT_TRUE(test::spin_until([&] { return answers == 2; }));
    EXPECT_TRUE(offered);

    QStringList pressed;
    QObject::connect(&portal, &session::PortalShortcuts::activated,
                     [&](const QString& id) { pressed << id; });
    bool ok = false;
    QString text;
    // Arguments are the id, the description and the preferred trigger in Qt text. The callback
    // receives success and the trigger description the portal sent back.
    portal.bind("toggle-chat", "显示或隐藏 Lumora 对话窗口", "Ctrl+Alt+Space", [&](bool b, const QString& t) {
        ok = b;
        text = t;
        ++answers;
    });
    ASSERT_TRUE(test::spin_until([&] { return answers == 3; }));
    EXPECT_TRUE(ok) << text.toStdString();
    EXPECT_EQ(text, "Ctrl+Alt+Space");
    ASSERT_EQ(fake.bound.size(), 1);
    EXPECT_EQ(fake.bound[0].id, "toggle-chat");
    // The fake stores what it was sent, which shows the Qt sequence was converted to portal form
    // before BindShortcuts was called.
    EXPECT_EQ(fake.bound[0].properties.value("preferred_trigger").toString(), "CTRL+ALT+space");

    fake.press("toggle-chat", fake.session_path);
    fake.press("toggle-chat", "/org/freedesktop/portal/desktop/session/other");  // not our session
    ASSERT_TRUE(test::spin_until([&] { return !pressed.isEmpty(); }));
    // Once the first press has arrived, events run for 200 ms more, so a wrongly accepted press
    // from the foreign session would arrive before the comparison.
    test::spin_until([] { return false; }, 200);
    EXPECT_EQ(pressed, QStringList{"toggle-chat"});
}

TEST(SessionBus, ARefusedPortalSessionIsToldAndNothingIsBound) {
    if (!have_bus()) GTEST_SKIP() << "no session bus";
    FakePortal fake;
    // Code 2 refuses the session, so bind must fail without ever calling BindShortcuts.
    fake.create_response = 2;
    Served served(QStringLiteral("org.freedesktop.portal.Desktop"),
                  QStringLiteral("/org/freedesktop/portal/desktop"), &fake);
    session::PortalShortcuts portal(QDBusConnection::sessionBus());
    int answers = 0;
    bool ok = true;
    portal.bind("toggle-chat", "x", "Ctrl+Alt+Space", [&](bool b, const QString&) {
        ok = b;
        ++answers;
    });
    ASSERT_TRUE(test::spin_until([&] { return answers == 1; }));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(fake.bound.isEmpty());
}

#include "session_bus_test.moc"
