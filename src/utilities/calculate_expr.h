#pragma once
// The calculator's expression language: numbers, + - * / // % **, unary signs, parentheses,
// calls of a fixed set of functions, list and tuple literals as their arguments, and a fixed
// set of names. It is parsed once into a small tree and evaluated with exact 64-bit integers,
// floats and complex values the way the reference language does arithmetic. Nothing in it can
// reach an interpreter, a file or any name outside its tables.
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora::utilities::expr {

// A failure while parsing or evaluating; what() is the message shown to the user.
class CalcError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Kind { Int, Float, Complex, List };

struct Value {
    Kind kind = Kind::Int;
    int64_t i = 0;
    double re = 0, im = 0;  // Float uses re; Complex uses both
    std::vector<Value> items;

    static Value of_int(int64_t v) {
        Value r;
        r.kind = Kind::Int;
        r.i = v;
        return r;
    }
    static Value of_float(double v) {
        Value r;
        r.kind = Kind::Float;
        r.re = v;
        return r;
    }
    static Value of_complex(std::complex<double> v) {
        Value r;
        r.kind = Kind::Complex;
        r.re = v.real();
        r.im = v.imag();
        return r;
    }
};

// Which names an expression may use.
enum class Dialect {
    Calculator,  // the calculate tool: its functions and constants, no variables
    Function     // expressions of x for the numerical operations: sin cos exp log sqrt pi e
};

class Expression {
  public:
    // Throws CalcError on a syntax error or a name the dialect does not allow.
    static Expression parse(const std::string& text, Dialect dialect);

    // Evaluates with x bound to `x` (ignored by the calculator dialect). Throws CalcError.
    Value evaluate(double x = 0) const;
    // Evaluates to a real number (an int becomes a float). Throws CalcError for anything else.
    double evaluate_real(double x) const;

    struct Node;

  private:
    std::vector<Node> nodes_;
    int root_ = -1;
    friend class Parser;
};

struct Expression::Node {
    enum Op { Number, Var, Neg, Pos, Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Call, Tuple } op = Number;
    Value literal;
    int a = -1, b = -1;
    int func = -1;  // for Call
    std::vector<int> args;
};

// The printed form of a value: integers with all digits, floats in shortest round-trip form,
// complex values with a trailing j. A list is not a result of its own (throws CalcError).
std::string to_text(const Value& v);

}  // namespace lumora::utilities::expr
