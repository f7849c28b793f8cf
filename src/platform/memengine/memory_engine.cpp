/*
 * Keeps a user's long-term memories as vector-store points and records each change in an SQLite
 * history. add() makes two model requests. The first extracts facts from a transcript of the
 * messages. Each fact's embedding then finds up to five nearby memories of the user. The second
 * request shows those memories under small numeric references and gets back ADD/UPDATE/DELETE/NONE
 * actions. The actions are resolved to real ids, embedded and written in one upsert plus one
 * delete. update and delete_memory take the same store-then-history path, and every read passes
 * stored payloads through memory_item, which applies the process-wide payload hook and checks
 * field types.
 */
#include "platform/memengine/memory_engine.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QUuid>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/chat/embeddings.h"
#include "platform/chat/openai_chat.h"
#include "platform/clock.h"
#include "platform/sqlite_db.h"
#include "platform/text_util.h"

namespace lumora::memengine {

Q_LOGGING_CATEGORY(lcMemEngine, "memengine")

namespace {

// Guards g_hook only; readers copy the function out under the lock and call it after releasing it,
// so a hook may itself call set_payload_hook without blocking on this non-recursive mutex.
std::mutex g_hook_mutex;
PayloadHook g_hook;

// Texts sent to the model; "事实提取" and "记忆更新" name the two tasks (a test provider can
// tell them apart by these words).
const char* const kFactPrompt =
    "你是一个事实提取助手（事实提取任务）。请从下面的对话中提取值得长期记住的关于用户的信息："
    "个人情况、偏好与厌恶、计划与目标、经历、人际关系、习惯和重要细节。\n"
    "规则：\n"
    "1. 每条事实是一句简短、独立的中文陈述，以用户为主语时可省略主语（例如“喜欢喝乌龙茶”）。\n"
    "2. 只提取对话中明确出现的信息，不推测；忽略寒暄和助手自己的话。\n"
    "3. 只返回 JSON 对象，格式为 {\"facts\": [\"事实1\", \"事实2\"]}；没有值得记住的内容时返回 "
    "{\"facts\": []}。不要输出其他文字。";

const char* const kUpdatePrompt =
    "你是一个记忆管理助手（记忆更新任务）。下面给出已有记忆（每条有 id 和 text）和从新对话中提取的事实。"
    "请对每条新事实与已有记忆比较，决定操作：\n"
    "- ADD：新信息，加入为新记忆（id 填 \"new\"）；\n"
    "- UPDATE：与某条已有记忆说的是同一件事但信息更新或更完整，用合并后的文字更新它（id 用原记忆的 id）；\n"
    "- DELETE：新事实与某条已有记忆矛盾，删除那条旧记忆（id 用原记忆的 id）；\n"
    "- NONE：已有记忆已包含该信息，不做改动。\n"
    "只返回 JSON 对象，格式为 {\"memory\": [{\"id\": \"0\", \"text\": \"...\", \"event\": \"UPDATE\"}, "
    "{\"id\": \"new\", \"text\": \"...\", \"event\": \"ADD\"}]}。不要输出其他文字。";

std::string now_iso() {
    // The format stops at milliseconds, so three zeros pad the fraction to six digits: a time
    // ending ".123" is written ".123000". Every stamp has the same layout, so comparing them as
    // strings orders them by time; get_all and the history query rely on this.
    return clock::now().toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString() + "000";
}

// Content fingerprint stored as the payload's hash; it is recomputed whenever the text changes.
std::string md5_hex(const std::string& s) {
    return QCryptographicHash::hash(QByteArray::fromStdString(s), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

// Ids for new memories and history rows come from random UUIDs without braces, so an id written by
// the model is never used as a key.
std::string new_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// The JSON object of a model reply: the reply itself, a fenced block, or the outermost
// braces; reasoning in <think> tags is dropped first.
json reply_object(const std::string& reply) {
    std::string text = reply;
    // Each <think> block is cut out up to and including its closing tag, whose length is the 8 in
    // the erase. An unclosed block cuts everything after it, so "a<think>b" leaves "a".
    for (std::size_t open; (open = text.find("<think>")) != std::string::npos;) {
        const std::size_t close = text.find("</think>", open);
        text.erase(open, close == std::string::npos ? std::string::npos : close + 8 - open);
    }
    // Candidates are tried in this order, and the first that parses as a JSON object wins: the
    // whole text, then the body of the first fenced block, then the span from the first '{' to the
    // last '}'.
    std::vector<std::string> tries;
    tries.push_back(text);
    const std::size_t fence = text.find("```");
    if (fence != std::string::npos) {
        // Starting after the newline skips a language tag on the opening fence; a fence with no
        // later newline or no closing fence adds no candidate.
        std::size_t start = text.find('\n', fence);
        const std::size_t end = start == std::string::npos ? std::string::npos : text.find("```", start);
        if (end != std::string::npos) tries.push_back(text.substr(start + 1, end - start - 1));
    }
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first != std::string::npos && last != std::string::npos && last > first)
        tries.push_back(text.substr(first, last - first + 1));
    for (const auto& t : tries) {
        // Parsing with exceptions off returns a discarded value on bad input, so a failed
        // candidate just falls through to the next one.
        const json j = json::parse(t, nullptr, false);
        if (!j.is_discarded() && j.is_object()) return j;
    }
    // The message quotes the raw reply, not the think-stripped text, with invalid UTF-8 repaired
    // and shortened by text::left, so logs show what the model actually sent.
    throw EngineError("模型返回的内容不是有效的 JSON 对象: " + text::left(text::sanitize_utf8(reply), 200));
}

// Ids may come back as "2" or 2; both give "2". Floats, booleans, null and objects give an empty
// string, which target() in add rejects.
std::string scalar_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    return {};
}

// Writes one "role: content" line per message; normalise_messages has already ensured that every
// content is text.
std::string transcript(const json& messages) {
    std::string out;
    for (const auto& m : messages) {
        const std::string role = m.value("role", "user");
        out += role + ": " + m.value("content", "") + "\n";
    }
    return out;
}

// A bare string becomes one user message. Each list entry must be an object with text content; a
// missing or non-text role becomes "user", and other keys are dropped. An empty list is allowed
// and leads add to return no results.
json normalise_messages(const json& messages) {
    if (messages.is_string()) return json::array({{{"role", "user"}, {"content", messages}}});
    if (!messages.is_array()) throw EngineError("messages 必须是消息列表或文本");
    json out = json::array();
    for (const auto& m : messages) {
        if (!m.is_object() || !m.contains("content") || !m["content"].is_string())
            throw EngineError("每条消息必须有文本 content");
        std::string role =
            m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "user";
        out.push_back({{"role", role}, {"content", m["content"]}});
    }
    return out;
}

}  // namespace

void set_payload_hook(PayloadHook hook) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_hook = std::move(hook);
}

