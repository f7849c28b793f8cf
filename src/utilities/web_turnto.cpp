/*
 * Opens web pages in the desktop browser, keeps favourites and search templates as JSON lists, and
 * drives a Chromium session over WebDriver to keep and restore per-site cookies.
 * RecordBook<Record> holds one list in memory: it is loaded at construction and rewritten whole on
 * each change, and Traits supplies the per-type file name, address key and log texts. Most
 * WebTurnto methods take one recursive mutex, so a locked method can call another public one. The
 * session and the local driver process are created lazily by driver_locked and torn down by close,
 * which may first save each window's cookies. Pages open through a replaceable process-wide opener
 * that defaults to xdg-open.
 */
#include "utilities/web_turnto.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>
#include <algorithm>
#include <set>
#include <stdexcept>

#include "config/app_config.h"
#include "platform/child_process.h"
#include "platform/env_table.h"
#include "platform/exit_hooks.h"
#include "platform/http/http.h"
#include "platform/json_file.h"
#include "platform/text_util.h"
#include "platform/webdriver/webdriver.h"
#include "utilities/web_cookies.h"

Q_LOGGING_CATEGORY(lcWebTurnto, "web_turnto")

namespace lumora::web {

namespace {

using text::q;

// Lowers both texts through QString, so non-ASCII case is folded too. An empty needle matches
// every haystack.
bool contains_ci(const std::string& haystack, const std::string& needle) {
    return q(haystack).toLower().contains(q(needle).toLower());
}

// Lets one RecordBook template serve both record types. key names the JSON field that address()
// reads and writes, and the two address overloads serve the const and non-const paths.
template <typename Record>
struct Traits;

template <>
struct Traits<Favorite> {
    static constexpr const char* file = "web_turnto_favorites.json";
    static constexpr const char* key = "url";
    static constexpr const char* load_failed = "加载收藏夹失败: %1";
    static constexpr const char* save_failed = "保存收藏夹失败: %1";
    static std::string& address(Favorite& r) { return r.url; }
    static const std::string& address(const Favorite& r) { return r.url; }
};

template <>
struct Traits<SearchTemplate> {
    static constexpr const char* file = "web_turnto_search_templates.json";
    static constexpr const char* key = "url_template";
    static constexpr const char* load_failed = "加载搜索模板失败: %1";
    static constexpr const char* save_failed = "保存搜索模板失败: %1";
    static std::string& address(SearchTemplate& r) { return r.url_template; }
    static const std::string& address(const SearchTemplate& r) { return r.url_template; }
};

QString data_dir(const QString& app_dir) {
    // An empty app_dir falls back to the configured base folder.
    return QDir(app_dir.isEmpty() ? config::get_base_dir() : app_dir).filePath("web_data");
}

// The cookie folder is made with the lists, so that a user finds the whole layout at once.
void make_folders(const QString& list_path) {
    QDir().mkpath(QDir(QFileInfo(list_path).absolutePath()).filePath("web_turnto_cookies"));
}

std::mutex g_opener_mutex;
// Empty until set_url_opener installs one; both are read and written only under g_opener_mutex.
UrlOpener g_opener;

// xdg-open hands the page to the browser and ends within moments; one that ends with a failure
// opened nothing. One still running after this long is starting a browser itself.
constexpr int kOpenerSettleMs = 3000;

// The new_tab flag is ignored here.
bool default_open(const std::string& url, bool, std::string* error) {
    // The desktop's handler opens a page in a new tab of the running browser anyway.
    return proc::start_detached({"xdg-open", url}, std::string(), error, kOpenerSettleMs);
}

bool open_url(const std::string& url, bool new_tab, std::string* error) {
    // The opener is copied under the lock and called after the lock is released, so a slow opener
    // never holds g_opener_mutex and set_url_opener can swap it meanwhile.
    UrlOpener opener;
    {
        std::lock_guard<std::mutex> lock(g_opener_mutex);
        opener = g_opener;
    }
    return opener ? opener(url, new_tab, error) : default_open(url, new_tab, error);
}

// "host[:port]" of an address, as the cookie log lines name a site.
std::string site_of(const std::string& url) {
    const QUrl u(q(url));
    if (u.host().isEmpty()) return "unknown";
    return (u.port() >= 0 ? u.host() + ":" + QString::number(u.port()) : u.host()).toStdString();
}

}  // namespace

// ---- Favourites and search templates --------------------------------------------------------------

template <typename Record>
RecordBook<Record>::RecordBook(QString path) : path_(std::move(path)) {
    // load and save take no lock of their own. Here the object is not yet shared, and add and
    // remove call save while they hold mutex_.
    load();
}

template <typename Record>
void RecordBook<Record>::load() {
    using T = Traits<Record>;
    make_folders(path_);
    const jsonfile::ReadResult read = jsonfile::read(path_);
    // A missing file simply leaves the list empty; any other non-Ok status is handled as a failure
    // by the catch below.
    if (read.status == jsonfile::ReadStatus::Missing) return;
    try {
        if (read.status != jsonfile::ReadStatus::Ok) throw std::runtime_error(read.error.toStdString());
        if (!read.value.is_array()) throw std::runtime_error("应为列表");
        // Records are gathered locally and moved in only when every item passes, so one bad item
        // rejects the whole file.
        std::vector<Record> records;
        for (const auto& item : read.value) {
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
                !item.contains(T::key) || !item[T::key].is_string())
                throw std::runtime_error(std::string("记录缺少 name 或 ") + T::key);
            Record r;
            r.name = item["name"].template get<std::string>();
            T::address(r) = item[T::key].template get<std::string>();
            // group is optional; when it is absent or not a string, the record keeps its default.
            if (item.contains("group") && item["group"].is_string())
                r.group = item["group"].template get<std::string>();
            records.push_back(std::move(r));
        }
        records_ = std::move(records);
    } catch (const std::exception& e) {
        // A list we cannot read is kept aside, so the first save does not destroy it.
        if (read.status == jsonfile::ReadStatus::Ok) jsonfile::keep_aside_once(path_);
        qCWarning(lcWebTurnto).noquote() << QString::fromUtf8(T::load_failed).arg(q(e.what()));
        records_.clear();
    }
}

