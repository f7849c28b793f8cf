/*
 * Builds the control layer that owns the tool catalogue. The constructor checks that a model is
 * available, creates the shared ToolRegistry and a web session, then has each tool family register
 * through _register_tool. That method stores every tool twice: in the registry without examples,
 * and in the local list and name index with them. The local list answers the listing and lookup
 * methods in registration order. The web session must exist before register_catalogue runs,
 * because the web family is handed it; close shuts it down, and the destructor calls close.
 */
#include "layer4ai/llm_control.h"

#include <QLoggingCategory>
#include <QString>
#include <mutex>
#include <stdexcept>

#include "config/app_config.h"
#include "layer4ai/control_handlers.h"
#include "layer4ai/llm_layer.h"
#include "layer4ai/skill_system.h"
#include "layer4ai/tools/tool_families.h"
#include "platform/env_table.h"
#include "platform/logging.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcControl, "llm_control")
Q_LOGGING_CATEGORY(lcHandlers, "llm_control.handlers")

namespace lumora::ai {

namespace {

using lumora::text::join;
using lumora::text::q;

}  // namespace

AIControlLayer::AIControlLayer() : AIControlLayer(Options{}) {}

AIControlLayer::AIControlLayer(Options options) : opts_(std::move(options)) {
    // Runs its checks once per process, so building several layers still logs each missing
    // facility a single time.
    handlers::log_missing_facilities();
    if (!opts_.llm) opts_.llm = std::make_shared<BaseLLM>();
    // Construction fails outright when no model can be used; a default BaseLLM reads its settings
    // from the environment.
    if (!opts_.llm->available()) throw std::runtime_error("LLM模型不可用，请检查API密钥或模型配置");
    registry_ = std::make_shared<ToolRegistry>();
    web_ = std::make_unique<tools::WebSession>();
    // Must come after registry_ and web_ are created: every registration writes into the registry,
    // and the web family is given the session.
    register_catalogue();
    engine_ = std::make_unique<SkillDecisionEngine>();
    qCInfo(lcControl).noquote() << QStringLiteral("AI控制层初始化完成，已注册 %1 个工具").arg(tools_.size());
}

AIControlLayer::~AIControlLayer() {
    close();
}

void AIControlLayer::close() {
    if (web_) web_->close();
}

void AIControlLayer::_register_tool(const std::string& name, const std::string& description, ToolFunc func,
                                    json parameters, std::vector<std::string> required_params,
                                    std::optional<ToolCategory> category, std::vector<std::string> examples) {
    ToolDefinition def;
    def.name = name;
    def.description = description;
    def.func = std::move(func);
    // An empty or non-object schema leaves def.parameters at its default; _get_tools_definition
    // later substitutes an empty object schema for such tools.
    if (parameters.is_object() && !parameters.empty()) def.parameters = std::move(parameters);
    def.required_params = std::move(required_params);
    // A missing category falls back to FILE, both here and in the log line below.
    def.category = category.value_or(ToolCategory::FILE);
    def.examples = std::move(examples);
    def.source = "builtin";

    // The registry receives a copy stripped of examples, while tools_ keeps them for
    // get_tool_info, the tool-list text and _get_tools_definition.
    ToolDefinition copy = def;
    copy.examples.clear();
    registry_->register_tool(std::move(copy));

    // Registering a name again replaces the entry in place, keeping its position and index; a new
    // name is appended at the old size, e.g. the fourth tool gets index 3.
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
    // Comes from the registry, so unlike _get_tools_definition it carries no examples.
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
        // Gives the model a valid schema even for a tool registered without parameters.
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

// ---- The catalogue ------------------------------------------------------------------------------

void AIControlLayer::register_catalogue() {
    // The order of these calls is the order tools_ keeps and the model is shown; a later family
    // reusing a name overwrites the earlier entry in place.
    tools::register_file_tools(*this);
    tools::register_code_tools(*this);
    tools::register_web_tools(*this, *web_);
    tools::register_image_tools(*this);
    tools::register_search_tools(*this);
    tools::register_calculator_tools(*this);
    tools::register_memory_knowledge_tools(*this, opts_.user_id, opts_.knowledge);
    tools::register_file_management_tools(*this);
    tools::register_email_tools(*this);
    tools::register_document_tools(*this);
    tools::register_bilibili_tools(*this, opts_.app_dir);
    tools::register_paint_tools(*this);
    tools::register_paint_skill_tools(*this);
}

namespace handlers {

void log_missing_facilities() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!web_navigator_factory())
            qCWarning(lcHandlers).noquote() << QStringLiteral("网页导航组件不可用，网页工具将无法使用");
        if (!paint_api_factory())
            qCWarning(lcHandlers).noquote() << QStringLiteral("画图工具加载失败: 画图组件未加载");
        if (!plugged_image_generator())
            qCWarning(lcHandlers).noquote() << QStringLiteral("图片生成工具加载失败: 图像生成子代理未加载");
        if (!env::contains("SERPAPI_API_KEY") && !env::contains("TAVILY_API_KEY"))
            qCWarning(lcHandlers).noquote() << QStringLiteral(
                "搜索服务未配置（SERPAPI_API_KEY / TAVILY_API_KEY），search_tool 将无法使用");
    });
}

}  // namespace handlers

// ---- Registration -------------------------------------------------------------------------------

std::shared_ptr<ControlLayerProvider> make_control_layer(const ControlLayerContext& context) {
    // The control layer's process log goes to ai_control.log too: in the working directory of
    // a build tree, under the data folder's logs/ for an installed program.
    static std::once_flag sink_once;
    // Adds the file sink once per process, however many layers are made for different users.
    std::call_once(sink_once,
                   [] { logging::add_file_sink(config::log_file_path(QStringLiteral("ai_control.log"))); });
    AIControlLayer::Options options;
    options.user_id = context.user_id;
    options.knowledge = context.knowledge;
    return std::make_shared<AIControlLayer>(std::move(options));
}

}  // namespace lumora::ai
