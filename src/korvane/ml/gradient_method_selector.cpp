// korvane.ml.gradient_method_selector: per-step choice between the SPSA and the parameter-shift estimators.
//
// AdaptiveGradientOptimizer selects from live histories (warm-up, a periodic accuracy check, slow convergence,
// gradient noise); GradientMethodScheduler from a fixed list of (iteration, method) points. Both own one
// estimator of each kind on their backend and return the running estimator's result unchanged.
//
// Invariants:
// - A step selects before awaiting its estimator and records only after it returns: a failing estimator
//   leaves every history, `iteration` and `current_method` as they were.
// - Frozen indices reach the SPSA estimator as given and the parameter-shift engine as a list (None stays None).
// - The noise value of a step is |norm - previous noise value| (a steady norm g gives g, 0, g, 0, ...), so for
//   3 < g <= 6 the noise test fires every other step after warm-up, and every step for g > 6.
// - The convergence rate is minus the least-squares slope in its centred closed form (exact on 4, 3, 2, 1);
//   the statistics mean of the noise values is NumPy's own.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// These handles stay empty until module initialisation fills them. norm_of and new_methods depend
// on that, so the imports must run before an optimizer or scheduler is constructed.
pyglue::kept<> numpy;
pyglue::kept<> spsa_class;
pyglue::kept<> shift_class;
pyglue::logger logger("korvane.ml.gradient_method_selector");

// Ten recorded steps give both adaptive tests enough entries at their default arguments: the
// slow-convergence test needs six losses and the noise test three values. The accuracy checks fall
// on iterations 10, 20, 30 and so on.
constexpr int64_t warm_up = 10, check_period = 10;
constexpr size_t max_history = 50, statistics_window = 10;

// Called without an order or axis, NumPy's norm flattens its input and returns the Euclidean
// length, so the shape of the gradient array does not matter.
double norm_of(nb::handle v) { return pyglue::to_float(numpy.handle().attr("linalg"_n).attr("norm"_n)(v)); }

// Builds a fresh pair of estimators for each owner, so an optimizer and a scheduler on one backend
// do not share estimator objects. The keys must match the strings returned by select_method and
// used in schedule points, because both compute paths index this dict by method name.
nb::dict new_methods(nb::handle backend) {
    nb::dict methods;
    methods["spsa"] = spsa_class(backend);
    methods["parameter_shift"] = shift_class(backend);
    return methods;
}

std::vector<double> floats_of(nb::handle list) {
    std::vector<double> out;
    for (nb::handle v : list) out.push_back(pyglue::to_float(v));
    return out;
}

// Accepts None, sets, frozensets, lists and tuples, including their subclasses. A string or a
// generator is refused even though it is iterable. Only the container is checked, not its
// elements.
void check_frozen(nb::handle frozen) {
    PyObject* f = frozen.ptr();
    if (!frozen.is_none() && !PyAnySet_Check(f) && !PyList_Check(f) && !PyTuple_Check(f))
        pyglue::raise(PyExc_TypeError, "Argument 'frozen_indices' has incorrect type (expected set, got " +
                                           pyglue::type_name(frozen) + ")");
}

/// Keeps only the newest `cap` entries of a list, in place.
void trim(nb::handle list, size_t cap) {
    // Deletes from the front because new entries are appended at the back: with 51 entries and a
    // cap of 50 the slice 0 to 1 goes. The list object itself survives, so other references to it
    // see the trimmed contents.
    const Py_ssize_t n = Py_ssize_t(nb::len(list));
    if (n > Py_ssize_t(cap) && PySequence_DelSlice(list.ptr(), 0, n - Py_ssize_t(cap)) < 0) throw nb::python_error();
}

// ------------------------------------------------------------------ AdaptiveGradientOptimizer

