/*
 * Collects 3D plot data and draws it with QPainter, on screen and into files. A Plot3DScene holds
 * surfaces, triangle meshes and lines as one shared list of points plus primitives (segments,
 * triangles, quads) that each carry a finished colour and a style index; edits copy that data
 * first when another scene still shares it. Painting runs in a fixed order: axes (which also fill
 * the background), then the data sorted back to front, then the title. Plot3DCanvas turns mouse
 * and wheel input into the scene's view; scenes above kDirectLimit primitives are drawn by a
 * background job into a cached image tagged with a FrameKey. save_scene crops the figure to its
 * drawn content and writes PDF, SVG or PNG.
 */
#include "funcUI/plot3d_canvas.h"

#include <QAction>
#include <QActionGroup>
#include <QFileInfo>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfWriter>
#include <QSvgGenerator>
#include <QToolBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/cancel_scope.h"

namespace lumora::ui {

namespace {

using plot3d::Range;
using plot3d::Vec3;

// Turns the view's azimuth and elevation, kept in degrees, into radians for the sin and cos in
// Projector.
constexpr double kDegree = 3.141592653589793 / 180.0;
// The screen is 100 logical pixels per inch; saved figures are drawn at 200 dpi.
constexpr double kScreenDpi = 100;
// save_scene scales by kSaveDpi / kScreenDpi = 2, so a 400 x 300 logical figure becomes an 800 x
// 600 pixel PNG.
constexpr double kSaveDpi = 200;

// Points that fail this are still stored, so grid and vertex indices keep their positions, but
// they add nothing to the bounds and no primitive uses them.
bool finite3(double x, double y, double z) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// Limits that span something: a flat extent widens by 5 % of its value (or 0.05 at zero).
Range nonsingular(double lo, double hi) {
    // The flatness test is relative to the size of the values: for 1000 and 1000.0000000001 the
    // span 1e-10 is below 1e-9, so the range becomes {950, 1050}; for lo = hi = 0 it becomes
    // {-0.05, 0.05}. An infinite span also fails the test.
    if (hi - lo > 1e-12 * std::max(std::fabs(lo), std::fabs(hi)) && std::isfinite(hi - lo)) return {lo, hi};
    const double mid = (lo + hi) / 2;
    const double pad = mid == 0 ? 0.05 : 0.05 * std::fabs(mid);
    return {mid - pad, mid + pad};
}

// Round tick values (steps of 1, 2 or 5 times a power of ten), about six over the range.
std::vector<double> nice_ticks(Range r) {
    std::vector<double> ticks;
    const double span = r.hi - r.lo;
    // An empty, reversed, NaN or infinite span gets no ticks at all.
    if (!(span > 0) || !std::isfinite(span)) return ticks;
    const double raw = span / 6;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / mag;
    // Example for the range 0 to 10: raw = 1.667, mag = 1, f = 1.667 gives step 2, so the ticks
    // are 0, 2, 4, 6, 8, 10.
    const double step = (f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10) * mag;
    // The small slack keeps a limit that is an exact multiple of the step, such as lo / step =
    // 2.0000000001 after rounding, as the first tick instead of skipping to 3.
    const double first = std::ceil(r.lo / step - 1e-9);
    // At most 50 ticks are made, whatever the range.
    for (int i = 0; i < 50; ++i) {
        double v = (first + i) * step;
        if (v > r.hi + step * 1e-9) break;
        // (first + i) * step can give something like -1e-17 where zero is meant; snapping it
        // prints "0" rather than a tiny exponent.
        if (std::fabs(v) < step * 1e-9) v = 0;
        ticks.push_back(v);
    }
    return ticks;
}

QString tick_label(double v) {
    QString s = QString::number(v, 'g', 10);
    // Every hyphen becomes the Unicode minus sign, including the one in an exponent such as
    // "1e-05".
    s.replace(QLatin1Char('-'), QChar(0x2212));
    return s;
}

// Orders faces back to front: a float's bits made to sort as unsigned integers, with the
// primitive's index below them.
std::uint64_t depth_key(float depth, std::uint32_t index) {
    std::uint32_t bits;
    std::memcpy(&bits, &depth, sizeof bits);
    // Negative floats get all bits flipped and positive ones get the sign bit set, so the unsigned
    // order of the bits matches the numeric order of the depths.
    bits = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    // The index in the low 32 bits makes every key unique, breaks depth ties by primitive order
    // and lets paint_data get the primitive back by truncating the key.
    return (static_cast<std::uint64_t>(bits) << 32) | index;
}

// Maps data into the unit box (equal visual length of the axes) and the box onto the screen
// for one view.
struct Projector {
    // mid and inv take each data axis onto [-0.5, 0.5]; a zero or non-finite span gets inv 0,
    // which collapses that axis onto the centre.
    double mid[3], inv[3];
    double r[3], u[3], w[3];  // screen right, screen up, towards the viewer
    double scale;
    QPointF centre;

