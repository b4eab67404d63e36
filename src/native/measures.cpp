// native/measures.cpp: probabilities, Pauli expectation values, overlaps and distances.
#include "native/measures.hpp"
#include "native/simd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

namespace native {

namespace {

void require_same_size(std::span<const cplx> a, std::span<const cplx> b) {
    if (a.size() != b.size())
        throw std::invalid_argument("arrays of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
                                    " entries cannot be compared");
}

int bit_of(const qubit_layout& layout, int qubit) {
    if (qubit < 0 || qubit >= layout.n_qubits)
        throw std::invalid_argument("qubit " + std::to_string(qubit) + " is out of range for " +
                                    std::to_string(layout.n_qubits) + " qubits");
    return layout.bit(qubit);
}

void add_factor(pauli_string& p, int bit, char c) {
    const uint64_t m = uint64_t(1) << bit;
    switch (c) {
        case 'I':
            break;
        case 'X':
            p.x |= m;
            break;
        case 'Z':
            p.z |= m;
            break;
        case 'Y':
            p.x |= m, p.z |= m, ++p.n_y;
            break;
        default:
            throw std::invalid_argument(std::string("Pauli factor must be I, X, Y or Z, got '") + c + "'");
    }
}

}  // namespace

namespace {

// The sums below keep 16 partial sums (four vectors of four doubles; lane l takes double l of every 16, so the
// real and imaginary parts of 8 amplitudes) and add them in a fixed order at the end of each piece. With the
// file compiled without contracted multiply-adds every instruction-set clone computes the same bits, and
// run_reduce's fixed pieces make the thread count irrelevant. Vector types, not arrays, hold the partial
// sums: GCC keeps arrays of accumulators in memory, one store and reload per step.
using v4 = vec4;
constexpr uint64_t lanes = 8;  // amplitudes per step

struct acc16 {
    v4 v[4] = {};
};

[[gnu::always_inline]] inline v4 swap_parts(v4 a) { return __builtin_shufflevector(a, a, 1, 0, 3, 2); }

/// The 16 lanes added in order: even lanes (real parts) and odd lanes (imaginary parts) separately.
std::pair<double, double> add_lanes(const acc16& a) {
    double even = 0, odd = 0;
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; l += 2) even += a.v[k][l], odd += a.v[k][l + 1];
    return {even, odd};
}

/// f(lane-wise vector of x, of y) summed over [lo, hi) in steps of 8 amplitudes; a tail of fewer than 8 is
/// added in scalar form to the first lanes.
template <class F>
[[gnu::always_inline]] inline acc16 lane_sums(const double* x, const double* y, uint64_t lo, uint64_t hi, F f) {
    acc16 acc;
    v4 a0 = acc.v[0], a1 = acc.v[1], a2 = acc.v[2], a3 = acc.v[3];
    uint64_t i = lo;
    for (; i + lanes <= hi; i += lanes) {
        const double* p = x + 2 * i;
        const double* q = y + 2 * i;
        a0 += f(load4(p), load4(q)), a1 += f(load4(p + 4), load4(q + 4));
        a2 += f(load4(p + 8), load4(q + 8)), a3 += f(load4(p + 12), load4(q + 12));
    }
    acc.v[0] = a0, acc.v[1] = a1, acc.v[2] = a2, acc.v[3] = a3;
    for (uint64_t j = 0; i < hi; ++i, ++j) {
        const v4 one = f(v4{x[2 * i], x[2 * i + 1], 0, 0}, v4{y[2 * i], y[2 * i + 1], 0, 0});
        acc.v[j / 2][2 * (j % 2)] += one[0], acc.v[j / 2][2 * (j % 2) + 1] += one[1];
    }
    return acc;
}

// Each piece function below is its own clone target, so the lambdas are plain expressions inlined into it.
NATIVE_SIMD_CLONES cplx inner_piece(const cplx* a, const cplx* b, uint64_t lo, uint64_t hi) {
    // conj(x) y: real part x_r y_r + x_i y_i (the lanes of x y), imaginary x_r y_i - x_i y_r (even minus odd
    // lanes of x times y with its parts swapped).
    const double* x = reinterpret_cast<const double*>(a);
    const double* y = reinterpret_cast<const double*>(b);
    v4 r0 = {}, r1 = {}, i0 = {}, i1 = {};
    uint64_t i = lo;
    for (; i + 4 <= hi; i += 4) {
        const v4 p0 = load4(x + 2 * i), p1 = load4(x + 2 * i + 4), q0 = load4(y + 2 * i), q1 = load4(y + 2 * i + 4);
        r0 += p0 * q0, r1 += p1 * q1, i0 += p0 * swap_parts(q0), i1 += p1 * swap_parts(q1);
    }
    double re = 0, im = 0;
    for (int l = 0; l < 4; l += 2) re += r0[l] + r0[l + 1], re += r1[l] + r1[l + 1];
    for (int l = 0; l < 4; l += 2) im += i0[l] - i0[l + 1], im += i1[l] - i1[l + 1];
    for (; i < hi; ++i) {
        re += x[2 * i] * y[2 * i] + x[2 * i + 1] * y[2 * i + 1];
        im += x[2 * i] * y[2 * i + 1] - x[2 * i + 1] * y[2 * i];
    }
    return {re, im};
}

NATIVE_SIMD_CLONES double norm_piece(const cplx* a, uint64_t lo, uint64_t hi) {
    const double* x = reinterpret_cast<const double*>(a);
    const auto s = add_lanes(lane_sums(x, x, lo, hi, [](v4 p, v4) __attribute__((always_inline)) { return p * p; }));
    return s.first + s.second;
}

NATIVE_SIMD_CLONES double distance_piece(const cplx* a, const cplx* b, uint64_t lo, uint64_t hi) {
    const double* x = reinterpret_cast<const double*>(a);
    const double* y = reinterpret_cast<const double*>(b);
    const auto s = add_lanes(lane_sums(x, y, lo, hi, [](v4 p, v4 q) __attribute__((always_inline)) {
        const v4 d = p - q;
        return d * d;
    }));
    return s.first + s.second;
}

}  // namespace

