/*
 * Tests the CSV reader and the import of a time plan from CSV into the live reminder list. The
 * reader is checked on quoting, line breaks inside fields, BOM and blank lines, and on refusing
 * unterminated quotes, NUL bytes and bad UTF-8 with exact messages. The import receives the
 * task-file write as a callback. Here a counting Writer supplies it, so tests can see whether and
 * how often a write would happen and can make that write fail.
 */
#include "storage/time_plan_csv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "support/test_support.h"

using namespace lumora;
using namespace lumora::tasks;

namespace {

// Times in imported rows are resolved against this instant, which has nonzero seconds.
const QDateTime kNow(QDate(2024, 5, 10), QTime(9, 30, 15), Qt::LocalTime);

QString fixture(const QString& name) {
    return QStringLiteral(LUMORA_SOURCE_DIR "/tests/fixtures/task/") + name;
}

// The file name is non-ASCII and shows up in error messages, which the tests compare in full.
QString csv_file(const QByteArray& text) {
    const QString path = test::temp_root() + QStringLiteral("/计划.csv");
    test::write_file(path, text);
    return path;
}

// Counts the writes the import asks for.
struct Writer {
    int calls = 0;
    bool ok = true;
    // Every call is counted. When ok is false the callback fails and puts a fixed message into the
    // error out-parameter, if one is given.
    WriteTaskFile fn() {
        return [this](QString* error) {
            ++calls;
            if (!ok && error) *error = QStringLiteral("磁盘已满");
            return ok;
        };
    }
};

}  // namespace

TEST(CsvReader, ReadsQuotesLineBreaksAndBom) {
    struct Case {
        QByteArray text;
        std::vector<QStringList> rows;
    };
    // A lone CR ends a line just as LF does. A quote opens a quoted field only at the field's
    // start: a"b keeps its quote, and "c"d reads a quoted c followed by a plain d.
    const Case cases[] = {
        {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"\xEF\xBB\xBF"
         "a,b\r\n1,2\r\n",
         {{"a", "b"}, {"1", "2"}}},
        {"a\r\rb\n\n", {{"a"}, {"b"}}},  // blank lines are no rows
        {"\"x, y\",\"say \"\"hi\"\"\"\n", {{"x, y", "say \"hi\""}}},
        {"\"line1\r\nline2\",z\n", {{"line1\r\nline2", "z"}}},
        {",\n", {{"", ""}}},
        {"a\"b,\"c\"d\n", {{"a\"b", "cd"}}},  // quotes inside or after a field are text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        std::vector<QStringList> rows;
        QString error;
        ASSERT_TRUE(csv::parse(c.text, &rows, &error)) << error.toStdString();
        EXPECT_EQ(rows, c.rows);
    }
}

// Byte positions count from the start of the input: 0xFF follows "ok," so it is at position 3, and
// a UTF-8 sequence cut short fails at its first byte, position 0.
TEST(CsvReader, RefusesWhatItCannotReadFaithfully) {
    const std::pair<QByteArray, QString> cases[] = {
        {"a,\"open\nb,c\n", QStringLiteral("unexpected end of data")},
        {QByteArray("a,b\n\0,c\n", 8), QStringLiteral("line contains NUL")},
        {"ok,\xFF\n",
         QStringLiteral("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte")},
        {"\xE6\x99",
         QStringLiteral("'utf-8' codec can't decode byte 0xe6 in position 0: unexpected end of data")},
    };
    for (const auto& [text, message] : cases) {
        std::vector<QStringList> rows;
        QString error;
        EXPECT_FALSE(csv::parse(text, &rows, &error));
        EXPECT_EQ(error, message);
    }
}

// The root goal stays first, the three rows follow in file order, and the whole import takes one
// write.
TEST(TimePlanImport, ImportsTheFixturePlan) {
    ReminderList list{json{{"__type__", "root_goal"}, {"text", "g"}}};
    Writer w;
    const CsvImportResult r =
        import_time_plan_from_csv(fixture(QStringLiteral("plan.csv")), list, w.fn(), kNow);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(r.message.kind, UiMessage::Kind::Information);
    EXPECT_EQ(r.message.title, QStringLiteral("导入成功"));
    EXPECT_EQ(r.message.text, QStringLiteral("成功导入3条时间规划"));
    ASSERT_EQ(list.size(), 4u);
    // 07:30 has already passed at kNow, so it goes to the next day. 10:00 stays today. 09:45:15
    // keeps kNow's seconds. Rows without elapse get 0.
    const json expected = json::parse(R"([
      {"content": "晨跑", "detail": "绕湖一圈, 约 5 公里", "time": "2024-05-11 07:30:00", "completed": false, "elapse": 30},
      {"content": "写\"周报\"", "detail": "第一段\n第二段", "time": "2024-05-10 10:00:00", "completed": false, "elapse": 0},
      {"content": "读论文", "detail": "细读第三节", "time": "2024-05-10 09:45:15", "completed": false, "elapse": 0}
    ])");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i + 1], expected[i]);
        EXPECT_EQ(list[i + 1].dump(), expected[i].dump());  // key order as well
    }
}

