// korvane/kernels/kernel_states.hpp: the state engine the kernel modules share.
//
// A circuit is read once with model::read_core_circuit (every core gate type and alias, unbound angles
// refused) and simulated from |0...0> with the GIL released, qubit 0 the most significant bit of an index.
#pragma once

#include "native/state_vector.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace nb = nanobind;

namespace korvane::kernels {

/// The largest register a kernel simulates: 2^26 amplitudes, 1 GiB per state.
inline constexpr int64_t max_kernel_qubits = 26;

using native::engine;  // the process's loop policy

/// circuit.n_qubits as an int, ValueError past max_kernel_qubits.
int64_t kernel_qubits(nb::handle circuit);

/// ValueError unless both circuits have the same qubit count (and no more than max_kernel_qubits).
void check_same_qubits(int64_t n1, int64_t n2);

/// The state `circuit` prepares (qubit count checked first).
native::state_vector simulate_circuit(nb::handle circuit);

}  // namespace korvane::kernels

namespace korvane::kernels {

/// |z|^2 of complex(value): an overlap's squared magnitude.
double squared_magnitude(nb::handle value);

/// The items of `data` in iteration order (rows of a 2-D array).
std::vector<nb::object> items_of(nb::handle data);

/// A square or rectangular float64 matrix read once: numpy.ascontiguousarray(value, dtype=float64).
struct float_matrix {
    explicit float_matrix(nb::handle value);
    size_t rows = 0, cols = 0;
    std::vector<double> data;
    double at(size_t i, size_t j) const { return data[i * cols + j]; }
};

/// ValueError "<name> must hold numbers, got nan at (i, j)" for the first NaN entry of `k`.
void refuse_nan(const float_matrix& k, const char* name);

/// A float64 array of shape (rows, cols) taking over `data`.
nb::object matrix_array(std::vector<double>&& data, size_t rows, size_t cols);

/// same[i * n + j]: labels i and j compare equal (==, Python's truth of the result).
std::vector<char> label_equality(nb::handle labels, size_t& n);

/// A square kernel matrix with its labels: ValueError unless K is n x n for n labels.
struct labelled_kernel {
    labelled_kernel(nb::handle K, nb::handle labels);
    float_matrix k;
    size_t n = 0;
    std::vector<char> same;
    /// sum of K[i, j] over equal labels minus the sum over different labels.
    double signed_sum() const;
};

}  // namespace korvane::kernels
