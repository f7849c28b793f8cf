// The paint command record, the batch check, the task queue on a fake clock, the geometry the
// canvas draws from, and the line protocol between the two processes.
#include "utilities/paint_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "utilities/paint_geometry.h"
#include "utilities/paint_protocol.h"

using namespace lumora;
using namespace lumora::paint;

namespace {

// Builds the mapping form of a command from just a tool and its coordinates, the only two keys
// most cases here need.
json item(const std::string& tool, json coords) {
    return json{{"tool", tool}, {"coords", std::move(coords)}};
}

// Returns n identical valid line mappings, used to land exactly on and just past the 500-command
// limit.
std::vector<json> lines(std::size_t n) {
    return std::vector<json>(n, item("line", {0, 0, 1, 1}));
}

// Built through from_dict, so the record tests and the queue tests all start from the value that
// the round-trip checks compare against.
DrawCommand line_command() {
    return DrawCommand::from_dict(item("line", {0, 0, 10, 10}));
}

// The queue reads time only through the clock it is given, and the lambda captures this, so the
// FakeClock must outlive the queue; a change to t is seen on the next read. Task ids take the
// milliseconds modulo 10000, and 1700000000000 % 10000 is 0.
struct FakeClock {
    double t = 1700000000.0;
    DrawTaskQueue::Clock fn() {
        return [this] { return t; };
    }
};

}  // namespace

// Each case pairs a batch with its verdict and exact message. Messages number commands from 1, and
// a tool outside the allowed set is named in the message, so a missing tool gives an empty name
// after the colon.
TEST(PaintValidation, TableOfBatchesAndTheirMessages) {
    struct Case {
        const char* name;
        std::vector<json> batch;
        bool valid;
        const char* message;
    };
    // The coordinate minimum depends on the tool: four for line-like tools, at least two for text,
    // and more than two for sector. 3d_box, 3d_scene and clear pass with no coordinates at all. In
    // the last case checking stops at the oval's count error, so the unknown tool after it is
    // never reported.
    const std::vector<Case> cases = {
        {"empty", {}, false, "命令列表为空"},
        {"exactly 500", lines(500), true, ""},
        {"501", lines(501), false, "命令数超过限制（500条）"},
        {"not a mapping", {item("line", {0, 0, 1, 1}), json("line")}, false, "第2条命令格式无效"},
        {"eraser second",
         {item("line", {0, 0, 1, 1}), item("eraser", {1, 1})},
         false,
         "第2条命令的工具类型无效: eraser"},
        {"select", {item("select", {1, 1})}, false, "第1条命令的工具类型无效: select"},
        {"no tool", {json{{"coords", {1, 2}}}}, false, "第1条命令的工具类型无效: "},
        {"short line", {item("dashed_line", {1, 2, 3})}, false, "第1条命令坐标参数不足（需要4个坐标）"},
        {"short text", {item("text", {1})}, false, "第1条命令坐标参数不足（需要至少2个坐标）"},
        {"sector with two", {item("sector", {1, 2})}, false, "第1条命令（扇形）参数不足"},
        {"coordinate-free tools",
         {item("3d_box", json::array()), item("3d_scene", json::array()), item("clear", json::array())},
         true,
         ""},
        {"first failure decides",
         {item("oval", {1}), item("nope", {1, 2, 3, 4})},
         false,
         "第1条命令坐标参数不足（需要4个坐标）"},
    };
    // The case name is streamed into both expectations so a failure shows which row broke.
    for (const auto& c : cases) {
        const Validation v = validate_commands(c.batch);
        EXPECT_EQ(v.valid, c.valid) << c.name;
        EXPECT_EQ(v.message, c.message) << c.name;
    }
    // Records take the same checks as mappings.
    std::vector<DrawCommand> records = {line_command(), DrawCommand::from_dict(item("sector", {1, 2}))};
    // The index 2 shows that record positions are counted from 1, the same way as mapping
    // positions.
    EXPECT_EQ(validate_commands(records).message, "第2条命令（扇形）参数不足");
}

