// The calculator reads expressions and parameter texts written by a model. Whatever they hold,
// both tools answer with one text and never throw, crash or hang; a successful calculate
// prints a number (integer, float or complex), nothing else. The first byte picks the
// numerical operation that gets the rest as its parameter text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "utilities/calculate_util.h"

namespace {

const char* const kOperations[] = {
    "integrate",    "diff",      "solve_root",        "optimize",    "eigen", "stats_normal",
    "linalg_solve", "curve_fit", "stats_descriptive", "stats_ttest", "fft",   "interpolate"};

bool looks_numeric(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (std::string("0123456789.-+eE()jinfa").find(c) == std::string::npos) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    lumora::fuzzing::silence_logging();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const std::string out = lumora::utilities::calculate(text);
        FUZZ_CHECK(out.rfind("错误：", 0) == 0 || looks_numeric(out), out);
        const std::string adv = lumora::utilities::advanced_calculate(kOperations[data[0] % 12], text);
        FUZZ_CHECK(!adv.empty());
    } catch (...) {
        lumora::fuzzing::broken("an exception left the calculator");
    }
    return 0;
}
