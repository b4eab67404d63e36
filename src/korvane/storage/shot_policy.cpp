// korvane.storage.shot_policy: how much measurement a training step spends.
//
// ShotPolicyPolicy hands out bases and shot counts by training phase and adapts its shot count and active
// bases from the mean of the newest ten gradient variances. StopCriteriaMeasurement spends a shot budget in
// batches until the most frequent outcome is known with confidence. CombinedShotPolicy reports both.
//
// Invariants:
// - All state lives in public instance attributes, read again at every call; counts are Python ints, so
//   int(count * 1.2) and the bounds behave as in Python at any size.
// - Means follow NumPy's pairwise summation, so a mean of exactly 0.1 or 0.05 triggers no rule.
// - A measurement checks `check_interval` at every batch before calling the backend: a value below 1 would
//   never advance the loop, so it is refused with ValueError and the counters stay untouched.
// - The backend's keyword arguments are passed on and never logged.
#include "native/pairwise.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::logger logger("korvane.storage.shot_policy");
// Bound when the module is loaded. combined_init finds its default component classes through it by
// name at each call, not through a C++ reference.
pyglue::module_ref this_module;

// ------------------------------------------------------------------ ShotPolicyPolicy

constexpr size_t variance_window = 10;

// The comparisons are strict and the last two rules overlap: a mean of 0.04 lowers the shots and
// also drops a basis, 0.07 only lowers the shots, and any mean from 0.1 to 0.5 inclusive changes
// nothing.
constexpr double high_variance = 0.5, low_variance = 0.1, drop_variance = 0.05;

void policy_init(nb::handle self, std::optional<nb::list> initial_bases, nb::int_ min_bases, nb::int_ initial_shots,
                 nb::int_ min_shots, nb::int_ max_shots, double confidence_threshold) {
    nb::list available;
    // None and an empty list are treated alike, and both give X, Y, Z. The order of the list
    // matters later: bases are dropped from its end, so the first entries stay active longest.
    if (initial_bases && nb::len(*initial_bases) > 0)
        available = pyglue::list_of(*initial_bases);
    else
        for (const char* b : {"X", "Y", "Z"}) available.append(nb::str(b));
    self.attr("available_bases"_n) = available;
    self.attr("active_bases"_n) = pyglue::list_of(available);
    self.attr("min_bases"_n) = min_bases;
    self.attr("initial_shots"_n) = initial_shots;
    self.attr("current_shots"_n) = initial_shots;
    self.attr("min_shots"_n) = min_shots;
    self.attr("max_shots"_n) = max_shots;
    self.attr("confidence_threshold"_n) = nb::float_(confidence_threshold);
    self.attr("gradient_variance_history"_n) = nb::list();
    self.attr("iteration"_n) = nb::int_(0);
    self.attr("total_shots_saved"_n) = nb::int_(0);
    logger.info("Initialized ShotPolicyPolicy: bases=" + pyglue::repr(available) +
                ", shots=" + pyglue::str(initial_shots) + ", min_bases=" + pyglue::str(min_bases) +
                ", threshold=" + pyglue::float_repr(confidence_threshold));
}

/// confidence_threshold lives in the instance dict; the property refuses an assigned value that the
/// constructor's float conversion refuses, and keeps any other as given.
nb::object confidence_threshold(nb::handle self) {
    // Reads the instance dict directly because the property of the same name is a data descriptor
    // on the class: an ordinary attribute read here would call this getter again without end.
    nb::object dict = self.attr("__dict__"_n);
    nb::object value = pyglue::find_item(dict, "confidence_threshold"_n.handle());
    // Reached when nothing has been assigned yet, for instance on an object whose __init__ has not
    // run. The error imitates the one Python gives for a missing plain attribute.
    if (!value.is_valid())
        pyglue::raise(PyExc_AttributeError,
                      "'" + pyglue::type_name(self) + "' object has no attribute 'confidence_threshold'");
    return value;
}

void set_confidence_threshold(nb::handle self, nb::handle value) {
    nb::object dict = self.attr("__dict__"_n);
    // The converted number is discarded; the call is there for the exception it raises. It must
    // come before the store, so that a refused value leaves the previous threshold in place.
    pyglue::scalar<double>(value, "confidence_threshold");
    dict["confidence_threshold"_n] = value;
}

