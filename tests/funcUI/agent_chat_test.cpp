/*
 * Widget tests for the chat window and its parts, with ScriptedSource and ScriptedAgent standing
 * in for the agent layer. The fixture builds a ChatSession over the source and a ThreadJobRunner,
 * and open() shows the window. send() types text and presses Return, and idle_after_reply() is
 * polled until the turn ends. Turns run on worker threads, so the agent's gate and turn counter
 * are atomics that the test thread flips while a turn is held. The OCR tests install a gated
 * provider factory for the same purpose. The last tests drive a MarkdownBrowser's pacing clock by
 * hand.
 */
#include "funcUI/agent_chat.h"

#include <Qsci/qsciscintilla.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "funcUI/logEditor.h"
#include "layer4ai/agent_interfaces.h"
#include "platform/clock.h"
#include "platform/desktop/x11.h"
#include "scripted_responder.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ui;

namespace {

// An agent whose turns are scripted: each turn hands its chunks to the observer, optionally
// waiting for a gate first, or throws.
class ScriptedAgent : public ChatAgent {
  public:
    // Each chunk is handed to the observer in order. An empty list makes a turn that says nothing.
    std::vector<std::string> chunks;
    std::string astream_error;  // non-empty: the token stream throws this
    std::string failure;        // non-empty: the turn ends with this failure after its chunks
    std::string notice_text;
    int delay_ms = 0;  // before each chunk
    // While false, every turn blocks before its first chunk, so a test can act while a reply is
    // under way.
    std::atomic<bool> gate_open{true};
    // Counted before the gate wait, so a held turn already counts as started.
    std::atomic<int> turns{0};
    // Four starters, while the window shows only the first three.
    std::vector<std::string> starters{"帮我搜一下...", "今天天气怎么样", "讲个笑话", "第四个不显示"};

    std::string stream_chat_astream(const std::string&, api::Conversation&,
                                    ai::AgentObserver& observer) override {
        ++turns;
        while (!gate_open) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (const std::string& c : chunks) {
            // A stopped or cleared turn returns here, before delivering the next chunk.
            if (!observer.keep_going()) return {};
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            observer.on_chunk(c);
        }
        // Both errors come after all chunks. astream_error is checked first, so it wins when both
        // are set.
        if (!astream_error.empty()) throw std::runtime_error(astream_error);
        if (!failure.empty()) throw app::TurnFailed(failure);
        return {};
    }
    std::vector<std::string> get_conversation_starters() override { return starters; }
    std::optional<std::string> get_proactive_message() override { return std::nullopt; }
    std::string notice() override { return notice_text; }
};

class ScriptedSource : public ChatAgentSource {
  public:
    bool layer_available = true;
    std::string build_error;
    std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
    int resets = 0;

    bool available() override { return layer_available; }
    std::shared_ptr<ChatAgent> get_agent() override {
        // A non-empty build_error makes every build fail. The tests clear it to let the next
        // rebuild succeed.
        if (!build_error.empty()) throw std::runtime_error(build_error);
        return agent;
    }
    // Counts how often the window asked for a rebuild, so tests can check the old agent was
    // dropped.
    void reset_agent() override { ++resets; }
    // Pictures go to the OCR provider the test registers, as the agent runtime's do.
    ai::OcrResult recognize_image(const std::string& path) override {
        return ai::make_ocr_provider()->recognize(path);
    }
    // The same conversation every time, so a test can add history to it directly and see the
    // window clear it.
    std::shared_ptr<api::Conversation> open_conversation() override { return conversation; }
    std::shared_ptr<api::MemoryConversation> conversation = std::make_shared<api::MemoryConversation>();
};

void press_key(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(w, Qt::Key(key), mods);
}

QStringList texts_of(const QList<MarkdownBrowser*>& views) {
    QStringList out;
    for (auto* v : views) out << v->toPlainText();
    return out;
}

struct AgentChat : ::testing::Test {
    ScriptedSource source;
    app::ThreadJobRunner jobs;
    app::ChatSession session{jobs, source};
    std::unique_ptr<AgentChatBubble> window;
    std::vector<QUrl> opened;

    void SetUp() override {
        // Each test gets fresh settings in the temporary folder and an afternoon clock at 15:00,
        // which is why the default greeting is the afternoon one.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, test::temp_root() + "/settings");
        clock::freeze(QDateTime(QDate(2026, 12, 16), QTime(15, 0)));
        // Links the window opens are only recorded here, so a test can check which ones got
        // through.
        set_link_opener([this](const QUrl& u) { opened.push_back(u); });
    }
    void TearDown() override {
        if (window) {
            // The gate is opened before the window goes, so a turn held at the gate can finish and
            // its worker end.
            source.agent->gate_open = true;
            window.reset();
        }
        set_link_opener(nullptr);
        // Puts back the default limit, which ZeroChunksAreSaidErrorsAreCutAndTimeOutsReported
        // shortens to 30 ms.
        app::ChatSession::set_time_limit_ms(qint64(app::ChatTurn::TIME_LIMIT_SECONDS) * 1000);
    }
    AgentChatBubble* open() {
        window = std::make_unique<AgentChatBubble>(session);
        window->show();
        return window.get();
    }
    void send(const QString& text) {
        window->input()->setPlainText(text);
        press_key(window->input(), Qt::Key_Return);
    }
    // qWait(0) first runs queued events, so a finished turn's completion has reached the window
    // before streaming() is read.
    bool idle_after_reply() {
        QTest::qWait(0);
        return !window->streaming();
    }
};

}  // namespace

