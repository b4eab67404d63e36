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
#include "model/circuit_kinds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Bound in the module's init function. analyze_performance reads the class through it at call
// time, so a PerformanceAnalyzer replaced on the module is the one that gets used.
pyglue::module_ref this_module;

// Python's len of the attribute, read anew on each call, so the gates must be a sized collection
// and not a bare iterator.
size_t gate_count(nb::handle circuit) { return nb::len(nb::object(circuit.attr("gates"_n))); }

// Python's own comparison, so ints beyond 64 bits and floats both work; a NaN compares false and
// counts as not positive.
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
    self.attr("tolerance"_n) = nb::float_(tolerance);
    // A new list for each instance, so two analyzers never share one history.
    self.attr("metrics_history"_n) = nb::list();
}

// Gathers the five steps into one dict. Each step receives the circuit and not the partial
// results, so overriding one step changes only the entry it fills. The keys set here are the ones
// suggest_optimizations and compare_circuits look up, so renaming one means changing them too.
nb::dict analyze_circuit(nb::handle self, nb::handle circuit) {
    // Comes first so that an argument of the wrong kind is refused before any attribute is read or
    // any step runs.
    model::require_circuit_kind(circuit, model::circuit_kind::core, "PerformanceAnalyzer.analyze_circuit");
    nb::dict a;
    a["n_qubits"_n] = circuit.attr("n_qubits"_n);
    a["n_gates"_n] = nb::int_(gate_count(circuit));
    a["depth"_n] = circuit.attr("depth"_n);
    a["gate_distribution"_n] = self.attr("_analyze_gate_distribution"_n)(circuit);
    a["qubit_utilization"_n] = self.attr("_analyze_qubit_utilization"_n)(circuit);
    a["parallelism_score"_n] = self.attr("_estimate_parallelism"_n)(circuit);
    a["memory_estimate"_n] = self.attr("_estimate_memory"_n)(circuit);
    a["efficiency"_n] = self.attr("_compute_efficiency_metrics"_n)(circuit);
    return a;
}

// The count of gate_type in `counts` plus one.
void count_into(nb::dict& counts, nb::handle gate_type) {
    // An invalid object means the type has not been seen yet. Keys are compared by Python equality
    // and hash, so equal gate types share one entry, kept under the first one met.
    nb::object old = pyglue::find_item(counts, gate_type);
    counts[gate_type] = old.is_valid() ? pyglue::add(old, nb::int_(1)) : nb::object(nb::int_(1));
}

// The ranking key of the most common gate is the pair's count: the first of equal maxima in the counts'
// order wins, as max(items, key=lambda pair: pair[1]) picks it.
nb::object most_common(nb::dict counts) {
    // best_count starts out invalid, which lets the first pair win without a comparison. After
    // that only a strictly greater count replaces it: with H: 2, X: 2, Z: 1 in that order the
    // result is H.
    nb::object best_type = nb::none(), best_count;
    for (auto [type, count] : counts)
        if (!best_count.is_valid() || pyglue::greater(count, best_count)) {
            // The loop yields plain handles; borrowing takes a reference of its own, so the winner
            // stays alive after the loop has moved on.
            best_type = nb::borrow(type);
            best_count = nb::borrow(count);
        }
    return best_type;
}

/// A gate's controls as a list to walk: empty when None or empty.
nb::object controls_of(nb::handle gate) {
    nb::object controls = gate.attr("controls"_n);
    // An empty list stands in for None, so callers can take the length or iterate without a check
    // of their own.
    return controls.is_none() ? nb::object(nb::list()) : controls;
}

