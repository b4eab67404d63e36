// korvane.analysis.structure_metrics: parallel layers, entanglement share, qubit usage and connectivity of
// a core-model circuit, without running it.
//
// Invariants:
// - A gate's qubits are its targets, then its controls when it has any; gate types are never read. Each
//   measure takes one snapshot of `gates` and reads each gate at most once (the circuit bridge's gate views).
// - StructureMetrics caches the entangling count and the layers in `_entangling_gates` and
//   `_parallel_layers`, stored only after a complete computation and never refreshed;
//   find_parallel_layers hands out the stored list itself. Its methods reach each other through the
//   instance, and `compute_circuit_depth` (bound at load) is looked up in this module at call time.
// - Layer and usage tables index qubits in [0, n_qubits): anything else, negative indices included, is
//   IndexError; the connectivity and the entangling count accept any index.
#include "pyglue/pyglue.hpp"
#include "model/gate_views.hpp"
#include "model/core_circuit.hpp"
#include "korvane/analysis/gate_qubits.hpp"
#include "model/circuit_kinds.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using korvane::analysis::asap_layering;
using korvane::analysis::gate_qubits;
using korvane::analysis::table_index;
using model::gate_view;
using model::pass_state;

// Bound at the start of NB_MODULE, before the imports and definitions. Names are found through it
// at call time, so replacing such an attribute on the module changes later calls.
pyglue::module_ref this_module;

nb::object circuit_of(nb::handle self) { return self.attr("circuit"_n); }
size_t gate_count(nb::handle circuit) { return nb::len(nb::object(circuit.attr("gates"_n))); }
nb::object depth_of(nb::handle circuit) { return this_module.attr("compute_circuit_depth"_n)(circuit); }

nb::list int_list(const std::vector<int64_t>& values) {
    nb::list out;
    for (int64_t v : values) out.append(nb::int_(v));
    return out;
}

// ------------------------------------------------------------------ measures

nb::object count_entangling_gates(nb::handle self) {
    nb::object cached = self.attr("_entangling_gates"_n);
    if (!cached.is_none()) return cached;
    pass_state p(circuit_of(self));
    int64_t count = 0;
    // The left operand loads the view, so has_controls is read only afterwards. The sum adds a
    // truth value: a gate with three targets and two controls still counts once.
    for (gate_view& v : p.seq) count += model::target_count(p.loaded(v)) > 1 || v.has_controls;
    nb::object result = nb::int_(count);
    self.attr("_entangling_gates"_n) = result;
    return result;
}

double entanglement_measure(nb::handle self) {
    const size_t total = gate_count(circuit_of(self));
    if (total == 0) return 0.0;
    return pyglue::to_float(self.attr("count_entangling_gates"_n)()) / double(total);
}

double parallelism_score(nb::handle self) {
    nb::object circuit = circuit_of(self);
    const size_t total = gate_count(circuit);
    if (total == 0) return 0.0;
    const double depth = pyglue::to_float(depth_of(circuit));
    // Without this exit, a reported depth of 0 would score a perfect 1.0.
    if (depth == 0) return 0.0;
    // Four gates at depth 2 give 1 - 2/4 = 0.5, and at depth 4 they give 0.0. A depth above the
    // gate count gives a negative score.
    return 1.0 - depth / double(total);
}

// Works in two passes: asap_layering gives each gate its finishing step, then the gates are
// distributed by step into exactly sized lists, as in a counting sort. Finishing steps 1, 1, 2 for
// gates 0, 1, 2 give [[0, 1], [2]].
nb::object find_parallel_layers(nb::handle self) {
    nb::object cached = self.attr("_parallel_layers"_n);
    if (!cached.is_none()) return cached;
    nb::object circuit = circuit_of(self);
    pass_state p(circuit);
    nb::list layers;
    // An empty circuit skips the whole block, because max_element would return the end iterator,
    // which must not be dereferenced. The empty list is still cached as the answer.
    if (!p.seq.empty()) {
        asap_layering layering(model::circuit_width(circuit));
        std::vector<int64_t> qubits, times;
        times.reserve(p.seq.size());
        for (gate_view& v : p.seq) {
            qubits.clear();
            gate_qubits(p.loaded(v), true, qubits);
            times.push_back(layering.place(qubits));
        }
        // Lists of their final sizes, filled in gate order, so each layer's indices ascend.
        const int64_t count = *std::max_element(times.begin(), times.end());
        std::vector<Py_ssize_t> sizes((size_t) count, 0), filled((size_t) count, 0);
        // Steps start at 1 and layers at 0, hence the shift. No size stays 0, because a gate
        // finishing at step t > 1 waited for one that finished at t - 1.
        for (int64_t t : times) ++sizes[size_t(t - 1)];
        std::vector<nb::object> by_layer;
        by_layer.reserve((size_t) count);
        // PyList_New leaves the slots null until the next loop fills them, so the lists must not
        // reach Python code before that loop ends.
        for (Py_ssize_t size : sizes) by_layer.push_back(pyglue::checked(PyList_New(size)));
        for (size_t g = 0; g < times.size(); ++g) {
            const size_t l = size_t(times[g] - 1);
            PyList_SET_ITEM(by_layer[l].ptr(), filled[l]++, pyglue::checked(PyLong_FromSize_t(g)).release().ptr());
        }
        for (nb::object& layer : by_layer) layers.append(layer);
    }
    self.attr("_parallel_layers"_n) = layers;
    return layers;
}

