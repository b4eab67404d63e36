// korvane.ml.timing_ledger: training performance tracking. BatchMetrics and EpochMetrics records, and
// TimingLedger, which keeps every record, running totals and a statistics dictionary, writes the history
// as three JSON files, and analyses it (speed-up estimate, convergence series, bottleneck ranking).
//
// Invariants:
// - All state is public instance attributes, read at every call; records are ordinary dataclass
//   instances, each batch record held by both `batch_metrics` and `current_epoch_batches`.
// - Means, minima, maxima and sums are NumPy's own (`numpy.mean`/`min`/`max`/`sum` on the lists a Python
//   loop would build), so they are NumPy scalars with NumPy's rounding. Integer totals are Python ints.
// - `time.time` and `json.dump` are read through this module's globals at each use, `get_statistics` and
//   `_save_metrics` through the instance, so patches and subclass overrides take effect.
// - A save computes every payload before it touches a file, then writes each file to a temporary file
//   created exclusively in the log directory, fsyncs it and renames it over its name; a failure removes
//   the temporary file, so each file holds either the new or the previous content. Ordinary errors are
//   logged and swallowed; KeyboardInterrupt and other BaseExceptions propagate.
// - Arithmetic has Python's outcome: a zero save interval raises ZeroDivisionError, a negative one saves at
//   multiples of its magnitude; divisions by a zero mean give inf or NaN; the ranking is Python's stable
//   descending sort, NaN times included.
// - Everything runs with the GIL held except the fsync of a written file.
#include "pyglue/pyglue.hpp"
#include "pyglue/atomic_file.hpp"
#include "pyglue/paths.hpp"
#include "pyglue/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

constexpr const char* module_name = "korvane.ml.timing_ledger";

pyglue::logger logger(module_name);
pyglue::module_ref this_module;  // time and json are read here at call time

pyglue::kept<> np_mean, np_min, np_max, np_sum, np_float64, path_class, as_dict;

// ---------------------------------------------------------------- helpers

/// [getattr(r, field) for r in records]
nb::list values_of(nb::handle records, const pyglue::name& field) {
    nb::list out;
    for (nb::handle r : records) out.append(r.attr(field));
    return out;
}

/// a / b when b > 0, else the int 0.
nb::object ratio_or_zero(nb::handle a, nb::handle b) {
    nb::int_ zero(0);
    return b > zero ? a / b : nb::object(zero);
}

// ------------------------------------------------------------- records

pyglue::record_type batch_record, epoch_record;
std::vector<PyObject*> batch_fields, epoch_fields;  // field names in declaration order, read from each class

std::vector<PyObject*> field_names_of(nb::handle cls) {
    std::vector<PyObject*> out;
    nb::object fields = cls.attr("__dataclass_fields__"_n);  // a dict: iteration gives its keys, in order
    for (nb::handle key : fields) out.push_back(key.inc_ref().ptr());
    return out;
}

void define_records(nb::module_& m) {
    nb::object none = nb::none();
    batch_record = pyglue::record_builder(m, "BatchMetrics")
                       .doc("Metrics for a single training batch")
                       .fields({{"batch_idx", "int"},
                                {"epoch", "int"},
                                {"loss", "float"},
                                {"gradient_norm", "float"},
                                {"n_circuits", "int"},
                                {"time_ms", "float"},
                                {"learning_rate", "float"},
                                {"timestamp", "float"},
                                {"cache_hit_rate", "Optional[float]", none},
                                {"method_used", "Optional[str]", none},
                                {"param_variance", "Optional[float]", none}})
                       .finish();
    epoch_record = pyglue::record_builder(m, "EpochMetrics")
                       .doc("Aggregated metrics for a training epoch")
                       .fields({{"epoch", "int"},
                                {"avg_loss", "float"},
                                {"min_loss", "float"},
                                {"max_loss", "float"},
                                {"total_time_ms", "float"},
                                {"total_circuits", "int"},
                                {"avg_gradient_norm", "float"},
                                {"timestamp", "float"},
                                {"cache_hit_rate", "Optional[float]", none}})
                       .finish();
    batch_fields = field_names_of(batch_record.cls());
    epoch_fields = field_names_of(epoch_record.cls());
}