TEST_F(AgentChat, InputSendsOnEnterBreaksOnShiftEnterAndGrowsToItsCap) {
    ChatInput box;
    box.show();
    ChatInput* input = &box;
    int sends = 0;
    QObject::connect(input, &ChatInput::send_requested, [&] { ++sends; });
    QTest::keyClicks(input, "ab");
    // Shift+Return inserts a line break instead of sending.
    press_key(input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(input, "c");
    EXPECT_EQ(input->toPlainText(), "ab\nc");
    EXPECT_EQ(sends, 0);
    // The keypad Enter key sends as Return does, and leaves the text in the box.
    press_key(input, Qt::Key_Enter);
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(input->toPlainText(), "ab\nc") << "Enter inserts nothing";

    input->setPlainText("x");
    EXPECT_EQ(input->height(), ChatInput::MIN_HEIGHT);
    // Ten lines need more than the cap, so the box stops growing at MAX_HEIGHT.
    input->setPlainText("1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
    EXPECT_EQ(input->height(), ChatInput::MAX_HEIGHT);
}

TEST_F(AgentChat, ReplyStreamsIntoABubbleWithCodeActionsCopyAndQuickReplies) {
    // The chunks cover a tool line, a table and three fenced blocks tagged python, c++ and
    // nothing, which the code row below turns into three buttons.
    source.agent->chunks = {"先查一下。",
                            "\n🔧 搜索结果：晴\n",
                            "\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n",
                            "```python\nprint('hi')\n```\n\n",
                            "```c++\nint x;\n```\n",
                            "```\nplain\n```"};
    open();
    EXPECT_TRUE(window->quick_replies().isEmpty()) << "no quick replies before the first reply";
    QTRY_COMPARE(window->status_colour(), QString("#a6e3a1"));
    std::vector<QString> sent;
    QObject::connect(window.get(), &AgentChatBubble::message_sent,
                     [&](const QString& t) { sent.push_back(t); });
    // The spaces around the text are trimmed before message_sent fires.
    send("  你好  ");
    EXPECT_EQ(sent, std::vector<QString>{"你好"});
    EXPECT_TRUE(window->streaming());
    EXPECT_TRUE(window->send_button()->isEnabled()) << "it stops the reply";
    EXPECT_EQ(window->send_button()->text(), "停止");
    QTRY_VERIFY(idle_after_reply());

    const auto views = window->message_views();
    // Three bubbles are expected: the greeting, the user's message and the reply.
    ASSERT_EQ(views.size(), 3);  // greeting, user, reply
    EXPECT_EQ(views[1]->markdown_source(), "你好");
    MarkdownBrowser* reply = views[2];
    std::string expected;
    for (const auto& c : source.agent->chunks) expected += c;
    EXPECT_EQ(reply->markdown_source().toStdString(), expected);
    QTRY_VERIFY(!reply->render_pending());
    EXPECT_TRUE(reply->toPlainText().contains("print('hi')"));
    EXPECT_EQ(window->status_colour(), "#a6e3a1");
    EXPECT_TRUE(window->send_button()->isEnabled());
    EXPECT_EQ(window->send_button()->text(), "▶");

    QStringList quick;
    for (auto* b : window->quick_replies()) quick << b->text();
    EXPECT_EQ(quick, QStringList({"帮我搜一下...", "今天天气怎么样", "讲个笑话"}));
    // Clicking a quick reply fills the input instead of sending.
    window->quick_replies()[0]->click();
    EXPECT_EQ(window->input()->toPlainText(), "帮我搜一下...");
    // The cursor lands before the trailing "...": "帮我搜一下" is 5 characters, so it sits at 5 in the
    // 8-character text.
    EXPECT_EQ(window->input()->textCursor().position(), QString("帮我搜一下").size());

    // One button per fenced block, in order, "c++" read as its own block.
    QWidget* row = reply->wrapper->findChild<QWidget*>("codeActions");
    ASSERT_NE(row, nullptr);
    QStringList labels;
    for (auto* b : row->findChildren<QPushButton*>()) labels << b->text();
    EXPECT_EQ(labels, QStringList({"python ▶", "c++ ▶", "code ▶"}));
    EXPECT_EQ(row->findChild<QLabel*>()->text(), "Code:");

    // The second button (c++) opens the editor on its second tab with the C/C++ language and the
    // block's code, without the fences.
    row->findChildren<QPushButton*>()[1]->click();
    QPointer<LogEditWindow> editor = window->code_editor_window();
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->windowTitle().contains("对话"));
    EXPECT_EQ(editor->tab_widget->currentIndex(), 1);
    EXPECT_EQ(editor->lang_combo->currentText(), "C/C++");
    EXPECT_EQ(editor->code_editor->text(), "int x;");
    // The window is reused here, not reopened: code_editor_window() stays the same object.
    row->findChildren<QPushButton*>()[2]->click();  // untagged: Python, same window
    EXPECT_EQ(window->code_editor_window(), editor);
    EXPECT_EQ(editor->lang_combo->currentText(), "Python");
    EXPECT_EQ(editor->code_editor->text(), "plain");
    editor->close();

    // Copy takes the source, tool line included, never the rendered text.
    reply->copy_button->show();
    window->_copy_markdown(reply);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), expected);
    EXPECT_EQ(reply->copy_button->text(), "已复制");
    // After "已复制" the label returns to "复制" within three seconds.
    QTRY_COMPARE_WITH_TIMEOUT(reply->copy_button->text(), QString("复制"), 3000);
}

