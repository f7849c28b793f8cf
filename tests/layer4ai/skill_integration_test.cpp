/*
 * Checks SkillIntegration, the index that merges SKILL.md files under the workspace's
 * knowledge_files/skills folder with skills registered in code, scores them against user input and
 * renders prompts and tool summaries from the results. Each test writes its skill files into
 * test::home() before it builds an index. Some tests call initialize explicitly, and the rest load
 * the files through their first match_skills call. Match results carry a name, a score and the
 * full reference, and the prompt builders take those results directly. The shared-index test
 * resets the process-wide instance before and after itself, so neighbouring tests never see its
 * installed skills.
 */
#include "layer4ai/skill_integration.h"

#include <gtest/gtest.h>

#include <QDir>

#include "layer4ai/skill_loader.h"
#include "platform/logging.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;

namespace {

// Writes to <home>/knowledge_files/skills/<name>/SKILL.md: one folder per skill, and the folder
// name becomes the skill name the index reports.
void write_skill(const QString& name, const QByteArray& text) {
    test::write_file(test::home() + "/knowledge_files/skills/" + name + "/SKILL.md", text);
}

// Builds the reference in aggregate field order (name, category, tools, priority, trigger hint),
// which is the shape register_code_skill takes for code-defined skills.
SkillReference code_ref(const std::string& name, const std::string& category, std::vector<std::string> tools,
                        int priority, const std::string& hint) {
    return SkillReference{name, category, std::move(tools), priority, hint};
}

// Reduces matches to ordered (name, score) pairs so a whole ranked list, order included, compares
// in a single EXPECT_EQ.
std::vector<std::pair<std::string, double>> names_scores(const std::vector<SkillMatch>& matches) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& m : matches) out.emplace_back(m.name, m.score);
    return out;
}

}  // namespace

// The "review" file has both 分类 and category keys; only the 分类 value "code" shows up, so that key
// decides the category. The tools keep every backticked cell of every table row in order,
// duplicates included.
TEST(SkillIntegrationTest, LoadsFileSkillReferencesOnce) {
    write_skill("review",
                "---\nname: review\n分类: code\ncategory: ignored\npriority: 8\n---\n"
                "| 1 | `read_code_file` |\n| 2 | `edit_code_file` | `read_code_file` |\n");
    // No front matter gives the defaults "general" and priority 5. The hint is the first plain
    // line, cut at the full stop 。.
    write_skill("plain", "# 计划\n\n每天早上安排日程。然后执行\n| `-` | `calculate` |\n");
    write_skill("english", "---\ncategory: docs\n---\nbody");
    write_skill("broken-yaml", "---\npriority: [\n---\n| `move_file` |\n");
    // Byte 0xe9 is not valid UTF-8, so this file is skipped and logged. Together with the folder
    // that has no SKILL.md, that leaves 4 loaded skills out of 5 files.
    write_skill("bad-bytes", "caf\xe9 au lait\n");
    QDir().mkpath(test::home() + "/knowledge_files/skills/no-file");

    // The sink is added just before initialize and cleared right after it, so the captured log
    // holds only the loading messages.
    const QString log = test::temp_root() + "/skills.log";
    ASSERT_TRUE(logging::add_file_sink(log));
    SkillIntegration integration(test::home());
    integration.initialize();
    logging::clear_file_sinks();

    EXPECT_EQ(integration.file_skill_count(), 4u);
    const auto review = integration.get_skill_reference("review");
    ASSERT_TRUE(review);
    EXPECT_EQ(review->category, "code");
    EXPECT_EQ(review->priority, 8);
    EXPECT_EQ(review->tools,
              (std::vector<std::string>{"read_code_file", "edit_code_file", "read_code_file"}));
    // With front matter present, the hint comes from its first line rather than from the body.
    EXPECT_EQ(review->trigger_hint, "name: review");

    const auto plain = integration.get_skill_reference("plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->category, "general");
    EXPECT_EQ(plain->priority, 5);
    EXPECT_EQ(plain->trigger_hint, "每天早上安排日程");
    EXPECT_EQ(integration.get_skill_reference("english")->category, "docs");

    // Bad YAML leaves the defaults; the table and the hint still count.
    const auto broken = integration.get_skill_reference("broken-yaml");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->category, "general");
    EXPECT_EQ(broken->tools, std::vector<std::string>{"move_file"});
    EXPECT_EQ(broken->trigger_hint, "priority: [");

    // The message takes the form of a Python codec error; position 3 is the zero-based offset of
    // 0xe9 in "caf\xe9".
    EXPECT_FALSE(integration.get_skill_reference("bad-bytes"));
    const QString logged = QString::fromUtf8(test::read_file(log));
    EXPECT_TRUE(
        logged.contains("解析技能文件失败 " + test::home() +
                        "/knowledge_files/skills/bad-bytes/SKILL.md: 'utf-8' codec can't decode byte 0xe9 "
                        "in position 3: invalid continuation byte"))
        << logged.toStdString();

    // Files added later are not seen by an initialised index.
    write_skill("later", "later");
    integration.initialize();
    EXPECT_FALSE(integration.get_skill_reference("later"));
}

