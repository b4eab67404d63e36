// korvane.ml.fanout_executor: spreads circuit dictionaries over a pool of backends, one batch per enabled
// backend at once on the caller's event loop, retries a failed batch on another backend and keeps
// per-backend statistics.
//
// Invariants:
// - Circuits are never read or copied: partition j of k holds input positions j, j + k, j + 2k, ... as the
//   very objects given. With preserve_order (the default) every partition's results, a retried one's
//   included, go back to those positions; otherwise partitions are concatenated in enabled order.
// - A batch counts only with exactly one result per circuit: a non-list fails it with TypeError, a wrong
//   length with ValueError, inside the guard that books the failed sample, so it is retried elsewhere.
// - Batches await `execute_batch(circuits, shots)` when the backend has it (a plain list from a synchronous
//   one is taken as is), else one `execute_circuit(circuit, shots)` task per circuit; when one of those
//   fails, the others are cancelled and awaited before the failure propagates.
// - The coroutine methods are pyglue tasks: arguments are converted at the call; steps are reached through
//   the instance (`_get_enabled_backends`, `_partition_circuits`, `_execute_on_backend`, ...), so overrides
//   apply. `time.time` is read through the `time` module at each use; a missing statistics record is
//   created on first read. Only the `Exception` family counts as a failed batch; anything else propagates.
#include "korvane/ml/imports.hpp"
#include "pyglue/annotate.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::ml::imports;

// Messages are glued together from strings before the logger sees them, so the calls below first
// ask whether their level is enabled. Keep that test when adding a message, above all on paths
// that run once per batch.
pyglue::logger logger("korvane.ml.fanout_executor");
// Filled by define_stats while the module is being imported. fresh_stats and stats_of create their
// records through it, so define_stats has to run before an executor is constructed.
pyglue::record_type backend_stats;

// ------------------------------------------------------------------ BackendStats

void stats_update(nb::handle self, double execution_time_ms, bool success) {
    // Both sums are worked out before either is stored, so an addition that raises leaves the two
    // totals as they were. One call adds one to the count however many circuits the batch held:
    // execute_on_backend passes the batch's mean time per circuit as a single sample.
    nb::object count = self.attr("total_circuits"_n) + nb::int_(1);
    nb::object total = self.attr("total_time_ms"_n) + nb::float_(execution_time_ms);
    self.attr("total_circuits"_n) = count;
    self.attr("total_time_ms"_n) = total;
    // The count has just been raised, so from a fresh record the divisor is at least 1. Samples of
    // 4.0 and 6.0 ms give a total of 10.0, a count of 2 and an average of 5.0. Failed samples
    // enter this average as well.
    self.attr("average_time_ms"_n) = pyglue::true_divide(total, count);
    self.attr("last_used"_n) = nb::float_(pyglue::wall_time());
    // A success returns here, so availability keeps the value computed at the last failure.
    if (success) return;
    nb::object failures = self.attr("failures"_n) + nb::int_(1);
    self.attr("failures"_n) = failures;
    const double rate = pyglue::to_float(pyglue::true_divide(failures, count));
    // Availability is the share of samples that did not fail, with a floor of 0.1. One failure in
    // four samples gives 0.75; a failure on the very first sample gives a rate of 1.0 and would
    // leave 0.0, so 0.1 is stored instead.
    self.attr("availability"_n) = 1.0 - rate > 0.1 ? 1.0 - rate : 0.1;
}

void define_stats(nb::module_& m) {
    backend_stats = pyglue::record_builder(m, "BackendStats")
                        .doc("Statistics for a backend")
                        .fields({{"total_circuits", "int", nb::int_(0)},
                                 {"total_time_ms", "float", nb::float_(0.0)},
                                 {"failures", "int", nb::int_(0)},
                                 {"average_time_ms", "float", nb::float_(0.0)},
                                 {"last_used", "Optional[float]", nb::none()},
                                 {"availability", "float", nb::float_(1.0)}})
                        .def("update", {"self", "execution_time_ms", {"success", nb::bool_(true)}}, stats_update,
                             "Update statistics")
                        .finish();
    nb::object update = backend_stats.cls().attr("update"_n);
    pyglue::annotate(update, {{"execution_time_ms", pyglue::builtin(&PyFloat_Type)},
                              {"success", pyglue::builtin(&PyBool_Type)},
                              {"return", nb::none()}});
}