void optimizer_init(nb::handle self, nb::handle backend, std::string initial_method, bool enable_adaptation) {
    self.attr("backend"_n) = backend;
    self.attr("enable_adaptation"_n) = nb::bool_(enable_adaptation);
    self.attr("methods"_n) = new_methods(backend);
    // The initial method decides a step only while adaptation is off. With adaptation on,
    // select_method never reads current_method, and the first completed step overwrites it.
    self.attr("current_method"_n) = nb::str(initial_method.c_str());
    self.attr("method_history"_n) = nb::list();
    self.attr("iteration"_n) = nb::int_(0);
    self.attr("convergence_history"_n) = nb::list();
    self.attr("gradient_variance_history"_n) = nb::list();
    logger.info("Initialized gradient method selector with method: " + initial_method);
}

// The arguments are owning objects taken by value because the coroutine suspends at the await and
// must keep them alive until it resumes.
pyglue::task run_step(nb::object self, nb::object circuit_builder, nb::object loss_function, nb::object parameters,
                      nb::object frozen_indices, nb::int_ shots) {
    // The selection methods are called through self, so an override in a Python subclass takes
    // effect. With adaptation off, current_method is reused, which is how force_method pins its
    // choice.
    nb::object method = pyglue::to_bool(self.attr("enable_adaptation"_n)) ? nb::object(self.attr("_select_method"_n)())
                                                                          : nb::object(self.attr("current_method"_n));
    nb::object estimator = nb::object(self.attr("methods"_n))[method];
    nb::object awaitable;
    if (method.equal(nb::str("spsa"))) {
        awaitable =
            estimator.attr("estimate_gradient"_n)(circuit_builder, loss_function, parameters, nb::arg("shots") = shots,
                                                  nb::arg("frozen_indices") = frozen_indices);
    } else {
        // A set is turned into a list in its own iteration order. Shots go to the SPSA call alone;
        // the parameter-shift call receives no shot count.
        nb::object frozen = frozen_indices.is_none() ? nb::none() : nb::object(pyglue::list_of(frozen_indices));
        awaitable = estimator.attr("compute_gradients"_n)(circuit_builder, loss_function, parameters,
                                                          nb::arg("frozen_indices") = frozen);
    }
    // State advances after this point, so a second step started on the same optimizer while this
    // one is suspended selects from the same iteration and histories.
    nb::object result = co_await pyglue::await(awaitable);
    nb::cast<nb::list>(self.attr("method_history"_n)).append(method);
    self.attr("current_method"_n) = method;
    self.attr("iteration"_n) = pyglue::add(self.attr("iteration"_n), nb::int_(1));
    // Reads function_value and gradients from the result, so an estimator's return value must
    // provide both attributes whichever method ran.
    self.attr("_update_adaptation_state"_n)(result);
    // The level test comes first because building the message computes the gradient norm a second
    // time.
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Iteration " + pyglue::str(self.attr("iteration"_n)) + ": Used " + pyglue::str(method) +
                     ", loss=" + pyglue::format(result.attr("function_value"_n), ".4f") +
                     ", ||\xe2\x88\x87||=" + pyglue::format_float(norm_of(result.attr("gradients"_n)), ".4f"));
    co_return result;
}

pyglue::task optimizer_compute(nb::object self, nb::object circuit_builder, nb::object loss_function,
                               nb::object parameters, nb::object frozen_indices, nb::int_ shots) {
    // This wrapper is a plain function, not a coroutine, so the type check runs before run_step is
    // created and before a method is selected.
    check_frozen(frozen_indices);
    return run_step(self, circuit_builder, loss_function, parameters, frozen_indices, shots);
}

