/*
 * Keeps two stores in one data folder: a staging file of text records, one JSON object per line,
 * and a card list saved as an indented JSON array, with each card's content in its own file under
 * codefile or textfile. Each Storage object keeps copies in memory (logs_, cards_ and a per-card
 * cache_ of rendered text and parsed due time), and every file access, from any object, holds one
 * process-wide mutex. Staging edits reread the file and rewrite it whole; card edits change the
 * in-memory list, clear that card's cache and save the whole list. Lines that are not records and
 * card lists that cannot be read are kept rather than dropped.
 */
#include "storage/storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUuid>
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/fsrs/fsrs.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcStorage, "storage")

namespace lumora::storage {
namespace {

// Guards every read and write of the store's files across all store objects. Not
// re-entrant: no operation takes it twice.
std::mutex g_files_mutex;

// Names of the two files in the data folder; kTimeFormat is the text form of every create and
// update time, and clean_expired_logs parses times back with the same format.
const char* const kStagingFile = "暂存区.txt";
const char* const kCardsFile = "知识库元信息.json";
const char* const kTimeFormat = "yyyy-MM-dd HH:mm:ss";

// Local time to the second, without zone, in kTimeFormat.
std::string now_text() {
    return clock::now().toString(QString::fromLatin1(kTimeFormat)).toStdString();
}

std::string new_uuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

using lumora::text::q;

// A content file name is only ever a plain name inside its folder; anything that could
// point elsewhere (only a tampered card list can hold one) is refused.
bool plain_file_name(const std::string& name) {
    // The empty name and the two dot names are refused first; the three-character search string
    // includes the NUL, which a plain literal would cut off, so names holding a slash, a backslash
    // or a NUL are refused too.
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Reads an optional string member: a missing or null member leaves *out unchanged and still
// succeeds; only a present non-string value fails.
bool string_member(const json& j, const char* key, std::string* out) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

// One card as an element of the indented array: the card's own indented form, every line
// shifted by one level.
std::string render_element(const KnowledgeCard& card) {
    // Example: a card dumped as "{", "  \"id\": ...", "}" becomes "  {", "    \"id\": ...", "  }",
    // each line one level deeper, so save_cards_locked can join the pieces into an array; the
    // extra reserve leaves room for the added indents.
    const std::string body = jsonfile::dump(card.to_json(), 2);
    std::string out;
    out.reserve(body.size() + body.size() / 16 + 2);
    out += "  ";
    for (char c : body) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

}  // namespace

// Spaces and both kinds of slash become underscores so a tag can start a file name; other
// characters pass through, e.g. "a b/c" gives "a_b_c".
std::string tag_safe(const std::string& tag) {
    std::string out = tag;
    for (char& c : out)
        if (c == ' ' || c == '/' || c == '\\') c = '_';
    return out;
}

// ---------------------------------------------------------------- records

json TXTLog::to_json() const {
    // Writes exactly the seven members that from_json demands.
    json j = json::object();
    j["id"] = id;
    j["text"] = text;
    j["title"] = title;
    j["tag"] = tag;
    j["create_time"] = create_time;
    j["update_time"] = update_time;
    j["is_deleted"] = is_deleted;
    return j;
}

std::optional<TXTLog> TXTLog::from_json(const json& j) {
    // Strict: the object must have exactly these seven members with the right types, so an extra,
    // missing or mistyped member turns the line into an unparsed raw line instead of a record.
    if (!j.is_object() || j.size() != 7) return std::nullopt;
    TXTLog r;
    const std::pair<const char*, std::string*> fields[] = {{"id", &r.id},
                                                           {"text", &r.text},
                                                           {"title", &r.title},
                                                           {"tag", &r.tag},
                                                           {"create_time", &r.create_time},
                                                           {"update_time", &r.update_time}};
    for (const auto& [key, field] : fields) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    const auto del = j.find("is_deleted");
    if (del == j.end() || !del->is_boolean()) return std::nullopt;
    r.is_deleted = del->get<bool>();
    return r;
}

json KnowledgeCard::to_json() const {
    json j = json::object();
    j["id"] = id;
    j["content_type"] = content_type;
    j["file_name"] = file_name;
    j["title"] = title;
    j["tag"] = tag;
    j["create_time"] = create_time;
    j["update_time"] = update_time;
    j["code_meta"] = code_meta;
    j["fsrs_data"] = fsrs_data;
    j["is_deleted"] = is_deleted;
    return j;
}

std::optional<KnowledgeCard> KnowledgeCard::from_json(const json& j) {
    // Lenient, unlike TXTLog: missing or null members keep their defaults and unknown members are
    // ignored; only a member of the wrong type rejects the card.
    if (!j.is_object()) return std::nullopt;
    KnowledgeCard c;
    const std::pair<const char*, std::string*> fields[] = {{"id", &c.id},
                                                           {"content_type", &c.content_type},
                                                           {"file_name", &c.file_name},
                                                           {"title", &c.title},
                                                           {"tag", &c.tag},
                                                           {"create_time", &c.create_time},
                                                           {"update_time", &c.update_time}};
    for (const auto& [key, field] : fields)
        if (!string_member(j, key, field)) return std::nullopt;
    for (const auto& [key, field] : {std::pair<const char*, json*>{"code_meta", &c.code_meta},
                                     std::pair<const char*, json*>{"fsrs_data", &c.fsrs_data}}) {
        const auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_object()) return std::nullopt;
        *field = *it;
    }
    const auto del = j.find("is_deleted");
    if (del != j.end() && !del->is_null()) {
        if (!del->is_boolean()) return std::nullopt;
        c.is_deleted = del->get<bool>();
    }
    return c;
}

// ---------------------------------------------------------------- store

bool Storage::scheduler_available() {
#ifdef LUMORA_STORAGE_HAS_FSRS
    return true;
#else
    return false;
#endif
}

Storage::Storage(bool use_scheduler)
    : base_(config::data_dir(QStringLiteral("knowledge_files"))), use_scheduler_(use_scheduler) {
    // Each constructor holds the file lock for the whole open, so no other store object sees files
    // half created.
    std::lock_guard<std::mutex> lock(g_files_mutex);
    open_locked(std::nullopt);
}

Storage::Storage(bool use_scheduler, int purge_delta)
    : base_(config::data_dir(QStringLiteral("knowledge_files"))), use_scheduler_(use_scheduler) {
    std::lock_guard<std::mutex> lock(g_files_mutex);
    open_locked(purge_delta);
}

void Storage::open_locked(std::optional<int> purge_delta) {
    QDir base(base_);
    // Both content folders and both files are created when missing; failures here are only logged.
    base.mkpath(QStringLiteral("codefile"));
    base.mkpath(QStringLiteral("textfile"));
    QString error;
    if (!QFileInfo::exists(staging_path()) && !files::append(staging_path(), QByteArray(), &error))
        qCWarning(lcStorage).noquote() << "创建暂存区文件失败:" << error;
    if (!QFileInfo::exists(cards_path()) && !files::write_atomic(cards_path(), "[]", &error))
        qCWarning(lcStorage).noquote() << "创建知识库元信息失败:" << error;
    // With a purge_delta, the cleanup also fills logs_; without one, or when the cleanup fails,
    // logs_ comes from a plain read. Cards are loaded last.
    if (!purge_delta || !clean_expired_logs_locked(*purge_delta)) refresh_logs_locked();
    load_cards_locked();
}

QString Storage::staging_path() const {
    return base_ + QLatin1Char('/') + QString::fromUtf8(kStagingFile);
}
QString Storage::cards_path() const {
    return base_ + QLatin1Char('/') + QString::fromUtf8(kCardsFile);
}

void Storage::fail(const QString& message) {
    // Records the message for the caller and logs it; public card methods clear last_error_ first,
    // so it describes only the latest failure.
    last_error_ = message;
    qCWarning(lcStorage).noquote() << message;
}

// ---------------------------------------------------------------- staging records

bool Storage::read_staging_lines_locked(std::vector<StagingLine>* lines, QString* error) const {
    // A missing file gives no lines and success. Lines are split on newlines and stripped, so a
    // last line without a newline is still read and blank lines disappear at the next rewrite.
    lines->clear();
    QByteArray bytes;
    if (!QFileInfo::exists(staging_path())) return true;
    if (!files::read_all(staging_path(), &bytes, error)) return false;
    int start = 0;
    while (start < bytes.size()) {
        int end = bytes.indexOf('\n', start);
        if (end < 0) end = bytes.size();
        const QByteArray raw = bytes.mid(start, end - start);
        start = end + 1;
        const std::string line = text::strip(raw.toStdString());
        if (line.empty()) continue;
        StagingLine l;
        // A line that is not valid UTF-8 is no record: it is kept byte for byte.
        if (!text::first_utf8_fault(line))
            if (auto parsed = jsonfile::parse(line)) l.record = TXTLog::from_json(*parsed);
        // raw keeps the unstripped bytes of any line that is not valid UTF-8, not JSON, or not a
        // strict record.
        if (!l.record) l.raw = raw;
        lines->push_back(std::move(l));
    }
    return true;
}

bool Storage::write_staging_lines_locked(const std::vector<StagingLine>& lines, QString* error) {
    // Records are written again in the compact form add_text_log appends; other lines go back as
    // their raw bytes, in their original order, and the whole file is replaced atomically.
    std::string out;
    for (const StagingLine& l : lines) {
        if (l.record)
            out += jsonfile::dump_python_compact(l.record->to_json());
        else
            out += l.raw.toStdString();  // not a record: kept as it was, never dropped
        out += '\n';
    }
    return files::write_atomic(staging_path(), QByteArray::fromStdString(out), error);
}

bool Storage::add_text_log(const std::string& text, const std::string& tag, QString* error) {
    // The record is built before the lock is taken; only the append and the push into logs_ hold
    // it. The title is cut from the unstripped text, the stored text is stripped, and an empty tag
    // becomes kUnassignedTag.
    TXTLog r;
    r.id = new_uuid();
    r.title = text::left(text, 10);
    r.text = text::strip(text);
    r.tag = tag.empty() ? kUnassignedTag : tag;
    r.create_time = now_text();
    r.update_time = r.create_time;
    const QByteArray line = QByteArray::fromStdString(jsonfile::dump_python_compact(r.to_json()) + "\n");
    QString err;
    std::lock_guard<std::mutex> lock(g_files_mutex);
    // Appending one line leaves other objects' records untouched; on failure logs_ is not changed.
    if (!files::append(staging_path(), line, &err)) {
        qCWarning(lcStorage).noquote() << "写入暂存区失败:" << err;
        if (error) *error = err;
        return false;
    }
    logs_.push_back(std::move(r));
    return true;
}

std::vector<TXTLog> Storage::list_text_log() {
    // The file is reread on each call, so records appended through other store objects appear; the
    // caller gets a copy.
    std::lock_guard<std::mutex> lock(g_files_mutex);
    refresh_logs_locked();
    return logs_;
}

void Storage::refresh_logs_locked() {
    std::vector<StagingLine> lines;
    QString error;
    if (!read_staging_lines_locked(&lines, &error))
        qCWarning(lcStorage).noquote() << "读取暂存区失败:" << error;
    set_logs(std::move(lines));
}

void Storage::set_logs(std::vector<StagingLine>&& lines) {
    // Only parsed records are kept; raw lines live only in the file.
    logs_.clear();
    for (StagingLine& l : lines)
        if (l.record) logs_.push_back(std::move(*l.record));
}

std::optional<TXTLog> Storage::get_log_by_id(const std::string& id) const {
    // Searches logs_ as last listed, without the lock or a reread, so records appended by other
    // objects since then are not seen.
    for (const TXTLog& r : logs_)
        if (r.id == id) return r;
    return std::nullopt;
}

// Rewrites start from the file as it is now, so records that another store object appended
// since this one last listed are written back too.
template <typename Change>
bool Storage::rewrite_record(const std::string& id, Change change, QString* error) {
    // The whole read, change and write runs under one lock, so appends from other objects cannot
    // slip in between; only the first record with the id is changed.
    std::lock_guard<std::mutex> lock(g_files_mutex);
    std::vector<StagingLine> lines;
    QString err;
    if (!read_staging_lines_locked(&lines, &err)) {
        qCWarning(lcStorage).noquote() << "读取暂存区失败:" << err;
        if (error) *error = err;
        return false;
    }
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&id](const StagingLine& l) { return l.record && l.record->id == id; });
    // Raw lines never match; an unknown id returns false and leaves *error untouched.
    if (it == lines.end()) return false;
    change(*it->record);
    if (!write_staging_lines_locked(lines, &err)) {
        qCWarning(lcStorage).noquote() << "写入暂存区失败:" << err;
        if (error) *error = err;
        return false;
    }
    // logs_ is rebuilt from the lines just written, so it matches the file.
    set_logs(std::move(lines));
    return true;
}

