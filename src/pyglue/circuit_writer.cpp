/*
 * Appends gates by calling a circuit's add_gate with keyword arguments. The one, pair, triple and
 * rotation calls turn a native gate kind into its GateType member and pack the qubits into a new
 * list, and each goes through add, which makes the Python call. Keyword-name tuples are built once
 * and shared by every writer; new_circuit uses the same helper to construct the circuit.
 */
#include "pyglue/circuit_writer.hpp"

#include "pyglue/core_circuit.hpp"
#include "pyglue/support.hpp"

namespace pyglue {

namespace {

const name add_gate_name{"add_gate"}, angle_name{"angle"};
kept<> targets_kw, targets_parameters_kw, n_qubits_kw;  // keyword-name tuples, made on first use

nb::handle kwnames(kept<>& slot, std::initializer_list<const char*> words) {
    if (!slot.is_set()) {
        nb::object t = checked(PyTuple_New((Py_ssize_t) words.size()));
        Py_ssize_t i = 0;
        // PyTuple_SET_ITEM takes over the reference, hence the release.
        for (const char* w : words)
            PyTuple_SET_ITEM(t.ptr(), i++, checked(PyUnicode_InternFromString(w)).release().ptr());
        slot = t;
    }
    return slot.handle();
}

nb::list listing(std::initializer_list<nb::handle> qubits) {
    nb::list targets;
    for (nb::handle q : qubits) targets.append(q);
    return targets;
}

}  // namespace

circuit_writer::circuit_writer(nb::handle circuit) : add_(circuit.attr(add_gate_name)) {}

void circuit_writer::add(nb::handle gate_type, nb::handle targets, nb::handle parameters) {
    // args holds one positional value, then the keyword values in the order of the names tuple.
    // Without parameters args[2] is null but is not read, because the tuple names only targets.
    PyObject* args[3] = {gate_type.ptr(), targets.ptr(), parameters.ptr()};
    nb::handle names = parameters.is_valid() ? kwnames(targets_parameters_kw, {"targets", "parameters"})
                                             : kwnames(targets_kw, {"targets"});
    checked(PyObject_Vectorcall(add_.ptr(), args, 1, names.ptr()));
}

void circuit_writer::one(native::gate_kind k, nb::handle q) { add(core_gate_type(k), listing({q})); }

void circuit_writer::pair(native::gate_kind k, nb::handle a, nb::handle b) {
    add(core_gate_type(k), listing({a, b}));
}

void circuit_writer::triple(native::gate_kind k, nb::handle a, nb::handle b, nb::handle c) {
    add(core_gate_type(k), listing({a, b, c}));
}

void circuit_writer::rotation(native::gate_kind k, nb::handle q, nb::handle angle) {
    nb::object parameters = checked(PyDict_New());
    if (PyDict_SetItem(parameters.ptr(), angle_name.ptr(), angle.ptr()) < 0) throw nb::python_error();
    add(core_gate_type(k), listing({q}), parameters);
}

void circuit_writer::rotation(native::gate_kind k, nb::handle q, double angle) {
    rotation(k, q, nb::float_(angle));
}

nb::object new_circuit(nb::handle circuit_class, nb::handle n) {
    // Zero positional arguments: n is matched to n_qubits through the names tuple.
    PyObject* args[1] = {n.ptr()};
    return checked(PyObject_Vectorcall(circuit_class.ptr(), args, 0, kwnames(n_qubits_kw, {"n_qubits"}).ptr()));
}

}  // namespace pyglue