// Only two phase names are compared. Any other string, the default "convergence" included, takes
// the adapted values from the last branch. Outside refinement, "bases" is the very list held by
// the policy, so a caller that edits it in place edits the policy too.
nb::dict get_measurement_config(nb::handle self, nb::str phase) {
    nb::object bases, shots;
    if (phase.equal(nb::str("exploration"))) {
        bases = self.attr("available_bases"_n);
        shots = self.attr("max_shots"_n);
    } else if (phase.equal(nb::str("refinement"))) {
        // The slice active_bases[:min_bases]: with X, Y, Z active and min_bases 1 it is just X.
        // update_policy removes bases from the other end, so refinement uses those that would
        // survive every drop.
        bases = pyglue::slice(self.attr("active_bases"_n), nb::none(), self.attr("min_bases"_n));
        shots = self.attr("max_shots"_n);
    } else {
        bases = self.attr("active_bases"_n);
        shots = self.attr("current_shots"_n);
    }
    nb::dict config;
    config["bases"] = bases;
    config["shots"] = shots;
    config["early_stop_confidence"] = self.attr("confidence_threshold"_n);
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Measurement config for '" + pyglue::str(phase) + "': bases=" + std::to_string(nb::len(bases)) +
                     ", shots=" + pyglue::str(shots));
    return config;
}

// Every call records its variance and raises the iteration, but the first nine stop there. From
// the tenth on, the window slides by one per call (values 1 to 10, then 2 to 11), and the rules
// apply again at each call for as long as the mean stays beyond a threshold.
void update_policy(nb::handle self, double gradient_variance) {
    nb::object history = self.attr("gradient_variance_history"_n);
    history.attr("append"_n)(nb::float_(gradient_variance));
    nb::object iteration = pyglue::add(self.attr("iteration"_n), nb::int_(1));
    self.attr("iteration"_n) = iteration;
    std::vector<double> values = pyglue::floats_of(history);
    // Also the precondition of the next line: taking the last ten elements of a shorter span is
    // undefined behaviour.
    if (values.size() < variance_window) return;
    double recent = native::pairwise_mean(std::span(values).last(variance_window));

    // Both old values are taken before any rule runs, because the change test and the savings
    // below compare against them.
    nb::object old_shots = self.attr("current_shots"_n);
    size_t old_bases = nb::len(nb::object(self.attr("active_bases"_n)));
    if (recent > high_variance) {
        // The product is made in floating point and then cut to an integer, so 1024 becomes 1228
        // (from 1228.8) and then 1473 (from 1473.6). The smaller of this and max_shots is kept:
        // 4000 would give 4800 and ends at 4096 with the defaults.
        nb::object raised =
            pyglue::int_of(pyglue::scalar<double>(pyglue::multiply(old_shots, nb::float_(1.2)), "current_shots"));
        nb::object cap = self.attr("max_shots"_n);
        self.attr("current_shots"_n) = pyglue::less(cap, raised) ? cap : raised;
    } else if (recent < low_variance) {
        // Mirror of the branch above: 1024 becomes 921 (from 921.6), and the larger of the result
        // and min_shots is kept, so 270 would give 243 and ends at 256 with the defaults.
        nb::object lowered =
            pyglue::int_of(pyglue::scalar<double>(pyglue::multiply(old_shots, nb::float_(0.9)), "current_shots"));
        nb::object floor = self.attr("min_shots"_n);
        self.attr("current_shots"_n) = pyglue::less(lowered, floor) ? floor : lowered;
    }
    nb::object active = self.attr("active_bases"_n);
    // Independent of the shot rules above, and at most one basis goes per call: three bases with
    // min_bases 1 become two, then one, and then stay. Assigning a slice, instead of deleting the
    // last element in place, leaves any other holder of the old list unaffected.
    if (recent < drop_variance && pyglue::greater(nb::int_(nb::len(active)), self.attr("min_bases"_n)))
        self.attr("active_bases"_n) = pyglue::slice(active, nb::none(), nb::int_(-1));

    nb::object new_shots = self.attr("current_shots"_n);
    size_t new_bases = nb::len(nb::object(self.attr("active_bases"_n)));
    if (!new_shots.equal(old_shots) || new_bases != old_bases) {
        // The difference is signed, so a rise counts against the total: 1024 to 1228 adds -204,
        // and a following fall to 1105 adds 123, leaving -81, which is the initial 1024 minus the
        // current 1105. A dropped basis with unchanged shots is logged but adds 0.
        nb::object saved = pyglue::add(self.attr("total_shots_saved"_n), pyglue::subtract(old_shots, new_shots));
        self.attr("total_shots_saved"_n) = saved;
        logger.info("Iteration " + pyglue::str(iteration) + ": Adapted measurement policy (variance=" +
                    pyglue::format_float(recent, ".4f") + "): shots: " + pyglue::str(old_shots) + " → " +
                    pyglue::str(new_shots) + ", bases: " + std::to_string(old_bases) + " → " +
                    std::to_string(new_bases) + " [Total saved: " + pyglue::str(saved) + " shots]");
    }
}

