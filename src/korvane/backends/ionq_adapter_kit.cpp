// korvane/backends/ionq_adapter_kit.cpp: shared pieces of the IonQ vendor-kit adapters.
#include "korvane/backends/ionq_adapter_kit.hpp"
#include "pyglue/numbers.hpp"
#include "imports.hpp"

#include <memory>

using namespace pyglue::literals;

namespace imports = korvane::backends::imports;

namespace korvane::backends {

// Binds a Python adapter class to native implementations of its common backend methods, and gives
// the adapters helpers for checking input, reporting errors and running blocking calls.
// import_protocol has to run first, because it fills this object and the file-local class and enum
// members that the contract methods read. The methods bound by add_contract take the target from
// self on each call and derive the capabilities, backend type and cost from that text. in_worker
// is a separate path: it pairs a thread call with a stop object that the awaiting coroutine
// triggers on failure.
protocol_classes protocol;

namespace {

pyglue::kept<> capabilities_class, simulator_type, qpu_type;

}  // namespace

bool is_mapping(nb::handle value) { return nb::isinstance(value, imports::collections_abc_Mapping.get()); }

std::string target_of(nb::handle self) { return pyglue::to_string(self.attr("target"_n), "target"); }

std::string key_of(nb::handle self) {
    nb::object key = self.attr("api_key"_n);
    // A key that is not a str, such as None, becomes the empty string, which masked() takes as
    // nothing to hide.
    return PyUnicode_Check(key.ptr()) ? pyglue::to_string(key, "api_key") : std::string();
}

void unexpected_format(nb::handle value) {
    // Py_TYPE gives a borrowed reference, valid here because value keeps its type alive. For the
    // integer 5 the message ends in "<class 'int'>".
    nb::handle type((PyObject*) Py_TYPE(value.ptr()));
    pyglue::raise(PyExc_RuntimeError, "Unexpected result format: " + pyglue::str(type));
}

void import_protocol(nb::module_& m) {
    // Done before any name is placed on m, so a missing numpy fails the load with its own error.
    pyglue::import("numpy");
    nb::module_ mod = pyglue::import_names(m, "korvane.backends.backend_protocol",
                                           {{"QuantumBackend", protocol.quantum_backend},
                                            {"QuantumCircuit", protocol.quantum_circuit},
                                            "QuantumGate",
                                            "GateType",
                                            "BackendType",
                                            {"BackendCapabilities", capabilities_class},
                                            {"ExecutionResult", protocol.execution_result}});
    nb::object backend_type = mod.attr("BackendType"_n);
    simulator_type = backend_type.attr("SIMULATOR"_n);
    qpu_type = backend_type.attr("QPU"_n);
}

std::optional<gate_kind> kind_of(nb::handle gate_type) {
    if (std::optional<gate_kind> k = model::backend::find_gate_kind(gate_type)) return k;
    for (const auto& g : model::backend::gate_table)
        if (gate_type.equal(model::backend::gate_type(g.kind))) return g.kind;
    return std::nullopt;
}

size_t qubit_index(nb::handle index, size_t n_qubits) {
    nb::object i = pyglue::index(index);
    const int64_t value = pyglue::saturated(i);  // past the int64 range: out of range as well
    // With 3 qubits, 0 to 2 pass while 3 and -1 raise. The message prints the Python integer
    // rather than the saturated value, so 10**30 appears in full.
    if (value < 0 || uint64_t(value) >= n_qubits)
        pyglue::raise(PyExc_IndexError,
                      "Qubit index " + pyglue::str(i) + " out of range for " + std::to_string(n_qubits) + " qubits");
    return (size_t) value;
}

bool is_simulator(std::string_view target) { return target.find("simulator") != std::string_view::npos; }

namespace {

nb::handle backend_type(std::string_view target) { return is_simulator(target) ? simulator_type : qpu_type; }

nb::object capabilities(std::string_view target, const std::vector<gate_kind>& supported) {
    // The first match wins, so the simulator test outranks the device names: "aria-simulator"
    // gives 29, not 25.
    int max_qubits = is_simulator(target)                             ? 29
                     : target.find("aria") != std::string_view::npos  ? 25
                     : target.find("forte") != std::string_view::npos ? 32
                                                                      : 11;
    // Both lists are built anew on each call, so a caller that changes one does not affect the kit
    // or later results.
    nb::list gates, native;
    for (gate_kind k : supported) gates.append(model::backend::gate_type(k));
    for (gate_kind k : {gate_kind::rx, gate_kind::ry, gate_kind::rz, gate_kind::cnot})
        native.append(model::backend::gate_type(k));
    return capabilities_class(nb::arg("max_qubits") = max_qubits, nb::arg("supported_gates") = gates,
                              nb::arg("backend_type") = backend_type(target),
                              nb::arg("supports_mid_circuit_measurement") = false, nb::arg("supports_reset") = false,
                              nb::arg("max_shots") = 10000, nb::arg("native_gate_set") = native,
                              nb::arg("connectivity") = nb::none());
}

double estimate_cost(std::string_view target, nb::handle circuit, nb::int_ n_shots) {
    // Returns before the circuit is read, so on a simulator target its gates are not examined at
    // all.
    if (is_simulator(target)) return 0.0;
    long long gates = 0;
    // A gate of no known kind gives nullopt, which differs from measure, so it is counted and
    // charged like the others.
    for (nb::handle gate : circuit.attr("gates"_n))
        if (kind_of(gate.attr("gate_type"_n)) != gate_kind::measure) ++gates;
    // The product is formed exactly and rounded once, so 3 gates x 1000 shots cost 3000 x 1e-5.
    nb::object product = pyglue::multiply(nb::int_(gates), n_shots);
    // A product too large for a double returns -1.0 with OverflowError set. Since -1.0 can also be
    // a real product (1 gate x -1 shots), only the pending error tells the two apart.
    double units = PyLong_AsDouble(product.ptr());
    if (units == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return units * 1e-5;
}

nb::object library_version(const adapter_kit& kit) {
    try {
        return pyglue::import(kit.sdk).attr("__version__"_n);
    } catch (nb::python_error& e) {
        // Only a failed import or an absent attribute leads to "unknown"; other errors,
        // KeyboardInterrupt included, pass through.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        kit.log->warning(std::string(kit.version_warning) + error_text(e));
        return nb::str("unknown");
    }
}

nb::dict backend_info(nb::handle self, const char* sdk) {
    nb::dict info;
    info["provider"] = "IonQ";
    info["sdk"] = sdk;
    info["target"] = self.attr("target"_n);
    // This and the next lookup go through self, so a subclass that overrides either method changes
    // the reported value.
    info["version"] = self.attr("_get_version"_n)();
    info["backend_type"] = self.attr("_get_backend_type"_n)().attr("value"_n);
    return info;
}

}  // namespace

void add_contract(pyglue::class_builder& cls, const adapter_kit& kit) {
    // The lambdas below capture this pointer and not a copy, so they read the kit's fields at call
    // time and do nothing to keep it alive.
    const adapter_kit* k = &kit;
    cls.def("get_capabilities", {"self"},
            [k](nb::handle self) { return capabilities(target_of(self), k->supported_gates); })
        .def("get_backend_info", {"self"}, [k](nb::handle self) { return backend_info(self, k->sdk); })
        .def("_get_backend_type", {"self"}, [](nb::handle self) { return backend_type(target_of(self)); })
        .def("_get_version", {"self"}, [k](nb::handle) { return library_version(*k); })
        .def(
            "close", {"self"}, [k](nb::object self) { return k->close(self); }, kit.close_doc)
        .def("is_available", {"self"}, [k](nb::handle self) { return k->is_available(self); })
        .def("estimate_cost", {"self", "circuit", "shots"}, [](nb::handle self, nb::handle circuit, nb::int_ shots) {
            return estimate_cost(target_of(self), circuit, shots);
        });
}

std::string masked(std::string text, std::string_view secret) {
    // An empty search text matches at every position, so without this return the loop below would
    // insert stars without end.
    if (secret.empty()) return text;
    // The search resumes after the three stars just written, so a secret that itself consists of
    // stars cannot match its own replacement. With secret "ab", "key=ab;ab" is replaced at 4,
    // searched again from 7 and replaced at 8, giving "key=***;***".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

std::string error_text(const nb::python_error& e) { return pyglue::str(e.value()); }

void raise_import_hint(nb::python_error& cause, const char* hint) {
    // The hint is passed as an argument and not as the format, so a percent sign in it is printed
    // literally.
    nb::raise_from(cause, PyExc_ImportError, "%s", hint);
}

namespace {

/// Awaits `pending` (the worker's call); when the await ends otherwise than with the call's own result or
/// error (the awaiting task cancelled, Ctrl-C under asyncio.run), the call is stopped, so the worker thread
/// is free at once and the loop's shutdown, which joins it, is not held up until the time-out.
pyglue::task stopped_unless_awaited(nb::object pending, std::shared_ptr<kit_call_stop> stop) {
    try {
        nb::object result = co_await pyglue::await(pending);
        co_return result;
    } catch (nb::python_error&) {
        stop->stop();  // nothing to stop once the call has ended
        // Rethrown so that a cancellation still reaches the awaiting task instead of ending as a
        // normal return.
        throw;
    }
}

}  // namespace

nb::object in_worker(const kit_bound& bound, nb::handle fn, nb::tuple args, nb::dict kwargs) {
    // Shared by the worker's closure and the coroutine, because either may finish first: after a
    // cancellation the thread can still be using the stop object when the coroutine is gone.
    auto stop = std::make_shared<kit_call_stop>();
    // The closure runs after this function has returned, so it owns what it needs: bound is copied
    // and fn, a bare handle, is turned into a counted reference.
    nb::object call =
        pyglue::function("bounded_kit_call", {}, [bound, fn = nb::borrow(fn), args, kwargs, stop](const pyglue::call&) {
            return bounded_kit_call(bound, fn, args, kwargs, stop.get());
        });
    // asyncio.to_thread only creates a coroutine here; the worker thread gets the call once the
    // returned task is awaited.
    return stopped_unless_awaited(imports::asyncio_to_thread(call), stop);
}

nb::dict metadata(const char* backend, nb::handle target, const char* key, nb::handle value) {
    nb::dict out;
    out["backend"] = backend;
    out["target"] = target;
    // Written last, so a key of "backend" or "target" would replace the entry set above.
    out[key] = value;
    return out;
}

}  // namespace korvane::backends
