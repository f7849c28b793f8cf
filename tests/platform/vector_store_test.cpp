/*
 * Tests the persistent vector store: cosine search with payload filters, retrieval, payload edits,
 * deletion and reopening from disk, and then the approximate graph index that answers once a
 * collection passes the exact-search size. Helpers build random and per-id reproducible vectors,
 * plus an exact top-k scan that the graph's answers are scored against. Kill tests rerun this test
 * binary as a child process under an environment variable and read its progress lines from stdout.
 * They kill it and reopen the store to check that every committed write survives whole.
 */
#include "platform/vectorstore/vector_store.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/test_support.h"

using namespace lumora;
using namespace lumora::vectorstore;

namespace {

// The same path on every call within a test, so a store reopened there sees earlier writes.
std::string dir() {
    return (test::temp_root() + "/store").toStdString();
}

// Standard-normal components give directions spread evenly over the sphere; the same generator
// state gives the same vector.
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
    // Cosine is computed in double from the dot product and both squared norms.
    auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
        double d = 0, na = 0, nb = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            d += double(a[i]) * b[i], na += double(a[i]) * a[i], nb += double(b[i]) * b[i];
        return d / std::sqrt(na * nb);
    };
    std::vector<std::pair<double, std::string>> all;
    for (const auto& p : pts)
        if (keep(p)) all.emplace_back(cosine(p.vector, q), p.id);
    // Highest similarity first; std::sort gives ties no fixed order.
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

        // Query length does not matter: {2,0,0,0} scores like the unit x axis, so a scores 1, b
        // about 0.994, d about 0.707 and c 0.
        const auto all = store.search("mem", {2, 0, 0, 0}, 10);
        EXPECT_EQ(ids_of(all), (std::vector<std::string>{"a", "b", "d", "c"}));
        EXPECT_NEAR(all[0].score, 1.0, 1e-9);
        EXPECT_NEAR(all[3].score, 0.0, 1e-9);

        // The filter keeps only u1, and with limit 2 the top two by cosine are a (1.0) and d
        // (0.707), ahead of c (0).
        const auto u1 = store.search("mem", {1, 0, 0, 0}, 2, Filter::equals("user_id", "u1"));
        EXPECT_EQ(ids_of(u1), (std::vector<std::string>{"a", "d"}));
        EXPECT_EQ(u1[0].payload["metadata"]["bucket"], "temp");
        // A dotted key reaches into the nested metadata object.
        EXPECT_EQ(store.count("mem", Filter::equals("metadata.bucket", "persistent")), 1u);
        Filter not_u1;
        // must_not excludes matches, so b is the only point left.
        not_u1.must_not.push_back({"user_id", "u1"});
        EXPECT_EQ(ids_of(store.search("mem", {0, 1, 0, 0}, 5, not_u1)), (std::vector<std::string>{"b"}));

        // Missing ids are skipped and results follow the requested order; with the vector flag set
        // the stored vector comes back, here already unit length.
        const auto got = store.retrieve("mem", {"c", "zz", "a"}, true);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].id, "c");
        EXPECT_EQ(got[1].id, "a");
        EXPECT_EQ(got[1].vector, (std::vector<float>{1, 0, 0, 0}));

        // set_payload merges keys into the existing payload, while overwrite_payload of an unknown
        // id throws.
        store.set_payload("mem", "b", {{"note", "x"}});
        EXPECT_EQ(store.retrieve("mem", {"b"})[0].payload, (json{{"user_id", "u2"}, {"note", "x"}}));
        EXPECT_THROW(store.overwrite_payload("mem", "nope", json::object()), StoreError);
        // A repeated id counts once and an unknown id not at all, so only d is removed.
        EXPECT_EQ(store.delete_points("mem", {"d", "d", "nope"}), 1u);
        // A changed vector moves the point.
        store.upsert("mem", {{"c", {1, 0, 0, 0.01f}, {{"user_id", "u1"}}}});
        // c now points almost along x, yet a (exactly x) still ranks first; along the fourth axis
        // only c has any component, about 0.01.
        EXPECT_EQ(ids_of(store.search("mem", {1, 0, 0, 0}, 1, Filter::equals("user_id", "u1")))[0], "a");
        EXPECT_EQ(store.search("mem", {0, 0, 0, 1}, 1)[0].id, "c");
    }
    // Reopening the same directory must restore the dimension, the three remaining points, the
    // merged payload, the moved vector and the deletion.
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
    // Ids p00 to p24; the nine ids divisible by three get x and the other 16 get y.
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
        // Each page holds at most four matching points and next_offset resumes after the last one;
        // 16 y points take exactly four pages.
        const auto page = store.scroll("c", Filter::equals("user_id", "y"), 4, offset);
        ++pages;
        for (const auto& r : page.points) seen.push_back(r.id);
        if (!page.next_offset) break;
        offset = *page.next_offset;
    }
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(pages, 4);
    // p00 is an x point, so the first y point is p01.
    EXPECT_EQ(seen.front(), "p01");
    EXPECT_EQ(store.scroll("c", {}, 100).points.size(), 25u);
    // A page that reaches the end has no next offset even when it is exactly full.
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
    // Each batch is refused whole. The count shows that none of its points was written, including
    // the valid "ok" point in the last batch.
    for (const auto& batch : bad) EXPECT_THROW(store.upsert("c", batch), StoreError);
    EXPECT_EQ(store.count("c"), 1u);
    // A zero query and an unknown collection are refused as well.
    EXPECT_THROW(store.search("c", {0, 0, 0}, 1), StoreError);
    EXPECT_THROW(store.search("nope", {1, 0, 0}, 1), StoreError);
    // Recreating a collection with another dimension throws; recreating it with the same dimension
    // keeps its points.
    EXPECT_THROW(store.create_collection("c", 4), StoreError);
    store.create_collection("c", 3);  // same shape: kept
    EXPECT_EQ(store.count("c"), 1u);

    // Invalid UTF-8 in a payload is stored replaced, and memory agrees with the disk.
    store.upsert("c", {{"u", {0, 1, 0}, {{"t", std::string("a\xff")}}}});
    // The invalid byte comes back as the UTF-8 replacement character.
    EXPECT_EQ(store.retrieve("c", {"u"})[0].payload["t"], "a\xef\xbf\xbd");

    store.delete_collection("c");
    EXPECT_FALSE(store.collection_exists("c"));
    // A fresh store in a sibling directory reports no such collection either.
    EXPECT_FALSE(VectorStore(dir() + "2").collection_exists("c"));
}

