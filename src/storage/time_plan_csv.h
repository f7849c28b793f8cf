#pragma once
// Time plans dropped as CSV files: a small CSV reader of our own (Qt has none) and the
// import of a plan into the shared reminder list.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "storage/task_file.h"

namespace lumora::csv {

// Parses CSV text in the common spreadsheet dialect: fields separated
// by ",", optional double quotes (a doubled quote inside is one quote), line breaks inside
// quotes kept, records ended by "\n", "\r\n" or "\r", blank lines skipped. A leading UTF-8
// byte-order mark is dropped. Returns false with *error for text that is not UTF-8, holds a
// NUL character, or ends inside a quoted field.
bool parse(const QByteArray& bytes, std::vector<QStringList>* rows, QString* error);

}  // namespace lumora::csv

namespace lumora::tasks {

// A message box for the caller to show.
struct UiMessage {
    enum class Kind { None, Information, Warning };
    Kind kind = Kind::None;
    QString title;
    QString text;
};

struct CsvImportResult {
    bool accepted = false;  // false when the file was refused and nothing was added
    int total = 0;          // valid rows
    int imported = 0;       // rows appended to the list
    int skipped = 0;        // duplicates by (content, time)
    UiMessage message;
};

// Writes the reminder list (the ball's task-file writer). Returns false with *error when
// the file could not be written.
using WriteTaskFile = std::function<bool(QString* error)>;

// Imports a time-plan CSV (columns time, content, detail and optionally elapse) into
// `reminders`, then writes the task file. A missing required column, an empty content or
// time, or a time the reminder grammar rejects refuses the whole file. Rows whose time
// begins with "#" are comments. Rows whose (content, time) is already in the list or
// earlier in the file are skipped and counted.
CsvImportResult import_time_plan_from_csv(const QString& path, ReminderList& reminders,
                                          const WriteTaskFile& write_task_file, const QDateTime& now);
CsvImportResult import_time_plan_from_csv(const QString& path, ReminderList& reminders,
                                          const WriteTaskFile& write_task_file);

}  // namespace lumora::tasks