cplx inner_product(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf) {
    require_same_size(a, b);
    return pf.run_reduce<cplx>(a.size(), a.size(),
                               [&](uint64_t lo, uint64_t hi) { return inner_piece(a.data(), b.data(), lo, hi); });
}

double norm_squared(std::span<const cplx> a, const parallel_for& pf) {
    return pf.run_reduce<double>(a.size(), a.size(),
                                 [&](uint64_t lo, uint64_t hi) { return norm_piece(a.data(), lo, hi); });
}

double state_distance(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf) {
    const cplx overlap = inner_product(a, b, pf);
    return 1.0 - std::abs(overlap) / (std::sqrt(norm_squared(a, pf)) * std::sqrt(norm_squared(b, pf)));
}

double fidelity(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf) {
    return std::norm(inner_product(a, b, pf)) / (norm_squared(a, pf) * norm_squared(b, pf));
}

double unitary_distance(std::span<const cplx> a, std::span<const cplx> b, uint64_t rows, const parallel_for& pf) {
    return 1.0 - std::abs(inner_product(a, b, pf) / double(rows));
}

double frobenius_distance(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf) {
    require_same_size(a, b);
    return std::sqrt(pf.run_reduce<double>(
        a.size(), a.size(), [&](uint64_t lo, uint64_t hi) { return distance_piece(a.data(), b.data(), lo, hi); }));
}

void probabilities(std::span<const cplx> amplitudes, std::span<double> out, const parallel_for& pf) {
    if (out.size() != amplitudes.size()) throw std::invalid_argument("output size does not match the amplitudes");
    pf.run(amplitudes.size(), amplitudes.size(), [&](chunk c) {
        for (uint64_t i = c.begin; i < c.end; ++i) out[i] = std::norm(amplitudes[i]);
    });
}

