#pragma once
// The paint program's command record and the bookkeeping of its batches. The same code runs in
// both processes: the main process checks a batch before it sends it, the paint process tracks
// each accepted batch from acceptance to completion.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_file.h"

namespace lumora::paint {

// The twelve command names, in the order the vocabulary lists them.
const std::vector<std::string>& command_tools();
bool is_command_tool(const std::string& tool);

struct DrawCommand {
    std::string tool;
    // Kept as JSON values: a coordinate of the wrong type must reach the executor, which names it.
    json coords = json::array();
    std::string color = "black";
    int width = 3;
    std::string text;
    std::optional<std::vector<int>> dash_pattern;
    int grid_rows = 0;
    int grid_cols = 0;
    int grid_spacing = 50;
    int depth = 0;
    bool shading = false;
    bool perspective = false;
    std::optional<std::vector<double>> z_coords;
    std::optional<json> shapes;  // an array of shape objects
    double camera_z = 500;
    std::vector<double> light_direction = {0.5, -0.5, 1.0};

    // Every field under its own name, the null ones left out.
    json to_dict() const;
    // Missing keys take their defaults. Throws std::invalid_argument for a key that is not a
    // field, a missing `tool` or `coords`, or a value of the wrong type.
    static DrawCommand from_dict(const json& data);

    bool operator==(const DrawCommand& other) const;
    bool operator!=(const DrawCommand& other) const { return !(*this == other); }
};

enum class DrawTaskStatus { PENDING, RUNNING, COMPLETED, FAILED, CANCELLED, TIMEOUT };
std::string status_value(DrawTaskStatus status);

struct DrawTask {
    std::string id;
    std::vector<DrawCommand> commands;
    DrawTaskStatus status = DrawTaskStatus::PENDING;
    double created_at = 0.0;
    double started_at = 0.0;
    double completed_at = 0.0;
    std::string error_message;
    int executed_count = 0;
};

// A batch as it arrives: records, or mappings in dictionary form (anything else is refused).
using CommandItem = json;

constexpr std::size_t MAX_TASK_COMMANDS = 500;
constexpr double TASK_TIMEOUT = 120.0;
constexpr double CLEANUP_INTERVAL = 60.0;
constexpr std::size_t KEEP_FINISHED = 100;

struct Validation {
    bool valid = false;
    std::string message;
};
Validation validate_commands(const std::vector<DrawCommand>& commands);
Validation validate_commands(const std::vector<CommandItem>& commands);

struct Enqueued {
    std::string task_id;  // empty when refused
    std::string error;
};

class DrawTaskQueue {
  public:
    // Seconds since the epoch; the program's clock by default.
    using Clock = std::function<double()>;
    explicit DrawTaskQueue(Clock clock = {});

    Enqueued enqueue_task(const std::vector<DrawCommand>& commands);
    // A copy of the task that now runs, or nothing.
    std::optional<DrawTask> get_next_task();
    void complete_task(const std::string& task_id, bool success = true, const std::string& error = {});
    bool cancel_task(const std::string& task_id);
    std::optional<std::string> check_task_timeout();
    void increment_executed_count(const std::string& task_id);
    std::optional<json> get_task_status(const std::string& task_id);
    bool is_busy();
    json get_queue_status();

    // The running task's id, or empty; the pending ids in order (for cancelling them all).
    std::string running_task_id();
    std::vector<std::string> pending_task_ids();
    std::size_t finished_count();

  private:
    std::string generate_task_id();
    void cleanup_old_tasks();
    double now() const;

    Clock clock_;
    std::mutex mutex_;
    std::deque<DrawTask> pending_;
    std::optional<DrawTask> running_;
    std::deque<DrawTask> finished_;
    long long counter_ = 0;
    double last_cleanup_;
};

// The process's single queue, made on first use.
DrawTaskQueue& get_task_queue();

// How Python prints a number that arrived in a command: ints as ints, floats in their shortest
// round-trip form ("100001.0", "inf").
std::string number_text(const json& value);

}  // namespace lumora::paint
