/*
 * Table test for choose_platform, which maps four session strings to a platform to force, a flag
 * that the ball cannot stay on top, and a reason text. Under Wayland it forces xcb when DISPLAY is
 * set and "wayland;xcb" when it is not. A platform the user set is never replaced; a choice of
 * wayland is only flagged.
 */
#include "app/session_platform.h"

#include <gtest/gtest.h>

using lumora::app::choose_platform;
using lumora::app::SessionEnvironment;

TEST(SessionPlatform, WaylandSessionsUseXWaylandUnlessTheUserChose) {
    struct Case {
        const char* name;
        SessionEnvironment env;  // QT_QPA_PLATFORM, XDG_SESSION_TYPE, WAYLAND_DISPLAY, DISPLAY
        QByteArray platform;
        bool not_on_top;
        bool says_why;
    };
    const std::vector<Case> cases = {
        {"X11 session", {"", "x11", "", ":0"}, "", false, false},
        {"no session facts", {"", "", "", ""}, "", false, false},
        {"Wayland with XWayland", {"", "wayland", "wayland-0", ":1"}, "xcb", false, true},
        {"Wayland socket without a session type", {"", "", "wayland-0", ":1"}, "xcb", false, true},
        {"Wayland without XWayland", {"", "wayland", "wayland-0", ""}, "wayland;xcb", true, true},
        {"user chose xcb", {"xcb", "wayland", "wayland-0", ":1"}, "", false, false},
        {"user chose wayland", {"wayland", "wayland", "wayland-0", ":1"}, "", true, true},
        {"user chose offscreen", {"offscreen", "wayland", "wayland-0", ""}, "", false, false},
    };
    for (const Case& c : cases) {
        const auto choice = choose_platform(c.env);
        EXPECT_EQ(choice.platform, c.platform) << c.name;
        EXPECT_EQ(choice.ball_not_on_top, c.not_on_top) << c.name;
        // In every row a reason is expected exactly when a platform is forced or the not-on-top
        // flag is set.
        EXPECT_EQ(!choice.why.isEmpty(), c.says_why) << c.name;
    }
}
