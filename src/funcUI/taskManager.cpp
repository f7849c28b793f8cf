/*
 * Builds the task management window: a row of action buttons, a day progress bar with its label,
 * and a two-column tree that mirrors the shared reminder list. The tree has fixed root, trunk,
 * pending, completed and trash nodes, with user branches and tasks below them. A task item carries
 * its index in the list under Qt::UserRole and its parent path under BRANCH_PATH_ROLE. key_of
 * turns an item into a Key, and the actions look the task up again through task_at after each
 * dialog. Most actions take a one-level snapshot for undo, change the list through the tasks
 * functions, write through the injected callback and call refresh. A one-second timer advances the
 * bars of running tasks and marks them completed when their time is up.
 */
#include "funcUI/taskManager.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <climits>
#include <exception>
#include <set>

#include "funcUI/icons.h"
#include "funcUI/task_ops.h"
#include "platform/clock.h"
#include "platform/screen_fit.h"
#include "platform/text_util.h"
#include "storage/storage.h"
#include "ui/dialog_seam.h"

// Used for the warning logged when one task row fails to build during a refresh.
Q_LOGGING_CATEGORY(lcTaskManager, "taskManager")

namespace lumora::ui {
namespace {

using namespace lumora::tasks;
namespace fa = icons::fa;

const QColor kTaskIconColor(0x2E, 0x86, 0xAB);

// Each label is the caption of a toolbar button and also its key in buttons_, through tr8.
// update_buttons and button() must use the same texts.
const char* const kUndo = "撤销";
const char* const kMove = "移动";
const char* const kNewBranch = "新增分支";
const char* const kComplete = "标记为已完成";
const char* const kRestore = "恢复到待处理";
const char* const kDelete = "删除选中";
const char* const kClearTrash = "清空删除区";
const char* const kExport = "日结导出";
const char* const kClose = "关闭";

// Interprets the literal as UTF-8 without any translation lookup, so the map keys match the
// captions exactly.
QString tr8(const char* s) {
    return QString::fromUtf8(s);
}

// Branch nodes carry a path but no Qt::UserRole value, which is how key_of and the lookups tell
// them apart from tasks.
QTreeWidgetItem* make_node(QTreeWidgetItem* parent, const QString& text, const QString& path, char32_t glyph,
                           const QColor& color) {
    auto* item = new QTreeWidgetItem(parent);
    item->setText(0, text);
    item->setData(0, TaskManageWindow::BRANCH_PATH_ROLE, path);
    item->setIcon(0, icons::icon(glyph, color));
    return item;
}

// A task placed directly under a fixed node also carries that node's path (see refresh_tree). The
// missing task index is what keeps such a task from counting as a fixed item and surviving the
// clearing pass.
bool is_fixed_item(const QTreeWidgetItem* item) {
    return is_fixed_path(item->data(0, TaskManageWindow::BRANCH_PATH_ROLE).toString()) &&
           !item->data(0, Qt::UserRole).isValid();
}

// Depth-first and pre-order: the item itself is visited before its children, in child order.
void collect(QTreeWidgetItem* item, const std::function<void(QTreeWidgetItem*)>& fn) {
    fn(item);
    for (int i = 0; i < item->childCount(); ++i) collect(item->child(i), fn);
}

QProgressBar* make_task_bar() {
    auto* bar = new QProgressBar;
    // Inside the right-to-left viewport a style-sheet bar paints its fill over its own
    // "mm:ss" text. Laid out left to right and filled from the right it looks the same and
    // the text stays readable.
    bar->setLayoutDirection(Qt::LeftToRight);
    // With inverted appearance the fill grows from the right, which keeps the look expected in the
    // right-to-left viewport.
    bar->setInvertedAppearance(true);
    bar->setRange(0, 100);
    bar->setFixedHeight(16);
    bar->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid #ccc; border-radius: 7px; text-align: center; font-size: 10px; "
        "background: #f0f0f0; } QProgressBar::chunk { background-color: #43AA8B; border-radius: 7px; }"));
    return bar;
}

}  // namespace

