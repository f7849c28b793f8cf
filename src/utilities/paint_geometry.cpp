/*
 * Colour parsing and darkening, dashed-line splitting, sector and grid segments, the oblique box
 * and the 3D scene, all as plain points, segments and colour strings with no state kept between
 * calls. The box faces, the scene's lit faces and their edges all get their colours through
 * known_rgb and darken_color, so a colour those two do not know is drawn unchanged. scene_faces
 * checks each shape, sorts its faces by mean depth, projects them and shades them from the light
 * direction.
 */
#include "utilities/paint_geometry.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

namespace lumora::paint {

namespace {
constexpr double kPi = 3.14159265358979323846;

struct V3 {
    double x, y, z;
};
V3 sub(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// Renders a bad face index for the error message: a string shows bare, anything else as its JSON
// text.
std::string index_text(const json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}
}  // namespace

std::optional<std::array<int, 3>> known_rgb(const std::string& color) {
    // Hex form is exactly '#' plus six characters, each pair read in base 16, so "#ff8000" gives
    // {255, 128, 0}.
    if (color.size() == 7 && color[0] == '#') {
        std::array<int, 3> rgb{};
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            rgb[i] = QString::fromStdString(color.substr(1 + 2 * i, 2)).toInt(&ok, 16);
            // Both characters must themselves be hex digits, not merely a pair toInt accepts; any
            // failure refuses the whole colour.
            if (!ok || !std::isxdigit(static_cast<unsigned char>(color[1 + 2 * i])) ||
                !std::isxdigit(static_cast<unsigned char>(color[2 + 2 * i])))
                return std::nullopt;
        }
        return rgb;
    }
    static const std::pair<const char*, std::array<int, 3>> names[] = {
        {"black", {0, 0, 0}},      {"white", {255, 255, 255}}, {"red", {255, 0, 0}},
        {"green", {0, 255, 0}},    {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}},
        {"purple", {128, 0, 128}}, {"orange", {255, 165, 0}},  {"brown", {165, 42, 42}}};
    // Names match case-insensitively, so "Red" and "RED" both give {255, 0, 0}; a '#' string of
    // another length falls through to here and is unknown.
    const std::string lower = QString::fromStdString(color).toLower().toStdString();
    for (const auto& [name, rgb] : names)
        if (lower == name) return rgb;
    return std::nullopt;
}

std::string darken_color(const std::string& color, double factor) {
    const auto rgb = known_rgb(color);
    if (!rgb) return color;
    char out[8];
    int c[3];
    // Truncation, then clamping: "#ff8000" at 0.7 gives 178, 89, 0, that is "#b25900"; a factor
    // above 1 saturates at 255. A known name comes back in hex form.
    for (int i = 0; i < 3; ++i) c[i] = std::clamp(static_cast<int>((*rgb)[i] * factor), 0, 255);
    std::snprintf(out, sizeof out, "#%02x%02x%02x", c[0], c[1], c[2]);
    return out;
}

std::vector<Segment> dash_segments(Pt a, Pt b, double dash, double gap) {
    // Written negated so that a NaN sum is refused too.
    if (!(dash + gap > 0))
        throw std::invalid_argument("虚线样式无效: [" + QString::number(dash).toStdString() + ", " +
                                    QString::number(gap).toStdString() + "]");
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    std::vector<Segment> out;
    // A zero or non-finite length yields no dashes rather than being divided by.
    if (length == 0 || !std::isfinite(length)) return out;
    const double ux = dx / length, uy = dy / length;
    double pos = 0;
    bool draw = true;
    // Alternates dash and gap from a, cutting the last piece to what is left: from (0,0) to (10,0)
    // with dash 4 and gap 3 gives a dash over 0–4, a gap to 7 and a dash over 7–10, two segments.
    while (pos < length) {
        const double seg = std::min(draw ? dash : gap, length - pos);
        // Checked before the push, so exactly kMaxDashes dashes are still allowed and the next one
        // throws.
        if (draw && out.size() == kMaxDashes)
            throw std::invalid_argument("虚线段数过多（超过" + std::to_string(kMaxDashes) + "段）");
        if (draw)
            out.push_back(
                {{a.x + ux * pos, a.y + uy * pos}, {a.x + ux * (pos + seg), a.y + uy * (pos + seg)}});
        pos += seg;
        draw = !draw;
    }
    return out;
}

