// The ball and its chat window: the centre click, documents dropped on the ball, and the
// proactive care notice while a chat window exists.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProgressDialog>
#include <QTest>
#include <QThread>
#include <atomic>
#include <functional>
#include <mutex>

#include "funcUI/agent_chat.h"
#include "layer4ai/agent_interfaces.h"
#include "platform/clock.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"

using namespace lumora;
using namespace lumora::ui;

namespace {

// Agent stub: it records each question under the mutex, because turns run on a worker, and it
// answers "好的" both as a chunk and as its result.
class QuietAgent : public ChatAgent {
  public:
    std::optional<std::string> proactive;
    std::atomic<bool> asked_on_ui_thread{false};
    std::mutex mutex;
    std::vector<std::string> messages;  // what each turn was asked
    std::string stream_chat_astream(const std::string& message, api::Conversation&,
                                    ai::AgentObserver& o) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(message);
        }
        o.on_chunk("好的");
        return "好的";
    }
    std::vector<std::string> get_conversation_starters() override { return {"a", "b", "c"}; }
    std::optional<std::string> get_proactive_message() override {
        // Notes a call made on the GUI thread; the proactive test expects this never to happen.
        if (QThread::currentThread() == qApp->thread()) asked_on_ui_thread = true;
        return proactive;
    }
};

// Agent source that is always available and always hands out the same QuietAgent, so tests can
// inspect what it was asked.
class OneAgent : public ChatAgentSource {
  public:
    std::shared_ptr<QuietAgent> agent = std::make_shared<QuietAgent>();
    bool available() override { return true; }
    std::shared_ptr<ChatAgent> get_agent() override { return agent; }
    void reset_agent() override {}
    // Pictures go to the OCR provider the test registers, as the agent runtime's do.
    ai::OcrResult recognize_image(const std::string& path) override {
        // Delegates to make_ocr_provider, so whatever factory a test installs decides the result.
        return ai::make_ocr_provider()->recognize(path);
    }
};

// SetUp installs the agent source and writes a configured custom-provider config. Its loopback
// port 9 is never reached, because the stub agent answers.
struct BallChatTest : test::BallTest {
    OneAgent source;
    void SetUp() override {
        BallTest::SetUp();
        agent_source = &source;
        test::write_file(test::home() + "/coreball/config.json",
                         R"({"configured": true, "llm_provider": "custom", "llm_model": "m",
                             "custom_base_url": "http://127.0.0.1:9/v1", "custom_key": "k",
                             "profile_configured": true})");
        // At 13:30 the proactive test expects the midday message when the agent offers none.
        clock::freeze(QDateTime(QDate(2026, 12, 16), QTime(13, 30)));
    }
    // A shown ball built with agent_chat on, so a centre click or a drop can open the chat window.
    std::unique_ptr<FloatingBall> chat_ball() {
        FeatureFlags flags;
        flags.agent_chat = true;
        auto ball = make_ball(flags);
        ball->show();
        return ball;
    }
};

// An OCR provider answering from a function, on the worker that calls it.
struct StubOcr : ai::OcrProvider {
    std::function<ai::OcrResult(const std::string&)> answer;
    bool is_available() const override { return true; }
    ai::OcrResult recognize(const std::string& source) override { return answer(source); }
};

struct BallImageTest : BallChatTest {
    std::function<ai::OcrResult(const std::string&)> answer;
    // Stays true by default so the stub answers at once; a test lowers it to hold the worker
    // inside recognize.
    std::atomic<bool> release{true};  // the stub holds its answer until this is raised
    QStringList sources;              // what was recognised, as the worker saw it
    std::mutex sources_mutex;
    void SetUp() override {
        BallChatTest::SetUp();
        // Each provider the factory makes records the path it was given, polls every 2 ms until
        // release is raised, and then answers.
        ai::set_ocr_provider_factory([this] {
            auto stub = std::make_shared<StubOcr>();
            stub->answer = [this](const std::string& source) {
                {
                    std::lock_guard<std::mutex> lock(sources_mutex);
                    sources << QString::fromStdString(source);
                }
                while (!release) QThread::msleep(2);
                return answer(source);
            };
            return stub;
        });
    }
    void TearDown() override {
        // Raising release first lets any worker still waiting in the stub return before the
        // factory is cleared.
        release = true;
        ai::set_ocr_provider_factory(nullptr);
        BallChatTest::TearDown();
    }
    // The first visible progress dialog owned by the ball, or nullptr once it has closed.
    static QProgressDialog* busy_note(FloatingBall& ball) {
        for (auto* d : ball.findChildren<QProgressDialog*>())
            if (d->isVisible()) return d;
        return nullptr;
    }
};

}  // namespace