TaskManageWindow::TaskManageWindow(ReminderList& reminders, WriteTaskFile write_task_file, QWidget* parent)
    : QWidget(parent), reminders_(reminders), write_task_file_(std::move(write_task_file)) {
    setWindowTitle(QStringLiteral("时间规划管理"));
    // The default 900×650 rectangle at (100,100) is fitted into the available area of the screen
    // that contains that point.
    setGeometry(screen_fit::fit(QRect(100, 100, 900, 650), screen_fit::available_at(QPoint(100, 100))));
    setWindowIcon(icons::icon(fa::tasks, kTaskIconColor, 64));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    auto* row = new QHBoxLayout;
    // Each entry becomes a button whose clicked signal calls the member slot and whose caption is
    // its key in buttons_. Adding an action here also needs a matching line in update_buttons,
    // which indexes every key.
    const struct {
        const char* text;
        char32_t glyph;
        void (TaskManageWindow::*slot)();
    } defs[] = {
        {kUndo, fa::undo, &TaskManageWindow::undo},
        {kMove, fa::arrows_alt, &TaskManageWindow::move_selected},
        {kNewBranch, fa::folder_open, &TaskManageWindow::add_branch},
        {kComplete, fa::check, &TaskManageWindow::complete_selected},
        {kRestore, fa::history, &TaskManageWindow::restore_selected},
        {kDelete, fa::trash, &TaskManageWindow::delete_selected},
        {kClearTrash, fa::eraser, &TaskManageWindow::clear_trash},
        {kExport, fa::share_square_o, &TaskManageWindow::export_daily_summary},
    };
    for (const auto& d : defs) {
        auto* b = new QPushButton(icons::icon(d.glyph, QColor(0x44, 0x44, 0x44)), tr8(d.text));
        connect(b, &QPushButton::clicked, this, d.slot);
        buttons_[tr8(d.text)] = b;
        row->addWidget(b);
    }
    // Close is built apart from the table because its slot is QWidget::close, which does not match
    // the member-pointer type the table holds.
    auto* close_button = new QPushButton(icons::icon(fa::times, QColor(0x44, 0x44, 0x44)), tr8(kClose));
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    buttons_[tr8(kClose)] = close_button;
    row->addWidget(close_button);
    layout->addLayout(row);

    day_bar_ = new QProgressBar;
    day_bar_->setRange(0, 100);
    // %v is replaced by the bar's value, so 40 reads "40%" followed by the label.
    day_bar_->setFormat(QStringLiteral("%v%  今日规划进度"));
    day_bar_->setFixedHeight(18);
    day_bar_->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid #ccc; border-radius: 9px; text-align: center; font-size: 11px; } "
        "QProgressBar::chunk { background-color: #43AA8B; border-radius: 9px; }"));
    layout->addWidget(day_bar_);
    day_label_ = new QLabel;
    // Plain text, so whatever day_progress puts in the label is never read as markup.
    day_label_->setTextFormat(Qt::PlainText);
    day_label_->setStyleSheet(QStringLiteral("color: #666; font-size: 11px;"));
    layout->addWidget(day_label_);

    tree_ = new QTreeWidget;
    tree_->setColumnCount(2);
    tree_->setHeaderLabels({QStringLiteral("任务/分支"), QStringLiteral("任务时间")});
    // Column 0 takes all spare width, and the time column starts at 180 px and can be resized by
    // the user.
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_->header()->setSectionResizeMode(1, QHeaderView::Interactive);
    tree_->setColumnWidth(1, 180);
    tree_->setFont(QFont(QStringLiteral("Microsoft YaHei"), 9));
    tree_->setIndentation(20);
    // The viewport runs right to left and the header is set back to left to right. make_task_bar
    // counters the viewport's direction for the bars it builds.
    tree_->viewport()->setLayoutDirection(Qt::RightToLeft);
    tree_->header()->setLayoutDirection(Qt::LeftToRight);
    layout->addWidget(tree_, 1);
    // A double click edits; it must not also fold the item (on the root: the whole tree).
    tree_->setExpandsOnDoubleClick(false);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { edit_item(item); });
    // The buttons' enabled states track the selection. refresh_tree blocks this signal while
    // rebuilding, and refresh calls update_buttons itself afterwards.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { update_buttons(); });

    // The fixed nodes must exist before the first refresh, because refresh_tree only clears their
    // non-fixed children and hangs new items under them.
    build_skeleton();

    progress_timer_.setInterval(1000);
    connect(&progress_timer_, &QTimer::timeout, this, &TaskManageWindow::update_progress);
    progress_timer_.start();

    // A full rebuild keeps no expansion state, so every branch starts expanded.
    refresh(true);
}

