// korvane.monitoring.execution_telemetry: in-memory performance statistics of circuit executions that the
// caller measures and reports one at a time, per named backend. The records ExecutionMetrics, BackendMetrics,
// CostMetrics and MetricsSummary; PerformanceMonitor, which folds reports into per-backend aggregates and
// bounded windows with latency percentiles, answers queries, builds throughput and cost series, prints a
// report and exports JSON; and create_execution_telemetry.
//
// Invariants:
// - All state is public attributes read at every call: the four records are real dataclasses, the monitor's
//   `execution_history` and `latency_history` real `defaultdict`s of bounded `deque`s. Reads never create
//   windows or entries (mapping lookups, never `__getitem__` on the defaultdicts).
// - Beside each latency window the monitor keeps a sorted copy of its values in C++ (`_latency_order`),
//   changed by binary search and one memmove per report, so a report costs no sort. The copy is trusted only
//   while it is in step with the window (the same deque, the same length, the value appended last at its
//   end); otherwise it is rebuilt from the window. Percentiles are NumPy's linear method to the last bit,
//   returned as numpy.float64.
// - `datetime.datetime.now` is looked up at each timestamp (or the module's `datetime` when it was
//   replaced), so a patched clock takes effect. Hooks (`update`, `add_cost`, `_update_percentiles`,
//   `get_summary`, `to_dict`) are found by attribute lookup; the percentile step runs natively only while
//   `_update_percentiles` is this class's own.
// - Report rows go through Python's `format` and `print`; the JSON is `json.dumps(doc, indent=2)`, written
//   to a temporary file beside the target and renamed over it, so a failed export leaves the previous file.
// - Everything runs on the caller's thread with the GIL held; nothing is locked.
#include "pyglue/pyglue.hpp"
#include "pyglue/atomic_file.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/paths.hpp"
#include "native/sorted_window.hpp"

#include <datetime.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Folds reports of circuit executions into per-backend aggregates, cost records and bounded
// windows, and answers queries from them. A report enters through record_execution, which builds a
// record, updates the aggregate, adds a positive cost, appends to both windows and then refreshes
// the percentiles; that last step needs the aggregate and the new latency in place. The sorted
// copies behind the percentiles live in native state keyed by backend name, beside the public
// Python attributes. Summaries, series, the printed report and the export read those attributes,
// and reset clears the maps and the native state together.
constexpr const char* module_name = "korvane.monitoring.execution_telemetry";

pyglue::logger logger(module_name);
pyglue::module_ref this_module;  // datetime and json are read here at call time

// Filled by the module initialiser before the records and the monitor are defined, because
// define_records already calls partial and defaultdict_type.
pyglue::kept<> datetime_module, datetime_class, timedelta_class, deque_type, defaultdict_type, partial, deepcopy,
    np_percentile, np_float64, first_item;

// ---------------------------------------------------------------- helpers

/// The current naive local time: `datetime.datetime.now()`, or the module's `datetime.now()` when that
/// name was replaced (a frozen clock).
nb::object now() {
    nb::object cls = this_module.attr("datetime"_n);
    // The name in this module was bound at import, so a patch of datetime.datetime in the datetime
    // module would not show through it. While the name still holds the class kept at import, the
    // class is therefore read again from the datetime module; a replaced name is used as it is.
    if (cls.is(datetime_class)) cls = datetime_module.handle().attr("datetime"_n);
    return cls.attr("now"_n)();
}

/// mapping.get(key) without a default and without creating anything (a defaultdict's factory never
/// runs): the value, or a null object.
nb::object lookup(nb::handle mapping, nb::handle key) {
    // PyDict_Check also accepts subclasses, so the monitor's defaultdicts take this branch and
    // their factory is not run. Other mappings are asked for membership first, because
    // subscripting an absent key could raise or insert. Callers must test is_valid() on the result
    // before using it.
    if (PyDict_Check(mapping.ptr())) return pyglue::find_item(mapping, key);
    return pyglue::contains(mapping, key) ? nb::object(mapping[key]) : nb::object();
}

/// The field names of a dataclass, in declaration order, interned (so a pyglue::name of a field is the
/// same object).
std::vector<PyObject*> field_names_of(nb::handle cls) {
    // Each name carries a reference that is never released, so the raw pointers stay valid for the
    // life of the process. Interning may swap the pointer for that of an equal string, so the
    // pointer is stored only afterwards.
    std::vector<PyObject*> out;
    nb::object fields = cls.attr("__dataclass_fields__"_n);
    for (nb::handle key : fields) {
        PyObject* name = key.inc_ref().ptr();
        PyUnicode_InternInPlace(&name);
        out.push_back(name);
    }
    return out;
}

/// Values copy.deepcopy hands back unchanged.
bool is_atomic(PyObject* v) {
    // Exact type checks matter here: a subclass of int, float or str may carry attributes or its
    // own deepcopy behaviour and has to go through copy.deepcopy. bool cannot be subclassed, so
    // the plain check is enough for it.
    return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || PyBool_Check(v);
}

nb::object isoformat(nb::handle value) { return value.attr("isoformat"_n)(); }

// ------------------------------------------------------------- records

pyglue::record_type execution_record, backend_record, cost_record, summary_record;
std::vector<PyObject*> execution_fields, backend_fields;

/// ExecutionMetrics.to_dict: every field by name in declaration order, values deep-copied, the timestamp
/// as its ISO 8601 text.
nb::dict execution_to_dict(nb::handle self) {
    nb::dict out;
    // The comparison with "timestamp" below is by pointer, which works because field_names_of
    // interned the names. The deep copy mostly concerns metadata: changing the returned
    // dictionary's nested values leaves the record as it was.
    for (PyObject* field : execution_fields) {
        nb::object v = self.attr(nb::handle(field));
        if (field == "timestamp"_n.ptr())
            v = isoformat(v);
        else if (!is_atomic(v.ptr()))
            v = deepcopy(v);
        out[nb::handle(field)] = v;
    }
    return out;
}

