// The Bilibili panel against the loopback fake of the web API.
#include "funcUI/bilibili_panel.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "fakes/fake_bilibili.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "scripted_responder.h"
#include "support/test_support.h"
#include "utilities/bilibili_account.h"

namespace lumora {
namespace {

using ui::BilibiliPanel;

class BilibiliPanelTest : public ::testing::Test {
  protected:
    // SetUp points the account's API base at the fake server and clears any cached account. It
    // installs a factory so each account built during the test uses an HttpApi and a sleep hook,
    // and captures opened links into opened. The fake starts with two followed uploaders, UIDs 1
    // and 2, which later tests count as "2 个UP主".
    void SetUp() override {
        env::set("BILIBILI_API_BASE", fake.base_url());
        bilibili::reset_account();
        bilibili::set_account_factory([this] {
            bilibili::BilibiliAccount::Options o;
            o.api = std::make_shared<bilibili::HttpApi>();
            // The requested duration is ignored; the hook reads pause_ms each time it runs, so
            // raising the field mid-test stretches every later sleep.
            o.sleep = [this](double) { QThread::msleep(pause_ms); };
            return std::make_shared<bilibili::BilibiliAccount>(o);
        });
        ui::set_link_opener([this](const QUrl& url) { opened << url.toString(); });
        fake.add_following(1, "甲");
        fake.add_following(2, "乙");
    }
    // TearDown deletes the panel only while the QPointer still tracks it, because a closed panel
    // may already be gone. It then clears the hooks, the cached account and the env var so the
    // next test starts with no account.
    void TearDown() override {
        if (panel) delete panel.data();
        ui::set_link_opener({});
        bilibili::set_account_factory({});
        bilibili::reset_account();
        env::unset("BILIBILI_API_BASE");
    }
    // The panel is anchored to the given widget, or to the fixture's ball when none is given. Each
    // tip is recorded as "title|text|ms" so tests compare tips as exact strings. Storing into the
    // QPointer lets tests detect when the panel has destroyed itself.
    BilibiliPanel* make_panel(QWidget* with_ball = nullptr) {
        panel = new BilibiliPanel(
            nullptr, with_ball ? with_ball : &ball,
            [this](const QString& title, const QString& text, int ms) {
                tips << QStringLiteral("%1|%2|%3").arg(title, text).arg(ms);
            },
            nullptr, bilibili::account_service());
        return panel;
    }
    // Waits until the panel is gone, or has finished start-up with no running jobs. A 20 ms qWait
    // then lets queued results land. The comma expression always yields true, so the result is
    // just whether spin_until succeeded.
    bool idle() {
        return test::spin_until(
                   [&] { return !panel || (panel->start_up_done() && panel->running_jobs() == 0); }) &&
               (QTest::qWait(20), true);
    }
    // The answer is queued with the responder before the click, so the dialog the click opens is
    // filled and accepted at once. It checks the title, writes the text into the child editor
    // named "cookie", and returns Accepted.
    void paste(const QString& cookie) {
        responder.on_dialog = [cookie](QDialog* d) {
            EXPECT_EQ(d->windowTitle(), "Cookie 登录");
            d->findChild<QPlainTextEdit*>("cookie")->setPlainText(cookie);
            return int(QDialog::Accepted);
        };
        panel->cookie_button()->click();
    }
    // The cookie carries surrounding spaces, so a successful login also shows the panel trims
    // them. The ASSERTs only return from this void helper, so callers keep running after a failed
    // login.
    void log_in() {
        make_panel();
        ASSERT_TRUE(idle());
        paste(" SESSDATA=SESS-SECRET; bili_jct=jct; buvid3=b3; DedeUserID=42 ");
        ASSERT_TRUE(idle());
        ASSERT_EQ(panel->current_page(), 1);
    }

    fakes::FakeBilibili fake;
    QWidget ball;
    QPointer<BilibiliPanel> panel;
    QStringList tips;
    QStringList opened;
    // Milliseconds the account's sleep hook blocks; 0 means no wait.
    unsigned long pause_ms = 0;
    test::ScriptedResponder responder;
};

// A fresh panel starts logged out, on page 0 with status "#f38ba8", and logged in means page 1
// with "#a6e3a1".
TEST_F(BilibiliPanelTest, CookieLoginFailuresAndSuccess) {
    make_panel();
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->current_page(), 0);
    EXPECT_EQ(panel->status_colour(), "#f38ba8");

