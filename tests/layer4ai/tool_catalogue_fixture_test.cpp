// What the model is shown of the control layer's tools, byte for byte: the tool list bound to the
// model, the catalogue behind it (categories and examples, which the bound list leaves out) and
// the system prompt of a turn. Any change to a name, a schema, a description or the prompt's
// wording shows up here as a difference against the stored files.
//
// After an intended change, rewrite the stored files with
//   LUMORA_WRITE_FIXTURES=1 ctest -R ToolCatalogueFixture
// and review the difference in version control.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QTime>
#include <cstdlib>

#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_control.h"
#include "layer4ai/llm_layer.h"
#include "platform/clock.h"
#include "scripted_model.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;

namespace {

const QString kDir = QStringLiteral(LUMORA_SOURCE_DIR "/tests/fixtures/tool_catalogue/");

// A skills loader with one listed skill and one that is always in force, so the prompt's skill
// sections are part of what is compared.
struct FixedSkills : SkillsProvider {
    std::size_t skill_count() override { return 2; }
    std::string build_skills_summary() override { return "- pie-chart: 画饼图\n- tidy-desk: 整理桌面文件"; }
    std::vector<std::string> get_always_skills() override { return {"tidy-desk"}; }
    std::string load_skills_for_context(const std::vector<std::string>& names) override {
        std::string out;
        for (const auto& n : names) out += "### " + n + "\n先列出文件，再按类型归档。";
        return out;
    }
};

// Compares `actual` with the stored file, or stores it when asked to.
void expect_fixture(const QString& name, const std::string& actual) {
    const QString path = kDir + name;
    if (qEnvironmentVariableIsSet("LUMORA_WRITE_FIXTURES")) {
        test::write_file(path, QByteArray::fromStdString(actual));
        return;
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "missing fixture " << path.toStdString();
    const std::string stored = f.readAll().toStdString();
    EXPECT_EQ(actual, stored) << "differs from " << path.toStdString();
}

}  // namespace

TEST(ToolCatalogueFixture, ToolsAndSystemPromptAreWhatTheModelWasShownBefore) {
    clock::freeze(QDateTime(QDate(2026, 3, 14), QTime(9, 26)));
    LLMConfig cfg;
    cfg.api_key = "test-key";
    AIControlLayer::Options lo;
    lo.llm = std::make_shared<BaseLLM>(cfg, std::make_shared<test::ScriptedModel>());
    lo.app_dir = test::home().toStdString();
    const auto layer = std::make_shared<AIControlLayer>(std::move(lo));

    const auto model = std::make_shared<test::ScriptedModel>();
    LumoGraphAgent::Options ao;
    ao.model = model;
    ao.registry = layer->registry();
    ao.enable_memory = false;
    ao.facilities.skills = [](const QString&) { return std::make_shared<FixedSkills>(); };
    ao.locate = [] { return LocationResult{"浙江省杭州市西湖区", 30.25, 120.13}; };
    LumoGraphAgent agent(ao);
    agent.chat("你好");

    const auto calls = model->calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_FALSE(calls[0].empty());
    ASSERT_EQ(calls[0][0].role, chat::Role::System);

    json catalogue = json::array();
    for (const auto& name : layer->get_available_tools()) catalogue.push_back(*layer->get_tool_info(name));
    ASSERT_EQ(catalogue.size(), 58u);

    expect_fixture("bound_tools.json", model->last_tools().dump(2) + "\n");
    expect_fixture("catalogue.json", catalogue.dump(2) + "\n");
    expect_fixture("system_prompt.txt", calls[0][0].content);
}