bool Storage::edit_text_log(const std::string& id, const std::string& new_text, QString* error) {
    return rewrite_record(
        id,
        [&](TXTLog& r) {
            r.text = text::strip(new_text);
            r.update_time = now_text();
            // Editing also brings back a record marked deleted.
            r.is_deleted = false;
        },
        error);
}

bool Storage::mark_delete(const std::string& id) {
    return rewrite_record(
        id,
        [](TXTLog& r) {
            r.update_time = now_text();
            // Only flags the record; clean_expired_logs removes it once its update_time falls
            // before the cutoff.
            r.is_deleted = true;
        },
        nullptr);
}

bool Storage::update_title_tag(const std::string& id, const std::string& title, const std::string& tag,
                               QString* error) {
    return rewrite_record(
        id,
        [&](TXTLog& r) {
            // An empty title or tag keeps the current value, but update_time changes either way.
            if (!title.empty()) r.title = text::strip(title);
            if (!tag.empty()) r.tag = text::strip(tag);
            r.update_time = now_text();
        },
        error);
}

bool Storage::clean_expired_logs(int delta) {
    std::lock_guard<std::mutex> lock(g_files_mutex);
    return clean_expired_logs_locked(delta);
}

bool Storage::clean_expired_logs_locked(int delta) {
    std::vector<StagingLine> lines;
    QString err;
    if (!read_staging_lines_locked(&lines, &err)) {
        qCWarning(lcStorage).noquote() << "清理过期暂存记录失败:" << err;
        return false;
    }
    // delta is in minutes: with delta 1440, a deleted record whose update_time lies more than 24
    // hours before now is dropped. A deleted record with an unreadable time is dropped at once;
    // live records and raw lines always stay.
    const QDateTime cutoff = clock::now().addSecs(-60LL * delta);
    const QString format = QString::fromLatin1(kTimeFormat);
    std::vector<StagingLine> kept;
    kept.reserve(lines.size());
    for (StagingLine& l : lines) {
        if (l.record && l.record->is_deleted) {
            const QDateTime t = QDateTime::fromString(q(l.record->update_time), format);
            if (!t.isValid() || t < cutoff) continue;
        }
        kept.push_back(std::move(l));
    }
    // Nothing expired: the file stays as it is (no rewrite, no flush to disk).
    if (kept.size() != lines.size() && !write_staging_lines_locked(kept, &err)) {
        qCWarning(lcStorage).noquote() << "清理过期暂存记录失败:" << err;
        return false;
    }
    // logs_ is rebuilt even when nothing was removed, which lets the constructor use this call in
    // place of refresh_logs_locked.
    set_logs(std::move(kept));
    return true;
}

