/*
 * Drives LumoGraphAgent turn by turn against a ScriptedModel. It covers the tool loop with
 * argument coercion and text-form calls, the step limit, the rules for what a streamed turn shows
 * and records, failures and cancellation, the cap on bound tools, the system prompt sections, the
 * cached location lookup, memory, and one end-to-end turn through the fake HTTP provider and
 * AgentRuntimeImpl. AgentTest freezes the clock, registers a drawing tool with required x and y
 * and a default colour, plus a tool returning 150 characters, and shares one ConversationBuffer so
 * each test can compare the recorded history. FakeMemory and Recorder capture what the agent
 * passes to memory and to its observer.
 */
#include "layer4ai/llm_agent.h"

#include <gtest/gtest.h>

#include <QDir>
#include <functional>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "layer4ai/agent_runtime.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/scripted_model.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "support/test_support.h"

using lumora::json;
using lumora::test::ScriptedModel;
using lumora::test::ScriptedReply;
using namespace lumora::ai;
namespace chat = lumora::chat;
namespace clk = lumora::clock;

namespace {

// A memory manager that answers from a list and records what it is given.
struct FakeMemory : MemoryProvider {
    // context is returned by every build_memory_context call, and items by both search_memory and
    // get_all_memories. The tests change them between calls.
    std::string context;
    json items = json::array();
    json added = json::array();
    int cleanups = 0;
    std::vector<std::string> queries;

    // Counts the call and returns 0 through the comma operator.
    int cleanup_expired() override { return ++cleanups, 0; }
    std::string build_memory_context(const std::string& message, int top_k) override {
        // Each entry is "message|top_k", e.g. "hi|5", so the tests see both the text and the count
        // asked for.
        queries.push_back(message + "|" + std::to_string(top_k));
        return context;
    }
    json add_memory(const json& messages, const json&, const std::string& bucket,
                    const std::string& source) override {
        // Each call is recorded as a [messages, bucket, source] triple, read back as added[0][1]
        // and added[0][2].
        added.push_back({messages, bucket, source});
        return json{{"results", json::array()}};
    }
    json search_memory(const std::string& query, int top_k) override {
        queries.push_back(query + "|" + std::to_string(top_k));
        return json{{"results", items}};
    }
    json get_all_memories() override { return items; }
};

struct Recorder : AgentObserver {
    std::vector<std::string> chunks;
    std::vector<std::pair<std::string, bool>> tokens;
    std::vector<std::string> tools, nodes;
    int stop_after_chunks = -1;
    void on_chunk(const std::string& t) override { chunks.push_back(t); }
    void on_token(const std::string& t, bool f) override { tokens.emplace_back(t, f); }
    void on_tool_end(const std::string& n, const std::string&) override { tools.push_back(n); }
    void on_node_end(const std::string& n) override { nodes.push_back(n); }
    // A negative stop_after_chunks never stops. With 1, the agent is told to stop as soon as the
    // first chunk arrives.
    bool keep_going() override {
        return stop_after_chunks < 0 || static_cast<int>(chunks.size()) < stop_after_chunks;
    }
    std::string joined() const {
        std::string s;
        for (const auto& c : chunks) s += c;
        return s;
    }
};

struct AgentTest : ::testing::Test {
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::vector<json> dot_calls;
    int locations = 0;
    std::shared_ptr<ConversationBuffer> buffer;