/// BackendMetrics.update: steps in order, each kept when a later one fails.
void backend_update(nb::handle self, nb::handle metric) {
    // Runs on Python objects throughout, so counters grow as Python ints and do not wrap. The
    // execution count goes up first, because the averages, the success rate and the throughput
    // further down all divide or are divided using the new count.
    nb::int_ one(1);
    self.attr("total_executions"_n) = self.attr("total_executions"_n) + one;
    if (pyglue::to_bool(metric.attr("success"_n)))
        self.attr("successful_executions"_n) = self.attr("successful_executions"_n) + one;
    else
        self.attr("failed_executions"_n) = self.attr("failed_executions"_n) + one;
    self.attr("total_shots"_n) = self.attr("total_shots"_n) + metric.attr("shots"_n);
    self.attr("total_cost"_n) = self.attr("total_cost"_n) + metric.attr("cost"_n);
    self.attr("total_execution_time"_n) = self.attr("total_execution_time"_n) + metric.attr("execution_time"_n);
    self.attr("total_queue_time"_n) = self.attr("total_queue_time"_n) + metric.attr("queue_time"_n);
    // Strict comparisons: NaN never replaces an extreme.
    if (nb::object t = metric.attr("execution_time"_n); t < self.attr("min_execution_time"_n))
        self.attr("min_execution_time"_n) = t;
    if (nb::object t = metric.attr("execution_time"_n); t > self.attr("max_execution_time"_n))
        self.attr("max_execution_time"_n) = t;
    nb::object count = self.attr("total_executions"_n);
    // Protects the four divisions when a caller has set total_executions to a negative number; in
    // normal use the count is at least 1 here. With 3 successes in 4 executions lasting 10 seconds
    // together, the rate becomes 0.75 and the mean time 2.5.
    if (count > nb::int_(0)) {
        self.attr("avg_execution_time"_n) = self.attr("total_execution_time"_n) / count;
        self.attr("avg_queue_time"_n) = self.attr("total_queue_time"_n) / count;
        self.attr("avg_cost_per_execution"_n) = self.attr("total_cost"_n) / count;
        self.attr("success_rate"_n) = self.attr("successful_executions"_n) / count;
    }
    // Set once by the first report and then kept, while last_execution follows the latest report
    // even if its timestamp is earlier than the one before.
    if (self.attr("first_execution"_n).is_none()) self.attr("first_execution"_n) = metric.attr("timestamp"_n);
    self.attr("last_execution"_n) = metric.attr("timestamp"_n);
    nb::object first = self.attr("first_execution"_n), last = self.attr("last_execution"_n);
    if (pyglue::to_bool(first) && pyglue::to_bool(last)) {
        // Reports at 0, 5 and 10 seconds give 3 / 10 = 0.3 executions per second. After a single
        // report the span is 0, so the division is skipped and throughput keeps its earlier value.
        // Subtracting a naive from an aware datetime raises TypeError, with the steps above
        // already applied.
        nb::object span = (last - first).attr("total_seconds"_n)();
        if (span > nb::int_(0)) self.attr("throughput"_n) = self.attr("total_executions"_n) / span;
    }
}

/// CostMetrics.add_cost: arguments converted on entry, then the four steps in order.
void cost_add(nb::handle self, double cost, nb::int_ qubits, nb::int_ shots, nb::handle timestamp) {
    // One Python float is made and shared by the total, both breakdowns and the time series. Two
    // costs of 0.5 for 5 qubits, at 100 and 200 shots, leave by_size[5] at 1.0 and by_shots with
    // 0.5 under each count.
    nb::object value = nb::float_(cost);
    self.attr("total_cost"_n) = self.attr("total_cost"_n) + value;
    nb::object by_size = self.attr("cost_by_circuit_size"_n);
    by_size[qubits] = nb::object(by_size[qubits]) + value;  // a defaultdict: an absent key reads 0.0
    nb::object by_shots = self.attr("cost_by_shots"_n);
    by_shots[shots] = nb::object(by_shots[shots]) + value;
    self.attr("cost_over_time"_n).attr("append"_n)(nb::make_tuple(timestamp, value));
}

/// The dictionary of one BackendMetrics inside MetricsSummary.to_dict: every field, the two timestamps as
/// ISO text when set.
nb::dict backend_dict(nb::handle metrics) {
    nb::dict out;
    // The two timestamp fields are recognised by pointer, as in execution_to_dict. Until the first
    // update they are None, which is falsy, and they stay None in the output because isoformat
    // would fail on it.
    for (PyObject* field : backend_fields) {
        nb::object v = metrics.attr(nb::handle(field));
        if ((field == "first_execution"_n.ptr() || field == "last_execution"_n.ptr()) && pyglue::to_bool(v))
            v = isoformat(v);
        out[nb::handle(field)] = v;
    }
    return out;
}

// Builds a new dictionary per backend, so the result holds no BackendMetrics object. The three
// entries set last need conversion; the names in the loop are copied exactly as the summary stores
// them, without rounding or converting.
nb::dict summary_to_dict(nb::handle self) {
    nb::dict backends;
    nb::object items = self.attr("backends"_n).attr("items"_n)();
    for (nb::handle item : items) {
        nb::tuple pair = nb::borrow<nb::tuple>(item);
        backends[pair[0]] = backend_dict(pair[1]);
    }
    nb::dict out;
    for (const pyglue::name* key :
         {&"total_backends"_n, &"total_executions"_n, &"total_successful"_n, &"total_failed"_n, &"total_cost"_n,
          &"total_shots"_n, &"overall_success_rate"_n, &"avg_execution_time"_n, &"total_execution_time"_n})
        out[key->handle()] = self.attr(*key);
    out["start_time"_n] = isoformat(self.attr("start_time"_n));
    out["end_time"_n] = isoformat(self.attr("end_time"_n));
    out["backends"_n] = backends;
    return out;
}