    // Empty text starts nothing.
    paste("  \n ");
    EXPECT_EQ(panel->running_jobs(), 0);
    EXPECT_TRUE(panel->cookie_button()->isEnabled());

    // This cookie lacks SESSDATA; the button stays disabled while the login job runs and comes
    // back after the warning.
    paste("bili_jct=j; buvid3=b");
    EXPECT_FALSE(panel->cookie_button()->isEnabled());
    ASSERT_TRUE(idle());
    EXPECT_EQ(responder.last(),
              "warn|登录失败|Cookie 无效或已过期，请检查：\n1. 是否包含 SESSDATA、bili_jct、buvid3\n2. "
              "是否已过期或被撤销");
    EXPECT_TRUE(panel->cookie_button()->isEnabled());
    EXPECT_EQ(panel->status_colour(), "#f38ba8");

    // This cookie has no buvid3 yet still logs in, and the UID label is taken from DedeUserID.
    paste("SESSDATA=SESS-SECRET; bili_jct=jct; DedeUserID=42");
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->current_page(), 1);
    EXPECT_EQ(panel->account_label()->text(), "UID: 42");
    EXPECT_EQ(panel->follow_label()->text(), "尚未加载关注列表");
    EXPECT_EQ(panel->status_colour(), "#a6e3a1");
    // Saved sealed and mirrored into the cookie store.
    const QByteArray stored = test::read_file(test::home() + "/web_data/bilibili_credential.json");
    EXPECT_FALSE(stored.isEmpty());
    EXPECT_FALSE(stored.contains("SESS-SECRET"));
    EXPECT_TRUE(bilibili::BilibiliAccount::load_from_web_cookies());
}

TEST_F(BilibiliPanelTest, WithoutTheAccountServiceTheLoginSaysWhyAndLogoutStillWorks) {
    // A null account service makes every paste end in the load-failure warning, while logout still
    // works and leaves no credential loaded.
    panel = new BilibiliPanel(nullptr, &ball, {}, nullptr, nullptr);
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->current_page(), 0);
    paste("SESSDATA=S; bili_jct=j; buvid3=b; DedeUserID=42");
    ASSERT_TRUE(idle());
    EXPECT_EQ(responder.last(), "warn|登录失败|Cookie 登录失败：\nB站组件无法加载");
    EXPECT_TRUE(panel->cookie_button()->isEnabled());
    panel->logout_button()->click();
    EXPECT_EQ(panel->current_page(), 0);
    EXPECT_EQ(panel->status_colour(), "#f38ba8");
    EXPECT_FALSE(bilibili::BilibiliAccount::load_credential());
}

TEST_F(BilibiliPanelTest, LocalLoadWithNothingFoundThenLogoutAndReopen) {
    make_panel();
    ASSERT_TRUE(idle());
    // Both login buttons are disabled while the local load runs. They come back once it reports
    // that nothing was found.
    panel->local_button()->click();
    EXPECT_FALSE(panel->local_button()->isEnabled());
    EXPECT_FALSE(panel->cookie_button()->isEnabled());
    ASSERT_TRUE(idle());
    EXPECT_EQ(responder.last(),
              "info|提示|未找到本地 Cookie 或 Cookie 已失效。\n请先通过浏览器登录B站并保存 "
              "Cookie，\n或使用「Cookie登录」手动粘贴。");
    EXPECT_TRUE(panel->local_button()->isEnabled());
    EXPECT_TRUE(panel->cookie_button()->isEnabled());

    // With a cookie file (the browser's), "本地加载" logs in and saves the credential.
    bilibili::BilibiliAccount::export_to_web_cookies(bilibili::Credential::from_fields("S", "j", "b", "x9"));
    panel->local_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->current_page(), 1);
    EXPECT_EQ(panel->account_label()->text(), "UID: 未知");
    EXPECT_TRUE(bilibili::BilibiliAccount::load_credential());

    // Logout drops the saved credential but not the web cookie file. The fresh panel below
    // therefore logs in from that file during its start-up.
    panel->logout_button()->click();
    EXPECT_EQ(panel->current_page(), 0);
    EXPECT_EQ(panel->status_colour(), "#f38ba8");
    EXPECT_FALSE(bilibili::BilibiliAccount::load_credential());
    delete panel.data();

    // The cookie file stays, so a new panel logs in from it.
    make_panel();
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->current_page(), 1);
}

