/*
 * Checks and converts drawing commands that arrive as JSON, and runs them through one shared task
 * queue. DrawCommand::from_dict throws std::invalid_argument on unknown keys or wrong types,
 * to_dict writes the fields back under the same keys, and validate_commands applies count, tool
 * and coordinate rules to parsed commands or raw JSON items alike. DrawTaskQueue keeps pending
 * tasks, at most one running task and a history of finished ones behind one mutex. enqueue_task
 * adds a task, get_next_task promotes the front one, and complete_task, cancel_task or
 * check_task_timeout move it into the history. Times come from an injectable clock in seconds.
 */
#include "utilities/paint_commands.h"

#include <QLoggingCategory>
#include <QString>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/clock.h"
#include "utilities/number_format.h"

Q_LOGGING_CATEGORY(lcPaintQueue, "paint_util")

namespace lumora::paint {

namespace {

// Every key from_dict accepts. It matches the keys to_dict writes, so a dict produced by to_dict
// parses back.
const char* const kFields[] = {"tool",         "coords",       "color",     "width",
                               "text",         "dash_pattern", "grid_rows", "grid_cols",
                               "grid_spacing", "depth",        "shading",   "perspective",
                               "z_coords",     "shapes",       "camera_z",  "light_direction"};

[[noreturn]] void bad(const std::string& what) {
    throw std::invalid_argument(what);
}

// Accepts integers within 32-bit signed range, and booleans as 1 or 0. Floats, even integral ones,
// and other types fall through to the type error.
int as_int(const json& v, const char* key) {
    if (v.is_number_integer()) {
        const auto n = v.get<long long>();
        if (n < INT32_MIN || n > INT32_MAX) bad(std::string(key) + " 超出范围");
        return static_cast<int>(n);
    }
    if (v.is_number_unsigned()) bad(std::string(key) + " 超出范围");
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    bad(std::string(key) + " 必须是整数");
}

// Any number converts, and booleans count as 1.0 and 0.0.
double as_real(const json& v, const char* key) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    bad(std::string(key) + " 必须是数字");
}

std::vector<double> as_reals(const json& v, const char* key) {
    if (!v.is_array()) bad(std::string(key) + " 必须是列表");
    std::vector<double> out;
    for (const auto& e : v) out.push_back(as_real(e, key));
    return out;
}

std::string as_text(const json& v, const char* key) {
    if (!v.is_string()) bad(std::string(key) + " 必须是文本");
    return v.get<std::string>();
}

// Any nonzero number counts as true.
bool as_flag(const json& v, const char* key) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    bad(std::string(key) + " 必须是布尔值");
}

// Each QString::arg call fills the lowest-numbered remaining placeholder, so the args land in %1,
// %2 in order.
std::string fmt(const char* pattern, std::initializer_list<std::string> args) {
    QString s = QString::fromUtf8(pattern);
    for (const auto& a : args) s = s.arg(QString::fromStdString(a));
    return s.toStdString();
}

// Milliseconds since the epoch from the platform clock, converted to seconds.
double system_seconds() {
    return static_cast<double>(clock::now().toMSecsSinceEpoch()) / 1000.0;
}

// Checks run in order: empty list, more than MAX_TASK_COMMANDS, then each command, and only the
// first failure is reported with its 1-based position. Line-like tools need 4 coordinates; dot,
// text and grid need 2; sector needs 3. 3d_box, 3d_scene and clear have no minimum. n counts
// entries in the coords list, not points.
template <typename Item>
Validation validate_items(const std::vector<Item>& commands,
                          const std::function<bool(const Item&, std::string&, std::size_t&)>& read) {
    if (commands.empty()) return {false, "命令列表为空"};
    if (commands.size() > MAX_TASK_COMMANDS)
        return {false, fmt("命令数超过限制（%1条）", {std::to_string(MAX_TASK_COMMANDS)})};
    static const std::vector<std::string> four = {"line", "rectangle", "oval", "pen", "dashed_line"};
    static const std::vector<std::string> two = {"dot", "text", "grid"};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string pos = std::to_string(i + 1);
        std::string tool;
        std::size_t n = 0;
        if (!read(commands[i], tool, n)) return {false, fmt("第%1条命令格式无效", {pos})};
        if (!is_command_tool(tool)) return {false, fmt("第%1条命令的工具类型无效: %2", {pos, tool})};
        if (std::find(four.begin(), four.end(), tool) != four.end() && n < 4)
            return {false, fmt("第%1条命令坐标参数不足（需要4个坐标）", {pos})};
        if (std::find(two.begin(), two.end(), tool) != two.end() && n < 2)
            return {false, fmt("第%1条命令坐标参数不足（需要至少2个坐标）", {pos})};
        if (tool == "sector" && n < 3) return {false, fmt("第%1条命令（扇形）参数不足", {pos})};
    }
    return {true, ""};
}

}  // namespace

