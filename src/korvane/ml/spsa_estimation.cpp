// korvane.ml.spsa_estimation: SPSA gradients of a circuit loss from two concurrent executions per estimate.
//
// SPSAEstimation draws one +-1 perturbation per estimate, runs the circuits at theta + c_k delta and
// theta - c_k delta together and reports a_k without applying it. SPSAOptimizerWithAdaptiveGains wraps one
// estimator and retunes its c_initial and a_initial every `adapt_every` estimates.
//
// Invariants:
// - delta is NumPy's own draw on its global generator: np.random.choice([-1, 1], size=P), the whole vector,
//   frozen positions zeroed afterwards. Gain constants are read from the instance at every gain computation.
// - A zero or non-finite c_k is a ValueError before delta is drawn, any circuit is built or any counter moves.
// - The two executions go through one asyncio.gather: results plus, minus; a late second exception is retrieved.
// - Counters, total time and the momentum buffer change only after both losses exist.
// - Means and variances of the adaptation window are NumPy's own; the period test is Python's int modulo.
#include "korvane/ml/imports.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::ml::imports;

pyglue::module_ref this_module;
// Set during module initialisation, before any function here can be called from Python; the
// functions use it without checking.
pyglue::kept<> numpy;
// Set by define_estimator and called by optimizer_init to build the wrapped estimator, so the
// estimator class must be defined before an optimizer is created.
pyglue::kept<> estimator_class;
pyglue::logger logger("korvane.ml.spsa_estimation");

// Number of latest estimates examined when gains are adapted. It is independent of adapt_every: a
// shorter period makes successive windows overlap, and a longer one leaves some estimates out.
constexpr size_t window = 10;

nb::object norm_of(nb::handle v) { return numpy.handle().attr("linalg"_n).attr("norm"_n)(v); }

// ------------------------------------------------------------------ GradientResult

pyglue::record_type gradient_result;

// The order of the fields matters, because run_estimate fills the record by position.
void define_gradient_result(nb::module_& m) {
    gradient_result = pyglue::record_builder(m, "GradientResult")
                          .doc("Result from gradient computation")
                          .fields({{"gradients", "np.ndarray"},
                                   {"function_value", "float"},
                                   {"n_circuit_executions", "int"},
                                   {"computation_time_ms", "float"},
                                   {"method", "str", nb::str("spsa")},
                                   {"metadata", "Optional[Dict[str, Any]]", nb::none()}})
                          .finish();
}

// ------------------------------------------------------------------ SPSAEstimation

void estimator_init(nb::handle self, nb::handle backend, double c_decay, double a_decay, double c_initial,
                    double a_initial, double min_perturbation) {
    self.attr("backend"_n) = backend;
    self.attr("c_decay"_n) = nb::float_(c_decay);
    self.attr("a_decay"_n) = nb::float_(a_decay);
    self.attr("c_initial"_n) = nb::float_(c_initial);
    self.attr("a_initial"_n) = nb::float_(a_initial);
    self.attr("min_perturbation"_n) = nb::float_(min_perturbation);
    // The iteration counter also selects the gains: starting at 0 makes k = 1, so the first
    // estimate uses c_initial itself unless the floor is higher. No momentum buffer is created
    // here; its absence means there is no earlier gradient to blend with.
    self.attr("iteration"_n) = nb::int_(0);
    self.attr("total_circuits_executed"_n) = nb::int_(0);
    self.attr("total_time_ms"_n) = nb::float_(0.0);
    logger.info("Initialized SPSAEstimation (c_initial=" + pyglue::format_float(c_initial, "") +
                ", a_initial=" + pyglue::format_float(a_initial, "") + ")");
}

