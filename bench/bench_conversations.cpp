// The conversation store at size: 10,000 conversations, 1,000,000 messages of mixed Chinese
// and English. Side by side in one run: search through the trigram index against a plain
// LIKE scan of every message (what a store without the index does), one- and two-character
// searches (through the index of characters and character pairs, and as the bounded
// newest-first scan the store does while that index is being built), listing the newest 100 conversations,
// and reading the newest page and the whole of a 1,000-message conversation. BM_Ratios closes the run with
// the ratios.
//
// The generated database is kept in the build tree (bench/conversations-<n>.db) and reused;
// LUMORA_BENCH_MESSAGES (default 1000000) scales it, LUMORA_BENCH_REGENERATE=1 rebuilds it.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "layer4ai/conversation_search.h"
#include "layer4ai/conversation_store.h"
#include "platform/sqlite_db.h"

using namespace lumora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConversations = 10000;
constexpr int kLongConversation = 1000;

std::int64_t env_size(const char* name, std::int64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoll(v, nullptr, 10) : fallback;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

const std::vector<std::string> kChinese = {
    "今天", "天气", "怎么样", "帮我", "总结", "一下", "这篇",   "论文", "的",     "主要",     "观点",
    "学习", "计划", "明天",   "下午", "开会", "记得", "提醒",   "我",   "复习",   "单词",     "数据库",
    "索引", "性能", "优化",   "问题", "代码", "函数", "报错",   "了",   "为什么", "可以",     "吗",
    "谢谢", "好的", "我们",   "继续", "讨论", "项目", "进度",   "安排", "时间",   "晚饭",     "吃",
    "什么", "推荐", "一本",   "书",   "电影", "音乐", "旅行",   "北京", "上海",   "机器学习", "模型",
    "训练", "数据", "清洗",   "图表", "分析", "结果", "看起来", "不错", "但是",   "还有",     "一些",
    "细节", "需要", "确认",   "猫",   "狗",   "咖啡", "早餐",   "运动", "跑步",   "睡觉"};
const std::vector<std::string> kEnglish = {
    "Python", "list",      "comprehension", "SQLite",     "index",  "query",  "React",  "component",
    "state",  "Docker",    "container",     "Linux",      "kernel", "API",    "JSON",   "schema",
    "test",   "benchmark", "vector",        "matrix",     "Qt",     "widget", "thread", "mutex",
    "async",  "await",     "deadline",      "meeting",    "review", "paper",  "model",  "GPU",
    "memory", "cache",     "latency",       "throughput", "deploy", "server", "client"};
// Rare words, each put into a few hundred messages: a search that must find all of them.
const std::vector<std::string> kRare = {"鲸鱼座", "Zephyrine", "量子纠缠", "Kubernetes集群", "青花瓷瓶"};

std::string sentence(std::mt19937& rng, int words) {
    std::string s;
    std::uniform_int_distribution<int> pick(0, 99);
    for (int i = 0; i < words; ++i) {
        if (pick(rng) < 70) {
            s += kChinese[std::size_t(rng() % kChinese.size())];
        } else {
            if (!s.empty()) s += ' ';
            s += kEnglish[std::size_t(rng() % kEnglish.size())];
            s += ' ';
        }
        if (pick(rng) < 8) s += "，";
    }
    if (pick(rng) < 3) s += kRare[std::size_t(rng() % kRare.size())];
    s += pick(rng) < 50 ? "。" : "？";
    return s;
}

struct Data {
    QString path;
    std::int64_t long_conversation = 0;
    std::int64_t messages = 0;
};

// Writes the whole database in one transaction: the same schema (the store makes it), the
// index fed by the store's own triggers.
Data generate(const QString& path, std::int64_t total) {
    Data d{path, 0, total};
    QFile::remove(path);
    QFile::remove(path + "-wal");
    QFile::remove(path + "-shm");
    { ai::ConversationStore schema(path); }
    sqlite::Database db(path.toStdString());
    db.exec("PRAGMA synchronous=OFF");
    std::mt19937 rng(42);
    const auto t0 = Clock::now();
    sqlite::Transaction tx(db);
    sqlite::Statement conv(
        db.handle(),
        "INSERT INTO conversations(id, title, created, updated, provider, model, pinned, "
        "message_count, preview) VALUES (?, ?, ?, ?, 'deepseek', 'deepseek-chat', 0, ?, ?)");
    sqlite::Statement msg(
        db.handle(), "INSERT INTO messages(conversation, position, role, text, time) VALUES (?, ?, ?, ?, ?)");
    const std::int64_t start_ms = 1700000000000;
    // Conversation 1 is the long one; the rest share what is left, 1 to ~200 messages each.
    std::vector<int> sizes(kConversations, 0);
    sizes[0] = kLongConversation;
    std::int64_t left = total - kLongConversation;
    for (int i = 1; i < kConversations; ++i) sizes[std::size_t(i)] = 1;
    left -= kConversations - 1;
    std::uniform_int_distribution<int> who(1, kConversations - 1);
    while (left > 0) {
        ++sizes[std::size_t(who(rng))];
        --left;
    }
    // Messages are written in time order across conversations, as a user would have made them.
    std::int64_t t = start_ms;
    int position_of[kConversations] = {};
    std::vector<std::string> title(kConversations), preview(kConversations);
    std::vector<std::int64_t> created(kConversations, 0), updated(kConversations, 0);
    std::vector<int> order;
    order.reserve(std::size_t(total));
    for (int c = 0; c < kConversations; ++c)
        for (int k = 0; k < sizes[std::size_t(c)]; ++k) order.push_back(c);
    std::shuffle(order.begin(), order.end(), rng);
    for (const int c : order) {
        t += 1000 + std::int64_t(rng() % 60000);
        const int pos = position_of[c]++;
        const bool is_user = pos % 2 == 0;
        const std::string text = sentence(rng, is_user ? 4 + int(rng() % 10) : 12 + int(rng() % 40));
        msg.reset();
        msg.bind(1, std::int64_t(c + 1))
            .bind(2, std::int64_t(pos))
            .bind(3, std::string(is_user ? "user" : "assistant"))
            .bind(4, text)
            .bind(5, t)
            .run();
        if (pos == 0) {
            title[std::size_t(c)] = ai::search::one_line(text, 30, false);
            created[std::size_t(c)] = t;
        }
        updated[std::size_t(c)] = t;
        preview[std::size_t(c)] = ai::search::one_line(text, 40, true);
    }
    for (int c = 0; c < kConversations; ++c) {
        conv.reset();
        conv.bind(1, std::int64_t(c + 1))
            .bind(2, title[std::size_t(c)])
            .bind(3, created[std::size_t(c)])
            .bind(4, updated[std::size_t(c)])
            .bind(5, std::int64_t(sizes[std::size_t(c)]))
            .bind(6, preview[std::size_t(c)])
            .run();
    }
    tx.commit();
    // Written past the store, the messages are not in its short-term index: the database is
    // then one from before that index, which the store builds once (timed below).
    db.exec("DROP TABLE message_grams");
    db.exec("DELETE FROM meta WHERE key = 'short_index_below'");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::fprintf(stderr, "generated %lld messages in %.1f s\n", static_cast<long long>(total),
                 ms_since(t0) / 1000);
    d.long_conversation = 1;
    return d;
}

const Data& data() {
    static const Data d = [] {
        const std::int64_t total = env_size("LUMORA_BENCH_MESSAGES", 1000000);
        const QString dir = QCoreApplication::applicationDirPath();
        const QString path = dir + QStringLiteral("/conversations-%1.db").arg(total);
        const QString done = path + QStringLiteral(".complete");
        if (QFileInfo::exists(done) && QFileInfo::exists(path) && !std::getenv("LUMORA_BENCH_REGENERATE"))
            return Data{path, 1, total};
        QFile::remove(done);
        Data g = generate(path, total);
        QFile f(done);
        f.open(QIODevice::WriteOnly);
        return g;
    }();
    return d;
}

struct Results {
    double search_p50 = 0, search_mean = 0, like_mean = 0, one_char_p50 = 0, two_char_p50 = 0,
           short_to_end_p50 = 0, short_scan_to_end_p50 = 0, list_ms = 0, page_ms = 0, whole_ms = 0,
           index_build_s = 0;
} g_results;

// The store, its short-term index complete: a database from before that index (a new one is
// such a database, see generate) gets it here, built as the store builds it in the program.
ai::ConversationStore& store() {
    static ai::ConversationStore* s = [] {
        auto* st = new ai::ConversationStore(data().path);
        if (!st->search_index_ready()) {
            const auto t = Clock::now();
            while (!st->index_some()) {
            }
            g_results.index_build_s = ms_since(t) / 1000;
            std::fprintf(stderr, "built the short-term index of %lld messages in %.1f s\n",
                         static_cast<long long>(data().messages), g_results.index_build_s);
        }
        return st;
    }();
    return *s;
}

double p50(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration runs every query once; p50_ms, p90_ms and mean_ms are over all single
// queries of the run.
template <typename Run>
void per_query(benchmark::State& state, const std::vector<std::string>& queries, double* p50_out,
               double* mean_out, Run run) {
    std::vector<double> times;
    std::size_t hits = 0;
    for (auto _ : state) {
        for (const std::string& q : queries) {
            const auto t = Clock::now();
            hits += run(q);
            times.push_back(ms_since(t));
        }
    }
    double sum = 0;
    for (double t : times) sum += t;
    if (p50_out) *p50_out = p50(times);
    if (mean_out) *mean_out = sum / double(times.size());
    std::sort(times.begin(), times.end());
    state.counters["p50_ms"] = p50(times);
    state.counters["p90_ms"] = times[times.size() * 9 / 10];
    state.counters["mean_ms"] = sum / double(times.size());
    state.counters["hits_per_query"] = double(hits) / double(times.size());
}

const std::vector<std::string> kLongQueries = {
    "数据库",        "怎么样",   "comprehension", "Kubernetes集群",   "量子纠缠",
    "机器学习 模型", "青花瓷瓶", "SQLite index",  "不存在的词语组合", "Zephyrine"};

void BM_Search(benchmark::State& state) {
    per_query(state, kLongQueries, &g_results.search_p50, &g_results.search_mean,
              [](const std::string& q) { return store().search(q, 50).hits.size(); });
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same queries without the index: newest first through every message.
void BM_SearchWithoutIndex(benchmark::State& state) {
    static sqlite::Database db(data().path.toStdString());
    per_query(state, kLongQueries, nullptr, &g_results.like_mean, [](const std::string& q) {
        std::string sql = "SELECT id, text FROM messages WHERE 1";
        const auto terms = ai::search::terms_of(q);
        for (std::size_t i = 0; i < terms.size(); ++i)
            sql += " AND text LIKE ?" + std::to_string(i + 1) + " ESCAPE '\\'";
        sql += " ORDER BY id DESC LIMIT 50";
        sqlite::Statement st(db.handle(), sql);
        for (std::size_t i = 0; i < terms.size(); ++i)
            st.bind(int(i + 1), ai::search::like_pattern(terms[i]));
        std::size_t n = 0;
        while (st.step()) ++n;
        return n;
    });
}
BENCHMARK(BM_SearchWithoutIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

const std::vector<std::string> kOneChar = {"猫", "书", "A", "鲸", "咖", "Z", "瓷", "？"};
const std::vector<std::string> kTwoChars = {"天气", "论文", "Qt", "鲸鱼", "咖啡", "纠缠", "GP", "跑步"};

// One call: the newest slice of the archive, what the drawer shows first.
void BM_SearchOneCharacter(benchmark::State& state) {
    per_query(state, kOneChar, &g_results.one_char_p50, nullptr,
              [](const std::string& q) { return store().search(q, 50).hits.size(); });
}
BENCHMARK(BM_SearchOneCharacter)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchTwoCharacters(benchmark::State& state) {
    per_query(state, kTwoChars, &g_results.two_char_p50, nullptr,
              [](const std::string& q) { return store().search(q, 50).hits.size(); });
}
BENCHMARK(BM_SearchTwoCharacters)->Unit(benchmark::kMillisecond)->Iterations(5);

// Call after call until 50 hits or the oldest message, as the drawer goes on by itself.
std::size_t full_page(const std::string& q) {
    std::size_t n = 0;
    api::SearchResult r = store().search(q, 50);
    n += r.hits.size();
    while (r.more && n < 50) {
        r = store().search(q, int(50 - n), r.resume_before);
        n += r.hits.size();
    }
    return n;
}

std::vector<std::string> short_queries() {
    std::vector<std::string> queries = kOneChar;
    queries.insert(queries.end(), kTwoChars.begin(), kTwoChars.end());
    return queries;
}

void BM_SearchShortUntilFullPage(benchmark::State& state) {
    per_query(state, short_queries(), &g_results.short_to_end_p50, nullptr, full_page);
}
BENCHMARK(BM_SearchShortUntilFullPage)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same without the short-term index (as while it is being built): newest-first slices of
// the messages themselves. The hits must be the same.
void BM_SearchShortUntilFullPageByScan(benchmark::State& state) {
    for (const std::string& q : short_queries()) {
        const api::SearchResult by_index = store().search(q, 50);
        store().set_short_index_used(false);
        std::vector<std::int64_t> by_scan;
        for (api::SearchResult r = store().search(q, 50); by_scan.size() < 50;
             r = store().search(q, int(50 - by_scan.size()), r.resume_before)) {
            for (const api::SearchHit& h : r.hits) by_scan.push_back(h.message_id);
            if (!r.more) break;
        }
        store().set_short_index_used(true);
        std::vector<std::int64_t> ids;
        for (const api::SearchHit& h : by_index.hits) ids.push_back(h.message_id);
        if (ids != by_scan) state.SkipWithError(("the index and the scan disagree on " + q).c_str());
    }
    store().set_short_index_used(false);
    per_query(state, short_queries(), &g_results.short_scan_to_end_p50, nullptr, full_page);
    store().set_short_index_used(true);
}
BENCHMARK(BM_SearchShortUntilFullPageByScan)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ListNewest100(benchmark::State& state) {
    std::vector<double> times;
    for (auto _ : state) {
        const auto t = Clock::now();
        benchmark::DoNotOptimize(store().list(100));
        times.push_back(ms_since(t));
    }
    g_results.list_ms = p50(times);
    state.counters["p50_ms"] = g_results.list_ms;
}
BENCHMARK(BM_ListNewest100)->Unit(benchmark::kMillisecond)->Iterations(50);

// What the chat window reads first when it opens the long conversation: its newest page.
void BM_OpenNewestPage(benchmark::State& state) {
    std::vector<double> times;
    for (auto _ : state) {
        const auto t = Clock::now();
        benchmark::DoNotOptimize(store().messages(data().long_conversation, -1, 30));
        times.push_back(ms_since(t));
    }
    g_results.page_ms = p50(times);
    state.counters["p50_ms"] = g_results.page_ms;
}
BENCHMARK(BM_OpenNewestPage)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_OpenWhole1000(benchmark::State& state) {
    std::vector<double> times;
    for (auto _ : state) {
        const auto t = Clock::now();
        const auto all = store().messages(data().long_conversation, -1, 100000);
        if (all.size() != std::size_t(kLongConversation))
            state.SkipWithError("long conversation has wrong size");
        times.push_back(ms_since(t));
    }
    g_results.whole_ms = p50(times);
    state.counters["p50_ms"] = g_results.whole_ms;
}
BENCHMARK(BM_OpenWhole1000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    const Results& r = g_results;
    state.counters["search_p50_ms"] = r.search_p50;
    state.counters["scan_without_index_over_search_mean"] =
        r.search_mean > 0 ? r.like_mean / r.search_mean : 0;
    state.counters["one_char_slice_p50_ms"] = r.one_char_p50;
    state.counters["two_char_slice_p50_ms"] = r.two_char_p50;
    state.counters["short_full_page_p50_ms"] = r.short_to_end_p50;
    state.counters["short_full_page_by_scan_p50_ms"] = r.short_scan_to_end_p50;
    state.counters["short_scan_over_index_p50"] =
        r.short_to_end_p50 > 0 ? r.short_scan_to_end_p50 / r.short_to_end_p50 : 0;
    if (r.index_build_s > 0) state.counters["short_index_build_s"] = r.index_build_s;
    state.counters["list100_ms"] = r.list_ms;
    state.counters["whole_over_newest_page"] = r.page_ms > 0 ? r.whole_ms / r.page_ms : 0;
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qputenv("LUMORA_HOME", QDir::tempPath().toUtf8());
    benchmark::Initialize(&argc, argv);
    (void)store();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
