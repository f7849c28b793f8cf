/*
 * Keeps every conversation and its messages in an SQLite file and answers the chat window's calls
 * to list, page, build history, search, edit and export. Each public method takes mutex_ and runs
 * its SQL through guarded. guarded returns a fallback value on any error; when SQLite reports
 * corruption it also sets the file aside and starts a new database, and when no file works at all
 * the store runs in memory and leaves a message for take_notice. Message text is indexed twice.
 * Triggers keep the trigram table in step, while the store itself writes and deletes each
 * message's words in the contentless short-term index. A background thread fills that index for
 * older messages, lowering the meta mark 'short_index_below' until it reaches 0. append_locked is
 * the only writer of messages and keeps each conversation's title, preview, count and times
 * current.
 */
#include "layer4ai/conversation_store.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <limits>

#include "config/app_config.h"
#include "layer4ai/buffer_import.h"
#include "layer4ai/conversation_search.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/sqlite_db.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcConversationStore, "conversation_store")

namespace lumora::ai {

namespace {

using api::MessageEnd;

// Deleting a conversation removes its messages through ON DELETE CASCADE, which SQLite applies
// only with foreign_keys on (set when opening). message_text borrows its text from messages, so
// the triggers must hand FTS5 the old text on delete and on change, or its index drifts from the
// rows. The unique (conversation, position) index keeps one message per place.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS conversations(
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  provider TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  pinned INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  preview TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS conversations_in_order ON conversations(pinned DESC, updated DESC, id DESC);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  conversation INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  tool_calls TEXT NOT NULL DEFAULT '',
  tool_results TEXT NOT NULL DEFAULT '',
  time INTEGER NOT NULL,
  ending TEXT NOT NULL DEFAULT 'complete');
CREATE UNIQUE INDEX IF NOT EXISTS messages_in_place ON messages(conversation, position);
CREATE VIRTUAL TABLE IF NOT EXISTS message_text
  USING fts5(text, content='messages', content_rowid='id', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS message_text_add AFTER INSERT ON messages BEGIN
  INSERT INTO message_text(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS message_text_remove AFTER DELETE ON messages BEGIN
  INSERT INTO message_text(message_text, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS message_text_change AFTER UPDATE OF text ON messages BEGIN
  INSERT INTO message_text(message_text, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO message_text(rowid, text) VALUES (new.id, new.text);
END;
)sql";

// The short-term index (see search::short_grams). It holds no text of its own, so the store
// writes and deletes its words itself. A database from before it gets it built once, newest
// messages first, by index_in_background(); meta 'short_index_below' names the first message
// id from which on every message is in it (0: all are).
const char* const SHORT_INDEX_SCHEMA =
    "CREATE VIRTUAL TABLE message_grams USING fts5(grams, content='', detail='none', tokenize='ascii')";

// The column order is what summary_of and message_of read by index; changing one means changing
// the other.
const char* const SUMMARY_COLUMNS =
    "id, title, created, updated, provider, model, pinned, preview, message_count FROM conversations";
const char* const MESSAGE_COLUMNS =
    "id, conversation, position, role, text, tool_calls, tool_results, time, ending FROM messages";

std::int64_t now_ms() {
    return clock::now().toMSecsSinceEpoch();
}

// Complete and any other value are written as "complete".
const char* ending_name(MessageEnd e) {
    switch (e) {
        case MessageEnd::Stopped:
            return "stopped";
        case MessageEnd::Failed:
            return "failed";
        case MessageEnd::Complete:
            break;
    }
    return "complete";
}

// Any unrecognised text, including the column default, reads back as Complete.
MessageEnd ending_of(const std::string& s) {
    if (s == "stopped") return MessageEnd::Stopped;
    if (s == "failed") return MessageEnd::Failed;
    return MessageEnd::Complete;
}

api::ConversationSummary summary_of(const sqlite::Statement& st) {
    api::ConversationSummary s;
    s.id = st.integer(0);
    s.title = st.text(1);
    s.created_ms = st.integer(2);
    s.updated_ms = st.integer(3);
    s.provider = st.text(4);
    s.model = st.text(5);
    s.pinned = st.integer(6) != 0;
    s.preview = st.text(7);
    s.message_count = int(st.integer(8));
    return s;
}

api::StoredMessage message_of(const sqlite::Statement& st) {
    api::StoredMessage m;
    m.id = st.integer(0);
    m.conversation = st.integer(1);
    m.position = int(st.integer(2));
    m.role = st.text(3);
    m.text = st.text(4);
    m.tool_calls = st.text(5);
    m.tool_results = st.text(6);
    m.time_ms = st.integer(7);
    m.end = ending_of(st.text(8));
    return m;
}

bool exists(sqlite::Database& db, std::int64_t conversation) {
    sqlite::Statement st(db.handle(), "SELECT 1 FROM conversations WHERE id = ?");
    st.bind(1, conversation);
    return st.step();
}

// Keeps the list's columns in step with the conversation's last message.
void refresh_summary(sqlite::Database& db, std::int64_t conversation) {
    // The count is the last position plus one, which holds as long as positions run from 0 without
    // gaps, as append_locked assigns them. A conversation with no messages gets an empty preview
    // and count 0. Only the first 400 characters are fetched, since the preview shows far fewer.
    sqlite::Statement last(db.handle(),
                           "SELECT substr(text, 1, 400), position FROM messages WHERE conversation = ? "
                           "ORDER BY position DESC LIMIT 1");
    last.bind(1, conversation);
    std::string preview;
    int count = 0;
    if (last.step()) {
        preview = search::one_line(last.text(0), ConversationStore::PREVIEW_LENGTH, true);
        count = int(last.integer(1)) + 1;
    }
    sqlite::Statement up(db.handle(), "UPDATE conversations SET preview = ?, message_count = ? WHERE id = ?");
    up.bind(1, preview).bind(2, std::int64_t(count)).bind(3, conversation).run();
}

// Gives a database that has no short-term index one; every message it already holds is yet to
// be indexed.
void prepare_short_index(sqlite::Database& db) {
    {
        // An existing table means the mark was set when it was made, so nothing is redone.
        sqlite::Statement st(db.handle(), "SELECT 1 FROM sqlite_master WHERE name = 'message_grams'");
        if (st.step()) return;
    }
    sqlite::Transaction tx(db);
    db.exec(SHORT_INDEX_SCHEMA);
    sqlite::Statement top(db.handle(), "SELECT max(id) FROM messages");
    // Example: messages up to id 41 give mark 42; new messages (42 and up) get words on append and
    // the older ones are left to index_some. An empty database gives 0, meaning it is complete.
    const std::int64_t below = top.step() && !top.is_null(0) ? top.integer(0) + 1 : 0;
    sqlite::Statement st(db.handle(),
                         "INSERT OR REPLACE INTO meta(key, value) VALUES ('short_index_below', ?)");
    st.bind(1, std::to_string(below)).run();
    tx.commit();
}

std::int64_t short_index_below(sqlite::Database& db) {
    sqlite::Statement st(db.handle(), "SELECT value FROM meta WHERE key = 'short_index_below'");
    // With no mark every id is below it, so no message is taken for indexed, and forget_grams has
    // nothing to take out.
    return st.step() ? std::strtoll(st.text(0).c_str(), nullptr, 10)
                     : std::numeric_limits<std::int64_t>::max();
}

void add_grams(sqlite::Database& db, std::int64_t id, const std::string& text) {
    sqlite::Statement st(db.handle(), "INSERT INTO message_grams(rowid, grams) VALUES (?, ?)");
    st.bind(1, id).bind(2, search::short_grams(text)).run();
}

// Takes the words of the messages `where` selects (with `id` bound as ?1) out of the short-term
// index before they go; a contentless index can only forget what it is told again.
void forget_grams(sqlite::Database& db, const std::string& where, std::int64_t id) {
    // Only messages at or above the mark have words in the index, so only those are deleted. A
    // contentless FTS5 delete needs the same words that were added, so they are recomputed from
    // the stored text by short_grams. ?1 is bound to id and ?2 to the mark.
    const std::int64_t below = short_index_below(db);
    sqlite::Statement st(db.handle(), "SELECT id, text FROM messages WHERE " + where + " AND id >= ?2");
    st.bind(1, id).bind(2, below);
    sqlite::Statement del(db.handle(),
                          "INSERT INTO message_grams(message_grams, rowid, grams) VALUES ('delete', ?, ?)");
    while (st.step()) {
        del.reset();
        del.bind(1, st.integer(0)).bind(2, search::short_grams(st.text(1))).run();
    }
}

// Local time to the minute, for the exported headings.
std::string stamp(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

}  // namespace

QString ConversationStore::default_path() {
    return QDir(config::get_base_dir()).filePath(QStringLiteral("knowledge_files/conversations.db"));
}

// open_locked expects mutex_ held, so the constructor takes it as every other caller does.
ConversationStore::ConversationStore(const QString& path) : path_(path.isEmpty() ? default_path() : path) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_locked();
}

ConversationStore::~ConversationStore() {
    // The indexer checks stop_indexing_ between batches, so the join waits at most for the batch
    // in progress.
    stop_indexing_ = true;
    if (indexer_.joinable()) indexer_.join();
}

void ConversationStore::open_locked() {
    auto open = [this](const std::string& where) {
        db_ = std::make_unique<sqlite::Database>(where);
        db_->exec("PRAGMA foreign_keys=ON");
        db_->exec(SCHEMA);
        prepare_short_index(*db_);
        // A damaged header or schema shows here rather than at the first message.
        sqlite::Statement st(db_->handle(), "SELECT count(*) FROM sqlite_master");
        st.step();
    };
    // Checked before mkpath and open, since opening creates the file: an existing file that fails
    // is set aside, while a new one that fails means the place cannot be written.
    const bool existed = QFileInfo::exists(path_);
    try {
        QDir().mkpath(QFileInfo(path_).absolutePath());
        open(path_.toStdString());
        return;
    } catch (const std::exception& e) {
        db_.reset();
        if (existed) {
            start_over_locked(e.what());
            return;
        }
        qCWarning(lcConversationStore).noquote()
            << QStringLiteral("无法创建对话记录数据库: %1").arg(QString::fromUtf8(e.what()));
    }
    // Nowhere to write: the chat still works, it just is not kept.
    notice_ = "无法创建对话记录数据库（" + path_.toStdString() + "），本次的对话不会被保存。";
    // An in-memory database keeps the session usable. If even that fails, db_ stays null and every
    // guarded call returns its fallback.
    try {
        open(":memory:");
    } catch (const std::exception& e) {
        db_.reset();
        qCCritical(lcConversationStore).noquote()
            << QStringLiteral("内存中的对话记录也无法建立: %1").arg(QString::fromUtf8(e.what()));
    }
}

void ConversationStore::start_over_locked(const std::string& why) {
    qCWarning(lcConversationStore).noquote()
        << QStringLiteral("对话记录数据库无法使用: %1").arg(QString::fromUtf8(why.c_str()));
    db_.reset();
    const QString wal = path_ + QStringLiteral("-wal");
    // An empty result means no copy could be made. In that case the file is renamed below, unless
    // a file of that name already exists.
    QString kept = files::keep_aside(path_, false);
    if (kept.isEmpty()) {
        // Unreadable bytes cannot be copied, but they can still be moved out of the way.
        const QString target =
            path_ + QStringLiteral(".corrupt-") + clock::now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        if (!QFile::exists(target) && QFile::rename(path_, target)) kept = target;
    }
    // With nothing saved aside, the original is left untouched and the new database goes into
    // memory, so it is never overwritten.
    if (kept.isEmpty()) {
        notice_ = "对话记录数据库无法读取，也无法另存（" + path_.toStdString() + "），本次的对话不会被保存。";
    } else {
        // The log of the last commits belongs with the copy: SQLite reads "<copy>-wal" with it.
        if (QFile::exists(wal)) QFile::copy(wal, kept + QStringLiteral("-wal"));
        // The old file, its WAL and its shared-memory file are removed so that the new database
        // starts from nothing at the same path.
        QFile::remove(path_);
        QFile::remove(wal);
        QFile::remove(path_ + QStringLiteral("-shm"));
        notice_ = "对话记录数据库已损坏或无法读取，原文件已另存为 " +
                  QFileInfo(kept).fileName().toStdString() + "，已新建对话记录。";
    }
    qCWarning(lcConversationStore).noquote() << QString::fromStdString(notice_);
    const std::string where = kept.isEmpty() ? std::string(":memory:") : path_.toStdString();
    try {
        db_ = std::make_unique<sqlite::Database>(where);
        db_->exec("PRAGMA foreign_keys=ON");
        db_->exec(SCHEMA);
        prepare_short_index(*db_);
    } catch (const std::exception& e) {
        db_.reset();
        qCCritical(lcConversationStore).noquote()
            << QStringLiteral("无法新建对话记录数据库: %1").arg(QString::fromUtf8(e.what()));
    }
}

template <typename F, typename R>
R ConversationStore::guarded(const char* what, R fallback, F&& body) {
    // Every caller holds mutex_, which start_over_locked needs since it replaces db_. After a
    // corruption the current call still returns fallback; later calls use the new database.
    if (!db_) return fallback;
    try {
        return body(*db_);
    } catch (const sqlite::Error& e) {
        if (e.corrupt()) {
            start_over_locked(e.what());
        } else {
            qCWarning(lcConversationStore).noquote()
                << QStringLiteral("%1失败: %2").arg(QString::fromUtf8(what), QString::fromUtf8(e.what()));
        }
    } catch (const std::exception& e) {
        qCWarning(lcConversationStore).noquote()
            << QStringLiteral("%1失败: %2").arg(QString::fromUtf8(what), QString::fromUtf8(e.what()));
    }
    return fallback;
}

std::string ConversationStore::take_notice() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reading clears the message, so each one is shown once.
    return std::exchange(notice_, std::string());
}

// ---- conversations ----------------------------------------------------------------------

std::int64_t ConversationStore::create_conversation() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns 0 on failure. The title stays empty until the first user message, which sets it in
    // append_locked.
    return guarded("新建对话", std::int64_t(0), [](sqlite::Database& db) {
        const std::int64_t t = now_ms();
        sqlite::Statement st(db.handle(), "INSERT INTO conversations(created, updated) VALUES (?, ?)");
        st.bind(1, t).bind(2, t).run();
        return db.last_insert_rowid();
    });
}

std::vector<api::ConversationSummary> ConversationStore::list(int limit, int offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("读取对话列表", std::vector<api::ConversationSummary>(), [&](sqlite::Database& db) {
        sqlite::Statement st(db.handle(),
                             std::string("SELECT ") + SUMMARY_COLUMNS +
                                 " ORDER BY pinned DESC, updated DESC, id DESC LIMIT ? OFFSET ?");
        // Negative arguments become 0; a limit of 0 returns nothing. The order matches the
        // conversations_in_order index.
        st.bind(1, std::int64_t(std::max(limit, 0))).bind(2, std::int64_t(std::max(offset, 0)));
        std::vector<api::ConversationSummary> out;
        while (st.step()) out.push_back(summary_of(st));
        return out;
    });
}

std::optional<api::ConversationSummary> ConversationStore::conversation(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("读取对话", std::optional<api::ConversationSummary>(), [&](sqlite::Database& db) {
        sqlite::Statement st(db.handle(), std::string("SELECT ") + SUMMARY_COLUMNS + " WHERE id = ?");
        st.bind(1, id);
        return st.step() ? std::optional<api::ConversationSummary>(summary_of(st)) : std::nullopt;
    });
}

std::optional<std::int64_t> ConversationStore::latest() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike list, pinning is ignored: this is the most recently updated conversation.
    return guarded("读取最近的对话", std::optional<std::int64_t>(), [&](sqlite::Database& db) {
        sqlite::Statement st(db.handle(),
                             "SELECT id FROM conversations ORDER BY updated DESC, id DESC LIMIT 1");
        return st.step() ? std::optional<std::int64_t>(st.integer(0)) : std::nullopt;
    });
}

