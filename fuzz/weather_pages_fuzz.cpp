// The weather site's pages are outside input: every parser must give tables or records (or an
// error record, or refuse an oversized page) for any bytes, without crashing.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "utilities/weather_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace wu = lumora::weather_util;
    const std::string html(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& table : wu::parse_province_page(html)) {
            for (const auto& county : table.counties) (void)wu::county_url(table, county);
            (void)wu::county_url(table, table.city);
        }
        const auto forecast = wu::parse_forecast_page(html);
        const auto life = wu::parse_life_index_page(html);
        (void)forecast.dump();
        (void)life.dump();
    } catch (const std::runtime_error&) {
        // an oversized or overly deep page, refused before parsing
    }
    (void)wu::from_chinese_to_pinyin(html);
    return 0;
}
