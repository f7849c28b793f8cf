// Pictures from a prompt on the Ark images API, and the control layer's generator built on it.
#include "layer4ai/imgen_subagent.h"

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "layer4ai/control_handlers.h"
#include "layer4ai/llm_control.h"
#include "platform/env_table.h"

using namespace lumora;
using namespace lumora::ai;
using lumora::fakes::FakeProvider;
using lumora::fakes::RawReply;

namespace {

class ImageGenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env::set("ARK_API_KEY", "ark-secret");
        env::set("ARK_BASE_URL", fake.base_url());
    }
    void TearDown() override { set_image_generator(nullptr); }
    FakeProvider fake;
};

}  // namespace

// The reply carries two pictures, but only the first becomes image_url, while raw_response keeps
// the whole body, so "2.png" can still be found there. Exactly one request reaches the endpoint.
// Its JSON body holds the model and prompt given here plus a fixed size of "2K", a URL response
// format and watermark off. The Authorization header is "Bearer " followed by ARK_API_KEY.
TEST_F(ImageGenTest, APromptBecomesOneRequestAndTheFirstPicture) {
    RawReply two;
    two.body =
        R"({"created": 1, "data": [{"url": "https://cdn.example.com/1.png"}, {"url": "https://cdn.example.com/2.png"}]})";
    fake.push_reply("/v1/images/generations", two);
    const ImageGenResult r = ImageGenSubAgent(std::nullopt, std::string("doubao-seedream-4-5-251128"))
                                 .generate_image("月光下的猫");
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.image_url.value_or(""), "https://cdn.example.com/1.png");
    EXPECT_NE(r.raw_response.value_or("").find("2.png"), std::string::npos);
    const auto sent = fake.requests_to("/v1/images/generations");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json, fakes::fjson({{"model", "doubao-seedream-4-5-251128"},
                                          {"prompt", "月光下的猫"},
                                          {"size", "2K"},
                                          {"response_format", "url"},
                                          {"watermark", false}}));
    EXPECT_EQ(sent[0].header("authorization"), "Bearer ark-secret");
}

// Each case names its expected success flag, the expected start of the error (checked with rfind
// at 0, so it is a prefix match), and how many requests should reach the endpoint. An empty key
// and blank prompts (spaces, or newline and tab) are refused before any request. A 400 refusal
// yields "HTTP 400 - " followed by the service's message. An empty data list counts as success at
// this level, just with no image_url.
TEST_F(ImageGenTest, RefusalsAndFailures) {
    RawReply empty;
    empty.body = R"({"created": 1, "data": []})";
    RawReply refused;
    refused.status = 400;
    refused.body = R"({"error": {"code": "InputTextSensitive", "message": "提示词不合规 ark-secret"}})";
    struct Case {
        std::function<ImageGenResult()> call;
        bool success;
        std::string error;  // its start
        std::size_t requests;
    };
    const Case cases[] = {
        {[] { return ImageGenSubAgent(std::string()).generate_image("猫"); }, false,
         "图像生成服务未初始化，请检查 API 配置", 0},
        {[] { return ImageGenSubAgent().generate_image("   "); }, false, "提示词不能为空", 0},
        {[] { return ImageGenSubAgent().generate_image(" \n\t"); }, false, "提示词不能为空", 0},
        {[&] {
             fake.push_reply("/v1/images/generations", refused);
             return generate_image("猫");
         },
         false, "生成失败: HTTP 400 - 提示词不合规", 1},
        {[&] {
             fake.push_reply("/v1/images/generations", empty);
             return generate_image("猫");
         },
         true, "", 1},
    };
    for (const Case& c : cases) {
        // Clearing the request log keeps each case's request count its own.
        fake.clear_requests();
        const ImageGenResult r = c.call();
        EXPECT_EQ(r.success, c.success) << c.error;
        EXPECT_EQ(r.error.value_or("").rfind(c.error, 0), 0u) << r.error.value_or("");
        // The refused body echoes the API key, so this checks that no error text carries it,
        // whatever the case.
        EXPECT_EQ(r.error.value_or("").find("ark-secret"), std::string::npos);
        EXPECT_EQ(fake.requests_to("/v1/images/generations").size(), c.requests) << c.error;
        if (c.success) {
            EXPECT_FALSE(r.image_url);
        }
    }
}

// Once registered, the plugged generator forwards the model it is given, and the fake's default
// reply yields a picture under the fake's root URL. Unlike ImageGenSubAgent, this layer treats an
// empty data list as a failure with its own message. After ARK_API_KEY is unset, the next call
// reports the uninitialised service, so the key is read at call time rather than at registration.
TEST_F(ImageGenTest, TheControlLayersGeneratorUsesTheToolsModel) {
    register_image_generator();
    const auto generator = handlers::plugged_image_generator();
    ASSERT_TRUE(generator);
    const ImageResult made = generator("doubao-seedream-5-0-260128", "一座山");
    ASSERT_TRUE(made.success) << made.error;
    EXPECT_EQ(made.image_url, fake.root_url() + "/images/fake-1.png");
    EXPECT_EQ(fake.requests_to("/v1/images/generations").at(0).json["model"], "doubao-seedream-5-0-260128");

    RawReply empty;
    empty.body = R"({"data": []})";
    fake.push_reply("/v1/images/generations", empty);
    const ImageResult none = generator("doubao-seedream-5-0-260128", "一座山");
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.error, "生成失败: 服务没有返回图片");
    env::unset("ARK_API_KEY");
    EXPECT_EQ(generator("m", "一座山").error.rfind("图像生成服务未初始化", 0), 0u);
}
