// korvane.ml.schedulers: learning-rate schedulers behind one abstract contract, and their factory.
//
// Invariants:
// - Every setting is an ordinary instance attribute, read again at each step, so a user's assignment takes
//   effect (with Python's own errors for unsuitable values).
// - Rates are computed with Python's number protocol in the documented evaluation order, so results are the
//   same doubles Python gives and division by zero, overflow of a power and floor division behave as in Python.
// - A step without a position advances `step_count` before anything is computed: a failing step leaves the
//   counter advanced and `current_lr` unchanged.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Computes learning rates from a position in training, or for ReduceLROnPlateau from a metric, and
// keeps the rate in force in `current_lr`. The position-driven schedulers share one path:
// position_of picks the given position or the counter, the class's formula turns it into a rate,
// and finish_exact or finish_close logs a change and stores the result. WarmupScheduler can pass
// later positions on to another scheduler, and create_scheduler finds a class by its name in the
// module. At load time the abstract base has to be defined before the classes that inherit from
// it.
pyglue::logger logger("korvane.ml.schedulers");
pyglue::module_ref this_module;
// Serves as the metaclass of the base and its subclasses; it enforces that `step` is implemented.
pyglue::kept<> abc_meta;
// Set by define_lr_scheduler and used by `subclass` as the base class.
pyglue::kept<> lr_scheduler;
pyglue::kept<> math_floor;

// Python arithmetic on number objects.

// The position of a position-driven step: the one given, or the counter, which then advances.
nb::object position_of(nb::handle self, const std::optional<nb::int_>& given) {
    // An explicit position leaves the counter alone, so a later call without one resumes from
    // where the counter stood.
    if (given) return *given;
    nb::object count = self.attr("step_count"_n);
    // The old count is returned and the new one stored: with step_count 3 the step is computed for
    // position 3 and the counter becomes 4. The first step after construction or a reset is
    // therefore position 0.
    self.attr("step_count"_n) = pyglue::add(count, nb::int_(1));
    return count;
}

// "<word> <position>: LR <old:.6f> -> <new:.6f>"
std::string change_line(const char* word, nb::handle position, nb::handle old_lr, nb::handle new_lr) {
    return std::string(word) + " " + pyglue::str(position) + ": LR " + pyglue::format(old_lr, ".6f") + " -> " +
           pyglue::format(new_lr, ".6f");
}

// Stores and returns the new rate after the change line of a schedule whose change test is |new - old| > 1e-8.
nb::object finish_close(nb::handle self, const char* word, nb::handle position, nb::object new_lr, int level) {
    nb::object old_lr = self.attr("current_lr"_n);
    // The tolerance keeps rounding noise out of the log; the new rate is stored below whether or
    // not it was logged. `verbose` is consulted only after a real change, and a NaN difference
    // fails the comparison, so it is not logged.
    if (std::fabs(pyglue::to_float(new_lr) - pyglue::to_float(old_lr)) > 1e-8 &&
        pyglue::to_bool(self.attr("verbose"_n)))
        logger.log(level, change_line(word, position, old_lr, new_lr));
    // Stored last, so an error while comparing or logging leaves the previous rate in force.
    self.attr("current_lr"_n) = new_lr;
    return self.attr("current_lr"_n);
}

// ------------------------------------------------------------------ LRScheduler

void base_init(nb::handle self, double initial_lr, bool verbose) {
    // The conversions make `initial_lr` a Python float even when the caller passed an integer.
    // Subclass constructors call this function directly, and some pass a rate other than their own
    // argument: CyclicLR its `base_lr`, OneCycleLR a quotient and WarmupScheduler 0.
    self.attr("initial_lr"_n) = nb::float_(initial_lr);
    self.attr("verbose"_n) = nb::bool_(verbose);
    self.attr("current_lr"_n) = self.attr("initial_lr"_n);
    self.attr("step_count"_n) = nb::int_(0);
}

// Restores only the two values held by the base. State added by a subclass, such as `best_metric`
// and `num_bad_epochs`, and the counter of a wrapped base scheduler are not touched.
void reset(nb::handle self) {
    self.attr("current_lr"_n) = self.attr("initial_lr"_n);
    self.attr("step_count"_n) = nb::int_(0);
}

