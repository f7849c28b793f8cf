#include "funcUI/chat_markdown.h"

#include <md4c.h>

#include <QColor>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>
#include <QTextList>
#include <QVariant>
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lumora::ui {

namespace {

// The ASCII punctuation a backslash escapes in Markdown (whatever the C library's locale).
bool markdown_punct(QChar c) {
    const char16_t u = c.unicode();
    return u < 128 && std::strchr("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", char(u)) != nullptr && u != 0;
}

const QColor kCodeBackground(0x1e, 0x1e, 0x2e);
// Links and inline code stand out from the text around them on the dark bubbles.
const QColor kLinkForeground(0x89, 0xb4, 0xfa);
const QColor kInlineCodeForeground(0xf5, 0xc2, 0xe7);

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
    // Asking the font database goes to fontconfig each time; a streamed reply asks per fragment.
    static const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    return !family.isEmpty() && family == fixed;
}

// Qt's import hands md4c exactly the flags of the dialect; the split must see the blocks Qt sees.
static_assert(unsigned(QTextDocument::MarkdownDialectGitHub) == unsigned(MD_DIALECT_GITHUB),
              "the stable split parses with other md4c flags than Qt's Markdown import");

// The lines of the text after a stable point, in the UTF-8 that Qt's import hands to md4c and
// in UTF-16. A line ends at "\n", "\r\n" or a lone "\r", as md4c has it; a "\r" at the very end
// may still become "\r\n", so the line holding it is not complete yet. Line ends are ASCII in
// both encodings, so the n-th line starts at the n-th line end in either.
struct Lines {
    QByteArray utf8;
    std::vector<int> byte_start;  // the start of every line; the last one is the unfinished line
    std::vector<int> char_start;

    explicit Lines(const QString& text) : utf8(text.toUtf8()) {
        byte_start = starts(utf8.constData(), utf8.size());
        char_start = starts(text.constData(), text.size());
        Q_ASSERT(byte_start.size() == char_start.size());
    }
    int complete_lines() const { return int(byte_start.size()) - 1; }
    int complete_bytes() const { return byte_start.back(); }
    int line_of_byte(int offset) const {
        return int(std::upper_bound(byte_start.begin(), byte_start.end(), offset) - byte_start.begin()) - 1;
    }
    int line_of_char(int offset) const {
        return int(std::upper_bound(char_start.begin(), char_start.end(), offset) - char_start.begin()) - 1;
    }
    // Spaces and tabs only: a form feed or vertical tab is text to md4c.
    bool blank(int line) const {
        for (int i = byte_start[line]; i < utf8.size(); ++i) {
            const char c = utf8[i];
            if (c == '\n' || c == '\r') return true;
            if (c != ' ' && c != '\t') return false;
        }
        return true;
    }

  private:
    template <typename Char>
    static std::vector<int> starts(const Char* s, int size) {
        std::vector<int> out{0};
        for (int i = 0; i < size; ++i) {
            if (s[i] == Char('\n')) {
                out.push_back(i + 1);
            } else if (s[i] == Char('\r')) {
                if (i + 1 == size) break;
                if (s[i + 1] == Char('\n')) ++i;
                out.push_back(i + 1);
            }
        }
        return out;
    }
};

// A top-level block as md4c reports it: where its text comes from in the source (md4c reports
// no offsets for blocks themselves, only the text it passes on points into the source).
struct TopBlock {
    MD_BLOCKTYPE type;
    int first_text = -1;  // byte offsets; -1: no text from the source (a rule, an empty fence)
    int last_text = -1;
    bool html = false;  // holds an HTML block or inline HTML
};

// What md4c reports, in order and below the document, with text as offsets from where the
// parse began (-1 for md4c's own strings: line breaks, code indentation, NUL replacements).
struct Event {
    enum Kind : char { EnterBlock, LeaveBlock, EnterSpan, LeaveSpan, Text } kind;
    int type;
    int offset;
    int size;
    qint64 detail;  // what sets blocks of one type apart: heading level, list tightness, ...

    bool operator==(const Event& o) const {
        return kind == o.kind && type == o.type && offset == o.offset && size == o.size && detail == o.detail;
    }
};

qint64 block_detail(MD_BLOCKTYPE type, const void* detail) {
    switch (type) {
        case MD_BLOCK_UL: {
            const auto* d = static_cast<const MD_BLOCK_UL_DETAIL*>(detail);
            return d->is_tight * 256 + d->mark;
        }
        case MD_BLOCK_OL: {
            const auto* d = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
            return (qint64(d->start) * 2 + d->is_tight) * 256 + d->mark_delimiter;
        }
        case MD_BLOCK_LI: {
            const auto* d = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
            return d->is_task * 256 + d->task_mark;
        }
        case MD_BLOCK_H:
            return static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level;
        case MD_BLOCK_CODE:
            return static_cast<const MD_BLOCK_CODE_DETAIL*>(detail)->fence_char;
        case MD_BLOCK_TABLE: {
            const auto* d = static_cast<const MD_BLOCK_TABLE_DETAIL*>(detail);
            return (qint64(d->col_count) * 65536 + d->head_row_count) * 65536 + d->body_row_count;
        }
        case MD_BLOCK_TH:
        case MD_BLOCK_TD:
            return static_cast<const MD_BLOCK_TD_DETAIL*>(detail)->align;
        default:
            return 0;
    }
}

struct Parse {
    std::vector<TopBlock> blocks;  // text offsets from the start of the lines
    std::vector<bool> code_line;   // lines holding text of a code block
    std::vector<Event> events;
};

// md4c's parse of bytes [begin, end) of `lines`, as Qt's import would have it.
Parse parse(const Lines& lines, int begin, int end) {
    struct State {
        const Lines& lines;
        const char* base;  // of the lines
        const char* begin;
        const char* end;
        int depth = 0;
        int code_depth = 0;
        Parse out;

        void add(Event::Kind kind, int type, int offset = -1, int size = 0, qint64 detail = 0) {
            if (depth > 0) out.events.push_back(Event{kind, type, offset, size, detail});
        }
    } state{lines, lines.utf8.constData(), lines.utf8.constData() + begin, lines.utf8.constData() + end, 0, 0,
            {}};
    state.out.code_line.assign(lines.byte_start.size(), false);

    MD_PARSER parser{};
    parser.flags = MD_DIALECT_GITHUB;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* user) -> int {
        auto& s = *static_cast<State*>(user);
        s.add(Event::EnterBlock, type, -1, 0, block_detail(type, detail));
        if (s.depth == 1) s.out.blocks.push_back(TopBlock{type});
        if (type == MD_BLOCK_HTML && !s.out.blocks.empty()) s.out.blocks.back().html = true;
        if (type == MD_BLOCK_CODE) ++s.code_depth;
        ++s.depth;
        return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* user) -> int {
        auto& s = *static_cast<State*>(user);
        if (type == MD_BLOCK_CODE) --s.code_depth;
        --s.depth;
        s.add(Event::LeaveBlock, type);
        return 0;
    };
    parser.enter_span = [](MD_SPANTYPE type, void*, void* user) -> int {
        static_cast<State*>(user)->add(Event::EnterSpan, type);
        return 0;
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* user) -> int {
        static_cast<State*>(user)->add(Event::LeaveSpan, type);
        return 0;
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) -> int {
        auto& s = *static_cast<State*>(user);
        const auto at = reinterpret_cast<std::uintptr_t>(text);
        const bool in_source =
            at >= reinterpret_cast<std::uintptr_t>(s.begin) && at < reinterpret_cast<std::uintptr_t>(s.end);
        s.add(Event::Text, type, in_source ? int(text - s.begin) : -1, int(size));
        if (s.out.blocks.empty()) return 0;
        TopBlock& block = s.out.blocks.back();
        if (type == MD_TEXT_HTML) block.html = true;
        if (!in_source) return 0;
        const int offset = int(text - s.base);
        if (block.first_text < 0) block.first_text = offset;
        block.first_text = std::min(block.first_text, offset);
        block.last_text = std::max(block.last_text, offset);
        if (s.code_depth > 0 && type == MD_TEXT_CODE) s.out.code_line[s.lines.line_of_byte(offset)] = true;
        return 0;
    };
    md_parse(state.begin, MD_SIZE(end - begin), &parser, &state);
    return std::move(state.out);
}

