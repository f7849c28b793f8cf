#pragma once
// The calculator tools: exact arithmetic on one expression and twelve numerical operations.
// Both return one text (a result or a Chinese error text) and never throw.
#include <string>

namespace lumora::utilities {

// Evaluates one arithmetic expression and returns its printed value, or an error text.
std::string calculate(const std::string& expression);

// Runs one numerical operation on a comma-separated parameter text.
std::string advanced_calculate(const std::string& operation, const std::string& params = {});

}  // namespace lumora::utilities
