// native/vector_math.hpp: sine and cosine of eight doubles at once, for per-row gate matrices.
//
// The argument is reduced by pi/2 in three parts (Cody-Waite) and both functions are evaluated as minimax
// polynomials on [-pi/4, pi/4], within two ulps of the C library for |x| < 2^20; lanes beyond that take
// the C library's values. Inline only: the calling convention of vec8 differs between SIMD clones.
#pragma once

#include "native/export.hpp"

#include "native/simd.hpp"

#include <cmath>
#include <cstdint>

namespace native NATIVE_EXPORT {

typedef int64_t vec8i __attribute__((vector_size(64), aligned(8)));

[[gnu::always_inline]] inline void sincos8(vec8 x, vec8& sine, vec8& cosine) {
    constexpr double two_over_pi = 6.36619772367581382433e-01;
    constexpr double pio2_1 = 1.57079632673412561417e+00, pio2_2 = 6.07710050630396597660e-11,
                     pio2_3 = 2.02226624879595063154e-21;
    constexpr double round_shift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    const vec8 q = (x * two_over_pi + round_shift) - round_shift;
    const vec8 r = ((x - q * pio2_1) - q * pio2_2) - q * pio2_3;
    const vec8 z = r * r;
    const vec8 s = r + r * z *
                           (-1.66666666666666307295e-01 +
                            z * (8.33333333332211858878e-03 +
                                 z * (-1.98412698295895385996e-04 +
                                      z * (2.75573136213857245213e-06 +
                                           z * (-2.50507477628578072866e-08 + z * 1.58962301576546568060e-10)))));
    const vec8 c = 1.0 - 0.5 * z +
                   z * z *
                       (4.16666666666665929218e-02 +
                        z * (-1.38888888888730564116e-03 +
                             z * (2.48015872888517045348e-05 +
                                  z * (-2.75573141792967388112e-07 +
                                       z * (2.08757008419747316778e-09 + z * -1.13585365213876817300e-11)))));
    // Quadrant k: sin x = (s, c, -s, -c)[k], cos x = (c, -s, -c, s)[k].
    const vec8i k = __builtin_convertvector(q, vec8i);
    const vec8i swap = (k & 1) != 0;
    const vec8 sine_r = swap ? c : s, cosine_r = swap ? s : c;
    sine = (k & 2) != 0 ? -sine_r : sine_r;
    cosine = ((k + 1) & 2) != 0 ? -cosine_r : cosine_r;
    for (int l = 0; l < 8; ++l)
        if (!(std::fabs(x[l]) < 1048576.0)) sine[l] = std::sin(x[l]), cosine[l] = std::cos(x[l]);  // large, NaN
}

}  // namespace native
