/*
 * Checks that make_ocr_provider yields an unavailable provider whose recognize fails with a fixed
 * message when it gets no factory, a throwing factory or a factory returning null, and that it
 * passes calls through to a provider a working factory builds.
 */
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
    auto missing = make_ocr_provider(nullptr);
    EXPECT_FALSE(missing->is_available());
    const OcrResult r = missing->recognize("a.png");
    EXPECT_FALSE(r.success);
    // rfind at position 0 tests that the error starts with the message; an absent error becomes an
    // empty string and fails.
    EXPECT_EQ(r.error.value_or("").rfind("OCR 服务未初始化，请检查 API 配置", 0), 0u);

    EXPECT_FALSE(make_ocr_provider([]() -> std::shared_ptr<OcrProvider> {
                     throw std::runtime_error("no key");
                 })->is_available());
    EXPECT_FALSE(make_ocr_provider([] { return std::shared_ptr<OcrProvider>(); })->is_available());
    EXPECT_EQ(make_ocr_provider([] { return std::make_shared<FixedOcr>(); })->recognize("b.png").text,
              "text of b.png");
}
