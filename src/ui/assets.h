#pragma once
#include <QString>

namespace lumora::ui {

// Path of a picture in the folder "asset" under the application directory. The file may be
// missing: every drawing that uses one has its own fallback.
QString asset_path(const QString& name);

}  // namespace lumora::ui
