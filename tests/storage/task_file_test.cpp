/*
 * Tests the task-file layer: parsing typed reminder times against a given now, loading and
 * cleaning the task list on disk, writes that skip unchanged bytes, picking and firing due
 * reminders, reading the root goal, daily willingness logs and life tips. Each test runs in a
 * fresh application home made by the shared test entry, so task_path() starts absent. Tests that
 * depend on the wall clock freeze it at kNow first, and the write hooks set here are cleared again
 * by that entry after each test. Files are compared byte for byte, so key order and layout are
 * part of what is checked.
 */
#include "storage/task_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::tasks;

namespace {

// The fixed instant has nonzero seconds, so a time kept to the second can be told from one rounded
// to the minute; now+5 lands on 09:35:15, not 09:35:00.
const QDateTime kNow(QDate(2024, 5, 10), QTime(9, 30, 15), Qt::LocalTime);

// Fixtures are read from the source tree through the build-time LUMORA_SOURCE_DIR macro, not from
// the per-test home.
QString fixture(const QString& name) {
    return QStringLiteral(LUMORA_SOURCE_DIR "/tests/fixtures/task/") + name;
}

// Builds a pending reminder with the keys in the order the serializer writes them, so byte
// comparisons with serialize() hold; elapse defaults to 0.
json task(const char* content, const char* time, int elapse = 0) {
    return json{
        {"content", content}, {"detail", ""}, {"time", time}, {"completed", false}, {"elapse", elapse}};
}

// Lives inside the per-test home and does not exist until a test or load_and_clean creates it.
QString task_path() {
    return test::home() + QStringLiteral("/time4days/task.txt");
}

}  // namespace