// to_dict leaves out optional fields that are unset and writes the rest in a fixed order.
// from_dict of that mapping must give back an equal record, and it throws std::invalid_argument on
// anything it cannot read.
TEST(PaintCommand, DictionaryFormDropsNullsAndRefusesUnknownKeys) {
    const DrawCommand fresh = line_command();
    const json d = fresh.to_dict();
    EXPECT_FALSE(d.contains("dash_pattern"));
    EXPECT_FALSE(d.contains("z_coords"));
    EXPECT_FALSE(d.contains("shapes"));
    std::vector<std::string> keys;
    // The expected list is not alphabetical, so this pins the exact key order of the output, not
    // just the set of keys.
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tool", "coords", "color", "width", "text", "grid_rows",
                                              "grid_cols", "grid_spacing", "depth", "shading", "perspective",
                                              "camera_z", "light_direction"}));
    EXPECT_EQ(DrawCommand::from_dict(d), fresh);

    // Setting all three optional fields checks that they survive the round trip and that record
    // equality compares them.
    DrawCommand full = fresh;
    full.dash_pattern = std::vector<int>{4, 2};
    full.z_coords = std::vector<double>{1.5};
    full.shapes = json::array({json{{"vertices", json::array()}}});
    EXPECT_EQ(DrawCommand::from_dict(full.to_dict()), full);
    EXPECT_NE(DrawCommand::from_dict(full.to_dict()), fresh);

    // The bad inputs are a misspelled key, missing coords, a missing tool, an array instead of an
    // object, a string width, and coords given as a string.
    for (const json& bad : {json{{"tool", "line"}, {"coords", {1, 2, 3, 4}}, {"colour", "red"}},
                            json{{"tool", "line"}}, json{{"coords", {1}}}, json::array(),
                            json{{"tool", "line"}, {"coords", {1, 2, 3, 4}}, {"width", "wide"}},
                            json{{"tool", "line"}, {"coords", "1,2"}}})
        EXPECT_THROW(DrawCommand::from_dict(bad), std::invalid_argument) << bad.dump();
    // A null value is the default, as when the key is missing.
    EXPECT_EQ(
        DrawCommand::from_dict(json{{"tool", "line"}, {"coords", {0, 0, 10, 10}}, {"dash_pattern", nullptr}}),
        fresh);
}

// The first id is "draw_task_1_" followed by the clock suffix, which is 0 at the start time, so
// "draw_task_1_0". The counter part grows by one per enqueue.
TEST(PaintTaskQueue, LifecycleOnAFakeClock) {
    FakeClock clock;
    DrawTaskQueue q(clock.fn());
    const Enqueued first = q.enqueue_task({line_command()});
    ASSERT_FALSE(first.task_id.empty());
    EXPECT_EQ(first.task_id, "draw_task_1_" + std::to_string(static_cast<long long>(clock.t * 1000) % 10000));
    // Pending tasks do not block a new batch; a running one does.
    const Enqueued second = q.enqueue_task({line_command(), line_command()});
    ASSERT_FALSE(second.task_id.empty());
    // A pending status carries only the id, the status and the two flags. The elapsed, executed
    // and total fields appear only once the task is running.
    EXPECT_EQ(q.get_task_status(first.task_id),
              (json{{"id", first.task_id}, {"status", "pending"}, {"pending", true}, {"running", false}}));

    // get_next_task hands out the oldest pending task and marks it running. While that task runs,
    // a second call returns nothing and enqueue_task is refused with an error text instead of an
    // id.
    const auto running = q.get_next_task();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->id, first.task_id);
    EXPECT_FALSE(q.get_next_task()) << "one task runs at a time";
    EXPECT_EQ(q.enqueue_task({line_command()}).error, "有任务正在执行，请等待完成");

    q.complete_task(second.task_id, false, "x");  // pending, not running: nothing changes
    EXPECT_EQ(q.get_task_status(second.task_id)->at("status"), "pending");

    // After 0.25 s on the fake clock the running status reports elapsed as 0.2, not 0.25.
    clock.t += 0.25;
    // The count for the still-pending second task is not shown. The running first task reports 1
    // executed out of its single command.
    q.increment_executed_count(first.task_id);
    q.increment_executed_count(second.task_id);
    EXPECT_EQ(q.get_task_status(first.task_id), (json{{"id", first.task_id},
                                                      {"status", "running"},
                                                      {"pending", false},
                                                      {"running", true},
                                                      {"elapsed", 0.2},
                                                      {"executed", 1},
                                                      {"total", 1}}));
    // Cancelling succeeds on a pending task and moves it to the finished tasks, so a second cancel
    // returns false.
    EXPECT_TRUE(q.cancel_task(second.task_id));
    EXPECT_FALSE(q.cancel_task(second.task_id)) << "finished tasks stay finished";
    // A failed completion stores the given message as error, sets the status to failed and frees
    // the running slot, so is_busy turns false.
    q.complete_task(first.task_id, false, "第1条命令执行失败");
    EXPECT_EQ(q.get_task_status(first.task_id)->at("error"), "第1条命令执行失败");
    EXPECT_EQ(q.get_task_status(first.task_id)->at("status"), "failed");
    EXPECT_FALSE(q.is_busy());
    // completed_recent is 2 because the cancelled task and the failed task both count as finished.
    EXPECT_EQ(q.get_queue_status(),
              (json{{"pending_count", 0}, {"running_task", nullptr}, {"completed_recent", 2}}));
    // An id the queue never issued gives false from cancel and no status.
    EXPECT_FALSE(q.cancel_task("draw_task_99_1"));
    EXPECT_FALSE(q.get_task_status("draw_task_99_1"));
}