TEST(VectorStore, FilterFromJson) {
    const Filter f = Filter::from_json(json::parse(
        R"({"must": [{"key": "user_id", "match": {"value": "u"}}], "must_not": [{"key": "metadata.n", "match": {"value": 2}}]})"));
    EXPECT_TRUE(f.matches({{"user_id", "u"}, {"metadata", {{"n", 1}}}}));
    // Match values compare by JSON equality, so 2.0 equals 2 and the must_not condition rejects
    // it.
    EXPECT_FALSE(f.matches({{"user_id", "u"}, {"metadata", {{"n", 2.0}}}}));
    EXPECT_FALSE(f.matches({{"user_id", "v"}}));
    // to_json and from_json round-trip to the same JSON.
    EXPECT_EQ(Filter::from_json(f.to_json()).to_json(), f.to_json());
    // A null filter parses to an empty one.
    EXPECT_TRUE(Filter::from_json(nullptr).empty());
    // Refused shapes: a non-object, an unknown clause, a non-list clause, a non-object condition,
    // an empty key, a missing or empty match, and a non-scalar value.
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
    // Odd and even ids alternate, so the even filter rules out half of the points the graph walks
    // through.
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
    // The graph is approximate: at least 95% of the 200 hits must also be in the exact top five.
    EXPECT_GE(double(agree) / total, 0.95);

    // A filter that matches a handful of points still finds all of them.
    const auto few = store.search("g", random_vector(rng, 32), 5, Filter::equals("n", 1234));
    ASSERT_EQ(few.size(), 1u);
    EXPECT_EQ(few[0].id, "id1234");

    std::vector<std::string> gone;
    for (int i = 0; i < 2900; ++i) gone.push_back("id" + std::to_string(i));
    // Deleting ids 0 to 2899 leaves the last 100 points, and the search must then equal the exact
    // answer id for id, in order.
    EXPECT_EQ(store.delete_points("g", gone), 2900u);
    std::vector<Point> left(pts.begin() + 2900, pts.end());
    const auto q = random_vector(rng, 32);
    EXPECT_EQ(ids_of(store.search("g", q, 5)), brute(left, q, 5, [](const Point&) { return true; }));
}

