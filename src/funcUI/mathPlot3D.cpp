/*
 * Draws 3D figures of three kinds: explicit surfaces z = f(x, y), parametric surfaces or curves,
 * and implicit surfaces F(x, y, z) = 0. The user enters expressions, or picks an example that
 * fills in the controls, and then starts a drawing. plot() copies the widget values into a
 * PlotRequest on the GUI thread. It then runs build_scene on the job runner, where the sampling
 * reports its progress through a shared atomic that a 50 ms timer copies into the progress bar. On
 * success the finished scene is moved into the Plot3DCanvas; on failure an error dialog appears.
 * _job, _done and the timer are the state of the drawing in flight: a new plot or a cancel stops
 * it, and _finish_drawing resets all three. A very large figure also carries a coarser preview
 * scene for the canvas.
 */
#include "funcUI/mathPlot3D.h"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "funcUI/plot3d_canvas.h"
#include "platform/cancel_scope.h"
#include "platform/screen_fit.h"
#include "ui/dialog_seam.h"

namespace lumora::ui {

namespace {

namespace p3 = utilities::plot3d;

// Used for the angle ranges of the examples and of load_example, where π and 2π stand in for the
// example's own bound.
constexpr double kPi = 3.141592653589793;
// A large figure gets a preview of at most this many samples a side and about this many
// primitives, drawn while it is turned (and while its whole picture is drawn on a worker).
constexpr int kPreviewSide = 90;
// The preview's target primitive count; preview_side scales the sample side by the square root of
// this over the real count.
constexpr double kPreviewPrimitives = 20000;

// Samples a side for the preview of a figure of `n` a side and `primitives` primitives.
int preview_side(int n, std::size_t primitives) {
    // The number of primitives grows with the square of the side, so the side shrinks by a square
    // root: n = 300 with 180000 primitives gives 300 × √(20000/180000) = 100, which is clamped to
    // 90. The max with 1 keeps an empty scene from dividing by zero.
    const double side =
        n * std::sqrt(kPreviewPrimitives / static_cast<double>(std::max<std::size_t>(primitives, 1)));
    // The resolution spin box allows 10 to 500, so min(n, 90) is never below the lower bound of
    // 10.
    return std::clamp(static_cast<int>(side), 10, std::min(n, kPreviewSide));
}

// The expressions go to the plot3d utilities as UTF-8 std::string.
std::string utf8(const QString& s) {
    return s.toStdString();
}

// Thrown by build_scene when sampling produced an empty scene.
const char* const kNoFiniteValue =
    "表达式在给定范围内没有有限的值（例如处处除以 0 或对负数开方），没有可画的内容";

// Every `step`-th row and column of a grid, the last ones always included.
p3::SurfaceGrid thinned(const p3::SurfaceGrid& g, int step) {
    // The last row and column are added when the stride misses them, so the preview covers the
    // same extent as the full grid. For example, 10 rows with step 4 keep rows 0, 4, 8 and 9.
    std::vector<int> rows, cols;
    for (int i = 0; i < g.rows; i += step) rows.push_back(i);
    if (rows.back() != g.rows - 1) rows.push_back(g.rows - 1);
    for (int j = 0; j < g.cols; j += step) cols.push_back(j);
    if (cols.back() != g.cols - 1) cols.push_back(g.cols - 1);
    p3::SurfaceGrid out;
    out.rows = static_cast<int>(rows.size());
    out.cols = static_cast<int>(cols.size());
    for (int i : rows) {
        for (int j : cols) {
            // The grid is stored row-major: sample (i, j) is at i × cols + j in x, y and z alike.
            const std::size_t at = static_cast<std::size_t>(i) * g.cols + j;
            out.x.push_back(g.x[at]);
            out.y.push_back(g.y[at]);
            out.z.push_back(g.z[at]);
        }
    }
    return out;
}

// Gives x and y the same range. The other ranges stay unset, so load_example falls back to its
// defaults for them.
MathPlot3DWindow::Example explicit_example(const char* name, const char* expr, double lo, double hi) {
    MathPlot3DWindow::Example e;
    e.name = QString::fromUtf8(name);
    e.mode = MathPlot3DWindow::Explicit;
    e.expr = QString::fromUtf8(expr);
    e.xmin = e.ymin = lo;
    e.xmax = e.ymax = hi;
    return e;
}

// Sets no range. Each caller fills in umin/umax and vmin/vmax, or sets the π / 2π flags that
// load_example turns into bounds.
MathPlot3DWindow::Example parametric_example(const char* name, bool curve, const char* x, const char* y,
                                             const char* z) {
    MathPlot3DWindow::Example e;
    e.name = QString::fromUtf8(name);
    e.mode = MathPlot3DWindow::Parametric;
    e.curve = curve;
    e.xyz = {QString::fromUtf8(x), QString::fromUtf8(y), QString::fromUtf8(z)};
    return e;
}

// Gives the same range to all three axes, so the marching-cubes box is a cube.
MathPlot3DWindow::Example implicit_example(const char* name, const char* expr, double lo, double hi) {
    MathPlot3DWindow::Example e;
    e.name = QString::fromUtf8(name);
    e.mode = MathPlot3DWindow::Implicit;
    e.expr = QString::fromUtf8(expr);
    e.xmin = e.ymin = e.zmin = lo;
    e.xmax = e.ymax = e.zmax = hi;
    return e;
}

std::vector<MathPlot3DWindow::Example> make_examples() {
    std::vector<MathPlot3DWindow::Example> list;
    // Index 0 is a placeholder heading with no expression; load_example ignores it.
    MathPlot3DWindow::Example heading;
    heading.name = QStringLiteral("-- 请选择示例 --");
    list.push_back(heading);
    list.push_back(explicit_example("波浪面 sin(√(x²+y²))", "sin(sqrt(x**2 + y**2))", -10, 10));
    list.push_back(explicit_example("马鞍面 x²−y²", "x**2 - y**2", -3, 3));
    list.push_back(explicit_example("高斯曲面 e^(−(x²+y²))", "exp(-(x**2 + y**2))", -3, 3));
    list.push_back(explicit_example("涟漪 cos(x)*sin(y)", "cos(x) * sin(y)", -6, 6));
    list.push_back(explicit_example("墨西哥帽", "sin(sqrt(x**2+y**2)) / (sqrt(x**2+y**2)+0.01)", -8, 8));

    // Each later `e = parametric_example(...)` assigns a fresh Example, so range fields set for an
    // earlier example never carry over.
    auto e = parametric_example("螺旋线", true, "(t**2+1)*sin(t)", "(t**2+1)*cos(t)", "t");
    e.umin = -4;
    e.umax = 4 * kPi;
    list.push_back(e);
    e = parametric_example("螺旋线(圆柱)", true, "cos(t)", "sin(t)", "t");
    e.umin = 0;
    e.umax = 6 * kPi;
    list.push_back(e);
    e = parametric_example("环面螺旋线", true, "(2+cos(3*t))*cos(2*t)", "(2+cos(3*t))*sin(2*t)", "sin(3*t)");
    e.umin = 0;
    // With u_2pi set, load_example uses 2π as the upper bound and ignores umax.
    e.u_2pi = true;
    list.push_back(e);
    e = parametric_example("Lissajous 曲线", true, "sin(3*t+pi/2)", "sin(2*t)", "sin(t)");
    e.umin = 0;
    e.u_2pi = true;
    list.push_back(e);

    e = parametric_example("球面", false, "sin(u)*cos(v)", "sin(u)*sin(v)", "cos(u)");
    e.umin = 0;
    e.u_pi = true;
    e.vmin = 0;
    e.v_2pi = true;
    list.push_back(e);
    e = parametric_example("环面（甜甜圈）", false, "(2+cos(u))*cos(v)", "(2+cos(u))*sin(v)", "sin(u)");
    e.umin = 0;
    e.u_2pi = true;
    e.vmin = 0;
    e.v_2pi = true;
    list.push_back(e);
    e = parametric_example("莫比乌斯带", false, "(1+v/2*cos(u/2))*cos(u)", "(1+v/2*cos(u/2))*sin(u)",
                           "v/2*sin(u/2)");
    e.umin = 0;
    e.u_2pi = true;
    // The Möbius strip sets its width range outright instead of using a flag.
    e.vmin = -0.5;
    e.vmax = 0.5;
    list.push_back(e);
    e = parametric_example("克莱因瓶", false, "(2+cos(u/2)*sin(v)-sin(u/2)*sin(2*v))*cos(u)",
                           "(2+cos(u/2)*sin(v)-sin(u/2)*sin(2*v))*sin(u)",
                           "sin(u/2)*sin(v)+cos(u/2)*sin(2*v)");
    e.umin = 0;
    e.u_2pi = true;
    e.vmin = 0;
    e.v_2pi = true;
    list.push_back(e);
    e = parametric_example("螺旋面", false, "u*cos(v)", "u*sin(v)", "v");
    e.umin = 0;
    e.umax = 4;
    e.vmin = 0;
    e.v_2pi = true;
    list.push_back(e);

    list.push_back(implicit_example("球体 x²+y²+z²=1", "x**2 + y**2 + z**2 - 1", -1.5, 1.5));
    list.push_back(implicit_example("环面体 (隐式)", "(x**2+y**2+z**2+3)**2 - 16*(x**2+y**2)", -5, 5));
    list.push_back(
        implicit_example("心形曲面", "(x**2+9/4*y**2+z**2-1)**3 - x**2*z**3 - 9/80*y**2*z**3", -1.5, 1.5));
    list.push_back(implicit_example("双曲面 x²+y²−z²=1", "x**2 + y**2 - z**2 - 1", -3, 3));
    return list;
}

// addRow reparents the editor into the form's widget, which then owns it.
QLineEdit* add_field(QFormLayout* form, const QString& label, const QString& text) {
    auto* edit = new QLineEdit(text);
    form->addRow(label, edit);
    return edit;
}

}  // namespace

// Built on first use and shared afterwards. The combo box rows and load_example both index this
// one list.
const std::vector<MathPlot3DWindow::Example>& MathPlot3DWindow::examples() {
    static const std::vector<Example> list = make_examples();
    return list;
}

// When no runner is passed in, the window owns a ThreadJobRunner, so _jobs is never null after
// construction.
MathPlot3DWindow::MathPlot3DWindow(QWidget* parent, app::JobRunner* jobs) : QMainWindow(parent), _jobs(jobs) {
    if (!_jobs) {
        _own_jobs = std::make_unique<app::ThreadJobRunner>();
        _jobs = _own_jobs.get();
    }
    setWindowTitle(QStringLiteral("3D 数学表达式绘图器"));
    // 1200 × 800 where the screen has room for it; a smaller screen gets all it has.
    const QRect screen = screen_fit::available_at(QCursor::pos());
    // Asks for 1200 × 800 placed 40 px inside the top-left of the screen under the cursor. The
    // same fitted size also becomes the minimum size.
    const QRect fitted = screen_fit::fit(QRect(screen.topLeft() + QPoint(40, 40), QSize(1200, 800)), screen);
    setMinimumSize(fitted.size());
    setGeometry(fitted);

    auto* central = new QWidget(this);
    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(_build_controls());
    _canvas = new Plot3DCanvas(central);
    layout->addWidget(_canvas, 1);
    setCentralWidget(central);
    // The canvas supplies its own toolbar; its save request goes to the same save_image as the
    // button.
    addToolBar(_canvas->make_toolbar(this));
    connect(_canvas, &Plot3DCanvas::save_requested, this, &MathPlot3DWindow::save_image);

    // The worker only writes the atomic counter. This timer reads it on the GUI thread, on the
    // same 0..1000 scale as the progress bar.
    _progress_timer.setInterval(50);
    connect(&_progress_timer, &QTimer::timeout, this, [this] {
        if (_done) _progress->setValue(_done->load());
    });
    // Has to run after _build_controls, because it reads both combo boxes and shows or hides the
    // blocks for the first mode.
    _update_blocks();
}

MathPlot3DWindow::~MathPlot3DWindow() {
    // A drawing still running stops at its next row; its figure is not wanted.
    if (_job) _jobs->cancel(_job);
}

// Builds the fixed-width control column. Every widget is owned through the layouts, and the class
// keeps pointers to the ones it reads later.
QWidget* MathPlot3DWindow::_build_controls() {
    auto* column = new QWidget;
    column->setFixedWidth(340);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);