    Projector(const std::array<Range, 3>& lim, const Plot3DScene::View& view, const QRectF& area) {
        for (int a = 0; a < 3; ++a) {
            mid[a] = (lim[a].lo + lim[a].hi) / 2;
            const double span = lim[a].hi - lim[a].lo;
            inv[a] = span != 0 && std::isfinite(span) ? 1 / span : 0;
        }
        const double az = view.azim * kDegree, el = view.elev * kDegree;
        // r, u and w form an orthonormal frame; at azim 0 and elev 0 they are (0,1,0), (0,0,1) and
        // (1,0,0), so the viewer looks along -x with y to the right and z up.
        r[0] = -std::sin(az), r[1] = std::cos(az), r[2] = 0;
        u[0] = -std::sin(el) * std::cos(az), u[1] = -std::sin(el) * std::sin(az), u[2] = std::cos(el);
        w[0] = std::cos(el) * std::cos(az), w[1] = std::cos(el) * std::sin(az), w[2] = std::sin(el);
        // Fixed for every view, so the box keeps its size while it turns; room is left for
        // the ticks, labels and the title.
        scale = 0.5 * std::min(area.width(), area.height()) * view.zoom;
        // The pan is in screen pixels and is added after scaling; the small downward shift makes
        // room for the title.
        centre = area.center() + view.pan + QPointF(0, 0.02 * area.height());
    }
    // From the unit box (each coordinate in [-0.5, 0.5]).
    QPointF box_to_screen(double x, double y, double z) const {
        // Screen y grows downwards, so the up component is negated.
        return centre +
               QPointF((x * r[0] + y * r[1] + z * r[2]) * scale, -(x * u[0] + y * u[1] + z * u[2]) * scale);
    }
    // No clamping: with fixed limits, points outside them land outside the box.
    void normalise(const Vec3& p, double q[3]) const {
        q[0] = (p.x - mid[0]) * inv[0];
        q[1] = (p.y - mid[1]) * inv[1];
        q[2] = (p.z - mid[2]) * inv[2];
    }
};

// A pixel size keeps the text the same size relative to the figure on screen and under the save
// scaling.
void set_pixel_font(QPainter& p, int pixels) {
    QFont f = p.font();
    f.setPixelSize(pixels);
    p.setFont(f);
}

// The back panes with their grid lines, then the three axes with ticks, tick labels and
// axis labels, on the box edges facing the viewer from below.
void draw_axes(QPainter& p, const Projector& pr, const std::array<Range, 3>& lim,
               std::vector<QRectF>* shown) {
    p.setRenderHint(QPainter::Antialiasing, true);
    std::array<std::vector<double>, 3> ticks;
    std::array<std::vector<double>, 3> tick_pos;  // in the unit box
    for (int a = 0; a < 3; ++a) {
        ticks[a] = nice_ticks(lim[a]);
        const double span = lim[a].hi - lim[a].lo;
        // A tick becomes a unit-box coordinate: for limits 0 to 10 the tick 4 sits at 4 / 10 - 0.5
        // = -0.1.
        for (double t : ticks[a]) tick_pos[a].push_back(span != 0 ? (t - lim[a].lo) / span - 0.5 : 0);
    }
    // Places the three values by axis number, so one pane routine serves all three axes with b and
    // c taken in cyclic order.
    auto at = [&](int a, double va, int b, double vb, int c, double vc) {
        double q[3];
        q[a] = va, q[b] = vb, q[c] = vc;
        return pr.box_to_screen(q[0], q[1], q[2]);
    };
    const QPen pane_edge(QColor(190, 190, 190), 0.8);
    const QPen grid(QColor(0xb0, 0xb0, 0xb0), 0.8);
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        // If w[a] > 0 the viewer is on the + side of axis a, so the pane furthest away lies at
        // -0.5.
        const double back = pr.w[a] > 0 ? -0.5 : 0.5;
        const QPointF pane[4] = {at(a, back, b, -0.5, c, -0.5), at(a, back, b, 0.5, c, -0.5),
                                 at(a, back, b, 0.5, c, 0.5), at(a, back, b, -0.5, c, 0.5)};
        p.setPen(pane_edge);
        p.setBrush(QColor(242, 242, 242));
        // Panes are filled first so that the grid, the axes and the data drawn later lie on top of
        // them.
        p.drawConvexPolygon(pane, 4);
        p.setPen(grid);
        // Each pane's grid lines run at the tick positions of the two other axes.
        for (double t : tick_pos[b]) p.drawLine(at(a, back, b, t, c, -0.5), at(a, back, b, t, c, 0.5));
        for (double t : tick_pos[c]) p.drawLine(at(a, back, b, -0.5, c, t), at(a, back, b, 0.5, c, t));
    }

