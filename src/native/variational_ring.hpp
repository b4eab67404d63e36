// native/variational_ring.hpp: the base circuit layers' circuit on the adjoint engine, shared by the Keras and
// PyTorch base layers.
//
// Per row, with n qubits and w the weights (layers, n, 2): RY(x_q) on every qubit, then for each layer l
// RY(w[l, q, 0]) and RZ(w[l, q, 1]) on every qubit and CNOT(q, q + 1) for q < n - 1, closed by CNOT(n - 1, 0)
// when n >= 3. The readout is <Z_q>, <X_q>, <Y_q>: term b * n + q for b = 0, 1, 2.
#pragma once

#include "native/adjoint.hpp"

#include <span>
#include <utility>
#include <vector>

namespace native {

/// The layer's circuit with its parameter slots: columns 0 .. n - 1 are the row's inputs, column
/// n + 2 (l n + q) + b the weight w[l, q, b].
inline adjoint_circuit variational_ring(int n, int layers) {
    circuit c;
    c.n_qubits = n;
    std::vector<int> slots;
    auto add = [&](gate_kind kind, int a, int b, int slot) {
        gate g;
        g.kind = kind;
        g.targets = {a, b, 0};
        c.gates.push_back(std::move(g));
        slots.push_back(slot);
    };
    for (int q = 0; q < n; ++q) add(gate_kind::ry, q, 0, q);
    for (int l = 0; l < layers; ++l) {
        for (int q = 0; q < n; ++q) add(gate_kind::ry, q, 0, n + 2 * (l * n + q));
        for (int q = 0; q < n; ++q) add(gate_kind::rz, q, 0, n + 2 * (l * n + q) + 1);
        for (int q = 0; q + 1 < n; ++q) add(gate_kind::cnot, q, q + 1, -1);
        if (n >= 3) add(gate_kind::cnot, n - 1, 0, -1);
    }
    return adjoint_circuit(c, slots);
}

/// Z_q, X_q, Y_q for every qubit, in output column order.
inline std::vector<pauli_string> variational_ring_readout(const adjoint_circuit& ad) {
    std::vector<pauli_string> terms;
    for (char b : {'Z', 'X', 'Y'})
        for (int q = 0; q < ad.n_qubits(); ++q) {
            const std::pair<int, char> f{q, b};
            terms.push_back(pauli_from_terms(std::span(&f, 1), ad.layout()));
        }
    return terms;
}

}  // namespace native