// Relative inputs add minutes to now and keep its seconds. An absolute HH:MM means today unless
// that minute has already begun past second 0, in which case it means tomorrow.
TEST(TimeGrammar, ParsesRelativeAndAbsoluteTimesAndRejectsTheRest) {
    struct Case {
        const char* text;
        QDateTime now;
        TimeKind kind;
        QDateTime expected;
    };
    // Same minute as kNow but at second 0, the only moment at which 09:30 still means today.
    const QDateTime on_minute(QDate(2024, 5, 10), QTime(9, 30, 0), Qt::LocalTime);
    // Earlier clock times roll over, so 08:00 asked at 09:30:15 gives 2024-05-11 08:00; inputs
    // that overflow, are fractional or are out of range must come back Invalid rather than wrap or
    // truncate.
    const Case cases[] = {
        {"now+5", kNow, TimeKind::Relative, kNow.addSecs(300)},
        {"NOW+5MIN", kNow, TimeKind::Relative, kNow.addSecs(300)},
        {"  now+ 10 min ", kNow, TimeKind::Relative, kNow.addSecs(600)},
        {"now+0", kNow, TimeKind::Relative, kNow},
        {"9:31", kNow, TimeKind::Absolute, QDateTime(QDate(2024, 5, 10), QTime(9, 31), Qt::LocalTime)},
        // The current minute, asked for after its second 0, is tomorrow's.
        {"09:30", kNow, TimeKind::Absolute, QDateTime(QDate(2024, 5, 11), QTime(9, 30), Qt::LocalTime)},
        {"09:30", on_minute, TimeKind::Absolute, on_minute},
        {"08:00", kNow, TimeKind::Absolute, QDateTime(QDate(2024, 5, 11), QTime(8, 0), Qt::LocalTime)},
        {"23:59", kNow, TimeKind::Absolute, QDateTime(QDate(2024, 5, 10), QTime(23, 59), Qt::LocalTime)},
        {"now+", kNow, TimeKind::Invalid, {}},
        {"now+abc", kNow, TimeKind::Invalid, {}},
        {"now+1.5", kNow, TimeKind::Invalid, {}},
        {"now+99999999999999999999", kNow, TimeKind::Invalid, {}},
        {"25:00", kNow, TimeKind::Invalid, {}},
        {"12:60", kNow, TimeKind::Invalid, {}},
        {"123:00", kNow, TimeKind::Invalid, {}},
        {"", kNow, TimeKind::Invalid, {}},
        {"tomorrow", kNow, TimeKind::Invalid, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedTime p = parse_time_input(QString::fromUtf8(c.text), c.now);
        EXPECT_EQ(p.kind, c.kind);
        // An Invalid result must carry no time at all, not a leftover half-filled one.
        if (c.kind == TimeKind::Invalid) {
            EXPECT_FALSE(p.when.has_value());
            EXPECT_EQ(p.kind_name(), "invalid");
        } else {
            ASSERT_TRUE(p.when.has_value());
            // The comparison goes through format_time, so it checks the text the task file stores,
            // down to the second.
            EXPECT_EQ(format_time(*p.when), format_time(c.expected));
        }
    }
}

TEST(TaskFileLoad, CleansTheFixtureExactly) {
    // Freezing the clock fixes what counts as yesterday for the cleanup, so the cleaned fixture
    // stays right on whatever day the test runs.
    clock::freeze(kNow);
    test::write_file(task_path(), test::read_file(fixture(QStringLiteral("task_mixed.txt"))));
    TaskFile file;
    const LoadResult r = file.load_and_clean();
    EXPECT_FALSE(r.corrupt);
    // Yesterday's pending, started and completed reminders are gone; a duplicate content keeps
    // its latest time (ties: the first); branches, the root goal and unknown keys survive.
    const QByteArray expected = test::read_file(fixture(QStringLiteral("task_mixed.cleaned.txt")));
    // The cleaned list must both be written back and equal a fresh serialization of the returned
    // records, so disk and memory agree.
    EXPECT_EQ(test::read_file(task_path()), expected);
    EXPECT_EQ(TaskFile::serialize(r.records), expected);
}

// A missing file is created as an empty JSON list, while a zero-byte file loads as empty and is
// not rewritten, so its size stays 0.
TEST(TaskFileLoad, MissingFileIsCreatedEmptyFileIsLeftAlone) {
    TaskFile file;
    EXPECT_TRUE(file.load_and_clean().records.empty());
    EXPECT_EQ(test::read_file(task_path()), QByteArray("[]"));

    test::write_file(task_path(), QByteArray());
    TaskFile again;
    EXPECT_TRUE(again.load_and_clean().records.empty());
    EXPECT_EQ(QFileInfo(task_path()).size(), 0);
}

TEST(TaskFileLoad, CorruptFileIsBackedUpBeforeANewOneIsWritten) {
    clock::freeze(kNow);
    // The older backup is there to show that the bad bytes overwrite it under the fixed .bak name
    // rather than going to a new name.
    test::write_file(task_path() + QStringLiteral(".bak"), "older backup");
    // There are two kinds of damage, JSON cut off inside a string and valid JSON whose top level
    // is an object instead of a list, and both must take the same path.
    for (const QByteArray& bad :
         {QByteArray("[{\"content\": \"半截"), QByteArray("{\"content\": \"not a list\"}")}) {
        SCOPED_TRACE(bad.toStdString());
        test::write_file(task_path(), bad);
        TaskFile file;
        const LoadResult r = file.load_and_clean();
        EXPECT_TRUE(r.corrupt);
        EXPECT_TRUE(r.records.empty());
        EXPECT_EQ(r.backup_file, task_path() + QStringLiteral(".bak"));
        EXPECT_EQ(test::read_file(r.backup_file), bad);
        // The task file becomes an empty list only once the backup holds the bad bytes.
        EXPECT_EQ(test::read_file(task_path()), QByteArray("[]"));
        EXPECT_EQ(r.warning_title, QStringLiteral("任务文件损坏"));
        // Only the prefix is fixed, because the parse error details after it vary with the input.
        EXPECT_TRUE(r.warning_text.startsWith(
            QStringLiteral("任务文件解析失败，已备份为%1，将创建新的空任务文件\n错误详情：")
                .arg(r.backup_file)))
            << r.warning_text.toStdString();
    }
}

// A write is judged against the bytes already on disk, so a list whose serialization is already
// there causes no write at all.
TEST(TaskFileWrite, SkipsUnchangedBytesAndNeverTearsTheFile) {
    TaskFile file;
    ReminderList list{task("喝水", "2024-05-10 10:00:00")};
    ASSERT_TRUE(file.write(list));
    const QByteArray first = test::read_file(task_path());
    EXPECT_EQ(first, TaskFile::serialize(list));

    // With every write failing, an unchanged list still "succeeds": nothing is attempted.
    files::set_write_failure_hook([](const QString&) { return true; });
    EXPECT_TRUE(file.write(list));
    list.push_back(task("跑步", "2024-05-10 18:00:00"));
    QString error;
    // A changed list must attempt the write. The hook makes it fail, the error text is filled in,
    // and the file keeps its old bytes whole rather than a partial write.
    EXPECT_FALSE(file.write(list, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(test::read_file(task_path()), first);
    files::set_write_failure_hook(nullptr);

    ASSERT_TRUE(file.write(list));
    EXPECT_EQ(test::read_file(task_path()), TaskFile::serialize(list));
    // Someone else replaced the file: the same list is written again.
    test::write_file(task_path(), "garbage");
    // The garbage differs from the serialized list, so the write goes ahead, which shows the skip
    // is decided from the file's current bytes and not from the last list written.
    ASSERT_TRUE(file.write(list));
    EXPECT_EQ(test::read_file(task_path()), TaskFile::serialize(list));
    // No temporary file may remain next to the task file after any of the writes above, the failed
    // one included.
    EXPECT_TRUE(QDir(test::home() + QStringLiteral("/time4days"))
                    .entryList({QStringLiteral(".*tmp*")}, QDir::Hidden | QDir::Files)
                    .isEmpty());
}

// At kNow (09:30:15) a record is due when its time parses and is at or before now, it is neither
// completed nor started, and its branch is not the trash branch or a path below it. The trailing
// comments mark each record's index and whether it should fire.
TEST(ReminderCheck, FiresDueRemindersOutsideTheTrashOnly) {
    ReminderList list;
    list.push_back(task("past", "2024-05-10 09:00:00"));         // 0 due
    list.push_back(task("exactly now", "2024-05-10 09:30:15"));  // 1 due
    list.push_back(task("future", "2024-05-10 09:30:16"));       // 2
    json done = task("done", "2024-05-10 09:00:00");
    done["completed"] = true;
    list.push_back(done);  // 3
    json started = task("started", "2024-05-10 09:00:00", 30);
    started["started"] = true;
    list.push_back(started);  // 4
    json trash = task("trash", "2024-05-10 09:00:00");
    trash["branch"] = "删除区";
    list.push_back(trash);  // 5
    json below_trash = task("below trash", "2024-05-10 09:00:00");
    below_trash["branch"] = "删除区/旧项目";
    list.push_back(below_trash);  // 6
    // Only the exact branch name or that name followed by '/' counts as trash, so record 7, which
    // shares the prefix without a separator, still fires.
    json lookalike = task("lookalike", "2024-05-10 09:00:00");
    lookalike["branch"] = "删除区备份";
    list.push_back(lookalike);  // 7 due
    list.push_back(
        json{{"__type__", "branch"}, {"name", "x"}, {"path", "x"}, {"time", "2024-05-10 09:00:00"}});
    list.push_back(task("bad time", "soon"));                  // 9
    list.push_back(task("timed", "2024-05-10 09:29:00", 20));  // 10 due

    EXPECT_EQ(due_reminders(list, kNow), (std::vector<size_t>{0, 1, 7, 10}));

    // Firing a plain reminder completes it and stamps the firing time. A reminder with nonzero
    // elapse is instead marked started and left uncompleted. Either way it drops out of the next
    // check.
    mark_fired(list[0], kNow);
    mark_fired(list[10], kNow);
    EXPECT_EQ(list[0]["time"], "2024-05-10 09:30:15");
    EXPECT_EQ(list[0]["completed"], true);
    EXPECT_FALSE(list[0].contains("started"));
    EXPECT_EQ(list[10]["started"], true);
    EXPECT_EQ(list[10]["completed"], false);
    EXPECT_EQ(due_reminders(list, kNow), (std::vector<size_t>{1, 7}));
}

// Only task records marked completed are removed, and the count is returned; the root goal and the
// branch have no completed key and stay in their order.
TEST(ReminderCheck, RemoveCompletedKeepsBranchesGoalAndPending) {
    ReminderList list{json{{"__type__", "root_goal"}, {"text", "g"}},
                      json{{"__type__", "branch"}, {"name", "b"}, {"parent_path", ""}, {"path", "b"}},
                      task("a", "2024-05-10 09:00:00"), task("b", "2024-05-10 09:00:00")};
    list[3]["completed"] = true;
    EXPECT_EQ(remove_completed(list), 1);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]["content"], "a");
}

// An empty root goal text is passed over for a later non-empty one. An unreadable file yields an
// empty goal and is left exactly as it was, unlike load_and_clean, which backs such a file up.
TEST(TaskFileReaders, RootGoalIsTheFirstNonEmptyOne) {
    EXPECT_EQ(read_root_goal(), QString());
    test::write_file(task_path(), R"([{"__type__": "root_goal", "text": ""},
        {"content": "x", "time": "2024-05-10 09:00:00"},
        {"__type__": "root_goal", "text": "写完论文"}])");
    EXPECT_EQ(read_root_goal(), QStringLiteral("写完论文"));
    test::write_file(task_path(), "[broken");
    EXPECT_EQ(read_root_goal(), QString());
    EXPECT_EQ(test::read_file(task_path()), QByteArray("[broken"));  // a reader never moves the file
}

