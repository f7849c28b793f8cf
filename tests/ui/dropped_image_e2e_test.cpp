// A picture dropped on the ball, all the way: uploaded to the loopback picture host, read by the
// loopback layout-parsing service, and answered by the process-wide agent on the loopback model
// provider in the chat window the drop opens.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTest>

#include "app/agent_module.h"
#include "fakes/fake_json_site.h"
#include "fakes/fake_provider.h"
#include "funcUI/agent_chat.h"
#include "layer4ai/agent_runtime.h"
#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_service.h"
#include "layer4ai/ocr_subagent.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"

using namespace lumora;
using lumora::test::BallTest;

namespace {
// The linked runtime with the program's picture reader.
app::AgentRuntime* runtime_reading_pictures() {
    // Setting options.ocr to the program's OCR subagent factory is what lets this runtime turn
    // dropped pictures into text.
    ai::AgentRuntimeImpl::Options options;
    options.ocr = ai::make_ocr_subagent;
    return new ai::AgentRuntimeImpl(options);
}
}  // namespace

TEST_F(BallTest, ADroppedPictureIsReadByTheServicesAndAnsweredInTheChat) {
    fakes::FakeJsonSite site;
    site.route("/api/picupload", R"({"url": "{{SITE}}/pics/1.png"})");
    site.route("/paas/v4/layout_parsing", R"({"md_results": "会议纪要：周五下午三点，三楼会议室"})");
    fakes::FakeProvider fake;
    const std::string answer = "好的，会议在**周五下午三点**，地点是三楼会议室。";
    // A single scripted reply, so exactly one chat completion is expected below.
    fake.push_chat(fakes::ChatScript::text(answer));

    // Points user-scope QSettings at the temp root, so the ball's settings stay out of the real
    // user profile.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, test::temp_root() + "/settings");
    clock::freeze(QDateTime(QDate(2026, 12, 16), QTime(10, 0)));
    // Marks the app as configured with the custom provider and the fake's base URL, so the ball
    // opens the chat and does not start setup.
    test::write_file(test::home() + "/coreball/config.json",
                     QString(R"({"configured": true, "llm_provider": "custom", "llm_model": "fake-model",
                                 "custom_base_url": "%1", "custom_key": "sk-test", "profile_configured": true})")
                         .arg(QString::fromStdString(fake.base_url()))
                         .toUtf8());
    // The environment points the model, the OCR service and the picture host at the loopback
    // fakes; the keys are test values.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"LLM_PROVIDER", "custom"},
                                      {"LLM_MODEL", "fake-model"},
                                      {"CUSTOM_API_KEY", "sk-test"},
                                      {"CUSTOM_BASE_URL", fake.base_url()},
                                      {"ZHIPU_API_KEY", "zp-key"},
                                      {"ZHIPU_OCR_BASE_URL", site.base_url()},
                                      {"OCR_PICTURE_HOST_URL", site.base_url()}})
        env::set(name, value);
    // Location lookups go to the fake provider too, so nothing leaves the loopback.
    ai::LLMService::set_tencent_location_base_url(fake.root_url());
    // Installs the runtime factory above; the default is put back at the end of the test.
    app::install_agent_module(&runtime_reading_pictures);

    ui::FeatureFlags flags;
    flags.agent_chat = true;
    auto ball = make_ball(flags);
    ball->show();
    const QString png = test::temp_root() + "/notes.png";
    // The content is only the eight-byte PNG signature; the fakes reply the same whatever the
    // bytes are.
    test::write_file(png, QByteArray("\x89PNG\r\n\x1a\n", 8));
    ball->on_files_dropped({png});

    // The chat window opens only after the upload and the layout parsing finish, so the wait is up
    // to 20 s.
    QTRY_VERIFY_WITH_TIMEOUT(ball->center_gui, 20000);
    auto* chat = qobject_cast<ui::AgentChatBubble*>(ball->center_gui.data());
    ASSERT_NE(chat, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!chat->streaming(), 20000);
    const auto views = chat->message_views();
    ASSERT_GE(views.size(), 2);
    // The second-last bubble is the user's note that names the file, and the last one is the
    // model's answer.
    EXPECT_EQ(views[views.size() - 2]->markdown_source(), "🖼️ 提取图片信息: notes.png");
    EXPECT_EQ(views.back()->markdown_source().toStdString(), answer);
    EXPECT_TRUE(responder.messages.isEmpty()) << responder.messages.join("; ").toStdString();

    // Exactly one completion request was made, and its last message wraps the parsed text in the
    // fixed picture prompt.
    const auto chats = fake.requests_to("/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].json["messages"].back()["content"],
              "我上传了一张图片，识别出的文字内容是：\n\n会议纪要：周五下午三点，三楼会议室\n\n"
              "请帮我分析或回答关于这张图片的问题。");
    const auto seen = site.requests();
    // The picture is uploaded first and its layout parsed second, with no other request to the
    // site.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/api/picupload");
    EXPECT_EQ(seen[1].path, "/paas/v4/layout_parsing");

    chat->close();
    // The ball is destroyed before the linked runtime is reinstalled, so later tests start with
    // the default agent module.
    ball.reset();
    app::install_agent_module(&lumora_agent_runtime_linked);
}
