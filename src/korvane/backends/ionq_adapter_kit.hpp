// korvane/backends/ionq_adapter_kit.hpp: what the two IonQ vendor-kit adapters (cirq_ionq_bridge,
// qiskit_ionq_bridge) share: the backend-interface names they take at load, the seven methods of the
// backend contract they define alike, target classification, capabilities and cost, qubit-index checks,
// secret masking and running vendor calls in a worker thread, each bounded in total time. Gate types are the circuit
// bridge's backend gate kinds.
#pragma once

#include "pyglue/pyglue.hpp"
#include "model/backend_gates.hpp"
#include "korvane/backends/kit_deadline.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace korvane::backends {

using model::backend::gate_kind;

/// The classes of korvane.backends.backend_protocol an adapter works with, kept from `import_protocol`
/// for the life of the process.
struct protocol_classes {
    pyglue::kept<> quantum_backend, quantum_circuit, execution_result;
};
extern protocol_classes protocol;

/// isinstance(value, collections.abc.Mapping)
bool is_mapping(nb::handle value);

/// The adapter's `target` field (text).
std::string target_of(nb::handle self);

/// The adapter's `api_key` field as text, for masking it out of vendor error texts; empty when it holds
/// no text.
std::string key_of(nb::handle self);

/// Raises RuntimeError "Unexpected result format: " + the text form of the value's type.
[[noreturn]] void unexpected_format(nb::handle value);

/// Imports the backend interface module, puts its seven names an adapter uses on `m` (as `from ... import`
/// would) and fills `protocol`. Also imports numpy, without which the adapters do not load.
void import_protocol(nb::module_& m);

/// The gate kind of a `gate_type` value: the member it is, or else the first it compares equal to; nothing
/// when it equals none (a bare "h" text, a core-model member).
std::optional<gate_kind> kind_of(nb::handle gate_type);

/// The value of `index` (any integer-like object) as a position among `n_qubits` qubits. Raises
/// IndexError outside 0 <= index < n_qubits: a negative index never wraps to the last qubit.
size_t qubit_index(nb::handle index, size_t n_qubits);

/// True when `target` contains "simulator" (case-sensitive containment, as both adapters classify).
bool is_simulator(std::string_view target);

/// What differs between the adapters in the seven contract methods `add_contract` defines.
struct adapter_kit {
    std::vector<gate_kind> supported_gates;  ///< `get_capabilities().supported_gates`, in this order
    const char* sdk;                         ///< `get_backend_info()["sdk"]`, and the library `_get_version` reads
    const char* version_warning;             ///< the warning when the library has no version
    const pyglue::logger* log;
    pyglue::task (*close)(nb::object self);
    const char* close_doc;
    bool (*is_available)(nb::handle self);
};

/// Defines the seven contract methods both adapters share, in this order: `get_capabilities` (29 qubits on
/// "simulator" targets, 25 on "aria", 32 on "forte", 11 otherwise; at most 10000 shots; native gates RX,
/// RY, RZ, CNOT; no connectivity), `get_backend_info` (provider, sdk, target, `_get_version()` and the
/// value of `_get_backend_type()`, in that order; never the API key), `_get_backend_type` (SIMULATOR or
/// QPU by the "simulator" test alone), `_get_version` (the library's `__version__`, or "unknown" with a
/// warning), `close`, `is_available` and `estimate_cost` (0.0 on simulator targets; otherwise non-MEASURE
/// gates x shots, as integers, times 1e-5). `kit` must outlive the class.
void add_contract(pyglue::class_builder& cls, const adapter_kit& kit);

/// `text` with every occurrence of `secret` replaced, for texts that carry a vendor error further.
std::string masked(std::string text, std::string_view secret);

/// The text of the Python exception held by `e` (its str()).
std::string error_text(const nb::python_error& e);

/// Raises ImportError(`hint`) with the caught import failure as its cause.
[[noreturn]] void raise_import_hint(nb::python_error& cause, const char* hint);

/// An awaitable that runs `fn(*args, **kwargs)` in the event loop's default executor
/// (`asyncio.to_thread`), so a blocking vendor call does not hold the loop, within `bound`
/// (`bounded_kit_call`). When the awaiting task is cancelled (Ctrl-C under asyncio.run), the call is
/// stopped (`kit_call_stop`): the worker thread, which the loop's shutdown joins, is free within moments.
nb::object in_worker(const kit_bound& bound, nb::handle fn, nb::tuple args = nb::tuple(), nb::dict kwargs = nb::dict());

/// Result metadata: a new dict {"backend": backend, "target": target, key: value}, in that order.
nb::dict metadata(const char* backend, nb::handle target, const char* key, nb::handle value);

}  // namespace korvane::backends
