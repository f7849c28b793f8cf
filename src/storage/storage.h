#pragma once
// The knowledge store under <application directory>/knowledge_files: staging records (one
// compact JSON object per line of 暂存区.txt, soft-deleted and purged later) and knowledge
// cards (知识库元信息.json, an indented array; each card's content in a file of its own
// under textfile/ or codefile/, scheduled for review by FSRS).
//
// Every access to these files, by any store object, happens under one process-wide mutex,
// so separate store objects (the ball's, the task manager's) never interleave their writes.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace lumora::storage {

inline constexpr const char* kUnassignedTag = "待分配";

struct TXTLog {
    std::string id;
    std::string text;
    std::string title;
    std::string tag;
    std::string create_time;
    std::string update_time;
    bool is_deleted = false;

    json to_json() const;
    // A record only when `j` is an object with exactly the seven members, of their types.
    static std::optional<TXTLog> from_json(const json& j);
};

struct KnowledgeCard {
    std::string id;
    std::string content_type = "text";
    std::string file_name;
    std::string title;
    std::string tag;
    std::string create_time;
    std::string update_time;
    json code_meta = json::object();  // "language", "extension" (no dot) for code cards
    json fsrs_data = json::object();  // the scheduler's card state, see platform/fsrs
    bool is_deleted = false;

    json to_json() const;
    // Absent members take their defaults; empty when `j` is not an object or a member has
    // the wrong type.
    static std::optional<KnowledgeCard> from_json(const json& j);
};

class Storage {
  public:
    // Whether this build has the FSRS scheduler (decided at build time).
    static bool scheduler_available();

    // Creates the folders and files when missing, then loads both lists. `use_scheduler`
    // false gives the behaviour of a build without FSRS (cards keep their first state).
    explicit Storage(bool use_scheduler = scheduler_available());
    // As above, and drops the staging records soft-deleted more than `purge_delta` minutes
    // ago in the same read of the staging file (the start-up purge).
    Storage(bool use_scheduler, int purge_delta);

    QString base_path() const { return base_; }
    QString staging_path() const;
    QString cards_path() const;

    // ---- staging records ----
    // False, with the cause in *error, when the line could not be written.
    bool add_text_log(const std::string& text, const std::string& tag = std::string(),
                      QString* error = nullptr);
    std::vector<TXTLog> list_text_log();
    std::optional<TXTLog> get_log_by_id(const std::string& id) const;
    // False when the id is not in the file; false with *error set when the file could not
    // be read or written.
    bool edit_text_log(const std::string& id, const std::string& new_text, QString* error = nullptr);
    bool mark_delete(const std::string& id);
    bool update_title_tag(const std::string& id, const std::string& title, const std::string& tag,
                          QString* error = nullptr);
    // Drops records soft-deleted more than `delta` minutes ago; the file is rewritten only
    // when one was dropped. Failures are logged.
    bool clean_expired_logs(int delta = 30);

    // ---- knowledge cards ----
    std::optional<std::string> add_knowledge_card(const std::string& content,
                                                  const std::string& content_type = "text",
                                                  const std::string& title = std::string(),
                                                  const std::string& tag = kUnassignedTag,
                                                  const json& code_meta = json());
    std::optional<std::string> get_knowledge_card_content(const std::string& card_id);
    std::optional<std::string> _read_content_from_file(const std::string& content_type,
                                                       const std::string& file_name);
    std::vector<KnowledgeCard> get_due_knowledge_cards() const;
    std::optional<KnowledgeCard> get_knowledge_card_by_id(const std::string& card_id) const;
    bool update_knowledge_card_meta(const std::string& card_id, const std::optional<std::string>& tag,
                                    const std::optional<std::string>& title);
    bool update_knowledge_card_content(const std::string& card_id, const std::string& new_content);
    bool update_knowledge_card_review(const std::string& card_id, int rating);
    std::vector<KnowledgeCard> list_all_knowledge_cards() const;
    std::vector<std::string> get_all_tags() const;
    bool delete_knowledge_card(const std::string& card_id, bool delete_file = false);

    // Why the last card operation that returned a failure failed (empty when it was simply
    // not found). Lets windows show the cause the way they show other save errors.
    QString last_error() const { return last_error_; }

  private:
    struct StagingLine {
        std::optional<TXTLog> record;
        QByteArray raw;  // the line as read, kept for lines that are not records
    };
    // The *_locked helpers expect the caller to hold the files mutex.
    bool read_staging_lines_locked(std::vector<StagingLine>* lines, QString* error) const;
    bool write_staging_lines_locked(const std::vector<StagingLine>& lines, QString* error);
    void refresh_logs_locked();
    bool clean_expired_logs_locked(int delta);
    void open_locked(std::optional<int> purge_delta);
    void set_logs(std::vector<StagingLine>&& lines);
    template <typename Change>
    bool rewrite_record(const std::string& id, Change change, QString* error);

    void load_cards_locked();
    bool save_cards_locked();
    KnowledgeCard* find_card(const std::string& card_id);
    const KnowledgeCard* find_card(const std::string& card_id) const;
    QString content_path(const std::string& content_type, const std::string& file_name) const;
    json new_card_state() const;
    void fail(const QString& message);

    QString base_;
    bool use_scheduler_;
    std::vector<TXTLog> logs_;
    std::vector<KnowledgeCard> cards_;
    // Per card, derived from it and dropped whenever it changes: its serialized form (as an
    // element of the indented array), so that a save re-renders only changed cards, and its
    // parsed due time, so that the due query does not parse every date on every call.
    struct CardCache {
        enum class Due : signed char { Unknown, None, Always, Instant, LocalWall };
        std::string text;
        Due due = Due::Unknown;
        std::int64_t due_value = 0;
    };
    void changed(const KnowledgeCard* card);
    mutable std::vector<CardCache> cache_;
    bool keep_cards_aside_ = false;
    QString last_error_;
};

// Exposed for tests: "tag with ' ', '/' and '\' replaced by '_'".
std::string tag_safe(const std::string& tag);

}  // namespace lumora::storage
