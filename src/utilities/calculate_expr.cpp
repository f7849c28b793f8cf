/*
 * Parses and evaluates small arithmetic expressions in the manner of Python: 64-bit integers that
 * fail on overflow, floats, complex results from negative bases, and tuples or lists as function
 * arguments. Parser is a recursive-descent parser that reads tokens on demand. It appends nodes to
 * the Expression's flat node vector, children before parents, and root_ holds the top node.
 * evaluate walks that vector recursively from root_, binding Var nodes to the given x, while arith
 * and call apply the operators and functions. The Dialect limits which functions and names exist.
 * Every error is a CalcError carrying a Python-style message.
 */
#include "utilities/calculate_expr.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "utilities/number_format.h"

namespace lumora::utilities::expr {

namespace {

// The enum order is the index into kFuncNames and the func value stored in Call nodes; FuncCount
// sizes the name table.
enum Func { Sqrt, Sin, Cos, Tan, Exp, Log10, Log, Abs, Round, Min, Max, Sum, Len, FuncCount };
const char* const kFuncNames[FuncCount] = {"sqrt", "sin",   "cos", "tan", "exp", "log10", "log",
                                           "abs",  "round", "min", "max", "sum", "len"};

// In the Function dialect only sqrt, sin, cos, exp and log can be called. Any other function name
// then reaches name_node and fails as undefined.
bool func_allowed(Func f, Dialect d) {
    if (d == Dialect::Calculator) return true;
    return f == Sin || f == Cos || f == Exp || f == Log || f == Sqrt;
}

// Deep nesting is refused long before the parser's recursion could exhaust the stack.
constexpr int kMaxDepth = 200;

const char* type_name(const Value& v) {
    switch (v.kind) {
        case Kind::Int:
            return "int";
        case Kind::Float:
            return "float";
        case Kind::Complex:
            return "complex";
        case Kind::List:
            return "list";
    }
    return "?";
}

// All failures pass through here and leave as CalcError.
[[noreturn]] void fail(const std::string& message) {
    throw CalcError(message);
}

[[noreturn]] void overflow() {
    fail("整数溢出：结果超出 64 位整数范围");
}

}  // namespace

class Parser {
  public:
    // s_ is held by reference, so the text must outlive the parser; Expression::parse uses it only
    // within the one call.
    Parser(const std::string& text, Dialect dialect, Expression& out)
        : s_(text), dialect_(dialect), out_(out) {}

    // Reads the first token. Empty or blank input is a syntax error before any node is made, and
    // tokens left over after a complete expression are reported by syntax_error.
    void run() {
        next();
        if (tok_ == End) fail("invalid syntax");
        out_.root_ = expression();
        if (tok_ != End) syntax_error();
    }

  private:
    enum Tok {
        End,
        Num,
        Name,
        Plus,
        Minus,
        Star,
        Slash,
        DSlash,
        Percent,
        DStar,
        LPar,
        RPar,
        LBr,
        RBr,
        Comma
    };

    // At the end of input with a bracket still open, the message names the most recently opened
    // bracket: "(1, 2" reports that '(' was never closed.
    [[noreturn]] void syntax_error() {
        if (tok_ == End && open_ > 0) fail("'" + std::string(1, open_char_) + "' was never closed");
        fail("invalid syntax");
    }

    // Nodes are only appended, so a node's children always have smaller indices than the node
    // itself; the return value is the new node's index.
    int add(Expression::Node n) {
        out_.nodes_.push_back(std::move(n));
        return static_cast<int>(out_.nodes_.size()) - 1;
    }

    void next() {
        while (pos_ < s_.size() && std::strchr(" \t\r\n\f\v", s_[pos_]) && s_[pos_] != '\0') ++pos_;
        // After skipping whitespace, running off the end makes the token End.
        if (pos_ >= s_.size()) {
            tok_ = End;
            return;
        }
        const char c = s_[pos_];
        // A number starts with a digit, or with a dot followed by a digit. So ".5" is a number,
        // while a lone dot reaches the '.' case below.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
            number();
            return;
        }
        // Names are letters, digits and underscores, starting with a letter or an underscore.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            const size_t start = pos_;
            while (pos_ < s_.size() &&
                   (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
                ++pos_;
            text_ = s_.substr(start, pos_ - start);
            tok_ = Name;
            return;
        }
        // pos_ moves past the operator character before two() checks for a doubled one, so ** and
        // // become single tokens.
        ++pos_;
        auto two = [&](char second) {
            if (pos_ < s_.size() && s_[pos_] == second) {
                ++pos_;
                return true;
            }
            return false;
        };
        switch (c) {
            case '+':
                tok_ = Plus;
                return;
            case '-':
                tok_ = Minus;
                return;
            case '*':
                tok_ = two('*') ? DStar : Star;
                return;
            case '/':
                tok_ = two('/') ? DSlash : Slash;
                return;
            case '%':
                tok_ = Percent;
                return;
            case '(':
                tok_ = LPar;
                return;
            case ')':
                tok_ = RPar;
                return;
            case '[':
                tok_ = LBr;
                return;
            case ']':
                tok_ = RBr;
                return;
            case ',':
                tok_ = Comma;
                return;
            // A dot that does not start a number, as after the name in "x.y", is refused.
            case '.':
                fail("attribute access is not allowed");
            default:
                fail("invalid syntax");
        }
    }

