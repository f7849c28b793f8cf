#pragma once
// The agent module's one object: opening liblumora_agent.so and calling its entry gives an
// agent runtime, which the core owns for the rest of the process. The runtime owns what the
// agent is made of (the agent, the LLM service, memory, knowledge domains, skills, the MCP
// bridge); nothing of it lives in process-wide state.
#include <memory>
#include <string>

#include "api/agent_settings.h"
#include "api/bilibili_subscriptions.h"
#include "api/chat_agent.h"
#include "api/eudic_books.h"
#include "api/export.h"
#include "api/model_tasks.h"

namespace lumora::app {

class LUMORA_API AgentRuntime : public ChatAgentSource {
  public:
    // The shared one-shot model service, built on first use. May throw.
    virtual std::shared_ptr<ai::ModelTasks> model_tasks() = 0;
    // The model settings changed (they are already in the environment): the LLM service,
    // memory and the agent are built again on their next use. Turns under way finish on the
    // agent they started with.
    virtual void reconfigure() = 0;
    // Reads the MCP server list again and applies it to the running agent: servers no longer
    // listed are closed, new ones connected, their tools offered from the next turn on.
    // Blocking (connects); call on a worker. Returns how many servers are connected.
    virtual int reload_mcp() = 0;
    // Reads the knowledge domains' settings again; the next search uses them.
    virtual void reload_knowledge() = 0;
    // What the "MCP 服务器" and "知识库" dialogs ask of the agent: connection tests, the
    // servers' states, the index's status and its rebuild.
    virtual api::AgentSettings& settings() = 0;
    // The paint program the ball and the agent's paint tools share: brings an open one
    // forward or starts it. False when it cannot be started.
    virtual bool is_paint_open() = 0;
    virtual bool open_paint_app() = 0;
    // A new Eudic account on the settings, for a word-book panel. May throw.
    virtual std::shared_ptr<eudic::EudicBooks> eudic_account() = 0;
    // The Bilibili subscription account of the process and its session files.
    virtual std::shared_ptr<bilibili::SubscriptionService> bilibili_accounts() = 0;
};

}  // namespace lumora::app

// The module's entry point, exported by liblumora_agent.so: a new runtime, owned by the caller.
extern "C" LUMORA_API lumora::app::AgentRuntime* lumora_agent_runtime();
