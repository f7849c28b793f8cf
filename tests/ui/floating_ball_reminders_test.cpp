// The reminder popup and the willingness answers, driven through the ball's one-second check
// with the frozen clock.
#include <gtest/gtest.h>

#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "platform/clock.h"
#include "storage/task_file.h"
#include "support/test_support.h"
#include "ui/ball_fixture.h"
#include "ui/reminder_popup.h"
#include "ui/will_slider.h"

using namespace lumora;
using namespace lumora::ui;

namespace {

// The frozen "now" is thirty seconds after the 09:00:00 reminders, so they are due at the first
// check.
const QDateTime kNow(QDate(2025, 3, 10), QTime(9, 0, 30));

// Builds one reminder record. The branch key is set only when given, and a nonzero elapse turns it
// into a timed task, which gets "started" instead of "completed" when it fires.
json reminder(const char* content, const char* time, const char* branch = nullptr, int elapse = 0) {
    json r = json::object();
    r["content"] = content;
    r["detail"] = "";
    r["time"] = time;
    r["completed"] = false;
    r["elapse"] = elapse;
    if (branch) r["branch"] = branch;
    return r;
}

// Every test runs on the frozen clock, so countdown labels and recorded_at stamps are exact. The
// clock is unfrozen before the base teardown, in the reverse order of setup.
class ReminderPopupTest : public lumora::test::BallTest {
  protected:
    void SetUp() override {
        BallTest::SetUp();
        clock::freeze(kNow);
    }
    void TearDown() override {
        clock::unfreeze();
        BallTest::TearDown();
    }

    // Answered or expired popups can stay children of the ball after they close, so only visible
    // ones count as open.
    static std::vector<ReminderPopup*> open_popups(FloatingBall& ball) {
        std::vector<ReminderPopup*> out;
        for (auto* p : ball.findChildren<ReminderPopup*>())
            if (p->isVisible()) out.push_back(p);
        return out;
    }

    // Lets the popup's countdown run out, one tick per second of the frozen clock.
    static void run_out(ReminderPopup* popup) {
        for (int i = 0; i < ReminderPopup::COUNTDOWN_SECONDS; ++i) {
            clock::advance_ms(1000);
            popup->_on_countdown_tick();
        }
    }

    // Presses and releases the slider where it means `value`.
    static void release_at(WillSlider* slider, int value) {
        // Scans the slider's pixels from the left and uses the first one that maps to `value`. The
        // press and release go there because the choice is fixed on release. When no pixel
        // matches, FAIL() returns from this helper only.
        for (int x = 0; x < slider->width(); ++x) {
            if (slider->value_at(x) != value) continue;
            QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, QPoint(x, slider->height() / 2));
            QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, QPoint(x, slider->height() / 2));
            return;
        }
        FAIL() << "no slider position for " << value;
    }

    // The willingness records written for the frozen day, in the order they were added.
    static std::vector<json> today() { return tasks::read_willingness(kNow.date()); }
};

