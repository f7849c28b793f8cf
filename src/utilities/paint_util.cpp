/*
 * DrawingApi runs the paint program as a child process: draw calls become batch lines written to
 * its input, and a reader thread parses its output for completion notices and capture replies.
 * mutex_ guards the child, the program path and buffer_, the lines put while no child runs, which
 * open_paint_app writes out once a new child starts. Capture replies land in capture_replies_
 * under capture_mutex_ and notices in last_result_ under result_mutex_, each with a condition
 * variable for the call that waits. drawing_api() hands out the one instance.
 */
#include "utilities/paint_util.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "config/app_config.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/text_util.h"
#include "utilities/number_format.h"
#include "utilities/paint_protocol.h"

Q_LOGGING_CATEGORY(lcPaintUtil, "paint_util")

namespace lumora::paint {

namespace {

constexpr int kWriteTimeoutMs = 10000;
constexpr int kCaptureTimeoutMs = 5000;

using text::q;

double now_seconds() {
    return static_cast<double>(clock::now().toMSecsSinceEpoch()) / 1000.0;
}

std::string own_folder() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath().toStdString();
    // With no application object, the folder of the running executable, read through
    // /proc/self/exe with its last path component dropped.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', 0, -2).toStdString();
}

// lumora_paint beside the executable (a build tree); installed, it sits with the modules in
// lib/lumora, the folder of the library this code was loaded from.
std::string default_program() {
    const std::string beside = own_folder() + "/lumora_paint";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    Dl_info info{};
    // dladdr on a function of this code gives the file it was loaded from, the library when
    // installed.
    if (dladdr(reinterpret_cast<void*>(&default_program), &info) && info.dli_fname) {
        const std::string with_modules =
            QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath().toStdString() + "/lumora_paint";
        if (::access(with_modules.c_str(), X_OK) == 0) return with_modules;
    }
    // Returned even when not executable, so the start failure names this path.
    return beside;
}

// Whole numbers travel as integers, as the model wrote them.
json num(double v) {
    // 100.0 travels as 100, while 2.5 and inf stay floating; the 9e15 bound keeps the conversion
    // to long long in range.
    if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 9e15) return json(static_cast<long long>(v));
    return json(v);
}

json command(const std::string& tool, json coords, const std::string& color, int width) {
    // Going through DrawCommand gives every other field its default in the dictionary.
    DrawCommand c;
    c.tool = tool;
    c.coords = std::move(coords);
    c.color = color;
    c.width = width;
    return c.to_dict();
}

}  // namespace

DrawingApi::DrawingApi() = default;

DrawingApi::~DrawingApi() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Input is closed under the lock and the child given up to 100 × 20 ms to exit;
        // stop_reader runs only after the lock is released.
        if (child_) {
            child_->close_input();
            // It leaves at the end of its input; reap it rather than leave a zombie behind.
            for (int i = 0; i < 100 && child_->alive(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    stop_reader();
}

void DrawingApi::set_program(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    program_ = path;
}

std::string DrawingApi::program() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The default is worked out again on each call while no path is set.
    return program_.empty() ? default_program() : program_;
}

bool DrawingApi::alive_locked() {
    return child_ && child_->alive();
}

bool DrawingApi::is_paint_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_locked();
}

long DrawingApi::paint_pid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_locked() ? static_cast<long>(child_->pid()) : -1L;
}

void DrawingApi::stop_reader() {
    // The flag is shared with the reader thread, which polls every 100 ms, so the join returns
    // soon after.
    if (reader_stop_) reader_stop_->store(true);
    if (reader_.joinable()) reader_.join();
}

bool DrawingApi::open_paint_app() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (alive_locked()) {
        qCInfo(lcPaintUtil).noquote() << QStringLiteral("画图工具已在运行");
        return true;
    }
    // Read directly: program() would take mutex_, which this call already holds.
    const std::string path = program_.empty() ? default_program() : program_;
    // The old child has ended, so its reader reaches the end of its output and stops.
    if (reader_.joinable()) reader_.join();
    // child_ is replaced only after a successful start, so a failure leaves it as it was.
    auto child = std::make_unique<proc::PipedChild>();
    std::string error;
    if (!child->start({path}, proc::environment_without_secrets(), &error)) {
        qCWarning(lcPaintUtil).noquote()
            << QStringLiteral("打开画图工具失败: %1").arg(q(error + ": " + path));
        return false;
    }
    child_ = std::move(child);
    // Each reader gets its own flag, copied on entry, so replacing reader_stop_ later leaves an
    // older thread's flag alone.
    reader_stop_ = std::make_shared<std::atomic<bool>>(false);
    const int fd = child_->output_fd();
    reader_ = std::thread([this, fd] { reader_loop(fd); });
    qCInfo(lcPaintUtil).noquote()
        << QStringLiteral("画图工具已在独立进程中启动 (PID: %1)").arg(child_->pid());
    // Buffered batches go out in one write and are dropped only if it succeeds; the open reports
    // success either way.
    if (!buffer_.empty()) {
        std::string all;
        for (const auto& line : buffer_) all += line;
        if (child_->write_all(all, kWriteTimeoutMs, &error))
            buffer_.clear();
        else
            qCWarning(lcPaintUtil).noquote() << QStringLiteral("发送绘图指令失败: %1").arg(q(error));
    }
    return true;
}

