// Ollama's streamed reply, one JSON object a line: any lines give a reply or a ProviderError,
// and every accepted tool call carries an object of arguments and an id.
#include "fuzz_support.h"
#include "platform/chat/chat_model.h"
#include "platform/chat/ollama_chat.h"
#include "platform/http/sse.h"
#include "platform/json_file.h"
#include "platform/text_util.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumora::fuzzing::silence_logging();
    chat::ChatReply reply;
    sse::LineSplitter lines;
    bool done = false;
    const auto on_line = [&](std::string_view line) {
        if (done) return;
        const auto parsed = jsonfile::parse(text::sanitize_utf8(std::string(line)));
        if (!parsed || !parsed->is_object()) throw chat::ProviderError("unreadable line");
        chat::ChatChunk chunk;
        done = chat::detail::absorb_ollama_object(*parsed, reply, &chunk);
    };
    try {
        lines.feed(std::string_view(reinterpret_cast<const char*>(data), size), on_line);
        lines.finish(on_line);
    } catch (const chat::ProviderError&) {
    }
    for (const auto& call : reply.tool_calls) FUZZ_CHECK(call.args.is_object() && !call.id.empty());
    return 0;
}
