#include "platform/vectorstore/vector_store.h"

#include <hnswlib/hnswlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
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

namespace lumora::vectorstore {

namespace hnsw = hnswlib;

Q_LOGGING_CATEGORY(lcVectorStore, "vectorstore")

namespace {

using Label = hnsw::labeltype;
using Internal = hnsw::tableint;

// An open replays the journal instead of rebuilding; past these sizes the replay would cost
// more than a save at close (a changed vector is a graph insertion, a payload a map write).
constexpr std::size_t kReplayVectors = 128;
constexpr std::size_t kReplayPayloads = 4096;
// Filter fields get a column of interned values; past this many distinct keys a search on a
// new key builds a throw-away column instead of keeping one.
constexpr std::size_t kMaxColumns = 32;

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

// A text equal for exactly the values JSON equality calls equal (2 and 2.0 alike), so that
// values can be interned and compared as small integers.
std::string value_key(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "z";
        case json::value_t::boolean:
            return v.get<bool>() ? "b1" : "b0";
        case json::value_t::string:
            return "s" + v.get_ref<const std::string&>();
        case json::value_t::number_integer:
            return "i" + std::to_string(v.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return "i" + std::to_string(static_cast<std::int64_t>(u));
            return "u" + std::to_string(u);
        }
        case json::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
                return "i" + std::to_string(static_cast<std::int64_t>(d));
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return "f" + std::to_string(bits);
        }
        default:
            return "j" + v.dump();
    }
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

// ---- Graph files ----------------------------------------------------------------------
//
// "LUMGRAPH", format, byte-order mark, then the header fields (the database's identity and
// change counter, the collection and its creation counter, the graph's shape), the base
// layer of hnswlib's element block as it lies in memory, each element's level and upper
// link lists, the live points (label, element, id, payload text), and a checksum of all of
// it. Written in the machine's own byte order; a file from another order fails its mark.

constexpr char kMagic[8] = {'L', 'U', 'M', 'G', 'R', 'A', 'P', 'H'};
constexpr std::uint32_t kFormat = 1;
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr int kMaxGraphLevel = 48;  // hnswlib's levels stay below 20 for any real size

// A fast word-wise checksum against torn and flipped bytes (not against an adversary).
class Checksum {
  public:
    void add(const void* data, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(data);
        std::uint64_t l[4] = {h_, h_ ^ 0x9E3779B97F4A7C15ull, h_ ^ 0xC2B2AE3D27D4EB4Full,
                              h_ ^ 0x165667B19E3779F9ull};
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32)
            for (int j = 0; j < 4; ++j) {
                std::uint64_t w;
                std::memcpy(&w, b + i + 8 * j, 8);
                l[j] = (l[j] ^ w) * kPrime;
                l[j] ^= l[j] >> 29;
            }
        for (; i < n; ++i) l[0] = (l[0] ^ b[i]) * kPrime;
        std::uint64_t h = n * kPrime;
        for (int j = 0; j < 4; ++j) h = ((h ^ l[j]) * kPrime) ^ (h >> 31);
        h_ = h;
    }
    std::uint64_t value() const { return h_; }

  private:
    static constexpr std::uint64_t kPrime = 0x100000001B3ull * 0x9E3779B1ull | 1;
    std::uint64_t h_ = 0xCBF29CE484222325ull;
};

class Sink {
  public:
    explicit Sink(QIODevice& out) : out_(out) {}
    void put(const void* data, std::size_t n) {
        if (n && out_.write(static_cast<const char*>(data), static_cast<qint64>(n)) != static_cast<qint64>(n))
            throw StoreError("cannot write the graph file: " + out_.errorString().toStdString());
        sum_.add(data, n);
    }
    template <class T>
    void pod(const T& v) {
        put(&v, sizeof v);
    }
    void str(const std::string& s) {
        pod(static_cast<std::uint32_t>(s.size()));
        put(s.data(), s.size());
    }
    void finish() {
        const std::uint64_t v = sum_.value();
        if (out_.write(reinterpret_cast<const char*>(&v), sizeof v) != sizeof v)
            throw StoreError("cannot write the graph file: " + out_.errorString().toStdString());
    }

  private:
    QIODevice& out_;
    Checksum sum_;
};

