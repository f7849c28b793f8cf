// The weather site's pages are outside input: every parser must give tables or records (or an
// error record, or refuse an oversized page) for any bytes, without crashing.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "utilities/weather_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace wu = lumora::weather_util;
    lumora::fuzzing::silence_logging();
    const std::string html(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& table : wu::parse_province_page(html)) {
            for (const auto& county : table.counties) (void)wu::county_url(table, county);
            (void)wu::county_url(table, table.city);
        }
        // Either a record of days / indices or a record with the single key "error".
        for (const auto& record : {wu::parse_forecast_page(html), wu::parse_life_index_page(html)}) {
            FUZZ_CHECK(record.is_object() && !record.empty());
            FUZZ_CHECK(!record.contains("error") || record.size() == 1);
            (void)record.dump();
        }
    } catch (const std::runtime_error&) {
        // an oversized or overly deep page, refused before parsing
    }
    (void)wu::from_chinese_to_pinyin(html);
    return 0;
}
