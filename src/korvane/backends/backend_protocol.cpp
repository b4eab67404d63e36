// korvane.backends.backend_protocol: the backend side's vocabulary. Gate and backend enumerations, the
// records backends receive and return, the asynchronous QuantumBackend contract, CircuitBuilder and three
// ready-made circuits.
//
// Invariants:
// - GateType is built from the circuit bridge's backend gate table; its members are kept per kind at import.
// - CircuitBuilder and QuantumCircuit.add_gate run once per gate of every circuit the quantum layers build:
//   they use interned attribute names, and gates are made with QuantumGate's fast constructor (the record
//   has no __post_init__, so nothing of the generated __init__ is skipped).
// - The builder appends through the circuit's own add_gate, and validate_circuit reads capabilities through
//   the instance, so overrides and patches take effect.
// - Everything runs with the GIL held.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/backend_gates.hpp"
#include "imports.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::backends::imports;

namespace {

using model::backend::gate_kind;

// ------------------------------------------------------------------ BackendType, GateType

// The GateType members by kind, kept from import for the life of the process.
std::array<pyglue::kept<>, model::backend::gate_kind_count> gate_types;

void define_backend_type(nb::module_& m) {
    nb::object backend_type = pyglue::enumeration(m, "BackendType",
                                                  {{"SIMULATOR", nb::str("simulator")},
                                                   {"NOISY_SIMULATOR", nb::str("noisy_simulator")},
                                                   {"QPU", nb::str("qpu")},
                                                   {"MOCK", nb::str("mock")}});
    backend_type.attr("__doc__"_n) = "Type of quantum backend";
}

// Builds the Python enumeration and the C++ lookup from the same table, so the two cannot drift
// apart. Members keep the table's order.
void define_gate_type(nb::module_& m) {
    std::vector<std::pair<const char*, nb::object>> members;
    // The name goes in as a bare C string, so each name in the table has to be null-terminated.
    // The value is passed with its length.
    for (const auto& g : model::backend::gate_table)
        members.emplace_back(g.name.data(), nb::str(g.value.data(), g.value.size()));
    nb::object gate_type = pyglue::enumeration(m, "GateType", members);
    gate_type.attr("__doc__"_n) = "Hardware-agnostic gate types";
    // Stores each member under its kind, not its position in the table. Each kind must therefore
    // be smaller than gate_kind_count, and a kind without a table entry would leave its slot
    // unfilled for make_gate.
    for (const auto& g : model::backend::gate_table)
        gate_types[size_t(g.kind)] = gate_type.attr(std::string(g.name).c_str());
}

// ------------------------------------------------------------------ QuantumGate

pyglue::record_type quantum_gate;

// Maps the C++ kind to the kept enumeration member and passes the first three fields by position,
// so the arguments must follow the field order declared in define_quantum_gate. The label is not
// given; its declared default is None. Nothing is checked here: qubit ranges are tested when the
// gate reaches add_gate.
nb::object make_gate(gate_kind kind, nb::handle qubits, nb::handle parameters = nb::none()) {
    return quantum_gate.make({gate_types[size_t(kind)].handle(), qubits, parameters});
}

// Prints the gate type's value and then the qubits, separated by commas without spaces: a gate
// whose type has the value v, on qubits 0 and 1, prints as v(0,1). The label is not shown.
nb::str gate_repr(nb::handle self) {
    std::string out = pyglue::str(self.attr("gate_type"_n).attr("value"_n)) + "(";
    bool first = true;
    for (nb::handle q : nb::iter(self.attr("qubits"_n))) {
        if (!first) out += ",";
        out += pyglue::str(q);
        first = false;
    }
    // Tested for truth rather than for None, so an empty parameter dict is left out of the text
    // just like a missing one.
    nb::object params = self.attr("parameters"_n);
    if (pyglue::to_bool(params)) out += ", params=" + pyglue::repr(params);
    out += ")";
    return nb::str(out.c_str(), out.size());
}

void define_quantum_gate(nb::module_& m) {
    nb::object none = nb::none();
    quantum_gate = pyglue::record_builder(m, "QuantumGate")
                       .doc("Hardware-agnostic gate representation")
                       .fields({{"gate_type", "GateType"},
                                {"qubits", "list[int]"},
                                {"parameters", "Optional[dict[str, float]]", none},
                                {"label", "Optional[str]", none}})
                       .def("__repr__", {"self"}, gate_repr)
                       .finish();
}

// ------------------------------------------------------------------ QuantumCircuit

pyglue::record_type quantum_circuit;

// Takes Python objects instead of C integers, so an index too large for a long long still appears
// in full in the message.
[[noreturn]] void raise_above(nb::handle largest, nb::handle n_qubits) {
    pyglue::raise(PyExc_ValueError, "Gate acts on qubit " + pyglue::str(largest) + " but circuit has only " +
                                        pyglue::str(n_qubits) + " qubits");
}

[[noreturn]] void raise_negative(nb::handle index) {
    pyglue::raise(PyExc_ValueError, "Gate acts on negative qubit index " + pyglue::str(index));
}

// The largest index max(qubits), or the platform's error for an empty sequence.
nb::object largest(nb::handle qubits) { return imports::builtins_max(qubits); }

// Fast check for the usual case: a list of exact ints against an exact int count. Returns false to hand
// any other shape (numpy integers, huge ints, tuples) to the general check.
bool check_int_list(nb::handle qubits, nb::handle n_qubits) {
    // The exact type tests also send bool and other int subclasses to the general check, where
    // Python's own comparisons decide.
    if (!PyList_CheckExact(qubits.ptr()) || !PyLong_CheckExact(n_qubits.ptr())) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(n_qubits.ptr(), &overflow);
    if (overflow) return false;
    Py_ssize_t size = PyList_GET_SIZE(qubits.ptr());
    // Starting at -1 lets an empty list pass for a count of zero or more, matching the -1 that
    // check_qubits uses for an empty sequence.
    long long hi = -1;
    PyObject* first_negative = nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* q = PyList_GET_ITEM(qubits.ptr(), i);
        if (!PyLong_CheckExact(q)) return false;
        // Overflow is reported through the flag for huge values of either sign, and the whole list
        // then goes to the general check. No error has been raised by that point, so starting over
        // is harmless.
        long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
        if (overflow) return false;
        hi = std::max(hi, v);
        if (v < 0 && !first_negative) first_negative = q;
    }
    // The upper bound is tested before the sign, in the same order as in check_qubits, so both
    // paths report the same problem. With 3 qubits, [-1, 5] is reported for qubit 5, not for -1.
    if (hi >= n) raise_above(largest(qubits), n_qubits);
    if (first_negative) raise_negative(first_negative);
    return true;
}