std::vector<double> marginal_probabilities(std::span<const cplx> amplitudes, int n_bits, std::span<const int> bits,
                                           const parallel_for& pf) {
    if (amplitudes.size() != uint64_t(1) << n_bits) throw std::invalid_argument("array size is not 2^n_bits");
    const int k = int(bits.size());
    uint64_t seen = 0;
    for (int b : bits) {
        if (b < 0 || b >= n_bits || (seen >> b & 1)) throw std::invalid_argument("bits must be distinct and in range");
        seen |= uint64_t(1) << b;
    }
    std::vector<double> out(size_t(1) << k, 0.0);
    // Group the array by the kept bits: entry o of out sums the indices whose kept bits spell o.
    std::vector<uint64_t> offset(out.size(), 0);
    for (size_t o = 0; o < out.size(); ++o)
        for (int t = 0; t < k; ++t)
            if (o >> (k - 1 - t) & 1) offset[o] |= uint64_t(1) << bits[size_t(t)];
    // Fixed pieces of the other bits' range, each with its own partial sums, added in piece order: the
    // result is the same under every thread count.
    const group_index rest(n_bits, seen, 0);
    const uint64_t n_rest = rest.runs * rest.run;
    const uint64_t budget = std::max<uint64_t>(1, (uint64_t(1) << 22) >> k);  // partial sums kept in all
    const uint64_t pieces = std::min({n_rest, budget, uint64_t(64)});
    std::vector<double> partial(pieces * out.size(), 0.0);
    pf.run(pieces, amplitudes.size(), [&](chunk c) {
        for (uint64_t p = c.begin; p < c.end; ++p) {
            double* sums = partial.data() + p * out.size();
            for (uint64_t r = n_rest * p / pieces; r < n_rest * (p + 1) / pieces; ++r) {
                const uint64_t b = rest.base(r);
                for (size_t o = 0; o < out.size(); ++o) sums[o] += std::norm(amplitudes[b + offset[o]]);
            }
        }
    });
    for (uint64_t p = 0; p < pieces; ++p)
        for (size_t o = 0; o < out.size(); ++o) out[o] += partial[p * out.size() + o];
    return out;
}

pauli_string pauli_from_text(std::string_view text, const qubit_layout& layout) {
    if (text.size() != size_t(layout.n_qubits))
        throw std::invalid_argument("Pauli string of " + std::to_string(text.size()) + " factors for " +
                                    std::to_string(layout.n_qubits) + " qubits");
    pauli_string p;
    for (size_t q = 0; q < text.size(); ++q) add_factor(p, layout.bit(int(q)), text[q]);
    return p;
}

pauli_string pauli_from_terms(std::span<const std::pair<int, char>> terms, const qubit_layout& layout) {
    pauli_string p;
    uint64_t seen = 0;
    for (const auto& [qubit, c] : terms) {
        const int bit = bit_of(layout, qubit);
        if (seen >> bit & 1) throw std::invalid_argument("qubit " + std::to_string(qubit) + " appears twice");
        seen |= uint64_t(1) << bit;
        add_factor(p, bit, c);
    }
    return p;
}

