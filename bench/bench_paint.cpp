// The paint program: a 500-command batch from submit_draw_batch to its completion notice
// through the real paint process (the goal is 200 ms, the window's two 100 ms waits included),
// and the canvas drawing a lit, depth-sorted 3D scene of 200 faces.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "paintUI/paint_canvas.h"
#include "utilities/paint_util.h"

using namespace lumora;
using namespace lumora::paint;

namespace {

std::vector<json> mixed_batch() {
    std::vector<json> batch;
    for (int i = 0; i < 500; ++i) {
        const int x = 20 + (i % 40) * 25, y = 20 + (i / 40) * 50;
        switch (i % 5) {
            case 0:
                batch.push_back({{"tool", "line"}, {"coords", {x, y, x + 20, y + 30}}, {"color", "red"}});
                break;
            case 1:
                batch.push_back({{"tool", "rectangle"}, {"coords", {x, y, x + 18, y + 18}}});
                break;
            case 2:
                batch.push_back({{"tool", "text"}, {"coords", {x, y}}, {"text", "文字"}, {"width", 4}});
                break;
            case 3:
                batch.push_back({{"tool", "sector"}, {"coords", {x, y, 12, 0, 90}}, {"color", "blue"}});
                break;
            default:
                batch.push_back({{"tool", "3d_box"},
                                 {"coords", {x, y, x + 15, y + 15}},
                                 {"depth", 5},
                                 {"shading", true}});
        }
    }
    return batch;
}

// Each batch starts on a cleared canvas; the clearing batch runs with the timer paused. Waiting for
// its notice also puts every measured batch at a known point of the window's 100 ms cycle.
void BM_BatchToCompletionNotice(benchmark::State& state) {
    QTemporaryDir home;
    qputenv("LUMORA_HOME", home.path().toUtf8());
    DrawingApi api;
    api.set_program(LUMORA_PAINT_PROGRAM);
    if (!api.open_paint_app()) {
        state.SkipWithError("the paint program does not start");
        return;
    }
    const json clear = {{"tool", "clear"}, {"coords", json::array()}};
    api.submit_draw_batch({clear});
    api.wait_for_drawing_complete(10);
    const auto batch = mixed_batch();
    for (auto _ : state) {
        state.PauseTiming();
        api.submit_draw_batch({clear});
        api.wait_for_drawing_complete(10);
        // Arg 0: submit right after a notice, just behind the tick (the worst phase); arg 50:
        // half a cycle later (the average phase of a batch sent at a random moment).
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        state.ResumeTiming();
        const auto [ok, message] = api.submit_draw_batch(batch);
        if (!ok || !api.wait_for_drawing_complete(10)) {
            state.SkipWithError(ok ? "no completion notice" : message.c_str());
            return;
        }
    }
}

// The window's share of the batch: executing the 500 commands on the canvas, in-process.
void BM_Execute500OnCanvas(benchmark::State& state) {
    PaintCanvas canvas;
    std::vector<DrawCommand> commands;
    for (const auto& d : mixed_batch()) commands.push_back(DrawCommand::from_dict(d));
    for (auto _ : state) {
        canvas.clear();
        for (const auto& c : commands) canvas.execute(c);
    }
}

json scene_of(int faces) {
    // Pyramids of four side faces, spread over the canvas.
    json shapes = json::array();
    for (int s = 0; s < faces / 4; ++s) {
        const double x = (s % 10) * 60 - 300, y = (s / 10) * 60 - 150, z = (s % 7) * 20;
        json vertices = {
            {x, y, z}, {x + 40, y, z}, {x + 40, y + 40, z}, {x, y + 40, z}, {x + 20, y + 20, z - 40}};
        shapes.push_back({{"vertices", vertices},
                          {"faces", {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}}},
                          {"color", s % 2 ? "orange" : "#3366cc"}});
    }
    return shapes;
}

void BM_Scene200Faces(benchmark::State& state) {
    PaintCanvas canvas;
    DrawCommand c = DrawCommand::from_dict(
        {{"tool", "3d_scene"}, {"coords", {500, 400}}, {"shapes", scene_of(200)}, {"perspective", true}});
    for (auto _ : state) {
        canvas.clear();
        canvas.execute(c);
    }
    state.counters["items"] = canvas.scene()->items().size();
}

}  // namespace

BENCHMARK(BM_BatchToCompletionNotice)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Execute500OnCanvas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scene200Faces)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
