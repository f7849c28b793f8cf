/*
 * Exercises the profile dialog against the real config store. Each test builds the dialog in
 * first-run or normal mode, fills its fields through the exposed widget accessors, then saves,
 * skips or closes it. It then checks the dialog result, the profile_saved signal and what
 * config::load_user_profile, config::load_ball_persona and the profile_configured flag read back.
 * A failed write is forced through the files write-failure hook, and a ScriptedResponder captures
 * the error box. The last two tests show the dialog and measure widget geometry to check that
 * placeholders and buttons are not clipped.
 */
#include "funcUI/profile_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include "config/app_config.h"
#include "platform/atomic_file.h"
#include "scripted_responder.h"
#include "support/test_support.h"

using namespace lumora;
using lumora::ui::ProfileDialog;

namespace {

// Writes a known profile and persona so that opening a dialog can be checked against them.
// ASSERT_TRUE inside a void helper only returns from the helper, so a failed save is reported
// without stopping the calling test.
void store_profile_and_persona() {
    ASSERT_TRUE(config::save_user_profile("阿明", "篮球", "考研"));
    ASSERT_TRUE(config::save_ball_persona("小橘", "一只橘猫", "开朗", "喵语"));
}

// Reads the flag straight from the stored config rather than through the dialog; the test relies
// on the key being present and holding a boolean.
bool profile_configured() {
    return config::load_config()["profile_configured"].get<bool>();
}

}  // namespace