// ---------------------------------------------------------------- cards

void Storage::load_cards_locked() {
    // cards_ and cache_ stay empty on any failure, and keep_cards_aside_ asks save_cards_locked to
    // copy the file away before overwriting it.
    cards_.clear();
    cache_.clear();
    const jsonfile::ReadResult r = jsonfile::read(cards_path());
    if (r.status == jsonfile::ReadStatus::Missing) return;
    if (r.status == jsonfile::ReadStatus::Unreadable) {
        qCWarning(lcStorage).noquote() << "读取知识库元信息失败:" << r.error;
        // An unparsable file was already copied aside by the reader; one that could not even
        // be read still has to be preserved before anything replaces it.
        QByteArray probe;
        // Reading the raw bytes again tells whether the file can be read at all; only when it
        // cannot is the copy left to the next save.
        if (!files::read_all(cards_path(), &probe)) keep_cards_aside_ = true;
        return;
    }
    // A list that is not what we wrote is kept aside at once, so the user can be told where
    // its bytes are; if the copy fails now it is tried again before the next save.
    if (!r.value.is_array()) {
        qCWarning(lcStorage).noquote() << "读取知识库元信息失败: 内容不是数组";
        if (jsonfile::keep_aside_once(cards_path()).isEmpty()) keep_cards_aside_ = true;
        return;
    }
    cards_.reserve(r.value.size());
    bool skipped = false;
    // Unreadable cards are skipped and logged (first 200 characters); one skipped card is enough
    // to keep the whole file aside once, since the next save writes the list without it.
    for (const json& item : r.value) {
        if (auto card = KnowledgeCard::from_json(item)) {
            cards_.push_back(std::move(*card));
        } else {
            skipped = true;
            qCWarning(lcStorage).noquote()
                << "跳过无法读取的知识卡片:" << q(jsonfile::dump(item, -1)).left(200);
        }
    }
    if (skipped && jsonfile::keep_aside_once(cards_path()).isEmpty()) keep_cards_aside_ = true;
    // One empty cache slot per card; cache_ is indexed like cards_.
    cache_.assign(cards_.size(), CardCache());
}

