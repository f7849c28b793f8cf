#pragma once
// A collection as it lives in memory: its points and payloads, the HNSW graph over their
// vectors, and the payload columns that filters are compiled against. Only hnsw_index.cpp
// sees hnswlib itself (its header defines plain functions, so one file may include it).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/vectorstore/vector_store.h"

namespace hnswlib {
template <typename dist_t>
class HierarchicalNSW;
class InnerProductSpace;
}  // namespace hnswlib

namespace lumora::vectorstore {

namespace detail {

using Label = std::size_t;      // hnswlib's labeltype
using Internal = unsigned int;  // hnswlib's tableint

class Sink;
class Source;
struct GraphHeader;

// A point read from the database or given to upsert, ready for the in-memory copy.
struct Staged {
    std::string id;
    const float* vector;  // unit length, the collection's dimension
    json payload;
};

// Unit vector of `v`, in double precision; throws for a wrong size, a non-finite value or
// the zero vector (which has no direction to compare).
std::vector<double> unit(const std::vector<float>& v, std::size_t dim);
std::vector<float> to_float(const std::vector<double>& v);

}  // namespace detail

struct VectorStore::Collection {
    using Label = detail::Label;
    using Internal = detail::Internal;

    struct Entry {
        std::string id;
        json payload;
        Internal internal = 0;
    };
    // One payload field for every element: the interned value (0: the field is absent), or
    // kUnread until a search first asks about that element. A new column is thus free: the
    // first search after an open reads only the payloads its walk reaches, not all of them.
    // Searches share the store's lock and may read a cell in at the same time, so cells are
    // loaded and stored atomically.
    using Column = std::vector<std::uint32_t>;
    static constexpr std::uint32_t kUnread = 0xFFFFFFFFu;

    // A filter resolved against the columns: each test compares one small integer.
    struct Compiled {
        struct Test {
            Column* values;
            const std::string* key;  // the payload field; nullptr: a throw-away column, all read
            std::uint32_t want;      // 0: a value no point holds
            bool must;
        };
        const Collection* owner = nullptr;
        std::vector<Test> tests;
        std::vector<std::unique_ptr<Column>> own;  // throw-away columns

        bool accepts(Internal i) const {
            for (const auto& t : tests) {
                std::uint32_t v = 0;
                if (i < t.values->size()) {
                    v = __atomic_load_n(&(*t.values)[i], __ATOMIC_RELAXED);
                    if (v == kUnread) v = owner->read_cell(*t.key, *t.values, i);
                }
                const bool equal = t.want != 0 && v == t.want;
                if (equal != t.must) return false;
            }
            return true;
        }
    };

    struct Hit {
        double score;
        Label label;
    };

    std::string name;
    std::size_t dim = 0;
    const StoreOptions* options = nullptr;
    std::unique_ptr<hnswlib::InnerProductSpace> space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
    std::unordered_map<Label, Entry> entries;
    std::map<std::string, Label> by_id;
    Label next_label = 0;

    // Searches (under the store's shared lock) add columns; changes (under its exclusive
    // lock) keep them current.
    mutable std::mutex columns_mutex;
    mutable std::map<std::string, std::unique_ptr<Column>> columns;
    mutable std::unordered_map<std::string, std::uint32_t> dictionary;

    // The saved graph and what has changed since.
    std::int64_t created = 0;
    std::int64_t journal_floor = 0;
    bool file_ok = false;
    bool unsaveable = false;  // memory fell behind the database; its graph must not be saved
    std::size_t pending_vectors = 0;
    std::size_t pending_payloads = 0;
    IndexReport report;

    Collection(std::string n, std::size_t d, const StoreOptions* o);
    ~Collection();

    // ---- the graph (hnsw_index.cpp) --------------------------------------------------

    std::size_t m() const;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> make_index(std::size_t capacity) const;
    void reset(std::size_t capacity);
    const float* data(Internal internal) const;
    std::size_t element_count() const;  // slots in the graph, deleted ones included
    Label label_of(Internal internal) const;
    void reserve(std::size_t more);
    // Adds vectors (unit length) under fresh labels, in parallel when there are many.
    std::vector<Internal> add_all(const std::vector<const float*>& vectors, const std::vector<Label>& labels);
    // A graph with more deleted slots than live points is rebuilt from the live ones.
    void compact_if_needed();
    void remove(Label label);

    std::vector<Hit> exact(const std::vector<double>& q, const std::vector<float>& qf, std::size_t limit,
                           const Compiled& filter) const;
    // hnswlib's layered search with the filter applied at the bottom layer: every node is
    // walked through, only matching live nodes become results.
    std::vector<Hit> graph(const std::vector<double>& q, const std::vector<float>& qf, std::size_t ef,
                           std::size_t keep, const Compiled& filter) const;

    void write_graph(detail::Sink& out, const std::string& instance, std::int64_t counter) const;
    // Reads the rest of a graph file whose header is `hd`. Everything hnswlib's walk will
    // follow is checked first (list sizes, neighbours in range and on their level, labels),
    // so a damaged file is refused rather than walked. On success the graph, the points and
    // their payloads replace this collection's; on failure nothing changes.
    bool read_graph(detail::Source& in, const detail::GraphHeader& hd, bool verify_checksum,
                    std::string* why);

    // ---- points and columns (collection.cpp) -----------------------------------------

    void drop_columns();
    std::uint32_t intern(const json* v) const;
    // Keeps every column current for one element whose payload was written.
    void payload_written(const Entry& e);
    // The value of field `key` of element `i`, read from its payload and kept in the column.
    std::uint32_t read_cell(const std::string& key, Column& column, Internal i) const;
    Compiled compile(const Filter& filter) const;
    // Brings the in-memory copy in line with points the database now holds. Returns how many
    // vectors went into the graph.
    std::size_t apply(std::vector<detail::Staged>& staged);
};

}  // namespace lumora::vectorstore
