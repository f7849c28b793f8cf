#include "app/agent_module.h"

#include <mutex>

namespace lumora::app {
namespace {
std::mutex g_mutex;
AgentModuleEntry g_entry = nullptr;
AgentModule* g_module = nullptr;
}  // namespace

AgentModule& agent_module() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_module) {
        AgentModuleEntry entry = g_entry;
        if (!entry)
            entry = reinterpret_cast<AgentModuleEntry>(
                open_module_entry("liblumora_agent.so", "lumora_agent_module"));
        g_module = entry();
    }
    return *g_module;
}

void install_agent_module(AgentModuleEntry entry) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entry = entry;
    g_module = nullptr;
}

}  // namespace lumora::app
