/*
 * Tests the weather lookups against a local fake site. They cover Chinese names turned into
 * toneless pinyin for the province page path, a county's station link chosen from the province
 * page's city tables, and the parsing of a county page's seven-day forecast and life-index
 * sections. Site points the WEATHER_SITE variable at the fake and can route one station path to
 * the county fixture, while the fake records each request's path and user agent. The parser tests
 * also feed handwritten HTML to show which missing node each error names and that oversized or
 * deeply nested input throws.
 */
#include "utilities/weather_util.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_weather_site.h"
#include "platform/env_table.h"
#include "platform/pinyin.h"
#include "support/test_support.h"

namespace wu = lumora::weather_util;
using lumora::json;
using lumora::fakes::FakeWeatherSite;

namespace {

const std::string kFixtures = std::string(LUMORA_SOURCE_DIR) + "/tests/fixtures/weather";

std::string fixture(const std::string& rel) {
    return lumora::test::read_file(QString::fromStdString(kFixtures + "/" + rel)).toStdString();
}

// The site with the province page and the county page at the station that the lookup should reach.
struct Site {
    FakeWeatherSite fake{kFixtures};
    // The variable is set in the constructor, so a Site must exist before any lookup that reads
    // it.
    Site() { lumora::env::set("WEATHER_SITE", fake.base_url() + "/"); }
    std::string station(const std::string& number) const {
        return fake.base_url() + "/weather/" + number + ".shtml";
    }
    // Only this station is routed; any other station path returns 404 from the fake.
    void county_page_at(const std::string& number) {
        fake.route("/weather/" + number + ".shtml", "weather/county.shtml");
    }
};

json parse(const char* text) {
    return json::parse(text);
}

}  // namespace

// ü comes out as v (绿女 → lvnv), and 重 and 藏 take the readings chong and zang. Non-Chinese
// characters pass through unchanged. pinyin::of covers code points beyond the basic plane and
// gives an empty string for a non-ideograph.
TEST(WeatherPinyin, TonelessLowerCaseAndPassThrough) {
    EXPECT_EQ(wu::from_chinese_to_pinyin("四川"), "sichuan");
    EXPECT_EQ(wu::from_chinese_to_pinyin("广东"), "guangdong");
    EXPECT_EQ(wu::from_chinese_to_pinyin("绿女"), "lvnv");
    EXPECT_EQ(wu::from_chinese_to_pinyin("重庆"), "chongqing");
    EXPECT_EQ(wu::from_chinese_to_pinyin("西藏"), "xizang");
    EXPECT_EQ(wu::from_chinese_to_pinyin("A1-北京!"), "A1-beijing!");
    EXPECT_EQ(wu::from_chinese_to_pinyin(""), "");
    EXPECT_EQ(lumora::pinyin::of(U'𠀀'), "he");  // an extension-B ideograph
    EXPECT_EQ(lumora::pinyin::of(U'a'), "");
}