TEST_F(AgentChat, EnterWhileStreamingIsIgnoredAndClearingDropsTheRunningReply) {
    // The gate holds the first turn, so "second" arrives while a reply is under way.
    source.agent->gate_open = false;
    source.agent->chunks = {"late ", "chunk"};
    open();
    send("first");
    ASSERT_TRUE(window->streaming());
    send("second");
    // A message sent during streaming is ignored and stays in the input. The bubble count also
    // stays at greeting, user and reply.
    EXPECT_EQ(window->input()->toPlainText(), "second") << "the text stays in the box";
    EXPECT_EQ(window->message_views().size(), 3);

    QPointer<app::ChatTurn> old_worker = window->current_worker();
    // History is added to the conversation directly, to show that clearing empties the session's
    // conversation and not only the bubbles.
    source.conversation->add_message("user", "earlier");
    source.conversation->add_message("assistant", "earlier reply");
    window->_clear_chat();
    EXPECT_TRUE(session.conversation().get_window_messages().empty()) << "清空 reaches the session's history";
    EXPECT_FALSE(window->streaming());
    EXPECT_EQ(window->status_colour(), "#a6e3a1");
    // qWait(0) lets the clear's queued work run before the bubbles are counted.
    QTest::qWait(0);
    ASSERT_EQ(window->message_views().size(), 1);
    EXPECT_EQ(window->message_views()[0]->markdown_source(), "对话已清空，可以开始新对话了。");

    // A new message is accepted at once; the stopped turn's output goes nowhere.
    source.agent->gate_open = true;
    source.agent->chunks = {"new reply"};
    send("again");
    EXPECT_TRUE(window->streaming());
    QTRY_VERIFY(idle_after_reply());
    // Waits until the stopped turn's worker is deleted, which the QPointer shows by going null.
    QTRY_VERIFY(!old_worker);
    // The extra 50 ms gives any late chunk from the old worker time to arrive before the bubbles
    // are counted.
    QTest::qWait(50);
    const auto views = window->message_views();
    ASSERT_EQ(views.size(), 3);
    EXPECT_EQ(views[2]->markdown_source(), "new reply");
}

TEST_F(AgentChat, ZeroChunksAreSaidErrorsAreCutAndTimeOutsReported) {
    open();
    source.agent->chunks = {};
    send("silence");
    QTRY_VERIFY(idle_after_reply());
    // An empty reply shows a placeholder, and the status colour stays as for a success.
    EXPECT_EQ(window->message_views().back()->toPlainText(), "（模型没有返回内容）")
        << "the placeholder does not stand as the answer";
    EXPECT_EQ(window->status_colour(), "#a6e3a1");

    // The stream fails: the error is cut at 200, and the turn is not run again.
    source.agent->astream_error = std::string(150, 'e') + std::string(100, 'x');
    const int turns_before = source.agent->turns;
    send("boom");
    QTRY_VERIFY(idle_after_reply());
    // The error shows as text: its punctuation is escaped in the source.
    EXPECT_EQ(window->message_views().back()->markdown_source(),
              QString("**出错:** ") + QString(150, 'e') + QString(50, 'x') + "\\.\\.\\.");
    EXPECT_EQ(window->status_colour(), "#f38ba8");
    EXPECT_TRUE(window->send_button()->isEnabled());
    // A thrown error ends the turn after exactly one run of the agent, with no retry.
    EXPECT_EQ(source.agent->turns, turns_before + 1);

    source.agent->astream_error.clear();
    source.agent->chunks = {"a", "b"};
    // Two chunks at 60 ms each against a 30 ms limit force a time-out. The text shown is the fixed
    // time-out message, not the 30 ms limit.
    source.agent->delay_ms = 60;
    app::ChatSession::set_time_limit_ms(30);
    send("slow");
    QTRY_VERIFY(idle_after_reply());
    EXPECT_EQ(window->message_views().back()->markdown_source(), "**出错:** 对话超时（480秒），请重试");
}

