// The start-up sequence, run in-process on the test's application object.
#include "ui/app_start.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>

#include "app/instance_lock.h"
#include "ball_fixture.h"
#include "platform/env_table.h"
#include "support/test_support.h"
#include "ui/dialog_seam.h"
#include "ui/start_notice.h"
#include "ui_test_util.h"

using namespace lumora::ui;

// Starting with no coreball folder creates the folder but no config.json. The ball is visible at
// first paint, and start turns off quit-on-last-window even though the test turned it on.
TEST(StartApplication, EmptyHomeStartsWithoutWritingSettings) {
    const QString home = lumora::test::home();
    ASSERT_FALSE(QFileInfo::exists(home + "/coreball"));
    QGuiApplication::setQuitOnLastWindowClosed(true);
    bool painted = false;
    bool visible = false;
    StartOptions options;
    options.quit_after_first_paint = true;
    options.on_first_paint = [&](BaseFloatingBall& ball) {
        painted = true;
        visible = ball.isVisible();
    };
    EXPECT_EQ(start_application(options), 0);
    EXPECT_TRUE(painted);
    EXPECT_TRUE(visible);
    EXPECT_TRUE(QFileInfo(home + "/coreball").isDir());
    EXPECT_FALSE(QFileInfo::exists(home + "/coreball/config.json"));
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed())
        << "closing other windows must not end the program";
    EXPECT_EQ(QCoreApplication::applicationName(), "Lumora");
    EXPECT_EQ(QCoreApplication::applicationVersion(), "1.0.0");
}

// Settings fill only environment variables that are not already set: LLM_MODEL was unset and
// becomes qwen2, while LLM_PROVIDER keeps its value. The factory lets the test supply the ball and
// record its setup calls in order.
TEST(StartApplication, SettingsReachTheEnvironmentAndTheFactoryBuildsTheBall) {
    lumora::test::write_file(lumora::test::home() + "/coreball/config.json",
                             R"({"configured": true, "llm_provider": "ollama", "llm_model": "qwen2"})");
    lumora::env::unset("LLM_MODEL");
    lumora::env::set("LLM_PROVIDER", "kept");
    lumora::test::ProbeBall* built = nullptr;
    set_ball_factory([&](lumora::app::AppCore&) {
        auto ball = std::make_unique<lumora::test::ProbeBall>();
        built = ball.get();
        return ball;
    });
    StartOptions options;
    options.quit_after_first_paint = true;
    std::vector<std::string> calls;
    options.on_first_paint = [&](BaseFloatingBall&) { calls = built->calls; };
    const int code = start_application(options);
    // The factory is process-wide, so it is cleared right after start to keep it out of later
    // tests.
    set_ball_factory(nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"setup_features", "setup_menu"}));
    EXPECT_EQ(lumora::env::value("LLM_MODEL"), "qwen2");
    EXPECT_EQ(lumora::env::value("LLM_PROVIDER"), "kept") << "a variable present at start wins";
}

// A garbage settings file and card list: the program starts, keeps both aside, and tells the
// user once, in Chinese, which files and where their copies are.
TEST(StartApplication, FilesKeptAsideAtStartAreToldOnce) {
    const QString home = lumora::test::home();
    lumora::test::write_file(home + "/coreball/config.json", "{ not json");
    lumora::test::write_file(home + "/knowledge_files/知识库元信息.json", "[{\"broken\": ");
    // The responder records dialog messages as title|text strings instead of showing them.
    lumora::test::RecordingResponder responder;
    lumora::ui::set_dialog_responder(&responder);
    lumora::test::ProbeBall* built = nullptr;
    set_ball_factory([&](lumora::app::AppCore&) {
        auto ball = std::make_unique<lumora::test::ProbeBall>();
        built = ball.get();
        return ball;
    });
    StartOptions options;
    options.on_first_paint = [&](BaseFloatingBall&) {
        // The notice comes once the loop runs; leave when it has been shown.
        QTimer::singleShot(200, [] { QCoreApplication::quit(); });
    };
    EXPECT_EQ(start_application(options), 0);
    set_ball_factory(nullptr);
    lumora::ui::set_dialog_responder(nullptr);
    ASSERT_NE(built, nullptr);
    // A single notice covers both files kept aside.
    ASSERT_EQ(responder.messages.size(), 1) << responder.messages.join("\n").toStdString();
    const QString notice = responder.messages[0];
    EXPECT_TRUE(notice.startsWith("提示|以下数据文件无法读取")) << notice.toStdString();
    // Paths in the notice are relative to the home, and each copy carries a .corrupt- suffix.
    EXPECT_TRUE(notice.contains("· coreball/config.json\n  已另存为：coreball/config.json.corrupt-"));
    EXPECT_TRUE(notice.contains(
        "· knowledge_files/知识库元信息.json\n  已另存为：knowledge_files/知识库元信息.json.corrupt-"));
    EXPECT_EQ(QDir(home + "/coreball").entryList({"config.json.corrupt-*"}).size(), 1);
}