// trash_ and trunk_ sit under root_, and pending_ and completed_ sit under trunk_. These five
// pointers stay valid for the window's life because refresh_tree never deletes fixed items.
void TaskManageWindow::build_skeleton() {
    root_ = new QTreeWidgetItem(tree_);
    root_->setData(0, BRANCH_PATH_ROLE, ROOT_PATH);
    root_->setIcon(0, icons::icon(fa::bullseye, QColor(0xE6, 0x39, 0x46)));
    trash_ = make_node(root_, QStringLiteral("🗑️ 删除区"), TRASH_PATH, fa::trash,
                       QColor(0x99, 0x99, 0x99));
    trunk_ = make_node(root_, QStringLiteral("🚩 Main Trunk（主干）"), MAIN_TRUNK_PATH, fa::flag,
                       QColor(0xF7, 0x7F, 0x00));
    pending_ =
        make_node(trunk_, QStringLiteral("📋 待处理"), PENDING_PATH, fa::clock_o, QColor(0xF8, 0x96, 0x1E));
    completed_ = make_node(trunk_, QStringLiteral("✅ 已完成"), COMPLETED_PATH, fa::check_circle,
                           QColor(0x43, 0xAA, 0x8B));
    root_->setExpanded(true);
    trunk_->setExpanded(true);
    pending_->setExpanded(true);
    completed_->setExpanded(true);
    trash_->setExpanded(false);
}

// Returns null for a caption that is not a key of buttons_.
QPushButton* TaskManageWindow::button(const QString& text) const {
    auto it = buttons_.find(text);
    return it == buttons_.end() ? nullptr : it->second;
}

// --- keys and lookups ---------------------------------------------------------------------

TaskManageWindow::Key TaskManageWindow::key_of(const QTreeWidgetItem* item) const {
    // A null item gives the default Key. An item with a Qt::UserRole value is a task whose index
    // is that value, and any other item is a branch. Both kinds carry their path.
    Key k;
    if (!item) return k;
    const QVariant index = item->data(0, Qt::UserRole);
    if (index.isValid()) {
        k.kind = Key::Task;
        k.index = index.value<qulonglong>();
    } else {
        k.kind = Key::Branch;
    }
    k.path = item->data(0, BRANCH_PATH_ROLE).toString();
    return k;
}

TaskManageWindow::Key TaskManageWindow::selected_key() const {
    return key_of(tree_->currentItem());
}

// Returns null unless the key is a task, its index is inside the list and the entry there is a
// task. After each dialog the actions call it again instead of keeping the earlier pointer.
json* TaskManageWindow::task_at(const Key& key) {
    if (key.kind != Key::Task || key.index >= reminders_.size() || !is_task(reminders_[key.index]))
        return nullptr;
    return &reminders_[key.index];
}

// Scans the whole tree and returns the first item whose Qt::UserRole value equals the index, or
// null.
QTreeWidgetItem* TaskManageWindow::task_item(size_t index) const {
    QTreeWidgetItem* found = nullptr;
    collect(root_, [&](QTreeWidgetItem* it) {
        const QVariant v = it->data(0, Qt::UserRole);
        if (!found && v.isValid() && v.value<qulonglong>() == index) found = it;
    });
    return found;
}

// Task items also carry a path (their parent's), so only items without a task index can match.
QTreeWidgetItem* TaskManageWindow::branch_item(const QString& path) const {
    QTreeWidgetItem* found = nullptr;
    collect(root_, [&](QTreeWidgetItem* it) {
        if (!found && !it->data(0, Qt::UserRole).isValid() &&
            it->data(0, BRANCH_PATH_ROLE).toString() == path)
            found = it;
    });
    return found;
}

// Null when the index has no bar or the stored bar no longer exists.
QProgressBar* TaskManageWindow::task_progress_bar(size_t index) const {
    auto it = bars_.find(index);
    return it == bars_.end() ? nullptr : it->second.bar.data();
}

// A task is in the trash by its "branch" field. A branch is in it only below the trash path:
// TRASH_PATH/x counts, while the trash node itself does not.
bool TaskManageWindow::in_trash(const Key& key) const {
    if (key.kind == Key::Task)
        return key.index < reminders_.size() && is_trash_path(str(reminders_[key.index], "branch"));
    return key.kind == Key::Branch && key.path.startsWith(TRASH_PATH + u'/');
}

// --- building the tree --------------------------------------------------------------------

void TaskManageWindow::refresh(bool full_rebuild) {
    // The tree is rebuilt first because update_buttons reads the current item, which refresh_tree
    // restores.
    refresh_tree(full_rebuild);
    update_buttons();
    update_day_progress();
}

// Bars are item widgets of the tree, so they are deleted later rather than immediately. bars_ is
// emptied at once, so update_progress sees none until rows are rebuilt.
void TaskManageWindow::clear_progress_bars() {
    for (auto& [index, b] : bars_)
        if (b.bar) b.bar->deleteLater();
    bars_.clear();
}

