#include "app/agent_module.h"

namespace lumora::app {
namespace {
ModuleSlot<AgentModule>& slot() {
    static ModuleSlot<AgentModule> s("liblumora_agent.so", "lumora_agent_module");
    return s;
}
}  // namespace

AgentModule& agent_module() {
    return slot().get();
}

void install_agent_module(AgentModuleEntry entry) {
    slot().install(entry);
}

}  // namespace lumora::app
