// Reading a picture's text: the picture host for local files, the layout-parsing service, and
// every failure the user is told in words.
#include "layer4ai/ocr_subagent.h"

#include <gtest/gtest.h>

#include <QDir>

#include "fakes/fake_json_site.h"
#include "platform/env_table.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;
using lumora::fakes::FakeJsonSite;

namespace {

// Route paths on the loopback site; calls_to filters the recorded requests by them, so a test can
// count uploads and layout-parsing calls separately.
const char* const kUpload = "/api/picupload";
const char* const kParse = "/paas/v4/layout_parsing";
// Canned parse reply: its md_results string is the text the first test expects back, and its
// layout_details key is what it looks for in the raw response.
const char* const kLayoutReply =
    R"({"id": "r1", "model": "glm-ocr", "md_results": "# 发票\n\n金额：128 元",
        "layout_details": [[{"index": 0, "label": "text", "bbox_2d": [1, 2, 3, 4], "content": "发票"}]]})";

// One loopback site plays both the picture host and the layout-parsing service.
class OcrTest : public ::testing::Test {
  protected:
    // Each test starts with a key, both service addresses on the loopback site, and both routes
    // answering successfully; a test provokes a failure by re-routing one path or changing one
    // variable. The first test expects the parse body to name site.base_url() + "/pics/7.png", so
    // the {{SITE}} token in the upload reply stands for the site's base URL by the time it reaches
    // the parse call.
    void SetUp() override {
        env::set("ZHIPU_API_KEY", "zp-secret-key");
        env::set("ZHIPU_OCR_BASE_URL", site.base_url());
        env::set("OCR_PICTURE_HOST_URL", site.base_url() + "/");
        site.route(kUpload, R"({"url": "{{SITE}}/pics/7.png"})");
        site.route(kParse, kLayoutReply);
    }
    // Copies the matching requests in arrival order, so callers can take .back() as the latest
    // call to that path.
    std::vector<FakeJsonSite::Request> calls_to(const std::string& path) const {
        std::vector<FakeJsonSite::Request> out;
        for (const auto& r : site.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    // The default content is passed with an explicit length of 10 because it has a NUL inside;
    // without the length QByteArray would stop at the NUL and the file would be cut short.
    QString picture(const QString& name,
                    const QByteArray& bytes = QByteArray("\x89PNG\r\n\x1a\n\0\x01", 10)) {
        // The folder name holds a space and non-ASCII characters, so every local path in these
        // tests has both.
        const QString path = test::temp_root() + "/图片 夹/" + name;
        test::write_file(path, bytes);
        return path;
    }
    FakeJsonSite site;
};

}  // namespace

TEST_F(OcrTest, AQuotedPaddedLocalPathIsUploadedAndItsUrlRecognised) {
    // The explicit length of 14 keeps every byte after the NUL; the content comparison below then
    // shows the multipart upload carries them unchanged.
    const QByteArray bytes("\x89PNG\r\n\x1a\n\0\xff--x\r\n", 14);  // NUL, CR LF and a dash run survive
    const QString path = picture("my scan.png", bytes);
    // The path arrives wrapped in double quotes and padded with spaces; success means both were
    // stripped before the file was looked up.
    const OCRResult r = OCRSubAgent().recognize(("  \"" + path + "\" ").toStdString());
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.text, "# 发票\n\n金额：128 元");
    ASSERT_TRUE(r.raw_response);
    EXPECT_NE(r.raw_response->find("layout_details"), std::string::npos);

    const auto uploads = calls_to(kUpload);
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].files.count("file"), 1u);
    EXPECT_EQ(uploads[0].files.at("file").filename, "my scan.png");
    EXPECT_EQ(uploads[0].files.at("file").content, bytes.toStdString());
    EXPECT_EQ(uploads[0].headers.count("Authorization"), 0u) << "the key belongs to the OCR service only";

    const auto parses = calls_to(kParse);
    ASSERT_EQ(parses.size(), 1u);
    // Compared as an exact string: compact JSON with model before file, so a change in key order
    // or spacing fails here.
    EXPECT_EQ(parses[0].body, R"({"model":"glm-ocr","file":")" + site.base_url() + R"(/pics/7.png"})");
    EXPECT_EQ(parses[0].headers.at("Authorization"), "Bearer zp-secret-key");
}

