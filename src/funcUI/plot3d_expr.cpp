/*
 * Compiles a text expression in Python-like syntax over named variables into a flat list of nodes
 * in postfix order, where every node comes after its operands and the root is last, and evaluates
 * that list over arrays of points. ExprParser is a recursive-descent parser that reads one token
 * ahead through next(), appends nodes to the CompiledExpr it was given, folds constant
 * subexpressions as it goes, and throws PlotError with a message that points at a character
 * position. evaluate first gives each computed node a reusable scratch slot. It then runs the
 * nodes over blocks of 256 points with loops the compiler can vectorise, and the root writes
 * straight into the caller's output.
 */
#include "funcUI/plot3d_expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace lumora::utilities::plot3d {

namespace {

using Op = CompiledExpr::Op;
using Node = CompiledExpr::Node;

// One callable name: the text as typed, the node it becomes, and the argument count that call()
// checks.
struct Function {
    const char* name;
    Op op;
    int arity;
};

// Searched in order by exact name before variables are looked at, so a variable named like a
// function can never be used; "power" and "pow" both give Op::Pow.
const Function kFunctions[] = {
    {"sin", Op::Sin, 1},       {"cos", Op::Cos, 1},       {"tan", Op::Tan, 1},   {"arcsin", Op::Arcsin, 1},
    {"arccos", Op::Arccos, 1}, {"arctan", Op::Arctan, 1}, {"sinh", Op::Sinh, 1}, {"cosh", Op::Cosh, 1},
    {"tanh", Op::Tanh, 1},     {"exp", Op::Exp, 1},       {"log", Op::Log, 1},   {"log2", Op::Log2, 1},
    {"log10", Op::Log10, 1},   {"sqrt", Op::Sqrt, 1},     {"abs", Op::Abs, 1},   {"sign", Op::Sign, 1},
    {"ceil", Op::Ceil, 1},     {"floor", Op::Floor, 1},   {"power", Op::Pow, 2}, {"pow", Op::Pow, 2},
};

// Nesting (parentheses, signs, right-hand sides of **) is refused long before the parser's
// recursion could exhaust the stack.
constexpr int kMaxDepth = 200;

// Points evaluated per pass: small enough that every intermediate array stays in cache.
constexpr std::size_t kBlock = 256;

// Every parse error ends here, so compile either returns a whole expression or throws.
[[noreturn]] void fail(const std::string& message) {
    throw PlotError(message);
}

// For example sign_of(-3) is -1; for NaN both comparisons are false and NaN comes back.
double sign_of(double v) {
    if (v > 0) return 1.0;
    if (v < 0) return -1.0;
    return v;  // 0, -0 and NaN are their own sign
}

// Used for constant folding and as the per-element fallback of run_unary; an op that is not unary
// returns v unchanged.
double apply1(Op op, double v) {
    switch (op) {
        case Op::Neg:
            return -v;
        case Op::Square:
            return v * v;
        case Op::Cube:
            return v * v * v;
        case Op::Sin:
            return std::sin(v);
        case Op::Cos:
            return std::cos(v);
        case Op::Tan:
            return std::tan(v);
        case Op::Arcsin:
            return std::asin(v);
        case Op::Arccos:
            return std::acos(v);
        case Op::Arctan:
            return std::atan(v);
        case Op::Sinh:
            return std::sinh(v);
        case Op::Cosh:
            return std::cosh(v);
        case Op::Tanh:
            return std::tanh(v);
        case Op::Exp:
            return std::exp(v);
        case Op::Log:
            return std::log(v);
        case Op::Log2:
            return std::log2(v);
        case Op::Log10:
            return std::log10(v);
        case Op::Sqrt:
            return std::sqrt(v);
        case Op::Abs:
            return std::fabs(v);
        case Op::Sign:
            return sign_of(v);
        case Op::Ceil:
            return std::ceil(v);
        case Op::Floor:
            return std::floor(v);
        default:
            return v;
    }
}

// Used only for folding two constants; an op that is not binary returns a.
double apply2(Op op, double a, double b) {
    switch (op) {
        case Op::Add:
            return a + b;
        case Op::Sub:
            return a - b;
        case Op::Mul:
            return a * b;
        case Op::Div:
            return a / b;
        case Op::Pow:
            return std::pow(a, b);
        default:
            return a;
    }
}

// Everything except Const, Var and the five binary ops counts as unary; evaluate picks run_unary
// or run_binary by this, so a new binary op must be listed here.
bool is_unary(Op op) {
    return op != Op::Const && op != Op::Var && op != Op::Add && op != Op::Sub && op != Op::Mul &&
           op != Op::Div && op != Op::Pow;
}

// An operand of one pass: an array of the block's values, or one value for all of them.
struct Operand {
    // A null p means the scalar s applies to every point; constants use s, while variables and
    // computed nodes use p.
    const double* p = nullptr;
    double s = 0;
};

// Reads a.p unconditionally: a unary node never has a Const operand, because push_unary folds it
// into the constant.
template <typename F>
void loop1(F f, Operand a, double* out, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) out[i] = f(a.p[i]);
}

