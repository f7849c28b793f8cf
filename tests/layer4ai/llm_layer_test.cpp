/*
 * Tests the LLM layer end to end. LLMConfig::from_env resolves provider presets from environment
 * variables and a dotenv file, create_llm_model chooses an Ollama or OpenAI-style client and
 * rejects non-http URLs, and BaseLLM sends chats, parses tool calls, retries failures and logs.
 * Requests go to a FakeProvider whose queued replies and recorded requests let each test check
 * both the exact body sent and the value returned. The fixture clears the model variables before
 * each test and reseeds the environment table afterwards. LogCapture sends log output to a temp
 * file so tests can search it for expected lines and for keys that must not appear.
 */
#include "layer4ai/llm_layer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fakes/fake_provider.h"
#include "platform/chat/ollama_chat.h"
#include "platform/chat/openai_chat.h"
#include "platform/env_table.h"
#include "platform/logging.h"
#include "support/test_support.h"

using lumora::json;
using lumora::ai::BaseLLM;
using lumora::ai::LLMConfig;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;
using lumora::fakes::RawReply;
namespace env = lumora::env;

namespace {

// Every variable the table cases read. SetUp and the per-case loop unset all of them so each case
// sees only its own vars. The ACME pair is here because unknown-provider cases expect the key and
// URL under names built from the uppercased provider name.
const char* const kModelVars[] = {
    "LLM_PROVIDER",      "LLM_MODEL",        "LLM_API_KEY",    "LLM_BASE_URL",    "ZHIPUAI_API_KEY",
    "DASHSCOPE_API_KEY", "DEEPSEEK_API_KEY", "ARK_API_KEY",    "XUNFEI_APPID",    "XUNFEI_API_KEY",
    "XUNFEI_API_SECRET", "MOONSHOT_API_KEY", "CUSTOM_API_KEY", "CUSTOM_BASE_URL", "CUSTOM_NAME",
    "ACME_API_KEY",      "ACME_BASE_URL",
};

// Every test starts from the process environment (the test runner reseeds the table); the
// model variables are cleared so the developer's own settings cannot leak in.
class LlmLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : kModelVars) env::unset(v);
    }
    // Restores the table from the real process environment so values set by one test never reach
    // the next.
    void TearDown() override { env::reseed_from_process(); }
};

// While alive, log output is also written to capture.log; the destructor clears the file sinks, so
// capturing ends with the object's scope.
struct LogCapture {
    QString path = lumora::test::temp_root() + "/capture.log";
    LogCapture() { lumora::logging::add_file_sink(path); }
    ~LogCapture() { lumora::logging::clear_file_sinks(); }
    // Reads the whole file, which is not truncated on creation, so a test making several captures
    // must delete the file between them.
    std::string text() const { return lumora::test::read_file(path).toStdString(); }
};

// Points a custom-provider config at the fake's OpenAI-style base URL; the non-empty default key
// keeps the wrapper available, and passing "" tests the unavailable path.
LLMConfig fake_config(const FakeProvider& fake, const std::string& key = "sk-fake") {
    LLMConfig c;
    c.provider_name = "custom";
    c.model = "fake-model";
    c.api_key = key;
    c.base_url = fake.base_url();
    return c;
}

}  // namespace

