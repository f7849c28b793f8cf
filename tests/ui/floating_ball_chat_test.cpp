// The ball and its chat window: the centre click, documents dropped on the ball, and the
// proactive care notice while a chat window exists.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <atomic>

#include "funcUI/agent_chat.h"
#include "platform/clock.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"

using namespace lumora;
using namespace lumora::ui;

namespace {

class QuietAgent : public ChatAgent {
  public:
    std::optional<std::string> proactive;
    std::atomic<bool> asked_on_ui_thread{false};
    void stream_chat_astream(const std::string&, ai::AgentObserver& o) override { o.on_chunk("好的"); }
    void stream_chat(const std::string&, ai::AgentObserver&) override {}
    std::vector<std::string> get_conversation_starters() override { return {"a", "b", "c"}; }
    std::optional<std::string> get_proactive_message() override {
        if (QThread::currentThread() == qApp->thread()) asked_on_ui_thread = true;
        return proactive;
    }
};

class OneAgent : public ChatAgentSource {
  public:
    std::shared_ptr<QuietAgent> agent = std::make_shared<QuietAgent>();
    OneAgent() { set_chat_agent_source(this); }
    ~OneAgent() override { set_chat_agent_source(nullptr); }
    bool available() override { return true; }
    std::shared_ptr<ChatAgent> get_agent() override { return agent; }
    void reset_agent() override {}
};

struct BallChatTest : test::BallTest {
    OneAgent source;
    void SetUp() override {
        BallTest::SetUp();
        test::write_file(test::home() + "/coreball/config.json",
                         R"({"configured": true, "llm_provider": "custom", "llm_model": "m",
                             "custom_base_url": "http://127.0.0.1:9/v1", "custom_key": "k",
                             "profile_configured": true})");
        clock::freeze(QDateTime(QDate(2026, 12, 16), QTime(13, 30)));
    }
    std::unique_ptr<FloatingBall> chat_ball() {
        FeatureFlags flags;
        flags.agent_chat = true;
        auto ball = make_ball(flags);
        ball->show();
        return ball;
    }
};

}  // namespace

TEST_F(BallChatTest, CentreClickOpensOneChatWindowThatClosingDestroys) {
    auto ball = chat_ball();
    ball->center_func();
    QPointer<QWidget> chat = ball->center_gui;
    ASSERT_TRUE(chat);
    ASSERT_NE(qobject_cast<AgentChatBubble*>(chat.data()), nullptr);
    EXPECT_TRUE(chat->isVisible());
    EXPECT_TRUE(responder.messages.isEmpty());
    ball->center_func();
    EXPECT_EQ(ball->center_gui, chat) << "a second click only brings it forward";
    chat->close();
    QTRY_VERIFY(!chat);
    EXPECT_FALSE(ball->center_gui);
}

TEST_F(BallChatTest, DroppedDocumentsBecomeAPreparedQuestion) {
    auto ball = chat_ball();
    const QString pdf = test::temp_root() + "/报告.pdf";
    test::write_file(pdf, "x");
    ball->on_files_dropped({pdf});
    auto* chat = qobject_cast<AgentChatBubble*>(ball->center_gui.data());
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->input()->toPlainText(),
              "我拖入了一个PDF文件: " + pdf + "\n请帮我分析这个PDF文件（如需指定页码请告诉我）");
    EXPECT_EQ(chat->input()->textCursor().position(), chat->input()->toPlainText().size());
    EXPECT_FALSE(chat->streaming()) << "nothing is sent";
    const QString docx = test::temp_root() + "/b.DOCX";
    test::write_file(docx, "x");
    ball->on_files_dropped({docx});
    EXPECT_EQ(chat->input()->toPlainText(), "我拖入了一个Word文件: " + docx + "\n请帮我分析这个Word文件");
}

TEST_F(BallChatTest, ProactiveNoticeUsesTheAgentsMessageWhileAChatWindowExists) {
    auto ball = chat_ball();
    ball->center_func();
    ball->core().on_greeting_timer();
    EXPECT_EQ(ball->core().proactive_timer()->interval(), 3600000);
    EXPECT_TRUE(ball->core().proactive_timer()->isActive());
    QTRY_COMPARE(tray_messages, QStringList{"Lumo 小助手|午间小憩时间到～需要我帮你看点什么吗？|8000"});
    source.agent->proactive = "记得完成今天的目标";
    ball->core().on_greeting_timer();
    QTRY_COMPARE(tray_messages.size(), 2);
    EXPECT_EQ(tray_messages.back(), "Lumo 小助手|记得完成今天的目标|8000");
    EXPECT_FALSE(source.agent->asked_on_ui_thread) << "the agent is asked on a worker";
}