void DrawingApi::close_paint_app() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only closes the child's input; nothing here waits for it to exit.
    if (child_) child_->close_input();
}

void DrawingApi::reader_loop(int fd) {
    const auto stop = reader_stop_;
    LineSplitter splitter;
    char chunk[65536];
    while (!stop->load()) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms timeout lets the loop see the stop flag between reads.
        const int r = ::poll(&p, 1, 100);
        if (r == 0) continue;
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the child has gone
        for (const auto& line : splitter.feed(chunk, static_cast<std::size_t>(n))) {
            const PaintOutput out = parse_output_line(line);
            if (out.kind == PaintOutput::Kind::Notice) {
                _notify_drawing_completed(out.notice);
            } else if (out.kind == PaintOutput::Kind::Capture) {
                {
                    std::lock_guard<std::mutex> lock(capture_mutex_);
                    // Keyed by the path the child echoes; a later reply for the same path
                    // overwrites an earlier one.
                    capture_replies_[out.path] = {out.ok, out.error};
                }
                capture_cv_.notify_all();
            }
        }
    }
}

bool DrawingApi::put(const std::vector<json>& items, const char* failure_log) {
    try {
        // Serialised before taking the lock; a thrown exception is the only way put returns false.
        const std::string line = batch_line(items);
        std::lock_guard<std::mutex> lock(mutex_);
        if (alive_locked()) {
            std::string error;
            if (child_->write_all(line, kWriteTimeoutMs, &error)) return true;
            // The window has just gone: the batch waits for the next one, like any other.
            qCWarning(lcPaintUtil).noquote() << QString::fromUtf8(failure_log).arg(q(error));
        }
        // With no running child, or after a failed write, the line waits in buffer_ for the next
        // open_paint_app, and put still reports true.
        buffer_.push_back(line);
        return true;
    } catch (const std::exception& e) {
        qCCritical(lcPaintUtil).noquote() << QString::fromUtf8(failure_log).arg(q(e.what()));
        return false;
    }
}

std::size_t DrawingApi::buffered_batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.size();
}

bool DrawingApi::send_draw_command(const std::string& tool, const json& coords, const std::string& color,
                                   int width, const std::string& text) {
    DrawCommand c;
    c.tool = tool;
    // Coordinates that are not an array are sent as an empty one.
    c.coords = coords.is_array() ? coords : json::array();
    c.color = color;
    c.width = width;
    c.text = text;
    return put({c.to_dict()}, "发送绘图指令失败: %1");
}

bool DrawingApi::draw_line(double x1, double y1, double x2, double y2, const std::string& color, int width) {
    return send_draw_command("line", json::array({num(x1), num(y1), num(x2), num(y2)}), color, width);
}

bool DrawingApi::draw_rectangle(double x1, double y1, double x2, double y2, const std::string& color,
                                int width) {
    return send_draw_command("rectangle", json::array({num(x1), num(y1), num(x2), num(y2)}), color, width);
}

bool DrawingApi::draw_oval(double x1, double y1, double x2, double y2, const std::string& color, int width) {
    return send_draw_command("oval", json::array({num(x1), num(y1), num(x2), num(y2)}), color, width);
}

bool DrawingApi::draw_text(double x, double y, const std::string& text, const std::string& color, int size) {
    return send_draw_command("text", json::array({num(x), num(y)}), color, size, text);
}

bool DrawingApi::clear_paint() {
    return send_draw_command("clear", json::array());
}

bool DrawingApi::draw_sector(double cx, double cy, double radius, double start_angle, double end_angle,
                             const std::string& color, int width) {
    return put(
        {command("sector", json::array({num(cx), num(cy), num(radius), num(start_angle), num(end_angle)}),
                 color, width)},
        "发送扇形指令失败: %1");
}

