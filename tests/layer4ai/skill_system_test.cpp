/*
 * Tests the painting skill system: the seven built-in skills loaded from the asset JSON files,
 * Skill::match scoring with keywords, context and tools, SkillManager ranking and its guide and
 * prompt texts, and SkillDecisionEngine. An engine built over a SkillIntegration index answers
 * from that index, while one constructed with false answers from its own SkillManager. The
 * decision's source field records which one answered. A decision carries the primary skill name,
 * the scored skills, a minimal prompt, a system guide and a step-by-step execution plan.
 */
#include "layer4ai/skill_system.h"

#include <gtest/gtest.h>

#include "layer4ai/skill_loader.h"
#include "platform/logging.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;

namespace {

// Each call makes a separate, non-shared index over test::home(). When a test writes no skill
// files, it holds only what the engine registers into it.
std::shared_ptr<SkillIntegration> empty_index() {
    return std::make_shared<SkillIntegration>(test::home());
}

// custom builds an enabled skill with only keywords set. Its description is the name plus " 描述",
// and its priority defaults to 5.
Skill custom(const std::string& name, std::vector<std::string> keywords, int priority = 5) {
    Skill s;
    s.name = name;
    s.description = name + " 描述";
    s.trigger.keywords = std::move(keywords);
    s.priority = priority;
    return s;
}

}  // namespace

// Rows follow the order get_painting_skills returns, which is the order of the shipped index.
TEST(PaintingSkills, TheSevenBuiltInSkills) {
    struct Row {
        const char* name;
        const char* category;
        int priority;
        size_t tools;
    } rows[] = {{"basic_drawing", "drawing", 10, 5},
                {"sector_drawing", "data_viz", 8, 2},
                {"scatter_plot", "data_viz", 7, 3},
                {"dashed_line", "diagram", 6, 2},
                {"grid_drawing", "geometry", 7, 2},
                {"3d_drawing", "3d", 9, 3},
                {"3d_scene", "3d", 8, 2}};
    const auto skills = get_painting_skills();
    ASSERT_EQ(skills.size(), 7u);
    for (size_t i = 0; i < skills.size(); ++i) {
        EXPECT_EQ(skills[i].name, rows[i].name);
        EXPECT_EQ(category_value(skills[i].category), rows[i].category);
        EXPECT_EQ(skills[i].priority, rows[i].priority);
        EXPECT_EQ(skills[i].recommended_tools.size(), rows[i].tools);
        EXPECT_EQ(skills[i].recommended_tools.front(), "open_paint_tool");
        EXPECT_FALSE(skills[i].examples.empty());
        // rfind with start 0 checks that the guide begins with step 1. basic_drawing's first step
        // is worded differently from the other six.
        EXPECT_EQ(skills[i].usage_guide.rfind(i == 0 ? "1. 首先调用 open_paint_tool 打开画图工具"
                                                     : "1. 调用 open_paint_tool 打开画图工具",
                                              0),
                  0u);
    }
}

// The shipped skill files in a folder of this test's own, each damaged in its own way; the
// undamaged ones load in their order and every damaged one is named in the log.
TEST(PaintingSkills, ADamagedOrMissingFileIsLoggedAndTheOthersLoad) {
    // The skill JSON files are copied into a temporary folder, so damaging them never touches the
    // source tree.
    const QString shipped = QStringLiteral(LUMORA_SOURCE_DIR "/asset/skills/painting");
    const QString folder = test::temp_root() + "/painting";
    QDir().mkpath(folder);
    for (const QString& name : QDir(shipped).entryList({"*.json"}, QDir::Files))
        ASSERT_TRUE(QFile::copy(shipped + "/" + name, folder + "/" + name));
    // index.json sets which names load and in what order. It mixes a path-like name, a name with
    // no file and the non-string 7, each of which should be logged and skipped.
    test::write_file(folder + "/index.json",
                     R"(["basic_drawing", "sector_drawing", "scatter_plot", "dashed_line", "../grid_drawing",
                         "3d_drawing", "3d_scene", "gone", 7])");
    // Each damage has its own log message: a missing file, truncated JSON, and a category value
    // that category_value never produces.
    QFile::remove(folder + "/sector_drawing.json");
    test::write_file(folder + "/scatter_plot.json", "{\"description\": ");  // cut short
    QByteArray dashed = test::read_file(folder + "/dashed_line.json");
    dashed.replace("\"diagram\"", "\"sketch\"");  // a category that does not exist
    test::write_file(folder + "/dashed_line.json", dashed);

    const QString log_path = test::temp_root() + "/capture.log";
    logging::add_file_sink(log_path);
    const auto skills = load_painting_skills(folder);
    logging::clear_file_sinks();
    const std::string log = test::read_file(log_path).toStdString();

    std::vector<std::string> names;
    for (const auto& s : skills) names.push_back(s.name);
    // grid_drawing's file is intact, but it is missing because the index names it only through the
    // rejected "../grid_drawing".
    EXPECT_EQ(names, (std::vector<std::string>{"basic_drawing", "3d_drawing", "3d_scene"}));
    for (const char* expected :
         {"技能文件缺失或无法读取，已跳过: ", "sector_drawing.json",
          "技能文件无法解析，已跳过: ", "scatter_plot.json", "技能文件内容有误，已跳过: ", "dashed_line.json",
          "未知的分类 sketch", "技能目录中的名称无效，已跳过: \"../grid_drawing\"", "gone.json",
          "技能目录中的名称无效，已跳过: 7"})
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;

    // No index at all: nothing to load, said once.
    QFile::remove(folder + "/index.json");
    EXPECT_TRUE(load_painting_skills(folder).empty());
}