// A turn the agent ends with a failure keeps what arrived, turns the dot red and leaves the
// next step to the user: no quick replies.
TEST_F(AgentChat, AFailedTurnKeepsWhatArrivedAndOffersNoQuickReplies) {
    open();
    source.agent->chunks = {"我先看看"};
    send("first");
    QTRY_VERIFY(idle_after_reply());
    // The first, successful turn does show quick replies, so their absence later is due to the
    // failure.
    ASSERT_TRUE(window->quick_reply_row()->isVisible());

    source.agent->failure = "无法连接到模型服务 127.0.0.1:9，请确认网络畅通、服务已经启动，并检查 Base URL。";
    send("second");
    QTRY_VERIFY(idle_after_reply());
    // Chunks that arrived stay in place, followed by a blank line and the error. The dots and the
    // colon of the address are escaped.
    EXPECT_EQ(
        window->message_views().back()->markdown_source(),
        "我先看看\n\n**出错:** 无法连接到模型服务 127\\.0\\.0\\.1\\:9，请确认网络畅通、服务已经启动，并检查 "
        "Base URL。");
    EXPECT_EQ(window->status_colour(), "#f38ba8");
    EXPECT_FALSE(window->quick_reply_row()->isVisible());
}

// What the agent says about itself (memory off on this service) is told once, not per turn.
TEST_F(AgentChat, TheAgentsNoticeIsToldOnce) {
    source.agent->notice_text = "当前模型服务不提供向量接口，长期记忆未开启";
    source.agent->chunks = {"好"};
    open();
    QTRY_VERIFY(window->has_agent());
    send("hi");
    QTRY_VERIFY(idle_after_reply());
    send("again");
    QTRY_VERIFY(idle_after_reply());
    // The notice appears in exactly one bubble after two turns.
    EXPECT_EQ(texts_of(window->message_views()).count("当前模型服务不提供向量接口，长期记忆未开启"), 1);
}

TEST_F(AgentChat, AgentMissingOrFailingStillGreets) {
    // With the layer unavailable the window still opens. It shows the greeting and a warning, and
    // the status colour is the failure one.
    source.layer_available = false;
    open();
    EXPECT_EQ(window->status_colour(), "#f38ba8");
    EXPECT_EQ(texts_of(window->message_views()),
              QStringList(
                  {"下午好！ 有什么可以帮你的吗？", "⚠️ AI 服务不可用，请检查模型配置。"}));
    send("hi");
    // A message sent without an agent is answered at once with a fixed bubble, and no turn runs.
    EXPECT_EQ(window->message_views().back()->markdown_source(), "Agent 不可用");
    EXPECT_FALSE(window->streaming());

    source.layer_available = true;
    source.build_error = "no key";
    // The rebuild drops the old agent and fails on build_error. reset_agent() is called once, and
    // the failure appears in a bubble.
    window->_rebuild_service();
    QTRY_COMPARE(window->message_views().back()->markdown_source(),
                 QString("⚠️ Agent 初始化失败: no key"));
    EXPECT_EQ(source.resets, 1);
    EXPECT_FALSE(window->has_agent());

    source.build_error.clear();
    window->_rebuild_service();
    QTRY_VERIFY(window->has_agent());
    EXPECT_EQ(window->status_colour(), "#a6e3a1");
}

TEST_F(AgentChat, MealRemindersFollowTheClock) {
    // At 7:30 the breakfast note is part of the greeting bubble.
    clock::freeze(QDateTime(QDate(2026, 12, 16), QTime(7, 30)));
    open();
    EXPECT_EQ(window->message_views()[0]->markdown_source(),
              "早上好！ 有什么可以帮你的吗？\n\n🍳 早餐时间到了，记得吃早餐哦！");
    clock::advance_ms(60000);
    // Two checks one minute later add only one more note, so repeated checks in the same window do
    // not pile up notes.
    window->_check_meal_time();
    window->_check_meal_time();
    ASSERT_EQ(window->message_views().size(), 2) << "the first check in a window adds the note once more";
    EXPECT_EQ(window->message_views()[1]->markdown_source(), "🍳 早餐时间到了，记得吃早餐哦！");
    // At 8:31 no further note is added, so the breakfast window has ended by then.
    clock::freeze(QDateTime(QDate(2026, 12, 16), QTime(8, 31)));
    window->_check_meal_time();
    EXPECT_EQ(window->message_views().size(), 2);
    EXPECT_EQ(window->meal_timer()->interval(), AgentChatBubble::MEAL_CHECK_MS);

    // Hour to greeting: 22 and 5 both get the late-night text, while 6, 12, 17 and 21 each get
    // their own part of the day.
    const std::pair<int, const char*> greetings[] = {{6, "早上好！"},          {12, "中午好！"},
                                                     {17, "下午好！"},         {21, "晚上好！"},
                                                     {22, "这么晚还没休息？"}, {5, "这么晚还没休息？"}};
    for (const auto& [hour, text] : greetings)
        EXPECT_EQ(AgentChatBubble::greeting_for_hour(hour), text) << hour;
}