// Writes the record types and then derives their field lists, so it has to run once in module
// initialisation before any to_dict call. The shared default objects are immutable; the mutable
// defaults go through factories so that each record gets its own container.
void define_records(nb::module_& m) {
    nb::object inf = nb::float_(INFINITY), zero = nb::float_(0.0), none = nb::none();
    // Calling this partial gives a new defaultdict whose factory is float, and float() is 0.0.
    // That is the starting sum cost_add relies on when a width or shot count is seen for the first
    // time.
    nb::object float_map = partial(defaultdict_type.handle(), nb::handle((PyObject*) &PyFloat_Type));
    nb::object dict_type = nb::borrow((PyObject*) &PyDict_Type), list_type = nb::borrow((PyObject*) &PyList_Type);
    // Wrapped as a Python callable because the timestamp default must be computed for each record.
    // Going through now() lets a patched clock reach records built without a timestamp, which is
    // how record_execution builds them.
    nb::object clock = pyglue::function(
        "now", {}, []() { return now(); }, "The current naive local time.", pyglue::plain, module_name,
        "ExecutionMetrics.<timestamp>");

    execution_record = pyglue::record_builder(m, "ExecutionMetrics")
                           .doc(
                               "One execution of one circuit, as reported to the monitor (seconds, the caller's "
                               "currency unit).")
                           .fields({{"backend_name", "str"},
                                    {"circuit_qubits", "int"},
                                    {"circuit_gates", "int"},
                                    {"circuit_depth", "int"},
                                    {"shots", "int"},
                                    {"execution_time", "float"},
                                    {"queue_time", "float", zero},
                                    {"cost", "float", zero},
                                    {"success", "bool", nb::bool_(true)},
                                    {"error_message", "str", nb::str("")},
                                    pyglue::field::factory("timestamp", "datetime", clock),
                                    pyglue::field::factory("metadata", "Dict[str, Any]", dict_type)})
                           .def("to_dict", {"self"}, execution_to_dict,
                                "A new dictionary of every field in order: values deep-copied, the timestamp as "
                                "ISO 8601 text.")
                           .finish();
    // The minimum starts at infinity so that the first finite time replaces it, and the maximum
    // starts at 0.0. The success rate reads 1.0 until the first update computes it.
    backend_record =
        pyglue::record_builder(m, "BackendMetrics")
            .doc(
                "Running aggregate of every execution of one backend folded in with update. The percentile "
                "fields are written by the monitor.")
            .fields({{"backend_name", "str"},
                     {"total_executions", "int", nb::int_(0)},
                     {"successful_executions", "int", nb::int_(0)},
                     {"failed_executions", "int", nb::int_(0)},
                     {"total_shots", "int", nb::int_(0)},
                     {"total_cost", "float", zero},
                     {"total_execution_time", "float", zero},
                     {"total_queue_time", "float", zero},
                     {"avg_execution_time", "float", zero},
                     {"avg_queue_time", "float", zero},
                     {"avg_cost_per_execution", "float", zero},
                     {"min_execution_time", "float", inf},
                     {"max_execution_time", "float", zero},
                     {"p50_execution_time", "float", zero},
                     {"p95_execution_time", "float", zero},
                     {"p99_execution_time", "float", zero},
                     {"success_rate", "float", nb::float_(1.0)},
                     {"throughput", "float", zero},
                     {"first_execution", "Optional[datetime]", none},
                     {"last_execution", "Optional[datetime]", none}})
            .def("update", {"self", "metric"}, backend_update,
                 "Fold one execution (any object with success, shots, cost, execution_time, queue_time and "
                 "timestamp) into the aggregate, step by step; a failing step keeps the earlier ones. Throughput "
                 "is executions over the span from the first to the latest timestamp, kept while that span is "
                 "not positive.")
            .finish();
    cost_record = pyglue::record_builder(m, "CostMetrics")
                      .doc(
                          "Costs of one backend: the total, sums per circuit width and per shot count "
                          "(defaultdicts: reading an absent key inserts 0.0), and one (timestamp, cost) pair per "
                          "cost added. cost_over_time grows with every cost until the monitor's reset.")
                      .fields({{"backend_name", "str"},
                               {"total_cost", "float", zero},
                               pyglue::field::factory("cost_by_circuit_size", "Dict[int, float]", float_map),
                               pyglue::field::factory("cost_by_shots", "Dict[int, float]", float_map),
                               pyglue::field::factory("cost_over_time", "List[Tuple[datetime, float]]", list_type)})
                      .def("add_cost", {"self", "cost", "qubits", "shots", "timestamp"}, cost_add,
                           "Record one cost: cost as a float, qubits and shots as ints (converted before anything "
                           "changes), timestamp stored as given.")
                      .finish();
    summary_record = pyglue::record_builder(m, "MetricsSummary")
                         .doc("A snapshot over a set of backends, taken by PerformanceMonitor.get_summary.")
                         .fields({{"total_backends", "int"},
                                  {"total_executions", "int"},
                                  {"total_successful", "int"},
                                  {"total_failed", "int"},
                                  {"total_cost", "float"},
                                  {"total_shots", "int"},
                                  {"overall_success_rate", "float"},
                                  {"avg_execution_time", "float"},
                                  {"total_execution_time", "float"},
                                  {"backends", "Dict[str, BackendMetrics]"},
                                  {"start_time", "datetime"},
                                  {"end_time", "datetime"}})
                         .def("to_dict", {"self"}, summary_to_dict,
                              "Plain dictionaries: the totals as stored, the two times as ISO 8601 text, and each "
                              "backend's fields by name (its execution times as ISO text when set).")
                         .finish();
    // Read from the finished classes, so the field lists follow the declarations above and a field
    // added there appears in to_dict without another change.
    execution_fields = field_names_of(execution_record.cls());
    backend_fields = field_names_of(backend_record.cls());
}

// ------------------------------------------------------ PerformanceMonitor

/// The sorted copy of one backend's latency window.
struct window_order {
    nb::object window;  // the deque this copy follows
    nb::object last;    // the float appended to it last, which must still end it
    native::sorted_window sorted;
    bool valid = false;
};

struct monitor_state {
    std::unordered_map<std::string, window_order> windows;  // by backend name (UTF-8, surrogates passed)
};
// Native per-monitor storage, created by monitor_init through emplace and fetched with get in the
// latency and reset code.
const pyglue::native_state<monitor_state> state{"_latency_order"};
// The function object registered on PerformanceMonitor, filled at the end of define_monitor.
// record_execution compares the hook it finds with this one to decide whether the native step may
// stand in for the call.
pyglue::kept<> own_update_percentiles;

std::string key_of(nb::handle name) {
    // Text with lone surrogates is valid in a Python str but cannot be encoded as strict UTF-8.
    // Such a name is encoded again with "surrogatepass", so it still gets a usable key. Errors
    // other than UnicodeEncodeError propagate.
    try {
        return std::string(pyglue::utf8(name));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    }
    nb::bytes bytes =
        nb::borrow<nb::bytes>(pyglue::builtin(&PyUnicode_Type).attr("encode"_n)(name, "utf-8", "surrogatepass"));
    // The size is passed explicitly, because a name may contain a null character and would
    // otherwise be cut there.
    return std::string(bytes.c_str(), bytes.size());
}