nb::dict policy_statistics(nb::handle self) {
    nb::dict stats;
    nb::object history = self.attr("gradient_variance_history"_n);
    // The short form with only "iterations" is relied on by combined_statistics, which returns
    // before asking for the other keys when that count is 0.
    if (nb::len(history) == 0) {
        stats["iterations"] = nb::int_(0);
        return stats;
    }
    nb::object iteration = self.attr("iteration"_n);
    nb::object current = self.attr("current_shots"_n);
    stats["iterations"] = iteration;
    stats["current_shots"] = current;
    stats["active_bases"] = nb::int_(nb::len(nb::object(self.attr("active_bases"_n))));
    // This mean runs over the whole history since the last reset, unlike the one in update_policy,
    // which sees only the newest ten values.
    stats["mean_variance"] = nb::float_(native::pairwise_mean(pyglue::floats_of(history)));
    stats["total_shots_saved"] = self.attr("total_shots_saved"_n);
    stats["avg_shots_per_iteration"] = pyglue::greater(iteration, nb::int_(0))
                                           ? nb::object(nb::float_(current))
                                           : nb::object(self.attr("initial_shots"_n));
    return stats;
}

// Bases and shots are taken from the attributes as they are now, so a changed initial_shots takes
// effect here. The history is cleared in place: whoever holds that list sees it become empty.
void policy_reset(nb::handle self) {
    self.attr("active_bases"_n) = pyglue::list_of(self.attr("available_bases"_n));
    self.attr("current_shots"_n) = self.attr("initial_shots"_n);
    self.attr("gradient_variance_history"_n).attr("clear"_n)();
    self.attr("iteration"_n) = nb::int_(0);
    self.attr("total_shots_saved"_n) = nb::int_(0);
    logger.info("Reset ShotPolicyPolicy");
}

void define_policy(nb::module_& m) {
    pyglue::class_builder cls(m, "ShotPolicyPolicy");
    cls.doc(
           "Measurement bases and shots per basis by training phase, adapted from the mean of the newest ten\n"
           "gradient variances: above 0.5 the shots rise by 1.2x (up to max_shots), below 0.1 they fall by 0.9x\n"
           "(down to min_shots), and below 0.05 one basis is dropped while more than min_bases are active.")
        .def("__init__",
             {"self",
              {"initial_bases", nb::none()},
              {"min_bases", nb::int_(1)},
              {"initial_shots", nb::int_(1024)},
              {"min_shots", nb::int_(256)},
              {"max_shots", nb::int_(4096)},
              {"confidence_threshold", nb::float_(0.95)}},
             policy_init)
        .def_property("confidence_threshold", confidence_threshold, set_confidence_threshold,
                      "Early-stopping confidence handed out by every configuration; an assigned value must convert\n"
                      "to float as the constructor's argument does (TypeError for one that is not a real number).")
        .def("get_measurement_config", {"self", {"training_phase", nb::str("convergence")}}, get_measurement_config,
             "The dict of \"bases\", \"shots\" and \"early_stop_confidence\" for a training phase.")
        .def("update_policy", {"self", "gradient_variance"}, update_policy,
             "Record the latest gradient variance and adapt once ten are recorded.")
        .def("get_statistics", {"self"}, policy_statistics,
             "{\"iterations\": 0} before the first update; the adaptation state afterwards.")
        .def("reset", {"self"}, policy_reset, "Return to the initial state, keeping the configuration.");
    cls.finish();
}

// ------------------------------------------------------------------ MeasurementResult