TEST_F(BilibiliPanelTest, RefreshAndCheckShowCountsCardsAndTips) {
    log_in();
    // A refresh disables its own button and turns the status "#f9e2af" until it finishes. The tip
    // that follows carries a 5000 ms duration.
    panel->refresh_button()->click();
    EXPECT_FALSE(panel->refresh_button()->isEnabled());
    EXPECT_EQ(panel->status_colour(), "#f9e2af");
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->follow_label()->text(), "已关注 2 个UP主");
    EXPECT_EQ(tips, QStringList{"B站关注|已刷新 2 个UP主的关注列表|5000"});
    EXPECT_EQ(panel->status_colour(), "#a6e3a1");

    // Nothing new: no cards, no tip.
    tips.clear();
    panel->check_button()->click();
    EXPECT_EQ(panel->update_label()->text(), "正在检查更新...");
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->update_label()->text(), "暂无新视频更新");
    EXPECT_TRUE(panel->cards().isEmpty());
    EXPECT_TRUE(tips.isEmpty());

    // Video times are set relative to clock::now(), one to three minutes back, so they fall after
    // the previous check.
    const std::int64_t now = clock::now().toSecsSinceEpoch();
    fake.add_video(1, {"BV1x", "<b>新</b>视频", "甲", now - 60, "01:00", 3});
    fake.add_video(2, {"BV2y", "另一个", "乙", now - 120, "02:00", 0});
    fake.add_video(2, {"BV2z", "第三个", "乙", now - 180, "02:00", 0});
    QSignalSpy checked(panel.data(), &BilibiliPanel::update_checked);
    panel->check_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->update_label()->text(), "发现 3 个新视频");
    // Three videos from uploaders 1 and 2 give "2 个UP主 … 3 个新视频", and update_checked fires once
    // per finished check.
    EXPECT_EQ(tips, QStringList{"B站更新|2 个UP主发布了 3 个新视频|5000"});
    EXPECT_EQ(checked.count(), 1);
    auto cards = panel->cards();
    ASSERT_EQ(cards.size(), 3);
    // The title is prefixed with the uploader's name in brackets. Its PlainText format shows the
    // markup in the title literally instead of rendering it.
    EXPECT_EQ(cards[0]->title_label()->text(), "[甲] <b>新</b>视频");
    EXPECT_EQ(cards[0]->title_label()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(cards[1]->info_label()->text().endsWith("  |  BV: BV2y"));
    // A click on the second card passes that card's BV id, as a video URL, to the link opener.
    QTest::mouseClick(cards[1], Qt::LeftButton);
    EXPECT_EQ(opened, QStringList{"https://www.bilibili.com/video/BV2y"});

    // One uploader failing: the others are shown, and the failure is said beside them.
    fake.fail_uploader(2);
    panel->check_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(
        panel->update_label()->text(),
        "发现 1 个新视频（1 个UP主检查失败：B 站拒绝了请求（访问太频繁或服务暂时不可用），请稍后再试）");
    EXPECT_TRUE(test::spin_until([&] { return panel->cards().size() == 1; }));
}

// A failed request is said in the panel, in words, and what was shown before stays.
TEST_F(BilibiliPanelTest, FailuresAreSaidAndThePreviousListAndCardsStay) {
    log_in();
    fake.add_video(1, {"BV1x", "新视频", "甲", clock::now().toSecsSinceEpoch() - 60, "01:00", 0});
    panel->refresh_button()->click();
    ASSERT_TRUE(idle());
    panel->check_button()->click();
    ASSERT_TRUE(idle());
    ASSERT_EQ(panel->cards().size(), 1);

    const QString refused = "B 站拒绝了请求（访问太频繁或服务暂时不可用），请稍后再试";
    const QString offline = "网络不通，连不上 B 站，请检查网络连接";
    const QString expired = "登录已失效，请重新登录";
    // Every uploader refused.
    fake.fail_uploader(1);
    fake.fail_uploader(2);
    tips.clear();
    panel->check_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->update_label()->text(), "检查失败: " + refused);
    EXPECT_EQ(panel->cards().size(), 1);
    EXPECT_TRUE(tips.isEmpty());

    // The session no longer accepted.
    fake.set_session("another-session");
    panel->refresh_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->follow_label()->text(), "刷新失败: " + expired);
    EXPECT_EQ(panel->account()->followings().size(), 2u);

    // No network at all (nothing listens on port 1).
    env::set("BILIBILI_API_BASE", "http://127.0.0.1:1");
    bilibili::reset_account();
    delete panel.data();
    log_in();
    ASSERT_EQ(panel->account()->followings().size(), 2u);
    panel->refresh_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->follow_label()->text(), "刷新失败: " + offline);
    EXPECT_EQ(panel->account()->followings().size(), 2u);
    panel->check_button()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->update_label()->text(), "检查失败: " + offline);
    EXPECT_TRUE(tips.isEmpty());
    EXPECT_EQ(panel->status_colour(), "#a6e3a1");
}

