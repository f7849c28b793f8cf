#pragma once
// Which Qt platform the ball runs on in a Wayland session. A frameless always-on-top ball needs
// X11 window rules that Wayland does not offer, so with XWayland there the program asks Qt for
// xcb (unless the user set QT_QPA_PLATFORM); without it, it starts on Wayland and says once that
// the ball cannot stay on top.
#include <QByteArray>
#include <QString>

namespace lumora::app {

struct SessionEnvironment {
    QByteArray qt_qpa_platform, xdg_session_type, wayland_display, display;
    static SessionEnvironment from_process();
};

struct PlatformChoice {
    QByteArray platform;           // what to set QT_QPA_PLATFORM to; empty: leave Qt's choice
    QString why;                   // the log line; empty when there is nothing to say
    bool ball_not_on_top = false;  // a Wayland surface: the ball cannot stay above other windows
};

PlatformChoice choose_platform(const SessionEnvironment& env);

// The one-time notice for a ball that cannot stay on top.
QString wayland_notice_text();

}  // namespace lumora::app
