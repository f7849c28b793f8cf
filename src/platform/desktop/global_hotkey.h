#pragma once
// A key combination grabbed on the X11 root window, so it reaches us whichever window has the
// focus. The grab has an xcb connection of its own (libxcb opened at run time, the connection
// made on the first grab, never before the first paint), read through the event loop. The key
// is grabbed also with NumLock and CapsLock on, which X treats as modifiers of their own.
#include <QKeySequence>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumora::x11 {

class GlobalHotkey : public QObject {
    Q_OBJECT
  public:
    enum class Result {
        Grabbed,
        NoDisplay,    // no X11 display (or libxcb cannot be opened)
        Unsupported,  // not one key with Ctrl/Alt/Shift/Meta, or no key of the keyboard makes it
        Taken,        // another program holds the combination
    };

    explicit GlobalHotkey(QObject* parent = nullptr);
    ~GlobalHotkey() override;

    // Replaces the current grab with `keys` (its first combination). On failure nothing is
    // grabbed, not even the earlier key.
    Result grab(const QKeySequence& keys);
    void ungrab();
    QKeySequence grabbed() const { return _keys; }

    // The X keysym and modifier mask for a Qt key combination; false when it has no X form.
    static bool x_form(int qt_combination, std::uint32_t* keysym, std::uint16_t* modifiers);

  signals:
    // The combination was pressed (key repeat while held down is not a new press).
    void activated();

  private:
    struct Connection;
    void read_events();
    std::unique_ptr<Connection> _x;
    std::unique_ptr<QSocketNotifier> _notifier;
    QKeySequence _keys;
    std::uint8_t _keycode = 0;
    std::vector<std::uint16_t> _grabbed_masks;
    std::uint32_t _last_release_time = 0;
};

}  // namespace lumora::x11
