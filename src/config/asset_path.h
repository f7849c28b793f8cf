#pragma once
// Finding the files that ship with the program in its folder "asset".
#include <QFileInfo>
#include <QString>

#include "config/app_config.h"

namespace lumora::config {

// Path of `name` (a picture, a data file) under "asset": the application directory's copy when
// there is one, else the one beside a build tree's executable, else the installed
// share/lumora's. The file may be missing everywhere.
inline QString asset_path(const QString& name) {
    const QString in_home = get_base_dir() + QStringLiteral("/asset/") + name;
    if (QFileInfo::exists(in_home)) return in_home;
    // With the data kept elsewhere (LUMORA_HOME, an installed program's home folder), the
    // files that came with the program still apply: beside a build tree's executable, or in
    // the installed share/lumora.
    const QString beside_exe = executable_dir() + QStringLiteral("/asset/") + name;
    if (QFileInfo::exists(beside_exe)) return beside_exe;
    const QString shared = shared_data_dir();
    if (!shared.isEmpty() && QFileInfo::exists(shared + QStringLiteral("/asset/") + name))
        return shared + QStringLiteral("/asset/") + name;
    return in_home;
}

}  // namespace lumora::config
