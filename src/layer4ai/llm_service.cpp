/*
 * Builds single-purpose prompts for tagging, review questions, flashcards and summaries, and sends
 * each through chat at a fixed temperature. The reply is shaped into a small result, with a fixed
 * tag, empty fields, an empty array or an empty string standing in when the model answers nothing.
 * Replies meant to be JSON go through _extract_json, which strips a code fence and accepts only an
 * object or an array. A separate path asks an IP location web service for the region and
 * coordinates. Its base URL is process-wide state behind a mutex, replaceable with
 * set_tencent_location_base_url.
 */
#include "layer4ai/llm_service.h"

#include <QLoggingCategory>
#include <QString>
#include <charconv>
#include <mutex>

#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/http/http.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcLlmService, "llm_service")

namespace lumora::ai {
namespace {

// Returned by smart_tag when the model gives nothing, and used as the tag of a log record that has
// none.
constexpr const char* kFallbackTag = "待分配";

// Guards g_location_base, which set_tencent_location_base_url writes and tencent_location reads.
std::mutex g_location_mutex;
std::string g_location_base = "https://apis.map.qq.com";

std::string join_lines(std::initializer_list<std::string> lines) {
    return text::join(std::vector<std::string>(lines), "\n");
}

// Python's str.strip(chars) for one (possibly multi-byte) character.
std::string strip_all(std::string s, const std::string& ch) {
    while (!ch.empty() && s.size() >= ch.size() && s.compare(0, ch.size(), ch) == 0) s.erase(0, ch.size());
    while (!ch.empty() && s.size() >= ch.size() && s.compare(s.size() - ch.size(), ch.size(), ch) == 0)
        s.erase(s.size() - ch.size());
    return s;
}

// A record member as text; `fallback` when it is absent (or null).
std::string member_text(const json& record, const char* key, const std::string& fallback) {
    if (!record.is_object()) return fallback;
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return fallback;
    // A non-string value is written out as JSON text, so a number member still yields a string.
    return it->is_string() ? it->get<std::string>() : jsonfile::dump(*it, -1);
}

// Python-style truth: false, zero, null and an empty string, array or object count as false.
bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

using lumora::text::q;

// One decimal, rounded from the exact binary value with ties to even (as Python formats);
// independent of the locale.
std::string fixed_1(double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, res.ptr);
}

LocationResult location_failure(const std::string& text) {
    // A failure carries its message in the address field, with both coordinates zero.
    return LocationResult{text, 0.0, 0.0};
}

}  // namespace

std::string LLMService::smart_tag(const std::string& text) {
    const std::string prompt = join_lines({
        "请为以下文本生成一个简洁的分类标签（2-6个汉字），直接返回标签文本，不要任何解释或标点。",
        "",
        "文本：" + text::left(text, 300),
        "",
        "标签：",
    });
    const std::string reply = chat(prompt, "", 0.2);
    // An empty reply (no model, or a failed call) yields the fallback tag.
    if (reply.empty()) return kFallbackTag;
    std::string tag = text::strip(reply);
    tag = strip_all(tag, "\"");
    tag = strip_all(tag, "'");
    tag = strip_all(tag, "《");
    tag = strip_all(tag, "》");
    // A tag longer than 10 code points is cut to its first 6, e.g. a 12-character reply keeps 6,
    // while one of 7 to 10 is kept whole.
    if (text::code_point_count(tag) > 10) tag = text::left(tag, 6);
    return tag;
}

json LLMService::generate_qa(const std::string& text) {
    const std::string prompt = join_lines({
        "请根据以下文本，生成一道问答题用于复习。",
        "要求：",
        "1. 问题应考察核心知识点",
        "2. 答案简洁准确（100字以内）",
        "3. 严格以 JSON 格式返回：{\"question\": \"问题\", \"answer\": \"答案\"}",
        "不要包含任何其他文字。",
        "",
        "文本：" + text::left(text, 500),
        "",
        "JSON：",
    });
    const std::string reply = chat(prompt, "", 0.3);
    if (!reply.empty()) {
        auto value = _extract_json(reply);
        // An empty object or array counts as no answer and falls through to the blank pair below.
        if (value && !value->empty()) return *value;
    }
    return json{{"question", ""}, {"answer", ""}};
}