// With no skills folder and no code skills, every query is empty. The summary is just its heading,
// and the minimal prompt for zero matches is the empty string.
TEST(SkillIntegrationTest, MissingFolderGivesNoFileSkills) {
    SkillIntegration integration(test::home());
    EXPECT_TRUE(integration.match_skills("anything at all").empty());
    EXPECT_EQ(integration.file_skill_count(), 0u);
    EXPECT_EQ(integration.build_tools_summary(), "# 可用工具分类");
    EXPECT_EQ(SkillIntegration::build_minimal_prompt({}), "");
}

// Each matched hint token adds 0.4 and each tool name found in the input adds 0.2. Case does not
// matter, since "ALPHA," matches "alpha,". Skills that score 0 are left out of the results.
TEST(SkillIntegrationTest, ScoresHintTokensWithTheirCommasAndToolNames) {
    SkillIntegration integration(test::home());
    integration.register_code_skill(code_ref("commas", "c", {"paint_draw_dot"}, 5, "alpha, beta, gamma"));
    integration.register_code_skill(code_ref("plain", "c", {}, 5, "alpha beta"));

    // "alpha," only matches an input that carries the comma too.
    EXPECT_EQ(names_scores(integration.match_skills("alpha beta")),
              (std::vector<std::pair<std::string, double>>{{"plain", 0.8}}));
    // "commas" gets 0.4 for "alpha,", 0.4 for "beta," and 0.2 for paint_draw_dot; "gamma" is
    // absent. "plain" still gets 0.8 because "alpha" and "beta" appear in the input even when
    // commas follow them.
    auto m = integration.match_skills("ALPHA, BETA, and paint_draw_dot");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].name, "commas");
    EXPECT_DOUBLE_EQ(m[0].score, 0.4 + 0.4 + 0.2);
    EXPECT_EQ(m[1].name, "plain");
    EXPECT_DOUBLE_EQ(m[1].score, 0.8);
}

TEST(SkillIntegrationTest, TiesGoByPriorityThenCandidateOrder) {
    write_skill("file-low", "---\npriority: 1\n---\nkey\n");
    write_skill("file-high", "---\npriority: 9\n---\nkey\n");
    SkillIntegration integration(test::home());
    integration.register_code_skill(code_ref("code-a", "x", {}, 9, "key"));
    integration.register_code_skill(code_ref("code-b", "x", {}, 9, "key"));
    integration.register_code_skill(code_ref("code-c", "x", {}, 1, "key"));

    // The file skills' hints are their first front-matter lines, "priority: N".
    const auto all = integration.match_skills("key priority: 1 priority: 9", 10);
    std::vector<std::string> order;
    for (const auto& m : all) order.push_back(m.name);
    // file-high 0.8 (both its hint tokens), file-low 0.8 with lower priority, then the 0.4s by priority
    // (code-a and code-b tie and keep registration order).
    EXPECT_EQ(order, (std::vector<std::string>{"file-high", "file-low", "code-a", "code-b", "code-c"}));
    // Without a limit the same query returns only three results, the top three by the ranking
    // above.
    EXPECT_EQ(integration.match_skills("key priority: 1 priority: 9").size(), 3u);
}

