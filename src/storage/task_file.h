#pragma once
// The task file `time4days/task.txt`: reminders, branches and the root goal in one JSON list.
// Records are kept as ordered JSON objects so keys this program does not know survive a
// load/save round trip. Everything that reads "now" goes through lumora::clock.
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "platform/json_file.h"

namespace lumora::tasks {

// The ball's reminder list. It is shared by reference with the task manager window; every
// change is made to this one object.
using ReminderList = std::vector<json>;

inline const QString PENDING_PATH = QStringLiteral("Main Trunk/待处理");
inline const QString COMPLETED_PATH = QStringLiteral("Main Trunk/已完成");
inline const QString TRASH_PATH = QStringLiteral("删除区");

// --- record access -------------------------------------------------------------------------

bool is_branch(const json& r);
bool is_root_goal(const json& r);
// A reminder (task) record: an object without `__type__`.
bool is_task(const json& r);

// Truthiness of r[key]: false, 0, "", null, empty containers and absence are false.
bool truthy(const json& r, const char* key);
// String member, or "" when absent or not a string.
QString str(const json& r, const char* key);
void set_str(json& r, const char* key, const QString& value);
// `elapse` in whole minutes; 0 when absent or not a number.
int elapse_of(const json& r);

// The one trash test: the path is the trash itself or lies below it. A sibling whose name
// merely begins with the same characters ("删除区备份") is not in the trash.
bool is_trash_path(const QString& path);

// --- time ---------------------------------------------------------------------------------

// "%Y-%m-%d %H:%M:%S"
QString format_time(const QDateTime& t);
// Parses a stored time "%Y-%m-%d %H:%M:%S" (fields of one or two digits accepted, as
// strptime does); nullopt when it does not parse.
std::optional<QDateTime> parse_time(const QString& text);
std::optional<QDateTime> record_time(const json& r);

enum class TimeKind { Relative, Absolute, Invalid };
struct ParsedTime {
    std::optional<QDateTime> when;
    TimeKind kind = TimeKind::Invalid;
    // "relative", "absolute" or "invalid"
    QString kind_name() const;
};

// The reminder time grammar: "now+X" / "now+Xmin" (X an integer, case-insensitive) or
// "HH:MM" (today, or tomorrow when that moment is already past `now`).
ParsedTime parse_time_input(const QString& text, const QDateTime& now);

// An integer written as text: surrounding white space, a sign, decimal digits (any script)
// with single underscores between them. nullopt when it is not an integer or does not fit 64 bits.
std::optional<qint64> parse_integer(const QString& text);

// --- the reminder check -------------------------------------------------------------------

// Indices, in list order, of the reminders due at `now`: not completed, not started, not in
// the trash, with a parsable time at or before now.
std::vector<size_t> due_reminders(const ReminderList& list, const QDateTime& now);
// Marks a reminder as fired at `now`: its time becomes now; with a duration it is started,
// otherwise completed.
void mark_fired(json& reminder, const QDateTime& now);

// Removes every record whose `completed` is true (branches and the root goal have none).
// Returns how many were removed.
int remove_completed(ReminderList& list);

// Cleans a freshly read list (dropping reminders of other days that are past, duplicate
// contents and unusable records) as done once at start-up.
ReminderList clean_loaded(const json& array, const QDateTime& now);

// --- the task file ------------------------------------------------------------------------

QString default_task_file_path();  // <app dir>/time4days/task.txt

struct LoadResult {
    ReminderList records;
    // Set when the file could not be parsed and was moved aside; the ball shows
    // warning_title / warning_text.
    bool corrupt = false;
    QString backup_file;
    QString warning_title;
    QString warning_text;
};

class TaskFile {
  public:
    explicit TaskFile(QString path = default_task_file_path());

    const QString& path() const { return path_; }

    // Loads and cleans the file as at start-up and writes the cleaned list. A file that
    // cannot be parsed is renamed to "<path>.bak" before anything new is written.
    LoadResult load_and_clean();

    // Writes the whole list atomically. Nothing is written when the bytes equal what this
    // object last wrote and the file has not been touched since. Returns false with *error
    // when the file could not be written (the old file is then intact).
    bool write(const ReminderList& list, QString* error = nullptr);

    // The exact bytes written for a list.
    static QByteArray serialize(const ReminderList& list);

  private:
    bool unchanged_on_disk(const QByteArray& bytes) const;
    void remember(const QByteArray& bytes);

    QString path_;
    QByteArray last_bytes_;
    bool have_last_ = false;
    qint64 last_size_ = -1;
    QDateTime last_mtime_;
    QString last_error_;
};

// --- readers for other components ---------------------------------------------------------

// The text of the first root-goal record with a non-empty text in the task file, or "" when
// there is none or the file is missing or unreadable. Reads only; never moves or writes.
QString read_root_goal(const QString& task_file_path = default_task_file_path());

// --- the day's willingness file -----------------------------------------------------------

QString willingness_file_path(const QDate& day);  // <app dir>/time4days/willingness_<date>.json

// A willingness record as it is stored.
json make_willingness_record(const QString& scheduled_time, const QString& content, int willingness,
                             const QString& reason, const QDateTime& recorded_at);

// The records of a day's file; a missing or unreadable file gives an empty list.
std::vector<json> read_willingness(const QDate& day);

// Appends a record to the file of the recording day (the date of recorded_at). A file that
// exists but cannot be read as a list is kept aside first, so its content is not lost.
bool append_willingness(const json& record, QString* error = nullptr);

// --- Daily Life tips ----------------------------------------------------------------------

QString default_quotes_path();  // <app dir>/knowledge_files/quotes.txt
// The non-empty lines of the quotes file; the built-in tips when it does not exist; the
// single tip "该休息一下啦！" when it exists but cannot be read.
QStringList load_life_tips(const QString& path = default_quotes_path());

}  // namespace lumora::tasks
