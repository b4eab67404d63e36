// native/gates.cpp: gate matrices and circuit validation.
#include "native/gates.hpp"

#include <cmath>
#include <span>
#include <stdexcept>
#include <string>

namespace native {

namespace {

constexpr cplx i1{0.0, 1.0};

/// The k-qubit identity with the lower-right 2x2 block replaced by `u` (u controlled on k - 1 qubits).
gate_matrix controlled(int k, const gate_matrix& u) {
    // The entries start at zero, so only the nonzero ones are written below.
    gate_matrix g;
    g.n_qubits = k;
    const size_t d = g.dim();
    // Controls are the most significant index bits, so all of them are 1 only in the last two
    // rows. For k = 3, d = 8: rows 0 to 5 are identity and u(0, 0) lands at m[6 * 8 + 6].
    for (size_t i = 0; i < d - 2; ++i) g.m[i * d + i] = 1.0;
    for (size_t r = 0; r < 2; ++r)
        for (size_t c = 0; c < 2; ++c) g.m[(d - 2 + r) * d + (d - 2 + c)] = u(r, c);
    return g;
}

}  // namespace

bool one_qubit_matrix(gate_kind kind, double param, std::span<cplx, 4> out) {
    const double r = 1.0 / std::sqrt(2.0);
    // Returns true so that each case can write its matrix and report success in one statement; the
    // default case leaves `out` untouched.
    auto set = [&](cplx m00, cplx m01, cplx m10, cplx m11) {
        out[0] = m00, out[1] = m01, out[2] = m10, out[3] = m11;
        return true;
    };
    switch (kind) {
        case gate_kind::h:
            return set(r, r, r, -r);
        case gate_kind::x:
            return set(0, 1, 1, 0);
        case gate_kind::y:
            return set(0, -i1, i1, 0);
        case gate_kind::z:
            return set(1, 0, 0, -1);
        case gate_kind::s:
            return set(1, 0, 0, i1);
        case gate_kind::t:
            return set(1, 0, 0, std::polar(1.0, M_PI / 4));
        case gate_kind::sx:
            // Squaring this gives X exactly: the diagonal sums to 0.5i - 0.5i = 0 and the
            // off-diagonal to 0.5 + 0.5 = 1.
            return set({0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5});
        case gate_kind::rx: {
            const double c = std::cos(param / 2), s = std::sin(param / 2);
            return set(c, -i1 * s, -i1 * s, c);
        }
        case gate_kind::ry: {
            const double c = std::cos(param / 2), s = std::sin(param / 2);
            return set(c, -s, s, c);
        }
        case gate_kind::rz:
            // The phase is split evenly over both entries, so RZ(pi/2) equals S only up to the
            // global factor e^(-i pi/4).
            return set(std::polar(1.0, -param / 2), 0, 0, std::polar(1.0, param / 2));
        case gate_kind::gpi:
            return set(0, std::polar(1.0, -param), std::polar(1.0, param), 0);
        case gate_kind::gpi2:
            // The factor 1/sqrt(2) enters the off-diagonal as polar's magnitude. At param = 0 the
            // matrix equals RX(pi/2).
            return set(r, -i1 * std::polar(r, -param), -i1 * std::polar(r, param), r);
        default:
            return false;
    }
}

gate_matrix matrix_of(gate_kind kind, double param) {
    const double c = std::cos(param / 2), s = std::sin(param / 2);
    gate_matrix one;
    one.n_qubits = 1;
    // With n_qubits = 1 the matrix is 2 wide, so its entries are the first four of `m`, just where
    // the span points.
    if (one_qubit_matrix(kind, param, std::span<cplx, 4>(one.m.data(), 4))) return one;
    switch (kind) {
        case gate_kind::cnot:
            // The recursion ends after one level, because X is answered by the one-qubit path
            // above.
            return controlled(2, matrix_of(gate_kind::x));
        case gate_kind::cz:
            return controlled(2, matrix_of(gate_kind::z));
        case gate_kind::toffoli:
            return controlled(3, matrix_of(gate_kind::x));
        case gate_kind::swap: {
            gate_matrix g;
            g.n_qubits = 2;
            g.m[0] = g.m[6] = g.m[9] = g.m[15] = 1.0;  // 00->00, 01->10, 10->01, 11->11
            return g;
        }
        case gate_kind::ms: {
            // exp(-i t/2 X(x)X) = cos(t/2) I - i sin(t/2) X(x)X; X(x)X is the anti-diagonal.
            gate_matrix g;
            g.n_qubits = 2;
            for (size_t k = 0; k < 4; ++k) {
                g.m[k * 4 + k] = c;
                // X on both qubits flips both index bits, taking k to 3 - k: 01 (1) pairs with 10
                // (2).
                g.m[k * 4 + (3 - k)] = -i1 * s;
            }
            return g;
        }
        default:
            break;  // the one-qubit kinds returned above
    }
    throw std::invalid_argument("unknown gate kind");
}

void validate(const gate& g, int n_qubits, size_t index) {
    // This must come before info, which indexes the gate table with the kind unchecked.
    if (size_t(g.kind) >= gate_kind_count) throw std::invalid_argument("unknown gate kind");
    const int arity = info(g.kind).arity;
    // Numbers targets and controls as one list, so a qubit used as both is caught as a duplicate.
    // For CNOT with one extra control, i = 0 and 1 read targets and i = 2 reads controls[0].
    auto qubit = [&](size_t i) { return i < size_t(arity) ? g.targets[i] : g.controls[i - size_t(arity)]; };
    auto where = [&] { return "gate " + std::to_string(index) + " (" + std::string(info(g.kind).name) + ")"; };
    const size_t n = size_t(arity) + g.controls.size();
    for (size_t i = 0; i < n; ++i) {
        const int q = qubit(i);
        if (q < 0 || q >= n_qubits)
            throw std::out_of_range(where() + " acts on qubit " + std::to_string(q) + ", outside the " +
                                    std::to_string(n_qubits) + "-qubit register");
        // Comparing with earlier entries only is enough to cover each pair once.
        for (size_t j = 0; j < i; ++j)
            if (qubit(j) == q)
                throw std::invalid_argument(where() + " uses qubit " + std::to_string(q) + " more than once");
    }
}

void validate(const circuit& c) {
    // Zero qubits is accepted, but then any gate fails the range check, since every kind has at
    // least one target.
    if (c.n_qubits < 0) throw std::invalid_argument("negative qubit count " + std::to_string(c.n_qubits));
    for (size_t i = 0; i < c.gates.size(); ++i) validate(c.gates[i], c.n_qubits, i);
}

}  // namespace native
