// korvane.backends.backend_supervisor: the enhanced backend manager, a synchronous registry of duck-typed
// backends registered as classes, ready instances or module factories, with one health record per backend,
// a health monitor thread and selection by priority and success rate. Standard library only.
//
// Invariants:
// - All shared state is Python objects (the `registry` dict, the records, the flags and the monitor's stop
//   event), touched only with the GIL held; nothing native outlives a call.
// - `_lock` is the instance's threading.Lock, always taken through its own acquire() (which releases the GIL
//   while it waits) and released on every exit. Registration, unregistration, loading and unloading hold it;
//   the only backend code that runs under it is a backend's construction and first probe. A backend being
//   unloaded is taken out of its entry under the lock and closed after it is released. Nothing that holds
//   the lock calls an operation that takes it.
// - Listing, selection, check_all_health and shutdown walk a copy of the registry taken when they start and
//   look each entry up again.
// - update_backend_stats runs no Python code between reading and writing its record, so concurrent reports
//   are serialised by the GIL and add up exactly.
// - Hooks (_check_backend_health, check_all_health, _load_from_module, load_backend, get_backend,
//   unload_backend, stop_health_monitoring), the records' methods and the backends' operations are reached
//   through attribute lookup; `time.time` and `datetime.now` through this module's globals at each use.
// - An awaitable that a backend returns is run to its end on a private event loop when no loop runs in this
//   thread; inside a running loop it is scheduled there and its outcome recorded when it finishes.
#include "pyglue/library_front.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "imports.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::backends::imports;

namespace {

// The logger takes this name, and define_manager passes it as the module of the three functions it
// makes outside the class, so log records and those callbacks are attributed to the same place.
constexpr const char* module_name = "korvane.backends.backend_supervisor";

pyglue::logger logger(module_name);
pyglue::module_ref this_module;  // time, datetime and EnhancedBackendManager are read here at call time

// ---------------------------------------------------------------- helpers

nb::object now() { return this_module.attr("datetime"_n).attr("now"_n)(); }

// The dict is looked up on the instance at each call and the result is a reference to it, not a
// copy, so writes through it change the manager's registry. A caller that iterates while backends
// may be added or removed needs one of the two list helpers below, because changing a dict's size
// during iteration raises in Python.
nb::dict registry_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("registry"_n)); }

/// A copy of the registry's names, or of its (name, entry) pairs, taken now.
nb::list registry_names(nb::handle self) { return registry_of(self).keys(); }
nb::list registry_items(nb::handle self) { return registry_of(self).items(); }

[[noreturn]] void not_registered(nb::handle name) {
    pyglue::raise(PyExc_ValueError, "Backend '" + pyglue::str(name) + "' not registered");
}

/// `callable(**config)`, or `callable()` when `config` is None or empty.
nb::object call_with_config(nb::handle callable, nb::handle config) {
    // An empty configuration leads to a call without keyword arguments, the same as None. An exact
    // dict is passed on as it is, and any other mapping, a dict subclass included, is first turned
    // into a plain dict. The keys become parameter names, so they have to be strings.
    if (config.is_none() || !pyglue::to_bool(config)) return callable();
    nb::object kwargs = PyDict_CheckExact(config.ptr()) ? nb::borrow(config) : pyglue::dict_of(config);
    return callable(**kwargs);
}

