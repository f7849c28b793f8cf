// Bilibili: a video's subtitles, fetched with the cookies the web tools' browser saved.
#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>

#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "platform/env_table.h"
#include "platform/http/http.h"
#include "utilities/web_cookies.h"

namespace lumora::ai {

using namespace tools;

namespace handlers {

namespace {

// The cookie list the web-navigation component keeps for the Bilibili host.
std::optional<json> bilibili_cookies(const std::string& app_dir) {
    const QString base = app_dir.empty() ? QCoreApplication::applicationDirPath() : q(app_dir);
    for (const char* host : {"www.bilibili.com", "bilibili.com"}) {
        const QString path = web::cookie_file_for_host(base, host);
        if (!QFileInfo::exists(path)) continue;
        return web::read_cookie_file(path);
    }
    return std::nullopt;
}

json get_json(const std::string& url, const std::string& cookie, const std::vector<std::string>& secrets) {
    http::Request req;
    req.url = url;
    req.headers = {
        {"Cookie", cookie},
        {"Referer", "https://www.bilibili.com/"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36"}};
    req.secrets = secrets;
    req.idle_timeout_s = 20;
    req.max_body_bytes = 16u << 20;
    const http::Response r = http::perform(req);
    if (!r.error.empty() || r.status < 200 || r.status >= 300)
        throw std::runtime_error(http::describe_failure(r, req));
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) throw std::runtime_error("B 站接口返回的不是 JSON");
    return body;
}

}  // namespace

std::string analyze_bilibili(const std::string& input, const std::string& app_dir) {
    static const QRegularExpression bv_anywhere(QStringLiteral("BV\\w+"));
    static const QRegularExpression bv_whole(QStringLiteral("^BV\\w+$"));
    std::string bv = trim(input);
    if (QString::fromStdString(bv).contains(QStringLiteral("bilibili.com"), Qt::CaseInsensitive)) {
        const auto m = bv_anywhere.match(q(bv));
        if (!m.hasMatch()) return "无法从 URL 中提取 BV 号";
        bv = m.captured(0).toStdString();
    }
    if (!bv_whole.match(q(bv)).hasMatch()) return "BV 号格式不正确，应为 BV 开头的字符串";
    try {
        const auto cookies = bilibili_cookies(app_dir);
        if (!cookies) return "未找到 B 站 Cookie 文件，请先通过浏览器登录 B 站（使用 web_navigate）";
        std::string sessdata, bili_jct, buvid3;
        if (cookies->is_array())
            for (const auto& c : *cookies) {
                if (!c.is_object()) continue;
                const std::string name = c.value("name", std::string()),
                                  value = c.value("value", std::string());
                if (name == "SESSDATA") sessdata = value;
                if (name == "bili_jct") bili_jct = value;
                if (name == "buvid3") buvid3 = value;
            }
        if (sessdata.empty()) return "Cookie 中缺少 SESSDATA，请重新登录 B 站";
        const std::string cookie = "SESSDATA=" + sessdata + "; bili_jct=" + bili_jct + "; buvid3=" + buvid3;
        const std::vector<std::string> secrets = {sessdata, bili_jct};
        const std::string api = env::value("BILIBILI_API_BASE", "https://api.bilibili.com");

        const json view =
            get_json(api + "/x/web-interface/view?bvid=" + http::url_encode(bv), cookie, secrets);
        if (view.value("code", -1) != 0 || !view.contains("data") || !view["data"].is_object())
            throw std::runtime_error("视频信息获取失败: " + view.value("message", std::string("未知错误")));
        const json& data = view["data"];
        const std::string title = data.value("title", std::string("未知视频"));
        std::vector<long long> cids;
        if (data.contains("pages") && data["pages"].is_array())
            for (const auto& p : data["pages"])
                if (p.is_object() && p.contains("cid") && p["cid"].is_number_integer())
                    cids.push_back(p["cid"].get<long long>());
        if (cids.empty() && data.contains("cid") && data["cid"].is_number_integer())
            cids.push_back(data["cid"].get<long long>());

        std::vector<std::string> docs;
        for (const long long cid : cids) {
            const json player =
                get_json(api + "/x/player/v2?bvid=" + http::url_encode(bv) + "&cid=" + std::to_string(cid),
                         cookie, secrets);
            const json subs = player.value("data", json::object())
                                  .value("subtitle", json::object())
                                  .value("subtitles", json::array());
            if (!subs.is_array() || subs.empty() || !subs[0].is_object()) continue;
            std::string url = subs[0].value("subtitle_url", std::string());
            if (url.rfind("//", 0) == 0) url = "https:" + url;
            if (url.empty()) continue;
            const json sub = get_json(url, cookie, secrets);
            std::vector<std::string> lines;
            if (sub.contains("body") && sub["body"].is_array())
                for (const auto& line : sub["body"])
                    if (line.is_object() && line.contains("content") && line["content"].is_string())
                        lines.push_back(line["content"].get<std::string>());
            if (lines.empty()) continue;
            docs.push_back("视频: " + title + "\n\n" + join(lines, " "));
        }
        if (docs.empty()) return "未获取到视频字幕内容（该视频可能没有字幕/CC）";
        return cut(join(docs, "\n\n"), 3000, "\n... (字幕内容已截断)");
    } catch (const std::exception& e) {
        return std::string("提取 B 站视频失败: ") + e.what();
    }
}

}  // namespace handlers

namespace tools {

void register_bilibili_tools(AIControlLayer& layer, const std::string& app_dir) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    add("analyze_bilibili", C::SEARCH, {{"bv_id", prop("string", "视频BV号或链接")}}, {"bv_id"},
        "提取B站视频字幕。功能边界：返回原始字幕。约束：需登录Cookie。异常：无字幕/"
        "CC返回提示。注意：基于返回内容回答，不知道的如实说明。",
        {"总结这个B站视频BV1xx411c7mD"},
        [app_dir](const json& a) { return handlers::analyze_bilibili(str(a, "bv_id"), app_dir); });
}

}  // namespace tools

}  // namespace lumora::ai