TEST(SkillIntegrationTest, CodeSkillShadowsFileSkillOnlyInMatching) {
    write_skill("shared", "---\n分类: files\n---\n| `list_files` |\n");
    SkillIntegration integration(test::home());
    integration.register_code_skill(code_ref("shared", "code", {"calculate"}, 5, "compute"));

    // The file skill's table tool list_files earns nothing, because matching uses the code skill
    // of the same name.
    const auto by_file_tool = integration.match_skills("list_files please");
    EXPECT_TRUE(by_file_tool.empty());
    const auto by_code = integration.match_skills("compute this with calculate");
    ASSERT_EQ(by_code.size(), 1u);
    EXPECT_EQ(by_code[0].reference.category, "code");
    // 0.4 for the hint token "compute" plus 0.2 for the tool "calculate".
    EXPECT_DOUBLE_EQ(by_code[0].score, 0.6);

    // Lookup by name still returns the file version, and the two counts are kept apart.
    const auto ref = integration.get_skill_reference("shared");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->category, "files");
    EXPECT_EQ(integration.file_skill_count(), 1u);
    EXPECT_EQ(integration.code_skill_count(), 1u);
}

TEST(SkillIntegrationTest, PromptsAndCategoryLists) {
    write_skill("notes", "---\n分类: b-files\n---\n| `list_files` | `read_file_content` |\n");
    SkillIntegration integration(test::home());
    integration.initialize();
    integration.register_code_skill(
        code_ref("draw", "a-paint", {"open_paint_tool", "paint_draw_line"}, 7, "画, 线"));
    integration.register_code_skill(
        code_ref("many", "a-paint", {"t1", "t2", "t3", "t4", "t5", "t6", "paint_draw_line"}, 3, "多"));
    // Registering again lists the name again.
    integration.register_code_skill(
        code_ref("draw", "a-paint", {"open_paint_tool", "paint_draw_line"}, 7, "画, 线"));

    // Entries come back in registration order, so "draw" appears at both index 0 and index 2.
    const auto paint = integration.get_category_skills("a-paint");
    ASSERT_EQ(paint.size(), 3u);
    EXPECT_EQ(paint[0].name, "draw");
    EXPECT_EQ(paint[2].name, "draw");
    EXPECT_TRUE(integration.get_category_skills("unknown").empty());

    // Within a category each tool is listed once, in first-seen order: the second paint_draw_line,
    // from "many", is dropped.
    EXPECT_EQ(integration.build_tools_summary(),
              "# 可用工具分类\n\n### a-paint: open_paint_tool, paint_draw_line, t1, t2, t3, t4, t5, t6"
              "\n\n### b-files: list_files, read_file_content");

    // "draw" scores 0.8 from its tokens "画," and "线". "many" has no hint match and scores only 0.2
    // for t6. Its seven tools show as the first five joined by arrows.
    const auto matches = integration.match_skills("画, 线 with t6");
    EXPECT_EQ(SkillIntegration::build_minimal_prompt(matches),
              "## 技能匹配\n"
              "- **draw** [a-paint] (score=0.8)\n  触发: 画, 线\n  工具: open_paint_tool → paint_draw_line\n"
              "- **many** [a-paint] (score=0.2)\n  触发: 多\n  工具: t1 → t2 → t3 → t4 → t5");
}

// The first call fixes the workspace: a later call with another root returns the same pointer and
// keeps test::home(). That first use also installs the shipped skills, so the file count equals
// default_skill_names().size(). Only a reset makes the next call build a new instance.
TEST(SkillIntegrationTest, SharedIndexInstallsShippedSkillsOnFirstUse) {
    reset_skill_integration();
    const auto shared = get_skill_integration();
    EXPECT_EQ(shared, get_skill_integration(test::temp_root()));
    EXPECT_EQ(shared->workspace(), test::home());
    EXPECT_EQ(shared->file_skill_count(), default_skill_names().size());
    EXPECT_TRUE(QDir(test::home() + "/knowledge_files/skills").exists());
    reset_skill_integration();
    EXPECT_NE(get_skill_integration(), shared);
    reset_skill_integration();
}