void TaskManageWindow::refresh_tree(bool full_rebuild) {
    // The selection is saved as a Key, which survives the deletion of its item, and is looked up
    // again by index or path at the end.
    const Key current = selected_key();
    // Expansion of rebuilt branches is carried over by path (collapsed ones stay collapsed).
    std::map<QString, bool> expansion;
    if (!full_rebuild) {
        collect(root_, [&](QTreeWidgetItem* it) {
            // Only branches with children are recorded, and only those are restored, since
            // expanding a childless item changes nothing.
            if (it->childCount() > 0 && !it->data(0, Qt::UserRole).isValid())
                expansion[it->data(0, BRANCH_PATH_ROLE).toString()] = it->isExpanded();
        });
    }
    const int scroll = tree_->verticalScrollBar()->value();

    // With updates off and signals blocked, clearing the selection and deleting rows neither
    // repaints nor runs update_buttons at every step.
    tree_->setUpdatesEnabled(false);
    const QSignalBlocker block(tree_);
    // The selection is cleared first so no deleted item is left as the current item.
    tree_->setCurrentItem(nullptr);
    clear_progress_bars();
    for (QTreeWidgetItem* fixed : {root_, trunk_, pending_, completed_, trash_}) {
        // Runs backwards so that taking child i never shifts the indices of the children still to
        // visit.
        for (int i = fixed->childCount() - 1; i >= 0; --i) {
            QTreeWidgetItem* child = fixed->child(i);
            if (!is_fixed_item(child)) delete fixed->takeChild(i);
        }
    }
    root_->setText(0, root_text(reminders_));

    // Seeded with the five fixed nodes. Each branch is added under its path so later branches and
    // tasks can hang under it.
    std::map<QString, QTreeWidgetItem*> node{{ROOT_PATH, root_},
                                             {MAIN_TRUNK_PATH, trunk_},
                                             {PENDING_PATH, pending_},
                                             {COMPLETED_PATH, completed_},
                                             {TRASH_PATH, trash_}};
    const std::vector<BranchView> branches = visible_branches(reminders_);
    for (const BranchView& b : branches) {
        QTreeWidgetItem* item = make_node(node[b.parent_path], b.name, b.path, fa::folder, kTaskIconColor);
        // New branches start expanded, and any recorded state is applied afterwards.
        item->setExpanded(true);
        node[b.path] = item;
    }

    const QDateTime now = lumora::clock::now();
    for (const TaskView& v : task_views(reminders_, node_paths(branches), now)) {
        // Each task row is guarded on its own, so an entry that throws is logged and the rest of
        // the tree is still built.
        try {
            auto* item = new QTreeWidgetItem(node[v.parent_path]);
            item->setText(0, v.text);
            item->setIcon(0, icons::icon(v.completed ? fa::check : fa::hourglass_half, kTaskIconColor));
            // The position in reminders_ is what links the row to the list, so any change that
            // reorders the list needs a refresh.
            item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(v.index));
            item->setData(0, BRANCH_PATH_ROLE, v.parent_path);
            if (!v.tooltip.isEmpty()) item->setToolTip(0, v.tooltip);
            item->setText(1, v.time_text);
            if (v.completed) {
                item->setForeground(0, QColor(100, 100, 100));
                item->setForeground(1, QColor(100, 100, 100));
            }
            if (v.in_progress) {
                QProgressBar* bar = make_task_bar();
                tree_->setItemWidget(item, 1, bar);
                // The start time is kept beside the bar because update_progress computes progress
                // from it on every tick.
                bars_[v.index] = {bar, v.start};
            }
        } catch (const std::exception& e) {
            qCWarning(lcTaskManager).noquote()
                << QStringLiteral("刷新任务失败: %1").arg(QString::fromUtf8(e.what()));
        }
    }

    for (auto& [path, item] : node) {
        auto it = expansion.find(path);
        if (it != expansion.end() && item->childCount() > 0) item->setExpanded(it->second);
    }
    QTreeWidgetItem* reselect = nullptr;
    if (current.kind == Key::Task)
        reselect = task_item(current.index);
    else if (current.kind == Key::Branch)
        reselect = branch_item(current.path);
    // Null when the saved item no longer exists, which leaves nothing selected.
    tree_->setCurrentItem(reselect);
    tree_->setUpdatesEnabled(true);
    // The scroll offset is set after updates are back on, so the view returns to where it was.
    tree_->verticalScrollBar()->setValue(scroll);
    // New bars get a value at once instead of waiting up to a second for the timer.
    update_progress();
}

