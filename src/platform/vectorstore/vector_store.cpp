// Opening the store (each collection's saved graph loaded and the journal replayed, or the
// graph rebuilt from the database) and saving the graphs again.
#include "platform/vectorstore/vector_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "platform/vectorstore/collection.h"
#include "platform/vectorstore/graph_file.h"
#include "platform/vectorstore/schema.h"

namespace lumora::vectorstore {

Q_LOGGING_CATEGORY(lcVectorStore, "vectorstore")

using namespace detail;

namespace {

// An open replays the journal instead of rebuilding; past these sizes the replay would cost
// more than a save at close (a changed vector is a graph insertion, a payload a map write).
constexpr std::size_t kReplayVectors = 128;
constexpr std::size_t kReplayPayloads = 4096;

// The pattern only matches names with a suffix after .hnsw, so the finished graph-*.hnsw files are
// kept.
void remove_leftover_temp_files(const QString& directory) {
    // A save killed before its rename leaves its temporary file behind.
    for (const QString& f :
         QDir(directory).entryList({"graph-*.hnsw.*"}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        QFile::remove(directory + "/" + f);
}

}  // namespace

// Incrementing writers_waiting_ before waiting stops new readers from entering. The writer then
// proceeds once the current readers and any writer have left.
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

// Readers also wait while any writer is waiting, so a steady stream of readers cannot hold a
// writer off indefinitely.
void WriterFirstLock::lock_shared() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
}

// Only the last reader to leave wakes the waiters, since earlier departures cannot satisfy a
// writer.
void WriterFirstLock::unlock_shared() {
    bool last;
    {
        std::lock_guard<std::mutex> l(m_);
        last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
}

VectorStore::VectorStore(const std::string& directory, StoreOptions options)
    : directory_(directory), options_(options) {
    if (!QDir().mkpath(QString::fromStdString(directory)))
        throw StoreError("cannot create the vector store folder " + directory);
    // A zero thread count becomes the hardware count capped at 2 and raised to at least 1. For
    // example, 8 cores give 2, and a reported 0 gives 1.
    if (options_.build_threads == 0)
        options_.build_threads = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    try {
        db_ = std::make_unique<Db>(directory + "/" + kFileName);
        instance_ = db_->text("instance");
        counter_ = db_->integer("counter");
        // Leftover temporary files are cleared before any graph is read.
        remove_leftover_temp_files(QString::fromStdString(directory));
        sqlite::Statement cols(
            db_->db.handle(),
            "SELECT name, dimension, created, journal_floor FROM collections ORDER BY name");
        while (cols.step()) {
            const std::int64_t dim = cols.integer(1);
            // The collection is skipped in memory only; its rows stay in the database.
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
        // Each collection is loaded from its graph file or rebuilt. Any database, memory or index
        // error during this step surfaces as StoreError.
        for (auto& c : collections_) open_collection(*c);
    } catch (const sqlite::Error& e) {
        throw StoreError(e.what());
    } catch (const std::bad_alloc&) {
        throw StoreError("not enough memory to open the vector store");
    } catch (const std::runtime_error& e) {
        throw StoreError(std::string("vector index: ") + e.what());
    }
}

// The checks run in order, and the first failure sets reason and falls through to a rebuild. A
// file is accepted only if journal_floor <= header counter <= counter_. For example, with floor
// 40, counter 55 and header 50, the file loads and the journal entries above 50 are replayed.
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
            // Example: with 80,000 entries, the payload threshold is max(4096, 10,000) = 10,000.
            // If replay exceeds either threshold, the graph is saved now, and a save failure is
            // only logged.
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
    // An empty rebuilt collection is not saved, so file_ok stays false until something saves it.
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
    // Reserves about a quarter extra plus 16. For example, 1000 points reserve 1266.
    c.reset(total + total / 4 + 16);
    c.pending_vectors = c.pending_payloads = 0;
    c.unsaveable = false;
    c.file_ok = false;

    // In slices, so the copies read from the database never add up to a second index.
    const std::size_t slice = 4096;
    // buffer is reused for every slice. ptrs point into it, so flush must run before a full slice
    // is overwritten.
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
        // A row with a wrongly sized vector or a non-object payload is counted and skipped. It
        // gets no label and no by_id entry.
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
    // Adds the final partial slice.
    flush();
    if (skipped)
        qCWarning(lcVectorStore).noquote()
            << "集合" << QString::fromStdString(c.name) << "中有" << skipped << "个无法读取的点，已跳过";
}

// Each distinct id journaled after since is reread from points. A readable row is staged as an
// update, while a missing or unreadable row removes the id from memory. The vector is copied
// because a blob pointer from SQLite is only valid until the statement is stepped again or reset.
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
    // Vector pointers are attached only once every row has been read.
    for (std::size_t i = 0; i < staged.size(); ++i) staged[i].vector = vectors[i].data();
    c.pending_vectors = c.apply(staged);
    // Counts every replayed id, deletions included.
    c.pending_payloads = replayed;
    return replayed;
}

// Callers hold save_mutex_ or are alone with the store (its constructor and destructor).
void VectorStore::save(Collection& c) {
    if (c.unsaveable) return;
    const QString path = QString::fromStdString(graph_file(c.name));
    QSaveFile file(path);
    // Without the direct-write fallback, the graph is only ever replaced by renaming a completed
    // temporary file.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        throw StoreError("cannot write the graph file: " + file.errorString().toStdString());
    // The counter is captured once, so the header and the new journal_floor name the same point.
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

// Must run inside the caller's transaction. The counter is read back after the increment, so the
// caller receives the new value.
std::int64_t VectorStore::begin_change() {
    sqlite::Statement(db_->db.handle(), "UPDATE meta SET value = value + 1 WHERE key = 'counter'").run();
    return db_->integer("counter");
}

// Saves only collections that are past the replay thresholds, or that have entries without a valid
// graph file. Everything else is left for replay at the next open. Save errors are logged and not
// thrown.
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

// The shared lock blocks writers, keeping counter_ and the entries steady while readers continue.
// save_mutex_ stops two saves from running at once. Any pending change triggers a save here, which
// is a lower bar than at close.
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

// hex doubles the length, so names up to 80 bytes keep the readable form. For example, "docs"
// gives graph-646f6373.hnsw.
std::string VectorStore::graph_file(const std::string& collection) const {
    // The name goes into the file name readably when it is short; a long one by its hash
    // (the header names the collection, so a clash is refused, not mixed up).
    std::string key = hex(collection);
    if (key.size() > 160) key = "h" + std::to_string(std::hash<std::string>{}(collection));
    return directory_ + "/graph-" + key + ".hnsw";
}

// Throws StoreError for an unknown name. The collections are held by pointer, so a mutable
// reference can be returned from this const method.
VectorStore::Collection& VectorStore::find(const std::string& name) const {
    for (const auto& c : collections_)
        if (c->name == name) return *c;
    throw StoreError("collection '" + name + "' does not exist");
}

}  // namespace lumora::vectorstore