// The reader never trusts a length: every read is checked against what is left.
class Source {
  public:
    virtual ~Source() = default;
    bool get(void* data, std::size_t n) {
        if (n > remaining() || !raw(data, n)) return false;
        sum_.add(data, n);
        return true;
    }
    template <class T>
    bool pod(T* v) {
        return get(v, sizeof *v);
    }
    bool str(std::string* s) {
        std::uint32_t n = 0;
        if (!pod(&n) || n > remaining()) return false;
        s->resize(n);
        return get(s->data(), n);
    }
    // The stored checksum, which is not part of what it sums.
    bool trailer(std::uint64_t* v) { return sizeof *v <= remaining() && raw(v, sizeof *v); }
    std::uint64_t checksum() const { return sum_.value(); }
    virtual std::size_t remaining() const = 0;

  protected:
    virtual bool raw(void* data, std::size_t n) = 0;

  private:
    Checksum sum_;
};

class MemorySource : public Source {
  public:
    explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
    std::size_t remaining() const override { return bytes_.size() - pos_; }

  protected:
    bool raw(void* data, std::size_t n) override {
        if (n) std::memcpy(data, bytes_.data() + pos_, n);
        pos_ += n;
        return true;
    }

  private:
    const std::string& bytes_;
    std::size_t pos_ = 0;
};

class FileSource : public Source {
  public:
    explicit FileSource(const QString& path) : file_(path) {
        if (file_.open(QIODevice::ReadOnly))
            size_ = static_cast<std::size_t>(std::max<qint64>(file_.size(), 0));
    }
    bool is_open() const { return file_.isOpen(); }
    std::size_t remaining() const override { return size_ - pos_; }

  protected:
    bool raw(void* data, std::size_t n) override {
        auto* p = static_cast<char*>(data);
        std::size_t done = 0;
        while (done < n) {
            const qint64 got = file_.read(p + done, static_cast<qint64>(n - done));
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        pos_ += n;
        return true;
    }

  private:
    QFile file_;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
};

struct GraphHeader {
    std::string instance;
    std::int64_t counter = 0;
    std::int64_t created = 0;
    std::string name;
    std::uint64_t dim = 0, m = 0, element_bytes = 0, links_bytes = 0, links0_bytes = 0;
    std::uint64_t count = 0, live = 0, next_label = 0;
    std::int32_t maxlevel = -1;
    std::uint32_t enterpoint = 0;
};

bool read_header(Source& in, GraphHeader* h, std::string* why) {
    char magic[8];
    std::uint32_t format = 0, order = 0;
    if (!in.get(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) {
        *why = "not a graph file";
        return false;
    }
    if (!in.pod(&format) || !in.pod(&order) || format != kFormat || order != kByteOrder) {
        *why = "graph file of another format";
        return false;
    }
    const bool ok = in.str(&h->instance) && in.pod(&h->counter) && in.pod(&h->created) && in.str(&h->name) &&
                    in.pod(&h->dim) && in.pod(&h->m) && in.pod(&h->element_bytes) &&
                    in.pod(&h->links_bytes) && in.pod(&h->links0_bytes) && in.pod(&h->count) &&
                    in.pod(&h->live) && in.pod(&h->next_label) && in.pod(&h->maxlevel) &&
                    in.pod(&h->enterpoint);
    if (!ok) *why = "graph file header cut short";
    return ok;
}

// A point read from the database or given to upsert, ready for the in-memory copy.
struct Staged {
    std::string id;
    const float* vector;  // unit length, the collection's dimension
    json payload;
};

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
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
            "payload TEXT NOT NULL, UNIQUE(collection, id));"
            "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value);"
            "CREATE TABLE IF NOT EXISTS journal(seq INTEGER NOT NULL, collection TEXT NOT NULL, id TEXT NOT "
            "NULL);"
            "CREATE INDEX IF NOT EXISTS journal_order ON journal(collection, seq);");
        // Stores from before saved graphs: their collections predate the counter.
        sqlite::Statement has(db.handle(),
                              "SELECT 1 FROM pragma_table_info('collections') WHERE name = 'created'");
        if (!has.step())
            db.exec(
                "ALTER TABLE collections ADD COLUMN created INTEGER NOT NULL DEFAULT 0;"
                "ALTER TABLE collections ADD COLUMN journal_floor INTEGER NOT NULL DEFAULT 0;");
        std::random_device rd;
        std::string identity;
        for (int i = 0; i < 16; ++i) identity += static_cast<char>(rd() & 0xff);
        sqlite::Statement(db.handle(), "INSERT OR IGNORE INTO meta(key, value) VALUES('instance', ?)")
            .bind(1, hex(identity))
            .run();
        sqlite::Statement(db.handle(), "INSERT OR IGNORE INTO meta(key, value) VALUES('counter', 0)").run();
    }
    std::string text(const char* key) {
        sqlite::Statement st(db.handle(), "SELECT value FROM meta WHERE key = ?");
        st.bind(1, std::string_view(key));
        return st.step() ? st.text(0) : std::string();
    }
    std::int64_t integer(const char* key) {
        sqlite::Statement st(db.handle(), "SELECT value FROM meta WHERE key = ?");
        st.bind(1, std::string_view(key));
        return st.step() ? st.integer(0) : 0;
    }
    sqlite::Database db;
};

