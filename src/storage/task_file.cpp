/*
 * Keeps the reminder list in the task file, a JSON array where objects without "__type__" are
 * tasks and typed objects are branches or the root goal. load_and_clean reads it, moves an
 * unusable file aside, and drops duplicate and stale reminders through clean_loaded before writing
 * the result back. A periodic check uses due_reminders to pick tasks whose time has passed, then
 * mark_fired to mark them started or completed, then TaskFile::write, which skips the disk when
 * the bytes and the file's stamp match the last write or read. Times are local wall-clock text in
 * kTimeFormat. The file also reads the root goal, appends willingness records to per-day files and
 * loads the life tips.
 */
#include "storage/task_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTextCodec>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcTaskFile, "task_file")

namespace lumora::tasks {
namespace {

// Output always has padded fields; parse_time also accepts unpadded fields and any whitespace
// between the date and the time.
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

json to_array(const ReminderList& list) {
    json arr = json::array();
    for (const json& r : list) arr.push_back(r);
    return arr;
}

}  // namespace

// --- record access -------------------------------------------------------------------------

bool is_branch(const json& r) {
    // Only a string "__type__" equal to "branch" counts. A non-string "__type__" makes the record
    // neither a branch nor a task.
    if (!r.is_object()) return false;
    auto it = r.find("__type__");
    return it != r.end() && it->is_string() && it->get<std::string>() == "branch";
}

bool is_root_goal(const json& r) {
    if (!r.is_object()) return false;
    auto it = r.find("__type__");
    return it != r.end() && it->is_string() && it->get<std::string>() == "root_goal";
}

// Any object lacking "__type__" is a task, whatever its other members are; non-objects are never
// tasks.
bool is_task(const json& r) {
    return r.is_object() && !r.contains("__type__");
}

// Missing, null, false, zero, an empty string and an empty array or object are false. For example,
// "completed": 1 or "completed": "yes" reads as true.
bool truthy(const json& r, const char* key) {
    if (!r.is_object()) return false;
    auto it = r.find(key);
    if (it == r.end()) return false;
    const json& v = *it;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Empty for a missing or non-string member, so a number stored under `key` reads as empty text.
QString str(const json& r, const char* key) {
    if (!r.is_object()) return QString();
    auto it = r.find(key);
    if (it == r.end() || !it->is_string()) return QString();
    return QString::fromStdString(it->get<std::string>());
}

void set_str(json& r, const char* key, const QString& value) {
    r[key] = value.toStdString();
}

// Any JSON number is read as a double, clamped into int range and truncated toward zero. For
// example, 2.9 gives 2, 1e12 gives INT_MAX, and a non-number gives 0.
int elapse_of(const json& r) {
    if (!r.is_object()) return 0;
    auto it = r.find("elapse");
    if (it == r.end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    if (v >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Matches the trash path itself or anything below it, but not a sibling that only shares its
// prefix, such as TRASH_PATH followed by "x".
bool is_trash_path(const QString& path) {
    return path == TRASH_PATH || path.startsWith(TRASH_PATH + u'/');
}

// --- time ---------------------------------------------------------------------------------

QString format_time(const QDateTime& t) {
    return t.toString(kTimeFormat);
}

std::optional<QDateTime> parse_time(const QString& text) {
    // Fields may be one or two digits. An out-of-range value such as month 13 or hour 24 makes
    // QDate or QTime invalid, and the result is then empty.
    static const QRegularExpression re(
        QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})\\s+([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})$"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime t(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!d.isValid() || !t.isValid()) return std::nullopt;
    return QDateTime(d, t, Qt::LocalTime);
}

// Empty when "time" is missing, is not a string or does not parse; callers treat all three cases
// as having no time.
std::optional<QDateTime> record_time(const json& r) {
    if (!r.is_object()) return std::nullopt;
    auto it = r.find("time");
    if (it == r.end() || !it->is_string()) return std::nullopt;
    return parse_time(QString::fromStdString(it->get<std::string>()));
}

QString ParsedTime::kind_name() const {
    switch (kind) {
        case TimeKind::Relative:
            return QStringLiteral("relative");
        case TimeKind::Absolute:
            return QStringLiteral("absolute");
        case TimeKind::Invalid:
            break;
    }
    // Invalid, and any value not listed in the switch, both give "invalid".
    return QStringLiteral("invalid");
}

std::optional<qint64> parse_integer(const QString& text) {
    // Accepts an optional sign, decimal digits and single underscores between digits. For example,
    // "1_000" gives 1000, while "_1", "1__0" and "1_" fail.
    const QString s = text::strip(text);
    int i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    // A bare sign or an empty text is rejected.
    if (i >= s.size()) return std::nullopt;
    qint64 value = 0;
    bool need_digit = true;  // at the start and after an underscore
    for (; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == u'_') {
            if (need_digit) return std::nullopt;
            need_digit = true;
            continue;
        }
        // Full-width and other decimal digits count, as users type them with Chinese input.
        if (c.category() != QChar::Number_DecimalDigit) return std::nullopt;
        const int d = c.digitValue();
        // Overflow is checked before multiplying. With value 922337203685477580, digit 8 fails
        // because (max-8)/10 is 922337203685477579, while digit 7 passes and gives exactly the
        // qint64 maximum.
        if (value > (std::numeric_limits<qint64>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
        need_digit = false;
    }
    if (need_digit) return std::nullopt;
    return negative ? -value : value;
}

ParsedTime parse_time_input(const QString& text, const QDateTime& now) {
    ParsedTime out;
    // Two forms are recognised: "now+N" with an optional "min", relative to `now`, or "H:MM" for
    // the next occurrence of that clock time. Any other text returns the default ParsedTime
    // unchanged.
    const QString t = text::strip(text).toLower();
    if (t.startsWith(QStringLiteral("now+"))) {
        QString rest = t;
        // remove deletes every occurrence, not just a prefix, so "now+5min" leaves "5" and
        // "now+now+5" also leaves "5". A signed count such as "now+-5" goes back five minutes.
        rest.remove(QStringLiteral("now+")).remove(QStringLiteral("min"));
        const auto minutes = parse_integer(rest);
        // Beyond a few thousand years the result is no calendar time at all.
        constexpr qint64 kMaxMinutes = 5000LL * 366 * 24 * 60;
        if (!minutes || *minutes > kMaxMinutes || *minutes < -kMaxMinutes) return out;
        const QDateTime when = now.addSecs(*minutes * 60);
        // Rejects results that are invalid or fall outside years 1 to 9999.
        if (!when.isValid() || when.date().year() < 1 || when.date().year() > 9999) return out;
        out.when = when;
        out.kind = TimeKind::Relative;
        return out;
    }
    static const QRegularExpression hm(QStringLiteral("^([0-9]{1,2}):([0-9]{1,2})$"));
    const auto m = hm.match(t);
    if (!m.hasMatch()) return out;
    const int h = m.captured(1).toInt();
    const int mi = m.captured(2).toInt();
    // The pattern allows any value up to 99, so hours above 23 and minutes above 59 are rejected
    // here.
    if (h > 23 || mi > 59) return out;
    QDateTime when(now.date(), QTime(h, mi, 0), now.timeSpec());
    // A time earlier than now rolls to the next day; a time equal to now stays today. For example,
    // at 14:30, "9:15" means 9:15 tomorrow and "14:30" means now. Using now's timeSpec keeps both
    // values in the same zone.
    if (when < now) when = when.addDays(1);
    out.when = when;
    out.kind = TimeKind::Absolute;
    return out;
}

// --- the reminder check -------------------------------------------------------------------

std::vector<size_t> due_reminders(const ReminderList& list, const QDateTime& now) {
    // Returns indices rather than copies, so the caller can pass those entries to mark_fired in
    // place. Non-tasks, completed or started tasks, tasks in the trash and tasks without a
    // parseable time are skipped. A time equal to now counts as due.
    std::vector<size_t> due;
    for (size_t i = 0; i < list.size(); ++i) {
        const json& r = list[i];
        if (!is_task(r) || truthy(r, "completed") || truthy(r, "started")) continue;
        if (is_trash_path(str(r, "branch"))) continue;
        const auto t = record_time(r);
        if (t && *t <= now) due.push_back(i);
    }
    return due;
}

void mark_fired(json& reminder, const QDateTime& now) {
    // The record's time becomes the firing moment. A task with a positive elapse becomes started,
    // so due_reminders skips it from then on, instead of completed.
    set_str(reminder, "time", format_time(now));
    if (elapse_of(reminder) > 0)
        reminder["started"] = true;
    else
        reminder["completed"] = true;
}

int remove_completed(ReminderList& list) {
    // Drops every record with a truthy "completed", typed records included, and returns how many
    // were removed.
    const size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [](const json& r) { return truthy(r, "completed"); }),
               list.end());
    return static_cast<int>(before - list.size());
}

ReminderList clean_loaded(const json& array, const QDateTime& now) {
    // Pass 1: keep typed records in place; of reminders sharing a content keep the latest,
    // in the slot where that content first appeared.
    ReminderList kept;
    std::map<QString, std::pair<size_t, QDateTime>> slot_of;
    for (const json& r : array) {
        if (r.is_object() && r.contains("__type__")) {
            kept.push_back(r);
            continue;
        }
        const auto t = record_time(r);
        const QString content = text::strip(str(r, "content"));
        // Untyped entries, including non-objects, are dropped here when they have no parseable
        // time or their stripped content is blank. Duplicates compare stripped content, so "a" and
        // " a " count as the same reminder.
        if (!t || content.isEmpty()) continue;
        auto it = slot_of.find(content);
        if (it == slot_of.end()) {
            slot_of.emplace(content, std::make_pair(kept.size(), *t));
            kept.push_back(r);
        } else if (*t > it->second.second) {
            kept[it->second.first] = r;
            it->second.second = *t;
        }
    }
    // Pass 2: reminders of other days that are past go.
    ReminderList out;
    out.reserve(kept.size());
    const QDate today = now.date();
    for (json& r : kept) {
        if (!is_task(r)) {
            out.push_back(std::move(r));
            continue;
        }
        // Every task in kept had a parseable time in pass 1, so this optional holds a value.
        const QDateTime t = *record_time(r);
        // A started reminder dated on another day is closed out as completed. If that day is a
        // later one, the task is kept but is now completed.
        if (truthy(r, "started") && t.date() != today) {
            r["completed"] = true;
            r.erase("started");
        }
        // A task dated on another day that is not in the future is dropped; all of today's tasks
        // stay. For example, at 10:00 today's 08:00 task remains.
        if (t.date() != today && t <= now) continue;
        // Tasks with no "completed" member get an explicit false; an existing value is left as it
        // is.
        if (!r.contains("completed")) r["completed"] = false;
        out.push_back(std::move(r));
    }
    return out;
}

// --- the task file ------------------------------------------------------------------------

QString default_task_file_path() {
    return config::get_base_dir() + QStringLiteral("/time4days/task.txt");
}

TaskFile::TaskFile(QString path) : path_(std::move(path)) {}

QByteArray TaskFile::serialize(const ReminderList& list) {
    // Indented by two spaces. write and load_and_clean both compare against exactly these bytes.
    return QByteArray::fromStdString(jsonfile::dump(to_array(list), 2));
}

bool TaskFile::unchanged_on_disk(const QByteArray& bytes) const {
    // True only when the bytes equal the last ones written or read and the file's size and
    // modification time still match, so an outside edit of the file forces a rewrite.
    if (!have_last_ || bytes != last_bytes_) return false;
    const QFileInfo info(path_);
    return info.exists() && info.size() == last_size_ && info.lastModified() == last_mtime_;
}

void TaskFile::remember(const QByteArray& bytes) {
    // The stamps are taken from the file as it stands after the write or read.
    const QFileInfo info(path_);
    last_bytes_ = bytes;
    have_last_ = true;
    last_size_ = info.size();
    last_mtime_ = info.lastModified();
}

bool TaskFile::write(const ReminderList& list, QString* error) {
    const QByteArray bytes = serialize(list);
    if (unchanged_on_disk(bytes)) return true;
    QString err;
    if (!files::write_atomic(path_, bytes, &err)) {
        // The file is rewritten every second: log a failure once, not every tick.
        if (err != last_error_)
            qCWarning(lcTaskFile).noquote() << QStringLiteral("写入任务文件失败: %1").arg(err);
        last_error_ = err;
        // Clearing have_last_ makes the next call retry even when the bytes are identical.
        have_last_ = false;
        if (error) *error = err;
        return false;
    }
    last_error_.clear();
    remember(bytes);
    return true;
}

LoadResult TaskFile::load_and_clean() {
    LoadResult result;
    const QDateTime now = lumora::clock::now();
    // A missing file is created holding an empty array. A failure there is only logged by write.
    if (!QFileInfo::exists(path_)) {
        write(result.records);
        return result;
    }
    QByteArray bytes;
    QString error;
    std::optional<json> parsed;
    if (files::read_all(path_, &bytes, &error)) {
        // A file holding only whitespace gives an empty list and is left as it is, neither backed
        // up nor rewritten.
        if (text::strip(QString::fromUtf8(bytes)).isEmpty()) return result;
        std::string perr;
        parsed = jsonfile::parse(bytes.toStdString(), &perr);
        if (!parsed)
            error = QString::fromStdString(perr);
        else if (!parsed->is_array()) {
            error = QStringLiteral("任务文件的内容不是 JSON 列表");
            parsed.reset();
        }
    }
    // Reached on a read failure, a parse error or a top-level value that is not an array.
    if (!parsed) {
        // Move the unusable file out of the way before anything new is written at its place.
        const QString backup = path_ + QStringLiteral(".bak");
        QString kept;
        // When the rename fails, keep_aside is tried. An empty name from it means nothing was
        // moved, and then nothing new is written over the old file.
        if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(backup).constData()) == 0)
            kept = backup;
        else
            kept = files::keep_aside(path_, false);  // the warning below names it
        qCWarning(lcTaskFile).noquote() << QStringLiteral("任务文件解析失败: %1").arg(error);
        result.corrupt = true;
        result.backup_file = kept;
        result.warning_title = QStringLiteral("任务文件损坏");
        result.warning_text =
            QStringLiteral("任务文件解析失败，已备份为%1，将创建新的空任务文件\n错误详情：%2")
                .arg(kept, error);
        if (!kept.isEmpty()) write(result.records);
        return result;
    }
    // The file as read counts as already written, so an unchanged list is not rewritten.
    remember(bytes);
    result.records = clean_loaded(*parsed, now);
    write(result.records);
    return result;
}

// --- readers for other components ---------------------------------------------------------

QString read_root_goal(const QString& task_file_path) {
    // The first root_goal record with non-empty text wins. Any read or parse failure gives empty
    // text.
    QByteArray bytes;
    if (!files::read_all(task_file_path, &bytes)) return QString();
    const auto parsed = jsonfile::parse(bytes.toStdString());
    if (!parsed || !parsed->is_array()) return QString();
    for (const json& r : *parsed) {
        if (!is_root_goal(r)) continue;
        const QString text = str(r, "text");
        if (!text.isEmpty()) return text;
    }
    return QString();
}

// --- the day's willingness file -----------------------------------------------------------

QString willingness_file_path(const QDate& day) {
    // One file per day, named by its ISO date, in the time4days folder.
    return config::get_base_dir() + QStringLiteral("/time4days/willingness_") + day.toString(Qt::ISODate) +
           QStringLiteral(".json");
}

json make_willingness_record(const QString& scheduled_time, const QString& content, int willingness,
                             const QString& reason, const QDateTime& recorded_at) {
    json r = json::object();
    r["time"] = scheduled_time.toStdString();
    r["content"] = content.toStdString();
    r["willingness"] = willingness;
    r["reason"] = reason.toStdString();
    // append_willingness parses recorded_at back to choose the day file, so it must stay in
    // kTimeFormat.
    r["recorded_at"] = format_time(recorded_at).toStdString();
    return r;
}

std::vector<json> read_willingness(const QDate& day) {
    // A read or parse failure, or a value that is not an array, gives an empty list.
    std::vector<json> out;
    QByteArray bytes;
    if (!files::read_all(willingness_file_path(day), &bytes)) return out;
    const auto parsed = jsonfile::parse(bytes.toStdString());
    if (!parsed || !parsed->is_array()) return out;
    for (const json& r : *parsed) out.push_back(r);
    return out;
}

bool append_willingness(const json& record, QString* error) {
    const auto at = parse_time(str(record, "recorded_at"));
    // The day comes from recorded_at; a missing or unparsable value falls back to today.
    const QDate day = at ? at->date() : lumora::clock::now().date();
    const QString path = willingness_file_path(day);
    json list = json::array();
    const jsonfile::ReadResult read = jsonfile::read(path);  // keeps an unparsable file aside
    if (read.status == jsonfile::ReadStatus::Ok) {
        if (read.value.is_array()) {
            list = read.value;
        } else if (files::keep_aside(path).isEmpty()) {
            if (error) *error = QStringLiteral("无法保留无法识别的意愿文件 %1").arg(path);
            return false;
        }
    } else if (read.status == jsonfile::ReadStatus::Unreadable) {
        QByteArray probe;
        if (!files::read_all(path, &probe)) {
            // Neither readable nor copyable: leave it alone rather than overwrite it.
            if (error) *error = read.error;
            return false;
        }
    }
    list.push_back(record);
    return jsonfile::write(path, list, error);
}

// --- Daily Life tips ----------------------------------------------------------------------

QString default_quotes_path() {
    return config::get_base_dir() + QStringLiteral("/knowledge_files/quotes.txt");
}

QStringList load_life_tips(const QString& path) {
    // A missing file gives the five built-in tips. An unreadable or non-UTF-8 file gives the
    // single fallback tip.
    if (!QFileInfo::exists(path)) {
        return {QStringLiteral("站起来活动一下吧！"), QStringLiteral("喝杯水，补充水分～"),
                QStringLiteral("远眺几分钟，保护眼睛👀"), QStringLiteral("深呼吸，放松身心😌"),
                QStringLiteral("伸个懒腰，缓解疲劳～")};
    }
    const QStringList unreadable{QStringLiteral("该休息一下啦！")};
    QByteArray bytes;
    if (!files::read_all(path, &bytes)) return unreadable;
    // With ConvertInvalidToNull and a state, invalid sequences are counted, so one malformed byte
    // rejects the whole file.
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0) return unreadable;
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    // CRLF and lone CR both become LF before splitting, so every line-ending style splits the same
    // way.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    QStringList tips;
    // Lines are stripped and blank ones skipped, so an existing file with no text gives an empty
    // list.
    for (const QString& line : text.split(u'\n')) {
        const QString tip = text::strip(line);
        if (!tip.isEmpty()) tips << tip;
    }
    return tips;
}

}  // namespace lumora::tasks