// The name is more than a label: it is the key of the statistics table and the way
// execute_with_fallback recognises the failed backend. Two configurations with the same name
// therefore share one record, and neither is tried when the other has failed. The backend and the
// name have no default here.
void define_config(nb::module_& m) {
    pyglue::record_builder(m, "BackendConfig")
        .doc("Configuration for a backend")
        .fields({{"backend", "QuantumBackend"},
                 {"name", "str"},
                 {"priority", "int", nb::int_(0)},
                 {"max_circuits", "int", nb::int_(100)},
                 {"enabled", "bool", nb::bool_(true)}})
        .finish();
}

// ------------------------------------------------------------------ FanoutExecutor: pool and statistics

/// One new empty record per distinct name of `configs`, in order of first appearance.
nb::dict fresh_stats(nb::handle configs) {
    nb::dict table;
    for (nb::handle config : configs)
        table[config.attr("name"_n)] = backend_stats.make(std::initializer_list<nb::handle>{});
    return table;
}

/// The statistics record of `name`, created when the table has none (a configuration added later).
nb::object stats_of(nb::handle self, nb::handle name) {
    // The table is read from the instance at each call and not held by the caller, so a batch that
    // finishes after reset_statistics is booked in the new table.
    nb::object table = self.attr("backend_stats"_n);
    nb::object record = pyglue::find_item(table, name);
    if (record.is_valid()) return record;
    record = backend_stats.make(std::initializer_list<nb::handle>{});
    // Stored before it is returned, so what the caller then books on the record shows up in
    // get_statistics.
    table[name] = record;
    return record;
}

void executor_init(nb::handle self, nb::list backends) {
    // Checked before the first attribute is set. The list may still hold nothing but disabled
    // backends; that case is caught later, in execute_distributed.
    if (nb::len(backends) == 0) pyglue::raise(PyExc_ValueError, "At least one backend must be provided");
    self.attr("backends"_n) = backends;
    // Reads the name of each configuration, so an entry without one already fails in the
    // constructor.
    self.attr("backend_stats"_n) = fresh_stats(backends);
    self.attr("circuit_queue"_n) = imports::asyncio_queue();
    self.attr("total_circuits_executed"_n) = nb::int_(0);
    self.attr("total_time_ms"_n) = nb::float_(0.0);
    if (logger.enabled(pyglue::logger::INFO)) {
        nb::list shown;
        for (nb::handle config : backends) shown.append(config.attr("name"_n));
        logger.info("Initialized fanout executor with " + std::to_string(nb::len(backends)) +
                    " backends: " + pyglue::repr(shown));
    }
}

// Sorts tuples of negated priority, negated availability and position, so that an ascending sort
// puts high values first. With priorities 5, 5, 9 and availabilities 0.8, 1.0, 0.1 the tuples are
// (-5, -0.8, 0), (-5, -1.0, 1) and (-9, -0.1, 2), and the result is third, second, first:
// availability matters only between equal priorities.
nb::object enabled_backends(nb::handle self) {
    nb::list decorated;
    nb::list taken;
    for (nb::handle config : nb::object(self.attr("backends"_n))) {
        // Disabled configurations are left out before stats_of is reached, so this method creates
        // no record for them.
        if (!pyglue::to_bool(config.attr("enabled"_n))) continue;
        nb::object priority = config.attr("priority"_n);
        nb::object availability = stats_of(self, config.attr("name"_n)).attr("availability"_n);
        // The third item is an index into `taken`, not into `backends`, and the two differ once a
        // disabled entry has been skipped. The append to `taken` must therefore stay after this
        // line, while its length still equals the index of the new entry.
        decorated.append(
            nb::make_tuple(pyglue::negative(priority), pyglue::negative(availability), nb::int_(nb::len(taken))));
        taken.append(config);
    }
    // The position breaks ties, so configurations themselves are never compared (a stable order).
    decorated.sort();
    nb::list ordered;
    for (nb::handle entry : decorated) ordered.append(taken[pyglue::scalar<size_t>(entry[2], "position")]);
    return ordered;
}

