// korvane/tomography/pauli_strings: what the two tomography modules share: sizes from a qubit count, and
// n-qubit Pauli strings as signed permutations.
//
// A Pauli string is numbered by its digits (I = 0, X = 1, Y = 2, Z = 3), qubit 0 the most significant
// digit: index = sum digit_q * 4^(n-1-q). Qubit 0 is also the most significant bit of a basis index, so the
// string is the Kronecker product P_0 (x) P_1 (x) ... with qubit 0 leftmost.
#pragma once

#include "native/gates.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"

#include <bit>
#include <cstdint>
#include <span>
#include <string>

namespace korvane::tomography {

namespace nb = nanobind;
using native::cplx;

/// The qubit count in `value` (int conversion, saturated), refused when negative with the TypeError a
/// fractional size gets from NumPy ("'float' object cannot be interpreted as an integer").
int64_t qubit_count(nb::handle value, const char* name = "n_qubits");

/// base^n for n >= 0, as a size; ValueError "Maximum allowed dimension exceeded" (NumPy's text) when it
/// passes the int64 range.
uint64_t size_power(uint64_t base, int64_t n);

/// `value` as a dim x dim complex matrix; ValueError "<what> has shape ..., expected (dim, dim)" otherwise.
pyglue::complex_array state_matrix(nb::handle value, uint64_t dim, const std::string& what);

/// One Pauli string on n qubits: row r holds its only nonzero entry in column r ^ flip, equal to
/// (-i)^y_count * (-1)^popcount(r & sign).
struct pauli {
    uint64_t flip = 0;  ///< basis bits flipped (X and Y factors)
    uint64_t sign = 0;  ///< basis bits whose value 1 negates the entry (Y and Z factors)
    unsigned y_count = 0;

    static pauli of_index(uint64_t index, int n_qubits);

    /// The entry in row r (column r ^ flip).
    cplx entry(uint64_t row) const {
        static constexpr cplx powers[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};  // (-i)^k
        const cplx base = powers[y_count & 3];
        return (std::popcount(row & sign) & 1) ? -base : base;
    }
};

/// tr(P rho) for a dim x dim row-major matrix rho.
cplx pauli_trace(const pauli& p, std::span<const cplx> rho, uint64_t dim);

}  // namespace korvane::tomography
