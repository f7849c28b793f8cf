#pragma once
// Embeddings: OpenAI-compatible (POST {base}/embeddings) or Ollama's (POST {base}/api/embed).
#include <string>
#include <vector>

#include "platform/chat/chat_model.h"

namespace lumora::chat {

struct EmbeddingOptions {
    std::string api = "openai";  // or "ollama"
    std::string api_key;
    std::string base_url;  // required
    std::string model = "text-embedding-v3";
    int dimensions = 1024;  // 0: not sent (the model's own size); Ollama never takes it
    int timeout_s = 30;
    int max_retries = 2;
    long retry_base_delay_ms = 500;
};

// The vectors of an embeddings reply in input order: OpenAI's {"data": [{"index", "embedding"}]}
// (listed in any order) or Ollama's {"embeddings": [...]}. Throws ProviderError unless it holds
// exactly one numeric vector per text.
std::vector<std::vector<float>> parse_embeddings(const json& reply, std::size_t count, bool ollama);

class EmbeddingsClient {
  public:
    explicit EmbeddingsClient(EmbeddingOptions options);

    // One request for all texts; the vectors come back in input order whatever order the
    // server lists them in. Throws ProviderError on failure or a reply that does not hold
    // exactly one vector per text.
    std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                          const std::atomic<bool>* cancel = nullptr) const;

    const EmbeddingOptions& options() const { return options_; }

  private:
    EmbeddingOptions options_;
};

}  // namespace lumora::chat