pyglue::record_type measurement_result;

void define_measurement_result(nb::module_& m) {
    // The order of the fields is a contract with measure_with_early_stop, which passes the first
    // five values by position. It gives no bases_used, whose default is None.
    measurement_result = pyglue::record_builder(m, "MeasurementResult")
                             .doc(
                                 "Counts accumulated over the batches of one measurement, the shots requested and "
                                 "the final confidence.")
                             .fields({{"counts", "Dict[str, int]"},
                                      {"shots", "int"},
                                      {"early_stopped", "bool", nb::bool_(false)},
                                      {"confidence", "float", nb::float_(0.0)},
                                      {"execution_time_ms", "float", nb::float_(0.0)},
                                      {"bases_used", "Optional[List[str]]", nb::none()}})
                             .finish();
}

// ------------------------------------------------------------------ StopCriteriaMeasurement

void check_interval_of(nb::handle value) {
    // Called by the constructor and again for every batch, since check_interval is a plain
    // attribute that other code may change between measurements or while one is awaiting its
    // backend.
    if (pyglue::less(value, nb::int_(1)))
        pyglue::raise(PyExc_ValueError, "check_interval must be at least 1, got " + pyglue::str(value));
}

/// The four running totals set to 0.
void zero_totals(nb::handle self) {
    for (const pyglue::name* n :
         {&"total_measurements"_n, &"total_early_stops"_n, &"total_shots_executed"_n, &"total_shots_budgeted"_n})
        self.attr(*n) = nb::int_(0);
}

void stop_init(nb::handle self, double confidence_threshold, nb::int_ min_shots, nb::int_ check_interval) {
    // Comes before the first assignment, so a refused interval leaves no attribute set.
    check_interval_of(check_interval);
    self.attr("confidence_threshold"_n) = nb::float_(confidence_threshold);
    self.attr("min_shots"_n) = min_shots;
    self.attr("check_interval"_n) = check_interval;
    zero_totals(self);
    logger.info("Initialized StopCriteriaMeasurement: threshold=" + pyglue::float_repr(confidence_threshold) +
                ", min_shots=" + pyglue::str(min_shots) + ", check_interval=" + pyglue::str(check_interval));
}

// One minus the width of the 95% normal interval of the most frequent outcome's share, clamped as
// `c if c < 1.0 else 1.0` then `c if c > 0.0 else 0.0`: a NaN (a largest count above the total) gives 1.0.
double confidence_of(nb::handle counts, nb::handle total_shots) {
    // Guards the division by total_shots below. It also means that a measurement which requested
    // no shots reports a confidence of 0.0.
    if (nb::len(counts) == 0 || !pyglue::to_bool(total_shots)) return 0.0;
    nb::object largest;
    // Only the size of the largest count matters, so which outcome wins a tie makes no difference.
    for (auto [key, value] : nb::borrow<nb::dict>(counts)) {
        (void) key;
        if (!largest.is_valid() || pyglue::greater(value, largest)) largest = nb::borrow(value);
    }
    // 3.92 is twice 1.96, the full width of the interval. With 98 of 100 shots on one outcome, p
    // is 0.98, se 0.014 and the confidence about 0.945; with 99 of 100 it is about 0.961. An even
    // split needs about 1537 shots to reach 0.95, while a single outcome has se 0 and gives 1.0 at
    // once.
    double p = pyglue::scalar<double>(pyglue::true_divide(largest, total_shots), "probability");
    double n = pyglue::to_float(total_shots);
    double se = std::sqrt(p * (1 - p) / n);
    double confidence = 1.0 - 3.92 * se;
    // The direction of the comparison matters. A count of 60 in 50 shots makes p 1.2 and the
    // square root NaN; NaN < 1.0 is false, so 1.0 is chosen. Written as std::min(confidence, 1.0),
    // the NaN would pass through.
    confidence = confidence < 1.0 ? confidence : 1.0;
    confidence = confidence > 0.0 ? confidence : 0.0;
    return confidence;
}

// Exposes the formula to Python. The measuring loop calls confidence_of directly, so overriding
// _compute_confidence in a subclass does not change when a measurement stops.
double compute_confidence(nb::handle, nb::dict counts, nb::int_ total_shots) {
    return confidence_of(counts, total_shots);
}

