/*
 * Wraps a memory engine for one default user. It builds the engine's configuration from
 * choose_embeddings and normalises stored timestamps. It caches search results, counts how often
 * each memory is retrieved, promotes often-retrieved temporary memories and deletes stale ones.
 * The first MemoryManager runs load_layer once, which loads .env and installs a payload hook that
 * rewrites created_at and updated_at. Searches try MemoryCache first; a miss asks the engine, and
 * a validation error falls back to a direct vector search. After reset drops engine_, the public
 * methods return empty or error results.
 */
#include "layer4memo/memory_manager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "config/app_config.h"
#include "layer4memo/embedding_choice.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/memengine/memory_engine.h"
#include "platform/text_util.h"

namespace lumora::memo {

Q_LOGGING_CATEGORY(lcMemory, "memory_manager")

namespace {

// Seconds since the epoch as a double, at the millisecond resolution of the application clock.
double now_epoch() {
    return clock::now().toMSecsSinceEpoch() / 1000.0;
}

using lumora::text::q;

// Local ISO text of an epoch time with microseconds; nullopt when it is out of range.
std::optional<std::string> epoch_to_iso(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    const double micros_total = std::nearbyint(seconds * 1e6);
    // Years 1 to 9999, as Python's datetime allows.
    if (std::fabs(micros_total) > 2.5e17) return std::nullopt;
    const auto total = static_cast<long long>(micros_total);
    long long secs = total / 1000000;
    long long micros = total % 1000000;
    // Integer division truncates toward zero, so negatives need a borrow. -1.5 s gives total
    // -1500000, secs -1 and micros -500000. The borrow turns that into secs -2, micros 500000,
    // keeping the fraction in 0..999999 and counted forward from secs.
    if (micros < 0) {
        micros += 1000000;
        secs -= 1;
    }
    const QDateTime t = QDateTime::fromSecsSinceEpoch(secs, Qt::LocalTime);
    // The year is checked after the conversion to local time, because the local offset can move an
    // edge value across a year boundary.
    if (!t.isValid() || t.date().year() < 1 || t.date().year() > 9999) return std::nullopt;
    char frac[8];
    // Always six zero-padded digits: 5000 microseconds give "005000".
    std::snprintf(frac, sizeof frac, "%06lld", micros);
    return t.toString("yyyy-MM-ddTHH:mm:ss").toStdString() + "." + frac;
}

struct IsoParts {
    QDate date;
    QTime time;
    long micros = 0;
    std::optional<int> offset_s;
};

// ISO 8601 as Python's datetime.fromisoformat reads it: a date, optionally a time after "T"
// or a space (hours, minutes, seconds, a fraction), optionally "Z" or an offset.
std::optional<IsoParts> parse_iso(const std::string& text) {
    // Groups 1 to 3 are the date. Groups 4 to 6 are hours, minutes and seconds, each optional only
    // when all later ones are absent. Group 7 is a fraction of up to six digits, and group 8 is
    // "Z" or a signed offset with optional colons.
    static const QRegularExpression re(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,6}))?)?)?)"
        R"((Z|[+-]\d{2}(?::?\d{2}(?::?\d{2})?)?)?)?$)");
    const auto m = re.match(QString::fromStdString(text));
    if (!m.hasMatch()) return std::nullopt;
    IsoParts p;
    p.date = QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!p.date.isValid()) return std::nullopt;
    const int h = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int mi = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int s = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    p.time = QTime(h, mi, s);
    if (!m.captured(7).isEmpty())
        p.micros = (m.captured(7) + QString(6 - m.captured(7).size(), '0')).toLong();
    const QString zone = m.captured(8);
    if (zone == "Z") {
        p.offset_s = 0;
    } else if (!zone.isEmpty()) {
        // Colons are removed from the digits after the sign. "+0530" and "+05:30" both give 5*3600
        // + 30*60 = 19800 seconds, and "-08" gives -28800.
        QString digits = zone.mid(1);
        digits.remove(':');
        const int zh = digits.mid(0, 2).toInt();
        const int zm = digits.size() >= 4 ? digits.mid(2, 2).toInt() : 0;
        const int zs = digits.size() >= 6 ? digits.mid(4, 2).toInt() : 0;
        if (zh > 23 || zm > 59 || zs > 59) return std::nullopt;
        p.offset_s = (zone[0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60 + zs);
    }
    return p;
}

