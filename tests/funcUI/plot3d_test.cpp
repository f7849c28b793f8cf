// The plotter's expression language and geometry: precedence and the function table over
// whole arrays, everything it refuses, the sample grids, and marching cubes (closed, outward,
// on the surface, NaN cells left out).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "funcUI/plot3d_expr.h"
#include "funcUI/plot3d_mesh.h"

using namespace lumora::utilities::plot3d;

namespace {

// Compiles with the variables x and y, then evaluates a single element by passing each scalar's
// address as a one-element array; y is 0 unless given.
double eval1(const std::string& text, double x, double y = 0) {
    const CompiledExpr e = CompiledExpr::compile(text, {"x", "y"});
    const double* vars[] = {&x, &y};
    double out = 0;
    e.evaluate(vars, 1, &out);
    return out;
}

// Returns the PlotError message, or "(accepted)" when compile does not throw, so a wrongly
// accepted case fails as a message mismatch rather than an uncaught exception.
std::string error_of(const std::string& text, const std::vector<std::string>& vars = {"x", "y"}) {
    try {
        CompiledExpr::compile(text, vars);
    } catch (const PlotError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(Plot3dExpr, Evaluates) {
    struct Case {
        const char* text;
        double x;
        double expected;
    };
    const double pi = 3.141592653589793;
    // Precedence by example: "-x**2" at x = 3 is -9, so ** binds tighter than unary minus;
    // "2**3**2" is 2**9 = 512, not 8**2 = 64, so ** groups to the right; "2**-1" shows a signed
    // exponent after **.
    const std::vector<Case> cases = {
        {"-x**2", 3, -9},
        {"2**-1", 0, 0.5},
        {"2**3**2", 0, 512},
        {"(-x)**2", 3, 9},
        {"-2**-2", 0, -0.25},
        {"2*-x", 3, -6},
        {"+x - -x", 2, 4},
        {"9/4*x", 2, 4.5},
        {"1 + 2 * 3 - 4 / 8", 0, 6.5},
        {"x**3", -2, -8},
        {"pow(2, x)", 10, 1024},
        {"power(x, 0.5)", 16, 4},
        {"sign(x)", -3, -1},
        {"sign(x)", 0, 0},
        {"abs(-x) + floor(-x) + ceil(x)", 1.5, 1.5 - 2 + 2},
        {"log2(8) + log10(1000) + log(e)", 0, 7},
        {"arctan(1) * 4", 0, pi},
        {"arcsin(1) + arccos(1)", 0, pi / 2},
        {"sinh(x) - cosh(x) + exp(-x)", 0.7, 0},
        {"tanh(0) + tan(pi/4) + cos(0) + sin(0)", 0, 2},
        {"sqrt(x**2 + 16)", 3, 5},
        {"1_000 + .5 + 1e3 + 2.", 0, 2002.5},
        {"x / 0", 1, HUGE_VAL},
        {"log(0)", 0, -HUGE_VAL},
    };
    for (const Case& c : cases) {
        const double got = eval1(c.text, c.x);
        // Infinite results are compared exactly because EXPECT_NEAR would subtract inf from inf,
        // giving NaN, and fail even on a correct result.
        if (std::isinf(c.expected)) {
            EXPECT_EQ(got, c.expected) << c.text;
        } else {
            EXPECT_NEAR(got, c.expected, 1e-12) << c.text;
        }
    }
    // Outside a function's domain: NaN, not an error.
    for (const char* text : {"log(-1)", "sqrt(-x)", "arcsin(2)", "(-8)**(1/3)", "x/0 * 0"})
        EXPECT_TRUE(std::isnan(eval1(text, 1))) << text;
}

// x runs from -5 to 5.36 in steps of 0.01, so 1+x*x never reaches zero, and y = cos(0.3*i) stays
// within -1 … 1.
TEST(Plot3dExpr, EvaluatesWholeArraysAcrossBlocks) {
    // Long arrays are evaluated block by block with reused scratch space: every element
    // must still match the formula, constant operands on either side included.
    const std::size_t n = 1037;
    std::vector<double> x(n), y(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = -5 + 0.01 * i;
        y[i] = std::cos(0.3 * i);
    }
    const double* vars[] = {x.data(), y.data()};
    const CompiledExpr e =
        CompiledExpr::compile("sin(x)*x**2 - y/(1+x*x) + 2**y - (3 - x)*(y + 1)", {"x", "y"});
    e.evaluate(vars, n, out.data());
    for (std::size_t i = 0; i < n; ++i) {
        const double a = x[i], b = y[i];
        EXPECT_NEAR(out[i], std::sin(a) * a * a - b / (1 + a * a) + std::pow(2, b) - (3 - a) * (b + 1), 1e-12)
            << i;
    }
    // A bare variable, and an expression without one, fill the whole array too.
    CompiledExpr::compile("y", {"x", "y"}).evaluate(vars, n, out.data());
    // Exact vector equality: a bare variable must reach the output unchanged, with no arithmetic
    // that could round it.
    EXPECT_EQ(out, y);
    const CompiledExpr c = CompiledExpr::compile("2 * pi", {"x", "y"});
    // constant() is true because no variable is used, yet evaluate must still write all n outputs,
    // each equal to 2*pi.
    EXPECT_TRUE(c.constant());
    c.evaluate(vars, n, out.data());
    EXPECT_EQ(out, std::vector<double>(n, 2 * 3.141592653589793));
}

TEST(Plot3dExpr, RefusesAnythingOutsideTheLanguage) {
    // Positions are 1-based character indices: in "x % 2" the % is character 3. In "x² + 1" the ²
    // is two bytes in UTF-8 but still character 2. Both nesting cases exceed the 200-level limit,
    // one with brackets and one with signs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"foo(x)", "未知的名称 foo（第 1 个字符），可用的变量是 x, y"},
        {"z + 1", "未知的名称 z（第 1 个字符），可用的变量是 x, y"},  // not a variable of this mode
        {"x.real", "第 2 个字符：不支持“.”取属性"},
        {"np.sin(x)", "未知的名称 np（第 1 个字符），可用的变量是 x, y"},
        {"__import__('os').system('ls')", "未知的名称 __import__（第 1 个字符），可用的变量是 x, y"},
        {"sin", "第 1 个字符：函数 sin 要带括号调用，如 sin(x)"},
        {"2 * sin(x, y)", "函数 sin 需要 1 个参数，这里给了 2 个（第 5 个字符）"},
        {"pow(x)", "函数 pow 需要 2 个参数，这里给了 1 个（第 1 个字符）"},
        {"x % 2", "第 3 个字符：不支持运算符 %"},
        {"x ^ 2", "第 3 个字符：不支持运算符 ^，乘方请用 **"},
        {"x // 2", "第 3 个字符：不支持运算符 //，除法请用 /"},
        {"x[0]", "第 2 个字符：不支持下标 [ ]"},
        {"2x", "第 1 个字符附近的数字写法不对"},
        {"x + 1j", "第 5 个字符附近的数字写法不对"},
        {"007", "第 1 个字符附近的整数不能以 0 开头"},
        {"(x + 1", "第 6 个字符附近缺少右括号"},
        {"sin(x  ", "第 5 个字符附近缺少右括号"},
        {"x + 1)", "第 6 个字符多了一个右括号"},
        {"pi(2)", "第 3 个字符：只有函数（如 sin、sqrt）后面可以跟括号调用"},
        {"", "表达式是空的"},
        {"x = 1", "第 3 个字符附近有语法错误"},
        {"x; y", "第 2 个字符附近有语法错误"},
        {"x y", "第 3 个字符附近有语法错误"},
        {"'x'", "第 1 个字符附近有语法错误"},
        {"()", "第 1 个字符附近的括号是空的"},
        {"x +", "表达式在第 3 个字符之后不完整"},
        // Positions count characters, not bytes; a full-width bracket is named.
        {"sin（x）", "第 4 个字符“（”无法识别，请使用英文半角符号"},
        {"x² + 1", "第 2 个字符“²”无法识别，请使用英文半角符号"},
        {std::string(300, '(') + "x" + std::string(300, ')'), "括号或正负号嵌套太深（超过 200 层）"},
        {std::string(5000, '-') + "x", "括号或正负号嵌套太深（超过 200 层）"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
    // The variables are the mode's: t alone for curves.
    EXPECT_EQ(error_of("x", {"t"}), "未知的名称 x（第 1 个字符），可用的变量是 t");
    // Counting "cos(t) + 0x" gives the 0 at character 10; a digit followed directly by a letter is
    // a malformed number, as with "2x".
    EXPECT_EQ(error_of("cos(t) + 0x", {"t"}), "第 10 个字符附近的数字写法不对");
}

TEST(Plot3dGrid, RowsFollowTheSecondVariable) {
    // Row i follows y and column j follows x, stored row-major at i*5+j: for i = 1, j = 0, x = -1
    // and y = 1, so z = -1 + 10 = 9.
    const SurfaceGrid g = explicit_surface("x + 10*y", {-1, 1}, {0, 4}, 5);
    ASSERT_EQ(g.rows, 5);
    ASSERT_EQ(g.z.size(), 25u);
    const std::vector<double> xs = linspace({-1, 1}, 5), ys = linspace({0, 4}, 5);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_DOUBLE_EQ(g.z[i * 5 + j], xs[j] + 10 * ys[i]);

    // u varies along each row (0, 0.5, 1) and v is fixed per row (2, 2.5, 3); the constant "1"
    // still gives all nine z values.
    const SurfaceGrid p = parametric_surface("u", "v", "1", {0, 1}, {2, 3}, 3);
    EXPECT_EQ(p.x, (std::vector<double>{0, 0.5, 1, 0, 0.5, 1, 0, 0.5, 1}));
    EXPECT_EQ(p.y, (std::vector<double>{2, 2, 2, 2.5, 2.5, 2.5, 3, 3, 3}));
    EXPECT_EQ(p.z, std::vector<double>(9, 1.0));  // a constant fills the grid

    // Four samples over 0 … 6 step by (6-0)/(4-1) = 2, so z, which is t itself, is 0, 2, 4, 6.
    const Curve c = parametric_curve("cos(t)", "sin(t)", "t", {0, 6}, 4);
    EXPECT_EQ(c.z, (std::vector<double>{0, 2, 4, 6}));
    EXPECT_DOUBLE_EQ(c.x[1], std::cos(2.0));

    // Two points return both ends exactly and one point returns the low end. spacing with one
    // point gives 1.0 instead of dividing by zero; 31 points over a width of 3 give 3/30 = 0.1.
    EXPECT_EQ(linspace({-4, 12.57}, 2), (std::vector<double>{-4, 12.57}));
    EXPECT_EQ(linspace({3, 7}, 1), (std::vector<double>{3}));
    EXPECT_EQ(spacing({3, 7}, 1), 1.0);
    EXPECT_DOUBLE_EQ(spacing({-1.5, 1.5}, 31), 0.1);
}

// Each directed edge once and its reverse once: closed, and consistently wound.
void expect_closed(const TriMesh& m) {
    // Keys are ordered vertex pairs along each triangle's winding. A count above 1 means two
    // triangles run an edge the same way; a missing reverse means the edge borders a hole.
    std::map<std::pair<int, int>, int> directed;
    for (const auto& t : m.triangles)
        for (int e = 0; e < 3; ++e) ++directed[{t[e], t[(e + 1) % 3]}];
    for (const auto& [edge, count] : directed) {
        ASSERT_EQ(count, 1) << edge.first << "->" << edge.second;
        ASSERT_EQ(directed.count({edge.second, edge.first}), 1u) << edge.first << "->" << edge.second;
    }
}

// Cross product (b-a)×(c-a), not normalised: its direction follows the triangle's winding by the
// right-hand rule.
Vec3 normal_of(const TriMesh& m, const std::array<int, 3>& t) {
    const Vec3 a = m.vertices[t[0]], b = m.vertices[t[1]], c = m.vertices[t[2]];
    const Vec3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

TEST(Plot3dMarchingCubes, SphereIsClosedOutwardAndOnTheSurface) {
    // Off-centre and sampled unevenly, so no symmetry hides a wrong axis or step.
    const TriMesh m = implicit_surface("(x-0.2)**2 + (y+0.1)**2 + (z-0.3)**2 - 1", {-1.5, 1.5}, {-1.4, 1.3},
                                       {-1.2, 1.6}, 23);
    ASSERT_GT(m.triangles.size(), 500u);
    expect_closed(m);
    // Every vertex lies within 0.02 of radius 1 around the shifted centre, so edge interpolation
    // lands near the zero set.
    for (const Vec3& p : m.vertices) EXPECT_NEAR(std::hypot(p.x - 0.2, p.y + 0.1, p.z - 0.3), 1.0, 0.02);
    for (const auto& t : m.triangles) {
        const Vec3 n = normal_of(m, t), a = m.vertices[t[0]];
        // The normal's dot product with the offset from the centre must not be negative: each
        // triangle winds counter-clockwise when seen from outside.
        const double outward = n.x * (a.x - 0.2) + n.y * (a.y + 0.1) + n.z * (a.z - 0.3);
        EXPECT_GE(outward, 0.0);
    }
}

TEST(Plot3dMarchingCubes, SaddlesStayClosed) {
    // Two nearly touching balls and a wavy field put diagonal inside corners on many faces
    // that two cells share.
    for (const char* f :
         {"((x-0.55)**2+y**2+z**2-0.25)*((x+0.55)**2+y**2+z**2-0.25)",
          "(sin(3*x)*cos(3*y) + sin(3*y)*cos(3*z) + sin(3*z)*cos(3*x))/2 + x**2+y**2+z**2-2"}) {
        // 31 samples over -2 … 2 give a spacing of 4/30, fine enough for the two balls, 0.1 apart
        // at x = 0, to stay separate surfaces.
        const TriMesh m = implicit_surface(f, {-2, 2}, {-2, 2}, {-2, 2}, 31);
        ASSERT_FALSE(m.triangles.empty()) << f;
        expect_closed(m);
    }
}

TEST(Plot3dMarchingCubes, HeartIsWiderInXThanInY) {
    const TriMesh m = implicit_surface("(x**2+9/4*y**2+z**2-1)**3 - x**2*z**3 - 9/80*y**2*z**3", {-1.5, 1.5},
                                       {-1.5, 1.5}, {-1.5, 1.5}, 40);
    // Sentinels that any vertex replaces; an empty mesh would leave them in place and fail both
    // range checks.
    double x_lo = 1e9, x_hi = -1e9, y_lo = 1e9, y_hi = -1e9;
    for (const Vec3& p : m.vertices) {
        x_lo = std::min(x_lo, p.x);
        x_hi = std::max(x_hi, p.x);
        y_lo = std::min(y_lo, p.y);
        y_hi = std::max(y_hi, p.y);
    }
    // At z = 0 the field reduces to x**2 + 9/4*y**2 = 1, whose y half-width is 2/3 ≈ 0.67; the
    // grid spacing of 3/39 ≈ 0.077 stays inside the 0.1 tolerance.
    EXPECT_NEAR(x_hi - x_lo, 2 * 1.13, 0.1);
    EXPECT_NEAR(y_hi - y_lo, 2 * 0.67, 0.1);
}

TEST(Plot3dMarchingCubes, NoZeroCrossingIsAnErrorAndNaNCellsAreLeftOut) {
    // Positive everywhere, at most -1 everywhere, NaN everywhere, and constant: none crosses zero,
    // so each must throw a PlotError with a message; ADD_FAILURE flags any that returns a mesh.
    for (const char* f : {"x**2 + y**2 + z**2 + 1", "-1 - x**2", "log(-1 - x**2)", "1"}) {
        try {
            implicit_surface(f, {-1, 1}, {-1, 1}, {-1, 1}, 12);
            ADD_FAILURE() << f << " gave a surface";
        } catch (const PlotError& e) {
            EXPECT_STRNE(e.what(), "") << f;
        }
    }
    // sqrt(x) is NaN for x < 0: that half of the sphere is missing, nothing replaces it.
    const TriMesh half =
        implicit_surface("x**2 + y**2 + z**2 - 1 + 0*sqrt(x)", {-1.5, 1.5}, {-1.5, 1.5}, {-1.5, 1.5}, 30);
    ASSERT_FALSE(half.triangles.empty());
    for (const Vec3& p : half.vertices) EXPECT_GE(p.x, -1e-9);
}

}  // namespace
