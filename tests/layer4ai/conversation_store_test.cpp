/*
 * Checks ConversationStore, the SQLite database of conversations under the test home. Appending
 * starts, titles and extends conversations; listing, paging, pinning, renaming, truncating and
 * removing follow from that. Search must agree between a full-text path, a short-term index for
 * one- and two-character terms, and a bounded scan, including for databases whose index is built
 * later, in steps or on a background thread. Further tests cover history windows shared with the
 * buffer's rules, UTF-8 cleaning, recovery from damaged files, one-time import of the buffer JSON,
 * concurrent writers and durability after SIGKILL. Each test freezes the clock at kStart and
 * unfreezes it in TearDown.
 */
#include "layer4ai/conversation_store.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <atomic>
#include <thread>

#include "layer4ai/conversation_search.h"
#include "platform/clock.h"
#include "platform/sqlite_db.h"
#include "platform/text_util.h"
#include "support/test_support.h"

using lumora::ai::ConversationStore;
using lumora::api::MessageEnd;
using lumora::api::NewMessage;
namespace clk = lumora::clock;
namespace search = lumora::ai::search;

namespace {

const QDateTime kStart(QDate(2026, 1, 5), QTime(14, 3, 22));

NewMessage user(const std::string& text) {
    NewMessage m;
    m.role = "user";
    m.text = text;
    return m;
}

// Assistant messages carry an end state plus provider and model; the conversation summary later
// reports the model.
NewMessage reply(const std::string& text, MessageEnd end = MessageEnd::Complete) {
    NewMessage m;
    m.role = "assistant";
    m.text = text;
    m.end = end;
    m.provider = "deepseek";
    m.model = "deepseek-chat";
    return m;
}

QString db_path() {
    return QDir(lumora::test::home()).filePath("knowledge_files/conversations.db");
}

// The highlighted pieces of a hit's snippet.
std::vector<std::string> marked(const lumora::api::SearchHit& h) {
    std::vector<std::string> out;
    for (const auto& [b, e] : h.highlights)
        out.push_back(h.snippet.substr(std::size_t(b), std::size_t(e - b)));
    return out;
}

struct StoreTest : ::testing::Test {
    void SetUp() override { clk::freeze(kStart); }
    void TearDown() override { clk::unfreeze(); }
};

}  // namespace

// append(0, ...) starts a new conversation at position 0. Passing the returned conversation id
// appends at the next position.
TEST_F(StoreTest, MessagesAreKeptInOrderAndNameTheConversation) {
    std::int64_t id = 0;
    {
        ConversationStore store;
        EXPECT_EQ(store.path(), db_path());
        // A freshly created database has no notice to report.
        EXPECT_TRUE(store.take_notice().empty());
        // 31 characters, some outside the BMP: the title keeps the first 30 code points.
        const std::string first = "请帮我\n总结一下😀这篇关于量子计算的论文的主要观点和结论以及它的局限性";
        auto a = store.append(0, user(first));
        ASSERT_GT(a.conversation, 0);
        id = a.conversation;
        EXPECT_EQ(a.position, 0);
        EXPECT_EQ(store.append(id, reply("好的。")).position, 1);
        EXPECT_EQ(store.append(id, user("第二个问题")).position, 2);
    }
    // A second store on the same file sees everything, so each append was committed on its own.
    ConversationStore again;  // everything was committed
    const auto s = again.conversation(id);
    ASSERT_TRUE(s);
    // The newline became a space, and the cut counts code points, so the emoji counts as one.
    EXPECT_EQ(s->title, "请帮我 总结一下😀这篇关于量子计算的论文的主要观点和结论以及");
    EXPECT_EQ(lumora::text::code_point_count(s->title), 30u);
    EXPECT_EQ(s->model, "deepseek-chat");
    // The preview is the newest message's text, and the model comes from the assistant reply.
    EXPECT_EQ(s->preview, "第二个问题");
    EXPECT_EQ(s->message_count, 3);
    const auto msgs = again.messages(id);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[1].text, "好的。");
    EXPECT_EQ(msgs[1].role, "assistant");
    EXPECT_EQ(again.latest(), id);
    // Renaming keeps the title when more user messages come.
    EXPECT_TRUE(again.rename(id, "量子"));
    again.append(id, user("第三个"));
    EXPECT_EQ(again.conversation(id)->title, "量子");
}

