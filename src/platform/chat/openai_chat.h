#pragma once
// OpenAI-compatible chat completions (POST {base}/chat/completions), plain and streamed over
// SSE. The DeepSeek variant is the same wire format with its own default endpoint.
#include <map>
#include <string>
#include <string_view>

#include "platform/chat/chat_model.h"

namespace lumora::chat {

inline constexpr const char* kOpenAIDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kDeepSeekDefaultBaseUrl = "https://api.deepseek.com";
inline constexpr const char* kZhipuBaseUrl = "https://open.bigmodel.cn/api/paas/v4/";
inline constexpr const char* kDashScopeBaseUrl = "https://dashscope.aliyuncs.com/compatible-mode/v1";

struct OpenAIOptions {
    std::string model;
    std::string kind = "openai";  // "openai" or "deepseek"
    std::string api_key;          // no Authorization header when empty
    std::string base_url;         // empty: the kind's default endpoint
    int timeout_s = 60;           // inactivity time-out
    int max_retries = 2;
    long retry_base_delay_ms = 500;
    int max_completion_tokens = 0;     // 0: no limit is sent
    json extra_body = json::object();  // extra top-level members of every request body
};

// Assembles a streamed reply from the data payloads of its SSE events.
class StreamAssembler {
  public:
    // Takes one event's data. Fills `chunk` with what the event added and returns false once
    // the stream's "[DONE]" marker arrives. Throws ProviderError for an error payload.
    bool add(std::string_view data, ChatChunk* chunk);
    bool done() const { return done_; }
    bool saw_finish() const { return !finish_reason_.empty(); }
    ChatReply finish() const;

  private:
    struct Partial {
        std::string id, name, arguments;
    };
    std::string content_, reasoning_, finish_reason_, id_;
    json usage_;
    std::map<int, Partial> calls_;
    bool done_ = false;
};

class OpenAIChatModel : public ChatModel {
  public:
    explicit OpenAIChatModel(OpenAIOptions options);

    ChatReply invoke(const std::vector<Message>& messages, const CallOptions& options = {}) override;
    ChatReply stream(const std::vector<Message>& messages, const ChunkSink& on_chunk,
                     const CallOptions& options = {}) override;
    std::shared_ptr<ChatModel> bind_tools(const json& tools,
                                          const std::string& tool_choice = {}) const override;
    std::string model_name() const override { return options_.model; }

    const OpenAIOptions& options() const { return options_; }
    std::string endpoint() const;
    // The request body as sent (exposed for tests and benchmarks).
    json request_body(const std::vector<Message>& messages, const CallOptions& options, bool stream) const;

  private:
    OpenAIOptions options_;
    json tools_ = json::array();
    std::string tool_choice_;
};

// Wire helpers shared with other OpenAI-compatible callers.
json message_to_openai(const Message& message);
json tool_choice_value(const std::string& choice);
// Parses a non-streamed completion; throws ProviderError when it carries no choice.
ChatReply parse_completion(const json& completion);
// Parses tool-call arguments text into a map, or fills *error.
json parse_arguments(const std::string& text, std::string* error);

}  // namespace lumora::chat
