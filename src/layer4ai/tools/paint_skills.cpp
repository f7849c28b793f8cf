// The painting skills: matching a drawing request to a skill, the skills' guides, and the
// parameter guide of any tool in the catalogue.
#include <QLoggingCategory>
#include <QString>
#include <algorithm>

#include "layer4ai/skill_system.h"
#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"

namespace lumora::ai {

using namespace tools;

// Builds a Markdown report of the skill engine's decision for one request. Only the string entries
// of a "completed_actions" array in the context are passed on, and any other shape of context is
// ignored, so an empty object passes none.
std::string AIControlLayer::analyze_drawing_request(const std::string& user_request, const json& context) {
    try {
        SkillContext ctx;
        if (context.is_object() && context.contains("completed_actions") &&
            context["completed_actions"].is_array())
            for (const auto& a : context["completed_actions"])
                if (a.is_string()) ctx.completed_actions.push_back(a.get<std::string>());
        // Only catalogue tools whose names begin with "paint_" are offered to the engine; rfind at
        // position 0 is a prefix test, so "paint_draw_line" counts and "repaint_x" does not.
        for (const auto& t : tools_)
            if (t.name.rfind("paint_", 0) == 0) ctx.available_tools.push_back(t.name);
        const SkillDecision d = engine_->decide(user_request, &ctx);
        // Without a primary skill the reply is a hint asking the user to name what to draw, not an
        // error.
        if (!d.primary_skill)
            return "未能识别绘图需求，请明确说明要画什么（如：画一个立方体、画一个饼图等）。";
        std::vector<std::string> lines = {"## 技能分析结果",
                                          "",
                                          "**匹配技能**: " + *d.primary_skill,
                                          "**技能描述**: " + d.primary_description,
                                          "",
                                          "### 执行方案",
                                          ""};
        // Each plan step becomes one bullet; a step with no reason still gets its line, ending
        // after the dash.
        for (const auto& step : d.execution_plan)
            lines.push_back("- 调用 `" + step.tool + "` - " + step.reason.value_or(""));
        lines.push_back("");
        lines.push_back("### 详细指南");
        lines.push_back(d.system_guide);
        // The first entry of d.skills is taken as the match already shown, so alternatives start
        // at index 1; with one skill or none the section is left out.
        if (d.skills.size() > 1) {
            lines.push_back("");
            lines.push_back("### 其他可能的技能");
            for (std::size_t i = 1; i < d.skills.size(); ++i)
                lines.push_back("- " + d.skills[i].name + ": " + d.skills[i].description);
        }
        return join(lines, "\n");
    } catch (const std::exception& e) {
        qCWarning(lcControl).noquote() << QStringLiteral("技能分析失败: %1").arg(q(e.what()));
        return std::string("技能分析失败: ") + e.what();
    }
}

// A non-empty skill name returns that skill's guide, or a not-found line naming it; a missing or
// empty name returns the skill manager's whole system prompt.
std::string AIControlLayer::get_skill_guide(const std::optional<std::string>& skill_name,
                                            const std::optional<std::string>&) {
    try {
        if (skill_name && !skill_name->empty()) {
            const auto guide = engine_->skill_manager.get_skill_guide(*skill_name);
            return guide ? *guide : "未找到技能: " + *skill_name;
        }
        return engine_->skill_manager.generate_system_prompt();
    } catch (const std::exception& e) {
        return std::string("获取技能指南失败: ") + e.what();
    }
}

// Skills are grouped by their category's string value in first-seen order, which the vector
// searched with find_if keeps. An absent or empty category lists every skill; otherwise only an
// exact match of the value is kept, and a category matching nothing leaves just the title.
std::string AIControlLayer::list_available_skills(const std::optional<std::string>& category) {
    try {
        std::vector<std::pair<std::string, std::vector<Skill>>> groups;
        for (auto& skill : get_painting_skills()) {
            const std::string value = category_value(skill.category);
            if (category && !category->empty() && value != *category) continue;
            auto it =
                std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == value; });
            if (it == groups.end()) {
                groups.push_back({value, {}});
                it = groups.end() - 1;
            }
            it->second.push_back(std::move(skill));
        }
        std::vector<std::string> lines = {"# 可用技能列表", ""};
        for (const auto& [value, skills] : groups) {
            lines.push_back("");
            // The group heading is the category value upper-cased through QString, so a value
            // "chart" is shown as "CHART".
            lines.push_back("## " + QString::fromStdString(value).toUpper().toStdString());
            lines.push_back("");
            for (const auto& s : skills) {
                lines.push_back("- **" + s.name + "**: " + s.description);
                // At most the first five trigger keywords are shown; a skill with none still gets
                // an empty trigger line.
                std::vector<std::string> kw(
                    s.trigger.keywords.begin(),
                    s.trigger.keywords.begin() + std::min<std::size_t>(5, s.trigger.keywords.size()));
                lines.push_back("  - 触发词: " + join(kw, ", "));
            }
        }
        return join(lines, "\n");
    } catch (const std::exception& e) {
        return std::string("列出技能失败: ") + e.what();
    }
}

