#include "layer4ai/agent_interfaces.h"

#include <mutex>

namespace lumora::ai {

namespace {

// One mutex serves all five slots, so setting one slot briefly blocks readers of the others.
std::mutex g_mutex;
MemoryProviderFactory g_memory;
MemoryNoticeSource g_memory_notice;
SkillsProviderFactory g_skills;
McpProviderFactory g_mcp;
OcrProviderFactory g_ocr;

template <class T>
void put(T& slot, T value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    slot = std::move(value);
}

// Returns by value, so a later registration never changes a factory a caller already holds.
template <class T>
T take(const T& slot) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return slot;
}

// Used whenever no OCR provider can be had; every call reports OCR_UNAVAILABLE_ERROR in the
// result.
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

void set_memory_provider_factory(MemoryProviderFactory factory) {
    put(g_memory, std::move(factory));
}
MemoryProviderFactory memory_provider_factory() {
    return take(g_memory);
}
bool memory_engine_available() {
    return static_cast<bool>(take(g_memory));
}
void set_memory_notice_source(MemoryNoticeSource source) {
    put(g_memory_notice, std::move(source));
}
std::string configured_memory_notice() {
    const auto source = take(g_memory_notice);
    return source ? source() : std::string();
}

void set_skills_provider_factory(SkillsProviderFactory factory) {
    put(g_skills, std::move(factory));
}
SkillsProviderFactory skills_provider_factory() {
    return take(g_skills);
}

void set_mcp_provider_factory(McpProviderFactory factory) {
    put(g_mcp, std::move(factory));
}
McpProviderFactory mcp_provider_factory() {
    return take(g_mcp);
}

void set_ocr_provider_factory(OcrProviderFactory factory) {
    put(g_ocr, std::move(factory));
}
std::shared_ptr<OcrProvider> make_ocr_provider() {
    const OcrProviderFactory factory = take(g_ocr);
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