template <typename Record>
void RecordBook<Record>::save() const {
    using T = Traits<Record>;
    json list = json::array();
    for (const auto& r : records_)
        list.push_back({{"name", r.name}, {T::key, T::address(r)}, {"group", r.group}});
    make_folders(path_);
    QString error;
    // A failed save is only logged, and the in-memory list keeps the change.
    if (!jsonfile::write(path_, list, &error))
        qCWarning(lcWebTurnto).noquote() << QString::fromUtf8(T::save_failed).arg(error);
}

template <typename Record>
Record RecordBook<Record>::add(const std::string& name, const std::string& address,
                               const std::string& group) {
    std::lock_guard<std::mutex> lock(mutex_);
    Record r;
    r.name = name;
    Traits<Record>::address(r) = address;
    r.group = group;
    // Nothing checks for duplicates. Adding an existing name appends a second record, and find
    // returns the earlier one.
    records_.push_back(r);
    save();
    return r;
}

template <typename Record>
bool RecordBook<Record>::remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto before = records_.size();
    // Removes every record whose name contains the text, ignoring case, not just an exact match:
    // remove("bili") drops both "Bilibili" and "bilibili live", and an empty name empties the
    // list.
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [&](const Record& r) { return contains_ci(r.name, name); }),
                   records_.end());
    // If nothing matched, the file is not rewritten and the call returns false.
    if (records_.size() == before) return false;
    save();
    return true;
}

template <typename Record>
std::optional<Record> RecordBook<Record>::find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An exact, case-sensitive match wins first. Example: with records "Google" then "Go",
    // find("Go") returns "Go", while find("go") falls to the second pass and returns "Google", the
    // first in list order.
    for (const auto& r : records_)
        if (r.name == name) return r;
    for (const auto& r : records_)
        if (contains_ci(r.name, name)) return r;
    return std::nullopt;
}

