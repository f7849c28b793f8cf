#pragma once
// What a user is told when a model call fails: the cause in plain Chinese and what to check
// next. The raw detail (status line, the provider's own message, curl's text) belongs in the
// log, not in the chat.
#include <exception>
#include <string>

namespace lumora::ai {

// `model` is the configured model name (a 404 most often means a wrong one). Failures that are
// not the model service's are told as `other_prefix` + their message.
std::string user_error_text(const std::exception& error, const std::string& model,
                            const std::string& other_prefix = "执行过程中出现错误: ");

}  // namespace lumora::ai