// Exactly 120.0 s of running is not a timeout; 120.1 s is. check_task_timeout reports the id once,
// records status timeout with the limit in the message, returns nothing on later calls and frees
// the slot.
TEST(PaintTaskQueue, TimesOutStrictlyAfter120Seconds) {
    FakeClock clock;
    DrawTaskQueue q(clock.fn());
    const std::string id = q.enqueue_task({line_command()}).task_id;
    ASSERT_TRUE(q.get_next_task());
    clock.t += 120.0;
    EXPECT_FALSE(q.check_task_timeout());
    clock.t += 0.1;
    EXPECT_EQ(q.check_task_timeout(), id);
    const json status = *q.get_task_status(id);
    EXPECT_EQ(status["status"], "timeout");
    EXPECT_EQ(status["error"], "任务执行超时（120.0秒）");
    EXPECT_FALSE(q.check_task_timeout());
    EXPECT_FALSE(q.enqueue_task({line_command()}).task_id.empty()) << "the slot is free again";
}

// Each finish_one takes a task through enqueue, run and complete, and the clock never moves during
// the finishes, so every id ends in "_0".
TEST(PaintTaskQueue, FinishedListIsTrimmedOncePerMinute) {
    FakeClock clock;
    DrawTaskQueue q(clock.fn());
    auto finish_one = [&] {
        const std::string id = q.enqueue_task({line_command()}).task_id;
        ASSERT_TRUE(q.get_next_task());
        q.complete_task(id);
    };
    for (int i = 0; i < 37; ++i) finish_one();
    // completed_recent shows at most 10 tasks even though 37 have finished.
    EXPECT_EQ(q.get_queue_status()["completed_recent"], 10);
    for (int i = 0; i < 100; ++i) finish_one();
    EXPECT_EQ(q.finished_count(), 137u) << "no clean-up within the first minute";
    // Once the fake clock has moved 60 s, the next enqueue trims the finished list to 100. 137 −
    // 100 = 37, so ids 1 to 37 go and 38 to 137 stay.
    clock.t += 60.0;
    q.enqueue_task({line_command()});
    EXPECT_EQ(q.finished_count(), 100u);
    // The newest ones stay.
    EXPECT_EQ(q.get_task_status("draw_task_37_" +
                                std::to_string(static_cast<long long>(1700000000.0 * 1000) % 10000)),
              std::nullopt);
    EXPECT_TRUE(q.get_task_status("draw_task_137_" +
                                  std::to_string(static_cast<long long>(1700000000.0 * 1000) % 10000)));
}

TEST(PaintGeometry, DarkeningTable) {
    const std::vector<std::tuple<std::string, double, std::string>> cases = {
        {"red", 0.85, "#d80000"},  {"RED", 0.85, "#d80000"},    {"#ffffff", 0.7, "#b2b2b2"},
        {"green", 0.5, "#007f00"}, {"brown", 1.0, "#a52a2a"},   {"orange", 0.3, "#4c3100"},
        {"cyan", 0.5, "cyan"},     {"#12345g", 0.5, "#12345g"}, {"#fff", 0.5, "#fff"},
    };
    for (const auto& [colour, factor, expected] : cases)
        EXPECT_EQ(darken_color(colour, factor), expected) << colour;
}