    // The edge each axis is drawn on: x and y on the bottom edges nearest the viewer (the
    // top ones when looking from below), z on the vertical edge furthest left on screen.
    const double bottom = pr.w[2] >= 0 ? -0.5 : 0.5;
    // Coordinate a of each axis's own entry is a placeholder; on_edge replaces it with the
    // position along the edge.
    std::array<std::array<double, 3>, 3> edge_mid = {
        {{0, pr.w[1] > 0 ? 0.5 : -0.5, bottom}, {pr.w[0] > 0 ? 0.5 : -0.5, 0, bottom}, {0, 0, 0}}};
    double best = std::numeric_limits<double>::infinity();
    // Tries the four vertical edges at mid height and keeps the one whose projection lies furthest
    // left.
    for (double x : {-0.5, 0.5}) {
        for (double y : {-0.5, 0.5}) {
            const double sx = pr.box_to_screen(x, y, 0).x();
            if (sx < best) {
                best = sx;
                edge_mid[2] = {x, y, 0};
            }
        }
    }
    const char* const names[3] = {"X", "Y", "Z"};
    const QPointF centre = pr.box_to_screen(0, 0, 0);
    // Two axes meet at a corner of the box, where their end labels would print over each
    // other ("1.5−1.5"): a label that would touch one already drawn is left out.
    std::vector<QRectF> kept;
    for (int a = 0; a < 3; ++a) {
        const auto& m = edge_mid[a];
        auto on_edge = [&](double t) {
            double q[3] = {m[0], m[1], m[2]};
            q[a] = t;
            return pr.box_to_screen(q[0], q[1], q[2]);
        };
        // Outwards on screen: from the box's axis line through the edge's midpoint.
        QPointF out = pr.box_to_screen(m[0], m[1], m[2]) - centre;
        const double len = std::hypot(out.x(), out.y());
        // If the edge's midpoint projects onto the box centre, labels fall back to going straight
        // down on screen, since screen y grows downwards.
        out = len > 1e-9 ? out / len : QPointF(0, 1);
        p.setPen(QPen(QColor(40, 40, 40), 1.0));
        p.drawLine(on_edge(-0.5), on_edge(0.5));
        set_pixel_font(p, 11);
        const QFontMetricsF fm(p.font());
        for (std::size_t i = 0; i < ticks[a].size(); ++i) {
            const QPointF base = on_edge(tick_pos[a][i]);
            p.drawLine(base, base + out * 5);
            const QString text = tick_label(ticks[a][i]);
            const QSizeF size(fm.horizontalAdvance(text), fm.height());
            // The label moves 10 px past the edge plus half its own extent along the outward
            // direction: with out = (0, 1) and a label 30 x 14 px, its centre lies 17 px below the
            // tick.
            const QPointF c =
                base + out * (10 + 0.5 * std::hypot(size.width() * out.x(), size.height() * out.y()));
            const QRectF box(c - QPointF(size.width() / 2, size.height() / 2), size);
            // The widened rectangle is only used for the overlap test; the bare box is what gets
            // kept, so later labels are tested against it.
            const QRectF spaced = box.adjusted(-2, -1, 2, 1);
            if (std::any_of(kept.begin(), kept.end(), [&](const QRectF& k) { return k.intersects(spaced); }))
                continue;
            kept.push_back(box);
            p.drawText(box, Qt::AlignCenter, text);
        }
        set_pixel_font(p, 14);
        // Axis names sit 42 px outside the middle of their edge, centred in a 40 x 20 box.
        const QPointF label = on_edge(0) + out * 42;
        p.drawText(QRectF(label - QPointF(20, 10), QSizeF(40, 20)), Qt::AlignCenter,
                   QString::fromLatin1(names[a]));
    }
    // paint_axes hands the caller the rectangles of the tick labels that were drawn.
    if (shown) *shown = std::move(kept);
}

}  // namespace

QColor viridis(double t) {
    // Written as !(t > 0) so that NaN also becomes 0.
    if (!(t > 0)) t = 0;
    if (t > 1) t = 1;
    // A polynomial fit of the map, within a fraction of a percent of its table.
    static const double c[7][3] = {{0.2777273272234177, 0.005407344544966578, 0.3340998053353061},
                                   {0.1050930431085774, 1.404613529898575, 1.384590162594685},
                                   {-0.3308618287255563, 0.214847559468213, 0.09509516302823659},
                                   {-4.634230498983486, -5.799100973351585, -19.33244095627987},
                                   {6.228269936347081, 14.17993336680509, 56.69055260068105},
                                   {4.776384997670288, -13.74514537774601, -65.35303263337234},
                                   {-5.435455855934631, 4.645852612178535, 26.3124352495832}};
    double rgb[3];
    for (int k = 0; k < 3; ++k) {
        double v = c[6][k];
        // Horner's rule per colour channel, from the highest coefficient c[6] down to c[0].
        for (int i = 5; i >= 0; --i) v = v * t + c[i][k];
        rgb[k] = std::clamp(v, 0.0, 1.0);
    }
    return QColor::fromRgbF(rgb[0], rgb[1], rgb[2]);
}

// Resets the scene to its default-constructed state; the shared data is released, and other scenes
// sharing it keep their own.
void Plot3DScene::clear() {
    *this = Plot3DScene();
}

Plot3DScene::Data& Plot3DScene::edit() {
    static std::atomic<std::uint64_t> revisions{0};
    // The counter is shared by all scenes, so each edit gets a revision no scene has used before;
    // FrameKey compares it, so any edit makes a cached frame stale.
    _revision = ++revisions;
    // Copies are only made on the UI thread, so the count cannot grow behind our back.
    if (!_d) {
        _d = std::make_shared<Data>();
    } else if (_d.use_count() > 1) {
        // When a render job still holds a copy of the data, it gets a private duplicate here and
        // the job goes on reading the old one.
        _d = std::make_shared<Data>(*_d);
    }
    return *_d;
}

void Plot3DScene::grow_bounds(Data& d, double x, double y, double z) {
    // The first finite point seeds all six bounds at once.
    if (!d.has_bounds) {
        d.bounds = {x, x, y, y, z, z};
        d.has_bounds = true;
        return;
    }
    d.bounds[0] = std::min(d.bounds[0], x), d.bounds[1] = std::max(d.bounds[1], x);
    d.bounds[2] = std::min(d.bounds[2], y), d.bounds[3] = std::max(d.bounds[3], y);
    d.bounds[4] = std::min(d.bounds[4], z), d.bounds[5] = std::max(d.bounds[5], z);
}

std::uint8_t Plot3DScene::add_style(Data& d, const Style& s) {
    d.styles.push_back(s);
    // Each add_* call appends one style, and its primitives refer to it by this index.
    return static_cast<std::uint8_t>(d.styles.size() - 1);
}

