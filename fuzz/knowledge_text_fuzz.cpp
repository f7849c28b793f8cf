// A knowledge file's text and a search query: the title is a line of the text (or the file
// name) and every keyword is more than one code point of valid UTF-8 found in the lower-cased
// query's text.
#include <QString>

#include "fuzz_support.h"
#include "layer4ai/knowledge_domain.h"
#include "platform/text_util.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silence_logging();
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text = text::sanitize_utf8(raw);  // as files are read
    const std::string title = ai::document_title(text, "note.md");
    FUZZ_CHECK(title == "note.md" || text.find(title) != std::string::npos);
    const std::string lower = QString::fromStdString(text).toLower().toStdString();
    for (const auto& k : ai::query_keywords(text)) {
        FUZZ_CHECK(text::code_point_count(k) > 1);
        FUZZ_CHECK(text::sanitize_utf8(k) == k);
        FUZZ_CHECK(lower.find(k) != std::string::npos);
    }
    return 0;
}