bool DrawingApi::draw_dot(double x, double y, const std::string& color, int size) {
    // Floor division: an odd size loses a pixel, and below 2 the window's default disc is drawn.
    const int width = static_cast<int>(std::floor(size / 2.0));
    return put({command("dot", json::array({num(x), num(y)}), color, width)}, "发送圆点指令失败: %1");
}

bool DrawingApi::draw_dashed_line(double x1, double y1, double x2, double y2, int dash_len, int gap_len,
                                  const std::string& color, int width) {
    json c = command("dashed_line", json::array({num(x1), num(y1), num(x2), num(y2)}), color, width);
    // Round-trips through from_dict to get a record whose extra fields can be set before sending.
    DrawCommand rec = DrawCommand::from_dict(c);
    rec.dash_pattern = std::vector<int>{dash_len, gap_len};
    return put({rec.to_dict()}, "发送虚线指令失败: %1");
}

bool DrawingApi::draw_grid(double x, double y, int rows, int cols, int spacing, const std::string& color,
                           int width) {
    DrawCommand rec = DrawCommand::from_dict(command("grid", json::array({num(x), num(y)}), color, width));
    rec.grid_rows = rows;
    rec.grid_cols = cols;
    rec.grid_spacing = spacing;
    return put({rec.to_dict()}, "发送网格指令失败: %1");
}

bool DrawingApi::draw_3d_box(double x1, double y1, double x2, double y2, int depth, bool shading,
                             const std::string& color, int width) {
    DrawCommand rec = DrawCommand::from_dict(
        command("3d_box", json::array({num(x1), num(y1), num(x2), num(y2)}), color, width));
    rec.depth = depth;
    rec.shading = shading;
    return put({rec.to_dict()}, "发送3D盒指令失败: %1");
}

bool DrawingApi::draw_3d_scene(double cx, double cy, const json& shapes, double camera_z,
                               const std::vector<double>& light_direction, bool perspective) {
    DrawCommand rec;
    rec.tool = "3d_scene";
    rec.coords = json::array({num(cx), num(cy)});
    // A non-array shapes value goes out as an empty list; scenes always have shading on.
    rec.shapes = shapes.is_array() ? shapes : json::array();
    rec.camera_z = camera_z;
    rec.light_direction = light_direction;
    rec.perspective = perspective;
    rec.shading = true;
    return put({rec.to_dict()}, "发送3D场景指令失败: %1");
}

bool DrawingApi::draw_cube(double x, double y, double size, int depth, bool shading,
                           const std::string& color) {
    // A square from (x, y) with side size, always at width 2.
    return draw_3d_box(x, y, x + size, y + size, depth, shading, color, 2);
}

std::pair<bool, std::string> DrawingApi::submit_draw_batch(const std::vector<json>& commands) {
    // Unlike the draw calls, a batch is refused rather than buffered when no child runs, and is
    // validated before anything is written.
    if (!is_paint_open()) return {false, "画图工具未打开，请先调用 open_paint_app()"};
    const Validation v = validate_commands(commands);
    if (!v.valid) {
        qCWarning(lcPaintUtil).noquote() << QStringLiteral("绘图命令验证失败: %1").arg(q(v.message));
        return {false, v.message};
    }
    try {
        const std::string line = batch_line(commands);
        std::lock_guard<std::mutex> lock(mutex_);
        std::string error;
        // The child may have ended since is_paint_open, so it is checked again under the lock.
        if (!alive_locked()) throw std::runtime_error("画图工具已关闭");
        if (!child_->write_all(line, kWriteTimeoutMs, &error)) throw std::runtime_error(error);
    } catch (const std::exception& e) {
        qCCritical(lcPaintUtil).noquote() << QStringLiteral("提交绘图命令失败: %1").arg(q(e.what()));
        return {false, e.what()};
    }
    qCInfo(lcPaintUtil).noquote() << QStringLiteral("已提交绘图批次: %1 条命令").arg(commands.size());
    return {true, "已提交 " + std::to_string(commands.size()) + " 条绘图命令"};
}

int DrawingApi::cancel_all_draw_tasks() {
    // Works on this process's task queue: the running task first, then each pending one, counting
    // only cancels that succeed.
    DrawTaskQueue& queue = get_task_queue();
    int cancelled = 0;
    const std::string running = queue.running_task_id();
    if (!running.empty() && queue.cancel_task(running)) ++cancelled;
    for (const auto& id : queue.pending_task_ids())
        if (queue.cancel_task(id)) ++cancelled;
    return cancelled;
}

void DrawingApi::_notify_drawing_completed(const json& result) {
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        // A non-object notice is stored as an empty object.
        last_result_ = result.is_object() ? result : json::object();
        last_time_ = now_seconds();
        // The event is raised only once some wait has armed it.
        if (event_made_) event_set_ = true;
    }
    completed_cv_.notify_all();
}

