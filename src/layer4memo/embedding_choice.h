#pragma once
// Which embeddings service long-term memory (and the knowledge folders) use, decided from the
// model settings: DashScope (LLM_API_KEY / DASHSCOPE_API_KEY, its own models) when it is the
// provider or its endpoint is named (DASHSCOPE_BASE_URL, or LLM_BASE_URL on its host), else the
// provider the user configured, with that provider's embeddings model and host.
// Some providers have no embeddings interface; then memory stays off and the user is told so.
#include <string>

#include "platform/chat/embeddings.h"

namespace lumora::memo {

inline constexpr const char* kNoEmbeddingsNotice = "当前模型服务不提供向量接口，长期记忆未开启";
// Ollama's multilingual embeddings model, used when the "向量模型" setting is empty.
inline constexpr const char* kOllamaDefaultEmbeddingModel = "bge-m3";
// The setting that names the embeddings model of a custom endpoint or of Ollama.
inline constexpr const char* kEmbeddingModelVariable = "EMBEDDING_MODEL";

struct EmbeddingChoice {
    // Empty when memory can run; else why it cannot (for the log).
    std::string unavailable;
    // The reason is that the configured service has no embeddings interface (the chat says
    // kNoEmbeddingsNotice once and offers no memory tools).
    bool no_embeddings_api = false;
    std::string provider;
    // dimensions 0: the model's own size (learned from the store or a first vector).
    chat::EmbeddingOptions embedder;
    // The OpenAI-compatible chat model that extracts facts.
    std::string llm_model;
    std::string llm_api_key;
    std::string llm_base_url;

    bool available() const { return unavailable.empty(); }
};

// Explicit arguments (a caller's own key, endpoint or extraction model) win over the settings.
EmbeddingChoice choose_embeddings(const std::string& llm_model = {}, const std::string& api_key = {},
                                  const std::string& base_url = {});

// The collection for vectors of one embeddings model: `base` itself for the model a store was
// first built with (text-embedding-v3 at 1024), else `base` tagged with the model, so that
// vectors of two models never share a collection.
std::string collection_for(const std::string& base, const chat::EmbeddingOptions& embedder);

}  // namespace lumora::memo
