/*
 * Parses CSV bytes into rows of strings with a character-by-character state machine, after
 * dropping a byte-order mark and rejecting invalid UTF-8. The import reads the file, parses it,
 * maps header names to column indices, turns each data row into a reminder record, and appends the
 * new records to the shared list. A new record is appended only when its (content, time) pair is
 * not already in the list and not taken by an earlier row of the same file. The caller's writer
 * runs only after the list has been changed, and the outcome comes back as a UiMessage.
 */
#include "storage/time_plan_csv.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <climits>
#include <map>
#include <set>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcTimePlan, "time_plan_csv")

namespace lumora::csv {
namespace {

// Describes the first invalid UTF-8 sequence (byte, position, kind of fault), or returns ""
// when the bytes are valid.
QString utf8_error(const QByteArray& bytes) {
    // The position is a byte offset into the BOM-stripped data; the byte is printed as two
    // lowercase hex digits, so a fault on byte 255 at offset 5 reads "0xff in position 5".
    const auto fault = text::first_utf8_fault(bytes.toStdString());
    if (!fault) return QString();
    return QStringLiteral("'utf-8' codec can't decode byte 0x%1 in position %2: %3")
        .arg(fault->byte, 2, 16, QLatin1Char('0'))
        .arg(fault->position)
        .arg(QLatin1String(fault->reason));
}

}  // namespace

bool parse(const QByteArray& bytes, std::vector<QStringList>* rows, QString* error) {
    rows->clear();
    QByteArray data = bytes;
    if (data.startsWith("\xEF\xBB\xBF")) data.remove(0, 3);
    const QString bad = utf8_error(data);
    if (!bad.isEmpty()) {
        if (error) *error = bad;
        return false;
    }
    const QString text = QString::fromUtf8(data.constData(), data.size());

    // StartRecord means nothing has been read on this line yet; StartField follows a comma;
    // QuoteInQuoted has just seen a quote inside a quoted field, which is either the first of a
    // doubled pair or the closing quote.
    enum State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
    State state = StartRecord;
    QStringList record;
    QString field;
    auto end_field = [&] {
        record << field;
        field.clear();
    };
    auto end_record = [&] {
        rows->push_back(record);
        record.clear();
    };
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text[i];
        // The NUL test runs before the state switch, so a NUL inside quotes is refused too.
        if (c == QChar(0)) {
            if (error) *error = QStringLiteral("line contains NUL");
            return false;
        }
        const bool eol = c == u'\n' || c == u'\r';
        // CRLF becomes one line end by skipping the "\n". Inside quotes nothing is skipped, so
        // both characters enter the field; a lone "\r" also ends a line.
        if (eol && state != InQuoted && i + 1 < n && c == u'\r' && text[i + 1] == u'\n') ++i;
        switch (state) {
            case StartRecord:
                // Only a line with nothing on it is skipped; a line holding just "," gives a
                // record of two empty fields.
                if (eol) break;  // a blank line is no record
                state = StartField;
                [[fallthrough]];
            case StartField:
                // A line end right after a comma closes an empty last field, so "a,\n" gives ["a",
                // ""].
                if (eol) {
                    end_field();
                    end_record();
                    state = StartRecord;
                } else if (c == u'"') {
                    state = InQuoted;
                } else if (c == u',') {
                    end_field();
                } else {
                    field += c;
                    state = InField;
                }
                break;
            // A quote met inside an unquoted field is kept as an ordinary character, so ab"c stays
            // ab"c.
            case InField:
                if (eol) {
                    end_field();
                    end_record();
                    state = StartRecord;
                } else if (c == u',') {
                    end_field();
                    state = StartField;
                } else {
                    field += c;
                }
                break;
            case InQuoted:
                if (c == u'"')
                    state = QuoteInQuoted;
                else
                    field += c;
                break;
            case QuoteInQuoted:
                // A doubled quote stands for one quote: "a""b" gives a"b.
                if (c == u'"') {
                    field += c;
                    state = InQuoted;
                } else if (c == u',') {
                    end_field();
                    state = StartField;
                } else if (eol) {
                    end_field();
                    end_record();
                    state = StartRecord;
                } else {
                    // Text after a closing quote joins the field (lenient, like spreadsheet exports expect).
                    field += c;
                    state = InField;
                }
                break;
        }
    }
    if (state == InQuoted) {
        // A quote that never closes would silently swallow the rest of the plan.
        if (error) *error = QStringLiteral("unexpected end of data");
        return false;
    }
    // A last record with no line end after it is still emitted; if the data ends right after a
    // comma, the state is StartField and an empty final field is added.
    if (state != StartRecord) {
        end_field();
        end_record();
    }
    return true;
}

}  // namespace lumora::csv