void TaskManageWindow::update_buttons() {
    const Key k = selected_key();
    const bool trash = in_trash(k);
    // Unlike task_at, this only checks the index range, not that the entry is a task.
    const json* task = k.kind == Key::Task && k.index < reminders_.size() ? &reminders_[k.index] : nullptr;
    const bool completed = task && truthy(*task, "completed");
    const bool completed_in_place = task && !trash && completed && str(*task, "branch") == COMPLETED_PATH;
    const bool user_branch = k.kind == Key::Branch && !is_fixed_path(k.path);
    buttons_[tr8(kUndo)]->setEnabled(snapshot_.has_value());
    // For a task in the trash: move, new branch, complete and delete are off, restore is on, and
    // undo depends only on the snapshot.
    buttons_[tr8(kMove)]->setEnabled(task && !trash && !completed_in_place);
    buttons_[tr8(kNewBranch)]->setEnabled(!trash);
    buttons_[tr8(kComplete)]->setEnabled(task && !trash && !completed);
    buttons_[tr8(kRestore)]->setEnabled(task && trash);
    buttons_[tr8(kDelete)]->setEnabled((task || user_branch) && !trash);
    // Always on; clear_trash itself reports an empty trash.
    buttons_[tr8(kClearTrash)]->setEnabled(true);
}

void TaskManageWindow::update_day_progress() {
    const DayProgress d = day_progress(reminders_, lumora::clock::now().date());
    day_bar_->setValue(d.percent);
    day_label_->setText(d.label);
}

void TaskManageWindow::update_progress() {
    const QDateTime now = lumora::clock::now();
    bool any_completed = false;
    for (auto& [index, b] : bars_) {
        if (!b.bar || index >= reminders_.size()) continue;
        json& r = reminders_[index];
        // Skipped are entries that are no longer tasks, are already completed, or have no positive
        // duration. Entries past the end of the list after a change are skipped too.
        if (!is_task(r) || truthy(r, "completed") || elapse_of(r) <= 0) continue;
        const TaskProgress p = task_progress(b.start, elapse_of(r), now);
        if (!p.visible) continue;
        if (p.done) {
            // A finished task is marked completed directly in the list, without a snapshot or a
            // write.
            r["completed"] = true;
            b.bar->setValue(100);
            b.bar->setFormat(QStringLiteral("✅"));
            any_completed = true;
        } else {
            b.bar->setValue(p.percent);
            b.bar->setFormat(QStringLiteral("%p%  ") + p.remaining);
        }
    }
    // The ✅ stays visible for 1.5 s before the rebuild. At most one refresh is scheduled per tick,
    // however many tasks finished.
    if (any_completed) QTimer::singleShot(1500, this, [this] { refresh(); });
}

// --- snapshot and writing -----------------------------------------------------------------

void TaskManageWindow::take_snapshot() {
    // Copies the whole list, and each new snapshot replaces the previous one, so undo goes back
    // exactly one step.
    snapshot_ = reminders_;
}

void TaskManageWindow::write() {
    // With no callback set, changes stay in memory.
    if (write_task_file_) write_task_file_();
}

void TaskManageWindow::undo() {
    if (!snapshot_) {
        dialogs::inform(this, QStringLiteral("提示"), QStringLiteral("没有可撤销的操作"));
        return;
    }
    reminders_ = std::move(*snapshot_);  // the same list object, so the ball sees it
    // Undo is single-use: a second press only shows the notice.
    snapshot_.reset();
    write();
    refresh(true);
}

// --- actions ------------------------------------------------------------------------------

void TaskManageWindow::add_branch() {
    const Key k = selected_key();
    QString parent = ROOT_PATH;
    // A new branch goes under the selected user branch. With nothing selected or a fixed node
    // selected (pending, for example), it goes under the root.
    if (k.kind != Key::None && !is_fixed_path(k.path)) parent = k.path;
    const auto answer =
        dialogs::ask_text(this, QStringLiteral("新增分支"), QStringLiteral("请输入分支名称："));
    if (!answer) return;
    const QString name = text::strip(*answer);
    if (name.isEmpty()) return;
    // "/" separates the segments of a branch path, so it cannot appear in a name.
    if (name.contains(u'/')) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("分支名称不能包含“/”"));
        return;
    }
    const QString path = child_path(parent, name);
    // Checked against the visible branches' paths, so adding "A" under the root twice is refused.
    if (node_paths(visible_branches(reminders_)).count(path)) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("分支「%1」已存在").arg(name));
        return;
    }
    take_snapshot();
    tasks::add_branch(reminders_, parent, name);
    write();
    refresh();
}

