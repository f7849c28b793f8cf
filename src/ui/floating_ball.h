#pragma once
// The feature layer of the ball: the four segments, the context menu, the centre click and
// the windows the ball opens. It is a view on the application core (app::AppCore), which
// holds the store, the task file and reminder check, the timers, the greeting policy and
// the model jobs; the ball forwards to it and to its helpers, one per feature area:
//   staging_actions    the Add and Check segments (editor windows, CheckBoard)
//   drop_actions       dropped files
//   reminder_actions   reminders, willingness popup, task manager, Daily Life
// and opens the review, the model and profile dialogs and the chat window itself. The windows
// come from the windows module as plain widgets; the ball never names their types.
#include <QPointer>
#include <QProcess>
#include <functional>

#include "api/windows_module.h"
#include "app/app_core.h"
#include "ui/ball_base.h"

namespace lumora::ui {

class DesktopActions;
class DropActions;
class KnowledgeReviewDialog;
class ReminderActions;
class StagingActions;

// Which optional components this build carries (decided when the program is built).
struct FeatureFlags {
    bool fsrs = false;
    bool llm_service = false;
    bool agent_chat = false;
    bool eudic = false;
    bool bilibili = false;
    static FeatureFlags from_build();
};

class FloatingBall : public BaseFloatingBall {
    Q_OBJECT
  public:
    // `core` must outlive the ball; call init() before use.
    explicit FloatingBall(app::AppCore& core, FeatureFlags flags = FeatureFlags::from_build(),
                          QWidget* parent = nullptr);
    ~FloatingBall() override;

    app::AppCore& core() { return _core; }
    StagingActions& staging() { return *_staging; }
    DropActions& drops() { return *_drops; }
    ReminderActions& reminder_actions() { return *_reminders; }
    DesktopActions& desktop() { return *_desktop; }

    // Segment actions (1..4): Add, Check, calculator, paint.
    void _run_fan(int n);
    void _open_calculator();
    void _open_paint();
    // The centre: the first-run dialogs when needed, then the chat window.
    void center_func() override;
    // The chat window, opened or brought forward; null when this build has none.
    QWidget* open_chat();
    void on_files_dropped(const QStringList& paths) override;
    void _show_reminder_popup(const json& reminder) override;

    // "复习" → "知识闪卡": warns when the FSRS scheduler is missing, raises a review under
    // way, otherwise starts a new review.
    void action_review();
    KnowledgeReviewDialog* review_dialog() const;
    // "复习" → "欧路生词": the Eudic panel, made anew unless one is showing; null when this
    // build has none.
    QWidget* open_eudic_panel();
    QWidget* eudic_panel() const;
    // "B站订阅": the Bilibili panel, made anew unless one is showing; null when this build has none.
    QWidget* open_bilibili_panel();
    QWidget* bilibili_panel() const;

    // "3D 数学绘图": the plotter, one at a time, brought forward when already open.
    QWidget* open_math_plot();

    // The model dialog, modal; true when it was saved. The profile dialog, modal.
    bool open_config_dialog(bool first_run);
    void open_profile_dialog(bool first_run);
    // "MCP 服务器" and "知识库", modal.
    void open_mcp_dialog();
    void open_knowledge_dialog();

  signals:
    // Runs segment n (1..4) on the UI thread; safe to emit from any thread.
    void trigger_fan_signal(int n);

  protected:
    void _setup_features() override;
    void _setup_menu() override;

  private:
    // The model or the profile changed: an open chat window builds its agent again.
    void _rebuild_chat_service();
    // Opens one of the agent's settings dialogs (it needs the agent runtime), placed clear of the ball.
    void _run_agent_settings_dialog(
        const std::function<void(const std::function<QPoint(QWidget*)>&, app::AgentRuntime*)>& run);
    // Makes a service panel (Eudic, Bilibili) from the windows module: beside `ball`, tips on its
    // tray, jobs on the core's runner, the account through the agent runtime.
    using MakePanel =
        std::function<QWidget*(WindowsModule&, QWidget* ball, TrayTipFn, app::JobRunner*, RuntimeFn)>;
    // Shows the panel kept in `panel`, made anew when there is none or it is hidden (one panel
    // at a time); a failure to make it is logged after `failure`.
    QWidget* _open_service_panel(QPointer<QWidget>& panel, const QString& failure, const MakePanel& make);

    app::AppCore& _core;
    FeatureFlags _flags;
    StagingActions* _staging = nullptr;
    DropActions* _drops = nullptr;
    ReminderActions* _reminders = nullptr;
    DesktopActions* _desktop = nullptr;
    QPointer<QWidget> _chat;  // the chat window this ball opened (also center_gui)
    QPointer<KnowledgeReviewDialog> _review_dialog;
    QPointer<QWidget> _mathplot3d_win;
    QPointer<QWidget> _eudic_panel;
    QPointer<QWidget> _bilibili_panel;
    QPointer<QProcess> _calc_process;
    QPointer<QProcess> _paint_process;
};

}  // namespace lumora::ui
