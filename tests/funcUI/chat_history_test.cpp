/*
 * Drives the chat window end to end against a scripted agent and a conversation store, and checks
 * that what is stored, what is shown and what history each agent request carries stay consistent.
 * The checks cover regenerate, edit, stopped and failed turns, clearing, reopening, paging and
 * drawer search. RecordingAgent plays one turn and records the window history it was handed.
 * StoredSource gives the window that agent and a StoredConversation over a shared store. The
 * fixture builds a ChatSession and AgentChatBubble in open(), types through send(), waits with
 * wait_idle(), and reads results back with stored() and shown(); open() must come before any send.
 */
#include "funcUI/chat_history.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "funcUI/agent_chat.h"
#include "funcUI/conversation_drawer.h"
#include "layer4ai/stored_conversation.h"
#include "platform/clock.h"
#include "scripted_responder.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ui;

namespace {

// Records a turn as the graph agent does: the history is read first, the question added, the
// answer added when the turn ends (nothing when it is stopped, the question taken back when
// it fails). Every request's history is kept for the test.
class RecordingAgent : public ChatAgent {
  public:
    // Guards pushes to requests from the thread that runs the turn; the test body reads requests
    // only after a turn has ended.
    std::mutex mutex;
    // One entry per turn, holding the window messages as they were before the question was added,
    // so requests[2] is what the third turn saw.
    std::vector<std::vector<api::ConversationMessage>> requests;
    // While false, a turn waits after its first chunk until the gate opens or the observer asks it
    // to stop; the stop case closes it to hold a turn mid-stream.
    std::atomic<bool> gate_open{true};
    // When non-empty, a turn that reaches its end takes its question back and throws TurnFailed
    // with this text.
    std::string failure;
    // Counts every turn begun, stopped and failed ones included; the count numbers the answers, so
    // the third turn answers "回答3".
    std::atomic<int> turns{0};

    std::string stream_chat_astream(const std::string& message, api::Conversation& conversation,
                                    ai::AgentObserver& observer) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(conversation.get_window_messages());
        }
        conversation.add_message("user", message);
        const int n = ++turns;
        // The only chunk streamed: the view shows just "回答n", while the store gets the longer
        // reply, which lets the tests tell view from store apart.
        observer.on_chunk("回答" + std::to_string(n));
        while (!gate_open && observer.keep_going()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Stop is checked before failure, so a stopped turn returns empty and never throws, even
        // with failure set.
        if (!observer.keep_going()) {
            conversation.retract_last("user", message);
            return {};
        }
        if (!failure.empty()) {
            conversation.retract_last("user", message);
            throw app::TurnFailed(failure);
        }
        // The reply carries the turn number and the question, e.g. the third turn asked "第二问"
        // stores "回答3：第二问".
        const std::string reply = "回答" + std::to_string(n) + "：" + message;
        conversation.add_message("assistant", reply);
        return reply;
    }
    std::vector<std::string> get_conversation_starters() override { return {}; }
    std::optional<std::string> get_proactive_message() override { return std::nullopt; }
};

// One agent and one store are shared by every window the fixture opens, so requests accumulate
// across a reopen, and each open_conversation starts from the newest stored conversation.
class StoredSource : public ChatAgentSource {
  public:
    std::shared_ptr<ai::ConversationStore> store = std::make_shared<ai::ConversationStore>();
    std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
    bool available() override { return true; }
    std::shared_ptr<ChatAgent> get_agent() override { return agent; }
    void reset_agent() override {}
    ai::OcrResult recognize_image(const std::string&) override { return {}; }
    std::shared_ptr<api::Conversation> open_conversation() override {
        // Passes 0 when the store holds no conversation yet.
        return std::make_shared<ai::StoredConversation>(store, store->latest().value_or(0));
    }
};

// No two user messages in a row and no question that went unanswered.
void expect_alternating(const std::vector<api::ConversationMessage>& history) {
    // Even indexes must be user messages and odd ones assistant messages; an empty history passes.
    for (std::size_t i = 0; i < history.size(); ++i)
        EXPECT_EQ(history[i].role, i % 2 ? "assistant" : "user") << i;
}

