// Vector search side by side: our store (SQLite + filtered HNSW + exact re-ranking) against
// plain hnswlib and an exact scan, top-5 over random clustered 1024-d points with a user
// filter that matches half of them. Also insert throughput (both with the same two threads),
// open time with the saved graph against a rebuild from the database, resident memory after
// open against the size of hnswlib's own index of the same points, and a whole
// search_memory against the loopback provider. BM_Ratios closes the run with the ratios.
// BM_Open_SideBySide opens the saved store next to hnswlib's loadIndex of the same points;
// BM_FirstSearch_AfterOpen sets the first filtered search after an open against later ones.
//
// LUMORA_BENCH_POINTS (default 100000) and LUMORA_BENCH_MEMORIES (default 10000) scale it.
// Each search benchmark reports p50_ms and recall@5 (share of the exact top-5 found).
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_provider.h"
#include "layer4memo/memory_manager.h"
#include "platform/env_table.h"
#include "platform/memengine/memory_engine.h"
#include "platform/vectorstore/vector_store.h"

using namespace lumora;
namespace vs = lumora::vectorstore;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDim = 1024;
constexpr std::size_t kK = 5;
constexpr std::size_t kQueries = 200;

std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

double rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void normalise(float* v) {
    double n = 0;
    for (std::size_t i = 0; i < kDim; ++i) n += double(v[i]) * v[i];
    n = std::sqrt(n);
    for (std::size_t i = 0; i < kDim; ++i) v[i] = float(v[i] / n);
}

// Points scattered around 1,000 random centres, like embeddings of related texts.
struct Data {
    std::size_t n;
    std::vector<float> points;                    // n x kDim, unit length
    std::vector<float> queries;                   // kQueries x kDim, unit length
    std::vector<std::vector<std::size_t>> truth;  // exact filtered top-5 per query

    explicit Data(std::size_t count) : n(count), points(count * kDim), queries(kQueries * kDim) {
        std::mt19937 rng(42);
        std::normal_distribution<float> g(0, 1);
        std::vector<float> centres(1000 * kDim);
        for (auto& x : centres) x = g(rng);
        auto draw = [&](float* out) {
            const float* c = &centres[(rng() % 1000) * kDim];
            for (std::size_t d = 0; d < kDim; ++d) out[d] = c[d] + 0.8f * g(rng);
            normalise(out);
        };
        for (std::size_t i = 0; i < n; ++i) draw(&points[i * kDim]);
        for (std::size_t q = 0; q < kQueries; ++q) draw(&queries[q * kDim]);
        for (std::size_t q = 0; q < kQueries; ++q) truth.push_back(exact(&queries[q * kDim]));
    }

    static bool matches(std::size_t i) { return i % 2 == 0; }  // user "a"

    std::vector<std::size_t> exact(const float* q) const {
        std::vector<std::pair<float, std::size_t>> best;
        for (std::size_t i = 0; i < n; i += 2) {
            const float* p = &points[i * kDim];
            float s = 0;
            for (std::size_t d = 0; d < kDim; ++d) s += q[d] * p[d];
            if (best.size() < kK) {
                best.emplace_back(s, i);
                std::sort(best.begin(), best.end(), std::greater<>());
            } else if (s > best.back().first) {
                best.back() = {s, i};
                std::sort(best.begin(), best.end(), std::greater<>());
            }
        }
        std::vector<std::size_t> out;
        for (auto& b : best) out.push_back(b.second);
        return out;
    }

    double recall(std::size_t q, const std::vector<std::size_t>& got) const {
        std::size_t hit = 0;
        for (auto i : got) hit += std::count(truth[q].begin(), truth[q].end(), i);
        return double(hit) / kK;
    }
};

Data& data() {
    static Data d(env_size("LUMORA_BENCH_POINTS", 100000));
    return d;
}

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

std::string store_dir() {
    return (folder().path() + "/vectors").toStdString();
}

std::unique_ptr<vs::VectorStore>& ours() {
    static std::unique_ptr<vs::VectorStore> store;
    return store;
}

std::unique_ptr<hnswlib::InnerProductSpace> g_space;
std::unique_ptr<hnswlib::HierarchicalNSW<float>> g_raw;

// Figures the closing ratios are made of.
struct Figures {
    double insert_ours = 0, insert_raw = 0;             // points per second
    double search_ours = 0, search_raw_unfiltered = 0;  // p50 ms
    double open_saved = 0, open_rebuilt = 0;            // ms
    double rss_after_open = 0, raw_index = 0;           // MB
} g_fig;

