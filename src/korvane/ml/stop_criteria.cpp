// korvane.ml.stop_criteria: patience-based early stopping.
//
// Invariants:
// - Settings and progress are ordinary instance attributes, read again at each call.
// - `should_stop` asks `self._is_improvement` through attribute lookup, so a subclass's test takes effect.
// - `best_weights` is the caller's object itself, never copied or inspected.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::logger logger("korvane.ml.stop_criteria");
pyglue::module_ref this_module;

// ------------------------------------------------------------------ EarlyStopping

// best_value's start: the baseline, else the infinity every finite value improves on.
void set_start_best(nb::handle self) {
    // Reads `baseline` and `mode` back from the instance, so both must be stored before this runs.
    // Construction and reset share it, which means a reset starts from whatever those attributes
    // hold at that moment, including values assigned after construction.
    nb::object baseline = self.attr("baseline"_n);
    if (!baseline.is_none())
        self.attr("best_value"_n) = baseline;
    else
        self.attr("best_value"_n) = nb::float_(self.attr("mode"_n).equal(nb::str("min")) ? INFINITY : -INFINITY);
}

// The checks all come before the first attribute is written, so a rejected argument leaves the
// object without any of its settings or progress. Assigning the attributes directly later bypasses
// these checks.
void early_init(nb::handle self, nb::int_ patience, double min_delta, nb::str mode, bool restore_best_weights,
                std::optional<double> baseline, bool verbose) {
    if (!mode.equal(nb::str("min")) && !mode.equal(nb::str("max")))
        pyglue::raise(PyExc_ValueError, "Mode must be 'min' or 'max', got: " + pyglue::str(mode));
    // Zero is accepted and behaves like 1: `should_stop` raises `wait` to 1 before comparing, so
    // with either setting the first epoch without improvement ends training.
    if (pyglue::less(patience, nb::int_(0)))
        pyglue::raise(PyExc_ValueError, "Patience must be non-negative, got: " + pyglue::str(patience));
    if (min_delta < 0.0)
        pyglue::raise(PyExc_ValueError, "min_delta must be non-negative, got: " + pyglue::float_repr(min_delta));
    // Needs its own test because `nan < 0.0` is false and passes the check above. A NaN delta
    // would make both comparisons in `is_improvement` false for any value, so no epoch could count
    // as better.
    if (std::isnan(min_delta)) pyglue::raise(PyExc_ValueError, "min_delta must be a number, got: nan");
    self.attr("patience"_n) = patience;
    // The sign check lets -0.0 through, since it is not below 0.0; fabs turns it into plain 0.0
    // and leaves accepted positive values as they are.
    self.attr("min_delta"_n) = nb::float_(std::fabs(min_delta));
    self.attr("mode"_n) = mode;
    self.attr("restore_best_weights"_n) = nb::bool_(restore_best_weights);
    self.attr("baseline"_n) = baseline ? nb::object(nb::float_(*baseline)) : nb::none();
    self.attr("verbose"_n) = nb::bool_(verbose);
    self.attr("wait"_n) = nb::int_(0);
    self.attr("stopped_epoch"_n) = nb::int_(0);
    self.attr("best_epoch"_n) = nb::int_(0);
    self.attr("best_weights"_n) = nb::none();
    // Has to follow the writes of `baseline` and `mode`, which it reads to choose the starting
    // `best_value`.
    set_start_best(self);
    logger.info("Initialized EarlyStopping: patience=" + pyglue::str(patience) +
                ", min_delta=" + pyglue::float_repr(min_delta) + ", mode=" + pyglue::str(mode));
}

bool is_improvement(nb::handle self, double current) {
    nb::object value = nb::float_(current);
    nb::object best = self.attr("best_value"_n);
    nb::object delta = self.attr("min_delta"_n);
    // Any mode other than "min" falls through to the "max" test, where the value has to exceed the
    // best plus the margin.
    if (self.attr("mode"_n).equal(nb::str("min"))) return pyglue::less(value, pyglue::subtract(best, delta));
    return pyglue::greater(value, pyglue::add(best, delta));
}