namespace {

// Pauli sums. For the terms sharing an X mask and the parity of their Y count, the part each term keeps of
// conj(psi[i ^ x]) psi[i] (the real part for an even Y count, the imaginary for an odd) is the same for every
// term; only the sign (-1)^popcount(i & z_t) differs. A step reads 8 indices and makes those 8 products once
// (for x = 0 the probabilities). A block of up to 64 steps is then transformed over the step bits (a
// Walsh-Hadamard transform over the steps, in the first-level cache), after which every term takes one
// transformed vector, signed by the block's parity and its lane signs: the work per term is one vector per
// block, not one per step. A lone term goes the same way, so every value is the same bit for bit alone or in
// a group.
constexpr uint64_t max_steps = 64;  // steps per transformed block

/// What a term needs in the counters' space (which skip x's top bit): its Z mask there, and the signs of
/// the eight lanes of a step's products, for an even and an odd block parity.
struct term_signs {
    uint64_t z = 0;
    double sign[2][lanes];
};

/// Eight doubles as two vec4 values: GCC lowers eight-double vector values built from shuffles through the stack
/// on AVX2.
struct v8 {
    vec4 lo, hi;
};
[[gnu::always_inline]] inline v8 operator+(v8 a, v8 b) { return {a.lo + b.lo, a.hi + b.hi}; }
[[gnu::always_inline]] inline v8 operator-(v8 a, v8 b) { return {a.lo - b.lo, a.hi - b.hi}; }
[[gnu::always_inline]] inline v8 operator*(v8 a, v8 b) { return {a.lo * b.lo, a.hi * b.hi}; }
[[gnu::always_inline]] inline v8 load_v8(const double* p) { return {load4(p), load4(p + 4)}; }
[[gnu::always_inline]] inline void store_v8(double* p, v8 v) { store4(p, v.lo), store4(p + 4, v.hi); }

/// The kept parts of the products of the 8 indices from i; lane m holds index i + (0, 4, 1, 5, 2, 6, 3, 7)[m].
/// psi[i ^ x] is the step at i ^ x with its amplitudes permuted by the low bits xl of x: bit 0 swaps
/// neighbouring amplitudes, bit 1 the halves of a vector of four, bit 2 the two vectors.
template <uint64_t xl, bool odd>
[[gnu::always_inline]] inline v8 step_products(const double* psi, uint64_t x, uint64_t i) {
    const double* a = psi + 2 * (i ^ (x & ~(lanes - 1)));
    const double* b = psi + 2 * i;
    v8 m[2];
    for (uint64_t k = 0; k < 2; ++k) {
        v8 va = load_v8(a + 8 * (k ^ (xl >> 2)));
        if constexpr (xl & 2) va = {va.hi, va.lo};
        if constexpr (xl & 1)
            va = {__builtin_shufflevector(va.lo, va.lo, 2, 3, 0, 1), __builtin_shufflevector(va.hi, va.hi, 2, 3, 0, 1)};
        v8 vb = load_v8(b + 8 * k);
        // conj(a) b: real part a_r b_r + a_i b_i, imaginary part a_r b_i - a_i b_r.
        if constexpr (odd) vb = {swap_parts(vb.lo), swap_parts(vb.hi)};
        m[k] = va * vb;
    }
    const v8 first = {__builtin_shufflevector(m[0].lo, m[1].lo, 0, 4, 2, 6),
                      __builtin_shufflevector(m[0].hi, m[1].hi, 0, 4, 2, 6)};
    const v8 second = {__builtin_shufflevector(m[0].lo, m[1].lo, 1, 5, 3, 7),
                       __builtin_shufflevector(m[0].hi, m[1].hi, 1, 5, 3, 7)};
    return odd ? first - second : first + second;
}

template <uint64_t xl, bool odd>
[[gnu::always_inline]] inline void pauli_block_sums(const double* psi, uint64_t x, uint64_t top,
                                                    std::span<const term_signs> terms, uint64_t lo, uint64_t hi,
                                                    double* acc) {
    // With `top` (the highest bit of x, at least bit 3) the counters skip it: each pair i, i ^ x is visited once,
    // from the i without that bit.
    const uint64_t below = top ? top - 1 : ~uint64_t(0);
    auto index = [=](uint64_t c)
                     __attribute__((always_inline)) { return (c & below) | ((c & ~below) << (top ? 1 : 0)); };
    double h[max_steps * lanes];
    // Pieces are powers of two in size and aligned to their size, so every block is aligned to its size.
    const uint64_t count = std::min(max_steps, (hi - lo) / lanes);
    for (uint64_t first = lo; first < hi; first += count * lanes) {
        if (count == 1) {
            store_v8(h, step_products<xl, odd>(psi, x, index(first)));
        } else {
            for (uint64_t o = 0; o < count; o += 2) {
                const v8 u = step_products<xl, odd>(psi, x, index(first + o * lanes));
                const v8 v = step_products<xl, odd>(psi, x, index(first + (o + 1) * lanes));
                store_v8(h + lanes * o, u + v), store_v8(h + lanes * (o + 1), u - v);
            }
        }
        for (uint64_t half = 2; half < count; half *= 2)
            for (uint64_t o0 = 0; o0 < count; o0 += 2 * half)
                for (uint64_t o = o0; o < o0 + half; ++o) {
                    const v8 u = load_v8(h + lanes * o), v = load_v8(h + lanes * (o + half));
                    store_v8(h + lanes * o, u + v), store_v8(h + lanes * (o + half), u - v);
                }
        // Entry k of the block holds sum_o (-1)^popcount(o & k) products[o].
        for (size_t t = 0; t < terms.size(); ++t) {
            const uint64_t z = terms[t].z;
            double* a = acc + lanes * t;
            store_v8(a, load_v8(a) + load_v8(h + lanes * ((z / lanes) & (count - 1))) *
                                         load_v8(terms[t].sign[std::popcount(first & z) & 1]));
        }
    }
}

template <bool odd>
[[gnu::always_inline]] inline void pauli_sums_of(const double* psi, uint64_t x, uint64_t top,
                                                 std::span<const term_signs> terms, uint64_t lo, uint64_t hi,
                                                 double* acc) {
    switch (x & (lanes - 1)) {
        case 0:
            pauli_block_sums<0, odd>(psi, x, top, terms, lo, hi, acc);
            break;
        case 1:
            pauli_block_sums<1, odd>(psi, x, top, terms, lo, hi, acc);
            break;
        case 2:
            pauli_block_sums<2, odd>(psi, x, top, terms, lo, hi, acc);
            break;
        case 3:
            pauli_block_sums<3, odd>(psi, x, top, terms, lo, hi, acc);
            break;
        case 4:
            pauli_block_sums<4, odd>(psi, x, top, terms, lo, hi, acc);
            break;
        case 5:
            pauli_block_sums<5, odd>(psi, x, top, terms, lo, hi, acc);
            break;
        case 6:
            pauli_block_sums<6, odd>(psi, x, top, terms, lo, hi, acc);
            break;
        default:
            pauli_block_sums<7, odd>(psi, x, top, terms, lo, hi, acc);
            break;
    }
}

NATIVE_SIMD_CLONES void pauli_sums(const double* psi, uint64_t x, uint64_t top, bool odd,
                                   std::span<const term_signs> terms, uint64_t lo, uint64_t hi, double* acc) {
    if (odd)
        pauli_sums_of<true>(psi, x, top, terms, lo, hi, acc);
    else
        pauli_sums_of<false>(psi, x, top, terms, lo, hi, acc);
}

/// The value of each term, sharing x, from the complex sum of its signed products.
double term_value(const pauli_string& p, cplx sum) { return (i_power(p.n_y) * sum).real(); }

/// Expectations of terms that all share one X mask and the parity of their Y count, in one pass over the state.
void expectations_of_group(std::span<const cplx> state, std::span<const pauli_string> terms, std::span<double> out,
                           const parallel_for& pf) {
    const uint64_t n = state.size();
    const uint64_t x = terms[0].x;
    const size_t T = terms.size();
    if (n < lanes) {
        // Too small for a block: directly, in index order.
        for (size_t t = 0; t < T; ++t) {
            cplx s = 0.0;
            for (uint64_t i = 0; i < n; ++i) {
                const cplx a = std::conj(state[i ^ x]) * state[i];
                s += std::popcount(i & terms[t].z) & 1 ? -a : a;
            }
            out[t] = term_value(terms[t], s);
        }
        return;
    }
    // When x reaches above a summing step, the pair i, i ^ x contributes sign(i) (P + (-1)^n_y conj(P)) with
    // P = conj(psi[i ^ x]) psi[i], twice the part of P the term keeps: the sum runs over the i without x's top
    // bit and is doubled, so every amplitude is read once. The fixed pieces (as run_reduce's) cover those
    // counters, each a multiple of `lanes` (the sizes are powers of 2).
    const uint64_t top = x >= lanes ? uint64_t(1) << (63 - std::countl_zero(x)) : 0;
    const uint64_t blocks = (top ? n / 2 : n) / lanes;
    constexpr uint64_t max_pieces = 64;
    const uint64_t pieces = std::min(blocks, max_pieces);
    const bool odd = terms[0].n_y & 1;
    constexpr uint64_t lane_index[lanes] = {0, 4, 1, 5, 2, 6, 3, 7};
    std::vector<term_signs> signs(T);
    for (size_t t = 0; t < T; ++t) {
        const uint64_t z = terms[t].z;
        signs[t].z = top ? (z & (top - 1)) | ((z >> 1) & ~(top - 1)) : z;
        for (uint64_t m = 0; m < lanes; ++m) {
            const double s = std::popcount(lane_index[m] & z) & 1 ? -1.0 : 1.0;
            signs[t].sign[0][m] = s, signs[t].sign[1][m] = -s;
        }
    }
    std::vector<double> acc(pieces * T * lanes, 0.0);
    const double* psi = reinterpret_cast<const double*>(state.data());
    pf.run(pieces, n * T, [&](chunk c) {
        for (uint64_t p = c.begin; p < c.end; ++p)
            pauli_sums(psi, x, top, odd, signs, blocks * p / pieces * lanes, blocks * (p + 1) / pieces * lanes,
                       acc.data() + p * T * lanes);
    });
    for (size_t t = 0; t < T; ++t) {
        double s = 0;
        for (uint64_t p = 0; p < pieces; ++p)
            for (uint64_t m = 0; m < lanes; ++m) s += acc[(p * T + t) * lanes + m];
        if (top) s *= 2;
        // The kept part is the real (n_y even) or imaginary (n_y odd) part of the sum.
        out[t] = term_value(terms[t], odd ? cplx(0, s) : cplx(s, 0));
    }
}

}  // namespace