// Separates errors that may be recorded or logged from those that must go on. KeyboardInterrupt
// and SystemExit derive from BaseException but not from Exception, so the handlers that test this
// rethrow them instead of turning them into a health message.
bool is_exception(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// ------------------------------------------------------------- secrets

/// The configurations an entry's backend is built from, whose secret values its errors must not show: its
/// `config` and, for a module entry, the one its loader holds.
nb::object entry_configs(nb::handle entry) {
    nb::list configs;
    configs.append(entry.attr("config"_n));
    nb::object loader = entry.attr("factory_function"_n);
    // A module entry keeps its configuration in the partial made by register_backend_module, whose
    // positional arguments are module path, factory name and configuration; the last one is
    // therefore args[2]. The entry's own `config` stays an empty dict in that case, so looking
    // there alone would miss the secrets. If an argument is added to that partial, the count and
    // the index here must change with it.
    if (pyglue::type_check(loader, imports::functools_partial.get())) {
        nb::object args = loader.attr("args"_n);
        if (nb::len(args) == 3) configs.append(args[2]);
    }
    return configs;
}

// ------------------------------------------------------------- awaitables

pyglue::kept<> pending;  // a set holding scheduled tasks until they finish (the loop keeps only weak refs)

/// Runs `awaitable` to its end on a new event loop, which is closed afterwards; returns its result.
nb::object run_privately(nb::handle awaitable) {
    // The loop is owned by a local object so that it is closed on both ways out: after a result
    // and while an exception from run_until_complete unwinds. Without the close, each probe of an
    // asynchronous backend would leave an open loop behind.
    struct private_loop {
        nb::object loop = imports::asyncio_new_event_loop();
        ~private_loop() {
            // The destructor may run while a Python error is on its way out, so the error state is
            // set aside before more Python code is called. A failing close is reported as
            // unraisable, because an exception leaving a destructor during unwinding would end the
            // process.
            nb::error_scope unwinding;
            try {
                loop.attr("close"_n)();
            } catch (nb::python_error& e) {
                e.discard_as_unraisable(loop);
            }
        }
    } runner;
    return runner.loop.attr("run_until_complete"_n)(awaitable);
}

/// Schedules `awaitable` on `loop` and calls `done(future)` when it finishes.
void schedule(nb::handle loop, nb::handle awaitable, nb::handle done) {
    nb::object future = imports::asyncio_ensure_future(awaitable, nb::arg("loop") = loop);
    // The task goes into the set before its callbacks are attached, and the first callback takes
    // it out again. In between, the set holds the strong reference that keeps the task from being
    // collected before it has finished.
    nb::borrow<nb::set>(pending.handle()).add(future);
    future.attr("add_done_callback"_n)(nb::object(pending.handle().attr("discard"_n)));
    future.attr("add_done_callback"_n)(done);
}

/// The error a finished future holds (null when it was cancelled or succeeded); only Exception subclasses.
nb::object future_error(nb::handle future) {
    // The order of the tests matters: exception() on a cancelled future raises CancelledError
    // instead of returning, so cancellation is asked first. An error outside Exception, such as
    // SystemExit, gives null here as well; a caller that then asks for result() gets it raised,
    // which is how finish_probe lets it through.
    if (pyglue::to_bool(future.attr("cancelled"_n)())) return {};
    nb::object error = future.attr("exception"_n)();
    if (error.is_none()) return {};
    if (!nb::isinstance(error, PyExc_Exception)) return {};
    return error;
}

// --------------------------------------------------------------- BackendStatus

struct statuses_t {
    // The enum members, looked up once in define_status. Members of a Python enum are single
    // objects, so the code can compare a status by identity and assign it without going through
    // the class again.
    pyglue::kept<> unknown, initializing, healthy, degraded, unhealthy, offline;
} status;

void set_status(nb::handle health, const pyglue::kept<>& value) { health.attr("status"_n) = value.handle(); }

void define_status(nb::module_& m) {
    nb::object cls = pyglue::enumeration(m, "BackendStatus",
                                         {{"UNKNOWN", nb::str("unknown")},
                                          {"INITIALIZING", nb::str("initializing")},
                                          {"HEALTHY", nb::str("healthy")},
                                          {"DEGRADED", nb::str("degraded")},
                                          {"UNHEALTHY", nb::str("unhealthy")},
                                          {"OFFLINE", nb::str("offline")}});
    cls.attr("__doc__"_n) = "Health status of a supervised backend.";
    status.unknown = cls.attr("UNKNOWN"_n);
    status.initializing = cls.attr("INITIALIZING"_n);
    status.healthy = cls.attr("HEALTHY"_n);
    status.degraded = cls.attr("DEGRADED"_n);
    status.unhealthy = cls.attr("UNHEALTHY"_n);
    status.offline = cls.attr("OFFLINE"_n);
}

// --------------------------------------------------------------- BackendHealth

pyglue::record_type health_record;

// The comparison is by identity with the kept members, so a status assigned from outside as the
// plain string "healthy" does not count as available. UNKNOWN and INITIALIZING also give false,
// which keeps entries that have not been loaded yet out of the selection.
bool health_is_available(nb::handle self) {
    nb::object s = self.attr("status"_n);
    return s.is(status.healthy.handle()) || s.is(status.degraded.handle());
}

// A record starts as UNKNOWN with a success rate of 1.0, so a backend without reports passes a
// minimum rate of 0.8 as soon as a probe has set its status. The values are given by position in
// the field order of define_health; the message is left to its default.
nb::object new_health() {
    return health_record.make(
        {status.unknown.handle(), now(), nb::float_(0.0), nb::float_(1.0), nb::int_(0), nb::int_(0)});
}

void define_health(nb::module_& m) {
    // new_health fills these fields by position, so adding, removing or moving one ahead of
    // message means changing its list too. The names are also read one by one by health_listing,
    // the probes and update_backend_stats.
    health_record =
        pyglue::record_builder(m, "BackendHealth")
            .doc(
                "Health record of one backend: its status, when it was last checked, moving averages\n"
                "of response time and success rate, counters of executions and the last message.")
            .fields({{"status", "BackendStatus"},
                     {"last_check", "datetime"},
                     {"response_time", "float"},
                     {"success_rate", "float"},
                     {"error_count", "int"},
                     {"total_requests", "int"},
                     {"message", "str", nb::str("")}})
            .def("is_available", {"self"}, health_is_available, "True when the status is HEALTHY or DEGRADED.")
            .finish();
}

// ------------------------------------------------------------- BackendRegistry

pyglue::record_type registry_record;

void define_registry(nb::module_& m) {
    nb::object dict_type = nb::borrow((PyObject*) &PyDict_Type);
    // The two dictionaries come from a factory, so each entry gets its own and entries do not
    // share a default. The loader is masked along with them because the repr of a
    // functools.partial prints its arguments, and the configuration is one of those.
    registry_record =
        pyglue::record_builder(m, "BackendRegistry")
            .doc(
                "Registry entry of one backend: how it is obtained (a class, a ready instance or a module\n"
                "factory's loader), the live instance while it is loaded, its configuration, metadata,\n"
                "health record, auto-load flag and priority (lower is preferred).")
            .fields({{"name", "str"},
                     {"backend_class", "Optional[Type]", nb::none()},
                     {"backend_instance", "Optional[Any]", nb::none()},
                     {"module_path", "Optional[str]", nb::none()},
                     pyglue::field("factory_function", "Optional[Callable]", nb::none()).secrets_masked(),
                     pyglue::field::factory("config", "Dict[str, Any]", dict_type).secrets_masked(),
                     pyglue::field::factory("metadata", "Dict[str, Any]", dict_type).secrets_masked(),
                     {"health", "Optional[BackendHealth]", nb::none()},
                     {"auto_load", "bool", nb::bool_(true)},
                     {"priority", "int", nb::int_(100)}})
            .def(
                "is_loaded", {"self"}, [](nb::handle self) { return !self.attr("backend_instance"_n).is_none(); },
                "True when backend_instance is not None (any other object counts as loaded).")
            .finish();
}

// Goes through the entry's is_loaded method, which tests for None. A backend object that is false
// in a boolean test, for example one with a length of zero, is still loaded.
bool entry_loaded(nb::handle entry) { return pyglue::to_bool(entry.attr("is_loaded"_n)()); }

// ----------------------------------------------------------------- health probe

enum class probe : uint8_t { health_check, is_available, capabilities };

// Turns what a probe returned into a status. The meaning of a false result depends on the
// operation: from health_check it gives UNHEALTHY, from is_available OFFLINE. For
// get_capabilities, returning without an error is enough and the result itself is not looked at.
// The response time is written for good results alone, so a failed probe leaves the last value
// standing.
void record_outcome(nb::handle health, probe kind, nb::handle result, double response_time) {
    const bool good = kind == probe::capabilities || pyglue::to_bool(result);
    if (good) {
        set_status(health, status.healthy);
        health.attr("response_time"_n) = nb::float_(response_time);
        if (kind == probe::health_check) health.attr("message"_n) = nb::str("Health check passed");
    } else if (kind == probe::health_check) {
        set_status(health, status.unhealthy);
        health.attr("message"_n) = nb::str("Health check failed");
    } else {
        set_status(health, status.offline);
    }
}

// The same masked text goes into the record and into the log, since the message is handed out
// again by list_backends. The response time and the success rate stay as they are; the rate is
// moved by update_backend_stats, not by probes.
void record_failure(nb::handle name, nb::handle health, nb::handle error) {
    set_status(health, status.unhealthy);
    const std::string shown = pyglue::masked_text(error);
    health.attr("message"_n) = nb::str(shown.data(), shown.size());
    logger.log(pyglue::logger::WARNING, "Health check failed for ", pyglue::str(name), ": ", shown);
}

pyglue::kept<> probe_finished;  // the done-callback of a probe scheduled on a running loop

// Completes the work of check_backend_health for a probe that was scheduled on a running loop. The
// name, record, kind and start time were bound by a functools.partial, and the loop adds the
// future as the last argument. The record is the one taken when the probe began, so the outcome
// goes there even if the name has been registered again meanwhile. A cancelled probe leaves the
// record untouched, last_check included.
void finish_probe(nb::handle name, nb::handle health, int64_t kind, double start, nb::handle future) {
    if (pyglue::to_bool(future.attr("cancelled"_n)())) return;
    try {
        if (nb::object error = future_error(future); error.is_valid()) {
            record_failure(name, health, error);
        } else {
            nb::object result = future.attr("result"_n)();
            // The kind travelled through the partial as an integer and becomes the enum again
            // here. The measured time runs from the call of the operation to this callback, so it
            // includes whatever time the task waited for its turn on the loop.
            record_outcome(health, probe(kind), result, pyglue::wall_time(this_module) - start);
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        record_failure(name, health, e.value());
    }
    health.attr("last_check"_n) = now();
}

void check_backend_health(nb::handle self, nb::str name) {
    nb::object entry = pyglue::find_item(registry_of(self), name);
    if (!entry.is_valid()) return;
    nb::object health = entry.attr("health"_n);
    if (!entry_loaded(entry)) {
        set_status(health, status.offline);
        return;
    }
    // This reference keeps the backend object alive to the end of the probe, even if another
    // thread takes it out of its entry while the operation runs.
    nb::object backend = entry.attr("backend_instance"_n);
    const double start = pyglue::wall_time(this_module);
    try {
        std::optional<probe> kind;
        nb::object operation;
        // The table is in order of preference and the search ends at the first attribute found. A
        // backend with both health_check and is_available is asked through health_check alone. One
        // with none of the three counts as HEALTHY with a response time of 0.0, because there is
        // nothing to ask it.
        const std::pair<const pyglue::name*, probe> order[] = {{&"health_check"_n, probe::health_check},
                                                               {&"is_available"_n, probe::is_available},
                                                               {&"get_capabilities"_n, probe::capabilities}};
        for (const auto& [attribute, k] : order)
            if ((operation = pyglue::find_attr(backend, *attribute)).is_valid()) {
                kind = k;
                break;
            }
        if (!kind) {
            set_status(health, status.healthy);
            health.attr("response_time"_n) = nb::float_(0.0);
        } else {
            nb::object result = operation();
            if (pyglue::to_bool(imports::inspect_isawaitable(result))) {
                // Asked after the operation has returned an awaitable, because that is when it
                // matters: a thread that already runs a loop cannot block in run_until_complete on
                // another one. _get_running_loop gives None where get_running_loop would raise, so
                // the normal case needs no exception handling.
                nb::object loop = imports::asyncio__get_running_loop();
                if (!loop.is_none()) {
                    schedule(loop, result,
                             imports::functools_partial(probe_finished.handle(), name, health, int64_t(*kind), start));
                    logger.log(pyglue::logger::DEBUG, "Health check of backend ", pyglue::str(name),
                               " scheduled on the running event loop");
                    // Leaves without touching last_check, since there is no outcome yet;
                    // finish_probe writes it when the task ends. Until then the record keeps its
                    // previous status, so after a first load inside a running loop the status is
                    // still INITIALIZING when load_backend returns.
                    return;
                }
                result = run_privately(result);
            }
            record_outcome(health, *kind, result, pyglue::wall_time(this_module) - start);
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        record_failure(name, health, e.value());
    }
    health.attr("last_check"_n) = now();
}

void check_all_health(nb::handle self) {
    for (nb::handle name : registry_names(self)) {
        // The names are a copy, and a probe can run for a while and release the GIL, so a backend
        // may be unloaded or unregistered before its turn comes. Looking the entry up again skips
        // those instead of failing on them.
        nb::object entry = pyglue::find_item(registry_of(self), name);
        if (entry.is_valid() && entry_loaded(entry)) self.attr("_check_backend_health"_n)(name);
    }
}

// ------------------------------------------------------------------ monitoring

pyglue::kept<> monitor_loop;  // the monitor thread's target

// Runs in the monitor thread. The stop event arrives as an argument rather than through the
// manager, so each thread watches the event made for it. A thread that outlasts the join in
// stop_health_monitoring still ends, even if monitoring has been started again and
// `_monitoring_active` is true once more.
void run_monitor(nb::handle manager, nb::handle interval, nb::handle stop) {
    logger.log(pyglue::logger::INFO, "Health monitoring started (interval=", pyglue::str(interval), "s)");
    while (pyglue::to_bool(manager.attr("_monitoring_active"_n)) && !pyglue::to_bool(stop.attr("is_set"_n)())) {
        try {
            manager.attr("check_all_health"_n)();
        } catch (nb::python_error& e) {
            // An error from a round of checks is logged and the loop goes on to its next wait, so
            // one failure does not end the monitoring. Errors outside Exception do end the thread.
            if (!is_exception(e)) throw;
            logger.log(pyglue::logger::ERROR, "Error in health monitoring: ", pyglue::str(e.value()));
        }
        // Waiting on the event instead of sleeping lets stop_health_monitoring wake the thread at
        // once. With an interval of 60, a plain sleep could hold up the stop until the 5 second
        // join gave up.
        stop.attr("wait"_n)(interval);
    }
    logger.log(pyglue::logger::INFO, "Health monitoring stopped");
}

void start_health_monitoring(nb::handle self, std::optional<nb::int_> interval) {
    if (pyglue::to_bool(self.attr("_monitoring_active"_n))) {
        logger.log(pyglue::logger::WARNING, "Health monitoring already active");
        return;
    }
    // None and 0 both select the manager's own interval, while a negative number is kept and then
    // fails the test below. With health_check_interval at 60, an argument of 0 gives 60, 15 gives
    // 15, and -1 starts nothing.
    nb::object effective = interval && pyglue::to_bool(*interval) ? nb::object(*interval)
                                                                  : nb::object(self.attr("health_check_interval"_n));
    if (!pyglue::greater(effective, nb::int_(0))) {
        logger.log(pyglue::logger::INFO, "Health monitoring disabled (interval <= 0)");
        return;
    }
    // The flag has to be true before the thread starts, because run_monitor tests it before its
    // first round and would return at once otherwise. If making or starting the thread fails, the
    // handler sets it back; left true, it would make later calls report that monitoring is already
    // active.
    self.attr("_monitoring_active"_n) = true;
    try {
        nb::object stop = imports::threading_Event();
        self.attr("_health_monitor_stop"_n) = stop;
        nb::object thread = imports::threading_Thread(nb::arg("target") = monitor_loop.handle(),
                                                      nb::arg("args") = nb::make_tuple(self, effective, stop),
                                                      nb::arg("daemon") = true);
        self.attr("_health_monitor_thread"_n) = thread;
        thread.attr("start"_n)();
    } catch (...) {
        self.attr("_monitoring_active"_n) = false;
        throw;
    }
}

void stop_health_monitoring(nb::handle self) {
    if (!pyglue::to_bool(self.attr("_monitoring_active"_n))) return;
    // The flag is cleared before the event is set, so a monitor woken from its wait finds both
    // conditions against another round. A second call returns at the test above without joining
    // again.
    self.attr("_monitoring_active"_n) = false;
    if (nb::object stop = pyglue::find_attr(self, "_health_monitor_stop"_n); stop.is_valid() && !stop.is_none())
        stop.attr("set"_n)();
    // A probe still running after 5 seconds is not interrupted. The call returns, and the thread
    // leaves its loop at the next test; being a daemon thread, it does not keep the interpreter
    // from exiting.
    if (nb::object thread = self.attr("_health_monitor_thread"_n); !thread.is_none()) thread.attr("join"_n)(5);
    logger.log(pyglue::logger::INFO, "Health monitoring stopped");
}

// ------------------------------------------------------------------ statistics

void update_backend_stats(nb::handle self, nb::str name, bool success, std::optional<double> execution_time) {
    // No Python code runs between the reads and the writes below, so one report is one uninterrupted update.
    nb::object entry = pyglue::find_item(registry_of(self), name);
    // A report for a name that is not registered is dropped without an error, so a caller may
    // report an execution that ended after its backend was unregistered.
    if (!entry.is_valid()) return;
    nb::object health = entry.attr("health"_n);
    nb::object one = nb::int_(1);
    health.attr("total_requests"_n) = pyglue::add(health.attr("total_requests"_n), one);
    if (!success) health.attr("error_count"_n) = pyglue::add(health.attr("error_count"_n), one);
    // An exponential moving average in which the newest report weighs one tenth. From the initial
    // 1.0, failures in a row give 0.9, 0.81, 0.729 and so on: the third falls below 0.8 and makes
    // the backend DEGRADED, and the seventh, at about 0.478, falls below 0.5 and makes it
    // UNHEALTHY. One success after that gives about 0.53.
    const double rate = 0.9 * pyglue::to_float(health.attr("success_rate"_n)) + 0.1 * (success ? 1.0 : 0.0);
    health.attr("success_rate"_n) = nb::float_(rate);
    if (execution_time)
        health.attr("response_time"_n) =
            nb::float_(0.9 * pyglue::to_float(health.attr("response_time"_n)) + 0.1 * *execution_time);
    // The lower limit is tested first, since a rate below 0.5 is also below 0.8. A rate of 0.8 or
    // more leaves the status alone: HEALTHY is set by a probe, not by a report. Exactly 0.5 counts
    // as DEGRADED.
    if (rate < 0.5)
        set_status(health, status.unhealthy);
    else if (rate < 0.8)
        set_status(health, status.degraded);
}

// ------------------------------------------------------------------ registration

nb::dict own_or_new(const std::optional<nb::dict>& d) { return d && nb::len(*d) ? *d : nb::dict(); }

/// Module paths and factory names are code to run, never data: refuse anything but dotted identifiers.
void check_trusted_names(nb::str module_path, nb::str factory_function) {
    // Splitting at the dots turns a relative or doubled dot into an empty part, and an empty
    // string is not an identifier. So "package.module" passes, while ".module", "package..module",
    // "my-package" and an empty path are refused.
    bool dotted = true;
    for (nb::handle part : module_path.attr("split"_n)("."))
        if (PyUnicode_IsIdentifier(part.ptr()) != 1) dotted = false;
    if (!dotted)
        pyglue::raise(PyExc_ValueError, "Invalid module path " + pyglue::repr(module_path) +
                                            ": expected a dotted module name such as 'package.module'");
    if (PyUnicode_IsIdentifier(factory_function.ptr()) != 1)
        pyglue::raise(PyExc_ValueError,
                      "Invalid factory function name " + pyglue::repr(factory_function) + ": expected an identifier");
}

void register_backend_class(nb::handle self, nb::str name, nb::handle backend_class, std::optional<nb::dict> config,
                            std::optional<nb::dict> metadata, bool auto_load, nb::int_ priority) {
    // Held until the function returns, so the entry is complete when another holder of the lock
    // sees it. Registering a name that exists replaces its entry, with a fresh health record, at
    // the position the name already has in the dict.
    pyglue::held_lock hold(self.attr("_lock"_n));
    // A configuration with content is stored as the caller's own dict, so later changes to it are
    // seen when the backend is built. For None or an empty dict own_or_new makes a new one, and
    // the caller's empty dict is not connected to the entry.
    registry_of(self)[name] = registry_record.make({{"name", name},
                                                    {"backend_class", backend_class},
                                                    {"config", own_or_new(config)},
                                                    {"metadata", own_or_new(metadata)},
                                                    {"health", new_health()},
                                                    {"auto_load", nb::bool_(auto_load)},
                                                    {"priority", priority}});
    logger.log(pyglue::logger::INFO, "Registered backend class: ", pyglue::str(name),
               " (priority=", pyglue::str(priority), ")");
}

void register_backend_instance(nb::handle self, nb::str name, nb::handle backend_instance,
                               std::optional<nb::dict> metadata, nb::int_ priority) {
    pyglue::held_lock hold(self.attr("_lock"_n));
    registry_of(self)[name] = registry_record.make({{"name", name},
                                                    {"backend_instance", backend_instance},
                                                    {"metadata", own_or_new(metadata)},
                                                    {"health", new_health()},
                                                    {"priority", priority}});
    logger.log(pyglue::logger::INFO, "Registered backend instance: ", pyglue::str(name));
    // Runs after the entry is in the registry, because the probe finds the backend by name. The
    // lock is still held here, so the probe must not come back to an operation that takes it.
    self.attr("_check_backend_health"_n)(name);
}

void register_backend_module(nb::handle self, nb::str name, nb::str module_path, nb::str factory_function,
                             std::optional<nb::dict> config, std::optional<nb::dict> metadata, bool auto_load,
                             nb::int_ priority) {
    // Checked before the lock is taken and before anything is stored, so a bad name fails at
    // registration and leaves the registry as it was. load_from_module checks again, because it
    // can also be called directly.
    check_trusted_names(module_path, factory_function);
    // The loader keeps the caller's configuration itself, so changes made before the load reach the factory.
    nb::object loader = imports::functools_partial(self.attr("_load_from_module"_n), module_path, factory_function,
                                                   config ? nb::object(*config) : nb::none());
    pyglue::held_lock hold(self.attr("_lock"_n));
    registry_of(self)[name] = registry_record.make({{"name", name},
                                                    {"module_path", module_path},
                                                    {"factory_function", loader},
                                                    {"metadata", own_or_new(metadata)},
                                                    {"health", new_health()},
                                                    {"auto_load", nb::bool_(auto_load)},
                                                    {"priority", priority}});
    logger.log(pyglue::logger::INFO, "Registered backend module: ", pyglue::str(name), " from ",
               pyglue::str(module_path));
}

// ------------------------------------------------------------- loading and unloading

nb::object load_from_module(nb::handle, nb::str module_path, nb::str factory_name, std::optional<nb::dict> config) {
    check_trusted_names(module_path, factory_name);
    nb::object settings = config ? nb::object(*config) : nb::none();
    try {
        // The import, the lookup of the factory and its call are all inside the try, so a missing
        // module, a missing attribute and an error in the factory are logged alike. The error is
        // then raised on unchanged, and load_locked wraps it when the call came from there.
        nb::object factory = imports::importlib_import_module(module_path).attr(factory_name);
        return call_with_config(factory, settings);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        logger.log(pyglue::logger::ERROR, "Failed to load backend from ", pyglue::str(module_path), ".",
                   pyglue::str(factory_name), ": ", pyglue::str(pyglue::masked_error(e.value(), settings)));
        throw;
    }
}

/// load_backend's work; the caller holds `_lock`.
nb::object load_locked(nb::handle self, nb::str name) {
    nb::object entry = pyglue::find_item(registry_of(self), name);
    // Raised outside the try below, so an unknown name reaches the caller as ValueError and is not
    // wrapped in the RuntimeError for failed builds.
    if (!entry.is_valid()) not_registered(name);
    // Tested again under the lock because get_backend looks without it. If two threads ask for the
    // same unloaded backend, the second waits for the lock, finds the instance made by the first
    // and returns it, so the backend is built once.
    if (nb::object backend = entry.attr("backend_instance"_n); !backend.is_none()) return backend;
    nb::object health = entry.attr("health"_n);
    try {
        set_status(health, status.initializing);
        logger.log(pyglue::logger::INFO, "Loading backend: ", pyglue::str(name));
        nb::object backend_class = entry.attr("backend_class"_n), factory = entry.attr("factory_function"_n);
        // A class takes precedence over a loader. The new object is stored in the entry before the
        // probe, since check_backend_health reads it from there and would otherwise mark the entry
        // OFFLINE. An entry with neither raises here, and the handler below wraps that error like
        // any other failed build.
        if (!backend_class.is_none())
            entry.attr("backend_instance"_n) = call_with_config(backend_class, entry.attr("config"_n));
        else if (!factory.is_none())
            entry.attr("backend_instance"_n) = factory();
        else
            pyglue::raise(PyExc_RuntimeError, "No backend_class or factory_function for " + pyglue::str(name));
        // A backend that raises in its probe or reports itself unhealthy does not make the load
        // fail: the probe records the outcome in the health record, and the backend is returned
        // all the same. Callers that need a working one go through get_healthy_backend.
        self.attr("_check_backend_health"_n)(name);
        logger.log(pyglue::logger::INFO, "Successfully loaded backend: ", pyglue::str(name));
        return entry.attr("backend_instance"_n);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        // The error as shown (its text, and the context the traceback prints) hides the configuration's secrets.
        nb::object shown = pyglue::masked_error(e.value(), entry_configs(entry));
        const std::string error = pyglue::str(shown);
        set_status(health, status.offline);
        health.attr("message"_n) = nb::str(error.data(), error.size());
        const std::string message = "Failed to load backend " + pyglue::str(name) + ": " + error;
        logger.log(pyglue::logger::ERROR, message);
        pyglue::raise_in_handler(nb::handle(PyExc_RuntimeError)(nb::str(message.data(), message.size())), shown);
    }
}

nb::object load_backend(nb::handle self, nb::str name) {
    pyglue::held_lock hold(self.attr("_lock"_n));
    return load_locked(self, name);
}

pyglue::kept<> close_finished;  // the done-callback of a close scheduled on a running loop

void finish_close(nb::handle name, nb::handle future) {
    if (nb::object error = future_error(future); error.is_valid())
        logger.log(pyglue::logger::WARNING, "Error closing backend ", pyglue::str(name), ": ",
                   pyglue::masked_text(error));
}

void close_backend(nb::handle name, nb::handle backend) {
    // A close method is optional. If it fails, the error is logged with its secrets masked and the
    // unload counts as done, so one failing backend does not stop shutdown from reaching the
    // others.
    nb::object close = pyglue::find_attr(backend, "close"_n);
    if (!close.is_valid()) return;
    try {
        nb::object result = close();
        if (!pyglue::to_bool(imports::inspect_isawaitable(result))) return;
        // Inside a running loop the close is handed to that loop and this call returns before it
        // has finished; a later error reaches the log through finish_close. Without a loop the
        // awaitable is run to its end here.
        if (nb::object loop = imports::asyncio__get_running_loop(); !loop.is_none()) {
            schedule(loop, result, imports::functools_partial(close_finished.handle(), name));
            logger.log(pyglue::logger::DEBUG, "Close of backend ", pyglue::str(name),
                       " scheduled on the running event loop");
        } else {
            run_privately(result);
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        logger.log(pyglue::logger::WARNING, "Error closing backend ", pyglue::str(name), ": ",
                   pyglue::masked_text(e.value()));
    }
}

/// Takes the backend out of its entry and marks the entry OFFLINE; the caller holds `_lock`. Returns the
/// backend for closing once the lock is released, or a null object when the entry holds none.
nb::object detach_locked(nb::handle self, nb::str name) {
    nb::object entry = pyglue::find_item(registry_of(self), name);
    // An unknown name and an entry that is not loaded both give null, and finish_unload does
    // nothing with null. Unloading the same backend twice is therefore harmless, and close is
    // called once.
    if (!entry.is_valid()) return {};
    nb::object backend = entry.attr("backend_instance"_n);
    if (backend.is_none()) return {};  // `is None`, as is_loaded tests: a backend that tests false is closed too
    entry.attr("backend_instance"_n) = nb::none();
    set_status(nb::object(entry.attr("health"_n)), status.offline);
    return backend;
}

/// Closes a detached backend (outside the lock, so its close may call back into the supervisor).
void finish_unload(nb::handle name, nb::handle backend) {
    if (!backend.is_valid()) return;
    close_backend(name, backend);
    logger.log(pyglue::logger::INFO, "Unloaded backend: ", pyglue::str(name));
}

void unload_backend(nb::handle self, nb::str name) {
    // Declared outside the inner block so that the reference outlives the lock. Once the lock is
    // released this may be the last reference to the backend, so its finaliser also runs without
    // the lock.
    nb::object backend;
    {
        pyglue::held_lock hold(self.attr("_lock"_n));
        backend = detach_locked(self, name);
    }
    finish_unload(name, backend);
}

nb::object get_backend(nb::handle self, nb::str name, bool auto_load) {
    nb::object entry = pyglue::find_item(registry_of(self), name);
    if (!entry.is_valid()) not_registered(name);
    // The quick way for a loaded backend: it takes no lock, so it does not wait while another
    // backend is being built. When loading is needed, load_backend takes the lock and looks again.
    if (nb::object backend = entry.attr("backend_instance"_n); !backend.is_none()) return backend;
    if (auto_load) return self.attr("load_backend"_n)(name);
    pyglue::raise(PyExc_RuntimeError, "Backend '" + pyglue::str(name) + "' not loaded");
}

void unregister_backend(nb::handle self, nb::str name) {
    nb::object backend;
    bool removed = false;
    {
        // One critical section: nothing can register the name between the unload and the removal.
        pyglue::held_lock hold(self.attr("_lock"_n));
        // Uses detach_locked and not unload_backend, which would try to take the lock this thread
        // already holds. The closing is left until after the block, as in unload_backend.
        backend = detach_locked(self, name);
        nb::dict registry = registry_of(self);
        if (pyglue::find_item(registry, name).is_valid()) {
            nb::del(registry[name]);
            removed = true;
        }
    }
    finish_unload(name, backend);
    if (removed) logger.log(pyglue::logger::INFO, "Unregistered backend: ", pyglue::str(name));
}

// ------------------------------------------------------------- selection and listing

nb::object get_healthy_backend(nb::handle self, std::optional<nb::str> name, double min_success_rate) {
    // An empty name is treated like no name. A named backend that is not loaded yet is loaded by
    // get_backend, so its status comes from the probe just made. Once a name is given there is no
    // fallback: an unavailable backend or a low success rate raises instead of choosing another.
    if (name && nb::len(*name)) {
        nb::object backend = self.attr("get_backend"_n)(*name);
        nb::object health = registry_of(self)[*name].attr("health"_n);
        if (!pyglue::to_bool(health.attr("is_available"_n)()))
            pyglue::raise(PyExc_RuntimeError, "Backend '" + pyglue::str(*name) + "' is not healthy (status=" +
                                                  pyglue::str(health.attr("status"_n).attr("value"_n)) + ")");
        const double rate = pyglue::to_float(health.attr("success_rate"_n));
        if (rate < min_success_rate)
            pyglue::raise(PyExc_RuntimeError, "Backend '" + pyglue::str(*name) +
                                                  "' success rate too low: " + pyglue::format_float(rate, ".2f"));
        return backend;
    }
    struct candidate {
        nb::object name, priority;
        int64_t order;
        double rate;
    };
    std::vector<candidate> candidates;
    for (nb::handle item : registry_items(self)) {
        nb::handle entry = PyTuple_GET_ITEM(item.ptr(), 1);
        nb::object health = entry.attr("health"_n);
        if (health.is_none() || !pyglue::to_bool(health.attr("is_available"_n)())) continue;
        const double rate = pyglue::to_float(health.attr("success_rate"_n));
        // Written as a negated comparison so that a rate that is not a number is left out too.
        // Such a value would break the ordering rules the sort relies on.
        if (!(rate >= min_success_rate)) continue;
        nb::object priority = entry.attr("priority"_n);
        candidates.push_back({nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)), priority,
                              pyglue::to_saturated_int(priority, "priority"), rate});
    }
    if (candidates.empty()) pyglue::raise(PyExc_RuntimeError, "No healthy backends available");
    // The lower priority value wins and the higher rate decides between equals. Of A (100, 0.99),
    // B (10, 0.85) and C (10, 0.95), C is chosen: priority 10 beats 100 despite A's rate, then
    // 0.95 beats 0.85. The sort is stable, so entries equal in both keep their registry order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
        return a.order != b.order ? a.order < b.order : a.rate > b.rate;
    });
    const candidate& best = candidates.front();
    logger.log(pyglue::logger::INFO, "Selected healthy backend: ", pyglue::str(best.name),
               " (priority=", pyglue::str(best.priority), ", success_rate=", pyglue::format_float(best.rate, ".2f"),
               ")");
    // Fetches the backend by name again because the candidates hold no instance. If it was
    // unloaded since the walk, get_backend loads it once more; if it was unregistered, the call
    // raises ValueError.
    return self.attr("get_backend"_n)(best.name);
}