    void SetUp() override {
        // 2026-01-05 is a Monday, which is why prompts show "15:30 周一" until a test moves the
        // clock.
        clk::freeze(QDateTime(QDate(2026, 1, 5), QTime(15, 30)));  // a Monday afternoon
        buffer = std::make_shared<ConversationBuffer>();
        ToolDefinition dot;
        dot.name = "paint_draw_dot";
        dot.description = "画一个点";
        // color carries a default and size has none, so a call giving only x and y gets color
        // filled in and size left out.
        dot.parameters =
            make_parameters(json{{"x", {{"type", "integer"}, {"description", "x"}}},
                                 {"y", {{"type", "integer"}, {"description", "y"}}},
                                 {"color", {{"type", "string"}, {"description", "c"}, {"default", "black"}}},
                                 {"size", {{"type", "number"}, {"description", "s"}}}},
                            {"x", "y"});
        dot.required_params = {"x", "y"};
        dot.category = ToolCategory::PAINT;
        // get<int> throws on strings or non-integers, so these calls only succeed once the agent
        // has coerced x and y to integers.
        dot.func = [this](const json& args) {
            dot_calls.push_back(args);
            return json("已画点 (" + std::to_string(args["x"].get<int>()) + ", " +
                        std::to_string(args["y"].get<int>()) + ")");
        };
        registry->register_tool(dot);
        ToolDefinition now;
        now.name = "get_time";
        now.description = "现在几点";
        // 150 characters exceeds the 100 that streamed tool lines keep, so streams show this
        // output cut short with "...".
        now.func = [](const json&) { return json(std::string(150, 'z')); };
        registry->register_tool(now);
    }
    void TearDown() override {
        set_memory_provider_factory(nullptr);
        set_skills_provider_factory(nullptr);
    }

    // Memory is off unless asked for. locate counts lookups so caching can be checked, and returns
    // a place with non-zero coordinates.
    std::shared_ptr<LumoGraphAgent> make_agent(bool memory = false) {
        LumoGraphAgent::Options o;
        o.model = model;
        o.registry = registry;
        o.enable_memory = memory;
        o.conversation = buffer;
        o.locate = [this] {
            ++locations;
            return LocationResult{"广东省深圳市南山区", 22.5, 113.9};
        };
        return std::make_shared<LumoGraphAgent>(o);
    }
    // Pairs of [role, content] from the buffer's window, so whole histories compare as one JSON
    // value.
    json buffer_roles() const {
        json out = json::array();
        for (const auto& m : buffer->get_window_messages()) out.push_back({m.role, m.content});
        return out;
    }
};

// Returns the first message's text only when it is the system message, and empty otherwise.
std::string system_of(const std::vector<chat::Message>& call) {
    return call.empty() || call[0].role != chat::Role::System ? std::string() : call[0].content;
}

}  // namespace

TEST_F(AgentTest, ToolLoopCoercesArgumentsAndFeedsResultsBack) {
    auto agent = make_agent();
    EXPECT_EQ(agent->tool_count(), 2u);
    EXPECT_EQ(agent->tool_list_text(), "paint_draw_dot(['x', 'y', 'color', 'size']), get_time([])");
    // x arrives as the string "100" and y as 200.0. Both must reach the tool as integers, with
    // color taken from its default.
    model->push_call("paint_draw_dot", json{{"x", "100"}, {"y", 200.0}}, "call_1");
    model->push_text("画好了");
    EXPECT_EQ(agent->chat("画个点"), "画好了");

    ASSERT_EQ(dot_calls.size(), 1u);
    EXPECT_EQ(dot_calls[0], (json{{"x", 100}, {"y", 200}, {"color", "black"}}));
    const auto calls = model->calls();
    ASSERT_EQ(calls.size(), 2u);
    const auto& second = calls[1];
    // The second model call repeats the system prompt and the user text, then the assistant's call
    // and the tool result matched by id call_1.
    ASSERT_EQ(second.size(), 4u);  // system, user, assistant call, tool result
    EXPECT_EQ(second[1].content, "画个点");
    EXPECT_EQ(second[2].tool_calls.at(0).id, "call_1");
    EXPECT_EQ(second[3].role, chat::Role::Tool);
    EXPECT_EQ(second[3].tool_call_id, "call_1");
    EXPECT_EQ(second[3].content, "已画点 (100, 200)");
    // The tools bound to the model carry types and defaults.
    EXPECT_EQ(model->last_tools()[0]["function"]["parameters"]["properties"]["color"],
              (json{{"type", "string"}, {"default", "black"}}));
    EXPECT_EQ(buffer_roles(),
              json::array({json::array({"user", "画个点"}), json::array({"assistant", "画好了"})}));

    // A call whose arguments do not fit gives the model an error result and the loop goes on.
    model->push_call("paint_draw_dot", json{{"x", "left"}, {"y", 1}}, "call_2");
    model->push_call("no_such_tool", json::object(), "call_3");
    model->push_text("好吧");
    EXPECT_EQ(agent->chat("再画一个"), "好吧");
    const auto all = model->calls();
    EXPECT_EQ(all[3].back().content.rfind("错误: 工具 'paint_draw_dot' 参数无效: 参数 'x' 应为整数", 0), 0u);
    EXPECT_EQ(all[4].back().content, "错误: 未知工具 'no_such_tool'");
    // History goes in front of the new message.
    EXPECT_EQ(all[2][1].content, "画个点");
    EXPECT_EQ(all[2][2].content, "画好了");
    EXPECT_EQ(all[2][3].content, "再画一个");
}

