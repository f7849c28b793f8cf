#pragma once
// The paint program's geometry, free of any canvas: colours, dashes, sectors, grids, the
// oblique 3D box and the lit, depth-sorted 3D scene. The canvas turns these into items.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace lumora::paint {

struct Pt {
    double x = 0, y = 0;
    bool operator==(const Pt& o) const { return x == o.x && y == o.y; }
};
struct Segment {
    Pt a, b;
    bool operator==(const Segment& o) const { return a == o.a && b == o.b; }
};

// The channels of a colour the darkening rule knows ("#rrggbb" or one of nine names, any case).
std::optional<std::array<int, 3>> known_rgb(const std::string& color);
// Each channel times `factor`, truncated, as "#rrggbb"; an unknown colour comes back unchanged.
std::string darken_color(const std::string& color, double factor);

// The dashes drawn from a to b: dash, gap, dash … along the line, the last one cut at b.
// Nothing for a line of length 0. Throws std::invalid_argument when dash + gap <= 0 (the walk
// would never reach b) or when the line would need more than kMaxDashes dashes (a pattern so
// fine would bury the window under items).
constexpr std::size_t kMaxDashes = 10000;
std::vector<Segment> dash_segments(Pt a, Pt b, double dash, double gap);

// The point at `degrees` on the circle (clockwise on screen: y grows downwards).
Pt circle_point(Pt centre, double radius, double degrees);
// Centre to start point, start point to end point, centre to end point.
std::vector<Segment> sector_lines(Pt centre, double radius, double start_deg, double end_deg);

// rows + 1 horizontal lines, then cols + 1 vertical ones.
std::vector<Segment> grid_lines(Pt origin, int rows, int cols, double spacing);

struct Box3D {
    double left = 0, top = 0, w = 0, h = 0, bx = 0, by = 0;
    std::vector<Pt> top_face() const;    // darkened by 0.85 when shaded
    std::vector<Pt> right_face() const;  // darkened by 0.7 when shaded
    // Front and back rectangles' corner joins (the wire form).
    std::vector<Segment> joins() const;
};
Box3D box_3d(double x1, double y1, double x2, double y2, double depth);

struct SceneFace {
    std::vector<Pt> points;  // projected, in the face's order
    std::string fill;        // lit colour
    std::string edge;        // fill darkened by 0.3
};
struct SceneView {
    Pt centre;
    double camera_z = 500;
    std::vector<double> light = {0.5, -0.5, 1.0};
    bool perspective = false;
};
// Every face of every shape, in drawing order (shapes in list order; within a shape farthest
// face first). Throws std::invalid_argument for a shape the scene cannot draw: a vertex that
// is not three finite numbers, a face with fewer than 3 vertices or an index outside the
// vertex list. Shapes without vertices or faces are skipped.
std::vector<SceneFace> scene_faces(const json& shapes, const SceneView& view,
                                   const std::string& default_color);

}  // namespace lumora::paint