void check_qubits(nb::handle qubits, nb::handle n_qubits) {
    if (check_int_list(qubits, n_qubits)) return;
    // The qubits are walked twice, by max and by the loop below, so they are gathered into a list
    // first; a one-shot iterator would be used up after the first pass.
    nb::list items = pyglue::list_of(qubits);
    nb::object hi = PyList_GET_SIZE(items.ptr()) ? largest(items) : nb::int_(-1);
    if (pyglue::greater_equal(hi, n_qubits)) raise_above(largest(items), n_qubits);
    nb::int_ zero(0);
    // Reports the first negative index in sequence order, which is also the one the fast path
    // remembers.
    for (nb::handle q : items) {
        if (pyglue::less(q, zero)) raise_negative(q);
    }
}

// The check comes before the append, so a rejected gate leaves the circuit unchanged. It is made
// only at this moment: changing a gate's qubits later, or appending to the gates list directly,
// bypasses it.
void add_gate(nb::handle self, nb::handle gate) {
    check_qubits(gate.attr("qubits"_n), self.attr("n_qubits"_n));
    nb::object gates = self.attr("gates"_n);
    // Only an exact list takes the direct append. A list subclass or another container goes
    // through its own append method, so an override there still runs.
    if (PyList_CheckExact(gates.ptr())) {
        nb::borrow<nb::list>(gates).append(gate);
    } else {
        gates.attr("append"_n)(gate);
    }
}

// The result is the length of the gates list, so each gate adds one, measurements included,
// whichever qubits it acts on. A Hadamard on qubit 0 and another on qubit 1 give 2.
nb::int_ circuit_depth(nb::handle self) { return nb::int_(nb::len(nb::object(self.attr("gates"_n)))); }

