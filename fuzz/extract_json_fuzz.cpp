// The JSON found in a model's free-text reply: any reply gives a JSON array or object, or
// nothing.
#include "fuzz_support.h"
#include "layer4ai/llm_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumora::fuzzing::silence_logging();
    const auto found =
        lumora::ai::LLMService::_extract_json(std::string(reinterpret_cast<const char*>(data), size));
    if (found) FUZZ_CHECK(found->is_array() || found->is_object());
    return 0;
}