// ------------------------------------------------------------- files

bool is_atomic(PyObject* v) {
    return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || PyBool_Check(v);
}

/// dataclasses.asdict(record). A record of this module whose values are all plain scalars is read directly
/// (asdict would return the same objects in the same order); anything else goes to asdict.
nb::object record_dict(nb::handle record) {
    PyTypeObject* type = Py_TYPE(record.ptr());
    const std::vector<PyObject*>* fields = type == (PyTypeObject*) batch_record.cls().ptr()   ? &batch_fields
                                           : type == (PyTypeObject*) epoch_record.cls().ptr() ? &epoch_fields
                                                                                              : nullptr;
    if (fields) {
        nb::dict out;
        bool plain = true;
        for (PyObject* f : *fields) {
            nb::object v = nb::getattr(record, f);
            if (!is_atomic(v.ptr())) {
                plain = false;
                break;
            }
            out[nb::handle(f)] = v;
        }
        if (plain) return out;
    }
    return as_dict(record);
}

nb::list record_dicts(nb::handle records) {
    nb::list out;
    for (nb::handle r : records) out.append(record_dict(r));
    return out;
}

std::string join_path(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

/// Replaces `dir/name` by `json.dump(payload, f, indent=2)` written to a text file through a
/// `pyglue::atomic_file`: on failure the file under the name is untouched and the error propagates.
void replace_json(const std::string& dir, const char* name, nb::handle payload) {
    const std::string target = join_path(dir, name);
    pyglue::atomic_file out(nb::bytes(target.data(), target.size()));
    nb::object file = out.open("w");
    nb::object dump = this_module.attr("json"_n).attr("dump"_n);
    dump(payload, file, nb::arg("indent") = 2);
    out.commit();
}

// ------------------------------------------------------------- TimingLedger

void ledger_init(nb::handle self, std::optional<pyglue::file_name> log_dir, nb::int_ save_interval) {
    const bool has_dir = log_dir && !log_dir->bytes.empty();
    nb::object dir = has_dir ? path_class(log_dir->text) : nb::none();
    self.attr("log_dir"_n) = dir;
    self.attr("save_interval"_n) = save_interval;
    self.attr("batch_metrics"_n) = nb::list();
    self.attr("epoch_metrics"_n) = nb::list();
    self.attr("total_circuits_executed"_n) = nb::int_(0);
    self.attr("total_time_ms"_n) = nb::float_(0.0);
    self.attr("start_time"_n) = pyglue::wall_clock(this_module);
    self.attr("current_epoch_batches"_n) = nb::list();
    if (has_dir) {
        dir.attr("mkdir"_n)(nb::arg("parents") = true, nb::arg("exist_ok") = true);
        logger.log(pyglue::logger::INFO, "Performance metrics will be saved to: ", pyglue::str(dir));
    }
}

/// len(batch_metrics) % save_interval == 0, with Python's semantics for any interval object.
bool save_due(size_t count, nb::handle interval) {
    if (PyLong_CheckExact(interval.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(interval.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) return false;  // 0 < count < |interval|
        if (n == 0) pyglue::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
        const uint64_t magnitude = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
        return uint64_t(count) % magnitude == 0;
    }
    return (nb::int_(count) % interval).equal(nb::int_(0));
}

void log_batch(nb::handle self, nb::int_ batch_idx, nb::int_ epoch, double loss, double gradient_norm,
               nb::int_ n_circuits, double time_ms, double learning_rate, std::optional<nb::dict> cache_stats,
               std::optional<nb::str> method_used) {
    nb::object hit_rate = nb::none();
    if (cache_stats && nb::len(*cache_stats) > 0)
        if (nb::object v = pyglue::find_item(*cache_stats, "hit_rate"_n); v.is_valid()) hit_rate = v;
    nb::object time_value = nb::float_(time_ms);
    nb::object record = batch_record.make({batch_idx, epoch, nb::float_(loss), nb::float_(gradient_norm), n_circuits,
                                           time_value, nb::float_(learning_rate), pyglue::wall_clock(this_module),
                                           hit_rate, method_used ? nb::object(*method_used) : nb::none()});

    nb::object batches = self.attr("batch_metrics"_n);
    batches.attr("append"_n)(record);
    self.attr("current_epoch_batches"_n).attr("append"_n)(record);
    self.attr("total_circuits_executed"_n) = nb::object(self.attr("total_circuits_executed"_n)) + n_circuits;
    self.attr("total_time_ms"_n) = nb::object(self.attr("total_time_ms"_n)) + time_value;

    if (save_due(nb::len(batches), self.attr("save_interval"_n))) self.attr("_save_metrics"_n)();

    if (logger.enabled(pyglue::logger::DEBUG))
        logger.log(pyglue::logger::DEBUG, "Batch ", pyglue::str(batch_idx), " epoch ", pyglue::str(epoch),
                   ": loss=", pyglue::format_float(loss, ".4f"),
                   ", ||\xE2\x88\x87||=", pyglue::format_float(gradient_norm, ".4f"),
                   ", circuits=", pyglue::str(n_circuits), ", time=", pyglue::format_float(time_ms, ".2f"), "ms");
}

void log_epoch(nb::handle self, nb::int_ epoch) {
    nb::object batches = self.attr("current_epoch_batches"_n);
    if (nb::len(batches) == 0) {
        logger.log(pyglue::logger::WARNING, "No batches recorded for epoch ", pyglue::str(epoch));
        return;
    }
    nb::list losses = values_of(batches, "loss"_n), norms = values_of(batches, "gradient_norm"_n),
             times = values_of(batches, "time_ms"_n), rates;
    nb::object circuits = nb::int_(0);
    for (nb::handle b : batches) {
        circuits = circuits + b.attr("n_circuits"_n);
        nb::object rate = b.attr("cache_hit_rate"_n);
        if (!rate.is_none()) rates.append(rate);
    }
    nb::object avg_loss = np_mean(losses), total_time = np_sum(times);
    nb::object record =
        epoch_record.make({epoch, avg_loss, np_min(losses), np_max(losses), total_time, circuits, np_mean(norms),
                           pyglue::wall_clock(this_module), nb::len(rates) > 0 ? np_mean(rates) : nb::none()});
    self.attr("epoch_metrics"_n).attr("append"_n)(record);

    logger.log(pyglue::logger::INFO, "Epoch ", pyglue::str(epoch),
               " completed: avg_loss=", pyglue::format(avg_loss, ".4f"),
               ", time=", pyglue::format(total_time / nb::int_(1000), ".2f"), "s, circuits=", pyglue::str(circuits));

    batches.attr("clear"_n)();
    self.attr("_save_metrics"_n)();
}

nb::dict get_statistics(nb::handle self) {
    nb::dict stats;
    nb::object batches = self.attr("batch_metrics"_n);
    const size_t count = nb::len(batches);
    if (count == 0) return stats;
    nb::list losses = values_of(batches, "loss"_n), times = values_of(batches, "time_ms"_n),
             circuits = values_of(batches, "n_circuits"_n), rates;
    for (nb::handle b : batches)
        if (nb::object rate = b.attr("cache_hit_rate"_n); !rate.is_none()) rates.append(rate);
    nb::object runtime = pyglue::wall_clock(this_module) - self.attr("start_time"_n);
    nb::object total_circuits = self.attr("total_circuits_executed"_n), total_time = self.attr("total_time_ms"_n);

    stats["total_batches"_n] = nb::int_(count);
    stats["total_epochs"_n] = nb::int_(nb::len(nb::object(self.attr("epoch_metrics"_n))));
    stats["total_circuits"_n] = total_circuits;
    stats["total_time_ms"_n] = total_time;
    stats["total_runtime_s"_n] = runtime;
    stats["final_loss"_n] = batches[nb::int_(-1)].attr("loss"_n);
    stats["min_loss"_n] = np_min(losses);
    stats["max_loss"_n] = np_max(losses);
    stats["avg_loss"_n] = np_mean(losses);
    stats["avg_batch_time_ms"_n] = np_mean(times);
    stats["total_batch_time_s"_n] = np_sum(times) / nb::int_(1000);
    stats["avg_circuits_per_batch"_n] = np_mean(circuits);
    stats["circuits_per_second"_n] = ratio_or_zero(total_circuits, runtime);
    stats["ms_per_circuit"_n] = ratio_or_zero(total_time, total_circuits);
    if (nb::len(rates) > 0) stats["avg_cache_hit_rate"_n] = np_mean(rates);
    return stats;
}

void reset(nb::handle self) {
    self.attr("batch_metrics"_n).attr("clear"_n)();
    self.attr("epoch_metrics"_n).attr("clear"_n)();
    self.attr("current_epoch_batches"_n).attr("clear"_n)();
    self.attr("total_circuits_executed"_n) = nb::int_(0);
    self.attr("total_time_ms"_n) = nb::float_(0.0);
    self.attr("start_time"_n) = pyglue::wall_clock(this_module);
    logger.log(pyglue::logger::INFO, "Reset performance tracker");
}

void save_metrics(nb::handle self) {
    nb::object dir = self.attr("log_dir"_n);
    if (dir.is_none()) return;
    try {
        // Every payload first: a failure here leaves all three files as they were.
        nb::list batches = record_dicts(self.attr("batch_metrics"_n));
        nb::list epochs = record_dicts(self.attr("epoch_metrics"_n));
        nb::object stats = self.attr("get_statistics"_n)();
        const std::string dir_text = pyglue::fs_path(dir);
        replace_json(dir_text, "batch_metrics.json", batches);
        replace_json(dir_text, "epoch_metrics.json", epochs);
        replace_json(dir_text, "statistics.json", stats);
        logger.log(pyglue::logger::DEBUG, "Saved metrics to ", pyglue::str(dir));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.log(pyglue::logger::ERROR, "Error saving metrics: ", pyglue::str(e.value()));
    }
}

// ------------------------------------------------------------- analyses

nb::object float64(double v) { return np_float64(v); }

nb::dict estimate_speedup(nb::handle self, nb::int_ baseline) {
    nb::dict out;
    nb::object batches = self.attr("batch_metrics"_n);
    if (nb::len(batches) == 0) return out;
    nb::object avg_circuits = np_mean(values_of(batches, "n_circuits"_n));
    const double base = PyLong_AsDouble(baseline.ptr());
    if (base == -1.0 && PyErr_Occurred()) throw nb::python_error();
    const double mean_circuits = pyglue::to_float(avg_circuits);
    const double mean_time = pyglue::to_float(np_mean(values_of(batches, "time_ms"_n)));
    // IEEE division, as NumPy's float64 does it: a zero mean gives inf or NaN, never an error.
    const double factor = base / mean_circuits;
    const double baseline_time = mean_time * factor;
    out["circuit_reduction_factor"] = float64(factor);
    out["estimated_time_speedup"] = float64(baseline_time / mean_time);
    out["avg_circuits_actual"] = avg_circuits;
    out["avg_circuits_baseline"] = baseline;
    out["circuits_saved_per_batch"] = float64(base - mean_circuits);
    return out;
}

nb::dict get_convergence_data(nb::handle self) {
    nb::object batches = self.attr("batch_metrics"_n), epochs = self.attr("epoch_metrics"_n);
    nb::dict out;
    out["batch_losses"] = values_of(batches, "loss"_n);
    out["batch_times"] = values_of(batches, "time_ms"_n);
    out["batch_circuits"] = values_of(batches, "n_circuits"_n);
    out["gradient_norms"] = values_of(batches, "gradient_norm"_n);
    out["epoch_avg_losses"] = values_of(epochs, "avg_loss"_n);
    out["epoch_times"] = values_of(epochs, "total_time_ms"_n);
    return out;
}

nb::dict identify_bottlenecks(nb::handle self) {
    nb::dict out;
    nb::object batches = self.attr("batch_metrics"_n);
    if (nb::len(batches) == 0) return out;
    nb::list times = values_of(batches, "time_ms"_n), circuits = values_of(batches, "n_circuits"_n);
    const size_t n = nb::len(times);
    nb::list per_circuit;
    for (size_t i = 0; i < n; ++i)
        per_circuit.append(ratio_or_zero(PyList_GET_ITEM(times.ptr(), i), PyList_GET_ITEM(circuits.ptr(), i)));

    const std::vector<size_t> order = pyglue::stable_descending_order(times);
    nb::list slowest;
    for (size_t k = 0; k < std::min<size_t>(5, n); ++k) {
        const size_t i = order[k];
        nb::dict entry;
        entry["batch_idx"] = nb::int_(i);
        entry["time_ms"] = times[i];
        entry["circuits"] = circuits[i];
        entry["efficiency_ms_per_circuit"] = per_circuit[i];
        slowest.append(entry);
    }
    out["slowest_batches"] = slowest;
    out["avg_ms_per_circuit"] = np_mean(per_circuit);
    out["max_ms_per_circuit"] = np_max(per_circuit);
    out["min_ms_per_circuit"] = np_min(per_circuit);
    return out;
}

std::string ledger_repr(nb::handle self) {
    nb::object stats = self.attr("get_statistics"_n)();
    nb::object get = stats.attr("get"_n);
    nb::int_ zero(0);
    return "TimingLedger(batches=" + pyglue::str(get("total_batches"_n.handle(), zero)) +
           ", epochs=" + pyglue::str(get("total_epochs"_n.handle(), zero)) +
           ", circuits=" + pyglue::str(get("total_circuits"_n.handle(), zero)) +
           ", time=" + pyglue::format(get("total_runtime_s"_n.handle(), zero), ".1f") + "s)";
}

void define_ledger(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "TimingLedger")
        .doc(
            "Tracks training performance per batch and per epoch: records, running totals, statistics, "
            "JSON files in log_dir and analyses.")
        .def("__init__", {"self", {"log_dir", none}, {"save_interval", nb::int_(10)}}, ledger_init)
        .def("log_batch",
             {"self",
              "batch_idx",
              "epoch",
              "loss",
              "gradient_norm",
              "n_circuits",
              "time_ms",
              "learning_rate",
              {"cache_stats", none},
              {"method_used", none}},
             log_batch, "Record one batch; saves every save_interval batches.")
        .def("log_epoch", {"self", "epoch"}, log_epoch, "Close the open epoch: aggregate its batches and save.")
        .def("get_statistics", {"self"}, get_statistics, "Summary statistics over all recorded batches.")
        .def("reset", {"self"}, reset, "Forget every record and restart the runtime clock.")
        .def("_save_metrics", {"self"}, save_metrics,
             "Write batch_metrics.json, epoch_metrics.json and statistics.json into log_dir.")
        .def("estimate_speedup", {"self", {"baseline_circuits_per_batch", nb::int_(96)}}, estimate_speedup,
             "Estimated speed-up over a baseline number of circuits per batch.")
        .def("get_convergence_data", {"self"}, get_convergence_data, "Per-batch and per-epoch series for plots.")
        .def("identify_bottlenecks", {"self"}, identify_bottlenecks,
             "The five slowest batches and the milliseconds spent per circuit.")
        .def("__repr__", {"self"}, ledger_repr)
        .finish();
}

}  // namespace

NB_MODULE(timing_ledger, m) {
    m.doc() = "Training performance tracking: per-batch and per-epoch records, statistics, analyses and JSON logs.";
    this_module.bind(m);
    nb::object np = pyglue::import("numpy");
    np_mean = np.attr("mean"_n);
    np_min = np.attr("min"_n);
    np_max = np.attr("max"_n);
    np_sum = np.attr("sum"_n);
    np_float64 = np.attr("float64"_n);
    path_class = pyglue::import("pathlib").attr("Path"_n);
    as_dict = pyglue::import("dataclasses").attr("asdict"_n);
    m.attr("json"_n) = pyglue::import("json");
    m.attr("time"_n) = pyglue::import("time");
    define_records(m);
    define_ledger(m);
}
