// native/prepared.cpp: circuits run for a batch of parameter rows, eight rows per vector.
#include "native/prepared.hpp"
#include "native/buffer.hpp"
#include "native/interrupt.hpp"
#include "native/simd.hpp"
#include "native/vector_math.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace native {

namespace {

constexpr uint64_t lanes = prepared_circuit::lanes;

/// A 2^k x 2^k matrix for the eight rows of a group: entry e of row l at re[e][l], im[e][l].
struct lane_matrix {
    vec8 re[16], im[16];
};

/// (a + i b) times (x + i y), all lane-wise.
[[gnu::always_inline]] inline void cmul_add(vec8 a, vec8 b, vec8 x, vec8 y, vec8& sr, vec8& si) {
    sr += a * x - b * y;
    si += a * y + b * x;
}

/// f(ar, ai, br, bi) on every pair (i, i + s0) of the gate's groups, the eight rows' values as vectors.
template <class F>
[[gnu::always_inline]] inline void for_pairs(double* re, double* im, const group_index& g, uint64_t s0, F f) {
    for (uint64_t c = 0; c < g.runs; ++c) {
        const uint64_t b = g.base(c << g.low);
        for (uint64_t j = 0; j < g.run; ++j) {
            const uint64_t i = lanes * (b + (j << g.shift)), k = i + lanes * s0;
            vec8 ar = load8(re + i), ai = load8(im + i), br = load8(re + k), bi = load8(im + k);
            f(ar, ai, br, bi);
            store8(re + i, ar), store8(im + i, ai), store8(re + k, br), store8(im + k, bi);
        }
    }
}

/// One gate on the eight side-by-side states at `re`, `im` (amplitude i of row l at index 8 i + l), in the
/// cheapest form its kernel body allows: the same matrix entries, fewer products.
NATIVE_SIMD_CLONES void apply_lanes(double* re, double* im, const group_index& g, body form, uint64_t s0,
                                    uint64_t s1, const lane_matrix& m) {
    const vec8 m00r = m.re[0], m00i = m.im[0], m01r = m.re[1], m01i = m.im[1];
    const vec8 m10r = m.re[2], m10i = m.im[2], m11r = m.re[3], m11i = m.im[3];
    switch (form) {
        case body::swap1:
            for_pairs(re, im, g, s0, [](vec8& ar, vec8& ai, vec8& br, vec8& bi) __attribute__((always_inline)) {
                std::swap(ar, br), std::swap(ai, bi);
            });
            return;
        case body::phase1:
        case body::diag1:
            for_pairs(re, im, g, s0, [&](vec8& ar, vec8& ai, vec8& br, vec8& bi) __attribute__((always_inline)) {
                const vec8 xr = ar, yr = br;
                ar = m00r * xr - m00i * ai, ai = m00r * ai + m00i * xr;
                br = m11r * yr - m11i * bi, bi = m11r * bi + m11i * yr;
            });
            return;
        case body::real1:
            for_pairs(re, im, g, s0, [&](vec8& ar, vec8& ai, vec8& br, vec8& bi) __attribute__((always_inline)) {
                const vec8 xr = ar, xi = ai;
                ar = m00r * xr + m01r * br, ai = m00r * xi + m01r * bi;
                br = m10r * xr + m11r * br, bi = m10r * xi + m11r * bi;
            });
            return;
        case body::cross1:
            for_pairs(re, im, g, s0, [&](vec8& ar, vec8& ai, vec8& br, vec8& bi) __attribute__((always_inline)) {
                const vec8 xr = ar, xi = ai, yr = br;
                ar = m00r * xr - m01i * bi, ai = m00r * xi + m01i * yr;
                br = m11r * yr - m10i * xi, bi = m11r * bi + m10i * xr;
            });
            return;
        case body::antidiag1:
        case body::dense1:
            for_pairs(re, im, g, s0, [&](vec8& ar, vec8& ai, vec8& br, vec8& bi) __attribute__((always_inline)) {
                vec8 ur = {}, ui = {}, vr = {}, vi = {};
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
                    const vec8 x = load8(v + lanes * at[1]);
                    store8(v + lanes * at[1], load8(v + lanes * at[2])), store8(v + lanes * at[2], x);
                }
                continue;
            }
            vec8 xr[4], xi[4];
            for (int k = 0; k < 4; ++k) xr[k] = load8(re + lanes * at[k]), xi[k] = load8(im + lanes * at[k]);
            for (int r = 0; r < 4; ++r) {
                vec8 sr = {}, si = {};
                for (int k = 0; k < 4; ++k) cmul_add(m.re[4 * r + k], m.im[4 * r + k], xr[k], xi[k], sr, si);
                store8(re + lanes * at[r], sr), store8(im + lanes * at[r], si);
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

/// The eight rows' RX, RY or RZ matrices from their half angles, entries as one_qubit_matrix lays them out.
NATIVE_SIMD_CLONES void rotation_lanes(gate_kind kind, const double* half, lane_matrix& m) {
    vec8 s, c;
    sincos8(load8(half), s, c);
    const vec8 zero = {};
    switch (kind) {
        case gate_kind::rx:  // [[c, -i s], [-i s, c]]
            m.re[0] = c, m.im[0] = zero, m.re[1] = zero, m.im[1] = -s;
            m.re[2] = zero, m.im[2] = -s, m.re[3] = c, m.im[3] = zero;
            return;
        case gate_kind::ry:  // [[c, -s], [s, c]]
            m.re[0] = c, m.im[0] = zero, m.re[1] = -s, m.im[1] = zero;
            m.re[2] = s, m.im[2] = zero, m.re[3] = c, m.im[3] = zero;
            return;
        default:  // RZ: diag(e^{-i t/2}, e^{i t/2})
            m.re[0] = c, m.im[0] = -s, m.re[1] = zero, m.im[1] = zero;
            m.re[2] = zero, m.im[2] = zero, m.re[3] = c, m.im[3] = s;
            return;
    }
}

/// Half the parameter of column `slot` for the eight rows from `first`, into `half`; rows past the batch's end
/// repeat its last row (they are computed and not written).
void half_angles(const double* params, size_t first, size_t count, int slot, int n_params, double* half) {
    for (size_t l = 0; l < lanes; ++l)
        half[l] = params[(first + std::min<size_t>(l, count - 1)) * size_t(n_params) + size_t(slot)] / 2;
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

void prepared_circuit::run_rows(const double* params, size_t first, size_t count, cplx* out, double* work,
                                job_interrupt* stop, unsigned worker) const {
    const uint64_t d = dim();
    double* re = work;
    double* im = work + lanes * d;
    std::fill(work, work + 2 * lanes * d, 0.0);
    for (size_t l = 0; l < lanes; ++l) re[l] = 1.0;
    lane_matrix m;
    for (const step& s : steps_) {
        if (stop && stop->stop(worker)) return;
        const size_t entries = s.n_targets == 1 ? 4 : 16;
        if (s.slot < 0) {
            for (size_t e = 0; e < entries; ++e) m.re[e] = s.m[e].real() + vec8{}, m.im[e] = s.m[e].imag() + vec8{};
        } else if (s.kind == gate_kind::rx || s.kind == gate_kind::ry || s.kind == gate_kind::rz) {
            alignas(64) double half[lanes];
            half_angles(params, first, count, s.slot, n_params_, half);
            rotation_lanes(s.kind, half, m);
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
    // least), each shared out over the workers, so that an interrupt is seen between slices. Where one group
    // costs more than that, the workers also look for an interrupt between gates.
    constexpr uint64_t slice_updates = uint64_t(1) << 24;
    const uint64_t slice = std::max<uint64_t>(pf.threads(), slice_updates / per_group);
    interrupt_poller interrupts;
    job_interrupt within(interrupts);
    job_interrupt* between_gates = per_group > slice_updates ? &within : nullptr;
    for (uint64_t start = 0; start < groups; start += slice) {
        interrupts.poll();
        const uint64_t count = std::min(slice, groups - start);
        pf.run(count, per_group * count, [&](chunk c) {
            for (uint64_t gr = start + c.begin; gr < start + c.end; ++gr) {
                const size_t first = size_t(gr) * lanes;
                run_rows(params.data(), first, std::min(lanes, batch - first), out.data(),
                         work.data() + c.worker * area, between_gates, c.worker);
            }
        });
        within.rethrow();
    }
}

}  // namespace native
