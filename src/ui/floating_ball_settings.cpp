#include "config/app_config.h"
#include "funcUI/config_dialog.h"
#include "funcUI/dialog_seam.h"
#include "funcUI/profile_dialog.h"
#include "ui/floating_ball.h"

namespace lumora::ui {

bool FloatingBall::_open_config_dialog(bool first_run) {
    ConfigDialog dialog(this, first_run);
    dialog.move(_get_safe_dialog_position(&dialog));
    connect(&dialog, &ConfigDialog::config_saved, this, &FloatingBall::_on_config_saved);
    const bool accepted = dialogs::run(&dialog) == QDialog::Accepted;
    // The first-run dialog does not announce its save, yet a service fetched before it was
    // built without a model and would stay unusable until the program restarts.
    if (accepted && first_run) _on_config_saved();
    _force_topmost();
    return accepted;
}

void FloatingBall::_open_profile_dialog(bool first_run) {
    ProfileDialog dialog(this, first_run);
    dialog.move(_get_safe_dialog_position(&dialog));
    connect(&dialog, &ProfileDialog::profile_saved, this, &FloatingBall::_on_profile_saved);
    dialogs::run(&dialog);
    _force_topmost();
}

bool FloatingBall::_profile_configured() {
    const json cfg = config::load_config();
    const auto it = cfg.find("profile_configured");
    return it != cfg.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace lumora::ui
