#pragma once
// The program's start-up, in one place: the instance lock, Qt's Chinese texts, the settings'
// hand-over to the environment, the agent's registrations, the core, the main view (the ball)
// and the event loop. The views are widgets, which this layer does not know: the view layer
// supplies them through StartViews.
#include <QCoreApplication>
#include <QString>
#include <functional>
#include <memory>

#include "app/app_core.h"

namespace lumora::app {

// Loads Qt's Chinese texts for its standard buttons and dialogs (needs an application
// object). False when the translation file is not installed.
bool install_qt_translations();

class StartViews {
  public:
    virtual ~StartViews() = default;
    // The Qt application the views need; asked once, when the process has none yet.
    virtual std::unique_ptr<QCoreApplication> make_application() = 0;
    // Another copy holds the instance lock (`error` says which): tell the user.
    virtual void tell_already_running(const QString& error) = 0;
    // Builds the main view on `core` and shows it; calls `first_paint` once, after its first
    // paint has reached the screen.
    virtual void show_main_view(AppCore& core, std::function<void()> first_paint) = 0;
    // Another copy was started: bring the main view forward and say the program runs.
    virtual void show_running() = 0;
    // The store has been read after the first paint: tell what start-up kept aside.
    virtual void store_opened() = 0;
    // The event loop has ended: the main view goes, before the core.
    virtual void close_main_view() = 0;
};

struct StartOptions {
    AppCore::Options core;
    // Leave the event loop right after the main view's first paint (start-up measurements).
    bool quit_after_first_paint = false;
    // Called once, right after the main view's first paint.
    std::function<void()> on_first_paint;
};

// Runs the start-up sequence and the event loop; returns the loop's exit code. When another
// copy runs it is asked to show itself (0), or the user is told (1) when it does not answer.
int start(StartViews& views, const StartOptions& options);

}  // namespace lumora::app
