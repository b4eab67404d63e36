// korvane.core.circuit_simplifier: the strategy optimizer for core-model circuits and its passes.
//
// CircuitOptimizer runs a named strategy, a fixed chain of four peephole passes (basic: drop adjacent
// self-inverse pairs and merge adjacent rotations; pattern: H, CNOT, H becomes CZ; commutation: one
// sweep of adjacent swaps; parallelisation: a copy), and records an OptimizationMetrics of the run.
//
// Strategies, passes and predicates are reached through attribute lookup on the optimizer, so a Python
// subclass that overrides one changes every strategy using it. A pass reads each gate's attributes once
// into a gate_view and runs a predicate natively whenever the lookup finds this module's own function;
// only overrides are called per pair of gates. "aggressive" with nothing overridden runs its whole chain
// on one set of views. Results hold the input's gate objects themselves, except the gates a pass creates
// (merged rotations, CZ).
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace nb = nanobind;
using pyglue::call;
using pyglue::intern;

namespace {

// ------------------------------------------------------------ module state


// Interned attribute names and strategy words; kept for the life of the process.
struct names_t {
    PyObject *gate_type, *targets, *controls, *parameters, *angle, *n_qubits, *gates, *depth, *add_gate, *copy;
    PyObject *strategy, *target_backend, *metrics, *lower, *optimize, *get_metrics, *init;
    PyObject *gates_cancel, *try_merge_rotations, *can_commute;
    PyObject *basic_optimization, *aggressive_optimization, *apply_gate_patterns, *commute_gates,
        *ionq_native_optimization, *depth_optimization, *parallelize_gates, *gate_count_optimization,
        *auto_select_strategy;
    PyObject *none, *basic, *aggressive, *ionq_native, *depth_word, *gate_count, *auto_word;
    PyObject *ionq, *simulator, *local;
} names;

// The gate types the passes tell apart; every other type is `other`.
enum class kind : int8_t { other, h, x, y, z, s, t, rx, ry, rz, cnot, swap };

/// GateType members to kinds, found by pointer in a small open-addressing table.
class kind_table {
public:
    void add(PyObject* member, kind k) {
        size_t i = slot(member);
        while (keys_[i]) i = (i + 1) % slots;
        keys_[i] = member;
        kinds_[i] = k;
    }
    kind find(PyObject* type) const {
        for (size_t i = slot(type); keys_[i]; i = (i + 1) % slots)
            if (keys_[i] == type) return kinds_[i];
        return kind::other;
    }

private:
    static constexpr size_t slots = 64;
    static size_t slot(PyObject* p) { return (size_t) ((((uintptr_t) p >> 4) * 0x9E3779B97F4A7C15ull) >> 58); }
    std::array<PyObject*, slots> keys_{};
    std::array<kind, slots> kinds_{};
};

// Classes and members of the core model and of this module, resolved at import.
struct model_t {
    PyObject *circuit, *circuit_dict, *depth_property, *gate, *cz;
    kind_table kinds;
    PyObject* metrics_record;
    PyObject* module_dict;  // this module's globals: CircuitOptimizer is looked up at call time
    // This module's own class and functions, to recognise a lookup that found no override.
    PyObject *optimizer, *optimizer_dict, *init_fn, *optimize_fn;
    PyObject *gates_cancel_fn, *try_merge_fn, *can_commute_fn;
    std::vector<std::pair<PyObject*, PyObject*>> own_methods;  // the passes and predicates of "aggressive"
} model;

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

/// One gate and its attributes, read at most once per pass: `gate_type` when the pass first needs the
/// type, `targets` and `controls` when it first compares the gate. Targets and controls that are exact
/// lists of ints are also held natively in `q` (targets first); anything else is compared through Python.
/// The references are held by the pass_state, so views copy and swap as plain data.
struct gate_view {
    PyObject *gate = nullptr, *type = nullptr, *targets = nullptr, *controls = nullptr;
    kind k = kind::other;
    bool type_read = false, read = false;
    bool has_controls = false;  // controls truthy: None and [] both mean none
    bool targets_native = false, controls_native = false;
    bool in_mask = false;  // every qubit native and below 64, so `mask` is the gate's qubit set
    uint8_t nt = 0, nc = 0;
    uint64_t mask = 0;
    std::array<int32_t, inline_qubits> q;
};

using gate_seq = std::vector<gate_view>;

bool read_ints(PyObject* list, int32_t* out, int capacity, uint8_t& n) {
    if (!PyList_CheckExact(list)) return false;
    Py_ssize_t size = PyList_GET_SIZE(list);
    if (size > capacity) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* v = PyList_GET_ITEM(list, i);
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        long x = PyLong_AsLongAndOverflow(v, &overflow);
        if (overflow || x < INT32_MIN || x > INT32_MAX) return false;
        out[i] = (int32_t) x;
    }
    n = (uint8_t) size;
    return true;
}