// lo and hi may be given in either order; limits() sorts them. Fixed limits take the place of the
// data bounds.
void Plot3DScene::set_limits(Range x, Range y, Range z) {
    Data& d = edit();
    d.fixed_limits = true;
    d.limits = {x, y, z};
}

std::array<Range, 3> Plot3DScene::limits() const {
    // With no data and no fixed limits every axis shows 0 to 1.
    if (!_d) return {Range{0, 1}, Range{0, 1}, Range{0, 1}};
    const Data& d = *_d;
    if (d.fixed_limits) {
        return {
            nonsingular(std::min(d.limits[0].lo, d.limits[0].hi), std::max(d.limits[0].lo, d.limits[0].hi)),
            nonsingular(std::min(d.limits[1].lo, d.limits[1].hi), std::max(d.limits[1].lo, d.limits[1].hi)),
            nonsingular(std::min(d.limits[2].lo, d.limits[2].hi), std::max(d.limits[2].lo, d.limits[2].hi))};
    }
    if (!d.has_bounds) return {Range{0, 1}, Range{0, 1}, Range{0, 1}};
    return {nonsingular(d.bounds[0], d.bounds[1]), nonsingular(d.bounds[2], d.bounds[3]),
            nonsingular(d.bounds[4], d.bounds[5])};
}

std::size_t Plot3DScene::face_count() const {
    if (!_d) return 0;
    // Primitives with more than two corners are faces; those with two are line segments.
    return std::count_if(_d->prims.begin(), _d->prims.end(), [](const Prim& p) { return p.count > 2; });
}

std::size_t Plot3DScene::segment_count() const {
    return primitive_count() - face_count();
}

QRgb Plot3DScene::shade(double t, const Vec3& a, const Vec3& b, const Vec3& c, double opacity) const {
    // The light stays put in the data's frame (upper left, in front of the default view),
    // so turning the figure turns its shading with it.
    static const double light[3] = {-0.33, -0.67, 0.67};
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    // The normal is the cross product of two edges; the triangle's winding does not matter because
    // fabs below lights both sides alike.
    const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    const double lit = len > 0 ? std::fabs(nx * light[0] + ny * light[1] + nz * light[2]) / len : 1;
    // Brightness runs from 0.45 to 1: a face whose normal points along the light keeps its full
    // colour, one edge-on to the light gets 45 % of it, and a degenerate triangle (len 0) counts
    // as fully lit.
    const double k = 0.45 + 0.55 * lit;
    const QColor base = viridis(t);
    // Opacity 0.5 gives alpha 128.
    return qRgba(int(base.red() * k + 0.5), int(base.green() * k + 0.5), int(base.blue() * k + 0.5),
                 int(opacity * 255 + 0.5));
}

void Plot3DScene::add_surface(const plot3d::SurfaceGrid& g, double opacity) {
    const std::size_t count = static_cast<std::size_t>(g.rows) * g.cols;
    // The grid needs at least 2 x 2 points stored row by row; a short array adds nothing and,
    // returning before edit(), leaves the revision unchanged.
    if (g.rows < 2 || g.cols < 2 || g.x.size() < count || g.y.size() < count || g.z.size() < count) return;
    Data& d = edit();
    const std::uint32_t first = static_cast<std::uint32_t>(d.points.size());
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (std::size_t i = 0; i < count; ++i) {
        // Every point is stored, finite or not, so grid point i is always at index first + i.
        d.points.push_back({g.x[i], g.y[i], g.z[i]});
        if (!finite3(g.x[i], g.y[i], g.z[i])) continue;
        grow_bounds(d, g.x[i], g.y[i], g.z[i]);
        const double v[3] = {g.x[i], g.y[i], g.z[i]};
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], v[a]), hi[a] = std::max(hi[a], v[a]);
    }
    // Shading is worked out in the unit box the figure shows, so it matches what is seen.
    double inv[3];
    for (int a = 0; a < 3; ++a) {
        const Range r = nonsingular(lo[a], hi[a]);
        inv[a] = 1 / (r.hi - r.lo);
    }
    auto unit = [&](std::uint32_t i) {
        const Vec3& p = d.points[i];
        return Vec3{p.x * inv[0], p.y * inv[1], p.z * inv[2]};
    };
    // An invalid pen colour makes paint_data draw these faces without outlines.
    const std::uint8_t style = add_style(d, {QColor(), 0, true});
    struct Face {
        std::uint32_t v[4];
        double mean_z;
    };
    std::vector<Face> faces;
    double zlo = HUGE_VAL, zhi = -HUGE_VAL;
    for (int i = 0; i + 1 < g.rows; ++i) {
        for (int j = 0; j + 1 < g.cols; ++j) {
            const std::uint32_t a = i * g.cols + j;
            // Corners go around the cell in order, as drawConvexPolygon needs: with cols = 3 the
            // cell at row 0, column 0 uses points 0, 1, 4, 3.
            const std::uint32_t idx[4] = {a, a + 1, a + 1 + g.cols, a + static_cast<std::uint32_t>(g.cols)};
            double sum = 0;
            bool ok = true;
            for (std::uint32_t k : idx) {
                ok = ok && finite3(g.x[k], g.y[k], g.z[k]);
                sum += g.z[k];
            }
            // A cell with any non-finite corner is left out, leaving a hole in the surface.
            if (!ok) continue;
            const double mean = sum / 4;
            zlo = std::min(zlo, mean), zhi = std::max(zhi, mean);
            faces.push_back({{first + idx[0], first + idx[1], first + idx[2], first + idx[3]}, mean});
        }
    }
    d.prims.reserve(d.prims.size() + faces.size());
    for (const Face& f : faces) {
        // Colours span this surface's own cells: the lowest mean z gets 0, the highest 1, and a
        // flat surface gets 0.5 all over.
        const double t = zhi > zlo ? (f.mean_z - zlo) / (zhi - zlo) : 0.5;
        const QRgb colour = shade(t, unit(f.v[0]), unit(f.v[1]), unit(f.v[2]), opacity);
        d.prims.push_back({{f.v[0], f.v[1], f.v[2], f.v[3]}, 4, style, colour});
    }
}

