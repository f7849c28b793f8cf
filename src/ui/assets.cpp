/*
 * Hands every picture name to config::asset_path and returns its path unchanged.
 */
#include "ui/assets.h"

#include "config/asset_path.h"

namespace lumora::ui {

QString asset_path(const QString& name) {
    return config::asset_path(name);
}

}  // namespace lumora::ui
