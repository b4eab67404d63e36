// korvane.profiling.optimizer_benchmarks: what a circuit optimization did. The record OptimizationResult,
// OptimizationProfiler (one measurement, a timed measurement, comparisons, a benchmark over circuits,
// statistics over its history and a fixed text report) and profile_optimization.
//
// Invariants:
// - Of a circuit only len(gates) and the attribute `depth` are read; depths are kept as read and combined
//   with Python arithmetic. Percentages form 100 * reduction exactly, then true-divide.
// - Every measurement goes through `profile_optimization` looked up on the profiler, the timed one and the
//   benchmark through `profile_optimization_with_timing`, so subclass overrides take effect; `results` is
//   read from the instance at each append.
// - Only optimization_fn(original) is timed, on the monotonic clock time.perf_counter reads.
// - verify_fn is caller code: called once when truthy, its return value stored as returned; an Exception
//   from it means False, a BaseException outside Exception propagates.
// - Means and standard deviations are NumPy's own calls (NaN with NumPy's warning over no records);
//   extremes and totals are the built-in max, min and sum. The report formats through Python's format().
#include "pyglue/numbers.hpp"
#include "pyglue/annotate.hpp"
#include "pyglue/pyglue.hpp"
#include "model/circuit_kinds.hpp"

#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Bound once in the module initializer. profile_optimization_once looks OptimizationProfiler up
// through it at each call, so a class put in its place on the module is the one that gets used.
pyglue::module_ref this_module;

// Filled by define_result at import. profile_optimization builds its records from this handle
// directly and not through the module attribute, so rebinding OptimizationResult on the module
// does not change what it creates.
pyglue::record_type result_record;
// Fetched once at import and kept, so replacing numpy.mean or builtins.max later has no effect on
// the statistics here.
pyglue::kept<> np_mean, np_std, builtin_max, builtin_min, builtin_sum;

// ------------------------------------------------------------------ OptimizationResult

void define_result(nb::module_& m) {
    // The field order is a contract with profile_optimization, which passes its ten values to
    // make() by position. Moving, adding or removing a field here needs the same change there.
    result_record = pyglue::record_builder(m, "OptimizationResult")
                        .doc("Results from an optimization profiling run.")
                        .fields({{"original_gates", "int"},
                                 {"optimized_gates", "int"},
                                 {"original_depth", "int"},
                                 {"optimized_depth", "int"},
                                 {"optimization_time", "float"},
                                 {"gate_reduction", "int"},
                                 {"depth_reduction", "int"},
                                 {"gate_reduction_pct", "float"},
                                 {"depth_reduction_pct", "float"},
                                 {"preserves_functionality", "bool"}})
                        .finish();
}

// ------------------------------------------------------------------ OptimizationProfiler

void profiler_init(nb::handle self) { self.attr("results"_n) = nb::list(); }

// Wrapping the attribute in nb::object reads it once and holds a reference while its length is
// taken. An object without a length raises the Python error.
size_t gate_count(nb::handle circuit) { return nb::len(nb::object(circuit.attr("gates"_n))); }

// 100 * reduction / base when base is above 0, else 0.0.
nb::object percentage(nb::handle reduction, nb::handle base) {
    // The guard avoids a ZeroDivisionError for an empty original. Going from 0 gates to 3 gives a
    // reduction of -3 but a percentage of 0.0.
    if (!pyglue::greater(base, nb::int_(0))) return nb::float_(0.0);
    // Multiplying first leaves the division as the one step that rounds when both values are ints.
    // From 8 gates to 6 it is 200 / 8 = 25.0; a circuit that grows from 4 gates to 5 gives -100 /
    // 4 = -25.0.
    return pyglue::true_divide(pyglue::multiply(nb::int_(100), reduction), base);
}

// verify_fn(original, optimized) as returned; False when it raises an Exception.
nb::object verification(nb::handle verify_fn, nb::handle original, nb::handle optimized) {
    // True here means that nothing was checked, not that a check passed. The truth test stands
    // outside the try block, so an error raised by it propagates and is not recorded as False.
    if (verify_fn.is_none() || !pyglue::to_bool(verify_fn)) return nb::bool_(true);
    try {
        // The value is not turned into a bool. Later readers (successes, compare_optimizations and
        // generate_report) each apply their own truth test to it.
        return verify_fn(original, optimized);
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown and
        // the user can still stop a long verification.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::bool_(false);
    }
}