// The empty body of `step` is only a placeholder: being abstract under ABCMeta, it makes Python
// refuse to instantiate the base, or a subclass that does not define `step`.
void define_lr_scheduler(nb::module_& m) {
    pyglue::class_builder cls(m, "LRScheduler");
    cls.doc(
           "Base of the learning-rate schedulers: the start rate, the rate in force, a counter of steps taken\n"
           "without an explicit position and a verbosity flag. `step` is abstract.")
        .def("__init__", {"self", "initial_lr", {"verbose", nb::bool_(false)}}, base_init)
        .def(
            "step", {"self", {"epoch", nb::none()}}, [](nb::handle, std::optional<nb::int_>) {},
            "Compute, store and return the rate for `epoch` (the counter when omitted).", pyglue::abstract)
        .def("reset", {"self"}, reset, "Return `current_lr` to `initial_lr` and `step_count` to 0.")
        .def("get_lr", {"self"}, [](nb::handle self) { return self.attr("current_lr"_n); }, "The rate in force.");
    lr_scheduler = cls.finish({}, abc_meta.handle());
}

// Needs `lr_scheduler` to be set already. The common base makes isinstance checks against
// LRScheduler hold for each class finished here.
nb::object subclass(pyglue::class_builder& cls) { return cls.finish({lr_scheduler.handle()}, abc_meta.handle()); }

// ------------------------------------------------------------------ StepLR, ExponentialLR

void step_lr_init(nb::handle self, double initial_lr, nb::int_ step_size, double gamma, bool verbose) {
    base_init(self, initial_lr, verbose);
    self.attr("step_size"_n) = step_size;
    self.attr("gamma"_n) = nb::float_(gamma);
    // The values are read back from the attributes, so the log shows what was stored. This line is
    // logged whatever `verbose` says; the flag governs only the lines about rate changes.
    logger.info("Initialized StepLR: initial_lr=" + pyglue::str(self.attr("initial_lr"_n)) + ", step_size=" +
                pyglue::str(self.attr("step_size"_n)) + ", gamma=" + pyglue::str(self.attr("gamma"_n)));
}

// Exact-inequality change test, info level.
nb::object finish_exact(nb::handle self, nb::handle position, nb::object new_lr) {
    nb::object old_lr = self.attr("current_lr"_n);
    // Without a tolerance, even a change in the last bit counts. The decay schedules suit this:
    // within one StepLR plateau the same computation gives the same double, so nothing is logged.
    if (pyglue::to_float(new_lr) != pyglue::to_float(old_lr) && pyglue::to_bool(self.attr("verbose"_n)))
        logger.info(change_line("Epoch", position, old_lr, new_lr));
    self.attr("current_lr"_n) = new_lr;
    return self.attr("current_lr"_n);
}

// Example: initial_lr 0.1, gamma 0.1, step_size 10 and epoch 25 give 25 // 10 = 2 and 0.1 * 0.1 **
// 2, about 0.001. Epochs 20 to 29 share that rate. A step_size of 0 raises ZeroDivisionError.
nb::object step_lr_step(nb::handle self, std::optional<nb::int_> epoch) {
    nb::object e = position_of(self, epoch);
    nb::object decay_steps = pyglue::floor_divide(e, self.attr("step_size"_n));
    nb::object new_lr = pyglue::multiply(self.attr("initial_lr"_n), pyglue::power(self.attr("gamma"_n), decay_steps));
    return finish_exact(self, e, new_lr);
}

void exponential_init(nb::handle self, double initial_lr, double gamma, bool verbose) {
    // Written as a negated comparison so that NaN, which fails every ordering test, is refused
    // along with negative rates. It comes before base_init, so a refused object has none of its
    // attributes set. Zero and infinity pass.
    if (!(initial_lr >= 0.0))
        pyglue::raise(PyExc_ValueError,
                      "initial_lr must be a non-negative number, got " + pyglue::float_repr(initial_lr));
    base_init(self, initial_lr, verbose);
    self.attr("gamma"_n) = nb::float_(gamma);
    logger.info("Initialized ExponentialLR: initial_lr=" + pyglue::str(self.attr("initial_lr"_n)) +
                ", gamma=" + pyglue::str(self.attr("gamma"_n)));
}

