// The chat window with the process-wide agent, talking to the loopback model provider: a
// tool call, then a Markdown answer streamed token by token into the reply bubble.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "fakes/fake_provider.h"
#include "funcUI/agent_chat.h"
#include "layer4ai/agent_runtime.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_service.h"
#include "layer4ai/mcp_bridge.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;
using lumora::fakes::ChatScript;

namespace {

// A fresh settings folder, a fixed morning and the custom provider pointed at `fake`.
void use_fake_provider(const fakes::FakeProvider& fake) {
    // Points QSettings at the test's temporary folder so the window reads and writes no real user
    // settings. The clock is frozen at 10:00 so time-dependent text is fixed.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, test::temp_root() + "/settings");
    clock::freeze(QDateTime(QDate(2026, 12, 16), QTime(10, 0)));
    env::set("LLM_PROVIDER", "custom");
    env::set("LLM_MODEL", "fake-model");
    env::set("CUSTOM_API_KEY", "sk-test");
    // The environment picks the custom provider, so every model request goes to the fake's base
    // URL with the test key.
    env::set("CUSTOM_BASE_URL", fake.base_url());
}

}  // namespace

TEST(AgentChatEndToEnd, ToolLineTableAndCodeStreamFromTheLoopbackProvider) {
    fakes::FakeProvider fake;
    use_fake_provider(fake);
    // Points the location service's base URL at the fake's root so any location lookup stays on
    // loopback. The test restores the default at its end.
    LLMService::set_tencent_location_base_url(fake.root_url());

    auto registry = std::make_shared<ToolRegistry>();
    ToolDefinition weather;
    weather.name = "get_weather";
    weather.description = "查询天气";
    // The tool always returns the same text, which the test then expects both in the reply bubble
    // and in the second model request.
    weather.func = [](const json&) { return json("深圳：晴，25°C"); };
    registry->register_tool(weather);
    // The control layer only hands the agent this registry. options.agent.control_layer returns it
    // whatever the context.
    struct Control : ControlLayerProvider {
        std::shared_ptr<ToolRegistry> r;
        std::shared_ptr<ToolRegistry> registry() override { return r; }
    };
    auto control = std::make_shared<Control>();
    control->r = registry;

    const std::string answer =
        "今天适合出门。\n\n| 城市 | 天气 |\n|---|---|\n| 深圳 | 晴 |\n\n```python\nprint('带伞吗？')\n```\n";
    // Two scripted model replies: first a call to get_weather, then the Markdown answer. This is
    // why exactly two completion requests are expected below.
    fake.push_chat(ChatScript::tools({{"call_1", "get_weather", R"({})"}}));
    fake.push_chat(ChatScript::text(answer));
    ai::AgentRuntimeImpl::Options options;
    options.agent.control_layer = [control](const ControlLayerContext&) { return control; };
    ai::AgentRuntimeImpl runtime(options);
    app::ThreadJobRunner jobs;
    auto buffer = std::make_shared<ConversationBuffer>();
    app::ChatSession session(jobs, runtime, buffer);
    {
        ui::AgentChatBubble window(session);
        window.show();
        // The agent is built on a worker. Sending before it exists would test the queued path
        // instead.
        QTRY_VERIFY_WITH_TIMEOUT(window.has_agent(), 20000);
        int chunks = 0;
        window.input()->setPlainText("深圳天气怎么样？");
        QTest::keyClick(window.input(), Qt::Key_Return);
        ASSERT_TRUE(window.streaming());
        // The chunk counter is connected only after Return, which works because streaming has
        // already begun synchronously and current_worker() exists.
        QObject::connect(window.current_worker(), &app::ChatTurn::chunk_received, [&] { ++chunks; });
        QTRY_VERIFY_WITH_TIMEOUT(!window.streaming(), 20000);

        ui::MarkdownBrowser* reply = window.message_views().back();
        // The bubble's source is the tool line ("\n🔧 " plus the tool's result plus a newline)
        // followed by the answer exactly as streamed.
        EXPECT_EQ(reply->markdown_source().toStdString(), "\n🔧 深圳：晴，25°C\n" + answer);
        EXPECT_GT(chunks, 5) << "token by token";
        QTRY_VERIFY(!reply->render_pending());
        EXPECT_TRUE(reply->toPlainText().contains("print('带伞吗？')"));
        EXPECT_EQ(window.status_colour(), "#a6e3a1");
        QWidget* row = reply->wrapper->findChild<QWidget*>("codeActions");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->findChildren<QPushButton*>().at(0)->text(), "python ▶");
        EXPECT_EQ(window.quick_replies().size(), 3);
    }
    const auto requests = fake.requests_to("/chat/completions");
    ASSERT_EQ(requests.size(), 2u);
    // The second request carries the tool's result as its last message, which shows the tool call
    // was answered before the answer was asked for.
    EXPECT_EQ(requests[1].json["messages"].back()["content"], "深圳：晴，25°C");

    LLMService::set_tencent_location_base_url("https://apis.map.qq.com");
}

