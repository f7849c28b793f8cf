/*
 * Implements the two text-in, text-out calculator entry points. calculate evaluates one expression
 * in the Calculator dialect and renders the value with expr::to_text. advanced_calculate finds a
 * named operation in a static table, splits its parameter text at top-level commas, checks the
 * piece count and runs the entry's lambda. Each lambda parses its pieces (plain floats, lists or
 * matrices through the expression evaluator, or functions of x), calls a numeric routine and
 * formats the result. Both entry points reject certain substrings before parsing, and they turn
 * any thrown std::exception into an error string that is also logged under lcCalculate.
 */
#include "utilities/calculate_util.h"

#include <QLoggingCategory>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "utilities/calculate_expr.h"
#include "utilities/calculate_numeric.h"
#include "utilities/number_format.h"

Q_LOGGING_CATEGORY(lcCalculate, "calculate_util")

namespace lumora::utilities {

using expr::CalcError;
using expr::Dialect;
using expr::Expression;
using expr::Kind;
using expr::Value;

namespace {

// Plain case-sensitive substring search, so a word that merely contains a listed one is also
// caught: "profile" contains "file" and is rejected.
bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// Python's str.strip() for the ASCII white space a parameter text can carry.
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(ws);
    // Text made only of white space trims to an empty string.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Splits at the commas outside square brackets and parentheses.
std::vector<std::string> split_params(const std::string& params) {
    std::vector<std::string> out;
    // Empty parameter text yields no pieces at all, so every operation then reports too few
    // parameters.
    if (params.empty()) return out;
    int depth = 0;
    std::string cur;
    for (char c : params) {
        // Depth counts both bracket kinds together. In "x**2, 0, [1,2]" the comma inside the
        // brackets stays in the piece, giving "x**2", "0" and "[1,2]".
        if (c == '[' || c == '(') ++depth;
        if (c == ']' || c == ')') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last piece is always pushed, even when empty, so "a," gives two pieces and the second is
    // "".
    out.push_back(trim(cur));
    return out;
}

// A decimal number as the reference language's float() reads one.
double read_float(const std::string& piece) {
    const std::string s = trim(piece);
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The sign is stripped so the keyword checks and the digit scanner see only the body, but it
    // is copied to the front of clean.
    const std::string body =
        (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) ? lower.substr(1) : lower;
    const double sign = (!lower.empty() && lower[0] == '-') ? -1.0 : 1.0;
    if (body == "inf" || body == "infinity") return sign * INFINITY;
    // copysign keeps the sign on NaN, so "-nan" reads as a negative NaN.
    if (body == "nan") return std::copysign(NAN, sign);
    // digits [. digits] [e [sign] digits], with single underscores between digits
    size_t i = 0;
    bool digits = false;
    std::string clean = lower.substr(0, lower.size() - body.size());
    // The lambda returns -1 when an underscore does not sit between two digits, 1 when it consumed
    // at least one digit and 0 when it found none. Underscores are dropped from clean.
    auto run = [&] {
        bool any = false;
        while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '_')) {
            if (body[i] == '_') {
                if (!any || i + 1 >= body.size() || !std::isdigit(static_cast<unsigned char>(body[i + 1])))
                    return -1;
            } else {
                clean += body[i];
                any = true;
            }
            ++i;
        }
        return any ? 1 : 0;
    };
    int r = run();
    if (r < 0) goto bad;
    // An integer part or a fraction part alone is enough: ".5" and "5." are accepted, but "." is
    // not.
    digits = r > 0;
    if (i < body.size() && body[i] == '.') {
        clean += '.';
        ++i;
        r = run();
        if (r < 0) goto bad;
        digits = digits || r > 0;
    }
    if (!digits) goto bad;
    if (i < body.size() && body[i] == 'e') {
        clean += 'e';
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean += body[i++];
        // The exponent needs at least one digit, so "1e" and "1e+" fail.
        if (run() <= 0) goto bad;
    }
    // Any leftover character fails. "1_000.5e-3" becomes "1000.5e-3" and reads as 1.0005.
    if (i != body.size()) goto bad;
    // The text has already been checked against the grammar above, so strtod sees only a plain
    // decimal number.
    return std::strtod(clean.c_str(), nullptr);
bad:
    throw CalcError("could not convert string to float: '" + piece + "'");
}

Value read_value(const std::string& piece) {
    try {
        // A piece is evaluated as a full calculator expression, so "[1, 2*3]" is read as a list
        // with 6 as its second element.
        return Expression::parse(piece, Dialect::Calculator).evaluate();
    } catch (const CalcError& e) {
        throw CalcError("无法读取参数 '" + piece + "'：" + e.what());
    }
}

double number_of(const Value& v, const std::string& piece) {
    // Only integers and floats count as numbers; complex values and nested lists raise the error.
    if (v.kind == Kind::Int) return static_cast<double>(v.i);
    if (v.kind == Kind::Float) return v.re;
    throw CalcError("参数 '" + piece + "' 应为数字列表");
}

// A bracketed list of numbers. *all_int tells whether every element was an integer (such
// data keep printing as integers where the reference platform keeps an integer array).
std::vector<double> read_list(const std::string& piece, bool* all_int = nullptr) {
    const Value v = read_value(piece);
    if (v.kind != Kind::List) throw CalcError("参数 '" + piece + "' 应为方括号中的数字列表");
    std::vector<double> out;
    // An empty list reports all_int as true.
    bool ints = true;
    for (const Value& item : v.items) {
        out.push_back(number_of(item, piece));
        ints = ints && item.kind == Kind::Int;
    }
    if (all_int) *all_int = ints;
    return out;
}

std::vector<std::vector<double>> read_matrix(const std::string& piece) {
    const Value v = read_value(piece);
    if (v.kind != Kind::List) throw CalcError("参数 '" + piece + "' 应为嵌套列表表示的矩阵");
    std::vector<std::vector<double>> m;
    // Every row must itself be a list; row lengths are not compared here.
    for (const Value& row : v.items) {
        if (row.kind != Kind::List) throw CalcError("参数 '" + piece + "' 应为嵌套列表表示的矩阵");
        std::vector<double> r;
        for (const Value& item : row.items) r.push_back(number_of(item, piece));
        m.push_back(std::move(r));
    }
    return m;
}

numeric::RealFunction function_of_x(const std::string& text) {
    // The expression is parsed once. Holding it in a shared_ptr keeps the returned std::function
    // copyable while every copy evaluates the same parse.
    auto e = std::make_shared<Expression>(Expression::parse(text, Dialect::Function));
    return [e](double x) { return e->evaluate_real(x); };
}

std::string integral_text(double v, bool as_int) {
    // The integer form truncates toward zero through long long.
    return as_int ? std::to_string(static_cast<long long>(v)) : format_float(v);
}

std::string signed_imag(double v) {
    // "+ -0.500000j": the sign stays with the number after the plus.
    return format_fixed(v, 6) + "j";
}

struct Operation {
    // A lower bound only: extra pieces are ignored, except that stats_normal reads an optional
    // third.
    size_t min_params;
    const char* too_few;
    std::function<std::string(const std::vector<std::string>&)> run;
};

const std::vector<std::pair<std::string, Operation>>& operations() {
    // Built once on first use. Its order is also the order in which the unsupported-operation
    // message lists the names.
    static const std::vector<std::pair<std::string, Operation>> table = {
        {"integrate",
         {3, "错误：积分操作需要3个参数：表达式,下限,上限",
          [](const std::vector<std::string>& p) {
              const auto f = function_of_x(p[0]);
              const auto q = numeric::integrate(f, read_float(p[1]), read_float(p[2]));
              return "积分结果: " + format_float(q.value) + "\n误差估计: " + format_float(q.abs_error);
          }}},
        {"diff",
         {2, "错误：微分操作需要2个参数：表达式,x值",
          [](const std::vector<std::string>& p) {
              const auto f = function_of_x(p[0]);
              const double x = read_float(p[1]);
              // Central difference with step 1e-6. For x**2 at 3 it gives (9.000006 − 8.999994) /
              // 2e-6 = 6.
              const double h = 1e-06;
              return "导数结果: " + format_float((f(x + h) - f(x - h)) / (2 * h));
          }}},
        {"solve_root",
         {3, "错误：求根操作需要3个参数：表达式,下限,上限",
          [](const std::vector<std::string>& p) {
              const auto f = function_of_x(p[0]);
              return "方程根: " + format_float(numeric::brent_root(f, read_float(p[1]), read_float(p[2])));
          }}},
        {"optimize",
         {3, "错误：极值操作需要3个参数：表达式,下限,上限",
          [](const std::vector<std::string>& p) {
              const auto f = function_of_x(p[0]);
              // The maximum is found by minimising −f, and the reported value negates fx back. The
              // lambda captures f by reference, which only works because the minimisation finishes
              // inside this call.
              const auto m = numeric::bounded_minimum([&](double x) { return -f(x); }, read_float(p[1]),
                                                      read_float(p[2]));
              return "最大值: " + format_float(-m.fx) + ", x: " + format_float(m.x) +
                     "\n函数迭代次数: " + std::to_string(m.evaluations);
          }}},
        {"eigen",
         {1, "错误：特征值操作需要1个参数：矩阵（用嵌套列表表示）",
          [](const std::vector<std::string>& p) {
              const auto r = numeric::eigen(read_matrix(p[0]));
              bool real = true;
              // Real formatting is chosen only when every eigenvalue has an imaginary part of
              // exactly zero. In that case the vectors are also printed by their real parts alone.
              for (const auto& v : r.values) real = real && v.imag() == 0;
              std::string out = "特征值:";
              for (size_t i = 0; i < r.values.size(); ++i)
                  out += "\n  λ" + std::to_string(i + 1) + " = " +
                         (real ? format_float(r.values[i].real()) : format_complex(r.values[i]));
              out += "\n特征向量:";
              for (size_t i = 0; i < r.vectors.size(); ++i) {
                  std::string text;
                  if (real) {
                      std::vector<double> re;
                      for (const auto& c : r.vectors[i]) re.push_back(c.real());
                      text = format_float_array(re);
                  } else {
                      text = format_complex_array(r.vectors[i]);
                  }
                  out += "\n  v" + std::to_string(i + 1) + " = " + text;
              }
              return out;
          }}},
        {"stats_normal",
         {2, "错误：正态分布操作需要至少2个参数：均值,标准差[,x值]",
          [](const std::vector<std::string>& p) {
              const double mean = read_float(p[0]), sd = read_float(p[1]);
              // Writing !(sd > 0) also rejects NaN, which fails every comparison.
              if (!(sd > 0) || !std::isfinite(sd)) throw CalcError("标准差必须是正的有限数");
              const std::string head = "正态分布 N(" + format_float(mean) + "," + format_float(sd) + "²)";
              // With only two parameters the output is fixed text reporting kurtosis and skewness
              // as 0.0.
              if (p.size() < 3) return head + " 的统计特性:\n  峰度: 0.0\n  偏度: 0.0";
              const double x = read_float(p[2]);
              return head + ":\n  PDF at " + format_float(x) + ": " +
                     format_float(numeric::normal_pdf(x, mean, sd)) + "\n  CDF at " + format_float(x) + ": " +
                     format_float(numeric::normal_cdf(x, mean, sd));
          }}},
        {"linalg_solve",
         {2, "错误：线性方程组需要2个参数：系数矩阵,常数向量",
          [](const std::vector<std::string>& p) {
              return "方程组解 x: " +
                     format_float_array(numeric::linear_solve(read_matrix(p[0]), read_list(p[1])));
          }}},
        {"curve_fit",
         {3, "错误：曲线拟合需要3个参数：x数据列表,y数据列表,初始参数",
          [](const std::vector<std::string>& p) {
              const auto x = read_list(p[0]);
              const auto y = read_list(p[1]);
              const Value init = read_value(p[2]);
              // The initial parameters only set how many coefficients are fitted: the length of a
              // list, or 1 for a scalar. Their values are never used.
              size_t count = 1;
              if (init.kind == Kind::List)
                  count = init.items.size();
              else if (init.kind == Kind::Complex)
                  throw CalcError("初始参数应为数字或数字列表");
              const auto fit = numeric::polynomial_fit(x, y, count);
              std::string out = "拟合参数:\n";
              for (size_t i = 0; i < fit.coefficients.size(); ++i)
                  out += "  a" + std::to_string(i) + ": " + format_fixed(fit.coefficients[i], 6) + " ± " +
                         format_fixed(fit.standard_errors[i], 6) + "\n";
              return out + "拟合R²: " + format_fixed(fit.r_squared, 6);
          }}},
        {"stats_descriptive",
         {1, "错误：描述性统计需要1个参数：数据列表",
          [](const std::vector<std::string>& p) {
              // When every input is an integer, min and max print as integers while the other
              // statistics stay floats.
              bool ints = false;
              const auto d = numeric::describe(read_list(p[0], &ints));
              return "描述性统计:\n  样本数: " + std::to_string(d.count) +
                     "\n  最小值: " + integral_text(d.min, ints) +
                     "\n  最大值: " + integral_text(d.max, ints) + "\n  均值: " + format_float(d.mean) +
                     "\n  方差: " + format_float(d.variance) + "\n  偏度: " + format_float(d.skewness) +
                     "\n  峰度: " + format_float(d.kurtosis);
          }}},
        {"stats_ttest",
         {2, "错误：t检验需要2个参数：第一组数据,第二组数据",
          [](const std::vector<std::string>& p) {
              const auto r = numeric::t_test_independent(read_list(p[0]), read_list(p[1]));
              return "独立样本t检验:\n  t统计量: " + format_float(r.t) + "\n  p值: " + format_float(r.p) +
                     "\n  " + (r.p < 0.05 ? "拒绝原假设" : "无法拒绝原假设") + " (α=0.05)";
          }}},
        {"fft",
         {1, "错误：FFT需要1个参数：数据列表",
          [](const std::vector<std::string>& p) {
              const auto data = read_list(p[0]);
              const auto bins = numeric::fft(data);
              // The frequencies come from the sample count, with spacing 1, and are printed to
              // four decimals next to each bin.
              const auto freq = numeric::fft_frequencies(data.size());
              std::string out = "FFT结果:\n";
              for (size_t k = 0; k < bins.size(); ++k)
                  out += "  频率 " + format_fixed(freq[k], 4) + ": " + format_fixed(bins[k].real(), 6) +
                         " + " + signed_imag(bins[k].imag()) + "\n";
              return out;
          }}},
        {"interpolate",
         {3, "错误：插值需要3个参数：x列表,y列表,插值点",
          [](const std::vector<std::string>& p) {
              const double at = read_float(p[2]);
              const double y = numeric::interpolate_linear(read_list(p[0]), read_list(p[1]), at);
              return "插值结果: 在 x=" + format_float(at) + " 处, y=" + format_float(y);
          }}},
    };
    return table;
}

}  // namespace