nb::dict health_listing(nb::handle health) {
    nb::dict d;
    d["status"] = health.attr("status"_n).attr("value"_n);
    // The status becomes its string value and the time an ISO string, so these two entries do not
    // depend on Python types of this module. The other values are passed on as the record holds
    // them.
    d["last_check"] = health.attr("last_check"_n).attr("isoformat"_n)();
    d["response_time"] = health.attr("response_time"_n);
    d["success_rate"] = health.attr("success_rate"_n);
    d["error_count"] = health.attr("error_count"_n);
    d["total_requests"] = health.attr("total_requests"_n);
    d["message"] = health.attr("message"_n);
    return d;
}

/// Adds "max_qubits" and "backend_type" from the backend's capabilities; an error leaves out what is left.
void add_capabilities(nb::dict d, nb::handle backend) {
    try {
        nb::object operation = pyglue::find_attr(backend, "get_capabilities"_n);
        if (!operation.is_valid()) return;
        nb::object capabilities = operation();
        // Stored before backend_type is read, so a backend whose capabilities lack a type still
        // shows its qubit count. A type with a `value` attribute, such as an enum member, is shown
        // by that value, and any other by its str().
        d["max_qubits"] = capabilities.attr("max_qubits"_n);
        nb::object type = capabilities.attr("backend_type"_n);
        nb::object value = pyglue::find_attr(type, "value"_n);
        d["backend_type"] = value.is_valid() ? value : nb::object(nb::str(type));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
    }
}

