// The calculator: the expression language's precedence and type rules, its refusals, and every
// numerical operation's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utilities/calculate_expr.h"
#include "utilities/calculate_util.h"
#include "utilities/number_format.h"

using namespace lumora::utilities;

namespace {

const std::string kFail = "错误：计算失败 - ";
const std::string kCheck = "\n请检查参数格式是否正确";

struct Case {
    const char* input;
    std::string expected;
};

// Integers stay integers and "/" always gives a float. "**" groups right and binds tighter than
// unary minus, so 2**3**2 is 2**9 = 512 and -2**2 is -4. "//" and "%" floor, so 7//-2 is -4 and
// -7%3 is 2 because -7 = 3·(-3) + 2. round ties go to even, so 2.5 gives 2 and 1250 at -2 gives
// 1200. round(2.675, 2) gives 2.67 because the stored double lies just below. A negative base
// raised to a fractional power gives a complex number.
TEST(Calculate, PrecedenceAndTypes) {
    const std::vector<Case> cases = {
        {"2 + 3 * 4", "14"},
        {"sqrt(16)", "4.0"},
        {"7 // 2", "3"},
        {"-2**2", "-4"},
        {"2**-1", "0.5"},
        {"2**3**2", "512"},
        {"(-2)**2", "4"},
        {"-2**-2", "-0.25"},
        {"7//-2", "-4"},
        {"-7//2", "-4"},
        {"-7%3", "2"},
        {"7%-3", "-2"},
        {"-7.5%2", "0.5"},
        {"7.5//2", "3.0"},
        {"7/7", "1.0"},
        {"1/3", "0.3333333333333333"},
        {"0.1+0.2", "0.30000000000000004"},
        {"1e16", "1e+16"},
        {"123456789.0*10", "1234567890.0"},
        {"1e-5", "1e-05"},
        {"0.0001", "0.0001"},
        {".5 + 5.", "5.5"},
        {"2.5e-3", "0.0025"},
        {"1_000 * 3", "3000"},
        {"-0.0", "-0.0"},
        {"1e400", "inf"},
        {"round(2.5)", "2"},
        {"round(3.5)", "4"},
        {"round(-0.5)", "0"},
        {"round(2.675, 2)", "2.67"},
        {"round(2.5, 0)", "2.0"},
        {"round(1250, -2)", "1200"},
        {"round(1350, -2)", "1400"},
        {"round(1250.0, -2)", "1200.0"},
        {"round(7)", "7"},
        {"sum([1, 2, 3])", "6"},
        {"sum([1, 2.5])", "3.5"},
        {"sum((1, 2), 10)", "13"},
        {"sum([])", "0"},
        {"min([4, 2, 8])", "2"},
        {"max(1, 2.5, 2)", "2.5"},
        {"min(3, 3.0)", "3"},
        {"len([1, [2, 3], 4])", "3"},
        {"len(())", "0"},
        {"abs(-7)", "7"},
        {"abs(-2.5)", "2.5"},
        {"log(8, 2)", "3.0"},
        {"log(e)", "1.0"},
        {"log10(1000)", "3.0"},
        {"sin(0) + cos(0)", "1.0"},
        {"tan(pi/4)", "0.9999999999999999"},
        {"exp(1)", "2.718281828459045"},
        {"pi", "3.141592653589793"},
        {"(-8)**(1/3)", "(1.0000000000000002+1.7320508075688772j)"},
        {"(-8)**(1/3)*2", "(2.0000000000000004+3.4641016151377544j)"},
        {"abs((-4)**0.5)", "2.0"},
        {"9223372036854775807", "9223372036854775807"},
        {"2**62", "4611686018427387904"},
        {"  ( 1 + 2 ) * 3  ", "9"},
    };
    for (const auto& c : cases) EXPECT_EQ(calculate(c.input), c.expected) << c.input;
}

// Each failure carries its own reason, such as "division by zero" for integers against "float
// division by zero" for floats. The keyword refusal has no kFail prefix. A complex literal such as
// "2j" is refused, so complex values only come from powers.
TEST(Calculate, FailuresCarryTheReason) {
    const std::vector<Case> cases = {
        {"1/0", kFail + "division by zero"},
        {"1.0/0", kFail + "float division by zero"},
        {"1//0", kFail + "integer division or modulo by zero"},
        {"1%0", kFail + "integer modulo by zero"},
        {"1.5//0", kFail + "float floor division by zero"},
        {"0**-1", kFail + "0.0 cannot be raised to a negative power"},
        {"10.0**400", kFail + "(34, 'Numerical result out of range')"},
        {"sqrt(-1)", kFail + "math domain error"},
        {"log(0)", kFail + "math domain error"},
        {"log(1, 1)", kFail + "float division by zero"},
        {"exp(1000)", kFail + "math range error"},
        {"round(1e300)", kFail + "整数溢出：结果超出 64 位整数范围"},
        {"min([])", kFail + "min() arg is an empty sequence"},
        {"len(5)", kFail + "object of type 'int' has no len()"},
        {"sum(1, 2)", kFail + "'int' object is not iterable"},
        {"sqrt(1, 2)", kFail + "math.sqrt() takes exactly one argument (2 given)"},
        {"pi()", kFail + "'float' object is not callable"},
        {"sqrt", kFail + "function 'sqrt' must be called"},
        {"foo(1)", kFail + "name 'foo' is not defined"},
        {"x + 1", kFail + "name 'x' is not defined"},
        {"__import__", "错误：表达式包含非法关键字"},
        {"sin.__class__", kFail + "attribute access is not allowed"},
        {"[1, 2][0]", kFail + "invalid syntax"},
        {"[1, 2]", kFail + "lists and tuples are only allowed as arguments of sum, min, max and len"},
        {"[1] + 2", kFail + "unsupported operand type(s) for +: 'list' and 'int'"},
        {"max(2j)", kFail + "invalid decimal literal"},
        {"2 +", kFail + "invalid syntax"},
        {"(1 + 2", kFail + "'(' was never closed"},
        {"", kFail + "invalid syntax"},
        {"007", kFail + "leading zeros in decimal integer literals are not permitted"},
        {"1 if 2 else 3", kFail + "invalid syntax"},
        {"2 == 2", kFail + "invalid syntax"},
        {"2=1", kFail + "invalid syntax"},
        {"round(-8**0.5j)", kFail + "invalid decimal literal"},
        {"min((-8)**0.5, 1)", kFail + "'<' not supported between instances of 'int' and 'complex'"},
        {"sqrt((-8)**0.5)", kFail + "must be real number, not complex"},
    };
    for (const auto& c : cases) EXPECT_EQ(calculate(c.input), c.expected) << c.input;
}

// Exact integers never wrap: an overflow is a clear failure, and 9**9**9 ends at once.
TEST(Calculate, IntegerOverflowIsAFailureNotAWrap) {
    // 3037000500² is just above 2^63 - 1, so the product overflows. The negation and abs of the
    // minimum value overflow too.
    const std::string overflow = kFail + "整数溢出：结果超出 64 位整数范围";
    for (const char* e :
         {"9**9**9", "2**63", "9223372036854775807 + 1", "-9223372036854775807 - 2",
          "3037000500 * 3037000500", "99999999999999999999", "abs(-9223372036854775807 - 1)",
          "(-9223372036854775807 - 1) // -1", "sum([9223372036854775807, 1])", "-(-9223372036854775807-1)"})
        EXPECT_EQ(calculate(e), overflow) << e;
    // -2^63 is exactly the int64 minimum, so it fits. Powers of 1 and -1 come out without an
    // overflow, and the float power is not an exact integer at all.
    EXPECT_EQ(calculate("(-2)**63"), "-9223372036854775808");
    EXPECT_EQ(calculate("1**99999999999"), "1");
    EXPECT_EQ(calculate("(-1)**99999999999"), "-1");
    EXPECT_EQ(calculate("2.0**63"), "9.223372036854776e+18");
}

TEST(Calculate, KeywordsAreRefusedBeforeAnything) {
    // Keywords are matched inside longer names, so "profile" is refused for its "file".
    for (const char* e : {"open('x')", "import os", "exec(1)", "eval('1')", "file", "1 + profile"})
        EXPECT_EQ(calculate(e), "错误：表达式包含非法关键字") << e;
    for (const char* op : {"integrate", "fft"}) {
        // For these operations, both the operation name and the parameters are checked.
        EXPECT_EQ(advanced_calculate(op, "__class__"), "错误：表达式包含非法关键字");
        EXPECT_EQ(advanced_calculate(op, "open(1), 0, 1"), "错误：表达式包含非法关键字");
    }
    EXPECT_EQ(advanced_calculate("import", ""), "错误：表达式包含非法关键字");
    // "eval" is refused only by calculate.
    EXPECT_EQ(advanced_calculate("eval", "1").rfind("错误：不支持的操作 'eval'\n", 0), 0u);
}

TEST(Calculate, DeepNestingIsRefusedNotACrash) {
    // Both 100000 nested parentheses and 100000 unary minuses are refused with a message, while
    // 150 levels still evaluate.
    const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
    EXPECT_EQ(calculate(deep), kFail + "too many nested parentheses");
    EXPECT_EQ(calculate(std::string(100000, '-') + "1"), kFail + "too many nested parentheses");
    EXPECT_EQ(calculate(std::string(150, '(') + "1" + std::string(150, ')')), "1");
}

// The results the operations print for the documented examples, byte for byte.
TEST(AdvancedCalculate, DocumentedExamples) {
    const std::vector<std::pair<std::pair<const char*, const char*>, std::string>> cases = {
        {{"integrate", "x**2, 0, 2"}, "积分结果: 2.6666666666666665\n误差估计: 2.9605947323337504e-14"},
        {{"solve_root", "x**3-1, 0, 2"}, "方程根: 1.0"},
        {{"optimize", "-x**2+4*x, -5, 5"}, "最大值: 4.0, x: 2.0\n函数迭代次数: 6"},
        {{"eigen", "[[2,1],[1,2]]"},
         "特征值:\n  λ1 = 3.0\n  λ2 = 1.0\n特征向量:\n  v1 = [0.70710678 0.70710678]\n"
         "  v2 = [-0.70710678  0.70710678]"},
        {{"linalg_solve", "[[2,1],[1,2]], [3,3]"}, "方程组解 x: [1. 1.]"},
        {{"stats_ttest", "[1,2,3,4], [1,2,3,4]"},
         "独立样本t检验:\n  t统计量: 0.0\n  p值: 1.0\n  无法拒绝原假设 (α=0.05)"},
        {{"diff", "x**3, 2"}, "导数结果: 12.000000000789157"},
        {{"stats_normal", "0, 1, 1"},
         "正态分布 N(0.0,1.0²):\n  PDF at 1.0: 0.24197072451914337\n  CDF at 1.0: 0.841344746068543"},
        {{"stats_normal", "10, 2"}, "正态分布 N(10.0,2.0²) 的统计特性:\n  峰度: 0.0\n  偏度: 0.0"},
        {{"curve_fit", "[0,1,2,3], [1,3,5,7.1], [1,1]"},
         "拟合参数:\n  a0: 0.980000 ± 0.032404\n  a1: 2.030000 ± 0.017321\n拟合R²: 0.999854"},
        {{"curve_fit", "[1,2], [3,5], [0,0]"},
         "拟合参数:\n  a0: 1.000000 ± inf\n  a1: 2.000000 ± inf\n拟合R²: 1.000000"},
        {{"stats_descriptive", "[1,2,3,4,5]"},
         "描述性统计:\n  样本数: 5\n  最小值: 1\n  最大值: 5\n  均值: 3.0\n  方差: 2.5\n  偏度: 0.0\n  峰度: "
         "-1.3"},
        {{"stats_descriptive", "[2.5, 1, 4]"},
         "描述性统计:\n  样本数: 3\n  最小值: 1.0\n  最大值: 4.0\n  均值: 2.5\n  方差: 2.25\n  偏度: 0.0\n  "
         "峰度: -1.5"},
        {{"fft", "[1,2,3,4]"},
         "FFT结果:\n  频率 0.0000: 10.000000 + 0.000000j\n  频率 0.2500: -2.000000 + 2.000000j\n"
         "  频率 -0.5000: -2.000000 + 0.000000j\n  频率 -0.2500: -2.000000 + -2.000000j\n"},
        {{"interpolate", "[0,1,2], [0,10,20], 2.5"}, "插值结果: 在 x=2.5 处, y=25.0"},
        {{"interpolate", "[2,0,1], [20,0,10], -1"}, "插值结果: 在 x=-1.0 处, y=-10.0"},
        {{"integrate", "x, 0, 1, extra"}, "积分结果: 0.5\n误差估计: 5.551115123125783e-15"},
    };
    for (const auto& [in, expected] : cases)
        EXPECT_EQ(advanced_calculate(in.first, in.second), expected) << in.first;
}

TEST(AdvancedCalculate, ComplexEigenvaluesPrintWithJ) {
    const std::string out = advanced_calculate("eigen", "[[0,-1],[1,0]]");
    // Pure-imaginary eigenvalues print as "1j" and "-1j", and the eigenvectors carry imaginary
    // parts.
    EXPECT_NE(out.find("  λ1 = 1j\n  λ2 = -1j\n特征向量:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0.70710678"), std::string::npos) << out;
    EXPECT_NE(out.find("0.70710678j]"), std::string::npos) << out;
}

TEST(AdvancedCalculate, TooFewParameters) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"integrate", "错误：积分操作需要3个参数：表达式,下限,上限"},
        {"diff", "错误：微分操作需要2个参数：表达式,x值"},
        {"solve_root", "错误：求根操作需要3个参数：表达式,下限,上限"},
        {"optimize", "错误：极值操作需要3个参数：表达式,下限,上限"},
        {"eigen", "错误：特征值操作需要1个参数：矩阵（用嵌套列表表示）"},
        {"stats_normal", "错误：正态分布操作需要至少2个参数：均值,标准差[,x值]"},
        {"linalg_solve", "错误：线性方程组需要2个参数：系数矩阵,常数向量"},
        {"curve_fit", "错误：曲线拟合需要3个参数：x数据列表,y数据列表,初始参数"},
        {"stats_descriptive", "错误：描述性统计需要1个参数：数据列表"},
        {"stats_ttest", "错误：t检验需要2个参数：第一组数据,第二组数据"},
        {"fft", "错误：FFT需要1个参数：数据列表"},
        {"interpolate", "错误：插值需要3个参数：x列表,y列表,插值点"},
    };
    for (const auto& [op, text] : cases) {
        // An empty parameter list gives each operation's usage text.
        EXPECT_EQ(advanced_calculate(op, ""), text) << op;
        // Commas inside brackets do not split: a matrix or list stays one parameter.
        const std::string name = op;
        // The three skipped operations need only one parameter, so a single bracketed item would
        // be accepted by them.
        if (name != "eigen" && name != "stats_descriptive" && name != "fft") {
            EXPECT_EQ(advanced_calculate(op, "[[1,2],(3,4)]"), text) << op;
        }
    }
    // Two of three parameters still count as too few.
    EXPECT_EQ(advanced_calculate("integrate", "x**2, 0"), "错误：积分操作需要3个参数：表达式,下限,上限");
}

