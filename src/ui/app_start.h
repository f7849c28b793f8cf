#pragma once
// The program's start-up: settings to the environment, the store's purge, the Qt
// application, the ball, the event loop.
#include <functional>
#include <memory>

namespace lumora::ui {

class BaseFloatingBall;

// Builds the ball shown at start. The feature layer installs its own before start-up.
using BallFactory = std::function<std::unique_ptr<BaseFloatingBall>()>;
void set_ball_factory(BallFactory factory);

struct StartOptions {
    // Leave the event loop right after the ball's first paint (start-up measurements).
    bool quit_after_first_paint = false;
    // Called once, right after the ball's first paint has finished.
    std::function<void(BaseFloatingBall&)> on_first_paint;
};

// Runs the start-up sequence and the event loop; returns the loop's exit code. The program
// takes no arguments: argc/argv are not handed to Qt.
int start_application(int argc, char** argv);

// Loads Qt's Chinese texts for its standard buttons and dialogs (needs an application
// object). False when the translation file is not installed.
bool install_qt_translations();
int start_application(const StartOptions& options);

}  // namespace lumora::ui
