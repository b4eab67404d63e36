// korvane.analysis.complexity: gate counts, depths and width of a core-model circuit, without running it.
//
// Invariants:
// - Circuits are read, never changed: each measure takes one snapshot of `gates` and reads each gate's
//   type, targets and controls at most once (the circuit bridge's gate views).
// - Per-qubit tables hold only the qubits met (bounded by `n_qubits`); nothing is allocated from `n_qubits`.
//   Every index is checked: outside [0, n_qubits), negative ones included, is IndexError "list index out of
//   range"; a gate with no qubits is ValueError "max() arg is an empty sequence".
// - CircuitComplexity keeps its four caches in public attributes (`_gate_counts`, `_depth`, `_t_depth`,
//   `_cnot_depth`), filled by the first computation and never refreshed; a failed computation leaves None.
//   Its methods reach each other through the instance and the module functions through this module, at
//   call time.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/core_circuit.hpp"
#include "model/gate_views.hpp"
#include "korvane/analysis/gate_qubits.hpp"
#include "model/circuit_kinds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using korvane::analysis::asap_layering;
using korvane::analysis::gate_qubits;
using model::gate_view;
using model::pass_state;
using native::gate_kind;

pyglue::module_ref this_module;

constexpr std::array<gate_kind, 9> single_qubit_kinds = {gate_kind::h,  gate_kind::x,  gate_kind::y,
                                                         gate_kind::z,  gate_kind::s,  gate_kind::t,
                                                         gate_kind::rx, gate_kind::ry, gate_kind::rz};
constexpr std::array<gate_kind, 3> two_qubit_kinds = {gate_kind::cnot, gate_kind::cz, gate_kind::swap};

// ------------------------------------------------------------------ measures

/// Earliest-start layering over the gates `take` selects: each gate starts after the latest of its qubits
/// and occupies them one step. Returns the largest finishing step (0 without gates).
template <class Take>
int64_t layered_depth(pass_state& p, int64_t n_qubits, bool with_controls, Take take) {
    asap_layering layers(n_qubits);
    std::vector<int64_t> qubits;
    int64_t depth = 0;
    for (gate_view& v : p.seq) {
        if (!take(v)) continue;
        qubits.clear();
        gate_qubits(p.loaded(v), with_controls, qubits);
        depth = std::max(depth, layers.place(qubits));
    }
    return depth;
}

int64_t compute_circuit_depth(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "compute_circuit_depth");
    pass_state p(circuit);
    if (p.seq.empty()) return 0;
    return layered_depth(p, model::circuit_width(circuit), true, [](gate_view&) { return true; });
}

/// The gates whose gate_type equals `gate_type`: by kind for a core member, by Python == otherwise.
auto same_type(pass_state& p, nb::handle gate_type) {
    const gate_kind wanted = model::gate_kind_of(gate_type);
    return [&p, wanted, gate_type](gate_view& v) {
        const gate_kind k = p.kind_of(v);
        if (wanted != model::other_gate_kind) return k == wanted;
        return k == model::other_gate_kind && nb::handle(v.type).equal(gate_type);
    };
}

int64_t gate_type_depth(nb::handle circuit, nb::handle gate_type) {
    pass_state p(circuit);
    auto take = same_type(p, gate_type);
    if (std::none_of(p.seq.begin(), p.seq.end(), take)) return 0;
    return layered_depth(p, model::circuit_width(circuit), true, take);
}

int64_t compute_t_depth(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "compute_t_depth");
    pass_state p(circuit);
    std::map<int64_t, int64_t> per_qubit;
    std::vector<int64_t> qubits;
    int64_t depth = 0;
    for (gate_view& v : p.seq) {
        if (p.kind_of(v) != gate_kind::t) continue;
        const int64_t q = pyglue::to_index(model::first_target(p.loaded(v)).ptr());
        depth = std::max(depth, ++per_qubit[q]);
        if (!v.has_controls) continue;
        qubits.clear();  // a controlled T occupies its controls too
        gate_qubits(v, true, qubits);
        for (size_t i = size_t(model::target_count(v)); i < qubits.size(); ++i)
            depth = std::max(depth, ++per_qubit[qubits[i]]);
    }
    return depth;
}

int64_t compute_cnot_count(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "compute_cnot_count");
    pass_state p(circuit);
    return std::count_if(p.seq.begin(), p.seq.end(), [&](gate_view& v) { return p.kind_of(v) == gate_kind::cnot; });
}