// method(circuit, shots=batch, **kwargs), with Python's error for a second "shots".
nb::object call_backend(nb::handle method, nb::handle circuit, nb::handle batch, nb::dict kwargs) {
    // A new dict is built for every batch, so the caller's keyword arguments are not modified.
    nb::dict call_kwargs;
    call_kwargs["shots"_n] = batch;
    if (nb::len(kwargs) > 0) {
        // Without this test the update below would silently replace the batch size by the caller's
        // value, and the total would no longer match what was requested. "shots" can arrive here
        // because the measuring method's own parameter is called max_shots.
        if (kwargs.contains("shots"_n.handle())) {
            nb::object qualname = pyglue::find_attr(method, nb::str("__qualname__"));
            std::string label = qualname.is_valid() ? pyglue::str(qualname) : pyglue::type_name(method);
            pyglue::raise(PyExc_TypeError, label + "() got multiple values for keyword argument 'shots'");
        }
        call_kwargs.update(kwargs);
    }
    nb::object args = nb::make_tuple(circuit);
    return pyglue::apply(method, args, call_kwargs);
}

// counts[key] += value for every (key, value) of the batch, in the batch's order.
void accumulate(nb::dict& into, nb::handle batch_counts) {
    // Goes through items(), so a batch need not be a dict. Batches of {"0": 30, "1": 20} and {"0":
    // 28, "1": 22} add up to {"0": 58, "1": 42}; a key not seen before starts from 0.
    nb::object items = batch_counts.attr("items"_n)();
    for (nb::handle item : items) {
        auto [key, value] = pyglue::unpack_pair(item);
        nb::object seen = pyglue::find_item(into, key);
        into[key] = pyglue::add(seen.is_valid() ? seen : nb::object(nb::int_(0)), value);
    }
}

// The parameters are owning objects, not handles as in the plain methods: the coroutine frame
// lives across its awaits and must keep them alive itself. The counts and the running total are
// local to the call, so measurements interleaved on one instance do not mix their outcomes.
pyglue::task measure_with_early_stop(nb::object self, nb::object circuit, nb::int_ max_shots, nb::object backend,
                                     nb::dict kwargs) {
    double start = pyglue::wall_time();
    nb::dict counts;
    nb::object total = nb::int_(0);
    bool early_stopped = false;
    // With max_shots of 0 or less no batch runs and the backend is not touched, yet the call still
    // counts as a measurement and returns empty counts.
    while (pyglue::less(total, max_shots)) {
        nb::object interval = self.attr("check_interval"_n);
        check_interval_of(interval);
        nb::object left = pyglue::subtract(max_shots, total);
        // The last batch is cut to what remains of the budget: 120 shots at an interval of 50 run
        // as 50, 50 and 20.
        nb::object batch = pyglue::to_int_object(pyglue::less(left, interval) ? left : interval, "check_interval");
        nb::object batch_counts;
        // The three backend methods return different things: measure_async resolves to the counts
        // themselves, run_async to an object with a "counts" attribute, and run gives either form
        // directly.
        if (nb::object method = pyglue::find_attr(backend, "measure_async"_n); method.is_valid()) {
            nb::object pending = call_backend(method, circuit, batch, kwargs);
            batch_counts = co_await pyglue::await(pending);
        } else if (nb::object method2 = pyglue::find_attr(backend, "run_async"_n); method2.is_valid()) {
            nb::object pending = call_backend(method2, circuit, batch, kwargs);
            nb::object result = co_await pyglue::await(pending);
            batch_counts = result.attr("counts"_n);
        } else {
            // This call is not awaited, so the event loop is held until the backend returns.
            nb::object result = call_backend(backend.attr("run"_n), circuit, batch, kwargs);
            nb::object inner = pyglue::find_attr(result, "counts"_n);
            batch_counts = inner.is_valid() ? inner : result;
        }
        accumulate(counts, batch_counts);
        // Adds the shots requested, not the sum of the returned counts; this is also the
        // denominator of the confidence.
        total = pyglue::add(total, batch);
        // With the defaults (min_shots 100, interval 50) the first test follows the second batch.
        // If min_shots exceeds max_shots, no test takes place and the whole budget is spent.
        if (!pyglue::less(total, self.attr("min_shots"_n))) {
            double confidence = confidence_of(counts, total);
            // In this class the threshold is a plain attribute without a checking property, so it
            // is converted here, at each test, and a new value applies from the next test on.
            double threshold = pyglue::scalar<double>(self.attr("confidence_threshold"_n), "confidence_threshold");
            if (confidence >= threshold) {
                early_stopped = true;
                if (logger.enabled(pyglue::logger::DEBUG))
                    logger.debug("Early stop at " + pyglue::str(total) + "/" + pyglue::str(max_shots) +
                                 " shots (confidence=" + pyglue::format_float(confidence, ".3f") + ")");
                break;
            }
        }
    }
    // The totals change only after the loop, so a backend error or a cancellation during a batch
    // leaves them as they were. No await separates the four updates, so other tasks on the same
    // loop do not see them half done.
    self.attr("total_measurements"_n) = pyglue::add(self.attr("total_measurements"_n), nb::int_(1));
    if (early_stopped) self.attr("total_early_stops"_n) = pyglue::add(self.attr("total_early_stops"_n), nb::int_(1));
    self.attr("total_shots_executed"_n) = pyglue::add(self.attr("total_shots_executed"_n), total);
    self.attr("total_shots_budgeted"_n) = pyglue::add(self.attr("total_shots_budgeted"_n), max_shots);
    double elapsed_ms = pyglue::elapsed_ms(start);
    // Computed again because the loop may end without having tested anything. After an early stop
    // the inputs are the same as in the test, and so is the result.
    double confidence = confidence_of(counts, total);
    co_return measurement_result.make(
        {counts, total, nb::bool_(early_stopped), nb::float_(confidence), nb::float_(elapsed_ms)});
}

