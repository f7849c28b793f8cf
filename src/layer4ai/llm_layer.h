#pragma once
// Model settings resolved from the environment, the chat-client factory, and BaseLLM: a
// one-shot chat wrapper that builds its client on first use and answers empty whenever no
// model can be used. Calls block; they belong on worker threads, never the UI thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/chat/chat_model.h"
#include "platform/chat/openai_chat.h"
#include "platform/json_file.h"

namespace lumora::ai {

using chat::kZhipuBaseUrl;

struct ProviderPreset {
    std::string key;
    std::string kind;          // openai, deepseek or ollama
    std::string key_env;       // empty: the provider needs no key
    std::string base_url;      // empty: see base_url_env, else the client's own endpoint
    std::string base_url_env;  // a variable holding the base URL (custom)
    std::optional<int> timeout;
    json model_kwargs = json::object();
};

// The eight presets in table order (the model dialog lists and applies them too).
const std::vector<ProviderPreset>& provider_presets();
const ProviderPreset* find_preset(const std::string& key);

struct LLMConfig {
    std::string model = "GLM-4.7-Flash";
    std::string provider = "openai";
    std::string provider_name;
    std::string api_key;
    std::string base_url = kZhipuBaseUrl;
    int timeout = 60;
    int max_retries = 2;
    int max_tokens = 2048;
    json model_kwargs = json::object();

    // Resolves the settings from the environment (and, the first time for an application
    // directory, from its coreball/.env without overriding). Never fails.
    static LLMConfig from_env();

    // Applies a preset the way from_env does: client kind, base URL, time-out and model
    // extras (a private copy). Returns false, leaving kind `openai`, for an unknown name.
    // The key is not touched.
    bool apply_preset(const std::string& provider_name);
};

class ModelBuildError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Builds the chat client for a configuration. Throws ModelBuildError when it cannot be
// built (for instance a base URL that is not http or https).
std::shared_ptr<chat::ChatModel> create_llm_model(const LLMConfig& config);

class BaseLLM {
  public:
    explicit BaseLLM(std::optional<LLMConfig> config = std::nullopt);
    // Uses `client` instead of building one (tests, callers that already hold a client).
    BaseLLM(LLMConfig config, std::shared_ptr<chat::ChatModel> client);
    virtual ~BaseLLM() = default;
    BaseLLM(const BaseLLM&) = delete;
    BaseLLM& operator=(const BaseLLM&) = delete;

    bool available() const { return available_.load(); }
    const LLMConfig& config() const { return config_; }

    // The reply text; empty when no model can be used or the call failed (logged).
    std::string chat(const std::string& user_message, const std::string& system_prompt = {},
                     double temperature = 0.7, const json& tools = json::array(),
                     const std::string& tool_choice = "auto");
    // The full response {"content", "tool_calls": [{"id", "type", "function": {"name",
    // "arguments"}}]} with the arguments as a parsed map; an empty object when no model can
    // be used or the call failed.
    json chat_full_response(const std::string& user_message, const std::string& system_prompt = {},
                            double temperature = 0.7, const json& tools = json::array(),
                            const std::string& tool_choice = "auto");

  protected:
    // The client, built on first use; null once the build has failed.
    std::shared_ptr<chat::ChatModel> client();

  private:
    std::optional<json> run(const std::string& user_message, const std::string& system_prompt,
                            double temperature, const json& tools, const std::string& tool_choice);

    LLMConfig config_;
    std::atomic<bool> available_{false};
    std::mutex mutex_;
    std::shared_ptr<chat::ChatModel> client_;
};

}  // namespace lumora::ai
