#pragma once
// The agent module's runtime (api/agent_runtime.h): the chat's agent, the one-shot LLM
// service, the knowledge domains and the OCR path, owned by the one object the core holds. A
// settings change goes through reconfigure(); the MCP and knowledge settings dialogs reach
// the runtime's own servers and domains through settings() and apply their changes through
// reload_mcp() / reload_knowledge().
#include <memory>
#include <mutex>

#include "api/agent_runtime.h"
#include "layer4ai/knowledge_domain.h"
#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_service.h"

namespace lumora::ai {

class ConversationStore;

class AgentRuntimeImpl : public app::AgentRuntime {
  public:
    struct Options {
        // How the chat's agent is built (tests hand in a scripted model or tool table).
        LumoGraphAgent::Options agent;
        // The knowledge domains' retry pauses (tests shorten them).
        KnowledgeDomainManager::Options knowledge;
    };
    explicit AgentRuntimeImpl(Options options);
    AgentRuntimeImpl() : AgentRuntimeImpl(Options{}) {}
    ~AgentRuntimeImpl() override;

    bool available() override { return true; }
    std::shared_ptr<app::ChatAgent> get_agent() override;
    void reset_agent() override;
    std::shared_ptr<api::Conversation> open_conversation() override;
    OcrResult recognize_image(const std::string& path) override;

    std::shared_ptr<ModelTasks> model_tasks() override;
    void reconfigure() override;
    int reload_mcp() override;
    void reload_knowledge() override;
    api::AgentSettings& settings() override;
    bool is_paint_open() override;
    bool open_paint_app() override;

    // The agent itself, built on first use (tests, benchmarks).
    std::shared_ptr<LumoGraphAgent> graph_agent();
    // The one knowledge-domain manager the agent's searches and the settings dialog share.
    std::shared_ptr<KnowledgeDomainManager> knowledge() const { return _knowledge; }

  private:
    std::map<std::string, api::McpServerState> mcp_states();

    Options _options;
    std::shared_ptr<KnowledgeDomainManager> _knowledge;
    std::unique_ptr<api::AgentSettings> _settings;
    std::mutex _mutex;
    std::shared_ptr<LumoGraphAgent> _agent;
    // The servers of the agent reset last, shown until the next agent has connected its own.
    std::map<std::string, api::McpServerState> _last_mcp_states;
    std::shared_ptr<LLMService> _service;
    std::shared_ptr<ConversationStore> _conversations;  // opened with the first conversation
};

}  // namespace lumora::ai

// A runtime without the program's registrations, for programs that link the agent's code and
// register what they use themselves (the tests).
extern "C" lumora::app::AgentRuntime* lumora_agent_runtime_linked();
