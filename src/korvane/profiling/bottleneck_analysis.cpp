// korvane.profiling.bottleneck_analysis: static performance analysis of one core circuit. The record
// PerformanceMetrics, the class PerformanceAnalyzer (gate mix, qubit utilization, parallelism, a byte estimate
// and efficiency ratios, plain-text suggestions, side-by-side comparison) and analyze_performance.
//
// Invariants:
// - Circuits are only read: `n_qubits`, `gates` (walked once per step, as Python's `for` walks it), `depth`
//   (an attribute, never called), and per gate `gate_type`, `targets` and `controls` (a gate's qubits are its
//   targets, then its controls). Nothing is executed or timed.
// - analyze_circuit reaches its five steps, suggest_optimizations and compare_circuits reach analyze_circuit,
//   through attribute lookup on the instance, so subclass overrides take effect.
// - Arithmetic on circuit values is Python's: the byte estimate 16 * 2**n + 100 * G is an exact int of any
//   size, compared with 1e9 exactly; only the suggestion text divides it by 1e9 as a float (OverflowError
//   from 1020 qubits). Per-qubit counts are native integers; a target that is no key of range(n_qubits)
//   raises KeyError(target) with dict semantics (True is 1, 1.0 is 1, -1 is absent).
// - The uniformity is 1 - std / mean over the per-qubit counts with NumPy's pairwise summation order, so it
//   equals `1 - np.std(u) / np.mean(u)` bit for bit.
#include "pyglue/numbers.hpp"
#include "pyglue/annotate.hpp"
#include "pyglue/pyglue.hpp"

#include "native/pairwise.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

pyglue::module_ref this_module;

struct names_t {
    pyglue::name n_qubits{"n_qubits"}, gates{"gates"}, depth{"depth"}, gate_type{"gate_type"}, targets{"targets"},
        controls{"controls"};
    pyglue::name tolerance{"tolerance"}, metrics_history{"metrics_history"};
    pyglue::name analyze_circuit{"analyze_circuit"}, gate_distribution_step{"_analyze_gate_distribution"},
        qubit_utilization_step{"_analyze_qubit_utilization"}, parallelism_step{"_estimate_parallelism"},
        memory_step{"_estimate_memory"}, efficiency_step{"_compute_efficiency_metrics"};
};
const names_t names;

// Keys of the analysis and its parts, read back by the suggestions and the comparison.
struct keys_t {
    pyglue::name n_qubits{"n_qubits"}, n_gates{"n_gates"}, depth{"depth"}, gate_distribution{"gate_distribution"},
        qubit_utilization{"qubit_utilization"}, parallelism_score{"parallelism_score"},
        memory_estimate{"memory_estimate"}, efficiency{"efficiency"};
    pyglue::name gate_counts{"gate_counts"}, single_qubit_gates{"single_qubit_gates"},
        two_qubit_gates{"two_qubit_gates"}, single_to_two_ratio{"single_to_two_ratio"},
        most_common_gate{"most_common_gate"}, unique_gate_types{"unique_gate_types"};
    pyglue::name qubit_usage{"qubit_usage"}, avg_gates_per_qubit{"avg_gates_per_qubit"},
        max_gates_on_qubit{"max_gates_on_qubit"}, min_gates_on_qubit{"min_gates_on_qubit"},
        idle_qubits{"idle_qubits"}, utilization_uniformity{"utilization_uniformity"};
    pyglue::name gates_per_qubit{"gates_per_qubit"}, gates_per_depth{"gates_per_depth"},
        depth_to_gates_ratio{"depth_to_gates_ratio"}, sparsity{"sparsity"};
    pyglue::name circuit1{"circuit1"}, circuit2{"circuit2"}, differences{"differences"},
        gate_count_diff{"gate_count_diff"}, depth_diff{"depth_diff"}, memory_diff{"memory_diff"},
        parallelism_diff{"parallelism_diff"}, gate_reduction_pct{"gate_reduction_pct"},
        depth_reduction_pct{"depth_reduction_pct"};
};
const keys_t keys;

void put(nb::dict& d, const pyglue::name& key, nb::handle value) { d[key.handle()] = value; }

size_t gate_count(nb::handle circuit) { return nb::len(nb::object(circuit.attr(names.gates))); }

bool is_positive(nb::handle value) { return pyglue::greater(value, nb::int_(0)); }

// ------------------------------------------------------------------ PerformanceMetrics