// Example: initial_lr 0.1, gamma 0.9 and epoch 2 give 0.1 * 0.81 = 0.081. The rate is computed
// from the start rate, not from the previous one, so epochs can be repeated or skipped without
// accumulating error. A power too large for a double, such as 2.0 ** 1024, raises OverflowError.
nb::object exponential_step(nb::handle self, std::optional<nb::int_> epoch) {
    nb::object e = position_of(self, epoch);
    nb::object new_lr = pyglue::multiply(self.attr("initial_lr"_n), pyglue::power(self.attr("gamma"_n), e));
    return finish_exact(self, e, new_lr);
}

// Both classes use finish_exact and differ only in the exponent: whole periods of `step_size` for
// one, the epoch itself for the other.
void define_decay(nb::module_& m) {
    pyglue::class_builder step(m, "StepLR");
    step.doc("Multiply the start rate by `gamma` once every `step_size` epochs.")
        .def("__init__", {"self", "initial_lr", "step_size", {"gamma", nb::float_(0.1)}, {"verbose", nb::bool_(false)}},
             step_lr_init)
        .def("step", {"self", {"epoch", nb::none()}}, step_lr_step,
             "initial_lr * gamma ** (epoch // step_size) for `epoch` (the counter when omitted).");
    subclass(step);

    pyglue::class_builder expo(m, "ExponentialLR");
    expo.doc(
            "Multiply the start rate by `gamma` every epoch. A negative or NaN `initial_lr` is refused with "
            "ValueError.")
        .def("__init__", {"self", "initial_lr", {"gamma", nb::float_(0.95)}, {"verbose", nb::bool_(false)}},
             exponential_init)
        .def("step", {"self", {"epoch", nb::none()}}, exponential_step,
             "initial_lr * gamma ** epoch for `epoch` (the counter when omitted).");
    subclass(expo);
}

// ------------------------------------------------------------------ CosineAnnealingLR

void cosine_init(nb::handle self, double initial_lr, nb::int_ t_max, double eta_min, bool verbose) {
    base_init(self, initial_lr, verbose);
    self.attr("T_max"_n) = t_max;
    self.attr("eta_min"_n) = nb::float_(eta_min);
    logger.info("Initialized CosineAnnealingLR: initial_lr=" + pyglue::str(self.attr("initial_lr"_n)) +
                ", T_max=" + pyglue::str(self.attr("T_max"_n)) + ", eta_min=" + pyglue::str(self.attr("eta_min"_n)));
}

// Example: initial_lr 0.1, eta_min 0 and T_max 100 give 0.1 at epoch 0, 0.05 at epoch 50, where
// the cosine is 0, and 0 at epoch 100; from there the rate climbs back to 0.1 at epoch 200.
nb::object cosine_step(nb::handle self, std::optional<nb::int_> epoch) {
    nb::object e = position_of(self, epoch);
    nb::object eta_min = self.attr("eta_min"_n);
    nb::object d = pyglue::subtract(self.attr("initial_lr"_n), eta_min);
    // pi is multiplied by the epoch before the division; the other order can round to a different
    // double. A T_max of 0 raises ZeroDivisionError here, after the counter has advanced.
    nb::object a = pyglue::true_divide(pyglue::multiply(nb::float_(M_PI), e), self.attr("T_max"_n));
    nb::object w = pyglue::add(nb::int_(1), nb::float_(std::cos(pyglue::to_float(a))));
    nb::object p = pyglue::true_divide(pyglue::multiply(d, w), nb::int_(2));
    return finish_close(self, "Epoch", e, pyglue::add(eta_min, p), pyglue::logger::INFO);
}

