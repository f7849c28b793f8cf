// The graph agent over a kept conversation: what reaches the model as history after stopped,
// failed, regenerated and edited turns, and what the store keeps of them.
#include "layer4ai/stored_conversation.h"

#include <gtest/gtest.h>

#include <QDir>

#include "layer4ai/agent_runtime.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/llm_agent.h"
#include "platform/clock.h"
#include "scripted_model.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;
namespace clk = lumora::clock;

namespace {

// Observer that only counts streamed chunks. keep_going turns false once stop_after chunks have
// arrived, and the default of -1 never stops. With stop_after 1, the first chunk makes chunks 1,
// and 1 < 1 fails, so the agent is told to stop after one piece.
struct Stopper : AgentObserver {
    int chunks = 0;
    int stop_after = -1;
    void on_chunk(const std::string&) override { ++chunks; }
    bool keep_going() override { return stop_after < 0 || chunks < stop_after; }
};

// The model's view of a request: role and text of every message but the system prompt.
std::vector<std::string> seen(const std::vector<chat::Message>& call) {
    // System and tool messages fall through both checks, so the expectations list only the
    // conversation turns, each prefixed with its role.
    std::vector<std::string> out;
    for (const auto& m : call) {
        if (m.role == chat::Role::User) out.push_back("user:" + m.content);
        if (m.role == chat::Role::Assistant) out.push_back("assistant:" + m.content);
    }
    return out;
}

// Each test gets one scripted model, a fresh store and a StoredConversation over it built with id
// 0. The agent runs with memory and plugins off and a fixed location, so each request depends only
// on the conversation.
struct KeptTest : ::testing::Test {
    std::shared_ptr<test::ScriptedModel> model = std::make_shared<test::ScriptedModel>();
    std::shared_ptr<ConversationStore> store;
    std::shared_ptr<StoredConversation> conversation;
    std::shared_ptr<LumoGraphAgent> agent;

    void SetUp() override {
        clk::freeze(QDateTime(QDate(2026, 1, 5), QTime(15, 30)));
        store = std::make_shared<ConversationStore>();
        conversation = std::make_shared<StoredConversation>(store, 0);
        LumoGraphAgent::Options o;
        o.model = model;
        o.registry = std::make_shared<ToolRegistry>();
        o.enable_memory = false;
        o.use_plugins = false;
        o.locate = [] { return LocationResult{"深圳", 22.5, 113.9}; };
        agent = std::make_shared<LumoGraphAgent>(o);
    }
    // Moves the frozen clock 20 seconds forward before every turn, so each turn's messages are
    // later than the previous turn's. A stop_after of -1 lets the reply finish.
    TurnOutcome turn(const std::string& message, int stop_after = -1) {
        Stopper s;
        s.stop_after = stop_after;
        clk::advance_ms(20000);
        return agent->stream_chat_astream(message, *conversation, s);
    }
    // Anything whose end is not Complete gets the ' [unfinished]' tag, which tells the stopped and
    // failed replies apart from finished ones.
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        for (const auto& m : store->messages(conversation->id()))
            out.push_back(m.role + ":" + m.text +
                          (m.end == api::MessageEnd::Complete ? "" : " [unfinished]"));
        return out;
    }
};

}  // namespace

