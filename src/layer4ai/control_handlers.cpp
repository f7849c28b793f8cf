/*
 * Implements the agent's tool handlers: web navigation, long-term memory and knowledge notes,
 * guarded file moves, renames and deletes, PDF and Word reading, Bilibili subtitle extraction,
 * drawing, image generation and web search. Facilities come from factories stored through the
 * set_* functions into globals guarded by one mutex. Each handler copies its factory under that
 * lock with take and calls it outside the lock. Each file handler first passes its path through
 * guard_path, which refuses protected system trees. Most handlers report their outcomes, failures
 * included, as text they return, so the agent can show it as a tool message.
 */
#include "layer4ai/control_handlers.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/env_table.h"
#include "platform/http/http.h"
#include "utilities/file_util.h"

Q_LOGGING_CATEGORY(lcHandlers, "llm_control.handlers")

namespace lumora::ai {

namespace fs = std::filesystem;

namespace {

// Converts a UTF-8 std::string for Qt logging and path building.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// g_mutex guards the four facility slots below; each stays empty until its set_* function runs,
// and an empty slot means that facility is unavailable.
std::mutex g_mutex;
WebNavigatorFactory g_web;
KnowledgeDomainsFactory g_knowledge;
PaintApiFactory g_paint;
ImageGenerator g_image;

// Returns a copy of the slot taken under g_mutex, so callers invoke the factory without holding
// the lock and a concurrent set_* cannot change it mid-call.
template <class T>
T take(const T& slot) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return slot;
}

// Trims through QString, which removes Unicode whitespace as well as ASCII.
std::string trim(const std::string& text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

// Puts sep only between items: {a, b, c} with ", " gives "a, b, c"; an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

// Cuts a text to `limit` code points and appends `note` when it was longer.
std::string cut(const std::string& text, int limit, const std::string& note) {
    // Example: a text of 600 characters with limit 500 and note "..." returns the first 500
    // followed by "..."; one of 500 or fewer comes back unchanged.
    const QString t = QString::fromStdString(text);
    if (t.size() <= limit) return text;
    return t.left(limit).toStdString() + note;
}

// A case-insensitive suffix test, so report.PDF passes the .pdf check.
bool ends_with_ci(const std::string& text, const std::string& suffix) {
    return QString::fromStdString(text).endsWith(QString::fromStdString(suffix), Qt::CaseInsensitive);
}

// Reads the whole file as bytes, the path taken as UTF-8; a file that cannot be opened throws,
// which the calling handlers turn into their failure text.
std::string read_all(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    if (!in) throw std::runtime_error("无法打开文件");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Each setter replaces its slot under g_mutex; passing an empty function makes that facility
// unavailable again.
void set_web_navigator_factory(WebNavigatorFactory factory) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_web = std::move(factory);
}
void set_knowledge_domains_factory(KnowledgeDomainsFactory factory) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_knowledge = std::move(factory);
}
void set_paint_api_factory(PaintApiFactory factory) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_paint = std::move(factory);
}
void set_image_generator(ImageGenerator generator) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_image = std::move(generator);
}

// ---- Arguments ------------------------------------------------------------------------------

namespace control_args {

// A missing key, a null or a non-object argument set gives the fallback; a non-string value is
// converted with py_str, so a number comes back in printed form.
std::string str(const json& a, const char* key, const std::string& fallback) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return fallback;
    const json& v = a[key];
    return v.is_string() ? v.get<std::string>() : py_str(v);
}

// Like str without a fallback: absent or null gives nullopt, anything else its text.
std::optional<std::string> opt_str(const json& a, const char* key) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return std::nullopt;
    return str(a, key);
}

// Accepts integers, floats (floored: 2.7 gives 2, -2.5 gives -3), booleans (true gives 1) and
// numeric strings (" 42 " gives 42); any other type or an unparsable string throws
// invalid_argument naming the key.
std::optional<int> opt_integer(const json& a, const char* key) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return std::nullopt;
    const json& v = a[key];
    if (v.is_number_integer()) return static_cast<int>(v.get<long long>());
    if (v.is_number()) return static_cast<int>(std::floor(v.get<double>()));
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        bool ok = false;
        const int n = QString::fromStdString(v.get<std::string>()).trimmed().toInt(&ok);
        if (ok) return n;
    }
    throw std::invalid_argument("参数 " + std::string(key) + " 应为整数: " + py_repr(v));
}

// Missing or null falls back, but a present value that cannot be read still throws from
// opt_integer.
int integer(const json& a, const char* key, int fallback) {
    return opt_integer(a, key).value_or(fallback);
}

// Strings count as true only for "true", "1" or "yes" after trimming and lowercasing, so "no" and
// "on" are both false; objects and arrays give the fallback without throwing.
bool boolean(const json& a, const char* key, bool fallback) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return fallback;
    const json& v = a[key];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        const QString s = QString::fromStdString(v.get<std::string>()).trimmed().toLower();
        return s == "true" || s == "1" || s == "yes";
    }
    return fallback;
}

// Unlike boolean, an unreadable value throws, so paint_get_result with wait_seconds "soon" fails
// through its own catch.
double number(const json& a, const char* key, double fallback) {
    if (!a.is_object() || !a.contains(key) || a[key].is_null()) return fallback;
    const json& v = a[key];
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        bool ok = false;
        const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
        if (ok) return d;
    }
    throw std::invalid_argument("参数 " + std::string(key) + " 应为数字: " + py_repr(v));
}

}  // namespace control_args

using namespace control_args;

// ---- Path guard ------------------------------------------------------------------------------