nb::list list_backends(nb::handle self) {
    nb::list out;
    for (nb::handle item : registry_items(self)) {
        nb::handle entry = PyTuple_GET_ITEM(item.ptr(), 1);
        nb::dict d;
        d["name"] = nb::handle(PyTuple_GET_ITEM(item.ptr(), 0));
        nb::object loaded = entry.attr("is_loaded"_n)();
        d["loaded"] = loaded;
        d["priority"] = entry.attr("priority"_n);
        d["auto_load"] = entry.attr("auto_load"_n);
        // This is the entry's own dictionary, not a copy, so a caller that changes it changes the
        // registry entry.
        d["metadata"] = entry.attr("metadata"_n);
        // An entry without a health record gets no "health" key at all, so readers of the listing
        // should not assume that it is there.
        if (nb::object health = entry.attr("health"_n); !health.is_none()) d["health"] = health_listing(health);
        nb::object backend = entry.attr("backend_instance"_n);
        if (pyglue::to_bool(loaded) && !backend.is_none()) add_capabilities(d, backend);
        out.append(d);
    }
    return out;
}

void shutdown(nb::handle self) {
    logger.log(pyglue::logger::INFO, "Shutting down EnhancedBackendManager");
    // Monitoring ends first, so that the monitor does not go on probing backends while they are
    // closed one by one. The lock is taken anew for each unload and is free while a backend
    // closes.
    self.attr("stop_health_monitoring"_n)();
    for (nb::handle name : registry_names(self)) self.attr("unload_backend"_n)(name);
}