void TaskManageWindow::move_selected() {
    const Key k = selected_key();
    if (k.kind == Key::None) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("请选择要移动的任务"));
        return;
    }
    const json* task = task_at(k);
    if (!task) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("只能移动任务，不能移动分支"));
        return;
    }
    // A task with an empty "branch" field counts as pending.
    const QString branch = str(*task, "branch").isEmpty() ? PENDING_PATH : str(*task, "branch");
    if (branch == COMPLETED_PATH || truthy(*task, "completed")) {
        dialogs::warn(
            this, QStringLiteral("提示"),
            QStringLiteral("已完成任务不可移动。\n如需重新处理，请先删除到删除区，再恢复到待处理。"));
        return;
    }
    const std::vector<BranchView> branches = visible_branches(reminders_);
    const std::vector<MoveTarget> targets =
        move_targets(branches, effective_branch(*task, node_paths(branches)));
    if (targets.empty()) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("暂无可用目标分支"));
        return;
    }
    QStringList labels;
    for (const MoveTarget& t : targets) labels << t.label;
    const auto choice =
        dialogs::ask_choice(this, QStringLiteral("移动"), QStringLiteral("选择目标分支："), labels, 0);
    // A cancelled dialog or an index outside the target list changes nothing.
    if (!choice || *choice < 0 || *choice >= static_cast<int>(targets.size())) return;
    json* target_task = task_at(k);
    if (!target_task) return;
    take_snapshot();
    tasks::move_task(*target_task, targets[*choice].path);
    write();
    refresh();
    dialogs::inform(this, QStringLiteral("成功"),
                    QStringLiteral("任务已移动到「%1」").arg(targets[*choice].label));
}

void TaskManageWindow::complete_selected() {
    json* task = task_at(selected_key());
    if (!task) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("请选择一个任务"));
        return;
    }
    // An already completed task is left alone, without a snapshot.
    if (truthy(*task, "completed")) return;
    take_snapshot();
    tasks::complete_task(*task);
    write();
    refresh();
}

void TaskManageWindow::restore_selected() {
    const Key k = selected_key();
    if (k.kind == Key::None) return;
    if (!task_at(k)) {
        dialogs::warn(this, QStringLiteral("提示"),
                      QStringLiteral("分支无法从删除区恢复，仅任务可恢复到待处理"));
        return;
    }
    const QString time_str = str(*task_at(k), "time");
    const auto t = parse_time(time_str);
    // Asks for confirmation only when the task's time parses and is later than now. The default
    // answer is no, and a time that fails to parse skips the question.
    if (t && *t > lumora::clock::now()) {
        const bool go_on =
            dialogs::ask_yes_no(this, QStringLiteral("任务时间已过期"),
                                QStringLiteral("该任务的时间为 "
                                               "%1，晚于当前时间。\n恢复前建议修改任务的日期和时间。\n\n是否"
                                               "继续恢复？（建议先编辑时间再恢复）")
                                    .arg(time_str),
                                false);
        if (!go_on) return;
    }
    json* task = task_at(k);
    if (!task) return;
    take_snapshot();
    tasks::restore_task(*task);
    write();
    refresh();
}

void TaskManageWindow::delete_selected() {
    const Key k = selected_key();
    if (k.kind == Key::None) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("请选择要删除的任务/分支"));
        return;
    }
    if (k.kind == Key::Branch && is_fixed_path(k.path)) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("无法删除系统节点"));
        return;
    }
    // The timer is paused while the confirmation is open, and restarted at one second afterwards
    // whatever the answer.
    progress_timer_.stop();
    const QString text = k.kind == Key::Task
                             ? QStringLiteral("确定删除该%1？将移至删除区。").arg(QStringLiteral("任务"))
                             : QStringLiteral("确定删除该分支及其所有内容？将移至删除区。");
    if (dialogs::ask_yes_no(this, QStringLiteral("确认删除"), text, false)) {
        if (k.kind == Key::Task) {
            if (json* task = task_at(k)) {
                take_snapshot();
                delete_task_to_trash(*task);
                write();
            }
        } else {
            take_snapshot();
            // Deleting a branch moves the branch and everything under it to the trash.
            delete_branch_to_trash(reminders_, k.path);
            write();
        }
        refresh();
    }
    progress_timer_.start(1000);
}