TEST_F(StoreTest, ListIsNewestFirstWithPinnedOnTopAndPagesOfLongConversations) {
    ConversationStore store;
    std::vector<std::int64_t> ids;
    // Conversations are created one second apart, so their times order them and the newest comes
    // first.
    for (int i = 0; i < 3; ++i) {
        ids.push_back(store.append(0, user("对话" + std::to_string(i))).conversation);
        clk::advance_ms(1000);
    }
    auto list = store.list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, ids[2]);
    // A pinned conversation moves above the others, which stay newest first.
    EXPECT_TRUE(store.set_pinned(ids[0], true));
    list = store.list();
    EXPECT_EQ(list[0].id, ids[0]);
    EXPECT_TRUE(list[0].pinned);
    EXPECT_EQ(list[1].id, ids[2]);

    // Adds 999 messages after position 0, giving positions 0 to 999. messages(id, -1, 50) returns
    // the newest 50 in ascending order, and passing 950 as the bound returns 900 to 949.
    for (int i = 1; i < 1000; ++i) store.append(ids[1], i % 2 ? reply("答" + std::to_string(i)) : user("问"));
    const auto newest = store.messages(ids[1], -1, 50);
    ASSERT_EQ(newest.size(), 50u);
    EXPECT_EQ(newest.front().position, 950);
    EXPECT_EQ(newest.back().position, 999);
    const auto older = store.messages(ids[1], newest.front().position, 50);
    EXPECT_EQ(older.back().position, 949);

    EXPECT_TRUE(store.remove(ids[1]));
    EXPECT_EQ(store.list().size(), 2u);
    EXPECT_TRUE(store.messages(ids[1]).empty());
    // Removal also clears the conversation's entries from the search index.
    EXPECT_TRUE(store.search("答999").hits.empty());  // the index forgot it too
}