nb::dict stop_statistics(nb::handle self) {
    nb::dict stats;
    nb::object n = self.attr("total_measurements"_n);
    // Avoids dividing by zero below. The short form has no "savings_rate", which
    // combined_statistics reads as 0.
    if (!pyglue::to_bool(n)) {
        stats["total_measurements"] = nb::int_(0);
        return stats;
    }
    nb::object stops = self.attr("total_early_stops"_n);
    nb::object executed = self.attr("total_shots_executed"_n), budgeted = self.attr("total_shots_budgeted"_n);
    // Two measurements with budgets of 1000 that ran 100 and 1000 shots give 900 saved, a savings
    // rate of 0.45 and, with one early stop, a stop rate of 0.5.
    nb::object saved = pyglue::subtract(budgeted, executed);
    stats["total_measurements"] = n;
    stats["early_stops"] = stops;
    stats["early_stop_rate"] = pyglue::true_divide(stops, n);
    stats["avg_shots_executed"] = pyglue::true_divide(executed, n);
    stats["avg_shots_budgeted"] = pyglue::true_divide(budgeted, n);
    stats["total_shots_saved"] = saved;
    // The budget can be 0 even though measurements were counted, namely when each was called with
    // max_shots 0.
    stats["savings_rate"] =
        pyglue::greater(budgeted, nb::int_(0)) ? pyglue::true_divide(saved, budgeted) : nb::object(nb::int_(0));
    return stats;
}

void reset_statistics(nb::handle self) {
    zero_totals(self);
    logger.info("Reset StopCriteriaMeasurement statistics");
}

void define_stop_criteria(nb::module_& m) {
    pyglue::class_builder cls(m, "StopCriteriaMeasurement");
    cls.doc(
           "Measure a circuit in batches of `check_interval` shots until the most frequent outcome's share is\n"
           "known with `confidence_threshold` (tested once `min_shots` have been requested), within a budget.\n"
           "The backend is any object offering measure_async, run_async or run (tried in that order at every\n"
           "batch); it is assumed to honour `shots`, since counts above the shots requested read as certain.")
        .def("__init__",
             {"self",
              {"confidence_threshold", nb::float_(0.95)},
              {"min_shots", nb::int_(100)},
              {"check_interval", nb::int_(50)}},
             stop_init)
        .def("measure_with_early_stop", {"self", "circuit", "max_shots", "backend", "**kwargs"},
             measure_with_early_stop, "Measure `circuit` within `max_shots`; resolves to a MeasurementResult.")
        .def("_compute_confidence", {"self", "counts", "total_shots"}, compute_confidence,
             "1 - 3.92 standard errors of the most frequent outcome's share, clamped to [0, 1].")
        .def("get_statistics", {"self"}, stop_statistics,
             "{\"total_measurements\": 0} before the first measurement; totals and savings afterwards.")
        .def("reset_statistics", {"self"}, reset_statistics, "Set the four counters back to 0.");
    cls.finish();
}

