#pragma once
// The short-term history of one conversation with the agent. The chat session owns it; the
// agent reads its window before every turn and records the turn's question and answer in it.
// The file-backed buffer (storage/conversation_buffer.h) is one implementation; a stored
// conversation can be another.
#include <mutex>
#include <string>
#include <vector>

#include "api/export.h"

namespace lumora::api {

struct ConversationMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
};

// Calls may come from the UI thread and from a turn's worker at once: implementations lock.
class LUMORA_API Conversation {
  public:
    virtual ~Conversation() = default;
    // The messages the agent sees as history, oldest first.
    virtual std::vector<ConversationMessage> get_window_messages() const = 0;
    virtual void add_message(const std::string& role, const std::string& content) = 0;
    // Takes back the latest message when it is this one (a stopped or failed turn leaves no
    // unanswered question behind). False when the latest message is another.
    virtual bool retract_last(const std::string& role, const std::string& content) = 0;
    // Ends the conversation: the next turn starts without history.
    virtual void clear() = 0;
};

// A conversation kept in memory only (no window, no file): for sources that store nothing.
class MemoryConversation : public Conversation {
  public:
    std::vector<ConversationMessage> get_window_messages() const override {
        std::lock_guard<std::mutex> lock(_mutex);
        return _messages;
    }
    void add_message(const std::string& role, const std::string& content) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _messages.push_back({role, content});
    }
    bool retract_last(const std::string& role, const std::string& content) override {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_messages.empty() || _messages.back().role != role || _messages.back().content != content)
            return false;
        _messages.pop_back();
        return true;
    }
    void clear() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _messages.clear();
    }

  private:
    mutable std::mutex _mutex;
    std::vector<ConversationMessage> _messages;
};

}  // namespace lumora::api