TEST_F(BilibiliPanelTest, OverlappingOperationsKeepTheDotYellowAndClosingDropsLateResults) {
    log_in();
    panel->refresh_button()->click();
    ASSERT_TRUE(idle());
    tips.clear();
    fake.add_video(1, {"BV1x", "t", "甲", clock::now().toSecsSinceEpoch() - 60, "01:00", 0});
    // Each account sleep now takes 500 ms, so the check and the refresh overlap. The refresh
    // finishes first, leaving one job, and the status stays yellow until that job ends.
    pause_ms = 500;
    panel->check_button()->click();
    panel->refresh_button()->click();
    EXPECT_FALSE(panel->check_button()->isEnabled());
    EXPECT_FALSE(panel->refresh_button()->isEnabled());
    ASSERT_TRUE(test::spin_until([&] { return panel->running_jobs() == 1; }));
    // The refresh is done, the check still runs.
    EXPECT_TRUE(panel->refresh_button()->isEnabled());
    EXPECT_FALSE(panel->check_button()->isEnabled());
    EXPECT_EQ(panel->status_colour(), "#f9e2af");
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->status_colour(), "#a6e3a1");

    tips.clear();
    // The state file is read before the check so its rewrite can be detected. Closing the panel
    // mid-check destroys it and nulls the QPointer; the check still finishes within 10 s and
    // rewrites the file, but no tip reaches the callback.
    const QString state = test::home() + "/web_data/bilibili_sub_state.json";
    const QByteArray before = test::read_file(state);
    panel->check_button()->click();
    panel->close();
    EXPECT_TRUE(test::spin_until([&] { return panel.isNull(); }));
    // The check ends on its worker (its calls cancelled) and records its time; the answer finds no panel.
    ASSERT_TRUE(test::spin_until([&] { return test::read_file(state) != before; }, 10000));
    QTest::qWait(50);
    EXPECT_TRUE(tips.isEmpty());
}

TEST_F(BilibiliPanelTest, PlacedBesideTheBallOrToItsLeftAtTheRightEdge) {
    // A ball at x 100, 60 wide, puts the panel at 100+60+10 = 170. At x 1530, 1600+420 would
    // overflow the 1600 px screen, so the panel goes left: 1530-10-420 = 1100. The y is the ball
    // centre 430 minus 280, which is 150. Near the edges it is held within 10 px: 10 at the top
    // and 1000-560-10 = 430 at the bottom.
    const QRect screen(0, 0, 1600, 1000);
    EXPECT_EQ(BilibiliPanel::placement(QRect(100, 400, 60, 60), QSize(420, 560), screen), QPoint(170, 150));
    EXPECT_EQ(BilibiliPanel::placement(QRect(1530, 400, 60, 60), QSize(420, 560), screen), QPoint(1100, 150));
    EXPECT_EQ(BilibiliPanel::placement(QRect(100, 10, 60, 60), QSize(420, 560), screen), QPoint(170, 10));
    EXPECT_EQ(BilibiliPanel::placement(QRect(100, 900, 60, 60), QSize(420, 560), screen), QPoint(170, 430));

    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget edge_ball;
    // On the real screen the ball sits 70 px from the available right edge, so the shown panel
    // must open on its left.
    edge_ball.setGeometry(avail.right() - 70, avail.center().y() - 30, 60, 60);
    make_panel(&edge_ball);
    panel->show();
    EXPECT_EQ(panel->x(), edge_ball.frameGeometry().x() - BilibiliPanel::WIDTH - 10);

    // Without a ball: no tips.
    delete panel.data();
    // This panel has a tip callback but no ball, and tray_tip then sends nothing.
    panel = new BilibiliPanel(
        nullptr, nullptr, [this](const QString& t, const QString&, int) { tips << t; }, nullptr,
        bilibili::account_service());
    panel->tray_tip("B站更新", "x");
    EXPECT_TRUE(tips.isEmpty());
}

}  // namespace
}  // namespace lumora
