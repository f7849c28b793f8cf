/*
 * Reads the text of a picture. recognize strips padding and quotes from the source and sends an
 * http(s) URL straight to recognize_image_url. A local file must exist, the service must be
 * available, and the bytes must sniff as a picture; it is then uploaded as multipart form data to
 * the picture host, and the URL in the host's reply is recognised. recognize_image_url posts the
 * model and URL to the layout-parsing endpoint and pulls the text out with
 * read_layout_parsing_text. Every failure, thrown exceptions included, comes back as an OCRResult
 * carrying only error text.
 */
#include "layer4ai/ocr_subagent.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <random>

#include "config/app_config.h"
#include "platform/chat/chat_model.h"
#include "platform/chat/provider_http.h"
#include "platform/env_table.h"
#include "platform/http/http.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcOcr, "ocr_subagent")

namespace lumora::ai {

namespace {

bool is_web_url(const std::string& s) {
    return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

// Python's strip(), then strip('"'), then strip("'"): dropped paths often arrive quoted.
std::string clean_source(const std::string& raw) {
    std::string s = text::strip(raw);
    // The quote kinds are stripped one after the other. For `"'a.png'"` the '"' pass gives
    // `'a.png'` and the '\'' pass gives `a.png`. For `'"a.png"'` the '"' pass finds nothing to
    // strip, so the result is `"a.png"`.
    for (const char quote : {'"', '\''}) {
        std::size_t begin = 0, end = s.size();
        while (begin < end && s[begin] == quote) ++begin;
        while (end > begin && s[end - 1] == quote) --end;
        s = s.substr(begin, end - begin);
    }
    return s;
}

// The picture format the bytes hold, as Qt's image readers tell it (WebP also by its mark,
// since its reader is an optional plugin); empty when they hold no picture, whatever the name.
QByteArray picture_format(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (buffer.open(QIODevice::ReadOnly)) {
        // imageFormat sniffs the content, not a file name, so a renamed text file yields an empty
        // format.
        const QByteArray format = QImageReader::imageFormat(&buffer).toLower();
        if (!format.isEmpty()) return format;
    }
    // "RIFF" must be at bytes 0–3 and "WEBP" at 8–11; the 12-byte minimum makes both marks fit.
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") return "webp";
    return QByteArray();
}

std::string content_type_for(const QByteArray& format) {
    // Qt may report "jpg" or "jpeg"; both map to image/jpeg. Any other format becomes
    // image/<format>, e.g. "png" gives image/png.
    if (format == "jpg" || format == "jpeg") return "image/jpeg";
    return "image/" + format.toStdString();
}

// A quoted form-data file name: quotes and line breaks would end the header early.
std::string header_file_name(const std::string& name) {
    std::string out;
    for (const char c : name) {
        // For example, a"b.png becomes a%22b.png, and a CR or LF inside the name becomes a space.
        if (c == '"')
            out += "%22";
        else if (c == '\r' || c == '\n')
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::string random_boundary() {
    // One generator per thread, seeded once, so concurrent uploads share no generator state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* const hex = "0123456789abcdef";
    std::string b = "----LumoraFormBoundary";
    // 24 random hex digits make it unlikely that the boundary also appears inside the file bytes,
    // which would cut the part short.
    for (int i = 0; i < 24; ++i) b += hex[rng() % 16];
    return b;
}

OCRResult failure(std::string error) {
    // Only error is set; the other fields keep their defaults.
    OCRResult r;
    r.error = std::move(error);
    return r;
}

}  // namespace

std::string ocr_base_url() {
    // A blank or whitespace-only setting falls back to the default, as it does in
    // picture_host_url.
    const std::string v = text::strip(env::value("ZHIPU_OCR_BASE_URL"));
    return v.empty() ? kDefaultOcrBaseUrl : v;
}

std::string picture_host_url() {
    const std::string v = text::strip(env::value("OCR_PICTURE_HOST_URL"));
    return v.empty() ? kDefaultPictureHostUrl : v;
}

UploadOutcome read_upload_reply(long status, const std::string& body) {
    UploadOutcome out;
    // The body is made valid UTF-8 before parsing, so stray bytes in an error page still give a
    // readable message.
    const auto parsed = jsonfile::parse(text::sanitize_utf8(body));
    if (status != 200) {
        std::string message;
        // A non-200 reply that is not JSON, e.g. a 413 HTML page, gives "HTTP 413" plus the
        // picture-size hint. An "error" member is shown as its string, or otherwise as compact
        // JSON.
        if (!parsed) {
            message = "HTTP " + std::to_string(status) + ":一般的问题是图片太大了";
        } else if (parsed->is_object() && parsed->contains("error")) {
            const json& e = (*parsed)["error"];
            message = e.is_string() ? e.get<std::string>() : jsonfile::dump(e, -1);
        } else {
            message = "未知错误";
        }
        out.error = "图片url化失败: " + message;
        return out;
    }
    if (parsed && parsed->is_object()) {
        const auto url = parsed->find("url");
        // Only a 200 reply with a non-empty string "url" counts as success; any other 200 body
        // gets the generic check-the-host error.
        if (url != parsed->end() && url->is_string() && !url->get<std::string>().empty()) {
            out.url = url->get<std::string>();
            return out;
        }
    }
    out.error = "请检查Flask网站";
    return out;
}

std::string read_layout_parsing_text(const json& reply) {
    auto text_of = [](const json& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_null()) return std::string();
        // A content value that is neither a string nor null is returned as compact JSON (indent
        // -1), not dropped.
        return jsonfile::dump(v, -1);
    };
    // Lookups run in a fixed order and the first hit wins: choices[0].message.content,
    // choices[0].text, top-level content, top-level text, then md_results.
    if (reply.is_object()) {
        const auto choices = reply.find("choices");
        if (choices != reply.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
            const json& first = (*choices)[0];
            const auto message = first.find("message");
            if (message != first.end() && message->is_object() && message->contains("content"))
                return text_of((*message)["content"]);
            if (first.contains("text")) return text_of(first["text"]);
        }
        for (const char* key : {"content", "text"})
            if (reply.contains(key)) return text_of(reply[key]);
        // The layout-parsing answer proper: the page's Markdown, one string or one per page.
        const auto md = reply.find("md_results");
        if (md != reply.end()) {
            if (md->is_string()) return md->get<std::string>();
            if (md->is_array()) {
                std::vector<std::string> pages;
                for (const auto& page : *md)
                    if (page.is_string()) pages.push_back(page.get<std::string>());
                // Non-string pages are skipped. If no page is a string, control falls through to
                // the full dump below.
                if (!pages.empty()) return text::join(pages, "\n\n");
            }
        }
    }
    // A reply that is not an object, or matched none of the shapes, is returned whole as compact
    // JSON, so the caller always gets some text.
    return jsonfile::dump(reply, -1);
}

namespace {
// The model dialog keeps the Zhipu key as ZHIPUAI_API_KEY; the layout-parsing service is the
// same account's, so that key serves when ZHIPU_API_KEY is not set.
std::string zhipu_key() {
    const std::string own = env::value("ZHIPU_API_KEY");
    return own.empty() ? env::value("ZHIPUAI_API_KEY") : own;
}
}  // namespace

OCRSubAgent::OCRSubAgent(std::optional<std::string> api_key, std::optional<std::string> model)
    : _api_key(api_key ? *api_key : zhipu_key()), _model(model && !model->empty() ? *model : DEFAULT_MODEL) {
    if (_api_key.empty()) {
        qCWarning(lcOcr).noquote() << QStringLiteral("ZHIPU_API_KEY 未设置，OCR 服务不可用");
        return;
    }
    _available = true;
    qCInfo(lcOcr).noquote() << QStringLiteral("OCR SubAgent 初始化成功，使用模型: %1").arg(text::q(_model));
}

OCRResult OCRSubAgent::recognize(const std::string& source) {
    const std::string cleaned = clean_source(source);
    if (is_web_url(cleaned)) return recognize_image_url(cleaned);

    // A relative path is resolved against the current working directory and normalised before the
    // existence check.
    const QString path = QDir::cleanPath(QFileInfo(QString::fromStdString(cleaned)).absoluteFilePath());
    // The existence check comes before the availability check, so a missing file is reported as
    // missing even when no key is set.
    if (!QFileInfo::exists(path)) return failure("图片文件不存在: " + path.toStdString());
    // Without the recognition service the picture would go to the host for nothing.
    if (!_available) return failure(OCR_UNAVAILABLE_ERROR);

    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return failure("上传或识别失败: " + file.errorString().toStdString());
        const QByteArray bytes = file.readAll();
        // readAll can return partial data without throwing, so the device's error state is checked
        // separately.
        if (file.error() != QFileDevice::NoError)
            return failure("上传或识别失败: " + file.errorString().toStdString());
        // Only a picture leaves the machine: a file merely named like one stays here.
        const QByteArray format = picture_format(bytes);
        if (format.isEmpty()) return failure(NOT_A_PICTURE);

        const std::string boundary = random_boundary();
        http::Request req;
        req.method = "POST";
        req.url = chat::detail::join_url(picture_host_url(), "/api/picupload");
        req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        req.headers.emplace_back("User-Agent", "Lumora/1.0");
        // The body is one file part: the boundary line, the disposition header with the escaped
        // name, the sniffed content type and a blank line; then the raw bytes; then the closing
        // boundary with its trailing "--".
        req.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                   header_file_name(QFileInfo(path).fileName().toStdString()) +
                   "\"\r\nContent-Type: " + content_type_for(format) + "\r\n\r\n";
        req.body.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        req.body += "\r\n--" + boundary + "--\r\n";
        req.connect_timeout_s = 10;
        req.idle_timeout_s = UPLOAD_TIMEOUT_S;
        // The host's reply is expected to be a small JSON answer, so it is capped at 1 MiB (1 <<
        // 20).
        req.max_body_bytes = 1u << 20;
        const http::Response resp = http::perform(req);
        // Only failures with no HTTP reply stop here; every HTTP status, including errors, goes to
        // read_upload_reply.
        if (!resp.transport_ok()) return failure("Flask服务连接失败: " + http::describe_failure(resp, req));
        const UploadOutcome uploaded = read_upload_reply(resp.status, resp.body);
        if (!uploaded.url) return failure(uploaded.error);
        return recognize_image_url(*uploaded.url);
    } catch (const std::exception& e) {
        return failure("上传或识别失败: " + std::string(e.what()));
    }
}

OCRResult OCRSubAgent::recognize_image_url(const std::string& image_url) {
    if (!_available) return failure(OCR_UNAVAILABLE_ERROR);
    if (!is_web_url(image_url)) return failure("无效的图片 URL，必须以 http:// 或 https:// 开头");
    try {
        json body = json::object();
        body["model"] = _model;
        body["file"] = image_url;
        chat::detail::Endpoint ep{chat::detail::join_url(ocr_base_url(), "/paas/v4/layout_parsing"), _api_key,
                                  static_cast<int>(OCR_TIMEOUT_S), 0, 500};
        http::Request req = chat::detail::json_request(ep, body, false);
        // The layout-parsing answer may carry whole pages of Markdown, so it may be up to 16 MiB
        // (16 << 20).
        req.max_body_bytes = 16u << 20;
        const json reply = chat::detail::call_json(req);
        OCRResult r;
        r.success = true;
        r.text = read_layout_parsing_text(reply);
        // raw_response keeps the full reply as compact JSON, next to the extracted text.
        r.raw_response = jsonfile::dump(reply, -1);
        return r;
    } catch (const std::exception& e) {
        qCWarning(lcOcr).noquote() << QStringLiteral("OCR 识别失败: %1").arg(QString::fromUtf8(e.what()));
        return failure("识别失败: " + std::string(e.what()));
    }
}

OCRResult recognize_image_url(const std::string& source, std::optional<std::string> api_key) {
    // A fresh agent per call, so the key is read from the environment each time and the default
    // model is used.
    return OCRSubAgent(std::move(api_key)).recognize(source);
}

std::shared_ptr<OcrProvider> make_ocr_subagent() {
    // A picture may be read before anything else has loaded coreball/.env (dropped on the
    // ball before the chat was ever opened); values already set keep theirs.
    env::load_dotenv(config::get_env_path(), false);
    return std::make_shared<OCRSubAgent>();
}

}  // namespace lumora::ai
