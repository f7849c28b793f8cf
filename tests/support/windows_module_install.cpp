// This test program links the windows' code itself: it is served as the windows module,
// opened on first use as the shared library would be.
#include "ui/windows_module.h"

namespace {
const bool installed = (lumora::ui::install_windows_module(&lumora_windows_module), true);
}  // namespace