void Plot3DScene::add_mesh(const plot3d::TriMesh& mesh, Range z_range, double opacity, QColor edge) {
    Data& d = edit();
    const std::uint32_t first = static_cast<std::uint32_t>(d.points.size());
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    d.points.reserve(d.points.size() + mesh.vertices.size());
    for (const Vec3& p : mesh.vertices) {
        d.points.push_back(p);
        if (!finite3(p.x, p.y, p.z)) continue;
        grow_bounds(d, p.x, p.y, p.z);
        const double v[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], v[a]), hi[a] = std::max(hi[a], v[a]);
    }
    // Shading uses the fixed limits if they were set before this call, otherwise the mesh's own
    // extent.
    const std::array<Range, 3> box = d.fixed_limits ? d.limits : std::array<Range, 3>{};
    double inv[3];
    for (int a = 0; a < 3; ++a) {
        const Range r = d.fixed_limits
                            ? nonsingular(std::min(box[a].lo, box[a].hi), std::max(box[a].lo, box[a].hi))
                            : nonsingular(lo[a], hi[a]);
        inv[a] = 1 / (r.hi - r.lo);
    }
    const std::uint8_t style = add_style(d, {edge, 0.5, true});
    const double zspan = z_range.hi - z_range.lo;
    d.prims.reserve(d.prims.size() + mesh.triangles.size());
    for (const auto& t : mesh.triangles) {
        const Vec3 &a = mesh.vertices[t[0]], &b = mesh.vertices[t[1]], &c = mesh.vertices[t[2]];
        if (!finite3(a.x, a.y, a.z) || !finite3(b.x, b.y, b.z) || !finite3(c.x, c.y, c.z)) continue;
        const double mean = (a.z + b.z + c.z) / 3;
        // Colour levels come from the caller's z_range: for 0 to 4 a mean z of 1 gives 0.25; an
        // empty range gives 0.5.
        const double level = zspan != 0 ? (mean - z_range.lo) / zspan : 0.5;
        const QRgb colour = shade(level, {a.x * inv[0], a.y * inv[1], a.z * inv[2]},
                                  {b.x * inv[0], b.y * inv[1], b.z * inv[2]},
                                  {c.x * inv[0], c.y * inv[1], c.z * inv[2]}, opacity);
        // A triangle fills only three of the four index slots.
        d.prims.push_back({{first + t[0], first + t[1], first + t[2], 0}, 3, style, colour});
    }
}

void Plot3DScene::add_line(const plot3d::Curve& c, QColor colour, double width) {
    // Arrays of different lengths are cut to the shortest one.
    const std::size_t n = std::min({c.x.size(), c.y.size(), c.z.size()});
    Data& d = edit();
    const std::uint32_t first = static_cast<std::uint32_t>(d.points.size());
    for (std::size_t i = 0; i < n; ++i) {
        d.points.push_back({c.x[i], c.y[i], c.z[i]});
        if (finite3(c.x[i], c.y[i], c.z[i])) grow_bounds(d, c.x[i], c.y[i], c.z[i]);
    }
    const std::uint8_t style = add_style(d, {colour, width, false});
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // A non-finite point breaks the line: for x values 0, 1, NaN, 3, 4 only the segments 0–1
        // and 3–4 are made.
        if (!finite3(c.x[i], c.y[i], c.z[i]) || !finite3(c.x[i + 1], c.y[i + 1], c.z[i + 1])) continue;
        const std::uint32_t a = first + static_cast<std::uint32_t>(i);
        d.prims.push_back({{a, a + 1, 0, 0}, 2, style, colour.rgba()});
    }
}

void Plot3DScene::paint(QPainter& p, const QRectF& area) const {
    // Axes first, because they fill the background and draw the back panes; the data goes over
    // them and the title over everything.
    paint_axes(p, area, view);
    paint_data(p, area, view);
    paint_title(p, area);
}

void Plot3DScene::paint_axes(QPainter& p, const QRectF& area, const View& v,
                             std::vector<QRectF>* tick_labels) const {
    p.save();
    p.fillRect(area, Qt::white);
    const std::array<Range, 3> lim = limits();
    draw_axes(p, Projector(lim, v, area), lim, tick_labels);
    p.restore();
}