TEST_F(LlmLayer, FromEnvResolvesPresetsAndOverrides) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        std::string provider_name, provider, model, api_key, base_url;
        int timeout;
        json model_kwargs;
        bool available;
    };
    // The fallback base URL, also expected for custom or unknown providers that give no URL of
    // their own.
    const std::string zhipu = lumora::ai::kZhipuBaseUrl;
    // Unless LLM_MODEL is set, the model stays GLM-4.7-Flash, even for ollama. The xunfei key is
    // "apikey:secret", so a key alone gives "xk:" and a secret alone gives ":s". The ollama cases
    // get timeout 120 and num_ctx 8192 and are available with no key. Deepseek has an empty base
    // URL because its client uses its own endpoint. With nothing set, the key is empty, so
    // available() is false.
    const std::vector<Case> cases = {
        {"nothing set", {}, "zhipu", "openai", "GLM-4.7-Flash", "", zhipu, 60, json::object(), false},
        {"zhipu key",
         {{"ZHIPUAI_API_KEY", "zk"}},
         "zhipu",
         "openai",
         "GLM-4.7-Flash",
         "zk",
         zhipu,
         60,
         json::object(),
         true},
        {"xunfei without secret",
         {{"LLM_PROVIDER", "xunfei"}, {"XUNFEI_API_KEY", "xk"}},
         "xunfei",
         "openai",
         "GLM-4.7-Flash",
         "xk:",
         "https://spark-api-open.xf-yun.com/v1/",
         60,
         json::object(),
         true},
        {"xunfei secret only",
         {{"LLM_PROVIDER", "xunfei"}, {"XUNFEI_API_SECRET", "s"}},
         "xunfei",
         "openai",
         "GLM-4.7-Flash",
         ":s",
         "https://spark-api-open.xf-yun.com/v1/",
         60,
         json::object(),
         true},
        {"ollama needs no key",
         {{"LLM_PROVIDER", "ollama"}, {"LLM_MODEL", "qwen2.5:7b"}},
         "ollama",
         "ollama",
         "qwen2.5:7b",
         "",
         "http://127.0.0.1:11434",
         120,
         json{{"num_ctx", 8192}},
         true},
        {"ollama moved by LLM_BASE_URL",
         {{"LLM_PROVIDER", "ollama"}, {"LLM_BASE_URL", "http://10.0.0.2:11434"}},
         "ollama",
         "ollama",
         "GLM-4.7-Flash",
         "",
         "http://10.0.0.2:11434",
         120,
         json{{"num_ctx", 8192}},
         true},
        {"deepseek uses its own endpoint",
         {{"LLM_PROVIDER", "deepseek"}, {"DEEPSEEK_API_KEY", "dk"}},
         "deepseek",
         "deepseek",
         "GLM-4.7-Flash",
         "dk",
         "",
         60,
         json::object(),
         true},
        {"ark carries extra_body",
         {{"LLM_PROVIDER", "ark"}, {"ARK_API_KEY", "ak"}},
         "ark",
         "openai",
         "GLM-4.7-Flash",
         "ak",
         "https://ark.cn-beijing.volces.com/api/v3",
         60,
         json{{"extra_body", {{"tool_choice", "required"}}}},
         true},
        {"dashscope",
         {{"LLM_PROVIDER", "dashscope"}, {"DASHSCOPE_API_KEY", "d"}},
         "dashscope",
         "openai",
         "GLM-4.7-Flash",
         "d",
         "https://dashscope.aliyuncs.com/compatible-mode/v1",
         60,
         json::object(),
         true},
        {"moonshot",
         {{"LLM_PROVIDER", "moonshot"}, {"MOONSHOT_API_KEY", "m"}},
         "moonshot",
         "openai",
         "GLM-4.7-Flash",
         "m",
         "https://api.moonshot.cn/v1",
         60,
         json::object(),
         true},
        {"custom with url",
         {{"LLM_PROVIDER", "custom"}, {"CUSTOM_API_KEY", "ck"}, {"CUSTOM_BASE_URL", "http://h/v1"}},
         "custom",
         "openai",
         "GLM-4.7-Flash",
         "ck",
         "http://h/v1",
         60,
         json::object(),
         true},
        {"custom without url",
         {{"LLM_PROVIDER", "custom"}, {"CUSTOM_API_KEY", "ck"}, {"CUSTOM_BASE_URL", ""}},
         "custom",
         "openai",
         "GLM-4.7-Flash",
         "ck",
         zhipu,
         60,
         json::object(),
         true},
        {"unknown provider",
         {{"LLM_PROVIDER", "acme"}, {"ACME_API_KEY", "k1"}, {"ACME_BASE_URL", "https://acme/v1"}},
         "acme",
         "openai",
         "GLM-4.7-Flash",
         "k1",
         "https://acme/v1",
         60,
         json::object(),
         true},
        {"unknown provider without url",
         {{"LLM_PROVIDER", "acme"}, {"ACME_API_KEY", "k1"}},
         "acme",
         "openai",
         "GLM-4.7-Flash",
         "k1",
         zhipu,
         60,
         json::object(),
         true},
        {"LLM_API_KEY wins",
         {{"LLM_PROVIDER", "zhipu"}, {"ZHIPUAI_API_KEY", "zk"}, {"LLM_API_KEY", "lk"}},
         "zhipu",
         "openai",
         "GLM-4.7-Flash",
         "lk",
         zhipu,
         60,
         json::object(),
         true},
        {"empty overrides are ignored",
         {{"ZHIPUAI_API_KEY", "zk"}, {"LLM_API_KEY", ""}, {"LLM_BASE_URL", ""}},
         "zhipu",
         "openai",
         "GLM-4.7-Flash",
         "zk",
         zhipu,
         60,
         json::object(),
         true},
    };
    for (const auto& c : cases) {
        // The fixture clears only once per test, so each case clears again before applying its own
        // vars.
        for (const char* v : kModelVars) env::unset(v);
        for (const auto& [k, v] : c.vars) env::set(k, v);
        const LLMConfig cfg = LLMConfig::from_env();
        EXPECT_EQ(cfg.provider_name, c.provider_name) << c.name;
        EXPECT_EQ(cfg.provider, c.provider) << c.name;
        EXPECT_EQ(cfg.model, c.model) << c.name;
        EXPECT_EQ(cfg.api_key, c.api_key) << c.name;
        EXPECT_EQ(cfg.base_url, c.base_url) << c.name;
        EXPECT_EQ(cfg.timeout, c.timeout) << c.name;
        // Retries and token limits are the same for every preset: 2 and 2048.
        EXPECT_EQ(cfg.max_retries, 2) << c.name;
        EXPECT_EQ(cfg.max_tokens, 2048) << c.name;
        EXPECT_EQ(cfg.model_kwargs, c.model_kwargs) << c.name;
        EXPECT_EQ(BaseLLM(cfg).available(), c.available) << c.name;
    }
}

