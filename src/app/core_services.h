#pragma once
// What windows borrow from the application core: the knowledge store, the job runner for
// model calls, the shared LLM service, the chat session and the agent runtime. A window holds this interface,
// never the ball.
#include <memory>

namespace lumora::storage {
class Storage;
}
namespace lumora::ai {
class ModelTasks;
}

namespace lumora::app {

class AgentRuntime;
class JobRunner;
class ChatSession;

class CoreServices {
  public:
    virtual ~CoreServices() = default;
    // The program's one store, opened on first use.
    virtual storage::Storage& store() = 0;
    virtual JobRunner& jobs() = 0;
    // The shared service, built on first use and cached; null when this build has none or it
    // cannot be built now (a later call tries again).
    virtual std::shared_ptr<ai::ModelTasks> llm_service() = 0;
    // The conversation with the agent, made on first use; its build and turns run as jobs.
    virtual ChatSession& chat_session() = 0;
    // The agent module's runtime (settings dialogs apply MCP and knowledge changes through
    // it), opened on first use; null when the module cannot be opened.
    virtual AgentRuntime* agent_runtime() = 0;
};

}  // namespace lumora::app

namespace lumora::app {

// A pointer-like handle on the core's store that opens it on first use, for windows that
// take the store as a pointer (the editor windows, the chat window).
class StoreRef {
  public:
    explicit StoreRef(CoreServices* core) : _core(core) {}
    storage::Storage* get() const { return _core ? &_core->store() : nullptr; }
    storage::Storage* operator->() const { return get(); }
    storage::Storage& operator*() const { return _core->store(); }
    explicit operator bool() const { return _core != nullptr; }

  private:
    CoreServices* _core;
};

}  // namespace lumora::app