TEST_F(ReminderPopupTest, LeftAloneItClosesAfterAMinuteAndAsksWhyForZero) {
    auto ball = make_ball();
    json due = reminder("写周报", "2025-03-10 09:00:00");
    due["detail"] = "<b>本周</b> 三件事";
    // Replacing the list and checking once at the frozen time fires exactly this reminder.
    ball->core().reminders() = {due};
    ball->core().check_reminders(clock::now());

    auto popups = open_popups(*ball);
    ASSERT_EQ(popups.size(), 1u);
    ReminderPopup* popup = popups[0];
    EXPECT_EQ(popup->windowTitle(), "⏰ 提醒");
    EXPECT_EQ(popup->size(), QSize(420, 320));
    EXPECT_TRUE(popup->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(popup->isModal());
    QStringList texts;
    for (auto* label : popup->findChildren<QLabel*>()) texts << label->text();
    EXPECT_EQ(texts, (QStringList{"提醒时间：2025-03-10 09:00:00", "写周报", "<b>本周</b> 三件事",
                                  "拖动滑块表示您对任务的意愿程度：", "不想做", "立刻去做!", "意愿值：0",
                                  "60秒后自动关闭"}));
    // Every label is plain text, so the detail's markup shows as written.
    for (auto* label : popup->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(popup->slider->minimum(), 0);
    EXPECT_EQ(popup->slider->maximum(), 5);
    // The reminder is marked as fired as soon as the popup is up, not when it is answered.
    EXPECT_TRUE(ball->core().reminders()[0]["completed"].get<bool>());
    // On firing, the reminder's time is moved to the firing moment, 09:00:30.
    EXPECT_EQ(ball->core().reminders()[0]["time"], "2025-03-10 09:00:30");

    // Queued answer for the reason prompt that a willingness of 0 raises.
    responder.texts = {QString("太累了")};
    // COUNTDOWN_SECONDS - 1 ticks leave one second on a countdown that started at 60, so the popup
    // is still open.
    for (int i = 0; i < ReminderPopup::COUNTDOWN_SECONDS - 1; ++i) {
        clock::advance_ms(1000);
        popup->_on_countdown_tick();
    }
    EXPECT_EQ(popup->countdown_label->text(), "1秒后自动关闭");
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(responder.messages.isEmpty());
    // The last tick closes the popup and stops its timer. The slider was never released, so the
    // value is 0 and the reason prompt is shown.
    clock::advance_ms(1000);
    popup->_on_countdown_tick();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_FALSE(popup->countdown_timer->isActive());
    EXPECT_EQ(responder.messages, QStringList{"记录原因|意愿值为 0，请简要说明原因："});

    const auto records = today();
    ASSERT_EQ(records.size(), 1u);
    // The record keeps the reminder's original 09:00:00. recorded_at is 09:00:30 plus 60 ticks of
    // 1000 ms, giving 09:01:30.
    EXPECT_EQ(records[0].dump(), json({{"time", "2025-03-10 09:00:00"},
                                       {"content", "写周报"},
                                       {"willingness", 0},
                                       {"reason", "太累了"},
                                       {"recorded_at", "2025-03-10 09:01:30"}})
                                     .dump());
    // A moved but never released slider is no choice either.
    ball->core().reminders().push_back(reminder("喝水", "2025-03-10 09:00:00"));
    // The first reminder is already completed and does not fire again, so the only visible popup
    // is the new one.
    ball->core().check_reminders(clock::now());
    popup = open_popups(*ball).at(0);
    popup->slider->setValue(4);
    // The queued reason was used up, so this prompt gets no text and the reason is stored empty.
    // Setting the value by program without a release leaves willingness at 0.
    popup->ok_button->click();  // the reason prompt is cancelled: empty reason
    ASSERT_EQ(today().size(), 2u);
    EXPECT_EQ(today()[1]["willingness"], 0);
    EXPECT_EQ(today()[1]["reason"], "");
}

TEST_F(ReminderPopupTest, AReleasedValueIsFixedAndOnlyLowValuesAskForAReason) {
    auto ball = make_ball();
    struct Case {
        int value;
        bool asks;
    };
    // Of the values tried, 0 and 2 ask for a reason, while 3 and 5 do not.
    for (const Case& c : {Case{3, false}, Case{2, true}, Case{5, false}}) {
        responder.messages.clear();
        responder.texts = {QString("没时间")};
        // The list is reset each round, so exactly one popup is open when the round starts.
        ball->core().reminders() = {reminder("跑步", "2025-03-10 08:00:00")};
        ball->core().check_reminders(clock::now());
        ReminderPopup* popup = open_popups(*ball).at(0);
        release_at(popup->slider, c.value);
        EXPECT_FALSE(popup->slider->isEnabled()) << c.value;
        EXPECT_EQ(popup->value_label->text(), QString("意愿值：%1").arg(c.value));
        // Moving it afterwards (by program) changes nothing: the choice was fixed on release.
        popup->slider->setValue(0);
        popup->ok_button->click();
        EXPECT_EQ(responder.messages.isEmpty(), !c.asks) << c.value;
        const json last = today().back();
        EXPECT_EQ(last["willingness"], c.value);
        EXPECT_EQ(last["reason"], c.asks ? "没时间" : "") << c.value;
        responder.texts.clear();
    }
    EXPECT_EQ(today().size(), 3u);
}

TEST_F(ReminderPopupTest, ValueLabelTakesTheColourOfTheValue) {
    // A popup without a ball, to check only the label's text and style.
    ReminderPopup popup(reminder("x", "2025-03-10 08:00:00"));
    const char* colours[] = {"#e74c3c", "#e67e22", "#f39c12", "#2ecc71", "#27ae60", "#1abc9c"};
    // The order starts at 5 and each value differs from the one before, so every setValue is a
    // real change from the initial 0.
    for (int v : {5, 0, 1, 2, 3, 4}) {
        popup.slider->setValue(v);
        EXPECT_EQ(popup.value_label->text(), QString("意愿值：%1").arg(v));
        EXPECT_TRUE(popup.value_label->styleSheet().contains(QString("color: %1;").arg(colours[v])))
            << popup.value_label->styleSheet().toStdString();
    }
}

TEST_F(ReminderPopupTest, TrashRecordsNeverFire) {
    auto ball = make_ball();
    // A branch of exactly 删除区 or one under 删除区/ is treated as trash. 删除区备份 merely starts with the
    // same characters and still fires.
    ball->core().reminders() = {reminder("扔掉的", "2025-03-10 08:00:00", "删除区"),
                                reminder("更深处", "2025-03-10 08:00:00", "删除区/旧"),
                                reminder("备份里的", "2025-03-10 08:00:00", "删除区备份"),
                                reminder("有时长", "2025-03-10 08:00:00", nullptr, 30)};
    // Three checks one second apart must not open a second popup for a reminder that has already
    // fired.
    for (int tick = 0; tick < 3; ++tick) {
        ball->core().check_reminders(clock::now());
        clock::advance_ms(1000);
    }
    QStringList shown;
    for (auto* p : open_popups(*ball)) shown << p->content();
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"备份里的", "有时长"}));
    // The trash reminders stay uncompleted, and the timed one is marked started only.
    EXPECT_FALSE(tasks::truthy(ball->core().reminders()[0], "completed"));
    EXPECT_FALSE(tasks::truthy(ball->core().reminders()[1], "completed"));
    EXPECT_TRUE(tasks::truthy(ball->core().reminders()[3], "started"));
    EXPECT_FALSE(tasks::truthy(ball->core().reminders()[3], "completed"));
}