// Current local time in the same shape as epoch_to_iso but only to the millisecond, so the last
// three fraction digits are always zero.
std::string now_iso_text() {
    const QDateTime t = clock::now();
    char frac[8];
    std::snprintf(frac, sizeof frac, "%03d000", t.time().msec());
    return t.toString("yyyy-MM-ddTHH:mm:ss").toStdString() + "." + frac;
}

// A non-object, a missing key and a non-string value all give nullopt alike.
std::optional<std::string> str_field(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The shape every failing call returns: an empty results array plus the error text, so readers of
// "results" still get an array.
json empty_with_error(const std::string& error) {
    return {{"results", json::array()}, {"error", error}};
}

EngineFactory default_factory() {
    return [](const memengine::EngineConfig& c) { return std::make_shared<memengine::MemoryEngine>(c); };
}

std::mutex g_factory_mutex;
// One factory is shared by all managers and guarded by g_factory_mutex. set_engine_factory
// replaces it, and an empty factory makes the constructor throw.
EngineFactory g_factory = default_factory();

// First load of the memory layer: the .env settings join the environment, and every stored
// payload passes the timestamp normalisation before the engine turns it into an item.
void load_layer() {
    static std::once_flag once;
    std::call_once(once, [] {
        env::load_dotenv(config::get_env_path());
        try {
            // The hook is installed once per process. If installing it fails, the failure is
            // logged and the layer still loads.
            memengine::set_payload_hook([](json payload) {
                _preprocess_timestamps(payload);
                return payload;
            });
            qCInfo(lcMemory).noquote() << "记忆时间戳兼容处理已启用";
        } catch (const std::exception& e) {
            qCWarning(lcMemory).noquote() << "记忆时间戳兼容处理未能启用:" << e.what();
        }
    });
}

}  // namespace

// ---------------------------------------------------------------- MemoryCache

MemoryCache::MemoryCache(int max_size, int default_ttl) : max_size_(max_size), default_ttl_(default_ttl) {}

// The key is "query|user_id|top_k", lowercased, stripped at its outer ends, then MD5-hashed. Only
// the query's leading whitespace reaches an outer end: " Hello" and "hello" share an entry, but
// "hello " keeps its space before the "|".
std::string MemoryCache::_normalize_key(const std::string& query, const std::string& user_id, int top_k) {
    const QString raw = QString::fromStdString(query + "|" + user_id + "|" + std::to_string(top_k));
    const QString norm = QString::fromStdString(text::strip(raw.toLower().toStdString()));
    return QCryptographicHash::hash(norm.toUtf8(), QCryptographicHash::Md5).toHex().toStdString();
}

// LRU cache: order_ holds (key, (result, expiry)) from least to most recently used, and map_
// points each key at its list node. A live hit moves to the back. An expired entry is removed on
// lookup and counted as a miss. A miss returns nullptr.
Result MemoryCache::get(const std::string& query, const std::string& user_id, int top_k) {
    const std::string key = _normalize_key(query, user_id, top_k);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(key);
    if (it != map_.end()) {
        if (it->second->second.second > now_epoch()) {
            order_.splice(order_.end(), order_, it->second);
            ++hits_;
            return it->second->second.first;
        }
        order_.erase(it->second);
        map_.erase(it);
    }
    ++misses_;
    return nullptr;
}