TEST(VectorStore, ConcurrentReadersAndWriters) {
    StoreOptions opt;
    // With a limit of 50, the 300 base points are served by the graph while the writer below
    // changes it.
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
        // Every third step deletes w of i/2, which was already written: w0, w1, w3 and so on.
        if (i % 3 == 0) store.delete_points("c", {"w" + std::to_string(i / 2)});
        // b0's payload gains the key i each step, so after the loop it must hold the last value,
        // 49.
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
    // Without the variable the test is skipped, so a normal run never enters the endless loop.
    if (!target) GTEST_SKIP() << "runs only as the child of KilledWriterLeavesEveryCommittedPoint";
    VectorStore store(target);
    store.create_collection("k", 64);
    std::mt19937 rng(3);
    // The loop never ends on its own; the parent kills the process.
    for (int i = 0;; ++i) {
        std::vector<Point> batch;
        for (int j = 0; j < 20; ++j)
            batch.push_back(
                {std::to_string(i) + "-" + std::to_string(j), random_vector(rng, 64), {{"i", i}}});
        store.upsert("k", batch);
        // Flushing sends the line to the parent before the next batch starts, so the parent never
        // sees a number ahead of what is committed.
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
        // Runs this same test binary, filtered down to the child test.
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=VectorStoreKill.ChildWriter"});
        ASSERT_TRUE(child.waitForStarted(10000));
        int last = -1;
        QByteArray out;
        // Rounds wait for 30, 47 and 64 batches and reuse the same directory, so later rounds
        // reopen a store that already holds earlier writes.
        const int want = 30 + round * 17;
        // All output so far is split again on each read and the highest number wins; the loop also
        // ends if no output arrives for 20 seconds.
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
        // Checks the first and last point (j = 0 and j = 19) of every reported batch.
        for (int i = 0; i <= last; ++i)
            for (int j = 0; j < 20; j += 19)
                EXPECT_EQ(store.retrieve("k", {std::to_string(i) + "-" + std::to_string(j)}).size(), 1u) << i;
        // Batches are all-or-nothing.
        EXPECT_EQ(store.count("k") % 20, 0u);
        // Search must still answer after the kill.
        EXPECT_EQ(store.search("k", std::vector<float>(64, 1.0f), 3).size(), 3u);
    }
}

// ---- Saved graphs ------------------------------------------------------------------------

namespace {

// The same vector for an id (and version) in every process.
std::vector<float> vector_for(const std::string& id, int version, std::size_t dim) {
    // Hashes the bytes of id, "#" and the version into a seed, so the parent and child processes
    // derive identical vectors without sharing any state.
    std::uint32_t seed = 2166136261u;
    for (unsigned char ch : id + "#" + std::to_string(version)) seed = (seed ^ ch) * 16777619u;
    std::mt19937 rng(seed);
    return random_vector(rng, dim);
}

// The store keeps vectors at unit length, so expected vectors are normalized the same way before
// an exact comparison.
std::vector<float> unit_of(const std::vector<float>& v) {
    double n = 0;
    for (float x : v) n += double(x) * x;
    std::vector<float> out;
    for (float x : v) out.push_back(float(x / std::sqrt(n)));
    return out;
}

StoreOptions graph_options() {
    StoreOptions opt;
    opt.exact_search_limit = 32;  // the graph answers from here on
    return opt;
}

// Every stored point is searched for by the graph against an exact scan of the store's own
// vectors; the share of the exact top-5 found.
double graph_recall(const VectorStore& store, const std::string& collection, std::size_t dim, int queries,
                    const Filter& filter = {}) {
    // Scrolls everything, with vectors, in one page, so the exact scan runs on the store's own
    // stored vectors.
    std::vector<Point> all;
    for (const auto& r : store.scroll(collection, {}, 1000000, {}, true).points)
        all.push_back({r.id, r.vector, r.payload});
    std::mt19937 rng(11);
    std::size_t found = 0, wanted = 0;
    for (int t = 0; t < queries; ++t) {
        const auto q = random_vector(rng, dim);
        const auto want = brute(all, q, 5, [&](const Point& p) { return filter.matches(p.payload); });
        for (const auto& id : ids_of(store.search(collection, q, 5, filter)))
            found += std::count(want.begin(), want.end(), id);
        wanted += want.size();
    }
    // When no point matches at all, recall counts as full.
    return wanted ? double(found) / wanted : 1.0;
}

}  // namespace