/// Whether `order` still mirrors `window`: the same deque, as long, ending with the float appended last.
bool in_step(const window_order& order, nb::handle window) {
    // A deque subclass is refused because its append or iteration may behave differently from what
    // append_latency assumes. Comparing the deque by identity catches a window that was replaced
    // by another one, for example after its entry was deleted and made again.
    if (!order.valid || !order.window.is(window) || Py_TYPE(window.ptr()) != (PyTypeObject*) deque_type.ptr())
        return false;
    const size_t n = nb::len(window);
    if (n != order.sorted.size()) return false;
    if (n == 0) return true;
    // The tail is compared by identity, not by value: a different float object of equal value at
    // the end also counts as a change and leads to a rebuild.
    nb::object tail = window[Py_ssize_t(n - 1)];
    return tail.is(order.last);
}

/// Rebuilds `order` from `window`; it stays invalid when the window holds anything but floats.
void rebuild(window_order& order, nb::handle window) {
    // Cleared first and set only on the last line, so an early return or an exception on the way
    // leaves the copy marked unusable. The window is remembered even then, but in_step rejects the
    // copy while valid is false.
    order.valid = false;
    order.window = nb::borrow(window);
    std::vector<double> values;
    nb::object last;
    for (nb::handle v : window) {
        // Ints and other numbers placed in the window by a caller are not converted here.
        // Returning sends update_percentiles to numpy.percentile for that window.
        if (!PyFloat_CheckExact(v.ptr())) return;
        values.push_back(PyFloat_AS_DOUBLE(v.ptr()));
        last = nb::borrow(v);
    }
    order.sorted.assign(values.data(), values.size());
    order.last = last;
    order.valid = true;
}

/// Appends `value` to the latency window of `name`, keeping its sorted copy in step.
void append_latency(nb::handle self, nb::handle name, nb::handle value) {
    nb::object window = self.attr("latency_history"_n)[name];  // a defaultdict: made on first use
    window_order& order = state.get(self).windows[key_of(name)];
    // The check has to run before the append, because afterwards the window has a new tail and
    // possibly a new length, and even a correct copy would look out of step.
    const bool tracked = in_step(order, window);
    nb::object evicted;
    if (tracked) {
        nb::object bound = window.attr("maxlen"_n);
        if (!bound.is_none()) {
            const Py_ssize_t cap = PyLong_AsSsize_t(bound.ptr());
            if (cap == -1 && PyErr_Occurred()) throw nb::python_error();
            // A full deque drops its leftmost value on append, so that value is read beforehand
            // and kept alive by `evicted`. With bound 3 and window 1.0, 2.0, 3.0, appending 4.0
            // means erasing 1.0 from the sorted copy and inserting 4.0. While the window is not
            // yet full, nothing is evicted.
            if (cap > 0 && size_t(cap) == order.sorted.size()) evicted = window[Py_ssize_t(0)];
        }
    }
    window.attr("append"_n)(value);
    // The rebuild is left to update_percentiles, so it happens only when percentiles are needed.
    // The first report of a backend takes this path, since a new window_order starts out invalid.
    if (!tracked) {
        order.valid = false;
        return;
    }
    if (nb::len(window) == 0) return;  // a window of bound 0 keeps nothing
    // If the dropped value is not a float, or cannot be erased from the sorted copy, the two no
    // longer hold the same values. The copy is then given up and the next percentile step rebuilds
    // it.
    if (evicted.is_valid() &&
        !(PyFloat_CheckExact(evicted.ptr()) && order.sorted.erase(PyFloat_AS_DOUBLE(evicted.ptr())))) {
        order.valid = false;
        return;
    }
    // Reads the double without a type check, so `value` must be a real Python float.
    // record_execution, the one caller, passes the float it has just made.
    order.sorted.insert(PyFloat_AS_DOUBLE(value.ptr()));
    // This exact object is what in_step looks for at the window's end on the next report.
    order.last = nb::borrow(value);
}

/// _update_percentiles: NumPy's 50th, 95th and 99th percentiles of the backend's latency window, from the
/// sorted copy when it is in step (or can be rebuilt from floats), else from numpy.percentile itself.
void update_percentiles(nb::handle self, nb::str backend_name) {
    nb::object window = self.attr("latency_history"_n)[backend_name];
    // An empty window, as with history_size 0, has no percentiles; the fields keep their earlier
    // values, 0.0 on a new aggregate.
    if (nb::len(window) == 0) return;
    window_order& order = state.get(self).windows[key_of(backend_name)];
    // Rebuilding sorts the whole window, so it is done only when the copy is out of step. For
    // latencies 1, 2, 3 and 4 the 50th percentile lies at position 0.5 * 3 = 1.5, giving 2.5, and
    // the 95th at 2.85, giving 3.85.
    if (!in_step(order, window)) rebuild(order, window);
    nb::object p50, p95, p99;
    if (order.valid) {
        p50 = np_float64(order.sorted.percentile(50));
        p95 = np_float64(order.sorted.percentile(95));
        p99 = np_float64(order.sorted.percentile(99));
    } else {
        // Reached when the window holds something other than exact floats. The window is copied
        // into a list first, and NumPy converts the values or raises.
        nb::list values = pyglue::list_of(window);
        p50 = np_percentile(values, 50);
        p95 = np_percentile(values, 95);
        p99 = np_percentile(values, 99);
    }
    // All three values are computed before the first is stored, so a failing computation leaves
    // the previous set whole. The backend must already have an aggregate, otherwise this lookup
    // raises KeyError on a plain dict.
    nb::object metrics = self.attr("backend_metrics"_n)[backend_name];
    metrics.attr("p50_execution_time"_n) = p50;
    metrics.attr("p95_execution_time"_n) = p95;
    metrics.attr("p99_execution_time"_n) = p99;
}

void monitor_init(nb::handle self, nb::int_ history_size, bool enable_detailed_logging) {
    // Without this check the error would come late, because the deque is only made when a backend
    // is first reported and would refuse a negative maxlen there.
    if (history_size < nb::int_(0))
        pyglue::raise(PyExc_ValueError, "history_size must be non-negative, got " + pyglue::str(history_size));
    self.attr("history_size"_n) = history_size;
    self.attr("enable_detailed_logging"_n) = nb::bool_(enable_detailed_logging);
    self.attr("backend_metrics"_n) = nb::dict();
    self.attr("cost_metrics"_n) = nb::dict();
    // Both maps share this factory, but each call makes a separate deque. The bound is fixed in
    // the partial at this point, so assigning history_size later does not resize existing windows
    // or alter new ones.
    nb::object window = partial(deque_type.handle(), nb::arg("maxlen") = history_size);
    self.attr("execution_history"_n) = defaultdict_type(window);
    self.attr("latency_history"_n) = defaultdict_type(window);
    self.attr("start_time"_n) = now();
    self.attr("total_executions"_n) = nb::int_(0);
    state.emplace(self);
    logger.info("PerformanceMonitor initialized (history_size=" + pyglue::str(history_size) + ")");
}