// Makes one pass over the gates, counting types and widths together. Gates of other widths still
// appear in gate_counts but in neither width counter, so the two counters may add up to less than
// the number of gates.
nb::dict analyze_gate_distribution(nb::handle, nb::handle circuit) {
    nb::dict counts;
    int64_t single = 0, two = 0;
    for (nb::handle gate : circuit.attr("gates"_n)) {
        count_into(counts, gate.attr("gate_type"_n));
        // Width is the number of entries in both lists: one target and one control make 2, as do
        // two targets without controls. The gate's type plays no part.
        const size_t width = nb::len(nb::object(gate.attr("targets"_n))) + nb::len(controls_of(gate));
        if (width == 1)
            ++single;
        else if (width == 2)
            ++two;
    }
    nb::dict d;
    d["gate_counts"_n] = counts;
    d["single_qubit_gates"_n] = nb::int_(single);
    d["two_qubit_gates"_n] = nb::int_(two);
    // The casts keep the fraction: 3 single and 2 two-qubit gates give 1.5. The test guards the
    // division, and infinity is also the answer when both counters are 0.
    d["single_to_two_ratio"_n] =
        nb::float_(two > 0 ? double(single) / double(two) : std::numeric_limits<double>::infinity());
    d["most_common_gate"_n] = nb::len(counts) > 0 ? most_common(counts) : nb::none();
    d["unique_gate_types"_n] = nb::int_(nb::len(counts));
    return d;
}

// Marked noreturn because usage_counter::add relies on control not coming back: after a failed
// lookup it would go on to use an invalid key.
[[noreturn]] void missing_qubit(nb::handle target) {
    // Calling the exception type makes the offending object its single argument, even when that
    // object is a tuple.
    nb::object error = nb::handle(PyExc_KeyError)(target);
    pyglue::raise_exception(error);
}

// Per-qubit counts of gate targets, looked up as keys of {0: ..., n - 1: ...}: exact ints natively, any
// other value through a dict of those keys, so equality and hashing decide as they would for the dict.
class usage_counter {
public:
    // The size is fixed here, with one zeroed slot per qubit. add never grows the vector, so its
    // size also serves as the upper bound for valid targets.
    explicit usage_counter(size_t n) : counts_(n, 0) {}

    void add(nb::handle target) {
        // The exact check leaves out bool and other int subclasses, which may define their own
        // equality or hash; they take the dict path below.
        if (PyLong_CheckExact(target.ptr())) {
            int overflow = 0;
            // A value too large for long long sets the overflow flag instead of raising, so it
            // ends in the same KeyError as any other absent qubit.
            long long q = PyLong_AsLongLongAndOverflow(target.ptr(), &overflow);
            // The sign is tested before the cast, since a negative value would wrap to a huge
            // unsigned one. With 3 qubits, 2 is counted while 3 and -1 fall through to the error.
            if (!overflow && q >= 0 && size_t(q) < counts_.size()) {
                ++counts_[size_t(q)];
                return;
            }
            missing_qubit(target);
        }
        // Built at most once per counter, so circuits whose qubits are all plain ints never pay
        // for it.
        if (!keys_.is_valid()) {
            nb::dict keys;
            for (size_t q = 0; q < counts_.size(); ++q) keys[nb::int_(q)] = nb::int_(q);
            keys_ = keys;
        }
        nb::object key = pyglue::find_item(keys_, target);
        if (!key.is_valid()) missing_qubit(target);
        // Converts the int stored in the dict, not the target itself. A target of 1.0 finds the
        // entry for 1 and increments slot 1, although a float could not be converted here.
        ++counts_[PyLong_AsSize_t(key.ptr())];
    }

    // The reference is valid only while the counter lives; analyze_qubit_utilization keeps the
    // counter as a local for as long as it reads the counts.
    const std::vector<int64_t>& counts() const { return counts_; }

private:
    std::vector<int64_t> counts_;
    nb::object keys_;  // {q: q}, made on the first target that is no exact int
};

