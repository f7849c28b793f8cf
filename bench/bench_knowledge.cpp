// Knowledge domains against the loopback provider: indexing a folder of 1,000 Markdown files
// for the first time, indexing it again unchanged (the files are read and compared, nothing is
// embedded), and one search over the index.
//   build/bench/bench_knowledge
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "layer4ai/knowledge_domain.h"
#include "platform/env_table.h"

using namespace lumora;

namespace {

constexpr int kFiles = 1000;

fakes::FakeProvider& fake() {
    static fakes::FakeProvider f;
    return f;
}

// A fresh application directory with the built-in domain filled with kFiles notes.
std::unique_ptr<QTemporaryDir> make_home() {
    auto dir = std::make_unique<QTemporaryDir>();
    env::set("LUMORA_HOME", dir->path().toStdString());
    env::set("LLM_PROVIDER", "dashscope");
    env::set("LLM_API_KEY", "bench-key");
    env::set("LLM_BASE_URL", fake().base_url());
    fake().set_embeddings_by_words(true);
    const QString folder = config::data_dir("knowledge_files") + "/command-shell";
    QDir().mkpath(folder);
    for (int i = 0; i < kFiles; ++i) {
        QFile f(folder + QString("/note%1.md").arg(i, 4, 10, QChar('0')));
        f.open(QIODevice::WriteOnly);
        f.write(QString("# 命令 %1\n\n`tool%1 --flag` 用来处理第 %1 类任务，参数说明见下。\n\n%2")
                    .arg(i)
                    .arg(QString(40, QChar(u'文')))
                    .toUtf8());
    }
    return dir;
}

void BM_FirstBuild(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto home = make_home();
        ai::KnowledgeDomainManager manager;
        state.ResumeTiming();
        benchmark::DoNotOptimize(manager.build_index());
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FirstBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnchangedRebuild(benchmark::State& state) {
    auto home = make_home();
    ai::KnowledgeDomainManager first;
    first.build_index();
    for (auto _ : state) {
        ai::KnowledgeDomainManager again;  // a new run of the program
        benchmark::DoNotOptimize(again.build_index());
        if (again.embedded_last_build() != 0) state.SkipWithError("an unchanged folder was embedded again");
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_UnchangedRebuild)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
    auto home = make_home();
    ai::KnowledgeDomainManager manager;
    manager.build_index();
    for (auto _ : state) benchmark::DoNotOptimize(manager.search("tool512 处理任务", 3));
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