bool Plot3DScene::paint_data(QPainter& p, const QRectF& area, const View& v,
                             const std::atomic<bool>* cancel) const {
    // An empty scene counts as completely drawn.
    if (empty()) return true;
    const Data& d = *_d;
    // A null flag means the drawing cannot be cancelled.
    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    p.save();
    const std::array<Range, 3> lim = limits();
    const Projector pr(lim, v, area);

    // Project every point once, then sort the primitives by their mean depth.
    std::vector<QPointF> screen(d.points.size());
    std::vector<float> depth(d.points.size());
    for (std::size_t i = 0; i < d.points.size(); ++i) {
        double q[3];
        pr.normalise(d.points[i], q);
        screen[i] = pr.box_to_screen(q[0], q[1], q[2]);
        // Depth is the distance along w, towards the viewer, so larger values are nearer; floats
        // keep the arrays smaller and fit depth_key.
        depth[i] = static_cast<float>(q[0] * pr.w[0] + q[1] * pr.w[1] + q[2] * pr.w[2]);
    }
    std::vector<std::uint64_t> order(d.prims.size());
    for (std::size_t i = 0; i < d.prims.size(); ++i) {
        const Prim& prim = d.prims[i];
        float sum = 0;
        // A primitive is ordered by the mean depth of its corners, as in the painter's algorithm;
        // faces that cut through each other can still overlap wrongly.
        for (int k = 0; k < prim.count; ++k) sum += depth[prim.v[k]];
        order[i] = depth_key(sum / prim.count, static_cast<std::uint32_t>(i));
    }
    // Checked once before the sort, the most costly step, and then every 16384 primitives while
    // drawing.
    if (cancelled()) {
        p.restore();
        return false;
    }
    // Ascending order draws the furthest primitives first, so nearer ones cover them.
    std::sort(order.begin(), order.end());

    // Faces without antialiasing: neighbours then meet without hairline seams.
    int current_style = -1;
    QPointF corners[4];
    std::size_t drawn = 0;
    for (std::uint64_t key : order) {
        if ((++drawn & 0x3fff) == 0 && cancelled()) {
            p.restore();
            return false;
        }
        const Prim& prim = d.prims[static_cast<std::uint32_t>(key)];
        const Style& style = d.styles[prim.style];
        // Pen and antialiasing change only when the style differs from the previous primitive's;
        // after sorting, styles from different calls can alternate.
        if (prim.style != current_style) {
            current_style = prim.style;
            p.setRenderHint(QPainter::Antialiasing, !style.faces);
            if (style.faces) {
                // Faces get an outline only when their style has a valid pen colour.
                p.setPen(style.pen.isValid() ? QPen(style.pen, style.width) : QPen(Qt::NoPen));
            } else {
                QPen pen(style.pen, style.width);
                pen.setCapStyle(Qt::RoundCap);
                p.setPen(pen);
            }
        }
        if (prim.count == 2) {
            p.drawLine(screen[prim.v[0]], screen[prim.v[1]]);
            continue;
        }
        for (int k = 0; k < prim.count; ++k) corners[k] = screen[prim.v[k]];
        // Each face gets its own brush, with the alpha worked out from the opacity.
        p.setBrush(QColor::fromRgba(prim.colour));
        p.drawConvexPolygon(corners, prim.count);
    }
    p.restore();
    return true;
}

void Plot3DScene::paint_title(QPainter& p, const QRectF& area) const {
    if (_title.isEmpty()) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::black);
    // A long expression shrinks to fit the width, then wraps onto a second line, and what
    // still does not fit ends in "…": it is never cut off at both sides.
    const double width = std::max(10.0, area.width() - 16);
    int px = 17;
    // Tries 17 px down to 12 px; if none fits, the loop ends with px at 11.
    for (; px > 11; --px) {
        set_pixel_font(p, px);
        if (QFontMetricsF(p.font()).horizontalAdvance(_title) <= width) break;
    }
    set_pixel_font(p, px);
    const QFontMetricsF fm(p.font());
    QString text = _title;
    int lines = 1;
    if (fm.horizontalAdvance(text) > width) {
        lines = 2;
        // Elides to about two lines, less four average characters of room for what wrapping loses
        // at the line break.
        text = fm.elidedText(text, Qt::ElideRight, 2 * width - fm.averageCharWidth() * 4);
    }
    const QRectF box(area.left() + 8, area.top() + 6, width, std::max(26.0, lines * fm.lineSpacing() + 4));
    // Clipped to the figure, so a long title cannot draw outside it.
    p.setClipRect(area);
    p.drawText(box, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWrapAnywhere, text);
    p.restore();
}

// ---- the widget ----

Plot3DCanvas::Plot3DCanvas(QWidget* parent) : QWidget(parent) {
    setMinimumSize(200, 150);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // paint_axes fills the whole rectangle, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // A wheel has no release: the zoom counts as over when the wheel has rested this long.
    _settle.setSingleShot(true);
    _settle.setInterval(250);
    connect(&_settle, &QTimer::timeout, this, [this] {
        // Once the wheel rests, the view counts as still unless a mouse button is held; the
        // repaint can then ask for the full frame.
        _interacting = _button != Qt::NoButton;
        update();
    });
}

Plot3DCanvas::~Plot3DCanvas() {
    // A drawing still running ends on its own; its picture is not wanted.
    if (_runner) _runner->cancel_all();
}

