#pragma once
// What the chat window sees of the kept conversations: plain records, no SQLite and no Qt, so
// the window module can hold them while the store itself stays in the agent module.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/conversation.h"
#include "api/export.h"

namespace lumora::api {

// How a stored message ended. A user message is always Complete; a reply is Stopped when the
// user stopped it and Failed when the turn ended in an error (its text is then the error).
enum class MessageEnd { Complete, Stopped, Failed };

// One row of the conversation list.
struct ConversationSummary {
    std::int64_t id = 0;
    std::string title;
    std::int64_t created_ms = 0;  // milliseconds since the epoch
    std::int64_t updated_ms = 0;
    std::string provider;  // of the last reply
    std::string model;
    bool pinned = false;
    std::string preview;  // the last message's start, on one line
    int message_count = 0;
};

struct StoredMessage {
    std::int64_t id = 0;
    std::int64_t conversation = 0;
    int position = 0;  // 0, 1, 2 ... within the conversation
    std::string role;  // "user" or "assistant"
    std::string text;
    std::string tool_calls;    // JSON array text, empty when none
    std::string tool_results;  // JSON array text, empty when none
    std::int64_t time_ms = 0;
    MessageEnd end = MessageEnd::Complete;
};

// A message to add to a conversation.
struct NewMessage {
    std::string role;
    std::string text;
    std::string tool_calls;
    std::string tool_results;
    MessageEnd end = MessageEnd::Complete;
    std::string provider;  // of a reply
    std::string model;
    std::int64_t time_ms = 0;  // 0: now
};

struct SearchHit {
    std::int64_t conversation = 0;
    std::string title;
    std::int64_t message_id = 0;
    int position = 0;
    std::string role;
    std::int64_t time_ms = 0;
    // A line around the first match; `highlights` are [begin, end) byte offsets into it.
    std::string snippet;
    std::vector<std::pair<int, int>> highlights;
};

struct SearchResult {
    std::vector<SearchHit> hits;  // newest first
    // More matches may lie further back; search again with `before` = resume_before.
    bool more = false;
    std::int64_t resume_before = 0;
};

// One message of the agent's short-term history.
struct HistoryMessage {
    std::string role;
    std::string content;
};

// The kept conversations as the chat window reaches them. Every call is safe from any thread
// and none throws; a failure answers empty.
class LUMORA_API ConversationArchive {
  public:
    virtual ~ConversationArchive() = default;
    // Newest first, pinned ones before the rest.
    virtual std::vector<ConversationSummary> list(int limit, int offset) = 0;
    virtual std::optional<ConversationSummary> conversation(std::int64_t id) = 0;
    // Up to `limit` messages before `before_position` (-1: the end), oldest first.
    virtual std::vector<StoredMessage> messages(std::int64_t conversation, int before_position,
                                                int limit) = 0;
    virtual bool rename(std::int64_t id, const std::string& title) = 0;
    virtual bool set_pinned(std::int64_t id, bool pinned) = 0;
    virtual bool remove(std::int64_t id) = 0;
    // Every word of the query as plain text; `before` (a message id, 0: the newest) goes on
    // from an earlier result.
    virtual SearchResult search(const std::string& query, int limit, std::int64_t before) = 0;
    virtual std::string export_markdown(std::int64_t conversation) = 0;
    // What the user should be told about the archive itself (kept aside, not saved), once.
    virtual std::string take_notice() = 0;
};

// A conversation the session keeps in the archive. The session owns it like any other; the
// chat window reaches the rest of the archive through it.
class LUMORA_API KeptConversation : public Conversation {
  public:
    // The stored conversation this one continues; 0 until its first message is added.
    virtual std::int64_t id() const = 0;
    // Continues a stored conversation from now on (0 or an unknown id: a new one).
    virtual void open(std::int64_t id) = 0;
    // A reply that did not end: what the user saw of a stopped reply, or the failure. Kept in
    // the conversation after its question, but neither is ever sent as history.
    virtual void record_unfinished(const std::string& text, MessageEnd end) = 0;
    // Drops the messages from `position` on (a reply regenerated, a question edited).
    virtual bool drop_from(int position) = 0;
    virtual std::shared_ptr<ConversationArchive> archive() = 0;
};

}  // namespace lumora::api