void record_execution(nb::handle self, nb::str backend_name, nb::int_ circuit_qubits, nb::int_ circuit_gates,
                      nb::int_ circuit_depth, nb::int_ shots, double execution_time, double queue_time, double cost,
                      bool success, nb::str error_message, std::optional<nb::dict> metadata) {
    nb::object time_value = nb::float_(execution_time), cost_value = nb::float_(cost);
    // Without metadata, or with an empty dict, the record gets a dictionary of its own; the
    // caller's empty dict is not stored, so filling it later does not reach the record.
    nb::object extra = metadata && nb::len(*metadata) > 0 ? nb::object(*metadata) : nb::object(nb::dict());
    // Built before any monitor attribute changes, so a failure here leaves the statistics as they
    // were. No timestamp is passed, and the record's factory therefore takes the time at which the
    // report arrives.
    nb::object record = execution_record.make({{"backend_name", backend_name},
                                               {"circuit_qubits", circuit_qubits},
                                               {"circuit_gates", circuit_gates},
                                               {"circuit_depth", circuit_depth},
                                               {"shots", shots},
                                               {"execution_time", time_value},
                                               {"queue_time", nb::float_(queue_time)},
                                               {"cost", cost_value},
                                               {"success", nb::bool_(success)},
                                               {"error_message", error_message},
                                               {"metadata", extra}});

    nb::object aggregates = self.attr("backend_metrics"_n);
    // The aggregate and the cost record are created together on a backend's first report, so a
    // backend without costs still has a cost record, with a total of 0.0.
    if (!pyglue::contains(aggregates, backend_name)) {
        aggregates[backend_name] = backend_record.make({backend_name});
        self.attr("cost_metrics"_n)[backend_name] = cost_record.make({backend_name});
    }
    nb::object(aggregates[backend_name]).attr("update"_n)(record);
    // Zero, negative and NaN costs fail this comparison and add no cost entry, although the
    // aggregate's update above has already added them to its own total. The record's timestamp is
    // reused, so the cost series and the history agree on the time.
    if (cost > 0.0)
        nb::object(self.attr("cost_metrics"_n)[backend_name])
            .attr("add_cost"_n)(cost_value, circuit_qubits, shots, record.attr("timestamp"_n));

    // The record goes into its window before the latency goes into the other. Both windows share
    // the same bound, so under normal reporting they drop their oldest entries in step.
    nb::object(self.attr("execution_history"_n)[backend_name]).attr("append"_n)(record);
    append_latency(self, backend_name, time_value);
    // A subclass override or a function set on the instance must be called as a Python hook. Only
    // when the method found is the class's own is the native function called directly, which saves
    // a Python call per report.
    nb::object hook = self.attr("_update_percentiles"_n);
    if (pyglue::is_own_method(hook, self, own_update_percentiles))
        update_percentiles(self, backend_name);
    else
        hook(backend_name);
    // Counted last, so a report that raised in an earlier step is not in this total, even if the
    // backend's aggregate has already taken it in.
    self.attr("total_executions"_n) = self.attr("total_executions"_n) + nb::int_(1);

    // Testing the log level as well avoids building the message when the logger would drop it. The
    // formatting of time and cost affects the text only; the stored values keep full precision.
    if (pyglue::to_bool(self.attr("enable_detailed_logging"_n)) && logger.enabled(pyglue::logger::INFO))
        logger.info("[" + pyglue::str(backend_name) + "] " + (success ? "SUCCESS" : "FAILED") +
                    " - qubits=" + pyglue::str(circuit_qubits) + ", gates=" + pyglue::str(circuit_gates) +
                    ", shots=" + pyglue::str(shots) + ", time=" + pyglue::format_float(execution_time, ".3f") +
                    "s, cost=$" + pyglue::format_float(cost, ".4f"));
}

nb::object get_backend_metrics(nb::handle self, nb::str backend_name) {
    nb::object found = lookup(self.attr("backend_metrics"_n), backend_name);
    return found.is_valid() ? found : nb::none();
}

nb::object get_cost_metrics(nb::handle self, nb::str backend_name) {
    nb::object found = lookup(self.attr("cost_metrics"_n), backend_name);
    return found.is_valid() ? found : nb::none();
}

nb::object get_execution_history(nb::handle self, nb::str backend_name, std::optional<nb::int_> limit) {
    nb::object window = lookup(self.attr("execution_history"_n), backend_name);
    // Works on a copy, so reversing it leaves the window in its oldest-first order and the caller
    // may edit the list. The records inside are the stored objects.
    nb::list out = window.is_valid() ? pyglue::list_of(window) : nb::list();
    out.reverse();
    // With 5 records a limit of 2 gives the newest two, and a limit of 10 gives all five. A
    // negative limit follows slice rules: -1 leaves out the oldest record.
    if (limit && pyglue::to_bool(*limit)) {
        return pyglue::slice(out, nb::none(), *limit);  // list[:limit]
    }
    return out;
}

nb::object get_summary(nb::handle self, std::optional<nb::list> backend_names) {
    nb::object aggregates = self.attr("backend_metrics"_n);
    // None and an empty list both select every backend known at this moment. The names are copied
    // into a list, so the loop does not depend on the aggregate map staying unchanged.
    nb::object wanted = backend_names && nb::len(*backend_names) > 0 ? nb::object(*backend_names)
                                                                     : nb::object(pyglue::list_of(aggregates));
    nb::object executions = nb::int_(0), successful = nb::int_(0), failed = nb::int_(0), shots = nb::int_(0);
    nb::object cost = nb::float_(0.0), time = nb::float_(0.0);
    nb::dict included;
    nb::set seen;
    for (nb::handle name : wanted) {
        if (pyglue::contains(seen, name)) continue;  // a repeated name counts once
        seen.add(name);
        nb::object metrics = lookup(aggregates, name);
        if (!metrics.is_valid()) continue;
        // This is the stored aggregate itself and not a copy, so a later report to the backend
        // changes it, while the sums taken here stay fixed.
        included[name] = metrics;
        executions = executions + metrics.attr("total_executions"_n);
        successful = successful + metrics.attr("successful_executions"_n);
        failed = failed + metrics.attr("failed_executions"_n);
        cost = cost + metrics.attr("total_cost"_n);
        shots = shots + metrics.attr("total_shots"_n);
        time = time + metrics.attr("total_execution_time"_n);
    }
    nb::object rate = nb::float_(0.0), mean = nb::float_(0.0);
    // Rate and mean are weighted by executions instead of averaging the backends' own rates: 9 of
    // 10 on one backend and 0 of 30 on another give 9 / 40 = 0.225, not 0.45. With no executions
    // both stay 0.0, which avoids a division by zero.
    if (executions > nb::int_(0)) {
        rate = successful / executions;
        mean = time / executions;
    }
    // The values are positional and must follow the field order declared for MetricsSummary;
    // swapping two of them, such as cost and shots, would raise no error here and mislabel the
    // totals.
    return summary_record.make({nb::int_(nb::len(included)), executions, successful, failed, cost, shots, rate, mean,
                                time, included, self.attr("start_time"_n), now()});
}

