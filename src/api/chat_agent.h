#pragma once
// The agent as a chat session sees it, and where the session gets it from.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/agent_observer.h"
#include "api/conversation.h"
#include "api/export.h"
#include "api/ocr_result.h"

namespace lumora::app {

// A turn the agent ended with a failure the user is told in exactly these words (the model
// service refused, could not be reached, ...). Nothing is tried again after it.
class LUMORA_API TurnFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The agent's services a chat uses. Every call may throw; the streamed turn runs on a worker,
// reads the history from `conversation`, records the exchange there and reports through the
// observer token by token. It returns the reply recorded (empty when none); its long-term
// memory is the caller's to ask for afterwards (remember), so the answer ends before that
// work begins.
class LUMORA_API ChatAgent {
  public:
    virtual ~ChatAgent() = default;
    virtual std::string stream_chat_astream(const std::string& message, api::Conversation& conversation,
                                            ai::AgentObserver& observer) = 0;
    // Long-term memory of one exchange (blocking: a model and an embedding call). Never throws.
    virtual void remember(const std::string& message, const std::string& reply) {
        (void)message;
        (void)reply;
    }
    virtual std::vector<std::string> get_conversation_starters() = 0;
    virtual std::optional<std::string> get_proactive_message() = 0;
    // Something the user should be told about this agent, once (a facility that is off).
    virtual std::string notice() { return {}; }
};

// Where a session's agent comes from: the core's agent runtime normally, a scripted one in
// tests. get_agent, reset_agent and recognize_image are called on workers.
class LUMORA_API ChatAgentSource {
  public:
    virtual ~ChatAgentSource() = default;
    // False when the agent layer cannot run in this process.
    virtual bool available() = 0;
    // The shared agent, built on first use (which may take as long as its MCP servers take
    // to answer); throws when it cannot be built.
    virtual std::shared_ptr<ChatAgent> get_agent() = 0;
    virtual void reset_agent() = 0;
    // A new conversation for a session that was given none (the runtime's is the file-backed
    // short-term buffer).
    virtual std::shared_ptr<api::Conversation> open_conversation() {
        return std::make_shared<api::MemoryConversation>();
    }
    // Text in a picture (a local path), through the configured OCR provider. Never throws.
    virtual ai::OcrResult recognize_image(const std::string& path) = 0;
};

}  // namespace lumora::app