double p50(std::vector<double> lat) {
    std::sort(lat.begin(), lat.end());
    return lat.empty() ? 0 : lat[lat.size() / 2];
}

// What hnswlib itself holds for the index: the element block and the upper-level lists.
double raw_index_mb(const hnswlib::HierarchicalNSW<float>& h) {
    double bytes = double(h.cur_element_count) * h.size_data_per_element_;
    for (std::size_t i = 0; i < h.cur_element_count; ++i)
        bytes += double(h.element_levels_[i]) * h.size_links_per_element_;
    return bytes / (1024.0 * 1024.0);
}

void report(benchmark::State& state, std::vector<double>& lat, double recall_sum, std::size_t n) {
    std::sort(lat.begin(), lat.end());
    state.counters["p50_ms"] = lat.empty() ? 0 : lat[lat.size() / 2];
    state.counters["p99_ms"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
    state.counters["recall@5"] = n ? recall_sum / n : 0;
}

// Both inserts side by side, slice by slice (1,000 points: one upsert of ours, then the same
// points into plain hnswlib with the same two threads), so a change in the machine's load
// falls on both alike.
void BM_Insert_SideBySide(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        ours() = std::make_unique<vs::VectorStore>(store_dir());
        ours()->create_collection("bench", kDim);
        g_space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
        g_raw = std::make_unique<hnswlib::HierarchicalNSW<float>>(g_space.get(), d.n, 16, 128, 100);
        double ours_ms = 0, raw_ms = 0;
        const std::size_t batch = 1000;
        for (std::size_t s = 0; s < d.n; s += batch) {
            const std::size_t end = std::min(d.n, s + batch);
            std::vector<vs::Point> pts;
            for (std::size_t i = s; i < end; ++i)
                pts.push_back({std::to_string(i),
                               std::vector<float>(&d.points[i * kDim], &d.points[(i + 1) * kDim]),
                               {{"user_id", Data::matches(i) ? "a" : "b"}}});
            auto t = Clock::now();
            ours()->upsert("bench", pts);
            ours_ms += ms_since(t);
            t = Clock::now();
            std::vector<std::thread> pool;
            for (unsigned w = 0; w < 2; ++w)
                pool.emplace_back([&, w] {
                    for (std::size_t i = s + w; i < end; i += 2) g_raw->addPoint(&d.points[i * kDim], i);
                });
            for (auto& th : pool) th.join();
            raw_ms += ms_since(t);
        }
        state.counters["ours_points_per_s"] = g_fig.insert_ours = d.n / (ours_ms / 1000.0);
        state.counters["hnswlib_points_per_s"] = g_fig.insert_raw = d.n / (raw_ms / 1000.0);
        state.counters["raw_index_mb"] = g_fig.raw_index = raw_index_mb(*g_raw);
    }
}

void BM_Search_Ours(benchmark::State& state) {
    Data& d = data();
    std::vector<double> lat;
    double recall = 0;
    std::size_t q = 0;
    const auto filter = vs::Filter::equals("user_id", "a");
    for (auto _ : state) {
        const float* v = &d.queries[(q % kQueries) * kDim];
        const auto t = Clock::now();
        const auto hits = ours()->search("bench", std::vector<float>(v, v + kDim), kK, filter);
        lat.push_back(ms_since(t));
        std::vector<std::size_t> got;
        for (const auto& h : hits) got.push_back(std::stoul(h.id));
        recall += d.recall(q % kQueries, got);
        ++q;
    }
    g_fig.search_ours = p50(lat);
    report(state, lat, recall, q);
}

// The yardstick for the filtered search: hnswlib's own top-5 with no filter at all, at the
// same ef. Its recall is against the unfiltered exact top-5, so it is left out.
void BM_Search_Hnswlib_Unfiltered(benchmark::State& state) {
    Data& d = data();
    g_raw->setEf(96);
    std::vector<double> lat;
    std::size_t q = 0;
    for (auto _ : state) {
        const float* v = &d.queries[(q % kQueries) * kDim];
        const auto t = Clock::now();
        auto res = g_raw->searchKnn(v, kK);
        benchmark::DoNotOptimize(res);
        lat.push_back(ms_since(t));
        ++q;
    }
    g_fig.search_raw_unfiltered = p50(lat);
    report(state, lat, 0, 0);
    state.counters.erase("recall@5");
}

