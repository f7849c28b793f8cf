#pragma once
// The main process's side of the paint program: it starts the paint window in a child process
// (the small program lumora_paint beside the executable), sends it drawing commands, hears when
// it has finished a batch and has it capture its canvas. The window and the agent's tools use
// one DrawingApi, so they open the same program. Every call is thread-safe and none throws.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json_file.h"
#include "platform/piped_child.h"
#include "utilities/paint_commands.h"

namespace lumora::paint {

class DrawingApi {
  public:
    DrawingApi();
    // Ends the paint program's input (it then leaves) and stops listening to it.
    ~DrawingApi();
    DrawingApi(const DrawingApi&) = delete;
    DrawingApi& operator=(const DrawingApi&) = delete;

    // The paint program; empty: lumora_paint in the application's own folder.
    void set_program(const std::string& path);
    std::string program() const;

    bool open_paint_app();
    bool is_paint_open();
    // Ends the paint program's input; it leaves on its own. Commands sent afterwards wait for
    // the next open_paint_app.
    void close_paint_app();
    // The running child's process id, or -1.
    long paint_pid();

    bool send_draw_command(const std::string& tool, const json& coords, const std::string& color = "black",
                           int width = 3, const std::string& text = {});
    bool draw_line(double x1, double y1, double x2, double y2, const std::string& color = "black",
                   int width = 3);
    bool draw_rectangle(double x1, double y1, double x2, double y2, const std::string& color = "black",
                        int width = 3);
    bool draw_oval(double x1, double y1, double x2, double y2, const std::string& color = "black",
                   int width = 3);
    bool draw_text(double x, double y, const std::string& text, const std::string& color = "black",
                   int size = 14);
    bool clear_paint();
    bool draw_sector(double cx, double cy, double radius, double start_angle, double end_angle,
                     const std::string& color = "black", int width = 3);
    bool draw_dot(double x, double y, const std::string& color = "black", int size = 10);
    bool draw_dashed_line(double x1, double y1, double x2, double y2, int dash_len = 10, int gap_len = 5,
                          const std::string& color = "black", int width = 3);
    bool draw_grid(double x, double y, int rows, int cols, int spacing = 50,
                   const std::string& color = "black", int width = 1);
    bool draw_3d_box(double x1, double y1, double x2, double y2, int depth = 30, bool shading = true,
                     const std::string& color = "black", int width = 2);
    bool draw_3d_scene(double cx, double cy, const json& shapes, double camera_z = 500,
                       const std::vector<double>& light_direction = {0.5, -0.5, 1.0},
                       bool perspective = true);
    bool draw_cube(double x, double y, double size = 100, int depth = 30, bool shading = true,
                   const std::string& color = "blue");

    // Commands as records or mappings; all of them go in one write, so they form one task.
    std::pair<bool, std::string> submit_draw_batch(const std::vector<json>& commands);
    int cancel_all_draw_tasks();

    void _notify_drawing_completed(const json& result);
    bool wait_for_drawing_complete(double timeout = 30.0);

    std::optional<std::string> capture_drawing(const std::optional<std::string>& filename = std::nullopt);
    std::optional<std::string> save_drawing(const std::optional<std::string>& filename = std::nullopt) {
        return capture_drawing(filename);
    }
    json get_drawing_result(bool include_screenshot = true, double wait_timeout = 5.0);
    json last_drawing_result();

    // Commands waiting for a paint window to open.
    std::size_t buffered_batches();

  private:
    bool put(const std::vector<json>& items, const char* failure_log);
    bool alive_locked();
    void reader_loop(int fd);
    void stop_reader();

    std::string program_;
    mutable std::mutex mutex_;  // the child, its input and the buffer
    std::unique_ptr<proc::PipedChild> child_;
    std::vector<std::string> buffer_;  // batch lines waiting for a window
    std::thread reader_;
    std::shared_ptr<std::atomic<bool>> reader_stop_;

    std::mutex result_mutex_;
    std::condition_variable completed_cv_;
    bool event_made_ = false;
    bool event_set_ = false;
    json last_result_ = json::object();
    double last_time_ = 0.0;

    std::mutex capture_mutex_;
    std::condition_variable capture_cv_;
    std::map<std::string, std::pair<bool, std::string>> capture_replies_;
};

// The process's drawing API, made on first use and kept for the life of the process.
DrawingApi& drawing_api();

}  // namespace lumora::paint
