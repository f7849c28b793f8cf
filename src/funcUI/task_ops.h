#pragma once
// What the task manager does to the reminder list, without any widget: the branch layout of
// the tree, path rewrites, the trash, progress arithmetic and the daily summary. The window
// only turns these into tree items and dialogs.
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <set>
#include <vector>

#include "storage/task_file.h"

namespace lumora::tasks {

inline const QString ROOT_PATH = QStringLiteral("__root__");
inline const QString MAIN_TRUNK_PATH = QStringLiteral("Main Trunk");

// The fixed nodes: root, main trunk and the three skeleton branches.
bool is_fixed_path(const QString& path);

// --- tree layout --------------------------------------------------------------------------

// A user branch as the tree shows it.
struct BranchView {
    size_t index;  // record index in the list
    QString name;
    QString path;
    QString parent_path;  // the node it hangs under (ROOT_PATH for a top-level branch)
};

// The user branches the tree shows, parents before children (by depth, then list order).
// A branch whose parent is nowhere to be found, or whose path is already taken, is left out.
std::vector<BranchView> visible_branches(const ReminderList& list);

// Every node path of the tree: the fixed nodes and the visible user branches.
std::set<QString> node_paths(const std::vector<BranchView>& branches);

// A task as the tree shows it.
struct TaskView {
    size_t index;
    QString parent_path;  // node it hangs under
    QString text;         // column 0
    QString time_text;    // column 1 (empty while a progress bar stands there)
    QString tooltip;
    bool completed = false;
    bool in_progress = false;  // fired (started), not completed, with a duration, its time come
    QDateTime start;           // for in_progress
};

// Tasks in display order: those with a plan_start first (by it), then by time text.
std::vector<TaskView> task_views(const ReminderList& list, const std::set<QString>& paths,
                                 const QDateTime& now);

// The branch a task stands in: its `branch` when that node exists, else pending (completed
// tasks: the completed branch).
QString effective_branch(const json& task, const std::set<QString>& paths);

// Root node text.
QString root_text(const ReminderList& list);
// The goal offered for editing: the text, or "点击编辑总目标" when there is no record.
QString root_goal_for_editing(const ReminderList& list);
// Sets the root goal: the first root-goal record gets the text, further ones go.
void set_root_goal(ReminderList& list, const QString& text);

// --- path rewrites ------------------------------------------------------------------------

// A branch name that can be used: non-empty after trimming and without "/".
bool valid_branch_name(const QString& name);
// Path of a new branch under `parent_path` (ROOT_PATH or "" for the top level).
QString child_path(const QString& parent_path, const QString& name);
// Appends a branch record.
void add_branch(ReminderList& list, const QString& parent_path, const QString& name);
// Renames the branch at old_path to new_name, carrying along sub-branches and tasks.
// Returns the new path.
QString rename_branch(ReminderList& list, const QString& old_path, const QString& new_name);
// Moves the branch at `path`, with its sub-branches and tasks, into the trash. Returns the
// new path ("删除区/<last segment>").
QString delete_branch_to_trash(ReminderList& list, const QString& path);

// --- task operations ----------------------------------------------------------------------

void move_task(json& task, const QString& target_path);
void complete_task(json& task);
void restore_task(json& task);
void delete_task_to_trash(json& task);

struct TrashContent {
    int tasks = 0;
    int branches = 0;
};
TrashContent trash_content(const ReminderList& list);
// Removes every record in the trash (the root goal stays). Returns how many were removed.
int clear_trash(ReminderList& list);

// Where a task may move to: every branch except the trash, the completed branch, the main
// trunk itself and the task's own branch with what lies below it; in tree order.
struct MoveTarget {
    QString path;
    QString label;  // the node text; made unique with the path when two are equal
};
std::vector<MoveTarget> move_targets(const std::vector<BranchView>& branches, const QString& current_branch);

// --- progress -----------------------------------------------------------------------------

struct TaskProgress {
    bool visible = false;  // false while the start lies in the future
    bool done = false;     // the duration is over
    int percent = 0;       // min(floor(elapsed / total * 100), 9999)
    QString remaining;     // "mm:ss" while not done
};
TaskProgress task_progress(const QDateTime& start, int elapse_minutes, const QDateTime& now);

struct DayProgress {
    int total_minutes = 0;
    int completed_minutes = 0;
    int percent = 0;
    QString label;
};
DayProgress day_progress(const ReminderList& list, const QDate& today);

// --- daily summary ------------------------------------------------------------------------

// Indices of today's tasks that are not in the trash.
std::vector<size_t> today_tasks(const ReminderList& list, const QDate& today);
QString daily_summary_text(const ReminderList& list, const std::vector<json>& willingness,
                           const QDate& today);

}  // namespace lumora::tasks
