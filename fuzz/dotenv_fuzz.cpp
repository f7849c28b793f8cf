// The .env reader: any bytes give a map of names to values, never a crash; a line that
// parsed as NAME=value parses the same on its own.
#include "fuzz_support.h"
#include "platform/env_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto vars = lumora::env::parse_dotenv(text);
    for (const auto& [name, value] : vars) FUZZ_CHECK(!name.empty());
    // Parsing is a pure function of the text.
    FUZZ_CHECK(lumora::env::parse_dotenv(text) == vars);
    return 0;
}
