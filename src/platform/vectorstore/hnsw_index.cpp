// The collection's HNSW graph: building and compacting it, the exact and the filtered
// layered search, and its layout in and out of a graph file. The only file that includes
// hnswlib (its header defines plain functions).
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <queue>
#include <thread>
#include <type_traits>

#include "platform/vectorstore/collection.h"
#include "platform/vectorstore/graph_file.h"

namespace lumora::vectorstore {

namespace hnsw = hnswlib;

// collection.h names these types without including hnswlib; this keeps its aliases in step with
// the library's.
static_assert(std::is_same_v<detail::Label, hnsw::labeltype> &&
              std::is_same_v<detail::Internal, hnsw::tableint>);

using namespace detail;

namespace {

// Double-precision dot product; on unit vectors it is the cosine similarity used as each hit's
// score.
double dot(const std::vector<double>& q, const float* x) {
    double s = 0;
    for (std::size_t i = 0; i < q.size(); ++i) s += q[i] * x[i];
    return s;
}

}  // namespace

// The space is sized to the dimension, and the first graph has room for 1024 elements before it
// must grow.
VectorStore::Collection::Collection(std::string n, std::size_t d, const StoreOptions* o)
    : name(std::move(n)), dim(d), options(o) {
    space = std::make_unique<hnsw::InnerProductSpace>(dim);
    index = make_index(1024);
}

// At least 2, because make_index sets mult_ to 1/log(m), which would divide by zero for m = 1.
std::size_t VectorStore::Collection::m() const {
    return std::max<std::size_t>(options->hnsw_m, 2);
}

std::unique_ptr<hnsw::HierarchicalNSW<float>> VectorStore::Collection::make_index(
    std::size_t capacity) const {
    // hnswlib 0.6's search prefetches the entry after a node's last neighbour; on the upper
    // levels a full neighbour list ends its allocation, so that read went past it. The
    // lists are therefore allocated for M + 1 neighbours and filled to M, as in a graph
    // built with M: same links, same level distribution, one spare slot at each list's end.
    auto index = std::make_unique<hnsw::HierarchicalNSW<float>>(
        space.get(), std::max<std::size_t>(capacity, 16), m() + 1, options->hnsw_ef_construction, 100);
    // Construction sized the lists for m() + 1 entries; the fill limits are set back to m() here,
    // with the base layer at twice that.
    index->M_ = m();
    index->maxM_ = m();
    index->maxM0_ = 2 * m();
    // The construction beam is never narrower than the number of links a node keeps.
    index->ef_construction_ = std::max<std::size_t>(options->hnsw_ef_construction, m());
    index->mult_ = 1 / std::log(double(m()));
    return index;
}

// Starts over with an empty graph. Columns are indexed by internal id, so they go too.
void VectorStore::Collection::reset(std::size_t capacity) {
    index = make_index(capacity);
    entries.clear();
    by_id.clear();
    next_label = 0;
    drop_columns();
}

const float* VectorStore::Collection::data(Internal internal) const {
    return reinterpret_cast<const float*>(index->getDataByInternalId(internal));
}

// Growth at least doubles. Example: with capacity 1024, 1000 elements and 100 more, need is 1100,
// so the graph resizes to 2048.
void VectorStore::Collection::reserve(std::size_t more) {
    const std::size_t need = index->cur_element_count + more;
    if (need <= index->max_elements_) return;
    index->resizeIndex(std::max(need, index->max_elements_ * 2));
}

// Each thread takes the indexes t, t+threads, and so on, so no two threads write the same
// internals slot. Passing -1 lets hnswlib draw each element's level.
std::vector<VectorStore::Collection::Internal> VectorStore::Collection::add_all(
    const std::vector<const float*>& vectors, const std::vector<Label>& labels) {
    reserve(vectors.size());
    std::vector<Internal> internals(vectors.size());
    auto work = [&](std::size_t from, std::size_t step) {
        for (std::size_t i = from; i < vectors.size(); i += step)
            internals[i] = index->addPoint(vectors[i], labels[i], -1);
    };
    const unsigned threads = std::max(1u, options->build_threads);
    // Small batches go in on one thread; a parallel_insert_min below 2 counts as 2.
    if (threads == 1 || vectors.size() < std::max<std::size_t>(options->parallel_insert_min, 2)) {
        work(0, 1);
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t, threads);
        for (auto& t : pool) t.join();
    }
    return internals;
}

