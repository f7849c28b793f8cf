/*
 * Checks the AI control layer's tool catalogue and tool calls from end to end. A layer built over
 * a scripted model must report exactly the 58 tools in kCatalogue, in table order, with matching
 * categories, descriptions, parameter schemas, defaults and examples. Calls go through the layer's
 * registry with validate_and_call, which returns a result or error string instead of throwing.
 * Later groups cover the path guard on file and code tools, integer argument saturation, and
 * saving to memory through a swappable provider factory. The last group covers paint, web and
 * knowledge facilities whose global factories are cleared or replaced with fakes and reset by the
 * test that changed them.
 */
#include "layer4ai/llm_control.h"

#include <gtest/gtest.h>

#include <QDir>
#include <filesystem>
#include <fstream>
#include <limits>

#include "layer4ai/control_handlers.h"
#include "layer4ai/llm_layer.h"
#include "layer4ai/tools/tool_support.h"
#include "scripted_model.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;
namespace fs = std::filesystem;

namespace {

// Builds a layer whose model is a BaseLLM over the scripted test model with a non-empty key;
// NoUsableModelRefusesToBuild shows that an empty key and no model make construction throw.
// app_dir points at the test home folder.
std::shared_ptr<AIControlLayer> make_layer() {
    LLMConfig cfg;
    cfg.api_key = "test-key";
    AIControlLayer::Options o;
    o.llm = std::make_shared<BaseLLM>(cfg, std::make_shared<test::ScriptedModel>());
    o.app_dir = test::home().toStdString();
    return std::make_shared<AIControlLayer>(std::move(o));
}

// One expected tool. Every field except name, category and description is JSON text that is parsed
// only when compared, so a malformed row fails at comparison time.
struct Row {
    const char* name;
    const char* category;
    // Pairs are listed in the order the schema declares them, so the comparison also checks
    // property order.
    const char* properties;  // [[name, type], ...] in schema order
    const char* required;
    const char* defaults;  // parameter -> schema default
    const char* description;
};

// Rows must follow the order get_available_tools returns, because the test compares them index by
// index. The u8R"x( )x" raw literals let quotes, braces and non-ASCII text stand without escapes.
const Row kCatalogue[] = {
    {u8R"x(list_files)x", u8R"x(file)x",
     u8R"x([["directory", "string"], ["pattern", "string"], ["max_files", "integer"]])x",
     u8R"x(["directory"])x", u8R"x({"pattern": "*", "max_files": 50})x",
     u8R"x(列出目录内容和文件信息。功能边界：仅列出文件，不读取内容。约束：不支持通配符递归搜索。异常：目录不存在返回错误。)x"},
    {u8R"x(search_files)x", u8R"x(file)x",
     u8R"x([["directory", "string"], ["keyword", "string"], ["max_results", "integer"]])x",
     u8R"x(["directory", "keyword"])x", u8R"x({"max_results": 20})x",
     u8R"x(搜索文件名或内容包含关键字的文件。功能边界：仅搜索文本文件。约束：搜索大目录可能耗时较长。异常：大文件内容搜索有长度限制。)x"},
    {u8R"x(open_file_explorer)x", u8R"x(file)x", u8R"x([["directory", "string"]])x", u8R"x([])x",
     u8R"x({"directory": ""})x",
     u8R"x(在资源管理器中打开目录。功能边界：仅Windows系统有效。约束：目标目录必须存在。异常：无效路径返回错误。)x"},
    {u8R"x(open_file)x", u8R"x(file)x", u8R"x([["file_path", "string"]])x", u8R"x(["file_path"])x",
     u8R"x({})x",
     u8R"x(用系统默认程序打开文件。功能边界：依赖系统文件关联。约束：文件必须存在且有默认打开程序。异常：二进制文件可能无法正确显示。)x"},
    {u8R"x(read_file_content)x", u8R"x(file)x",
     u8R"x([["file_path", "string"], ["start_line", "integer"], ["end_line", "integer"], ["max_lines", "integer"]])x",
     u8R"x(["file_path"])x", u8R"x({"start_line": 1, "max_lines": 50})x",
     u8R"x(读取文本文件内容。功能边界：仅支持文本文件（二进制文件会乱码）。约束：默认最多读取50行。异常：文件不存在或无权限时返回错误。)x"},
    {u8R"x(create_code_file)x", u8R"x(code)x",
     u8R"x([["file_path", "string"], ["code_content", "string"], ["overwrite", "boolean"]])x",
     u8R"x(["file_path", "code_content"])x", u8R"x({"overwrite": false})x",
     u8R"x(创建或覆盖代码文件。功能边界：创建新文件或覆盖已有文件（需overwrite=True）。约束：路径必须有效。异常：目录不存在时返回错误。)x"},
    {u8R"x(edit_code_file)x", u8R"x(code)x",
     u8R"x([["file_path", "string"], ["old_code", "string"], ["new_code", "string"]])x",
     u8R"x(["file_path", "old_code", "new_code"])x", u8R"x({})x",
     u8R"x(替换文件中的指定代码段。功能边界：精确匹配替换。约束：old_code必须唯一。异常：匹配不唯一时返回错误。原文件自动备份为.bak。)x"},
    {u8R"x(read_code_file)x", u8R"x(code)x",
     u8R"x([["file_path", "string"], ["start_line", "integer"], ["end_line", "integer"]])x",
     u8R"x(["file_path"])x", u8R"x({"start_line": 1})x",
     u8R"x(读取代码文件内容（带行号）。功能边界：仅读取文本。约束：可指定行范围避免大文件。异常：文件不存在返回错误。)x"},
    {u8R"x(execute_python_code)x", u8R"x(code)x", u8R"x([["code", "string"], ["timeout", "integer"]])x",
     u8R"x(["code"])x", u8R"x({"timeout": 30})x",
     u8R"x(执行Python代码字符串。功能边界：代码在子进程隔离环境运行。约束：超时默认30秒。异常：危险操作（文件删除等）可能被系统限制。)x"},
    {u8R"x(execute_code_file)x", u8R"x(code)x", u8R"x([["file_path", "string"], ["timeout", "integer"]])x",
     u8R"x(["file_path"])x", u8R"x({"timeout": 30})x",
     u8R"x(执行Python代码文件。功能边界：完整运行.py文件。约束：文件必须存在且语法正确。异常：运行时错误会返回traceback。)x"},
    {u8R"x(execute_cmd_command)x", u8R"x(code)x", u8R"x([["command", "string"], ["timeout", "integer"]])x",
     u8R"x(["command"])x", u8R"x({"timeout": 30})x",
     u8R"x(执行CMD/PowerShell命令。功能边界：执行系统命令。约束：禁止危险操作（格式化磁盘等）。异常：权限不足时返回错误。)x"},
    {u8R"x(install_package)x", u8R"x(code)x", u8R"x([["package_name", "string"], ["use_pip", "boolean"]])x",
     u8R"x(["package_name"])x", u8R"x({"use_pip": true})x",
     u8R"x(安装Python包。功能边界：使用pip或conda安装。约束：需要网络连接。异常：包名不存在或版本冲突时返回错误。)x"},
    {u8R"x(analyze_code_structure)x", u8R"x(code)x", u8R"x([["file_path", "string"]])x",
     u8R"x(["file_path"])x", u8R"x({})x",
     u8R"x(分析Python代码结构（函数、类、导入等）。功能边界：静态分析，不执行代码。约束：语法错误会导致分析不完整。)x"},
    {u8R"x(web_navigate)x", u8R"x(web)x", u8R"x([["target", "string"]])x", u8R"x(["target"])x", u8R"x({})x",
     u8R"x(在浏览器中导航到指定网页。功能边界：支持收藏名称或URL。约束：首次调用自动打开浏览器。异常：无效URL返回错误。)x"},
    {u8R"x(web_new_tab)x", u8R"x(web)x", u8R"x([["target", "string"]])x", u8R"x([])x",
     u8R"x({"target": "about:blank"})x",
     u8R"x(打开新标签页并导航。功能边界：新建标签页。约束：需先调用web_navigate打开浏览器。异常：浏览器未打开时返回错误。)x"},
    {u8R"x(web_add_favorite)x", u8R"x(web)x",
     u8R"x([["name", "string"], ["url", "string"], ["group", "string"]])x", u8R"x(["name", "url"])x",
     u8R"x({"group": "默认"})x",
     u8R"x(添加网页到收藏夹。功能边界：支持分组管理。约束：URL必须有效。异常：重复收藏时覆盖原记录。)x"},
    {u8R"x(web_list_favorites)x", u8R"x(web)x", u8R"x([["group", "string"]])x", u8R"x([])x",
     u8R"x({"group": ""})x",
     u8R"x(列出收藏夹网页。功能边界：支持分组过滤。约束：空分组名列出全部。异常：无收藏时返回空列表。)x"},
    {u8R"x(web_current_to_favorite)x", u8R"x(web)x", u8R"x([["name", "string"], ["group", "string"]])x",
     u8R"x([])x", u8R"x({"group": "默认"})x",
     u8R"x(收藏当前页面。功能边界：仅收藏已加载的页面。约束：浏览器必须已打开并加载页面。异常：页面加载失败时返回错误。)x"},
    {u8R"x(web_search_on_site)x", u8R"x(web)x", u8R"x([["site", "string"], ["query", "string"]])x",
     u8R"x(["site", "query"])x", u8R"x({})x",
     u8R"x(使用搜索模板在指定网站搜索。功能边界：支持已保存模板或临时URL模板。约束：URL必须包含{query}占位符。)x"},
    {u8R"x(web_add_search_template)x", u8R"x(web)x",
     u8R"x([["name", "string"], ["url_template", "string"], ["group", "string"]])x",
     u8R"x(["name", "url_template"])x", u8R"x({"group": "默认"})x",
     u8R"x(添加搜索模板。功能边界：保存URL模板供后续使用。约束：URL必须包含{query}占位符。异常：同名模板覆盖原记录。)x"},
    {u8R"x(web_list_search_templates)x", u8R"x(web)x", u8R"x([["group", "string"]])x", u8R"x([])x",
     u8R"x({"group": ""})x", u8R"x(列出搜索模板。功能边界：支持分组过滤。异常：无模板时返回空列表。)x"},
    {u8R"x(web_remove_search_template)x", u8R"x(web)x", u8R"x([["name", "string"]])x", u8R"x(["name"])x",
     u8R"x({})x", u8R"x(删除搜索模板。功能边界：永久删除。约束：模板必须存在。异常：不存在时返回错误。)x"},
    {u8R"x(image_generator)x", u8R"x(image)x", u8R"x([["description", "string"], ["image_path", "string"]])x",
     u8R"x(["description"])x", u8R"x({})x",
     u8R"x(根据文本描述生成图像。功能边界：调用AI图像生成模型。约束：需要有效的描述文本。异常：生成失败时返回错误信息。)x"},
    {u8R"x(search_tool)x", u8R"x(search)x", u8R"x([["question", "string"]])x", u8R"x(["question"])x",
     u8R"x({})x",
     u8R"x(使用搜索引擎查找信息。功能边界：获取实时信息、事实性内容。约束：不适用于天气查询（用get_7d_weather_forecast）。异常：网络问题返回错误。)x"},
    {u8R"x(get_7d_weather_forecast)x", u8R"x(search)x",
     u8R"x([["province", "string"], ["city", "string"], ["county", "string"]])x",
     u8R"x(["province", "city", "county"])x", u8R"x({})x",
     u8R"x(获取指定地区未来7天天气预报。功能边界：返回温度、天气状况等。约束：必须提供省、市、区/县三级。异常：地区不存在返回错误。)x"},
    {u8R"x(get_live_suggestions)x", u8R"x(search)x",
     u8R"x([["province", "string"], ["city", "string"], ["county", "string"]])x",
     u8R"x(["province", "city", "county"])x", u8R"x({})x",
     u8R"x(获取生活指数建议（感冒、运动等指数）。功能边界：健康生活相关建议。约束：必须提供省、市、区/县三级。异常：地区数据缺失时返回部分结果。)x"},
    {u8R"x(calculate)x", u8R"x(search)x", u8R"x([["expression", "string"]])x", u8R"x(["expression"])x",
     u8R"x({})x",
     u8R"x(计算数学表达式。功能边界：基础数学运算和初等函数。约束：三角函数输入为弧度（30°=π/6）。支持：sqrt,sin,cos,tan,log,exp,pi,e,abs等。)x"},
    {u8R"x(advanced_calculate)x", u8R"x(search)x", u8R"x([["operation", "string"], ["params", "string"]])x",
     u8R"x(["operation", "params"])x", u8R"x({})x",
     u8R"x(高级数学计算。功能边界：积分、微分、求根、极值、特征值、正态分布、线性方程组、曲线拟合。约束：参数格式因操作类型而异。异常：参数错误返回NaN。)x"},
    {u8R"x(save_to_memory)x", u8R"x(memory)x", u8R"x([["content", "string"]])x", u8R"x(["content"])x",
     u8R"x({})x",
     u8R"x(保存信息到长期记忆。功能边界：持久化存储。约束：仅用户明确要求时调用。异常：存储失败返回错误。)x"},
    {u8R"x(search_knowledge_domain)x", u8R"x(search)x", u8R"x([["query", "string"], ["domain", "string"]])x",
     u8R"x(["query"])x", u8R"x({"domain": ""})x",
     u8R"x(在知识库中语义搜索。功能边界：技术文档、命令行、编程技巧等。约束：可限定知识域。异常：无结果返回空。)x"},
    {u8R"x(write_knowledge_note)x", u8R"x(file)x", u8R"x([["filename", "string"], ["content", "string"]])x",
     u8R"x(["filename", "content"])x", u8R"x({})x",
     u8R"x(写入Markdown笔记到知识库。功能边界：创建或更新.md文件。约束：文件名必须.md结尾。异常：同名覆盖原文件。)x"},
    {u8R"x(list_knowledge_notes)x", u8R"x(file)x", u8R"x([])x", u8R"x([])x", u8R"x({})x",
     u8R"x(列出知识笔记文件。功能边界：查看文件名、大小、时间。约束：无参数。异常：无笔记时返回空列表。)x"},
    {u8R"x(move_file)x", u8R"x(file)x", u8R"x([["source", "string"], ["destination", "string"]])x",
     u8R"x(["source", "destination"])x", u8R"x({})x",
     u8R"x(移动文件或目录。功能边界：目标目录不存在时自动创建。约束：源路径必须存在。异常：权限不足返回错误。)x"},
    {u8R"x(rename_file)x", u8R"x(file)x", u8R"x([["path", "string"], ["new_name", "string"]])x",
     u8R"x(["path", "new_name"])x", u8R"x({})x",
     u8R"x(重命名文件或目录。功能边界：仅改名称不改路径。约束：new_name不含路径分隔符。异常：目标已存在返回错误。)x"},
    {u8R"x(delete_file)x", u8R"x(file)x", u8R"x([["path", "string"]])x", u8R"x(["path"])x", u8R"x({})x",
     u8R"x(删除文件（不可恢复）。功能边界：仅文件，不删目录。约束：系统保护目录禁止删除。异常：不存在返回错误。)x"},
    {u8R"x(send_email)x", u8R"x(task)x",
     u8R"x([["to_email", "string"], ["subject", "string"], ["body", "string"], ["sender_name", "string"], ["cc", "string"], ["attachments", "string"]])x",
     u8R"x(["to_email", "subject", "body"])x", u8R"x({"sender_name": "Lumora"})x",
     u8R"x(发送邮件。功能边界：支持HTML、抄送、附件。约束：需配置邮件凭据。异常：收件人无效返回错误。)x"},
    {u8R"x(analyze_pdf)x", u8R"x(file)x",
     u8R"x([["file_path", "string"], ["page", "integer"], ["question", "string"]])x", u8R"x(["file_path"])x",
     u8R"x({"page": 0, "question": ""})x",
     u8R"x(读取PDF文件内容。功能边界：每次最多5页。约束：文件必须存在。异常：无内容返回空，格式错误返回错误。注意：基于返回内容回答，不知道的如实说明。)x"},
    {u8R"x(analyze_word)x", u8R"x(file)x", u8R"x([["file_path", "string"]])x", u8R"x(["file_path"])x",
     u8R"x({})x",
     u8R"x(读取Word文件内容。功能边界：提取正文和表格。约束：文件必须存在。异常：无有效内容返回提示。注意：基于返回内容回答，不知道的如实说明。)x"},
    {u8R"x(analyze_bilibili)x", u8R"x(search)x", u8R"x([["bv_id", "string"]])x", u8R"x(["bv_id"])x",
     u8R"x({})x",
     u8R"x(提取B站视频字幕。功能边界：返回原始字幕。约束：需登录Cookie。异常：无字幕/CC返回提示。注意：基于返回内容回答，不知道的如实说明。)x"},
    {u8R"x(open_paint_tool)x", u8R"x(paint)x", u8R"x([])x", u8R"x([])x", u8R"x({})x",
     u8R"x(打开画图工具窗口。功能边界：创建绘图画布。约束：打开后才能使用paint_draw_*工具。异常：工具不可用返回错误。)x"},
    {u8R"x(paint_clear_canvas)x", u8R"x(paint)x", u8R"x([])x", u8R"x([])x", u8R"x({})x",
     u8R"x(清空画布。功能边界：清除所有绘制内容。约束：画布必须已打开。异常：未打开时返回错误。)x"},
    {u8R"x(paint_draw_line)x", u8R"x(paint)x",
     u8R"x([["x1", "integer"], ["y1", "integer"], ["x2", "integer"], ["y2", "integer"], ["color", "string"], ["width", "integer"]])x",
     u8R"x(["x1", "y1", "x2", "y2"])x", u8R"x({"color": "black", "width": 3})x",
     u8R"x(画直线。功能边界：绘制线段。约束：坐标在画布范围内（~1100x800）。异常：坐标超界可能被截断。)x"},
    {u8R"x(paint_draw_rectangle)x", u8R"x(paint)x",
     u8R"x([["x1", "integer"], ["y1", "integer"], ["x2", "integer"], ["y2", "integer"], ["color", "string"], ["width", "integer"]])x",
     u8R"x(["x1", "y1", "x2", "y2"])x", u8R"x({"color": "black", "width": 3})x",
     u8R"x(画矩形（空心）。功能边界：绘制矩形边框。约束：坐标定义对角点。异常：坐标顺序不影响。)x"},
    {u8R"x(paint_draw_oval)x", u8R"x(paint)x",
     u8R"x([["x1", "integer"], ["y1", "integer"], ["x2", "integer"], ["y2", "integer"], ["color", "string"], ["width", "integer"]])x",
     u8R"x(["x1", "y1", "x2", "y2"])x", u8R"x({"color": "black", "width": 3})x",
     u8R"x(画椭圆/圆（空心）。功能边界：绘制椭圆边框。约束：坐标定义外接矩形。异常：宽高相等时为正圆。)x"},
    {u8R"x(paint_draw_text)x", u8R"x(paint)x",
     u8R"x([["x", "integer"], ["y", "integer"], ["text", "string"], ["color", "string"], ["size", "integer"]])x",
     u8R"x(["x", "y", "text"])x", u8R"x({"color": "black", "size": 14})x",
     u8R"x(添加文字。功能边界：在画布上绘制文本。约束：坐标为文字左上角。异常：特殊字符可能显示异常。)x"},
    {u8R"x(paint_draw_sector)x", u8R"x(paint)x",
     u8R"x([["cx", "integer"], ["cy", "integer"], ["radius", "integer"], ["start_angle", "number"], ["end_angle", "number"], ["color", "string"], ["width", "integer"]])x",
     u8R"x(["cx", "cy"])x",
     u8R"x({"radius": 100, "start_angle": 0, "end_angle": 45, "color": "black", "width": 3})x",
     u8R"x(绘制扇形/饼图。功能边界：数据可视化、角度演示。约束：360°=100%，每1%=3.6°。异常：角度超范围自动归一化。)x"},
    {u8R"x(paint_draw_dot)x", u8R"x(paint)x",
     u8R"x([["x", "integer"], ["y", "integer"], ["color", "string"], ["size", "integer"]])x",
     u8R"x(["x", "y"])x", u8R"x({"color": "black", "size": 10})x",
     u8R"x(绘制实心圆点。功能边界：散点图、数据标注。约束：坐标在画布范围内。异常：尺寸过大可能遮挡其他元素。)x"},
    {u8R"x(paint_draw_dashed_line)x", u8R"x(paint)x",
     u8R"x([["x1", "integer"], ["y1", "integer"], ["x2", "integer"], ["y2", "integer"], ["dash_len", "integer"], ["gap_len", "integer"], ["color", "string"], ["width", "integer"]])x",
     u8R"x(["x1", "y1", "x2", "y2"])x", u8R"x({"dash_len": 10, "gap_len": 5, "color": "black", "width": 3})x",
     u8R"x(绘制虚线。功能边界：辅助线、对称轴。约束：dash_len和gap_len控制虚线样式。异常：值过小可能显示为实线。)x"},
    {u8R"x(paint_draw_grid)x", u8R"x(paint)x",
     u8R"x([["x", "integer"], ["y", "integer"], ["rows", "integer"], ["cols", "integer"], ["spacing", "integer"], ["color", "string"], ["width", "integer"]])x",
     u8R"x(["x", "y"])x", u8R"x({"rows": 5, "cols": 5, "spacing": 50, "color": "black", "width": 1})x",
     u8R"x(绘制网格。功能边界：坐标系、棋盘。约束：spacing过小网格过密。异常：画布范围不足时部分网格可能不可见。)x"},
    {u8R"x(paint_draw_3d_box)x", u8R"x(paint)x",
     u8R"x([["x1", "integer"], ["y1", "integer"], ["x2", "integer"], ["y2", "integer"], ["depth", "integer"], ["shading", "boolean"], ["color", "string"], ["width", "integer"]])x",
     u8R"x(["x1", "y1", "x2", "y2"])x", u8R"x({"depth": 30, "shading": true, "color": "blue", "width": 2})x",
     u8R"x(绘制3D盒。功能边界：立方体、立体几何。约束：shading=True自动计算光影。异常：depth过小立体感弱。)x"},
    {u8R"x(paint_draw_3d_scene)x", u8R"x(paint)x",
     u8R"x([["cx", "integer"], ["cy", "integer"], ["shapes", "array"], ["camera_z", "number"], ["light_direction", "array"], ["perspective", "boolean"]])x",
     u8R"x(["cx", "cy", "shapes"])x",
     u8R"x({"camera_z": 500, "light_direction": [0.5, -0.5, 1], "perspective": true})x",
     u8R"x(绘制复杂3D场景。功能边界：多形状、透视、光照。约束：shapes需定义顶点和面。异常：复杂场景计算量大。)x"},
    {u8R"x(paint_draw_cube)x", u8R"x(paint)x",
     u8R"x([["x", "integer"], ["y", "integer"], ["size", "integer"], ["depth", "integer"], ["shading", "boolean"], ["color", "string"]])x",
     u8R"x(["x", "y"])x", u8R"x({"size": 100, "depth": 30, "shading": true, "color": "blue"})x",
     u8R"x(绘制等边立方体（简化接口）。功能边界：快速原型。约束：自动等边。异常：需配合shading使用才有立体感。)x"},
    {u8R"x(paint_get_result)x", u8R"x(paint)x", u8R"x([["wait_seconds", "number"], ["save", "boolean"]])x",
     u8R"x([])x", u8R"x({"wait_seconds": 2.0, "save": true})x",
     u8R"x(获取绘图结果（截图）。在调用 paint_draw_* 系列工具后使用此方法获取画布截图，确认绘图已完成。返回截图文件路径供展示给用户。)x"},
    {u8R"x(paint_wait_complete)x", u8R"x(paint)x", u8R"x([["timeout", "number"]])x", u8R"x([])x",
     u8R"x({"timeout": 10.0})x", u8R"x(等待绘图任务完成。适用于批量绘图后等待所有命令执行完毕。)x"},
    {u8R"x(analyze_drawing_request)x", u8R"x(paint)x", u8R"x([["user_request", "string"]])x",
     u8R"x(["user_request"])x", u8R"x({})x",
     u8R"x(分析绘图需求并生成执行方案。功能边界：匹配技能、推荐工具、生成指南。约束：返回精简提示而非完整代码。异常：无匹配技能返回提示。)x"},
    {u8R"x(get_skill_guide)x", u8R"x(paint)x", u8R"x([["skill_name", "string"], ["category", "string"]])x",
     u8R"x([])x", u8R"x({})x",
     u8R"x(获取技能使用指南。功能边界：返回工具组合和最佳实践。约束：可按名称或分类筛选。异常：不存在的技能返回错误。)x"},
    {u8R"x(list_available_skills)x", u8R"x(paint)x", u8R"x([["category", "string"]])x", u8R"x([])x",
     u8R"x({})x",
     u8R"x(列出可用技能及触发条件。功能边界：按分类组织显示。约束：可按category过滤。异常：无技能时返回空。)x"},
    {u8R"x(get_tool_parameters_template)x", u8R"x(paint)x", u8R"x([["tool_name", "string"]])x",
     u8R"x(["tool_name"])x", u8R"x({})x",
     u8R"x(获取工具参数模板。功能边界：返回参数定义和示例。约束：工具必须存在。异常：不存在的工具返回错误。)x"},
};

}  // namespace

