#pragma once
// Long-term memory of the user: a query cache in front of the memory engine, bucket metadata
// (temp / persistent), mention counting with promotion, clean-up of stale temporary memories
// and the memory context text the agent puts in its system prompt. The agent runtime holds
// one manager (MemoryManagerSlot). Engine calls block; they run on worker threads.
#include <QDateTime>
#include <QString>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/json_file.h"

namespace lumora::memengine {
class MemoryEngine;
struct EngineConfig;
}  // namespace lumora::memengine

namespace lumora::memo {

inline constexpr int TEMP_BUCKET_TTL_DAYS = 7;
inline constexpr int MENTION_PROMOTE_THRESHOLD = 2;
inline constexpr int CACHE_MAX_SIZE = 256;
inline constexpr int CACHE_DEFAULT_TTL = 300;

inline constexpr const char* kDefaultUserId = "default_user";

using Result = std::shared_ptr<const json>;

// Thread-safe LRU cache of search results with a lifetime per entry.
class MemoryCache {
  public:
    explicit MemoryCache(int max_size = CACHE_MAX_SIZE, int default_ttl = CACHE_DEFAULT_TTL);

    static std::string _normalize_key(const std::string& query, const std::string& user_id, int top_k);

    Result get(const std::string& query, const std::string& user_id, int top_k = 5);
    void put(const std::string& query, const std::string& user_id, Result result, int top_k = 5,
             std::optional<double> ttl = std::nullopt);
    void invalidate(const std::optional<std::string>& query = std::nullopt,
                    const std::optional<std::string>& user_id = std::nullopt);
    void clear();
    json stats();

    int max_size() const { return max_size_; }
    int default_ttl() const { return default_ttl_; }

  private:
    using Entry = std::pair<std::string, std::pair<Result, double>>;  // key, (record, expiry)
    int max_size_;
    int default_ttl_;
    std::list<Entry> order_;  // least recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> map_;
    long hits_ = 0;
    long misses_ = 0;
    std::mutex mutex_;
};

// Any value -> ISO 8601 local date-time ("YYYY-MM-DDTHH:MM:SS.ffffff"); see the rules in the
// implementation. Never throws.
std::string _safe_parse_timestamp(const json& value);
// Normalises `created_at` and `updated_at` of a record in place (each when present).
json& _preprocess_timestamps(json& record);
// Seconds since the epoch of an ISO 8601 text (local time when it names no zone).
std::optional<double> iso_to_epoch(const std::string& text);
std::string now_iso();

class MemoryInitError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class MemoryManager {
  public:
    // Throws MemoryInitError when the engine is missing, no API key is found or the engine
    // cannot be created.
    explicit MemoryManager(const std::string& user_id = kDefaultUserId, const std::string& llm_model = {},
                           const std::string& api_key = {}, const std::string& base_url = {});
    ~MemoryManager();
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;

    json add_memory(const json& messages, const std::optional<std::string>& user_id = std::nullopt,
                    const json& metadata = nullptr, const std::string& bucket = "temp",
                    const std::string& source = "extracted");
    json search_memory(const std::string& query, const std::optional<std::string>& user_id = std::nullopt,
                       int top_k = 5);
    json get_all_memories(const std::optional<std::string>& user_id = std::nullopt);
    json delete_memory(const std::string& memory_id);
    json update_memory(const std::string& memory_id, const std::string& new_content);
    json get_memory_history(const std::string& memory_id);
    std::string build_memory_context(const std::string& message,
                                     const std::optional<std::string>& user_id = std::nullopt, int top_k = 5,
                                     const json* search_result = nullptr);
    json record_and_search(const json& messages, const std::string& query = {},
                           const std::optional<std::string>& user_id = std::nullopt, int top_k = 5);
    int cleanup_expired();
    bool is_available() const;
    void reset();

    const std::string& user_id() const { return user_id_; }
    const json& config() const { return config_; }
    MemoryCache& cache() { return cache_; }
    // The engine, or null after reset (its vector store is reached through it).
    std::shared_ptr<memengine::MemoryEngine> engine() const;

  private:
    std::shared_ptr<memengine::MemoryEngine> require_engine() const;
    void migrate_timestamps();
    void check_mentions(const json& result);
    json fallback_search(memengine::MemoryEngine& engine, const std::string& query, const std::string& user,
                         int top_k);

    std::string user_id_;
    json config_;
    mutable std::mutex engine_mutex_;
    std::shared_ptr<memengine::MemoryEngine> engine_;
    MemoryCache cache_;
    // Mention counting reads and rewrites payloads; overlapping searches take turns so that
    // no count is lost.
    std::mutex mention_mutex_;
};

// The engine factory (tests replace it; an empty factory means the engine is not installed).
using EngineFactory = std::function<std::shared_ptr<memengine::MemoryEngine>(const memengine::EngineConfig&)>;
void set_engine_factory(EngineFactory factory);
void restore_engine_factory();

// The memory data folder: knowledge_files/mem0_data of the application directory (created).
QString mem0_data_dir();

// One manager, made for the first user that asks and kept for every later caller; reset()
// lets it go and makes it give up its engine (the model settings changed).
class MemoryManagerSlot {
  public:
    std::shared_ptr<MemoryManager> get(const std::string& user_id = kDefaultUserId);
    void reset();

  private:
    std::mutex mutex_;
    std::shared_ptr<MemoryManager> instance_;
};

}  // namespace lumora::memo
