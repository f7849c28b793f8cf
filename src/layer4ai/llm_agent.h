#pragma once
// The conversational agent behind the chat window: a small state graph
// (retrieve_memory -> agent <-> tools) over the chat-model client, with a fresh system prompt
// for every model call, the short-term buffer in front of every turn, long-term memory after
// it, and streaming through an observer. The agent runtime holds the chat's agent; it is
// owned by shared pointers, so a turn that is running keeps its agent alive across
// reset_agent, and what the agent started (MCP sessions, the control layer's processes) is
// closed when its last user lets go.
#include <QDateTime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/conversation.h"
#include "layer4ai/agent_interfaces.h"
#include "layer4ai/llm_service.h"
#include "layer4ai/tool_registry.h"
#include "platform/chat/chat_model.h"

namespace lumora::ai {

inline constexpr int AGENT_RECURSION_LIMIT = 50;
// The most tools one request may carry (OpenAI-compatible endpoints refuse more).
inline constexpr std::size_t MAX_BOUND_TOOLS = 128;
inline constexpr int ENVIRONMENT_CACHE_SECONDS = 300;

// How a streamed turn ended (the chat window decides about fallbacks with it).
struct TurnOutcome {
    std::string reply;     // the reply recorded in the buffer (empty: none)
    bool emitted = false;  // at least one chunk reached the observer
    bool tools_ran = false;
    bool cancelled = false;  // the observer said stop
    bool failed = false;     // ended with one of the error texts
    // When failed by an error: what the user is told (it is not streamed as a chunk; the
    // question is taken back from the history, so the next turn does not repeat it).
    std::string error;
};

class LumoGraphAgent {
  public:
    struct Options {
        std::string user_id = "default_user";
        bool enable_memory = true;
        // Tests and benchmarks: the client to use instead of one built from the environment.
        std::shared_ptr<chat::ChatModel> model;
        // Tests and benchmarks: the tool table to use instead of the control layer's.
        std::shared_ptr<ToolRegistry> registry;
        // Builds the tool catalogue when no registry is given (the program's: make_control_layer);
        // none leaves the agent with an empty tool table.
        ControlLayerFactory control_layer;
        // The IP location lookup (default: LLMService::tencent_location).
        std::function<LocationResult()> locate;
        // Whether to build the control layer, skills loader and MCP bridge.
        bool use_plugins = true;
        // The history of the turns given no conversation (default: the short-term buffer file).
        std::shared_ptr<api::Conversation> conversation;
        // What the control layer's knowledge tools search and write (the runtime's domains).
        std::shared_ptr<KnowledgeDomains> knowledge;
    };

    // Construction errors of the model client reach the caller.
    explicit LumoGraphAgent(Options options);
    LumoGraphAgent() : LumoGraphAgent(Options{}) {}
    ~LumoGraphAgent();
    LumoGraphAgent(const LumoGraphAgent&) = delete;
    LumoGraphAgent& operator=(const LumoGraphAgent&) = delete;

    // The turns read their history from `conversation` and record the exchange there; its
    // long-term memory is the caller's to ask for afterwards (remember), so the reply ends
    // before that work starts.
    // The one streamed turn: chunks token by token (answers and tool lines) through
    // observer.on_chunk; the chat window's, the tests' and the benchmarks'.
    TurnOutcome stream_chat_astream(const std::string& message, api::Conversation& conversation,
                                    AgentObserver& observer);
    // Long-term memory of one exchange, when memory is on and both sides say something.
    void remember(const std::string& message, const std::string& reply);

    // The same turns on the agent's own conversation (the short-term buffer file), memory
    // written before they return: the final reply whole (blocks until the graph finishes),
    // token by token.
    std::string chat(const std::string& message);
    TurnOutcome stream_chat_astream(const std::string& message, AgentObserver& observer);

    std::optional<std::string> proactive_check();
    std::optional<std::string> get_proactive_message();
    std::vector<std::string> get_conversation_starters() const;

    // Inspection.
    const std::string& user_id() const { return user_id_; }
    bool memory_enabled() const;
    // Why memory is off, in words for the user, when only the user can change it; else empty.
    const std::string& memory_notice() const;
    std::size_t tool_count() const;
    const std::string& tool_list_text() const { return tool_list_; }
    std::shared_ptr<ToolRegistry> registry() const { return registry_; }
    // How many MCP servers this agent connected.
    std::size_t mcp_server_count() const;
    // How each configured server fared when this agent connected it.
    std::map<std::string, api::McpServerState> mcp_states() const;

    // The system prompt for a model call with this memory context (tests, benchmarks).
    std::string build_system_prompt(const std::string& memory_context);
    // Tool calls written into a reply's text, JSON form first, then call form; only the
    // agent's own tools count. Empty when none.
    std::vector<chat::ToolCall> parse_tool_calls_from_text(const std::string& text) const;

  private:
    api::Conversation& own_conversation();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string user_id_;
    std::shared_ptr<ToolRegistry> registry_;
    std::string tool_list_;
};

// The prompt sections, each rebuilt for every model call (exposed for tests).
std::string ball_persona_section();
std::string user_profile_section();
std::string today_goal_section();
// "YYYY-MM-DD HH:MM 周X"
std::string environment_time_line(const QDateTime& now);

}  // namespace lumora::ai
