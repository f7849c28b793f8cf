// The Eudic vocabulary book with a large collection (3 books of 2000 words, 500 cached
// details) against the loopback fake of the open API:
// - a word look-up that misses the cache: one request plus the rewrite of all four cache
//   files (goal: under 100 ms, so a look-up feels immediate);
// - a full sync (books, every page of words, notes);
// - the panel's search over the cached words, which runs on the UI thread (goal: under 16 ms,
//   one frame).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "fakes/fake_eudic.h"
#include "funcUI/eudic_panel.h"
#include "platform/env_table.h"
#include "utilities/eudic_util.h"

namespace {

using Word = lumora::fakes::FakeEudic::Word;

struct Service {
    lumora::fakes::FakeEudic fake;
    Service() {
        for (int b = 0; b < 3; ++b) {
            const std::string id = std::to_string(10 + b);
            fake.add_book(id, "词书" + std::to_string(b));
            std::vector<Word> words;
            for (int i = 0; i < 2000; ++i)
                words.emplace_back("w" + std::to_string(b) + "_" + std::to_string(i), i % 3,
                                   "context of word " + std::to_string(i));
            fake.add_words(id, words);
        }
        for (int i = 0; i < 200; ++i) fake.set_note("w0_" + std::to_string(i), "笔记 " + std::to_string(i));
        lumora::env::set("EUDIC_API_BASE", fake.base_url());
        lumora::env::set("EUDIC_AUTHORIZATION", "NIS bench");
    }
};

Service& service() {
    static Service s;
    return s;
}

std::shared_ptr<lumora::eudic::EudicAccount> synced_account() {
    service();
    auto a = std::make_shared<lumora::eudic::EudicAccount>();
    a->init_from_saved();
    a->fetch_all_words();
    a->fetch_all_notes();
    for (int i = 0; i < 500; ++i) a->fetch_word_detail("w1_" + std::to_string(i));
    return a;
}

void BM_LookUpMissingTheCache(benchmark::State& state) {
    auto a = synced_account();
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(a->fetch_word_detail("w2_" + std::to_string(n++ % 2000), "en", false));
}
BENCHMARK(BM_LookUpMissingTheCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullSync(benchmark::State& state) {
    auto a = synced_account();
    for (auto _ : state) {
        a->fetch_categories();
        benchmark::DoNotOptimize(a->fetch_all_words());
        benchmark::DoNotOptimize(a->fetch_all_notes());
    }
}
BENCHMARK(BM_FullSync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PanelSearch(benchmark::State& state) {
    auto a = synced_account();
    QWidget ball;
    lumora::ui::EudicPanel panel(nullptr, &ball, {}, nullptr, [a] { return a; });
    panel.setAttribute(Qt::WA_DeleteOnClose, false);
    // "w1_1" matches 111 of the 6000 words; every result becomes a line of the list.
    panel.search_input()->blockSignals(true);
    panel.search_input()->setText(QStringLiteral("w1_1"));
    for (auto _ : state) panel._do_search();
}
BENCHMARK(BM_PanelSearch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("LUMORA_HOME", home.path().toUtf8());
    lumora::env::reseed_from_process();
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("eudic_util.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
