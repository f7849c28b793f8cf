/*
 * Manages knowledge domains: folders of text files listed in a JSON configuration under the app's
 * data folder, including two built-in entries for a command-shell manual and the agent's own
 * notes. Each enabled folder's files become documents. Their vectors are built in batches into a
 * vector-store collection named after the current embeddings model, and unchanged files reuse
 * their stored vectors. Searches embed the query and fall back to keyword scoring when the store,
 * the embeddings or the index are unavailable. KnowledgeDomainManager guards its flags, observer
 * and listeners with mutex_, while build_mutex_ lets only one build run, whether started by
 * build_index or by a search. write_note marks the index dirty so that the next search rebuilds
 * it, and ManagerDomains exposes search, notes writing and notes listing to the knowledge tools.
 */
#include "layer4ai/knowledge_domain.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "config/app_config.h"
#include "layer4memo/embedding_choice.h"
#include "platform/atomic_file.h"
#include "platform/cancel_scope.h"
#include "platform/chat/embeddings.h"
#include "platform/env_table.h"
#include "platform/text_util.h"
#include "platform/vectorstore/vector_store.h"

Q_LOGGING_CATEGORY(lcKnowledge, "knowledge_domain")

namespace lumora::ai {
namespace {

using text::q;

// Serves both as the domain's name in the configuration and as its folder under the knowledge
// folder; write_note and list_notes build their paths from it directly.
const char* const NOTES_FOLDER = "ai_notes";
// Built-in domains a configuration has been given once; one the user removed stays removed.
const char* const OFFERED_KEY = "builtin_domains_offered";

// load_domains_config puts this record back whenever a loaded configuration lacks it, so unlike
// the notes domain it cannot stay removed.
json command_shell_domain() {
    return json{{"path", "command-shell"},
                {"description", "命令行参考手册（Bash、Conda、SQL、MongoDB、Neo4j、npm、HPC）"},
                {"enabled", true},
                {"file_extensions", json::array({".md"})}};
}

// The agent's own notes: without a domain over their folder, a note it wrote would never be
// found by its next search.
json notes_domain() {
    return json{{"path", NOTES_FOLDER},
                {"description", "AI 笔记"},
                {"enabled", true},
                {"file_extensions", json::array({".md"})}};
}

// Returned unchanged (and not written) when the file is missing or unreadable, and read by
// is_builtin_domain as the list of built-ins; it already records the notes domain as offered.
json default_config() {
    json domains = json::object();
    domains["command-shell"] = command_shell_domain();
    domains[NOTES_FOLDER] = notes_domain();
    return json{{"domains", std::move(domains)}, {OFFERED_KEY, json::array({NOTES_FOLDER})}};
}

// True only when the offered key holds an array containing the name as a string; a missing or
// non-array key counts as not offered.
bool was_offered(const json& config, const char* name) {
    const auto it = config.find(OFFERED_KEY);
    if (it == config.end() || !it->is_array()) return false;
    return std::any_of(it->begin(), it->end(), [name](const json& v) { return v.is_string() && v == name; });
}

QString knowledge_dir() {
    return config::data_dir(QStringLiteral("knowledge_files"));
}

QString config_path() {
    return knowledge_dir() + QStringLiteral("/domains_config.json");
}

// A present but non-string value also gives the fallback, e.g. "path": 5 reads as the fallback.
std::string str_field(const json& record, const char* key, const std::string& fallback) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only an explicit boolean false disables a record; a missing key or a non-boolean such as
// "enabled": "no" counts as enabled.
bool enabled(const json& record) {
    const auto it = record.find("enabled");
    return it == record.end() || !it->is_boolean() || it->get<bool>();
}

// With no array the default is ".md" alone; an array holding no strings gives an empty list, which
// matches no file. Entries are compared with "." plus the lowercased suffix, so they must be
// lowercase and carry the dot.
std::vector<std::string> extensions_of(const json& record) {
    std::vector<std::string> out;
    const auto it = record.find("file_extensions");
    if (it != record.end() && it->is_array()) {
        for (const auto& e : *it)
            if (e.is_string()) out.push_back(e.get<std::string>());
    } else {
        out.push_back(".md");
    }
    return out;
}

// Python's round(x, 1): half to even on the decimal digit.
double round_one_decimal(double x) {
    // nearbyint uses the default rounding mode, so ties go to the even digit: 0.25 gives 2.5,
    // which becomes 2 and then 0.2.
    return std::nearbyint(x * 10.0) / 10.0;
}

// Covers the CJK ideograph blocks with their extensions and compatibility block, plus kana and
// Hangul syllables; query_keywords starts a new token wherever text crosses between these and
// other characters.
bool is_cjk(uint c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool is_separator(uint c) {
    return QChar::isSpace(c) || QChar::isPunct(c) || QChar::isSymbol(c);
}

// Matched against whole lowercased tokens, and only tokens of at least two code points ever reach
// this check.
const std::set<std::string>& stop_words() {
    static const std::set<std::string> words = {
        "一个", "没有", "自己", "一", "上", "不", "也", "了", "人", "他", "会", "你", "到", "去", "和", "在",
        "她",   "好",   "它",   "就", "很", "我", "是", "有", "的", "看", "着", "要", "说", "这", "都"};
    return words;
}

// Kept inside the vector store's own storage folder, next to the collections it describes.
QString state_path() {
    return knowledge_dir() + QStringLiteral("/domain_qdrant_storage/index_state.json");
}

// What the last complete build left: {"collection", "embedding_model", "built_at",
// "domains": {name: {"documents", "built_at"}}}. Ours alone; a bad one reads as none.
json read_index_state() {
    const auto r = jsonfile::read(state_path());
    return r.status == jsonfile::ReadStatus::Ok && r.value.is_object() ? r.value : json::object();
}

QString now_text() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Uses the same suffix rule as load_domain_documents but reads no file, so empty or unreadable
// files are counted here even though they never become documents.
int count_files(const QString& folder, const std::vector<std::string>& extensions) {
    int n = 0;
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted)) {
        const std::string ext =
            info.suffix().isEmpty() ? std::string() : "." + info.suffix().toLower().toStdString();
        // The match adds one as a bool; a file without a suffix never matches.
        n += !ext.empty() && std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
    }
    return n;
}

// These four fields form each stored point's payload, and same_document compares all of them, so
// any change to a file's text makes its old vector unusable.
json hit_payload(const DomainDocument& d) {
    return json{{"domain", d.domain}, {"filename", d.filename}, {"title", d.title}, {"content", d.content}};
}

// Missing or non-string payload fields compare as empty strings.
bool same_document(const json& payload, const DomainDocument& d) {
    return str_field(payload, "domain", "") == d.domain && str_field(payload, "filename", "") == d.filename &&
           str_field(payload, "title", "") == d.title && str_field(payload, "content", "") == d.content;
}

}  // namespace

