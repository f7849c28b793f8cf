/*
 * Tests agent memory end to end. The fixture points the LLM settings at a FakeProvider, scripts
 * the fact-extraction reply by matching a marker in the request body, and builds agents that share
 * one MemoryManagerSlot, so a manager can be dropped and rebuilt as after a restart. Tests open
 * the on-disk vector store directly to check what was stored, and inspect the system prompts the
 * agent sent. They also cover reconfigure dropping the manager, per-provider embedding models and
 * collections, and providers without embeddings turning memory off.
 */
#include "layer4ai/memory_provider.h"

#include <gtest/gtest.h>

#include <QDir>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "layer4ai/agent_interfaces.h"
#include "layer4ai/agent_runtime.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_service.h"
#include "layer4memo/embedding_choice.h"
#include "layer4memo/memory_manager.h"
#include "platform/chat/openai_chat.h"
#include "platform/env_table.h"
#include "platform/vectorstore/vector_store.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;

namespace {

// Every agent built by the fixture takes its memory from this one slot. TearDown resets it so no
// manager outlives the test.
struct AgentMemoryTest : ::testing::Test {
    FakeProvider fake;
    std::shared_ptr<memo::MemoryManagerSlot> slot = std::make_shared<memo::MemoryManagerSlot>();

    // Requests whose body contains "事实提取" get the facts JSON, and every other request gets the
    // default text reply.
    void SetUp() override {
        env::set("LLM_PROVIDER", "dashscope");
        env::set("LLM_API_KEY", "test-key");
        env::set("LLM_BASE_URL", fake.base_url());
        fake.set_chat_for("事实提取", ChatScript::text(R"({"facts": ["喜欢喝乌龙茶"]})"));
        fake.set_default_chat(ChatScript::text("好的，我记住了。"));
    }
    void TearDown() override { slot->reset(); }

    // Each agent gets its own chat model aimed at the fake, an empty registry and no plugins. The
    // locate stub returns an empty location, so the turn makes no location request.
    std::unique_ptr<LumoGraphAgent> agent() {
        LumoGraphAgent::Options o;
        chat::OpenAIOptions m;
        m.model = "fake-model";
        m.api_key = "test-key";
        m.base_url = fake.base_url();
        o.model = std::make_shared<chat::OpenAIChatModel>(m);
        o.registry = std::make_shared<ToolRegistry>();
        o.use_plugins = false;
        o.facilities.memory = memory_from(slot);
        o.facilities.memory_notice = embeddings_memory_notice;
        o.locate = [] { return LocationResult{"", 0, 0}; };
        return std::make_unique<LumoGraphAgent>(o);
    }

    // The system prompts the agent sent (the memory engine's own requests left out).
    std::vector<std::string> agent_prompts() {
        std::vector<std::string> out;
        for (const auto& r : fake.requests_to("/chat/completions"))
            if (r.body.find("事实提取") == std::string::npos && r.body.find("记忆更新") == std::string::npos)
                out.push_back(r.json["messages"][0]["content"]);
        return out;
    }
};

}  // namespace

// A conversation leaves a memory point on disk; after a restart the next turn's system
// prompt carries it.
TEST_F(AgentMemoryTest, RememberedAcrossARestart) {
    {
        auto a = agent();
        ASSERT_TRUE(a->memory_enabled());
        a->chat("我喜欢喝乌龙茶");
        ASSERT_EQ(agent_prompts().size(), 1u);
        // The first turn starts with an empty memory, so its prompt holds the empty-memory text
        // 暂无记忆.
        EXPECT_NE(agent_prompts()[0].find("暂无记忆"), std::string::npos);
    }
    // The manager is dropped before the store is opened directly, as after a restart.
    slot->reset();
    {
        // One point is expected in mem0: the extracted fact, stored for default_user in the "temp"
        // bucket.
        vectorstore::VectorStore disk((memo::mem0_data_dir() + "/qdrant_storage").toStdString());
        ASSERT_EQ(disk.count("mem0"), 1u);
        const auto page = disk.scroll("mem0", {}, 10);
        EXPECT_EQ(page.points[0].payload["content"], "喜欢喝乌龙茶");
        EXPECT_EQ(page.points[0].payload["user_id"], "default_user");
        EXPECT_EQ(page.points[0].payload["metadata"]["bucket"], "temp");
    }

    // Clearing requests leaves agent_prompts with only the new agent's turn, whose prompt must
    // list the remembered fact.
    fake.clear_requests();
    auto b = agent();
    b->chat("我平时爱喝什么？");
    const auto prompts = agent_prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find("你记住的关于用户的信息：\n- 喜欢喝乌龙茶"), std::string::npos) << prompts[0];
}