namespace lumora::tasks {
namespace {

UiMessage warning(const QString& title, const QString& text) {
    return {UiMessage::Kind::Warning, title, text};
}

}  // namespace

CsvImportResult import_time_plan_from_csv(const QString& path, ReminderList& reminders,
                                          const WriteTaskFile& write_task_file) {
    // The same import, timed by lumora::clock's current time.
    return import_time_plan_from_csv(path, reminders, write_task_file, lumora::clock::now());
}

CsvImportResult import_time_plan_from_csv(const QString& path, ReminderList& reminders,
                                          const WriteTaskFile& write_task_file, const QDateTime& now) {
    CsvImportResult result;
    const QFileInfo info(path);
    if (!info.exists()) {
        result.message = warning(QStringLiteral("文件不存在"), QStringLiteral("CSV文件未找到：%1").arg(path));
        return result;
    }
    const QString name = info.fileName();
    // The log line names the full path while the message box shows only the file name; returning
    // here leaves accepted false.
    auto read_failed = [&](const QString& err) {
        qCWarning(lcTimePlan).noquote() << QStringLiteral("CSV读取失败 %1: %2").arg(path, err);
        result.message =
            warning(QStringLiteral("CSV读取失败"), QStringLiteral("文件：%1\n错误：%2").arg(name, err));
        return result;
    };
    QByteArray bytes;
    QString err;
    if (!files::read_all(path, &bytes, &err)) return read_failed(err);
    std::vector<QStringList> rows;
    if (!csv::parse(bytes, &rows, &err)) return read_failed(err);

    // An empty file has no header, so all three required columns are reported missing.
    const QStringList header = rows.empty() ? QStringList() : rows.front();
    std::map<QString, int> column;
    for (int i = 0; i < header.size(); ++i) column[header[i]] = i;  // a repeated name: the last wins
    QStringList missing;
    for (const char* required : {"time", "content", "detail"})
        if (!column.count(QString::fromLatin1(required))) missing << QString::fromLatin1(required);
    if (!missing.isEmpty()) {
        result.message =
            warning(QStringLiteral("CSV格式错误"),
                    QStringLiteral("文件：%1\n缺少必填列：%2\n\n请确保包含 time, content, detail 列。")
                        .arg(name, missing.join(QStringLiteral(", "))));
        return result;
    }
    // Gives "" when the column is absent (elapse is optional) or the row is shorter than the
    // header.
    auto cell = [&](const QStringList& row, const char* key) {
        const auto it = column.find(QString::fromLatin1(key));
        if (it == column.end() || it->second >= row.size()) return QString();
        return row[it->second];
    };

    ReminderList parsed;
    for (size_t r = 1; r < rows.size(); ++r) {
        const QStringList& row = rows[r];
        // Counts records with the header as 1, so rows[1] is reported as 第2行. Skipped blank lines
        // and quoted fields that span lines make this differ from the physical line number.
        const int row_num = static_cast<int>(r) + 1;
        const QString time_str = text::strip(cell(row, "time"));
        // Comment rows are tested before the content check, so a comment row may leave content
        // empty.
        if (time_str.startsWith(u'#')) continue;
        const QString content = text::strip(cell(row, "content"));
        auto row_error = [&](const QString& text) {
            result.message = warning(QStringLiteral("CSV数据错误"), text);
            return result;
        };
        // Every row error returns before anything is appended, so a refused file leaves
        // `reminders` untouched and accepted false.
        if (content.isEmpty()) return row_error(QStringLiteral("第%1行：提醒内容不能为空").arg(row_num));
        if (time_str.isEmpty()) return row_error(QStringLiteral("第%1行：时间不能为空").arg(row_num));
        const ParsedTime when = parse_time_input(time_str, now);
        if (!when.when)
            return row_error(QStringLiteral("第%1行：时间格式错误「%2」\n支持格式：HH:MM 或 now+Xmin")
                                 .arg(row_num)
                                 .arg(time_str));
        const auto elapse = parse_integer(cell(row, "elapse"));
        json rec = json::object();
        set_str(rec, "content", content);
        set_str(rec, "detail", text::strip(cell(row, "detail")));
        // The time is stored after format_time, so "now+5" becomes an absolute timestamp, and the
        // duplicate test compares that stored form.
        set_str(rec, "time", format_time(*when.when));
        rec["completed"] = false;
        // A missing, non-integer or out-of-int elapse becomes 0; per parse_integer, "1_000"
        // becomes 1000.
        rec["elapse"] = elapse && *elapse >= INT_MIN && *elapse <= INT_MAX ? static_cast<int>(*elapse) : 0;
        parsed.push_back(std::move(rec));
    }

    // Only task records take part. Existing content is stripped to match the already stripped
    // imported content, while times are compared as stored strings.
    std::set<std::pair<QString, QString>> seen;
    for (const json& r : reminders)
        if (is_task(r)) seen.emplace(text::strip(str(r, "content")), str(r, "time"));
    result.total = static_cast<int>(parsed.size());
    for (json& rec : parsed) {
        // emplace fails for a pair already in the set, which covers both pairs already in the list
        // and earlier rows of this file.
        if (!seen.emplace(str(rec, "content"), str(rec, "time")).second) continue;
        reminders.push_back(std::move(rec));
        ++result.imported;
    }
    result.skipped = result.total - result.imported;
    result.accepted = true;

    QString write_error;
    // Without a writer, the import counts as written.
    const bool written = write_task_file ? write_task_file(&write_error) : true;
    if (result.skipped > 0) {
        result.message = {UiMessage::Kind::Information, QStringLiteral("导入完成"),
                          QStringLiteral("共处理%1条，新增%2条，跳过%3条重复数据")
                              .arg(result.total)
                              .arg(result.imported)
                              .arg(result.skipped)};
    } else {
        result.message = {UiMessage::Kind::Information, QStringLiteral("导入成功"),
                          QStringLiteral("成功导入%1条时间规划").arg(result.imported)};
    }
    if (!written) {
        // The rows are in the live list (and will fire), but the file does not hold them yet.
        result.message.kind = UiMessage::Kind::Warning;
        result.message.text += QStringLiteral("\n但任务文件写入失败：%1").arg(write_error);
    }
    return result;
}

}  // namespace lumora::tasks