void TaskManageWindow::clear_trash() {
    const TrashContent c = trash_content(reminders_);
    if (c.tasks == 0 && c.branches == 0) {
        dialogs::inform(this, QStringLiteral("提示"), QStringLiteral("删除区为空"));
        return;
    }
    const bool yes = dialogs::ask_yes_no(
        this, QStringLiteral("清空删除区"),
        QStringLiteral("删除区内有 %1 个任务和 %2 个分支。\n确定永久删除所有内容？此操作不可撤销！")
            .arg(c.tasks)
            .arg(c.branches),
        false);
    if (!yes) return;
    // The snapshot is dropped, so undo cannot bring back a list from before the trash was cleared.
    tasks::clear_trash(reminders_);
    snapshot_.reset();
    write();
    refresh(true);
    dialogs::inform(this, QStringLiteral("成功"), QStringLiteral("删除区已清空"));
}

// --- double click -------------------------------------------------------------------------

void TaskManageWindow::edit_item(QTreeWidgetItem* item) {
    // Tasks open the editor, the root edits the goal, and user branches are renamed.
    // Double-clicking trunk, pending, completed or trash does nothing.
    const Key k = key_of(item);
    if (k.kind == Key::Task)
        edit_task(k.index);
    else if (k.kind == Key::Branch && k.path == ROOT_PATH)
        edit_root_goal();
    else if (k.kind == Key::Branch && !is_fixed_path(k.path))
        rename_branch(k.path);
}

void TaskManageWindow::edit_root_goal() {
    const auto answer =
        dialogs::ask_text(this, QStringLiteral("编辑总目标"), QStringLiteral("请输入总目标："),
                          root_goal_for_editing(reminders_));
    if (!answer) return;
    // Only the tree is refreshed. No snapshot is taken and write is not called here.
    set_root_goal(reminders_, text::strip(*answer));
    refresh();
}

void TaskManageWindow::edit_task(size_t index) {
    // The path stays empty because task_at checks only the kind and the index.
    const Key k{Key::Task, index, QString()};
    const json* task = task_at(k);
    if (!task) return;
    QDialog dlg(this);
    dlg.setWindowTitle(QStringLiteral("编辑任务"));
    dlg.setMinimumWidth(400);
    auto* layout = new QVBoxLayout(&dlg);
    layout->addWidget(new QLabel(QStringLiteral("任务内容：")));
    auto* content = new QLineEdit(str(*task, "content"));
    content->setObjectName(QStringLiteral("content_edit"));
    layout->addWidget(content);
    layout->addWidget(new QLabel(QStringLiteral("任务详情：")));
    auto* detail = new QTextEdit;
    detail->setAcceptRichText(false);
    detail->setPlainText(str(*task, "detail"));
    detail->setMaximumHeight(100);
    detail->setObjectName(QStringLiteral("detail_edit"));
    layout->addWidget(detail);
    auto* elapse_row = new QHBoxLayout;
    elapse_row->addWidget(new QLabel(QStringLiteral("预计耗时（分钟）:")));
    const int old_elapse = elapse_of(*task);
    // A duration of 0 is shown as an empty field, so the placeholder appears.
    auto* elapse = new QLineEdit(old_elapse ? QString::number(old_elapse) : QString());
    elapse->setPlaceholderText(QStringLiteral("如 30、60"));
    elapse->setMaximumWidth(100);
    elapse->setObjectName(QStringLiteral("elapse_edit"));
    elapse_row->addWidget(elapse);
    elapse_row->addStretch();
    layout->addLayout(elapse_row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("确定"));
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
    if (dialogs::run(&dlg) != QDialog::Accepted) return;

    // The dialog was modal, so the task is looked up again before it is written to.
    json* target = task_at(k);
    if (!target) return;
    const QString new_content = text::strip(content->text());
    if (new_content.isEmpty()) {
        // A task without content is dropped at the next start: keep the old one.
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("任务内容不能为空"));
        return;
    }
    set_str(*target, "content", new_content);
    set_str(*target, "detail", text::strip(detail->toPlainText()));
    const QString e = elapse->text();
    // Only a non-empty all-digit entry is parsed. "45" gives 45, while "", "-5", "4a" or a value
    // above INT_MAX give 0.
    bool digits = !e.isEmpty();
    for (const QChar c : e) digits = digits && c.isDigit();
    const auto minutes = digits ? parse_integer(e) : std::nullopt;
    (*target)["elapse"] = minutes && *minutes <= INT_MAX ? static_cast<int>(*minutes) : 0;
    refresh();
}