// The willingness log is one JSON file per date. A file that does not parse is moved aside under a
// .corrupt- name before the first append starts a new list.
TEST(Willingness, AppendsRecordsAndKeepsAnUnreadableFileAside) {
    const QDate day(2024, 5, 10);
    const QString path = willingness_file_path(day);
    EXPECT_TRUE(path.endsWith(QStringLiteral("/time4days/willingness_2024-05-10.json")));
    EXPECT_TRUE(read_willingness(day).empty());

    test::write_file(path, "[{\"time\": 1,");
    // Going by the output below, the arguments become time, content, willingness, reason and, from
    // the last instant, recorded_at.
    const json first = make_willingness_record(QStringLiteral("2024-05-10 09:00:00"), QStringLiteral("喝水"),
                                               0, QStringLiteral("太忙"), kNow);
    ASSERT_TRUE(append_willingness(first));
    const QStringList aside =
        QDir(QFileInfo(path).absolutePath()).entryList({QStringLiteral("willingness_*.corrupt-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(test::read_file(QFileInfo(path).absolutePath() + u'/' + aside[0]),
              QByteArray("[{\"time\": 1,"));

    // One minute later, so recorded_at reads 09:31:15; an empty reason is stored as an empty
    // string rather than dropped.
    const json second = make_willingness_record(QStringLiteral("2024-05-10 09:30:00"), QStringLiteral("跑步"),
                                                4, QString(), kNow.addSecs(60));
    ASSERT_TRUE(append_willingness(second));
    // The exact bytes pin down two-space indentation and the key order time, content, willingness,
    // reason, recorded_at.
    EXPECT_EQ(test::read_file(path), QByteArray(R"([
  {
    "time": "2024-05-10 09:00:00",
    "content": "喝水",
    "willingness": 0,
    "reason": "太忙",
    "recorded_at": "2024-05-10 09:30:15"
  },
  {
    "time": "2024-05-10 09:30:00",
    "content": "跑步",
    "willingness": 4,
    "reason": "",
    "recorded_at": "2024-05-10 09:31:15"
  }
])"));
    EXPECT_EQ(read_willingness(day).size(), 2u);
}

// With no file the five built-in tips come back. A readable file gives its trimmed non-blank
// lines. A file that is not valid UTF-8 gives the single fallback tip, not the built-ins.
TEST(LifeTips, FileLinesBuiltInTipsOrTheFallback) {
    const QString path = test::home() + QStringLiteral("/knowledge_files/quotes.txt");
    const QStringList builtin = load_life_tips(path);
    ASSERT_EQ(builtin.size(), 5);
    EXPECT_EQ(builtin.front(), QStringLiteral("站起来活动一下吧！"));

    // The BOM, the padded first line, CRLF, the blank lines and the lone trailing CR reduce to
    // exactly two tips.
    test::write_file(path, "\xEF\xBB\xBF  多喝水 \r\n\r\n\n看看远方\r");
    EXPECT_EQ(load_life_tips(path), (QStringList{QStringLiteral("多喝水"), QStringLiteral("看看远方")}));

    test::write_file(path, "\xFF\xFE bad bytes");
    EXPECT_EQ(load_life_tips(path), QStringList{QStringLiteral("该休息一下啦！")});
}