void define_metrics(nb::module_& m) {
    pyglue::record_builder(m, "PerformanceMetrics")
        .doc("Performance metrics for circuit analysis.")
        .fields({{"execution_time", "float"},
                 {"memory_estimate", "int"},
                 {"gate_efficiency", "float"},
                 {"qubit_utilization", "float"},
                 {"parallelism_score", "float"}})
        .finish();
}

// ------------------------------------------------------------------ PerformanceAnalyzer

void analyzer_init(nb::handle self, double tolerance) {
    self.attr(names.tolerance) = nb::float_(tolerance);
    self.attr(names.metrics_history) = nb::list();
}

nb::dict analyze_circuit(nb::handle self, nb::handle circuit) {
    nb::dict a;
    put(a, keys.n_qubits, circuit.attr(names.n_qubits));
    put(a, keys.n_gates, nb::int_(gate_count(circuit)));
    put(a, keys.depth, circuit.attr(names.depth));
    put(a, keys.gate_distribution, self.attr(names.gate_distribution_step)(circuit));
    put(a, keys.qubit_utilization, self.attr(names.qubit_utilization_step)(circuit));
    put(a, keys.parallelism_score, self.attr(names.parallelism_step)(circuit));
    put(a, keys.memory_estimate, self.attr(names.memory_step)(circuit));
    put(a, keys.efficiency, self.attr(names.efficiency_step)(circuit));
    return a;
}

// The count of gate_type in `counts` plus one.
void count_into(nb::dict& counts, nb::handle gate_type) {
    PyObject* old = PyDict_GetItemWithError(counts.ptr(), gate_type.ptr());
    if (!old && PyErr_Occurred()) throw nb::python_error();
    counts[gate_type] = old ? pyglue::add(old, nb::int_(1)) : nb::object(nb::int_(1));
}

// The ranking key of the most common gate is the pair's count: the first of equal maxima in the counts'
// order wins, as max(items, key=lambda pair: pair[1]) picks it.
nb::object most_common(nb::dict counts) {
    nb::object best_type = nb::none(), best_count;
    for (auto [type, count] : counts)
        if (!best_count.is_valid() || pyglue::greater(count, best_count)) {
            best_type = nb::borrow(type);
            best_count = nb::borrow(count);
        }
    return best_type;
}

/// A gate's controls as a list to walk: empty when None or empty.
nb::object controls_of(nb::handle gate) {
    nb::object controls = gate.attr(names.controls);
    return controls.is_none() ? nb::object(nb::list()) : controls;
}

nb::dict analyze_gate_distribution(nb::handle, nb::handle circuit) {
    nb::dict counts;
    int64_t single = 0, two = 0;
    for (nb::handle gate : circuit.attr(names.gates)) {
        count_into(counts, gate.attr(names.gate_type));
        const size_t width = nb::len(nb::object(gate.attr(names.targets))) + nb::len(controls_of(gate));
        if (width == 1) ++single;
        else if (width == 2) ++two;
    }
    nb::dict d;
    put(d, keys.gate_counts, counts);
    put(d, keys.single_qubit_gates, nb::int_(single));
    put(d, keys.two_qubit_gates, nb::int_(two));
    put(d, keys.single_to_two_ratio,
        nb::float_(two > 0 ? double(single) / double(two) : std::numeric_limits<double>::infinity()));
    put(d, keys.most_common_gate, nb::len(counts) > 0 ? most_common(counts) : nb::none());
    put(d, keys.unique_gate_types, nb::int_(nb::len(counts)));
    return d;
}

// len(range(n)) for the circuit's n_qubits: TypeError for a value without __index__, 0 when negative.
size_t qubit_count(nb::handle n_qubits) {
    nb::object index = pyglue::checked(PyNumber_Index(n_qubits.ptr()));
    Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n > 0 ? size_t(n) : 0;
}

[[noreturn]] void missing_qubit(nb::handle target) {
    nb::object error = pyglue::checked(PyObject_CallOneArg(PyExc_KeyError, target.ptr()));
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw nb::python_error();
}

// Per-qubit counts of gate targets, looked up as keys of {0: ..., n - 1: ...}: exact ints natively, any
// other value through a dict of those keys, so equality and hashing decide as they would for the dict.
class usage_counter {
public:
    explicit usage_counter(size_t n) : counts_(n, 0) {}