TEST_F(KeptTest, StoppedFailedRegeneratedAndEditedTurnsNeverReachTheNextRequest) {
    model->push_text("答一");
    turn("问一");
    // Stopped after its first piece: the window records what it showed.
    model->push_text("很长的一段回答");
    turn("问二", 1);
    // The turn was cut after one chunk, and the caller records the unfinished reply, as a window
    // would with the text it displayed.
    conversation->record_unfinished("很长", api::MessageEnd::Stopped);
    // Failed: the window records the error it showed.
    model->push({"", {}, false, "服务器错误"});
    const TurnOutcome failed = turn("问三");
    ASSERT_TRUE(failed.failed);
    conversation->record_unfinished("**出错:** " + failed.error, api::MessageEnd::Failed);
    model->push_text("答四");
    turn("问四");
    // Both the stopped and the failed exchange are left out of the history even though the store
    // keeps them; the new question comes last.
    EXPECT_EQ(seen(model->calls().back()),
              (std::vector<std::string>{"user:问一", "assistant:答一", "user:问四"}));
    EXPECT_EQ(stored(),
              (std::vector<std::string>{
                  "user:问一", "assistant:答一", "user:问二", "assistant:很长 [unfinished]", "user:问三",
                  "assistant:**出错:** 模型服务暂时出错（HTTP 500）。请稍后再试。 [unfinished]", "user:问四",
                  "assistant:答四"}));

    // Regenerate: the last exchange goes, the question is asked again with the same history.
    ASSERT_TRUE(conversation->drop_from(6));
    // drop_from(6) removed stored entries 6 and 7, the fourth question and its answer, so asking
    // it again sends the history from before it.
    model->push_text("新答四");
    turn("问四");
    EXPECT_EQ(seen(model->calls().back()),
              (std::vector<std::string>{"user:问一", "assistant:答一", "user:问四"}));
    // Edit and resend: the edited question replaces the old one.
    ASSERT_TRUE(conversation->drop_from(6));
    // Dropping from 6 again removes the regenerated pair, and the edited question takes entry 6.
    model->push_text("答改四");
    turn("改过的问四");
    model->push_text("答五");
    turn("问五");
    EXPECT_EQ(seen(model->calls().back()),
              (std::vector<std::string>{"user:问一", "assistant:答一", "user:改过的问四", "assistant:答改四",
                                        "user:问五"}));
    const auto s = stored();
    // Ten entries: the six before the fourth question, then the edited question and its answer,
    // then the fifth question and its answer.
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(s[6], "user:改过的问四");
    EXPECT_EQ(s[9], "assistant:答五");
    // The title stays the conversation's first question; the later edits leave it unchanged.
    EXPECT_EQ(store->conversation(conversation->id())->title, "问一");

    // Clearing starts another conversation; the old one stays.
    const std::int64_t old = conversation->id();
    conversation->clear();
    model->push_text("新的");
    turn("新话题");
    // Only the new message is sent, so nothing of the old conversation's history carries over.
    EXPECT_EQ(seen(model->calls().back()), (std::vector<std::string>{"user:新话题"}));
    EXPECT_NE(conversation->id(), old);
    // Two conversations: the cleared one stays in the store next to the new one.
    EXPECT_EQ(store->list().size(), 2u);
}

// A buffer file is written before any runtime starts, and the first runtime's conversation already
// holds its two messages. A second runtime, made after the first is gone, finds those two plus the
// message added in between, all in one listed conversation. So the buffer was not taken in a
// second time.
TEST(AgentRuntimeConversation, ContinuesTheLastConversationAndTakesInTheBufferOnce) {
    clk::freeze(QDateTime(QDate(2026, 1, 5), QTime(9, 1)));
    test::write_file(ConversationBuffer::default_path(), R"({"archived_topics": [], "current_messages": [
        {"role": "user", "content": "缓冲里的问题", "ts": "2026-01-05T09:00:00"},
        {"role": "assistant", "content": "缓冲里的回答", "ts": "2026-01-05T09:00:05"}], "topic_id": "abcd1234"})");
    {
        // This block ends the first runtime before the second one is created.
        AgentRuntimeImpl runtime;
        auto conversation = runtime.open_conversation();
        auto* kept = dynamic_cast<api::KeptConversation*>(conversation.get());
        ASSERT_TRUE(kept);
        // The id is already nonzero right after opening, before any message is added.
        EXPECT_NE(kept->id(), 0);
        const auto history = conversation->get_window_messages();
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[0].content, "缓冲里的问题");
        conversation->add_message("user", "重启前的问题");
    }
    AgentRuntimeImpl again;
    auto conversation = again.open_conversation();
    auto* kept = dynamic_cast<api::KeptConversation*>(conversation.get());
    ASSERT_TRUE(kept);
    const auto messages = kept->archive()->messages(kept->id(), -1, 10);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages.back().text, "重启前的问题");
    EXPECT_EQ(kept->archive()->list(10, 0).size(), 1u);
    // Unfreezing gives later tests the running clock back.
    clk::unfreeze();
}
