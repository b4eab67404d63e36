// korvane/algorithms/state_kernels.hpp: the state-vector simulator the variational solvers share.
//
// States are complex128 vectors in which qubit q is the bit 2^q of an index (qubit 0 least significant);
// gates run on the native engine's kernels with the project's matrices (RX/RY/RZ(t) = exp(-i t P/2)).
// A gate is read from its gate_type, its targets (controls first), its `controls` (further controls of the
// whole gate, when truthy) and, for a parameterised type, the entry "angle" (or "phi") of its parameters,
// looked up by key. Every qubit index is checked before it is used: a negative one raises ValueError
// "negative shift count", one named twice ValueError; one at or beyond the register raises IndexError where
// a partner amplitude would fall outside the vector, and otherwise leaves the gate's action on the
// amplitudes whose bit reads 0 (a diagonal gate without controls multiplies every amplitude by its |0>
// entry, a gate with a control beyond the register never fires; under controls a target beyond the register
// raises IndexError).
#pragma once

#include "native/gates.hpp"
#include "native/parallel.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace nb = nanobind;

namespace korvane::algorithms {

/// Which solver's gate set: QAOA's simulator applies H, RX, RY, RZ and CNOT and passes over every other
/// type; VQE's applies every core gate type and raises ValueError naming any other.
enum class gate_set : uint8_t { qaoa, vqe };

/// The largest register the simulators build: 2^28 amplitudes, 4 GiB a vector.
inline constexpr int64_t max_qubits = 28;

/// MemoryError for a register above max_qubits, ValueError for a negative one.
void check_register(int64_t n_qubits);

/// One gate applied to `state` (any 1-D sequence of complex numbers whose length is a power of 2): a new
/// complex128 array, or `state` itself for a type the gate set passes over.
nb::object apply_gate(nb::handle state, nb::handle gate, gate_set set);

/// The state `circuit` prepares from |0...0>, its gates read once and run in place with the GIL released.
nb::object simulate(nb::handle circuit, gate_set set);

/// The same through `apply_gate(state, gate, n_qubits)` called once per gate (an overridden hook), starting
/// from a complex128 NumPy vector.
nb::object simulate_with(nb::handle circuit, nb::handle apply_gate);

/// circuit.add_gate(kind, targets=[...]), with parameters={"angle": angle} when `angle` is given.
void add_gate(nb::handle circuit, nb::handle kind, std::initializer_list<int64_t> qubits,
              nb::handle angle = nb::handle());

using native::engine;  // the process's loop policy

/// Records one objective evaluation on a solver: (params.copy(), value) appended to its iteration_history
/// and n_evals advanced, both read from the object now.
void record_evaluation(nb::handle solver, nb::handle params, nb::handle value);

/// minimize(objective, start, method=solver.optimizer_method, options={"maxiter": solver.max_iterations},
/// tol=solver.tol), the solver's settings read now.
nb::object minimize_with_settings(nb::handle minimize, nb::handle solver, nb::handle objective, nb::handle start);

/// True when `size` amplitudes make a register (a power of 2); its qubit count in `n_bits`.
bool register_of(uint64_t size, int& n_bits);

}  // namespace korvane::algorithms