// Rebuilds only when deleted slots exceed both 1024 and the live count. Example: 500 live and 1100
// deleted triggers a rebuild; 5000 live and 3000 deleted does not.
void VectorStore::Collection::compact_if_needed() {
    const std::size_t dead = index->num_deleted_;
    if (dead <= std::max<std::size_t>(1024, entries.size())) return;
    // The vectors are copied out first because replacing index frees the old element block that
    // data() points into.
    std::vector<float> copies(entries.size() * dim);
    std::vector<Label> labels;
    std::vector<const float*> ptrs;
    for (const auto& [label, e] : entries) {
        float* slot = copies.data() + labels.size() * dim;
        std::memcpy(slot, data(e.internal), dim * sizeof(float));
        ptrs.push_back(slot);
        labels.push_back(label);
    }
    // The new graph gets room for twice the live points. Internal ids change, so the columns keyed
    // by them are dropped.
    index = make_index(entries.size() * 2);
    drop_columns();
    const auto internals = add_all(ptrs, labels);
    // Labels stay the same, so by_id still holds; only each entry's internal id is updated.
    for (std::size_t i = 0; i < labels.size(); ++i) entries[labels[i]].internal = internals[i];
}

// An unknown label is ignored. The slot stays in the graph as a deleted node and counts toward
// compact_if_needed.
void VectorStore::Collection::remove(Label label) {
    const auto it = entries.find(label);
    if (it == entries.end()) return;
    index->markDeletedInternal(it->second.internal);
    by_id.erase(it->second.id);
    entries.erase(it);
}

// Brute force over the live entries that pass the filter. For limit 10 the shortlist is 28. The
// whole shortlist is returned, popped farthest first by float distance and scored again in double,
// without being sorted by that score.
std::vector<VectorStore::Collection::Hit> VectorStore::Collection::exact(const std::vector<double>& q,
                                                                         const std::vector<float>& qf,
                                                                         std::size_t limit,
                                                                         const Compiled& filter) const {
    // Float distances (SIMD) choose a generous shortlist; doubles decide its order.
    const std::size_t shortlist = limit * 2 + 8;
    using Item = std::pair<float, Label>;  // distance, label; largest distance on top
    std::priority_queue<Item> heap;
    auto dist = space->get_dist_func();
    void* param = space->get_dist_func_param();
    for (const auto& [label, e] : entries) {
        if (!filter.accepts(e.internal)) continue;
        const float d = dist(qf.data(), data(e.internal), param);
        // A max-heap on distance: once full, a new point replaces the farthest one only if it is
        // closer.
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
        // Every label in the heap came from entries, so at() finds it.
        hits.push_back({dot(q, data(entries.at(l).internal)), l});
        heap.pop();
    }
    return hits;
}

// Greedy descent through the upper levels to one start node, then a beam search of width ef on the
// base layer. Deleted and filtered-out nodes are still expanded as stepping stones, but only
// accepted nodes enter top.
std::vector<VectorStore::Collection::Hit> VectorStore::Collection::graph(const std::vector<double>& q,
                                                                         const std::vector<float>& qf,
                                                                         std::size_t ef, std::size_t keep,
                                                                         const Compiled& filter) const {
    const auto& h = *index;
    if (h.cur_element_count == 0) return {};
    auto dist = space->get_dist_func();
    void* param = space->get_dist_func_param();
    const void* query = qf.data();

    Internal cur = h.enterpoint_node_;
    float cur_dist = dist(query, h.getDataByInternalId(cur), param);
    // On each level, moves to any closer neighbour until no neighbour is closer, then goes down a
    // level.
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

    auto accept = [&](Internal id) { return !h.isMarkedDeleted(id) && filter.accepts(id); };

    using Item = std::pair<float, Internal>;
    std::priority_queue<Item> top;         // farthest on top
    std::priority_queue<Item> candidates;  // negated distance: nearest on top
    // Each search takes its own visited list from the pool, where mass[n] == tag means n was seen
    // in this search. This lets concurrent searches run; the list must go back to the pool
    // afterwards.
    auto* visited = h.visited_list_pool_->getFreeVisitedList();
    auto* mass = visited->mass;
    const auto tag = visited->curV;

    // Until a node is accepted the bound stays at the maximum, so every neighbour is explored.
    float bound = std::numeric_limits<float>::max();
    if (accept(cur)) {
        top.emplace(cur_dist, cur);
        bound = cur_dist;
    }
    candidates.emplace(-cur_dist, cur);
    mass[cur] = tag;
    while (!candidates.empty()) {
        const Item c = candidates.top();
        // The walk stops only when ef accepted nodes are held and the nearest candidate lies
        // beyond the farthest of them. With a filter that rejects most nodes, it can therefore
        // reach most of the graph.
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
            // A close enough neighbour becomes a candidate even when it is rejected, so the walk
            // can continue through nodes that do not match.
            if (top.size() < ef || d < bound) {
                candidates.emplace(-d, n);
                if (accept(n)) top.emplace(d, n);
                if (top.size() > ef) top.pop();
                if (!top.empty()) bound = top.top().first;
            }
        }
    }
    h.visited_list_pool_->releaseVisitedList(visited);

    while (top.size() > keep) top.pop();
    std::vector<Hit> hits;
    hits.reserve(top.size());
    while (!top.empty()) {
        const Internal id = top.top().second;
        hits.push_back({dot(q, data(id)), h.getExternalLabel(id)});
        top.pop();
    }
    return hits;
}