// The default of `eta_min` is an integer in the Python signature but reaches the constructor as a
// double, so the attribute holds 0.0.
void define_cosine(nb::module_& m) {
    pyglue::class_builder cls(m, "CosineAnnealingLR");
    cls.doc("Cosine wave from `initial_lr` down to `eta_min` over `T_max` epochs, repeating every 2 * T_max.")
        .def("__init__", {"self", "initial_lr", "T_max", {"eta_min", nb::int_(0)}, {"verbose", nb::bool_(false)}},
             cosine_init)
        .def("step", {"self", {"epoch", nb::none()}}, cosine_step,
             "eta_min + (initial_lr - eta_min) * (1 + cos(pi * epoch / T_max)) / 2.");
    subclass(cls);
}

// ------------------------------------------------------------------ CyclicLR

void cyclic_init(nb::handle self, double base_lr, double max_lr, nb::int_ step_size, nb::str mode, double gamma,
                 bool verbose) {
    // `base_lr` is kept twice: as `initial_lr`, which `reset` returns to, and as `base_lr`, which
    // the formula reads. Assigning one later does not change the other.
    base_init(self, base_lr, verbose);
    self.attr("base_lr"_n) = nb::float_(base_lr);
    self.attr("max_lr"_n) = nb::float_(max_lr);
    self.attr("step_size"_n) = step_size;
    // The mode is stored as given; an unknown one is reported by `step`, which compares the
    // attribute anew each time.
    self.attr("mode"_n) = mode;
    self.attr("gamma"_n) = nb::float_(gamma);
    logger.info("Initialized CyclicLR: base_lr=" + pyglue::str(self.attr("base_lr"_n)) +
                ", max_lr=" + pyglue::str(self.attr("max_lr"_n)) +
                ", step_size=" + pyglue::str(self.attr("step_size"_n)) + ", mode=" + pyglue::str(self.attr("mode"_n)));
}

// Example: base_lr 0.1, max_lr 0.5, step_size 10 in "triangular" mode. Iteration 5 has cycle 1 and
// x = |0.5 - 2 + 1| = 0.5, so the rate is 0.1 + 0.4 * 0.5 = 0.3. Iteration 10 has x = 0 and
// reaches 0.5; iteration 20 opens cycle 2 with x = 1 and is back at 0.1.
nb::object cyclic_step(nb::handle self, std::optional<nb::int_> iteration) {
    nb::object it = position_of(self, iteration);
    nb::object step_size = self.attr("step_size"_n);
    nb::object q = pyglue::true_divide(it, pyglue::multiply(nb::int_(2), step_size));
    // Cycles are numbered from 1. math.floor returns an int, which keeps the exponent used by
    // "triangular2" a whole number.
    nb::object cycle = math_floor(pyglue::add(nb::int_(1), q));
    // The distance from the cycle's peak in units of step_size: 1 at either end of a cycle, 0 in
    // the middle.
    nb::object x = pyglue::absolute(pyglue::add(
        pyglue::subtract(pyglue::true_divide(it, step_size), pyglue::multiply(nb::int_(2), cycle)), nb::int_(1)));
    nb::object mode = self.attr("mode"_n);
    // Scales the height of the triangle, not the base rate. "triangular2" halves it with each
    // cycle: in the example above, the peak at iteration 30 is in cycle 2, so the scale is 1/2 and
    // the rate 0.1 + 0.4 * 0.5 = 0.3. "exp_range" shrinks or grows it with every iteration
    // instead.
    nb::object scale;
    if (mode.equal(nb::str("triangular")))
        scale = nb::float_(1.0);
    else if (mode.equal(nb::str("triangular2")))
        scale = pyglue::true_divide(nb::int_(1), pyglue::power(nb::int_(2), pyglue::subtract(cycle, nb::int_(1))));
    else if (mode.equal(nb::str("exp_range")))
        scale = pyglue::power(self.attr("gamma"_n), it);
    else
        pyglue::raise(PyExc_ValueError, "Unsupported mode: " + pyglue::str(mode));
    nb::object one_minus = pyglue::subtract(nb::int_(1), x);
    // Clamps the factor at 0, so a value of x slightly above 1 from rounding cannot push the rate
    // past the base.
    nb::object mfac = pyglue::less(nb::int_(0), one_minus) ? one_minus : nb::object(nb::int_(0));
    nb::object base = self.attr("base_lr"_n);
    nb::object new_lr = pyglue::add(
        base, pyglue::multiply(pyglue::multiply(pyglue::subtract(self.attr("max_lr"_n), base), mfac), scale));
    return finish_close(self, "Iteration", it, new_lr, pyglue::logger::DEBUG);
}