// Computes both gains from the iteration number alone and changes no state, so it can be called
// for any step. With the defaults, iteration 0 gives (0.1, 0.01), and iteration 99 has k = 100 and
// gives about (0.0628, 0.000625).
nb::object get_gain_parameters(nb::handle self, int64_t iteration) {
    // k**decay with k = 0 is 0.0 and the quotient a float division by zero; below that it is complex.
    if (iteration == -1) pyglue::raise(PyExc_ZeroDivisionError, "float division by zero");
    if (iteration < -1)
        pyglue::raise(PyExc_ValueError, "iteration must be at least 0, got " + std::to_string(iteration));
    const double k = double(iteration) + 1.0;
    double c_k = pyglue::to_float(self.attr("c_initial"_n)) / std::pow(k, pyglue::to_float(self.attr("c_decay"_n)));
    const double a_k =
        pyglue::to_float(self.attr("a_initial"_n)) / std::pow(k, pyglue::to_float(self.attr("a_decay"_n)));
    const double floor = pyglue::to_float(self.attr("min_perturbation"_n));
    // Only c_k has a floor; a_k may decay towards zero. A NaN c_k makes this comparison false and
    // stays NaN, which run_estimate then rejects.
    if (floor > c_k) c_k = floor;
    return nb::make_tuple(c_k, a_k);
}

/// Positions to freeze, each checked against 0 <= i < n (IndexError).
std::vector<int64_t> frozen_positions(nb::handle frozen, size_t n) {
    std::vector<int64_t> out;
    for (nb::handle item : frozen) {
        nb::object index = pyglue::index(item);
        const int64_t i = pyglue::saturated(index);  // a huge index fails the range check
        // Negative positions are refused instead of counting from the end. The sign test must come
        // first, since the unsigned cast would turn a negative number into a huge one. Duplicates
        // pass and merely zero the same entry twice.
        if (i < 0 || uint64_t(i) >= n)
            pyglue::raise(PyExc_IndexError, "frozen index " + pyglue::repr(index) + " out of range for " +
                                                std::to_string(n) + " parameters");
        out.push_back(i);
    }
    return out;
}

