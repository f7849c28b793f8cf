/*
 * Pure operations on the reminder list for the task manager: deriving the tree layout (visible
 * branches, node paths, tasks in display order), rewriting paths when a branch is renamed or moved
 * to the trash, changing task state, progress arithmetic and the daily summary text. Branches and
 * tasks refer to each other only through path strings, so every rewrite walks the whole list and
 * updates branch paths, parent paths and task branch fields in one pass. visible_branches feeds
 * node_paths, which task_views and effective_branch use to decide where each task hangs, and
 * move_targets takes the same branch views. Editing functions change the list in place and leave
 * writing it out to the caller.
 */
#include "funcUI/task_ops.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "platform/text_util.h"

namespace lumora::tasks {
namespace {

// Replaces `old_prefix` at the start of value (which equals it or continues with "/").
QString swap_prefix(const QString& value, const QString& old_prefix, const QString& new_prefix) {
    // Cuts old_prefix.size() characters without checking, so callers first test with at_or_below
    // or startsWith. Example: value "A/B/C", old "A/B", new "X" gives "X" + "/C" = "X/C".
    return new_prefix + value.mid(old_prefix.size());
}

// The added slash keeps names that share a prefix apart: "Work2" is not below "Work", while
// "Work/Sub" is.
bool at_or_below(const QString& value, const QString& path) {
    return value == path || value.startsWith(path + u'/');
}

QString last_segment(const QString& path) {
    // lastIndexOf gives -1 for a path without a slash, so mid(0) returns the whole path; "A/B"
    // gives "B".
    return path.mid(path.lastIndexOf(u'/') + 1);
}

int depth_of(const QString& path) {
    // Depth is the slash count: a top-level "A" is 0, "A/B" is 1.
    return static_cast<int>(path.count(u'/'));
}

QString node_text_of_fixed(const QString& path) {
    if (path == PENDING_PATH) return QStringLiteral("📋 待处理");
    if (path == COMPLETED_PATH) return QStringLiteral("✅ 已完成");
    if (path == TRASH_PATH) return QStringLiteral("🗑️ 删除区");
    if (path == MAIN_TRUNK_PATH) return QStringLiteral("🚩 Main Trunk（主干）");
    // An empty result tells move_targets to use the branch's own name instead.
    return QString();
}

}  // namespace

bool is_fixed_path(const QString& path) {
    return path == ROOT_PATH || path == MAIN_TRUNK_PATH || path == PENDING_PATH || path == COMPLETED_PATH ||
           path == TRASH_PATH;
}

// --- tree layout --------------------------------------------------------------------------

std::vector<BranchView> visible_branches(const ReminderList& list) {
    std::vector<size_t> order;
    for (size_t i = 0; i < list.size(); ++i)
        if (is_branch(list[i])) order.push_back(i);
    // A stable sort by depth puts parents before children while keeping list order among equals,
    // so each parent's path is already in paths when its children are checked below.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return depth_of(str(list[a], "path")) < depth_of(str(list[b], "path"));
    });
    // Seeded with the fixed nodes so branches under root or the skeleton nodes find their parent,
    // and a branch claiming a fixed path as its own is dropped as taken.
    std::set<QString> paths{ROOT_PATH, MAIN_TRUNK_PATH, PENDING_PATH, COMPLETED_PATH, TRASH_PATH};
    std::vector<BranchView> out;
    for (size_t i : order) {
        const json& r = list[i];
        const QString path = str(r, "path");
        QString parent = str(r, "parent_path");
        // add_branch stores a ROOT_PATH parent as empty, which is read back here as ROOT_PATH.
        if (parent.isEmpty()) parent = ROOT_PATH;
        // A branch whose parent was not accepted is skipped, and since its path is then never
        // added, its whole subtree drops out too; for duplicate paths only the first in
        // depth-then-list order is kept.
        if (path.isEmpty() || !paths.count(parent) || paths.count(path)) continue;
        paths.insert(path);
        out.push_back({i, str(r, "name"), path, parent});
    }
    return out;
}

std::set<QString> node_paths(const std::vector<BranchView>& branches) {
    std::set<QString> paths{ROOT_PATH, MAIN_TRUNK_PATH, PENDING_PATH, COMPLETED_PATH, TRASH_PATH};
    for (const BranchView& b : branches) paths.insert(b.path);
    return paths;
}