void Storage::changed(const KnowledgeCard* card) {
    // card must point into cards_: its slot is found by pointer difference from the start of the
    // vector.
    cache_[static_cast<size_t>(card - cards_.data())] = CardCache();
}

bool Storage::save_cards_locked() {
    // Each card's rendered text is cached and reused until changed() clears it, so a save after
    // one edit renders one card; total reserves room for the brackets plus each element and its
    // separator.
    cache_.resize(cards_.size());
    std::string out;
    if (cards_.empty()) {
        out = "[]";
    } else {
        size_t total = 4;
        for (size_t i = 0; i < cards_.size(); ++i) {
            if (cache_[i].text.empty()) cache_[i].text = render_element(cards_[i]);
            total += cache_[i].text.size() + 2;
        }
        out.reserve(total);
        out += '[';
        for (size_t i = 0; i < cards_.size(); ++i) {
            // Example with two cards A and B: "[", newline, A, comma and newline, B, newline, "]".
            out += i == 0 ? "\n" : ",\n";
            out += cache_[i].text;
        }
        out += "\n]";
    }
    QString err;
    bool ok = true;
    // While a copy aside is pending, failing to make it stops the save, so the old bytes are not
    // overwritten.
    if (keep_cards_aside_ && QFileInfo::exists(cards_path()) && files::keep_aside(cards_path()).isEmpty()) {
        ok = false;
        err = QStringLiteral("无法保留原有的知识库元信息副本");
    }
    if (ok) ok = files::write_atomic(cards_path(), QByteArray::fromStdString(out), &err);
    if (!ok) {
        fail(QStringLiteral("保存知识库元信息失败: %1").arg(err));
        return false;
    }
    // Cleared only after a successful write.
    keep_cards_aside_ = false;
    return true;
}

