/*
 * Handles the global hotkey setting, works out how this session can take a global key, binds it,
 * and adds the ball's desktop menu entries. DesktopActions owns one HotkeyService. After the
 * ball's first paint it probes the platform and then binds the key saved in the settings. The
 * probe settles at once for X11, and later over the session bus for the Wayland portal.
 * HotkeyDialog edits the key through the same service: accept binds first, saves afterwards, and
 * rebinds the previous key when a grab is refused. The portal's real answer arrives later through
 * portal_bound, which DesktopActions either logs or turns into a tray tip.
 */
#include "ui/desktop_actions.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "app/autostart.h"
#include "app/session_bus.h"
#include "config/app_config.h"
#include "ui/ball_base.h"
#include "ui/dialog_seam.h"

Q_LOGGING_CATEGORY(lcDesktopActions, "desktop_actions")

namespace lumora::ui {
namespace {

QString key_text(const QKeySequence& keys) {
    return keys.toString(QKeySequence::PortableText);
}

}  // namespace

// A missing or non-string "global_hotkey" gives kDefaultHotkey. A string that parses to an empty
// sequence means the hotkey is switched off.
QKeySequence saved_hotkey() {
    const json cfg = config::load_config();
    const auto it = cfg.find("global_hotkey");
    if (it == cfg.end() || !it->is_string()) return QKeySequence(QString::fromLatin1(kDefaultHotkey));
    return QKeySequence(QString::fromStdString(it->get<std::string>()), QKeySequence::PortableText);
}

// The whole config is loaded and written back with only this key replaced, so other settings
// survive. The key is stored as portable text, the same form saved_hotkey parses.
bool save_hotkey(const QKeySequence& keys, QString* error) {
    json cfg = config::load_config();
    cfg["global_hotkey"] = key_text(keys).toStdString();
    std::string why;
    if (config::save_config(cfg, &why)) return true;
    if (error) *error = QString::fromStdString(why);
    return false;
}

// ---- the service ----

HotkeyService::HotkeyService(QObject* parent) : QObject(parent) {
    connect(&_grab, &x11::GlobalHotkey::activated, this, &HotkeyService::activated);
}

// X11 is settled synchronously when Qt runs on xcb with DISPLAY set. Any platform that is not
// Wayland leaves the mode None. On Wayland the mode is set only when the bus answers. A
// ModuleUnavailable from the bus is logged, and `done` still runs with the mode left at None.
void HotkeyService::probe(std::function<void()> done) {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb") && !qgetenv("DISPLAY").isEmpty()) {
        _mode = Mode::X11;
        done();
        return;
    }
    // Offscreen (tests) and other platforms have no desktop to take a key from.
    if (!platform.startsWith(QLatin1String("wayland"))) {
        done();
        return;
    }
    try {
        // If the service is destroyed before the bus answers, the guard means the callback neither
        // sets the mode nor runs `done`.
        QPointer<HotkeyService> self(this);
        app::session_bus().shortcuts_available([self, done](bool ok) {
            if (!self) return;
            self->_mode = ok ? Mode::Portal : Mode::None;
            done();
        });
    } catch (const app::ModuleUnavailable& e) {
        qCWarning(lcDesktopActions).noquote() << QString::fromUtf8(e.what());
        done();
    }
}

// The keys are stored before anything else, so bound() reports the request even for an empty
// choice. The empty choice never reaches the bus, and the listener then ignores activations
// because it checks _portal_keys. _portal_listening registers the listener once, so repeated binds
// do not stack handlers.
x11::GlobalHotkey::Result HotkeyService::bind(const QKeySequence& keys) {
    if (_mode == Mode::Portal) {
        // A portal binding stays for the session; an empty choice stops acting on it.
        _portal_keys = keys;
        if (keys.isEmpty()) return x11::GlobalHotkey::Result::Grabbed;
        app::SessionBus& bus = app::session_bus();
        QPointer<HotkeyService> self(this);
        if (!_portal_listening) {
            _portal_listening = true;
            bus.on_shortcut([self](const QString& id) {
                if (self && id == QLatin1String("toggle-chat") && !self->_portal_keys.isEmpty())
                    emit self->activated();
            });
        }
        bus.bind_shortcut(QStringLiteral("toggle-chat"), QStringLiteral("显示或隐藏 Lumora 对话窗口"),
                          keys.toString(QKeySequence::PortableText), [self](bool ok, const QString& text) {
                              if (self) emit self->portal_bound(ok, text);
                          });
        return x11::GlobalHotkey::Result::Grabbed;
    }
    // Outside the portal, clearing always ungrabs and reports Grabbed, even when the mode is None.
    if (keys.isEmpty()) {
        _grab.ungrab();
        return x11::GlobalHotkey::Result::Grabbed;
    }
    // A non-empty key with no X11 display reports NoDisplay without touching the grab.
    if (_mode != Mode::X11) return x11::GlobalHotkey::Result::NoDisplay;
    return _grab.grab(keys);
}

