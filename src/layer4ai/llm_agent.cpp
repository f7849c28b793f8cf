#include "layer4ai/llm_agent.h"

#include <QDir>
#include <QLoggingCategory>
#include <atomic>
#include <unordered_set>

#include "config/app_config.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/tool_calls.h"
#include "platform/clock.h"
#include "platform/graph/state_graph.h"
#include "platform/text_util.h"
#include "storage/task_file.h"

Q_LOGGING_CATEGORY(lcAgent, "llm_agent")

namespace lumora::ai {

namespace {

using lumora::text::q;

const char* const DEFAULT_PERSONA = "你是「Lumo 小助手」，Lumora 的智能伙伴。你温暖、体贴、高效。";
const char* const RECURSION_TEXT = "任务执行复杂度过高，已自动停止。请简化请求或分步执行。";
const char* const NOT_UNDERSTOOD = "我没能理解你的意思，能再说一次吗？";
const char* const TOOLS_DONE = "工具已执行完成。";
const char* const TASK_DONE = "任务已执行完成。";

// "text" cut to n code points plus "..." when longer.
std::string cut(const std::string& s, std::size_t n) {
    return text::code_point_count(s) > n ? text::left(s, n) + "..." : s;
}

std::string tool_line(const std::string& output) {
    return "\n🔧 " + cut(output, 100) + "\n";
}

struct AgentState {
    std::vector<chat::Message> messages;
    std::optional<std::string> memory_context;
    std::optional<std::string> user_id;
};

void merge_state(AgentState& into, AgentState&& update) {
    for (auto& m : update.messages) into.messages.push_back(std::move(m));
    if (update.memory_context) into.memory_context = std::move(update.memory_context);
    if (update.user_id) into.user_id = std::move(update.user_id);
}

enum class Mode { Invoke, Tokens };

// What one turn hands its nodes.
struct Turn {
    Mode mode = Mode::Invoke;
    AgentObserver* observer = nullptr;
};

bool go_on(const Turn& t) {
    return !t.observer || t.observer->keep_going();
}

using lumora::text::join;

}  // namespace

// ---- prompt sections ----------------------------------------------------------------------

std::string ball_persona_section() {
    config::BallPersona p;
    try {
        p = config::load_ball_persona();
    } catch (const std::exception&) {
        return DEFAULT_PERSONA;
    }
    const std::string name = text::strip(p.name), identity = text::strip(p.identity),
                      personality = text::strip(p.personality), style = text::strip(p.speak_style);
    if (name.empty() && identity.empty() && personality.empty()) return DEFAULT_PERSONA;
    std::vector<std::string> parts;
    if (!name.empty() && !identity.empty())
        parts.push_back("你是「" + name + "」，" + identity + "。");
    else if (!name.empty())
        parts.push_back("你是「" + name + "」，Lumora 的智能伙伴。");
    else if (!identity.empty())
        parts.push_back("你是" + identity + "，Lumora 的智能伙伴。");
    else
        parts.push_back("你是「Lumo 小助手」，Lumora 的智能伙伴。");
    if (!personality.empty()) parts.push_back("性格特征：" + cut(personality, 100));
    if (!style.empty()) parts.push_back("说话风格：" + cut(style, 80));
    parts.push_back("同时你也是一个高效的系统控制助手，能通过调用工具帮用户完成实际操作。");
    return join(parts, " ");
}

std::string user_profile_section() {
    config::UserProfile p;
    try {
        p = config::load_user_profile();
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::string> lines;
    if (!p.nickname.empty()) lines.push_back("- 用户昵称：" + p.nickname);
    if (!p.hobbies.empty()) lines.push_back("- 兴趣爱好：" + cut(p.hobbies, 80));
    if (!p.goals.empty()) lines.push_back("- 当前目标：" + cut(p.goals, 120));
    if (lines.empty()) return {};
    return "\n## 关于用户\n" + join(lines, "\n");
}

std::string today_goal_section() {
    const QString goal = tasks::read_root_goal();
    if (goal.isEmpty()) return {};
    return "## 今日总目标\n" + goal.toStdString();
}

std::string environment_time_line(const QDateTime& now) {
    static const char* const kDays[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
    const int dow = now.date().dayOfWeek();  // 1 = Monday
    return "- 当前时间：" + now.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString() + " " +
           kDays[(dow >= 1 && dow <= 7) ? dow - 1 : 0];
}

// ---- the agent ----------------------------------------------------------------------------

struct LumoGraphAgent::Impl {
    explicit Impl(Options o) : opts(std::move(o)), graph(merge_state) {}

    Options opts;
    LLMConfig config;
    std::shared_ptr<chat::ChatModel> client;
    std::shared_ptr<chat::ChatModel> bound;
    std::shared_ptr<ControlLayerProvider> control;
    std::shared_ptr<SkillsProvider> skills;
    std::shared_ptr<McpProvider> mcp;
    std::unordered_set<std::string> tool_names;
    json bound_tools = json::array();
    graph::StateGraph<AgentState, Turn> graph;

    std::atomic<bool> memory_on{false};
    std::mutex memory_mutex;
    std::shared_ptr<MemoryProvider> memory;
    bool memory_attempted = false;

    std::mutex env_mutex;
    std::optional<std::string> env_cache;
    QDateTime env_built;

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
            const auto factory = memory_provider_factory();
            if (!factory) throw std::runtime_error("记忆引擎不可用");
            auto made = factory(user_id);
            if (!made) throw std::runtime_error("记忆引擎不可用");
            made->cleanup_expired();
            memory = std::move(made);
            qCInfo(lcAgent).noquote()
                << QStringLiteral("Agent 记忆层延迟初始化完成: user=%1").arg(q(user_id));
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote()
                << QStringLiteral("记忆层初始化失败，将关闭记忆功能: %1").arg(q(e.what()));
            memory.reset();
            memory_on = false;
        }
        return memory;
    }

    std::string environment_context() {
        std::lock_guard<std::mutex> lock(env_mutex);
        const QDateTime now = clock::now();
        if (env_cache && env_built.isValid() && env_built.msecsTo(now) < ENVIRONMENT_CACHE_SECONDS * 1000LL)
            return *env_cache;
        std::string out = environment_time_line(now);
        try {
            const LocationResult loc = opts.locate ? opts.locate() : LLMService::tencent_location();
            if (loc.latitude != 0.0 && loc.longitude != 0.0) out += "\n- 当前位置：" + loc.address;
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote() << QStringLiteral("获取位置失败: %1").arg(q(e.what()));
        }
        env_cache = out;
        env_built = now;
        return out;
    }

    // Long-term memory of an exchange, when memory is on and both sides say something.
    void record_memory(const std::string& message, const std::string& reply) {
        const auto m = memory_if_ready();
        if (!m) return;
        if (text::code_point_count(text::strip(message)) < 5 ||
            text::code_point_count(text::strip(reply)) < 5)
            return;
        try {
            m->add_memory(json::array({json{{"role", "user"}, {"content", message}},
                                       json{{"role", "assistant"}, {"content", reply}}}),
                          json::object(), "temp", "extracted");
        } catch (const std::exception& e) {
            qCWarning(lcAgent).noquote() << QStringLiteral("记录对话记忆失败: %1").arg(q(e.what()));
        }
    }

    std::string skills_section() {
        if (!skills) return {};
        std::string out;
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
            qCWarning(lcAgent).noquote() << QStringLiteral("构建技能提示失败: %1").arg(q(e.what()));
        }
        return out;
    }
};