KnowledgeCard* Storage::find_card(const std::string& card_id) {
    // Deleted cards are invisible to every lookup by id, so update and delete calls on them return
    // false.
    for (KnowledgeCard& c : cards_)
        if (c.id == card_id && !c.is_deleted) return &c;
    return nullptr;
}

const KnowledgeCard* Storage::find_card(const std::string& card_id) const {
    return const_cast<Storage*>(this)->find_card(card_id);
}

QString Storage::content_path(const std::string& content_type, const std::string& file_name) const {
    // An empty result marks a refused file name, and every caller checks it before touching the
    // disk; any type other than "code" goes to textfile.
    if (!plain_file_name(file_name)) return QString();
    const QString folder = content_type == "code" ? QStringLiteral("codefile") : QStringLiteral("textfile");
    return base_ + QLatin1Char('/') + folder + QLatin1Char('/') + q(file_name);
}

json Storage::new_card_state() const {
    // New cards get the scheduler's initial state; without the scheduler, due is set to now in
    // local ISO form, so the card is due at once.
    const fsrs::TimeMs now = clock::now().toMSecsSinceEpoch();
    json state = fsrs::to_json(fsrs::Scheduler::initial(now));
    if (!use_scheduler_) state["due"] = fsrs::format_iso_local(now);
    return state;
}

