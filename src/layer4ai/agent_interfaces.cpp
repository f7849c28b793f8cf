#include "layer4ai/agent_interfaces.h"

#include <mutex>

namespace lumora::ai {

namespace {

std::mutex g_mutex;
ControlLayerFactory g_control;

template <class T>
void put(T& slot, T value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    slot = std::move(value);
}

template <class T>
T take(const T& slot) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return slot;
}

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

void set_control_layer_factory(ControlLayerFactory factory) {
    put(g_control, std::move(factory));
}
ControlLayerFactory control_layer_factory() {
    return take(g_control);
}

}  // namespace lumora::ai
