#include "ui/assets.h"

#include <QFile>
#include <QFileInfo>

#include "config/app_config.h"

namespace lumora::ui {

QString asset_path(const QString& name) {
    const QString in_home = config::get_base_dir() + QStringLiteral("/asset/") + name;
    if (QFileInfo::exists(in_home)) return in_home;
    // With the data kept elsewhere (LUMORA_HOME), the pictures installed beside the
    // executable still apply.
    const QFileInfo exe(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    const QString beside_exe = exe.absolutePath() + QStringLiteral("/asset/") + name;
    return QFileInfo::exists(beside_exe) ? beside_exe : in_home;
}

}  // namespace lumora::ui
