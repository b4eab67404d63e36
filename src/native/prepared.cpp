// native/prepared.cpp: circuits run for a batch of parameter rows, four rows per vector.
#include "native/prepared.hpp"
#include "native/buffer.hpp"
#include "native/interrupt.hpp"
#include "native/simd.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace native {

namespace {

/// A 2^k x 2^k matrix for the four rows of a group: entry e of row l at re[e][l], im[e][l].
struct lane_matrix {
    vec4 re[16], im[16];
};

/// (a + i b) times (x + i y), all lane-wise.
[[gnu::always_inline]] inline void cmul_add(vec4 a, vec4 b, vec4 x, vec4 y, vec4& sr, vec4& si) {
    sr += a * x - b * y;
    si += a * y + b * x;
}

/// f(ar, ai, br, bi) on every pair (i, i + s0) of the gate's groups, the four rows' values as vectors.
template <class F>
[[gnu::always_inline]] inline void for_pairs(double* re, double* im, const group_index& g, uint64_t s0, F f) {
    for (uint64_t c = 0; c < g.runs; ++c) {
        const uint64_t b = g.base(c << g.low);
        for (uint64_t j = 0; j < g.run; ++j) {
            const uint64_t i = 4 * (b + (j << g.shift)), k = i + 4 * s0;
            vec4 ar = load4(re + i), ai = load4(im + i), br = load4(re + k), bi = load4(im + k);
            f(ar, ai, br, bi);
            store4(re + i, ar), store4(im + i, ai), store4(re + k, br), store4(im + k, bi);
        }
    }
}

/// One gate on the four side-by-side states at `re`, `im` (amplitude i of row l at index 4 i + l), in the
/// cheapest form its kernel body allows: the same matrix entries, fewer products.
NATIVE_SIMD_CLONES void apply_lanes(double* re, double* im, const group_index& g, body form, uint64_t s0,
                                    uint64_t s1, const lane_matrix& m) {
    const vec4 m00r = m.re[0], m00i = m.im[0], m01r = m.re[1], m01i = m.im[1];
    const vec4 m10r = m.re[2], m10i = m.im[2], m11r = m.re[3], m11i = m.im[3];
    switch (form) {
        case body::swap1:
            for_pairs(re, im, g, s0, [](vec4& ar, vec4& ai, vec4& br, vec4& bi) __attribute__((always_inline)) {
                std::swap(ar, br), std::swap(ai, bi);
            });
            return;
        case body::phase1:
        case body::diag1:
            for_pairs(re, im, g, s0, [&](vec4& ar, vec4& ai, vec4& br, vec4& bi) __attribute__((always_inline)) {
                const vec4 xr = ar, yr = br;
                ar = m00r * xr - m00i * ai, ai = m00r * ai + m00i * xr;
                br = m11r * yr - m11i * bi, bi = m11r * bi + m11i * yr;
            });
            return;
        case body::real1:
            for_pairs(re, im, g, s0, [&](vec4& ar, vec4& ai, vec4& br, vec4& bi) __attribute__((always_inline)) {
                const vec4 xr = ar, xi = ai;
                ar = m00r * xr + m01r * br, ai = m00r * xi + m01r * bi;
                br = m10r * xr + m11r * br, bi = m10r * xi + m11r * bi;
            });
            return;
        case body::cross1:
            for_pairs(re, im, g, s0, [&](vec4& ar, vec4& ai, vec4& br, vec4& bi) __attribute__((always_inline)) {
                const vec4 xr = ar, xi = ai, yr = br;
                ar = m00r * xr - m01i * bi, ai = m00r * xi + m01i * yr;
                br = m11r * yr - m10i * xi, bi = m11r * bi + m10i * xr;
            });
            return;
        case body::antidiag1:
        case body::dense1:
            for_pairs(re, im, g, s0, [&](vec4& ar, vec4& ai, vec4& br, vec4& bi) __attribute__((always_inline)) {
                vec4 ur = {}, ui = {}, vr = {}, vi = {};
                cmul_add(m00r, m00i, ar, ai, ur, ui), cmul_add(m01r, m01i, br, bi, ur, ui);
                cmul_add(m10r, m10i, ar, ai, vr, vi), cmul_add(m11r, m11i, br, bi, vr, vi);
                ar = ur, ai = ui, br = vr, bi = vi;
            });
            return;
        case body::swap2:
        case body::dense2: break;
    }
    for (uint64_t c = 0; c < g.runs; ++c) {
        const uint64_t b = g.base(c << g.low);
        for (uint64_t j = 0; j < g.run; ++j) {
            const uint64_t i = b + (j << g.shift);
            const uint64_t at[4] = {i, i + s1, i + s0, i + s0 + s1};  // matrix order
            if (form == body::swap2) {
                for (double* v : {re, im}) {
                    const vec4 x = load4(v + 4 * at[1]);
                    store4(v + 4 * at[1], load4(v + 4 * at[2])), store4(v + 4 * at[2], x);
                }
                continue;
            }
            vec4 xr[4], xi[4];
            for (int k = 0; k < 4; ++k) xr[k] = load4(re + 4 * at[k]), xi[k] = load4(im + 4 * at[k]);
            for (int r = 0; r < 4; ++r) {
                vec4 sr = {}, si = {};
                for (int k = 0; k < 4; ++k) cmul_add(m.re[4 * r + k], m.im[4 * r + k], xr[k], xi[k], sr, si);
                store4(re + 4 * at[r], sr), store4(im + 4 * at[r], si);
            }
        }
    }
}

/// The body a parameterised gate takes for every value of its parameter.
body form_of(gate_kind kind) {
    switch (kind) {
        case gate_kind::rz: return body::diag1;
        case gate_kind::rx: return body::cross1;
        case gate_kind::ry: return body::real1;
        case gate_kind::gpi: return body::antidiag1;
        case gate_kind::ms: return body::dense2;
        default: return body::dense1;
    }
}

}  // namespace

