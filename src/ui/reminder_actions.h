#pragma once
// Reminders and Daily Life as the ball shows them: the popup of a due reminder and its
// willingness answer, the task manager window, the time-plan and Daily Life menus and their
// tray tips. The list, the task file, the timers and the records are the core's.
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/app_core.h"

class QMenu;

namespace lumora::ui {

class BaseFloatingBall;

class ReminderActions : public QObject {
    Q_OBJECT
  public:
    // `ball` parents and places the popups and prompts; `core` must outlive this object.
    ReminderActions(BaseFloatingBall* ball, app::AppCore& core);

    // Reads and cleans the task file once (warning when it was unusable) and follows the
    // core's reminder and Daily Life signals.
    void start();
    // The "时间规划" and "Daily Life" entries of the context menu.
    void add_menus(QMenu* menu);

    // The popup of a due reminder, shown without blocking; several may be open at once.
    void show_popup(const json& reminder);
    // Records a closed popup's answer, after asking (without blocking) for a reason when the
    // value is 2 or less.
    void answered(const QString& reminder_time, const QString& content, int value);

    void open_task_manager();
    void delete_completed_tasks();
    // Refreshes an open task manager after the list changed elsewhere.
    void refresh_task_manager();
    QWidget* task_manager() const { return _task_manager; }

    void set_life_interval(int minutes);
    void disable_life();
    QMenu* life_menu() const { return _life_menu; }

  private:
    void _update_life_menu_title();
    void _on_due(const json& reminder);

    BaseFloatingBall* _ball;
    app::AppCore& _core;
    QPointer<QWidget> _task_manager;
    QPointer<QMenu> _life_menu;
};

}  // namespace lumora::ui
