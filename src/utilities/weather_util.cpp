/*
 * Fetches a weather site's pages over HTTP and reads county forecasts and life-index advice out of
 * their HTML with gumbo. A lookup fetches the province's text page, whose name comes from
 * converting the leading part of the province name to pinyin. It then reads per-city tables from
 * the page's first conMidtab div, picks the city's table, and builds the county page's URL by
 * adding the county's position to the station number in that table's first link. The county page
 * is then fetched and parsed for either the seven-day list or the life indices; each result is a
 * JSON object, or a record whose only key is "error". Every parse first passes check_page_shape,
 * then runs on its own large-stack thread that hands the tree to a callback and frees it; an
 * exception from the callback is carried back and rethrown on the caller's thread.
 */
#include "utilities/weather_util.h"

#include <gumbo.h>
#include <pthread.h>

#include <QLoggingCategory>
#include <QString>
#include <cctype>
#include <exception>
#include <functional>
#include <stdexcept>

#include "platform/env_table.h"
#include "platform/http/http.h"
#include "platform/pinyin.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcWeatherUtil, "weather_util")

namespace lumora::weather_util {
namespace {

const char* const kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
const char* const kDefaultSite = "http://www.weather.com.cn";
// Returned by both public getters whenever get_county_weather_url finds no URL.
const char* const kNoCountyUrl = "无法获取目标区县的天气详情页URL，请检查省、市、县/区参数";
// Used for both the connect timeout and the idle timeout of each request.
constexpr long kTimeoutS = 10;
// Real pages are a few hundred kilobytes with some thousands of tags.
constexpr std::size_t kMaxPageBytes = 8u << 20;
// Limits enforced by check_page_shape; going past either throws before gumbo sees the page.
constexpr std::size_t kMaxTags = 100000;
constexpr std::size_t kMaxDepth = 1000;
// gumbo frees its tree recursively: the parse runs on a thread whose stack holds any tree
// within kMaxTags.
constexpr std::size_t kParseStack = 64u << 20;

// The one failure shape used by the page parsers and the public getters: an object whose only key
// is "error".
json error_record(const std::string& text) {
    json e = json::object();
    e["error"] = text;
    return e;
}

// ---- HTML on gumbo -------------------------------------------------------------------------

struct ParseJob {
    // Borrowed, not owned; it stays valid because with_document joins the thread before returning.
    const std::string* html;
    std::function<void(const GumboNode*)> use;
    std::exception_ptr failure;
};

// Catches everything, so no exception crosses the pthread boundary. The tree is destroyed after
// `use` returns or throws, so node pointers must not outlive the callback.
void* parse_thread(void* arg) {
    auto* job = static_cast<ParseJob*>(arg);
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, job->html->data(), job->html->size());
    try {
        job->use(out->root);
    } catch (...) {
        job->failure = std::current_exception();
    }
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return nullptr;
}

// Void elements never take an end tag, so the depth estimate does not push them.
bool is_void_element(const std::string& name) {
    static const char* const kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                        "input", "link", "meta", "param", "source", "track", "wbr"};
    for (const char* v : kVoid)
        if (name == v) return true;
    return false;
}

