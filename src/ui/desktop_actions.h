#pragma once
// The ball's place in the desktop session: start at login ("开机启动") and the global hotkey
// that shows the chat window or hides it when it has the focus ("快捷键", saved in the
// settings as `global_hotkey`). The key is grabbed after the first paint.
#include <QDialog>
#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <functional>

#include "platform/desktop/global_hotkey.h"

class QKeySequenceEdit;
class QLabel;
class QMenu;
class QAction;

namespace lumora::ui {

class BaseFloatingBall;

inline constexpr const char* kDefaultHotkey = "Ctrl+Alt+Space";

// The saved hotkey (the default when none is saved; empty when switched off).
QKeySequence saved_hotkey();
bool save_hotkey(const QKeySequence& keys, QString* error = nullptr);

// Where a hotkey is taken: the X11 root window under Qt's xcb platform, the desktop portal's
// GlobalShortcuts on Wayland when the desktop offers it (the desktop may ask the user and pick
// another trigger). One object per program.
class HotkeyService : public QObject {
    Q_OBJECT
  public:
    enum class Mode { None, X11, Portal };
    explicit HotkeyService(QObject* parent = nullptr);
    // Finds out how this session lets us take a global key; `done` when known (the portal
    // answers over D-Bus). Called once the ball is on screen.
    void probe(std::function<void()> done);
    Mode mode() const { return _mode; }
    bool available() const { return _mode != Mode::None; }
    // Takes `keys` in place of the current one (empty: none). The portal answers later through
    // portal_bound; its immediate result is Grabbed.
    x11::GlobalHotkey::Result bind(const QKeySequence& keys);
    QKeySequence bound() const { return _mode == Mode::Portal ? _portal_keys : _grab.grabbed(); }
    // The first of a few common combinations no program holds (X11; the current one left as it is).
    QKeySequence suggest_free();

  signals:
    void activated();
    // The portal's answer to bind(): the trigger the desktop shows, or why it failed.
    void portal_bound(bool ok, const QString& text);

  private:
    Mode _mode = Mode::None;
    x11::GlobalHotkey _grab;
    QKeySequence _portal_keys;
    bool _portal_listening = false;
};

// "快捷键": the combination, tried when accepted; one that another program holds keeps the
// dialog open and names a free one.
class HotkeyDialog : public QDialog {
    Q_OBJECT
  public:
    HotkeyDialog(HotkeyService& service, QWidget* parent = nullptr);
    QKeySequenceEdit* editor() const { return _edit; }
    QLabel* status() const { return _status; }
    void accept() override;

  private:
    HotkeyService& _service;
    QKeySequenceEdit* _edit = nullptr;
    QLabel* _status = nullptr;
};

class DesktopActions : public QObject {
    Q_OBJECT
  public:
    // `toggle_chat` shows the chat window, or hides it when it has the focus.
    DesktopActions(BaseFloatingBall* ball, std::function<void()> toggle_chat);
    // "开机启动" (checkable) and "快捷键".
    void add_menus(QMenu* menu);
    // Grabs the saved hotkey; a key another program holds is told in a tray tip.
    void start_hotkey();
    HotkeyService& hotkeys() { return _service; }
    void open_hotkey_dialog();

  private:
    void tip(const QString& text);
    BaseFloatingBall* _ball;
    HotkeyService _service;
    QPointer<HotkeyDialog> _dialog;
};

// Shows `chat` (raised and focused), or hides it when it is the active window.
void toggle_window(QWidget* chat);

}  // namespace lumora::ui