TEST(PaintingSkills, MatchScoresKeywordsContextAndTools) {
    // Each keyword entry is worth 0.3 and is compared without regard to case, so "foo" and "FOO"
    // both hit.
    Skill s = custom("needs", {"foo", "FOO", "bar", "baz"});
    s.trigger.context_required = {"opened", "cleared"};
    s.trigger.tools_required = {"paint_draw_dot"};
    // The first set holds context that has been met and the second the tools on hand, as the cases
    // below use them.
    const SkillContext ready{{"opened", "cleared"}, {"paint_draw_dot"}};
    const SkillContext half{{"opened"}, {"paint_draw_dot"}};
    const SkillContext bare{{}, {"paint_draw_dot"}};
    const SkillContext no_tool{{"opened", "cleared"}, {"paint_draw_line"}};

    EXPECT_DOUBLE_EQ(s.match("Foo"), 0.6);          // both case forms of one keyword count
    // foo, FOO, bar and baz give 4 × 0.3 = 1.2, which is clamped to 1.0.
    EXPECT_DOUBLE_EQ(s.match("foo bar baz"), 1.0);  // 1.2 clamped
    EXPECT_DOUBLE_EQ(s.match("foo", &ready), 0.6);
    // One missing context item takes off 0.2: 0.6 − 0.2 = 0.4. EXPECT_NEAR allows for
    // floating-point error.
    EXPECT_NEAR(s.match("foo", &half), 0.4, 1e-12);
    EXPECT_DOUBLE_EQ(s.match("bar", &bare), 0.0);  // 0.3 - 0.4 clamped
    // A missing required tool zeroes the score however many keywords hit, as does a disabled skill
    // below.
    EXPECT_DOUBLE_EQ(s.match("foo bar baz", &no_tool), 0.0);
    s.enabled = false;
    EXPECT_DOUBLE_EQ(s.match("foo bar baz"), 0.0);
}

TEST(PaintingSkills, ManagerRanksByScoreThenPriorityThenOrder) {
    SkillManager manager;
    for (Skill& s : get_painting_skills()) manager.register_skill(std::move(s));

    // basic_drawing's keywords "画" and "画几条" both occur in the input: 2 × 0.3 = 0.6.
    auto lines = manager.match_skills("画几条线");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first->name, "basic_drawing");
    EXPECT_DOUBLE_EQ(lines[0].second, 0.6);

    // Both candidates score the same, so priority decides.
    auto tie = manager.match_skills("散点 和 盒子");
    ASSERT_EQ(tie.size(), 2u);
    EXPECT_EQ(tie[0].first->name, "3d_drawing");  // priority 9 before 7
    EXPECT_EQ(tie[1].first->name, "scatter_plot");

    SkillManager same;
    same.register_skill(custom("first", {"x"}, 5));
    same.register_skill(custom("second", {"x"}, 5));
    same.register_skill(custom("third", {"x"}, 5));
    same.register_skill(custom("fourth", {"x"}, 5));
    // With equal scores and priorities, registration order holds, and the default limit keeps
    // three of the four.
    const auto ranked = same.match_skills("x");
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].first->name, "first");
    EXPECT_EQ(ranked[2].first->name, "third");
    EXPECT_TRUE(same.match_skills("nothing").empty());
}