    auto* mode_group = new QGroupBox(QStringLiteral("表达式类型"));
    auto* mode_layout = new QVBoxLayout(mode_group);
    _mode_combo = new QComboBox;
    _mode_combo->addItems({QStringLiteral("显式曲面  z = f(x, y)"),
                           QStringLiteral("参数方程  (u, v) → (x, y, z)"),
                           QStringLiteral("隐式曲面  F(x, y, z) = 0")});
    mode_layout->addWidget(_mode_combo);
    col->addWidget(mode_group);

    auto* expr_group = new QGroupBox(QStringLiteral("表达式"));
    auto* expr_layout = new QVBoxLayout(expr_group);
    expr_layout->setSpacing(4);

    _explicit_block = new QWidget;
    auto* explicit_layout = new QVBoxLayout(_explicit_block);
    explicit_layout->setContentsMargins(0, 0, 0, 0);
    explicit_layout->addWidget(new QLabel(QStringLiteral("z = f(x, y) :")));
    _explicit_edit = new QLineEdit(QStringLiteral("sin(sqrt(x**2 + y**2))"));
    explicit_layout->addWidget(_explicit_edit);
    expr_layout->addWidget(_explicit_block);

    _parametric_block = new QWidget;
    auto* param_layout = new QVBoxLayout(_parametric_block);
    param_layout->setContentsMargins(0, 0, 0, 0);
    auto* kind_row = new QHBoxLayout;
    kind_row->addWidget(new QLabel(QStringLiteral("绘制类型:")));
    _kind_combo = new QComboBox;
    _kind_combo->addItems(
        {QStringLiteral("曲面 (u, v) → (x, y, z)"), QStringLiteral("曲线 (t) → (x, y, z)")});
    kind_row->addWidget(_kind_combo, 1);
    param_layout->addLayout(kind_row);
    _surface_block = new QWidget;
    auto* surface_form = new QFormLayout(_surface_block);
    surface_form->setContentsMargins(0, 0, 0, 0);
    _surface_edits = {add_field(surface_form, QStringLiteral("x(u,v) ="), QStringLiteral("sin(u)*cos(v)")),
                      add_field(surface_form, QStringLiteral("y(u,v) ="), QStringLiteral("sin(u)*sin(v)")),
                      add_field(surface_form, QStringLiteral("z(u,v) ="), QStringLiteral("cos(u)"))};
    param_layout->addWidget(_surface_block);
    _curve_block = new QWidget;
    auto* curve_form = new QFormLayout(_curve_block);
    curve_form->setContentsMargins(0, 0, 0, 0);
    _curve_edits = {add_field(curve_form, QStringLiteral("x(t) ="), QStringLiteral("cos(t)")),
                    add_field(curve_form, QStringLiteral("y(t) ="), QStringLiteral("sin(t)")),
                    add_field(curve_form, QStringLiteral("z(t) ="), QStringLiteral("t"))};
    param_layout->addWidget(_curve_block);
    expr_layout->addWidget(_parametric_block);

