// The 3D plotter: sampling an explicit surface at 200 × 200, extracting an implicit one at
// 80³ (evaluation and marching cubes), and one full repaint of the figure — a 200 × 200
// surface, the 80³ heart mesh, a curve — into an 800 × 600 picture, which is what each
// mouse move costs while rotating (goal for the surface: 50 ms or less).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>

#include "funcUI/plot3d_canvas.h"
#include "utilities/plot3d_mesh.h"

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

}  // namespace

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