void MemoryCache::put(const std::string& query, const std::string& user_id, Result result, int top_k,
                       std::optional<double> ttl) {
    // Only a non-empty results array is cached, so empty answers and error results, whose arrays
    // are empty, are always asked again.
    if (!result || !result->is_object()) return;
    const auto r = result->find("results");
    if (r == result->end() || !r->is_array() || r->empty()) return;
    // A missing ttl or a ttl of 0 means default_ttl_.
    const double life = ttl && *ttl != 0 ? *ttl : default_ttl_;
    const double expiry = now_epoch() + life;
    const std::string key = _normalize_key(query, user_id, top_k);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(key);
    if (it != map_.end()) {
        order_.splice(order_.end(), order_, it->second);
        it->second->second = {std::move(result), expiry};
    } else {
        order_.push_back({key, {std::move(result), expiry}});
        map_[key] = std::prev(order_.end());
    }
    // Evicts from the front, the least recently used end, until at most max_size_ entries remain.
    while (static_cast<int>(map_.size()) > max_size_ && !order_.empty()) {
        map_.erase(order_.front().first);
        order_.pop_front();
    }
}

// Keys are hashes and cannot be listed by user. With both query and user, entries for top_k 1 to
// 20 are dropped, and any other top_k stays. With only a user, the whole cache is cleared. With
// neither, nothing changes.
void MemoryCache::invalidate(const std::optional<std::string>& query,
                              const std::optional<std::string>& user_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (query && user_id) {
        for (int k = 1; k <= 20; ++k) {
            const auto it = map_.find(_normalize_key(*query, *user_id, k));
            if (it == map_.end()) continue;
            order_.erase(it->second);
            map_.erase(it);
        }
    } else if (user_id) {
        order_.clear();
        map_.clear();
        qCDebug(lcMemory).noquote() << "缓存已全清（无法按 user_id 精确失效）";
    }
}

void MemoryCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.clear();
    map_.clear();
    hits_ = 0;
    misses_ = 0;
}

json MemoryCache::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    const long total = hits_ + misses_;
    char rate[32];
    // One decimal place: 3 hits and 1 miss give "75.0%", and no lookups give "0.0%".
    std::snprintf(rate, sizeof rate, "%.1f%%", total ? 100.0 * hits_ / total : 0.0);
    return {{"size", map_.size()},
            {"max_size", max_size_},
            {"hits", hits_},
            {"misses", misses_},
            {"hit_rate", rate}};
}

// ---------------------------------------------------------------- timestamps

std::string now_iso() {
    return now_iso_text();
}

// A string parse_iso accepts is returned unchanged. Otherwise a trimmed string that parses
// entirely as a number is read as epoch seconds, so "12.5" becomes local ISO text 12.5 s after the
// epoch. Any other value, including an out-of-range number, becomes the current time.
std::string _safe_parse_timestamp(const json& value) {
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        if (parse_iso(s)) return s;
        const std::string t = text::strip(s);
        if (!t.empty()) {
            char* end = nullptr;
            errno = 0;
            const double x = std::strtod(t.c_str(), &end);
            // `end` must reach the terminator, so "12abc" is rejected; errno catches overflow such
            // as "1e999".
            if (end && *end == '\0' && errno == 0)
                if (auto iso = epoch_to_iso(x)) return *iso;
        }
        return now_iso_text();
    }
    if (value.is_number()) {
        if (auto iso = epoch_to_iso(value.get<double>())) return *iso;
    }
    return now_iso_text();
}

// Only keys already present are rewritten; a missing created_at or updated_at is not added.
json& _preprocess_timestamps(json& record) {
    if (!record.is_object()) return record;
    for (const char* key : {"created_at", "updated_at"}) {
        const auto it = record.find(key);
        if (it != record.end()) *it = _safe_parse_timestamp(*it);
    }
    return record;
}