// gumbo's tree construction slows down with the square of the nesting depth, so a page is
// measured before it is parsed: its tag count and an estimate of its depth that errs on the deep
// side (an end tag closes only a matching open tag; void elements and self-closing tags do not
// nest; a new li, p, tr or td closes an open one of the same name on top).
void check_page_shape(const std::string& html) {
    // Same limit as fetch's body cap, checked before any scanning.
    if (html.size() > kMaxPageBytes) throw std::runtime_error("页面过大，无法解析");
    std::size_t tags = 0;
    std::vector<std::string> open;
    // Position of the next '>' at or after the current tag name; once it is npos, no later '>'
    // exists and it stays npos.
    std::size_t next_close = 0;
    const auto letter = [&](std::size_t i) {
        return i < html.size() && std::isalpha(static_cast<unsigned char>(html[i]));
    };
    const auto name_at = [&](std::size_t i) {
        std::size_t end = i;
        while (end < html.size() && std::isalnum(static_cast<unsigned char>(html[end]))) ++end;
        std::string name = html.substr(i, end - i);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return std::make_pair(name, end);
    };
    // A '<' in the last byte cannot start a tag, hence i + 1 < size.
    for (std::size_t i = 0; i + 1 < html.size(); ++i) {
        if (html[i] != '<') continue;
        // An end tag pops its nearest open match and everything above it: open [div, span, b] with
        // "</span>" leaves [div]. An end tag with no match changes nothing.
        if (html[i + 1] == '/' && letter(i + 2)) {
            const std::string name = name_at(i + 2).first;
            for (std::size_t k = open.size(); k-- > 0;) {
                if (open[k] == name) {
                    open.resize(k);
                    break;
                }
            }
            continue;
        }
        // A '<' followed by anything but a letter, such as "<!" or "< ", counts neither as a tag
        // nor toward the depth.
        if (!letter(i + 1)) continue;
        if (++tags > kMaxTags) throw std::runtime_error("页面标签过多，无法解析");
        const auto [name, end] = name_at(i + 1);
        // The next '>' is found once per stretch of text, not once per tag: a page of "<a<a<a..."
        // would otherwise be scanned to its end for every tag.
        if (next_close != std::string::npos && next_close < end) next_close = html.find('>', end);
        const std::size_t close = next_close;
        // The close > 0 test keeps close - 1 from wrapping. Tags that share one '>' also share its
        // self-closing verdict.
        const bool self_closing = close != std::string::npos && close > 0 && html[close - 1] == '/';
        if (is_void_element(name) || self_closing) continue;
        static const char* const kImplied[] = {"li", "p", "tr", "td", "th", "option", "dt", "dd"};
        for (const char* x : kImplied)
            if (name == x && !open.empty() && open.back() == name) open.pop_back();
        open.push_back(name);
        // Checked after the push, so the first page that holds kMaxDepth + 1 open elements throws.
        if (open.size() > kMaxDepth) throw std::runtime_error("页面嵌套过深，无法解析");
    }
}

// Throws runtime_error when the shape check or thread creation fails, and rethrows whatever `use`
// threw. It blocks until the parse thread has finished.
void with_document(const std::string& html, std::function<void(const GumboNode*)> use) {
    check_page_shape(html);
    ParseJob job{&html, std::move(use), nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kParseStack);
    pthread_t thread;
    // pthread_create returns an error number, not errno; the attribute object is released
    // whichever way it goes.
    const int rc = pthread_create(&thread, &attr, parse_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("无法启动解析线程");
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
}

// attr and has_attr read v.element without this check, so they must only be given nodes that pass
// it; each_element only ever yields such nodes.
bool is_element(const GumboNode* n) {
    return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

bool is_tag(const GumboNode* n, GumboTag tag) {
    return is_element(n) && n->v.element.tag == tag;
}

// Absent and empty values both give "", which is why the matchers pair attr with has_attr.
std::string attr(const GumboNode* n, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    return a ? std::string(a->value) : std::string();
}

bool has_attr(const GumboNode* n, const char* name) {
    return gumbo_get_attribute(&n->v.element.attributes, name) != nullptr;
}

// A class given with a space must be the attribute's whole value; a single word must be one of
// the element's classes.
bool has_class(const GumboNode* n, const std::string& spec) {
    if (!has_attr(n, "class")) return false;
    const std::string value = attr(n, "class");
    // "t clearfix" matches only a class attribute that is exactly "t clearfix", not "clearfix t"
    // and not one with extra spaces.
    if (spec.find(' ') != std::string::npos) return value == spec;
    std::size_t pos = 0;
    while (pos < value.size()) {
        while (pos < value.size() && std::isspace(static_cast<unsigned char>(value[pos]))) ++pos;
        std::size_t end = pos;
        while (end < value.size() && !std::isspace(static_cast<unsigned char>(value[end]))) ++end;
        // The compare also checks length, so the spec "wea" does not match the token "weather".
        if (end > pos && value.compare(pos, end - pos, spec) == 0) return true;
        pos = end;
    }
    return false;
}

// Every element below `root` in document order (iterative: pages may nest deeply).
void each_element(const GumboNode* root, const std::function<bool(const GumboNode*)>& visit) {
    std::vector<const GumboNode*> stack;
    auto push_children = [&](const GumboNode* n) {
        const GumboVector& kids = n->v.element.children;
        for (unsigned i = kids.length; i-- > 0;) {
            const auto* c = static_cast<const GumboNode*>(kids.data[i]);
            if (is_element(c)) stack.push_back(c);
        }
    };
    push_children(root);
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (!visit(n)) return;
        push_children(n);
    }
}

// Returns nullptr when nothing below root matches; root itself is never tested.
const GumboNode* find_first(const GumboNode* root, const std::function<bool(const GumboNode*)>& match) {
    const GumboNode* found = nullptr;
    each_element(root, [&](const GumboNode* n) {
        if (!match(n)) return true;
        found = n;
        return false;
    });
    return found;
}

std::vector<const GumboNode*> find_all(const GumboNode* root,
                                       const std::function<bool(const GumboNode*)>& match) {
    std::vector<const GumboNode*> out;
    each_element(root, [&](const GumboNode* n) {
        if (match(n)) out.push_back(n);
        return true;
    });
    return out;
}

// All text below the node, white space included, without script and style contents.
std::string text_of(const GumboNode* root) {
    std::string out;
    std::vector<const GumboNode*> stack = {root};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
            out += n->v.text.text;
            continue;
        }
        if (!is_element(n) || is_tag(n, GUMBO_TAG_SCRIPT) || is_tag(n, GUMBO_TAG_STYLE)) continue;
        const GumboVector& kids = n->v.element.children;
        for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    }
    return out;
}

