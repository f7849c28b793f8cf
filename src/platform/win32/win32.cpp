/*
 * Wraps the few Win32 window, console, sound and process calls the program uses behind functions
 * whose window handles are plain integers. On Windows each call turns the WindowHandle back into
 * an HWND and calls the system directly. On other systems the same functions are stubs that do
 * nothing, return empty results or report false. Window search walks every top-level window
 * through a callback that shares an EnumState with the caller. Only restore_and_activate reports
 * an error, as system message text.
 */
#include "platform/win32/win32.h"

#include <QProcess>

#ifdef _WIN32
#include <windows.h>

#include <QDir>
#include <QFileInfo>
#include <vector>

#include "platform/env_table.h"
#endif

namespace lumora::win32 {

#ifdef _WIN32

namespace {

// Shared between find_visible_window and collect_window through EnumWindows' LPARAM; keywords
// points at the caller's list, which outlives the walk because EnumWindows returns only after its
// last callback.
struct EnumState {
    const QStringList* keywords;
    std::vector<HWND> found;
};

// Returning TRUE in every case keeps EnumWindows going, so found gathers every match in
// enumeration order instead of stopping at the first; titles longer than the buffer are cut to 511
// characters before matching.
BOOL CALLBACK collect_window(HWND hwnd, LPARAM param) {
    auto* state = reinterpret_cast<EnumState*>(param);
    if (!IsWindowVisible(hwnd)) return TRUE;
    wchar_t buffer[512];
    const int n = GetWindowTextW(hwnd, buffer, int(sizeof(buffer) / sizeof(buffer[0])));
    // Windows with no title are skipped, as are windows whose title could not be read, since both
    // give a length of zero.
    if (n <= 0) return TRUE;
    const QString title = QString::fromWCharArray(buffer, n);
    // The break keeps a title that matches several keywords from being added more than once.
    for (const QString& k : *state->keywords) {
        if (title.contains(k)) {
            state->found.push_back(hwnd);
            break;
        }
    }
    return TRUE;
}

QString last_error_text() {
    // GetLastError is read first, before any other call can overwrite it; ALLOCATE_BUFFER makes
    // the system allocate msg, which is why it is freed with LocalFree, and a code with no text
    // becomes "error N".
    const DWORD code = GetLastError();
    wchar_t* msg = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
    QString text = msg ? QString::fromWCharArray(msg).trimmed() : QStringLiteral("error %1").arg(code);
    if (msg) LocalFree(msg);
    return text;
}

}  // namespace

bool available() {
    return true;
}

void set_topmost(WindowHandle window) {
    SetWindowPos(reinterpret_cast<HWND>(window), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void set_window_text(WindowHandle window, const QString& text) {
    SetWindowTextW(reinterpret_cast<HWND>(window), reinterpret_cast<const wchar_t*>(text.utf16()));
}

void set_console_title(const QString& text) {
    SetConsoleTitleW(reinterpret_cast<const wchar_t*>(text.utf16()));
}

std::optional<WindowHandle> find_visible_window(const QStringList& keywords) {
    EnumState state{&keywords, {}};
    EnumWindows(collect_window, reinterpret_cast<LPARAM>(&state));
    if (state.found.empty()) return std::nullopt;
    // back() picks the last match in EnumWindows order; with no visible titled window containing a
    // keyword the result is empty.
    return reinterpret_cast<WindowHandle>(state.found.back());
}

bool restore_and_activate(WindowHandle window, QString* error) {
    HWND hwnd = reinterpret_cast<HWND>(window);
    // A handle whose window no longer exists is refused here; the results of ShowWindow and
    // SetForegroundWindow are not checked, so true means only that the handle named a window.
    if (!IsWindow(hwnd)) {
        if (error) *error = last_error_text();
        return false;
    }
    ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
    return true;
}

void beep(unsigned frequency_hz, unsigned duration_ms) {
    Beep(frequency_hz, duration_ms);
}

QStringList vscode_install_candidates() {
    QStringList out;
    // Each pair is an environment variable naming an install root and the path of the editor's
    // command script below it; unset or empty roots are skipped, and only files that exist are
    // returned, in native separators.
    const std::pair<const char*, const char*> places[] = {
        {"ProgramFiles", "/Microsoft VS Code/bin/code.cmd"},
        {"LOCALAPPDATA", "/Programs/Microsoft VS Code/bin/code.cmd"},
    };
    for (const auto& [var, rest] : places) {
        const auto root = env::get(var);
        if (!root || root->empty()) continue;
        const QString candidate = QString::fromStdString(*root) + QString::fromLatin1(rest);
        if (QFileInfo(candidate).isFile()) out << QDir::toNativeSeparators(candidate);
    }
    return out;
}

QString program_without_cmd_shell(const QString& program) {
    if (!program.endsWith(QLatin1String(".cmd"), Qt::CaseInsensitive)) return program;
    // From .../bin/code.cmd this builds .../bin/../Code.exe, which cleanPath shortens to the
    // executable in the install folder; the .cmd suffix is matched without regard to case.
    const QString binary = QFileInfo(program).absolutePath() + QStringLiteral("/../Code.exe");
    return QFileInfo(binary).isFile() ? QDir::cleanPath(binary) : program;
}

void hide_console_window(QProcess& process) {
    // The modifier runs when QProcess builds its CreateProcess call, so it takes effect only if
    // set before the process starts.
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
}

#else

// Stubs for other systems: every window call does nothing, searches find nothing, and the program
// path passes through unchanged.
bool available() {
    return false;
}
void set_topmost(WindowHandle) {}
void set_window_text(WindowHandle, const QString&) {}
void set_console_title(const QString&) {}
std::optional<WindowHandle> find_visible_window(const QStringList&) {
    return std::nullopt;
}
// This stub alone reports failure with a readable reason, so a caller that shows errors has a
// message to show.
bool restore_and_activate(WindowHandle, QString* error) {
    if (error) *error = QStringLiteral("Win32 window functions are not available on this system");
    return false;
}
void beep(unsigned, unsigned) {}
QStringList vscode_install_candidates() {
    return {};
}
QString program_without_cmd_shell(const QString& program) {
    return program;
}
void hide_console_window(QProcess&) {}

#endif

}  // namespace lumora::win32
