// FSRS next-state throughput over the reference histories (tests/fixtures/fsrs_vectors.json).
// bench/fsrs_compare.sh runs this and the same replay under ts-fsrs, and prints the ratio.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <vector>

#include "platform/fsrs/fsrs.h"

using namespace lumora;

namespace {

struct Step {
    fsrs::TimeMs at;
    fsrs::Rating rating;
};
struct History {
    fsrs::Card initial;
    std::vector<Step> steps;
};

const std::vector<History>& histories() {
    static const std::vector<History> all = [] {
        std::vector<History> out;
        const QString path = QStringLiteral(LUMORA_SOURCE_DIR "/tests/fixtures/fsrs_vectors.json");
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
            std::exit(1);
        }
        const json doc = json::parse(f.readAll().toStdString());
        for (const json& h : doc["histories"]) {
            History hist;
            hist.initial = fsrs::Scheduler::initial(*fsrs::parse_iso(h["created"].get<std::string>()));
            for (const json& s : h["steps"])
                hist.steps.push_back({*fsrs::parse_iso(s["at"].get<std::string>()),
                                      static_cast<fsrs::Rating>(s["rating"].get<int>())});
            out.push_back(std::move(hist));
        }
        return out;
    }();
    return all;
}

// One iteration replays every history from its new card: one next-state call per review.
void BM_FsrsReplayHistories(benchmark::State& state) {
    const fsrs::Scheduler scheduler;
    const auto& hs = histories();
    size_t reviews = 0;
    for (const History& h : hs) reviews += h.steps.size();
    for (auto _ : state) {
        for (const History& h : hs) {
            fsrs::Card card = h.initial;
            for (const Step& s : h.steps) card = *scheduler.next(card, s.at, s.rating);
            benchmark::DoNotOptimize(card);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * reviews));
}
// Wall-clock time, like the reference's timing, so the two rates compare.
BENCHMARK(BM_FsrsReplayHistories)->UseRealTime();

// The stored round trip a review pays in the store: read fsrs_data, schedule, write it back.
void BM_FsrsStoredReview(benchmark::State& state) {
    const fsrs::Scheduler scheduler;
    const fsrs::TimeMs now = *fsrs::parse_iso("2024-06-01T12:00:00Z");
    json data = fsrs::to_json(*scheduler.next(fsrs::Scheduler::initial(now), now, fsrs::Rating::Good));
    fsrs::TimeMs t = now;
    for (auto _ : state) {
        t += 3 * 86400000LL;
        data = fsrs::to_json(*scheduler.next(fsrs::from_json(data, t), t, fsrs::Rating::Good));
        benchmark::DoNotOptimize(data);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FsrsStoredReview);

}  // namespace

BENCHMARK_MAIN();