TEST_F(AgentTest, TextFormCallsRunAndUnknownNamesStayText) {
    auto agent = make_agent();
    // Text naming a registered tool with key=value arguments runs it. Quoted and bare values both
    // parse, and "200" is coerced like a structured argument. The call gets the id
    // "call_text_<name>_<index>", and the assistant message's text is cleared.
    model->push_text("我来画 paint_draw_dot(x=100, y='200', color=red)");
    model->push_text("完成");
    EXPECT_EQ(agent->chat("画点"), "完成");
    ASSERT_EQ(dot_calls.size(), 1u);
    EXPECT_EQ(dot_calls[0], (json{{"x", 100}, {"y", 200}, {"color", "red"}}));
    EXPECT_EQ(model->calls()[1][2].tool_calls.at(0).id, "call_text_paint_draw_dot_0");
    EXPECT_EQ(model->calls()[1][2].content, "");

    // print is not a registered tool, so the text stays the reply and nothing runs.
    model->push_text("试试 print(x=1) 吧");
    EXPECT_EQ(agent->chat("随便"), "试试 print(x=1) 吧");
    EXPECT_EQ(dot_calls.size(), 1u);
}

TEST_F(AgentTest, StepLimitStopsEveryForm) {
    auto agent = make_agent();
    chat::ToolCall loop;
    loop.name = "get_time";
    loop.id = "again";
    // The fallback answers every request with the same get_time call, so only the step limit ends
    // the turn.
    model->set_fallback(ScriptedReply{"", {loop}, false, {}});
    EXPECT_EQ(agent->chat("一直调用"), "任务执行复杂度过高，已自动停止。请简化请求或分步执行。");
    EXPECT_EQ(model->call_count(), 25u);  // 50 steps: memory, then 25 model calls and 24 tool runs

    Recorder tokens;
    const TurnOutcome stopped = agent->stream_chat_astream("一直调用", tokens);
    EXPECT_TRUE(stopped.failed);
    EXPECT_EQ(tokens.chunks.back(), "任务执行复杂度过高，已自动停止。请简化请求或分步执行。");
    // Each of the 24 tool runs streams one line, then the stop text follows as the 25th chunk.
    EXPECT_EQ(tokens.chunks.size(), 25u);  // 24 tool lines, then the stop text
    // A failed turn records only the user message.
    const json roles = buffer_roles();
    EXPECT_EQ(roles.back(), (json{"user", "一直调用"}));
}