TEST_F(BallImageTest, ADroppedPictureIsReadOnAWorkerAndTheChatAnswersItsText) {
    auto ball = chat_ball();
    // The name has a space and non-ASCII characters, and the worker must receive the path
    // unchanged.
    const QString png = test::temp_root() + "/扫描 件.png";
    test::write_file(png, "\x89PNG");
    answer = [](const std::string&) { return ai::OcrResult{true, "发票\n金额：128 元", {}, {}}; };
    // Holds the worker so the busy note can be checked and no chat window can exist yet.
    release = false;
    ball->on_files_dropped({png});
    QProgressDialog* busy = busy_note(*ball);
    ASSERT_NE(busy, nullptr) << "a busy note while the picture is read";
    EXPECT_EQ(busy->windowTitle(), "OCR 识别");
    EXPECT_EQ(busy->labelText(), "正在识别图片...");
    EXPECT_EQ(busy->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(ball->center_gui) << "the chat opens only for a recognised picture";
    release = true;

    QTRY_VERIFY(ball->center_gui);
    auto* chat = qobject_cast<AgentChatBubble*>(ball->center_gui.data());
    ASSERT_NE(chat, nullptr);
    QTRY_VERIFY(!chat->streaming());
    EXPECT_EQ(busy_note(*ball), nullptr);
    // The picture was recognised once, with exactly the dropped path.
    EXPECT_EQ(sources, QStringList{png});
    const auto views = chat->message_views();
    ASSERT_GE(views.size(), 2);
    EXPECT_EQ(views[views.size() - 2]->markdown_source(), "🖼️ 提取图片信息: 扫描 件.png");
    EXPECT_EQ(views.back()->markdown_source(), "好的");
    std::lock_guard<std::mutex> lock(source.agent->mutex);
    EXPECT_EQ(source.agent->messages,
              std::vector<std::string>{"我上传了一张图片，识别出的文字内容是：\n\n发票\n金额：128 元\n\n"
                                       "请帮我分析或回答关于这张图片的问题。"});
    EXPECT_TRUE(responder.messages.isEmpty()) << responder.messages.join("; ").toStdString();
}

TEST_F(BallImageTest, FailuresAreWarningsAndTheOtherFilesAreHandledInTurn) {
    auto ball = chat_ball();
    const QString bad = test::temp_root() + "/a.JPG";
    const QString odd = test::temp_root() + "/b.tiff";
    const QString broken = test::temp_root() + "/c.webp";
    const QString pdf = test::temp_root() + "/d.pdf";
    for (const QString& f : {bad, odd, broken, pdf}) test::write_file(f, "x");
    // c.webp makes the stub throw; the other pictures get a failed result with an error text.
    answer = [](const std::string& source) -> ai::OcrResult {
        if (source.find("c.webp") != std::string::npos) throw std::runtime_error("上传线程崩溃");
        return {false, "", {}, "图片url化失败: HTTP 413:一般的问题是图片太大了"};
    };
    ball->on_files_dropped({bad, odd, broken, pdf});
    // What needs no worker is done at once, in order; the pictures' outcomes follow.
    EXPECT_EQ(responder.messages, QStringList{"不支持|不支持的文件类型：b.tiff"});
    auto* chat = qobject_cast<AgentChatBubble*>(ball->center_gui.data());
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->input()->toPlainText(),
              "我拖入了一个PDF文件: " + pdf + "\n请帮我分析这个PDF文件（如需指定页码请告诉我）");
    // Counts the bubbles now, so that a reply for a failed picture would show as a change.
    const int bubbles = chat->message_views().size();
    // Three messages: the refused tiff, the failed result for a.JPG, and the exception from
    // c.webp. The worker results are checked with contains because their order is not fixed.
    QTRY_COMPARE(responder.messages.size(), 3);
    EXPECT_TRUE(responder.messages.contains("识别失败|图片url化失败: HTTP 413:一般的问题是图片太大了"));
    EXPECT_TRUE(responder.messages.contains("识别失败|OCR 识别出错：上传线程崩溃"));
    QTRY_COMPARE(busy_note(*ball), nullptr);
    EXPECT_EQ(chat->message_views().size(), bubbles) << "no reply for a picture that was not read";
    EXPECT_FALSE(chat->streaming());
}

TEST_F(BallChatTest, CentreClickOpensOneChatWindowThatClosingDestroys) {
    auto ball = chat_ball();
    ball->center_func();
    QPointer<QWidget> chat = ball->center_gui;
    ASSERT_TRUE(chat);
    ASSERT_NE(qobject_cast<AgentChatBubble*>(chat.data()), nullptr);
    EXPECT_TRUE(chat->isVisible());
    EXPECT_TRUE(responder.messages.isEmpty());
    ball->center_func();
    // A second click brings the same window forward and creates no second one.
    EXPECT_EQ(ball->center_gui, chat) << "a second click only brings it forward";
    chat->close();
    // Closing destroys the window; the QPointer and the ball's center_gui both become null.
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
    // The cursor is at the end of the prepared text, and nothing is sent.
    EXPECT_EQ(chat->input()->textCursor().position(), chat->input()->toPlainText().size());
    EXPECT_FALSE(chat->streaming()) << "nothing is sent";
    const QString docx = test::temp_root() + "/b.DOCX";
    test::write_file(docx, "x");
    ball->on_files_dropped({docx});
    // The next drop replaces the input text; the extension match ignores case, so .DOCX counts as
    // a Word file.
    EXPECT_EQ(chat->input()->toPlainText(), "我拖入了一个Word文件: " + docx + "\n请帮我分析这个Word文件");
}

TEST_F(BallChatTest, ProactiveNoticeUsesTheAgentsMessageWhileAChatWindowExists) {
    auto ball = chat_ball();
    ball->center_func();
    // A greeting tick starts the proactive timer with a 3600000 ms interval, which is one hour.
    ball->core().on_greeting_timer();
    EXPECT_EQ(ball->core().proactive_timer()->interval(), 3600000);
    EXPECT_TRUE(ball->core().proactive_timer()->isActive());
    // The agent has no message, so the notice falls back to the midday text for the frozen 13:30,
    // shown for 8000 ms.
    QTRY_COMPARE(tray_messages, QStringList{"Lumo 小助手|午间小憩时间到～需要我帮你看点什么吗？|8000"});
    source.agent->proactive = "记得完成今天的目标";
    // Once the agent has a message, the next tick shows that message.
    ball->core().on_greeting_timer();
    QTRY_COMPARE(tray_messages.size(), 2);
    EXPECT_EQ(tray_messages.back(), "Lumo 小助手|记得完成今天的目标|8000");
    EXPECT_FALSE(source.agent->asked_on_ui_thread) << "the agent is asked on a worker";
}