// One call stands for one epoch. With patience 2, "min" mode, no margin and no baseline, the
// values 1.0, 0.8, 0.9, 0.85 leave `wait` at 0, 0, 1, 2, and the fourth call returns true. `epoch`
// is just recorded and logged; patience is counted in calls, so gaps or repeats in the epoch
// numbers do not change the decision.
bool should_stop(nb::handle self, nb::int_ epoch, double current, nb::handle weights) {
    nb::object value = nb::float_(current);
    if (pyglue::to_bool(self.attr("_is_improvement"_n)(value))) {
        // The best moves just on an accepted improvement, so small gains add up against the old
        // best. With best 0.5 and `min_delta` 0.01, 0.495 leaves the best at 0.5, and a following
        // 0.489 is still measured against 0.5 and accepted.
        self.attr("best_value"_n) = value;
        self.attr("best_epoch"_n) = epoch;
        self.attr("wait"_n) = nb::int_(0);
        // Both conditions are required for a store: a call without weights, or with restoring
        // turned off, leaves `best_weights` as it was.
        if (pyglue::to_bool(self.attr("restore_best_weights"_n)) && !weights.is_none())
            self.attr("best_weights"_n) = weights;
        if (pyglue::to_bool(self.attr("verbose"_n)))
            logger.info("Epoch " + pyglue::str(epoch) + ": " + pyglue::str(self.attr("mode"_n)) + " improved to " +
                        pyglue::format(value, ".6f"));
        return false;
    }
    // The count is raised before it is compared with patience, so the current epoch is part of the
    // run of epochs without improvement. The sum is made on Python objects, not in a C integer.
    nb::object wait = pyglue::add(self.attr("wait"_n), nb::int_(1));
    self.attr("wait"_n) = wait;
    bool verbose = pyglue::to_bool(self.attr("verbose"_n));
    if (verbose && pyglue::greater(wait, nb::int_(0)))
        logger.info("Epoch " + pyglue::str(epoch) + ": No improvement for " + pyglue::str(wait) +
                    " epochs (patience: " + pyglue::str(self.attr("patience"_n)) + ")");
    // Stopping is not latched and `wait` is left as it is. If the caller carries on, further
    // epochs without improvement return true again and move `stopped_epoch` forward, while an
    // improvement sets `wait` back to 0 and returns false.
    if (pyglue::greater_equal(wait, self.attr("patience"_n))) {
        self.attr("stopped_epoch"_n) = epoch;
        if (verbose)
            logger.info("Early stopping triggered at epoch " + pyglue::str(epoch) +
                        ". Best epoch: " + pyglue::str(self.attr("best_epoch"_n)) +
                        " with value: " + pyglue::format(self.attr("best_value"_n), ".6f"));
        return true;
    }
    return false;
}

// Settings such as `patience`, `mode` and `baseline` are kept; just the progress goes back to its
// start. The reference to the kept weights is dropped too, so a caller who still needs them has to
// fetch them first.
void early_reset(nb::handle self) {
    self.attr("wait"_n) = nb::int_(0);
    self.attr("stopped_epoch"_n) = nb::int_(0);
    self.attr("best_epoch"_n) = nb::int_(0);
    set_start_best(self);
    self.attr("best_weights"_n) = nb::none();
    if (pyglue::to_bool(self.attr("verbose"_n))) logger.info("Early stopping state reset");
}

// Settings and progress are mixed in one dict under their attribute names. The kept weights,
// `baseline`, `restore_best_weights` and `verbose` are left out, so this dict alone is not enough
// to rebuild the object.
nb::dict get_state(nb::handle self) {
    nb::dict state;
    for (const pyglue::name* n :
         {&"wait"_n, &"stopped_epoch"_n, &"best_epoch"_n, &"best_value"_n, &"patience"_n, &"min_delta"_n, &"mode"_n})
        state[n->handle()] = self.attr(*n);
    return state;
}