bool DrawingApi::wait_for_drawing_complete(double timeout) {
    std::unique_lock<std::mutex> lock(result_mutex_);
    // Each wait clears the event, so only a notice arriving after this call ends it early.
    event_made_ = true;
    event_set_ = false;
    // A non-finite timeout waits 86400 seconds; any other is clamped to 0 through 86400.
    const double seconds = std::isfinite(timeout) ? std::max(0.0, std::min(timeout, 86400.0)) : 86400.0;
    return completed_cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                                  [this] { return event_set_; });
}

json DrawingApi::last_drawing_result() {
    std::lock_guard<std::mutex> lock(result_mutex_);
    return last_result_;
}

std::optional<std::string> DrawingApi::capture_drawing(const std::optional<std::string>& filename) {
    if (!is_paint_open()) return std::nullopt;
    try {
        std::string path;
        if (filename && !filename->empty()) {
            path = *filename;
        } else {
            const QString dir = config::get_base_dir() + QStringLiteral("/knowledge_files/screenshots");
            if (!QDir().mkpath(dir)) throw std::runtime_error("无法创建文件夹 " + dir.toStdString());
            // The default name sits under the base folder's knowledge_files/screenshots, stamped
            // with milliseconds since the epoch.
            path =
                (dir + QStringLiteral("/drawing_%1.png").arg(clock::now().toMSecsSinceEpoch())).toStdString();
        }
        // Made absolute because the reply is matched on the exact path string the child echoes.
        path = QFileInfo(q(path)).absoluteFilePath().toStdString();
        {
            std::lock_guard<std::mutex> lock(capture_mutex_);
            // A stale reply for this path is dropped first, so only the answer to this request
            // ends the wait.
            capture_replies_.erase(path);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::string error;
            if (!alive_locked()) throw std::runtime_error("画图工具已关闭");
            if (!child_->write_all(capture_line(path), kWriteTimeoutMs, &error))
                throw std::runtime_error(error);
        }
        std::unique_lock<std::mutex> lock(capture_mutex_);
        if (!capture_cv_.wait_for(lock, std::chrono::milliseconds(kCaptureTimeoutMs),
                                  [&] { return capture_replies_.count(path) > 0; }))
            throw std::runtime_error("画图工具未响应");
        const auto [ok, error] = capture_replies_[path];
        // Consumed here, so answered paths do not stay in the map.
        capture_replies_.erase(path);
        if (!ok) throw std::runtime_error(error);
        qCInfo(lcPaintUtil).noquote() << QStringLiteral("画布截图已保存: %1").arg(q(path));
        return path;
    } catch (const std::exception& e) {
        // Every failure, a timeout or a refused save included, is logged and reported as nothing.
        qCCritical(lcPaintUtil).noquote() << QStringLiteral("捕获画布截图失败: %1").arg(q(e.what()));
        return std::nullopt;
    }
}

json DrawingApi::get_drawing_result(bool include_screenshot, double wait_timeout) {
    json result = {{"success", false},
                   {"completed", false},
                   {"screenshot_path", nullptr},
                   {"task_status", nullptr},
                   {"message", ""}};
    // success means a screenshot was saved; completed means the wait saw a completion notice.
    if (!is_paint_open()) {
        result["message"] = "画图工具未打开";
        return result;
    }
    // A timeout of zero or less skips waiting, leaving completed false.
    if (wait_timeout > 0) {
        if (!wait_for_drawing_complete(wait_timeout)) {
            result["message"] = "等待绘图完成超时（" + utilities::format_float(wait_timeout) + "秒）";
        } else {
            result["completed"] = true;
            result["message"] = "绘图已完成";
        }
    }
    DrawTaskQueue& queue = get_task_queue();
    const std::string running = queue.running_task_id();
    // task_status comes from this process's queue, and only while a task runs there.
    if (!running.empty())
        if (auto status = queue.get_task_status(running)) result["task_status"] = *status;
    if (include_screenshot)
        if (auto path = capture_drawing()) {
            result["screenshot_path"] = *path;
            result["success"] = true;
        }
    std::lock_guard<std::mutex> lock(result_mutex_);
    // Present only once some completion notice has arrived.
    if (last_time_ > 0) result["last_drawing_time"] = last_time_;
    return result;
}

DrawingApi& drawing_api() {
    // Never destroyed: at exit the kernel closes our end of the pipe and the window leaves.
    static DrawingApi* api = new DrawingApi;
    return *api;
}

}  // namespace lumora::paint