TEST(AdvancedCalculate, UnreadableParametersAndFailedComputations) {
    // Bounds must be plain numbers, so "pi" is not read, and the expression's names are limited,
    // so tan is undefined here.
    const std::vector<std::pair<std::pair<const char*, const char*>, std::string>> cases = {
        {{"integrate", "x**2, a, 2"}, "could not convert string to float: 'a'"},
        {{"integrate", "x**2, 0, pi"}, "could not convert string to float: 'pi'"},
        {{"integrate", "y**2, 0, 1"}, "name 'y' is not defined"},
        {{"integrate", "tan(x), 0, 1"}, "name 'tan' is not defined"},
        {{"integrate", "1/x, -1, 1"}, "float division by zero"},
        {{"diff", "sqrt(x), 0"}, "math domain error"},
        {{"solve_root", "x**2+1, -1, 1"}, "f(a) and f(b) must have different signs"},
        {{"optimize", "x, 5, -5"}, "The lower bound exceeds the upper bound."},
        {{"optimize", "x, 0, inf"}, "Optimization bounds must be finite scalars."},
        {{"eigen", "[[1,2],[3]]"}, "Last 2 dimensions of the array must be square"},
        {{"eigen", "[1,2]"}, "参数 '[1,2]' 应为嵌套列表表示的矩阵"},
        {{"linalg_solve", "[[1,2],[2,4]], [1,2]"}, "Singular matrix"},
        {{"linalg_solve", "[[1,0],[0,1]], [1,2,3]"}, "常数向量的长度 (3) 与矩阵阶数 (2) 不一致"},
        {{"stats_normal", "0, 0, 1"}, "标准差必须是正的有限数"},
        {{"stats_normal", "0, -1"}, "标准差必须是正的有限数"},
        {{"curve_fit", "[1,2], [1,2], [1,1,1]"},
         "The number of func parameters=3 must not exceed the number of data points=2"},
        {{"curve_fit", "[1,2,3], [1,2], [1]"}, "x 数据 (3 个) 与 y 数据 (2 个) 的个数不一致"},
        {{"stats_descriptive", "[]"}, "The input must not be empty."},
        {{"stats_descriptive", "[1, 'a']"}, "无法读取参数 '[1, 'a']'：invalid syntax"},
        {{"stats_descriptive", "5"}, "参数 '5' 应为方括号中的数字列表"},
        {{"fft", "[]"}, "Invalid number of FFT data points (0) specified."},
        {{"interpolate", "[1], [1], 1"}, "x and y arrays must have at least 2 entries"},
        {{"interpolate", "[1,2], [1], 1"},
         "x and y arrays must be equal in length along interpolation axis."},
    };
    for (const auto& [in, message] : cases)
        EXPECT_EQ(advanced_calculate(in.first, in.second), kFail + message + kCheck)
            << in.first << " " << in.second;
}

