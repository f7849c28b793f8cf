// The start-up sequence, run in-process on the test's application object.
#include "ui/app_start.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include "platform/env_table.h"
#include "support/test_support.h"
#include "ui_test_util.h"

using namespace lumora::ui;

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

TEST(StartApplication, SettingsReachTheEnvironmentAndTheFactoryBuildsTheBall) {
    lumora::test::write_file(lumora::test::home() + "/coreball/config.json",
                             R"({"configured": true, "llm_provider": "ollama", "llm_model": "qwen2"})");
    lumora::env::unset("LLM_MODEL");
    lumora::env::set("LLM_PROVIDER", "kept");
    lumora::test::ProbeBall* built = nullptr;
    set_ball_factory([&] {
        auto ball = std::make_unique<lumora::test::ProbeBall>();
        built = ball.get();
        return ball;
    });
    StartOptions options;
    options.quit_after_first_paint = true;
    std::vector<std::string> calls;
    options.on_first_paint = [&](BaseFloatingBall&) { calls = built->calls; };
    const int code = start_application(options);
    set_ball_factory(nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"setup_features", "setup_menu"}));
    EXPECT_EQ(lumora::env::value("LLM_MODEL"), "qwen2");
    EXPECT_EQ(lumora::env::value("LLM_PROVIDER"), "kept") << "a variable present at start wins";
}