QString effective_branch(const json& task, const std::set<QString>& paths) {
    const QString branch = str(task, "branch");
    // A branch field naming a node not in paths, such as a dropped branch, falls back to completed
    // or pending by the completed flag.
    if (!branch.isEmpty() && paths.count(branch)) return branch;
    return truthy(task, "completed") ? COMPLETED_PATH : PENDING_PATH;
}

std::vector<TaskView> task_views(const ReminderList& list, const std::set<QString>& paths,
                                 const QDateTime& now) {
    std::vector<size_t> order;
    for (size_t i = 0; i < list.size(); ++i)
        if (is_task(list[i])) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const QString pa = str(list[a], "plan_start"), pb = str(list[b], "plan_start");
        // Tasks with a plan_start get key 0 and sort before those without; then by plan_start
        // text, then by time text. The comparison is on strings, and stable_sort keeps list order
        // for full ties.
        const int ha = pa.isEmpty() ? 1 : 0, hb = pb.isEmpty() ? 1 : 0;
        if (ha != hb) return ha < hb;
        if (pa != pb) return pa < pb;
        return str(list[a], "time") < str(list[b], "time");
    });
    std::vector<TaskView> out;
    out.reserve(order.size());
    for (size_t i : order) {
        const json& r = list[i];
        TaskView v;
        v.index = i;
        v.completed = truthy(r, "completed");
        const int elapse = elapse_of(r);
        const auto t = record_time(r);
        const QString raw = str(r, "time");
        // When the time does not parse, the raw text is shown, or "N/A" when it is empty.
        v.time_text =
            t ? t->toString(QStringLiteral("MM-dd HH:mm")) : (raw.isEmpty() ? QStringLiteral("N/A") : raw);
        v.text = (v.completed ? QStringLiteral("✅") : QStringLiteral("⏳")) + u' ' + str(r, "content");
        v.tooltip = str(r, "detail");
        v.parent_path = effective_branch(r, paths);
        if (v.completed) {
            // A completed timed task shows its duration after the time, e.g. a 25-minute task gets
            // "  (25min)" appended.
            if (elapse > 0) v.time_text += QStringLiteral("  (%1min)").arg(elapse);
        } else if (elapse > 0 && truthy(r, "started") && t && *t <= now) {
            // Only a fired task runs: a pending one whose time has passed (e.g. just restored)
            // waits for the reminder check to fire it and would otherwise complete at once.
            v.in_progress = true;
            v.start = *t;
            // Emptied because the window puts the task's progress bar in this column while it
            // runs.
            v.time_text.clear();
        }
        out.push_back(std::move(v));
    }
    return out;
}

QString root_text(const ReminderList& list) {
    for (const json& r : list) {
        if (!is_root_goal(r)) continue;
        const QString text = str(r, "text");
        // Only the first root-goal record is used; an empty text shows the edit prompt after the
        // label.
        return QStringLiteral("🎯 总目标：") + (text.isEmpty() ? QStringLiteral("点击编辑") : text);
    }
    return QStringLiteral("🎯 总目标：点击编辑总目标");
}

QString root_goal_for_editing(const ReminderList& list) {
    for (const json& r : list)
        if (is_root_goal(r)) return str(r, "text");
    // The first record's text is returned even when empty; the prompt appears only when no record
    // exists.
    return QStringLiteral("点击编辑总目标");
}

void set_root_goal(ReminderList& list, const QString& text) {
    bool found = false;
    // An erase-aware loop: the first matching record gets the text, each later match is erased,
    // and when none matched a new record is appended.
    for (auto it = list.begin(); it != list.end();) {
        if (!is_root_goal(*it)) {
            ++it;
        } else if (!found) {
            set_str(*it, "text", text);
            found = true;
            ++it;
        } else {
            it = list.erase(it);
        }
    }
    if (!found) {
        json r = json::object();
        r["__type__"] = "root_goal";
        set_str(r, "text", text);
        list.push_back(std::move(r));
    }
}

// --- path rewrites ------------------------------------------------------------------------

bool valid_branch_name(const QString& name) {
    const QString n = text::strip(name);
    // The trimmed name is checked, so a whitespace-only name is refused; a slash is refused
    // because it separates path segments.
    return !n.isEmpty() && !n.contains(u'/');
}

QString child_path(const QString& parent_path, const QString& name) {
    // Top-level branches use the bare name as path, e.g. "Ideas"; a child "Q1" under it becomes
    // "Ideas/Q1".
    if (parent_path.isEmpty() || parent_path == ROOT_PATH) return name;
    return parent_path + u'/' + name;
}