json LLMService::generate_flashcards_batch(const std::string& text, int count) {
    const std::string prompt = join_lines({
        "请从以下文本中提取 " + std::to_string(count) + " 个重要知识点，为每个知识点生成一道问答题。",
        "严格以 JSON 数组格式返回：[{\"question\": \"...\", \"answer\": \"...\"}]",
        "不要包含任何其他文字。",
        "",
        "文本：" + text::left(text, 1000),
        "",
        "JSON数组：",
    });
    const std::string reply = chat(prompt, "", 0.3);
    if (reply.empty()) return json::array();
    auto value = _extract_json(reply);
    if (!value) return json::array();
    if (value->is_array()) return *value;
    // A single object is wrapped so callers get an array; an unparsable reply gives an empty
    // array.
    return json::array({*value});
}

std::string LLMService::summarize_logs(const json& logs) {
    if (!logs.is_array() || logs.empty()) return std::string();
    // Only the last 10 records are summarised, e.g. 25 logs use indices 15 to 24.
    const std::size_t first = logs.size() > 10 ? logs.size() - 10 : 0;
    std::string log_str;
    for (std::size_t i = first; i < logs.size(); ++i) {
        if (i > first) log_str += '\n';
        log_str +=
            "- [" + member_text(logs[i], "tag", kFallbackTag) + "] " + member_text(logs[i], "title", "");
    }
    const std::string prompt = join_lines({
        "请简洁总结用户最近暂存的记录，提炼关键信息和关注趋势（100字以内）。",
        "",
        "最近暂存记录：",
        log_str,
        "",
        "总结：",
    });
    return text::strip(chat(prompt, "", 0.5));
}

std::string LLMService::summarize_daily_tasks(const json& tasks, const json& willingness) {
    long total = 0, completed = 0;
    if (tasks.is_array()) {
        for (const auto& t : tasks) {
            if (!t.is_object()) continue;
            const std::string type = member_text(t, "__type__", "");
            // Entries typed branch or root_goal do not add to the total.
            if (type != "branch" && type != "root_goal") ++total;
            if (t.contains("completed") && truthy(t["completed"])) ++completed;
        }
    }
    std::string w_str;
    if (willingness.is_array() && !willingness.empty()) {
        double sum = 0.0;
        for (const auto& w : willingness) {
            if (w.is_object() && w.contains("willingness") && w["willingness"].is_number())
                sum += w["willingness"].get<double>();
        }
        // Divides by the whole array size, so entries without a numeric value contribute zero:
        // values 4 and 5 plus one entry without a number give 9/3, shown as 3.0.
        const double avg = sum / static_cast<double>(willingness.size());
        w_str = "\n今日平均意愿值: " + fixed_1(avg) + "/5";
    }
    const std::string prompt = join_lines({
        "你是一个温暖的日结助手。根据用户今日的任务完成情况，引导用户进行总结和展望。",
        "请生成一段简短的引导文案（80字以内），包含：",
        "1. 简述今日完成情况",
        "2. 引导用户回顾过程中的收获和不足",
        "3. 引导用户展望明天的计划",
        "",
        "今日任务: " + std::to_string(completed) + "/" + std::to_string(total) + " 项完成" + w_str,
        "",
        "引导文案：",
    });
    return text::strip(chat(prompt, "", 0.7));
}