TEST_F(StoreTest, SearchFindsChineseAndMixedTextOfAnyLength) {
    ConversationStore store;
    const auto c1 = store.append(0, user("今天天气怎么样？")).conversation;
    store.append(c1, reply("北京今天晴，气温 12 度。"));
    const auto c2 = store.append(0, user("Python 的列表推导式怎么写")).conversation;
    store.append(c2, reply("[x * 2 for x in items] 就是一个 List comprehension。"));
    const auto c3 = store.append(0, user("我家的猫和狗")).conversation;
    store.append(c3, reply("猫喜欢晒太阳。"));
    store.append(c3, user("C++ 里 std::vector 和 a\"b 以及 NEAR(x y) 都是什么"));

    struct Case {
        std::string query;
        std::vector<std::string> texts;  // the messages found, newest first
        std::string mark;                // the first highlighted piece of the first hit
    };
    // Punctuation, quotes and words such as NEAR are treated as plain text, not as query syntax;
    // several words must all match, and whitespace alone or invalid bytes find nothing.
    const std::vector<Case> cases = {
        {"猫", {"猫喜欢晒太阳。", "我家的猫和狗"}, "猫"},
        {"天气", {"今天天气怎么样？"}, "天气"},
        {"列表推导式", {"Python 的列表推导式怎么写"}, "列表推导式"},
        {"python", {"Python 的列表推导式怎么写"}, "Python"},  // case ignored
        {"list COMPREHENSION", {"[x * 2 for x in items] 就是一个 List comprehension。"}, "List"},
        {"今天 晴", {"北京今天晴，气温 12 度。"}, "今天晴"},  // every word, a short one too
        {"x *", {"[x * 2 for x in items] 就是一个 List comprehension。"}, "x"},
        {"::vector", {"C++ 里 std::vector 和 a\"b 以及 NEAR(x y) 都是什么"}, "::vector"},
        {"a\"b", {"C++ 里 std::vector 和 a\"b 以及 NEAR(x y) 都是什么"}, "a\"b"},
        {"NEAR(x", {"C++ 里 std::vector 和 a\"b 以及 NEAR(x y) 都是什么"}, "NEAR(x"},
        {"\"", {"C++ 里 std::vector 和 a\"b 以及 NEAR(x y) 都是什么"}, "\""},
        {"%", {}, ""},  // LIKE's own wildcard is a character too
        {"气温 12 度", {"北京今天晴，气温 12 度。"}, "气温"},
        {"\xff\xfe", {}, ""},
        {"   ", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto r = store.search(c.query);
        std::vector<std::string> texts;
        // Hits come newest first; each is mapped back to its full message text.
        for (const auto& h : r.hits) texts.push_back(store.message(h.message_id)->text);
        EXPECT_EQ(texts, c.texts);
        EXPECT_FALSE(r.more);
        if (!r.hits.empty()) {
            ASSERT_FALSE(marked(r.hits[0]).empty());
            EXPECT_EQ(marked(r.hits[0])[0], c.mark);
        }
    }
    // Position 1 is the reply inside c3, and the title comes from that conversation's first user
    // message.
    const auto hit = store.search("晒太阳").hits.at(0);
    EXPECT_EQ(hit.conversation, c3);
    EXPECT_EQ(hit.position, 1);
    EXPECT_EQ(hit.title, "我家的猫和狗");
}

TEST_F(StoreTest, ShortQueriesReadABoundedSliceAndGoOnFromIt) {
    ConversationStore store;
    // Turning the short index off forces a scan. A budget of ten means each call reads at most ten
    // messages, newest first.
    store.set_short_index_used(false);  // as while the index is being built
    store.set_scan_budget(10);
    const auto c = store.append(0, user("猫")).conversation;  // the oldest message
    for (int i = 0; i < 25; ++i) store.append(c, reply("没有那个字"));
    // 27 messages in all: the first call covers the newest ten and finds this one, the second
    // finds nothing, and the third reaches the oldest.
    store.append(c, user("一只猫"));
    auto r = store.search("猫", 50);
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].snippet, "一只猫");
    std::vector<std::int64_t> found{r.hits[0].message_id};
    int calls = 1;
    while (r.more) {
        r = store.search("猫", 50, r.resume_before);
        for (const auto& h : r.hits) found.push_back(h.message_id);
        // Guards the loop against a resume point that never ends the scan.
        ASSERT_LT(++calls, 10);
    }
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(store.message(found[1])->text, "猫");

    // A full page says there may be more, and going on finds the rest.
    for (int i = 0; i < 3; ++i) store.append(c, user("猫猫"));
    store.set_scan_budget(1000);
    // A page filled to its limit reports more, even before the remaining match has been looked
    // for.
    r = store.search("猫猫", 2);
    ASSERT_EQ(r.hits.size(), 2u);
    EXPECT_TRUE(r.more);
    r = store.search("猫猫", 2, r.resume_before);
    EXPECT_EQ(r.hits.size(), 1u);
    EXPECT_FALSE(r.more);
}