// The basic measurement that the timed one and the comparison also go through. All reading,
// arithmetic and verification come before the append, so a failure in any of them leaves `results`
// as it was.
nb::object profile_optimization(nb::handle self, nb::handle original, nb::handle optimized, nb::handle verify_fn) {
    for (nb::handle c : {original, optimized})
        model::require_circuit_kind(c, model::circuit_kind::core, "OptimizationProfiler.profile_optimization");
    // Both counts are taken before verify_fn runs, so a verifier that edits a circuit cannot alter
    // them.
    nb::int_ original_gates(gate_count(original)), optimized_gates(gate_count(optimized));
    nb::object original_depth = original.attr("depth"_n), optimized_depth = optimized.attr("depth"_n);
    // Original minus optimized, so a positive number is an improvement: 10 gates down to 7 gives
    // 3, while 7 up to 10 gives -3.
    nb::object gate_reduction = pyglue::subtract(original_gates, optimized_gates);
    nb::object depth_reduction = pyglue::subtract(original_depth, optimized_depth);
    nb::object gate_pct = percentage(gate_reduction, original_gates);
    nb::object depth_pct = percentage(depth_reduction, original_depth);
    nb::object outcome = verification(verify_fn, original, optimized);
    // The values follow the field order of define_result. The 0.0 is optimization_time: nothing is
    // timed here, and profile_with_timing fills it in afterwards.
    nb::object record =
        result_record.make({original_gates, optimized_gates, original_depth, optimized_depth, nb::float_(0.0),
                            gate_reduction, depth_reduction, gate_pct, depth_pct, outcome});
    self.attr("results"_n).attr("append"_n)(record);
    return record;
}

// Runs the optimization between two clock readings, then leaves the measuring and storing to
// profile_optimization. An exception from optimization_fn propagates before any record exists.
nb::object profile_with_timing(nb::handle self, nb::handle original, nb::handle optimization_fn, nb::handle verify_fn) {
    model::require_circuit_kind(original, model::circuit_kind::core,
                                "OptimizationProfiler.profile_optimization_with_timing");
    const int64_t start = pyglue::monotonic_ns();
    nb::object optimized = optimization_fn(original);
    const int64_t end = pyglue::monotonic_ns();
    // The original is counted only now, after optimization_fn has run. The function must therefore
    // return a separate circuit: one that edits its argument in place and returns it is compared
    // with itself and shows reductions of 0.
    nb::object record = self.attr("profile_optimization"_n)(original, optimized, verify_fn);
    // The record is already in `results` at this point. It is the same object, so setting the time
    // here also updates the history; an override of profile_optimization must likewise return the
    // record it stored.
    record.attr("optimization_time"_n) = nb::float_(pyglue::seconds_between(start, end));
    return record;
}

// Works in two passes: measure each candidate into a plain dictionary, then choose the winners.
// The measurements also land in `results`, with a time of 0.0, and so count in get_statistics.
nb::dict compare_optimizations(nb::handle self, nb::handle original, nb::dict optimizations) {
    model::require_circuit_kind(original, model::circuit_kind::core, "OptimizationProfiler.compare_optimizations");
    nb::dict comparison;
    // The bound method is fetched once for the whole loop, so replacing it on the profiler halfway
    // through has no effect on this call.
    nb::object measure = self.attr("profile_optimization"_n);
    // Python's iteration over items(): a dict changed while it is walked raises RuntimeError.
    for (nb::handle pair : optimizations.attr("items"_n)()) {
        // Owned references, so the name and circuit outlive any change the measuring code makes to
        // the caller's dictionary.
        nb::object name = pair[0], optimized = pair[1];
        // No verify_fn is passed, so this file's own method reports True; an override may report
        // something else, which the second loop respects.
        nb::object r = measure(original, optimized);
        nb::dict entry;
        entry["gate_reduction"_n] = r.attr("gate_reduction"_n);
        entry["gate_reduction_pct"_n] = r.attr("gate_reduction_pct"_n);
        entry["depth_reduction"_n] = r.attr("depth_reduction"_n);
        entry["depth_reduction_pct"_n] = r.attr("depth_reduction_pct"_n);
        entry["final_gates"_n] = r.attr("optimized_gates"_n);
        entry["final_depth"_n] = r.attr("optimized_depth"_n);
        entry["preserves_functionality"_n] = r.attr("preserves_functionality"_n);
        comparison[name] = entry;
    }
    // The best of the entries that preserve functionality: a later one wins only when strictly larger.
    nb::object best_gate_name, best_gate, best_depth_name, best_depth;
    // The truth tests and comparisons below can run Python code, so the loop walks a private copy.
    // Its references also keep the borrowed name and entry alive.
    nb::dict snapshot = pyglue::dict_copy(comparison);
    for (auto [name, entry] : snapshot) {
        if (!pyglue::to_bool(entry["preserves_functionality"_n])) continue;
        nb::object gate_pct = entry["gate_reduction_pct"_n];
        nb::object depth_pct = entry["depth_reduction_pct"_n];
        // The first entry that qualifies is taken whatever its value, so a best of -5.0 is
        // possible when each candidate made the circuit larger. With 20.0, 35.0 and 35.0 the
        // second one stays. Gates and depth are judged separately and may name different winners.
        if (!best_gate.is_valid() || pyglue::greater(gate_pct, best_gate))
            best_gate_name = nb::borrow(name), best_gate = gate_pct;
        if (!best_depth.is_valid() || pyglue::greater(depth_pct, best_depth))
            best_depth_name = nb::borrow(name), best_depth = depth_pct;
    }
    // Both bests are set by the same first qualifying entry, so testing one covers the other. With
    // no candidates, or none that preserves functionality, neither key is added.
    if (best_gate.is_valid()) {
        // Written after the selection, so a candidate that happens to bear one of these names
        // still competes before its entry is replaced.
        comparison["best_gate_reduction"_n] = best_gate_name;
        comparison["best_depth_reduction"_n] = best_depth_name;
    }
    return comparison;
}

