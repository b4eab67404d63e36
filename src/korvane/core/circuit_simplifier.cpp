// korvane.core.circuit_simplifier: the strategy optimizer for core-model circuits and its passes.
//
// CircuitOptimizer runs a named strategy, a fixed chain of four peephole passes (basic: drop adjacent
// self-inverse pairs and merge adjacent rotations; pattern: H, CNOT, H becomes CZ; commutation: one
// sweep of adjacent swaps; parallelisation: a copy), and records an OptimizationMetrics of the run.
//
// Invariants:
// - Strategies, passes and predicates are reached through attribute lookup on the optimizer, and
//   CircuitOptimizer itself through this module's globals at call time, so a Python subclass or patch that
//   overrides one changes every strategy using it.
// - A pass reads each gate's gate_type, targets and controls at most once, into one of the circuit bridge's gate views,
//   whose references the pass_state holds until the pass ends; a predicate runs natively whenever the lookup
//   finds this module's own function, and only overrides are called per pair of gates. "aggressive" with
//   nothing overridden runs its whole chain on one set of views.
// - Results hold the input's gate objects themselves, except the gates a pass creates (merged rotations, CZ).
// - Everything runs with the GIL held: the passes are Python-object walks.
#include "native/gates.hpp"
#include "model/core_circuit.hpp"
#include "model/gate_views.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_kinds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// ------------------------------------------------------------ module state

// Gate types are native kinds; what the passes ask of a kind is a table indexed by it. Anything that is
// not a core GateType member is model::other_gate_kind, the tables' last entry.
using native::gate_kind;

using model::kind_set;
constexpr auto self_inverse_kinds =
    kind_set({gate_kind::h, gate_kind::x, gate_kind::y, gate_kind::z, gate_kind::cnot, gate_kind::swap});
constexpr auto rotation_kinds = kind_set({gate_kind::rx, gate_kind::ry, gate_kind::rz});
constexpr auto z_like_kinds = kind_set({gate_kind::z, gate_kind::rz, gate_kind::s, gate_kind::t});

bool self_inverse(gate_kind k) { return self_inverse_kinds[size_t(k)]; }
bool rotation(gate_kind k) { return rotation_kinds[size_t(k)]; }
bool z_like(gate_kind k) { return z_like_kinds[size_t(k)]; }

// Classes and members of the core model and of this module, kept from import for the life of the process.
pyglue::record_type metrics_record;  // OptimizationMetrics

struct optimizer_objects {
    pyglue::kept<> circuit, gate, cz, depth_property;
    PyObject* circuit_dict = nullptr;  // UnifiedCircuit's type dict, to see whether `depth` was replaced
    // This module's own class and functions, to recognise a lookup that found no override.
    pyglue::kept<> optimizer, init_fn, optimize_fn, gates_cancel_fn, try_merge_fn, can_commute_fn;
    PyObject* optimizer_dict = nullptr;
    std::vector<std::pair<const pyglue::name*, PyObject*>> own_methods;  // the passes and predicates of "aggressive"
} core_model;
pyglue::module_ref this_module;  // CircuitOptimizer is looked up here at call time

// ---------------------------------------------------------------- helpers

bool truthy(nb::handle value) {
    if (value.is_none()) return false;
    if (PyList_CheckExact(value.ptr())) return PyList_GET_SIZE(value.ptr()) != 0;
    return pyglue::to_bool(value);
}

/// CircuitOptimizer as this module's globals hold it now.
nb::object optimizer_class() { return this_module.attr("CircuitOptimizer"_n); }

void check_strategy_args(nb::handle strategy, nb::handle target_backend) {
    pyglue::expect_str(strategy, "strategy");
    if (!target_backend.is_none()) pyglue::expect_str(target_backend, "target_backend");
}

// ------------------------------------------------------------- predicates
//
// The passes run on the circuit bridge's gate views (model/gate_views.hpp): each gate's gate_type, targets and controls
// are read at most once per pass, and the pass_state holds the references until the pass ends.

using model::gate_seq;
using model::gate_view;
using model::pass_state;

bool cancels(pass_state& p, gate_view& a, gate_view& b) {
    if (p.kind_of(a) != p.kind_of(b) || !self_inverse(a.k)) return false;
    // A controlled gate undoes only the same gate with the very same controls.
    return model::same_targets(p.loaded(a), p.loaded(b)) && model::same_controls(a, b);
}

