// model/backend_gates.hpp: the backend-interface gate vocabulary, the `GateType` of
// korvane.backends.backend_protocol (distinct from the core model's), in one table and one reader.
#pragma once

#include "model/export.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nb = nanobind;

namespace model MODEL_EXPORT {
namespace backend {

/// The backend-interface gate types, in the declaration order of its `GateType`.
enum class gate_kind : uint8_t {
    hadamard,
    pauli_x,
    pauli_y,
    pauli_z,
    phase,
    s,
    t,
    rx,
    ry,
    rz,
    cnot,
    cz,
    swap,
    toffoli,
    measure,
    count
};

inline constexpr size_t gate_kind_count = size_t(gate_kind::count);

struct gate_info {
    gate_kind kind;
    std::string_view name;   ///< the member's name ("HADAMARD")
    std::string_view value;  ///< the member's value ("h")
};

inline constexpr std::array<gate_info, gate_kind_count> gate_table = {{
    {gate_kind::hadamard, "HADAMARD", "h"},
    {gate_kind::pauli_x, "PAULI_X", "x"},
    {gate_kind::pauli_y, "PAULI_Y", "y"},
    {gate_kind::pauli_z, "PAULI_Z", "z"},
    {gate_kind::phase, "PHASE", "p"},
    {gate_kind::s, "S", "s"},
    {gate_kind::t, "T", "t"},
    {gate_kind::rx, "RX", "rx"},
    {gate_kind::ry, "RY", "ry"},
    {gate_kind::rz, "RZ", "rz"},
    {gate_kind::cnot, "CNOT", "cnot"},
    {gate_kind::cz, "CZ", "cz"},
    {gate_kind::swap, "SWAP", "swap"},
    {gate_kind::toffoli, "TOFFOLI", "toffoli"},
    {gate_kind::measure, "MEASURE", "measure"},
}};

namespace detail {
consteval bool gate_table_complete() {
    for (size_t i = 0; i < gate_kind_count; ++i) {
        if (size_t(gate_table[i].kind) != i || gate_table[i].name.empty() || gate_table[i].value.empty()) return false;
        for (size_t j = 0; j < i; ++j)
            if (gate_table[j].name == gate_table[i].name || gate_table[j].value == gate_table[i].value) return false;
    }
    return true;
}
}  // namespace detail

static_assert(detail::gate_table_complete(), "rows in enumeration order, with distinct names and values");

constexpr const gate_info& info(gate_kind kind) { return gate_table[size_t(kind)]; }

/// The kind of a backend `GateType` member (by identity, O(1)), or nothing for any other value. Reads
/// korvane.backends.backend_protocol on first use.
std::optional<gate_kind> find_gate_kind(nb::handle member);

/// The backend `GateType` member of a kind.
nb::handle gate_type(gate_kind kind);

}  // namespace backend
}  // namespace model
