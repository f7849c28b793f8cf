// The system prompt: the persona, the user's profile, the day's goal, the time and place, and
// the fixed guidance around the tool list.
#include <QDateTime>
#include <vector>

#include "config/app_config.h"
#include "layer4ai/llm_agent_impl.h"
#include "platform/text_util.h"
#include "storage/task_file.h"

namespace lumora::ai {

namespace {

using lumora::text::join;

// Used when the persona file cannot be loaded, or when its name, identity and personality are all
// blank.
const char* const DEFAULT_PERSONA = "你是「Lumo 小助手」，Lumora 的智能伙伴。你温暖、体贴、高效。";

}  // namespace

namespace agent_graph {

// Compares the code-point count, not the byte count, with n. A longer text is cut with text::left
// and gets "..." appended, so the result can run to n + 3. Example: "abcdef" with n = 3 gives
// "abc...".
std::string cut(const std::string& s, std::size_t n) {
    return text::code_point_count(s) > n ? text::left(s, n) + "..." : s;
}

}  // namespace agent_graph

using namespace agent_graph;

std::string ball_persona_section() {
    config::BallPersona p;
    try {
        p = config::load_ball_persona();
    } catch (const std::exception&) {
        return DEFAULT_PERSONA;
    }
    const std::string name = text::strip(p.name), identity = text::strip(p.identity),
                      personality = text::strip(p.personality), style = text::strip(p.speak_style);
    if (name.empty() && identity.empty() && personality.empty()) return DEFAULT_PERSONA;
    std::vector<std::string> parts;
    if (!name.empty() && !identity.empty())
        parts.push_back("你是「" + name + "」，" + identity + "。");
    else if (!name.empty())
        parts.push_back("你是「" + name + "」，Lumora 的智能伙伴。");
    else if (!identity.empty())
        parts.push_back("你是" + identity + "，Lumora 的智能伙伴。");
    else
        parts.push_back("你是「Lumo 小助手」，Lumora 的智能伙伴。");
    if (!personality.empty()) parts.push_back("性格特征：" + cut(personality, 100));
    if (!style.empty()) parts.push_back("说话风格：" + cut(style, 80));
    parts.push_back("同时你也是一个高效的系统控制助手，能通过调用工具帮用户完成实际操作。");
    return join(parts, " ");
}

// Unlike the persona, these fields are not stripped. A load failure or three empty fields yields
// an empty string, so the prompt then gets no "about the user" heading.
std::string user_profile_section() {
    config::UserProfile p;
    try {
        p = config::load_user_profile();
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::string> lines;
    if (!p.nickname.empty()) lines.push_back("- 用户昵称：" + p.nickname);
    if (!p.hobbies.empty()) lines.push_back("- 兴趣爱好：" + cut(p.hobbies, 80));
    if (!p.goals.empty()) lines.push_back("- 当前目标：" + cut(p.goals, 120));
    if (lines.empty()) return {};
    return "\n## 关于用户\n" + join(lines, "\n");
}

// Empty when no root goal is set, so build_prompt then appends only blank lines in its place.
std::string today_goal_section() {
    const QString goal = tasks::read_root_goal();
    if (goal.isEmpty()) return {};
    return "## 今日总目标\n" + goal.toStdString();
}

// Qt's dayOfWeek runs from 1 (Monday) to 7, and an invalid date gives 0, which the guard maps to
// index 0. Example: a Sunday gives 7, which selects kDays[6].
std::string environment_time_line(const QDateTime& now) {
    static const char* const kDays[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
    const int dow = now.date().dayOfWeek();  // 1 = Monday
    return "- 当前时间：" + now.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString() + " " +
           kDays[(dow >= 1 && dow <= 7) ? dow - 1 : 0];
}

// Joins the sections in a fixed order. The reserve of 1024 plus the variable parts covers the
// fixed text, so appending rarely reallocates. Goal and skills are added last, with no heading of
// their own.
std::string agent_graph::build_prompt(const std::string& persona, const std::string& profile,
                                      const std::string& tool_list, const std::string& environment,
                                      const std::string& memory_context, const std::string& goal,
                                      const std::string& skills) {
    std::string p;
    p.reserve(1024 + tool_list.size() + memory_context.size() + skills.size());
    p += persona + "\n" + profile + "\n\n";
    p += "## 你的身份\n你是有温度的 AI 助手，关心用户的学习状态和身心健康，通过工具帮用户完成实际操作。\n\n";
    p += "## 代码能力\n你具备完整的代码编写和执行能力：\n";
    p += "- 可以创建新的代码文件（使用 create_code_file）\n";
    p += "- 可以编辑现有代码文件（使用 edit_code_file）\n";
    p += "- 可以执行 Python 代码并查看结果（使用 execute_python_code 或 execute_code_file）\n";
    p += "- 可以分析代码结构（使用 analyze_code_structure）\n";
    p += "- 可以安装 Python 包（使用 install_package）\n";
    p += "当用户请求编写代码、修改代码、执行代码时，主动使用工具完成。\n\n";
    p += "## 工具使用规则\n工具列表：" + tool_list + "\n";
    p += "当用户请求涉及系统操作时，必须通过 tool_calls 调用工具完成。调用后用自然语言总结结果。\n\n";
    p += "## 当前环境\n" + environment + "\n\n";
    // An empty memory context is replaced by a placeholder, so the memory heading never stands
    // empty.
    p += "## 用户的记忆\n" + (memory_context.empty() ? std::string("暂无记忆") : memory_context) + "\n\n";
    p += goal + "\n\n" + skills;
    return p;
}

}  // namespace lumora::ai
