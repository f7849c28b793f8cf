// What a WebDriver server answers: any status with any body gives the command's value or an
// Error with a non-empty, valid UTF-8 text; nothing else escapes and nothing crashes.
#include "fuzz_support.h"
#include "platform/text_util.h"
#include "platform/webdriver/webdriver.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silence_logging();
    if (size < 1) return 0;
    // The first byte picks the HTTP status; the rest is the body.
    static const long statuses[] = {200, 201, 204, 400, 404, 405, 500, 502};
    const long status = statuses[data[0] % 8];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const json value = webdriver::parse_reply(status, body);
        FUZZ_CHECK(status >= 200 && status < 300);
        FUZZ_CHECK(!(value.is_object() && value.contains("error") && value["error"].is_string()));
        (void)jsonfile::dump(value, -1);
    } catch (const webdriver::Error& e) {
        const std::string text = e.what();
        FUZZ_CHECK(!text.empty() && !e.code().empty());
        FUZZ_CHECK(text::sanitize_utf8(text) == text);
    }
    return 0;
}