void define_cyclic(nb::module_& m) {
    pyglue::class_builder cls(m, "CyclicLR");
    cls.doc("Triangular cycles between `base_lr` and `max_lr`, each 2 * step_size iterations long.")
        .def("__init__",
             {"self",
              "base_lr",
              "max_lr",
              "step_size",
              {"mode", nb::str("triangular")},
              {"gamma", nb::float_(1.0)},
              {"verbose", nb::bool_(false)}},
             cyclic_init)
        .def("step", {"self", {"iteration", nb::none()}}, cyclic_step,
             "The cyclic rate for `iteration` (the counter when omitted); ValueError for an unknown mode.");
    subclass(cls);
}

// ------------------------------------------------------------------ OneCycleLR

void one_cycle_init(nb::handle self, double max_lr, nb::int_ total_steps, double pct_start, double div_factor,
                    double final_div_factor, bool verbose) {
    base_init(self, max_lr / div_factor, verbose);  // a zero div_factor gives an infinite start rate
    self.attr("max_lr"_n) = nb::float_(max_lr);
    self.attr("total_steps"_n) = total_steps;
    self.attr("pct_start"_n) = nb::float_(pct_start);
    self.attr("div_factor"_n) = nb::float_(div_factor);
    self.attr("final_div_factor"_n) = nb::float_(final_div_factor);
    // The int conversion drops the fraction: 10 steps with pct_start 0.25 give 2.5, hence 2 steps
    // up and 8 down. Both lengths are fixed here, so assigning `total_steps` or `pct_start` later
    // does not move the peak; `step` reads `step_size_up` and `step_size_down`.
    self.attr("step_size_up"_n) = nb::int_(pyglue::multiply(total_steps, self.attr("pct_start"_n)));
    self.attr("step_size_down"_n) = pyglue::subtract(total_steps, self.attr("step_size_up"_n));
    logger.info("Initialized OneCycleLR: max_lr=" + pyglue::str(self.attr("max_lr"_n)) + ", total_steps=" +
                pyglue::str(self.attr("total_steps"_n)) + ", pct_start=" + pyglue::str(self.attr("pct_start"_n)));
}

// Example: max_lr 1.0, total_steps 10, pct_start 0.25 and the default factors start at 1 / 25 =
// 0.04. Iteration 1 gives 0.04 + 0.5 * 0.96 = 0.52, iteration 2 the peak 1.0, and iteration 6 is
// halfway down at 1 - 0.5 * 0.9999 = 0.50005. The counter starts at 0, so ten calls without a
// position end at iteration 9; the final rate belongs to iteration 10.
nb::object one_cycle_step(nb::handle self, std::optional<nb::int_> iteration) {
    nb::object it = position_of(self, iteration);
    nb::object up = self.attr("step_size_up"_n);
    nb::object max_lr = self.attr("max_lr"_n);
    nb::object new_lr;
    // The strict comparison gives the peak to the falling branch, where pct is 0. It also means
    // that with step_size_up 0 no position from 0 on divides by it.
    if (pyglue::less(it, up)) {
        nb::object initial = self.attr("initial_lr"_n);
        new_lr = pyglue::add(initial, pyglue::multiply(pyglue::true_divide(it, up), pyglue::subtract(max_lr, initial)));
    } else {
        // With step_size_down 0 the rise covers all positions before `total_steps`, and a step at
        // `total_steps` raises ZeroDivisionError here.
        nb::object pct = pyglue::true_divide(pyglue::subtract(it, up), self.attr("step_size_down"_n));
        nb::object final_lr = pyglue::true_divide(max_lr, self.attr("final_div_factor"_n));
        new_lr = pyglue::subtract(max_lr, pyglue::multiply(pct, pyglue::subtract(max_lr, final_lr)));
    }
    return finish_close(self, "Iteration", it, new_lr, pyglue::logger::DEBUG);
}

