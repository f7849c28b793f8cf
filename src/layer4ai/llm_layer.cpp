/*
 * Turns environment variables into model settings and a chat client, and wraps that client for
 * single-turn calls. from_env loads the application's .env once per path and picks a provider
 * preset, then lets LLM_API_KEY and LLM_BASE_URL override the result. create_llm_model turns the
 * settings into either an Ollama client or an OpenAI-compatible one. BaseLLM holds the settings
 * and builds the client lazily under its mutex on the first call. chat and chat_full_response both
 * go through run, which turns any failure into an empty result.
 */
#include "layer4ai/llm_layer.h"

#include <QLoggingCategory>
#include <QString>
#include <algorithm>
#include <cctype>
#include <set>

#include "config/app_config.h"
#include "platform/chat/ollama_chat.h"
#include "platform/chat/openai_chat.h"
#include "platform/env_table.h"
#include "platform/http/http.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcLlmLayer, "llm_layer")

namespace lumora::ai {
namespace {

// The layer reads coreball/.env once when it is first used for an application directory;
// variables already set keep their values.
void ensure_dotenv_loaded() {
    static std::mutex mutex;
    // The .env paths already loaded, guarded by the mutex so that concurrent first calls load a
    // file only once.
    static std::set<QString> loaded;
    const QString path = config::get_env_path();
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports false for a path seen before, which skips the reload.
    if (!loaded.insert(path).second) return;
    env::load_dotenv(path, false);
}

std::string upper_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

bool is_http_url(const std::string& url) {
    // Only the first eight characters are lower-cased, enough for the longer scheme, making the
    // check case-insensitive; substr on a shorter string returns all of it.
    std::string head = url.substr(0, 8);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool http = head.rfind("http://", 0) == 0 && url.size() > 7;
    const bool https = head.rfind("https://", 0) == 0 && url.size() > 8;
    return http || https;
}

using lumora::text::q;

}  // namespace

const std::vector<ProviderPreset>& provider_presets() {
    // Built once on first call; fields in order are key, client kind, key variable, base URL, base
    // URL variable, time-out and model extras.
    static const std::vector<ProviderPreset> presets = {
        {"zhipu", "openai", "ZHIPUAI_API_KEY", kZhipuBaseUrl, "", std::nullopt, json::object()},
        {"dashscope", "openai", "DASHSCOPE_API_KEY", chat::kDashScopeBaseUrl, "", std::nullopt,
         json::object()},
        {"deepseek", "deepseek", "DEEPSEEK_API_KEY", "", "", std::nullopt, json::object()},
        {"ark", "openai", "ARK_API_KEY", "https://ark.cn-beijing.volces.com/api/v3", "", std::nullopt,
         json{{"extra_body", {{"tool_choice", "required"}}}}},
        {"xunfei", "openai", "XUNFEI_API_KEY", "https://spark-api-open.xf-yun.com/v1/", "", std::nullopt,
         json::object()},
        {"moonshot", "openai", "MOONSHOT_API_KEY", "https://api.moonshot.cn/v1", "", std::nullopt,
         json::object()},
        {"ollama", "ollama", "", chat::kOllamaDefaultBaseUrl, "", 120, json{{"num_ctx", 8192}}},
        {"custom", "openai", "CUSTOM_API_KEY", "", "CUSTOM_BASE_URL", std::nullopt, json::object()},
    };
    return presets;
}

const ProviderPreset* find_preset(const std::string& key) {
    for (const auto& p : provider_presets())
        if (p.key == key) return &p;
    return nullptr;
}

bool LLMConfig::apply_preset(const std::string& name) {
    const ProviderPreset* preset = find_preset(name);
    // An unknown name leaves base_url, timeout and model_kwargs as they were.
    if (!preset) {
        provider = "openai";
        return false;
    }
    provider = preset->kind;
    // A fixed URL wins. Otherwise the preset's variable is read, and if it is unset base_url keeps
    // whatever it held. With neither, base_url is cleared so the client uses its own endpoint.
    if (!preset->base_url.empty()) {
        base_url = preset->base_url;
    } else if (!preset->base_url_env.empty()) {
        const std::string v = env::value(preset->base_url_env);
        if (!v.empty()) base_url = v;
    } else {
        base_url.clear();  // the client's own endpoint
    }
    // Only the ollama preset sets a time-out (120), so the other presets keep the config's current
    // value, 60 by default.
    if (preset->timeout) timeout = *preset->timeout;
    model_kwargs = preset->model_kwargs;  // a copy: the table is never shared
    return true;
}

LLMConfig LLMConfig::from_env() {
    ensure_dotenv_loaded();
    LLMConfig c;
    const std::string model = env::value("LLM_MODEL");
    const std::string name = env::value("LLM_PROVIDER");
    if (!model.empty()) c.model = model;
    // With no LLM_PROVIDER the zhipu preset is used; provider holds the name only until
    // apply_preset replaces it with the preset's kind.
    c.provider_name = name.empty() ? "zhipu" : name;
    c.provider = c.provider_name;

    if (c.apply_preset(c.provider_name)) {
        const ProviderPreset* preset = find_preset(c.provider_name);
        if (c.provider_name == "xunfei") {
            // This provider's key is the key and the secret joined by a colon, e.g. k and s give
            // k:s.
            c.api_key = env::value("XUNFEI_API_KEY") + ":" + env::value("XUNFEI_API_SECRET");
        } else if (!preset->key_env.empty()) {
            c.api_key = env::value(preset->key_env);
        }
    } else {
        // For a provider outside the table, the variable names are derived from it:
        // LLM_PROVIDER=foo reads FOO_API_KEY and FOO_BASE_URL, and the client kind stays openai.
        const std::string prefix = upper_ascii(c.provider_name);
        c.api_key = env::value(prefix + "_API_KEY");
        const std::string base = env::value(prefix + "_BASE_URL");
        if (!base.empty()) c.base_url = base;
    }

    // The generic variables are applied last, so they override any preset or derived value.
    const std::string key = env::value("LLM_API_KEY");
    if (!key.empty()) c.api_key = key;
    const std::string base = env::value("LLM_BASE_URL");
    if (!base.empty()) c.base_url = base;
    return c;
}

std::shared_ptr<chat::ChatModel> create_llm_model(const LLMConfig& config) {
    // Anything but http(s) would hand the key to another kind of transport.
    if (!config.base_url.empty() && !is_http_url(config.base_url)) {
        throw ModelBuildError("Invalid base URL (must start with http:// or https://): " +
                              http::loggable_url(config.base_url));
    }
    // Allowed (a model server on the local network is a real set-up), but never silently.
    if (!config.api_key.empty() && http::unencrypted_remote(config.base_url)) {
        qCWarning(lcLlmLayer).noquote()
            << QStringLiteral("模型服务地址 %1 使用未加密的 http://，API Key 将以明文经网络传输")
                   .arg(q(http::loggable_url(config.base_url)));
    }
    if (config.provider == "ollama") {
        chat::OllamaOptions o;
        o.model = config.model;
        o.base_url = config.base_url;
        o.timeout_s = config.timeout;
        const auto it = config.model_kwargs.find("num_ctx");
        // Takes an integer num_ctx from the model extras, and 8192 when it is absent or not an
        // integer.
        o.num_ctx = it != config.model_kwargs.end() && it->is_number_integer() ? it->get<int>() : 8192;
        o.model_options = json{{"thinking_mode", "none"}};
        return std::make_shared<chat::OllamaChatModel>(std::move(o));
    }
    chat::OpenAIOptions o;
    o.model = config.model;
    o.kind = config.provider;
    o.timeout_s = config.timeout;
    o.max_retries = config.max_retries;
    // An empty key or URL leaves the client's own default in place.
    if (!config.api_key.empty()) o.api_key = config.api_key;
    if (!config.base_url.empty()) o.base_url = config.base_url;
    // Model extras are passed on as the request's extra body, e.g. the ark preset's extra_body
    // entry.
    if (config.model_kwargs.is_object() && !config.model_kwargs.empty()) o.extra_body = config.model_kwargs;
    o.max_completion_tokens = config.max_tokens;
    return std::make_shared<chat::OpenAIChatModel>(std::move(o));
}

BaseLLM::BaseLLM(std::optional<LLMConfig> config)
    : config_(config ? std::move(*config) : LLMConfig::from_env()) {
    // Ollama counts as available without a key; every other provider needs one. Only the state is
    // recorded here; the client is built later by client().
    available_ = !config_.api_key.empty() || config_.provider == "ollama";
    if (available_) {
        qCInfo(lcLlmLayer).noquote() << QStringLiteral("BaseLLM initialized: provider=%1, model=%2")
                                            .arg(q(config_.provider_name), q(config_.model));
    } else {
        qCInfo(lcLlmLayer).noquote() << QStringLiteral(
                                            "BaseLLM running in degraded mode: no API key (provider=%1)")
                                            .arg(q(config_.provider_name));
    }
}

BaseLLM::BaseLLM(LLMConfig config, std::shared_ptr<chat::ChatModel> client)
    : config_(std::move(config)), client_(std::move(client)) {
    // With an injected client, availability depends only on whether it is non-null, not on the
    // key.
    available_ = client_ != nullptr;
}

std::shared_ptr<chat::ChatModel> BaseLLM::client() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns the cached client, or null once unavailable, so a failed build is not retried.
    if (client_ || !available_) return client_;
    try {
        client_ = create_llm_model(config_);
    } catch (const std::exception& e) {
        qCWarning(lcLlmLayer).noquote() << QStringLiteral("Model init failed: %1").arg(q(e.what()));
        // A failed build marks the layer unavailable, so every later call returns null at once.
        available_ = false;
    }
    return client_;
}