// The overall time and the per-backend times do not add up to each other. The overall one sums the
// wall time of whole execute_distributed calls, in which backends overlap, while a backend's
// average is taken over per-circuit means of its batches.
nb::object get_statistics(nb::handle self) {
    nb::object count = self.attr("total_circuits_executed"_n), total = self.attr("total_time_ms"_n);
    nb::dict report;
    report["total_circuits_executed"] = count;
    report["total_time_ms"] = total;
    // Avoids a division by zero before the first call has completed; the average is then reported
    // as 0.0.
    const bool positive = pyglue::greater(count, nb::int_(0));
    report["average_time_per_circuit_ms"] = positive ? pyglue::true_divide(total, count) : nb::object(nb::float_(0.0));
    nb::dict per_backend;
    for (auto [name, record] : nb::cast<nb::dict>(self.attr("backend_stats"_n))) {
        // A new dictionary per backend holds the current values, so a caller who changes the
        // report does not change the live records.
        nb::dict entry;
        entry["total_circuits"] = record.attr("total_circuits"_n);
        entry["average_time_ms"] = record.attr("average_time_ms"_n);
        entry["failures"] = record.attr("failures"_n);
        entry["availability"] = record.attr("availability"_n);
        per_backend[name] = entry;
    }
    report["backends"] = per_backend;
    return report;
}

// Replaces the table instead of emptying it, so a record someone still holds keeps its old numbers
// but is no longer the one being updated. Names are taken from the current `backends`, which drops
// records of configurations removed since.
void reset_statistics(nb::handle self) {
    self.attr("backend_stats"_n) = fresh_stats(self.attr("backends"_n));
    self.attr("total_circuits_executed"_n) = nb::int_(0);
    self.attr("total_time_ms"_n) = nb::float_(0.0);
}

// ------------------------------------------------------------------ FanoutExecutor: partitions and batches

nb::object partition_circuits(nb::handle, nb::list circuits, nb::list backends) {
    const size_t k = nb::len(backends), n = nb::len(circuits);
    // Python's 0 % 0 raises ZeroDivisionError, which stops the call before the loop reaches i % k
    // with k equal to zero, undefined behaviour in C++. With no circuits either, the loop does not
    // run and an empty list is returned.
    if (k == 0 && n > 0) pyglue::remainder(nb::int_(0), nb::int_(0));
    std::vector<nb::list> parts(k);
    // Seven circuits over three backends are dealt as positions 0, 3, 6, then 1, 4, then 2, 5, so
    // sizes differ by one at most. execute_distributed relies on this layout when it puts results
    // back in order.
    for (size_t i = 0; i < n; ++i) parts[i % k].append(circuits[i]);
    if (logger.enabled(pyglue::logger::DEBUG)) {
        std::string summary;
        for (size_t j = 0; j < k; ++j)
            summary += (j ? ", " : "") + std::to_string(nb::len(parts[j])) + " to " +
                       pyglue::format(backends[j].attr("name"_n), "");
        logger.debug("Partitioned " + std::to_string(n) + " circuits: " + summary);
    }
    // Empty partitions are kept when there are fewer circuits than backends, so that index j means
    // the same backend in both lists.
    nb::list out;
    for (nb::list& p : parts) out.append(p);
    return out;
}

/// Raises unless `results` is a list of one result per circuit.
void check_results(nb::handle results, size_t n_circuits) {
    // Subclasses of list pass; a tuple, a generator or None does not. backend_execute_batch calls
    // this on what the backend gave, and execute_distributed calls it again on what reached it,
    // which also covers overridden steps and retries.
    if (!PyList_Check(results.ptr()))
        pyglue::raise(PyExc_TypeError,
                      "Backend returned " + pyglue::type_name(results) + " instead of a list of results");
    const size_t got = nb::len(results);
    if (got != n_circuits)
        pyglue::raise(PyExc_ValueError, "Backend returned " + std::to_string(got) + " results for " +
                                            std::to_string(n_circuits) + " circuits");
}

