// native/adjoint.cpp: one forward and one backward sweep per parameter row.
#include "native/adjoint.hpp"
#include "native/buffer.hpp"
#include "native/interrupt.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>

namespace native {

namespace {

/// The matrix a step applies to its target bits (controls excluded): CNOT and TOFFOLI apply X, CZ applies Z.
gate_matrix step_matrix(gate_kind kind, double p) {
    switch (kind) {
        case gate_kind::cnot:
        case gate_kind::toffoli:
            return matrix_of(gate_kind::x);
        case gate_kind::cz:
            return matrix_of(gate_kind::z);
        default:
            return matrix_of(kind, p);
    }
}

/// dU/dp of a gate with a parameter (see the header).
gate_matrix derivative(gate_kind kind, double p) {
    constexpr double pi = std::numbers::pi;
    gate_matrix d;
    switch (kind) {
        case gate_kind::gpi:
            // The entries are exp(±ip), and a quarter turn multiplies them by ±i, which is exactly
            // their derivative.
            return matrix_of(kind, p + pi / 2);
        case gate_kind::gpi2:
            d = matrix_of(kind, p + pi / 2);
            // The diagonal does not depend on p, so its derivative is zero; the shifted matrix
            // would leave the constant there.
            d.m[0] = d.m[3] = 0.0;
            return d;
        default:
            // Entries built from cos(p/2) and sin(p/2) satisfy U'(p) = U(p + pi) / 2: cos(p/2)
            // becomes cos(p/2 + pi/2) / 2 = -sin(p/2) / 2.
            d = matrix_of(kind, p + pi);
            for (cplx& e : d.m) e *= 0.5;
            return d;
    }
}

// The conjugate transpose, which for a unitary gate is its inverse; the backward sweep uses it to
// undo steps.
gate_matrix dagger(const gate_matrix& u) {
    gate_matrix d;
    d.n_qubits = u.n_qubits;
    const size_t n = u.dim();
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c) d.m[c * n + r] = std::conj(u.m[r * n + c]);
    return d;
}

/// lambda = sum_k w_k P_k phi over 2^n amplitudes.
void apply_pauli_sum(const cplx* phi, cplx* lambda, uint64_t dim, std::span<const pauli_string> terms,
                     const double* w) {
    std::fill(lambda, lambda + dim, cplx(0.0));
    for (size_t k = 0; k < terms.size(); ++k) {
        if (w[k] == 0.0) continue;
        const pauli_string& p = terms[k];
        // A Y counts in both masks, as Y = iXZ, so each one adds a factor i. For Y on bit 0 (x = z
        // = 1), phi[0] adds i * phi[0] to lambda[1], and phi[1] adds -i * phi[1] to lambda[0].
        const cplx f = i_power(p.n_y) * w[k];
        for (uint64_t i = 0; i < dim; ++i) {
            const cplx v = f * phi[i];
            lambda[i ^ p.x] += (std::popcount(i & p.z) & 1) ? -v : v;
        }
    }
}

}  // namespace

