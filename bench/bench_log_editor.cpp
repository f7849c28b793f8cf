// The record editor's find bar on large content: a 5,000-line source file with Chinese
// comments and a minified 300 KB single-line script, on the code tab (overlapping, case-
// sensitive) and the text tab (the document's own search with highlights).
#include <Qsci/qsciscintilla.h>
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <cstdlib>
#include <memory>
#include <vector>

#include "funcUI/logEditor.h"

using lumora::ui::LogEditWindow;

namespace {

QString source_file() {
    QString s;
    for (int i = 0; i < 5000; ++i)
        s +=
            QStringLiteral("    value_%1 = compute(value_%1, \"中文注释：计算结果\")  # 第%1行的值\n").arg(i);
    return s;
}

QString minified_line() {
    QString s;
    while (s.size() < 300000) s += QStringLiteral("var a=b(c,\"键\");if(a){d(a)}else{e()};");
    return s;
}

// Each Editor points the user-scope QSettings path at its own temporary directory before the
// window is built, so the window's settings land there. Because `settings` is declared first, it
// is destroyed after `window`, and the directory outlives the window's teardown.
struct Editor {
    QTemporaryDir settings;
    std::unique_ptr<LogEditWindow> window;
    Editor() {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        window = std::make_unique<LogEditWindow>(nullptr);
    }
};

// Index 1 selects the code tab before its editor gets the content. Each iteration reruns the full
// search. `matches` keeps only the last iteration's count, which is reported as a counter.
void BM_CodeSearch(benchmark::State& state, QString (*content)(), const char* keyword) {
    Editor e;
    e.window->tab_widget->setCurrentIndex(1);
    e.window->code_editor->setText(content());
    e.window->action_show_find_bar();
    int matches = 0;
    for (auto _ : state) {
        e.window->_search(QString::fromUtf8(keyword));
        matches = e.window->match_count();
    }
    state.counters["matches"] = matches;
}

// No tab is switched here, so the find bar works on whichever tab the window opens with, with the
// text edit holding the content.
void BM_TextSearch(benchmark::State& state, QString (*content)(), const char* keyword) {
    Editor e;
    e.window->text_edit->setPlainText(content());
    e.window->action_show_find_bar();
    int matches = 0;
    for (auto _ : state) {
        e.window->_search(QString::fromUtf8(keyword));
        matches = e.window->match_count();
    }
    state.counters["matches"] = matches;
}

// The text tab's former search, side by side: the document's own find for every match, each
// match kept as a cursor and highlighted.
void BM_TextSearchDocumentFind(benchmark::State& state, QString (*content)(), const char* keyword) {
    Editor e;
    e.window->text_edit->setPlainText(content());
    QTextDocument* doc = e.window->text_edit->document();
    const QString key = QString::fromUtf8(keyword);
    int matches = 0;
    for (auto _ : state) {
        std::vector<QTextCursor> found;
        QList<QTextEdit::ExtraSelection> highlights;
        // Each find resumes from the previous match's cursor, and a null cursor ends the scan.
        // Collecting cursors and building highlights are both inside the timed loop.
        for (QTextCursor c = doc->find(key, QTextCursor(doc)); !c.isNull(); c = doc->find(key, c)) {
            found.push_back(c);
            QTextEdit::ExtraSelection sel;
            sel.cursor = c;
            sel.format.setBackground(QColor(0xf9, 0xe2, 0xaf));
            highlights << sel;
        }
        // The highlights are applied inside the timed loop, so their cost counts the same way as
        // the window's own search.
        e.window->text_edit->setExtraSelections(highlights);
        matches = static_cast<int>(found.size());
    }
    state.counters["matches"] = matches;
}

// The search for "键" runs once before timing, so each iteration measures only a step to the next
// match inside the one 300,000-character line.
void BM_NextMatchInLongLine(benchmark::State& state) {
    Editor e;
    e.window->tab_widget->setCurrentIndex(1);
    e.window->code_editor->setText(minified_line());
    e.window->action_show_find_bar();
    e.window->_search(QStringLiteral("键"));
    for (auto _ : state) e.window->_find_next();
}

}  // namespace

// Every capture passes a content builder and a keyword. The content is generated once per
// benchmark run, outside the timed loop.
BENCHMARK_CAPTURE(BM_CodeSearch, source_5000_lines, source_file, "value")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodeSearch, source_chinese, source_file, "计算")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodeSearch, minified_300k, minified_line, "a")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextSearch, source_chinese, source_file, "计算")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextSearch, minified_300k, minified_line, "a")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextSearchDocumentFind, source_chinese, source_file, "计算")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextSearchDocumentFind, minified_300k, minified_line, "a")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextMatchInLongLine)->Unit(benchmark::kMicrosecond);

// The offscreen platform is only a default. A QT_QPA_PLATFORM already in the environment is kept,
// so the editor can be shown on a real display.
int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