void monitor_reset(nb::handle self, std::optional<nb::str> backend_name) {
    const pyglue::name* maps[] = {&"backend_metrics"_n, &"cost_metrics"_n, &"execution_history"_n,
                                  &"latency_history"_n};
    monitor_state& st = state.get(self);
    if (backend_name && nb::len(*backend_name) > 0) {
        // Each map is tested first because deleting an absent key raises KeyError, and a backend
        // need not be in all four maps. A name unknown to all of them changes nothing but is still
        // logged.
        for (const pyglue::name* map : maps) {
            nb::object d = self.attr(*map);
            if (pyglue::contains(d, *backend_name)) nb::del(d[*backend_name]);
        }
        // Drops the sorted copy along with its reference to the deleted deque. The monitor's
        // total_executions and start_time stay as they are when one backend is reset.
        st.windows.erase(key_of(*backend_name));
        logger.info("Reset metrics for backend: " + pyglue::str(*backend_name));
        return;
    }
    // The maps are emptied in place instead of being replaced, so references to them stay valid
    // and the defaultdicts keep their bounded-deque factory.
    for (const pyglue::name* map : maps) self.attr(*map).attr("clear"_n)();
    st.windows.clear();
    self.attr("start_time"_n) = now();
    self.attr("total_executions"_n) = nb::int_(0);
    logger.info("Reset all metrics");
}

// ------------------------------------------------------------- series

/// Microseconds of a naive datetime from 0001-01-01, as its ordinal and clock fields give them.
int64_t naive_microseconds(PyObject* t) {
    int64_t y = PyDateTime_GET_YEAR(t);
    const int64_t mo = PyDateTime_GET_MONTH(t), d = PyDateTime_GET_DAY(t);
    // Counting January and February with the previous year puts the leap day at the end of the
    // shifted year, so the day-of-year formula needs no leap test.
    y -= mo <= 2;  // days from the civil date (proleptic Gregorian)
    const int64_t era = (y >= 0 ? y : y - 399) / 400, yoe = y - era * 400;
    const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // 2024-02-29 becomes year 2023 with day-of-year 365 and gives 739250; 2024-03-01 has
    // day-of-year 0 and gives 739251, so the two are adjacent as they should be. Only order and
    // distance matter to the caller, not where the count starts. In microseconds, year 9999 still
    // fits well within int64.
    const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t seconds =
        PyDateTime_DATE_GET_HOUR(t) * 3600 + PyDateTime_DATE_GET_MINUTE(t) * 60 + PyDateTime_DATE_GET_SECOND(t);
    return (days * 86400 + seconds) * 1000000 + PyDateTime_DATE_GET_MICROSECOND(t);
}

// Subclasses are excluded because they may override comparison or addition, and aware values
// because their clock fields alone do not order them across time zones.
bool is_plain_naive(PyObject* t) { return PyDateTime_CheckExact(t) && PyDateTime_DATE_GET_TZINFO(t) == Py_None; }

// With records at 0, 10 and 70 seconds and a window of 60, the points are 2 / 60 at 0 and 1 / 60
// at 60; the next start, 120, is past the newest record. With a window of 120 the same starts give
// 3 / 120 and 1 / 120.
nb::list throughput_over_time(nb::handle self, nb::str backend_name, nb::int_ window_seconds) {
    nb::list out;
    nb::object history = lookup(self.attr("execution_history"_n), backend_name);
    if (!history.is_valid()) return out;
    // Owning references to the timestamps are collected first, so the later loops do not depend on
    // the deque or the records staying unchanged.
    std::vector<nb::object> stamps;
    for (nb::handle record : history) stamps.push_back(record.attr("timestamp"_n));
    if (stamps.empty()) return out;

    nb::object length = timedelta_class(nb::arg("seconds") = window_seconds);
    nb::object step = timedelta_class(nb::arg("seconds") = 60);
    const bool positive = window_seconds > nb::int_(0);
    const nb::object end = stamps.back();
    // Plain naive datetimes are counted by binary search over their sorted offsets; anything else by
    // testing every record with Python's comparisons. Both count a record in [start, start + length).
    bool native = true;
    // One timestamp of another kind is enough to switch the whole series to Python comparisons,
    // because the sorted array must cover every record.
    for (const nb::object& t : stamps) native = native && is_plain_naive(t.ptr());
    std::vector<int64_t> sorted;
    if (native) {
        sorted.reserve(stamps.size());
        for (const nb::object& t : stamps) sorted.push_back(naive_microseconds(t.ptr()));
        // Arrival order need not be time order, for instance after the clock was set back, and the
        // binary searches below require sorted input.
        std::sort(sorted.begin(), sorted.end());
    }
    // count / window_seconds as Python divides two ints (exactly rounded)
    auto rate = [&](size_t count) -> nb::object { return nb::int_(count) / window_seconds; };

    nb::object current = stamps.front();
    // The start may equal the newest timestamp, so a history with one record still gives one
    // point.
    while (current <= end) {
        nb::object window_end = current + length;
        nb::object value = nb::int_(0);
        if (positive) {
            size_t count = 0;
            if (native && is_plain_naive(current.ptr()) && is_plain_naive(window_end.ptr())) {
                // lower_bound on both edges makes the window half-open: a record exactly at the
                // start is counted, and one exactly at the end is left to a window that starts
                // there. Neighbouring 60-second windows therefore count no record twice.
                auto from = std::lower_bound(sorted.begin(), sorted.end(), naive_microseconds(current.ptr()));
                auto to = std::lower_bound(sorted.begin(), sorted.end(), naive_microseconds(window_end.ptr()));
                count = size_t(std::max<std::ptrdiff_t>(to - from, 0));
            } else {
                for (const nb::object& t : stamps)
                    if (current <= t && t < window_end) ++count;
            }
            value = rate(count);
        }
        out.append(nb::make_tuple(current, value));
        // The step is fixed at 60 seconds whatever the window length, so the number of points
        // depends on the span of the history and not on window_seconds.
        current = current + step;
    }
    return out;
}

