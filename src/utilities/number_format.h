#pragma once
// How the calculator prints numbers: floats in their shortest round-trip form the way the
// reference numerical platform shows them, and arrays in its bracketed, aligned form.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace lumora::utilities {

// Shortest round-trip text; integral values keep ".0" (4.0), large and small ones switch to an
// exponent (1e+16, 1e-05); "inf", "-inf", "nan".
std::string format_float(double v);

// A complex scalar: "(1+2j)", "2j" when the real part is zero; parts without a trailing ".0".
std::string format_complex(std::complex<double> v);

// An array of floats: "[1.  2.5]", "[ 0.70710678 -0.70710678]", "[1.e-05 1.e+00]" (at most 8
// fractional digits, decimal points aligned, wrapped at 75 columns).
std::string format_float_array(const std::vector<double>& values);
std::string format_complex_array(const std::vector<std::complex<double>>& values);

// printf-style fixed notation with `decimals` digits, correctly rounded ("%.6f").
std::string format_fixed(double v, int decimals);

}  // namespace lumora::utilities
