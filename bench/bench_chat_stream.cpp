// A long reply streamed into one chat bubble: a 100 KB Markdown text (prose, lists, tables,
// code blocks, CJK and emoji) arriving as 20,000 chunks.
//
//   BM_OneRender            one render of the final text (the yardstick)
//   BM_Stream/<k>/<paced>   the bubble as the window drives it: k chunks arrive every frame
//                           (FRAME_MS apart) and the frame timer runs. paced=1: the bubble's
//                           own pacing decides when to render (a render of t ms waits for
//                           RENDER_COST_FACTOR * t); paced=0: every frame with new text
//                           renders, as the bubble did before it paced by cost. The stream is
//                           replayed on a clock of its own, on which time passes by a frame
//                           between arrivals and by the UI thread's work, so a reply that
//                           streams for minutes replays in seconds. Reports the total UI time,
//                           that total over one render of the whole text (x_one_render), the
//                           renders and the longest frame; the stream ends with a flush, and
//                           the bubble must then show the whole reply.
//   BM_StreamEventLoop      a worker thread floods the chunks through queued signals while
//                           the event loop runs; the longest gap between loop turns (wall
//                           clock, so it includes waiting for a core on a busy machine)
// Times are the UI thread's CPU time.
//   BM_NaivePerChunk        the whole source rendered again for every chunk (the old way);
//                           measured on every 100th chunk and summed ×100 (a full run
//                           takes many minutes)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "funcUI/agent_chat.h"
#include "funcUI/chat_markdown.h"

using lumora::ui::BubbleRole;
using lumora::ui::MarkdownBrowser;

namespace {

constexpr int kChunks = 20000;

// The UI thread's own CPU time: the machine may be shared, and waiting for a core is not
// work the window does.
qint64 thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

QString reply_text() {
    QString s;
    for (int i = 0; s.toUtf8().size() < 100000; ++i) {
        s += QStringLiteral("## 第 %1 节：流式渲染 Section %1\n\n").arg(i);
        s += QStringLiteral(
                 "这是一段中文说明，混合 English words、`inline_code(%1)` 和 **粗体**、*斜体* "
                 "🙂🚀。"
                 "模型的回答往往很长，窗口必须在逐字输出时保持流畅。\n\n")
                 .arg(i);
        s += QStringLiteral("- 第一项 item one\n- 第二项 with `code`\n  - 嵌套 nested ✅\n- 第三项\n\n");
        s += QStringLiteral(
                 "| 名称 | 数值 | 说明 |\n|---|---:|---|\n| alpha | %1 | 第一行 |\n| beta | %2 | 第二行 🎉 "
                 "|\n\n")
                 .arg(i)
                 .arg(i * 2);
        s += QStringLiteral(
                 "```python\ndef f_%1(x):\n    # 计算平方\n    return x * x + %1\n\nprint(f_%1(3))\n```\n\n")
                 .arg(i);
        s += QStringLiteral("> 引用：保持界面流畅。\n\n");
    }
    return s;
}

// The reply cut into kChunks pieces, never inside a surrogate pair.
QStringList chunks_of(const QString& text) {
    QStringList out;
    int pos = 0;
    for (int n = 0; pos < text.size(); ++n) {
        int end = n + 1 == kChunks ? text.size() : int(qint64(text.size()) * (n + 1) / kChunks);
        end = std::max(end, pos + 1);
        if (end < text.size() && text[end].isLowSurrogate()) ++end;
        out << text.mid(pos, end - pos);
        pos = end;
    }
    return out;
}

struct Fixture {
    QString text = reply_text();
    QStringList chunks = chunks_of(text);
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::unique_ptr<MarkdownBrowser> new_bubble() {
    auto b = std::make_unique<MarkdownBrowser>(BubbleRole::Assistant);
    b->setMaximumWidth(480);
    b->resize(440, 100);
    return b;
}

void BM_OneRender(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto bubble = new_bubble();
        const qint64 start = thread_cpu_ns();
        bubble->set_markdown_source(f.text);
        state.SetIterationTime((thread_cpu_ns() - start) / 1e9);
    }
    state.counters["utf8_bytes"] = f.text.toUtf8().size();
    state.counters["chunks"] = f.chunks.size();
}

// One render of the whole text, the figure stream costs are compared with (the fastest of three).
double one_render_ns() {
    static const double ns = [] {
        qint64 best = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 3; ++i) {
            auto bubble = new_bubble();
            const qint64 start = thread_cpu_ns();
            bubble->set_markdown_source(fixture().text);
            best = std::min(best, thread_cpu_ns() - start);
        }
        return double(best);
    }();
    return ns;
}