// The iteration is the number of completed steps, and the tests run in order of priority, with the
// first match winning. Nothing is stored here, so a switch to parameter shift lasts one step and
// the next step is judged afresh.
std::string select_method(nb::handle self) {
    const int64_t iteration = pyglue::to_int(self.attr("iteration"_n), "iteration");
    // Must precede the periodic check: 0 % 10 is 0, so without this return the very first step
    // would use parameter shift. Iterations 0 to 9 end here.
    if (iteration < warm_up) return "spsa";
    if (iteration % check_period == 0) {
        logger.info("Iteration " + std::to_string(iteration) + ": Using parameter shift for accuracy check");
        return "parameter_shift";
    }
    if (pyglue::to_bool(self.attr("_is_converging_slowly"_n)())) {
        logger.info("Slow convergence detected, switching to parameter shift");
        return "parameter_shift";
    }
    if (pyglue::to_bool(self.attr("_gradients_too_noisy"_n)())) {
        logger.info("High gradient variance, using parameter shift");
        return "parameter_shift";
    }
    return "spsa";
}

bool is_converging_slowly(nb::handle self, int64_t window) {
    const std::vector<double> losses = floats_of(self.attr("convergence_history"_n));
    // Demands one loss more than the window although the comparison reads only the newest `window`
    // entries. With the default of 5, six losses are needed.
    if (int64_t(losses.size()) < window + 1) return false;
    // A window of 1 would compare the newest loss with itself and always look slow, while zero or
    // a negative window would index outside the vector.
    if (window < 2) return false;
    // With a window of 5 this is the fifth loss from the end, so the improvement spans four steps.
    const double oldest = losses[losses.size() - size_t(window)], newest = losses.back();
    // The absolute value keeps the sign right for negative losses: from -1.0 to -1.1 gives about
    // 0.1. The small constant avoids division by zero when the oldest loss is 0. A fall from 1.0
    // to 0.995 gives 0.005, which counts as slow, and so does a rising loss, whose improvement is
    // negative.
    const double improvement = (oldest - newest) / (std::fabs(oldest) + 1e-8);
    return improvement < 0.01;
}

bool gradients_too_noisy(nb::handle self, double threshold) {
    const std::vector<double> noise = floats_of(self.attr("gradient_variance_history"_n));
    if (noise.size() < 3) return false;
    double sum = 0.0;
    for (size_t i = noise.size() - 3; i < noise.size(); ++i) sum += noise[i];
    // Noise values 4, 0, 4 average 2.67 and exceed the default threshold of 2.0; one step later 0,
    // 4, 0 averages 1.33 and does not.
    return sum / 3.0 > threshold;
}

void update_adaptation_state(nb::handle self, nb::handle result) {
    nb::object losses = self.attr("convergence_history"_n), noise = self.attr("gradient_variance_history"_n);
    nb::cast<nb::list>(losses).append(result.attr("function_value"_n));
    const double grad_norm = norm_of(result.attr("gradients"_n));
    double value = grad_norm;
    // The current loss is already appended, so a length of 1 means the first step, which stores
    // its plain norm. Later steps subtract the previous noise value, not the previous norm: norms
    // 5, 4, 6 store 5, then |4 - 5| = 1, then |6 - 1| = 5.
    if (nb::len(losses) >= 2) {
        const size_t n = nb::len(noise);
        const double p = n ? std::fabs(pyglue::to_float(nb::cast<nb::list>(noise)[n - 1])) : 0.0;
        value = std::fabs(grad_norm - p);
    }
    nb::cast<nb::list>(noise).append(nb::float_(value));
    trim(losses, max_history);
    trim(noise, max_history);
}

double estimate_convergence_rate(nb::handle self) {
    const std::vector<double> all = floats_of(self.attr("convergence_history"_n));
    // Two points are the minimum for a slope; with a single loss the denominator below would be
    // zero.
    if (all.size() < 2) return 0.0;
    const size_t n = std::min(all.size(), statistics_window);
    const double* y = all.data() + (all.size() - n);
    // The x values are the positions 0 to n - 1, whose mean is (n - 1) / 2. For losses 4, 3, 2, 1
    // that is 1.5 and the loss mean is 2.5, so num is -5, den is 5 and the rate is 1.0. A positive
    // rate means falling losses.
    const double k_mean = double(n - 1) / 2.0;
    double y_sum = 0.0;
    for (size_t i = 0; i < n; ++i) y_sum += y[i];
    const double y_mean = y_sum / double(n);
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < n; ++i) {
        num += (double(i) - k_mean) * (y[i] - y_mean);
        den += (double(i) - k_mean) * (double(i) - k_mean);
    }
    // Subtracting from 0.0 instead of negating makes flat losses report 0.0 rather than -0.0.
    return 0.0 - num / den;
}

