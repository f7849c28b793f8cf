#include "funcUI/chat_markdown.h"

#include <QColor>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>
#include <QTextList>

namespace lumora::ui {

namespace {

const QColor kCodeBackground(0x1e, 0x1e, 0x2e);

const QStringList& code_families() {
    static const QStringList families{QStringLiteral("Consolas"), QStringLiteral("Monaco"),
                                      QStringLiteral("monospace")};
    return families;
}

bool is_code_block(const QTextBlock& block) {
    const QTextBlockFormat f = block.blockFormat();
    return f.hasProperty(QTextFormat::BlockCodeFence) || f.hasProperty(QTextFormat::BlockCodeLanguage);
}

// Qt's import gives inline code the system's fixed font and leaves the family of other
// text unset.
bool is_inline_code(const QTextCharFormat& format) {
    if (format.fontFixedPitch()) return true;
    const QString family = format.fontFamily();
    return !family.isEmpty() && family == QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

int leading_spaces(const QString& line) {
    int n = 0;
    while (n < line.size() && line[n] == QLatin1Char(' ')) ++n;
    return n;
}

// Blank for Markdown: spaces and tabs only (a form feed or vertical tab is text to Qt's import).
bool is_blank(const QString& line) {
    for (const QChar c : line)
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\r')) return false;
    return true;
}

// An opening or closing code fence: up to three spaces, then three or more ` or ~.
struct Fence {
    QChar ch;
    int length = 0;
};
bool parse_fence(const QString& line, Fence* out) {
    const int indent = leading_spaces(line);
    if (indent > 3 || indent >= line.size()) return false;
    const QChar c = line[indent];
    if (c != QLatin1Char('`') && c != QLatin1Char('~')) return false;
    int n = indent;
    while (n < line.size() && line[n] == c) ++n;
    if (n - indent < 3) return false;
    // A back-tick fence's info string may not contain back-ticks.
    if (c == QLatin1Char('`') && line.indexOf(QLatin1Char('`'), n) >= 0) return false;
    out->ch = c;
    out->length = n - indent;
    return true;
}

bool closes_fence(const QString& line, const Fence& open) {
    const int indent = leading_spaces(line);
    if (indent > 3) return false;
    int n = indent;
    while (n < line.size() && line[n] == open.ch) ++n;
    return n - indent >= open.length && is_blank(line.mid(n));
}

// HTML anywhere in a line: Qt's import carries HTML state from one block into the next (an
// open <div> changes how later blocks join), so nothing after such a line is taken as stable.
// Code spans (`std::vector<int>`) and autolinks (<https://…>, <a@b.c>) hold no HTML.
bool has_html(const QString& line) {
    if (!line.contains(QLatin1Char('<'))) return false;
    static const QRegularExpression not_html(
        QStringLiteral("(?<!`)(`+)(?!`).*?(?<!`)\\1(?!`)"           // a code span: equal back-tick runs
                       "|<[A-Za-z][A-Za-z0-9+.-]{1,31}:[^<>\\s]*>"  // URI autolink
                       "|<[^<>\\s@]+@[^<>\\s]+>"));                 // e-mail autolink
    static const QRegularExpression tag(QStringLiteral("<[A-Za-z/!?]"));
    return QString(line).remove(not_html).contains(tag);
}

// A link reference definition ("[label]: destination"), also inside a quote or list item. It
// gives links anywhere before it their target, so a source holding one is rendered whole.
// (Text that merely looks like one only costs speed.)
bool may_define_link(const QString& line) {
    static const QRegularExpression definition(QStringLiteral("\\[[^\\]]*\\]:"));
    return line.contains(definition);
}

// A line after a blank line may start a new, independent top-level block only when it
// cannot continue what came before: not indented (continuation of a list item or of
// indented code), not a list item (it would join the list above and could make it loose),
// and not HTML.
bool starts_independent_block(const QString& line) {
    if (line.isEmpty() || line[0].isSpace()) return false;
    const QChar c = line[0];
    if (c == QLatin1Char('<') || c == QLatin1Char('[')) return false;
    // Whether a table starts here depends on more than its own two lines in Qt's import: a
    // table is rendered together with what comes before it.
    if (c == QLatin1Char('|')) return false;
    static const QRegularExpression list_item(QStringLiteral("^(?:[-+*]|\\d{1,9}[.)])(?:[ \\t]|$)"));
    return !list_item.match(line).hasMatch();
}

// The cells of a table row: split at pipes that are not escaped, the outer pipes left out.
int table_cells(const QString& line) {
    const QString t = line.trimmed();
    int cells = 1;
    for (int i = 0; i < t.size(); ++i) {
        if (t[i] == QLatin1Char('\\')) {
            ++i;
        } else if (t[i] == QLatin1Char('|') && i > 0 && i < t.size() - 1) {
            ++cells;
        }
    }
    return cells;
}

// A header row and the delimiter row under it ("|---|:-:|", with a pipe): a table starts only
// when both have as many cells.
bool starts_table(const QString& header, const QString& line) {
    static const QRegularExpression row(
        QStringLiteral("^ {0,3}\\|?[ \\t]*:?-+:?[ \\t]*(\\|[ \\t]*:?-+:?[ \\t]*)*\\|?[ \\t]*$"));
    return header.contains(QLatin1Char('|')) && line.contains(QLatin1Char('|')) &&
           row.match(line).hasMatch() && table_cells(header) == table_cells(line);
}

// The column where a list item's content starts ("- a" → 2, "10.  b" → 5), or -1 when the
// line starts no list item.
int list_item_content(const QString& line) {
    static const QRegularExpression item(QStringLiteral("^( {0,3})([-+*]|\\d{1,9}[.)])( *)(.?)"));
    const QRegularExpressionMatch m = item.match(line);
    if (!m.hasMatch()) return -1;
    const int marker_end = m.capturedLength(1) + m.capturedLength(2);
    const int spaces = m.capturedLength(3);
    if (m.capturedLength(4) == 0) return marker_end + 1;  // an empty item
    if (spaces == 0) return -1;
    return spaces > 4 ? marker_end + 1 : marker_end + spaces;
}

// The last stable point in source[from, end) (`from` when none), and whether that part may
// define a link.
struct SourceScan {
    int best;
    bool may_define_link;
};
SourceScan scan_source(const QString& source, int from) {
    int best = from;
    bool in_fence = false;
    Fence fence;
    int fence_base = 0;  // the content column of the list item the fence is in (0: none)
    int item = -1;       // the content column of the list item the lines are in (-1: none)
    bool after_html = false;
    bool in_table = false;
    bool previous_blank = false;
    QString previous_line;
    int pos = from;
    while (pos < source.size()) {
        // A line ends at "\n", "\r\n" or a lone "\r", as in Qt's import; a "\r" at the very end
        // may still be the start of "\r\n", so that line is not complete yet.
        static const QRegularExpression line_end(QStringLiteral("[\r\n]"));
        int nl = source.indexOf(line_end, pos);
        int next = nl + 1;
        if (nl >= 0 && source[nl] == QLatin1Char('\r')) {
            if (nl + 1 == source.size())
                nl = -1;
            else if (source[nl + 1] == QLatin1Char('\n'))
                next = nl + 2;
        }
        const QString line = source.mid(pos, nl < 0 ? -1 : nl - pos);
        if (in_fence) {
            // A fence in a list item ends with the item: a line indented less than the item's
            // content is outside both, and is read again below as such.
            if (fence_base > 0 && !is_blank(line) && leading_spaces(line) < fence_base) {
                in_fence = false;
                item = -1;
                previous_blank = false;
            } else {
                if (nl >= 0 && closes_fence(line.mid(fence_base), fence)) in_fence = false;
                previous_blank = false;
                if (nl < 0) break;
                pos = next;
                continue;
            }
        }
        // Even the unfinished last line counts here: it is part of the whole render.
        if (may_define_link(line)) return {from, true};
        // Only complete lines decide anything else: "1" may still become "1. item".
        if (nl < 0) break;
        after_html = after_html || has_html(line);
        const bool blank = is_blank(line);
        if (in_table) {
            // Qt's import keeps every line up to a blank one in a table, a fence line too.
            in_table = !blank;
        } else {
            if (!after_html && previous_blank && pos > from && starts_independent_block(line)) best = pos;
            const int indent = leading_spaces(line);
            // After a blank line, a line indented less than the item's content leaves the item.
            if (item >= 0 && !blank && indent < item && previous_blank) item = -1;
            const int content = list_item_content(line);
            if (content >= 0) item = content;
            if (!previous_blank && starts_table(previous_line, line)) {
                in_table = true;
            } else if (content >= 0 && parse_fence(line.mid(content), &fence)) {
                in_fence = true;  // "- ```python"
                fence_base = content;
            } else if (item >= 0 && indent >= item && parse_fence(line.mid(item), &fence)) {
                in_fence = true;
                fence_base = item;
            } else if (parse_fence(line, &fence)) {
                // Not inside the item's content: the fence ends the item.
                in_fence = true;
                fence_base = 0;
                item = -1;
            }
        }
        previous_blank = blank;
        previous_line = line;
        pos = next;
    }
    return {best, false};
}

}  // namespace

void style_markdown(QTextDocument* doc, int from) {
    QTextBlock block = doc->findBlock(from);
    if (!block.isValid()) return;
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    for (; block.isValid(); block = block.next()) {
        if (is_code_block(block)) {
            QTextBlockFormat bf;
            bf.setBackground(kCodeBackground);
            bf.setNonBreakableLines(false);
            cursor.setPosition(block.position());
            cursor.mergeBlockFormat(bf);
            QTextCharFormat cf;
            cf.setFontFamilies(code_families());
            cf.setFontFixedPitch(true);
            cf.setBackground(Qt::transparent);
            cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(cf);
            continue;
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !is_inline_code(fragment.charFormat())) continue;
            QTextCharFormat cf;
            cf.setFontFamilies(code_families());
            cf.setBackground(kCodeBackground);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(cf);
        }
    }
    cursor.endEditBlock();
}

void render_markdown(QTextDocument* doc, const QString& source) {
    doc->setMarkdown(source, QTextDocument::MarkdownDialectGitHub);
    style_markdown(doc, 0);
}

int MarkdownStreamRenderer::last_stable_point(const QString& source, int from) {
    const SourceScan scan = scan_source(source, from);
    return scan.may_define_link ? from : scan.best;
}

MarkdownStreamRenderer::MarkdownStreamRenderer(QTextDocument* doc) : _doc(doc) {}
MarkdownStreamRenderer::~MarkdownStreamRenderer() = default;

void MarkdownStreamRenderer::reset() {
    _rendered_prefix.clear();
    _stable_src = 0;
    _stable_doc = 0;
    _has_render = false;
}

void MarkdownStreamRenderer::render(const QString& source) {
    if (_has_render && (source.size() < _stable_src || !source.startsWith(_rendered_prefix))) reset();
    // A link definition after the stable part may change links inside it: start over (from
    // then on the source renders whole, see last_stable_point).
    if (_stable_src > 0 && scan_source(source, _stable_src).may_define_link) reset();
    _replace_tail(source);
    _has_render = true;
}

void MarkdownStreamRenderer::_insert_rendered(int doc_pos, const QString& markdown) {
    // One scratch document serves every render: a new one per chunk would resolve its
    // default font again each time.
    if (!_scratch) {
        _scratch = std::make_unique<QTextDocument>();
        _scratch->setUndoRedoEnabled(false);
        _scratch->setDefaultFont(_doc->defaultFont());
    }
    QTextDocument& part = *_scratch;
    part.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
    QTextCursor selection(&part);
    selection.select(QTextCursor::Document);
    QTextCursor cursor(_doc);
    cursor.setPosition(doc_pos);
    const QTextBlock first = part.begin();
    if (first.text().isEmpty() && first.blockFormat().properties().isEmpty()) {
        // The import left the document's initial block empty: the text made no block of its
        // own there (an empty fence just opened) or begins with a table, which in one whole
        // render follows the block before it directly. Merge it into that block.
        cursor.insertFragment(QTextDocumentFragment(selection));
        return;
    }
    // A fragment's first block merges into the block it is inserted into and takes that
    // block's format; give the receiving block the fragment's own first format instead. A
    // list membership in it points into the other document, so it is not carried over (a
    // part never starts with a list item; see starts_independent_block).
    QTextBlockFormat format = first.blockFormat();
    format.clearProperty(QTextFormat::ObjectIndex);
    cursor.insertBlock(format, first.charFormat());
    cursor.insertFragment(QTextDocumentFragment(selection));
}

void MarkdownStreamRenderer::_replace_tail(const QString& source) {
    const int point = last_stable_point(source, _stable_src);
    if (_stable_src == 0 && point == 0) {
        // Nothing stable yet: the whole source is the tail.
        render_markdown(_doc, source);
        return;
    }
    if (_stable_src == 0) {
        render_markdown(_doc, source.left(point));
    } else {
        QTextCursor cursor(_doc);
        cursor.beginEditBlock();
        // Drop the old tail, including the block break that joined it to the stable part.
        // Removing that break leaves the stable part's last block with the tail's first
        // format, so its own is put back.
        const QTextBlock last = _doc->findBlock(_stable_doc - 1);
        const QTextBlockFormat last_format = last.blockFormat();
        const QTextCharFormat last_char_format = last.charFormat();
        cursor.setPosition(_stable_doc - 1);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.setBlockFormat(last_format);
        cursor.setBlockCharFormat(last_char_format);
        if (point > _stable_src) {
            const int end = _doc->characterCount() - 1;
            _insert_rendered(end, source.mid(_stable_src, point - _stable_src));
            style_markdown(_doc, end + 1);
        }
        cursor.endEditBlock();
    }
    if (point > _stable_src) {
        // The new stable part has been rendered once and stays; the tail begins after it.
        _stable_src = point;
        _rendered_prefix = source.left(point);
        _stable_doc = _doc->characterCount();
    }
    const QString tail = source.mid(_stable_src);
    if (tail.isEmpty()) return;
    QTextCursor cursor(_doc);
    cursor.beginEditBlock();
    const int end = _doc->characterCount() - 1;
    _insert_rendered(end, tail);
    style_markdown(_doc, end + 1);
    cursor.endEditBlock();
}

std::vector<std::pair<QString, QString>> find_code_blocks(const QString& markdown) {
    // The info string may be "c++" or "python title=x": the language is its first word.
    static const QRegularExpression fenced(
        QStringLiteral("```([^\\s`]*)[^\\n`]*\\n(.*?)```"),
        QRegularExpression::DotMatchesEverythingOption | QRegularExpression::UseUnicodePropertiesOption);
    std::vector<std::pair<QString, QString>> blocks;
    auto it = fenced.globalMatch(markdown);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        blocks.emplace_back(m.captured(1), m.captured(2));
    }
    return blocks;
}

QString editor_language_for(const QString& word) {
    const QString w = word.toLower();
    if (w.isEmpty() || w == QLatin1String("py") || w == QLatin1String("python"))
        return QStringLiteral("Python");
    if (w == QLatin1String("java")) return QStringLiteral("Java");
    if (w == QLatin1String("cpp") || w == QLatin1String("c") || w == QLatin1String("c++"))
        return QStringLiteral("C/C++");
    if (w == QLatin1String("js") || w == QLatin1String("javascript") || w == QLatin1String("typescript"))
        return QStringLiteral("JavaScript");
    if (w == QLatin1String("html") || w == QLatin1String("css")) return QStringLiteral("HTML/CSS");
    if (w == QLatin1String("go")) return QStringLiteral("Go");
    if (w == QLatin1String("rust")) return QStringLiteral("Rust");
    if (w == QLatin1String("sql")) return QStringLiteral("SQL");
    if (w == QLatin1String("md")) return QStringLiteral("Markdown");
    return word;
}

bool is_openable_link(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                             scheme == QLatin1String("mailto"));
}

}  // namespace lumora::ui