std::string stripped_text(const GumboNode* n) {
    return text::strip(text_of(n));
}

// ---- the site --------------------------------------------------------------------------------

struct Page {
    // On failure ok is false, body is empty and error holds the message.
    bool ok = false;
    std::string body;
    std::string error;
};

// Three outcomes: a transport failure keeps the transport's message; a status of 400 or more
// becomes e.g. "404 Client Error for url: …"; any other final status after redirects counts as
// success. Each failure is logged here.
Page fetch(const std::string& url) {
    http::Request req;
    req.url = url;
    req.headers = {{"User-Agent", kUserAgent}};
    req.connect_timeout_s = kTimeoutS;
    req.idle_timeout_s = kTimeoutS;
    req.follow_redirects = true;
    req.max_body_bytes = kMaxPageBytes;
    const http::Response resp = http::perform(req);
    Page page;
    if (!resp.transport_ok()) {
        page.error = resp.error;
    } else if (resp.status >= 400) {
        page.error = std::to_string(resp.status) + (resp.status < 500 ? " Client Error" : " Server Error") +
                     " for url: " + http::loggable_url(url);
    } else {
        page.ok = true;
        page.body = resp.body;
    }
    if (!page.ok) qCWarning(lcWeatherUtil).noquote() << "获取页面失败:" << QString::fromStdString(page.error);
    return page;
}

// Removes at most one suffix, the first in list order that ends the string; a string equal to a
// suffix becomes empty.
std::string drop_suffix(const std::string& s, std::initializer_list<const char*> suffixes) {
    for (const char* suf : suffixes) {
        const std::string x(suf);
        if (s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0)
            return s.substr(0, s.size() - x.size());
    }
    return s;
}

