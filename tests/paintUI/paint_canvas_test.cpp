// The canvas without its window: commands, history, undo and redo, and what a redraw keeps.
#include "paintUI/paint_canvas.h"

#include <gtest/gtest.h>

#include <QGraphicsItem>
#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>

using namespace lumora;
using namespace lumora::paint;

namespace {

// Every test builds its commands through DrawCommand::from_dict, so the JSON keys used here are
// the ones that parser reads.
DrawCommand command(json d) {
    return DrawCommand::from_dict(d);
}

// Collects the segment of each QGraphicsLineItem in ascending stacking order, which for items at
// the same z follows the order they were added. Other item kinds are skipped. The vector
// comparisons below therefore depend on drawing order.
std::vector<QLineF> lines_of(QGraphicsScene* scene) {
    std::vector<QLineF> out;
    for (auto* item : scene->items(Qt::AscendingOrder))
        if (auto* l = qgraphicsitem_cast<QGraphicsLineItem*>(item)) out.push_back(l->line());
    return out;
}

// Returns the message of a std::runtime_error thrown by execute, or an empty string when the
// command succeeds. Any other exception type escapes and fails the test.
std::string failure(PaintCanvas& canvas, const json& d) {
    try {
        canvas.execute(command(d));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(PaintCanvas, UndoAndRedoOnEmptyListsDoNothing) {
    PaintCanvas canvas;
    canvas.undo();
    canvas.redo();
    EXPECT_TRUE(canvas.history().empty());
    canvas.execute(command({{"tool", "line"}, {"coords", {0, 0, 10, 10}}}));
    // With nothing undone, redo after a fresh command must leave the single history entry alone.
    canvas.redo();
    EXPECT_EQ(canvas.history().size(), 1u) << "nothing to redo";
    canvas.undo();
    // The second undo finds an empty history and changes nothing. The one undone entry waits in
    // the redo list, and its item is gone from the scene.
    canvas.undo();
    EXPECT_TRUE(canvas.history().empty());
    EXPECT_EQ(canvas.redo_list().size(), 1u);
    EXPECT_TRUE(canvas.scene()->items().isEmpty());
    canvas.redo();
    EXPECT_EQ(canvas.scene()->items().size(), 1);
    // A new drawing empties the redo list.
    canvas.undo();
    canvas.execute(command({{"tool", "dot"}, {"coords", {5, 5}}}));
    EXPECT_TRUE(canvas.redo_list().empty());
}

TEST(PaintCanvas, FailuresOfOneCommand) {
    PaintCanvas canvas;
    // One canvas serves every case, so each failure must leave it as it was. The cases cover a
    // coordinate beyond 100000 in magnitude (even by half a unit), a non-numeric coordinate, and
    // too few coordinates for tools that need exactly four or at least two. They also cover a dash
    // pattern with zero or negative entries, an unknown colour, a face index past the only vertex,
    // and an oversized grid, whose message shows the default column count 5.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"tool", "line"}, {"coords", {0, 0, 100001, 5}}}, "坐标值超出范围: 100001"},
        {{{"tool", "line"}, {"coords", {0, 0, -100000.5, 5}}}, "坐标值超出范围: -100000.5"},
        {{{"tool", "line"}, {"coords", {0, "a", 1, 5}}}, "坐标值类型错误: <class 'str'>"},
        {{{"tool", "line"}, {"coords", {0, 0, 1}}}, "line 工具需要4个坐标"},
        {{{"tool", "text"}, {"coords", {0}}}, "text 工具需要至少2个坐标"},
        {{{"tool", "3d_box"}, {"coords", {10, 10}}}, "3d_box 工具需要4个坐标"},
        {{{"tool", "3d_scene"}, {"coords", {10}}}, "3d_scene 工具需要至少2个坐标"},
        {{{"tool", "dashed_line"}, {"coords", {0, 0, 50, 0}}, {"dash_pattern", {0, 0}}},
         "虚线样式无效: [0, 0]"},
        {{{"tool", "dashed_line"}, {"coords", {0, 0, 50, 0}}, {"dash_pattern", {-5, 2}}},
         "虚线样式无效: [-5, 2]"},
        {{{"tool", "line"}, {"coords", {0, 0, 1, 5}}, {"color", "no-such-colour"}},
         "unknown color name \"no-such-colour\""},
        {{{"tool", "3d_scene"},
          {"coords", {0, 0}},
          {"shapes", {{{"vertices", {{0, 0, 0}}}, {"faces", {{0, 0, 5}}}}}}},
         "面的顶点索引超出范围: 5"},
        {{{"tool", "grid"}, {"coords", {0, 0}}, {"grid_rows", 1000000}}, "网格行列数超出范围: 1000000x5"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(failure(canvas, d), text) << d.dump();
    // Non-finite coordinates never arrive as JSON text, only in records made in-process.
    DrawCommand nan_line = command({{"tool", "line"}, {"coords", {0, 0, 1, 1}}});
    // Only coordinate 2 is replaced, so the other three stay valid and the non-finite value alone
    // causes the failure.
    nan_line.coords[2] = std::nan("");
    EXPECT_THROW(canvas.execute(nan_line), std::runtime_error);
    nan_line.coords[2] = -INFINITY;
    EXPECT_THROW(canvas.execute(nan_line), std::runtime_error);
    EXPECT_TRUE(canvas.history().empty());
    EXPECT_TRUE(canvas.scene()->items().isEmpty()) << "a failed command draws nothing";
}

TEST(PaintCanvas, DashedLinesAndSectorsOfLengthZeroDrawNothing) {
    PaintCanvas canvas;
    // Neither call is checked for exceptions. These zero-length shapes are skipped without an
    // error, and nothing reaches the history.
    canvas.execute(command({{"tool", "dashed_line"}, {"coords", {5, 5, 5, 5}}}));
    canvas.execute(command({{"tool", "sector"}, {"coords", {5, 5, 0}}}));
    EXPECT_TRUE(canvas.history().empty());
    EXPECT_TRUE(canvas.scene()->items().isEmpty());
    // A centre and end point that coincide give no entry at all.
    EXPECT_FALSE(PaintCanvas::manual_sector_entry({3, 3}, {3, 3}, "black", 2));
}

TEST(PaintCanvas, DashedLineRecordsItsDashesAndRedrawsThem) {
    PaintCanvas canvas;
    canvas.execute(
        command({{"tool", "dashed_line"}, {"coords", {0, 0, 32, 0}}, {"color", "red"}, {"width", 4}}));
    const auto drawn = lines_of(canvas.scene());
    // With x running 0 to 32 and the default pattern, dashes are 10 long with gaps of 5: 0–10,
    // 15–25, then 30–32, cut short at the end point.
    EXPECT_EQ(drawn, (std::vector<QLineF>{{0, 0, 10, 0}, {15, 0, 25, 0}, {30, 0, 32, 0}}));
    // The command's colour and width become the window's current ones.
    EXPECT_EQ(canvas.current_color, "red");
    EXPECT_EQ(canvas.current_width, 4);
    // Redraw rebuilds the scene from history and must yield exactly the same segments in the same
    // order.
    canvas.redraw();
    EXPECT_EQ(lines_of(canvas.scene()), drawn);
}

TEST(PaintCanvas, SectorRedrawsThreeLinesFromItsAngles) {
    PaintCanvas canvas;
    // The manual sector records centre, truncated radius, direction and direction + 45.
    const auto e = PaintCanvas::manual_sector_entry({100, 100}, {100, 150.7}, "black", 2);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->coords.size(), 5u);
    // The distance from (100,100) to (100,150.7) is 50.7, stored as 50. The end lies straight
    // along +y, so the direction is 90 degrees.
    EXPECT_EQ(e->coords[2], 50);
    EXPECT_NEAR(e->coords[3], 90, 1e-9);
    EXPECT_NEAR(e->coords[4], 135, 1e-9);
    canvas.record(*e);
    canvas.redraw();
    const auto redrawn = lines_of(canvas.scene());
    // The three lines are the first radius, a line joining the two radius ends, and the second
    // radius, in that order.
    ASSERT_EQ(redrawn.size(), 3u);
    // The first radius ends at (100,100) + 50·(cos 90°, sin 90°) = (100,150). The 135° radius ends
    // at x = 100 − 50·√0.5 ≈ 64.64.
    EXPECT_NEAR(redrawn[0].p2().x(), 100, 1e-9);
    EXPECT_NEAR(redrawn[0].p2().y(), 150, 1e-9);
    EXPECT_NEAR(redrawn[2].p2().x(), 100 - 50 * std::sqrt(0.5), 1e-9);
    EXPECT_EQ(redrawn[1].p1(), redrawn[0].p2());
    // The command's defaults: radius 100, angles 0 and 45.
    canvas.clear();
    canvas.execute(command({{"tool", "sector"}, {"coords", {0, 0, 100}}}));
    EXPECT_EQ(canvas.history().back().coords, (std::vector<double>{0, 0, 100, 0, 45}));
}

TEST(PaintCanvas, GridLineCounts) {
    struct Case {
        json d;
        std::size_t lines;
    };
    // Each grid has rows + 1 horizontal and columns + 1 vertical lines. The default 5 by 5 gives 6
    // + 6, and coordinates 2 and 3 mean 2 rows and 3 columns, giving 3 + 4. grid_rows 4 overrides
    // the coordinate's 2 rows, giving 5 + 4.
    const std::vector<Case> cases = {
        {{{"tool", "grid"}, {"coords", {0, 0}}}, 6 + 6},
        {{{"tool", "grid"}, {"coords", {0, 0, 2, 3, 20}}}, 3 + 4},
        {{{"tool", "grid"}, {"coords", {0, 0, 2, 3}}, {"grid_rows", 4}}, 5 + 4},
        {{{"tool", "grid"}, {"coords", {0, 0}}, {"grid_rows", 1}, {"grid_cols", 1}}, 2 + 2},
    };
    for (const auto& c : cases) {
        // A fresh canvas per case keeps line counts from adding up.
        PaintCanvas canvas;
        canvas.execute(command(c.d));
        EXPECT_EQ(lines_of(canvas.scene()).size(), c.lines) << c.d.dump();
    }
    PaintCanvas canvas;
    canvas.execute(
        command({{"tool", "grid"}, {"coords", {10, 10, 1, 1}}, {"grid_spacing", 30}, {"width", 0}}));
    const auto l = lines_of(canvas.scene());
    // With origin (10,10) and one cell of spacing 30, the last line is the right edge at x = 10 +
    // 30 = 40, so vertical lines are added after horizontal ones.
    EXPECT_EQ(l.back(), QLineF(40, 10, 40, 40));
    auto* item = static_cast<QGraphicsLineItem*>(canvas.scene()->items(Qt::AscendingOrder).first());
    EXPECT_EQ(item->pen().widthF(), 1.0) << "width 0 draws with 1";
}

TEST(PaintCanvas, DotDiameterAndBoxColourState) {
    PaintCanvas canvas;
    canvas.execute(command({{"tool", "dot"}, {"coords", {50, 50}}, {"width", 0}}));
    // Width 0 falls back to a diameter of 10, while width 7 records 14.
    EXPECT_EQ(canvas.history().back().size, 10);
    EXPECT_EQ(canvas.scene()->items().first()->boundingRect().width(), 10 + 1)
        << "diameter 10 plus the outline";
    canvas.execute(command({{"tool", "dot"}, {"coords", {50, 50}}, {"width", 7}}));
    EXPECT_EQ(canvas.history().back().size, 14);
    canvas.execute(
        command({{"tool", "3d_box"}, {"coords", {100, 100, 200, 160}}, {"color", "red"}, {"shading", true}}));
    EXPECT_EQ(canvas.current_color, "red") << "the next manual stroke is red";
    const HistoryEntry& box = canvas.history().back();
    // The entry gets a default depth of 30 and keeps the four coordinates as given.
    EXPECT_EQ(box.depth, 30);
    EXPECT_EQ(box.coords, (std::vector<double>{100, 100, 200, 160}));
}

TEST(PaintCanvas, RedrawKeepsOnlyRecordedEntries) {
    PaintCanvas canvas;
    QImage picture(40, 40, QImage::Format_RGB32);
    picture.fill(Qt::green);
    HistoryEntry image;
    image.kind = "image";
    image.coords = {0, 0};
    image.image = picture;
    canvas.draw_and_record(image);
    canvas.execute(command({{"tool", "line"}, {"coords", {0, 0, 10, 10}}}));
    canvas.execute(
        command({{"tool", "3d_scene"},
                 {"coords", {300, 300}},
                 {"shapes", {{{"vertices", {{0, 0, 0}, {50, 0, 0}, {0, 50, 0}}}, {"faces", {{0, 1, 2}}}}}}}));
    // The one-face scene adds the filled face plus one line per edge, three for a triangle.
    EXPECT_EQ(canvas.scene()->items().size(), 1 + 1 + 1 + 3) << "image, line, the face and its three edges";
    EXPECT_EQ(canvas.history().size(), 2u) << "scenes are not recorded";
    canvas.undo();
    // Undo redraws from the remaining history, which holds only the image entry, yet the scene
    // ends up empty. So a redraw does not draw image entries again.
    EXPECT_TRUE(canvas.scene()->items().isEmpty()) << "the line, the scene and the picture are gone";
    canvas.redo();
    EXPECT_EQ(canvas.scene()->items().size(), 1);
    // Erased items come back with the redraw after an undo of a later entry.
    canvas.execute(command({{"tool", "rectangle"}, {"coords", {100, 100, 140, 140}}}));
    // The point (5,5) lies on the line from (0,0) to (10,10) and outside the rectangle, so only
    // the line is erased.
    canvas.erase_at({5, 5});
    EXPECT_EQ(canvas.scene()->items().size(), 1);
    canvas.undo();
    // Undoing the rectangle redraws from history, which still holds the line, so the scene again
    // has exactly one item.
    EXPECT_EQ(canvas.scene()->items().size(), 1) << "the erased line is drawn again";
}

TEST(PaintCanvas, SelectionMovesAndDeletesWithoutRecording) {
    PaintCanvas canvas;
    canvas.execute(command({{"tool", "rectangle"}, {"coords", {10, 10, 50, 50}}}));
    canvas.execute(command({{"tool", "oval"}, {"coords", {30, 30, 80, 80}}}));
    // The point (40,40) lies inside both shapes, and the oval, added later, sits on top.
    QGraphicsItem* top = canvas.item_at({40, 40});
    ASSERT_NE(top, nullptr);
    // 81.5 is the oval's right edge at 80 plus 1.5 of outline margin.
    EXPECT_EQ(top->boundingRect().right(), 80 + 1.5) << "the topmost item is picked";
    canvas.selected = {top};
    canvas.delete_selected();
    EXPECT_EQ(canvas.scene()->items().size(), 1);
    // Deleting the selection changes only the scene. Both entries stay in history.
    EXPECT_EQ(canvas.history().size(), 2u);
    EXPECT_EQ(canvas.item_at({500, 500}), nullptr);
}