// ------------------------------------------------------------- EnhancedBackendManager

void manager_init(nb::handle self, nb::int_ health_check_interval) {
    self.attr("registry"_n) = nb::dict();
    self.attr("health_check_interval"_n) = health_check_interval;
    self.attr("_health_monitor_thread"_n) = nb::none();
    self.attr("_monitoring_active"_n) = false;
    self.attr("_health_monitor_stop"_n) = nb::none();
    // The lock is not reentrant, and the split between load_locked or detach_locked and their
    // callers rests on that: code that already holds it uses the `_locked` functions directly.
    self.attr("_lock"_n) = imports::threading_Lock();
    logger.log(pyglue::logger::INFO, "EnhancedBackendManager initialized");
}

constexpr const char* lock_note =
    "\n\nRuns while the supervisor's lock is held, a backend's constructor, factory and first health\n"
    "check included: a backend that calls a registration, load or unload of the same supervisor from\n"
    "there deadlocks.";

std::string with_lock_note(const char* doc) { return std::string(doc) + lock_note; }

void define_manager(nb::module_& m) {
    nb::object none = nb::none(), hundred = nb::int_(100), yes = nb::bool_(true);
    // Docstrings that carry the lock note live as long as the functions made from them.
    static const std::string register_class_doc =
        with_lock_note("Register a backend class (any callable), built as backend_class(**config) when first loaded.");
    static const std::string register_instance_doc =
        with_lock_note("Register a ready backend object and run its first health check at once.");
    static const std::string register_module_doc = with_lock_note(
        "Register a backend built by module_path's factory_function(**config) when first loaded.\n\n"
        "Trusted code only: loading imports the module and calls the factory, so module_path and\n"
        "factory_function must never come from outside input. module_path must be a dotted module name\n"
        "and factory_function an identifier (ValueError otherwise). Changes to config made before the\n"
        "load reach the factory.");
    static const std::string load_doc = with_lock_note(
        "Return the backend, building it from its class or factory and health-checking it first if it is\n"
        "not loaded. ValueError for an unknown name; RuntimeError \"Failed to load backend ...\" when the\n"
        "build fails.");

    pyglue::class_builder cls(m, "EnhancedBackendManager");
    cls.doc(
           "Supervises backends registered as classes, instances or module factories: builds them on first\n"
           "access, keeps a health record per backend, monitors health from a background thread and hands\n"
           "out a healthy backend by name or by priority and success rate.\n\n"
           "registry maps names to BackendRegistry entries; _lock (a threading.Lock) guards registration,\n"
           "loading and unloading.")
        .def("__init__", {"self", {"health_check_interval", nb::int_(60)}}, manager_init)
        .def("register_backend_class",
             {"self",
              "name",
              "backend_class",
              {"config", none},
              {"metadata", none},
              {"auto_load", yes},
              {"priority", hundred}},
             register_backend_class, register_class_doc.c_str())
        .def("register_backend_instance",
             {"self", "name", "backend_instance", {"metadata", none}, {"priority", hundred}}, register_backend_instance,
             register_instance_doc.c_str())
        .def("register_backend_module",
             {"self",
              "name",
              "module_path",
              {"factory_function", nb::str("create_backend")},
              {"config", none},
              {"metadata", none},
              {"auto_load", yes},
              {"priority", hundred}},
             register_backend_module, register_module_doc.c_str())
        .def("_load_from_module", {"self", "module_path", "factory_name", "config"}, load_from_module,
             "Import module_path and return factory_name(**config), or factory_name() when config is empty\n"
             "or None. Trusted code only: the names must never come from outside input.")
        .def("load_backend", {"self", "name"}, load_backend, load_doc.c_str())
        .def("unload_backend", {"self", "name"}, unload_backend,
             "Drop the backend from its entry (now OFFLINE, still registered), then close it outside the\n"
             "lock; an awaitable that close() returns is awaited.")
        .def("get_backend", {"self", "name", {"auto_load", yes}}, get_backend,
             "Return the loaded backend, loading it first when auto_load is true (see load_backend);\n"
             "RuntimeError \"Backend '<name>' not loaded\" otherwise.")
        .def("get_healthy_backend", {"self", {"name", none}, {"min_success_rate", nb::float_(0.8)}},
             get_healthy_backend,
             "The named backend if its status is HEALTHY or DEGRADED and its success rate reaches\n"
             "min_success_rate; without a name, the qualifying backend of lowest priority value, then\n"
             "highest success rate, then earliest registration.")
        .def("_check_backend_health", {"self", "name"}, check_backend_health,
             "Probe one loaded backend through the first of health_check, is_available and\n"
             "get_capabilities that it has, and rewrite its health record.")
        .def("check_all_health", {"self"}, check_all_health, "Probe every loaded backend, in registry order.")
        .def("start_health_monitoring", {"self", {"interval", none}}, start_health_monitoring,
             "Start the monitor thread: a daemon thread that runs check_all_health at once and then every\n"
             "interval seconds (health_check_interval when interval is None or 0; nothing starts when that\n"
             "is 0 or less).")
        .def("stop_health_monitoring", {"self"}, stop_health_monitoring,
             "Stop the monitor thread and wait for it for at most 5 seconds.")
        .def("update_backend_stats", {"self", "name", "success", {"execution_time", none}}, update_backend_stats,
             "Record one execution: moving averages (weight 0.1) of success and response time; a success\n"
             "rate below 0.5 makes the backend UNHEALTHY, below 0.8 DEGRADED.")
        .def("list_backends", {"self"}, list_backends,
             "One dictionary per entry: name, loaded, priority, auto_load, metadata, health, and\n"
             "max_qubits and backend_type when the loaded backend reports its capabilities.")
        .def("unregister_backend", {"self", "name"}, unregister_backend,
             "Unload the backend and remove its entry in one critical section, then close the backend.")
        .def("shutdown", {"self"}, shutdown,
             "Stop health monitoring and unload every backend; the entries stay registered.");
    cls.finish();

    monitor_loop = pyglue::function("monitor_loop", {"manager", "interval", "stop"}, run_monitor,
                                    "Run check_all_health every interval seconds until stop is set or\n"
                                    "monitoring is switched off.",
                                    pyglue::plain, module_name,
                                    "EnhancedBackendManager.start_health_monitoring.<locals>.monitor_loop");
    probe_finished = pyglue::function("_probe_finished", {"name", "health", "kind", "start", "future"}, finish_probe,
                                      nullptr, pyglue::plain, module_name);
    close_finished =
        pyglue::function("_close_finished", {"name", "future"}, finish_close, nullptr, pyglue::plain, module_name);
    // Made when the module is set up, because schedule adds to it and does not check whether it
    // exists. The set is shared by the managers of the module.
    pending = nb::set();
}