// Provinces and cities match with or without their suffix. Stations count from the city's first
// link, so the nth county gets first + (n − 1): 郫都区 is 7th, 101270101 + 6 = 101270107. A county
// that matches nothing falls back to the city's own entry.
TEST(WeatherCountyUrl, FindsTheCountyByNameContainmentOrTheCityItself) {
    Site site;
    struct Case {
        const char* province;
        const char* city;
        const char* county;
        const char* station;
    } cases[] = {
        {"四川省", "成都市", "郫都区", "101270107"},    // 7th entry: first number + 6
        {"四川", "成都", "新都", "101270103"},          // third county: first + 2
        {"四川省", "成都市", "都江", "101270111"},      // contained in 都江堰
        {"四川省", "成都市", "不存在县", "101270101"},  // nothing matches: the city's own entry
        {"四川省", "甘孜", "康定市", "101271801"},      // the county heads the list of a city of another name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.county);
        EXPECT_EQ(wu::get_county_weather_url(c.province, c.city, c.county), site.station(c.station));
    }
    // Finding the URL fetches only the province page, always with the desktop browser user agent.
    for (const auto& hit : site.fake.hits()) {
        EXPECT_EQ(hit.path, "/textFC/sichuan.shtml");
        EXPECT_EQ(hit.user_agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    }
    // An unknown city, an empty county, and a province whose page returns 404 all give nullopt;
    // the last request shows 云南省 became yunnan.
    EXPECT_EQ(wu::get_county_weather_url("四川省", "不存在市", "郫都区"), std::nullopt);
    EXPECT_EQ(wu::get_county_weather_url("四川省", "成都市", ""), std::nullopt);
    EXPECT_EQ(wu::get_county_weather_url("云南省", "昆明市", "五华区"), std::nullopt);  // 404 province page
    EXPECT_EQ(site.fake.hits().back().path, "/textFC/yunnan.shtml");
}

// Days are keyed by their heading and kept in page order. The page writes temperatures as
// "high/low℃", so only the low keeps the unit.
TEST(WeatherForecast, SevenDaysWithTemperatureSplitting) {
    Site site;
    site.county_page_at("101270107");
    const json r = wu::get_7d_weather_forecast("四川省", "成都市", "郫都区");
    ASSERT_FALSE(r.contains("error")) << r.dump();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r["16日（今天）"], parse(R"({"天气":"晴","风级":"<3级","最低温度":"8℃","最高温度":"8℃"})"));
    EXPECT_EQ(r["17日（明天）"], parse(R"({"天气":"多云","风级":"3-4级","最低温度":"8℃","最高温度":"15"})"));
    EXPECT_EQ(r["21日（周一）"], parse(R"({"天气":"晴","风级":"<3级","最低温度":"未知","最高温度":"16"})"));
    EXPECT_EQ(r.begin().key(), "16日（今天）");
    EXPECT_EQ(site.fake.hits().back().path, "/weather/101270107.shtml");
    EXPECT_EQ(site.fake.hits().back().user_agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
}

TEST(WeatherForecast, ErrorsNameWhatIsMissing) {
    {
        Site site;  // the county page is not there: HTTP 404
        const json r = wu::get_7d_weather_forecast("四川省", "成都市", "郫都区");
        // A failed page fetch puts the HTTP status right after the message prefix.
        EXPECT_EQ(r["error"].get<std::string>().rfind("获取7天天气预报失败: 404", 0), 0u) << r.dump();
        EXPECT_EQ(wu::get_7d_weather_forecast("火星省", "某市", "某县"),
                  parse(R"({"error":"无法获取目标区县的天气详情页URL，请检查省、市、县/区参数"})"));
    }
    // The container needs id 7d and a c7d class among others, but the list's class must be exactly
    // "t clearfix". A day with only a heading yields no data.
    struct Case {
        const char* html;
        const char* error;
    } cases[] = {
        {"<div id='7d'><ul class='t clearfix'></ul></div>", "未找到7天天气预报的容器节点"},
        {"<div id='7d' class='c7d'><ul class='t clearfix x'></ul></div>", "未找到7天天气预报的列表节点"},
        {"<div id='7d' class='c7d'><ul class='t clearfix'><li><h1>1日</h1></li></ul></div>",
         "未提取到有效7天天气预报数据"},
    };
    for (const auto& c : cases) EXPECT_EQ(wu::parse_forecast_page(c.html)["error"], c.error) << c.html;
    // A repeated heading keeps the later day; lists pair up to the shortest.
    const json r = wu::parse_forecast_page(
        "<div class='x c7d' id='7d'><ul class='t clearfix'><li><h1>1日</h1><p class='wea'>晴</p><p "
        "class='win'>1级</p>"
        "<p class='tem'>5 / 1℃</p></li><li><h1>1日</h1><p class='wea lv'>雨</p><p class='win'>2级</p>"
        "<p class='tem'>6/2℃</p></li><li><h1>3日</h1><p class='wea'>雪</p></li></ul></div>");
    // The second 1日 replaces the first, spaces around the slash are trimmed, and the "wea lv"
    // class still counts as weather. 3日 has no wind or temperature, so it falls past the shortest
    // list and is dropped.
    EXPECT_EQ(r, parse(R"({"1日":{"天气":"雨","风级":"2级","最低温度":"2℃","最高温度":"6"}})"));
}

TEST(WeatherLifeIndex, ItemsSplitIntoStatusNameAndReason) {
    Site site;
    site.county_page_at("101270107");
    const json r = wu::get_live_suggestions("四川省", "成都市", "郫都区");
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r.size(), 6u) << r.dump();
    EXPECT_EQ(r["感冒指数"], parse(R"({"status":"少发","reason":"无明显降温，感冒机率较低。"})"));
    EXPECT_EQ(r["紫外线指数"], parse(R"({"status":"强","reason":"涂擦SPF大于15、PA+防晒护肤品。"})"));
    EXPECT_FALSE(r.contains("的"));  // the item of the plain "hide" block is not read

    // The container needs both livezs and curve_livezs, and the detail block's class must read
    // "hide show" in that order. Items must be li elements, and items with fewer than three parts
    // or only blank text give no data.
    struct Case {
        const char* html;
        const char* error;
    } cases[] = {
        {"<div class='livezs'><div class='hide show'><li>a b c</li></div></div>", "未找到生活指数的容器节点"},
        {"<div class='livezs curve_livezs'><div class='show hide'><li>a b c</li></div></div>",
         "未找到生活指数的详情容器节点"},
        {"<div class='livezs curve_livezs'><div class='hide show'><p>a b c</p></div></div>",
         "未找到生活指数的条目节点"},
        {"<div class='livezs curve_livezs'><div class='hide show'><li>只有 两段</li><li> </li></div></div>",
         "未提取到有效生活指数数据"},
    };
    for (const auto& c : cases) EXPECT_EQ(wu::parse_life_index_page(c.html)["error"], c.error) << c.html;
    // Line feeds become spaces and double spaces collapse once; the reason keeps later spaces.
    EXPECT_EQ(
        wu::parse_life_index_page("<div class='livezs curve_livezs'><div class='hide show'><ul><li>\n较弱\n"
                                  "<b>指数A</b>\n理由 有 空格</li><li>新 指数A 后者</li></ul></div></div>"),
        parse(R"({"指数A":{"status":"新","reason":"后者"}})"));
}