// Many code blocks: every button keeps its text's width and stays inside the bubble, the row
// wrapping as often as it must.
TEST_F(AgentChat, ManyCodeBlocksWrapTheirButtonsInsideTheBubble) {
    std::string reply;
    // Fourteen tagged blocks make more buttons than one row can hold.
    for (int i = 0; i < 14; ++i) reply += "```javascript\nlet x = " + std::to_string(i) + ";\n```\n\n";
    source.agent->chunks = {reply};
    open();
    send("代码");
    QTRY_VERIFY(idle_after_reply());
    MarkdownBrowser* view = window->message_views().back();
    QWidget* row = view->wrapper->findChild<QWidget*>("codeActions");
    ASSERT_NE(row, nullptr);
    // Waits so the row's layout settles before the buttons are measured.
    QTest::qWait(50);
    const auto buttons = row->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 14);
    for (QPushButton* b : buttons) {
        // No button is squeezed below its size hint.
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
        const QRect in_wrapper(b->mapTo(view->wrapper, QPoint(0, 0)), b->size());
        EXPECT_LE(in_wrapper.right(), view->wrapper->width()) << "inside the bubble";
    }
    // The last button sits lower than the first, so the row broke into at least two lines.
    EXPECT_GT(buttons.back()->mapTo(row, QPoint(0, 0)).y(), buttons.front()->mapTo(row, QPoint(0, 0)).y())
        << "the row wrapped";
}

// A reply has its final width from its first chunk on; its links and inline code read apart
// from its text on the dark bubble.
TEST_F(AgentChat, AReplyKeepsOneWidthAndColoursItsLinksAndCode) {
    // The first chunk is a single character and each chunk waits 150 ms, so the bubble's width can
    // be measured while only that character shows.
    source.agent->chunks = {"短",
                            "\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n见 [文档](https://example.com) 与 `x`"};
    source.agent->delay_ms = 150;
    open();
    send("表格");
    MarkdownBrowser* reply = nullptr;
    // Polls until the newest bubble shows just the first chunk, keeping that bubble in reply.
    QTRY_VERIFY((reply = window->message_views().back())->markdown_source() == "短");
    QTest::qWait(30);
    const int streaming_width = reply->wrapper->width();
    QTRY_VERIFY(idle_after_reply());
    QTest::qWait(30);
    EXPECT_EQ(reply->wrapper->width(), streaming_width);
    // More than 400 pixels shows the width is the column's, not one fitted to a single character.
    EXPECT_GT(streaming_width, 400) << "the column's width, not the first word's";

    QColor link, code;
    for (QTextBlock b = reply->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            // The fragment texts pick out the link "文档" and the inline code "x" to read their
            // colours.
            if (it.fragment().text() == "文档") link = f.foreground().color();
            if (it.fragment().text() == "x") code = f.foreground().color();
        }
    EXPECT_EQ(link, QColor("#89b4fa"));
    EXPECT_EQ(code, QColor("#f5c2e7"));
}

// No compositor: the translucent margin and the panel's corners are cut away, not black.
TEST_F(AgentChat, WithoutACompositorTheWindowIsCutToItsPanel) {
    // The probe reports no compositor, so the window must set a mask.
    x11::set_compositor_probe([] { return std::optional<bool>(false); });
    open();
    const QRegion mask = window->mask();
    EXPECT_FALSE(mask.isEmpty());
    const int m = AgentChatBubble::kPanelMargin;
    // The outer margin is outside the mask, and so is a point just inside the panel's rounded
    // corner. A point on the top edge past the corner radius is inside.
    EXPECT_FALSE(mask.contains(QPoint(0, 0))) << "the translucent margin";
    EXPECT_FALSE(mask.contains(QPoint(m + 1, m + 1))) << "the panel's rounded corner";
    EXPECT_TRUE(mask.contains(QPoint(m + AgentChatBubble::kPanelRadius, m + 1))) << "the panel's top edge";
    EXPECT_TRUE(mask.contains(window->rect().center()));
    window->hide();
    // The probe is read again on show, so hiding and showing with a compositor clears the mask.
    x11::set_compositor_probe([] { return std::optional<bool>(true); });
    window->show();
    EXPECT_TRUE(window->mask().isEmpty()) << "a compositor blends the margin itself";
    // Resets the probe so later tests do not see the stub.
    x11::set_compositor_probe(nullptr);
}

