#pragma once
// The plotter's expression language: decimal numbers, the variables of the current mode,
// + - * / with the usual precedence, ** (right-associative, tighter than a unary sign on its
// left, so -x**2 is -(x**2) and 2**-1 is 0.5), unary signs, parentheses, calls of a fixed set
// of functions and the constants pi and e. A text is compiled once into a small tree and
// then evaluated element-wise over whole arrays of doubles; nothing in it can reach an
// interpreter, a file or a name outside its table. Values outside a function's domain give
// NaN or an infinity (IEEE arithmetic), never an error.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::utilities::plot3d {

// A failure to compile an expression or to build a drawing from it; what() is the text the
// window shows under "绘制错误".
class PlotError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CompiledExpr {
  public:
    // `variables` are the names the mode allows, in the order evaluate() receives their
    // arrays. Throws PlotError on a syntax error, an unknown name, attribute access, a wrong
    // number of arguments or a function used without a call.
    static CompiledExpr compile(std::string_view text, const std::vector<std::string>& variables);

    // Evaluates at n points: vars[i] holds the n values of variable i. An expression that
    // reads no variable fills `out` with its one value.
    void evaluate(const double* const* vars, std::size_t n, double* out) const;

    // True when the expression reads no variable (it was folded to one number).
    bool constant() const { return nodes_.size() == 1 && nodes_[0].op == Op::Const; }
    std::size_t variable_count() const { return variable_count_; }

    enum class Op {
        Const,
        Var,
        Neg,
        Add,
        Sub,
        Mul,
        Div,
        Pow,
        Square,
        Cube,
        Sin,
        Cos,
        Tan,
        Arcsin,
        Arccos,
        Arctan,
        Sinh,
        Cosh,
        Tanh,
        Exp,
        Log,
        Log2,
        Log10,
        Sqrt,
        Abs,
        Sign,
        Ceil,
        Floor
    };
    // One node of the tree in evaluation order: its operands come before it.
    struct Node {
        Op op = Op::Const;
        double value = 0;  // Const
        int var = -1;      // Var
        int a = -1, b = -1;
    };

  private:
    friend class ExprParser;
    std::vector<Node> nodes_;
    std::size_t variable_count_ = 0;
};

}  // namespace lumora::utilities::plot3d