// At most one operand is scalar, since push_binary folds two constants; the scalar is hoisted so
// each loop stays simple.
template <typename F>
void loop2(F f, Operand a, Operand b, double* out, std::size_t m) {
    if (!a.p) {
        const double s = a.s;
        for (std::size_t i = 0; i < m; ++i) out[i] = f(s, b.p[i]);
    } else if (!b.p) {
        const double s = b.s;
        for (std::size_t i = 0; i < m; ++i) out[i] = f(a.p[i], s);
    } else {
        for (std::size_t i = 0; i < m; ++i) out[i] = f(a.p[i], b.p[i]);
    }
}

// One loop per operation, so each inner loop is a plain numeric loop the compiler can
// vectorise.
void run_unary(Op op, Operand a, double* out, std::size_t m) {
    switch (op) {
        case Op::Neg:
            return loop1([](double v) { return -v; }, a, out, m);
        case Op::Square:
            return loop1([](double v) { return v * v; }, a, out, m);
        case Op::Cube:
            return loop1([](double v) { return v * v * v; }, a, out, m);
        case Op::Sin:
            return loop1([](double v) { return std::sin(v); }, a, out, m);
        case Op::Cos:
            return loop1([](double v) { return std::cos(v); }, a, out, m);
        case Op::Sqrt:
            return loop1([](double v) { return std::sqrt(v); }, a, out, m);
        case Op::Exp:
            return loop1([](double v) { return std::exp(v); }, a, out, m);
        case Op::Abs:
            return loop1([](double v) { return std::fabs(v); }, a, out, m);
        default:
            // Functions without their own loop go through apply1's switch once per element.
            for (std::size_t i = 0; i < m; ++i) out[i] = apply1(op, a.p[i]);
    }
}

void run_binary(Op op, Operand a, Operand b, double* out, std::size_t m) {
    switch (op) {
        case Op::Add:
            return loop2([](double x, double y) { return x + y; }, a, b, out, m);
        case Op::Sub:
            return loop2([](double x, double y) { return x - y; }, a, b, out, m);
        case Op::Mul:
            return loop2([](double x, double y) { return x * y; }, a, b, out, m);
        case Op::Div:
            return loop2([](double x, double y) { return x / y; }, a, b, out, m);
        default:
            // Pow is the only binary op left for this default.
            return loop2([](double x, double y) { return std::pow(x, y); }, a, b, out, m);
    }
}

}  // namespace

// Lives for one compile and keeps references to the text, the variable names and the output, which
// must outlive run().
class ExprParser {
  public:
    ExprParser(std::string_view text, const std::vector<std::string>& variables, CompiledExpr& out)
        : s_(text), vars_(variables), out_(out) {}

    // A token left over after a whole expression is a syntax error, e.g. the "y" in "x y".
    void run() {
        out_.variable_count_ = vars_.size();
        next();
        // Reached for an empty or all-white-space text.
        if (tok_ == End) fail("表达式是空的");
        expression();
        if (tok_ != End) syntax_error();
    }

  private:
    enum Tok { End, Num, Name, Plus, Minus, Star, Slash, DStar, LPar, RPar, Comma };