bool ConversationStore::rename(std::int64_t id, const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The title is cut to one line of at most 200 characters, with no "…" added. An empty title
    // makes the list fall back and lets the next user message set one.
    const std::string clean = search::one_line(text::sanitize_utf8(title), 200, false);
    return guarded("重命名对话", false, [&](sqlite::Database& db) {
        sqlite::Statement st(db.handle(), "UPDATE conversations SET title = ? WHERE id = ?");
        st.bind(1, clean).bind(2, id).run();
        // SQLite counts every matched row, so this is false only when no conversation has the id.
        return db.changes() > 0;
    });
}

bool ConversationStore::set_pinned(std::int64_t id, bool pinned) {
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("置顶对话", false, [&](sqlite::Database& db) {
        sqlite::Statement st(db.handle(), "UPDATE conversations SET pinned = ? WHERE id = ?");
        st.bind(1, std::int64_t(pinned ? 1 : 0)).bind(2, id).run();
        return db.changes() > 0;
    });
}

bool ConversationStore::remove(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("删除对话", false, [&](sqlite::Database& db) {
        sqlite::Transaction tx(db);
        // The words go first, in the same transaction, because the cascade below deletes the
        // message rows whose text forget_grams needs to rebuild them.
        forget_grams(db, "conversation = ?1", id);
        sqlite::Statement st(db.handle(), "DELETE FROM conversations WHERE id = ?");
        st.bind(1, id).run();
        const bool removed = db.changes() > 0;
        tx.commit();
        return removed;
    });
}

