// The web: a browser session driven through the navigator its module plugs in, with favourites
// and per-site search templates.
#include <QLoggingCategory>
#include <QString>

#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "utilities/web_turnto.h"

namespace lumora::ai {

using namespace tools;

namespace {
// Holds the factory a module installs through set_web_navigator_factory. WebSession::browser reads
// it on every rebuild, and an empty factory means no browser can be made.
Slot<WebNavigatorFactory> g_web;

// The desktop's WebTurnto behind the control layer's navigator interface: a visible browser,
// cookies kept automatically.
class TurntoNavigator : public WebNavigator {
  public:
    // Each navigator owns one WebTurnto, built with default options, for its whole lifetime.
    TurntoNavigator() : web_(web::WebTurnto::Options{}) {}
    bool alive() override { return web_.alive(); }
    void close() override { web_.close(); }
    bool go_to(const std::string& target) override { return web_.go_to(target); }
    bool new_tab(const std::string& target) override { return web_.new_tab(target); }
    void add_favorite(const std::string& name, const std::string& url, const std::string& group) override {
        web_.add_favorite(name, url, group);
    }
    // Copies each favourite into the interface's Favorite, passing group, name and url, in the
    // order the browser returns them.
    std::vector<Favorite> list_favorites(const std::string& group) override {
        std::vector<Favorite> out;
        for (const auto& f : web_.list_favorites(group)) out.push_back({f.group, f.name, f.url});
        return out;
    }
    bool current_page_to_favorite(const std::string& name, const std::string& group) override {
        return web_.current_page_to_favorite(name, group);
    }
    bool search_on_site(const std::string& site, const std::string& query) override {
        return web_.search_on_site(site, query);
    }
    void add_search_template(const std::string& name, const std::string& url_template,
                             const std::string& group) override {
        web_.add_search_template(name, url_template, group);
    }
    // Converts each template the same way, passing group, name and url template.
    std::vector<SearchTemplate> list_search_templates(const std::string& group) override {
        std::vector<SearchTemplate> out;
        for (const auto& t : web_.list_search_templates(group))
            out.push_back({t.group, t.name, t.url_template});
        return out;
    }
    bool remove_search_template(const std::string& name) override {
        return web_.remove_search_template(name);
    }

