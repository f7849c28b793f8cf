// "开机启动" and "快捷键" on the ball's menu, the saved hotkey, and (on the test's own Xvfb)
// the hotkey taken from the X server, a held key told and another offered.
#include "ui/desktop_actions.h"

#include <QApplication>
#include <QKeySequenceEdit>
#include <QLabel>

#include "app/autostart.h"
#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "platform/child_process.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"

using namespace lumora;
using namespace lumora::ui;

namespace {

// Fixture on BallTest that adds two lookups: a menu entry found by its exact text, and the hotkey
// dialog found after the ball's desktop actions open it.
class DesktopActionsTest : public test::BallTest {
  protected:
    // Returns the first action whose text matches exactly, or nullptr, so a renamed entry fails
    // the test's ASSERT_NE and does not crash.
    static QAction* action(QMenu* menu, const QString& text) {
        for (QAction* a : menu->actions())
            if (a->text() == text) return a;
        return nullptr;
    }
    // Opens the dialog through the ball's desktop actions, then takes the first visible
    // HotkeyDialog among the top-level widgets; nullptr if the call showed none.
    static HotkeyDialog* open_dialog(FloatingBall& ball) {
        ball.desktop().open_hotkey_dialog();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<HotkeyDialog*>(w); d && d->isVisible()) return d;
        return nullptr;
    }
};

// True only when the variable is exactly "1" and Qt runs on xcb; the grab test below needs both,
// so it can take keys from an X server of its own.
bool own_display() {
    return qEnvironmentVariable("LUMORA_TEST_XVFB") == "1" && QGuiApplication::platformName() == "xcb";
}

}  // namespace

TEST_F(DesktopActionsTest, StartAtLoginFollowsTheMenuAndTheFile) {
    auto ball = make_ball(FeatureFlags{});
    QAction* autostart = action(ball->menu, "开机启动");
    ASSERT_NE(autostart, nullptr);
    EXPECT_TRUE(autostart->isCheckable());
    EXPECT_FALSE(autostart->isChecked());
    // The first trigger writes the autostart file and the second removes it, so the entry and the
    // file agree after each click.
    autostart->trigger();
    EXPECT_TRUE(app::autostart_enabled());
    EXPECT_TRUE(QFileInfo::exists(app::autostart_path()));
    autostart->trigger();
    EXPECT_FALSE(QFileInfo::exists(app::autostart_path()));

    // Written elsewhere (the desktop's settings): the entry shows it when the menu opens.
    test::write_file(app::autostart_path(), "[Desktop Entry]\nExec=lumora\n");
    // Emitting aboutToShow stands in for opening the menu, which makes the entry re-read the file
    // that another program wrote.
    emit ball->menu->aboutToShow();
    EXPECT_TRUE(autostart->isChecked());

    // A failed write is told and the entry stays as the file is.
    QFile::remove(app::autostart_path());
    // The file is gone, so this resync leaves the entry unchecked before the failing write.
    emit ball->menu->aboutToShow();
    // The hook returns true for every path, so each write fails; the entry must stay unchecked and
    // exactly one message must be reported.
    files::set_write_failure_hook([](const QString&) { return true; });
    autostart->trigger();
    EXPECT_FALSE(autostart->isChecked());
    ASSERT_EQ(responder.messages.size(), 1);
    EXPECT_TRUE(responder.messages[0].startsWith("开机启动|无法写入 "))
        << responder.messages[0].toStdString();
}

TEST_F(DesktopActionsTest, TheHotkeyIsSavedWithTheOtherSettings) {
    // With nothing saved yet, the default is Ctrl+Alt+Space.
    EXPECT_EQ(saved_hotkey(), QKeySequence("Ctrl+Alt+Space"));
    // Another setting is saved first, to show that save_hotkey keeps it and only sets
    // global_hotkey in the same config.
    json cfg = config::load_config();
    cfg["llm_provider"] = "deepseek";
    ASSERT_TRUE(config::save_config(cfg));
    ASSERT_TRUE(save_hotkey(QKeySequence("Ctrl+Shift+K")));
    EXPECT_EQ(saved_hotkey(), QKeySequence("Ctrl+Shift+K"));
    EXPECT_EQ(config::load_config()["llm_provider"], "deepseek");
    EXPECT_EQ(config::load_config()["global_hotkey"], "Ctrl+Shift+K");
    // An empty sequence switches the hotkey off, and saved_hotkey then reads back empty.
    ASSERT_TRUE(save_hotkey(QKeySequence()));  // switched off
    EXPECT_TRUE(saved_hotkey().isEmpty());
}

