// native/kernels.cpp: the gate bodies and the one loop they share.
#include "native/kernels.hpp"
#include "native/simd.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <stdexcept>
#include <vector>

namespace native {

namespace {

/// Complex product without the C99 NaN fix-ups of operator*, which would stop vectorisation.
inline cplx mul(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Amplitude access, so that one body serves both the interleaved complex128 arrays of states and matrices
// and the split real/imaginary scratch arrays of the circuit runner.
struct interleaved_view {
    cplx* d;
    cplx load(uint64_t i) const { return d[i]; }
    void store(uint64_t i, cplx v) const { d[i] = v; }
};

struct split_view {
    double* re;
    double* im;
    cplx load(uint64_t i) const { return {re[i], im[i]}; }
    void store(uint64_t i, cplx v) const { re[i] = v.real(), im[i] = v.imag(); }
};

/// Runs `body(i)` for the base index i of every group with counter in [first, last). Whole runs are
/// contiguous indices; a range may start or end inside a run.
template <class Body>
[[gnu::always_inline]] inline void for_groups(const group_index& g, uint64_t first, uint64_t last, Body body) {
    const uint64_t run = g.run;
    const int shift = g.shift;
    for (uint64_t c = first; c < last;) {
        const uint64_t start = c & (run - 1), stop = std::min(run, start + (last - c));
        const uint64_t b = g.base(c - start);
        // Strides 1 and 2 as constants, so that the loops vectorise; a target on bit 0 (stride 2) is common.
        if (shift == 0) {
#pragma omp simd
            for (uint64_t j = start; j < stop; ++j) body(b + j);
        } else if (shift == 1) {
#pragma omp simd
            for (uint64_t j = start; j < stop; ++j) body(b + 2 * j);
        } else {
            for (uint64_t j = start; j < stop; ++j) body(b + (j << shift));
        }
        c += stop - start;
    }
}

/// The groups with counters [first, last) of operation `op` on view `v`.
template <class V>
[[gnu::always_inline]] inline void run_groups(V v, const group_index& g, const operation& op, uint64_t first,
                                              uint64_t last) {
    const uint64_t s0 = uint64_t(1) << op.bits[0];
    const auto& m = op.m;
    switch (op.kind) {
        case body::swap1:
            for_groups(g, first, last, [=](uint64_t i) {
                const cplx a = v.load(i), b = v.load(i + s0);
                v.store(i, b), v.store(i + s0, a);
            });
            break;
        case body::phase1: {
            const cplx d = m[3];
            for_groups(g, first, last, [=](uint64_t i) { v.store(i + s0, mul(d, v.load(i + s0))); });
            break;
        }
        case body::diag1: {
            const cplx d0 = m[0], d1 = m[3];
            for_groups(g, first, last,
                       [=](uint64_t i) { v.store(i, mul(d0, v.load(i))), v.store(i + s0, mul(d1, v.load(i + s0))); });
            break;
        }
        case body::antidiag1: {
            const cplx m01 = m[1], m10 = m[2];
            for_groups(g, first, last, [=](uint64_t i) {
                const cplx a = v.load(i), b = v.load(i + s0);
                v.store(i, mul(m01, b)), v.store(i + s0, mul(m10, a));
            });
            break;
        }
        case body::real1: {
            const double m00 = m[0].real(), m01 = m[1].real(), m10 = m[2].real(), m11 = m[3].real();
            for_groups(g, first, last, [=](uint64_t i) {
                const cplx a = v.load(i), b = v.load(i + s0);
                v.store(i, {m00 * a.real() + m01 * b.real(), m00 * a.imag() + m01 * b.imag()});
                v.store(i + s0, {m10 * a.real() + m11 * b.real(), m10 * a.imag() + m11 * b.imag()});
            });
            break;
        }
        case body::cross1: {
            // Real diagonal, imaginary off-diagonal: (x + i y) times i w is (-y w) + i (x w).
            const double m00 = m[0].real(), m01 = m[1].imag(), m10 = m[2].imag(), m11 = m[3].real();
            for_groups(g, first, last, [=](uint64_t i) {
                const cplx a = v.load(i), b = v.load(i + s0);
                v.store(i, {m00 * a.real() - m01 * b.imag(), m00 * a.imag() + m01 * b.real()});
                v.store(i + s0, {m11 * b.real() - m10 * a.imag(), m11 * b.imag() + m10 * a.real()});
            });
            break;
        }
        case body::dense1: {
            const cplx m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
            for_groups(g, first, last, [=](uint64_t i) {
                const cplx a = v.load(i), b = v.load(i + s0);
                v.store(i, mul(m00, a) + mul(m01, b)), v.store(i + s0, mul(m10, a) + mul(m11, b));
            });
            break;
        }
        case body::swap2: {
            const uint64_t s1 = uint64_t(1) << op.bits[1];
            for_groups(g, first, last, [=](uint64_t i) {
                const cplx a = v.load(i + s1), b = v.load(i + s0);  // |01> and |10>
                v.store(i + s1, b), v.store(i + s0, a);
            });
            break;
        }
        case body::dense2: {
            // The quadruple in matrix order |b0 b1>, b0 at bit bits[0] and b1 at bit bits[1]. The entries are
            // held as plain values: the vectoriser gives up on an array captured by the body.
            const uint64_t s1 = uint64_t(1) << op.bits[1];
            const cplx m00 = m[0], m01 = m[1], m02 = m[2], m03 = m[3], m10 = m[4], m11 = m[5], m12 = m[6], m13 = m[7],
                       m20 = m[8], m21 = m[9], m22 = m[10], m23 = m[11], m30 = m[12], m31 = m[13], m32 = m[14],
                       m33 = m[15];
            for_groups(g, first, last, [=](uint64_t i) __attribute__((always_inline)) {
                const cplx a0 = v.load(i), a1 = v.load(i + s1), a2 = v.load(i + s0), a3 = v.load(i + s0 + s1);
                v.store(i, mul(m00, a0) + mul(m01, a1) + mul(m02, a2) + mul(m03, a3));
                v.store(i + s1, mul(m10, a0) + mul(m11, a1) + mul(m12, a2) + mul(m13, a3));
                v.store(i + s0, mul(m20, a0) + mul(m21, a1) + mul(m22, a2) + mul(m23, a3));
                v.store(i + s0 + s1, mul(m30, a0) + mul(m31, a1) + mul(m32, a2) + mul(m33, a3));
            });
            break;
        }
    }
}

NATIVE_SIMD_CLONES void runs_interleaved(cplx* data, const group_index& g, const operation& op, uint64_t first,
                                         uint64_t last) {
    run_groups(interleaved_view{data}, g, op, first, last);
}

// ---- register tiles

/// Step forms inside a register tile. Exchanges (X, CNOT, SWAP) are no steps: they rename the registers
/// that later steps and the final stores use.
enum tile_form : uint8_t {
    t_phase,    ///< b *= (c0 + i c1)
    t_diag,     ///< a *= (c0 + i c1), b *= (c2 + i c3)
    t_anti,     ///< a, b = (c0 + i c1) b, (c2 + i c3) a
    t_sumdiff,  ///< a, b = a + b, a - b (H without its factor)
    t_real,     ///< real 2x2 (c0 c1; c2 c3)
    t_tan,      ///< a, b = a + i c0 b, i c0 a + b (RX without its factor cos)
    t_cot,      ///< a, b = c0 a + i b, i a + c0 b (RX without its factor sin)
    t_cross,    ///< (c0, i c1; i c2, c3)
    t_dense,    ///< (c0 + i c1, c2 + i c3; c4 + i c5, c6 + i c7)
    t_forms
};

/// The registers a step updates: two pairs (a0, b0) and (a1, b1), a0 < a1 (positions 0-11), or one pair (a0,
/// b0) (positions 12-23). A step's code is form * 24 + position; codes from tile_end on end the tile, storing
/// amplitude k from register tile_perms[code - tile_end][k].
struct tile_pos {
    uint8_t a0, b0, a1, b1;
    bool two;
};

constexpr int tile_positions_count = 24;

constexpr std::array<tile_pos, tile_positions_count> make_tile_positions() {
    std::array<tile_pos, tile_positions_count> p{};
    int n = 0;
    for (int a0 = 0; a0 < 4; ++a0)
        for (int b0 = 0; b0 < 4; ++b0)
            for (int a1 = a0 + 1; a1 < 4; ++a1)
                for (int b1 = 0; b1 < 4; ++b1)
                    if (b0 != a0 && b0 != a1 && b1 != a0 && b1 != a1 && b1 != b0)
                        p[size_t(n++)] = {uint8_t(a0), uint8_t(b0), uint8_t(a1), uint8_t(b1), true};
    for (int a0 = 0; a0 < 4; ++a0)
        for (int b0 = 0; b0 < 4; ++b0)
            if (a0 != b0) p[size_t(n++)] = {uint8_t(a0), uint8_t(b0), 0, 0, false};
    return p;
}

constexpr std::array<std::array<uint8_t, 4>, 24> make_tile_perms() {
    std::array<std::array<uint8_t, 4>, 24> p{};
    int n = 0;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 4; ++c)
                if (a != b && a != c && b != c)
                    p[size_t(n++)] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(6 - a - b - c)};
    return p;
}

constexpr auto tile_positions = make_tile_positions();
constexpr auto tile_perms = make_tile_perms();
constexpr uint8_t tile_end = t_forms * tile_positions_count;

/// W doubles as one GCC vector value (vec4 for W = 4); a typedef's alignment attribute would be lost as a
/// template argument, so tile code is parametrised by the width.
template <int W>
struct lanes {
    typedef double type __attribute__((vector_size(8 * W), aligned(8)));
};

/// A tile's A amplitudes, real and imaginary parts, each over W lanes.
template <int W, int A = 4>
struct tile_regs {
    typename lanes<W>::type r[A], i[A];
};

/// x in every lane: a broadcast (x - 0 is x, negative zero included, and folds away).
template <class V>
[[gnu::always_inline]] inline V splat(double x) {
    return x - V{};
}
template <class V>
[[gnu::always_inline]] inline V load_lanes(const double* p) {
    return *reinterpret_cast<const V*>(p);
}
template <class V>
[[gnu::always_inline]] inline void store_lanes(double* p, V v) {
    *reinterpret_cast<V*>(p) = v;
}

/// A step's constants: scalars broadcast where they are used, or values already repeated over four lanes.
struct scalar_consts {
    const double* c;
    template <class V>
    [[gnu::always_inline]] V at(int j) const {
        return splat<V>(c[j]);
    }
};
struct lane_consts {
    const double* c;
    template <class V>
    [[gnu::always_inline]] V at(int j) const {
        V v;  // V may have lost its 8-byte alignment as a template argument: a copy, not an aligned load
        __builtin_memcpy(&v, c + 4 * j, sizeof v);
        return v;
    }
};

template <int F, class V, class K>
[[gnu::always_inline]] inline void pair_step(V& ar, V& ai, V& br, V& bi, K k) {
    if constexpr (F == t_phase) {
        const V dr = k.template at<V>(0), di = k.template at<V>(1);
        const V r = dr * br - di * bi;
        bi = dr * bi + di * br, br = r;
    } else if constexpr (F == t_diag) {
        const V d0r = k.template at<V>(0), d0i = k.template at<V>(1), d1r = k.template at<V>(2),
                d1i = k.template at<V>(3);
        const V r0 = d0r * ar - d0i * ai, r1 = d1r * br - d1i * bi;
        ai = d0r * ai + d0i * ar, bi = d1r * bi + d1i * br, ar = r0, br = r1;
    } else if constexpr (F == t_anti) {
        const V ur = k.template at<V>(0), ui = k.template at<V>(1), vr = k.template at<V>(2), vi = k.template at<V>(3);
        const V nar = ur * br - ui * bi, nai = ur * bi + ui * br;
        const V nbr = vr * ar - vi * ai, nbi = vr * ai + vi * ar;
        ar = nar, ai = nai, br = nbr, bi = nbi;
    } else if constexpr (F == t_sumdiff) {
        const V sr = ar + br, si = ai + bi;
        br = ar - br, bi = ai - bi, ar = sr, ai = si;
    } else if constexpr (F == t_real) {
        const V m00 = k.template at<V>(0), m01 = k.template at<V>(1), m10 = k.template at<V>(2),
                m11 = k.template at<V>(3);
        const V nar = m00 * ar + m01 * br, nai = m00 * ai + m01 * bi;
        br = m10 * ar + m11 * br, bi = m10 * ai + m11 * bi, ar = nar, ai = nai;
    } else if constexpr (F == t_tan) {
        const V t = k.template at<V>(0);
        const V nar = ar - t * bi, nai = ai + t * br;
        const V nbr = br - t * ai, nbi = bi + t * ar;
        ar = nar, ai = nai, br = nbr, bi = nbi;
    } else if constexpr (F == t_cot) {
        const V u = k.template at<V>(0);
        const V nar = u * ar - bi, nai = u * ai + br;
        const V nbr = u * br - ai, nbi = u * bi + ar;
        ar = nar, ai = nai, br = nbr, bi = nbi;
    } else if constexpr (F == t_cross) {
        const V m00 = k.template at<V>(0), m01 = k.template at<V>(1), m10 = k.template at<V>(2),
                m11 = k.template at<V>(3);
        const V nar = m00 * ar - m01 * bi, nai = m00 * ai + m01 * br;
        const V nbr = m11 * br - m10 * ai, nbi = m11 * bi + m10 * ar;
        ar = nar, ai = nai, br = nbr, bi = nbi;
    } else if constexpr (F == t_dense) {
        const V nar =
            k.template at<V>(0) * ar - k.template at<V>(1) * ai + k.template at<V>(2) * br - k.template at<V>(3) * bi;
        const V nai =
            k.template at<V>(0) * ai + k.template at<V>(1) * ar + k.template at<V>(2) * bi + k.template at<V>(3) * br;
        const V nbr =
            k.template at<V>(4) * ar - k.template at<V>(5) * ai + k.template at<V>(6) * br - k.template at<V>(7) * bi;
        const V nbi =
            k.template at<V>(4) * ai + k.template at<V>(5) * ar + k.template at<V>(6) * bi + k.template at<V>(7) * br;
        ar = nar, ai = nai, br = nbr, bi = nbi;
    }
}

template <int F, int P, int W, class K>
[[gnu::always_inline]] inline void tile_apply(tile_regs<W>& x, K k) {
    constexpr tile_pos q = tile_positions[P];
    pair_step<F>(x.r[q.a0], x.i[q.a0], x.r[q.b0], x.i[q.b0], k);
    if constexpr (q.two) pair_step<F>(x.r[q.a1], x.i[q.a1], x.r[q.b1], x.i[q.b1], k);
}

template <int P, int W>
[[gnu::always_inline]] inline void tile_store(const tile_regs<W>& x, double* re, double* im, const uint64_t* at) {
    constexpr std::array<uint8_t, 4> w = tile_perms[P];
    store_lanes(re + at[0], x.r[w[0]]), store_lanes(im + at[0], x.i[w[0]]);
    store_lanes(re + at[1], x.r[w[1]]), store_lanes(im + at[1], x.i[w[1]]);
    store_lanes(re + at[2], x.r[w[2]]), store_lanes(im + at[2], x.i[w[2]]);
    store_lanes(re + at[3], x.r[w[3]]), store_lanes(im + at[3], x.i[w[3]]);
}

// clang-format off
#define NATIVE_TILE_EACH(M, F)                                                                         \
    M(F, 0) M(F, 1) M(F, 2) M(F, 3) M(F, 4) M(F, 5) M(F, 6) M(F, 7) M(F, 8) M(F, 9) M(F, 10) M(F, 11) \
    M(F, 12) M(F, 13) M(F, 14) M(F, 15) M(F, 16) M(F, 17) M(F, 18) M(F, 19) M(F, 20) M(F, 21) M(F, 22) M(F, 23)
#define NATIVE_TILE_FORMS(M)                                                                           \
    NATIVE_TILE_EACH(M, t_phase) NATIVE_TILE_EACH(M, t_diag) NATIVE_TILE_EACH(M, t_anti)              \
    NATIVE_TILE_EACH(M, t_sumdiff) NATIVE_TILE_EACH(M, t_real) NATIVE_TILE_EACH(M, t_tan)             \
    NATIVE_TILE_EACH(M, t_cot) NATIVE_TILE_EACH(M, t_cross) NATIVE_TILE_EACH(M, t_dense)
// clang-format on

/// The groups of a tile: four amplitudes (lo and hi bits) times W lanes (the lowest scratch bits).
#define NATIVE_TILE_GROUPS(W)                                                                     \
    const uint64_t sl = uint64_t(1) << t.lo, sh = uint64_t(1) << t.hi, n = uint64_t(1) << n_bits; \
    for (uint64_t o = 0; o < n; o += 2 * sh)                                                      \
        for (uint64_t m = o; m < o + sh; m += 2 * sl)                                             \
            for (uint64_t i = m; i < m + sl; i += W)

/// The tile with a switch per step and registers chosen at run time, for processors without the instructions
/// of the threaded form.
NATIVE_SIMD_CLONES void run_tile_switch(double* re, double* im, int n_bits, const register_tile& t,
                                        const tile_step* steps) {
    NATIVE_TILE_GROUPS(4) {
        const uint64_t at[4] = {i, i + sl, i + sh, i + sl + sh};
        tile_regs<4> x;
        for (int k = 0; k < 4; ++k) x.r[k] = load4(re + at[k]), x.i[k] = load4(im + at[k]);
        const tile_step* s = steps + t.first;
        for (; s->code < tile_end; ++s) {
            const tile_pos q = tile_positions[s->code % tile_positions_count];
            const scalar_consts c{s->c.data()};
            switch (s->code / tile_positions_count) {
#define NATIVE_TILE_CASE(F)                                                     \
    case F:                                                                     \
        pair_step<F>(x.r[q.a0], x.i[q.a0], x.r[q.b0], x.i[q.b0], c);            \
        if (q.two) pair_step<F>(x.r[q.a1], x.i[q.a1], x.r[q.b1], x.i[q.b1], c); \
        break;
                // clang-format off
                NATIVE_TILE_CASE(t_phase) NATIVE_TILE_CASE(t_diag) NATIVE_TILE_CASE(t_anti)
                NATIVE_TILE_CASE(t_sumdiff) NATIVE_TILE_CASE(t_real) NATIVE_TILE_CASE(t_tan)
                NATIVE_TILE_CASE(t_cot) NATIVE_TILE_CASE(t_cross) NATIVE_TILE_CASE(t_dense)
#undef NATIVE_TILE_CASE
                default:
                    break;
                // clang-format on
            }
        }
        const std::array<uint8_t, 4>& w = tile_perms[s->code - tile_end];
        for (int k = 0; k < 4; ++k) store4(re + at[k], x.r[w[k]]), store4(im + at[k], x.i[w[k]]);
    }
}

#if defined(NATIVE_TARGET_V3)
#define NATIVE_TILE_LABEL(F, P) &&F##_##P,
#define NATIVE_TILE_STEP(F, P)                     \
    F##_##P : tile_apply<F, P>(x, lane_consts{k}); \
    ++s, k += 32;                                  \
    goto* code[s->code];
#define NATIVE_TILE_STORE(F, P)             \
    F##_##P : tile_store<P>(x, re, im, at); \
    continue;

/// The tile direct-threaded: every step form and register choice is code of its own ending in its own jump to
/// the next step's, so the registers stay fixed and the jumps of a tile's repeating sequence are predicted
/// apart.
NATIVE_TARGET_V3 void run_tile_threaded(double* re, double* im, int n_bits, const register_tile& t,
                                        const tile_step* steps, const double* lanes) {
    static const void* const code[] = {NATIVE_TILE_FORMS(NATIVE_TILE_LABEL) NATIVE_TILE_EACH(NATIVE_TILE_LABEL, end)};
    static_assert(sizeof(code) / sizeof(code[0]) == tile_end + 24);
    NATIVE_TILE_GROUPS(4) {
        const uint64_t at[4] = {i, i + sl, i + sh, i + sl + sh};
        tile_regs<4> x;  // every index constant, so that the compiler keeps it in registers
        x.r[0] = load4(re + at[0]), x.i[0] = load4(im + at[0]), x.r[1] = load4(re + at[1]), x.i[1] = load4(im + at[1]);
        x.r[2] = load4(re + at[2]), x.i[2] = load4(im + at[2]), x.r[3] = load4(re + at[3]), x.i[3] = load4(im + at[3]);
        const tile_step* s = steps + t.first;
        const double* k = lanes + 32 * size_t(t.first);
        goto* code[s->code];
        NATIVE_TILE_FORMS(NATIVE_TILE_STEP)
        NATIVE_TILE_EACH(NATIVE_TILE_STORE, end)
    }
}

/// Wide tiles: a step's code is form * 12 + position (forms up to t_exchange), wide_end ends the tile. Position
/// P: the target is tile bit P / 4 (0: lo, 1: mid, 2: hi), and P % 4 says which of the two other tile bits
/// (1: the lower, 2: the higher) are controls.
constexpr int t_exchange = t_forms;  ///< X: the pairs exchanged
constexpr int wide_positions_count = 12;
constexpr uint8_t wide_end = (t_exchange + 1) * wide_positions_count;

/// The pairs (a[k], b[k]), k < n, of amplitudes (index: lo bit + 2 mid bit + 4 hi bit) a position updates.
struct wide_pos {
    int n = 0;
    std::array<uint8_t, 4> a{}, b{};
};

constexpr std::array<wide_pos, wide_positions_count> make_wide_positions() {
    std::array<wide_pos, wide_positions_count> p{};
    for (int P = 0; P < wide_positions_count; ++P) {
        const int t = P / 4, cm = P % 4;
        const int lower = t == 0 ? 1 : 0, higher = t == 2 ? 1 : 2;
        const int mask = (cm & 1 ? 1 << lower : 0) | (cm & 2 ? 1 << higher : 0);
        for (int k = 0; k < 8; ++k)
            if (!(k >> t & 1) && (k & mask) == mask) {
                p[size_t(P)].a[size_t(p[size_t(P)].n)] = uint8_t(k);
                p[size_t(P)].b[size_t(p[size_t(P)].n++)] = uint8_t(k | 1 << t);
            }
    }
    return p;
}

constexpr auto wide_positions = make_wide_positions();

template <int F, int P, int K = 0>
[[gnu::always_inline]] inline void wide_apply(tile_regs<8, 8>& x, scalar_consts c) {
    constexpr wide_pos q = wide_positions[P];
    if constexpr (K < q.n) {
        constexpr int a = q.a[K], b = q.b[K];
        if constexpr (F == t_exchange) {
            const lanes<8>::type r = x.r[a], i = x.i[a];
            x.r[a] = x.r[b], x.i[a] = x.i[b], x.r[b] = r, x.i[b] = i;
        } else {
            pair_step<F>(x.r[a], x.i[a], x.r[b], x.i[b], c);
        }
        wide_apply<F, P, K + 1>(x, c);
    }
}

[[gnu::always_inline]] inline uint64_t insert_zero(uint64_t v, int bit) {
    const uint64_t below = (uint64_t(1) << bit) - 1;
    return ((v & ~below) << 1) | (v & below);
}

// clang-format off
#define NATIVE_WIDE_EACH(M, F) \
    M(F, 0) M(F, 1) M(F, 2) M(F, 3) M(F, 4) M(F, 5) M(F, 6) M(F, 7) M(F, 8) M(F, 9) M(F, 10) M(F, 11)
#define NATIVE_WIDE_FORMS(M)                                                              \
    NATIVE_WIDE_EACH(M, t_phase) NATIVE_WIDE_EACH(M, t_diag) NATIVE_WIDE_EACH(M, t_anti) \
    NATIVE_WIDE_EACH(M, t_sumdiff) NATIVE_WIDE_EACH(M, t_real) NATIVE_WIDE_EACH(M, t_tan) \
    NATIVE_WIDE_EACH(M, t_cot) NATIVE_WIDE_EACH(M, t_cross) NATIVE_WIDE_EACH(M, t_dense)  \
    NATIVE_WIDE_EACH(M, t_exchange)
// clang-format on
#define NATIVE_WIDE_STEP(F, P)                                 \
    F##_##P : wide_apply<F, P>(x, scalar_consts{s->c.data()}); \
    ++s;                                                       \
    goto* code[s->code];

/// A wide tile, direct-threaded as run_tile_threaded: groups of eight amplitudes x eight lanes in order of
/// their first index.
NATIVE_TARGET_V4 void run_wide_tile(double* re, double* im, int n_bits, const register_tile& t,
                                    const tile_step* steps) {
    static const void* const code[] = {NATIVE_WIDE_FORMS(NATIVE_TILE_LABEL) && end};
    static_assert(sizeof(code) / sizeof(code[0]) == wide_end + 1);
    using V = lanes<8>::type;
    const uint64_t s0 = uint64_t(1) << t.lo, s1 = uint64_t(1) << t.mid, s2 = uint64_t(1) << t.hi;
    const uint64_t at[8] = {0, s0, s1, s0 + s1, s2, s2 + s0, s2 + s1, s2 + s1 + s0};
    const uint64_t groups = (uint64_t(1) << n_bits) >> 6;
    for (uint64_t g = 0; g < groups; ++g) {
        const uint64_t i = insert_zero(insert_zero(insert_zero(g << 3, t.lo), t.mid), t.hi);
        double* r = re + i;
        double* m = im + i;
        tile_regs<8, 8> x;  // every index constant, so that the compiler keeps it in registers
        x.r[0] = load_lanes<V>(r + at[0]), x.i[0] = load_lanes<V>(m + at[0]);
        x.r[1] = load_lanes<V>(r + at[1]), x.i[1] = load_lanes<V>(m + at[1]);
        x.r[2] = load_lanes<V>(r + at[2]), x.i[2] = load_lanes<V>(m + at[2]);
        x.r[3] = load_lanes<V>(r + at[3]), x.i[3] = load_lanes<V>(m + at[3]);
        x.r[4] = load_lanes<V>(r + at[4]), x.i[4] = load_lanes<V>(m + at[4]);
        x.r[5] = load_lanes<V>(r + at[5]), x.i[5] = load_lanes<V>(m + at[5]);
        x.r[6] = load_lanes<V>(r + at[6]), x.i[6] = load_lanes<V>(m + at[6]);
        x.r[7] = load_lanes<V>(r + at[7]), x.i[7] = load_lanes<V>(m + at[7]);
        const tile_step* s = steps + t.first;
        goto* code[s->code];
        NATIVE_WIDE_FORMS(NATIVE_WIDE_STEP)
    end:
        store_lanes(r + at[0], x.r[0]), store_lanes(m + at[0], x.i[0]);
        store_lanes(r + at[1], x.r[1]), store_lanes(m + at[1], x.i[1]);
        store_lanes(r + at[2], x.r[2]), store_lanes(m + at[2], x.i[2]);
        store_lanes(r + at[3], x.r[3]), store_lanes(m + at[3], x.i[3]);
        store_lanes(r + at[4], x.r[4]), store_lanes(m + at[4], x.i[4]);
        store_lanes(r + at[5], x.r[5]), store_lanes(m + at[5], x.i[5]);
        store_lanes(r + at[6], x.r[6]), store_lanes(m + at[6], x.i[6]);
        store_lanes(r + at[7], x.r[7]), store_lanes(m + at[7], x.i[7]);
    }
}

#undef NATIVE_WIDE_STEP
#undef NATIVE_WIDE_FORMS
#undef NATIVE_WIDE_EACH
#undef NATIVE_TILE_STORE
#undef NATIVE_TILE_STEP
#undef NATIVE_TILE_LABEL
#endif

#undef NATIVE_TILE_GROUPS
#undef NATIVE_TILE_FORMS
#undef NATIVE_TILE_EACH

bool threaded_tiles() {
#if defined(NATIVE_TARGET_V3)
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
#else
    return false;
#endif
}

void run_tile(double* re, double* im, int n_bits, const register_tile& t, const tiled_block& b) {
#if defined(NATIVE_TARGET_V3)
    if (t.mid >= 0) return run_wide_tile(re, im, n_bits, t, b.steps.data());
    if (threaded_tiles()) return run_tile_threaded(re, im, n_bits, t, b.steps.data(), b.lanes.data());
#endif
    run_tile_switch(re, im, n_bits, t, b.steps.data());
}

}  // namespace