/// (timestamp, running sum from 0.0) for each (timestamp, cost) pair, in the given order.
nb::list running_costs(nb::handle pairs) {
    nb::list out;
    nb::object total = nb::float_(0.0);
    for (nb::handle pair : pairs) {
        auto [timestamp, cost] = pyglue::unpack_pair(pair);
        // The addition makes a new float each time, so the totals already placed in the output do
        // not change. Costs of 0.5 and then 0.25 give 0.5 and 0.75.
        total = total + cost;
        out.append(nb::make_tuple(timestamp, total));
    }
    return out;
}

nb::list cost_over_time(nb::handle self, std::optional<nb::str> backend_name) {
    nb::object records = self.attr("cost_metrics"_n);
    if (backend_name && nb::len(*backend_name) > 0) {
        nb::object costs = lookup(records, *backend_name);
        // An unknown backend gives an empty list, and the lookup creates no cost record for it.
        if (!costs.is_valid()) return nb::list();
        return running_costs(costs.attr("cost_over_time"_n));
    }
    nb::list gathered;
    for (nb::handle costs : records.attr("values"_n)()) gathered.attr("extend"_n)(costs.attr("cost_over_time"_n));
    // The key keeps the sort from comparing costs when timestamps are equal. Sorting must come
    // before the running sum: 1.0 at time 1 and 2.0 at time 3 from one backend, with 0.5 at time 2
    // from another, give 1.0, 1.5 and 3.5.
    gathered.attr("sort"_n)(nb::arg("key") = first_item.handle());  // stable: equal timestamps keep gathered order
    return running_costs(gathered);
}

// ------------------------------------------------------------- export and report

void export_to_json(nb::handle self, pyglue::file_name filepath, bool include_history) {
    // Both calls go through attribute lookup, so an overridden get_summary or to_dict shapes the
    // exported document.
    nb::object doc = self.attr("get_summary"_n)().attr("to_dict"_n)();
    if (include_history) {
        nb::dict history;
        for (nb::handle item : self.attr("execution_history"_n).attr("items"_n)()) {
            nb::tuple pair = nb::borrow<nb::tuple>(item);
            nb::list records;
            // Records are written oldest first, the order of the window, unlike
            // get_execution_history. Each goes through its own to_dict, which turns the timestamp
            // into text that json can write.
            for (nb::handle record : pair[1]) records.append(record.attr("to_dict"_n)());
            history[pair[0]] = records;
        }
        doc["history"_n] = history;
    }
    // The whole text first: a value json cannot write raises here, before the file is touched.
    nb::object text = this_module.attr("json"_n).attr("dumps"_n)(doc, nb::arg("indent") = 2);
    pyglue::atomic_file out(filepath.text);
    out.open("w").attr("write"_n)(text);
    // The log line comes after this step, so it appears only when the commit has returned without
    // an error.
    out.commit();
    logger.info("Metrics exported to " + pyglue::str(filepath.text));
}

void print_summary(nb::handle self, std::optional<nb::list> backend_names) {
    // Taken before the first line is printed, so a failure while gathering the figures leaves no
    // half-printed heading.
    nb::object summary =
        self.attr("get_summary"_n)(backend_names ? nb::object(*backend_names) : nb::object(nb::none()));
    const std::string heavy(80, '='), light(80, '-');
    // Passes the attribute through Python's format with the given specification: ".2%" turns 0.975
    // into 97.50%, and "," turns 12000 into 12,000.
    auto field = [&](nb::handle obj, const pyglue::name& n, const char* spec) {
        return pyglue::format(obj.attr(n), spec);
    };
    pyglue::print("\n" + heavy);
    pyglue::print("PERFORMANCE SUMMARY");
    pyglue::print(heavy);
    pyglue::print("Time Period: " + pyglue::str(summary.attr("start_time"_n)) + " to " +
                  pyglue::str(summary.attr("end_time"_n)));
    pyglue::print("Total Backends: " + pyglue::str(summary.attr("total_backends"_n)));
    pyglue::print("Total Executions: " + pyglue::str(summary.attr("total_executions"_n)));
    pyglue::print("  Successful: " + pyglue::str(summary.attr("total_successful"_n)));
    pyglue::print("  Failed: " + pyglue::str(summary.attr("total_failed"_n)));
    pyglue::print("Success Rate: " + field(summary, "overall_success_rate"_n, ".2%"));
    pyglue::print("Total Cost: $" + field(summary, "total_cost"_n, ".4f"));
    pyglue::print("Total Shots: " + field(summary, "total_shots"_n, ","));
    pyglue::print("Avg Execution Time: " + field(summary, "avg_execution_time"_n, ".3f") + "s");
    pyglue::print("Total Execution Time: " + field(summary, "total_execution_time"_n, ".2f") + "s");
    pyglue::print("\n" + light);
    pyglue::print("PER-BACKEND METRICS");
    pyglue::print(light);
    // The rows read the aggregates held by the summary, so the percentiles shown are those stored
    // by the latest percentile step and are not computed again here.
    for (nb::handle item : summary.attr("backends"_n).attr("items"_n)()) {
        nb::tuple pair = nb::borrow<nb::tuple>(item);
        nb::handle m = pair[1];
        pyglue::print("\n" + pyglue::str(pair[0]) + ":");
        pyglue::print("  Executions: " + pyglue::str(m.attr("total_executions"_n)));
        pyglue::print("  Success Rate: " + field(m, "success_rate"_n, ".2%"));
        pyglue::print("  Throughput: " + field(m, "throughput"_n, ".2f") + " exec/s");
        pyglue::print("  Avg Execution Time: " + field(m, "avg_execution_time"_n, ".3f") + "s");
        pyglue::print("  P50/P95/P99: " + field(m, "p50_execution_time"_n, ".3f") + "s / " +
                      field(m, "p95_execution_time"_n, ".3f") + "s / " + field(m, "p99_execution_time"_n, ".3f") + "s");
        pyglue::print("  Total Cost: $" + field(m, "total_cost"_n, ".4f"));
        pyglue::print("  Avg Cost: $" + field(m, "avg_cost_per_execution"_n, ".6f"));
    }
    pyglue::print("\n" + heavy + "\n");
}