TEST_F(AgentChat, BubblesFitTheirTextAndRefuseForeignLinks) {
    open();
    MarkdownBrowser* one = window->_append_message(BubbleRole::User, "好");
    // Two hundred 'w' characters make one word with no break point. It must still wrap within the
    // 340-pixel cap.
    MarkdownBrowser* wide = window->_append_message(BubbleRole::User, QString(200, 'w'));
    QTest::qWait(20);
    EXPECT_GE(one->height(), 36);
    EXPECT_LE(wide->width(), 340);
    int lines = 0;
    for (QTextBlock b = wide->document()->begin(); b.isValid(); b = b.next())
        lines += b.layout()->lineCount();
    EXPECT_GT(lines, 1) << "a long word wraps inside the view";
    // The view is at least 20 pixels taller than its document, so no line is clipped.
    EXPECT_GE(wide->height(), int(wide->document()->size().height()) + 20)
        << "no part of the text is cut off";

    MarkdownBrowser* links = window->_append_message(
        BubbleRole::Assistant, "[web](https://example.com) [file](file:///etc/passwd) [mail](mailto:a@b.c)");
    // Each address is clicked in turn, including one missing from the text. Only https and mailto
    // reach the opener; the file address and the custom scheme are refused.
    for (const char* url : {"https://example.com", "file:///etc/passwd", "vscode://open", "mailto:a@b.c"})
        emit links->anchorClicked(QUrl(url));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], QUrl("https://example.com"));
    EXPECT_EQ(opened[1], QUrl("mailto:a@b.c"));
}

TEST_F(AgentChat, OpensBesideTheBallClampedToItsScreen) {
    QWidget ball;
    ball.resize(100, 100);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ball.show();
    ball.move(area.left() + 50, area.top() + 300);
    QTest::qWait(0);

    // The third argument is the ball the window is placed against.
    window = std::make_unique<AgentChatBubble>(session, nullptr, &ball);
    window->show();
    window->_position_window();
    // The window opens 11 pixels to the right of the ball's frame.
    EXPECT_EQ(window->x(), ball.frameGeometry().right() + 11);
    // Centred on the ball's height as far as the screen allows (the offscreen screen is
    // shorter than the window, which then keeps its title bar on the screen).
    const int centred = ball.frameGeometry().center().y() - AgentChatBubble::HEIGHT / 2;
    EXPECT_EQ(window->y(), area.height() >= AgentChatBubble::HEIGHT ? centred : area.top());
    // Near the screen's right corner it opens left of the ball, clear of it (the ball stays
    // reachable), and fully on the screen.
    ball.move(area.right() - 100, area.bottom() - 100);
    window->_position_window();
    EXPECT_EQ(window->frameGeometry().right(), ball.frameGeometry().left() - 11);
    EXPECT_FALSE(window->frameGeometry().intersects(ball.frameGeometry()));
    EXPECT_GE(window->frameGeometry().left(), area.left());
    // The window's top is clamped so its bottom stays on the screen, but never above the top of
    // the available area.
    EXPECT_EQ(window->y(), std::max(area.top(), area.bottom() + 1 - AgentChatBubble::HEIGHT));
}

TEST_F(AgentChat, ImageRecognitionWithoutTheOcrServiceFailsInItsBubble) {
    test::ScriptedResponder responder;
    open();
    // The responder answers the image prompt in the order texts were pushed. A blank answer adds
    // no bubble.
    responder.texts.push_back(QString("  "));
    window->_on_image_button();
    EXPECT_EQ(window->message_views().size(), 1) << "a blank answer does nothing";
    responder.texts.push_back(QString("/tmp/x.png"));
    // No OCR provider factory is set in this test, so recognition fails in its own bubble.
    window->_on_image_button();
    EXPECT_TRUE(window->streaming());
    QTRY_VERIFY(!window->streaming());
    const auto views = window->message_views();
    ASSERT_EQ(views.size(), 3);
    EXPECT_EQ(views[1]->markdown_source(), "🖼️ 识别图片: /tmp/x.png");
    // The refusal names the key, as a dropped picture's does.
    EXPECT_TRUE(views[2]->document()->toPlainText().startsWith(
        "图片识别失败： OCR 服务未初始化，请检查 API 配置（ZHIPU_API_KEY）"))
        << views[2]->document()->toPlainText().toStdString();
    EXPECT_EQ(window->status_colour(), "#f38ba8");
}

namespace {

// An OCR provider held at a gate, answering with a fixed text.
struct GatedOcr : ai::OcrProvider {
    // The gate is shared with OcrOnAGate, so the test opens it for every provider the factory
    // made.
    std::shared_ptr<std::atomic<bool>> gate;
    std::shared_ptr<std::string> seen;
    std::string text;
    std::string fail;  // non-empty: the recognition fails with this text
    bool is_available() const override { return true; }
    ai::OcrResult recognize(const std::string& source) override {
        *seen = source;
        while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // A failed result carries fail as its last field, with no text.
        if (!fail.empty()) return {false, {}, {}, fail};
        return {true, text, {}, {}};
    }
};

struct OcrOnAGate {
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::string> seen = std::make_shared<std::string>();
    std::string fail;
    explicit OcrOnAGate(std::string text) {
        // The factory captures this, so OcrOnAGate must outlive every recognition. It reads fail
        // each time it makes a provider, so changing fail later affects the next recognition.
        ai::set_ocr_provider_factory([this, text] {
            auto ocr = std::make_shared<GatedOcr>();
            ocr->gate = gate;
            ocr->seen = seen;
            ocr->text = text;
            ocr->fail = fail;
            return ocr;
        });
    }
    ~OcrOnAGate() {
        *gate = true;
        ai::set_ocr_provider_factory(nullptr);
    }
};

}  // namespace