// Counts every use of a qubit first, then derives all the figures from that one vector. An
// out-of-range qubit raises during the counting, so no partial result is returned.
nb::dict analyze_qubit_utilization(nb::handle, nb::handle circuit) {
    nb::object n_qubits = circuit.attr("n_qubits"_n);
    usage_counter usage(size_t(pyglue::range_length(n_qubits)));
    for (nb::handle gate : circuit.attr("gates"_n)) {
        // Each listed qubit counts once per appearance, so the total is the sum of gate widths and
        // not the number of gates. One gate with a target and a control on 2 qubits gives a total
        // of 2 and an average of 1.0.
        for (nb::handle target : gate.attr("targets"_n)) usage.add(target);
        for (nb::handle control : controls_of(gate)) usage.add(control);
    }

    const std::vector<int64_t>& counts = usage.counts();
    nb::dict per_qubit;
    int64_t total = 0, idle = 0;
    for (size_t q = 0; q < counts.size(); ++q) {
        // Idle qubits get an entry of 0 too, so the dict has a key for each qubit.
        per_qubit[nb::int_(q)] = nb::int_(counts[q]);
        total += counts[q];
        idle += counts[q] == 0;
    }
    double uniformity = 0.0;
    // A positive total implies at least one qubit and a mean above 0, which makes the division
    // below valid. Otherwise the uniformity stays 0.0.
    if (total > 0) {
        std::vector<double> values(counts.begin(), counts.end());
        const double mean = native::pairwise_mean(values);
        // Equal counts give 1.0. Counts 3 and 1 have mean 2 and standard deviation 1, giving 0.5.
        // Counts 4, 0, 0, 0, 0 have mean 0.8 and deviation 1.6, giving about -1, so callers must
        // not assume a range of 0 to 1.
        uniformity = 1.0 - std::sqrt(native::pairwise_variance(values)) / mean;
    }
    nb::dict d;
    d["qubit_usage"_n] = per_qubit;
    d["avg_gates_per_qubit"_n] =
        is_positive(n_qubits) ? pyglue::true_divide(nb::int_(total), n_qubits) : nb::object(nb::int_(0));
    // Without qubits max_element would return the end iterator, which must not be dereferenced;
    // the same holds for the minimum.
    d["max_gates_on_qubit"_n] = nb::int_(counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end()));
    d["min_gates_on_qubit"_n] = nb::int_(counts.empty() ? 0 : *std::min_element(counts.begin(), counts.end()));
    d["idle_qubits"_n] = nb::int_(idle);
    d["utilization_uniformity"_n] = nb::float_(uniformity);
    return d;
}

// numerator / denominator when the denominator is above 0, else 0.0.
nb::object guarded_ratio(nb::handle numerator, nb::handle denominator) {
    // The guard keeps Python's division from raising ZeroDivisionError, and a negative denominator
    // gives 0.0 as well.
    return is_positive(denominator) ? pyglue::true_divide(numerator, denominator) : nb::object(nb::float_(0.0));
}

// Works from the circuit alone. With 10 gates, 4 qubits and depth 5 it gives 2.5 gates per qubit,
// 2.0 gates per depth, a depth-to-gates ratio of 0.5 and a sparsity of 1 - 10 / 20 = 0.5.
nb::dict compute_efficiency_metrics(nb::handle, nb::handle circuit) {
    nb::int_ g(gate_count(circuit));
    nb::dict d;
    d["gates_per_qubit"_n] = guarded_ratio(g, circuit.attr("n_qubits"_n));
    d["gates_per_depth"_n] = guarded_ratio(g, circuit.attr("depth"_n));
    d["depth_to_gates_ratio"_n] =
        pyglue::greater(g, nb::int_(0)) ? pyglue::true_divide(circuit.attr("depth"_n), g) : nb::object(nb::float_(0.0));
    // One slot per qubit and layer. A gate is charged one slot whatever its width, so 3 two-qubit
    // gates filling 2 qubits over 3 layers still give a sparsity of 0.5.
    nb::object slots = pyglue::multiply(circuit.attr("n_qubits"_n), circuit.attr("depth"_n));
    d["sparsity"_n] = is_positive(slots) ? pyglue::subtract(nb::float_(1.0), pyglue::true_divide(g, slots))
                                         : nb::object(nb::float_(0.0));
    return d;
}

// The early returns stand before the divisions they protect. With 6 gates, depth 3 and 4 qubits,
// 2.0 gates per layer over 4 qubits score 0.5.
nb::object estimate_parallelism(nb::handle, nb::handle circuit) {
    nb::object depth = circuit.attr("depth"_n);
    if (depth.equal(nb::int_(0))) return nb::float_(0.0);
    const size_t g = gate_count(circuit);
    if (g == 0) return nb::float_(0.0);
    nb::object per_layer = pyglue::true_divide(nb::int_(g), depth);
    nb::object n_qubits = circuit.attr("n_qubits"_n);
    if (!is_positive(n_qubits)) return nb::float_(0.0);
    nb::object score = pyglue::true_divide(per_layer, n_qubits), one = nb::float_(1.0);
    // The cap applies only when the score is strictly above 1.0: 6 gates at depth 1 on 3 qubits
    // reach 2.0 and return 1.0.
    return pyglue::less(one, score) ? one : score;  // min(score, 1.0)
}