TEST_F(ReminderPopupTest, PopupsClosingTogetherEachGetAPromptWithoutBlocking) {
    // The real prompts, not the test responder: they must be open side by side.
    ui::set_dialog_responder(nullptr);
    auto ball = make_ball();
    ball->core().reminders() = {reminder("甲", "2025-03-10 09:00:00"), reminder("乙", "2025-03-10 09:00:00")};
    ball->core().check_reminders(clock::now());
    auto popups = open_popups(*ball);
    ASSERT_EQ(popups.size(), 2u);
    // The clock is not advanced, so both popups reach zero together.
    for (int i = 0; i < ReminderPopup::COUNTDOWN_SECONDS; ++i)
        for (auto* p : popups) p->_on_countdown_tick();  // both reach zero in the same second

    std::vector<QInputDialog*> prompts;
    for (auto* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QInputDialog*>(w); d && d->isVisible()) prompts.push_back(d);
    ASSERT_EQ(prompts.size(), 2u);
    for (auto* d : prompts) {
        EXPECT_EQ(d->windowTitle(), "记录原因");
        EXPECT_EQ(d->labelText(), "意愿值为 0，请简要说明原因：");
    }
    EXPECT_TRUE(today().empty());  // nothing is written before the reason is given
    prompts[1]->setTextValue("开会");
    // Accepting one prompt writes exactly that popup's record.
    prompts[1]->accept();
    ASSERT_EQ(today().size(), 1u);
    EXPECT_EQ(today()[0]["reason"], "开会");
    // The other prompt goes away with the ball: its answer is still recorded, without a reason.
    ball.reset();
    const auto records = today();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["reason"], "");
    QStringList contents{QString::fromStdString(records[0]["content"]),
                         QString::fromStdString(records[1]["content"])};
    // Sorted because the order of the prompts among the top-level widgets is not fixed.
    contents.sort();
    EXPECT_EQ(contents, (QStringList{"乙", "甲"}));
}

}  // namespace