double expectation(std::span<const cplx> state, const pauli_string& p, const parallel_for& pf) {
    double out = 0;
    expectations_of_group(state, std::span<const pauli_string>(&p, 1), std::span<double>(&out, 1), pf);
    return out;
}

namespace {

/// Partial sums of conj(x) y: the real part is the sum of `re`'s lanes, the imaginary part the even lanes of
/// `im` minus its odd ones.
struct overlap_acc {
    v4 re = {}, im = {};
};

/// Adds conj(x[t]) y[t] for `amps` amplitudes (a multiple of 2) to `acc`.
[[gnu::always_inline]] inline void add_overlap(const double* x, const double* y, uint64_t amps, overlap_acc& acc) {
    v4 re = acc.re, im = acc.im;
    for (uint64_t t = 0; t < 2 * amps; t += 4) {
        const v4 p = load4(x + t), q = load4(y + t);
        re += p * q, im += p * swap_parts(q);
    }
    acc.re = re, acc.im = im;
}

inline double lane_sum(v4 a) { return (a[0] + a[1]) + (a[2] + a[3]); }

/// One piece's partial sums: per bit, the flips and the probability on the bit's 1 side; and the norm.
struct piece_sums {
    std::vector<overlap_acc> flip;
    std::vector<double> ones;
    double norm = 0;
};

constexpr int sub_block_bits = 8;  // 256 amplitudes; at most 128 vectors of two
constexpr int group_bits = 6;      // 64 sub-blocks, 256 KiB, stay in cache while their pairs are summed

/// One pass of single_qubit_sums over the bases [r_lo, r_hi): each base starts 2^k sub-blocks of 2^s amplitudes,
/// sub-block c at base + c 2^lo, and with `flips` the pairs of sub-blocks that differ in one of those k bits are
/// summed into bits lo .. lo + k - 1. With `first`, each sub-block also adds its probabilities (to the norm and
/// to every bit its amplitudes have set) and, with `flips`, the pairs inside it into bits 0 .. s - 1.
NATIVE_SIMD_CLONES void bit_sums_piece(const double* psi, int n, int s, int lo, int k, bool first, bool flips,
                                       uint64_t r_lo, uint64_t r_hi, piece_sums& out) {
    const uint64_t amps = uint64_t(1) << s, inner_mask = (uint64_t(1) << (lo - s)) - 1;
    overlap_acc* acc = out.flip.data();
    for (uint64_t r = r_lo; r < r_hi; ++r) {
        const uint64_t base = ((r & inner_mask) << s) | ((r >> (lo - s)) << (lo + k));
        for (uint64_t c = 0; c < uint64_t(1) << k; ++c) {
            const uint64_t start = base + (c << lo);
            const double* block = psi + 2 * start;
            if (first) {
                // Squares of two amplitudes per vector; bit 0 is the second half of each vector, bit b > 0 the
                // odd runs of 2^(b - 1) vectors.
                v4 sq[(uint64_t(1) << sub_block_bits) / 2];
                v4 all = {}, odd = {};
                for (uint64_t v = 0; v < amps / 2; ++v) {
                    const v4 p = load4(block + 4 * v);
                    sq[v] = p * p;
                    all += sq[v], odd += sq[v] * v4{0, 0, 1, 1};
                }
                const double total = lane_sum(all);
                out.norm += total;
                out.ones[0] += lane_sum(odd);
                for (int b = 1; b < s; ++b) {
                    const uint64_t run = uint64_t(1) << (b - 1);
                    v4 ones = {};
                    for (uint64_t v = run; v < amps / 2; v += 2 * run)
                        for (uint64_t t = 0; t < run; ++t) ones += sq[v + t];
                    out.ones[b] += lane_sum(ones);
                }
                for (int b = s; b < n; ++b)
                    if (start >> b & 1) out.ones[b] += total;
                if (flips) {
                    // Bit 0: neighbouring amplitudes, the first half of each vector against its second.
                    v4 re = acc[0].re, im = acc[0].im;
                    for (uint64_t t = 0; t < 2 * amps; t += 4) {
                        const v4 p = load4(block + t);
                        re += p * __builtin_shufflevector(p, p, 2, 3, 0, 1) * v4{1, 1, 0, 0};
                        im += p * __builtin_shufflevector(p, p, 3, 2, 1, 0) * v4{1, 1, 0, 0};
                    }
                    acc[0].re = re, acc[0].im = im;
                    for (int b = 1; b < s; ++b) {
                        const uint64_t half = uint64_t(1) << b;
                        for (uint64_t o = 0; o < amps; o += 2 * half)
                            add_overlap(block + 2 * o, block + 2 * (o + half), half, acc[b]);
                    }
                }
            }
            if (flips)
                for (int t = 0; t < k; ++t)
                    if (!(c >> t & 1))
                        add_overlap(block, psi + 2 * (base + ((c | uint64_t(1) << t) << lo)), amps, acc[lo + t]);
        }
    }
}

}  // namespace

