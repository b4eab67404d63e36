// native/kernels.cpp: the gate bodies and the one loop they share.
#include "native/kernels.hpp"
#include "native/simd.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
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
            for_groups(g, first, last, [=](uint64_t i) {
                v.store(i, mul(d0, v.load(i))), v.store(i + s0, mul(d1, v.load(i + s0)));
            });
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
            const cplx m00 = m[0], m01 = m[1], m02 = m[2], m03 = m[3], m10 = m[4], m11 = m[5], m12 = m[6],
                       m13 = m[7], m20 = m[8], m21 = m[9], m22 = m[10], m23 = m[11], m30 = m[12], m31 = m[13],
                       m32 = m[14], m33 = m[15];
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

}  // namespace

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
        default: u = matrix_of(g.kind, g.param); break;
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
    for (const indexed_operation& x : ops) run_groups(split_view{re, im}, x.groups, x.op, 0, x.groups.runs * x.groups.run);
}

void apply_dense(cplx* data, int n_bits, std::span<const int> bits, std::span<const cplx> matrix,
                 uint64_t controls, const parallel_for& pf) {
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
