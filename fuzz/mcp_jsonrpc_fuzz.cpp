// What an MCP server sends: any line gives JSON-RPC message objects or nothing, and whatever
// schema or name a server offers for its tools becomes a registrable tool.
#include "fuzz_support.h"
#include "layer4ai/mcp_bridge.h"
#include "platform/mcp/mcp_client.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silence_logging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const json& m : mcp::parse_messages(text)) {
        FUZZ_CHECK(m.is_object());
        const json schema = ai::normalize_mcp_schema(m.contains("inputSchema") ? m["inputSchema"] : m);
        FUZZ_CHECK(schema.is_object());
        if (schema.contains("type") && schema["type"] == "object")
            FUZZ_CHECK(schema.contains("properties") && schema.contains("required"));
        // Normalising is idempotent.
        FUZZ_CHECK(ai::normalize_mcp_schema(schema) == schema);
    }
    const std::string name = ai::sanitize_mcp_name(text);
    for (const char c : name)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-');
    FUZZ_CHECK(name.find("__") == std::string::npos);
    return 0;
}
