/*
 * Picks the embeddings service, the chat model that extracts facts, and their key and endpoint,
 * from explicit arguments first and then environment settings. It also names the vector collection
 * that suits a given embeddings model. choose_embeddings tries DashScope first when it is the
 * provider or its endpoint is named. Otherwise it branches on LLM_PROVIDER, which defaults to
 * zhipu, and lets the embedder share the chat key and host where the provider has none of its own.
 * Any gap returns the choice with a reason set. collection_for keeps the base name for one model
 * and otherwise appends a readable slug and a short hash.
 */
#include "layer4memo/embedding_choice.h"

#include <QCryptographicHash>
#include <QString>
#include <initializer_list>

#include "platform/chat/ollama_chat.h"
#include "platform/chat/openai_chat.h"
#include "platform/env_table.h"

namespace lumora::memo {
namespace {

// Returns the first non-empty string in list order, or an empty string when all are empty. The
// list order is therefore the precedence: {"", "x", "y"} gives "x".
std::string first_set(std::initializer_list<std::string> values) {
    for (const auto& v : values)
        if (!v.empty()) return v;
    return {};
}

// Keeps whatever was already filled in `c`, such as the provider, so the caller can still log
// which service was refused.
EmbeddingChoice unavailable(EmbeddingChoice c, std::string why, bool no_api = false) {
    c.unavailable = std::move(why);
    c.no_embeddings_api = no_api;
    return c;
}

// DashScope's own embeddings are used only where the user sent their text to DashScope already or
// named its endpoint: `LLM_API_KEY` is an override for every provider, so its presence alone says
// nothing about where the user's messages may go.
bool dashscope_chosen(const std::string& provider, const std::string& base_url) {
    // DASHSCOPE_BASE_URL alone selects DashScope even when another provider is configured.
    // Otherwise the named endpoint is matched case-insensitively, so an LLM_BASE_URL containing
    // "DashScope" anywhere also selects it.
    if (provider == "dashscope" || !env::value("DASHSCOPE_BASE_URL").empty()) return true;
    const std::string named = first_set({base_url, env::value("LLM_BASE_URL")});
    return !named.empty() && QString::fromStdString(named).contains("dashscope", Qt::CaseInsensitive);
}

}  // namespace

EmbeddingChoice choose_embeddings(const std::string& llm_model, const std::string& api_key,
                                  const std::string& base_url) {
    EmbeddingChoice c;
    c.provider = first_set({env::value("LLM_PROVIDER"), "zhipu"});
    // The key is resolved before the branch: an explicit key first, then LLM_API_KEY, then
    // DASHSCOPE_API_KEY.
    const std::string dashscope_key =
        first_set({api_key, env::value("LLM_API_KEY"), env::value("DASHSCOPE_API_KEY")});
    if (dashscope_chosen(c.provider, base_url)) {
        if (dashscope_key.empty())
            return unavailable(c, "未配置 API Key。请在 .env 中设置 DASHSCOPE_API_KEY 或 LLM_API_KEY");
        c.provider = "dashscope";
        c.llm_api_key = dashscope_key;
        // chat::kDashScopeBaseUrl is the last fallback, after the explicit URL and both URL
        // settings.
        c.llm_base_url = first_set({base_url, env::value("LLM_BASE_URL"), env::value("DASHSCOPE_BASE_URL"),
                                    chat::kDashScopeBaseUrl});
        c.llm_model = first_set({llm_model, env::value("MEM0_LLM_MODEL"), "qwen-plus"});
        c.embedder.api_key = c.llm_api_key;
        c.embedder.base_url = c.llm_base_url;
        // A fixed model and size. If the embedder's api is "openai", this pairing is the one
        // collection_for leaves untagged.
        c.embedder.model = "text-embedding-v3";
        c.embedder.dimensions = 1024;
        return c;
    }

    // Outside DashScope the extraction model has no built-in default. It stays empty unless given
    // or set, and the check at the end then refuses the choice.
    c.llm_model = first_set({llm_model, env::value("MEM0_LLM_MODEL"), env::value("LLM_MODEL")});
    const std::string base_override = first_set({base_url, env::value("LLM_BASE_URL")});
    const std::string key_override = first_set({api_key, env::value("LLM_API_KEY")});
    const std::string named_model = env::value(kEmbeddingModelVariable);
    if (c.provider == "zhipu") {
        c.llm_api_key = first_set({key_override, env::value("ZHIPUAI_API_KEY")});
        c.llm_base_url = first_set({base_override, chat::kZhipuBaseUrl});
        c.embedder.model = "embedding-3";
        c.embedder.dimensions = 1024;
    } else if (c.provider == "ollama") {
        const std::string base = first_set({base_override, chat::kOllamaDefaultBaseUrl});
        // Ollama answers OpenAI-style chat requests under /v1 and embeddings under /api/embed.
        c.llm_base_url = base + (base.back() == '/' ? "v1" : "/v1");
        c.embedder.api = "ollama";
        c.embedder.base_url = base;
        c.embedder.model = first_set({named_model, kOllamaDefaultEmbeddingModel});
        c.embedder.dimensions = 0;
    } else if (c.provider == "custom") {
        c.llm_api_key = first_set({key_override, env::value("CUSTOM_API_KEY")});
        c.llm_base_url = first_set({base_override, env::value("CUSTOM_BASE_URL")});
        // A custom endpoint has no default embeddings model. Without EMBEDDING_MODEL the choice is
        // refused and flagged as having no embeddings interface.
        if (named_model.empty()) return unavailable(c, "自定义服务未填写向量模型", true);
        c.embedder.model = named_model;
        c.embedder.dimensions = 0;
    } else {
        // Any provider name not matched above ends here, with no_embeddings_api set.
        return unavailable(c, c.provider + " 不提供向量接口", true);
    }
    // Only the Ollama branch sets its own embeddings host. Zhipu and custom endpoints embed
    // against the chat endpoint.
    if (c.embedder.base_url.empty()) c.embedder.base_url = c.llm_base_url;
    c.embedder.api_key = c.llm_api_key;
    // Ollama needs no key. Every other provider without one is refused, with the same message as
    // the DashScope path.
    if (c.provider != "ollama" && c.llm_api_key.empty())
        return unavailable(c, "未配置 API Key。请在 .env 中设置 DASHSCOPE_API_KEY 或 LLM_API_KEY");
    if (c.llm_base_url.empty()) return unavailable(c, "未配置模型服务地址");
    if (c.llm_model.empty()) return unavailable(c, "未配置模型名称");
    return c;
}

// Returns `base` unchanged only for api "openai", model text-embedding-v3 and 1024 dimensions. Any
// other combination, including that model at another size, gets base + "_" + slug + "_" + the
// first 8 hex digits of SHA-1 over api, model and dimensions joined by newlines.
std::string collection_for(const std::string& base, const chat::EmbeddingOptions& embedder) {
    if (embedder.api == "openai" && embedder.model == "text-embedding-v3" && embedder.dimensions == 1024)
        return base;
    std::string slug;
    for (char ch : embedder.model) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           ch == '-' || ch == '.';
        slug += plain ? ch : '_';
        // The check runs after each append, so the slug stops at 40 characters. A model
        // "org/model:1" yields the slug "org_model_1".
        if (slug.size() >= 40) break;
    }
    // The slug alone could join two names ("a/b", "a_b"); the hash of the exact name cannot.
    const std::string exact =
        embedder.api + "\n" + embedder.model + "\n" + std::to_string(embedder.dimensions);
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(exact), QCryptographicHash::Sha1).toHex().left(8);
    return base + "_" + slug + "_" + hash.toStdString();
}

}  // namespace lumora::memo
