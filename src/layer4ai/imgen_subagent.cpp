/*
 * Puts an image-generation HTTP client behind a small agent object. The constructor takes the API
 * key, model and base URL from its arguments or from environment variables, and marks the agent
 * available only when a key is present. generate_image then builds a request, calls
 * chat::ImagesClient, and turns either the reply or any thrown exception into an ImageGenResult.
 * The free generate_image uses a one-shot agent. register_image_generator installs a callback that
 * converts ImageGenResult into ImageResult.
 */
#include "layer4ai/imgen_subagent.h"

#include <QLoggingCategory>

#include "layer4ai/llm_control.h"
#include "platform/chat/images.h"
#include "platform/env_table.h"
#include "platform/json_file.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcImageGen, "imgen_subagent")

namespace lumora::ai {

namespace {

// Only the error is set; every other field keeps its default.
ImageGenResult failure(std::string error) {
    ImageGenResult r;
    r.error = std::move(error);
    return r;
}

}  // namespace

// An ARK_BASE_URL holding only whitespace counts as unset and falls back to the class default.
std::string ark_base_url() {
    const std::string v = text::strip(env::value("ARK_BASE_URL"));
    return v.empty() ? ImageGenSubAgent::DEFAULT_BASE_URL : v;
}

// A key passed explicitly is used even when empty, which leaves the agent unavailable. An empty
// base_url argument falls through to the environment instead. A missing model becomes an empty
// string and is sent as is.
ImageGenSubAgent::ImageGenSubAgent(std::optional<std::string> api_key, std::optional<std::string> model,
                                   std::optional<std::string> base_url)
    : _api_key(api_key ? *api_key : env::value("ARK_API_KEY")),
      _model(model ? *model : std::string()),
      _base_url(base_url && !base_url->empty() ? *base_url : ark_base_url()) {
    // Without a key the agent stays unavailable, so every generate_image call returns a failure
    // before any request is made.
    if (_api_key.empty()) {
        qCWarning(lcImageGen).noquote() << QStringLiteral("ARK_API_KEY 未设置，图像生成服务不可用");
        return;
    }
    _available = true;
    qCInfo(lcImageGen).noquote()
        << QStringLiteral("ImageGenSubAgent 初始化成功，使用模型: %1").arg(text::q(_model));
}

ImageGenResult ImageGenSubAgent::generate_image(const std::string& prompt, const std::string& size,
                                                const std::string& response_format, bool watermark) {
    if (!_available)
        return failure("图像生成服务未初始化，请检查 API 配置（ARK_API_KEY），并确认图像生成客户端已安装");
    if (text::strip(prompt).empty()) return failure("提示词不能为空");
    try {
        chat::ImageRequest request;
        request.model = _model;
        request.prompt = prompt;
        request.size = size;
        request.response_format = response_format;
        request.watermark = watermark;
        const chat::ImageResult reply =
            chat::ImagesClient(_api_key, _base_url, TIMEOUT_S, 0).generate(request);
        ImageGenResult r;
        r.success = true;
        // Success is set even when the reply holds no URL; only the first URL is kept, and the
        // whole raw reply is kept as JSON text.
        if (!reply.urls.empty()) r.image_url = reply.urls.front();
        r.raw_response = jsonfile::dump(reply.raw, -1);
        return r;
    } catch (const std::exception& e) {
        qCWarning(lcImageGen).noquote()
            << QStringLiteral("图像生成失败: %1").arg(QString::fromUtf8(e.what()));
        return failure("生成失败: " + std::string(e.what()));
    }
}

ImageGenResult generate_image(const std::string& prompt, std::optional<std::string> api_key,
                              const std::string& size, const std::string& response_format, bool watermark) {
    // No model is given here, so the request's model is empty and the base URL comes from the
    // environment.
    return ImageGenSubAgent(std::move(api_key)).generate_image(prompt, size, response_format, watermark);
}

void register_image_generator() {
    set_image_generator([](const std::string& model, const std::string& description) {
        const ImageGenResult generated = ImageGenSubAgent(std::nullopt, model).generate_image(description);
        ImageResult out;
        // Both are required: a successful call that returned no URL is turned into an error here.
        if (generated.success && generated.image_url) {
            out.success = true;
            out.image_url = *generated.image_url;
        } else {
            // A reply without a picture leaves the tool nothing to save or show.
            out.error = generated.error ? *generated.error : std::string("生成失败: 服务没有返回图片");
        }
        return out;
    });
}

}  // namespace lumora::ai
