#pragma once
// The numerical routines behind advanced_calculate, computed the way the reference numerical
// platform computes them so that printed results agree. Each throws expr::CalcError on failure.
#include <complex>
#include <functional>
#include <vector>

namespace lumora::utilities::numeric {

using RealFunction = std::function<double(double)>;

struct Quadrature {
    double value = 0, abs_error = 0;
};
// Adaptive Gauss–Kronrod quadrature with extrapolation (QUADPACK's QAGS; QAGI for infinite
// bounds), absolute and relative tolerance 1.49e-8, at most 50 subintervals.
Quadrature integrate(const RealFunction& f, double a, double b);

// Brent's root finder on [a, b] (xtol 2e-12, rtol 4 eps, 100 iterations).
double brent_root(const RealFunction& f, double a, double b);

struct BoundedMinimum {
    double x = 0, fx = 0;
    int evaluations = 0;
};
// Brent's bounded scalar minimisation on [a, b] (xatol 1e-5, at most 500 evaluations).
BoundedMinimum bounded_minimum(const RealFunction& f, double a, double b);

struct Eigen {
    std::vector<std::complex<double>> values;
    std::vector<std::vector<std::complex<double>>> vectors;  // vectors[i] belongs to values[i]
};
Eigen eigen(const std::vector<std::vector<double>>& matrix);

std::vector<double> linear_solve(const std::vector<std::vector<double>>& a, const std::vector<double>& b);

struct PolyFit {
    std::vector<double> coefficients, standard_errors;
    double r_squared = 0;
};
PolyFit polynomial_fit(const std::vector<double>& x, const std::vector<double>& y, size_t parameter_count);

// The sum as the numeric-array facility computes it (pairwise blocks of eight).
double array_sum(const std::vector<double>& v);
double array_mean(const std::vector<double>& v);

struct Descriptive {
    size_t count = 0;
    double min = 0, max = 0, mean = 0, variance = 0, skewness = 0, kurtosis = 0;
};
Descriptive describe(const std::vector<double>& data);

struct TTest {
    double t = 0, p = 0;
};
TTest t_test_independent(const std::vector<double>& a, const std::vector<double>& b);

double normal_pdf(double x, double mean, double std);
double normal_cdf(double x, double mean, double std);

std::vector<std::complex<double>> fft(const std::vector<double>& data);
// Frequencies of the bins for sample spacing 1.
std::vector<double> fft_frequencies(size_t n);

// Linear interpolation through the points (sorted by x), extended linearly past both ends.
double interpolate_linear(std::vector<double> x, std::vector<double> y, double at);

}  // namespace lumora::utilities::numeric
