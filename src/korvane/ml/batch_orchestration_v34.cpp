// korvane.ml.batch_orchestration_v34: CircuitBatchManagerV34, which lowers batches of IonQ JSON circuits to
// native gates, submits and polls them through one IonQConcurrentClient, returns one result dictionary per
// circuit, keeps PerformanceMetrics and recommends a batch size.
//
// Invariants:
// - A batch is never split: every circuit passed is compiled, submitted and polled in the one call, and the
//   results follow the circuits' order. An empty batch returns [] without a request or a metrics update.
// - The client, compiler and structure cache classes are imported at load and re-exported; each is looked
//   up in this module's globals when a manager is built (only when its flag is on), so a caller may
//   substitute one. The pipeline steps and hooks are reached through attribute lookup on the manager.
// - Stage times are wall-clock differences of `time.time()`, read through its module, in milliseconds.
// - Compilation and result conversion run synchronously on the event loop; submission and polling are
//   awaited. Nothing here starts a thread or takes a lock.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
using namespace nb::literals;

namespace {

constexpr const char* module_name = "korvane.ml.batch_orchestration_v34";
constexpr const char* placeholder_key = "your-ionq-api-key";
constexpr const char* arrow = " \u2192 ";
// Centre of the band adjust_batch_size steers toward. With the factors 0.7 and 1.3 used there, an
// average from 2800 ms to 5200 ms leaves the size alone.
constexpr double target_batch_ms = 4000.0;
constexpr int64_t size_step = 5, size_floor = 10;
constexpr size_t history_length = 5;

const pyglue::logger logger(module_name);
// Bound first in the module body, because manager_init and the demonstration fetch their classes
// through it.
pyglue::module_ref this_module;
// Both are filled while the module body runs. convert_batch_results compares against this kept
// JobStatus, so replacing the module's JobStatus attribute does not change how results are
// classified.
pyglue::kept<> os_module, job_status;

// Reads the attribute, adds with Python semantics and assigns the sum back. The read and the write
// are separate steps with no await between them, so another coroutine on the same event loop
// cannot slip in.
void add_to(nb::handle obj, const pyglue::name& field, nb::handle amount) {
    obj.attr(field) = pyglue::add(obj.attr(field), amount);
}

// ---------------------------------------------------------- PerformanceMetrics

pyglue::record_type performance_metrics;

double get_throughput(nb::handle self) {
    nb::object total = self.attr("total_time_ms"_n);
    // A fresh record has a total of 0, and the guard turns that into 0.0 instead of a division by
    // zero. It also covers a negative total, which wall-clock differences can give if the clock is
    // set back.
    if (!pyglue::greater(total, nb::int_(0))) return 0.0;
    // The stored total is in milliseconds, so it becomes seconds first: 20 circuits in 4000 ms
    // give 20 / 4.0 = 5.0 circuits per second.
    nb::object seconds = pyglue::true_divide(total, nb::float_(1000.0));
    return pyglue::to_float(pyglue::true_divide(nb::object(self.attr("total_circuits"_n)), seconds));
}

// Divides the summed batch time by the batch count, so 9000 ms over 3 batches gives 3000.0. Before
// the first recorded batch it returns 0.0.
double get_avg_batch_time_ms(nb::handle self) {
    nb::object batches = self.attr("total_batches"_n);
    if (!pyglue::greater(batches, nb::int_(0))) return 0.0;
    return pyglue::to_float(pyglue::true_divide(nb::object(self.attr("total_time_ms"_n)), batches));
}

void define_performance_metrics(nb::module_& m) {
    // The two default objects are shared by the fields. That is harmless because Python ints and
    // floats are immutable, and add_to rebinds the attribute instead of changing the number.
    nb::object zero = nb::int_(0), zero_ms = nb::float_(0.0);
    performance_metrics =
        pyglue::record_builder(m, "PerformanceMetrics")
            .doc(
                "Running figures of a batch manager: counts, summed stage times in milliseconds, and the "
                "structure cache's and client's figures as last read.")
            .fields({{"total_circuits", "int", zero},
                     {"total_batches", "int", zero},
                     {"circuit_prep_time_ms", "float", zero_ms},
                     {"compilation_time_ms", "float", zero_ms},
                     {"submission_time_ms", "float", zero_ms},
                     {"execution_time_ms", "float", zero_ms},
                     {"total_time_ms", "float", zero_ms},
                     {"cache_hits", "int", zero},
                     {"cache_misses", "int", zero},
                     {"gates_compiled", "int", zero},
                     {"gates_reduced", "int", zero},
                     {"api_calls_made", "int", zero},
                     {"api_calls_saved", "int", zero}})
            .def("get_throughput", {"self"}, get_throughput, "Circuits per second over the recorded time.")
            .def("get_avg_batch_time_ms", {"self"}, get_avg_batch_time_ms, "Average recorded batch time in ms.")
            .finish();
}

// ------------------------------------------------------- CircuitBatchManagerV34

void manager_init(nb::handle self, nb::str api_key, bool use_batch_api, bool use_native_gates, bool use_smart_caching,
                  bool adaptive_batch_sizing, int64_t connection_pool_size, int64_t max_batch_size, nb::str target) {
    self.attr("api_key"_n) = api_key;
    self.attr("use_batch_api"_n) = nb::bool_(use_batch_api);
    self.attr("use_native_gates"_n) = nb::bool_(use_native_gates);
    self.attr("use_smart_caching"_n) = nb::bool_(use_smart_caching);
    self.attr("adaptive_batch_sizing"_n) = nb::bool_(adaptive_batch_sizing);
    self.attr("max_batch_size"_n) = nb::int_(max_batch_size);
    self.attr("target"_n) = target;
    // The three collaborators start as None so that the attributes exist whichever flags are set.
    // Later code tests them for None to learn whether a feature is present, so a missing attribute
    // would raise there.
    self.attr("batch_client"_n) = nb::none();
    self.attr("native_compiler"_n) = nb::none();
    self.attr("execution_memo"_n) = nb::none();
    // Builds the client without entering its session; that happens in aenter. The pool size goes
    // to the client and is not kept on the manager.
    if (use_batch_api)
        self.attr("batch_client"_n) = this_module.attr("IonQConcurrentClient"_n)(
            "api_key"_a = api_key, "max_connections"_a = connection_pool_size);
    if (use_native_gates)
        self.attr("native_compiler"_n) =
            this_module.attr("IonQNativeLowering"_n)("optimize_depth"_a = true, "optimize_fidelity"_a = true);
    if (use_smart_caching)
        self.attr("execution_memo"_n) =
            this_module.attr("SmartCircuitCache"_n)("max_templates"_a = 100, "max_bound_circuits"_a = 1000);
    self.attr("metrics"_n) = performance_metrics.make(std::initializer_list<nb::handle>{});
    // The recommendation starts at the ceiling, so the first change adaptive sizing can make is a
    // decrease. With a max_batch_size of 50, fast batches leave it at 50 until slow ones have
    // lowered it.
    self.attr("current_batch_size"_n) = nb::int_(max_batch_size);
    self.attr("batch_history"_n) = nb::list();
}

// Enters the client's session if there is a client, then returns the manager itself, so `async
// with` binds the manager and not the client.
pyglue::task aenter(nb::object self) {
    nb::object client = self.attr("batch_client"_n);
    if (!client.is_none()) co_await pyglue::await(client.attr("__aenter__"_n)());
    co_return self;
}

// Passes the exception details on to the client so its session can close. The client's own return
// value is dropped and None is returned, so an exception raised inside the `async with` block
// keeps propagating.
pyglue::task aexit(nb::object self, nb::object exc_type, nb::object exc_val, nb::object exc_tb) {
    nb::object client = self.attr("batch_client"_n);
    if (!client.is_none()) co_await pyglue::await(client.attr("__aexit__"_n)(exc_type, exc_val, exc_tb));
    co_return nb::none();
}

// Needs both the flag and a client. Both are read from the manager at the time of the call, and
// run_batch asks once before submitting and again before polling.
bool uses_client(nb::handle self) {
    return pyglue::to_bool(self.attr("use_batch_api"_n)) && !nb::object(self.attr("batch_client"_n)).is_none();
}

/// compile_to_native is exactly True, False or None.
std::optional<bool> compile_choice(nb::handle value) {
    // An empty optional means the caller made no choice, and run_batch then falls back to the
    // manager's use_native_gates.
    if (value.is_none()) return std::nullopt;
    // The test is by identity, so values that merely equal a bool, such as 1 or 0, are rejected
    // instead of being converted.
    if (value.is(Py_True)) return true;
    if (value.is(Py_False)) return false;
    pyglue::raise_arg_type("compile_to_native", "bool or None", value);
}

// Carries one batch through compile, submit, poll and convert, then records it. The parameters are
// owning objects, not handles, because the coroutine's frame must keep them alive across its
// suspensions. An error in a stage leaves the coroutine at once, so that batch reaches neither
// _update_metrics nor the batch history.
pyglue::task run_batch(nb::object self, nb::list circuits, int64_t shots, std::optional<bool> compile,
                       nb::str name_prefix) {
    const double batch_start = pyglue::wall_time();
    const size_t n = nb::len(circuits);
    logger.info("Executing batch of " + std::to_string(n) + " circuits (v3.4 mode)");
    // Returning here also guarantees that n is above zero for the per-circuit division in the
    // closing log line.
    if (n == 0) co_return nb::list();

    const double prep_start = pyglue::wall_time();
    nb::object batch = circuits;
    // An explicit True or False overrides use_native_gates for this call. True on a manager built
    // without a compiler is still accepted: _compile_circuits_to_native then hands the same list
    // back.
    if (compile.value_or(pyglue::to_bool(self.attr("use_native_gates"_n))))
        batch = self.attr("_compile_circuits_to_native"_n)(batch);
    const double prep_time = pyglue::elapsed_ms(prep_start);

    const double submit_start = pyglue::wall_time();
    nb::object shots_obj = nb::int_(shots);
    nb::object job_ids;
    // Without a client the batch goes to _submit_sequential, which as defined here raises. That
    // happens after compilation, so the lowering work has already been done by then.
    if (uses_client(self))
        job_ids =
            co_await pyglue::await(nb::object(self.attr("batch_client"_n))
                                       .attr("submit_batch"_n)(batch, "target"_a = self.attr("target"_n),
                                                               "shots"_a = shots_obj, "name_prefix"_a = name_prefix));
    else
        job_ids = co_await pyglue::await(self.attr("_submit_sequential"_n)(batch, shots_obj, name_prefix));
    const double submit_time = pyglue::elapsed_ms(submit_start);

    const double poll_start = pyglue::wall_time();
    nb::object results;
    // The client path needs a conversion step because the client returns record objects.
    // _poll_sequential has its result used as it comes, so a replacement for it must return the
    // finished dictionaries.
    if (uses_client(self)) {
        nb::object records =
            co_await pyglue::await(nb::object(self.attr("batch_client"_n)).attr("get_results_parallel"_n)(job_ids));
        results = self.attr("_convert_batch_results"_n)(records);
    } else {
        results = co_await pyglue::await(self.attr("_poll_sequential"_n)(job_ids));
    }
    // One clock reading closes both intervals, and it is taken after conversion, so conversion
    // counts as polling time. With batch_start at 100.0 s, poll_start at 100.9 s and end at 102.5
    // s, polling is 1600 ms and the total 2500 ms.
    const double end = pyglue::wall_time();
    const double poll_time = (end - poll_start) * 1000.0, total_time = (end - batch_start) * 1000.0;

    nb::object n_obj = nb::int_(n), total_obj = nb::float_(total_time);
    // Must run before the throughput is read below, so that the logged figure includes this batch.
    self.attr("_update_metrics"_n)(n_obj, nb::float_(prep_time), nb::float_(submit_time), nb::float_(poll_time),
                                   total_obj);
    if (pyglue::to_bool(self.attr("adaptive_batch_sizing"_n))) self.attr("_adjust_batch_size"_n)(total_obj, n_obj);
    nb::object throughput = nb::object(self.attr("metrics"_n)).attr("get_throughput"_n)();
    // The two rates cover different spans. The time per circuit belongs to this batch, for example
    // 2000 ms / 20 = 100 ms, while circuits/sec comes from the totals of all batches recorded by
    // this manager.
    logger.info("Batch complete: " + std::to_string(n) + " circuits in " + pyglue::format_float(total_time, ".0f") +
                "ms (" + pyglue::format_float(total_time / double(n), ".0f") + "ms per circuit, " +
                pyglue::format(throughput, ".2f") + " circuits/sec)");
    co_return results;
}

// The arguments are checked at the call; the coroutine is made only once they pass.
nb::object execute_batch(nb::object self, nb::list circuits, int64_t shots, nb::handle compile_to_native,
                         nb::str name_prefix) {
    std::optional<bool> compile = compile_choice(compile_to_native);
    return run_batch(self, circuits, shots, compile, name_prefix);
}

nb::object compile_circuits_to_native(nb::handle self, nb::list circuits) {
    nb::object compiler = self.attr("native_compiler"_n);
    // Without a compiler the caller's own list is returned, not a copy. With one, a new list is
    // built and the caller's list keeps its elements.
    if (compiler.is_none()) return circuits;
    nb::object compile = compiler.attr("compile_circuit"_n);
    nb::list out;
    for (nb::handle circuit : circuits) out.append(compile(circuit));
    nb::object stats = compiler.attr("get_stats"_n)();
    nb::object metrics = self.attr("metrics"_n);
    // The compiler's totals are assigned, not added, so the metrics mirror its latest figures.
    // They change here, before submission, and therefore stay updated even if the batch later
    // fails and is not counted.
    metrics.attr("gates_compiled"_n) = stats["total_gates_compiled"];
    metrics.attr("gates_reduced"_n) = stats["total_gates_reduced"];
    return out;
}

pyglue::task submit_sequential(nb::object, nb::list, int64_t, nb::str) {
    logger.warning("Using sequential submission (batch API disabled)");
    pyglue::raise(PyExc_NotImplementedError,
                  "Sequential submission not implemented in v3.4. Please enable use_batch_api=True");
    // Not reached, since the raise above throws. A co_ keyword has to appear in the body for C++
    // to treat the function as a coroutine, and this line supplies it.
    co_return nb::none();
}

// With _submit_sequential as defined here, run_batch fails before it gets this far. This step is
// reached if that one is replaced, or if the flag or client is switched off while a submission is
// being awaited.
pyglue::task poll_sequential(nb::object, nb::list) {
    logger.warning("Using sequential polling (batch API disabled)");
    pyglue::raise(PyExc_NotImplementedError,
                  "Sequential polling not implemented in v3.4. Please enable use_batch_api=True");
    co_return nb::none();
}

// Builds a dictionary for each record in the order received, so the results line up with the
// circuits as long as the records do. A job that did not complete becomes an entry with an error
// instead of an exception, so one bad job does not hide the others.
nb::list convert_batch_results(nb::handle, nb::list batch_results) {
    nb::list out;
    for (nb::handle record : batch_results) {
        nb::object status = record.attr("status"_n);
        nb::dict result;
        result["job_id"] = record.attr("job_id"_n);
        if (status.equal(nb::object(job_status.handle().attr("COMPLETED"_n)))) {
            nb::object measurements = record.attr("measurements"_n), time = record.attr("execution_time_ms"_n);
            result["status"] = "completed";
            // A falsy value, such as None or an empty mapping, is replaced by a new empty dict, so
            // callers can read measurements without a None check. In the same way, an execution
            // time of None or 0 becomes 0.0.
            result["measurements"] = pyglue::to_bool(measurements) ? measurements : nb::dict();
            result["execution_time_ms"] = pyglue::to_bool(time) ? time : nb::float_(0.0);
        } else {
            // Other states report the status enum's own value. These entries have an error key and
            // no execution_time_ms, so callers should check status before reading the time. The
            // empty measurements keep that key present in both shapes.
            result["status"] = status.attr("value"_n);
            result["error"] = record.attr("error"_n);
            result["measurements"] = nb::dict();
        }
        out.append(result);
    }
    return out;
}

// Mixes two kinds of figures: the counts and stage times of this batch are added to the running
// sums, while the collaborators' statistics overwrite the earlier reading, since adding them would
// count earlier batches again.
void update_metrics(nb::handle self, int64_t n_circuits, double prep_time, double submit_time, double poll_time,
                    double total_time) {
    nb::object metrics = self.attr("metrics"_n);
    add_to(metrics, "total_circuits"_n, nb::int_(n_circuits));
    add_to(metrics, "total_batches"_n, nb::int_(1));
    add_to(metrics, "circuit_prep_time_ms"_n, nb::float_(prep_time));
    add_to(metrics, "submission_time_ms"_n, nb::float_(submit_time));
    add_to(metrics, "execution_time_ms"_n, nb::float_(poll_time));
    add_to(metrics, "total_time_ms"_n, nb::float_(total_time));
    nb::object memo = self.attr("execution_memo"_n);
    if (!memo.is_none()) {
        nb::object stats = memo.attr("get_stats"_n)();
        metrics.attr("cache_hits"_n) = stats["template_hits"];
        metrics.attr("cache_misses"_n) = stats["template_misses"];
    }
    nb::object client = self.attr("batch_client"_n);
    if (!client.is_none()) {
        nb::object stats = client.attr("get_stats"_n)();
        metrics.attr("api_calls_made"_n) = stats["total_api_calls"];
        // Read with a default of 0, so a client whose statistics lack this key is accepted. The
        // subscript on the line above makes total_api_calls mandatory.
        metrics.attr("api_calls_saved"_n) = stats.attr("get"_n)("api_calls_saved", 0);
    }
}

// Keeps a moving average of batch times and moves the recommendation by at most one step of 5 per
// call. Batches weigh the same whatever their circuit count, and there is no warm-up: the first
// batch alone can trigger a change. It alters only the recommendation, not the batch being run.
void adjust_batch_size(nb::handle self, double batch_time_ms, int64_t) {
    nb::object history = self.attr("batch_history"_n);
    history.attr("append"_n)(nb::float_(batch_time_ms));
    // Appending before trimming means the list holds at least one entry when the average is taken,
    // so the division below has a nonzero divisor. Dropping index 0 removes the oldest time.
    if (nb::len(history) > history_length) history.attr("pop"_n)(0);
    double sum = 0.0;
    for (nb::handle t : history) sum += pyglue::to_float(t);
    const double avg_time = sum / double(nb::len(history));

    const int64_t current = pyglue::to_int(self.attr("current_batch_size"_n), "current_batch_size");
    const int64_t max_size = pyglue::to_int(self.attr("max_batch_size"_n), "max_batch_size");
    // Below a max_batch_size of 10 the floor is max_batch_size itself, so a decrease never raises the size.
    const int64_t floor = std::min(size_floor, max_size);
    int64_t new_size = current;
    const char* direction = nullptr;
    if (avg_time < 0.7 * target_batch_ms) {
        // Times of 2000, 3000 and 2500 ms average 2500, under the 2800 limit, so 40 becomes 45.
        // With a maximum of 50, a size of 48 is capped at 50.
        new_size = std::min(current + size_step, max_size);
        direction = "Increasing";
    } else if (avg_time > 1.3 * target_batch_ms) {
        // An average of 6000 ms is over the 5200 limit, so 30 becomes 25, while 12 stops at the
        // floor of 10. With a max_batch_size of 8 the floor is 8, and a size of 8 stays put.
        new_size = std::max(current - size_step, floor);
        direction = "Decreasing";
    }
    // Leaves without logging when the average lies inside the band, or when a limit has absorbed
    // the step, such as an increase at the maximum.
    if (!direction || new_size == current) return;
    logger.info(std::string("Adaptive: ") + direction + " batch size " + std::to_string(current) + arrow +
                std::to_string(new_size));
    self.attr("current_batch_size"_n) = nb::int_(new_size);
}

// Collects the recorded metrics, the feature flags and the collaborators' statistics into a new
// dictionary. The collaborators are asked afresh here, so their sections can be newer than the
// figures copied into metrics by the last batch.
nb::dict get_performance_stats(nb::handle self) {
    nb::object metrics = self.attr("metrics"_n);
    nb::dict stats;
    stats["total_circuits"] = metrics.attr("total_circuits"_n);
    stats["total_batches"] = metrics.attr("total_batches"_n);
    stats["total_time_s"] = pyglue::true_divide(nb::object(metrics.attr("total_time_ms"_n)), nb::float_(1000.0));
    stats["avg_batch_time_ms"] = metrics.attr("get_avg_batch_time_ms"_n)();
    stats["throughput_circuits_per_sec"] = metrics.attr("get_throughput"_n)();
    nb::dict features;
    features["batch_api"] = self.attr("use_batch_api"_n);
    features["native_gates"] = self.attr("use_native_gates"_n);
    features["smart_caching"] = self.attr("use_smart_caching"_n);
    features["adaptive_batch_sizing"] = self.attr("adaptive_batch_sizing"_n);
    stats["features_enabled"] = features;
    // The attribute name doubles as the key in the result. An absent collaborator still gets its
    // key, with None, and log_performance_report relies on that when it subscripts all three.
    for (const pyglue::name* owner : {&"execution_memo"_n, &"native_compiler"_n, &"batch_client"_n}) {
        nb::object collaborator = self.attr(*owner);
        stats[owner->handle()] = collaborator.is_none() ? nb::none() : nb::object(collaborator.attr("get_stats"_n)());
    }
    return stats;
}

void log_performance_report(nb::handle self) {
    // Goes through the attribute, so an overridden get_performance_stats also feeds the report. A
    // replacement must return a dict with the keys read below.
    nb::dict stats = nb::borrow<nb::dict>(self.attr("get_performance_stats"_n)());
    const std::string rule(72, '=');
    // Sends each line as its own log record, so a handler's prefix appears on every line of the
    // report.
    auto line = [](const std::string& text) { logger.info(text); };
    line(rule);
    line("CIRCUIT BATCH MANAGER V3.4 - PERFORMANCE REPORT");
    line(rule);
    line("Execution Summary:");
    line("  Total Circuits: " + pyglue::str(stats["total_circuits"]));
    line("  Total Batches: " + pyglue::str(stats["total_batches"]));
    line("  Total Time: " + pyglue::format(stats["total_time_s"], ".1f") + "s");
    line("  Avg Batch Time: " + pyglue::format(stats["avg_batch_time_ms"], ".0f") + "ms");
    line("  Avg Throughput: " + pyglue::format(stats["throughput_circuits_per_sec"], ".2f") + " circuits/sec");
    line("Features Enabled:");
    nb::object features = stats["features_enabled"];
    for (nb::handle key : features) {
        // Turns a flag name into a label: "batch_api" becomes "Batch Api".
        nb::object label = nb::object(key.attr("replace"_n)("_", " ")).attr("title"_n)();
        line("  " + pyglue::str(label) + ": " + pyglue::str(features[key]));
    }
    // The truth test skips the section both for None, when the feature is off, and for an empty
    // statistics dictionary. The compiler and client sections below work the same way.
    if (nb::object memo = stats["execution_memo"]; pyglue::to_bool(memo)) {
        line("Circuit Cache:");
        // The .1% format multiplies by 100, so the rates must be fractions: 0.25 prints as 25.0%.
        // The compiler's avg_reduction_pct is printed as it stands with a percent sign appended,
        // so it must already be a percentage.
        line("  Template Hit Rate: " + pyglue::format(memo["template_hit_rate"], ".1%"));
        line("  Bound Hit Rate: " + pyglue::format(memo["bound_hit_rate"], ".1%"));
        line("  Time Saved: " + pyglue::format(memo["total_time_saved_ms"], ".0f") + "ms");
    }
    if (nb::object compiler = stats["native_compiler"]; pyglue::to_bool(compiler)) {
        line("Native Gate Compiler:");
        line("  Gates Compiled: " + pyglue::str(compiler["total_gates_compiled"]));
        line("  Gate Reduction: " + pyglue::format(compiler["avg_reduction_pct"], ".1f") + "%");
    }
    if (nb::object client = stats["batch_client"]; pyglue::to_bool(client)) {
        line("Batch Client:");
        line("  API Calls: " + pyglue::str(client["total_api_calls"]));
        line("  Circuits Submitted: " + pyglue::str(client["total_circuits_submitted"]));
        line("  Avg Circuits/Call: " + pyglue::format(client["avg_circuits_per_call"], ".1f"));
    }
    line(rule);
}

void print_performance_report(nb::handle self) {
    logger.warning("print_performance_report() is deprecated, use log_performance_report() instead");
    self.attr("log_performance_report"_n)();
}

// With adaptive sizing off the ceiling itself is returned, so a later change to max_batch_size
// shows at once. With it on, the answer is the size last set by _adjust_batch_size.
nb::object get_recommended_batch_size(nb::handle self) {
    return pyglue::to_bool(self.attr("adaptive_batch_sizing"_n)) ? self.attr("current_batch_size"_n)
                                                                 : self.attr("max_batch_size"_n);
}

// Publishes the C++ functions under the names run_batch and the reports look up, so renaming an
// entry here means renaming its lookup too. The underscored steps are registered as methods so
// that a subclass or a patched attribute can replace one.
void define_manager(nb::module_& m) {
    pyglue::class_builder(m, "CircuitBatchManagerV34")
        .doc(
            "Runs batches of IonQ JSON circuits on IonQ: native-gate lowering, concurrent submission, "
            "parallel polling, one result dictionary per circuit, performance metrics and an adaptive "
            "batch-size recommendation. A batch is never split.")
        .def("__init__",
             {"self",
              "api_key",
              {"use_batch_api", nb::bool_(true)},
              {"use_native_gates", nb::bool_(true)},
              {"use_smart_caching", nb::bool_(true)},
              {"adaptive_batch_sizing", nb::bool_(false)},
              {"connection_pool_size", nb::int_(5)},
              {"max_batch_size", nb::int_(50)},
              {"target", nb::str("simulator")}},
             manager_init)
        .def("__aenter__", {"self"}, aenter, "Open the client's session; return the manager.")
        .def("__aexit__", {"self", "exc_type", "exc_val", "exc_tb"}, aexit, "Close the client's session.")
        .def("execute_batch",
             {"self",
              "circuits",
              {"shots", nb::int_(1000)},
              {"compile_to_native", nb::none()},
              {"name_prefix", nb::str("batch")}},
             execute_batch,
             "Compile, submit and poll a whole batch; one result dictionary per circuit, in order. Compilation "
             "runs on the event loop.",
             pyglue::coroutine)
        .def("_compile_circuits_to_native", {"self", "circuits"}, compile_circuits_to_native,
             "Lower each circuit with the native compiler (the same list without one).")
        .def("_submit_sequential", {"self", "circuits", "shots", "name_prefix"}, submit_sequential,
             "Not available: raises NotImplementedError.")
        .def("_poll_sequential", {"self", "job_ids"}, poll_sequential, "Not available: raises NotImplementedError.")
        .def("_convert_batch_results", {"self", "batch_results"}, convert_batch_results,
             "One result dictionary per BatchJobResult.")
        .def("_update_metrics", {"self", "n_circuits", "prep_time", "submit_time", "poll_time", "total_time"},
             update_metrics, "Record one finished batch.")
        .def("_adjust_batch_size", {"self", "batch_time_ms", "n_circuits"}, adjust_batch_size,
             "Move the recommended batch size toward a 4000 ms average over the last five batches.")
        .def("get_performance_stats", {"self"}, get_performance_stats, "Statistics of the manager and its parts.")
        .def("print_performance_report", {"self"}, print_performance_report,
             "Deprecated: use log_performance_report().")
        .def("log_performance_report", {"self"}, log_performance_report, "Log the performance report.")
        .def("get_recommended_batch_size", {"self"}, get_recommended_batch_size, "The batch size to use next.")
        .finish();
}

// ---------------------------------------------------------------- demonstration

nb::dict gate(const char* name, std::initializer_list<std::pair<const char*, nb::object>> operands) {
    nb::dict g;
    g["gate"] = name;
    for (const auto& [key, value] : operands) g[key] = value;
    return g;
}

// Builds new objects on every call, so the demonstration's 20 circuits share no dictionary or
// list. The gates touch qubits 0 to 2 of the 4 declared.
nb::dict demo_circuit() {
    nb::list gates;
    gates.append(gate("h", {{"target", nb::int_(0)}}));
    gates.append(gate("ry", {{"target", nb::int_(1)}, {"rotation", nb::float_(0.5)}}));
    gates.append(gate("cnot", {{"control", nb::int_(0)}, {"target", nb::int_(1)}}));
    gates.append(gate("rz", {{"target", nb::int_(2)}, {"rotation", nb::float_(1.2)}}));
    nb::dict circuit;
    circuit["qubits"] = 4;
    circuit["circuit"] = gates;
    return circuit;
}

pyglue::task example_v3_4_execution() {
    nb::list circuits;
    for (int i = 0; i < 20; ++i) circuits.append(demo_circuit());
    nb::object key = os_module.handle().attr("environ"_n).attr("get"_n)("IONQ_API_KEY", placeholder_key);
    nb::object manager =
        this_module.attr("CircuitBatchManagerV34"_n)(key, "use_batch_api"_a = true, "use_native_gates"_a = true,
                                                     "use_smart_caching"_a = true, "adaptive_batch_sizing"_a = false);
    // Entering happens outside the try block, as `async with` does it: if it fails, __aexit__ is
    // not called.
    co_await pyglue::await(manager.attr("__aenter__"_n)());
    // Holds a Python error until the handler has been left, because C++ does not allow co_await
    // inside a catch block and closing the session has to be awaited.
    nb::object failure;
    try {
        const double start = pyglue::wall_time();
        nb::object results = co_await pyglue::await(manager.attr("execute_batch"_n)(circuits, "shots"_a = 1000));
        const double elapsed = pyglue::wall_time() - start;
        logger.info("Completed " + std::to_string(nb::len(results)) + " circuits in " +
                    pyglue::format_float(elapsed, ".1f") + "s");
        logger.info("Expected v3.3.1 time: ~35s");
        logger.info("v3.4 time: " + pyglue::format_float(elapsed, ".1f") + "s");
        // The 35 s is a fixed figure, not measured here; a run of 7 s reports 5.0x. Unlike the
        // manager's stage times, elapsed is in seconds.
        logger.info("Speedup: " + pyglue::format_float(35.0 / elapsed, ".1f") + "x");
        manager.attr("log_performance_report"_n)();
    } catch (nb::python_error& e) {
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
        // Passes the type, value and traceback that `async with` would pass, then raises the same
        // exception again once the session has closed.
        co_await pyglue::await(manager.attr("__aexit__"_n)(nb::borrow((PyObject*) Py_TYPE(failure.ptr())), failure,
                                                           nb::object(failure.attr("__traceback__"_n))));
        pyglue::raise_exception(failure);
    }
    co_await pyglue::await(manager.attr("__aexit__"_n)(nb::none(), nb::none(), nb::none()));
    co_return nb::none();
}

}  // namespace

