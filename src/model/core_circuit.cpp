// model/core_circuit.cpp: core-model circuits read into native gate lists.
#include "model/core_circuit.hpp"
#include "model/imports.hpp"
#include "pyglue/args.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/support.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <string>

namespace model {

using namespace pyglue;

namespace {

// Turns the Python gates of a circuit into native gate records, and doubles as the check that
// refuses gates a backend cannot run. The width is settled first, then a tuple of the gates is
// walked and read_gate handles one gate at a time: kind, targets, controls, shape, repeats, and
// last the parameter. Kinds are found by the identity of the GateType member, through a table
// built at first use and kept for the process. Reading attributes can run Python code, so the GIL
// must be held throughout.
const name n_qubits_name{"n_qubits"}, gates_name{"gates"}, gate_type_name{"gate_type"}, targets_name{"targets"},
    controls_name{"controls"}, parameters_name{"parameters"}, angle_name{"angle"}, phi_name{"phi"},
    is_symbolic_name{"is_symbolic"}, value_name{"value"}, name_name{"name"};

/// GateType members in native kind order, looked up by name once, and their index by identity.
struct member_table {
    // Strong references that are never released, so a member's address cannot be reused by another
    // object and a match by identity stays valid.
    std::array<PyObject*, native::gate_kind_count> members{};
    identity_index kinds;
};

const member_table& members() {
    // Built at the first call rather than at load time, since it needs the Python module. If a
    // member cannot be read, the exception leaves the table unbuilt and the next call tries again.
    static const member_table table = [] {
        nb::handle gate_type = imports::circuit_model_gate_type.get();
        member_table t;
        for (size_t i = 0; i < t.members.size(); ++i) {
            t.members[i] = nb::object(gate_type.attr(std::string(native::gate_table[i].name).c_str())).release().ptr();
            // The stored number is the position in native::gate_table. find_core_gate_kind casts
            // it straight back to a gate_kind, so that table must keep the order of the enum.
            t.kinds.add(t.members[i], int(i));
        }
        return t;
    }();
    return table;
}

/// Names a gate in messages: "Gate 3 (CNOT)".
std::string label(size_t index, native::gate_kind kind) {
    return "Gate " + std::to_string(index) + " (" + std::string(native::info(kind).name) + ")";
}

/// "Gate 3 (CNOT)" for a core type, "Gate 3 (<str(gate_type)>)" for any other.
std::string label_of(nb::handle gate, size_t index) {
    // Reads gate_type again from the gate. The control checks call this just when they raise, so a
    // good gate doesn't pay for the label.
    nb::object gate_type = gate.attr(gate_type_name);
    if (auto kind = find_core_gate_kind(gate_type)) return label(index, *kind);
    return "Gate " + std::to_string(index) + " (" + str(gate_type) + ")";
}

/// check_gate_controls of `controls`, the gate's truthy controls object.
void check_controls_of(nb::handle gate, nb::handle controls, size_t index, int64_t n_qubits) {
    const std::string count = "; the circuit has " + std::to_string(n_qubits) + " qubits";
    // Takes a list or tuple as it is and collects other iterables into a list. A TypeError means
    // the object cannot be iterated and is reworded below; an error raised while iterating, such
    // as a RuntimeError, goes through unchanged.
    nb::object fast = nb::steal(PySequence_Fast(controls.ptr(), ""));
    if (!fast.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError, label_of(gate, index) + " has the controls " + pyglue::repr(controls) +
                                   ", which are not a list of qubit indices" + count);
    }
    nb::object targets = gate.attr(targets_name);
    nb::object target_items = nb::steal(PySequence_Fast(targets.ptr(), ""));
    if (!target_items.is_valid()) PyErr_Clear();  // the readers report targets that are not a list
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    std::vector<int64_t> seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle c = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        // bool is a subclass of int, so without the first test True would pass as qubit 1.
        if (PyBool_Check(c.ptr()) || !PyIndex_Check(c.ptr()))
            raise(PyExc_TypeError,
                  label_of(gate, index) + " has the control " + pyglue::repr(c) + ", which is not an int" + count);
        nb::object value = pyglue::index(c);
        // Saturating lets a control such as 2**70 fail the range check below instead of raising an
        // overflow error. The message prints the int object, so it still shows the number the
        // caller gave.
        const int64_t q = saturated(value);
        if (q < 0 || q >= n_qubits)
            raise(PyExc_ValueError, label_of(gate, index) + " acts on qubit " + str(value) +
                                        " (a control), outside the " + std::to_string(n_qubits) + "-qubit register");
        if (std::find(seen.begin(), seen.end(), q) != seen.end())
            raise(PyExc_ValueError, label_of(gate, index) + " uses qubit " + str(value) +
                                        " more than once: the control is named twice" + count);
        seen.push_back(q);
        // When the targets could not be listed, the overlap test alone is left out; range and
        // repeats among the controls are still checked.
        if (!target_items.is_valid()) continue;
        for (Py_ssize_t t = 0; t < PySequence_Fast_GET_SIZE(target_items.ptr()); ++t) {
            // Compared with Python equality, so a target 2.0 matches the control 2 and no target
            // has to be converted here. The loop covers the whole target list, including entries
            // beyond the gate's arity that read_gate ignores.
            if (value.equal(nb::handle(PySequence_Fast_GET_ITEM(target_items.ptr(), t))))
                raise(PyExc_ValueError, label_of(gate, index) + " uses qubit " + str(value) +
                                            " more than once: the control is also one of its targets" + count);
        }
    }
}