    void add(nb::handle target) {
        if (PyLong_CheckExact(target.ptr())) {
            int overflow = 0;
            long long q = PyLong_AsLongLongAndOverflow(target.ptr(), &overflow);
            if (!overflow && q >= 0 && size_t(q) < counts_.size()) {
                ++counts_[size_t(q)];
                return;
            }
            missing_qubit(target);
        }
        if (!keys_.is_valid()) {
            nb::dict keys;
            for (size_t q = 0; q < counts_.size(); ++q) keys[nb::int_(q)] = nb::int_(q);
            keys_ = keys;
        }
        PyObject* key = PyDict_GetItemWithError(keys_.ptr(), target.ptr());
        if (!key) {
            if (PyErr_Occurred()) throw nb::python_error();
            missing_qubit(target);
        }
        ++counts_[PyLong_AsSize_t(key)];
    }

    const std::vector<int64_t>& counts() const { return counts_; }

private:
    std::vector<int64_t> counts_;
    nb::object keys_;  // {q: q}, made on the first target that is no exact int
};

nb::dict analyze_qubit_utilization(nb::handle, nb::handle circuit) {
    nb::object n_qubits = circuit.attr(names.n_qubits);
    usage_counter usage(qubit_count(n_qubits));
    for (nb::handle gate : circuit.attr(names.gates)) {
        for (nb::handle target : gate.attr(names.targets)) usage.add(target);
        for (nb::handle control : controls_of(gate)) usage.add(control);
    }

    const std::vector<int64_t>& counts = usage.counts();
    nb::dict per_qubit;
    int64_t total = 0, idle = 0;
    for (size_t q = 0; q < counts.size(); ++q) {
        per_qubit[nb::int_(q)] = nb::int_(counts[q]);
        total += counts[q];
        idle += counts[q] == 0;
    }
    double uniformity = 0.0;
    if (total > 0) {
        std::vector<double> values(counts.begin(), counts.end());
        const double mean = native::pairwise_mean(values);
        uniformity = 1.0 - std::sqrt(native::pairwise_variance(values)) / mean;
    }
    nb::dict d;
    put(d, keys.qubit_usage, per_qubit);
    put(d, keys.avg_gates_per_qubit,
        is_positive(n_qubits) ? pyglue::true_divide(nb::int_(total), n_qubits) : nb::object(nb::int_(0)));
    put(d, keys.max_gates_on_qubit, nb::int_(counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end())));
    put(d, keys.min_gates_on_qubit, nb::int_(counts.empty() ? 0 : *std::min_element(counts.begin(), counts.end())));
    put(d, keys.idle_qubits, nb::int_(idle));
    put(d, keys.utilization_uniformity, nb::float_(uniformity));
    return d;
}

// numerator / denominator when the denominator is above 0, else 0.0.
nb::object guarded_ratio(nb::handle numerator, nb::handle denominator) {
    return is_positive(denominator) ? pyglue::true_divide(numerator, denominator) : nb::object(nb::float_(0.0));
}

nb::dict compute_efficiency_metrics(nb::handle, nb::handle circuit) {
    nb::int_ g(gate_count(circuit));
    nb::dict d;
    put(d, keys.gates_per_qubit, guarded_ratio(g, circuit.attr(names.n_qubits)));
    put(d, keys.gates_per_depth, guarded_ratio(g, circuit.attr(names.depth)));
    put(d, keys.depth_to_gates_ratio,
        pyglue::greater(g, nb::int_(0)) ? pyglue::true_divide(circuit.attr(names.depth), g) : nb::object(nb::float_(0.0)));
    nb::object slots = pyglue::multiply(circuit.attr(names.n_qubits), circuit.attr(names.depth));
    put(d, keys.sparsity,
        is_positive(slots) ? pyglue::subtract(nb::float_(1.0), pyglue::true_divide(g, slots)) : nb::object(nb::float_(0.0)));
    return d;
}

nb::object estimate_parallelism(nb::handle, nb::handle circuit) {
    nb::object depth = circuit.attr(names.depth);
    if (depth.equal(nb::int_(0))) return nb::float_(0.0);
    const size_t g = gate_count(circuit);
    if (g == 0) return nb::float_(0.0);
    nb::object per_layer = pyglue::true_divide(nb::int_(g), depth);
    nb::object n_qubits = circuit.attr(names.n_qubits);
    if (!is_positive(n_qubits)) return nb::float_(0.0);
    nb::object score = pyglue::true_divide(per_layer, n_qubits), one = nb::float_(1.0);
    return pyglue::less(one, score) ? one : score;  // min(score, 1.0)
}

