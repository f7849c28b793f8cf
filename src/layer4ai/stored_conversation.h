#pragma once
// The chat session's conversation kept in the conversation store: the agent's short-term
// history is the newest part of the stored conversation (within the buffer's limits), each
// message is committed as it is added, and "clear" starts a new conversation while the old one
// stays in the list. A question the user stopped or that failed stays in the conversation as
// the user saw it, with its unfinished reply, but is never sent as history again.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/conversations.h"
#include "layer4ai/conversation_store.h"

namespace lumora::ai {

class StoredConversation : public api::KeptConversation {
  public:
    // The provider and model a reply is recorded with.
    using ModelOf = std::function<std::pair<std::string, std::string>()>;

    // `id` 0: a new conversation, made when its first message is added.
    StoredConversation(std::shared_ptr<ConversationStore> store, std::int64_t id, ModelOf model_of = nullptr);

    std::vector<api::ConversationMessage> get_window_messages() const override;
    void add_message(const std::string& role, const std::string& content) override;
    bool retract_last(const std::string& role, const std::string& content) override;
    void clear() override;

    std::int64_t id() const override;
    void open(std::int64_t id) override;
    void record_unfinished(const std::string& text, api::MessageEnd end) override;
    bool drop_from(int position) override;
    std::shared_ptr<api::ConversationArchive> archive() override { return _store; }

  private:
    std::shared_ptr<ConversationStore> _store;
    ModelOf _model_of;
    mutable std::mutex _mutex;
    std::int64_t _id = 0;
};

}  // namespace lumora::ai