// The gate and depth percentages and the times of records, in record order.
struct series {
    // One pass fills three parallel lists with the attribute values as read, unconverted, so NumPy
    // and the built-ins work on the same objects.
    explicit series(nb::handle records) {
        for (nb::handle r : records) {
            gate.append(r.attr("gate_reduction_pct"_n));
            depth.append(r.attr("depth_reduction_pct"_n));
            time.append(r.attr("optimization_time"_n));
        }
    }
    nb::list gate, depth, time;
};

// Each record adds 1 or 0 by the truth value of its outcome, so outcomes True, None and 1 count as
// 2. Unverified records hold True and count as successes.
size_t successes(nb::handle records) {
    size_t n = 0;
    for (nb::handle r : records) n += pyglue::to_bool(r.attr("preserves_functionality"_n));
    return n;
}

nb::dict get_statistics(nb::handle self) {
    nb::dict stats;
    nb::object results = self.attr("results"_n);
    const size_t n = nb::len(results);
    // Returning early is required, not just quicker: the built-in max and min raise ValueError on
    // an empty list.
    if (n == 0) return stats;
    const series s(results);
    const size_t ok = successes(results);
    stats["n_optimizations"_n] = nb::int_(n);
    stats["avg_gate_reduction_pct"_n] = np_mean(s.gate);
    stats["avg_depth_reduction_pct"_n] = np_mean(s.depth);
    // Records measured without timing take part with 0.0. One such record beside one of 0.4
    // seconds gives a mean of 0.2 and a minimum of 0.0.
    stats["avg_optimization_time"_n] = np_mean(s.time);
    stats["max_gate_reduction_pct"_n] = builtin_max(s.gate);
    stats["max_depth_reduction_pct"_n] = builtin_max(s.depth);
    stats["min_optimization_time"_n] = builtin_min(s.time);
    stats["max_optimization_time"_n] = builtin_max(s.time);
    stats["successful_optimizations"_n] = nb::int_(ok);
    // Covers falsy verifier results as well as verifiers that raised: with 5 records of which 3
    // are truthy, this is 2.
    stats["failed_optimizations"_n] = nb::int_(n - ok);
    return stats;
}

