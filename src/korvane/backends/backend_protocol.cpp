// korvane.backends.backend_protocol: the backend side's vocabulary. Gate and backend enumerations, the
// records backends receive and return, the asynchronous QuantumBackend contract, CircuitBuilder and three
// ready-made circuits.
//
// CircuitBuilder and QuantumCircuit.add_gate run once per gate of every circuit the quantum layers build:
// they use the C API with interned attribute names, and gates are made without the generated __init__.
#include "pyglue/coroutine.hpp"
#include "pyglue/backend_gates.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace nb = nanobind;
using pyglue::call;
using pyglue::intern;

namespace {

constexpr const char* module_name = "korvane.backends.backend_protocol";

// Backend-interface gate kinds, in declaration order (indices into state.gate_types).
enum gate_kind { HADAMARD, PAULI_X, PAULI_Y, PAULI_Z, PHASE, S, T, RX, RY, RZ, CNOT, CZ, SWAP, TOFFOLI, MEASURE,
                 n_gate_kinds };

static_assert(size_t(n_gate_kinds) == pyglue::backend::gate_kind_count &&
              int(pyglue::backend::gate_kind::measure) == MEASURE && int(pyglue::backend::gate_kind::cnot) == CNOT,
              "the kinds follow pyglue's backend gate table");

// Objects the per-gate paths use, made at import and kept for the life of the process (plain pointers:
// nanobind objects in statics would be released after the interpreter has gone).
struct module_state {
    PyObject* gate_cls;
    PyObject* circuit_cls;
    PyObject* gate_types[n_gate_kinds];
    PyObject *s_gate_type, *s_qubits, *s_parameters, *s_label, *s_n_qubits, *s_gates, *s_circuit, *s_add_gate,
        *s_angle, *s_value;
};
module_state state;


// Keeps a reference for the life of the process.
PyObject* keep(nb::object obj) { return obj.release().ptr(); }

nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object get(nb::handle obj, PyObject* name) { return checked(PyObject_GetAttr(obj.ptr(), name)); }

// ------------------------------------------------------------------ records

// A new QuantumGate. Filling the instance dictionary directly does what the generated __init__ does
// (it has no __post_init__) without running Python bytecode per gate.
nb::object make_gate(gate_kind kind, nb::handle qubits, nb::handle parameters = Py_None) {
    static PyObject* no_args = PyTuple_New(0);
    nb::object gate = checked(PyBaseObject_Type.tp_new((PyTypeObject*) state.gate_cls, no_args, nullptr));
    if (PyObject_GenericSetAttr(gate.ptr(), state.s_gate_type, state.gate_types[kind]) < 0 ||
        PyObject_GenericSetAttr(gate.ptr(), state.s_qubits, qubits.ptr()) < 0 ||
        PyObject_GenericSetAttr(gate.ptr(), state.s_parameters, parameters.ptr()) < 0 ||
        PyObject_GenericSetAttr(gate.ptr(), state.s_label, Py_None) < 0)
        throw nb::python_error();
    return gate;
}

nb::object gate_repr(const call& a) {
    nb::handle self = a[0];
    std::string out = pyglue::str(get(get(self, state.s_gate_type), state.s_value)) + "(";
    nb::object qubits = get(self, state.s_qubits);
    bool first = true;
    for (nb::handle q : nb::iter(qubits)) {
        if (!first) out += ",";
        out += pyglue::str(q);
        first = false;
    }
    nb::object params = get(self, state.s_parameters);
    if (pyglue::to_bool(params)) out += ", params=" + pyglue::repr(params);
    out += ")";
    return nb::str(out.c_str(), out.size());
}

[[noreturn]] void raise_above(nb::handle largest, nb::handle n_qubits) {
    pyglue::raise(PyExc_ValueError, "Gate acts on qubit " + pyglue::str(largest) + " but circuit has only " +
                                        pyglue::str(n_qubits) + " qubits");
}

[[noreturn]] void raise_negative(nb::handle index) {
    pyglue::raise(PyExc_ValueError, "Gate acts on negative qubit index " + pyglue::str(index));
}

// The largest index max(qubits), or the platform's error for an empty sequence.
nb::object largest(nb::handle qubits) {
    static pyglue::lazy_import max_fn("builtins", "max");
    return max_fn(qubits);
}

// Fast check for the usual case: a list of exact ints against an exact int count. Returns false to hand
// any other shape (numpy integers, huge ints, tuples) to the general check.
bool check_int_list(nb::handle qubits, nb::handle n_qubits) {
    if (!PyList_CheckExact(qubits.ptr()) || !PyLong_CheckExact(n_qubits.ptr())) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(n_qubits.ptr(), &overflow);
    if (overflow) return false;
    Py_ssize_t size = PyList_GET_SIZE(qubits.ptr());
    long long hi = -1;
    PyObject* first_negative = nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* q = PyList_GET_ITEM(qubits.ptr(), i);
        if (!PyLong_CheckExact(q)) return false;
        long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
        if (overflow) return false;
        hi = std::max(hi, v);
        if (v < 0 && !first_negative) first_negative = q;
    }
    if (hi >= n) raise_above(largest(qubits), n_qubits);
    if (first_negative) raise_negative(first_negative);
    return true;
}

