#pragma once
// The few Win32 window calls the ball uses. On other systems every call is a no-op and
// available() is false, so callers can skip work (such as creating a native window) early.
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

namespace lumora::win32 {

// A native top-level window handle (an HWND on Windows).
using WindowHandle = quintptr;

bool available();

// SetWindowPos(HWND_TOPMOST, SWP_NOMOVE | SWP_NOSIZE); failures are ignored.
void set_topmost(WindowHandle window);
// SetWindowTextW; failures are ignored.
void set_window_text(WindowHandle window, const QString& text);
// SetConsoleTitleW; failures are ignored.
void set_console_title(const QString& text);

// The last visible top-level window (EnumWindows order) whose title contains any keyword.
std::optional<WindowHandle> find_visible_window(const QStringList& keywords);

// ShowWindow(SW_RESTORE) then SetForegroundWindow. False with *error on failure.
bool restore_and_activate(WindowHandle window, QString* error = nullptr);

// Beep(frequency, duration); failures are ignored.
void beep(unsigned frequency_hz, unsigned duration_ms);

}  // namespace lumora::win32
