// native/state_vector.hpp: pure states and density matrices of n qubits.
//
// A state_vector holds 2^n complex128 amplitudes in one 64-byte aligned array; the amplitude of basis state
// i is at index i, and the qubit order chosen at construction says which bit of i holds qubit 0. Gates
// update it in place. A density_matrix holds 4^n entries, row-major, entry (r, c) at index r * 2^n + c: the
// row index occupies the high n bits and the column index the low n bits, so a gate G acts as G on the row
// bits and conj(G) on the column bits with the same kernels.
#pragma once

#include "native/export.hpp"

#include "native/buffer.hpp"
#include "native/circuit_runner.hpp"
#include "native/measures.hpp"

#include <array>
#include <span>
#include <vector>

namespace native NATIVE_EXPORT {

/// The largest register a state_vector or density_matrix is built for (2^max_qubits amplitudes); beyond
/// it the size is refused with std::bad_alloc before anything is allocated.
inline constexpr int max_state_qubits = 40;

class state_vector {
public:
    /// |0...0> on n_qubits qubits.
    explicit state_vector(int n_qubits, qubit_order order = qubit_order::msb_first,
                          const parallel_for& pf = parallel_for());
    /// A copy of `amplitudes` (2^n of them, in `order`).
    state_vector(std::span<const cplx> amplitudes, qubit_order order = qubit_order::msb_first);

    int n_qubits() const { return n_; }
    qubit_order order() const { return order_; }
    qubit_layout layout() const { return {n_, order_, 0}; }
    uint64_t size() const { return amps_.size(); }
    cplx* data() { return amps_.data(); }
    const cplx* data() const { return amps_.data(); }
    std::span<const cplx> amplitudes() const { return amps_.span(); }

    void apply(const gate& g, const parallel_for& pf);
    /// Applies every gate of `c` (validated first; its qubit count must be this state's).
    void apply(const circuit& c, const parallel_for& pf, const run_options& options = {});

    /// |amplitude|^2 of every basis state.
    std::vector<double> probabilities(const parallel_for& pf) const;
    /// The distribution of `qubits` alone, qubits[0] the most significant bit of the result index.
    std::vector<double> probabilities(std::span<const int> qubits, const parallel_for& pf) const;
    /// <psi|P|psi>, P built with layout().
    double expectation(const pauli_string& p, const parallel_for& pf) const;

    /// Hands the amplitudes over; the state is empty afterwards.
    aligned_array<cplx> release() { return std::move(amps_); }

private:
    int n_;
    qubit_order order_;
    aligned_array<cplx> amps_;
};

/// The state `c` prepares from |0...0>.
state_vector simulate(const circuit& c, qubit_order order, const parallel_for& pf, const run_options& options = {});

/// A channel rho -> sum_k K_k rho K_k^dagger on one or two qubits: `ops` are row-major 2x2 matrices (in the
/// first four entries) for one qubit, or 4x4 for two, qubits[0] the more significant factor. Nothing assumes
/// the operators are complete.
struct kraus_channel {
    std::vector<int> qubits;
    std::vector<std::array<cplx, 16>> ops;
};

class density_matrix {
public:
    /// |0...0><0...0| on n_qubits qubits.
    explicit density_matrix(int n_qubits, qubit_order order = qubit_order::msb_first,
                            const parallel_for& pf = parallel_for());

    int n_qubits() const { return n_; }
    qubit_order order() const { return order_; }
    /// The layout Pauli strings for expectation() are built with.
    qubit_layout layout() const { return {n_, order_, 0}; }
    uint64_t dim() const { return uint64_t(1) << n_; }
    cplx* data() { return entries_.data(); }
    const cplx* data() const { return entries_.data(); }
    std::span<const cplx> entries() const { return entries_.span(); }

    void apply(const gate& g, const parallel_for& pf);
    void apply(const circuit& c, const parallel_for& pf, const run_options& options = {});
    /// The channels in order, each operator K applied as K on the row bits and conj(K) on the column bits and
    /// the results added: O(k 4^n) for k operators, in one pass over the matrix where they fit a piece. A list
    /// longer than its channel needs is first replaced by an equivalent one of at most 4 (one qubit) or 16
    /// (two qubits) operators, from the eigenvectors of sum_k vec(K) vec(K)^dagger.
    /// Throws std::out_of_range for a qubit outside the register and std::invalid_argument for a channel
    /// without operators or on other than one or two distinct qubits.
    void apply(std::span<const kraus_channel> channels, const parallel_for& pf);
    /// `g` followed by `channels`, in one pass where they fit.
    void apply(const gate& g, std::span<const kraus_channel> channels, const parallel_for& pf);

    /// The diagonal: the probability of every basis state.
    std::vector<double> probabilities() const;
    /// tr(rho P), P built with layout().
    double expectation(const pauli_string& p, const parallel_for& pf) const;
    double trace() const;
    /// tr(rho^2) = sum |rho_rc|^2 (rho is Hermitian).
    double purity(const parallel_for& pf) const;

    aligned_array<cplx> release() { return std::move(entries_); }

private:
    /// G on the row bits, conj(G) on the column bits.
    void prepare_both(const gate& g, std::vector<operation>& ops) const;
    /// The sum of terms applying `ch`.
    void add_channel(const kraus_channel& ch, std::vector<operation_sum>& sums) const;
    void run_in_passes(std::span<const operation_sum> sums, const parallel_for& pf);

    int n_;
    qubit_order order_;
    aligned_array<cplx> entries_;
};

}  // namespace native
