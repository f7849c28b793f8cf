/*
 * Keeps a local mirror of the user's Eudic study lists: books, the words in each, notes and
 * looked-up word details. These are held in memory under _mutex and stored as JSON arrays in four
 * files under the data directory. Every service operation first checks the login state, which
 * comes from EUDIC_AUTHORIZATION. It then calls request() without holding the lock, turns the
 * answer into records with the eudic_parse readers and, once a read is complete, takes the lock to
 * replace its slice of the cache and call save_locked. Changes to books, words and notes send the
 * change and then re-read the affected list, so the cache follows the service. Failures are logged
 * and handed back through the optional error text while the call returns a fallback, sometimes the
 * cached data; init_from_saved fills the cache from the files once per object.
 */
#include "utilities/eudic_util.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <stdexcept>

#include "config/app_config.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/http/http.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcEudic, "eudic_util")

namespace lumora::eudic {

namespace {

// This path, with its fixed language=en query, serves the GET and also the POST, PATCH and DELETE
// of books; the changing calls carry their language in the body.
const char* const kCategoryPath = "/api/open/v1/studylist/category?language=en";
const char* const kWordsPath = "/api/open/v1/studylist/words";
const char* const kNotePath = "/api/open/v1/studylist/note";

// Beyond any real answer of the service; a larger body is a fault, not data.
constexpr std::size_t kMaxBodyBytes = 16u << 20;

using text::q;

std::string fail_text(const std::exception& e) {
    return e.what();
}

// A null error pointer means the caller wants no text; every write to it goes through here.
void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// The start of every service operation: clears the caller's error, and while logged out logs
// `logged_out_log`, reports "未登录" and says so (the operation then answers its fallback).
bool refused_logged_out(bool logged_in, const char* logged_out_log, std::string* error) {
    set_error(error, "");
    if (logged_in) return false;
    qCWarning(lcEudic).noquote() << QString::fromUtf8(logged_out_log);
    set_error(error, "未登录");
    return true;
}

// Every service operation: refused with "未登录" while logged out, and a failure logged as
// "<failure>: <reason>" and handed to the caller; `fallback` is the answer in both cases.
template <class R, class Body>
R run_operation(bool logged_in, const char* logged_out_log, const char* failure_log, std::string* error,
                R fallback, Body body) {
    if (refused_logged_out(logged_in, logged_out_log, error)) return fallback;
    try {
        // Request failures, unreadable answers and any other std::exception thrown inside end in
        // the catch below, so no std::exception escapes the operation.
        return body();
    } catch (const std::exception& e) {
        qCWarning(lcEudic).noquote() << QStringLiteral("%1: %2").arg(QString::fromUtf8(failure_log),
                                                                     q(fail_text(e)));
        set_error(error, fail_text(e));
        return fallback;
    }
}

// Local time, ISO 8601 with microseconds and no zone.
std::string now_iso() {
    // The millisecond count times 1000 is padded to six digits, so 42 ms gives ".042000"; the
    // microseconds therefore always end in 000.
    const QDateTime t = clock::now();
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString() + "." +
           QStringLiteral("%1").arg(t.time().msec() * 1000, 6, 10, QLatin1Char('0')).toStdString();
}

// Throws with the parser's reason appended, so the callers' catch blocks log and report it.
json parse_answer(const std::string& body) {
    std::string why;
    const auto parsed = jsonfile::parse(body, &why);
    if (!parsed) throw std::runtime_error("回复不是有效的 JSON: " + why);
    return *parsed;
}

[[noreturn]] void unreadable() {
    throw std::runtime_error("回复格式不正确");
}

template <typename T>
std::vector<T> records_of(const jsonfile::ReadResult& file, T (*from)(const json&)) {
    // An Unreadable file throws its own error text; load_locked catches it and leaves that slice
    // of the cache as it was. Non-object items in the array are skipped.
    if (file.status == jsonfile::ReadStatus::Unreadable) throw std::runtime_error(file.error.toStdString());
    if (!file.value.is_array()) throw std::runtime_error("文件内容不是列表");
    std::vector<T> out;
    for (const json& item : file.value)
        if (item.is_object()) out.push_back(from(item));
    return out;
}

// Every page of a paged list into `collected`, from page 0 until an empty page, the total
// reached or EudicAccount::kMaxPages. False when a page failed (logged as "获取<what>分页 N 失败"
// and given to `error`); `collected` then holds the pages before it.
template <typename T, typename FetchPage>
bool fetch_pages(const char* what, FetchPage fetch_page, std::vector<T>& collected, std::string* error) {
    // With a total of 120 and a page size of 50, pages 0, 1 and 2 are fetched, and paging stops
    // once 120 words are collected. A service that never reaches its total stops at kMaxPages;
    // that check sits inside the try, so it is logged and reported like any failed page.
    for (int page = 0;; ++page) {
        try {
            if (page >= EudicAccount::kMaxPages) throw std::runtime_error("页数超过上限");
            const std::optional<Page<T>> got = fetch_page(page);
            if (!got) unreadable();
            if (got->items.empty()) return true;
            collected.insert(collected.end(), got->items.begin(), got->items.end());
            if (static_cast<long long>(collected.size()) >= got->total) return true;
        } catch (const std::exception& e) {
            qCWarning(lcEudic).noquote() << QStringLiteral("获取%1分页 %2 失败: %3")
                                                .arg(QString::fromUtf8(what))
                                                .arg(page)
                                                .arg(q(fail_text(e)));
            set_error(error, fail_text(e));
            return false;
        }
    }
}

template <typename T>
json array_of(const std::vector<T>& records) {
    json out = json::array();
    // Uses the to_json overload of each record, the form that load_locked reads back.
    for (const T& r : records) out.push_back(to_json(r));
    return out;
}

}  // namespace

std::string EudicAccount::default_api_base() {
    std::string base = text::strip(env::value("EUDIC_API_BASE"));
    if (base.empty()) base = "https://api.frdic.com";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

EudicAccount::Options EudicAccount::default_options() {
    Options o;
    o.api_base = default_api_base();
    o.data_dir = config::data_dir(QStringLiteral("knowledge_files")) + QStringLiteral("/textfile");
    return o;
}

EudicAccount::EudicAccount()
    : EudicAccount([] {
          env::load_dotenv(config::get_env_path());
          return default_options();
      }()) {}

EudicAccount::EudicAccount(Options options) : _options(std::move(options)) {
    // Logged in means only that the variable is present; the token is not checked against the
    // service until a request uses it.
    const auto auth = env::get("EUDIC_AUTHORIZATION");
    _logged_in = auth.has_value();
    _authorization = auth.value_or(std::string());
}

bool EudicAccount::init_from_saved() {
    std::lock_guard<std::mutex> lock(_mutex);
    // Files are read at most once per object, even when one failed to load; the result is the
    // login state, not whether anything was loaded.
    if (!_loaded) {
        load_locked();
        _loaded = true;
    }
    return _logged_in;
}

std::vector<Category> EudicAccount::categories() const {
    std::lock_guard<std::mutex> lock(_mutex);
    // Each accessor returns a copy taken under the mutex, so callers can keep it while other calls
    // replace the cache.
    return _categories;
}

std::vector<StudyWord> EudicAccount::words() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _words;
}

std::vector<WordNote> EudicAccount::notes() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _notes;
}

