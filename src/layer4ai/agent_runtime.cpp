// The agent module's entry: the runtime the core owns, and the registrations that wire the
// agent's facilities together, made once when the module is first used.
#include "layer4ai/agent_runtime.h"

#include <QLoggingCategory>

#include "layer4ai/agent_interfaces.h"
#include "layer4ai/agent_settings.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/conversation_store.h"
#include "layer4ai/imgen_subagent.h"
#include "layer4ai/knowledge_domain.h"
#include "layer4ai/llm_control.h"
#include "layer4ai/mcp_bridge.h"
#include "layer4ai/memory_provider.h"
#include "layer4ai/ocr_subagent.h"
#include "layer4ai/skill_loader.h"
#include "layer4ai/stored_conversation.h"
#include "layer4memo/memory_manager.h"
#include "utilities/paint_util.h"

namespace lumora::ai {
namespace {

// The agent as a chat sees it: a failed turn is the user's to read, word for word.
class SharedAgent : public app::ChatAgent {
  public:
    explicit SharedAgent(std::shared_ptr<LumoGraphAgent> agent) : _agent(std::move(agent)) {}
    std::string stream_chat_astream(const std::string& message, api::Conversation& conversation,
                                    AgentObserver& observer) override {
        return check(_agent->stream_chat_astream(message, conversation, observer));
    }
    void remember(const std::string& message, const std::string& reply) override {
        _agent->remember(message, reply);
    }
    std::vector<std::string> get_conversation_starters() override {
        return _agent->get_conversation_starters();
    }
    std::optional<std::string> get_proactive_message() override { return _agent->get_proactive_message(); }
    std::string notice() override { return _agent->memory_notice(); }

  private:
    static std::string check(const TurnOutcome& outcome) {
        if (outcome.failed && !outcome.error.empty()) throw app::TurnFailed(outcome.error);
        return outcome.reply;
    }
    std::shared_ptr<LumoGraphAgent> _agent;
};

// Wires the agent's facilities together, as the program runs them.
void register_facilities() {
    // Long-term memory, the browser, OCR and image generation.
    register_memory_provider();
    register_web_navigator();
    register_ocr_subagent();
    register_image_generator();
    // The agent's prompt lists the skill files; the shipped ones arrive on the first run.
    register_skills_provider();
    // The paint tools draw in the paint program the ball opens.
    register_paint_api();
    // Servers listed in layer4ai/mcp_server_config.json join the agent's tools.
    register_mcp_provider();
}

}  // namespace

AgentRuntimeImpl::AgentRuntimeImpl(Options options)
    : _options(std::move(options)),
      _knowledge(std::make_shared<KnowledgeDomainManager>(_options.knowledge)),
      _settings(make_agent_settings(_knowledge, [this] { return mcp_states(); })) {
    if (!_options.agent.knowledge) _options.agent.knowledge = knowledge_tools_over(_knowledge);
}

AgentRuntimeImpl::~AgentRuntimeImpl() = default;

std::shared_ptr<LumoGraphAgent> AgentRuntimeImpl::graph_agent() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_agent) _agent = std::make_shared<LumoGraphAgent>(_options.agent);
    return _agent;
}

std::shared_ptr<app::ChatAgent> AgentRuntimeImpl::get_agent() {
    return std::make_shared<SharedAgent>(graph_agent());
}

void AgentRuntimeImpl::reset_agent() {
    std::shared_ptr<LumoGraphAgent> old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        old.swap(_agent);
        if (old) _last_mcp_states = old->mcp_states();
    }
    // `old` lets go here; a turn still running holds its own reference and closes it last.
}

std::shared_ptr<api::Conversation> AgentRuntimeImpl::open_conversation() {
    std::shared_ptr<ConversationStore> store;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_conversations) {
            // Opened with the chat, never before the ball's first paint. The short-term buffer
            // an earlier version kept becomes the first conversation.
            _conversations = std::make_shared<ConversationStore>();
            _conversations->import_buffer_file(ConversationBuffer::default_path());
            _conversations->index_in_background();
        }
        store = _conversations;
    }
    // The chat goes on with the conversation the user had last.
    return std::make_shared<StoredConversation>(store, store->latest().value_or(0), [] {
        const LLMConfig config = LLMConfig::from_env();
        return std::make_pair(config.provider_name.empty() ? config.provider : config.provider_name,
                              config.model);
    });
}

OcrResult AgentRuntimeImpl::recognize_image(const std::string& path) {
    return make_ocr_provider()->recognize(path);
}

std::shared_ptr<ModelTasks> AgentRuntimeImpl::model_tasks() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_service) _service = std::make_shared<LLMService>();
    return _service;
}

void AgentRuntimeImpl::reconfigure() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _service.reset();
    }
    // The memory manager's engine holds the old key and models. The knowledge domains stay: a
    // rebuild the settings dialog started goes on, and the next search checks the index
    // against the models configured now.
    memo::reset_memory_manager();
    _knowledge->mark_dirty();
    reset_agent();
}

int AgentRuntimeImpl::reload_mcp() {
    // The agent offers its tools to the model as one fixed list: a new agent with the new
    // servers replaces it; the chat's history lives in the session, so nothing is lost.
    reset_agent();
    return static_cast<int>(graph_agent()->mcp_server_count());
}

void AgentRuntimeImpl::reload_knowledge() {
    _knowledge->mark_dirty();
}

std::map<std::string, api::McpServerState> AgentRuntimeImpl::mcp_states() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _agent ? _agent->mcp_states() : _last_mcp_states;
}

api::AgentSettings& AgentRuntimeImpl::settings() {
    return *_settings;
}

bool AgentRuntimeImpl::is_paint_open() {
    return paint::drawing_api().is_paint_open();
}

bool AgentRuntimeImpl::open_paint_app() {
    return paint::drawing_api().open_paint_app();
}

}  // namespace lumora::ai

extern "C" lumora::app::AgentRuntime* lumora_agent_runtime_linked() {
    return new lumora::ai::AgentRuntimeImpl();
}

extern "C" lumora::app::AgentRuntime* lumora_agent_runtime() {
    // The facilities are wired once per process, when the first runtime is made.
    static const bool registered = (lumora::ai::register_facilities(), true);
    (void)registered;
    lumora::ai::AgentRuntimeImpl::Options options;
    // The tool catalogue: desktop utilities, documents, memory and the plug-in facilities.
    options.agent.control_layer = lumora::ai::make_control_layer;
    return new lumora::ai::AgentRuntimeImpl(std::move(options));
}
