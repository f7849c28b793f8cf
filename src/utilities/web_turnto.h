#pragma once
// The agent's web navigation: favourite pages and per-site search templates (two JSON files in
// web_data/), pages opened in the user's default browser, and an automation browser (Chromium
// through our WebDriver client) started only when cookies or the automated page are needed.
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumora::webdriver {
class DriverProcess;
class Session;
}  // namespace lumora::webdriver

namespace lumora::web {

inline constexpr const char* kDefaultGroup = "默认";

struct Favorite {
    std::string name, url, group = kDefaultGroup;
};
struct SearchTemplate {
    std::string name, url_template, group = kDefaultGroup;
};

// A named list kept whole in one JSON file: read once when made, written after every change.
// Safe to share between threads.
template <typename Record>
class RecordBook {
  public:
    explicit RecordBook(QString path);
    Record add(const std::string& name, const std::string& address, const std::string& group = kDefaultGroup);
    // Removes every record whose name contains `name` (case ignored).
    bool remove(const std::string& name);
    // The record named exactly `name`, else the first whose name contains it (case ignored).
    std::optional<Record> find(const std::string& name) const;
    // All records; with a group, those of that group, or when none is, those whose group contains it.
    std::vector<Record> list_all(const std::string& group = {}) const;
    std::vector<std::string> groups() const;
    const QString& path() const { return path_; }

  private:
    void load();
    void save() const;

    QString path_;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

extern template class RecordBook<Favorite>;
extern template class RecordBook<SearchTemplate>;
using FavoriteManager = RecordBook<Favorite>;
using SearchTemplateManager = RecordBook<SearchTemplate>;

// The template with every "{query}" replaced by the query, percent-encoded in UTF-8 with no
// character left as is.
std::string build_url(const std::string& url_template, const std::string& query);

// Opens an address in the default browser (`new_tab`: in a new tab); false with *error on failure.
using UrlOpener = std::function<bool(const std::string& url, bool new_tab, std::string* error)>;
// Replaces the opener (tests); an empty function restores the desktop's handler.
void set_url_opener(UrlOpener opener);

class WebTurnto {
  public:
    struct Options {
        bool headless = false;
        bool cookie_auto = true;
        // The application directory; get_base_dir() when empty.
        QString app_dir;
        // A WebDriver server that already runs; empty: start our own chromedriver on first need.
        std::string driver_url;
    };

    WebTurnto();
    explicit WebTurnto(Options options);
    ~WebTurnto();  // close()
    WebTurnto(const WebTurnto&) = delete;
    WebTurnto& operator=(const WebTurnto&) = delete;

    bool go_to(const std::string& target);
    bool new_tab(const std::string& target = "about:blank");
    bool search_on_site(const std::string& site, const std::string& query);

    SearchTemplate add_search_template(const std::string& name, const std::string& url_template,
                                       const std::string& group = kDefaultGroup);
    bool remove_search_template(const std::string& name);
    std::vector<SearchTemplate> list_search_templates(const std::string& group = {});
    void add_favorite(const std::string& name, const std::string& url,
                      const std::string& group = kDefaultGroup);
    bool remove_favorite(const std::string& name);
    std::vector<Favorite> list_favorites(const std::string& group = {});

    bool current_page_to_favorite(const std::string& name = {}, const std::string& group = kDefaultGroup);
    // The cookie file's path, or empty text on failure. Throws when the browser cannot start.
    std::string save_cookies();
    // Throws when the browser cannot start.
    bool load_cookies();
    // The automation browser's session, started on first need. Throws std::runtime_error with
    // the reason when it cannot start.
    webdriver::Session& driver();

    // Whether an automation browser runs (never starts one).
    bool browser_running();
    // The process id of the chromedriver we started, or -1.
    long driver_pid();
    // False when an automation browser runs but no longer answers; never starts one.
    bool alive();
    void close();

    // A favourite's address, or the target; "https://" put in front of a bare address.
    std::string resolve(const std::string& target);
    FavoriteManager& favorites() { return favorites_; }
    SearchTemplateManager& templates() { return templates_; }

  private:
    webdriver::Session& driver_locked();
    std::string save_cookies_locked();

    // One lock for everything: parallel tool calls must not start two browsers, and a
    // favourites change must not interleave with another.
    std::recursive_mutex mutex_;
    Options options_;
    FavoriteManager favorites_;
    SearchTemplateManager templates_;
    std::unique_ptr<webdriver::DriverProcess> process_;
    std::unique_ptr<webdriver::Session> session_;
    int exit_hook_ = 0;  // closes the browser when the program leaves (platform/exit_hooks.h)
};

}  // namespace lumora::web