std::vector<WordDetail> EudicAccount::word_details() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _details;
}

std::optional<WordDetail> EudicAccount::cached_detail(const std::string& key) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _detail_index.find(key);
    if (it == _detail_index.end()) return std::nullopt;
    // _detail_index maps a detail_key to a position in _details; put_detail_locked keeps the two
    // in step.
    return _details[it->second];
}

// ---- transport ----

std::string EudicAccount::request(const std::string& method, const std::string& path_and_query,
                                  const json* body) const {
    http::Request r;
    r.method = method;
    r.url = _options.api_base + path_and_query;
    r.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"},
                 {"Authorization", _authorization},
                 {"Content-Type", "application/json"}};
    if (body) r.body = jsonfile::dump(*body, -1);
    r.connect_timeout_s = _options.connect_timeout_s;
    r.total_timeout_s = _options.total_timeout_s;
    // The total limit is the one that bounds a call; the idle watch stays a loose backstop.
    r.idle_timeout_s = _options.total_timeout_s + 5;
    r.max_body_bytes = kMaxBodyBytes;
    if (!_authorization.empty()) r.secrets.push_back(_authorization);
    // The token opens the user's word books: it only travels encrypted (or stays on this machine).
    if (http::unencrypted_remote(r.url))
        throw std::runtime_error("拒绝通过未加密的 HTTP 发送授权: " + http::loggable_url(r.url));
    const http::Response resp = http::perform(r);
    // A status of 0 or of 400 and above fails like a transport error, and describe_failure's text
    // becomes the caller's error.
    if (!resp.transport_ok() || resp.status == 0 || resp.status >= 400)
        throw std::runtime_error(http::describe_failure(resp, r));
    return resp.body;
}

