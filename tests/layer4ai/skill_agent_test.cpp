// The skill files reach the agent's system prompt: a first run installs the shipped skills,
// and every model call lists them (and the full text of the ones always in force).
#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "layer4ai/agent_interfaces.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_service.h"
#include "layer4ai/skill_loader.h"
#include "platform/env_table.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;

// The first chat installs the shipped skills under the test home, and its system prompt lists
// them; a skill written afterwards shows up in the second call's prompt.
TEST(SkillAgentTest, ChatTurnPromptCarriesTheShippedSkills) {
    fakes::FakeProvider fake;
    env::set("LLM_PROVIDER", "custom");
    env::set("LLM_MODEL", "fake-model");
    env::set("CUSTOM_API_KEY", "sk-test");
    env::set("CUSTOM_BASE_URL", fake.base_url());
    // Points the location service at the fake server for this test; the last line puts back the
    // public address.
    LLMService::set_tencent_location_base_url(fake.root_url());
    // One scripted reply for each of the two chat turns below.
    fake.push_chat(fakes::ChatScript::text("你好！"));
    fake.push_chat(fakes::ChatScript::text("好的。"));

    LumoGraphAgent::Options options;
    options.enable_memory = false;
    options.facilities.skills = make_skills_provider;
    auto agent = std::make_shared<LumoGraphAgent>(options);
    EXPECT_EQ(agent->chat("你好"), "你好！");

    // Reads the same home after the first chat; metadata found for every default name shows each
    // shipped skill was installed.
    SkillsLoader loader(test::home());
    std::string summary;
    for (const std::string& name : default_skill_names()) {
        const auto meta = loader.get_skill_metadata(name);
        ASSERT_TRUE(meta) << name;
        // Rebuilds the expected list: one "- **name** — description" line per default skill, in
        // default_skill_names order, joined by newlines.
        summary += (summary.empty() ? "" : "\n") + ("- **" + name + "** — ") +
                   (*meta)["description"].get<std::string>();
    }
    auto system_prompt = [&](size_t i) {
        const auto requests = fake.requests_to("/chat/completions");
        // The system prompt is the first message of the i-th chat-completion request.
        return requests.at(i).json["messages"][0]["content"].get<std::string>();
    };
    const std::string first = system_prompt(0);
    EXPECT_NE(first.find("\n## 可用技能\n" + summary +
                         "\n\n如需使用某个技能的详细指引，请在回答前先加载对应技能。"),
              std::string::npos)
        << first;
    // With only the shipped skills in place, the prompt has no always-in-force section.
    EXPECT_EQ(first.find("## 始终生效的技能指引"), std::string::npos);

    // A skill the user adds applies from the next model call.
    test::write_file(test::home() + "/knowledge_files/skills/greeting/SKILL.md",
                     "---\ndescription: 问候规则\nalways: true\n---\n\n先叫出用户的昵称。\n");
    // The next call's prompt lists the new skill, and because it is marked always: true, its body
    // appears under its own heading.
    EXPECT_EQ(agent->chat("再来"), "好的。");
    const std::string second = system_prompt(1);
    EXPECT_NE(second.find("- **greeting** — 问候规则"), std::string::npos);
    EXPECT_NE(second.find("\n\n## 始终生效的技能指引\n### Skill: greeting\n\n先叫出用户的昵称。"),
              std::string::npos)
        << second;

    // The agent is released before the location address is put back.
    agent.reset();
    LLMService::set_tencent_location_base_url("https://apis.map.qq.com");
}
