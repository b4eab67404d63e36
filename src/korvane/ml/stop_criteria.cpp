// korvane.ml.stop_criteria: patience-based early stopping.
//
// Invariants:
// - Settings and progress are ordinary instance attributes, read again at each call.
// - `should_stop` asks `self._is_improvement` through attribute lookup, so a subclass's test takes effect.
// - `best_weights` is the caller's object itself, never copied or inspected.
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace nb = nanobind;

namespace {

pyglue::logger logger("korvane.ml.stop_criteria");

struct names_t {
    pyglue::name patience{"patience"}, min_delta{"min_delta"}, mode{"mode"};
    pyglue::name restore_best_weights{"restore_best_weights"}, baseline{"baseline"}, verbose{"verbose"};
    pyglue::name wait{"wait"}, stopped_epoch{"stopped_epoch"}, best_epoch{"best_epoch"};
    pyglue::name best_value{"best_value"}, best_weights{"best_weights"}, is_improvement{"_is_improvement"};
};
const names_t names;

bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
nb::object add(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return pyglue::checked(PyNumber_Subtract(a.ptr(), b.ptr())); }

// ------------------------------------------------------------------ EarlyStopping

// best_value's start: the baseline, else the infinity every finite value improves on.
void set_start_best(nb::handle self) {
    nb::object baseline = self.attr(names.baseline);
    if (!baseline.is_none())
        self.attr(names.best_value) = baseline;
    else
        self.attr(names.best_value) =
            nb::float_(self.attr(names.mode).equal(nb::str("min")) ? INFINITY : -INFINITY);
}

void early_init(nb::handle self, nb::int_ patience, double min_delta, nb::str mode, bool restore_best_weights,
                std::optional<double> baseline, bool verbose) {
    if (!mode.equal(nb::str("min")) && !mode.equal(nb::str("max")))
        pyglue::raise(PyExc_ValueError, "Mode must be 'min' or 'max', got: " + pyglue::str(mode));
    if (compare(patience, nb::int_(0), Py_LT))
        pyglue::raise(PyExc_ValueError, "Patience must be non-negative, got: " + pyglue::str(patience));
    if (min_delta < 0.0)
        pyglue::raise(PyExc_ValueError, "min_delta must be non-negative, got: " + pyglue::float_repr(min_delta));
    self.attr(names.patience) = patience;
    self.attr(names.min_delta) = nb::float_(std::fabs(min_delta));
    self.attr(names.mode) = mode;
    self.attr(names.restore_best_weights) = nb::bool_(restore_best_weights);
    self.attr(names.baseline) = baseline ? nb::object(nb::float_(*baseline)) : nb::none();
    self.attr(names.verbose) = nb::bool_(verbose);
    self.attr(names.wait) = nb::int_(0);
    self.attr(names.stopped_epoch) = nb::int_(0);
    self.attr(names.best_epoch) = nb::int_(0);
    self.attr(names.best_weights) = nb::none();
    set_start_best(self);
    logger.info("Initialized EarlyStopping: patience=" + pyglue::str(patience) +
                ", min_delta=" + pyglue::float_repr(min_delta) + ", mode=" + pyglue::str(mode));
}

bool is_improvement(nb::handle self, double current) {
    nb::object value = nb::float_(current);
    nb::object best = self.attr(names.best_value);
    nb::object delta = self.attr(names.min_delta);
    if (self.attr(names.mode).equal(nb::str("min"))) return compare(value, sub(best, delta), Py_LT);
    return compare(value, add(best, delta), Py_GT);
}

bool should_stop(nb::handle self, nb::int_ epoch, double current, nb::handle weights) {
    nb::object value = nb::float_(current);
    if (truth(self.attr(names.is_improvement)(value))) {
        self.attr(names.best_value) = value;
        self.attr(names.best_epoch) = epoch;
        self.attr(names.wait) = nb::int_(0);
        if (truth(self.attr(names.restore_best_weights)) && !weights.is_none())
            self.attr(names.best_weights) = weights;
        if (truth(self.attr(names.verbose)))
            logger.info("Epoch " + pyglue::str(epoch) + ": " + pyglue::str(self.attr(names.mode)) + " improved to " +
                        pyglue::format(value, ".6f"));
        return false;
    }
    nb::object wait = add(self.attr(names.wait), nb::int_(1));
    self.attr(names.wait) = wait;
    bool verbose = truth(self.attr(names.verbose));
    if (verbose && compare(wait, nb::int_(0), Py_GT))
        logger.info("Epoch " + pyglue::str(epoch) + ": No improvement for " + pyglue::str(wait) +
                    " epochs (patience: " + pyglue::str(self.attr(names.patience)) + ")");
    if (compare(wait, self.attr(names.patience), Py_GE)) {
        self.attr(names.stopped_epoch) = epoch;
        if (verbose)
            logger.info("Early stopping triggered at epoch " + pyglue::str(epoch) + ". Best epoch: " +
                        pyglue::str(self.attr(names.best_epoch)) + " with value: " +
                        pyglue::format(self.attr(names.best_value), ".6f"));
        return true;
    }
    return false;
}

void early_reset(nb::handle self) {
    self.attr(names.wait) = nb::int_(0);
    self.attr(names.stopped_epoch) = nb::int_(0);
    self.attr(names.best_epoch) = nb::int_(0);
    set_start_best(self);
    self.attr(names.best_weights) = nb::none();
    if (truth(self.attr(names.verbose))) logger.info("Early stopping state reset");
}

nb::dict get_state(nb::handle self) {
    nb::dict state;
    for (const pyglue::name* n : {&names.wait, &names.stopped_epoch, &names.best_epoch, &names.best_value,
                                  &names.patience, &names.min_delta, &names.mode})
        state[n->handle()] = self.attr(*n);
    return state;
}

void define_early_stopping(nb::module_& m) {
    pyglue::class_builder cls(m, "EarlyStopping");
    cls.doc("Stop training once `patience` epochs in a row bring no improvement of the monitored value by more\n"
            "than `min_delta`; optionally keep the weights given with the best value.")
        .def("__init__",
             {"self", {"patience", nb::int_(10)}, {"min_delta", nb::float_(0.0)}, {"mode", nb::str("min")},
              {"restore_best_weights", nb::bool_(true)}, {"baseline", nb::none()}, {"verbose", nb::bool_(true)}},
             early_init)
        .def("should_stop", {"self", "epoch", "current_value", {"weights", nb::none()}}, should_stop,
             "Record this epoch's value; True when training should stop now.")
        .def("_is_improvement", {"self", "current_value"}, is_improvement,
             "Whether `current_value` beats `best_value` by more than `min_delta`.")
        .def("get_best_weights", {"self"}, [](nb::handle self) { return self.attr(names.best_weights); },
             "The weights kept with the best value, or None.")
        .def("reset", {"self"}, early_reset, "Return the progress state to that of a fresh object.")
        .def("get_state", {"self"}, get_state,
             "A new dict of wait, stopped_epoch, best_epoch, best_value, patience, min_delta and mode.");
    cls.finish();
}

}  // namespace

NB_MODULE(stop_criteria, m) {
    m.doc() = "Stop criteria for a training loop: patience-based early stopping.";
    m.attr("logger") = logger.object();
    define_early_stopping(m);
}