TEST(StartApplication, QtsOwnButtonsSpeakChinese) {
    ASSERT_TRUE(install_qt_translations()) << "qttranslations5-l10n (scripts/setup.sh) provides qtbase_zh_CN";
    EXPECT_TRUE(install_qt_translations());  // once is enough; a second call changes nothing
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "取消");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), "确定");
}

// Paths inside the given home are shown relative to it and others in full. Unreadable API keys add
// their own paragraph, which comes first when no file was kept aside.
TEST(StartNotice, TextNamesFilesAndUnopenableKeys) {
    using lumora::files::KeptAside;
    EXPECT_TRUE(start_notice_text({}, {}, "/home").isEmpty());
    const QString text =
        start_notice_text({{"/home/time4days/task.txt", "/home/time4days/task.txt.corrupt-1"},
                           {"/elsewhere/x.json", "/elsewhere/x.json.corrupt-2"}},
                          {"zhipu_key"}, "/home");
    EXPECT_TRUE(text.contains("· time4days/task.txt\n  已另存为：time4days/task.txt.corrupt-1"));
    EXPECT_TRUE(text.contains("· /elsewhere/x.json\n  已另存为：/elsewhere/x.json.corrupt-2"));
    EXPECT_TRUE(text.contains("已保存的 API Key 无法解密"));
    EXPECT_TRUE(text.contains("「模型配置」中重新填写"));
    EXPECT_TRUE(start_notice_text({}, {"custom_key"}, "/home").startsWith("已保存的 API Key 无法解密"));
}

// A second copy of the program says so and leaves before it reads or writes any file the
// running copy owns.
TEST(StartApplication, ASecondCopyLeavesTheFilesUntouched) {
    const QString home = lumora::test::home();
    const QByteArray tasks = R"([{"time": "2025-03-10 09:00:00", "content": "喝水"}])";
    const QByteArray staging = "{\"id\": \"x\"";  // even a torn line stays as it is
    lumora::test::write_file(home + "/time4days/task.txt", tasks);
    lumora::test::write_file(home + "/knowledge_files/暂存区.txt", staging);
    // A lock held in-process plays the running copy. Start must return nonzero with one message
    // and no ball, and must create or change no file: the torn staging line stays unrepaired and
    // coreball never appears.
    lumora::app::InstanceLock running;
    ASSERT_TRUE(running.acquire());

    lumora::test::RecordingResponder responder;
    set_dialog_responder(&responder);
    bool built = false;
    set_ball_factory([&](lumora::app::AppCore&) {
        built = true;
        return std::make_unique<lumora::test::ProbeBall>();
    });
    StartOptions options;
    options.quit_after_first_paint = true;
    const int code = start_application(options);
    set_ball_factory(nullptr);
    set_dialog_responder(nullptr);

    EXPECT_NE(code, 0);
    EXPECT_FALSE(built);
    ASSERT_EQ(responder.messages.size(), 1);
    EXPECT_TRUE(responder.messages[0].startsWith("Lumora|Lumora 已在运行"))
        << responder.messages[0].toStdString();
    EXPECT_EQ(lumora::test::read_file(home + "/time4days/task.txt"), tasks);
    EXPECT_EQ(lumora::test::read_file(home + "/knowledge_files/暂存区.txt"), staging);
    EXPECT_FALSE(QFileInfo::exists(home + "/knowledge_files/知识库元信息.json"));
    EXPECT_FALSE(QFileInfo::exists(home + "/coreball"));
}
