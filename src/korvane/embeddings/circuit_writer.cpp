/*
 * Turns gate requests into vectorcalls on a circuit's bound add_gate. The one, pair and rotation
 * methods each build a fresh targets list and go through call, which chooses the keyword layout by
 * whether an angle is present. The keyword-name tuples are shared by every writer, and new_circuit
 * uses the same mechanism to construct the circuit.
 */
#include "circuit_writer.hpp"

#include "pyglue/core_circuit.hpp"
#include "pyglue/pyglue.hpp"

namespace korvane::embeddings {

namespace {

const pyglue::name add_gate_name{"add_gate"}, angle_name{"angle"}, n_qubits_name{"n_qubits"};
pyglue::kept<> targets_kw, targets_parameters_kw, n_qubits_kw;  // keyword-name tuples, made on first use

nb::handle kwnames(pyglue::kept<>& slot, std::initializer_list<const char*> words) {
    if (!slot.is_set()) {
        nb::object t = pyglue::checked(PyTuple_New((Py_ssize_t) words.size()));
        Py_ssize_t i = 0;
        for (const char* w : words)
            PyTuple_SET_ITEM(t.ptr(), i++, pyglue::checked(PyUnicode_InternFromString(w)).release().ptr());
        // The slot is filled only once the tuple is complete, so an exception while interning
        // leaves it unset and the next call starts again.
        slot = t;
    }
    return slot.handle();
}

}  // namespace

circuit_writer::circuit_writer(nb::handle circuit) : add_(circuit.attr(add_gate_name)) {}

void circuit_writer::call(native::gate_kind k, nb::handle targets, nb::handle angle) {
    nb::object params;
    PyObject* args[3] = {pyglue::core_gate_type(k).ptr(), targets.ptr(), nullptr};
    nb::handle names;
    // An invalid handle is how one and pair say "no angle"; the parameters keyword is then left
    // out rather than passed as None.
    if (angle.is_valid()) {
        params = pyglue::checked(PyDict_New());
        if (PyDict_SetItem(params.ptr(), angle_name.ptr(), angle.ptr()) < 0) throw nb::python_error();
        args[2] = params.ptr();
        names = kwnames(targets_parameters_kw, {"targets", "parameters"});
    } else {
        names = kwnames(targets_kw, {"targets"});
    }
    // With one positional argument, args[0] is the gate type and names labels the entries after
    // it, so its length must match the slots filled above.
    pyglue::checked(PyObject_Vectorcall(add_.ptr(), args, 1, names.ptr()));
}

void circuit_writer::one(native::gate_kind k, nb::handle q) {
    nb::list targets;
    targets.append(q);
    call(k, targets, nb::handle());
}

void circuit_writer::pair(native::gate_kind k, nb::handle a, nb::handle b) {
    nb::list targets;
    targets.append(a);
    targets.append(b);
    call(k, targets, nb::handle());
}

void circuit_writer::rotation(native::gate_kind k, nb::handle q, nb::handle angle) {
    nb::list targets;
    targets.append(q);
    call(k, targets, angle);
}

void circuit_writer::rotation(native::gate_kind k, nb::handle q, double angle) {
    rotation(k, q, nb::float_(angle));
}

nb::object new_circuit(nb::handle circuit_class, nb::handle n) {
    PyObject* args[1] = {n.ptr()};
    return pyglue::checked(
        PyObject_Vectorcall(circuit_class.ptr(), args, 0, kwnames(n_qubits_kw, {"n_qubits"}).ptr()));
}

int64_t loop_count(nb::handle value) { return pyglue::to_index(value.ptr()); }

}  // namespace korvane::embeddings
