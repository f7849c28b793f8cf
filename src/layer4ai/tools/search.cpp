// Looking things up on the net: a search engine (SerpAPI first, Tavily second) and the weather.
#include <QLoggingCategory>
#include <QString>

#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "platform/env_table.h"
#include "platform/http/http.h"
#include "utilities/weather_util.h"

namespace lumora::ai {

using namespace tools;

namespace handlers {

namespace {

// One search service's answer: the request's failure or a reply that is no JSON object is an
// error naming the service.
json search_reply(http::Request& req, const char* service) {
    // Every search request gets a 30-second idle timeout before it is sent.
    req.idle_timeout_s = 30;
    const http::Response r = http::perform(req);
    // A transport error or any status outside 200–299 throws the message describe_failure builds
    // from the response and request.
    if (!r.error.empty() || r.status < 200 || r.status >= 300)
        throw std::runtime_error(http::describe_failure(r, req));
    // Parsing with exceptions off yields a discarded value on bad JSON, so malformed text and
    // valid non-object JSON end in the same error naming the service.
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        throw std::runtime_error(std::string(service) + " 返回的不是 JSON");
    return body;
}

std::string serpapi(const std::string& question) {
    const std::string key = env::value("SERPAPI_API_KEY");
    // A missing key throws, which search_tool handles like any other SerpAPI failure by falling
    // back to Tavily.
    if (key.empty()) throw std::runtime_error("未配置 SERPAPI_API_KEY");
    http::Request req;
    req.url = env::value("SERPAPI_BASE_URL", "https://serpapi.com") + "/search.json?" +
              http::query_string({{"engine", "google"}, {"q", question}, {"api_key", key}});
    req.secrets = {key};
    const json body = search_reply(req, "SerpAPI");
    // An "error" field in a successful reply is still a failure.
    if (body.contains("error")) throw std::runtime_error(py_str(body["error"]));
    if (body.contains("answer_box") && body["answer_box"].is_object()) {
        const json& box = body["answer_box"];
        // A direct answer wins: the first non-empty string among answer, snippet and result in
        // answer_box is returned alone, without the organic results.
        for (const char* k : {"answer", "snippet", "result"})
            if (box.contains(k) && box[k].is_string() && !box[k].get<std::string>().empty())
                return box[k].get<std::string>();
    }
    std::vector<std::string> lines;
    if (body.contains("organic_results") && body["organic_results"].is_array())
        for (const auto& item : body["organic_results"]) {
            if (!item.is_object()) continue;
            lines.push_back(item.value("title", std::string()) + ": " + item.value("snippet", std::string()) +
                            " (" + item.value("link", std::string()) + ")");
            // Otherwise at most three organic results are kept, each as "title: snippet (link)";
            // entries that are not objects are skipped and do not count toward the three.
            if (lines.size() == 3) break;
        }
    // No usable result is an error, so the search moves on to Tavily.
    if (lines.empty()) throw std::runtime_error("SerpAPI 没有结果");
    return join(lines, "\n");
}

std::string tavily(const std::string& question) {
    const std::string key = env::value("TAVILY_API_KEY");
    if (key.empty()) throw std::runtime_error("未配置 TAVILY_API_KEY");
    http::Request req;
    req.method = "POST";
    req.url = env::value("TAVILY_BASE_URL", "https://api.tavily.com") + "/search";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
    // The question goes in a JSON body with max_results 3, and the key as a bearer token.
    req.body = json{{"query", question}, {"max_results", 3}}.dump();
    req.secrets = {key};
    const json body = search_reply(req, "Tavily");
    std::vector<std::string> lines;
    if (body.contains("results") && body["results"].is_array())
        for (const auto& item : body["results"]) {
            if (!item.is_object()) continue;
            lines.push_back(item.value("title", std::string()) + ": " + item.value("content", std::string()) +
                            " (" + item.value("url", std::string()) + ")");
        }
    // Unlike SerpAPI, no results here is not an error: the joined string is simply empty.
    return join(lines, "\n");
}

}  // namespace

// Tries SerpAPI first and Tavily only when SerpAPI throws; the SerpAPI error is only logged, so a
// failure reply carries Tavily's message alone.
std::string search_tool(const std::string& question) {
    try {
        return "搜索结果：" + serpapi(question);
    } catch (const std::exception& e) {
        qCWarning(lcHandlers).noquote() << QStringLiteral("SerpAPI 搜索失败: %1").arg(q(e.what()));
    }
    try {
        const std::string result = tavily(question);
        // An empty Tavily result returns an empty string, without the "搜索结果：" prefix.
        return result.empty() ? std::string() : "搜索结果：" + result;
    } catch (const std::exception& e) {
        return std::string("搜索失败: ") + e.what() + "。请检查网络连接。";
    }
}

}  // namespace handlers

namespace tools {

void register_search_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    add("search_tool", C::SEARCH, {{"question", prop("string", "要搜索的问题")}}, {"question"},
        "使用搜索引擎查找信息。功能边界：获取实时信息、事实性内容。约束：不适用于天气查询（用get_7d_weather_"
        "forecast）。异常：网络问题返回错误。",
        {"搜索今天的科技新闻"}, [](const json& a) { return handlers::search_tool(str(a, "question")); });
    // The same three-field region schema serves both weather tools, and each makes all three
    // fields required.
    const json region = {{"province", prop("string", "省份")},
                         {"city", prop("string", "城市")},
                         {"county", prop("string", "区/县")}};
    add("get_7d_weather_forecast", C::SEARCH, region, {"province", "city", "county"},
        "获取指定地区未来7天天气预报。功能边界：返回温度、天气状况等。约束：必须提供省、市、区/"
        "县三级。异常：地区不存在返回错误。",
        {"查询北京海淀区未来一周天气"}, [](const json& a) {
            return weather_util::get_7d_weather_forecast(str(a, "province"), str(a, "city"),
                                                         str(a, "county"));
        });
    add("get_live_suggestions", C::SEARCH, region, {"province", "city", "county"},
        "获取生活指数建议（感冒、运动等指数）。功能边界：健康生活相关建议。约束：必须提供省、市、区/"
        "县三级。异常：地区数据缺失时返回部分结果。",
        {"今天适合运动吗"}, [](const json& a) {
            return weather_util::get_live_suggestions(str(a, "province"), str(a, "city"), str(a, "county"));
        });
}

}  // namespace tools

}  // namespace lumora::ai