void add_branch(ReminderList& list, const QString& parent_path, const QString& name) {
    json r = json::object();
    r["__type__"] = "branch";
    set_str(r, "name", name);
    // ROOT_PATH is stored as an empty parent_path. No check for an existing branch at the same
    // path is made here.
    set_str(r, "parent_path", parent_path == ROOT_PATH ? QString() : parent_path);
    set_str(r, "path", child_path(parent_path, name));
    list.push_back(std::move(r));
}

QString rename_branch(ReminderList& list, const QString& old_path, const QString& new_name) {
    const int slash = old_path.lastIndexOf(u'/');
    // Only the last segment changes: "A/B" renamed to "C" gives "A/C"; a top-level "B" gives "C".
    const QString new_path = slash < 0 ? new_name : old_path.left(slash) + u'/' + new_name;
    // One pass rewrites the branch itself, each descendant's path, every parent_path at or below
    // the old path and each task in the subtree. Example: renaming "A/B" to "C" turns a sub-branch
    // "A/B/D" with parent "A/B" into "A/C/D" with parent "A/C".
    for (json& r : list) {
        if (is_branch(r)) {
            const QString path = str(r, "path"), parent = str(r, "parent_path");
            if (path == old_path) {
                set_str(r, "path", new_path);
                set_str(r, "name", new_name);
            } else if (path.startsWith(old_path + u'/')) {
                set_str(r, "path", swap_prefix(path, old_path, new_path));
            }
            if (at_or_below(parent, old_path))
                set_str(r, "parent_path", swap_prefix(parent, old_path, new_path));
        } else if (is_task(r)) {
            const QString branch = str(r, "branch");
            if (at_or_below(branch, old_path)) set_str(r, "branch", swap_prefix(branch, old_path, new_path));
        }
    }
    return new_path;
}

QString delete_branch_to_trash(ReminderList& list, const QString& path) {
    // The branch lands directly under the trash with only its last segment kept: "Work/Old"
    // becomes TRASH_PATH + "/Old", and its descendants follow under that new prefix.
    const QString new_path = TRASH_PATH + u'/' + last_segment(path);
    for (json& r : list) {
        if (is_branch(r)) {
            const QString p = str(r, "path"), parent = str(r, "parent_path");
            if (p == path) {
                // Its own parent becomes the trash outright rather than a prefix swap, since the
                // old parent lies outside the moved subtree.
                set_str(r, "parent_path", TRASH_PATH);
                set_str(r, "path", new_path);
                continue;
            }
            if (at_or_below(parent, path)) set_str(r, "parent_path", swap_prefix(parent, path, new_path));
            if (p.startsWith(path + u'/')) set_str(r, "path", swap_prefix(p, path, new_path));
        } else if (is_task(r)) {
            const QString branch = str(r, "branch");
            if (at_or_below(branch, path)) set_str(r, "branch", swap_prefix(branch, path, new_path));
        }
    }
    return new_path;
}

// --- task operations ----------------------------------------------------------------------

void move_task(json& task, const QString& target_path) {
    const QString from = str(task, "branch");
    // A task leaving pending, or with no branch, has its link_id blanked; a task moving from a
    // user branch keeps it.
    if (from.isEmpty() || from == PENDING_PATH) task["link_id"] = "";
    set_str(task, "branch", target_path);
}

void complete_task(json& task) {
    const QString from = str(task, "branch");
    task["completed"] = true;
    // Only a task in pending or with no branch moves to the completed branch; one in a user branch
    // stays there and is only flagged completed.
    if (from.isEmpty() || from == PENDING_PATH) set_str(task, "branch", COMPLETED_PATH);
}

void restore_task(json& task) {
    // The branch is reset to pending wherever the task was, including the trash or a user branch.
    set_str(task, "branch", PENDING_PATH);
    task["completed"] = false;
    // Pending again means not running either, so the reminder fires anew.
    task.erase("started");
}

void delete_task_to_trash(json& task) {
    // Only the branch changes; the completed flag stays until restore_task clears it.
    set_str(task, "branch", TRASH_PATH);
}