// A clean close leaves a graph the next open loads; changes made after the last save are
// replayed from the journal; what the open then holds is what the database holds.
TEST(VectorStoreGraph, SavedGraphLoadsAndReplaysLaterChanges) {
    constexpr std::size_t dim = 24;
    {
        VectorStore store(dir(), graph_options());
        store.create_collection("g", dim);
        std::vector<Point> pts;
        for (int i = 0; i < 400; ++i) {
            const std::string id = "p" + std::to_string(i);
            pts.push_back({id, vector_for(id, 0, dim), {{"user_id", i % 2 ? "odd" : "even"}, {"n", i}}});
        }
        // 400 points is far above the limit of 32; closing the store at the end of this block
        // leaves the graph file checked just below.
        store.upsert("g", pts);
    }
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(VectorStore(dir()).graph_file("g"))));
    {
        VectorStore store(dir(), graph_options());
        const auto report = store.index_report("g");
        // The reopened store reports a loaded graph with nothing to replay.
        EXPECT_EQ(report.source, IndexReport::Source::Loaded) << report.reason;
        EXPECT_EQ(report.replayed, 0u);
        EXPECT_EQ(store.count("g"), 400u);
        // Too few to be worth a save at close: they stay in the journal.
        store.upsert("g", {{"new", vector_for("new", 0, dim), {{"user_id", "odd"}}},
                           {"p3", vector_for("p3", 1, dim), {{"user_id", "odd"}, {"n", 3}}}});
        store.delete_points("g", {"p4", "p5"});
        store.set_payload("g", "p6", {{"user_id", "odd"}});
    }
    VectorStore store(dir(), graph_options());
    const auto report = store.index_report("g");
    EXPECT_EQ(report.source, IndexReport::Source::Loaded) << report.reason;
    // Five journal entries: the two upserted points, the two deletions and the payload change.
    EXPECT_EQ(report.replayed, 5u);
    // 400 plus new, minus p4 and p5, gives 399.
    EXPECT_EQ(store.count("g"), 399u);
    EXPECT_TRUE(store.retrieve("g", {"p4", "p5"}).empty());
    EXPECT_EQ(store.retrieve("g", {"p3"}, true)[0].vector, unit_of(vector_for("p3", 1, dim)));
    EXPECT_EQ(store.search("g", vector_for("p3", 1, dim), 1)[0].id, "p3");
    EXPECT_EQ(store.search("g", vector_for("new", 0, dim), 1, Filter::equals("user_id", "odd"))[0].id, "new");
    // 200 odd ids, plus new and the moved p6, minus the deleted odd p5, gives 201.
    EXPECT_EQ(store.count("g", Filter::equals("user_id", "odd")), 201u);
    EXPECT_GE(graph_recall(store, "g", dim, 20, Filter::equals("user_id", "even")), 0.95);
}