struct VectorStore::Collection {
    struct Entry {
        std::string id;
        json payload;
        Internal internal = 0;
    };
    // One payload field for every element: the interned value (0: the field is absent).
    using Column = std::vector<std::uint32_t>;

    // A filter resolved against the columns: each test compares one small integer.
    struct Compiled {
        struct Test {
            const Column* values;
            std::uint32_t want;  // 0: a value no point holds
            bool must;
        };
        std::vector<Test> tests;
        std::vector<std::unique_ptr<Column>> own;  // throw-away columns

        bool accepts(Internal i) const {
            for (const auto& t : tests) {
                const bool equal = t.want != 0 && i < t.values->size() && (*t.values)[i] == t.want;
                if (equal != t.must) return false;
            }
            return true;
        }
    };

    std::string name;
    std::size_t dim = 0;
    const StoreOptions* options = nullptr;
    std::unique_ptr<hnsw::InnerProductSpace> space;
    std::unique_ptr<hnsw::HierarchicalNSW<float>> index;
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

    Collection(std::string n, std::size_t d, const StoreOptions* o) : name(std::move(n)), dim(d), options(o) {
        space = std::make_unique<hnsw::InnerProductSpace>(dim);
        index = make_index(1024);
    }

    std::size_t m() const { return std::max<std::size_t>(options->hnsw_m, 2); }

    std::unique_ptr<hnsw::HierarchicalNSW<float>> make_index(std::size_t capacity) const {
        // hnswlib 0.6's search prefetches the entry after a node's last neighbour; on the upper
        // levels a full neighbour list ends its allocation, so that read went past it. The
        // lists are therefore allocated for M + 1 neighbours and filled to M, as in a graph
        // built with M: same links, same level distribution, one spare slot at each list's end.
        auto index = std::make_unique<hnsw::HierarchicalNSW<float>>(
            space.get(), std::max<std::size_t>(capacity, 16), m() + 1, options->hnsw_ef_construction, 100);
        index->M_ = m();
        index->maxM_ = m();
        index->maxM0_ = 2 * m();
        index->ef_construction_ = std::max<std::size_t>(options->hnsw_ef_construction, m());
        index->mult_ = 1 / std::log(double(m()));
        return index;
    }