bool wide_register_tiles() {
#if defined(NATIVE_TARGET_V3)
    static const bool yes = threaded_tiles() && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd");
    return yes;
#else
    return false;
#endif
}

namespace {

/// The step form of a one-target operation: its code's form, constants in s.c and the real factor it leaves
/// out (only without controls); false for a body without one.
bool step_form(const operation& op, tile_step& s, int& form, double& scale) {
    const auto& m = op.m;
    const bool free = op.controls == 0;
    form = t_dense;
    scale = 1.0;
    // The steps take each constant plus 0 (a negative zero as a positive one), added here once, not per group.
    auto set = [&](std::initializer_list<double> v) {
        std::transform(v.begin(), v.end(), s.c.begin(), [](double x) { return x + 0.0; });
    };
    switch (op.kind) {
        case body::phase1:
            form = t_phase, set({m[3].real(), m[3].imag()});
            break;
        case body::diag1:
            form = t_diag, set({m[0].real(), m[0].imag(), m[3].real(), m[3].imag()});
            break;
        case body::antidiag1:
            form = t_anti, set({m[1].real(), m[1].imag(), m[2].real(), m[2].imag()});
            break;
        case body::real1:
            if (free && m[0] == m[1] && m[0] == m[2] && m[0] == -m[3] && m[0] != 0.0)
                form = t_sumdiff, scale = m[0].real();
            else
                form = t_real, set({m[0].real(), m[1].real(), m[2].real(), m[3].real()});
            break;
        case body::cross1: {
            const double a = m[0].real(), c = m[1].imag();
            if (free && m[0] == m[3] && m[1] == m[2] && a != 0.0 && c != 0.0) {
                if (std::abs(a) >= std::abs(c))
                    form = t_tan, scale = a, set({c / a});
                else
                    form = t_cot, scale = c, set({a / c});
            } else {
                form = t_cross, set({a, c, m[2].imag(), m[3].real()});
            }
            break;
        }
        case body::dense1:
            set({m[0].real(), m[0].imag(), m[1].real(), m[1].imag(), m[2].real(), m[2].imag(), m[3].real(),
                 m[3].imag()});
            break;
        default:
            return false;
    }
    return true;
}

void push_step(tiled_block& b, const tile_step& s) {
    b.steps.push_back(s);
    for (double c : s.c) b.lanes.insert(b.lanes.end(), 4, c);
}

}  // namespace

