// korvane/templates/amplification: what the Grover-type templates share: the multi-controlled X, Z and
// phase, the default iteration count, a circuit's width, gate layers.
//
// Every gate goes through the circuit's own add_gate. For three or more controls the X is H, a
// multi-controlled phase of pi, H, on the given qubits alone, exact up to a global phase, no ancilla: for
// three to five controls a phase polynomial in CNOT and RZ (2^m - 1 RZ and 2^m - 2 CNOT on m qubits), from
// six on a construction quadratic in the number of qubits, in CNOT, RY and RZ.
#pragma once

#include "pyglue/pyglue.hpp"
#include "model/circuit_writer.hpp"
#include "model/core_circuit.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace nb = nanobind;

namespace korvane::templates {

/// The phase e^{i phi} on the state where every qubit of `qubits` is 1, as RZ and CNOT gates.
void append_multi_controlled_phase(model::circuit_writer& w, const std::vector<nb::object>& qubits, double phi);

/// The same phase, as the multi-controlled X builds it: the Gray-code polynomial on up to six qubits, the
/// construction quadratic in the number of qubits (CNOT, RY, RZ) beyond.
void append_phase_on_ones(model::circuit_writer& w, const std::vector<nb::object>& qubits, double phi);

/// X on the last qubit of `qubits` controlled by all the others, as H on it, the phase pi on all of them
/// (append_phase_on_ones), H on it again; `hadamard(q)` emits each H (an H gate, or its rotations in another basis).
void append_x_on_ones(model::circuit_writer& w, const std::vector<nb::object>& qubits,
                      const std::function<void(nb::handle)>& hadamard);

/// Runs `step(i)` for i = 0 .. r - 1 (the iterations of a Grover-type builder). After the first, the gates the other
/// r - 1 would add at the first one's count are measured against the memory available, MemoryError naming r;
/// Ctrl-C is looked for between iterations.
void repeat_iterations(nb::handle circuit, int64_t r, const std::function<void(int64_t)>& step);

/// max(1, trunc(pi/4 * sqrt(2**n))) in double precision; 1 for n <= 0, OverflowError from n = 1024.
int64_t default_iterations(int64_t n);

/// [0, 1, ..., n-1], a new list.
nb::list all_qubits(int64_t n);

/// Gate `k` on each qubit 0 .. n-1 in ascending order.
void layer(model::circuit_writer& w, native::gate_kind k, int64_t n);

/// Defines `_apply_multi_controlled_x` and `_apply_multi_controlled_z` on `m`; the Z reaches the X through
/// `m`'s own attribute at each call, so each module's Z calls its own X.
void define_multi_controlled(nb::module_& m, const pyglue::module_ref& own);

}  // namespace korvane::templates