// Whether md4c, given the complete lines, reports what it reports for the two sides of line
// `line` one after the other: then its top-level blocks split there. On success, `before` is
// the number of top-level blocks before the line and `type` the type of the one at it.
bool splits_at(const Lines& lines, const Parse& whole, int line, int* before, MD_BLOCKTYPE* type) {
    const int at = lines.byte_start[line];
    const Parse head = parse(lines, 0, at);
    const Parse tail = parse(lines, at, lines.complete_bytes());
    if (tail.blocks.empty() || head.events.size() + tail.events.size() != whole.events.size()) return false;
    if (!std::equal(head.events.begin(), head.events.end(), whole.events.begin())) return false;
    for (size_t i = 0; i < tail.events.size(); ++i) {
        Event e = tail.events[i];
        if (e.offset >= 0) e.offset += at;
        if (!(e == whole.events[head.events.size() + i])) return false;
    }
    *before = int(head.blocks.size());
    *type = tail.blocks.front().type;
    return true;
}

// A link reference definition gives links anywhere in the text their target, also links before
// it, so a source holding one is rendered whole. md4c reports no definitions; anything shaped
// like one ("[label]:", the label perhaps over several lines) outside code counts. (Text that
// merely looks like one only costs speed.)
bool may_define_link(const QString& text, const Lines& lines, const Parse& complete) {
    if (!text.contains(QLatin1String("]:"))) return false;
    static const QRegularExpression definition(QStringLiteral("\\[(?:[^\\]\\\\]|\\\\[\\s\\S])*\\]:"));
    std::vector<bool> unfinished_code;  // of the whole text, unfinished line included; on demand
    for (auto it = definition.globalMatch(text); it.hasNext();) {
        const int line = lines.line_of_char(it.next().capturedEnd() - 1);
        if (line < lines.complete_lines()) {
            if (!complete.code_line[line]) return true;
            continue;
        }
        // Text appended to a line inside a code block leaves it code or makes it the closing
        // fence; neither defines a link.
        if (unfinished_code.empty()) unfinished_code = parse(lines, 0, lines.utf8.size()).code_line;
        if (!unfinished_code[line]) return true;
    }
    return false;
}