std::optional<double> iso_to_epoch(const std::string& text) {
    const auto p = parse_iso(text);
    if (!p) return std::nullopt;
    // With an offset the fields are read in that fixed zone, otherwise in local time. The
    // microseconds are added afterwards as a fraction of a second.
    QDateTime t = p->offset_s ? QDateTime(p->date, p->time, Qt::OffsetFromUTC, *p->offset_s)
                              : QDateTime(p->date, p->time, Qt::LocalTime);
    if (!t.isValid()) return std::nullopt;
    return static_cast<double>(t.toSecsSinceEpoch()) + p->micros / 1e6;
}

// ---------------------------------------------------------------- MemoryManager

void set_engine_factory(EngineFactory factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_factory = std::move(factory);
}

void restore_engine_factory() {
    set_engine_factory(default_factory());
}

QString mem0_data_dir() {
    const QString dir = config::data_dir("knowledge_files") + "/mem0_data";
    // mkpath also succeeds when the directory already exists, so every call can run it.
    QDir().mkpath(dir);
    return dir;
}

// Order matters. The layer is loaded first, then the factory is copied under its lock so a
// concurrent set_engine_factory cannot change it mid-call. Then the embeddings are chosen, the
// configuration is built, the engine is created and timestamps are migrated. Every failure here
// surfaces as MemoryInitError.
MemoryManager::MemoryManager(const std::string& user_id, const std::string& llm_model,
                             const std::string& api_key, const std::string& base_url)
    : user_id_(user_id) {
    load_layer();
    EngineFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        factory = g_factory;
    }
    if (!factory) throw MemoryInitError("记忆引擎未安装，长期记忆不可用");

    const EmbeddingChoice choice = choose_embeddings(llm_model, api_key, base_url);
    if (!choice.available()) throw MemoryInitError(choice.unavailable);
    const std::string& model = choice.llm_model;
    const std::string& url = choice.llm_base_url;

    const QString data = mem0_data_dir();
    memengine::EngineConfig ec;
    ec.version = "v1.1";
    ec.llm_model = model;
    ec.temperature = 0.1;
    ec.api_key = choice.llm_api_key;
    ec.base_url = url;
    ec.embedder_api = choice.embedder.api;
    ec.embedder_api_key = choice.embedder.api_key;
    ec.embedder_base_url = choice.embedder.base_url;
    ec.embedder_model = choice.embedder.model;
    ec.embedding_dims = choice.embedder.dimensions;
    // The collection name EngineConfig starts with is the base, tagged here for the chosen
    // embedder.
    ec.collection = collection_for(ec.collection, choice.embedder);
    ec.vector_store_path = (data + "/qdrant_storage").toStdString();
    ec.history_db_path = (data + "/history.db").toStdString();
    // The key stays with the engine; the manager's copy of the configuration omits it.
    config_ = {
        {"version", ec.version},
        {"llm",
         {{"provider", "openai"}, {"config", {{"model", model}, {"temperature", 0.1}, {"base_url", url}}}}},
        {"embedder",
         {{"provider", ec.embedder_api},
          {"config",
           {{"model", ec.embedder_model},
            {"embedding_dims", ec.embedding_dims},
            {"base_url", ec.embedder_base_url}}}}},
        {"vector_store",
         {{"provider", "embedded"},
          {"config",
           {{"collection_name", ec.collection},
            {"path", ec.vector_store_path},
            {"embedding_model_dims", ec.embedding_dims},
            {"on_disk", true}}}}},
        {"history_db_path", ec.history_db_path}};

    qCInfo(lcMemory).noquote()
        << QString("MemoryManager 初始化: user=%1, llm=%2, data=%3").arg(q(user_id), q(model), data);
    try {
        engine_ = factory(ec);
    } catch (const std::exception& e) {
        throw MemoryInitError(e.what());
    }
    // A factory that returns null is treated like a missing factory.
    if (!engine_) throw MemoryInitError("记忆引擎未安装，长期记忆不可用");
    // Errors in the migration are logged and swallowed, so construction still succeeds when the
    // store cannot be scanned.
    migrate_timestamps();
}