GuardedPath guard_path(const std::string& raw, const std::string& home_in, const std::string& cwd_in) {
    // Windows prefixes are matched case-insensitively on the path's text with / turned into \;
    // POSIX ones must match whole leading components, so /usr and /usr/lib are refused but
    // /usrdata is not.
    static const char* const kWindows[] = {"C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)"};
    static const char* const kPosix[] = {"/bin",   "/boot", "/dev",  "/etc", "/lib",
                                         "/lib64", "/proc", "/sbin", "/sys", "/usr"};
    GuardedPath out;
    // Whitespace, then any run of surrounding quotes, then whitespace again are removed, so a
    // pasted " "~/x" " becomes ~/x.
    QString p = QString::fromStdString(raw).trimmed();
    while (!p.isEmpty() && (p.front() == '"' || p.front() == '\'')) p.remove(0, 1);
    while (!p.isEmpty() && (p.back() == '"' || p.back() == '\'')) p.chop(1);
    p = p.trimmed();
    const std::string home = home_in.empty() ? QDir::homePath().toStdString() : home_in;
    // Only a bare ~ or ~ followed by a separator is expanded; ~user stays as written and is
    // resolved against the working directory.
    if (p == "~" || p.startsWith("~/") || p.startsWith("~\\")) p = QString::fromStdString(home) + p.mid(1);

    // Windows-form paths are matched on their text, whatever system this is.
    const QString win = QString(p).replace('/', '\\');
    for (const char* prefix : kWindows) {
        if (win.startsWith(QString::fromUtf8(prefix), Qt::CaseInsensitive)) {
            out.error = std::string("安全限制：不允许操作 ") + prefix;
            return out;
        }
    }
    // The Windows check runs first, so an empty path reaches this point and gets the empty-path
    // message.
    if (p.isEmpty()) {
        out.error = "路径不能为空";
        return out;
    }

    std::error_code ec;
    // An empty cwd_in means the process's current directory; if that cannot be read, cwd is empty
    // and a relative path stays relative.
    const fs::path cwd = cwd_in.empty() ? fs::current_path(ec) : fs::u8path(cwd_in);
    fs::path abs = fs::u8path(p.toStdString());
    if (abs.is_relative()) abs = cwd / abs;
    // lexically_normal folds . and .. without touching the disk, so /home/u/../../etc/x becomes
    // /etc/x and is caught below.
    abs = abs.lexically_normal();
    // A trailing separator leaves an empty filename: /tmp/dir/ becomes /tmp/dir, so the last part
    // taken below is dir.
    if (abs.has_filename() == false && abs.has_parent_path() && abs != abs.root_path())
        abs = abs.parent_path();  // "dir/" names dir itself
    // The directories are resolved; the last part stays itself, so a link is acted on as a
    // link. What it points to is checked too, so a link into a protected tree is refused.
    const fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
    // If the parent cannot be resolved, the unresolved one is used; acted keeps the final name as
    // given under real directories.
    const fs::path acted = (ec ? abs.parent_path() : parent) / abs.filename();
    // target follows a final symlink; when it cannot be resolved, ec is set and acted is checked
    // in its place below.
    const fs::path target = fs::weakly_canonical(acted, ec);
    auto protected_prefix = [](const fs::path& path) -> const char* {
        const std::string s = path.generic_string();
        for (const char* prefix : kPosix) {
            const std::string pre = prefix;
            if (s == pre || s.rfind(pre + "/", 0) == 0) return prefix;
        }
        return nullptr;
    };
    // The normalised path, the path with resolved directories and what a final link points to are
    // all checked, so a link at /home/u/l pointing into /etc is refused although its own path is
    // allowed.
    for (const fs::path& candidate : {abs, acted, ec ? acted : target}) {
        if (const char* prefix = protected_prefix(candidate)) {
            out.error = std::string("安全限制：不允许操作 ") + prefix;
            return out;
        }
    }
    out.allowed = true;
    // The path handed back is the resolved-directory form, so later operations act on a link
    // itself rather than on its target.
    out.path = acted.u8string();
    return out;
}

namespace handlers {

// Logs the missing facilities once per process, however often it is called; a facility set later
// is not reported again.
void log_missing_facilities() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!take(g_web))
            qCWarning(lcHandlers).noquote() << QStringLiteral("网页导航组件不可用，网页工具将无法使用");
        if (!take(g_paint))
            qCWarning(lcHandlers).noquote() << QStringLiteral("画图工具加载失败: 画图组件未加载");
        if (!take(g_image))
            qCWarning(lcHandlers).noquote() << QStringLiteral("图片生成工具加载失败: 图像生成子代理未加载");
        // Search needs either key; search_tool tries SerpAPI first and Tavily second.
        if (!env::contains("SERPAPI_API_KEY") && !env::contains("TAVILY_API_KEY"))
            qCWarning(lcHandlers).noquote() << QStringLiteral(
                "搜索服务未配置（SERPAPI_API_KEY / TAVILY_API_KEY），search_tool 将无法使用");
    });
}

// Hands out a copy of the navigator factory taken under the lock; it may be empty.
WebNavigatorFactory web_navigator_factory() {
    return take(g_web);
}

// ---- Web tools -------------------------------------------------------------------------------

