#pragma once
// An embedded vector store: named collections of points (string id, dense float vector,
// JSON payload) kept in one SQLite file (WAL, one transaction per change) under a folder.
// SQLite is the source of truth; each collection also lives in memory as an HNSW graph
// (hnswlib) kept current on every change. The graph is saved beside the database together
// with the database's change counter it reflects; an open loads it and replays the points
// changed since (every change leaves its ids in a journal table in the same transaction),
// and rebuilds from SQLite only when the file is missing, unreadable or from another
// history. Small collections, and filters that the graph cannot satisfy, are searched
// exactly; graph candidates are re-ranked by exact cosine similarity. All operations are
// thread-safe: searches and reads run side by side, changes one at a time.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_file.h"

namespace lumora::vectorstore {

class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One equality test on the payload. `key` is a dotted path ("metadata.bucket").
struct Condition {
    std::string key;
    json value;
};

// Every `must` condition holds and no `must_not` condition holds. An empty filter matches all.
struct Filter {
    std::vector<Condition> must;
    std::vector<Condition> must_not;

    bool empty() const { return must.empty() && must_not.empty(); }
    bool matches(const json& payload) const;

    static Filter equals(std::string key, json value);
    // {"must": [{"key": "user_id", "match": {"value": "u1"}}], "must_not": [...]}; match
    // values are strings, numbers, booleans or null. Throws StoreError on any other shape.
    static Filter from_json(const json& filter);
    json to_json() const;
};

struct Point {
    std::string id;
    std::vector<float> vector;
    json payload = json::object();
};

struct ScoredPoint {
    std::string id;
    double score = 0;  // cosine similarity
    json payload;
};

struct Record {
    std::string id;
    json payload;
    std::vector<float> vector;  // unit length; filled only when asked for
};

struct ScrollPage {
    std::vector<Record> points;
    std::optional<std::string> next_offset;  // the id the next page starts at
};

struct StoreOptions {
    std::size_t exact_search_limit = 4096;  // collections up to this size are searched exactly
    std::size_t hnsw_m = 16;
    std::size_t hnsw_ef_construction = 128;
    std::size_t hnsw_ef_search = 96;        // at least; raised with the number asked for, halved for a filter
    unsigned build_threads = 0;             // index building; 0: up to 2
    std::size_t parallel_insert_min = 256;  // batches from this size are inserted by build_threads
};

// How a collection's graph came to be at open.
struct IndexReport {
    enum class Source { Loaded, Rebuilt };
    Source source = Source::Rebuilt;
    std::size_t replayed = 0;  // points changed after the saved graph, applied from the database
    std::string reason;        // why the saved graph was not used (empty when it was)
};

// Checks a graph file's bytes the way an open does, without a database: the header, every
// link and label in bounds, the checksum when `verify_checksum`. A graph that passes is then
// searched and extended. Returns false with the reason on anything unusable; never crashes.
bool probe_graph_file(const std::string& bytes, bool verify_checksum, std::string* why = nullptr);

// A readers-writer lock that lets a waiting writer in before new readers (the platform's
// shared mutex prefers readers, so a steady stream of searches would starve every change).
class WriterFirstLock {
  public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writing_ = false;
};

class VectorStore {
  public:
    static constexpr const char* kFileName = "vectors.sqlite";

    // Opens (creating) the store in `directory`: each collection's saved graph is loaded, or
    // rebuilt from the database when it cannot be used. Throws StoreError when the folder or
    // the database cannot be used.
    explicit VectorStore(const std::string& directory, StoreOptions options = {});
    // Saves the graphs whose journal has grown past what an open replays quickly.
    ~VectorStore();
    VectorStore(const VectorStore&) = delete;
    VectorStore& operator=(const VectorStore&) = delete;

    std::string directory() const { return directory_; }

    bool collection_exists(const std::string& name) const;
    // Creates a cosine collection; an existing one of the same dimension is kept as it is.
    void create_collection(const std::string& name, std::size_t dimension);
    void delete_collection(const std::string& name);
    std::vector<std::string> collections() const;
    std::size_t dimension(const std::string& collection) const;
    std::size_t count(const std::string& collection, const Filter& filter = {}) const;

    // Inserts or replaces the points, all in one transaction. Vectors must have the
    // collection's dimension, finite values and a non-zero length.
    void upsert(const std::string& collection, const std::vector<Point>& points);
    // The payload a point is written with, decided while the store is locked from the one
    // stored now (null for a new point); no value leaves the point out of the batch. This is
    // how a change based on an earlier read keeps what others wrote since. `merge` runs under
    // the store's lock and must not call the store.
    using PayloadMerge = std::function<std::optional<json>(const Point& point, const json* stored)>;
    void upsert(const std::string& collection, const std::vector<Point>& points, const PayloadMerge& merge);
    // Best first, at most `limit` points matching the filter.
    std::vector<ScoredPoint> search(const std::string& collection, const std::vector<float>& query,
                                    std::size_t limit, const Filter& filter = {}) const;
    // The points that exist, in the order of `ids`.
    std::vector<Record> retrieve(const std::string& collection, const std::vector<std::string>& ids,
                                 bool with_vectors = false) const;
    // Points in id order, starting at `offset` (inclusive; empty: from the start).
    ScrollPage scroll(const std::string& collection, const Filter& filter, std::size_t limit,
                      const std::string& offset = {}, bool with_vectors = false) const;
    // Replaces the payload of one point; throws StoreError for an unknown id.
    void overwrite_payload(const std::string& collection, const std::string& id, const json& payload);
    // Replaces several payloads in one transaction; unknown ids are skipped. Returns how many
    // points were written.
    std::size_t overwrite_payloads(const std::string& collection,
                                   const std::vector<std::pair<std::string, json>>& payloads);
    // Read-modify-write of payloads under the store's lock: `change` gets each existing
    // point's stored payload and returns the new one (no value: leave it); it runs under the
    // store's lock and must not call the store. Returns how many points were written.
    using PayloadChange = std::function<std::optional<json>(const std::string& id, const json& stored)>;
    std::size_t update_payloads(const std::string& collection, const std::vector<std::string>& ids,
                                const PayloadChange& change);
    // Sets the given top-level keys of one point's payload, keeping the others.
    void set_payload(const std::string& collection, const std::string& id, const json& values);
    // Deletes the points that exist, in one transaction; returns how many there were.
    std::size_t delete_points(const std::string& collection, const std::vector<std::string>& ids);

    // Writes the graph of every collection changed since its saved graph (atomically, with
    // the change counter it reflects) and trims the journal behind it. Throws StoreError.
    void save_indexes();
    IndexReport index_report(const std::string& collection) const;
    // Where the collection's graph is saved.
    std::string graph_file(const std::string& collection) const;

  private:
    friend bool probe_graph_file(const std::string&, bool, std::string*);
    struct Collection;
    Collection& find(const std::string& name) const;
    void open_collection(Collection& c);
    void rebuild(Collection& c);
    std::size_t replay(Collection& c, std::int64_t since);
    void save(Collection& c);
    std::int64_t begin_change();
    std::size_t write_payloads(Collection& c, const std::vector<std::pair<std::string, json>>& payloads);

    std::string directory_;
    StoreOptions options_;
    struct Db;
    std::unique_ptr<Db> db_;
    mutable WriterFirstLock mutex_;
    std::vector<std::unique_ptr<Collection>> collections_;
    std::string instance_;      // this database's identity, written into its graph files
    std::int64_t counter_ = 0;  // the database's change counter
    std::mutex save_mutex_;     // one graph save at a time
};

}  // namespace lumora::vectorstore