tile_builder::tile_builder(tiled_block& b, int lo, int hi) : b_(b), lo_(lo), hi_(hi) { start(); }

void tile_builder::start() {
    first_ = uint32_t(b_.steps.size());
    where_ = {0, 1, 2, 3};
    empty_ = true;
}

bool tile_builder::add(const operation& op) {
    const uint64_t lo_bit = uint64_t(1) << lo_, hi_bit = uint64_t(1) << hi_;
    if ((op.touched() & ~(lo_bit | hi_bit)) != 0) return false;
    // The pairs of amplitudes (index: lo bit + 2 x hi bit) the operation updates, first of each its |0>.
    int pairs[2][2];
    int n_pairs = 2;
    if (op.n_targets == 2) {
        if (op.kind != body::swap2 || op.controls != 0) return false;
        std::swap(where_[1], where_[2]);
        empty_ = false;
        return true;
    }
    const bool on_lo = op.bits[0] == lo_;
    if (op.controls == 0) {
        if (on_lo)
            pairs[0][0] = 0, pairs[0][1] = 1, pairs[1][0] = 2, pairs[1][1] = 3;
        else
            pairs[0][0] = 0, pairs[0][1] = 2, pairs[1][0] = 1, pairs[1][1] = 3;
    } else {
        n_pairs = 1;
        pairs[0][0] = on_lo ? 2 : 1, pairs[0][1] = 3;
    }
    if (op.kind == body::swap1) {
        for (int p = 0; p < n_pairs; ++p) std::swap(where_[size_t(pairs[p][0])], where_[size_t(pairs[p][1])]);
        empty_ = false;
        return true;
    }
    tile_step s;
    int form;
    double scale;
    if (!step_form(op, s, form, scale)) return false;
    int a0 = where_[size_t(pairs[0][0])], b0 = where_[size_t(pairs[0][1])], a1 = 0, b1 = 0;
    if (n_pairs == 2) {
        a1 = where_[size_t(pairs[1][0])], b1 = where_[size_t(pairs[1][1])];
        if (a1 < a0) std::swap(a0, a1), std::swap(b0, b1);
    }
    int pos = 0;
    while (!(tile_positions[size_t(pos)].two == (n_pairs == 2) && tile_positions[size_t(pos)].a0 == a0 &&
             tile_positions[size_t(pos)].b0 == b0 &&
             (n_pairs == 1 || (tile_positions[size_t(pos)].a1 == a1 && tile_positions[size_t(pos)].b1 == b1))))
        ++pos;
    s.code = uint8_t(form * tile_positions_count + pos);
    push_step(b_, s);
    b_.scale *= scale;
    empty_ = false;
    return true;
}

