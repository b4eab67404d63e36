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
#include "model/circuit_kinds.hpp"

#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// ------------------------------------------------------------ module state

pyglue::module_ref this_module;  // `cirq` and `np` are read here at call time

nb::object cirq() { return this_module.attr("cirq"_n); }
nb::object pi() { return this_module.attr("np"_n).attr("pi"_n); }

// ---------------------------------------------------------------- helpers

/// `gate.on(*qubits)`.
nb::object on(nb::handle gate, nb::handle qubits) {
    nb::object args = pyglue::tuple_of(qubits);
    return nb::object(gate.attr("on"_n))(*args);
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
    nb::object ops = pyglue::list_of(nb::object(circuit.attr("all_operations"_n)()));
    return (size_t) PyList_GET_SIZE(ops.ptr());
}

// ------------------------------------------------------------------ rules

nb::list same_gate(nb::handle, nb::handle gate, nb::handle qubits) { return listing({on(gate, qubits)}); }

nb::list decompose_pauli(nb::handle, nb::handle gate, nb::handle qubits) {
    nb::str name = gate_name(gate);
    const pyglue::name* rotation = is(name, "X")   ? &"rx"_n
                                   : is(name, "Y") ? &"ry"_n
                                   : is(name, "Z") ? &"rz"_n
                                                   : nullptr;
    if (!rotation) return listing({on(gate, qubits)});
    return listing({on(cirq().attr(*rotation)(pi()), qubits)});
}

/// H = RY(pi/2) RZ(pi) up to phase: rz(pi) is applied first.
nb::list decompose_h(nb::handle, nb::handle qubits) {
    nb::object c = cirq();
    nb::object first = on(c.attr("rz"_n)(pi()), qubits);
    nb::object second = on(c.attr("ry"_n)(pi() / nb::int_(2)), qubits);
    return listing({first, second});
}

nb::list decompose_cnot(nb::handle, nb::handle qubits) {
    nb::object args = pyglue::tuple_of(qubits);
    return listing({nb::object(cirq().attr("CNOT"_n))(*args)});
}

nb::list decompose_cz(nb::handle, nb::handle qubits) {
    auto [control, target] = pyglue::unpack_pair_compiled(qubits);
    nb::object c = cirq();
    nb::object h = c.attr("H"_n), cnot = c.attr("CNOT"_n);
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
    if (is(name, "Rx")) return checked_rule_result(rule("_decompose_rx"_n)(gate, qubits));
    if (is(name, "Ry")) return checked_rule_result(rule("_decompose_ry"_n)(gate, qubits));
    if (is(name, "Rz")) return checked_rule_result(rule("_decompose_rz"_n)(gate, qubits));
    if (is(name, "X") || is(name, "Y") || is(name, "Z"))
        return checked_rule_result(rule("_decompose_pauli"_n)(gate, qubits));
    if (is(name, "H")) return checked_rule_result(rule("_decompose_h"_n)(qubits));
    if (is(name, "CNOT") || is(name, "CX")) return checked_rule_result(rule("_decompose_cnot"_n)(qubits));
    if (is(name, "CZ")) return checked_rule_result(rule("_decompose_cz"_n)(qubits));
    return listing({on(gate, qubits)});
}

// ---------------------------------------------------------------- compile

nb::object optimize_circuit(nb::handle, nb::object circuit) {
    nb::object c = cirq();
    // Each step starts from the last good circuit; an Exception from a step is discarded with the rest.
    try {
        circuit = c.attr("merge_single_qubit_gates_to_phxz"_n)(circuit);
        circuit = c.attr("drop_empty_moments"_n)(circuit);
        circuit = c.attr("drop_negligible_operations"_n)(circuit, nb::arg("atol") = 1e-08);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return circuit;
}

nb::object compile(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::cirq, "IonQNativeCompiler.compile");
    const size_t before = count_operations(circuit);
    nb::object native = cirq().attr("Circuit"_n)();
    nb::object append = native.attr("append"_n);
    for (nb::handle moment : circuit)
        for (nb::handle op : moment) {
            nb::object gate = op.attr("gate"_n), qubits = op.attr("qubits"_n);
            append(self.attr("_decompose_gate"_n)(gate, qubits));
        }
    if (self.attr("optimization_level"_n) >= nb::int_(2)) native = self.attr("_optimize_circuit"_n)(native);
    const size_t after = count_operations(native);
    for (auto [name, add] : {std::pair{&"circuits_compiled"_n, size_t(1)}, std::pair{&"total_gates_before"_n, before},
                             std::pair{&"total_gates_after"_n, after}}) {
        nb::object v = self.attr(*name);
        v += nb::int_(add);
        self.attr(*name) = v;
    }
    return native;
}

// ------------------------------------------------------------ statistics

nb::object estimate_speedup(nb::handle self) {
    nb::object before = self.attr("total_gates_before"_n), after = self.attr("total_gates_after"_n);
    if (before.equal(nb::int_(0))) return nb::float_(1.0);
    nb::object reduction = nb::int_(1) - after / before;
    return nb::int_(1) / (nb::int_(1) - reduction * nb::float_(0.8));
}

nb::dict stats(nb::handle self) {
    nb::object compiled = self.attr("circuits_compiled"_n);
    nb::dict out;
    out["circuits_compiled"_n] = compiled;
    if (compiled.equal(nb::int_(0))) {
        out["avg_gates_before"_n] = nb::int_(0);
        out["avg_gates_after"_n] = nb::int_(0);
        out["gate_reduction"_n] = nb::int_(0);
        out["estimated_speedup"_n] = nb::float_(1.0);
        return out;
    }
    nb::object before = self.attr("total_gates_before"_n), after = self.attr("total_gates_after"_n);
    nb::object avg_before = before / compiled, avg_after = after / compiled;
    out["total_gates_before"_n] = before;
    out["total_gates_after"_n] = after;
    out["avg_gates_before"_n] = avg_before;
    out["avg_gates_after"_n] = avg_after;
    out["gate_reduction"_n] =
        avg_before > nb::int_(0) ? nb::object(nb::int_(1) - avg_after / avg_before) : nb::object(nb::int_(0));
    out["estimated_speedup"_n] = self.attr("estimate_speedup"_n)();
    out["optimization_level"_n] = self.attr("optimization_level"_n);
    return out;
}

void init(nb::handle self, nb::int_ optimization_level) {
    self.attr("optimization_level"_n) = optimization_level;
    self.attr("circuits_compiled"_n) = nb::int_(0);
    self.attr("total_gates_before"_n) = nb::int_(0);
    self.attr("total_gates_after"_n) = nb::int_(0);
}

// ------------------------------------------------------------ registration

void define_compiler(nb::module_& m) {
    const pyglue::params gate_rule = {"self", "gate", "qubits"}, qubit_rule = {"self", "qubits"};
    pyglue::class_builder(m, "IonQNativeCompiler")
        .doc(
            "Compiles Cirq circuits for IonQ targets: rewrites gates into Cirq rotations, Hadamards and CNOTs, "
            "then simplifies with Cirq's transformers.\n\n"
            "optimization_level 2 or more (levels above 2 act as 2) simplifies after the rewrite; below 2 only "
            "rewrites. Any integer is accepted; other numbers are truncated to one.")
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
    m.attr("np"_n) = pyglue::import("numpy");
    m.attr("cirq"_n) = pyglue::import("cirq");
    define_compiler(m);
}
