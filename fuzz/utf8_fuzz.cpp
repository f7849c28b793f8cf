// The text helpers on arbitrary bytes: repaired text is valid UTF-8 and leaves valid text
// alone; cutting and trimming never invent bytes; trimming text that is not UTF-8 keeps its
// bytes as they were.
#include "fuzz_support.h"
#include "platform/text_util.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string s(reinterpret_cast<const char*>(data), size);
    const auto fault = text::first_utf8_fault(s);
    const std::string clean = text::sanitize_utf8(s);
    FUZZ_CHECK(!text::first_utf8_fault(clean));
    if (!fault) FUZZ_CHECK(clean == s);
    if (fault) FUZZ_CHECK(fault->position < s.size());

    const size_t n = size ? data[0] % 16 : 0;
    const std::string head = text::left(clean, n);
    FUZZ_CHECK(clean.compare(0, head.size(), head) == 0);
    FUZZ_CHECK(text::code_point_count(head) == std::min(n, text::code_point_count(clean)));

    const std::string stripped = text::strip(s);
    if (fault) {
        FUZZ_CHECK(s.find(stripped) != std::string::npos, "trimmed bytes changed");
    } else {
        FUZZ_CHECK(!text::first_utf8_fault(stripped));
        FUZZ_CHECK(text::strip(stripped) == stripped);
    }
    return 0;
}
