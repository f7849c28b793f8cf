// The agent module's entry: what the core asks of the agent, and the registrations that wire
// the agent's facilities together, made once when the module is opened.
#include <memory>
#include <mutex>

#include "app/agent_module.h"
#include "app/chat_session.h"
#include "layer4ai/agent_interfaces.h"
#include "layer4ai/agent_settings.h"
#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_control.h"
#include "layer4ai/llm_service.h"
#include "layer4ai/mcp_bridge.h"
#include "layer4ai/skill_loader.h"
#include "utilities/paint_util.h"

namespace lumora::ai {
namespace {

// The shared agent as a chat sees it: a failed turn is the user's to read, word for word.
class SharedAgent : public app::ChatAgent {
  public:
    explicit SharedAgent(std::shared_ptr<LumoGraphAgent> agent) : _agent(std::move(agent)) {}
    void stream_chat_astream(const std::string& message, AgentObserver& observer) override {
        check(_agent->stream_chat_astream(message, observer));
    }
    void stream_chat(const std::string& message, AgentObserver& observer) override {
        check(_agent->stream_chat(message, observer));
    }
    std::vector<std::string> get_conversation_starters() override {
        return _agent->get_conversation_starters();
    }
    std::optional<std::string> get_proactive_message() override { return _agent->get_proactive_message(); }
    std::string notice() override { return _agent->memory_notice(); }

  private:
    static void check(const TurnOutcome& outcome) {
        if (outcome.failed && !outcome.error.empty()) throw app::TurnFailed(outcome.error);
    }
    std::shared_ptr<LumoGraphAgent> _agent;
};

class ProcessAgentSource : public app::ChatAgentSource {
  public:
    bool available() override { return is_available(); }
    std::shared_ptr<app::ChatAgent> get_agent() override {
        return std::make_shared<SharedAgent>(ai::get_agent());
    }
    void reset_agent() override { ai::reset_agent(); }
};

// Wires the agent's facilities together, as the program runs them.
void register_facilities() {
    // A model change drops the shared LLM service, so its next use builds a new model.
    register_with_config();
    // The agent's prompt lists the skill files; the shipped ones arrive on the first run.
    register_skills_provider();
    // The tool catalogue: desktop utilities, documents, memory and the plug-in facilities.
    register_control_layer();
    // The paint tools draw in the paint program the ball opens.
    register_paint_api();
    // Servers listed in layer4ai/mcp_server_config.json join the agent's tools.
    register_mcp_provider();
}

class Module : public app::AgentModule {
  public:
    app::ChatAgentSource& agent_source() override { return _source; }
    std::shared_ptr<ModelTasks> model_tasks() override { return get_llm_service(); }
    OcrResult recognize_image(const std::string& path) override {
        return make_ocr_provider()->recognize(path);
    }
    bool is_paint_open() override { return paint::drawing_api().is_paint_open(); }
    bool open_paint_app() override { return paint::drawing_api().open_paint_app(); }
    api::AgentSettings& settings() override { return agent_settings(); }

  private:
    ProcessAgentSource _source;
};

}  // namespace
}  // namespace lumora::ai

extern "C" lumora::app::AgentModule* lumora_agent_module_linked() {
    static lumora::ai::Module module;
    return &module;
}

extern "C" __attribute__((visibility("default"))) lumora::app::AgentModule* lumora_agent_module() {
    static const bool registered = (lumora::ai::register_facilities(), true);
    (void)registered;
    return lumora_agent_module_linked();
}