    // "第 N 个字符": N counts characters (not bytes) from 1, as the user sees them in the field.
    std::string at_char(std::size_t byte) const {
        // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). In "中+x", where 中 is
        // three bytes, byte 3 gives n = 2, and '+' is indeed the second character.
        std::size_t n = 1;
        for (std::size_t i = 0; i < byte && i < s_.size(); ++i)
            if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++n;
        return "第 " + std::to_string(n) + " 个字符";
    }
    // The last character that is not white space (where something is missing at the end).
    std::string at_last_char() const {
        // Trailing white space is skipped; for an empty text this falls back to byte 0, i.e. "第 1
        // 个字符".
        std::size_t end = s_.size();
        while (end > 0 && std::strchr(" \t\r\n\f\v", s_[end - 1])) --end;
        return at_char(end > 0 ? end - 1 : 0);
    }

    [[noreturn]] void syntax_error() {
        // The order matters: at the end, unclosed brackets are reported before "incomplete", and a
        // ')' is called extra only when none is open.
        if (tok_ == End && open_ > 0) fail(at_last_char() + "附近缺少右括号");
        if (tok_ == End) fail("表达式在" + at_last_char() + "之后不完整");
        if (tok_ == RPar && open_ == 0) fail(at_char(tok_start_) + "多了一个右括号");
        fail(at_char(tok_start_) + "附近有语法错误");
    }

    // ASCII only: bytes of non-ASCII characters are never digits or name characters, so they reach
    // the default case in next().
    bool is_digit(std::size_t at) const { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; }
    bool is_name_char(std::size_t at) const {
        if (at >= s_.size()) return false;
        const char c = s_[at];
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }

    // Skips white space, records where the token starts and classifies it; ".5" starts a number,
    // while a lone '.' is refused below.
    void next() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' ||
                                    s_[pos_] == '\n' || s_[pos_] == '\f' || s_[pos_] == '\v'))
            ++pos_;
        tok_start_ = pos_;
        if (pos_ >= s_.size()) {
            tok_ = End;
            return;
        }
        const char c = s_[pos_];
        if (is_digit(pos_) || (c == '.' && is_digit(pos_ + 1))) return number();
        if (is_name_char(pos_)) {
            const std::size_t start = pos_;
            while (is_name_char(pos_)) ++pos_;
            text_ = std::string(s_.substr(start, pos_ - start));
            tok_ = Name;
            return;
        }
        // pos_ is already past c, so doubled looks at the next character; "**" consumes both.
        ++pos_;
        const bool doubled = pos_ < s_.size() && s_[pos_] == c;
        switch (c) {
            case '+':
                tok_ = Plus;
                return;
            case '-':
                tok_ = Minus;
                return;
            case '*':
                if (doubled) ++pos_;
                tok_ = doubled ? DStar : Star;
                return;
            case '/':
                if (doubled) fail(at_char(tok_start_) + "：不支持运算符 //，除法请用 /");
                tok_ = Slash;
                return;
            case '(':
                tok_ = LPar;
                return;
            case ')':
                tok_ = RPar;
                return;
            case ',':
                tok_ = Comma;
                return;
            case '.':
                // Reached by a '.' that is not followed by a digit, e.g. in "x.y".
                fail(at_char(tok_start_) + "：不支持“.”取属性");
            case '%':
            case '&':
            case '|':
            case '^':
            case '<':
            case '>':
            case '@':
            case '~':
                fail(at_char(tok_start_) + "：不支持运算符 " + c + (c == '^' ? "，乘方请用 **" : ""));
            case '[':
                fail(at_char(tok_start_) + "：不支持下标 [ ]");
            default:
                // A non-ASCII lead byte: up to four bytes of its UTF-8 character are gathered so
                // the message can quote it.
                if (static_cast<unsigned char>(c) >= 0x80) {
                    // Full-width brackets and commas are the usual slip of a Chinese keyboard.
                    std::size_t end = pos_;
                    while (end < s_.size() && end - tok_start_ < 4 &&
                           (static_cast<unsigned char>(s_[end]) & 0xC0) == 0x80)
                        ++end;
                    fail(at_char(tok_start_) + "“" + std::string(s_.substr(tok_start_, end - tok_start_)) +
                         "”无法识别，请使用英文半角符号");
                }
                // Any other ASCII character, e.g. '=', '$' or '!'.
                fail(at_char(tok_start_) + "附近有语法错误");
        }
    }

    // Python's decimal literals: digits with single underscores between them, an optional
    // fraction and exponent. Anything glued to a number (2x, 1j, 0x10) is refused.
    void number() {
        // lit collects the literal without underscores, in the form from_chars reads.
        std::string lit;
        // An underscore must sit between two digits: "1_000" becomes "1000", while "1__0" and "1_"
        // fail.
        auto digits = [&] {
            const std::size_t from = pos_;
            while (is_digit(pos_) || (pos_ < s_.size() && s_[pos_] == '_')) {
                if (s_[pos_] == '_') {
                    if (!is_digit(pos_ + 1) || pos_ == from) fail(at_char(tok_start_) + "附近的数字写法不对");
                } else {
                    lit += s_[pos_];
                }
                ++pos_;
            }
            return pos_ > from;
        };
        const bool int_part = digits();
        // The integer digits are kept apart for the leading-zero check, since lit goes on to
        // collect the fraction and exponent.
        const std::string int_digits = lit;
        bool is_float = false;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            is_float = true;
            lit += '.';
            ++pos_;
            // Refuses "1._5"; an underscore right after the point is not between digits.
            if (pos_ < s_.size() && s_[pos_] == '_') fail(at_char(tok_start_) + "附近的数字写法不对");
            digits();
        }
        // The exponent is taken only when digits follow; otherwise pos_ rewinds to the 'e', which
        // the glued-name check then refuses, so "2e" and "2e+x" fail.
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            const std::size_t save = pos_;
            const std::size_t lit_size = lit.size();
            lit += 'e';
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) lit += s_[pos_++];
            if (is_digit(pos_) && digits()) {
                is_float = true;
            } else {
                pos_ = save;
                lit.resize(lit_size);
            }
        }
        if (is_name_char(pos_)) fail(at_char(tok_start_) + "附近的数字写法不对");
        // Allows "0", "00", "0_0" and "01.5", and refuses "012": only an integer with a leading
        // zero and some nonzero digit fails.
        if (!is_float && int_part && int_digits.size() > 1 && int_digits[0] == '0' &&
            int_digits.find_first_not_of('0') != std::string::npos)
            fail(at_char(tok_start_) + "附近的整数不能以 0 开头");
        double v = 0;
        const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        // Out of range: from_chars leaves v alone; Python reads such a float as inf (or 0).
        if (ec == std::errc::result_out_of_range) {
            const auto e = lit.find('e');
            const bool tiny = e != std::string::npos && lit.find('-', e) != std::string::npos;
            v = tiny ? 0.0 : HUGE_VAL;
        } else if (ec != std::errc() || end != lit.data() + lit.size()) {
            fail(at_char(tok_start_) + "附近的数字写法不对");
        }
        value_ = v;
        tok_ = Num;
    }

    // Depth counts signs in factor(), parentheses and calls, and bounds the recursion.
    void enter() {
        if (++depth_ > kMaxDepth) fail("括号或正负号嵌套太深（超过 " + std::to_string(kMaxDepth) + " 层）");
    }
    void leave() { --depth_; }

    std::vector<Node>& nodes() { return out_.nodes_; }
    bool last_is_const(std::size_t from_end) const {
        const auto& n = out_.nodes_;
        return n.size() > from_end && n[n.size() - 1 - from_end].op == Op::Const;
    }

    void push_const(double v) {
        Node n;
        n.op = Op::Const;
        n.value = v;
        nodes().push_back(n);
    }

    // `a` is the index of the operand's root; it is always the last node.
    void push_unary(Op op, int a) {
        // The operand is the last node, so folding rewrites it in place: "-2" ends as one Const
        // node holding -2.
        if (nodes()[a].op == Op::Const) {
            nodes().back().value = apply1(op, nodes().back().value);
            return;
        }
        Node n;
        n.op = op;
        n.a = a;
        nodes().push_back(n);
    }

    // a and b are roots of adjacent subtrees with b last. Two constants fold into a's node after b
    // is popped: "2*3" becomes one node holding 6.
    void push_binary(Op op, int a, int b) {
        auto& ns = nodes();
        if (ns[a].op == Op::Const && ns[b].op == Op::Const) {
            const double v = apply2(op, ns[a].value, ns[b].value);
            ns.pop_back();
            ns.back().value = v;
            return;
        }
        // Squares and cubes are by far the most common powers; products are several times
        // faster than pow() and within an ulp of it.
        if (op == Op::Pow && ns[b].op == Op::Const && (ns[b].value == 2.0 || ns[b].value == 3.0)) {
            // After the exponent is popped, a is last again, which push_unary expects: "x**2"
            // becomes Square(x).
            const Op power = ns[b].value == 2.0 ? Op::Square : Op::Cube;
            ns.pop_back();
            return push_unary(power, a);
        }
        Node n;
        n.op = op;
        n.a = a;
        n.b = b;
        ns.push_back(n);
    }

    // Every push leaves the root of the subtree just parsed as the last node.
    int root() const { return static_cast<int>(out_.nodes_.size()) - 1; }

    // expression := term (('+' | '-') term)*
    void expression() {
        term();
        while (tok_ == Plus || tok_ == Minus) {
            const Op op = tok_ == Plus ? Op::Add : Op::Sub;
            // The left root is taken before the right side is parsed, so "a-b-c" is (a-b)-c.
            const int a = root();
            next();
            term();
            push_binary(op, a, root());
        }
    }

    // term := factor (('*' | '/') factor)*
    void term() {
        factor();
        while (tok_ == Star || tok_ == Slash) {
            const Op op = tok_ == Star ? Op::Mul : Op::Div;
            // Same left association as in expression(): "a/b/c" is (a/b)/c.
            const int a = root();
            next();
            factor();
            push_binary(op, a, root());
        }
    }

    // factor := ('+' | '-') factor | power
    void factor() {
        // A '+' adds no node, and "--x" becomes Neg(Neg(x)).
        enter();
        if (tok_ == Plus || tok_ == Minus) {
            const bool neg = tok_ == Minus;
            next();
            factor();
            if (neg) push_unary(Op::Neg, root());
        } else {
            power();
        }
        leave();
    }

    // power := primary ['**' factor]
    void power() {
        // The right side is a factor, so "2**-1" parses and "2**3**2" is 2**(3**2). "-2**2" goes
        // through factor first: Pow(2, 2) folds to 4, then Neg gives -4, as in Python.
        primary();
        if (tok_ == DStar) {
            const int a = root();
            next();
            factor();
            push_binary(Op::Pow, a, root());
        }
    }

    void primary() {
        switch (tok_) {
            case Num:
                push_const(value_);
                next();
                break;
            case LPar:
                enter();
                ++open_;
                next();
                // "()" is refused and reported at the byte before the ')'.
                if (tok_ == RPar) fail(at_char(tok_start_ - 1) + "附近的括号是空的");
                expression();
                if (tok_ != RPar) syntax_error();
                --open_;
                leave();
                next();
                break;
            case Name:
                name();
                break;
            default:
                syntax_error();
        }
        // Whatever follows a value: a call of a number, an index or an attribute.
        if (tok_ == LPar) fail(at_char(tok_start_) + "：只有函数（如 sin、sqrt）后面可以跟括号调用");
    }

    // Lookup order is functions, variables, pi, e, so a variable named "pi" or "e" shadows the
    // constant.
    void name() {
        // The name is looked up before the token after it is read, so "np.sin" is refused
        // for its unknown name, as Python refuses it.
        const std::string name = text_;
        const std::size_t start = tok_start_;
        for (const Function& f : kFunctions) {
            if (name != f.name) continue;
            next();
            if (tok_ != LPar) fail(at_char(start) + "：函数 " + name + " 要带括号调用，如 " + name + "(x)");
            call(f, start);
            return;
        }
        for (std::size_t i = 0; i < vars_.size(); ++i) {
            if (name != vars_[i]) continue;
            Node n;
            n.op = Op::Var;
            n.var = static_cast<int>(i);
            nodes().push_back(n);
            return next();
        }
        if (name == "pi") {
            push_const(3.141592653589793);
            return next();
        }
        if (name == "e") {
            push_const(2.718281828459045);
            return next();
        }
        // The message lists the variables compile was given, separated by commas.
        std::string known;
        for (const std::string& v : vars_) known += (known.empty() ? "" : ", ") + v;
        fail("未知的名称 " + name + "（" + at_char(start) + "）" +
             (known.empty() ? std::string() : "，可用的变量是 " + known));
    }

    // Arguments are read up to ')'; a trailing comma, as in "pow(x,2,)", ends the list without an
    // error, and the end of text inside the list is reported as a missing right bracket.
    void call(const Function& f, std::size_t start) {
        enter();
        ++open_;
        next();
        std::vector<int> args;
        while (tok_ != RPar) {
            expression();
            args.push_back(root());
            if (tok_ == Comma) {
                next();
            } else if (tok_ != RPar) {
                syntax_error();
            }
        }
        --open_;
        leave();
        next();
        // Arity is checked only after the whole list is parsed: "sin()" gives 0 against 1.
        if (static_cast<int>(args.size()) != f.arity)
            fail("函数 " + std::string(f.name) + " 需要 " + std::to_string(f.arity) + " 个参数，这里给了 " +
                 std::to_string(args.size()) + " 个（" + at_char(start) + "）");
        // A one-argument function's argument root is the last node, which push_unary requires; two
        // arguments are adjacent subtrees, as push_binary requires.
        if (f.arity == 1) return push_unary(f.op, args[0]);
        push_binary(f.op, args[0], args[1]);
    }

    std::string_view s_;
    const std::vector<std::string>& vars_;
    CompiledExpr& out_;
    std::size_t pos_ = 0;
    std::size_t tok_start_ = 0;  // where the current token begins
    Tok tok_ = End;
    std::string text_;
    double value_ = 0;
    // Nesting of signs and brackets, checked against kMaxDepth in enter().
    int depth_ = 0;
    // Unclosed '(' of brackets and calls, used only to choose error messages.
    int open_ = 0;
};