// The last stable point in source[from, end) (`from` when none), and whether that part may
// define a link. The split follows md4c's top-level blocks: a stable point is the start of a
// complete line after a blank line where a top-level block begins, that block being
//  - no list (a separate render gives its first item a list the document does not have), no
//    table (kept with the block before it, as Qt's import renders it),
//  - and neither it nor any block before it holding HTML (Qt's import carries HTML state from
//    one block into the next).
// Only complete lines are parsed: "1" may still become "1. item". Appended lines only extend
// the last block or turn its paragraph into a heading or table; they cannot join a block to
// the one before it.
//
// The candidates are the non-blank lines after a blank one between the text of two blocks
// (lines without text there, a closing fence or a rule, may belong to either block or be blocks
// of their own). md4c is asked about each, on the two sides of the line.
struct SourceScan {
    int best;
    bool may_define_link;
};
SourceScan scan_source(const QString& source, int from) {
    const QString text = source.mid(from);
    const Lines lines(text);
    const Parse whole = parse(lines, 0, lines.complete_bytes());
    if (may_define_link(text, lines, whole)) return {from, true};

    // Lines that may begin a block: (line, index of the block when known, else -1).
    struct Candidate {
        int line;
        int block;
    };
    std::vector<Candidate> candidates;
    int html_block = int(whole.blocks.size());
    int previous_text_line = -1;
    for (int i = 0; i < int(whole.blocks.size()); ++i) {
        const TopBlock& block = whole.blocks[i];
        if (block.html) html_block = std::min(html_block, i);
        if (block.first_text < 0) continue;
        const int first = lines.line_of_byte(block.first_text);
        if (previous_text_line >= 0 && first > previous_text_line + 1) {
            bool all_blank = true;
            for (int l = previous_text_line + 1; all_blank && l < first; ++l) all_blank = lines.blank(l);
            for (int l = previous_text_line + 2; l <= first; ++l)
                if (lines.blank(l - 1) && !lines.blank(l)) candidates.push_back({l, all_blank ? i : -1});
        }
        previous_text_line = lines.line_of_byte(block.last_text);
    }
    // Blocks with no text yet at the end (a fence just opened).
    for (int l = std::max(previous_text_line + 2, 1); previous_text_line >= 0 && l < lines.complete_lines();
         ++l)
        if (lines.blank(l - 1) && !lines.blank(l)) candidates.push_back({l, -1});

    // Each question to md4c parses the text again: a few at most, from the last line back.
    // Blank lines between two blocks' text do not make a split either: the blank lines may lie
    // inside the block before (a fence in a list item), and md4c reads the line after them
    // differently there than at the start of a text (a fence line with an info string becomes
    // a paragraph). So every candidate is asked; a known block only saves asking about one that
    // could not split anyway.
    const auto splits_nowhere = [&](int before, MD_BLOCKTYPE type) {
        return before >= html_block || type == MD_BLOCK_UL || type == MD_BLOCK_OL || type == MD_BLOCK_TABLE;
    };
    int questions = 3;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        int before = it->block;
        MD_BLOCKTYPE type = before >= 0 ? whole.blocks[before].type : MD_BLOCK_DOC;
        if (before >= 0 && splits_nowhere(before, type)) continue;
        if (questions-- == 0) break;
        if (!splits_at(lines, whole, it->line, &before, &type) || splits_nowhere(before, type)) continue;
        return {from + lines.char_start[it->line], false};
    }
    return {from, false};
}