QKeySequence HotkeyService::suggest_free() {
    static const char* const candidates[] = {"Ctrl+Alt+Space", "Ctrl+Alt+L", "Ctrl+Shift+Space",
                                             "Meta+Space",     "Ctrl+Alt+J", "Ctrl+Alt+K",
                                             "Ctrl+Shift+L",   "Meta+Alt+L"};
    // Candidates are tried in order, each through its own GlobalHotkey, so the service's grab is
    // not disturbed. The key already held is skipped. The result is empty off X11, or when every
    // candidate is taken.
    if (_mode != Mode::X11) return QKeySequence();
    for (const char* c : candidates) {
        const QKeySequence keys(QString::fromLatin1(c));
        if (keys == _grab.grabbed()) continue;
        x11::GlobalHotkey probe;
        if (probe.grab(keys) == x11::GlobalHotkey::Result::Grabbed) return keys;
    }
    return QKeySequence();
}

// ---- the dialog ----

HotkeyDialog::HotkeyDialog(HotkeyService& service, QWidget* parent) : QDialog(parent), _service(service) {
    setWindowTitle(QStringLiteral("快捷键"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(
        QStringLiteral("按下新的组合键，用来显示或隐藏对话窗口（留空则不使用全局快捷键）："), this);
    label->setWordWrap(true);
    layout->addWidget(label);
    // The editor starts from the bound key, or from the saved key when nothing is bound, for
    // instance after a refused grab.
    _edit = new QKeySequenceEdit(service.bound().isEmpty() ? saved_hotkey() : service.bound(), this);
    layout->addWidget(_edit);
    _status = new QLabel(this);
    _status->setTextFormat(Qt::PlainText);
    _status->setWordWrap(true);
    layout->addWidget(_status);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton* reset = buttons->addButton(QStringLiteral("恢复默认"), QDialogButtonBox::ResetRole);
    connect(reset, &QPushButton::clicked, this,
            [this] { _edit->setKeySequence(QKeySequence(QString::fromLatin1(kDefaultHotkey))); });
    connect(buttons, &QDialogButtonBox::accepted, this, &HotkeyDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &HotkeyDialog::reject);
    layout->addWidget(buttons);
    // With no mode available, the editor and the reset button are disabled, but OK still saves
    // what the editor holds.
    if (!service.available()) {
        _status->setText(QStringLiteral(
            "当前桌面不支持全局快捷键（需要 X11 会话，或提供 GlobalShortcuts 门户的 Wayland 桌面）。"));
        _edit->setEnabled(false);
        reset->setEnabled(false);
    }
}

void HotkeyDialog::accept() {
    // Only the first combination counts; the editor may have recorded up to four.
    const QKeySequence chosen =
        _edit->keySequence().isEmpty() ? QKeySequence() : QKeySequence(_edit->keySequence()[0]);
    // A non-empty key on a session with no mode skips binding and is only saved. Clearing always
    // goes through bind so that any grab is released.
    if (_service.available() || chosen.isEmpty()) {
        const QKeySequence previous = _service.bound();
        switch (_service.bind(chosen)) {
            case x11::GlobalHotkey::Result::Grabbed:
                break;
            case x11::GlobalHotkey::Result::Taken: {
                // Nothing is grabbed now: the earlier key comes back while the user picks another.
                _service.bind(previous);
                const QKeySequence other = _service.suggest_free();
                QString text = QStringLiteral("“%1”已被其他程序占用，请换一个").arg(key_text(chosen));
                if (!other.isEmpty()) {
                    text += QStringLiteral("，例如 %1（已填入）").arg(key_text(other));
                    _edit->setKeySequence(other);
                }
                _status->setText(text + QStringLiteral("。"));
                return;
            }
            // The previous key is rebound, so a rejected combination does not leave the user with
            // no hotkey. The dialog stays open with the reason shown.
            case x11::GlobalHotkey::Result::Unsupported:
                _service.bind(previous);
                _status->setText(QStringLiteral("“%1”不能用作全局快捷键：请用 Ctrl、Alt 或 Win 加一个键。")
                                     .arg(key_text(chosen)));
                return;
            // Nothing is rebound or saved here; the dialog stays open.
            case x11::GlobalHotkey::Result::NoDisplay:
                _status->setText(QStringLiteral("当前桌面不支持全局快捷键。"));
                return;
        }
    }
    // This is reached only after bind returned Grabbed or binding was skipped, so a combination
    // the grab refused is never written to the settings.
    QString error;
    if (!save_hotkey(chosen, &error)) {
        _status->setText(QStringLiteral("保存失败：%1").arg(error));
        return;
    }
    QDialog::accept();
}

// ---- the ball's entries ----

DesktopActions::DesktopActions(BaseFloatingBall* ball, std::function<void()> toggle_chat)
    : QObject(ball), _ball(ball) {
    // toggle_chat is moved into the handler, and an empty function is tolerated.
    connect(&_service, &HotkeyService::activated, this, [toggle = std::move(toggle_chat)] {
        if (toggle) toggle();
    });
    connect(&_service, &HotkeyService::portal_bound, this, [this](bool ok, const QString& text) {
        if (ok)
            qCInfo(lcDesktopActions).noquote() << QStringLiteral("桌面门户已绑定全局快捷键: %1").arg(text);
        else
            tip(QStringLiteral("桌面没有接受全局快捷键：%1").arg(text));
    });
    // The key is taken once the ball is on screen: nothing of it delays the first paint.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(ball, &BaseFloatingBall::painted, this, [this, once] {
        // The connection removes itself through the shared handle, so only the first painted
        // signal starts the hotkey. The zero-delay timer runs start_hotkey from the event loop
        // after painting has returned.
        disconnect(*once);
        QTimer::singleShot(0, this, &DesktopActions::start_hotkey);
    });
}