template <typename Record>
std::vector<Record> RecordBook<Record>::list_all(const std::string& group) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty group returns everything. Otherwise exact group matches come first, and the
    // case-insensitive substring pass runs only when none exist.
    if (group.empty()) return records_;
    std::vector<Record> out;
    for (const auto& r : records_)
        if (r.group == group) out.push_back(r);
    if (!out.empty()) return out;
    for (const auto& r : records_)
        if (contains_ci(r.group, group)) out.push_back(r);
    return out;
}

template <typename Record>
std::vector<std::string> RecordBook<Record>::groups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> names;
    // std::set sorts and removes duplicates; records without a group add one "" entry.
    for (const auto& r : records_) names.insert(r.group);
    return {names.begin(), names.end()};
}

// The member templates are defined only in this file, so these two instantiations are the only
// record types that link.
template class RecordBook<Favorite>;
template class RecordBook<SearchTemplate>;

// Every "{query}" is replaced by the URL-encoded query. The search resumes after each placeholder
// in the template, so encoded text is never scanned again, and a template without a placeholder
// comes back unchanged.
std::string build_url(const std::string& url_template, const std::string& query) {
    const std::string encoded = http::url_encode(query);
    static const std::string placeholder = "{query}";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = url_template.find(placeholder, from)) != std::string::npos;
         from = at + placeholder.size())
        out += url_template.substr(from, at - from) + encoded;
    return out + url_template.substr(from);
}

void set_url_opener(UrlOpener opener) {
    std::lock_guard<std::mutex> lock(g_opener_mutex);
    g_opener = std::move(opener);
}

// ---- WebTurnto ---------------------------------------------------------------------------------

WebTurnto::WebTurnto() : WebTurnto(Options{}) {}

WebTurnto::WebTurnto(Options options)
    : options_(std::move(options)),
      favorites_(QDir(data_dir(options_.app_dir)).filePath(Traits<Favorite>::file)),
      templates_(QDir(data_dir(options_.app_dir)).filePath(Traits<SearchTemplate>::file)) {
    // The initialisers above read options_.app_dir and rely on data_dir's own fallback; that is
    // sound only because options_ is declared before favorites_ and templates_. This line fills in
    // app_dir for the cookie paths used later.
    if (options_.app_dir.isEmpty()) options_.app_dir = config::get_base_dir();
}

WebTurnto::~WebTurnto() {
    // With cookie_auto, close first saves each window's cookies, then quits the browser and stops
    // the driver process.
    close();
}

std::string WebTurnto::resolve(const std::string& target) {
    const auto favourite = favorites_.find(target);
    std::string url = favourite ? favourite->url : target;
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0 && url.rfind("about:", 0) != 0)
        url = "https://" + url;
    return url;
}

bool WebTurnto::go_to(const std::string& target) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string url = resolve(target);
    std::string error;
    if (!open_url(url, false, &error)) {
        qCWarning(lcWebTurnto).noquote()
            << QStringLiteral("打开默认浏览器失败 (%1): %2").arg(q(url), q(error));
        return false;
    }
    qCInfo(lcWebTurnto).noquote() << QStringLiteral("已导航到: %1").arg(q(url));
    return true;
}

bool WebTurnto::new_tab(const std::string& target) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string url = resolve(target);
    std::string error;
    if (!open_url(url, true, &error)) {
        qCWarning(lcWebTurnto).noquote()
            << QStringLiteral("打开新标签页失败 (%1): %2").arg(q(target), q(error));
        return false;
    }
    qCInfo(lcWebTurnto).noquote() << QStringLiteral("已在新标签页打开: %1").arg(q(url));
    return true;
}