CompiledExpr CompiledExpr::compile(std::string_view text, const std::vector<std::string>& variables) {
    CompiledExpr e;
    ExprParser(text, variables, e).run();
    return e;
}

// vars[k] holds n values of the k-th variable in the order given to compile, and out receives n
// results; a constant expression just fills out with its one value.
void CompiledExpr::evaluate(const double* const* vars, std::size_t n, double* out) const {
    if (constant()) {
        std::fill(out, out + n, nodes_[0].value);
        return;
    }
    // Each node's block of results gets a slot that is reused once its parent has read it,
    // so the scratch space grows with the tree's depth, not its size.
    const std::size_t count = nodes_.size();
    // Each node has exactly one parent, so an operand's slot is freed as its parent takes one, and
    // the parent may reuse it. For sin(x)+cos(x) (x, Sin, x, Cos, Add), Sin takes slot 0, Cos slot
    // 1, and Add reuses slot 1, so two slots suffice.
    std::vector<int> slot(count, -1);
    std::vector<int> free_slots;
    int slots = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Node& node = nodes_[i];
        if (node.op == Op::Const || node.op == Op::Var) continue;
        for (int operand : {node.a, node.b})
            if (operand >= 0 && slot[operand] >= 0) free_slots.push_back(slot[operand]);
        if (free_slots.empty()) {
            slot[i] = slots++;
        } else {
            slot[i] = free_slots.back();
            // Writing into an operand's own slot is fine, since each loop reads element i before
            // writing it.
            free_slots.pop_back();
        }
    }
    std::vector<double> scratch(static_cast<std::size_t>(slots) * kBlock);
    std::vector<Operand> result(count);
    // Constants are set once as scalars; array pointers are refreshed in each block.
    for (std::size_t i = 0; i < count; ++i)
        if (nodes_[i].op == Op::Const) result[i].s = nodes_[i].value;

    for (std::size_t start = 0; start < n; start += kBlock) {
        // The last block is short: n = 600 gives blocks of 256, 256 and 88.
        const std::size_t m = std::min(kBlock, n - start);
        for (std::size_t i = 0; i < count; ++i) {
            const Node& node = nodes_[i];
            if (node.op == Op::Const) continue;
            if (node.op == Op::Var) {
                // A variable costs no copying: it points into the caller's array at this block.
                result[i].p = vars[node.var] + start;
                continue;
            }
            // The root writes straight into the caller's array.
            double* dst = i + 1 == count ? out + start : scratch.data() + slot[i] * kBlock;
            if (is_unary(node.op)) {
                run_unary(node.op, result[node.a], dst, m);
            } else {
                run_binary(node.op, result[node.a], result[node.b], dst, m);
            }
            result[i].p = dst;
        }
        // When the expression is a single variable, no node wrote to out, so the block is copied.
        if (nodes_.back().op == Op::Var) std::copy(result.back().p, result.back().p + m, out + start);
    }
}

}  // namespace lumora::utilities::plot3d
