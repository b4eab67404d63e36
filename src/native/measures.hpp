// native/measures.hpp: what is read off amplitude arrays: probabilities, Pauli expectation values,
// overlaps and distances.
//
// Functions take flat arrays (a state vector, or a matrix in row-major order) and a loop policy. Sums are
// split into fixed pieces, each kept in a fixed number of partial sums added in a fixed order, so their
// results depend neither on the thread count nor on the instruction set the loops were compiled for.
#pragma once

#include "native/export.hpp"

#include "native/kernels.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace native NATIVE_EXPORT {

// ---------------------------------------------------------------- overlaps and distances

/// <a|b> = sum conj(a_i) b_i over flat arrays of equal size; for matrices this is tr(A^dagger B).
cplx inner_product(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf);

/// sum |a_i|^2.
double norm_squared(std::span<const cplx> a, const parallel_for& pf);

/// 1 - |<a|b>| / (|a| |b|): 0 for states equal up to a global phase, 1 for orthogonal ones. NaN when a norm
/// is 0.
double state_distance(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf);

/// |<a|b>|^2 / (|a|^2 |b|^2).
double fidelity(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf);

/// 1 - |tr(A^dagger B) / rows|: 0 for unitaries equal up to a global phase. Not clamped.
double unitary_distance(std::span<const cplx> a, std::span<const cplx> b, uint64_t rows, const parallel_for& pf);

/// sqrt(sum |a_i - b_i|^2), the Frobenius norm of the difference.
double frobenius_distance(std::span<const cplx> a, std::span<const cplx> b, const parallel_for& pf);

// ---------------------------------------------------------------- probabilities

/// out[i] = |amplitudes[i]|^2.
void probabilities(std::span<const cplx> amplitudes, std::span<double> out, const parallel_for& pf);

/// The distribution of the bits `bits` of the index (bits[0] the most significant of the result index),
/// summed over all other bits of a 2^n_bits array. Throws std::invalid_argument for a repeated or
/// out-of-range bit.
std::vector<double> marginal_probabilities(std::span<const cplx> amplitudes, int n_bits, std::span<const int> bits,
                                           const parallel_for& pf);

// ---------------------------------------------------------------- Pauli strings

/// A tensor product of I, X, Y and Z as bit masks: X or Y flips the bits in x, Z or Y gives a sign on the
/// bits in z. P|i> = i^n_y (-1)^popcount(i & z) |i ^ x>.
struct pauli_string {
    uint64_t x = 0, z = 0;
    int n_y = 0;
};

/// i^k.
inline cplx i_power(int k) {
    constexpr cplx powers[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    return powers[k & 3];
}

/// Character q of `text` (one of "IXYZ") acts on qubit q; the text has one character per qubit of `layout`.
/// Throws std::invalid_argument for another length or character.
pauli_string pauli_from_text(std::string_view text, const qubit_layout& layout);

/// The product of the given (qubit, 'X' | 'Y' | 'Z' | 'I') factors, each qubit at most once.
pauli_string pauli_from_terms(std::span<const std::pair<int, char>> terms, const qubit_layout& layout);

/// <psi|P|psi> for a state of 2^n amplitudes (real for every Pauli string; rounding leaves out the rest).
double expectation(std::span<const cplx> state, const pauli_string& p, const parallel_for& pf);

/// <psi|P_t|psi> for every term; the terms that share an X mask are summed in one pass over the state. Each
/// value is bit for bit the one expectation() gives for its term alone.
std::vector<double> expectations(std::span<const cplx> state, std::span<const pauli_string> terms,
                                 const parallel_for& pf);

/// What every single-qubit Pauli expectation of a state reads, per bit b of its index: `flip[b]`, the sum over
/// the i without bit b of conj(psi[i]) psi[i | 2^b] (<X_b> is twice its real part, <Y_b> twice its imaginary
/// part), and `z[b]` = <Z_b>, the sum of |psi[i]|^2 signed by bit b.
struct bit_sums {
    std::vector<cplx> flip;
    std::vector<double> z;
};

/// bit_sums of a state of 2^n amplitudes (`flip` left empty without `flips`), for every bit in a few passes:
/// the first reads each sub-block of 256 amplitudes once for z and the pairs inside it, each further pass takes
/// six bits above it, their 64 sub-blocks kept in cache. Fixed pieces make the values independent of the
/// thread count. They agree with expectation() to rounding, not bit for bit: the sums run in another order.
bit_sums single_qubit_sums(std::span<const cplx> state, bool flips, const parallel_for& pf);

}  // namespace native