// The name `_is_improvement` registered here is the one `should_stop` looks up on the instance, so
// renaming one means renaming the other.
void define_early_stopping(nb::module_& m) {
    pyglue::class_builder cls(m, "EarlyStopping");
    cls.doc(
           "Stop training once `patience` epochs in a row bring no improvement of the monitored value by more\n"
           "than `min_delta`; optionally keep the weights given with the best value.")
        .def("__init__",
             {"self",
              {"patience", nb::int_(10)},
              {"min_delta", nb::float_(0.0)},
              {"mode", nb::str("min")},
              {"restore_best_weights", nb::bool_(true)},
              {"baseline", nb::none()},
              {"verbose", nb::bool_(true)}},
             early_init)
        .def("should_stop", {"self", "epoch", "current_value", {"weights", nb::none()}}, should_stop,
             "Record this epoch's value; True when training should stop now.")
        .def("_is_improvement", {"self", "current_value"}, is_improvement,
             "Whether `current_value` beats `best_value` by more than `min_delta`.")
        .def(
            "get_best_weights", {"self"}, [](nb::handle self) { return self.attr("best_weights"_n); },
            "The weights kept with the best value, or None.")
        .def("reset", {"self"}, early_reset, "Return the progress state to that of a fresh object.")
        .def("get_state", {"self"}, get_state,
             "A new dict of wait, stopped_epoch, best_epoch, best_value, patience, min_delta and mode.");
    cls.finish();
}

// ------------------------------------------------------------------ ConvergenceDetector

pyglue::kept<> np_mean, np_std, np_min, np_max;

// A window of at least 2 is required because a slope needs two points: for a single value the
// denominator in `calculate_trend` would be 1 * 0 - 0 * 0 = 0.
void detector_init(nb::handle self, nb::int_ window_size, double plateau_threshold, double divergence_threshold,
                   nb::str mode, bool verbose) {
    if (!mode.equal(nb::str("min")) && !mode.equal(nb::str("max")))
        pyglue::raise(PyExc_ValueError, "Mode must be 'min' or 'max', got: " + pyglue::str(mode));
    if (pyglue::less(window_size, nb::int_(2)))
        pyglue::raise(PyExc_ValueError, "window_size must be at least 2, got: " + pyglue::str(window_size));
    self.attr("window_size"_n) = window_size;
    self.attr("plateau_threshold"_n) = nb::float_(plateau_threshold);
    self.attr("divergence_threshold"_n) = nb::float_(divergence_threshold);
    self.attr("mode"_n) = mode;
    self.attr("verbose"_n) = nb::bool_(verbose);
    // `history` and `epochs` run in parallel: entry i of one belongs to entry i of the other. Code
    // that changes one has to change the other in the same way, as `detector_update` and
    // `detector_reset` do.
    self.attr("history"_n) = nb::list();
    self.attr("epochs"_n) = nb::list();
    logger.info("Initialized ConvergenceDetector: window_size=" + pyglue::str(window_size) +
                ", plateau_threshold=" + pyglue::float_repr(plateau_threshold) + ", mode=" + pyglue::str(mode));
}

// The last `keep` entries of a sequence as a new list (all of it when shorter).
nb::object tail(nb::handle seq, nb::handle keep) {
    // Clamps the start at 0 when fewer than `keep` entries exist. With 31 entries and keep 30 the
    // slice is 1 to 31, which drops the oldest; with 5 entries it is 0 to 5.
    const Py_ssize_t n = Py_ssize_t(nb::len(seq));
    Py_ssize_t k = pyglue::index_ssize(keep, PyExc_OverflowError);
    return pyglue::slice(seq, nb::int_(n > k ? n - k : 0), nb::int_(n));
}

// Appends first and trims afterwards, so the new value is never the one dropped. With
// `window_size` 10 the limit is 30, and the 31st update removes the oldest value and its epoch.
// Trimming assigns new lists, so a reference taken earlier to `history` or `epochs` stops
// following the detector from then on.
void detector_update(nb::handle self, nb::int_ epoch, double value) {
    nb::object history = self.attr("history"_n);
    history.attr("append"_n)(nb::float_(value));
    self.attr("epochs"_n).attr("append"_n)(epoch);
    // Computed from the current `window_size` at each update, so a smaller window set later
    // shortens the history at the next call.
    nb::object max_history = pyglue::multiply(nb::int_(3), self.attr("window_size"_n));
    if (pyglue::greater(nb::int_(nb::len(nb::object(self.attr("history"_n)))), max_history)) {
        self.attr("history"_n) = tail(self.attr("history"_n), max_history);
        self.attr("epochs"_n) = tail(self.attr("epochs"_n), max_history);
    }
}