// Does the whole estimate: gains, perturbation, two circuits, two losses, then gradient and
// counters. The parameters are taken by value so that the coroutine frame holds its own references
// while it is suspended.
pyglue::task run_estimate(nb::object self, nb::object circuit_builder, nb::object loss_function, nb::object parameters,
                          nb::int_ shots, nb::object frozen) {
    const double start = pyglue::wall_time();
    // This count fixes the gains before the suspension. Estimates that overlap on one instance can
    // therefore start from the same count and use equal gains.
    nb::object count = self.attr("iteration"_n);
    nb::object gains = self.attr("get_gain_parameters"_n)(count);
    nb::object c_k = gains[0], a_k = gains[1];
    const double c = pyglue::to_float(c_k);
    // c_k divides the loss difference further down. Zero can get here when both c_initial and
    // min_perturbation are 0, because the floor then does not lift it.
    if (c == 0.0 || !std::isfinite(c))
        pyglue::raise(PyExc_ValueError, "perturbation size c_k must be non-zero and finite");
    const size_t n = nb::len(parameters);
    // The draw always has the full length, so the amount of randomness used does not depend on
    // which positions are frozen.
    nb::object delta = numpy.handle().attr("random"_n).attr("choice"_n)(nb::make_tuple(-1, 1), nb::arg("size") = n);
    if (frozen.is_valid() && !frozen.is_none()) {
        // A zero in delta leaves that parameter equal in both circuits and makes its gradient
        // entry zero for finite losses. Freezing position 1 turns [1, -1, 1] into [1, 0, 1]. A bad
        // index raises here, after the draw but before any circuit is built.
        for (int64_t i : frozen_positions(frozen, n)) delta[nb::int_(i)] = nb::int_(0);
    }
    // With parameters [0.5, 0.2], c_k = 0.1 and delta [1, -1], the step is [0.1, -0.1], so plus is
    // [0.6, 0.1] and minus is [0.4, 0.3].
    nb::object step = pyglue::multiply(c_k, delta);
    nb::object plus = pyglue::add(parameters, step);
    nb::object minus = pyglue::subtract(parameters, step);
    // Both circuits are built before either execution is requested, so an error in the builder
    // leaves no execution pending.
    nb::object plus_circuit = circuit_builder(plus);
    nb::object minus_circuit = circuit_builder(minus);
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("SPSA iteration " + pyglue::str(count) +
                     ": Executing 2 circuits with c_k=" + pyglue::format_float(c, ".6f"));
    nb::object execute = self.attr("backend"_n).attr("execute_circuit"_n);
    nb::object first = execute(plus_circuit, nb::arg("shots") = shots);
    nb::object second = execute(minus_circuit, nb::arg("shots") = shots);
    nb::object awaitable = imports::asyncio_gather(first, second);
    // This is the only suspension point. A failed execution raises here, before the losses are
    // computed and before any counter changes.
    nb::object results = co_await pyglue::await(awaitable);
    nb::object loss_plus = loss_function(results[0]);
    nb::object loss_minus = loss_function(results[1]);
    // Multiplying by delta stands in for dividing by it: the two agree for +1 and -1, and a frozen
    // 0 gives 0 instead of a division by zero. Losses 0.8 and 0.6 with c_k = 0.1 give 0.2 / 0.2 =
    // 1.0, so delta [1, -1] yields the gradient [1, -1].
    nb::object gradient = pyglue::multiply(
        pyglue::true_divide(pyglue::subtract(loss_plus, loss_minus), pyglue::multiply(nb::float_(2.0), c_k)), delta);
    // The reported value is the mean of the two perturbed losses, 0.7 for 0.8 and 0.6. It is not
    // the loss at the unperturbed parameters, which would need a third execution.
    nb::object value = pyglue::true_divide(pyglue::add(loss_plus, loss_minus), nb::float_(2.0));
    // The counter is read again instead of reusing the earlier count, so estimates that finished
    // during the wait are not overwritten.
    self.attr("iteration"_n) = pyglue::add(self.attr("iteration"_n), nb::int_(1));
    self.attr("total_circuits_executed"_n) = pyglue::add(self.attr("total_circuits_executed"_n), nb::int_(2));
    // The time runs from the start of the coroutine, so it includes building the circuits, waiting
    // for the backend and computing the losses.
    const double elapsed = pyglue::elapsed_ms(start);
    self.attr("total_time_ms"_n) = pyglue::add(self.attr("total_time_ms"_n), nb::float_(elapsed));
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("SPSA gradient computed: loss=" + pyglue::format(value, ".4f") +
                    ", ||\xe2\x88\x87||=" + pyglue::format(norm_of(gradient), ".4f") +
                    ", time=" + pyglue::format_float(elapsed, ".2f") + "ms, circuits=2");
    nb::dict metadata;
    // This is the count after the increment, while c_k and a_k come from the count before it: the
    // first estimate reports iteration 1 with the gains of iteration 0.
    metadata["iteration"] = self.attr("iteration"_n);
    metadata["c_k"] = c_k;
    metadata["a_k"] = a_k;
    metadata["loss_plus"] = loss_plus;
    metadata["loss_minus"] = loss_minus;
    // This is the norm of delta without c_k, so it equals the square root of the number of
    // unfrozen parameters: 9 of them give 3.0.
    metadata["perturbation_norm"] = nb::float_(pyglue::to_float(norm_of(delta)));
    metadata["total_circuits"] = self.attr("total_circuits_executed"_n);
    co_return gradient_result.make({gradient, value, nb::int_(2), nb::float_(elapsed), nb::str("spsa"), metadata});
}

/// Checks the kind of frozen_indices at the call, then hands over to the coroutine.
pyglue::task estimate_gradient(nb::object self, nb::object circuit_builder, nb::object loss_function,
                               nb::object parameters, nb::int_ shots, nb::object frozen_indices) {
    PyObject* f = frozen_indices.ptr();
    // Other iterables, such as strings, generators and arrays, are refused even when empty. The
    // entries themselves are checked later, in frozen_positions, when the coroutine runs.
    if (!frozen_indices.is_none() && !PyAnySet_Check(f) && !PyList_Check(f) && !PyTuple_Check(f))
        pyglue::raise(PyExc_TypeError, "Argument 'frozen_indices' has incorrect type (expected set, got " +
                                           pyglue::type_name(frozen_indices) + ")");
    return run_estimate(self, circuit_builder, loss_function, parameters, shots, frozen_indices);
}

