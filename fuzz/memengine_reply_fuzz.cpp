// The memory engine reads the model's replies (facts to keep, decisions on old memories) and
// stored payloads written by older versions. Whatever they hold, the readers give a result or
// an EngineError, never a crash; facts are non-empty valid UTF-8; an item built from a
// normalised payload has string times.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "layer4memo/memory_manager.h"
#include "platform/memengine/memory_engine.h"
#include "platform/text_util.h"

using lumora::json;
namespace me = lumora::memengine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& f : me::parse_facts(text))
            if (f.empty() || lumora::text::first_utf8_fault(f)) std::abort();
    } catch (const me::EngineError&) {
    }
    try {
        for (const auto& a : me::parse_actions(text))
            if (a.event != "ADD" && a.event != "UPDATE" && a.event != "DELETE" && a.event != "NONE")
                std::abort();
    } catch (const me::EngineError&) {
    }
    json payload = json::parse(text, nullptr, false);
    if (payload.is_discarded()) return 0;
    lumora::memo::_preprocess_timestamps(payload);
    try {
        const json item = me::memory_item("id", payload, 0.5);
        for (const char* k : {"created_at", "updated_at"})
            if (!item[k].is_null() && !item[k].is_string()) std::abort();
    } catch (const me::ValidationError&) {
    }
    return 0;
}
