#pragma once
// The agent module's side of the settings dialogs (MCP tests and states, the knowledge index).
#include "api/agent_settings.h"

namespace lumora::ai {

api::AgentSettings& agent_settings();

}  // namespace lumora::ai