TrashContent trash_content(const ReminderList& list) {
    TrashContent c;
    for (const json& r : list) {
        // Tasks are counted by their branch and branches by their parent, each through
        // is_trash_path.
        if (is_task(r) && is_trash_path(str(r, "branch"))) ++c.tasks;
        if (is_branch(r) && is_trash_path(str(r, "parent_path"))) ++c.branches;
    }
    return c;
}

int clear_trash(ReminderList& list) {
    const size_t before = list.size();
    // remove_if followed by erase keeps the remaining records in their order. Root-goal records
    // are neither branch nor task, so the lambda keeps them.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const json& r) {
                                  if (is_branch(r))
                                      return is_trash_path(str(r, "parent_path")) ||
                                             is_trash_path(str(r, "path"));
                                  return is_task(r) && is_trash_path(str(r, "branch"));
                              }),
               list.end());
    // Example: a list of 12 records that drops to 9 returns 3.
    return static_cast<int>(before - list.size());
}

std::vector<MoveTarget> move_targets(const std::vector<BranchView>& branches, const QString& current_branch) {
    std::map<QString, std::vector<QString>> children;  // node path -> child branch paths, tree order
    std::map<QString, QString> name_of;
    // The fixed order mirrors the tree: trash and main trunk under root, pending and completed
    // under the trunk, with user branches appended after them in visible_branches order.
    children[ROOT_PATH] = {TRASH_PATH, MAIN_TRUNK_PATH};
    children[MAIN_TRUNK_PATH] = {PENDING_PATH, COMPLETED_PATH};
    for (const BranchView& b : branches) {
        children[b.parent_path].push_back(b.path);
        name_of[b.path] = b.name;
    }
    std::vector<MoveTarget> out;
    std::function<void(const QString&)> walk = [&](const QString& node) {
        for (const QString& child : children[node]) {
            // Skipping a child also skips its subtree, as walk is not called on it, so the task's
            // own branch with everything below it, the trash contents and anything under completed
            // stay out. The main trunk is walked but not offered itself.
            if (child == TRASH_PATH || child == COMPLETED_PATH || child == current_branch) continue;
            if (child != MAIN_TRUNK_PATH) {
                const QString fixed = node_text_of_fixed(child);
                out.push_back({child, fixed.isEmpty() ? name_of[child] : fixed});
            }
            walk(child);
        }
    };
    walk(ROOT_PATH);
    // Equal names in different places would make the choice ambiguous.
    std::map<QString, int> count;
    // Example: two branches named "Q1" at "A/Q1" and "B/Q1" become "Q1（A/Q1）" and "Q1（B/Q1）".
    for (const MoveTarget& t : out) ++count[t.label];
    for (MoveTarget& t : out)
        if (count[t.label] > 1) t.label += QStringLiteral("（%1）").arg(t.path);
    return out;
}

// --- progress -----------------------------------------------------------------------------

TaskProgress task_progress(const QDateTime& start, int elapse_minutes, const QDateTime& now) {
    TaskProgress p;
    const qint64 elapsed_ms = start.msecsTo(now);
    // A start in the future or no duration gives an invisible result with zero percent.
    if (elapsed_ms < 0 || elapse_minutes <= 0) return p;
    const qint64 total_ms = static_cast<qint64>(elapse_minutes) * 60 * 1000;
    p.visible = true;
    // Integer division, clamped to 9999 so a long-overdue bar stays bounded: 10 of 25 minutes
    // gives 40.
    p.percent = static_cast<int>(std::min<qint64>(elapsed_ms * 100 / total_ms, 9999));
    // Done only once elapsed strictly exceeds the total; exactly at the end it still shows 100 and
    // "00:00".
    if (elapsed_ms > total_ms) {
        p.done = true;
        return p;
    }
    // Remaining seconds are truncated and zero-padded: 90 500 ms left gives 90 s, shown as
    // "01:30".
    const qint64 left_s = (total_ms - elapsed_ms) / 1000;
    p.remaining = QStringLiteral("%1:%2")
                      .arg(left_s / 60, 2, 10, QLatin1Char('0'))
                      .arg(left_s % 60, 2, 10, QLatin1Char('0'));
    return p;
}

