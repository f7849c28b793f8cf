#pragma once
// The Bilibili panel: a small dark panel beside the ball in which the user logs in with the
// site's cookies, refreshes the followed uploaders and checks them for new videos. All work is
// the account's, run as jobs off the UI thread; each operation disables only its own buttons, so
// a refresh and a check may overlap. A closed panel cancels its jobs and drops their answers.
#include <QFrame>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <memory>

#include "api/bilibili_subscriptions.h"
#include "app/job_runner.h"
#include "funcUI/service_panel.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

Q_DECLARE_METATYPE(lumora::bilibili::UpdateCheckResult)

namespace lumora::ui {

// One new video: "[author] title" and its time and id; a left click opens its page.
class BilibiliVideoCard : public QFrame {
    Q_OBJECT
  public:
    explicit BilibiliVideoCard(const bilibili::VideoUpdate& video, QWidget* parent = nullptr);
    const bilibili::VideoUpdate& video() const { return _video; }
    QLabel* title_label() const { return _title; }
    QLabel* info_label() const { return _info; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    bilibili::VideoUpdate _video;
    QLabel* _title = nullptr;
    QLabel* _info = nullptr;
};

class BilibiliPanel : public QWidget {
    Q_OBJECT
  public:
    static constexpr int WIDTH = 420;
    static constexpr int HEIGHT = 560;
    static constexpr int TRAY_TIP_MS = 5000;

    // `floating_ball` places the panel and `tray_tip` reaches its tray (both may be absent);
    // `jobs` runs the account's operations and must outlive the panel (null: the panel runs its own);
    // `service` is the account's (the agent runtime's); without it the panel can only say so.
    explicit BilibiliPanel(QWidget* parent = nullptr, QWidget* floating_ball = nullptr, TrayTip tray_tip = {},
                           app::JobRunner* jobs = nullptr,
                           std::shared_ptr<bilibili::SubscriptionService> service = nullptr);
    ~BilibiliPanel() override;

    // Beside the ball (`ball` in screen coordinates): to its right, or to its left when the
    // right side would leave `available`; kept 10 px inside its top and bottom.
    static QPoint placement(const QRect& ball, QSize panel, const QRect& available);

    // ---- actions (also reached from the panel's controls) ----
    void _on_cookie_login();
    void _on_local_load();
    void _on_logout();
    void _on_refresh_followings();
    void _on_check_updates();
    void _position_near_ball();
    // A tip on the ball's tray for 5000 ms; nothing without a ball.
    void tray_tip(const QString& title, const QString& message);

    // ---- state (for the ball and tests) ----
    // The account once the start-up load has finished; null before.
    std::shared_ptr<bilibili::Subscription> account() const { return _account; }
    QString status_colour() const { return _dot_colour; }
    int current_page() const;  // 0 login, 1 main
    int running_jobs() const { return _jobs.running(); }
    bool start_up_done() const { return _start_up_done; }
    QLabel* account_label() const { return _account_label; }
    QLabel* follow_label() const { return _follow_label; }
    QLabel* update_label() const { return _update_label; }
    QPushButton* cookie_button() const { return _cookie_button; }
    QPushButton* local_button() const { return _local_button; }
    QPushButton* logout_button() const { return _logout_button; }
    QPushButton* check_button() const { return _check_button; }
    QPushButton* refresh_button() const { return _refresh_button; }
    QPushButton* close_button() const { return _close_button; }
    QList<BilibiliVideoCard*> cards() const;

  signals:
    // A check found at least one new video.
    void update_checked(const lumora::bilibili::UpdateCheckResult& result);

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _build_ui();
    void _start_up_load();
    void _refresh_login_view();
    // Green when logged in, red when not; yellow while any operation runs.
    void _set_dot();
    void _paint_dot(const QString& colour);
    void _show_cards(const std::vector<bilibili::VideoUpdate>& videos);
    // After a login that gave a credential: adopted (without the saved followings) and shown.
    void _adopt(const bilibili::Credential& credential);
    bool _logged_in() const;

    QPointer<QWidget> _floating_ball;
    TrayTip _tray_tip;
    PanelJobs _jobs;
    std::shared_ptr<bilibili::SubscriptionService> _service;
    std::shared_ptr<bilibili::Subscription> _account;
    bool _start_up_done = false;
    bool _closed = false;
    QString _dot_colour;
    QPoint _drag_origin;
    bool _dragging = false;

    QWidget* _title_bar = nullptr;
    QLabel* _status_dot = nullptr;
    QPushButton* _close_button = nullptr;
    QStackedWidget* _stack = nullptr;
    QPushButton* _cookie_button = nullptr;
    QPushButton* _local_button = nullptr;
    QLabel* _account_label = nullptr;
    QPushButton* _logout_button = nullptr;
    QLabel* _follow_label = nullptr;
    QPushButton* _check_button = nullptr;
    QPushButton* _refresh_button = nullptr;
    QLabel* _update_label = nullptr;
    QVBoxLayout* _cards_layout = nullptr;
};

}  // namespace lumora::ui