// For each tool, checks the name, the get_tool_info view, the registry's stored definition, and
// both JSON exports.
TEST(ControlCatalogue, EveryToolAsTheModelSeesIt) {
    const auto layer = make_layer();
    const auto names = layer->get_available_tools();
    // Both counts are pinned, so adding or removing a tool fails here before any per-row
    // comparison.
    ASSERT_EQ(names.size(), 58u);
    ASSERT_EQ(std::size(kCatalogue), 58u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Row& row = kCatalogue[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(names[i], row.name);
        // get_tool_info returns an optional, and ASSERT stops this row when the tool is missing.
        // Dereferencing an empty optional would be undefined behaviour.
        const auto info = layer->get_tool_info(row.name);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ((*info)["category"], row.category);
        EXPECT_EQ((*info)["description"], row.description);
        // The info view must carry examples, while the registry's own copy checked below holds
        // none.
        EXPECT_FALSE((*info)["examples"].empty());
        const json& params = (*info)["parameters"];
        EXPECT_EQ(params["type"], "object");
        EXPECT_EQ(params["required"], json::parse(row.required));
        // Rebuilds the schema as [name, type] pairs in iteration order. Matching the table only
        // works if properties keep declaration order rather than sorting: list_files must give
        // directory, pattern, max_files, not directory, max_files, pattern.
        json props = json::array();
        json defaults = json::object();
        for (auto it = params["properties"].begin(); it != params["properties"].end(); ++it) {
            props.push_back(json::array({it.key(), it.value()["type"]}));
            // value() falls back to an empty string, so a property with no description fails just
            // as one with an empty description does.
            EXPECT_FALSE(it.value().value("description", std::string()).empty()) << it.key();
            // Only properties that carry a default are collected, so a row with {} asserts that no
            // parameter has one.
            if (it.value().contains("default")) defaults[it.key()] = it.value()["default"];
        }
        EXPECT_EQ(props, json::parse(row.properties));
        EXPECT_EQ(defaults, json::parse(row.defaults));
        // get returns a raw pointer owned by the registry. It is only read here while the layer is
        // alive.
        const ToolDefinition* copy = layer->registry()->get(row.name);
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(copy->examples.empty());
        EXPECT_EQ(copy->source, "builtin");
        // category_value turns the enum into the same string the info view reports.
        EXPECT_EQ(category_value(copy->category), std::string(row.category));
    }
    // Per-parameter examples live inside the property schema itself, separate from the tool-level
    // examples.
    const auto pattern = (*layer->get_tool_info("list_files"))["parameters"]["properties"]["pattern"];
    EXPECT_EQ(pattern["examples"], json::array({"*.py", "*.txt"}));

    // The export the agent sends is sorted by name; the map's own export keeps catalogue order
    // and carries the examples.
    const json exported = layer->get_tool_definitions();
    // The sorted export must hold every tool. EXPECT_LT on each neighbour pair also rules out
    // duplicate names.
    ASSERT_EQ(exported.size(), 58u);
    for (std::size_t i = 1; i < exported.size(); ++i)
        EXPECT_LT(exported[i - 1]["function"]["name"].get<std::string>(),
                  exported[i]["function"]["name"].get<std::string>());
    // Index 31 of the table order is list_knowledge_notes. It has no parameters, yet the export
    // still emits an empty properties object and an empty required array.
    const json own = layer->_get_tools_definition();
    EXPECT_EQ(own[0]["function"]["name"], "list_files");
    EXPECT_TRUE(own[0]["function"].contains("examples"));
    EXPECT_EQ(own[31]["function"]["parameters"],
              json({{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}));
    // rfind(x, 0) == 0 is a starts-with test. Each tool is listed as "- name: description",
    // beginning with the first catalogue entry.
    const std::string listing = layer->_format_tools_list();
    EXPECT_EQ(listing.rfind("- list_files: 列出目录内容和文件信息。", 0), 0u);
    // Tools with examples get them appended in parentheses after the description.
    EXPECT_NE(listing.find(" (示例: "), std::string::npos);
}

// The template is Markdown built from the schema: a title, the description, one section per
// parameter, then usage examples.
TEST(ControlCatalogue, ParameterTemplateForDrawingALine) {
    const auto layer = make_layer();
    const std::string t = layer->get_tool_parameters_template("paint_draw_line");
    // The head runs through the first parameter, x1. Required parameters print no default line.
    const std::string expected_head =
        "# paint_draw_line 参数指南\n\n**描述**: "
        "画直线。功能边界：绘制线段。约束：坐标在画布范围内（~1100x800）。异常：坐标超界可能被截断。\n\n\n**"
        "参数定义**:\n\n"
        "\n### x1\n- 类型: `integer`\n- 描述: 起点x坐标\n- 必填: 是\n";
    // Only the prefix is compared, so the sections after x1 are checked by substring below.
    EXPECT_EQ(t.substr(0, expected_head.size()), expected_head);
    // Optional parameters print their schema default in backticks before the required line, e.g.
    // color defaults to black and width to 3.
    EXPECT_NE(t.find("\n### color\n- 类型: `string`\n- 描述: 颜色\n- 默认值: `black`\n- 必填: 否\n"),
              std::string::npos);
    EXPECT_NE(t.find("\n### width\n- 类型: `integer`\n- 描述: 线宽\n- 默认值: `3`\n- 必填: 否\n"),
              std::string::npos);
    // Each loop restarts find one past the last hit, so every occurrence is counted once.
    int required = 0, params = 0;
    for (std::size_t p = 0; (p = t.find("- 必填: 是", p)) != std::string::npos; ++p) ++required;
    for (std::size_t p = 0; (p = t.find("\n### ", p)) != std::string::npos; ++p) ++params;
    // 4 required parameters (x1, y1, x2, y2) and 6 sections in total, matching the paint_draw_line
    // row.
    EXPECT_EQ(required, 4);
    EXPECT_EQ(params, 6);
    EXPECT_NE(t.find("\n\n**使用示例**:\n\n- "), std::string::npos);
    // An unknown tool yields a fixed text rather than an exception.
    EXPECT_EQ(layer->get_tool_parameters_template("nope"), "未找到工具: nope");
}

// Every call goes through the registry the layer fills, with the texts the model is sent.
TEST(ControlCatalogue, CallsGoThroughTheRegistryItFills) {
    // The layer and the registry must agree on both the set of tool names and their order.
    const auto layer = make_layer();
    const auto registry = layer->registry();
    EXPECT_EQ(registry->tool_names(), layer->get_available_tools());
    // Unknown names are answered with an error string that quotes the name.
    EXPECT_EQ(registry->validate_and_call("fly", json::object()), "错误: 未知工具 'fly'");

    // A handler that throws is registered directly. The registry catches the exception and folds
    // its type name and message into the error text.
    layer->_register_tool("boom", "会失败", [](const json&) -> json { throw std::runtime_error("炸了"); },
                          json::object(), {}, std::nullopt, {});
    EXPECT_EQ(registry->validate_and_call("boom", json::object()),
              "错误: 工具 'boom' 执行失败: runtime_error: 炸了");
    // With these registration arguments the tool is stored under ToolCategory::FILE.
    EXPECT_EQ(registry->get("boom")->category, ToolCategory::FILE);
    // The string "many" passes the required-parameter check but fails integer conversion inside
    // execution, so it is reported as an execution failure with invalid_argument.
    EXPECT_EQ(registry->validate_and_call("list_files", json{{"directory", "."}, {"max_files", "many"}}),
              "错误: 工具 'list_files' 执行失败: invalid_argument: 参数 max_files 应为整数: 'many'");
    // directory is given but keyword is not, so the call stops at the required check and names
    // only the missing parameter.
    EXPECT_EQ(registry->validate_and_call("search_files", json{{"directory", "."}}),
              "错误: 工具 'search_files' 缺少必要参数: keyword");
    // A desktop utility answers through the same path.
    EXPECT_NE(registry->validate_and_call("calculate", json{{"expression", "2+3*4"}}).find("14"),
              std::string::npos);
}

// An openai-provider config with an empty key and no model object leaves the layer nothing to run,
// and its constructor throws runtime_error with a fixed message.
TEST(ControlCatalogue, NoUsableModelRefusesToBuild) {
    LLMConfig cfg;
    cfg.api_key = "";
    cfg.provider = "openai";
    AIControlLayer::Options o;
    o.llm = std::make_shared<BaseLLM>(cfg);
    try {
        AIControlLayer layer(o);
        // Reached only if construction did not throw.
        FAIL() << "built without a model";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LLM模型不可用，请检查API密钥或模型配置");
    }
}

// An unknown category yields just the header line. The full listing follows the header with blank
// lines and a "## " category heading, and each skill shows its trigger words.
TEST(ControlSkills, ListingAndAnalysis) {
    const auto layer = make_layer();
    EXPECT_EQ(layer->list_available_skills(std::string("no_such_category")), "# 可用技能列表\n");
    const std::string all = layer->list_available_skills();
    EXPECT_EQ(all.rfind("# 可用技能列表\n\n\n## ", 0), 0u);
    EXPECT_NE(all.find("  - 触发词: "), std::string::npos);
    // A request with nothing to draw gets a fixed prompt asking what to draw.
    EXPECT_EQ(layer->analyze_drawing_request("今天天气怎么样"),
              "未能识别绘图需求，请明确说明要画什么（如：画一个立方体、画一个饼图等）。");
    EXPECT_EQ(layer->get_skill_guide(std::string("不存在的技能")), "未找到技能: 不存在的技能");
}

// ---- Path guard and file management ----------------------------------------------------------

TEST(ControlPathGuard, ProtectedTreesAndEscapes) {
    // Relative inputs are resolved against this temporary folder.
    const std::string cwd = test::temp_root().toStdString();
    // refusal is the exact message expected; nullptr marks a path that must be allowed.
    struct Case {
        const char* raw;
        const char* refusal;  // nullptr: allowed
    } cases[] = {
        {"  \"c:\\windows\\System32\\drivers\"  ", "安全限制：不允许操作 C:\\Windows"},
        {"'C:/Program Files/app'", "安全限制：不允许操作 C:\\Program Files"},
        {"C:\\Program Files (x86)\\x", "安全限制：不允许操作 C:\\Program Files"},
        {"/etc/passwd", "安全限制：不允许操作 /etc"},
        {"/usr", "安全限制：不允许操作 /usr"},
        {"../../../../../../../../etc/hosts", "安全限制：不允许操作 /etc"},
        {"/tmp/../proc/self", "安全限制：不允许操作 /proc"},
        {"/etcetera/file", nullptr},
        {"notes.txt", nullptr},
        {"~/notes.txt", nullptr},
    };
    // Inputs are trimmed of spaces and quotes and matched case-insensitively on drive paths.
    // "C:/Program Files" and "Program Files (x86)" both report the Program Files root.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // The second argument stands in for the home folder used to expand a leading "~".
        const GuardedPath g = guard_path(c.raw, "/home/someone", cwd);
        // Enough ".." segments from the temporary folder climb to "/" and land in /etc, and
        // "/tmp/../proc" resolves its ".." before matching. "/etcetera" is allowed because
        // matching is by whole path component, not by raw prefix.
        if (c.refusal) {
            EXPECT_FALSE(g.allowed);
            EXPECT_EQ(g.error, c.refusal);
        } else {
            EXPECT_TRUE(g.allowed) << g.error;
            // Allowed paths come back absolute, including a bare relative name such as notes.txt.
            EXPECT_TRUE(fs::u8path(g.path).is_absolute());
        }
    }
    // "~/n.txt" with home "/home/someone" becomes "/home/someone/n.txt".
    EXPECT_EQ(guard_path("~/n.txt", "/home/someone", cwd).path, "/home/someone/n.txt");
}

TEST(ControlFiles, MoveRenameDelete) {
    const auto layer = make_layer();
    const fs::path root = fs::u8path(test::temp_root().toStdString());
    test::write_file(QString::fromStdString((root / "a.txt").string()), "alpha");
    // Calls go through the registry exactly as a model's tool call would.
    auto call = [&](const char* tool, json args) { return layer->registry()->validate_and_call(tool, args); };

    // A link inside the work folder that points into /etc is refused, and nothing moves.
    fs::create_symlink("/etc/hostname", root / "sneaky");
    // The link sits inside the work folder, but the guard follows it to /etc/hostname and refuses.
    // symlink_status then checks the link itself, not its target, to confirm it is still there.
    EXPECT_EQ(call("delete_file", {{"path", (root / "sneaky").string()}}), "安全限制：不允许操作 /etc");
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / "sneaky")));
    // Drive-style paths are refused on any platform, including when wrapped in quotes and spaces.
    EXPECT_EQ(call("delete_file", {{"path", " 'C:\\WINDOWS\\win.ini' "}}),
              "安全限制：不允许操作 C:\\Windows");

    const std::string src = (root / "a.txt").string(), dst = (root / "deep/er/b.txt").string();
    // The destination's parent folders deep/er do not exist yet and are created by the move.
    EXPECT_EQ(call("move_file", {{"source", src}, {"destination", dst}}), "已移动: " + src + " → " + dst);
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_EQ(test::read_file(QString::fromStdString(dst)), "alpha");
    // The second identical move fails because the source is gone.
    EXPECT_EQ(call("move_file", {{"source", src}, {"destination", dst}}), "源路径不存在: " + src);

    // A name containing a separator is refused before anything is touched, as the next check
    // confirms.
    EXPECT_EQ(call("rename_file", {{"path", dst}, {"new_name", "../c.txt"}}),
              "new_name 只能是纯文件名，不能包含路径分隔符");
    EXPECT_TRUE(fs::exists(dst));
    test::write_file(QString::fromStdString((root / "deep/er/taken.txt").string()), "x");
    // An existing target is refused, and the message gives its full path.
    EXPECT_EQ(call("rename_file", {{"path", dst}, {"new_name", "taken.txt"}}),
              "目标已存在: " + (root / "deep/er/taken.txt").string());
    // The success text uses base names only, and dst no longer exists afterwards.
    EXPECT_EQ(call("rename_file", {{"path", dst}, {"new_name", "c.txt"}}), "已重命名: b.txt → c.txt");
    EXPECT_TRUE(fs::exists(root / "deep/er/c.txt"));
    EXPECT_EQ(call("rename_file", {{"path", dst}, {"new_name", "d.txt"}}), "路径不存在: " + dst);

    // Folders are refused, and the reply points to the command tool instead.
    EXPECT_EQ(call("delete_file", {{"path", (root / "deep").string()}}),
              "不能删除目录。如需删除空目录，请使用 execute_cmd_command 执行 rmdir 命令。");
    const std::string c = (root / "deep/er/c.txt").string();
    EXPECT_EQ(call("delete_file", {{"path", c}}), "已删除: " + c);
    EXPECT_FALSE(fs::exists(c));
    // Deleting an already deleted file reports it missing instead of succeeding.
    EXPECT_EQ(call("delete_file", {{"path", c}}), "文件不存在: " + c);
}

