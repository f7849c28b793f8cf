// The agent's turns (a reply whole, or streamed token by token) and its care messages.
#include <QDateTime>
#include <QLoggingCategory>
#include <algorithm>
#include <functional>

#include "layer4ai/conversation_buffer.h"
#include "layer4ai/llm_agent_impl.h"
#include "layer4ai/provider_errors.h"
#include "platform/clock.h"
#include "platform/text_util.h"

namespace lumora::ai {

using namespace agent_graph;

namespace {

using lumora::text::join;
using lumora::text::q;

// Fixed texts returned or sent in place of a model reply; RECURSION_TEXT is both chat's return
// value and the last streamed chunk when the graph's loop runs too deep.
const char* const RECURSION_TEXT = "任务执行复杂度过高，已自动停止。请简化请求或分步执行。";
const char* const NOT_UNDERSTOOD = "我没能理解你的意思，能再说一次吗？";
const char* const TOOLS_DONE = "工具已执行完成。";
const char* const TASK_DONE = "任务已执行完成。";
const char* const NOTHING_SAID = "（模型没有返回内容）";

// The result's own line breaks become line separators (U+2028): the line stays one tool line
// for the chat's layout, which shows the separators as breaks.
std::string tool_line(const std::string& output) {
    // The output is shortened with cut to 100 before the scan, so the separators added below never
    // count toward that limit. A CR LF pair becomes one separator, as does a lone CR or a lone LF:
    // "a\r\nb\nc" yields a, U+2028, b, U+2028, c.
    const std::string shown = cut(output, 100);
    std::string line;
    line.reserve(shown.size() + 8);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\r' || shown[i] == '\n') {
            // Skipping the LF after a CR keeps a Windows line end from turning into two
            // separators.
            if (shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n') ++i;
            line += "\u2028";
        } else {
            line += shown[i];
        }
    }
    // The surrounding newlines put the tool line on a line of its own inside the streamed reply.
    return "\n🔧 " + line + "\n";
}

}  // namespace

// ---- turns ---------------------------------------------------------------------------------