// ---- configuration ----------------------------------------------------------------------

json load_domains_config() {
    const QString path = config_path();
    json config = default_config();
    // No file yet: the defaults are returned without being written.
    if (!QFileInfo::exists(path)) return config;
    const auto read = jsonfile::read(path);
    // An unreadable file, or one without an object "domains", falls back to the defaults and
    // leaves the file as it is; the logged reason is the read error, or a note that domains is
    // missing.
    if (read.status != jsonfile::ReadStatus::Ok || !read.value.is_object() ||
        !read.value.contains("domains") || !read.value["domains"].is_object()) {
        const QString why = read.error.isEmpty() ? QStringLiteral("缺少 domains") : read.error;
        qCWarning(lcKnowledge).noquote() << QStringLiteral("加载知识域配置失败: %1").arg(why);
        return config;
    }
    json loaded = read.value;
    // Restored in memory on every load; it reaches the file only when the notes step below saves.
    if (!loaded["domains"].contains("command-shell"))
        loaded["domains"]["command-shell"] = command_shell_domain();
    // The notes domain is offered once: after its name is recorded in the offered list, a user's
    // removal of it is respected on later loads.
    if (!was_offered(loaded, NOTES_FOLDER)) {
        if (!loaded["domains"].contains(NOTES_FOLDER)) loaded["domains"][NOTES_FOLDER] = notes_domain();
        if (!loaded.contains(OFFERED_KEY) || !loaded[OFFERED_KEY].is_array())
            loaded[OFFERED_KEY] = json::array();
        // A failed save is only logged; the returned configuration still holds the notes domain,
        // so it will be offered again on the next load.
        loaded[OFFERED_KEY].push_back(NOTES_FOLDER);
        QString error;
        if (!save_domains_config(loaded, &error))
            qCWarning(lcKnowledge).noquote() << QStringLiteral("保存知识域配置失败: %1").arg(error);
    }
    return loaded;
}

bool save_domains_config(const json& config, QString* error) {
    return jsonfile::write(config_path(), config, error);
}

// Records that are not objects, or are disabled, are left out.
json get_enabled_domains() {
    json out = json::object();
    const json config = load_domains_config();
    for (const auto& [name, record] : config["domains"].items())
        if (record.is_object() && enabled(record)) out[name] = record;
    return out;
}

// Replaces any domain of the same name without asking; name checks belong to check_domain_name,
// which callers run separately.
bool add_domain(const std::string& name, const std::string& path, const std::string& description,
                const std::vector<std::string>& extensions) {
    json config = load_domains_config();
    config["domains"][name] = json{
        {"path", path}, {"description", description}, {"enabled", true}, {"file_extensions", extensions}};
    return save_domains_config(config);
}

// With no "path" the domain's name is used, so a domain "foo" lives in knowledge_files/foo;
// cleanPath normalises separators and dot segments.
QString domain_folder(const std::string& name, const json& record) {
    // An absolute path wins over the knowledge folder, as in os.path.join.
    return QDir::cleanPath(QDir(knowledge_dir()).filePath(q(str_field(record, "path", name))));
}