pyglue::task estimate_with_momentum(nb::object self, nb::object circuit_builder, nb::object loss_function,
                                    nb::object parameters, double momentum, nb::int_ shots) {
    // The inner estimate advances the counters before any blending, so a shape error below still
    // leaves that estimate counted.
    nb::object result = co_await pyglue::await(
        self.attr("estimate_gradient"_n)(circuit_builder, loss_function, parameters, nb::arg("shots") = shots));
    nb::object buffer = pyglue::find_attr(self, "_momentum_buffer"_n);
    if (buffer.is_valid()) {
        nb::object raw = result.attr("gradients"_n);
        nb::object old_shape = numpy.handle().attr("shape"_n)(buffer), new_shape = numpy.handle().attr("shape"_n)(raw);
        // Without this check NumPy could broadcast the two: a buffer of shape (1,) would blend
        // into a gradient of shape (4,) without any error.
        if (!old_shape.equal(new_shape))
            pyglue::raise(PyExc_ValueError, "momentum buffer has shape " + pyglue::str(old_shape) +
                                                ", gradient has shape " + pyglue::str(new_shape));
        // With momentum 0.9, a previous entry of 1.0 and a new one of 2.0 give 0.9 + 0.2 = 1.1.
        // The first estimate has no buffer and keeps its raw gradient.
        result.attr("gradients"_n) = pyglue::add(pyglue::multiply(nb::float_(momentum), buffer),
                                                 pyglue::multiply(nb::float_(1.0 - momentum), raw));
    }
    // The smoothed gradient, not the raw one, is kept, so the influence of older estimates fades
    // gradually. The buffer and the returned result refer to the same array.
    self.attr("_momentum_buffer"_n) = result.attr("gradients"_n);
    co_return result;
}

void estimator_reset(nb::handle self) {
    self.attr("iteration"_n) = nb::int_(0);
    self.attr("total_circuits_executed"_n) = nb::int_(0);
    self.attr("total_time_ms"_n) = nb::float_(0.0);
    // The attribute is deleted rather than set to None because estimate_with_momentum tests for
    // its presence.
    if (pyglue::find_attr(self, "_momentum_buffer"_n).is_valid()) nb::delattr(self, "_momentum_buffer"_n.handle());
    logger.info("Reset SPSAEstimation");
}

nb::dict estimator_statistics(nb::handle self) {
    nb::object iteration = self.attr("iteration"_n), total = self.attr("total_time_ms"_n);
    nb::dict out;
    out["iteration"] = iteration;
    out["total_circuits_executed"] = self.attr("total_circuits_executed"_n);
    out["total_time_ms"] = total;
    const bool any = pyglue::to_float(iteration) > 0;
    // Before the first estimate the average is the integer 0, which avoids dividing by a zero
    // count.
    out["avg_time_per_gradient_ms"] = any ? pyglue::true_divide(total, iteration) : nb::object(nb::int_(0));
    // The counter is the number of finished estimates, so passing it unchanged gives the gains the
    // next estimate would use.
    nb::object gains = self.attr("get_gain_parameters"_n)(iteration);
    out["current_c_k"] = gains[0];
    out["current_a_k"] = gains[1];
    return out;
}

void define_estimator(nb::module_& m) {
    pyglue::class_builder cls(m, "SPSAEstimation");
    cls.doc(
           "SPSA gradient estimator: two concurrent executions per estimate, whatever the parameter count.\n\n"
           "delta is np.random.choice([-1, 1], size=P) from NumPy's global generator. frozen_indices is a set,\n"
           "frozenset, list or tuple of positions 0 <= i < P. A zero or non-finite c_k is a ValueError.")
        .def("__init__",
             {"self",
              "backend",
              {"c_decay", nb::float_(0.101)},
              {"a_decay", nb::float_(0.602)},
              {"c_initial", nb::float_(0.1)},
              {"a_initial", nb::float_(0.01)},
              {"min_perturbation", nb::float_(1e-4)}},
             estimator_init)
        .def("get_gain_parameters", {"self", "iteration"}, get_gain_parameters,
             "(c_k, a_k): c_initial / k**c_decay floored at min_perturbation, a_initial / k**a_decay; k = iteration + "
             "1.")
        .def("estimate_gradient",
             {"self",
              "circuit_builder",
              "loss_function",
              "parameters",
              {"shots", nb::int_(1000)},
              {"frozen_indices", nb::none()}},
             estimate_gradient, "SPSA gradient estimate; the parameters are not changed.")
        .def("estimate_gradient_with_momentum",
             {"self",
              "circuit_builder",
              "loss_function",
              "parameters",
              {"momentum", nb::float_(0.9)},
              {"shots", nb::int_(1000)}},
             estimate_with_momentum, "SPSA estimate smoothed as momentum * previous + (1 - momentum) * new.")
        .def("reset", {"self"}, estimator_reset, "Counters to zero and the momentum buffer dropped.")
        .def("get_statistics", {"self"}, estimator_statistics, "Counters, timing and the next gains.");
    estimator_class = cls.finish();
}