// Only s is folded to lower case, so prefix must already be lower case.
bool starts_with_ci(const std::string& s, const char* prefix) {
    const std::size_t n = std::char_traits<char>::length(prefix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Requires an absolute http(s) URL ending in "shtml"; county_url later insists on ".shtml"
// exactly.
bool is_station_link(const std::string& href) {
    return (starts_with_ci(href, "http://") || starts_with_ci(href, "https://")) && href.size() >= 5 &&
           href.compare(href.size() - 5, 5, "shtml") == 0;
}

}  // namespace

// WEATHER_SITE overrides the default. Trailing slashes are removed so that appending "/textFC/"
// never doubles one, and a value made only of slashes gives an empty base.
std::string site_base() {
    std::string base = text::strip(env::value("WEATHER_SITE"));
    if (base.empty()) base = kDefaultSite;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// On a conversion error the input comes back unchanged, and the URL is then built from the
// original text, URL-encoded.
std::string from_chinese_to_pinyin(const std::string& text) {
    try {
        return pinyin::convert(text);
    } catch (const std::exception&) {
        return text;
    }
}

namespace {

// Reads the city tables of the page's first conMidtab div. With `need_closed`, a div that was
// not closed by its own end tag (so the page may go on inside it) gives false.
bool read_city_tables(const std::string& html, bool need_closed, std::vector<CityTable>* tables) {
    bool usable = false;
    with_document(html, [&](const GumboNode* root) {
        const GumboNode* mid = find_first(
            root, [](const GumboNode* n) { return is_tag(n, GUMBO_TAG_DIV) && has_class(n, "conMidtab"); });
        if (!mid) return;
        // An empty original_end_tag means gumbo closed the div itself, for instance where a cut
        // prefix ended inside it.
        if (need_closed && mid->v.element.original_end_tag.length == 0) return;
        // Set before any table is read, so a closed div with no tables still counts as usable.
        // tables is appended to and never cleared here.
        usable = true;
        const auto found = find_all(mid, [](const GumboNode* n) {
            return is_tag(n, GUMBO_TAG_TABLE) && has_attr(n, "width") && attr(n, "width") == "100%" &&
                   has_attr(n, "border") && attr(n, "border") == "0" && has_attr(n, "cellpadding") &&
                   attr(n, "cellpadding") == "0" && has_attr(n, "cellspacing") &&
                   attr(n, "cellspacing") == "0";
        });
        // Starts at 1, so the first matching table in the div is always skipped. find_all also
        // reaches tables nested inside others.
        for (std::size_t i = 1; i < found.size(); ++i) {
            const GumboNode* t = found[i];
            const GumboNode* city = find_first(
                t, [](const GumboNode* n) { return is_tag(n, GUMBO_TAG_TD) && has_class(n, "rowsPan"); });
            if (!city) continue;
            CityTable table;
            table.city = stripped_text(city);
            for (const GumboNode* td : find_all(t, [](const GumboNode* n) {
                     return is_tag(n, GUMBO_TAG_TD) && has_attr(n, "width") && attr(n, "width") == "83" &&
                            has_attr(n, "height") && attr(n, "height") == "23";
                 }))
                table.counties.push_back(stripped_text(td));
            const GumboNode* link = find_first(t, [](const GumboNode* n) {
                return is_tag(n, GUMBO_TAG_A) && is_station_link(attr(n, "href"));
            });
            // first_link stays empty when no station link exists, and county_url then returns "".
            if (link) table.first_link = attr(link, "href");
            tables->push_back(std::move(table));
        }
    });
    return usable;
}

}  // namespace

std::vector<CityTable> parse_province_page(const std::string& html) {
    std::vector<CityTable> tables;
    // Only the first day's tab is read, and the page carries seven: parsing stops short of a later
    // tab when the first one ends, with its own end tag, before the cut. An element closed before
    // the cut is the same in the whole page, so nothing read changes; otherwise the whole page is
    // parsed.
    const std::string marker = "<div class=\"conMidtab\"";
    std::size_t at = html.find(marker);
    // With markers at p0, p1 and p2, the first try parses html[0, p1) and the second html[0, p2).
    // If the first div is still unclosed after both tries, or fewer markers exist, the whole page
    // is parsed. A div written differently from the exact marker text always falls through to the
    // full parse.
    for (int attempt = 0; attempt < 2 && at != std::string::npos; ++attempt) {
        at = html.find(marker, at + marker.size());
        if (at == std::string::npos) break;
        if (read_city_tables(html.substr(0, at), true, &tables)) return tables;
        tables.clear();
    }
    read_city_tables(html, false, &tables);
    return tables;
}

// An exact county name wins over a substring match, and within each pass the first county in table
// order wins.
std::string county_url(const CityTable& table, const std::string& county) {
    std::size_t index = table.counties.size();
    for (std::size_t i = 0; i < table.counties.size() && index == table.counties.size(); ++i)
        if (table.counties[i] == county) index = i;
    for (std::size_t i = 0; i < table.counties.size() && index == table.counties.size(); ++i)
        if (table.counties[i].find(county) != std::string::npos) index = i;
    if (index == table.counties.size()) return std::string();
    // The station number is the file name before ".shtml"; a city's counties run on from it.
    const std::string& link = table.first_link;
    const std::size_t dot = link.rfind(".shtml");
    if (dot == std::string::npos || dot + 6 != link.size()) return std::string();
    std::size_t start = dot;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(link[start - 1]))) --start;
    const std::string digits = link.substr(start, dot - start);
    // Eighteen digits always fit an unsigned long long, so stoull cannot throw out_of_range here.
    if (digits.empty() || digits.size() > 18) return std::string();
    // Example: a first link ending "/1000.shtml" with the county at index 2 gives "/1002.shtml".
    const unsigned long long station = std::stoull(digits) + index;
    return link.substr(0, start) + std::to_string(station) + link.substr(dot);
}

