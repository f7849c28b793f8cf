#include "layer4ai/memory_provider.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "fakes/fake_provider.h"
#include "layer4ai/agent_interfaces.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_service.h"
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

struct AgentMemoryTest : ::testing::Test {
    FakeProvider fake;

    void SetUp() override {
        env::set("LLM_API_KEY", "test-key");
        env::set("LLM_BASE_URL", fake.base_url());
        memo::reset_memory_manager();
        reset_conversation_buffer();
        register_memory_provider();
        fake.set_chat_for("事实提取", ChatScript::text(R"({"facts": ["喜欢喝乌龙茶"]})"));
        fake.set_default_chat(ChatScript::text("好的，我记住了。"));
    }
    void TearDown() override {
        memo::reset_memory_manager();
        reset_conversation_buffer();
        set_memory_provider_factory(nullptr);
    }

    std::unique_ptr<LumoGraphAgent> agent() {
        LumoGraphAgent::Options o;
        chat::OpenAIOptions m;
        m.model = "fake-model";
        m.api_key = "test-key";
        m.base_url = fake.base_url();
        o.model = std::make_shared<chat::OpenAIChatModel>(m);
        o.registry = std::make_shared<ToolRegistry>();
        o.use_plugins = false;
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
        EXPECT_NE(agent_prompts()[0].find("暂无记忆"), std::string::npos);
    }
    memo::reset_memory_manager();
    {
        vectorstore::VectorStore disk((memo::mem0_data_dir() + "/qdrant_storage").toStdString());
        ASSERT_EQ(disk.count("mem0"), 1u);
        const auto page = disk.scroll("mem0", {}, 10);
        EXPECT_EQ(page.points[0].payload["content"], "喜欢喝乌龙茶");
        EXPECT_EQ(page.points[0].payload["user_id"], "default_user");
        EXPECT_EQ(page.points[0].payload["metadata"]["bucket"], "temp");
    }

    fake.clear_requests();
    reset_conversation_buffer();
    auto b = agent();
    b->chat("我平时爱喝什么？");
    const auto prompts = agent_prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find("你记住的关于用户的信息：\n- 喜欢喝乌龙茶"), std::string::npos) << prompts[0];
}

TEST_F(AgentMemoryTest, ModelSettingsChangeDropsTheManager) {
    register_with_config();
    auto first = memo::get_memory_manager();
    ASSERT_TRUE(first->is_available());
    config::refresh_env_and_reset();
    EXPECT_FALSE(first->is_available());
    env::set("LLM_API_KEY", "test-key");
    EXPECT_NE(memo::get_memory_manager(), first);
}