void define_monitor(nb::module_& m) {
    nb::object none = nb::none();
    nb::object cls =
        pyglue::class_builder(m, "PerformanceMonitor")
            .doc(
                "Statistics of reported circuit executions per backend: aggregates, cost records and bounded "
                "windows of the latest history_size reports, with latency percentiles over each window. "
                "Durations in seconds, costs in the caller's unit. One caller at a time: nothing is locked.")
            .def("__init__", {"self", {"history_size", nb::int_(10000)}, {"enable_detailed_logging", nb::bool_(false)}},
                 monitor_init, "history_size bounds every window (ValueError when negative).")
            .def("record_execution",
                 {"self",
                  "backend_name",
                  "circuit_qubits",
                  "circuit_gates",
                  "circuit_depth",
                  "shots",
                  "execution_time",
                  {"queue_time", nb::float_(0.0)},
                  {"cost", nb::float_(0.0)},
                  {"success", nb::bool_(true)},
                  {"error_message", nb::str("")},
                  {"metadata", none}},
                 record_execution,
                 "Record one execution: fold it into the backend's aggregate (and its cost record when the cost "
                 "is above 0), append it to the backend's windows and recompute the percentiles. A non-empty "
                 "metadata dict is stored as the caller's object itself.")
            .def("_update_percentiles", {"self", "backend_name"}, update_percentiles,
                 "Set the backend's p50/p95/p99 to numpy.percentile of its latency window (numpy.float64).")
            .def("get_backend_metrics", {"self", "backend_name"}, get_backend_metrics,
                 "The backend's stored BackendMetrics, or None.")
            .def("get_cost_metrics", {"self", "backend_name"}, get_cost_metrics,
                 "The backend's stored CostMetrics, or None.")
            .def("get_execution_history", {"self", "backend_name", {"limit", none}}, get_execution_history,
                 "The backend's retained records, most recent first, cut as list[:limit] when limit is neither "
                 "None nor 0.")
            .def("get_summary", {"self", {"backend_names", none}}, get_summary,
                 "A MetricsSummary over the named backends (each counted once; unknown names skipped), or over "
                 "all when backend_names is None or empty.")
            .def("reset", {"self", {"backend_name", none}}, monitor_reset,
                 "Forget one backend, or everything (None or \"\"), which also restarts start_time and "
                 "total_executions.")
            .def("get_throughput_over_time", {"self", "backend_name", {"window_seconds", nb::int_(60)}},
                 throughput_over_time,
                 "(window start, executions per second) points over the backend's retained history. Windows "
                 "are half-open, [t, t + window_seconds), and start every 60 seconds from the oldest record "
                 "whatever window_seconds is: longer windows overlap, shorter ones leave gaps. Throughput is the "
                 "int 0 when window_seconds <= 0; a history whose newest record is older than its oldest gives "
                 "no points.")
            .def("get_cost_over_time", {"self", {"backend_name", none}}, cost_over_time,
                 "(timestamp, cumulative cost) points: one backend's costs in recording order, or every "
                 "backend's (None or \"\") stably sorted by timestamp. The cost lists grow with every costed "
                 "report until reset.")
            .def("export_to_json", {"self", "filepath", {"include_history", nb::bool_(false)}}, export_to_json,
                 "Write the summary of all backends as JSON (json.dumps(doc, indent=2)) to filepath, through a "
                 "temporary file renamed over it, so a failed export leaves any previous file as it was. The file "
                 "may hold the tokens NaN, Infinity and -Infinity, which strict JSON readers reject. With "
                 "include_history it also holds every retained record, the caller's metadata in clear text.")
            .def("print_summary", {"self", {"backend_names", none}}, print_summary,
                 "Print the performance report of get_summary(backend_names) to standard output.")
            .finish();
    // Read from the class's own dictionary to get the plain function and not a bound method. It
    // must happen after finish, when the class exists, and before the first record_execution call,
    // which compares its hook with this value.
    own_update_percentiles = pyglue::find_item(((PyTypeObject*) cls.ptr())->tp_dict, "_update_percentiles"_n);
}

// ------------------------------------------------------------- create_execution_telemetry

nb::object create_execution_telemetry(nb::int_ history_size, bool enable_detailed_logging) {
    // The class is found through the module at call time, so a replacement assigned to
    // PerformanceMonitor there is what this factory builds.
    return this_module.attr("PerformanceMonitor"_n)(nb::arg("history_size") = history_size,
                                                    nb::arg("enable_detailed_logging") = enable_detailed_logging);
}

void define_factory(nb::module_& m) {
    pyglue::def(m, "create_execution_telemetry",
                {{"history_size", nb::int_(10000)}, {"enable_detailed_logging", nb::bool_(false)}},
                create_execution_telemetry, "A new PerformanceMonitor with these settings.");
}

}  // namespace

NB_MODULE(execution_telemetry, m) {
    m.doc() =
        "Performance monitoring of circuit executions reported per backend: records, aggregates, latency "
        "percentiles, time series, a printed report and JSON export.";
    this_module.bind(m);
    // Loads the C API table that the PyDateTime macros depend on. The import reports failure only
    // by leaving the pointer null, hence the explicit test; using the macros without it would
    // dereference a null pointer.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    m.attr("logger"_n) = logger.object();
    datetime_module = pyglue::import("datetime");
    pyglue::import_names(m, "datetime", {{"datetime", datetime_class}, {"timedelta", timedelta_class}});
    pyglue::import_names(m, "collections", {{"deque", deque_type}, {"defaultdict", defaultdict_type}});
    partial = pyglue::import("functools").attr("partial"_n);
    // Kept as a module attribute because export_to_json looks json up there on each call.
    m.attr("json"_n) = pyglue::import("json");
    nb::object np = pyglue::import("numpy");
    np_percentile = np.attr("percentile"_n);
    np_float64 = np.attr("float64"_n);
    deepcopy = pyglue::import("copy").attr("deepcopy"_n);
    first_item = pyglue::import("operator").attr("itemgetter"_n)(0);
    // Runs after the imports above because it uses the kept partial, defaultdict and datetime
    // objects while declaring the fields.
    define_records(m);
    define_monitor(m);
    define_factory(m);
}