// Mutating one resolved config must not change later from_env results or the preset table, so
// model_kwargs is copied out of the table, not shared; the table holds 8 presets.
TEST_F(LlmLayer, PresetExtrasAreCopiesOfTheTable) {
    env::set("LLM_PROVIDER", "ark");
    LLMConfig a = LLMConfig::from_env();
    a.model_kwargs["extra_body"]["tool_choice"] = "auto";
    EXPECT_EQ(LLMConfig::from_env().model_kwargs["extra_body"]["tool_choice"], "required");
    EXPECT_EQ(lumora::ai::find_preset("ark")->model_kwargs["extra_body"]["tool_choice"], "required");
    EXPECT_EQ(lumora::ai::provider_presets().size(), 8u);
}

// The dotenv file under home/coreball supplies provider and key because they are unset, but
// LLM_MODEL was already set in the environment, so that value wins.
TEST_F(LlmLayer, DotenvFillsOnlyWhatIsUnset) {
    lumora::test::write_file(lumora::test::home() + "/coreball/.env",
                             "LLM_PROVIDER=moonshot\nMOONSHOT_API_KEY=from-dotenv\nLLM_MODEL=dotenv-model\n");
    env::set("LLM_MODEL", "env-model");
    const LLMConfig cfg = LLMConfig::from_env();
    EXPECT_EQ(cfg.provider_name, "moonshot");
    EXPECT_EQ(cfg.api_key, "from-dotenv");
    EXPECT_EQ(cfg.model, "env-model");
}

TEST_F(LlmLayer, FactoryBuildsTheRightClient) {
    LLMConfig ollama;
    ollama.provider = "ollama";
    // Sets provider explicitly as well; the expected ollama options come from that preset: context
    // 8192, timeout 120, thinking_mode "none".
    ollama.apply_preset("ollama");
    auto o = std::dynamic_pointer_cast<lumora::chat::OllamaChatModel>(lumora::ai::create_llm_model(ollama));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->options().num_ctx, 8192);
    EXPECT_EQ(o->options().timeout_s, 120);
    EXPECT_EQ(o->options().model_options, json({{"thinking_mode", "none"}}));

    LLMConfig ds;
    ds.apply_preset("deepseek");
    ds.api_key = "dk";
    // A max_tokens of 0 means no limit, so the request body must omit max_completion_tokens
    // entirely rather than send 0.
    ds.max_tokens = 0;
    auto d = std::dynamic_pointer_cast<lumora::chat::OpenAIChatModel>(lumora::ai::create_llm_model(ds));
    ASSERT_TRUE(d);
    // The deepseek client's endpoint is its fixed host with /chat/completions appended.
    EXPECT_EQ(d->endpoint(), "https://api.deepseek.com/chat/completions");
    EXPECT_FALSE(
        d->request_body({lumora::chat::Message::user("x")}, {}, false).contains("max_completion_tokens"));
}

