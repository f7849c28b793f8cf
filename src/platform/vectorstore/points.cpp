// The store's operations on collections and points: each change written to the database in
// one transaction, then applied to the in-memory collection; reads served from memory.
#include <QFile>
#include <algorithm>
#include <map>
#include <shared_mutex>

#include "platform/vectorstore/collection.h"
#include "platform/vectorstore/schema.h"
#include "platform/vectorstore/vector_store.h"

namespace lumora::vectorstore {

using namespace detail;

namespace {

// The payload exactly as it will read back from the database (invalid UTF-8 replaced).
json canonical(const json& payload, std::string* text) {
    // The object check runs before anything is written. The payload is dumped to text, which is
    // handed back for binding to the row, and that text is parsed again. The in-memory payload is
    // therefore built from the same text the database will hold.
    if (!payload.is_object()) throw StoreError("payload must be a JSON object");
    *text = jsonfile::dump(payload, -1);
    return json::parse(*text);
}

}  // namespace

// A linear scan under the shared lock. Unlike find, it never throws for an unknown name.
bool VectorStore::collection_exists(const std::string& name) const {
    std::shared_lock lock(mutex_);
    for (const auto& c : collections_)
        if (c->name == name) return true;
    return false;
}

// Validation happens before the lock is taken, and the accepted dimensions are 1 to 65536.
// Creating an existing name with the same dimension does nothing. Creating it with a different
// dimension throws and leaves the existing collection alone.
void VectorStore::create_collection(const std::string& name, std::size_t dimension) {
    if (name.empty()) throw StoreError("collection name is empty");
    if (dimension == 0 || dimension > 65536) throw StoreError("collection dimension out of range");
    std::unique_lock lock(mutex_);
    for (const auto& c : collections_) {
        if (c->name != name) continue;
        if (c->dim != dimension)
            throw StoreError("collection '" + name + "' exists with dimension " + std::to_string(c->dim));
        // Returns without opening a transaction, so the change counter does not move.
        return;
    }
    std::int64_t seq = 0;
    try {
        sqlite::Transaction tx(db_->db);
        // begin_change bumps the meta counter inside this transaction, so the number commits or
        // rolls back together with the row. Both created and journal_floor start at it.
        // open_collection compares created against a graph file's header.
        seq = begin_change();
        sqlite::Statement st(
            db_->db.handle(),
            "INSERT INTO collections(name, dimension, created, journal_floor) VALUES(?, ?, ?, ?)");
        st.bind(1, name).bind(2, static_cast<std::int64_t>(dimension)).bind(3, seq).bind(4, seq).run();
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    // counter_ follows the database only after the commit. If the transaction throws, counter_
    // keeps its old value, which matches the rolled-back counter.
    counter_ = seq;
    auto c = std::make_unique<Collection>(name, dimension, &options_);
    c->created = c->journal_floor = seq;
    c->report = {IndexReport::Source::Rebuilt, 0, "new collection"};
    collections_.push_back(std::move(c));
}

void VectorStore::delete_collection(const std::string& name) {
    std::unique_lock lock(mutex_);
    // find throws StoreError for an unknown name before any write is attempted.
    find(name);
    std::int64_t seq = 0;
    try {
        sqlite::Transaction tx(db_->db);
        seq = begin_change();
        // The points, the collection row and its journal rows disappear in one transaction. They
        // either all go or all stay.
        sqlite::Statement(db_->db.handle(), "DELETE FROM points WHERE collection = ?").bind(1, name).run();
        sqlite::Statement(db_->db.handle(), "DELETE FROM collections WHERE name = ?").bind(1, name).run();
        sqlite::Statement(db_->db.handle(), "DELETE FROM journal WHERE collection = ?").bind(1, name).run();
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    counter_ = seq;
    // A file left behind (removal failing) names a creation counter no collection has.
    QFile::remove(QString::fromStdString(graph_file(name)));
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

// With no filter, the answer is the entry count. Otherwise the filter is compiled once, and each
// entry's internal id is tested against it.
std::size_t VectorStore::count(const std::string& collection, const Filter& filter) const {
    std::shared_lock lock(mutex_);
    const Collection& c = find(collection);
    if (filter.empty()) return c.entries.size();
    const auto compiled = c.compile(filter);
    std::size_t n = 0;
    for (const auto& [label, e] : c.entries)
        if (compiled.accepts(e.internal)) ++n;
    return n;
}

void VectorStore::upsert(const std::string& collection, const std::vector<Point>& points) {
    // Forwards an empty merge, so every point's own payload is written.
    upsert(collection, points, {});
}

void VectorStore::upsert(const std::string& collection, const std::vector<Point>& points,
                         const PayloadMerge& merge) {
    // Nothing to write: returns before locking, and no counter is used.
    if (points.empty()) return;
    std::unique_lock lock(mutex_);
    Collection& c = find(collection);

    // point refers into the caller's vector, which outlives this call. unit is the float copy that
    // is bound as the blob and later staged. payload_text and payload are the two forms produced
    // by canonical.
    struct Prepared {
        const Point* point;
        std::vector<float> unit;
        std::string payload_text;
        json payload;
    };
    std::vector<Prepared> prepared;
    prepared.reserve(points.size());
    std::map<std::string, std::size_t> last;  // a repeated id: the last one wins, as in one-by-one writes
    // All per-point preparation runs before the transaction opens. An exception thrown here leaves
    // both the database and memory unchanged.
    for (const auto& p : points) {
        if (p.id.empty()) throw StoreError("point id is empty");
        Prepared pr;
        pr.point = &p;
        pr.unit = to_float(unit(p.vector, c.dim));
        // merge receives the point and the stored payload, or nullptr for an id not yet in memory.
        // Returning nothing drops the point completely: neither its vector nor its payload is
        // written. The lookup reads memory, so an earlier point in this same batch is not visible
        // to it.
        if (merge) {
            const auto known = c.by_id.find(p.id);
            const auto chosen =
                merge(p, known == c.by_id.end() ? nullptr : &c.entries.at(known->second).payload);
            if (!chosen) continue;
            pr.payload = canonical(*chosen, &pr.payload_text);
        } else {
            pr.payload = canonical(p.payload, &pr.payload_text);
        }
        // Holds the index of each id's final prepared occurrence. For example, ids a, b, a give
        // last = {a: 2, b: 1}. All three rows are upserted in order, so the database ends with the
        // third. Only indices 1 and 2 are staged below.
        last[p.id] = prepared.size();
        prepared.push_back(std::move(pr));
    }
    // Every point was declined by merge. Returns before a counter number is taken.
    if (prepared.empty()) return;

    std::int64_t seq = 0;
    try {
        sqlite::Transaction tx(db_->db);
        seq = begin_change();
        sqlite::Statement st(db_->db.handle(),
                             "INSERT INTO points(collection, id, vector, payload) VALUES(?, ?, ?, ?) "
                             "ON CONFLICT(collection, id) DO UPDATE SET vector = excluded.vector, "
                             "payload = excluded.payload");
        sqlite::Statement journal(db_->db.handle(),
                                  "INSERT INTO journal(seq, collection, id) VALUES(?, ?, ?)");
        for (const auto& pr : prepared) {
            st.reset();
            st.bind(1, collection)
                .bind(2, pr.point->id)
                .bind_blob(3, pr.unit.data(), pr.unit.size() * sizeof(float))
                .bind(4, pr.payload_text)
                .run();
        }
        // One journal row per distinct id, all carrying this change's single sequence number.
        for (const auto& [id, i] : last) {
            journal.reset();
            journal.bind(1, seq).bind(2, collection).bind(3, id).run();
        }
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    counter_ = seq;

    // The database holds the change; the in-memory copy follows it.
    std::vector<Staged> staged;
    // Keeps only the winning occurrence of each id. The vector pointers refer into prepared, which
    // is no longer resized.
    for (std::size_t i = 0; i < prepared.size(); ++i)
        if (last[prepared[i].point->id] == i)
            staged.push_back(
                {prepared[i].point->id, prepared[i].unit.data(), std::move(prepared[i].payload)});
    // These counts are compared with the replay thresholds at open and close to decide whether a
    // graph save is due. pending_vectors adds whatever apply reports.
    c.pending_payloads += staged.size();
    // The rows are already committed when apply runs. A failure here is reported as StoreError,
    // but the database keeps the change.
    try {
        c.pending_vectors += c.apply(staged);
    } catch (const std::exception& e) {
        throw StoreError(std::string("vector index: ") + e.what());
    }
}

std::vector<ScoredPoint> VectorStore::search(const std::string& collection, const std::vector<float>& query,
                                             std::size_t limit, const Filter& filter) const {
    std::shared_lock lock(mutex_);
    const Collection& c = find(collection);
    const std::vector<double> q = unit(query, c.dim);
    // A zero limit or an empty collection returns no hits. This check comes after the query has
    // gone through unit.
    if (limit == 0 || c.entries.empty()) return {};
    const std::vector<float> qf = to_float(q);
    const auto compiled = c.compile(filter);

    std::vector<Collection::Hit> hits;
    // Collections no larger than exact_search_limit are always searched exhaustively.
    if (c.entries.size() <= options_.exact_search_limit) {
        hits = c.exact(q, qf, limit, compiled);
    } else {
        // A filtered walk keeps only matching points and walks on until it has ef of them, so
        // it reaches farther than an unfiltered walk with the same ef; half of it covers about
        // as many nodes for a filter matching half the points, and more for narrower ones.
        const std::size_t ef =
            std::max(filter.empty() ? options_.hnsw_ef_search : options_.hnsw_ef_search / 2, limit * 4);
        // Asks the graph for up to limit * 2 + 8 hits (28 for limit 10). The result is trimmed
        // after sorting.
        hits = c.graph(q, qf, ef, limit * 2 + 8, compiled);
        // Too few matches in the graph's reach: the filter is selective, so count exactly.
        if (hits.size() < limit) hits = c.exact(q, qf, limit, compiled);
    }
    // Both paths are sorted by descending score and then cut to limit, so the caller gets at most
    // limit points, best first.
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

// Results follow the order of ids. Unknown ids are skipped without error, and an id listed twice
// is returned twice.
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

// by_id is walked in id order from lower_bound(offset), so offset is an inclusive starting id.
// Matches are tested against the payload with filter.matches. next_offset is set to the first
// match that does not fit, which is exactly where the next call should start. With limit 0, the
// page is empty and next_offset is the first match.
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
    // A zero count means the id was not found, because write_payloads skips unknown ids.
    if (overwrite_payloads(collection, {{id, payload}}) == 0)
        throw StoreError("point '" + id + "' does not exist in collection '" + collection + "'");
}

std::size_t VectorStore::overwrite_payloads(const std::string& collection,
                                            const std::vector<std::pair<std::string, json>>& payloads) {
    std::unique_lock lock(mutex_);
    return write_payloads(find(collection), payloads);
}

// change receives the current payload. For an id listed twice, the second call sees the first
// call's result, and a single combined write is made. Returning nothing leaves that id unchanged.
// Unknown ids are skipped.
std::size_t VectorStore::update_payloads(const std::string& collection, const std::vector<std::string>& ids,
                                         const PayloadChange& change) {
    std::unique_lock lock(mutex_);
    Collection& c = find(collection);
    std::vector<std::pair<std::string, json>> writes;
    std::map<std::string, std::size_t> slot;  // an id asked twice is changed twice, in order
    for (const auto& id : ids) {
        const auto it = c.by_id.find(id);
        if (it == c.by_id.end()) continue;
        const auto seen = slot.find(id);
        const json& current =
            seen != slot.end() ? writes[seen->second].second : c.entries.at(it->second).payload;
        auto next = change(id, current);
        if (!next) continue;
        if (seen != slot.end()) {
            writes[seen->second].second = std::move(*next);
        } else {
            slot[id] = writes.size();
            writes.emplace_back(id, std::move(*next));
        }
    }
    // An empty writes list returns 0 without using a counter number.
    return writes.empty() ? 0 : write_payloads(c, writes);
}

// Callers hold the unique lock. Unknown ids are skipped. canonical runs for every payload before
// the transaction, so a non-object payload throws before anything is written. The count returned
// is the number of rows updated.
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
    std::int64_t seq = 0;
    try {
        sqlite::Transaction tx(db_->db);
        seq = begin_change();
        sqlite::Statement st(db_->db.handle(),
                             "UPDATE points SET payload = ? WHERE collection = ? AND id = ?");
        sqlite::Statement journal(db_->db.handle(),
                                  "INSERT INTO journal(seq, collection, id) VALUES(?, ?, ?)");
        // Each updated row gets a journal row under the shared sequence number, so replay at the
        // next open picks up the new payload.
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const std::string& id = c.entries.at(changes[i].first).id;
            st.reset();
            st.bind(1, texts[i]).bind(2, c.name).bind(3, id).run();
            journal.reset();
            journal.bind(1, seq).bind(2, c.name).bind(3, id).run();
        }
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    counter_ = seq;
    // Memory is updated only after the commit. Each entry takes its new payload, and then
    // payload_written is called with that entry.
    for (auto& [label, payload] : changes) {
        auto& e = c.entries.at(label);
        e.payload = std::move(payload);
        c.payload_written(e);
    }
    c.pending_payloads += changes.size();
    return changes.size();
}

// The merge is shallow: only top-level keys are replaced. For example, {"a":1,"b":{"x":1}} merged
// with {"b":{"y":2}} gives {"a":1,"b":{"y":2}}.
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

// gone holds each found label once, so repeated ids are deleted and counted once. The return value
// is the number of points removed.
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
    std::int64_t seq = 0;
    try {
        sqlite::Transaction tx(db_->db);
        seq = begin_change();
        sqlite::Statement st(db_->db.handle(), "DELETE FROM points WHERE collection = ? AND id = ?");
        sqlite::Statement journal(db_->db.handle(),
                                  "INSERT INTO journal(seq, collection, id) VALUES(?, ?, ?)");
        for (Label l : gone) {
            st.reset();
            st.bind(1, collection).bind(2, c.entries.at(l).id).run();
            journal.reset();
            journal.bind(1, seq).bind(2, collection).bind(3, c.entries.at(l).id).run();
        }
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    counter_ = seq;
    // Memory removal follows the commit. compact_if_needed runs after all the removals in this
    // call.
    for (Label l : gone) c.remove(l);
    c.pending_payloads += gone.size();
    c.compact_if_needed();
    return gone.size();
}

}  // namespace lumora::vectorstore