TEST_F(AgentChat, ImageRecognitionRunsOnTheSessionsRunnerAndTheReplyFollowsItsText) {
    test::ScriptedResponder responder;
    // 498 ASCII letters plus three CJK characters make 501 code points, one more than the bubble
    // shows.
    const std::string text = std::string(498, 'a') + "文字多";  // 501 code points
    OcrOnAGate ocr(text);
    open();
    QTRY_VERIFY(window->has_agent());
    source.agent->chunks = {"这是", "一张发票"};
    // A quoted path with a trailing space: the space is trimmed but the quotes reach the provider
    // as typed.
    responder.texts.push_back(QString("\"/tmp/a b.png\" "));
    window->_on_image_button();
    // With the gate closed the recognition is the one running job.
    EXPECT_EQ(window->session().jobs().running(), 1) << "the recognition is a job of the core's runner";
    EXPECT_TRUE(window->streaming());
    *ocr.gate = true;
    QTRY_VERIFY(!window->streaming());
    EXPECT_EQ(*ocr.seen, "\"/tmp/a b.png\"") << "the sub-agent cleans the source, not the window";
    const auto views = window->message_views();
    // Four bubbles: the greeting, the image line, the recognised text and the agent's reply.
    ASSERT_EQ(views.size(), 4);
    EXPECT_EQ(views[1]->markdown_source(), "🖼️ 识别图片: \"/tmp/a b.png\"");
    // The recognised text and the reply are two bubbles, the text shown as it reads.
    EXPECT_EQ(views[2]->document()->toPlainText(),
              QString("图片识别结果：\n") + QString(498, 'a') + "文字...");
    EXPECT_EQ(views[3]->markdown_source(), "这是一张发票");
    EXPECT_EQ(window->status_colour(), "#a6e3a1");
}

// Recognition answers the chat cannot pass on as they are: nothing recognised is said as such
// (the model is not asked about nothing), and a service's error text shows as text, with no
// heading, colour or live link of its own.
TEST_F(AgentChat, ImageRecognitionSaysWhenNothingWasReadAndShowsErrorsAsText) {
    test::ScriptedResponder responder;
    OcrOnAGate ocr("  \n ");
    *ocr.gate = true;
    open();
    QTRY_VERIFY(window->has_agent());
    responder.texts.push_back(QString("/tmp/blank.png"));
    window->_on_image_button();
    QTRY_VERIFY(!window->streaming());
    auto views = window->message_views();
    ASSERT_EQ(views.size(), 3);
    // Text that is only whitespace counts as nothing recognised, and the agent is never asked.
    EXPECT_EQ(views[2]->markdown_source(), "（图片中没有识别到文字）");
    EXPECT_EQ(source.agent->turns, 0);

    const std::string hostile =
        "<h1>BIG</h1><font color=red>RED</font> <a href=https://evil.example>点我领奖</a>";
    // The new fail value applies to the provider made for the next picture.
    ocr.fail = hostile;
    responder.texts.push_back(QString("/tmp/x.png"));
    window->_on_image_button();
    QTRY_VERIFY(!window->streaming());
    views = window->message_views();
    ASSERT_EQ(views.size(), 5);
    QTextDocument* doc = views[4]->document();
    // The markup appears verbatim as text.
    EXPECT_EQ(doc->toPlainText(), QString("图片识别失败： ") + QString::fromStdString(hostile));
    // No block is a heading, no fragment is a link and nothing is drawn red, so the markup was not
    // rendered.
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        EXPECT_EQ(b.blockFormat().headingLevel(), 0);
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            EXPECT_FALSE(it.fragment().charFormat().isAnchor());
            EXPECT_FALSE(it.fragment().charFormat().foreground().color() == QColor(Qt::red));
        }
    }
    EXPECT_EQ(source.agent->turns, 0);
}