json EudicAccount::request_json(const std::string& method, const std::string& path_and_query) const {
    return parse_answer(request(method, path_and_query));
}

// ---- local files ----

void EudicAccount::load_locked() {
    // The caller holds _mutex (init_from_saved does). Each file is independent: a missing file
    // leaves its slice unchanged, and so does a failed one, since the assignment runs only after
    // records_of returns.
    QDir().mkpath(_options.data_dir);
    const QString dir = _options.data_dir + u'/';
    const auto load = [&](const char* file, const char* failure, auto apply) {
        const QString path = dir + QString::fromLatin1(file);
        if (!QFileInfo::exists(path)) return;
        try {
            apply(jsonfile::read(path));
        } catch (const std::exception& e) {
            qCWarning(lcEudic).noquote() << QString::fromUtf8(failure).arg(QString::fromUtf8(e.what()));
        }
    };
    load("eudic_categories.txt", "加载本地分类数据失败: %1",
         [&](const jsonfile::ReadResult& f) { _categories = records_of(f, &category_from_json); });
    load("eudic_words.txt", "加载本地生词数据失败: %1",
         [&](const jsonfile::ReadResult& f) { _words = records_of(f, &word_from_json); });
    load("eudic_notes.txt", "加载本地笔记数据失败: %1",
         [&](const jsonfile::ReadResult& f) { _notes = records_of(f, &note_from_json); });
    load("eudic_word_details.txt", "加载本地单词详情失败: %1", [&](const jsonfile::ReadResult& f) {
        // Records sharing a detail_key overwrite the earlier one in place, so the last one in the
        // file wins.
        for (WordDetail& d : records_of(f, &detail_from_json)) {
            const std::string key = detail_key(d.language, d.word);
            put_detail_locked(key, std::move(d));
        }
    });
}

void EudicAccount::save_locked() {
    // All four files are rewritten on every save, whichever slice changed; a failed file is logged
    // and the others are still written. The caller must hold _mutex.
    QDir().mkpath(_options.data_dir);
    const QString dir = _options.data_dir + u'/';
    const auto save = [&](const char* file, const char* failure, const json& value) {
        QString why;
        if (!jsonfile::write(dir + QString::fromLatin1(file), value, &why))
            qCWarning(lcEudic).noquote() << QString::fromUtf8(failure).arg(why);
    };
    save("eudic_categories.txt", "保存分类数据失败: %1", array_of(_categories));
    save("eudic_words.txt", "保存生词数据失败: %1", array_of(_words));
    save("eudic_notes.txt", "保存笔记数据失败: %1", array_of(_notes));
    save("eudic_word_details.txt", "保存单词详情失败: %1", array_of(_details));
    qCInfo(lcEudic).noquote() << QStringLiteral("本地数据已同步保存");
}

// A known key is replaced in place, so positions in _details never shift and the index stays
// valid; a new key is appended.
void EudicAccount::put_detail_locked(const std::string& key, WordDetail detail) {
    const auto it = _detail_index.find(key);
    if (it != _detail_index.end()) {
        _details[it->second] = std::move(detail);
    } else {
        _detail_index.emplace(key, _details.size());
        _details.push_back(std::move(detail));
    }
}

