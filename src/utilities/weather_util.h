#pragma once
// Weather for a place in China named by province, city and county, read from the public pages
// of the national weather website: the province's text-forecast page lists the cities and their
// counties, the county's page holds the seven-day list and the life indices. Results are
// records; a failure is a record with the single key "error". Nothing throws.
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace lumora::weather_util {

json get_7d_weather_forecast(const std::string& province, const std::string& city, const std::string& county);
json get_live_suggestions(const std::string& province, const std::string& city, const std::string& county);
std::optional<std::string> get_county_weather_url(const std::string& province, const std::string& city,
                                                  const std::string& county);
std::string from_chinese_to_pinyin(const std::string& text);

// The site's base URL: the setting WEATHER_SITE, else the national weather website.
std::string site_base();

// The page parsers, on their own for tests, benchmarks and fuzzing. Pages larger or deeper than
// any real page are refused (std::runtime_error) instead of being parsed.
struct CityTable {
    std::string city;                   // text of the rowsPan cell
    std::vector<std::string> counties;  // county cells in table order
    std::string first_link;             // first absolute station link ending in "shtml"
};
std::vector<CityTable> parse_province_page(const std::string& html);
// The forecast record, or an error record naming the missing part.
json parse_forecast_page(const std::string& html);
json parse_life_index_page(const std::string& html);

// The county page of a city table: the station link with its number moved on by the county's
// position. Empty when the county is not in the table or the link has no station number.
std::string county_url(const CityTable& table, const std::string& county);

}  // namespace lumora::weather_util
