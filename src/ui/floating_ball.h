#pragma once
// The feature layer of the ball: the four segments and their actions, the context menu,
// the centre click, and the windows the ball opens. The state behind them (the store, the
// task file and reminder check, the timers, the model jobs) lives in the application core
// (app::AppCore); the ball shows it and forwards to it. Its methods are spread over one
// source file per feature area:
//   floating_ball.cpp            wiring, menus, centre click, calculator and paint, greeting
//   floating_ball_staging.cpp    the Add and Check segments (editor windows, CheckBoard)
//   floating_ball_review.cpp     knowledge review and AI flashcards
//   floating_ball_reminders.cpp  reminders, willingness popup, Daily Life
//   floating_ball_drops.cpp      dropped files
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QVariant>
#include <functional>
#include <memory>
#include <vector>

#include "app/app_core.h"
#include "storage/storage.h"
#include "storage/task_file.h"
#include "ui/ball_base.h"

class QAction;
class QDialog;
class QListWidgetItem;
class QMenu;

namespace lumora::ai {
class LLMService;
}

namespace lumora::ui {

// Which optional components this build carries (decided when the program is built).
struct FeatureFlags {
    bool fsrs = false;
    bool llm_service = false;
    bool agent_chat = false;
    bool bilibili = false;
    bool eudic = false;
    static FeatureFlags from_build();
};

class FloatingBall : public BaseFloatingBall {
    Q_OBJECT
    // Declared first: the members below refer into the core.
    std::unique_ptr<app::AppCore> _owned_core;
    app::AppCore* _core;

  public:
    // Without `core` the ball makes and owns one built for `flags`.
    explicit FloatingBall(QWidget* parent = nullptr, FeatureFlags flags = FeatureFlags::from_build(),
                          app::AppCore* core = nullptr);
    ~FloatingBall() override;

    // The application core the ball is a view on (the chat window and panels attach here).
    app::AppCore& core() { return *_core; }

    // The core's store, lent to the editor windows and the chat window; opened after the
    // ball's first paint, or at first use when that comes earlier.
    app::StoreRef manager;

    bool _fsrs_available = false;
    bool _llm_service_available = false;
    bool _agent_chat_available = false;
    bool _bilibili_available = false;
    bool _eudic_available = false;

    // The core's shared LLM service; null when unavailable (a later call tries again).
    std::shared_ptr<ai::LLMService> _get_llm_service();
    // Runs `task` on the core's job runner; `on_result` / `on_error` run on the UI thread
    // while the ball lives and the job was not cancelled.
    app::JobId _start_ai_worker(app::JobTask task, std::function<void(const QVariant&)> on_result,
                                std::function<void(const QString&)> on_error);
    // Waits for running jobs, at most `msecs` (< 0: without limit), without cancelling them.
    void _wait_for_workers(int msecs);

    // Segment actions (1..4).
    void _run_fan(int n);
    void _open_calculator();
    void _open_paint();

    // The proactive greeting: default text for an hour of the day.
    static QString _greeting_for_hour(int hour) { return app::AppCore::greeting_for_hour(hour); }
    void _on_proactive_timer();

    // Menu steps after the model or profile dialog saved.
    void _on_config_saved();
    void _on_profile_saved();
    void _rebuild_chat_service();

    void center_func() override;

    QProcess* calc_process = nullptr;
    QProcess* mspaint_process = nullptr;
    QTimer* _proactive_timer = nullptr;  // the core's

    // ---- staging capture and record browser (floating_ball_staging.cpp) ----
    // Editor windows belong to the ball (they are top-level windows without a Qt parent).
    struct _LogWindowDeleter {
        void operator()(class LogEditWindow* window) const;
    };
    // The editor windows opened from the Add segment; hidden ones leave at the next Add.
    std::vector<std::unique_ptr<LogEditWindow, _LogWindowDeleter>> _log_windows;
    QPointer<QDialog> dialog2;                       // the open CheckBoard
    QPointer<class ScrollableTooltipList> log_list;  // its record list
    std::vector<storage::TXTLog> active_logs;        // the records listed, in file order
    QPointer<QDialog> _summary_dialog;               // the last "AI 总结" dialog