QToolBar* Plot3DCanvas::make_toolbar(QWidget* parent) {
    auto* bar = new QToolBar(QStringLiteral("导航"), parent);
    bar->setMovable(false);
    auto* reset = bar->addAction(QStringLiteral("⌂ 复位"));
    reset->setToolTip(QStringLiteral("恢复初始视角"));
    connect(reset, &QAction::triggered, this, [this] {
        _scene.reset_view();
        update();
    });
    bar->addSeparator();
    // The mode actions share an exclusive group, so exactly one of them is checked.
    auto* group = new QActionGroup(bar);
    const struct {
        const char* text;
        const char* tip;
        Mode mode;
    } modes[] = {{"⟳ 旋转", "拖动鼠标旋转视角", Mode::Rotate},
                 {"✥ 平移", "拖动鼠标平移图形", Mode::Pan},
                 {"🔍 缩放", "上下拖动鼠标缩放（滚轮也可缩放）", Mode::Zoom}};
    for (const auto& m : modes) {
        QAction* a = bar->addAction(QString::fromUtf8(m.text));
        a->setToolTip(QString::fromUtf8(m.tip));
        a->setCheckable(true);
        // The check starts on whatever mode the canvas is already in.
        a->setChecked(m.mode == _mode);
        group->addAction(a);
        const Mode mode = m.mode;
        connect(a, &QAction::triggered, this, [this, mode] { _mode = mode; });
    }
    bar->addSeparator();
    QAction* save = bar->addAction(QStringLiteral("💾 保存"));
    save->setToolTip(QStringLiteral("保存图片"));
    // Saving only emits save_requested; choosing the file is left to whoever listens.
    connect(save, &QAction::triggered, this, &Plot3DCanvas::save_requested);
    return bar;
}

Plot3DCanvas::FrameKey Plot3DCanvas::current_key() const {
    const Plot3DScene::View& v = _scene.view;
    // Everything that changes the rendered data image: any difference makes a cached frame stale.
    return {_scene.revision(), v.azim, v.elev, v.zoom, v.pan, size(), devicePixelRatioF()};
}

bool Plot3DCanvas::whole_figure_ready() const {
    // Small scenes count as ready always, because each paint draws them in full.
    return _scene.primitive_count() <= kDirectLimit || (_frame_key == current_key() && !_frame.isNull());
}

void Plot3DCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF area = rect();
    const Plot3DScene::View& v = _scene.view;
    _scene.paint_axes(p, area, v);
    // Small scenes are drawn directly on every paint; larger ones come from a frame rendered off
    // the UI thread.
    if (_scene.primitive_count() <= kDirectLimit) {
        _scene.paint_data(p, area, v);
    } else {
        const FrameKey key = current_key();
        if (_frame_key == key && !_frame.isNull()) {
            p.drawImage(area, _frame);
        } else {
            // While the frame is stale a lighter preview scene, if there is one, is drawn instead;
            // no job starts during a drag or zoom, so mouse moves do not pile up renders.
            if (const Plot3DScene* preview = _scene.preview()) preview->paint_data(p, area, v);
            if (!_interacting) request_frame(key);
        }
    }
    _scene.paint_title(p, area);
}

void Plot3DCanvas::request_frame(const FrameKey& key) {
    if (_render_job != 0) {
        // A job already rendering the same key is left to finish; one for another key is
        // cancelled, so at most one job runs.
        if (_render_key == key) return;
        _runner->cancel(_render_job);
        _render_job = 0;
    }
    // The runner is made on first use.
    if (!_runner) _runner = std::make_unique<app::ThreadJobRunner>();
    // The copy shares the data; the worker reads it while the window may go on changing its own.
    const Plot3DScene scene = _scene;
    const Plot3DScene::View view = _scene.view;
    const QSize size = key.size;
    const qreal dpr = key.dpr;
    // Shared between the worker and the done callback; it stays null when the drawing was
    // cancelled.
    auto image = std::make_shared<QImage>();
    _render_key = key;
    const app::JobId id = _runner->start(
        [scene, view, size, dpr, image] {
            QImage img(size * dpr, QImage::Format_ARGB32_Premultiplied);
            // With the device pixel ratio set, the painter works in logical coordinates while the
            // image holds the full physical resolution.
            img.setDevicePixelRatio(dpr);
            img.fill(Qt::transparent);
            QPainter p(&img);
            if (scene.paint_data(p, QRectF(QPointF(0, 0), QSizeF(size)), view, jobs::thread_cancel_flag())) {
                p.end();
                *image = std::move(img);
            }
            return QVariant();
        },
        [this, image, key](const QVariant&) {
            // The job id is cleared before anything else, so a later paint can start a new job.
            _render_job = 0;
            if (image->isNull()) return;
            _frame = std::move(*image);
            // The frame keeps the key it was started with; if the view changed meanwhile,
            // paintEvent sees a mismatch and asks again.
            _frame_key = key;
            update();
        },
        [this](const QString&) { _render_job = 0; }, this);
    _render_job = id;
}

void Plot3DCanvas::interacted() {
    _interacting = true;
    _settle.start();
}

void Plot3DCanvas::mousePressEvent(QMouseEvent* e) {
    _last = e->pos();
    _button = e->button();
    // While a button is held the view counts as moving, so no full frame is requested.
    _interacting = true;
}

void Plot3DCanvas::mouseMoveEvent(QMouseEvent* e) {
    if (_button == Qt::NoButton) return;
    const QPoint d = e->pos() - _last;
    _last = e->pos();
    Plot3DScene::View& v = _scene.view;
    // The right button always zooms, whatever mode is chosen.
    const Mode mode = _button == Qt::RightButton ? Mode::Zoom : _mode;
    switch (mode) {
        case Mode::Rotate:
            // Half a degree per pixel; remainder keeps both angles in [-180, 180]. A drag 10 px to
            // the right turns the azimuth by -5°.
            v.azim = std::remainder(v.azim - d.x() * 0.5, 360.0);
            v.elev = std::remainder(v.elev + d.y() * 0.5, 360.0);
            break;
        case Mode::Pan:
            // Panning follows the mouse pixel for pixel.
            v.pan += QPointF(d);
            break;
        case Mode::Zoom:
            // Dragging up 100 px (d.y() = -100) zooms in by e ≈ 2.72; the zoom stays between 0.05
            // and 50.
            v.zoom = std::clamp(v.zoom * std::exp(-d.y() * 0.01), 0.05, 50.0);
            break;
    }
    update();
}

