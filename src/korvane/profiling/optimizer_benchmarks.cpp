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

#include <string>

namespace nb = nanobind;

namespace {

pyglue::module_ref this_module;

struct names_t {
    pyglue::name gates{"gates"}, depth{"depth"}, results{"results"}, append{"append"}, items{"items"};
    pyglue::name profile_optimization{"profile_optimization"},
        profile_optimization_with_timing{"profile_optimization_with_timing"};
};
const names_t names;

// The record's fields, also the keys of the comparison entries where they share a name.
struct fields_t {
    pyglue::name original_gates{"original_gates"}, optimized_gates{"optimized_gates"},
        original_depth{"original_depth"}, optimized_depth{"optimized_depth"},
        optimization_time{"optimization_time"}, gate_reduction{"gate_reduction"},
        depth_reduction{"depth_reduction"}, gate_reduction_pct{"gate_reduction_pct"},
        depth_reduction_pct{"depth_reduction_pct"}, preserves_functionality{"preserves_functionality"};
};
const fields_t fields;

struct keys_t {
    pyglue::name final_gates{"final_gates"}, final_depth{"final_depth"}, best_gate_reduction{"best_gate_reduction"},
        best_depth_reduction{"best_depth_reduction"};
    pyglue::name n_optimizations{"n_optimizations"}, avg_gate_reduction_pct{"avg_gate_reduction_pct"},
        avg_depth_reduction_pct{"avg_depth_reduction_pct"}, avg_optimization_time{"avg_optimization_time"},
        max_gate_reduction_pct{"max_gate_reduction_pct"}, max_depth_reduction_pct{"max_depth_reduction_pct"},
        min_optimization_time{"min_optimization_time"}, max_optimization_time{"max_optimization_time"},
        successful_optimizations{"successful_optimizations"}, failed_optimizations{"failed_optimizations"};
    pyglue::name n_circuits{"n_circuits"}, std_gate_reduction_pct{"std_gate_reduction_pct"},
        std_depth_reduction_pct{"std_depth_reduction_pct"}, avg_time{"avg_time"}, std_time{"std_time"},
        total_time{"total_time"}, success_rate{"success_rate"}, results{"results"};
};
const keys_t keys;

pyglue::record_type result_record;
pyglue::kept<> np_mean, np_std, builtin_max, builtin_min, builtin_sum;

void put(nb::dict& d, const pyglue::name& key, nb::handle value) { d[key.handle()] = value; }

// ------------------------------------------------------------------ OptimizationResult

void define_result(nb::module_& m) {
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

void profiler_init(nb::handle self) { self.attr(names.results) = nb::list(); }

size_t gate_count(nb::handle circuit) { return nb::len(nb::object(circuit.attr(names.gates))); }

// 100 * reduction / base when base is above 0, else 0.0.
nb::object percentage(nb::handle reduction, nb::handle base) {
    if (!pyglue::greater(base, nb::int_(0))) return nb::float_(0.0);
    return pyglue::true_divide(pyglue::multiply(nb::int_(100), reduction), base);
}

// verify_fn(original, optimized) as returned; False when it raises an Exception.
nb::object verification(nb::handle verify_fn, nb::handle original, nb::handle optimized) {
    if (verify_fn.is_none() || !pyglue::to_bool(verify_fn)) return nb::bool_(true);
    PyObject* args[] = {original.ptr(), optimized.ptr()};
    PyObject* outcome = PyObject_Vectorcall(verify_fn.ptr(), args, 2, nullptr);
    if (outcome) return nb::steal(outcome);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return nb::bool_(false);
}

nb::object profile_optimization(nb::handle self, nb::handle original, nb::handle optimized, nb::handle verify_fn) {
    nb::int_ original_gates(gate_count(original)), optimized_gates(gate_count(optimized));
    nb::object original_depth = original.attr(names.depth), optimized_depth = optimized.attr(names.depth);
    nb::object gate_reduction = pyglue::subtract(original_gates, optimized_gates);
    nb::object depth_reduction = pyglue::subtract(original_depth, optimized_depth);
    nb::object gate_pct = percentage(gate_reduction, original_gates);
    nb::object depth_pct = percentage(depth_reduction, original_depth);
    nb::object outcome = verification(verify_fn, original, optimized);
    nb::object record = result_record.make({original_gates, optimized_gates, original_depth, optimized_depth,
                                            nb::float_(0.0), gate_reduction, depth_reduction, gate_pct, depth_pct,
                                            outcome});
    self.attr(names.results).attr(names.append)(record);
    return record;
}

nb::object profile_with_timing(nb::handle self, nb::handle original, nb::handle optimization_fn,
                               nb::handle verify_fn) {
    const int64_t start = pyglue::monotonic_ns();
    nb::object optimized = pyglue::checked(PyObject_CallOneArg(optimization_fn.ptr(), original.ptr()));
    const int64_t end = pyglue::monotonic_ns();
    nb::object record = self.attr(names.profile_optimization)(original, optimized, verify_fn);
    record.attr(fields.optimization_time) = nb::float_(pyglue::seconds_between(start, end));
    return record;
}

nb::dict compare_optimizations(nb::handle self, nb::handle original, nb::dict optimizations) {
    nb::dict comparison;
    nb::object measure = self.attr(names.profile_optimization);
    // Python's iteration over items(): a dict changed while it is walked raises RuntimeError.
    for (nb::handle pair : optimizations.attr(names.items)()) {
        nb::object name = pair[0], optimized = pair[1];
        nb::object r = measure(original, optimized);
        nb::dict entry;
        put(entry, fields.gate_reduction, r.attr(fields.gate_reduction));
        put(entry, fields.gate_reduction_pct, r.attr(fields.gate_reduction_pct));
        put(entry, fields.depth_reduction, r.attr(fields.depth_reduction));
        put(entry, fields.depth_reduction_pct, r.attr(fields.depth_reduction_pct));
        put(entry, keys.final_gates, r.attr(fields.optimized_gates));
        put(entry, keys.final_depth, r.attr(fields.optimized_depth));
        put(entry, fields.preserves_functionality, r.attr(fields.preserves_functionality));
        comparison[name] = entry;
    }
    // The best of the entries that preserve functionality: a later one wins only when strictly larger.
    nb::object best_gate_name, best_gate, best_depth_name, best_depth;
    nb::dict snapshot = nb::borrow<nb::dict>(pyglue::checked(PyDict_Copy(comparison.ptr())));
    for (auto [name, entry] : snapshot) {
        if (!pyglue::to_bool(entry[fields.preserves_functionality.handle()])) continue;
        nb::object gate_pct = entry[fields.gate_reduction_pct.handle()];
        nb::object depth_pct = entry[fields.depth_reduction_pct.handle()];
        if (!best_gate.is_valid() || pyglue::greater(gate_pct, best_gate)) best_gate_name = nb::borrow(name), best_gate = gate_pct;
        if (!best_depth.is_valid() || pyglue::greater(depth_pct, best_depth))
            best_depth_name = nb::borrow(name), best_depth = depth_pct;
    }
    if (best_gate.is_valid()) {
        put(comparison, keys.best_gate_reduction, best_gate_name);
        put(comparison, keys.best_depth_reduction, best_depth_name);
    }
    return comparison;
}

// The gate and depth percentages and the times of records, in record order.
struct series {
    explicit series(nb::handle records) {
        for (nb::handle r : records) {
            gate.append(r.attr(fields.gate_reduction_pct));
            depth.append(r.attr(fields.depth_reduction_pct));
            time.append(r.attr(fields.optimization_time));
        }
    }
    nb::list gate, depth, time;
};

size_t successes(nb::handle records) {
    size_t n = 0;
    for (nb::handle r : records) n += pyglue::to_bool(r.attr(fields.preserves_functionality));
    return n;
}

nb::dict get_statistics(nb::handle self) {
    nb::dict stats;
    nb::object results = self.attr(names.results);
    const size_t n = nb::len(results);
    if (n == 0) return stats;
    const series s(results);
    const size_t ok = successes(results);
    put(stats, keys.n_optimizations, nb::int_(n));
    put(stats, keys.avg_gate_reduction_pct, np_mean(s.gate));
    put(stats, keys.avg_depth_reduction_pct, np_mean(s.depth));
    put(stats, keys.avg_optimization_time, np_mean(s.time));
    put(stats, keys.max_gate_reduction_pct, builtin_max(s.gate));
    put(stats, keys.max_depth_reduction_pct, builtin_max(s.depth));
    put(stats, keys.min_optimization_time, builtin_min(s.time));
    put(stats, keys.max_optimization_time, builtin_max(s.time));
    put(stats, keys.successful_optimizations, nb::int_(ok));
    put(stats, keys.failed_optimizations, nb::int_(n - ok));
    return stats;
}

nb::dict benchmark_optimization(nb::handle self, nb::list circuits, nb::handle optimization_fn, nb::handle verify_fn) {
    nb::list records;
    nb::object measure = self.attr(names.profile_optimization_with_timing);
    for (nb::handle circuit : circuits) records.append(measure(circuit, optimization_fn, verify_fn));
    const series s(records);
    const size_t n = nb::len(records);
    nb::dict out;
    put(out, keys.n_circuits, nb::int_(nb::len(circuits)));
    put(out, keys.avg_gate_reduction_pct, np_mean(s.gate));
    put(out, keys.std_gate_reduction_pct, np_std(s.gate));
    put(out, keys.avg_depth_reduction_pct, np_mean(s.depth));
    put(out, keys.std_depth_reduction_pct, np_std(s.depth));
    put(out, keys.avg_time, np_mean(s.time));
    put(out, keys.std_time, np_std(s.time));
    put(out, keys.total_time, builtin_sum(s.time));
    put(out, keys.success_rate, nb::float_(n > 0 ? double(successes(records)) / double(n) : 0.0));
    put(out, keys.results, records);
    return out;
}

std::string generate_report(nb::handle, nb::handle r) {
    const std::string rule(60, '=');
    auto text = [&](const pyglue::name& field) { return pyglue::format(r.attr(field), ""); };
    auto fixed = [&](const pyglue::name& field, const char* spec) { return pyglue::format(r.attr(field), spec); };
    std::string out;
    out.reserve(640);
    out += rule + "\nOPTIMIZATION PROFILE REPORT\n" + rule + "\n";
    out += "Original Gates: " + text(fields.original_gates) + "\n";
    out += "Optimized Gates: " + text(fields.optimized_gates) + "\n";
    out += "Gate Reduction: " + text(fields.gate_reduction) + " (" + fixed(fields.gate_reduction_pct, ".2f") + "%)\n\n";
    out += "Original Depth: " + text(fields.original_depth) + "\n";
    out += "Optimized Depth: " + text(fields.optimized_depth) + "\n";
    out += "Depth Reduction: " + text(fields.depth_reduction) + " (" + fixed(fields.depth_reduction_pct, ".2f") +
           "%)\n\n";
    out += "Optimization Time: " + fixed(fields.optimization_time, ".6f") + " seconds\n";
    out += std::string("Preserves Functionality: ") +
           (pyglue::to_bool(r.attr(fields.preserves_functionality)) ? "\xE2\x9C\x93 Yes" : "\xE2\x9C\x97 No") + "\n";
    out += rule;
    return out;
}

/// The declared types of the profiler's arguments and results.
struct annotation_types {
    nb::object circuit, result, callable, optional_callable;
    nb::handle dict_ = pyglue::builtin(&PyDict_Type), str_ = pyglue::builtin(&PyUnicode_Type);
    explicit annotation_types(nb::module_& m)
        : circuit(m.attr("UnifiedCircuit")), result(m.attr("OptimizationResult")) {
        nb::module_ typing = nb::module_::import_("typing");
        callable = typing.attr("Callable");
        optional_callable = typing.attr("Optional")[callable];
    }
};

void define_profiler(nb::module_& m) {
    nb::object none = nb::none();
    nb::object profiler = pyglue::class_builder(m, "OptimizationProfiler")
        .doc("Profiles circuit optimizations: gate and depth reductions, optimization time and verification,\n"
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
    const annotation_types t(m);
    pyglue::annotate(profiler.attr("profile_optimization"), {{"original", t.circuit},
                                                             {"optimized", t.circuit},
                                                             {"verify_fn", t.optional_callable},
                                                             {"return", t.result}});
    pyglue::annotate(profiler.attr("profile_optimization_with_timing"), {{"original", t.circuit},
                                                                         {"optimization_fn", t.callable},
                                                                         {"verify_fn", t.optional_callable},
                                                                         {"return", t.result}});
    pyglue::annotate(profiler.attr("compare_optimizations"),
                     {{"original", t.circuit},
                      {"optimizations", nb::handle(pyglue::builtin(&PyDict_Type))[nb::make_tuple(t.str_, t.circuit)]},
                      {"return", t.dict_}});
    pyglue::annotate(profiler.attr("get_statistics"), {{"return", t.dict_}});
    pyglue::annotate(profiler.attr("benchmark_optimization"),
                     {{"circuits", nb::handle(pyglue::builtin(&PyList_Type))[t.circuit]},
                      {"optimization_fn", t.callable},
                      {"verify_fn", t.optional_callable},
                      {"return", t.dict_}});
    pyglue::annotate(profiler.attr("generate_report"), {{"result", t.result}, {"return", t.str_}});
}

nb::object profile_optimization_once(nb::handle original, nb::handle optimized, nb::handle verify_fn) {
    nb::object profiler = this_module.attr("OptimizationProfiler")();
    return profiler.attr(names.profile_optimization)(original, optimized, verify_fn);
}

void define_profile_optimization(nb::module_& m) {
    const annotation_types t(m);
    pyglue::annotate(pyglue::def(m, "profile_optimization", {"original", "optimized", {"verify_fn", nb::none()}},
                                 profile_optimization_once, "Convenience function to profile an optimization."),
                     {{"original", t.circuit},
                      {"optimized", t.circuit},
                      {"verify_fn", t.optional_callable},
                      {"return", t.result}});
}

}  // namespace

NB_MODULE(optimizer_benchmarks, m) {
    m.doc() = "Profiling of circuit optimizations: reductions, timing, verification, statistics and reports.";
    this_module.bind(m);
    nb::object np = pyglue::import("numpy");
    m.attr("np") = np;
    np_mean = np.attr("mean");
    np_std = np.attr("std");
    nb::object builtins = pyglue::import("builtins");
    builtin_max = builtins.attr("max");
    builtin_min = builtins.attr("min");
    builtin_sum = builtins.attr("sum");
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    define_result(m);
    define_profiler(m);
    define_profile_optimization(m);
}
