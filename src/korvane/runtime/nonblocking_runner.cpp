// korvane.runtime.nonblocking_runner: AsyncQuantumExecutor, the non-blocking front of the runtime.
//
// Invariants:
// - Circuits handed to `submit` are answered from the executor's ResultMemo when it holds their result, and
//   queued otherwise. One worker task per executor sends the queue to the backend client in batches, polls
//   the jobs in flight, resolves each circuit's future and fills the cache.
// - Everything runs on the event loop of the coroutines; the one lock taken is the binding lock (Event
//   loops, below), never across a suspension. The state is ordinary attributes read from the instance at
//   every use; `time.time`, `asyncio.sleep`, `asyncio.Future`,
//   `asyncio.create_task` and `asyncio.gather` are read from their modules at each use; the executor's own
//   coroutines, the clients (SimulatorClient, IonQClient, ResultMemo from this module) and the client's
//   methods are looked up at call time, so patches and overrides take effect.
// - `submit` never suspends: `_start_worker` finishes on its first step.
// - No future is left pending for ever by a misbehaving client: a short result list fails the circuits
//   left without a result, a job id already in flight fails the new batch, a job whose polls fail for over
//   300 s fails with the last error, and a timed-out job whose cancellation keeps failing for 300 s fails
//   with its TimeoutError anyway. That bookkeeping is the private `_job_watch` table, beside the in-flight
//   records, which keep their four keys.
// - backend_kwargs go to the client and nowhere else: they may hold an API key.
// - A backend instance used as the client is checked at construction for the four client methods.
// - Interrupts: a submit_batch or a batch submission ended by a cancellation or another exception outside
//   the ordinary family (KeyboardInterrupt) cancels the futures it holds.
// - Event loops: a submit or a shutdown on an event loop other than the worker task's is refused with
//   RuntimeError while that loop runs (on another thread) and still has work of the executor (a live
//   worker, a pending future). Otherwise (the old loop closed or stopped), a cache miss or a shutdown drops
//   what belonged to the old loop (its worker, queued circuits and jobs in flight whose futures are all of
//   another loop, those futures cancelled as far as their loop allows), so the executor starts anew on the
//   new loop. The refusal and the take-over are one step, with the queueing of the new loop's circuit,
//   under a process-wide lock (loops on other threads bind one at a time): a call from a second running
//   loop is refused, never the cause of a live loop's work being cancelled.
#include "pyglue/pyglue.hpp"
#include "imports.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::runtime::imports;

