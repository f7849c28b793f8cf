#pragma once
// The plotter's geometry: expressions sampled on grids (explicit and parametric surfaces,
// curves) and implicit surfaces F(x, y, z) = 0 extracted by marching cubes. The field of an
// implicit surface is sampled one z plane at a time, so memory grows with n², not n³.
#include <array>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "funcUI/plot3d_expr.h"

namespace lumora::utilities::plot3d {

struct Range {
    double lo = 0, hi = 0;
};

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// n evenly spaced values from lo to hi, both included ({lo} when n is 1).
std::vector<double> linspace(Range r, int n);
// The step between two consecutive samples; 1.0 when there is one sample.
double spacing(Range r, int n);

// A rows × cols grid of points, row-major: point (i, j) is at index i * cols + j.
struct SurfaceGrid {
    int rows = 0, cols = 0;
    std::vector<double> x, y, z;
};

struct Curve {
    std::vector<double> x, y, z;
};

struct TriMesh {
    std::vector<Vec3> vertices;
    std::vector<std::array<int, 3>> triangles;
};

// Told the share of the work done so far (0 to 1) every row or plane; answering false stops
// the work with PlotCancelled, so a drawing on a worker can be called off at once.
using Progress = std::function<bool(double done)>;

class PlotCancelled : public std::exception {
  public:
    const char* what() const noexcept override { return "绘制已取消"; }
};

// z = f(x, y) on n × n samples; rows follow y, columns follow x.
SurfaceGrid explicit_surface(std::string_view f, Range x, Range y, int n, const Progress& progress = {});
// (x, y, z)(u, v) on n × n samples; rows follow v, columns follow u.
SurfaceGrid parametric_surface(std::string_view fx, std::string_view fy, std::string_view fz, Range u,
                               Range v, int n, const Progress& progress = {});
// (x, y, z)(t) at n samples of t.
Curve parametric_curve(std::string_view fx, std::string_view fy, std::string_view fz, Range t, int n,
                       const Progress& progress = {});
// The zero set of F(x, y, z) on n³ samples. Throws PlotError when F has no finite value or no
// zero crossing in the box (or no surface could be extracted).
TriMesh implicit_surface(std::string_view f, Range x, Range y, Range z, int n, const Progress& progress = {});

// Fills the nx * ny field values of plane k, value (i, j) at index j * nx + i.
using PlaneSampler = std::function<void(int k, double* plane)>;

// Marching cubes at iso-level 0 over an nx × ny × nz field read plane by plane. Corner
// (i, j, k) lies at origin + (i·step.x, j·step.y, k·step.z). Cells with a NaN corner are
// skipped. Neighbouring cells agree on every shared face, so a closed surface comes out
// watertight; triangles wind so that their normals point towards positive values.
// `value_range` receives the smallest and largest non-NaN value seen.
TriMesh marching_cubes(int nx, int ny, int nz, const PlaneSampler& sample, Vec3 origin, Vec3 step,
                       std::array<double, 2>* value_range = nullptr);

}  // namespace lumora::utilities::plot3d
