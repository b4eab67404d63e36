// native/unitary.cpp: circuit unitaries built in place.
#include "native/unitary.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace native {

aligned_array<cplx> identity_matrix(int n_qubits, const parallel_for& pf) {
    if (n_qubits < 0) throw std::invalid_argument("negative qubit count " + std::to_string(n_qubits));
    if (n_qubits > max_unitary_qubits) throw std::bad_alloc();
    const uint64_t d = uint64_t(1) << n_qubits;
    aligned_array<cplx> u(size_t(d * d));
    // The work is split by rows: each chunk clears its own rows and sets their diagonal entries,
    // so no two chunks write the same element.
    pf.run(d, d * d, [&](chunk c) {
        for (uint64_t r = c.begin; r < c.end; ++r) {
            std::fill(u.data() + r * d, u.data() + (r + 1) * d, cplx(0.0));
            u[r * d + r] = 1.0;
        }
    });
    return u;
}

void apply_on_left(aligned_array<cplx>& u, int n_qubits, std::span<const operation> ops, const parallel_for& pf,
                   const run_options& options) {
    // A flat matrix of n qubits has 2^(2n) entries, for example 16 for 2 qubits.
    if (u.size() != (size_t(1) << (2 * n_qubits))) throw std::invalid_argument("matrix size does not match the qubits");
    run_operations(u.data(), 2 * n_qubits, ops, pf, options);
}

aligned_array<cplx> circuit_unitary(const circuit& c, qubit_order order, const parallel_for& pf,
                                    const run_options& options) {
    // Validation comes first because the matrix is sized from c.n_qubits.
    validate(c);
    aligned_array<cplx> u = identity_matrix(c.n_qubits, pf);
    std::vector<operation> ops;
    ops.reserve(c.gates.size());
    // Operations stay in gate order and each multiplies from the left, so gates g1, g2 give the
    // product G2 * G1.
    for (const gate& g : c.gates) ops.push_back(prepare(g, row_layout(c.n_qubits, order)));
    apply_on_left(u, c.n_qubits, ops, pf, options);
    return u;
}

}  // namespace native