adjoint_circuit::adjoint_circuit(const circuit& c, std::span<const int> slots, qubit_order order)
    : n_(c.n_qubits), order_(order) {
    // Must come first: the loop below indexes targets and shifts by qubit bits without checking
    // them again.
    validate(c);
    if (c.n_qubits > max_qubits)
        throw std::invalid_argument("adjoint differentiation takes at most " + std::to_string(max_qubits) +
                                    " qubits, got " + std::to_string(c.n_qubits));
    if (!slots.empty() && slots.size() != c.gates.size())
        throw std::invalid_argument("one slot per gate expected: " + std::to_string(c.gates.size()) + " gates, " +
                                    std::to_string(slots.size()) + " slots");
    const qubit_layout lay = layout();
    steps_.reserve(c.gates.size());
    for (size_t i = 0; i < c.gates.size(); ++i) {
        const gate& g = c.gates[i];
        // Slot -1 keeps the gate's own fixed parameter; a slot from 0 up names a column of the
        // parameter row. Without slots no gate is differentiated.
        const int slot = slots.empty() ? -1 : slots[i];
        if (slot < -1) throw std::invalid_argument("slot of gate " + std::to_string(i) + " is below -1");
        if (slot >= 0 && info(g.kind).param == gate_param::none)
            throw std::invalid_argument("gate " + std::to_string(i) + " (" + std::string(info(g.kind).name) +
                                        ") has no parameter for slot " + std::to_string(slot));
        // The row width follows the highest slot, so an unused lower slot still takes a column,
        // and its gradient stays 0.
        n_params_ = std::max(n_params_, slot + 1);
        uint64_t controls = 0;
        for (int q : g.controls) controls |= uint64_t(1) << lay.bit(q);
        const int lead = info(g.kind).leading_controls;
        // Controls listed among the targets join the mask, which leaves the matrix with the true
        // targets alone. A CNOT on targets {0, 1} becomes X on the bit of qubit 1, controlled by
        // the bit of qubit 0.
        for (int t = 0; t < lead; ++t) controls |= uint64_t(1) << lay.bit(g.targets[size_t(t)]);
        const int n_targets = info(g.kind).arity - lead;
        std::array<int, 2> bits{lay.bit(g.targets[size_t(lead)]), 0};
        if (n_targets == 2) bits[1] = lay.bit(g.targets[size_t(lead) + 1]);
        uint64_t touched = controls | (uint64_t(1) << bits[0]);
        if (n_targets == 2) touched |= uint64_t(1) << bits[1];
        // The groups fix the touched bits, with controls set, so run_row can reach a group's
        // amplitudes by adding target offsets to its base.
        steps_.push_back({g.kind, slot, g.param, n_targets, bits, controls, group_index(n_, touched, controls)});
    }
}

// Runs the circuit forward into phi and writes one expectation per term, then walks back with phi
// and lambda to fill the gradients. phi and lambda each need room for dim() amplitudes, and their
// old contents do not matter. Without weights, grads and lambda are not touched and may be unused.
void adjoint_circuit::run_row(const double* params, std::span<const pauli_string> terms, const double* weights,
                              double* values, double* grads, cplx* phi, cplx* lambda, const parallel_for& pf) const {
    const uint64_t d = dim();
    auto angle = [&](const step& s) { return s.slot >= 0 ? params[s.slot] : s.param; };
    auto op_of = [&](const step& s, const gate_matrix& u) {
        return make_operation(std::span<const int>(s.bits.data(), size_t(s.n_targets)),
                              std::span<const cplx>(u.m.data(), s.n_targets == 1 ? 4 : 16), s.controls);
    };
    std::fill(phi, phi + d, cplx(0.0));
    phi[0] = 1.0;
    for (const step& s : steps_) apply(phi, n_, op_of(s, step_matrix(s.kind, angle(s))), pf);
    const std::vector<double> v = expectations(std::span<const cplx>(phi, d), terms, pf);
    std::copy(v.begin(), v.end(), values);
    if (!weights) return;
    std::fill(grads, grads + n_params_, 0.0);
    // The sweep ends at the first gate with a slot: nothing before it is differentiated.
    size_t first = steps_.size();
    for (size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].slot >= 0) {
            first = i;
            break;
        }
    if (first == steps_.size()) return;
    // Weighting the terms into a single lambda lets one backward sweep give the gradient of the
    // whole weighted sum, however many terms there are.
    apply_pauli_sum(phi, lambda, d, terms, weights);
    for (size_t i = steps_.size(); i-- > first;) {
        const step& s = steps_[i];
        const operation undo = op_of(s, dagger(step_matrix(s.kind, angle(s))));
        // phi steps back before the overlap while lambda steps back after it: the derivative acts
        // on the state before the gate, and lambda must still stand just after it.
        apply(phi, n_, undo, pf);
        if (s.slot >= 0) {
            const gate_matrix dm = derivative(s.kind, angle(s));
            const group_index& g = s.groups;
            const uint64_t groups = g.runs * g.run;
            // Offsets follow the matrix index, whose high bit is the first target. Bits {3, 1}
            // give offsets {0, 2, 8, 10}.
            uint64_t off[4] = {0, uint64_t(1) << s.bits[0], 0, 0};
            if (s.n_targets == 2) {
                off[1] = uint64_t(1) << s.bits[1];
                off[2] = uint64_t(1) << s.bits[0];
                off[3] = off[1] | off[2];
            }
            const size_t k = size_t(1) << s.n_targets;
            // Only groups with the controls set are summed, because elsewhere the gate is the
            // identity whatever the parameter, and its derivative is zero.
            const cplx overlap = pf.run_reduce<cplx>(groups, groups << s.n_targets, [&](uint64_t b, uint64_t e) {
                cplx acc = 0.0;
                for (uint64_t c = b; c < e; ++c) {
                    const uint64_t base = g.base(c);
                    for (size_t r = 0; r < k; ++r) {
                        cplx row = 0.0;
                        for (size_t col = 0; col < k; ++col) row += dm.m[r * k + col] * phi[base + off[col]];
                        acc += std::conj(lambda[base + off[r]]) * row;
                    }
                }
                return acc;
            });
            // The expectation holds the state twice, as bra and ket, hence twice the real part.
            // Adding rather than assigning applies the product rule when several gates share a
            // slot.
            grads[s.slot] += 2.0 * overlap.real();
        }
        // After the first differentiated gate nothing reads lambda again, so its last undo is
        // skipped.
        if (i > first) apply(lambda, n_, undo, pf);
    }
}