// Tallies in a single pass, with the gate_type objects themselves as keys, so they must be
// hashable. Keys appear in the order in which each type is first met: one Hadamard followed by two
// CNOTs gives 1 and 2, in that order.
nb::dict gate_count(nb::handle self) {
    nb::dict counts;
    nb::object one = nb::int_(1);
    for (nb::handle gate : nb::iter(self.attr("gates"_n))) {
        nb::object kind = gate.attr("gate_type"_n);
        // An invalid result means the key is not there yet, which is how the first gate of a type
        // starts at one.
        nb::object seen = pyglue::find_item(counts, kind);
        counts[kind] = seen.is_valid() ? pyglue::add(seen, one) : one;
    }
    return counts;
}

nb::str circuit_repr(nb::handle self) {
    // Called through the instance, so a subclass with its own depth shows that value here, while
    // the gates figure is always taken from the list's length.
    nb::object depth = self.attr("depth"_n)();
    const size_t n_gates = nb::len(nb::object(self.attr("gates"_n)));
    std::string out = "QuantumCircuit(n_qubits=" + pyglue::str(self.attr("n_qubits"_n)) +
                      ", depth=" + pyglue::str(depth) + ", gates=" + std::to_string(n_gates) + ")";
    return nb::str(out.c_str(), out.size());
}

nb::object new_circuit(nb::handle n_qubits) { return quantum_circuit.make({n_qubits}); }

void define_quantum_circuit(nb::module_& m) {
    // The list and dict types serve as factories, called for a circuit that is given no value for
    // the field. A single default object would be shared, and gates added to one circuit would
    // show up in the others.
    nb::object list_type = nb::borrow((PyObject*) &PyList_Type), dict_type = nb::borrow((PyObject*) &PyDict_Type);
    quantum_circuit = pyglue::record_builder(m, "QuantumCircuit")
                          .doc(
                              "Internal circuit representation (hardware-agnostic)\n\n"
                              "Acts as intermediate representation (IR) between user code and backends")
                          .fields({{"n_qubits", "int"},
                                   pyglue::field::factory("gates", "list[QuantumGate]", list_type),
                                   pyglue::field::factory("metadata", "dict[str, Any]", dict_type)})
                          .def("add_gate", {"self", "gate"}, add_gate, "Add a gate to the circuit")
                          .def("depth", {"self"}, circuit_depth, "Calculate circuit depth")
                          .def("gate_count", {"self"}, gate_count, "Count gates by type")
                          .def("__repr__", {"self"}, circuit_repr)
                          .finish();
}

// ------------------------------------------------------------------ ExecutionResult

nb::object most_common(nb::handle self, nb::int_ n) {
    // Created on the first call and deliberately never released: the reference lasts as long as
    // the process, so no static destructor touches a Python object after the interpreter has shut
    // down. Item 1 of each (outcome, count) pair is the count.
    static PyObject* by_count = imports::operator_itemgetter(1).release().ptr();
    nb::object pairs = self.attr("counts"_n).attr("items"_n)();
    // sorted() is stable, also with reverse=True: equal counts keep their order in `counts`.
    nb::object ranked =
        imports::builtins_sorted(pairs, nb::arg("key") = nb::handle(by_count), nb::arg("reverse") = true);
    // Slicing instead of indexing means that an n above the number of outcomes returns them all,
    // and n = 0 returns an empty list.
    return pyglue::slice(ranked, nb::none(), n);
}

void define_execution_result(nb::module_& m) {
    nb::object dict_type = nb::borrow((PyObject*) &PyDict_Type);
    // `samples` (one row per shot, from the synchronous simulators) stays out of equality, where an array
    // has no single truth value, and out of the repr.
    pyglue::record_builder(m, "ExecutionResult")
        .doc("Normalized execution result from any backend")
        .fields({{"counts", "dict[str, int]"},
                 {"probabilities", "dict[str, float]"},
                 {"total_shots", "int"},
                 pyglue::field::factory("metadata", "dict[str, Any]", dict_type),
                 pyglue::field("samples", "Any", nb::none()).hidden().keyword_only()})
        .def("most_common", {"self", {"n", nb::int_(5)}}, most_common, "Get n most common measurement outcomes")
        .finish();
}

// ------------------------------------------------------------------ BackendCapabilities

bool supports_gate(nb::handle self, nb::handle gate_type) {
    // Uses Python's containment test on whatever supported_gates holds, so a list is searched item
    // by item while a set would also work.
    return pyglue::contains(self.attr("supported_gates"_n), gate_type);
}