// hnswlib 0.6 has no filtered search: ask for more and keep the matching ones.
void BM_Search_Hnswlib_PostFilter(benchmark::State& state) {
    Data& d = data();
    g_raw->setEf(96);
    std::vector<double> lat;
    double recall = 0;
    std::size_t q = 0;
    for (auto _ : state) {
        const float* v = &d.queries[(q % kQueries) * kDim];
        const auto t = Clock::now();
        auto res = g_raw->searchKnn(v, 4 * kK);
        std::vector<std::pair<float, std::size_t>> keep;
        while (!res.empty()) {
            if (Data::matches(res.top().second)) keep.emplace_back(res.top().first, res.top().second);
            res.pop();
        }
        std::sort(keep.begin(), keep.end());
        std::vector<std::size_t> got;
        for (std::size_t i = 0; i < std::min(kK, keep.size()); ++i) got.push_back(keep[i].second);
        lat.push_back(ms_since(t));
        recall += d.recall(q % kQueries, got);
        ++q;
    }
    report(state, lat, recall, q);
}

void BM_Search_BruteForce(benchmark::State& state) {
    Data& d = data();
    std::vector<double> lat;
    double recall = 0;
    std::size_t q = 0;
    for (auto _ : state) {
        const auto t = Clock::now();
        const auto got = d.exact(&d.queries[(q % kQueries) * kDim]);
        lat.push_back(ms_since(t));
        recall += d.recall(q % kQueries, got);
        ++q;
    }
    report(state, lat, recall, q);
}

// Open with the graph saved beside the database (the close before it saves it).
void BM_Open_Saved(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        ours().reset();
        const double before = rss_mb();
        state.ResumeTiming();
        const auto t = Clock::now();
        ours() = std::make_unique<vs::VectorStore>(store_dir());
        state.counters["open_ms"] = g_fig.open_saved = ms_since(t);
        state.counters["rss_mb"] = rss_mb();
        state.counters["rss_added_mb"] = g_fig.rss_after_open = rss_mb() - before;
        if (ours()->index_report("bench").source != vs::IndexReport::Source::Loaded)
            state.SkipWithError("the saved graph was not loaded");
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Opening our store with its saved graph next to hnswlib's loadIndex of the same points (saved
// by hnswlib itself), round by round, so both read from a warm page cache under the same load.
void BM_Open_SideBySide(benchmark::State& state) {
    const std::string raw_file = (folder().path() + "/raw.hnsw").toStdString();
    g_raw->saveIndex(raw_file);
    std::vector<double> ours_ms, raw_ms;
    for (auto _ : state) {
        for (int round = 0; round < 4; ++round) {
            ours().reset();
            auto t = Clock::now();
            ours() = std::make_unique<vs::VectorStore>(store_dir());
            const double o = ms_since(t);
            t = Clock::now();
            auto loaded = std::make_unique<hnswlib::HierarchicalNSW<float>>(g_space.get(), raw_file);
            const double r = ms_since(t);
            benchmark::DoNotOptimize(loaded);
            if (round == 0) continue;  // the first round warms the page cache for both
            ours_ms.push_back(o);
            raw_ms.push_back(r);
        }
    }
    std::remove(raw_file.c_str());
    state.counters["ours_open_ms"] = median(ours_ms);
    state.counters["hnswlib_load_ms"] = median(raw_ms);
    state.counters["open_over_hnswlib_load"] = median(raw_ms) > 0 ? median(ours_ms) / median(raw_ms) : 0;
}

// The first filtered search after an open against the searches that follow it (and the same
// for hnswlib's unfiltered search after loadIndex), over several opens.
void BM_FirstSearch_AfterOpen(benchmark::State& state) {
    Data& d = data();
    const auto filter = vs::Filter::equals("user_id", "a");
    const std::string raw_file = (folder().path() + "/raw.hnsw").toStdString();
    g_raw->saveIndex(raw_file);
    std::vector<double> first, later, raw_first, raw_later;
    std::size_t q = 0;
    auto query = [&] {
        const float* v = &d.queries[(q++ % kQueries) * kDim];
        return std::vector<float>(v, v + kDim);
    };
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            ours().reset();
            ours() = std::make_unique<vs::VectorStore>(store_dir());
            auto t = Clock::now();
            benchmark::DoNotOptimize(ours()->search("bench", query(), kK, filter));
            first.push_back(ms_since(t));
            for (int i = 0; i < 20; ++i) {
                const auto v = query();
                t = Clock::now();
                benchmark::DoNotOptimize(ours()->search("bench", v, kK, filter));
                later.push_back(ms_since(t));
            }
            hnswlib::HierarchicalNSW<float> loaded(g_space.get(), raw_file);
            loaded.setEf(96);
            for (int i = 0; i < 21; ++i) {
                const auto v = query();
                t = Clock::now();
                benchmark::DoNotOptimize(loaded.searchKnn(v.data(), kK));
                (i == 0 ? raw_first : raw_later).push_back(ms_since(t));
            }
        }
    }
    std::remove(raw_file.c_str());
    state.counters["first_ms"] = median(first);
    state.counters["later_p50_ms"] = median(later);
    state.counters["first_over_later"] = median(later) > 0 ? median(first) / median(later) : 0;
    state.counters["hnswlib_first_ms"] = median(raw_first);
    state.counters["hnswlib_later_p50_ms"] = median(raw_later);
}

