/*
 * Tests the floating ball's setup and its simpler features: the four fan segments, the reminder,
 * life and proactive timers, greetings by hour, starting a calculator and a paint program found on
 * PATH, the menu layout, the 3D plot window, and what happens when feature modules cannot be
 * loaded. Each test builds a ball through the fixture's make_ball, with default or chosen
 * FeatureFlags. It watches message boxes through responder.messages and tray notices through
 * tray_messages, recorded as title, text and duration joined by '|'. Some tests change PATH or
 * environment variables to steer which programs or modules are found.
 */
#include "ui/floating_ball.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <thread>

#include "app/agent_module.h"
#include "funcUI/mathPlot3D.h"
#include "layer4ai/agent_runtime.h"
#include "platform/env_table.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"
#include "ui/dialog_seam.h"
#include "ui/windows_module.h"

using namespace lumora;
using namespace lumora::ui;

using FloatingBallTest = lumora::test::BallTest;

TEST_F(FloatingBallTest, SegmentsAndTimersAfterSetup) {
    auto ball = make_ball();
    ASSERT_EQ(ball->fan_configs.size(), 4u);
    const QStringList symbols{"+", "✓", "∑", "✎"};
    const QStringList texts{"Add", "Check", "Calc", "Paint"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ball->fan_configs[i].symbol, symbols[i]);
        EXPECT_EQ(ball->fan_configs[i].text, texts[i]);
        // Each segment spans 90 degrees, from -45 + 90i to 45 + 90i; for i = 2 that is 135 to 225.
        EXPECT_EQ(ball->fan_configs[i].angle_range, std::make_pair(-45 + 90 * i, 45 + 90 * i));
        EXPECT_EQ(ball->fan_configs[i].border_color, QColor(255, 255, 255));
    }
    EXPECT_EQ(ball->fan_configs[0].color, QColor(255, 80, 80, 220));
    EXPECT_EQ(ball->fan_configs[3].color, QColor(200, 200, 200, 220));
    EXPECT_EQ(ball->core().reminder_timer()->interval(), 1000);
    EXPECT_TRUE(ball->core().reminder_timer()->isActive());
    // 3600000 ms is 60 minutes, matching the menu's "开（60分钟）" entry, and the timer fires once per
    // start.
    EXPECT_EQ(ball->core().life_timer()->interval(), 3600000);
    EXPECT_TRUE(ball->core().life_timer()->isSingleShot());
    EXPECT_FALSE(QCoreApplication::isQuitLockEnabled());
    // The task file is created (empty) at start.
    EXPECT_EQ(test::read_file(test::home() + "/time4days/task.txt"), "[]");
}

TEST_F(FloatingBallTest, ProactiveTimerOnlyWithTheAgent) {
    FeatureFlags with_agent;
    with_agent.agent_chat = true;
    auto ball = make_ball(with_agent);
    ASSERT_NE(ball->core().proactive_timer(), nullptr);
    // 1800000 ms is 30 minutes.
    EXPECT_EQ(ball->core().proactive_timer()->interval(), 1800000);
    // No chat window opened when it fires: no greeting and the timer is not started again.
    ball->core().proactive_timer()->stop();
    // The timer is stopped first, so the assertion below shows that the handler did not start it
    // again.
    ball->core().on_greeting_timer();
    EXPECT_TRUE(tray_messages.isEmpty());
    EXPECT_FALSE(ball->core().proactive_timer()->isActive());
    // Without agent chat the timer object still exists but never runs.
    EXPECT_FALSE(make_ball(FeatureFlags{})->core().proactive_timer()->isActive());
}

TEST_F(FloatingBallTest, GreetingByHour) {
    // The boundaries: 8, 22 and 0 get the night text; 9 and 11 morning; 13 midday; 14 and 17
    // afternoon; 21 evening.
    const std::vector<std::pair<int, QString>> cases = {
        {8, "夜深了，早点休息吧！"},
        {9, "上午工作进展如何？有什么需要帮忙的吗？"},
        {11, "上午工作进展如何？有什么需要帮忙的吗？"},
        {13, "午间小憩时间到～需要我帮你看点什么吗？"},
        {14, "下午好！遇到什么问题了吗？"},
        {17, "下午好！遇到什么问题了吗？"},
        {21, "晚上还在忙吗？注意休息哦～"},
        {22, "夜深了，早点休息吧！"},
        {0, "夜深了，早点休息吧！"},
    };
    for (const auto& [hour, text] : cases) EXPECT_EQ(app::AppCore::greeting_for_hour(hour), text) << hour;
}

TEST_F(FloatingBallTest, TriggerFanSignalRunsOnlyValidSegmentsOnTheUiThread) {
    auto ball = make_ball();
    // Segment 3 with no calculator on PATH warns; 0 and 5 do nothing.
    qputenv("PATH", test::temp_root().toUtf8());
    emit ball->trigger_fan_signal(0);
    emit ball->trigger_fan_signal(5);
    QCoreApplication::processEvents();
    EXPECT_TRUE(responder.messages.isEmpty());
    // Emitted from another thread, the signal is queued to the ball's thread. Nothing runs until
    // processEvents is called on this thread.
    std::thread other([&] { emit ball->trigger_fan_signal(3); });
    other.join();
    EXPECT_TRUE(responder.messages.isEmpty());  // queued, not run on the emitting thread
    QCoreApplication::processEvents();
    ASSERT_EQ(responder.messages.size(), 1);
    EXPECT_TRUE(responder.messages[0].startsWith("提示|启动计算器失败："));
}