std::optional<json> LLMService::_extract_json(const std::string& reply) {
    std::string s = text::strip(reply);
    const auto fence = s.find("```");
    if (fence != std::string::npos) {
        // Skips the rest of the fence line, such as a language name after the backticks; without a
        // newline, the text starts right after the backticks.
        const auto nl = s.find('\n', fence + 3);
        const std::size_t start = nl != std::string::npos ? nl + 1 : fence + 3;
        const auto end = s.find("```", start);
        // An unclosed fence leaves s as it was, backticks included, for the parse below.
        if (end != std::string::npos) s = text::strip(s.substr(start, end - start));
    }
    const auto parsed = jsonfile::parse(text::sanitize_utf8(s));
    if (!parsed) {
        qCWarning(lcLlmService).noquote()
            << QStringLiteral("JSON parse failed: %1...").arg(q(text::left(s, 100)));
        return std::nullopt;
    }
    // Only an object or an array is an answer; a bare number or string is not.
    if (!parsed->is_object() && !parsed->is_array()) {
        qCWarning(lcLlmService).noquote()
            << QStringLiteral("JSON reply is not an object or array: %1...").arg(q(text::left(s, 100)));
        return std::nullopt;
    }
    return parsed;
}

std::string LLMService::_get_current_time() {
    return clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

void LLMService::set_tencent_location_base_url(const std::string& url) {
    std::lock_guard<std::mutex> lock(g_location_mutex);
    g_location_base = url;
}

LocationResult LLMService::tencent_location(const std::optional<std::string>& ip) {
    // Read once per process on the first call, so later changes to IP are not seen.
    static const std::optional<std::string> default_ip = env::get("IP");
    std::string base;
    {
        std::lock_guard<std::mutex> lock(g_location_mutex);
        // The base is copied under the lock so the request runs without holding it.
        base = g_location_base;
    }
    std::vector<std::pair<std::string, std::string>> params;
    if (const auto key = env::get("TENCENT_LOCATION_API_KEY")) params.emplace_back("key", *key);
    params.emplace_back("output", "json");
    const std::string address = ip ? *ip : default_ip.value_or(std::string());
    // With no explicit ip and no IP variable, the ip parameter is left out of the query.
    if (!address.empty()) params.emplace_back("ip", address);
    while (!base.empty() && base.back() == '/') base.pop_back();

    http::Request req;
    // Trailing slashes were removed above, so the path joins with a single slash.
    req.url = base + "/ws/location/v1/ip?" + http::query_string(params);
    req.connect_timeout_s = 10;
    req.idle_timeout_s = 10;
    const http::Response resp = http::perform(req);
    // Error texts name the failure only: the request URL carries the key.
    if (!resp.ok()) return location_failure("定位异常: " + http::describe_failure(resp, req));
    const auto parsed = jsonfile::parse(text::sanitize_utf8(resp.body));
    if (!parsed || !parsed->is_object()) return location_failure("定位异常: invalid JSON reply");
    const json& data = *parsed;

    const bool ok =
        data.contains("status") && data["status"].is_number() && data["status"].get<double>() == 0.0;
    if (!ok) return location_failure("定位失败: " + member_text(data, "message", "未知错误"));

    const json result =
        data.contains("result") && data["result"].is_object() ? data["result"] : json::object();
    const json ad =
        result.contains("ad_info") && result["ad_info"].is_object() ? result["ad_info"] : json::object();
    LocationResult out;
    // Each missing part becomes the placeholder on its own, so a reply with only a province still
    // yields three parts.
    out.address = member_text(ad, "province", "未知") + member_text(ad, "city", "未知") +
                  member_text(ad, "district", "未知");
    const json loc =
        result.contains("location") && result["location"].is_object() ? result["location"] : json::object();
    const bool has =
        loc.contains("lat") && loc["lat"].is_number() && loc.contains("lng") && loc["lng"].is_number();
    if (has) {
        out.latitude = loc["lat"].get<double>();
        out.longitude = loc["lng"].get<double>();
    }
    // A zero in either coordinate clears both, so a partial position is reported as none.
    if (out.latitude == 0.0 || out.longitude == 0.0) out.latitude = out.longitude = 0.0;
    return out;
}

}  // namespace lumora::ai