TEST(TimePlanImport, RefusesTheWholeFileWithTheRowMessage) {
    struct Case {
        QByteArray csv;
        const char* title;
        const char* text;
    };
    // Row numbers count parsed rows with the header as row 1, so the blank line before " 25:00 "
    // is skipped and it is row 3. Values are trimmed before checking, so "  " is empty content and
    // the message quotes 25:00 without spaces.
    const Case cases[] = {
        {"time,content\n10:00,a\n", "CSV格式错误",
         "文件：计划.csv\n缺少必填列：detail\n\n请确保包含 time, content, detail 列。"},
        {"", "CSV格式错误",
         "文件：计划.csv\n缺少必填列：time, content, detail\n\n请确保包含 time, content, detail 列。"},
        {"time,content,detail\n10:00,ok,\n11:00,  ,d\n", "CSV数据错误", "第3行：提醒内容不能为空"},
        {"time,content,detail\n10:00,ok,\n ,x,\n", "CSV数据错误", "第3行：时间不能为空"},
        {"time,content,detail\n10:00,ok,\n\n 25:00 ,x,\n", "CSV数据错误",
         "第3行：时间格式错误「25:00」\n支持格式：HH:MM 或 now+Xmin"},
        {"time,content,detail\nnow+abc,x,\n", "CSV数据错误",
         "第2行：时间格式错误「now+abc」\n支持格式：HH:MM 或 now+Xmin"},
        {"time,content,detail\n10:00,\"open\n", "CSV读取失败",
         "文件：计划.csv\n错误：unexpected end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ReminderList list;
        Writer w;
        const CsvImportResult r = import_time_plan_from_csv(csv_file(c.csv), list, w.fn(), kNow);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.message.kind, UiMessage::Kind::Warning);
        EXPECT_EQ(r.message.title, QString::fromUtf8(c.title));
        EXPECT_EQ(r.message.text, QString::fromUtf8(c.text));
        EXPECT_TRUE(list.empty());
        // One bad row rejects the whole file before anything is added or written.
        EXPECT_EQ(w.calls, 0);
    }
    ReminderList list;
    // A missing file gets its own title, and the text carries the full path.
    const QString missing = test::temp_root() + QStringLiteral("/nope.csv");
    const CsvImportResult r = import_time_plan_from_csv(missing, list, Writer().fn(), kNow);
    EXPECT_EQ(r.message.title, QStringLiteral("文件不存在"));
    EXPECT_EQ(r.message.text, QStringLiteral("CSV文件未找到：") + missing);
}

TEST(TimePlanImport, SkipsDuplicatesOfTheListAndOfTheFile) {
    // elapse is an optional fourth column. Row 2 repeats row 1's time and content and is skipped
    // even though its detail differs. The row starting with # is not counted among the three
    // processed rows.
    const QString path =
        csv_file("time,content,detail,elapse\n10:00,站会,,15\n10:00,站会,again,\n11:00,站会,,\n#x,y,,\n");
    ReminderList list;
    Writer w;
    CsvImportResult r = import_time_plan_from_csv(path, list, w.fn(), kNow);
    EXPECT_EQ(r.message.title, QStringLiteral("导入完成"));
    EXPECT_EQ(r.message.text, QStringLiteral("共处理3条，新增2条，跳过1条重复数据"));
    EXPECT_EQ(list.size(), 2u);

    // The same plan again within the same minute adds nothing.
    r = import_time_plan_from_csv(path, list, w.fn(), kNow.addSecs(20));
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.message.text, QStringLiteral("共处理3条，新增0条，跳过3条重复数据"));
    EXPECT_EQ(list.size(), 2u);
    // The callback runs once for each accepted import, including the second one that added
    // nothing.
    EXPECT_EQ(w.calls, 2);
}

TEST(TimePlanImport, AFailedWriteIsNotReportedAsPlainSuccess) {
    ReminderList list;
    Writer w;
    w.ok = false;
    const CsvImportResult r =
        import_time_plan_from_csv(csv_file("time,content,detail\nnow+1,喝水,\n"), list, w.fn(), kNow);
    // A failed write does not undo the import; the message becomes a warning with the writer's
    // error text appended.
    EXPECT_EQ(list.size(), 1u);  // in the live list, so it still fires and is written next tick
    EXPECT_EQ(r.message.kind, UiMessage::Kind::Warning);
    EXPECT_EQ(r.message.text, QStringLiteral("成功导入1条时间规划\n但任务文件写入失败：磁盘已满"));
}
