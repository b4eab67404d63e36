// pyglue/core_circuit.cpp: core-model circuits read into native gate lists.
#include "pyglue/core_circuit.hpp"
#include "pyglue/args.hpp"
#include "pyglue/support.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <string>

namespace pyglue {

namespace {

PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;  // kept for the life of the process
}

struct names {
    PyObject *n_qubits = interned("n_qubits"), *gates = interned("gates"), *gate_type = interned("gate_type"),
             *targets = interned("targets"), *controls = interned("controls"), *parameters = interned("parameters"),
             *angle = interned("angle"), *phi = interned("phi"), *is_symbolic = interned("is_symbolic"),
             *value = interned("value"), *name = interned("name");
};

const names& key() {
    static const names k;
    return k;
}

nb::object attr(nb::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

/// GateType members in native kind order, looked up by name once.
const std::array<PyObject*, native::gate_kind_count>& members() {
    // If the import or a lookup throws, the static stays unset and the next call tries again.
    static const std::array<PyObject*, native::gate_kind_count> table = [] {
        nb::object gate_type = import("korvane.core.circuit_model").attr("GateType");
        std::array<PyObject*, native::gate_kind_count> t{};
        // The index doubles as the gate_kind value, so gate_table must follow the order of that
        // enum. The references are released and never dropped, which keeps each address valid for
        // the identity test in find_core_gate_kind.
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = nb::object(gate_type.attr(std::string(native::gate_table[i].name).c_str())).release().ptr();
        return t;
    }();
    return table;
}

/// Names a gate in messages: "Gate 3 (CNOT)".
std::string label(size_t index, native::gate_kind kind) {
    return "Gate " + std::to_string(index) + " (" + std::string(native::info(kind).name) + ")";
}

/// The default of a parameter the converters fill in when a gate leaves it out: MS pi/4, GPI and GPI2 0.
std::optional<double> param_default(native::gate_kind kind) {
    if (kind == native::gate_kind::ms) return std::atan(1.0);
    if (kind == native::gate_kind::gpi || kind == native::gate_kind::gpi2) return 0.0;
    return std::nullopt;
}

// Looks the value up, then tries in turn the default, a plain number, a bound Parameter and a type
// with its own float conversion; a value that none of them accepts ends in ValueError.
double read_param(nb::handle gate, size_t index, native::gate_kind kind, bool defaults) {
    const bool angle = native::info(kind).param == native::gate_param::angle;
    PyObject* k = angle ? key().angle : key().phi;
    const char* kname = angle ? "angle" : "phi";
    nb::object params = attr(gate, key().parameters);
    PyObject* v = nullptr;
    nb::object held;
    if (PyDict_Check(params.ptr())) {
        // This reference is borrowed from the dict, while PyObject_GetItem below returns a new one
        // that held must own. A null can mean a missing key or a failed lookup, so the error state
        // decides.
        v = PyDict_GetItemWithError(params.ptr(), k);
        if (!v && PyErr_Occurred()) throw nb::python_error();
    } else if (!params.is_none()) {
        v = PyObject_GetItem(params.ptr(), k);
        if (!v) {
            // Only KeyError counts as a missing parameter; anything else the mapping raises
            // propagates.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
        held = nb::steal(v);
    }
    // A default replaces only a missing value: with defaults on, a GPI gate without its parameter
    // reads 0.0, while one whose parameter is a string still fails below.
    if (!v && defaults)
        if (auto d = param_default(kind)) return *d;
    if (!v) raise(PyExc_ValueError, label(index, kind) + " has no '" + kname + "' parameter");
    nb::handle value(v);
    if (is_real_number(value)) return to_float(value, kname);
    // A Parameter: usable once bound to a number.
    if (PyObject_HasAttr(v, key().is_symbolic)) {
        if (to_bool(attr(value, key().is_symbolic)))
            raise(PyExc_ValueError, label(index, kind) + " has the unbound parameter " +
                                        pyglue::repr(attr(value, key().name)) + " as its " + kname);
        nb::object bound = attr(value, key().value);
        if (is_real_number(bound)) return to_float(bound, kname);
        value = bound;
    } else if (!PyUnicode_Check(v) && Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_float &&
               !PyComplex_Check(v)) {
        // Another library's parameter (a Qiskit ParameterExpression): a number once its symbols are bound.
        PyObject* f = PyNumber_Float(v);
        if (f) {
            double out = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
            return out;
        }
        // TypeError and ValueError are taken to mean symbols still unbound; other exceptions, such
        // as KeyboardInterrupt, pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_ValueError, label(index, kind) + " has the unbound parameter " + pyglue::str(value) +
                                    " as its " + kname);
    }
    raise(PyExc_ValueError,
          label(index, kind) + " has an " + kname + " that is not a real number: " + pyglue::repr(value));
}

/// The qubits of `seq` that a gate reads (at most `limit` of them), range-checked.
void read_qubits(nb::handle seq, size_t limit, const char* what, size_t index, native::gate_kind kind, int n_qubits,
                 std::vector<int>& out) {
    nb::object fast = nb::steal(PySequence_Fast(seq.ptr(), "targets and controls must be sequences of qubits"));
    if (!fast.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    // Entries past limit are neither converted nor checked: with limit 1, targets [2, 9] on a
    // 3-qubit register reads just qubit 2.
    for (Py_ssize_t i = 0; i < n && size_t(i) < limit; ++i) {
        nb::handle v = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        // Saturating turns 2**70 into the largest int64, which fails the range check like any
        // other index; the message converts v again to show the exact number.
        const int64_t q = to_saturated_int(v, what);
        if (q < 0 || q >= n_qubits)
            raise(PyExc_ValueError, label(index, kind) + " acts on qubit " + str(to_int_object(v, what)) +
                                        ", outside the " + std::to_string(n_qubits) + "-qubit register");
        out.push_back(int(q));
    }
}

native::gate read_gate(nb::handle g, size_t index, int n_qubits, std::vector<int>& qubits, bool defaults) {
    native::gate out;
    nb::object gate_type = attr(g, key().gate_type);
    std::optional<native::gate_kind> found = find_core_gate_kind(gate_type);
    // With defaults on, an unknown type is reported with the gate's index; otherwise
    // core_gate_kind raises its own ValueError.
    if (!found && defaults)
        raise(PyExc_ValueError, "Gate " + std::to_string(index) + " has the gate type " + pyglue::repr(gate_type) +
                                    ", which this backend cannot run");
    const native::gate_kind kind = found ? *found : core_gate_kind(gate_type);
    out.kind = kind;
    const size_t arity = size_t(native::info(kind).arity);

    // The caller's scratch vector collects targets first and controls after them; n_targets marks
    // the border that the splits below depend on.
    qubits.clear();
    read_qubits(attr(g, key().targets), arity, "targets", index, kind, n_qubits, qubits);
    const size_t n_targets = qubits.size();
    nb::object controls = attr(g, key().controls);
    // Controls that are None or empty are skipped; otherwise every one is read, as SIZE_MAX sets
    // no limit.
    if (to_bool(controls)) read_qubits(controls, SIZE_MAX, "controls", index, kind, n_qubits, qubits);

    const bool x_or_z = kind == native::gate_kind::cnot || kind == native::gate_kind::toffoli ||
                        kind == native::gate_kind::cz;
    if (n_targets == arity) {
        // CNOT with targets [0, 1] and controls [2] keeps its kind: targets 0 and 1, extra control
        // 2.
        std::copy(qubits.begin(), qubits.begin() + ptrdiff_t(arity), out.targets.begin());
        out.controls.assign(qubits.begin() + ptrdiff_t(arity), qubits.end());
    } else if (x_or_z && n_targets >= 1 && qubits.size() >= arity) {
        // Its last target is the X (or Z) target; every other qubit named is a control.
        out.kind = kind == native::gate_kind::cz ? native::gate_kind::z : native::gate_kind::x;
        // Toffoli with targets [3, 4] and controls [0] collects [3, 4, 0]: the gate becomes X on
        // 4, controlled by 3 and 0.
        out.targets[0] = qubits[n_targets - 1];
        out.controls.assign(qubits.begin(), qubits.begin() + ptrdiff_t(n_targets - 1));
        out.controls.insert(out.controls.end(), qubits.begin() + ptrdiff_t(n_targets), qubits.end());
    } else {
        // A backend's check reports a gate it cannot run as a bad argument, like every other such gate.
        raise(defaults ? PyExc_ValueError : PyExc_IndexError, label(index, kind) + " needs " + std::to_string(arity) + " qubit" +
                                    (arity == 1 ? "" : "s") + ", got " + std::to_string(qubits.size()));
    }
    // Targets and controls are compared together, so a qubit that is both target and control is
    // refused as well.
    for (size_t i = 0; i < qubits.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (qubits[i] == qubits[j])
                raise(PyExc_ValueError, label(index, kind) + " uses qubit " + std::to_string(qubits[i]) +
                                            " more than once");
    // kind still holds the gate type as given, even where out.kind became X or Z, so the parameter
    // and messages follow the caller's gate. Reading it last means qubit errors are reported
    // first.
    if (native::info(kind).param != native::gate_param::none) out.param = read_param(g, index, kind, defaults);
    return out;
}

}  // namespace

std::optional<native::gate_kind> find_core_gate_kind(nb::handle gate_type) {
    const auto& table = members();
    // Compares by identity, not equality: an equal object that is not the GateType member itself
    // is not found.
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i] == gate_type.ptr()) return native::gate_kind(i);
    return std::nullopt;
}

native::gate_kind core_gate_kind(nb::handle gate_type) {
    if (auto kind = find_core_gate_kind(gate_type)) return *kind;
    raise(PyExc_ValueError, "No matrix for gate type " + str(gate_type));
}

nb::handle core_gate_type(native::gate_kind kind) { return members()[size_t(kind)]; }

native::circuit read_core_circuit(nb::handle circuit) { return read_core_circuit(circuit, false); }

void check_core_gates(nb::handle circuit) { read_core_circuit(circuit, true); }

// defaults does more than fill in missing parameters: it also changes the text for an unknown gate
// type and turns the IndexError for too few qubits into ValueError. check_core_gates runs the
// whole read this way and drops the circuit, keeping only the errors.
native::circuit read_core_circuit(nb::handle circuit, bool defaults) {
    native::circuit c;
    const int64_t n = to_saturated_int(attr(circuit, key().n_qubits), "n_qubits");
    if (n < 0) raise(PyExc_ValueError, "n_qubits must be 0 or more, got " + std::to_string(n));
    // Tested while n is still 64 bits wide, before the narrowing to int. An n of 0 is accepted,
    // and then any qubit a gate names is out of range.
    if (n > INT_MAX) raise(PyExc_ValueError, "n_qubits " + std::to_string(n) + " is too large");
    c.n_qubits = int(n);
    // A tuple of the gates: reading a gate's attributes runs Python code, which must not pull the list
    // out from under the loop.
    nb::object gates = nb::steal(PySequence_Tuple(attr(circuit, key().gates).ptr()));
    if (!gates.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PyTuple_GET_SIZE(gates.ptr());
    c.gates.reserve(size_t(count));
    std::vector<int> qubits;
    for (Py_ssize_t i = 0; i < count; ++i)
        c.gates.push_back(read_gate(PyTuple_GET_ITEM(gates.ptr(), i), size_t(i), c.n_qubits, qubits, defaults));
    return c;
}

}  // namespace pyglue
