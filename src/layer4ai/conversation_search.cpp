/*
 * Turns search-box text into search terms and the SQL pieces the conversation store runs, and
 * shapes each hit into a one-line snippet. terms_of is the entry point. indexed then decides for
 * each term whether fts_expression handles it (trigram index) or short_expression and like_pattern
 * do (shorter terms). short_grams writes the words the short-term index keeps for each message.
 * gram_points gives short_grams and short_expression the same folding and word breaks, which is
 * what lets a term's word equal one of a text's words. Text positions stay in UTF-16 while cutting
 * and become UTF-8 byte offsets only for the highlights.
 */
#include "layer4ai/conversation_search.h"

#include <QString>
#include <algorithm>
#include <cstdio>

#include "platform/text_util.h"

namespace lumora::ai::search {

namespace {

// Moves a UTF-16 index off the second half of a surrogate pair.
int settle(const QString& s, int i) {
    // Only a low surrogate directly after a high one is inside a character; a lone low surrogate
    // counts as a character of its own and the index stays put.
    if (i > 0 && i < s.size() && s.at(i).isLowSurrogate() && s.at(i - 1).isHighSurrogate()) --i;
    return i;
}

// `n` characters back from / forward of UTF-16 index `i`.
int back(const QString& s, int i, int n) {
    while (n-- > 0 && i > 0) i = settle(s, i - 1);
    return i;
}
// A high surrogate with a unit after it is stepped over as one two-unit character; a lone high
// surrogate at the end steps one unit, so the result never exceeds s.size().
int forward(const QString& s, int i, int n) {
    while (n-- > 0 && i < s.size()) i += (s.at(i).isHighSurrogate() && i + 1 < s.size()) ? 2 : 1;
    return i;
}

}  // namespace

// Example: "Foo  foo\tbar" gives "Foo" and "bar". The second word equals the first when case is
// ignored and is dropped before the MAX_TERMS check, so duplicates never use up a slot.
std::vector<std::string> terms_of(const std::string& query) {
    const QString q = QString::fromStdString(text::sanitize_utf8(query));
    std::vector<std::string> out;
    std::vector<QString> seen;
    QString word;
    auto flush = [&] {
        if (word.isEmpty()) return;
        // The word is cut before the duplicate test, so two words that agree in their first
        // MAX_TERM_LENGTH characters count as one term.
        const QString cut = text::left(word, int(MAX_TERM_LENGTH));
        word.clear();
        for (const QString& s : seen)
            if (s.compare(cut, Qt::CaseInsensitive) == 0) return;
        if (out.size() >= MAX_TERMS) return;
        seen.push_back(cut);
        out.push_back(cut.toStdString());
    };
    for (const QChar c : q) {
        // A control character parts words too: a word that kept it would still be found,
        // one that dropped it silently would not.
        if (c.isSpace() || c.category() == QChar::Other_Control) {
            flush();
        } else {
            word += c;
        }
    }
    flush();
    return out;
}

// Counts code points, not bytes: "中文字" (9 bytes, 3 characters) is indexed and "ab" is not.
bool indexed(const std::string& term) {
    return text::code_point_count(term) >= INDEXED_TERM_LENGTH;
}

// Each indexed term becomes one quoted FTS5 string with inner quotes doubled, and the strings are
// joined by AND. The terms a"bc and xyz give "a""bc" AND "xyz".
std::string fts_expression(const std::vector<std::string>& terms) {
    std::string out;
    for (const std::string& t : terms) {
        if (!indexed(t)) continue;
        if (!out.empty()) out += " AND ";
        out += '"';
        for (const char c : t) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

namespace {

// What the short-term index knows of a text: its characters as code points, ASCII folded, and
// 0 for those that part words (so that no gram spans them).
std::vector<char32_t> gram_points(const std::string& text) {
    const QString s = QString::fromStdString(text::sanitize_utf8(text));
    std::vector<char32_t> out;
    out.reserve(std::size_t(s.size()));
    for (int i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        // A valid surrogate pair becomes one code point, so a character outside the BMP is one
        // gram like any other. A lone surrogate falls to the last branch and is kept as its own
        // unit.
        if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            out.push_back(QChar::surrogateToUcs4(c, s.at(i + 1)));
            ++i;
        } else if (c.isSpace() || c.category() == QChar::Other_Control) {
            out.push_back(0);
        } else {
            const char16_t u = c.unicode();
            // Only A–Z are folded, as LIKE compares case; other letters keep their case.
            out.push_back(u >= 'A' && u <= 'Z' ? char32_t(u - 'A' + 'a') : char32_t(u));
        }
    }
    return out;
}

void append_hex(std::string& out, char32_t cp) {
    char buf[12];
    // "%x" of a 32-bit value needs at most 8 digits plus the terminator, so it fits in buf.
    const int n = std::snprintf(buf, sizeof buf, "%x", unsigned(cp));
    out.append(buf, std::size_t(n));
}

std::string unigram(char32_t a) {
    std::string w = "u";
    append_hex(w, a);
    return w;
}

std::string bigram(char32_t a, char32_t b) {
    std::string w = "b";
    append_hex(w, a);
    // 'x' is not a hex digit, so it marks where the first code point ends: 'a','b' give "b61x62".
    w += 'x';
    append_hex(w, b);
    return w;
}

}  // namespace

// Example: "aB a" gives points 61 62 0 61, which yield u61, b61x62, u62 and u61 again. After
// sorting and removing duplicates the result is "b61x62 u61 u62".
std::string short_grams(const std::string& text) {
    const std::vector<char32_t> points = gram_points(text);
    std::vector<std::string> words;
    words.reserve(points.size() * 2);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i] == 0) continue;
        words.push_back(unigram(points[i]));
        // A pair is written only when neither side is a separator, so no bigram spans white space.
        if (i + 1 < points.size() && points[i + 1] != 0) words.push_back(bigram(points[i], points[i + 1]));
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// Terms of three or more characters are left to the trigram index. Example: the terms 中 and AB
// give "u4e2d AND b61x62", the second folded to lower case as short_grams folds it.
std::string short_expression(const std::vector<std::string>& terms) {
    std::string out;
    for (const std::string& t : terms) {
        if (indexed(t)) continue;
        // short_grams skips separators and never writes "u0", so returning it makes the whole
        // expression match no message.
        const std::vector<char32_t> points = gram_points(t);
        // terms_of leaves no separators in a term; one that came some other way finds nothing.
        if (points.empty() || points.size() > 2 ||
            std::find(points.begin(), points.end(), char32_t(0)) != points.end())
            return "u0";
        if (!out.empty()) out += " AND ";
        out += points.size() == 1 ? unigram(points[0]) : bigram(points[0], points[1]);
    }
    return out;
}

std::string like_pattern(const std::string& term) {
    std::string out = "%";
    for (const char c : term) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

Snippet snippet(const std::string& text, const std::vector<std::string>& terms, int width) {
    const QString s = QString::fromStdString(text::sanitize_utf8(text));
    std::vector<std::pair<int, int>> matches;  // UTF-16 ranges
    for (const std::string& t : terms) {
        const QString qt = QString::fromStdString(t);
        if (qt.isEmpty()) continue;
        // Each search resumes after the previous match, so one term's matches never overlap;
        // matches of different terms may overlap.
        for (int at = s.indexOf(qt, 0, Qt::CaseInsensitive); at >= 0;
             at = s.indexOf(qt, at + qt.size(), Qt::CaseInsensitive))
            matches.emplace_back(at, at + qt.size());
    }
    // Sorting by start makes the front the earliest match and lets the merge below extend only the
    // last highlight.
    std::sort(matches.begin(), matches.end());
    const int anchor = matches.empty() ? 0 : matches.front().first;
    width = std::max(width, 8);
    // Example: width 60, first match at 100 in a 1000-character text gives begin 85 and end 145: a
    // quarter of the width before the match.
    int begin = back(s, anchor, width / 4);
    int end = forward(s, begin, width);
    // Example: a 120-character text with the match at 100 first gives 85..120; begin then moves
    // back to 60 so the line still holds 60 characters.
    if (end == s.size()) begin = back(s, end, width);  // a match near the end shows more before it
    // begin never lies after the first match, so the start of that match is always in the line.
    begin = std::min(begin, anchor);

    QString line = s.mid(begin, end - begin);
    // Each break becomes exactly one space, so the UTF-16 indices in matches stay valid for line.
    for (QChar& c : line)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')) c = QLatin1Char(' ');
    Snippet out;
    // "…" takes three bytes in UTF-8; bytes_to adds lead.size() so the highlights count them.
    const std::string lead = begin > 0 ? "…" : "";
    out.text = lead + line.toStdString() + (end < s.size() ? "…" : "");
    // UTF-8 offset of each UTF-16 index in `line`, so the highlights fit the text handed out.
    auto bytes_to = [&](int i) { return int(lead.size() + line.left(i).toUtf8().size()); };
    for (const auto& [b, e] : matches) {
        // Matches partly outside the line are clipped to it; matches wholly outside end with le <=
        // lb and are skipped.
        const int lb = std::max(b, begin) - begin;
        const int le = std::min(e, end) - begin;
        if (le <= lb) continue;
        const int ub = bytes_to(lb);
        const int ue = bytes_to(le);
        // Overlapping or touching ranges merge into one highlight.
        if (!out.highlights.empty() && ub <= out.highlights.back().second) {
            out.highlights.back().second = std::max(out.highlights.back().second, ue);
        } else {
            out.highlights.emplace_back(ub, ue);
        }
    }
    return out;
}

std::string one_line(const std::string& text, std::size_t width, bool ellipsis) {
    // Only the start can show; a long message is not read to its end.
    const QString s = QString::fromStdString(text::sanitize_utf8(text.substr(0, width * 4 + 64)));
    QString line;
    bool space = false;
    for (const QChar c : s) {
        if (c.isSpace() || c.category() == QChar::Other_Control) {
            // A space is owed only after some content, so leading and trailing white space vanish
            // and each inner run becomes one space.
            space = !line.isEmpty();
            continue;
        }
        if (space) line += QLatin1Char(' ');
        space = false;
        line += c;
    }
    // The line counts as cut when it has more than width characters, or when bytes beyond the
    // prefix that was read were never looked at.
    const bool cut = text::code_point_count(line) > int(width) || text.size() > width * 4 + 64;
    line = text::left(line, int(width));
    std::string out = line.toStdString();
    if (cut && ellipsis) out += "…";
    return out;
}

}  // namespace lumora::ai::search