    // Scans digits with single underscores between them, then an optional fraction and an optional
    // exponent; underscores are stripped before conversion. "1_000" gives int 1000, "1__0" and
    // "1_" fail, and "2." and "1e3" give floats.
    void number() {
        const size_t start = pos_;
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < s_.size() &&
                   (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
                // An underscore must be followed directly by a digit.
                if (s_[pos_] == '_' &&
                    (pos_ + 1 >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))))
                    fail("invalid decimal literal");
                ++pos_;
            }
            return pos_ > from;
        };
        digits();
        bool is_float = false;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            is_float = true;
            ++pos_;
            // An underscore right after the decimal point is refused, as in "1._5".
            if (pos_ < s_.size() && s_[pos_] == '_') fail("invalid decimal literal");
            digits();
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            size_t save = pos_;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            // An 'e' without exponent digits is rolled back, so the letter check below rejects it:
            // "1e" and "1e+" fail as invalid literals.
            if (!digits()) {
                pos_ = save;
            } else {
                is_float = true;
            }
        }
        // A letter or underscore stuck to the number, as in "2x", makes the literal invalid.
        if (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            fail("invalid decimal literal");
        std::string lit;
        for (size_t k = start; k < pos_; ++k)
            if (s_[k] != '_') lit += s_[k];
        tok_ = Num;
        if (is_float) {
            value_ = Value::of_float(std::strtod(lit.c_str(), nullptr));
            return;
        }
        // Integers with a leading zero are refused unless every digit is zero: "007" fails, while
        // "000" gives 0.
        if (lit.size() > 1 && lit[0] == '0' && lit.find_first_not_of('0') != std::string::npos)
            fail("leading zeros in decimal integer literals are not permitted");
        // errno is reset so that ERANGE reflects this call. Values above INT64_MAX, such as
        // 9223372036854775808, count as an overflow even though they fit in unsigned.
        errno = 0;
        const unsigned long long u = std::strtoull(lit.c_str(), nullptr, 10);
        if (errno == ERANGE || u > static_cast<unsigned long long>(INT64_MAX)) overflow();
        value_ = Value::of_int(static_cast<int64_t>(u));
    }

    // Depth counts unary signs, exponents, and bracket or call nesting together; the 201st level
    // fails.
    void enter() {
        if (++depth_ > kMaxDepth) fail("too many nested parentheses");
    }
    void leave() { --depth_; }

    // expression := term (('+' | '-') term)*
    int expression() {
        // Left-associative: "1-2-3" builds Sub(Sub(1,2),3).
        int left = term();
        while (tok_ == Plus || tok_ == Minus) {
            const auto op = tok_ == Plus ? Expression::Node::Add : Expression::Node::Sub;
            next();
            const int right = term();
            left = binary(op, left, right);
        }
        return left;
    }

    // term := unary (('*' | '/' | '//' | '%') unary)*
    int term() {
        int left = unary();
        for (;;) {
            Expression::Node::Op op;
            if (tok_ == Star)
                op = Expression::Node::Mul;
            else if (tok_ == Slash)
                op = Expression::Node::Div;
            else if (tok_ == DSlash)
                op = Expression::Node::FloorDiv;
            else if (tok_ == Percent)
                op = Expression::Node::Mod;
            else
                return left;
            next();
            const int right = unary();
            left = binary(op, left, right);
        }
    }

    // unary := ('+' | '-') unary | power
    int unary() {
        // A sign applies to the whole power that follows, so "-2**2" is Neg(Pow(2,2)), which is
        // -4.
        if (tok_ == Plus || tok_ == Minus) {
            enter();
            const auto op = tok_ == Plus ? Expression::Node::Pos : Expression::Node::Neg;
            next();
            Expression::Node n;
            n.op = op;
            n.a = unary();
            leave();
            return add(std::move(n));
        }
        return power();
    }

    // power := primary ['**' unary]  (right-associative; binds tighter than a unary sign on its left)
    int power() {
        // The exponent is parsed by unary, so it may carry a sign and chains right to left:
        // "2**-1" is Pow(2,Neg(1)), and "2**3**2" is 2**9 = 512.
        const int base = primary();
        if (tok_ != DStar) return base;
        next();
        enter();
        const int exponent = unary();
        leave();
        return binary(Expression::Node::Pow, base, exponent);
    }

    int binary(Expression::Node::Op op, int a, int b) {
        Expression::Node n;
        n.op = op;
        n.a = a;
        n.b = b;
        return add(std::move(n));
    }

    // primary := name '(' args ')' | atom; only the allowed functions can be called.
    int primary() {
        int node;
        // A name that is a function allowed in this dialect must be followed by '('. Any other
        // name becomes a constant or the variable, or fails as undefined.
        if (tok_ == Name) {
            const std::string name = text_;
            next();
            const int func = function_index(name);
            if (func >= 0) {
                if (tok_ != LPar) fail("function '" + name + "' must be called");
                return call_node(func);
            }
            node = name_node(name);
        } else {
            node = atom();
        }
        // A '(' after an operand that is not a function is refused with a message naming the
        // operand's type: "2(3)" reports 'int' and "x(1)" reports 'float'.
        if (tok_ == LPar) {
            const Expression::Node& n = out_.nodes_[node];
            const char* what = n.op == Expression::Node::Number  ? type_name(n.literal)
                               : n.op == Expression::Node::Var   ? "float"
                               : n.op == Expression::Node::Tuple ? "tuple"
                                                                 : "number";
            fail(std::string("'") + what + "' object is not callable");
        }
        // Indexing with brackets is refused.
        if (tok_ == LBr) fail("invalid syntax");
        return node;
    }

    // Linear search through the names, filtered by dialect; -1 when the name is unknown or not
    // allowed.
    int function_index(const std::string& name) const {
        for (int f = 0; f < FuncCount; ++f)
            if (name == kFuncNames[f] && func_allowed(static_cast<Func>(f), dialect_)) return f;
        return -1;
    }

    // Arguments are comma-separated expressions up to ')'. A trailing comma is accepted, so
    // "max(1,2,)" has two arguments, and "f()" has none, which call then rejects by count.
    int call_node(int func) {
        enter();
        ++open_;
        open_char_ = '(';
        next();
        std::vector<int> args;
        while (tok_ != RPar) {
            args.push_back(expression());
            if (tok_ == Comma)
                next();
            else if (tok_ != RPar)
                syntax_error();
        }
        --open_;
        leave();
        next();
        Expression::Node n;
        n.op = Expression::Node::Call;
        n.func = func;
        n.args = std::move(args);
        return add(std::move(n));
    }

    int atom() {
        switch (tok_) {
            case Num: {
                Expression::Node n;
                n.op = Expression::Node::Number;
                n.literal = value_;
                next();
                return add(std::move(n));
            }
            case LPar:
            case LBr: {
                // Parentheses and brackets share one loop. Only '(' with a single item and no
                // comma is plain grouping, so "(1)" is the item itself, while "(1,)", "()" and
                // "[1]" become Tuple nodes.
                const bool bracket = tok_ == LBr;
                const Tok close = bracket ? RBr : RPar;
                enter();
                ++open_;
                open_char_ = bracket ? '[' : '(';
                next();
                std::vector<int> items;
                bool comma = false;
                while (tok_ != close) {
                    items.push_back(expression());
                    if (tok_ == Comma) {
                        comma = true;
                        next();
                    } else if (tok_ != close) {
                        syntax_error();
                    }
                }
                --open_;
                leave();
                next();
                if (!bracket && items.size() == 1 && !comma) return items[0];
                Expression::Node n;
                n.op = Expression::Node::Tuple;
                n.args = std::move(items);
                return add(std::move(n));
            }
            default:
                syntax_error();
        }
    }

    int name_node(const std::string& name) {
        Expression::Node n;
        // pi and e become float literals; x is a variable only in the Function dialect.
        if (name == "pi" || name == "e") {
            n.op = Expression::Node::Number;
            n.literal = Value::of_float(name == "pi" ? 3.141592653589793 : 2.718281828459045);
            return add(std::move(n));
        }
        if (name == "x" && dialect_ == Dialect::Function) {
            n.op = Expression::Node::Var;
            return add(std::move(n));
        }
        fail("name '" + name + "' is not defined");
    }

    const std::string& s_;
    Dialect dialect_;
    Expression& out_;
    // tok_ is the current token, with text_ filled for a Name and value_ for a Num. open_ counts
    // unclosed brackets, and open_char_ keeps the latest opener for the error message.
    size_t pos_ = 0;
    Tok tok_ = End;
    std::string text_;
    Value value_;
    int depth_ = 0;
    int open_ = 0;
    char open_char_ = '(';
};

