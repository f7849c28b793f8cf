#include "layer4ai/agent_interfaces.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace lumora::ai;

namespace {

struct FixedOcr : OcrProvider {
    bool is_available() const override { return true; }
    OcrResult recognize(const std::string& source) override { return {true, "text of " + source, {}, {}}; }
};

}  // namespace

TEST(AgentInterfaces, OcrFallsBackToTheUnavailableAnswer) {
    set_ocr_provider_factory(nullptr);
    auto missing = make_ocr_provider();
    EXPECT_FALSE(missing->is_available());
    const OcrResult r = missing->recognize("a.png");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.value_or("").rfind("OCR 服务未初始化，请检查 API 配置", 0), 0u);

    set_ocr_provider_factory([]() -> std::shared_ptr<OcrProvider> { throw std::runtime_error("no key"); });
    EXPECT_FALSE(make_ocr_provider()->is_available());

    set_ocr_provider_factory([] { return std::make_shared<FixedOcr>(); });
    EXPECT_EQ(make_ocr_provider()->recognize("b.png").text, "text of b.png");
    set_ocr_provider_factory(nullptr);
}

TEST(AgentInterfaces, MemoryEngineCountsAsLoadableOnlyWithAFactory) {
    set_memory_provider_factory(nullptr);
    EXPECT_FALSE(memory_engine_available());
    set_memory_provider_factory(
        [](const std::string&) -> std::shared_ptr<MemoryProvider> { return nullptr; });
    EXPECT_TRUE(memory_engine_available());
    set_memory_provider_factory(nullptr);
}
