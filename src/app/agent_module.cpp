#include "app/agent_module.h"

namespace lumora::app {
namespace {
ModuleSlot<AgentRuntime>& slot() {
    // The one module handle of the process: dlopen's handle is process-wide by nature.
    static ModuleSlot<AgentRuntime> s("liblumora_agent.so", "lumora_agent_runtime");
    return s;
}
}  // namespace

std::unique_ptr<AgentRuntime> open_agent_runtime() {
    return std::unique_ptr<AgentRuntime>(slot().entry()());
}

void install_agent_module(AgentRuntimeEntry entry) {
    slot().install(entry);
}

}  // namespace lumora::app
