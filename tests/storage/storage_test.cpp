/*
 * Tests Storage against the files it keeps under the test home: a staging file with one JSON
 * record per line, a JSON card list, and content files in the textfile and codefile folders. The
 * fixture freezes the clock at kNoon, and clock::advance_ms moves it to test purges, update times
 * and due dates. Several tests open more than one Storage on the same files, which shows each
 * store rereads the files instead of trusting its memory. files::set_write_failure_hook makes
 * chosen writes fail, which lets the tests check error reporting and that nothing on disk is lost.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <atomic>
#include <set>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/fsrs/fsrs.h"
#include "support/test_support.h"

using namespace lumora;
using storage::KnowledgeCard;
using storage::Storage;
using storage::TXTLog;
using test::read_file;
using test::write_file;

namespace {

// Every expected timestamp string is derived from this frozen local noon plus the advances each
// test makes.
const QDateTime kNoon(QDate(2024, 6, 1), QTime(12, 0, 0), Qt::LocalTime);

QString fixture(const char* name) {
    // The macro is a string literal, so it joins the path at compile time.
    return QStringLiteral(LUMORA_SOURCE_DIR "/tests/fixtures/storage/") + name;
}

QString kf(const QString& rel = QString()) {
    // An empty rel gives the folder itself; otherwise rel is appended after a slash.
    return test::home() + "/knowledge_files" + (rel.isEmpty() ? QString() : "/" + rel);
}
QString staging_file() {
    return kf(QStringLiteral("暂存区.txt"));
}
QString cards_file() {
    return kf(QStringLiteral("知识库元信息.json"));
}

QStringList lines_of(const QString& path) {
    // Blank lines are dropped, so the trailing newline adds no empty entry.
    return QString::fromUtf8(read_file(path)).split('\n', Qt::SkipEmptyParts);
}

QStringList corrupt_copies() {
    // Set-aside copies keep the card list's file name followed by ".corrupt-" and a suffix.
    return QDir(kf()).entryList({QStringLiteral("知识库元信息.json.corrupt-*")}, QDir::Files);
}

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override { clock::freeze(kNoon); }
};

}  // namespace

// ---------------------------------------------------------------- formats

TEST_F(StorageTest, FirstUseCreatesTheFilesAndFolders) {
    Storage s;
    // Only constructing Storage happens before these checks, so the constructor creates the empty
    // staging file, the "[]" card list and both content folders.
    EXPECT_EQ(read_file(staging_file()), "");
    EXPECT_EQ(read_file(cards_file()), "[]");
    EXPECT_TRUE(QFileInfo(kf("codefile")).isDir());
    EXPECT_TRUE(QFileInfo(kf("textfile")).isDir());
    EXPECT_TRUE(s.list_text_log().empty());
    EXPECT_TRUE(s.list_all_knowledge_cards().empty());
}

TEST_F(StorageTest, StagingLinesAreReadAndRewrittenByteForByte) {
    write_file(staging_file(), read_file(fixture("staging_lines.txt")));
    Storage s;
    const auto logs = s.list_text_log();
    ASSERT_EQ(logs.size(), 2u);  // the line with an extra key and the garbage line are not records
    EXPECT_EQ(logs[0].text, "第一行\n第二行 \"引号\"");
    EXPECT_EQ(logs[1].id, "7d9e0f1a-3b4c-4d5e-9f6a-7b8c9d0e1f2a");
    EXPECT_TRUE(logs[1].is_deleted);

    // Deleting one record rewrites the whole file, which is why the comparison covers every line.
    ASSERT_TRUE(s.mark_delete("3f1c9a52-8d0e-4b7a-9c21-5e6f7a8b9c0d"));
    // Unreadable lines stay verbatim, blank lines go, records are written canonically.
    EXPECT_EQ(read_file(staging_file()), read_file(fixture("staging_after_delete.txt")));
}

TEST_F(StorageTest, AddedStagingLineHasThePythonCompactForm) {
    Storage s;
    // Leading and trailing whitespace, including the final newline, is trimmed from the stored
    // text. The title is the first 10 characters of the untrimmed input: two spaces, two
    // characters, a tab, "with" and a space. Separators are ", " and ": ", non-ASCII is written as
    // is, and control characters and quotes are escaped.
    ASSERT_TRUE(s.add_text_log("  笔记\twith \"quotes\"\n第二行  ", "读书"));
    const TXTLog r = s.list_text_log().at(0);
    // The id must be a random-version UUID written in lower case.
    EXPECT_TRUE(QUuid(QString::fromStdString(r.id)).version() == QUuid::Random);
    EXPECT_EQ(QString::fromStdString(r.id), QString::fromStdString(r.id).toLower());
    const std::string want =
        "{\"id\": \"" + r.id +
        "\", \"text\": \"笔记\\twith \\\"quotes\\\"\\n第二行\", "
        "\"title\": \"  笔记\\twith \", \"tag\": \"读书\", "
        "\"create_time\": \"2024-06-01 12:00:00\", \"update_time\": \"2024-06-01 12:00:00\", "
        "\"is_deleted\": false}\n";
    EXPECT_EQ(read_file(staging_file()).toStdString(), want);
}

TEST_F(StorageTest, CardListIsReadWithDefaultsAndSavedByteForByte) {
    write_file(cards_file(), read_file(fixture("card_list.json")));
    Storage s;
    const auto cards = s.list_all_knowledge_cards();
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[1].code_meta["language"], "Python");
    EXPECT_EQ(cards[2].content_type, "text");
    EXPECT_TRUE(cards[2].fsrs_data.empty());

    ASSERT_TRUE(s.update_knowledge_card_meta("c1f0e6a2-5b7d-4e8f-9a1b-2c3d4e5f6a7b", std::string(" 新标签 "),
                                             std::nullopt));
    EXPECT_EQ(read_file(cards_file()), read_file(fixture("card_list_after_meta.json")));
    // A successful save of a readable list sets nothing aside.
    EXPECT_TRUE(corrupt_copies().isEmpty());

    // Saving after several changes still gives exactly the indented array of all cards.
    ASSERT_TRUE(s.add_knowledge_card("正文", "text", "问题", "标签"));
    // Deleting without the second argument keeps the element in the file. The file therefore holds
    // 4 cards (3 plus the added one), while a fresh Storage lists only 3.
    ASSERT_TRUE(s.delete_knowledge_card("e3b2c4d5-7f6a-4b8c-9d0e-1f2a3b4c5d6e"));
    json all = json::array();
    for (const json& c : json::parse(read_file(cards_file()).toStdString())) all.push_back(c);
    // Parsing and redumping with indent 2 must reproduce the file exactly.
    EXPECT_EQ(read_file(cards_file()).toStdString(), jsonfile::dump(all, 2));
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(Storage().list_all_knowledge_cards().size(), 3u);

    // A state written without zone (local time) is rescheduled like any other.
    ASSERT_TRUE(s.update_knowledge_card_review("d2a1b3c4-6e5f-4a7b-8c9d-0e1f2a3b4c5d", 1));
    const json f = s.get_knowledge_card_by_id("d2a1b3c4-6e5f-4a7b-8c9d-0e1f2a3b4c5d")->fsrs_data;
    EXPECT_EQ(f["state"], 1);
    EXPECT_EQ(*fsrs::parse_iso(f["due"].get<std::string>()), kNoon.toMSecsSinceEpoch() + 60 * 1000);
}

// ---------------------------------------------------------------- edge cases of the staging area and cards

TEST_F(StorageTest, PurgeKeepsRecordsDeletedLessThanThirtyMinutesAgo) {
    Storage s;
    ASSERT_TRUE(s.add_text_log("deleted 31 minutes before"));
    ASSERT_TRUE(s.add_text_log("deleted 29 minutes before"));
    ASSERT_TRUE(s.add_text_log("never deleted"));
    const auto logs = s.list_text_log();
    // Record 0 is deleted at noon and record 1 two minutes later. After the 29-minute advance they
    // were deleted 31 and 29 minutes ago, so only record 0 crosses the thirty-minute line.
    ASSERT_TRUE(s.mark_delete(logs[0].id));
    clock::advance_ms(2 * 60 * 1000);
    ASSERT_TRUE(s.mark_delete(logs[1].id));
    QByteArray file = read_file(staging_file());
    // A deleted record whose update_time cannot be parsed is purged too; its empty text must not
    // appear among the listed texts.
    file +=
        "{\"id\": \"x\", \"text\": \"\", \"title\": \"\", \"tag\": \"\", \"create_time\": \"\", "
        "\"update_time\": \"yesterday\", \"is_deleted\": true}\n";
    file += "garbage kept\n";
    write_file(staging_file(), file);

    // start_up is a separate store opened after the wait, so the purge works from the file and not
    // from s's memory.
    clock::advance_ms(29 * 60 * 1000);
    Storage start_up;
    ASSERT_TRUE(start_up.clean_expired_logs());
    QStringList texts;
    for (const TXTLog& r : Storage().list_text_log()) texts << QString::fromStdString(r.text);
    EXPECT_EQ(texts, (QStringList{"deleted 29 minutes before", "never deleted"}));
    EXPECT_TRUE(lines_of(staging_file()).contains("garbage kept"));
}

// A record line holding bytes that are not UTF-8 is not read as a record (decoding would put
// U+FFFD in their place); a rewrite caused by another record keeps that line byte for byte.
TEST_F(StorageTest, LineWithInvalidUtf8IsKeptByteForByteThroughRewrites) {
    Storage s;
    ASSERT_TRUE(s.add_text_log("to be deleted"));
    // The line also has leading spaces and a trailing tab, so a byte-for-byte survival shows the
    // rewrite neither re-encodes nor trims it.
    const QByteArray bad =
        "  {\"id\": \"b\", \"text\": \"caf\xe9 \xff\", \"title\": \"t\", \"tag\": \"\", "
        "\"create_time\": \"2024-01-01 00:00:00\", \"update_time\": \"2024-01-01 00:00:00\", "
        "\"is_deleted\": false}\t";
    write_file(staging_file(), read_file(staging_file()) + bad + "\n");
    const auto logs = s.list_text_log();
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(s.mark_delete(logs[0].id));
    const QList<QByteArray> lines = read_file(staging_file()).split('\n');
    EXPECT_TRUE(lines.contains(bad));
}

TEST_F(StorageTest, TitleIsCutBeforeTrimming) {
    Storage s;
    ASSERT_TRUE(s.add_text_log("  abcdefghijkl"));
    const TXTLog r = s.list_text_log().at(0);
    // The 10-character cut includes the two leading spaces, while the stored text is trimmed.
    EXPECT_EQ(r.title, "  abcdefgh");
    EXPECT_EQ(r.text, "abcdefghijkl");
}

TEST_F(StorageTest, UnassignedTagIsStoredButNeverListed) {
    Storage s;
    ASSERT_TRUE(s.add_text_log("a"));
    ASSERT_TRUE(s.add_text_log("b", "  "));
    EXPECT_EQ(s.list_text_log().at(0).tag, "待分配");
    EXPECT_EQ(s.list_text_log().at(1).tag, "  ");
    ASSERT_TRUE(s.add_knowledge_card("content"));  // default tag
    // Neither the default tag nor a whitespace-only one is listed, even though both are stored.
    EXPECT_TRUE(s.get_all_tags().empty());
}

TEST_F(StorageTest, UpdateTitleTagKeepsWhatIsEmpty) {
    Storage s;
    ASSERT_TRUE(s.add_text_log("some text", "旧标签"));
    const TXTLog before = s.list_text_log().at(0);
    clock::advance_ms(5000);
    // An empty title keeps the old one; the tag is trimmed and update_time moves to the advanced
    // clock.
    ASSERT_TRUE(s.update_title_tag(before.id, "", " 新标签 "));
    TXTLog after = *s.get_log_by_id(before.id);
    EXPECT_EQ(after.title, before.title);
    EXPECT_EQ(after.tag, "新标签");
    EXPECT_EQ(after.update_time, "2024-06-01 12:00:05");
    ASSERT_TRUE(s.update_title_tag(before.id, " 新标题 ", ""));
    after = *s.get_log_by_id(before.id);
    EXPECT_EQ(after.title, "新标题");
    EXPECT_EQ(after.tag, "新标签");
    EXPECT_FALSE(s.update_title_tag("no such id", "t", "t"));

    // Editing trims the new text, including the trailing newline.
    ASSERT_TRUE(s.edit_text_log(before.id, "  changed \n"));
    EXPECT_EQ(s.get_log_by_id(before.id)->text, "changed");
}

TEST_F(StorageTest, ContentFileNames) {
    struct Case {
        const char* type;
        const char* tag;
        json code_meta;
        const char* folder;
        const char* prefix;
        const char* ext;
    };
    const Case cases[] = {
        {"text", "a b/c\\d", json(), "textfile", "a_b_c_d_", ".txt"},
        {"code", "算法", json{{"language", "Python"}}, "codefile", "算法_", ".txt"},
        {"code", "算法", json{{"language", "C++"}, {"extension", "cpp"}}, "codefile", "算法_", ".cpp"},
        {"code", "x", json{{"extension", "../../evil"}}, "codefile", "x_", "..._.._evil"},
    };
    Storage s;
    for (const Case& c : cases) {
        const auto id = s.add_knowledge_card("  body kept as is \n", c.type, "t", c.tag, c.code_meta);
        ASSERT_TRUE(id) << c.tag;
        const KnowledgeCard card = *s.get_knowledge_card_by_id(*id);
        const QString name = QString::fromStdString(card.file_name);
        EXPECT_TRUE(name.startsWith(QString::fromUtf8(c.prefix))) << name.toStdString();
        EXPECT_TRUE(name.endsWith(QString::fromUtf8(c.ext))) << name.toStdString();
        // The UUID starts right after the prefix and is 36 characters long; it must differ from
        // the card id.
        const QString uuid = name.mid(QString::fromUtf8(c.prefix).size(), 36);
        EXPECT_EQ(QUuid(uuid).version(), QUuid::Random) << name.toStdString();
        EXPECT_NE(uuid.toStdString(), card.id);
        // Unlike staging text, card content is written without trimming.
        EXPECT_EQ(read_file(kf(QString::fromUtf8(c.folder) + "/" + name)), "  body kept as is \n");
        EXPECT_EQ(s.get_knowledge_card_content(*id), "  body kept as is \n");
    }
}

TEST_F(StorageTest, NewCardIsDueAtOnce) {
    for (bool with_scheduler : {true, false}) {
        Storage s(with_scheduler);
        const auto id =
            s.add_knowledge_card("A long answer that is longer than twenty characters", "text", "  ");
        ASSERT_TRUE(id);
        const auto due = s.get_due_knowledge_cards();
        ASSERT_FALSE(due.empty());
        EXPECT_EQ(due.back().id, *id);
        // A blank title falls back to the first 20 characters of the content.
        EXPECT_EQ(due.back().title, "A long answer that i");
        const json& f = due.back().fsrs_data;
        EXPECT_EQ(f["state"], 0);
        EXPECT_TRUE(f["last_review"].is_null());
        const auto parts = fsrs::parse_iso_parts(f["due"].get<std::string>());
        ASSERT_TRUE(parts);
        // With the scheduler the time carries its zone; without, it is local time.
        EXPECT_EQ(parts->offset_seconds.has_value(), with_scheduler);
        EXPECT_EQ(*fsrs::parse_iso(f["due"].get<std::string>()), kNoon.toMSecsSinceEpoch());
    }
}

TEST_F(StorageTest, RecordAppendedByAnotherStoreSurvivesARewrite) {
    Storage ball;
    ASSERT_TRUE(ball.add_text_log("ball's record"));
    const std::string id = ball.list_text_log().at(0).id;
    Storage task_manager;
    ASSERT_TRUE(task_manager.add_text_log("今日总结", "日结"));
    // ball's rewrite happens after task_manager appended, so it must reread the file to keep the
    // newer record.
    ASSERT_TRUE(ball.mark_delete(id));  // the ball has not listed since
    const auto logs = Storage().list_text_log();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(logs[0].is_deleted);
    EXPECT_EQ(logs[1].tag, "日结");
}

// ---------------------------------------------------------------- cards

TEST_F(StorageTest, ReviewReschedulesWithTheScheduler) {
    Storage s;
    const std::string id = *s.add_knowledge_card("answer", "text", "question");
    ASSERT_EQ(s.get_due_knowledge_cards().size(), 1u);
    // Rating 3 moves the new card to state 1 with one rep, and its next due time falls within the
    // 10-minute advance that follows.
    ASSERT_TRUE(s.update_knowledge_card_review(id, 3));
    KnowledgeCard c = *s.get_knowledge_card_by_id(id);
    EXPECT_EQ(c.fsrs_data["state"], 1);
    EXPECT_EQ(c.fsrs_data["reps"], 1);
    EXPECT_TRUE(s.get_due_knowledge_cards().empty());
    clock::advance_ms(10 * 60 * 1000);
    EXPECT_EQ(s.get_due_knowledge_cards().size(), 1u);

    // Ratings outside 1..4 count as Good; the stored state matches the scheduler's.
    const fsrs::TimeMs now = clock::now().toMSecsSinceEpoch();
    // The expectation is computed from the stored state with the scheduler and Rating::Good, which
    // is what a rating of 9 must map to.
    const auto want = fsrs::Scheduler().next(fsrs::from_json(c.fsrs_data, now), now, fsrs::Rating::Good);
    ASSERT_TRUE(s.update_knowledge_card_review(id, 9));
    c = *s.get_knowledge_card_by_id(id);
    EXPECT_EQ(c.fsrs_data, fsrs::to_json(*want));
    EXPECT_EQ(c.fsrs_data["state"], 2);
    EXPECT_EQ(Storage().get_knowledge_card_by_id(id)->fsrs_data, c.fsrs_data);

    // Without a scheduler only the update time changes, so the card stays due.
    Storage plain(false);
    const std::string pid = *plain.add_knowledge_card("a", "text", "q");
    const json before = plain.get_knowledge_card_by_id(pid)->fsrs_data;
    clock::advance_ms(1000);
    ASSERT_TRUE(plain.update_knowledge_card_review(pid, 4));
    EXPECT_EQ(plain.get_knowledge_card_by_id(pid)->fsrs_data, before);
    // The time is noon plus the 10-minute and 1-second advances; fsrs_data stays as it was.
    EXPECT_EQ(plain.get_knowledge_card_by_id(pid)->update_time, "2024-06-01 12:10:01");
}

TEST_F(StorageTest, DueQueryReadsEveryDateForm) {
    const auto card = [](const char* id, json fsrs_data, bool deleted = false) {
        KnowledgeCard c;
        c.id = id;
        c.file_name = std::string(id) + ".txt";
        c.fsrs_data = std::move(fsrs_data);
        c.is_deleted = deleted;
        return c.to_json();
    };
    json list = json::array();
    list.push_back(card("past-utc", {{"due", "2024-05-30T00:00:00+00:00"}}));
    list.push_back(card("future-zoned", {{"due", "2099-01-01T00:00:00+08:00"}}));
    list.push_back(card("local-now", {{"due", "2024-06-01T12:00:00"}}));
    list.push_back(card("local-later", {{"due", "2024-06-01 12:00:01"}}));
    list.push_back(card("unparsable", {{"due", "tomorrow"}}));
    list.push_back(card("not-a-string", {{"due", 5}}));
    list.push_back(card("no-due", json::object()));
    list.push_back(card("null-due", {{"due", nullptr}}));
    list.push_back(card("deleted", {{"due", "2000-01-01T00:00:00"}}, true));
    write_file(cards_file(), QByteArray::fromStdString(jsonfile::dump(list)));
    std::vector<std::string> ids;
    for (const KnowledgeCard& c : Storage().get_due_knowledge_cards()) ids.push_back(c.id);
    // A due time in the past, or equal to now without a zone, is due, and so are cards with an
    // unparsable or non-string due. Future times, a missing or null due, and deleted cards are not
    // due. Results keep list order.
    EXPECT_EQ(ids, (std::vector<std::string>{"past-utc", "local-now", "unparsable", "not-a-string"}));
}

TEST_F(StorageTest, TagsByUseThenFirstMet) {
    Storage s;
    ASSERT_TRUE(s.add_text_log("1", "b"));
    ASSERT_TRUE(s.add_text_log("2", " a "));
    ASSERT_TRUE(s.add_text_log("3", "gone"));
    ASSERT_TRUE(s.mark_delete(s.list_text_log().at(2).id));
    ASSERT_TRUE(s.add_knowledge_card("x", "text", "t", "a"));
    ASSERT_TRUE(s.add_knowledge_card("x", "text", "t", "c"));
    ASSERT_TRUE(s.add_knowledge_card("x", "text", "t", "c"));
    const auto removed = s.add_knowledge_card("x", "text", "t", "b");
    ASSERT_TRUE(s.delete_knowledge_card(*removed));
    // Counts are a: 2 (a trimmed log tag plus a card), c: 2 and b: 1, since deleted logs and cards
    // are not counted. a precedes c because it was met first.
    EXPECT_EQ(s.get_all_tags(), (std::vector<std::string>{"a", "c", "b"}));
}

TEST_F(StorageTest, CardMetaContentAndDelete) {
    Storage s;
    const std::string id = *s.add_knowledge_card("v1", "code", "排序", "算法", json{{"extension", "py"}});
    clock::advance_ms(60 * 1000);
    // The whitespace-only title is trimmed to empty and still replaces the old one, while nullopt
    // keeps the tag.
    ASSERT_TRUE(s.update_knowledge_card_meta(id, std::nullopt, std::string("  ")));
    KnowledgeCard c = *s.get_knowledge_card_by_id(id);
    EXPECT_EQ(c.title, "");  // a given title replaces the old one, even when empty
    EXPECT_EQ(c.tag, "算法");
    EXPECT_EQ(c.update_time, "2024-06-01 12:01:00");

    ASSERT_TRUE(s.update_knowledge_card_content(id, "v2\n"));
    EXPECT_EQ(read_file(kf("codefile/" + QString::fromStdString(c.file_name))), "v2\n");
    EXPECT_EQ(s.get_knowledge_card_by_id(id)->file_name, c.file_name);

    // true also removes the content file; afterwards every lookup fails and a second delete
    // returns false.
    ASSERT_TRUE(s.delete_knowledge_card(id, true));
    EXPECT_FALSE(QFileInfo::exists(kf("codefile/" + QString::fromStdString(c.file_name))));
    EXPECT_FALSE(s.get_knowledge_card_by_id(id));
    EXPECT_FALSE(s.get_knowledge_card_content(id));
    EXPECT_TRUE(s.list_all_knowledge_cards().empty());
    EXPECT_FALSE(s.delete_knowledge_card(id));
    EXPECT_FALSE(s.update_knowledge_card_review("missing", 3));
    EXPECT_FALSE(s.update_knowledge_card_meta("missing", std::string("t"), std::nullopt));

    EXPECT_FALSE(s.add_knowledge_card("x", "markdown"));
    EXPECT_EQ(s.last_error(), "content_type 必须是 text 或 code");
    // The rejected type leaves no content file behind.
    EXPECT_EQ(QDir(kf("textfile")).entryList(QDir::Files).size(), 0);
}

// ---------------------------------------------------------------- damage and failures

TEST_F(StorageTest, UnreadableCardListIsKeptAsideBeforeTheNextSave) {
    const QByteArray cases[] = {
        "[{\"id\": \"a\", broken",   // not JSON
        "{\"id\": \"a\"}",           // not an array
        QByteArray("[]\0\0]]]", 7),  // a list, then bytes after a NUL that must not be dropped
        "[{\"id\": \"ok\", \"file_name\": \"ok.txt\"}, 42, {\"title\": 7}]",  // unreadable elements
    };
    for (const QByteArray& damaged : cases) {
        // Each case starts from an empty folder so exactly one set-aside copy can be counted.
        QDir(kf()).removeRecursively();
        write_file(cards_file(), damaged);
        {
            Storage s;
            ASSERT_TRUE(s.add_knowledge_card("new", "text", "new card")) << damaged.toStdString();
        }
        const QStringList copies = corrupt_copies();
        ASSERT_EQ(copies.size(), 1) << damaged.toStdString();
        // The copy must equal the damaged bytes exactly, including the bytes after the NUL.
        EXPECT_EQ(read_file(kf(copies[0])), damaged);
        const auto cards = Storage().list_all_knowledge_cards();
        EXPECT_EQ(cards.back().title, "new card");
    }
    // Readable elements of a damaged list are still there.
    EXPECT_EQ(Storage().list_all_knowledge_cards().front().id, "ok");
}

TEST_F(StorageTest, StagingWriteFailuresReachTheCallerAndLoseNothing) {
    Storage s;
    ASSERT_TRUE(s.add_text_log("kept"));
    ASSERT_TRUE(s.add_text_log("expired"));
    ASSERT_TRUE(s.mark_delete(s.list_text_log().at(1).id));
    // The deleted record is now older than thirty minutes, so clean_expired_logs has a rewrite to
    // attempt.
    clock::advance_ms(31 * 60 * 1000);  // the purge has something to rewrite
    const std::string id = s.list_text_log().at(0).id;
    const QByteArray before = read_file(staging_file());
    files::set_write_failure_hook([](const QString& p) { return p.endsWith(QStringLiteral("暂存区.txt")); });
    QString error;
    EXPECT_FALSE(s.add_text_log("lost?", "", &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(s.edit_text_log(id, "changed", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(s.update_title_tag(id, "t", "t", &error));
    EXPECT_FALSE(s.mark_delete(id));
    EXPECT_FALSE(s.clean_expired_logs());  // logged; start-up goes on
    // Each failed operation leaves the staging file byte-identical and the listing at two records.
    EXPECT_EQ(read_file(staging_file()), before);
    EXPECT_EQ(s.list_text_log().size(), 2u);
    // Only the staging file and the card list remain, which shows failed writes removed their
    // temporary files.
    EXPECT_EQ(QDir(kf()).entryList(QDir::Files | QDir::Hidden).size(), 2);  // no temporary files left
}

TEST_F(StorageTest, CardWriteFailures) {
    Storage s;
    const std::string id = *s.add_knowledge_card("v1", "text", "q", "t");
    const QByteArray list_before = read_file(cards_file());

    files::set_write_failure_hook([](const QString& p) { return p.contains(QStringLiteral("/textfile/")); });
    EXPECT_FALSE(s.add_knowledge_card("v2", "text", "q2"));
    EXPECT_TRUE(s.last_error().startsWith(QStringLiteral("写入文件失败: "))) << s.last_error().toStdString();
    EXPECT_FALSE(s.update_knowledge_card_content(id, "v2"));
    EXPECT_EQ(s.get_knowledge_card_content(id), "v1");

    // A card whose metadata cannot be saved is not reported as saved, and leaves no file.
    files::set_write_failure_hook([](const QString& p) { return p.endsWith(QStringLiteral(".json")); });
    EXPECT_FALSE(s.add_knowledge_card("v3", "text", "q3"));
    EXPECT_TRUE(s.last_error().startsWith(QStringLiteral("保存知识库元信息失败: ")));
    EXPECT_EQ(s.list_all_knowledge_cards().size(), 1u);
    // The single content file is the first card's, so the failed add removed the file it had
    // written.
    EXPECT_EQ(QDir(kf("textfile")).entryList(QDir::Files).size(), 1);
    // The review fails to save but still changes the card in memory, as the reps check below
    // shows.
    EXPECT_FALSE(s.update_knowledge_card_review(id, 3));
    EXPECT_EQ(read_file(cards_file()), list_before);

    // The in-memory change is written with the next save that works.
    files::set_write_failure_hook(nullptr);
    ASSERT_TRUE(s.update_knowledge_card_meta(id, std::nullopt, std::nullopt));
    // The meta update changes nothing itself, yet it saves the list, so a fresh store sees the
    // earlier review's reps of 1.
    EXPECT_EQ(Storage().get_knowledge_card_by_id(id)->fsrs_data["reps"], 1);
}

TEST_F(StorageTest, FileNamesThatLeaveTheirFolderAreRefused) {
    write_file(kf("victim.txt"), "secret");
    write_file(test::home() + "/outside.txt", "secret");
    json list = json::array();
    for (const char* name : {"../victim.txt", "..\\victim.txt", "../../outside.txt", "..", ""}) {
        KnowledgeCard c;
        c.id = name;
        c.file_name = name;
        list.push_back(c.to_json());
    }
    write_file(cards_file(), QByteArray::fromStdString(jsonfile::dump(list)));
    Storage s;
    for (const json& c : list) {
        const std::string id = c["id"];
        EXPECT_FALSE(s.get_knowledge_card_content(id)) << id;
        EXPECT_FALSE(s.update_knowledge_card_content(id, "overwritten")) << id;
        // Deleting with true still removes the card entry while refusing to touch any file outside
        // its folder.
        EXPECT_TRUE(s.delete_knowledge_card(id, true)) << id;
    }
    EXPECT_FALSE(s._read_content_from_file("text", "../victim.txt"));
    EXPECT_EQ(read_file(kf("victim.txt")), "secret");
    EXPECT_EQ(read_file(test::home() + "/outside.txt"), "secret");
    // A name that merely contains two dots is an ordinary name.
    const auto id = s.add_knowledge_card("ok", "text", "t", "a..b");
    ASSERT_TRUE(id);
    EXPECT_EQ(s.get_knowledge_card_content(*id), "ok");
}

TEST_F(StorageTest, ConcurrentStoresNeverLoseAppendedRecords) {
    Storage first;
    ASSERT_TRUE(first.add_text_log("rewritten over and over"));
    const std::string id = first.list_text_log().at(0).id;
    std::atomic<bool> done{false};
    std::thread rewriter([&] {
        Storage s;
        while (!done) s.edit_text_log(id, "rewritten over and over");
    });
    Storage appender;
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(appender.add_text_log("record " + std::to_string(i)));
    done = true;
    rewriter.join();
    std::set<std::string> texts;
    for (const TXTLog& r : Storage().list_text_log()) texts.insert(r.text);
    // 300 appended records plus the one being rewritten: no append may be lost to a concurrent
    // rewrite.
    EXPECT_EQ(texts.size(), 301u);
}