void tile_builder::close() {
    if (!empty_) {
        b_.order.push_back({true, hi_ < b_.chunk_bits, uint32_t(b_.tiles.size())});
        b_.tiles.push_back({lo_, hi_, first_, uint32_t(b_.steps.size())});
        tile_step end;
        int p = 0;
        while (tile_perms[size_t(p)] != where_) ++p;
        end.code = uint8_t(tile_end + p);
        push_step(b_, end);
    }
    start();
}

wide_tile_builder::wide_tile_builder(tiled_block& b, std::array<int, 3> bits) : b_(b), bits_(bits) {
    first_ = uint32_t(b_.steps.size());
}

bool wide_tile_builder::add(const operation& op) {
    uint64_t mine = 0;
    for (int bit : bits_) mine |= uint64_t(1) << bit;
    if (op.n_targets != 1 || (op.touched() & ~mine) != 0) return false;
    const int t = op.bits[0] == bits_[0] ? 0 : op.bits[0] == bits_[1] ? 1 : 2;
    const int lower = bits_[t == 0 ? 1 : 0], higher = bits_[t == 2 ? 1 : 2];
    const int position = 4 * t + int(op.controls >> lower & 1) + 2 * int(op.controls >> higher & 1);
    tile_step s;
    int form = t_exchange;
    double scale = 1.0;
    if (op.kind != body::swap1 && !step_form(op, s, form, scale)) return false;
    s.code = uint8_t(form * wide_positions_count + position);
    push_step(b_, s);
    b_.scale *= scale;
    empty_ = false;
    return true;
}

