// The ball's way into the Eudic panel: the review menu's entry, one panel at a time, tips on
// the ball's tray.
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "ball_fixture.h"
#include "fakes/fake_eudic.h"
#include "funcUI/eudic_panel.h"
#include "platform/env_table.h"
#include "support/test_support.h"
#include "utilities/eudic_util.h"

namespace lumora::test {
namespace {

class FloatingBallEudicTest : public BallTest {
  protected:
    static QMenu* review_menu(QMenu* menu) {
        for (QAction* a : menu->actions())
            if (a->menu() && a->text() == "复习") return a->menu();
        return nullptr;
    }
    fakes::FakeEudic fake;
};

TEST_F(FloatingBallEudicTest, TheReviewMenuOffersThePanelOnlyWhenBuilt) {
    ui::FeatureFlags without;
    without.fsrs = true;
    auto plain = make_ball(without);
    ASSERT_TRUE(review_menu(plain->menu));
    EXPECT_EQ(menu_texts(review_menu(plain->menu)), QStringList{"知识闪卡"});
    EXPECT_EQ(plain->open_eudic_panel(), nullptr);

    ui::FeatureFlags with = without;
    with.eudic = true;
    auto ball = make_ball(with);
    EXPECT_EQ(menu_texts(review_menu(ball->menu)), (QStringList{"知识闪卡", "欧路生词"}));
}

TEST_F(FloatingBallEudicTest, OnePanelAtATimeTippingThroughTheBallsTray) {
    env::set("EUDIC_API_BASE", fake.base_url());
    env::set("EUDIC_AUTHORIZATION", "NIS token");
    fake.add_book("7", "四级");
    ui::FeatureFlags flags;
    flags.eudic = true;
    auto ball = make_ball(flags);
    ball->show();

    review_menu(ball->menu)->actions().value(1)->trigger();
    QPointer<ui::EudicPanel> first = qobject_cast<ui::EudicPanel*>(ball->eudic_panel());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(ball->open_eudic_panel(), first.data());

    first->sync_button()->click();
    ASSERT_TRUE(spin_until([&] { return first->running_jobs() == 0; }));
    EXPECT_EQ(tray_messages, QStringList{"欧路词典|数据同步完成|4000"});

    // Closed, it goes; the next request makes a new one.
    first->close_button()->click();
    ASSERT_TRUE(spin_until([&] { return first.isNull(); }));
    QPointer<ui::EudicPanel> second = qobject_cast<ui::EudicPanel*>(ball->open_eudic_panel());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->category_list()->count(), 1);

    // The panel does not outlive the ball whose core runs its calls.
    ball.reset();
    EXPECT_TRUE(spin_until([&] { return second.isNull(); }));
}

}  // namespace
}  // namespace lumora::test