bool WebTurnto::search_on_site(const std::string& site, const std::string& query) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string url_template;
    // A stored template name is tried first; failing that, a site text that itself contains
    // "{query}" serves as the template.
    if (const auto t = templates_.find(site))
        url_template = t->url_template;
    else if (site.find("{query}") != std::string::npos)
        url_template = site;
    else {
        qCWarning(lcWebTurnto).noquote() << QStringLiteral("未找到搜索模板: %1").arg(q(site));
        return false;
    }
    const std::string url = build_url(url_template, query);
    std::string error;
    if (!open_url(url, false, &error)) {
        qCWarning(lcWebTurnto).noquote() << QStringLiteral("搜索失败: %1").arg(q(error));
        return false;
    }
    qCInfo(lcWebTurnto).noquote() << QStringLiteral("搜索: %1 -> %2").arg(q(query), q(url));
    return true;
}

SearchTemplate WebTurnto::add_search_template(const std::string& name, const std::string& url_template,
                                              const std::string& group) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SearchTemplate t = templates_.add(name, url_template, group);
    qCInfo(lcWebTurnto).noquote() << QStringLiteral("已添加搜索模板: [%1] %2").arg(q(group), q(name));
    return t;
}

bool WebTurnto::remove_search_template(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return templates_.remove(name);
}

std::vector<SearchTemplate> WebTurnto::list_search_templates(const std::string& group) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return templates_.list_all(group);
}

void WebTurnto::add_favorite(const std::string& name, const std::string& url, const std::string& group) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    favorites_.add(name, url, group);
    qCInfo(lcWebTurnto).noquote() << QStringLiteral("已收藏: [%1] %2 -> %3").arg(q(group), q(name), q(url));
}

bool WebTurnto::remove_favorite(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return favorites_.remove(name);
}

std::vector<Favorite> WebTurnto::list_favorites(const std::string& group) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return favorites_.list_all(group);
}

webdriver::Session& WebTurnto::driver() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return driver_locked();
}

webdriver::Session& WebTurnto::driver_locked() {
    // The session is built once and then reused as is; a browser that has since died is only
    // detected by alive().
    if (session_) return *session_;
    std::string server = options_.driver_url;
    std::unique_ptr<webdriver::DriverProcess> process;
    // Without driver_url, a local chromedriver is started from CHROMEDRIVER or the default path,
    // and its URL becomes the server.
    if (server.empty()) {
        const std::string program = env::value("CHROMEDRIVER", "/usr/bin/chromedriver");
        try {
            process = std::make_unique<webdriver::DriverProcess>(program);
        } catch (const webdriver::Error& e) {
            // The "driver missing" error keeps its own message, while other start failures get the
            // install hint.
            if (e.code() == "driver missing") throw std::runtime_error(e.what());
            throw std::runtime_error(std::string("启动 Chrome 失败: ") + e.what() +
                                     "\n请确认已安装 Chrome 和对应版本的 chromedriver");
        }
        server = process->url();
    }
    try {
        // Chromium refuses its sandbox to root; anyone else keeps it.
        const bool as_root = ::geteuid() == 0;
        const std::string binary = env::value("CHROME_BINARY", "/usr/bin/chromium");
        auto session = std::make_unique<webdriver::Session>(
            server,
            webdriver::chrome_capabilities(webdriver::chrome_switches(options_.headless, as_root), binary));
        // Element lookups wait up to 10000 ms before failing.
        session->set_implicit_wait_ms(10000);
        // session_ and process_ are set only after the session is created. If creation throws, the
        // local process is destroyed on the way out and session_ stays null, so the next call
        // tries again.
        session_ = std::move(session);
        process_ = std::move(process);
        // When the program leaves (a signal, or a quick exit that skips this object's
        // destruction) the browser keeps its cookies and closes as on close(); when a call
        // holds it at that moment, the driver's own hook ends it.
        if (!exit_hook_)
            exit_hook_ = proc::add_exit_hook([this] {
                // try_to_lock keeps the hook from waiting on a call that is still in progress.
                std::unique_lock<std::recursive_mutex> busy(mutex_, std::try_to_lock);
                if (busy.owns_lock()) close();
            });
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("启动 Chrome 失败: ") + e.what() +
                                 "\n请确认已安装 Chrome 和对应版本的 chromedriver");
    }
    return *session_;
}

