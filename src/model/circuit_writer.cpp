/*
 * Appends gates to a core UnifiedCircuit, avoiding the Python add_gate call where the result can
 * be built natively. The constructor decides once whether the circuit still uses the class's own
 * add_gate; if so, each gate first tries append_directly, which checks the arguments and puts a
 * new Gate straight into the circuit's list. That attempt declines before changing anything, so
 * the same arguments can then go through call() to the real add_gate, which deals with unusual
 * input. The one, pair, triple and rotation helpers only build targets and parameters for these
 * two paths, while append takes a finished gate.
 */
#include "model/circuit_writer.hpp"

#include "model/core_circuit.hpp"
#include "model/gate_maker.hpp"
#include "model/imports.hpp"
#include "pyglue/args.hpp"
#include "pyglue/support.hpp"

namespace model {

using namespace pyglue;

namespace {

const name add_gate_name{"add_gate"}, angle_name{"angle"}, phi_name{"phi"}, gates_name{"gates"},
    n_qubits_name{"n_qubits"};
kept<> targets_kw, targets_parameters_kw, targets_controls_kw, targets_parameters_controls_kw,
    n_qubits_kw;  // keyword-name tuples, made on first use

// The words are used only while the slot is empty, so a given slot must be passed the same words
// at every call.
nb::handle kwnames(kept<>& slot, std::initializer_list<const char*> words) {
    if (!slot.is_set()) {
        nb::object t = checked(PyTuple_New((Py_ssize_t) words.size()));
        Py_ssize_t i = 0;
        // PyTuple_SET_ITEM takes over the reference, hence release(); the list filled in listing()
        // needs Py_NewRef for the same reason, as its handles are only borrowed.
        for (const char* w : words)
            PyTuple_SET_ITEM(t.ptr(), i++, checked(PyUnicode_InternFromString(w)).release().ptr());
        slot = t;
    }
    return slot.handle();
}

nb::object listing(std::initializer_list<nb::handle> qubits) {
    nb::object targets = checked(PyList_New((Py_ssize_t) qubits.size()));
    Py_ssize_t i = 0;
    for (nb::handle q : qubits) PyList_SET_ITEM(targets.ptr(), i++, Py_NewRef(q.ptr()));
    return targets;
}

/// The core model's circuit class, its own add_gate function and a gate_maker bound to its Gate class, read
/// from korvane.core.circuit_model on first use and kept for the life of the process.
struct core_model {
    PyTypeObject* circuit = nullptr;
    PyObject* add_gate = nullptr;
    gate_maker make_gate;
};

const core_model& model() {
    static const core_model m = [] {
        core_model out;
        out.circuit = (PyTypeObject*) imports::circuit_model_unified_circuit.get().ptr();  // held by the table
        // Looking in the class's own dict yields the plain function itself, which the constructor
        // can compare by pointer with the function inside a bound method. An inherited add_gate is
        // not found here.
        nb::object own = find_item(out.circuit->tp_dict, add_gate_name);
        if (!own.is_valid()) raise(PyExc_TypeError, "UnifiedCircuit has no add_gate of its own");
        // The reference is never given back, so the pointer stays valid for those comparisons.
        out.add_gate = own.release().ptr();
        out.make_gate.bind(imports::circuit_model_gate.get());
        return out;
    }();
    return m;
}

/// Whether attributes of instances of `type` are exactly the entries of their instance dict: the generic
/// attribute lookup and no class attribute named `gates` or `n_qubits` (which could be a descriptor).
bool plain_instance_attributes(PyTypeObject* type) {
    return type->tp_getattro == PyBaseObject_Type.tp_getattro && !_PyType_Lookup(type, gates_name.ptr()) &&
           !_PyType_Lookup(type, n_qubits_name.ptr());
}

}  // namespace

circuit_writer::circuit_writer(nb::handle circuit) : circuit_(nb::borrow(circuit)), add_(circuit.attr(add_gate_name)) {
    const core_model& m = model();
    // The direct path needs the exact class, not a subclass, and an add_gate that is the original
    // function bound to this very circuit. An override in a subclass, a replaced class method or
    // an add_gate set on the instance therefore sends every gate through call().
    direct_ = Py_TYPE(circuit.ptr()) == m.circuit && PyMethod_Check(add_.ptr()) &&
              PyMethod_GET_FUNCTION(add_.ptr()) == m.add_gate && PyMethod_GET_SELF(add_.ptr()) == circuit.ptr() &&
              m.make_gate.usable();
    if (direct_ && plain_instance_attributes(m.circuit)) {
        plain_ = true;
        version_ = m.circuit->tp_version_tag;
    }
}

/// Whether the circuit class is unchanged since its attributes were last found plain (a change of the class
/// invalidates its version tag; the check is then made again).
bool circuit_writer::class_unchanged() {
    // The flag is tested along with the number, because a tag means nothing once the class has
    // been modified and its flag cleared.
    PyTypeObject* type = Py_TYPE(circuit_.ptr());
    if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == version_) return true;
    if (!plain_instance_attributes(type)) return false;
    version_ = type->tp_version_tag;
    return true;
}

// An empty result covers both an absent attribute and a failed read. append_directly answers it by
// declining, so add_gate runs and any error comes from the Python code itself.
nb::object circuit_writer::attribute(const name& attribute) {
    try {
        if (plain_ && class_unchanged()) {
            nb::handle dict = instance_dict(circuit_);
            return dict ? find_item(dict, attribute) : nb::object();
        }
        return circuit_.attr(attribute);
    } catch (nb::python_error&) {
        return nb::object();
    }
}