nb::dict analyze_qubit_usage(nb::handle self) {
    nb::object circuit = circuit_of(self);
    const int64_t n = model::circuit_width(circuit);
    // A negative width makes empty tables instead of wrapping to a huge size. table_index still
    // receives n itself, so the first qubit of any gate then raises IndexError.
    const size_t size = n > 0 ? size_t(n) : 0;
    std::vector<int64_t> counts(size, 0), idle(size, 0), last_used(size, -1), qubits;
    pass_state p(circuit);
    for (size_t step = 0; step < p.seq.size(); ++step) {
        qubits.clear();
        gate_qubits(p.loaded(p.seq[step]), true, qubits);
        for (int64_t q : qubits) {
            const size_t i = table_index(q, n);
            ++counts[i];
            // A first use adds nothing, since last_used starts at -1, so waiting before it is not
            // counted, nor is waiting after the last use. A qubit used by gates 1 and 4 gains 4 -
            // 1 - 1 = 2, for gates 2 and 3.
            if (last_used[i] >= 0) idle[i] += int64_t(step) - last_used[i] - 1;
            last_used[i] = int64_t(step);
        }
    }
    nb::dict usage;
    usage["gate_counts_per_qubit"] = int_list(counts);
    usage["idle_time_per_qubit"] = int_list(idle);
    usage["total_qubits"] = nb::int_(n);
    usage["active_qubits"] = std::count_if(counts.begin(), counts.end(), [](int64_t c) { return c > 0; });
    return usage;
}

nb::object connectivity_requirements(nb::handle self) {
    pass_state p(circuit_of(self));
    std::vector<std::pair<int64_t, int64_t>> pairs;
    std::vector<int64_t> qubits;
    // Ordering each pair makes (3, 1) and (1, 3) the same requirement, which the deduplication
    // below relies on.
    auto add = [&](int64_t a, int64_t b) { pairs.emplace_back(std::min(a, b), std::max(a, b)); };
    for (gate_view& v : p.seq) {
        qubits.clear();
        gate_qubits(p.loaded(v), true, qubits);
        // gate_qubits puts the targets first, so this count is also the position in qubits where
        // the controls begin. It is read from the view that the call above loaded.
        const size_t n_targets = size_t(model::target_count(v));
        if (n_targets == 2) add(qubits[0], qubits[1]);
        // Controls are not paired with one another. Target 3 with controls 1 and 5 adds (1, 3) and
        // (3, 5); a gate without controls never enters the loop.
        for (size_t c = n_targets; c < qubits.size(); ++c)  // each control with each target
            for (size_t t = 0; t < n_targets; ++t) add(qubits[c], qubits[t]);
    }
    // unique drops only adjacent repeats, so the pairs must be sorted first. Removing repeats here
    // also avoids building a Python tuple for each of them.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());  // a few distinct pairs, many repeats
    nb::set out;
    for (auto [a, b] : pairs) out.add(nb::make_tuple(a, b));
    return out;
}

nb::dict structure_summary(nb::handle self) {
    nb::dict out;
    out["total_gates"] = gate_count(circuit_of(self));
    // Runs before the entanglement measure and fills the cache, so the class's own
    // compute_entanglement_measure needs no second pass over the gates.
    out["entangling_gates"] = self.attr("count_entangling_gates"_n)();
    out["entanglement_measure"] = self.attr("compute_entanglement_measure"_n)();
    out["parallelism_score"] = self.attr("compute_parallelism_score"_n)();
    out["critical_path_length"] = self.attr("compute_critical_path_length"_n)();
    out["qubit_usage"] = self.attr("analyze_qubit_usage"_n)();
    out["connectivity_requirements"] = nb::len(nb::object(self.attr("compute_connectivity_requirements"_n)()));
    out["parallel_layers"] = nb::len(nb::object(self.attr("find_parallel_layers"_n)()));
    return out;
}