// The module's body; PyInit_batch_orchestration_v34 below imports its libraries first.
NB_MODULE(batch_orchestration_v34_body, m) {
    m.doc() = "IonQ batch manager: native lowering, concurrent submission and polling, metrics.";
    // Comes before the definitions because managers resolve their classes through this reference.
    // The imports and performance_metrics must likewise be in place before a manager is built,
    // since manager_init uses them.
    this_module.bind(m);
    os_module = pyglue::import("os");
    pyglue::import_names(m, "korvane.ml.ionq_parallel_submitter",
                         {"IonQConcurrentClient", "BatchJobResult", {"JobStatus", job_status}});
    pyglue::import_names(m, "korvane.ml.ionq_native_lowering", {"IonQNativeLowering"});
    pyglue::import_names(m, "korvane.ml.structure_cache", {"SmartCircuitCache"});
    m.attr("logger"_n) = logger.object();
    define_performance_metrics(m);
    define_manager(m);
    pyglue::def(m, "example_v3_4_execution", {}, example_v3_4_execution,
                "Run 20 small circuits on IonQ's simulator and log the performance report.");
}

// NB_MODULE turns any error of a module's body into ImportError("Encountered an error while initializing the
// extension."). Importing the sibling modules here first lets a missing library fail the import with its own
// error.
extern "C" NB_EXPORT PyObject* PyInit_batch_orchestration_v34(void) {
    // A library that loads here stays in sys.modules, so the body's own imports find it there
    // instead of loading it again.
    for (const char* library :
         {"korvane.ml.ionq_parallel_submitter", "korvane.ml.ionq_native_lowering", "korvane.ml.structure_cache"}) {
        try {
            pyglue::import(library);
        } catch (nb::python_error& e) {
            // Puts the caught error back as the interpreter's current exception. Returning a null
            // pointer from an init function tells Python to raise it, and without the restore
            // there would be no exception to report.
            e.restore();
            return nullptr;
        }
    }
    return PyInit_batch_orchestration_v34_body();
}
