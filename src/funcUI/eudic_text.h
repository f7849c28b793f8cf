#pragma once
// The texts of the word-book panel: notes as the Eudic service stores them and the words a user
// types to add. Pure functions over outside input (no JSON or text makes them throw).
#include <QString>
#include <QStringList>

namespace lumora::eudic {

// The readable text of a note: notes the service stores may begin with an HTML comment
// "<!--meta files ... -->"; the text after it, else the JSON "comment" inside it, else the
// whole note, trimmed.
QString parse_note_content(const QString& note);
// The words of an "add words" text: split at runs of ASCII commas, full-width commas and line
// feeds; pieces trimmed, empty ones dropped.
QStringList split_words(const QString& text);

}  // namespace lumora::eudic