/// The per-circuit path: one task per `execute_circuit` call, all made before any is awaited.
pyglue::task run_each(nb::object backend, nb::list circuits, nb::int_ shots) {
    nb::object execute = backend.attr("execute_circuit"_n);
    nb::list calls;
    try {
        // Calling a coroutine function merely creates the coroutine, so nothing has run yet at
        // this point. If the third call raises, the two coroutines made before it are closed
        // below, which keeps Python from warning that they were not awaited.
        for (nb::handle circuit : circuits) calls.append(execute(circuit, shots));
    } catch (...) {
        for (nb::handle call : calls)  // never leave a coroutine made here unawaited
            if (pyglue::to_bool(imports::asyncio_iscoroutine(call))) call.attr("close"_n)();
        throw;
    }
    // Tasks on the running loop (ensure_future for awaitables that are no coroutines).
    nb::object create_task = imports::asyncio_get_running_loop().attr("create_task"_n);
    nb::list tasks;
    // Counts the calls that already have a task, and so marks where the cleanup changes from
    // cancelling to closing. If the second of three calls returned a plain value, ensure_future
    // raises with `made` at 1: task 0 is cancelled, and of calls 1 and 2 those that are coroutines
    // are closed.
    size_t made = 0;
    try {
        for (nb::handle call : calls) {
            tasks.append(pyglue::to_bool(imports::asyncio_iscoroutine(call)) ? create_task(call)
                                                                             : imports::asyncio_ensure_future(call));
            ++made;
        }
    } catch (...) {  // a value that cannot be awaited: stop what was started, close what was not
        for (nb::handle t : tasks) t.attr("cancel"_n)();
        for (size_t i = made; i < nb::len(calls); ++i)
            if (pyglue::to_bool(imports::asyncio_iscoroutine(calls[i]))) calls[i].attr("close"_n)();
        throw;
    }
    nb::tuple all = nb::tuple(tasks);
    // The error is carried out of the handler because C++ forbids co_await inside a catch block,
    // and the remaining tasks must be awaited before it is thrown again.
    std::optional<nb::python_error> failure;
    nb::object results;
    try {
        // gather returns results in the order of its arguments and not of completion, so result i
        // belongs to circuit i. Without return_exceptions it raises at the first failure while the
        // other tasks keep running, hence the cleanup below.
        results = co_await pyglue::await(imports::asyncio_gather(*all));
    } catch (nb::python_error& e) {
        failure.emplace(std::move(e));
    }
    if (!failure) co_return results;
    // The first failure ends the batch: cancel the calls still running and let them finish.
    for (nb::handle t : tasks)
        if (!pyglue::to_bool(t.attr("done"_n)())) t.attr("cancel"_n)();
    // With return_exceptions the cancelled tasks are collected as values. Otherwise the first
    // CancelledError would end this wait early and could hide the failure that caused it.
    nb::object settle = imports::asyncio_gather(*all, nb::arg("return_exceptions") = true);
    co_await pyglue::await(settle);
    throw std::move(*failure);
}

pyglue::task backend_execute_batch(nb::object, nb::object backend, nb::list circuits, int64_t shots) {
    nb::object batch = pyglue::find_attr(backend, "execute_batch"_n);
    nb::object results;
    if (batch.is_valid()) {
        // A synchronous execute_batch runs right here on the event loop thread, so the other
        // batches make no progress until it returns.
        results = batch(circuits, nb::int_(shots));
        if (pyglue::to_bool(imports::inspect_isawaitable(results))) results = co_await pyglue::await(results);
    } else {
        nb::object each = run_each(backend, circuits, nb::int_(shots));
        results = co_await pyglue::await(each);
    }
    check_results(results, nb::len(circuits));
    co_return results;
}

// Runs one batch and books its outcome but does not retry: a failure is thrown on, for the caller
// to choose another backend. The partition index serves the log message alone.
pyglue::task execute_on_backend(nb::object self, nb::object backend, nb::list circuits, int64_t shots,
                                nb::str backend_name, int64_t partition_idx) {
    const size_t n = nb::len(circuits);
    // Returning early books no sample and also keeps n from being zero in the divisions below.
    if (n == 0) co_return nb::list();
    const double start = pyglue::wall_time();
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Executing " + std::to_string(n) + " circuits on " + pyglue::str(backend_name) + " (partition " +
                     std::to_string(partition_idx) + ")");
    std::optional<nb::python_error> failure;
    nb::object results;
    try {
        nb::object batch = self.attr("_backend_execute_batch"_n)(backend, circuits, nb::int_(shots));
        results = co_await pyglue::await(batch);
        const double elapsed = pyglue::elapsed_ms(start);
        // Ten circuits that took 50 ms are booked as one sample of 5.0 ms. The record is looked up
        // after the wait, so it comes from the table in place at that moment.
        stats_of(self, backend_name).attr("update"_n)(elapsed / double(n), true);
        if (logger.enabled(pyglue::logger::DEBUG))
            logger.debug("Backend " + pyglue::str(backend_name) + " completed " + std::to_string(n) + " circuits in " +
                         pyglue::format_float(elapsed, ".2f") + "ms");
    } catch (nb::python_error& e) {
        // Cancellation is not in the Exception family, so it leaves from here without a sample: a
        // cancelled batch does not lower the availability of its backend.
        if (!e.matches(PyExc_Exception)) throw;
        failure.emplace(std::move(e));
    }
    if (!failure) co_return results;
    const double elapsed = pyglue::elapsed_ms(start);
    stats_of(self, backend_name).attr("update"_n)(elapsed / double(n), false);
    if (logger.enabled(pyglue::logger::ERROR))
        logger.error("Backend " + pyglue::str(backend_name) + " failed after " + pyglue::format_float(elapsed, ".2f") +
                     "ms: " + pyglue::str(failure->value()));
    throw std::move(*failure);
}

