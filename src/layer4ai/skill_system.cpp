/*
 * Holds the built-in painting skills, read from JSON asset files, and decides which skill should
 * guide a user request. load_painting_skills reads index.json for the skill names and then one
 * name.json per skill. SkillManager stores the skills, scores requests by keyword and renders them
 * as prompt text. SkillDecisionEngine registers those skills and can mirror them into the shared
 * SkillIntegration as code skills. decide then prefers the integration's matches, falls back to
 * the manager's own keyword scoring, and ends with a fixed guide. Skills must be registered before
 * attach, since attach copies only what the manager holds at that moment.
 */
#include "layer4ai/skill_system.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QString>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "config/asset_path.h"
#include "platform/atomic_file.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcSkillSystem, "skill_system")

namespace lumora::ai {
namespace {

using lumora::text::q;

// The caller passes input that is already lowered, and the needle is lowered on each call, so the
// comparison ignores case on both sides.
bool contains_ci(const QString& lowered_input, const std::string& needle) {
    return lowered_input.contains(q(needle).toLower());
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

using lumora::text::join;

std::string join_lines(const std::vector<std::string>& lines) {
    return join(lines, "\n");
}

// Returned as the whole system guide when neither matcher finds a skill.
const char* const kNoMatchGuide = "没有匹配的技能，请直接使用基础绘图工具。";

}  // namespace

// Gives the text value of each category, as used in JSON files, references and prompt headings. A
// value outside the enum falls back to "drawing".
std::string category_value(SkillCategory category) {
    switch (category) {
        case SkillCategory::DRAWING:
            return "drawing";
        case SkillCategory::DATA_VISUALIZATION:
            return "data_viz";
        case SkillCategory::GEOMETRY:
            return "geometry";
        case SkillCategory::DIAGRAM:
            return "diagram";
        case SkillCategory::THREE_DIMENSION:
            return "3d";
    }
    return "drawing";
}

// This order sets the order of sections in generate_system_prompt and the search order of
// category_from_value.
const std::vector<SkillCategory>& all_skill_categories() {
    static const std::vector<SkillCategory> all = {SkillCategory::DRAWING, SkillCategory::DATA_VISUALIZATION,
                                                   SkillCategory::GEOMETRY, SkillCategory::DIAGRAM,
                                                   SkillCategory::THREE_DIMENSION};
    return all;
}

// Each keyword found in the lowered input adds 0.3, and each required action not yet completed
// subtracts 0.2. One missing required tool makes the score 0, and the result is clamped to [0, 1].
// Three hits and one missing action give about 0.9 - 0.2 = 0.7; four hits give 1.2, which is kept
// as 1.0. Without a context the requirements are not checked, and a disabled skill always scores
// 0.
double Skill::match(const std::string& user_input, const SkillContext* context) const {
    if (!enabled) return 0.0;
    const QString input = q(user_input).toLower();
    double score = 0.0;
    // A keyword listed twice counts twice.
    for (const std::string& keyword : trigger.keywords)
        if (contains_ci(input, keyword)) score += 0.3;
    if (context) {
        for (const std::string& action : trigger.context_required)
            if (!has(context->completed_actions, action)) score -= 0.2;
        for (const std::string& tool : trigger.tools_required)
            if (!has(context->available_tools, tool)) return 0.0;
    }
    return std::max(0.0, std::min(1.0, score));
}

namespace {

// The inverse of category_value, found by a linear scan; an unknown text gives nothing.
std::optional<SkillCategory> category_from_value(const std::string& value) {
    for (SkillCategory c : all_skill_categories())
        if (category_value(c) == value) return c;
    return std::nullopt;
}

// A member that is a list of texts. A long text (a guide, an example's code) is kept in the
// file as one entry per line.
std::vector<std::string> texts(const json& file, const char* key, bool required = true) {
    const auto it = file.find(key);
    // An optional member may be absent, but when it is present it must still be a list of strings,
    // or loading throws.
    if (it == file.end() && !required) return {};
    if (it == file.end() || !it->is_array()) throw std::runtime_error(std::string("缺少列表 ") + key);
    std::vector<std::string> out;
    for (const json& item : *it) {
        if (!item.is_string()) throw std::runtime_error(std::string(key) + " 中有非文本的项");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// A missing member, or one of another type, throws with a message that names the key.
std::string text_of(const json& file, const char* key) {
    const auto it = file.find(key);
    if (it == file.end() || !it->is_string()) throw std::runtime_error(std::string("缺少文本 ") + key);
    return it->get<std::string>();
}

// A read or parse failure is logged with the path and gives nothing; the caller then skips that
// file.
std::optional<json> read_json(const QString& path) {
    QByteArray bytes;
    QString error;
    if (!files::read_all(path, &bytes, &error)) {
        qCWarning(lcSkillSystem).noquote()
            << QStringLiteral("技能文件缺失或无法读取，已跳过: %1 (%2)").arg(path, error);
        return std::nullopt;
    }
    std::string why;
    auto parsed = jsonfile::parse(bytes.toStdString(), &why);
    if (!parsed)
        qCWarning(lcSkillSystem).noquote()
            << QStringLiteral("技能文件无法解析，已跳过: %1 (%2)").arg(path, q(why));
    return parsed;
}

}  // namespace

// Builds one skill from a parsed file, throwing std::runtime_error at the first member that is
// missing or has the wrong type. description, category, priority, keywords, usage_guide,
// recommended_tools and examples are required; context_required, tools_required and notes may be
// absent.
Skill painting_skill_from_json(const std::string& name, const json& file) {
    if (!file.is_object()) throw std::runtime_error("不是 JSON 对象");
    Skill skill;
    skill.name = name;
    skill.description = text_of(file, "description");
    const auto category = category_from_value(text_of(file, "category"));
    if (!category) throw std::runtime_error("未知的分类 " + text_of(file, "category"));
    skill.category = *category;
    const auto priority = file.find("priority");
    // priority must be a JSON integer within int range: 3 is accepted, while 3.0, "3" or 2^40 are
    // refused.
    if (priority == file.end() || !priority->is_number_integer() || priority->get<std::int64_t>() < INT_MIN ||
        priority->get<std::int64_t>() > INT_MAX)
        throw std::runtime_error("缺少整数 priority");
    skill.priority = static_cast<int>(priority->get<std::int64_t>());
    skill.trigger.keywords = texts(file, "keywords");
    skill.trigger.context_required = texts(file, "context_required", false);
    skill.trigger.tools_required = texts(file, "tools_required", false);
    // Line lists are joined with "\n", so ["Step one", "Step two"] becomes "Step one\nStep two".
    skill.usage_guide = join_lines(texts(file, "usage_guide"));
    skill.recommended_tools = texts(file, "recommended_tools");
    skill.notes = texts(file, "notes", false);
    const auto examples = file.find("examples");
    if (examples == file.end() || !examples->is_array()) throw std::runtime_error("缺少列表 examples");
    for (const json& ex : *examples) {
        if (!ex.is_object()) throw std::runtime_error("examples 中有非对象的项");
        // Each example needs a scenario, code lines and a result. result may be empty, and
        // get_skill_guide then leaves it out.
        skill.examples.push_back(
            {text_of(ex, "scenario"), join_lines(texts(ex, "code")), text_of(ex, "result")});
    }
    return skill;
}

// A missing or unparsable index, or one that is not a list, gives no skills. Otherwise skills keep
// index order, and a bad entry or file is logged and skipped without stopping the rest.
std::vector<Skill> load_painting_skills(const QString& folder) {
    const QString index_path = folder + QStringLiteral("/index.json");
    const auto index = read_json(index_path);
    if (!index) return {};
    if (!index->is_array()) {
        qCWarning(lcSkillSystem).noquote()
            << QStringLiteral("技能目录应是技能名的列表，已跳过: %1").arg(index_path);
        return {};
    }
    std::vector<Skill> skills;
    for (const json& entry : *index) {
        // A name becomes a file name: nothing that could leave the folder.
        if (!entry.is_string() || entry.get<std::string>().empty() ||
            entry.get<std::string>().find_first_of("/\\") != std::string::npos ||
            entry.get<std::string>()[0] == '.') {
            qCWarning(lcSkillSystem).noquote()
                << QStringLiteral("技能目录中的名称无效，已跳过: %1").arg(q(entry.dump()));
            continue;
        }
        const std::string name = entry.get<std::string>();
        // For the name "circle" the file read is folder + "/circle.json".
        const QString path = folder + QLatin1Char('/') + q(name) + QStringLiteral(".json");
        const auto file = read_json(path);
        if (!file) continue;
        try {
            skills.push_back(painting_skill_from_json(name, *file));
        } catch (const std::exception& e) {
            qCWarning(lcSkillSystem).noquote()
                << QStringLiteral("技能文件内容有误，已跳过: %1 (%2)").arg(path, QString::fromUtf8(e.what()));
        }
    }
    return skills;
}

// The folder is the directory part of the resolved index path, so index.json and the skill files
// are read from the same place.
std::vector<Skill> get_painting_skills() {
    return load_painting_skills(
        QFileInfo(config::asset_path(QStringLiteral("skills/painting/index.json"))).path());
}

// A skill whose name is already held replaces the old one in the same position, so match ties keep
// the order of first registration. The name is appended to its category's list in either case, so
// registering it again lists it there again.
void SkillManager::register_skill(Skill skill) {
    const std::string name = skill.name;
    const SkillCategory category = skill.category;
    auto it = std::find_if(skills_.begin(), skills_.end(), [&](const auto& s) { return s->name == name; });
    if (it != skills_.end())
        *it = std::make_shared<Skill>(std::move(skill));
    else
        skills_.push_back(std::make_shared<Skill>(std::move(skill)));
    auto cat = std::find_if(categories_.begin(), categories_.end(),
                            [&](const auto& c) { return c.first == category; });
    if (cat == categories_.end()) {
        categories_.emplace_back(category, std::vector<std::string>{});
        cat = categories_.end() - 1;
    }
    cat->second.push_back(name);
    qCInfo(lcSkillSystem).noquote()
        << QStringLiteral("注册技能: %1 (%2)").arg(q(name), q(category_value(category)));
}

// Only skills scoring above 0 are kept. A stable sort orders them by score, then by priority, both
// descending, and exact ties keep registration order. Scores 0.6 with priority 5, 0.6 with
// priority 8, and 0.9 come out as 0.9, then 0.6/8, then 0.6/5, before the list is cut to top_k. A
// top_k of 0 or less gives an empty list.
std::vector<ScoredSkill> SkillManager::match_skills(const std::string& user_input,
                                                    const SkillContext* context, int top_k) const {
    std::vector<ScoredSkill> scored;
    for (const auto& skill : skills_) {
        const double score = skill->match(user_input, context);
        if (score > 0) scored.emplace_back(skill, score);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const ScoredSkill& a, const ScoredSkill& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first->priority > b.first->priority;
    });
    if (top_k <= 0) return {};
    if (scored.size() > static_cast<size_t>(top_k)) scored.resize(top_k);
    return scored;
}

// A linear search; names are unique because register_skill replaces a skill when its name repeats.
std::shared_ptr<const Skill> SkillManager::get_skill(const std::string& name) const {
    for (const auto& skill : skills_)
        if (skill->name == name) return skill;
    return nullptr;
}

// Copies only the pointers and hands them out as const.
std::vector<std::shared_ptr<const Skill>> SkillManager::skills() const {
    return std::vector<std::shared_ptr<const Skill>>(skills_.begin(), skills_.end());
}

// Returns a copy of the names in registration order, or an empty list for a category with no
// skills.
std::vector<std::string> SkillManager::category_skill_names(SkillCategory category) const {
    for (const auto& [cat, names] : categories_)
        if (cat == category) return names;
    return {};
}

// Renders one skill as Markdown: description, category, priority and usage guide, then the
// recommended tools as code bullets. Each example follows, numbered from 1, with its code in a
// python block and a result line only when the result is not empty.
std::optional<std::string> SkillManager::get_skill_guide(const std::string& name) const {
    const auto skill = get_skill(name);
    if (!skill) return std::nullopt;
    std::vector<std::string> lines = {"## " + skill->name,
                                      "",
                                      "**描述**: " + skill->description,
                                      "",
                                      "**分类**: " + category_value(skill->category),
                                      "",
                                      "**优先级**: " + std::to_string(skill->priority),
                                      "",
                                      "### 使用指南",
                                      skill->usage_guide,
                                      "",
                                      "### 推荐工具"};
    for (const std::string& tool : skill->recommended_tools) lines.push_back("- `" + tool + "`");
    lines.push_back("");
    lines.push_back("### 使用示例");
    for (size_t i = 0; i < skill->examples.size(); ++i) {
        const SkillExample& ex = skill->examples[i];
        lines.push_back("");
        lines.push_back("**示例" + std::to_string(i + 1) + "**: " + ex.scenario);
        lines.push_back("```python");
        lines.push_back(ex.code);
        lines.push_back("```");
        if (!ex.result.empty()) lines.push_back("结果: " + ex.result);
    }
    return join_lines(lines);
}

// Sections follow all_skill_categories order and are headed by the category value in upper case,
// such as "DATA_VIZ" or "3D". Empty categories are skipped, but a category whose skills are all
// disabled still prints its heading.
std::string SkillManager::generate_system_prompt() const {
    std::vector<std::string> lines = {"# Agent 技能指南", ""};
    for (SkillCategory category : all_skill_categories()) {
        const std::vector<std::string> names = category_skill_names(category);
        if (names.empty()) continue;
        lines.push_back("");
        lines.push_back("## " + QString::fromStdString(category_value(category)).toUpper().toStdString() +
                        " 技能");
        lines.push_back("");
        for (const std::string& name : names) {
            const auto skill = get_skill(name);
            if (!skill || !skill->enabled) continue;
            lines.push_back("");
            lines.push_back("### " + skill->name);
            lines.push_back("");
            lines.push_back(skill->description);
            lines.push_back("");
            lines.push_back("触发词: " + join(skill->trigger.keywords, ", "));
            lines.push_back("");
            lines.push_back("使用: " + skill->usage_guide);
        }
    }
    return join_lines(lines);
}

// Loads and registers the painting skills first so that attach can mirror them. With
// use_integration false, no integration is attached and decide uses only the manager. An exception
// from building the shared index is logged, and the engine carries on without it.
SkillDecisionEngine::SkillDecisionEngine(bool use_integration) {
    for (Skill& skill : get_painting_skills()) skill_manager.register_skill(std::move(skill));
    if (!use_integration) return;
    try {
        attach(get_skill_integration());
    } catch (const std::exception& e) {
        qCWarning(lcSkillSystem).noquote()
            << QStringLiteral("技能集成不可用，仅使用内置技能: %1").arg(QString::fromUtf8(e.what()));
    }
}

// A null integration is accepted and behaves like running without one.
SkillDecisionEngine::SkillDecisionEngine(std::shared_ptr<SkillIntegration> integration) {
    for (Skill& skill : get_painting_skills()) skill_manager.register_skill(std::move(skill));
    attach(std::move(integration));
}

// Each manager skill is registered as a code skill with its category value, priority and
// recommended tools. Its hint is made of its first five keywords joined by ", ", so keywords a to
// f give "a, b, c, d, e". Skills registered with the manager after this call are not mirrored.
void SkillDecisionEngine::attach(std::shared_ptr<SkillIntegration> integration) {
    integration_ = std::move(integration);
    if (!integration_) return;
    for (const auto& skill : skill_manager.skills()) {
        SkillReference ref;
        ref.name = skill->name;
        ref.category = category_value(skill->category);
        ref.tools = skill->recommended_tools;
        ref.priority = skill->priority;
        const auto& kw = skill->trigger.keywords;
        ref.trigger_hint = join({kw.begin(), kw.begin() + std::min<std::size_t>(5, kw.size())}, ", ");
        integration_->register_code_skill(ref);
    }
}

// open_paint_tool, wherever it appears in recommended_tools, is moved to the front with empty
// arguments. The other tools follow in their listed order with a placeholder argument, so
// ["draw_line", "open_paint_tool"] gives open_paint_tool, then draw_line.
std::vector<PlanStep> SkillDecisionEngine::execution_plan(const Skill& skill) const {
    std::vector<PlanStep> plan;
    const bool opens = has(skill.recommended_tools, "open_paint_tool");
    if (opens) plan.push_back(PlanStep{"open_paint_tool", json::object(), std::string("打开画图工具")});
    for (const std::string& tool : skill.recommended_tools) {
        if (opens && tool == "open_paint_tool") continue;
        plan.push_back(PlanStep{tool, json("待根据用户需求确定"), "执行 " + skill.name});
    }
    return plan;
}

// Shows only the first example, and the match label is fixed text that does not depend on the
// score.
std::string SkillDecisionEngine::execution_guide(const Skill& skill) const {
    std::vector<std::string> lines = {"**检测到技能**: " + skill.name + " (匹配度: 高)",
                                      "",
                                      "**技能描述**: " + skill.description,
                                      "",
                                      "### 执行步骤",
                                      skill.usage_guide,
                                      "",
                                      "### 注意事项"};
    for (const std::string& note : skill.notes) lines.push_back("- " + note);
    lines.push_back("");
    lines.push_back("### 示例参考");
    if (!skill.examples.empty()) {
        const SkillExample& ex = skill.examples.front();
        lines.push_back("用户说: \"" + ex.scenario + "\"");
        lines.push_back("```python");
        lines.push_back(ex.code);
        lines.push_back("```");
    }
    return join_lines(lines);
}

// When an integration is present, it is asked first for its top three matches, and the context is
// not used on that path. Only when there is no integration, or it returns nothing, does the
// manager score with the context. With no match anywhere, the decision carries only the fixed
// guide and source keeps its default.
SkillDecision SkillDecisionEngine::decide(const std::string& user_input, const SkillContext* context) const {
    SkillDecision decision;
    if (integration_) {
        const std::vector<SkillMatch> matches = integration_->match_skills(user_input, 3);
        if (!matches.empty()) {
            decision.source = SkillDecision::Source::Integration;
            decision.minimal_prompt = SkillIntegration::build_minimal_prompt(matches);
            for (const SkillMatch& m : matches) {
                DecisionCandidate c;
                c.name = m.name;
                c.score = m.score;
                // A file skill has no manager Skill of that name, so its candidate has a null
                // skill and uses the trigger hint as its description.
                c.skill = skill_manager.get_skill(m.name);
                c.description = c.skill ? c.skill->description : m.reference.trigger_hint;
                c.reference = m.reference;
                decision.skills.push_back(std::move(c));
            }
            const SkillMatch& best = matches.front();
            decision.primary_skill = best.name;
            decision.primary = decision.skills.front().skill;
            decision.primary_description = decision.skills.front().description;
            std::string guide;
            // For a manager skill the full plan and guide are used. Otherwise the plan lists the
            // reference's tools with placeholder arguments and no description, and the guide names
            // the skill and its tools joined by " → ".
            if (decision.primary) {
                decision.execution_plan = execution_plan(*decision.primary);
                guide = execution_guide(*decision.primary);
            } else {
                for (const std::string& tool : best.reference.tools)
                    decision.execution_plan.push_back(PlanStep{tool, json("待确定"), std::nullopt});
                guide = "技能: " + best.reference.name + "\n工具: " + join(best.reference.tools, " → ");
            }
            // The guide follows the minimal prompt after one blank line.
            decision.system_guide = decision.minimal_prompt + "\n\n" + guide;
            return decision;
        }
    }
    const std::vector<ScoredSkill> matches = skill_manager.match_skills(user_input, context, 3);
    if (matches.empty()) {
        decision.system_guide = kNoMatchGuide;
        return decision;
    }
    decision.source = SkillDecision::Source::Manager;
    for (const auto& [skill, score] : matches)
        decision.skills.push_back(
            DecisionCandidate{skill->name, score, skill->description, skill, std::nullopt});
    // matches is non-empty here, so front() is the best by score and then by priority.
    decision.primary = matches.front().first;
    decision.primary_skill = decision.primary->name;
    decision.primary_description = decision.primary->description;
    decision.execution_plan = execution_plan(*decision.primary);
    decision.system_guide = execution_guide(*decision.primary);
    return decision;
}

}  // namespace lumora::ai