// A graph file that does not belong to the database as it is now is refused, the graph is
// rebuilt from the database (and saved, so the open after that loads again).
TEST(VectorStoreGraph, ForeignOrDamagedGraphFileIsRebuilt) {
    constexpr std::size_t dim = 16;
    const QString root = test::temp_root();
    // Writes ids from..to, saves the graphs explicitly, and closes the store when the lambda
    // returns.
    auto fill = [&](const std::string& d, int from, int to) {
        VectorStore store(d, graph_options());
        store.create_collection("g", dim);
        std::vector<Point> pts;
        for (int i = from; i < to; ++i) {
            const std::string id = "p" + std::to_string(i);
            pts.push_back({id, vector_for(id, 0, dim), {{"user_id", "u"}}});
        }
        store.upsert("g", pts);
        store.save_indexes();
    };
    auto graph = [&](const std::string& d) { return QString::fromStdString(VectorStore(d).graph_file("g")); };
    auto db = [&](const std::string& d) { return QString::fromStdString(d) + "/" + VectorStore::kFileName; };

    struct Case {
        const char* name;
        // Leaves the store in `d` with a graph file that must not be used; returns how many
        // points the database holds.
        std::function<std::size_t(const std::string& d)> spoil;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"truncated",
         [&](const std::string& d) {
             fill(d, 0, 200);
             QFile f(graph(d));
             // Keeps the first two thirds of the file.
             f.resize(f.size() * 2 / 3);
             return 200u;
         },
         "cut short"},
        {"one byte flipped",
         [&](const std::string& d) {
             fill(d, 0, 200);
             QByteArray bytes = test::read_file(graph(d));
             // Flips one bit of the middle byte; the expected reason is empty, so any reason text
             // passes.
             bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
             test::write_file(graph(d), bytes);
             return 200u;
         },
         ""},
        {"older than the journal",
         [&](const std::string& d) {
             fill(d, 0, 200);
             const QByteArray old = test::read_file(graph(d));
             fill(d, 200, 260);  // saved again: the journal behind it is trimmed
             test::write_file(graph(d), old);
             // The database now holds 260 points.
             return 260u;
         },
         "older than the journal"},
        {"newer than the database",
         [&](const std::string& d) {
             fill(d, 0, 200);
             const QByteArray before = test::read_file(db(d));
             fill(d, 200, 260);
             QFile::remove(db(d));
             // Restoring the earlier database file leaves a graph saved after 260 points ahead of
             // a database that holds 200.
             test::write_file(db(d), before);
             return 200u;
         },
         "newer than the database"},
        {"another store's",
         [&](const std::string& d) {
             fill(d, 0, 200);
             // A second store with the same ids supplies a graph file of the same shape that
             // belongs to a different database.
             fill(d + "-other", 0, 200);
             const QString mine = graph(d), theirs = graph(d + "-other");
             QFile::remove(mine);
             QFile::copy(theirs, mine);
             return 200u;
         },
         "another database"},
        {"an earlier collection of that name",
         [&](const std::string& d) {
             fill(d, 0, 200);
             const QByteArray old = test::read_file(graph(d));
             {
                 VectorStore store(d, graph_options());
                 // The collection is deleted and then recreated under the same name with 40 other
                 // points, so the old graph matches the name only.
                 store.delete_collection("g");
             }
             fill(d, 300, 340);
             test::write_file(graph(d), old);
             return 40u;
         },
         "earlier collection"},
        {"not a graph file",
         [&](const std::string& d) {
             fill(d, 0, 200);
             // 5000 bytes of filler stand in the place of the graph.
             test::write_file(graph(d), QByteArray(5000, 'x'));
             return 200u;
         },
         "not a graph file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = (root + "/case" + QString::number(n++)).toStdString();
        // Each case gets its own numbered directory.
        const std::size_t points = c.spoil(d);
        {
            VectorStore store(d, graph_options());
            const auto report = store.index_report("g");
            // Every spoiled file is refused and rebuilt from the database. The report carries the
            // case's reason, and the store holds the database's point count.
            EXPECT_EQ(report.source, IndexReport::Source::Rebuilt);
            EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
            EXPECT_EQ(store.count("g"), points);
            EXPECT_GE(graph_recall(store, "g", dim, 10), 0.95);
        }
        // The rebuild saved a new graph, so the next open loads it.
        VectorStore again(d, graph_options());
        EXPECT_EQ(again.index_report("g").source, IndexReport::Source::Loaded)
            << again.index_report("g").reason;
        EXPECT_EQ(again.count("g"), points);
    }
}

