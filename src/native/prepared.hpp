// native/prepared.hpp: a circuit read once and run for many rows of parameters in one call.
//
// Small circuits (a layer of a trained model, say) are run thousands of times with different angles. A
// prepared_circuit holds the gates once, each with its target strides, controls and the base index of every
// group of amplitudes it updates; a gate's angle (or phi) is either its own value or a parameter slot, a
// column of the parameter array. run() simulates a whole batch: the states of eight rows at a time are held
// side by side, amplitude-major, so every gate updates four circuits with each vector operation; the row
// groups are shared out over the workers.
#pragma once

#include "native/export.hpp"

#include "native/interrupt.hpp"
#include "native/kernels.hpp"

#include <span>
#include <vector>

namespace native NATIVE_EXPORT {

class prepared_circuit {
public:
    /// Rows run side by side.
    static constexpr size_t lanes = 8;
    /// The largest register prepared: the batch path is for small states.
    static constexpr int max_qubits = 20;

    /// `slots[g]` is the parameter column gate g reads its angle or phi from, or -1 for its own value
    /// (empty: no slots). Validates the circuit; throws std::invalid_argument for a slot on a gate without a
    /// parameter, a slot below -1, or a slot list of another length.
    prepared_circuit(const circuit& c, std::span<const int> slots, qubit_order order = qubit_order::msb_first);

    int n_qubits() const { return n_; }
    /// Columns a parameter row must have: one more than the largest slot (0 without slots).
    int n_params() const { return n_params_; }
    uint64_t dim() const { return uint64_t(1) << n_; }

    /// The state the circuit prepares from |0...0> for each of the `batch` rows of `params` (row-major,
    /// batch x n_params()), written to `out` (batch x dim(), row-major). Throws std::invalid_argument when
    /// the sizes do not match.
    void run(std::span<const double> params, size_t batch, std::span<cplx> out, const parallel_for& pf) const;

private:
    struct step {
        gate_kind kind;
        int slot;                  ///< parameter column, or -1
        int n_targets;
        body form;                 ///< the update: the kernel body of the matrix, or of every matrix of a slot
        uint64_t s0, s1;           ///< strides of the matrix's first and second target (s1 0 for one)
        std::array<cplx, 16> m;    ///< the matrix (2x2 or 4x4) when slot is -1
        group_index groups;        ///< the groups of amplitudes the gate updates
    };
    /// Rows first .. first + count - 1 (at most one group) into out; with `stop`, left unfinished when it asks.
    void run_rows(const double* params, size_t first, size_t count, cplx* out, double* work, job_interrupt* stop,
                  unsigned worker) const;

    int n_;
    int n_params_ = 0;
    std::vector<step> steps_;
};

}  // namespace native