namespace {

// The buffer's window as model messages; tool results without their call are left out,
// since servers refuse a tool message that answers no call.
std::vector<chat::Message> history_messages(api::Conversation& buffer) {
    // Only user and assistant entries are copied, in window order; any other role in the window,
    // tool results included, is dropped.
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

// Shared by the two chat forms: the history, the recorded user message and the first state.
struct TurnStart {
    api::Conversation* buffer = nullptr;
    AgentState state;
};

// Builds the first graph state from the conversation's window plus the new message, records that
// message in the buffer, starts memory_context empty and carries the caller's user_id.
static TurnStart begin_turn(api::Conversation& conversation, const std::string& message,
                            const std::string& user_id) {
    TurnStart t;
    t.buffer = &conversation;
    // The window is read before add_message below; in the other order the new message would appear
    // twice in state.messages.
    t.state.messages = history_messages(*t.buffer);
    t.buffer->add_message("user", message);
    t.state.messages.push_back(chat::Message::user(message));
    t.state.memory_context = std::string();
    t.state.user_id = user_id;
    return t;
}

// Runs the graph to completion and returns one reply string; every exception becomes a returned
// text. The buffer keeps the question and gains a reply only when the model answered or tools ran;
// otherwise the question is retracted.
std::string LumoGraphAgent::chat(const std::string& message) {
    try {
        TurnStart t = begin_turn(own_conversation(), message, user_id_);
        Turn turn;
        const AgentState result = impl_->graph.invoke(std::move(t.state), turn);
        // An empty result leaves nothing to reply to; retracting keeps the buffer free of an
        // unanswered user message.
        if (result.messages.empty()) {
            t.buffer->retract_last("user", message);
            return NOT_UNDERSTOOD;
        }
        const chat::Message& last = result.messages.back();
        // Since history_messages drops tool results, any Tool message found here was produced
        // during this turn.
        const bool tools_ran = std::any_of(result.messages.begin(), result.messages.end(),
                                           [](const chat::Message& m) { return m.role == chat::Role::Tool; });
        if ((last.role != chat::Role::Assistant || last.content.empty()) && !tools_ran) {
            // Saying the task was done would report work that never happened; the question is
            // taken back so the history stays one user message, one reply.
            t.buffer->retract_last("user", message);
            return NOTHING_SAID;
        }
        // When tools ran but the last message is not assistant text (for example a tool result),
        // TASK_DONE is stored so the next turn sees the question answered.
        const std::string reply = (last.role == chat::Role::Assistant && !last.content.empty())
                                      ? last.content
                                      : std::string(TASK_DONE);
        t.buffer->add_message("assistant", reply);
        // Memory is recorded only once the buffer holds the reply; the early returns above and the
        // catch blocks record nothing.
        impl_->record_memory(message, reply);
        return reply;
    } catch (const graph::RecursionError& e) {
        qCWarning(lcAgent).noquote() << QStringLiteral("Agent 递归过深: %1").arg(q(e.what()));
        return RECURSION_TEXT;
    } catch (const std::exception& e) {
        // Any other failure is logged as critical and its exception text is returned to the user
        // after a fixed prefix.
        qCCritical(lcAgent).noquote() << QStringLiteral("Agent 对话失败: %1").arg(q(e.what()));
        return std::string("抱歉，出了点问题: ") + e.what();
    }
}

// How a streamed turn ends: a stopped or failed turn records nothing (not even the question it
// never answered, and a request aborted by the stop is no failure); a loop that ran too deep
// is told as the turn's last chunk, an error as the outcome's error text.
template <typename Body>
static void guarded_turn(TurnOutcome& out, api::Conversation& conversation, const std::string& message,
                         AgentObserver& observer, const std::function<void(const std::string&)>& send,
                         const std::string& model, Body body) {
    // stopped marks the outcome cancelled and removes the question begin_turn recorded, so a
    // stopped turn leaves no trace in the history.
    const auto stopped = [&] {
        out.cancelled = true;
        conversation.retract_last("user", message);
    };
    try {
        body();
    } catch (const graph::Interrupted&) {
        stopped();
    } catch (const graph::RecursionError& e) {
        qCWarning(lcAgent).noquote() << QStringLiteral("Agent 递归过深，已被限制: %1").arg(q(e.what()));
        out.failed = true;
        send(RECURSION_TEXT);
    } catch (const std::exception& e) {
        // An exception raised after the observer no longer wants to continue is taken as the abort
        // of a stopped request, so it is handled as a stop, neither logged nor reported.
        if (!observer.keep_going()) {
            stopped();
            return;
        }
        qCCritical(lcAgent).noquote() << QStringLiteral("Agent 流式对话失败: %1").arg(q(e.what()));
        out.failed = true;
        // user_error_text builds the shown error from the exception and the model name with the
        // given prefix; it goes into out.error, not out as a chunk.
        out.error = user_error_text(e, model, "执行过程中出现错误: ");
        conversation.retract_last("user", message);
    }
}

// Overload on the agent's own conversation; memory is recorded only when the turn produced a
// reply, which includes TOOLS_DONE when only tools ran.
TurnOutcome LumoGraphAgent::stream_chat_astream(const std::string& message, AgentObserver& observer) {
    TurnOutcome out = stream_chat_astream(message, own_conversation(), observer);
    if (!out.reply.empty()) impl_->record_memory(message, out.reply);
    return out;
}

// Streams one turn on the given conversation: plain tokens reach the caller through
// observer.on_chunk as they arrive, tool outputs as tool lines, and out collects reply, tools_ran,
// emitted, cancelled and failed. Memory is not recorded here.
TurnOutcome LumoGraphAgent::stream_chat_astream(const std::string& message, api::Conversation& conversation,
                                                AgentObserver& observer) {
    TurnOutcome out;
    std::string final_reply;
    // tool_phase is true while the model streams tool-call fragments; plain tokens arriving in
    // that phase are dropped, not sent or stored.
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
    // Example: fragments, then "OK" during the tool phase, then a tool end, then "Done": only
    // "Done" reaches final_reply, and the tool line is sent before it.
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
        // A finished tool ends the fragment phase, so tokens from the next model step count as
        // reply again.
        tool_phase = false;
        out.tools_ran = true;
        send(tool_line(output));
    };
    rules.node_end = [&](const std::string& node) {
        // The end of the agent node also ends the phase, covering a step whose fragments were
        // followed by no tool end.
        if (node == "agent") tool_phase = false;
    };
    // begin_turn runs inside the guard, so a failure while reading history or recording the
    // message goes through the same stop and error handling.
    guarded_turn(out, conversation, message, observer, send, impl_->config.model, [&] {
        TurnStart t = begin_turn(conversation, message, user_id_);
        Turn turn;
        turn.mode = Mode::Tokens;
        turn.observer = &rules;
        // The node-end callback feeds the same rules as observer events; the stop predicate asks
        // the caller's observer directly.
        impl_->graph.invoke(
            std::move(t.state), turn,
            [&](const std::string& node, const AgentState&) { rules.on_node_end(node); },
            [&] { return observer.keep_going(); });
        // Only tokens outside tool phases make up the stored reply, so tool lines sent to the
        // caller never enter the history.
        if (!final_reply.empty()) {
            t.buffer->add_message("assistant", final_reply);
            out.reply = final_reply;
        } else if (out.tools_ran) {
            // Only the tool lines were shown; the history still gets a reply, so
            // that the next turn knows the tools ran.
            t.buffer->add_message("assistant", TOOLS_DONE);
            out.reply = TOOLS_DONE;
        } else {
            // With neither text nor tools, the question is taken back and out.reply stays empty,
            // so the overload above records no memory.
            t.buffer->retract_last("user", message);
        }
    });
    return out;
}

void LumoGraphAgent::remember(const std::string& message, const std::string& reply) {
    impl_->record_memory(message, reply);
}

// Created lazily under the mutex: the conversation from the options when one was given, else a new
// ConversationBuffer; later calls return the same object, and the reference is used after the lock
// is released.
api::Conversation& LumoGraphAgent::own_conversation() {
    std::lock_guard<std::mutex> lock(impl_->conversation_mutex);
    if (!impl_->conversation)
        impl_->conversation =
            impl_->opts.conversation ? impl_->opts.conversation : std::make_shared<ConversationBuffer>();
    return *impl_->conversation;
}

// ---- care services -------------------------------------------------------------------------

std::optional<std::string> LumoGraphAgent::proactive_check() {
    // Without a ready memory there is nothing to base a message on, so none is produced.
    const auto memory = impl_->memory_if_ready();
    if (!memory) return std::nullopt;
    try {
        const json all = memory->get_all_memories();
        if (!all.is_array() || all.empty()) return std::nullopt;
        const QDateTime now = clock::now();
        const int h = now.time().hour();
        // Example: at 12:30 the hour is 12, which fails h <= 11 and matches h <= 13; hours 22 and
        // 23 fall through to the last phrase.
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
        // Only the last five memories enter the prompt; with three memories from is 0 and all
        // three are used. An item without a memory field still adds an empty bullet.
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
        // Each pass strips double quotes, then single quotes, from both ends; the second pass
        // catches what the first exposed, so '"hi"' becomes hi.
        for (int pass = 0; pass < 2; ++pass) reply = strip_char(strip_char(reply, '"'), '\'');
        const std::size_t n = text::code_point_count(reply);
        // Replies of two code points or fewer, the empty reply included, or of more than 30 are
        // rejected; the prompt's empty-string answer for no greeting therefore ends as nullopt.
        if (n > 2 && n <= 30) return reply;
        return std::nullopt;
    } catch (const std::exception& e) {
        qCWarning(lcAgent).noquote() << QStringLiteral("主动关怀生成失败: %1").arg(q(e.what()));
        return std::nullopt;
    }
}

// Searches memory for recent tasks with up to three results and greets only from 14 to 17 or 18 to
// 21 o'clock; at other hours, with no usable memory text or on an exception it returns nullopt.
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
        // The joined texts are shortened with text::left to 40 in the afternoon and 30 in the
        // evening before the ellipsis.
        if (h >= 14 && h <= 17) return "下午好！记得你最近在忙: " + text::left(joined, 40) + "… 进展如何？";
        if (h >= 18 && h <= 21)
            return "辛苦了！你最近在做的 " + text::left(joined, 30) + "… 有需要帮忙的吗？";
    } catch (const std::exception& e) {
        qCWarning(lcAgent).noquote() << QStringLiteral("个性化问候生成失败: %1").arg(q(e.what()));
    }
    return std::nullopt;
}

// Three fixed starters by hour: 6–11, 12–13, 14–17 and 18–21 each have a set, and any other hour
// (0–5, 22–23) gets the last one.
std::vector<std::string> LumoGraphAgent::get_conversation_starters() const {
    const int h = clock::now().time().hour();
    if (h >= 6 && h <= 11) return {"今天天气怎么样", "打开B站看看", "有什么好的学习建议吗"};
    if (h >= 12 && h <= 13) return {"帮我搜一下...", "打开...看看", "今天天气怎么样"};
    if (h >= 14 && h <= 17) return {"帮我看看...里有什么", "翻译一下...", "搜索一下...的用法"};
    if (h >= 18 && h <= 21) return {"今天学了什么新东西", "帮我回顾一下最近的进度", "有什么有趣的事情推荐"};
    return {"帮我规划一下明天", "总结一下今天的情况", "有什么值得关注的"};
}

}  // namespace lumora::ai
