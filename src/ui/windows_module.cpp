/*
 * Holds one slot, built on first use, that reaches the windows module through the shared library
 * or an installed entry.
 */
#include "ui/windows_module.h"

namespace lumora::ui {
namespace {
app::ModuleSlot<WindowsModule>& slot() {
    static app::ModuleSlot<WindowsModule> s("liblumora_windows.so", "lumora_windows_module");
    return s;
}
}  // namespace

WindowsModule& windows_module() {
    return slot().get();
}

void install_windows_module(WindowsModuleEntry entry) {
    slot().install(entry);
}

}  // namespace lumora::ui