bit_sums single_qubit_sums(std::span<const cplx> state, bool flips, const parallel_for& pf) {
    if (state.empty() || !std::has_single_bit(state.size())) throw std::invalid_argument("a state has 2^n amplitudes");
    const int n = std::countr_zero(state.size());
    bit_sums out;
    out.z.assign(size_t(n), 0.0);
    if (flips) out.flip.assign(size_t(n), 0.0);
    if (n == 0) return out;
    const int s = std::min(n, sub_block_bits);
    const double* psi = reinterpret_cast<const double*>(state.data());
    constexpr uint64_t max_pieces = 64;
    std::vector<double> ones(size_t(n), 0.0);
    double norm = 0;
    // The first pass reads every sub-block for z and the pairs inside it; the further ones only for flips.
    for (int lo = s; lo == s || (flips && lo < n); lo += group_bits) {
        const int k = flips ? std::min(group_bits, n - lo) : 0;
        const uint64_t bases = state.size() >> (s + k), pieces = std::min(bases, max_pieces);
        std::vector<piece_sums> sums(pieces);
        for (piece_sums& p : sums) p.flip.resize(flips ? size_t(n) : 0), p.ones.resize(size_t(n));
        pf.run(pieces, state.size(), [&](chunk c) {
            for (uint64_t p = c.begin; p < c.end; ++p)
                bit_sums_piece(psi, n, s, lo, k, lo == s, flips, bases * p / pieces, bases * (p + 1) / pieces, sums[p]);
        });
        for (const piece_sums& p : sums) {
            norm += p.norm;
            for (int b = 0; b < n; ++b) {
                ones[size_t(b)] += p.ones[size_t(b)];
                if (!flips || !(b < lo + k && (b >= lo || lo == s))) continue;
                const overlap_acc& a = p.flip[size_t(b)];
                out.flip[size_t(b)] += cplx(lane_sum(a.re), (a.im[0] - a.im[1]) + (a.im[2] - a.im[3]));
            }
        }
        if (k == 0) break;
    }
    for (int b = 0; b < n; ++b) out.z[size_t(b)] = norm - 2 * ones[size_t(b)];
    return out;
}

std::vector<double> expectations(std::span<const cplx> state, std::span<const pauli_string> terms,
                                 const parallel_for& pf) {
    std::vector<double> out(terms.size());
    // Terms grouped by X mask (and Y parity, which decides the part of the sum kept), each group in one pass.
    std::vector<size_t> order(terms.size());
    for (size_t t = 0; t < order.size(); ++t) order[t] = t;
    auto key = [&](size_t t) { return std::pair(terms[t].x, terms[t].n_y & 1); };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::vector<pauli_string> group;
    std::vector<double> values;
    for (size_t first = 0; first < order.size();) {
        size_t last = first;
        group.clear();
        while (last < order.size() && key(order[last]) == key(order[first])) group.push_back(terms[order[last++]]);
        values.assign(group.size(), 0.0);
        expectations_of_group(state, group, values, pf);
        for (size_t g = 0; g < group.size(); ++g) out[order[first + g]] = values[g];
        first = last;
    }
    return out;
}

}  // namespace native
