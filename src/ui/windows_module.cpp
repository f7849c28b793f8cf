#include "ui/windows_module.h"

#include <mutex>

namespace lumora::ui {
namespace {
std::mutex g_mutex;
WindowsModuleEntry g_entry = nullptr;
WindowsModule* g_module = nullptr;
}  // namespace

WindowsModule& windows_module() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_module) {
        WindowsModuleEntry entry = g_entry;
        if (!entry)
            entry = reinterpret_cast<WindowsModuleEntry>(
                app::open_module_entry("liblumora_windows.so", "lumora_windows_module"));
        g_module = entry();
    }
    return *g_module;
}

void install_windows_module(WindowsModuleEntry entry) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entry = entry;
    g_module = nullptr;
}

}  // namespace lumora::ui