std::optional<std::string> Storage::add_knowledge_card(const std::string& content,
                                                       const std::string& content_type,
                                                       const std::string& title, const std::string& tag,
                                                       const json& code_meta) {
    last_error_.clear();
    if (content_type != "text" && content_type != "code") {
        fail(QStringLiteral("content_type 必须是 text 或 code"));
        return std::nullopt;
    }
    // The extension comes from code_meta only for code cards with a non-empty string "extension",
    // otherwise "txt"; e.g. tag "my notes" with extension "py" gives "my_notes_" plus a new id
    // plus ".py".
    std::string ext = "txt";
    if (content_type == "code" && code_meta.is_object()) {
        const auto it = code_meta.find("extension");
        if (it != code_meta.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            ext = tag_safe(it->get<std::string>());  // an extension never adds a folder
    }
    const std::string file_name = tag_safe(tag) + "_" + new_uuid() + "." + ext;
    const QString path = content_path(content_type, file_name);
    QString err;
    std::lock_guard<std::mutex> lock(g_files_mutex);
    // The content file is written before the card exists; if the list save fails afterwards, the
    // card is popped and the file removed so disk and memory agree.
    if (path.isEmpty() || !files::write_atomic(path, QByteArray::fromStdString(content), &err)) {
        fail(QStringLiteral("写入文件失败: %1").arg(path.isEmpty() ? QStringLiteral("文件名不合法") : err));
        return std::nullopt;
    }

    KnowledgeCard card;
    card.id = new_uuid();
    card.content_type = content_type;
    card.file_name = file_name;
    card.title = text::strip(title);
    // With a blank title, the first 20 characters of the content, stripped, stand in.
    if (card.title.empty()) card.title = text::strip(text::left(content, 20));
    card.tag = text::strip(tag);
    card.create_time = now_text();
    card.update_time = card.create_time;
    card.code_meta = code_meta.is_object() ? code_meta : json::object();
    card.fsrs_data = new_card_state();
    cards_.push_back(card);
    cache_.resize(cards_.size());
    if (!save_cards_locked()) {
        // Without its metadata on disk the card does not exist: undo it rather than report
        // a card that the next start will not find.
        cards_.pop_back();
        cache_.resize(cards_.size());
        QFile::remove(path);
        return std::nullopt;
    }
    return card.id;
}

std::optional<std::string> Storage::_read_content_from_file(const std::string& content_type,
                                                            const std::string& file_name) {
    // The path check runs before the lock; the file is read under the lock, and its bytes go
    // through text::sanitize_utf8 before they are returned.
    last_error_.clear();
    const QString path = content_path(content_type, file_name);
    if (path.isEmpty()) {
        fail(QStringLiteral("读取文件失败: 文件名不合法: %1").arg(q(file_name)));
        return std::nullopt;
    }
    QByteArray bytes;
    QString err;
    std::lock_guard<std::mutex> lock(g_files_mutex);
    if (!files::read_all(path, &bytes, &err)) {
        fail(QStringLiteral("读取文件失败: %1: %2").arg(err, path));
        return std::nullopt;
    }
    return text::sanitize_utf8(bytes.toStdString());
}

std::optional<std::string> Storage::get_knowledge_card_content(const std::string& card_id) {
    const KnowledgeCard* card = find_card(card_id);
    // An unknown or deleted id gives nullopt without setting last_error_.
    if (!card) return std::nullopt;
    return _read_content_from_file(card->content_type, card->file_name);
}

std::vector<KnowledgeCard> Storage::get_due_knowledge_cards() const {
    // The local wall-clock key of now is built once to compare with due values that carry no zone;
    // zoned values compare with now_ms instead.
    const QDateTime now = clock::now();
    const fsrs::TimeMs now_ms = now.toMSecsSinceEpoch();
    fsrs::IsoParts wall;
    wall.year = now.date().year();
    wall.month = now.date().month();
    wall.day = now.date().day();
    wall.hour = now.time().hour();
    wall.minute = now.time().minute();
    wall.second = now.time().second();
    wall.microsecond = now.time().msec() * 1000;
    const std::int64_t now_wall = wall.wall_key();

    using Due = CardCache::Due;
    cache_.resize(cards_.size());
    std::vector<KnowledgeCard> due;
    for (size_t i = 0; i < cards_.size(); ++i) {
        const KnowledgeCard& c = cards_[i];
        if (c.is_deleted) continue;
        CardCache& cc = cache_[i];
        // The parsed kind of due is cached per card until changed() resets it. A missing, null or
        // empty due means never due; a non-string or a string that cannot be parsed stays Always
        // and is due every time.
        if (cc.due == Due::Unknown) {
            cc.due = Due::Always;  // a value that cannot be read counts as due
            const auto it = c.fsrs_data.find("due");
            if (it == c.fsrs_data.end() || it->is_null() ||
                (it->is_string() && it->get_ref<const std::string&>().empty())) {
                cc.due = Due::None;
            } else if (it->is_string()) {
                // Zoned values compare as instants; values without zone are local wall-clock time.
                if (const auto p = fsrs::parse_iso_parts(it->get_ref<const std::string&>())) {
                    // A value with an offset is kept as an instant in UTC milliseconds; one
                    // without is kept as a wall-clock key.
                    cc.due = p->offset_seconds ? Due::Instant : Due::LocalWall;
                    cc.due_value = p->offset_seconds ? p->utc_ms() : p->wall_key();
                }
            }
        }
        const bool is_due = cc.due == Due::Always || (cc.due == Due::Instant && cc.due_value <= now_ms) ||
                            (cc.due == Due::LocalWall && cc.due_value <= now_wall);
        if (is_due) due.push_back(c);
    }
    return due;
}

std::optional<KnowledgeCard> Storage::get_knowledge_card_by_id(const std::string& card_id) const {
    const KnowledgeCard* card = find_card(card_id);
    if (!card) return std::nullopt;
    return *card;
}

bool Storage::update_knowledge_card_meta(const std::string& card_id, const std::optional<std::string>& tag,
                                         const std::optional<std::string>& title) {
    last_error_.clear();
    KnowledgeCard* card = find_card(card_id);
    if (!card) return false;
    // An absent optional leaves its field alone, while a present empty string clears it; the card
    // is changed in memory before the lock is taken and stays changed even if the save fails.
    if (tag) card->tag = text::strip(*tag);
    if (title) card->title = text::strip(*title);
    card->update_time = now_text();
    changed(card);
    std::lock_guard<std::mutex> lock(g_files_mutex);
    return save_cards_locked();
}

bool Storage::update_knowledge_card_content(const std::string& card_id, const std::string& new_content) {
    last_error_.clear();
    KnowledgeCard* card = find_card(card_id);
    if (!card) return false;
    const QString path = content_path(card->content_type, card->file_name);
    QString err;
    std::lock_guard<std::mutex> lock(g_files_mutex);
    // The content file is replaced first; update_time is set and saved only after that succeeds.
    if (path.isEmpty() || !files::write_atomic(path, QByteArray::fromStdString(new_content), &err)) {
        fail(QStringLiteral("写入文件失败: %1")
                 .arg(path.isEmpty() ? QStringLiteral("文件名不合法: ") + q(card->file_name) : err));
        return false;
    }
    card->update_time = now_text();
    changed(card);
    return save_cards_locked();
}

bool Storage::update_knowledge_card_review(const std::string& card_id, int rating) {
    last_error_.clear();
    KnowledgeCard* card = find_card(card_id);
    if (!card) return false;
    // Without the scheduler only update_time changes. Ratings outside 1 to 4 count as Good, and
    // when the scheduler gives no next state the old fsrs_data is kept.
    if (use_scheduler_) {
        static const fsrs::Scheduler scheduler;
        const fsrs::TimeMs now = clock::now().toMSecsSinceEpoch();
        const fsrs::Rating r =
            rating >= 1 && rating <= 4 ? static_cast<fsrs::Rating>(rating) : fsrs::Rating::Good;
        if (const auto next = scheduler.next(fsrs::from_json(card->fsrs_data, now), now, r))
            card->fsrs_data = fsrs::to_json(*next);
        else
            qCWarning(lcStorage).noquote() << "复习调度失败，保留原有数据:" << q(card_id);
    }
    card->update_time = now_text();
    changed(card);
    std::lock_guard<std::mutex> lock(g_files_mutex);
    return save_cards_locked();
}

std::vector<KnowledgeCard> Storage::list_all_knowledge_cards() const {
    std::vector<KnowledgeCard> out;
    out.reserve(cards_.size());
    for (const KnowledgeCard& c : cards_)
        if (!c.is_deleted) out.push_back(c);
    return out;
}

std::vector<std::string> Storage::get_all_tags() const {
    // Counts each stripped tag over live records and live cards, skipping empty and unassigned
    // tags; stable_sort orders by count, highest first, with ties in first-seen order, e.g. tags
    // a, b, b give b then a.
    std::vector<std::string> order;
    std::unordered_map<std::string, int> counts;
    const auto count = [&](const std::string& raw) {
        const std::string tag = text::strip(raw);
        if (tag.empty() || tag == kUnassignedTag) return;
        if (counts[tag]++ == 0) order.push_back(tag);
    };
    for (const TXTLog& r : logs_)
        if (!r.is_deleted) count(r.tag);
    for (const KnowledgeCard& c : cards_)
        if (!c.is_deleted) count(c.tag);
    std::stable_sort(order.begin(), order.end(),
                     [&counts](const std::string& a, const std::string& b) { return counts[a] > counts[b]; });
    return order;
}

bool Storage::delete_knowledge_card(const std::string& card_id, bool delete_file) {
    last_error_.clear();
    KnowledgeCard* card = find_card(card_id);
    if (!card) return false;
    std::lock_guard<std::mutex> lock(g_files_mutex);
    // A refused or failed file removal is only logged; the card is marked deleted and saved
    // regardless.
    if (delete_file) {
        const QString path = content_path(card->content_type, card->file_name);
        QString err;
        if (path.isEmpty()) {
            err = QStringLiteral("文件名不合法: %1").arg(q(card->file_name));
        } else {
            QFile f(path);
            if (!f.remove()) err = f.errorString() + QStringLiteral(": ") + path;
        }
        if (!err.isEmpty()) qCWarning(lcStorage).noquote() << "删除文件失败:" << err;
    }
    // The card stays in the list with is_deleted set, so it is still written to disk but hidden
    // from every lookup.
    card->is_deleted = true;
    card->update_time = now_text();
    changed(card);
    return save_cards_locked();
}

}  // namespace lumora::storage
