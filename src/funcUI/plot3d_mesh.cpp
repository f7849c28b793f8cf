/*
 * Turns expression texts into geometry: point grids for explicit and parametric surfaces, a point
 * list for a curve, and a triangle mesh for an implicit surface. Each builder checks the
 * resolution, compiles every expression against its mode's variable names, lays out coordinate
 * arrays with linspace and evaluates them through sample, which can report progress in chunks and
 * throws PlotCancelled when the callback answers false. implicit_surface gives marching_cubes a
 * sampler that refills one shared z plane per call. marching_cubes keeps two planes plus caches of
 * edge vertices, so a vertex on an edge shared by neighbouring cells is created once. The triangle
 * case table is built on first use from walks around the cube faces.
 */
#include "funcUI/plot3d_mesh.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumora::utilities::plot3d {

namespace {

// Cube corners: bit 0 is +x, bit 1 is +y (in the order 0, 1, 2, 3 around the bottom face),
// the top face repeats the bottom one one step up in z.
constexpr int kCorner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                               {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Edge e joins corners kEdge[e][0] and kEdge[e][1]: edges 0 to 3 lie on the bottom face, 4 to 7 on
// the top and 8 to 11 are vertical; this order must match the slot array in marching_cubes.
constexpr int kEdge[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                              {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
// Each face's corners counter-clockwise as seen from outside the cube.
constexpr int kFace[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                             {2, 3, 7, 6}, {3, 0, 4, 7}, {1, 2, 6, 5}};

// Linear search in either direction; returns -1 when no edge joins the corners, which cannot
// happen for consecutive corners of a face.
int edge_of(int a, int b) {
    for (int e = 0; e < 12; ++e)
        if ((kEdge[e][0] == a && kEdge[e][1] == b) || (kEdge[e][0] == b && kEdge[e][1] == a)) return e;
    return -1;
}

// The triangles (as cube edges) of each of the 256 inside/outside patterns, derived rather
// than typed in: on every face the crossing edges are joined in pairs, each segment running
// from where the walk around the face enters the inside to where it leaves it. A face with
// two diagonal inside corners thus keeps them apart, and so does the neighbour sharing the
// face (it walks the face the other way round), which keeps the surface watertight. The
// segments close into loops around the cube, each loop is fanned into triangles.
struct CaseTable {
    // Indexed by pattern, where bit c set means corner c is inside (value below 0 in
    // marching_cubes); patterns 0 and 255 get no triangles.
    std::array<std::vector<std::array<int, 3>>, 256> triangles;

    CaseTable() {
        for (int pattern = 0; pattern < 256; ++pattern) {
            auto inside = [&](int corner) { return (pattern >> corner) & 1; };
            int next[12];
            std::fill(std::begin(next), std::end(next), -1);
            for (const auto& face : kFace) {
                for (int p = 0; p < 4; ++p) {
                    // Since every face is listed counter-clockwise from outside, the two faces
                    // sharing an edge walk it in opposite directions, so a crossing edge is an
                    // entry on exactly one of them and receives exactly one successor.
                    const int a = face[p], b = face[(p + 1) % 4];
                    if (inside(a) || !inside(b)) continue;  // not a way in
                    for (int q = 1; q < 4; ++q) {
                        const int c = face[(p + q) % 4], d = face[(p + q + 1) % 4];
                        if (inside(c) && !inside(d)) {
                            next[edge_of(a, b)] = edge_of(c, d);
                            break;
                        }
                    }
                }
            }
            // Following next from an unused edge returns to its start and closes a loop; a loop of
            // k edges gives k - 2 triangles fanned from loop[0]. For pattern 1, only corner 0 is
            // inside, so edges 0, 3 and 8 form one loop and one triangle.
            bool used[12] = {};
            for (int start = 0; start < 12; ++start) {
                if (next[start] < 0 || used[start]) continue;
                std::vector<int> loop;
                for (int e = start; !used[e]; e = next[e]) {
                    used[e] = true;
                    loop.push_back(e);
                }
                for (std::size_t i = 1; i + 1 < loop.size(); ++i)
                    triangles[pattern].push_back({loop[0], loop[i], loop[i + 1]});
            }
        }
    }
};

const CaseTable& case_table() {
    // A function-local static is built once, on the first call; C++ makes that initialisation
    // thread-safe.
    static const CaseTable table;
    return table;
}

// Where the field crosses zero between two corner values of opposite sides.
double crossing(double a, double b) {
    if (!std::isfinite(a) && !std::isfinite(b)) return 0.5;
    if (!std::isfinite(a)) return 1.0;
    if (!std::isfinite(b)) return 0.0;
    return a / (a - b);
}

// Evaluates `f` at n points in chunks of `chunk`, reporting progress from `from` to `to` of
// the whole after each chunk.
std::vector<double> sample(const CompiledExpr& f, const std::vector<const double*>& vars, std::size_t n,
                           const Progress& progress = {}, std::size_t chunk = 0, double from = 0,
                           double to = 1) {
    std::vector<double> out(n);
    // With no callback, no chunk size, or a chunk covering all n points, one call does the work
    // and progress is reported once, at `to`.
    if (!progress || chunk == 0 || chunk >= n) {
        f.evaluate(vars.data(), n, out.data());
        if (progress && !progress(to)) throw PlotCancelled();
        return out;
    }
    std::vector<const double*> at(vars.size());
    // Each chunk shifts every variable pointer by start, so evaluate sees m consecutive points.
    // With n = 100 and chunk 10 over 0 to 1/3, progress reads 1/30, 2/30, … up to 1/3.
    for (std::size_t start = 0; start < n; start += chunk) {
        const std::size_t m = std::min(chunk, n - start);
        for (std::size_t i = 0; i < vars.size(); ++i) at[i] = vars[i] + start;
        f.evaluate(at.data(), m, out.data() + start);
        if (!progress(from + (to - from) * static_cast<double>(start + m) / static_cast<double>(n)))
            throw PlotCancelled();
    }
    return out;
}

void check_resolution(int n) {
    if (n < 1) throw PlotError("分辨率必须至少为 1");
}

}  // namespace

std::vector<double> linspace(Range r, int n) {
    // A negative n gives an empty vector rather than a failed allocation.
    std::vector<double> v(std::max(n, 0));
    if (n == 1) v[0] = r.lo;
    if (n < 2) return v;
    const double step = (r.hi - r.lo) / (n - 1);
    for (int i = 0; i < n; ++i) v[i] = r.lo + i * step;
    // Setting the last value directly keeps hi exact even when lo + i·step rounds slightly away
    // from it.
    v[n - 1] = r.hi;
    return v;
}

double spacing(Range r, int n) {
    // With one sample there is no cell to span, so any non-zero step works.
    return n > 1 ? (r.hi - r.lo) / (n - 1) : 1.0;
}

SurfaceGrid explicit_surface(std::string_view f, Range x, Range y, int n, const Progress& progress) {
    check_resolution(n);
    const CompiledExpr expr = CompiledExpr::compile(f, {"x", "y"});
    const std::vector<double> xs = linspace(x, n), ys = linspace(y, n);
    SurfaceGrid g;
    g.rows = g.cols = n;
    // Computed in size_t so n · n does not overflow int before the resize.
    const std::size_t count = static_cast<std::size_t>(n) * n;
    g.x.resize(count);
    g.y.resize(count);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            g.x[i * n + j] = xs[j];
            g.y[i * n + j] = ys[i];
        }
    }
    // A chunk of n points is one grid row, so progress is reported once per row.
    g.z = sample(expr, {g.x.data(), g.y.data()}, count, progress, n);
    return g;
}

SurfaceGrid parametric_surface(std::string_view fx, std::string_view fy, std::string_view fz, Range u,
                               Range v, int n, const Progress& progress) {
    check_resolution(n);
    const std::vector<std::string> names = {"u", "v"};
    // All three expressions are compiled before any sampling, so a mistake in any of them fails
    // before work starts.
    const CompiledExpr ex = CompiledExpr::compile(fx, names);
    const CompiledExpr ey = CompiledExpr::compile(fy, names);
    const CompiledExpr ez = CompiledExpr::compile(fz, names);
    const std::vector<double> us = linspace(u, n), vs = linspace(v, n);
    const std::size_t count = static_cast<std::size_t>(n) * n;
    std::vector<double> uu(count), vv(count);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            uu[i * n + j] = us[j];
            vv[i * n + j] = vs[i];
        }
    }
    SurfaceGrid g;
    g.rows = g.cols = n;
    const std::vector<const double*> vars = {uu.data(), vv.data()};
    // Each coordinate takes a third of the progress range: x 0 to 1/3, y 1/3 to 2/3, z 2/3 to 1.
    g.x = sample(ex, vars, count, progress, n, 0, 1.0 / 3);
    g.y = sample(ey, vars, count, progress, n, 1.0 / 3, 2.0 / 3);
    g.z = sample(ez, vars, count, progress, n, 2.0 / 3, 1);
    return g;
}