// Open with no saved graph: every point read from the database and inserted again (and the
// graph saved for the next open).
void BM_Open_Rebuild(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string graph = ours()->graph_file("bench");
        ours().reset();
        std::remove(graph.c_str());
        state.ResumeTiming();
        const auto t = Clock::now();
        ours() = std::make_unique<vs::VectorStore>(store_dir());
        state.counters["open_ms"] = g_fig.open_rebuilt = ms_since(t);
        if (ours()->index_report("bench").source != vs::IndexReport::Source::Rebuilt)
            state.SkipWithError("the graph was not rebuilt");
    }
}

void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    state.counters["open_saved_over_rebuild"] = ratio(g_fig.open_saved, g_fig.open_rebuilt);
    state.counters["open_saved_s"] = g_fig.open_saved / 1000.0;
    state.counters["search_p50_over_hnswlib_top5"] = ratio(g_fig.search_ours, g_fig.search_raw_unfiltered);
    state.counters["insert_over_hnswlib"] = ratio(g_fig.insert_ours, g_fig.insert_raw);
    state.counters["rss_after_open_over_raw_index"] = ratio(g_fig.rss_after_open, g_fig.raw_index);
}

// A whole search_memory (embedding request to the loopback provider, filtered search,
// mention write-back) with N stored memories; every query is new, so none is a cache hit.
void BM_SearchMemory(benchmark::State& state) {
    static fakes::FakeProvider fake;
    static QTemporaryDir home;
    const std::size_t n = env_size("LUMORA_BENCH_MEMORIES", 10000);
    ::setenv("LUMORA_HOME", home.path().toUtf8().constData(), 1);
    env::reseed_from_process();
    env::set("LLM_PROVIDER", "dashscope");
    env::set("LLM_API_KEY", "bench-key");
    env::set("LLM_BASE_URL", fake.base_url());
    {
        vs::VectorStore seed((memo::mem0_data_dir() + "/qdrant_storage").toStdString());
        seed.create_collection("mem0", kDim);
        std::vector<vs::Point> pts;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string text = "记忆 " + std::to_string(i);
            pts.push_back({"m" + std::to_string(i),
                           fakes::FakeProvider::embedding_for(text, kDim),
                           {{"user_id", i % 2 ? "other" : "default_user"},
                            {"content", text},
                            {"metadata", {{"bucket", "temp"}, {"mention_count", 0}}},
                            {"created_at", "2025-01-01T00:00:00.000000"},
                            {"updated_at", "2025-01-01T00:00:00.000000"}}});
        }
        seed.upsert("mem0", pts);
    }
    memo::MemoryManager manager;
    std::vector<double> lat;
    std::size_t q = 0;
    for (auto _ : state) {
        const auto t = Clock::now();
        const json r = manager.search_memory("查询 " + std::to_string(q++));
        lat.push_back(ms_since(t));
        if (r["results"].size() != kK) state.SkipWithError("search_memory returned too few results");
    }
    report(state, lat, 0, 0);
    state.counters.erase("recall@5");
}

}  // namespace

BENCHMARK(BM_Insert_SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_Ours)->Iterations(kQueries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_Hnswlib_Unfiltered)->Iterations(kQueries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_Hnswlib_PostFilter)->Iterations(kQueries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_BruteForce)->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Open_Saved)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open_SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSearch_AfterOpen)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_Ours)
    ->Name("BM_Search_Ours_AfterLoad")
    ->Iterations(kQueries)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Open_Rebuild)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratios)->Iterations(1);
BENCHMARK(BM_SearchMemory)->Iterations(100)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