// ---- books ----

std::vector<Category> EudicAccount::fetch_categories(const std::string& language, std::string* error) {
    if (refused_logged_out(_logged_in, "未登录，无法获取生词本分类", error)) return {};
    try {
        auto books = parse_categories(request_json("GET", kCategoryPath), language);
        if (!books) unreadable();
        // The lock is taken only after the network call, so readers of the cache are not blocked
        // while the service answers.
        std::lock_guard<std::mutex> lock(_mutex);
        _categories = *books;
        save_locked();
        qCInfo(lcEudic).noquote() << QStringLiteral("获取生词本分类完成，共 %1 个").arg(books->size());
        return *books;
    } catch (const std::exception& e) {
        qCWarning(lcEudic).noquote() << QStringLiteral("获取生词本分类失败: %1").arg(q(fail_text(e)));
        set_error(error, fail_text(e));
        // Unwinding has already released the lock_guard from the try, so categories() can take the
        // mutex again and the caller gets the cached books.
        return categories();
    }
}

std::optional<Category> EudicAccount::create_category(const std::string& name, const std::string& language,
                                                      std::string* error) {
    return run_operation<std::optional<Category>>(
        _logged_in, "未登录，无法创建生词本", "创建生词本失败", error, std::nullopt,
        [&]() -> std::optional<Category> {
            const json body{{"language", language}, {"name", name}};
            request("POST", kCategoryPath, &body);
            // The refresh handles its own failures and falls back to the cache, so the answer is
            // the first book named name in whatever list it returns, or nullopt if none matches.
            const auto books = fetch_categories(language);
            qCInfo(lcEudic).noquote() << QStringLiteral("创建生词本 '%1' 成功").arg(q(name));
            for (const Category& c : books)
                if (c.name == name) return c;
            return std::nullopt;
        });
}

bool EudicAccount::update_category(const std::string& category_id, const std::string& new_name,
                                   const std::string& language, std::string* error) {
    return run_operation<bool>(
        _logged_in, "未登录，无法修改生词本", "修改生词本失败", error, false, [&]() -> bool {
            const json body{{"id", category_id}, {"language", language}, {"name", new_name}};
            request("PATCH", kCategoryPath, &body);
            // The refresh's result is not checked; true means the PATCH itself succeeded.
            fetch_categories(language);
            qCInfo(lcEudic).noquote()
                << QStringLiteral("修改生词本 %1 名称为 '%2' 成功").arg(q(category_id), q(new_name));
            return true;
        });
}

bool EudicAccount::delete_category(const std::string& category_id, const std::string& language,
                                   std::string* error) {
    return run_operation<bool>(
        _logged_in, "未登录，无法删除生词本", "删除生词本失败", error, false, [&]() -> bool {
            const json body{{"id", category_id}, {"language", language}};
            request("DELETE", kCategoryPath, &body);
            {
                std::lock_guard<std::mutex> lock(_mutex);
                // Words of the deleted book leave the memory cache now. They reach disk through
                // the save_locked in fetch_categories, which writes all four files, so they stay
                // on disk if that refresh fails.
                _words.erase(std::remove_if(_words.begin(), _words.end(),
                                            [&](const StudyWord& w) { return w.category_id == category_id; }),
                             _words.end());
            }
            fetch_categories(language);
            qCInfo(lcEudic).noquote() << QStringLiteral("删除生词本 %1 成功").arg(q(category_id));
            return true;
        });
}

// ---- words ----