void define_one_cycle(nb::module_& m) {
    pyglue::class_builder cls(m, "OneCycleLR");
    cls.doc(
           "One linear rise from max_lr / div_factor to `max_lr` over int(total_steps * pct_start) iterations,\n"
           "then one linear fall to max_lr / final_div_factor at `total_steps`. Stepping past `total_steps` is\n"
           "the caller's error: the falling line goes on below the final rate and below zero.")
        .def("__init__",
             {"self",
              "max_lr",
              "total_steps",
              {"pct_start", nb::float_(0.3)},
              {"div_factor", nb::int_(25)},
              {"final_div_factor", nb::int_(10000)},
              {"verbose", nb::bool_(false)}},
             one_cycle_init)
        .def("step", {"self", {"iteration", nb::none()}}, one_cycle_step,
             "The one-cycle rate for `iteration` (the counter when omitted).");
    subclass(cls);
}

// ------------------------------------------------------------------ ReduceLROnPlateau

void plateau_init(nb::handle self, double initial_lr, nb::str mode, double factor, nb::int_ patience, double threshold,
                  double min_lr, bool verbose) {
    base_init(self, initial_lr, verbose);
    if (!mode.equal(nb::str("min")) && !mode.equal(nb::str("max")))
        pyglue::raise(PyExc_ValueError, "mode must be 'min' or 'max', got " + pyglue::str(mode));
    self.attr("mode"_n) = mode;
    self.attr("factor"_n) = nb::float_(factor);
    self.attr("patience"_n) = patience;
    self.attr("threshold"_n) = nb::float_(threshold);
    self.attr("min_lr"_n) = nb::float_(min_lr);
    // None marks that no metric has been seen yet; no start value has to be chosen to suit both
    // modes.
    self.attr("best_metric"_n) = nb::none();
    self.attr("num_bad_epochs"_n) = nb::int_(0);
    logger.info("Initialized ReduceLROnPlateau: initial_lr=" + pyglue::str(self.attr("initial_lr"_n)) +
                ", mode=" + pyglue::str(self.attr("mode"_n)) + ", factor=" + pyglue::str(self.attr("factor"_n)) +
                ", patience=" + pyglue::str(self.attr("patience"_n)));
}

// Driven by metrics alone, so `step_count` does not move. Example: patience 2, mode "min", factor
// 0.1, rate 0.01 and metrics 0.5, 0.6, 0.7: the first sets the best value, the second is one bad
// step, and the third is the second in a row and cuts the rate to about 0.001.
nb::object plateau_step(nb::handle self, double metric_value) {
    nb::object metric = nb::float_(metric_value);
    nb::object best = self.attr("best_metric"_n);
    if (best.is_none()) {
        self.attr("best_metric"_n) = metric;
        return self.attr("current_lr"_n);
    }
    nb::object threshold = self.attr("threshold"_n);
    // The threshold is an absolute margin, and the best value moves only on an improvement.
    // Example in "min" mode: with best 0.5 and threshold 1e-4, 0.49995 is a bad step and 0.5 stays
    // the mark, while 0.4998 counts. A NaN metric after a first ordinary one fails the comparison
    // and counts as bad.
    bool improved = self.attr("mode"_n).equal(nb::str("min")) ? pyglue::less(metric, pyglue::subtract(best, threshold))
                                                              : pyglue::less(pyglue::add(best, threshold), metric);
    if (improved) {
        self.attr("best_metric"_n) = metric;
        self.attr("num_bad_epochs"_n) = nb::int_(0);
    } else {
        self.attr("num_bad_epochs"_n) = pyglue::add(self.attr("num_bad_epochs"_n), nb::int_(1));
    }
    // The cut comes on the bad step that brings the count up to `patience`. With patience 0 the
    // test holds on every step after the first metric, improved or not.
    if (!pyglue::less(self.attr("num_bad_epochs"_n), self.attr("patience"_n))) {
        nb::object old_lr = self.attr("current_lr"_n);
        nb::object candidate = pyglue::multiply(old_lr, self.attr("factor"_n));
        nb::object min_lr = self.attr("min_lr"_n);
        if (pyglue::less(candidate, min_lr)) candidate = min_lr;
        // At the floor the candidate equals the current rate, so nothing is logged or stored and
        // the count keeps growing. Example: rate 1e-3, factor 0.1 and min_lr 5e-4 cut once to
        // 5e-4; the next candidate is raised to 5e-4 again and changes nothing.
        if (!candidate.equal(old_lr)) {
            if (pyglue::to_bool(self.attr("verbose"_n)))
                logger.info("Metric plateau detected. Reducing LR: " + pyglue::format(old_lr, ".6f") + " -> " +
                            pyglue::format(candidate, ".6f"));
            self.attr("current_lr"_n) = candidate;
            // A fresh count gives the new rate `patience` further bad steps before the next cut.
            self.attr("num_bad_epochs"_n) = nb::int_(0);
        }
    }
    return self.attr("current_lr"_n);
}