// Builds a fresh default configuration on each call and checks its keys, so only command-shell and
// the notes domain count.
bool is_builtin_domain(const std::string& name) {
    return default_config()["domains"].contains(name);
}

// Returns an empty string when the name is acceptable, otherwise the message of the first rule it
// breaks, in this order: blank, surrounding whitespace, control bytes, separators or dot names,
// length, duplicate. For example, "a/b" gets the separator message.
std::string check_domain_name(const std::string& name, const json& config) {
    const std::string trimmed = text::strip(name);
    if (trimmed.empty()) return "请填写名称";
    if (trimmed != name) return "名称首尾不能有空格";
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return "名称不能含控制字符";
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
        name == "..")
        return "名称不能包含路径分隔符";
    // The length is counted in UTF-16 units, so a character outside the Basic Multilingual Plane
    // counts as two.
    if (QString::fromStdString(name).size() > 64) return "名称不能超过 64 个字符";
    if (config.contains("domains") && config["domains"].contains(name)) return "已有同名的知识库";
    return {};
}

// ---- documents --------------------------------------------------------------------------

std::string document_title(const std::string& text, const std::string& filename) {
    // The first line that starts with "# " after stripping gives the title, e.g. "intro\n# Setup
    // \n" yields "Setup"; "## x" does not match, and with no such line the filename is used.
    std::size_t start = 0;
    // Using <= with start = end + 1 also visits a final line that has no newline; after that line
    // start passes the size and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text::strip(text.substr(start, end - start));
        if (line.rfind("# ", 0) == 0) return text::strip(line.substr(2));
        start = end + 1;
    }
    return filename;
}

std::vector<DomainDocument> load_domain_documents(const std::string& name, const json& record) {
    std::vector<DomainDocument> docs;
    const QString folder = domain_folder(name, record);
    // A missing folder yields no documents; for the notes folder this is expected, so it is only a
    // debug message.
    if (!QFileInfo(folder).isDir()) {
        // The notes folder appears with the agent's first note.
        if (str_field(record, "path", name) == NOTES_FOLDER)
            qCDebug(lcKnowledge).noquote() << QStringLiteral("知识域目录不存在: %1").arg(folder);
        else
            qCWarning(lcKnowledge).noquote() << QStringLiteral("知识域目录不存在: %1").arg(folder);
        return docs;
    }
    const auto extensions = extensions_of(record);
    // The file system's own order, as the folder lists them.
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo& info : files) {
        const std::string ext =
            info.suffix().isEmpty() ? std::string() : "." + info.suffix().toLower().toStdString();
        // suffix() is the part after the last dot, lowercased, so "Guide.MD" matches ".md" and
        // "README" never matches.
        if (ext.empty() || std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
        QFile f(info.filePath());
        if (!f.open(QIODevice::ReadOnly)) {
            qCDebug(lcKnowledge).noquote() << QStringLiteral("读取知识文件失败: %1").arg(info.filePath());
            continue;
        }
        // Invalid UTF-8 is cleaned before the text is used for titles, embeddings and keyword
        // matching.
        const std::string body = text::sanitize_utf8(f.readAll().toStdString());
        // Empty or whitespace-only files are skipped.
        if (text::strip(body).empty()) continue;
        DomainDocument d;
        d.domain = name;
        d.filename = info.fileName().toStdString();
        d.title = document_title(body, d.filename);
        // The title, file and domain headers become part of the content, so embeddings and keyword
        // matches see them as well as the body.
        d.content = "标题: " + d.title + "\n文件: " + d.filename + "\n领域: " + name + "\n\n" + body;
        d.size = info.size();
        d.mtime_ms = info.lastModified().toMSecsSinceEpoch();
        docs.push_back(std::move(d));
    }
    return docs;
}

// Lowercases the query and splits it at whitespace, punctuation and symbols, and also wherever it
// crosses between CJK and other characters. Single-code-point tokens, stop words and repeats are
// dropped, and first-seen order is kept: "Conda环境 list" gives "conda", "环境", "list". A CJK run is
// not split further, so "创建环境" stays one token.
std::vector<std::string> query_keywords(const std::string& query) {
    const QString lower = QString::fromStdString(query).toLower();
    const QVector<uint> points = lower.toUcs4();
    std::vector<std::string> out;
    std::set<std::string> seen;
    QVector<uint> token;
    auto flush = [&] {
        if (token.size() > 1) {
            const std::string t = QString::fromUcs4(token.data(), token.size()).toStdString();
            if (!stop_words().count(t) && seen.insert(t).second) out.push_back(t);
        }
        token.clear();
    };
    for (uint c : points) {
        if (is_separator(c)) {
            flush();
            continue;
        }
        if (!token.isEmpty() && is_cjk(token.back()) != is_cjk(c)) flush();
        token.push_back(c);
    }
    flush();
    return out;
}

// ---- the manager ------------------------------------------------------------------------