TEST_F(LlmLayer, FactoryRefusesNonHttpBaseUrls) {
    for (const char* url :
         {"ftp://host/v1", "file:///etc/passwd", "localhost:8080/v1", "javascript:alert(1)", "https://"}) {
        LLMConfig c;
        c.api_key = "k";
        c.base_url = url;
        try {
            lumora::ai::create_llm_model(c);
            ADD_FAILURE() << url;
        } catch (const lumora::ai::ModelBuildError& e) {
            EXPECT_NE(std::string(e.what()).find("http:// or https://"), std::string::npos) << e.what();
        }
    }
    // The scheme check ignores case, and a build succeeds without any key or provider.
    LLMConfig ok;
    ok.base_url = "HTTPS://Example.com/v1";
    EXPECT_NO_THROW(lumora::ai::create_llm_model(ok));
}

TEST_F(LlmLayer, ChatSendsTheArkBodyAndReturnsText) {
    FakeProvider fake;
    fake.push_chat(ChatScript::text("答复"));
    LLMConfig c = fake_config(fake);
    c.provider_name = "ark";
    // apply_preset also replaces base_url, so the fake URL is set again afterwards.
    c.apply_preset("ark");
    c.base_url = fake.base_url();
    BaseLLM llm(c);
    EXPECT_EQ(llm.chat("问题", "系统"), "答复");
    // The system prompt comes before the user message, temperature defaults to 0.7, and the
    // preset's extra_body is sent as a nested object, never merged into a top-level tool_choice.
    const json expected = {
        {"model", "fake-model"},
        {"messages", {{{"role", "system"}, {"content", "系统"}}, {{"role", "user"}, {"content", "问题"}}}},
        {"temperature", 0.7},
        {"max_completion_tokens", 2048},
        {"extra_body", {{"tool_choice", "required"}}}};
    EXPECT_EQ(fake.requests().at(0).json, expected);
    EXPECT_FALSE(fake.requests().at(0).json.contains("tool_choice"));
}

// The first call has no id and gets its index "0"; its string arguments are parsed into an object,
// empty arguments become {}, and null content becomes "".
TEST_F(LlmLayer, FullResponseCarriesParsedToolCalls) {
    FakeProvider fake;
    RawReply r;
    r.body =
        R"({"choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":null,
        "tool_calls":[{"type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"杭州\"}"}},
                      {"id":"x9","type":"function","function":{"name":"noop","arguments":""}}]}}]})";
    fake.push_reply("/v1/chat/completions", r);
    BaseLLM llm(fake_config(fake));
    const json tools = json::array({json{
        {"type", "function"}, {"function", {{"name", "get_weather"}, {"parameters", json::object()}}}}});
    // Arguments are user text, an empty system prompt, temperature 0.1, the tools array and the
    // tool_choice value, all of which must reach the request body.
    const json full = llm.chat_full_response("天气", "", 0.1, tools, "required");
    const json expected = {{"content", ""},
                           {"tool_calls",
                            {{{"id", "0"},
                              {"type", "function"},
                              {"function", {{"name", "get_weather"}, {"arguments", {{"city", "杭州"}}}}}},
                             {{"id", "x9"},
                              {"type", "function"},
                              {"function", {{"name", "noop"}, {"arguments", json::object()}}}}}}};
    EXPECT_EQ(full, expected);
    const json sent = fake.requests().at(0).json;
    EXPECT_EQ(sent["tool_choice"], "required");
    EXPECT_EQ(sent["temperature"], 0.1);
    EXPECT_EQ(sent["tools"][0]["function"]["name"], "get_weather");
}

