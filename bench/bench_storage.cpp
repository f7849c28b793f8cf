// The knowledge store with 10,000 cards: the due query, adding a card (content file plus a
// rewrite of the whole card list) and recording a review.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "platform/atomic_file.h"
#include "platform/env_table.h"
#include "platform/fsrs/fsrs.h"
#include "platform/json_file.h"
#include "storage/storage.h"

using namespace lumora;

namespace {

constexpr int kCards = 10000;

// A fresh application directory whose card list holds kCards cards, `due_percent` of them
// due now; the rest are due within the next year. Cards look like real ones: reviewed a
// few times, a third of them code.
std::unique_ptr<QTemporaryDir> make_home(int due_percent) {
    auto dir = std::make_unique<QTemporaryDir>();
    // The returned pointer owns the folder, and LUMORA_HOME now points at it, so a Storage made
    // afterwards reads this card list; the caller must keep the pointer alive while that Storage
    // is in use, because QTemporaryDir removes the folder when it is destroyed.
    env::set("LUMORA_HOME", dir->path().toStdString());
    const fsrs::Scheduler scheduler;
    const fsrs::TimeMs now = QDateTime::currentMSecsSinceEpoch();
    json list = json::array();
    for (int i = 0; i < kCards; ++i) {
        storage::KnowledgeCard c;
        c.id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
        c.content_type = i % 3 == 0 ? "code" : "text";
        c.tag = "标签" + std::to_string(i % 40);
        // One card in three (i = 0, 3, 6, …) is code with a .py file; the rest are .txt files.
        c.file_name = c.tag + "_" + c.id + (i % 3 == 0 ? ".py" : ".txt");
        c.title = "第 " + std::to_string(i) + " 张卡片的问题：什么是间隔重复？";
        c.create_time = "2024-05-01 09:00:00";
        c.update_time = "2024-05-20 10:30:00";
        if (i % 3 == 0) c.code_meta = json{{"language", "Python"}, {"extension", "py"}};
        // Each card starts 400 days ago and is reviewed Good, Good, then Hard, each review at its
        // previous due time, so it carries a real review history.
        const fsrs::TimeMs start = now - 400LL * 86400000;
        fsrs::Card card = *scheduler.next(fsrs::Scheduler::initial(start), start, fsrs::Rating::Good);
        card = *scheduler.next(card, card.due, fsrs::Rating::Good);
        card = *scheduler.next(card, card.due, fsrs::Rating::Hard);
        // The card is due when i % 100 < due_percent. With 10, i % 100 in 0..9 gives 1,000 due
        // cards, 1 to 97 hours overdue, and the rest fall due 1 to 365 days ahead. With 0 none are
        // due, and with 100 all are.
        card.due =
            (i % 100) < due_percent ? now - (i % 97 + 1) * 3600000LL : now + (i % 365 + 1) * 86400000LL;
        c.fsrs_data = fsrs::to_json(card);
        list.push_back(c.to_json());
    }
    // The knowledge_files folder must exist before the card list is written into it.
    QDir().mkpath(dir->path() + "/knowledge_files");
    files::write_atomic(dir->path() + QStringLiteral("/knowledge_files/知识库元信息.json"),
                        QByteArray::fromStdString(jsonfile::dump(list)));
    return dir;
}

void BM_LoadStore(benchmark::State& state) {
    const auto home = make_home(10);
    // Each iteration builds a new Storage over the same 10,000-card folder, so the whole load is
    // measured every time.
    for (auto _ : state) {
        storage::Storage s;
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_LoadStore)->Unit(benchmark::kMillisecond);

void BM_GetDueKnowledgeCards(benchmark::State& state) {
    // The argument is the percentage of due cards. The "due" counter records how many cards the
    // last query returned.
    const auto home = make_home(static_cast<int>(state.range(0)));
    storage::Storage s;
    size_t due = 0;
    for (auto _ : state) {
        const auto cards = s.get_due_knowledge_cards();
        due = cards.size();
        benchmark::DoNotOptimize(cards.data());
    }
    state.counters["due"] = static_cast<double>(due);
}
BENCHMARK(BM_GetDueKnowledgeCards)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_AddKnowledgeCard(benchmark::State& state) {
    const auto home = make_home(10);
    storage::Storage s;
    int i = 0;
    for (auto _ : state) {
        const auto id =
            s.add_knowledge_card("def f(x):\n    return x * 2\n" + std::to_string(i++), "code", "新的问题",
                                 "算法", json{{"language", "Python"}, {"extension", "py"}});
        if (!id) state.SkipWithError("add_knowledge_card failed");
    }
}
BENCHMARK(BM_AddKnowledgeCard)->Unit(benchmark::kMillisecond);

void BM_UpdateKnowledgeCardReview(benchmark::State& state) {
    const auto home = make_home(10);
    storage::Storage s;
    // The card list is read once, before timing starts.
    const auto cards = s.list_all_knowledge_cards();
    size_t i = 0;
    for (auto _ : state) {
        // A stride of 7919 spreads the updates over the list. With 10,000 cards, i = 0, 1, 2 picks
        // cards 0, 7919 and 5838.
        if (!s.update_knowledge_card_review(cards[(i++ * 7919) % cards.size()].id, 3))
            state.SkipWithError("update_knowledge_card_review failed");
    }
}
BENCHMARK(BM_UpdateKnowledgeCardReview)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
