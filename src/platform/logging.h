#pragma once
// Process-wide logging: one Qt logging category per module, one handler that writes
// "time,ms - name - LEVEL - message" lines to standard error and to any added file sinks.
#include <QLoggingCategory>
#include <QString>

namespace lumora::logging {

// Installs the message handler (idempotent). Level INFO: debug lines are filtered out.
void install();

// Adds a UTF-8 file sink (appending). Returns false when the file cannot be opened.
bool add_file_sink(const QString& path);

// Removes every file sink (tests).
void clear_file_sinks();

// Formats one line the way the handler writes it (without the newline).
QString format_line(QtMsgType type, const char* category, const QString& message);

}  // namespace lumora::logging