// A plain loop: the lists hold a handful of ints, where a call to memcmp costs more than the comparison.
bool equal_ints(const int32_t* a, size_t na, const int32_t* b, size_t nb) {
    if (na != nb) return false;
    for (size_t i = 0; i < na; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool same_targets(const gate_view& a, const gate_view& b) {
    if (a.targets_native && b.targets_native) return equal_ints(a.q.data(), a.nt, b.q.data(), b.nt);
    return py_equal(a.targets, b.targets);
}

/// Equal controls: both empty (None and [] alike), or equal as lists.
bool same_controls(const gate_view& a, const gate_view& b) {
    if (!a.has_controls || !b.has_controls) return a.has_controls == b.has_controls;
    if (a.controls_native && b.controls_native)
        return equal_ints(a.q.data() + a.nt, a.nc, b.q.data() + b.nt, b.nc);
    return py_equal(a.controls, b.controls);
}

/// The qubits a gate touches (targets and controls) as a Python set, for gates `mask` cannot hold.
nb::object qubit_set(const gate_view& v) {
    nb::object s = nb::steal(PySet_New(v.targets));
    if (!s.is_valid()) throw nb::python_error();
    if (v.has_controls) s.attr("update")(nb::handle(v.controls));
    return s;
}

/// The "angle" of a parameters object, or null when it holds none.
nb::object angle_of(nb::handle parameters) {
    if (PyDict_CheckExact(parameters.ptr())) {
        PyObject* v = PyDict_GetItemWithError(parameters.ptr(), names.angle);
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(v);
    }
    nb::object v = parameters.attr("get")(nb::handle(names.angle));
    return v.is_none() ? nb::object() : v;
}

/// One pass's gates and every reference it holds: a snapshot of the input's gate list, the attributes read
/// from the gates and the gates the pass creates, all released when the pass ends. The predicates live
/// here because they read attributes into views on first use.
///
/// The buffers are kept for the next pass on this thread, so passes over large circuits do not fault in
/// fresh pages each time; a pass nested in another (through an override) finds them taken.
class pass_state {
public:
    pass_state() { take_spares(); }
    explicit pass_state(nb::handle circuit) {
        take_spares();
        snapshot_ = nb::steal(PySequence_List(getattr(circuit, names.gates).ptr()));
        if (!snapshot_.is_valid()) throw nb::python_error();
        Py_ssize_t n = PyList_GET_SIZE(snapshot_.ptr());
        seq.resize((size_t) n);
        refs_.reserve((size_t) n);
        for (Py_ssize_t i = 0; i < n; ++i) seq[(size_t) i].gate = PyList_GET_ITEM(snapshot_.ptr(), i);
    }
    ~pass_state() {
        for (PyObject* ref : refs_) Py_DECREF(ref);
        refs_.clear();
        seq.clear();
        if (refs_.capacity() > spare_refs().capacity()) refs_.swap(spare_refs());
        if (seq.capacity() > spare_seq().capacity()) seq.swap(spare_seq());
    }
    pass_state(const pass_state&) = delete;
    pass_state& operator=(const pass_state&) = delete;

    gate_seq seq;

    gate_view view(nb::object gate) {
        gate_view v;
        v.gate = hold(gate.release().ptr());
        return v;
    }

    kind kind_of(gate_view& v) {
        if (!v.type_read) {
            PyObject* type = attribute(v.gate, names.gate_type);
            v.k = model.kinds.find(type);
            // The kind table keeps its members alive; only other types need holding here.
            v.type = v.k == kind::other ? hold(type) : (Py_DECREF(type), type);
            v.type_read = true;
        }
        return v.k;
    }

    gate_view& loaded(gate_view& v) {
        if (v.read) return v;
        kind_of(v);
        v.targets = hold(attribute(v.gate, names.targets));
        PyObject* controls = attribute(v.gate, names.controls);
        v.controls = controls == Py_None ? (Py_DECREF(controls), controls) : hold(controls);  // None outlives us
        v.has_controls = truthy(v.controls);
        v.targets_native = read_ints(v.targets, v.q.data(), inline_qubits, v.nt);
        if (!v.targets_native) v.nt = 0;
        v.controls_native =
            !v.has_controls || read_ints(v.controls, v.q.data() + v.nt, inline_qubits - v.nt, v.nc);
        if (v.targets_native && v.controls_native) {
            v.in_mask = true;
            for (int i = 0; i < v.nt + v.nc && v.in_mask; ++i) {
                v.in_mask = v.q[i] >= 0 && v.q[i] < 64;
                v.mask |= uint64_t(1) << (v.q[i] & 63);
            }
        }
        v.read = true;
        return v;
    }

    bool cancels(gate_view& a, gate_view& b) {
        if (kind_of(a) != kind_of(b) || !self_inverse(a.k)) return false;
        // A controlled gate undoes only the same gate with the very same controls.
        return same_targets(loaded(a), loaded(b)) && same_controls(a, b);
    }

    /// The merged rotation, or null when the pair does not merge.
    nb::object merged(gate_view& a, gate_view& b) {
        if (kind_of(a) != kind_of(b) || !rotation(a.k)) return {};
        if (!same_targets(loaded(a), loaded(b)) || !same_controls(a, b)) return {};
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
        kw[nb::handle(names.gate_type)] = nb::handle(a.type);
        kw[nb::handle(names.targets)] = nb::handle(a.targets);
        kw[nb::handle(names.parameters)] = parameters;
        if (a.has_controls) kw[nb::handle(names.controls)] = nb::handle(a.controls);  // stays controlled
        return nb::handle(model.gate)(**kw);
    }

    bool commutes(gate_view& a, gate_view& b) {
        loaded(a), loaded(b);
        bool disjoint, equal;
        if (a.in_mask && b.in_mask) {
            disjoint = (a.mask & b.mask) == 0;
            equal = a.mask == b.mask;
        } else {
            nb::object s1 = qubit_set(a), s2 = qubit_set(b);
            disjoint = pyglue::to_bool(s1.attr("isdisjoint")(s2));
            equal = py_equal(s1, s2);
        }
        return disjoint || (equal && z_like(a.k) && z_like(b.k));
    }

    /// H[t], CNOT[c, t], H[t] with no controls on any of the three: the CNOT's targets, else null.
    PyObject* cz_targets(gate_view& h1, gate_view& cnot, gate_view& h2) {
        loaded(h1), loaded(cnot), loaded(h2);
        if (h1.has_controls || cnot.has_controls || h2.has_controls) return nullptr;
        if (h1.targets_native && cnot.targets_native && h2.targets_native) {
            if (cnot.nt < 2) return nullptr;
            int32_t t = cnot.q[1];
            bool match = h1.nt == 1 && h1.q[0] == t && h2.nt == 1 && h2.q[0] == t;
            return match ? cnot.targets : nullptr;
        }
        if (length(cnot.targets) < 2) return nullptr;  // a malformed CNOT never matches; read nothing past it
        nb::object t = nb::steal(PySequence_GetItem(cnot.targets, 1));
        if (!t.is_valid()) throw nb::python_error();
        nb::list single;
        single.append(t);
        return py_equal(h1.targets, single) && py_equal(h2.targets, single) ? cnot.targets : nullptr;
    }

private:
    PyObject* hold(PyObject* ref) {
        try {
            refs_.push_back(ref);
        } catch (...) {
            Py_DECREF(ref);
            throw;
        }
        return ref;
    }
    static PyObject* attribute(PyObject* obj, PyObject* name) {
        PyObject* v = PyObject_GetAttr(obj, name);
        if (!v) throw nb::python_error();
        return v;
    }
    void take_spares() {
        seq.swap(spare_seq());
        refs_.swap(spare_refs());
    }
    static gate_seq& spare_seq() {
        static thread_local gate_seq buffer;
        return buffer;
    }
    static std::vector<PyObject*>& spare_refs() {
        static thread_local std::vector<PyObject*> buffer;
        return buffer;
    }

    nb::object snapshot_;
    std::vector<PyObject*> refs_;
};

/// A predicate as a pass finds it on the optimizer: this module's own function runs natively on the
/// views; anything else the lookup finds (an override in a subclass or on the instance) is called with
/// the two gates.
class rule {
public:
    static rule native_rule() { return rule(); }
    rule(nb::handle self, PyObject* name, PyObject* own) {
        nb::object found = getattr(self, name);
        if (!is_own_method(found, self, own)) bound_ = std::move(found);
    }
    bool native() const { return !bound_.is_valid(); }
    nb::object operator()(const gate_view& a, const gate_view& b) const {
        PyObject* args[] = {a.gate, b.gate};
        PyObject* r = PyObject_Vectorcall(bound_.ptr(), args, 2, nullptr);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }
    static bool is_own_method(nb::handle found, nb::handle self, PyObject* own) {
        return PyMethod_Check(found.ptr()) && PyMethod_GET_FUNCTION(found.ptr()) == own &&
               PyMethod_GET_SELF(found.ptr()) == self.ptr();
    }

private:
    rule() = default;
    nb::object bound_;
};

// ----------------------------------------------------------------- passes
//
// Each pass is a stage over a pass_state's views; the Python-visible pass wraps its stage between reading
// the input's gates and filling a new result circuit. Stages that drop gates compact the sequence in
// place (the write position never passes the read position).

void basic_stage(pass_state& p, const rule& cancel, const rule& merge) {
    gate_seq& seq = p.seq;
    size_t n = seq.size(), i = 0, w = 0;
    while (i < n) {
        if (i + 1 < n) {
            bool cancels = cancel.native() ? p.cancels(seq[i], seq[i + 1]) : truthy(cancel(seq[i], seq[i + 1]));
            if (cancels) {
                i += 2;
                continue;
            }
            nb::object merged = merge.native() ? p.merged(seq[i], seq[i + 1]) : merge(seq[i], seq[i + 1]);
            if (merged.is_valid() && !merged.is_none()) {
                seq[w++] = p.view(std::move(merged));
                i += 2;
                continue;
            }
        }
        seq[w++] = seq[i++];
    }
    seq.resize(w);
}

/// `result.add_gate(CZ, targets=...)` builds the CZ as the model builds every gate; the stage takes it
/// back from the end of `result.gates` to place it in sequence.
nb::object make_cz(nb::handle result, PyObject* targets) {
    nb::dict kw;
    kw[nb::handle(names.targets)] = nb::handle(targets);
    getattr(result, names.add_gate)(nb::handle(model.cz), **kw);
    return getattr(result, names.gates).attr("pop")();
}

void pattern_stage(pass_state& p, nb::handle result) {
    gate_seq& seq = p.seq;
    size_t n = seq.size(), i = 0, w = 0;
    while (i < n) {
        if (i + 2 < n && p.kind_of(seq[i]) == kind::h && p.kind_of(seq[i + 1]) == kind::cnot &&
            p.kind_of(seq[i + 2]) == kind::h) {
            if (PyObject* targets = p.cz_targets(seq[i], seq[i + 1], seq[i + 2])) {
                seq[w++] = p.view(make_cz(result, targets));
                i += 3;
                continue;
            }
        }
        seq[w++] = seq[i++];
    }
    seq.resize(w);
}

void commute_stage(pass_state& p, const rule& commutes) {
    // Exactly one sweep. _can_commute is symmetric, so a pair swapped once would commute again in its new
    // order and further sweeps to a fixed point would swap it back and forth forever. One sweep always
    // ends, is deterministic, and still carries a gate right past every successor it commutes with.
    gate_seq& seq = p.seq;
    for (size_t i = 0; i + 1 < seq.size(); ++i) {
        bool swap = commutes.native() ? p.commutes(seq[i], seq[i + 1]) : truthy(commutes(seq[i], seq[i + 1]));
        if (swap) std::swap(seq[i], seq[i + 1]);
    }
}

/// A new circuit with the input's n_qubits, a shallow copy of its parameters and no gates.
nb::object new_result(nb::handle circuit) {
    nb::dict kw;
    kw[nb::handle(names.n_qubits)] = getattr(circuit, names.n_qubits);
    nb::object result = nb::handle(model.circuit)(**kw);
    nb::object parameters = getattr(circuit, names.parameters);
    PyObject* copy = PyDict_CheckExact(parameters.ptr())
                         ? PyDict_Copy(parameters.ptr())
                         : PyObject_CallMethodNoArgs(parameters.ptr(), names.copy);
    if (!copy) throw nb::python_error();
    int rc = PyObject_SetAttr(result.ptr(), names.parameters, copy);
    Py_DECREF(copy);
    if (rc < 0) throw nb::python_error();
    return result;
}

nb::list list_of(const gate_seq& seq) {
    nb::list out = nb::steal<nb::list>(PyList_New((Py_ssize_t) seq.size()));
    for (size_t i = 0; i < seq.size(); ++i) PyList_SET_ITEM(out.ptr(), (Py_ssize_t) i, Py_NewRef(seq[i].gate));
    return out;
}

/// Appends the gates of `seq` to the result circuit's own list.
nb::object fill(nb::object result, const gate_seq& seq) {
    nb::object gates = getattr(result, names.gates);
    if (!PyList_Check(gates.ptr())) {
        gates.attr("extend")(list_of(seq));
        return result;
    }
    for (const gate_view& v : seq)
        if (PyList_Append(gates.ptr(), v.gate) < 0) throw nb::python_error();
    return result;
}


nb::object basic_pass(nb::handle self, nb::handle circuit) {
    nb::object result = new_result(circuit);
    pass_state p(circuit);
    basic_stage(p, rule(self, names.gates_cancel, model.gates_cancel_fn),
                rule(self, names.try_merge_rotations, model.try_merge_fn));
    return fill(result, p.seq);
}

nb::object pattern_pass(nb::handle circuit) {
    nb::object result = new_result(circuit);
    pass_state p(circuit);
    pattern_stage(p, result);
    return fill(result, p.seq);
}

nb::object commute_pass(nb::handle self, nb::handle circuit) {
    nb::object result = new_result(circuit);
    pass_state p(circuit);
    commute_stage(p, rule(self, names.can_commute, model.can_commute_fn));
    if (PyObject_SetAttr(result.ptr(), names.gates, list_of(p.seq).ptr()) < 0) throw nb::python_error();
    return result;
}

nb::object parallelize_pass(nb::handle circuit) {
    nb::object result = new_result(circuit);
    PyObject* gates = PySequence_List(getattr(circuit, names.gates).ptr());
    if (!gates) throw nb::python_error();
    int rc = PyObject_SetAttr(result.ptr(), names.gates, gates);
    Py_DECREF(gates);
    if (rc < 0) throw nb::python_error();
    return result;
}

/// A predicate called directly on two gates.
template <typename F> auto on_pair(const call& a, F f) {
    pass_state p;
    gate_view v1 = p.view(nb::borrow(a[1])), v2 = p.view(nb::borrow(a[2]));
    return f(p, v1, v2);
}

// ------------------------------------------------------------- strategies

bool finds_own(nb::handle self, PyObject* name, PyObject* own) {
    return rule::is_own_method(getattr(self, name), self, own);
}

bool class_holds_own(PyObject* name, PyObject* own) {
    PyObject* found = PyDict_GetItemWithError(model.optimizer_dict, name);
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found == own;
}

/// Whether "aggressive" on `self` would run only this module's own passes and predicates, its last step
/// included, with the model's own `depth`.
bool chain_is_own(nb::handle self, nb::handle inner_class) {
    if (inner_class.ptr() != model.optimizer) return false;
    for (const auto& [name, own] : model.own_methods)
        if (!finds_own(self, name, own) || !class_holds_own(name, own)) return false;
    if (!class_holds_own(names.init, model.init_fn) || !class_holds_own(names.optimize, model.optimize_fn))
        return false;
    PyObject* depth = PyDict_GetItemWithError(model.circuit_dict, names.depth);
    if (!depth && PyErr_Occurred()) throw nb::python_error();
    return depth == model.depth_property;
}

nb::object aggressive(nb::handle self, nb::handle circuit) {
    nb::object inner_class = optimizer_class();
    if (chain_is_own(self, inner_class)) {
        // The intermediate circuits and the inner optimizer (whose metrics are dropped) are never seen by
        // a caller, so when nothing in the chain is overridden it runs on one set of gate views.
        nb::object result = new_result(circuit);
        rule own = rule::native_rule();
        pass_state p(circuit);
        basic_stage(p, own, own);
        pattern_stage(p, result);
        commute_stage(p, own);
        basic_stage(p, own, own);
        return fill(result, p.seq);
    }
    nb::object c = call_method(self, names.basic_optimization, circuit);
    c = call_method(self, names.apply_gate_patterns, c);
    c = call_method(self, names.commute_gates, c);
    nb::dict kw;
    kw[nb::handle(names.strategy)] = nb::handle(names.basic);
    return call_method(inner_class(**kw), names.optimize, c);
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
    text += pyglue::str(self.attr("original_gate_count")) + " \u2192 ";
    text += pyglue::str(self.attr("optimized_gate_count"));
    text += " (" + pyglue::format(self.attr("gate_reduction_percent"), ".1f") + "% reduction)\n  Depth: ";
    text += pyglue::str(self.attr("original_depth")) + " \u2192 " + pyglue::str(self.attr("optimized_depth"));
    text += " (" + pyglue::format(self.attr("depth_reduction_percent"), ".1f") + "% reduction)\n  Changes: -";
    text += pyglue::str(self.attr("gates_removed")) + " gates, +";
    text += pyglue::str(self.attr("gates_added")) + " gates\n)";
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
        "Percentage of gates removed (negative when gates were added; 0.0 for an empty input).",
        pyglue::plain, mod, "OptimizationMetrics.gate_reduction_percent"));
    ns["depth_reduction_percent"] = property(pyglue::function(
        "depth_reduction_percent", {"self"},
        [](const call& a) { return reduction_percent(a[0], "original_depth", "optimized_depth"); },
        "Percentage by which the depth shrank (negative when it grew; 0.0 for depth 0).",
        pyglue::plain, mod, "OptimizationMetrics.depth_reduction_percent"));
    ns["__repr__"] = pyglue::function("__repr__", {"self"}, [](const call& a) { return metrics_text(a[0]); },
                                      nullptr, pyglue::plain, mod, "OptimizationMetrics.__repr__");
    return pyglue::record(m, "OptimizationMetrics",
                          {{"original_gate_count", "int"}, {"optimized_gate_count", "int"}, {"original_depth", "int"},
                           {"optimized_depth", "int"}, {"gates_removed", "int"}, {"gates_added", "int"}},
                          ns);
}

