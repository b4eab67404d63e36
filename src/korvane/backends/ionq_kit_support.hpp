// korvane/backends/ionq_kit_support.hpp: what the two IonQ vendor-kit adapters (cirq_ionq_bridge,
// qiskit_ionq_bridge) share: the backend-interface names they take at load, target classification,
// capabilities and cost, qubit-index checks, secret masking and running vendor calls in a worker thread.
#pragma once

#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace korvane::ionq {

/// Backend-interface gate kinds, in the declaration order of `GateType`.
enum gate_kind {
    HADAMARD, PAULI_X, PAULI_Y, PAULI_Z, PHASE, S, T, RX, RY, RZ, CNOT, CZ, SWAP, TOFFOLI, MEASURE,
    n_gate_kinds
};

/// The seven names of korvane.backends.backend_protocol an adapter works with, and the `GateType` and
/// `BackendType` members; filled once by `load_protocol` and kept for the life of the process.
struct protocol_names {
    nb::handle quantum_backend, quantum_circuit, quantum_gate, gate_type, backend_type, capabilities,
        execution_result;
    nb::handle gate_types[n_gate_kinds];
    nb::handle simulator, qpu;  ///< BackendType members
};
extern protocol_names protocol;

/// `result` as an owned object; throws the pending Python error when it is null.
nb::object checked(PyObject* result);

/// `obj.<name>`, or a null object when it has no such member; other errors while reading propagate.
nb::object member(nb::handle obj, const char* name);

/// isinstance(value, collections.abc.Mapping)
bool is_mapping(nb::handle value);

/// The adapter's `target` field (text).
std::string target_of(nb::handle self);

/// The adapter's `api_key` field as text, for masking it out of vendor error texts; empty when it holds
/// no text.
std::string key_of(nb::handle self);

/// Raises RuntimeError "Unexpected result format: " + the text form of the value's type.
[[noreturn]] void unexpected_format(nb::handle value);

/// Imports the backend interface module, puts the seven names on `m` (as `from ... import` would) and
/// fills `protocol`. Also imports numpy, without which the adapters do not load.
void load_protocol(nb::module_& m);

/// The gate kind of a `gate_type` value: the member it is, or else the first it compares equal to; -1
/// when it equals none (a bare "h" text, a core-model member).
int kind_of(nb::handle gate_type);

/// The value of `index` (any integer-like object) as a position among `n_qubits` qubits. Raises
/// IndexError outside 0 <= index < n_qubits: a negative index never wraps to the last qubit.
size_t qubit_index(nb::handle index, size_t n_qubits);

/// True when `target` contains "simulator" (case-sensitive containment, as both adapters classify).
bool is_simulator(std::string_view target);

/// `BackendCapabilities` of an IonQ target: 29 qubits on "simulator" targets, 25 on "aria", 32 on
/// "forte", 11 otherwise; at most 10000 shots; native gates RX, RY, RZ, CNOT; no connectivity.
nb::object capabilities(std::string_view target, const std::vector<gate_kind>& supported);

/// `BackendType.SIMULATOR` or `BackendType.QPU` by the "simulator" test alone.
nb::handle backend_type(std::string_view target);

/// 0.0 on simulator targets; otherwise (non-MEASURE gates x shots) as integers, times 1e-5.
double estimate_cost(std::string_view target, nb::handle circuit, nb::handle shots);

/// `module.__version__`, or "unknown" with the warning `what` + the error text when the module cannot be
/// loaded or has no version.
nb::object library_version(const char* module, const char* what, const pyglue::logger& log);

/// `get_backend_info` of both adapters: provider, `sdk`, target, the library version (`_get_version`)
/// and the backend type's value (`_get_backend_type`), in that order; never the API key.
nb::dict backend_info(nb::handle self, const char* sdk);

/// `text` with every occurrence of `secret` replaced, for texts that carry a vendor error further.
std::string masked(std::string text, std::string_view secret);

/// The text of the Python exception held by `e` (its str()).
std::string error_text(const nb::python_error& e);

/// Raises ImportError(`hint`) with the caught import failure as its cause.
[[noreturn]] void raise_import_hint(const nb::python_error& cause, const char* hint);

/// An awaitable that runs `fn(*args, **kwargs)` in the event loop's default executor
/// (`asyncio.to_thread`), so a blocking vendor call does not hold the loop.
nb::object in_worker(nb::handle fn, nb::tuple args = nb::tuple(), nb::dict kwargs = nb::dict());

/// Result metadata: a new dict {"backend": backend, "target": target, key: value}, in that order.
nb::dict metadata(const char* backend, nb::handle target, const char* key, nb::handle value);

}  // namespace korvane::ionq