void TaskManageWindow::rename_branch(const QString& path) {
    const int slash = path.lastIndexOf(u'/');
    // For "A/B" the slash is at 1, giving the name "B" and the new path "A/C". A top-level path
    // has no slash (-1), so the whole path is the name and the new path is just the new name.
    const QString old_name = path.mid(slash + 1);
    QString current = old_name;
    // The name stored in a branch record with this path is preferred, and the last such record
    // wins.
    for (const json& r : reminders_)
        if (is_branch(r) && str(r, "path") == path) current = str(r, "name");
    const auto answer =
        dialogs::ask_text(this, QStringLiteral("重命名分支"), QStringLiteral("新名称："), current);
    if (!answer) return;
    const QString name = text::strip(*answer);
    // An empty or unchanged name ends the rename silently.
    if (name.isEmpty() || name == current) return;
    if (name.contains(u'/')) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("分支名称不能包含“/”"));
        return;
    }
    const QString new_path = slash < 0 ? name : path.left(slash) + u'/' + name;
    if (node_paths(visible_branches(reminders_)).count(new_path)) {
        dialogs::warn(this, QStringLiteral("提示"), QStringLiteral("分支「%1」已存在").arg(name));
        return;
    }
    // Renaming takes no snapshot and is not written here; only the tree is refreshed.
    tasks::rename_branch(reminders_, path, name);
    refresh();
}

// --- daily summary ------------------------------------------------------------------------

void TaskManageWindow::export_daily_summary() {
    const QDate today = lumora::clock::now().date();
    if (today_tasks(reminders_, today).empty()) {
        dialogs::inform(this, QStringLiteral("提示"), QStringLiteral("今天还没有任务记录"));
        return;
    }
    // The editable text combines today's tasks with whatever read_willingness returns for today.
    const QString text = daily_summary_text(reminders_, read_willingness(today), today);
    const QString date = today.toString(Qt::ISODate);

    QDialog dlg(this);
    dlg.setWindowTitle(QStringLiteral("日结 — %1").arg(date));
    dlg.resize(600, 550);
    auto* layout = new QVBoxLayout(&dlg);
    auto* hint = new QLabel(QStringLiteral("请基于今天的任务完成情况填写总结和展望："));
    hint->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 13px;"));
    layout->addWidget(hint);
    auto* edit = new QTextEdit;
    edit->setObjectName(QStringLiteral("summary_edit"));
    edit->setAcceptRichText(false);
    edit->setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));
    edit->setPlainText(text);
    layout->addWidget(edit, 1);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* save = new QPushButton(QStringLiteral("保存到暂存区"));
    save->setObjectName(QStringLiteral("save_button"));
    QFont bold = save->font();
    bold.setBold(true);
    save->setFont(bold);
    auto* copy = new QPushButton(QStringLiteral("复制到剪贴板"));
    copy->setObjectName(QStringLiteral("copy_button"));
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("cancel_button"));
    row->addWidget(save);
    row->addWidget(copy);
    row->addWidget(cancel);
    layout->addLayout(row);

    connect(save, &QPushButton::clicked, &dlg, [edit, &dlg] {
        const QString summary = text::strip(edit->toPlainText());
        // An empty summary does nothing and leaves the dialog open.
        if (summary.isEmpty()) return;
        // A store of its own: the staging file is shared safely through the store's lock.
        storage::Storage store;
        QString error;
        // On failure the error is shown and the dialog stays open, so the text is not lost.
        if (!store.add_text_log(summary.toStdString(), "日结", &error)) {
            dialogs::critical(&dlg, QStringLiteral("失败"), error);
            return;
        }
        dialogs::inform(&dlg, QStringLiteral("成功"), QStringLiteral("日结已保存到暂存区！"));
        dlg.accept();
    });
    // The unstripped text is copied, and the caption change is the only confirmation.
    connect(copy, &QPushButton::clicked, &dlg, [edit, copy] {
        QApplication::clipboard()->setText(edit->toPlainText());
        copy->setText(QStringLiteral("已复制"));
    });
    connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
    // The result is not needed: saving happens inside the save handler.
    dialogs::run(&dlg);
}

void TaskManageWindow::closeEvent(QCloseEvent* event) {
    progress_timer_.stop();
    for (auto& [index, b] : bars_) {
        // Each bar is detached from its row before clear_progress_bars schedules its deletion.
        if (QTreeWidgetItem* item = task_item(index)) tree_->removeItemWidget(item, 1);
    }
    clear_progress_bars();
    QWidget::closeEvent(event);
}

}  // namespace lumora::ui