// Whether `point` (a line start where the stable part ended) still splits the complete lines of
// the whole source as it did: md4c reads some constructs with lookahead (a fence in a list item,
// a table-like line), so text appended later may join what was once split.
bool still_splits(const QString& source, int point) {
    const Lines lines(source);
    const auto at = std::lower_bound(lines.char_start.begin(), lines.char_start.end(), point);
    if (at == lines.char_start.end() || *at != point) return false;
    const int line = int(at - lines.char_start.begin());
    if (line >= lines.complete_lines()) return false;
    const Parse whole = parse(lines, 0, lines.complete_bytes());
    if (may_define_link(source, lines, whole)) return false;
    int before = 0;
    MD_BLOCKTYPE type = MD_BLOCK_DOC;
    if (!splits_at(lines, whole, line, &before, &type)) return false;
    for (int i = 0; i <= before && i < int(whole.blocks.size()); ++i)
        if (whole.blocks[i].html) return false;
    return type != MD_BLOCK_UL && type != MD_BLOCK_OL && type != MD_BLOCK_TABLE;
}

}  // namespace

void style_markdown(QTextDocument* doc, int from) {
    QTextBlock block = doc->findBlock(from);
    if (!block.isValid()) return;
    const QVariant link_property = doc->property(kLinkColourProperty);
    const QColor link = link_property.isValid() ? link_property.value<QColor>() : kLinkForeground;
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
            if (!fragment.isValid()) continue;
            if (fragment.charFormat().isAnchor()) {
                // The import colours links with the application's palette, whatever the bubble.
                QTextCharFormat lf;
                lf.setForeground(link);
                cursor.setPosition(fragment.position());
                cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                cursor.mergeCharFormat(lf);
            }
            if (!is_inline_code(fragment.charFormat())) continue;
            QTextCharFormat cf;
            cf.setFontFamilies(code_families());
            cf.setBackground(kCodeBackground);
            cf.setForeground(kInlineCodeForeground);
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
    _rendered_size = 0;
    _stable_ns = 0;
}

