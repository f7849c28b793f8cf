#include "platform/vectorstore/vector_store.h"

#include <QDir>
#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "platform/sqlite_db.h"

// hnswlib 0.6 defines non-inline functions and globals in its headers, so a second program
// part that includes it (the benchmark's plain-hnswlib baseline) would collide at link time.
// Its standard headers come first; the library itself is then enclosed in a private namespace.
#include <assert.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cassert>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <list>
#include <random>
#include <unordered_set>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>
#endif
namespace lumora::vectorstore::hnsw_private {
#include <hnswlib/hnswlib.h>
}  // namespace lumora::vectorstore::hnsw_private

namespace lumora::vectorstore {

namespace hnsw = hnsw_private::hnswlib;

Q_LOGGING_CATEGORY(lcVectorStore, "vectorstore")

namespace {

using Label = hnsw::labeltype;
using Internal = hnsw::tableint;

const json* lookup(const json& payload, const std::string& dotted) {
    const json* cur = &payload;
    std::size_t start = 0;
    while (true) {
        if (!cur->is_object()) return nullptr;
        const std::size_t dot = dotted.find('.', start);
        const std::string part =
            dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto it = cur->find(part);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        if (dot == std::string::npos) return cur;
        start = dot + 1;
    }
}

bool holds(const Condition& c, const json& payload) {
    const json* v = lookup(payload, c.key);
    return v && *v == c.value;
}

std::vector<Condition> conditions_from(const json& list, const char* member) {
    if (!list.is_array()) throw StoreError(std::string("filter member '") + member + "' must be a list");
    std::vector<Condition> out;
    for (const auto& c : list) {
        if (!c.is_object()) throw StoreError("a filter condition must be an object");
        const auto key = c.find("key");
        if (key == c.end() || !key->is_string() || key->get<std::string>().empty())
            throw StoreError("a filter condition needs a non-empty 'key'");
        const auto match = c.find("match");
        if (match == c.end() || !match->is_object())
            throw StoreError("a filter condition needs a 'match' object");
        const auto value = match->find("value");
        if (value == match->end()) throw StoreError("a filter match needs a 'value'");
        if (value->is_structured())
            throw StoreError("a filter match value must be a string, number, boolean or null");
        out.push_back({key->get<std::string>(), *value});
    }
    return out;
}

json conditions_to(const std::vector<Condition>& list) {
    json out = json::array();
    for (const auto& c : list) out.push_back({{"key", c.key}, {"match", {{"value", c.value}}}});
    return out;
}

// Unit vector of `v`, in double precision; throws for a wrong size, a non-finite value or
// the zero vector (which has no direction to compare).
std::vector<double> unit(const std::vector<float>& v, std::size_t dim) {
    if (v.size() != dim)
        throw StoreError("vector has " + std::to_string(v.size()) + " dimensions, the collection " +
                         std::to_string(dim));
    double norm = 0;
    for (float x : v) {
        if (!std::isfinite(x)) throw StoreError("vector holds a value that is not a finite number");
        norm += static_cast<double>(x) * x;
    }
    norm = std::sqrt(norm);
    if (!(norm > 0) || !std::isfinite(norm)) throw StoreError("vector has zero length");
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
    return out;
}

std::vector<float> to_float(const std::vector<double>& v) {
    return std::vector<float>(v.begin(), v.end());
}

double dot(const std::vector<double>& q, const float* x) {
    double s = 0;
    for (std::size_t i = 0; i < q.size(); ++i) s += q[i] * x[i];
    return s;
}

// The payload exactly as it will read back from the database (invalid UTF-8 replaced).
json canonical(const json& payload, std::string* text) {
    if (!payload.is_object()) throw StoreError("payload must be a JSON object");
    *text = jsonfile::dump(payload, -1);
    return json::parse(*text);
}

}  // namespace

void WriterFirstLock::lock() {
    std::unique_lock<std::mutex> l(m_);
    ++writers_waiting_;
    cv_.wait(l, [&] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
}

void WriterFirstLock::unlock() {
    {
        std::lock_guard<std::mutex> l(m_);
        writing_ = false;
    }
    cv_.notify_all();
}

void WriterFirstLock::lock_shared() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
}

void WriterFirstLock::unlock_shared() {
    bool last;
    {
        std::lock_guard<std::mutex> l(m_);
        last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
}

bool Filter::matches(const json& payload) const {
    for (const auto& c : must)
        if (!holds(c, payload)) return false;
    for (const auto& c : must_not)
        if (holds(c, payload)) return false;
    return true;
}

Filter Filter::equals(std::string key, json value) {
    Filter f;
    f.must.push_back({std::move(key), std::move(value)});
    return f;
}

Filter Filter::from_json(const json& filter) {
    Filter f;
    if (filter.is_null()) return f;
    if (!filter.is_object()) throw StoreError("filter must be a JSON object");
    for (auto it = filter.begin(); it != filter.end(); ++it) {
        if (it.key() == "must")
            f.must = conditions_from(it.value(), "must");
        else if (it.key() == "must_not")
            f.must_not = conditions_from(it.value(), "must_not");
        else
            throw StoreError("unknown filter member '" + it.key() + "'");
    }
    return f;
}

json Filter::to_json() const {
    json out = json::object();
    if (!must.empty()) out["must"] = conditions_to(must);
    if (!must_not.empty()) out["must_not"] = conditions_to(must_not);
    return out;
}

struct VectorStore::Db {
    explicit Db(const std::string& path) : db(path) {
        db.exec(
            "CREATE TABLE IF NOT EXISTS collections(name TEXT PRIMARY KEY, dimension INTEGER NOT NULL, "
            "distance TEXT NOT NULL DEFAULT 'cosine');"
            "CREATE TABLE IF NOT EXISTS points(collection TEXT NOT NULL, id TEXT NOT NULL, vector BLOB NOT "
            "NULL, "
            "payload TEXT NOT NULL, UNIQUE(collection, id));");
    }
    sqlite::Database db;
};

struct VectorStore::Collection {
    struct Entry {
        std::string id;
        json payload;
        Internal internal = 0;
    };

    std::string name;
    std::size_t dim = 0;
    const StoreOptions* options = nullptr;
    std::unique_ptr<hnsw::InnerProductSpace> space;
    std::unique_ptr<hnsw::HierarchicalNSW<float>> index;
    std::unordered_map<Label, Entry> entries;
    std::map<std::string, Label> by_id;
    Label next_label = 0;

    Collection(std::string n, std::size_t d, const StoreOptions* o) : name(std::move(n)), dim(d), options(o) {
        space = std::make_unique<hnsw::InnerProductSpace>(dim);
        index = make_index(1024);
    }

    std::unique_ptr<hnsw::HierarchicalNSW<float>> make_index(std::size_t capacity) const {
        // hnswlib 0.6's search prefetches the entry after a node's last neighbour; on the upper
        // levels a full neighbour list ends its allocation, so that read went past it. The
        // lists are therefore allocated for M + 1 neighbours and filled to M, as in a graph
        // built with M: same links, same level distribution, one spare slot at each list's end.
        const std::size_t m = std::max<std::size_t>(options->hnsw_m, 2);
        auto index = std::make_unique<hnsw::HierarchicalNSW<float>>(
            space.get(), std::max<std::size_t>(capacity, 16), m + 1, options->hnsw_ef_construction, 100);
        index->M_ = m;
        index->maxM_ = m;
        index->maxM0_ = 2 * m;
        index->ef_construction_ = std::max<std::size_t>(options->hnsw_ef_construction, m);
        index->mult_ = 1 / std::log(double(m));
        return index;
    }

    const float* data(Internal internal) const {
        return reinterpret_cast<const float*>(index->getDataByInternalId(internal));
    }

    void reserve(std::size_t more) {
        const std::size_t need = index->cur_element_count + more;
        if (need <= index->max_elements_) return;
        index->resizeIndex(std::max(need, index->max_elements_ * 2));
    }

    // Adds vectors (unit length) under fresh labels, in parallel when there are many.
    std::vector<Internal> add_all(const std::vector<const float*>& vectors, const std::vector<Label>& labels,
                                  unsigned threads) {
        reserve(vectors.size());
        std::vector<Internal> internals(vectors.size());
        auto work = [&](std::size_t from, std::size_t step) {
            for (std::size_t i = from; i < vectors.size(); i += step)
                internals[i] = index->addPoint(vectors[i], labels[i], -1);
        };
        if (threads <= 1 || vectors.size() < 2048) {
            work(0, 1);
        } else {
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t, threads);
            for (auto& t : pool) t.join();
        }
        return internals;
    }

    // A graph with more deleted slots than live points is rebuilt from the live ones.
    void compact_if_needed() {
        const std::size_t dead = index->num_deleted_;
        if (dead <= std::max<std::size_t>(1024, entries.size())) return;
        std::vector<std::vector<float>> copies;
        std::vector<Label> labels;
        copies.reserve(entries.size());
        for (const auto& [label, e] : entries) {
            copies.emplace_back(data(e.internal), data(e.internal) + dim);
            labels.push_back(label);
        }
        index = make_index(entries.size() * 2);
        std::vector<const float*> ptrs;
        for (const auto& c : copies) ptrs.push_back(c.data());
        const auto internals = add_all(ptrs, labels, 1);
        for (std::size_t i = 0; i < labels.size(); ++i) entries[labels[i]].internal = internals[i];
    }

    void remove(Label label) {
        const auto it = entries.find(label);
        if (it == entries.end()) return;
        index->markDeletedInternal(it->second.internal);
        by_id.erase(it->second.id);
        entries.erase(it);
    }

    struct Hit {
        double score;
        Label label;
    };

    std::vector<Hit> exact(const std::vector<double>& q, const std::vector<float>& qf, std::size_t limit,
                           const Filter& filter) const {
        // Float distances (SIMD) choose a generous shortlist; doubles decide its order.
        const std::size_t shortlist = limit * 2 + 8;
        using Item = std::pair<float, Label>;  // distance, label; largest distance on top
        std::priority_queue<Item> heap;
        auto dist = space->get_dist_func();
        void* param = space->get_dist_func_param();
        for (const auto& [label, e] : entries) {
            if (!filter.empty() && !filter.matches(e.payload)) continue;
            const float d = dist(qf.data(), data(e.internal), param);
            if (heap.size() < shortlist) {
                heap.emplace(d, label);
            } else if (d < heap.top().first) {
                heap.pop();
                heap.emplace(d, label);
            }
        }
        std::vector<Hit> hits;
        while (!heap.empty()) {
            const Label l = heap.top().second;
            hits.push_back({dot(q, data(entries.at(l).internal)), l});
            heap.pop();
        }
        return hits;
    }

    // hnswlib's layered search with the filter applied at the bottom layer: every node is
    // walked through, only matching live nodes become results.
    std::vector<Hit> graph(const std::vector<double>& q, const std::vector<float>& qf, std::size_t ef,
                           const Filter& filter) const {
        const auto& h = *index;
        if (h.cur_element_count == 0) return {};
        auto dist = space->get_dist_func();
        void* param = space->get_dist_func_param();
        const void* query = qf.data();

        Internal cur = h.enterpoint_node_;
        float cur_dist = dist(query, h.getDataByInternalId(cur), param);
        for (int level = h.maxlevel_; level > 0; --level) {
            bool changed = true;
            while (changed) {
                changed = false;
                const unsigned* list = h.get_linklist(cur, level);
                const int size = h.getListCount(const_cast<unsigned*>(list));
                const Internal* links = reinterpret_cast<const Internal*>(list + 1);
                for (int i = 0; i < size; ++i) {
                    const float d = dist(query, h.getDataByInternalId(links[i]), param);
                    if (d < cur_dist) {
                        cur_dist = d;
                        cur = links[i];
                        changed = true;
                    }
                }
            }
        }

        auto accept = [&](Internal id) {
            if (h.isMarkedDeleted(id)) return false;
            if (filter.empty()) return true;
            const auto it = entries.find(h.getExternalLabel(id));
            return it != entries.end() && filter.matches(it->second.payload);
        };

        using Item = std::pair<float, Internal>;
        std::priority_queue<Item> top;         // farthest on top
        std::priority_queue<Item> candidates;  // negated distance: nearest on top
        auto* visited = h.visited_list_pool_->getFreeVisitedList();
        auto* mass = visited->mass;
        const auto tag = visited->curV;

        float bound = std::numeric_limits<float>::max();
        if (accept(cur)) {
            top.emplace(cur_dist, cur);
            bound = cur_dist;
        }
        candidates.emplace(-cur_dist, cur);
        mass[cur] = tag;
        while (!candidates.empty()) {
            const Item c = candidates.top();
            if (-c.first > bound && top.size() == ef) break;
            candidates.pop();
            const unsigned* list = h.get_linklist0(c.second);
            const std::size_t size = h.getListCount(const_cast<unsigned*>(list));
            const Internal* links = reinterpret_cast<const Internal*>(list + 1);
            for (std::size_t j = 0; j < size; ++j) {
                const Internal n = links[j];
                if (mass[n] == tag) continue;
                mass[n] = tag;
                const float d = dist(query, h.getDataByInternalId(n), param);
                if (top.size() < ef || d < bound) {
                    candidates.emplace(-d, n);
                    if (accept(n)) top.emplace(d, n);
                    if (top.size() > ef) top.pop();
                    if (!top.empty()) bound = top.top().first;
                }
            }
        }
        h.visited_list_pool_->releaseVisitedList(visited);

        std::vector<Hit> hits;
        hits.reserve(top.size());
        while (!top.empty()) {
            const Internal id = top.top().second;
            hits.push_back({dot(q, data(id)), h.getExternalLabel(id)});
            top.pop();
        }
        return hits;
    }
};

VectorStore::VectorStore(const std::string& directory, StoreOptions options)
    : directory_(directory), options_(options) {
    if (!QDir().mkpath(QString::fromStdString(directory)))
        throw StoreError("cannot create the vector store folder " + directory);
    if (options_.build_threads == 0)
        options_.build_threads = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    try {
        db_ = std::make_unique<Db>(directory + "/" + kFileName);
        sqlite::Statement cols(db_->db.handle(), "SELECT name, dimension FROM collections ORDER BY name");
        while (cols.step()) {
            const std::int64_t dim = cols.integer(1);
            if (dim <= 0) {
                qCWarning(lcVectorStore).noquote()
                    << "集合维度无效，已跳过:" << QString::fromStdString(cols.text(0));
                continue;
            }
            collections_.push_back(
                std::make_unique<Collection>(cols.text(0), static_cast<std::size_t>(dim), &options_));
        }
        for (auto& c : collections_) {
            sqlite::Statement rows(db_->db.handle(),
                                   "SELECT id, vector, payload FROM points WHERE collection = ?");
            rows.bind(1, c->name);
            std::vector<std::vector<float>> vectors;
            std::vector<Label> labels;
            std::size_t skipped = 0;
            while (rows.step()) {
                const std::size_t bytes = rows.bytes(1);
                auto payload = jsonfile::parse(rows.text(2));
                if (bytes != c->dim * sizeof(float) || !payload || !payload->is_object()) {
                    ++skipped;
                    continue;
                }
                std::vector<float> v(c->dim);
                std::memcpy(v.data(), rows.blob(1), bytes);
                const Label label = c->next_label++;
                Collection::Entry e;
                e.id = rows.text(0);
                e.payload = std::move(*payload);
                c->by_id[e.id] = label;
                c->entries.emplace(label, std::move(e));
                vectors.push_back(std::move(v));
                labels.push_back(label);
            }
            if (skipped)
                qCWarning(lcVectorStore).noquote() << "集合" << QString::fromStdString(c->name) << "中有"
                                                   << skipped << "个无法读取的点，已跳过";
            std::vector<const float*> ptrs;
            ptrs.reserve(vectors.size());
            for (const auto& v : vectors) ptrs.push_back(v.data());
            c->index = c->make_index(vectors.size() + vectors.size() / 4 + 16);
            const auto internals = c->add_all(ptrs, labels, options_.build_threads);
            for (std::size_t i = 0; i < labels.size(); ++i) c->entries[labels[i]].internal = internals[i];
        }
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    } catch (const std::bad_alloc&) {
        throw StoreError("not enough memory to open the vector store");
    } catch (const std::runtime_error& e) {
        throw StoreError(std::string("vector index: ") + e.what());
    }
}

VectorStore::~VectorStore() = default;

VectorStore::Collection& VectorStore::find(const std::string& name) const {
    for (const auto& c : collections_)
        if (c->name == name) return *c;
    throw StoreError("collection '" + name + "' does not exist");
}

bool VectorStore::collection_exists(const std::string& name) const {
    std::shared_lock lock(mutex_);
    for (const auto& c : collections_)
        if (c->name == name) return true;
    return false;
}

void VectorStore::create_collection(const std::string& name, std::size_t dimension) {
    if (name.empty()) throw StoreError("collection name is empty");
    if (dimension == 0 || dimension > 65536) throw StoreError("collection dimension out of range");
    std::unique_lock lock(mutex_);
    for (const auto& c : collections_) {
        if (c->name != name) continue;
        if (c->dim != dimension)
            throw StoreError("collection '" + name + "' exists with dimension " + std::to_string(c->dim));
        return;
    }
    try {
        sqlite::Statement st(db_->db.handle(), "INSERT INTO collections(name, dimension) VALUES(?, ?)");
        st.bind(1, name).bind(2, static_cast<std::int64_t>(dimension)).run();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    collections_.push_back(std::make_unique<Collection>(name, dimension, &options_));
}

void VectorStore::delete_collection(const std::string& name) {
    std::unique_lock lock(mutex_);
    find(name);
    try {
        sqlite::Transaction tx(db_->db);
        sqlite::Statement(db_->db.handle(), "DELETE FROM points WHERE collection = ?").bind(1, name).run();
        sqlite::Statement(db_->db.handle(), "DELETE FROM collections WHERE name = ?").bind(1, name).run();
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    collections_.erase(std::remove_if(collections_.begin(), collections_.end(),
                                      [&](const auto& c) { return c->name == name; }),
                       collections_.end());
}

std::vector<std::string> VectorStore::collections() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : collections_) out.push_back(c->name);
    return out;
}

std::size_t VectorStore::dimension(const std::string& collection) const {
    std::shared_lock lock(mutex_);
    return find(collection).dim;
}

std::size_t VectorStore::count(const std::string& collection, const Filter& filter) const {
    std::shared_lock lock(mutex_);
    const Collection& c = find(collection);
    if (filter.empty()) return c.entries.size();
    std::size_t n = 0;
    for (const auto& [label, e] : c.entries)
        if (filter.matches(e.payload)) ++n;
    return n;
}

void VectorStore::upsert(const std::string& collection, const std::vector<Point>& points) {
    if (points.empty()) return;
    std::unique_lock lock(mutex_);
    Collection& c = find(collection);

    struct Prepared {
        const Point* point;
        std::vector<float> unit;
        std::string payload_text;
        json payload;
    };
    std::vector<Prepared> prepared;
    prepared.reserve(points.size());
    std::map<std::string, std::size_t> last;  // a repeated id: the last one wins, as in one-by-one writes
    for (const auto& p : points) {
        if (p.id.empty()) throw StoreError("point id is empty");
        Prepared pr;
        pr.point = &p;
        pr.unit = to_float(unit(p.vector, c.dim));
        pr.payload = canonical(p.payload, &pr.payload_text);
        last[p.id] = prepared.size();
        prepared.push_back(std::move(pr));
    }

    try {
        sqlite::Transaction tx(db_->db);
        sqlite::Statement st(db_->db.handle(),
                             "INSERT INTO points(collection, id, vector, payload) VALUES(?, ?, ?, ?) "
                             "ON CONFLICT(collection, id) DO UPDATE SET vector = excluded.vector, "
                             "payload = excluded.payload");
        for (const auto& pr : prepared) {
            st.reset();
            st.bind(1, collection)
                .bind(2, pr.point->id)
                .bind_blob(3, pr.unit.data(), pr.unit.size() * sizeof(float))
                .bind(4, pr.payload_text)
                .run();
        }
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }

    // The database holds the change; the in-memory copy follows it.
    std::vector<const float*> fresh;
    std::vector<Label> labels;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        Prepared& pr = prepared[i];
        if (last[pr.point->id] != i) continue;
        const auto known = c.by_id.find(pr.point->id);
        if (known != c.by_id.end()) {
            auto& e = c.entries.at(known->second);
            if (std::memcmp(c.data(e.internal), pr.unit.data(), c.dim * sizeof(float)) == 0) {
                e.payload = std::move(pr.payload);
                continue;
            }
            c.remove(known->second);
        }
        const Label label = c.next_label++;
        Collection::Entry e;
        e.id = pr.point->id;
        e.payload = std::move(pr.payload);
        c.by_id[e.id] = label;
        c.entries.emplace(label, std::move(e));
        fresh.push_back(pr.unit.data());
        labels.push_back(label);
    }
    try {
        const auto internals = c.add_all(fresh, labels, options_.build_threads);
        for (std::size_t i = 0; i < labels.size(); ++i) c.entries[labels[i]].internal = internals[i];
        c.compact_if_needed();
    } catch (const std::exception& e) {
        // Only memory exhaustion gets here; the points are on disk and come back at the next open.
        for (Label l : labels) {
            const auto it = c.entries.find(l);
            if (it != c.entries.end()) {
                c.by_id.erase(it->second.id);
                c.entries.erase(it);
            }
        }
        throw StoreError(std::string("vector index: ") + e.what());
    }
}

