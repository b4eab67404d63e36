// korvane/tomography/pauli_strings: sizes and Pauli strings of the tomography modules.
#include "korvane/tomography/pauli_strings.hpp"

#include <bit>
#include <limits>

using namespace pyglue::literals;

namespace korvane::tomography {

int64_t qubit_count(nb::handle value, const char* name) {
    const int64_t n = pyglue::to_saturated_int(value, name);
    if (n < 0) pyglue::raise(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    return n;
}

// Dividing the limit instead of multiplying first keeps the check itself from overflowing, so base
// must be at least 1. With base 4, n = 31 gives 2^62, while n = 32 raises because 2^62 exceeds
// limit / 4. For n = 0 the result is 1.
uint64_t size_power(uint64_t base, int64_t n) {
    constexpr uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t value = 1;
    for (int64_t k = 0; k < n; ++k) {
        if (value > limit / base) pyglue::raise(PyExc_ValueError, "Maximum allowed dimension exceeded");
        value *= base;
    }
    return value;
}

pyglue::complex_array state_matrix(nb::handle value, uint64_t dim, const std::string& what) {
    pyglue::complex_array a(value);
    if (a.ndim() != 2 || a.shape(0) != dim || a.shape(1) != dim)
        pyglue::raise(PyExc_ValueError, what + " has shape " + pyglue::repr(a.object().attr("shape"_n)) +
                                            ", expected (" + std::to_string(dim) + ", " + std::to_string(dim) + ")");
    return a;
}

pauli pauli::of_index(uint64_t index, int n_qubits) {
    pauli p;
    for (int q = 0; q < n_qubits; ++q) {
        // Example with 2 qubits and index 6 = 1 * 4 + 2: qubit 0 gets digit 1 (X), qubit 1 gets
        // digit 2 (Y), so flip = 0b11, sign = 0b01 and y_count = 1.
        const unsigned digit = unsigned(index >> (2 * (n_qubits - 1 - q))) & 3u;
        const uint64_t bit = uint64_t(1) << (n_qubits - 1 - q);
        if (digit == 1 || digit == 2) p.flip |= bit;
        if (digit == 2 || digit == 3) p.sign |= bit;
        if (digit == 2) ++p.y_count;
    }
    return p;
}

cplx pauli_trace(const pauli& p, std::span<const cplx> rho, uint64_t dim) {
    // tr(P rho) = sum_r P[r, r ^ flip] rho[r ^ flip, r]
    cplx sum = 0.0;
    // Each row of P has one nonzero entry, so dim products suffice. rho must hold dim * dim
    // elements, and p.flip must stay below dim.
    for (uint64_t r = 0; r < dim; ++r) sum += p.entry(r) * rho[(r ^ p.flip) * dim + r];
    return sum;
}

}  // namespace korvane::tomography
