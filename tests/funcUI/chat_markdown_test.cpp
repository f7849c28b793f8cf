#include "funcUI/chat_markdown.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>

using namespace lumora::ui;

namespace {

// A reply with every construct whose rendering could leak across block boundaries. (A table
// straight after a code block is left out: Qt's import then drops the first header cell's
// bold, a quirk of its own that a separate render of the table does not share.)
const QString kReply = QStringLiteral(
    "# 标题 Title\n\n"
    "第一段，带 **粗体** 和 `inline code` 🙂。\n续行 lazy continuation.\n\n"
    "- 项目一\n- 项目二\n\n- 松散列表的第三项\n\n"
    "后面的段落结束了列表。\n\n"
    "1. one\n2. two\n\n"
    "2024 年不是列表\n\n"
    "```python\nprint('hi')\n\n\nx = 1  # blank lines inside the fence\n```\n\n"
    "```c++\nint main() { return 0; }\n```\n\n"
    "~~~\ntilde fence\n\n```\nnot a close\n~~~\n\n"
    "表格：\n\n"
    "| 列 A | 列 B |\n|---|---|\n| 1 | 2 |\n| 三 | 四 |\n\n"
    "> 引用\n> 第二行\n\n"
    "    indented code\n\n    still indented code\n\n"
    "<!-- a comment\n\nacross a blank line -->\n\n"
    "Setext heading\n==============\n\n"
    "***\n\n"
    "[link](https://example.com) and a final paragraph 🎉\n");

QString html_of(const QString& source) {
    QTextDocument doc;
    render_markdown(&doc, source);
    return doc.toHtml();
}

}  // namespace

TEST(ChatMarkdown, StreamedRenderingLooksLikeOneRenderAtEveryStep) {
    for (int step : {1, 3, 7, 64}) {
        QTextDocument doc;
        MarkdownStreamRenderer renderer(&doc);
        for (int n = step; n < kReply.size() + step; n += step) {
            const QString prefix = kReply.left(n);
            renderer.render(prefix);
            // Compared at line ends: in the middle of a line Qt's own import has quirks (a
            // bare "-" pulls the paragraph above into a list) that the next character undoes.
            if (prefix.endsWith(QLatin1Char('\n')) || n >= kReply.size()) {
                ASSERT_EQ(doc.toHtml().toStdString(), html_of(prefix).toStdString())
                    << "step " << step << " after " << n << " characters";
            }
        }
        EXPECT_GT(renderer.stable_source_length(), kReply.size() / 2) << "the tail never settled";
    }
}

TEST(ChatMarkdown, LateLinkDefinitionOrHtmlRendersLikeTheWholeText) {
    const QString cases[] = {
        QStringLiteral("See [the docs] and [x][y].\n\nMore text here.\n\n[the docs]: https://example.com\n"
                       "[y]: https://example.org \"title\"\n"),
        QStringLiteral("<div>\n\nblock\n\n</div>\n\n<pre>\n\ncode\n</pre>\n\nafter\n"),
    };
    for (const QString& reply : cases) {
        QTextDocument doc;
        MarkdownStreamRenderer renderer(&doc);
        for (int n = 1; n <= reply.size(); ++n) renderer.render(reply.left(n));
        QTextDocument whole;
        render_markdown(&whole, reply);
        EXPECT_EQ(doc.toPlainText(), whole.toPlainText()) << reply.toStdString();
    }
}

TEST(ChatMarkdown, SourceThatDoesNotGrowStartsOver) {
    QTextDocument doc;
    MarkdownStreamRenderer renderer(&doc);
    renderer.render(kReply);
    renderer.render(QStringLiteral("**出错:** boom"));
    EXPECT_EQ(doc.toHtml(), html_of(QStringLiteral("**出错:** boom")));
    renderer.render(QString());
    EXPECT_EQ(doc.toPlainText(), QString());
}

