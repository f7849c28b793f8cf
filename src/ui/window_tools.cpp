/*
 * Implements the alert beep and the lookup and raising of other programs' windows, choosing a
 * backend on every call. It uses the Win32 functions when win32::available() reports them, X11
 * when Qt's platform is xcb, and otherwise logs and gives up. _bring_window_to_front expects a
 * handle from _find_window_by_title, so both rely on the same backend choice.
 */
#include "ui/window_tools.h"

#include <QGuiApplication>
#include <cstdint>

#include "platform/desktop/x11.h"
#include "ui/ball_log.h"
#include "ui/dialog_seam.h"

namespace lumora::ui {

void _play_alert_sound() {
    win32::beep(1000, 800);
}

namespace {

// Other programs' windows are reached through X11 where Qt itself runs on X11.
bool on_x11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

std::optional<WindowHandle> _find_window_by_title(const QStringList& keywords) {
    if (!win32::available()) {
        if (on_x11()) {
            if (const auto window = x11::find_window_by_title(keywords)) return WindowHandle(*window);
            return std::nullopt;
        }
        qCInfo(lcBallBase).noquote() << QStringLiteral("此系统没有 Win32 窗口函数，无法查找窗口: %1")
                                            .arg(keywords.join(QStringLiteral(", ")));
        return std::nullopt;
    }
    return win32::find_visible_window(keywords);
}

bool _bring_window_to_front(const std::optional<WindowHandle>& handle) {
    if (!handle) return false;
    // On X11 the handle carries the X window id, narrowed to the 32-bit value x11::activate_window
    // takes.
    if (!win32::available()) return on_x11() && x11::activate_window(std::uint32_t(*handle));
    QString error;
    if (win32::restore_and_activate(*handle, &error)) return true;
    dialogs::warn(nullptr, QStringLiteral("提示"), QStringLiteral("窗口置顶失败：%1").arg(error));
    return false;
}

}  // namespace lumora::ui