TEST_F(DesktopActionsTest, WithoutAnX11DisplayOrPortalTheDialogSaysSo) {
    auto ball = make_ball(FeatureFlags{});
    HotkeyDialog* dialog = open_dialog(*ball);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "快捷键");
    // With no X11 display or portal in this environment, the editor is disabled and the status
    // line explains why.
    EXPECT_FALSE(dialog->editor()->isEnabled());
    EXPECT_TRUE(dialog->status()->text().startsWith("当前桌面不支持全局快捷键"))
        << dialog->status()->text().toStdString();
    dialog->close();
}

TEST_F(DesktopActionsTest, TheHotkeyShowsTheChatWindowAndHidesItWhenFocused) {
    QWidget chat;
    // A hidden window is shown. A shown window that is also active is hidden. A shown window
    // without focus would only be raised.
    toggle_window(&chat);
    EXPECT_TRUE(chat.isVisible());
    // Makes the window active, because the next toggle hides it only when it has focus.
    QApplication::setActiveWindow(&chat);
    ASSERT_TRUE(chat.isActiveWindow());
    toggle_window(&chat);
    EXPECT_FALSE(chat.isVisible());
    toggle_window(&chat);
    EXPECT_TRUE(chat.isVisible());
}

TEST_F(DesktopActionsTest, AHeldKeyIsToldAndTheDialogOffersAnother) {
    if (!own_display()) GTEST_SKIP() << "needs the test's own Xvfb (ctest hotkey_dialog_screen)";
    // Another program holds the default key before the ball starts.
    x11::GlobalHotkey other;
    // The grab happens before the ball exists, so the ball's own grab at startup fails and is
    // reported once on the tray.
    ASSERT_EQ(other.grab(QKeySequence("Ctrl+Alt+Space")), x11::GlobalHotkey::Result::Grabbed);
    auto ball = make_ball(FeatureFlags{});
    ball->show();
    ASSERT_TRUE(test::spin_until([&] { return !tray_messages.isEmpty(); }));
    EXPECT_TRUE(tray_messages[0].startsWith("Lumora|全局快捷键 Ctrl+Alt+Space 已被其他程序占用"))
        << tray_messages[0].toStdString();

    HotkeyDialog* dialog = open_dialog(*ball);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->editor()->isEnabled());
    // Accepting a key that is already held keeps the dialog open, reports the clash, and fills in
    // a free suggestion.
    dialog->editor()->setKeySequence(QKeySequence("Ctrl+Alt+Space"));
    dialog->accept();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->status()->text(),
              "“Ctrl+Alt+Space”已被其他程序占用，请换一个，例如 Ctrl+Alt+L（已填入）。");
    EXPECT_EQ(dialog->editor()->keySequence(), QKeySequence("Ctrl+Alt+L"));
    // The second accept uses the suggested Ctrl+Alt+L, which is free, so the dialog closes and
    // saves it.
    dialog->accept();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(saved_hotkey(), QKeySequence("Ctrl+Alt+L"));

    int pressed = 0;
    QObject::connect(&ball->desktop().hotkeys(), &HotkeyService::activated, [&] { ++pressed; });
    proc::RunOptions press;
    // xdotool sends a real key press to the X server; it must exit 0 within 10 s, and the grab
    // must then fire activated exactly once.
    press.argv = {"xdotool", "key", "ctrl+alt+l"};
    press.timeout_ms = 10000;
    ASSERT_EQ(proc::run(press).exit_code, 0);
    EXPECT_TRUE(test::spin_until([&] { return pressed == 1; }));
}