// The field order must match read_header and then read_graph. All cur_element_count slots are
// written, deleted ones included, followed by only the live entries.
void VectorStore::Collection::write_graph(Sink& out, const std::string& instance,
                                          std::int64_t counter) const {
    const auto& h = *index;
    out.put(kMagic, sizeof kMagic);
    out.pod(kFormat);
    out.pod(kByteOrder);
    out.str(instance);
    out.pod(counter);
    out.pod(created);
    out.str(name);
    out.pod(std::uint64_t(dim));
    out.pod(std::uint64_t(m()));
    out.pod(std::uint64_t(h.size_data_per_element_));
    out.pod(std::uint64_t(h.size_links_per_element_));
    out.pod(std::uint64_t(h.size_links_level0_));
    out.pod(std::uint64_t(h.cur_element_count));
    out.pod(std::uint64_t(entries.size()));
    out.pod(std::uint64_t(next_label));
    out.pod(std::int32_t(h.maxlevel_));
    out.pod(std::uint32_t(h.enterpoint_node_));
    // The base layer goes out as hnswlib stores it in memory: for each element, its level-0 links,
    // vector and label.
    out.put(h.data_level0_memory_, h.cur_element_count * h.size_data_per_element_);
    for (std::size_t i = 0; i < h.cur_element_count; ++i) {
        const std::int32_t level = h.element_levels_[i];
        out.pod(level);
        if (level > 0) out.put(h.linkLists_[i], std::size_t(level) * h.size_links_per_element_);
    }
    for (const auto& [label, e] : entries) {
        out.pod(std::uint64_t(label));
        out.pod(std::uint32_t(e.internal));
        out.str(e.id);
        out.str(jsonfile::dump(e.payload, -1));
    }
    out.finish();
}

