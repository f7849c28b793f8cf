#pragma once
// The view layer's side of start-up (app::start does the sequence): the QApplication, the
// ball as the main view, the "already running" message and the start notice.
#include <functional>
#include <memory>

#include "app/app_start.h"

namespace lumora::ui {

class BaseFloatingBall;

using app::install_qt_translations;

// Builds the ball shown at start on the program's core. Tests install their own.
using BallFactory = std::function<std::unique_ptr<BaseFloatingBall>(app::AppCore& core)>;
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
int start_application(const StartOptions& options);

}  // namespace lumora::ui