struct ChatHistoryTest : ::testing::Test {
    // Declared before session and window, so members destroyed in reverse order leave the source
    // alive while they go.
    StoredSource source;
    app::ThreadJobRunner jobs;
    std::unique_ptr<app::ChatSession> session;
    std::unique_ptr<AgentChatBubble> window;
    test::ScriptedResponder responder;

    void SetUp() override {
        // Points user settings at the test's temporary root so window state never lands in real
        // settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, test::temp_root() + "/settings");
        // Timestamps come from a fixed clock for the whole test; TearDown unfreezes it.
        clock::freeze(QDateTime(QDate(2026, 12, 16), QTime(15, 0)));
    }
    void TearDown() override {
        // Lets a turn still held at the gate finish before the window and session are destroyed.
        source.agent->gate_open = true;
        // The window is built on *session, so it goes first.
        window.reset();
        session.reset();
        clock::unfreeze();
    }
    AgentChatBubble* open() {
        // Drops the old window before its session is replaced; a second call acts like a restart
        // over the same store.
        window.reset();
        session = std::make_unique<app::ChatSession>(jobs, source);
        window = std::make_unique<AgentChatBubble>(*session);
        window->show();
        return window.get();
    }
    void send(const QString& text) {
        window->input()->setPlainText(text);
        // Return in the input sends, as a user would.
        QTest::keyClick(window->input(), Qt::Key_Return);
    }
    void wait_idle() {
        // Fails if streaming never ends; qWait(0) then lets queued UI events run.
        ASSERT_TRUE(test::spin_until([&] { return !window->streaming(); }));
        QTest::qWait(0);
    }
    // Returns "role:text" for each message of the newest conversation, or an empty list when the
    // store has none.
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        const auto id = source.store->latest();
        if (!id) return out;
        for (const auto& m : source.store->messages(*id)) out.push_back(m.role + ":" + m.text);
        return out;
    }
    // Tests drop the first view with mid(1) and compare the rest.
    QStringList shown() {
        QStringList out;
        for (auto* v : window->message_views()) out << v->markdown_source();
        return out;
    }
};

}  // namespace

TEST_F(ChatHistoryTest, RegenerateAndEditKeepTheStoreAndTheNextHistoryConsistent) {
    open();
    ChatHistory* history = window->history();
    ASSERT_TRUE(history && history->active());
    send("第一问");
    wait_idle();
    send("第二问");
    wait_idle();
    EXPECT_EQ(stored(), (std::vector<std::string>{"user:第一问", "assistant:回答1：第一问", "user:第二问",
                                                  "assistant:回答2：第二问"}));
    // The row with regenerate and edit buttons exists once the last answer is in.
    ASSERT_TRUE(history->action_row());

    // Regenerate: the old answer goes, the question is asked again without itself as history.
    history->action_row()->findChild<QPushButton*>("regenerateButton")->click();
    wait_idle();
    EXPECT_EQ(stored(), (std::vector<std::string>{"user:第一问", "assistant:回答1：第一问", "user:第二问",
                                                  "assistant:回答3：第二问"}));
    // The regenerate was the third request; its history is only the first exchange, so the second
    // question is not carried twice.
    ASSERT_EQ(source.agent->requests.size(), 3u);
    EXPECT_EQ(source.agent->requests[2].size(), 2u);
    expect_alternating(source.agent->requests[2]);
    EXPECT_EQ(shown().mid(1), (QStringList{"第一问", "回答1", "第二问", "回答3"}));

    // Edit and resend: the question and its answer are replaced.
    history->action_row()->findChild<QPushButton*>("editQuestionButton")->click();
    // Edit puts the last question back in the input and switches to editing mode.
    EXPECT_EQ(window->input()->toPlainText(), "第二问");
    EXPECT_TRUE(history->editing());
    send("改过的第二问");
    wait_idle();
    EXPECT_EQ(stored(), (std::vector<std::string>{"user:第一问", "assistant:回答1：第一问",
                                                  "user:改过的第二问", "assistant:回答4：改过的第二问"}));
    // The edited question's request again carries only the first exchange.
    EXPECT_EQ(source.agent->requests[3].size(), 2u);
    EXPECT_EQ(shown().mid(1), (QStringList{"第一问", "回答1", "改过的第二问", "回答4"}));

    // A stopped question stays in the conversation with what was shown, but is not carried.
    source.agent->gate_open = false;
    send("停下的问题");
    // Waits until turn 5 has started, so the stop lands while the turn is held.
    ASSERT_TRUE(test::spin_until([&] { return source.agent->turns == 5; }));
    window->_stop_reply();
    source.agent->gate_open = true;
    send("下一个问题");
    wait_idle();
    const auto s = stored();
    // 4 earlier messages, then the stopped question, its partial answer, the next question and its
    // answer, 8 in all.
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(s[4], "user:停下的问题");
    EXPECT_EQ(s[5].rfind("assistant:", 0), 0u);
    // Position 5 is the stopped answer, marked Stopped in the store.
    EXPECT_EQ(source.store->messages(*source.store->latest())[5].end, api::MessageEnd::Stopped);
    const auto& last_request = source.agent->requests.back();
    expect_alternating(last_request);
    for (const auto& m : last_request) EXPECT_NE(m.content, "停下的问题");
    // The two answered exchanges before it, 4 messages, with the stopped exchange left out.
    EXPECT_EQ(last_request.size(), 4u);

    // A failed question neither.
    source.agent->failure = "模型服务不可用";
    send("失败的问题");
    wait_idle();
    // Cleared before the next send, so only the one turn fails.
    source.agent->failure.clear();
    send("再下一个");
    wait_idle();
    expect_alternating(source.agent->requests.back());
    for (const auto& m : source.agent->requests.back()) EXPECT_NE(m.content, "失败的问题");
}