// Everything is built in idx and local maps; the collection's members are replaced only after
// every check has passed.
bool VectorStore::Collection::read_graph(Source& in, const GraphHeader& hd, bool verify_checksum,
                                         std::string* why) {
    auto fail = [&](const char* what) {
        *why = what;
        return false;
    };
    // An empty index with this collection's settings supplies the expected sizes, so a file
    // written with another dimension, m or element layout is refused.
    const auto probe = make_index(16);
    if (hd.dim != dim || hd.m != m() || hd.element_bytes != probe->size_data_per_element_ ||
        hd.links_bytes != probe->size_links_per_element_ || hd.links0_bytes != probe->size_links_level0_)
        return fail("graph file of another shape");
    const std::size_t count = hd.count;
    // Bounds count by the bytes left before allocating for it. Example: 6000 bytes left with
    // 600-byte elements allows at most 10. The shape check has already made element_bytes match a
    // real, non-zero size. The last test keeps every index below 0xffffffff so it fits an
    // Internal.
    if (hd.count > in.remaining() / hd.element_bytes || hd.live > hd.count || hd.count >= 0xffffffffull)
        return fail("graph file cut short (its counts go beyond its size)");
    // An empty graph must have the empty level -1; otherwise the top level and the entry point
    // must be in range.
    if (count == 0 ? hd.maxlevel != -1
                   : (hd.maxlevel < 0 || hd.maxlevel > kMaxGraphLevel || hd.enterpoint >= count))
        return fail("graph file entry point out of range");

    std::unique_ptr<hnsw::HierarchicalNSW<float>> idx;
    try {
        // Room for a quarter more than the file holds, plus 16 slots, so inserts can follow
        // without an immediate resize.
        idx = make_index(count + count / 4 + 16);
    } catch (const std::exception&) {
        return fail("not enough memory for the graph");
    }
    auto& h = *idx;
    if (!in.get(h.data_level0_memory_, count * h.size_data_per_element_)) return fail("graph file cut short");
    // The element count grows with the lists read, so a failure frees exactly those.
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t level = 0;
        if (!in.pod(&level)) return fail("graph file cut short");
        if (level < 0 || level > hd.maxlevel) return fail("graph file level out of range");
        if (level > 0) {
            const std::size_t bytes = std::size_t(level) * h.size_links_per_element_;
            // Checked before malloc, so a file can never make the reader allocate more than the
            // bytes it actually contains.
            if (bytes > in.remaining()) return fail("graph file cut short");
            char* list = static_cast<char*>(std::malloc(bytes));
            if (!list) return fail("not enough memory for the graph");
            if (!in.get(list, bytes)) {
                std::free(list);
                return fail("graph file cut short");
            }
            h.linkLists_[i] = list;
        } else {
            h.linkLists_[i] = nullptr;
        }
        h.element_levels_[i] = level;
        h.cur_element_count = i + 1;
    }
    // The descent in graph starts at maxlevel on the entry point, so the entry point must have a
    // list on that level.
    if (count && h.element_levels_[hd.enterpoint] != hd.maxlevel)
        return fail("graph file entry point not on the top level");
    h.enterpoint_node_ = count ? hd.enterpoint : Internal(-1);
    h.maxlevel_ = hd.maxlevel;

    std::size_t deleted = 0;
    // For each element: list lengths within maxM0_ and maxM_, every link below count, upper links
    // only to nodes that have that level, labels below next_label and not repeated. label_lookup_
    // and the deleted count are built along the way.
    for (std::size_t i = 0; i < count; ++i) {
        const auto* list0 = h.get_linklist0(Internal(i));
        if (h.getListCount(const_cast<unsigned*>(list0)) > h.maxM0_) return fail("graph file list too long");
        const Internal* links = reinterpret_cast<const Internal*>(list0 + 1);
        for (std::size_t j = 0; j < h.getListCount(const_cast<unsigned*>(list0)); ++j)
            if (links[j] >= count) return fail("graph file link out of range");
        for (int level = 1; level <= h.element_levels_[i]; ++level) {
            const auto* list = h.get_linklist(Internal(i), level);
            const std::size_t size = h.getListCount(const_cast<unsigned*>(list));
            if (size > h.maxM_) return fail("graph file list too long");
            const Internal* up = reinterpret_cast<const Internal*>(list + 1);
            for (std::size_t j = 0; j < size; ++j)
                if (up[j] >= count || h.element_levels_[up[j]] < level)
                    return fail("graph file link out of range");
        }
        const Label label = h.getExternalLabel(Internal(i));
        if (label >= hd.next_label) return fail("graph file label out of range");
        if (!h.label_lookup_.emplace(label, Internal(i)).second) return fail("graph file label repeated");
        if (h.isMarkedDeleted(Internal(i))) ++deleted;
    }
    h.num_deleted_ = deleted;
    // The live points must match the header's count.
    if (count - deleted != hd.live) return fail("graph file point count does not match");

    std::unordered_map<Label, Entry> fresh;
    std::map<std::string, Label> ids;
    fresh.reserve(hd.live);
    // Each entry must name a live slot with the same label, a non-empty id and an object payload,
    // with no label or id repeated. Since there are exactly live entries with distinct labels,
    // every live slot ends up with exactly one entry.
    for (std::size_t k = 0; k < hd.live; ++k) {
        std::uint64_t label = 0;
        std::uint32_t internal = 0;
        Entry e;
        std::string text;
        if (!in.pod(&label) || !in.pod(&internal) || !in.str(&e.id) || !in.str(&text))
            return fail("graph file cut short");
        if (internal >= count || h.isMarkedDeleted(internal) || h.getExternalLabel(internal) != label ||
            e.id.empty())
            return fail("graph file point does not match its graph");
        // Written by our own dump, so plain parsing (no exceptions) is enough.
        e.payload = json::parse(text, nullptr, false);
        if (e.payload.is_discarded() || !e.payload.is_object()) return fail("graph file payload unreadable");
        e.internal = internal;
        if (!ids.emplace(e.id, label).second || !fresh.emplace(label, std::move(e)).second)
            return fail("graph file point repeated");
    }
    std::uint64_t stored = 0;
    // The file must end right after the trailer.
    if (!in.trailer(&stored)) return fail("graph file cut short");
    if (in.remaining() != 0) return fail("graph file longer than its contents");
    // Only this comparison depends on verify_checksum; the structural checks above always run.
    if (verify_checksum && stored != in.checksum()) return fail("graph file checksum does not match");

    // The old graph is freed here; columns built for it refer to its internal ids and are dropped.
    index = std::move(idx);
    entries = std::move(fresh);
    by_id = std::move(ids);
    next_label = hd.next_label;
    drop_columns();
    return true;
}

// Defined here because unique_ptr needs the hnswlib types complete where the destructor is
// defined.
VectorStore::Collection::~Collection() = default;

std::size_t VectorStore::Collection::element_count() const {
    return index->cur_element_count;
}

VectorStore::Collection::Label VectorStore::Collection::label_of(Internal internal) const {
    return index->getExternalLabel(internal);
}

}  // namespace lumora::vectorstore
