#pragma once
// The core's way to the agent module (liblumora_agent.so): the library is opened on first use
// and its entry makes the agent runtime (api/agent_runtime.h) the core owns.
#include <memory>

#include "api/agent_runtime.h"
#include "app/module_loader.h"

namespace lumora::app {

// A new runtime from the module, opened on the first call. Throws ModuleUnavailable when it
// cannot be opened.
std::unique_ptr<AgentRuntime> open_agent_runtime();
// Uses `entry` instead of opening the shared library (programs and tests that link the
// agent's code directly). nullptr goes back to opening the library.
using AgentRuntimeEntry = AgentRuntime* (*)();
void install_agent_module(AgentRuntimeEntry entry);

}  // namespace lumora::app