std::vector<ScoredPoint> VectorStore::search(const std::string& collection, const std::vector<float>& query,
                                             std::size_t limit, const Filter& filter) const {
    std::shared_lock lock(mutex_);
    const Collection& c = find(collection);
    const std::vector<double> q = unit(query, c.dim);
    if (limit == 0 || c.entries.empty()) return {};
    const std::vector<float> qf = to_float(q);

    std::vector<Collection::Hit> hits;
    if (c.entries.size() <= options_.exact_search_limit) {
        hits = c.exact(q, qf, limit, filter);
    } else {
        const std::size_t ef = std::max(options_.hnsw_ef_search, limit * 4);
        hits = c.graph(q, qf, ef, filter);
        // Too few matches in the graph's reach: the filter is selective, so count exactly.
        if (hits.size() < limit) hits = c.exact(q, qf, limit, filter);
    }
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    if (hits.size() > limit) hits.resize(limit);
    std::vector<ScoredPoint> out;
    out.reserve(hits.size());
    for (const auto& h : hits) {
        const auto& e = c.entries.at(h.label);
        out.push_back({e.id, h.score, e.payload});
    }
    return out;
}

std::vector<Record> VectorStore::retrieve(const std::string& collection, const std::vector<std::string>& ids,
                                          bool with_vectors) const {
    std::shared_lock lock(mutex_);
    const Collection& c = find(collection);
    std::vector<Record> out;
    for (const auto& id : ids) {
        const auto it = c.by_id.find(id);
        if (it == c.by_id.end()) continue;
        const auto& e = c.entries.at(it->second);
        Record r{e.id, e.payload, {}};
        if (with_vectors) r.vector.assign(c.data(e.internal), c.data(e.internal) + c.dim);
        out.push_back(std::move(r));
    }
    return out;
}