std::string web_tool(WebNavigator* nav, const std::string& tool, const json& a) {
    // A null navigator gives an error for every tool, with setup advice only for web_navigate.
    if (!nav) {
        if (tool == "web_navigate")
            return "错误：网页控制功能不可用，请检查浏览器自动化驱动（ChromeDriver）和 Chrome "
                   "浏览器是否已正确安装配置";
        return "错误：网页控制功能不可用";
    }
    const std::string group_default = "默认";
    if (tool == "web_navigate") {
        const std::string target = str(a, "target");
        try {
            return nav->go_to(target) ? "已成功导航到: " + target : "导航失败: " + target;
        } catch (const std::exception& e) {
            return std::string("导航出错: ") + e.what();
        }
    }
    if (tool == "web_new_tab") {
        // A missing target opens a blank page.
        const std::string target = str(a, "target", "about:blank");
        try {
            return nav->new_tab(target) ? "已在新标签页打开: " + target : "打开新标签页失败: " + target;
        } catch (const std::exception& e) {
            return std::string("打开新标签页出错: ") + e.what();
        }
    }
    if (tool == "web_add_favorite") {
        const std::string name = str(a, "name"), url = str(a, "url"), group = str(a, "group", group_default);
        try {
            nav->add_favorite(name, url, group);
            return "已收藏: [" + group + "] " + name + " -> " + url;
        } catch (const std::exception& e) {
            return std::string("添加收藏失败: ") + e.what();
        }
    }
    // The two list tools share one body: favs picks the source, the row format and the texts, and
    // the empty-result text names the group only when one was given.
    if (tool == "web_list_favorites" || tool == "web_list_search_templates") {
        const bool favs = tool == "web_list_favorites";
        const std::string group = str(a, "group");
        try {
            std::vector<std::string> rows;
            if (favs)
                for (const auto& f : nav->list_favorites(group))
                    rows.push_back("  [" + f.group + "] " + f.name + " - " + f.url);
            else
                for (const auto& t : nav->list_search_templates(group))
                    rows.push_back("  [" + t.group + "] " + t.name + " - " + t.url_template);
            if (rows.empty())
                return std::string(favs ? "收藏夹为空" : "没有搜索模板") +
                       (group.empty() ? "" : "（分组: " + group + "）");
            std::string out =
                std::string(favs ? "收藏夹 (" : "搜索模板 (") + std::to_string(rows.size()) + " 项)：\n";
            for (const auto& r : rows) out += r + "\n";
            return out;
        } catch (const std::exception& e) {
            return std::string(favs ? "列出收藏失败: " : "列出搜索模板失败: ") + e.what();
        }
    }
    // The name is passed as read, possibly empty; the group defaults as for the other favorite
    // tools.
    if (tool == "web_current_to_favorite") {
        const std::string group = str(a, "group", group_default);
        try {
            return nav->current_page_to_favorite(str(a, "name"), group) ? "已将当前页面收藏到 [" + group + "]"
                                                                        : std::string("收藏当前页面失败");
        } catch (const std::exception& e) {
            return std::string("收藏当前页面出错: ") + e.what();
        }
    }
    if (tool == "web_search_on_site") {
        const std::string site = str(a, "site"), query = str(a, "query");
        try {
            return nav->search_on_site(site, query) ? "已在 [" + site + "] 搜索: " + query
                                                    : "搜索失败，未找到搜索模板 '" + site + "'";
        } catch (const std::exception& e) {
            return std::string("搜索出错: ") + e.what();
        }
    }
    if (tool == "web_add_search_template") {
        const std::string name = str(a, "name"), url = str(a, "url_template"),
                          group = str(a, "group", group_default);
        // A template without the {query} placeholder is refused before the navigator is called, so
        // it is never stored.
        if (url.find("{query}") == std::string::npos) return "错误：URL模板中必须包含 {query} 占位符";
        try {
            nav->add_search_template(name, url, group);
            return "已添加搜索模板: [" + group + "] " + name + " -> " + url;
        } catch (const std::exception& e) {
            return std::string("添加搜索模板失败: ") + e.what();
        }
    }
    if (tool == "web_remove_search_template") {
        const std::string name = str(a, "name");
        try {
            return nav->remove_search_template(name) ? "已删除搜索模板: " + name : "未找到搜索模板: " + name;
        } catch (const std::exception& e) {
            return std::string("删除搜索模板失败: ") + e.what();
        }
    }
    // Names that match no branch above end here rather than throwing.
    return "错误: 未知网页工具 " + tool;
}

// ---- Memory and knowledge ----------------------------------------------------------------------

std::string save_to_memory(const std::string& user_id, const std::string& content) {
    // The provider is built per user through memory_provider_factory; the saved exchange is the
    // user's text plus a confirming assistant message, tagged user_marked, and a non-null error
    // field in the result is thrown and so reported as failure.
    try {
        const auto factory = memory_provider_factory();
        if (!factory) throw std::runtime_error("长期记忆模块不可用");
        const auto memory = factory(user_id);
        if (!memory) throw std::runtime_error("长期记忆模块不可用");
        const json messages =
            json::array({json{{"role", "user"}, {"content", content}},
                         json{{"role", "assistant"}, {"content", "好的，我已记住：" + content}}});
        const json result =
            memory->add_memory(messages, json{{"user_marked", true}}, "persistent", "user_marked");
        if (result.is_object() && result.contains("error") && !result["error"].is_null())
            throw std::runtime_error(py_str(result["error"]));
        return "已保存到长期记忆：" + content;
    } catch (const std::exception& e) {
        return std::string("保存记忆失败: ") + e.what();
    }
}

namespace {
// Built afresh on each call from the knowledge factory; a missing factory or a null result throws,
// which each knowledge handler turns into its own failure text.
std::shared_ptr<KnowledgeDomains> knowledge() {
    const auto factory = take(g_knowledge);
    std::shared_ptr<KnowledgeDomains> k = factory ? factory() : nullptr;
    if (!k) throw std::runtime_error("知识域模块不可用");
    return k;
}
}  // namespace

