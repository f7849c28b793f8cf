#include "platform/vectorstore/vector_store.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "support/test_support.h"

using namespace lumora;
using namespace lumora::vectorstore;

namespace {

std::string dir() {
    return (test::temp_root() + "/store").toStdString();
}

std::vector<float> random_vector(std::mt19937& rng, std::size_t dim) {
    std::normal_distribution<float> n(0, 1);
    std::vector<float> v(dim);
    for (auto& x : v) x = n(rng);
    return v;
}

std::vector<std::string> ids_of(const std::vector<ScoredPoint>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
}

// Exact top-k ids by cosine, for comparing the graph's answers.
std::vector<std::string> brute(const std::vector<Point>& pts, const std::vector<float>& q, std::size_t k,
                               const std::function<bool(const Point&)>& keep) {
    auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
        double d = 0, na = 0, nb = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            d += double(a[i]) * b[i], na += double(a[i]) * a[i], nb += double(b[i]) * b[i];
        return d / std::sqrt(na * nb);
    };
    std::vector<std::pair<double, std::string>> all;
    for (const auto& p : pts)
        if (keep(p)) all.emplace_back(cosine(p.vector, q), p.id);
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
}

}  // namespace

TEST(VectorStore, SearchFilterRetrieveDeleteAndReopen) {
    {
        VectorStore store(dir());
        store.create_collection("mem", 4);
        store.upsert("mem",
                     {{"a", {1, 0, 0, 0}, {{"user_id", "u1"}, {"metadata", {{"bucket", "temp"}}}}},
                      {"b", {0.9f, 0.1f, 0, 0}, {{"user_id", "u2"}}},
                      {"c", {0, 1, 0, 0}, {{"user_id", "u1"}, {"metadata", {{"bucket", "persistent"}}}}},
                      {"d", {0.7f, 0.7f, 0, 0}, {{"user_id", "u1"}}}});
        EXPECT_EQ(store.count("mem"), 4u);

        const auto all = store.search("mem", {2, 0, 0, 0}, 10);
        EXPECT_EQ(ids_of(all), (std::vector<std::string>{"a", "b", "d", "c"}));
        EXPECT_NEAR(all[0].score, 1.0, 1e-9);
        EXPECT_NEAR(all[3].score, 0.0, 1e-9);

        const auto u1 = store.search("mem", {1, 0, 0, 0}, 2, Filter::equals("user_id", "u1"));
        EXPECT_EQ(ids_of(u1), (std::vector<std::string>{"a", "d"}));
        EXPECT_EQ(u1[0].payload["metadata"]["bucket"], "temp");
        EXPECT_EQ(store.count("mem", Filter::equals("metadata.bucket", "persistent")), 1u);
        Filter not_u1;
        not_u1.must_not.push_back({"user_id", "u1"});
        EXPECT_EQ(ids_of(store.search("mem", {0, 1, 0, 0}, 5, not_u1)), (std::vector<std::string>{"b"}));

        const auto got = store.retrieve("mem", {"c", "zz", "a"}, true);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].id, "c");
        EXPECT_EQ(got[1].id, "a");
        EXPECT_EQ(got[1].vector, (std::vector<float>{1, 0, 0, 0}));

        store.set_payload("mem", "b", {{"note", "x"}});
        EXPECT_EQ(store.retrieve("mem", {"b"})[0].payload, (json{{"user_id", "u2"}, {"note", "x"}}));
        EXPECT_THROW(store.overwrite_payload("mem", "nope", json::object()), StoreError);
        EXPECT_EQ(store.delete_points("mem", {"d", "d", "nope"}), 1u);
        // A changed vector moves the point.
        store.upsert("mem", {{"c", {1, 0, 0, 0.01f}, {{"user_id", "u1"}}}});
        EXPECT_EQ(ids_of(store.search("mem", {1, 0, 0, 0}, 1, Filter::equals("user_id", "u1")))[0], "a");
        EXPECT_EQ(store.search("mem", {0, 0, 0, 1}, 1)[0].id, "c");
    }
    VectorStore again(dir());
    ASSERT_TRUE(again.collection_exists("mem"));
    EXPECT_EQ(again.dimension("mem"), 4u);
    EXPECT_EQ(again.count("mem"), 3u);
    EXPECT_EQ(again.retrieve("mem", {"b"})[0].payload["note"], "x");
    EXPECT_EQ(again.search("mem", {0, 0, 0, 1}, 1)[0].id, "c");
    EXPECT_TRUE(again.retrieve("mem", {"d"}).empty());
}