// The window's values, or a null object when the history is shorter than the window.
nb::object recent_values(nb::handle self) {
    // The null object returned for a short history is a C++ state, distinct from Python's None.
    // Callers have to test `is_valid()` before using the result.
    nb::object history = self.attr("history"_n);
    nb::object window = self.attr("window_size"_n);
    if (pyglue::less(nb::int_(nb::len(history)), window)) return nb::object();
    return tail(history, window);
}

// Goes through attribute lookup so that a subclass's `_calculate_trend` feeds the divergence test,
// the trend direction and the statistics alike.
double trend_of(nb::handle self, nb::handle values) {
    return pyglue::to_float(self.attr("_calculate_trend"_n)(values));
}

// Uses the closed form (n*Σxy - Σx*Σy) / (n*Σx² - (Σx)²) with x = 0, 1, 2, and so on. For the
// values 1, 3, 5: n is 3, Σxy 13, Σy 9, Σx 3 and Σx² 5, which gives (39 - 27) / (15 - 9) = 2 per
// step.
double calculate_trend(nb::list values) {
    size_t n = nb::len(values);
    // Covers direct calls with a short list. Without it one value would divide by zero, and for an
    // empty list the unsigned `n - 1` below would wrap around.
    if (n < 2) return 0.0;
    double sum_xy = 0.0, sum_y = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double y = pyglue::to_float(values[i]);
        sum_xy += static_cast<double>(i) * y;
        sum_y += y;
    }
    // Σx and Σx² are exact integers.
    nb::object nn = nb::int_(n), sx = nb::int_((n - 1) * n / 2), sxx = nb::int_((n - 1) * n * (2 * n - 1) / 6);
    double numerator = static_cast<double>(n) * sum_xy - static_cast<double>((n - 1) * n / 2) * sum_y;
    // The products and the difference are taken on Python integers, so they neither overflow nor
    // lose digits before the single conversion to double. From n = 2 upward the result is
    // positive.
    nb::object denominator = pyglue::subtract(pyglue::multiply(nn, sxx), pyglue::multiply(sx, sx));
    return numerator / pyglue::to_float(denominator);
}

// Judges spread relative to level. For a window of 2.0 and 2.0002 the mean is 2.0001 and the
// standard deviation 0.0001, so the ratio is about 0.00005 and lies below the default threshold of
// 1e-4. A NaN in the window makes the ratio NaN, and the comparison then reports no plateau.
bool has_plateaued(nb::handle self) {
    nb::object recent = recent_values(self);
    if (!recent.is_valid()) return false;
    double mean = pyglue::scalar<double>(np_mean(recent), "mean");
    double std_val = pyglue::scalar<double>(np_std(recent), "std");
    // With a mean this close to zero the division would blow up or be undefined, so the plain
    // standard deviation is compared with the threshold instead. An all-zero window then gives 0.0
    // and counts as a plateau for any positive threshold.
    double cv = std::fabs(mean) < 1e-10 ? std_val : std_val / std::fabs(mean);
    nb::object threshold = self.attr("plateau_threshold"_n);
    bool plateau = cv < pyglue::to_float(threshold);
    if (plateau && pyglue::to_bool(self.attr("verbose"_n)))
        logger.info("Plateau detected: CV=" + pyglue::format_float(cv, ".6f") +
                    " < threshold=" + pyglue::str(threshold));
    return plateau;
}

bool is_diverging(nb::handle self) {
    nb::object recent = recent_values(self);
    if (!recent.is_valid()) return false;
    double trend = trend_of(self, recent);
    nb::object threshold = self.attr("divergence_threshold"_n);
    const double t = pyglue::to_float(threshold);
    // The threshold is a slope per recorded value, and the sign that counts as bad depends on the
    // mode. At 0.1, a slope of 0.2 diverges in "min" mode and -0.2 does in "max" mode; a slope of
    // exactly 0.1 does not.
    bool diverging = self.attr("mode"_n).equal(nb::str("min")) ? trend > t : trend < -t;
    if (diverging && pyglue::to_bool(self.attr("verbose"_n)))
        logger.warning("Divergence detected: trend=" + pyglue::format_float(trend, ".6f") +
                       ", threshold=" + pyglue::str(threshold));
    return diverging;
}