// ---- messages ---------------------------------------------------------------------------

ConversationStore::Added ConversationStore::append_locked(std::int64_t conversation,
                                                          const api::NewMessage& message) {
    // Callers hold mutex_ and an open transaction. A conversation id of 0 or less, or one that no
    // longer exists, creates a new conversation with the message's time.
    sqlite::Database& db = *db_;
    const std::int64_t t = message.time_ms > 0 ? message.time_ms : now_ms();
    if (conversation <= 0 || !exists(db, conversation)) {
        sqlite::Statement st(db.handle(), "INSERT INTO conversations(created, updated) VALUES (?, ?)");
        st.bind(1, t).bind(2, t).run();
        conversation = db.last_insert_rowid();
    }
    int position = 0;
    {
        sqlite::Statement st(db.handle(), "SELECT max(position) FROM messages WHERE conversation = ?");
        st.bind(1, conversation);
        // The next position is the highest plus one, or 0 for an empty conversation.
        if (st.step() && !st.is_null(0)) position = int(st.integer(0)) + 1;
    }
    const std::string text = text::sanitize_utf8(message.text);
    sqlite::Statement ins(
        db.handle(),
        "INSERT INTO messages(conversation, position, role, text, tool_calls, tool_results, "
        "time, ending) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // Any role other than "user" is stored as "assistant", and user messages are always stored as
    // complete.
    ins.bind(1, conversation)
        .bind(2, std::int64_t(position))
        .bind(3, message.role == "user" ? std::string("user") : std::string("assistant"))
        .bind(4, text)
        .bind(5, text::sanitize_utf8(message.tool_calls))
        .bind(6, text::sanitize_utf8(message.tool_results))
        .bind(7, t)
        .bind(8, std::string(message.role == "user" ? "complete" : ending_name(message.end)))
        .run();
    Added added{conversation, db.last_insert_rowid(), position};
    // Messages below the mark are left to index_some, which would otherwise add their words a
    // second time.
    if (added.message >= short_index_below(db)) add_grams(db, added.message, text);
    const std::string preview = search::one_line(text, PREVIEW_LENGTH, true);
    if (message.role == "user") {
        // updated only moves forward (max), so a message with an older time, as an import can
        // bring, never makes a conversation look older. The first user message fills an empty
        // title.
        sqlite::Statement up(
            db.handle(),
            "UPDATE conversations SET updated = max(updated, ?1), preview = ?2, message_count = ?3, "
            "title = CASE WHEN title = '' THEN ?4 ELSE title END WHERE id = ?5");
        up.bind(1, t)
            .bind(2, preview)
            .bind(3, std::int64_t(position + 1))
            .bind(4, search::one_line(text, TITLE_LENGTH, false))
            .bind(5, conversation)
            .run();
    } else {
        // An empty provider or model keeps the one already stored.
        sqlite::Statement up(
            db.handle(),
            "UPDATE conversations SET updated = max(updated, ?1), preview = ?2, message_count = ?3, "
            "provider = CASE WHEN ?4 = '' THEN provider ELSE ?4 END, "
            "model = CASE WHEN ?5 = '' THEN model ELSE ?5 END WHERE id = ?6");
        up.bind(1, t)
            .bind(2, preview)
            .bind(3, std::int64_t(position + 1))
            .bind(4, text::sanitize_utf8(message.provider))
            .bind(5, text::sanitize_utf8(message.model))
            .bind(6, conversation)
            .run();
    }
    return added;
}

ConversationStore::Added ConversationStore::append(std::int64_t conversation,
                                                   const api::NewMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto once = [&](sqlite::Database& db) {
        sqlite::Transaction tx(db);
        Added a = append_locked(conversation, message);
        tx.commit();
        return a;
    };
    Added added = guarded("保存消息", Added{}, once);
    // A database found damaged on the way has been replaced: the message goes into the new one.
    if (added.message == 0 && db_) added = guarded("保存消息", Added{}, once);
    return added;
}

bool ConversationStore::truncate(std::int64_t conversation, int position) {
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("删除消息", false, [&](sqlite::Database& db) {
        sqlite::Transaction tx(db);
        // Every position from this one on goes; a negative position empties the conversation.
        // Returns true even when nothing was deleted, and updated is left as it was.
        const std::int64_t from = std::max(position, 0);
        forget_grams(db, "conversation = ?1 AND position >= " + std::to_string(from), conversation);
        sqlite::Statement st(db.handle(), "DELETE FROM messages WHERE conversation = ? AND position >= ?");
        st.bind(1, conversation).bind(2, from).run();
        // Recomputes preview and count from what is left.
        refresh_summary(db, conversation);
        tx.commit();
        return true;
    });
}

int ConversationStore::message_count(std::int64_t conversation) {
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("读取对话", 0, [&](sqlite::Database& db) {
        sqlite::Statement st(db.handle(), "SELECT max(position) FROM messages WHERE conversation = ?");
        st.bind(1, conversation);
        // 0 when the conversation has no messages or does not exist.
        return st.step() && !st.is_null(0) ? int(st.integer(0)) + 1 : 0;
    });
}

std::vector<api::StoredMessage> ConversationStore::messages(std::int64_t conversation, int before_position,
                                                            int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("读取消息", std::vector<api::StoredMessage>(), [&](sqlite::Database& db) {
        sqlite::Statement st(db.handle(), std::string("SELECT ") + MESSAGE_COLUMNS +
                                              " WHERE conversation = ? AND position < ? "
                                              "ORDER BY position DESC LIMIT ?");
        st.bind(1, conversation)
            .bind(2, before_position < 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::int64_t(before_position))
            .bind(3, std::int64_t(std::max(limit, 0)));
        std::vector<api::StoredMessage> out;
        while (st.step()) out.push_back(message_of(st));
        std::reverse(out.begin(), out.end());
        return out;
    });
}

std::optional<api::StoredMessage> ConversationStore::message(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("读取消息", std::optional<api::StoredMessage>(), [&](sqlite::Database& db) {
        sqlite::Statement st(db.handle(), std::string("SELECT ") + MESSAGE_COLUMNS + " WHERE id = ?");
        st.bind(1, id);
        return st.step() ? std::optional<api::StoredMessage>(message_of(st)) : std::nullopt;
    });
}

// Walks from the newest message back. newer_user holds the time of the question after the one
// being looked at, starting at now. The first question met fixes the window: expanded when it came
// within FOLLOW_UP_SECONDS of now, default otherwise. Example: rows u1 at 0s, a1, u2 at 10s, a2
// stopped, u3 at 20s, now 25s. u3 sets the window; a2 is skipped; u2 moves newer_user to 10s; a1
// with u1 is taken. The result is u1, a1.
std::vector<api::HistoryMessage> ConversationStore::history(std::int64_t conversation, int position,
                                                            std::int64_t now) {
    if (now <= 0) now = now_ms();
    // Enough rows for the widest window even when some questions went unanswered.
    const std::vector<api::StoredMessage> rows = messages(conversation, position, EXPANDED_WINDOW * 2 * 3);
    std::vector<api::HistoryMessage> out;
    std::int64_t newer_user = now;
    int window = -1;
    int pairs = 0;
    for (int i = int(rows.size()) - 1; i >= 0; --i) {
        const api::StoredMessage& m = rows[std::size_t(i)];
        if (m.role == "user") {
            // A long pause ends the topic: nothing before it is sent.
            if (newer_user - m.time_ms > std::int64_t(TOPIC_SWITCH_SECONDS) * 1000) break;
            if (window < 0)
                window = newer_user - m.time_ms < std::int64_t(FOLLOW_UP_SECONDS) * 1000 ? EXPANDED_WINDOW
                                                                                         : DEFAULT_WINDOW;
            newer_user = m.time_ms;
            // An unanswered question sends nothing, but its time still counts for the next gap.
            continue;
        }
        // Only an answered question goes in, with its answer.
        if (m.end != MessageEnd::Complete || i == 0) continue;
        const api::StoredMessage& q = rows[std::size_t(i - 1)];
        if (q.role != "user") continue;
        if (newer_user - q.time_ms > std::int64_t(TOPIC_SWITCH_SECONDS) * 1000) break;
        if (window < 0)
            window = newer_user - q.time_ms < std::int64_t(FOLLOW_UP_SECONDS) * 1000 ? EXPANDED_WINDOW
                                                                                     : DEFAULT_WINDOW;
        // Stops once the window holds that many pairs.
        if (pairs == window) break;
        out.push_back({"assistant", m.text});
        out.push_back({"user", q.text});
        ++pairs;
        newer_user = q.time_ms;
        // Skips the question that was just added, which is pushed after its answer so that the
        // final reverse puts it first.
        --i;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Terms and expressions are built before taking the lock. Three plans are used. With only short
// terms and a complete short-term index, the grams narrow the search. With any term of three or
// more characters, the trigram index does. Otherwise a scan reads at most scan_budget_ message ids
// below the bound. In every plan, LIKE checks each short term against the text.
api::SearchResult ConversationStore::search(const std::string& query, int limit, std::int64_t before) {
    const std::vector<std::string> terms = search::terms_of(query);
    api::SearchResult result;
    if (terms.empty() || limit <= 0) return result;
    const std::string fts = search::fts_expression(terms);
    const std::string grams = search::short_expression(terms);
    std::vector<std::string> short_terms;
    for (const std::string& t : terms)
        if (!search::indexed(t)) short_terms.push_back(search::like_pattern(t));

    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("搜索对话", api::SearchResult(), [&](sqlite::Database& db) {
        std::int64_t upper = before > 0 ? before : std::numeric_limits<std::int64_t>::max();
        std::int64_t floor = std::numeric_limits<std::int64_t>::min();
        std::int64_t lowest = 0;
        std::string sql;
        int n = 1;
        // Short terms alone go to the short-term index once it holds every message. Its words
        // only narrow the search: LIKE below still decides, as it does without the index.
        const bool by_grams = fts.empty() && short_index_used_ && short_index_below(db) == 0;
        if (by_grams) {
            sql =
                "SELECT m.id, m.conversation, m.position, m.role, m.text, m.time, c.title FROM message_grams "
                "JOIN messages m ON m.id = message_grams.rowid JOIN conversations c ON c.id = m.conversation "
                "WHERE message_grams MATCH ?1 AND message_grams.rowid < ?2";
            n = 3;
        } else if (!fts.empty()) {
            sql =
                "SELECT m.id, m.conversation, m.position, m.role, m.text, m.time, c.title FROM message_text "
                "JOIN messages m ON m.id = message_text.rowid JOIN conversations c ON c.id = m.conversation "
                "WHERE message_text MATCH ?1 AND message_text.rowid < ?2";
            n = 3;
        } else {
            // Too short for the trigram index: read the newest messages, a bounded slice per call.
            sqlite::Statement range(db.handle(), "SELECT min(id), max(id) FROM messages");
            if (!range.step() || range.is_null(0)) return api::SearchResult();
            lowest = range.integer(0);
            upper = std::min(upper, range.integer(1) + 1);
            // Example, if scan_budget_ were 2000: with ids 1..10000 this call reads 8001..10000.
            // When fewer than limit hits turn up, it returns more with resume_before 8001, and the
            // next call, passed 8001 as before, reads 6001..8000.
            floor = upper - scan_budget_;
            sql =
                "SELECT m.id, m.conversation, m.position, m.role, m.text, m.time, c.title FROM messages m "
                "JOIN conversations c ON c.id = m.conversation WHERE m.id < ?1 AND m.id >= ?2";
            n = 3;
        }
        for (std::size_t k = 0; k < short_terms.size(); ++k)
            sql += " AND m.text LIKE ?" + std::to_string(n + int(k)) + " ESCAPE '\\'";
        // LIKE parameters follow ?1 and ?2 in every plan, so the limit comes after the last of
        // them.
        const int limit_index = n + int(short_terms.size());
        sql += by_grams      ? " ORDER BY message_grams.rowid DESC"
               : fts.empty() ? " ORDER BY m.id DESC"
                             : " ORDER BY message_text.rowid DESC";
        sql += " LIMIT ?" + std::to_string(limit_index);
        sqlite::Statement st(db.handle(), sql);
        if (by_grams) {
            st.bind(1, grams).bind(2, upper);
        } else if (!fts.empty()) {
            st.bind(1, fts).bind(2, upper);
        } else {
            st.bind(1, upper).bind(2, floor);
        }
        for (std::size_t k = 0; k < short_terms.size(); ++k) st.bind(n + int(k), short_terms[k]);
        st.bind(limit_index, std::int64_t(limit));
        api::SearchResult r;
        while (st.step()) {
            api::SearchHit h;
            h.message_id = st.integer(0);
            h.conversation = st.integer(1);
            h.position = int(st.integer(2));
            h.role = st.text(3);
            search::Snippet s = search::snippet(st.text(4), terms);
            h.snippet = std::move(s.text);
            h.highlights = std::move(s.highlights);
            h.time_ms = st.integer(5);
            h.title = st.text(6);
            r.hits.push_back(std::move(h));
        }
        // A full page resumes below its last hit; the caller passes resume_before back as before.
        if (int(r.hits.size()) >= limit) {
            r.more = true;
            r.resume_before = r.hits.back().message_id;
        } else if (!by_grams && fts.empty() && floor > lowest) {
            r.more = true;
            r.resume_before = floor;
        }
        return r;
    });
}

bool ConversationStore::search_index_ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failure reports the index as ready, so no indexer thread is started.
    return guarded("读取搜索索引", true, [](sqlite::Database& db) { return short_index_below(db) == 0; });
}

bool ConversationStore::index_some(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failure ends the work as done: the search keeps reading the messages themselves.
    return guarded("建立搜索索引", true, [&](sqlite::Database& db) {
        const std::int64_t below = short_index_below(db);
        if (below == 0) return true;
        sqlite::Transaction tx(db);
        sqlite::Statement st(db.handle(),
                             "SELECT id, text FROM messages WHERE id < ? ORDER BY id DESC LIMIT ?");
        // Indexes up to count messages just below the mark, newest first. The count is at least 1.
        st.bind(1, below).bind(2, std::int64_t(std::max(count, 1)));
        sqlite::Statement add(db.handle(), "INSERT INTO message_grams(rowid, grams) VALUES (?, ?)");
        std::int64_t lowest = below;
        int done = 0;
        while (st.step()) {
            lowest = st.integer(0);
            add.reset();
            add.bind(1, lowest).bind(2, search::short_grams(st.text(1))).run();
            ++done;
        }
        // Fewer rows than asked means nothing older is left, so the mark becomes 0. Example: mark
        // 42 and count 100 find ids 41..1, and the mark becomes 0. When exactly count rows were
        // left, the mark becomes the lowest id and the next call finds none and sets 0.
        const std::int64_t next = done < std::max(count, 1) ? 0 : lowest;
        sqlite::Statement up(db.handle(), "UPDATE meta SET value = ? WHERE key = 'short_index_below'");
        up.bind(1, std::to_string(next)).run();
        tx.commit();
        return next == 0;
    });
}

void ConversationStore::index_in_background() {
    std::lock_guard<std::mutex> lock(indexer_mutex_);
    // indexer_mutex_ keeps two callers from starting threads. A thread once started stays joinable
    // until the destructor, so at most one is ever started.
    if (indexer_.joinable() || search_index_ready()) return;
    indexer_ = std::thread([this] {
        QElapsedTimer timer;
        timer.start();
        // Each batch takes mutex_ on its own, so other store calls run between batches. The loop
        // also ends when index_some fails, since guarded then returns true.
        while (!stop_indexing_)
            if (index_some(INDEX_BATCH)) {
                qCInfo(lcConversationStore).noquote()
                    << QStringLiteral("对话搜索的短词索引已建好，用时 %1 秒")
                           .arg(timer.elapsed() / 1000.0, 0, 'f', 1);
                return;
            }
    });
}

std::string ConversationStore::export_markdown(std::int64_t conversation) {
    // No lock is taken here: conversation() and messages() lock mutex_ themselves, and std::mutex
    // cannot be locked twice by one thread. Returns an empty string when the conversation does not
    // exist.
    const auto summary = this->conversation(conversation);
    if (!summary) return std::string();
    const std::vector<api::StoredMessage> all = messages(conversation, -1, std::numeric_limits<int>::max());
    std::string out = "# " + (summary->title.empty() ? std::string("新对话") : summary->title) + "\n\n";
    for (const api::StoredMessage& m : all) {
        out += std::string(m.role == "user" ? "## 我" : "## Lumo") + " · " + stamp(m.time_ms) + "\n\n";
        out += m.text;
        if (m.end == MessageEnd::Stopped) out += "\n\n（已停止）";
        if (m.end == MessageEnd::Failed) out += "\n\n（出错）";
        out += "\n\n";
    }
    return out;
}

bool ConversationStore::import_buffer_file(const QString& buffer_path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The import runs once; the marker is checked first, and a failed read counts as done.
        const bool done = guarded("读取对话记录", true, [](sqlite::Database& db) {
            sqlite::Statement st(db.handle(), "SELECT 1 FROM meta WHERE key = 'buffer_imported'");
            return st.step();
        });
        if (done) return true;
    }
    std::vector<api::NewMessage> messages;
    if (QFileInfo::exists(buffer_path)) {
        const jsonfile::ReadResult read = jsonfile::read(buffer_path);
        // A file that cannot be read gives no messages, and the marker is still written below, so
        // it is not tried again.
        if (read.status == jsonfile::ReadStatus::Ok) messages = buffer_file_messages(read.value);
        const std::int64_t file_time = QFileInfo(buffer_path).lastModified().toMSecsSinceEpoch();
        // Messages before the first readable time get the one after them, or the file's.
        std::int64_t next = file_time;
        // Walks from newest to oldest, giving a message without a time the next later known time,
        // or the file's modification time. Example: times 0, 5000, 0 with file time 9000 become
        // 5000, 5000, 9000.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->time_ms > 0) next = it->time_ms;
            it->time_ms = next;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("导入对话缓冲", false, [&](sqlite::Database& db) {
        sqlite::Transaction tx(db);
        std::int64_t conversation = 0;
        // The first message creates one new conversation and the rest join it, all in one
        // transaction: a failure commits nothing, not even the marker, so the import is tried
        // again at the next start.
        for (const api::NewMessage& m : messages) conversation = append_locked(conversation, m).conversation;
        if (conversation > 0) {
            sqlite::Statement st(db.handle(), "UPDATE conversations SET created = ? WHERE id = ?");
            // created is the time of the oldest message.
            st.bind(1, messages.front().time_ms).bind(2, conversation).run();
        }
        db.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('buffer_imported', '1')");
        tx.commit();
        if (!messages.empty())
            qCInfo(lcConversationStore).noquote()
                << QStringLiteral("已把对话缓冲中的 %1 条消息导入对话记录").arg(messages.size());
        return true;
    });
}

}  // namespace lumora::ai