KnowledgeDomainManager::KnowledgeDomainManager(Options options) : options_(std::move(options)) {
    // Without an injected sleep, retry waits really block the thread; an injected one can, for
    // example, return at once.
    if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

KnowledgeDomainManager::~KnowledgeDomainManager() = default;

// Opened on first use under mutex_. A failure is remembered, so the store is not tried again for
// this manager's life, and every search then uses keyword matching.
vectorstore::VectorStore* KnowledgeDomainManager::store() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (store_) return store_.get();
    if (store_failed_) return nullptr;
    try {
        store_ = std::make_unique<vectorstore::VectorStore>(
            (knowledge_dir() + QStringLiteral("/domain_qdrant_storage")).toStdString());
    } catch (const std::exception& e) {
        store_failed_ = true;
        qCWarning(lcKnowledge).noquote()
            << QStringLiteral("向量库不可用，将使用关键词检索: %1").arg(q(e.what()));
    }
    return store_.get();
}

// The collection name depends on the chosen embedder, so each embeddings model gets a collection
// of its own.
std::string KnowledgeDomainManager::collection() const {
    return memo::collection_for(KNOWLEDGE_COLLECTION, memo::choose_embeddings().embedder);
}

// Returns one vector per text, or an empty list on any failure; callers detect failure by
// comparing sizes with their input.
std::vector<std::vector<float>> KnowledgeDomainManager::_get_embeddings(
    const std::vector<std::string>& texts) {
    if (texts.empty()) return {};
    // The .env file is loaded before each choice of embedder.
    env::load_dotenv(config::get_env_path(), false);
    const memo::EmbeddingChoice choice = memo::choose_embeddings();
    if (!choice.available()) {
        qCWarning(lcKnowledge).noquote()
            << QStringLiteral("未配置 LLM_API_KEY / DASHSCOPE_API_KEY，Embedding 不可用（%1）")
                   .arg(q(choice.unavailable));
        return {};
    }
    chat::EmbeddingOptions o = choice.embedder;
    o.timeout_s = 30;
    o.max_retries = 0;  // the attempts are counted here
    const chat::EmbeddingsClient client(o);
    std::string last_error;
    // Only connection, timeout and transport errors are retried. The wait doubles each time: with
    // a retry_delay of 1 s, the first failure waits 1 s and the second 2 s, and there is no wait
    // after the last attempt.
    for (int attempt = 1; attempt <= EMBEDDING_MAX_RETRIES; ++attempt) {
        try {
            return client.embed(texts);
        } catch (const chat::ProviderError& e) {
            last_error = e.what();
            // Below HTTP (refused, timed out, cut off): worth another try. A status or an
            // unreadable reply is the service's answer and would come back the same.
            const bool network = e.kind() == http::ErrorKind::Connect ||
                                 e.kind() == http::ErrorKind::Timeout ||
                                 e.kind() == http::ErrorKind::Transport;
            if (!network) {
                qCWarning(lcKnowledge).noquote()
                    << QStringLiteral("Embedding API 错误（不重试）: %1").arg(q(last_error));
                break;
            }
            qCWarning(lcKnowledge).noquote()
                << QStringLiteral("Embedding 网络错误（第 %1 次）: %2").arg(attempt).arg(q(last_error));
        } catch (const std::exception& e) {
            last_error = e.what();
            qCWarning(lcKnowledge).noquote()
                << QStringLiteral("Embedding API 错误（不重试）: %1").arg(q(last_error));
            break;
        }
        if (attempt < EMBEDDING_MAX_RETRIES) {
            const auto delay = options_.retry_delay * (1 << (attempt - 1));
            qCInfo(lcKnowledge).noquote() << QStringLiteral("Embedding 第 %1 次失败，%2s 后重试...")
                                                 .arg(attempt)
                                                 .arg(static_cast<double>(delay.count()) / 1000.0);
            options_.sleep(delay);
        }
    }
    // Also reached after a non-retried error breaks out, so that case logs both messages.
    qCWarning(lcKnowledge).noquote() << QStringLiteral("Embedding 全部 %1 次尝试均失败: %2")
                                            .arg(EMBEDDING_MAX_RETRIES)
                                            .arg(q(last_error));
    return {};
}

// Blocks until any running build, including one started by a search, finishes; returns the number
// of points stored, or 0 when nothing was written, the build was cancelled or there was nothing to
// index.
int KnowledgeDomainManager::build_index(const std::atomic<bool>* cancel) {
    std::lock_guard<std::mutex> lock(build_mutex_);
    return build_locked(false, cancel);
}

void KnowledgeDomainManager::set_build_observer(BuildObserver observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

// Ids come from a counter that only grows, so a removed listener's id is never handed out again.
int KnowledgeDomainManager::add_build_listener(BuildObserver listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_[next_listener_] = std::move(listener);
    return next_listener_++;
}

void KnowledgeDomainManager::remove_build_listener(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(id);
}

void KnowledgeDomainManager::report(const BuildEvent& event) {
    // Copied out: an observer may add or remove listeners, and searches must not wait on it.
    BuildObserver observer;
    std::map<int, BuildObserver> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The observer runs before the listeners, and listeners run in id order, i.e. the order
        // they were added.
        observer = observer_;
        listeners = listeners_;
    }
    if (observer) observer(event);
    for (const auto& [id, l] : listeners) l(event);
}

