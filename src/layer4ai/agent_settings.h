#pragma once
// The agent module's side of the settings dialogs (MCP tests and states, the knowledge index),
// one per agent runtime.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/agent_settings.h"

namespace lumora::ai {

class KnowledgeDomainManager;

// Over the runtime's knowledge-domain manager; `mcp_states` reports the runtime's MCP servers.
std::unique_ptr<api::AgentSettings> make_agent_settings(
    std::shared_ptr<KnowledgeDomainManager> knowledge,
    std::function<std::map<std::string, api::McpServerState>()> mcp_states);

}  // namespace lumora::ai