Curve parametric_curve(std::string_view fx, std::string_view fy, std::string_view fz, Range t, int n,
                       const Progress& progress) {
    check_resolution(n);
    const std::vector<std::string> names = {"t"};
    const CompiledExpr ex = CompiledExpr::compile(fx, names);
    const CompiledExpr ey = CompiledExpr::compile(fy, names);
    const CompiledExpr ez = CompiledExpr::compile(fz, names);
    const std::vector<double> ts = linspace(t, n);
    const std::vector<const double*> vars = {ts.data()};
    Curve c;
    // Sampled in one piece each; progress is reported only once, after all three.
    c.x = sample(ex, vars, ts.size());
    c.y = sample(ey, vars, ts.size());
    c.z = sample(ez, vars, ts.size());
    if (progress && !progress(1)) throw PlotCancelled();
    return c;
}

TriMesh implicit_surface(std::string_view f, Range x, Range y, Range z, int n, const Progress& progress) {
    check_resolution(n);
    const CompiledExpr expr = CompiledExpr::compile(f, {"x", "y", "z"});
    const std::vector<double> xs = linspace(x, n), ys = linspace(y, n), zs = linspace(z, n);
    const std::size_t plane = static_cast<std::size_t>(n) * n;
    std::vector<double> px(plane), py(plane), pz(plane);
    // px and py use the j · n + i layout that PlaneSampler requires; only pz changes between
    // planes.
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            px[j * n + i] = xs[i];
            py[j * n + i] = ys[j];
        }
    }
    const std::vector<const double*> vars = {px.data(), py.data(), pz.data()};
    // marching_cubes calls this once for each k from 0 to n − 1, in order, so progress reads k/n
    // before plane k is evaluated.
    auto sampler = [&](int k, double* out) {
        if (progress && !progress(static_cast<double>(k) / n)) throw PlotCancelled();
        std::fill(pz.begin(), pz.end(), zs[k]);
        expr.evaluate(vars.data(), plane, out);
    };
    std::array<double, 2> range{};
    TriMesh mesh = marching_cubes(n, n, n, sampler, {x.lo, y.lo, z.lo},
                                  {spacing(x, n), spacing(y, n), spacing(z, n)}, &range);
    if (progress && !progress(1)) throw PlotCancelled();
    // With no triangles, value_range tells the cases apart. If no value was finite, the first
    // message applies. If the range misses zero, the second applies. Otherwise the range reached
    // zero without any corner below it, as with x*x+y*y+z*z whose minimum 0 is a sample point, or
    // the crossing cells were skipped for NaN.
    if (mesh.triangles.empty()) {
        if (!std::isfinite(range[0]) && !std::isfinite(range[1]))
            throw PlotError("F 在给定范围内没有有限的值（例如处处除以 0 或对负数开方），无法提取曲面 F = 0");
        if (!(range[0] <= 0 && range[1] >= 0))
            throw PlotError("F 在给定范围内没有零点（处处为正或处处为负），无法提取曲面 F = 0");
        throw PlotError("在给定范围内没有提取到曲面 F = 0");
    }
    return mesh;
}

