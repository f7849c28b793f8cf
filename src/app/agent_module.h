#pragma once
// The agent module (liblumora_agent.so): the model layer, the agent and its tools, memory, MCP
// and HTTP. The core reaches it only through this interface; it is opened on first use, and
// opening it registers the agent's facilities (settings hooks, skills, tools, paint, MCP).
#include <memory>
#include <string>

#include "api/agent_settings.h"
#include "app/module_loader.h"
#include "layer4ai/agent_interfaces.h"
#include "layer4ai/model_tasks.h"

namespace lumora::app {

class ChatAgentSource;

class AgentModule {
  public:
    virtual ~AgentModule() = default;
    // The process-wide agent as chats use it.
    virtual ChatAgentSource& agent_source() = 0;
    // The shared one-shot model service, built on first use. May throw.
    virtual std::shared_ptr<ai::ModelTasks> model_tasks() = 0;
    // Text in a picture (a local path), through the configured OCR provider. Never throws.
    virtual ai::OcrResult recognize_image(const std::string& path) = 0;
    // The paint program the ball and the agent's paint tools share: brings an open one
    // forward or starts it. False when it cannot be started.
    virtual bool is_paint_open() = 0;
    virtual bool open_paint_app() = 0;
    // What the MCP and knowledge settings dialogs ask of the agent.
    virtual api::AgentSettings& settings() = 0;
};

// The module, opened on first call. Throws ModuleUnavailable when it cannot be opened.
AgentModule& agent_module();
// Uses `entry` instead of opening the shared library (programs and tests that link the
// agent's code directly); it is called on first use, as the library's would be. nullptr goes
// back to opening the library.
using AgentModuleEntry = AgentModule* (*)();
void install_agent_module(AgentModuleEntry entry);

}  // namespace lumora::app

// The module's entry point, exported by liblumora_agent.so: the module with the agent's
// facilities registered (settings hooks, skills, tools, paint, MCP), once.
extern "C" lumora::app::AgentModule* lumora_agent_module();
// The same module without those registrations, for programs that link the agent's code and
// register what they use themselves (the tests).
extern "C" lumora::app::AgentModule* lumora_agent_module_linked();