void MarkdownStreamRenderer::render(const QString& source) {
    if (_has_render && (source.size() < _stable_src || !source.startsWith(_rendered_prefix))) reset();
    // The stable part is asked again each time (md4c alone, which costs far less than a render):
    // when later text changed how it reads, everything is rendered anew.
    if (_stable_src > 0 && !still_splits(source, _stable_src)) reset();
    const SourceScan scan = scan_source(source, _stable_src);
    // A link definition after the stable part may change links inside it: start over (from
    // then on the source renders whole, see last_stable_point).
    if (scan.may_define_link && _stable_src > 0) reset();
    _replace_tail(source, scan.may_define_link ? 0 : scan.best);
    _has_render = true;
    _rendered_size = int(source.size());
}

void MarkdownStreamRenderer::finish(const QString& source) {
    // Without a stable part the last render was of the whole source in one piece.
    if (_has_render && _stable_src == 0 && _rendered_size == int(source.size())) return;
    reset();
    render_markdown(_doc, source);
    _has_render = true;
    _rendered_size = int(source.size());
}

QString plain_text_markdown(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 4 + 8);
    bool leading = true;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ++i;
            out += QChar(QChar::LineSeparator);
            continue;
        }
        if (leading && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            out += QChar(QChar::Nbsp);
            continue;
        }
        leading = false;
        if (markdown_punct(c)) out += QLatin1Char('\\');
        out += c;
    }
    return out;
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

void MarkdownStreamRenderer::_replace_tail(const QString& source, int point) {
    if (_stable_src == 0 && point == 0) {
        // Nothing stable yet: the whole source is the tail.
        render_markdown(_doc, source);
        return;
    }
    QElapsedTimer stable_cost;
    stable_cost.start();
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
        _stable_ns += stable_cost.nsecsElapsed();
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

QString ToolLineLayout::append(const QString& text) {
    // U+1F527 (🔧) in UTF-16.
    constexpr char16_t kHigh = 0xD83D;
    constexpr char16_t kLow = 0xDD27;
    QString out;
    out.reserve(text.size() + 4);
    for (const QChar c : text) {
        if (_pending_mark) {
            _pending_mark = false;
            if (c.unicode() == kLow) {
                if (!_after_blank) out += QLatin1Char('\n');
                _in_tool_line = true;
            }
            out += QChar(kHigh);
        } else if (_at_line_start && c.unicode() == kHigh) {
            // Held back until the next unit tells whether the line starts with the tool mark.
            _pending_mark = true;
            _at_line_start = false;
            continue;
        } else if (_in_tool_line && markdown_punct(c)) {
            out += QLatin1Char('\\');
        }
        out += c;
        if (c == QLatin1Char('\n')) {
            if (_in_tool_line) {
                out += QLatin1Char('\n');
                _in_tool_line = false;
                _after_blank = true;
            } else {
                _after_blank = _at_line_start;
            }
            _at_line_start = true;
        } else if (c != QLatin1Char('\r')) {
            _at_line_start = false;
        }
    }
    return out;
}

QString ToolLineLayout::of(const QString& whole) {
    ToolLineLayout layout;
    QString out = layout.append(whole);
    // A lone first half of a pair at the very end is shown as it came.
    if (layout._pending_mark) out += QChar(char16_t(0xD83D));
    return out;
}

bool is_openable_link(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                             scheme == QLatin1String("mailto"));
}

}  // namespace lumora::ui