const std::vector<std::string>& command_tools() {
    static const std::vector<std::string> tools = {"line",        "rectangle", "oval",     "pen",
                                                   "dashed_line", "text",      "dot",      "grid",
                                                   "sector",      "3d_box",    "3d_scene", "clear"};
    return tools;
}

bool is_command_tool(const std::string& tool) {
    const auto& t = command_tools();
    return std::find(t.begin(), t.end(), tool) != t.end();
}

// Integers print as they are, floats go through format_float so 4.0 stays "4.0", and booleans
// print as "True"/"False". Anything else goes to the JSON dump.
std::string number_text(const json& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
    if (value.is_number_float()) return utilities::format_float(value.get<double>());
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return jsonfile::dump(value, -1);
}

// ---- DrawCommand ------------------------------------------------------------------------------

json DrawCommand::to_dict() const {
    json d = json::object();
    d["tool"] = tool;
    d["coords"] = coords;
    d["color"] = color;
    d["width"] = width;
    d["text"] = text;
    // Optional fields appear only when set, so whether they are present survives a round trip
    // through from_dict.
    if (dash_pattern) d["dash_pattern"] = *dash_pattern;
    d["grid_rows"] = grid_rows;
    d["grid_cols"] = grid_cols;
    d["grid_spacing"] = grid_spacing;
    d["depth"] = depth;
    d["shading"] = shading;
    d["perspective"] = perspective;
    if (z_coords) d["z_coords"] = *z_coords;
    if (shapes) d["shapes"] = *shapes;
    d["camera_z"] = camera_z;
    d["light_direction"] = light_direction;
    return d;
}

DrawCommand DrawCommand::from_dict(const json& data) {
    if (!data.is_object()) bad("命令必须是映射");
    // A key outside kFields is an error rather than being ignored.
    for (auto it = data.begin(); it != data.end(); ++it)
        if (std::find_if(std::begin(kFields), std::end(kFields),
                         [&](const char* f) { return it.key() == f; }) == std::end(kFields))
            bad("未知字段: " + it.key());
    if (!data.contains("tool")) bad("缺少字段: tool");
    if (!data.contains("coords")) bad("缺少字段: coords");
    DrawCommand c;
    c.tool = as_text(data["tool"], "tool");
    // Only the container type is checked; coordinate elements are kept as given.
    if (!data["coords"].is_array()) bad("coords 必须是列表");
    c.coords = data["coords"];
    // A null value counts as absent, so the field keeps its default.
    auto has = [&](const char* key) { return data.contains(key) && !data[key].is_null(); };
    if (has("color")) c.color = as_text(data["color"], "color");
    if (has("width")) c.width = as_int(data["width"], "width");
    if (has("text")) c.text = as_text(data["text"], "text");
    if (has("dash_pattern")) {
        const json& p = data["dash_pattern"];
        if (!p.is_array()) bad("dash_pattern 必须是列表");
        std::vector<int> pattern;
        for (const auto& e : p) pattern.push_back(as_int(e, "dash_pattern"));
        c.dash_pattern = pattern;
    }
    if (has("grid_rows")) c.grid_rows = as_int(data["grid_rows"], "grid_rows");
    if (has("grid_cols")) c.grid_cols = as_int(data["grid_cols"], "grid_cols");
    if (has("grid_spacing")) c.grid_spacing = as_int(data["grid_spacing"], "grid_spacing");
    if (has("depth")) c.depth = as_int(data["depth"], "depth");
    if (has("shading")) c.shading = as_flag(data["shading"], "shading");
    if (has("perspective")) c.perspective = as_flag(data["perspective"], "perspective");
    if (has("z_coords")) c.z_coords = as_reals(data["z_coords"], "z_coords");
    if (has("shapes")) {
        if (!data["shapes"].is_array()) bad("shapes 必须是列表");
        c.shapes = data["shapes"];
    }
    if (has("camera_z")) c.camera_z = as_real(data["camera_z"], "camera_z");
    if (has("light_direction")) c.light_direction = as_reals(data["light_direction"], "light_direction");
    return c;
}

