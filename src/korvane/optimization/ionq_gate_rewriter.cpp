// korvane.optimization.ionq_gate_rewriter: the Cirq compiler for IonQ targets.
//
// IonQNativeCompiler rewrites a Cirq circuit operation by operation, choosing a rule by the gate's printed
// name (the text of str(gate) before its first "("): Pauli gates become rotations by pi, H becomes rz(pi)
// then ry(pi/2), CZ becomes H, CNOT, H on the target, and every other gate is re-applied unchanged. At
// optimization level 2 and above Cirq's transformers simplify the result. It emits no IonQ native gates.
//
// Invariants:
// - `cirq` and `np` are this module's own imports, read from its globals at every call, and so are the
//   Cirq constructors; the rules and hooks are reached through attribute lookup on the instance.
// - The input circuit is never modified; the counters change only at the end of a compile that returned.
// - Everything runs with the GIL held: the work is Cirq's.
#include "pyglue/pyglue.hpp"

#include <string>

namespace nb = nanobind;

namespace {

// ------------------------------------------------------------ module state

struct names_t {
    pyglue::name optimization_level{"optimization_level"}, circuits_compiled{"circuits_compiled"},
        total_gates_before{"total_gates_before"}, total_gates_after{"total_gates_after"};
    pyglue::name gate{"gate"}, qubits{"qubits"}, all_operations{"all_operations"}, append{"append"}, on{"on"};
    pyglue::name cirq{"cirq"}, np{"np"}, pi{"pi"}, rx{"rx"}, ry{"ry"}, rz{"rz"}, h{"H"}, cnot{"CNOT"},
        circuit{"Circuit"}, merge_single_qubit_gates{"merge_single_qubit_gates_to_phxz"},
        drop_empty_moments{"drop_empty_moments"}, drop_negligible_operations{"drop_negligible_operations"},
        atol{"atol"};
    pyglue::name decompose_gate{"_decompose_gate"}, decompose_rx{"_decompose_rx"}, decompose_ry{"_decompose_ry"},
        decompose_rz{"_decompose_rz"}, decompose_pauli{"_decompose_pauli"}, decompose_h{"_decompose_h"},
        decompose_cnot{"_decompose_cnot"}, decompose_cz{"_decompose_cz"}, optimize_circuit{"_optimize_circuit"},
        estimate_speedup{"estimate_speedup"};
    pyglue::name avg_gates_before{"avg_gates_before"}, avg_gates_after{"avg_gates_after"},
        gate_reduction{"gate_reduction"}, estimated_speedup{"estimated_speedup"};
};
const names_t names;

pyglue::module_ref this_module;  // `cirq` and `np` are read here at call time

nb::object cirq() { return this_module.attr(names.cirq); }
nb::object pi() { return this_module.attr(names.np).attr(names.pi); }

// ---------------------------------------------------------------- helpers

/// `gate.on(*qubits)`.
nb::object on(nb::handle gate, nb::handle qubits) {
    nb::object args = pyglue::checked(PySequence_Tuple(qubits.ptr()));
    return pyglue::checked(PyObject_Call(nb::object(gate.attr(names.on)).ptr(), args.ptr(), nullptr));
}

nb::list listing(std::initializer_list<nb::handle> ops) {
    nb::list out;
    for (nb::handle op : ops) out.append(op);
    return out;
}

/// The gate's printed name: str(gate) up to its first "(".
nb::str gate_name(nb::handle gate) {
    nb::str text = nb::str(gate);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t cut = PyUnicode_FindChar(text.ptr(), '(', 0, n, 1);
    if (cut == -2) throw nb::python_error();
    if (cut < 0) return text;
    return nb::steal<nb::str>(pyglue::checked(PyUnicode_Substring(text.ptr(), 0, cut)).release());
}

bool is(nb::handle name, const char* word) { return PyUnicode_CompareWithASCIIString(name.ptr(), word) == 0; }

size_t count_operations(nb::handle circuit) {
    nb::object ops = pyglue::checked(PySequence_List(nb::object(circuit.attr(names.all_operations)()).ptr()));
    return (size_t) PyList_GET_SIZE(ops.ptr());
}

// ------------------------------------------------------------------ rules

nb::list same_gate(nb::handle, nb::handle gate, nb::handle qubits) { return listing({on(gate, qubits)}); }

nb::list decompose_pauli(nb::handle, nb::handle gate, nb::handle qubits) {
    nb::str name = gate_name(gate);
    const pyglue::name* rotation = is(name, "X") ? &names.rx : is(name, "Y") ? &names.ry : is(name, "Z") ? &names.rz : nullptr;
    if (!rotation) return listing({on(gate, qubits)});
    return listing({on(cirq().attr(*rotation)(pi()), qubits)});
}

/// H = RY(pi/2) RZ(pi) up to phase: rz(pi) is applied first.
nb::list decompose_h(nb::handle, nb::handle qubits) {
    nb::object c = cirq();
    nb::object first = on(c.attr(names.rz)(pi()), qubits);
    nb::object second = on(c.attr(names.ry)(pi() / nb::int_(2)), qubits);
    return listing({first, second});
}

nb::list decompose_cnot(nb::handle, nb::handle qubits) {
    nb::object args = pyglue::checked(PySequence_Tuple(qubits.ptr()));
    return listing({pyglue::checked(PyObject_Call(nb::object(cirq().attr(names.cnot)).ptr(), args.ptr(), nullptr))});
}

nb::list decompose_cz(nb::handle, nb::handle qubits) {
    auto [control, target] = pyglue::unpack_pair_compiled(qubits);
    nb::object c = cirq();
    nb::object h = c.attr(names.h), cnot = c.attr(names.cnot);
    return listing({h(target), cnot(control, target), h(target)});
}

// --------------------------------------------------------------- dispatch

nb::object checked_rule_result(nb::object r) {
    if (r.is_none() || PyList_CheckExact(r.ptr())) return r;
    pyglue::raise(PyExc_TypeError, "Expected list, got " + std::string(Py_TYPE(r.ptr())->tp_name).substr(0, 200));
}

nb::object decompose_gate(nb::handle self, nb::handle gate, nb::handle qubits) {
    nb::str name = gate_name(gate);
    auto rule = [&](const pyglue::name& method) { return self.attr(method); };
    if (is(name, "Rx")) return checked_rule_result(rule(names.decompose_rx)(gate, qubits));
    if (is(name, "Ry")) return checked_rule_result(rule(names.decompose_ry)(gate, qubits));
    if (is(name, "Rz")) return checked_rule_result(rule(names.decompose_rz)(gate, qubits));
    if (is(name, "X") || is(name, "Y") || is(name, "Z"))
        return checked_rule_result(rule(names.decompose_pauli)(gate, qubits));
    if (is(name, "H")) return checked_rule_result(rule(names.decompose_h)(qubits));
    if (is(name, "CNOT") || is(name, "CX")) return checked_rule_result(rule(names.decompose_cnot)(qubits));
    if (is(name, "CZ")) return checked_rule_result(rule(names.decompose_cz)(qubits));
    return listing({on(gate, qubits)});
}

// ---------------------------------------------------------------- compile

nb::object optimize_circuit(nb::handle, nb::object circuit) {
    nb::object c = cirq();
    // Each step starts from the last good circuit; an Exception from a step is discarded with the rest.
    try {
        circuit = c.attr(names.merge_single_qubit_gates)(circuit);
        circuit = c.attr(names.drop_empty_moments)(circuit);
        nb::object drop = c.attr(names.drop_negligible_operations);
        nb::dict kwargs;
        kwargs[names.atol] = nb::float_(1e-08);
        circuit = pyglue::checked(PyObject_Call(drop.ptr(), nb::make_tuple(circuit).ptr(), kwargs.ptr()));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return circuit;
}

nb::object compile(nb::handle self, nb::handle circuit) {
    const size_t before = count_operations(circuit);
    nb::object native = cirq().attr(names.circuit)();
    nb::object append = native.attr(names.append);
    for (nb::handle moment : circuit)
        for (nb::handle op : moment) {
            nb::object gate = op.attr(names.gate), qubits = op.attr(names.qubits);
            append(self.attr(names.decompose_gate)(gate, qubits));
        }
    if (self.attr(names.optimization_level) >= nb::int_(2)) native = self.attr(names.optimize_circuit)(native);
    const size_t after = count_operations(native);
    for (auto [name, add] : {std::pair{&names.circuits_compiled, size_t(1)}, std::pair{&names.total_gates_before, before},
                             std::pair{&names.total_gates_after, after}}) {
        nb::object v = self.attr(*name);
        v += nb::int_(add);
        self.attr(*name) = v;
    }
    return native;
}

// ------------------------------------------------------------ statistics

nb::object estimate_speedup(nb::handle self) {
    nb::object before = self.attr(names.total_gates_before), after = self.attr(names.total_gates_after);
    if (before.equal(nb::int_(0))) return nb::float_(1.0);
    nb::object reduction = nb::int_(1) - after / before;
    return nb::int_(1) / (nb::int_(1) - reduction * nb::float_(0.8));
}

nb::dict stats(nb::handle self) {
    nb::object compiled = self.attr(names.circuits_compiled);
    nb::dict out;
    out[names.circuits_compiled] = compiled;
    if (compiled.equal(nb::int_(0))) {
        out[names.avg_gates_before] = nb::int_(0);
        out[names.avg_gates_after] = nb::int_(0);
        out[names.gate_reduction] = nb::int_(0);
        out[names.estimated_speedup] = nb::float_(1.0);
        return out;
    }
    nb::object before = self.attr(names.total_gates_before), after = self.attr(names.total_gates_after);
    nb::object avg_before = before / compiled, avg_after = after / compiled;
    out[names.total_gates_before] = before;
    out[names.total_gates_after] = after;
    out[names.avg_gates_before] = avg_before;
    out[names.avg_gates_after] = avg_after;
    out[names.gate_reduction] = avg_before > nb::int_(0) ? nb::object(nb::int_(1) - avg_after / avg_before)
                                                         : nb::object(nb::int_(0));
    out[names.estimated_speedup] = self.attr(names.estimate_speedup)();
    out[names.optimization_level] = self.attr(names.optimization_level);
    return out;
}

void init(nb::handle self, nb::int_ optimization_level) {
    self.attr(names.optimization_level) = optimization_level;
    self.attr(names.circuits_compiled) = nb::int_(0);
    self.attr(names.total_gates_before) = nb::int_(0);
    self.attr(names.total_gates_after) = nb::int_(0);
}

// ------------------------------------------------------------ registration

void define_compiler(nb::module_& m) {
    const pyglue::params gate_rule = {"self", "gate", "qubits"}, qubit_rule = {"self", "qubits"};
    pyglue::class_builder(m, "IonQNativeCompiler")
        .doc("Compiles Cirq circuits for IonQ targets: rewrites gates into Cirq rotations, Hadamards and CNOTs, "
             "then simplifies with Cirq's transformers.")
        .def("__init__", {"self", {"optimization_level", nb::int_(2)}}, init)
        .def("compile", {"self", "circuit"}, compile, "Rewrites and, at level 2 and above, simplifies a circuit.")
        .def("_decompose_gate", gate_rule, decompose_gate, "The operations replacing one gate, by its printed name.")
        .def("_decompose_rx", gate_rule, same_gate, "The rotation re-applied unchanged.")
        .def("_decompose_ry", gate_rule, same_gate, "The rotation re-applied unchanged.")
        .def("_decompose_rz", gate_rule, same_gate, "The rotation re-applied unchanged.")
        .def("_decompose_pauli", gate_rule, decompose_pauli, "X, Y or Z as a rotation by pi about its axis.")
        .def("_decompose_h", qubit_rule, decompose_h, "H as rz(pi) then ry(pi/2).")
        .def("_decompose_cnot", qubit_rule, decompose_cnot, "Cirq's CNOT on the qubits.")
        .def("_decompose_cz", qubit_rule, decompose_cz, "CZ as H on the target, CNOT, H on the target.")
        .def("_optimize_circuit", {"self", "circuit"}, optimize_circuit,
             "Merges one-qubit gates, drops empty moments and negligible operations; a failing step ends it.")
        .def("estimate_speedup", {"self"}, estimate_speedup, "Estimated speed-up from the gate counts so far.")
        .def("stats", {"self"}, stats, "Compilation statistics.")
        .finish();
}

}  // namespace

NB_MODULE(ionq_gate_rewriter, m) {
    m.doc() = "Cirq compiler for IonQ targets: gate rewriting by printed name and Cirq's simplification.";
    this_module.bind(m);
    m.attr("np") = pyglue::import("numpy");
    m.attr("cirq") = pyglue::import("cirq");
    define_compiler(m);
}
