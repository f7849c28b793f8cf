#pragma once
// The 3D math plotter: explicit surfaces z = f(x, y), parametric surfaces and curves, and
// implicit surfaces F(x, y, z) = 0, typed as expressions or chosen from the presets, drawn on
// our own 3D figure and saved as PNG, PDF or SVG. A drawing is built on a worker (a gyroid at
// resolution 300 takes seconds): the window shows its progress and a cancel button, the last
// figure stays until the new one is ready, and a new drawing calls off the one still running.
#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/job_runner.h"
#include "funcUI/plot3d_canvas.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QWidget;

namespace lumora::ui {

class MathPlot3DWindow : public QMainWindow {
    Q_OBJECT
  public:
    enum Mode { Explicit = 0, Parametric = 1, Implicit = 2 };
    enum Kind { Surface = 0, Curve = 1 };
    // The range rows, in the order of the spin boxes.
    enum Axis { X = 0, Y, Z, U, V };

    // A preset (EXAMPLES): ranges not given take the defaults of its mode; the ends of u and
    // v may be flagged as π or 2π, larger multiples of π are stored as numbers.
    struct Example {
        QString name;
        int mode = -1;  // -1: the heading entry, which does nothing
        bool curve = false;
        QString expr;  // explicit and implicit
        std::array<QString, 3> xyz;
        std::optional<double> xmin, xmax, ymin, ymax, zmin, zmax, umin, umax, vmin, vmax;
        bool u_pi = false, u_2pi = false, v_pi = false, v_2pi = false;
    };
    static const std::vector<Example>& examples();

    // What one drawing needs, read from the controls.
    struct PlotRequest {
        int mode = Explicit;
        bool curve = false;
        std::array<std::string, 3> exprs;  // explicit and implicit use the first
        std::array<plot3d::Range, 5> ranges{};
        int n = 80;
        QString title;
    };
    // Builds the figure of a request: samples, mesh, colours, and a coarse preview when the
    // figure is large. Runs on a worker; `progress` gets 0…1 and stops the work by answering
    // false (PlotCancelled). Throws PlotError (in Chinese) when there is nothing to draw.
    static Plot3DScene build_scene(const PlotRequest& request, const plot3d::Progress& progress = {});

    // `jobs` runs the drawings and must outlive the window (null: the window runs its own).
    explicit MathPlot3DWindow(QWidget* parent = nullptr, app::JobRunner* jobs = nullptr);
    ~MathPlot3DWindow() override;

    // "▶ 绘制": starts drawing the current mode's expressions; errors end in "绘制错误".
    void plot();
    // The cancel button: the running drawing is called off and the last figure stays.
    void cancel_plot();
    // True from plot() until its figure is shown (or refused, or cancelled).
    bool drawing() const { return _job != 0; }
    // "清除": empty axes.
    void clear_plot();
    // "保存图片": asks for a file and writes the figure there.
    void save_image();
    // Chooses preset `index`: fills in its mode, expressions and ranges, then draws.
    void load_example(int index);

    QComboBox* mode_combo() const { return _mode_combo; }
    QComboBox* kind_combo() const { return _kind_combo; }
    QComboBox* example_combo() const { return _example_combo; }
    QLineEdit* explicit_edit() const { return _explicit_edit; }
    QLineEdit* implicit_edit() const { return _implicit_edit; }
    // The x, y and z fields of the parametric surface, and of the curve.
    QLineEdit* surface_edit(int i) const { return _surface_edits[i]; }
    QLineEdit* curve_edit(int i) const { return _curve_edits[i]; }
    QDoubleSpinBox* range_min(Axis a) const { return _rows[a].lo; }
    QDoubleSpinBox* range_max(Axis a) const { return _rows[a].hi; }
    QLabel* range_label(Axis a) const { return _rows[a].label; }
    QWidget* range_row(Axis a) const { return _rows[a].row; }
    QSpinBox* resolution() const { return _resolution; }
    Plot3DCanvas* canvas() const { return _canvas; }
    QPushButton* plot_button() const { return _plot_btn; }
    QProgressBar* progress_bar() const { return _progress; }
    QPushButton* cancel_button() const { return _cancel_btn; }

  private:
    struct RangeRow {
        QWidget* row = nullptr;
        QLabel* label = nullptr;
        QDoubleSpinBox* lo = nullptr;
        QDoubleSpinBox* hi = nullptr;
    };

    QWidget* _build_controls();
    void _on_mode_changed(int mode);
    void _update_blocks();
    void _set_range(Axis a, double lo, double hi);
    // The request of the current controls; nothing when a needed field is empty.
    std::optional<PlotRequest> _request() const;
    void _finish_drawing();

    QComboBox* _mode_combo = nullptr;
    QComboBox* _kind_combo = nullptr;
    QComboBox* _example_combo = nullptr;
    QWidget* _explicit_block = nullptr;
    QWidget* _parametric_block = nullptr;
    QWidget* _surface_block = nullptr;
    QWidget* _curve_block = nullptr;
    QWidget* _implicit_block = nullptr;
    QLineEdit* _explicit_edit = nullptr;
    QLineEdit* _implicit_edit = nullptr;
    std::array<QLineEdit*, 3> _surface_edits{};
    std::array<QLineEdit*, 3> _curve_edits{};
    std::array<RangeRow, 5> _rows{};
    QSpinBox* _resolution = nullptr;
    QPushButton* _plot_btn = nullptr;
    QPushButton* _cancel_btn = nullptr;
    QProgressBar* _progress = nullptr;
    QWidget* _progress_row = nullptr;
    Plot3DCanvas* _canvas = nullptr;

    std::unique_ptr<app::ThreadJobRunner> _own_jobs;
    app::JobRunner* _jobs = nullptr;
    app::JobId _job = 0;
    // Per mille done of the running drawing, written by its worker.
    std::shared_ptr<std::atomic<int>> _done;
    QTimer _progress_timer;
};

}  // namespace lumora::ui