// Comparing the dicts compares every field, including whether each optional one is set.
bool DrawCommand::operator==(const DrawCommand& o) const {
    return to_dict() == o.to_dict();
}

std::string status_value(DrawTaskStatus status) {
    switch (status) {
        case DrawTaskStatus::PENDING:
            return "pending";
        case DrawTaskStatus::RUNNING:
            return "running";
        case DrawTaskStatus::COMPLETED:
            return "completed";
        case DrawTaskStatus::FAILED:
            return "failed";
        case DrawTaskStatus::CANCELLED:
            return "cancelled";
        case DrawTaskStatus::TIMEOUT:
            return "timeout";
    }
    // Reached only for a value outside the listed enumerators.
    return "pending";
}

// ---- Validation ---------------------------------------------------------------------------------

Validation validate_commands(const std::vector<DrawCommand>& commands) {
    return validate_items<DrawCommand>(commands, [](const DrawCommand& c, std::string& tool, std::size_t& n) {
        tool = c.tool;
        // A parsed command always reads. A non-array coords counts as zero coordinates, which then
        // fails the minimum for any tool that has one.
        n = c.coords.is_array() ? c.coords.size() : 0;
        return true;
    });
}

Validation validate_commands(const std::vector<CommandItem>& commands) {
    return validate_items<CommandItem>(commands, [](const CommandItem& c, std::string& tool, std::size_t& n) {
        // A non-object item is a format error. A missing or non-string tool becomes empty and then
        // fails the tool check.
        if (!c.is_object()) return false;
        tool = c.contains("tool") && c["tool"].is_string() ? c["tool"].get<std::string>() : std::string();
        n = c.contains("coords") && c["coords"].is_array() ? c["coords"].size() : 0;
        return true;
    });
}

// ---- DrawTaskQueue ------------------------------------------------------------------------------

DrawTaskQueue::DrawTaskQueue(Clock clock) : clock_(clock ? std::move(clock) : Clock(system_seconds)) {
    // An empty clock falls back to system time. Setting last_cleanup_ here means the first trim
    // waits a full CLEANUP_INTERVAL.
    last_cleanup_ = now();
}

double DrawTaskQueue::now() const {
    return clock_();
}

std::string DrawTaskQueue::generate_task_id() {
    ++counter_;
    // The counter keeps ids unique within this queue. The suffix is the clock's milliseconds
    // modulo 10000, made non-negative and not zero-padded, so 1234567 ms on the third task gives
    // "draw_task_3_4567". This runs under mutex_, taken by enqueue_task.
    const auto ms = static_cast<long long>(std::floor(now() * 1000.0));
    return "draw_task_" + std::to_string(counter_) + "_" + std::to_string(((ms % 10000) + 10000) % 10000);
}

void DrawTaskQueue::cleanup_old_tasks() {
    const double t = now();
    // Trims at most once per CLEANUP_INTERVAL, dropping the oldest finished tasks beyond
    // KEEP_FINISHED. Only enqueue_task calls it, so the history can grow past that limit between
    // calls.
    if (t - last_cleanup_ < CLEANUP_INTERVAL) return;
    last_cleanup_ = t;
    while (finished_.size() > KEEP_FINISHED) finished_.pop_front();
}

Enqueued DrawTaskQueue::enqueue_task(const std::vector<DrawCommand>& commands) {
    // Validation happens before the lock is taken. New work is refused while a task runs, but
    // several tasks may wait in pending_ when nothing is running.
    const Validation v = validate_commands(commands);
    if (!v.valid) return {"", v.message};
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return {"", "有任务正在执行，请等待完成"};
    DrawTask task;
    task.id = generate_task_id();
    task.commands = commands;
    task.created_at = now();
    pending_.push_back(task);
    cleanup_old_tasks();
    qCInfo(lcPaintQueue).noquote() << QStringLiteral("任务已加入队列: %1, %2条命令")
                                          .arg(QString::fromStdString(task.id))
                                          .arg(commands.size());
    return {task.id, ""};
}

std::optional<DrawTask> DrawTaskQueue::get_next_task() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty() || running_) return std::nullopt;
    // The caller gets a copy, while running_ keeps the queue's own. increment_executed_count and
    // the status calls update only that one.
    DrawTask task = std::move(pending_.front());
    pending_.pop_front();
    task.status = DrawTaskStatus::RUNNING;
    task.started_at = now();
    running_ = task;
    return task;
}