// index_ maps a tool name to its position in tools_; an unknown name returns a not-found line
// instead of throwing.
std::string AIControlLayer::get_tool_parameters_template(const std::string& tool_name) const {
    const auto it = index_.find(tool_name);
    if (it == index_.end()) return "未找到工具: " + tool_name;
    const ToolDefinition& t = tools_[it->second];
    std::vector<std::string> lines = {
        "# " + t.name + " 参数指南", "", "**描述**: " + t.description, "", "", "**参数定义**:", ""};
    // A definition without "properties" yields an empty object, so only the header and any
    // examples are printed.
    const json props = t.parameters.value("properties", json::object());
    for (auto p = props.begin(); p != props.end(); ++p) {
        const json& schema = p.value();
        lines.push_back("");
        lines.push_back("### " + p.key());
        // A schema without "type" is shown as `any`; other values are printed with py_str.
        lines.push_back("- 类型: `" +
                        (schema.contains("type") ? py_str(schema["type"]) : std::string("any")) + "`");
        lines.push_back("- 描述: " + schema.value("description", std::string()));
        if (schema.contains("default")) lines.push_back("- 默认值: `" + py_str(schema["default"]) + "`");
        // Whether a parameter is required comes from required_params, not from the schema itself.
        const bool required =
            std::find(t.required_params.begin(), t.required_params.end(), p.key()) != t.required_params.end();
        lines.push_back(std::string("- 必填: ") + (required ? "是" : "否"));
    }
    if (!t.examples.empty()) {
        lines.push_back("");
        lines.push_back("**使用示例**:");
        lines.push_back("");
        for (const auto& e : t.examples) lines.push_back("- " + e);
    }
    return join(lines, "\n");
}

namespace tools {

// The handlers capture layer by reference, so it has to outlive the registered tools.
void register_paint_skill_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    add("analyze_drawing_request", C::PAINT, {{"user_request", prop("string", "用户的绘图需求")}},
        {"user_request"},
        "分析绘图需求并生成执行方案。功能边界：匹配技能、推荐工具、生成指南。约束：返回精简提示而非完整代码。"
        "异常：无匹配技能返回提示。",
        {"我想画一个饼图"}, [&layer](const json& a) {
            // "context" is not declared in the schema but is read when sent; when absent an empty
            // object is passed.
            return layer.analyze_drawing_request(str(a, "user_request"), a.value("context", json::object()));
        });
    add("get_skill_guide", C::PAINT,
        {{"skill_name", prop("string", "技能名称")}, {"category", prop("string", "技能分类")}}, {},
        "获取技能使用指南。功能边界：返回工具组合和最佳实践。约束：可按名称或分类筛选。异常：不存在的技能返回"
        "错误。",
        {"饼图技能怎么用"}, [&layer](const json& a) {
            return layer.get_skill_guide(opt_str(a, "skill_name"), opt_str(a, "category"));
        });
    add("list_available_skills", C::PAINT, {{"category", prop("string", "技能分类")}}, {},
        "列出可用技能及触发条件。功能边界：按分类组织显示。约束：可按category过滤。异常：无技能时返回空。",
        {"有哪些绘图技能"},
        [&layer](const json& a) { return layer.list_available_skills(opt_str(a, "category")); });
    add("get_tool_parameters_template", C::PAINT, {{"tool_name", prop("string", "工具名称")}}, {"tool_name"},
        "获取工具参数模板。功能边界：返回参数定义和示例。约束：工具必须存在。异常：不存在的工具返回错误。",
        {"paint_draw_line怎么传参"},
        [&layer](const json& a) { return layer.get_tool_parameters_template(str(a, "tool_name")); });
}

}  // namespace tools

}  // namespace lumora::ai
