// model/core_circuit.hpp: core-model circuits read into native gate lists.
//
// A UnifiedCircuit of korvane.core.circuit_model is read once per call: its n_qubits and gates, and of each
// gate its gate_type, targets, controls and (for rotations and the native IonQ gates) parameters["angle"]
// or parameters["phi"]. The native gate list then crosses into native code with the GIL released.
#pragma once

#include "model/export.hpp"

#include "native/gates.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

namespace nb = nanobind;

namespace model MODEL_EXPORT {

/// A circuit's width, circuit.n_qubits read now as an int64: int(n_qubits) (a float truncates), TypeError naming
/// "n_qubits" for a value without an int conversion, OverflowError past 64 bits.
int64_t circuit_width(nb::handle circuit);

/// A circuit's width read for a range check that follows: int(n_qubits) saturated to the int64 range, so a huge
/// int fails that check like any other width out of range (TypeError naming "n_qubits" as circuit_width).
int64_t saturated_circuit_width(nb::handle circuit);

/// A circuit's width refused outside [0, limit]: saturated_circuit_width, then ValueError "n_qubits must be 0 or
/// more, got <n>" for a negative width and ValueError "n_qubits <n> is too large" past `limit`.
int64_t circuit_width(nb::handle circuit, int64_t limit);

/// The native kind of a GateType member of korvane.core.circuit_model (an alias is its member). Raises
/// ValueError "No matrix for gate type <str(gate_type)>" for anything else.
native::gate_kind core_gate_kind(nb::handle gate_type);

/// The native kind of a GateType member, or nothing for any other value; O(1). Modules keep per-kind data in
/// arrays indexed by the kind (`std::array<T, native::gate_kind_count>`) and declare no gate enum of their own.
std::optional<native::gate_kind> find_core_gate_kind(nb::handle gate_type);

/// The GateType member of a native kind.
nb::handle core_gate_type(native::gate_kind kind);

/// Refuses controls that cannot exist, before a reader turns gate `index` of a circuit of `n_qubits` qubits into
/// other gates, a picture or a state. Truthy `controls` must hold ints (a bool is none; TypeError otherwise),
/// each in [0, n_qubits), none of them one of the gate's targets and none named twice (ValueError). Every
/// message names the gate's position, the control and the qubit count. None, [] and other false values, and
/// a gate without the attribute, are no controls.
void check_gate_controls(nb::handle gate, size_t index, int64_t n_qubits);

/// check_gate_controls for every gate of `circuit`, its n_qubits and gates read once.
void check_controls(nb::handle circuit);

/// Reads `circuit` into a native circuit. Targets list controls first (CNOT [control, target], TOFFOLI
/// [c1, c2, target]); a gate's `controls`, when truthy, are further controls of the whole gate. A CNOT,
/// TOFFOLI or CZ whose targets hold fewer qubits than it needs takes its missing controls from `controls`
/// (a CNOT with targets [t] and controls [c] is X on t controlled by c). Only the qubits a gate needs are
/// read; further entries of `targets` are ignored. Raises
/// - ValueError "No matrix for gate type ..." for a gate type without a matrix;
/// - ValueError naming the gate for an angle or phi that is missing, an unbound symbolic Parameter, or not
///   a real number (a bound Parameter gives its value);
/// - IndexError naming the gate when targets and controls hold fewer qubits than it needs;
/// - the errors of check_gate_controls for its controls;
/// - ValueError naming the gate for a qubit outside [0, n_qubits) or a qubit named twice;
/// - TypeError (the argument text) for a qubit index or n_qubits that is not a number, and ValueError for
///   a negative n_qubits.
/// Errors of reading the attributes themselves propagate.
native::circuit read_core_circuit(nb::handle circuit);

/// read_core_circuit with `defaults`: an MS without "angle" takes pi/4 and a GPI or GPI2 without "phi" takes 0,
/// as the converters do, a gate type without a native kind raises ValueError "Gate <i> has the gate type
/// <repr>, which this backend cannot run", and too few qubits raise ValueError instead of IndexError.
native::circuit read_core_circuit(nb::handle circuit, bool defaults);

/// read_core_circuit for the width `n_qubits` the caller has read (saturated_circuit_width) and checked
/// against its own limit, so n_qubits is read once: refused outside [0, INT_MAX] as circuit_width(circuit,
/// limit) refuses it, then the gates read against it.
native::circuit read_core_circuit_of_width(nb::handle circuit, int64_t n_qubits);

/// The checks a simulator backend makes before handing a core circuit to its library, so every backend
/// words them alike: read_core_circuit(circuit, true), the result dropped. An unbound Parameter (or an
/// unbound parameter of another library) as an angle raises ValueError "Gate <i> (<TYPE>) has the unbound
/// parameter <name> as its angle"; any other value that is not a real number ValueError "Gate <i> (<TYPE>)
/// has an angle that is not a real number: <repr>".
void check_core_gates(nb::handle circuit);

}  // namespace model
