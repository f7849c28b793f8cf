#pragma once
// What start-up had to set aside, told to the user once after the ball is up: data files that
// could not be read (kept aside as copies) and stored keys that can no longer be opened.
#include <QString>
#include <string>
#include <vector>

#include "platform/atomic_file.h"

class QWidget;

namespace lumora::ui {

// The notice's text; empty when there is nothing to tell. Paths inside `base_dir` are shown
// relative to it.
QString start_notice_text(const std::vector<files::KeptAside>& kept,
                          const std::vector<std::string>& unopenable, const QString& base_dir);

// Takes the kept-aside notes and the settings' unopenable keys and, when there is anything,
// shows one warning beside `parent`.
void show_start_notice(QWidget* parent);

// On a Wayland surface (no XWayland) the ball cannot stay on top: said once, the first time
// (remembered in the settings as `wayland_notice_shown`). True when it was shown now.
bool show_wayland_notice_once(QWidget* parent);

}  // namespace lumora::ui