/// The merged rotation, or null when the pair does not merge.
nb::object merged(pass_state& p, gate_view& a, gate_view& b) {
    if (p.kind_of(a) != p.kind_of(b) || !rotation(a.k)) return {};
    if (!model::same_targets(p.loaded(a), p.loaded(b)) || !model::same_controls(a, b)) return {};
    nb::object p1 = nb::handle(a.gate).attr("parameters"_n), p2 = nb::handle(b.gate).attr("parameters"_n);
    if (p1.is_none() || p2.is_none()) return {};
    nb::object angle1 = model::angle_of(p1), angle2 = model::angle_of(p2);
    if (!angle1.is_valid() || !angle2.is_valid()) return {};
    if (!pyglue::is_real_number(angle1) || !pyglue::is_real_number(angle2)) return {};
    nb::dict parameters;
    parameters["angle"_n] = pyglue::add(angle1, angle2);
    nb::dict kw;
    kw["gate_type"_n] = nb::handle(a.type);
    kw["targets"_n] = nb::handle(a.targets);
    kw["parameters"_n] = parameters;
    if (a.has_controls) kw["controls"_n] = nb::handle(a.controls);  // stays controlled
    return core_model.gate(**kw);
}

bool commutes(pass_state& p, gate_view& a, gate_view& b) {
    p.loaded(a), p.loaded(b);
    bool disjoint, equal;
    if (a.in_mask && b.in_mask) {
        disjoint = (a.mask & b.mask) == 0;
        equal = a.mask == b.mask;
    } else {
        nb::object s1 = model::qubit_set(a), s2 = model::qubit_set(b);
        disjoint = pyglue::to_bool(s1.attr("isdisjoint"_n)(s2));
        equal = nb::handle(s1).equal(s2);
    }
    return disjoint || (equal && z_like(a.k) && z_like(b.k));
}

/// H[t], CNOT[c, t], H[t] with no controls on any of the three: the CNOT's targets, else null.
PyObject* cz_targets(pass_state& p, gate_view& h1, gate_view& cnot, gate_view& h2) {
    p.loaded(h1), p.loaded(cnot), p.loaded(h2);
    if (h1.has_controls || cnot.has_controls || h2.has_controls) return nullptr;
    if (h1.targets_native && cnot.targets_native && h2.targets_native) {
        if (cnot.nt < 2) return nullptr;
        int32_t t = cnot.q[1];
        bool match = h1.nt == 1 && h1.q[0] == t && h2.nt == 1 && h2.q[0] == t;
        return match ? cnot.targets : nullptr;
    }
    // A malformed CNOT never matches; read nothing past it.
    if (nb::len(nb::handle(cnot.targets)) < 2) return nullptr;
    nb::object t = pyglue::item(cnot.targets, 1);
    nb::list single;
    single.append(t);
    return nb::handle(h1.targets).equal(single) && nb::handle(h2.targets).equal(single) ? cnot.targets : nullptr;
}