/// {gate_type: count} in the order of first appearance; core members counted natively.
nb::dict count_gates_by_type(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "count_gates_by_type");
    pass_state p(circuit);
    std::array<int64_t, native::gate_kind_count> by_kind{};
    std::vector<nb::handle> order;  // the key objects in first-appearance order
    nb::dict others;                // counts of types that are no core member
    for (gate_view& v : p.seq) {
        const gate_kind k = p.kind_of(v);
        nb::handle type(v.type);
        if (k != model::other_gate_kind) {
            if (by_kind[size_t(k)]++ == 0) order.push_back(type);
            continue;
        }
        nb::object old = pyglue::find_item(others, type);
        if (!old.is_valid()) order.push_back(type);
        others[type] = nb::int_((old.is_valid() ? pyglue::to_int(old, "count") : 0) + 1);
    }
    nb::dict counts;
    for (nb::handle type : order) {
        const gate_kind k = model::gate_kind_of(type);
        counts[type] = k != model::other_gate_kind ? nb::object(nb::int_(by_kind[size_t(k)])) : others[type];
    }
    return counts;
}

nb::object compute_circuit_width(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "compute_circuit_width");
    return circuit.attr("n_qubits"_n);
}

// ------------------------------------------------------------------ CircuitComplexity

void complexity_init(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CircuitComplexity");
    self.attr("circuit"_n) = circuit;
    for (const pyglue::name* cache : {&"_gate_counts"_n, &"_depth"_n, &"_t_depth"_n, &"_cnot_depth"_n})
        self.attr(*cache) = nb::none();
}

nb::object circuit_of(nb::handle self) { return self.attr("circuit"_n); }

/// The cache `field` of `self`, computed by `compute` when still None.
template <class Compute>
nb::object cached(nb::handle self, const pyglue::name& field, Compute compute) {
    nb::object value = self.attr(field);
    if (value.is_none()) {
        value = compute();
        self.attr(field) = value;
    }
    return value;
}

nb::object gate_counts(nb::handle self) {
    nb::object counts = cached(self, "_gate_counts"_n, [&] { return count_gates_by_type(circuit_of(self)); });
    return counts.attr("copy"_n)();
}

/// How the circuit's controlled gates move the vocabulary counts, which go by type: a controlled gate of
/// either vocabulary leaves it, and a single-qubit type with one control is a two-qubit gate.
struct controlled_shift {
    int64_t single = 0, two = 0;
};

template <size_t N>
constexpr model::kind_flags flags_of(const std::array<gate_kind, N>& kinds) {
    model::kind_flags out{};
    for (gate_kind k : kinds) out[size_t(k)] = true;
    return out;
}

controlled_shift shift_of_controls(nb::handle circuit) {
    constexpr model::kind_flags single = flags_of(single_qubit_kinds), two = flags_of(two_qubit_kinds);
    pass_state p(circuit);
    controlled_shift out;
    for (gate_view& v : p.seq) {
        const gate_kind k = p.kind_of(v);
        if (!single[size_t(k)] && !two[size_t(k)]) continue;
        if (!p.loaded(v).has_controls) continue;
        if (two[size_t(k)]) {
            --out.two;
        } else {
            --out.single;
            if (nb::len(nb::handle(v.controls)) == 1) ++out.two;
        }
    }
    return out;
}

/// The sum over `kinds` of the counts self.gate_counts() gives, moved by `shift` for controlled gates.
template <size_t N>
nb::object vocabulary_count(nb::handle self, const std::array<gate_kind, N>& kinds, int64_t controlled_shift::* shift) {
    nb::object counts = self.attr("gate_counts"_n)();
    nb::object total = nb::int_(0);
    for (gate_kind k : kinds) {
        nb::object c = pyglue::find_item(counts, model::core_gate_type(k));
        if (c.is_valid()) total = pyglue::add(total, c);
    }
    const int64_t moved = shift_of_controls(circuit_of(self)).*shift;
    if (moved != 0) total = pyglue::add(total, nb::int_(moved));
    return total;
}

nb::object t_count(nb::handle self) {
    nb::object c = pyglue::find_item(self.attr("gate_counts"_n)(), model::core_gate_type(gate_kind::t));
    return c.is_valid() ? c : nb::int_(0);
}

nb::object complexity_summary(nb::handle self) {
    nb::dict out;
    const std::pair<const char*, const pyglue::name*> keys[] = {{"total_gates", &"total_gates"_n},
                                                                {"depth", &"depth"_n},
                                                                {"width", &"width"_n},
                                                                {"gate_counts", &"gate_counts"_n},
                                                                {"t_count", &"t_count"_n},
                                                                {"t_depth", &"t_depth"_n},
                                                                {"cnot_count", &"cnot_count"_n},
                                                                {"cnot_depth", &"cnot_depth"_n},
                                                                {"single_qubit_gates", &"single_qubit_gate_count"_n},
                                                                {"two_qubit_gates", &"two_qubit_gate_count"_n}};
    for (auto [key, method] : keys) out[key] = self.attr(*method)();
    return out;
}