// All circuits go through the kind check before the first measurement, so one that is refused
// stops the run before any time is spent or any record stored.
nb::dict benchmark_optimization(nb::handle self, nb::list circuits, nb::handle optimization_fn, nb::handle verify_fn) {
    for (nb::handle c : circuits)
        model::require_circuit_kind(c, model::circuit_kind::core, "OptimizationProfiler.benchmark_optimization");
    nb::list records;
    nb::object measure = self.attr("profile_optimization_with_timing"_n);
    // An exception from optimization_fn ends the benchmark here, but the records of the earlier
    // circuits stay in the profiler's `results`.
    for (nb::handle circuit : circuits) records.append(measure(circuit, optimization_fn, verify_fn));
    const series s(records);
    const size_t n = nb::len(records);
    nb::dict out;
    out["n_circuits"_n] = nb::int_(nb::len(circuits));
    out["avg_gate_reduction_pct"_n] = np_mean(s.gate);
    // np.std divides by n by default, so percentages of 10 and 20 give a deviation of 5.0 around
    // the mean of 15.0.
    out["std_gate_reduction_pct"_n] = np_std(s.gate);
    out["avg_depth_reduction_pct"_n] = np_mean(s.depth);
    out["std_depth_reduction_pct"_n] = np_std(s.depth);
    out["avg_time"_n] = np_mean(s.time);
    out["std_time"_n] = np_std(s.time);
    // Unlike max and min, sum accepts an empty list and gives 0, so a benchmark over no circuits
    // still returns a dictionary.
    out["total_time"_n] = builtin_sum(s.time);
    // The casts avoid integer division, which would turn 3 of 4 into 0 instead of 0.75; the test
    // on n avoids 0 / 0.
    out["success_rate"_n] = nb::float_(n > 0 ? double(successes(records)) / double(n) : 0.0);
    out["results"_n] = records;
    return out;
}

// Reads the record by attribute name only, so any object with these attributes can be reported.
// The text ends with the rule and has no final newline.
std::string generate_report(nb::handle, nb::handle r) {
    const std::string rule(60, '=');
    auto text = [&](const pyglue::name& field) { return pyglue::format(r.attr(field), ""); };
    auto fixed = [&](const pyglue::name& field, const char* spec) { return pyglue::format(r.attr(field), spec); };
    std::string out;
    out.reserve(640);
    out += rule + "\nOPTIMIZATION PROFILE REPORT\n" + rule + "\n";
    out += "Original Gates: " + text("original_gates"_n) + "\n";
    out += "Optimized Gates: " + text("optimized_gates"_n) + "\n";
    // The percentage is already scaled by 100, so it is formatted as a plain number with a literal
    // sign after it: 25.0 prints as 25.00%. Python's own % format would multiply by 100 again.
    out += "Gate Reduction: " + text("gate_reduction"_n) + " (" + fixed("gate_reduction_pct"_n, ".2f") + "%)\n\n";
    out += "Original Depth: " + text("original_depth"_n) + "\n";
    out += "Optimized Depth: " + text("optimized_depth"_n) + "\n";
    out += "Depth Reduction: " + text("depth_reduction"_n) + " (" + fixed("depth_reduction_pct"_n, ".2f") + "%)\n\n";
    out += "Optimization Time: " + fixed("optimization_time"_n, ".6f") + " seconds\n";
    // The explicit std::string is needed because two character pointers cannot be added. The marks
    // are spelled as UTF-8 byte escapes, and the space after each one ends the hex escape.
    out += std::string("Preserves Functionality: ") +
           (pyglue::to_bool(r.attr("preserves_functionality"_n)) ? "\xE2\x9C\x93 Yes" : "\xE2\x9C\x97 No") + "\n";
    out += rule;
    return out;
}

/// The declared types of the profiler's arguments and results.
struct annotation_types {
    nb::object circuit, result, callable, optional_callable;
    // Plain handles are enough here, since the built-in type objects live as long as the
    // interpreter.
    nb::handle dict_ = pyglue::builtin(&PyDict_Type), str_ = pyglue::builtin(&PyUnicode_Type);
    // Reads both classes from the module, so UnifiedCircuit must be imported and
    // OptimizationResult defined before one of these is built.
    explicit annotation_types(nb::module_& m)
        : circuit(m.attr("UnifiedCircuit"_n)), result(m.attr("OptimizationResult"_n)) {
        nb::module_ typing = nb::module_::import_("typing");
        callable = typing.attr("Callable"_n);
        optional_callable = typing.attr("Optional"_n)[callable];
    }
};