bool WebTurnto::current_page_to_favorite(const std::string& name, const std::string& group) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        auto& d = driver_locked();
        const std::string url = d.current_url();
        std::string chosen = name;
        // The name falls back to the page title and then to the URL. add_favorite takes the
        // recursive mutex again on this thread.
        if (chosen.empty()) chosen = d.title();
        if (chosen.empty()) chosen = url;
        add_favorite(chosen, url, group);
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcWebTurnto).noquote() << QStringLiteral("收藏当前页面失败: %1").arg(q(e.what()));
        return false;
    }
}

std::string WebTurnto::save_cookies() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // save_cookies_locked dereferences session_ unchecked, so a session is created first when none
    // exists.
    driver_locked();
    return save_cookies_locked();
}

std::string WebTurnto::save_cookies_locked() {
    std::string url;
    try {
        // url is filled before the write so that a failure log can name the site; it stays empty,
        // and is logged as "unknown", when current_url itself fails.
        url = session_->current_url();
        const QString path = cookie_file_for(options_.app_dir, url);
        write_cookie_file(path, session_->cookies());
        return path.toStdString();
    } catch (const std::exception& e) {
        qCWarning(lcWebTurnto).noquote()
            << QStringLiteral("保存 Cookie 失败 (%1): %2").arg(q(site_of(url)), q(e.what()));
        // An empty path tells the caller that nothing was saved.
        return {};
    }
}

bool WebTurnto::load_cookies() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto& d = driver_locked();
    std::string url;
    QString path;
    try {
        url = d.current_url();
        path = cookie_file_for(options_.app_dir, url);
        // When no file exists for this site, the call returns false and logs nothing.
        if (!QFile::exists(path)) return false;
        for (json cookie : read_cookie_file(path)) {
            // A stored expiry may have passed or be refused as given; the browser decides anew.
            if (cookie.is_object()) cookie.erase("expiry");
            d.add_cookie(cookie);
        }
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcWebTurnto).noquote()
            << QStringLiteral("加载 Cookie 失败 (%1): %2").arg(q(site_of(url)), q(e.what()));
        // On any failure to read, decrypt, parse or add, the site's file is deleted. path is still
        // empty when the failure came before it was computed.
        if (!path.isEmpty()) QFile::remove(path);
        return false;
    }
}

bool WebTurnto::browser_running() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Reports only that a session object exists, not that the browser still answers.
    return session_ != nullptr;
}

long WebTurnto::driver_pid() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // -1 when no local driver process exists, whether with no session yet or with a remote
    // driver_url.
    return process_ ? static_cast<long>(process_->pid()) : -1;
}

bool WebTurnto::alive() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // No session counts as alive. Otherwise current_url serves as a cheap probe, and any exception
    // from it means the browser is gone.
    if (!session_) return true;
    try {
        session_->current_url();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void WebTurnto::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The exit hook is removed first, so it cannot run close again during or after this teardown.
    if (exit_hook_) proc::remove_exit_hook(exit_hook_);
    exit_hook_ = 0;
    if (!session_) return;
    if (options_.cookie_auto) {
        try {
            // Each window is visited in turn so that its current site's cookies go to that site's
            // file. The first exception stops the loop, and the session is left on the last window
            // switched to.
            for (const auto& handle : session_->window_handles()) {
                session_->switch_to_window(handle);
                save_cookies_locked();
            }
        } catch (const std::exception&) {
            // A browser that is gone has no cookies left to keep.
        }
    }
    bool quit = false;
    try {
        session_->quit();
        quit = true;
    } catch (const std::exception& e) {
        qCWarning(lcWebTurnto).noquote()
            << QStringLiteral("浏览器关闭异常（可能已崩溃）: %1").arg(q(e.what()));
    }
    // Only the driver we started, and the browser in its session, by their process ids. After a
    // clean quit the browser has kept what it keeps; its helpers need no long grace.
    if (process_) process_->stop(quit ? 300 : 3000);
    // Both pointers are cleared even after a failed quit, so the next driver() call starts a fresh
    // process and session.
    process_.reset();
    session_.reset();
    qCInfo(lcWebTurnto).noquote() << QStringLiteral("浏览器会话已关闭");
}

}  // namespace lumora::web