DayProgress day_progress(const ReminderList& list, const QDate& today) {
    DayProgress d;
    const QString prefix = today.toString(Qt::ISODate);
    for (const json& r : list) {
        // Today's tasks are those whose time text starts with the ISO "yyyy-MM-dd" of today; tasks
        // in the trash are left out.
        if (!is_task(r) || is_trash_path(str(r, "branch")) || !str(r, "time").startsWith(prefix)) continue;
        const int elapse = elapse_of(r);
        // A task without a duration counts as 30 minutes. Example: a completed 60-minute task and
        // one without duration give total 90, completed 60, percent 6000/90 = 66.
        const int minutes = elapse > 0 ? elapse : 30;
        d.total_minutes += minutes;
        if (truthy(r, "completed")) d.completed_minutes += minutes;
    }
    if (d.total_minutes <= 0) {
        d.label = QStringLiteral("今日暂无规划任务");
        return d;
    }
    d.percent = static_cast<int>(static_cast<qint64>(d.completed_minutes) * 100 / d.total_minutes);
    d.label = QStringLiteral("今日规划：%1 分钟（已完成 %2 分钟，剩余 %3 分钟）")
                  .arg(d.total_minutes)
                  .arg(d.completed_minutes)
                  .arg(d.total_minutes - d.completed_minutes);
    return d;
}

// --- daily summary ------------------------------------------------------------------------

std::vector<size_t> today_tasks(const ReminderList& list, const QDate& today) {
    // Uses the same date-prefix and trash filter as day_progress, keeping list order.
    const QString prefix = today.toString(Qt::ISODate);
    std::vector<size_t> out;
    for (size_t i = 0; i < list.size(); ++i) {
        const json& r = list[i];
        if (is_task(r) && str(r, "time").startsWith(prefix) && !is_trash_path(str(r, "branch")))
            out.push_back(i);
    }
    return out;
}

QString daily_summary_text(const ReminderList& list, const std::vector<json>& willingness,
                           const QDate& today) {
    const std::vector<size_t> tasks = today_tasks(list, today);
    std::vector<size_t> done, pending;
    // Each of today's tasks goes to exactly one of the two groups by its completed flag.
    for (size_t i : tasks) (truthy(list[i], "completed") ? done : pending).push_back(i);

    const QString date = today.toString(Qt::ISODate);
    QStringList lines;
    lines << QStringLiteral("======= %1 日结 =======").arg(date) << QString();
    lines << QStringLiteral("【任务完成情况】%1/%2 项完成").arg(done.size()).arg(tasks.size());
    auto task_lines = [&](size_t i, const QString& mark, bool with_elapse) {
        const json& r = list[i];
        // right(8) takes the last eight characters of the time text, e.g. "HH:mm:ss" when the text
        // ends with seconds.
        QString line = QStringLiteral("    ") + mark + QStringLiteral(" [") + str(r, "time").right(8) +
                       QStringLiteral("] ") + str(r, "content");
        // Durations are listed only for completed tasks.
        if (with_elapse && elapse_of(r) > 0) line += QStringLiteral(" （%1分钟）").arg(elapse_of(r));
        lines << line;
        const QString detail = str(r, "detail");
        if (!detail.isEmpty()) lines << QStringLiteral("      ") + detail;
    };
    if (!done.empty()) {
        lines << QStringLiteral("  已完成：");
        for (size_t i : done) task_lines(i, QStringLiteral("✓"), true);
    }
    if (!pending.empty()) {
        lines << QStringLiteral("  未完成：");
        for (size_t i : pending) task_lines(i, QStringLiteral("✗"), false);
    }
    if (!willingness.empty()) {
        double sum = 0;
        // Entries without a numeric willingness add nothing but still count in the divisor: values
        // 4 and 5 plus one invalid entry give 9 / 3 = 3.0.
        for (const json& w : willingness)
            if (w.is_object() && w.contains("willingness") && w["willingness"].is_number())
                sum += w["willingness"].get<double>();
        char avg[32];
        // Formatted to one decimal with snprintf; the 32-byte buffer bounds the output.
        std::snprintf(avg, sizeof avg, "%.1f", sum / static_cast<double>(willingness.size()));
        lines << QString()
              << QStringLiteral("【意愿记录】平均意愿值 %1/5（共%2条）")
                     .arg(QString::fromLatin1(avg))
                     .arg(willingness.size());
    }
    // Ends with fixed headings and placeholder prompts for the user to fill in.
    lines << QString() << QStringLiteral("【我的总结】")
          << QStringLiteral("（回顾今天的目标完成过程、收获和不足）") << QString()
          << QStringLiteral("【明天的展望】") << QStringLiteral("（明天的任务规划及落实思路）") << QString();
    return lines.join(u'\n');
}

}  // namespace lumora::tasks