// The code writers keep out of system trees like the other file tools, links into them too.
TEST(ControlFiles, CodeWritersAreGuardedLikeTheFileTools) {
    const auto layer = make_layer();
    const fs::path root = fs::u8path(test::temp_root().toStdString());
    auto call = [&](const char* tool, json args) { return layer->registry()->validate_and_call(tool, args); };
    // A link to the whole /etc folder lets the second refused case reach /etc through an
    // innocent-looking path.
    fs::create_symlink("/etc", root / "etc_link");
    const std::pair<const char*, json> refused[] = {
        {"create_code_file", {{"file_path", "/etc/lumora-probe.py"}, {"code_content", "x = 1"}}},
        {"create_code_file",
         {{"file_path", (root / "etc_link" / "probe.py").string()}, {"code_content", "x"}}},
        {"edit_code_file", {{"file_path", "/etc/hostname"}, {"old_code", "a"}, {"new_code", "b"}}},
    };
    for (const auto& [tool, args] : refused)
        EXPECT_EQ(call(tool, args), "安全限制：不允许操作 /etc") << args.dump();
    // Confirms nothing was written into /etc on refusal.
    EXPECT_FALSE(fs::exists("/etc/lumora-probe.py"));
    const std::string ok = (root / "ok.py").string();
    // An ordinary path in the work folder succeeds, and only the start of the reply is checked.
    EXPECT_EQ(
        call("create_code_file", {{"file_path", ok}, {"code_content", "x = 1\n"}}).rfind("成功创建文件：", 0),
        0u);
}