    _implicit_block = new QWidget;
    auto* implicit_layout = new QVBoxLayout(_implicit_block);
    implicit_layout->setContentsMargins(0, 0, 0, 0);
    implicit_layout->addWidget(new QLabel(QStringLiteral("F(x, y, z) = 0 :")));
    _implicit_edit = new QLineEdit(QStringLiteral("x**2 + y**2 + z**2 - 1"));
    implicit_layout->addWidget(_implicit_edit);
    auto* note =
        new QLabel(QStringLiteral("注：隐式曲面由 Marching Cubes 等值面算法提取（程序已内置该组件）"));
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #999; font-size: 11px;"));
    implicit_layout->addWidget(note);
    expr_layout->addWidget(_implicit_block);
    col->addWidget(expr_group);

    auto* range_group = new QGroupBox(QStringLiteral("变量范围"));
    auto* range_layout = new QVBoxLayout(range_group);
    range_layout->setSpacing(2);
    // The loop index doubles as the Axis in _rows[a] and in the U/V test, so these labels must
    // follow the Axis order.
    const char* const labels[5] = {"x:", "y:", "z:", "u:", "v:"};
    for (int a = 0; a < 5; ++a) {
        RangeRow& r = _rows[a];
        r.row = new QWidget;
        auto* h = new QHBoxLayout(r.row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(2);
        r.label = new QLabel(QString::fromLatin1(labels[a]));
        r.label->setFixedWidth(24);
        h->addWidget(r.label);
        auto spin = [] {
            auto* s = new QDoubleSpinBox;
            s->setRange(-100, 100);
            s->setSingleStep(0.5);
            s->setDecimals(2);
            return s;
        };
        r.lo = spin();
        r.hi = spin();
        h->addWidget(r.lo, 1);
        auto* tilde = new QLabel(QStringLiteral("~"));
        tilde->setAlignment(Qt::AlignCenter);
        h->addWidget(tilde);
        h->addWidget(r.hi, 1);
        range_layout->addWidget(r.row);
        // The u and v rows start at 0 to 6.28 (about 2π); x, y and z start at −5 to 5.
        const bool angle = a == U || a == V;
        r.lo->setValue(angle ? 0 : -5);
        r.hi->setValue(angle ? 6.28 : 5);
    }
    auto* res_row = new QHBoxLayout;
    res_row->addWidget(new QLabel(QStringLiteral("分辨率:")));
    _resolution = new QSpinBox;
    // The spin box limits the resolution to 10 to 500; it is also the n fed to every sampler.
    _resolution->setRange(10, 500);
    _resolution->setValue(80);
    _resolution->setToolTip(QStringLiteral("显式/参数推荐 60~120；隐式推荐 25~50"));
    res_row->addWidget(_resolution, 1);
    range_layout->addLayout(res_row);
    col->addWidget(range_group);

    auto* buttons = new QHBoxLayout;
    _plot_btn = new QPushButton(QStringLiteral("▶ 绘制"));
    _plot_btn->setStyleSheet(QStringLiteral("font-weight: bold; padding: 6px;"));
    auto* clear_btn = new QPushButton(QStringLiteral("清除"));
    auto* save_btn = new QPushButton(QStringLiteral("保存图片"));
    buttons->addWidget(_plot_btn);
    buttons->addWidget(clear_btn);
    buttons->addWidget(save_btn);
    col->addLayout(buttons);

    _progress_row = new QWidget;
    auto* progress_layout = new QHBoxLayout(_progress_row);
    progress_layout->setContentsMargins(0, 0, 0, 0);
    _progress = new QProgressBar;
    // 0 to 1000 matches the progress callback, which stores share × 1000.
    _progress->setRange(0, 1000);
    _progress->setFormat(QStringLiteral("正在绘制… %p%"));
    progress_layout->addWidget(_progress, 1);
    _cancel_btn = new QPushButton(QStringLiteral("取消"));
    progress_layout->addWidget(_cancel_btn);
    // Hidden until plot() starts a job; _finish_drawing hides it again.
    _progress_row->setVisible(false);
    col->addWidget(_progress_row);

    auto* example_group = new QGroupBox(QStringLiteral("预设示例"));
    auto* example_layout = new QVBoxLayout(example_group);
    _example_combo = new QComboBox;
    // The heading is added too, so a combo index equals its index in examples().
    for (const Example& e : examples()) _example_combo->addItem(e.name);
    example_layout->addWidget(_example_combo);
    col->addWidget(example_group);
    col->addStretch(1);

    connect(_mode_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &MathPlot3DWindow::_on_mode_changed);
    // A change of kind only switches which editors and range rows are shown; nothing is redrawn.
    connect(_kind_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { _update_blocks(); });
    connect(_plot_btn, &QPushButton::clicked, this, &MathPlot3DWindow::plot);
    connect(clear_btn, &QPushButton::clicked, this, &MathPlot3DWindow::clear_plot);
    connect(_cancel_btn, &QPushButton::clicked, this, &MathPlot3DWindow::cancel_plot);
    connect(save_btn, &QPushButton::clicked, this, &MathPlot3DWindow::save_image);
    // activated fires only on a user choice, including a second pick of the same item, which draws
    // it again.
    connect(_example_combo, qOverload<int>(&QComboBox::activated), this, &MathPlot3DWindow::load_example);
    return column;
}

// Resets any resolution the user typed: at n = 80 the implicit mode would sample 512000 points
// against 27000 at 30.
void MathPlot3DWindow::_on_mode_changed(int mode) {
    // The implicit mode samples n³ points; the others n².
    _resolution->setValue(mode == Implicit ? 30 : 80);
    _update_blocks();
}

void MathPlot3DWindow::_update_blocks() {
    const int mode = _mode_combo->currentIndex();
    const bool curve = _kind_combo->currentIndex() == Curve;
    _explicit_block->setVisible(mode == Explicit);
    _parametric_block->setVisible(mode == Parametric);
    _implicit_block->setVisible(mode == Implicit);
    _surface_block->setVisible(!curve);
    _curve_block->setVisible(curve);
    // x and y are used by both the explicit and implicit modes. z is used only by the implicit
    // mode, and v only by parametric surfaces.
    _rows[X].row->setVisible(mode == Explicit || mode == Implicit);
    _rows[Y].row->setVisible(mode == Explicit || mode == Implicit);
    _rows[Z].row->setVisible(mode == Implicit);
    _rows[U].row->setVisible(mode == Parametric);
    _rows[V].row->setVisible(mode == Parametric && !curve);
    // A curve reuses the U row for its parameter and only relabels it as t.
    _rows[U].label->setText(mode == Parametric && curve ? QStringLiteral("t:") : QStringLiteral("u:"));
}

void MathPlot3DWindow::_set_range(Axis a, double lo, double hi) {
    _rows[a].lo->setValue(lo);
    _rows[a].hi->setValue(hi);
}

// Fills the controls from an example and draws it. Index 0 (the heading) and indexes outside the
// list do nothing.
void MathPlot3DWindow::load_example(int index) {
    if (index <= 0 || index >= static_cast<int>(examples().size())) return;
    const Example& e = examples()[index];
    {
        // Selects the row without emitting the combo's signals while the example is applied.
        const QSignalBlocker block(_example_combo);
        _example_combo->setCurrentIndex(index);
    }
    // Changing the mode runs _on_mode_changed, which resets the resolution and the visible blocks
    // before the ranges below are filled in.
    _mode_combo->setCurrentIndex(e.mode);
    if (e.mode == Explicit) {
        _explicit_edit->setText(e.expr);
        _set_range(X, e.xmin.value_or(-5), e.xmax.value_or(5));
        _set_range(Y, e.ymin.value_or(-5), e.ymax.value_or(5));
    } else if (e.mode == Parametric) {
        _kind_combo->setCurrentIndex(e.curve ? Curve : Surface);
        auto& edits = e.curve ? _curve_edits : _surface_edits;
        for (int i = 0; i < 3; ++i) edits[i]->setText(e.xyz[i]);
        // The 2π flag wins over π, then the stored bound, then 6.28. For example, "环面螺旋线" gets 0
        // to 2π, and "螺旋线" gets −4 to 4π ≈ 12.57.
        auto end = [](bool two_pi, bool pi, std::optional<double> value) {
            return two_pi ? 2 * kPi : pi ? kPi : value.value_or(6.28);
        };
        _set_range(U, e.umin.value_or(0), end(e.u_2pi, e.u_pi, e.umax));
        // Curves set the V range too; its row is hidden and build_scene does not read it for a
        // curve.
        _set_range(V, e.vmin.value_or(-1), end(e.v_2pi, e.v_pi, e.vmax));
    } else {
        _implicit_edit->setText(e.expr);
        _set_range(X, e.xmin.value_or(-2), e.xmax.value_or(2));
        _set_range(Y, e.ymin.value_or(-2), e.ymax.value_or(2));
        _set_range(Z, e.zmin.value_or(-2), e.zmax.value_or(2));
    }
    plot();
}

// Stops any running drawing first, so a late result cannot repaint the figure that was just
// cleared.
void MathPlot3DWindow::clear_plot() {
    cancel_plot();
    _canvas->scene().clear();
    _canvas->update();
}

// Snapshots every control on the GUI thread, so the worker never touches a widget. All five ranges
// are copied whatever the mode. An empty or blank expression returns nothing, and plot() then does
// nothing.
std::optional<MathPlot3DWindow::PlotRequest> MathPlot3DWindow::_request() const {
    PlotRequest r;
    r.mode = _mode_combo->currentIndex();
    r.curve = _kind_combo->currentIndex() == Curve;
    r.n = _resolution->value();
    for (int a = 0; a < 5; ++a) r.ranges[a] = {_rows[a].lo->value(), _rows[a].hi->value()};
    if (r.mode == Explicit || r.mode == Implicit) {
        const QString expr = (r.mode == Explicit ? _explicit_edit : _implicit_edit)->text().trimmed();
        if (expr.isEmpty()) return std::nullopt;
        r.exprs[0] = utf8(expr);
        // For example "z = x**2 - y**2" or "x**2 + y**2 + z**2 - 1 = 0".
        r.title = r.mode == Explicit ? QStringLiteral("z = ") + expr : expr + QStringLiteral(" = 0");
        return r;
    }
    // A mode index outside the three, such as −1 for an empty combo, also returns nothing.
    if (r.mode != Parametric) return std::nullopt;
    const auto& edits = r.curve ? _curve_edits : _surface_edits;
    QStringList texts;
    for (int i = 0; i < 3; ++i) {
        texts << edits[i]->text().trimmed();
        if (texts.back().isEmpty()) return std::nullopt;
        r.exprs[i] = utf8(texts.back());
    }
    // For example "(cos(t), sin(t), t)".
    r.title = QStringLiteral("(%1, %2, %3)").arg(texts[0], texts[1], texts[2]);
    return r;
}

// Runs on the worker. The progress callback takes the finished share and returns false to ask for
// a stop; it may be empty.
Plot3DScene MathPlot3DWindow::build_scene(const PlotRequest& r, const p3::Progress& progress) {
    // Sampling is most of the work; colouring the faces the rest.
    const p3::Progress sampling = [&progress](double done) { return !progress || progress(0.85 * done); };
    const auto& rg = r.ranges;
    Plot3DScene scene;
    scene.set_title(r.title);
    if (r.mode == Implicit) {
        // The implicit mode sets the limits from the three ranges it sampled.
        const p3::TriMesh mesh = p3::implicit_surface(r.exprs[0], rg[X], rg[Y], rg[Z], r.n, sampling);
        scene.set_limits(rg[X], rg[Y], rg[Z]);
        scene.add_mesh(mesh, rg[Z], 0.92, QColor(0, 0, 0, 20));
    } else if (r.mode == Parametric && r.curve) {
        // A curve reads only the U range, used as t.
        const p3::Curve c = p3::parametric_curve(r.exprs[0], r.exprs[1], r.exprs[2], rg[U], r.n, sampling);
        scene.add_line(c, QColor(0x1f, 0x77, 0xb4), 1.5);
    } else {
        const p3::SurfaceGrid grid =
            r.mode == Explicit
                ? p3::explicit_surface(r.exprs[0], rg[X], rg[Y], r.n, sampling)
                : p3::parametric_surface(r.exprs[0], r.exprs[1], r.exprs[2], rg[U], rg[V], r.n, sampling);
        scene.add_surface(grid, 0.92);
        // Above the canvas's direct limit, a thinned copy of the same grid becomes the preview.
        // The stride is ⌈n / samples⌉: n = 300 with 90 samples gives a stride of 4, so 76 rows
        // remain (0 to 296 and 299).
        if (scene.primitive_count() > Plot3DCanvas::kDirectLimit) {
            Plot3DScene preview;
            const int samples = preview_side(r.n, scene.primitive_count());
            preview.add_surface(thinned(grid, (r.n + samples - 1) / samples), 0.92);
            const auto lim = scene.limits();
            // The preview takes the full scene's limits, so the axes do not move when the canvas
            // switches between the two.
            preview.set_limits(lim[0], lim[1], lim[2]);
            scene.set_preview(std::make_shared<const Plot3DScene>(std::move(preview)));
        }
    }
    // A stop request seen here discards the whole figure before the emptiness check.
    if (progress && !progress(0.95)) throw p3::PlotCancelled();
    // Sampling that kept no finite value leaves the scene empty.
    if (scene.empty()) throw p3::PlotError(kNoFiniteValue);
    // The implicit preview runs marching cubes again at the preview side, without a progress
    // callback, so it cannot be cancelled and does not move the bar.
    if (r.mode == Implicit && scene.primitive_count() > Plot3DCanvas::kDirectLimit) {
        // A coarser extraction of the same surface: its own marching cubes at fewer samples.
        Plot3DScene preview;
        preview.set_limits(rg[X], rg[Y], rg[Z]);
        try {
            preview.add_mesh(p3::implicit_surface(r.exprs[0], rg[X], rg[Y], rg[Z],
                                                  preview_side(r.n, scene.primitive_count())),
                             rg[Z], 0.92, QColor(0, 0, 0, 20));
            scene.set_preview(std::make_shared<const Plot3DScene>(std::move(preview)));
        } catch (const p3::PlotError&) {
            // Too fine a surface for the coarse grid: the large figure is turned without a preview.
        }
    }
    if (progress && !progress(1)) throw p3::PlotCancelled();
    return scene;
}

// Starts a drawing from the current controls. The old figure stays on the canvas until the new
// scene is moved in by the success callback.
void MathPlot3DWindow::plot() {
    const std::optional<PlotRequest> request = _request();
    if (!request) return;
    // A new drawing replaces the running one; the figure shown stays until it is ready.
    if (_job) _jobs->cancel(_job);
    // Cleared before start, so a failed start (id 0) leaves no stale job to cancel.
    _job = 0;
    // Shared by the worker, which writes the progress, and by the GUI timer, which reads it; built
    // carries the scene back to the success callback.
    auto done = std::make_shared<std::atomic<int>>(0);
    auto built = std::make_shared<Plot3DScene>();
    // Copied by value into the job, which needs no widget or window state.
    const PlotRequest r = *request;
    const app::JobId id = _jobs->start(
        [r, done, built] {
            // Without a cancel flag, the callback always asks the job to continue.
            const std::atomic<bool>* cancel = jobs::thread_cancel_flag();
            const p3::Progress progress = [done, cancel](double share) {
                // Shares outside 0..1 are clamped before scaling to the bar's 0 to 1000.
                done->store(static_cast<int>(std::clamp(share, 0.0, 1.0) * 1000));
                return !(cancel && cancel->load());
            };
            try {
                *built = build_scene(r, progress);
            } catch (const std::bad_alloc&) {
                throw p3::PlotError(QStringLiteral("内存不足：分辨率 %1 需要的网格太大，请降低分辨率")
                                        .arg(r.n)
                                        .toStdString());
            }
            // The result travels through `built`, so the job returns an empty value.
            return QVariant();
        },
        [this, built](const QVariant&) {
            // Resets the drawing state before taking the scene, which is moved in rather than
            // copied.
            _finish_drawing();
            _canvas->scene() = std::move(*built);
            _canvas->update();
        },
        [this](const QString& error) {
            _finish_drawing();
            dialogs::critical(this, QStringLiteral("绘制错误"), error);
        },
        this);
    // A start that returns 0 started nothing; the progress row stays hidden.
    if (id == 0) return;
    _job = id;
    _done = done;
    _progress->setValue(0);
    _progress_row->setVisible(true);
    _progress_timer.start();
}

// Hides the progress at once; the figure already shown stays.
void MathPlot3DWindow::cancel_plot() {
    if (!_job) return;
    _jobs->cancel(_job);
    _finish_drawing();
}

void MathPlot3DWindow::_finish_drawing() {
    _job = 0;
    // Dropping _done makes the timer's lambda skip any tick still pending.
    _done.reset();
    _progress_timer.stop();
    _progress_row->setVisible(false);
}

// Asks for a file name and writes the canvas as PNG, PDF or SVG, reporting failure or the saved
// path in a dialog.
void MathPlot3DWindow::save_image() {
    QFileDialog dlg(this, QStringLiteral("保存图片"), QStringLiteral("plot3d.png"),
                    QStringLiteral("PNG (*.png);;PDF (*.pdf);;SVG (*.svg)"));
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    if (dialogs::run(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    QString path = dlg.selectedFiles().first();
    if (path.isEmpty()) return;
    // A name without a known suffix takes the chosen filter's.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("pdf") && suffix != QLatin1String("svg")) {
        const QString filter = dlg.selectedNameFilter();
        // "plot" with the SVG filter becomes "plot.svg"; "plot.jpg" with the PNG filter becomes
        // "plot.jpg.png".
        path += filter.startsWith(QLatin1String("PDF"))   ? QStringLiteral(".pdf")
                : filter.startsWith(QLatin1String("SVG")) ? QStringLiteral(".svg")
                                                          : QStringLiteral(".png");
    }
    QString error;
    // The canvas fills `error` when it fails, and that text is shown to the user.
    if (!_canvas->save(path, &error)) {
        dialogs::critical(this, QStringLiteral("保存失败"), error);
        return;
    }
    dialogs::inform(this, QStringLiteral("已保存"), QStringLiteral("图片已保存至：\n") + path);
}

}  // namespace lumora::ui