// Reduces the window to the signs of its successive differences and counts neighbouring signs that
// differ. The values 1, 3, 2, 4, 3 give +, -, +, -, so 3 of 3 places change and the ratio is 1.0.
// The size of the swings plays no part.
bool is_oscillating(nb::handle self, double oscillation_threshold) {
    nb::object recent = recent_values(self);
    if (!recent.is_valid()) return false;
    size_t n = nb::len(recent);
    std::vector<int> signs;  // -1, 0, +1, or 2 for NaN (which differs from every sign, another NaN included)
    double prev = pyglue::scalar<double>(recent[0], "value");
    for (size_t i = 1; i < n; ++i) {
        double cur = pyglue::scalar<double>(recent[i], "value");
        double d = cur - prev;
        // A flat step has its own sign 0, so 1, 2, 2, 3 gives +, 0, + and counts two changes
        // although the values never fall.
        signs.push_back(std::isnan(d) ? 2 : (d > 0) - (d < 0));
        prev = cur;
    }
    long changes = 0;
    for (size_t i = 1; i < signs.size(); ++i)
        if (signs[i] == 2 || signs[i - 1] == 2 || signs[i] != signs[i - 1]) ++changes;
    // n values give n - 1 signs and n - 2 neighbouring pairs. A window of 2 has no pair to
    // compare, and the ratio is then set to 0.0 instead of dividing by zero.
    long max_changes = static_cast<long>(signs.size()) - 1;
    double ratio = max_changes > 0 ? static_cast<double>(changes) / static_cast<double>(max_changes) : 0.0;
    bool oscillating = ratio > oscillation_threshold;
    if (oscillating && pyglue::to_bool(self.attr("verbose"_n)))
        logger.info("Oscillation detected: ratio=" + pyglue::format_float(ratio, ".2f") +
                    ", changes=" + std::to_string(changes) + "/" + std::to_string(max_changes));
    return oscillating;
}

std::string trend_direction(nb::handle self) {
    nb::object recent = recent_values(self);
    if (!recent.is_valid()) return "insufficient_data";
    double trend = trend_of(self, recent);
    // The plateau threshold is applied here to the slope itself, whereas `has_plateaued` applies
    // it to the spread over the mean. The two answers can therefore differ: values swinging evenly
    // around a level can be "stable" without having plateaued.
    if (std::fabs(trend) < pyglue::to_float(self.attr("plateau_threshold"_n))) return "stable";
    bool good = self.attr("mode"_n).equal(nb::str("min")) ? trend < 0 : trend > 0;
    return good ? "improving" : "degrading";
}

// Returns one of two shapes. With too little history the dict holds just `status`, `samples` and
// `required`, so callers should look for `status` before reading a figure such as `mean`.
nb::dict get_statistics(nb::handle self) {
    nb::dict stats;
    nb::object recent = recent_values(self);
    if (!recent.is_valid()) {
        stats["status"] = nb::str("insufficient_data");
        stats["samples"] = nb::int_(nb::len(nb::object(self.attr("history"_n))));
        stats["required"] = self.attr("window_size"_n);
        return stats;
    }
    nb::object history = self.attr("history"_n);
    bool min_mode = self.attr("mode"_n).equal(nb::str("min"));
    stats["current_value"] = history[nb::len(history) - 1];
    // Taken over the whole kept history, up to three windows, while `min` and `max` below cover
    // the current window. A better value that has already been trimmed away no longer counts.
    stats["best_value"] = nb::float_(pyglue::scalar<double>((min_mode ? np_min : np_max)(history), "best_value"));
    stats["mean"] = nb::float_(pyglue::scalar<double>(np_mean(recent), "mean"));
    stats["std"] = nb::float_(pyglue::scalar<double>(np_std(recent), "std"));
    stats["min"] = nb::float_(pyglue::scalar<double>(np_min(recent), "min"));
    stats["max"] = nb::float_(pyglue::scalar<double>(np_max(recent), "max"));
    stats["trend"] = nb::float_(trend_of(self, recent));
    // This and the three questions below go through the instance, so overrides are respected. They
    // fetch the window again for themselves and, when `verbose` is set, may log their findings as
    // a side effect of asking for statistics.
    stats["trend_direction"] = self.attr("get_trend_direction"_n)();
    stats["has_plateaued"] = self.attr("has_plateaued"_n)();
    stats["is_diverging"] = self.attr("is_diverging"_n)();
    stats["is_oscillating"] = self.attr("is_oscillating"_n)();
    stats["samples_analyzed"] = nb::int_(nb::len(recent));
    return stats;
}