// The runtime shares the fixture's slot. After the settings refresh and reconfigure(), the first
// manager reports unavailable. LLM_API_KEY is set again before the slot is asked for a manager,
// and it then returns a different one.
TEST_F(AgentMemoryTest, ModelSettingsChangeDropsTheManager) {
    AgentRuntimeImpl::Options options;
    options.memory = slot;
    AgentRuntimeImpl runtime(options);
    auto first = slot->get();
    ASSERT_TRUE(first->is_available());
    config::refresh_env_and_reset();
    runtime.reconfigure();
    EXPECT_FALSE(first->is_available());
    env::set("LLM_API_KEY", "test-key");
    EXPECT_NE(slot->get(), first);
}

namespace {

struct ProviderMemoryCase {
    const char* provider;
    // "{base}" and "{root}" are replaced by the fake's base and root URL before being set.
    std::vector<std::pair<const char*, const char*>> settings;  // "{base}" / "{root}": the fake's
    const char* embed_path;
    const char* embed_model;
    int requested_dims;  // 0: none requested
    std::size_t stored_dims;
};

}  // namespace

// Without the DashScope keys memory runs on the provider the user configured: its chat model
// extracts, its embeddings interface embeds, into a collection of that model's own.
TEST_F(AgentMemoryTest, ConfiguredProvidersEmbedWithTheirOwnModels) {
    // custom uses EMBEDDING_MODEL and stores 1024-wide vectors without requesting dimensions.
    // zhipu's embedding-3 requests 1024. ollama posts to /api/embed with bge-m3, sends no
    // authorization header, and stores 768.
    const std::vector<ProviderMemoryCase> cases = {
        {"custom",
         {{"CUSTOM_API_KEY", "k"}, {"CUSTOM_BASE_URL", "{base}"}, {"EMBEDDING_MODEL", "fake-embed"}},
         "/v1/embeddings",
         "fake-embed",
         0,
         1024},
        {"zhipu",
         {{"ZHIPUAI_API_KEY", "k"}, {"LLM_BASE_URL", "{base}"}},
         "/v1/embeddings",
         "embedding-3",
         1024,
         1024},
        {"ollama", {{"LLM_BASE_URL", "{root}"}}, "/api/embed", "bge-m3", 0, 768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        // Each case clears the shared LLM settings, resets the slot and clears the recorded
        // requests, so the previous case's provider and manager do not carry over.
        env::unset("LLM_API_KEY");
        env::unset("LLM_BASE_URL");
        env::set("LLM_PROVIDER", c.provider);
        env::set("LLM_MODEL", "fake-chat");
        for (const auto& [name, value] : c.settings) {
            std::string v = value;
            if (v == "{base}") v = fake.base_url();
            if (v == "{root}") v = fake.root_url();
            env::set(name, v);
        }
        slot->reset();
        fake.clear_requests();
        {
            auto a = agent();
            ASSERT_TRUE(a->memory_enabled());
            EXPECT_TRUE(a->memory_notice().empty());
            a->chat("我喜欢喝乌龙茶");
        }
        // The first embedding request must name the case's model and carry "dimensions" only when
        // some are requested. Extraction requests must use the configured chat model, not the
        // fixture's fake-model.
        const auto embeds = fake.requests_to(c.embed_path);
        ASSERT_FALSE(embeds.empty());
        EXPECT_EQ(embeds[0].json["model"], c.embed_model);
        EXPECT_EQ(embeds[0].json.contains("dimensions"), c.requested_dims != 0);
        EXPECT_EQ(embeds[0].header("authorization").empty(), std::string(c.provider) == "ollama");
        bool extracted = false;
        for (const auto& r : fake.requests_to("/v1/chat/completions"))
            if (r.body.find("事实提取") != std::string::npos) {
                extracted = true;
                EXPECT_EQ(r.json["model"], "fake-chat") << "extraction uses the configured chat model";
            }
        EXPECT_TRUE(extracted);

        // With the manager dropped, the case's vectors must sit in a non-empty collection other
        // than mem0, with the case's width, and mem0 must hold nothing.
        slot->reset();
        {
            vectorstore::VectorStore disk((memo::mem0_data_dir() + "/qdrant_storage").toStdString());
            std::string holding;
            for (const auto& name : disk.collections())
                if (disk.count(name) > 0 && name != "mem0" && holding.empty()) holding = name;
            ASSERT_FALSE(holding.empty()) << "another model's vectors never land in mem0";
            EXPECT_EQ(disk.dimension(holding), c.stored_dims);
            EXPECT_FALSE(disk.collection_exists("mem0") && disk.count("mem0") > 0);
        }
        fake.clear_requests();
        auto b = agent();
        b->chat("我平时爱喝什么？");
        const auto prompts = agent_prompts();
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_NE(prompts[0].find("- 喜欢喝乌龙茶"), std::string::npos) << prompts[0];
        // The data directory is removed and the case's settings unset, so the next provider starts
        // with an empty store.
        slot->reset();
        QDir(memo::mem0_data_dir()).removeRecursively();
        for (const auto& [name, value] : c.settings) env::unset(name);
    }
}

// A service without an embeddings interface: memory stays off, the user is told once why, and
// the model is not offered a memory it cannot keep.
TEST_F(AgentMemoryTest, WithoutAnEmbeddingsInterfaceMemoryIsOffAndSaid) {
    // deepseek, and a custom provider whose base URL is not the fake's, both run without an
    // embeddings interface. The agent's chat model still goes to the fake.
    const std::vector<std::vector<std::pair<const char*, const char*>>> cases = {
        {{"LLM_PROVIDER", "deepseek"}, {"DEEPSEEK_API_KEY", "k"}},
        {{"LLM_PROVIDER", "custom"}, {"CUSTOM_API_KEY", "k"}, {"CUSTOM_BASE_URL", "http://127.0.0.1:9/v1"}},
    };
    for (const auto& settings : cases) {
        SCOPED_TRACE(settings[0].second);
        env::unset("LLM_API_KEY");
        env::unset("LLM_BASE_URL");
        for (const auto& [name, value] : settings) env::set(name, value);
        LumoGraphAgent::Options o;
        chat::OpenAIOptions m;
        m.model = "fake-model";
        m.base_url = fake.base_url();
        o.model = std::make_shared<chat::OpenAIChatModel>(m);
        o.registry = std::make_shared<ToolRegistry>();
        // save_to_memory is registered next to get_time. With memory off, only get_time may be
        // offered to the model.
        for (const char* name : {"save_to_memory", "get_time"}) {
            ToolDefinition t;
            t.name = name;
            t.description = name;
            t.func = [](const json&) { return json("ok"); };
            o.registry->register_tool(t);
        }
        o.use_plugins = false;
        o.facilities.memory = memory_from(slot);
        o.facilities.memory_notice = embeddings_memory_notice;
        o.locate = [] { return LocationResult{"", 0, 0}; };
        fake.clear_requests();
        LumoGraphAgent a(o);
        EXPECT_FALSE(a.memory_enabled());
        // The notice must equal kNoEmbeddingsNotice, and the turn must send no embedding requests.
        EXPECT_EQ(a.memory_notice(), memo::kNoEmbeddingsNotice);
        a.chat("你好");
        const auto sent = fake.requests_to("/v1/chat/completions");
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].json["tools"].size(), 1u);
        EXPECT_EQ(sent[0].json["tools"][0]["function"]["name"], "get_time");
        EXPECT_TRUE(fake.requests_to("/embeddings").empty());
        for (const auto& [name, value] : settings) env::unset(name);
    }
}
