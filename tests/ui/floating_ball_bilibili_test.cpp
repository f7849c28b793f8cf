// The ball's way into the Bilibili panel: the "B站订阅" entry with its separator, one panel at a
// time, tips on the ball's tray.
#include <QPushButton>
#include <QTest>

#include "ball_fixture.h"
#include "fakes/fake_bilibili.h"
#include "funcUI/bilibili_panel.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "support/test_support.h"
#include "utilities/bilibili_account.h"

namespace lumora::test {
namespace {

// Fixture with a fake Bilibili server; its TearDown clears what the tests leave behind.
class FloatingBallBilibiliTest : public BallTest {
  protected:
    // Resets the cached account and unsets the API base, so later tests see neither the stored
    // credential nor the fake's address.
    void TearDown() override {
        bilibili::reset_account();
        env::unset("BILIBILI_API_BASE");
        BallTest::TearDown();
    }
    fakes::FakeBilibili fake;
};

TEST_F(FloatingBallBilibiliTest, TheEntryAndItsSeparatorOnlyWhenBuilt) {
    auto plain = make_ball(ui::FeatureFlags{});
    // Without the bilibili flag there is no entry, and opening the panel returns nullptr.
    EXPECT_FALSE(menu_texts(plain->menu).contains("B站订阅"));
    EXPECT_EQ(plain->open_bilibili_panel(), nullptr);

    ui::FeatureFlags with;
    with.bilibili = true;
    auto ball = make_ball(with);
    // The entry comes third, with a "---" separator on each side, between "复习" and "时间规划".
    EXPECT_EQ(menu_texts(ball->menu).mid(0, 5), (QStringList{"复习", "---", "B站订阅", "---", "时间规划"}));
}

TEST_F(FloatingBallBilibiliTest, OnePanelAtATimeTippingThroughTheBallsTray) {
    env::set("BILIBILI_API_BASE", fake.base_url());
    fake.add_following(7, "庚");
    fake.add_video(7, {"BV7", "新视频", "庚", clock::now().toSecsSinceEpoch() - 30, "01:00", 0});
    // Stores a credential as web cookies, then resets the account so the next read picks it up.
    bilibili::BilibiliAccount::export_to_web_cookies(bilibili::Credential::from_fields("S", "j", "b", "42"));
    bilibili::reset_account();
    ui::FeatureFlags flags;
    flags.bilibili = true;
    auto ball = make_ball(flags);
    ball->show();

    for (QAction* a : ball->menu->actions())
        if (a->text() == "B站订阅") a->trigger();
    QPointer<ui::BilibiliPanel> first = qobject_cast<ui::BilibiliPanel*>(ball->bilibili_panel());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    // While the panel is visible, opening again returns the same panel, not a second one.
    EXPECT_EQ(ball->open_bilibili_panel(), first.data());
    // Waits for the start-up jobs and for the first page to load before the buttons are pressed.
    ASSERT_TRUE(spin_until([&] { return first->start_up_done() && first->current_page() == 1; }));

    first->refresh_button()->click();
    ASSERT_TRUE(spin_until([&] { return first->running_jobs() == 0; }));
    first->check_button()->click();
    ASSERT_TRUE(spin_until([&] { return first->running_jobs() == 0; }));
    // Both tips go through the ball's tray; each ends with a 5000 display time, and the second
    // counts the video posted 30 s before now.
    EXPECT_EQ(tray_messages, (QStringList{"B站关注|已刷新 1 个UP主的关注列表|5000",
                                          "B站更新|1 个UP主发布了 1 个新视频|5000"}));

    // A hidden panel gives way to a new one.
    first->hide();
    // Once the first panel is hidden, opening makes a new panel, and the hidden one is deleted
    // later.
    QPointer<ui::BilibiliPanel> second = qobject_cast<ui::BilibiliPanel*>(ball->open_bilibili_panel());
    ASSERT_TRUE(second);
    EXPECT_NE(second.data(), first.data());
    EXPECT_TRUE(spin_until([&] { return first.isNull(); }));
    // Destroying the ball also deletes the panel it opened.
    ball.reset();
    EXPECT_TRUE(spin_until([&] { return second.isNull(); }));
}

}  // namespace
}  // namespace lumora::test