namespace {

// The ids a search finds, newest first, going on until nothing more is found.
std::vector<std::int64_t> all_hits(ConversationStore& store, const std::string& query) {
    std::vector<std::int64_t> ids;
    // A page size of 3 forces the resume_before path even for small result sets.
    for (auto r = store.search(query, 3);; r = store.search(query, 3, r.resume_before)) {
        for (const auto& h : r.hits) ids.push_back(h.message_id);
        if (!r.more) break;
    }
    return ids;
}

// What the short-term index finds for every query, against reading every message.
void expect_index_finds_as_scan(ConversationStore& store, const std::vector<std::string>& queries) {
    for (const std::string& q : queries) {
        SCOPED_TRACE(q);
        const auto by_index = all_hits(store, q);
        // The same query is repeated with the index off; both paths must return the same ids in
        // the same order.
        store.set_short_index_used(false);
        const auto by_scan = all_hits(store, q);
        store.set_short_index_used(true);
        EXPECT_EQ(by_index, by_scan);
    }
}

// The texts cover ASCII case, spaces, letters with case outside ASCII, an emoji outside the BMP,
// LIKE wildcards, full-width punctuation, tabs and newlines, and repeated pairs.
const std::vector<std::string> kShortTexts = {
    "我家的猫和狗",  "猫",           "Abc DEF",         "a b",      "ab", "Ä ä", "🐱喵🐱",
    "50% 的_下划线", "问号？结尾？", "tab\t分开\n换行", "猫狗猫狗", "AB"};
const std::vector<std::string> kShortQueries = {
    "猫", "狗", "猫狗", "a",  "A",    "ab", "AB",   "b",    "Ä",   "ä",     "🐱",    "🐱喵", "喵🐱",
    "%",  "_",  "_下",  "？", "？结", "t",  "分开", "开换", "a b", "猫 ab", "没有", "DE f"};

}  // namespace

// One and two characters are found through the index exactly as reading the messages finds
// them (ASCII case folded, other letters not, characters outside the BMP whole), also after
// messages are cut off, removed, or their ids used again.
TEST_F(StoreTest, ShortTermsFindWhatReadingEveryMessageFinds) {
    ConversationStore store;
    ASSERT_TRUE(store.search_index_ready());
    std::int64_t c = 0;
    // All short texts go into one conversation, so later truncation cuts across them.
    for (const std::string& t : kShortTexts) c = store.append(c, user(t)).conversation;
    const auto other = store.append(0, user("另一个猫的对话 ab")).conversation;
    // The character appears in four messages, "a" in six (case folded), and "ä" only in the
    // message that contains it exactly.
    EXPECT_EQ(all_hits(store, "猫").size(), 4u);
    EXPECT_EQ(all_hits(store, "a").size(), 6u);
    EXPECT_EQ(all_hits(store, "ä").size(), 1u);
    expect_index_finds_as_scan(store, kShortQueries);

    // Keeps positions 0 to 5, dropping the rest from the index as well.
    EXPECT_TRUE(store.truncate(c, 6));
    EXPECT_TRUE(store.remove(other));
    expect_index_finds_as_scan(store, kShortQueries);
    // The newest message's id is given again after it is cut off.
    const auto last = store.append(c, user("旧的猫"));
    EXPECT_TRUE(store.truncate(c, last.position));
    // Truncating the newest message frees its id, and the next append reuses it. The index must
    // not keep the old text under that id.
    EXPECT_EQ(store.append(c, user("新的狗")).message, last.message);
    expect_index_finds_as_scan(store, kShortQueries);
    EXPECT_EQ(all_hits(store, "旧的"), std::vector<std::int64_t>{});
    EXPECT_EQ(all_hits(store, "新的"), std::vector<std::int64_t>{last.message});
}

