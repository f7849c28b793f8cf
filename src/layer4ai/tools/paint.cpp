// Paint: the drawing canvas of the paint process, reached through the paint API its module plugs in.
#include <algorithm>
#include <chrono>
#include <thread>

#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "utilities/paint_util.h"

namespace lumora::ai {

using namespace tools;

namespace {
// Holds the paint API factory in a slot, which register_paint_api fills with a factory that wraps
// paint::drawing_api() in DrawingPaintApi. Each paint tool's handler calls paint_call, which
// builds a fresh PaintApi from the factory, maps the tool name to a drawing function through a
// fixed table, calls it with the tool's JSON arguments and turns the outcome into a status line
// echoing those arguments. DrawingPaintApi::call dispatches by function name, reads required
// coordinates strictly, fills the other arguments with defaults and throws invalid_argument for
// missing keys or unknown names. paint_get_result and paint_wait_complete bypass the table.
Slot<PaintApiFactory> g_paint;
}  // namespace

void set_paint_api_factory(PaintApiFactory factory) {
    g_paint.set(std::move(factory));
}

namespace {

// The drawing API behind the paint tools: each function takes the tool's arguments by name, with
// the tool's own defaults for the ones the model left out.
class DrawingPaintApi : public PaintApi {
  public:
    // Holds a reference, not a copy, so the DrawingApi must outlive this object;
    // register_paint_api binds it to what paint::drawing_api() returns.
    explicit DrawingPaintApi(paint::DrawingApi& api) : api_(api) {}

    // Dispatches by plain string comparison in order; any unmatched name falls through to the
    // invalid_argument at the end.
    json call(const std::string& function, const json& a) override {
        // at is for arguments that have no sensible default: an absent or null key throws an error
        // naming that key, so paint_draw_line without x2 fails with x2 in the message; a present
        // value is read with number.
        auto at = [&a](const char* key) {
            if (!a.is_object() || !a.contains(key) || a[key].is_null())
                throw std::invalid_argument(std::string("缺少参数: ") + key);
            return number(a, key, 0);
        };
        // Every drawing function reads its colour from the same color key, with the default given
        // per call: black for flat shapes, blue for the 3D ones.
        auto colour = [&a](const char* fallback) { return str(a, "color", fallback); };
        if (function == "open_paint_app") return api_.open_paint_app();
        if (function == "clear_paint") return api_.clear_paint();
        if (function == "draw_line")
            return api_.draw_line(at("x1"), at("y1"), at("x2"), at("y2"), colour("black"),
                                  integer(a, "width", 3));
        if (function == "draw_rectangle")
            return api_.draw_rectangle(at("x1"), at("y1"), at("x2"), at("y2"), colour("black"),
                                       integer(a, "width", 3));
        if (function == "draw_oval")
            return api_.draw_oval(at("x1"), at("y1"), at("x2"), at("y2"), colour("black"),
                                  integer(a, "width", 3));
        if (function == "draw_text")
            return api_.draw_text(at("x"), at("y"), str(a, "text"), colour("black"), integer(a, "size", 14));
        // Only the centre is strict; radius and the angles default to 100, 0 and 45, the same as
        // the schema.
        if (function == "draw_sector")
            return api_.draw_sector(at("cx"), at("cy"), number(a, "radius", 100), number(a, "start_angle", 0),
                                    number(a, "end_angle", 45), colour("black"), integer(a, "width", 3));
        if (function == "draw_dot")
            return api_.draw_dot(at("x"), at("y"), colour("black"), integer(a, "size", 10));
        if (function == "draw_dashed_line")
            return api_.draw_dashed_line(at("x1"), at("y1"), at("x2"), at("y2"), integer(a, "dash_len", 10),
                                         integer(a, "gap_len", 5), colour("black"), integer(a, "width", 3));
        if (function == "draw_grid")
            return api_.draw_grid(at("x"), at("y"), integer(a, "rows", 5), integer(a, "cols", 5),
                                  integer(a, "spacing", 50), colour("black"), integer(a, "width", 1));
        if (function == "draw_3d_box")
            return api_.draw_3d_box(at("x1"), at("y1"), at("x2"), at("y2"), integer(a, "depth", 30),
                                    boolean(a, "shading", true), colour("blue"), integer(a, "width", 2));
        // Light defaults to (0.5, -0.5, 1.0); a light_direction that is not an array is ignored,
        // while an array replaces the default wholesale, so an empty array yields no components.
        if (function == "draw_3d_scene") {
            std::vector<double> light = {0.5, -0.5, 1.0};
            if (a.is_object() && a.contains("light_direction") && a["light_direction"].is_array()) {
                light.clear();
                // The throw inside the conditional aborts the whole call on the first non-number,
                // as in [1, "up", 0].
                for (const auto& v : a["light_direction"])
                    light.push_back(v.is_number() ? v.get<double>()
                                                  : throw std::invalid_argument("光照方向必须是数字"));
            }
            // A missing shapes key gives an empty list, but a shapes value of any other type is
            // rejected.
            const json shapes = a.is_object() && a.contains("shapes") ? a["shapes"] : json::array();
            if (!shapes.is_array()) throw std::invalid_argument("shapes 必须是列表");
            return api_.draw_3d_scene(at("cx"), at("cy"), shapes, number(a, "camera_z", 500), light,
                                      boolean(a, "perspective", true));
        }
        if (function == "draw_cube")
            return api_.draw_cube(at("x"), at("y"), number(a, "size", 100), integer(a, "depth", 30),
                                  boolean(a, "shading", true), colour("blue"));
        if (function == "wait_for_drawing_complete")
            return api_.wait_for_drawing_complete(number(a, "timeout", 30.0));
        // save_drawing is an alias that paint_get_result asks for; both forward an optional
        // filename and map a missing path to JSON null.
        if (function == "save_drawing" || function == "capture_drawing") {
            const auto path = api_.capture_drawing(opt_str(a, "filename"));
            return path ? json(*path) : json(nullptr);
        }
        if (function == "get_drawing_result")
            return api_.get_drawing_result(boolean(a, "include_screenshot", true),
                                           number(a, "wait_timeout", 5.0));
        // Reached by any name not listed above, including paint tool names, which must be
        // translated through paint_call's table first.
        throw std::invalid_argument("未知画图函数: " + function);
    }

