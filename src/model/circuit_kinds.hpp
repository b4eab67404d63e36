// model/circuit_kinds.hpp: the four kinds of circuit the library meets (core-model, backend-interface, Cirq,
// Qiskit), told apart without importing an optional library, each keyed by a text that holds all it runs,
// and an entry point's refusal of a circuit of another kind.
#pragma once

#include "model/export.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace model MODEL_EXPORT {

enum class circuit_kind { core, backend, cirq, qiskit, other };

/// The kind of `circuit`: a UnifiedCircuit of korvane.core.circuit_model, a QuantumCircuit of
/// korvane.backends.backend_protocol, a cirq AbstractCircuit or a qiskit QuantumCircuit (subclasses included);
/// `other` for anything else. Cirq and Qiskit are only looked up when already imported (nothing else can hold
/// their circuits).
circuit_kind kind_of(nb::handle circuit);

/// What `kind` is called in messages, e.g. "a Cirq circuit (cirq.Circuit)".
const char* kind_text(circuit_kind kind);

/// The class of the refusal below: CircuitKindError, deriving from TypeError and AttributeError (a circuit of
/// another kind lacks the attributes the entry reads), made once per process and shown by
/// korvane.core.circuit_model.
nb::handle circuit_kind_error();

/// Refuses `circuit` at the entry point `entry` (e.g. "QsimBackend.execute") when it is of a known kind other
/// than `taken`: CircuitKindError "<entry> takes a core circuit (korvane.core.UnifiedCircuit), not a Cirq
/// circuit (cirq.Circuit); convert it with UnifiedCircuit.from_cirq(circuit)", naming the converter from the
/// kind given to the kind taken. Objects of no known kind pass, for the entry to read as it reads any.
void require_circuit_kind(nb::handle circuit, circuit_kind taken, const char* entry);

/// The complete text of a Cirq or Qiskit circuit, for keys: Cirq's repr (every moment, operation, qubit and
/// exact parameter), or for Qiskit its widths, global phase and every instruction with its name, the repr of
/// each parameter (floats exactly) and its qubit and clbit positions. Empty for any other kind.
std::string framework_circuit_text(nb::handle circuit);

}  // namespace model