nb::dict optimizer_statistics(nb::handle self) {
    nb::dict counts;
    // The method history is not trimmed like the other two lists, so the counts cover each
    // completed step since construction or the last reset. A method that has not run has no entry.
    for (nb::handle m : self.attr("method_history"_n)) {
        nb::object seen = pyglue::find_item(counts, m);
        counts[m] = seen.is_valid() ? pyglue::add(seen, nb::int_(1)) : nb::object(nb::int_(1));
    }
    nb::object noise = self.attr("gradient_variance_history"_n);
    const Py_ssize_t n = Py_ssize_t(nb::len(noise));
    // Stays the integer 0 while no noise has been recorded, which also avoids asking NumPy for the
    // mean of an empty slice.
    nb::object variance = nb::int_(0);
    if (n > 0) {
        nb::object newest = pyglue::slice(
            noise, nb::int_(n > Py_ssize_t(statistics_window) ? n - Py_ssize_t(statistics_window) : 0), nb::int_(n));
        variance = nb::float_(pyglue::to_float(numpy.handle().attr("mean"_n)(newest)));
    }
    nb::dict out;
    out["iteration"] = self.attr("iteration"_n);
    out["current_method"] = self.attr("current_method"_n);
    out["method_counts"] = counts;
    out["convergence_rate"] = self.attr("_estimate_convergence_rate"_n)();
    out["gradient_variance"] = variance;
    out["adaptation_enabled"] = self.attr("enable_adaptation"_n);
    return out;
}

// Leaves current_method and enable_adaptation alone, so a method pinned by force_method stays
// pinned after a reset. The lists are emptied in place rather than replaced.
void optimizer_reset(nb::handle self) {
    self.attr("iteration"_n) = nb::int_(0);
    nb::cast<nb::list>(self.attr("method_history"_n)).clear();
    nb::cast<nb::list>(self.attr("convergence_history"_n)).clear();
    nb::cast<nb::list>(self.attr("gradient_variance_history"_n)).clear();
    for (auto [name, estimator] : nb::cast<nb::dict>(self.attr("methods"_n))) {
        nb::object reset = pyglue::find_attr(estimator, "reset"_n);
        if (reset.is_valid()) reset();
    }
    logger.info("Reset gradient method selector");
}

void force_method(nb::handle self, std::string method) {
    nb::str name(method.c_str());
    // The name is checked before either attribute changes, so an unknown method leaves the
    // optimizer as it was.
    if (!pyglue::find_item(self.attr("methods"_n), name).is_valid())
        pyglue::raise(PyExc_ValueError, "Unknown method: " + method);
    self.attr("current_method"_n) = name;
    self.attr("enable_adaptation"_n) = nb::bool_(false);
    logger.info("Forced gradient method to: " + method);
}

// Histories and iteration are kept, including what was recorded while a method was forced, so the
// next selection works from them at once.
void enable_auto_adaptation(nb::handle self) {
    self.attr("enable_adaptation"_n) = nb::bool_(true);
    logger.info("Enabled automatic method adaptation");
}