TriMesh marching_cubes(int nx, int ny, int nz, const PlaneSampler& sample_plane, Vec3 origin, Vec3 step,
                       std::array<double, 2>* value_range) {
    TriMesh mesh;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    // If no non-NaN value is ever seen, the caller gets {NaN, +inf}, which implicit_surface reads
    // as having no finite value.
    if (value_range) *value_range = {std::numeric_limits<double>::quiet_NaN(), lo};
    if (nx < 1 || ny < 1 || nz < 1) return mesh;
    const CaseTable& table = case_table();
    const std::size_t plane = static_cast<std::size_t>(nx) * ny;
    std::vector<double> cur(plane), nxt(plane);
    // Vertex ids of the edges already cut: x and y edges of the lower and upper plane of the
    // slab, z edges between them. -1: not cut yet.
    const std::size_t xedges = static_cast<std::size_t>(std::max(nx - 1, 0)) * ny;
    std::vector<int> xe_lo(xedges, -1), xe_hi(xedges, -1), ye_lo(plane, -1), ye_hi(plane, -1), ze(plane, -1);

    auto track = [&](const std::vector<double>& values) {
        for (double v : values) {
            // NaN is ignored, but infinities widen the range.
            if (std::isnan(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    };
    // Planes are requested once each, in increasing k, and only two are held at a time.
    sample_plane(0, cur.data());
    track(cur);

    for (int k = 0; k + 1 < nz; ++k) {
        sample_plane(k + 1, nxt.data());
        track(nxt);
        for (int j = 0; j + 1 < ny; ++j) {
            for (int i = 0; i + 1 < nx; ++i) {
                const std::size_t base = static_cast<std::size_t>(j) * nx + i;
                // Corners follow kCorner's order: base, +x, +x+y, +y, then the same four on plane
                // k + 1.
                const double v[8] = {cur[base], cur[base + 1], cur[base + nx + 1], cur[base + nx],
                                     nxt[base], nxt[base + 1], nxt[base + nx + 1], nxt[base + nx]};
                int pattern = 0;
                bool has_nan = false;
                for (int c = 0; c < 8; ++c) {
                    has_nan = has_nan || std::isnan(v[c]);
                    // A value of exactly 0 counts as outside, −inf as inside and +inf as outside.
                    if (v[c] < 0) pattern |= 1 << c;
                }
                // A cell with any NaN corner yields nothing, so a surface can open where the field
                // is undefined.
                if (has_nan || pattern == 0 || pattern == 255) continue;
                // Entry e is the cache slot of cube edge e. The cell at i + 1 finds its edge 3 in
                // ye_lo[base + 1], the same slot as this cell's edge 1, so both cells use one
                // vertex id.
                int* slot[12] = {&xe_lo[j * (nx - 1) + i],
                                 &ye_lo[base + 1],
                                 &xe_lo[(j + 1) * (nx - 1) + i],
                                 &ye_lo[base],
                                 &xe_hi[j * (nx - 1) + i],
                                 &ye_hi[base + 1],
                                 &xe_hi[(j + 1) * (nx - 1) + i],
                                 &ye_hi[base],
                                 &ze[base],
                                 &ze[base + 1],
                                 &ze[base + nx + 1],
                                 &ze[base + nx]};
                // The vertex is made on first use only. Later cells sharing the edge reuse its id
                // and position, which keeps the mesh connected across cells.
                auto vertex = [&](int e) {
                    int& id = *slot[e];
                    if (id >= 0) return id;
                    const int a = kEdge[e][0], b = kEdge[e][1];
                    const double t = crossing(v[a], v[b]);
                    auto at = [&](int axis, int index, double o, double s) {
                        const double pa = index + kCorner[a][axis], pb = index + kCorner[b][axis];
                        // Interpolates the grid index between the two corners along one axis, then
                        // maps it to world space; for t = 0.25 on an x edge at i = 2, x = origin.x
                        // + 2.25·step.x.
                        return o + (pa + t * (pb - pa)) * s;
                    };
                    id = static_cast<int>(mesh.vertices.size());
                    mesh.vertices.push_back(
                        {at(0, i, origin.x, step.x), at(1, j, origin.y, step.y), at(2, k, origin.z, step.z)});
                    return id;
                };
                for (const auto& tri : table.triangles[pattern])
                    mesh.triangles.push_back({vertex(tri[0]), vertex(tri[1]), vertex(tri[2])});
            }
        }
        // The upper plane and its x and y edge vertices become the lower ones for the next slab;
        // the new upper caches and all z edges start empty.
        std::swap(cur, nxt);
        std::swap(xe_lo, xe_hi);
        std::swap(ye_lo, ye_hi);
        std::fill(xe_hi.begin(), xe_hi.end(), -1);
        std::fill(ye_hi.begin(), ye_hi.end(), -1);
        std::fill(ze.begin(), ze.end(), -1);
    }
    // Written only when at least one non-NaN value was seen; otherwise the {NaN, +inf} marker
    // stays.
    if (value_range && lo <= hi) *value_range = {lo, hi};
    return mesh;
}

}  // namespace lumora::utilities::plot3d