// ------------------------------------------------------------------ CombinedShotPolicy

void combined_init(nb::handle self, nb::handle measurement_policy, nb::handle stop_criteria) {
    // The choice goes by truth value, so a false object is replaced by a default just as None is.
    // A component passed in is shared, not copied: updates the caller makes to it show up in the
    // combined statistics.
    self.attr("policy"_n) =
        pyglue::to_bool(measurement_policy) ? nb::borrow(measurement_policy) : this_module.attr("ShotPolicyPolicy"_n)();
    self.attr("early_stop"_n) =
        pyglue::to_bool(stop_criteria) ? nb::borrow(stop_criteria) : this_module.attr("StopCriteriaMeasurement"_n)();
    logger.info("Initialized CombinedShotPolicy");
}

nb::dict combined_statistics(nb::handle self) {
    nb::object policy = self.attr("policy"_n);
    nb::object policy_stats = policy.attr("get_statistics"_n)();
    nb::object stop_stats = self.attr("early_stop"_n).attr("get_statistics"_n)();
    nb::dict result;
    result["policy"] = policy_stats;
    result["stop_criteria"] = stop_stats;
    nb::object iterations = pyglue::find_item(policy_stats, nb::str("iterations"));
    if (!pyglue::greater(iterations.is_valid() ? iterations : nb::object(nb::int_(0)), nb::int_(0))) return result;
    // The baseline is shots times bases before any adaptation. With the defaults it is 1024 * 3 =
    // 3072; at 921 shots and two bases the adapted product is 1842 and the reduction about 0.40.
    // It turns negative when the shots have risen above the initial count.
    nb::object baseline = pyglue::multiply(policy.attr("initial_shots"_n),
                                           nb::int_(nb::len(nb::object(policy.attr("available_bases"_n)))));
    nb::object adapted =
        pyglue::multiply(policy_stats[nb::str("current_shots")], policy_stats[nb::str("active_bases")]);
    nb::object policy_reduction = pyglue::greater(baseline, nb::int_(0))
                                      ? pyglue::true_divide(pyglue::subtract(baseline, adapted), baseline)
                                      : nb::object(nb::int_(0));
    nb::object stop_reduction = pyglue::find_item(stop_stats, nb::str("savings_rate"));
    if (!stop_reduction.is_valid()) stop_reduction = nb::int_(0);
    nb::object one = nb::int_(1);
    nb::dict savings;
    savings["policy_reduction"] = policy_reduction;
    savings["early_stop_reduction"] = stop_reduction;
    // Early stopping acts on shots the policy has already reduced, so the remaining shares are
    // multiplied instead of the reductions added: 0.40 and 0.45 leave 0.60 * 0.55 = 0.33, a
    // combined reduction of 0.67.
    savings["combined_reduction"] = pyglue::subtract(
        one, pyglue::multiply(pyglue::subtract(one, policy_reduction), pyglue::subtract(one, stop_reduction)));
    result["estimated_total_savings"] = savings;
    return result;
}

void define_combined(nb::module_& m) {
    pyglue::class_builder cls(m, "CombinedShotPolicy");
    cls.doc(
           "A shot policy and an early-stopping measurement held together, with their statistics side by side\n"
           "and the share of shots they save jointly.")
        .def("__init__", {"self", {"measurement_policy", nb::none()}, {"stop_criteria", nb::none()}}, combined_init)
        .def("get_combined_statistics", {"self"}, combined_statistics,
             "Both components' statistics, and once the policy has iterations the estimated savings.");
    cls.finish();
}

}  // namespace

NB_MODULE(shot_policy, m) {
    m.doc() = "Measurement policies for adaptive training: shots and bases per phase, early-stopping measurement.";
    // Must be done before any CombinedShotPolicy is constructed without components, since the
    // default classes are looked up through this reference.
    this_module.bind(m);
    m.attr("logger"_n) = logger.object();
    define_policy(m);
    define_measurement_result(m);
    define_stop_criteria(m);
    define_combined(m);
}