void DrawTaskQueue::complete_task(const std::string& task_id, bool success, const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A mismatched id, such as a task that already timed out or was cancelled, is ignored. This
    // keeps a late completion from overwriting the final status.
    if (!running_ || running_->id != task_id) return;
    running_->completed_at = now();
    running_->status = success ? DrawTaskStatus::COMPLETED : DrawTaskStatus::FAILED;
    running_->error_message = error;
    finished_.push_back(std::move(*running_));
    running_.reset();
}

bool DrawTaskQueue::cancel_task(const std::string& task_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pending tasks are searched before the running one. Cancelling the running task frees the
    // slot, and a later complete_task for it has no effect.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->id != task_id) continue;
        it->status = DrawTaskStatus::CANCELLED;
        it->completed_at = now();
        finished_.push_back(std::move(*it));
        pending_.erase(it);
        return true;
    }
    if (running_ && running_->id == task_id) {
        running_->status = DrawTaskStatus::CANCELLED;
        running_->completed_at = now();
        finished_.push_back(std::move(*running_));
        running_.reset();
        return true;
    }
    return false;
}

std::optional<std::string> DrawTaskQueue::check_task_timeout() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return std::nullopt;
    const double t = now();
    // A task times out only when its elapsed time is strictly greater than TASK_TIMEOUT. The
    // returned id lets the caller stop the work, and format_float writes an integral limit with
    // ".0".
    if (t - running_->started_at <= TASK_TIMEOUT) return std::nullopt;
    running_->status = DrawTaskStatus::TIMEOUT;
    running_->error_message = fmt("任务执行超时（%1秒）", {utilities::format_float(TASK_TIMEOUT)});
    running_->completed_at = t;
    const std::string id = running_->id;
    finished_.push_back(std::move(*running_));
    running_.reset();
    qCWarning(lcPaintQueue).noquote() << QStringLiteral("任务超时已取消: %1").arg(QString::fromStdString(id));
    return id;
}

void DrawTaskQueue::increment_executed_count(const std::string& task_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts only for the task currently running; any other id is ignored.
    if (running_ && running_->id == task_id) ++running_->executed_count;
}

std::optional<json> DrawTaskQueue::get_task_status(const std::string& task_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : pending_)
        if (t.id == task_id)
            return json{
                {"id", t.id}, {"status", status_value(t.status)}, {"pending", true}, {"running", false}};
    if (running_ && running_->id == task_id) {
        const DrawTask& t = *running_;
        // Elapsed seconds are rounded to one decimal: a start of 10.0 and a current time of 12.34
        // give 23.4, rounded to 23, so 2.3. A zero start time reports 0.
        const double elapsed = t.started_at > 0 ? std::nearbyint((now() - t.started_at) * 10.0) / 10.0 : 0.0;
        return json{{"id", t.id},
                    {"status", status_value(t.status)},
                    {"pending", false},
                    {"running", true},
                    {"elapsed", elapsed},
                    {"executed", t.executed_count},
                    {"total", t.commands.size()}};
    }
    for (const auto& t : finished_)
        if (t.id == task_id)
            return json{{"id", t.id},
                        {"status", status_value(t.status)},
                        {"pending", false},
                        {"running", false},
                        {"error", t.error_message},
                        {"executed", t.executed_count},
                        {"total", t.commands.size()}};
    return std::nullopt;
}

bool DrawTaskQueue::is_busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.has_value() || !pending_.empty();
}

json DrawTaskQueue::get_queue_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The recent count is capped at 10 even when more finished tasks are kept.
    return json{{"pending_count", pending_.size()},
                {"running_task", running_ ? json(running_->id) : json(nullptr)},
                {"completed_recent", std::min<std::size_t>(10, finished_.size())}};
}

std::string DrawTaskQueue::running_task_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ ? running_->id : std::string();
}

std::vector<std::string> DrawTaskQueue::pending_task_ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& t : pending_) ids.push_back(t.id);
    return ids;
}

std::size_t DrawTaskQueue::finished_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_.size();
}

DrawTaskQueue& get_task_queue() {
    // One queue per process, created on the first call without an explicit clock. C++ initializes
    // the local static once, even when first calls happen concurrently.
    static DrawTaskQueue queue;
    return queue;
}

}  // namespace lumora::paint
