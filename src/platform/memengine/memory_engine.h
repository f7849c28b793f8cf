#pragma once
// The memory engine: long-term memories of a user kept as points of the embedded vector
// store. Adding a conversation asks a chat model for the facts worth keeping, embeds them,
// shows the model each fact's nearest existing memories and applies its ADD / UPDATE /
// DELETE / NONE decisions; every change leaves a row in an SQLite history. Results are
// records whose `results` key holds the items. Calls block (model and embedding requests)
// and throw EngineError on failure; nothing is stored from a reply that cannot be read.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/chat/chat_model.h"
#include "platform/json_file.h"
#include "platform/vectorstore/vector_store.h"

namespace lumora::memengine {

class EngineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A stored point that cannot be turned into a memory item (a field of the wrong type).
class ValidationError : public EngineError {
  public:
    using EngineError::EngineError;
};

struct EngineConfig {
    std::string version = "v1.1";
    // Chat model for extraction and update decisions (OpenAI-compatible).
    std::string llm_model = "qwen-plus";
    double temperature = 0.1;
    std::string api_key;
    std::string base_url;
    int llm_timeout_s = 60;
    // Embedder: "openai" (OpenAI-compatible) or "ollama"; an empty key and endpoint mean the
    // chat model's.
    std::string embedder_api = "openai";
    std::string embedder_api_key;
    std::string embedder_base_url;
    std::string embedder_model = "text-embedding-v3";
    // Requested from the service; 0: the model's own size, taken from the collection when it
    // exists, else from a first embedding.
    int embedding_dims = 1024;
    // Storage.
    std::string vector_store_path;  // folder of the embedded vector store
    std::string collection = "mem0";
    std::string history_db_path;
    // When set, used instead of a client built from the settings above.
    std::shared_ptr<chat::ChatModel> llm;
};

// Runs over every stored payload before it becomes a memory item (the memory layer puts its
// timestamp normalisation here). Process-wide.
using PayloadHook = std::function<json(json)>;
void set_payload_hook(PayloadHook hook);
bool has_payload_hook();

struct Action {
    std::string event;  // ADD, UPDATE, DELETE or NONE
    std::string id;     // the reference the model was shown ("0", "1", ...)
    std::string text;
};

// Readers of the model's replies (exposed for tests and the fuzz harness). Both accept a
// JSON object alone, inside a code fence, or surrounded by other text, and throw
// EngineError when no usable object is there.
std::vector<std::string> parse_facts(const std::string& reply);
std::vector<Action> parse_actions(const std::string& reply);

// The item of a stored point: id, memory, hash, metadata, score (when given), created_at,
// updated_at, user_id. Throws ValidationError for a payload it cannot represent.
json memory_item(const std::string& id, const json& payload, std::optional<double> score = std::nullopt);

class MemoryEngine {
  public:
    // Opens the vector store and the history file. Throws EngineError.
    explicit MemoryEngine(EngineConfig config);
    ~MemoryEngine();
    MemoryEngine(const MemoryEngine&) = delete;
    MemoryEngine& operator=(const MemoryEngine&) = delete;

    // `messages`: a list of {"role", "content"} records, or one text (a user message).
    // Returns {"results": [{"id", "memory", "event"[, "previous_memory"]}]}.
    json add(const json& messages, const std::string& user_id, const json& metadata = json::object());
    // {"results": [items, best first]}
    json search(const std::string& query, const std::string& user_id, int limit = 100);
    // {"results": [items, oldest first]}: the newest `limit` memories of the user.
    json get_all(const std::string& user_id, int limit = 100);
    json get(const std::string& memory_id);  // the item, or null
    json update(const std::string& memory_id, const std::string& text);
    json delete_memory(const std::string& memory_id);
    // The change rows of one memory, oldest first.
    json history(const std::string& memory_id);

    std::vector<float> embed(const std::string& text);
    vectorstore::VectorStore& vector_store() { return *store_; }
    const std::string& collection_name() const { return config_.collection; }
    const EngineConfig& config() const { return config_; }

  private:
    std::vector<std::vector<float>> embed_all(const std::vector<std::string>& texts);
    std::vector<std::vector<float>> request_embeddings(const std::vector<std::string>& texts) const;
    std::string ask(const std::string& system, const std::string& user);
    void record(const std::vector<json>& rows);

    EngineConfig config_;
    std::size_t dims_ = 0;  // the collection's vector size
    std::shared_ptr<chat::ChatModel> llm_;
    std::unique_ptr<vectorstore::VectorStore> store_;
    struct History;
    std::unique_ptr<History> history_;
};

}  // namespace lumora::memengine
