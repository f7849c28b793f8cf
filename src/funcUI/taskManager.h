#pragma once
// The task manager window: the ball's reminder list as a tree of branches, edited in place.
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>

#include "storage/task_file.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace lumora::ui {

class TaskManageWindow : public QWidget {
    Q_OBJECT
  public:
    // Tree item data in column 0: Qt::UserRole holds a task's record index; this role
    // holds a branch path (for a task, the path of the node it hangs under).
    static constexpr int BRANCH_PATH_ROLE = Qt::UserRole + 1;

    // Writes the shared list to the task file (the ball's _write_task_file).
    using WriteTaskFile = std::function<void()>;
    // `reminders` is the ball's list and must outlive the window; every change is made to it.
    TaskManageWindow(tasks::ReminderList& reminders, WriteTaskFile write_task_file,
                     QWidget* parent = nullptr);

    // Rebuilds the tree (keeping selection and expansion unless full_rebuild), the button
    // states and the day's progress. The ball calls it every second while the window shows.
    void refresh(bool full_rebuild = false);

    // One tick of the progress timer: advances the bars and completes timed tasks whose
    // duration is over.
    void update_progress();

    bool can_undo() const { return snapshot_.has_value(); }
    QTreeWidget* tree() const { return tree_; }
    QPushButton* button(const QString& text) const;
    QProgressBar* day_progress_bar() const { return day_bar_; }
    QLabel* day_progress_label() const { return day_label_; }
    // The item of a task (by record index) or of a branch (by path) in the current tree.
    QTreeWidgetItem* task_item(size_t index) const;
    QTreeWidgetItem* branch_item(const QString& path) const;
    QProgressBar* task_progress_bar(size_t index) const;
    bool progress_timer_active() const { return progress_timer_.isActive(); }

    // The actions of the buttons and of a double click (public so tests can drive them).
    void undo();
    void move_selected();
    void add_branch();
    void complete_selected();
    void restore_selected();
    void delete_selected();
    void clear_trash();
    void export_daily_summary();
    void edit_item(QTreeWidgetItem* item);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // What an item stands for, captured before any dialog opens: the tree may be rebuilt
    // while a dialog is up, so items are looked up again afterwards, never kept.
    struct Key {
        enum Kind { None, Task, Branch } kind = None;
        size_t index = 0;
        QString path;
    };
    Key key_of(const QTreeWidgetItem* item) const;
    Key selected_key() const;
    json* task_at(const Key& key);
    void take_snapshot();
    void write();
    void refresh_tree(bool full_rebuild);
    void update_buttons();
    void update_day_progress();
    void clear_progress_bars();
    void build_skeleton();
    void edit_root_goal();
    void edit_task(size_t index);
    void rename_branch(const QString& path);
    bool in_trash(const Key& key) const;

    tasks::ReminderList& reminders_;
    WriteTaskFile write_task_file_;
    std::optional<tasks::ReminderList> snapshot_;

    QTreeWidget* tree_ = nullptr;
    QTreeWidgetItem* root_ = nullptr;
    QTreeWidgetItem* trash_ = nullptr;
    QTreeWidgetItem* trunk_ = nullptr;
    QTreeWidgetItem* pending_ = nullptr;
    QTreeWidgetItem* completed_ = nullptr;
    QProgressBar* day_bar_ = nullptr;
    QLabel* day_label_ = nullptr;
    std::map<QString, QPushButton*> buttons_;
    struct Bar {
        QPointer<QProgressBar> bar;
        QDateTime start;
    };
    std::map<size_t, Bar> bars_;
    QTimer progress_timer_;
};

}  // namespace lumora::ui