void BM_Stream(benchmark::State& state) {
    const Fixture& f = fixture();
    const int per_frame = int(state.range(0));
    const bool paced = state.range(1) != 0;
    constexpr qint64 kFrameNs = qint64(MarkdownBrowser::FRAME_MS) * 1000000;
    double worst_ms = 0;
    int renders = 0;
    qint64 total = 0;
    for (auto _ : state) {
        auto bubble = new_bubble();
        bubble->set_markdown_source(QString());
        // The replay clock: where the UI thread is in the stream's time.
        qint64 clock_ns = 0;
        qint64 cpu_mark = thread_cpu_ns();
        const auto now_ns = [&] { return clock_ns + (thread_cpu_ns() - cpu_mark); };
        bubble->set_pacing_clock([&] { return now_ns() / 1000000; });
        QObject::connect(bubble.get(), &MarkdownBrowser::content_rendered, [&] { ++renders; });
        const qint64 start_total = thread_cpu_ns();
        for (int i = 0, frame = 1; i < f.chunks.size(); i += per_frame, ++frame) {
            // The UI thread waits for the frame's chunks unless it is still busy.
            clock_ns = std::max(now_ns(), frame * kFrameNs);
            cpu_mark = thread_cpu_ns();
            const qint64 start = cpu_mark;
            for (int j = i; j < std::min<int>(i + per_frame, f.chunks.size()); ++j)
                bubble->append_markdown(f.chunks[j]);
            if (paced)
                bubble->render_if_due();
            else
                bubble->flush();
            worst_ms = std::max(worst_ms, (thread_cpu_ns() - start) / 1e6);
        }
        const qint64 start = thread_cpu_ns();
        bubble->flush();  // the end of the stream
        worst_ms = std::max(worst_ms, (thread_cpu_ns() - start) / 1e6);
        total += thread_cpu_ns() - start_total;
        state.SetIterationTime((thread_cpu_ns() - start_total) / 1e9);

        state.PauseTiming();
        QTextDocument whole;
        whole.setDefaultFont(bubble->document()->defaultFont());
        lumora::ui::render_markdown(&whole, f.text);
        if (bubble->document()->toHtml() != whole.toHtml())
            state.SkipWithError("the bubble does not show the reply");
        state.ResumeTiming();
    }
    state.counters["x_one_render"] = total / double(state.iterations()) / one_render_ns();
    state.counters["renders"] = renders / double(state.iterations());
    state.counters["worst_frame_ms"] = worst_ms;
}

void BM_StreamEventLoop(benchmark::State& state) {
    const Fixture& f = fixture();
    double worst_gap_ms = 0;
    for (auto _ : state) {
        auto bubble = new_bubble();
        bubble->set_markdown_source(QString());
        QThread producer;
        QObject sender;
        sender.moveToThread(&producer);
        QObject::connect(&producer, &QThread::started, &sender, [&] {
            for (const QString& c : f.chunks)
                QMetaObject::invokeMethod(
                    bubble.get(), [b = bubble.get(), c] { b->append_markdown(c); }, Qt::QueuedConnection);
        });
        QElapsedTimer gap;
        QTimer heartbeat;
        heartbeat.setInterval(1);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            worst_gap_ms = std::max(worst_gap_ms, gap.nsecsElapsed() / 1e6);
            gap.restart();
        });
        const qint64 cpu_start = thread_cpu_ns();
        gap.start();
        heartbeat.start();
        producer.start();
        QEventLoop loop;
        QTimer done;
        QObject::connect(&done, &QTimer::timeout, [&] {
            if (bubble->markdown_source().size() == f.text.size() && !bubble->render_pending()) loop.quit();
        });
        done.start(5);
        loop.exec();
        state.SetIterationTime((thread_cpu_ns() - cpu_start) / 1e9);
        producer.quit();
        producer.wait();
    }
    state.counters["worst_loop_gap_ms"] = worst_gap_ms;
}

void BM_NaivePerChunk(benchmark::State& state) {
    const Fixture& f = fixture();
    constexpr int kSample = 100;
    double worst_ms = 0;
    for (auto _ : state) {
        auto bubble = new_bubble();
        QString source;
        qint64 sampled = 0;
        for (int i = 0; i < f.chunks.size(); ++i) {
            source += f.chunks[i];
            if (i % kSample != kSample - 1) continue;
            const qint64 start = thread_cpu_ns();
            lumora::ui::render_markdown(bubble->document(), source);
            bubble->fit_height();
            const qint64 ns = thread_cpu_ns() - start;
            sampled += ns;
            worst_ms = std::max(worst_ms, ns / 1e6);
        }
        state.SetIterationTime(sampled * double(kSample) / 1e9);
    }
    state.counters["worst_chunk_ms"] = worst_ms;
}

}  // namespace

BENCHMARK(BM_OneRender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Stream)
    ->ArgsProduct({{1, 4, 20}, {0, 1}})
    ->ArgNames({"chunks_per_frame", "paced"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_StreamEventLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NaivePerChunk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen",
           1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