TEST_F(AgentTest, TokenStreamRules) {
    auto agent = make_agent();
    // A preamble, a structured call, then the answer: the preamble joins the final reply.
    chat::ToolCall call;
    call.name = "paint_draw_dot";
    call.id = "c1";
    call.args = json{{"x", 1}, {"y", 2}};
    // The third field marks the reply as riding on a tool-call fragment. Here it is false, so the
    // preamble "好的，" is shown and becomes part of the final reply.
    model->push({"好的，", {call}, false, {}});
    model->push_text("画完了。");
    Recorder r;
    const TurnOutcome out = agent->stream_chat_astream("画", r);
    EXPECT_EQ(r.joined(), "好的，\n🔧 已画点 (1, 2)\n画完了。");
    EXPECT_EQ(out.reply, "好的，画完了。");
    EXPECT_EQ(buffer_roles().back(), (json{"assistant", "好的，画完了。"}));
    EXPECT_EQ(r.tools, std::vector<std::string>{"paint_draw_dot"});
    EXPECT_EQ(r.nodes, (std::vector<std::string>{"retrieve_memory", "agent", "tools", "agent"}));

    // Text that rides on a tool-call fragment marks a tool phase: nothing is shown until the
    // agent node ends.
    model->push({"内部文字", {call}, true, {}});
    model->push_text("好");
    Recorder phase;
    agent->stream_chat_astream("画", phase);
    EXPECT_EQ(phase.joined(), "\n🔧 已画点 (1, 2)\n好");
    EXPECT_TRUE(std::find(phase.tokens.begin(), phase.tokens.end(),
                          std::make_pair(std::string("内部"), true)) != phase.tokens.end());

    // Text-form calls are visible while streaming; long tool output is cut to 100 characters.
    model->push_text("get_time()");
    model->push_text("");
    Recorder visible;
    const TurnOutcome silent = agent->stream_chat_astream("几点", visible);
    EXPECT_EQ(visible.joined(), "get_time()\n🔧 " + std::string(100, 'z') + "...\n");
    EXPECT_EQ(silent.reply, "get_time()");

    // Tools ran and the model fell silent.
    model->push_call("get_time", json::object());
    model->push_text("");
    Recorder only_tools;
    const TurnOutcome quiet = agent->stream_chat_astream("几点了", only_tools);
    EXPECT_EQ(only_tools.joined(), "\n🔧 " + std::string(100, 'z') + "...\n");
    EXPECT_EQ(quiet.reply, "工具已执行完成。");
    EXPECT_EQ(buffer_roles().back(), (json{"assistant", "工具已执行完成。"}));
}

// A tool result's own line breaks reach the chat as line separators, so that its tool line
// stays one line for the layout and keeps its lines on screen.
TEST_F(AgentTest, ToolLinesKeepTheResultsLines) {
    ToolDefinition list;
    list.name = "web_list_favorites";
    list.description = "收藏夹";
    list.func = [](const json&) { return json("收藏夹:\n1. B站\r\n2. 知乎"); };
    registry->register_tool(list);
    auto agent = make_agent();
    model->push_call("web_list_favorites", json::object());
    model->push_text("好的");
    Recorder r;
    agent->stream_chat_astream("收藏", r);
    // "\n" and "\r\n" inside the result both become U+2028, so only the line's own framing uses
    // real newlines.
    EXPECT_NE(std::find(r.chunks.begin(), r.chunks.end(), "\n🔧 收藏夹:\u20281. B站\u20282. 知乎\n"),
              r.chunks.end())
        << r.joined();
}

// An empty reply takes its question back as a failed turn does: every form leaves the history one
// user message, one reply, and the next request never carries two user messages in a row. The
// blocking form does not claim a task was done when no tool ran.
TEST_F(AgentTest, EmptyRepliesKeepTheHistoryAlternating) {
    auto agent = make_agent();
    model->push_text("你好呀");
    EXPECT_EQ(agent->chat("你好"), "你好呀");
    const json before = buffer_roles();
    const std::vector<std::function<void()>> silent_turns = {
        [&] { EXPECT_EQ(agent->chat("嗯"), "（模型没有返回内容）"); },
        [&] {
            Recorder r;
            EXPECT_TRUE(agent->stream_chat_astream("嗯", r).reply.empty());
        },
    };
    for (std::size_t i = 0; i < silent_turns.size(); ++i) {
        SCOPED_TRACE(i);
        model->push_text("");
        silent_turns[i]();
        EXPECT_EQ(buffer_roles(), before);
    }
    model->push_text("在的");
    Recorder next;
    agent->stream_chat_astream("还在吗", next);
    const auto sent = model->calls().back();
    // Every pair of adjacent messages in the last request is checked for two user roles in a row.
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_FALSE(sent[i].role == chat::Role::User && sent[i - 1].role == chat::Role::User)
            << "two user messages in a row at " << i;

    model->push_call("get_time", json::object());
    model->push_text("");
    // A tool ran, so the blocking form's empty reply becomes a completion text, worded differently
    // from the streamed form's.
    EXPECT_EQ(agent->chat("几点了"), "任务已执行完成。");
    EXPECT_EQ(buffer_roles().back(), (json{"assistant", "任务已执行完成。"}));
}

