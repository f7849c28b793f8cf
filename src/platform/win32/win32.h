#pragma once
// The few Win32 window calls the ball uses. On other systems every call is a no-op and
// available() is false, so callers can skip work (such as creating a native window) early.
#include <QString>
#include <QStringList>

class QProcess;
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

// Where Visual Studio Code's command usually sits when it is not on the search path (the
// machine-wide and the per-user install); empty elsewhere.
QStringList vscode_install_candidates();

// For VS Code's `code.cmd`: the editor binary beside it, which takes a path as plain data
// (cmd.exe would read "&" or "%" in a file name as its own syntax). Elsewhere, or when the
// binary is missing, the program unchanged.
QString program_without_cmd_shell(const QString& program);

// Starts `process` without a console window of its own (CREATE_NO_WINDOW); no-op elsewhere.
void hide_console_window(QProcess& process);

}  // namespace lumora::win32
