/*
 * Builds and runs the chat agent's state graph. The constructor decides whether long-term memory
 * is on, picks the model client, fills the tool registry (the given one, the control layer's, or
 * an empty one), loads skills and MCP servers, binds at most MAX_BOUND_TOOLS tools to the client,
 * and wires three nodes. A turn's state then flows retrieve_memory -> agent, and loops agent ->
 * tools -> agent while the model's last message carries tool calls. Impl::tool_names is the shared
 * gate: only bound names run in the tools node or count as calls written in text.
 */
#include "layer4ai/llm_agent.h"

#include <QLoggingCategory>

#include "config/app_config.h"
#include "layer4ai/llm_agent_impl.h"
#include "layer4ai/tool_calls.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcAgent, "llm_agent")

namespace lumora::ai {

namespace {

using lumora::text::join;
using lumora::text::q;

}  // namespace

namespace agent_graph {

// Messages are always appended, never replaced. memory_context and user_id are overwritten only
// when the update engages them, so a node that leaves them unset keeps the earlier values.
void merge_state(AgentState& into, AgentState&& update) {
    for (auto& m : update.messages) into.messages.push_back(std::move(m));
    if (update.memory_context) into.memory_context = std::move(update.memory_context);
    if (update.user_id) into.user_id = std::move(update.user_id);
}

}  // namespace agent_graph

using namespace agent_graph;

// ---- the agent ----------------------------------------------------------------------------

LumoGraphAgent::LumoGraphAgent(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& d = *impl_;
    user_id_ = d.opts.user_id;
    // Memory needs both the option and an available engine; a non-empty notice then turns it off
    // again, and the notice is kept for memory_notice() and for withholding save_to_memory below.
    d.memory_on = d.opts.enable_memory && memory_engine_available();
    if (d.memory_on) {
        d.memory_notice = configured_memory_notice();
        if (!d.memory_notice.empty()) {
            d.memory_on = false;
            qCInfo(lcAgent).noquote() << QStringLiteral("长期记忆未开启: %1").arg(q(d.memory_notice));
        }
    }

    // The configuration is read from the environment even when a model is given, and is kept in
    // Impl either way.
    d.config = LLMConfig::from_env();
    d.client = d.opts.model ? d.opts.model : create_llm_model(d.config);

    if (d.opts.registry) {
        registry_ = d.opts.registry;
    } else {
        // A factory that returns null, or a layer without a registry, takes the same path as an
        // exception: the control layer is dropped and the empty registry below is used. A given
        // registry skips the control layer, but skills and MCP still load.
        if (d.opts.use_plugins && d.opts.control_layer) {
            try {
                d.control = d.opts.control_layer(ControlLayerContext{user_id_, d.opts.knowledge});
                if (!d.control || !d.control->registry()) throw std::runtime_error("控制层没有工具表");
                registry_ = d.control->registry();
            } catch (const std::exception& e) {
                d.control.reset();
                qCWarning(lcAgent).noquote()
                    << QStringLiteral("AIControlLayer 初始化失败，将使用内置工具: %1").arg(q(e.what()));
            }
        }
        if (!registry_) registry_ = std::make_shared<ToolRegistry>();
    }

    if (d.opts.use_plugins) {
        if (const auto factory = skills_provider_factory()) {
            try {
                d.skills = factory(config::get_base_dir());
                if (d.skills)
                    qCInfo(lcAgent).noquote()
                        << QStringLiteral("技能加载器已初始化，发现 %1 个技能").arg(d.skills->skill_count());
            } catch (const std::exception& e) {
                d.skills.reset();
                qCWarning(lcAgent).noquote() << QStringLiteral("技能加载器初始化失败: %1").arg(q(e.what()));
            }
        }
        // The MCP provider is handed registry_ before the tools are bound. It connects only when
        // its configuration is a non-empty object. On failure d.mcp is not reset, so the
        // destructor still closes it.
        if (const auto factory = mcp_provider_factory()) {
            try {
                d.mcp = factory(registry_);
                if (d.mcp) {
                    const json servers = d.mcp->load_config();
                    if (servers.is_object() && !servers.empty()) {
                        const int connected = d.mcp->connect_servers(servers);
                        if (connected > 0)
                            qCInfo(lcAgent).noquote()
                                << QStringLiteral("MCP 已连接 %1 个服务器").arg(connected);
                    }
                }
            } catch (const std::exception& e) {
                qCWarning(lcAgent).noquote()
                    << QStringLiteral("MCP 初始化失败（非致命）: %1").arg(q(e.what()));
            }
        }
    }

    // OpenAI-compatible endpoints refuse a request with more tools than they take: the built-in
    // tools come first, then the MCP servers' in the registry's order, up to the limit.
    std::vector<std::string> list;
    std::vector<std::string> left_out;
    // Only bound tools count toward the limit, and a withheld save_to_memory is not counted. With
    // 130 entries, the first 128 are bound and 2 are logged as left out. Only bound names enter
    // tool_names, so the tools node answers any other name as unknown.
    for (const auto& def : registry_->entries()) {
        // A memory the service cannot hold is not offered to the model either.
        if (!d.memory_notice.empty() && def.name == "save_to_memory") continue;
        if (d.bound_tools.size() >= MAX_BOUND_TOOLS) {
            left_out.push_back(def.name);
            continue;
        }
        d.tool_names.insert(def.name);
        d.bound_tools.push_back(model_facing_tool(def));
        list.push_back(tool_list_entry(def));
    }
    if (!left_out.empty())
        qCWarning(lcAgent).noquote() << QStringLiteral("工具超过 %1 个，以下 %2 个未提供给模型: %3")
                                            .arg(MAX_BOUND_TOOLS)
                                            .arg(left_out.size())
                                            .arg(q(join(left_out, ", ")));
    tool_list_ = join(list, ", ");
    // With no tools at all, the raw client is used and bind_tools is never called.
    d.bound = d.bound_tools.empty() ? d.client : d.client->bind_tools(d.bound_tools);

    // retrieve_memory -> agent <-> tools
    d.graph.set_recursion_limit(AGENT_RECURSION_LIMIT);
    d.graph.set_entry_point("retrieve_memory");
    d.graph.add_node("retrieve_memory", [this](const AgentState& s, Turn&) {
        // The context starts as an engaged empty string, so merge_state clears an earlier turn's
        // context whenever memory is off, missing or fails.
        AgentState update;
        update.memory_context = std::string();
        // The memory is created lazily on the first turn, for the state's user or else the
        // agent's.
        const auto memory = impl_->ensure_memory(s.user_id.value_or(user_id_));
        if (!memory) return update;
        try {
            // Only the most recent user message is used as the query.
            for (auto it = s.messages.rbegin(); it != s.messages.rend(); ++it) {
                if (it->role != chat::Role::User) continue;
                update.memory_context = memory->build_memory_context(it->content, 5);
                break;
            }
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote() << QStringLiteral("记忆检索失败: %1").arg(q(e.what()));
            update.memory_context = std::string();
        }
        return update;
    });
    d.graph.add_node("agent", [this](const AgentState& s, Turn& turn) {
        std::vector<chat::Message> messages;
        messages.reserve(s.messages.size() + 1);
        // The system prompt is rebuilt on every model call. A leading System message in the state
        // is skipped, so the model sees exactly one system message.
        messages.push_back(chat::Message::system(build_system_prompt(s.memory_context.value_or(""))));
        for (std::size_t i = 0; i < s.messages.size(); ++i)
            if (!(i == 0 && s.messages[0].role == chat::Role::System)) messages.push_back(s.messages[i]);
        chat::ChatReply reply;
        if (turn.mode == Mode::Tokens) {
            reply = impl_->bound->stream(messages, [&turn](const chat::ChatChunk& chunk) {
                // Each streamed chunk checks for cancellation first; throwing graph::Interrupted
                // stops the stream in mid-reply.
                if (!go_on(turn)) throw graph::Interrupted();
                if (turn.observer && (!chunk.text.empty() || !chunk.tool_calls.empty()))
                    turn.observer->on_token(chunk.text, !chunk.tool_calls.empty());
            });
        } else {
            reply = impl_->bound->invoke(messages);
        }
        chat::Message message = reply.as_message();
        // This is a fallback for models that write tool calls into their text. Calls are parsed
        // only for bound names. When any are found, the text is replaced by an empty assistant
        // message carrying them, so the edge below routes to tools.
        if (message.tool_calls.empty() && !message.content.empty()) {
            auto calls = ai::parse_tool_calls_from_text(message.content, [this](const std::string& name) {
                return impl_->tool_names.count(name) > 0;
            });
            if (!calls.empty()) message = chat::Message::assistant("", std::move(calls));
        }
        AgentState update;
        update.messages.push_back(std::move(message));
        return update;
    });
    d.graph.add_node("tools", [this](const AgentState& s, Turn& turn) {
        AgentState update;
        if (s.messages.empty()) return update;
        // Calls run in order, with a cancellation check before each.
        for (const auto& call : s.messages.back().tool_calls) {
            if (!go_on(turn)) throw graph::Interrupted();
            std::string result;
            const ToolDefinition* def =
                impl_->tool_names.count(call.name) ? registry_->get(call.name) : nullptr;
            // An unknown name, or arguments that fail coercion, become an error text instead of an
            // exception. Every call therefore gets a tool message with its id.
            if (!def) {
                result = "错误: 未知工具 '" + call.name + "'";
            } else {
                std::string error;
                const auto args = coerce_tool_arguments(*def, call.args, &error);
                result = args ? registry_->validate_and_call(call.name, *args) : error;
            }
            if (turn.observer) turn.observer->on_tool_end(call.name, result);
            update.messages.push_back(chat::Message::tool(result, call.id, call.name));
        }
        return update;
    });
    d.graph.add_edge("retrieve_memory", "agent");
    // The route goes to tools only when the last message has tool calls; otherwise the turn ends.
    // The loop is bounded by AGENT_RECURSION_LIMIT.
    d.graph.add_conditional_edges("agent", [](const AgentState& s) {
        return (!s.messages.empty() && !s.messages.back().tool_calls.empty()) ? std::string("tools")
                                                                              : graph::END;
    });
    d.graph.add_edge("tools", "agent");

    qCInfo(lcAgent).noquote()
        << QStringLiteral("LumoGraphAgent 初始化完成，%1 个工具可用").arg(d.tool_names.size());
}

LumoGraphAgent::~LumoGraphAgent() {
    // MCP closes before the control layer. Errors are only logged, because this is a destructor.
    if (impl_->mcp) {
        try {
            impl_->mcp->close();
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote() << QStringLiteral("关闭 MCP 连接失败: %1").arg(q(e.what()));
        }
    }
    if (impl_->control) {
        try {
            impl_->control->close();
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote() << QStringLiteral("关闭控制层失败: %1").arg(q(e.what()));
        }
    }
}

const std::string& LumoGraphAgent::memory_notice() const {
    return impl_->memory_notice;
}

bool LumoGraphAgent::memory_enabled() const {
    return impl_->memory_on;
}
std::map<std::string, api::McpServerState> LumoGraphAgent::mcp_states() const {
    return impl_->mcp ? impl_->mcp->server_states() : std::map<std::string, api::McpServerState>{};
}

std::size_t LumoGraphAgent::mcp_server_count() const {
    if (!impl_->mcp) return 0;
    // A failure while asking for connected servers reads as zero.
    try {
        return impl_->mcp->connected_servers().size();
    } catch (const std::exception&) {
        return 0;
    }
}
std::size_t LumoGraphAgent::tool_count() const {
    return impl_->tool_names.size();
}

std::string LumoGraphAgent::build_system_prompt(const std::string& memory_context) {
    return build_prompt(ball_persona_section(), user_profile_section(), tool_list_,
                        impl_->environment_context(), memory_context, today_goal_section(),
                        impl_->skills_section());
}

std::vector<chat::ToolCall> LumoGraphAgent::parse_tool_calls_from_text(const std::string& text) const {
    // This is the same bound-name filter that the agent node uses.
    return ai::parse_tool_calls_from_text(
        text, [this](const std::string& name) { return impl_->tool_names.count(name) > 0; });
}

}  // namespace lumora::ai