TEST_F(AgentTest, FailuresAndCancellation) {
    auto agent = make_agent();
    model->push({"", {}, false, "服务器错误"});
    // The blocking form folds the model error into its returned text behind a fixed apology.
    EXPECT_EQ(agent->chat("你好"), "抱歉，出了点问题: 服务器错误");
    // A streamed turn's failure is its outcome's error, not a chunk of the reply, and the
    // question it never answered is taken back.
    const json before_failures = buffer_roles();
    model->push({"", {}, false, "服务器错误"});
    Recorder r;
    // The streamed form reports a user-facing message in error, emits no chunks and leaves the
    // history unchanged.
    const TurnOutcome tokens = agent->stream_chat_astream("你好", r);
    EXPECT_TRUE(tokens.failed);
    EXPECT_EQ(tokens.error, "模型服务暂时出错（HTTP 500）。请稍后再试。");
    EXPECT_TRUE(r.chunks.empty());
    EXPECT_EQ(buffer_roles(), before_failures);

    // The caller stops after the first chunk: no tool runs, nothing is recorded, not even
    // the question the stopped turn never answered.
    model->push({"先说一句话", {}, false, {}});
    const json before = buffer_roles();
    Recorder stop;
    // keep_going turns false after the first chunk, so the turn ends with cancelled and emitted
    // both set and records nothing.
    stop.stop_after_chunks = 1;
    const TurnOutcome out = agent->stream_chat_astream("停", stop);
    EXPECT_TRUE(out.cancelled);
    EXPECT_TRUE(out.emitted);
    EXPECT_EQ(stop.chunks.size(), 1u);
    EXPECT_EQ(buffer_roles(), before);
}

// More tools than a request may carry: the first ones in the registry's order are bound (the
// built-in tools come first); the rest are not offered.
TEST_F(AgentTest, AtMostTheRequestLimitOfToolsIsBound) {
    const std::size_t before = registry->entries().size();
    // With the two fixture tools first, MAX_BOUND_TOOLS + 2 extras exceed the cap. Only
    // MAX_BOUND_TOOLS - 2 extras fit, so the last bound one is mcp_extra_(MAX_BOUND_TOOLS - 3) and
    // four are left out.
    for (std::size_t i = 0; i < MAX_BOUND_TOOLS + 2; ++i) {
        ToolDefinition t;
        t.name = "mcp_extra_" + std::to_string(i);
        t.description = "extra";
        t.func = [](const json&) { return json("ok"); };
        registry->register_tool(t);
    }
    auto agent = make_agent();
    agent->chat("你好");
    const json bound = model->last_tools();
    ASSERT_EQ(bound.size(), MAX_BOUND_TOOLS);
    EXPECT_EQ(bound[0]["function"]["name"], registry->entries()[0].name) << "the built-in tools first";
    EXPECT_EQ(bound.back()["function"]["name"], "mcp_extra_" + std::to_string(MAX_BOUND_TOOLS - before - 1));
}