std::vector<StudyWord> EudicAccount::fetch_words_by_category(const std::string& category_id,
                                                             const std::string& language, int page_size,
                                                             std::string* error) {
    if (refused_logged_out(_logged_in, "未登录，无法获取单词", error)) return {};
    // A page size of 0 or below becomes 1, so no page request asks for zero words.
    page_size = std::max(1, page_size);
    std::vector<StudyWord> collected;
    const bool failed = !fetch_pages(
        "单词",
        [&](int page) {
            const std::string path = std::string(kWordsPath) + "?" +
                                     http::query_string({{"category_id", category_id},
                                                         {"language", language},
                                                         {"page", std::to_string(page)},
                                                         {"page_size", std::to_string(page_size)}});
            return parse_words_page(request_json("GET", path), category_id, language);
        },
        collected, error);
    // Only a complete fetch replaces this book's words in the cache. After a failure the cache is
    // untouched, but the pages collected so far are still returned and error holds the reason.
    if (!failed) {
        std::lock_guard<std::mutex> lock(_mutex);
        _words.erase(std::remove_if(_words.begin(), _words.end(),
                                    [&](const StudyWord& w) { return w.category_id == category_id; }),
                     _words.end());
        _words.insert(_words.end(), collected.begin(), collected.end());
        save_locked();
    }
    qCInfo(lcEudic).noquote()
        << QStringLiteral("获取分类 %1 的单词完成，共 %2 个单词").arg(q(category_id)).arg(collected.size());
    return collected;
}

std::vector<std::pair<std::string, std::vector<StudyWord>>> EudicAccount::fetch_all_words(
    const std::string& language, std::string* error) {
    if (refused_logged_out(_logged_in, "未登录，无法获取单词", error)) return {};
    const auto books = fetch_categories(language, error);
    if (books.empty()) {
        qCWarning(lcEudic).noquote() << QStringLiteral("未获取到任何生词本分类");
        return {};
    }
    std::vector<std::pair<std::string, std::vector<StudyWord>>> out;
    std::size_t total = 0;
    for (const Category& c : books) {
        // A book id seen twice is fetched only once.
        if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == c.id; })) continue;
        std::string page_error;
        auto words = fetch_words_by_category(c.id, language, 50, &page_error);
        // Keeps the first error, either fetch_categories' or the first failing book's, while every
        // book is still tried.
        if (error && error->empty()) *error = page_error;
        qCInfo(lcEudic).noquote()
            << QStringLiteral("生词本 [%1(%2)] 已获取 %3 个单词").arg(q(c.name), q(c.id)).arg(words.size());
        total += words.size();
        out.emplace_back(c.id, std::move(words));
    }
    qCInfo(lcEudic).noquote()
        << QStringLiteral("获取所有单词完成，共 %1 个生词本，总计 %2 个单词").arg(out.size()).arg(total);
    return out;
}

bool EudicAccount::add_word_to_category(const std::string& category_id, const std::vector<std::string>& words,
                                        const std::string& language, std::string* error) {
    return run_operation<bool>(
        _logged_in, "未登录，无法添加单词", "添加单词失败", error, false, [&]() -> bool {
            const json body{{"category_id", category_id}, {"language", language}, {"words", words}};
            request("POST", kWordsPath, &body);
            // Failures of this refresh are logged by fetch_words_by_category and leave the result
            // alone, so true means the POST succeeded.
            fetch_words_by_category(category_id, language);
            qCInfo(lcEudic).noquote()
                << QStringLiteral("添加 %1 个单词到分类 %2 成功").arg(words.size()).arg(q(category_id));
            return true;
        });
}

bool EudicAccount::delete_word_from_category(const std::string& category_id,
                                             const std::vector<std::string>& words,
                                             const std::string& language, std::string* error) {
    return run_operation<bool>(
        _logged_in, "未登录，无法删除单词", "删除单词失败", error, false, [&]() -> bool {
            const json body{{"category_id", category_id}, {"language", language}, {"words", words}};
            request("DELETE", kWordsPath, &body);
            fetch_words_by_category(category_id, language);
            qCInfo(lcEudic).noquote()
                << QStringLiteral("从分类 %1 删除 %2 个单词成功").arg(q(category_id)).arg(words.size());
            return true;
        });
}

// ---- notes ----