void define_backend_capabilities(nb::module_& m) {
    using pyglue::field;
    // None and False are immutable, so one object can serve as the default of several fields and
    // of every record.
    nb::object none = nb::none(), no = nb::bool_(false);
    // The keyword-only fields describe the synchronous simulators.
    pyglue::record_builder(m, "BackendCapabilities")
        .doc("Describes capabilities of a quantum backend")
        .fields({{"max_qubits", "int"},
                 {"supported_gates", "list[GateType]"},
                 {"backend_type", "BackendType"},
                 {"supports_mid_circuit_measurement", "bool", no},
                 {"supports_reset", "bool", no},
                 {"max_shots", "int", nb::int_(10000)},
                 {"native_gate_set", "Optional[list[GateType]]", none},
                 {"connectivity", "Optional[list[tuple[int, int]]]", none},
                 field("supports_batching", "bool", no).keyword_only(),
                 field("supports_shots", "bool", no).keyword_only(),
                 field("supports_state_vector", "bool", no).keyword_only(),
                 field("supports_density_matrix", "bool", no).keyword_only(),
                 field("native_gates", "Optional[list[GateType]]", none).keyword_only()})
        .def("supports_gate", {"self", "gate_type"}, supports_gate, "Check if backend supports a gate type")
        .finish();
}

// ------------------------------------------------------------------ QuantumBackend

// Runs to completion on the first resumption; capabilities come through the instance, so an override of
// get_capabilities or supports_gate takes effect.
pyglue::task validate(nb::object self, nb::object circuit) {
    nb::object caps = self.attr("get_capabilities"_n)();
    nb::object n_qubits = circuit.attr("n_qubits"_n);
    // The limit is inclusive: a circuit with exactly max_qubits qubits passes. This cheap test
    // comes first, so an oversized circuit is refused without looking at its gates.
    if (pyglue::greater(n_qubits, caps.attr("max_qubits"_n))) co_return nb::bool_(false);
    // The bound method is looked up once, outside the loop, and reused for each gate. The first
    // unsupported gate ends the search, and a circuit without gates passes.
    nb::object supports = caps.attr("supports_gate"_n);
    for (nb::handle gate : nb::iter(circuit.attr("gates"_n)))
        if (!pyglue::to_bool(supports(gate.attr("gate_type"_n)))) co_return nb::bool_(false);
    co_return nb::bool_(true);
}

void define_quantum_backend(nb::module_& m) {
    constexpr unsigned abstract_coroutine = pyglue::abstract | pyglue::coroutine;
    // Bodies for the abstract methods, reached when a subclass calls up through super(). The plain
    // ones return None, and the coroutine ones return pyglue::completed() so that the call can
    // still be awaited.
    auto nothing = [](nb::handle) {};
    auto done = [](nb::handle) { return pyglue::completed(); };
    nb::object abc = pyglue::import("abc");
    // The ABCMeta metaclass makes the abstract marks effective: a subclass cannot be instantiated
    // until it implements each of them. The last three methods are working defaults that a
    // subclass may keep. The default optimize_circuit hands back the very circuit it was given,
    // not a copy, so changing the result changes the input.
    pyglue::class_builder(m, "QuantumBackend")
        .doc("Abstract base class for all quantum backends")
        .def("initialize", {"self"}, done,
             "Initialize the backend (connect to service, authenticate, etc.)\n\nRaises on failure", abstract_coroutine)
        .def(
            "execute_circuit", {"self", "circuit", {"shots", nb::int_(1000)}, "**kwargs"},
            [](nb::handle, nb::handle, nb::int_, nb::dict) { return pyglue::completed(); },
            "Execute a quantum circuit\n\n"
            "Runs `circuit` for `shots` measurement shots; `kwargs` are backend-specific options.\n"
            "Returns an ExecutionResult; raises on failure.",
            abstract_coroutine)
        .def("get_capabilities", {"self"}, nothing, "Get backend capabilities", pyglue::abstract)
        .def("get_backend_info", {"self"}, nothing, "Get detailed backend information (name, version, status, etc.)",
             pyglue::abstract)
        .def("close", {"self"}, done, "Clean up resources, close connections", abstract_coroutine)
        .def("is_available", {"self"}, nothing, "Check if backend is currently available", pyglue::abstract)
        .def("validate_circuit", {"self", "circuit"}, validate, "Validate that circuit can run on this backend")
        .def(
            "optimize_circuit", {"self", "circuit"}, [](nb::handle, nb::handle circuit) { return circuit; },
            "Optimize circuit for this backend (optional)")
        .def(
            "estimate_cost", {"self", "circuit", "shots"}, [](nb::handle, nb::handle, nb::int_) { return 0.0; },
            "Estimate cost to run circuit (optional)\n\nReturns the estimated cost in USD; 0.0 for simulators")
        .finish({abc.attr("ABC"_n)}, abc.attr("ABCMeta"_n));
}

