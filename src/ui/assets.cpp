#include "ui/assets.h"

#include <QFileInfo>

#include "config/app_config.h"

namespace lumora::ui {

QString asset_path(const QString& name) {
    const QString in_home = config::get_base_dir() + QStringLiteral("/asset/") + name;
    if (QFileInfo::exists(in_home)) return in_home;
    // With the data kept elsewhere (LUMORA_HOME, an installed program's home folder), the
    // pictures that came with the program still apply: beside a build tree's executable, or
    // in the installed share/lumora.
    const QString beside_exe = config::executable_dir() + QStringLiteral("/asset/") + name;
    if (QFileInfo::exists(beside_exe)) return beside_exe;
    const QString shared = config::shared_data_dir();
    if (!shared.isEmpty() && QFileInfo::exists(shared + QStringLiteral("/asset/") + name))
        return shared + QStringLiteral("/asset/") + name;
    return in_home;
}

}  // namespace lumora::ui
