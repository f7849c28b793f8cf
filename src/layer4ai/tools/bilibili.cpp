// Bilibili: a video's subtitles, fetched through the shared web-API client with the cookies the
// web tools' browser (or the subscription account) saved.
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <map>

#include "config/app_config.h"
#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "utilities/bilibili_api.h"
#include "utilities/web_cookies.h"

namespace lumora::ai {

using namespace tools;

namespace handlers {

namespace {

// The cookie list the web-navigation component keeps for the Bilibili host.
std::optional<json> bilibili_cookies(const std::string& app_dir) {
    // An empty `app_dir` falls back to the configured base directory.
    const QString base = app_dir.empty() ? config::get_base_dir() : q(app_dir);
    // The site's configured host first: the subscription account mirrors its login there.
    for (const std::string& host :
         {bilibili::web_host(), std::string("www.bilibili.com"), std::string("bilibili.com")}) {
        const QString path = web::cookie_file_for_host(base, host);
        if (!QFileInfo::exists(path)) continue;
        return web::read_cookie_file(path);
    }
    return std::nullopt;
}

}  // namespace

// Accepts a bare BV id or any text containing "bilibili.com". From such text it takes the first
// "BV" run of word characters, so ".../video/BV1xx411c7mD?p=2" gives "BV1xx411c7mD". Every outcome
// is returned as text; exceptions from the API calls are caught at the end.
std::string analyze_bilibili(const std::string& input, const std::string& app_dir) {
    static const QRegularExpression bv_anywhere(QStringLiteral("BV\\w+"));
    static const QRegularExpression bv_whole(QStringLiteral("^BV\\w+$"));
    std::string bv = trim(input);
    if (QString::fromStdString(bv).contains(QStringLiteral("bilibili.com"), Qt::CaseInsensitive)) {
        const auto m = bv_anywhere.match(q(bv));
        if (!m.hasMatch()) return "无法从 URL 中提取 BV 号";
        bv = m.captured(0).toStdString();
    }
    // Input that is not a link must itself be exactly a BV id.
    if (!bv_whole.match(q(bv)).hasMatch()) return "BV 号格式不正确，应为 BV 开头的字符串";
    try {
        const auto cookies = bilibili_cookies(app_dir);
        if (!cookies) return "未找到 B 站 Cookie 文件，请先通过浏览器登录 B 站（使用 web_navigate）";
        // Maps cookie names to values. Entries without a string name are skipped, a non-string
        // value becomes empty, and a later duplicate name overwrites an earlier one.
        std::map<std::string, std::string> named;
        if (cookies->is_array())
            for (const auto& c : *cookies) {
                if (!c.is_object()) continue;
                const auto name = c.find("name");
                const auto value = c.find("value");
                if (name == c.end() || !name->is_string()) continue;
                named[name->get<std::string>()] =
                    value != c.end() && value->is_string() ? value->get<std::string>() : std::string();
            }
        const bilibili::Credential credential = bilibili::Credential::from_cookies(named);
        if (credential.sessdata.empty()) return "Cookie 中缺少 SESSDATA，请重新登录 B 站";
        bilibili::HttpApi api;

        const json view = api.get("/x/web-interface/view", {{"bvid", bv}}, credential);
        // The reply needs code 0 and an object under "data". Otherwise it throws, and the catch
        // below turns the message into the returned text.
        if (view.value("code", -1) != 0 || !view.contains("data") || !view["data"].is_object())
            throw std::runtime_error("视频信息获取失败: " + view.value("message", std::string("未知错误")));
        const json& data = view["data"];
        const std::string title = data.value("title", std::string("未知视频"));
        // Takes each page's integer cid. The top-level cid is used only when no page supplied one.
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
                api.get("/x/player/v2", {{"bvid", bv}, {"cid", std::to_string(cid)}}, credential);
            const json subs = player.value("data", json::object())
                                  .value("subtitle", json::object())
                                  .value("subtitles", json::array());
            // Only the first subtitle track of each part is used. Parts with no track, no URL or
            // no lines are skipped.
            if (!subs.is_array() || subs.empty() || !subs[0].is_object()) continue;
            std::string url = subs[0].value("subtitle_url", std::string());
            // A protocol-relative URL such as "//host/x.json" gets "https:" in front.
            if (url.rfind("//", 0) == 0) url = "https:" + url;
            if (url.empty()) continue;
            // Subtitle files live on the service's file hosts, which have no business with the session.
            const json sub = api.get_foreign(url);
            std::vector<std::string> lines;
            if (sub.contains("body") && sub["body"].is_array())
                for (const auto& line : sub["body"])
                    if (line.is_object() && line.contains("content") && line["content"].is_string())
                        lines.push_back(line["content"].get<std::string>());
            if (lines.empty()) continue;
            // Each part's text repeats the title, with its subtitle lines joined by spaces.
            docs.push_back("视频: " + title + "\n\n" + join(lines, " "));
        }
        if (docs.empty()) return "未获取到视频字幕内容（该视频可能没有字幕/CC）";
        // Parts are separated by blank lines, and the whole text is limited to 3000 through `cut`,
        // which adds the truncation note.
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
    // `bv_id` is required. The handler captures `app_dir` by value, so it outlives the caller's
    // string.
    add("analyze_bilibili", C::SEARCH, {{"bv_id", prop("string", "视频BV号或链接")}}, {"bv_id"},
        "提取B站视频字幕。功能边界：返回原始字幕。约束：需登录Cookie。异常：无字幕/"
        "CC返回提示。注意：基于返回内容回答，不知道的如实说明。",
        {"总结这个B站视频BV1xx411c7mD"},
        [app_dir](const json& a) { return handlers::analyze_bilibili(str(a, "bv_id"), app_dir); });
}

}  // namespace tools

}  // namespace lumora::ai
