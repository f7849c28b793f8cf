#include "layer4ai/stored_conversation.h"

namespace lumora::ai {

StoredConversation::StoredConversation(std::shared_ptr<ConversationStore> store, std::int64_t id,
                                       ModelOf model_of)
    : _store(std::move(store)), _model_of(std::move(model_of)), _id(id) {}

std::vector<api::ConversationMessage> StoredConversation::get_window_messages() const {
    const std::int64_t id = this->id();
    std::vector<api::ConversationMessage> out;
    if (id == 0) return out;
    for (auto& m : _store->history(id)) out.push_back({std::move(m.role), std::move(m.content)});
    return out;
}

void StoredConversation::add_message(const std::string& role, const std::string& content) {
    api::NewMessage m;
    m.role = role == "user" ? "user" : "assistant";
    m.text = content;
    if (m.role == "assistant" && _model_of) std::tie(m.provider, m.model) = _model_of();
    std::lock_guard<std::mutex> lock(_mutex);
    const auto added = _store->append(_id, m);
    if (added.conversation > 0) _id = added.conversation;
}

bool StoredConversation::retract_last(const std::string& role, const std::string& content) {
    // Nothing is taken out of the kept conversation: the history leaves out every question
    // without a complete answer, so a stopped or failed one is never sent again.
    const std::int64_t id = this->id();
    if (id == 0) return false;
    const auto last = _store->messages(id, -1, 1);
    return !last.empty() && last.back().role == role && last.back().text == content;
}

void StoredConversation::clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _id = 0;
}

std::int64_t StoredConversation::id() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _id;
}

void StoredConversation::open(std::int64_t id) {
    std::lock_guard<std::mutex> lock(_mutex);
    _id = _store->conversation(id) ? id : 0;
}

void StoredConversation::record_unfinished(const std::string& text, api::MessageEnd end) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_id == 0) return;
    // Only a question that is still waiting gets it (a turn that never began left none, and
    // one that recorded its answer already has it).
    const auto last = _store->messages(_id, -1, 1);
    if (last.empty() || last.back().role != "user") return;
    api::NewMessage m;
    m.role = "assistant";
    m.text = text;
    m.end = end;
    _store->append(_id, m);
}

bool StoredConversation::drop_from(int position) {
    const std::int64_t id = this->id();
    return id != 0 && _store->truncate(id, position);
}

}  // namespace lumora::ai
