// Reminders and Daily Life prompts of the ball: the task file, the one-second check, the
// time-plan menu and the tips in the tray.
#include <QAction>
#include <QLoggingCategory>
#include <QMenu>

#include "funcUI/dialog_seam.h"
#include "funcUI/taskManager.h"
#include "platform/clock.h"
#include "ui/floating_ball.h"
#include "ui/reminder_popup.h"
#include "ui/window_tools.h"

Q_DECLARE_LOGGING_CATEGORY(lcFloatingBall)

namespace lumora::ui {

// Connects to the core's signals before loading the task file. The reminder timer belongs to the
// core and is only kept here. When the load reports the file corrupt, the user sees the warning
// title and text the core supplies.
void FloatingBall::_setup_reminders() {
    connect(_core, &app::AppCore::reminder_due, this, &FloatingBall::_on_reminder_due);
    connect(_core, &app::AppCore::reminders_changed, this, &FloatingBall::_on_reminders_changed);
    _reminder_timer = _core->reminder_timer();
    const tasks::LoadResult loaded = _core->load_tasks();
    if (loaded.corrupt) dialogs::warn(this, loaded.warning_title, loaded.warning_text);
}

// The Daily Life timer also belongs to the core. The ball keeps a handle to it and shows each tip
// the core emits in the tray.
void FloatingBall::_setup_life_prompts() {
    _life_timer = _core->life_timer();
    connect(_core, &app::AppCore::life_tip, this, &FloatingBall::_on_life_tip);
}

// The current time comes from the platform clock, so the same text can parse differently at
// different moments.
tasks::ParsedTime FloatingBall::_parse_time_input(const QString& text) {
    return tasks::parse_time_input(text, clock::now());
}

void FloatingBall::_write_task_file() {
    _core->write_tasks();
}

void FloatingBall::_check_reminders() {
    // The due check itself runs in the core. Reminders found due come back through the
    // reminder_due signal to _on_reminder_due.
    _core->check_reminders(clock::now());
}

void FloatingBall::_on_reminder_due(const json& reminder) {
    // The sound plays before the popup is built, so a popup that throws still leaves the alert
    // heard. The exception is logged and not passed back to the signal.
    _play_alert_sound();
    try {
        _show_reminder_popup(reminder);
    } catch (const std::exception& e) {
        qCWarning(lcFloatingBall).noquote() << QStringLiteral("[Reminder] 弹窗异常: %1").arg(e.what());
    }
}

void FloatingBall::_on_reminders_changed() {
    // Only a manager window that still exists and is showing is refreshed. Once the window is
    // deleted on close, the cast yields null and nothing happens.
    if (auto* win = qobject_cast<TaskManageWindow*>(task_manage_win.data()); win && win->isVisible())
        win->refresh();
}

void FloatingBall::_open_task_manager() {
    // Each call makes a new window, and task_manage_win keeps only the latest one. The callback
    // lets the window have the core write the task file.
    auto* win = new TaskManageWindow(_reminders, [this] { _write_task_file(); });
    win->setAttribute(Qt::WA_DeleteOnClose);
    task_manage_win = win;
    win->show();
    win->raise();
    win->activateWindow();
}

void FloatingBall::_delete_completed_tasks() {
    // An empty list gets a notice and returns before any question is asked. The confirmation
    // defaults to no (false).
    if (_reminders.empty()) {
        dialogs::inform(this, QStringLiteral("提示"), QStringLiteral("暂无任务可删除！"));
        return;
    }
    if (!dialogs::ask_yes_no(this, QStringLiteral("确认删除"),
                             QStringLiteral("是否确定删除所有已完成的任务？"), false))
        return;
    _core->remove_completed_tasks();
    // Refreshes with true after a deletion, whether or not the window is visible.
    if (auto* win = qobject_cast<TaskManageWindow*>(task_manage_win.data())) win->refresh(true);
    dialogs::inform(this, QStringLiteral("成功"), QStringLiteral("已删除所有已完成的任务！"));
}

// ---- Daily Life ----

void FloatingBall::_set_life_interval(int minutes) {
    // The menu title is rebuilt from the core's state afterwards rather than from the argument.
    _core->set_life_interval(minutes);
    _update_life_menu_title();
    tray->showMessage(QStringLiteral("日常生活提醒已开启"), QStringLiteral("间隔：%1 分钟").arg(minutes),
                      QSystemTrayIcon::Information, 3000);
}

void FloatingBall::_disable_life_reminder() {
    _core->disable_life();
    _update_life_menu_title();
    tray->showMessage(QStringLiteral("日常生活提醒已关闭"), QString(), QSystemTrayIcon::Information, 3000);
}

void FloatingBall::_update_life_menu_title() {
    // The menu is null until it has been built. For example, when enabled with 30 minutes the
    // title reads "Daily Life: 开 (30分钟)".
    if (!_life_menu) return;
    if (_core->life_enabled())
        _life_menu->setTitle(QStringLiteral("Daily Life: 开 (%1分钟)").arg(_core->life_interval_minutes()));
    else
        _life_menu->setTitle(QStringLiteral("Daily Life: 关"));
}

void FloatingBall::_on_life_timer() {
    _core->on_life_timer();
}

void FloatingBall::_on_life_tip(const QString& tip) {
    tray->showMessage(QStringLiteral("Daily Life 提醒"), tip, QSystemTrayIcon::Information, 5000);
}

// ---- the reminder popup and the willingness record ----

void FloatingBall::_show_reminder_popup(const json& reminder) {
    auto* popup = new ReminderPopup(reminder, this);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->move(_get_safe_dialog_position(popup));
    // Time and content are read now and captured by value. The answer handler therefore never
    // touches the popup, which deletes itself on close.
    const QString time = popup->reminder_time();
    const QString content = popup->content();
    connect(popup, &ReminderPopup::answered, this,
            [this, time, content](int value) { _on_reminder_answered(time, content, value); });
    popup->show();
    popup->raise();
    popup->activateWindow();
}

void FloatingBall::_on_reminder_answered(const QString& reminder_time, const QString& content, int value) {
    // Needs nothing of the ball: the reason prompt may outlive it.
    auto record = [reminder_time, content, value](const QString& reason) {
        QString error;
        try {
            const json entry =
                tasks::make_willingness_record(reminder_time, content, value, reason, clock::now());
            // A failed append returns false with `error` filled and falls through to the log line,
            // as an exception does.
            if (tasks::append_willingness(entry, &error)) return;
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        qCWarning(lcFloatingBall).noquote() << QStringLiteral("[Reminder] 记录意愿异常: %1").arg(error);
    };
    // Answers above 2 are recorded at once with an empty reason. For example, value 1 opens the
    // reason prompt, and cancelling it yields nullopt, which is still recorded with an empty
    // reason.
    if (value > 2) {
        record(QString());
        return;
    }
    // Not a modal loop: several popups closing in the same second each get their own prompt.
    dialogs::ask_text_async(this, QStringLiteral("记录原因"),
                            QStringLiteral("意愿值为 %1，请简要说明原因：").arg(value), QString(),
                            [record](std::optional<QString> reason) { record(reason.value_or(QString())); });
}

}  // namespace lumora::ui