void check_qubits(nb::handle qubits, nb::handle n_qubits) {
    if (check_int_list(qubits, n_qubits)) return;
    nb::object items = checked(PySequence_List(qubits.ptr()));
    nb::object hi = PyList_GET_SIZE(items.ptr()) ? largest(items) : nb::int_(-1);
    int above = PyObject_RichCompareBool(hi.ptr(), n_qubits.ptr(), Py_GE);
    if (above < 0) throw nb::python_error();
    if (above) raise_above(largest(items), n_qubits);
    nb::int_ zero(0);
    for (nb::handle q : items) {
        int negative = PyObject_RichCompareBool(q.ptr(), zero.ptr(), Py_LT);
        if (negative < 0) throw nb::python_error();
        if (negative) raise_negative(q);
    }
}

nb::object add_gate(const call& a) {
    nb::handle self = a[0], gate = a[1];
    check_qubits(get(gate, state.s_qubits), get(self, state.s_n_qubits));
    nb::object gates = get(self, state.s_gates);
    if (PyList_CheckExact(gates.ptr())) {
        if (PyList_Append(gates.ptr(), gate.ptr()) < 0) throw nb::python_error();
    } else {
        gates.attr("append")(gate);
    }
    return nb::none();
}

nb::object circuit_depth(const call& a) {
    Py_ssize_t n = PyObject_Size(get(a[0], state.s_gates).ptr());
    if (n < 0) throw nb::python_error();
    return nb::int_(n);
}

nb::object gate_count(const call& a) {
    nb::dict counts;
    nb::object one = nb::int_(1);
    for (nb::handle gate : nb::iter(get(a[0], state.s_gates))) {
        nb::object kind = get(gate, state.s_gate_type);
        PyObject* seen = PyDict_GetItemWithError(counts.ptr(), kind.ptr());
        if (!seen && PyErr_Occurred()) throw nb::python_error();
        nb::object count = seen ? checked(PyNumber_Add(seen, one.ptr())) : one;
        if (PyDict_SetItem(counts.ptr(), kind.ptr(), count.ptr()) < 0) throw nb::python_error();
    }
    return counts;
}

nb::object circuit_repr(const call& a) {
    nb::handle self = a[0];
    nb::object depth = self.attr("depth")();
    Py_ssize_t n_gates = PyObject_Size(get(self, state.s_gates).ptr());
    if (n_gates < 0) throw nb::python_error();
    std::string out = "QuantumCircuit(n_qubits=" + pyglue::str(get(self, state.s_n_qubits)) +
                      ", depth=" + pyglue::str(depth) + ", gates=" + std::to_string(n_gates) + ")";
    return nb::str(out.c_str(), out.size());
}