std::string calculate(const std::string& expression) {
    // This list includes "eval" but not "__"; advanced_calculate's list is the other way round.
    if (contains_any(expression, {"import", "exec", "eval", "open", "file"}))
        return "错误：表达式包含非法关键字";
    try {
        // Any std::exception, not only CalcError, is turned into the error text.
        return expr::to_text(Expression::parse(expression, Dialect::Calculator).evaluate());
    } catch (const std::exception& e) {
        qCInfo(lcCalculate) << "calculation failed:" << e.what();
        return std::string("错误：计算失败 - ") + e.what();
    }
}

std::string advanced_calculate(const std::string& operation, const std::string& params) {
    if (contains_any(operation + params, {"import", "exec", "open", "file", "__"}))
        return "错误：表达式包含非法关键字";
    const auto& table = operations();
    // Linear search by exact, case-sensitive name.
    for (const auto& [name, op] : table) {
        if (name != operation) continue;
        try {
            const auto pieces = split_params(params);
            // Too few pieces returns the operation's own message without the calculation-failed
            // prefix.
            if (pieces.size() < op.min_params) return op.too_few;
            return op.run(pieces);
        } catch (const std::exception& e) {
            qCInfo(lcCalculate) << "operation" << operation.c_str() << "failed:" << e.what();
            // Only failures inside a matched operation reach here; an unknown name falls through
            // to the message below.
            return std::string("错误：计算失败 - ") + e.what() + "\n请检查参数格式是否正确";
        }
    }
    std::string names;
    // Names are joined with ", " in table order.
    for (const auto& entry : table) names += (names.empty() ? "" : ", ") + entry.first;
    return "错误：不支持的操作 '" + operation + "'\n支持的操作: " + names;
}

}  // namespace lumora::utilities