// -------------------------------------------------------------- optimizer

nb::object define_optimizer(nb::module_& m) {
    pyglue::class_builder cls(m, "CircuitOptimizer");
    cls.doc("Optimizes UnifiedCircuit objects by a named strategy.\n\n"
            "Strategies: \"none\", \"basic\", \"aggressive\", \"ionq_native\", \"depth\", \"gate_count\" and\n"
            "\"auto\", which picks one from target_backend. metrics holds the record of the last completed run.");

    cls.def("__init__", {"self", {"strategy", nb::str("auto")}, {"target_backend", nb::none()}},
            [](const call& a) {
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
        return on_pair(a, [](pass_state& p, gate_view& g1, gate_view& g2) {
            return nb::bool_(p.cancels(g1, g2));
        });
    }, "Whether two equal self-inverse gates on the same targets and controls cancel.");
    cls.def("_try_merge_rotations", {"self", "gate1", "gate2"}, [](const call& a) -> nb::object {
        return on_pair(a, [](pass_state& p, gate_view& g1, gate_view& g2) {
            nb::object merged = p.merged(g1, g2);
            return merged.is_valid() ? merged : nb::none();
        });
    }, "One rotation with the summed angle for two equal rotations on the same targets and controls, or None.");
    cls.def("_aggressive_optimization", {"self", "circuit"}, [](const call& a) { return aggressive(a[0], a[1]); },
            "The basic, pattern and commutation passes, then a fresh basic optimizer.");
    cls.def("_apply_gate_patterns", {"self", "circuit"}, [](const call& a) { return pattern_pass(a[1]); },
            "Rewrite H[t], CNOT[c, t], H[t] (none controlled) into CZ[c, t].");
    cls.def("_commute_gates", {"self", "circuit"}, [](const call& a) { return commute_pass(a[0], a[1]); },
            "One sweep of swaps of adjacent gates that commute.");
    cls.def("_can_commute", {"self", "gate1", "gate2"}, [](const call& a) {
        return on_pair(a, [](pass_state& p, gate_view& g1, gate_view& g2) {
            return nb::bool_(p.commutes(g1, g2));
        });
    }, "Whether two gates commute: disjoint qubits, or Z-type gates on the same qubits.");
    cls.def("_ionq_native_optimization", {"self", "circuit"},
            [](const call& a) { return call_method(a[0], names.basic_optimization, a[1]); },
            "The basic pass.");
    cls.def("_depth_optimization", {"self", "circuit"}, [](const call& a) {
        return call_method(a[0], names.parallelize_gates, call_method(a[0], names.aggressive_optimization, a[1]));
    }, "The aggressive strategy, then the parallelisation pass.");
    cls.def("_parallelize_gates", {"self", "circuit"}, [](const call& a) { return parallelize_pass(a[1]); },
            "A new circuit with the same gates in the same order.");
    cls.def("_gate_count_optimization", {"self", "circuit"},
            [](const call& a) { return call_method(a[0], names.aggressive_optimization, a[1]); },
            "The aggressive strategy.");
    return cls.finish();
}

}  // namespace