// A key and model given to the constructor take the place of the environment's key and the default
// model.
TEST_F(OcrTest, AUrlIsRecognisedAsItIsWithTheChosenModel) {
    const OCRResult r = OCRSubAgent(std::string("other-key"), std::string("glm-ocr-2"))
                            .recognize(" 'https://img.example.com/a.png' ");
    ASSERT_TRUE(r.success);
    // A URL goes straight to the parse service and is never uploaded.
    EXPECT_TRUE(calls_to(kUpload).empty());
    const auto parses = calls_to(kParse);
    ASSERT_EQ(parses.size(), 1u);
    EXPECT_EQ(parses[0].body, R"({"model":"glm-ocr-2","file":"https://img.example.com/a.png"})");
    EXPECT_EQ(parses[0].headers.at("Authorization"), "Bearer other-key");
}

// The table shows how an upload reply becomes a message: 413 gets its own size hint, another
// failing status uses the body's "error" string or a fixed unknown-error text, and a 200 without a
// string "url" (absent, a number, or not JSON) asks to check the picture host.
TEST_F(OcrTest, PictureHostFailuresAreToldAndNothingIsRecognised) {
    struct Case {
        int status;
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {413, "<html><body>Request Entity Too Large</body></html>",
         "图片url化失败: HTTP 413:一般的问题是图片太大了"},
        {500, R"({"error": "磁盘已满"})", "图片url化失败: 磁盘已满"},
        {400, R"({"message": "bad"})", "图片url化失败: 未知错误"},
        {200, R"({"ok": true})", "请检查Flask网站"},
        {200, R"({"url": 42})", "请检查Flask网站"},
        {200, "not json", "请检查Flask网站"},
    };
    const QString path = picture("a.png");
    // Same file every round; only the upload route's reply changes, and each round sends exactly
    // one upload.
    for (const Case& c : cases) {
        site.route(kUpload, c.body, c.status);
        const OCRResult r = OCRSubAgent().recognize(path.toStdString());
        EXPECT_FALSE(r.success) << c.body;
        EXPECT_EQ(r.error.value_or(""), c.error) << c.body;
        EXPECT_TRUE(r.text.empty());
    }
    // No failed upload is ever followed by a parse call.
    EXPECT_TRUE(calls_to(kParse).empty());
    EXPECT_EQ(calls_to(kUpload).size(), std::size(cases));
}

// Every case here fails before any request is made, as the check on site.requests() at the end
// shows.
TEST_F(OcrTest, RefusalsThatSendNothing) {
    const QString path = picture("b.png");
    const QString was = QDir::currentPath();
    // The relative path "gone/x y.png" is resolved against the current directory, so moving it to
    // the temp root makes the absolute path in the expected message predictable; the old directory
    // comes back after the loop.
    QDir::setCurrent(test::temp_root());
    struct Case {
        std::function<OCRResult()> call;
        std::string error;  // the whole text, or its start when it ends in "…"
    };
    const Case cases[] = {
        {[] { return OCRSubAgent().recognize("\"gone/x y.png\" "); },
         "图片文件不存在: " + (test::temp_root() + "/gone/x y.png").toStdString()},
        {[] { return OCRSubAgent().recognize_image_url("ftp://img.example.com/a.png"); },
         "无效的图片 URL，必须以 http:// 或 https:// 开头"},
        // Without a key neither the picture nor the URL goes anywhere.
        {[] { return OCRSubAgent(std::string()).recognize("https://img.example.com/a.png"); },
         "OCR 服务未初始化，请检查 API 配置…"},
        {[path] { return OCRSubAgent(std::string()).recognize(path.toStdString()); },
         "OCR 服务未初始化，请检查 API 配置…"},
        {[path] {
             // Unset inside the lambda, so only this last case and what follows lose the key. The
             // argument is a local path, not a URL, yet the missing key is what gets reported.
             env::unset("ZHIPU_API_KEY");
             return recognize_image_url(path.toStdString());
         },
         "OCR 服务未初始化，请检查 API 配置…"},
    };
    for (const Case& c : cases) {
        const OCRResult r = c.call();
        EXPECT_FALSE(r.success);
        const std::string error = r.error.value_or("");
        const std::string ellipsis = "…";
        // A starts-with check: when the expected text ends in "…", rfind(prefix, 0) == 0 holds
        // only if the error begins with everything before the ellipsis; any other text must match
        // exactly.
        if (c.error.size() > ellipsis.size() &&
            c.error.compare(c.error.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0)
            EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - ellipsis.size()), 0), 0u) << error;
        else
            EXPECT_EQ(error, c.error);
    }
    QDir::setCurrent(was);
    // With an explicitly empty key the agent reports itself unavailable.
    EXPECT_FALSE(OCRSubAgent(std::string()).is_available());
    EXPECT_TRUE(site.requests().empty());
}