TEST_F(AgentTest, SystemPromptSections) {
    auto agent = make_agent();
    // An empty memory string gives the "暂无记忆" placeholder. The prompt opens with the persona line
    // and ends with four newlines.
    const std::string p = agent->build_system_prompt("");
    EXPECT_EQ(p.rfind("你是「Lumo 小助手」，Lumora 的智能伙伴。你温暖、体贴、高效。\n\n\n## 你的身份\n", 0),
              0u);
    EXPECT_NE(
        p.find("## 工具使用规则\n工具列表：paint_draw_dot(['x', 'y', 'color', 'size']), get_time([])\n"),
        std::string::npos);
    EXPECT_NE(p.find("## 当前环境\n- 当前时间：2026-01-05 15:30 周一\n- 当前位置：广东省深圳市南山区\n\n"),
              std::string::npos);
    EXPECT_NE(p.find("## 用户的记忆\n暂无记忆\n\n\n\n"), std::string::npos);
    EXPECT_EQ(p.substr(p.size() - 4), "\n\n\n\n");

    // A persona holding only a speaking style still gets the default persona sentence.
    ASSERT_TRUE(lumora::config::save_ball_persona("", "", "", "温柔地说话"));
    EXPECT_EQ(ball_persona_section(), "你是「Lumo 小助手」，Lumora 的智能伙伴。你温暖、体贴、高效。");
    // The personality is cut to 100 characters plus "...". With a name, role and style set, the
    // tool-assistant sentence is appended.
    ASSERT_TRUE(lumora::config::save_ball_persona("小光", "学习搭子", std::string(101, 'p'), "简短"));
    EXPECT_EQ(ball_persona_section(),
              "你是「小光」，学习搭子。 性格特征：" + std::string(100, 'p') +
                  "... 说话风格：简短 同时你也是一个高效的系统控制助手，能通过调用工具帮用户完成实际操作。");
    ASSERT_TRUE(lumora::config::save_ball_persona("", "编程老师", "", ""));
    EXPECT_EQ(ball_persona_section(),
              "你是编程老师，Lumora 的智能伙伴。 "
              "同时你也是一个高效的系统控制助手，能通过调用工具帮用户完成实际操作。");
    // The empty middle field is omitted from the profile section; only nickname and goal lines
    // appear.
    ASSERT_TRUE(lumora::config::save_user_profile("阿明", "", "考研"));
    EXPECT_EQ(user_profile_section(), "\n## 关于用户\n- 用户昵称：阿明\n- 当前目标：考研");

    // The first root_goal has empty text and is skipped, so the goal section shows the second. An
    // unparsable file yields no section.
    lumora::test::write_file(
        QDir(lumora::test::home()).filePath("time4days/task.txt"),
        R"([{"__type__": "root_goal", "text": ""}, {"__type__": "root_goal", "text": "读完第三章"}])");
    const std::string with_goal = agent->build_system_prompt("- 喜欢猫");
    EXPECT_NE(with_goal.find("## 用户的记忆\n- 喜欢猫\n\n## 今日总目标\n读完第三章\n\n"), std::string::npos);
    EXPECT_EQ(with_goal.rfind("你是编程老师", 0), 0u);
    lumora::test::write_file(QDir(lumora::test::home()).filePath("time4days/task.txt"), "not json");
    EXPECT_EQ(today_goal_section(), "");
}

TEST_F(AgentTest, LocationIsLookedUpOncePer300Seconds) {
    auto agent = make_agent();
    // The first prompt looks up the place and caches the environment. Within 300 s the whole
    // section, time included, is reused.
    agent->build_system_prompt("");
    clk::advance_ms(299 * 1000);
    const std::string cached = agent->build_system_prompt("");
    EXPECT_EQ(locations, 1);
    EXPECT_NE(cached.find("- 当前时间：2026-01-05 15:30 周一"), std::string::npos);  // the cached value
    // 299 s plus 2 s is 301 s past the lookup, so the cache expires. A second lookup happens, and
    // the time reads 15:35.
    clk::advance_ms(2 * 1000);
    const std::string fresh = agent->build_system_prompt("");
    EXPECT_EQ(locations, 2);
    EXPECT_NE(fresh.find("- 当前时间：2026-01-05 15:35 周一"), std::string::npos);
    EXPECT_EQ(environment_time_line(QDateTime(QDate(2026, 1, 11), QTime(8, 5))),
              "- 当前时间：2026-01-11 08:05 周日");

    // Coordinates of zero mean the lookup failed: no place line.
    LumoGraphAgent::Options o;
    o.model = model;
    o.registry = registry;
    // The place text here is an error and both coordinates are 0, so the prompt has no place line.
    o.locate = [] { return LocationResult{"定位失败: 无效的key", 0, 0}; };
    LumoGraphAgent nowhere(o);
    EXPECT_EQ(nowhere.build_system_prompt("").find("当前位置"), std::string::npos);
}