void KnowledgeDomainManager::mark_dirty() {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
}

// The caller must hold build_mutex_; this method only takes mutex_ for short flag updates.
int KnowledgeDomainManager::build_locked(bool by_search, const std::atomic<bool>* cancel) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        embedded_last_build_ = 0;
    }
    vectorstore::VectorStore* db = store();
    // With no store, or (below) no documents, it returns 0 and leaves indexed_, dirty_ and
    // collection_ as they were, so a search that needed a build will ask for one again.
    if (!db) return 0;
    std::vector<DomainDocument> docs;
    const json domains = get_enabled_domains();
    for (const auto& [name, record] : domains.items()) {
        auto part = load_domain_documents(name, record);
        std::move(part.begin(), part.end(), std::back_inserter(docs));
    }
    if (docs.empty()) return 0;
    const std::string coll = collection();

    // What the last build stored: an unchanged folder is left as it is, and the vectors of
    // unchanged files are used again instead of being embedded anew.
    std::multimap<std::string, std::pair<json, std::vector<float>>> kept;
    std::set<std::string> old_ids;
    try {
        if (db->collection_exists(coll)) {
            // An empty offset asks for the first page; the loop ends when the store reports no
            // next offset.
            std::optional<std::string> offset = std::string();
            // The index can only count as unchanged when it holds exactly as many points as there
            // are documents; every point is then checked against the document at its position.
            bool same = db->count(coll) == docs.size();
            while (offset) {
                auto page = db->scroll(coll, {}, 256, *offset, true);
                for (auto& r : page.points) {
                    std::size_t pos = 0;
                    try {
                        // A point's id is the document's position; a non-numeric id is given an
                        // out-of-range position, which marks the index as changed.
                        pos = std::stoul(r.id);
                    } catch (const std::exception&) {
                        pos = docs.size();
                    }
                    if (pos >= docs.size() || !same_document(r.payload, docs[pos])) same = false;
                    old_ids.insert(r.id);
                    // Keyed by domain and filename; reusable below still requires the whole
                    // payload to match.
                    const std::string key =
                        str_field(r.payload, "domain", "") + '\n' + str_field(r.payload, "filename", "");
                    kept.emplace(key, std::make_pair(std::move(r.payload), std::move(r.vector)));
                }
                offset = page.next_offset;
            }
            // Unchanged: nothing is written, the state file is left alone, and
            // embedded_last_build_ stays 0.
            if (same) {
                std::lock_guard<std::mutex> lock(mutex_);
                indexed_ = true;
                dirty_ = false;
                collection_ = coll;
                qCInfo(lcKnowledge).noquote()
                    << QStringLiteral("知识域索引构建完成: %1 个文档块（文件未变）").arg(docs.size());
                return static_cast<int>(docs.size());
            }
        }
    } catch (const std::exception& e) {
        qCWarning(lcKnowledge).noquote() << QStringLiteral("读取旧索引失败: %1").arg(q(e.what()));
        // After a read error nothing is reused, so every document is embedded again.
        kept.clear();
    }
    const auto reusable = [&](const DomainDocument& d) -> const std::vector<float>* {
        const auto range = kept.equal_range(d.domain + '\n' + d.filename);
        for (auto it = range.first; it != range.second; ++it)
            if (same_document(it->second.first, d) && !it->second.second.empty()) return &it->second.second;
        return nullptr;
    };
    // Honours both the flag passed in and the cancel flag of the job running on this thread.
    const auto cancelled = [cancel] {
        const std::atomic<bool>* job = jobs::thread_cancel_flag();
        return (cancel && cancel->load()) || (job && job->load());
    };

    // The new index is made in memory and replaces the stored one at the end, so searches use
    // the last complete index while this runs and a cancelled build changes nothing.
    const auto started = std::chrono::steady_clock::now();
    building_ = true;
    BuildEvent event;
    event.by_search = by_search;
    event.total = static_cast<int>(docs.size());
    // The first report carries the total before any batch starts.
    report(event);
    event.kind = BuildEvent::Kind::Progress;

    std::vector<vectorstore::Point> ready;
    int failed_batches = 0;
    int embedded = 0;
    bool stopped = false;
    // A point's id is always the string form of its document's position, so id k holds docs[k],
    // which is what the unchanged check above relies on; it also means new points overwrite old
    // ones at the same positions.
    for (std::size_t i = 0; i < docs.size(); i += EMBEDDING_BATCH_SIZE) {
        if (cancelled()) {
            stopped = true;
            break;
        }
        const std::size_t end = std::min(docs.size(), i + EMBEDDING_BATCH_SIZE);
        // done counts the documents before this batch, so a batch starting at document 32 reports
        // 32.
        event.done = static_cast<int>(i);
        event.current = docs[i].domain + "/" + docs[i].filename;
        report(event);
        std::vector<vectorstore::Point> points(end - i);
        std::vector<std::string> texts;
        std::vector<std::size_t> missing;
        for (std::size_t k = i; k < end; ++k) {
            points[k - i].id = std::to_string(k);
            points[k - i].payload = hit_payload(docs[k]);
            // A stored vector whose payload still matches is copied instead of being sent for
            // embedding.
            if (const auto* v = reusable(docs[k])) {
                points[k - i].vector = *v;
            } else {
                texts.push_back(docs[k].content);
                missing.push_back(k - i);
            }
        }
        if (!texts.empty()) {
            // Counts texts sent for embedding, including those of batches that then fail.
            embedded += static_cast<int>(texts.size());
            auto vectors = _get_embeddings(texts);
            // Checked again after the slow call, so a cancel during embedding discards that
            // batch's result.
            if (cancelled()) {
                stopped = true;
                break;
            }
            // A failed batch's documents are left out of the new index, and their old points are
            // deleted at the end.
            if (vectors.size() != texts.size()) {
                ++failed_batches;
                qCWarning(lcKnowledge).noquote() << QStringLiteral("Embedding 批次 %1 失败 (连续失败: %2/%3)")
                                                        .arg(i / EMBEDDING_BATCH_SIZE)
                                                        .arg(failed_batches)
                                                        .arg(MAX_FAILED_BATCHES);
                // After MAX_FAILED_BATCHES failures in a row the remaining batches are not tried;
                // stopped stays false, so the documents gathered so far are still written.
                if (failed_batches >= MAX_FAILED_BATCHES) {
                    qCCritical(lcKnowledge).noquote()
                        << QStringLiteral("连续 %1 个批次 Embedding 失败，终止索引构建（已索引 %2 条）")
                               .arg(MAX_FAILED_BATCHES)
                               .arg(ready.size());
                    break;
                }
                continue;
            }
            for (std::size_t m = 0; m < missing.size(); ++m)
                points[missing[m]].vector = std::move(vectors[m]);
        }
        // Any successful batch, including one served entirely from reused vectors, resets the run
        // of failures.
        failed_batches = 0;
        std::move(points.begin(), points.end(), std::back_inserter(ready));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        embedded_last_build_ = embedded;
    }

    int indexed = 0;
    if (!stopped && !ready.empty()) {
        try {
            // The dimension is taken from the first point; if it differs from the existing
            // collection's, that collection is dropped before the points are written.
            const std::size_t dim = ready.front().vector.size();
            if (db->collection_exists(coll) && db->dimension(coll) != dim) db->delete_collection(coll);
            db->create_collection(coll, dim);
            db->upsert(coll, ready);
            // Ids the new build did not store (fewer files, a failed batch) go.
            for (const auto& p : ready) old_ids.erase(p.id);
            if (!old_ids.empty()) db->delete_points(coll, {old_ids.begin(), old_ids.end()});
            indexed = static_cast<int>(ready.size());
        } catch (const std::exception& e) {
            qCWarning(lcKnowledge).noquote() << QStringLiteral("写入知识域索引失败: %1").arg(q(e.what()));
        }
    }
    // The state file is written only after points were stored; it records per-domain counts from
    // what was written, not from what was found.
    if (indexed > 0) {
        const QString when = now_text();
        json state = json{{"collection", coll},
                          {"embedding_model", memo::choose_embeddings().embedder.model},
                          {"built_at", when.toStdString()},
                          {"domains", json::object()}};
        for (const auto& p : ready) {
            json& d = state["domains"][str_field(p.payload, "domain", "")];
            // The first point of a domain finds a null entry and stores 1; two command-shell
            // points end at 2.
            d["documents"] = (d.is_object() ? d.value("documents", 0) : 0) + 1;
            d["built_at"] = when.toStdString();
        }
        QString error;
        if (!jsonfile::write(state_path(), state, &error))
            qCWarning(lcKnowledge).noquote() << QStringLiteral("保存索引信息失败: %1").arg(error);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stopped build leaves the last index and its flags as they were.
        if (!stopped) {
            // A finished build that stored nothing sets indexed_ false, so searches use keywords
            // and the next search tries to build again.
            indexed_ = indexed > 0;
            dirty_ = false;
            collection_ = coll;
        }
    }
    building_ = false;
    event.kind = BuildEvent::Kind::Finished;
    // A cancelled build reports the start of the batch it stopped at; a finished one reports the
    // total.
    event.done = stopped ? event.done : event.total;
    event.current.clear();
    event.stored = indexed;
    event.cancelled = stopped;
    event.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report(event);
    if (stopped) {
        qCInfo(lcKnowledge).noquote() << QStringLiteral("知识域索引构建已取消，继续使用上次的索引");
        // A cancelled build returns 0, even though the previous index stays usable.
        return 0;
    }
    qCInfo(lcKnowledge).noquote() << QStringLiteral("知识域索引构建完成: %1 个文档块").arg(indexed);
    return indexed;
}