nb::object most_common(const call& a) {
    static pyglue::lazy_import sorted_fn("builtins", "sorted");
    static pyglue::lazy_import itemgetter("operator", "itemgetter");
    static PyObject* by_count = itemgetter(1).release().ptr();
    nb::object n = pyglue::to_int_object(a[1], "n");
    nb::object pairs = a[0].attr("counts").attr("items")();
    // sorted() is stable, also with reverse=True: equal counts keep their order in `counts`.
    nb::object ranked = sorted_fn(pairs, nb::arg("key") = nb::handle(by_count), nb::arg("reverse") = true);
    nb::object head = checked(PySlice_New(Py_None, n.ptr(), Py_None));
    return checked(PyObject_GetItem(ranked.ptr(), head.ptr()));
}

nb::object supports_gate(const call& a) {
    int found = PySequence_Contains(a[0].attr("supported_gates").ptr(), a[1].ptr());
    if (found < 0) throw nb::python_error();
    return nb::bool_(found != 0);
}

// The namespace of a record class: its docstring and its methods.
class record_namespace {
public:
    record_namespace(const char* record, const char* doc) : record_(record) { ns_["__doc__"] = doc; }

    record_namespace& def(const char* name, pyglue::params ps, pyglue::impl fn, const char* doc = nullptr) {
        std::string qualname = record_ + "." + name;
        ns_[name] = pyglue::function(name, std::move(ps), std::move(fn), doc, pyglue::plain, module_name,
                                     qualname.c_str());
        return *this;
    }
    operator nb::dict() const { return ns_; }

private:
    std::string record_;
    nb::dict ns_;
};

// --------------------------------------------------------------- the contract

nb::object empty_body(const call&) { return nb::none(); }

pyglue::task finished() { co_return nb::none(); }

nb::object empty_coroutine(const call&) { return finished(); }

nb::object execute_circuit(const call& a) {
    pyglue::to_int_object(a[2], "shots");
    return finished();
}

// Runs to completion on the first resumption; capabilities come through the instance, so an override of
// get_capabilities or supports_gate takes effect.
pyglue::task validate(nb::object self, nb::object circuit) {
    nb::object caps = self.attr("get_capabilities")();
    nb::object n_qubits = get(circuit, state.s_n_qubits);
    int too_wide = PyObject_RichCompareBool(n_qubits.ptr(), caps.attr("max_qubits").ptr(), Py_GT);
    if (too_wide < 0) throw nb::python_error();
    if (too_wide) co_return nb::bool_(false);
    nb::object supports_gate = caps.attr("supports_gate");
    for (nb::handle gate : nb::iter(get(circuit, state.s_gates)))
        if (!pyglue::to_bool(supports_gate(get(gate, state.s_gate_type)))) co_return nb::bool_(false);
    co_return nb::bool_(true);
}

nb::object estimate_cost(const call& a) {
    pyglue::to_int_object(a[2], "shots");
    return nb::float_(0.0);
}

// --------------------------------------------------------------- the builder