TEST_F(FloatingBallTest, CalculatorStartsTheFirstOneOnPath) {
    auto ball = make_ball();
    const QString bin = test::temp_root() + "/bin";
    const QString marker = test::temp_root() + "/started";
    // The calculator's own output does not pass into ours: it writes where its stderr goes.
    test::write_file(
        bin + "/galculator",
        QStringLiteral("#!/bin/sh\n/bin/readlink /proc/self/fd/2 > '%1.tmp'\n/bin/mv '%1.tmp' '%1'\n")
            .arg(marker)
            .toUtf8());
    // The owner needs both read and execute permission: the script is run by /bin/sh, which reads
    // it.
    QFile::setPermissions(bin + "/galculator", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    qputenv("PATH", bin.toUtf8());
    ball->_open_calculator();
    EXPECT_TRUE(responder.messages.isEmpty()) << responder.messages.join("\n").toStdString();
    // The program starts asynchronously, so the marker is polled for up to 5 s; "/dev/null" shows
    // that the child's stderr was sent there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 5000));
    EXPECT_EQ(test::read_file(marker).trimmed(), "/dev/null");
}

TEST_F(FloatingBallTest, PaintWithoutAnyPaintProgramWarns) {
    auto ball = make_ball();
    // An empty PATH leaves no paint program to start.
    qputenv("PATH", test::temp_root().toUtf8());
    ball->_open_paint();
    ASSERT_EQ(responder.messages.size(), 1);
    EXPECT_TRUE(responder.messages[0].startsWith("提示|启动画图失败："));
}

TEST_F(FloatingBallTest, MenuOrder) {
    auto ball = make_ball(FeatureFlags{});
    EXPECT_EQ(menu_texts(ball->menu),
              (QStringList{"复习", "---", "时间规划", "---", "Daily Life: 开（60分钟）", "---", "3D 数学绘图",
                           "---", "模型配置", "个性化设置", "开机启动", "快捷键", "---", "Exit"}));
    EXPECT_EQ(menu_texts(ball->reminder_actions().life_menu()),
              (QStringList{"5分钟间隔", "20分钟间隔", "60分钟间隔", "关闭Daily Life"}));
}

TEST_F(FloatingBallTest, MathPlotterOpensOnceAndAgainAfterClosing) {
    auto ball = make_ball();
    QAction* entry = nullptr;
    for (QAction* a : ball->menu->actions())
        if (a->text() == "3D 数学绘图") entry = a;
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    // The menu entry already opened a window, so open_math_plot returns that one instead of making
    // a second.
    QPointer<MathPlot3DWindow> first = qobject_cast<MathPlot3DWindow*>(ball->open_math_plot());
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) open += qobject_cast<MathPlot3DWindow*>(w) != nullptr;
    EXPECT_EQ(open, 1);
    first->close();
    // Closing deletes the window through deferred deletion, and the next open must then create a
    // new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    QPointer<MathPlot3DWindow> second = qobject_cast<MathPlot3DWindow*>(ball->open_math_plot());
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isVisible());
    second->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(FloatingBallTest, DailyLifeIntervalsAndTitle) {
    auto ball = make_ball();
    ball->reminder_actions().set_life_interval(20);
    EXPECT_EQ(ball->reminder_actions().life_menu()->title(), "Daily Life: 开 (20分钟)");
    // 20 minutes is 20 × 60000 = 1200000 ms.
    EXPECT_EQ(ball->core().life_timer()->interval(), 20 * 60000);
    ball->reminder_actions().disable_life();
    EXPECT_EQ(ball->reminder_actions().life_menu()->title(), "Daily Life: 关");
    EXPECT_FALSE(ball->core().life_timer()->isActive());
    EXPECT_EQ(tray_messages,
              (QStringList{"日常生活提醒已开启|间隔：20 分钟|3000", "日常生活提醒已关闭||3000"}));
    // The tips come from quotes.txt when it exists; a disabled timer is not restarted.
    test::write_file(test::home() + "/knowledge_files/quotes.txt", "\n只有这一条\n\n");
    // The timer was disabled above, and firing the handler must not start it again.
    ball->core().on_life_timer();
    EXPECT_EQ(tray_messages.last(), "Daily Life 提醒|只有这一条|5000");
    EXPECT_FALSE(ball->core().life_timer()->isActive());
}

// A feature module that cannot be opened is a clear error at the feature that needs it; the
// ball itself starts and works without it.
TEST_F(FloatingBallTest, AMissingModuleIsToldAtTheFeatureThatNeedsIt) {
    // Removing the linked modules and pointing the module folder at a missing path makes every
    // load fail.
    install_windows_module(nullptr);
    app::install_agent_module(nullptr);
    env::set("LUMORA_MODULE_DIR", (test::temp_root() + "/no-modules").toStdString());
    auto ball = make_ball();
    EXPECT_EQ(ball->open_math_plot(), nullptr);
    // Paint depends on the agent module here, so its warning names that library.
    ball->_open_paint();
    EXPECT_EQ(ball->core().llm_service(), nullptr);
    // The modules are put back before any ASSERT can end the test, so later tests still find them.
    install_windows_module(&lumora_windows_module);
    app::install_agent_module(&lumora_agent_runtime_linked);
    ASSERT_EQ(responder.messages.size(), 2) << responder.messages.join("\n").toStdString();
    EXPECT_TRUE(responder.messages[0].startsWith("提示|组件 liblumora_windows.so 无法加载："))
        << responder.messages[0].toStdString();
    EXPECT_TRUE(responder.messages[1].startsWith("提示|启动画图失败：组件 liblumora_agent.so 无法加载："))
        << responder.messages[1].toStdString();
    // Once the module is there again, the feature works.
    EXPECT_NE(ball->open_math_plot(), nullptr);
}