// Combines the configuration, the state file left by the last written build and the current
// embeddings choice; the store itself is not opened.
IndexStatus KnowledgeDomainManager::index_status() {
    IndexStatus st;
    const json config = load_domains_config();
    const json state = read_index_state();
    const memo::EmbeddingChoice choice = memo::choose_embeddings();
    if (choice.available()) st.current_model = choice.embedder.model;
    if (state.contains("embedding_model") && state["embedding_model"].is_string())
        st.index_model = state["embedding_model"].get<std::string>();
    // other_model is true when an index was recorded and embeddings are available, but the
    // recorded collection is not the current model's.
    st.other_model =
        !st.index_model.empty() && choice.available() && str_field(state, "collection", "") != collection();
    st.building = building_.load();
    const json none = json::object();
    // With no recorded domains every domain keeps its zero document count and empty build time.
    const json& built = state.contains("domains") && state["domains"].is_object() ? state["domains"] : none;
    for (const auto& [name, record] : config["domains"].items()) {
        DomainStatus d;
        d.name = name;
        d.description = str_field(record, "description", "");
        d.folder = domain_folder(name, record).toStdString();
        d.enabled = record.is_object() && enabled(record);
        d.builtin = is_builtin_domain(name);
        d.folder_exists = QFileInfo(q(d.folder)).isDir();
        if (d.folder_exists) d.files = count_files(q(d.folder), extensions_of(record));
        // Only domains present in the last written index get a document count and build time.
        if (built.contains(name) && built[name].is_object()) {
            d.documents = built[name].value("documents", 0);
            d.built_at = str_field(built[name], "built_at", "");
        }
        st.domains.push_back(std::move(d));
    }
    return st;
}