  private:
    paint::DrawingApi& api_;
};

}  // namespace

// Plugs the real drawing API into the slot; without a factory from here or from
// set_paint_api_factory, paint_call reports paint as unavailable.
void register_paint_api() {
    set_paint_api_factory([] { return std::make_shared<DrawingPaintApi>(paint::drawing_api()); });
}

namespace handlers {
PaintApiFactory paint_api_factory() {
    return g_paint.get();
}

std::string paint_call(const std::string& tool, const json& a) {
    const auto factory = g_paint.get();
    std::shared_ptr<PaintApi> api;
    try {
        // A factory that throws is treated like a missing one, so a construction failure shows up
        // as 'unavailable' rather than as an exception.
        api = factory ? factory() : nullptr;
    } catch (const std::exception&) {
        api.reset();
    }
    if (!api) {
        if (tool == "open_paint_tool") return "画图工具不可用，请检查画图工具组件是否完整";
        return "画图工具不可用";
    }
    // v renders an argument for the status line, falling back to the given value when the key is
    // absent or null; the numeric fallbacks mirror DrawingPaintApi's defaults, so the message
    // shows what was actually drawn.
    auto v = [&](const char* key, const json& fallback) {
        return py_str(a.is_object() && a.contains(key) && !a[key].is_null() ? a[key] : fallback);
    };
    struct Row {
        const char* tool;
        const char* function;
        const char* failure;
    };
    // Maps each tool name to its DrawingPaintApi function and to the prefix used when that call
    // fails; the two result tools are handled before this table is consulted.
    static const Row rows[] = {
        {"open_paint_tool", "open_paint_app", "打开画图工具失败: "},
        {"paint_clear_canvas", "clear_paint", "清空画布失败: "},
        {"paint_draw_line", "draw_line", "画线失败: "},
        {"paint_draw_rectangle", "draw_rectangle", "画矩形失败: "},
        {"paint_draw_oval", "draw_oval", "画椭圆失败: "},
        {"paint_draw_text", "draw_text", "添加文字失败: "},
        {"paint_draw_sector", "draw_sector", "绘制扇形失败: "},
        {"paint_draw_dot", "draw_dot", "绘制圆点失败: "},
        {"paint_draw_dashed_line", "draw_dashed_line", "绘制虚线失败: "},
        {"paint_draw_grid", "draw_grid", "绘制网格失败: "},
        {"paint_draw_3d_box", "draw_3d_box", "绘制3D盒失败: "},
        {"paint_draw_3d_scene", "draw_3d_scene", "绘制3D场景失败: "},
        {"paint_draw_cube", "draw_cube", "绘制立方体失败: "},
    };
    try {
        if (tool == "paint_get_result") {
            try {
                // The wait is capped at 60 s: wait_seconds 2.5 sleeps 2500 ms, 90 sleeps 60000 ms,
                // and 0 or a negative value skips the sleep.
                const double wait = number(a, "wait_seconds", 2.0);
                if (wait > 0)
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(static_cast<long long>(std::min(wait, 60.0) * 1000)));
                if (boolean(a, "save", true)) {
                    // Saving goes through capture_drawing with no filename; a non-string or empty
                    // result means no screenshot was written.
                    const json path = api->call("save_drawing", json::object());
                    if (path.is_string() && !path.get<std::string>().empty())
                        return "绘图已完成！截图已保存到: " + path.get<std::string>();
                    return "绘图已完成，但截图保存失败";
                }
                // Without save, the result is queried once with wait_timeout 0, because the sleep
                // above has already done the waiting.
                const json r =
                    api->call("get_drawing_result", json{{"include_screenshot", true}, {"wait_timeout", 0}});
                if (r.is_object() && r.contains("screenshot_path") && r["screenshot_path"].is_string() &&
                    !r["screenshot_path"].get<std::string>().empty())
                    return "绘图已完成！截图: " + r["screenshot_path"].get<std::string>();
                // The fallbacks run in order: a screenshot path, then a completed flag, then the
                // API's own message, then a generic no-response reply.
                if (r.is_object() && r.value("completed", false)) return "绘图已完成，但无法获取截图";
                const std::string message = r.is_object() ? r.value("message", std::string()) : std::string();
                return message.empty() ? "绘图工具未响应" : message;
            } catch (const std::exception& e) {
                return std::string("获取绘图结果失败: ") + e.what();
            }
        }
        // timeout is read outside the inner try, so a value that cannot be read reaches the outer
        // catch instead.
        if (tool == "paint_wait_complete") {
            const double timeout = number(a, "timeout", 10.0);
            try {
                const json ok = api->call("wait_for_drawing_complete", json{{"timeout", timeout}});
                if (ok.is_boolean() && ok.get<bool>()) return "绘图任务已完成";
                // Any result other than boolean true, including a non-boolean, is reported as a
                // timeout showing the requested seconds.
                return "等待绘图完成超时（" + py_str(json(timeout)) + "秒）";
            } catch (const std::exception& e) {
                return std::string("等待失败: ") + e.what();
            }
        }
        const Row* row = nullptr;
        // Linear scan over the 13 rows; the tool names are distinct, so at most one row matches.
        for (const auto& r : rows)
            if (tool == r.tool) row = &r;
        if (!row) return "错误: 未知画图工具 " + tool;
        try {
            // The tool's arguments are forwarded untouched, so DrawingPaintApi reads the same keys
            // the schema declares.
            const json result = api->call(row->function, a);
            // A command that never reached the queue is a failure, not a drawing.
            if (result.is_boolean() && !result.get<bool>()) {
                if (tool == "open_paint_tool") return "画图工具打开失败";
                return std::string(row->failure) + "绘图指令未能送达画图工具";
            }
            // Coordinates are echoed from the arguments, not from the drawing, so the message
            // shows exactly what the model sent.
            const std::string xy1 = "(" + v("x1", nullptr) + "," + v("y1", nullptr) + ")";
            const std::string xy2 = "(" + v("x2", nullptr) + "," + v("y2", nullptr) + ")";
            const std::string xy = "(" + v("x", nullptr) + "," + v("y", nullptr) + ")";
            if (tool == "open_paint_tool") return "画图工具已打开。可以使用 paint_draw_* 工具进行绘图。";
            if (tool == "paint_clear_canvas") return "画布已清空";
            if (tool == "paint_draw_line") return "已画线: " + xy1 + " -> " + xy2;
            if (tool == "paint_draw_rectangle") return "已画矩形: " + xy1 + " -> " + xy2;
            if (tool == "paint_draw_oval") return "已画椭圆: " + xy1 + " -> " + xy2;
            if (tool == "paint_draw_text") return "已添加文字 '" + v("text", "") + "' 在 " + xy;
            if (tool == "paint_draw_sector")
                return "已绘制扇形: 圆心(" + v("cx", nullptr) + "," + v("cy", nullptr) + ") 半径" +
                       v("radius", 100) + " 角度" + v("start_angle", 0) + "°-" + v("end_angle", 45) + "°";
            if (tool == "paint_draw_dot")
                return "已绘制圆点: " + xy + " 大小" + v("size", 10) + " 颜色" + v("color", "black");
            if (tool == "paint_draw_dashed_line") return "已绘制虚线: " + xy1 + " -> " + xy2;
            if (tool == "paint_draw_grid")
                return "已绘制网格: " + v("rows", 5) + "行 x " + v("cols", 5) + "列 间距" + v("spacing", 50) +
                       "px";
            if (tool == "paint_draw_3d_box")
                return "已绘制3D盒: " + xy1 + "->" + xy2 + " 深度" + v("depth", 30) + " 光影" +
                       (boolean(a, "shading", true) ? "开" : "关");
            // The count comes from the arguments; a non-array shapes would already have thrown
            // inside call, so 0 here means none were given.
            if (tool == "paint_draw_3d_scene") {
                const std::size_t n =
                    a.is_object() && a.contains("shapes") && a["shapes"].is_array() ? a["shapes"].size() : 0;
                return "已绘制3D场景: " + std::to_string(n) + "个形状";
            }
            // Only paint_draw_cube reaches this line, because every other table entry has returned
            // above.
            return "已绘制立方体: " + xy + " 边长" + v("size", 100) + " 深度" + v("depth", 30);
        } catch (const std::exception& e) {
            // Errors from call, such as a missing coordinate, get the row's own prefix, for
            // example 画线失败: 缺少参数: x2.
            return std::string(row->failure) + e.what();
        }
    } catch (const std::exception& e) {
        // Catches whatever escapes the branches above, such as a failed read of
        // paint_wait_complete's timeout.
        return std::string("画图工具调用失败: ") + e.what();
    }
}

}  // namespace handlers

