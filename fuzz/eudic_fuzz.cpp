// The Eudic service's answers, the notes it stores and the user's "add words" text are outside
// input. Any bytes must give records (or a refusal) without a crash; every record the answer
// readers give survives its trip through the cache-file form unchanged; the note cleaner and
// the word splitter keep their promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "funcUI/eudic_text.h"
#include "fuzz_support.h"
#include "platform/json_file.h"
#include "utilities/eudic_util.h"

namespace {

using lumora::json;
namespace eudic = lumora::eudic;

template <typename T, typename From>
void check_round_trip(const T& record, From from) {
    const json once = eudic::to_json(record);
    const json twice = eudic::to_json(from(json::parse(lumora::jsonfile::dump(once))));
    FUZZ_CHECK(once == twice, once.dump());
}

void answers(const std::string& text) {
    const auto parsed = lumora::jsonfile::parse(text);
    if (!parsed) return;
    if (const auto books = eudic::parse_categories(*parsed, "en"))
        for (const auto& c : *books) check_round_trip(c, eudic::category_from_json);
    if (const auto page = eudic::parse_words_page(*parsed, "cat&1", "en"))
        for (const auto& w : page->items) {
            FUZZ_CHECK(w.category_id == "cat&1");
            check_round_trip(w, eudic::word_from_json);
        }
    if (const auto page = eudic::parse_notes_page(*parsed, "en"))
        for (const auto& n : page->items) check_round_trip(n, eudic::note_from_json);
    if (const auto note = eudic::parse_note(*parsed, "word"))
        if (*note) {
            FUZZ_CHECK((*note)->word == "word");
            check_round_trip(**note, eudic::note_from_json);
        }
    if (const auto detail = eudic::parse_word_detail(*parsed, "word", "en")) {
        FUZZ_CHECK(detail->language == "en");
        check_round_trip(*detail, eudic::detail_from_json);
    }
}

void texts(const std::string& bytes) {
    const QString text = QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
    const QString shown = eudic::parse_note_content(text);
    // Only a note that opens with the meta comment is changed beyond trimming.
    if (!text.startsWith(QStringLiteral("<!--meta"))) FUZZ_CHECK(shown == text.trimmed(), bytes);
    for (const QString& word : eudic::split_words(text)) {
        FUZZ_CHECK(!word.isEmpty() && word == word.trimmed(), bytes);
        FUZZ_CHECK(!word.contains(u',') && !word.contains(QChar(0xFF0C)) && !word.contains(u'\n'), bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumora::fuzzing::silence_logging();
    const std::string input(reinterpret_cast<const char*>(data), size);
    answers(input);
    texts(input);
    return 0;
}
