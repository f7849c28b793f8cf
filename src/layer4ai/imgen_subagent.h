#pragma once
// Pictures from a text prompt with a Doubao Seedream model on Volcengine Ark's
// OpenAI-compatible images API. Every outcome is an ImageGenResult; nothing throws to the
// caller. Calls block: run them on a worker.
#include <optional>
#include <string>

namespace lumora::ai {

struct ImageGenResult {
    bool success = false;
    std::optional<std::string> image_url;
    std::optional<std::string> raw_response;
    std::optional<std::string> error;
};

// The Ark root: ARK_BASE_URL when set, else DEFAULT_BASE_URL.
std::string ark_base_url();

class ImageGenSubAgent {
  public:
    static constexpr const char* DEFAULT_BASE_URL = "https://ark.cn-beijing.volces.com/api/v3";
    static constexpr const char* DEFAULT_SIZE = "2K";
    static constexpr const char* DEFAULT_RESPONSE_FORMAT = "url";
    static constexpr bool DEFAULT_WATERMARK = false;
    static constexpr int TIMEOUT_S = 180;

    // The key defaults to ARK_API_KEY, the base URL to ark_base_url(); there is no default model.
    explicit ImageGenSubAgent(std::optional<std::string> api_key = std::nullopt,
                              std::optional<std::string> model = std::nullopt,
                              std::optional<std::string> base_url = std::nullopt);

    bool is_available() const { return _available; }
    const std::string& model() const { return _model; }
    const std::string& base_url() const { return _base_url; }
    ImageGenResult generate_image(const std::string& prompt, const std::string& size = DEFAULT_SIZE,
                                  const std::string& response_format = DEFAULT_RESPONSE_FORMAT,
                                  bool watermark = DEFAULT_WATERMARK);

  private:
    std::string _api_key;
    std::string _model;
    std::string _base_url;
    bool _available = false;
};

// A new agent's generate_image (no model named).
ImageGenResult generate_image(const std::string& prompt, std::optional<std::string> api_key = std::nullopt,
                              const std::string& size = ImageGenSubAgent::DEFAULT_SIZE,
                              const std::string& response_format = ImageGenSubAgent::DEFAULT_RESPONSE_FORMAT,
                              bool watermark = ImageGenSubAgent::DEFAULT_WATERMARK);

// Makes the sub-agent the control layer's image generator.
void register_image_generator();

}  // namespace lumora::ai
