#pragma once
// The desktop session's D-Bus services (liblumora_session.so, opened on first use so that no
// D-Bus library or connection comes before the first paint): desktop notifications where there
// is no tray, and the desktop portal's global shortcuts on Wayland.
#include <QString>
#include <functional>

#include "app/module_loader.h"

namespace lumora::app {

class SessionBus {
  public:
    virtual ~SessionBus() = default;

    // org.freedesktop.Notifications: `done(true)` once the service has taken the notification,
    // `done(false)` when there is none or it refused. Never blocks on the service.
    virtual void notify(const QString& title, const QString& body, int timeout_ms,
                        std::function<void(bool shown)> done) = 0;

    // The desktop portal's GlobalShortcuts (GNOME 44+, KDE 5.27+). `available` answers whether
    // the desktop offers it.
    virtual void shortcuts_available(std::function<void(bool)> available) = 0;
    // Binds one shortcut `id` with the preferred trigger (Qt's portable text, e.g. "Ctrl+Alt+Space");
    // the desktop may ask the user and choose another. `done(ok, text)`: the trigger the desktop
    // shows, or why it failed (Chinese).
    virtual void bind_shortcut(const QString& id, const QString& description, const QString& preferred,
                               std::function<void(bool ok, const QString& text)> done) = 0;
    // Called with the shortcut's id each time the desktop reports it pressed.
    virtual void on_shortcut(std::function<void(const QString& id)> activated) = 0;
};

// The module, opened on first call. Throws ModuleUnavailable when it cannot be opened.
SessionBus& session_bus();
using SessionBusEntry = SessionBus* (*)();
// Tests that link the module's code serve it with `entry`; nullptr opens the library again.
void install_session_bus(SessionBusEntry entry);

}  // namespace lumora::app

extern "C" lumora::app::SessionBus* lumora_session_bus();
