#pragma once
// The line protocol between the main process and the paint process. Each line is one JSON
// object. Into the paint process: {"batch": [command, …]} (a whole batch per line, so it lands
// in one tick) or {"capture": "<path>"}. Out of it: completion notices {"task_id", "success",
// "command_count", "timestamp"} and capture answers {"captured": "<path>", "ok", "error"}.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace lumora::paint {

struct PaintInput {
    enum class Kind { Batch, Capture, Invalid };
    Kind kind = Kind::Invalid;
    std::vector<json> items;  // Batch: the queued items, each turned into a command by the tick
    std::string path;         // Capture
    std::string error;        // Invalid: why
};
// Never throws; anything that is not one of the two forms is Invalid.
PaintInput parse_input_line(const std::string& line);
std::string batch_line(const std::vector<json>& items);
std::string capture_line(const std::string& path);

struct PaintOutput {
    enum class Kind { Notice, Capture, Invalid };
    Kind kind = Kind::Invalid;
    json notice;  // Notice: the mapping as sent
    std::string path;
    bool ok = false;
    std::string error;
};
PaintOutput parse_output_line(const std::string& line);
std::string capture_reply_line(const std::string& path, bool ok, const std::string& error);

// Splits a byte stream into lines; a line longer than `max_line` is dropped whole (its rest up
// to the next newline too) so a runaway writer cannot grow the buffer without bound.
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t max_line = 64u << 20) : max_(max_line) {}
    std::vector<std::string> feed(const char* data, std::size_t size);

  private:
    std::size_t max_;
    std::string partial_;
    bool skipping_ = false;
};

// The paint window's command queue: items put by the line reader or the window's own
// demonstrations, taken without waiting by the agent loop.
class CommandQueue {
  public:
    void put(json item);
    void put_many(const std::vector<json>& items);
    std::optional<json> get_nowait();
    std::size_t size();

  private:
    std::mutex mutex_;
    std::deque<json> items_;
};

}  // namespace lumora::paint
