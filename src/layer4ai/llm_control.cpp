#include "layer4ai/llm_control.h"

#include <QLoggingCategory>
#include <QString>
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "layer4ai/control_handlers.h"
#include "layer4ai/llm_layer.h"
#include "layer4ai/skill_system.h"
#include "platform/logging.h"
#include "utilities/calculate_util.h"
#include "utilities/code_util.h"
#include "utilities/email_util.h"
#include "utilities/file_util.h"
#include "utilities/weather_util.h"

Q_LOGGING_CATEGORY(lcControl, "llm_control")

namespace lumora::ai {

using namespace control_args;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

json prop(const char* type, const char* description) {
    return json{{"type", type}, {"description", description}};
}
json prop(const char* type, const char* description, json default_value) {
    json p = prop(type, description);
    p["default"] = std::move(default_value);
    return p;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

// The first `n` code points of a UTF-8 text.
std::string head_chars(const std::string& text, std::size_t n) {
    return QString::fromStdString(text).left(static_cast<int>(n)).toStdString();
}

const json kCoord = "坐标（像素）";

}  // namespace

AIControlLayer::AIControlLayer() : AIControlLayer(Options{}) {}

AIControlLayer::AIControlLayer(Options options) : opts_(std::move(options)) {
    handlers::log_missing_facilities();
    if (!opts_.llm) opts_.llm = std::make_shared<BaseLLM>();
    if (!opts_.llm->available()) throw std::runtime_error("LLM模型不可用，请检查API密钥或模型配置");
    registry_ = std::make_shared<ToolRegistry>();
    register_catalogue();
    engine_ = std::make_unique<SkillDecisionEngine>();
    qCInfo(lcControl).noquote() << QStringLiteral("AI控制层初始化完成，已注册 %1 个工具").arg(tools_.size());
}

AIControlLayer::~AIControlLayer() {
    close();
}

void AIControlLayer::close() {
    std::lock_guard<std::mutex> lock(web_mutex_);
    if (web_) {
        try {
            web_->close();
        } catch (const std::exception&) {
            // The session is being dropped either way.
        }
        web_.reset();
    }
}

void AIControlLayer::_register_tool(const std::string& name, const std::string& description, ToolFunc func,
                                    json parameters, std::vector<std::string> required_params,
                                    std::optional<ToolCategory> category, std::vector<std::string> examples) {
    ToolDefinition def;
    def.name = name;
    def.description = description;
    def.func = std::move(func);
    if (parameters.is_object() && !parameters.empty()) def.parameters = std::move(parameters);
    def.required_params = std::move(required_params);
    def.category = category.value_or(ToolCategory::FILE);
    def.examples = std::move(examples);
    def.source = "builtin";

    ToolDefinition copy = def;
    copy.examples.clear();
    registry_->register_tool(std::move(copy));

    const auto it = index_.find(name);
    if (it != index_.end()) {
        tools_[it->second] = std::move(def);
    } else {
        index_[name] = tools_.size();
        tools_.push_back(std::move(def));
    }
    qCDebug(lcControl).noquote() << QStringLiteral("注册工具: %1 [%2]")
                                        .arg(q(name), QString::fromUtf8(category_value(
                                                          category.value_or(ToolCategory::FILE))));
}

json AIControlLayer::get_tool_definitions() const {
    return registry_->get_definitions();
}

std::vector<std::string> AIControlLayer::get_available_tools() const {
    std::vector<std::string> names;
    for (const auto& t : tools_) names.push_back(t.name);
    return names;
}

std::optional<json> AIControlLayer::get_tool_info(const std::string& tool_name) const {
    const auto it = index_.find(tool_name);
    if (it == index_.end()) return std::nullopt;
    const ToolDefinition& t = tools_[it->second];
    return json{{"name", t.name},
                {"description", t.description},
                {"category", category_value(t.category)},
                {"parameters", t.parameters},
                {"examples", t.examples}};
}

json AIControlLayer::_get_tools_definition() const {
    json out = json::array();
    for (const auto& t : tools_) {
        json params = t.parameters;
        if (!params.is_object() || params.empty())
            params = json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
        json fn = {{"name", t.name}, {"description", t.description}, {"parameters", params}};
        if (!t.examples.empty()) fn["examples"] = t.examples;
        out.push_back(json{{"type", "function"}, {"function", fn}});
    }
    return out;
}

std::string AIControlLayer::_format_tools_list() const {
    std::vector<std::string> lines;
    for (const auto& t : tools_) {
        std::string line = "- " + t.name + ": " + t.description;
        if (!t.examples.empty()) line += " (示例: " + join(t.examples, ", ") + ")";
        lines.push_back(line);
    }
    return join(lines, "\n");
}

std::string AIControlLayer::_validate_and_call_tool(const std::string& tool_name,
                                                    const json& tool_args) const {
    const auto it = index_.find(tool_name);
    if (it == index_.end())
        return "错误: 未知工具 '" + tool_name + "'，可用工具: " + join(get_available_tools(), ", ");
    const ToolDefinition& t = tools_[it->second];
    qCInfo(lcControl).noquote()
        << QStringLiteral("调用工具: %1，参数: %2").arg(q(tool_name), q(py_str(tool_args)));
    try {
        const json args = tool_args.is_object() ? tool_args : json::object();
        const std::string text = py_str(t.func(args));
        qCInfo(lcControl).noquote()
            << QStringLiteral("工具执行成功: %1 -> %2").arg(q(tool_name), q(head_chars(text, 100)));
        return text;
    } catch (const std::exception& e) {
        qCCritical(lcControl).noquote() << QStringLiteral("工具 '%1' 执行失败: %2 (%3)")
                                               .arg(q(tool_name), q(e.what()), q(exception_kind_name(e)));
        return "工具 '" + tool_name + "' 执行失败: " + e.what();
    }
}

// ---- Skill and template tools -----------------------------------------------------------------

std::string AIControlLayer::analyze_drawing_request(const std::string& user_request, const json& context) {
    try {
        SkillContext ctx;
        if (context.is_object() && context.contains("completed_actions") &&
            context["completed_actions"].is_array())
            for (const auto& a : context["completed_actions"])
                if (a.is_string()) ctx.completed_actions.push_back(a.get<std::string>());
        for (const auto& t : tools_)
            if (t.name.rfind("paint_", 0) == 0) ctx.available_tools.push_back(t.name);
        const SkillDecision d = engine_->decide(user_request, &ctx);
        if (!d.primary_skill)
            return "未能识别绘图需求，请明确说明要画什么（如：画一个立方体、画一个饼图等）。";
        std::vector<std::string> lines = {"## 技能分析结果",
                                          "",
                                          "**匹配技能**: " + *d.primary_skill,
                                          "**技能描述**: " + d.primary_description,
                                          "",
                                          "### 执行方案",
                                          ""};
        for (const auto& step : d.execution_plan)
            lines.push_back("- 调用 `" + step.tool + "` - " + step.reason.value_or(""));
        lines.push_back("");
        lines.push_back("### 详细指南");
        lines.push_back(d.system_guide);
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
            lines.push_back("## " + QString::fromStdString(value).toUpper().toStdString());
            lines.push_back("");
            for (const auto& s : skills) {
                lines.push_back("- **" + s.name + "**: " + s.description);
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

std::string AIControlLayer::get_tool_parameters_template(const std::string& tool_name) const {
    const auto it = index_.find(tool_name);
    if (it == index_.end()) return "未找到工具: " + tool_name;
    const ToolDefinition& t = tools_[it->second];
    std::vector<std::string> lines = {
        "# " + t.name + " 参数指南", "", "**描述**: " + t.description, "", "", "**参数定义**:", ""};
    const json props = t.parameters.value("properties", json::object());
    for (auto p = props.begin(); p != props.end(); ++p) {
        const json& schema = p.value();
        lines.push_back("");
        lines.push_back("### " + p.key());
        lines.push_back("- 类型: `" +
                        (schema.contains("type") ? py_str(schema["type"]) : std::string("any")) + "`");
        lines.push_back("- 描述: " + schema.value("description", std::string()));
        if (schema.contains("default")) lines.push_back("- 默认值: `" + py_str(schema["default"]) + "`");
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

// ---- The catalogue ------------------------------------------------------------------------------

void AIControlLayer::register_catalogue() {
    using C = ToolCategory;
    using utilities::convert_path;
    auto add = [this](const char* name, C category, json properties, std::vector<std::string> required,
                      const char* description, std::vector<std::string> examples, ToolFunc func) {
        _register_tool(name, description, std::move(func), make_parameters(properties, required), required,
                       category, std::move(examples));
    };
    const json no_props = json::object();

    // File tools.
    add("list_files", C::FILE,
        {{"directory", prop("string", "目录路径（绝对或相对路径）")},
         {"pattern",
          [] {
              json p = prop("string", "文件名匹配模式", "*");
              p["examples"] = json::array({"*.py", "*.txt"});
              return p;
          }()},
         {"max_files", prop("integer", "最多列出的文件数", 50)}},
        {"directory"},
        "列出目录内容和文件信息。功能边界：仅列出文件，不读取内容。约束：不支持通配符递归搜索。异常：目录不存"
        "在返回错误。",
        {"列出桌面文件", "查看下载目录里的py文件"}, [](const json& a) {
            return utilities::list_files(str(a, "directory", "."), str(a, "pattern", "*"),
                                         integer(a, "max_files", 50));
        });
    add("search_files", C::FILE,
        {{"directory", prop("string", "搜索的起始目录")},
         {"keyword", prop("string", "要查找的关键字")},
         {"max_results", prop("integer", "最多返回的结果数", 20)}},
        {"directory", "keyword"},
        "搜索文件名或内容包含关键字的文件。功能边界：仅搜索文本文件。约束：搜索大目录可能耗时较长。异常：大文"
        "件内容搜索有长度限制。",
        {"在项目里搜索包含config的文件"}, [](const json& a) {
            return utilities::search_files(str(a, "directory"), str(a, "keyword"),
                                           integer(a, "max_results", 20));
        });
    add("open_file_explorer", C::FILE, {{"directory", prop("string", "要打开的目录路径", "")}}, {},
        "在资源管理器中打开目录。功能边界：仅Windows系统有效。约束：目标目录必须存在。异常：无效路径返回错误"
        "。",
        {"打开下载文件夹"}, [](const json& a) { return utilities::open_file_explorer(str(a, "directory")); });
    add("open_file", C::FILE, {{"file_path", prop("string", "要打开的文件路径")}}, {"file_path"},
        "用系统默认程序打开文件。功能边界：依赖系统文件关联。约束：文件必须存在且有默认打开程序。异常：二进制"
        "文件可能无法正确显示。",
        {"打开桌面上的报告.docx"}, [](const json& a) { return utilities::open_file(str(a, "file_path")); });
    add("read_file_content", C::FILE,
        {{"file_path", prop("string", "文本文件路径")},
         {"start_line", prop("integer", "起始行号（从1开始）", 1)},
         {"end_line", prop("integer", "结束行号（含）")},
         {"max_lines", prop("integer", "最多读取的行数", 50)}},
        {"file_path"},
        "读取文本文件内容。功能边界：仅支持文本文件（二进制文件会乱码）。约束：默认最多读取50行。异常：文件不"
        "存在或无权限时返回错误。",
        {"读取README.md的前20行"}, [](const json& a) {
            return utilities::read_file_content(str(a, "file_path"), integer(a, "start_line", 1),
                                                opt_integer(a, "end_line"), integer(a, "max_lines", 50));
        });

    // Code tools.
    add("create_code_file", C::CODE,
        {{"file_path", prop("string", "代码文件路径")},
         {"code_content", prop("string", "文件的完整代码内容")},
         {"overwrite", prop("boolean", "文件已存在时是否覆盖", false)}},
        {"file_path", "code_content"},
        "创建或覆盖代码文件。功能边界：创建新文件或覆盖已有文件（需overwrite="
        "True）。约束：路径必须有效。异常：目录不存在时返回错误。",
        {"创建一个hello.py脚本"}, [](const json& a) {
            return code_util::create_code_file(str(a, "file_path"), str(a, "code_content"),
                                               boolean(a, "overwrite", false));
        });
    add("edit_code_file", C::CODE,
        {{"file_path", prop("string", "代码文件路径")},
         {"old_code", prop("string", "要被替换的原代码片段")},
         {"new_code", prop("string", "替换后的新代码片段")}},
        {"file_path", "old_code", "new_code"},
        "替换文件中的指定代码段。功能边界：精确匹配替换。约束：old_"
        "code必须唯一。异常：匹配不唯一时返回错误。原文件自动备份为.bak。",
        {"把main.py里的print改成logging"}, [](const json& a) {
            return code_util::edit_code_file(str(a, "file_path"), str(a, "old_code"), str(a, "new_code"));
        });
    add("read_code_file", C::CODE,
        {{"file_path", prop("string", "代码文件路径")},
         {"start_line", prop("integer", "起始行号（从1开始）", 1)},
         {"end_line", prop("integer", "结束行号（含）")}},
        {"file_path"},
        "读取代码文件内容（带行号）。功能边界：仅读取文本。约束：可指定行范围避免大文件。异常：文件不存在返回"
        "错误。",
        {"查看app.py第10到30行"}, [](const json& a) {
            return code_util::read_code_file(str(a, "file_path"), integer(a, "start_line", 1),
                                             opt_integer(a, "end_line"));
        });
    add("execute_python_code", C::CODE,
        {{"code", prop("string", "要执行的Python代码")}, {"timeout", prop("integer", "超时秒数", 30)}},
        {"code"},
        "执行Python代码字符串。功能边界：代码在子进程隔离环境运行。约束：超时默认30秒。异常：危险操作（文件删"
        "除等）可能被系统限制。",
        {"用Python算一下斐波那契数列前20项"}, [](const json& a) {
            return code_util::execute_python_code(str(a, "code"), integer(a, "timeout", 30));
        });
    add("execute_code_file", C::CODE,
        {{"file_path", prop("string", "Python文件路径")}, {"timeout", prop("integer", "超时秒数", 30)}},
        {"file_path"},
        "执行Python代码文件。功能边界：完整运行."
        "py文件。约束：文件必须存在且语法正确。异常：运行时错误会返回traceback。",
        {"运行hello.py"}, [](const json& a) {
            return code_util::execute_code_file(str(a, "file_path"), integer(a, "timeout", 30));
        });
    add("execute_cmd_command", C::CODE,
        {{"command", prop("string", "要执行的命令")}, {"timeout", prop("integer", "超时秒数", 30)}},
        {"command"},
        "执行CMD/"
        "PowerShell命令。功能边界：执行系统命令。约束：禁止危险操作（格式化磁盘等）。异常：权限不足时返回错误"
        "。",
        {"查看当前目录的文件", "查看本机IP"}, [](const json& a) {
            return code_util::execute_cmd_command(str(a, "command"), integer(a, "timeout", 30));
        });
    add("install_package", C::CODE,
        {{"package_name", prop("string", "包名")}, {"use_pip", prop("boolean", "是否使用pip安装", true)}},
        {"package_name"},
        "安装Python包。功能边界：使用pip或conda安装。约束：需要网络连接。异常：包名不存在或版本冲突时返回错误"
        "。",
        {"安装requests"}, [](const json& a) {
            return code_util::install_package(str(a, "package_name"), boolean(a, "use_pip", true));
        });
    add("analyze_code_structure", C::CODE, {{"file_path", prop("string", "Python文件路径")}}, {"file_path"},
        "分析Python代码结构（函数、类、导入等）。功能边界：静态分析，不执行代码。约束：语法错误会导致分析不完"
        "整。",
        {"分析main.py里有哪些函数"},
        [](const json& a) { return code_util::analyze_code_structure(str(a, "file_path")); });

    // Web tools.
    auto web = [this](const char* tool) {
        return [this, tool](const json& a) -> json { return web_call(tool, a); };
    };
    add("web_navigate", C::WEB, {{"target", prop("string", "收藏名称或网址")}}, {"target"},
        "在浏览器中导航到指定网页。功能边界：支持收藏名称或URL。约束：首次调用自动打开浏览器。异常：无效URL返"
        "回错误。",
        {"打开百度", "打开https://www.bilibili.com"}, web("web_navigate"));
    add("web_new_tab", C::WEB, {{"target", prop("string", "收藏名称或网址", "about:blank")}}, {},
        "打开新标签页并导航。功能边界：新建标签页。约束：需先调用web_"
        "navigate打开浏览器。异常：浏览器未打开时返回错误。",
        {"新标签页打开GitHub"}, web("web_new_tab"));
    add("web_add_favorite", C::WEB,
        {{"name", prop("string", "收藏名称")},
         {"url", prop("string", "网址")},
         {"group", prop("string", "分组名称", "默认")}},
        {"name", "url"},
        "添加网页到收藏夹。功能边界：支持分组管理。约束：URL必须有效。异常：重复收藏时覆盖原记录。",
        {"把知乎加入收藏"}, web("web_add_favorite"));
    add("web_list_favorites", C::WEB, {{"group", prop("string", "分组名称（空为全部）", "")}}, {},
        "列出收藏夹网页。功能边界：支持分组过滤。约束：空分组名列出全部。异常：无收藏时返回空列表。",
        {"看看我收藏了哪些网站"}, web("web_list_favorites"));
    add("web_current_to_favorite", C::WEB,
        {{"name", prop("string", "收藏名称（空则用页面标题）")},
         {"group", prop("string", "分组名称", "默认")}},
        {},
        "收藏当前页面。功能边界：仅收藏已加载的页面。约束：浏览器必须已打开并加载页面。异常：页面加载失败时返"
        "回错误。",
        {"收藏当前页面"}, web("web_current_to_favorite"));
    add("web_search_on_site", C::WEB,
        {{"site", prop("string", "搜索模板名称或含{query}的URL模板")}, {"query", prop("string", "搜索内容")}},
        {"site", "query"},
        "使用搜索模板在指定网站搜索。功能边界：支持已保存模板或临时URL模板。约束：URL必须包含{query}占位符。",
        {"在B站搜索机器学习"}, web("web_search_on_site"));
    add("web_add_search_template", C::WEB,
        {{"name", prop("string", "模板名称")},
         {"url_template", prop("string", "含{query}占位符的URL模板")},
         {"group", prop("string", "分组名称", "默认")}},
        {"name", "url_template"},
        "添加搜索模板。功能边界：保存URL模板供后续使用。约束：URL必须包含{query}"
        "占位符。异常：同名模板覆盖原记录。",
        {"添加京东搜索模板"}, web("web_add_search_template"));
    add("web_list_search_templates", C::WEB, {{"group", prop("string", "分组名称（空为全部）", "")}}, {},
        "列出搜索模板。功能边界：支持分组过滤。异常：无模板时返回空列表。", {"列出搜索模板"},
        web("web_list_search_templates"));
    add("web_remove_search_template", C::WEB, {{"name", prop("string", "模板名称")}}, {"name"},
        "删除搜索模板。功能边界：永久删除。约束：模板必须存在。异常：不存在时返回错误。",
        {"删除京东搜索模板"}, web("web_remove_search_template"));

    // Image, search, weather and calculation.
    add("image_generator", C::IMAGE,
        {{"description", prop("string", "图像的文字描述")}, {"image_path", prop("string", "保存的文件名")}},
        {"description"},
        "根据文本描述生成图像。功能边界：调用AI图像生成模型。约束：需要有效的描述文本。异常：生成失败时返回错"
        "误信息。",
        {"画一只在月光下的猫"}, [](const json& a) {
            return handlers::image_generator(str(a, "description"), opt_str(a, "image_path"));
        });
    add("search_tool", C::SEARCH, {{"question", prop("string", "要搜索的问题")}}, {"question"},
        "使用搜索引擎查找信息。功能边界：获取实时信息、事实性内容。约束：不适用于天气查询（用get_7d_weather_"
        "forecast）。异常：网络问题返回错误。",
        {"搜索今天的科技新闻"}, [](const json& a) { return handlers::search_tool(str(a, "question")); });
    const json region = {{"province", prop("string", "省份")},
                         {"city", prop("string", "城市")},
                         {"county", prop("string", "区/县")}};
    add("get_7d_weather_forecast", C::SEARCH, region, {"province", "city", "county"},
        "获取指定地区未来7天天气预报。功能边界：返回温度、天气状况等。约束：必须提供省、市、区/"
        "县三级。异常：地区不存在返回错误。",
        {"查询北京海淀区未来一周天气"}, [](const json& a) {
            return weather_util::get_7d_weather_forecast(str(a, "province"), str(a, "city"),
                                                         str(a, "county"));
        });
    add("get_live_suggestions", C::SEARCH, region, {"province", "city", "county"},
        "获取生活指数建议（感冒、运动等指数）。功能边界：健康生活相关建议。约束：必须提供省、市、区/"
        "县三级。异常：地区数据缺失时返回部分结果。",
        {"今天适合运动吗"}, [](const json& a) {
            return weather_util::get_live_suggestions(str(a, "province"), str(a, "city"), str(a, "county"));
        });
    add("calculate", C::SEARCH, {{"expression", prop("string", "数学表达式")}}, {"expression"},
        "计算数学表达式。功能边界：基础数学运算和初等函数。约束：三角函数输入为弧度（30°=π/"
        "6）。支持：sqrt,sin,cos,tan,log,exp,pi,e,abs等。",
        {"计算 sqrt(2)*pi", "算一下 sin(pi/6)"},
        [](const json& a) { return utilities::calculate(str(a, "expression")); });
    add("advanced_calculate", C::SEARCH,
        {{"operation", prop("string", "操作类型（integrate、differentiate、solve等）")},
         {"params", prop("string", "操作参数")}},
        {"operation", "params"},
        "高级数学计算。功能边界：积分、微分、求根、极值、特征值、正态分布、线性方程组、曲线拟合。约束：参数格"
        "式因操作类型而异。异常：参数错误返回NaN。",
        {"求x^2在0到1上的积分"},
        [](const json& a) { return utilities::advanced_calculate(str(a, "operation"), str(a, "params")); });

    // Memory and knowledge.
    const std::string user = opts_.user_id;
    add("save_to_memory", C::MEMORY, {{"content", prop("string", "要记住的内容")}}, {"content"},
        "保存信息到长期记忆。功能边界：持久化存储。约束：仅用户明确要求时调用。异常：存储失败返回错误。",
        {"记住我喜欢喝美式咖啡"},
        [user](const json& a) { return handlers::save_to_memory(user, str(a, "content")); });
    add("search_knowledge_domain", C::SEARCH,
        {{"query", prop("string", "检索内容")}, {"domain", prop("string", "限定的知识域（空为全部）", "")}},
        {"query"},
        "在知识库中语义搜索。功能边界：技术文档、命令行、编程技巧等。约束：可限定知识域。异常：无结果返回空"
        "。",
        {"查一下git回滚的方法"},
        [](const json& a) { return handlers::search_knowledge_domain(str(a, "query"), str(a, "domain")); });
    add("write_knowledge_note", C::FILE,
        {{"filename", prop("string", "笔记文件名（.md结尾）")}, {"content", prop("string", "Markdown内容")}},
        {"filename", "content"},
        "写入Markdown笔记到知识库。功能边界：创建或更新.md文件。约束：文件名必须."
        "md结尾。异常：同名覆盖原文件。",
        {"把这段总结写成笔记"},
        [](const json& a) { return handlers::write_knowledge_note(str(a, "filename"), str(a, "content")); });
    add("list_knowledge_notes", C::FILE, no_props, {},
        "列出知识笔记文件。功能边界：查看文件名、大小、时间。约束：无参数。异常：无笔记时返回空列表。",
        {"我有哪些笔记"}, [](const json&) { return handlers::list_knowledge_notes(); });

    // File management.
    add("move_file", C::FILE,
        {{"source", prop("string", "源路径")}, {"destination", prop("string", "目标路径")}},
        {"source", "destination"},
        "移动文件或目录。功能边界：目标目录不存在时自动创建。约束：源路径必须存在。异常：权限不足返回错误。",
        {"把a.txt移动到备份目录"},
        [](const json& a) { return handlers::move_file(str(a, "source"), str(a, "destination")); });
    add("rename_file", C::FILE,
        {{"path", prop("string", "文件或目录路径")}, {"new_name", prop("string", "新名称（纯文件名）")}},
        {"path", "new_name"},
        "重命名文件或目录。功能边界：仅改名称不改路径。约束：new_"
        "name不含路径分隔符。异常：目标已存在返回错误。",
        {"把report.txt改名为summary.txt"},
        [](const json& a) { return handlers::rename_file(str(a, "path"), str(a, "new_name")); });
    add("delete_file", C::FILE, {{"path", prop("string", "要删除的文件路径")}}, {"path"},
        "删除文件（不可恢复）。功能边界：仅文件，不删目录。约束：系统保护目录禁止删除。异常：不存在返回错误"
        "。",
        {"删除临时文件tmp.log"}, [](const json& a) { return handlers::delete_file(str(a, "path")); });
    add("send_email", C::TASK,
        {{"to_email", prop("string", "收件人邮箱（多个用逗号分隔）")},
         {"subject", prop("string", "邮件主题")},
         {"body", prop("string", "邮件正文")},
         {"sender_name", prop("string", "发件人显示名称", "Lumora")},
         {"cc", prop("string", "抄送邮箱（多个用逗号分隔）")},
         {"attachments", prop("string", "附件路径（多个用逗号分隔）")}},
        {"to_email", "subject", "body"},
        "发送邮件。功能边界：支持HTML、抄送、附件。约束：需配置邮件凭据。异常：收件人无效返回错误。",
        {"给张三发邮件说明天开会"}, [](const json& a) {
            return email_util::send_email(str(a, "to_email"), str(a, "subject"), str(a, "body"),
                                          str(a, "sender_name", "Lumora"), str(a, "cc"),
                                          str(a, "attachments"));
        });

    // Documents and video.
    add("analyze_pdf", C::FILE,
        {{"file_path", prop("string", "PDF文件路径")},
         {"page", prop("integer", "起始页（从0开始）", 0)},
         {"question", prop("string", "关于文档的问题", "")}},
        {"file_path"},
        "读取PDF文件内容。功能边界：每次最多5页。约束：文件必须存在。异常：无内容返回空，格式错误返回错误。注"
        "意：基于返回内容回答，不知道的如实说明。",
        {"总结这份PDF", "PDF第二部分讲了什么"},
        [](const json& a) { return handlers::analyze_pdf(str(a, "file_path"), integer(a, "page", 0)); });
    add("analyze_word", C::FILE, {{"file_path", prop("string", "Word文件路径（.docx）")}}, {"file_path"},
        "读取Word文件内容。功能边界：提取正文和表格。约束：文件必须存在。异常：无有效内容返回提示。注意：基于"
        "返回内容回答，不知道的如实说明。",
        {"读一下这个Word文档"}, [](const json& a) { return handlers::analyze_word(str(a, "file_path")); });
    const std::string app_dir = opts_.app_dir;
    add("analyze_bilibili", C::SEARCH, {{"bv_id", prop("string", "视频BV号或链接")}}, {"bv_id"},
        "提取B站视频字幕。功能边界：返回原始字幕。约束：需登录Cookie。异常：无字幕/"
        "CC返回提示。注意：基于返回内容回答，不知道的如实说明。",
        {"总结这个B站视频BV1xx411c7mD"},
        [app_dir](const json& a) { return handlers::analyze_bilibili(str(a, "bv_id"), app_dir); });

    // Paint.
    auto paint = [](const char* tool) {
        return [tool](const json& a) -> json { return handlers::paint_call(tool, a); };
    };
    const json color_black = prop("string", "颜色", "black");
    const json width3 = prop("integer", "线宽", 3);
    const json corners = {{"x1", prop("integer", "起点x坐标")},
                          {"y1", prop("integer", "起点y坐标")},
                          {"x2", prop("integer", "终点x坐标")},
                          {"y2", prop("integer", "终点y坐标")}};
    auto with = [](json base, std::initializer_list<std::pair<const char*, json>> more) {
        for (const auto& [k, v] : more) base[k] = v;
        return base;
    };
    const std::vector<std::string> four = {"x1", "y1", "x2", "y2"};
    add("open_paint_tool", C::PAINT, no_props, {},
        "打开画图工具窗口。功能边界：创建绘图画布。约束：打开后才能使用paint_draw_*"
        "工具。异常：工具不可用返回错误。",
        {"打开画图工具"}, paint("open_paint_tool"));
    add("paint_clear_canvas", C::PAINT, no_props, {},
        "清空画布。功能边界：清除所有绘制内容。约束：画布必须已打开。异常：未打开时返回错误。", {"清空画布"},
        paint("paint_clear_canvas"));
    add("paint_draw_line", C::PAINT, with(corners, {{"color", color_black}, {"width", width3}}), four,
        "画直线。功能边界：绘制线段。约束：坐标在画布范围内（~1100x800）。异常：坐标超界可能被截断。",
        {"画一条斜线"}, paint("paint_draw_line"));
    add("paint_draw_rectangle", C::PAINT, with(corners, {{"color", color_black}, {"width", width3}}), four,
        "画矩形（空心）。功能边界：绘制矩形边框。约束：坐标定义对角点。异常：坐标顺序不影响。",
        {"画一个矩形"}, paint("paint_draw_rectangle"));
    add("paint_draw_oval", C::PAINT, with(corners, {{"color", color_black}, {"width", width3}}), four,
        "画椭圆/圆（空心）。功能边界：绘制椭圆边框。约束：坐标定义外接矩形。异常：宽高相等时为正圆。",
        {"画一个圆"}, paint("paint_draw_oval"));
    add("paint_draw_text", C::PAINT,
        {{"x", prop("integer", "文字左上角x坐标")},
         {"y", prop("integer", "文字左上角y坐标")},
         {"text", prop("string", "文字内容")},
         {"color", color_black},
         {"size", prop("integer", "字号", 14)}},
        {"x", "y", "text"},
        "添加文字。功能边界：在画布上绘制文本。约束：坐标为文字左上角。异常：特殊字符可能显示异常。",
        {"在画布上写标题"}, paint("paint_draw_text"));
    add("paint_draw_sector", C::PAINT,
        {{"cx", prop("integer", "圆心x坐标")},
         {"cy", prop("integer", "圆心y坐标")},
         {"radius", prop("integer", "半径", 100)},
         {"start_angle", prop("number", "起始角度（度）", 0)},
         {"end_angle", prop("number", "结束角度（度）", 45)},
         {"color", color_black},
         {"width", width3}},
        {"cx", "cy"},
        "绘制扇形/"
        "饼图。功能边界：数据可视化、角度演示。约束：360°=100%，每1%=3.6°。异常：角度超范围自动归一化。",
        {"画一个饼图"}, paint("paint_draw_sector"));
    add("paint_draw_dot", C::PAINT,
        {{"x", prop("integer", "圆心x坐标")},
         {"y", prop("integer", "圆心y坐标")},
         {"color", color_black},
         {"size", prop("integer", "圆点直径", 10)}},
        {"x", "y"},
        "绘制实心圆点。功能边界：散点图、数据标注。约束：坐标在画布范围内。异常：尺寸过大可能遮挡其他元素。",
        {"画散点图"}, paint("paint_draw_dot"));
    add("paint_draw_dashed_line", C::PAINT,
        with(corners, {{"dash_len", prop("integer", "实线段长度", 10)},
                       {"gap_len", prop("integer", "间隔长度", 5)},
                       {"color", color_black},
                       {"width", width3}}),
        four,
        "绘制虚线。功能边界：辅助线、对称轴。约束：dash_len和gap_"
        "len控制虚线样式。异常：值过小可能显示为实线。",
        {"画一条对称轴"}, paint("paint_draw_dashed_line"));
    add("paint_draw_grid", C::PAINT,
        {{"x", prop("integer", "左上角x坐标")},
         {"y", prop("integer", "左上角y坐标")},
         {"rows", prop("integer", "行数", 5)},
         {"cols", prop("integer", "列数", 5)},
         {"spacing", prop("integer", "间距（像素）", 50)},
         {"color", color_black},
         {"width", prop("integer", "线宽", 1)}},
        {"x", "y"},
        "绘制网格。功能边界：坐标系、棋盘。约束：spacing过小网格过密。异常：画布范围不足时部分网格可能不可见"
        "。",
        {"画一个棋盘"}, paint("paint_draw_grid"));
    add("paint_draw_3d_box", C::PAINT,
        with(corners, {{"depth", prop("integer", "深度", 30)},
                       {"shading", prop("boolean", "是否自动光影", true)},
                       {"color", prop("string", "颜色", "blue")},
                       {"width", prop("integer", "线宽", 2)}}),
        four,
        "绘制3D盒。功能边界：立方体、立体几何。约束：shading=True自动计算光影。异常：depth过小立体感弱。",
        {"画一个长方体"}, paint("paint_draw_3d_box"));
    add("paint_draw_3d_scene", C::PAINT,
        {{"cx", prop("integer", "场景中心x坐标")},
         {"cy", prop("integer", "场景中心y坐标")},
         {"shapes", prop("array", "形状列表（顶点和面）")},
         {"camera_z", prop("number", "相机距离", 500)},
         {"light_direction", prop("array", "光照方向", json::array({0.5, -0.5, 1}))},
         {"perspective", prop("boolean", "是否透视", true)}},
        {"cx", "cy", "shapes"},
        "绘制复杂3D场景。功能边界：多形状、透视、光照。约束：shapes需定义顶点和面。异常：复杂场景计算量大。",
        {"画一个金字塔和立方体的场景"}, paint("paint_draw_3d_scene"));
    add("paint_draw_cube", C::PAINT,
        {{"x", prop("integer", "左上角x坐标")},
         {"y", prop("integer", "左上角y坐标")},
         {"size", prop("integer", "边长", 100)},
         {"depth", prop("integer", "深度", 30)},
         {"shading", prop("boolean", "是否自动光影", true)},
         {"color", prop("string", "颜色", "blue")}},
        {"x", "y"},
        "绘制等边立方体（简化接口）。功能边界：快速原型。约束：自动等边。异常：需配合shading使用才有立体感。",
        {"画立方体"}, paint("paint_draw_cube"));
    add("paint_get_result", C::PAINT,
        {{"wait_seconds", prop("number", "等待秒数", 2.0)}, {"save", prop("boolean", "是否保存截图", true)}},
        {},
        "获取绘图结果（截图）。在调用 paint_draw_* "
        "系列工具后使用此方法获取画布截图，确认绘图已完成。返回截图文件路径供展示给用户。",
        {"看看画好了没有"}, paint("paint_get_result"));
    add("paint_wait_complete", C::PAINT, {{"timeout", prop("number", "超时秒数", 10.0)}}, {},
        "等待绘图任务完成。适用于批量绘图后等待所有命令执行完毕。", {"等画完"}, paint("paint_wait_complete"));

    // Skill and template tools.
    add("analyze_drawing_request", C::PAINT, {{"user_request", prop("string", "用户的绘图需求")}},
        {"user_request"},
        "分析绘图需求并生成执行方案。功能边界：匹配技能、推荐工具、生成指南。约束：返回精简提示而非完整代码。"
        "异常：无匹配技能返回提示。",
        {"我想画一个饼图"}, [this](const json& a) {
            return analyze_drawing_request(str(a, "user_request"), a.value("context", json::object()));
        });
    add("get_skill_guide", C::PAINT,
        {{"skill_name", prop("string", "技能名称")}, {"category", prop("string", "技能分类")}}, {},
        "获取技能使用指南。功能边界：返回工具组合和最佳实践。约束：可按名称或分类筛选。异常：不存在的技能返回"
        "错误。",
        {"饼图技能怎么用"},
        [this](const json& a) { return get_skill_guide(opt_str(a, "skill_name"), opt_str(a, "category")); });
    add("list_available_skills", C::PAINT, {{"category", prop("string", "技能分类")}}, {},
        "列出可用技能及触发条件。功能边界：按分类组织显示。约束：可按category过滤。异常：无技能时返回空。",
        {"有哪些绘图技能"}, [this](const json& a) { return list_available_skills(opt_str(a, "category")); });
    add("get_tool_parameters_template", C::PAINT, {{"tool_name", prop("string", "工具名称")}}, {"tool_name"},
        "获取工具参数模板。功能边界：返回参数定义和示例。约束：工具必须存在。异常：不存在的工具返回错误。",
        {"paint_draw_line怎么传参"},
        [this](const json& a) { return get_tool_parameters_template(str(a, "tool_name")); });
}

// ---- Web tools --------------------------------------------------------------------------------

std::shared_ptr<WebNavigator> AIControlLayer::browser() {
    if (web_) {
        bool alive = false;
        try {
            alive = web_->alive();
        } catch (const std::exception&) {
        }
        if (alive) return web_;
        qCWarning(lcControl).noquote() << QStringLiteral("检测到浏览器会话已失效，正在重新初始化...");
        try {
            web_->close();
        } catch (const std::exception&) {
        }
        web_.reset();
    }
    const auto factory = handlers::web_navigator_factory();
    if (!factory) return nullptr;
    try {
        web_ = factory();
        if (web_) qCInfo(lcControl).noquote() << QStringLiteral("WebTurnto 浏览器会话已初始化");
    } catch (const std::exception& e) {
        qCWarning(lcControl).noquote() << QStringLiteral("初始化 WebTurnto 失败: %1").arg(q(e.what()));
        web_.reset();
    }
    return web_;
}

std::string AIControlLayer::web_call(const std::string& tool, const json& a) {
    // The calls of one reply may run side by side; they share one browser session.
    std::lock_guard<std::mutex> lock(web_mutex_);
    const auto nav = browser();
    return handlers::web_tool(nav.get(), tool, a);
}

// ---- Registration -------------------------------------------------------------------------------

void register_control_layer() {
    // The control layer's process log goes to ai_control.log in the working directory too.
    static std::once_flag sink_once;
    std::call_once(sink_once, [] { logging::add_file_sink(QStringLiteral("ai_control.log")); });
    set_control_layer_factory(
        [](const ControlLayerContext& context) -> std::shared_ptr<ControlLayerProvider> {
            AIControlLayer::Options options;
            options.user_id = context.user_id;
            return std::make_shared<AIControlLayer>(std::move(options));
        });
}

}  // namespace lumora::ai
