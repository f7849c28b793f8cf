// A model's reply as the chat bubble shows it while it streams in: whatever the text and however
// it is cut into chunks, the tool lines are laid out as for the whole reply, the streamed
// document shows nothing twice and nothing a single render of the whole laid-out reply does not
// show (its characters, white space aside, are a subsequence of that render's), the finished
// document is exactly that single render, and reading the code blocks back out never fails.
//
// The first byte picks the chunk size; the rest is the reply (UTF-8, cut to 4 KB so that each
// input renders in milliseconds).
#include <QGuiApplication>
#include <QTextDocument>
#include <QUrl>

#include "funcUI/chat_markdown.h"
#include "fuzz_support.h"

using namespace lumora;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    fuzzing::silence_logging();
    static QGuiApplication* app = new QGuiApplication(*argc, *argv);
    (void)app;
    return 0;
}

namespace {

// The characters a document shows, without white space: where the pieces of a streamed reply
// join, Qt's import may break lines or add empty blocks differently from one whole render.
QString text_of(const QTextDocument& doc) {
    QString out;
    for (const QChar c : doc.toPlainText())
        if (!c.isSpace()) out += c;
    return out;
}

bool is_subsequence(const QString& part, const QString& whole) {
    int at = 0;
    for (const QChar c : part) {
        at = whole.indexOf(c, at);
        if (at < 0) return false;
        ++at;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4097) return 0;
    const int step = 1 + data[0] % 97;
    const QString reply = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, int(size) - 1);

    QTextDocument doc;
    ui::MarkdownStreamRenderer renderer(&doc);
    ui::ToolLineLayout layout;
    QString laid;
    for (int n = 0; n < reply.size(); n += step) {
        laid += layout.append(reply.mid(n, step));
        renderer.render(laid);
        FUZZ_CHECK(renderer.stable_source_length() <= int(laid.size()));
    }
    const QString laid_whole = ui::ToolLineLayout::of(reply);
    FUZZ_CHECK(laid == laid_whole,
               "\nlaid out in pieces: " + laid.toStdString() + "\nwhole: " + laid_whole.toStdString());
    const QString streamed = text_of(doc);
    QTextDocument one;
    ui::render_markdown(&one, laid_whole);
    const QString whole = text_of(one);
    FUZZ_CHECK(is_subsequence(streamed, whole),
               "\nstreamed: " + streamed.toStdString() + "\nwhole:    " + whole.toStdString());
    renderer.finish(laid_whole);
    FUZZ_CHECK(doc.toHtml() == one.toHtml(),
               "\nfinished: " + doc.toHtml().toStdString() + "\nwhole:    " + one.toHtml().toStdString());

    for (const auto& [language, code] : ui::find_code_blocks(reply)) {
        FUZZ_CHECK(!language.contains(QLatin1Char(' ')) && !language.contains(QLatin1Char('`')));
        (void)ui::editor_language_for(language);
        (void)code;
    }
    (void)ui::is_openable_link(QUrl(reply));
    return 0;
}