nb::object estimate_memory(nb::handle, nb::handle circuit) {
    nb::object amplitudes = pyglue::checked(PyNumber_Power(nb::int_(2).ptr(), circuit.attr(names.n_qubits).ptr(), Py_None));
    return pyglue::add(pyglue::multiply(nb::int_(16), amplitudes), nb::int_(100 * gate_count(circuit)));
}

nb::object item(nb::handle d, const pyglue::name& key) { return d[key.handle()]; }

nb::dict compare_circuits(nb::handle self, nb::handle circuit1, nb::handle circuit2) {
    nb::object a1 = self.attr(names.analyze_circuit)(circuit1);
    nb::object a2 = self.attr(names.analyze_circuit)(circuit2);
    nb::object g1 = item(a1, keys.n_gates), g2 = item(a2, keys.n_gates);
    nb::object d1 = item(a1, keys.depth), d2 = item(a2, keys.depth);
    nb::object hundred = nb::int_(100);
    nb::dict diff;
    put(diff, keys.gate_count_diff, pyglue::subtract(g2, g1));
    put(diff, keys.depth_diff, pyglue::subtract(d2, d1));
    put(diff, keys.memory_diff, pyglue::subtract(item(a2, keys.memory_estimate), item(a1, keys.memory_estimate)));
    put(diff, keys.parallelism_diff,
        pyglue::subtract(item(a2, keys.parallelism_score), item(a1, keys.parallelism_score)));
    put(diff, keys.gate_reduction_pct, guarded_ratio(pyglue::multiply(hundred, pyglue::subtract(g1, g2)), g1));
    put(diff, keys.depth_reduction_pct, guarded_ratio(pyglue::multiply(hundred, pyglue::subtract(d1, d2)), d1));
    nb::dict out;
    put(out, keys.circuit1, a1);
    put(out, keys.circuit2, a2);
    put(out, keys.differences, diff);
    return out;
}

nb::list suggest_optimizations(nb::handle self, nb::handle circuit) {
    nb::object a = self.attr(names.analyze_circuit)(circuit);
    nb::object utilization = item(a, keys.qubit_utilization), distribution = item(a, keys.gate_distribution);
    nb::list out;
    if (pyglue::less(item(a, keys.parallelism_score), nb::float_(0.3)))
        out.append("Low parallelism detected. Consider reordering gates to increase parallel execution.");
    nb::object idle = item(utilization, keys.idle_qubits);
    if (is_positive(idle))
        out.append(pyglue::format(idle, "") + " idle qubits detected. Consider reducing circuit width.");
    if (pyglue::less(item(utilization, keys.utilization_uniformity), nb::float_(0.5)))
        out.append("Uneven qubit utilization. Some qubits are used much more than others.");
    if (pyglue::greater(item(item(a, keys.efficiency), keys.depth_to_gates_ratio), nb::float_(0.5)))
        out.append("High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations.");
    if (pyglue::greater(item(distribution, keys.two_qubit_gates), item(distribution, keys.single_qubit_gates)))
        out.append("High ratio of two-qubit gates. These are typically more expensive to execute.");
    nb::object memory = item(a, keys.memory_estimate);
    if (pyglue::greater(memory, nb::float_(1e9)))
        out.append("Large memory requirement (" + pyglue::format(pyglue::true_divide(memory, nb::float_(1e9)), ".2f") +
                   " GB). Consider circuit splitting.");
    return out;
}

