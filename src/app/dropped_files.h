#pragma once
// What the program does with a file dropped on the ball, decided without widgets: its kind
// by extension, and the knowledge card a code or text file becomes.
#include <QString>

namespace lumora::storage {
class Storage;
}

namespace lumora::app {

enum class DropKind { Csv, Spreadsheet, Document, Code, Text, Image, Unsupported };

// The extension as Python's splitext sees it, lower-cased and without its dot: leading dots
// of the name do not start an extension (".csv" has none).
QString extension_of(const QString& path);
DropKind drop_kind(const QString& path);
// The editor's language name for a code file's extension ("Plain Text" when unknown).
QString language_of(const QString& ext);

// Reads a file that must be UTF-8 text; false with *error otherwise.
bool read_utf8_file(const QString& path, QString* text, QString* error);

// Stores `content` of the file at `path` as a code or text card with its question and tag; a
// code card records its language and extension. False with the store's reason otherwise.
bool add_file_card(storage::Storage& store, const QString& path, const QString& content, bool is_code,
                   const QString& question, const QString& tag, QString* error);

}  // namespace lumora::app