// ------------------------------------------------------------- create_backend_supervisor

nb::object create_backend_supervisor(std::optional<nb::dict> backends, nb::int_ health_check_interval) {
    nb::object manager =
        this_module.attr("EnhancedBackendManager"_n)(nb::arg("health_check_interval") = health_check_interval);
    if (!backends) return manager;
    for (nb::handle item : backends->items()) {
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), backend = PyTuple_GET_ITEM(item.ptr(), 1);
        // A class is registered without being built, so its constructor runs at first use. Any
        // other object counts as a finished backend and is probed at once, and that includes a
        // plain function: a factory function passed here is not called.
        if (pyglue::to_bool(imports::inspect_isclass(backend)))
            manager.attr("register_backend_class"_n)(name, backend);
        else
            manager.attr("register_backend_instance"_n)(name, backend);
    }
    return manager;
}

void define_factory(nb::module_& m) {
    pyglue::def(m, "create_backend_supervisor", {{"backends", nb::none()}, {"health_check_interval", nb::int_(60)}},
                create_backend_supervisor,
                "A new EnhancedBackendManager with each backend of the dictionary registered: classes by\n"
                "register_backend_class, anything else by register_backend_instance.");
}

}  // namespace

NB_MODULE(backend_supervisor, m) {
    m.doc() = "The enhanced backend manager: registration, loading, health monitoring and selection of backends.";
    this_module.bind(m);
    // now() calls the `datetime` class found in the module, and the probes take their time from
    // the module's `time`, so both names have to stay in the module's namespace although nothing
    // here refers to them as C++ variables.
    pyglue::import_names(m, "datetime", {"datetime"});
    m.attr("time"_n) = pyglue::import("time");
    // These calls fill the kept globals used above. The status members and both record types must
    // exist before the first registration, since new_health reads status.unknown and
    // health_record, and the done-callbacks must exist before the first awaitable is scheduled.
    define_status(m);
    define_health(m);
    define_registry(m);
    define_manager(m);
    define_factory(m);
}