TEST_F(LlmLayer, UnavailableWrapperSendsNothing) {
    FakeProvider fake;
    // With an empty key on a non-ollama provider, nothing is sent, and both calls return empty
    // values.
    BaseLLM llm(fake_config(fake, ""));
    EXPECT_FALSE(llm.available());
    EXPECT_EQ(llm.chat("hi"), "");
    EXPECT_EQ(llm.chat_full_response("hi"), json::object());  // empty record, not {"content": ""}
    EXPECT_EQ(fake.request_count(), 0u);

    LLMConfig local = fake_config(fake, "");
    local.provider = "ollama";
    // Ollama uses the fake's root URL and needs no key; nothing was queued, so the fake's default
    // reply comes back, with no authorization header.
    local.base_url = fake.root_url();
    BaseLLM ollama(local);
    EXPECT_TRUE(ollama.available());
    EXPECT_EQ(ollama.chat("hi"), "这是模拟回复。");
    EXPECT_FALSE(fake.requests().at(0).has_header("authorization"));
}

// A key sent over plain http:// to another machine works, but the log says so (without it).
TEST_F(LlmLayer, KeyOverPlainHttpToAnotherHostIsWarnedAbout) {
    struct Case {
        const char* url;
        const char* key;
        bool warned;
    };
    const Case cases[] = {
        {"http://192.0.2.10:8000/v1", "sk-plain-4711", true},
        {"http://127.0.0.1:8000/v1", "sk-plain-4711", false},
        {"https://192.0.2.10/v1", "sk-plain-4711", false},
        {"http://192.0.2.10:8000/v1", "", false},  // no key travels
    };
    for (const Case& c : cases) {
        // Deleting the file first makes each case's LogCapture read only that case's lines.
        QFile::remove(lumora::test::temp_root() + "/capture.log");  // each case reads its own lines
        LogCapture log;
        LLMConfig config;
        config.provider_name = "custom";
        config.api_key = c.key;
        config.base_url = c.url;
        EXPECT_NO_THROW(lumora::ai::create_llm_model(config));
        const std::string text = log.text();
        EXPECT_EQ(text.find("未加密的 http://") != std::string::npos, c.warned) << c.url << "\n" << text;
        // In every case the key text itself must never reach the log.
        EXPECT_EQ(text.find("sk-plain-4711"), std::string::npos);
    }
}

TEST_F(LlmLayer, ProviderFailureIsRetriedThenLoggedAndEmpty) {
    FakeProvider fake;
    // Three 500s cover one call plus max_retries of 2, so the queued text reply is never used and
    // chat returns "".
    for (int i = 0; i < 3; ++i) fake.push_chat(ChatScript::error(500, "upstream exploded"));
    fake.push_chat(ChatScript::text("too late"));
    LogCapture log;
    BaseLLM llm(fake_config(fake, "sk-secret-xyz"));
    EXPECT_EQ(llm.chat("hi"), "");
    EXPECT_EQ(fake.request_count(), 3u);  // one call and two retries
    EXPECT_TRUE(llm.available());         // a failed call is not a failed build
    const std::string text = log.text();
    // The warning line has the form "llm_layer - WARNING -" followed by the HTTP status and body.
    EXPECT_NE(text.find("llm_layer - WARNING - Chat invoke failed: HTTP 500 - upstream exploded"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("sk-secret-xyz"), std::string::npos);
}

TEST_F(LlmLayer, FailedBuildMakesTheWrapperUnavailableForGood) {
    LogCapture log;
    LLMConfig c;
    c.api_key = "k";
    c.base_url = "ftp://example.com/v1";
    BaseLLM llm(c);
    // The client is built lazily, so available() is true until the first call tries the bad URL
    // and fails.
    EXPECT_TRUE(llm.available());
    EXPECT_EQ(llm.chat("a"), "");
    EXPECT_FALSE(llm.available());
    EXPECT_EQ(llm.chat("b"), "");
    const std::string text = log.text();
    const auto first = text.find("Model init failed: Invalid base URL");
    EXPECT_NE(first, std::string::npos) << text;
    // After the failed build the wrapper stays unavailable, so the second chat logs no second init
    // failure.
    EXPECT_EQ(text.find("Model init failed", first + 1), std::string::npos);  // not tried again
}

TEST_F(LlmLayer, InfoLineNamesProviderAndModel) {
    LogCapture log;
    LLMConfig c;
    c.provider_name = "zhipu";
    c.api_key = "k";
    BaseLLM llm(c);
    // The info line is written at construction and uses the default model, because this config
    // never sets one.
    EXPECT_NE(log.text().find("BaseLLM initialized: provider=zhipu, model=GLM-4.7-Flash"), std::string::npos);
}
