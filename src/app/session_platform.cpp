#include "app/session_platform.h"

namespace lumora::app {

SessionEnvironment SessionEnvironment::from_process() {
    return {qgetenv("QT_QPA_PLATFORM"), qgetenv("XDG_SESSION_TYPE"), qgetenv("WAYLAND_DISPLAY"),
            qgetenv("DISPLAY")};
}

PlatformChoice choose_platform(const SessionEnvironment& env) {
    PlatformChoice choice;
    const bool wayland_session = !env.wayland_display.isEmpty() || env.xdg_session_type == "wayland";
    if (!env.qt_qpa_platform.isEmpty()) {
        // The user's choice stands; on Wayland itself the ball floats like any window.
        choice.ball_not_on_top = env.qt_qpa_platform.startsWith("wayland");
        if (choice.ball_not_on_top)
            choice.why = QStringLiteral("按 QT_QPA_PLATFORM=%1 在 Wayland 上运行：悬浮球无法保持置顶")
                             .arg(QString::fromLocal8Bit(env.qt_qpa_platform));
        return choice;
    }
    if (!wayland_session) return choice;
    if (!env.display.isEmpty()) {
        choice.platform = "xcb";
        choice.why = QStringLiteral("Wayland 会话：通过 XWayland 使用 X11 (xcb)，悬浮球才能无边框并保持置顶");
        return choice;
    }
    // Without XWayland only Wayland can show the ball; xcb stays as Qt's fallback.
    choice.platform = "wayland;xcb";
    choice.ball_not_on_top = true;
    choice.why = QStringLiteral("Wayland 会话且没有 XWayland：在 Wayland 上运行，悬浮球无法保持置顶");
    return choice;
}

QString wayland_notice_text() {
    return QStringLiteral(
        "当前在 Wayland 上运行，桌面不允许程序让窗口保持在最上层，悬浮球可能被其他窗口遮住。\n"
        "安装并启用 XWayland 后重新启动 Lumora，即可恢复置顶。");
}

}  // namespace lumora::app