TEST(ChatMarkdown, StablePointsSkipWhatLaterTextCanChange) {
    struct Case {
        const char* source;
        int expected;  // -1: the start of the last line
    };
    const Case cases[] = {
        {"para\n\nnext\n", -1},
        {"para\n\v\nnext\n", 0},                // a vertical tab is text, not a blank line
        {"para\n\n| a | b |\n|---|---|\n", 0},  // a table renders with what comes before it
        {"para\r\n\r\nnext\r\n", -1},
        {"para\n\r```\n\nnext\n", 6},      // a lone CR ends a line too: the fence after it is open
        {"para\n\nnext", 0},               // the line is not complete yet
        {"- a\n\n- b\n", 0},               // joins the list and makes it loose
        {"- a\n\n  more of a\n", 0},       // continues the item
        {"```\ncode\n\nmore\n", 0},        // inside an open fence
        {"<!--\n\nstill comment\n", 0},    // inside an HTML block
        {"<div>\n\nblock\n\nafter\n", 0},  // Qt carries HTML across blocks
        {"a <b>b\n\nafter\n", 0},
        {"`std::vector<int>` and <https://x.org/a> or <a@b.cn>\n\nafter\n", -1},  // no HTML there
        {"``a`<b>`` c <i>\n\nafter\n", 0},
        {"[ref]: https://x\n\n[ref]: https://y\n", 0},
        {"See [a].\n\nnext\n\n> [a]: https://x\n", 0},        // a definition gives earlier links a target
        {"See [a].\n\nnext\n\n[a]: https://x", 0},            // even on the unfinished line
        {"```\n[a]: x\n```\n\nafter\n", -1},                  // not in code
        {"See [a\nb].\n\nnext\n\n[a\nb]: https://x\n", 0},    // a label over two lines
        {"See [a\\]b].\n\nnext\n\n[a\\]b]: https://x\n", 0},  // an escaped bracket in the label
        {"```\nx\n```\n\n```\n[a]: y", 11},                   // an unfinished line in code defines nothing
        {"para\n\n***\n\n```\ncode\n", 11},                   // lines without text: a rule, a fence
        {"para\n\nabc\n|---|\n", 0},                          // a header needs no pipe to start a table
        {"```\ncode\n```\n\nafter\n", -1},
        {"| a | b |\n|---|---|\n| 1 | 2 |\n  ~~~\n\nafter\n", -1},  // a table keeps a fence line as a row
        {"1. step\n   ```\n   x\n```\n\nafter\n", -1},              // md4c closes the item's fence there
        {"1. step\n   ```\n   x\ny\n```\n\nafter\n", 0},  // "y" ends item and fence; "```" opens another
        {"1. step\n   ```\n   x\n   ```\n\nafter\n", -1},
        // The blank line is still the item's code; after it md4c reads a fence line with an info
        // string as a paragraph, which on its own would open a fence.
        {"1. a\n   ```\n   x\n\n```y\nz\n", 0},
    };
    for (const Case& c : cases) {
        const QString s = QString::fromUtf8(c.source);
        const int expected = c.expected < 0 ? s.lastIndexOf(QLatin1Char('\n'), -2) + 1 : c.expected;
        EXPECT_EQ(MarkdownStreamRenderer::last_stable_point(s, 0), expected) << c.source;
    }
}

TEST(ChatMarkdown, CodeIsStyledAndWraps) {
    QTextDocument doc;
    render_markdown(&doc, QStringLiteral("text `x` text\n\n```\n") + QString(300, QLatin1Char('a')) +
                              QStringLiteral("\n```\n"));
    const QTextBlock para = doc.begin();
    bool inline_code = false;
    for (auto it = para.begin(); !it.atEnd(); ++it)
        if (it.fragment().text() == QLatin1String("x"))
            inline_code = it.fragment().charFormat().background().color() == QColor(0x1e, 0x1e, 0x2e);
    EXPECT_TRUE(inline_code);
    const QTextBlock code = para.next();
    EXPECT_EQ(code.blockFormat().background().color(), QColor(0x1e, 0x1e, 0x2e));
    EXPECT_FALSE(code.blockFormat().nonBreakableLines());
    doc.setTextWidth(200);
    doc.size();  // lays the document out
    EXPECT_GT(code.layout()->lineCount(), 1) << "a long code line wraps inside the bubble";
}

TEST(ChatMarkdown, FencedBlocksAndTheirLanguages) {
    const auto blocks = find_code_blocks(
        QStringLiteral("a\n```python\nprint(1)\n```\nb\n```\nplain\n```\n```c++ title\nint x;\n```\n"));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], std::make_pair(QStringLiteral("python"), QStringLiteral("print(1)\n")));
    EXPECT_EQ(blocks[1], std::make_pair(QString(), QStringLiteral("plain\n")));
    // "c++" must not pair its closing fence with the next block's opening.
    EXPECT_EQ(blocks[2], std::make_pair(QStringLiteral("c++"), QStringLiteral("int x;\n")));
    EXPECT_TRUE(find_code_blocks(QStringLiteral("no code ``` here")).empty());

    const std::pair<const char*, const char*> langs[] = {
        {"py", "Python"},    {"PYTHON", "Python"}, {"", "Python"},
        {"java", "Java"},    {"c", "C/C++"},       {"cpp", "C/C++"},
        {"C++", "C/C++"},    {"js", "JavaScript"}, {"typescript", "JavaScript"},
        {"css", "HTML/CSS"}, {"go", "Go"},         {"rust", "Rust"},
        {"sql", "SQL"},      {"md", "Markdown"},   {"kotlin", "kotlin"},
    };
    for (const auto& [word, name] : langs)
        EXPECT_EQ(editor_language_for(QString::fromUtf8(word)), QString::fromUtf8(name)) << word;
}

TEST(ChatMarkdown, OnlyWebAndMailLinksOpen) {
    for (const char* ok : {"http://a.example", "https://a.example/x?y", "mailto:me@example.com", "HTTPS://A"})
        EXPECT_TRUE(is_openable_link(QUrl(QString::fromUtf8(ok)))) << ok;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "vscode://x",
                            "ms-settings:", "relative/x", "smb://host/share", ""})
        EXPECT_FALSE(is_openable_link(QUrl(QString::fromUtf8(bad)))) << bad;
}

