/*
 * Handles reminders and Daily Life for the ball on behalf of the application core. start()
 * connects the core's due, change and tip signals, then loads the task file. add_menus() builds
 * the time-plan and Daily Life submenus, and the slots turn due reminders into popups and answers
 * into willingness records kept by the core. The task manager comes from the windows module as a
 * plain widget, while tray tips and dialog placement go through the ball. start() must run before
 * any reminder can arrive.
 */
#include "ui/reminder_actions.h"

#include <QAction>
#include <QLoggingCategory>
#include <QMenu>
#include <exception>

#include "ui/ball_base.h"
#include "ui/dialog_seam.h"
#include "ui/reminder_popup.h"
#include "ui/window_tools.h"
#include "ui/windows_module.h"

Q_LOGGING_CATEGORY(lcReminders, "reminders")

namespace lumora::ui {

// Parented to the ball, so Qt deletes this object with it. `core` is held by reference and must
// outlive both.
ReminderActions::ReminderActions(BaseFloatingBall* ball, app::AppCore& core)
    : QObject(ball), _ball(ball), _core(core) {}

void ReminderActions::start() {
    connect(&_core, &app::AppCore::reminder_due, this, &ReminderActions::_on_due);
    connect(&_core, &app::AppCore::reminders_changed, this, &ReminderActions::refresh_task_manager);
    // Daily Life tips show for five seconds in the ball's tray; nothing else handles them here.
    connect(&_core, &app::AppCore::life_tip, this, [this](const QString& tip) {
        _ball->tray->showMessage(QStringLiteral("Daily Life 提醒"), tip, QSystemTrayIcon::Information, 5000);
    });
    const tasks::LoadResult loaded = _core.load_tasks();
    if (loaded.corrupt) dialogs::warn(_ball, loaded.warning_title, loaded.warning_text);
}

void ReminderActions::add_menus(QMenu* menu) {
    QMenu* plan = menu->addMenu(QStringLiteral("时间规划"));
    connect(plan->addAction(QStringLiteral("查看所有任务")), &QAction::triggered, this,
            &ReminderActions::open_task_manager);
    connect(plan->addAction(QStringLiteral("删除已完成工作流")), &QAction::triggered, this,
            &ReminderActions::delete_completed_tasks);
    menu->addSeparator();
    // The title starts as this fixed text. Only picking an interval or turning Daily Life off
    // rewrites it from the core's state.
    _life_menu = menu->addMenu(QStringLiteral("Daily Life: 开（60分钟）"));
    // Adds one action per interval the core offers, each capturing its own minutes by value.
    for (int minutes : _core.life_intervals()) {
        QAction* a = _life_menu->addAction(QStringLiteral("%1分钟间隔").arg(minutes));
        connect(a, &QAction::triggered, this, [this, minutes] { set_life_interval(minutes); });
    }
    connect(_life_menu->addAction(QStringLiteral("关闭Daily Life")), &QAction::triggered, this,
            &ReminderActions::disable_life);
}

void ReminderActions::_on_due(const json& reminder) {
    // The alert sounds before the popup is built. A throwing popup is only logged, so the signal's
    // emitter is not disturbed.
    _play_alert_sound();
    try {
        show_popup(reminder);
    } catch (const std::exception& e) {
        qCWarning(lcReminders).noquote() << QStringLiteral("[Reminder] 弹窗异常: %1").arg(e.what());
    }
}

void ReminderActions::refresh_task_manager() {
    // Refreshes only a window that exists and is visible, passing false. delete_completed_tasks
    // passes true instead.
    if (QWidget* win = _task_manager; win && win->isVisible())
        windows_module().refresh_task_manager(win, false);
}

void ReminderActions::open_task_manager() {
    QWidget* win = nullptr;
    try {
        // The windows module throws ModuleUnavailable when it cannot supply the manager; the
        // message is shown and nothing opens. Each call makes a new window, and _task_manager
        // keeps the latest one.
        win = windows_module().make_task_manager(_core.reminders(), [this] { _core.write_tasks(); });
    } catch (const app::ModuleUnavailable& e) {
        dialogs::warn(_ball, QStringLiteral("提示"), QString::fromStdString(e.what()));
        return;
    }
    win->setAttribute(Qt::WA_DeleteOnClose);
    _task_manager = win;
    win->show();
    win->raise();
    win->activateWindow();
}

void ReminderActions::delete_completed_tasks() {
    // An empty list gets a notice before any confirmation is asked, and the confirmation defaults
    // to no.
    if (_core.reminders().empty()) {
        dialogs::inform(_ball, QStringLiteral("提示"), QStringLiteral("暂无任务可删除！"));
        return;
    }
    if (!dialogs::ask_yes_no(_ball, QStringLiteral("确认删除"),
                             QStringLiteral("是否确定删除所有已完成的任务？"), false))
        return;
    _core.remove_completed_tasks();
    if (QWidget* win = _task_manager) windows_module().refresh_task_manager(win, true);
    dialogs::inform(_ball, QStringLiteral("成功"), QStringLiteral("已删除所有已完成的任务！"));
}

// ---- Daily Life ----

void ReminderActions::set_life_interval(int minutes) {
    _core.set_life_interval(minutes);
    // The title follows the core's state, not the argument, so it shows what the core holds.
    _update_life_menu_title();
    _ball->tray->showMessage(QStringLiteral("日常生活提醒已开启"),
                             QStringLiteral("间隔：%1 分钟").arg(minutes), QSystemTrayIcon::Information,
                             3000);
}

void ReminderActions::disable_life() {
    _core.disable_life();
    _update_life_menu_title();
    _ball->tray->showMessage(QStringLiteral("日常生活提醒已关闭"), QString(), QSystemTrayIcon::Information,
                             3000);
}

void ReminderActions::_update_life_menu_title() {
    if (!_life_menu) return;
    if (_core.life_enabled())
        _life_menu->setTitle(QStringLiteral("Daily Life: 开 (%1分钟)").arg(_core.life_interval_minutes()));
    else
        _life_menu->setTitle(QStringLiteral("Daily Life: 关"));
}

// ---- the reminder popup and the willingness record ----

void ReminderActions::show_popup(const json& reminder) {
    auto* popup = new ReminderPopup(reminder, _ball);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->move(_ball->_get_safe_dialog_position(popup));
    // Time and content are copied before showing, so the answer never reads the popup after it
    // deletes itself on close.
    const QString time = popup->reminder_time();
    const QString content = popup->content();
    connect(popup, &ReminderPopup::answered, this,
            [this, time, content](int value) { answered(time, content, value); });
    popup->show();
    popup->raise();
    popup->activateWindow();
}

void ReminderActions::answered(const QString& reminder_time, const QString& content, int value) {
    // Values above 2 are recorded at once with an empty reason. For example, value 2 opens the
    // prompt, and a cancelled prompt still records an empty reason.
    if (value > 2) {
        _core.record_willingness(reminder_time, content, value, QString());
        return;
    }
    // Not a modal loop: several popups closing in the same second each get their own prompt.
    // The prompt may outlive the ball; the core outlives both.
    app::AppCore* core = &_core;
    dialogs::ask_text_async(
        _ball, QStringLiteral("记录原因"), QStringLiteral("意愿值为 %1，请简要说明原因：").arg(value),
        QString(), [core, reminder_time, content, value](std::optional<QString> reason) {
            core->record_willingness(reminder_time, content, value, reason.value_or(QString()));
        });
}

}  // namespace lumora::ui
