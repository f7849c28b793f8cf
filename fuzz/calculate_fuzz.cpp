// The calculator reads expressions and parameter texts written by a model. Whatever they hold,
// both tools must answer with one text and never throw, crash or hang; a successful calculate
// prints a number (integer, float or complex), nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utilities/calculate_util.h"

namespace {

const char* const kOperations[] = {
    "integrate",    "diff",      "solve_root",        "optimize",    "eigen", "stats_normal",
    "linalg_solve", "curve_fit", "stats_descriptive", "stats_ttest", "fft",   "interpolate"};

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool looks_numeric(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (std::string("0123456789.-+eE()jinfa").find(c) == std::string::npos) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const std::string out = lumora::utilities::calculate(text);
        if (!starts_with(out, "错误：") && !looks_numeric(out)) std::abort();
        const std::string adv = lumora::utilities::advanced_calculate(kOperations[data[0] % 12], text);
        if (adv.empty()) std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
