#pragma once
// Alert beep and the helpers that find and raise another program's window. They act where
// the Win32 window functions exist or Qt runs on X11; elsewhere they report "nothing found".
#include <QStringList>
#include <optional>

#include "platform/win32/win32.h"

namespace lumora::ui {

using WindowHandle = win32::WindowHandle;

void _play_alert_sound();

// The last visible top-level window whose title contains any keyword, or none.
std::optional<WindowHandle> _find_window_by_title(const QStringList& keywords);

// Restores and activates the window; false without a handle or when that fails.
bool _bring_window_to_front(const std::optional<WindowHandle>& handle);

}  // namespace lumora::ui