MemoryManager::~MemoryManager() = default;

std::shared_ptr<memengine::MemoryEngine> MemoryManager::engine() const {
    // Returns a copy under the lock, so a caller keeps its engine alive even if reset runs
    // meanwhile.
    std::lock_guard<std::mutex> lock(engine_mutex_);
    return engine_;
}

std::shared_ptr<memengine::MemoryEngine> MemoryManager::require_engine() const {
    auto e = engine();
    if (!e) throw memengine::EngineError("记忆引擎不可用（已重置）");
    return e;
}

bool MemoryManager::is_available() const {
    return engine() != nullptr;
}

void MemoryManager::reset() {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    engine_.reset();
}

// Rewrites numeric created_at and updated_at at the payload's top level into ISO text, and writes
// back only the points that changed. Only the first scroll page of up to 1000 points is examined.
void MemoryManager::migrate_timestamps() {
    try {
        auto eng = require_engine();
        auto& store = eng->vector_store();
        const auto page = store.scroll(eng->collection_name(), {}, 1000);
        std::vector<std::pair<std::string, json>> changed;
        for (const auto& p : page.points) {
            json payload = p.payload;
            bool touched = false;
            for (const char* key : {"created_at", "updated_at"}) {
                const auto it = payload.find(key);
                if (it != payload.end() && it->is_number()) {
                    *it = _safe_parse_timestamp(*it);
                    touched = true;
                }
            }
            if (touched) changed.emplace_back(p.id, std::move(payload));
        }
        const std::size_t migrated =
            changed.empty() ? 0 : store.overwrite_payloads(eng->collection_name(), changed);
        if (migrated > 0) qCInfo(lcMemory).noquote() << QString("已迁移 %1 条记忆的时间戳格式").arg(migrated);
    } catch (const std::exception& e) {
        qCDebug(lcMemory).noquote() << "时间戳迁移跳过:" << e.what();
    }
}

json MemoryManager::add_memory(const json& messages, const std::optional<std::string>& user_id,
                               const json& metadata, const std::string& bucket, const std::string& source) {
    // Every new memory gets bucket, source, a mention_count of 0 and created_at, overwriting the
    // same keys in the caller's metadata. Invalidating with only a user clears the whole cache, so
    // later searches see the new memories.
    const std::string uid = user_id.value_or(user_id_);
    json meta = metadata.is_object() ? metadata : json::object();
    meta["bucket"] = bucket;
    meta["source"] = source;
    meta["mention_count"] = 0;
    meta["created_at"] = now_iso_text();
    try {
        auto eng = require_engine();
        json result = eng->add(messages, uid, meta);
        const std::size_t n =
            result.contains("results") && result["results"].is_array() ? result["results"].size() : 0;
        qCDebug(lcMemory).noquote()
            << QString("添加记忆 %1 条 (bucket=%2, source=%3)").arg(n).arg(q(bucket), q(source));
        cache_.invalidate(std::nullopt, uid);
        return result;
    } catch (const std::exception& e) {
        qCCritical(lcMemory).noquote() << "添加记忆失败:" << e.what();
        return empty_with_error(e.what());
    }
}

json MemoryManager::search_memory(const std::string& query, const std::optional<std::string>& user_id,
                                  int top_k) {
    const std::string uid = user_id.value_or(user_id_);
    // A cached hit returns before check_mentions, so identical searches within the TTL are counted
    // only once.
    if (const Result cached = cache_.get(query, uid, top_k)) return *cached;
    try {
        auto eng = require_engine();
        json result;
        try {
            result = eng->search(query, uid, top_k);
        } catch (const memengine::ValidationError& ve) {
            qCWarning(lcMemory).noquote() << "记忆条目校验失败，改用向量库直接检索:" << ve.what();
            try {
                json fallback = fallback_search(*eng, query, uid, top_k);
                cache_.put(query, uid, std::make_shared<const json>(fallback), top_k);
                return fallback;
            } catch (const std::exception& e2) {
                qCCritical(lcMemory).noquote() << "降级检索也失败:" << e2.what();
                return empty_with_error(ve.what());
            }
        }
        check_mentions(result);
        cache_.put(query, uid, std::make_shared<const json>(result), top_k);
        return result;
    } catch (const std::exception& e) {
        qCCritical(lcMemory).noquote() << "检索记忆失败:" << e.what();
        return empty_with_error(e.what());
    }
}