void DesktopActions::add_menus(QMenu* menu) {
    QAction* autostart = menu->addAction(QStringLiteral("开机启动"));
    autostart->setCheckable(true);
    autostart->setChecked(app::autostart_enabled());
    // The file may change behind our back (the desktop's own settings): read it on each showing.
    connect(menu, &QMenu::aboutToShow, autostart,
            [autostart] { autostart->setChecked(app::autostart_enabled()); });
    // When set_autostart fails, the check mark is reset from the real state under a
    // QSignalBlocker. The block stops the reset from emitting toggled again and retrying before
    // the error is shown.
    connect(autostart, &QAction::toggled, this, [this, autostart](bool on) {
        QString error;
        if (app::set_autostart(on, &error)) return;
        const QSignalBlocker block(autostart);
        autostart->setChecked(app::autostart_enabled());
        dialogs::warn(_ball, QStringLiteral("开机启动"), error);
    });
    connect(menu->addAction(QStringLiteral("快捷键")), &QAction::triggered, this,
            &DesktopActions::open_hotkey_dialog);
}

// Binding waits for the probe's callback, because available() is only known then. Only a Taken
// result is reported; other failures stay silent.
void DesktopActions::start_hotkey() {
    _service.probe([this] {
        const QKeySequence keys = saved_hotkey();
        if (keys.isEmpty() || !_service.available()) return;
        if (_service.bind(keys) == x11::GlobalHotkey::Result::Taken)
            tip(QStringLiteral("全局快捷键 %1 已被其他程序占用，请在右键菜单「快捷键」中换一个。")
                    .arg(key_text(keys)));
    });
}

// With no ball or no tray the tip is dropped; otherwise it shows as a warning for 8000 ms.
void DesktopActions::tip(const QString& text) {
    if (_ball && _ball->tray)
        _ball->tray->showMessage(QStringLiteral("Lumora"), text, QSystemTrayIcon::Warning, 8000);
}

// _dialog is a QPointer that clears itself when the dialog, deleted on close, goes away. This
// keeps at most one dialog open, and a second request only raises it.
void DesktopActions::open_hotkey_dialog() {
    if (_dialog) {
        _dialog->raise();
        _dialog->activateWindow();
        return;
    }
    auto* dialog = new HotkeyDialog(_service, _ball);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _dialog = dialog;
    dialogs::place(dialog);
    dialog->show();
}

// A chat window that is visible but not focused is raised rather than hidden. The first press
// brings a buried chat forward, and the next press hides it.
void toggle_window(QWidget* chat) {
    if (!chat) return;
    if (chat->isVisible() && chat->isActiveWindow()) {
        chat->hide();
        return;
    }
    chat->show();
    chat->raise();
    chat->activateWindow();
}

}  // namespace lumora::ui