// Both callers have already confirmed an exact list, which the unchecked PyList macros need. With
// width 3, [0, 2] passes, while [3], [-1] and [True] do not, since bool is a subclass of int and
// fails the exact check. An empty list passes.
bool circuit_writer::qubits_within(nb::handle qubits, long long width) {
    const Py_ssize_t size = PyList_GET_SIZE(qubits.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* q = PyList_GET_ITEM(qubits.ptr(), i);
        if (!PyLong_CheckExact(q)) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
        if (overflow || v < 0 || v >= width) return false;
    }
    return true;
}

// Returns false whenever an argument is not of the simple expected form, and does so before the
// circuit is touched; only the append at the end changes it. A new check must go above that
// append, or the fallback could add the gate twice.
bool circuit_writer::append_directly(nb::handle gate_type, nb::handle targets, nb::handle parameters,
                                     bool plain_parameters, nb::handle controls) {
    if (!find_core_gate_kind(gate_type) || !PyList_CheckExact(targets.ptr())) return false;
    const bool controlled = controls.is_valid() && !controls.is_none();
    if (controlled && !PyList_CheckExact(controls.ptr())) return false;
    if (!plain_parameters && parameters.is_valid() && !parameters.is_none()) {
        if (!PyDict_CheckExact(parameters.ptr())) return false;
        for (PyObject* key : {angle_name.ptr(), phi_name.ptr()}) {
            nb::object v = find_item(parameters, key);
            if (v.is_valid() && !v.is_none() && !is_real_number(v)) return false;
        }
    }
    nb::object n = attribute(n_qubits_name);
    if (!n.is_valid() || !PyLong_CheckExact(n.ptr())) return false;
    int overflow = 0;
    if (n.ptr() != width_object_) {  // the width is converted again only when n_qubits is another object
        width_ = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (overflow) return false;
        width_object_ = n.ptr();
        // Holding the object keeps its address from being reused by another integer, which the
        // pointer comparison above depends on.
        width_holder_ = n;
    }
    if (!qubits_within(targets, width_) || (controlled && !qubits_within(controls, width_))) return false;
    // The list is fetched anew for each gate, so a circuit whose gates attribute was reassigned in
    // between gets the gate in its current list.
    nb::object gates = attribute(gates_name);
    if (!gates.is_valid() || !PyList_CheckExact(gates.ptr())) return false;
    nb::object gate = model().make_gate(gate_type, targets, parameters, {}, controlled ? controls : nb::handle());
    nb::borrow<nb::list>(gates).append(gate);
    return true;
}

void circuit_writer::add(nb::handle gate_type, nb::handle targets, nb::handle parameters, nb::handle controls) {
    if (direct_ && append_directly(gate_type, targets, parameters, false, controls)) return;
    call(gate_type, targets, parameters, controls);
}

// Unlike the direct path, this reads gates once, on the first append, and sends later gates to
// that same list object.
void circuit_writer::append(nb::handle gate) {
    if (!gates_.is_valid()) gates_ = circuit_.attr(gates_name);
    append_gate(gates_, gate);
}

// Only the gate type is positional; the rest follow as keywords, so args must be filled in the
// order of the names: targets, parameters, controls. Controls of None are left out, whereas
// parameters of None are passed on, since only a null handle omits them.
void circuit_writer::call(nb::handle gate_type, nb::handle targets, nb::handle parameters, nb::handle controls) {
    const bool controlled = controls.is_valid() && !controls.is_none();
    PyObject* args[4] = {gate_type.ptr(), targets.ptr()};
    size_t n = 2;
    if (parameters.is_valid()) args[n++] = parameters.ptr();
    if (controlled) args[n++] = controls.ptr();
    nb::handle names =
        parameters.is_valid()
            ? (controlled ? kwnames(targets_parameters_controls_kw, {"targets", "parameters", "controls"})
                          : kwnames(targets_parameters_kw, {"targets", "parameters"}))
            : (controlled ? kwnames(targets_controls_kw, {"targets", "controls"}) : kwnames(targets_kw, {"targets"}));
    vectorcall(add_, args, 1, names);
}

void circuit_writer::one(native::gate_kind k, nb::handle q) { add(core_gate_type(k), listing({q})); }

void circuit_writer::pair(native::gate_kind k, nb::handle a, nb::handle b) { add(core_gate_type(k), listing({a, b})); }

void circuit_writer::triple(native::gate_kind k, nb::handle a, nb::handle b, nb::handle c) {
    add(core_gate_type(k), listing({a, b, c}));
}

// An exact Python float lets append_directly skip its parameter checks, as the dict is built here.
// Any other angle, such as an int or a symbol, is checked there and, if declined, goes to add_gate
// with the same targets and dict.
void circuit_writer::rotation(native::gate_kind k, nb::handle q, nb::handle angle) {
    nb::dict parameters;
    parameters[angle_name.handle()] = angle;
    nb::handle type = core_gate_type(k);
    nb::object targets = listing({q});
    // {"angle": a float} needs no check
    if (direct_ && append_directly(type, targets, parameters, PyFloat_CheckExact(angle.ptr()))) return;
    call(type, targets, parameters);
}

void circuit_writer::rotation(native::gate_kind k, nb::handle q, double angle) { rotation(k, q, nb::float_(angle)); }

// The width is passed by keyword with no positional arguments, so circuit_class must accept a
// parameter named n_qubits.
nb::object new_circuit(nb::handle circuit_class, nb::handle n) {
    PyObject* args[1] = {n.ptr()};
    return vectorcall(circuit_class, args, 0, kwnames(n_qubits_kw, {"n_qubits"}));
}

}  // namespace model