TEST(VectorStore, ScrollPagesInIdOrderWithFilter) {
    VectorStore store(dir());
    store.create_collection("c", 2);
    std::vector<Point> pts;
    for (int i = 0; i < 25; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "p%02d", i);
        pts.push_back({id, {1, float(i)}, {{"user_id", i % 3 == 0 ? "x" : "y"}}});
    }
    store.upsert("c", pts);
    std::vector<std::string> seen;
    std::string offset;
    int pages = 0;
    while (true) {
        const auto page = store.scroll("c", Filter::equals("user_id", "y"), 4, offset);
        ++pages;
        for (const auto& r : page.points) seen.push_back(r.id);
        if (!page.next_offset) break;
        offset = *page.next_offset;
    }
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(pages, 4);
    EXPECT_EQ(seen.front(), "p01");
    EXPECT_EQ(store.scroll("c", {}, 100).points.size(), 25u);
    EXPECT_FALSE(store.scroll("c", {}, 25).next_offset);
}

TEST(VectorStore, BadInputIsRefusedAndChangesNothing) {
    VectorStore store(dir());
    store.create_collection("c", 3);
    store.upsert("c", {{"keep", {1, 2, 3}, {{"k", 1}}}});
    const float nan = std::nanf("");
    const std::vector<std::vector<Point>> bad = {
        {{"x", {1, 2}, json::object()}},                                     // wrong dimension
        {{"x", {0, 0, 0}, json::object()}},                                  // no direction
        {{"x", {1, nan, 0}, json::object()}},                                // not finite
        {{"x", {1, 0, 0}, json::array()}},                                   // payload not an object
        {{"", {1, 0, 0}, json::object()}},                                   // no id
        {{"ok", {1, 0, 0}, json::object()}, {"x", {1, 0}, json::object()}},  // one bad point spoils the batch
    };
    for (const auto& batch : bad) EXPECT_THROW(store.upsert("c", batch), StoreError);
    EXPECT_EQ(store.count("c"), 1u);
    EXPECT_THROW(store.search("c", {0, 0, 0}, 1), StoreError);
    EXPECT_THROW(store.search("nope", {1, 0, 0}, 1), StoreError);
    EXPECT_THROW(store.create_collection("c", 4), StoreError);
    store.create_collection("c", 3);  // same shape: kept
    EXPECT_EQ(store.count("c"), 1u);

    // Invalid UTF-8 in a payload is stored replaced, and memory agrees with the disk.
    store.upsert("c", {{"u", {0, 1, 0}, {{"t", std::string("a\xff")}}}});
    EXPECT_EQ(store.retrieve("c", {"u"})[0].payload["t"], "a\xef\xbf\xbd");

    store.delete_collection("c");
    EXPECT_FALSE(store.collection_exists("c"));
    EXPECT_FALSE(VectorStore(dir() + "2").collection_exists("c"));
}

TEST(VectorStore, FilterFromJson) {
    const Filter f = Filter::from_json(json::parse(
        R"({"must": [{"key": "user_id", "match": {"value": "u"}}], "must_not": [{"key": "metadata.n", "match": {"value": 2}}]})"));
    EXPECT_TRUE(f.matches({{"user_id", "u"}, {"metadata", {{"n", 1}}}}));
    EXPECT_FALSE(f.matches({{"user_id", "u"}, {"metadata", {{"n", 2.0}}}}));
    EXPECT_FALSE(f.matches({{"user_id", "v"}}));
    EXPECT_EQ(Filter::from_json(f.to_json()).to_json(), f.to_json());
    EXPECT_TRUE(Filter::from_json(nullptr).empty());
    for (const char* bad :
         {R"([])", R"({"should": []})", R"({"must": {}})", R"({"must": [1]})",
          R"({"must": [{"key": "", "match": {"value": 1}}]})", R"({"must": [{"key": "a"}]})",
          R"({"must": [{"key": "a", "match": {}}]})", R"({"must": [{"key": "a", "match": {"value": [1]}}]})"})
        EXPECT_THROW(Filter::from_json(json::parse(bad)), StoreError) << bad;
}

