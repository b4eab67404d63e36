// korvane/backends/ionq_kit_support.cpp: shared pieces of the IonQ vendor-kit adapters.
#include "ionq_kit_support.hpp"
#include "pyglue/backend_gates.hpp"

namespace korvane::ionq {

// Small helpers between CPython calls and C++ exceptions surround one table of kept Python
// objects, `protocol`. `load_protocol` has to run first: `kind_of`, `backend_type`, `capabilities`
// and `estimate_cost` read its handles without testing them. Target names are classified by
// substring, and that choice decides the qubit limit, the backend type and whether a run has a
// cost.
protocol_names protocol;

namespace {

// `gate_types` is indexed by `gate_kind` but filled by position from pyglue's `gate_table`, so
// both lists must keep the same order and length.
static_assert(size_t(n_gate_kinds) == pyglue::backend::gate_kind_count &&
              int(pyglue::backend::gate_kind::measure) == MEASURE && int(pyglue::backend::gate_kind::cnot) == CNOT,
              "the kinds follow pyglue's backend gate table");

// A reference kept for the life of the process.
nb::handle keep(nb::object obj) { return obj.release(); }

}  // namespace

// Takes over the reference it is given, so pass only new references; a borrowed one would be
// released once too often.
nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object member(nb::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (!value) {
        // Only AttributeError counts as absence. It is cleared before returning, since a pending
        // error would surface in a later, unrelated Python call.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(value);
}

bool is_mapping(nb::handle value) {
    static pyglue::lazy_import mapping("collections.abc", "Mapping");
    int ok = PyObject_IsInstance(value.ptr(), mapping.get().ptr());
    // An error is reported as -1, which would read as true if returned as a bool.
    if (ok < 0) throw nb::python_error();
    return ok;
}

std::string target_of(nb::handle self) { return pyglue::to_string(self.attr("target"), "target"); }

std::string key_of(nb::handle self) {
    nb::object key = self.attr("api_key");
    // A key such as None gives an empty string, which `masked` takes as nothing to hide.
    return PyUnicode_Check(key.ptr()) ? pyglue::to_string(key, "api_key") : std::string();
}

void unexpected_format(nb::handle value) {
    nb::handle type((PyObject*) Py_TYPE(value.ptr()));
    pyglue::raise(PyExc_RuntimeError, "Unexpected result format: " + pyglue::str(type));
}

void load_protocol(nb::module_& m) {
    pyglue::import("numpy");
    nb::object mod = pyglue::import("korvane.backends.backend_protocol");
    struct { const char* name; nb::handle* slot; } names[] = {
        {"QuantumBackend", &protocol.quantum_backend},   {"QuantumCircuit", &protocol.quantum_circuit},
        {"QuantumGate", &protocol.quantum_gate},         {"GateType", &protocol.gate_type},
        {"BackendType", &protocol.backend_type},         {"BackendCapabilities", &protocol.capabilities},
        {"ExecutionResult", &protocol.execution_result},
    };
    // The module attribute holds its own reference, so rebinding it later neither frees nor
    // changes the object in `protocol`.
    for (auto& [name, slot] : names) {
        nb::object value = mod.attr(name);
        m.attr(name) = value;
        *slot = keep(value);
    }
    for (int k = 0; k < n_gate_kinds; ++k)
        protocol.gate_types[k] = keep(protocol.gate_type.attr(pyglue::backend::gate_table[k].name.data()));
    protocol.simulator = keep(protocol.backend_type.attr("SIMULATOR"));
    protocol.qpu = keep(protocol.backend_type.attr("QPU"));
}

int kind_of(nb::handle gate_type) {
    for (int k = 0; k < n_gate_kinds; ++k)
        if (gate_type.is(protocol.gate_types[k])) return k;
    // Equality can run Python code and raise, so it is tried only after identity has failed for
    // all kinds.
    for (int k = 0; k < n_gate_kinds; ++k) {
        int equal = PyObject_RichCompareBool(gate_type.ptr(), protocol.gate_types[k].ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) return k;
    }
    return -1;
}

size_t qubit_index(nb::handle index, size_t n_qubits) {
    nb::object i = checked(PyNumber_Index(index.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is both a legal value and the error mark, so the pending error decides. Overflow also
    // gives -1 but sets no error, and falls through to the IndexError below.
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    // With 3 qubits, 2 passes while 3, -1 and 10**30 raise.
    if (overflow || value < 0 || (unsigned long long) value >= n_qubits)
        pyglue::raise(PyExc_IndexError, "Qubit index " + pyglue::str(i) + " out of range for " +
                                            std::to_string(n_qubits) + " qubits");
    return (size_t) value;
}

bool is_simulator(std::string_view target) { return target.find("simulator") != std::string_view::npos; }

nb::handle backend_type(std::string_view target) {
    return is_simulator(target) ? protocol.simulator : protocol.qpu;
}

nb::object capabilities(std::string_view target, const std::vector<gate_kind>& supported) {
    // The order of tests matters: a name with both "simulator" and "aria" gets 29, not 25.
    int max_qubits = is_simulator(target)                                ? 29
                     : target.find("aria") != std::string_view::npos  ? 25
                     : target.find("forte") != std::string_view::npos ? 32
                                                                      : 11;
    nb::list gates, native;
    for (gate_kind k : supported) gates.append(protocol.gate_types[k]);
    for (gate_kind k : {RX, RY, RZ, CNOT}) native.append(protocol.gate_types[k]);
    return protocol.capabilities(nb::arg("max_qubits") = max_qubits, nb::arg("supported_gates") = gates,
                                 nb::arg("backend_type") = backend_type(target),
                                 nb::arg("supports_mid_circuit_measurement") = false,
                                 nb::arg("supports_reset") = false, nb::arg("max_shots") = 10000,
                                 nb::arg("native_gate_set") = native, nb::arg("connectivity") = nb::none());
}

double estimate_cost(std::string_view target, nb::handle circuit, nb::handle shots) {
    // Converted before the simulator shortcut, so a value the conversion rejects fails on
    // simulator targets too.
    nb::int_ n_shots = pyglue::to_int_object(shots, "shots");
    if (is_simulator(target)) return 0.0;
    // A gate type that `kind_of` does not recognise gives -1, which differs from MEASURE, so it is
    // counted and charged.
    long long gates = 0;
    for (nb::handle gate : circuit.attr("gates"))
        if (kind_of(gate.attr("gate_type")) != MEASURE) ++gates;
    // The product is formed exactly and rounded once, so 3 gates x 1000 shots cost 3000 x 1e-5.
    nb::object product = checked(PyNumber_Multiply(nb::int_(gates).ptr(), n_shots.ptr()));
    double units = PyLong_AsDouble(product.ptr());
    // One gate with -1 shots gives a genuine -1.0, so the value alone does not prove a failure.
    if (units == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return units * 1e-5;
}

nb::object library_version(const char* module, const char* what, const pyglue::logger& log) {
    try {
        // The attribute is read inside the try, so a module without a version reaches the same
        // handler as a failed import.
        return pyglue::import(module).attr("__version__");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        log.warning(std::string(what) + error_text(e));
        return nb::str("unknown");
    }
}

nb::dict backend_info(nb::handle self, const char* sdk) {
    nb::dict info;
    info["provider"] = "IonQ";
    info["sdk"] = sdk;
    info["target"] = self.attr("target");
    info["version"] = self.attr("_get_version")();
    info["backend_type"] = self.attr("_get_backend_type")().attr("value");
    return info;
}

std::string masked(std::string text, std::string_view secret) {
    // An empty secret matches at every position, and the loop would never end.
    if (secret.empty()) return text;
    // Resuming 3 characters on skips the mask just written, so a secret of "*" still terminates.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

std::string error_text(const nb::python_error& e) { return pyglue::str(e.value()); }

void raise_import_hint(const nb::python_error& cause, const char* hint) {
    nb::object error = checked(PyObject_CallOneArg(PyExc_ImportError, nb::str(hint).ptr()));
    // `PyException_SetCause` steals its reference, hence the extra one made by borrow and release.
    PyException_SetCause(error.ptr(), nb::borrow(cause.value()).release().ptr());
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

nb::object in_worker(nb::handle fn, nb::tuple args, nb::dict kwargs) {
    static pyglue::lazy_import to_thread("asyncio", "to_thread");
    size_t n = nb::len(args);
    // `to_thread` takes the function first, so args (a, b) become (fn, a, b). Each slot steals a
    // reference, so each item is borrowed and released into it.
    nb::object call_args = checked(PyTuple_New((Py_ssize_t) n + 1));
    PyTuple_SET_ITEM(call_args.ptr(), 0, nb::borrow(fn).release().ptr());
    for (size_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(call_args.ptr(), (Py_ssize_t) i + 1, nb::borrow(args[i]).release().ptr());
    // This only creates the coroutine; `fn` starts when the caller awaits it.
    return checked(PyObject_Call(to_thread.get().ptr(), call_args.ptr(), kwargs.ptr()));
}

nb::dict metadata(const char* backend, nb::handle target, const char* key, nb::handle value) {
    nb::dict out;
    out["backend"] = backend;
    out["target"] = target;
    // Written last, so a `key` of "backend" or "target" would replace that entry.
    out[key] = value;
    return out;
}

}  // namespace korvane::ionq