std::vector<WordNote> EudicAccount::fetch_all_notes(const std::string& language, int page_size,
                                                    std::string* error) {
    if (refused_logged_out(_logged_in, "未登录，无法获取笔记", error)) return {};
    page_size = std::max(1, page_size);
    std::vector<WordNote> collected;
    const bool failed = !fetch_pages(
        "笔记",
        [&](int page) {
            // The query always asks for language en; language only labels the parsed notes and the
            // cache.
            const std::string path = "/api/open/v1/studylist/notes?" +
                                     http::query_string({{"language", "en"},
                                                         {"page", std::to_string(page)},
                                                         {"page_size", std::to_string(page_size)}});
            return parse_notes_page(request_json("GET", path), language);
        },
        collected, error);
    if (!failed) {
        std::lock_guard<std::mutex> lock(_mutex);
        // Notes are kept as one list, so a complete fetch replaces all of them.
        _notes = collected;
        save_locked();
    }
    qCInfo(lcEudic).noquote() << QStringLiteral("获取所有笔记完成，共 %1 条笔记").arg(collected.size());
    return collected;
}

std::optional<WordNote> EudicAccount::get_note_by_word(const std::string& word, std::string* error) {
    if (refused_logged_out(_logged_in, "未登录，无法获取笔记", error)) return std::nullopt;
    try {
        const auto note = parse_note(
            request_json("GET", std::string(kNotePath) + "?" + http::query_string({{"word", word}})), word);
        if (!note) unreadable();
        // A word without a note and a failure both give nullopt; error, cleared on entry, is set
        // only for a failure.
        return *note;
    } catch (const std::exception& e) {
        qCWarning(lcEudic).noquote()
            << QStringLiteral("获取单词 %1 的笔记失败: %2").arg(q(word), q(fail_text(e)));
        set_error(error, fail_text(e));
        return std::nullopt;
    }
}

bool EudicAccount::add_note(const std::string& word, const std::string& note_content,
                            const std::string& language, std::string* error) {
    return run_operation<bool>(
        _logged_in, "未登录，无法添加笔记", "添加笔记失败", error, false, [&]() -> bool {
            const json body{{"language", language}, {"word", word}, {"note", note_content}};
            request("POST", kNotePath, &body);
            // As with the word calls, the outcome of the refresh is not part of the result.
            fetch_all_notes(language);
            qCInfo(lcEudic).noquote() << QStringLiteral("为单词 %1 添加笔记成功").arg(q(word));
            return true;
        });
}

bool EudicAccount::delete_note(const std::string& word, const std::string& language, std::string* error) {
    return run_operation<bool>(
        _logged_in, "未登录，无法删除笔记", "删除笔记失败", error, false, [&]() -> bool {
            const json body{{"language", language}, {"word", word}};
            request("DELETE", kNotePath, &body);
            fetch_all_notes(language);
            qCInfo(lcEudic).noquote() << QStringLiteral("删除单词 %1 的笔记成功").arg(q(word));
            return true;
        });
}

// ---- look-ups ----

std::optional<WordDetail> EudicAccount::fetch_word_detail(const std::string& word,
                                                          const std::string& language, bool use_cache,
                                                          std::string* error) {
    if (refused_logged_out(_logged_in, "未登录，无法查词", error)) return std::nullopt;
    const std::string key = detail_key(language, word);
    // A cached hit is returned without a request and keeps its earlier fetch_time.
    if (use_cache)
        if (auto cached = cached_detail(key)) return cached;
    try {
        const std::string path =
            "/api/open/v1/studylist/word?" + http::query_string({{"language", language}, {"word", word}});
        auto detail = parse_word_detail(request_json("GET", path), word, language);
        if (!detail) unreadable();
        detail->fetch_time = now_iso();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Overwrites any earlier detail for the key, then saves all four files while the lock
            // is still held.
            put_detail_locked(key, *detail);
            save_locked();
        }
        qCInfo(lcEudic).noquote() << QStringLiteral("查词 '%1' 成功").arg(q(word));
        return detail;
    } catch (const std::exception& e) {
        qCWarning(lcEudic).noquote() << QStringLiteral("查词 '%1' 失败: %2").arg(q(word), q(fail_text(e)));
        set_error(error, fail_text(e));
        // Even when use_cache is false, a failed look-up falls back to the cached detail if there
        // is one; error still carries the failure.
        return cached_detail(key);
    }
}

}  // namespace lumora::eudic