// Filters are resolved to per-field columns; they must keep JSON's equality (2 == 2.0, null
// is not absent) and follow every payload change, on the graph path as on the exact one.
TEST(VectorStoreGraph, FilterColumnsKeepJsonEqualityAndFollowChanges) {
    constexpr std::size_t dim = 8;
    VectorStore store(dir(), graph_options());
    store.create_collection("f", dim);
    // Eight values are cycled by i % 8: 2 and 2.0, and -0.0 and 0, differ only in number type or
    // sign; "2" is a string, true a boolean and null a present null.
    const std::vector<json> values = {2, 2.0, "2", nullptr, true, json::object(), -0.0, 0};
    std::vector<Point> pts;
    for (int i = 0; i < 240; ++i) {
        const std::string id = "p" + std::to_string(i);
        json payload = {{"m", {{"k", i % 3}}}};
        const json& v = values[i % values.size()];
        // The object entry only marks a position: points there get no n key at all, which is not
        // the same as n holding null.
        if (!v.is_object()) payload["n"] = v;
        pts.push_back({id, vector_for(id, 0, dim), payload});
    }
    store.upsert("f", pts);
    // For each value, with and without negation and always with m.k == 1, the count and a search
    // for 300 hits must equal the number of payloads that the filter's own matches accepts.
    auto check = [&] {
        std::vector<Point> all;
        for (const auto& r : store.scroll("f", {}, 1000).points) all.push_back({r.id, {}, r.payload});
        for (const json& v : values) {
            for (bool negate : {false, true}) {
                Filter f;
                (negate ? f.must_not : f.must).push_back({"n", v});
                f.must.push_back({"m.k", 1});
                std::size_t want = 0;
                for (const auto& p : all) want += f.matches(p.payload);
                SCOPED_TRACE(f.to_json().dump());
                EXPECT_EQ(store.count("f", f), want);
                const auto hits = store.search("f", vector_for("q", 0, dim), 300, f);
                EXPECT_EQ(hits.size(), want);
                for (const auto& h : hits) EXPECT_TRUE(f.matches(h.payload));
            }
        }
    };
    check();
    // The changes cover every write path: a merged payload, an overwrite with an explicit null, a
    // re-upsert with a new vector, a new point and deletions. check then runs again over the
    // changed columns.
    store.set_payload("f", "p1", {{"n", 2}});
    store.overwrite_payload("f", "p4", {{"m", {{"k", 1}}}, {"n", nullptr}});
    store.upsert("f", {{"p7", vector_for("p7", 1, dim), {{"m", {{"k", 1}}}, {"n", 2.0}}},
                       {"x", vector_for("x", 0, dim), {{"m", {{"k", 1}}}, {"n", "2"}}}});
    store.delete_points("f", {"p0", "p10"});
    check();
}

// After an open a filter's column is read in only as searches reach its elements: searches
// running side by side read cells at once, cells written by changes in between stay right, and
// every answer is what the payloads say.
TEST(VectorStoreGraph, ColumnsReadInBySearchesAgreeWithThePayloads) {
    constexpr std::size_t dim = 16;
    std::vector<Point> pts;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "p" + std::to_string(i);
        pts.push_back({id, vector_for(id, 0, dim), {{"user_id", i % 3 ? "a" : "b"}, {"n", i % 7}}});
    }
    {
        // Closing this first store saves the graph, so the reopen below loads it instead of
        // rebuilding.
        VectorStore store(dir(), graph_options());
        store.create_collection("lazy", dim);
        store.upsert("lazy", pts);
    }
    VectorStore store(dir(), graph_options());
    ASSERT_EQ(store.index_report("lazy").source, IndexReport::Source::Loaded);
    auto check = [&](const Filter& f, int seed) {
        std::mt19937 rng(seed);
        for (int t = 0; t < 10; ++t) {
            // One in three points is b and the rest are a, so either filter has far more than
            // eight matches and exactly eight hits are required.
            const auto hits = store.search("lazy", random_vector(rng, dim), 8, f);
            EXPECT_EQ(hits.size(), 8u);
            for (const auto& h : hits) EXPECT_TRUE(f.matches(h.payload)) << h.payload.dump();
        }
    };
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t)
        searchers.emplace_back([&, t] { check(Filter::equals("user_id", t % 2 ? "a" : "b"), t); });
    for (auto& t : searchers) t.join();
    // A value first met in a filter, before any cell holding it was read.
    store.set_payload("lazy", "p5", {{"user_id", "c"}});
    // Queries with p5's own vector; only p5 holds c, so there must be exactly one hit.
    const auto only = store.search("lazy", vector_for("p5", 0, dim), 3, Filter::equals("user_id", "c"));
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].id, "p5");
    Filter not_b;
    not_b.must_not.push_back({"user_id", "b"});
    // Combines a negated condition and a plain one on two columns. p5 had n = 5, so its change
    // does not affect the count taken over the original payloads.
    not_b.must.push_back({"n", 3});
    check(not_b, 9);
    EXPECT_EQ(store.count("lazy", not_b),
              std::size_t(std::count_if(pts.begin(), pts.end(), [](const Point& p) {
                  return p.payload["user_id"] != "b" && p.payload["n"] == 3;
              })));
}

