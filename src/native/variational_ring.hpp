// native/variational_ring.hpp: the base circuit layers' circuit on the adjoint engine, shared by the Keras and
// PyTorch base layers.
//
// Per row, with n qubits and w the weights (layers, n, 2): RY(x_q) on every qubit, then for each layer l
// RY(w[l, q, 0]) and RZ(w[l, q, 1]) on every qubit and CNOT(q, q + 1) for q < n - 1, closed by CNOT(n - 1, 0)
// when n >= 3. The readout is <Z_q>, <X_q>, <Y_q>: term b * n + q for b = 0, 1, 2.
#pragma once

#include "native/export.hpp"

#include "native/adjoint.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace native NATIVE_EXPORT {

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

/// The layer run for row-major inputs x (batch x n) and weights w (layers x n x 2): the outputs
/// (batch x 3n) and, for cotangents dy (batch x 3n), the vector-Jacobian product: dx per row (batch x n) and
/// dw summed over the rows. Throws std::invalid_argument when the sizes do not match.
struct variational_ring_run {
    int n, layers;

    std::vector<double> values(std::span<const double> x, std::span<const double> w, size_t batch,
                               const parallel_for& pf) const {
        const adjoint_circuit ad = variational_ring(n, layers);
        const std::vector<pauli_string> terms = variational_ring_readout(ad);
        std::vector<double> out(batch * terms.size());
        ad.run(rows(x, w, batch), batch, terms, {}, out, {}, pf);
        return out;
    }

    void vjp(std::span<const double> x, std::span<const double> w, std::span<const double> dy, size_t batch,
             std::vector<double>& dx, std::vector<double>& dw, const parallel_for& pf) const {
        const adjoint_circuit ad = variational_ring(n, layers);
        const std::vector<pauli_string> terms = variational_ring_readout(ad);
        if (dy.size() != batch * terms.size()) throw std::invalid_argument("upstream gradient of wrong shape");
        const size_t np = size_t(ad.n_params()), nw = np - size_t(n);
        std::vector<double> values(batch * terms.size()), grads(batch * np);
        ad.run(rows(x, w, batch), batch, terms, dy, values, grads, pf);
        dx.assign(batch * size_t(n), 0.0);
        dw.assign(nw, 0.0);
        for (size_t r = 0; r < batch; ++r) {
            const double* g = grads.data() + r * np;
            std::copy(g, g + n, dx.data() + r * size_t(n));
            for (size_t j = 0; j < nw; ++j) dw[j] += g[size_t(n) + j];
        }
    }

private:
    /// One parameter row per input row: the row's n inputs, then the weights.
    std::vector<double> rows(std::span<const double> x, std::span<const double> w, size_t batch) const {
        const size_t nw = size_t(layers) * size_t(n) * 2, np = size_t(n) + nw;
        if (x.size() != batch * size_t(n) || w.size() != nw)
            throw std::invalid_argument("inputs must be (batch, " + std::to_string(n) + ") and weights (" +
                                        std::to_string(layers) + ", " + std::to_string(n) + ", 2)");
        std::vector<double> p(batch * np);
        for (size_t r = 0; r < batch; ++r) {
            std::copy(x.begin() + r * size_t(n), x.begin() + (r + 1) * size_t(n), p.begin() + r * np);
            std::copy(w.begin(), w.end(), p.begin() + r * np + size_t(n));
        }
        return p;
    }
};

}  // namespace native