std::optional<std::string> get_county_weather_url(const std::string& province, const std::string& city,
                                                  const std::string& county) {
    try {
        // The province, city and county names lose their administrative suffixes before matching,
        // since the page's table texts are searched with them as substrings.
        const std::string prov = drop_suffix(province, {"省"});
        const std::string city_name = drop_suffix(city, {"市"});
        const std::string county_name = drop_suffix(county, {"区", "县", "市"});
        const std::string prov_pinyin = from_chinese_to_pinyin(text::left(prov, 2));
        const Page page = fetch(site_base() + "/textFC/" + http::url_encode(prov_pinyin) + ".shtml");
        if (!page.ok) return std::nullopt;
        const auto tables = parse_province_page(page.body);
        const CityTable* table = nullptr;
        for (const auto& t : tables) {
            // The first table in page order whose city text contains the name is taken.
            if (t.city.find(city_name) != std::string::npos) {
                table = &t;
                break;
            }
        }
        // An empty county name is rejected here, since find("") would match the first county.
        if (!table || county_name.empty()) return std::nullopt;
        std::string url = county_url(*table, county_name);
        // Falls back to the city's own name among the counties when the county is not listed.
        if (url.empty()) url = county_url(*table, city_name);
        if (url.empty()) return std::nullopt;
        return url;
    } catch (const std::exception& e) {
        qCWarning(lcWeatherUtil).noquote() << "查找区县页面失败:" << e.what();
        return std::nullopt;
    }
}

json parse_forecast_page(const std::string& html) {
    json result = json::object();
    std::string missing;
    with_document(html, [&](const GumboNode* root) {
        const GumboNode* box = find_first(root, [](const GumboNode* n) {
            return is_tag(n, GUMBO_TAG_DIV) && has_attr(n, "id") && attr(n, "id") == "7d" &&
                   has_class(n, "c7d");
        });
        if (!box) {
            missing = "未找到7天天气预报的容器节点";
            return;
        }
        const GumboNode* list = find_first(
            box, [](const GumboNode* n) { return is_tag(n, GUMBO_TAG_UL) && has_class(n, "t clearfix"); });
        if (!list) {
            missing = "未找到7天天气预报的列表节点";
            return;
        }
        // Each list holds the stripped texts of matching nodes below the ul, in document order;
        // entries are paired across lists by index.
        auto texts = [&](const std::function<bool(const GumboNode*)>& match) {
            std::vector<std::string> out;
            for (const GumboNode* n : find_all(list, match)) out.push_back(stripped_text(n));
            return out;
        };
        const auto days = texts([](const GumboNode* n) { return is_tag(n, GUMBO_TAG_H1); });
        const auto weather =
            texts([](const GumboNode* n) { return is_tag(n, GUMBO_TAG_P) && has_class(n, "wea"); });
        const auto wind =
            texts([](const GumboNode* n) { return is_tag(n, GUMBO_TAG_P) && has_class(n, "win"); });
        const auto temps =
            texts([](const GumboNode* n) { return is_tag(n, GUMBO_TAG_P) && has_class(n, "tem"); });
        std::vector<std::pair<std::string, std::string>> high_low;
        for (std::size_t i = 0; i < temps.size(); ++i) {
            // Text before the slash is the high and text after it the low: "30 / 20" gives high
            // "30" and low "20".
            const auto slash = temps[i].find('/');
            if (slash != std::string::npos) {
                high_low.emplace_back(text::strip(temps[i].substr(0, slash)),
                                      text::strip(temps[i].substr(slash + 1)));
            } else if (i == 0) {
                // In the evening today shows a single value.
                high_low.emplace_back(temps[i], temps[i]);
            } else {
                high_low.emplace_back(temps[i], "未知");
            }
        }
        // Records are cut to the shortest list: seven headings but six wind entries give six days.
        const std::size_t n = std::min({days.size(), weather.size(), wind.size(), high_low.size()});
        for (std::size_t i = 0; i < n; ++i) {
            json day = json::object();
            day["天气"] = weather[i];
            day["风级"] = wind[i];
            day["最低温度"] = high_low[i].second;
            day["最高温度"] = high_low[i].first;
            // Keyed by the day heading, so a repeated heading overwrites the earlier day.
            result[days[i]] = std::move(day);
        }
    });
    // A missing container or list takes precedence over an empty result.
    if (!missing.empty()) return error_record(missing);
    if (result.empty()) return error_record("未提取到有效7天天气预报数据");
    return result;
}

