/*
 * Builds JSON POST requests for the provider clients and turns failed replies into ProviderError
 * exceptions. json_request sets the content headers, the bearer key and the time-out and retry
 * settings. call_json performs the request and hands any response that is not ok to throw_failure.
 * It also rejects a successful body that is not a JSON object or that carries a non-null "error"
 * member. provider_message and error_code_of pull a readable message and a lower-case code out of
 * such bodies for the exception text and its code.
 */
#include "platform/chat/provider_http.h"

#include <cctype>

#include "platform/text_util.h"

namespace lumora::chat::detail {

std::string join_url(const std::string& base, const std::string& path) {
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + path;
}

http::Request json_request(const Endpoint& ep, const json& body, bool event_stream) {
    http::Request r;
    r.method = "POST";
    r.url = ep.url;
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Accept", event_stream ? "text/event-stream" : "application/json");
    r.headers.emplace_back("User-Agent", "Lumora/1.0");
    if (!ep.api_key.empty()) {
        r.headers.emplace_back("Authorization", "Bearer " + ep.api_key);
        // The key is also added to the request's secret list, and every failure text below passes
        // through http::redact together with this request.
        r.secrets.push_back(ep.api_key);
    }
    r.body = jsonfile::dump(body, -1);
    // Negative time-outs and retry counts are sent as 0.
    r.idle_timeout_s = ep.timeout_s > 0 ? ep.timeout_s : 0;
    r.max_retries = ep.max_retries > 0 ? ep.max_retries : 0;
    r.retry_base_delay_ms = ep.retry_base_delay_ms;
    return r;
}

std::string provider_message(const std::string& body) {
    const auto parsed = jsonfile::parse(body);
    if (!parsed || !parsed->is_object()) return std::string();
    const json& j = *parsed;
    auto text_of = [](const json& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_object() && v.contains("message") && v["message"].is_string())
            return v["message"].get<std::string>();
        return std::string();
    };
    // A message found under "error" takes precedence. Otherwise only a top-level string "message"
    // is used, so {"message":"x"} gives "x".
    if (j.contains("error")) {
        const std::string m = text_of(j["error"]);
        if (!m.empty()) return m;
    }
    return text_of(j);
}

std::string error_code_of(const json& error) {
    if (!error.is_object()) return std::string();
    std::string out;
    for (const char* key : {"code", "type"}) {
        const auto it = error.find(key);
        if (it == error.end() || !it->is_string()) continue;
        std::string v = it->get<std::string>();
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Empty values and the generic "error" are skipped, so {"code":"RateLimit","type":"error"}
        // yields "ratelimit".
        if (v.empty() || v == "error") continue;
        out += out.empty() ? v : " " + v;
    }
    return out;
}

namespace {
std::string body_error_code(const std::string& body) {
    const auto parsed = jsonfile::parse(body);
    if (!parsed || !parsed->is_object() || !parsed->contains("error")) return std::string();
    return error_code_of((*parsed)["error"]);
}
}  // namespace

std::string host_of(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    const std::size_t at = authority.rfind('@');  // credentials never reach a message
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

void throw_failure(const http::Response& resp, const http::Request& req) {
    const std::string host = host_of(req.url);
    // With no HTTP reply, the transport's own error text is used as the message.
    if (!resp.transport_ok()) throw ProviderError(resp.error, resp, host);
    const std::string msg = provider_message(resp.body);
    if (msg.empty()) throw ProviderError(http::describe_failure(resp, req), resp, host);
    // Messages longer than 300 code points are cut to 300 and followed by "...".
    const std::string cut = text::code_point_count(msg) > 300 ? text::left(msg, 300) + "..." : msg;
    ProviderError error(
        http::redact("HTTP " + std::to_string(resp.status) + " - " + text::sanitize_utf8(cut), req), resp,
        host);
    error.set_code(body_error_code(resp.body));
    throw error;
}

json call_json(const http::Request& req) {
    const http::Response resp = http::perform(req);
    if (!resp.ok()) throw_failure(resp, req);
    auto parsed = jsonfile::parse(text::sanitize_utf8(resp.body));
    if (!parsed || !parsed->is_object()) {
        throw ProviderError(
            http::redact("Invalid JSON reply: " + text::left(text::sanitize_utf8(resp.body), 200), req),
            resp.status);
    }
    // A 2xx reply whose "error" member is anything but null still counts as a failure.
    if (parsed->contains("error") && !(*parsed)["error"].is_null()) {
        const std::string msg = provider_message(resp.body);
        ProviderError error(
            http::redact("Provider error: " + (msg.empty() ? (*parsed)["error"].dump() : msg), req),
            resp.status);
        error.set_code(error_code_of((*parsed)["error"]));
        throw error;
    }
    return std::move(*parsed);
}

}  // namespace lumora::chat::detail
