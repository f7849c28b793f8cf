// The 3D plotter: sampling an explicit surface at 200 × 200, extracting an implicit one at
// 80³ (evaluation and marching cubes), and one full repaint of the figure — a 200 × 200
// surface, the 80³ heart mesh, a curve — into an 800 × 600 picture, which is what each
// mouse move costs while rotating (goal for the surface: 50 ms or less).
//
// The gyroid at resolution 300 (sin(3x)cos(3y)+sin(3y)cos(3z)+sin(3z)cos(3x) over ±3): what a
// rotation step costs drawn whole, as it was, against the preview drawn while turning; and the
// longest pause of the event loop while the window builds and shows it, against doing the same
// work on the UI thread (the old plot()).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <cstdlib>

#include "funcUI/mathPlot3D.h"
#include "funcUI/plot3d_canvas.h"
#include "funcUI/plot3d_mesh.h"

namespace p3 = lumora::utilities::plot3d;
using lumora::ui::Plot3DScene;

namespace {

const char* const kWave = "sin(sqrt(x**2 + y**2))";
const char* const kHeart = "(x**2+9/4*y**2+z**2-1)**3 - x**2*z**3 - 9/80*y**2*z**3";
const char* const kTorus = "(x**2+y**2+z**2+3)**2 - 16*(x**2+y**2)";

void BM_ExplicitSurface(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(p3::explicit_surface(kWave, {-10, 10}, {-10, 10}, n));
    state.SetItemsProcessed(state.iterations() * n * n);
}

void BM_ImplicitSurface(benchmark::State& state, const char* f, double box) {
    const int n = static_cast<int>(state.range(0));
    std::size_t triangles = 0;
    for (auto _ : state) {
        const p3::TriMesh m = p3::implicit_surface(f, {-box, box}, {-box, box}, {-box, box}, n);
        triangles = m.triangles.size();
    }
    state.counters["triangles"] = static_cast<double>(triangles);
    state.SetItemsProcessed(state.iterations() * n * n * n);
}

void repaint(benchmark::State& state, const Plot3DScene& scene) {
    QImage img(800, 600, QImage::Format_ARGB32_Premultiplied);
    double azim = -60;
    for (auto _ : state) {
        // A new view each time, as while dragging.
        const_cast<Plot3DScene&>(scene).view.azim = azim += 1;
        QPainter p(&img);
        scene.paint(p, QRectF(0, 0, 800, 600));
    }
}

void BM_RepaintSurface(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Plot3DScene scene;
    scene.set_title("z = sin(sqrt(x**2 + y**2))");
    scene.add_surface(p3::explicit_surface(kWave, {-10, 10}, {-10, 10}, n), 0.92);
    repaint(state, scene);
    state.counters["faces"] = static_cast<double>(scene.face_count());
}

void BM_RepaintHeartMesh(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Plot3DScene scene;
    scene.set_limits({-1.5, 1.5}, {-1.5, 1.5}, {-1.5, 1.5});
    scene.add_mesh(p3::implicit_surface(kHeart, {-1.5, 1.5}, {-1.5, 1.5}, {-1.5, 1.5}, n), {-1.5, 1.5}, 0.92,
                   QColor(0, 0, 0, 20));
    repaint(state, scene);
    state.counters["faces"] = static_cast<double>(scene.face_count());
}

void BM_RepaintCurve(benchmark::State& state) {
    Plot3DScene scene;
    scene.add_line(p3::parametric_curve("(t**2+1)*sin(t)", "(t**2+1)*cos(t)", "t", {-4, 12.57}, 500),
                   QColor(0x1f, 0x77, 0xb4), 1.5);
    repaint(state, scene);
}

const char* const kGyroid = "sin(3*x)*cos(3*y)+sin(3*y)*cos(3*z)+sin(3*z)*cos(3*x)";

using lumora::ui::MathPlot3DWindow;

MathPlot3DWindow::PlotRequest gyroid(int n) {
    MathPlot3DWindow::PlotRequest r;
    r.mode = MathPlot3DWindow::Implicit;
    r.exprs[0] = kGyroid;
    for (auto a : {MathPlot3DWindow::X, MathPlot3DWindow::Y, MathPlot3DWindow::Z}) r.ranges[a] = {-3, 3};
    r.n = n;
    r.title = QString(kGyroid) + " = 0";
    return r;
}

const Plot3DScene& gyroid_scene() {
    static const Plot3DScene scene = MathPlot3DWindow::build_scene(gyroid(300));
    return scene;
}

void BM_GyroidBuild(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(MathPlot3DWindow::build_scene(gyroid(static_cast<int>(state.range(0)))));
}

// One rotation step of the whole 300 figure: what every mouse move cost on the UI thread.
void BM_GyroidRepaintWhole(benchmark::State& state) {
    repaint(state, gyroid_scene());
    state.counters["faces"] = static_cast<double>(gyroid_scene().face_count());
}

// One rotation step while turning now: axes, the preview's data and the title.
void BM_GyroidRepaintWhileTurning(benchmark::State& state) {
    const Plot3DScene& scene = gyroid_scene();
    const Plot3DScene* preview = scene.preview();
    if (!preview) {
        state.SkipWithError("no preview");
        return;
    }
    QImage img(800, 600, QImage::Format_ARGB32_Premultiplied);
    Plot3DScene::View view;
    for (auto _ : state) {
        view.azim += 1;
        QPainter p(&img);
        const QRectF area(0, 0, 800, 600);
        scene.paint_axes(p, area, view);
        preview->paint_data(p, area, view);
        scene.paint_title(p, area);
    }
    state.counters["faces"] = static_cast<double>(preview->face_count());
}

// The longest the event loop waits while the window builds the 300 gyroid and shows it
// (the whole figure drawn on a worker), measured by a 1 ms timer.
void BM_GyroidEventLoopGap(benchmark::State& state) {
    for (auto _ : state) {
        MathPlot3DWindow w;
        w.resize(1200, 800);
        w.show();
        w.mode_combo()->setCurrentIndex(MathPlot3DWindow::Implicit);
        w.implicit_edit()->setText(kGyroid);
        for (auto a : {MathPlot3DWindow::X, MathPlot3DWindow::Y, MathPlot3DWindow::Z}) {
            w.range_min(a)->setValue(-3);
            w.range_max(a)->setValue(3);
        }
        w.resolution()->setValue(300);
        QCoreApplication::processEvents();
        QElapsedTimer clock, total;
        qint64 worst = 0, last = 0;
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        clock.start();
        total.start();
        tick.start();
        w.plot();
        // Until the figure is in and its picture drawn.
        while (w.drawing() || w.canvas()->scene().empty() || !w.canvas()->whole_figure_ready())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const qint64 now = clock.elapsed();
        worst = std::max(worst, now - last);
        state.counters["max_gap_ms"] = static_cast<double>(worst);
        state.counters["total_ms"] = static_cast<double>(total.elapsed());
    }
}

// The same figure built and drawn on the UI thread, as plot() did: the event loop waits it all.
void BM_GyroidOnTheUiThread(benchmark::State& state) {
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const Plot3DScene scene = MathPlot3DWindow::build_scene(gyroid(300));
        QImage img(800, 600, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        scene.paint(p, QRectF(0, 0, 800, 600));
        state.counters["max_gap_ms"] = static_cast<double>(clock.elapsed());
    }
}

}  // namespace

BENCHMARK(BM_GyroidBuild)->Arg(200)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GyroidRepaintWhole)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GyroidRepaintWhileTurning)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GyroidEventLoopGap)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GyroidOnTheUiThread)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExplicitSurface)->Arg(80)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImplicitSurface, heart, kHeart, 1.5)->Arg(30)->Arg(80)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImplicitSurface, torus, kTorus, 5.0)->Arg(80)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepaintSurface)->Arg(80)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepaintHeartMesh)->Arg(30)->Arg(80)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepaintCurve)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
