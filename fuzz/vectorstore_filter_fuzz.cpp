// Payload filters reach the vector store as JSON. Whatever the text holds, reading it either
// gives a filter or a StoreError; a filter that was read writes itself back unchanged and
// can be applied to any payload without throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/vectorstore/vector_store.h"

using lumora::json;
using lumora::vectorstore::Filter;
using lumora::vectorstore::StoreError;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const json input = json::parse(text, nullptr, false);
    if (input.is_discarded()) return 0;
    Filter f;
    try {
        f = Filter::from_json(input);
    } catch (const StoreError&) {
        return 0;
    }
    const json back = f.to_json();
    if (Filter::from_json(back).to_json() != back) std::abort();
    const json payloads[] = {input, json::object(),
                             json{{"user_id", "u"}, {"metadata", {{"bucket", "temp"}, {"n", 1}}}},
                             json{{"a", {{"b", {{"c", nullptr}}}}}}};
    for (const auto& p : payloads) (void)f.matches(p);
    return 0;
}
