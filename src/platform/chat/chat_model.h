#pragma once
// The chat-model interface everything above talks to. Clients block, so they run on worker
// threads; they report failures by throwing ProviderError with a message free of secrets.
// Tests and the agent swap implementations through ChatModel.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/json_file.h"

namespace lumora::chat {

class ProviderError : public std::runtime_error {
  public:
    explicit ProviderError(const std::string& message, long status = 0)
        : std::runtime_error(message), status_(status) {}
    // A call that did not get a good reply from `host`.
    ProviderError(const std::string& message, const http::Response& response, std::string host)
        : std::runtime_error(message),
          status_(response.status),
          kind_(response.error_kind),
          cause_(response.cause),
          host_(std::move(host)) {}
    long status() const { return status_; }  // HTTP status, 0 when none came back
    http::ErrorKind kind() const { return kind_; }
    http::FailureCause cause() const { return cause_; }
    const std::string& host() const { return host_; }  // empty when not known
    // The error object's own "code" and "type" (lower case, joined by a space) when the provider
    // sent one: a stream may fail with status 200 and say why only here.
    const std::string& code() const { return code_; }
    void set_code(std::string code) { code_ = std::move(code); }

  private:
    long status_;
    http::ErrorKind kind_ = http::ErrorKind::None;
    http::FailureCause cause_ = http::FailureCause::Other;
    std::string host_;
    std::string code_;
};

struct ToolCall {
    std::string id;
    std::string name;
    json args = json::object();  // always an object
};

// A tool call whose arguments were not a JSON object; kept so a caller can report it.
struct InvalidToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    std::string error;
};

enum class Role { System, User, Assistant, Tool };
const char* role_name(Role role);

struct Message {
    Role role = Role::User;
    std::string content;
    std::vector<ToolCall> tool_calls;  // assistant messages
    std::string tool_call_id;          // tool messages
    std::string name;                  // tool messages: the tool's name, when known

    static Message system(std::string text);
    static Message user(std::string text);
    static Message assistant(std::string text, std::vector<ToolCall> calls = {});
    static Message tool(std::string result, std::string call_id, std::string tool_name = {});
};

struct ChatReply {
    std::string content;
    std::string reasoning;  // a model's thinking, never part of the reply text
    std::vector<ToolCall> tool_calls;
    std::vector<InvalidToolCall> invalid_tool_calls;
    std::string finish_reason;
    std::string id;
    json usage;

    Message as_message() const { return Message::assistant(content, tool_calls); }
};

// One piece of a tool call as it streams in; pieces with the same index belong together.
struct ToolCallFragment {
    int index = 0;
    std::string id;
    std::string name;
    std::string arguments;
};

struct ChatChunk {
    std::string text;
    std::string reasoning;
    std::vector<ToolCallFragment> tool_calls;
    std::string finish_reason;

    bool empty() const {
        return text.empty() && reasoning.empty() && tool_calls.empty() && finish_reason.empty();
    }
};

struct CallOptions {
    std::optional<double> temperature;
    const std::atomic<bool>* cancel = nullptr;
};

class ChatModel {
  public:
    using ChunkSink = std::function<void(const ChatChunk&)>;

    virtual ~ChatModel() = default;

    virtual ChatReply invoke(const std::vector<Message>& messages, const CallOptions& options = {}) = 0;
    // Delivers the reply piece by piece to `on_chunk` (on the calling thread) and returns the
    // assembled reply. An exception thrown by `on_chunk` stops the stream and propagates.
    virtual ChatReply stream(const std::vector<Message>& messages, const ChunkSink& on_chunk,
                             const CallOptions& options = {}) = 0;
    // A copy of this model that offers `tools` (OpenAI function-calling form, or the bare
    // function objects) with `tool_choice`: "auto", "required", "none", a tool's name, or
    // empty for the provider's default.
    virtual std::shared_ptr<ChatModel> bind_tools(const json& tools,
                                                  const std::string& tool_choice = {}) const = 0;
    virtual std::string model_name() const = 0;
};

// Tools in the OpenAI form {"type": "function", "function": {...}}; bare function objects
// are wrapped. Throws ProviderError for an entry without a name.
json normalize_tools(const json& tools);

}  // namespace lumora::chat