nb::object estimate_memory(nb::handle, nb::handle circuit) {
    // Python's power keeps the result exact where a native shift would overflow. For 3 qubits and
    // 5 gates the estimate is 16 * 8 + 500 = 628.
    nb::object amplitudes = pyglue::power(nb::int_(2), circuit.attr("n_qubits"_n));
    return pyglue::add(pyglue::multiply(nb::int_(16), amplitudes), nb::int_(100 * gate_count(circuit)));
}

// Returning an object performs the lookup here and hands back an owned value instead of a lazy
// accessor tied to the container.
nb::object item(nb::handle d, const pyglue::name& key) { return d[key.handle()]; }

nb::dict compare_circuits(nb::handle self, nb::handle circuit1, nb::handle circuit2) {
    // Both arguments are checked before either is analyzed, so a wrong second circuit fails
    // without the work on the first.
    for (nb::handle c : {circuit1, circuit2})
        model::require_circuit_kind(c, model::circuit_kind::core, "PerformanceAnalyzer.compare_circuits");
    nb::object a1 = self.attr("analyze_circuit"_n)(circuit1);
    nb::object a2 = self.attr("analyze_circuit"_n)(circuit2);
    nb::object g1 = item(a1, "n_gates"_n), g2 = item(a2, "n_gates"_n);
    nb::object d1 = item(a1, "depth"_n), d2 = item(a2, "depth"_n);
    nb::object hundred = nb::int_(100);
    nb::dict diff;
    diff["gate_count_diff"_n] = pyglue::subtract(g2, g1);
    diff["depth_diff"_n] = pyglue::subtract(d2, d1);
    diff["memory_diff"_n] = pyglue::subtract(item(a2, "memory_estimate"_n), item(a1, "memory_estimate"_n));
    diff["parallelism_diff"_n] = pyglue::subtract(item(a2, "parallelism_score"_n), item(a1, "parallelism_score"_n));
    // The reductions have the opposite sign to the differences. Going from 10 gates to 8 gives a
    // gate_count_diff of -2 and a reduction of 100 * 2 / 10 = 20.0; growth gives a negative
    // percentage. When the first circuit's figure is 0 the percentage is 0.0.
    diff["gate_reduction_pct"_n] = guarded_ratio(pyglue::multiply(hundred, pyglue::subtract(g1, g2)), g1);
    diff["depth_reduction_pct"_n] = guarded_ratio(pyglue::multiply(hundred, pyglue::subtract(d1, d2)), d1);
    nb::dict out;
    // The complete analyses are returned next to the differences, so a caller needs no second run
    // to see the underlying figures.
    out["circuit1"_n] = a1;
    out["circuit2"_n] = a2;
    out["differences"_n] = diff;
    return out;
}

// The rules are independent: each one adds at most one message, and none stops the later ones. All
// read the same analysis dict, so an overridden step changes the advice as well.
nb::list suggest_optimizations(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "PerformanceAnalyzer.suggest_optimizations");
    nb::object a = self.attr("analyze_circuit"_n)(circuit);
    nb::object utilization = item(a, "qubit_utilization"_n), distribution = item(a, "gate_distribution"_n);
    nb::list out;
    if (pyglue::less(item(a, "parallelism_score"_n), nb::float_(0.3)))
        out.append("Low parallelism detected. Consider reordering gates to increase parallel execution.");
    nb::object idle = item(utilization, "idle_qubits"_n);
    if (is_positive(idle))
        out.append(pyglue::format(idle, "") + " idle qubits detected. Consider reducing circuit width.");
    if (pyglue::less(item(utilization, "utilization_uniformity"_n), nb::float_(0.5)))
        out.append("Uneven qubit utilization. Some qubits are used much more than others.");
    // Strictly greater, so a ratio of exactly 0.5 stays silent; depth 3 with 4 gates gives 0.75
    // and triggers the message.
    if (pyglue::greater(item(item(a, "efficiency"_n), "depth_to_gates_ratio"_n), nb::float_(0.5)))
        out.append("High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations.");
    // Compares the two counters and not their ratio, so the infinite ratio needs no special case.
    // Equal counts add nothing.
    if (pyglue::greater(item(distribution, "two_qubit_gates"_n), item(distribution, "single_qubit_gates"_n)))
        out.append("High ratio of two-qubit gates. These are typically more expensive to execute.");
    nb::object memory = item(a, "memory_estimate"_n);
    // With few gates the threshold falls between 25 and 26 qubits: 16 * 2**25 is 536870912, while
    // 16 * 2**26 is 1073741824 and prints as 1.07 GB.
    if (pyglue::greater(memory, nb::float_(1e9)))
        out.append("Large memory requirement (" + pyglue::format(pyglue::true_divide(memory, nb::float_(1e9)), ".2f") +
                   " GB). Consider circuit splitting.");
    return out;
}