void detector_reset(nb::handle self) {
    self.attr("history"_n) = nb::list();
    self.attr("epochs"_n) = nb::list();
    if (pyglue::to_bool(self.attr("verbose"_n))) logger.info("Convergence detector state reset");
}

void define_convergence_detector(nb::module_& m) {
    // The NumPy functions are looked up once, while the module is being set up, and used from then
    // on. Replacing `numpy.mean` later has no effect on the detector.
    nb::object np = pyglue::import("numpy");
    np_mean = np.attr("mean"_n);
    np_std = np.attr("std"_n);
    np_min = np.attr("min"_n);
    np_max = np.attr("max"_n);
    pyglue::class_builder cls(m, "ConvergenceDetector");
    cls.doc(
           "Windowed questions on a metric's recent values: plateau, divergence, oscillation and trend. The\n"
           "history keeps at most 3 * window_size values.")
        .def("__init__",
             {"self",
              {"window_size", nb::int_(10)},
              {"plateau_threshold", nb::float_(1e-4)},
              {"divergence_threshold", nb::float_(0.1)},
              {"mode", nb::str("min")},
              {"verbose", nb::bool_(true)}},
             detector_init)
        .def("update", {"self", "epoch", "value"}, detector_update, "Record one epoch's value.")
        .def("has_plateaued", {"self"}, has_plateaued,
             "Whether the window's coefficient of variation is below the plateau threshold.")
        .def("is_diverging", {"self"}, is_diverging,
             "Whether the window's slope points the wrong way by more than the divergence threshold.")
        .def("is_oscillating", {"self", {"oscillation_threshold", nb::float_(0.5)}}, is_oscillating,
             "Whether the direction of change flips in more than the given share of places.")
        .def(
            "_calculate_trend", {"self", "values"}, [](nb::handle, nb::list values) { return calculate_trend(values); },
            "Least-squares slope of `values` against 0, 1, 2, ...")
        .def("get_trend_direction", {"self"}, trend_direction,
             "\"improving\", \"degrading\", \"stable\" or \"insufficient_data\".")
        .def("get_statistics", {"self"}, get_statistics, "Statistics of the window and the questions' answers.")
        .def("reset", {"self"}, detector_reset, "Empty the history.");
    cls.finish();
}

// ------------------------------------------------------------------ create_stop_criteria

nb::object create_stop_criteria(nb::str strategy, nb::dict kwargs) {
    // The match is exact, including case. An unknown name leaves `cls` null and has to raise
    // before the lookup below, which uses `cls` as an attribute name.
    const char* cls = strategy.equal(nb::str("patience"))      ? "EarlyStopping"
                      : strategy.equal(nb::str("convergence")) ? "ConvergenceDetector"
                                                               : nullptr;
    if (!cls)
        pyglue::raise(PyExc_ValueError,
                      "Unsupported strategy: " + pyglue::str(strategy) + ". Use 'patience' or 'convergence'");
    // The class is fetched from the module by name at each call, so a replacement assigned to that
    // module attribute is the one constructed. `kwargs` is handed over unchanged, and checking the
    // option names and values is left to that constructor.
    nb::object type = this_module.attr(cls);
    return pyglue::apply(type, nb::tuple(), kwargs);
}

void define_create_stop_criteria(nb::module_& m) {
    pyglue::def(m, "create_stop_criteria", {{"strategy", nb::str("patience")}, "**kwargs"}, create_stop_criteria,
                "A new EarlyStopping (\"patience\") or ConvergenceDetector (\"convergence\") built with `kwargs`.");
}

}  // namespace

NB_MODULE(stop_criteria, m) {
    m.doc() = "Stop criteria for a training loop: patience-based early stopping and convergence detection.";
    // Binding only has to be done before `create_stop_criteria` is called, since that function
    // reads the classes through `this_module` at call time.
    this_module.bind(m);
    m.attr("logger"_n) = logger.object();
    define_early_stopping(m);
    define_convergence_detector(m);
    define_create_stop_criteria(m);
}