void define_plateau(nb::module_& m) {
    pyglue::class_builder cls(m, "ReduceLROnPlateau");
    cls.doc(
           "Cut the rate by `factor` (not below `min_lr`) once `patience` steps in a row bring no improvement\n"
           "of the metric by more than `threshold`. The first metric only sets the best value.")
        .def("__init__",
             {"self",
              "initial_lr",
              {"mode", nb::str("min")},
              {"factor", nb::float_(0.1)},
              {"patience", nb::int_(10)},
              {"threshold", nb::float_(1e-4)},
              {"min_lr", nb::float_(1e-7)},
              {"verbose", nb::bool_(false)}},
             plateau_init)
        .def("step", {"self", "metric"}, plateau_step, "Take a metric value and return the rate in force.");
    subclass(cls);
}

// ------------------------------------------------------------------ WarmupScheduler

void warmup_init(nb::handle self, double target_lr, nb::int_ warmup_steps, nb::handle base_scheduler, bool verbose) {
    // The start rate is 0, so `get_lr` returns 0 until the first step and again after a reset.
    base_init(self, 0.0, verbose);
    self.attr("target_lr"_n) = nb::float_(target_lr);
    self.attr("warmup_steps"_n) = warmup_steps;
    // The scheduler object itself is kept, not a copy, so steps taken here also change the rate
    // that its other holders see.
    self.attr("base_scheduler"_n) = base_scheduler;
    logger.info("Initialized WarmupScheduler: target_lr=" + pyglue::str(self.attr("target_lr"_n)) +
                ", warmup_steps=" + pyglue::str(self.attr("warmup_steps"_n)));
}

// Example: target_lr 0.1 and warmup_steps 5 give 0.02 at position 0 and 0.1 at position 4;
// position 5 is the base scheduler's position 0. Adding 1 to the position keeps the first step
// from training at rate 0.
nb::object warmup_step(nb::handle self, std::optional<nb::int_> step) {
    nb::object pos = position_of(self, step);
    nb::object warmup_steps = self.attr("warmup_steps"_n);
    nb::object new_lr;
    if (pyglue::less(pos, warmup_steps)) {
        new_lr = pyglue::true_divide(pyglue::multiply(self.attr("target_lr"_n), pyglue::add(pos, nb::int_(1))),
                                     warmup_steps);
    } else {
        nb::object base = self.attr("base_scheduler"_n);
        // The base gets an explicit position, so its own counter stays still and only this
        // scheduler's counter matters. Its `step` must therefore accept a position as its
        // argument.
        new_lr = base.is_none() ? self.attr("target_lr"_n) : base.attr("step"_n)(pyglue::subtract(pos, warmup_steps));
    }
    return finish_close(self, "Step", pos, new_lr, pyglue::logger::DEBUG);
}