prepared_circuit::prepared_circuit(const circuit& c, std::span<const int> slots, qubit_order order) : n_(c.n_qubits) {
    validate(c);
    if (n_ > max_qubits)
        throw std::invalid_argument("prepared circuits take at most " + std::to_string(max_qubits) + " qubits, not " +
                                    std::to_string(n_));
    if (!slots.empty() && slots.size() != c.gates.size())
        throw std::invalid_argument("one slot per gate: " + std::to_string(slots.size()) + " slots for " +
                                    std::to_string(c.gates.size()) + " gates");
    const qubit_layout layout{n_, order, 0};
    steps_.reserve(c.gates.size());
    for (size_t k = 0; k < c.gates.size(); ++k) {
        const gate& g = c.gates[k];
        const int slot = slots.empty() ? -1 : slots[k];
        if (slot < -1) throw std::invalid_argument("gate " + std::to_string(k) + ": slot " + std::to_string(slot));
        if (slot >= 0 && info(g.kind).param == gate_param::none)
            throw std::invalid_argument("gate " + std::to_string(k) + " (" + std::string(info(g.kind).name) +
                                        ") has no parameter for slot " + std::to_string(slot));
        const operation op = prepare(g, layout);
        const uint64_t s0 = uint64_t(1) << op.bits[0], s1 = op.n_targets == 2 ? uint64_t(1) << op.bits[1] : 0;
        const body form = slot < 0 ? op.kind : form_of(g.kind);
        steps_.push_back({g.kind, slot, op.n_targets, form, s0, s1, op.m, group_index(n_, op.touched(), op.controls)});
        n_params_ = std::max(n_params_, slot + 1);
    }
}

void prepared_circuit::run_rows(const double* params, size_t first, size_t count, cplx* out, double* work) const {
    const uint64_t d = dim();
    double* re = work;
    double* im = work + lanes * d;
    std::fill(work, work + 2 * lanes * d, 0.0);
    for (size_t l = 0; l < lanes; ++l) re[l] = 1.0;
    lane_matrix m;
    for (const step& s : steps_) {
        const size_t entries = s.n_targets == 1 ? 4 : 16;
        if (s.slot < 0) {
            for (size_t e = 0; e < entries; ++e) m.re[e] = s.m[e].real() + vec4{}, m.im[e] = s.m[e].imag() + vec4{};
        } else {
            // Rows past the batch's end repeat its last row; they are computed and not written.
            for (size_t l = 0; l < lanes; ++l) {
                const size_t row = first + std::min(l, count - 1);
                const double value = params[row * size_t(n_params_) + size_t(s.slot)];
                std::array<cplx, 16> u;
                if (!one_qubit_matrix(s.kind, value, std::span<cplx, 4>(u.data(), 4))) {
                    const gate_matrix g = matrix_of(s.kind, value);
                    std::copy(g.m.begin(), g.m.begin() + 16, u.begin());
                }
                for (size_t e = 0; e < entries; ++e) m.re[e][l] = u[e].real(), m.im[e][l] = u[e].imag();
            }
        }
        apply_lanes(re, im, s.groups, s.form, s.s0, s.s1, m);
    }
    for (size_t l = 0; l < count; ++l) {
        cplx* row = out + (first + l) * d;
        for (uint64_t i = 0; i < d; ++i) row[i] = {re[lanes * i + l], im[lanes * i + l]};
    }
}

void prepared_circuit::run(std::span<const double> params, size_t batch, std::span<cplx> out,
                           const parallel_for& pf) const {
    if (params.size() != batch * size_t(n_params_))
        throw std::invalid_argument("parameters for " + std::to_string(batch) + " rows of " +
                                    std::to_string(n_params_) + " expected, got " + std::to_string(params.size()));
    if (out.size() != batch * dim()) throw std::invalid_argument("output size does not match the batch");
    const uint64_t groups = (batch + lanes - 1) / lanes;
    const uint64_t per_group = lanes * dim() * std::max<size_t>(1, steps_.size());  // amplitude updates
    const uint64_t cost = groups * per_group;
    // One work area per worker, allocated here: a worker's chunk must not throw.
    const size_t area = 2 * lanes * dim();
    aligned_array<double> work(size_t(pf.workers_for(groups, cost)) * area);
    // Long batches run in slices of row groups (about 2^24 amplitude updates, and a group per worker at
    // least), each shared out over the workers, so that an interrupt is seen between slices.
    const uint64_t slice = std::max<uint64_t>(pf.threads(), (uint64_t(1) << 24) / per_group);
    interrupt_poller interrupts;
    for (uint64_t start = 0; start < groups; start += slice) {
        interrupts.poll();
        const uint64_t count = std::min(slice, groups - start);
        pf.run(count, per_group * count, [&](chunk c) {
            for (uint64_t gr = start + c.begin; gr < start + c.end; ++gr) {
                const size_t first = size_t(gr) * lanes;
                run_rows(params.data(), first, std::min(lanes, batch - first), out.data(),
                         work.data() + c.worker * area);
            }
        });
    }
}

}  // namespace native
