#pragma once
// The short-term buffer file (knowledge_files/short_term_buffer.json) read as the messages of
// a conversation, for taking it into the conversation store once. The file is outside input:
// anything that is not a user or assistant message with text is left out, never thrown.
#include <vector>

#include "api/conversations.h"
#include "platform/json_file.h"

namespace lumora::ai {

// The current messages, oldest first, with the times their "ts" gives (a missing or unreadable
// one takes the time of the message before it; 0 when there is none before).
std::vector<api::NewMessage> buffer_file_messages(const json& data);

}  // namespace lumora::ai
