#pragma once
// A local Ollama server's native chat API (POST {base}/api/chat); streaming replies come as
// one JSON object per line.
#include <string>

#include "platform/chat/chat_model.h"

namespace lumora::chat {

inline constexpr const char* kOllamaDefaultBaseUrl = "http://127.0.0.1:11434";

struct OllamaOptions {
    std::string model;
    std::string base_url;  // empty: the loopback default
    int timeout_s = 120;   // inactivity time-out
    int num_ctx = 8192;
    json model_options = json::object();  // further members of "options" (e.g. thinking_mode)
};

class OllamaChatModel : public ChatModel {
  public:
    explicit OllamaChatModel(OllamaOptions options);

    ChatReply invoke(const std::vector<Message>& messages, const CallOptions& options = {}) override;
    ChatReply stream(const std::vector<Message>& messages, const ChunkSink& on_chunk,
                     const CallOptions& options = {}) override;
    std::shared_ptr<ChatModel> bind_tools(const json& tools,
                                          const std::string& tool_choice = {}) const override;
    std::string model_name() const override { return options_.model; }

    const OllamaOptions& options() const { return options_; }
    std::string endpoint() const;
    json request_body(const std::vector<Message>& messages, const CallOptions& options, bool stream) const;

  private:
    OllamaOptions options_;
    json tools_ = json::array();
};

namespace detail {
// Folds one reply object (a whole reply, or one line of a stream) into `reply` and `chunk`.
// Returns true when the object ends the reply; throws ProviderError for an error object.
bool absorb_ollama_object(const json& obj, ChatReply& reply, ChatChunk* chunk);
}  // namespace detail

}  // namespace lumora::chat
