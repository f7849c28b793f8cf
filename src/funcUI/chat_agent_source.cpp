// The process-wide agent behind the chat window.
#include <stdexcept>

#include "funcUI/agent_chat.h"
#ifdef LUMORA_HAVE_AGENT
#include "layer4ai/llm_agent.h"
#endif

namespace lumora::ui {

namespace {

#ifdef LUMORA_HAVE_AGENT
// Forwards each call unchanged to the shared agent it holds, so the window talks to the
// process-wide agent through the ChatAgent interface.
class SharedAgent : public ChatAgent {
  public:
    explicit SharedAgent(std::shared_ptr<ai::LumoGraphAgent> agent) : _agent(std::move(agent)) {}
    void stream_chat_astream(const std::string& message, ai::AgentObserver& observer) override {
        _agent->stream_chat_astream(message, observer);
    }
    void stream_chat(const std::string& message, ai::AgentObserver& observer) override {
        _agent->stream_chat(message, observer);
    }
    std::vector<std::string> get_conversation_starters() override {
        return _agent->get_conversation_starters();
    }
    std::optional<std::string> get_proactive_message() override { return _agent->get_proactive_message(); }

  private:
    std::shared_ptr<ai::LumoGraphAgent> _agent;
};

class ProcessAgentSource : public ChatAgentSource {
  public:
    bool available() override { return ai::is_available(); }
    // Each call wraps the agent from ai::get_agent in a new SharedAgent; every wrapper holds a
    // share of that same agent.
    std::shared_ptr<ChatAgent> get_agent() override { return std::make_shared<SharedAgent>(ai::get_agent()); }
    void reset_agent() override { ai::reset_agent(); }
};
#else
// A build without the agent layer: the window opens, greets and says the service is missing.
class ProcessAgentSource : public ChatAgentSource {
  public:
    bool available() override { return false; }
    // Throws on every call, so callers must check available() first.
    std::shared_ptr<ChatAgent> get_agent() override { throw std::runtime_error("智能体组件未随程序构建"); }
    void reset_agent() override {}
};
#endif

// Null until set_chat_agent_source installs a source; the pointer is not owned here, so the
// installed source must outlive its use.
ChatAgentSource* g_source = nullptr;

}  // namespace

void set_chat_agent_source(ChatAgentSource* source) {
    g_source = source;
}

// Returns the installed source when one is set, else the built-in process source; passing null to
// set_chat_agent_source brings the built-in one back.
ChatAgentSource& chat_agent_source() {
    static ProcessAgentSource process;
    return g_source ? *g_source : process;
}

}  // namespace lumora::ui
