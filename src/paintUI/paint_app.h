#pragma once
// The paint window "Lumo Paint - 智能画图工具": menus, tool and colour bars, the canvas view
// and status line, the twelve manual tools, and the agent loop that drains the command queue
// into one task per tick and reports each finished task.
#include <QGraphicsView>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "paintUI/paint_canvas.h"
#include "utilities/paint_commands.h"
#include "utilities/paint_protocol.h"

class QLabel;
class QSpinBox;
class QToolButton;

namespace lumora::paint {

// Every prompt and message box of the window, so tests answer them instead of a modal dialog.
struct PaintPrompts {
    std::function<std::optional<int>(const QString& title, const QString& label, int initial, int min,
                                     int max)>
        ask_int;
    std::function<std::optional<QString>(const QString& title, const QString& label)> ask_text;
    std::function<bool(const QString& title, const QString& text)> ask_yes_no;
    // kind: "info", "warning" or "error".
    std::function<void(const QString& kind, const QString& title, const QString& text)> message;
    std::function<std::optional<QColor>(const QColor& initial, const QString& title)> choose_color;
    std::function<QString()> open_file;  // empty: cancelled
    std::function<QString()> save_file;
    static PaintPrompts dialogs(QWidget* parent);
};

class PaintApp;

class PaintView : public QGraphicsView {
  public:
    PaintView(QGraphicsScene* scene, PaintApp* app);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    PaintApp* app_;
    bool shown_ = false;
};

// Top-left of a message box of size `box`: centred over `over` (the paint window), unless the
// always-on-top ball (`ball`, in another process) would lie over it; then beside the ball (left,
// right, below, above) inside `area`, else wherever it covers the least of the ball.
QPoint box_position(const QRect& over, QSize box, const std::optional<QRect>& ball, const QRect& area);

class PaintApp : public QMainWindow {
  public:
    static constexpr int kPollMs = 100;

    struct Options {
        // Receives each completion notice, 100 ms after its task ended.
        std::function<void(const json& notice)> notify;
        // The task bookkeeping; the process's own when null.
        DrawTaskQueue* tasks = nullptr;
        // Whether ticks follow each other on their own (tests drive tick() by hand).
        bool run_loop = true;
    };
    PaintApp(std::shared_ptr<CommandQueue> queue, Options options);
    ~PaintApp() override;

    PaintCanvas& canvas() { return canvas_; }
    PaintView* view() { return view_; }
    PaintPrompts& prompts() { return prompts_; }
    const std::string& current_tool() const { return tool_; }
    QString status_text() const;
    QString current_tool_label() const;
    QString swatch_color() const;
    const std::string& current_task_id() const { return current_task_id_; }

    void select_tool(const std::string& tool);
    void select_color(const std::string& color);
    void set_line_width(int width);

    // One turn of the agent loop.
    void tick();
    // A whole batch has just landed on the queue: the pending tick runs at once instead of at
    // the end of its 100 ms wait. Still one tick is pending, and a batch, put whole before any
    // tick can run (same thread), is never split into two tasks.
    void take_batch_now();
    // Milliseconds until the pending tick, or -1 when none is pending.
    int next_tick_in() const { return poll_.isActive() ? poll_.remainingTime() : -1; }
    // Writes the canvas as shown to a PNG file; the error text when it cannot.
    std::pair<bool, std::string> capture_canvas(const std::string& path);

    void action_new();
    void action_open();
    void action_save();
    void action_clear();
    void action_undo();
    void action_redo();
    void action_delete_selected();
    void action_choose_color();
    void action_demo_house();
    void action_demo_flowchart();
    void action_agent_wait();

    // Mouse events in canvas coordinates (the view converts, scroll offset included).
    void press(QPointF p);
    void drag(QPointF p);
    void release(QPointF p);

    static QString tool_display_name(const std::string& tool);

  private:
    void build_menus();
    QWidget* build_tool_bar();
    QWidget* build_color_bar();
    void schedule_tick();
    void execute_task(const DrawTask& task);
    void set_status(const QString& text);
    void message(const QString& kind, const QString& title, const QString& text);

    std::shared_ptr<CommandQueue> queue_;
    Options options_;
    QTimer poll_;
    DrawTaskQueue* tasks_;
    PaintCanvas canvas_;
    PaintPrompts prompts_;
    PaintView* view_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* tool_label_ = nullptr;
    QLabel* swatch_ = nullptr;
    QSpinBox* width_spin_ = nullptr;
    std::map<std::string, QToolButton*> tool_buttons_;
    std::map<std::string, QToolButton*> color_buttons_;
    std::string tool_ = "pen";
    std::string swatch_color_ = "black";
    std::optional<QPointF> start_, previous_;
    bool dragging_ = false;
    std::optional<QPointF> drag_origin_;
    std::string current_task_id_;
};

}  // namespace lumora::paint