void define_profiler(nb::module_& m) {
    nb::object none = nb::none();
    nb::object profiler =
        pyglue::class_builder(m, "OptimizationProfiler")
            .doc(
                "Profiles circuit optimizations: gate and depth reductions, optimization time and verification,\n"
                "kept in `results` in measurement order.")
            .def("__init__", {"self"}, profiler_init)
            .def("profile_optimization", {"self", "original", "optimized", {"verify_fn", none}}, profile_optimization,
                 "Measure one optimization and append the record to `results`. A truthy verify_fn is called as\n"
                 "verify_fn(original, optimized) and its return value stored as returned; an Exception from it\n"
                 "records False.")
            .def("profile_optimization_with_timing", {"self", "original", "optimization_fn", {"verify_fn", none}},
                 profile_with_timing,
                 "Time optimization_fn(original) alone, measure the result through profile_optimization and set the\n"
                 "record's optimization_time in seconds.")
            .def("compare_optimizations", {"self", "original", "optimizations"}, compare_optimizations,
                 "Measure each named optimized circuit without verification; \"best_gate_reduction\" and\n"
                 "\"best_depth_reduction\" name the first best entry that preserves functionality and overwrite an\n"
                 "entry of the same name.")
            .def("get_statistics", {"self"}, get_statistics, "Statistics over `results`; {} when it is empty.")
            .def("benchmark_optimization", {"self", "circuits", "optimization_fn", {"verify_fn", none}},
                 benchmark_optimization,
                 "A timed measurement per circuit, with means, population standard deviations, the total time and\n"
                 "the success rate (a fraction) over them.")
            .def("generate_report", {"self", "result"}, generate_report, "A fourteen-line text report of one record.")
            .finish();
    // Annotations are attached to the functions read back from the finished class, so this has to
    // follow finish().
    const annotation_types t(m);
    pyglue::annotate(
        profiler.attr("profile_optimization"_n),
        {{"original", t.circuit}, {"optimized", t.circuit}, {"verify_fn", t.optional_callable}, {"return", t.result}});
    pyglue::annotate(profiler.attr("profile_optimization_with_timing"_n), {{"original", t.circuit},
                                                                           {"optimization_fn", t.callable},
                                                                           {"verify_fn", t.optional_callable},
                                                                           {"return", t.result}});
    pyglue::annotate(profiler.attr("compare_optimizations"_n),
                     {{"original", t.circuit},
                      {"optimizations", nb::handle(pyglue::builtin(&PyDict_Type))[nb::make_tuple(t.str_, t.circuit)]},
                      {"return", t.dict_}});
    pyglue::annotate(profiler.attr("get_statistics"_n), {{"return", t.dict_}});
    pyglue::annotate(profiler.attr("benchmark_optimization"_n),
                     {{"circuits", nb::handle(pyglue::builtin(&PyList_Type))[t.circuit]},
                      {"optimization_fn", t.callable},
                      {"verify_fn", t.optional_callable},
                      {"return", t.dict_}});
    pyglue::annotate(profiler.attr("generate_report"_n), {{"result", t.result}, {"return", t.str_}});
}

// Uses a new profiler for each call, so no history builds up between calls. The circuits are
// checked here first so that the check is given this function's name rather than the method's.
nb::object profile_optimization_once(nb::handle original, nb::handle optimized, nb::handle verify_fn) {
    for (nb::handle c : {original, optimized})
        model::require_circuit_kind(c, model::circuit_kind::core, "profile_optimization");
    nb::object profiler = this_module.attr("OptimizationProfiler"_n)();
    return profiler.attr("profile_optimization"_n)(original, optimized, verify_fn);
}

void define_profile_optimization(nb::module_& m) {
    const annotation_types t(m);
    pyglue::annotate(
        pyglue::def(m, "profile_optimization", {"original", "optimized", {"verify_fn", nb::none()}},
                    profile_optimization_once, "Convenience function to profile an optimization."),
        {{"original", t.circuit}, {"optimized", t.circuit}, {"verify_fn", t.optional_callable}, {"return", t.result}});
}

}  // namespace

// The order matters: UnifiedCircuit is imported before anything is annotated with it, and the
// record class is defined before the profiler, whose annotations refer to it.
NB_MODULE(optimizer_benchmarks, m) {
    m.doc() = "Profiling of circuit optimizations: reductions, timing, verification, statistics and reports.";
    this_module.bind(m);
    nb::object np = pyglue::import("numpy");
    m.attr("np"_n) = np;
    np_mean = np.attr("mean"_n);
    np_std = np.attr("std"_n);
    nb::object builtins = pyglue::import("builtins");
    builtin_max = builtins.attr("max"_n);
    builtin_min = builtins.attr("min"_n);
    builtin_sum = builtins.attr("sum"_n);
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    define_result(m);
    define_profiler(m);
    define_profile_optimization(m);
}
