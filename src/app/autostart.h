#pragma once
// Start at login through the desktop's XDG autostart folder: a desktop entry
// $XDG_CONFIG_HOME/autostart/lumora.desktop that starts the running executable (the installed
// one, or a build tree's when run from there).
#include <QString>

namespace lumora::app {

// $XDG_CONFIG_HOME/autostart/lumora.desktop (~/.config when unset or relative).
QString autostart_path();
// Whether the entry is there and not switched off (Hidden=true or a false
// X-GNOME-Autostart-enabled, as a desktop's own settings may write).
bool autostart_enabled();
// Writes (atomically) or removes the entry; false with a Chinese reason on failure.
bool set_autostart(bool enabled, QString* error = nullptr);
// The entry's text for `executable`; with `lumora_home` non-empty the program started at login
// keeps its data there too. Empty when a path cannot be written in an Exec line (a newline).
QString autostart_entry(const QString& executable, const QString& lumora_home);

}  // namespace lumora::app
