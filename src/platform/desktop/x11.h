#pragma once
// The few X11 desktop facts the windows need and Qt does not offer: whether a compositing
// manager runs (without one, translucent windows show black), and finding and raising
// another program's top-level window. Every function answers "nothing" where there is no
// X11 display or the build has no xcb.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

namespace lumora::x11 {

// True/false when an X11 display answers; nullopt when there is none.
std::optional<bool> compositor_running();

// What translucent windows ask before they cut themselves to their shape: the probe tests
// installed, else compositor_running() on Qt's xcb platform, else nullopt.
std::optional<bool> compositor_for_windows();
// nullptr restores the real answer.
void set_compositor_probe(std::function<std::optional<bool>()> probe);

// The last mapped top-level client window (window manager's client list order) whose title
// contains any keyword, or none.
std::optional<std::uint32_t> find_window_by_title(const QStringList& keywords);

// Asks the window manager to un-minimise, raise and focus the window. False without a
// display or window.
bool activate_window(std::uint32_t window);

}  // namespace lumora::x11