TEST_F(ChatHistoryTest, ClearStartsANewConversationAndReopeningRestoresTheLastOne) {
    open();
    send("旧对话的问题");
    wait_idle();
    // Kept to show that clearing started a second conversation.
    const auto first = source.store->latest();
    window->clear_button()->click();
    // The last view is the notice that a new conversation began.
    EXPECT_EQ(shown().back(), "已开始新对话，之前的对话可在历史记录中找到。");
    send("新对话的问题");
    wait_idle();
    ASSERT_EQ(source.store->list().size(), 2u);
    EXPECT_NE(source.store->latest(), first);
    // The first turn of a new conversation is sent an empty history.
    EXPECT_TRUE(source.agent->requests.back().empty()) << "a new conversation has no history";

    // A new window (a restart) shows the conversation the user left, newest messages first.
    for (int i = 0; i < 40; ++i) {
        send(QString("问题%1").arg(i));
        wait_idle();
    }
    open();
    ChatHistory* history = window->history();
    const int total = source.store->message_count(*source.store->latest());
    // A fresh window shows the newest page: with PAGE messages, the indexes run from total - PAGE
    // to total - 1.
    EXPECT_EQ(history->newest_shown(), total - 1);
    EXPECT_EQ(history->oldest_shown(), total - ChatHistory::PAGE);
    // Loading older moves the oldest shown index back by another PAGE.
    EXPECT_TRUE(history->load_older());
    EXPECT_EQ(history->oldest_shown(), total - 2 * ChatHistory::PAGE);

    // The drawer opens another one at the message a search found.
    history->toggle_drawer();
    ConversationDrawer* drawer = history->drawer();
    ASSERT_TRUE(drawer->isVisible());
    drawer->search_box()->setText("旧对话");
    drawer->search_now();
    ASSERT_TRUE(test::spin_until([&] { return !drawer->searching(); }));
    // Two hits for the old conversation's question and answer, newest first, so index 1 is the
    // question.
    ASSERT_EQ(drawer->shown_hits().size(), 2u);  // the question and its answer, newest first
    const auto question = drawer->shown_hits()[1];
    EXPECT_EQ(question.role, "user");
    // Choosing a hit opens that conversation at the hit's position.
    emit drawer->conversation_chosen(question.conversation, question.position);
    EXPECT_EQ(history->kept()->id(), *first);
    EXPECT_EQ(shown().first(), "旧对话的问题");
    send("接着旧对话");
    wait_idle();
    // The next question in the reopened conversation carries its one earlier exchange as history.
    EXPECT_EQ(source.agent->requests.back().size(), 2u) << "the old conversation's exchange is its history";
}
