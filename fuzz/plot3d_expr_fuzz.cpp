// The plotter's expression language reads whatever the user types. Whatever the text, compiling
// it either succeeds or throws PlotError (never anything else, never a crash), and a compiled
// expression gives the same value at a point whether the point is evaluated alone or inside
// a long array (blocks and reused scratch space must not leak between points). The first
// byte picks the mode's variables; implicit texts are also meshed on a small grid.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "funcUI/plot3d_mesh.h"
#include "fuzz_support.h"

namespace p3 = lumora::utilities::plot3d;

namespace {

const std::vector<std::string> kModes[4] = {{"x", "y"}, {"u", "v"}, {"t"}, {"x", "y", "z"}};

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 4;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::string>& names = kModes[mode];
    try {
        const p3::CompiledExpr e = p3::CompiledExpr::compile(text, names);
        // 600 points: more than two blocks, with a short last one.
        const std::size_t n = 600;
        std::vector<std::vector<double>> vars(names.size(), std::vector<double>(n));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t v = 0; v < names.size(); ++v)
                vars[v][i] = (i % 2 ? -1.0 : 1.0) * (0.37 * i + v) / (v + 1) + (i == 5 ? 0.0 : 0.25);
        std::vector<const double*> ptrs;
        for (const auto& v : vars) ptrs.push_back(v.data());
        std::vector<double> out(n);
        e.evaluate(ptrs.data(), n, out.data());
        for (std::size_t i :
             {std::size_t(0), std::size_t(255), std::size_t(256), std::size_t(511), std::size_t(599)}) {
            std::vector<const double*> one;
            for (const auto& v : vars) one.push_back(v.data() + i);
            double single = 0;
            e.evaluate(one.data(), 1, &single);
            FUZZ_CHECK(same(single, out[i]), text + " at point " + std::to_string(i));
        }
        if (mode == 3) {
            try {
                const p3::TriMesh m = p3::implicit_surface(text, {-2, 2}, {-1.5, 2.5}, {-2, 1}, 7);
                for (const auto& t : m.triangles)
                    for (int k : t) FUZZ_CHECK(k >= 0 && static_cast<std::size_t>(k) < m.vertices.size());
                for (const auto& p : m.vertices)
                    FUZZ_CHECK(p.x >= -2 - 1e-9 && p.x <= 2 + 1e-9 && p.y >= -1.5 - 1e-9 &&
                                   p.y <= 2.5 + 1e-9 && p.z >= -2 - 1e-9 && p.z <= 1 + 1e-9,
                               "vertex outside the box");
            } catch (const p3::PlotError&) {
            }
        }
    } catch (const p3::PlotError& err) {
        FUZZ_CHECK(std::strlen(err.what()) > 0);
    } catch (...) {
        lumora::fuzzing::broken("an exception other than PlotError left the plotter", text);
    }
    return 0;
}