TEST(PaintGeometry, DashesWalkTheLineAndCutTheLast) {
    // A dash of 10 and a gap of 5 repeat every 15, so dashes start at 0, 15 and 30, and the last
    // one is cut at x = 32.
    const auto d = dash_segments({0, 0}, {32, 0}, 10, 5);
    EXPECT_EQ(d, (std::vector<Segment>{{{0, 0}, {10, 0}}, {{15, 0}, {25, 0}}, {{30, 0}, {32, 0}}}));
    EXPECT_TRUE(dash_segments({5, 5}, {5, 5}, 10, 5).empty());
    // A pattern that never advances is refused instead of walking forever.
    EXPECT_THROW(dash_segments({0, 0}, {10, 0}, 0, 0), std::invalid_argument);
    EXPECT_THROW(dash_segments({0, 0}, {10, 0}, -3, 2), std::invalid_argument);
    // Over a length of 4, the first 3-long dash ends at 3 and the gap reaches past the end, so
    // only one dash is produced.
    EXPECT_EQ(dash_segments({0, 0}, {0, 4}, 3, 3).size(), 1u);
    // So does one that would bury the canvas in dashes.
    EXPECT_EQ(dash_segments({0, 0}, {20000, 0}, 1, 1).size(), kMaxDashes);
    EXPECT_THROW(dash_segments({0, 0}, {20001, 0}, 1, 1), std::invalid_argument);
    EXPECT_THROW(dash_segments({0, 0}, {100000, 0}, -1, 2), std::invalid_argument);
}

TEST(PaintGeometry, SectorAndGridLines) {
    // The three segments are the radius to the start angle, the chord from that end to the other,
    // and the radius to the end angle. With centre (100, 100) and r = 50, 0° ends at (150, 100)
    // and 90° ends at (100, 150).
    const auto s = sector_lines({100, 100}, 50, 0, 90);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].a, (Pt{100, 100}));
    EXPECT_NEAR(s[0].b.x, 150, 1e-9);
    EXPECT_NEAR(s[0].b.y, 100, 1e-9);
    // Angles grow clockwise on screen: 90 degrees points down.
    EXPECT_NEAR(s[2].b.x, 100, 1e-9);
    EXPECT_NEAR(s[2].b.y, 150, 1e-9);
    EXPECT_EQ(s[1].a, s[0].b);
    EXPECT_EQ(s[1].b, s[2].b);

    // With 2 rows, 3 columns and spacing 50, there are rows + 1 = 3 horizontal lines followed by
    // cols + 1 = 4 vertical ones. The grid spans 150 in x (to 160) and 100 in y (to 120), and g[6]
    // is the last vertical line. Negative counts give no lines.
    const auto g = grid_lines({10, 20}, 2, 3, 50);
    ASSERT_EQ(g.size(), 3u + 4u);
    EXPECT_EQ(g[0], (Segment{{10, 20}, {160, 20}}));
    EXPECT_EQ(g[2], (Segment{{10, 120}, {160, 120}}));
    EXPECT_EQ(g[6], (Segment{{160, 20}, {160, 120}}));
    EXPECT_TRUE(grid_lines({0, 0}, -1, -1, 50).empty());
}

TEST(PaintGeometry, BoxFacesSitUpAndToTheRight) {
    // The front rectangle spans x 100..200 and y 100..160. Depth 30 moves each back corner +30 in
    // x and −30 in y, so (200, 100) becomes (230, 70).
    const Box3D b = box_3d(200, 160, 100, 100, 30);
    EXPECT_EQ(b.top_face(), (std::vector<Pt>{{100, 100}, {200, 100}, {230, 70}, {130, 70}}));
    EXPECT_EQ(b.right_face(), (std::vector<Pt>{{200, 100}, {200, 160}, {230, 130}, {230, 70}}));
}

TEST(PaintGeometry, SceneProjectsSortsAndLights) {
    // Two squares facing the viewer: the far one (z = 100) first, whatever the list order.
    const json near_face = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}};
    const json far_face = {{0, 0, 100}, {10, 0, 100}, {10, 10, 100}, {0, 10, 100}};
    json vertices = near_face;
    for (const auto& v : far_face) vertices.push_back(v);
    const json shapes = json::array(
        {json{{"vertices", vertices}, {"faces", {{0, 1, 2, 3}, {4, 5, 6, 7}}}, {"color", "red"}}});
    // The projection centre is added to every projected point, with y growing downward on screen.
    SceneView view;
    view.centre = {400, 300};
    view.camera_z = 500;
    view.light = {0, 0, 1};
    view.perspective = true;
    const auto faces = scene_faces(shapes, view, "black");
    ASSERT_EQ(faces.size(), 2u);
    // s = 500 / (500 + 100) for the far face.
    EXPECT_NEAR(faces[0].points[1].x, 400 + 10 * 500.0 / 600.0, 1e-9);
    // The near face has z = 0, so its scale is 1 and (10, 10, 0) lands at (400 + 10, 300 + 10).
    EXPECT_EQ(faces[1].points[2], (Pt{410, 310}));
    // Normal (0, 0, 100) against light (0, 0, 1): d = 1, full colour; edges darkened by 0.3.
    EXPECT_EQ(faces[1].fill, "#ff0000");
    EXPECT_EQ(faces[1].edge, "#4c0000");

    view.perspective = false;
    view.light = {0, 0, -1};  // facing away: the ambient floor 0.3
    const auto flat = scene_faces(shapes, view, "black");
    // Without perspective, z is ignored, so the far face's (10, 0, 100) lands at (410, 300)
    // unscaled; the edge darkening 255 × 0.3 = 76 gives the 4c in the fill here.
    EXPECT_EQ(flat[0].points[1], (Pt{410, 300}));
    EXPECT_EQ(flat[0].fill, "#4c0000");
    view.light = {0, 0, 0};  // no light: the colour unchanged
    EXPECT_EQ(scene_faces(shapes, view, "black")[0].fill, "red");

    // Without a colour the current one; without faces the shape is skipped.
    json plain = shapes;
    plain[0].erase("color");
    view.light = {0, 0, 1};
    EXPECT_EQ(scene_faces(plain, view, "blue")[0].fill, "#0000ff");
    EXPECT_TRUE(scene_faces(json::array({json{{"vertices", vertices}}}), view, "blue").empty());
}