// A number beyond int's range is as large (or small) as int goes, never wrapped into a small one.
TEST(ControlArguments, IntegersBeyondTheRangeSaturate) {
    // The third argument of control_args::integer (0 here) is the fallback when the key is absent.
    // Out-of-range values clamp to these limits.
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    // 4294967301 is 2^32 + 5, which a 32-bit truncation would turn into 5; here it must become
    // kMax. Strings beyond long long range still clamp by sign, 2.7 truncates to 2, and " 7 " is
    // trimmed to 7.
    const std::pair<json, int> cases[] = {
        {json(1000000000000000LL), kMax},
        {json(4294967301LL), kMax},
        {json(18446744073709551615ULL), kMax},
        {json(-1000000000000000LL), kMin},
        {json(1e300), kMax},
        {json(-1e300), kMin},
        {json("1000000000000000"), kMax},
        {json("-99999999999999999999999"), kMin},
        {json("99999999999999999999999"), kMax},
        {json(42), 42},
        {json(2.7), 2},
        {json(" 7 "), 7},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(control_args::integer({{"n", value}}, "n", 0), expected) << value.dump();
    // Trailing non-digits make the whole string invalid rather than reading the leading 12.
    EXPECT_THROW(control_args::integer({{"n", "12abc"}}, "n", 0), std::invalid_argument);
}

TEST(ControlCode, AHugeTimeOutIsTheLongestAllowedNotOneSecond) {
    const auto layer = make_layer();
    // The command sleeps 1.5 s before printing, so "finished" appears only if the effective
    // timeout, derived from this huge value, is longer than 1.5 s.
    const std::string out = layer->registry()->validate_and_call(
        "execute_cmd_command", {{"command", "sleep 1.5; echo finished"}, {"timeout", 1000000000000000LL}});
    EXPECT_NE(out.find("finished"), std::string::npos) << out;
}

// ---- Memory ------------------------------------------------------------------------------------

namespace {
// Keeps the last arguments given to add_memory so the test can inspect them. fail makes add_memory
// throw to exercise the error path, and the other overrides return empty values.
struct RecordingMemory : MemoryProvider {
    json messages, metadata;
    std::string bucket, source;
    bool fail = false;
    int cleanup_expired() override { return 0; }
    std::string build_memory_context(const std::string&, int) override { return {}; }
    json add_memory(const json& m, const json& md, const std::string& b, const std::string& s) override {
        if (fail) throw std::runtime_error("磁盘已满");
        messages = m, metadata = md, bucket = b, source = s;
        return json{{"results", json::array()}};
    }
    json search_memory(const std::string&, int) override { return json::object(); }
    json get_all_memories() override { return json::array(); }
};
}  // namespace

TEST(ControlMemory, SavesWhatTheUserAskedToKeep) {
    const auto layer = make_layer();
    // The factory is global, so the previous one is kept and restored at the end.
    const auto previous = memory_provider_factory();
    // With no factory, saving reports the memory module as unavailable instead of throwing.
    set_memory_provider_factory(nullptr);
    EXPECT_EQ(layer->registry()->validate_and_call("save_to_memory", {{"content", "我喜欢绿茶"}}),
              "保存记忆失败: 长期记忆模块不可用");
    auto memory = std::make_shared<RecordingMemory>();
    std::string user;
    // The lambda captures user and memory by reference. That is sound only because the factory is
    // replaced at the end of this test, before those locals go out of scope.
    set_memory_provider_factory([&](const std::string& u) {
        user = u;
        return memory;
    });
    EXPECT_EQ(layer->registry()->validate_and_call("save_to_memory", {{"content", "我喜欢绿茶"}}),
              "已保存到长期记忆：我喜欢绿茶");
    // With no user given, the tool asks the factory for "default_user".
    EXPECT_EQ(user, "default_user");
    // Content is stored as a two-message exchange, with the assistant turn echoing it back as
    // confirmation.
    EXPECT_EQ(memory->messages, json::parse(R"([{"role":"user","content":"我喜欢绿茶"},
                                                {"role":"assistant","content":"好的，我已记住：我喜欢绿茶"}])"));
    EXPECT_EQ(memory->metadata, json({{"user_marked", true}}));
    EXPECT_EQ(memory->bucket, "persistent");
    EXPECT_EQ(memory->source, "user_marked");
    // A throwing provider surfaces as the save-failure prefix followed by the exception's message.
    memory->fail = true;
    EXPECT_EQ(layer->registry()->validate_and_call("save_to_memory", {{"content", "x"}}),
              "保存记忆失败: 磁盘已满");
    set_memory_provider_factory(previous);
}

// ---- Facilities that are not plugged in, and paint through a plugged-in API --------------------

namespace {
// Records every call in order. save_drawing always returns a fixed path, and every other function
// returns answer, which the tools treat as whether the command reached the paint queue.
struct FakePaint : PaintApi {
    std::vector<std::pair<std::string, json>> calls;
    json answer = true;
    json call(const std::string& function, const json& args) override {
        calls.emplace_back(function, args);
        if (function == "save_drawing") return "/tmp/shot.png";
        return answer;
    }
};
}  // namespace

TEST(ControlFacilities, MissingOnesAnswerWithTheirFixedTexts) {
    const auto layer = make_layer();
    // Clearing the paint factory makes every paint tool answer with the fixed unavailable text.
    set_paint_api_factory(nullptr);
    EXPECT_EQ(
        layer->registry()->validate_and_call("paint_draw_line", {{"x1", 0}, {"y1", 0}, {"x2", 5}, {"y2", 5}}),
        "画图工具不可用");
    // rfind at position 0 is a starts-with test, so open_paint_tool's reply must begin with the
    // unavailable text.
    EXPECT_NE(
        layer->registry()->validate_and_call("open_paint_tool", json::object()).rfind("画图工具不可用", 0),
        std::string::npos);
    // Without a web navigator, listing favourites returns the bare error, while navigate's reply
    // only has to start with it.
    set_web_navigator_factory(nullptr);
    EXPECT_EQ(layer->registry()->validate_and_call("web_list_favorites", json::object()),
              "错误：网页控制功能不可用");
    EXPECT_EQ(layer->registry()
                  ->validate_and_call("web_navigate", {{"target", "x"}})
                  .rfind("错误：网页控制功能不可用", 0),
              0u);
    // No knowledge module is set up in this test, so listing notes reports it unavailable.
    EXPECT_EQ(layer->registry()->validate_and_call("list_knowledge_notes", json::object()),
              "列出知识笔记失败: 知识域模块不可用");
}

TEST(ControlFacilities, PaintConfirmsOnlyWhatReachedTheQueue) {
    const auto layer = make_layer();
    auto paint = std::make_shared<FakePaint>();
    // The factory hands out the same shared instance, so the test can read back the calls the
    // tools made.
    set_paint_api_factory([paint] { return paint; });
    EXPECT_EQ(layer->registry()->validate_and_call("paint_draw_line",
                                                   {{"x1", 1}, {"y1", 2}, {"x2", 30}, {"y2", 40}}),
              "已画线: (1,2) -> (30,40)");
    // paint_draw_line maps to the API function draw_line.
    EXPECT_EQ(paint->calls.back().first, "draw_line");
    // depth was omitted and takes its schema default of 30. shading false appears as "off" in the
    // confirmation.
    EXPECT_EQ(layer->registry()->validate_and_call(
                  "paint_draw_3d_box", {{"x1", 1}, {"y1", 2}, {"x2", 3}, {"y2", 4}, {"shading", false}}),
              "已绘制3D盒: (1,2)->(3,4) 深度30 光影关");
    // With wait_seconds 0 and save defaulting to true, the reply carries the path returned by
    // save_drawing.
    EXPECT_EQ(layer->registry()->validate_and_call("paint_get_result", {{"wait_seconds", 0}}),
              "绘图已完成！截图已保存到: /tmp/shot.png");
    // Once the API answers false, drawing tools report that the command did not reach the paint
    // tool instead of confirming it.
    paint->answer = false;
    EXPECT_EQ(
        layer->registry()->validate_and_call("paint_draw_line", {{"x1", 1}, {"y1", 2}, {"x2", 3}, {"y2", 4}}),
        "画线失败: 绘图指令未能送达画图工具");
    // With answer still false, waiting reports a timeout that quotes the given seconds, 1.5.
    EXPECT_EQ(layer->registry()->validate_and_call("paint_wait_complete", {{"timeout", 1.5}}),
              "等待绘图完成超时（1.5秒）");
    // Clears the global factory so later tests do not reach this fake.
    set_paint_api_factory(nullptr);
}