namespace tools {

void register_paint_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    const json no_props = json::object();
    // Each tool name is a string literal, so capturing the pointer in the returned handler stays
    // valid for the program's lifetime.
    auto paint = [](const char* tool) {
        return [tool](const json& a) -> json { return handlers::paint_call(tool, a); };
    };
    const json color_black = prop("string", "颜色", "black");
    const json width3 = prop("integer", "线宽", 3);
    // Shared x1..y2 schema for the two-corner shapes; four below is the matching required list.
    const json corners = {{"x1", prop("integer", "起点x坐标")},
                          {"y1", prop("integer", "起点y坐标")},
                          {"x2", prop("integer", "终点x坐标")},
                          {"y2", prop("integer", "终点y坐标")}};
    // base is taken by value, so each with(corners, ...) adds to its own copy and corners stays
    // the four coordinates for the next tool.
    auto with = [](json base, std::initializer_list<std::pair<const char*, json>> more) {
        for (const auto& [k, v] : more) base[k] = v;
        return base;
    };
    const std::vector<std::string> four = {"x1", "y1", "x2", "y2"};
    add("open_paint_tool", C::PAINT, no_props, {},
        "打开画图工具窗口。功能边界：创建绘图画布。约束：打开后才能使用paint_draw_*"
        "工具。异常：工具不可用返回错误。",
        {"打开画图工具"}, paint("open_paint_tool"));
    add("paint_clear_canvas", C::PAINT, no_props, {},
        "清空画布。功能边界：清除所有绘制内容。约束：画布必须已打开。异常：未打开时返回错误。", {"清空画布"},
        paint("paint_clear_canvas"));
    // width3 and color_black are the same defaults DrawingPaintApi falls back to, so the two
    // should change together.
    add("paint_draw_line", C::PAINT, with(corners, {{"color", color_black}, {"width", width3}}), four,
        "画直线。功能边界：绘制线段。约束：坐标在画布范围内（~1100x800）。异常：坐标超界可能被截断。",
        {"画一条斜线"}, paint("paint_draw_line"));
    add("paint_draw_rectangle", C::PAINT, with(corners, {{"color", color_black}, {"width", width3}}), four,
        "画矩形（空心）。功能边界：绘制矩形边框。约束：坐标定义对角点。异常：坐标顺序不影响。",
        {"画一个矩形"}, paint("paint_draw_rectangle"));
    add("paint_draw_oval", C::PAINT, with(corners, {{"color", color_black}, {"width", width3}}), four,
        "画椭圆/圆（空心）。功能边界：绘制椭圆边框。约束：坐标定义外接矩形。异常：宽高相等时为正圆。",
        {"画一个圆"}, paint("paint_draw_oval"));
    add("paint_draw_text", C::PAINT,
        {{"x", prop("integer", "文字左上角x坐标")},
         {"y", prop("integer", "文字左上角y坐标")},
         {"text", prop("string", "文字内容")},
         {"color", color_black},
         {"size", prop("integer", "字号", 14)}},
        {"x", "y", "text"},
        "添加文字。功能边界：在画布上绘制文本。约束：坐标为文字左上角。异常：特殊字符可能显示异常。",
        {"在画布上写标题"}, paint("paint_draw_text"));
    add("paint_draw_sector", C::PAINT,
        {{"cx", prop("integer", "圆心x坐标")},
         {"cy", prop("integer", "圆心y坐标")},
         {"radius", prop("integer", "半径", 100)},
         {"start_angle", prop("number", "起始角度（度）", 0)},
         {"end_angle", prop("number", "结束角度（度）", 45)},
         {"color", color_black},
         {"width", width3}},
        {"cx", "cy"},
        "绘制扇形/"
        "饼图。功能边界：数据可视化、角度演示。约束：360°=100%，每1%=3.6°。异常：角度超范围自动归一化。",
        {"画一个饼图"}, paint("paint_draw_sector"));
    add("paint_draw_dot", C::PAINT,
        {{"x", prop("integer", "圆心x坐标")},
         {"y", prop("integer", "圆心y坐标")},
         {"color", color_black},
         {"size", prop("integer", "圆点直径", 10)}},
        {"x", "y"},
        "绘制实心圆点。功能边界：散点图、数据标注。约束：坐标在画布范围内。异常：尺寸过大可能遮挡其他元素。",
        {"画散点图"}, paint("paint_draw_dot"));
    add("paint_draw_dashed_line", C::PAINT,
        with(corners, {{"dash_len", prop("integer", "实线段长度", 10)},
                       {"gap_len", prop("integer", "间隔长度", 5)},
                       {"color", color_black},
                       {"width", width3}}),
        four,
        "绘制虚线。功能边界：辅助线、对称轴。约束：dash_len和gap_"
        "len控制虚线样式。异常：值过小可能显示为实线。",
        {"画一条对称轴"}, paint("paint_draw_dashed_line"));
    add("paint_draw_grid", C::PAINT,
        {{"x", prop("integer", "左上角x坐标")},
         {"y", prop("integer", "左上角y坐标")},
         {"rows", prop("integer", "行数", 5)},
         {"cols", prop("integer", "列数", 5)},
         {"spacing", prop("integer", "间距（像素）", 50)},
         {"color", color_black},
         {"width", prop("integer", "线宽", 1)}},
        {"x", "y"},
        "绘制网格。功能边界：坐标系、棋盘。约束：spacing过小网格过密。异常：画布范围不足时部分网格可能不可见"
        "。",
        {"画一个棋盘"}, paint("paint_draw_grid"));
    // The 3D box overrides the colour to blue and the width to 2, matching draw_3d_box's
    // fallbacks.
    add("paint_draw_3d_box", C::PAINT,
        with(corners, {{"depth", prop("integer", "深度", 30)},
                       {"shading", prop("boolean", "是否自动光影", true)},
                       {"color", prop("string", "颜色", "blue")},
                       {"width", prop("integer", "线宽", 2)}}),
        four,
        "绘制3D盒。功能边界：立方体、立体几何。约束：shading=True自动计算光影。异常：depth过小立体感弱。",
        {"画一个长方体"}, paint("paint_draw_3d_box"));
    // light_direction's schema default equals the vector DrawingPaintApi uses when the key is
    // missing.
    add("paint_draw_3d_scene", C::PAINT,
        {{"cx", prop("integer", "场景中心x坐标")},
         {"cy", prop("integer", "场景中心y坐标")},
         {"shapes", prop("array", "形状列表（顶点和面）")},
         {"camera_z", prop("number", "相机距离", 500)},
         {"light_direction", prop("array", "光照方向", json::array({0.5, -0.5, 1}))},
         {"perspective", prop("boolean", "是否透视", true)}},
        {"cx", "cy", "shapes"},
        "绘制复杂3D场景。功能边界：多形状、透视、光照。约束：shapes需定义顶点和面。异常：复杂场景计算量大。",
        {"画一个金字塔和立方体的场景"}, paint("paint_draw_3d_scene"));
    add("paint_draw_cube", C::PAINT,
        {{"x", prop("integer", "左上角x坐标")},
         {"y", prop("integer", "左上角y坐标")},
         {"size", prop("integer", "边长", 100)},
         {"depth", prop("integer", "深度", 30)},
         {"shading", prop("boolean", "是否自动光影", true)},
         {"color", prop("string", "颜色", "blue")}},
        {"x", "y"},
        "绘制等边立方体（简化接口）。功能边界：快速原型。约束：自动等边。异常：需配合shading使用才有立体感。",
        {"画立方体"}, paint("paint_draw_cube"));
    // wait_seconds and save feed paint_call's own branch, not a DrawingPaintApi function.
    add("paint_get_result", C::PAINT,
        {{"wait_seconds", prop("number", "等待秒数", 2.0)}, {"save", prop("boolean", "是否保存截图", true)}},
        {},
        "获取绘图结果（截图）。在调用 paint_draw_* "
        "系列工具后使用此方法获取画布截图，确认绘图已完成。返回截图文件路径供展示给用户。",
        {"看看画好了没有"}, paint("paint_get_result"));
    add("paint_wait_complete", C::PAINT, {{"timeout", prop("number", "超时秒数", 10.0)}}, {},
        "等待绘图任务完成。适用于批量绘图后等待所有命令执行完毕。", {"等画完"}, paint("paint_wait_complete"));
}

}  // namespace tools

}  // namespace lumora::ai