TEST(PaintingSkills, GuideAndSystemPromptTexts) {
    SkillManager manager;
    for (Skill& s : get_painting_skills()) manager.register_skill(std::move(s));
    const auto dashed = manager.get_skill("dashed_line");
    // The guide sections are description, category, priority, usage guide, recommended tools as
    // code spans and numbered examples with their code in python fences. The expected text
    // therefore splices in the skill's own usage_guide and example code.
    EXPECT_EQ(*manager.get_skill_guide("dashed_line"),
              "## dashed_line\n\n**描述**: 虚线绘制技能：用于辅助线、对称轴、参考线\n\n**分类**: diagram\n\n"
              "**优先级**: 6\n\n### 使用指南\n" +
                  dashed->usage_guide +
                  "\n\n### 推荐工具\n- `open_paint_tool`\n- `paint_draw_dashed_line`\n\n### 使用示例\n\n"
                  "**示例1**: 画对称轴\n```python\n" +
                  dashed->examples[0].code + "\n```\n结果: 绘制出垂直对称轴");
    EXPECT_FALSE(manager.get_skill_guide("no_such_skill"));

    const std::string prompt = manager.generate_system_prompt();
    const auto basic = manager.get_skill("basic_drawing");
    EXPECT_EQ(prompt.rfind(
                  "# Agent 技能指南\n\n\n## DRAWING 技能\n\n\n### basic_drawing\n\n" + basic->description +
                      "\n\n触发词: 画, 绘制, 画一个, 画个, 画几条, 画线, 画框\n\n使用: " + basic->usage_guide,
                  0),
              0u);
    // Headings must appear in this order. GEOMETRY precedes DIAGRAM although dashed_line (diagram)
    // is registered before grid_drawing (geometry), so the order does not follow registration.
    size_t last = 0;
    for (const char* heading :
         {"## DRAWING 技能", "## DATA_VIZ 技能", "## GEOMETRY 技能", "## DIAGRAM 技能", "## 3D 技能"}) {
        const size_t at = prompt.find(heading);
        ASSERT_NE(at, std::string::npos) << heading;
        EXPECT_GE(at, last) << heading;
        last = at;
    }

    SkillManager small;
    Skill off = custom("off", {"x"});
    off.enabled = false;
    off.category = SkillCategory::DIAGRAM;
    small.register_skill(off);
    // A disabled skill still yields its category heading but no entry under it.
    EXPECT_EQ(small.generate_system_prompt(), "# Agent 技能指南\n\n\n## DIAGRAM 技能\n");
}

TEST(SkillDecision, ThreeDBoxIsFoundThroughTheIndex) {
    const SkillDecisionEngine engine(empty_index());
    // The index hint is the keywords joined by ", ". Only the last token "3d" has no trailing
    // comma, and it occurs in the lowercased input, giving 0.4.
    const SkillDecision d = engine.decide("画一个3D盒子");
    ASSERT_EQ(d.source, SkillDecision::Source::Integration);
    ASSERT_TRUE(d.primary_skill);
    EXPECT_EQ(*d.primary_skill, "3d_drawing");
    ASSERT_TRUE(d.primary);
    ASSERT_EQ(d.skills.size(), 1u);
    EXPECT_DOUBLE_EQ(d.skills[0].score, 0.4);
    EXPECT_EQ(d.minimal_prompt,
              "## 技能匹配\n- **3d_drawing** [3d] (score=0.4)\n  触发: 3D, 立体, 立方体, 三维, 3d\n"
              "  工具: open_paint_tool → paint_draw_3d_box → paint_draw_cube");
    const std::string guide =
        "**检测到技能**: 3d_drawing (匹配度: 高)\n\n**技能描述**: " + d.primary->description +
        "\n\n### 执行步骤\n" + d.primary->usage_guide +
        "\n\n### 注意事项\n- shading=True 会自动计算光照，使图形更有立体感\n"
        "- depth越大，3D效果越明显\n\n### 示例参考\n用户说: \"画一个蓝色的立方体\"\n```python\n"
        "paint_draw_cube(x=200, y=200, size=150, depth=40, shading=True, color=\"blue\")\n```";
    // The system guide is the minimal prompt, a blank line, then the skill guide headed "检测到技能".
    EXPECT_EQ(d.system_guide, d.minimal_prompt + "\n\n" + guide);
    ASSERT_EQ(d.execution_plan.size(), 3u);
    EXPECT_EQ(d.execution_plan[0].tool, "open_paint_tool");
    // The first step has empty object parameters and a fixed reason. Later steps get a placeholder
    // string and the reason "执行 <name>".
    EXPECT_EQ(d.execution_plan[0].params, json::object());
    EXPECT_EQ(d.execution_plan[0].reason, "打开画图工具");
    EXPECT_EQ(d.execution_plan[2].tool, "paint_draw_cube");
    EXPECT_EQ(d.execution_plan[2].params, "待根据用户需求确定");
    EXPECT_EQ(d.execution_plan[2].reason, "执行 3d_drawing");
}