    // Add: a new editor window with the smallest free number.
    void action_add_log();
    // Check: opens the CheckBoard, or closes it when it is open.
    void action_check_log();
    void _load_log_list();
    void _copy_log_text(QListWidgetItem* item);
    void _mark_selected_logs_deleted();
    void _edit_selected_log();
    void _summarize_logs();

    // ---- knowledge review (floating_ball_review.cpp) ----
    // The open review dialog; it holds the whole review state.
    QPointer<class KnowledgeReviewDialog> _review_dialog;
    // "复习" → "知识闪卡": warns when the FSRS scheduler is missing, raises a review under
    // way, otherwise starts a new review.
    void action_review();

    // ---- reminders and Daily Life (floating_ball_reminders.cpp) ----
    // The core's reminder list, shared by reference with the task manager window.
    tasks::ReminderList& _reminders;
    QTimer* _reminder_timer = nullptr;  // the core's one-second check
    QTimer* _life_timer = nullptr;      // the core's Daily Life timer
    QMenu* _life_menu = nullptr;
    QPointer<QWidget> task_manage_win;

    void _setup_reminders();
    void _setup_life_prompts();
    // One tick of the reminder check (the core's): fires due reminders, rewrites the task
    // file and refreshes an open task manager.
    void _check_reminders();
    void _write_task_file();
    static tasks::ParsedTime _parse_time_input(const QString& text);
    void _open_task_manager();
    void _delete_completed_tasks();
    void _set_life_interval(int minutes);
    void _disable_life_reminder();
    void _update_life_menu_title();
    void _on_life_timer();
    // The popup of a due reminder, shown without blocking; several may be open at once.
    void _show_reminder_popup(const json& reminder) override;
    // Records a closed popup's answer in the day's willingness file, after asking (without
    // blocking) for a reason when the value is 2 or less.
    void _on_reminder_answered(const QString& reminder_time, const QString& content, int value);

    // ---- dropped files (floating_ball_drops.cpp) ----
    // Each path by its extension, in the order received; a failing file does not stop the rest.
    void on_files_dropped(const QStringList& paths) override;
    enum class CsvChoice { Import, OpenInVSCode, Cancel };
    // The "处理 CSV 文件" dialog; closing it counts as opening in VS Code.
    CsvChoice _ask_csv_choice(const QString& path);
    // Imports a time plan into the reminder list and shows the outcome; false when refused.
    bool import_time_plan_from_csv(const QString& path);
    void _open_in_vscode(const QString& path);
    struct QuestionTag {
        bool accepted = false;
        QString question;
        QString tag;
    };
    // The "设置卡片信息" dialog: the trimmed question and tag ("待分配" when empty).
    QuestionTag show_question_tag_dialog(const QString& filename, const QString& file_content);
    // A code or text file as a knowledge card, after the question dialog.
    void _import_file_as_card(const QString& path, bool is_code);
    // A PDF or Word file: a prepared question in the chat's input box, not sent.
    void _ask_chat_about_document(const QString& path);

    // ---- model and personalisation dialogs (floating_ball_settings.cpp) ----
    // The model dialog, modal; true when it was saved.
    bool _open_config_dialog(bool first_run);
    void _open_profile_dialog(bool first_run);
    // Whether the personalisation dialog has been completed or skipped once.
    static bool _profile_configured();

  signals:
    // Runs segment n (1..4) on the UI thread; safe to emit from any thread.
    void trigger_fan_signal(int n);

  protected:
    void _setup_features() override;
    void _setup_menu() override;

    // Menu entries, in their final order; features that are not built leave theirs out.
    void _build_menu();

  private:
    // The core announced a due reminder: alert and popup.
    void _on_reminder_due(const json& reminder);
    void _on_reminders_changed();
    void _on_life_tip(const QString& tip);

    FeatureFlags _flags;
};

}  // namespace lumora::ui