std::vector<DomainHit> KnowledgeDomainManager::search(const std::string& query, int top_k,
                                                      const std::optional<std::string>& domain) {
    vectorstore::VectorStore* db = store();
    // No store: keyword search over the files, with no index involved.
    if (!db) return keyword_search(query, top_k, domain);
    // A change of embeddings model since the build needs that model's own index.
    const std::string wanted = collection();
    const auto needs_build = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return !indexed_ || dirty_ || collection_ != wanted;
    };
    if (needs_build()) {
        // Deferred so the lock can be tried first when an older index is usable.
        std::unique_lock<std::mutex> build(build_mutex_, std::defer_lock);
        bool usable = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            usable = indexed_ && collection_ == wanted;
        }
        // A build under way (the settings' rebuild): the last complete index answers meanwhile.
        if (!(usable && !build.try_lock())) {
            if (!build.owns_lock()) build.lock();
            // Checked again after acquiring the lock, because the build that held it may already
            // have done the work.
            if (needs_build()) build_locked(true, nullptr);
        }
    }
    std::string coll;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!indexed_)
            coll.clear();
        else
            coll = collection_;
    }
    // An empty collection here means no index exists, so keyword search answers instead.
    if (coll.empty()) return keyword_search(query, top_k, domain);
    const auto vectors = _get_embeddings({query});
    // A failed query embedding also falls back to keyword search.
    if (vectors.size() != 1) return keyword_search(query, top_k, domain);
    try {
        // With a domain, only points whose payload domain equals it can match; otherwise the whole
        // collection is searched.
        const vectorstore::Filter filter =
            domain ? vectorstore::Filter::equals("domain", *domain) : vectorstore::Filter{};
        std::vector<DomainHit> hits;
        // A negative top_k is treated as 0.
        for (const auto& p :
             db->search(coll, vectors[0], static_cast<std::size_t>(std::max(0, top_k)), filter))
            hits.push_back({str_field(p.payload, "domain", ""), str_field(p.payload, "filename", ""),
                            str_field(p.payload, "title", ""), str_field(p.payload, "content", ""), p.score});
        return hits;
    } catch (const std::exception& e) {
        qCWarning(lcKnowledge).noquote() << QStringLiteral("知识域检索失败: %1").arg(q(e.what()));
        return keyword_search(query, top_k, domain);
    }
}

// Scores each document by the share of query keywords found as substrings of its lowercased
// content: three keywords with two found give about 0.67.
std::vector<DomainHit> KnowledgeDomainManager::keyword_search(const std::string& query, int top_k,
                                                              const std::optional<std::string>& domain) {
    const auto keywords = query_keywords(query);
    // With no keywords the denominator is 1, but no document can match, so the result is empty.
    const double denominator = static_cast<double>(std::max<std::size_t>(1, keywords.size()));
    std::vector<DomainHit> hits;
    const json domains = get_enabled_domains();
    for (const auto& [name, record] : domains.items()) {
        if (domain && name != *domain) continue;
        for (auto& d : load_domain_documents(name, record)) {
            // Lowercased through QString as the keywords were, so both sides fold case the same
            // way.
            const std::string lower = QString::fromStdString(d.content).toLower().toStdString();
            int found = 0;
            for (const auto& k : keywords)
                if (lower.find(k) != std::string::npos) ++found;
            if (found == 0) continue;
            hits.push_back({d.domain, d.filename, d.title, std::move(d.content), found / denominator});
        }
    }
    // Stable, so documents with equal scores keep the domain and file order in which they were
    // loaded.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const DomainHit& a, const DomainHit& b) { return a.score > b.score; });
    if (!hits.empty())
        qCInfo(lcKnowledge).noquote() << QStringLiteral("关键词检索命中 %1 条").arg(hits.size());
    if (hits.size() > static_cast<std::size_t>(std::max(0, top_k)))
        hits.resize(static_cast<std::size_t>(std::max(0, top_k)));
    return hits;
}