// The defaults registered here are the live settings: select_method calls both tests without
// arguments, so the window of 5 and the threshold of 2.0 come from these entries. The underscored
// names must match the attribute lookups made through self.
void define_optimizer(nb::module_& m) {
    pyglue::class_builder cls(m, "AdaptiveGradientOptimizer");
    cls.doc(
           "Chooses SPSA or parameter shift for every step: SPSA through a ten-step warm-up, parameter shift on\n"
           "every tenth step and for one step whenever the losses converge slowly or the gradient norms are noisy.\n\n"
           "Noise values follow |norm - previous noise value|: a steady norm g gives g, 0, g, 0, ..., so after\n"
           "warm-up parameter shift runs every other step for 3 < g <= 6 and every step for g > 6.")
        .def("__init__",
             {"self", "backend", {"initial_method", nb::str("spsa")}, {"enable_adaptation", nb::bool_(true)}},
             optimizer_init)
        .def("compute_gradients",
             {"self",
              "circuit_builder",
              "loss_function",
              "parameters",
              {"frozen_indices", nb::none()},
              {"shots", nb::int_(1000)}},
             optimizer_compute, "One step on the selected estimator; its result unchanged.")
        .def("_select_method", {"self"}, select_method, "The method of the next adaptive step.")
        .def("_is_converging_slowly", {"self", {"window", nb::int_(5)}}, is_converging_slowly,
             "Relative improvement over the newest window losses below 0.01.")
        .def("_gradients_too_noisy", {"self", {"threshold", nb::float_(2.0)}}, gradients_too_noisy,
             "Mean of the newest three noise values above threshold.")
        .def("_update_adaptation_state", {"self", "result"}, update_adaptation_state,
             "Record the step's loss and noise value (at most 50 of each).")
        .def("get_statistics", {"self"}, optimizer_statistics, "Counts, convergence rate and noise of the run.")
        .def("_estimate_convergence_rate", {"self"}, estimate_convergence_rate,
             "Minus the least-squares slope of the newest ten losses.")
        .def("reset", {"self"}, optimizer_reset, "Histories emptied and estimators with a reset reset.")
        .def("force_method", {"self", "method"}, force_method, "Pin one method and turn adaptation off.")
        .def("enable_auto_adaptation", {"self"}, enable_auto_adaptation, "Turn adaptation back on.");
    cls.finish();
}

// ------------------------------------------------------------------ GradientMethodScheduler

nb::tuple schedule_point(nb::handle threshold, nb::handle method) {
    if (!PyUnicode_Check(method.ptr()))
        pyglue::raise(PyExc_TypeError,
                      "Argument 'method' has incorrect type (expected str, got " + pyglue::type_name(method) + ")");
    if (!PyLong_Check(threshold.ptr()) && !PyFloat_Check(threshold.ptr()))
        pyglue::raise(PyExc_TypeError, "Argument 'iteration' has incorrect type (expected int, got " +
                                           pyglue::type_name(threshold) + ")");
    // A float threshold is truncated to an integer, so 50.7 becomes 50; NaN or an infinity raises
    // during the conversion.
    return nb::make_tuple(nb::int_(nb::borrow(threshold)), method);
}

// Returns a new list and leaves the input untouched. Tuples sort by threshold and then by method
// name, so for equal thresholds "spsa" lands after "parameter_shift" and wins, because the
// scheduler takes the last point reached.
nb::list sorted_schedule(nb::handle points) {
    nb::list out;
    for (nb::handle point : points) {
        nb::object pair = pyglue::tuple_of(point);
        if (nb::len(pair) != 2) pyglue::raise(PyExc_ValueError, "A schedule point is a pair (iteration, method)");
        out.append(schedule_point(nb::tuple(pair)[0], nb::tuple(pair)[1]));
    }
    out.sort();
    return out;
}

void scheduler_init(nb::handle self, nb::handle backend, std::optional<nb::list> schedule) {
    nb::list points = schedule ? sorted_schedule(*schedule) : nb::list();
    // The defaults apply only when no schedule is given; an empty list stays empty. They are
    // written in sorted order and give SPSA for steps 0 to 49, parameter shift for 50 to 99 and
    // SPSA from 100 on.
    if (!schedule) {
        points.append(nb::make_tuple(0, "spsa"));
        points.append(nb::make_tuple(50, "parameter_shift"));
        points.append(nb::make_tuple(100, "spsa"));
    }
    self.attr("backend"_n) = backend;
    self.attr("schedule"_n) = points;
    self.attr("iteration"_n) = nb::int_(0);
    self.attr("methods"_n) = new_methods(backend);
}