void wide_tile_builder::close() {
    if (!empty_) {
        b_.order.push_back({true, bits_[2] < b_.chunk_bits, uint32_t(b_.tiles.size())});
        b_.tiles.push_back({bits_[0], bits_[2], first_, uint32_t(b_.steps.size()), bits_[1]});
        tile_step end;
        end.code = wide_end;
        push_step(b_, end);
    }
    first_ = uint32_t(b_.steps.size());
    empty_ = true;
}

operation make_operation(std::span<const int> bits, std::span<const cplx> matrix, uint64_t controls) {
    if (bits.empty() || bits.size() > 2 || matrix.size() != (bits.size() == 1 ? 4u : 16u))
        throw std::invalid_argument("an operation takes one target bit and a 2x2 matrix, or two and a 4x4 one");
    operation op;
    op.n_targets = int(bits.size());
    op.controls = controls;
    std::copy(bits.begin(), bits.end(), op.bits.begin());
    std::copy(matrix.begin(), matrix.end(), op.m.begin());
    const auto& m = op.m;
    if (op.n_targets == 1) {
        auto real = [](cplx c) { return c.imag() == 0.0; };
        auto imaginary = [](cplx c) { return c.real() == 0.0; };
        if (m[1] == 0.0 && m[2] == 0.0)
            op.kind = m[0] == 1.0 ? body::phase1 : body::diag1;
        else if (m[0] == 0.0 && m[3] == 0.0)
            op.kind = m[1] == 1.0 && m[2] == 1.0 ? body::swap1 : body::antidiag1;
        else if (real(m[0]) && real(m[1]) && real(m[2]) && real(m[3]))
            op.kind = body::real1;
        else if (real(m[0]) && imaginary(m[1]) && imaginary(m[2]) && real(m[3]))
            op.kind = body::cross1;
        else
            op.kind = body::dense1;
    } else {
        const gate_matrix swap = matrix_of(gate_kind::swap);
        op.kind = std::equal(m.begin(), m.end(), swap.m.begin()) ? body::swap2 : body::dense2;
    }
    return op;
}