TEST_F(AgentTest, MemoryIsBroughtUpOnceAndFedBothWays) {
    auto memory = std::make_shared<FakeMemory>();
    memory->context = "- 用户喜欢猫";
    int factories = 0;
    // The factory is called once for "default_user" at the first turn, not when the agent is made.
    set_memory_provider_factory([&](const std::string& user) {
        ++factories;
        EXPECT_EQ(user, "default_user");
        return memory;
    });
    auto agent = make_agent(true);
    EXPECT_TRUE(agent->memory_enabled());
    EXPECT_FALSE(agent->proactive_check());  // the manager comes with the first turn
    model->push_text("你好呀，今天想做点什么？");
    // Both turns query memory with top_k 5. Only the longer message is stored, in the "temp"
    // bucket with source "extracted".
    agent->chat("hi");  // two characters: buffer only
    model->push_text("好的，我记住了你喜欢猫。");
    agent->chat("我喜欢猫咪和狗狗");
    EXPECT_EQ(factories, 1);
    EXPECT_EQ(memory->cleanups, 1);
    EXPECT_EQ(memory->queries, (std::vector<std::string>{"hi|5", "我喜欢猫咪和狗狗|5"}));
    ASSERT_EQ(memory->added.size(), 1u);
    EXPECT_EQ(memory->added[0][0][0], (json{{"role", "user"}, {"content", "我喜欢猫咪和狗狗"}}));
    EXPECT_EQ(memory->added[0][1], "temp");
    EXPECT_EQ(memory->added[0][2], "extracted");
    EXPECT_NE(system_of(model->calls()[1]).find("## 用户的记忆\n- 用户喜欢猫\n"), std::string::npos);

    // Greetings from memories.
    memory->items = json::array(
        {{{"memory", "在准备考研数学，每天刷题三小时以上，目标是一百三十分以上的好成绩"}}, {{"memory", ""}}});
    // Afternoon and evening use different templates, each with the memory text shortened and
    // ending "…". The empty memory entry is not used, and at 10:00 no greeting is produced.
    EXPECT_EQ(*agent->get_proactive_message(),
              "下午好！记得你最近在忙: 在准备考研数学，每天刷题三小时以上，目标是一百三十分以上的好成绩… "
              "进展如何？");
    clk::freeze(QDateTime(QDate(2026, 1, 5), QTime(19, 0)));
    EXPECT_EQ(*agent->get_proactive_message(),
              "辛苦了！你最近在做的 在准备考研数学，每天刷题三小时以上，目标是一百三十分以上的好… "
              "有需要帮忙的吗？");
    clk::freeze(QDateTime(QDate(2026, 1, 5), QTime(10, 0)));
    EXPECT_FALSE(agent->get_proactive_message());

    // Surrounding spaces and quote marks are stripped from the model's reply. The request is a
    // single message starting with the time of day and the known memories.
    model->push_text("  \"'早上好，记得吃早饭'\"  ");
    EXPECT_EQ(*agent->proactive_check(), "早上好，记得吃早饭");
    const std::string care = model->calls().back().at(0).content;
    EXPECT_EQ(care.rfind("现在是上午（2026-01-05 10:00）。\n你了解到的用户信息：\n- 在准备考研", 0), 0u);
    EXPECT_EQ(model->calls().back().size(), 1u);
    // A one-character reply gives no message.
    model->push_text("好");
    EXPECT_FALSE(agent->proactive_check());
    EXPECT_EQ(agent->get_conversation_starters(),
              (std::vector<std::string>{"今天天气怎么样", "打开B站看看", "有什么好的学习建议吗"}));
}

TEST_F(AgentTest, FailingMemoryEngineSwitchesMemoryOff) {
    // A throwing factory turns memory off without failing the turn, and a null factory leaves new
    // agents without memory.
    set_memory_provider_factory(
        [](const std::string&) -> std::shared_ptr<MemoryProvider> { throw std::runtime_error("no key"); });
    auto agent = make_agent(true);
    model->push_text("你好，很高兴见到你");
    EXPECT_EQ(agent->chat("你好，我是新用户"), "你好，很高兴见到你");
    EXPECT_FALSE(agent->memory_enabled());
    EXPECT_FALSE(agent->proactive_check());
    set_memory_provider_factory(nullptr);
    EXPECT_FALSE(make_agent(true)->memory_enabled());
}