// Each malformed shape must throw std::invalid_argument: a face with two indices, an index past
// the vertex count, a negative index, a vertex with only two coordinates, a string index, and a
// shape that is not an object.
TEST(PaintGeometry, MalformedScenesFailWithoutReadingOutOfRange) {
    const json square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    const std::vector<json> bad = {
        json{{"vertices", square}, {"faces", {{0, 1}}}},
        json{{"vertices", square}, {"faces", {{0, 1, 3}}}},
        json{{"vertices", square}, {"faces", {{0, 1, -1}}}},
        json{{"vertices", {{0, 0}, {1, 0, 0}, {1, 1, 0}}}, {"faces", {{0, 1, 2}}}},
        json{{"vertices", square}, {"faces", {{0, 1, "2"}}}},
        json("box"),
    };
    for (const auto& shape : bad)
        EXPECT_THROW(scene_faces(json::array({shape}), SceneView{}, "black"), std::invalid_argument)
            << shape.dump();
}

TEST(PaintProtocol, InputLines) {
    // A batch line keeps its items as given, including the non-mapping 7, since validation happens
    // later, and a non-ASCII capture path survives unchanged.
    const PaintInput batch = parse_input_line(batch_line({item("line", {1, 2, 3, 4}), json(7)}));
    ASSERT_EQ(batch.kind, PaintInput::Kind::Batch);
    EXPECT_EQ(batch.items, (std::vector<json>{item("line", {1, 2, 3, 4}), json(7)}));
    const PaintInput capture = parse_input_line(capture_line("/tmp/画布.png"));
    ASSERT_EQ(capture.kind, PaintInput::Kind::Capture);
    EXPECT_EQ(capture.path, "/tmp/画布.png");
    // Invalid lines are empty text, broken JSON, an array, a batch that is not a list, an empty
    // capture path and an unknown key.
    for (const char* bad : {"", "{", "[]", "{\"batch\": 3}", "{\"capture\": \"\"}", "{\"other\": 1}"})
        EXPECT_EQ(parse_input_line(bad).kind, PaintInput::Kind::Invalid) << bad;

    // A line carrying a task_id is read as a completion notice with its fields kept, while
    // capture_reply_line output is read back as a capture reply with its ok flag and error text.
    const PaintOutput notice =
        parse_output_line(R"({"task_id":"t","success":true,"command_count":2,"timestamp":1.5})");
    ASSERT_EQ(notice.kind, PaintOutput::Kind::Notice);
    EXPECT_EQ(notice.notice["command_count"], 2);
    const PaintOutput reply = parse_output_line(capture_reply_line("/x.png", false, "磁盘已满"));
    ASSERT_EQ(reply.kind, PaintOutput::Kind::Capture);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "磁盘已满");
}

TEST(PaintProtocol, SplitterKeepsPartialLinesAndDropsRunaways) {
    // The limit of 8 bytes applies to one line. "abc" is held until its newline arrives, while the
    // 10-byte line is dropped whole and the "ok" after it is still delivered.
    LineSplitter s(8);
    EXPECT_TRUE(s.feed("abc", 3).empty());
    EXPECT_EQ(s.feed("d\nef\n", 5), (std::vector<std::string>{"abcd", "ef"}));
    EXPECT_EQ(s.feed("0123456789\nok\n", 14), (std::vector<std::string>{"ok"}));
}