/// A predicate as a pass finds it on the optimizer: this module's own function runs natively on the
/// views; anything else the lookup finds (an override in a subclass or on the instance) is called with
/// the two gates.
class rule {
public:
    static rule native_rule() { return rule(); }
    rule(nb::handle self, const pyglue::name& name, nb::handle own) {
        nb::object found = self.attr(name);
        if (!pyglue::is_own_method(found, self, own)) bound_ = std::move(found);
    }
    bool native() const { return !bound_.is_valid(); }
    nb::object operator()(const gate_view& a, const gate_view& b) const {
        return bound_(nb::handle(a.gate), nb::handle(b.gate));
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
            bool cancels = cancel.native() ? ::cancels(p, seq[i], seq[i + 1]) : truthy(cancel(seq[i], seq[i + 1]));
            if (cancels) {
                i += 2;
                continue;
            }
            nb::object merged = merge.native() ? ::merged(p, seq[i], seq[i + 1]) : merge(seq[i], seq[i + 1]);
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
    kw["targets"_n] = nb::handle(targets);
    result.attr("add_gate"_n)(core_model.cz.handle(), **kw);
    return nb::object(result.attr("gates"_n)).attr("pop"_n)();
}

void pattern_stage(pass_state& p, nb::handle result) {
    gate_seq& seq = p.seq;
    size_t n = seq.size(), i = 0, w = 0;
    while (i < n) {
        if (i + 2 < n && p.kind_of(seq[i]) == gate_kind::h && p.kind_of(seq[i + 1]) == gate_kind::cnot &&
            p.kind_of(seq[i + 2]) == gate_kind::h) {
            if (PyObject* targets = cz_targets(p, seq[i], seq[i + 1], seq[i + 2])) {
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
        bool swap = commutes.native() ? ::commutes(p, seq[i], seq[i + 1]) : truthy(commutes(seq[i], seq[i + 1]));
        if (swap) std::swap(seq[i], seq[i + 1]);
    }
}

/// A new circuit with the input's n_qubits, a shallow copy of its parameters and no gates.
nb::object new_result(nb::handle circuit) {
    nb::dict kw;
    kw["n_qubits"_n] = circuit.attr("n_qubits"_n);
    nb::object result = core_model.circuit(**kw);
    nb::object parameters = circuit.attr("parameters"_n);
    result.attr("parameters"_n) =
        PyDict_CheckExact(parameters.ptr()) ? nb::object(pyglue::dict_copy(parameters)) : parameters.attr("copy"_n)();
    return result;
}

nb::list list_of(const gate_seq& seq) {
    nb::list out = nb::steal<nb::list>(PyList_New((Py_ssize_t) seq.size()));
    for (size_t i = 0; i < seq.size(); ++i) PyList_SET_ITEM(out.ptr(), (Py_ssize_t) i, Py_NewRef(seq[i].gate));
    return out;
}

/// Appends the gates of `seq` to the result circuit's own list.
nb::object fill(nb::object result, const gate_seq& seq) {
    nb::object gates = result.attr("gates"_n);
    if (!PyList_Check(gates.ptr())) {
        gates.attr("extend"_n)(list_of(seq));
        return result;
    }
    nb::list list = nb::borrow<nb::list>(gates);
    for (const gate_view& v : seq) list.append(nb::handle(v.gate));
    return result;
}

nb::object basic_pass(nb::handle self, nb::handle circuit) {
    nb::object result = new_result(circuit);
    pass_state p(circuit);
    basic_stage(p, rule(self, "_gates_cancel"_n, core_model.gates_cancel_fn),
                rule(self, "_try_merge_rotations"_n, core_model.try_merge_fn));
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
    commute_stage(p, rule(self, "_can_commute"_n, core_model.can_commute_fn));
    result.attr("gates"_n) = list_of(p.seq);
    return result;
}

nb::object parallelize_pass(nb::handle circuit) {
    nb::object result = new_result(circuit);
    result.attr("gates"_n) = pyglue::list_of(circuit.attr("gates"_n));
    return result;
}

/// A predicate called directly on two gates.
template <typename F>
auto on_pair(nb::handle gate1, nb::handle gate2, F f) {
    pass_state p;
    gate_view v1 = p.view(nb::borrow(gate1)), v2 = p.view(nb::borrow(gate2));
    return f(p, v1, v2);
}

// ------------------------------------------------------------- strategies

bool finds_own(nb::handle self, const pyglue::name& name, nb::handle own) {
    return pyglue::is_own_method(self.attr(name), self, own);
}

bool class_holds_own(const pyglue::name& name, nb::handle own) {
    return pyglue::find_item(core_model.optimizer_dict, name).ptr() == own.ptr();
}

/// Whether "aggressive" on `self` would run only this module's own passes and predicates, its last step
/// included, with the model's own `depth`.
bool chain_is_own(nb::handle self, nb::handle inner_class) {
    if (inner_class.ptr() != core_model.optimizer.ptr()) return false;
    for (const auto& [name, own] : core_model.own_methods)
        if (!finds_own(self, *name, own) || !class_holds_own(*name, own)) return false;
    if (!class_holds_own("__init__"_n, core_model.init_fn) || !class_holds_own("optimize"_n, core_model.optimize_fn))
        return false;
    return pyglue::find_item(core_model.circuit_dict, "depth"_n).ptr() == core_model.depth_property.ptr();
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
    nb::object c = self.attr("_basic_optimization"_n)(circuit);
    c = self.attr("_apply_gate_patterns"_n)(c);
    c = self.attr("_commute_gates"_n)(c);
    nb::dict kw;
    kw["strategy"_n] = "basic"_n.handle();
    return inner_class(**kw).attr("optimize"_n)(c);
}

nb::object run_optimize(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CircuitOptimizer.optimize");
    Py_ssize_t before = Py_ssize_t(nb::len(nb::object(circuit.attr("gates"_n))));
    nb::object depth_before = circuit.attr("depth"_n);
    nb::object strategy = self.attr("strategy"_n);
    if (strategy.equal("auto"_n.handle())) strategy = self.attr("_auto_select_strategy"_n)();

    nb::object result;
    if (strategy.equal("none"_n.handle()))
        result = circuit.attr("copy"_n)();
    else if (strategy.equal("basic"_n.handle()))
        result = self.attr("_basic_optimization"_n)(circuit);
    else if (strategy.equal("aggressive"_n.handle()))
        result = self.attr("_aggressive_optimization"_n)(circuit);
    else if (strategy.equal("ionq_native"_n.handle()))
        result = self.attr("_ionq_native_optimization"_n)(circuit);
    else if (strategy.equal("depth"_n.handle()))
        result = self.attr("_depth_optimization"_n)(circuit);
    else if (strategy.equal("gate_count"_n.handle()))
        result = self.attr("_gate_count_optimization"_n)(circuit);
    else
        pyglue::raise(PyExc_ValueError, "Unknown optimization strategy: " + pyglue::str(strategy));

    Py_ssize_t after = Py_ssize_t(nb::len(nb::object(result.attr("gates"_n))));
    self.attr("metrics"_n) = metrics_record.make(
        {nb::int_(before), nb::int_(after), depth_before, nb::object(result.attr("depth"_n)),
         nb::int_(std::max<Py_ssize_t>(0, before - after)), nb::int_(std::max<Py_ssize_t>(0, after - before))});
    return result;
}

nb::object auto_select(nb::handle self) {
    nb::object target = self.attr("target_backend"_n);
    if (target.is_none()) return nb::borrow("basic"_n);
    nb::object lowered = target.attr("lower"_n)();
    if (pyglue::contains(lowered, "ionq"_n)) return nb::borrow("ionq_native"_n);
    if (pyglue::contains(lowered, "simulator"_n) || pyglue::contains(lowered, "local"_n))
        return nb::borrow("aggressive"_n);
    return nb::borrow("basic"_n);
}

// ---------------------------------------------------------------- metrics

/// 100 * (before - after) / before, the product formed first; 0.0 when before is 0.
nb::object reduction_percent(nb::handle self, const char* before_name, const char* after_name) {
    nb::object before = self.attr(before_name), after = self.attr(after_name);
    if (before.equal(nb::int_(0))) return nb::float_(0.0);
    return nb::int_(100) * (before - after) / before;
}

nb::object metrics_text(nb::handle self) {
    std::string text = "OptimizationMetrics(\n  Gates: ";
    text += pyglue::str(self.attr("original_gate_count"_n)) + " \u2192 ";
    text += pyglue::str(self.attr("optimized_gate_count"_n));
    text += " (" + pyglue::format(self.attr("gate_reduction_percent"_n), ".1f") + "% reduction)\n  Depth: ";
    text += pyglue::str(self.attr("original_depth"_n)) + " \u2192 " + pyglue::str(self.attr("optimized_depth"_n));
    text += " (" + pyglue::format(self.attr("depth_reduction_percent"_n), ".1f") + "% reduction)\n  Changes: -";
    text += pyglue::str(self.attr("gates_removed"_n)) + " gates, +";
    text += pyglue::str(self.attr("gates_added"_n)) + " gates\n)";
    return nb::str(text.data(), text.size());
}

void define_metrics(nb::module_& m) {
    metrics_record =
        pyglue::record_builder(m, "OptimizationMetrics")
            .doc("Gate counts and depths of one optimization run, before and after.")
            .fields({{"original_gate_count", "int"},
                     {"optimized_gate_count", "int"},
                     {"original_depth", "int"},
                     {"optimized_depth", "int"},
                     {"gates_removed", "int"},
                     {"gates_added", "int"}})
            .def_property(
                "gate_reduction_percent",
                [](nb::handle self) { return reduction_percent(self, "original_gate_count", "optimized_gate_count"); },
                "Percentage of gates removed (negative when gates were added; 0.0 for an empty input).")
            .def_property(
                "depth_reduction_percent",
                [](nb::handle self) { return reduction_percent(self, "original_depth", "optimized_depth"); },
                "Percentage by which the depth shrank (negative when it grew; 0.0 for depth 0).")
            .def("__repr__", {"self"}, metrics_text)
            .finish();
}

// -------------------------------------------------------------- optimizer

void optimizer_init(nb::handle self, nb::handle strategy, nb::handle target_backend) {
    check_strategy_args(strategy, target_backend);
    self.attr("strategy"_n) = strategy;
    self.attr("target_backend"_n) = target_backend;
    self.attr("metrics"_n) = nb::none();
}

bool gates_cancel(nb::handle, nb::handle gate1, nb::handle gate2) {
    return on_pair(gate1, gate2, [](pass_state& p, gate_view& g1, gate_view& g2) { return cancels(p, g1, g2); });
}

nb::object try_merge_rotations(nb::handle, nb::handle gate1, nb::handle gate2) {
    return on_pair(gate1, gate2, [](pass_state& p, gate_view& g1, gate_view& g2) -> nb::object {
        nb::object m = merged(p, g1, g2);
        return m.is_valid() ? m : nb::none();
    });
}

bool can_commute(nb::handle, nb::handle gate1, nb::handle gate2) {
    return on_pair(gate1, gate2, [](pass_state& p, gate_view& g1, gate_view& g2) { return commutes(p, g1, g2); });
}

void define_optimizer(nb::module_& m) {
    pyglue::class_builder cls(m, "CircuitOptimizer");
    cls.doc(
           "Optimizes UnifiedCircuit objects by a named strategy.\n\n"
           "Strategies: \"none\", \"basic\", \"aggressive\", \"ionq_native\", \"depth\", \"gate_count\" and\n"
           "\"auto\", which picks one from target_backend. metrics holds the record of the last completed run.")
        .def("__init__", {"self", {"strategy", nb::str("auto")}, {"target_backend", nb::none()}}, optimizer_init)
        .def("optimize", {"self", "circuit"}, run_optimize,
             "Run the strategy on circuit and return the optimized circuit, a new object; metrics then\n"
             "holds the record of this run. The input circuit is left unchanged.")
        .def(
            "get_metrics", {"self"}, [](nb::handle self) { return self.attr("metrics"_n); },
            "The record of the last completed optimize call, or None.")
        .def("_auto_select_strategy", {"self"}, auto_select,
             "\"ionq_native\" for an IonQ target, \"aggressive\" for a simulator or local target, else \"basic\".")
        .def("_basic_optimization", {"self", "circuit"}, basic_pass,
             "One left-to-right pass: drop adjacent pairs that cancel, merge adjacent rotations.")
        .def("_gates_cancel", {"self", "gate1", "gate2"}, gates_cancel,
             "Whether two equal self-inverse gates on the same targets and controls cancel.")
        .def("_try_merge_rotations", {"self", "gate1", "gate2"}, try_merge_rotations,
             "One rotation with the summed angle for two equal rotations on the same targets and controls, or None.")
        .def("_aggressive_optimization", {"self", "circuit"}, aggressive,
             "The basic, pattern and commutation passes, then a fresh basic optimizer.")
        .def(
            "_apply_gate_patterns", {"self", "circuit"},
            [](nb::handle, nb::handle circuit) { return pattern_pass(circuit); },
            "Rewrite H[t], CNOT[c, t], H[t] (none controlled) into CZ[c, t].")
        .def("_commute_gates", {"self", "circuit"}, commute_pass, "One sweep of swaps of adjacent gates that commute.")
        .def("_can_commute", {"self", "gate1", "gate2"}, can_commute,
             "Whether two gates commute: disjoint qubits, or Z-type gates on the same qubits.")
        .def(
            "_ionq_native_optimization", {"self", "circuit"},
            [](nb::handle self, nb::handle circuit) { return self.attr("_basic_optimization"_n)(circuit); },
            "The basic pass.")
        .def(
            "_depth_optimization", {"self", "circuit"},
            [](nb::handle self, nb::handle circuit) {
                return self.attr("_parallelize_gates"_n)(self.attr("_aggressive_optimization"_n)(circuit));
            },
            "The aggressive strategy, then the parallelisation pass.")
        .def(
            "_parallelize_gates", {"self", "circuit"},
            [](nb::handle, nb::handle circuit) { return parallelize_pass(circuit); },
            "A new circuit with the same gates in the same order.")
        .def(
            "_gate_count_optimization", {"self", "circuit"},
            [](nb::handle self, nb::handle circuit) { return self.attr("_aggressive_optimization"_n)(circuit); },
            "The aggressive strategy.");
    nb::object optimizer = cls.finish();

    // What the fast paths compare lookups against: this class's own functions and the model's `depth`.
    core_model.optimizer = optimizer;
    core_model.optimizer_dict = ((PyTypeObject*) optimizer.ptr())->tp_dict;
    auto own = [](const pyglue::name& name) { return pyglue::find_item(core_model.optimizer_dict, name); };
    core_model.init_fn = own("__init__"_n);
    core_model.optimize_fn = own("optimize"_n);
    core_model.gates_cancel_fn = own("_gates_cancel"_n);
    core_model.try_merge_fn = own("_try_merge_rotations"_n);
    core_model.can_commute_fn = own("_can_commute"_n);
    for (const pyglue::name* name : {&"_basic_optimization"_n, &"_apply_gate_patterns"_n, &"_commute_gates"_n,
                                     &"_gates_cancel"_n, &"_try_merge_rotations"_n, &"_can_commute"_n})
        core_model.own_methods.emplace_back(name, own(*name).release().ptr());
}

// --------------------------------------------------------------- optimize

/// A new CircuitOptimizer(strategy=..., target_backend=...) of the class the module holds now.
nb::object new_optimizer(nb::handle strategy, nb::handle target_backend) {
    check_strategy_args(strategy, target_backend);
    return optimizer_class()(nb::arg("strategy") = strategy, nb::arg("target_backend") = target_backend);
}

void define_optimize(nb::module_& m) {
    pyglue::def(
        m, "optimize", {"circuit", {"strategy", nb::str("auto")}, {"target_backend", nb::none()}},
        [](nb::handle circuit, nb::handle strategy, nb::handle target_backend) {
            model::require_circuit_kind(circuit, model::circuit_kind::core, "optimize");
            nb::object opt = new_optimizer(strategy, target_backend);
            nb::object result = opt.attr("optimize"_n)(circuit);
            return nb::make_tuple(result, opt.attr("get_metrics"_n)());
        },
        "Optimize circuit with a new CircuitOptimizer; return (optimized circuit, metrics record).");
}

// ------------------------------------------------------ UnifiedCircuit.optimize

void define_add_optimize_method(nb::module_& m) {
    // The method attached to UnifiedCircuit; created once, so repeated attachment changes nothing visible.
    nb::object optimize_circuit = pyglue::function(
        "optimize_circuit", {"self", {"strategy", nb::str("auto")}, {"target_backend", nb::none()}},
        [](nb::handle self, nb::handle strategy, nb::handle target_backend) {
            return new_optimizer(strategy, target_backend).attr("optimize"_n)(self);
        },
        "Return this circuit optimized by a new CircuitOptimizer(strategy, target_backend).", pyglue::plain,
        "korvane.core.circuit_simplifier", "_add_optimize_method.<locals>.optimize_circuit");
    pyglue::def(
        m, "_add_optimize_method", {},
        [optimize_circuit] { core_model.circuit.handle().attr("optimize"_n) = optimize_circuit; },
        "Attach optimize to UnifiedCircuit.");
}

}  // namespace

NB_MODULE(circuit_simplifier, m) {
    m.doc() =
        "Strategy-based optimization of core-model circuits: CircuitOptimizer, OptimizationMetrics and\n"
        "optimize; importing it attaches UnifiedCircuit.optimize.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core.circuit_model",
                         {{"UnifiedCircuit", core_model.circuit}, {"Gate", core_model.gate}, "GateType"});
    core_model.cz = model::core_gate_type(native::gate_kind::cz);
    core_model.circuit_dict = ((PyTypeObject*) core_model.circuit.ptr())->tp_dict;
    core_model.depth_property = pyglue::find_item(core_model.circuit_dict, "depth"_n);

    define_metrics(m);
    define_optimizer(m);
    define_optimize(m);
    define_add_optimize_method(m);
    m.attr("_add_optimize_method"_n)();
}
