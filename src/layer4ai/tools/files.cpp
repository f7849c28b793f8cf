// Files: listing, searching, opening and reading them (the desktop file utilities), and moving,
// renaming and deleting them behind the path guard.
#include <filesystem>
#include <system_error>

#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "utilities/file_util.h"

namespace lumora::ai {

using namespace tools;

namespace fs = std::filesystem;

namespace handlers {

// Registers the file tools in two groups: listing, searching, opening and reading, which call
// utilities directly, and move, rename and delete, whose handlers are defined here. Each of these
// three handlers runs guard_path first, works only on the guarded path and reports outcomes as
// strings. Existence is tested with symlink_status, so a link is judged as itself rather than by
// its target. Move and rename refuse to replace an existing entry; move_file alone creates missing
// parent directories and falls back to copy-and-delete across devices.
std::string move_file(const std::string& source, const std::string& destination) {
    const GuardedPath src = guard_path(source);
    if (!src.allowed) return src.error;
    // Both ends are guarded before anything touches the disk, so a refused destination leaves the
    // source untouched.
    const GuardedPath dst = guard_path(destination);
    if (!dst.allowed) return dst.error;
    std::error_code ec;
    // Because symlink_status is used, a dangling link still counts as an existing source and can
    // be moved.
    if (!fs::exists(fs::symlink_status(fs::u8path(src.path), ec))) return "源路径不存在: " + source;
    try {
        fs::path to = fs::u8path(dst.path);
        // Moving onto an existing directory puts the source inside it.
        if (fs::is_directory(to)) to /= fs::u8path(src.path).filename();
        // Missing parents of the target are created, so moving a.txt to backup/2/a.txt works even
        // when backup/2 does not exist yet.
        if (to.has_parent_path()) fs::create_directories(to.parent_path());
        if (fs::exists(fs::symlink_status(to, ec))) throw std::runtime_error("目标已存在: " + to.u8string());
        fs::rename(fs::u8path(src.path), to, ec);
        // rename cannot cross filesystems; in that case the tree is copied with links kept as
        // links and only then is the source removed, so a copy error throws before anything is
        // deleted.
        if (ec == std::errc::cross_device_link) {
            ec.clear();
            fs::copy(fs::u8path(src.path), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::remove_all(fs::u8path(src.path));
        } else if (ec) {
            // Any other rename error is rethrown so that the catch below formats it as a move
            // failure.
            throw fs::filesystem_error(ec.message(), ec);
        }
        return "已移动: " + source + " → " + destination;
    } catch (const std::exception& e) {
        return std::string("移动失败: ") + e.what();
    }
}

std::string rename_file(const std::string& path, const std::string& new_name) {
    const GuardedPath g = guard_path(path);
    if (!g.allowed) return g.error;
    std::error_code ec;
    const fs::path old_path = fs::u8path(g.path);
    if (!fs::exists(fs::symlink_status(old_path, ec))) return "路径不存在: " + path;
    // The new name must be a single component because it is joined to the old parent: 'b.txt'
    // turns /x/a.txt into /x/b.txt, while 'sub/b.txt' or '..' would place it outside that
    // directory.
    if (new_name.find('/') != std::string::npos || new_name.find('\\') != std::string::npos)
        return "new_name 只能是纯文件名，不能包含路径分隔符";
    if (new_name.empty() || new_name == "." || new_name == "..")
        return "new_name 只能是纯文件名，不能包含路径分隔符";
    const fs::path new_path = old_path.parent_path() / fs::u8path(new_name);
    // fs::rename replaces an existing file on POSIX systems, so this check is what stops a rename
    // from overwriting.
    if (fs::exists(fs::symlink_status(new_path, ec))) return "目标已存在: " + new_path.u8string();
    fs::rename(old_path, new_path, ec);
    if (ec) return "重命名失败: " + ec.message();
    return "已重命名: " + old_path.filename().u8string() + " → " + new_name;
}

std::string delete_file(const std::string& path) {
    const GuardedPath g = guard_path(path);
    if (!g.allowed) return g.error;
    std::error_code ec;
    const fs::path p = fs::u8path(g.path);
    // Checked with symlink_status: a link to a directory is not a directory here, so the link
    // itself is removed and its target stays.
    const auto status = fs::symlink_status(p, ec);
    if (!fs::exists(status)) return "文件不存在: " + path;
    if (fs::is_directory(status))
        return "不能删除目录。如需删除空目录，请使用 execute_cmd_command 执行 rmdir 命令。";
    fs::remove(p, ec);
    if (ec) return "删除失败: " + ec.message();
    return "已删除: " + path;
}

}  // namespace handlers

namespace tools {

// Registers the browsing tools, whose handlers forward their arguments to utilities with defaults
// matching each schema.
void register_file_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    add("list_files", C::FILE,
        {{"directory", prop("string", "目录路径（绝对或相对路径）")},
         {"pattern",
          [] {
              // Built in a lambda so the pattern property can carry an examples array alongside
              // what prop fills in.
              json p = prop("string", "文件名匹配模式", "*");
              p["examples"] = json::array({"*.py", "*.txt"});
              return p;
          }()},
         {"max_files", prop("integer", "最多列出的文件数", 50)}},
        {"directory"},
        "列出目录内容和文件信息。功能边界：仅列出文件，不读取内容。约束：不支持通配符递归搜索。异常：目录不存"
        "在返回错误。",
        {"列出桌面文件", "查看下载目录里的py文件"}, [](const json& a) {
            // The schema requires directory; the '.' fallback applies only if a call omits it
            // anyway.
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
}

// Kept separate from the browsing tools so the two groups can be registered independently.
void register_file_management_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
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
}

}  // namespace tools

}  // namespace lumora::ai