// A database from before the short-term index: searching works from the start, the index is
// built once (newest first, in steps) and from then on serves the searches.
TEST_F(StoreTest, AnOlderDatabaseGetsTheShortIndexBuiltOnce) {
    std::int64_t c = 0;
    {
        ConversationStore store;
        for (int i = 0; i < 5; ++i)
            for (const std::string& t : kShortTexts) c = store.append(c, user(t)).conversation;
    }
    {
        // Dropping the gram table and its progress key turns the file into a database from before
        // the short index.
        lumora::sqlite::Database db(db_path().toStdString());
        db.exec("DROP TABLE message_grams");
        db.exec("DELETE FROM meta WHERE key = 'short_index_below'");
    }
    ConversationStore store;
    EXPECT_FALSE(store.search_index_ready());
    const auto scanned = all_hits(store, "猫");
    // Five copies of the twelve texts, with the character in three texts each, give 15 hits by
    // scanning.
    EXPECT_EQ(scanned.size(), 15u);
    // Written and cut off while the index is not complete.
    const auto added = store.append(c, user("新来的猫"));
    // This keeps positions 0 to 49, so the message just added goes too, while the index is still
    // incomplete.
    EXPECT_TRUE(store.truncate(c, 50));
    int steps = 1;
    while (!store.index_some(7)) ASSERT_LT(++steps, 20);
    EXPECT_EQ(steps, 8);  // 50 messages left, 7 a step: the eighth finds the end
    EXPECT_TRUE(store.search_index_ready());
    expect_index_finds_as_scan(store, kShortQueries);
    const auto found = all_hits(store, "猫");
    // Of the 50 remaining messages, positions 0 to 47 are four full sets with three hits each
    // (12), and positions 48 and 49 are the next set's first two texts, both containing the
    // character: 14.
    EXPECT_EQ(found.size(), 14u);
    EXPECT_TRUE(std::find(found.begin(), found.end(), added.message) == found.end());

    // The next time it opens there is nothing left to build.
    ConversationStore again;
    EXPECT_TRUE(again.search_index_ready());
}

TEST_F(StoreTest, TheShortIndexIsBuiltOnTheStoresOwnThread) {
    {
        ConversationStore store;
        std::int64_t c = 0;
        for (int i = 0; i < 300; ++i) c = store.append(c, user("消息" + std::to_string(i))).conversation;
    }
    {
        lumora::sqlite::Database db(db_path().toStdString());
        db.exec("DROP TABLE message_grams");
        db.exec("DELETE FROM meta WHERE key = 'short_index_below'");
    }
    {
        // Closing the store while it builds stops the thread; what it built stays.
        ConversationStore store;
        // The store is destroyed right after starting the build, so destruction must stop the
        // thread.
        store.index_in_background();
    }
    ConversationStore store;
    store.index_in_background();
    ASSERT_TRUE(lumora::test::spin_until([&] { return store.search_index_ready(); }, 20000));
    // The query matches message 9 and messages 90 to 99: 11 hits.
    EXPECT_EQ(all_hits(store, "息9").size(), 11u);
    expect_index_finds_as_scan(store, {"消", "息1", "9"});
}

TEST(ConversationSearch, SnippetsCutAroundTheMatchAndMarkEveryOne) {
    const std::string text = std::string(200, 'a') + "\n关键词😀 and 关键词 " + std::string(200, 'b');
    // With 40 as the width, the snippet around the first match gets leading and trailing ellipses,
    // loses the newline, and marks both occurrences.
    const auto s = search::snippet(text, {"关键词"}, 40);
    EXPECT_EQ(s.text.rfind("…", 0), 0u);
    EXPECT_NE(s.text.find("关键词😀 and 关键词"), std::string::npos);
    EXPECT_EQ(s.text.find('\n'), std::string::npos);
    ASSERT_EQ(s.highlights.size(), 2u);
    for (const auto& [b, e] : s.highlights)
        EXPECT_EQ(s.text.substr(std::size_t(b), std::size_t(e - b)), "关键词");
    EXPECT_EQ(s.text.substr(s.text.size() - 3), "…");

    // Terms are split on whitespace and control characters, and a repeat differing only in ASCII
    // case is dropped, keeping the first spelling.
    EXPECT_EQ(search::terms_of("  猫\t狗 猫 CAT cat\x01"
                               "a "),
              (std::vector<std::string>{"猫", "狗", "CAT", "a"}));
    // Each term is quoted with inner quotes doubled and joined with AND; the single-character term
    // is left out of the expression.
    EXPECT_EQ(search::fts_expression({"a\"b*", "猫", "NEAR"}), "\"a\"\"b*\" AND \"NEAR\"");
    // %, _ and backslash are escaped with a backslash, and the pattern is wrapped in % on both
    // sides.
    EXPECT_EQ(search::like_pattern("5%_\\"), "%5\\%\\_\\\\%");
    // Whitespace runs collapse to one space, the ends are trimmed, and the text is cut at five
    // code points with an ellipsis.
    EXPECT_EQ(search::one_line("  第一行\n\n 第二行  ", 5, true), "第一行 第…");
}

