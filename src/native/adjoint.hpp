// native/adjoint.hpp: expectations of Pauli strings and their gradients by adjoint differentiation.
//
// A circuit is read once with parameter slots: gate g takes its angle (or phi) from column slots[g] of a
// parameter row, or keeps its own value. For one row, one forward simulation gives the final state |psi>,
// whose Pauli-string expectations are the values; for weights w, one backward sweep gives
// d/dp_j sum_k w_k <psi|P_k|psi> for every column j (the vector-Jacobian product with cotangent w):
//
//     phi = psi, lambda = (sum_k w_k P_k) psi
//     for g = last .. first:  phi = U_g^dagger phi;  grad[slot_g] += 2 Re <lambda| dU_g/dp |phi>;
//                             lambda = U_g^dagger lambda
//
// O(gates * 2^n) per row and two states of memory. Every gate with an angle or phi differentiates, controls
// included: a controlled U(p) differentiates to dU/dp on the subspace where the controls are 1 and 0
// elsewhere. The derivative matrices come from the gate matrices themselves: RX, RY, RZ and MS are
// A cos(p/2) + B sin(p/2), so dU/dp = U(p + pi) / 2; GPI's entries are e^{+-ip}, so dGPI/dp = GPI(p + pi/2);
// GPI2 is that off-diagonal part over its constant diagonal.
#pragma once

#include "native/export.hpp"

#include "native/kernels.hpp"
#include "native/measures.hpp"

#include <span>
#include <vector>

namespace native NATIVE_EXPORT {

class adjoint_circuit {
public:
    /// The largest register differentiated.
    static constexpr int max_qubits = 30;

    /// `slots[g]` is the parameter column gate g reads, or -1 for its own value (empty: no slots). Validates
    /// the circuit; throws std::invalid_argument for a slot on a gate without a parameter, a slot below -1, a
    /// slot list of another length or more than max_qubits qubits.
    adjoint_circuit(const circuit& c, std::span<const int> slots, qubit_order order = qubit_order::msb_first);

    int n_qubits() const { return n_; }
    /// Columns a parameter row must have: one more than the largest slot (0 without slots).
    int n_params() const { return n_params_; }
    uint64_t dim() const { return uint64_t(1) << n_; }
    /// The layout Pauli strings for run() are built with.
    qubit_layout layout() const { return {n_, order_, 0}; }

    /// For each of the `batch` rows of `params` (batch x n_params(), row-major): values[r, k] = <P_k> of the
    /// row's final state (batch x terms). With `weights` (batch x terms; empty for values only) also
    /// grads[r, j] = d/dp_j sum_k weights[r, k] <P_k> (batch x n_params()). Rows are shared out over the
    /// workers when the states are small, otherwise each row uses them all. Throws std::invalid_argument when
    /// the sizes do not match.
    void run(std::span<const double> params, size_t batch, std::span<const pauli_string> terms,
             std::span<const double> weights, std::span<double> values, std::span<double> grads,
             const parallel_for& pf) const;

private:
    struct step {
        gate_kind kind;
        int slot;      ///< parameter column, or -1
        double param;  ///< the gate's own angle or phi when slot is -1
        int n_targets;
        std::array<int, 2> bits;  ///< target bits, bits[0] the most significant of the matrix index
        uint64_t controls;
        group_index groups;  ///< the groups of amplitudes the gate updates
    };
    void run_row(const double* params, std::span<const pauli_string> terms, const double* weights, double* values,
                 double* grads, cplx* phi, cplx* lambda, const parallel_for& pf) const;

    int n_;
    qubit_order order_;
    int n_params_ = 0;
    std::vector<step> steps_;
};

}  // namespace native
