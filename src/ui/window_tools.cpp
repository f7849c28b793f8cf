#include "ui/window_tools.h"

#include <QMessageBox>

#include "ui/ball_log.h"

namespace lumora::ui {

void _play_alert_sound() {
    win32::beep(1000, 800);
}

std::optional<WindowHandle> _find_window_by_title(const QStringList& keywords) {
    if (!win32::available()) {
        qCInfo(lcBallBase).noquote() << QStringLiteral("此系统没有 Win32 窗口函数，无法查找窗口: %1")
                                            .arg(keywords.join(QStringLiteral(", ")));
        return std::nullopt;
    }
    return win32::find_visible_window(keywords);
}

bool _bring_window_to_front(const std::optional<WindowHandle>& handle) {
    if (!win32::available() || !handle) return false;
    QString error;
    if (win32::restore_and_activate(*handle, &error)) return true;
    QMessageBox::warning(nullptr, QStringLiteral("提示"), QStringLiteral("窗口置顶失败：%1").arg(error));
    return false;
}

}  // namespace lumora::ui