namespace {

constexpr double job_time_limit = 300.0;  // seconds a job may run, and its polls or cancellation may fail

const pyglue::logger log_("korvane.runtime.nonblocking_runner");
pyglue::module_ref this_module;
pyglue::kept<> asyncio;       // set at import
pyglue::kept<> binding_lock;  // a threading.RLock: event loops of other threads bind one at a time

// ------------------------------------------------------------------ helpers

/// stats[key] += n
void add_to(nb::handle self, const pyglue::name& key, size_t n = 1) {
    nb::object stats = self.attr("stats"_n);
    stats[key] = stats[key] + nb::int_(n);
}

/// len(self.<field>)
size_t size_of(nb::handle self, const pyglue::name& field) { return nb::len(nb::object(self.attr(field))); }

bool over_time_limit(nb::handle later, nb::handle earlier) {
    return nb::borrow(later) - nb::borrow(earlier) > nb::float_(job_time_limit);
}

/// Sets `error` on every future of `futures` from position `first` on that is not done.
void fail_futures(nb::handle futures, nb::handle error, size_t first = 0) {
    nb::list list(futures);
    for (size_t i = first; i < nb::len(list); ++i) {
        nb::object f = list[i];
        if (!pyglue::to_bool(f.attr("done"_n)())) f.attr("set_exception"_n)(error);
    }
}

/// future.cancel(), best effort: a future of a closed loop is marked cancelled but cannot schedule its
/// callbacks, which raises.
void cancel_quietly(nb::handle future) {
    try {
        future.attr("cancel"_n)();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

/// Cancels every future of `futures` that is not done, keeping any error being raised.
void cancel_pending(nb::handle futures) {
    nb::error_scope pending;
    try {
        for (nb::handle f : futures)
            if (!pyglue::to_bool(f.attr("done"_n)())) cancel_quietly(f);
    } catch (nb::python_error&) {
    }
}

nb::object make_error(PyObject* type, const std::string& message) {
    return nb::borrow((nb::handle) type)(nb::str(message.c_str()));
}

// The watch of one job in `_job_watch`: [when its polls started failing, when it first timed out], each None
// until then.
enum class watch_slot : size_t { polls_failing_since = 0, timed_out_at = 1 };

/// The time in `slot` of the job's watch, set to `t` if it was not set yet.
nb::object first_time(nb::handle self, nb::handle job_id, watch_slot slot, nb::handle t) {
    nb::dict watch = nb::borrow<nb::dict>(self.attr("_job_watch"_n));
    nb::object entry = pyglue::find_item(watch, job_id);
    if (!entry.is_valid()) {
        entry = nb::list(nb::make_tuple(nb::none(), nb::none()));
        watch[job_id] = entry;
    }
    nb::object first = entry[size_t(slot)];
    if (!first.is_none()) return first;
    entry[size_t(slot)] = t;
    return nb::borrow(t);
}

void clear_watch(nb::handle self, nb::handle job_id, watch_slot slot) {
    nb::object entry = pyglue::find_item(nb::borrow<nb::dict>(self.attr("_job_watch"_n)), job_id);
    if (entry.is_valid()) entry[size_t(slot)] = nb::none();
}

// ------------------------------------------------------------------ construction

nb::object create_service_client(nb::handle, nb::str backend, nb::dict kwargs) {
    nb::object cls;
    if (backend.equal(nb::str("simulator")))
        cls = this_module.attr("SimulatorClient"_n);
    else if (backend.equal(nb::str("ionq")))
        cls = this_module.attr("IonQClient"_n);
    else
        pyglue::raise(PyExc_ValueError, "Unknown backend: " + pyglue::str(backend) + ". Use 'simulator' or 'ionq'");
    return cls(**kwargs);
}

/// Below 1 the worker could never submit, leaving the futures and shutdown waiting for ever.
void require_positive(nb::handle value, const char* name) {
    if (nb::borrow(value) < nb::int_(1))
        pyglue::raise(PyExc_ValueError, std::string(name) + " must be at least 1, got " + pyglue::str(value));
}

/// A backend instance used as the client must offer the client methods the worker calls; TypeError naming
/// the missing ones and the instance's type otherwise, so the fault shows here and not at the first batch.
void require_client_methods(nb::handle instance) {
    std::string missing;
    for (const pyglue::name* method : {&"submit_batch"_n, &"get_status"_n, &"get_results"_n, &"cancel_job"_n}) {
        nb::object found = pyglue::find_attr(instance, *method);
        if (found.is_valid() && PyCallable_Check(found.ptr())) continue;
        missing += (missing.empty() ? "" : ", ") + std::string(method->c_str());
    }
    if (!missing.empty())
        pyglue::raise(PyExc_TypeError, "backend_instance of type " + pyglue::type_name(instance) +
                                           " is not a service client: it lacks " + missing);
}

void executor_init(nb::handle self, nb::str backend, nb::int_ max_concurrent, nb::int_ batch_size, nb::int_ cache_size,
                   std::optional<nb::dict> backend_kwargs, nb::object backend_instance) {
    require_positive(max_concurrent, "max_concurrent");
    require_positive(batch_size, "batch_size");
    self.attr("backend_name"_n) = backend;
    self.attr("max_concurrent"_n) = max_concurrent;
    self.attr("batch_size"_n) = batch_size;
    nb::dict kwargs = backend_kwargs && nb::len(*backend_kwargs) ? *backend_kwargs : nb::dict();
    if (backend_instance.is_none()) {
        self.attr("service_client"_n) = self.attr("_create_service_client"_n)(backend, kwargs);
    } else if (pyglue::type_name(backend_instance) == "IonQHardwareBackend") {
        // Matched by the class's own name: any class so named is taken for the hardware backend.
        nb::object adapter = pyglue::import("korvane.runtime.ionq_link").attr("IonQServiceClientAdapter"_n);
        log_.info("Automatically wrapping IonQHardwareBackend with async adapter");
        self.attr("service_client"_n) = adapter(backend_instance);
        self.attr("backend_name"_n) = nb::str("ionq_hardware");
    } else {
        require_client_methods(backend_instance);
        self.attr("service_client"_n) = backend_instance;
        nb::object name = pyglue::find_attr(backend_instance, "name"_n);
        self.attr("backend_name"_n) = name.is_valid() ? name : nb::str("custom");
    }
    self.attr("cache"_n) = this_module.attr("ResultMemo"_n)(nb::arg("max_size") = cache_size);
    self.attr("pending_queue"_n) = imports::collections_deque();
    self.attr("in_flight"_n) = nb::dict();
    self.attr("_worker_task"_n) = nb::none();
    self.attr("_running"_n) = nb::bool_(false);
    nb::dict stats;
    for (const pyglue::name* key :
         {&"total_submitted"_n, &"total_completed"_n, &"total_failed"_n, &"cache_hits"_n, &"cache_misses"_n})
        stats[*key] = nb::int_(0);
    self.attr("stats"_n) = stats;
    self.attr("_job_watch"_n) = nb::dict();
}

// ------------------------------------------------------------------ event loops

/// The running event loop, or a null object outside one.
nb::object running_loop() {
    try {
        return asyncio.handle().attr("get_running_loop"_n)();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return nb::object();
    }
}

/// True when `obj` is an asyncio future or task that belongs to a loop other than `loop`.
bool of_other_loop(nb::handle obj, nb::handle loop) {
    if (obj.is_none() || !pyglue::to_bool(asyncio.handle().attr("isfuture"_n)(obj))) return false;
    return !nb::object(obj.attr("get_loop"_n)()).is(loop);
}

/// Raises RuntimeError when the worker task belongs to an event loop other than `loop` that is running (on
/// another thread) and still has work of this executor: a live worker, or a queued or in-flight circuit
/// whose future is pending. The state of a loop that is closed or not running is dropped by
/// forget_other_loop instead.
void refuse_other_running_loop(nb::handle self, nb::handle loop) {
    nb::object task = self.attr("_worker_task"_n);
    if (!loop.is_valid() || !of_other_loop(task, loop)) return;
    if (!pyglue::to_bool(nb::object(task.attr("get_loop"_n)()).attr("is_running"_n)())) return;
    auto pending = [&](nb::handle future) {
        return of_other_loop(future, loop) && !pyglue::to_bool(future.attr("done"_n)());
    };
    bool busy = !pyglue::to_bool(task.attr("done"_n)());
    for (nb::handle entry : pyglue::list_of(self.attr("pending_queue"_n))) busy = busy || pending(entry[1]);
    for (nb::handle record : nb::list(self.attr("in_flight"_n).attr("values"_n)()))
        for (nb::handle f : record["futures"_n]) busy = busy || pending(f);
    if (busy) pyglue::raise(PyExc_RuntimeError, "AsyncQuantumExecutor is bound to another event loop");
}

/// Forgets the state of the loop the worker task ran on, when that is not `loop`: the worker (cancelled as
/// far as its loop allows), the queued circuits and the jobs in flight whose futures all belong to another
/// loop (their futures cancelled likewise). Their awaiting coroutines ran on the old loop; nothing of the
/// new loop waits for them.
void forget_other_loop(nb::handle self, nb::handle loop) {
    nb::object task = self.attr("_worker_task"_n);
    if (!loop.is_valid() || !of_other_loop(task, loop)) return;
    const bool worker_live = !pyglue::to_bool(task.attr("done"_n)());
    if (worker_live)
        cancel_quietly(task);
    else if (!pyglue::to_bool(task.attr("cancelled"_n)()))
        task.attr("exception"_n)();  // an interrupt the old loop already raised: retrieved, so never reported
    nb::object queue = self.attr("pending_queue"_n), kept = imports::collections_deque();
    size_t dropped = 0;
    for (nb::handle entry : nb::list(queue)) {
        nb::object future = entry[1];
        if (of_other_loop(future, loop)) {
            if (!pyglue::to_bool(future.attr("done"_n)())) cancel_quietly(future);
            ++dropped;
        } else {
            kept.attr("append"_n)(entry);
        }
    }
    queue.attr("clear"_n)();
    queue.attr("extend"_n)(kept);
    nb::object in_flight = self.attr("in_flight"_n), watch = self.attr("_job_watch"_n);
    size_t jobs = 0;
    for (nb::handle pair : nb::list(in_flight.attr("items"_n)())) {
        nb::object futures = pair[1]["futures"_n];
        bool all_old = true;
        for (nb::handle f : futures) all_old = all_old && of_other_loop(f, loop);
        if (!all_old) continue;
        cancel_pending(futures);
        nb::del(in_flight[pair[0]]);
        watch.attr("pop"_n)(pair[0], nb::none());
        ++jobs;
    }
    self.attr("_worker_task"_n) = nb::none();
    self.attr("_running"_n) = nb::bool_(false);
    if (worker_live || dropped || jobs)
        log_.warning("AsyncQuantumExecutor moved to a new event loop: dropped the old loop's worker, " +
                     std::to_string(dropped) + " queued circuits and " + std::to_string(jobs) + " jobs in flight");
}

/// Refuses another running loop's executor, takes over a finished loop's state and makes `change` (the
/// queueing of a circuit), in one step: under the binding lock, so another thread's loop cannot bind between
/// the check and the take-over, whose cancellations would then hit that live loop's work.
template <typename Change>
void bind_to_running_loop(nb::handle self, Change&& change) {
    pyglue::held_lock bound(binding_lock.handle());
    nb::object loop = running_loop();
    refuse_other_running_loop(self, loop);
    forget_other_loop(self, loop);
    change();
}

// ------------------------------------------------------------------ submission

pyglue::task submit(nb::object self, nb::object circuit) {
    refuse_other_running_loop(self, running_loop());
    nb::object key = this_module.attr("ResultMemo"_n).attr("generate_key"_n)(circuit);
    nb::object cached = self.attr("cache"_n).attr("get"_n)(key);
    if (!cached.is_none()) {
        add_to(self, "cache_hits"_n);
        nb::object future = asyncio.handle().attr("Future"_n)();
        future.attr("set_result"_n)(cached);
        co_return future;
    }
    add_to(self, "cache_misses"_n);
    nb::object future = asyncio.handle().attr("Future"_n)();
    bind_to_running_loop(self,
                         [&] { self.attr("pending_queue"_n).attr("append"_n)(nb::make_tuple(circuit, future, key)); });
    add_to(self, "total_submitted"_n);
    if (!pyglue::to_bool(self.attr("_running"_n))) co_await pyglue::await(self.attr("_start_worker"_n)());
    co_return future;
}

pyglue::task submit_batch(nb::object self, nb::list circuits, nb::object progress_callback) {
    nb::list futures;
    try {
        for (size_t i = 0; i < nb::len(circuits); ++i)
            futures.append(co_await pyglue::await(self.attr("submit"_n)(circuits[i])));
        if (!pyglue::to_bool(progress_callback)) {
            nb::object gathered = asyncio.handle().attr("gather"_n)(*nb::tuple(futures));
            co_return co_await pyglue::await(gathered);
        }
        nb::list results;
        const size_t n = nb::len(futures);
        for (size_t i = 0; i < n; ++i) {
            results.append(co_await pyglue::await(futures[i]));
            progress_callback(i + 1, n);
        }
        co_return results;
    } catch (nb::python_error& e) {
        // Cancelled or interrupted: the batch's circuits are no longer awaited. An ordinary error leaves
        // the other circuits running, their results still cached.
        if (!e.matches(PyExc_Exception)) cancel_pending(futures);
        throw;
    }
}

pyglue::task start_worker(nb::object self) {
    nb::object task = self.attr("_worker_task"_n);
    if (task.is_none() || pyglue::to_bool(task.attr("done"_n)())) {
        self.attr("_running"_n) = nb::bool_(true);
        self.attr("_worker_task"_n) = asyncio.handle().attr("create_task"_n)(self.attr("_worker"_n)());
    }
    co_return nb::none();
}

pyglue::task shutdown(nb::object self) {
    refuse_other_running_loop(self, running_loop());
    log_.info("Shutting down AsyncQuantumExecutor...");
    bind_to_running_loop(self, [] {});  // an old loop's worker cannot be awaited here
    self.attr("_running"_n) = nb::bool_(false);
    if (nb::object task = self.attr("_worker_task"_n); !task.is_none()) co_await pyglue::await(task);
    log_.info("AsyncQuantumExecutor shutdown complete");
    co_return nb::none();
}

nb::dict get_stats(nb::handle self) {
    nb::object cache_stats = self.attr("cache"_n).attr("stats"_n)();
    nb::dict out = nb::borrow<nb::dict>(nb::object(self.attr("stats"_n)).attr("copy"_n)());
    out["pending_queue_size"] = nb::int_(size_of(self, "pending_queue"_n));
    out["in_flight_jobs"] = nb::int_(size_of(self, "in_flight"_n));
    out["cache_size"] = cache_stats["size"];
    out["cache_hit_rate"] = cache_stats["hit_rate"];
    return out;
}

// ------------------------------------------------------------------ the worker

void worker_stopped(nb::handle self) {
    self.attr("_running"_n) = nb::bool_(false);
    log_.info("AsyncQuantumExecutor worker stopped");
}

pyglue::task worker(nb::object self) {
    log_.info("AsyncQuantumExecutor worker started");
    try {
        try {
            while (pyglue::to_bool(self.attr("_running"_n)) || size_of(self, "pending_queue"_n) ||
                   size_of(self, "in_flight"_n)) {
                if (size_of(self, "pending_queue"_n)) co_await pyglue::await(self.attr("_process_pending_batch"_n)());
                if (size_of(self, "in_flight"_n)) co_await pyglue::await(self.attr("_poll_in_flight_jobs"_n)());
                co_await pyglue::await(asyncio.handle().attr("sleep"_n)(0.01));
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_.object().attr("error"_n)(nb::str(("Worker error: " + pyglue::str(e.value())).c_str()),
                                          nb::arg("exc_info") = e.value());
        }
    } catch (...) {  // cancellation and other non-ordinary exceptions propagate after the final steps
        worker_stopped(self);
        throw;
    }
    worker_stopped(self);
    co_return nb::none();
}

pyglue::task process_pending_batch(nb::object self) {
    nb::dict in_flight = nb::borrow<nb::dict>(self.attr("in_flight"_n));
    if (nb::int_(nb::len(in_flight)) >= self.attr("max_concurrent"_n)) co_return nb::none();
    nb::list batch, futures, keys;
    nb::object queue = self.attr("pending_queue"_n);
    nb::object queued = nb::int_(nb::len(queue)), limit = self.attr("batch_size"_n);
    const int64_t n = pyglue::to_int(queued < limit ? queued : limit, "batch_size");
    for (int64_t i = 0; i < n && nb::len(queue); ++i) {
        nb::tuple entry(queue.attr("popleft"_n)());
        if (nb::len(entry) != 3)
            pyglue::raise(PyExc_ValueError, "A pending-queue entry is (circuit, future, cache key)");
        batch.append(entry[0]);
        futures.append(entry[1]);
        keys.append(entry[2]);
    }
    if (!nb::len(batch)) co_return nb::none();
    try {
        nb::object job_id = co_await pyglue::await(self.attr("service_client"_n).attr("submit_batch"_n)(batch));
        // Overwriting the record of a job already in flight would orphan its futures.
        if (in_flight.contains(job_id)) pyglue::raise(PyExc_RuntimeError, "Duplicate job id " + pyglue::str(job_id));
        nb::dict record;
        record["circuits"_n] = batch;
        record["futures"_n] = futures;
        record["cache_keys"_n] = keys;
        record["submitted_at"_n] = pyglue::wall_clock();
        in_flight[job_id] = record;
        if (log_.enabled(pyglue::logger::DEBUG))
            log_.debug("Submitted batch " + pyglue::str(job_id) + " with " + std::to_string(nb::len(batch)) +
                       " circuits");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            cancel_pending(futures);  // interrupted: these circuits are in neither the queue nor a job
            throw;
        }
        log_.error("Batch submission failed: " + pyglue::str(e.value()));
        fail_futures(futures, e.value());
        add_to(self, "total_failed"_n, nb::len(batch));
    }
    co_return nb::none();
}

/// A completed job: each result to its future (if not done) and into the cache; futures left without a
/// result fail. Returns the number of circuits paired with a result.
size_t deliver(nb::handle self, const std::string& id, nb::handle info, nb::handle results) {
    nb::list futures(info["futures"_n]), keys(info["cache_keys"_n]);
    const size_t n = nb::len(futures), pairs = std::min(n, nb::len(keys));
    nb::object cache = self.attr("cache"_n);
    size_t paired = 0;
    nb::iterator it = nb::iter(results);
    for (; paired < pairs && it != nb::iterator::sentinel(); ++paired, ++it) {
        nb::object result = nb::borrow(*it), f = futures[paired];
        if (pyglue::to_bool(f.attr("done"_n)())) continue;  // cancelled by the caller: not cached either
        f.attr("set_result"_n)(result);
        cache.attr("put"_n)(keys[paired], result);
    }
    if (paired < n)
        fail_futures(futures,
                     make_error(PyExc_RuntimeError, "Job " + id + " returned " + std::to_string(paired) +
                                                        " results for " + std::to_string(n) + " circuits"),
                     paired);
    return paired;
}

/// Fails the job's circuits that are still waiting with `error`, counts them all failed and marks the job
/// finished.
void fail_job(nb::handle self, nb::handle job_id, nb::handle info, nb::handle error, nb::list& finished) {
    nb::object futures = info["futures"_n];
    fail_futures(futures, error);
    add_to(self, "total_failed"_n, nb::len(futures));
    finished.append(job_id);
}

// Which client call an error escaped from, during one job's poll.
enum class poll_step : uint8_t { status, results, other };

pyglue::task poll_in_flight_jobs(nb::object self) {
    nb::object in_flight = self.attr("in_flight"_n), client = self.attr("service_client"_n);
    nb::list finished;
    nb::list snapshot(in_flight.attr("items"_n)());
    for (nb::handle pair : snapshot) {
        nb::object job_id = pair[0], info = pair[1];
        const std::string id = pyglue::str(job_id);
        poll_step step = poll_step::status;
        try {
            nb::object status = co_await pyglue::await(client.attr("get_status"_n)(job_id));
            step = poll_step::other;
            if (status.equal("completed"_n.handle())) {
                step = poll_step::results;
                nb::object results = co_await pyglue::await(client.attr("get_results"_n)(job_id));
                step = poll_step::other;
                const size_t n = nb::len(nb::object(info["futures"_n]));
                const size_t paired = deliver(self, id, info, results);
                add_to(self, "total_completed"_n, paired);
                if (paired < n) add_to(self, "total_failed"_n, n - paired);
                finished.append(job_id);
                if (log_.enabled(pyglue::logger::DEBUG)) log_.debug("Job " + id + " completed successfully");
            } else if (status.equal("failed"_n.handle())) {
                fail_job(self, job_id, info, make_error(PyExc_RuntimeError, "Job " + id + " failed on backend"),
                         finished);
                log_.error("Job " + id + " failed");
            } else if (status.equal("running"_n.handle())) {
                nb::object t = pyglue::wall_clock(), elapsed = t - info["submitted_at"_n];
                if (elapsed > nb::float_(job_time_limit)) {
                    log_.warning("Job " + id + " timeout after " + pyglue::format(elapsed, ".1f") + "s");
                    nb::object first = first_time(self, job_id, watch_slot::timed_out_at, t);
                    try {
                        co_await pyglue::await(client.attr("cancel_job"_n)(job_id));
                    } catch (nb::python_error& e) {
                        // Retried on every pass; 300 s after the time-out the job is failed all the same.
                        if (!e.matches(PyExc_Exception) || !over_time_limit(t, first)) throw;
                        log_.error("Job " + id + " could not be cancelled for " + pyglue::format(t - first, ".1f") +
                                   "s (" + pyglue::str(e.value()) + "); failing it");
                    }
                    fail_job(self, job_id, info, make_error(PyExc_TimeoutError, "Job " + id + " timeout"), finished);
                }
            }
            clear_watch(self, job_id, watch_slot::polls_failing_since);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_.error("Error polling job " + id + ": " + pyglue::str(e.value()));
            if (step != poll_step::other) {
                // The client could not be asked about the job: after 300 s of failures on every pass the
                // job fails with the last error.
                nb::object t = pyglue::wall_clock(),
                           first = first_time(self, job_id, watch_slot::polls_failing_since, t);
                if (over_time_limit(t, first)) {
                    fail_job(self, job_id, info, e.value(), finished);
                    log_.error("Job " + id + " failed: polling it has failed for " + pyglue::format(t - first, ".1f") +
                               "s");
                }
            }
        }
    }
    nb::object watch = self.attr("_job_watch"_n);
    for (nb::handle job_id : finished) {
        nb::del(in_flight[job_id]);
        watch.attr("pop"_n)(job_id, nb::none());
    }
    co_return nb::none();
}

void define_executor(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "AsyncQuantumExecutor")
        .doc(
            "Non-blocking executor for quantum circuits\n\n"
            "Answers repeated circuits from an LRU result cache and queues the others; one worker task on the\n"
            "caller's event loop sends them to the backend client in batches, polls the jobs and resolves one\n"
            "future per circuit. A job still running 300 s after submission is cancelled and its circuits fail\n"
            "with TimeoutError.")
        .def("__init__",
             {"self",
              {"backend", nb::str("simulator")},
              {"max_concurrent", nb::int_(100)},
              {"batch_size", nb::int_(20)},
              {"cache_size", nb::int_(1000)},
              {"backend_kwargs", none},
              {"backend_instance", none}},
             executor_init)
        .def("_create_service_client", {"self", "backend", "kwargs"}, create_service_client,
             "Create the backend client named by backend")
        .def("submit", {"self", "circuit"}, submit, "Submit a circuit for execution; returns a future of its result")
        .def("submit_batch", {"self", "circuits", {"progress_callback", none}}, submit_batch,
             "Submit a batch of circuits and return their results in input order")
        .def("_start_worker", {"self"}, start_worker, "Start the background worker unless one is running")
        .def("_worker", {"self"}, worker, "Background worker: submits queued batches and polls the jobs in flight")
        .def("_process_pending_batch", {"self"}, process_pending_batch, "Submit at most one batch of queued circuits")
        .def("_poll_in_flight_jobs", {"self"}, poll_in_flight_jobs, "Poll every job in flight once")
        .def("shutdown", {"self"}, shutdown, "Stop the worker once the queue and the jobs in flight are done")
        .def("get_stats", {"self"}, get_stats, "Get executor statistics")
        .finish();
}

}  // namespace

NB_MODULE(nonblocking_runner, m) {
    m.doc() = "Non-blocking execution of quantum circuits with batching, polling and result caching";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.runtime.result_memo", {"ResultMemo"});
    pyglue::import_names(m, "korvane.runtime.service_client", {"ServiceClient", "SimulatorClient", "IonQClient"});
    m.attr("logger"_n) = log_.object();
    asyncio = pyglue::import("asyncio");
    binding_lock = pyglue::import("threading").attr("RLock"_n)();
    define_executor(m);
}
