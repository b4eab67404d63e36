// model/backend_circuit.hpp: backend-interface circuits read into native gate lists.
//
// A QuantumCircuit of korvane.backends.backend_protocol is read once per call: its n_qubits and gates, and of
// each gate its gate_type, qubits and (for RX, RY, RZ and PHASE) parameters["angle"]. The gates become the
// native gate list a core circuit reads into, and the MEASURE gates the list of measured qubits.
#pragma once

#include "model/export.hpp"

#include "native/gates.hpp"

#include <nanobind/nanobind.h>

#include <vector>

namespace nb = nanobind;

namespace model MODEL_EXPORT {
namespace backend {

/// A backend-interface circuit as the native engine runs it.
struct native_reading {
    native::circuit circuit;  ///< every gate except MEASURE, in program order
    /// The qubits the MEASURE gates name, in order, each once; empty when they name none, which means every
    /// qubit in order (nothing here grows with the register size).
    std::vector<int> measured;
};

/// True when `circuit` is a QuantumCircuit of korvane.backends.backend_protocol (or of a subclass). Reads
/// that module on first use.
bool is_backend_circuit(nb::handle circuit);

/// Reads `circuit` (anything with n_qubits and gates of backend-interface gates). Qubits are listed as the
/// interface lists them, controls first (CNOT and CZ [control, target], TOFFOLI [c1, c2, target]), which is
/// the native order. PHASE(angle) becomes RZ(angle), equal up to a global phase. Raises
/// - ValueError "Gate <i> has the gate type <repr>, which is not a backend-interface GateType";
/// - ValueError naming the gate for a wrong number of qubits, a qubit named twice, or an angle that is
///   missing or not a real number;
/// - IndexError naming the gate for a qubit outside [0, n_qubits);
/// - ValueError naming the gate for a gate on a qubit already measured (measurements are taken at the end);
/// - TypeError (the argument text) for a qubit index or n_qubits that is not a number, and ValueError for a
///   negative n_qubits.
/// Errors of reading the attributes themselves propagate.
native_reading read_backend_circuit(nb::handle circuit);

/// A new core-model UnifiedCircuit (korvane.core.circuit_model, read on first use) holding the gates of `c`,
/// each as a Gate of its core GateType with its targets, controls and angle.
nb::object core_circuit_of(const native::circuit& c);

}  // namespace backend
}  // namespace model