TEST_F(StoreTest, InvalidUtf8IsStoredCleaned) {
    ConversationStore store;
    const auto a = store.append(0, user("坏\xff\xfe字节\xe4\xb8"));
    const auto m = store.message(a.message);
    ASSERT_TRUE(m);
    EXPECT_FALSE(lumora::text::first_utf8_fault(m->text));
    // Each invalid byte becomes one replacement character, and the cut-off sequence at the end
    // becomes a single one.
    EXPECT_EQ(m->text.rfind("坏\xEF\xBF\xBD\xEF\xBF\xBD字节\xEF\xBF\xBD", 0), 0u);
    EXPECT_FALSE(lumora::text::first_utf8_fault(store.conversation(a.conversation)->title));
    EXPECT_EQ(store.search("字节").hits.size(), 1u);
}

TEST_F(StoreTest, HistoryKeepsTheBufferLimitsAndOnlyAnsweredQuestions) {
    ConversationStore store;
    std::int64_t c = 0;
    auto exchange = [&](const std::string& q, const std::string& a, MessageEnd end, int gap_s) {
        c = store.append(c, user(q)).conversation;
        store.append(c, reply(a, end));
        clk::advance_ms(gap_s * 1000LL);
    };
    // Twelve exchanges 60 s apart fall in the ten-exchange window, as in the buffer.
    for (int i = 0; i < 12; ++i)
        exchange("问" + std::to_string(i), "答" + std::to_string(i), MessageEnd::Complete, 60);
    // Quick follow-ups: ten exchanges.
    auto h = store.history(c);
    ASSERT_EQ(h.size(), 20u);
    EXPECT_EQ(h.front().content, "问2");
    EXPECT_EQ(h.back().content, "答11");

    // A stopped and a failed turn leave no question behind, and nothing comes twice in a row.
    exchange("被停下的问题", "半截", MessageEnd::Stopped, 10);
    exchange("失败的问题", "**出错:** 超时", MessageEnd::Failed, 10);
    c = store.append(c, user("没有回答的问题")).conversation;
    clk::advance_ms(10000);
    const auto sent = store.append(c, user("现在的问题"));
    // Passing the new question's position leaves it out of the history. The stopped and failed
    // turns and the unanswered question are dropped, so roles still alternate and the history ends
    // at the last completed reply.
    h = store.history(c, sent.position);
    ASSERT_EQ(h.size(), 20u);
    for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].role, i % 2 ? "assistant" : "user") << i;
    EXPECT_EQ(h.back().content, "答11");

    // Five minutes on: five exchanges; half an hour on: a new topic, nothing sent.
    clk::advance_ms(300 * 1000);
    h = store.history(c);
    ASSERT_EQ(h.size(), 10u);
    EXPECT_EQ(h.front().content, "问7");
    // This brings the gap to 1900 s, past half an hour, so a new topic starts and there is no
    // history.
    clk::advance_ms(1600 * 1000);
    EXPECT_TRUE(store.history(c).empty());
    exchange("新话题", "好", MessageEnd::Complete, 30);
    h = store.history(c);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].content, "新话题");
}