// ------------------------------------------------------------------ SPSAOptimizerWithAdaptiveGains

void optimizer_init(nb::handle self, nb::handle backend, nb::int_ adapt_every) {
    self.attr("backend"_n) = backend;
    self.attr("adapt_every"_n) = adapt_every;
    // The wrapped estimator starts with its default gain constants; they can be changed through
    // the spsa attribute.
    self.attr("spsa"_n) = estimator_class(backend);
    self.attr("gradient_history"_n) = nb::list();
    self.attr("loss_history"_n) = nb::list();
    logger.info("Initialized SPSAOptimizerWithAdaptiveGains (adapt_every=" + pyglue::str(adapt_every) + ")");
}

// Adaptation runs before the estimate, so new constants already apply to the gradient being
// computed.
pyglue::task optimizer_estimate(nb::object self, nb::object circuit_builder, nb::object loss_function,
                                nb::object parameters, nb::dict kwargs) {
    nb::object spsa = self.attr("spsa"_n);
    nb::object count = spsa.attr("iteration"_n);
    // At count 0 the remainder would be 0 as well and would trigger adaptation without any data.
    // With adapt_every = 10, adaptation comes before the 11th, 21st and later tenth estimates.
    if (pyglue::to_float(count) > 0) {
        // Python's int modulo: ZeroDivisionError "integer modulo by zero" for 0, sign rules for negatives.
        nb::object rest = pyglue::remainder(count, self.attr("adapt_every"_n));
        if (pyglue::to_float(rest) == 0) self.attr("_adapt_gains"_n)();
    }
    nb::object call = spsa.attr("estimate_gradient"_n);
    nb::object awaitable = pyglue::apply(call, nb::make_tuple(circuit_builder, loss_function, parameters), kwargs);
    nb::object result = co_await pyglue::await(awaitable);
    // The histories grow only after a successful estimate, and both are appended without a
    // suspension in between, so their entries stay paired.
    nb::cast<nb::list>(self.attr("gradient_history"_n)).append(result.attr("gradients"_n));
    nb::cast<nb::list>(self.attr("loss_history"_n)).append(result.attr("function_value"_n));
    co_return result;
}

nb::list last_window(nb::handle history) {
    const Py_ssize_t n = Py_ssize_t(nb::len(history));
    // The start is held at 0 because a negative slice index counts from the end: for 9 entries, 9
    // - 10 = -1 would select only the last one. For 25 entries the slice is 15 to 25.
    const Py_ssize_t from = n > Py_ssize_t(window) ? n - Py_ssize_t(window) : 0;
    return nb::borrow<nb::list>(pyglue::slice(history, nb::int_(from), nb::int_(n)));
}