TEST(SkillDecision, FewLinesScoresDifferentlyInIndexAndManager) {
    // The index scores the same input 0.4, while the manager's two keyword hits give 0.6.
    const SkillDecision via_index = SkillDecisionEngine(empty_index()).decide("画几条线");
    ASSERT_EQ(via_index.source, SkillDecision::Source::Integration);
    EXPECT_EQ(*via_index.primary_skill, "basic_drawing");
    EXPECT_DOUBLE_EQ(via_index.skills[0].score, 0.4);

    const SkillDecision via_manager = SkillDecisionEngine(false).decide("画几条线");
    ASSERT_EQ(via_manager.source, SkillDecision::Source::Manager);
    EXPECT_EQ(*via_manager.primary_skill, "basic_drawing");
    ASSERT_EQ(via_manager.skills.size(), 1u);
    EXPECT_DOUBLE_EQ(via_manager.skills[0].score, 0.6);
    // The manager path builds no minimal prompt. basic_drawing has no notes, so its notes heading
    // is followed directly by the next section.
    EXPECT_EQ(via_manager.minimal_prompt, "");
    EXPECT_EQ(via_manager.system_guide.rfind("**检测到技能**: basic_drawing (匹配度: 高)\n\n", 0), 0u);
    EXPECT_NE(via_manager.system_guide.find("### 注意事项\n\n### 示例参考\n用户说: \"画一个简单的房子\""),
              std::string::npos);
}

TEST(SkillDecision, SectorGuideCarriesItsNoteAndContextGatesTheManager) {
    const SkillDecisionEngine engine(false);
    const SkillDecision pie = engine.decide("饼图：占比和百分比");
    EXPECT_EQ(*pie.primary_skill, "sector_drawing");
    EXPECT_NE(pie.system_guide.find("### 注意事项\n- 角度计算：360度 = 100%，每1% = 3.6度\n\n### 示例参考"),
              std::string::npos);

    // The skill is registered straight into the engine's public skill_manager, and its required
    // tool gates it per call.
    SkillDecisionEngine gated(false);
    Skill needs = custom("needs_dot", {"标记"}, 10);
    needs.trigger.tools_required = {"paint_draw_dot"};
    gated.skill_manager.register_skill(needs);
    const SkillContext without_dot{{}, {"paint_draw_line"}};
    const SkillContext with_dot{{}, {"paint_draw_dot"}};
    EXPECT_FALSE(gated.decide("标记", &without_dot).primary_skill);
    EXPECT_EQ(*gated.decide("标记", &with_dot).primary_skill, "needs_dot");
}

TEST(SkillDecision, NoMatchAndFileSkillDecisions) {
    test::write_file(test::home() + "/knowledge_files/skills/tidy/SKILL.md",
                     "整理文件 归档\n| 1 | `list_files` |\n| 2 | `move_file` |\n");
    const SkillDecisionEngine engine(empty_index());

    const SkillDecision none = engine.decide("今天天气怎么样");
    EXPECT_EQ(none.source, SkillDecision::Source::None);
    EXPECT_FALSE(none.primary_skill);
    EXPECT_FALSE(none.primary);
    EXPECT_TRUE(none.skills.empty());
    EXPECT_TRUE(none.execution_plan.empty());
    // Source None comes with a fixed fallback guide, and every other field is left empty.
    EXPECT_EQ(none.system_guide, "没有匹配的技能，请直接使用基础绘图工具。");

    // The file skill's hint is its first line, and the token "整理文件" occurs in the input. There is
    // no painting Skill behind it, so primary stays empty while primary_description carries the
    // hint.
    const SkillDecision tidy = engine.decide("帮我整理文件");
    ASSERT_EQ(tidy.source, SkillDecision::Source::Integration);
    EXPECT_EQ(*tidy.primary_skill, "tidy");
    EXPECT_FALSE(tidy.primary);
    EXPECT_EQ(tidy.primary_description, "整理文件 归档");
    ASSERT_EQ(tidy.execution_plan.size(), 2u);
    EXPECT_EQ(tidy.execution_plan[1].tool, "move_file");
    // File-skill steps get the placeholder "待确定" and no reason, and the guide falls back to a
    // name-and-tools line.
    EXPECT_EQ(tidy.execution_plan[1].params, "待确定");
    EXPECT_FALSE(tidy.execution_plan[1].reason);
    EXPECT_EQ(tidy.system_guide, tidy.minimal_prompt + "\n\n技能: tidy\n工具: list_files → move_file");
}

TEST(SkillDecision, SharedIndexWithShippedSkillsStillFindsPaintingSkills) {
    reset_skill_integration();
    {
        // The default constructor uses the shared index, which installs the shipped skills on
        // first use. The braces destroy both engines before the final reset.
        const SkillDecisionEngine engine;
        ASSERT_TRUE(engine.integration());
        EXPECT_EQ(engine.integration()->file_skill_count(), default_skill_names().size());
        EXPECT_EQ(*engine.decide("画一个3D盒子").primary_skill, "3d_drawing");
        const SkillDecisionEngine again;
        // Each engine lists its skills under their categories again.
        EXPECT_EQ(again.integration()->get_category_skills("3d").size(), 4u);
    }
    reset_skill_integration();
}
