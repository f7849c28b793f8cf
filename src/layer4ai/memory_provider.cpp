/*
 * Adapts the memo layer's memory manager to the agent's MemoryProvider interface. memory_from
 * returns a factory that takes a user id, fetches that user's manager from the shared slot and
 * wraps it in a ManagerMemory. Each ManagerMemory call forwards straight to the manager and leaves
 * the manager's optional second argument unset.
 */
#include "layer4ai/memory_provider.h"

#include "layer4ai/agent_interfaces.h"
#include "layer4memo/embedding_choice.h"
#include "layer4memo/memory_manager.h"

namespace lumora::ai {
namespace {

class ManagerMemory : public MemoryProvider {
  public:
    explicit ManagerMemory(std::shared_ptr<memo::MemoryManager> manager) : manager_(std::move(manager)) {}

    int cleanup_expired() override { return manager_->cleanup_expired(); }
    // Passes std::nullopt for the manager's middle optional argument, as add_memory and
    // search_memory also do.
    std::string build_memory_context(const std::string& message, int top_k) override {
        return manager_->build_memory_context(message, std::nullopt, top_k);
    }
    json add_memory(const json& messages, const json& metadata, const std::string& bucket,
                    const std::string& source) override {
        return manager_->add_memory(messages, std::nullopt, metadata, bucket, source);
    }
    json search_memory(const std::string& query, int top_k) override {
        return manager_->search_memory(query, std::nullopt, top_k);
    }
    json get_all_memories() override { return manager_->get_all_memories(); }

  private:
    std::shared_ptr<memo::MemoryManager> manager_;
};

}  // namespace

MemoryProviderFactory memory_from(std::shared_ptr<memo::MemoryManagerSlot> slot) {
    // The lambda captures the slot's shared pointer by value, so the slot lives as long as any
    // copy of the factory.
    return [slot](const std::string& user_id) -> std::shared_ptr<MemoryProvider> {
        // Construction errors reach the agent, which then runs without memory.
        return std::make_shared<ManagerMemory>(slot->get(user_id));
    };
}

std::string embeddings_memory_notice() {
    // An empty string means no notice: memory can run with the configured embedding choice.
    return memo::choose_embeddings().no_embeddings_api ? std::string(memo::kNoEmbeddingsNotice)
                                                       : std::string();
}

}  // namespace lumora::ai
