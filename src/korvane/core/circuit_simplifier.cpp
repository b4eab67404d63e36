// korvane.core.circuit_simplifier: the strategy optimizer for core-model circuits and its passes.
//
// CircuitOptimizer runs a named strategy, a fixed chain of four peephole passes (basic: drop adjacent
// self-inverse pairs and merge adjacent rotations; pattern: H, CNOT, H becomes CZ; commutation: one
// sweep of adjacent swaps; parallelisation: a copy), and records an OptimizationMetrics of the run.
//
// Strategies, passes and predicates are reached through attribute lookup on the optimizer, so a Python
// subclass that overrides one changes every strategy using it. A pass reads each gate's attributes once
// into a gate_view and runs a predicate natively whenever the lookup finds this module's own function;
// only overrides are called per pair of gates. Results hold the input's gate objects themselves, except
// the gates a pass creates (merged rotations, CZ).
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace nb = nanobind;
using pyglue::call;

namespace {

// ------------------------------------------------------------ module state

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

// Interned attribute names and strategy words; kept for the life of the process.
struct names_t {
    PyObject *gate_type, *targets, *controls, *parameters, *angle, *n_qubits, *gates, *depth, *add_gate, *copy;
    PyObject *strategy, *target_backend, *metrics, *lower, *optimize, *get_metrics;
    PyObject *gates_cancel, *try_merge_rotations, *can_commute;
    PyObject *basic_optimization, *aggressive_optimization, *apply_gate_patterns, *commute_gates,
        *ionq_native_optimization, *depth_optimization, *parallelize_gates, *gate_count_optimization,
        *auto_select_strategy;
    PyObject *none, *basic, *aggressive, *ionq_native, *depth_word, *gate_count, *auto_word;
    PyObject *ionq, *simulator, *local;
} names;

// The gate types the passes tell apart; every other type is `other`.
enum class kind : int8_t { other, h, x, y, z, s, t, rx, ry, rz, cnot, swap };

// Classes and members of the core model and of this module, resolved at import.
struct model_t {
    PyObject *circuit, *gate, *cz;
    std::vector<std::pair<PyObject*, kind>> kinds;
    PyObject* metrics_record;
    PyObject* module_dict;  // this module's globals: CircuitOptimizer is looked up at call time
    // This module's own predicate functions, to recognise a lookup that found no override.
    PyObject *gates_cancel_fn, *try_merge_fn, *can_commute_fn;
} model;

kind kind_of(PyObject* type) {
    for (const auto& [member, k] : model.kinds)
        if (member == type) return k;
    return kind::other;
}

bool self_inverse(kind k) {
    return k == kind::h || k == kind::x || k == kind::y || k == kind::z || k == kind::cnot || k == kind::swap;
}
bool rotation(kind k) { return k == kind::rx || k == kind::ry || k == kind::rz; }
bool z_like(kind k) { return k == kind::z || k == kind::rz || k == kind::s || k == kind::t; }

// ---------------------------------------------------------------- helpers

nb::object getattr(nb::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

bool truthy(nb::handle value) {
    if (value.ptr() == Py_None) return false;
    if (PyList_CheckExact(value.ptr())) return PyList_GET_SIZE(value.ptr()) != 0;
    return pyglue::to_bool(value);
}

bool py_equal(nb::handle a, nb::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq != 0;
}

Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

nb::object call_method(nb::handle self, PyObject* name, nb::handle arg) {
    PyObject* args[] = {self.ptr(), arg.ptr()};
    PyObject* r = PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object call_method(nb::handle self, PyObject* name) {
    PyObject* args[] = {self.ptr()};
    PyObject* r = PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

/// CircuitOptimizer as this module's globals hold it now.
nb::object optimizer_class() {
    PyObject* cls = PyDict_GetItemString(model.module_dict, "CircuitOptimizer");
    if (!cls) pyglue::raise(PyExc_NameError, "name 'CircuitOptimizer' is not defined");
    return nb::borrow(cls);
}

void check_strategy_args(nb::handle strategy, nb::handle target_backend) {
    pyglue::expect_str(strategy, "strategy");
    if (!target_backend.is_none()) pyglue::expect_str(target_backend, "target_backend");
}

// ------------------------------------------------------------- gate views

constexpr int inline_qubits = 6;

/// One gate's attributes, read once per pass. Targets and controls that are exact lists of ints are also
/// held natively in `q` (targets first); anything else is compared through Python.
struct gate_view {
    PyObject* gate = nullptr;  // borrowed: the pass's working list holds it
    nb::object type, targets, controls;
    kind k = kind::other;
    bool has_controls = false;  // controls truthy: None and [] both mean none
    bool targets_native = false, controls_native = false;
    uint8_t nt = 0, nc = 0;
    std::array<int64_t, inline_qubits> q;
};

bool read_ints(PyObject* seq, int64_t* out, int capacity, uint8_t& n) {
    if (!PyList_CheckExact(seq)) return false;
    Py_ssize_t size = PyList_GET_SIZE(seq);
    if (size > capacity) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* v = PyList_GET_ITEM(seq, i);
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return false;
        out[i] = x;
    }
    n = (uint8_t) size;
    return true;
}

void load(gate_view& v, PyObject* gate) {
    v.gate = gate;
    v.type = getattr(gate, names.gate_type);
    v.k = kind_of(v.type.ptr());
    v.targets = getattr(gate, names.targets);
    v.controls = getattr(gate, names.controls);
    v.has_controls = truthy(v.controls);
    v.targets_native = read_ints(v.targets.ptr(), v.q.data(), inline_qubits, v.nt);
    if (!v.targets_native) v.nt = 0;
    v.controls_native =
        !v.has_controls || read_ints(v.controls.ptr(), v.q.data() + v.nt, inline_qubits - v.nt, v.nc);
}

/// Views loaded on first use, so a pass whose predicates are all overridden reads no attributes itself.
class view_cache {
public:
    explicit view_cache(nb::handle list) : list_(list), views_((size_t) PyList_GET_SIZE(list.ptr())) {}
    gate_view& operator[](size_t i) {
        gate_view& v = views_[i];
        if (!v.gate) load(v, PyList_GET_ITEM(list_.ptr(), (Py_ssize_t) i));
        return v;
    }
    void swap(size_t i, size_t j) { std::swap(views_[i], views_[j]); }

private:
    nb::handle list_;
    std::vector<gate_view> views_;
};

bool same_targets(const gate_view& a, const gate_view& b) {
    if (a.targets_native && b.targets_native)
        return std::equal(a.q.begin(), a.q.begin() + a.nt, b.q.begin(), b.q.begin() + b.nt);
    return py_equal(a.targets, b.targets);
}

/// Equal controls: both empty (None and [] alike), or equal as lists.
bool same_controls(const gate_view& a, const gate_view& b) {
    if (!a.has_controls || !b.has_controls) return a.has_controls == b.has_controls;
    if (a.controls_native && b.controls_native)
        return std::equal(a.q.begin() + a.nt, a.q.begin() + a.nt + a.nc, b.q.begin() + b.nt,
                          b.q.begin() + b.nt + b.nc);
    return py_equal(a.controls, b.controls);
}

/// The qubits a gate touches (targets and controls) as a set: sorted and unique when native,
/// else a Python set.
struct qubit_set {
    bool native = false;
    uint8_t n = 0;
    std::array<int64_t, inline_qubits> q;
    nb::object py;
};

qubit_set qubits_of(const gate_view& v) {
    qubit_set s;
    if (v.targets_native && v.controls_native) {
        s.native = true;
        s.n = (uint8_t) (v.nt + (v.has_controls ? v.nc : 0));
        std::copy(v.q.begin(), v.q.begin() + s.n, s.q.begin());
        std::sort(s.q.begin(), s.q.begin() + s.n);
        s.n = (uint8_t) (std::unique(s.q.begin(), s.q.begin() + s.n) - s.q.begin());
        return s;
    }
    s.py = nb::steal(PySet_New(v.targets.ptr()));
    if (!s.py.is_valid()) throw nb::python_error();
    if (v.has_controls && _PySet_Update(s.py.ptr(), v.controls.ptr()) < 0) throw nb::python_error();
    return s;
}

nb::object as_python(const qubit_set& s) {
    if (!s.native) return s.py;
    nb::object out = nb::steal(PySet_New(nullptr));
    for (int i = 0; i < s.n; ++i)
        if (PySet_Add(out.ptr(), nb::int_(s.q[i]).ptr()) < 0) throw nb::python_error();
    return out;
}

// ------------------------------------------------------------- predicates

bool gates_cancel(const gate_view& a, const gate_view& b) {
    if (!same_targets(a, b)) return false;
    // A controlled gate is the identity's inverse only with the very same controls.
    return a.k == b.k && self_inverse(a.k) && same_controls(a, b);
}

/// The gate's "angle", or null when its parameters are None or hold none.
nb::object angle_of(nb::handle parameters) {
    if (PyDict_CheckExact(parameters.ptr())) {
        PyObject* v = PyDict_GetItemWithError(parameters.ptr(), names.angle);
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(v);
    }
    nb::object v = parameters.attr("get")(nb::handle(names.angle));
    return v.is_none() ? nb::object() : v;
}

/// The merged rotation, or null when the pair does not merge.
nb::object merge_rotations(const gate_view& a, const gate_view& b) {
    if (a.k != b.k || !same_targets(a, b) || !rotation(a.k) || !same_controls(a, b)) return {};
    nb::object p1 = getattr(a.gate, names.parameters), p2 = getattr(b.gate, names.parameters);
    if (p1.is_none() || p2.is_none()) return {};
    nb::object angle1 = angle_of(p1), angle2 = angle_of(p2);
    if (!angle1.is_valid() || !angle2.is_valid()) return {};
    if (!pyglue::is_real_number(angle1) || !pyglue::is_real_number(angle2)) return {};
    PyObject* sum = PyNumber_Add(angle1.ptr(), angle2.ptr());
    if (!sum) throw nb::python_error();
    nb::dict parameters;
    parameters[nb::handle(names.angle)] = nb::steal(sum);
    nb::dict kw;
    kw[nb::handle(names.gate_type)] = a.type;
    kw[nb::handle(names.targets)] = a.targets;
    kw[nb::handle(names.parameters)] = parameters;
    if (a.has_controls) kw[nb::handle(names.controls)] = a.controls;  // the merged gate stays controlled
    return nb::handle(model.gate)(**kw);
}

bool can_commute(const gate_view& a, const gate_view& b) {
    qubit_set s1 = qubits_of(a), s2 = qubits_of(b);
    bool disjoint, equal;
    if (s1.native && s2.native) {
        const int64_t *p = s1.q.data(), *pe = p + s1.n, *r = s2.q.data(), *re = r + s2.n;
        disjoint = true;
        while (p != pe && r != re) {
            if (*p == *r) { disjoint = false; break; }
            *p < *r ? ++p : ++r;
        }
        equal = std::equal(s1.q.begin(), s1.q.begin() + s1.n, s2.q.begin(), s2.q.begin() + s2.n);
    } else {
        nb::object p1 = as_python(s1), p2 = as_python(s2);
        disjoint = pyglue::to_bool(p1.attr("isdisjoint")(p2));
        equal = py_equal(p1, p2);
    }
    if (disjoint) return true;
    return equal && z_like(a.k) && z_like(b.k);
}

/// The predicate a pass calls: this module's own function runs natively on gate views; anything else that
/// the lookup finds (an override in a subclass or on the instance) is called with the two gates.
class predicate {
public:
    predicate(nb::handle self, PyObject* name, PyObject* own) {
        nb::object found = getattr(self, name);
        bool is_own = PyMethod_Check(found.ptr()) && PyMethod_GET_FUNCTION(found.ptr()) == own &&
                      PyMethod_GET_SELF(found.ptr()) == self.ptr();
        if (!is_own) bound_ = std::move(found);
    }
    bool native() const { return !bound_.is_valid(); }
    nb::object operator()(PyObject* gate1, PyObject* gate2) const {
        PyObject* args[] = {gate1, gate2};
        PyObject* r = PyObject_Vectorcall(bound_.ptr(), args, 2, nullptr);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }

private:
    nb::object bound_;
};

// ----------------------------------------------------------------- passes

/// A new circuit with the input's n_qubits, a shallow copy of its parameters and no gates.
nb::object new_result(nb::handle circuit) {
    nb::dict kw;
    kw[nb::handle(names.n_qubits)] = getattr(circuit, names.n_qubits);
    nb::object result = nb::handle(model.circuit)(**kw);
    nb::object parameters = getattr(circuit, names.parameters);
    PyObject* copy = PyDict_CheckExact(parameters.ptr()) ? PyDict_Copy(parameters.ptr())
                                                          : PyObject_CallMethodNoArgs(parameters.ptr(), names.copy);
    if (!copy) throw nb::python_error();
    if (PyObject_SetAttr(result.ptr(), names.parameters, copy) < 0) {
        Py_DECREF(copy);
        throw nb::python_error();
    }
    Py_DECREF(copy);
    return result;
}

nb::list working_copy(nb::handle circuit) {
    PyObject* list = PySequence_List(getattr(circuit, names.gates).ptr());
    if (!list) throw nb::python_error();
    return nb::steal<nb::list>(list);
}

nb::object basic_pass(nb::handle self, nb::handle circuit) {
    nb::object result = new_result(circuit);
    nb::list gates = working_copy(circuit);
    nb::object out = getattr(result, names.gates);
    predicate cancel(self, names.gates_cancel, model.gates_cancel_fn);
    predicate merge(self, names.try_merge_rotations, model.try_merge_fn);
    view_cache views(gates);
    size_t n = (size_t) PyList_GET_SIZE(gates.ptr()), i = 0;
    while (i < n) {
        PyObject* current = PyList_GET_ITEM(gates.ptr(), (Py_ssize_t) i);
        if (i + 1 < n) {
            PyObject* next = PyList_GET_ITEM(gates.ptr(), (Py_ssize_t) i + 1);
            bool cancels = cancel.native() ? gates_cancel(views[i], views[i + 1]) : truthy(cancel(current, next));
            if (cancels) {
                i += 2;
                continue;
            }
            nb::object merged = merge.native() ? merge_rotations(views[i], views[i + 1]) : merge(current, next);
            if (merged.is_valid() && !merged.is_none()) {
                append(out, merged);
                i += 2;
                continue;
            }
        }
        append(out, current);
        ++i;
    }
    return result;
}

/// H[t], CNOT[c, t], H[t] with no controls on any of the three: the CNOT's targets, else null.
nb::object cz_targets(PyObject* h1, PyObject* cnot, PyObject* h2) {
    nb::object targets = getattr(cnot, names.targets);
    if (length(targets) < 2) return {};  // a malformed CNOT never matches
    nb::object t = nb::steal(PySequence_GetItem(targets.ptr(), 1));
    if (!t.is_valid()) throw nb::python_error();
    auto is_single = [&](PyObject* h) {
        nb::object ht = getattr(h, names.targets);
        if (PyList_CheckExact(ht.ptr())) return PyList_GET_SIZE(ht.ptr()) == 1 && py_equal(PyList_GET_ITEM(ht.ptr(), 0), t);
        nb::list single;
        single.append(t);
        return py_equal(ht, single);
    };
    if (!is_single(h1) || !is_single(h2)) return {};
    for (PyObject* g : {h1, cnot, h2})
        if (truthy(getattr(g, names.controls))) return {};
    return targets;
}

nb::object pattern_pass(nb::handle, nb::handle circuit) {
    nb::object result = new_result(circuit);
    nb::list gates = working_copy(circuit);
    nb::object out = getattr(result, names.gates);
    size_t n = (size_t) PyList_GET_SIZE(gates.ptr()), i = 0;
    constexpr int8_t unread = -1;
    std::vector<int8_t> kinds(n, unread);
    auto item = [&](size_t j) { return PyList_GET_ITEM(gates.ptr(), (Py_ssize_t) j); };
    auto kind_at = [&](size_t j) {
        if (kinds[j] == unread) kinds[j] = (int8_t) kind_of(getattr(item(j), names.gate_type).ptr());
        return (kind) kinds[j];
    };
    while (i < n) {
        if (i + 2 < n && kind_at(i) == kind::h && kind_at(i + 1) == kind::cnot && kind_at(i + 2) == kind::h) {
            nb::object targets = cz_targets(item(i), item(i + 1), item(i + 2));
            if (targets.is_valid()) {
                nb::dict kw;
                kw[nb::handle(names.targets)] = targets;
                getattr(result, names.add_gate)(nb::handle(model.cz), **kw);
                i += 3;
                continue;
            }
        }
        append(out, item(i));
        ++i;
    }
    return result;
}

nb::object commute_pass(nb::handle self, nb::handle circuit) {
    nb::object result = new_result(circuit);
    nb::list gates = working_copy(circuit);
    predicate commutes(self, names.can_commute, model.can_commute_fn);
    view_cache views(gates);
    // Exactly one sweep. _can_commute is symmetric, so a pair swapped once would commute again in its new
    // order and further sweeps to a fixed point would swap it back and forth forever. One sweep always
    // ends, is deterministic, and still carries a gate right past every successor it commutes with.
    Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        PyObject* a = PyList_GET_ITEM(gates.ptr(), i);
        PyObject* b = PyList_GET_ITEM(gates.ptr(), i + 1);
        bool swap = commutes.native() ? can_commute(views[(size_t) i], views[(size_t) i + 1]) : truthy(commutes(a, b));
        if (swap) {
            PyList_SET_ITEM(gates.ptr(), i, b);  // a reference-neutral exchange of the two slots
            PyList_SET_ITEM(gates.ptr(), i + 1, a);
            views.swap((size_t) i, (size_t) i + 1);
        }
    }
    if (PyObject_SetAttr(result.ptr(), names.gates, gates.ptr()) < 0) throw nb::python_error();
    return result;
}

nb::object parallelize_pass(nb::handle, nb::handle circuit) {
    nb::object result = new_result(circuit);
    if (PyObject_SetAttr(result.ptr(), names.gates, working_copy(circuit).ptr()) < 0) throw nb::python_error();
    return result;
}

// ------------------------------------------------------------- strategies

nb::object aggressive(nb::handle self, nb::handle circuit) {
    nb::object c = call_method(self, names.basic_optimization, circuit);
    c = call_method(self, names.apply_gate_patterns, c);
    c = call_method(self, names.commute_gates, c);
    nb::dict kw;
    kw[nb::handle(names.strategy)] = nb::handle(names.basic);
    nb::object inner = optimizer_class()(**kw);
    return call_method(inner, names.optimize, c);
}

nb::object run_optimize(nb::handle self, nb::handle circuit) {
    Py_ssize_t before = length(getattr(circuit, names.gates));
    nb::object depth_before = getattr(circuit, names.depth);
    nb::object strategy = getattr(self, names.strategy);
    if (py_equal(strategy, names.auto_word)) strategy = call_method(self, names.auto_select_strategy);

    nb::object result;
    if (py_equal(strategy, names.none))
        result = call_method(circuit, names.copy);
    else if (py_equal(strategy, names.basic))
        result = call_method(self, names.basic_optimization, circuit);
    else if (py_equal(strategy, names.aggressive))
        result = call_method(self, names.aggressive_optimization, circuit);
    else if (py_equal(strategy, names.ionq_native))
        result = call_method(self, names.ionq_native_optimization, circuit);
    else if (py_equal(strategy, names.depth_word))
        result = call_method(self, names.depth_optimization, circuit);
    else if (py_equal(strategy, names.gate_count))
        result = call_method(self, names.gate_count_optimization, circuit);
    else
        pyglue::raise(PyExc_ValueError, "Unknown optimization strategy: " + pyglue::str(strategy));

    Py_ssize_t after = length(getattr(result, names.gates));
    nb::object record = nb::handle(model.metrics_record)(
        nb::int_(before), nb::int_(after), depth_before, getattr(result, names.depth),
        nb::int_(std::max<Py_ssize_t>(0, before - after)), nb::int_(std::max<Py_ssize_t>(0, after - before)));
    if (PyObject_SetAttr(self.ptr(), names.metrics, record.ptr()) < 0) throw nb::python_error();
    return result;
}

nb::object auto_select(nb::handle self) {
    nb::object target = getattr(self, names.target_backend);
    if (target.is_none()) return nb::borrow(names.basic);
    nb::object lowered = call_method(target, names.lower);
    auto contains = [&](PyObject* word) {
        int r = PySequence_Contains(lowered.ptr(), word);
        if (r < 0) throw nb::python_error();
        return r != 0;
    };
    if (contains(names.ionq)) return nb::borrow(names.ionq_native);
    if (contains(names.simulator) || contains(names.local)) return nb::borrow(names.aggressive);
    return nb::borrow(names.basic);
}

// ---------------------------------------------------------------- metrics

/// 100 * (before - after) / before, the product formed first; 0.0 when before is 0.
nb::object reduction_percent(nb::handle self, const char* before_name, const char* after_name) {
    nb::object before = self.attr(before_name), after = self.attr(after_name);
    if (py_equal(before, nb::int_(0))) return nb::float_(0.0);
    return nb::int_(100) * (before - after) / before;
}

nb::object metrics_text(nb::handle self) {
    std::string text = "OptimizationMetrics(\n  Gates: ";
    text += pyglue::str(self.attr("original_gate_count")) + " \u2192 " + pyglue::str(self.attr("optimized_gate_count"));
    text += " (" + pyglue::format(self.attr("gate_reduction_percent"), ".1f") + "% reduction)\n  Depth: ";
    text += pyglue::str(self.attr("original_depth")) + " \u2192 " + pyglue::str(self.attr("optimized_depth"));
    text += " (" + pyglue::format(self.attr("depth_reduction_percent"), ".1f") + "% reduction)\n  Changes: -";
    text += pyglue::str(self.attr("gates_removed")) + " gates, +" + pyglue::str(self.attr("gates_added")) + " gates\n)";
    return nb::str(text.data(), text.size());
}

nb::object define_metrics(nb::module_& m) {
    static pyglue::lazy_import property("builtins", "property");
    const char* mod = "korvane.core.circuit_simplifier";
    nb::dict ns;
    ns["__doc__"] = "Gate counts and depths of one optimization run, before and after.";
    ns["gate_reduction_percent"] = property(pyglue::function(
        "gate_reduction_percent", {"self"},
        [](const call& a) { return reduction_percent(a[0], "original_gate_count", "optimized_gate_count"); },
        "Percentage of gates removed (negative when gates were added; 0.0 for an empty input).", pyglue::plain, mod,
        "OptimizationMetrics.gate_reduction_percent"));
    ns["depth_reduction_percent"] = property(pyglue::function(
        "depth_reduction_percent", {"self"},
        [](const call& a) { return reduction_percent(a[0], "original_depth", "optimized_depth"); },
        "Percentage by which the depth shrank (negative when it grew; 0.0 for depth 0).", pyglue::plain, mod,
        "OptimizationMetrics.depth_reduction_percent"));
    ns["__repr__"] = pyglue::function("__repr__", {"self"}, [](const call& a) { return metrics_text(a[0]); },
                                      nullptr, pyglue::plain, mod, "OptimizationMetrics.__repr__");
    return pyglue::record(m, "OptimizationMetrics",
                          {"original_gate_count", "optimized_gate_count", "original_depth", "optimized_depth",
                           "gates_removed", "gates_added"},
                          ns);
}

// -------------------------------------------------------------- optimizer

nb::object define_optimizer(nb::module_& m) {
    pyglue::class_builder cls(m, "CircuitOptimizer");
    cls.doc("Optimizes UnifiedCircuit objects by a named strategy.\n\n"
            "Strategies: \"none\", \"basic\", \"aggressive\", \"ionq_native\", \"depth\", \"gate_count\" and\n"
            "\"auto\", which picks one from target_backend. metrics holds the record of the last completed run.");

    cls.def("__init__", {"self", {"strategy", nb::str("auto")}, {"target_backend", nb::none()}}, [](const call& a) {
        check_strategy_args(a[1], a[2]);
        a[0].attr("strategy") = a[1];
        a[0].attr("target_backend") = a[2];
        a[0].attr("metrics") = nb::none();
        return nb::none();
    });
    cls.def("optimize", {"self", "circuit"}, [](const call& a) { return run_optimize(a[0], a[1]); },
            "Run the strategy on circuit and return the optimized circuit, a new object; metrics then\n"
            "holds the record of this run. The input circuit is left unchanged.");
    cls.def("get_metrics", {"self"}, [](const call& a) { return getattr(a[0], names.metrics); },
            "The record of the last completed optimize call, or None.");
    cls.def("_auto_select_strategy", {"self"}, [](const call& a) { return auto_select(a[0]); },
            "\"ionq_native\" for an IonQ target, \"aggressive\" for a simulator or local target, else \"basic\".");
    cls.def("_basic_optimization", {"self", "circuit"}, [](const call& a) { return basic_pass(a[0], a[1]); },
            "One left-to-right pass: drop adjacent pairs that cancel, merge adjacent rotations.");
    cls.def("_gates_cancel", {"self", "gate1", "gate2"}, [](const call& a) {
        gate_view v1, v2;
        load(v1, a[1].ptr());
        load(v2, a[2].ptr());
        return nb::bool_(gates_cancel(v1, v2));
    }, "Whether two equal self-inverse gates on the same targets and controls cancel.");
    cls.def("_try_merge_rotations", {"self", "gate1", "gate2"}, [](const call& a) -> nb::object {
        gate_view v1, v2;
        load(v1, a[1].ptr());
        load(v2, a[2].ptr());
        nb::object merged = merge_rotations(v1, v2);
        return merged.is_valid() ? merged : nb::none();
    }, "One rotation with the summed angle for two equal rotations on the same targets and controls, or None.");
    cls.def("_aggressive_optimization", {"self", "circuit"}, [](const call& a) { return aggressive(a[0], a[1]); },
            "The basic, pattern and commutation passes, then a fresh basic optimizer.");
    cls.def("_apply_gate_patterns", {"self", "circuit"}, [](const call& a) { return pattern_pass(a[0], a[1]); },
            "Rewrite H[t], CNOT[c, t], H[t] (none controlled) into CZ[c, t].");
    cls.def("_commute_gates", {"self", "circuit"}, [](const call& a) { return commute_pass(a[0], a[1]); },
            "One sweep of swaps of adjacent gates that commute.");
    cls.def("_can_commute", {"self", "gate1", "gate2"}, [](const call& a) {
        gate_view v1, v2;
        load(v1, a[1].ptr());
        load(v2, a[2].ptr());
        return nb::bool_(can_commute(v1, v2));
    }, "Whether two gates commute: disjoint qubits, or Z-type gates on the same qubits.");
    cls.def("_ionq_native_optimization", {"self", "circuit"},
            [](const call& a) { return call_method(a[0], names.basic_optimization, a[1]); },
            "The basic pass.");
    cls.def("_depth_optimization", {"self", "circuit"}, [](const call& a) {
        return call_method(a[0], names.parallelize_gates, call_method(a[0], names.aggressive_optimization, a[1]));
    }, "The aggressive strategy, then the parallelisation pass.");
    cls.def("_parallelize_gates", {"self", "circuit"}, [](const call& a) { return parallelize_pass(a[0], a[1]); },
            "A new circuit with the same gates in the same order.");
    cls.def("_gate_count_optimization", {"self", "circuit"},
            [](const call& a) { return call_method(a[0], names.aggressive_optimization, a[1]); },
            "The aggressive strategy.");
    return cls.finish();
}

}  // namespace

NB_MODULE(circuit_simplifier, m) {
    m.doc() = "Strategy-based optimization of core-model circuits: CircuitOptimizer, OptimizationMetrics, optimize.";
    names = {intern("gate_type"), intern("targets"), intern("controls"), intern("parameters"), intern("angle"),
             intern("n_qubits"), intern("gates"), intern("depth"), intern("add_gate"), intern("copy"),
             intern("strategy"), intern("target_backend"), intern("metrics"), intern("lower"),
             intern("optimize"), intern("get_metrics"),
             intern("_gates_cancel"), intern("_try_merge_rotations"), intern("_can_commute"),
             intern("_basic_optimization"), intern("_aggressive_optimization"), intern("_apply_gate_patterns"),
             intern("_commute_gates"), intern("_ionq_native_optimization"), intern("_depth_optimization"),
             intern("_parallelize_gates"), intern("_gate_count_optimization"), intern("_auto_select_strategy"),
             intern("none"), intern("basic"), intern("aggressive"), intern("ionq_native"), intern("depth"),
             intern("gate_count"), intern("auto"), intern("ionq"), intern("simulator"), intern("local")};

    nb::module_ core = nb::module_::import_("korvane.core.circuit_model");
    nb::object circuit_cls = core.attr("UnifiedCircuit"), gate_type = core.attr("GateType");
    m.attr("UnifiedCircuit") = circuit_cls;
    m.attr("Gate") = core.attr("Gate");
    m.attr("GateType") = gate_type;
    model.circuit = circuit_cls.inc_ref().ptr();
    model.gate = nb::object(core.attr("Gate")).release().ptr();
    model.cz = nb::object(gate_type.attr("CZ")).release().ptr();
    const std::pair<const char*, kind> kinds[] = {
        {"H", kind::h},     {"X", kind::x},   {"Y", kind::y},   {"Z", kind::z},       {"S", kind::s},
        {"T", kind::t},     {"RX", kind::rx}, {"RY", kind::ry}, {"RZ", kind::rz},     {"CNOT", kind::cnot},
        {"SWAP", kind::swap}};
    for (const auto& [name, k] : kinds) model.kinds.emplace_back(nb::object(gate_type.attr(name)).release().ptr(), k);
    model.module_dict = PyModule_GetDict(m.ptr());

    model.metrics_record = define_metrics(m).release().ptr();
    nb::object optimizer = define_optimizer(m);
    nb::object ns = optimizer.attr("__dict__");
    model.gates_cancel_fn = nb::object(ns["_gates_cancel"]).release().ptr();
    model.try_merge_fn = nb::object(ns["_try_merge_rotations"]).release().ptr();
    model.can_commute_fn = nb::object(ns["_can_commute"]).release().ptr();

    pyglue::def(m, "optimize", {"circuit", {"strategy", nb::str("auto")}, {"target_backend", nb::none()}},
                [](const call& a) {
                    check_strategy_args(a[1], a[2]);
                    nb::dict kw;
                    kw[nb::handle(names.strategy)] = a[1];
                    kw[nb::handle(names.target_backend)] = a[2];
                    nb::object opt = optimizer_class()(**kw);
                    nb::object result = call_method(opt, names.optimize, a[0]);
                    return nb::make_tuple(result, call_method(opt, names.get_metrics));
                },
                "Optimize circuit with a new CircuitOptimizer; return (optimized circuit, metrics record).");

    // The method attached to UnifiedCircuit; created once, so repeated attachment changes nothing visible.
    nb::object optimize_circuit = pyglue::function(
        "optimize_circuit", {"self", {"strategy", nb::str("auto")}, {"target_backend", nb::none()}},
        [](const call& a) {
            check_strategy_args(a[1], a[2]);
            nb::dict kw;
            kw[nb::handle(names.strategy)] = a[1];
            kw[nb::handle(names.target_backend)] = a[2];
            return call_method(optimizer_class()(**kw), names.optimize, a[0]);
        },
        "Return this circuit optimized by a new CircuitOptimizer(strategy, target_backend).", pyglue::plain,
        "korvane.core.circuit_simplifier", "_add_optimize_method.<locals>.optimize_circuit");
    pyglue::def(m, "_add_optimize_method", {}, [optimize_circuit](const call&) {
        nb::handle(model.circuit).attr("optimize") = optimize_circuit;
        return nb::none();
    }, "Attach optimize to UnifiedCircuit.");
    m.attr("_add_optimize_method")();
}
