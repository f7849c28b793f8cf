/*
 * Checks ConversationBuffer against a frozen clock. The window of recent exchanges narrows as the
 * gap since the previous user message grows, and a long enough pause archives the current topic,
 * using its last reply as the summary. save() and clear() write a JSON file under the test home,
 * and each new buffer reads that file when it is constructed, tolerating damaged content. SetUp
 * freezes the clock at kStart, and clk::advance_ms moves it forward, so every timestamp and gap in
 * the assertions is exact.
 */
#include "layer4ai/conversation_buffer.h"

#include <gtest/gtest.h>

#include <QDir>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "support/test_support.h"

using lumora::json;
using lumora::ai::ConversationBuffer;
namespace clk = lumora::clock;

namespace {

// kStart carries milliseconds so the written timestamps have a fractional part; the long-pause
// test expects them as six digits.
const QDateTime kStart(QDate(2026, 1, 5), QTime(14, 3, 22, 123));

struct BufferTest : ::testing::Test {
    // Freezing here makes every message time deterministic; a test may freeze again at another
    // moment before creating its buffer.
    void SetUp() override { clk::freeze(kStart); }
    // The file a buffer loads when constructed and that save() and clear() replace.
    QString path() const {
        return QDir(lumora::test::home()).filePath("knowledge_files/short_term_buffer.json");
    }

    // One exchange, then the clock moves on by `gap_s`.
    static void exchange(ConversationBuffer& b, int n, int gap_s) {
        // Both messages of an exchange share one instant, so consecutive user messages are exactly
        // gap_s apart.
        b.add_message("user", "问题" + std::to_string(n));
        b.add_message("assistant", "回答" + std::to_string(n));
        clk::advance_ms(gap_s * 1000LL);
    }
};

}  // namespace

// With 60 s between user messages the window is ten exchanges, so of twelve exchanges only
// exchanges 2 to 11 remain: 20 messages.
TEST_F(BufferTest, WindowFollowsThePaceOfTheTalk) {
    ConversationBuffer b;
    for (int i = 0; i < 12; ++i) exchange(b, i, 60);
    EXPECT_EQ(b.window_size(), 10);
    auto w = b.get_window_messages();
    ASSERT_EQ(w.size(), 20u);
    EXPECT_EQ(w.front().content, "问题2");
    EXPECT_EQ(w.back().content, "回答11");

    // Together with the 60 s already added after the last exchange, this makes 300 s. The window
    // drops to five, so the last ten messages are kept, starting mid-exchange at the reply of
    // exchange 7.
    clk::advance_ms(240 * 1000);  // 5 minutes after the last user message
    b.add_message("user", "新问题");
    EXPECT_EQ(b.window_size(), 5);
    w = b.get_window_messages();
    ASSERT_EQ(w.size(), 10u);
    EXPECT_EQ(w.back().content, "新问题");
    EXPECT_EQ(w.front().content, "回答7");
    // A five-minute pause narrows the window but does not start a new topic.
    EXPECT_TRUE(b.archived_topics().empty());
}

TEST_F(BufferTest, LongPauseArchivesTheTopicWithTheLastReplyAsSummary) {
    ConversationBuffer b;
    const std::string old_topic = b.topic_id();
    EXPECT_EQ(old_topic.size(), 8u);
    b.add_message("user", "讲讲量子");
    // Only the last reply becomes the summary: 70 characters are cut to 60 and followed by "...".
    const std::string long_reply(70, 'x');
    b.add_message("assistant", "短回答");
    b.add_message("assistant", long_reply);
    // 31 minutes is past the pause that closes a topic, so the next user message archives the old
    // one.
    clk::advance_ms(31 * 60 * 1000);
    b.add_message("user", "新话题");

    const auto w = b.get_window_messages();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].content, "新话题");
    const json topics = b.archived_topics();
    ASSERT_EQ(topics.size(), 1u);
    EXPECT_EQ(topics[0]["topic_id"], old_topic);
    EXPECT_EQ(topics[0]["summary"], std::string(60, 'x') + "...");
    // The count covers the user message and both replies.
    EXPECT_EQ(topics[0]["message_count"], 3);
    EXPECT_EQ(topics[0]["first_ts"], "2026-01-05T14:03:22.123000");
    EXPECT_NE(b.topic_id(), old_topic);
    // The new topic again uses the five-exchange window.
    EXPECT_EQ(b.window_size(), 5);

    // Each round adds a reply, waits 1801 s (just over half an hour) and then sends a user
    // message, archiving one topic per round. The 22 topics in total are capped at 20, dropping
    // the oldest two: the first topic and the one summarised "r0".
    for (int i = 0; i < 21; ++i) {
        b.add_message("assistant", "r" + std::to_string(i));
        clk::advance_ms(1801 * 1000);
        b.add_message("user", "u");
    }
    const json kept = b.archived_topics();
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept[0]["summary"], "r1");  // the first two topics were dropped
    EXPECT_EQ(kept[19]["summary"], "r20");
}