json MemoryManager::fallback_search(memengine::MemoryEngine& eng, const std::string& query,
                                    const std::string& user, int top_k) {
    // The store's filter limits the search to the user, and each hit's payload user_id is checked
    // again before it is kept.
    const auto vector = eng.embed(query);
    // The user filter goes into the search itself, so other users' points cannot crowd the
    // user's own out of the top_k.
    const auto hits =
        eng.vector_store().search(eng.collection_name(), vector, static_cast<std::size_t>(std::max(top_k, 0)),
                                  vectorstore::Filter::equals("user_id", user));
    json results = json::array();
    for (const auto& h : hits) {
        if (!h.payload.is_object() || h.payload.value("user_id", json()) != json(user)) continue;
        const auto content = h.payload.find("content");
        const auto meta = h.payload.find("metadata");
        results.push_back(
            {{"id", h.id},
             {"memory", content != h.payload.end() && content->is_string() ? *content : json("")},
             {"score", h.score},
             {"metadata", meta != h.payload.end() && meta->is_object() ? *meta : json::object()}});
    }
    return {{"results", results}};
}

// For each distinct id once per call, increments mention_count and records last_mentioned_at. A
// temp memory moves to persistent when its count reaches MENTION_PROMOTE_THRESHOLD. Every failure
// is logged and swallowed, so the search result is unaffected.
void MemoryManager::check_mentions(const json& result) {
    try {
        const auto items = result.find("results");
        if (items == result.end() || !items->is_array() || items->empty()) return;
        auto eng = engine();
        if (!eng) return;
        std::vector<std::string> ids;
        for (const auto& item : *items) {
            if (!item.is_object() || !item.contains("id")) continue;
            const json& id = item["id"];
            // A non-string id is compared by its JSON text, so the number 7 becomes "7". Null and
            // empty ids are skipped, and duplicates are counted once.
            const std::string s = id.is_string() ? id.get<std::string>() : (id.is_null() ? "" : id.dump());
            if (!s.empty() && std::find(ids.begin(), ids.end(), s) == ids.end()) ids.push_back(s);
        }
        if (ids.empty()) return;

        // Serialises mention counting across this manager's concurrent searches.
        std::lock_guard<std::mutex> lock(mention_mutex_);
        auto& store = eng->vector_store();
        const std::string now = now_iso_text();
        int promoted = 0;
        // Counted on the payload as stored at the write, under the store's lock, so neither a
        // concurrent search nor a memory update in between loses a mention.
        auto count_one = [&](const std::string& id, const json& stored) -> std::optional<json> {
            json payload = stored;
            json meta = payload.contains("metadata") && payload["metadata"].is_object() ? payload["metadata"]
                                                                                        : json::object();
            const json& old = meta.contains("mention_count") ? meta["mention_count"] : json();
            // A missing or non-numeric count restarts at 1, and a fractional count is truncated
            // before the increment: 2.7 becomes 3.
            const long long count = (old.is_number() ? static_cast<long long>(old.get<double>()) : 0) + 1;
            meta["mention_count"] = count;
            meta["last_mentioned_at"] = now;
            // Only the exact bucket "temp" is promoted, so a persistent memory is never promoted
            // again.
            if (meta.contains("bucket") && meta["bucket"] == "temp" && count >= MENTION_PROMOTE_THRESHOLD) {
                meta["bucket"] = "persistent";
                meta["promoted_at"] = now;
                ++promoted;
                qCInfo(lcMemory).noquote()
                    << QString("记忆晋升: %1 → persistent 桶 (mention_count=%2)").arg(q(id)).arg(count);
            }
            payload["metadata"] = meta;
            return payload;
        };
        try {
            store.update_payloads(eng->collection_name(), ids, count_one);
        } catch (const std::exception& e) {
            qCDebug(lcMemory).noquote() << "提及计数写回失败:" << e.what();
        }
        if (promoted > 0)
            qCInfo(lcMemory).noquote() << QString("本轮检索后 %1 条记忆晋升到持久桶").arg(promoted);
    } catch (const std::exception& e) {
        qCDebug(lcMemory).noquote() << "提及计数失败:" << e.what();
    }
}