// Each record's keys are copied onto an object that starts with "name", so a record key named
// "name" replaces it; a record that is not an object contributes only its name.
json KnowledgeDomainManager::list_domains() {
    json out = json::array();
    const json config = load_domains_config();
    for (const auto& [name, record] : config["domains"].items()) {
        json item = json{{"name", name}};
        if (record.is_object())
            for (const auto& [k, v] : record.items()) item[k] = v;
        out.push_back(std::move(item));
    }
    return out;
}

// Returns a message in every case, success or failure, rather than a status; the ".md" check is
// case-sensitive.
std::string KnowledgeDomainManager::write_note(const std::string& filename, const std::string& content) {
    const bool md = filename.size() >= 3 && filename.compare(filename.size() - 3, 3, ".md") == 0;
    if (!md) return "文件名必须以 .md 结尾";
    const QString name = q(filename);
    // Besides explicit separators, the name must equal its own QFileInfo fileName, so any form
    // that QFileInfo reads as a path is refused.
    if (filename.find('/') != std::string::npos || filename.find('\\') != std::string::npos ||
        QFileInfo(name).fileName() != name || name == QLatin1String("..") || name == QLatin1String("."))
        return "文件名不能包含路径分隔符";
    const QString folder = knowledge_dir() + QLatin1Char('/') + QLatin1String(NOTES_FOLDER);
    QString error;
    // Creates the notes folder on the first note; until then loading the notes domain finds no
    // folder.
    if (!QDir().mkpath(folder)) return "写入失败: 无法创建目录 " + folder.toStdString();
    const QString path = folder + QLatin1Char('/') + name;
    if (!files::write_atomic(path, QByteArray::fromStdString(content), &error))
        return "写入失败: " + error.toStdString();
    // Marks the index stale so the next search rebuilds it and the new note can be found.
    mark_dirty();
    qCInfo(lcKnowledge).noquote() << QStringLiteral("知识笔记已保存: %1").arg(path);
    return std::string("已保存到知识库: ") + NOTES_FOLDER + "/" + filename;
}

// Sizes are in kilobytes rounded to one decimal, e.g. 1536 bytes gives 1.5; times are local, to
// the minute.
std::vector<KnowledgeNote> KnowledgeDomainManager::list_notes() {
    std::vector<KnowledgeNote> notes;
    const QDir folder(knowledge_dir() + QLatin1Char('/') + QLatin1String(NOTES_FOLDER));
    if (!folder.exists()) return notes;
    for (const QFileInfo& info : folder.entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted)) {
        // Only names ending in lowercase ".md" are listed.
        if (!info.fileName().endsWith(QLatin1String(".md"))) continue;
        notes.push_back(
            {info.fileName().toStdString(), round_one_decimal(static_cast<double>(info.size()) / 1024.0),
             info.lastModified().toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString()});
    }
    // By name in code-point order (UTF-8 bytes compare the same way).
    std::sort(notes.begin(), notes.end(),
              [](const KnowledgeNote& a, const KnowledgeNote& b) { return a.filename < b.filename; });
    return notes;
}

// ---- the manager behind the knowledge tools ----------------------------------------------

namespace {

// Adapts the manager to the tools' interface; an empty domain string means all domains, and hit
// scores are not passed on.
class ManagerDomains : public KnowledgeDomains {
  public:
    explicit ManagerDomains(std::shared_ptr<KnowledgeDomainManager> manager) : manager_(std::move(manager)) {}
    std::vector<KnowledgeHit> search(const std::string& query, int top_k,
                                     const std::string& domain) override {
        std::vector<KnowledgeHit> out;
        const auto where = domain.empty() ? std::nullopt : std::optional<std::string>(domain);
        for (auto& h : manager_->search(query, top_k, where))
            out.push_back(
                {std::move(h.domain), std::move(h.filename), std::move(h.title), std::move(h.content)});
        return out;
    }
    std::string write_note(const std::string& filename, const std::string& content) override {
        return manager_->write_note(filename, content);
    }
    std::vector<KnowledgeNote> list_notes() override { return manager_->list_notes(); }

  private:
    std::shared_ptr<KnowledgeDomainManager> manager_;
};
}  // namespace

// The returned object shares ownership of the manager, which lives as long as either holder.
std::shared_ptr<KnowledgeDomains> knowledge_tools_over(std::shared_ptr<KnowledgeDomainManager> manager) {
    return std::make_shared<ManagerDomains>(std::move(manager));
}

}  // namespace lumora::ai