// Appends through the circuit's own add_gate, so a patched or overriding add_gate takes effect.
void append(nb::handle circuit, nb::handle gate) {
    PyObject* args[] = {circuit.ptr(), gate.ptr()};
    checked(PyObject_VectorcallMethod(state.s_add_gate, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <typename... Qubits> nb::object qubit_list(Qubits... qubits) {
    nb::handle items[] = {qubits...};
    PyObject* list = PyList_New(sizeof...(qubits));
    if (!list) throw nb::python_error();
    for (size_t i = 0; i < sizeof...(qubits); ++i) PyList_SET_ITEM(list, i, nb::borrow(items[i]).release().ptr());
    return nb::steal(list);
}

nb::object new_circuit(nb::handle n_qubits) {
    PyObject* args[] = {n_qubits.ptr()};
    static PyObject* names = Py_BuildValue("(s)", "n_qubits");
    return checked(PyObject_Vectorcall(state.circuit_cls, args, 0, names));
}

nb::object angle_parameters(nb::handle angle) {
    nb::dict params;
    nb::float_ value(pyglue::to_float(angle));
    if (PyDict_SetItem(params.ptr(), state.s_angle, value.ptr()) < 0) throw nb::python_error();
    return params;
}

template <gate_kind kind> nb::object single(const call& a) {
    nb::object q = pyglue::to_int_object(a[1], "qubit");
    append(get(a[0], state.s_circuit), make_gate(kind, qubit_list(q)));
    return nb::borrow(a[0]);
}

template <gate_kind kind> nb::object rotation(const call& a) {
    nb::object q = pyglue::to_int_object(a[1], "qubit");
    nb::object params = angle_parameters(a[2]);
    append(get(a[0], state.s_circuit), make_gate(kind, qubit_list(q), params));
    return nb::borrow(a[0]);
}

struct control_target {
    static constexpr const char* first = "control";
    static constexpr const char* second = "target";
};
struct qubit1_qubit2 {
    static constexpr const char* first = "qubit1";
    static constexpr const char* second = "qubit2";
};

template <gate_kind kind, typename names> nb::object pair(const call& a) {
    nb::object q1 = pyglue::to_int_object(a[1], names::first);
    nb::object q2 = pyglue::to_int_object(a[2], names::second);
    append(get(a[0], state.s_circuit), make_gate(kind, qubit_list(q1, q2)));
    return nb::borrow(a[0]);
}

void measure_range(nb::handle circuit, nb::handle n_qubits) {
    nb::object n = checked(PyNumber_Index(n_qubits.ptr()));
    Py_ssize_t count = PyLong_AsSsize_t(n.ptr());
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) append(circuit, make_gate(MEASURE, qubit_list(nb::int_(i))));
}

nb::object builder_init(const call& a) {
    nb::object n = pyglue::to_int_object(a[1], "n_qubits");
    if (PyObject_SetAttr(a[0].ptr(), state.s_circuit, new_circuit(n).ptr()) < 0) throw nb::python_error();
    return nb::none();
}

nb::object measure_all(const call& a) {
    nb::object circuit = get(a[0], state.s_circuit);
    measure_range(circuit, get(circuit, state.s_n_qubits));
    return nb::borrow(a[0]);
}

nb::object build(const call& a) { return get(a[0], state.s_circuit); }

nb::object measure(const call& a) {
    nb::object circuit = get(a[0], state.s_circuit);
    for (nb::handle q : nb::borrow<nb::tuple>(a[1])) append(circuit, make_gate(MEASURE, qubit_list(q)));
    return nb::borrow(a[0]);
}

// ------------------------------------------------------------ ready-made circuits

// CNOT on (0, 1), (1, 2), ..., (n - 2, n - 1).
void cnot_chain(nb::handle circuit, int64_t n) {
    for (int64_t i = 0; i + 1 < n; ++i) append(circuit, make_gate(CNOT, qubit_list(nb::int_(i), nb::int_(i + 1))));
}

nb::object bell_state(const call&) {
    nb::object circuit = new_circuit(nb::int_(2));
    append(circuit, make_gate(HADAMARD, qubit_list(nb::int_(0))));
    append(circuit, make_gate(CNOT, qubit_list(nb::int_(0), nb::int_(1))));
    measure_range(circuit, nb::int_(2));
    return circuit;
}

nb::object ghz_state(const call& a) {
    nb::object n_qubits = pyglue::to_int_object(a[0], "n_qubits");
    int64_t n = pyglue::to_int(n_qubits, "n_qubits");
    nb::object circuit = new_circuit(n_qubits);
    append(circuit, make_gate(HADAMARD, qubit_list(nb::int_(0))));
    cnot_chain(circuit, n);
    measure_range(circuit, n_qubits);
    return circuit;
}

// numpy.linalg.norm(v), without NumPy's warning (or error, under seterr) when the sum of squares overflows:
// the caller handles that case.
double norm_of(nb::handle v) {
    static pyglue::lazy_import norm("numpy.linalg", "norm");
    static pyglue::lazy_import errstate("numpy", "errstate");
    nb::object quiet = errstate(nb::arg("over") = "ignore");
    quiet.attr("__enter__")();
    double out;
    try {
        out = nb::cast<double>(nb::float_(norm(v)));
    } catch (...) {
        quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return out;
}

nb::object amplitude_encode(const call& a) {
    static pyglue::lazy_import asarray("numpy", "asarray");
    static pyglue::lazy_import abs_fn("numpy", "abs");
    static pyglue::lazy_import max_fn("numpy", "max");
    static pyglue::lazy_import minimum("numpy", "minimum");
    static pyglue::lazy_import arcsin("numpy", "arcsin");

    nb::object v = asarray(a[0]);
    if (nb::cast<int>(v.attr("ndim")) != 1) pyglue::raise(PyExc_ValueError, "vector must be one-dimensional");
    Py_ssize_t length = PyObject_Size(v.ptr());
    if (length < 0) throw nb::python_error();
    if (length == 0) pyglue::raise(PyExc_ValueError, "Cannot encode an empty vector");
    double norm = norm_of(v);
    if (!(std::isfinite(norm) && norm > 0.0)) {
        // Either no usable entry, or the sum of squares left the double range (entries near 1e±160):
        // scaling by the largest magnitude first tells the two apart.
        double scale = nb::cast<double>(nb::float_(max_fn(abs_fn(v))));
        if (!std::isfinite(scale))
            pyglue::raise(PyExc_ValueError, "Cannot encode a vector with non-finite entries");
        if (scale == 0.0) pyglue::raise(PyExc_ValueError, "Cannot encode a zero vector");
        v = v / nb::float_(scale);
        norm = norm_of(v);
    }

    // ceil(log2(length)): the smallest n with 2^n >= length.
    int64_t n = 0;
    while ((int64_t(1) << n) < length) ++n;
    nb::object head = checked(PySequence_GetSlice(v.ptr(), 0, (Py_ssize_t) n));
    nb::object magnitudes = abs_fn(head / nb::float_(norm));
    nb::list m = nb::borrow<nb::list>(magnitudes.attr("tolist")());
    nb::object angles = arcsin(minimum(magnitudes, 1.0)) * nb::float_(2.0);
    nb::list theta = nb::borrow<nb::list>(angles.attr("tolist")());

    nb::object circuit = new_circuit(nb::int_(n));
    for (int64_t i = 0; i < n; ++i) {
        if (!(nb::cast<double>(m[i]) > 1e-10)) continue;
        nb::dict params;
        params[nb::handle(state.s_angle)] = theta[i];
        append(circuit, make_gate(RY, qubit_list(nb::int_(i)), params));
    }
    cnot_chain(circuit, n);
    return circuit;
}

}  // namespace

NB_MODULE(backend_protocol, m) {
    // NumPy is needed by amplitude_encode_to_circuit; a missing NumPy fails the import, not a later call.
    nb::module_::import_("numpy");
    m.attr("logger") = pyglue::import("logging").attr("getLogger")(module_name);

    state.s_gate_type = intern("gate_type");
    state.s_qubits = intern("qubits");
    state.s_parameters = intern("parameters");
    state.s_label = intern("label");
    state.s_n_qubits = intern("n_qubits");
    state.s_gates = intern("gates");
    state.s_circuit = intern("circuit");
    state.s_add_gate = intern("add_gate");
    state.s_angle = intern("angle");
    state.s_value = intern("value");

    nb::object backend_type = pyglue::enumeration(
        m, "BackendType",
        {{"SIMULATOR", nb::str("simulator")}, {"NOISY_SIMULATOR", nb::str("noisy_simulator")},
         {"QPU", nb::str("qpu")}, {"MOCK", nb::str("mock")}});
    backend_type.attr("__doc__") = "Type of quantum backend";

    std::vector<std::pair<const char*, nb::object>> kinds;
    for (const auto& g : pyglue::backend::gate_table) kinds.emplace_back(g.name.data(), nb::str(g.value.data(), g.value.size()));
    nb::object gate_type = pyglue::enumeration(m, "GateType", kinds);
    gate_type.attr("__doc__") = "Hardware-agnostic gate types";
    for (int k = 0; k < n_gate_kinds; ++k)
        state.gate_types[k] = keep(gate_type.attr(pyglue::backend::gate_table[k].name.data()));

    nb::object list_type = pyglue::import("builtins").attr("list");
    nb::object dict_type = pyglue::import("builtins").attr("dict");
    nb::object none = nb::none(), no = nb::bool_(false);
    using pyglue::field;

    state.gate_cls = keep(pyglue::record(
        m, "QuantumGate", {{"gate_type", "GateType"}, {"qubits", "list[int]"},
                              {"parameters", "Optional[dict[str, float]]", none}, {"label", "Optional[str]", none}},
        record_namespace("QuantumGate", "Hardware-agnostic gate representation")
            .def("__repr__", {"self"}, gate_repr)));

    state.circuit_cls = keep(pyglue::record(
        m, "QuantumCircuit", {{"n_qubits", "int"}, field::factory("gates", "list[QuantumGate]", list_type),
                                field::factory("metadata", "dict[str, Any]", dict_type)},
        record_namespace("QuantumCircuit",
                         "Internal circuit representation (hardware-agnostic)\n\n"
                         "Acts as intermediate representation (IR) between user code and backends")
            .def("add_gate", {"self", "gate"}, add_gate, "Add a gate to the circuit")
            .def("depth", {"self"}, circuit_depth, "Calculate circuit depth")
            .def("gate_count", {"self"}, gate_count, "Count gates by type")
            .def("__repr__", {"self"}, circuit_repr)));

    // `samples` (one row per shot, from the synchronous simulators) stays out of equality, where an array
    // has no single truth value, and out of the repr.
    pyglue::record(m, "ExecutionResult",
                   {{"counts", "dict[str, int]"}, {"probabilities", "dict[str, float]"}, {"total_shots", "int"},
                    field::factory("metadata", "dict[str, Any]", dict_type),
                    field("samples", "Any", none).hidden().keyword_only()},
                   record_namespace("ExecutionResult", "Normalized execution result from any backend")
                       .def("most_common", {"self", {"n", nb::int_(5)}}, most_common,
                            "Get n most common measurement outcomes"));

    // The keyword-only fields describe the synchronous simulators.
    pyglue::record(m, "BackendCapabilities",
                   {{"max_qubits", "int"}, {"supported_gates", "list[GateType]"}, {"backend_type", "BackendType"},
                    {"supports_mid_circuit_measurement", "bool", no}, {"supports_reset", "bool", no},
                    {"max_shots", "int", nb::int_(10000)}, {"native_gate_set", "Optional[list[GateType]]", none},
                    {"connectivity", "Optional[list[tuple[int, int]]]", none},
                    field("supports_batching", "bool", no).keyword_only(),
                    field("supports_shots", "bool", no).keyword_only(),
                    field("supports_state_vector", "bool", no).keyword_only(),
                    field("supports_density_matrix", "bool", no).keyword_only(),
                    field("native_gates", "Optional[list[GateType]]", none).keyword_only()},
                   record_namespace("BackendCapabilities", "Describes capabilities of a quantum backend")
                       .def("supports_gate", {"self", "gate_type"}, supports_gate,
                            "Check if backend supports a gate type"));

    nb::object abc = pyglue::import("abc");
    pyglue::class_builder backend(m, "QuantumBackend");
    constexpr unsigned abstract_coroutine = pyglue::abstract | pyglue::coroutine;
    backend.doc("Abstract base class for all quantum backends")
        .def("initialize", {"self"}, empty_coroutine,
             "Initialize the backend (connect to service, authenticate, etc.)\n\nRaises on failure",
             abstract_coroutine)
        .def("execute_circuit", {"self", "circuit", {"shots", nb::int_(1000)}, "**kwargs"}, execute_circuit,
             "Execute a quantum circuit\n\n"
             "Runs `circuit` for `shots` measurement shots; `kwargs` are backend-specific options.\n"
             "Returns an ExecutionResult; raises on failure.",
             abstract_coroutine)
        .def("get_capabilities", {"self"}, empty_body, "Get backend capabilities", pyglue::abstract)
        .def("get_backend_info", {"self"}, empty_body,
             "Get detailed backend information (name, version, status, etc.)", pyglue::abstract)
        .def("close", {"self"}, empty_coroutine, "Clean up resources, close connections", abstract_coroutine)
        .def("is_available", {"self"}, empty_body, "Check if backend is currently available", pyglue::abstract)
        .def("validate_circuit", {"self", "circuit"},
             [](const call& a) -> nb::object { return validate(nb::borrow(a[0]), nb::borrow(a[1])); },
             "Validate that circuit can run on this backend", pyglue::coroutine)
        .def("optimize_circuit", {"self", "circuit"}, [](const call& a) { return nb::borrow(a[1]); },
             "Optimize circuit for this backend (optional)")
        .def("estimate_cost", {"self", "circuit", "shots"}, estimate_cost,
             "Estimate cost to run circuit (optional)\n\nReturns the estimated cost in USD; 0.0 for simulators")
        .finish({abc.attr("ABC")}, abc.attr("ABCMeta"));

    pyglue::class_builder builder(m, "CircuitBuilder");
    builder.doc("Helper class to build QuantumCircuit objects\n\nProvides convenient methods for common operations")
        .def("__init__", {"self", "n_qubits"}, builder_init)
        .def("h", {"self", "qubit"}, single<HADAMARD>, "Add Hadamard gate")
        .def("x", {"self", "qubit"}, single<PAULI_X>, "Add Pauli-X gate")
        .def("y", {"self", "qubit"}, single<PAULI_Y>, "Add Pauli-Y gate")
        .def("z", {"self", "qubit"}, single<PAULI_Z>, "Add Pauli-Z gate")
        .def("rx", {"self", "qubit", "angle"}, rotation<RX>, "Add RX rotation gate")
        .def("ry", {"self", "qubit", "angle"}, rotation<RY>, "Add RY rotation gate")
        .def("rz", {"self", "qubit", "angle"}, rotation<RZ>, "Add RZ rotation gate")
        .def("cnot", {"self", "control", "target"}, pair<CNOT, control_target>, "Add CNOT gate")
        .def("cz", {"self", "control", "target"}, pair<CZ, control_target>, "Add CZ gate")
        .def("swap", {"self", "qubit1", "qubit2"}, pair<SWAP, qubit1_qubit2>, "Add SWAP gate")
        .def("measure_all", {"self"}, measure_all, "Add measurement to all qubits")
        .def("measure", {"self", "*qubits"}, measure, "Add measurement to specific qubits")
        .def("build", {"self"}, build, "Return the constructed circuit")
        .finish();

    pyglue::def(m, "amplitude_encode_to_circuit", {"vector"}, amplitude_encode,
                "Convert classical vector to amplitude-encoded quantum circuit\n\n"
                "A simplified encoding, not an exact state preparation: the vector is normalised and, for\n"
                "n = ceil(log2(len(vector))) qubits, qubit i gets RY(2*arcsin(|v[i]|)) when |v[i]| > 1e-10,\n"
                "followed by a CNOT chain 0-1, 1-2, ... Signs and complex phases are dropped, and entries from\n"
                "index n on count only through the norm. No measurement is added.\n\n"
                "Raises ValueError for an empty, all-zero or non-finite vector.");
    pyglue::def(m, "create_bell_state_circuit", {}, bell_state, "Create a simple Bell state circuit for testing");
    pyglue::def(m, "create_ghz_state_circuit", {"n_qubits"}, ghz_state, "Create a GHZ state circuit for n qubits");
}