std::string search_knowledge_domain(const std::string& query, const std::string& domain) {
    try {
        // At most three hits are asked for; each becomes a header line, its content cut to 500
        // with "...", and a blank line.
        const auto hits = knowledge()->search(query, 3, domain);
        if (hits.empty()) return "未在知识库中找到相关内容。";
        std::vector<std::string> lines;
        for (const auto& h : hits) {
            lines.push_back("[" + h.domain + "/" + h.filename + "] " + h.title);
            lines.push_back(cut(h.content, 500, "..."));
            lines.push_back("");
        }
        return join(lines, "\n");
    } catch (const std::exception& e) {
        return std::string("知识域检索失败: ") + e.what();
    }
}

std::string write_knowledge_note(const std::string& filename, const std::string& content) {
    try {
        return knowledge()->write_note(filename, content);
    } catch (const std::exception& e) {
        return std::string("写入知识笔记失败: ") + e.what();
    }
}

std::string list_knowledge_notes() {
    try {
        const auto notes = knowledge()->list_notes();
        if (notes.empty()) return "ai_notes/ 目录下暂无笔记。";
        std::vector<std::string> lines = {"共 " + std::to_string(notes.size()) + " 个笔记:"};
        for (const auto& n : notes)
            lines.push_back("- " + n.filename + "  (" + QString::number(n.size_kb, 'f', 1).toStdString() +
                            "KB, " + n.modified + ")");
        return join(lines, "\n");
    } catch (const std::exception& e) {
        return std::string("列出知识笔记失败: ") + e.what();
    }
}

// ---- File management --------------------------------------------------------------------------

