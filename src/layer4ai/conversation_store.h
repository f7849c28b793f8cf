#pragma once
// Every conversation with the agent, kept in knowledge_files/conversations.db (SQLite in WAL
// mode): the conversations, their messages, a trigram full-text index over the messages so
// that Chinese is found without a word splitter, and an index of their characters and
// character pairs for the terms too short for trigrams. A message is committed when it is added,
// so a killed process loses at most the reply it was producing.
//
// The store lives in the agent module and is opened when the chat is, never at start-up.
// Every call is safe from any thread (turns write from workers while the window reads), and
// none throws: a failure is logged and answered with an empty result. A database that turns
// out unreadable or damaged is kept aside as "<name>.corrupt-<timestamp>" and a new one is
// started; take_notice() then tells the user once.
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/conversations.h"

namespace lumora::sqlite {
class Database;
class Error;
}  // namespace lumora::sqlite

namespace lumora::ai {

class ConversationStore : public api::ConversationArchive {
  public:
    // The short-term history's limits, as the conversation buffer has them: the last 5
    // exchanges, 10 during quick follow-ups, none from before a long pause.
    static constexpr int DEFAULT_WINDOW = 5;
    static constexpr int EXPANDED_WINDOW = 10;
    static constexpr int FOLLOW_UP_SECONDS = 120;
    static constexpr int TOPIC_SWITCH_SECONDS = 1800;
    static constexpr int TITLE_LENGTH = 30;
    static constexpr int PREVIEW_LENGTH = 40;
    // While the short-term index is being built, a search for terms of one or two characters
    // reads at most this many messages, newest first, per call (some 20 ms), so the store is
    // never held long; the caller goes on from where it stopped.
    static constexpr std::int64_t SCAN_BUDGET = 20000;
    // Messages taken into the short-term index per step of its first build (a few tens of ms
    // holding the store).
    static constexpr int INDEX_BATCH = 2000;

    // Opens (creating) the database; default: <app dir>/knowledge_files/conversations.db.
    explicit ConversationStore(const QString& path = QString());
    ~ConversationStore() override;
    ConversationStore(const ConversationStore&) = delete;
    ConversationStore& operator=(const ConversationStore&) = delete;

    static QString default_path();
    const QString& path() const { return path_; }
    // What the user should be told about the database (kept aside, not saved), once; empty
    // after that or when there is nothing to tell.
    std::string take_notice() override;

    // ---- conversations ----
    // A new, empty conversation; 0 when it could not be made.
    std::int64_t create_conversation();
    // Newest first (pinned ones before the rest), at most `limit`, skipping `offset`.
    std::vector<api::ConversationSummary> list(int limit = 100, int offset = 0) override;
    std::optional<api::ConversationSummary> conversation(std::int64_t id) override;
    // The conversation the user had open last (the most recently updated one).
    std::optional<std::int64_t> latest();
    bool rename(std::int64_t id, const std::string& title) override;
    bool set_pinned(std::int64_t id, bool pinned) override;
    bool remove(std::int64_t id) override;

    // ---- messages ----
    struct Added {
        std::int64_t conversation = 0;  // a missing conversation is replaced by a new one
        std::int64_t message = 0;       // 0: not stored
        int position = -1;
    };
    // Adds a message at the end of the conversation (0: a new conversation) and commits it.
    // The first user message names a conversation that has no title yet; a reply records
    // its provider and model. Invalid UTF-8 is stored with U+FFFD in its place.
    Added append(std::int64_t conversation, const api::NewMessage& message);
    // Removes the messages from `position` on (regenerating or editing the end of a talk).
    bool truncate(std::int64_t conversation, int position);
    int message_count(std::int64_t conversation);
    // Up to `limit` messages before `before_position` (-1: the end), oldest first: the
    // newest page of a long conversation first, older pages as the user scrolls up.
    std::vector<api::StoredMessage> messages(std::int64_t conversation, int before_position = -1,
                                             int limit = 1000) override;
    std::optional<api::StoredMessage> message(std::int64_t id);

    // What the agent sends before the message at `position` (-1: after the last one): the
    // newest complete exchanges (a question whose reply was stopped or failed is left out)
    // within the buffer's limits, judged by the time of that message (`now_ms`, 0: now).
    std::vector<api::HistoryMessage> history(std::int64_t conversation, int position = -1,
                                             std::int64_t now_ms = 0);

    // Messages of every conversation holding all of the query's words as text, newest first.
    // `before` (a message id, 0: from the newest) continues an earlier search.
    api::SearchResult search(const std::string& query, int limit = 50, std::int64_t before = 0) override;

    // Terms of one or two characters are served by an index of the characters and character
    // pairs of every message. A database from before that index gets it built once; until then
    // such a search reads the messages (a bounded slice per call, see SCAN_BUDGET).
    bool search_index_ready();
    // Takes up to `count` more messages, newest first, into the index; true when it is complete.
    bool index_some(int count = INDEX_BATCH);
    // Builds what the index lacks on a thread of the store's own (at most one; it stops with
    // the store). Nothing happens when the index is complete.
    void index_in_background();

    // The conversation as a Markdown document.
    std::string export_markdown(std::int64_t conversation) override;

    // Takes the short-term buffer file's messages in as the first conversation, once per
    // database. True when the file was dealt with (imported, empty, missing or unusable).
    bool import_buffer_file(const QString& buffer_path);

    // Tests: a smaller slice for the short-term scan.
    void set_scan_budget(std::int64_t rows) { scan_budget_ = rows; }
    // Tests and benchmarks: search as while the short-term index is being built (its words are
    // still kept).
    void set_short_index_used(bool used) { short_index_used_ = used; }

  private:
    void open_locked();
    void start_over_locked(const std::string& why);
    template <typename F, typename R>
    R guarded(const char* what, R fallback, F&& body);
    Added append_locked(std::int64_t conversation, const api::NewMessage& message);

    QString path_;
    std::mutex mutex_;
    std::unique_ptr<sqlite::Database> db_;
    std::string notice_;
    std::int64_t scan_budget_ = SCAN_BUDGET;
    bool short_index_used_ = true;
    std::mutex indexer_mutex_;
    std::thread indexer_;
    std::atomic<bool> stop_indexing_{false};
};

}  // namespace lumora::ai