// A configured MCP server that never answers `initialize`: the window opens at once and takes
// typing while the agent is built on a worker, and the first message is answered once the
// build gives up on that server.
TEST(AgentChatEndToEnd, ADeadMcpServerNeitherFreezesTheWindowNorLosesTheFirstMessage) {
    fakes::FakeProvider fake;
    use_fake_provider(fake);
    // FAKE_MCP_SILENT makes the stdio fake stay silent, and toolTimeout bounds how long the build
    // waits on it.
    const json dead{
        {"command", LUMORA_FAKE_MCP_STDIO}, {"env", {{"FAKE_MCP_SILENT", "1"}}}, {"toolTimeout", 2}};
    test::write_file(default_mcp_config_path(),
                     QByteArray::fromStdString(json{{"mcpServers", {{"dead", dead}}}}.dump()));
    // The MCP provider is registered so the runtime reads the config just written.
    // set_mcp_provider_factory(nullptr) at the end removes it again.
    register_mcp_provider();
    fake.push_chat(ChatScript::text("你好，我在。"));
    ai::AgentRuntimeImpl runtime;
    app::ThreadJobRunner jobs;
    auto buffer = std::make_shared<ConversationBuffer>();
    app::ChatSession session(jobs, runtime, buffer);
    {
        ui::AgentChatBubble window(session);
        window.show();
        // Right after show() the agent is still being built, which proves the window did not wait
        // for the MCP server.
        EXPECT_EQ(window.session().state(), app::ChatSession::AgentState::Building);
        EXPECT_TRUE(window.connection_label()->isVisible());
        EXPECT_EQ(window.connection_label()->text(), "正在连接…");
        QTest::keyClicks(window.input(), "hi");
        EXPECT_EQ(window.input()->toPlainText(), "hi");
        QTest::keyClick(window.input(), Qt::Key_Return);
        EXPECT_TRUE(window.streaming());
        // The message is held by the session until the build finishes. It is then sent without a
        // second Return.
        EXPECT_FALSE(window.has_agent()) << "the message waits for the agent";
        QTRY_VERIFY_WITH_TIMEOUT(!window.streaming(), 20000);
        EXPECT_EQ(window.message_views().back()->markdown_source(), "你好，我在。");
        EXPECT_TRUE(window.has_agent());
        EXPECT_FALSE(window.connection_label()->isVisible());
    }
    set_mcp_provider_factory(nullptr);
}

// "停止" against a provider that has gone silent: the request is aborted, what the bubble
// shows ends with the note, nothing of the stopped turn stays in the history, and the next
// message is taken at once and answered.
TEST(AgentChatEndToEnd, StopAbortsAStalledReplyAndTheNextMessageIsAnsweredAtOnce) {
    fakes::FakeProvider fake;
    use_fake_provider(fake);
    ChatScript stall = ChatScript::text("迟到的回答");
    // This reply never completes, so only the stop can end the first turn.
    stall.fault = fakes::Fault::Stall;
    fake.push_chat(stall);
    fake.push_chat(ChatScript::text("第二个回答"));
    ai::AgentRuntimeImpl runtime;
    app::ThreadJobRunner jobs;
    auto buffer = std::make_shared<ConversationBuffer>();
    app::ChatSession session(jobs, runtime, buffer);
    {
        ui::AgentChatBubble window(session);
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(window.has_agent(), 20000);
        window.input()->setPlainText("第一个问题");
        QTest::keyClick(window.input(), Qt::Key_Return);
        // Waits until the request has reached the fake, so the stop cancels a request in flight
        // instead of one not yet sent.
        QTRY_COMPARE_WITH_TIMEOUT(fake.requests_to("/chat/completions").size(), std::size_t(1), 10000);
        ASSERT_EQ(window.send_button()->text(), "停止");
        // The stop takes effect synchronously: streaming, the button text and the note all change
        // before the click returns.
        window.send_button()->click();
        EXPECT_FALSE(window.streaming());
        EXPECT_EQ(window.send_button()->text(), "▶");
        EXPECT_EQ(window.message_views().back()->markdown_source(), "（已停止）");

        window.input()->setPlainText("第二个问题");
        QTest::keyClick(window.input(), Qt::Key_Return);
        EXPECT_TRUE(window.streaming()) << "the next message is taken at once";
        QTRY_VERIFY_WITH_TIMEOUT(!window.streaming(), 10000);
        EXPECT_EQ(window.message_views().back()->markdown_source(), "第二个回答");

        // Esc in the input stops a reply too.
        fake.push_chat(stall);
        window.input()->setPlainText("第三个问题");
        QTest::keyClick(window.input(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(fake.requests_to("/chat/completions").size(), std::size_t(3), 10000);
        QTest::keyClick(window.input(), Qt::Key_Escape);
        EXPECT_FALSE(window.streaming());
    }
    const auto requests = fake.requests_to("/chat/completions");
    ASSERT_EQ(requests.size(), 3u);
    // The second request must not contain the first question, so the stopped turn was taken out of
    // the history before the next send.
    for (const auto& m : requests[1].json["messages"]) EXPECT_NE(m.value("content", ""), "第一个问题");
    QTest::qWait(200);  // the stopped turn's worker takes its question back
    const json kept = buffer->current_messages();
    // Only the second exchange is left: the first and third turns were both stopped and neither
    // stays in the buffer.
    ASSERT_EQ(kept.size(), 2u) << kept.dump();
    EXPECT_EQ(kept[0]["content"], "第二个问题");
    EXPECT_EQ(kept[1]["content"], "第二个回答");
}
