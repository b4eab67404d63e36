// native/gates.hpp: the core gate types, their metadata and matrices, and the native gate list.
//
// Gate conventions (radians): RX/RY/RZ(t) = exp(-i t P / 2); GPI(p) = [[0, e^-ip], [e^ip, 0]];
// GPI2(p) = (1/sqrt2) [[1, -i e^-ip], [-i e^ip, 1]]; MS(t) = exp(-i t/2 X(x)X); SX = sqrt(X) with
// SX^2 = X. A gate's matrix is written in the order of its targets: targets[0] is the most significant
// bit of the matrix index, and controls come first (CNOT [control, target], TOFFOLI [c1, c2, target]).
#pragma once

#include "native/export.hpp"

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace native NATIVE_EXPORT {

using cplx = std::complex<double>;

/// The gate types of the core circuit model, in its canonical order.
enum class gate_kind : uint8_t { h, x, y, z, s, t, sx, rx, ry, rz, cnot, cz, swap, toffoli, gpi, gpi2, ms, count };

inline constexpr size_t gate_kind_count = size_t(gate_kind::count);

/// The one parameter a gate type reads from its `parameters`, if any.
enum class gate_param : uint8_t { none, angle, phi };

struct gate_info {
    gate_kind kind;
    std::string_view name;   ///< the core model's member name ("H", "CNOT")
    std::string_view value;  ///< the member's value ("h", "cnot")
    int arity;               ///< qubits named in `targets`, controls first
    gate_param param;
    /// For a controlled gate (CNOT, CZ, TOFFOLI): the one-qubit gate it applies to its last target while its
    /// `leading_controls` first targets are 1; `count` for every other gate.
    gate_kind controlled = gate_kind::count;
    int leading_controls = 0;
    int n_params() const { return param == gate_param::none ? 0 : 1; }
};

inline constexpr std::array<gate_info, gate_kind_count> gate_table = {{
    {gate_kind::h, "H", "h", 1, gate_param::none},
    {gate_kind::x, "X", "x", 1, gate_param::none},
    {gate_kind::y, "Y", "y", 1, gate_param::none},
    {gate_kind::z, "Z", "z", 1, gate_param::none},
    {gate_kind::s, "S", "s", 1, gate_param::none},
    {gate_kind::t, "T", "t", 1, gate_param::none},
    {gate_kind::sx, "SX", "sx", 1, gate_param::none},
    {gate_kind::rx, "RX", "rx", 1, gate_param::angle},
    {gate_kind::ry, "RY", "ry", 1, gate_param::angle},
    {gate_kind::rz, "RZ", "rz", 1, gate_param::angle},
    {gate_kind::cnot, "CNOT", "cnot", 2, gate_param::none, gate_kind::x, 1},
    {gate_kind::cz, "CZ", "cz", 2, gate_param::none, gate_kind::z, 1},
    {gate_kind::swap, "SWAP", "swap", 2, gate_param::none},
    {gate_kind::toffoli, "TOFFOLI", "toffoli", 3, gate_param::none, gate_kind::x, 2},
    {gate_kind::gpi, "GPI", "gpi", 1, gate_param::phi},
    {gate_kind::gpi2, "GPI2", "gpi2", 1, gate_param::phi},
    {gate_kind::ms, "MS", "ms", 2, gate_param::angle},
}};

/// A further member name of the core `GateType`: an alias of its kind's member.
struct gate_alias {
    std::string_view name;
    gate_kind kind;
};

inline constexpr std::array<gate_alias, 5> gate_aliases = {{
    {"HADAMARD", gate_kind::h},
    {"PAULI_X", gate_kind::x},
    {"PAULI_Y", gate_kind::y},
    {"PAULI_Z", gate_kind::z},
    {"CCX", gate_kind::toffoli},
}};

namespace detail {
consteval bool gate_table_complete() {
    for (size_t i = 0; i < gate_kind_count; ++i) {
        const gate_info& g = gate_table[i];
        if (size_t(g.kind) != i || g.name.empty() || g.value.empty() || g.arity < 1 || g.arity > 3) return false;
        for (size_t j = 0; j < i; ++j)
            if (gate_table[j].name == g.name || gate_table[j].value == g.value) return false;
        if ((g.controlled == gate_kind::count) != (g.leading_controls == 0)) return false;
        if (g.controlled != gate_kind::count &&
            (g.leading_controls != g.arity - 1 || gate_table[size_t(g.controlled)].arity != 1))
            return false;
    }
    return true;
}
consteval bool gate_aliases_distinct() {
    for (size_t i = 0; i < gate_aliases.size(); ++i) {
        if (gate_aliases[i].kind >= gate_kind::count) return false;
        for (const gate_info& g : gate_table)
            if (g.name == gate_aliases[i].name) return false;
        for (size_t j = 0; j < i; ++j)
            if (gate_aliases[j].name == gate_aliases[i].name) return false;
    }
    return true;
}
}  // namespace detail

static_assert(gate_table.size() == gate_kind_count, "one table row per gate kind");
static_assert(detail::gate_table_complete(),
              "rows in enumeration order, with distinct names, arity 1-3, and controlled gates whose leading "
              "targets are their controls over a one-qubit gate");
static_assert(detail::gate_aliases_distinct(), "aliases name a kind and differ from every member name");

constexpr const gate_info& info(gate_kind kind) { return gate_table[size_t(kind)]; }

/// A dense matrix of 2^k x 2^k entries (k <= 3), row-major.
struct gate_matrix {
    int n_qubits = 0;
    std::array<cplx, 64> m{};
    size_t dim() const { return size_t(1) << n_qubits; }
    cplx operator()(size_t row, size_t col) const { return m[row * dim() + col]; }
};

/// The matrix of `kind` over its `arity` qubits; `param` is its angle or phi (ignored otherwise).
gate_matrix matrix_of(gate_kind kind, double param = 0.0);

/// The 2x2 matrix of a one-qubit kind, written to `out` row-major without building a gate_matrix (for loops
/// that rebuild matrices per parameter value). False, and nothing written, for a kind of more qubits.
bool one_qubit_matrix(gate_kind kind, double param, std::span<cplx, 4> out);

/// One gate of a native circuit.
struct gate {
    gate_kind kind = gate_kind::h;
    std::array<int, 3> targets{};  ///< the first info(kind).arity entries are used
    std::vector<int> controls;     ///< extra control qubits: the gate acts when all of them are 1
    double param = 0.0;
};

/// A circuit: gates in program order (the first is applied first) on `n_qubits` qubits.
struct circuit {
    int n_qubits = 0;
    std::vector<gate> gates;
};

/// Throws std::out_of_range for a qubit outside [0, n_qubits) and std::invalid_argument for a gate that
/// names one qubit twice; `index` is the gate's position, for the message.
void validate(const gate& g, int n_qubits, size_t index = 0);

/// Validates every gate, and throws std::invalid_argument for a negative qubit count.
void validate(const circuit& c);

}  // namespace native
