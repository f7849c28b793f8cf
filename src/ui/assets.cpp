#include "ui/assets.h"

#include "config/app_config.h"

namespace lumora::ui {

QString asset_path(const QString& name) {
    return config::get_base_dir() + QStringLiteral("/asset/") + name;
}

}  // namespace lumora::ui
