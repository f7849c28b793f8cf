#pragma once
// Whole-file rewrites that never leave a torn file: write a temporary file in the same
// folder, flush it to disk, then rename it over the target.
#include <QByteArray>
#include <QString>
#include <functional>

namespace lumora::files {

// Returns false and fills *error (when given) if the file could not be written; the old
// content is then untouched.
bool write_atomic(const QString& path, const QByteArray& data, QString* error = nullptr);

// Appends whole bytes (one or more complete lines) to a file, creating it when missing.
bool append(const QString& path, const QByteArray& data, QString* error = nullptr);

// Reads a whole file. Returns false when it does not exist or cannot be read.
bool read_all(const QString& path, QByteArray* out, QString* error = nullptr);

// Copies a file aside as "<path>.corrupt-<yyyyMMdd-HHmmss>" (suffixed when taken).
// Returns the new path, or an empty string on failure.
QString keep_aside(const QString& path);

// Test seam: when set and returning true for a path, writes to that path fail.
void set_write_failure_hook(std::function<bool(const QString& path)> hook);

}  // namespace lumora::files