TEST_F(StoreTest, TruncateDropsTheEndForRegenerating) {
    ConversationStore store;
    auto c = store.append(0, user("一")).conversation;
    store.append(c, reply("二"));
    const auto q = store.append(c, user("三"));
    store.append(c, reply("四"));
    // truncate keeps positions below the given one, so only the last reply is removed.
    EXPECT_TRUE(store.truncate(c, q.position + 1));  // regenerate: the last reply goes
    EXPECT_EQ(store.conversation(c)->message_count, 3);
    EXPECT_EQ(store.conversation(c)->preview, "三");
    EXPECT_TRUE(store.search("四").hits.empty());
    // The next message takes the freed position.
    EXPECT_EQ(store.append(c, reply("新的四")).position, 3);
}

TEST_F(StoreTest, DamagedDatabaseIsKeptAsideOnceAndANewOneStarted) {
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"not a database",
         [] { lumora::test::write_file(db_path(), QByteArray("这不是数据库").repeated(200)); }},
        {"damaged pages",
         [] {
             {
                 // 400 long messages make the file span many pages before it is overwritten.
                 ConversationStore store;
                 std::int64_t c = 0;
                 for (int i = 0; i < 400; ++i)
                     c = store.append(c, user("一段足够长的文字，让数据库占满好几页 " + std::to_string(i)))
                             .conversation;
             }
             // Scribble over everything after the header page, the schema included.
             QFile f(db_path());
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             const qint64 size = f.size();
             f.seek(4096);
             f.write(QByteArray(int(size - 4096), '\x5a'));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(lumora::test::home()).removeRecursively();
        c.damage();
        // The bytes of the damaged file, which the kept-aside copy must match exactly.
        const QByteArray before = lumora::test::read_file(db_path());
        ConversationStore store;
        // Some damage shows only when the data is read.
        (void)store.search("文字");
        (void)store.list();
        const std::string notice = store.take_notice();
        // The notice names the kept-aside file and is given out only once.
        EXPECT_NE(notice.find("已另存为 conversations.db.corrupt-"), std::string::npos) << notice;
        EXPECT_TRUE(store.take_notice().empty());
        const QStringList kept =
            QDir(QFileInfo(db_path()).absolutePath()).entryList({"conversations.db.corrupt-*"}, QDir::Files);
        ASSERT_FALSE(kept.isEmpty());
        EXPECT_EQ(lumora::test::read_file(QFileInfo(db_path()).absolutePath() + "/" + kept.first()), before);
        // A new empty database takes the old file's place and accepts writes and searches.
        const auto a = store.append(0, user("重新开始"));
        EXPECT_GT(a.message, 0);
        EXPECT_EQ(store.search("重新开始").hits.size(), 1u);
    }
}

TEST_F(StoreTest, BufferFileBecomesTheFirstConversationOnce) {
    const QString buffer = QDir(lumora::test::home()).filePath("knowledge_files/short_term_buffer.json");
    // The file includes a tool message, a non-string content, a non-object entry and a message
    // without ts; only the three usable user and assistant messages are imported.
    lumora::test::write_file(buffer, R"({
  "archived_topics": [{"topic_id": "1a2b3c4d", "summary": "旧", "message_count": 2}],
  "current_messages": [
    {"role": "user", "content": "你好，请介绍一下你自己这个助手能够做的所有事情吧谢谢你", "ts": "2026-01-05T09:00:00.250000"},
    {"role": "tool", "content": "工具输出"},
    {"role": "assistant", "content": "我是 Lumo。", "ts": "2026-01-05T09:00:03"},
    {"role": "user", "content": 42},
    "不是对象",
    {"role": "user", "content": "没有时间"}
  ],
  "topic_id": "5e6f7a8b"
})");
    {
        ConversationStore store;
        EXPECT_TRUE(store.import_buffer_file(buffer));
        const auto list = store.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].title, "你好，请介绍一下你自己这个助手能够做的所有事情吧谢谢你");
        const auto msgs = store.messages(list[0].id);
        ASSERT_EQ(msgs.size(), 3u);
        // Timestamps keep their milliseconds, a message without ts takes the time of the message
        // before it, and the conversation is created at its first message's time.
        EXPECT_EQ(msgs[0].time_ms, QDateTime(QDate(2026, 1, 5), QTime(9, 0, 0, 250)).toMSecsSinceEpoch());
        EXPECT_EQ(msgs[1].text, "我是 Lumo。");
        EXPECT_EQ(msgs[2].text, "没有时间");
        EXPECT_EQ(msgs[2].time_ms, msgs[1].time_ms);
        EXPECT_EQ(list[0].created_ms, msgs[0].time_ms);
    }
    ConversationStore again;
    // A second import still reports success but adds no second conversation.
    EXPECT_TRUE(again.import_buffer_file(buffer));
    EXPECT_EQ(again.list().size(), 1u);
}

