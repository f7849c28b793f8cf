#include "platform/desktop/global_hotkey.h"

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "support/test_support.h"

using lumora::x11::GlobalHotkey;

namespace {

// The X display of these tests is an Xvfb of their own (ctest's global_hotkey_screen): a
// developer's real display must not get keys grabbed and pressed.
bool own_display() {
    return qEnvironmentVariable("LUMORA_TEST_XVFB") == "1" && !qEnvironmentVariableIsEmpty("DISPLAY");
}

void press(const std::string& keys) {
    lumora::proc::RunOptions options;
    options.argv = {"xdotool", "key", keys};
    options.timeout_ms = 10000;
    const auto result = lumora::proc::run(options);
    ASSERT_TRUE(result.started && result.exit_code == 0) << result.err;
}

}  // namespace

TEST(GlobalHotkey, XFormOfQtCombinations) {
    struct Case {
        const char* keys;
        bool ok;
        std::uint32_t keysym;
        std::uint16_t modifiers;  // Shift 1, Control 4, Mod1 (Alt) 8, Mod4 (Super) 64
    };
    const std::vector<Case> cases = {
        {"Ctrl+Alt+Space", true, 0x20, 4 | 8},
        {"Ctrl+Shift+A", true, 'a', 1 | 4},
        {"Meta+F5", true, 0xffc2, 64},
        {"Ctrl+Alt+7", true, '7', 4 | 8},
        {"Alt+Left", true, 0xff51, 8},
        {"A", false, 0, 0},         // would take the letter from every program
        {"Shift+F1", false, 0, 0},  // likewise
        {"Ctrl+Alt+F35", false, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t keysym = 0;
        std::uint16_t modifiers = 0;
        const QKeySequence keys(QString::fromLatin1(c.keys), QKeySequence::PortableText);
        ASSERT_FALSE(keys.isEmpty()) << c.keys;
        EXPECT_EQ(GlobalHotkey::x_form(keys[0], &keysym, &modifiers), c.ok) << c.keys;
        if (!c.ok) continue;
        EXPECT_EQ(keysym, c.keysym) << c.keys;
        EXPECT_EQ(modifiers, c.modifiers) << c.keys;
    }
}

TEST(GlobalHotkey, WithoutADisplayNothingIsGrabbed) {
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    GlobalHotkey hotkey;
    EXPECT_EQ(hotkey.grab(QKeySequence("Ctrl+Alt+Space")), GlobalHotkey::Result::NoDisplay);
    EXPECT_EQ(hotkey.grab(QKeySequence("A")), GlobalHotkey::Result::Unsupported);
    if (!display.isEmpty()) qputenv("DISPLAY", display);
}

TEST(GlobalHotkey, PressedKeysReachUsWithNumLockAndCapsLockAndAHeldKeyIsTakenByNobodyElse) {
    if (!own_display()) GTEST_SKIP() << "needs the test's own Xvfb (ctest global_hotkey_screen)";
    GlobalHotkey hotkey;
    int presses = 0;
    QObject::connect(&hotkey, &GlobalHotkey::activated, [&] { ++presses; });
    ASSERT_EQ(hotkey.grab(QKeySequence("Ctrl+Alt+Space")), GlobalHotkey::Result::Grabbed);

    press("ctrl+alt+space");
    ASSERT_TRUE(lumora::test::spin_until([&] { return presses == 1; }));
    // Other combinations of the same key are not ours.
    press("ctrl+space");
    press("alt+space");
    press("Num_Lock");
    press("ctrl+alt+space");
    ASSERT_TRUE(lumora::test::spin_until([&] { return presses >= 2; }));
    press("Num_Lock");
    press("Caps_Lock");
    press("ctrl+alt+space");
    ASSERT_TRUE(lumora::test::spin_until([&] { return presses >= 3; }));
    press("Caps_Lock");
    lumora::test::spin_until([] { return false; }, 300);
    EXPECT_EQ(presses, 3);

    // Another program (here a second connection) cannot take the held key; ours still works.
    GlobalHotkey other;
    EXPECT_EQ(other.grab(QKeySequence("Ctrl+Alt+Space")), GlobalHotkey::Result::Taken);
    EXPECT_TRUE(other.grabbed().isEmpty());
    press("ctrl+alt+space");
    ASSERT_TRUE(lumora::test::spin_until([&] { return presses == 4; }));
    // Once let go, the key is free for others.
    hotkey.ungrab();
    EXPECT_EQ(other.grab(QKeySequence("Ctrl+Alt+Space")), GlobalHotkey::Result::Grabbed);
    // Moving to another key lets the old one go.
    EXPECT_EQ(other.grab(QKeySequence("Ctrl+Alt+L")), GlobalHotkey::Result::Grabbed);
    EXPECT_EQ(hotkey.grab(QKeySequence("Ctrl+Alt+Space")), GlobalHotkey::Result::Grabbed);
}