// The parser fills e's nodes; a failure throws before e is returned.
Expression Expression::parse(const std::string& text, Dialect dialect) {
    Expression e;
    Parser(text, dialect, e).run();
    return e;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

namespace {

using cplx = std::complex<double>;

// An Int converts to double and may lose precision above 2^53; for Float and Complex the real part
// is taken.
double as_double(const Value& v) {
    return v.kind == Kind::Int ? static_cast<double>(v.i) : v.re;
}
cplx as_complex(const Value& v) {
    return v.kind == Kind::Complex ? cplx(v.re, v.im) : cplx(as_double(v), 0.0);
}

const char* op_symbol(Expression::Node::Op op) {
    switch (op) {
        case Expression::Node::Add:
            return "+";
        case Expression::Node::Sub:
            return "-";
        case Expression::Node::Mul:
            return "*";
        case Expression::Node::Div:
            return "/";
        case Expression::Node::FloorDiv:
            return "//";
        case Expression::Node::Mod:
            return "%";
        default:
            // Any other operator, in practice Pow, is named "** or pow()" in messages.
            return "** or pow()";
    }
}

[[noreturn]] void bad_operands(Expression::Node::Op op, const Value& a, const Value& b) {
    fail(std::string("unsupported operand type(s) for ") + op_symbol(op) + ": '" + type_name(a) + "' and '" +
         type_name(b) + "'");
}

// Exact quotient of two integers rounded once to the nearest double.
double int_true_divide(int64_t a, int64_t b) {
    // Below 2^53 both operands convert exactly, so a single double division rounds once. Larger
    // operands are divided in long double, which keeps them exact where long double has a 64-bit
    // mantissa.
    constexpr int64_t kExact = int64_t(1) << 53;
    if (a > -kExact && a < kExact && b > -kExact && b < kExact)
        return static_cast<double>(a) / static_cast<double>(b);
    return static_cast<double>(static_cast<long double>(a) / static_cast<long double>(b));
}

// C++ division truncates toward zero, so when the operands differ in sign and there is a
// remainder, the quotient moves down by one: -7 // 2 truncates to -3, then becomes -4. INT64_MIN
// // -1 does not fit and overflows.
int64_t int_floor_div(int64_t a, int64_t b) {
    if (b == 0) fail("integer division or modulo by zero");
    if (a == INT64_MIN && b == -1) overflow();
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// b == -1 returns 0 at once, because INT64_MIN % -1 is undefined. The remainder takes the
// divisor's sign: -7 % 3 is -1 in C++ and is adjusted to 2.
int64_t int_mod(int64_t a, int64_t b) {
    if (b == 0) fail("integer modulo by zero");
    if (b == -1) return 0;
    int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// Square-and-multiply with checked products. For 3**5 the exponent bits 101 give result 3, then
// 3*81 = 243. The base is squared only while bits remain, so squaring past the last bit cannot
// cause an overflow.
int64_t int_pow(int64_t base, int64_t exp) {
    int64_t result = 1;
    while (exp > 0) {
        if (exp & 1)
            if (__builtin_mul_overflow(result, base, &result)) overflow();
        exp >>= 1;
        if (exp > 0 && __builtin_mul_overflow(base, base, &base)) overflow();
    }
    return result;
}

// fmod gives a remainder with the dividend's sign, and the quotient is shifted when that sign
// differs from the divisor's. It is then snapped to the nearest integer to absorb rounding, and a
// zero quotient keeps the sign of vx/wx. For -7.0 // 2.0: mod -1, div -3, then -4.
double float_floor_div(double vx, double wx) {
    if (wx == 0) fail("float floor division by zero");
    double mod = std::fmod(vx, wx);
    double div = (vx - mod) / wx;
    if (mod != 0) {
        if ((wx < 0) != (mod < 0)) div -= 1.0;
    }
    double floordiv;
    if (div != 0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, vx / wx);
    }
    return floordiv;
}

// The result takes the divisor's sign: -7.0 % 2.0 has fmod -1, plus 2 gives 1.0. An exact zero
// also takes the divisor's sign.
double float_mod(double vx, double wx) {
    if (wx == 0) fail("float modulo");
    double mod = std::fmod(vx, wx);
    if (mod != 0) {
        if ((wx < 0) != (mod < 0)) mod += wx;
    } else {
        mod = std::copysign(0.0, wx);
    }
    return mod;
}

cplx c_prod(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Scales by the larger component of b so the denominator stays in range. A zero divisor fails, and
// only NaN components in b reach the NaN result at the end.
cplx c_quot(cplx a, cplx b) {
    const double abs_breal = std::fabs(b.real()), abs_bimag = std::fabs(b.imag());
    if (abs_breal >= abs_bimag) {
        if (abs_breal == 0.0) fail("complex division by zero");
        const double ratio = b.imag() / b.real();
        const double denom = b.real() + b.imag() * ratio;
        return {(a.real() + a.imag() * ratio) / denom, (a.imag() - a.real() * ratio) / denom};
    }
    if (abs_bimag >= abs_breal) {
        const double ratio = b.real() / b.imag();
        const double denom = b.real() * ratio + b.imag();
        return {(a.real() * ratio + a.imag()) / denom, (a.imag() * ratio - a.real()) / denom};
    }
    return {NAN, NAN};
}

// General power in polar form. The modulus is |a|^Re(b) divided by e^(arg(a)·Im(b)), and the phase
// is arg(a)·Re(b) + Im(b)·ln|a|. A zero exponent gives 1 even for a zero base; a zero base with a
// negative or complex exponent fails.
cplx c_pow(cplx a, cplx b) {
    if (b.real() == 0. && b.imag() == 0.) return {1., 0.};
    if (a.real() == 0. && a.imag() == 0.) {
        if (b.imag() != 0. || b.real() < 0.) fail("0.0 to a negative or complex power");
        return {0., 0.};
    }
    const double vabs = std::hypot(a.real(), a.imag());
    double len = std::pow(vabs, b.real());
    const double at = std::atan2(a.imag(), a.real());
    double phase = at * b.real();
    if (b.imag() != 0.0) {
        len /= std::exp(at * b.imag());
        phase += b.imag() * std::log(vabs);
    }
    return {len * std::cos(phase), len * std::sin(phase)};
}

cplx complex_power(cplx a, cplx b) {
    cplx p;
    // Integral real exponents up to 100 in size use repeated squaring, and a negative one inverts
    // the product: (1+1j)**2 gives 2j, and **-2 gives 1/(2j) = -0.5j. An exponent of 0 skips the
    // loop and gives 1.
    if (b.imag() == 0. && b.real() == std::floor(b.real()) && std::fabs(b.real()) <= 100.0) {
        long n = static_cast<long>(b.real());
        const long un = n > 0 ? n : -n;
        cplx r(1., 0.), x = a;
        long mask = 1;
        while (mask > 0 && un >= mask) {
            if (un & mask) r = c_prod(r, x);
            mask <<= 1;
            x = c_prod(x, x);
        }
        p = n > 0 ? r : c_quot(cplx(1., 0.), r);
    } else {
        p = c_pow(a, b);
    }
    // An infinite component from either path is an error.
    if (std::isinf(p.real()) || std::isinf(p.imag())) fail("complex exponentiation");
    return p;
}

// True only for odd integral values: 3.0 and -3.0 yes, 2.0 and 3.5 no.
bool is_odd_integer(double w) {
    return std::fmod(std::fabs(w), 2.0) == 1.0;
}

// Handles the special cases before pow. Anything to the power 0 is 1.0, and 1 to the power NaN is
// 1.0. Infinite exponents compare |x| with 1, infinite bases keep their sign only for odd integral
// exponents, and 0.0 to a negative power fails. A negative base with a non-integral exponent turns
// complex: (-8.0)**0.5 gives a complex value.
Value float_power(double iv, double iw) {
    if (iw == 0) return Value::of_float(1.0);
    if (std::isnan(iv)) return Value::of_float(iv);
    if (std::isnan(iw)) return Value::of_float(iv == 1.0 ? 1.0 : iw);
    if (std::isinf(iw)) {
        iv = std::fabs(iv);
        if (iv == 1.0) return Value::of_float(1.0);
        // 2**inf gives inf, 0.5**inf gives 0.0, and 2**-inf gives 0.0.
        if ((iw > 0.0) == (iv > 1.0)) return Value::of_float(std::fabs(iw));
        return Value::of_float(0.0);
    }
    if (std::isinf(iv)) {
        const bool odd = is_odd_integer(iw);
        if (iw > 0.) return Value::of_float(odd ? iv : std::fabs(iv));
        return Value::of_float(odd ? std::copysign(0.0, iv) : 0.0);
    }
    if (iv == 0.0) {
        const bool odd = is_odd_integer(iw);
        if (iw < 0.0) fail("0.0 cannot be raised to a negative power");
        return Value::of_float(odd ? iv : 0.0);
    }
    bool negate = false;
    // A negative base with an integral exponent is raised as positive, and the sign comes back for
    // odd exponents: (-2.0)**3.0 is -(2**3) = -8.0.
    if (iv < 0.0) {
        if (iw != std::floor(iw)) return Value::of_complex(complex_power(cplx(iv, 0.), cplx(iw, 0.)));
        iv = -iv;
        negate = is_odd_integer(iw);
    }
    if (iv == 1.0) return Value::of_float(negate ? -1.0 : 1.0);
    double ix = std::pow(iv, iw);
    // An infinite result from finite operands is a range error.
    if (std::isinf(ix)) fail("(34, 'Numerical result out of range')");
    return Value::of_float(negate ? -ix : ix);
}

// The operand kinds decide the arithmetic. Two ints stay exact with overflow checks, except that /
// always gives a float and ** with a negative exponent goes through float_power. Any complex
// operand makes the operation complex, where // and % fail; otherwise both are taken as doubles.
// Lists are refused for every operator.
Value arith(Expression::Node::Op op, const Value& a, const Value& b) {
    using N = Expression::Node;
    if (a.kind == Kind::List || b.kind == Kind::List) bad_operands(op, a, b);
    if (a.kind == Kind::Int && b.kind == Kind::Int) {
        int64_t r = 0;
        switch (op) {
            case N::Add:
                if (__builtin_add_overflow(a.i, b.i, &r)) overflow();
                return Value::of_int(r);
            case N::Sub:
                if (__builtin_sub_overflow(a.i, b.i, &r)) overflow();
                return Value::of_int(r);
            case N::Mul:
                if (__builtin_mul_overflow(a.i, b.i, &r)) overflow();
                return Value::of_int(r);
            case N::Div:
                if (b.i == 0) fail("division by zero");
                return Value::of_float(int_true_divide(a.i, b.i));
            case N::FloorDiv:
                return Value::of_int(int_floor_div(a.i, b.i));
            case N::Mod:
                return Value::of_int(int_mod(a.i, b.i));
            case N::Pow:
                // 2 ** -1 gives the float 0.5, not an int.
                if (b.i < 0) return float_power(static_cast<double>(a.i), static_cast<double>(b.i));
                return Value::of_int(int_pow(a.i, b.i));
            default:
                break;
        }
    }
    if (a.kind == Kind::Complex || b.kind == Kind::Complex) {
        const cplx x = as_complex(a), y = as_complex(b);
        switch (op) {
            case N::Add:
                return Value::of_complex({x.real() + y.real(), x.imag() + y.imag()});
            case N::Sub:
                return Value::of_complex({x.real() - y.real(), x.imag() - y.imag()});
            case N::Mul:
                return Value::of_complex(c_prod(x, y));
            case N::Div:
                return Value::of_complex(c_quot(x, y));
            case N::Pow:
                return Value::of_complex(complex_power(x, y));
            default:
                bad_operands(op, a, b);
        }
    }
    // Here neither operand is complex or a list, and at least one is a float.
    const double x = as_double(a), y = as_double(b);
    switch (op) {
        case N::Add:
            return Value::of_float(x + y);
        case N::Sub:
            return Value::of_float(x - y);
        case N::Mul:
            return Value::of_float(x * y);
        case N::Div:
            if (y == 0) fail("float division by zero");
            return Value::of_float(x / y);
        case N::FloorDiv:
            return Value::of_float(float_floor_div(x, y));
        case N::Mod:
            return Value::of_float(float_mod(x, y));
        case N::Pow:
            return float_power(x, y);
        default:
            fail("invalid syntax");
    }
}

// ---------------------------------------------------------------------------------------------
// Functions

double real_arg(const Value& v) {
    // Only int and float count as real; complex and list arguments fail.
    if (v.kind == Kind::Int || v.kind == Kind::Float) return as_double(v);
    fail(std::string("must be real number, not ") + type_name(v));
}

// Called here only with n = 1, which the message's wording assumes.
void expect_args(const char* name, const std::vector<Value>& args, size_t n) {
    if (args.size() != n)
        fail(std::string("math.") + name + "() takes exactly one argument (" + std::to_string(args.size()) +
             " given)");
}

// The math module's guard: a NaN from a number is a domain error, an infinity from a finite
// number a range error for functions that can overflow and a domain error for the others.
double math_1(double x, double (*fn)(double), bool can_overflow) {
    // sqrt(-1) gives NaN from a number, a domain error; exp(1000) gives inf from a finite number,
    // a range error; sin(inf) gives NaN from a non-NaN input, also a domain error. A NaN argument
    // passes through.
    const double r = fn(x);
    if (std::isnan(r) && !std::isnan(x)) fail("math domain error");
    if (std::isinf(r) && std::isfinite(x)) fail(can_overflow ? "math range error" : "math domain error");
    return r;
}

// Zero, negatives and -inf are domain errors; +inf and NaN are returned unchanged.
double m_log(double x) {
    if (std::isfinite(x)) {
        if (x > 0) return std::log(x);
        fail("math domain error");
    }
    if (std::isnan(x)) return x;
    if (x > 0) return x;
    fail("math domain error");
}

// The same rules as m_log, in base 10.
double m_log10(double x) {
    if (std::isfinite(x)) {
        if (x > 0) return std::log10(x);
        fail("math domain error");
    }
    if (std::isnan(x)) return x;
    if (x > 0) return x;
    fail("math domain error");
}

// Less-than between two real values, exact for any pair of 64-bit integers and doubles.
bool less(const Value& a, const Value& b, const char* symbol) {
    // Complex and list operands cannot be ordered; the symbol only shapes the message.
    if (a.kind == Kind::Complex || b.kind == Kind::Complex || a.kind == Kind::List || b.kind == Kind::List)
        fail(std::string("'") + symbol + "' not supported between instances of '" + type_name(a) + "' and '" +
             type_name(b) + "'");
    if (a.kind == Kind::Int && b.kind == Kind::Int) return a.i < b.i;
    // A mixed int and float pair is compared in long double, so where long double is wider than
    // double, an int above 2^53 is not rounded before the comparison.
    const long double x = a.kind == Kind::Int ? static_cast<long double>(a.i) : a.re;
    const long double y = b.kind == Kind::Int ? static_cast<long double>(b.i) : b.re;
    return x < y;
}

const std::vector<Value>& iterable(const Value& v) {
    if (v.kind != Kind::List) fail(std::string("'") + type_name(v) + "' object is not iterable");
    return v.items;
}

// With one argument the items of that list are compared; with more, the arguments themselves are.
// max(3, 7) and max((3, 7)) both give 7. Among equal items the first one wins, because only a
// strictly better item replaces it.
Value min_max(bool is_max, const std::vector<Value>& args) {
    const char* name = is_max ? "max" : "min";
    if (args.empty()) fail(std::string(name) + " expected at least 1 argument, got 0");
    const std::vector<Value>& items = args.size() == 1 ? iterable(args[0]) : args;
    if (items.empty()) fail(std::string(name) + "() arg is an empty sequence");
    const Value* best = &items[0];
    for (size_t k = 1; k < items.size(); ++k) {
        if (is_max ? less(*best, items[k], ">") : less(items[k], *best, "<")) best = &items[k];
    }
    return *best;
}

// A non-negative ndigits rounds by printing with that many decimals and reading the text back,
// which rounds the exact binary value. round(2.675, 2) gives 2.67 because the stored value is
// slightly below 2.675. Beyond 400 digits the value is returned unchanged.
double round_half_even_decimals(double x, int64_t ndigits) {
    if (!std::isfinite(x) || x == 0) return x;
    if (ndigits > 400) return x;
    if (ndigits >= 0) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(ndigits), x);
        return std::strtod(buf, nullptr);
    }
    // Negative: round to a multiple of 10^-ndigits through the exact decimal expansion.
    if (ndigits < -400) return std::copysign(0.0, x);
    char buf[64];
    // %.0e yields the decimal exponent of |x| after rounding to one digit: 1234.5 prints as 1e+03,
    // exponent 3.
    std::snprintf(buf, sizeof buf, "%.0e", std::fabs(x));
    const int exp10 = std::atoi(std::strchr(buf, 'e') + 1);
    // With x = 1234.5 and ndigits = -2, sig = 3 - 2 + 1 = 2, and printing with %.1e gives 1.2e+03,
    // which is 1200.0.
    const int sig = exp10 + static_cast<int>(ndigits) + 1;  // digits kept
    double r;
    if (sig >= 1) {
        std::snprintf(buf, sizeof buf, "%.*e", sig - 1, x);
        r = std::strtod(buf, nullptr);
    } else if (sig == 0) {
        // The kept digit is the one just above the leading digit: 0 or one unit, half to even (0).
        const double unit = std::pow(10.0, static_cast<double>(-ndigits));
        // round(600.0, -3) has exponent 2, so sig is 0 and unit is 1000; 600 > 500 gives 1000.0,
        // while exactly 500 gives 0.0.
        r = std::fabs(x) > unit / 2 ? std::copysign(unit, x) : std::copysign(0.0, x);
    } else {
        r = std::copysign(0.0, x);
    }
    if (std::isinf(r)) fail("rounded value too large to represent");
    return r;
}

int64_t float_to_int(double r) {
    if (std::isinf(r)) fail("cannot convert float infinity to integer");
    if (std::isnan(r)) fail("cannot convert float NaN to integer");
    // 2^63 as a double is the first value outside int64, so values at or above it, or below -2^63,
    // overflow.
    if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) overflow();
    return static_cast<int64_t>(r);
}

Value do_round(const std::vector<Value>& args) {
    if (args.empty()) fail("round() missing required argument 'number' (pos 1)");
    if (args.size() > 2)
        fail("round() takes at most 2 arguments (" + std::to_string(args.size()) + " given)");
    const Value& v = args[0];
    if (v.kind == Kind::Complex || v.kind == Kind::List)
        fail(std::string("type ") + type_name(v) + " doesn't define __round__ method");
    if (args.size() == 1) {
        if (v.kind == Kind::Int) return v;
        // One-argument round of a float uses nearbyint in the current rounding mode; in the
        // default mode ties go to even, so round(2.5) is 2.
        return Value::of_int(float_to_int(std::nearbyint(v.re)));
    }
    if (args[1].kind != Kind::Int)
        fail(std::string("'") + type_name(args[1]) + "' object cannot be interpreted as an integer");
    const int64_t nd = args[1].i;
    if (v.kind == Kind::Int) {
        // A non-negative digit count leaves an int unchanged, and a count below -18 gives 0.
        if (nd >= 0) return v;
        if (nd < -18) return Value::of_int(0);
        int64_t unit = 1;
        for (int64_t k = 0; k < -nd; ++k) unit *= 10;
        // Ties go to the even quotient. round(25, -1) has q 2 and rem 5, a tie with even q, so it
        // gives 20; round(35, -1) gives 40; round(-15, -1) has q -2 and rem 5, so it gives -20.
        int64_t q = int_floor_div(v.i, unit);
        const int64_t rem = v.i - q * unit;  // 0 <= rem < unit
        if (rem * 2 > unit || (rem * 2 == unit && (q & 1))) ++q;
        int64_t r;
        if (__builtin_mul_overflow(q, unit, &r)) overflow();
        return Value::of_int(r);
    }
    // A float with a digit count keeps its float kind.
    return Value::of_float(round_half_even_decimals(v.re, nd));
}

Value do_sum(const std::vector<Value>& args) {
    if (args.empty()) fail("sum() takes at least 1 positional argument (0 given)");
    if (args.size() > 2) fail("sum() takes at most 2 arguments (" + std::to_string(args.size()) + " given)");
    // The total starts at the optional second argument, or int 0, and adds each item with arith,
    // so the + rules apply: sum((1, 2.5)) is 3.5, and int overflow fails.
    Value total = args.size() == 2 ? args[1] : Value::of_int(0);
    for (const Value& item : iterable(args[0])) total = arith(Expression::Node::Add, total, item);
    return total;
}

// func is the index the parser stored, so only names that passed the dialect check reach this
// switch.
Value call(int func, const std::vector<Value>& args) {
    switch (func) {
        case Sqrt:
            expect_args("sqrt", args, 1);
            return Value::of_float(math_1(
                real_arg(args[0]), [](double x) { return std::sqrt(x); }, false));
        case Sin:
            expect_args("sin", args, 1);
            return Value::of_float(math_1(
                real_arg(args[0]), [](double x) { return std::sin(x); }, false));
        case Cos:
            expect_args("cos", args, 1);
            return Value::of_float(math_1(
                real_arg(args[0]), [](double x) { return std::cos(x); }, false));
        case Tan:
            expect_args("tan", args, 1);
            return Value::of_float(math_1(
                real_arg(args[0]), [](double x) { return std::tan(x); }, false));
        case Exp:
            expect_args("exp", args, 1);
            return Value::of_float(math_1(
                real_arg(args[0]), [](double x) { return std::exp(x); }, true));
        case Log10:
            expect_args("log10", args, 1);
            return Value::of_float(m_log10(real_arg(args[0])));
        case Log: {
            if (args.empty() || args.size() > 2)
                fail("log expected 1 or 2 arguments, got " + std::to_string(args.size()));
            // log(x, b) divides natural logs; a base of 1 has log 0 and fails as a division by
            // zero.
            const double num = m_log(real_arg(args[0]));
            if (args.size() == 1) return Value::of_float(num);
            const double den = m_log(real_arg(args[1]));
            if (den == 0) fail("float division by zero");
            return Value::of_float(num / den);
        }
        case Abs: {
            if (args.size() != 1)
                fail("abs() takes exactly one argument (" + std::to_string(args.size()) + " given)");
            const Value& v = args[0];
            switch (v.kind) {
                case Kind::Int:
                    // The negation of INT64_MIN does not fit in int64, so it overflows.
                    if (v.i == INT64_MIN) overflow();
                    return Value::of_int(v.i < 0 ? -v.i : v.i);
                case Kind::Float:
                    return Value::of_float(std::fabs(v.re));
                case Kind::Complex: {
                    // |3+4j| is 5.0; an infinite modulus from finite parts is an error.
                    const double h = std::hypot(v.re, v.im);
                    if (std::isinf(h) && std::isfinite(v.re) && std::isfinite(v.im))
                        fail("absolute value too large");
                    return Value::of_float(h);
                }
                case Kind::List:
                    fail("bad operand type for abs(): 'list'");
            }
            break;
        }
        case Round:
            return do_round(args);
        case Min:
            return min_max(false, args);
        case Max:
            return min_max(true, args);
        case Sum:
            return do_sum(args);
        case Len:
            if (args.size() != 1)
                fail("len() takes exactly one argument (" + std::to_string(args.size()) + " given)");
            if (args[0].kind != Kind::List)
                fail(std::string("object of type '") + type_name(args[0]) + "' has no len()");
            return Value::of_int(static_cast<int64_t>(args[0].items.size()));
    }
    fail("invalid syntax");
}

// Recursive evaluation. Call and Tuple children are evaluated in order, and arith receives both
// operands only after both have been evaluated.
Value eval_node(const std::vector<Expression::Node>& nodes, int id, double x) {
    const Expression::Node& n = nodes[id];
    using N = Expression::Node;
    switch (n.op) {
        case N::Number:
            return n.literal;
        case N::Var:
            return Value::of_float(x);
        case N::Pos:
        case N::Neg: {
            Value v = eval_node(nodes, n.a, x);
            if (v.kind == Kind::List)
                fail(std::string("bad operand type for unary ") + (n.op == N::Neg ? "-" : "+") + ": 'list'");
            // Unary plus returns the value unchanged, kind included.
            if (n.op == N::Pos) return v;
            if (v.kind == Kind::Int) {
                if (v.i == INT64_MIN) overflow();
                v.i = -v.i;
            } else {
                // Floats and complex values flip both parts.
                v.re = -v.re;
                v.im = -v.im;
            }
            return v;
        }
        case N::Call: {
            std::vector<Value> args;
            args.reserve(n.args.size());
            for (int a : n.args) args.push_back(eval_node(nodes, a, x));
            return call(n.func, args);
        }
        case N::Tuple: {
            Value v;
            v.kind = Kind::List;
            v.items.reserve(n.args.size());
            // Tuples and brackets both evaluate to a List value.
            for (int a : n.args) v.items.push_back(eval_node(nodes, a, x));
            return v;
        }
        default:
            return arith(n.op, eval_node(nodes, n.a, x), eval_node(nodes, n.b, x));
    }
}

}  // namespace

// x binds every Var node; Calculator expressions have none, so there it is ignored.
Value Expression::evaluate(double x) const {
    return eval_node(nodes_, root_, x);
}

// Complex or list results fail; ints convert to double.
double Expression::evaluate_real(double x) const {
    const Value v = evaluate(x);
    if (v.kind == Kind::Int) return static_cast<double>(v.i);
    if (v.kind == Kind::Float) return v.re;
    fail(std::string("must be real number, not ") + type_name(v));
}

// A list cannot be the final result.
std::string to_text(const Value& v) {
    switch (v.kind) {
        case Kind::Int:
            return std::to_string(v.i);
        case Kind::Float:
            return format_float(v.re);
        case Kind::Complex:
            return format_complex({v.re, v.im});
        case Kind::List:
            break;
    }
    fail("lists and tuples are only allowed as arguments of sum, min, max and len");
}

}  // namespace lumora::utilities::expr
