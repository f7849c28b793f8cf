#pragma once
// Reading the text of a picture with Zhipu's layout-parsing model. The service reads pictures
// by URL, so a local file is first put on the picture host, whose answer is that URL. Every
// outcome is an OCRResult; nothing throws to the caller. Calls block: run them on a worker.
#include <optional>
#include <string>

#include "layer4ai/agent_interfaces.h"

namespace lumora::ai {

using OCRResult = OcrResult;

// Where the services live; each is a setting so that a proxy, a private host or a test's
// loopback fake can stand in.
//  - ZHIPU_OCR_BASE_URL: the layout-parsing API's root (POST {base}/paas/v4/layout_parsing);
//  - OCR_PICTURE_HOST_URL: the picture host (POST {host}/api/picupload). Its default is a
//    host on this machine, so a picture never leaves it unless the user names a host.
std::string ocr_base_url();
std::string picture_host_url();
inline constexpr const char* kDefaultOcrBaseUrl = "https://open.bigmodel.cn/api";
inline constexpr const char* kDefaultPictureHostUrl = "http://127.0.0.1:5000";
// A local file whose bytes are no picture Qt can read.
inline constexpr const char* NOT_A_PICTURE = "不是可识别的图片文件";

class OCRSubAgent : public OcrProvider {
  public:
    static constexpr const char* DEFAULT_MODEL = "glm-ocr";
    static constexpr long UPLOAD_TIMEOUT_S = 30;
    static constexpr long OCR_TIMEOUT_S = 120;

    // The key defaults to ZHIPU_API_KEY (else ZHIPUAI_API_KEY), the model to DEFAULT_MODEL.
    explicit OCRSubAgent(std::optional<std::string> api_key = std::nullopt,
                         std::optional<std::string> model = std::nullopt);

    bool is_available() const override { return _available; }
    const std::string& model() const { return _model; }
    // A local path or an http(s) URL, possibly quoted or padded.
    OCRResult recognize(const std::string& source) override;
    OCRResult recognize_image_url(const std::string& image_url);

  private:
    std::string _api_key;
    std::string _model;
    bool _available = false;
};

// A new agent's recognize().
OCRResult recognize_image_url(const std::string& source, std::optional<std::string> api_key = std::nullopt);

// ---- answers of the outside services (pure, for the agent and its fuzz harness) ----------

// The picture host's answer to an upload: the public URL, or the failure text the user sees.
struct UploadOutcome {
    std::optional<std::string> url;
    std::string error;
};
UploadOutcome read_upload_reply(long status, const std::string& body);

// The recognised text of a layout-parsing answer: the first choice's message content, the
// first choice's text, `content`, `text`, then `md_results`; the printed answer otherwise.
std::string read_layout_parsing_text(const json& reply);

// The OCR provider of the chat window and the ball (an OcrProviderFactory).
std::shared_ptr<OcrProvider> make_ocr_subagent();

}  // namespace lumora::ai