TEST_F(BufferTest, TimestampsAndFileRoundTrip) {
    // A whole-second time, so the written timestamp has no fractional part.
    clk::freeze(QDateTime(QDate(2026, 1, 5), QTime(9, 0, 0)));
    {
        ConversationBuffer b;
        b.add_message("user", "你好");
        EXPECT_FALSE(QFile::exists(path()));  // adding never writes
        // A role other than user or assistant is stored as given.
        b.add_message("tool", "结果");
        b.save();
    }
    const QByteArray written = lumora::test::read_file(path());
    const json data = json::parse(written.toStdString());
    EXPECT_EQ(data["current_messages"][0]["ts"], "2026-01-05T09:00:00");
    EXPECT_NE(written.indexOf("\"你好\""), -1);  // written as is, not escaped
    // Two-space indentation with archived_topics as the first key.
    EXPECT_TRUE(written.startsWith("{\n  \"archived_topics\": []"));

    // The constructor loads the saved file, restoring messages, topic id and the newest user time.
    ConversationBuffer again;
    EXPECT_EQ(again.current_messages(), data["current_messages"]);
    EXPECT_EQ(again.topic_id(), data["topic_id"].get<std::string>());
    // last_user_time is seconds since the epoch as a double, taken from the user message's ts.
    EXPECT_DOUBLE_EQ(
        again.last_user_time(),
        static_cast<double>(QDateTime(QDate(2026, 1, 5), QTime(9, 0)).toMSecsSinceEpoch()) / 1000);
}

// Each case writes a file and then constructs a buffer from it. A user message without ts is
// skipped and the search goes on to an older user message. An unreadable ts ends the search with
// 0. Broken JSON or a non-list message array gives an empty message list.
TEST_F(BufferTest, LoadingFindsTheNewestUserTimeAndSurvivesDamage) {
    struct Case {
        const char* name;
        QByteArray file;
        std::size_t messages;
        double user_time;  // 0: none
    };
    const double nine =
        static_cast<double>(QDateTime(QDate(2026, 1, 5), QTime(9, 0, 0, 500)).toMSecsSinceEpoch()) / 1000;
    const std::vector<Case> cases = {
        {"newest user without ts",
         R"({"current_messages": [{"role": "user", "content": "a", "ts": "2026-01-05T09:00:00.500000"},
             {"role": "assistant", "content": "b", "ts": "2026-01-05T09:00:01"},
             {"role": "user", "content": "c"}], "topic_id": "abcd1234"})",
         3, nine},
        {"unparsable ts stops the search",
         R"({"current_messages": [{"role": "user", "content": "a", "ts": "2026-01-05T09:00:00"},
             {"role": "user", "content": "c", "ts": "gestern"}]})",
         2, 0},
        {"not JSON", "{broken", 0, 0},
        {"messages not a list", R"({"archived_topics": [{"topic_id": "x"}], "current_messages": 5})", 0, 0},
    };
    for (const auto& c : cases) {
        lumora::test::write_file(path(), c.file);
        ConversationBuffer b;
        EXPECT_EQ(b.current_messages().size(), c.messages) << c.name;
        EXPECT_DOUBLE_EQ(b.last_user_time(), c.user_time) << c.name;
        // A fresh 8-character topic id is made whenever the file lacks one or cannot be read.
        EXPECT_EQ(b.topic_id().size(), 8u) << c.name;
    }
    // The damaged list kept what was read before it.
    ConversationBuffer partial;
    EXPECT_EQ(partial.archived_topics().size(), 1u);
}

// Clearing an empty buffer still writes a file, and it archives nothing because there are no
// messages.
TEST_F(BufferTest, ClearArchivesAndWritesEvenWhenEmpty) {
    ConversationBuffer b;
    b.clear();
    ASSERT_TRUE(QFile::exists(path()));
    EXPECT_TRUE(json::parse(lumora::test::read_file(path()).toStdString())["archived_topics"].empty());

    b.add_message("user", "hi");
    b.add_message("assistant", "hello");
    // The hook makes every atomic write fail, so the file from the first clear must stay
    // unchanged.
    lumora::files::set_write_failure_hook([](const QString&) { return true; });
    b.clear();  // a failing write is logged, the old file stays
    EXPECT_TRUE(json::parse(lumora::test::read_file(path()).toStdString())["archived_topics"].empty());
    lumora::files::set_write_failure_hook(nullptr);
    // With writing restored, the file holds one topic summarised by the last reply and no current
    // messages.
    b.clear();
    const json data = json::parse(lumora::test::read_file(path()).toStdString());
    ASSERT_EQ(data["archived_topics"].size(), 1u);
    EXPECT_EQ(data["archived_topics"][0]["summary"], "hello");
    EXPECT_TRUE(data["current_messages"].empty());
}

TEST_F(BufferTest, SavedBufferIsReadByTheNextOne) {
    lumora::ai::ConversationBuffer b;
    b.add_message("user", "x");
    b.save();
    EXPECT_TRUE(QFile::exists(path()));
    // A temporary buffer reads the file saved just above.
    EXPECT_EQ(lumora::ai::ConversationBuffer().current_messages().size(), 1u);
}
