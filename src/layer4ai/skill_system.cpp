#include "layer4ai/skill_system.h"

#include <QLoggingCategory>
#include <QString>
#include <algorithm>

#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcSkillSystem, "skill_system")

namespace lumora::ai {
namespace {

using lumora::text::q;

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

const char* const kNoMatchGuide = "没有匹配的技能，请直接使用基础绘图工具。";

}  // namespace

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

const std::vector<SkillCategory>& all_skill_categories() {
    static const std::vector<SkillCategory> all = {SkillCategory::DRAWING, SkillCategory::DATA_VISUALIZATION,
                                                   SkillCategory::GEOMETRY, SkillCategory::DIAGRAM,
                                                   SkillCategory::THREE_DIMENSION};
    return all;
}

double Skill::match(const std::string& user_input, const SkillContext* context) const {
    if (!enabled) return 0.0;
    const QString input = q(user_input).toLower();
    double score = 0.0;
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

std::vector<Skill> get_painting_skills() {
    std::vector<Skill> skills;

    Skill basic;
    basic.name = "basic_drawing";
    basic.description = "基础绘图技能：使用画笔、直线、矩形、椭圆等基本工具";
    basic.category = SkillCategory::DRAWING;
    basic.trigger.keywords = {"画", "绘制", "画一个", "画个", "画几条", "画线", "画框"};
    basic.usage_guide =
        "1. 首先调用 open_paint_tool 打开画图工具\n"
        "2. 根据要画的内容选择合适的工具：直线用 paint_draw_line，矩形用 paint_draw_rectangle，"
        "椭圆或圆用 paint_draw_oval，文字用 paint_draw_text\n"
        "3. 用 paint_draw_* 系列工具依次画出各个部分，坐标在画布范围内（约 1100x800）\n"
        "4. 画完后可以继续绘制，或告诉用户绘图已完成";
    basic.recommended_tools = {"open_paint_tool", "paint_draw_line", "paint_draw_rectangle",
                               "paint_draw_oval", "paint_draw_text"};
    basic.examples = {{"画一个简单的房子",
                       "open_paint_tool()\n"
                       "paint_draw_rectangle(300, 300, 500, 500, color=\"brown\")\n"
                       "paint_draw_line(300, 300, 400, 200, color=\"red\")\n"
                       "paint_draw_line(400, 200, 500, 300, color=\"red\")",
                       "绘制出三角形屋顶和矩形墙体的房子"}};
    basic.priority = 10;
    skills.push_back(basic);

    Skill sector;
    sector.name = "sector_drawing";
    sector.description = "扇形绘制技能：用于饼图、角度演示、统计数据可视化";
    sector.category = SkillCategory::DATA_VISUALIZATION;
    sector.trigger.keywords = {"饼图", "扇形", "百分比", "占比", "角度", "圆形统计", "sector"};
    sector.usage_guide =
        "1. 调用 open_paint_tool 打开画图工具\n"
        "2. 使用 paint_draw_sector 绘制扇形\n"
        "3. 圆心 (cx, cy) 决定扇形的位置，radius 决定扇形的大小\n"
        "4. start_angle 和 end_angle 给出扇形的角度范围（单位：度）\n"
        "5. 同一圆心、同一半径的多个扇形可以拼成饼图";
    sector.recommended_tools = {"open_paint_tool", "paint_draw_sector"};
    sector.examples = {
        {"画一个表示30%的扇形",
         "paint_draw_sector(cx=200, cy=200, radius=100, start_angle=0, end_angle=108, color=\"blue\")",
         "绘制出108度（约30%）的扇形"},
        {"画一个简单的饼图",
         "paint_draw_sector(cx=200, cy=200, radius=100, start_angle=0, end_angle=108, color=\"red\")\n"
         "paint_draw_sector(cx=200, cy=200, radius=100, start_angle=108, end_angle=252, color=\"blue\")\n"
         "paint_draw_sector(cx=200, cy=200, radius=100, start_angle=252, end_angle=360, color=\"green\")",
         "绘制出三色饼图"}};
    sector.priority = 8;
    skills.push_back(sector);

    Skill scatter;
    scatter.name = "scatter_plot";
    scatter.description = "散点图技能：使用圆点绘制数据点";
    scatter.category = SkillCategory::DATA_VISUALIZATION;
    scatter.trigger.keywords = {"散点", "数据点", "标记点", "scatter", "点云"};
    scatter.usage_guide =
        "1. 调用 open_paint_tool 打开画图工具\n"
        "2. 使用 paint_draw_dot 绘制一个数据点，color 和 size 区分不同的数据\n"
        "3. 需要坐标系时，可以先用 paint_draw_grid 画出网格\n"
        "4. 数据点较多时，重复调用 paint_draw_dot 逐个绘制";
    scatter.recommended_tools = {"open_paint_tool", "paint_draw_dot", "paint_draw_grid"};
    scatter.examples = {{"画一个坐标系并标记数据点",
                         "paint_draw_grid(x=50, y=50, rows=10, cols=10, spacing=40)\n"
                         "paint_draw_dot(x=150, y=200, color=\"red\", size=8)\n"
                         "paint_draw_dot(x=250, y=150, color=\"blue\", size=8)",
                         "绘制出带网格的散点图"}};
    scatter.priority = 7;
    skills.push_back(scatter);

    Skill dashed;
    dashed.name = "dashed_line";
    dashed.description = "虚线绘制技能：用于辅助线、对称轴、参考线";
    dashed.category = SkillCategory::DIAGRAM;
    dashed.trigger.keywords = {"虚线", "辅助线", "对称轴", "参考线", "dashed"};
    dashed.usage_guide =
        "1. 调用 open_paint_tool 打开画图工具\n"
        "2. 使用 paint_draw_dashed_line 绘制虚线\n"
        "3. dash_len 设置每段实线的长度，gap_len 设置间隔的长度，二者决定虚线的样式\n"
        "4. 虚线适合标出对称轴，或作为对齐用的辅助线";
    dashed.recommended_tools = {"open_paint_tool", "paint_draw_dashed_line"};
    dashed.examples = {{"画对称轴",
                        "paint_draw_dashed_line(x1=300, y1=50, x2=300, y2=550, dash_len=15, gap_len=10)",
                        "绘制出垂直对称轴"}};
    dashed.priority = 6;
    skills.push_back(dashed);

    Skill grid;
    grid.name = "grid_drawing";
    grid.description = "网格绘制技能：用于坐标系、棋盘、游戏地图";
    grid.category = SkillCategory::GEOMETRY;
    grid.trigger.keywords = {"网格", "棋盘", "坐标系", "格子", "grid", "坐标"};
    grid.usage_guide =
        "1. 调用 open_paint_tool 打开画图工具\n"
        "2. 使用 paint_draw_grid 绘制网格\n"
        "3. rows 和 cols 设置网格的行数和列数，spacing 设置每个格子的大小\n"
        "4. 网格画好后，可以在上面继续绘制其他内容（如棋子、路线）";
    grid.recommended_tools = {"open_paint_tool", "paint_draw_grid"};
    grid.examples = {{"画一个8x8的棋盘网格",
                      "paint_draw_grid(x=100, y=100, rows=8, cols=8, spacing=50, color=\"black\")",
                      "绘制出8x8的棋盘网格"}};
    grid.priority = 7;
    skills.push_back(grid);

    Skill box;
    box.name = "3d_drawing";
    box.description = "3D绘图技能：绘制立体图形、立方体、三维示意图";
    box.category = SkillCategory::THREE_DIMENSION;
    box.trigger.keywords = {"3D", "立体", "立方体", "三维", "3d", "box", "盒子"};
    box.usage_guide =
        "1. 调用 open_paint_tool 打开画图工具\n"
        "2. 使用 paint_draw_3d_box 或 paint_draw_cube 绘制立体图形\n"
        "3. shading=True 开启光照计算，让图形更有立体感\n"
        "4. depth 设置立体图形的厚度\n"
        "5. 多个 3D 物体可以组合成一个场景";
    box.recommended_tools = {"open_paint_tool", "paint_draw_3d_box", "paint_draw_cube"};
    box.examples = {
        {"画一个蓝色的立方体",
         "paint_draw_cube(x=200, y=200, size=150, depth=40, shading=True, color=\"blue\")",
         "绘制出带光影的蓝色立方体"},
        {"画一个3D盒子",
         "paint_draw_3d_box(x1=100, y1=100, x2=300, y2=300, depth=50, shading=True, color=\"red\")",
         "绘制出带光影的红色3D盒子"}};
    box.priority = 9;
    skills.push_back(box);

    Skill scene;
    scene.name = "3d_scene";
    scene.description = "高级3D场景技能：绘制复杂的多形状3D场景，支持透视和光照";
    scene.category = SkillCategory::THREE_DIMENSION;
    scene.trigger.keywords = {"3D场景", "复杂3D", "透视", "光照", "scene"};
    scene.usage_guide =
        "1. 调用 open_paint_tool 打开画图工具\n"
        "2. 使用 paint_draw_3d_scene 绘制 3D 场景\n"
        "3. 定义 shapes 列表，每个形状给出 vertices（顶点）、faces（面）和 color（颜色）\n"
        "4. camera_z 设置透视的强弱，light_direction 设置光照的方向\n"
        "5. perspective=True 开启透视投影";
    scene.recommended_tools = {"open_paint_tool", "paint_draw_3d_scene"};
    scene.examples = {{"画一个简单的3D场景",
                       "paint_draw_3d_scene(cx=400, cy=300, shapes=[\n"
                       "    {\n"
                       "        \"type\": \"box\",\n"
                       "        \"vertices\": [[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0],\n"
                       "                     [-50, -50, 50], [50, -50, 50], [50, 50, 50], [-50, 50, 50]],\n"
                       "        \"faces\": [[0, 1, 2, 3], [4, 5, 6, 7], [0, 1, 5, 4],\n"
                       "                  [2, 3, 7, 6], [0, 3, 7, 4], [1, 2, 6, 5]],\n"
                       "        \"color\": \"blue\"\n"
                       "    }\n"
                       "])",
                       "绘制出带有光照效果的3D立方体场景"}};
    scene.priority = 8;
    skills.push_back(scene);

    return skills;
}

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

std::shared_ptr<const Skill> SkillManager::get_skill(const std::string& name) const {
    for (const auto& skill : skills_)
        if (skill->name == name) return skill;
    return nullptr;
}

std::vector<std::shared_ptr<const Skill>> SkillManager::skills() const {
    return std::vector<std::shared_ptr<const Skill>>(skills_.begin(), skills_.end());
}

std::vector<std::string> SkillManager::category_skill_names(SkillCategory category) const {
    for (const auto& [cat, names] : categories_)
        if (cat == category) return names;
    return {};
}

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

SkillDecisionEngine::SkillDecisionEngine(std::shared_ptr<SkillIntegration> integration) {
    for (Skill& skill : get_painting_skills()) skill_manager.register_skill(std::move(skill));
    attach(std::move(integration));
}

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

std::string SkillDecisionEngine::execution_guide(const Skill& skill) const {
    std::vector<std::string> lines = {"**检测到技能**: " + skill.name + " (匹配度: 高)",
                                      "",
                                      "**技能描述**: " + skill.description,
                                      "",
                                      "### 执行步骤",
                                      skill.usage_guide,
                                      "",
                                      "### 注意事项"};
    if (skill.name == "sector_drawing") lines.push_back("- 角度计算：360度 = 100%，每1% = 3.6度");
    if (skill.name == "3d_drawing") {
        lines.push_back("- shading=True 会自动计算光照，使图形更有立体感");
        lines.push_back("- depth越大，3D效果越明显");
    }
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
            if (decision.primary) {
                decision.execution_plan = execution_plan(*decision.primary);
                guide = execution_guide(*decision.primary);
            } else {
                for (const std::string& tool : best.reference.tools)
                    decision.execution_plan.push_back(PlanStep{tool, json("待确定"), std::nullopt});
                guide = "技能: " + best.reference.name + "\n工具: " + join(best.reference.tools, " → ");
            }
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
    decision.primary = matches.front().first;
    decision.primary_skill = decision.primary->name;
    decision.primary_description = decision.primary->description;
    decision.execution_plan = execution_plan(*decision.primary);
    decision.system_guide = execution_guide(*decision.primary);
    return decision;
}

}  // namespace lumora::ai
