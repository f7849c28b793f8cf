#include "layer4ai/agent_interfaces.h"

namespace lumora::ai {

namespace {

class MissingOcr : public OcrProvider {
  public:
    bool is_available() const override { return false; }
    OcrResult recognize(const std::string&) override {
        OcrResult r;
        r.error = OCR_UNAVAILABLE_ERROR;
        return r;
    }
};

}  // namespace

const char* const OCR_UNAVAILABLE_ERROR =
    "OCR 服务未初始化，请检查 API 配置（ZHIPU_API_KEY），并确认 OCR 客户端已安装";

std::shared_ptr<OcrProvider> make_ocr_provider(const OcrProviderFactory& factory) {
    if (factory) {
        try {
            if (auto provider = factory()) return provider;
        } catch (const std::exception&) {
            // A provider that cannot be built is as good as none.
        }
    }
    return std::make_shared<MissingOcr>();
}

}  // namespace lumora::ai