json parse_life_index_page(const std::string& html) {
    json result = json::object();
    std::string missing;
    with_document(html, [&](const GumboNode* root) {
        const GumboNode* outer = find_first(root, [](const GumboNode* n) {
            return is_tag(n, GUMBO_TAG_DIV) && has_class(n, "livezs curve_livezs");
        });
        if (!outer) {
            missing = "未找到生活指数的容器节点";
            return;
        }
        const GumboNode* inner = find_first(
            outer, [](const GumboNode* n) { return is_tag(n, GUMBO_TAG_DIV) && has_class(n, "hide show"); });
        if (!inner) {
            missing = "未找到生活指数的详情容器节点";
            return;
        }
        const auto items = find_all(inner, [](const GumboNode* n) { return is_tag(n, GUMBO_TAG_LI); });
        if (items.empty()) {
            missing = "未找到生活指数的条目节点";
            return;
        }
        for (const GumboNode* li : items) {
            // text_of is not stripped, so newlines from the markup are still present and become
            // spaces here.
            std::string t = text_of(li);
            for (auto& c : t)
                if (c == '\n') c = ' ';
            std::string once;  // one pass: "  " -> " ", left to right
            // Trace: three spaces become two, since the first space skips only the one after it;
            // longer runs can still leave double spaces.
            for (std::size_t i = 0; i < t.size(); ++i) {
                once += t[i];
                if (t[i] == ' ' && i + 1 < t.size() && t[i + 1] == ' ') ++i;
            }
            t = text::strip(once);
            if (t.empty()) continue;
            // The first word is the status, the second the key and the rest the reason: "high uv
            // wear hat" gives key "uv", status "high", reason "wear hat". Items with fewer than
            // three words are skipped, and a repeated key overwrites the earlier one.
            const auto a = t.find(' ');
            if (a == std::string::npos) continue;
            const auto b = t.find(' ', a + 1);
            if (b == std::string::npos) continue;
            json entry = json::object();
            entry["status"] = t.substr(0, a);
            entry["reason"] = t.substr(b + 1);
            result[t.substr(a + 1, b - a - 1)] = std::move(entry);
        }
    });
    if (!missing.empty()) return error_record(missing);
    if (result.empty()) return error_record("未提取到有效生活指数数据");
    return result;
}

json get_7d_weather_forecast(const std::string& province, const std::string& city,
                             const std::string& county) {
    // get_county_weather_url catches std::exception itself, so it sits outside the try. Inside it,
    // a fetch failure gives a prefixed error and any std::exception from parsing becomes an error
    // record.
    const auto url = get_county_weather_url(province, city, county);
    if (!url) return error_record(kNoCountyUrl);
    try {
        const Page page = fetch(*url);
        if (!page.ok) return error_record("获取7天天气预报失败: " + page.error);
        return parse_forecast_page(page.body);
    } catch (const std::exception& e) {
        return error_record(std::string("获取7天天气预报失败: ") + e.what());
    }
}

json get_live_suggestions(const std::string& province, const std::string& city, const std::string& county) {
    // Same flow as get_7d_weather_forecast, but parsing the life-index section of the same county
    // page.
    const auto url = get_county_weather_url(province, city, county);
    if (!url) return error_record(kNoCountyUrl);
    try {
        const Page page = fetch(*url);
        if (!page.ok) return error_record("获取生活指数建议失败: " + page.error);
        return parse_life_index_page(page.body);
    } catch (const std::exception& e) {
        return error_record(std::string("获取生活指数建议失败: ") + e.what());
    }
}

}  // namespace lumora::weather_util