NB_MODULE(circuit_simplifier, m) {
    m.doc() = "Strategy-based optimization of core-model circuits: CircuitOptimizer, OptimizationMetrics and\n"
              "optimize; importing it attaches UnifiedCircuit.optimize.";
    names = {intern("gate_type"), intern("targets"), intern("controls"), intern("parameters"), intern("angle"),
             intern("n_qubits"), intern("gates"), intern("depth"), intern("add_gate"), intern("copy"),
             intern("strategy"), intern("target_backend"), intern("metrics"), intern("lower"),
             intern("optimize"), intern("get_metrics"), intern("__init__"),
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
    for (const auto& [name, k] : kinds) model.kinds.add(nb::object(gate_type.attr(name)).release().ptr(), k);
    model.module_dict = PyModule_GetDict(m.ptr());

    model.metrics_record = define_metrics(m).release().ptr();
    model.circuit_dict = ((PyTypeObject*) model.circuit)->tp_dict;
    model.depth_property = nb::object(nb::borrow<nb::dict>(model.circuit_dict)["depth"]).release().ptr();
    model.optimizer = define_optimizer(m).release().ptr();
    model.optimizer_dict = ((PyTypeObject*) model.optimizer)->tp_dict;
    auto own = [](PyObject* name) {
        return nb::object(nb::borrow<nb::dict>(model.optimizer_dict)[name]).release().ptr();
    };
    model.init_fn = own(names.init);
    model.optimize_fn = own(names.optimize);
    model.gates_cancel_fn = own(names.gates_cancel);
    model.try_merge_fn = own(names.try_merge_rotations);
    model.can_commute_fn = own(names.can_commute);
    for (PyObject* name : {names.basic_optimization, names.apply_gate_patterns, names.commute_gates,
                           names.gates_cancel, names.try_merge_rotations, names.can_commute})
        model.own_methods.emplace_back(name, own(name));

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