    void reset(std::size_t capacity) {
        index = make_index(capacity);
        entries.clear();
        by_id.clear();
        next_label = 0;
        drop_columns();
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
    std::vector<Internal> add_all(const std::vector<const float*>& vectors,
                                  const std::vector<Label>& labels) {
        reserve(vectors.size());
        std::vector<Internal> internals(vectors.size());
        auto work = [&](std::size_t from, std::size_t step) {
            for (std::size_t i = from; i < vectors.size(); i += step)
                internals[i] = index->addPoint(vectors[i], labels[i], -1);
        };
        const unsigned threads = std::max(1u, options->build_threads);
        if (threads == 1 || vectors.size() < std::max<std::size_t>(options->parallel_insert_min, 2)) {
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
        std::vector<float> copies(entries.size() * dim);
        std::vector<Label> labels;
        std::vector<const float*> ptrs;
        for (const auto& [label, e] : entries) {
            float* slot = copies.data() + labels.size() * dim;
            std::memcpy(slot, data(e.internal), dim * sizeof(float));
            ptrs.push_back(slot);
            labels.push_back(label);
        }
        index = make_index(entries.size() * 2);
        drop_columns();
        const auto internals = add_all(ptrs, labels);
        for (std::size_t i = 0; i < labels.size(); ++i) entries[labels[i]].internal = internals[i];
    }

    void remove(Label label) {
        const auto it = entries.find(label);
        if (it == entries.end()) return;
        index->markDeletedInternal(it->second.internal);
        by_id.erase(it->second.id);
        entries.erase(it);
    }

    // ---- columns --------------------------------------------------------------------

    void drop_columns() {
        std::lock_guard<std::mutex> l(columns_mutex);
        columns.clear();
        dictionary.clear();
    }

    std::uint32_t intern(const json* v) const {
        if (!v) return 0;
        const auto [it, fresh] =
            dictionary.emplace(value_key(*v), static_cast<std::uint32_t>(dictionary.size() + 1));
        (void)fresh;
        return it->second;
    }

    // Keeps every column current for one element whose payload was written.
    void payload_written(const Entry& e) {
        std::lock_guard<std::mutex> l(columns_mutex);
        for (auto& [key, column] : columns) {
            if (column->size() < index->cur_element_count) column->resize(index->cur_element_count, 0);
            (*column)[e.internal] = intern(lookup(e.payload, key));
        }
    }

    Compiled compile(const Filter& filter) const {
        Compiled out;
        std::lock_guard<std::mutex> l(columns_mutex);
        auto add = [&](const Condition& c, bool must) {
            auto it = columns.find(c.key);
            if (it == columns.end() && columns.size() < kMaxColumns) {
                auto column = std::make_unique<Column>(index->cur_element_count, 0);
                for (const auto& [label, e] : entries)
                    (*column)[e.internal] = intern(lookup(e.payload, c.key));
                it = columns.emplace(c.key, std::move(column)).first;
            }
            if (it != columns.end()) {
                const auto known = dictionary.find(value_key(c.value));
                out.tests.push_back({it->second.get(), known == dictionary.end() ? 0 : known->second, must});
                return;
            }
            auto column = std::make_unique<Column>(index->cur_element_count, 0);
            for (const auto& [label, e] : entries) (*column)[e.internal] = holds(c, e.payload) ? 1 : 0;
            out.tests.push_back({column.get(), 1, must});
            out.own.push_back(std::move(column));
        };
        for (const auto& c : filter.must) add(c, true);
        for (const auto& c : filter.must_not) add(c, false);
        return out;
    }

    // ---- search ---------------------------------------------------------------------

    struct Hit {
        double score;
        Label label;
    };

    std::vector<Hit> exact(const std::vector<double>& q, const std::vector<float>& qf, std::size_t limit,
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
                           std::size_t keep, const Compiled& filter) const {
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

        auto accept = [&](Internal id) { return !h.isMarkedDeleted(id) && filter.accepts(id); };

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

    // Brings the in-memory copy in line with points the database now holds. Returns how many
    // vectors went into the graph.
    std::size_t apply(std::vector<Staged>& staged) {
        auto& c = *this;
        std::vector<const float*> fresh;
        std::vector<Label> labels;
        for (auto& s : staged) {
            const auto known = c.by_id.find(s.id);
            if (known != c.by_id.end()) {
                auto& e = c.entries.at(known->second);
                if (std::memcmp(c.data(e.internal), s.vector, c.dim * sizeof(float)) == 0) {
                    e.payload = std::move(s.payload);
                    c.payload_written(e);
                    continue;
                }
                c.remove(known->second);
            }
            const Label label = c.next_label++;
            Entry e;
            e.id = s.id;
            e.payload = std::move(s.payload);
            c.by_id[e.id] = label;
            c.entries.emplace(label, std::move(e));
            fresh.push_back(s.vector);
            labels.push_back(label);
        }
        try {
            const auto internals = c.add_all(fresh, labels);
            for (std::size_t i = 0; i < labels.size(); ++i) {
                auto& e = c.entries[labels[i]];
                e.internal = internals[i];
                c.payload_written(e);
            }
            c.compact_if_needed();
        } catch (const std::exception&) {
            // Only memory exhaustion gets here; the points are on disk and come back at the next open.
            for (Label l : labels) {
                const auto it = c.entries.find(l);
                if (it != c.entries.end()) {
                    c.by_id.erase(it->second.id);
                    c.entries.erase(it);
                }
            }
            c.unsaveable = true;
            throw;
        }
        return fresh.size();
    }

    // ---- graph file -----------------------------------------------------------------

    void write_graph(Sink& out, const std::string& instance, std::int64_t counter) const {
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

    // Reads the rest of a graph file whose header is `hd`. Everything hnswlib's walk will
    // follow is checked first (list sizes, neighbours in range and on their level, labels),
    // so a damaged file is refused rather than walked. On success the graph, the points and
    // their payloads replace this collection's; on failure nothing changes.
    bool read_graph(Source& in, const GraphHeader& hd, bool verify_checksum, std::string* why) {
        auto fail = [&](const char* what) {
            *why = what;
            return false;
        };
        const auto probe = make_index(16);
        if (hd.dim != dim || hd.m != m() || hd.element_bytes != probe->size_data_per_element_ ||
            hd.links_bytes != probe->size_links_per_element_ || hd.links0_bytes != probe->size_links_level0_)
            return fail("graph file of another shape");
        const std::size_t count = hd.count;
        if (hd.count > in.remaining() / hd.element_bytes || hd.live > hd.count || hd.count >= 0xffffffffull)
            return fail("graph file cut short (its counts go beyond its size)");
        if (count == 0 ? hd.maxlevel != -1
                       : (hd.maxlevel < 0 || hd.maxlevel > kMaxGraphLevel || hd.enterpoint >= count))
            return fail("graph file entry point out of range");

        std::unique_ptr<hnsw::HierarchicalNSW<float>> idx;
        try {
            idx = make_index(count + count / 4 + 16);
        } catch (const std::exception&) {
            return fail("not enough memory for the graph");
        }
        auto& h = *idx;
        if (!in.get(h.data_level0_memory_, count * h.size_data_per_element_))
            return fail("graph file cut short");
        // The element count grows with the lists read, so a failure frees exactly those.
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t level = 0;
            if (!in.pod(&level)) return fail("graph file cut short");
            if (level < 0 || level > hd.maxlevel) return fail("graph file level out of range");
            if (level > 0) {
                const std::size_t bytes = std::size_t(level) * h.size_links_per_element_;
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
        if (count && h.element_levels_[hd.enterpoint] != hd.maxlevel)
            return fail("graph file entry point not on the top level");
        h.enterpoint_node_ = count ? hd.enterpoint : Internal(-1);
        h.maxlevel_ = hd.maxlevel;

        std::size_t deleted = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto* list0 = h.get_linklist0(Internal(i));
            if (h.getListCount(const_cast<unsigned*>(list0)) > h.maxM0_)
                return fail("graph file list too long");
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
        if (count - deleted != hd.live) return fail("graph file point count does not match");

        std::unordered_map<Label, Entry> fresh;
        std::map<std::string, Label> ids;
        fresh.reserve(hd.live);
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
            if (e.payload.is_discarded() || !e.payload.is_object())
                return fail("graph file payload unreadable");
            e.internal = internal;
            if (!ids.emplace(e.id, label).second || !fresh.emplace(label, std::move(e)).second)
                return fail("graph file point repeated");
        }
        std::uint64_t stored = 0;
        if (!in.trailer(&stored)) return fail("graph file cut short");
        if (in.remaining() != 0) return fail("graph file longer than its contents");
        if (verify_checksum && stored != in.checksum()) return fail("graph file checksum does not match");

        index = std::move(idx);
        entries = std::move(fresh);
        by_id = std::move(ids);
        next_label = hd.next_label;
        drop_columns();
        return true;
    }
};

namespace {

void remove_leftover_temp_files(const QString& directory) {
    // A save killed before its rename leaves its temporary file behind.
    for (const QString& f :
         QDir(directory).entryList({"graph-*.hnsw.*"}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        QFile::remove(directory + "/" + f);
}

}  // namespace

bool probe_graph_file(const std::string& bytes, bool verify_checksum, std::string* why) {
    std::string reason;
    try {
        MemorySource in(bytes);
        GraphHeader hd;
        if (!read_header(in, &hd, &reason)) {
            if (why) *why = reason;
            return false;
        }
        if (hd.dim == 0 || hd.dim > 4096) {
            if (why) *why = "graph file of another shape";
            return false;
        }
        StoreOptions options;
        options.build_threads = 1;
        VectorStore::Collection c(hd.name, hd.dim, &options);
        if (!c.read_graph(in, hd, verify_checksum, &reason)) {
            if (why) *why = reason;
            return false;
        }
        // A graph that passed must be safe to walk and to grow.
        std::vector<double> q(hd.dim, 1.0 / std::sqrt(double(hd.dim)));
        const auto qf = to_float(q);
        const auto everything = c.compile({});
        (void)c.graph(q, qf, 16, 4, everything);
        (void)c.exact(q, qf, 4, everything);
        const float* v = qf.data();
        std::vector<Staged> one{{"probe", v, json::object()}};
        c.apply(one);
        (void)c.graph(q, qf, 16, 4, c.compile(Filter::equals("user_id", "u")));
        return true;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
}

VectorStore::VectorStore(const std::string& directory, StoreOptions options)
    : directory_(directory), options_(options) {
    if (!QDir().mkpath(QString::fromStdString(directory)))
        throw StoreError("cannot create the vector store folder " + directory);
    if (options_.build_threads == 0)
        options_.build_threads = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    try {
        db_ = std::make_unique<Db>(directory + "/" + kFileName);
        instance_ = db_->text("instance");
        counter_ = db_->integer("counter");
        remove_leftover_temp_files(QString::fromStdString(directory));
        sqlite::Statement cols(
            db_->db.handle(),
            "SELECT name, dimension, created, journal_floor FROM collections ORDER BY name");
        while (cols.step()) {
            const std::int64_t dim = cols.integer(1);
            if (dim <= 0) {
                qCWarning(lcVectorStore).noquote()
                    << "集合维度无效，已跳过:" << QString::fromStdString(cols.text(0));
                continue;
            }
            auto c = std::make_unique<Collection>(cols.text(0), static_cast<std::size_t>(dim), &options_);
            c->created = cols.integer(2);
            c->journal_floor = cols.integer(3);
            collections_.push_back(std::move(c));
        }
        for (auto& c : collections_) open_collection(*c);
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    } catch (const std::bad_alloc&) {
        throw StoreError("not enough memory to open the vector store");
    } catch (const std::runtime_error& e) {
        throw StoreError(std::string("vector index: ") + e.what());
    }
}

void VectorStore::open_collection(Collection& c) {
    const QString path = QString::fromStdString(graph_file(c.name));
    std::string reason;
    if (QFileInfo::exists(path)) {
        FileSource in(path);
        GraphHeader hd;
        if (!in.is_open())
            reason = "graph file cannot be read";
        else if (!read_header(in, &hd, &reason))
            ;
        else if (hd.instance != instance_)
            reason = "graph file belongs to another database";
        else if (hd.name != c.name || hd.created != c.created)
            reason = "graph file belongs to an earlier collection of that name";
        else if (hd.counter > counter_)
            reason = "graph file is newer than the database";
        else if (hd.counter < c.journal_floor)
            reason = "graph file is older than the journal";
        else if (c.read_graph(in, hd, true, &reason)) {
            c.file_ok = true;
            c.report = {IndexReport::Source::Loaded, replay(c, hd.counter), {}};
            if (c.pending_vectors > kReplayVectors ||
                c.pending_payloads > std::max(kReplayPayloads, c.entries.size() / 8)) {
                try {
                    save(c);
                } catch (const StoreError& e) {
                    qCWarning(lcVectorStore).noquote() << "保存向量索引失败:" << e.what();
                }
            }
            return;
        }
    } else {
        reason = "no saved graph";
    }
    rebuild(c);
    c.report = {IndexReport::Source::Rebuilt, 0, reason};
    if (c.entries.empty()) return;
    qCWarning(lcVectorStore).noquote()
        << "集合" << QString::fromStdString(c.name) << "的向量索引已从数据库重建 ("
        << QString::fromStdString(reason) << ")";
    try {
        save(c);
    } catch (const StoreError& e) {
        qCWarning(lcVectorStore).noquote() << "保存向量索引失败:" << e.what();
    }
}

void VectorStore::rebuild(Collection& c) {
    sqlite::Statement n(db_->db.handle(), "SELECT count(*) FROM points WHERE collection = ?");
    n.bind(1, c.name);
    const std::size_t total = n.step() ? static_cast<std::size_t>(n.integer(0)) : 0;
    c.reset(total + total / 4 + 16);
    c.pending_vectors = c.pending_payloads = 0;
    c.unsaveable = false;
    c.file_ok = false;

    // In slices, so the copies read from the database never add up to a second index.
    const std::size_t slice = 4096;
    std::vector<float> buffer(slice * c.dim);
    std::vector<const float*> ptrs;
    std::vector<Label> labels;
    auto flush = [&] {
        const auto internals = c.add_all(ptrs, labels);
        for (std::size_t i = 0; i < labels.size(); ++i) c.entries[labels[i]].internal = internals[i];
        ptrs.clear();
        labels.clear();
    };
    sqlite::Statement rows(db_->db.handle(), "SELECT id, vector, payload FROM points WHERE collection = ?");
    rows.bind(1, c.name);
    std::size_t skipped = 0;
    while (rows.step()) {
        const void* blob = rows.blob(1);
        const std::size_t bytes = rows.bytes(1);
        auto payload = jsonfile::parse(rows.text(2));
        if (bytes != c.dim * sizeof(float) || !payload || !payload->is_object()) {
            ++skipped;
            continue;
        }
        float* slot = buffer.data() + ptrs.size() * c.dim;
        std::memcpy(slot, blob, bytes);
        const Label label = c.next_label++;
        Collection::Entry e;
        e.id = rows.text(0);
        e.payload = std::move(*payload);
        c.by_id[e.id] = label;
        c.entries.emplace(label, std::move(e));
        ptrs.push_back(slot);
        labels.push_back(label);
        if (ptrs.size() == slice) flush();
    }
    flush();
    if (skipped)
        qCWarning(lcVectorStore).noquote()
            << "集合" << QString::fromStdString(c.name) << "中有" << skipped << "个无法读取的点，已跳过";
}

std::size_t VectorStore::replay(Collection& c, std::int64_t since) {
    sqlite::Statement changed(db_->db.handle(),
                              "SELECT DISTINCT id FROM journal WHERE collection = ? AND seq > ? ORDER BY id");
    changed.bind(1, c.name).bind(2, since);
    sqlite::Statement row(db_->db.handle(),
                          "SELECT vector, payload FROM points WHERE collection = ? AND id = ?");
    std::vector<std::vector<float>> vectors;
    std::vector<Staged> staged;
    std::size_t replayed = 0;
    while (changed.step()) {
        const std::string id = changed.text(0);
        ++replayed;
        row.reset();
        row.bind(1, c.name).bind(2, id);
        std::optional<json> payload;
        if (row.step()) {
            const void* blob = row.blob(0);
            if (row.bytes(0) == c.dim * sizeof(float)) {
                payload = jsonfile::parse(row.text(1));
                if (payload && payload->is_object()) {
                    vectors.emplace_back(static_cast<const float*>(blob),
                                         static_cast<const float*>(blob) + c.dim);
                    staged.push_back({id, nullptr, std::move(*payload)});
                    continue;
                }
            }
        }
        // Deleted since the graph was saved (or unreadable, which a rebuild skips too).
        const auto known = c.by_id.find(id);
        if (known != c.by_id.end()) c.remove(known->second);
    }
    for (std::size_t i = 0; i < staged.size(); ++i) staged[i].vector = vectors[i].data();
    c.pending_vectors = c.apply(staged);
    c.pending_payloads = replayed;
    return replayed;
}

// Callers hold save_mutex_ or are alone with the store (its constructor and destructor).
void VectorStore::save(Collection& c) {
    if (c.unsaveable) return;
    const QString path = QString::fromStdString(graph_file(c.name));
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        throw StoreError("cannot write the graph file: " + file.errorString().toStdString());
    const std::int64_t counter = counter_;
    Sink out(file);
    c.write_graph(out, instance_, counter);
    if (!file.commit()) throw StoreError("cannot write the graph file: " + file.errorString().toStdString());
    try {
        sqlite::Transaction tx(db_->db);
        sqlite::Statement(db_->db.handle(), "UPDATE collections SET journal_floor = ? WHERE name = ?")
            .bind(1, counter)
            .bind(2, c.name)
            .run();
        sqlite::Statement(db_->db.handle(), "DELETE FROM journal WHERE collection = ? AND seq <= ?")
            .bind(1, c.name)
            .bind(2, counter)
            .run();
        tx.commit();
    } catch (const sqlite::Error& e) {
        // The journal stays longer than needed; the saved graph is good either way.
        qCWarning(lcVectorStore).noquote() << "清理向量日志失败:" << e.what();
        c.file_ok = true;
        return;
    }
    c.journal_floor = counter;
    c.file_ok = true;
    c.pending_vectors = c.pending_payloads = 0;
}

std::int64_t VectorStore::begin_change() {
    sqlite::Statement(db_->db.handle(), "UPDATE meta SET value = value + 1 WHERE key = 'counter'").run();
    return db_->integer("counter");
}

VectorStore::~VectorStore() {
    for (auto& c : collections_) {
        const bool behind = c->pending_vectors > kReplayVectors ||
                            c->pending_payloads > std::max(kReplayPayloads, c->entries.size() / 8) ||
                            (!c->file_ok && !c->entries.empty());
        if (!behind || c->unsaveable) continue;
        try {
            save(*c);
        } catch (const std::exception& e) {
            qCWarning(lcVectorStore).noquote() << "保存向量索引失败:" << e.what();
        }
    }
}

void VectorStore::save_indexes() {
    std::shared_lock lock(mutex_);
    std::lock_guard<std::mutex> one(save_mutex_);
    for (auto& c : collections_) {
        if (c->unsaveable) continue;
        if (c->pending_vectors || c->pending_payloads || (!c->file_ok && !c->entries.empty())) save(*c);
    }
}

IndexReport VectorStore::index_report(const std::string& collection) const {
    std::shared_lock lock(mutex_);
    return find(collection).report;
}

std::string VectorStore::graph_file(const std::string& collection) const {
    // The name goes into the file name readably when it is short; a long one by its hash
    // (the header names the collection, so a clash is refused, not mixed up).
    std::string key = hex(collection);
    if (key.size() > 160) key = "h" + std::to_string(std::hash<std::string>{}(collection));
    return directory_ + "/graph-" + key + ".hnsw";
}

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
    std::int64_t seq = 0;
    try {
        sqlite::Transaction tx(db_->db);
        seq = begin_change();
        sqlite::Statement st(
            db_->db.handle(),
            "INSERT INTO collections(name, dimension, created, journal_floor) VALUES(?, ?, ?, ?)");
        st.bind(1, name).bind(2, static_cast<std::int64_t>(dimension)).bind(3, seq).bind(4, seq).run();
        tx.commit();
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    }
    counter_ = seq;
    auto c = std::make_unique<Collection>(name, dimension, &options_);
    c->created = c->journal_floor = seq;
    c->report = {IndexReport::Source::Rebuilt, 0, "new collection"};
    collections_.push_back(std::move(c));
}

void VectorStore::delete_collection(const std::string& name) {
    std::unique_lock lock(mutex_);
    find(name);
    std::int64_t seq = 0;
    try {
        sqlite::Transaction tx(db_->db);
        seq = begin_change();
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
    upsert(collection, points, {});
}

void VectorStore::upsert(const std::string& collection, const std::vector<Point>& points,
                         const PayloadMerge& merge) {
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
        if (merge) {
            const auto known = c.by_id.find(p.id);
            const auto chosen =
                merge(p, known == c.by_id.end() ? nullptr : &c.entries.at(known->second).payload);
            if (!chosen) continue;
            pr.payload = canonical(*chosen, &pr.payload_text);
        } else {
            pr.payload = canonical(p.payload, &pr.payload_text);
        }
        last[p.id] = prepared.size();
        prepared.push_back(std::move(pr));
    }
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
    for (std::size_t i = 0; i < prepared.size(); ++i)
        if (last[prepared[i].point->id] == i)
            staged.push_back(
                {prepared[i].point->id, prepared[i].unit.data(), std::move(prepared[i].payload)});
    c.pending_payloads += staged.size();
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
    if (limit == 0 || c.entries.empty()) return {};
    const std::vector<float> qf = to_float(q);
    const auto compiled = c.compile(filter);

    std::vector<Collection::Hit> hits;
    if (c.entries.size() <= options_.exact_search_limit) {
        hits = c.exact(q, qf, limit, compiled);
    } else {
        // A filtered walk keeps only matching points and walks on until it has ef of them, so
        // it reaches farther than an unfiltered walk with the same ef; half of it covers about
        // as many nodes for a filter matching half the points, and more for narrower ones.
        const std::size_t ef =
            std::max(filter.empty() ? options_.hnsw_ef_search : options_.hnsw_ef_search / 2, limit * 4);
        hits = c.graph(q, qf, ef, limit * 2 + 8, compiled);
        // Too few matches in the graph's reach: the filter is selective, so count exactly.
        if (hits.size() < limit) hits = c.exact(q, qf, limit, compiled);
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
    return writes.empty() ? 0 : write_payloads(c, writes);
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
    std::int64_t seq = 0;
    try {
        sqlite::Transaction tx(db_->db);
        seq = begin_change();
        sqlite::Statement st(db_->db.handle(),
                             "UPDATE points SET payload = ? WHERE collection = ? AND id = ?");
        sqlite::Statement journal(db_->db.handle(),
                                  "INSERT INTO journal(seq, collection, id) VALUES(?, ?, ?)");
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
    for (auto& [label, payload] : changes) {
        auto& e = c.entries.at(label);
        e.payload = std::move(payload);
        c.payload_written(e);
    }
    c.pending_payloads += changes.size();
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
    for (Label l : gone) c.remove(l);
    c.pending_payloads += gone.size();
    c.compact_if_needed();
    return gone.size();
}

}  // namespace lumora::vectorstore