namespace {

std::string build_prompt(const std::string& persona, const std::string& profile, const std::string& tool_list,
                         const std::string& environment, const std::string& memory_context,
                         const std::string& goal, const std::string& skills) {
    std::string p;
    p.reserve(1024 + tool_list.size() + memory_context.size() + skills.size());
    p += persona + "\n" + profile + "\n\n";
    p += "## 你的身份\n你是有温度的 AI 助手，关心用户的学习状态和身心健康，通过工具帮用户完成实际操作。\n\n";
    p += "## 代码能力\n你具备完整的代码编写和执行能力：\n";
    p += "- 可以创建新的代码文件（使用 create_code_file）\n";
    p += "- 可以编辑现有代码文件（使用 edit_code_file）\n";
    p += "- 可以执行 Python 代码并查看结果（使用 execute_python_code 或 execute_code_file）\n";
    p += "- 可以分析代码结构（使用 analyze_code_structure）\n";
    p += "- 可以安装 Python 包（使用 install_package）\n";
    p += "当用户请求编写代码、修改代码、执行代码时，主动使用工具完成。\n\n";
    p += "## 工具使用规则\n工具列表：" + tool_list + "\n";
    p += "当用户请求涉及系统操作时，必须通过 tool_calls 调用工具完成。调用后用自然语言总结结果。\n\n";
    p += "## 当前环境\n" + environment + "\n\n";
    p += "## 用户的记忆\n" + (memory_context.empty() ? std::string("暂无记忆") : memory_context) + "\n\n";
    p += goal + "\n\n" + skills;
    return p;
}

}  // namespace