pyglue::task scheduler_compute(nb::object self, nb::object circuit_builder, nb::object loss_function,
                               nb::object parameters, nb::dict kwargs) {
    nb::object schedule = self.attr("schedule"_n);
    nb::object first = pyglue::item(schedule, 0);
    nb::object method = first[1];
    nb::object iteration = self.attr("iteration"_n);
    // Relies on ascending order: each point reached replaces the earlier choice. At iteration 60
    // the default schedule passes 0 and 50 but not 100, leaving parameter_shift.
    for (nb::handle point : schedule) {
        const bool reached = pyglue::greater_equal(iteration, point[0]);
        if (reached) method = point[1];
    }
    nb::object estimator = nb::object(self.attr("methods"_n))[method];
    nb::object call = method.equal(nb::str("spsa")) ? nb::object(estimator.attr("estimate_gradient"_n))
                                                    : nb::object(estimator.attr("compute_gradients"_n));
    // The keyword options go to whichever estimator is chosen, without the frozen-index check or
    // list conversion done by the optimizer, so they must suit that estimator's method.
    nb::object awaitable = pyglue::apply(call, nb::make_tuple(circuit_builder, loss_function, parameters), kwargs);
    nb::object result = co_await pyglue::await(awaitable);
    // Counts completed steps only: if the estimator raises, this line is not reached and the next
    // call uses the same schedule position.
    self.attr("iteration"_n) = pyglue::add(self.attr("iteration"_n), nb::int_(1));
    co_return result;
}

void add_schedule_point(nb::handle self, nb::handle iteration, nb::handle method) {
    nb::tuple point = schedule_point(iteration, method);
    nb::list points = nb::cast<nb::list>(self.attr("schedule"_n));
    // Works on a validated copy and assigns it last, so an error in checking or sorting leaves the
    // current schedule in place.
    nb::list updated = sorted_schedule(points);
    updated.append(point);
    updated.sort();
    self.attr("schedule"_n) = updated;
    logger.info("Added schedule point: iteration " + pyglue::str(point[0]) + " -> " + pyglue::str(method));
}

void define_scheduler(nb::module_& m) {
    pyglue::class_builder cls(m, "GradientMethodScheduler");
    cls.doc(
           "Chooses each step's gradient method from sorted (iteration, method) points: the last point whose\n"
           "threshold the completed step count has reached, the first point's method before any.")
        .def("__init__", {"self", "backend", {"schedule", nb::none()}}, scheduler_init)
        .def("compute_gradients", {"self", "circuit_builder", "loss_function", "parameters", "**kwargs"},
             scheduler_compute, "One step on the scheduled estimator; options are passed on unchanged.")
        .def("add_schedule_point", {"self", "iteration", "method"}, add_schedule_point,
             "Add a point and keep the schedule sorted.");
    cls.finish();
}

}  // namespace

NB_MODULE(gradient_method_selector, m) {
    m.doc() = "Gradient method selection: AdaptiveGradientOptimizer and GradientMethodScheduler.";
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    pyglue::import_names(m, "korvane.backends.backend_protocol",
                         {"QuantumBackend", "QuantumCircuit", "ExecutionResult"});
    // Besides exporting the name on the module, this fills shift_class, and the next call does the
    // same for spsa_class; new_methods calls both.
    pyglue::import_names(m, "korvane.ml.parameter_shift_engine", {{"QuantumParameterShiftEngine", shift_class}});
    pyglue::import_names(m, "korvane.ml.spsa_estimation", {{"SPSAEstimation", spsa_class}, "GradientResult"});
    m.attr("logger"_n) = logger.object();
    define_optimizer(m);
    define_scheduler(m);
}
