// An embeddings service's reply body, in either wire form: it yields exactly one finite vector
// per text, or a ProviderError.
#include <cmath>

#include "fuzz_support.h"
#include "platform/chat/embeddings.h"
#include "platform/json_file.h"
#include "platform/text_util.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silence_logging();
    if (size < 1) return 0;
    // First byte: how many texts were sent (1..8) and which wire form answers.
    const std::size_t count = 1 + (data[0] & 7);
    const bool ollama = (data[0] & 8) != 0;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto parsed = jsonfile::parse(text::sanitize_utf8(body));
    if (!parsed) return 0;
    try {
        const auto vectors = chat::parse_embeddings(*parsed, count, ollama);
        FUZZ_CHECK(vectors.size() == count);
        for (const auto& v : vectors)
            for (float x : v) FUZZ_CHECK(std::isfinite(x));
    } catch (const chat::ProviderError&) {
    }
    return 0;
}