Pt circle_point(Pt centre, double radius, double degrees) {
    // Degrees to radians; with y growing downwards, 90° lands radius below the centre.
    const double r = degrees * kPi / 180.0;
    return {centre.x + radius * std::cos(r), centre.y + radius * std::sin(r)};
}

std::vector<Segment> sector_lines(Pt centre, double radius, double start_deg, double end_deg) {
    const Pt s = circle_point(centre, radius, start_deg);
    const Pt e = circle_point(centre, radius, end_deg);
    // Straight edges only: the span between the two rim points is a chord, not an arc.
    return {{centre, s}, {s, e}, {centre, e}};
}

std::vector<Segment> grid_lines(Pt o, int rows, int cols, double spacing) {
    std::vector<Segment> out;
    for (int i = 0; i <= rows; ++i)
        out.push_back({{o.x, o.y + i * spacing}, {o.x + cols * spacing, o.y + i * spacing}});
    for (int j = 0; j <= cols; ++j)
        out.push_back({{o.x + j * spacing, o.y}, {o.x + j * spacing, o.y + rows * spacing}});
    return out;
}

Box3D box_3d(double x1, double y1, double x2, double y2, double depth) {
    Box3D b;
    b.w = std::abs(x2 - x1);
    b.h = std::abs(y2 - y1);
    // Corners may come in either order; left, top and the size are normalised from them.
    b.left = std::min(x1, x2);
    b.top = std::min(y1, y2);
    // The back rectangle is the front one shifted right by depth and up by depth: (10,20)-(50,60)
    // with depth 15 gives left 10, top 20, w 40, h 40, bx 25, by 5.
    b.bx = b.left + depth;
    b.by = b.top - depth;
    return b;
}

std::vector<Pt> Box3D::top_face() const {
    // The front top edge left to right, then the back top edge right to left, a closed
    // quadrilateral.
    return {{left, top}, {left + w, top}, {bx + w, by}, {bx, by}};
}

std::vector<Pt> Box3D::right_face() const {
    // The front right edge top to bottom, then the back right edge bottom to top.
    return {{left + w, top}, {left + w, top + h}, {bx + w, by + h}, {bx + w, by}};
}

std::vector<Segment> Box3D::joins() const {
    return {{{left, top}, {bx, by}},
            {{left + w, top}, {bx + w, by}},
            {{left + w, top + h}, {bx + w, by + h}},
            {{left, top + h}, {bx, by + h}}};
}