void define_warmup(nb::module_& m) {
    pyglue::class_builder cls(m, "WarmupScheduler");
    cls.doc(
           "Linear warm-up from target_lr / warmup_steps to `target_lr` over `warmup_steps` steps, then the\n"
           "base scheduler's rate for the position counted from the end of the warm-up (or `target_lr`).")
        .def("__init__",
             {"self", "target_lr", "warmup_steps", {"base_scheduler", nb::none()}, {"verbose", nb::bool_(false)}},
             warmup_init)
        .def("step", {"self", {"step", nb::none()}}, warmup_step,
             "The warm-up rate for `step` (the counter when omitted).");
    subclass(cls);
}

// ------------------------------------------------------------------ create_scheduler

struct factory_entry {
    // The name callers pass to create_scheduler, matched exactly and with case.
    const char* key;
    // Looked up as an attribute of this module, so it must equal the name the class was registered
    // under.
    const char* cls;
    // The constructor's parameter that receives the factory's `initial_lr`; it must match the name
    // in that class's signature.
    const char* rate_keyword;
};
constexpr factory_entry factory_table[] = {
    {"step", "StepLR", "initial_lr"},
    {"exponential", "ExponentialLR", "initial_lr"},
    {"cosine", "CosineAnnealingLR", "initial_lr"},
    {"cyclic", "CyclicLR", "base_lr"},
    {"onecycle", "OneCycleLR", "max_lr"},
    {"plateau", "ReduceLROnPlateau", "initial_lr"},
    {"warmup", "WarmupScheduler", "target_lr"},
};

// Example: create_scheduler("cyclic", 0.001, max_lr=0.01, step_size=10) calls CyclicLR with
// base_lr=0.001, max_lr=0.01 and step_size=10. Arguments that a class requires, such as `T_max`
// for "cosine", have to be among the caller's keywords.
nb::object create_scheduler(nb::str scheduler_type, double initial_lr, nb::dict kwargs) {
    for (const factory_entry& e : factory_table) {
        if (!scheduler_type.equal(nb::str(e.key))) continue;
        // The call's own keywords: the rate first under its keyword (kwargs can never hold "initial_lr", the
        // factory's own parameter), then the caller's; for the three special keys the rate then wins.
        nb::dict call_kwargs;
        call_kwargs[e.rate_keyword] = nb::float_(initial_lr);
        for (auto [k, v] : kwargs) call_kwargs[k] = v;
        call_kwargs[e.rate_keyword] = nb::float_(initial_lr);
        // Resolved at call time, so a class replaced in the module is the one that gets built.
        nb::object cls = this_module.attr(e.cls);
        return pyglue::apply(cls, nb::tuple(), call_kwargs);
    }
    std::string keys = "[";
    // The string starts as "[", so a length above 1 means an entry precedes and a comma is due.
    // The result reads like a Python list: ['step', 'exponential', ...].
    for (const factory_entry& e : factory_table) keys += std::string(keys.size() > 1 ? ", '" : "'") + e.key + "'";
    pyglue::raise(PyExc_ValueError,
                  "Unsupported scheduler type: " + pyglue::str(scheduler_type) + ". Supported: " + keys + "]");
}

void define_create_scheduler(nb::module_& m) {
    pyglue::def(m, "create_scheduler", {"scheduler_type", "initial_lr", "**kwargs"}, create_scheduler,
                "Build the scheduler of `scheduler_type` with `initial_lr` as its rate (base_lr, max_lr or\n"
                "target_lr for \"cyclic\", \"onecycle\" and \"warmup\") and `kwargs` for its constructor.");
}

}  // namespace

NB_MODULE(schedulers, m) {
    m.doc() = "Learning-rate schedulers for a training loop, and their factory.";
    this_module.bind(m);
    // The metaclass has to be in place before define_lr_scheduler, which passes it to the base
    // class.
    abc_meta = pyglue::import("abc").attr("ABCMeta"_n);
    math_floor = pyglue::import("math").attr("floor"_n);
    m.attr("logger"_n) = logger.object();
    // First of the class definitions, because it sets the base that the others hand to `subclass`.
    define_lr_scheduler(m);
    define_decay(m);
    define_cosine(m);
    define_cyclic(m);
    define_one_cycle(m);
    define_plateau(m);
    define_warmup(m);
    define_create_scheduler(m);
}
