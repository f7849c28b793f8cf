// A streamed chat reply as the provider sends it (SSE events carrying chat-completion chunks):
// the assembler takes any payloads, reports errors as ProviderError, and its final reply has
// tool calls whose arguments are JSON objects.
#include "fuzz_support.h"
#include "platform/chat/chat_model.h"
#include "platform/chat/openai_chat.h"
#include "platform/http/sse.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumora::fuzzing::silence_logging();
    chat::StreamAssembler assembler;
    sse::Parser parser;
    bool open = true;
    try {
        parser.feed(std::string_view(reinterpret_cast<const char*>(data), size), [&](const sse::Event& e) {
            if (!open) return;
            chat::ChatChunk chunk;
            open = assembler.add(e.data, &chunk);
        });
        const chat::ChatReply reply = assembler.finish();
        for (const auto& call : reply.tool_calls) FUZZ_CHECK(call.args.is_object());
    } catch (const chat::ProviderError&) {
    }
    return 0;
}
