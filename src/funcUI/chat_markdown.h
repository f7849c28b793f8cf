#pragma once
// Markdown of the chat bubbles: rendering a reply that grows chunk by chunk, the styling that
// Qt's Markdown import leaves out, and reading fenced code blocks back out of the source.
//
// A streamed reply is re-rendered many times. Rendering the whole source each time costs
// O(length) per chunk, so a long reply stalls the window. The source is therefore split at
// points after which nothing appended can change how the text before them renders (a blank
// line followed by a complete line that starts a new top-level block, as md4c, the parser of
// Qt's import, finds the blocks); the part before the last such point stays in the document
// as it is and only the tail is rendered again.
#include <QString>
#include <QUrl>
#include <memory>
#include <utility>
#include <vector>

class QTextDocument;

namespace lumora::ui {

// Renders `source` as GitHub Markdown into `doc` in one go, then styles it.
void render_markdown(QTextDocument* doc, const QString& source);

// A document may name the colour of its links in this property (a QColor).
inline constexpr const char* kLinkColourProperty = "lumora_link_colour";

// Code-block and inline-code backgrounds, the monospace font list, wrapping of long code
// lines and the colour of links, for the blocks of `doc` from character position `from` on.
void style_markdown(QTextDocument* doc, int from = 0);

// Keeps `doc` showing the Markdown `source`, which may only grow between calls (anything
// else starts over). The document looks the same as after render_markdown(source).
class MarkdownStreamRenderer {
  public:
    explicit MarkdownStreamRenderer(QTextDocument* doc);
    ~MarkdownStreamRenderer();

    void render(const QString& source);
    // The end of a stream: leaves `doc` exactly as one render_markdown(source) leaves it. The
    // pieces rendered on the way may join differently from one whole render in rare sources;
    // the finished reply is rendered whole once (nothing is done when the last render was one).
    void finish(const QString& source);
    // Forgets what has been rendered: the next render() starts from scratch.
    void reset();

    // Where the stable part of the source ends (tests and benchmarks).
    int stable_source_length() const { return _stable_src; }
    // What rendering the stable part cost per character of source, in ns (0 while there is
    // none). Each piece of it was rendered once, so this is near what a whole render of the
    // text costs per character.
    double stable_ns_per_char() const { return _stable_src > 0 ? double(_stable_ns) / _stable_src : 0; }

    // The last point in source[from, end) after which appended text cannot change how
    // source[0, point) renders; `from` itself when there is none. `from` must be such a
    // point (or 0).
    static int last_stable_point(const QString& source, int from);

  private:
    // Renders source[point, end) anew; source[0, point) stays rendered from now on.
    void _replace_tail(const QString& source, int point);
    // Renders `markdown` on its own and inserts it as new blocks after position `doc_pos`.
    void _insert_rendered(int doc_pos, const QString& markdown);

    QTextDocument* _doc;
    std::unique_ptr<QTextDocument> _scratch;
    QString _rendered_prefix;  // source[0, _stable_src), to detect a source that did not just grow
    int _stable_src = 0;       // length of the stable part of the source
    int _stable_doc = 0;       // document position where the tail's first block begins
    bool _has_render = false;
    int _rendered_size = 0;  // of the source last rendered
    qint64 _stable_ns = 0;   // time spent rendering the stable part
};

// How a reply's tool lines ("🔧 result", one per line, as the agent streams them) are laid
// out: Markdown reads a single line feed as a space, so a tool line would run into the answer
// that follows it. The view renders each tool line as a paragraph of its own by adding blank
// lines around it, and as the text it is: its Markdown punctuation is escaped (a tool's result
// is no Markdown, and HTML in it must not render), and the line separators (U+2028) the agent
// puts for the result's own line breaks show as breaks. The source (copied, searched for code)
// stays as it came. Appending text only ever appends to the layout, so a growing reply can be
// laid out chunk by chunk.
class ToolLineLayout {
  public:
    // The layout of `text` appended to what came before.
    QString append(const QString& text);
    void reset() { *this = ToolLineLayout(); }
    static QString of(const QString& whole);

  private:
    bool _at_line_start = true;
    bool _after_blank = true;  // the line just ended was blank (or nothing came yet)
    bool _in_tool_line = false;
    bool _pending_mark = false;  // a line began with the first half of a surrogate pair
};

// Outside text (a service's error, recognised text) as Markdown that renders as that very
// text: punctuation escaped so no emphasis, link or HTML forms, its line breaks kept as line
// separators within one paragraph, and leading blanks kept from making it a code block.
QString plain_text_markdown(const QString& text);

// The fenced code blocks of a Markdown source, as (language word, code) pairs in order.
// The language is the first word of the info string ("c++" for "```c++ {.x}").
std::vector<std::pair<QString, QString>> find_code_blocks(const QString& markdown);

// The record editor's language name for a code block's language word.
QString editor_language_for(const QString& word);

// Links in model output are opened only for these schemes.
bool is_openable_link(const QUrl& url);

}  // namespace lumora::ui