void define_analyzer(nb::module_& m) {
    nb::object analyzer = pyglue::class_builder(m, "PerformanceAnalyzer")
        .doc("Static performance analysis of a circuit: gate mix, qubit utilization, parallelism, a state-vector\n"
             "byte estimate and efficiency ratios, with optimization suggestions and side-by-side comparison.\n"
             "Nothing is executed; `tolerance` (the numerical tolerance for comparisons) and `metrics_history`\n"
             "are kept for callers and read by no operation.")
        .def("__init__", {"self", {"tolerance", nb::float_(1e-10)}}, analyzer_init)
        .def("analyze_circuit", {"self", "circuit"}, analyze_circuit,
             "The analysis dictionary: n_qubits, n_gates, depth, then the results of _analyze_gate_distribution,\n"
             "_analyze_qubit_utilization, _estimate_parallelism, _estimate_memory and _compute_efficiency_metrics,\n"
             "each looked up on the analyzer and called with the circuit.")
        .def("_analyze_gate_distribution", {"self", "circuit"}, analyze_gate_distribution,
             "Gate counts by type in first-occurrence order, one- and two-qubit gate counts (by the number of\n"
             "targets and controls), their ratio (inf without two-qubit gates), the most common type (the first\n"
             "of equal counts; None without gates) and the number of distinct types.")
        .def("_analyze_qubit_utilization", {"self", "circuit"}, analyze_qubit_utilization,
             "Counts per qubit 0..n_qubits-1 of the gates' targets and controls, their average (the int 0\n"
             "without qubits), maximum, minimum, the idle-qubit count and the uniformity 1 - std / mean (0.0\n"
             "when the mean is 0; unbounded below).\n"
             "KeyError(qubit) for a qubit outside range(n_qubits).")
        .def("_estimate_parallelism", {"self", "circuit"}, estimate_parallelism,
             "min(gates / depth / n_qubits, 1.0): the average gates per layer per qubit; 0.0 without gates, at\n"
             "depth 0 or without qubits. korvane.analysis.structure_metrics' \"parallelism_score\" is another\n"
             "figure, 1 - depth / gates.")
        .def("_estimate_memory", {"self", "circuit"}, estimate_memory,
             "Bytes of a state-vector simulation: 16 * 2**n_qubits + 100 per gate, an exact int.")
        .def("_compute_efficiency_metrics", {"self", "circuit"}, compute_efficiency_metrics,
             "gates / n_qubits, gates / depth, depth / gates and the sparsity 1 - gates / (n_qubits * depth),\n"
             "each 0.0 when its denominator is not above 0.")
        .def("compare_circuits", {"self", "circuit1", "circuit2"}, compare_circuits,
             "Both analyses and their differences (second minus first; reductions relative to the first).")
        .def("suggest_optimizations", {"self", "circuit"}, suggest_optimizations,
             "Plain-text suggestions from one fresh analysis, in rule order.")
        .finish();
    const nb::object circuit = m.attr("UnifiedCircuit");
    const nb::handle dict_ = pyglue::builtin(&PyDict_Type), str_ = pyglue::builtin(&PyUnicode_Type);
    pyglue::annotate(analyzer.attr("__init__"), {{"tolerance", pyglue::builtin(&PyFloat_Type)}});
    for (const char* name : {"analyze_circuit", "_analyze_gate_distribution", "_analyze_qubit_utilization",
                             "_compute_efficiency_metrics"})
        pyglue::annotate(analyzer.attr(name), {{"circuit", circuit}, {"return", dict_}});
    pyglue::annotate(analyzer.attr("_estimate_parallelism"),
                     {{"circuit", circuit}, {"return", pyglue::builtin(&PyFloat_Type)}});
    pyglue::annotate(analyzer.attr("_estimate_memory"),
                     {{"circuit", circuit}, {"return", pyglue::builtin(&PyLong_Type)}});
    pyglue::annotate(analyzer.attr("compare_circuits"),
                     {{"circuit1", circuit}, {"circuit2", circuit}, {"return", dict_}});
    pyglue::annotate(analyzer.attr("suggest_optimizations"),
                     {{"circuit", circuit}, {"return", nb::handle(pyglue::builtin(&PyList_Type))[str_]}});
}

nb::object analyze_performance(nb::handle circuit) {
    return this_module.attr("PerformanceAnalyzer")().attr(names.analyze_circuit)(circuit);
}

void define_analyze_performance(nb::module_& m) {
    pyglue::annotate(pyglue::def(m, "analyze_performance", {"circuit"}, analyze_performance,
                                 "Analyze a circuit with a new PerformanceAnalyzer of the default tolerance."),
                     {{"circuit", m.attr("UnifiedCircuit")}, {"return", pyglue::builtin(&PyDict_Type)}});
}

}  // namespace

NB_MODULE(bottleneck_analysis, m) {
    m.doc() = "Static performance analysis of circuits: gate mix, qubit utilization, parallelism, memory, suggestions.";
    this_module.bind(m);
    m.attr("np") = pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "GateType"});
    define_metrics(m);
    define_analyzer(m);
    define_analyze_performance(m);
}