operation prepare(const gate& g, const qubit_layout& layout, bool conjugate) {
    uint64_t controls = 0;
    for (int q : g.controls) controls |= uint64_t(1) << layout.bit(q);
    auto control = [&](int q) { controls |= uint64_t(1) << layout.bit(q); };

    gate_matrix u;
    int n_targets = 1;
    int bits[2] = {layout.bit(g.targets[0]), 0};
    switch (g.kind) {
        case gate_kind::cnot:
            control(g.targets[0]), bits[0] = layout.bit(g.targets[1]), u = matrix_of(gate_kind::x);
            break;
        case gate_kind::cz:
            control(g.targets[0]), bits[0] = layout.bit(g.targets[1]), u = matrix_of(gate_kind::z);
            break;
        case gate_kind::toffoli:
            control(g.targets[0]), control(g.targets[1]), bits[0] = layout.bit(g.targets[2]);
            u = matrix_of(gate_kind::x);
            break;
        case gate_kind::swap:
        case gate_kind::ms:
            n_targets = 2, bits[1] = layout.bit(g.targets[1]), u = matrix_of(g.kind, g.param);
            break;
        default:
            u = matrix_of(g.kind, g.param);
            break;
    }
    if (conjugate)
        for (cplx& e : u.m) e = std::conj(e);
    return make_operation(std::span<const int>(bits, size_t(n_targets)),
                          std::span<const cplx>(u.m.data(), n_targets == 1 ? 4 : 16), controls);
}