TEST(WeatherPages, ProvincePageTablesAndOversizedInput) {
    // Replaces the fixture's {{SITE}} placeholder with a fixed host so the expected links are
    // stable.
    std::string page = fixture("textFC/sichuan.shtml");
    for (std::size_t pos; (pos = page.find("{{SITE}}")) != std::string::npos;)
        page.replace(pos, 8, "http://site.test");
    const auto tables = wu::parse_province_page(page);
    ASSERT_EQ(tables.size(), 21u);  // header table skipped, only the first day's tab
    EXPECT_EQ(tables[0].city, "成都");
    EXPECT_EQ(tables[0].counties.size(), 15u);
    // Relative links and absolute ones that do not end in "shtml" come first in the table.
    EXPECT_EQ(tables[0].first_link, "http://site.test/weather/101270101.shtml");
    EXPECT_TRUE(wu::parse_province_page("<p>no tables</p>").empty());
    // A later tab nested in the first one (the first not yet closed where the second begins) is
    // read as part of it.
    const std::string row =
        "<table width='100%' border='0' cellpadding='0' cellspacing='0'><tr><td class='rowsPan'>";
    // The first tab's header table is skipped, so 甲 and 乙 are the two tables read.
    const auto tabs = wu::parse_province_page("<div class=\"conMidtab\">" + row + "头</td></tr></table>" +
                                              row + "甲</td></tr></table><div class=\"conMidtab\">" + row +
                                              "乙</td></tr></table></div></div>");
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(tabs[1].city, "乙");

    wu::CityTable t{"成都", {"成都", "龙泉驿", "新都"}, "https://x.test/weather/101270101.shtml"};
    // The county's index in the list is added to the first link's number: 新都 is at index 2, so
    // 101270101 + 2 = 101270103. A name not in the list, or a first link without a station number,
    // gives an empty string.
    EXPECT_EQ(wu::county_url(t, "新都"), "https://x.test/weather/101270103.shtml");
    EXPECT_EQ(wu::county_url(t, "温江"), "");
    t.first_link = "https://x.test/weather/index.shtml";
    EXPECT_EQ(wu::county_url(t, "新都"), "");

    // Deep nesting and huge pages are refused with an error, not a crash.
    std::string deep;
    for (int i = 0; i < 300000; ++i) deep += "<b>";
    EXPECT_THROW(wu::parse_forecast_page(deep), std::runtime_error);
    std::string nested;
    for (int i = 0; i < 5000; ++i) nested += "<div>";
    EXPECT_THROW(wu::parse_life_index_page(nested), std::runtime_error);
    // Truncating to 2500 characters leaves 500 opening div tags, a depth the parser accepts, so it
    // reaches the normal missing-container error.
    nested.resize(500 * 5);
    EXPECT_EQ(wu::parse_forecast_page(nested + "<br><img/><p>x</p>")["error"], "未找到7天天气预报的容器节点");
}