TEST_F(StoreTest, WritersOnSeveralThreadsLoseNothing) {
    ConversationStore store;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    // Four threads each append 50 messages to their own conversation while searching. An append
    // that fails returns message id 0.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::int64_t c = 0;
            for (int i = 0; i < 50; ++i) {
                const auto a = store.append(c, user("线程" + std::to_string(t) + "消息" + std::to_string(i)));
                if (a.message == 0) ++failed;
                c = a.conversation;
                (void)store.search("消息");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed, 0);
    const auto list = store.list();
    ASSERT_EQ(list.size(), 4u);
    for (const auto& s : list) EXPECT_EQ(s.message_count, 50);
}

// The child side of the kill test: adds messages one by one and reports each one committed.
TEST(ConversationStoreKillChild, Writes) {
    // This test does nothing in a normal run; it runs only when started as a child with
    // LUMORA_KILL_DB set, and it loops until killed.
    if (qEnvironmentVariableIsEmpty("LUMORA_KILL_DB")) GTEST_SKIP() << "run by the kill test";
    ConversationStore store(qEnvironmentVariable("LUMORA_KILL_DB"));
    std::int64_t c = 0;
    for (int i = 0;; ++i) {
        const auto a = store.append(
            c, i % 2 ? reply(std::string(2000, 'r') + std::to_string(i)) : user("问题" + std::to_string(i)));
        c = a.conversation;
        // An id is printed and flushed only after append returns, so every printed id was
        // committed.
        std::printf("%lld\n", static_cast<long long>(a.message));
        std::fflush(stdout);
    }
}

TEST_F(StoreTest, KillNineLosesNothingCommitted) {
    // Real time is used, because the child runs with its own clock.
    clk::unfreeze();
    for (int round = 0; round < 3; ++round) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LUMORA_KILL_DB", db_path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=ConversationStoreKillChild.Writes", "--gtest_brief=1"});
        ASSERT_TRUE(child.waitForStarted());
        QByteArray out;
        // Kill it at a different moment each round, in the middle of its writing.
        ASSERT_TRUE(lumora::test::spin_until(
            [&] {
                child.waitForReadyRead(20);
                out += child.readAllStandardOutput();
                // The child is killed after 40, 77 and 114 reported ids, in the same database file
                // that keeps growing across rounds.
                return out.count('\n') >= 40 + round * 37;
            },
            20000));
        ::kill(pid_t(child.processId()), SIGKILL);
        child.waitForFinished();
        out += child.readAllStandardOutput();
        std::vector<std::int64_t> reported;
        for (const QByteArray& line : out.split('\n'))
            if (line.toLongLong() > 0) reported.push_back(line.toLongLong());
        ConversationStore store;
        // A killed writer must not make the file look damaged, and every id the child reported
        // must be found.
        EXPECT_TRUE(store.take_notice().empty());
        for (const std::int64_t id : reported) EXPECT_TRUE(store.message(id)) << id;
        lumora::sqlite::Database db(db_path().toStdString());
        lumora::sqlite::Statement check(db.handle(), "PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.text(0), "ok");
    }
}
