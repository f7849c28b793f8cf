#pragma once
#include <QLoggingCategory>

// The shell's one logging category, named after the module (ball_base).
Q_DECLARE_LOGGING_CATEGORY(lcBallBase)
