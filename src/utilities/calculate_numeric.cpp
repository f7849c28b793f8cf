/*
 * Numerical routines for the calculator: integration, root finding, bounded minimisation, eigen
 * decomposition, linear solving, polynomial fitting, descriptive statistics, a t-test, the normal
 * distribution, FFT and linear interpolation. The GSL-backed routines call gsl_quiet first so that
 * GSL returns status codes, which are then turned into CalcError. GSL objects are held in owning
 * pointers and freed on every exit path. Integrands passed to GSL go through Callback and
 * call_through, which store an exception and rethrow it afterwards. Sums, means, variances and
 * moments all build on the pairwise summation in array_sum.
 */
#include "utilities/calculate_numeric.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_eigen.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_fft_complex.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_multifit.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>

#include "utilities/calculate_expr.h"
#include "utilities/number_format.h"

namespace lumora::utilities::numeric {

using expr::CalcError;

namespace {

// GSL's default handler aborts the process; every status is checked where it is returned.
void gsl_quiet() {
    // The lambda runs once per process through static local initialisation, so later calls cost
    // only a check. The handler stays off for every GSL call made afterwards.
    static const bool once = [] {
        gsl_set_error_handler_off();
        return true;
    }();
    (void)once;
}

// Deleter that calls the given GSL free function and skips null, so a failed allocation is never
// passed to it.
template <typename T, void (*Free)(T*)>
struct GslDeleter {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
// Owning pointer for a GSL object. The object is freed when the pointer leaves scope, including
// when a CalcError is thrown partway through.
template <typename T, void (*Free)(T*)>
using GslPtr = std::unique_ptr<T, GslDeleter<T, Free>>;

using Matrix = GslPtr<gsl_matrix, gsl_matrix_free>;
using Vector = GslPtr<gsl_vector, gsl_vector_free>;

// An exception thrown by the integrand cannot cross GSL's C frames: it is kept here and the
// integrand answers NaN until the routine returns.
struct Callback {
    // Borrowed; the function must outlive the GSL routine that receives this Callback.
    const RealFunction* f;
    // Set by the first exception. After that, call_through returns NaN without calling f again.
    bool failed = false;
    // what() of the first exception, rethrown as a CalcError once the GSL routine has returned.
    std::string message;
};

// Trampoline for gsl_function; p is the Callback passed as the params pointer.
double call_through(double x, void* p) {
    auto* cb = static_cast<Callback*>(p);
    if (cb->failed) return NAN;
    try {
        return (*cb->f)(x);
    } catch (const std::exception& e) {
        // Only std::exception and its subclasses are caught here; anything else propagates.
        cb->failed = true;
        cb->message = e.what();
        return NAN;
    }
}

// Checks the shape before to_gsl reads m[0]. The matrix must be non-empty, each row as long as the
// row count, and every entry finite.
void require_square(const std::vector<std::vector<double>>& m) {
    if (m.empty()) throw CalcError("矩阵不能为空");
    for (const auto& row : m)
        if (row.size() != m.size()) throw CalcError("Last 2 dimensions of the array must be square");
    for (const auto& row : m)
        for (double v : row)
            if (!std::isfinite(v)) throw CalcError("Array must not contain infs or NaNs");
}

// Precondition: m is non-empty and its rows are equally long. The callers here establish this with
// require_square.
Matrix to_gsl(const std::vector<std::vector<double>>& m) {
    Matrix g(gsl_matrix_alloc(m.size(), m[0].size()));
    for (size_t i = 0; i < m.size(); ++i)
        for (size_t j = 0; j < m[i].size(); ++j) gsl_matrix_set(g.get(), i, j, m[i][j]);
    return g;
}

// Pairwise summation. Below 8 values it uses a plain loop; up to 128 it keeps eight interleaved
// accumulators joined in a fixed tree; beyond that it splits into two halves, the first a multiple
// of 8 long. The order of additions fixes the last bits of the result, so reordering changes
// answers.
double pairwise(const double* a, size_t n) {
    if (n < 8) {
        double res = 0.;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        // Adds whole blocks of 8 after the first block. For n=21 only i=8 runs (elements 8..15),
        // and elements 16..20 are added after the tree.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // For n=300: n2=150, minus 150%8=6, gives 144, so the halves are 144 and 156 long.
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// The mean of the k-th power of the deviations, as the statistics library forms it
// (exponentiation by squares).
double central_moment(const std::vector<double>& a, double mean, int k) {
    // Deviations are stored and then averaged with array_mean, so the moment uses the same
    // pairwise sum as the mean.
    std::vector<double> s(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - mean;
        switch (k) {
            case 2:
                s[i] = d * d;
                break;
            case 3:
                s[i] = (d * d) * d;
                break;
            // Any k other than 2 or 3 gives the fourth power. This file only passes 2, 3 and 4.
            default: {
                const double sq = d * d;
                s[i] = sq * sq;
            }
        }
    }
    return array_mean(s);
}

// Scales the population second moment by n/(n-1). A single value gives 0 times infinity, which is
// NaN.
double sample_variance(const std::vector<double>& a) {
    const double m2 = central_moment(a, array_mean(a), 2);
    const double n = static_cast<double>(a.size());
    // For [1,2,3]: the mean is 2, m2 is 2/3, and 2/3 times 3/2 gives 1.
    return m2 * (n / (n - 1));
}

// QUADPACK's 21-point Gauss–Kronrod rule with its error estimate, the sums accumulated with
// fused multiply-add. QAGS starts with exactly this rule over the whole range and stops there
// when the estimate already meets the tolerance; fused accumulation keeps that first answer
// correctly rounded for polynomials (8/3, not one unit above it).
struct RuleResult {
    // result is the Kronrod estimate; abserr its error; resabs the integral of |f|; resasc the
    // integral of |f - mean|. The stopping test in integrate uses all four.
    double result, abserr, resabs, resasc;
};

// Nodes come in pairs symmetric about the centre. Odd-indexed Kronrod nodes are also Gauss nodes,
// so the first loop feeds both sums and the second loop feeds only the Kronrod sum. Exceptions
// from f propagate directly, not through Callback.
RuleResult qk21_fused(const RealFunction& f, double a, double b) {
    static const double xgk[11] = {0.995657163025808080735527280689003, 0.973906528517171720077964012084452,
                                   0.930157491355708226001207180059508, 0.865063366688984510732096688423493,
                                   0.780817726586416897063717578345042, 0.679409568299024406234327365114874,
                                   0.562757134668604683339000099272694, 0.433395394129247190799265943165784,
                                   0.294392862701460198131126603103866, 0.148874338981631210884826001129720,
                                   0.000000000000000000000000000000000};
    static const double wg[5] = {0.066671344308688137593568809893332, 0.149451349150580593145776339657697,
                                 0.219086362515982043995534934228163, 0.269266719309996355091226921569469,
                                 0.295524224714752870173892994651338};
    static const double wgk[11] = {0.011694638867371874278064396062192, 0.032558162307964727478818972459390,
                                   0.054755896574351996031381300244580, 0.075039674810919952767043140916190,
                                   0.093125454583697605535065465083366, 0.109387158802297641899210590325805,
                                   0.123491976262065851077208626368682, 0.134709217311473325928054001771707,
                                   0.142775938577060080797094273138717, 0.147739104901338491374841515972068,
                                   0.149445554002916905664936468389821};
    const double center = 0.5 * (a + b);
    const double half_length = 0.5 * (b - a);
    const double abs_half_length = std::fabs(half_length);
    const double f_center = f(center);
    double fv1[10], fv2[10];
    double result_gauss = 0;
    // Only the Kronrod sum gets a centre term; the Gauss sum starts at zero.
    double result_kronrod = f_center * wgk[10];
    double result_abs = std::fabs(result_kronrod);
    for (int j = 0; j < 5; ++j) {
        const int jtw = j * 2 + 1;
        const double abscissa = half_length * xgk[jtw];
        const double fval1 = f(center - abscissa), fval2 = f(center + abscissa);
        const double fval = fval1 + fval2;
        result_gauss = std::fma(wg[j], fval, result_gauss);
        result_kronrod = std::fma(wgk[jtw], fval, result_kronrod);
        result_abs = std::fma(wgk[jtw], std::fabs(fval1) + std::fabs(fval2), result_abs);
        // Values are kept for the resasc pass, which needs the mean before it can run.
        fv1[jtw] = fval1;
        fv2[jtw] = fval2;
    }
    for (int j = 0; j < 5; ++j) {
        const int jtwm1 = j * 2;
        const double abscissa = half_length * xgk[jtwm1];
        const double fval1 = f(center - abscissa), fval2 = f(center + abscissa);
        result_kronrod = std::fma(wgk[jtwm1], fval1 + fval2, result_kronrod);
        result_abs = std::fma(wgk[jtwm1], std::fabs(fval1) + std::fabs(fval2), result_abs);
        fv1[jtwm1] = fval1;
        fv2[jtwm1] = fval2;
    }
    // Approximate mean of f over the range, against which resasc measures spread.
    const double mean = result_kronrod * 0.5;
    double result_asc = wgk[10] * std::fabs(f_center - mean);
    for (int j = 0; j < 10; ++j)
        result_asc = std::fma(wgk[j], std::fabs(fv1[j] - mean) + std::fabs(fv2[j] - mean), result_asc);
    // Raw error: the gap between the Kronrod and Gauss sums, scaled to the interval.
    double err = std::fabs((result_kronrod - result_gauss) * half_length);
    result_kronrod *= half_length;
    result_abs *= abs_half_length;
    result_asc *= abs_half_length;
    // Rescales the error to min(resasc, resasc*(200 err/resasc)^1.5). For err/resasc = 1e-4 the
    // factor is 0.02^1.5, about 2.8e-3.
    if (result_asc != 0 && err != 0) {
        const double scale = std::pow(200 * err / result_asc, 1.5);
        err = scale < 1 ? result_asc * scale : result_asc;
    }
    // Floors the estimate at 50 epsilon times resabs, so it claims no more accuracy than rounding
    // allows. The floor is skipped when resabs is near underflow.
    if (result_abs > DBL_MIN / (50 * DBL_EPSILON)) err = std::max(err, 50 * DBL_EPSILON * result_abs);
    return {result_kronrod, err, result_abs, result_asc};
}

}  // namespace

// Orders the limits and picks a routine by finiteness. Equal limits integrate to nothing; a finite
// range tries the fused first step and then QAGS; a half-infinite range uses QAGIU or QAGIL; the
// whole line uses QAGI.
Quadrature integrate(const RealFunction& f, double a, double b) {
    gsl_quiet();
    // NaN limits would defeat every comparison below, so they are rejected first.
    if (std::isnan(a) || std::isnan(b)) throw CalcError("积分上下限不能是 NaN");
    // Reversed limits are integrated in increasing order and the result negated. For (3, 1), it
    // integrates from 1 to 3 and returns minus that.
    const bool flip = b < a;
    if (flip) std::swap(a, b);
    // cb must outlive every GSL call that receives F.
    Callback cb{&f, false, {}};
    gsl_function F{call_through, &cb};
    constexpr size_t kLimit = 50;
    constexpr double kTol = 1.49e-8;
    // The GSL routines use at most kLimit subintervals of this workspace.
    GslPtr<gsl_integration_workspace, gsl_integration_workspace_free> w(
        gsl_integration_workspace_alloc(kLimit));
    Quadrature q;
    int status;
    if (a == b) {
        status = GSL_SUCCESS;
    } else if (std::isfinite(a) && std::isfinite(b)) {
        // QAGS's first step, and its test for stopping there.
        const RuleResult first = qk21_fused(f, a, b);
        // The same combined tolerance QAGS applies: the larger of kTol and kTol times |result|.
        const double tolerance = std::max(kTol, kTol * std::fabs(first.result));
        // Round-off case: the error is already at rounding level yet above tolerance. QAGS would
        // carry on from here, and so does this path.
        const bool roundoff = first.abserr <= 100 * DBL_EPSILON * first.resabs && first.abserr > tolerance;
        // Returns the one-rule answer only where QAGS would stop after that rule. The estimate
        // must meet the tolerance and differ from resasc, or be exactly zero. Reversed limits are
        // negated here too.
        if (!roundoff && ((first.abserr <= tolerance && first.abserr != first.resasc) || first.abserr == 0)) {
            q = {flip ? -first.result : first.result, first.abserr};
            return q;
        }
        // GSL starts over from the full range and evaluates f through call_through with the same
        // tolerances.
        status = gsl_integration_qags(&F, a, b, kTol, kTol, kLimit, w.get(), &q.value, &q.abs_error);
    } else if (std::isfinite(a)) {
        // Integrates over [a, +infinity).
        status = gsl_integration_qagiu(&F, a, kTol, kTol, kLimit, w.get(), &q.value, &q.abs_error);
    } else if (std::isfinite(b)) {
        // Integrates over (-infinity, b].
        status = gsl_integration_qagil(&F, b, kTol, kTol, kLimit, w.get(), &q.value, &q.abs_error);
    } else if (a < 0 && b > 0) {
        // Integrates over the whole real line.
        status = gsl_integration_qagi(&F, kTol, kTol, kLimit, w.get(), &q.value, &q.abs_error);
    } else {
        status = GSL_SUCCESS;  // an empty interval at infinity
    }
    // A stored integrand exception takes priority over whatever status GSL returned.
    if (cb.failed) throw CalcError(cb.message);
    // Slow convergence, round-off or a divergent integral still give the best estimate and
    // its error, as the reference routine does (with a warning); bad input does not.
    if (status == GSL_EINVAL || status == GSL_EBADTOL || status == GSL_ENOMEM)
        throw CalcError(gsl_strerror(status));
    // Negated only after GSL, so abs_error stays non-negative.
    if (flip) q.value = -q.value;
    return q;
}

// Brent's method on a bracket whose ends have opposite signs. xcur is the best estimate and xblk
// the opposite-sign end. Each step tries a secant or inverse quadratic step. It bisects instead
// when the previous step was within delta, |f| did not shrink, or the step is too large. It stops
// when half the bracket is within delta.
double brent_root(const RealFunction& f, double xa, double xb) {
    constexpr double xtol = 2e-12, rtol = 4 * DBL_EPSILON;
    constexpr int iter = 100;
    double xpre = xa, xcur = xb;
    double xblk = 0., fblk = 0., spre = 0., scur = 0.;
    double fpre = f(xpre);
    double fcur = f(xcur);
    // An exact zero at either end is returned before the sign test.
    if (fpre == 0) return xpre;
    if (fcur == 0) return xcur;
    if (std::signbit(fpre) == std::signbit(fcur)) throw CalcError("f(a) and f(b) must have different signs");
    for (int i = 0; i < iter; ++i) {
        // When fcur and fpre differ in sign, the bracket resets to [xpre, xcur] and both step
        // memories to its width.
        if (fpre != 0 && fcur != 0 && std::signbit(fpre) != std::signbit(fcur)) {
            xblk = xpre;
            fblk = fpre;
            spre = scur = xcur - xpre;
        }
        // Swaps so xcur holds the smaller |f|. xpre and xblk both become the old xcur, so the next
        // step is a secant.
        if (std::fabs(fblk) < std::fabs(fcur)) {
            xpre = xcur;
            xcur = xblk;
            xblk = xpre;
            fpre = fcur;
            fcur = fblk;
            fblk = fpre;
        }
        // Half of the absolute plus relative tolerance. At xcur = 1 this is about 1e-12.
        const double delta = (xtol + rtol * std::fabs(xcur)) / 2;
        const double sbis = (xblk - xcur) / 2;
        if (fcur == 0 || std::fabs(sbis) < delta) return xcur;
        if (std::fabs(spre) > delta && std::fabs(fcur) < std::fabs(fpre)) {
            double stry;
            if (xpre == xblk) {
                stry = -fcur * (xcur - xpre) / (fcur - fpre);  // secant
            } else {
                const double dpre = (fpre - fcur) / (xpre - xcur);
                const double dblk = (fblk - fcur) / (xblk - xcur);
                stry =
                    -fcur * (fblk * dblk - fpre * dpre) / (dblk * dpre * (fblk - fpre));  // inverse quadratic
            }
            // The interpolated step is kept only if it is under half the step before last and well
            // inside the bracket; otherwise the method bisects.
            if (2 * std::fabs(stry) < std::min(std::fabs(spre), 3 * std::fabs(sbis) - delta)) {
                spre = scur;
                scur = stry;
            } else {
                spre = sbis;
                scur = sbis;
            }
        } else {
            spre = sbis;
            scur = sbis;
        }
        xpre = xcur;
        fpre = fcur;
        // Steps shorter than delta are replaced by delta toward xblk, so the iterate always moves.
        if (std::fabs(scur) > delta)
            xcur += scur;
        else
            xcur += (sbis > 0 ? delta : -delta);
        fcur = f(xcur);
    }
    // Reached after 100 steps without meeting the tolerance; the last estimate is quoted in the
    // message.
    throw CalcError("Failed to converge after 100 iterations, value is " + format_float(xcur));
}

// Bounded minimisation mixing golden-section and parabolic steps through xf (the best point), nfc
// (second best) and fulc (third). Stops on the midpoint test or after maxfun evaluations, and
// returns the best point, its value and the evaluation count.
BoundedMinimum bounded_minimum(const RealFunction& func, double x1, double x2) {
    constexpr double xatol = 1e-5;
    constexpr int maxfun = 500;
    if (!std::isfinite(x1) || !std::isfinite(x2))
        throw CalcError("Optimization bounds must be finite scalars.");
    if (x1 > x2) throw CalcError("The lower bound exceeds the upper bound.");
    const double sqrt_eps = std::sqrt(2.2e-16);
    const double golden_mean = 0.5 * (3.0 - std::sqrt(5.0));
    double a = x1, b = x2;
    // The first probe is about 0.382 of the way from a. On [0,10] it is near 3.82.
    double fulc = a + golden_mean * (b - a);
    double nfc = fulc, xf = fulc;
    double rat = 0.0, e = 0.0;
    double x = xf;
    double fx = func(x);
    int num = 1;
    double ffulc = fx, fnfc = fx;
    double xm = 0.5 * (a + b);
    // Relative plus absolute tolerance. At xf = 3.82: about 5.7e-8 plus 3.33e-6.
    double tol1 = sqrt_eps * std::fabs(xf) + xatol / 3.0;
    double tol2 = 2.0 * tol1;
    auto sign = [](double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); };
    // Continues while xf is farther from the midpoint than 2*tol1 minus half the bracket. As the
    // bracket shrinks, the right side grows toward tol2.
    while (std::fabs(xf - xm) > (tol2 - 0.5 * (b - a))) {
        bool golden = true;
        // A parabolic step is tried only if the step before last was longer than tol1.
        if (std::fabs(e) > tol1) {
            golden = false;
            double r = (xf - nfc) * (fx - ffulc);
            double q = (xf - fulc) * (fx - fnfc);
            double p = (xf - fulc) * q - (xf - nfc) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::fabs(q);
            r = e;
            e = rat;
            // The parabola is accepted only if its step is under half the step before last and
            // lands strictly inside (a, b).
            if ((std::fabs(p) < std::fabs(0.5 * q * r)) && (p > q * (a - xf)) && (p < q * (b - xf))) {
                rat = (p + 0.0) / q;
                x = xf + rat;
                // Too close to a bound: step tol1 toward the midpoint instead. si is 1 when xf
                // sits exactly at the midpoint.
                if (((x - a) < tol2) || ((b - x) < tol2)) {
                    const double si = sign(xm - xf) + ((xm - xf) == 0 ? 1.0 : 0.0);
                    rat = tol1 * si;
                }
            } else {
                golden = true;
            }
        }
        if (golden) {
            // Golden step into the larger part of the bracket; e is the distance to its far end.
            e = xf >= xm ? a - xf : b - xf;
            rat = golden_mean * e;
        }
        const double si = sign(rat) + (rat == 0 ? 1.0 : 0.0);
        // Each step is at least tol1 long, so successive evaluations are not at nearly the same
        // point.
        x = xf + si * std::max(std::fabs(rat), tol1);
        const double fu = func(x);
        ++num;
        // The new point is no worse: the bracket shrinks to its side, it becomes xf, and the older
        // ranks shift down.
        if (fu <= fx) {
            if (x >= xf)
                a = xf;
            else
                b = xf;
            fulc = nfc;
            ffulc = fnfc;
            nfc = xf;
            fnfc = fx;
            xf = x;
            fx = fu;
        } else {
            // The new point is worse: it becomes a bound, and it may still replace the second or
            // third best.
            if (x < xf)
                a = x;
            else
                b = x;
            if ((fu <= fnfc) || (nfc == xf)) {
                fulc = nfc;
                ffulc = fnfc;
                nfc = x;
                fnfc = fu;
            } else if ((fu <= ffulc) || (fulc == xf) || (fulc == nfc)) {
                fulc = x;
                ffulc = fu;
            }
        }
        xm = 0.5 * (a + b);
        tol1 = sqrt_eps * std::fabs(xf) + xatol / 3.0;
        tol2 = 2.0 * tol1;
        // The cap is checked after each evaluation. Reaching it returns the best point so far,
        // with no error.
        if (num >= maxfun) break;
    }
    return {xf, fx, num};
}

// Eigen decomposition of a general real square matrix with GSL's nonsymmetric solver, so values
// and vectors may be complex. Column i of evec is the vector for value i and is copied into
// vectors[i].
Eigen eigen(const std::vector<std::vector<double>>& matrix) {
    gsl_quiet();
    require_square(matrix);
    const size_t n = matrix.size();
    Matrix a = to_gsl(matrix);
    GslPtr<gsl_vector_complex, gsl_vector_complex_free> eval(gsl_vector_complex_alloc(n));
    GslPtr<gsl_matrix_complex, gsl_matrix_complex_free> evec(gsl_matrix_complex_alloc(n, n));
    GslPtr<gsl_eigen_nonsymmv_workspace, gsl_eigen_nonsymmv_free> w(gsl_eigen_nonsymmv_alloc(n));
    const int status = gsl_eigen_nonsymmv(a.get(), eval.get(), evec.get(), w.get());
    // Any nonzero status is reported as non-convergence.
    if (status != GSL_SUCCESS) throw CalcError("Eigenvalues did not converge");
    Eigen out;
    for (size_t i = 0; i < n; ++i) {
        const gsl_complex v = gsl_vector_complex_get(eval.get(), i);
        out.values.emplace_back(GSL_REAL(v), GSL_IMAG(v));
        std::vector<std::complex<double>> vec;
        for (size_t r = 0; r < n; ++r) {
            const gsl_complex c = gsl_matrix_complex_get(evec.get(), r, i);
            vec.emplace_back(GSL_REAL(c), GSL_IMAG(c));
        }
        out.vectors.push_back(std::move(vec));
    }
    return out;
}

// Solves a·x = b by LU decomposition with a row permutation.
std::vector<double> linear_solve(const std::vector<std::vector<double>>& a, const std::vector<double>& b) {
    gsl_quiet();
    require_square(a);
    const size_t n = a.size();
    // Checked before anything is allocated.
    if (b.size() != n)
        throw CalcError("常数向量的长度 (" + std::to_string(b.size()) + ") 与矩阵阶数 (" + std::to_string(n) +
                        ") 不一致");
    Matrix lu = to_gsl(a);
    GslPtr<gsl_permutation, gsl_permutation_free> perm(gsl_permutation_alloc(n));
    int signum = 0;
    if (gsl_linalg_LU_decomp(lu.get(), perm.get(), &signum) != GSL_SUCCESS)
        throw CalcError("Singular matrix");
    // An exactly zero pivot on U's diagonal marks a singular matrix. It is rejected before the
    // solve would divide by it.
    for (size_t i = 0; i < n; ++i)
        if (gsl_matrix_get(lu.get(), i, i) == 0.0) throw CalcError("Singular matrix");
    Vector rhs(gsl_vector_alloc(n)), x(gsl_vector_alloc(n));
    for (size_t i = 0; i < n; ++i) gsl_vector_set(rhs.get(), i, b[i]);
    if (gsl_linalg_LU_solve(lu.get(), perm.get(), rhs.get(), x.get()) != GSL_SUCCESS)
        throw CalcError("Singular matrix");
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = gsl_vector_get(x.get(), i);
    return out;
}

// Least-squares polynomial fit with p coefficients, lowest power first. Each design matrix row for
// x is 1, x, x², and so on.
PolyFit polynomial_fit(const std::vector<double>& x, const std::vector<double>& y, size_t p) {
    gsl_quiet();
    if (p == 0) throw CalcError("Unable to determine number of fit parameters.");
    if (x.size() != y.size())
        throw CalcError("x 数据 (" + std::to_string(x.size()) + " 个) 与 y 数据 (" +
                        std::to_string(y.size()) + " 个) 的个数不一致");
    const size_t n = x.size();
    if (p > n)
        throw CalcError("The number of func parameters=" + std::to_string(p) +
                        " must not exceed the number of data points=" + std::to_string(n));
    Matrix X(gsl_matrix_alloc(n, p)), cov(gsl_matrix_alloc(p, p));
    Vector Y(gsl_vector_alloc(n)), c(gsl_vector_alloc(p));
    for (size_t i = 0; i < n; ++i) {
        double power = 1.0;
        // For x = 2 and p = 3 the row is 1, 2, 4.
        for (size_t j = 0; j < p; ++j) {
            gsl_matrix_set(X.get(), i, j, power);
            power *= x[i];
        }
        gsl_vector_set(Y.get(), i, y[i]);
    }
    GslPtr<gsl_multifit_linear_workspace, gsl_multifit_linear_free> w(gsl_multifit_linear_alloc(n, p));
    double chisq = 0;
    if (gsl_multifit_linear(X.get(), Y.get(), c.get(), cov.get(), &chisq, w.get()) != GSL_SUCCESS)
        throw CalcError("最小二乘拟合失败");
    PolyFit fit;
    for (size_t j = 0; j < p; ++j) {
        fit.coefficients.push_back(gsl_vector_get(c.get(), j));
        // With as many points as coefficients the residual variance is unknown: infinite errors.
        fit.standard_errors.push_back(n > p ? std::sqrt(gsl_matrix_get(cov.get(), j, j)) : INFINITY);
    }
    // R² recomputes each fitted value with the same power loop as the design matrix and sums with
    // the pairwise sum.
    std::vector<double> res2(n), dev2(n);
    const double ymean = array_mean(y);
    for (size_t i = 0; i < n; ++i) {
        double fitted = 0, power = 1.0;
        for (size_t j = 0; j < p; ++j) {
            fitted += fit.coefficients[j] * power;
            power *= x[i];
        }
        const double r = y[i] - fitted;
        res2[i] = r * r;
        dev2[i] = (y[i] - ymean) * (y[i] - ymean);
    }
    // When every y is equal the denominator is zero, giving NaN or minus infinity.
    fit.r_squared = 1 - array_sum(res2) / array_sum(dev2);
    return fit;
}

// Adding 0.0 turns a -0.0 sum into +0.0. An empty vector sums to 0.
double array_sum(const std::vector<double>& v) {
    return 0.0 + pairwise(v.data(), v.size());
}

// An empty vector gives 0/0, which is NaN.
double array_mean(const std::vector<double>& v) {
    return array_sum(v) / static_cast<double>(v.size());
}

// Count, min and max, mean, sample variance, and population skewness and excess kurtosis from the
// central moments.
Descriptive describe(const std::vector<double>& a) {
    if (a.empty()) throw CalcError("The input must not be empty.");
    Descriptive d;
    d.count = a.size();
    d.min = d.max = a[0];
    for (double v : a) {
        // Any NaN makes min and max NaN, including a NaN first element. Once d.min is NaN, the
        // remaining values are skipped.
        if (std::isnan(v) || std::isnan(d.min)) {
            d.min = d.max = NAN;
            continue;
        }
        d.min = std::min(d.min, v);
        d.max = std::max(d.max, v);
    }
    d.mean = array_mean(a);
    d.variance = sample_variance(a);
    const double m2 = central_moment(a, d.mean, 2);
    const double m3 = central_moment(a, d.mean, 3);
    const double m4 = central_moment(a, d.mean, 4);
    // Nearly constant data have no shape: both measures are undefined.
    const double tiny = 1e-15 * d.mean;
    const bool zero = m2 <= tiny * tiny;
    d.skewness = zero ? NAN : m3 / std::pow(m2, 1.5);
    // Excess kurtosis: subtracting 3 makes normal data come out near 0.
    d.kurtosis = zero ? NAN : m4 / std::pow(m2, 2.0) - 3.0;
    return d;
}

// Student's t with pooled variance. The two-sided p is the lower tail at -|t|, doubled.
TTest t_test_independent(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.empty() || b.empty()) throw CalcError("两组数据都不能为空");
    const double v1 = sample_variance(a), v2 = sample_variance(b);
    const double m1 = array_mean(a), m2 = array_mean(b);
    const double n1 = static_cast<double>(a.size()), n2 = static_cast<double>(b.size());
    // With one value in each group df is 0, and p becomes NaN.
    const double df = n1 + n2 - 2.0;
    const double svar = ((n1 - 1) * v1 + (n2 - 1) * v2) / df;
    const double denom = std::sqrt(svar * (1.0 / n1 + 1.0 / n2));
    TTest r;
    r.t = (m1 - m2) / denom;
    // For t = 2 and df = 10, p comes out near 0.073.
    r.p = std::isnan(r.t) || !(df > 0) ? NAN : gsl_cdf_tdist_P(-std::fabs(r.t), df) * 2;
    return r;
}

double normal_pdf(double x, double mean, double std) {
    const double z = (x - mean) / std;
    return std::exp(-(z * z) / 2.0) / 2.5066282746310002 / std;
}

// Uses erf for |z| < 1 and erfc beyond. Tail probabilities then come straight from erfc and are
// not lost in 1 minus a value near 1.
double normal_cdf(double x, double mean, double std) {
    const double z = (x - mean) / std;
    constexpr double kSqrt1_2 = 0.70710678118654752440;
    const double t = z * kSqrt1_2;
    const double u = std::fabs(t);
    if (u < kSqrt1_2) return 0.5 + 0.5 * std::erf(t);
    const double y = 0.5 * std::erfc(u);
    // For z = -3: y = 0.5·erfc(2.12), about 0.00135, returned directly.
    return t > 0 ? 1.0 - y : y;
}

// Forward complex FFT of real data. The input is packed as interleaved real and imaginary parts,
// and the mixed-radix wavetable accepts any n.
std::vector<std::complex<double>> fft(const std::vector<double>& data) {
    gsl_quiet();
    const size_t n = data.size();
    if (n == 0) throw CalcError("Invalid number of FFT data points (0) specified.");
    std::vector<double> packed(2 * n);
    // The imaginary slots stay zero from the vector's initialisation.
    for (size_t i = 0; i < n; ++i) packed[2 * i] = data[i];
    GslPtr<gsl_fft_complex_wavetable, gsl_fft_complex_wavetable_free> wt(gsl_fft_complex_wavetable_alloc(n));
    GslPtr<gsl_fft_complex_workspace, gsl_fft_complex_workspace_free> ws(gsl_fft_complex_workspace_alloc(n));
    if (gsl_fft_complex_forward(packed.data(), 1, n, wt.get(), ws.get()) != GSL_SUCCESS)
        throw CalcError("FFT 计算失败");
    std::vector<std::complex<double>> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = {packed[2 * i], packed[2 * i + 1]};
    return out;
}

// Sample frequencies per unit spacing: the first (n-1)/2+1 are non-negative and the rest negative.
// n = 4 gives 0, 0.25, -0.5, -0.25; n = 5 gives 0, 0.2, 0.4, -0.4, -0.2.
std::vector<double> fft_frequencies(size_t n) {
    std::vector<double> f(n);
    const double val = 1.0 / static_cast<double>(n);
    const size_t positive = (n - 1) / 2 + 1;
    for (size_t k = 0; k < n; ++k)
        f[k] = static_cast<double>(k < positive ? static_cast<long long>(k)
                                                : static_cast<long long>(k) - static_cast<long long>(n)) *
               val;
    return f;
}

// Piecewise linear interpolation over points sorted by x; the stable sort keeps tied x in input
// order. Outside the data it extrapolates along the first or last segment.
double interpolate_linear(std::vector<double> x, std::vector<double> y, double at) {
    if (x.size() != y.size())
        throw CalcError("x and y arrays must be equal in length along interpolation axis.");
    if (x.size() < 2) throw CalcError("x and y arrays must have at least 2 entries");
    std::vector<size_t> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) { return x[i] < x[j]; });
    std::vector<double> xs, ys;
    for (size_t i : order) {
        xs.push_back(x[i]);
        ys.push_back(y[i]);
    }
    // lower_bound finds the first xs ≥ at, and the clamp keeps lo and hi adjacent and in range.
    // For xs = {0,1,2}: at = 5 uses segment [1,2], and at = -1 uses [0,1].
    size_t idx = std::lower_bound(xs.begin(), xs.end(), at) - xs.begin();
    idx = std::clamp<size_t>(idx, 1, xs.size() - 1);
    const size_t lo = idx - 1, hi = idx;
    const double slope = (ys[hi] - ys[lo]) / (xs[hi] - xs[lo]);
    return slope * (at - xs[lo]) + ys[lo];
}

}  // namespace lumora::utilities::numeric
