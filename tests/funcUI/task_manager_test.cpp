/*
 * Tests the task manager window and the plain task functions behind it. The fixture freezes the
 * clock at kNow and builds a ReminderList of JSON records: a root goal, branches with "/"-joined
 * paths, and tasks. The window is built over that list with a callback that counts writes, and it
 * edits the list in place. It shows a tree of the root goal, the trash and the Main Trunk
 * skeleton, user branches and tasks. Window tests select items, call actions, answer prompts
 * through ScriptedResponder, then check both list entries and tree items found by index or path.
 * Other tests call progress, path and summary functions on plain lists without a window.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include "funcUI/taskManager.h"
#include "funcUI/task_ops.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "scripted_responder.h"
#include "storage/storage.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::tasks;
using lumora::ui::TaskManageWindow;

namespace {

// The frozen "now" is 09:30:15 local time on the same day as most sample task times.
const QDateTime kNow(QDate(2024, 5, 10), QTime(9, 30, 15), Qt::LocalTime);

// A branch record. A top-level branch has an empty parent path, and the path is the parent path
// plus "/" plus the name.
json branch(const char* name, const char* parent, const char* path) {
    return json{{"__type__", "branch"}, {"name", name}, {"parent_path", parent}, {"path", path}};
}

// Records without a branch key are shown under pending. elapse is in minutes, and 0 is counted as
// 30 minutes in the day's plan.
json task(const char* content, const char* time, const char* branch_path = nullptr, int elapse = 0) {
    json t{{"content", content}, {"detail", ""}, {"time", time}, {"completed", false}, {"elapse", elapse}};
    if (branch_path) t["branch"] = branch_path;
    return t;
}

// Indices are referred to by the tests below.
ReminderList sample() {
    ReminderList l;
    l.push_back(json{{"__type__", "root_goal"}, {"text", "上线新版本"}});  // 0
    l.push_back(branch("项目", "", "项目"));                               // 1
    l.push_back(branch("子", "项目", "项目/子"));                          // 2
    l.push_back(branch("孙", "项目/子", "项目/子/孙"));                    // 3
    // Shares the first characters of 项目, so path updates that matched by bare prefix would wrongly
    // catch it.
    l.push_back(branch("项目X", "", "项目X"));                             // 4 same first letters
    // Its parent path names no branch, so the tree does not show it.
    l.push_back(branch("孤儿", "不存在", "不存在/孤儿"));                  // 5 no parent
    l.push_back(task("写方案", "2024-05-10 10:00:00"));                    // 6
    l.push_back(task("画图", "2024-05-10 11:00:00", "项目/子"));           // 7
    l.push_back(task("测试", "2024-05-10 12:00:00", "项目/子/孙"));        // 8
    l.push_back(task("对比", "2024-05-10 13:00:00", "项目X"));             // 9
    // A completed half-hour task; its detail becomes the item's tooltip.
    json done = task("晨读", "2024-05-10 07:00:00", nullptr, 30);          // 10
    done["completed"] = true;
    done["detail"] = "第一章";
    l.push_back(done);
    // Started 10 minutes before kNow with 20 minutes planned, so its progress bar starts at 50%.
    json timed = task("计时", "2024-05-10 09:20:15", nullptr, 20);  // 11
    timed["started"] = true;
    l.push_back(timed);
    // "删除区" is the trash path.
    l.push_back(task("旧物", "2024-05-10 08:00:00", "删除区"));        // 12
    // An unknown branch falls back to pending.
    l.push_back(task("未知", "2024-05-10 14:00:00", "没有这个分支"));  // 13
    return l;
}

// The members are built before SetUp, so the responder is installed for the whole test and later
// prompts are all captured.
struct Fixture : ::testing::Test {
    void SetUp() override { clock::freeze(kNow); }
    ReminderList list = sample();
    int writes = 0;
    test::ScriptedResponder dialogs;
    std::unique_ptr<TaskManageWindow> make() {
        // The window works on the fixture's list by reference; the checks of list after each
        // action rely on that.
        return std::make_unique<TaskManageWindow>(list, [this] { ++writes; });
    }
    static QString parent_path(QTreeWidgetItem* item) {
        // Requires an item that has a parent, and returns the branch path stored on that parent.
        return item->parent()->data(0, TaskManageWindow::BRANCH_PATH_ROLE).toString();
    }
};

using TaskManager = Fixture;

}  // namespace

TEST_F(TaskManager, TreeShowsSkeletonBranchesTasksAndProgress) {
    auto w = make();
    QTreeWidgetItem* root = w->tree()->topLevelItem(0);
    // The root's first child is the trash, kept collapsed, and its second is the expanded Main
    // Trunk.
    EXPECT_EQ(root->text(0), QStringLiteral("🎯 总目标：上线新版本"));
    EXPECT_EQ(root->child(0)->text(0), QStringLiteral("🗑️ 删除区"));
    EXPECT_EQ(root->child(1)->text(0), QStringLiteral("🚩 Main Trunk（主干）"));
    EXPECT_FALSE(root->child(0)->isExpanded());
    EXPECT_TRUE(root->child(1)->isExpanded());

    EXPECT_EQ(parent_path(w->branch_item(QStringLiteral("项目/子/孙"))), QStringLiteral("项目/子"));
    EXPECT_EQ(w->branch_item(QStringLiteral("不存在/孤儿")), nullptr);

    // Tasks without a branch or with an unknown one sit in pending, a completed one sits in
    // completed, and one in 删除区 sits in the trash.
    const std::pair<size_t, QString> placement[] = {{6, PENDING_PATH},
                                                    {7, QStringLiteral("项目/子")},
                                                    {9, QStringLiteral("项目X")},
                                                    {10, COMPLETED_PATH},
                                                    {11, PENDING_PATH},
                                                    {12, TRASH_PATH},
                                                    {13, PENDING_PATH}};
    for (const auto& [index, path] : placement) EXPECT_EQ(parent_path(w->task_item(index)), path) << index;

    QTreeWidgetItem* done = w->task_item(10);
    EXPECT_EQ(done->text(0), QStringLiteral("✅ 晨读"));
    // Column 1 shows month-day and time, plus the planned minutes in brackets for a completed
    // task.
    EXPECT_EQ(done->text(1), QStringLiteral("05-10 07:00  (30min)"));
    EXPECT_EQ(done->toolTip(0), QStringLiteral("第一章"));
    EXPECT_EQ(w->task_item(6)->text(0), QStringLiteral("⏳ 写方案"));
    EXPECT_EQ(w->task_item(6)->text(1), QStringLiteral("05-10 10:00"));

    // Ten of twenty minutes gone.
    QProgressBar* bar = w->task_progress_bar(11);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->value(), 50);
    // The format shows the percent and the remaining mm:ss; 10 of 20 minutes gives "%p%  10:00".
    EXPECT_EQ(bar->format(), QStringLiteral("%p%  10:00"));
    EXPECT_EQ(w->task_progress_bar(6), nullptr);

    // Today outside the trash: six tasks of 30 minutes (one done) and one of 20.
    EXPECT_EQ(w->day_progress_label()->text(),
              QStringLiteral("今日规划：200 分钟（已完成 30 分钟，剩余 170 分钟）"));
    // 30 done of 200 planned minutes gives 15%.
    EXPECT_EQ(w->day_progress_bar()->value(), 15);

    // Advancing 601 seconds puts the timed task 20 minutes 1 second past its start.
    // update_progress then marks it completed in the list and shows ✅. After refresh, 30 + 20 = 50
    // minutes count as done.
    clock::advance_ms((10 * 60 + 1) * 1000);
    w->update_progress();
    EXPECT_EQ(list[11]["completed"], true);
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(bar->format(), QStringLiteral("✅"));
    w->refresh();
    EXPECT_EQ(w->day_progress_label()->text(),
              QStringLiteral("今日规划：200 分钟（已完成 50 分钟，剩余 150 分钟）"));
}

TEST(TaskProgressMath, PercentRemainingAndDone) {
    struct Case {
        qint64 elapsed_ms;
        int elapse;
        bool visible, done;
        int percent;
        const char* remaining;
    };
    // The rows cover several cases. Before the start the bar is hidden. Exactly at the end,
    // 1200000 ms, it reads 100% with "00:00" and is not done yet; one second later it is done.
    // 1140500 ms is 95% with 59.5 seconds left, shown as "00:59", so seconds are truncated. A year
    // against one minute yields 9999 rather than the raw ratio.
    const Case cases[] = {
        {-1000, 20, false, false, 0, ""},
        {0, 20, true, false, 0, "20:00"},
        {600000, 20, true, false, 50, "10:00"},
        {1140500, 20, true, false, 95, "00:59"},
        {1200000, 20, true, false, 100, "00:00"},
        {1201000, 20, true, true, 100, ""},
        {1000LL * 60 * 60 * 24 * 365, 1, true, true, 9999, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed_ms);
        const TaskProgress p = task_progress(kNow, c.elapse, kNow.addMSecs(c.elapsed_ms));
        EXPECT_EQ(p.visible, c.visible);
        EXPECT_EQ(p.done, c.done);
        EXPECT_EQ(p.percent, c.percent);
        EXPECT_EQ(p.remaining, QString::fromLatin1(c.remaining));
    }
    // With no task on the given day, the label becomes "今日暂无规划任务" and the percent is 0.
    ReminderList none{task("明天", "2024-05-11 09:00:00")};
    const DayProgress d = day_progress(none, kNow.date());
    EXPECT_EQ(d.label, QStringLiteral("今日暂无规划任务"));
    EXPECT_EQ(d.percent, 0);
}

TEST(TaskPaths, RenameAndDeleteCarryDescendantsButNotASamePrefixSibling) {
    ReminderList l = sample();
    // Renaming returns the new path and rewrites the path, parent path and task branches of every
    // descendant. 项目X, which only shares leading characters, is left alone.
    EXPECT_EQ(rename_branch(l, QStringLiteral("项目"), QStringLiteral("工程")), QStringLiteral("工程"));
    EXPECT_EQ(l[1], branch("工程", "", "工程"));
    EXPECT_EQ(l[2], branch("子", "工程", "工程/子"));
    EXPECT_EQ(l[3], branch("孙", "工程/子", "工程/子/孙"));
    EXPECT_EQ(l[4], branch("项目X", "", "项目X"));
    EXPECT_EQ(l[7]["branch"], "工程/子");
    EXPECT_EQ(l[8]["branch"], "工程/子/孙");
    EXPECT_EQ(l[9]["branch"], "项目X");

    // Renaming a nested branch keeps its parent, so 工程/子 renamed to 甲 becomes 工程/甲.
    EXPECT_EQ(rename_branch(l, QStringLiteral("工程/子"), QStringLiteral("甲")), QStringLiteral("工程/甲"));
    EXPECT_EQ(l[3], branch("孙", "工程/甲", "工程/甲/孙"));

    // Deleting moves the branch under 删除区 by its own name and carries its subtree and tasks along.
    // The former parent 工程 stays where it was.
    EXPECT_EQ(delete_branch_to_trash(l, QStringLiteral("工程/甲")), QStringLiteral("删除区/甲"));
    EXPECT_EQ(l[1], branch("工程", "", "工程"));
    EXPECT_EQ(l[2], branch("甲", "删除区", "删除区/甲"));
    EXPECT_EQ(l[3], branch("孙", "删除区/甲", "删除区/甲/孙"));
    EXPECT_EQ(l[7]["branch"], "删除区/甲");
    EXPECT_EQ(l[8]["branch"], "删除区/甲/孙");
    EXPECT_EQ(l[9]["branch"], "项目X");

    // The grandchild still shows, under the deleted branch in the trash.
    bool found = false;
    for (const BranchView& b : visible_branches(l))
        if (b.path == QStringLiteral("删除区/甲/孙")) found = b.parent_path == QStringLiteral("删除区/甲");
    EXPECT_TRUE(found);
    // A name is valid when, after trimming, it is non-empty and contains no "/".
    EXPECT_TRUE(valid_branch_name(QStringLiteral(" 新 ")));
    EXPECT_FALSE(valid_branch_name(QStringLiteral("a/b")));
    EXPECT_FALSE(valid_branch_name(QStringLiteral("  ")));
}

TEST_F(TaskManager, ButtonStatesFollowTheSelection) {
    // Index 14 is a branch inside the trash and index 15 is a completed task stored in the
    // completed folder.
    list.push_back(branch("旧分支", "删除区", "删除区/旧分支"));               // 14
    json in_place = task("已完", "2024-05-10 06:00:00", "Main Trunk/已完成");  // 15
    in_place["completed"] = true;
    list.push_back(in_place);
    auto w = make();
    const QStringList names{"撤销",         "移动",     "新增分支",  "标记为已完成",
                            "恢复到待处理", "删除选中", "清空删除区"};
    auto state = [&](QTreeWidgetItem* item) {
        w->tree()->setCurrentItem(item);
        QString s;
        // One character per button in the order of names, '1' when enabled. For example, "0111011"
        // for a pending task means undo and restore are off, and every other button is on.
        for (const QString& n : names) s += w->button(n)->isEnabled() ? u'1' : u'0';
        return s;
    };
    EXPECT_EQ(state(w->task_item(6)), QStringLiteral("0111011"));   // pending task
    EXPECT_EQ(state(w->task_item(15)), QStringLiteral("0010011"));  // completed in place
    EXPECT_EQ(state(w->task_item(12)), QStringLiteral("0000101"));  // task in the trash
    EXPECT_EQ(state(w->branch_item(QStringLiteral("删除区/旧分支"))), QStringLiteral("0000001"));
    EXPECT_EQ(state(w->branch_item(TRASH_PATH)), QStringLiteral("0010001"));  // the trash itself
    EXPECT_EQ(state(w->branch_item(QStringLiteral("项目"))), QStringLiteral("0010011"));
    EXPECT_EQ(state(w->branch_item(PENDING_PATH)), QStringLiteral("0010001"));
}

TEST_F(TaskManager, NewBranchRefusesSlashesAndTakenPaths) {
    auto w = make();
    w->tree()->setCurrentItem(w->branch_item(QStringLiteral("项目")));
    // Each add_branch call takes one queued answer. The answers cover a name with "/", " 子 " which
    // trims to the existing 项目/子, a cancel, and then " 新 ", which succeeds.
    dialogs.texts = {QStringLiteral("a/b"), QStringLiteral(" 子 "), std::nullopt, QStringLiteral(" 新 ")};
    const ReminderList before = list;
    w->add_branch();
    EXPECT_EQ(dialogs.last(), QStringLiteral("warn|提示|分支名称不能包含“/”"));
    w->add_branch();
    EXPECT_EQ(dialogs.last(), QStringLiteral("warn|提示|分支「子」已存在"));
    w->add_branch();  // cancelled
    EXPECT_EQ(list, before);
    // Refused or cancelled attempts change nothing, cause no write and leave nothing to undo.
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(w->can_undo());

    w->add_branch();
    // The name is trimmed and the branch is placed under the selected branch; only the success
    // triggers the single write.
    EXPECT_EQ(list.back(), branch("新", "项目", "项目/新"));
    EXPECT_EQ(writes, 1);
    ASSERT_NE(w->branch_item(QStringLiteral("项目/新")), nullptr);
    EXPECT_TRUE(w->button(QStringLiteral("撤销"))->isEnabled());

    // A task selected in pending stands for a skeleton branch: the new branch is top level.
    w->tree()->setCurrentItem(w->task_item(6));
    dialogs.texts = {QStringLiteral("顶层")};
    w->add_branch();
    EXPECT_EQ(list.back(), branch("顶层", "", "顶层"));
}

TEST_F(TaskManager, MoveOffersDistinctTargetsAndUndoRestoresTheSameList) {
    // A second "子" under 项目X forces the choice list to add the full path to both same-named
    // entries.
    list.push_back(branch("子", "项目X", "项目X/子"));  // 14: the same name as 项目/子
    list[6]["link_id"] = "L1";
    auto w = make();
    const ReminderList* identity = &list;
    w->tree()->setCurrentItem(w->task_item(6));
    // Picks index 3 of the offered list, which is "项目X".
    dialogs.choices = {3};
    w->move_selected();
    ASSERT_EQ(dialogs.choice_items.size(), 1u);
    // Pending is the task's own branch; the trash, completed and the trunk are never targets.
    EXPECT_EQ(dialogs.choice_items[0],
              (QStringList{QStringLiteral("项目"), QStringLiteral("子（项目/子）"), QStringLiteral("孙"),
                           QStringLiteral("项目X"), QStringLiteral("子（项目X/子）")}));
    EXPECT_EQ(list[6]["branch"], "项目X");
    // Moving clears link_id to an empty string.
    EXPECT_EQ(list[6]["link_id"], "");
    EXPECT_EQ(dialogs.last(), QStringLiteral("info|成功|任务已移动到「项目X」"));
    EXPECT_EQ(parent_path(w->task_item(6)), QStringLiteral("项目X"));

    w->undo();
    // Undo restores the earlier content into the same list object, so the branch key disappears
    // again and link_id returns to "L1".
    EXPECT_EQ(&list, identity);
    EXPECT_FALSE(list[6].contains("branch"));
    EXPECT_EQ(list[6]["link_id"], "L1");
    EXPECT_FALSE(w->can_undo());
    w->undo();
    // A second undo only reports that there is nothing to undo.
    EXPECT_EQ(dialogs.last(), QStringLiteral("info|提示|没有可撤销的操作"));

    w->tree()->setCurrentItem(w->task_item(10));
    w->move_selected();
    EXPECT_EQ(
        dialogs.last(),
        QStringLiteral("warn|提示|已完成任务不可移动。\n如需重新处理，请先删除到删除区，再恢复到待处理。"));
    w->tree()->setCurrentItem(w->branch_item(QStringLiteral("项目")));
    w->move_selected();
    EXPECT_EQ(dialogs.last(), QStringLiteral("warn|提示|只能移动任务，不能移动分支"));
}

TEST_F(TaskManager, CompleteMovesOnlyPendingTasksToCompleted) {
    auto w = make();
    w->tree()->setCurrentItem(w->task_item(6));
    w->complete_selected();
    // A pending task moves to Main Trunk/已完成 when completed, while a task in a user branch stays
    // there and only gets ✅. Each completion writes once.
    EXPECT_EQ(list[6]["completed"], true);
    EXPECT_EQ(list[6]["branch"], "Main Trunk/已完成");
    w->tree()->setCurrentItem(w->task_item(7));
    w->complete_selected();
    EXPECT_EQ(list[7]["completed"], true);
    EXPECT_EQ(list[7]["branch"], "项目/子");
    EXPECT_EQ(w->task_item(7)->text(0), QStringLiteral("✅ 画图"));
    EXPECT_EQ(writes, 2);
}

TEST_F(TaskManager, DeleteSurvivesATreeRebuildUnderItsQuestion) {
    auto w = make();
    w->tree()->setCurrentItem(w->task_item(9));
    bool timer_paused = false;
    // While the question is up, the progress timer must be paused. The tree is rebuilt under the
    // question, so the deletion must still reach task 9 after its old item is gone.
    dialogs.during_question = [&] {
        timer_paused = !w->progress_timer_active();
        w->refresh(true);  // the ball's per-second refresh, while the question is up
    };
    dialogs.answers = {true};
    w->delete_selected();
    EXPECT_EQ(dialogs.calls.front().text, QStringLiteral("确定删除该任务？将移至删除区。"));
    EXPECT_TRUE(timer_paused);
    EXPECT_TRUE(w->progress_timer_active());
    EXPECT_EQ(list[9]["branch"], "删除区");
    EXPECT_EQ(parent_path(w->task_item(9)), TRASH_PATH);

    dialogs.during_question = nullptr;
    w->tree()->setCurrentItem(w->branch_item(QStringLiteral("项目")));
    dialogs.answers = {true};
    // Deleting 项目 moves its whole subtree under the trash with the same nesting, while 项目X keeps
    // its path.
    w->delete_selected();
    EXPECT_EQ(parent_path(w->branch_item(QStringLiteral("删除区/项目/子/孙"))),
              QStringLiteral("删除区/项目/子"));
    EXPECT_EQ(list[4]["path"], "项目X");

    // Skeleton nodes such as pending cannot be deleted.
    w->tree()->setCurrentItem(w->branch_item(PENDING_PATH));
    w->delete_selected();
    EXPECT_EQ(dialogs.last(), QStringLiteral("warn|提示|无法删除系统节点"));
}

TEST_F(TaskManager, RestoreGivesAPendingTaskAndAsksForAFutureTime) {
    list[10]["branch"] = "删除区";  // a completed, once started task in the trash
    list[10]["started"] = true;
    list[13]["branch"] = "删除区";
    auto w = make();
    w->tree()->setCurrentItem(w->task_item(10));
    // Restoring gives a pending task: completed becomes false and started is removed. With no
    // progress bar, the task is due again at kNow instead of being counted as finished.
    w->restore_selected();
    EXPECT_EQ(list[10]["branch"], "Main Trunk/待处理");
    EXPECT_EQ(list[10]["completed"], false);
    EXPECT_FALSE(list[10].contains("started"));
    EXPECT_EQ(parent_path(w->task_item(10)), PENDING_PATH);
    // Its half-hour has long passed, yet it waits to be fired again instead of completing.
    EXPECT_EQ(w->task_progress_bar(10), nullptr);
    EXPECT_EQ(due_reminders(list, kNow), std::vector<size_t>{10});

    w->tree()->setCurrentItem(w->task_item(13));
    // Task 13 is timed 14:00, later than the frozen 09:30:15, so restoring it asks first; the
    // earlier 07:00 task was restored without a question. The first answer, false, keeps it in the
    // trash and the second, true, restores it.
    dialogs.answers = {false, true};
    w->restore_selected();
    EXPECT_EQ(dialogs.last(), QStringLiteral("yesno|任务时间已过期|该任务的时间为 2024-05-10 "
                                             "14:00:"
                                             "00，晚于当前时间。\n恢复前建议修改任务的日期和时间。\n\n是否继"
                                             "续恢复？（建议先编辑时间再恢复）"));
    EXPECT_EQ(list[13]["branch"], "删除区");
    w->restore_selected();
    EXPECT_EQ(list[13]["branch"], "Main Trunk/待处理");
}

TEST_F(TaskManager, ClearTrashRemovesOnlyTheTrashAndDisablesUndo) {
    // Both records merely start with the trash's name, so clearing must keep them.
    list.push_back(branch("删除区备份", "", "删除区备份"));               // 14: not in the trash
    list.push_back(task("备份里", "2024-05-10 15:00:00", "删除区备份"));  // 15
    auto w = make();
    w->tree()->setCurrentItem(w->branch_item(QStringLiteral("项目/子")));
    // The answers confirm the delete, decline the first clear and confirm the second.
    dialogs.answers = {true, false, true};
    w->delete_selected();
    ASSERT_TRUE(w->can_undo());
    w->clear_trash();  // declined
    // Deleting 项目/子 put tasks 7 and 8 and the branches 子 and 孙 in the trash, beside task 12, which
    // gives 3 tasks and 2 branches.
    EXPECT_EQ(
        dialogs.last(),
        QStringLiteral(
            "yesno|清空删除区|删除区内有 3 个任务和 2 个分支。\n确定永久删除所有内容？此操作不可撤销！"));
    EXPECT_TRUE(w->can_undo());
    w->clear_trash();
    EXPECT_EQ(dialogs.last(), QStringLiteral("info|成功|删除区已清空"));
    // Clearing cannot be undone, so it also drops the undo history and disables the undo button.
    EXPECT_FALSE(w->can_undo());
    EXPECT_FALSE(w->button(QStringLiteral("撤销"))->isEnabled());
    QStringList left;
    for (const json& r : list)
        left << QString::fromStdString(r.value("content", r.value("path", std::string("goal"))));
    EXPECT_EQ(left, (QStringList{"goal", "项目", "项目X", "不存在/孤儿", "写方案", "对比", "晨读", "计时",
                                 "未知", "删除区备份", "备份里"}));
    w->clear_trash();
    EXPECT_EQ(dialogs.last(), QStringLiteral("info|提示|删除区为空"));
}

TEST_F(TaskManager, EditsChangeTheListInPlaceWithoutWriting) {
    auto w = make();
    dialogs.on_dialog = [](QDialog* d) {
        // The on_dialog handler fills the named fields of the edit dialog, which are then trimmed
        // when saved.
        d->findChild<QLineEdit*>(QStringLiteral("content_edit"))->setText(QStringLiteral("  改过的  "));
        d->findChild<QTextEdit*>(QStringLiteral("detail_edit"))->setPlainText(QStringLiteral(" 细节 "));
        d->findChild<QLineEdit*>(QStringLiteral("elapse_edit"))->setText(QStringLiteral("45"));
        return int(QDialog::Accepted);
    };
    w->edit_item(w->task_item(6));
    EXPECT_EQ(list[6]["content"], "改过的");
    EXPECT_EQ(list[6]["detail"], "细节");
    EXPECT_EQ(list[6]["elapse"], 45);

    dialogs.on_dialog = [](QDialog* d) {
        d->findChild<QLineEdit*>(QStringLiteral("elapse_edit"))->setText(QStringLiteral("4a"));
        return int(QDialog::Accepted);
    };
    w->edit_item(w->task_item(6));
    // An elapse that is not a whole number, such as "4a", is stored as 0.
    EXPECT_EQ(list[6]["elapse"], 0);

    dialogs.on_dialog = [](QDialog* d) {
        d->findChild<QLineEdit*>(QStringLiteral("content_edit"))->setText(QStringLiteral("   "));
        return int(QDialog::Accepted);
    };
    w->edit_item(w->task_item(6));
    // Whitespace-only content is refused with a warning and the previous content is kept.
    EXPECT_EQ(dialogs.last(), QStringLiteral("warn|提示|任务内容不能为空"));
    EXPECT_EQ(list[6]["content"], "改过的");

    // Three branch edits use these answers in order: one with "/" and one naming an existing
    // branch are refused, and "工程" renames 项目 and carries its descendants' tasks.
    dialogs.texts = {QStringLiteral("x/y"), QStringLiteral("项目X"), QStringLiteral("工程")};
    w->edit_item(w->branch_item(QStringLiteral("项目")));
    EXPECT_EQ(dialogs.last(), QStringLiteral("warn|提示|分支名称不能包含“/”"));
    w->edit_item(w->branch_item(QStringLiteral("项目")));
    EXPECT_EQ(dialogs.last(), QStringLiteral("warn|提示|分支「项目X」已存在"));
    w->edit_item(w->branch_item(QStringLiteral("项目")));
    EXPECT_EQ(list[8]["branch"], "工程/子/孙");
    ASSERT_NE(w->branch_item(QStringLiteral("工程/子/孙")), nullptr);

    dialogs.texts = {QStringLiteral("  发布 2.0 ")};
    w->edit_item(w->tree()->topLevelItem(0));
    // The root's goal prompt shows its current text as the initial value.
    EXPECT_EQ(dialogs.calls.back().text, QStringLiteral("请输入总目标： [上线新版本]"));
    EXPECT_EQ(w->tree()->topLevelItem(0)->text(0), QStringLiteral("🎯 总目标：发布 2.0"));
    EXPECT_EQ(list[0]["text"], "发布 2.0");
    // Edits change the list in place but trigger no write and add nothing to undo.
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(w->can_undo());
}

TEST_F(TaskManager, RefreshKeepsSelectionAndCollapsedBranches) {
    auto w = make();
    w->branch_item(QStringLiteral("项目"))->setExpanded(false);
    w->tree()->setCurrentItem(w->task_item(8));
    list.push_back(task("新来的", "2024-05-10 16:00:00", "项目X"));
    // A refresh rebuilds the tree but keeps collapsed branches collapsed and maps the selection to
    // the item for the same task index. A newly added task gets an item too.
    w->refresh();
    EXPECT_FALSE(w->branch_item(QStringLiteral("项目"))->isExpanded());
    EXPECT_TRUE(w->branch_item(QStringLiteral("项目X"))->isExpanded());
    ASSERT_NE(w->tree()->currentItem(), nullptr);
    EXPECT_EQ(w->tree()->currentItem(), w->task_item(8));
    EXPECT_NE(w->task_item(list.size() - 1), nullptr);
}

TEST(DailySummary, TextListsTodaysTasksAndTheWillingnessAverage) {
    ReminderList l;
    json coding = task("写代码", "2024-05-10 08:00:00", "项目", 60);
    coding["completed"] = true;
    coding["detail"] = "重构";
    l.push_back(coding);
    json water = task("喝水", "2024-05-10 09:00:00");
    water["completed"] = true;
    l.push_back(water);
    json run = task("跑步", "2024-05-10 18:00:00");
    run["detail"] = "五公里";
    l.push_back(run);
    l.push_back(task("扔掉的", "2024-05-10 10:00:00", "删除区/旧"));
    l.push_back(task("明天的", "2024-05-11 10:00:00"));
    // The average willingness is (3 + 4) / 2 = 3.5 over 2 records.
    const std::vector<json> willingness{json{{"willingness", 3}}, json{{"willingness", 4}}};
    // Only tasks on the day and outside the trash count, so 2 of 3 are done. Minutes appear only
    // for a nonzero elapse, and each detail is printed indented under its task.
    EXPECT_EQ(daily_summary_text(l, willingness, kNow.date()),
              QStringLiteral("======= 2024-05-10 日结 =======\n"
                             "\n"
                             "【任务完成情况】2/3 项完成\n"
                             "  已完成：\n"
                             "    ✓ [08:00:00] 写代码 （60分钟）\n"
                             "      重构\n"
                             "    ✓ [09:00:00] 喝水\n"
                             "  未完成：\n"
                             "    ✗ [18:00:00] 跑步\n"
                             "      五公里\n"
                             "\n"
                             "【意愿记录】平均意愿值 3.5/5（共2条）\n"
                             "\n"
                             "【我的总结】\n"
                             "（回顾今天的目标完成过程、收获和不足）\n"
                             "\n"
                             "【明天的展望】\n"
                             "（明天的任务规划及落实思路）\n"));
    const QString without = daily_summary_text(l, {}, kNow.date());
    // With no willingness records, that whole section is left out.
    EXPECT_FALSE(without.contains(QStringLiteral("意愿记录")));
}

TEST_F(TaskManager, DailySummaryIsSavedAsAStagingRecord) {
    auto w = make();
    QString shown;
    // Reads the generated text, replaces it and clicks the dialog's save button. The handler
    // returns the result that click set.
    dialogs.on_dialog = [&](QDialog* d) {
        shown = d->findChild<QTextEdit*>(QStringLiteral("summary_edit"))->toPlainText();
        d->findChild<QTextEdit*>(QStringLiteral("summary_edit"))
            ->setPlainText(QStringLiteral("  今天不错  "));
        d->findChild<QPushButton*>(QStringLiteral("save_button"))->click();
        return d->result();
    };
    w->export_daily_summary();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("======= 2024-05-10 日结 =======\n")));
    EXPECT_EQ(dialogs.calls.front().title, QStringLiteral("日结 — 2024-05-10"));
    EXPECT_EQ(dialogs.last(), QStringLiteral("info|成功|日结已保存到暂存区！"));
    storage::Storage store;
    const auto logs = store.list_text_log();
    ASSERT_EQ(logs.size(), 1u);
    // The saved text is trimmed and tagged "日结" in the text log.
    EXPECT_EQ(logs[0].text, "今天不错");
    EXPECT_EQ(logs[0].tag, "日结");

    // Only writes to a path ending in "暂存区.txt" fail, and saving then shows a critical box titled
    // "失败".
    files::set_write_failure_hook([](const QString& p) { return p.endsWith(QStringLiteral("暂存区.txt")); });
    w->export_daily_summary();
    EXPECT_EQ(dialogs.calls.back().kind, QStringLiteral("critical"));
    EXPECT_EQ(dialogs.calls.back().title, QStringLiteral("失败"));
    EXPECT_FALSE(dialogs.calls.back().text.isEmpty());

    list = {task("明天的", "2024-05-11 10:00:00")};
    // refresh(true) makes the window pick up the replaced list, which now holds no task for the
    // day.
    w->refresh(true);
    w->export_daily_summary();
    EXPECT_EQ(dialogs.last(), QStringLiteral("info|提示|今天还没有任务记录"));
}

// Double-clicking the root edits the goal and leaves the tree as it was.
TEST_F(TaskManager, DoubleClickOnTheRootEditsWithoutFoldingTheTree) {
    auto w = make();
    w->show();
    QTreeWidgetItem* root = w->tree()->topLevelItem(0);
    ASSERT_TRUE(root->isExpanded());
    dialogs.texts = {QStringLiteral("新目标")};
    const QRect at = w->tree()->visualItemRect(root);
    ASSERT_EQ(w->tree()->itemAt(at.center()), root);
    // The single click first selects the root; the double click must then open the goal edit
    // without collapsing the root.
    QTest::mouseClick(w->tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at.center());
    QTest::mouseDClick(w->tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at.center());
    EXPECT_EQ(list[0]["text"], "新目标");
    EXPECT_TRUE(w->tree()->topLevelItem(0)->isExpanded());
}

// The summary dialog goes where the installed placer (the ball's rule) says, asked with its
// real size; never with its corner at the window's centre.
TEST_F(TaskManager, DailySummaryDialogIsPlacedByTheBallsRule) {
    auto w = make();
    int owner = 0;
    QSize asked;
    // The placer is registered under the address of owner and answers a fixed point. It also
    // records the frame size it was asked about, so the size check below can use it.
    ui::set_dialog_placer(&owner, [&](QSize frame) {
        asked = frame;
        return std::optional<QPoint>(QPoint(31, 42));
    });
    QPoint placed;
    dialogs.on_dialog = [&](QDialog* d) {
        placed = d->pos();
        return int(QDialog::Rejected);
    };
    w->export_daily_summary();
    ui::clear_dialog_placer(&owner);
    EXPECT_EQ(placed, QPoint(31, 42));
    // The frame asked about must be the dialog's real size, title bar included, not a default
    // size.
    EXPECT_GE(asked.width(), 600);
    EXPECT_GT(asked.height(), 550) << "room for the title bar";
}