std::optional<json> BaseLLM::run(const std::string& user_message, const std::string& system_prompt,
                                 double temperature, const json& tools, const std::string& tool_choice) {
    std::shared_ptr<chat::ChatModel> model = client();
    if (!model) return std::nullopt;
    try {
        std::vector<chat::Message> messages;
        if (!system_prompt.empty()) messages.push_back(chat::Message::system(system_prompt));
        messages.push_back(chat::Message::user(user_message));
        // The tool-bound model is kept in the local variable only; client_ keeps the unbound
        // client.
        if (tools.is_array() && !tools.empty()) model = model->bind_tools(tools, tool_choice);
        chat::CallOptions options;
        options.temperature = temperature;
        const chat::ChatReply reply = model->invoke(messages, options);
        json calls = json::array();
        for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
            const auto& c = reply.tool_calls[i];
            // A tool call with an empty id gets its position as id, e.g. the second call becomes
            // "1".
            calls.push_back(json{{"id", c.id.empty() ? std::to_string(i) : c.id},
                                 {"type", "function"},
                                 {"function", {{"name", c.name}, {"arguments", c.args}}}});
        }
        return json{{"content", reply.content}, {"tool_calls", std::move(calls)}};
    } catch (const std::exception& e) {
        qCWarning(lcLlmLayer).noquote() << QStringLiteral("Chat invoke failed: %1").arg(q(e.what()));
        // Exceptions from building messages, binding tools or the call itself all end here as
        // nullopt.
        return std::nullopt;
    }
}

std::string BaseLLM::chat(const std::string& user_message, const std::string& system_prompt,
                          double temperature, const json& tools, const std::string& tool_choice) {
    const auto full = run(user_message, system_prompt, temperature, tools, tool_choice);
    // An empty string when run failed; every object run returns has a content member.
    return full ? (*full)["content"].get<std::string>() : std::string();
}

json BaseLLM::chat_full_response(const std::string& user_message, const std::string& system_prompt,
                                 double temperature, const json& tools, const std::string& tool_choice) {
    const auto full = run(user_message, system_prompt, temperature, tools, tool_choice);
    return full ? *full : json::object();
}

}  // namespace lumora::ai