// Tries the candidates one after another, with the whole batch each time. If A failed and the
// order is B, C, then C is asked only after B has failed too.
pyglue::task execute_with_fallback(nb::object self, nb::list circuits, int64_t shots, nb::object failed_backend) {
    // The order is worked out anew, so it takes account of failures booked since the batches were
    // started.
    nb::object candidates = self.attr("_get_enabled_backends"_n)();
    nb::object failed_name = failed_backend.attr("name"_n);
    const size_t n = nb::len(circuits);
    for (nb::handle candidate : candidates) {
        nb::object config = nb::borrow(candidate);
        nb::object name = config.attr("name"_n);
        // The enabled flag is read again because the loop waits between candidates, and a
        // configuration can be switched off during that wait.
        if (name.equal(failed_name) || !pyglue::to_bool(config.attr("enabled"_n))) continue;
        if (logger.enabled(pyglue::logger::INFO))
            logger.info("Retrying " + std::to_string(n) + " circuits on fallback backend " + pyglue::str(name));
        std::optional<std::string> error;
        nb::object results;
        try {
            // The index -1 shows in the log that this run is a retry and not one of the dealt
            // partitions. Going through `_execute_on_backend` books a sample for the fallback
            // backend as well.
            nb::object run = self.attr("_execute_on_backend"_n)(config.attr("backend"_n), circuits, nb::int_(shots),
                                                                name, nb::int_(-1));
            results = co_await pyglue::await(run);
        } catch (nb::python_error& e) {
            // A cancelled retry must end the whole method; treating it as a failure would start
            // the batch on the next backend.
            if (!e.matches(PyExc_Exception)) throw;
            error = pyglue::str(e.value());
        }
        if (!error) co_return results;
        if (logger.enabled(pyglue::logger::ERROR))
            logger.error("Fallback backend " + pyglue::str(name) + " also failed: " + *error);
    }
    // Also reached when there was no other backend to try, as with a single enabled one. The
    // causes appear in the log, not in this message.
    pyglue::raise(PyExc_RuntimeError, "All backends failed to execute " + std::to_string(n) + " circuits");
}

// ------------------------------------------------------------------ FanoutExecutor: distributed execution

