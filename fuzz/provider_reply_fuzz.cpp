// A model provider's whole (not streamed) reply body: a completion becomes a reply or a
// ProviderError, tool-call arguments are always objects, the reply can be sent back as the
// next request's assistant message, and an error body yields at most the provider's message.
#include "fuzz_support.h"
#include "platform/chat/chat_model.h"
#include "platform/chat/openai_chat.h"
#include "platform/chat/provider_http.h"
#include "platform/json_file.h"
#include "platform/text_util.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silence_logging();
    const std::string body(reinterpret_cast<const char*>(data), size);
    (void)chat::detail::provider_message(body);

    // As the client reads a reply: made valid UTF-8, then parsed.
    const auto parsed = jsonfile::parse(text::sanitize_utf8(body));
    if (!parsed || !parsed->is_object()) return 0;
    try {
        const chat::ChatReply reply = chat::parse_completion(*parsed);
        for (const auto& call : reply.tool_calls) FUZZ_CHECK(call.args.is_object());
        const json next = chat::message_to_openai(reply.as_message());
        FUZZ_CHECK(next.is_object());
        (void)jsonfile::dump(next, -1);
    } catch (const chat::ProviderError&) {
    }
    return 0;
}
