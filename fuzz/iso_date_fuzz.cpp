// ISO 8601 dates of the card list and the task file's local times: any text either parses or
// is refused; a parsed instant prints back to text that parses to the same instant.
#include "fuzz_support.h"
#include "platform/fsrs/fsrs.h"
#include "storage/task_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumora::fuzzing::silence_logging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto t = lumora::fsrs::parse_iso(text)) {
        // Years 1..9999 are what the printed form can hold.
        constexpr lumora::fsrs::TimeMs kFirst = -62135596800000LL, kLast = 253402300799999LL;
        if (*t >= kFirst && *t <= kLast) {
            const std::string printed = lumora::fsrs::format_iso_utc(*t);
            const auto again = lumora::fsrs::parse_iso(printed);
            FUZZ_CHECK(again && *again == *t, text + " -> " + printed);
        }
    }
    const QString qtext = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    if (const auto local = lumora::tasks::parse_time(qtext)) {
        const auto again = lumora::tasks::parse_time(lumora::tasks::format_time(*local));
        FUZZ_CHECK(again && *again == *local, text);
    }
    return 0;
}
