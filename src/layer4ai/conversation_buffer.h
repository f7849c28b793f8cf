#pragma once
// The agent's short-term memory of the conversation: a sliding window over the latest
// messages whose size follows the pace of the talk (10 exchanges during quick follow-ups,
// 5 otherwise), with the old talk archived as a finished topic after a long pause. The chat
// session owns it; it is read from knowledge_files/short_term_buffer.json once and written
// only on clear. Greetings may read it while a turn streams, so it locks.
#include <QDateTime>
#include <QString>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/conversation.h"
#include "platform/json_file.h"

namespace lumora::ai {

using BufferMessage = api::ConversationMessage;

class ConversationBuffer : public api::Conversation {
  public:
    static constexpr int DEFAULT_WINDOW = 5;
    static constexpr int EXPANDED_WINDOW = 10;
    static constexpr int FOLLOW_UP_THRESHOLD = 120;
    static constexpr int TOPIC_SWITCH_THRESHOLD = 1800;
    static constexpr int MAX_ARCHIVED_TOPICS = 20;

    // Reads `path` when it exists (default: <app dir>/knowledge_files/short_term_buffer.json).
    explicit ConversationBuffer(const QString& path = QString());

    void add_message(const std::string& role, const std::string& content) override;
    // Takes back the latest message when it is this one (a turn that was stopped before its
    // reply leaves no unanswered question behind). False when the latest message is another.
    bool retract_last(const std::string& role, const std::string& content) override;
    std::vector<BufferMessage> get_window_messages() const override;
    // Archives the current messages (when there are any) and writes the file.
    void clear() override;
    // Writes the file (failures are logged).
    void save() const;

    // Inspection (tests, the chat window's diagnostics).
    int window_size() const;
    std::string topic_id() const;
    json archived_topics() const;
    json current_messages() const;
    double last_user_time() const;  // seconds since the epoch, 0 = none yet
    const QString& path() const { return path_; }

    static QString default_path();
    // Local time as ISO-8601 with microseconds, the fraction left out when it is zero.
    static std::string format_ts(const QDateTime& t);

  private:
    void load();
    void archive_locked();
    void save_locked() const;

    QString path_;
    mutable std::mutex mutex_;
    json archived_ = json::array();
    json messages_ = json::array();
    std::string topic_id_;
    double last_user_time_ = 0;
    int window_ = DEFAULT_WINDOW;
};

}  // namespace lumora::ai