pyglue::task execute_distributed(nb::object self, nb::list circuits, int64_t shots, bool preserve_order) {
    const double start = pyglue::wall_time();
    const size_t n = nb::len(circuits);
    // Empty input returns before backends are looked up, so it succeeds even with none enabled and
    // leaves the totals alone.
    if (n == 0) co_return nb::list();
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Distributing " + std::to_string(n) + " circuits across " +
                    std::to_string(nb::len(nb::object(self.attr("backends"_n)))) +
                    " backends (shots=" + std::to_string(shots) + ")");
    // This one list serves the whole call. Partition idx, its configuration and its share of
    // positions are all tied to this order, so reading it again after the wait could pair results
    // with the wrong backend.
    nb::object enabled = self.attr("_get_enabled_backends"_n)();
    const size_t k = nb::len(enabled);
    if (k == 0) pyglue::raise(PyExc_RuntimeError, "No enabled backends available");
    nb::object partitions = self.attr("_partition_circuits"_n)(circuits, enabled);

    // One run per non-empty partition, started together; `used` holds their partition indices.
    nb::object on_backend = self.attr("_execute_on_backend"_n);
    nb::list runs;
    std::vector<size_t> used;
    for (size_t idx = 0; idx < k; ++idx) {
        nb::object part = partitions[idx];
        // Two circuits over three backends leave partition 2 empty, and `used` becomes 0, 1. Since
        // empty partitions get no run, a position in `entries` need not equal a partition index;
        // `used` translates between them.
        if (nb::len(part) == 0) continue;
        nb::object config = enabled[idx];
        runs.append(
            on_backend(config.attr("backend"_n), part, nb::int_(shots), config.attr("name"_n), nb::int_(int64_t(idx))));
        used.push_back(idx);
    }
    // With return_exceptions a failed batch comes back as a value in its slot, so the other
    // batches run to their end and their results are kept.
    nb::object gathered = imports::asyncio_gather(*nb::tuple(runs), nb::arg("return_exceptions") = true);
    nb::object entries = co_await pyglue::await(gathered);

    nb::list output;
    // The list is filled with placeholders first because results are stored by position, one
    // partition at a time.
    if (preserve_order)
        for (size_t i = 0; i < n; ++i) output.append(nb::none());
    // Retries are awaited inside this loop, so several failed partitions are retried one after
    // another and not together.
    for (size_t e = 0; e < used.size(); ++e) {
        const size_t idx = used[e];
        nb::object entry = entries[e], part = partitions[idx], config = enabled[idx];
        nb::object results;
        // This test has to precede the one for BaseException, which matches these errors too. The
        // first kind is retried; the second, such as a cancellation, is raised again.
        if (nb::isinstance(entry, PyExc_Exception)) {
            if (logger.enabled(pyglue::logger::ERROR))
                logger.error("Backend " + pyglue::str(config.attr("name"_n)) + " failed: " + pyglue::str(entry));
            nb::object retry = self.attr("_execute_with_fallback"_n)(part, nb::int_(shots), config);
            results = co_await pyglue::await(retry);
        } else if (nb::isinstance(entry, PyExc_BaseException)) {
            pyglue::raise_exception(entry);
        } else {
            results = entry;
        }
        check_results(results, nb::len(part));
        // The right side is (n - idx) / k rounded up, the number of positions dealt to partition
        // idx. For n = 7 and k = 3 it gives 9/3 = 3, 8/3 = 2 and 7/3 = 2. When idx exceeds n the
        // unsigned subtraction wraps, but adding k - 1 brings it back, as idx is below k. An
        // overridden partitioning with other sizes is refused here, before the loop below could
        // write past the end.
        if (preserve_order && nb::len(part) != (n - idx + k - 1) / k)
            pyglue::raise(PyExc_ValueError, "Partition " + std::to_string(idx) + " holds " +
                                                std::to_string(nb::len(part)) +
                                                " circuits; results are put back in order only for the dealt "
                                                "partitions (circuit i in partition i mod k)");
        if (preserve_order) {
            // Partition idx holds positions idx, idx + k, idx + 2k, ...
            size_t position = idx;
            // With k = 3, partition 1 of seven circuits writes to positions 1 and 4.
            for (nb::handle r : results) output[position] = r, position += k;
        } else {
            for (nb::handle r : results) output.append(r);
        }
    }

    const double total_time = pyglue::elapsed_ms(start);
    // Reached only when the whole call has succeeded; a call that raises leaves these totals
    // alone, although its batches are already in the per-backend records. No wait lies between
    // reading and writing, so overlapping calls on one loop do not lose each other's counts.
    self.attr("total_circuits_executed"_n) = self.attr("total_circuits_executed"_n) + nb::int_(n);
    self.attr("total_time_ms"_n) = self.attr("total_time_ms"_n) + nb::float_(total_time);
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Distributed execution complete: " + std::to_string(n) + " circuits, " +
                    pyglue::format_float(total_time, ".2f") + "ms total, " +
                    pyglue::format_float(total_time / double(n), ".2f") + "ms per circuit");
    co_return output;
}

const char* const executor_doc =
    "Spreads circuit dictionaries over a pool of backends, one batch per enabled backend at once on the\n"
    "caller's event loop, retries a failed batch on another backend and keeps per-backend statistics.\n\n"
    "Circuits are dealt in turn: with k enabled backends, backend j runs circuits j, j + k, j + 2k, ...\n"
    "Backends with `execute_batch(circuits, shots)` get one call per batch; others get one\n"
    "`execute_circuit(circuit, shots)` per circuit, all at once. There is no limit on simultaneous calls\n"
    "and no time-out: a backend that never answers holds the call forever.";