bool has_payload_hook() {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    return static_cast<bool>(g_hook);
}

// Non-text entries are skipped, and each fact is UTF-8-repaired and trimmed. Empty and exactly
// repeated facts are dropped while first-seen order is kept, so ["tea", " tea ", 3, ""] gives
// ["tea"]. An empty list is a valid reply meaning nothing to store.
std::vector<std::string> parse_facts(const std::string& reply) {
    const json j = reply_object(reply);
    const auto facts = j.find("facts");
    if (facts == j.end() || !facts->is_array()) throw EngineError("事实提取结果缺少 facts 列表");
    std::vector<std::string> out;
    for (const auto& f : *facts) {
        if (!f.is_string()) continue;
        const std::string t = text::strip(text::sanitize_utf8(f.get<std::string>()));
        if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

// Events are upper-cased byte by byte, so "update" counts, and entries with any other event are
// dropped silently. A missing id or text becomes empty here; add decides later whether such an
// action can be applied.
std::vector<Action> parse_actions(const std::string& reply) {
    const json j = reply_object(reply);
    const auto list = j.find("memory");
    if (list == j.end() || !list->is_array()) throw EngineError("记忆更新结果缺少 memory 列表");
    std::vector<Action> out;
    for (const auto& a : *list) {
        if (!a.is_object()) continue;
        Action act;
        act.event = a.contains("event") && a["event"].is_string() ? a["event"].get<std::string>() : "";
        std::transform(act.event.begin(), act.event.end(), act.event.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        if (act.event != "ADD" && act.event != "UPDATE" && act.event != "DELETE" && act.event != "NONE")
            continue;
        act.id = a.contains("id") ? scalar_text(a["id"]) : "";
        act.text = a.contains("text") && a["text"].is_string()
                       ? text::strip(text::sanitize_utf8(a["text"].get<std::string>()))
                       : "";
        out.push_back(std::move(act));
    }
    return out;
}

// The hook runs on a copy before validation, so it can repair fields the checks would reject.
// content must be text. created_at, updated_at, user_id and hash may be absent, null or text.
// metadata may be absent or null (both become {}) or an object. Absent fields appear as null in
// the item, and score appears only when given.
json memory_item(const std::string& id, const json& stored, std::optional<double> score) {
    json payload = stored;
    PayloadHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) payload = hook(std::move(payload));
    auto bad = [&](const std::string& field, const char* want) {
        return ValidationError("记忆 " + id + " 的字段 " + field + " 不是" + want);
    };
    if (!payload.is_object()) throw ValidationError("记忆 " + id + " 的内容不是对象");
    const auto content = payload.find("content");
    if (content == payload.end() || !content->is_string()) throw bad("content", "文本");
    for (const char* f : {"created_at", "updated_at", "user_id", "hash"}) {
        const auto it = payload.find(f);
        if (it != payload.end() && !it->is_null() && !it->is_string()) throw bad(f, "文本");
    }
    const auto meta = payload.find("metadata");
    if (meta != payload.end() && !meta->is_null() && !meta->is_object()) throw bad("metadata", "对象");

    json item = json::object();
    item["id"] = id;
    item["memory"] = *content;
    item["hash"] = payload.value("hash", json());
    item["metadata"] = meta == payload.end() || meta->is_null() ? json::object() : *meta;
    if (score) item["score"] = *score;
    item["created_at"] = payload.value("created_at", json());
    item["updated_at"] = payload.value("updated_at", json());
    item["user_id"] = payload.value("user_id", json());
    return item;
}

// One history row is written per change, and is_deleted is 1 only on DELETE rows. The memory_id
// index serves history(), and the mutex serialises every use of the single connection.
struct MemoryEngine::History {
    explicit History(const std::string& path) : db(path) {
        db.exec(
            "CREATE TABLE IF NOT EXISTS history(id TEXT PRIMARY KEY, memory_id TEXT NOT NULL, old_memory "
            "TEXT, "
            "new_memory TEXT, event TEXT NOT NULL, created_at TEXT, updated_at TEXT, is_deleted INTEGER NOT "
            "NULL "
            "DEFAULT 0);"
            "CREATE INDEX IF NOT EXISTS history_memory ON history(memory_id);");
    }
    std::mutex mutex;
    sqlite::Database db;
};

// Order matters: first the chat model, then the store, then the vector size, and only then the
// collection and the history file. A positive embedding_dims is taken as is. With 0, the size of
// an existing collection is reused; failing that, one sample text is embedded and its length
// taken. Every failure is rethrown as EngineError.
MemoryEngine::MemoryEngine(EngineConfig config) : config_(std::move(config)) {
    if (config_.vector_store_path.empty() || config_.history_db_path.empty())
        throw EngineError("记忆引擎缺少存储位置");
    if (config_.embedding_dims < 0) throw EngineError("向量维度无效");
    // A model supplied in the config takes precedence; otherwise an OpenAI-compatible client is
    // built from the settings.
    llm_ = config_.llm;
    if (!llm_) {
        chat::OpenAIOptions o;
        o.model = config_.llm_model;
        o.api_key = config_.api_key;
        o.base_url = config_.base_url;
        o.timeout_s = config_.llm_timeout_s;
        try {
            llm_ = std::make_shared<chat::OpenAIChatModel>(o);
        } catch (const std::exception& e) {
            throw EngineError(std::string("无法创建记忆提取模型: ") + e.what());
        }
    }
    try {
        store_ = std::make_unique<vectorstore::VectorStore>(config_.vector_store_path);
        dims_ = static_cast<std::size_t>(config_.embedding_dims);
        if (dims_ == 0 && store_->collection_exists(config_.collection))
            dims_ = store_->dimension(config_.collection);
    } catch (const std::exception& e) {
        throw EngineError(std::string("无法打开记忆存储: ") + e.what());
    }
    if (dims_ == 0) {
        try {
            // request_embeddings is called directly because embed_all would compare the vector
            // with dims_, which is still 0 here. With embedding_dims 0, the service is asked for
            // its own size.
            dims_ = request_embeddings({"维度"}).at(0).size();
        } catch (const std::exception& e) {
            throw EngineError(std::string("无法取得向量模型的维度: ") + e.what());
        }
        if (dims_ == 0) throw EngineError("向量模型返回了空向量");
    }
    try {
        store_->create_collection(config_.collection, dims_);
        history_ = std::make_unique<History>(config_.history_db_path);
    } catch (const std::exception& e) {
        throw EngineError(std::string("无法打开记忆存储: ") + e.what());
    }
}

MemoryEngine::~MemoryEngine() = default;

// Builds a new client for each request; an empty embedder key or endpoint falls back to the chat
// model's.
std::vector<std::vector<float>> MemoryEngine::request_embeddings(
    const std::vector<std::string>& texts) const {
    chat::EmbeddingOptions o;
    o.api = config_.embedder_api;
    o.api_key = config_.embedder_api_key.empty() ? config_.api_key : config_.embedder_api_key;
    o.base_url = config_.embedder_base_url.empty() ? config_.base_url : config_.embedder_base_url;
    o.model = config_.embedder_model;
    o.dimensions = config_.embedding_dims;
    return chat::EmbeddingsClient(o).embed(texts);
}

std::vector<std::vector<float>> MemoryEngine::embed_all(const std::vector<std::string>& texts) {
    // The embeddings API takes at most ten texts per request.
    std::vector<std::vector<float>> out;
    // Batches of ten: 23 texts make requests of 10, 10 and 3, and the results keep input order. An
    // empty list makes no request and returns nothing. Any vector whose length differs from dims_
    // throws, and batches already fetched are discarded.
    for (std::size_t i = 0; i < texts.size(); i += 10) {
        const std::vector<std::string> part(texts.begin() + i,
                                            texts.begin() + std::min(texts.size(), i + 10));
        auto vs = request_embeddings(part);
        for (auto& v : vs) {
            if (v.size() != dims_)
                throw EngineError("嵌入向量维度为 " + std::to_string(v.size()) + "，应为 " +
                                  std::to_string(dims_));
            out.push_back(std::move(v));
        }
    }
    return out;
}

std::vector<float> MemoryEngine::embed(const std::string& text) {
    // at(0) throws std::out_of_range if the service returns no vector.
    return embed_all({text}).at(0);
}

// Sends one system and one user message at the configured temperature and returns only the reply
// text.
std::string MemoryEngine::ask(const std::string& system, const std::string& user) {
    chat::CallOptions options;
    options.temperature = config_.temperature;
    return llm_->invoke({chat::Message::system(system), chat::Message::user(user)}, options).content;
}

// All rows go into one transaction, so either all are recorded or none. Each row needs text
// memory_id, event and created_at. old_memory, new_memory and updated_at are stored as NULL when
// not text, and is_deleted is derived from the event. An empty list does not touch the database.
void MemoryEngine::record(const std::vector<json>& rows) {
    if (rows.empty()) return;
    std::lock_guard<std::mutex> lock(history_->mutex);
    sqlite::Transaction tx(history_->db);
    sqlite::Statement st(
        history_->db.handle(),
        "INSERT INTO history(id, memory_id, old_memory, new_memory, event, created_at, updated_at, "
        "is_deleted) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& r : rows) {
        // The prepared statement is reused, so it is reset before each row is bound.
        st.reset();
        st.bind(1, new_id()).bind(2, r["memory_id"].get<std::string>());
        if (r["old_memory"].is_string())
            st.bind(3, r["old_memory"].get<std::string>());
        else
            st.bind_null(3);
        if (r["new_memory"].is_string())
            st.bind(4, r["new_memory"].get<std::string>());
        else
            st.bind_null(4);
        st.bind(5, r["event"].get<std::string>()).bind(6, r["created_at"].get<std::string>());
        if (r["updated_at"].is_string())
            st.bind(7, r["updated_at"].get<std::string>());
        else
            st.bind_null(7);
        st.bind(8, static_cast<std::int64_t>(r["event"] == "DELETE" ? 1 : 0)).run();
    }
    tx.commit();
}

namespace {

// The payload of an updated memory: the stored one with the new text. It keeps what the
// memory layer knows about the memory (its bucket, its mentions); a user's explicit
// request to keep something is carried over.
json updated_payload(json payload, const std::string& text, const std::string& now, const json& meta) {
    // Fields other than content, hash, updated_at and metadata, such as user_id and created_at,
    // are kept. Stored metadata that is not an object becomes {}. The caller's metadata overrides
    // bucket, source and user_marked only when its bucket is "persistent"; update() passes {}, so
    // it never overrides them.
    payload["content"] = text;
    payload["hash"] = md5_hex(text);
    payload["updated_at"] = now;
    json m = payload.contains("metadata") && payload["metadata"].is_object() ? payload["metadata"]
                                                                             : json::object();
    if (meta.value("bucket", "") == "persistent")
        for (const char* k : {"bucket", "source", "user_marked"})
            if (meta.contains(k)) m[k] = meta[k];
    payload["metadata"] = m;
    return payload;
}

}  // namespace

// Nothing is written until the model replies have been parsed and every needed embedding fetched,
// so a failure before the upsert leaves store and history untouched.
json MemoryEngine::add(const json& raw_messages, const std::string& user_id, const json& metadata) {
    const json messages = normalise_messages(raw_messages);
    const json meta = metadata.is_object() ? metadata : json::object();
    // An empty message list returns at once without calling the model.
    if (messages.empty()) return {{"results", json::array()}};

    const std::vector<std::string> facts =
        parse_facts(ask(kFactPrompt, "以下是对话：\n" + transcript(messages)));
    if (facts.empty()) return {{"results", json::array()}};

    // Vectors are keyed by text, so an ADD or UPDATE whose text equals a fact reuses the fact's
    // vector instead of embedding it again.
    std::map<std::string, std::vector<float>> vectors;
    const auto fact_vectors = embed_all(facts);
    for (std::size_t i = 0; i < facts.size(); ++i) vectors[facts[i]] = fact_vectors[i];

    // The nearest existing memories of this user, shown to the model under small numbers so
    // that it never has to repeat (or invent) a real id.
    const vectorstore::Filter mine = vectorstore::Filter::equals("user_id", user_id);
    // A memory's position in ref_to_id is the reference shown to the model. Hits are merged across
    // facts without repeats: if fact 1 finds A and B and fact 2 finds B and C, the refs are 0 A, 1
    // B, 2 C.
    std::vector<std::string> ref_to_id;
    std::map<std::string, json> known;  // id -> payload
    for (const auto& f : facts) {
        for (const auto& hit : store_->search(config_.collection, vectors[f], 5, mine)) {
            if (known.count(hit.id)) continue;
            known[hit.id] = hit.payload;
            ref_to_id.push_back(hit.id);
        }
    }

    std::vector<Action> actions;
    // When the user has no existing memory, the second model call is skipped and every fact is
    // added.
    if (ref_to_id.empty()) {
        for (const auto& f : facts) actions.push_back({"ADD", "new", f});
    } else {
        json old = json::array();
        // A stored point without text content is shown with empty text, so its reference still
        // lines up.
        for (std::size_t i = 0; i < ref_to_id.size(); ++i) {
            const json& p = known[ref_to_id[i]];
            old.push_back(
                {{"id", std::to_string(i)},
                 {"text", p.contains("content") && p["content"].is_string() ? p["content"] : json("")}});
        }
        const std::string question =
            "已有记忆：\n" + jsonfile::dump(old, 2) + "\n\n新事实：\n" + jsonfile::dump(json(facts), 2);
        actions = parse_actions(ask(kUpdatePrompt, question));
    }

    // Maps a reference back to a real id; it must be a whole decimal number inside ref_to_id. With
    // three refs, "1" gives B, while "new", "3", "-1" and "1a" give an empty id.
    auto target = [&](const Action& a) -> std::string {
        char* end = nullptr;
        const long n = std::strtol(a.id.c_str(), &end, 10);
        if (a.id.empty() || *end != '\0' || n < 0 || static_cast<std::size_t>(n) >= ref_to_id.size())
            return {};
        return ref_to_id[static_cast<std::size_t>(n)];
    };

    // Decide everything first; only then touch the store.
    struct Change {
        // previous holds the text before the change. payload is filled only for ADD, because an
        // UPDATE's payload is built from the stored one at write time and a DELETE needs none.
        std::string event, id, text, previous;
        json payload;
    };
    std::vector<Change> changes;
    // The first UPDATE or DELETE for an id wins; later actions on the same id are skipped with a
    // debug line.
    std::set<std::string> touched;
    std::vector<std::string> to_embed;
    const std::string now = now_iso();
    for (const auto& a : actions) {
        if (a.event == "NONE") continue;
        if (a.event == "ADD") {
            // An ADD without text is dropped. Any id the model gave an ADD is ignored, and a fresh
            // UUID is assigned instead.
            if (a.text.empty()) continue;
            json payload = {{"user_id", user_id}, {"content", a.text}, {"hash", md5_hex(a.text)},
                            {"metadata", meta},   {"created_at", now}, {"updated_at", now}};
            changes.push_back({"ADD", new_id(), a.text, "", std::move(payload)});
        } else {
            const std::string id = target(a);
            if (id.empty() || touched.count(id) || (a.event == "UPDATE" && a.text.empty())) {
                qCDebug(lcMemEngine).noquote() << "忽略无法对应的记忆操作:" << QString::fromStdString(a.event)
                                               << QString::fromStdString(a.id);
                continue;
            }
            touched.insert(id);
            const json& old = known[id];
            const std::string previous =
                old.contains("content") && old["content"].is_string() ? old["content"] : "";
            if (a.event == "DELETE") {
                // A DELETE carries the old text as its text, so the result shows what was removed.
                changes.push_back({"DELETE", id, previous, previous, json()});
                continue;
            }
            changes.push_back({"UPDATE", id, a.text, previous, json::object()});
        }
    }
    // Only texts without a vector are embedded, usually an UPDATE's merged text or an ADD the
    // model reworded. Sorting and then unique removes repeats, so each text is embedded once.
    for (const auto& c : changes)
        if (c.event != "DELETE" && !vectors.count(c.text)) to_embed.push_back(c.text);
    std::sort(to_embed.begin(), to_embed.end());
    to_embed.erase(std::unique(to_embed.begin(), to_embed.end()), to_embed.end());
    const auto extra = embed_all(to_embed);
    for (std::size_t i = 0; i < to_embed.size(); ++i) vectors[to_embed[i]] = extra[i];

    // An UPDATE point carries an empty placeholder payload, which the upsert callback replaces.
    std::vector<vectorstore::Point> points;
    std::vector<std::string> deletions;
    for (const auto& c : changes) {
        if (c.event == "DELETE")
            deletions.push_back(c.id);
        else
            points.push_back({c.id, vectors[c.text], c.payload});
    }
    // An update is built on the stored payload as it is at the write, not as the model saw
    // it: a mention counted by a search in between stays counted. A memory deleted in
    // between stays deleted.
    std::map<std::string, std::string> updates;  // id -> new text
    std::set<std::string> vanished;
    for (const auto& c : changes)
        if (c.event == "UPDATE") updates[c.id] = c.text;
    // The callback passes ADD payloads through unchanged and rebuilds each UPDATE from the stored
    // payload. For an UPDATE whose point is missing, it returns nullopt and records the id as
    // vanished.
    store_->upsert(config_.collection, points,
                   [&](const vectorstore::Point& p, const json* stored) -> std::optional<json> {
                       const auto update = updates.find(p.id);
                       if (update == updates.end()) return p.payload;
                       if (!stored) {
                           vanished.insert(p.id);
                           return std::nullopt;
                       }
                       return updated_payload(*stored, update->second, now, meta);
                   });
    store_->delete_points(config_.collection, deletions);

    json results = json::array();
    std::vector<json> rows;
    for (const auto& c : changes) {
        // A vanished update gets neither a result nor a history row.
        if (vanished.count(c.id)) continue;
        json r = {{"id", c.id}, {"memory", c.text}, {"event", c.event}};
        if (c.event == "UPDATE") r["previous_memory"] = c.previous;
        results.push_back(r);
        // ADD rows have no old text and no updated_at, and DELETE rows have no new text. All rows
        // of one call share a single timestamp.
        rows.push_back({{"memory_id", c.id},
                        {"old_memory", c.event == "ADD" ? json() : json(c.previous)},
                        {"new_memory", c.event == "DELETE" ? json() : json(c.text)},
                        {"event", c.event},
                        {"created_at", now},
                        {"updated_at", c.event == "ADD" ? json() : json(now)}});
    }
    try {
        record(rows);
    } catch (const std::exception& e) {
        // The memories are stored; a lost history row must not make the add look failed.
        qCWarning(lcMemEngine).noquote() << "写入记忆历史失败:" << e.what();
    }
    return {{"results", results}};
}

// A negative limit is treated as 0. Hits are filtered to the user and keep the store's order, each
// with its score. A point that fails memory_item's checks throws ValidationError for the whole
// search.
json MemoryEngine::search(const std::string& query, const std::string& user_id, int limit) {
    const auto v = embed(query);
    json results = json::array();
    const auto hits = store_->search(config_.collection, v, static_cast<std::size_t>(std::max(limit, 0)),
                                     vectorstore::Filter::equals("user_id", user_id));
    for (const auto& h : hits) results.push_back(memory_item(h.id, h.payload, h.score));
    return {{"results", results}};
}

json MemoryEngine::get_all(const std::string& user_id, int limit) {
    std::vector<vectorstore::Record> all;
    std::string offset;
    const auto mine = vectorstore::Filter::equals("user_id", user_id);
    while (true) {
        // Pages of 500 are read until the store reports no next offset, so every memory of the
        // user is held in memory before sorting.
        auto page = store_->scroll(config_.collection, mine, 500, offset);
        for (auto& r : page.points) all.push_back(std::move(r));
        if (!page.next_offset) break;
        offset = *page.next_offset;
    }
    json items = json::array();
    for (const auto& r : all) items.push_back(memory_item(r.id, r.payload));
    std::vector<json> sorted(items.begin(), items.end());
    // Items without a text created_at sort as the empty string, that is first. The stable sort
    // keeps the store's order among equal stamps.
    auto key = [](const json& i) {
        return i["created_at"].is_string() ? i["created_at"].get<std::string>() : "";
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const json& a, const json& b) { return key(a) < key(b); });
    // Erasing from the front keeps the newest items: 120 memories with limit 100 drop the oldest
    // 20, and a limit of 0 or less returns nothing.
    const std::size_t keep = static_cast<std::size_t>(std::max(limit, 0));
    if (sorted.size() > keep) sorted.erase(sorted.begin(), sorted.end() - keep);
    return {{"results", json(sorted)}};
}

json MemoryEngine::get(const std::string& memory_id) {
    // A missing id yields JSON null rather than an error, but a stored point that fails validation
    // still throws.
    const auto got = store_->retrieve(config_.collection, {memory_id});
    if (got.empty()) return nullptr;
    return memory_item(got[0].id, got[0].payload);
}

json MemoryEngine::update(const std::string& memory_id, const std::string& raw_text) {
    // The text is UTF-8-repaired but not trimmed, unlike texts that come from the model.
    const std::string text = text::sanitize_utf8(raw_text);
    // Existence is checked first, so a missing id fails before any embedding request is made.
    const auto got = store_->retrieve(config_.collection, {memory_id});
    if (got.empty()) throw EngineError("记忆不存在: " + memory_id);
    const std::vector<float> vector = embed(text);
    const std::string now = now_iso();
    std::string previous;
    bool gone = false;
    // previous is read inside the callback from the payload as stored at the write. gone catches a
    // point deleted between the check and the write. Errors from record propagate here, after the
    // store has already changed.
    store_->upsert(
        config_.collection, {{memory_id, vector, json::object()}},
        [&](const vectorstore::Point&, const json* stored) -> std::optional<json> {
            if (!stored) {
                gone = true;
                return std::nullopt;
            }
            const auto content = stored->find("content");
            previous = content != stored->end() && content->is_string() ? content->get<std::string>() : "";
            return updated_payload(*stored, text, now, json::object());
        });
    if (gone) throw EngineError("记忆不存在: " + memory_id);
    record({{{"memory_id", memory_id},
             {"old_memory", previous},
             {"new_memory", text},
             {"event", "UPDATE"},
             {"created_at", now},
             {"updated_at", now}}});
    return {{"message", "Memory updated successfully!"}};
}

json MemoryEngine::delete_memory(const std::string& memory_id) {
    // The old text is read before deletion so that the history row can keep it.
    const auto got = store_->retrieve(config_.collection, {memory_id});
    if (got.empty()) throw EngineError("记忆不存在: " + memory_id);
    const json& p = got[0].payload;
    const std::string previous =
        p.contains("content") && p["content"].is_string() ? p["content"].get<std::string>() : "";
    store_->delete_points(config_.collection, {memory_id});
    const std::string now = now_iso();
    record({{{"memory_id", memory_id},
             {"old_memory", previous},
             {"new_memory", nullptr},
             {"event", "DELETE"},
             {"created_at", now},
             {"updated_at", now}}});
    return {{"message", "Memory deleted successfully!"}};
}

json MemoryEngine::history(const std::string& memory_id) {
    std::lock_guard<std::mutex> lock(history_->mutex);
    // Ordering by created_at and then rowid keeps rows that share one timestamp, such as all rows
    // of one add call, in insertion order.
    sqlite::Statement st(
        history_->db.handle(),
        "SELECT id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted "
        "FROM history WHERE memory_id = ? ORDER BY created_at, rowid");
    st.bind(1, memory_id);
    json out = json::array();
    // Nullable columns come back as JSON null, and is_deleted comes back as a boolean.
    auto opt = [&](int c) { return st.is_null(c) ? json() : json(st.text(c)); };
    while (st.step()) {
        out.push_back({{"id", st.text(0)},
                       {"memory_id", st.text(1)},
                       {"old_memory", opt(2)},
                       {"new_memory", opt(3)},
                       {"event", st.text(4)},
                       {"created_at", opt(5)},
                       {"updated_at", opt(6)},
                       {"is_deleted", st.integer(7) != 0}});
    }
    return out;
}

}  // namespace lumora::memengine