TEST_F(AgentTest, OneTurnThroughTheLoopbackProviderEndToEnd) {
    lumora::fakes::FakeProvider fake;
    // The environment selects a custom provider at the fake's URL, and the location service is
    // pointed at the fake too. It is restored at the end so later tests keep the default.
    lumora::env::set("LLM_PROVIDER", "custom");
    lumora::env::set("LLM_MODEL", "fake-model");
    lumora::env::set("CUSTOM_API_KEY", "sk-test");
    lumora::env::set("CUSTOM_BASE_URL", fake.base_url());
    LLMService::set_tencent_location_base_url(fake.root_url());

    // The control layer hands over the fixture's registry, and close records whether the runtime
    // released it.
    struct Control : ControlLayerProvider {
        std::shared_ptr<ToolRegistry> r;
        bool closed = false;
        std::shared_ptr<ToolRegistry> registry() override { return r; }
        void close() override { closed = true; }
    };
    auto control = std::make_shared<Control>();
    control->r = registry;

    // The tool call's arguments arrive as a JSON string with x quoted, so x is coerced from "7" to
    // 7 before the tool runs.
    fake.push_chat(lumora::fakes::ChatScript::tools({{"call_9", "paint_draw_dot", R"({"x": "7", "y": 8})"}}));
    fake.push_chat(lumora::fakes::ChatScript::text("点已经画好了，在 (7, 8)。"));

    AgentRuntimeImpl::Options options;
    options.agent.conversation = buffer;
    options.agent.control_layer = [control](const ControlLayerContext&) { return control; };
    AgentRuntimeImpl runtime(options);
    auto agent = runtime.graph_agent();
    // graph_agent returns the same agent on repeated calls.
    EXPECT_EQ(agent, runtime.graph_agent());
    Recorder r;
    const TurnOutcome out = agent->stream_chat_astream("在 7,8 画个点", r);
    EXPECT_EQ(out.reply, "点已经画好了，在 (7, 8)。");
    ASSERT_EQ(dot_calls.size(), 1u);
    EXPECT_EQ(dot_calls[0], (json{{"x", 7}, {"y", 8}, {"color", "black"}}));
    EXPECT_EQ(r.joined(), "\n🔧 已画点 (7, 8)\n点已经画好了，在 (7, 8)。");
    EXPECT_GT(r.chunks.size(), 3u);  // token by token

    const auto requests = fake.requests_to("/chat/completions");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].json["stream"].get<bool>());
    EXPECT_EQ(requests[0].json["tools"][0]["function"]["name"], "paint_draw_dot");
    const json second = requests[1].json["messages"];
    EXPECT_EQ(second.back()["role"], "tool");
    EXPECT_EQ(second.back()["tool_call_id"], "call_9");
    EXPECT_EQ(second.back()["content"], "已画点 (7, 8)");

    // The standalone fake's per-turn tool call: every new user message runs the tool once.
    fake.set_default_chat(lumora::fakes::ChatScript::text("又画好了。"));
    // The responder adds one tool call for each new user message, so two turns give two more tool
    // runs, three in all.
    fake.set_chat_responder(lumora::fakes::tool_call_per_turn("paint_draw_dot", R"({"x": 1, "y": "2"})"));
    for (int turn = 0; turn < 2; ++turn) EXPECT_EQ(agent->chat("再画一个点"), "又画好了。");
    ASSERT_EQ(dot_calls.size(), 3u);
    EXPECT_EQ(dot_calls[2], (json{{"x", 1}, {"y", 2}, {"color", "black"}}));

    // The running turn's agent outlives reset_agent; the last holder closes the control layer.
    runtime.reset_agent();
    EXPECT_FALSE(control->closed);
    agent.reset();
    EXPECT_TRUE(control->closed);

    buffer->save();
    const json file = json::parse(
        lumora::test::read_file(QDir(lumora::test::home()).filePath("knowledge_files/short_term_buffer.json"))
            .toStdString());
    // Three turns, each of one user message and one reply, make six saved messages.
    ASSERT_EQ(file["current_messages"].size(), 6u);
    EXPECT_EQ(file["current_messages"][0]["content"], "在 7,8 画个点");
    EXPECT_EQ(file["current_messages"][1]["content"], "点已经画好了，在 (7, 8)。");
    LLMService::set_tencent_location_base_url("https://apis.map.qq.com");
}
