// Calculation: expressions, and the numeric operations beyond them.
#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"
#include "utilities/calculate_util.h"

namespace lumora::ai {

using namespace tools;

namespace tools {

// Registers two SEARCH tools. Each handler reads its arguments as text with `str` and passes them
// to the calculation utilities, which return the result.
void register_calculator_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    add("calculate", C::SEARCH, {{"expression", prop("string", "数学表达式")}}, {"expression"},
        "计算数学表达式。功能边界：基础数学运算和初等函数。约束：三角函数输入为弧度（30°=π/"
        "6）。支持：sqrt,sin,cos,tan,log,exp,pi,e,abs等。",
        {"计算 sqrt(2)*pi", "算一下 sin(pi/6)"},
        [](const json& a) { return utilities::calculate(str(a, "expression")); });
    // Both names are required. `params` is a single string whose layout depends on `operation`.
    add("advanced_calculate", C::SEARCH,
        {{"operation", prop("string", "操作类型（integrate、differentiate、solve等）")},
         {"params", prop("string", "操作参数")}},
        {"operation", "params"},
        "高级数学计算。功能边界：积分、微分、求根、极值、特征值、正态分布、线性方程组、曲线拟合。约束：参数格"
        "式因操作类型而异。异常：参数错误返回NaN。",
        {"求x^2在0到1上的积分"},
        [](const json& a) { return utilities::advanced_calculate(str(a, "operation"), str(a, "params")); });
}

}  // namespace tools

}  // namespace lumora::ai