void Plot3DCanvas::mouseReleaseEvent(QMouseEvent*) {
    _button = Qt::NoButton;
    _interacting = false;
    update();
}

void Plot3DCanvas::wheelEvent(QWheelEvent* e) {
    Plot3DScene::View& v = _scene.view;
    // One notch (120 units) zooms by exp(0.1) ≈ 1.105, within the same limits as the drag.
    v.zoom = std::clamp(v.zoom * std::exp(e->angleDelta().y() / 120.0 * 0.1), 0.05, 50.0);
    interacted();
    update();
}

bool Plot3DCanvas::save(const QString& path, QString* error) const {
    // A figure that was never shown has no size of its own yet: it saves at its natural one.
    const QSize logical = isVisible() && !size().isEmpty() ? size() : sizeHint();
    // Saving uses the same logical size as the screen, so the layout in the file matches what is
    // shown.
    return save_scene(_scene, logical, path, error);
}

// ---- saving ----

namespace {

// What is drawn: the bounding box of everything that is not background, plus 0.1 inch.
QRect content_rect(const Plot3DScene& scene, QSize logical) {
    // Draws the whole figure once at its logical size to find out what is drawn; any pixel that is
    // not pure white counts, the grey back panes included.
    QImage img(logical, QImage::Format_RGB32);
    {
        QPainter p(&img);
        scene.paint(p, QRectF(QPointF(0, 0), QSizeF(logical)));
    }
    const QRgb white = qRgb(255, 255, 255);
    int left = img.width(), right = -1, top = img.height(), bottom = -1;
    for (int y = 0; y < img.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            if (line[x] == white) continue;
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
    }
    // A blank image keeps the whole figure.
    if (right < 0) return QRect(QPoint(0, 0), logical);
    // 0.1 inch at 100 px per inch is 10 px.
    const int pad = static_cast<int>(0.1 * kScreenDpi);
    // Intersecting with the figure keeps the padding from reaching past its edges.
    return QRect(QPoint(left, top), QPoint(right, bottom)).adjusted(-pad, -pad, pad, pad) &
           QRect(QPoint(0, 0), logical);
}

}  // namespace

bool save_scene(const Plot3DScene& scene, QSize logical, const QString& path, QString* error) {
    const QRect crop = content_rect(scene, logical);
    const double k = kSaveDpi / kScreenDpi;
    // The figure is painted at its full logical size, moved so that the crop's corner lands at the
    // origin: for a crop from (30, 20) the area starts at (-30, -20).
    const QRectF area(QPointF(-crop.left(), -crop.top()), QSizeF(logical));
    const QString suffix = QFileInfo(path).suffix().toLower();
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // Only the suffix chooses the format, regardless of case.
    if (suffix == QLatin1String("pdf")) {
        QPdfWriter pdf(path);
        pdf.setResolution(static_cast<int>(kSaveDpi));
        pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
        // The page is the crop measured in inches: a crop of 340 x 260 px gives 3.4 x 2.6 in; the
        // painter's scale of 2 then turns logical pixels into dots at 200 dpi.
        pdf.setPageSize(QPageSize(QSizeF(crop.width() / kScreenDpi, crop.height() / kScreenDpi),
                                  QPageSize::Inch, QString(), QPageSize::ExactMatch));
        pdf.setCreator(QStringLiteral("Lumora"));
        QPainter p;
        if (!p.begin(&pdf)) return fail(QStringLiteral("无法写入文件：%1").arg(path));
        p.scale(k, k);
        scene.paint(p, area);
        p.end();
    } else if (suffix == QLatin1String("svg")) {
        QSvgGenerator svg;
        svg.setFileName(path);
        svg.setResolution(static_cast<int>(kSaveDpi));
        // The SVG size and view box are the crop in pixels at 200 dpi.
        const QSize px(qRound(crop.width() * k), qRound(crop.height() * k));
        svg.setSize(px);
        svg.setViewBox(QRect(QPoint(0, 0), px));
        svg.setTitle(scene.title());
        QPainter p;
        if (!p.begin(&svg)) return fail(QStringLiteral("无法写入文件：%1").arg(path));
        p.scale(k, k);
        scene.paint(p, area);
        p.end();
    } else {
        QImage img(qRound(crop.width() * k), qRound(crop.height() * k), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::white);
        // 200 dpi is about 7874 dots per metre, stored so viewers know the print size.
        const int dpm = qRound(kSaveDpi / 0.0254);
        img.setDotsPerMeterX(dpm);
        img.setDotsPerMeterY(dpm);
        {
            QPainter p(&img);
            p.scale(k, k);
            scene.paint(p, area);
        }
        if (!img.save(path, "PNG")) return fail(QStringLiteral("无法写入文件：%1").arg(path));
    }
    // The only failure check on the PDF and SVG paths after painting, and a second one for PNG:
    // the file must exist and must not be empty.
    if (!QFileInfo(path).exists() || QFileInfo(path).size() == 0)
        return fail(QStringLiteral("无法写入文件：%1").arg(path));
    return true;
}

}  // namespace lumora::ui
