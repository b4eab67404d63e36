// native/unitary.hpp: the unitary matrix of a circuit, built in place.
//
// The unitary of n qubits is a 2^n x 2^n complex128 matrix in row-major order; column k is the image of
// basis state k, so gates act on the row index. Stored flat, entry (r, c) sits at index r * 2^n + c: the
// row index occupies the high n bits of a 2n-bit index. Starting from the identity, each gate is applied to
// those bits with the state-vector kernels, which updates every column at once: O(gates * 4^n) work and one
// matrix in memory, never a product of dense gate matrices.
#pragma once

#include "native/export.hpp"

#include "native/buffer.hpp"
#include "native/circuit_runner.hpp"

namespace native NATIVE_EXPORT {

/// The largest register whose unitary is built (4^max_unitary_qubits entries); beyond it the size is
/// refused with std::bad_alloc before anything is allocated.
inline constexpr int max_unitary_qubits = 20;

/// Where qubits sit among the bits of a flat unitary index: the row bits.
inline qubit_layout row_layout(int n_qubits, qubit_order order) { return {n_qubits, order, n_qubits}; }

/// The 2^n x 2^n identity.
aligned_array<cplx> identity_matrix(int n_qubits, const parallel_for& pf);

/// Multiplies the flat unitary `u` of n_qubits qubits by the operations on the left, in order. The
/// operations must be prepared with row_layout().
void apply_on_left(aligned_array<cplx>& u, int n_qubits, std::span<const operation> ops, const parallel_for& pf,
                   const run_options& options = {});

/// The unitary of `c` (validated first), with qubit 0 the most or least significant bit of a basis index.
aligned_array<cplx> circuit_unitary(const circuit& c, qubit_order order, const parallel_for& pf,
                                    const run_options& options = {});

}  // namespace native