std::vector<SceneFace> scene_faces(const json& shapes, const SceneView& view,
                                   const std::string& default_color) {
    std::vector<SceneFace> out;
    if (!shapes.is_array()) return out;
    double lx = 0, ly = 0, lz = 0;
    // A light with fewer than three components stays zero, which makes llen 0 and every face
    // flat-coloured below.
    if (view.light.size() >= 3) lx = view.light[0], ly = view.light[1], lz = view.light[2];
    const double llen = std::sqrt(lx * lx + ly * ly + lz * lz);
    for (const auto& shape : shapes) {
        if (!shape.is_object()) throw std::invalid_argument("形状格式无效");
        // A missing key reads as an empty array, so that shape is skipped rather than refused.
        const json vertices = shape.value("vertices", json::array());
        const json faces = shape.value("faces", json::array());
        if (!vertices.is_array() || !faces.is_array()) throw std::invalid_argument("形状格式无效");
        if (vertices.empty() || faces.empty()) continue;
        std::string color = default_color;
        // A null colour keeps the default; any other non-string value is refused.
        if (shape.contains("color") && !shape["color"].is_null()) {
            if (!shape["color"].is_string()) throw std::invalid_argument("形状颜色无效");
            color = shape["color"].get<std::string>();
        }
        std::vector<V3> v;
        v.reserve(vertices.size());
        for (const auto& p : vertices) {
            if (!p.is_array() || p.size() < 3 || !p[0].is_number() || !p[1].is_number() || !p[2].is_number())
                throw std::invalid_argument("顶点格式无效: " + p.dump());
            const V3 q{p[0].get<double>(), p[1].get<double>(), p[2].get<double>()};
            // Checked after conversion, so values that overflow to infinity are refused as well.
            if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z))
                throw std::invalid_argument("顶点格式无效: " + p.dump());
            v.push_back(q);
        }
        struct Face {
            std::vector<std::size_t> idx;
            double depth;
        };
        std::vector<Face> list;
        list.reserve(faces.size());
        for (const auto& f : faces) {
            if (!f.is_array() || f.size() < 3) throw std::invalid_argument("面至少需要3个顶点");
            Face face{{}, 0};
            for (const auto& i : f) {
                // Only JSON integers count: 1.0 as an index is refused, as is anything outside 0
                // to size − 1.
                if (!i.is_number_integer() || i.get<long long>() < 0 ||
                    i.get<long long>() >= static_cast<long long>(v.size()))
                    throw std::invalid_argument("面的顶点索引超出范围: " + index_text(i));
                face.idx.push_back(static_cast<std::size_t>(i.get<long long>()));
                face.depth += v[face.idx.back()].z;
            }
            // Depth is the mean z of the face's vertices; the size check above guarantees a
            // non-zero divisor.
            face.depth /= static_cast<double>(face.idx.size());
            list.push_back(std::move(face));
        }
        // Larger mean z is drawn first; the sort is stable, so faces of equal depth keep their
        // list order.
        std::stable_sort(list.begin(), list.end(),
                         [](const Face& a, const Face& b) { return a.depth > b.depth; });
        for (const auto& face : list) {
            SceneFace sf;
            sf.points.reserve(face.idx.size());
            for (std::size_t i : face.idx) {
                const V3 p = v[i];
                double s = 1.0;
                // Perspective scale is camera_z / (camera_z + z): with camera_z 500, a vertex at z
                // 500 is drawn at half its offset; a zero denominator leaves it unscaled.
                if (view.perspective && view.camera_z + p.z != 0) s = view.camera_z / (view.camera_z + p.z);
                sf.points.push_back({view.centre.x + p.x * s, view.centre.y + p.y * s});
            }
            // The normal is the cross product of the first two edges from vertex 0, so later
            // vertices never affect shading.
            const V3 e = sub(v[face.idx[1]], v[face.idx[0]]);
            const V3 g = sub(v[face.idx[2]], v[face.idx[0]]);
            const V3 n{e.y * g.z - e.z * g.y, e.z * g.x - e.x * g.z, e.x * g.y - e.y * g.x};
            const double nlen = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
            // Collinear first vertices, an overflowing normal or a zero light keep the plain
            // colour.
            if (nlen == 0 || llen == 0 || !std::isfinite(nlen)) {
                sf.fill = color;
            } else {
                const double d = (n.x * lx + n.y * ly + n.z * lz) / (nlen * llen);
                // d is the cosine between normal and light, and d + 0.3 is held in [0.3, 1]: a
                // face turned to the light (d = 1) keeps full colour, one turned away (d = −1)
                // drops to 0.3.
                sf.fill = darken_color(color, std::min(1.0, std::max(0.3, d + 0.3)));
            }
            // The lit fill is darkened again, so each edge follows its own face's shading.
            sf.edge = darken_color(sf.fill, 0.3);
            out.push_back(std::move(sf));
        }
    }
    return out;
}

}  // namespace lumora::paint