// The first-run instance is checked only for its title, save label and fixed 480x580 size. The
// normal instance is checked for its labels, the absence of the context-help hint, and that each
// of the seven fields is pre-filled with exactly the strings store_profile_and_persona wrote.
TEST(ProfileDialogTest, ModesAndOpeningFillsTheStoredValues) {
    store_profile_and_persona();
    ProfileDialog first(nullptr, true);
    EXPECT_EQ(first.windowTitle(), "认识一下");
    EXPECT_EQ(first.save_button()->text(), "开始使用");
    EXPECT_EQ(first.size(), QSize(480, 580));
    ProfileDialog d(nullptr, false);
    EXPECT_EQ(d.windowTitle(), "个性化设置");
    EXPECT_EQ(d.save_button()->text(), "保存");
    EXPECT_EQ(d.skip_button()->text(), "稍后再说");
    EXPECT_FALSE(d.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(d.nickname_edit()->text(), "阿明");
    EXPECT_EQ(d.hobbies_edit()->toPlainText(), "篮球");
    EXPECT_EQ(d.goals_edit()->toPlainText(), "考研");
    EXPECT_EQ(d.name_edit()->text(), "小橘");
    EXPECT_EQ(d.identity_edit()->text(), "一只橘猫");
    EXPECT_EQ(d.personality_edit()->toPlainText(), "开朗");
    EXPECT_EQ(d.speak_style_edit()->toPlainText(), "喵语");
}

// Starts with nothing stored. The whitespace-only nickname is saved as the default "用户". Hobbies
// lose their surrounding blank lines and spaces, while goals keep their inner newline but drop the
// trailing one. A persona with only a speak style is still saved, and its name and identity read
// back empty.
TEST(ProfileDialogTest, SaveTrimsDefaultsTheNicknameAndKeepsAStyleOnlyPersona) {
    ProfileDialog d(nullptr, true);
    QSignalSpy saved(&d, &ProfileDialog::profile_saved);
    d.nickname_edit()->setText("   ");
    d.hobbies_edit()->setPlainText("\n  篮球、编程  \n\n");
    d.goals_edit()->setPlainText("考研上岸\n学会 Python\n");
    d.speak_style_edit()->setPlainText("  简短有力  ");
    d.save_button()->click();

    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(saved.count(), 1);
    const config::UserProfile p = config::load_user_profile();
    EXPECT_EQ(p.nickname, "用户");
    EXPECT_EQ(p.hobbies, "篮球、编程");
    EXPECT_EQ(p.goals, "考研上岸\n学会 Python");
    const config::BallPersona b = config::load_ball_persona();
    EXPECT_EQ(b.name, "");
    EXPECT_EQ(b.identity, "");
    EXPECT_EQ(b.speak_style, "简短有力");
    EXPECT_TRUE(profile_configured());
}

// Skipping in first-run mode rejects the dialog and emits nothing, yet it still records
// profile_configured with an empty nickname. The typed "不会被保存" is discarded and the persona stored
// beforehand is left as it was.
TEST(ProfileDialogTest, SkipInFirstRunRecordsAnEmptyProfileAndLeavesThePersona) {
    ASSERT_TRUE(config::save_ball_persona("小橘", "一只橘猫", "", ""));
    ProfileDialog d(nullptr, true);
    QSignalSpy saved(&d, &ProfileDialog::profile_saved);
    d.nickname_edit()->setText("不会被保存");
    d.skip_button()->click();
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_EQ(saved.count(), 0);
    EXPECT_TRUE(profile_configured());
    EXPECT_EQ(config::load_user_profile().nickname, "");
    EXPECT_EQ(config::load_ball_persona().name, "小橘");
}

TEST(ProfileDialogTest, SkipInNormalModeAndClosingWriteNothing) {
    store_profile_and_persona();
    // Takes a raw byte snapshot of the config file, so any rewrite at all, even one with equal
    // content, fails the final comparison.
    const QByteArray before = test::read_file(config::get_config_path());
    {
        ProfileDialog d(nullptr, false);
        d.nickname_edit()->setText("改了");
        d.skip_button()->click();
        EXPECT_EQ(d.result(), QDialog::Rejected);
    }
    {
        // The scoped blocks destroy each dialog before the file is read again. Closing the
        // first-run dialog must also leave the file byte-identical, so closing it does not record
        // profile_configured.
        ProfileDialog d(nullptr, true);
        d.show();
        d.nickname_edit()->setText("改了");
        d.close();
        EXPECT_EQ(d.result(), QDialog::Rejected);
    }
    EXPECT_EQ(test::read_file(config::get_config_path()), before);
}

TEST(ProfileDialogTest, AFailedWriteIsShownAndKeepsTheDialogOpen) {
    test::ScriptedResponder responder;
    ProfileDialog d(nullptr, false);
    QSignalSpy saved(&d, &ProfileDialog::profile_saved);
    d.nickname_edit()->setText("阿明");
    // A hook that returns true for every path makes every write fail. It is cleared straight after
    // the click so that later config reads and tests write normally.
    files::set_write_failure_hook([](const QString&) { return true; });
    d.save_button()->click();
    files::set_write_failure_hook(nullptr);
    // Exactly one critical box, titled "错误" and with text starting "保存失败：", is expected. The
    // dialog must stay unaccepted, emit nothing, and keep the typed nickname so the user can
    // retry.
    ASSERT_EQ(responder.calls.size(), 1u);
    EXPECT_EQ(responder.calls[0].kind, "critical");
    EXPECT_EQ(responder.calls[0].title, "错误");
    EXPECT_TRUE(responder.calls[0].text.startsWith("保存失败：")) << responder.calls[0].text.toStdString();
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(d.nickname_edit()->text(), "阿明");
}

// Enter in the nickname field confirms in both modes: the typed profile is saved, never
// thrown away by "稍后再说".
TEST(ProfileDialogTest, EnterInAFieldSavesInBothModes) {
    // Runs the same steps in both modes. SCOPED_TRACE labels any failure with the mode it happened
    // in.
    for (const bool first_run : {true, false}) {
        SCOPED_TRACE(first_run ? "first run" : "normal");
        ProfileDialog d(nullptr, first_run);
        QSignalSpy saved(&d, &ProfileDialog::profile_saved);
        d.show();
        // Return pressed in a line edit triggers the dialog's default button, so save must be the
        // default and skip must not be. Otherwise Return would discard the typed profile.
        EXPECT_TRUE(d.save_button()->isDefault());
        EXPECT_FALSE(d.skip_button()->isDefault());
        d.nickname_edit()->setFocus();
        d.nickname_edit()->setText(first_run ? "阿明" : "小明");
        QTest::keyClick(d.nickname_edit(), Qt::Key_Return);
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(saved.count(), 1);
        EXPECT_EQ(config::load_user_profile().nickname, first_run ? "阿明" : "小明");
        EXPECT_TRUE(profile_configured());
    }
}

// The three-line placeholders of the personality and style fields are shown whole.
TEST(ProfileDialogTest, ThreeLinePlaceholdersFitTheirFields) {
    ProfileDialog d(nullptr, true);
    d.show();
    for (QPlainTextEdit* edit : {d.personality_edit(), d.speak_style_edit()}) {
        // Three lines of placeholder need three line spacings plus the document margin above and
        // below. For example, a spacing of 17 and a margin of 4 need 3*17 + 2*4 = 59 pixels of
        // viewport height.
        const int needed =
            3 * edit->fontMetrics().lineSpacing() + 2 * int(edit->document()->documentMargin());
        // The placeholder text is printed on failure to tell the two fields apart.
        EXPECT_GE(edit->viewport()->height(), needed) << edit->placeholderText().toStdString();
    }
}

// The form scrolls; the buttons do not: both are in sight in the dialog as it opens.
TEST(ProfileDialogTest, ButtonsAreInSightWithoutScrolling) {
    // The event loop is run once after show so the layout has settled before geometry is read.
    for (bool first_run : {true, false}) {
        ProfileDialog d(nullptr, first_run);
        d.show();
        QApplication::processEvents();
        for (QPushButton* b : {d.skip_button(), d.save_button()}) {
            EXPECT_TRUE(b->isVisible());
            // Maps the button's top-left corner into dialog coordinates, so the containment check
            // tests the button's full rectangle against the dialog.
            const QRect in_dialog(b->mapTo(&d, QPoint(0, 0)), b->size());
            EXPECT_TRUE(d.rect().contains(in_dialog)) << b->text().toStdString();
            // A visible region whose bounding box is smaller than the button's own rect means an
            // ancestor, such as the scrolling form, clips part of it.
            EXPECT_EQ(b->visibleRegion().boundingRect(), b->rect())
                << b->text().toStdString() << " is cut off";
        }
    }
}