void structure_init(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "StructureMetrics");
    self.attr("circuit"_n) = circuit;
    // None marks both results as not computed, which keeps a stored 0 or empty list valid as a
    // result. Calling __init__ again discards earlier results.
    self.attr("_entangling_gates"_n) = nb::none();
    self.attr("_parallel_layers"_n) = nb::none();
}

void define_structure_metrics(nb::module_& m) {
    pyglue::class_builder cls(m, "StructureMetrics");
    cls.doc(
           "Structure measures of one circuit, held by reference. The entangling count and the layers are cached "
           "in _entangling_gates and _parallel_layers and never refreshed; the other measures read the circuit "
           "at every call.")
        .def("__init__", {"self", "circuit"}, structure_init)
        .def("count_entangling_gates", {"self"}, count_entangling_gates,
             "Gates with more than one target, or one target and controls, whatever their type; cached.")
        .def("compute_entanglement_measure", {"self"}, entanglement_measure,
             "count_entangling_gates() / len(gates); 0.0 without gates.")
        .def("compute_parallelism_score", {"self"}, parallelism_score,
             "1 - depth / len(gates), unclamped (0.0 without gates or depth). The performance analyzer's "
             "\"parallelism_score\" uses another formula.")
        .def("find_parallel_layers", {"self"}, find_parallel_layers,
             "Gate indices layered as early as their qubits allow; cached, and the cached list itself is "
             "returned.")
        .def(
            "compute_critical_path_length", {"self"}, [](nb::handle self) { return depth_of(circuit_of(self)); },
            "compute_circuit_depth(circuit).")
        .def("analyze_qubit_usage", {"self"}, analyze_qubit_usage,
             "Per-qubit use counts and idle gate positions between consecutive uses (a qubit named twice in one "
             "gate counts twice), the width and the active qubit count.")
        .def("compute_connectivity_requirements", {"self"}, connectivity_requirements,
             "The (a, b), a <= b, qubit pairs gates need: the two targets of a two-target gate, and each "
             "control with each target. A three-target gate (a Toffoli written as targets [c1, c2, t]) adds "
             "no pair.")
        .def("summary", {"self"}, structure_summary,
             "total_gates, entangling_gates, entanglement_measure, parallelism_score, critical_path_length, "
             "qubit_usage, connectivity_requirements (the pair count) and parallel_layers (the layer count).");
    cls.finish();
}

void define_functions(nb::module_& m) {
    // `entry` names the function in the refusal of a circuit of another kind.
    auto via = [](const char* entry, const pyglue::name& method) {
        // The returned lambda outlives via, so method, captured by reference, must name an object
        // that lives as long as the registered function. entry is copied as a pointer to a string
        // literal.
        return [entry, &method](nb::handle circuit) {
            // Comes before the constructor, whose own check would name StructureMetrics instead of
            // the function the caller used.
            model::require_circuit_kind(circuit, model::circuit_kind::core, entry);
            // A new instance for each call starts with empty caches, so these functions measure
            // the circuit as it is now.
            return this_module.attr("StructureMetrics"_n)(circuit).attr(method)();
        };
    };
    pyglue::def(m, "compute_entanglement_measure", {"circuit"},
                via("compute_entanglement_measure", "compute_entanglement_measure"_n),
                "StructureMetrics(circuit).compute_entanglement_measure().");
    pyglue::def(m, "compute_parallelism_score", {"circuit"},
                via("compute_parallelism_score", "compute_parallelism_score"_n),
                "StructureMetrics(circuit).compute_parallelism_score().");
    pyglue::def(m, "compute_critical_path_length", {"circuit"},
                via("compute_critical_path_length", "compute_critical_path_length"_n),
                "StructureMetrics(circuit).compute_critical_path_length().");
    pyglue::def(m, "analyze_circuit_structure", {"circuit"}, via("analyze_circuit_structure", "summary"_n),
                "StructureMetrics(circuit).summary().");
}

}  // namespace

NB_MODULE(structure_metrics, m) {
    m.doc() = "Circuit structure: parallel layers, entanglement, qubit usage and connectivity.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    // Puts the function where depth_of looks for it; without it, the critical path length and the
    // parallelism score of a circuit with gates would fail.
    pyglue::import_names(m, "korvane.analysis.complexity", {"compute_circuit_depth"});
    define_structure_metrics(m);
    define_functions(m);
}