void adjoint_circuit::run(std::span<const double> params, size_t batch, std::span<const pauli_string> terms,
                          std::span<const double> weights, std::span<double> values, std::span<double> grads,
                          const parallel_for& pf) const {
    const size_t np = size_t(n_params_), nt = terms.size();
    if (params.size() != batch * np)
        throw std::invalid_argument("parameters for " + std::to_string(batch) + " rows of " + std::to_string(np) +
                                    " expected, got " + std::to_string(params.size()));
    if (values.size() != batch * nt) throw std::invalid_argument("value size does not match the batch");
    // Empty weights ask for values alone; grads is then neither checked nor written.
    const bool differentiate = !weights.empty();
    if (differentiate && (weights.size() != batch * nt || grads.size() != batch * np))
        throw std::invalid_argument("weight or gradient size does not match the batch");
    // A mask bit at or above dim() would make apply_pauli_sum write past the end of lambda.
    for (const pauli_string& p : terms)
        if ((p.x | p.z) >= dim()) throw std::invalid_argument("a Pauli string acts outside the register");
    const uint64_t d = dim();
    // A rough cost in amplitude updates, used to share out work; the backward sweep counts as
    // three more forward ones.
    const uint64_t per_row = d * std::max<size_t>(1, steps_.size()) * (differentiate ? 4 : 1);
    auto row = [&](size_t r, cplx* work, const parallel_for& inner) {
        run_row(params.data() + r * np, terms, differentiate ? weights.data() + r * nt : nullptr,
                values.data() + r * nt, differentiate ? grads.data() + r * np : nullptr, work, work + d, inner);
    };
    interrupt_poller interrupts;
    // Small states: whole rows per worker. Large ones: rows one by one, each gate over every worker.
    if (d > (uint64_t(1) << 12) || batch < 2 || pf.threads() == 1) {
        aligned_array<cplx> work(2 * d);
        for (size_t r = 0; r < batch; ++r) {
            interrupts.poll();
            row(r, work.data(), pf);
        }
        return;
    }
    // Interrupts are polled between slices, so a slice holds about 2**24 updates but at least one
    // row per thread. With d = 1024, 16 steps and gradients, a row costs 65536 and a slice is 256
    // rows.
    const uint64_t slice = std::max<uint64_t>(pf.threads(), (uint64_t(1) << 24) / per_row);
    // Each worker gets its own phi and lambda, 2 * d amplitudes found by its worker index, and
    // reuses them for its rows in every slice.
    aligned_array<cplx> work(size_t(pf.workers_for(std::min<uint64_t>(slice, batch), slice * per_row)) * 2 * d);
    std::exception_ptr failure;
    std::mutex failure_lock;
    const parallel_for serial;
    for (uint64_t start = 0; start < batch; start += slice) {
        interrupts.poll();
        const uint64_t count = std::min<uint64_t>(slice, batch - start);
        pf.run(count, per_row * count, [&](chunk c) {
            try {
                for (uint64_t r = start + c.begin; r < start + c.end; ++r)
                    row(size_t(r), work.data() + size_t(c.worker) * 2 * d, serial);
            } catch (...) {
                // The first exception is kept and rethrown on the calling thread once the slice
                // has finished, so none escapes from a worker and no later slice starts.
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace native