TEST(AdvancedCalculate, UnsupportedOperationListsAllTwelve) {
    // The list names the twelve operations in this order.
    EXPECT_EQ(advanced_calculate("integral", "x, 0, 1"),
              "错误：不支持的操作 'integral'\n支持的操作: integrate, diff, solve_root, optimize, eigen, "
              "stats_normal, linalg_solve, curve_fit, stats_descriptive, stats_ttest, fft, interpolate");
}

TEST(AdvancedCalculate, InfiniteBoundsAndReversedRange) {
    // Infinite bounds are accepted. Reversed bounds give the negated result, and equal bounds give
    // 0.0 with an error estimate of 0.0.
    EXPECT_EQ(advanced_calculate("integrate", "exp(-x**2), -inf, inf").rfind("积分结果: 1.77245385090551", 0),
              0u);
    EXPECT_EQ(advanced_calculate("integrate", "x, 1, 0").rfind("积分结果: -0.5\n", 0), 0u);
    EXPECT_EQ(advanced_calculate("integrate", "x, 1, 1"), "积分结果: 0.0\n误差估计: 0.0");
}

TEST(NumberFormat, ArraysAlignLikeTheNumericFacility) {
    // Elements share one width, and whole floats keep a trailing ".". Spread magnitudes switch the
    // whole array to exponent form, as with 0.1 beside -123.45… compared with -12.45….
    EXPECT_EQ(format_float_array({1.0, 2.5}), "[1.  2.5]");
    EXPECT_EQ(format_float_array({1e-05, 1.0}), "[1.e-05 1.e+00]");
    EXPECT_EQ(format_float_array({0.1, -12.456789123}), "[  0.1        -12.45678912]");
    EXPECT_EQ(format_float_array({0.1, -123.456789123}), "[ 1.00000000e-01 -1.23456789e+02]");
    EXPECT_EQ(format_float_array({1.0, NAN, -INFINITY}), "[  1.  nan -inf]");
    EXPECT_EQ(format_complex_array({{1, 2}, {3, -1}}), "[1.+2.j 3.-1.j]");
    EXPECT_EQ(format_complex_array({{0.5, 0.8660254037844386}, {1, 0}}), "[0.5+0.8660254j 1. +0.j       ]");
    // Twenty values wrap onto a second line that starts with a space.
    std::vector<double> many(20, 0.123456789);
    const std::string wrapped = format_float_array(many);
    EXPECT_EQ(wrapped.substr(0, 12), "[0.12345679 ");
    EXPECT_NE(wrapped.find("\n 0.12345679"), std::string::npos);
    // A single complex number prints as "2j" or "(1-0.5j)". Floats take their shortest round-trip
    // form, using an exponent for large and tiny values.
    EXPECT_EQ(format_complex({0, 2}), "2j");
    EXPECT_EQ(format_complex({1, -0.5}), "(1-0.5j)");
    EXPECT_EQ(format_float(1e22), "1e+22");
    EXPECT_EQ(format_float(123456789012345680.0), "1.2345678901234568e+17");
    EXPECT_EQ(format_float(5e-324), "5e-324");
}

}  // namespace
