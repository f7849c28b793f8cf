/*
 * Turns note text from the Eudic service into the text the word-book panel shows, and splits a
 * typed word list into single words. When the meta-comment shape or its JSON does not match, the
 * note comes back whole and trimmed.
 */
#include "funcUI/eudic_text.h"

#include <QRegularExpression>

#include "platform/json_file.h"
#include "platform/text_util.h"

namespace lumora::eudic {

QString parse_note_content(const QString& note) {
    if (note.isEmpty()) return QString();
    // \A anchors the match at the very start, so a meta comment further into the note is plain
    // text; with no match, or no closing "-->", close is -1 and the whole note is returned
    // trimmed.
    static const QRegularExpression opening(QStringLiteral("\\A<!--meta\\s+files\\s+"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    const auto m = opening.match(note);
    const int close = m.hasMatch() ? note.indexOf(QStringLiteral("-->"), m.capturedEnd()) : -1;
    if (close < 0) return text::strip(note);

    // The +3 skips the three characters of "-->". Example: a meta comment followed by "  hello "
    // gives "hello", and the JSON is never read.
    const QString after = text::strip(note.mid(close + 3));
    if (!after.isEmpty()) return after;

    // The comment's JSON runs from its first "{" to a "}" that only white space separates
    // from the closing "-->".
    const QString body = note.mid(m.capturedEnd(), close - m.capturedEnd());
    const int open_brace = body.indexOf(u'{');
    int end = body.size();
    while (end > 0 && body.at(end - 1).isSpace()) --end;
    // Example: a body of ' {"comment":"hi"}  ' gives open_brace 1, end just past '}', and the
    // slice parses; a body with no '{' or no closing '}' falls back to the whole note.
    if (open_brace < 0 || end <= open_brace || body.at(end - 1) != u'}') return text::strip(note);
    const auto parsed = jsonfile::parse(body.mid(open_brace, end - open_brace).toStdString());
    if (!parsed || !parsed->is_object()) return text::strip(note);
    const auto comment = parsed->find("comment");
    if (comment == parsed->end() || !comment->is_string() || comment->get_ref<const std::string&>().empty())
        return text::strip(note);
    QString out = QString::fromStdString(comment->get<std::string>());
    // Any backslash-n pair left after JSON decoding becomes a real line feed, so the comment shows
    // on separate lines.
    out.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    return out;
}

QStringList split_words(const QString& text) {
    // A run of separators counts once, so "a,,b\n，c" gives a, b, c; spaces are not separators, so
    // "ice cream" stays one word.
    static const QRegularExpression separators(QStringLiteral("[,，\\n]+"));
    QStringList out;
    for (const QString& piece : text::strip(text).split(separators)) {
        const QString word = text::strip(piece);
        if (!word.isEmpty()) out << word;
    }
    return out;
}

}  // namespace lumora::eudic