void apply(cplx* data, int n_bits, const operation& op, const parallel_for& pf) {
    const group_index g(n_bits, op.touched(), op.controls);
    // The groups are shared out in units of whole runs, or of 64 groups where runs are longer (a target on a
    // high bit has few long runs, and every worker should still get a share).
    const uint64_t groups = g.runs * g.run, unit = std::min<uint64_t>(g.run, 64);
    pf.run(groups / unit, groups << op.n_targets,
           [&](chunk c) { runs_interleaved(data, g, op, c.begin * unit, c.end * unit); });
}

NATIVE_SIMD_CLONES void apply_split(double* re, double* im, std::span<const indexed_operation> ops) {
    for (const indexed_operation& x : ops)
        run_groups(split_view{re, im}, x.groups, x.op, 0, x.groups.runs * x.groups.run);
}

void apply_tiled(double* re, double* im, int n_bits, const tiled_block& b) {
    // Each kind of item in a function of its own: inlined together, the bodies' loops would no longer be.
    auto run = [&](double* r, double* i, int bits, const tiled_block::item& it) {
        if (it.tile)
            run_tile(r, i, bits, b.tiles[it.index], b);
        else
            apply_split(r, i, std::span<const indexed_operation>(&b.ops[it.index], 1));
    };
    const size_t n = b.order.size();
    for (size_t k = 0; k < n;) {
        if (!b.order[k].chunked) {
            run(re, im, n_bits, b.order[k++]);
            continue;
        }
        size_t end = k + 1;
        while (end < n && b.order[end].chunked) ++end;
        const uint64_t chunk = uint64_t(1) << b.chunk_bits;
        for (uint64_t c = 0; c < uint64_t(1) << n_bits; c += chunk)
            for (size_t j = k; j < end; ++j) run(re + c, im + c, b.chunk_bits, b.order[j]);
        k = end;
    }
}