ScrollPage VectorStore::scroll(const std::string& collection, const Filter& filter, std::size_t limit,
                               const std::string& offset, bool with_vectors) const {
    std::shared_lock lock(mutex_);
    const Collection& c = find(collection);
    ScrollPage page;
    for (auto it = c.by_id.lower_bound(offset); it != c.by_id.end(); ++it) {
        const auto& e = c.entries.at(it->second);
        if (!filter.matches(e.payload)) continue;
        if (page.points.size() == limit) {
            page.next_offset = e.id;
            break;
        }
        Record r{e.id, e.payload, {}};
        if (with_vectors) r.vector.assign(c.data(e.internal), c.data(e.internal) + c.dim);
        page.points.push_back(std::move(r));
    }
    return page;
}

void VectorStore::overwrite_payload(const std::string& collection, const std::string& id,
                                    const json& payload) {
    if (overwrite_payloads(collection, {{id, payload}}) == 0)
        throw StoreError("point '" + id + "' does not exist in collection '" + collection + "'");
}

std::size_t VectorStore::overwrite_payloads(const std::string& collection,
                                            const std::vector<std::pair<std::string, json>>& payloads) {
    std::unique_lock lock(mutex_);
    return write_payloads(find(collection), payloads);
}

std::size_t VectorStore::write_payloads(Collection& c,
                                        const std::vector<std::pair<std::string, json>>& payloads) {
    std::vector<std::pair<std::uint64_t, json>> changes;
    std::vector<std::string> texts;
    for (const auto& [id, payload] : payloads) {
        const auto it = c.by_id.find(id);
        if (it == c.by_id.end()) continue;
        std::string text;
        changes.emplace_back(it->second, canonical(payload, &text));
        texts.push_back(std::move(text));
    }
    if (changes.empty()) return 0;
    try {
        sqlite::Transaction tx(db_->db);
        sqlite::Statement st(db_->db.handle(),
                             "UPDATE points SET payload = ? WHERE collection = ? AND id = ?");
        for (std::size_t i = 0; i < changes.size(); ++i) {
            st.reset();
            st.bind(1, texts[i]).bind(2, c.name).bind(3, c.entries.at(changes[i].first).id).run();
        }
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    for (auto& [label, payload] : changes) c.entries.at(label).payload = std::move(payload);
    return changes.size();
}

void VectorStore::set_payload(const std::string& collection, const std::string& id, const json& values) {
    if (!values.is_object()) throw StoreError("payload values must be a JSON object");
    std::unique_lock lock(mutex_);
    Collection& c = find(collection);
    const auto it = c.by_id.find(id);
    if (it == c.by_id.end())
        throw StoreError("point '" + id + "' does not exist in collection '" + collection + "'");
    json merged = c.entries.at(it->second).payload;
    for (auto v = values.begin(); v != values.end(); ++v) merged[v.key()] = v.value();
    write_payloads(c, {{id, merged}});
}

std::size_t VectorStore::delete_points(const std::string& collection, const std::vector<std::string>& ids) {
    std::unique_lock lock(mutex_);
    Collection& c = find(collection);
    std::vector<Label> gone;
    for (const auto& id : ids) {
        const auto it = c.by_id.find(id);
        if (it != c.by_id.end() && std::find(gone.begin(), gone.end(), it->second) == gone.end())
            gone.push_back(it->second);
    }
    if (gone.empty()) return 0;
    try {
        sqlite::Transaction tx(db_->db);
        sqlite::Statement st(db_->db.handle(), "DELETE FROM points WHERE collection = ? AND id = ?");
        for (Label l : gone) {
            st.reset();
            st.bind(1, collection).bind(2, c.entries.at(l).id).run();
        }
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    for (Label l : gone) c.remove(l);
    c.compact_if_needed();
    return gone.size();
}

}  // namespace lumora::vectorstore
