/*
 * Keeps a graphics scene together with an undo history and a redo stack of HistoryEntry values.
 * Agent commands pass through execute, which checks the coordinates and the tool. execute_drawing
 * then builds an entry, and draw_and_record adds its items to the scene and appends it to the
 * history. undo and redo move entries between the two stacks and rebuild the whole scene from the
 * history. Erasing, deleting the selection and previews act only on scene items, so the next
 * rebuild brings erased or deleted shapes back.
 */
#include "paintUI/paint_canvas.h"

#include <QBrush>
#include <QElapsedTimer>
#include <QFont>
#include <QGraphicsItem>
#include <QLoggingCategory>
#include <QPen>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcPaintCanvas, "paint_util")

namespace lumora::paint {

namespace {

// Rows and columns beyond this would flood the canvas with lines (a command gives no other limit).
constexpr int kMaxGridLines = 1000;

// Every validation error leaves the canvas as std::runtime_error; invalid_argument from geometry
// helpers is caught and passed through here.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Names a JSON value's kind in the style of a Python type for the coordinate error text; a number
// or boolean given as the whole coords value falls through to "<class 'object'>".
std::string python_type(const json& v) {
    if (v.is_string()) return "<class 'str'>";
    if (v.is_null()) return "<class 'NoneType'>";
    if (v.is_array()) return "<class 'list'>";
    if (v.is_object()) return "<class 'dict'>";
    return "<class 'object'>";
}

// Non-finite values become 0; others are truncated toward zero and clamped before the cast so it
// cannot overflow, e.g. -3.7 gives -3 and 1e12 gives 2147483647.
int truncate_int(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

// Reads an optional trailing coordinate, e.g. a sector given only [10, 20] gets radius fallback
// 100 because index 2 is absent.
double n_or(const std::vector<double>& c, std::size_t i, double fallback) {
    return c.size() > i ? c[i] : fallback;
}

}  // namespace

// The scene rectangle is fixed at kSceneWidth by kSceneHeight with a white background, whatever is
// drawn on it.
PaintCanvas::PaintCanvas() {
    scene_.setSceneRect(0, 0, kSceneWidth, kSceneHeight);
    scene_.setBackgroundBrush(Qt::white);
    // The scene's index costs more than it saves for a canvas rebuilt on every undo.
    scene_.setItemIndexMethod(QGraphicsScene::NoIndex);
}

// Tries known_rgb names first, then any name or hex form Qt accepts, and throws naming the colour
// otherwise, which is why callers also use it as a check.
QColor PaintCanvas::to_qcolor(const std::string& color) {
    if (const auto rgb = known_rgb(color)) return QColor((*rgb)[0], (*rgb)[1], (*rgb)[2]);
    const QString name = QString::fromStdString(color);
    if (QColor::isValidColor(name)) return QColor(name);
    fail("unknown color name \"" + color + "\"");
}

// The item belongs to the scene; the returned pointer only lets callers track it for previews or
// entry item lists.
QGraphicsItem* PaintCanvas::line(double x1, double y1, double x2, double y2, const std::string& color,
                                 double width, Qt::PenCapStyle cap) {
    QPen pen(to_qcolor(color), width, Qt::SolidLine, cap);
    return scene_.addLine(QLineF(x1, y1, x2, y2), pen);
}

// An empty outline draws the polygon without a pen, but the fill must always be a valid colour or
// this throws.
QGraphicsItem* PaintCanvas::polygon(const std::vector<Pt>& points, const std::string& fill,
                                    const std::string& outline, double width) {
    QPolygonF poly;
    for (const auto& p : points) poly << QPointF(p.x, p.y);
    const QPen pen = outline.empty() ? QPen(Qt::NoPen) : QPen(to_qcolor(outline), width);
    return scene_.addPolygon(poly, pen, QBrush(to_qcolor(fill)));
}

std::vector<QGraphicsItem*> PaintCanvas::draw_segments(const std::vector<Segment>& segments,
                                                       const std::string& color, double width,
                                                       Qt::PenCapStyle cap) {
    std::vector<QGraphicsItem*> items;
    items.reserve(segments.size());
    for (const auto& s : segments) items.push_back(line(s.a.x, s.a.y, s.b.x, s.b.y, color, width, cap));
    return items;
}

// Adds the scene items for one entry and returns them without touching the history. It indexes
// coords assuming the counts set by execute_drawing and the entry builders: four for pen, line,
// rectangle, oval and 3d_box, two for text and dot, five for sector and grid. An unknown kind adds
// nothing.
std::vector<QGraphicsItem*> PaintCanvas::draw_entry(const HistoryEntry& e) {
    const auto& c = e.coords;
    std::vector<QGraphicsItem*> items;
    auto track = [&items](QGraphicsItem* item) { items.push_back(item); };
    auto track_all = [&items](const std::vector<QGraphicsItem*>& more) {
        items.insert(items.end(), more.begin(), more.end());
    };
    if (e.kind == "pen") {
        track(line(c[0], c[1], c[2], c[3], e.color, e.width, Qt::RoundCap));
    } else if (e.kind == "line") {
        track(line(c[0], c[1], c[2], c[3], e.color, e.width));
    } else if (e.kind == "rectangle") {
        // normalized keeps the size positive when the second corner lies above or left of the
        // first.
        track(scene_.addRect(QRectF(QPointF(c[0], c[1]), QPointF(c[2], c[3])).normalized(),
                             QPen(to_qcolor(e.color), e.width)));
    } else if (e.kind == "oval") {
        track(scene_.addEllipse(QRectF(QPointF(c[0], c[1]), QPointF(c[2], c[3])).normalized(),
                                QPen(to_qcolor(e.color), e.width)));
    } else if (e.kind == "text") {
        QFont font(QStringLiteral("Arial"));
        font.setPointSize(e.font_size);
        auto* item = scene_.addSimpleText(QString::fromStdString(e.text), font);
        track(item);
        item->setBrush(to_qcolor(e.color));
        item->setPos(c[0], c[1]);
    } else if (e.kind == "dot") {
        // size is the diameter and the dot is centred on the point, e.g. size 6 at (50, 50) fills
        // the square from (47, 47) to (53, 53).
        const double r = e.size / 2;
        const QColor colour = to_qcolor(e.color);
        track(scene_.addEllipse(QRectF(c[0] - r, c[1] - r, e.size, e.size), QPen(colour), QBrush(colour)));
    } else if (e.kind == "dashed_line") {
        // The dash segments were computed once when the entry was built and stored in it, so a
        // rebuild redraws the same dashes.
        track_all(draw_segments(e.segments, e.color, e.width));
    } else if (e.kind == "sector") {
        // coords hold centre x, centre y, radius, start angle and end angle in degrees.
        track_all(draw_segments(sector_lines({c[0], c[1]}, c[2], c[3], c[4]), e.color, e.width));
    } else if (e.kind == "grid") {
        track_all(
            draw_segments(grid_lines({c[0], c[1]}, static_cast<int>(c[2]), static_cast<int>(c[3]), c[4]),
                          e.color, e.width));
    } else if (e.kind == "3d_box") {
        // With shading, the top and right faces are filled with darker shades (0.85 and 0.7 of the
        // colour), and the front rectangle comes last so it stacks above both faces.
        const Box3D b = box_3d(c[0], c[1], c[2], c[3], e.depth);
        if (e.shading) {
            track(polygon(b.top_face(), darken_color(e.color, 0.85), e.color, 1));
            track(polygon(b.right_face(), darken_color(e.color, 0.7), e.color, 1));
            track(scene_.addRect(QRectF(b.left, b.top, b.w, b.h), QPen(to_qcolor(e.color), e.width)));
        } else {
            track_all(draw_wire_box({c[0], c[1]}, {c[2], c[3]}, e.color, e.width));
        }
    } else if (e.kind == "image") {
        auto* item = scene_.addPixmap(QPixmap::fromImage(e.image));
        track(item);
        item->setPos(0, 0);
    }
    return items;
}

// Draws the front and back rectangles of box_3d and the segments joining their corners, all with
// one pen.
std::vector<QGraphicsItem*> PaintCanvas::draw_wire_box(QPointF a, QPointF b, const std::string& color,
                                                       double width, int depth) {
    const Box3D box = box_3d(a.x(), a.y(), b.x(), b.y(), depth);
    const QPen pen(to_qcolor(color), width);
    std::vector<QGraphicsItem*> items;
    items.push_back(scene_.addRect(QRectF(box.left, box.top, box.w, box.h), pen));
    items.push_back(scene_.addRect(QRectF(box.bx, box.by, box.w, box.h), pen));
    for (auto* item : draw_segments(box.joins(), color, width)) items.push_back(item);
    return items;
}

// Any new entry empties the redo stack, so redo does nothing after a fresh drawing.
void PaintCanvas::record(HistoryEntry entry) {
    history_.push_back(std::move(entry));
    redo_.clear();
}

// Drawing happens first, so if it throws, nothing is added to the history.
void PaintCanvas::draw_and_record(HistoryEntry entry) {
    draw_entry(entry);
    record(std::move(entry));
}

// The segments are computed before the zero-length test, so an invalid_argument from dash_segments
// reaches the caller. A line of length zero yields no entry and nothing is drawn.
std::optional<HistoryEntry> PaintCanvas::dashed_entry(QPointF a, QPointF b, const std::string& color,
                                                      double width, double dash, double gap) {
    auto segments = dash_segments({a.x(), a.y()}, {b.x(), b.y()}, dash, gap);
    if (std::hypot(b.x() - a.x(), b.y() - a.y()) == 0) return std::nullopt;
    HistoryEntry e;
    e.kind = "dashed_line";
    e.coords = {a.x(), a.y(), b.x(), b.y()};
    e.color = color;
    e.width = width;
    e.dash_len = dash;
    e.gap_len = gap;
    e.segments = std::move(segments);
    return e;
}

// coords store box_3d's front rectangle as left, top, right, bottom rather than the raw points, so
// a rebuild gets the same box however the corners were ordered.
HistoryEntry PaintCanvas::box_entry(QPointF a, QPointF b, const std::string& color, double width, int depth,
                                    bool shading) {
    const Box3D box = box_3d(a.x(), a.y(), b.x(), b.y(), depth);
    HistoryEntry e;
    e.kind = "3d_box";
    e.coords = {box.left, box.top, box.left + box.w, box.top + box.h};
    e.color = color;
    e.width = width;
    e.depth = depth;
    e.shading = shading;
    return e;
}

// Rows, columns and spacing are packed as doubles after the origin, and draw_entry casts them back
// to int.
HistoryEntry PaintCanvas::grid_entry(QPointF at, int rows, int cols, int spacing, const std::string& color,
                                     double width) {
    HistoryEntry e;
    e.kind = "grid";
    e.coords = {at.x(), at.y(), double(rows), double(cols), double(spacing)};
    e.color = color;
    e.width = width;
    return e;
}

// The radius is the drag distance, truncated, and the start angle is the drag direction in
// degrees, with the end 45 degrees further. For example, centre (0, 0) and release (30, 40) give r
// 50, start about 53.13 and end about 98.13. A release on the centre gives no entry.
std::optional<HistoryEntry> PaintCanvas::manual_sector_entry(QPointF centre, QPointF release,
                                                             const std::string& color, double width) {
    const double dx = release.x() - centre.x(), dy = release.y() - centre.y();
    const double r = std::hypot(dx, dy);
    if (r == 0) return std::nullopt;
    const double theta = std::atan2(dy, dx) * 180.0 / 3.14159265358979323846;
    HistoryEntry e;
    e.kind = "sector";
    e.coords = {centre.x(), centre.y(), std::trunc(r), theta, theta + 45};
    e.color = color;
    e.width = width;
    return e;
}

// Draws only two segments and records nothing: the radius to the release point, and a chord from
// there to the point 45 degrees further round the circle.
std::vector<QGraphicsItem*> PaintCanvas::draw_manual_sector_preview(QPointF centre, QPointF release,
                                                                    const std::string& color, double width) {
    const double dx = release.x() - centre.x(), dy = release.y() - centre.y();
    const double r = std::hypot(dx, dy);
    if (r == 0) return {};
    const double theta = std::atan2(dy, dx) * 180.0 / 3.14159265358979323846;
    const Pt end = circle_point({centre.x(), centre.y()}, r, theta + 45);
    return draw_segments(
        {{{centre.x(), centre.y()}, {release.x(), release.y()}}, {{release.x(), release.y()}, end}}, color,
        width);
}

// Empty history makes this a no-op; otherwise the last entry moves to the redo stack and the scene
// is rebuilt.
void PaintCanvas::undo() {
    if (history_.empty()) return;
    redo_.push_back(std::move(history_.back()));
    history_.pop_back();
    redraw();
}

void PaintCanvas::redo() {
    if (redo_.empty()) return;
    history_.push_back(std::move(redo_.back()));
    redo_.pop_back();
    redraw();
}

// scene_.clear deletes every item, so selected and preview_ must drop their pointers too. Entries
// of kind image are left out of the rebuild.
void PaintCanvas::redraw() {
    scene_.clear();
    selected.clear();
    preview_.clear();
    for (const auto& e : history_)
        if (e.kind != "image") draw_entry(e);
}

// Empties the scene and both stacks, so a clear cannot be undone.
void PaintCanvas::clear() {
    scene_.clear();
    preview_.clear();
    history_.clear();
    redo_.clear();
    selected.clear();
}

// Deletes every item whose bounding box meets a size by size square centred on p. Each item is
// first dropped from selected and preview_ so neither keeps a deleted pointer. The history is
// untouched.
void PaintCanvas::erase_at(QPointF p, double size) {
    const QRectF square(p.x() - size / 2, p.y() - size / 2, size, size);
    for (auto* item : scene_.items(square, Qt::IntersectsItemBoundingRect)) {
        selected.erase(std::remove(selected.begin(), selected.end(), item), selected.end());
        preview_.erase(std::remove(preview_.begin(), preview_.end(), item), preview_.end());
        scene_.removeItem(item);
        delete item;
    }
}

// Checks a 4 by 4 square around p and returns the topmost item, or nullptr when none is there.
QGraphicsItem* PaintCanvas::item_at(QPointF p) {
    const auto items =
        scene_.items(QRectF(p.x() - 2, p.y() - 2, 4, 4), Qt::IntersectsItemBoundingRect, Qt::DescendingOrder);
    return items.isEmpty() ? nullptr : items.first();
}

// Only scene items are deleted; their history entries stay, so undo, redo or redraw brings them
// back.
void PaintCanvas::delete_selected() {
    for (auto* item : selected) {
        scene_.removeItem(item);
        delete item;
    }
    selected.clear();
}

// Deletes the previous preview items before taking ownership of the new ones, so only one preview
// is ever on the scene.
void PaintCanvas::set_preview(std::vector<QGraphicsItem*> items) {
    clear_preview();
    preview_ = std::move(items);
}

void PaintCanvas::clear_preview() {
    for (auto* item : preview_) {
        scene_.removeItem(item);
        delete item;
    }
    preview_.clear();
}

// A camera_z of 0 means 500, the light is replaced only when a direction is given, and a missing
// shapes list counts as empty. Each face is filled without an outline, then its edges are drawn as
// a closed loop of 1-pixel lines. Nothing is recorded, so the next undo or redo rebuild removes
// the scene.
void PaintCanvas::draw_scene(const DrawCommand& cmd, Pt centre) {
    SceneView view;
    view.centre = centre;
    view.camera_z = cmd.camera_z == 0 ? 500 : cmd.camera_z;
    if (!cmd.light_direction.empty()) view.light = cmd.light_direction;
    view.perspective = cmd.perspective;
    const auto faces = scene_faces(cmd.shapes ? *cmd.shapes : json::array(), view, current_color);
    for (const auto& f : faces) {
        polygon(f.points, f.fill, std::string(), 0);
        for (std::size_t i = 0; i < f.points.size(); ++i) {
            const Pt& a = f.points[i];
            const Pt& b = f.points[(i + 1) % f.points.size()];
            line(a.x, a.y, b.x, b.y, f.edge, 1);
        }
    }
}

// Booleans count as 1 or 0, e.g. [true, 5] gives {1, 5}. Non-numbers, non-finite values and values
// beyond kMaxCoordinate are rejected before any tool check.
void PaintCanvas::execute(const DrawCommand& cmd) {
    std::vector<double> c;
    if (!cmd.coords.is_array()) fail("坐标值类型错误: " + python_type(cmd.coords));
    for (const auto& v : cmd.coords) {
        if (!v.is_number() && !v.is_boolean()) fail("坐标值类型错误: " + python_type(v));
        const double d = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
        if (!std::isfinite(d) || std::abs(d) > kMaxCoordinate) fail("坐标值超出范围: " + number_text(v));
        c.push_back(d);
    }
    const std::string& tool = cmd.tool;
    const std::size_t n = c.size();
    // Only minimum counts are checked; extra coordinates are ignored by every tool.
    if ((tool == "text" || tool == "dot" || tool == "grid" || tool == "sector" || tool == "3d_scene") &&
        n < 2)
        fail(tool + " 工具需要至少2个坐标");
    if ((tool == "line" || tool == "rectangle" || tool == "oval" || tool == "pen" || tool == "dashed_line" ||
         tool == "3d_box") &&
        n < 4)
        fail(tool + " 工具需要4个坐标");
    // clear is handled before the tool-name check and leaves no history entry.
    if (tool == "clear") {
        clear();
        return;
    }
    if (!is_command_tool(tool)) fail("未知工具: " + tool);
    execute_drawing(cmd, c);
    // 3d_scene adds no history entry, so the redo stack is kept for it.
    if (tool != "3d_scene") redo_.clear();
    qCInfo(lcPaintCanvas).noquote() << QStringLiteral("Agent 绘图: %1 at %2")
                                           .arg(QString::fromStdString(tool),
                                                QString::fromStdString(
                                                    jsonfile::dump_python_compact(cmd.coords)));
}

// Relies on execute having checked the tool name and the coordinate counts.
void PaintCanvas::execute_drawing(const DrawCommand& cmd, const std::vector<double>& c) {
    const std::string& tool = cmd.tool;
    // Every colour is checked before anything is drawn, so a bad one leaves no half shape.
    to_qcolor(cmd.color);
    HistoryEntry e;
    e.kind = tool;
    e.color = cmd.color;
    e.width = cmd.width;
    if (tool == "text") {
        e.coords = {c[0], c[1]};
        e.text = cmd.text;
        e.font_size = text_size(cmd.width);
        draw_and_record(std::move(e));
    } else if (tool == "pen" || tool == "line" || tool == "rectangle" || tool == "oval") {
        e.coords = {c[0], c[1], c[2], c[3]};
        draw_and_record(std::move(e));
    } else if (tool == "dot") {
        e.coords = {c[0], c[1]};
        // A width of 0 gives the default diameter 10; otherwise the diameter is twice the width,
        // e.g. width 4 gives 8.
        e.size = cmd.width == 0 ? 10 : 2.0 * cmd.width;
        draw_and_record(std::move(e));
    } else if (tool == "dashed_line") {
        // Only dashed_line and 3d_box update current_color and current_width, which draw_scene
        // uses as its default colour.
        current_color = cmd.color;
        current_width = cmd.width;
        // Falls back to 10 on and 5 off when the pattern is missing or has fewer than two values;
        // values past the second are ignored.
        const std::vector<int> pattern =
            cmd.dash_pattern && cmd.dash_pattern->size() >= 2 ? *cmd.dash_pattern : std::vector<int>{10, 5};
        try {
            if (auto entry = dashed_entry({c[0], c[1]}, {c[2], c[3]}, current_color, current_width,
                                          pattern[0], pattern[1]))
                draw_and_record(std::move(*entry));
        } catch (const std::invalid_argument& ex) {
            fail(ex.what());
        }
    } else if (tool == "sector") {
        // The radius, start and end default to 100, 0 and 45, e.g. [100, 100] gives {100, 100,
        // 100, 0, 45}. A radius of 0 draws nothing and raises no error.
        const double r = n_or(c, 2, 100);
        e.coords = {c[0], c[1], r, n_or(c, 3, 0), n_or(c, 4, 45)};
        if (r != 0) draw_and_record(std::move(e));
    } else if (tool == "grid") {
        // A nonzero command field wins, then the coordinate at index 2, 3 or 4, then 5 rows, 5
        // columns and spacing 50. Only the upper bound on rows and columns is checked here.
        const int rows = cmd.grid_rows != 0 ? cmd.grid_rows : (c.size() > 2 ? truncate_int(c[2]) : 5);
        const int cols = cmd.grid_cols != 0 ? cmd.grid_cols : (c.size() > 3 ? truncate_int(c[3]) : 5);
        const int spacing =
            cmd.grid_spacing != 0 ? cmd.grid_spacing : (c.size() > 4 ? truncate_int(c[4]) : 50);
        if (rows > kMaxGridLines || cols > kMaxGridLines)
            fail("网格行列数超出范围: " + std::to_string(rows) + "x" + std::to_string(cols));
        draw_and_record(
            grid_entry({c[0], c[1]}, rows, cols, spacing, cmd.color, cmd.width == 0 ? 1 : cmd.width));
    } else if (tool == "3d_box") {
        current_color = cmd.color;
        current_width = cmd.width;
        // A depth of 0 means 30; the shading flag picks filled faces or a wire box in draw_entry.
        draw_and_record(box_entry({c[0], c[1]}, {c[2], c[3]}, current_color, current_width,
                                  cmd.depth == 0 ? 30 : cmd.depth, cmd.shading));
    } else if (tool == "3d_scene") {
        // invalid_argument from the scene code is rethrown as runtime_error, so callers catch one
        // exception type.
        try {
            draw_scene(cmd, {c[0], c[1]});
        } catch (const std::invalid_argument& ex) {
            fail(ex.what());
        }
    }
}

}  // namespace lumora::paint