// ------------------------------------------------------------------ CircuitBuilder

// Appends through the circuit's own add_gate, so a patched or overriding add_gate takes effect.
void append(nb::handle circuit, nb::handle gate) {
    // The receiver is the first element and counts towards the 2 passed below. The offset flag
    // allows the callee to overwrite that slot during the call, which is fine for a local array
    // that is not read again.
    PyObject* args[] = {circuit.ptr(), gate.ptr()};
    pyglue::vectorcall_method("add_gate"_n, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

template <typename... Qubits>
nb::object qubit_list(Qubits... qubits) {
    // These are borrowed handles; the by-value parameters keep temporaries such as nb::int_(i)
    // alive until the list holds references of its own.
    nb::handle items[] = {qubits...};
    nb::object list = pyglue::checked(PyList_New(sizeof...(qubits)));
    // PyList_SET_ITEM takes over a reference, hence the inc_ref. Each slot is filled before the
    // list is handed out, since Python code must not see a list with null entries.
    for (size_t i = 0; i < sizeof...(qubits); ++i) PyList_SET_ITEM(list.ptr(), i, items[i].inc_ref().ptr());
    return list;
}

// Converts the angle to a Python float, so an integer angle of 1 is stored as 1.0, and builds a
// fresh dict each time so that no two gates share parameters.
nb::dict angle_parameters(nb::handle angle) {
    nb::dict params;
    params["angle"_n] = nb::float_(pyglue::to_float(angle));
    return params;
}

void measure_range(nb::handle circuit, nb::handle n_qubits) {
    nb::object n = pyglue::index(n_qubits);
    Py_ssize_t count = PyLong_AsSsize_t(n.ptr());
    // -1 is both the error signal and a possible value, so the pending exception decides. A
    // genuine negative count simply adds no gates.
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) append(circuit, make_gate(gate_kind::measure, qubit_list(nb::int_(i))));
}

// The gate kind is a template argument, so each instantiation is a plain function that can be
// registered as a method. Returning self is what lets calls be chained, as in h(0).cnot(0, 1).
template <gate_kind kind>
nb::handle single(nb::handle self, nb::int_ qubit) {
    append(self.attr("circuit"_n), make_gate(kind, qubit_list(qubit)));
    return self;
}

// The angle keeps float()'s own error ("must be real number").
template <gate_kind kind>
nb::handle rotation(nb::handle self, nb::int_ qubit, nb::handle angle) {
    // Gate and angle are fully built before append runs, so an angle that cannot be converted
    // leaves the circuit as it was.
    append(self.attr("circuit"_n), make_gate(kind, qubit_list(qubit), angle_parameters(angle)));
    return self;
}

// Qubits are stored in call order. For cnot and cz the first entry is therefore the control and
// the second the target, and code reading the gate depends on that order.
template <gate_kind kind>
nb::handle pair(nb::handle self, nb::int_ first, nb::int_ second) {
    append(self.attr("circuit"_n), make_gate(kind, qubit_list(first, second)));
    return self;
}

// Creates the circuit that the other methods look up again on each call. Running it a second time
// starts a new circuit and leaves one obtained earlier untouched.
void builder_init(nb::handle self, nb::int_ n_qubits) { self.attr("circuit"_n) = new_circuit(n_qubits); }

nb::handle measure_all(nb::handle self) {
    nb::object circuit = self.attr("circuit"_n);
    measure_range(circuit, circuit.attr("n_qubits"_n));
    return self;
}

// Adds one single-qubit measurement per argument, in the order given. Gates go in one at a time,
// so if a later index is rejected the earlier ones stay: on 3 qubits, measure(0, 9) raises but
// keeps the measurement of qubit 0.
nb::handle measure(nb::handle self, nb::tuple qubits) {
    nb::object circuit = self.attr("circuit"_n);
    for (nb::handle q : qubits) append(circuit, make_gate(gate_kind::measure, qubit_list(q)));
    return self;
}

void define_circuit_builder(nb::module_& m) {
    using k = gate_kind;
    // The build method returns the builder's own circuit, not a snapshot, so builder calls made
    // afterwards still add gates to the circuit already handed out.
    pyglue::class_builder(m, "CircuitBuilder")
        .doc("Helper class to build QuantumCircuit objects\n\nProvides convenient methods for common operations")
        .def("__init__", {"self", "n_qubits"}, builder_init)
        .def("h", {"self", "qubit"}, single<k::hadamard>, "Add Hadamard gate")
        .def("x", {"self", "qubit"}, single<k::pauli_x>, "Add Pauli-X gate")
        .def("y", {"self", "qubit"}, single<k::pauli_y>, "Add Pauli-Y gate")
        .def("z", {"self", "qubit"}, single<k::pauli_z>, "Add Pauli-Z gate")
        .def("rx", {"self", "qubit", "angle"}, rotation<k::rx>, "Add RX rotation gate")
        .def("ry", {"self", "qubit", "angle"}, rotation<k::ry>, "Add RY rotation gate")
        .def("rz", {"self", "qubit", "angle"}, rotation<k::rz>, "Add RZ rotation gate")
        .def("cnot", {"self", "control", "target"}, pair<k::cnot>, "Add CNOT gate")
        .def("cz", {"self", "control", "target"}, pair<k::cz>, "Add CZ gate")
        .def("swap", {"self", "qubit1", "qubit2"}, pair<k::swap>, "Add SWAP gate")
        .def("measure_all", {"self"}, measure_all, "Add measurement to all qubits")
        .def("measure", {"self", "*qubits"}, measure, "Add measurement to specific qubits")
        .def(
            "build", {"self"}, [](nb::handle self) { return self.attr("circuit"_n); }, "Return the constructed circuit")
        .finish();
}

// ------------------------------------------------------------------ ready-made circuits

// CNOT on (0, 1), (1, 2), ..., (n - 2, n - 1).
void cnot_chain(nb::handle circuit, int64_t n) {
    // For n of 1 or less the loop does not run and no gate is added; n = 3 gives the pairs (0, 1)
    // and (1, 2).
    for (int64_t i = 0; i + 1 < n; ++i)
        append(circuit, make_gate(gate_kind::cnot, qubit_list(nb::int_(i), nb::int_(i + 1))));
}

// The Hadamard has to precede the CNOT that entangles the pair, and the measurements come last.
// The finished circuit holds four gates.
nb::object bell_state() {
    nb::object circuit = new_circuit(nb::int_(2));
    append(circuit, make_gate(gate_kind::hadamard, qubit_list(nb::int_(0))));
    append(circuit, make_gate(gate_kind::cnot, qubit_list(nb::int_(0), nb::int_(1))));
    measure_range(circuit, nb::int_(2));
    return circuit;
}

// One Hadamard on qubit 0 spreads along the CNOT chain, giving n + n gates in all: for n = 3, one
// Hadamard, two CNOTs and three measurements.
nb::object ghz_state(int64_t n) {
    const nb::int_ n_qubits(n);
    nb::object circuit = new_circuit(n_qubits);
    // This also rejects n below 1: qubit 0 is then out of range, and add_gate raises ValueError.
    append(circuit, make_gate(gate_kind::hadamard, qubit_list(nb::int_(0))));
    cnot_chain(circuit, n);
    measure_range(circuit, n_qubits);
    return circuit;
}

// numpy.linalg.norm(v), without NumPy's warning (or error, under seterr) when the sum of squares overflows:
// the caller handles that case.
double norm_of(nb::handle v) {
    nb::object quiet = imports::np_errstate(nb::arg("over") = "ignore");
    // The context manager is driven by hand, so each way out below must call __exit__; otherwise
    // the changed overflow setting would stay active for the caller's later NumPy work.
    quiet.attr("__enter__"_n)();
    double out;
    try {
        out = pyglue::scalar<double>(imports::linalg_norm(v), "norm");
    } catch (...) {
        quiet.attr("__exit__"_n)(nb::none(), nb::none(), nb::none());
        throw;
    }
    quiet.attr("__exit__"_n)(nb::none(), nb::none(), nb::none());
    return out;
}

nb::object amplitude_encode(nb::handle vector) {
    nb::object v = imports::np_asarray(vector);
    // Checked before len, which fails on a zero-dimensional array and would count only the rows of
    // a matrix.
    if (pyglue::scalar<int>(v.attr("ndim"_n), "ndim") != 1)
        pyglue::raise(PyExc_ValueError, "vector must be one-dimensional");
    const Py_ssize_t length = (Py_ssize_t) nb::len(v);
    if (length == 0) pyglue::raise(PyExc_ValueError, "Cannot encode an empty vector");
    double norm = norm_of(v);
    // Written as a negation so that a NaN norm, for which every comparison is false, also enters
    // this branch.
    if (!(std::isfinite(norm) && norm > 0.0)) {
        // Either no usable entry, or the sum of squares left the double range (entries near 1e±160):
        // scaling by the largest magnitude first tells the two apart.
        double scale = pyglue::scalar<double>(imports::np_max(imports::np_abs(v)), "scale");
        if (!std::isfinite(scale)) pyglue::raise(PyExc_ValueError, "Cannot encode a vector with non-finite entries");
        if (scale == 0.0) pyglue::raise(PyExc_ValueError, "Cannot encode a zero vector");
        // After this the largest magnitude is 1, so the new norm lies between 1 and about
        // sqrt(length) and can neither overflow nor vanish. For [3e200, 4e200] the first norm is
        // infinite; scaling gives [0.75, 1] with norm 1.25, and the first entry still normalises
        // to 0.6. The division makes a new array, so the caller's data is not altered.
        v = v / nb::float_(scale);
        norm = norm_of(v);
    }

    // ceil(log2(length)): the smallest n with 2^n >= length.
    int64_t n = 0;
    while ((int64_t(1) << n) < length) ++n;
    // One entry per qubit is used, and n is always below the length, so the slice has exactly n
    // entries. Length 5 gives n = 3; length 1 gives n = 0 and an empty slice.
    nb::object head = pyglue::slice(v, nb::int_(0), nb::int_((Py_ssize_t) n));
    nb::object magnitudes = imports::np_abs(head / nb::float_(norm));
    nb::list m = nb::borrow<nb::list>(magnitudes.attr("tolist"_n)());
    // Rounding can push a magnitude slightly above 1, where arcsin would return NaN, hence the
    // cap. For [1, 1, 1, 1] the norm is 2, each magnitude is 0.5 and both qubits get
    // 2*arcsin(0.5), about 1.047.
    nb::object angles = imports::np_arcsin(imports::np_minimum(magnitudes, 1.0)) * nb::float_(2.0);
    nb::list theta = nb::borrow<nb::list>(angles.attr("tolist"_n)());

    nb::object circuit = new_circuit(nb::int_(n));
    for (int64_t i = 0; i < n; ++i) {
        // Tests the magnitude, not the angle. A skipped qubit gets no rotation but keeps its place
        // in the chain added below.
        if (!(pyglue::scalar<double>(m[i], "magnitude") > 1e-10)) continue;
        nb::dict params;
        params["angle"_n] = theta[i];
        append(circuit, make_gate(gate_kind::ry, qubit_list(nb::int_(i)), params));
    }
    cnot_chain(circuit, n);
    return circuit;
}

void define_circuits(nb::module_& m) {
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

}  // namespace

NB_MODULE(backend_protocol, m) {
    // NumPy is needed by amplitude_encode_to_circuit; a missing NumPy fails the import, not a later call.
    pyglue::import("numpy");
    // Static, so the logger outlives this initialiser and stays available for the life of the
    // process.
    static pyglue::logger log("korvane.backends.backend_protocol");
    m.attr("logger"_n) = log.object();
    // These steps fill gate_types, quantum_gate and quantum_circuit, which the builder and the
    // ready-made circuits read when called. All three must be set before the import finishes.
    define_backend_type(m);
    define_gate_type(m);
    define_quantum_gate(m);
    define_quantum_circuit(m);
    define_execution_result(m);
    define_backend_capabilities(m);
    define_quantum_backend(m);
    define_circuit_builder(m);
    define_circuits(m);
}
