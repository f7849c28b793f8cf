#pragma once
// Whole-file rewrites that never leave a torn file: write a temporary file in the same
// folder, flush it to disk, then rename it over the target.
#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

namespace lumora::files {

// Returns false and fills *error (when given) if the file could not be written; the old
// content is then untouched.
bool write_atomic(const QString& path, const QByteArray& data, QString* error = nullptr);
// The same, for a file that may hold secrets: it is readable by its owner only (0600), from the
// first byte on, whatever the file it replaces allowed.
bool write_private(const QString& path, const QByteArray& data, QString* error = nullptr);

// Appends whole lines to a file, creating it when missing. A last line left open by an
// earlier torn write (or a hand edit) is ended first, so the new line is never glued to it.
// A write that fails part-way is rolled back to the old size: a failed append leaves the
// file as it was, apart from the line feed that ended an open last line.
bool append(const QString& path, const QByteArray& data, QString* error = nullptr);

// Reads a whole file. Returns false when it does not exist or cannot be read.
bool read_all(const QString& path, QByteArray* out, QString* error = nullptr);

// Copies a file aside as "<path>.corrupt-<yyyyMMdd-HHmmss>" (suffixed when taken).
// Returns the new path, or an empty string on failure. The copy is noted (see below) unless
// `note` is false, for owners that tell the user about it themselves.
QString keep_aside(const QString& path, bool note = true);

// Files kept aside because they could not be used. Whichever module keeps a file aside
// notes it here; the windows read the notes after start and tell the user once.
struct KeptAside {
    QString original;  // the unusable file
    QString copy;      // where its bytes are kept
};
void note_kept_aside(const QString& original, const QString& copy);
// The notes so far, oldest first; the list is emptied.
std::vector<KeptAside> take_kept_aside();

// Test seam: when set and returning true for a path, writes to that path fail.
void set_write_failure_hook(std::function<bool(const QString& path)> hook);

// Test seam for torn writes: when set and returning n >= 0 for a path, a write to that path
// puts only its first n bytes on disk and then fails as a full disk would. -1: no limit.
void set_write_limit_hook(std::function<qint64(const QString& path)> hook);

}  // namespace lumora::files