json MemoryManager::get_all_memories(const std::optional<std::string>& user_id) {
    try {
        // Only the results array is returned, and it is empty on any failure or malformed answer.
        const json r = require_engine()->get_all(user_id.value_or(user_id_));
        return r.contains("results") && r["results"].is_array() ? r["results"] : json::array();
    } catch (const std::exception& e) {
        qCCritical(lcMemory).noquote() << "获取全部记忆失败:" << e.what();
        return json::array();
    }
}

json MemoryManager::delete_memory(const std::string& memory_id) {
    try {
        return require_engine()->delete_memory(memory_id);
    } catch (const std::exception& e) {
        qCCritical(lcMemory).noquote() << "删除记忆失败:" << e.what();
        return {{"error", e.what()}};
    }
}

json MemoryManager::update_memory(const std::string& memory_id, const std::string& new_content) {
    try {
        return require_engine()->update(memory_id, new_content);
    } catch (const std::exception& e) {
        qCCritical(lcMemory).noquote() << "更新记忆失败:" << e.what();
        return {{"error", e.what()}};
    }
}

json MemoryManager::get_memory_history(const std::string& memory_id) {
    try {
        return require_engine()->history(memory_id);
    } catch (const std::exception& e) {
        qCCritical(lcMemory).noquote() << "获取记忆历史失败:" << e.what();
        return json::array();
    }
}

// Without `search_result` this runs search_memory, which caches and counts mentions. Non-empty
// memory texts become "- " lines under a fixed heading. The result is an empty string when none
// are usable.
std::string MemoryManager::build_memory_context(const std::string& message,
                                                const std::optional<std::string>& user_id, int top_k,
                                                const json* search_result) {
    const json result = search_result ? *search_result : search_memory(message, user_id, top_k);
    std::string lines;
    const auto items = result.find("results");
    if (items == result.end() || !items->is_array()) return {};
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        const auto m = item.find("memory");
        if (m == item.end() || !m->is_string() || m->get<std::string>().empty()) continue;
        if (!lines.empty()) lines += "\n";
        lines += "- " + m->get<std::string>();
    }
    if (lines.empty()) return {};
    return "你记住的关于用户的信息：\n" + lines;
}

json MemoryManager::record_and_search(const json& messages, const std::string& query,
                                      const std::optional<std::string>& user_id, int top_k) {
    // Stored in the temp bucket with source "extracted", so memories never retrieved again expire
    // through cleanup_expired.
    const json added = add_memory(messages, user_id, nullptr, "temp", "extracted");
    std::string q = query;
    // Without a query, the content of the last user message is used; non-string content leaves the
    // query empty.
    if (q.empty() && messages.is_array()) {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->is_object() && it->value("role", json()) == "user") {
                q = str_field(*it, "content").value_or("");
                break;
            }
        }
    }
    // The add has already happened even when there is nothing to search for.
    if (q.empty()) return {{"added", added}, {"context", ""}, {"memories", json::array()}};
    const json result = search_memory(q, user_id, top_k);
    // The search result is passed in, so building the context neither searches nor counts mentions
    // a second time.
    const std::string context = build_memory_context(q, user_id, top_k, &result);
    return {{"added", added},
            {"context", context},
            {"memories", result.contains("results") ? result["results"] : json::array()}};
}