TEST_F(OcrTest, ServiceFailuresKeepTheKeyOutOfTheText) {
    // The service echoes the key inside its message; the user's text keeps the status and the
    // message words but not the key.
    site.route(kParse, R"({"error": {"code": "1002", "message": "令牌 zp-secret-key 无效"}})", 401);
    const OCRResult denied = OCRSubAgent().recognize("https://img.example.com/a.png");
    EXPECT_FALSE(denied.success);
    EXPECT_EQ(denied.error.value_or("").rfind("识别失败: HTTP 401", 0), 0u) << *denied.error;
    EXPECT_NE(denied.error->find("令牌"), std::string::npos);
    EXPECT_EQ(denied.error->find("zp-secret-key"), std::string::npos);

    // Nobody listens at the picture host.
    env::set("OCR_PICTURE_HOST_URL", "http://127.0.0.1:9");
    const OCRResult down = OCRSubAgent().recognize(picture("c.png").toStdString());
    // A refused connection to the picture host is reported under its own prefix, before any parse
    // call.
    EXPECT_EQ(down.error.value_or("").rfind("Flask服务连接失败: ", 0), 0u) << down.error.value_or("");
}

// Cases in order of precedence: choices[0].message.content, then choices[0].text, then top-level
// content, then text, then md_results. An empty choices array falls through; a content that is
// present but null gives an empty text rather than falling through. An md_results array joins its
// strings with a blank line and skips other values; any other reply is returned as compact JSON.
TEST(OcrReplies, TheRecognisedTextIsTheFirstFieldThatApplies) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"choices": [{"message": {"content": "甲"}, "text": "乙"}], "md_results": "丙"})", "甲"},
        {R"({"choices": [{"text": "乙"}], "content": "丁"})", "乙"},
        {R"({"choices": [], "content": "丁", "md_results": "丙"})", "丁"},
        {R"({"text": "戊", "md_results": "丙"})", "戊"},
        {R"({"content": null, "md_results": "丙"})", ""},
        {R"({"md_results": "丙", "layout_details": []})", "丙"},
        {R"({"md_results": ["第一页", 3, "第二页"]})", "第一页\n\n第二页"},
        {R"({"id": "x", "md_results": 5})", R"({"id":"x","md_results":5})"},
        {R"([1, 2])", "[1,2]"},
    };
    // Each reply string is valid JSON, so dereferencing the parse result is sound here.
    for (const auto& [reply, text] : cases)
        EXPECT_EQ(read_layout_parsing_text(*jsonfile::parse(reply)), text) << reply;
}

// A file that is no picture, whatever its name, is refused before it reaches the picture host.
TEST_F(OcrTest, ANonPictureNeverLeavesTheMachine) {
    // Text bytes under a .png name are refused with no request sent to either route.
    const OCRResult r = OCRSubAgent().recognize(picture("notpic.png", "just some text\n").toStdString());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.value_or(""), "不是可识别的图片文件");
    EXPECT_TRUE(site.requests().empty());

    // A JPEG named .png goes up as what it is.
    const QByteArray jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
    // The upload's content type follows the file's bytes rather than its .png name.
    ASSERT_TRUE(OCRSubAgent().recognize(picture("photo.png", jpeg).toStdString()).success);
    const auto uploads = calls_to(kUpload);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].files.at("file").content_type, "image/jpeg");
}

// The key the model dialog keeps for the Zhipu provider serves the same account's OCR, and
// coreball/.env is read when a provider is made, not only once the agent is built.
TEST_F(OcrTest, TheKeyComesFromTheProviderSettingOrTheEnvFile) {
    // ZHIPUAI_API_KEY serves when ZHIPU_API_KEY is absent, and ZHIPU_API_KEY wins once both are
    // set.
    env::unset("ZHIPU_API_KEY");
    env::set("ZHIPUAI_API_KEY", "zhipuai-key");
    ASSERT_TRUE(OCRSubAgent().recognize("https://img.example.com/a.png").success);
    EXPECT_EQ(calls_to(kParse).back().headers.at("Authorization"), "Bearer zhipuai-key");
    env::set("ZHIPU_API_KEY", "own-key");
    ASSERT_TRUE(OCRSubAgent().recognize("https://img.example.com/a.png").success);
    EXPECT_EQ(calls_to(kParse).back().headers.at("Authorization"), "Bearer own-key");

    env::unset("ZHIPU_API_KEY");
    env::unset("ZHIPUAI_API_KEY");
    // With neither variable set, the key is taken from the .env file under the test home when
    // make_ocr_provider builds the provider.
    test::write_file(test::home() + "/coreball/.env", "ZHIPU_API_KEY=from-env-file\n");
    const auto provider = make_ocr_provider(make_ocr_subagent);
    EXPECT_TRUE(provider->is_available());
    ASSERT_TRUE(provider->recognize("https://img.example.com/a.png").success);
    EXPECT_EQ(calls_to(kParse).back().headers.at("Authorization"), "Bearer from-env-file");
}