// Above the exact-search size the graph answers; its filtered results must agree with an
// exact search, and deleting most points (which rebuilds the graph) must keep them right.
TEST(VectorStore, GraphSearchAgreesWithExactSearch) {
    StoreOptions opt;
    opt.exact_search_limit = 100;
    VectorStore store(dir(), opt);
    store.create_collection("g", 32);
    std::mt19937 rng(7);
    std::vector<Point> pts;
    for (int i = 0; i < 3000; ++i)
        pts.push_back({"id" + std::to_string(i),
                       random_vector(rng, 32),
                       {{"user_id", i % 2 ? "odd" : "even"}, {"n", i}}});
    store.upsert("g", pts);
    auto even = [](const Point& p) { return p.payload["user_id"] == "even"; };
    int agree = 0, total = 0;
    for (int t = 0; t < 40; ++t) {
        const auto q = random_vector(rng, 32);
        const auto got = ids_of(store.search("g", q, 5, Filter::equals("user_id", "even")));
        const auto want = brute(pts, q, 5, even);
        for (const auto& id : got) {
            EXPECT_EQ(std::stoi(id.substr(2)) % 2, 0);
            agree += std::count(want.begin(), want.end(), id);
        }
        total += 5;
    }
    EXPECT_GE(double(agree) / total, 0.95);

    // A filter that matches a handful of points still finds all of them.
    const auto few = store.search("g", random_vector(rng, 32), 5, Filter::equals("n", 1234));
    ASSERT_EQ(few.size(), 1u);
    EXPECT_EQ(few[0].id, "id1234");

    std::vector<std::string> gone;
    for (int i = 0; i < 2900; ++i) gone.push_back("id" + std::to_string(i));
    EXPECT_EQ(store.delete_points("g", gone), 2900u);
    std::vector<Point> left(pts.begin() + 2900, pts.end());
    const auto q = random_vector(rng, 32);
    EXPECT_EQ(ids_of(store.search("g", q, 5)), brute(left, q, 5, [](const Point&) { return true; }));
}

TEST(VectorStore, ConcurrentReadersAndWriters) {
    StoreOptions opt;
    opt.exact_search_limit = 50;
    VectorStore store(dir(), opt);
    store.create_collection("c", 16);
    std::mt19937 seed(1);
    std::vector<Point> base;
    for (int i = 0; i < 300; ++i)
        base.push_back({"b" + std::to_string(i), random_vector(seed, 16), {{"user_id", "u"}}});
    store.upsert("c", base);
    std::atomic<bool> stop{false};
    std::atomic<int> searches{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            std::mt19937 rng(100 + r);
            while (!stop) {
                const auto hits =
                    store.search("c", random_vector(rng, 16), 5, Filter::equals("user_id", "u"));
                EXPECT_EQ(hits.size(), 5u);
                ++searches;
            }
        });
    std::mt19937 rng(2);
    for (int i = 0; i < 50; ++i) {
        store.upsert("c", {{"w" + std::to_string(i), random_vector(rng, 16), {{"user_id", "u"}}}});
        if (i % 3 == 0) store.delete_points("c", {"w" + std::to_string(i / 2)});
        store.set_payload("c", "b0", {{"i", i}});
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(searches.load(), 0);
    EXPECT_EQ(store.retrieve("c", {"b0"})[0].payload["i"], 49);
}

// The child half of the kill test: writes points one transaction at a time and reports each
// one after its commit returned, until it is killed.
TEST(VectorStoreKill, ChildWriter) {
    const char* target = std::getenv("LUMORA_VS_KILL_DIR");
    if (!target) GTEST_SKIP() << "runs only as the child of KilledWriterLeavesEveryCommittedPoint";
    VectorStore store(target);
    store.create_collection("k", 64);
    std::mt19937 rng(3);
    for (int i = 0;; ++i) {
        std::vector<Point> batch;
        for (int j = 0; j < 20; ++j)
            batch.push_back(
                {std::to_string(i) + "-" + std::to_string(j), random_vector(rng, 64), {{"i", i}}});
        store.upsert("k", batch);
        std::printf("committed %d\n", i);
        std::fflush(stdout);
    }
}

TEST(VectorStoreKill, KilledWriterLeavesEveryCommittedPoint) {
    const QString target = test::temp_root() + "/killed";
    for (int round = 0; round < 3; ++round) {
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("LUMORA_VS_KILL_DIR", target);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=VectorStoreKill.ChildWriter"});
        ASSERT_TRUE(child.waitForStarted(10000));
        int last = -1;
        QByteArray out;
        const int want = 30 + round * 17;
        while (last < want && child.waitForReadyRead(20000)) {
            out += child.readAllStandardOutput();
            const auto lines = out.split('\n');
            for (const auto& l : lines)
                if (l.startsWith("committed ")) last = std::max(last, l.mid(10).toInt());
        }
        ASSERT_GE(last, want) << out.toStdString();
        child.kill();  // SIGKILL, most likely in the middle of a write
        child.waitForFinished(10000);

        VectorStore store(target.toStdString());
        ASSERT_TRUE(store.collection_exists("k"));
        for (int i = 0; i <= last; ++i)
            for (int j = 0; j < 20; j += 19)
                EXPECT_EQ(store.retrieve("k", {std::to_string(i) + "-" + std::to_string(j)}).size(), 1u) << i;
        // Batches are all-or-nothing.
        EXPECT_EQ(store.count("k") % 20, 0u);
        EXPECT_EQ(store.search("k", std::vector<float>(64, 1.0f), 3).size(), 3u);
    }
}