  private:
    web::WebTurnto web_;
};
}  // namespace

void set_web_navigator_factory(WebNavigatorFactory factory) {
    g_web.set(std::move(factory));
}

// Installs the default factory, replacing any factory set before. Each call of that factory builds
// a fresh TurntoNavigator.
void register_web_navigator() {
    set_web_navigator_factory([] { return std::make_shared<TurntoNavigator>(); });
}

namespace handlers {

// Returns a copy taken under the slot's lock, so the caller can invoke the factory without holding
// that lock.
WebNavigatorFactory web_navigator_factory() {
    return g_web.get();
}

// Runs one web tool against `nav` and turns every outcome into text for the model. A false return
// or an exception from the browser becomes an error message instead of propagating, and an unknown
// tool name falls through to the last line. `nav` is null when no factory is set or the factory
// failed.
std::string web_tool(WebNavigator* nav, const std::string& tool, const json& a) {
    // Without a navigator, only web_navigate gets the longer message that points at the browser
    // driver and the Chrome install. Every other tool gets the short one.
    if (!nav) {
        if (tool == "web_navigate")
            return "错误：网页控制功能不可用，请检查浏览器自动化驱动（ChromeDriver）和 Chrome "
                   "浏览器是否已正确安装配置";
        return "错误：网页控制功能不可用";
    }
    // Writes use this group when the model omits "group". The listing tools instead read an
    // omitted group as empty, which means all groups.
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
        // An omitted target opens a blank tab, matching the default in the tool's schema.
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
    // Both listing tools share one path: `favs` picks which list is read and which wording is
    // used. Each row is indented and starts with its group in brackets.
    if (tool == "web_list_favorites" || tool == "web_list_search_templates") {
        const bool favs = tool == "web_list_favorites";
        // No default here: an empty group is passed straight to the navigator, and the schema
        // describes that as listing every group.
        const std::string group = str(a, "group");
        try {
            std::vector<std::string> rows;
            if (favs)
                for (const auto& f : nav->list_favorites(group))
                    rows.push_back("  [" + f.group + "] " + f.name + " - " + f.url);
            else
                for (const auto& t : nav->list_search_templates(group))
                    rows.push_back("  [" + t.group + "] " + t.name + " - " + t.url_template);
            // The empty message names the group only when one was asked for.
            if (rows.empty())
                return std::string(favs ? "收藏夹为空" : "没有搜索模板") +
                       (group.empty() ? "" : "（分组: " + group + "）");
            // The header carries the row count: three favourites give "收藏夹 (3 项)：", followed by
            // one line per row.
            std::string out =
                std::string(favs ? "收藏夹 (" : "搜索模板 (") + std::to_string(rows.size()) + " 项)：\n";
            for (const auto& r : rows) out += r + "\n";
            return out;
        } catch (const std::exception& e) {
            return std::string(favs ? "列出收藏失败: " : "列出搜索模板失败: ") + e.what();
        }
    }
    if (tool == "web_current_to_favorite") {
        const std::string group = str(a, "group", group_default);
        try {
            // The name is passed even when empty; the schema says the page title is used then.
            return nav->current_page_to_favorite(str(a, "name"), group) ? "已将当前页面收藏到 [" + group + "]"
                                                                        : std::string("收藏当前页面失败");
        } catch (const std::exception& e) {
            return std::string("收藏当前页面出错: ") + e.what();
        }
    }
    if (tool == "web_search_on_site") {
        const std::string site = str(a, "site"), query = str(a, "query");
        try {
            // A false return is reported as no template found under `site`.
            return nav->search_on_site(site, query) ? "已在 [" + site + "] 搜索: " + query
                                                    : "搜索失败，未找到搜索模板 '" + site + "'";
        } catch (const std::exception& e) {
            return std::string("搜索出错: ") + e.what();
        }
    }
    if (tool == "web_add_search_template") {
        const std::string name = str(a, "name"), url = str(a, "url_template"),
                          group = str(a, "group", group_default);
        // Checked before the browser is touched, so a template without the literal {query}
        // placeholder is never stored.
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
    return "错误: 未知网页工具 " + tool;
}

}  // namespace handlers

namespace tools {

// Returns the cached navigator while it still answers alive(). Otherwise it closes and drops the
// old one and builds a new one from the factory. An exception from alive() counts as dead,
// exceptions from close() are ignored, and a throwing factory leaves the session empty. The result
// is null whenever no browser could be had. Callers hold mutex_, as call does.
std::shared_ptr<WebNavigator> WebSession::browser() {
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
    // The factory is read fresh on each rebuild, so one installed later takes effect at the next
    // rebuild.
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

// One lock covers the liveness check, any rebuild and the tool's browser call, so two web tools
// never interleave on the same session.
std::string WebSession::call(const std::string& tool, const json& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto nav = browser();
    return handlers::web_tool(nav.get(), tool, a);
}

void WebSession::close() {
    // Takes the same lock as call, so a close never lands in the middle of a running tool.
    std::lock_guard<std::mutex> lock(mutex_);
    if (web_) {
        try {
            web_->close();
        } catch (const std::exception&) {
            // The session is being dropped either way.
        }
        web_.reset();
    }
}

// Registers the nine web tools. Every handler captures `session` by reference, so the session must
// outlive the layer's use of these tools.
void register_web_tools(AIControlLayer& layer, WebSession& session) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    // The handler keeps `tool` as a pointer; every name passed here is a string literal, which
    // lives for the whole program.
    auto web = [&session](const char* tool) {
        return [&session, tool](const json& a) -> json { return session.call(tool, a); };
    };
    // Only target is required. The target may be a favourite's name or a URL, as the parameter's
    // description says.
    add("web_navigate", C::WEB, {{"target", prop("string", "收藏名称或网址")}}, {"target"},
        "在浏览器中导航到指定网页。功能边界：支持收藏名称或URL。约束：首次调用自动打开浏览器。异常：无效URL返"
        "回错误。",
        {"打开百度", "打开https://www.bilibili.com"}, web("web_navigate"));
    // Nothing is required; a missing target takes the blank page default.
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
}

}  // namespace tools

}  // namespace lumora::ai
