// Reminders and Daily Life prompts of the ball: the task file, the one-second check, the
// time-plan menu and the tips in the tray.
#include <QAction>
#include <QLoggingCategory>
#include <QMenu>
#include <QRandomGenerator>

#include "funcUI/dialog_seam.h"
#include "funcUI/taskManager.h"
#include "platform/clock.h"
#include "ui/floating_ball.h"
#include "ui/reminder_popup.h"
#include "ui/window_tools.h"

Q_DECLARE_LOGGING_CATEGORY(lcFloatingBall)

namespace lumora::ui {

namespace {
constexpr int kReminderTickMs = 1000;
constexpr int kLifeStartMinutes = 60;
}  // namespace

void FloatingBall::_setup_reminders() {
    _reminders.clear();
    _reminder_timer = new QTimer(this);
    connect(_reminder_timer, &QTimer::timeout, this, &FloatingBall::_check_reminders);
    _reminder_timer->start(kReminderTickMs);
    _task_file = std::make_unique<tasks::TaskFile>();
    tasks::LoadResult loaded = _task_file->load_and_clean();
    _reminders = std::move(loaded.records);
    if (loaded.corrupt) dialogs::warn(this, loaded.warning_title, loaded.warning_text);
}

void FloatingBall::_setup_life_prompts() {
    _life_reminder_enabled = true;
    _quotes_file = tasks::default_quotes_path();
    _life_time_interval = {5, 20, 60};
    _life_timer = new QTimer(this);
    _life_timer->setSingleShot(true);
    connect(_life_timer, &QTimer::timeout, this, &FloatingBall::_on_life_timer);
    _life_timer->start(kLifeStartMinutes * 60 * 1000);
}

tasks::ParsedTime FloatingBall::_parse_time_input(const QString& text) {
    return tasks::parse_time_input(text, clock::now());
}

void FloatingBall::_write_task_file() {
    QString error;
    if (!_task_file->write(_reminders, &error))
        qCWarning(lcFloatingBall).noquote() << QStringLiteral("写入任务文件失败: %1").arg(error);
}

void FloatingBall::_check_reminders() {
    const QDateTime now = clock::now();
    for (size_t index : tasks::due_reminders(_reminders, now)) {
        // The popup may run a nested dialog; work on a copy of the record, then mark the
        // entry in the list, which stays where it is.
        const json reminder = _reminders[index];
        _play_alert_sound();
        try {
            _show_reminder_popup(reminder);
        } catch (const std::exception& e) {
            qCWarning(lcFloatingBall).noquote() << QStringLiteral("[Reminder] 弹窗异常: %1").arg(e.what());
        }
        if (index < _reminders.size()) tasks::mark_fired(_reminders[index], now);
    }
    _write_task_file();
    if (auto* win = qobject_cast<TaskManageWindow*>(task_manage_win.data()); win && win->isVisible()) win->refresh();
}

void FloatingBall::_open_task_manager() {
    auto* win = new TaskManageWindow(_reminders, [this] { _write_task_file(); });
    win->setAttribute(Qt::WA_DeleteOnClose);
    task_manage_win = win;
    win->show();
    win->raise();
    win->activateWindow();
}

void FloatingBall::_delete_completed_tasks() {
    if (_reminders.empty()) {
        dialogs::inform(this, QStringLiteral("提示"), QStringLiteral("暂无任务可删除！"));
        return;
    }
    if (!dialogs::ask_yes_no(this, QStringLiteral("确认删除"), QStringLiteral("是否确定删除所有已完成的任务？"), false))
        return;
    tasks::remove_completed(_reminders);
    _write_task_file();
    if (auto* win = qobject_cast<TaskManageWindow*>(task_manage_win.data())) win->refresh(true);
    dialogs::inform(this, QStringLiteral("成功"), QStringLiteral("已删除所有已完成的任务！"));
}

// ---- Daily Life ----

void FloatingBall::_set_life_interval(int minutes) {
    _life_reminder_enabled = true;
    _life_timer->start(minutes * 60 * 1000);
    _update_life_menu_title();
    tray->showMessage(QStringLiteral("日常生活提醒已开启"), QStringLiteral("间隔：%1 分钟").arg(minutes),
                      QSystemTrayIcon::Information, 3000);
}

void FloatingBall::_disable_life_reminder() {
    _life_reminder_enabled = false;
    _life_timer->stop();
    _update_life_menu_title();
    tray->showMessage(QStringLiteral("日常生活提醒已关闭"), QString(), QSystemTrayIcon::Information, 3000);
}

void FloatingBall::_update_life_menu_title() {
    if (!_life_menu) return;
    if (_life_reminder_enabled)
        _life_menu->setTitle(QStringLiteral("Daily Life: 开 (%1分钟)").arg(_life_timer->interval() / 60000));
    else
        _life_menu->setTitle(QStringLiteral("Daily Life: 关"));
}

void FloatingBall::_on_life_timer() {
    const QStringList tips = tasks::load_life_tips(_quotes_file);
    if (!tips.isEmpty()) {
        const QString tip = tips.at(static_cast<int>(QRandomGenerator::global()->bounded(tips.size())));
        tray->showMessage(QStringLiteral("Daily Life 提醒"), tip, QSystemTrayIcon::Information, 5000);
    }
    if (_life_reminder_enabled) _life_timer->start();
}

// ---- the reminder popup and the willingness record ----

void FloatingBall::_show_reminder_popup(const json& reminder) {
    auto* popup = new ReminderPopup(reminder, this);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->move(_get_safe_dialog_position(popup));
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
            const json entry = tasks::make_willingness_record(reminder_time, content, value, reason, clock::now());
            if (tasks::append_willingness(entry, &error)) return;
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        qCWarning(lcFloatingBall).noquote() << QStringLiteral("[Reminder] 记录意愿异常: %1").arg(error);
    };
    if (value > 2) {
        record(QString());
        return;
    }
    // Not a modal loop: several popups closing in the same second each get their own prompt.
    dialogs::ask_text_async(this, QStringLiteral("记录原因"), QStringLiteral("意愿值为 %1，请简要说明原因：").arg(value),
                            QString(), [record](std::optional<QString> reason) { record(reason.value_or(QString())); });
}

}  // namespace lumora::ui
