/*
 * Holds what the agent's files share: the graph state and its merge rule, the per-turn mode and
 * observer, and Impl's clients, providers, tool names, graph and caches. Memory is lazy. memory_on
 * is set at construction, ensure_memory tries to create the provider once, and any failure turns
 * memory off for the agent's lifetime. memory_if_ready only returns a provider that already
 * exists. The environment line is cached for ENVIRONMENT_CACHE_SECONDS. Memory, conversation and
 * environment each have their own mutex.
 */
#pragma once
// The agent's parts that its files share: the graph's state, what a turn hands the graph's
// nodes, the agent's private members, and the system prompt's assembly.
#include <QDateTime>
#include <QLoggingCategory>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_layer.h"
#include "platform/clock.h"
#include "platform/graph/state_graph.h"
#include "platform/text_util.h"

Q_DECLARE_LOGGING_CATEGORY(lcAgent)

namespace lumora::ai {

namespace agent_graph {

struct AgentState {
    std::vector<chat::Message> messages;
    // Optional fields mean "no change" when unset in an update; see merge_state.
    std::optional<std::string> memory_context;
    std::optional<std::string> user_id;
};

void merge_state(AgentState& into, AgentState&& update);

// Invoke asks for one whole reply; Tokens streams chunks through the observer.
enum class Mode { Invoke, Tokens };

// What one turn hands its nodes.
struct Turn {
    Mode mode = Mode::Invoke;
    AgentObserver* observer = nullptr;
};

// A turn without an observer is never cancelled.
inline bool go_on(const Turn& t) {
    return !t.observer || t.observer->keep_going();
}

// The system prompt from its sections, in their fixed order.
std::string build_prompt(const std::string& persona, const std::string& profile, const std::string& tool_list,
                         const std::string& environment, const std::string& memory_context,
                         const std::string& goal, const std::string& skills);

// "text" cut to n code points plus "..." when longer.
std::string cut(const std::string& s, std::size_t n);

}  // namespace agent_graph

struct LumoGraphAgent::Impl {
    // The graph merges every node's update into the state with merge_state.
    explicit Impl(Options o) : opts(std::move(o)), graph(agent_graph::merge_state) {}

    Options opts;
    LLMConfig config;
    std::shared_ptr<chat::ChatModel> client;
    std::shared_ptr<chat::ChatModel> bound;
    std::shared_ptr<ControlLayerProvider> control;
    std::shared_ptr<SkillsProvider> skills;
    std::shared_ptr<McpProvider> mcp;
    std::unordered_set<std::string> tool_names;
    // This holds the model-facing definitions handed to bind_tools, in binding order.
    json bound_tools = json::array();
    graph::StateGraph<agent_graph::AgentState, agent_graph::Turn> graph;

    // memory_on is atomic so the unlocked checks can read it; ensure_memory may clear it after a
    // failure.
    std::atomic<bool> memory_on{false};
    std::string memory_notice;  // why memory is off, for the user (set at build)
    std::mutex memory_mutex;
    std::shared_ptr<MemoryProvider> memory;
    // Only the first ensure_memory call tries to create the provider. After a failure, memory_on
    // is false, so later calls return null at once and never retry.
    bool memory_attempted = false;

    // The history of the turns that are not given a conversation (tests, benchmarks).
    std::mutex conversation_mutex;
    std::shared_ptr<api::Conversation> conversation;

    std::mutex env_mutex;
    std::optional<std::string> env_cache;
    QDateTime env_built;

    // This never creates the provider. Before the first successful ensure_memory, it returns null
    // and record_memory does nothing.
    std::shared_ptr<MemoryProvider> memory_if_ready() {
        if (!memory_on) return nullptr;
        std::lock_guard<std::mutex> lock(memory_mutex);
        return memory;
    }

    std::shared_ptr<MemoryProvider> ensure_memory(const std::string& user_id) {
        if (!memory_on) return nullptr;
        std::lock_guard<std::mutex> lock(memory_mutex);
        if (memory_attempted) return memory;
        memory_attempted = true;
        try {
            const auto& factory = opts.facilities.memory;
            // A missing factory or a null result is raised as an error, so it shares the failure
            // path. Expired entries are cleaned once, before the provider is kept.
            if (!factory) throw std::runtime_error("记忆引擎不可用");
            auto made = factory(user_id);
            if (!made) throw std::runtime_error("记忆引擎不可用");
            made->cleanup_expired();
            memory = std::move(made);
            qCInfo(lcAgent).noquote()
                << QStringLiteral("Agent 记忆层延迟初始化完成: user=%1").arg(text::q(user_id));
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote()
                << QStringLiteral("记忆层初始化失败，将关闭记忆功能: %1").arg(text::q(e.what()));
            memory.reset();
            memory_on = false;
        }
        return memory;
    }

    std::string environment_context() {
        std::lock_guard<std::mutex> lock(env_mutex);
        const QDateTime now = clock::now();
        // The cache is reused while it is younger than 300000 ms. A line built at 10:00:00 is
        // reused at 10:04:59 and rebuilt at 10:05:00, so the time shown can lag by up to five
        // minutes.
        if (env_cache && env_built.isValid() && env_built.msecsTo(now) < ENVIRONMENT_CACHE_SECONDS * 1000LL)
            return *env_cache;
        std::string out = environment_time_line(now);
        try {
            const LocationResult loc = opts.locate ? opts.locate() : LLMService::tencent_location();
            // The address is added only when both coordinates are non-zero. A failed lookup still
            // caches the time-only line for the full period.
            if (loc.latitude != 0.0 && loc.longitude != 0.0) out += "\n- 当前位置：" + loc.address;
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote() << QStringLiteral("获取位置失败: %1").arg(text::q(e.what()));
        }
        env_cache = out;
        env_built = now;
        return out;
    }

    // Long-term memory of an exchange, when memory is on and both sides say something.
    void record_memory(const std::string& message, const std::string& reply) {
        const auto m = memory_if_ready();
        if (!m) return;
        // Both sides need at least 5 code points after stripping. For example, a two-character
        // reply such as "好的" skips recording.
        if (text::code_point_count(text::strip(message)) < 5 ||
            text::code_point_count(text::strip(reply)) < 5)
            return;
        try {
            m->add_memory(json::array({json{{"role", "user"}, {"content", message}},
                                       json{{"role", "assistant"}, {"content", reply}}}),
                          json::object(), "temp", "extracted");
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote() << QStringLiteral("记录对话记忆失败: %1").arg(text::q(e.what()));
        }
    }

    std::string skills_section() {
        if (!skills) return {};
        std::string out;
        // If an error is raised after the summary was built, that part is kept. The always-on
        // skills are added even when there is no summary.
        try {
            const std::string summary = skills->build_skills_summary();
            if (!summary.empty())
                out = "\n## 可用技能\n" + summary +
                      "\n\n如需使用某个技能的详细指引，请在回答前先加载对应技能。";
            const auto always = skills->get_always_skills();
            if (!always.empty()) {
                const std::string content = skills->load_skills_for_context(always);
                if (!content.empty()) out += "\n\n## 始终生效的技能指引\n" + content;
            }
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote() << QStringLiteral("构建技能提示失败: %1").arg(text::q(e.what()));
        }
        return out;
    }
};

}  // namespace lumora::ai