void define_functions(nb::module_& m) {
    pyglue::def(m, "compute_circuit_depth", {"circuit"}, compute_circuit_depth,
                "The depth: gates laid out in program order, each as early as its qubits (targets, then "
                "controls) allow, one step each; 0 without gates.");
    pyglue::def(m, "compute_circuit_width", {"circuit"}, compute_circuit_width, "circuit.n_qubits.");
    pyglue::def(m, "count_gates_by_type", {"circuit"}, count_gates_by_type,
                "A new dict from each GateType met to its count, in the order of first appearance.");
    pyglue::def(m, "compute_t_depth", {"circuit"}, compute_t_depth,
                "The largest number of T gates on one qubit (each T gate's first target, and its controls): the "
                "depth of the T-only sub-circuit, which under-counts against a dependency-aware T-depth (T[0], "
                "CNOT[0, 1], T[1] gives 1).");
    pyglue::def(m, "compute_cnot_count", {"circuit"}, compute_cnot_count, "The number of CNOT gates.");
}

void define_complexity(nb::module_& m) {
    pyglue::class_builder cls(m, "CircuitComplexity");
    auto method = [](const pyglue::name& fn) {
        return [&fn](nb::handle self) { return this_module.attr(fn)(circuit_of(self)); };
    };
    cls.doc(
           "Measures of one circuit, held by reference. gate_counts, depth, t_depth and cnot_depth are cached "
           "on first use in _gate_counts, _depth, _t_depth and _cnot_depth and never refreshed, so they go "
           "stale when the circuit changes; total_gates, width and cnot_count read the circuit at every call.")
        .def("__init__", {"self", "circuit"}, complexity_init)
        .def(
            "total_gates", {"self"},
            [](nb::handle self) { return nb::len(nb::object(circuit_of(self).attr("gates"_n))); },
            "len(circuit.gates).")
        .def("gate_counts", {"self"}, gate_counts, "A copy of the cached per-type counts.")
        .def(
            "depth", {"self"},
            [method](nb::handle self) {
                return cached(self, "_depth"_n, [&] { return method("compute_circuit_depth"_n)(self); });
            },
            "compute_circuit_depth(circuit), cached.")
        .def(
            "width", {"self"}, [](nb::handle self) { return compute_circuit_width(circuit_of(self)); },
            "circuit.n_qubits, the declared width.")
        .def("t_count", {"self"}, t_count, "The count of T in gate_counts(), 0 when absent.")
        .def(
            "t_depth", {"self"},
            [method](nb::handle self) {
                return cached(self, "_t_depth"_n, [&] { return method("compute_t_depth"_n)(self); });
            },
            "compute_t_depth(circuit), cached.")
        .def(
            "cnot_count", {"self"}, [method](nb::handle self) { return method("compute_cnot_count"_n)(self); },
            "compute_cnot_count(circuit), not cached.")
        .def(
            "cnot_depth", {"self"},
            [](nb::handle self) {
                return cached(self, "_cnot_depth"_n, [&] {
                    return self.attr("_compute_gate_depth"_n)(model::core_gate_type(gate_kind::cnot));
                });
            },
            "_compute_gate_depth(GateType.CNOT), cached: the depth of the CNOT-only sub-circuit.")
        .def(
            "single_qubit_gate_count", {"self"},
            [](nb::handle self) { return vocabulary_count(self, single_qubit_kinds, &controlled_shift::single); },
            "The counts of H, X, Y, Z, S, T, RX, RY and RZ summed, less those with controls; TOFFOLI, SX, "
            "GPI, GPI2 and MS count in neither vocabulary.")
        .def(
            "two_qubit_gate_count", {"self"},
            [](nb::handle self) { return vocabulary_count(self, two_qubit_kinds, &controlled_shift::two); },
            "The counts of CNOT, CZ and SWAP summed, less those with controls, plus the gates of the "
            "single-qubit vocabulary with exactly one control.")
        .def(
            "_compute_gate_depth", {"self", "gate_type"},
            [](nb::handle self, nb::handle gate_type) { return gate_type_depth(circuit_of(self), gate_type); },
            "The depth of the gates of one type alone, over their targets and controls; other gates delay "
            "nothing.")
        .def("summary", {"self"}, complexity_summary,
             "The ten measures, each from this analyser's method: total_gates, depth, width, gate_counts, "
             "t_count, t_depth, cnot_count, cnot_depth, single_qubit_gates, two_qubit_gates.");
    cls.finish();
}

}  // namespace

NB_MODULE(complexity, m) {
    m.doc() = "Circuit complexity: gate counts, depths and width.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "GateType"});
    define_functions(m);
    define_complexity(m);
}