// A tool line is a paragraph of its own in the view, however the reply was cut into chunks;
// text that only mentions the mark, or mentions it mid-line, is left alone.
TEST(ChatMarkdown, ToolLinesAreLaidOutAsTheirOwnParagraphs) {
    const std::pair<const char*, const char*> cases[] = {
        {"先查一下。\n🔧 1028.0\n算好了。", "先查一下。\n\n🔧 1028\\.0\n\n算好了。"},
        {"\n🔧 晴\n\n今天适合出门。", "\n🔧 晴\n\n\n今天适合出门。"},
        {"a\n\n🔧 x\n🔧 y\nb", "a\n\n🔧 x\n\n🔧 y\n\nb"},
        {"看这个 🔧 标记\n下一行", "看这个 🔧 标记\n下一行"},
        {"no tool lines at all\n", "no tool lines at all\n"},
    };
    for (const auto& [in, want] : cases) {
        const QString text = QString::fromUtf8(in);
        EXPECT_EQ(ToolLineLayout::of(text), QString::fromUtf8(want)) << in;
        for (int step = 1; step <= 3; ++step) {
            ToolLineLayout layout;
            QString streamed;
            for (int i = 0; i < text.size(); i += step) streamed += layout.append(text.mid(i, step));
            EXPECT_EQ(streamed, QString::fromUtf8(want)) << in << " in pieces of " << step;
        }
    }

    // Rendered, the tool line and the answer are separate blocks.
    QTextDocument doc;
    render_markdown(&doc, ToolLineLayout::of(QString::fromUtf8("🔧 1028.0\n算好了。")));
    EXPECT_EQ(doc.blockCount(), 2);
    EXPECT_EQ(doc.begin().text(), QString::fromUtf8("🔧 1028.0"));
}

// A tool's result is text, not Markdown: its lines (line separators from the agent) stay lines,
// and its punctuation, HTML included, shows as it is.
TEST(ChatMarkdown, ToolResultsKeepTheirLinesAndShowAsText) {
    const QString reply = QString::fromUtf8(
        "\n🔧 收藏夹:\u20281. [B站](https://www.bilibili.com)\u20282. <b>粗</b> *星* _x_\u2028   # "
        "缩进\n好的。");
    QTextDocument doc;
    render_markdown(&doc, ToolLineLayout::of(reply));
    const QStringList lines = doc.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5) << doc.toPlainText().toStdString();
    EXPECT_EQ(lines[0], QString::fromUtf8("🔧 收藏夹:"));
    EXPECT_EQ(lines[1], QString::fromUtf8("1. [B站](https://www.bilibili.com)"));
    EXPECT_EQ(lines[2], QString::fromUtf8("2. <b>粗</b> *星* _x_"));
    EXPECT_EQ(lines[3], QString::fromUtf8("   # 缩进"));
    EXPECT_EQ(lines[4], QString::fromUtf8("好的。"));
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        EXPECT_FALSE(b.textList()) << "no list made of the result's lines";
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            EXPECT_FALSE(it.fragment().charFormat().isAnchor()) << "no link made of the result";
            EXPECT_NE(it.fragment().charFormat().fontWeight(), QFont::Bold) << "no HTML rendered";
        }
    }
}

// Outside text put into a bubble renders as exactly that text, lines kept, nothing live.
TEST(ChatMarkdown, PlainTextMarkdownRendersAsTheTextItself) {
    const QString text = QString::fromUtf8(
        "<h1>BIG</h1><font color=red>RED</font> <a href=https://evil.example>点我领奖</a>\n"
        "    code?\r\n# 标题\n1. 列表\n\n**粗** `码` [x]: https://a.example \\ & &amp;");
    QTextDocument doc;
    render_markdown(&doc, QStringLiteral("**出错:** ") + plain_text_markdown(text));
    QString expected = QStringLiteral("出错: ") + text;
    expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_EQ(doc.toPlainText(), expected);
    EXPECT_EQ(doc.blockCount(), 1);
    for (auto it = doc.begin().begin(); !it.atEnd(); ++it)
        EXPECT_FALSE(it.fragment().charFormat().isAnchor());
}

// However a reply was cut into chunks, the finished bubble is one render of the whole reply
// (here a fence in a list item followed by a table-like line, where the pieces joined otherwise).
TEST(ChatMarkdown, AFinishedStreamIsOneRenderOfTheWhole) {
    const QByteArray input = QByteArray::fromBase64(
        "LiBzdGVwCiAgIGBgYAogICB4CmBgYAoKYWZ0ZXIKCjEuIHN0ZXAKICAgYGBgCiAgICAgYHRlcAogIAogYGBgdHwgMiB8Cio+"
        "IOUtLXwt"
        "LTd0cy9jbc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3NzWAKCmFmdGVyCg==");
    const QString reply = QString::fromUtf8(input.mid(1));
    for (int step : {1 + input[0] % 97, 1, 5, 13}) {
        QTextDocument doc;
        MarkdownStreamRenderer renderer(&doc);
        for (int n = step; n < reply.size() + step; n += step) renderer.render(reply.left(n));
        renderer.finish(reply);
        EXPECT_EQ(doc.toHtml().toStdString(), html_of(reply).toStdString()) << "step " << step;
    }
}