void apply_dense(cplx* data, int n_bits, std::span<const int> bits, std::span<const cplx> matrix, uint64_t controls,
                 const parallel_for& pf) {
    const int k = int(bits.size());
    if (k < 1 || k > 10) throw std::invalid_argument("apply_dense takes 1 to 10 target bits");
    const size_t dim = size_t(1) << k;
    if (matrix.size() != dim * dim) throw std::invalid_argument("matrix size does not match the target bits");
    uint64_t targets = 0;
    for (int b : bits) {
        if (b < 0 || b >= n_bits || (targets >> b & 1) || (controls >> b & 1))
            throw std::invalid_argument("target bits must be distinct, in range and not controls");
        targets |= uint64_t(1) << b;
    }
    if (n_bits < 64 && (controls >> n_bits) != 0) throw std::invalid_argument("control bit out of range");

    // offset[j] is where matrix index j lives relative to a group's base: bit k-1-t of j is target bit t.
    std::vector<uint64_t> offset(dim, 0);
    for (size_t j = 0; j < dim; ++j)
        for (int t = 0; t < k; ++t)
            if (j >> (k - 1 - t) & 1) offset[j] |= uint64_t(1) << bits[size_t(t)];

    const group_index g(n_bits, targets | controls, controls);
    const uint64_t groups = g.runs * g.run;
    std::vector<cplx> scratch(size_t(pf.threads()) * 2 * dim);
    pf.run(groups, groups * dim, [&](chunk c) {
        cplx* in = scratch.data() + size_t(c.worker) * 2 * dim;
        cplx* out = in + dim;
        for (uint64_t r = c.begin; r < c.end; ++r) {
            const uint64_t b = g.base(r);
            for (size_t j = 0; j < dim; ++j) in[j] = data[b + offset[j]];
            for (size_t i = 0; i < dim; ++i) {
                cplx acc = 0.0;
                for (size_t j = 0; j < dim; ++j) acc += mul(matrix[i * dim + j], in[j]);
                out[i] = acc;
            }
            for (size_t j = 0; j < dim; ++j) data[b + offset[j]] = out[j];
        }
    });
}

}  // namespace native