void define_analyzer(nb::module_& m) {
    nb::object analyzer =
        pyglue::class_builder(m, "PerformanceAnalyzer")
            .doc(
                "Static performance analysis of a circuit: gate mix, qubit utilization, parallelism, a state-vector\n"
                "byte estimate and efficiency ratios, with optimization suggestions and side-by-side comparison.\n"
                "Nothing is executed; `tolerance` (the numerical tolerance for comparisons) and `metrics_history`\n"
                "are kept for callers and read by no operation.")
            .def("__init__", {"self", {"tolerance", nb::float_(1e-10)}}, analyzer_init)
            .def(
                "analyze_circuit", {"self", "circuit"}, analyze_circuit,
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
    // Read from the module, so the name must have been imported there before this function runs.
    const nb::object circuit = m.attr("UnifiedCircuit"_n);
    const nb::handle dict_ = pyglue::builtin(&PyDict_Type), str_ = pyglue::builtin(&PyUnicode_Type);
    pyglue::annotate(analyzer.attr("__init__"_n), {{"tolerance", pyglue::builtin(&PyFloat_Type)}});
    // These four share one signature, a circuit in and a dict out; a new step of that shape only
    // needs its name added here.
    for (const char* name :
         {"analyze_circuit", "_analyze_gate_distribution", "_analyze_qubit_utilization", "_compute_efficiency_metrics"})
        pyglue::annotate(analyzer.attr(name), {{"circuit", circuit}, {"return", dict_}});
    pyglue::annotate(analyzer.attr("_estimate_parallelism"_n),
                     {{"circuit", circuit}, {"return", pyglue::builtin(&PyFloat_Type)}});
    pyglue::annotate(analyzer.attr("_estimate_memory"_n),
                     {{"circuit", circuit}, {"return", pyglue::builtin(&PyLong_Type)}});
    pyglue::annotate(analyzer.attr("compare_circuits"_n),
                     {{"circuit1", circuit}, {"circuit2", circuit}, {"return", dict_}});
    // Subscripting the list type builds list[str], as the annotation would read in Python.
    pyglue::annotate(analyzer.attr("suggest_optimizations"_n),
                     {{"circuit", circuit}, {"return", nb::handle(pyglue::builtin(&PyList_Type))[str_]}});
}

nb::object analyze_performance(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "analyze_performance");
    // A new analyzer for each call, so nothing carries over between calls; calling the class
    // without arguments leaves the tolerance at its default.
    return this_module.attr("PerformanceAnalyzer"_n)().attr("analyze_circuit"_n)(circuit);
}

void define_analyze_performance(nb::module_& m) {
    pyglue::annotate(pyglue::def(m, "analyze_performance", {"circuit"}, analyze_performance,
                                 "Analyze a circuit with a new PerformanceAnalyzer of the default tolerance."),
                     {{"circuit", m.attr("UnifiedCircuit"_n)}, {"return", pyglue::builtin(&PyDict_Type)}});
}

}  // namespace

NB_MODULE(bottleneck_analysis, m) {
    m.doc() = "Static performance analysis of circuits: gate mix, qubit utilization, parallelism, memory, suggestions.";
    // Without this binding analyze_performance would have no module on which to look up the class.
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    // Must come before define_analyzer and define_analyze_performance, which both read
    // UnifiedCircuit from the module for their annotations.
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", "GateType"});
    define_metrics(m);
    define_analyzer(m);
    define_analyze_performance(m);
}
