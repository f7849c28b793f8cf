// The paint tools over the real drawing API: the tools' own defaults reach the API, and a
// paint program that cannot start is the open tool's failure.
#include <gtest/gtest.h>

#include "layer4ai/llm_control.h"
#include "layer4ai/llm_layer.h"
#include "scripted_model.h"
#include "support/test_support.h"
#include "utilities/paint_util.h"

using namespace lumora;
using namespace lumora::ai;

// The control layer is built with a scripted model only so that it has a registry; every paint
// tool below is reached through that registry's validate_and_call.
TEST(PaintApiWiring, ToolsReachTheProcessDrawingApi) {
    LLMConfig cfg;
    cfg.api_key = "test-key";
    AIControlLayer::Options o;
    o.llm = std::make_shared<BaseLLM>(cfg, std::make_shared<test::ScriptedModel>());
    o.app_dir = test::home().toStdString();
    AIControlLayer layer(std::move(o));
    register_paint_api();
    paint::DrawingApi& api = paint::drawing_api();
    // A program path that does not exist makes opening the paint tool fail, while the draw
    // commands are only buffered, not lost.
    api.set_program(test::temp_root().toStdString() + "/no_paint_here");
    const std::size_t before = api.buffered_batches();
    EXPECT_EQ(layer.registry()->validate_and_call("paint_draw_cube", {{"x", 1}, {"y", 2}}),
              "已绘制立方体: (1,2) 边长100 深度30");
    EXPECT_EQ(layer.registry()->validate_and_call("paint_draw_dot", {{"x", 5}, {"y", 6}, {"size", 3}}),
              "已绘制圆点: (5,6) 大小3 颜色black");
    EXPECT_EQ(api.buffered_batches(), before + 2) << "both commands wait for a window";
    EXPECT_EQ(layer.registry()->validate_and_call("open_paint_tool", json::object()), "画图工具打开失败");
    // With no paint window, a 0.1-second wait times out and names the timeout in its text.
    EXPECT_EQ(layer.registry()->validate_and_call("paint_wait_complete", {{"timeout", 0.1}}),
              "等待绘图完成超时（0.1秒）");
    EXPECT_EQ(layer.registry()->validate_and_call("paint_get_result", {{"wait_seconds", 0}}),
              "绘图已完成，但截图保存失败");
    // Clears the paint API factory before the test ends.
    set_paint_api_factory(nullptr);
}