// ---- Killed writer with saves --------------------------------------------------------------

namespace {

// One step of the child's write schedule, which the parent rebuilds to know what the store should
// hold.
struct KillOp {
    enum Kind { Upsert, Delete, Save } kind;
    std::vector<std::string> ids;
    int version = 0;  // the vector version an upsert writes
};

// The child's writes, in order: batches of ten points, half of an older batch deleted every
// other step, one point moved to a new vector every third, the graphs saved every fourth.
std::vector<KillOp> kill_schedule(int round, int steps) {
    std::vector<KillOp> ops;
    auto id = [&](int s, int j) {
        return "r" + std::to_string(round) + "-" + std::to_string(s) + "-" + std::to_string(j);
    };
    for (int s = 0; s < steps; ++s) {
        // Every step upserts ten fresh ids at version 0.
        KillOp up{KillOp::Upsert, {}, 0};
        for (int j = 0; j < 10; ++j) up.ids.push_back(id(s, j));
        ops.push_back(up);
        if (s % 2 == 1) {
            KillOp del{KillOp::Delete, {}, 0};
            // Odd steps delete the first five ids of the previous step.
            for (int j = 0; j < 5; ++j) del.ids.push_back(id(s - 1, j));
            ops.push_back(del);
        }
        // Steps 2, 5, 8 and so on rewrite the previous step's last id, which was never deleted, at
        // version 1.
        if (s % 3 == 2) ops.push_back({KillOp::Upsert, {id(s - 1, 9)}, 1});
        // Steps 3, 7, 11 and so on save the graphs; the whole schedule depends only on the round,
        // so the parent can rebuild it.
        if (s % 4 == 3) ops.push_back({KillOp::Save, {}, 0});
    }
    return ops;
}

constexpr std::size_t kKillDim = 32;

}  // namespace

TEST(VectorStoreKill, ChildWriterWithSaves) {
    const char* target = std::getenv("LUMORA_VS_KILL_SAVES_DIR");
    if (!target) GTEST_SKIP() << "runs only as the child of KilledWriterWithSavesKeepsTheDatabaseTruth";
    // The round number goes into every id, so each round writes new points and leaves those of
    // earlier rounds as they were.
    const int round = std::atoi(std::getenv("LUMORA_VS_KILL_ROUND"));
    VectorStore store(target, graph_options());
    store.create_collection("k", kKillDim);
    int n = 0;
    // The schedule is far longer than any round lasts; only the kill ends the loop.
    for (const auto& op : kill_schedule(round, 100000)) {
        if (op.kind == KillOp::Upsert) {
            std::vector<Point> pts;
            for (const auto& id : op.ids)
                pts.push_back({id, vector_for(id, op.version, kKillDim), {{"user_id", n % 2 ? "a" : "b"}}});
            store.upsert("k", pts);
        } else if (op.kind == KillOp::Delete) {
            store.delete_points("k", op.ids);
        } else {
            store.save_indexes();
        }
        // "done n" is printed only after operation n has returned.
        std::printf("done %d\n", n++);
        std::fflush(stdout);
    }
}