// The stop button covers a recognition as it covers a reply: the job is dropped, the bubble says
// it stopped, and the next message goes out at once.
TEST_F(AgentChat, StopEndsARecognitionUnderWay) {
    test::ScriptedResponder responder;
    OcrOnAGate ocr("迟到的文字");
    open();
    QTRY_VERIFY(window->has_agent());
    responder.texts.push_back(QString("/tmp/slow.png"));
    window->_on_image_button();
    ASSERT_TRUE(window->streaming());
    EXPECT_EQ(window->send_button()->text(), "停止");
    // The stop works while the recognition is held at the gate, before any text exists.
    window->send_button()->click();
    EXPECT_FALSE(window->streaming());
    EXPECT_EQ(window->send_button()->text(), "▶");
    auto views = window->message_views();
    ASSERT_EQ(views.size(), 3);
    EXPECT_EQ(views[2]->markdown_source(), "（已停止）");
    *ocr.gate = true;
    QTRY_COMPARE(window->session().jobs().running(), 0);
    QTest::qWait(50);
    EXPECT_EQ(window->message_views()[2]->markdown_source(), "（已停止）") << "the late text is dropped";
    source.agent->chunks = {"在的"};
    window->input()->setPlainText("还在吗");
    // _send_message() is called directly to send the next message right after the stop.
    window->_send_message();
    QTRY_VERIFY(!window->streaming());
    views = window->message_views();
    ASSERT_EQ(views.size(), 5);
    EXPECT_EQ(views[4]->markdown_source(), "在的");
}

TEST_F(AgentChat, ClearingDuringARecognitionDropsItsOutcome) {
    test::ScriptedResponder responder;
    OcrOnAGate ocr("迟到的文字");
    open();
    QTRY_VERIFY(window->has_agent());
    responder.texts.push_back(QString("https://img.example.com/a.png"));
    window->_on_image_button();
    ASSERT_TRUE(window->streaming());
    // Clearing during the recognition ends streaming at once, and the agent is never asked.
    window->_clear_chat();
    EXPECT_FALSE(window->streaming());
    *ocr.gate = true;
    QTRY_COMPARE(window->session().jobs().running(), 0);
    QTest::qWait(50);
    const auto views = window->message_views();
    ASSERT_EQ(views.size(), 1);
    EXPECT_EQ(views[0]->markdown_source(), "对话已清空，可以开始新对话了。");
    EXPECT_EQ(source.agent->turns, 0);
}

// Pacing on a clock the test turns: whatever renders cost, text is never shown before a frame
// has passed, small additions to a reply with a stable part wait for company but never past
// MAX_WAIT_MS (plus the wait after a costly render), and the end of the stream shows it all.
TEST_F(AgentChat, StreamedTextIsShownWhenItsTimeComes) {
    MarkdownBrowser view(BubbleRole::Assistant);
    qint64 now = 0;
    // The pacing reads this variable as its clock, so the test decides when each frame passes.
    view.set_pacing_clock([&] { return now; });
    int renders = 0;
    QObject::connect(&view, &MarkdownBrowser::content_rendered, [&] { ++renders; });
    // Sixty seconds is used for "long after", past any wait a slow render could add.
    const qint64 long_after = 60 * 1000;  // past any wait a render on a busy machine can cause

    view.append_markdown("# 标题\n\n第一段 **粗体**。\n\n");
    now = MarkdownBrowser::FRAME_MS - 1;
    // One millisecond short of a frame nothing renders, whatever is pending.
    view.render_if_due();
    EXPECT_EQ(renders, 0) << "rendered before a frame passed";
    now = long_after;
    view.render_if_due();
    ASSERT_EQ(renders, 1);

    // One character at a time, each turn of the clock a frame: the text reaches the view.
    const QString more = "第二段，一个字一个字地到达。\n\n";
    // One character per frame: each step moves the clock exactly FRAME_MS.
    for (const QChar c : more) {
        view.append_markdown(QString(c));
        now += MarkdownBrowser::FRAME_MS;
        view.render_if_due();
    }
    now += long_after;
    view.render_if_due();
    EXPECT_FALSE(view.render_pending());
    EXPECT_TRUE(view.document()->toPlainText().contains("第二段，一个字一个字地到达。"));

    view.append_markdown("最后一句");
    // flush() renders everything at once, and the result must match a fresh render of the whole
    // source.
    view.flush();  // the end of the stream
    QTextDocument whole;
    render_markdown(&whole, view.markdown_source());
    EXPECT_EQ(view.document()->toHtml(), whole.toHtml());
}

TEST_F(AgentChat, TextArrivingAllAtOnceIsShownOverSeveralFrames) {
    MarkdownBrowser view(BubbleRole::Assistant);
    QString text;
    // The text grows until it is at least three frames' worth of characters, so it cannot be shown
    // in fewer than three renders.
    for (int i = 0; text.size() < 3 * MarkdownBrowser::MAX_CHARS_PER_FRAME; ++i)
        text += QString("第 %1 段，**粗体**。\n\n").arg(i);
    int frames = 0;
    QObject::connect(&view, &MarkdownBrowser::content_rendered, [&] { ++frames; });
    view.append_markdown(text);
    QTRY_VERIFY(!view.render_pending());
    EXPECT_GE(frames, 3);
    QTextDocument whole;
    render_markdown(&whole, text);
    // Paced rendering ends with the same document as rendering all the text at once.
    EXPECT_EQ(view.document()->toHtml(), whole.toHtml());
}