std::string move_file(const std::string& source, const std::string& destination) {
    // Both ends pass guard_path before the disk is touched; the source's existence uses
    // symlink_status, so a dangling link can still be moved.
    const GuardedPath src = guard_path(source);
    if (!src.allowed) return src.error;
    const GuardedPath dst = guard_path(destination);
    if (!dst.allowed) return dst.error;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(fs::u8path(src.path), ec))) return "源路径不存在: " + source;
    try {
        fs::path to = fs::u8path(dst.path);
        // Moving onto an existing directory puts the source inside it.
        if (fs::is_directory(to)) to /= fs::u8path(src.path).filename();
        // Missing parent directories of the destination are created, then an existing target is
        // refused rather than overwritten.
        if (to.has_parent_path()) fs::create_directories(to.parent_path());
        if (fs::exists(fs::symlink_status(to, ec))) throw std::runtime_error("目标已存在: " + to.u8string());
        fs::rename(fs::u8path(src.path), to, ec);
        // rename cannot cross file systems; then the tree is copied with links kept as links and
        // the source removed after the copy, while any other rename error is thrown and reported
        // through the catch.
        if (ec == std::errc::cross_device_link) {
            ec.clear();
            fs::copy(fs::u8path(src.path), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::remove_all(fs::u8path(src.path));
        } else if (ec) {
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
    // new_name must be a plain name in the same directory: separators, empty, . and .. are all
    // refused with the same message.
    if (new_name.find('/') != std::string::npos || new_name.find('\\') != std::string::npos)
        return "new_name 只能是纯文件名，不能包含路径分隔符";
    if (new_name.empty() || new_name == "." || new_name == "..")
        return "new_name 只能是纯文件名，不能包含路径分隔符";
    const fs::path new_path = old_path.parent_path() / fs::u8path(new_name);
    // An existing entry, even a dangling link, blocks the rename rather than being replaced.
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
    const auto status = fs::symlink_status(p, ec);
    if (!fs::exists(status)) return "文件不存在: " + path;
    // Directories are refused; since symlink_status is used, a link to a directory is not one
    // here, and removing it leaves its target alone.
    if (fs::is_directory(status))
        return "不能删除目录。如需删除空目录，请使用 execute_cmd_command 执行 rmdir 命令。";
    fs::remove(p, ec);
    if (ec) return "删除失败: " + ec.message();
    return "已删除: " + path;
}

// ---- Documents ---------------------------------------------------------------------------------

std::string analyze_pdf(const std::string& file_path, int page) {
    const GuardedPath g = guard_path(file_path);
    if (!g.allowed) return g.error;
    std::error_code ec;
    // The regular-file check follows links, so a link to a PDF is read; the suffix is tested on
    // the guarded path, the link's own name.
    if (!fs::is_regular_file(fs::u8path(g.path), ec)) return "文件不存在: " + file_path;
    if (!ends_with_ci(g.path, ".pdf")) return "此工具仅支持 .pdf 文件";
    try {
        const std::vector<std::string> pages = pdf_page_texts(read_all(g.path));
        if (pages.empty()) return "PDF 文件无内容";
        const int total = static_cast<int>(pages.size());
        // Up to five pages from page on, zero-based: 12 pages and page 10 give start 10 and taken
        // 2, shown as pages 11-12; page 20 gives taken 0 and only the header; a negative page
        // starts at 0.
        const int start = std::max(0, page);
        const int taken = std::max(0, std::min(5, total - start));
        std::vector<std::string> lines = {"PDF 共 " + std::to_string(total) + " 页，当前显示第 " +
                                          std::to_string(start + 1) + "-" + std::to_string(start + taken) +
                                          " 页:\n"};
        for (int i = start; i < start + taken; ++i) {
            const std::string text = trim(pages[static_cast<std::size_t>(i)]);
            // Blank pages are skipped but still count toward the five.
            if (!text.empty()) lines.push_back("--- 第 " + std::to_string(i + 1) + " 页 ---\n" + text);
        }
        // The whole text is cut to 3000 with a note pointing to the page argument.
        return cut(join(lines, "\n"), 3000, "\n... (内容已截断，可用 page 参数查看后续页)");
    } catch (const std::exception& e) {
        return std::string("读取 PDF 失败: ") + e.what();
    }
}

std::string analyze_word(const std::string& file_path) {
    const GuardedPath g = guard_path(file_path);
    if (!g.allowed) return g.error;
    std::error_code ec;
    if (!fs::is_regular_file(fs::u8path(g.path), ec)) return "文件不存在: " + file_path;
    if (!ends_with_ci(g.path, ".docx")) return "此工具仅支持 .docx 文件";
    try {
        // Paragraphs and cells are trimmed and blanks dropped; tables are numbered by position,
        // empty ones included, and a row's cells are joined with " | ".
        const WordContent doc = read_docx(read_all(g.path));
        std::vector<std::string> parts;
        std::vector<std::string> paras;
        for (const auto& p : doc.paragraphs)
            if (!trim(p).empty()) paras.push_back(trim(p));
        if (!paras.empty()) parts.push_back("【正文内容】\n" + join(paras, "\n"));
        int n = 0;
        for (const auto& table : doc.tables) {
            ++n;
            std::vector<std::string> rows;
            for (const auto& row : table) {
                std::vector<std::string> cells;
                for (const auto& c : row)
                    if (!trim(c).empty()) cells.push_back(trim(c));
                if (!cells.empty()) rows.push_back(join(cells, " | "));
            }
            if (!rows.empty()) parts.push_back("【表格 " + std::to_string(n) + "】\n" + join(rows, "\n"));
        }
        // No text from paragraphs or tables, as in a blank or image-only document, gives its own
        // message.
        if (parts.empty()) return "Word 文档无有效文本内容（可能是空白文档或纯图片）";
        return cut(join(parts, "\n\n"), 3000, "\n... (内容已截断)");
    } catch (const std::exception& e) {
        return std::string("读取 Word 文件失败: ") + e.what();
    }
}

// ---- Bilibili ------------------------------------------------------------------------------------

namespace {

// The cookie list the web-navigation component keeps for the Bilibili host.
std::optional<json> bilibili_cookies(const std::string& app_dir) {
    // An empty app_dir means the application's directory; the www host file is tried before the
    // bare host, and a present but unparsable file throws rather than falling back to the other.
    const QString base = app_dir.empty() ? QCoreApplication::applicationDirPath() : q(app_dir);
    const QString dir = base + "/web_data/web_turnto_cookies/";
    for (const char* name : {"www.bilibili.com.json", "bilibili.com.json"}) {
        const QString path = dir + name;
        if (!QFileInfo::exists(path)) continue;
        const std::string text = read_all(path.toStdString());
        json list = json::parse(text, nullptr, false);
        if (list.is_discarded()) throw std::runtime_error("Cookie 文件格式错误");
        return list;
    }
    return std::nullopt;
}

// Sends the cookie with a fixed Referer and User-Agent and passes the cookie values as secrets;
// responses are limited to 16 MiB and 20 seconds idle, and a transport error, non-2xx status or
// non-JSON body throws.
json get_json(const std::string& url, const std::string& cookie, const std::vector<std::string>& secrets) {
    http::Request req;
    req.url = url;
    req.headers = {
        {"Cookie", cookie},
        {"Referer", "https://www.bilibili.com/"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36"}};
    req.secrets = secrets;
    req.idle_timeout_s = 20;
    req.max_body_bytes = 16u << 20;
    const http::Response r = http::perform(req);
    if (!r.error.empty() || r.status < 200 || r.status >= 300)
        throw std::runtime_error(http::describe_failure(r, req));
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) throw std::runtime_error("B 站接口返回的不是 JSON");
    return body;
}

}  // namespace

// Accepts a bare BV id or any text containing bilibili.com, from which the first BV run is taken;
// the result must then be BV plus word characters only.
std::string analyze_bilibili(const std::string& input, const std::string& app_dir) {
    static const QRegularExpression bv_anywhere(QStringLiteral("BV\\w+"));
    static const QRegularExpression bv_whole(QStringLiteral("^BV\\w+$"));
    std::string bv = trim(input);
    if (QString::fromStdString(bv).contains(QStringLiteral("bilibili.com"), Qt::CaseInsensitive)) {
        const auto m = bv_anywhere.match(q(bv));
        if (!m.hasMatch()) return "无法从 URL 中提取 BV 号";
        bv = m.captured(0).toStdString();
    }
    if (!bv_whole.match(q(bv)).hasMatch()) return "BV 号格式不正确，应为 BV 开头的字符串";
    try {
        const auto cookies = bilibili_cookies(app_dir);
        if (!cookies) return "未找到 B 站 Cookie 文件，请先通过浏览器登录 B 站（使用 web_navigate）";
        // Only SESSDATA is required; bili_jct and buvid3 may stay empty, and a later cookie with
        // the same name overrides an earlier one.
        std::string sessdata, bili_jct, buvid3;
        if (cookies->is_array())
            for (const auto& c : *cookies) {
                if (!c.is_object()) continue;
                const std::string name = c.value("name", std::string()),
                                  value = c.value("value", std::string());
                if (name == "SESSDATA") sessdata = value;
                if (name == "bili_jct") bili_jct = value;
                if (name == "buvid3") buvid3 = value;
            }
        if (sessdata.empty()) return "Cookie 中缺少 SESSDATA，请重新登录 B 站";
        const std::string cookie = "SESSDATA=" + sessdata + "; bili_jct=" + bili_jct + "; buvid3=" + buvid3;
        const std::vector<std::string> secrets = {sessdata, bili_jct};
        // BILIBILI_API_BASE, when set, replaces the API host for every request below.
        const std::string api = env::value("BILIBILI_API_BASE", "https://api.bilibili.com");

        const json view =
            get_json(api + "/x/web-interface/view?bvid=" + http::url_encode(bv), cookie, secrets);
        // The view reply needs code 0 and an object data; otherwise its message, or a default, is
        // thrown and reported as the extraction failure.
        if (view.value("code", -1) != 0 || !view.contains("data") || !view["data"].is_object())
            throw std::runtime_error("视频信息获取失败: " + view.value("message", std::string("未知错误")));
        const json& data = view["data"];
        const std::string title = data.value("title", std::string("未知视频"));
        std::vector<long long> cids;
        // Each page's cid is collected; the top-level cid is used only when no page gave one.
        if (data.contains("pages") && data["pages"].is_array())
            for (const auto& p : data["pages"])
                if (p.is_object() && p.contains("cid") && p["cid"].is_number_integer())
                    cids.push_back(p["cid"].get<long long>());
        if (cids.empty() && data.contains("cid") && data["cid"].is_number_integer())
            cids.push_back(data["cid"].get<long long>());

        std::vector<std::string> docs;
        // One fetch per part: only the first subtitle track is used, and parts without subtitles
        // are skipped rather than failing the call; each part gives a document headed by the same
        // title.
        for (const long long cid : cids) {
            const json player =
                get_json(api + "/x/player/v2?bvid=" + http::url_encode(bv) + "&cid=" + std::to_string(cid),
                         cookie, secrets);
            // A missing level along data.subtitle.subtitles yields the empty default, so a part
            // without subtitles just has no tracks.
            const json subs = player.value("data", json::object())
                                  .value("subtitle", json::object())
                                  .value("subtitles", json::array());
            if (!subs.is_array() || subs.empty() || !subs[0].is_object()) continue;
            std::string url = subs[0].value("subtitle_url", std::string());
            // A protocol-relative URL gets https: so it can be fetched.
            if (url.rfind("//", 0) == 0) url = "https:" + url;
            if (url.empty()) continue;
            const json sub = get_json(url, cookie, secrets);
            std::vector<std::string> lines;
            if (sub.contains("body") && sub["body"].is_array())
                for (const auto& line : sub["body"])
                    if (line.is_object() && line.contains("content") && line["content"].is_string())
                        lines.push_back(line["content"].get<std::string>());
            if (lines.empty()) continue;
            docs.push_back("视频: " + title + "\n\n" + join(lines, " "));
        }
        // The joined documents are cut to 3000 with a truncation note.
        if (docs.empty()) return "未获取到视频字幕内容（该视频可能没有字幕/CC）";
        return cut(join(docs, "\n\n"), 3000, "\n... (字幕内容已截断)");
    } catch (const std::exception& e) {
        return std::string("提取 B 站视频失败: ") + e.what();
    }
}

// ---- Paint -------------------------------------------------------------------------------------

std::string paint_call(const std::string& tool, const json& a) {
    // A factory that throws is treated like a missing one, giving the unavailable text.
    const auto factory = take(g_paint);
    std::shared_ptr<PaintApi> api;
    try {
        api = factory ? factory() : nullptr;
    } catch (const std::exception&) {
        api.reset();
    }
    // The unavailable text carries setup advice only for open_paint_tool.
    if (!api) {
        if (tool == "open_paint_tool") return "画图工具不可用，请检查画图工具组件是否完整";
        return "画图工具不可用";
    }
    // Prints an argument with py_str, or the given fallback when it is missing or null; a nullptr
    // fallback makes py_str print a JSON null.
    auto v = [&](const char* key, const json& fallback) {
        return py_str(a.is_object() && a.contains(key) && !a[key].is_null() ? a[key] : fallback);
    };
    struct Row {
        const char* tool;
        const char* function;
        const char* failure;
    };
    // Maps each drawing tool to the PaintApi function it calls and the prefix of its failure text;
    // the argument object is passed on unchanged.
    static const Row rows[] = {
        {"open_paint_tool", "open_paint_app", "打开画图工具失败: "},
        {"paint_clear_canvas", "clear_paint", "清空画布失败: "},
        {"paint_draw_line", "draw_line", "画线失败: "},
        {"paint_draw_rectangle", "draw_rectangle", "画矩形失败: "},
        {"paint_draw_oval", "draw_oval", "画椭圆失败: "},
        {"paint_draw_text", "draw_text", "添加文字失败: "},
        {"paint_draw_sector", "draw_sector", "绘制扇形失败: "},
        {"paint_draw_dot", "draw_dot", "绘制圆点失败: "},
        {"paint_draw_dashed_line", "draw_dashed_line", "绘制虚线失败: "},
        {"paint_draw_grid", "draw_grid", "绘制网格失败: "},
        {"paint_draw_3d_box", "draw_3d_box", "绘制3D盒失败: "},
        {"paint_draw_3d_scene", "draw_3d_scene", "绘制3D场景失败: "},
        {"paint_draw_cube", "draw_cube", "绘制立方体失败: "},
    };
    try {
        // paint_get_result and paint_wait_complete have their own calls and failure texts, so they
        // are handled before the table lookup.
        if (tool == "paint_get_result") {
            try {
                const double wait = number(a, "wait_seconds", 2.0);
                // The wait is capped at 60 seconds and blocks the calling thread; zero or negative
                // skips it: 2.5 sleeps 2500 ms, 90 sleeps 60000 ms.
                if (wait > 0)
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(static_cast<long long>(std::min(wait, 60.0) * 1000)));
                // With save, the default, only save_drawing's path is reported; otherwise
                // get_drawing_result is asked without waiting, and its screenshot, completion flag
                // or message decides the text.
                if (boolean(a, "save", true)) {
                    const json path = api->call("save_drawing", json::object());
                    if (path.is_string() && !path.get<std::string>().empty())
                        return "绘图已完成！截图已保存到: " + path.get<std::string>();
                    return "绘图已完成，但截图保存失败";
                }
                const json r =
                    api->call("get_drawing_result", json{{"include_screenshot", true}, {"wait_timeout", 0}});
                if (r.is_object() && r.contains("screenshot_path") && r["screenshot_path"].is_string() &&
                    !r["screenshot_path"].get<std::string>().empty())
                    return "绘图已完成！截图: " + r["screenshot_path"].get<std::string>();
                if (r.is_object() && r.value("completed", false)) return "绘图已完成，但无法获取截图";
                const std::string message = r.is_object() ? r.value("message", std::string()) : std::string();
                return message.empty() ? "绘图工具未响应" : message;
            } catch (const std::exception& e) {
                return std::string("获取绘图结果失败: ") + e.what();
            }
        }
        if (tool == "paint_wait_complete") {
            const double timeout = number(a, "timeout", 10.0);
            try {
                const json ok = api->call("wait_for_drawing_complete", json{{"timeout", timeout}});
                if (ok.is_boolean() && ok.get<bool>()) return "绘图任务已完成";
                // The timeout is printed with py_str, in its JSON form.
                return "等待绘图完成超时（" + py_str(json(timeout)) + "秒）";
            } catch (const std::exception& e) {
                return std::string("等待失败: ") + e.what();
            }
        }
        const Row* row = nullptr;
        // A linear scan over the table; each tool name appears in it once.
        for (const auto& r : rows)
            if (tool == r.tool) row = &r;
        if (!row) return "错误: 未知画图工具 " + tool;
        try {
            const json result = api->call(row->function, a);
            // A command that never reached the queue is a failure, not a drawing.
            if (result.is_boolean() && !result.get<bool>()) {
                if (tool == "open_paint_tool") return "画图工具打开失败";
                return std::string(row->failure) + "绘图指令未能送达画图工具";
            }
            // The success texts echo the arguments, not what PaintApi returned; any result other
            // than false counts as success.
            const std::string xy1 = "(" + v("x1", nullptr) + "," + v("y1", nullptr) + ")";
            const std::string xy2 = "(" + v("x2", nullptr) + "," + v("y2", nullptr) + ")";
            const std::string xy = "(" + v("x", nullptr) + "," + v("y", nullptr) + ")";
            if (tool == "open_paint_tool") return "画图工具已打开。可以使用 paint_draw_* 工具进行绘图。";
            if (tool == "paint_clear_canvas") return "画布已清空";
            if (tool == "paint_draw_line") return "已画线: " + xy1 + " -> " + xy2;
            if (tool == "paint_draw_rectangle") return "已画矩形: " + xy1 + " -> " + xy2;
            if (tool == "paint_draw_oval") return "已画椭圆: " + xy1 + " -> " + xy2;
            if (tool == "paint_draw_text") return "已添加文字 '" + v("text", "") + "' 在 " + xy;
            if (tool == "paint_draw_sector")
                return "已绘制扇形: 圆心(" + v("cx", nullptr) + "," + v("cy", nullptr) + ") 半径" +
                       v("radius", 100) + " 角度" + v("start_angle", 0) + "°-" + v("end_angle", 45) + "°";
            if (tool == "paint_draw_dot")
                return "已绘制圆点: " + xy + " 大小" + v("size", 10) + " 颜色" + v("color", "black");
            if (tool == "paint_draw_dashed_line") return "已绘制虚线: " + xy1 + " -> " + xy2;
            if (tool == "paint_draw_grid")
                return "已绘制网格: " + v("rows", 5) + "行 x " + v("cols", 5) + "列 间距" + v("spacing", 50) +
                       "px";
            if (tool == "paint_draw_3d_box")
                return "已绘制3D盒: " + xy1 + "->" + xy2 + " 深度" + v("depth", 30) + " 光影" +
                       (boolean(a, "shading", true) ? "开" : "关");
            if (tool == "paint_draw_3d_scene") {
                // Only the number of shapes is reported; a missing or non-array shapes gives 0.
                const std::size_t n =
                    a.is_object() && a.contains("shapes") && a["shapes"].is_array() ? a["shapes"].size() : 0;
                return "已绘制3D场景: " + std::to_string(n) + "个形状";
            }
            // paint_draw_cube is the only table entry left at this point.
            return "已绘制立方体: " + xy + " 边长" + v("size", 100) + " 深度" + v("depth", 30);
        } catch (const std::exception& e) {
            return std::string(row->failure) + e.what();
        }
    } catch (const std::exception& e) {
        return std::string("画图工具调用失败: ") + e.what();
    }
}

// ---- Image generation ------------------------------------------------------------------------------

std::string image_generator(const std::string& description, const std::optional<std::string>& image_path) {
    static const char* const kModels[] = {"doubao-seedream-4-5-251128", "doubao-seedream-5-0-260128",
                                          "doubao-seedream-5-0-260128"};
    const auto generator = take(g_image);
    if (!generator) return "图片生成工具不可用";
    // The random generator is seeded once and shared, so its own mutex guards each draw of an
    // index from 0 to 2.
    static std::mutex rng_mutex;
    static std::mt19937 rng{std::random_device{}()};
    std::string model;
    {
        std::lock_guard<std::mutex> lock(rng_mutex);
        model = kModels[std::uniform_int_distribution<int>(0, 2)(rng)];
    }
    // The generator is called outside any try, and an unsuccessful result returns its error text
    // unchanged.
    const ImageResult result = generator(model, description);
    if (!result.success) return result.error;

    // Only a base name from the model is honoured: the file always lands in images/.
    QString name = image_path ? QFileInfo(q(*image_path).replace('\\', '/')).fileName() : QString();
    // An empty, . or .. name gets a timestamped default, and a name without a suffix gets .png:
    // image_path "a/b/cat" becomes images/cat.png.
    if (name.isEmpty() || name == "." || name == "..")
        name = "image_" + QDateTime::currentDateTime().toString("yyyyMMddHHmmss") + ".png";
    if (QFileInfo(name).suffix().isEmpty()) name += ".png";
    // The path is relative to the working directory, as is the images directory created below.
    const QString path = "images/" + name;
    const std::string head = "使用" + model + "模型生成的图像url为" + result.image_url;
    try {
        if (!QDir().mkpath("images")) throw std::runtime_error("无法创建 images 目录");
        http::Request req;
        req.url = result.image_url;
        req.idle_timeout_s = 60;
        req.follow_redirects = true;
        // Redirects are followed with a 60-second idle limit, and the body is written as received.
        const http::Response r = http::perform(req);
        if (!r.error.empty() || r.status < 200 || r.status >= 300)
            throw std::runtime_error(http::describe_failure(r, req));
        QString error;
        // A failed download or write still returns the URL head with the error, so the URL reaches
        // the user.
        if (!files::write_atomic(path, QByteArray::fromStdString(r.body), &error))
            throw std::runtime_error(error.toStdString());
    } catch (const std::exception& e) {
        return head + "，但图片保存失败: " + e.what();
    }
    // The image is opened only after the save succeeded.
    utilities::open_file(QFileInfo(path).absoluteFilePath().toStdString());
    return head + "，当前图像保存在" + path.toStdString() + "，已打开图片浏览器";
}

// ---- Web search ----------------------------------------------------------------------------------

namespace {

// Tries the answer box first (answer, then snippet, then result; the first non-empty string wins),
// else up to three organic results as title: snippet (link); an error field or no results throws
// so search_tool moves on to Tavily.
std::string serpapi(const std::string& question) {
    const std::string key = env::value("SERPAPI_API_KEY");
    if (key.empty()) throw std::runtime_error("未配置 SERPAPI_API_KEY");
    http::Request req;
    req.url = env::value("SERPAPI_BASE_URL", "https://serpapi.com") + "/search.json?" +
              http::query_string({{"engine", "google"}, {"q", question}, {"api_key", key}});
    req.secrets = {key};
    req.idle_timeout_s = 30;
    const http::Response r = http::perform(req);
    if (!r.error.empty() || r.status < 200 || r.status >= 300)
        throw std::runtime_error(http::describe_failure(r, req));
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw std::runtime_error("SerpAPI 返回的不是 JSON");
    if (body.contains("error")) throw std::runtime_error(py_str(body["error"]));
    if (body.contains("answer_box") && body["answer_box"].is_object()) {
        const json& box = body["answer_box"];
        for (const char* k : {"answer", "snippet", "result"})
            if (box.contains(k) && box[k].is_string() && !box[k].get<std::string>().empty())
                return box[k].get<std::string>();
    }
    std::vector<std::string> lines;
    if (body.contains("organic_results") && body["organic_results"].is_array())
        for (const auto& item : body["organic_results"]) {
            if (!item.is_object()) continue;
            lines.push_back(item.value("title", std::string()) + ": " + item.value("snippet", std::string()) +
                            " (" + item.value("link", std::string()) + ")");
            // Stops at three lines; non-object items are skipped without counting.
            if (lines.size() == 3) break;
        }
    if (lines.empty()) throw std::runtime_error("SerpAPI 没有结果");
    return join(lines, "\n");
}

// Posts the question with max_results 3 and a Bearer key; unlike serpapi, no results give an empty
// string rather than throwing.
std::string tavily(const std::string& question) {
    const std::string key = env::value("TAVILY_API_KEY");
    if (key.empty()) throw std::runtime_error("未配置 TAVILY_API_KEY");
    http::Request req;
    req.method = "POST";
    req.url = env::value("TAVILY_BASE_URL", "https://api.tavily.com") + "/search";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
    req.body = json{{"query", question}, {"max_results", 3}}.dump();
    req.secrets = {key};
    req.idle_timeout_s = 30;
    const http::Response r = http::perform(req);
    if (!r.error.empty() || r.status < 200 || r.status >= 300)
        throw std::runtime_error(http::describe_failure(r, req));
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw std::runtime_error("Tavily 返回的不是 JSON");
    std::vector<std::string> lines;
    if (body.contains("results") && body["results"].is_array())
        for (const auto& item : body["results"]) {
            if (!item.is_object()) continue;
            lines.push_back(item.value("title", std::string()) + ": " + item.value("content", std::string()) +
                            " (" + item.value("url", std::string()) + ")");
        }
    return join(lines, "\n");
}

}  // namespace

// A SerpAPI failure is only logged; Tavily then runs, and an empty Tavily result returns an empty
// string without the prefix.
std::string search_tool(const std::string& question) {
    try {
        return "搜索结果：" + serpapi(question);
    } catch (const std::exception& e) {
        qCWarning(lcHandlers).noquote() << QStringLiteral("SerpAPI 搜索失败: %1").arg(q(e.what()));
    }
    try {
        const std::string result = tavily(question);
        return result.empty() ? std::string() : "搜索结果：" + result;
    } catch (const std::exception& e) {
        return std::string("搜索失败: ") + e.what() + "。请检查网络连接。";
    }
}

}  // namespace handlers

}  // namespace lumora::ai