// The child is killed at random moments, in the middle of a write or a graph save as likely
// as between them. Each open after a kill holds exactly what the database committed: every
// point written and not deleted, with its latest vector, no deleted point, and a graph that
// agrees with an exact scan.
TEST(VectorStoreKill, KilledWriterWithSavesKeepsTheDatabaseTruth) {
    const QString target = test::temp_root() + "/killed-saves";
    std::map<std::string, int> truth;  // id -> vector version, carried over the rounds
    // A nondeterministic seed, so the stop point and the kill delay differ on every run.
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 4; ++round) {
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("LUMORA_VS_KILL_SAVES_DIR", target);
        env.insert("LUMORA_VS_KILL_ROUND", QString::number(round));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=VectorStoreKill.ChildWriterWithSaves"});
        ASSERT_TRUE(child.waitForStarted(10000));
        // Waits until operation 10 to 49 has been reported.
        const int want = 10 + int(rng() % 40);
        int last = -1;
        QByteArray out;
        while (last < want && child.waitForReadyRead(20000)) {
            out += child.readAllStandardOutput();
            for (const auto& l : out.split('\n'))
                if (l.startsWith("done ")) last = std::max(last, l.mid(5).toInt());
        }
        ASSERT_GE(last, want) << out.toStdString();
        QThread::usleep(rng() % 20000);  // lands anywhere in the next write or save
        child.kill();
        child.waitForFinished(10000);
        // Lines flushed before the kill but not yet read are picked up too, so last is the final
        // reported operation.
        out += child.readAllStandardOutput();
        for (const auto& l : out.split('\n'))
            if (l.startsWith("done ")) last = std::max(last, l.mid(5).toInt());

        // What the logged operations left, and what the one after them may have added.
        const auto ops = kill_schedule(round, last / 2 + 4);
        // before replays the carried-over truth plus every reported operation.
        std::map<std::string, int> before = truth;
        for (int i = 0; i <= last; ++i)
            for (const auto& id : ops[i].ids) {
                if (ops[i].kind == KillOp::Delete)
                    before.erase(id);
                else
                    before[id] = ops[i].version;
            }
        // after also applies the one operation that may have been in flight at the kill; a save
        // has no ids and changes nothing here.
        std::map<std::string, int> after = before;
        for (const auto& id : ops[last + 1].ids) {
            if (ops[last + 1].kind == KillOp::Delete)
                after.erase(id);
            else
                after[id] = ops[last + 1].version;
        }

        VectorStore store(target.toStdString(), graph_options());
        ASSERT_TRUE(store.collection_exists("k"));
        // A save went through before the kill, and a kill inside a later one leaves the
        // earlier file whole: the graph is always loaded, never rebuilt.
        EXPECT_EQ(store.index_report("k").source, IndexReport::Source::Loaded)
            << "round " << round << ": " << store.index_report("k").reason;
        std::map<std::string, int> held;
        for (const auto& r : store.scroll("k", {}, 1000000, {}, true).points) {
            // Each held point must match one of the two states, with the exact unit vector of the
            // version that state expects.
            const bool as_before =
                before.count(r.id) && r.vector == unit_of(vector_for(r.id, before[r.id], kKillDim));
            const bool as_after =
                after.count(r.id) && r.vector == unit_of(vector_for(r.id, after[r.id], kKillDim));
            EXPECT_TRUE(as_before || as_after)
                << "round " << round << ": " << r.id << " should not be there as it is";
            // The next round's truth follows what the store actually holds, so an in-flight
            // operation that did commit carries over.
            held[r.id] = as_before ? before[r.id] : after[r.id];
        }
        // A point present in both states must survive; only one that the in-flight operation
        // removes may be gone.
        for (const auto& entry : before) {
            if (after.count(entry.first)) {
                EXPECT_TRUE(held.count(entry.first)) << "round " << round << ": lost " << entry.first;
            }
        }
        // Graph recall is checked with and without the user filter.
        EXPECT_GE(graph_recall(store, "k", kKillDim, 20, Filter::equals("user_id", "a")), 0.95)
            << "round " << round;
        EXPECT_GE(graph_recall(store, "k", kKillDim, 20), 0.95) << "round " << round;
        truth = held;
    }
}