LumoGraphAgent::LumoGraphAgent(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& d = *impl_;
    user_id_ = d.opts.user_id;
    d.memory_on = d.opts.enable_memory && memory_engine_available();

    d.config = LLMConfig::from_env();
    d.client = d.opts.model ? d.opts.model : create_llm_model(d.config);

    if (d.opts.registry) {
        registry_ = d.opts.registry;
    } else {
        if (d.opts.use_plugins) {
            try {
                const auto factory = control_layer_factory();
                if (!factory) throw std::runtime_error("控制层模块不可用");
                d.control = factory(ControlLayerContext{user_id_});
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

    std::vector<std::string> list;
    for (const auto& def : registry_->entries()) {
        d.tool_names.insert(def.name);
        d.bound_tools.push_back(model_facing_tool(def));
        list.push_back(tool_list_entry(def));
    }
    tool_list_ = join(list, ", ");
    d.bound = d.bound_tools.empty() ? d.client : d.client->bind_tools(d.bound_tools);

    // retrieve_memory -> agent <-> tools
    d.graph.set_recursion_limit(AGENT_RECURSION_LIMIT);
    d.graph.set_entry_point("retrieve_memory");
    d.graph.add_node("retrieve_memory", [this](const AgentState& s, Turn&) {
        AgentState update;
        update.memory_context = std::string();
        const auto memory = impl_->ensure_memory(s.user_id.value_or(user_id_));
        if (!memory) return update;
        try {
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
        messages.push_back(chat::Message::system(build_system_prompt(s.memory_context.value_or(""))));
        for (std::size_t i = 0; i < s.messages.size(); ++i)
            if (!(i == 0 && s.messages[0].role == chat::Role::System)) messages.push_back(s.messages[i]);
        chat::ChatReply reply;
        if (turn.mode == Mode::Tokens) {
            reply = impl_->bound->stream(messages, [&turn](const chat::ChatChunk& chunk) {
                if (!go_on(turn)) throw graph::Interrupted();
                if (turn.observer && (!chunk.text.empty() || !chunk.tool_calls.empty()))
                    turn.observer->on_token(chunk.text, !chunk.tool_calls.empty());
            });
        } else {
            reply = impl_->bound->invoke(messages);
        }
        chat::Message message = reply.as_message();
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
        for (const auto& call : s.messages.back().tool_calls) {
            if (!go_on(turn)) throw graph::Interrupted();
            std::string result;
            const ToolDefinition* def =
                impl_->tool_names.count(call.name) ? registry_->get(call.name) : nullptr;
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
    d.graph.add_conditional_edges("agent", [](const AgentState& s) {
        return (!s.messages.empty() && !s.messages.back().tool_calls.empty()) ? std::string("tools")
                                                                              : graph::END;
    });
    d.graph.add_edge("tools", "agent");

    qCInfo(lcAgent).noquote()
        << QStringLiteral("LumoGraphAgent 初始化完成，%1 个工具可用").arg(d.tool_names.size());
}

LumoGraphAgent::~LumoGraphAgent() {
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

bool LumoGraphAgent::memory_enabled() const {
    return impl_->memory_on;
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
    return ai::parse_tool_calls_from_text(
        text, [this](const std::string& name) { return impl_->tool_names.count(name) > 0; });
}

// ---- turns ---------------------------------------------------------------------------------

namespace {

// The buffer's window as model messages; tool results without their call are left out,
// since servers refuse a tool message that answers no call.
std::vector<chat::Message> history_messages(ConversationBuffer& buffer) {
    std::vector<chat::Message> out;
    for (const auto& m : buffer.get_window_messages()) {
        if (m.role == "user")
            out.push_back(chat::Message::user(m.content));
        else if (m.role == "assistant")
            out.push_back(chat::Message::assistant(m.content));
    }
    return out;
}

}  // namespace

// Shared by the three chat forms: the history, the recorded user message and the first state.
struct TurnStart {
    std::shared_ptr<ConversationBuffer> buffer;
    AgentState state;
};

static TurnStart begin_turn(const std::string& message, const std::string& user_id) {
    TurnStart t;
    t.buffer = get_conversation_buffer();
    t.state.messages = history_messages(*t.buffer);
    t.buffer->add_message("user", message);
    t.state.messages.push_back(chat::Message::user(message));
    t.state.memory_context = std::string();
    t.state.user_id = user_id;
    return t;
}

std::string LumoGraphAgent::chat(const std::string& message) {
    try {
        TurnStart t = begin_turn(message, user_id_);
        Turn turn;
        const AgentState result = impl_->graph.invoke(std::move(t.state), turn);
        if (result.messages.empty()) return NOT_UNDERSTOOD;
        const chat::Message& last = result.messages.back();
        const std::string reply = (last.role == chat::Role::Assistant && !last.content.empty())
                                      ? last.content
                                      : std::string(TASK_DONE);
        t.buffer->add_message("assistant", reply);
        impl_->record_memory(message, reply);
        return reply;
    } catch (const graph::RecursionError& e) {
        qCWarning(lcAgent).noquote() << QStringLiteral("Agent 递归过深: %1").arg(q(e.what()));
        return RECURSION_TEXT;
    } catch (const std::exception& e) {
        qCCritical(lcAgent).noquote() << QStringLiteral("Agent 对话失败: %1").arg(q(e.what()));
        return std::string("抱歉，出了点问题: ") + e.what();
    }
}

TurnOutcome LumoGraphAgent::stream_chat(const std::string& message, AgentObserver& observer) {
    TurnOutcome out;
    auto send = [&](const std::string& text) {
        out.emitted = true;
        observer.on_chunk(text);
    };
    std::string final_reply;
    try {
        TurnStart t = begin_turn(message, user_id_);
        Turn turn;
        turn.observer = &observer;
        impl_->graph.invoke(
            std::move(t.state), turn,
            [&](const std::string& node, const AgentState& update) {
                observer.on_node_end(node);
                if (node == "agent") {
                    for (const auto& m : update.messages)
                        if (m.role == chat::Role::Assistant && m.tool_calls.empty() && !m.content.empty()) {
                            final_reply = m.content;
                            send(m.content);
                        }
                } else if (node == "tools") {
                    out.tools_ran = true;
                    for (const auto& m : update.messages)
                        if (m.role == chat::Role::Tool) send(tool_line(m.content));
                }
                if (!observer.keep_going()) throw graph::Interrupted();
            },
            [&] { return observer.keep_going(); });
        if (!final_reply.empty()) {
            t.buffer->add_message("assistant", final_reply);
            impl_->record_memory(message, final_reply);
            out.reply = final_reply;
        } else if (out.tools_ran) {
            send(TOOLS_DONE);
            t.buffer->add_message("assistant", TOOLS_DONE);
            impl_->record_memory(message, TOOLS_DONE);
            out.reply = TOOLS_DONE;
        } else {
            send(NOT_UNDERSTOOD);
        }
    } catch (const graph::Interrupted&) {
        out.cancelled = true;
    } catch (const graph::RecursionError& e) {
        qCWarning(lcAgent).noquote() << QStringLiteral("Agent 递归过深: %1").arg(q(e.what()));
        out.failed = true;
        send(RECURSION_TEXT);
    } catch (const std::exception& e) {
        qCCritical(lcAgent).noquote() << QStringLiteral("Agent 流式对话失败: %1").arg(q(e.what()));
        out.failed = true;
        send(std::string("抱歉，出了点问题: ") + e.what());
    }
    return out;
}

TurnOutcome LumoGraphAgent::stream_chat_astream(const std::string& message, AgentObserver& observer) {
    TurnOutcome out;
    std::string final_reply;
    bool tool_phase = false;
    auto send = [&](const std::string& text) {
        out.emitted = true;
        observer.on_chunk(text);
    };
    // The graph's events pass through this observer, which applies the streaming rules and
    // forwards everything to the caller's.
    struct Rules : AgentObserver {
        AgentObserver* outer = nullptr;
        std::function<void(const std::string&, bool)> token;
        std::function<void(const std::string&, const std::string&)> tool_end;
        std::function<void(const std::string&)> node_end;
        void on_token(const std::string& text, bool fragment) override {
            outer->on_token(text, fragment);
            token(text, fragment);
        }
        void on_tool_end(const std::string& name, const std::string& output) override {
            outer->on_tool_end(name, output);
            tool_end(name, output);
        }
        void on_node_end(const std::string& node) override {
            outer->on_node_end(node);
            node_end(node);
        }
        bool keep_going() override { return outer->keep_going(); }
    } rules;
    rules.outer = &observer;
    rules.token = [&](const std::string& text, bool fragment) {
        if (text.empty()) return;
        if (fragment) {
            tool_phase = true;
            return;
        }
        if (tool_phase) return;
        final_reply += text;
        send(text);
    };
    rules.tool_end = [&](const std::string&, const std::string& output) {
        tool_phase = false;
        out.tools_ran = true;
        send(tool_line(output));
    };
    rules.node_end = [&](const std::string& node) {
        if (node == "agent") tool_phase = false;
    };
    try {
        TurnStart t = begin_turn(message, user_id_);
        Turn turn;
        turn.mode = Mode::Tokens;
        turn.observer = &rules;
        impl_->graph.invoke(
            std::move(t.state), turn,
            [&](const std::string& node, const AgentState&) { rules.on_node_end(node); },
            [&] { return observer.keep_going(); });
        if (!final_reply.empty()) {
            t.buffer->add_message("assistant", final_reply);
            impl_->record_memory(message, final_reply);
            out.reply = final_reply;
        }
    } catch (const graph::Interrupted&) {
        out.cancelled = true;
    } catch (const graph::RecursionError& e) {
        qCWarning(lcAgent).noquote() << QStringLiteral("Agent 递归过深，已被限制: %1").arg(q(e.what()));
        out.failed = true;
        send(RECURSION_TEXT);
    } catch (const std::exception& e) {
        qCCritical(lcAgent).noquote() << QStringLiteral("Agent 流式对话失败: %1").arg(q(e.what()));
        out.failed = true;
        send(std::string("执行过程中出现错误: ") + e.what());
    }
    return out;
}

// ---- care services -------------------------------------------------------------------------

std::optional<std::string> LumoGraphAgent::proactive_check() {
    const auto memory = impl_->memory_if_ready();
    if (!memory) return std::nullopt;
    try {
        const json all = memory->get_all_memories();
        if (!all.is_array() || all.empty()) return std::nullopt;
        const QDateTime now = clock::now();
        const int h = now.time().hour();
        const char* phrase = h <= 5    ? "现在是凌晨，用户可能还在学习或工作"
                             : h <= 8  ? "现在是早晨"
                             : h <= 11 ? "现在是上午"
                             : h <= 13 ? "现在是午休时间"
                             : h <= 17 ? "现在是下午"
                             : h <= 21 ? "现在是晚上"
                                       : "现在是深夜";
        std::string prompt = std::string(phrase) + "（" +
                             now.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString() +
                             "）。\n你了解到的用户信息：\n";
        const std::size_t from = all.size() > 5 ? all.size() - 5 : 0;
        for (std::size_t i = from; i < all.size(); ++i) {
            const json& item = all[i];
            const json text = item.is_object() ? item.value("memory", json("")) : json("");
            prompt += "- " + py_str(text) + "\n";
        }
        prompt +=
            "\n请根据当前时间和用户信息，生成一句简短的关怀消息（20字以内）。不要过度打扰，如果不需要问候就返"
            "回空字符串。";
        std::string reply = text::strip(impl_->client->invoke({chat::Message::user(prompt)}).content);
        auto strip_char = [](std::string s, char c) {
            std::size_t b = 0, e = s.size();
            while (b < e && s[b] == c) ++b;
            while (e > b && s[e - 1] == c) --e;
            return s.substr(b, e - b);
        };
        for (int pass = 0; pass < 2; ++pass) reply = strip_char(strip_char(reply, '"'), '\'');
        const std::size_t n = text::code_point_count(reply);
        if (n > 2 && n <= 30) return reply;
        return std::nullopt;
    } catch (const std::exception& e) {
        qCWarning(lcAgent).noquote() << QStringLiteral("主动关怀生成失败: %1").arg(q(e.what()));
        return std::nullopt;
    }
}

std::optional<std::string> LumoGraphAgent::get_proactive_message() {
    const auto memory = impl_->memory_if_ready();
    if (!memory) return std::nullopt;
    try {
        const json result = memory->search_memory("最近任务计划目标", 3);
        const json items = result.is_object() ? result.value("results", json::array()) : json::array();
        std::vector<std::string> texts;
        if (items.is_array())
            for (const auto& item : items) {
                if (!item.is_object()) continue;
                const json t = item.value("memory", json(""));
                if (t.is_string() && !t.get<std::string>().empty()) texts.push_back(t.get<std::string>());
            }
        const std::string joined = join(texts, "; ");
        if (joined.empty()) return std::nullopt;
        const int h = clock::now().time().hour();
        if (h >= 14 && h <= 17) return "下午好！记得你最近在忙: " + text::left(joined, 40) + "… 进展如何？";
        if (h >= 18 && h <= 21)
            return "辛苦了！你最近在做的 " + text::left(joined, 30) + "… 有需要帮忙的吗？";
    } catch (const std::exception& e) {
        qCWarning(lcAgent).noquote() << QStringLiteral("个性化问候生成失败: %1").arg(q(e.what()));
    }
    return std::nullopt;
}

std::vector<std::string> LumoGraphAgent::get_conversation_starters() const {
    const int h = clock::now().time().hour();
    if (h >= 6 && h <= 11) return {"今天天气怎么样", "打开B站看看", "有什么好的学习建议吗"};
    if (h >= 12 && h <= 13) return {"帮我搜一下...", "打开...看看", "今天天气怎么样"};
    if (h >= 14 && h <= 17) return {"帮我看看...里有什么", "翻译一下...", "搜索一下...的用法"};
    if (h >= 18 && h <= 21) return {"今天学了什么新东西", "帮我回顾一下最近的进度", "有什么有趣的事情推荐"};
    return {"帮我规划一下明天", "总结一下今天的情况", "有什么值得关注的"};
}

// ---- the shared agent -------------------------------------------------------------------------

namespace {
std::mutex g_agent_mutex;
std::shared_ptr<LumoGraphAgent> g_agent;
}  // namespace

std::shared_ptr<LumoGraphAgent> get_agent(const std::string& user_id, bool enable_memory) {
    std::lock_guard<std::mutex> lock(g_agent_mutex);
    if (!g_agent) {
        LumoGraphAgent::Options o;
        o.user_id = user_id;
        o.enable_memory = enable_memory;
        g_agent = std::make_shared<LumoGraphAgent>(std::move(o));
    }
    return g_agent;
}

void reset_agent() {
    std::shared_ptr<LumoGraphAgent> old;
    {
        std::lock_guard<std::mutex> lock(g_agent_mutex);
        old.swap(g_agent);
    }
    // `old` lets go here; a turn still running holds its own reference and closes it last.
}

bool is_available() {
    return true;
}

}  // namespace lumora::ai
