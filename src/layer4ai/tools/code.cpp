// Code: writing, reading, running and analysing code files, shell commands and Python packages.
#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "utilities/code_util.h"

namespace lumora::ai {

using namespace tools;

namespace tools {

// Registers the code tools with the AI control layer, each as a name, a category, a property map
// built with prop, the list of required keys, a description, sample requests and a handler. Every
// handler unpacks its JSON arguments with str, integer, boolean or opt_integer and returns the
// string from the matching code_util call unchanged. The two tools that write a file, create and
// edit, first pass their path through guard_path and use the path it resolves.
void register_code_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    // tool_adder binds the layer once, so each add call below supplies only the tool's own parts.
    const auto add = tool_adder(layer);
    add("create_code_file", C::CODE,
        {{"file_path", prop("string", "代码文件路径")},
         {"code_content", prop("string", "文件的完整代码内容")},
         {"overwrite", prop("boolean", "文件已存在时是否覆盖", false)}},
        {"file_path", "code_content"},
        "创建或覆盖代码文件。功能边界：创建新文件或覆盖已有文件（需overwrite="
        "True）。约束：路径必须有效。异常：目录不存在时返回错误。",
        {"创建一个hello.py脚本"}, [](const json& a) {
            // The same guard as the other file tools: no writing into system trees, also not
            // through a link.
            const GuardedPath g = guard_path(str(a, "file_path"));
            // A refused path ends the call here: the guard's error text becomes the tool's reply
            // and code_util is never reached.
            if (!g.allowed) return g.error;
            // The guarded path g.path is written, not the raw argument; overwrite falls back to
            // false, the same default the schema advertises.
            return code_util::create_code_file(g.path, str(a, "code_content"),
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
            const GuardedPath g = guard_path(str(a, "file_path"));
            if (!g.allowed) return g.error;
            // Matching and replacing old_code is done by code_util; this handler only resolves and
            // checks the path.
            return code_util::edit_code_file(g.path, str(a, "old_code"), str(a, "new_code"));
        });
    add("read_code_file", C::CODE,
        {{"file_path", prop("string", "代码文件路径")},
         {"start_line", prop("integer", "起始行号（从1开始）", 1)},
         {"end_line", prop("integer", "结束行号（含）")}},
        {"file_path"},
        "读取代码文件内容（带行号）。功能边界：仅读取文本。约束：可指定行范围避免大文件。异常：文件不存在返回"
        "错误。",
        {"查看app.py第10到30行"}, [](const json& a) {
            // start_line defaults to 1 (one-based); a missing end_line arrives as an empty
            // optional, leaving the end of the range to code_util.
            return code_util::read_code_file(str(a, "file_path"), integer(a, "start_line", 1),
                                             opt_integer(a, "end_line"));
        });
    add("execute_python_code", C::CODE,
        {{"code", prop("string", "要执行的Python代码")}, {"timeout", prop("integer", "超时秒数", 30)}},
        {"code"},
        "执行Python代码字符串。功能边界：代码在子进程隔离环境运行。约束：超时默认30秒。异常：危险操作（文件删"
        "除等）可能被系统限制。",
        {"用Python算一下斐波那契数列前20项"}, [](const json& a) {
            // The 30-second fallback here matches the schema default the model sees, so the two
            // should change together.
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
            // use_pip defaults to true, the same default the schema declares, unless the model
            // sends false.
            return code_util::install_package(str(a, "package_name"), boolean(a, "use_pip", true));
        });
    add("analyze_code_structure", C::CODE, {{"file_path", prop("string", "Python文件路径")}}, {"file_path"},
        "分析Python代码结构（函数、类、导入等）。功能边界：静态分析，不执行代码。约束：语法错误会导致分析不完"
        "整。",
        {"分析main.py里有哪些函数"},
        [](const json& a) { return code_util::analyze_code_structure(str(a, "file_path")); });
}

}  // namespace tools

}  // namespace lumora::ai