// Pages through the collection 100 points at a time, for this manager's user only. It deletes temp
// memories, and a missing bucket counts as temp, whose last mention, or creation if never
// mentioned, is at least TEMP_BUCKET_TTL_DAYS old. Returns the number deleted, and 0 when the
// store is missing or fails.
int MemoryManager::cleanup_expired() {
    auto eng = engine();
    if (!eng || !eng->vector_store().collection_exists(eng->collection_name())) {
        qCDebug(lcMemory).noquote() << "向量库不可用，跳过 TTL 清理";
        return 0;
    }
    try {
        auto& store = eng->vector_store();
        const std::string collection = eng->collection_name();
        const double now = now_epoch();
        int deleted = 0;
        std::string offset;
        while (true) {
            const auto page = store.scroll(collection, {}, 100, offset);
            if (page.points.empty()) break;
            for (const auto& p : page.points) {
                if (!p.payload.is_object() || p.payload.value("user_id", json()) != json(user_id_)) continue;
                const json meta = p.payload.contains("metadata") && p.payload["metadata"].is_object()
                                      ? p.payload["metadata"]
                                      : json::object();
                const json bucket = meta.contains("bucket") ? meta["bucket"] : json("temp");
                if (bucket != "temp") continue;
                // Follows Python truthiness: null, "", 0 and false are false, so an empty
                // last_mentioned_at falls back to created_at.
                auto truthy = [&](const char* k) {
                    if (!meta.contains(k)) return false;
                    const json& v = meta[k];
                    return !(v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
                             (v.is_number() && v.get<double>() == 0) || (v.is_boolean() && !v.get<bool>()));
                };
                const json ts = truthy("last_mentioned_at")   ? meta["last_mentioned_at"]
                                : meta.contains("created_at") ? meta["created_at"]
                                                              : json();
                std::optional<double> when;
                if (ts.is_string())
                    when = iso_to_epoch(ts.get<std::string>());
                else if (ts.is_number() && !ts.is_boolean())
                    when = ts.get<double>();
                // A memory whose timestamp is missing or cannot be parsed is kept.
                if (!when || !std::isfinite(*when)) continue;
                // Age is counted in whole 86400-second days as a fraction: a difference of 864000
                // s is 10.0 days.
                if ((now - *when) / 86400.0 >= TEMP_BUCKET_TTL_DAYS) {
                    try {
                        if (store.delete_points(collection, {p.id}) > 0) ++deleted;
                    } catch (const std::exception& e) {
                        qCDebug(lcMemory).noquote() << "删除过期记忆失败:" << e.what();
                    }
                }
            }
            if (!page.next_offset) break;
            offset = *page.next_offset;
        }
        if (deleted > 0)
            qCInfo(lcMemory).noquote() << QString("TTL 清理: 删除 %1 条过期临时记忆").arg(deleted);
        return deleted;
    } catch (const std::exception& e) {
        qCWarning(lcMemory).noquote() << "TTL 清理失败:" << e.what();
        return 0;
    }
}

// ---------------------------------------------------------------- the runtime's instance

std::shared_ptr<MemoryManager> MemoryManagerSlot::get(const std::string& user_id) {
    // Lazily creates one shared manager. user_id matters only on the first successful call, and
    // later calls return the same instance whatever user they pass. A constructor exception
    // propagates and leaves the slot empty, so the next call tries again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!instance_) instance_ = std::make_shared<MemoryManager>(user_id);
    return instance_;
}

void MemoryManagerSlot::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the engine inside the current instance too, so anyone still holding it gets empty or
    // error results instead of engine access.
    if (instance_) instance_->reset();
    instance_.reset();
}

}  // namespace lumora::memo
