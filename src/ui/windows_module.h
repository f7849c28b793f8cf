#pragma once
// The ball's way to the windows module (api/windows_module.h), opened on first use.
#include "api/windows_module.h"
#include "app/module_loader.h"

namespace lumora::ui {

// The module, opened on first call. Throws app::ModuleUnavailable when it cannot be opened.
WindowsModule& windows_module();
// Uses `entry` instead of opening the shared library (tests that link the windows directly);
// called on first use. nullptr goes back to opening the library.
using WindowsModuleEntry = WindowsModule* (*)();
void install_windows_module(WindowsModuleEntry entry);

}  // namespace lumora::ui