void define_executor(nb::module_& m) {
    const nb::handle list_ = pyglue::builtin(&PyList_Type), int_ = pyglue::builtin(&PyLong_Type),
                     str_ = pyglue::builtin(&PyUnicode_Type);
    pyglue::class_builder cls(m, "FanoutExecutor");
    cls.doc(executor_doc)
        .def("__init__", {"self", "backends"}, executor_init)
        .def("execute_distributed",
             {"self", "circuits", {"shots", nb::int_(1000)}, {"preserve_order", nb::bool_(true)}}, execute_distributed,
             "Runs the circuits over the enabled backends and returns one result per circuit: in circuit\n"
             "order with preserve_order, else partition after partition. A failed batch is retried whole\n"
             "on the other enabled backends in turn; RuntimeError when none succeeds.")
        .def("_get_enabled_backends", {"self"}, enabled_backends,
             "Get enabled backends sorted by priority and availability")
        .def("_partition_circuits", {"self", "circuits", "backends"}, partition_circuits,
             "One list per configuration: circuit i goes to list i mod k.")
        .def("_execute_on_backend", {"self", "backend", "circuits", "shots", "backend_name", "partition_idx"},
             execute_on_backend, "Runs one batch and books one sample (mean time per circuit) in its statistics.")
        .def("_backend_execute_batch", {"self", "backend", "circuits", "shots"}, backend_execute_batch,
             "One result per circuit from the backend: its execute_batch, else execute_circuit per circuit.")
        .def("_execute_with_fallback", {"self", "circuits", "shots", "failed_backend"}, execute_with_fallback,
             "Retries a failed batch on each other enabled backend in turn until one succeeds.")
        .def("get_statistics", {"self"}, get_statistics, "Get orchestrator statistics")
        .def("reset_statistics", {"self"}, reset_statistics, "Reset all statistics");
    // The class must be finished first, because the annotations are attached to methods looked up
    // on it.
    nb::object executor = cls.finish();
    // Evaluates List[ExecutionResult] from names in the module itself, so the module entry has to
    // import both before it calls this function.
    const nb::object results = m.attr("List"_n)[m.attr("ExecutionResult"_n)];
    pyglue::annotate(executor.attr("__init__"_n), {{"backends", m.attr("List"_n)[m.attr("BackendConfig"_n)]}});
    pyglue::annotate(
        executor.attr("execute_distributed"_n),
        {{"circuits", list_}, {"shots", int_}, {"preserve_order", pyglue::builtin(&PyBool_Type)}, {"return", results}});
    pyglue::annotate(executor.attr("_get_enabled_backends"_n),
                     {{"return", m.attr("List"_n)[m.attr("BackendConfig"_n)]}});
    pyglue::annotate(executor.attr("_partition_circuits"_n),
                     {{"circuits", list_}, {"backends", list_}, {"return", m.attr("List"_n)[list_]}});
    pyglue::annotate(
        executor.attr("_execute_on_backend"_n),
        {{"circuits", list_}, {"shots", int_}, {"backend_name", str_}, {"partition_idx", int_}, {"return", results}});
    pyglue::annotate(executor.attr("_backend_execute_batch"_n),
                     {{"circuits", list_}, {"shots", int_}, {"return", results}});
    pyglue::annotate(
        executor.attr("_execute_with_fallback"_n),
        {{"circuits", list_}, {"shots", int_}, {"failed_backend", m.attr("BackendConfig"_n)}, {"return", results}});
    pyglue::annotate(executor.attr("get_statistics"_n),
                     {{"return", m.attr("Dict"_n)[nb::make_tuple(str_, m.attr("Any"_n))]}});
    pyglue::annotate(executor.attr("reset_statistics"_n), {{"return", nb::none()}});
}

}  // namespace

NB_MODULE(fanout_executor, m) {
    m.doc() = "Fan-out execution of circuit batches over several backends, with failover and statistics.";
    m.attr("time"_n) = pyglue::import("time");
    m.attr("asyncio"_n) = pyglue::import("asyncio");
    pyglue::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    pyglue::import_names(m, "korvane.backends.backend_protocol", {"QuantumBackend", "ExecutionResult"});
    m.attr("logger"_n) = logger.object();
    // The order matters from here on: the executor creates its records through the type that
    // define_stats sets, and define_executor looks up BackendConfig in the module, where
    // define_config has to have put it.
    define_stats(m);
    define_config(m);
    define_executor(m);
}