/// The default of a parameter the converters fill in when a gate leaves it out: MS pi/4, GPI and GPI2 0.
std::optional<double> param_default(native::gate_kind kind) {
    if (kind == native::gate_kind::ms) return std::atan(1.0);
    if (kind == native::gate_kind::gpi || kind == native::gate_kind::gpi2) return 0.0;
    return std::nullopt;
}

// Looks the value up, falls back to the default if allowed, then accepts a real number, a bound
// Parameter or an object that converts to float, in that order. A key that is present with the
// value None is not missing: it gets no default and ends at the last error.
double read_param(nb::handle gate, size_t index, native::gate_kind kind, bool defaults) {
    // Whatever is not an angle is read as phi, so the caller must leave out kinds without a
    // parameter, as read_gate does.
    const bool angle = native::info(kind).param == native::gate_param::angle;
    const name& k = angle ? angle_name : phi_name;
    const char* kname = angle ? "angle" : "phi";
    nb::object params = gate.attr(parameters_name);
    nb::object value;
    if (PyDict_Check(params.ptr())) {
        value = find_item(params, k);
    } else if (!params.is_none()) {
        try {
            // For a mapping that is not a dict, a KeyError means the parameter is missing; other
            // errors propagate.
            value = params[k.handle()];
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
    }
    if (!value.is_valid() && defaults)
        if (auto d = param_default(kind)) return *d;
    if (!value.is_valid()) raise(PyExc_ValueError, label(index, kind) + " has no '" + kname + "' parameter");
    if (is_real_number(value)) return to_float(value);
    // A str or complex value skips the float conversion further down and gets the last message,
    // since neither is an unbound parameter.
    PyObject* v = value.ptr();
    // A Parameter: usable once bound to a number.
    if (nb::hasattr(value, is_symbolic_name)) {
        if (to_bool(value.attr(is_symbolic_name)))
            raise(PyExc_ValueError, label(index, kind) + " has the unbound parameter " +
                                        pyglue::repr(value.attr(name_name)) + " as its " + kname);
        nb::object bound = value.attr(value_name);
        if (is_real_number(bound)) return to_float(bound);
        // The last message then shows the bound value itself and not the Parameter around it.
        value = bound;
    } else if (!PyUnicode_Check(v) && Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_float &&
               !PyComplex_Check(v)) {
        // Another library's parameter (a Qiskit ParameterExpression): a number once its symbols are bound.
        try {
            return to_float(value);
        } catch (nb::python_error& e) {
            // A TypeError or ValueError from the conversion is taken as symbols still unbound.
            // Anything else is a real failure inside the other library and is passed on.
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        }
        raise(PyExc_ValueError,
              label(index, kind) + " has the unbound parameter " + pyglue::str(value) + " as its " + kname);
    }
    raise(PyExc_ValueError,
          label(index, kind) + " has an " + kname + " that is not a real number: " + pyglue::repr(value));
}

/// The qubits of `seq` that a gate reads (at most `limit` of them), range-checked.
void read_qubits(nb::handle seq, size_t limit, const char* what, size_t index, native::gate_kind kind, int n_qubits,
                 std::vector<int>& out) {
    // Appends to `out` without clearing it, so targets and then controls can gather in one vector.
    // Entries past `limit` are not converted or range-checked: a CNOT with targets [0, 1, 99]
    // yields 0 and 1.
    nb::object fast = checked(PySequence_Fast(seq.ptr(), "targets and controls must be sequences of qubits"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t i = 0; i < n && size_t(i) < limit; ++i) {
        nb::handle v = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        const int64_t q = to_saturated_int(v, what);
        if (q < 0 || q >= n_qubits)
            raise(PyExc_ValueError, label(index, kind) + " acts on qubit " + str(to_int_object(v, what)) +
                                        ", outside the " + std::to_string(n_qubits) + "-qubit register");
        // The cast keeps the value, because q has just been found below n_qubits, itself an int.
        out.push_back(int(q));
    }
}

// Gathers targets and then controls in `qubits`, and splits them again by n_targets. `qubits` is
// scratch space from the caller, reused from gate to gate to save allocations; its old content is
// dropped here.
native::gate read_gate(nb::handle g, size_t index, int n_qubits, std::vector<int>& qubits, bool defaults) {
    native::gate out;
    nb::object gate_type = g.attr(gate_type_name);
    std::optional<native::gate_kind> found = find_core_gate_kind(gate_type);
    if (!found && defaults)
        raise(PyExc_ValueError, "Gate " + std::to_string(index) + " has the gate type " + pyglue::repr(gate_type) +
                                    ", which this backend cannot run");
    // core_gate_kind is reached just for an unknown type without `defaults`, where it raises its
    // "No matrix" error.
    const native::gate_kind kind = found ? *found : core_gate_kind(gate_type);
    out.kind = kind;
    const size_t arity = size_t(native::info(kind).arity);

    qubits.clear();
    read_qubits(g.attr(targets_name), arity, "targets", index, kind, n_qubits, qubits);
    // Must be taken before the controls are appended: it marks where targets end and controls
    // begin.
    const size_t n_targets = qubits.size();
    nb::object controls = g.attr(controls_name);
    if (to_bool(controls)) {
        // Runs before the controls are read, so a bad one is reported as a control. It also
        // refuses a control equal to an ignored extra target: CNOT with targets [0, 1, 2] and
        // controls [2] fails here.
        check_controls_of(g, controls, index, n_qubits);
        read_qubits(controls, SIZE_MAX, "controls", index, kind, n_qubits, qubits);
    }

    // The kind left when the gate's own controls move to the control list; gate_kind::count stands
    // for no such kind.
    const native::gate_kind controlled = native::info(kind).controlled;
    if (n_targets == arity) {
        // Enough targets: CNOT with targets [0, 1] and controls [2] keeps 0 and 1 as targets and
        // gets 2 as a further control.
        std::copy(qubits.begin(), qubits.begin() + ptrdiff_t(arity), out.targets.begin());
        out.controls.assign(qubits.begin() + ptrdiff_t(arity), qubits.end());
    } else if (controlled != native::gate_kind::count && n_targets >= 1 && qubits.size() >= arity) {
        // Its last target is the X (or Z) target; every other qubit named is a control.
        out.kind = controlled;
        // For a three-qubit gate with targets [0, 4] and controls [2], `qubits` is 0, 4, 2 and
        // n_targets is 2. Target 0 becomes 4, the controls start as [0], and the insert below adds
        // 2 to give [0, 2].
        out.targets[0] = qubits[n_targets - 1];
        out.controls.assign(qubits.begin(), qubits.begin() + ptrdiff_t(n_targets - 1));
        out.controls.insert(out.controls.end(), qubits.begin() + ptrdiff_t(n_targets), qubits.end());
    } else {
        // A backend's check reports a gate it cannot run as a bad argument, like every other such gate.
        raise(defaults ? PyExc_ValueError : PyExc_IndexError, label(index, kind) + " needs " + std::to_string(arity) +
                                                                  " qubit" + (arity == 1 ? "" : "s") + ", got " +
                                                                  std::to_string(qubits.size()));
    }
    // Also catches repeats within the targets, such as CNOT on [1, 1], which the control check
    // does not look for. It comes after the shape test, so a gate with too few qubits is reported
    // as that first.
    for (size_t i = 0; i < qubits.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (qubits[i] == qubits[j])
                raise(PyExc_ValueError,
                      label(index, kind) + " uses qubit " + std::to_string(qubits[i]) + " more than once");
    if (native::info(kind).param != native::gate_param::none) out.param = read_param(g, index, kind, defaults);
    return out;
}

}  // namespace

std::optional<native::gate_kind> find_core_gate_kind(nb::handle gate_type) {
    // Matches by identity: an object that merely compares equal to a member is not found.
    const int i = members().kinds.find(gate_type.ptr());
    if (i < 0) return std::nullopt;
    return native::gate_kind(i);
}

native::gate_kind core_gate_kind(nb::handle gate_type) {
    if (auto kind = find_core_gate_kind(gate_type)) return *kind;
    raise(PyExc_ValueError, "No matrix for gate type " + str(gate_type));
}

int64_t circuit_width(nb::handle circuit) { return to_int(circuit.attr(n_qubits_name), "n_qubits"); }

int64_t saturated_circuit_width(nb::handle circuit) {
    return to_saturated_int(circuit.attr(n_qubits_name), "n_qubits");
}

/// `n` refused outside [0, limit], as circuit_width(circuit, limit) words it.
static int64_t width_within(int64_t n, int64_t limit) {
    // The number printed is the saturated one, so a width of 2**70 is reported as
    // 9223372036854775807.
    if (n < 0) raise(PyExc_ValueError, "n_qubits must be 0 or more, got " + std::to_string(n));
    if (n > limit) raise(PyExc_ValueError, "n_qubits " + std::to_string(n) + " is too large");
    return n;
}

int64_t circuit_width(nb::handle circuit, int64_t limit) {
    return width_within(saturated_circuit_width(circuit), limit);
}

// A borrowed handle, kept alive by the table. `kind` must be a real kind, since gate_kind::count
// would index past the end.
nb::handle core_gate_type(native::gate_kind kind) { return members().members[size_t(kind)]; }

void check_gate_controls(nb::handle gate, size_t index, int64_t n_qubits) {
    // A gate without the attribute passes here, whereas read_gate lets the AttributeError through.
    nb::object controls = find_attr(gate, controls_name);
    if (controls.is_valid() && to_bool(controls)) check_controls_of(gate, controls, index, n_qubits);
}

void check_controls(nb::handle circuit) {
    const int64_t n = saturated_circuit_width(circuit);
    // A tuple of the gates: reading a gate's attributes runs Python code, which must not change the list.
    nb::tuple gates = tuple_of(circuit.attr(gates_name));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(gates.ptr()); ++i)
        check_gate_controls(PyTuple_GET_ITEM(gates.ptr(), i), size_t(i), n);
}

/// The gates of `circuit` read against the width `n_qubits`.
static native::circuit read_core_gates(nb::handle circuit, int n_qubits, bool defaults) {
    native::circuit c;
    c.n_qubits = n_qubits;
    // A tuple of the gates: reading a gate's attributes runs Python code, which must not pull the list
    // out from under the loop.
    nb::tuple gates = tuple_of(circuit.attr(gates_name));
    const Py_ssize_t count = PyTuple_GET_SIZE(gates.ptr());
    c.gates.reserve(size_t(count));
    std::vector<int> qubits;
    for (Py_ssize_t i = 0; i < count; ++i)
        c.gates.push_back(read_gate(PyTuple_GET_ITEM(gates.ptr(), i), size_t(i), c.n_qubits, qubits, defaults));
    return c;
}

native::circuit read_core_circuit(nb::handle circuit) { return read_core_circuit(circuit, false); }

void check_core_gates(nb::handle circuit) { read_core_circuit(circuit, true); }

native::circuit read_core_circuit(nb::handle circuit, bool defaults) {
    // The limit of INT_MAX is what makes the narrowing to int exact.
    return read_core_gates(circuit, int(circuit_width(circuit, INT_MAX)), defaults);
}

native::circuit read_core_circuit_of_width(nb::handle circuit, int64_t n_qubits) {
    return read_core_gates(circuit, int(width_within(n_qubits, INT_MAX)), false);
}

}  // namespace model