// Retunes the estimator from two separate signals: the variance of gradient norms steers
// c_initial, and the change in loss steers a_initial. Both can change in one call.
void adapt_gains(nb::handle self) {
    nb::object gradients = self.attr("gradient_history"_n);
    // One norm alone has variance 0 and would shrink c_initial without evidence.
    if (nb::len(gradients) < 2) return;
    nb::object spsa = self.attr("spsa"_n);
    nb::list norms;
    for (nb::handle g : last_window(gradients)) norms.append(norm_of(g));
    // This is the population variance, not its root: norms 1 and 4 have mean 2.5 and variance
    // 2.25, which is high and raises c_initial from 0.1 to 0.11.
    const double variance = pyglue::to_float(numpy.handle().attr("var"_n)(numpy.handle().attr("array"_n)(norms)));
    nb::list losses = last_window(self.attr("loss_history"_n));
    // Only the two ends of the window count; losses between them have no effect.
    const double oldest = pyglue::to_float(losses[0]), newest = pyglue::to_float(losses[nb::len(losses) - 1]);
    // An unchanged window (0/0 included) is no improvement; oldest 0 with a change is the IEEE quotient.
    const double improvement = oldest == newest ? 0.0 : (oldest - newest) / oldest;
    // A variance from 0.1 to 1.0, both included, leaves c_initial alone, as does NaN. The changes
    // scale the constant, not one c_k, so they persist and compound: two increases multiply it by
    // 1.21.
    if (variance > 1.0) {
        spsa.attr("c_initial"_n) = pyglue::multiply(spsa.attr("c_initial"_n), nb::float_(1.1));
        logger.info("SPSA: Increased c_initial due to high gradient variance");
    } else if (variance < 0.1) {
        spsa.attr("c_initial"_n) = pyglue::multiply(spsa.attr("c_initial"_n), nb::float_(0.9));
        logger.info("SPSA: Decreased c_initial due to low gradient variance");
    }
    // The absolute value means that a clearly worsening loss does not count as slow. From 2.0 to
    // 1.99 the improvement is 0.005 and a_initial grows; from 2.0 to 2.5 it is -0.25 and a_initial
    // stays.
    if (std::fabs(improvement) < 0.01) {
        spsa.attr("a_initial"_n) = pyglue::multiply(spsa.attr("a_initial"_n), nb::float_(1.1));
        logger.info("SPSA: Increased a_initial due to slow convergence");
    }
}

// Resetting the estimator puts its count back to 0, so the next estimate skips adaptation.
void optimizer_reset(nb::handle self) {
    self.attr("spsa"_n).attr("reset"_n)();
    nb::cast<nb::list>(self.attr("gradient_history"_n)).clear();
    nb::cast<nb::list>(self.attr("loss_history"_n)).clear();
    logger.info("Reset SPSAOptimizerWithAdaptiveGains");
}

nb::object optimizer_statistics(nb::handle self) {
    // get_statistics of the estimator builds a new dict at each call, so adding keys here does not
    // alter the estimator.
    nb::object out = self.attr("spsa"_n).attr("get_statistics"_n)();
    out["gradient_history_length"] = nb::int_(nb::len(nb::object(self.attr("gradient_history"_n))));
    out["loss_history_length"] = nb::int_(nb::len(nb::object(self.attr("loss_history"_n))));
    return out;
}

void define_optimizer(nb::module_& m) {
    pyglue::class_builder cls(m, "SPSAOptimizerWithAdaptiveGains");
    cls.doc(
           "SPSA estimator whose c_initial and a_initial are retuned every adapt_every estimates from the\n"
           "last ten gradient norms and losses.")
        .def("__init__", {"self", "backend", {"adapt_every", nb::int_(10)}}, optimizer_init)
        .def("estimate_gradient", {"self", "circuit_builder", "loss_function", "parameters", "**kwargs"},
             optimizer_estimate, "Adapt when due, then estimate; options go to SPSAEstimation.estimate_gradient.")
        .def("_adapt_gains", {"self"}, adapt_gains, "Retune c_initial and a_initial from the recent window.")
        .def("reset", {"self"}, optimizer_reset, "Reset the estimator and empty the histories; gains stay.")
        .def("get_statistics", {"self"}, optimizer_statistics, "The estimator's statistics and the history lengths.");
    cls.finish();
}

}  // namespace

NB_MODULE(spsa_estimation, m) {
    m.doc() = "SPSA gradient estimation: GradientResult, SPSAEstimation and SPSAOptimizerWithAdaptiveGains.";
    this_module.bind(m);
    // NumPy must be loaded before the module is used, since drawing delta and computing norms go
    // through this reference.
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    pyglue::import_names(m, "korvane.backends.backend_protocol",
                         {"QuantumBackend", "QuantumCircuit", "ExecutionResult"});
    m.attr("logger"_n) = logger.object();
    define_gradient_result(m);
    define_estimator(m);
    define_optimizer(m);
}
