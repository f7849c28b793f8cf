#pragma once
// The feature layer of the ball: the four segments and their actions, the context menu,
// the centre click, the timers, and the windows the ball opens. Its methods are spread over
// one source file per feature area:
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
#include <list>
#include <memory>
#include <vector>

#include "storage/storage.h"
#include "storage/task_file.h"
#include "ui/ai_worker.h"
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
  public:
    explicit FloatingBall(QWidget* parent = nullptr, FeatureFlags flags = FeatureFlags::from_build());
    ~FloatingBall() override;

    // The ball's store, lent to the editor windows and the chat window.
    std::unique_ptr<storage::Storage> manager;

    bool _fsrs_available = false;
    bool _llm_service_available = false;
    bool _agent_chat_available = false;
    bool _bilibili_available = false;
    bool _eudic_available = false;

    // The shared LLM service, fetched on first use and cached; null when unavailable (a
    // later call tries again).
    std::shared_ptr<ai::LLMService> _get_llm_service();
    // Runs `task` on an _AIWorker; `on_result` / `on_error` run on the UI thread. The
    // worker is kept until it has finished.
    _AIWorker* _start_ai_worker(_AIWorker::Task task, std::function<void(const QVariant&)> on_result,
                                std::function<void(const QString&)> on_error);
    // Waits for running workers (at quit).
    void _wait_for_workers(int msecs_each);

    // Segment actions (1..4).
    void _run_fan(int n);
    void _open_calculator();
    void _open_paint();

    // The proactive greeting: default text for an hour of the day.
    static QString _greeting_for_hour(int hour);
    void _on_proactive_timer();

    // Menu steps after the model or profile dialog saved.
    void _on_config_saved();
    void _on_profile_saved();
    void _rebuild_chat_service();

    void center_func() override;

    QProcess* calc_process = nullptr;
    QProcess* mspaint_process = nullptr;
    QTimer* _proactive_timer = nullptr;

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
    tasks::ReminderList _reminders;
    QTimer* _reminder_timer = nullptr;
    std::unique_ptr<tasks::TaskFile> _task_file;
    bool _life_reminder_enabled = true;
    std::vector<int> _life_time_interval{5, 20, 60};
    QTimer* _life_timer = nullptr;
    QString _quotes_file;
    QMenu* _life_menu = nullptr;
    QPointer<QWidget> task_manage_win;

    void _setup_reminders();
    void _setup_life_prompts();
    // One tick of the reminder check: fires due reminders, rewrites the task file and
    // refreshes an open task manager.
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
    FeatureFlags _flags;
    std::shared_ptr<ai::LLMService> _llm_service;
    std::list<QPointer<_AIWorker>> _workers;
};

}  // namespace lumora::ui
